/*
 * Turns failures into exceptions, reads the run's settings from the environment and grows reusable
 * buffers. A failure leaves either as an Error carrying facts or as a Fatal carrying finished text
 * and its stream, which print_fatal writes. The thread setting is checked only for form when read;
 * thread_count applies the bounds.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "core/buffer.h"
#include "core/error.h"
#include "core/fatal.h"
#include "core/settings.h"
#include "platform/platform.h"

namespace core {

void raise(Error error) {
    throw error;
}

void raise_system(std::string path) {
    raise({.kind = ErrorKind::system,
           .path = std::move(path),
           .reason = platform::last_error_text()});
}

void raise_write_failed(std::string path) {
    raise({.kind = ErrorKind::write_failed,
           .path = std::move(path),
           .reason = platform::last_error_text()});
}

void raise_out_of_memory() {
    raise({.kind = ErrorKind::out_of_memory});
}

void fail(std::string text, Fatal::Stream stream) {
    throw Fatal{std::move(text), stream};
}

std::string system_error_text(const std::string& what, const std::string& reason) {
    return "\nError: " + what + ": " + reason + "\n";
}

void fatal_error(const std::string& what) {
    throw Fatal{system_error_text(what, platform::last_error_text()), Fatal::Stream::err};
}

std::string out_of_memory_text() {
    return "\nError: " + std::string(std::strerror(ENOMEM)) + "\n";
}

void print_fatal(const Fatal& fatal, std::FILE* out, std::FILE* err) {
    platform::write_text(fatal.stream == Fatal::Stream::err ? err : out, fatal.text);
}

namespace {

// Four digits at most: more threads than that help nobody.
std::optional<unsigned> threads_of(const std::optional<std::string>& text) {
    // The length limit also keeps n from overflowing: "0016" gives 16, while "00016" counts as not
    // set.
    if (!text || text->empty() || text->size() > 4) return std::nullopt;
    unsigned n = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0) return std::nullopt;
    return n;
}

}  // namespace

Settings read_settings() {
    Settings settings;
    settings.threads = threads_of(platform::environment_value(kThreadsVariable));
    // Only the exact text "0" turns sync off; an unset variable compares unequal to it, so sync
    // stays on.
    settings.sync = platform::environment_value(kSyncVariable) != std::optional<std::string>("0");
    settings.source_date = platform::environment_value(kSourceDateVariable);
    return settings;
}

unsigned thread_count(std::optional<unsigned> asked, unsigned cores, unsigned cap,
                      unsigned unasked_cap) {
    // A requested count ignores unasked_cap: with cap 64 and unasked_cap 8, asking for 32 gives
    // 32, while 32 cores unasked give 8. Both caps must be at least 1, since clamp needs ordered
    // bounds.
    if (asked) return std::clamp(*asked, 1u, cap);
    return std::clamp(cores, 1u, std::min(unasked_cap, cap));
}

void grow_buffer(Buffer& buffer, size_t size) {
    if (size == 0) return;
    const auto capacity = static_cast<size_t>(std::max(buffer.capacity_, 0));
    if (size <= capacity) return;
    // Checked before the old block is dropped, so an oversized request leaves the buffer intact;
    // it also keeps the clamp's bounds ordered.
    if (size > Buffer::kLimit) raise_out_of_memory();
    // The old block goes first, so that the two are never held together.
    buffer.block_.reset();
    // Should both attempts fail, the buffer is left consistently empty.
    buffer.capacity_ = 0;
    // From 1000 bytes, a request for 1100 gets 1500 and one for 4000 gets 4000.
    const size_t grown = std::clamp(capacity + capacity / 2, size, Buffer::kLimit);
    for (const size_t asked : {grown, size}) {
        try {
            buffer.block_ = std::make_unique_for_overwrite<uint8_t[]>(asked);
            buffer.capacity_ = static_cast<int32_t>(asked);
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    raise_out_of_memory();
}

}  // namespace core
