/*
 * Readies the platform before the run prints or opens anything, then has its status checked on
 * return.
 */
#include "core/fatal.h"
#include "vrx/tool.h"

int main(int argc, char** argv) {
    platform::guard_standard_streams();
    platform::make_room_for_open_files();
    platform::init_console();
    const int status = vrx::run_vrx(platform::command_line(argc, argv), vrx::Console{}, stderr);
    return core::checked_exit_status(status, stderr);
}
