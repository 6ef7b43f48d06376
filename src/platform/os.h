// What the shared files of src/platform get from posix.cpp or win32.cpp:
// the calls and the rules that differ by system, each close to the system's
// own call. The algorithms over them (the lock protocol, temp names, the
// output tree's walk, the I/O loops) are written once, in the shared files.
// Internal to src/platform/.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform::detail {

// ---- failures ----

// A system's error code: an errno value (POSIX) or a Win32 error code
// (Windows); 0 for none.
using SystemError = unsigned long;
// Records the code as the failure that last_error_text() tells.
void set_last_error(SystemError code);
// The failures the shared files tell apart or give themselves.
bool is_not_found(SystemError code);      // nothing stands at the path or on its way
bool is_already_there(SystemError code);  // something stands at the name
bool is_name_too_long(SystemError code);  // a name longer than its folder takes
enum class Failure {
    disk_full,        // a write took no byte
    not_a_folder,     // a file stands where a folder was asked for
    moved_meanwhile,  // the file at a path kept changing under the lock
};
void set_last_failure(Failure failure);

// ---- console streams (file_stdio.cpp) ----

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

// ---- raw I/O on a descriptor or handle ----

// The largest count one call below is given: Windows takes 32-bit counts.
inline constexpr size_t kLargestPiece = size_t{1} << 30;
// Bytes moved by one call (a call cut short by a signal is made again), 0
// at the end of the file; -1 on a failure, recorded.
int64_t write_some(intptr_t handle, const void* data, size_t count);
int64_t read_some(intptr_t handle, void* data, size_t count);
int64_t read_some_at(intptr_t handle, uint64_t offset, void* data, size_t count);
// Size of the file in bytes, or -1, recorded.
int64_t handle_size(intptr_t handle);
// Cuts the file to no bytes and moves to its start; false, recorded, on failure.
bool cut_handle_to_empty(intptr_t handle);
// A handle of its own for the file of an open stream, not inherited by
// children; -1, recorded, on failure.
intptr_t duplicate_stream_handle(std::FILE* stream);
// An existing file opened for reading only (a folder fails) and its size;
// nullopt, recorded, on failure.
struct OpenedInput {
    intptr_t handle = -1;
    int64_t size = 0;
};
std::optional<OpenedInput> open_input(const std::string& path);

// ---- files beside a target ----

// A new file, read and write, made only where nothing (not even a link)
// stands; -1 with error set otherwise.
intptr_t create_exclusive(const std::string& path, SystemError& error);
// A stream over a handle that create_exclusive gave ("w+b"); on failure the
// handle is closed and nullptr given, recorded.
std::FILE* stream_of_new_file(intptr_t handle);
// A hard link at link to the file at existing, never over a name that
// exists; 0 or the reason.
SystemError make_hard_link(const std::string& existing, const std::string& link);
// Removes the file at path at once: no retry, no fault point.
void remove_path_now(const std::string& path);
// The id of this process, as the tag of a temp name holds it.
uint64_t process_id();
// Whether the process of that id may be running (this one included).
bool process_may_run(uint64_t id);

// ---- the lock of a pair's file ----

// Opens the file for its lock, not inherited by children; -1 with error set.
intptr_t open_to_lock(const std::string& path, SystemError& error);
// Takes the exclusive lock without waiting; 0 or the reason.
SystemError try_lock(intptr_t handle);
// Whether try_lock failed because another holds the lock.
bool is_lock_busy(SystemError code);
// The kind of writer whose mark is on the file, if any shows.
std::optional<Writer> marked_holder(intptr_t handle);
// Whether the handle's file is the one at path now.
bool same_file_at(intptr_t handle, const std::string& path);
// Marks the lock held through handle as taken by a writer of that kind.
void mark_lock(intptr_t handle, Writer as);

// ---- folders ----

// Makes one folder; 0 or the reason.
SystemError make_folder(const std::string& path);
// The separators a path may hold, and whether its beginning up to a
// separator is a volume and no folder ("C:" on Windows).
std::string_view path_separators();
bool is_volume(std::string_view path);

// ---- other programs ----

// Whether the file at path is one the system starts as a program: a regular
// file that may be run (POSIX), or any file but a folder (Windows, where
// find_program asks only for names ending in .exe).
bool is_program_file(const std::string& path);
// Bytes read from a child's pipe, waiting for some; -1 at its end (every
// write end closed) or on any other failure. A Windows read may give 0 for
// a child's write of no bytes.
int64_t read_pipe(intptr_t pipe, void* data, size_t count);

// ---- what an interrupt reaches ----

// Installs the handler of the interrupts that removes the listed files, once.
void install_interrupt_handler();
// Takes an interrupt that came on this thread inside a MakingListedFile, at
// its end: the clean-up and the end of the process, as the handler would
// have (POSIX; on Windows the handler has a thread of its own and nothing
// comes here).
void take_deferred_interrupt(int interrupt);
// Removes one listed file: name in the folder of that descriptor, or from
// the current folder with -1 (async-signal-safe on POSIX).
void remove_listed_file(intptr_t folder, const char* name);
// Waits for the end of the process, which a clean-up under way brings.
[[noreturn]] void wait_for_end();
// Lets other threads run a moment, from a signal handler too.
void pause_a_moment();

}  // namespace platform::detail
