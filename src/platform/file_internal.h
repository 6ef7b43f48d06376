// What file_stdio.cpp needs from posix.cpp or win32.cpp: the few stream
// operations that differ by system, and the error capture behind
// last_error_text(). Internal to src/platform/.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace platform::detail {

// The test seam of console_closes_at_exit, in test builds only: true once
// for a process started with VRX_TEST_OWN_CONSOLE=1, which then sets it to
// 0 for the programs it starts.
bool test_console_of_its_own();

// Call before a stream call, so that note_stream_error() sees only its failure.
void begin_stream_call();
// Records the failure of a C library stream call.
void note_stream_error();
// Writes the whole text to a console stream and flushes it; false on a
// failure. A Windows console takes it as UTF-16, anything else as bytes.
bool write_stream_text(std::FILE* stream, std::string_view text);
// A path as the file and folder calls hand it to the system, in UTF-8: on
// Windows absolute and in the \\?\ form (see system_path in win32.cpp), on
// POSIX the path itself.
std::string system_path_form(const std::string& path);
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

// The test seam, in test builds only (VRX_TEST_SEAMS): when the environment
// variable VRX_FAULT_AT holds k, the k-th call that changes a file on disk
// (a write, sync, truncate, rename or removal) ends the process at once with
// status kFaultExit, as a kill would: nothing is flushed (VRX_FAULT_SIGNAL=n
// meets it with signal n instead, VRX_FAULT_WAIT=ms has it wait and go on).
// Without the variable, and in a release build, it does nothing.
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
// A slot for the next file the calling thread makes; taken before the file
// is made, since it may allocate. Once the clean-up has begun, waits for
// the end.
InterruptSlot& take_interrupt_slot();
// Around the call that makes a file to list and its listing (on POSIX with
// the interrupts held off on the thread): the clean-up waits until none is
// under way, so that every file made is on the list it walks. Once the
// clean-up has begun, none begins: the constructor waits for the end.
class MakingListedFile {
  public:
    MakingListedFile();
    ~MakingListedFile();
    MakingListedFile(const MakingListedFile&) = delete;
    MakingListedFile& operator=(const MakingListedFile&) = delete;
};
// Puts a file just made, in a MakingListedFile, on the list in the slot
// taken for it, lock-free; folder and name stay valid until it is released.
void list_for_interrupt(InterruptSlot& slot, intptr_t folder, const char* name);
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
// Lets other threads run a moment, from a signal handler too.
void pause_a_moment();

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

namespace platform::detail {

// ---- temporary files that killed runs left ----

// Whether the process of that id may be running (this one included).
bool process_may_run(uint64_t id);  // posix.cpp or win32.cpp
// Whether name is one that temp_target_name takes, of a writer that runs no
// more: its tag begins with the writer's process id.
bool left_by_dead_writer(std::string_view name);
// Whether name ends in .vrx or .zdx, in any letter case.
bool pair_file_name(std::string_view name);

// Those of one folder, by the file_key of the name each was written for.
// The folder is looked through once, by the first file made in it; then
// each file made takes those left beside its name, on any thread.
class LeftTemps {
  public:
    // look(*this) calls add() for each one the folder holds.
    template <class Look>
    std::vector<std::string> take_beside(std::string_view leaf, Look look) {
        std::call_once(looked_, [&] {
            look(*this);
            any_.store(!left_.empty());
        });
        std::vector<std::string> taken;
        if (!any_.load()) return taken;  // mostly: no lock for a folder without them
        std::lock_guard lock(mutex_);
        const auto [from, to] = left_.equal_range(file_key(leaf));
        for (auto it = from; it != to; ++it) taken.push_back(std::move(it->second));
        left_.erase(from, to);
        return taken;
    }
    void add(std::string_view target, std::string entry) {
        // Beside a pack or an index it may be a killed rebuild's second name
        // of the old pack, the way back to the old pair: never removed here.
        if (pair_file_name(target)) return;
        left_.emplace(file_key(target), std::move(entry));
    }

  private:
    std::once_flag looked_;
    std::atomic<bool> any_{false};
    std::mutex mutex_;
    std::unordered_multimap<std::string, std::string> left_;
};

}  // namespace platform::detail
