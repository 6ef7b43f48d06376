// Whether the console window closes with the program: the rule both
// systems' answers share, and the test builds' seam for it.
#include <string>

#include "platform/file_internal.h"
#include "platform/platform.h"

namespace platform {

bool console_is_its_own(unsigned processes_on_console, bool input_is_console) {
    return processes_on_console == 1 && input_is_console;
}

namespace detail {

bool test_console_of_its_own() {
#ifdef VRX_TEST_SEAMS
    static constexpr const char* kVariable = "VRX_TEST_OWN_CONSOLE";
    if (environment_value(kVariable).value_or("") != "1") return false;
    // vrxpatch's children share its console: none of them is to wait.
    set_environment_value(kVariable, "0");
    return true;
#else
    return false;
#endif
}

}  // namespace detail

}  // namespace platform
