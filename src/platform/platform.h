// Every operating-system call of both programs goes through this header.
// The shared files of src/platform implement it once over the calls of
// os.h, which posix.cpp gives for Linux and the other POSIX systems and
// win32.cpp for 32-bit Windows. Nothing outside src/platform/ includes an OS
// header.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// printf-style checking of a function's format string and arguments. The
// MinGW build formats with MinGW's own printf (C99 and %zu), not msvcrt's.
#ifdef __MINGW32__
#define VRX_PRINTF_FORMAT(format_at, args_at) \
    __attribute__((format(gnu_printf, format_at, args_at)))
#else
#define VRX_PRINTF_FORMAT(format_at, args_at) __attribute__((format(printf, format_at, args_at)))
#endif

namespace platform {

#ifdef _WIN32
inline constexpr bool kWindows = true;
inline constexpr char kPathSep = '\\';
inline constexpr const char* kProgramSuffix = ".exe";  // of a program's file name
#else
inline constexpr bool kWindows = false;
inline constexpr char kPathSep = '/';
inline constexpr const char* kProgramSuffix = "";
#endif

// The system's description of the error of the last failed call made through
// this header (errno / GetLastError), without a trailing line break.
std::string last_error_text();

// Console set-up at program start: standard output unbuffered, so every line
// and the overwrite prompt appear at once and nothing is lost on any exit.
void init_console();

// The program's arguments in UTF-8, argv[0] included. On Windows, arguments
// holding '*' or '?' that match files are replaced by the matching names.
std::vector<std::string> command_line(int argc, char** argv);

// ---- console streams ----

// Whether the stream is an interactive terminal (on Windows a console).
bool is_terminal(std::FILE* stream);
// printf and raw text to a console stream. The first failed write to
// standard output is noted for standard_output_failure().
void print(std::FILE* stream, const char* format, ...) VRX_PRINTF_FORMAT(2, 3);
void vprint(std::FILE* stream, const char* format, std::va_list args);
void write_text(std::FILE* stream, std::string_view text);
// A line from a console stream as fgets reads it: at most size - 1 bytes,
// up to and with its '\n'; false at the end of input or on an error. A
// Windows console is read in UTF-16, whatever its code page, and the line
// given in UTF-8.
bool read_line(std::FILE* stream, char* line, size_t size);
// vsnprintf onto the end of text.
void append_formatted(std::string& text, const char* format, std::va_list args);
// Why a write to standard output failed, or nullopt when none did or when
// only a broken pipe (its reader gone) stopped it, which ends quietly.
std::optional<std::string> standard_output_failure();

enum class Whence { begin, current, end };

namespace detail {

// Owns one system value (a stream, a descriptor, a HANDLE) and gives it back
// through Traits::release when it goes or takes another: the move-only core
// of the file classes. Traits has none() (the empty value), held(v) and
// release(v), which is false when the system reports a failure.
template <class Traits>
class UniqueHandle {
  public:
    using Value = decltype(Traits::none());

    UniqueHandle() = default;
    explicit UniqueHandle(Value value) : value_(value) {}
    UniqueHandle(UniqueHandle&& other) noexcept : value_(other.take()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            value_ = other.take();
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    bool valid() const { return Traits::held(value_); }
    Value get() const { return value_; }
    // Gives the value up without releasing it.
    Value take() { return std::exchange(value_, Traits::none()); }
    // Releases the value held; true when none was held.
    bool reset() { return !valid() || Traits::release(take()); }

  private:
    Value value_ = Traits::none();
};

// A stdio stream; a failed fclose is recorded for last_error_text().
struct StreamTraits {
    static std::FILE* none() { return nullptr; }
    static bool held(std::FILE* stream) { return stream != nullptr; }
    static bool release(std::FILE* stream);
};
// A descriptor (POSIX) or a HANDLE (Windows) kept as a number, -1 for none,
// closed without a word.
struct SystemHandleTraits {
    static intptr_t none() { return -1; }
    static bool held(intptr_t handle) { return handle != -1; }
    static bool release(intptr_t handle);
};
// The same, with a failed close recorded for last_error_text().
struct CheckedHandleTraits : SystemHandleTraits {
    static bool release(intptr_t handle);
};
using SystemHandle = UniqueHandle<SystemHandleTraits>;
using CheckedHandle = UniqueHandle<CheckedHandleTraits>;

}  // namespace detail

// An open file of raw bytes. Move-only; closes itself.
class File {
  public:
    enum class Mode {
        read,        // existing file, reading only
        read_write,  // existing file, reading and writing, never created or truncated
        create_new,  // created only where nothing, not even a link, stands; writing
                     // and reading back
    };

