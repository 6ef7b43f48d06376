// vrxpatch takes no arguments: it works on the game folder it is started in.
#include "patch_importer/importer.h"

int main() {
    platform::init_console();
    patch::PatchContext ctx;
    return patch::run_vrxpatch(ctx);
}
