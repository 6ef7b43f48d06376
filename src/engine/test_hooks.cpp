/*
 * Holds the one Hooks object that all callers share.
 */
#include "engine/test_hooks.h"

#ifdef VRX_TEST_SEAMS
namespace engine::test_hooks {

Hooks& hooks() {
    // Built on the first call, once even if threads race.
    static Hooks the_hooks;
    return the_hooks;
}

}  // namespace engine::test_hooks
#endif
