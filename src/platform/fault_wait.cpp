// The test builds' wait at the fault seam: with VRX_FAULT_AT=k and
// VRX_FAULT_WAIT=ms, the k-th change waits ms milliseconds and then goes
// on, so that a test can have another program meet it. A release build
// has no such wait.
#include <cstdlib>

#include "platform/file_internal.h"

namespace platform::detail {

int test_fault_wait_ms() {
#ifdef VRX_TEST_SEAMS
    const char* text = std::getenv("VRX_FAULT_WAIT");
    return text ? std::atoi(text) : 0;
#else
    return 0;
#endif
}

}  // namespace platform::detail
