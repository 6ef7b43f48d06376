#include "core/output.h"
#include "core/settings.h"
#include "vrx/tool.h"

int main(int argc, char** argv) {
    platform::guard_standard_streams();
    platform::make_room_for_open_files();
    platform::keep_freed_memory();
    platform::init_console();
    // Started from Explorer: the help, or what was dropped on the program,
    // and the window waits until its lines are read.
    const bool window_closes = platform::console_closes_at_exit();
    std::vector<std::string> args = platform::command_line(argc, argv);
    if (window_closes) args = vrx::explorer_command_line(args);
    const core::Settings settings = core::read_settings();
    const core::Output output;
    const int status =
        core::checked_exit_status(vrx::run_vrx(args, vrx::Console{}, stderr, settings), output);
    if (window_closes) core::wait_before_closing(stdin, output);
    return status;
}
