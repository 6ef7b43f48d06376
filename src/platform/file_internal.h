// What file_stdio.cpp needs from posix.cpp or win32.cpp: the few stream
// operations that differ by system, and the error capture behind
// last_error_text(). Internal to src/platform/.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace platform::detail {

// Call before a stream call, so that note_stream_error() sees only its failure.
void begin_stream_call();
// Records the failure of a C library stream call.
void note_stream_error();
// The errno of a console write that just failed, EPIPE for a pipe whose
// reader is gone however the system tells it, EIO when none is known.
int console_write_error();

// These record their own failure for last_error_text().
bool seek_stream(std::FILE* stream, int64_t offset, int origin);
// Size of the flushed stream's file, or -1.
int64_t stream_size(std::FILE* stream);
// Pushes the flushed stream's file to the disk.
bool sync_stream(std::FILE* stream);
// The system's handle of a stream's file, taken on the thread that uses the
// stream, and a sync of the file's data through it, safe on any thread while
// the stream is written.
intptr_t stream_handle(std::FILE* stream);
bool sync_handle(intptr_t handle);
// Whether BackgroundSync runs its syncs at all on this system.
bool syncs_in_background();
// Cuts the flushed stream's file to length bytes, keeping the position.
bool truncate_stream(std::FILE* stream, int64_t length);

// The test seam: when the environment variable VRX_FAULT_AT holds k, the
// k-th call that changes a file on disk (a write, sync, truncate, rename or
// removal) ends the process at once with status kFaultExit, as a kill would:
// nothing is flushed. Without the variable it does nothing.
inline constexpr int kFaultExit = 99;
void fault_point();

}  // namespace platform::detail

namespace platform::detail {

// The parts of a path relative to an output folder, split at every '/' and
// '\\'; empty parts are kept, so that callers can refuse them.
std::vector<std::string_view> path_parts(std::string_view path);

// Sorts a folder's entries by the bytes of their names, list_dir's order.
void sort_by_name(std::vector<DirEntry>& entries);

}  // namespace platform::detail

namespace platform::detail {

// ---- what an interrupt reaches ----

// A static object that is never destroyed. An interrupt's clean-up may run
// after main has returned, while the static objects are destroyed, on any
// thread: what it walks must outlive them all. The process ends, and the
// system takes the memory back.
template <class T>
class Lasting {
  public:
    template <class... Args>
    explicit Lasting(Args&&... args) : value_(std::forward<Args>(args)...) {}
    ~Lasting() {}  // value_ is left as it stands
    Lasting(const Lasting&) = delete;
    Lasting& operator=(const Lasting&) = delete;
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

  private:
    union {
        T value_;
    };
};

// ---- extraction's files under way, which an interrupt removes ----

// A file on the list (interrupt_files.cpp).
struct InterruptSlot {
    std::atomic<int> state{0};
    intptr_t folder = -1;        // POSIX: the descriptor of the file's folder
    const char* name = nullptr;  // in folder (POSIX), or from the current folder (Windows)
};
// Puts a file just made on the list, lock-free; folder and name stay valid
// until it is released. Once the clean-up has begun, the file is removed
// here and the call waits for the end.
InterruptSlot& hold_for_interrupt(intptr_t folder, const char* name);
// Takes the file off the list: it is gone, or whole in place. Once the
// clean-up has begun, waits for the end, keeping folder and name valid.
void release_interrupt_slot(InterruptSlot& slot);
// The clean-up: removes every file on the list; from a signal handler too.
void remove_interrupt_files();

// From posix.cpp or win32.cpp. Removes one listed file (async-signal-safe
// on POSIX).
void remove_listed_file(intptr_t folder, const char* name);
// Waits for the end of the process, which a clean-up under way brings.
[[noreturn]] void wait_for_end();

}  // namespace platform::detail

namespace platform::detail {

// Folders an output tree keeps open at most, beside those on the path at
// hand and those that files under way hold.
inline constexpr size_t kOpenFolders = 256;

// Past the limit, the folders off path's way are let go: entries come
// folder by folder, so few are met again. Keys are folder paths (a/b,
// or a\b on Windows).
template <class Folders>
void forget_folders_off(Folders& folders, const std::string& path) {
    if (folders.size() < kOpenFolders) return;
    std::erase_if(folders, [&](const auto& entry) {
        const std::string& key = entry.first;
        return !(path.size() > key.size() && path.compare(0, key.size(), key) == 0 &&
                 (path[key.size()] == '/' || path[key.size()] == '\\'));
    });
}

}  // namespace platform::detail
