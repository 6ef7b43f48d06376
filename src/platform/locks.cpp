// The lock of a pair's file, the same on every system: the protocol of the
// lock, its holder's mark and a file renamed over meanwhile, over the
// system's calls of os.h.
#include <chrono>
#include <thread>

#include "platform/file_internal.h"
#include "platform/platform.h"

namespace platform {

FileLock::Result FileLock::lock(const std::string& path, Writer as) {
    release();
    holder_.reset();
    int unmarked = 0;
    for (int attempt = 0;; ++attempt) {
        detail::SystemError error = 0;
        detail::SystemHandle handle(detail::open_to_lock(path, error));
        if (!handle.valid()) {
            detail::set_last_error(error);
            return detail::is_not_found(error) ? Result::missing : Result::failed;
        }
        if (const detail::SystemError failure = detail::try_lock(handle.get())) {
            const bool busy = detail::is_lock_busy(failure);
            if (busy) holder_ = detail::marked_holder(handle.get());
            handle.reset();
            // A holder's mark comes a moment after its lock and goes a
            // moment before it: tried again for a moment, it shows or the
            // lock is free.
            if (busy && !holder_ && ++unmarked < 20) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            detail::set_last_error(failure);
            return busy ? Result::busy : Result::failed;
        }
        if (detail::same_file_at(handle.get(), path)) {
            // Without the mark only the holder's message is less precise.
            detail::mark_lock(handle.get(), as);
            handle_ = std::move(handle);
            return Result::locked;
        }
        // The holder renamed a new file over the one locked, and ended.
        handle.reset();
        if (attempt == 100) {
            detail::set_last_failure(detail::Failure::moved_meanwhile);
            return Result::failed;
        }
    }
}

}  // namespace platform