    File() = default;

    // nullopt on failure; last_error_text() then tells why.
    static std::optional<File> open(const std::string& path, Mode mode);

    // The path it was opened by, for messages.
    const std::string& path() const { return path_; }
    // The path messages name instead: a temp file speaks for its target.
    void name_in_messages(std::string path) { path_ = std::move(path); }
    // Bytes transferred; fewer than asked on end of file or error.
    size_t read(void* data, size_t count);
    size_t write(const void* data, size_t count);
    bool seek(int64_t offset, Whence whence);
    // Size of the open file in bytes, or -1.
    int64_t size();
    // Pushes buffered bytes to the system and then to the disk.
    bool sync();
    // Flushes and cuts the file to length bytes.
    bool truncate(int64_t length);
    // Flushes and closes; false when the final flush failed.
    bool close() { return stream_.reset(); }

  private:
    friend std::optional<File> create_temp_beside(const std::string& target);
    friend class ReadAtFile;
    friend class BackgroundSync;
    File(std::FILE* stream, std::string path) : stream_(stream), path_(std::move(path)) {}
    detail::UniqueHandle<detail::StreamTraits> stream_;
    std::string path_;
};

// Syncs a file on a thread of its own whenever asked while it is written, so
// that the sync before it is put in place has little left to wait for.
// POSIX only: on Windows only that last sync runs.
class BackgroundSync {
  public:
    explicit BackgroundSync(File& file);
    // Waits for a sync under way.
    ~BackgroundSync();
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;

    // Pushes the file's buffered bytes to the system and has them synced;
    // while a sync is under way, the next one takes these bytes too.
    void request();
    // Waits for the syncs asked for; the system's reason when one failed
    // (the file's final sync may not see that failure again).
    std::optional<std::string> finish();

  private:
    struct State;
    File& file_;
    std::unique_ptr<State> state_;
};

bool path_exists(const std::string& path);
// Makes one folder, only where nothing (not even a link) stands.
bool make_dir(const std::string& path);
bool change_dir(const std::string& path);
// On Windows, remove_file, replace_file, File::open and an extracted file's
// put_in_place are tried again for some two seconds while another program
// holds the file (antivirus, the search indexer and cloud-sync clients open
// new files for a moment); then last_error_text() says that it is in use, or
// that it is read-only. POSIX lets no open stand in their way: no retries.
bool remove_file(const std::string& path);
// Removes the file, link or empty folder at path; a link goes itself, its
// target stays. A file-changing call of the fault seam.
bool remove_entry(const std::string& path);
// Renames from over to, atomically where the system allows, giving from the
// access rights of to when to exists. The rename is not made durable here
// (sync_folder_of does it), so that two renames follow each other at once.
bool replace_file(const std::string& from, const std::string& to);
// Whether the system refuses to replace or write the file at path for its
// read-only attribute: Windows does; POSIX renames over a file whatever its
// mode, and an open for writing says itself why it fails.
bool has_read_only_attribute(const std::string& path);
enum class Replaceable { yes, held, read_only };
// Whether the file at path can be replaced by a rename, and with in_place
// written too, tried before any change by the open such a change needs
// (Windows: delete access, and write access with in_place, sharing all, so
// that only another program's handle in the way fails it; retried as the
// change would be). held: another program holds it through the retries.
// yes on POSIX, and where nothing stands at path or the open fails for
// another reason: the change itself tells.
Replaceable replaceable(const std::string& path, bool in_place);
// Makes the folder entries of the folder that holds path durable (a file
// created or renamed there survives a power loss); nothing to do on Windows.
bool sync_folder_of(const std::string& path);

// Identity of a file on disk (device and inode, volume and file index).
struct FileIdentity {
    uint64_t device = 0;
    uint64_t file = 0;
    bool valid = false;
    bool operator==(const FileIdentity& o) const {
        return valid && o.valid && device == o.device && file == o.file;
    }
};
FileIdentity identity_of(const std::string& path);

enum class EntryKind {
    file,         // a regular file
    file_link,    // a symbolic link to a regular file
    folder,       // a folder (not a link to one)
    folder_link,  // a symbolic link to a folder: never descended
    other,        // FIFO, socket, device, broken link
};
struct DirEntry {
    std::string name;
    EntryKind kind;
};
// The entries of a folder, "." and ".." left out, sorted by the bytes of
// their (UTF-8) names on every system, whatever order the system lists them
// in: one tree is scanned in one order everywhere. nullopt when it cannot be
// listed.
std::optional<std::vector<DirEntry>> list_dir(const std::string& path);

// A folder that a walk down a tree holds open while it goes through the
// folder's entries, so that a sub-folder is opened by its own name from it:
// the system looks up one name, not the whole path again. Holds nothing
// where folders open by path only (Windows).
class WalkFolder {
  public:
    bool held() const { return dir_.valid(); }

