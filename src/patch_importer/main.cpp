// vrxpatch works on the game folder it is started in. Of its arguments only
// --version is read; every other one is ignored.
#include <algorithm>
#include <cstdio>
#include <string>

#include "patch_importer/importer.h"
#include "vrx_version.h"

int main(int argc, char** argv) {
    platform::init_console();
    const std::vector<std::string> args = platform::command_line(argc, argv);
    // Anywhere on the line: a run that patches by mistake can't be undone.
    if (std::find(args.begin() + 1, args.end(), "--version") != args.end()) {
        std::fputs("vrxpatch " VRX_VERSION "\n", stdout);
        return 0;
    }
    patch::PatchContext ctx;
    return patch::run_vrxpatch(ctx);
}
