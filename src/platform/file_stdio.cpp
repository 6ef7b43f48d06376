// platform::File over a C stream, the same on every system; the parts that
// differ come from os.h.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/file_internal.h"
#include "platform/platform.h"

namespace platform {

namespace {
std::atomic<int> g_stdout_errno{0};  // of the first failed write, 0 for none

void note_console_write(std::FILE* stream, bool ok) {
    if (ok || stream != stdout) return;
    int none = 0;
    // The exchange takes effect only while the value is still 0, so a later failure, on whichever
    // thread, leaves the first reason in place.
    g_stdout_errno.compare_exchange_strong(none, detail::console_write_error());
}
}  // namespace

void print(std::FILE* stream, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vprint(stream, format, args);
    va_end(args);
}

void vprint(std::FILE* stream, const char* format, std::va_list args) {
    // Formatted first and written whole: fwrite tells why it failed on
    // every C library, vfprintf not on Windows'.
    std::string text;
    append_formatted(text, format, args);
    write_text(stream, text);
}

void append_formatted(std::string& text, const char* format, std::va_list args) {
    std::va_list again;
    // The first vsnprintf uses up args, so the second pass, for a text that outgrows line, needs a
    // copy of its own.
    va_copy(again, args);
    char line[1024];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    if (n > 0 && static_cast<size_t>(n) < sizeof line) {
        text.append(line, static_cast<size_t>(n));
    } else if (n > 0) {
        // vsnprintf returns the length without the terminating null: 1023 characters still fit in
        // line, 1024 come here. The text then grows by 1025, to give the terminator room, and is
        // cut back by one. With n of 0 or below, nothing is appended.
        const size_t at = text.size();
        text.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data() + at, static_cast<size_t>(n) + 1, format, again);
        text.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

void write_text(std::FILE* stream, std::string_view text) {
    if (text.empty()) return;
    errno = 0;
    detail::begin_stream_call();
    note_console_write(stream, detail::write_stream_text(stream, text));
}

std::optional<std::string> standard_output_failure() {
    int code = g_stdout_errno.load();
    // A write that went by another way failed too, with no reason kept.
    if (code == 0 && std::ferror(stdout)) code = EIO;
    // EPIPE means that the reader of a pipe has gone, which is not reported as a failure.
    if (code == 0 || code == EPIPE) return std::nullopt;
    return std::strerror(code);
}

using detail::begin_stream_call;
using detail::note_stream_error;

size_t File::read(void* data, size_t count) {
    if (count == 0) return 0;
    begin_stream_call();
    const size_t got = std::fread(data, 1, count, stream_.get());
    // A short read is either the end of the file or a failure; only ferror tells them apart.
    if (got < count && std::ferror(stream_.get())) note_stream_error();
    return got;
}

size_t File::write(const void* data, size_t count) {
    // Returns ahead of fault_point, so that an empty write doesn't count as a change in the test
    // builds.
    if (count == 0) return 0;
    detail::fault_point();
    begin_stream_call();
    const size_t put = std::fwrite(data, 1, count, stream_.get());
    if (put < count) note_stream_error();
    return put;
}

bool File::seek(int64_t offset, Whence whence) {
    const int origin = whence == Whence::begin     ? SEEK_SET
                       : whence == Whence::current ? SEEK_CUR
                                                   : SEEK_END;
    begin_stream_call();
    return detail::seek_stream(stream_.get(), offset, origin);
}

int64_t File::size() {
    begin_stream_call();
    // Bytes still in the stream's buffer are not in the file yet, and the size would miss them.
    if (std::fflush(stream_.get()) != 0) {
        note_stream_error();
        return -1;
    }
    return detail::stream_size(stream_.get());
}

bool File::sync() {
    detail::fault_point();
    begin_stream_call();
    if (std::fflush(stream_.get()) != 0) {
        note_stream_error();
        return false;
    }
    return detail::sync_stream(stream_.get());
}

// What the requesting thread and the worker share. The mutex guards wanted, done and failure;
// handle is set before the thread starts and stays as it is.
struct BackgroundSync::State {
    intptr_t handle = 0;
    std::mutex mutex;
    std::condition_variable wake;
    bool wanted = false;
    bool done = false;
    std::optional<std::string> failure;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return wanted || done; });
            // With both flags set the worker syncs first and ends on the next round, so a request
            // made before finish() is still carried out.
            if (!wanted) return;
            // Cleared before the sync, so a request that comes during it leads to another one.
            // Three requests during one sync lead to a single further sync.
            wanted = false;
            lock.unlock();
            const bool ok = detail::sync_handle(handle);
            std::optional<std::string> why;
            if (!ok) why = last_error_text();
            lock.lock();
            if (why && !failure) failure = std::move(why);
        }
    }
};

BackgroundSync::BackgroundSync(File& file) : file_(file) {}

// Joins the worker, which uses the file's handle: this object must go before the file is closed. A
// failure is dropped here; only a call of finish() hands it over.
BackgroundSync::~BackgroundSync() {
    finish();
}

void BackgroundSync::request() {
    begin_stream_call();
    if (std::fflush(file_.stream_.get()) != 0) return;  // the next write or sync says why
    if (!detail::syncs_in_background()) return;
    if (!state_) {
        auto state = std::make_unique<State>();
        state->handle = detail::stream_handle(file_.stream_.get());
        try {
            state->thread = std::thread([s = state.get()] { s->run(); });
        } catch (const std::exception&) {
            return;  // no thread: the final sync does it all
        }
        // Kept only once the thread runs: after a failed start state_ stays empty, and the next
        // request tries again. The move leaves the State at its address, which the thread holds.
        state_ = std::move(state);
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->wanted = true;
    }
    state_->wake.notify_one();
}

// May be called again: the join is skipped and the same failure returned. After the join, failure
// is read without the lock, as no worker is left to write it.
std::optional<std::string> BackgroundSync::finish() {
    if (!state_) return std::nullopt;
    if (state_->thread.joinable()) {
        {
            std::lock_guard lock(state_->mutex);
            state_->done = true;
        }
        state_->wake.notify_one();
        state_->thread.join();
    }
    return state_->failure;
}

bool File::truncate(int64_t length) {
    detail::fault_point();
    begin_stream_call();
    // Flushed before the cut, or buffered bytes could be written after it and lengthen the file
    // again.
    if (std::fflush(stream_.get()) != 0) {
        note_stream_error();
        return false;
    }
    return detail::truncate_stream(stream_.get(), length);
}

bool detail::StreamTraits::release(std::FILE* stream) {
    begin_stream_call();
    // A flush of its own first: some C runtimes' fclose (wine's among them)
    // end with success when the flush of the last bytes failed.
    const bool flushed = std::fflush(stream) == 0;
    if (!flushed) note_stream_error();
    // Closed even after a failed flush, since the stream has to be given up either way; the
    // flush's reason is then the one noted.
    const bool closed = std::fclose(stream) == 0;
    if (flushed && !closed) note_stream_error();
    return flushed && closed;
}

}  // namespace platform
