// The fault seam of the test builds (VRX_TEST_SEAMS): the k-th change of a
// file on disk ends the process, meets a signal or waits, as the
// environment asks. A release build has no seam: fault_point does nothing
// and reads no setting.
#include "platform/file_internal.h"

#ifdef VRX_TEST_SEAMS
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#endif

namespace platform::detail {

void fault_point() {
#ifdef VRX_TEST_SEAMS
    static const long long at = [] {
        const char* text = std::getenv("VRX_FAULT_AT");
        return text ? std::atoll(text) : 0LL;
    }();
    // VRX_FAULT_SIGNAL=n: the change is met by signal n instead, an
    // interrupt at that moment.
    static const int as_signal = [] {
        const char* text = std::getenv("VRX_FAULT_SIGNAL");
        return text ? std::atoi(text) : 0;
    }();
    // VRX_FAULT_WAIT=ms: the change waits and then goes on, so that a test
    // can have another program meet it.
    static const int wait_ms = [] {
        const char* text = std::getenv("VRX_FAULT_WAIT");
        return text ? std::atoi(text) : 0;
    }();
    static std::atomic<long long> calls{0};
    if (at > 0 && ++calls == at) {
        if (wait_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            return;
        }
        if (as_signal > 0) {
            std::raise(as_signal);
            return;
        }
        std::_Exit(kFaultExit);
    }
#endif
}

}  // namespace platform::detail