  private:
    friend std::optional<std::vector<DirEntry>> list_dir(const std::string&, const WalkFolder&,
                                                         const std::string&, WalkFolder*);
    struct Traits {
        static intptr_t none() { return -1; }
        static bool held(intptr_t folder) { return folder >= 0; }
        static bool release(intptr_t folder);
    };
    detail::UniqueHandle<Traits> dir_;
};
// list_dir(path) for the folder path whose name is name in the folder that
// parent holds, if it holds one; the folder is kept in held, when given, for
// its own sub-folders.
std::optional<std::vector<DirEntry>> list_dir(const std::string& path, const WalkFolder& parent,
                                              const std::string& name, WalkFolder* held);

// The current time as a Windows FILETIME (100 ns since 1601-01-01 UTC).
uint64_t system_filetime();
// Milliseconds of a monotonic clock.
int64_t monotonic_ms();

// The folder that holds the running executable, or "".
std::string self_dir();

// Looks a program up by its bare name: in first_dir (when not empty), then in
// each absolute PATH folder in order; a relative entry is skipped, since it
// names a folder where anyone who can write there would choose the program.
// On Windows the name takes ".exe", never another PATHEXT extension (a script
// would run through cmd.exe). nullopt when none is found.
std::optional<std::string> find_program(const std::string& name, const std::string& first_dir);

struct ChildResult {
    bool started = false;  // false: error tells why
    int exit_status = -1;  // valid when started
    std::string error;
};

class ErrorCapture;
namespace detail {
// Reads a child's error stream from its pipe into errors until the pipe ends.
void read_child_errors(intptr_t pipe, ErrorCapture& errors);
}  // namespace detail

// Takes the standard error of children run one after the other into memory,
// through a pipe of each child's own: a full disk can't swallow a child's
// reason. At most limit bytes of what they wrote are kept, the rest only
// counted, so a runaway child costs no memory.
class ErrorCapture {
  public:
    explicit ErrorCapture(size_t limit) : limit_(limit) {}
    // What the children wrote since the last take, at most limit bytes of
    // it, and how many bytes they wrote in all; nothing is held afterwards.
    std::pair<std::string, uint64_t> take() {
        return {std::exchange(text_, {}), std::exchange(total_, 0)};
    }

