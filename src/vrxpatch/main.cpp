// vrxpatch works on the game folder it is started in. It takes no argument
// but a help switch, --version, --dry-run (-n), --undo and -q; any other one is
// refused before anything is opened, since a run that patches by mistake
// changes the user's only copy of the pair.
#include <cstdio>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/output.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "vrx_version.h"
#include "vrxpatch/children.h"
#include "vrxpatch/run.h"

namespace {

constexpr const char* kHelp =
    "vrxpatch " VRX_VERSION
    ": imports new or changed resource files into the Ironclash archive pair\n"
    "\n"
    "Usage: vrxpatch [-q] [--dry-run | --undo]\n"
    "\n"
    "Run it in the game folder, the one that holds\n"
    "  ResBank.vrx   the pack\n"
    "  ResBank.zdx   the index\n"
    "  ICLO_TMP      a folder with the files to import, by their resource paths:\n"
    "                ICLO_TMP\\anrs\\10359.ani replaces anrs\\10359.ani\n"
    "It needs the program vrx, which packs each file: beside vrxpatch or on the\n"
    "PATH. Every staged file is added to ResBank.vrx and ResBank.zdx in place\n"
    "and the old entry of its name is disabled; when any file fails, the pair\n"
    "stays as it was. ICLO_TMP is only read; the lone containers go into a\n"
    "folder ResBank.vrx.work, removed at the end of the run. What it takes to\n"
    "undo the run is added to ResBank.vrx.undo beside the pair.\n"
    "\n"
    "  --dry-run, -n        show what a run would import and which old entries it\n"
    "                       would disable, and change nothing\n"
    "  --undo               take the last run back: the pair as it was before that\n"
    "                       run, byte for byte, from ResBank.vrx.undo; again, the\n"
    "                       run before it. Refused when the pair changed since\n"
    "                       (a rebuild, another program)\n"
    "  -q, --quiet          no line per file on the error stream; the tag lines,\n"
    "                       the closing line, alerts and errors stay\n"
    "  --help, -h, -?, /?   this text\n"
    "  --version            the version line\n"
    "Any other argument is refused.\n";

bool is_help_switch(const std::string& arg) {
    return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?";
}

int run(const std::vector<std::string>& args, core::Output output) {
    // Anywhere on the line, the first switch answers.
    for (size_t i = 1; i < args.size(); ++i) {
        if (is_help_switch(args[i])) {
            output.write_text(core::Stream::out, kHelp);
            return 0;
        }
        if (args[i] == "--version") {
            output.write_text(core::Stream::out, "vrxpatch " VRX_VERSION "\n");
            return 0;
        }
    }
    bool dry_run = false;
    bool undo = false;
    bool quiet = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--dry-run" || args[i] == "-n") {
            dry_run = true;
        } else if (args[i] == "--undo") {
            undo = true;
        } else if (args[i] == "-q" || args[i] == "--quiet") {
            quiet = true;
        } else {
            output.print(core::Stream::err,
                         "unknown argument \"%s\": vrxpatch takes none but --dry-run (-n), "
                         "--undo, -q, --help and --version; run it in the game folder\n",
                         args[i].c_str());
            return 1;
        }
    }
    if (dry_run && undo) {
        output.write_text(
            core::Stream::err,
            "--dry-run and --undo exclude each other: run vrxpatch with one of them\n");
        return 1;
    }
    output.quiet = quiet;
    patch::Settings settings;
    settings.mode = dry_run ? patch::Mode::dry_run : undo ? patch::Mode::undo : patch::Mode::patch;
    // VRX_THREADS is read here and nowhere else in vrxpatch.
    settings.children =
        patch::child_workers(core::read_settings().threads, platform::usable_cores());
    return patch::run_vrxpatch(output, settings);
}

}  // namespace

int main(int argc, char** argv) {
    platform::guard_standard_streams();
    // The children's containers need not reach the disk: the run copies
    // them into the pack, which it syncs itself (by its own calls, which
    // this setting does not touch), and clears the work folder after a
    // crash. Syncing them would take about half of a run's time.
    platform::set_environment_value(core::kSyncVariable, "0");
    platform::init_console();
    // Double-clicked in the game folder: the window waits until the run's
    // lines are read.
    const bool window_closes = platform::console_closes_at_exit();
    const core::Output output;
    const int status =
        core::checked_exit_status(run(platform::command_line(argc, argv), output), output);
    if (window_closes) core::wait_before_closing(stdin, output);
    return status;
}
