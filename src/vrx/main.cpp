#include "vrx/tool.h"

int main(int argc, char** argv) {
    platform::guard_standard_streams();
    platform::init_console();
    return vrx::run_vrx(platform::command_line(argc, argv), vrx::Console{}, stderr);
}