  private:
    friend void detail::read_child_errors(intptr_t, ErrorCapture&);
    // Bytes a child wrote: kept up to the limit, all counted.
    void add(const char* data, size_t count) {
        text_.append(data, std::min(count, limit_ - text_.size()));
        total_ += count;
    }
    size_t limit_;
    std::string text_;
    uint64_t total_ = 0;
};

// Runs the program with the argument list (no shell involved), standard
// input and output on the null device, and waits for its end. Its standard
// error goes to errors, read until the child closes it (a grandchild that
// keeps it open is waited for too), or, without one, to the null device.
// Safe on several threads at once: no child inherits another's pipe.
ChildResult run_program(const std::string& program, const std::vector<std::string>& args,
                        ErrorCapture* errors = nullptr);

// ---- path policy ----

// A stored name (backslash separators) as a path on disk, into path: on
// POSIX every backslash separates folders; Windows takes both separators as
// they are.
void to_disk_path(std::string_view stored, std::string& path);
// Whether two file names (no folders) name the same file: byte for byte on
// POSIX, ignoring letter case as Windows does (text::upcase) on Windows.
bool same_file_name(std::string_view a, std::string_view b);
// The last part of a path: behind the last '/' (and on Windows also the
// last backslash or drive ':').
std::string base_name(std::string_view path);
// What stands before the base name: the folder with its last separator, or
// "" for a bare name.
std::string folder_part(std::string_view path);
// For a file name of the form create_temp_beside gives (the target's name,
// ".tmp-" and a tag of digits, '-', digits, '-' and hex digits), the
// target's name; nullopt for any other name.
std::optional<std::string_view> temp_target_name(std::string_view name);

// ---- start-up ----

// Whether the program's console window closes as soon as it ends: a run
// started from Explorer (a double-click, a file dropped on the program),
// not from a shell. On Windows, when the console holds this process alone
// and standard input is that console; never on POSIX. Test builds
// (VRX_TEST_SEAMS) answer yes for a process started with
// VRX_TEST_OWN_CONSOLE=1, which the programs it starts don't inherit. Ask
// it first, before any thread starts.
bool console_closes_at_exit();
// The Windows rule of console_closes_at_exit, from the number of processes
// attached to the console (0 when there is none) and whether standard input
// is that console: a shell that started the program stays on its console.
bool console_is_its_own(unsigned processes_on_console, bool input_is_console);

// The first call of a program: every closed standard descriptor (0, 1, 2)
// gets the null device, so that no file opened later takes its number; else
// an archive would be read as typed answers, or console lines written into
// it. A no-op on Windows, where an absent standard handle is no file's.
void guard_standard_streams();
// Makes room for the open files of an extraction, which holds folders for
// the files under way and keeps some for the next entries, half of
// open_file_limit() at most: raises the soft limit to the hard one where it
// is lower, and grows the descriptor table to 1024 while the process has one
// thread (POSIX; nothing to do on Windows). Call it before any thread starts.
void make_room_for_open_files();
// Has the allocator keep the memory a run frees for its next buffers rather
// than give it back to the system at once: workers' buffers grow and go
// entry by entry, and memory given back and asked for again costs a page
// fault a page, and a mapping's change on many threads at once stops them
// all (glibc; nothing elsewhere). Call it before any thread starts.
void keep_freed_memory();
// How many files the process may hold open at once: the soft limit (POSIX),
// or SIZE_MAX where only memory bounds them (Windows).
size_t open_file_limit();

// ---- crash-safe writes (vrxpatch) ----

// Whether anything stands at the path, a link counting as itself: a dangling
// link exists, and a link is never followed.
bool entry_exists(const std::string& path);
// Whether the path is itself a symbolic link (a reparse point on Windows),
// dangling or not.
bool is_link(const std::string& path);

// ---- one writer per pair ----

// The two kinds of writer of a pair. Each marks the lock it holds with its
// kind, so that a writer it keeps out can say what holds the pair.
enum class Writer { patch, rebuild };

// An exclusive lock on a file, held through the system: it ends with the
// process however that ends, and child processes don't inherit it. It keeps
// out another holder of such a lock, not plain reads and writes.
class FileLock {
  public:
    enum class Result { locked, busy, missing, failed };

    FileLock() = default;

    // Locks the existing file at path without waiting (but for some 20 ms
    // while a holder's mark doesn't show), marked as taken by as; should a
    // rename put another file at path meanwhile, that one is locked.
    // busy when another holds it (holder() names its kind), missing when
    // nothing is at path, failed (last_error_text()) otherwise.
    Result lock(const std::string& path, Writer as);
    // The kind of writer that held the lock when lock() found it busy.
    std::optional<Writer> holder() const { return holder_; }
    // Before the locked file is renamed over: Windows renames over no open
    // file, so there the lock ends here; elsewhere it stays.
    void allow_replace();
    // Closing the descriptor or handle ends the lock.
    void release() { handle_.reset(); }

  private:
    detail::SystemHandle handle_;
    std::optional<Writer> holder_;
};

// An exclusive lock on a folder, waited for, that leaves nothing behind: on
// POSIX a lock on the folder itself, on Windows a named mutex of the
// folder's identity. Held only around a few quick calls, never a wait.
class FolderLock {
  public:
    FolderLock() = default;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock() { release(); }

    // false, with last_error_text(), when the folder can't be locked.
    bool lock(const std::string& folder);
    void release();

