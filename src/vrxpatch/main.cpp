// vrxpatch works on the game folder it is started in. It takes no argument
// but a help switch and --version; any other one is refused before anything
// is opened, since a run that patches by mistake can't be undone.
#include <cstdio>
#include <string>

#include "vrx_version.h"
#include "vrxpatch/importer.h"

namespace {

constexpr const char* kHelp =
    "vrxpatch " VRX_VERSION
    ": imports new or changed resource files into the Ironclash archive pair\n"
    "\n"
    "Usage: vrxpatch\n"
    "\n"
    "Run it without arguments in the game folder, the one that holds\n"
    "  ResBank.vrx   the pack\n"
    "  ResBank.zdx   the index\n"
    "  ICLO_TMP      a folder with the files to import, by their resource paths:\n"
    "                ICLO_TMP\\anrs\\10359.ani replaces anrs\\10359.ani\n"
    "It needs the program vrx, which packs each file: beside vrxpatch or on the\n"
    "PATH. Every staged file is added to ResBank.vrx and ResBank.zdx in place\n"
    "and the old entry of its name is disabled; when any file fails, the pair\n"
    "stays as it was. ICLO_TMP is only read; the lone containers go into a\n"
    "folder ResBank.vrx.work, removed at the end of the run.\n"
    "\n"
    "  --help, -h, -?, /?   this text\n"
    "  --version            the version line\n"
    "Any other argument is refused.\n";

bool is_help_switch(const std::string& arg) {
    return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?";
}

}  // namespace

int main(int argc, char** argv) {
    platform::guard_standard_streams();
    platform::init_console();
    const std::vector<std::string> args = platform::command_line(argc, argv);
    // Anywhere on the line, the first switch answers.
    for (size_t i = 1; i < args.size(); ++i) {
        if (is_help_switch(args[i])) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (args[i] == "--version") {
            std::fputs("vrxpatch " VRX_VERSION "\n", stdout);
            return 0;
        }
    }
    if (args.size() > 1) {
        std::fprintf(stderr,
                     "unknown argument \"%s\": vrxpatch takes none but --help and --version; "
                     "run it without arguments in the game folder\n",
                     args[1].c_str());
        return 1;
    }
    patch::PatchContext ctx;
    return patch::run_vrxpatch(ctx);
}