  private:
    static constexpr intptr_t kNone = -1;
    intptr_t handle_ = kNone;  // a descriptor or a HANDLE
};

// ---- outputs written beside, then put in place ----

// The path made absolute against the current directory, so that it names the
// same file after a change_dir; the path as it is when that fails.
std::string absolute_path(const std::string& path);
// Whether the path names a folder.
bool is_folder(const std::string& path);

// Creates a new empty file beside target, named target's name, ".tmp-" and a
// unique tag, exclusively: never over a file nor through a link. Its path()
// is absolute. Until forget_temp(path), an interrupt (a signal, or Ctrl-C or
// the console closing on Windows) removes it. A file-changing call of the
// fault seam.
std::optional<File> create_temp_beside(const std::string& target);
// The temp file at path is gone or in place: an interrupt leaves it alone.
void forget_temp(const std::string& path);
// A second name for the file at target, beside it under a temp name made as
// create_temp_beside makes them (a hard link: no byte is copied), removed by
// an interrupt as a temp file is until forget_temp; nullopt when the system
// or the volume has none. A file-changing call.
std::optional<std::string> link_beside(const std::string& target);

// While one lives, an interrupt waits: it lands before the outputs are put in
// place or after, never between two of them (a hard kill still can). One at a
// time, on the thread that puts the outputs in place, while no other thread
// of the program runs (on POSIX the signals are held off on this thread
// only; a debug build asserts it where the system tells).
class InterruptHold {
  public:
    InterruptHold();
    ~InterruptHold();
    InterruptHold(const InterruptHold&) = delete;
    InterruptHold& operator=(const InterruptHold&) = delete;
};

// While one lives, an interrupt (those InterruptHold holds off) does not end
// the process: it is noted for interrupted(), which the program asks where it
// can stop and clean up on its usual failure path. Its end (end(), or the
// destructor) ends the process as the interrupt would have, exit status
// included, and returns when none came. Children started meanwhile are
// interrupted as they would be without it. One at a time, and no temp file
// is registered while one lives (their removal takes over the interrupts).
class InterruptWatch {
  public:
    InterruptWatch();
    ~InterruptWatch() { end(); }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Whether an interrupt came since the watch began; on any thread.
    static bool interrupted();
    void end();

  private:
    bool live_ = true;
};

// ---- settings from the environment ----

// The value of an environment variable, or nullopt when it is not set.
std::optional<std::string> environment_value(const std::string& name);
// Sets it for this process and the programs it starts; false when refused.
// Before any thread starts: the setting is not safe beside a reading.
bool set_environment_value(const std::string& name, const std::string& value);

// ---- reading a rebuild's inputs ----

// A file opened for reading only, straight on the system's descriptor or
// handle (no stdio buffer), its size taken once at the open. Move-only.
class InputFile {
  public:
    // nullopt when it can't be opened or is a folder; last_error_text() tells why.
    static std::optional<InputFile> open(const std::string& path);

    int64_t size() const { return size_; }
    // Bytes read; fewer than count only at the end of the file or on an error.
    size_t read(void* data, size_t count);
    // Whether a read stopped on an error (last_error_text() tells why), not
    // at the end of the file.
    bool failed() const { return failed_; }

  private:
    InputFile(intptr_t handle, int64_t size) : handle_(handle), size_(size) {}
    detail::SystemHandle handle_;
    int64_t size_ = 0;
    bool failed_ = false;
};

// ---- the machine ----

// The processors this process may run on (its affinity, where the system has
// one), at least 1.
unsigned usable_cores();

}  // namespace platform

// ---- extraction: files below an output folder, never through a link ----

namespace platform {

// A folder of an output tree, held open while a place or file refers to it.
struct OutputFolder;

// Where an extraction puts one file: its folder, held, and its name there.
struct OutputPlace {
    std::shared_ptr<OutputFolder> folder;
    std::string path;    // relative to the tree's root, as messages name it
    size_t leaf_at = 0;  // where the path's last part begins
    // The file's name in the folder.
    const char* leaf() const { return path.c_str() + leaf_at; }
};

// A file that extraction writes, unbuffered, on any thread. It keeps its
// name only once put_in_place() says so: destroyed before, it is removed, so
// a file not written whole leaves nothing, and what stood at its place stays
// as it was. An interrupt (as for create_temp_beside) removes it too, until
// a new file is closed or a file written beside is renamed. Move-only.
class OutputFile {
  public:
    // A new file where nothing stands (never through a link); or, with
    // beside, one under a temporary name in the place's folder, which
    // put_in_place() renames over what stands there. nullopt on failure, and
    // last_error_text() tells why.
    static std::optional<OutputFile> create(const OutputPlace& place, bool beside);

    OutputFile(OutputFile&&) noexcept;
    OutputFile& operator=(OutputFile&&) noexcept;
    ~OutputFile();

    const std::string& path() const { return path_; }
    // Bytes written; fewer on error, and last_error_text() tells why.
    size_t write(const void* data, size_t count);
    // Cuts the file back to no bytes; writes go on from its start. False on
    // failure, and last_error_text() tells why.
    bool cut_to_empty();
    // False when the system reports a failure at the close. A new file is
    // whole once closed: an interrupt leaves it from then on.
    bool close();
    // Closes it and gives it its name for good: a file written beside what
    // it replaces is renamed over it (a link there goes, its target stays).
    // False on failure, and last_error_text() tells why.
    bool put_in_place();

    struct Unplaced;  // the name removed unless the file is put in place

  private:
    OutputFile(intptr_t handle, std::string path, std::unique_ptr<Unplaced> unplaced);
    std::unique_ptr<Unplaced> unplaced_;  // first: the handle closes before the removal
    detail::CheckedHandle handle_;
    std::string path_;
};

// The current directory, taken as the root of an extraction when the tree is
// made. Paths are relative to it, with '/' or '\\' between their parts. No
// part of a path is followed through a symbolic link or a reparse point, so
// nothing outside the root changes under any name. One thread (the driver)
// walks the tree; the places it gives are used on any thread.
class OutputTree {
  public:
    OutputTree();
    ~OutputTree();
    OutputTree(const OutputTree&) = delete;
    OutputTree& operator=(const OutputTree&) = delete;

    enum class Outcome {
        free,          // nothing stands at the place
        exists,        // a file or link stands there
        link_on_path,  // link names the folder of the path that is a link
        other_name,    // link is the short name of the file or folder own_name (Windows)
        failed,        // last_error_text() tells why; a folder at the path too
    };
    // A folder that place() made, by its parent and its name there.
    struct Made {
        std::shared_ptr<OutputFolder> parent;
        std::string name;
    };
    struct Placed {
        Outcome outcome = Outcome::failed;
        OutputPlace place;
        std::string link;
        std::string own_name;    // link with its last part as the system names it
        std::vector<Made> made;  // outermost first
    };
    // Makes the missing folders on the way to path and looks whether
    // something stands there, asking the file system, never opening it. In
    // a folder that this run made, nothing is looked at unless made_by_run
    // says that the run may have put something at path itself.
    Placed place(const std::string& path, bool made_by_run);
    // Lets go of every folder it holds and removes those given, innermost
    // first, where they are empty: what a run made for files it removed.
    void remove_made(const std::vector<Made>& folders);

  private:
    struct State;
    State* state();
    std::unique_ptr<State> state_;
};

// A key that two paths below one folder share exactly when the system takes
// them for one file: the path itself on POSIX; on Windows with letter case
// folded as the system does and either separator.
std::string file_key(std::string_view path);
// The same key without a string made for it: path itself on POSIX, else
// key, written over.
std::string_view file_key(std::string_view path, std::string& key);

// Why the system would read a stored name as more than a name, to follow
// "the file name NAME " in an alert; nullopt for a plain name (always, on
// POSIX). On Windows: ':', a character it forbids, a device name such as CON
// or COM1 as a part (also before an extension), a part ending in '.' or ' '.
std::optional<std::string> name_reserved_by_system(std::string_view name);

// Makes the folder at path and every missing folder on the way; true when
// it is a folder afterwards.
bool make_dirs(const std::string& path);

// A file read at offsets of the caller's choice, by any number of threads at
// once (pread, or ReadFile at an offset). Move-only; closes itself.
class ReadAtFile {
  public:
    ReadAtFile() = default;

    // The file that an open File reads, whatever the current directory is
    // now; the File's position is not to be relied on afterwards. nullopt on
    // failure; last_error_text() then tells why.
    static std::optional<ReadAtFile> of(const File& file);
    const std::string& path() const { return path_; }
    // Bytes read from offset on; fewer than count only at the end of the
    // file or on an error.
    size_t read_at(uint64_t offset, void* data, size_t count) const;
    // Size of the file in bytes, or -1.
    int64_t size() const;

  private:
    ReadAtFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    detail::SystemHandle handle_;
    std::string path_;
};

}  // namespace platform
