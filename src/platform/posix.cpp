// POSIX side of the platform layer: the system's calls behind platform.h
// and os.h. The algorithms over them are in the shared files.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>

#include "platform/file_internal.h"
#include "platform/platform.h"

namespace platform {

namespace {

thread_local int g_last_error = 0;  // per thread, like errno

void remember_errno() {
    g_last_error = errno;
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// SIGPIPE too: a rebuild whose console is a pipe closed early (vrx -b ... |
// head) ends by it. A run with no temp file installs no handler, so there a
// closed pipe ends the run by the signal's default action.
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kInterrupts) sigaddset(&set, signal);
    return set;
}

}  // namespace

std::string last_error_text() {
    return std::strerror(g_last_error);
}

void init_console() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

std::vector<std::string> command_line(int argc, char** argv) {
    // The shell has expanded wildcards already.
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<File> File::open(const std::string& path, Mode mode) {
    // "e": close-on-exec, so that no child vrx holds the pair open.
    const char* how = mode == Mode::read ? "rbe" : mode == Mode::read_write ? "r+be" : "w+be";
    std::FILE* stream = nullptr;
    if (mode == Mode::create_new) {
        detail::fault_point();
        // O_EXCL fails on any name that exists, a dangling link included.
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        stream = fd < 0 ? nullptr : ::fdopen(fd, how);
        if (fd >= 0 && !stream) {
            remember_errno();
            ::close(fd);
            return std::nullopt;
        }
    } else {
        stream = std::fopen(path.c_str(), how);
    }
    if (!stream) {
        remember_errno();
        return std::nullopt;
    }
    // A folder opens for reading on POSIX; treat it like a file that won't open.
    struct stat st {};
    if (fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(stream);
        g_last_error = EISDIR;
        return std::nullopt;
    }
    return File(stream, path);
}

namespace detail {

void set_last_error(SystemError code) {
    g_last_error = static_cast<int>(code);
}

bool is_not_found(SystemError code) {
    return code == ENOENT;
}

bool is_already_there(SystemError code) {
    return code == EEXIST;
}

bool is_name_too_long(SystemError code) {
    return code == ENAMETOOLONG;
}

void set_last_failure(Failure failure) {
    g_last_error = failure == Failure::disk_full      ? ENOSPC
                   : failure == Failure::not_a_folder ? ENOTDIR
                                                      : EAGAIN;
}

void begin_stream_call() {}  // errno is set by every failing call

void note_stream_error() {
    remember_errno();
}

std::string system_path_form(const std::string& path) {
    return path;
}

bool write_stream_text(std::FILE* stream, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
           std::fflush(stream) == 0;
}

int console_write_error() {
    return errno != 0 ? errno : EIO;
}

bool seek_stream(std::FILE* stream, int64_t offset, int origin) {
    if (fseeko(stream, static_cast<off_t>(offset), origin) != 0) {
        remember_errno();
        return false;
    }
    return true;
}

int64_t stream_size(std::FILE* stream) {
    struct stat st {};
    if (fstat(fileno(stream), &st) != 0) {
        remember_errno();
        return -1;
    }
    return st.st_size;
}

bool sync_stream(std::FILE* stream) {
    if (fsync(fileno(stream)) != 0) {
        remember_errno();
        return false;
    }
    return true;
}

bool syncs_in_background() {
    return true;
}

intptr_t stream_handle(std::FILE* stream) {
    return fileno(stream);
}

bool sync_handle(intptr_t handle) {
#ifdef __linux__
    // The data written so far, out to the device and waited for: no journal
    // commit each time. The final sync makes the file durable.
    const int done = ::sync_file_range(
        static_cast<int>(handle), 0, 0,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
#else
    const int done = ::fsync(static_cast<int>(handle));
#endif
    if (done != 0) {
        remember_errno();
        return false;
    }
    return true;
}

bool truncate_stream(std::FILE* stream, int64_t length) {
    if (ftruncate(fileno(stream), static_cast<off_t>(length)) != 0) {
        remember_errno();
        return false;
    }
    return true;
}

}  // namespace detail

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool make_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0) {
        remember_errno();
        return false;
    }
    return true;
}

bool change_dir(const std::string& path) {
    if (::chdir(path.c_str()) != 0) {
        remember_errno();
        return false;
    }
    return true;
}

bool remove_file(const std::string& path) {
    detail::fault_point();
    if (::unlink(path.c_str()) != 0) {
        remember_errno();
        return false;
    }
    return true;
}

bool remove_entry(const std::string& path) {
    detail::fault_point();
    struct stat st {};
    const bool folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if ((folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) {
        remember_errno();
        return false;
    }
    return true;
}

bool has_read_only_attribute(const std::string&) {
    return false;
}

Replaceable replaceable(const std::string&, bool) {
    return Replaceable::yes;
}

bool replace_file(const std::string& from, const std::string& to) {
    detail::fault_point();
    struct stat st {};
    if (::stat(to.c_str(), &st) == 0 && ::chmod(from.c_str(), st.st_mode & 07777) != 0) {
        remember_errno();
        return false;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        remember_errno();
        return false;
    }
    return true;
}

bool sync_folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        remember_errno();
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    if (!ok) remember_errno();
    ::close(fd);
    return ok;
}

FileIdentity identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

namespace {

// Adds the entry name of the folder at path, of type d_type as the folder
// gives it.
void add_entry(std::vector<DirEntry>& entries, const std::string& path, const char* name,
               unsigned char d_type) {
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return;
        // The entry's type as the folder gives it spares a stat per entry;
        // links, and systems that leave it unknown, still need one.
#ifdef DT_REG
    if (d_type == DT_REG || d_type == DT_DIR) {
        entries.push_back({name, d_type == DT_REG ? EntryKind::file : EntryKind::folder});
        return;
    }
#endif
    EntryKind kind = EntryKind::other;
    struct stat st {};
    const std::string full = path + "/" + name;
    if (::lstat(full.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            kind = EntryKind::file;
        } else if (S_ISDIR(st.st_mode)) {
            kind = EntryKind::folder;
        } else if (S_ISLNK(st.st_mode) && ::stat(full.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode)) kind = EntryKind::file_link;
            if (S_ISDIR(st.st_mode)) kind = EntryKind::folder_link;
        }
    }
    entries.push_back({name, kind});
}

#ifdef __linux__
// Adds the entries of the open folder fd at path, read as readdir reads
// them, without a stream around them; false when reading them fails.
bool read_entries(int fd, const std::string& path, std::vector<DirEntry>& entries) {
    // readdir's block: as many calls as it makes.
    alignas(dirent64) char block[32768];
    for (;;) {
        const ssize_t got = ::getdents64(fd, block, sizeof block);
        // A folder removed while it is read ends there, as readdir has it.
        if (got == 0 || (got < 0 && errno == ENOENT)) return true;
        if (got < 0) return false;
        for (ssize_t at = 0; at < got;) {
            const auto* ent = reinterpret_cast<const dirent64*>(block + at);
            at += ent->d_reclen;
            // A deleted entry that the folder still lists.
            if (ent->d_ino != 0) add_entry(entries, path, ent->d_name, ent->d_type);
        }
    }
}
#else
// Adds the entries of the open folder fd at path; false when reading them
// fails.
bool read_entries(int fd, const std::string& path, std::vector<DirEntry>& entries) {
    // The stream takes a descriptor of its own, the folder's stays held.
    const int own = ::dup(fd);
    DIR* const dir = own < 0 ? nullptr : ::fdopendir(own);
    if (!dir) {
        if (own >= 0) ::close(own);
        return false;
    }
    // readdir gives null at the end and on an error; only errno tells them apart.
    for (errno = 0;; errno = 0) {
        const dirent* ent = ::readdir(dir);
        if (!ent) break;
        add_entry(entries, path, ent->d_name, ent->d_type);
    }
    const int error = errno;
    ::closedir(dir);
    errno = error;
    return error == 0;
}
#endif

}  // namespace

std::optional<std::vector<DirEntry>> list_dir(const std::string& path) {
    return list_dir(path, WalkFolder{}, path, nullptr);
}

bool WalkFolder::Traits::release(intptr_t folder) {
    return ::close(static_cast<int>(folder)) == 0;
}

std::optional<std::vector<DirEntry>> list_dir(const std::string& path, const WalkFolder& parent,
                                              const std::string& name, WalkFolder* held) {
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECTORY;
    detail::UniqueHandle<WalkFolder::Traits> folder(
        parent.held() ? ::openat(static_cast<int>(parent.dir_.get()), name.c_str(), kFlags)
                      : ::open(path.c_str(), kFlags));
    if (!folder.valid()) {
        remember_errno();
        return std::nullopt;
    }
    std::vector<DirEntry> entries;
    if (!read_entries(static_cast<int>(folder.get()), path, entries)) {
        remember_errno();
        return std::nullopt;
    }
    detail::sort_by_name(entries);
    if (held) held->dir_ = std::move(folder);
    return entries;
}

uint64_t system_filetime() {
    // 100 ns intervals between 1601-01-01 and 1970-01-01.
    constexpr uint64_t kEpochDelta = 116444736000000000ULL;
    const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
    const auto ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() / 100;
    return kEpochDelta + static_cast<uint64_t>(ticks);
}

int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string self_dir() {
    std::string buf(PATH_MAX, '\0');
    const ssize_t len = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (len <= 0) return "";
    buf.resize(static_cast<size_t>(len));
    const size_t slash = buf.rfind('/');
    return slash == std::string::npos ? "" : buf.substr(0, slash);
}

namespace detail {

bool is_program_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

int64_t read_pipe(intptr_t pipe, void* data, size_t count) {
    const int64_t got = read_some(pipe, data, count);
    return got == 0 ? -1 : got;
}

}  // namespace detail

ChildResult run_program(const std::string& program, const std::vector<std::string>& args,
                        ErrorCapture* errors) {
    ChildResult result;
    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argv_store.size() + 1);
    for (std::string& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child's error stream is a pipe of its own. Both ends are
    // close-on-exec, so that no child another thread starts meanwhile holds
    // the write end, which would keep the read below from its end.
    int ends[2] = {-1, -1};
    if (errors && ::pipe2(ends, O_CLOEXEC) != 0) {
        result.error = std::strerror(errno);
        return result;
    }
    detail::SystemHandle read_end(ends[0]);
    detail::SystemHandle write_end(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
        // dup2 clears close-on-exec on the child's copy.
        if (fd == 2 && errors)
            posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
        else
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    write_end.reset();
    if (rc != 0) {
        result.error = std::strerror(rc);
        return result;
    }
    // Read to its end before the wait: a child that fills the pipe waits
    // for this read, never the other way round.
    if (errors) {
        detail::read_child_errors(ends[0], *errors);
        // Should a read fail, the child's writes fail too from here on.
        read_end.reset();
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.error = std::strerror(errno);
            return result;
        }
    }
    result.started = true;
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else
        result.exit_status = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return result;
}

// ---- start-up ----

bool is_terminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

// A terminal's window belongs to its shell, which outlives the program.
bool console_closes_at_exit() {
    return detail::test_console_of_its_own();
}

bool read_line(std::FILE* stream, char* line, size_t size) {
    return std::fgets(line, static_cast<int>(size), stream) != nullptr;
}

void guard_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: fd itself, the ones below are open by now.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void make_room_for_open_files() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);  // where refused, the soft limit stays
    }
    // The table doubles as it fills; once threads share it, each growth stops
    // them all for an RCU grace period (10 ms and more). A descriptor at 1023
    // grows it now; below such a limit it grows as it must.
    const int high = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 1023);
    if (high >= 0) ::close(high);
}

void keep_freed_memory() {
#if defined(__GLIBC__)
    // Below 32 MiB a buffer comes from the thread's heap, not from a mapping
    // of its own, and up to 256 MiB freed at a heap's top stays there.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

size_t open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;  // the usual soft limit
    if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<size_t>(std::min<rlim_t>(limit.rlim_cur, SIZE_MAX));
}

// ---- crash-safe writes (vrxpatch) ----

bool entry_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// ---- one writer per pair ----

namespace detail {

// The marks: one byte per kind far behind any data, read-locked by its
// holder (fcntl record locks, which flock doesn't see), so that any number
// may be asked about without taking them.
static off_t mark_offset(Writer kind) {
    return (off_t{1} << 62) + (kind == Writer::patch ? 0 : 1);
}

#ifdef F_OFD_SETLK
constexpr int kSetMark = F_OFD_SETLK;  // held by the open file, like flock
constexpr int kGetMark = F_OFD_GETLK;
#else
constexpr int kSetMark = F_SETLK;
constexpr int kGetMark = F_GETLK;
#endif

static struct flock mark_range(Writer kind, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = mark_offset(kind);
    range.l_len = 1;
    return range;
}

intptr_t open_to_lock(const std::string& path, SystemError& error) {
    // Close-on-exec: a child that outlived a killed parent would keep it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) error = static_cast<SystemError>(errno);
    return fd;
}

SystemError try_lock(intptr_t handle) {
    // flock, not fcntl: closing another descriptor of the file keeps it.
    if (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) != 0)
        return static_cast<SystemError>(errno);
    return 0;
}

bool is_lock_busy(SystemError code) {
    return code == EWOULDBLOCK;
}

std::optional<Writer> marked_holder(intptr_t handle) {
    for (const Writer kind : {Writer::patch, Writer::rebuild}) {
        struct flock range = mark_range(kind, F_WRLCK);
        if (::fcntl(static_cast<int>(handle), kGetMark, &range) == 0 && range.l_type != F_UNLCK)
            return kind;
    }
    return std::nullopt;
}

bool same_file_at(intptr_t handle, const std::string& path) {
    struct stat held {};
    struct stat now {};
    return ::fstat(static_cast<int>(handle), &held) == 0 && ::stat(path.c_str(), &now) == 0 &&
           held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

void mark_lock(intptr_t handle, Writer as) {
    struct flock range = mark_range(as, F_RDLCK);
    ::fcntl(static_cast<int>(handle), kSetMark, &range);
}

}  // namespace detail

void FileLock::allow_replace() {}

bool FolderLock::lock(const std::string& folder) {
    release();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        remember_errno();
        return false;
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        remember_errno();
        ::close(fd);
        return false;
    }
    handle_ = fd;
    return true;
}

void FolderLock::release() {
    if (handle_ == kNone) return;
    ::close(static_cast<int>(handle_));
    handle_ = kNone;
}

// ---- outputs written beside, then put in place ----

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    std::string cwd(PATH_MAX, '\0');
    if (!::getcwd(cwd.data(), cwd.size())) return path;
    cwd.resize(std::strlen(cwd.c_str()));
    return cwd + (cwd.back() == '/' ? "" : "/") + path;
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- what an interrupt reaches ----

namespace detail {

// The first interrupt cleans up and ends the process by its signal; one on
// another thread meanwhile waits for that end. The clean-up holds every
// interrupt off on its own thread, and no interrupt finds the default
// disposition before the clean-up is over.
static std::atomic<bool> g_cleaning{false};
static_assert(std::atomic<bool>::is_always_lock_free);

[[noreturn]] void remove_files_and_die(int signal) {
    if (g_cleaning.exchange(true)) wait_for_end();
    remove_interrupt_files();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
    ::raise(signal);
    wait_for_end();  // the signal is on its way
}

extern "C" void on_interrupt(int signal) {
    // A thread making a file takes the signal once the file is listed.
    if (defer_if_making_here(signal)) return;
    remove_files_and_die(signal);
}

void install_interrupt_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int signal : kInterrupts) {
            struct sigaction old {};
            if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
                continue;  // a signal the parent ignores stays ignored
            struct sigaction action {};
            action.sa_handler = on_interrupt;
            action.sa_mask = interrupt_set();
            // A handler that returns, having noted the signal, lets the
            // open or link it met go on.
            action.sa_flags = SA_RESTART;
            ::sigaction(signal, &action, nullptr);
        }
    });
}

void take_deferred_interrupt(int interrupt) {
    // As in the handler: no other interrupt on this thread meanwhile.
    const sigset_t block = interrupt_set();
    ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
    remove_files_and_die(interrupt);
}

void remove_listed_file(intptr_t folder, const char* name) {
    if (folder == -1)
        ::unlink(name);
    else
        ::unlinkat(static_cast<int>(folder), name, 0);
}

void wait_for_end() {
    for (;;) ::pause();
}

void pause_a_moment() {
    ::poll(nullptr, 0, 1);
}

}  // namespace detail

namespace {

// Whether a thread other than the caller would take one of the interrupts,
// its mask letting it through: the hold blocks them on the calling thread
// only. Linux tells through /proc (a sanitizer's own threads block every
// signal); elsewhere nothing is known and the answer is no.
[[maybe_unused]] bool other_thread_takes_interrupts() {
#ifdef __linux__
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return false;
    const std::string self = std::to_string(::gettid());
    bool found = false;
    while (const dirent* entry = ::readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid == self || tid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::FILE* status = std::fopen(("/proc/self/task/" + tid + "/status").c_str(), "re");
        if (!status) continue;  // the thread has ended
        char line[256];
        unsigned long long blocked = 0;
        while (std::fgets(line, sizeof line, status))
            if (std::strncmp(line, "SigBlk:", 7) == 0)
                blocked = std::strtoull(line + 7, nullptr, 16);
        std::fclose(status);
        for (const int signal : kInterrupts)
            if (!(blocked >> (signal - 1) & 1)) found = true;
    }
    ::closedir(tasks);
    return found;
#else
    return false;
#endif
}
}  // namespace

// The mask of the thread before its hold.
static thread_local sigset_t t_mask_before;

InterruptHold::InterruptHold() {
    // Another thread would take a signal while this one holds it off, and
    // remove the temp files between the renames.
    assert(!other_thread_takes_interrupts() && "an interrupt hold with other threads running");
    const sigset_t block = interrupt_set();
    ::pthread_sigmask(SIG_BLOCK, &block, &t_mask_before);
}

InterruptHold::~InterruptHold() {
    // A signal that came meanwhile is delivered here.
    ::pthread_sigmask(SIG_SETMASK, &t_mask_before, nullptr);
}

namespace {
// The first signal the watch noted, 0 for none: all its handler does, since
// a lock-free atomic is what a handler may touch.
std::atomic<int> g_noted_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
struct sigaction g_watch_old[std::size(kInterrupts)];
bool g_watch_caught[std::size(kInterrupts)];

extern "C" void note_interrupt(int signal) {
    int none = 0;
    g_noted_signal.compare_exchange_strong(none, signal);
}
}  // namespace

InterruptWatch::InterruptWatch() {
    g_noted_signal.store(0);
    for (size_t k = 0; k < std::size(kInterrupts); ++k) {
        struct sigaction action {};
        action.sa_handler = note_interrupt;
        sigemptyset(&action.sa_mask);
        // Restarted: a read, a write or a wait for a child goes on as before.
        action.sa_flags = SA_RESTART;
        g_watch_caught[k] = ::sigaction(kInterrupts[k], nullptr, &g_watch_old[k]) == 0 &&
                            g_watch_old[k].sa_handler != SIG_IGN &&  // stays ignored
                            ::sigaction(kInterrupts[k], &action, nullptr) == 0;
    }
}

bool InterruptWatch::interrupted() {
    return g_noted_signal.load() != 0;
}

void InterruptWatch::end() {
    if (!std::exchange(live_, false)) return;
    for (size_t k = 0; k < std::size(kInterrupts); ++k)
        if (g_watch_caught[k]) ::sigaction(kInterrupts[k], &g_watch_old[k], nullptr);
    // Under the disposition it would have met: the default one ends the
    // process by it.
    if (const int signal = g_noted_signal.exchange(0)) ::raise(signal);
}

// ---- settings from the environment ----

std::optional<std::string> environment_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

bool set_environment_value(const std::string& name, const std::string& value) {
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

// ---- reading and writing through a descriptor ----

bool detail::SystemHandleTraits::release(intptr_t handle) {
    return ::close(static_cast<int>(handle)) == 0;
}

bool detail::CheckedHandleTraits::release(intptr_t handle) {
    if (::close(static_cast<int>(handle)) != 0 && errno != EINTR) {
        remember_errno();
        return false;
    }
    return true;
}

namespace detail {

std::optional<OpenedInput> open_input(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        remember_errno();
        return std::nullopt;
    }
    // One fstat: the size, and a folder, which opens for reading on POSIX.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        g_last_error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return std::nullopt;
    }
    return OpenedInput{fd, st.st_size};
}

int64_t write_some(intptr_t handle, const void* data, size_t count) {
    for (;;) {
        const ssize_t n = ::write(static_cast<int>(handle), data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) remember_errno();
        return n;
    }
}

int64_t read_some(intptr_t handle, void* data, size_t count) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle), data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) remember_errno();
        return n;
    }
}

int64_t read_some_at(intptr_t handle, uint64_t offset, void* data, size_t count) {
    for (;;) {
        const ssize_t n =
            ::pread(static_cast<int>(handle), data, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) remember_errno();
        return n;
    }
}

int64_t handle_size(intptr_t handle) {
    struct stat st {};
    if (::fstat(static_cast<int>(handle), &st) != 0) {
        remember_errno();
        return -1;
    }
    return st.st_size;
}

bool cut_handle_to_empty(intptr_t handle) {
    const int fd = static_cast<int>(handle);
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        remember_errno();
        return false;
    }
    return true;
}

intptr_t duplicate_stream_handle(std::FILE* stream) {
    const int fd = ::fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) remember_errno();
    return fd;
}

// ---- files beside a target ----

intptr_t create_exclusive(const std::string& path, SystemError& error) {
    // O_EXCL fails on any name that exists, a dangling link included.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) error = static_cast<SystemError>(errno);
    return fd;
}

std::FILE* stream_of_new_file(intptr_t handle) {
    std::FILE* stream = ::fdopen(static_cast<int>(handle), "w+b");
    if (!stream) {
        remember_errno();
        ::close(static_cast<int>(handle));
    }
    return stream;
}

SystemError make_hard_link(const std::string& existing, const std::string& link) {
    // link() never replaces a name that exists, and makes no link to a link.
    if (::link(existing.c_str(), link.c_str()) != 0) return static_cast<SystemError>(errno);
    return 0;
}

void remove_path_now(const std::string& path) {
    ::unlink(path.c_str());
}

namespace {
// Asked for each temp name; a forked child asks the system again.
std::atomic<pid_t> g_own_id{0};
}  // namespace

uint64_t process_id() {
    pid_t id = g_own_id.load(std::memory_order_relaxed);
    if (id == 0) {
        static std::once_flag once;
        std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { g_own_id.store(0); }); });
        id = ::getpid();
        g_own_id.store(id, std::memory_order_relaxed);
    }
    return static_cast<uint64_t>(id);
}

bool process_may_run(uint64_t id) {
    if (id == static_cast<uint64_t>(::getpid())) return true;
    if (id == 0 || id > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
    // EPERM: it runs, as another user's.
    return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

// ---- folders ----

SystemError make_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0) return static_cast<SystemError>(errno);
    return 0;
}

std::string_view path_separators() {
    return "/";
}

bool is_volume(std::string_view) {
    return false;
}

// ---- the folders of an output tree ----

// Every folder is reached by openat from its parent's descriptor with
// O_NOFOLLOW, so a link on the way is never followed.

bool folders_hold_parents() {
    return false;
}

intptr_t hold_tree_root(SystemError& error) {
    const int fd = ::open(".", kFolderFlags);
    if (fd < 0) error = static_cast<SystemError>(errno);
    return fd;
}

FolderProbe open_folder_in(const OutputFolder& parent, const std::string& name,
                           const std::string&) {
    FolderProbe probe;
    const int parent_fd = static_cast<int>(parent.handle.get());
    const int fd = ::openat(parent_fd, name.c_str(), kFolderFlags);
    if (fd >= 0) {
        probe.kind = FolderProbe::Kind::folder;
        probe.handle = fd;
        return probe;
    }
    probe.error = static_cast<SystemError>(errno);
    struct stat st {};
    if (probe.error == ENOENT)
        probe.kind = FolderProbe::Kind::missing;
    else if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISLNK(st.st_mode))
        probe.kind = FolderProbe::Kind::link;
    return probe;
}

SystemError make_folder_in(OutputFolder& folder) {
    const int parent_fd = static_cast<int>(folder.parent->handle.get());
    if (::mkdirat(parent_fd, folder.name.c_str(), 0777) != 0 && errno != EEXIST)
        return static_cast<SystemError>(errno);
    folder.handle = SystemHandle(::openat(parent_fd, folder.name.c_str(), kFolderFlags));
    return folder.handle.valid() ? 0 : static_cast<SystemError>(errno);
}

void look_at_place(OutputTree::Placed& result) {
    OutputFolder& at = *result.place.folder;
    // What the run put there, in a folder it may not have made yet.
    if (const SystemError error = at.stand()) {
        set_last_error(error);
        return;
    }
    struct stat st {};
    if (::fstatat(static_cast<int>(at.handle.get()), result.place.leaf(), &st,
                  AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            result.outcome = OutputTree::Outcome::free;
        else
            remember_errno();
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        g_last_error = EISDIR;  // what replacing it would meet
        return;
    }
    result.outcome = OutputTree::Outcome::exists;
}

OutputTree::Made made_record(const std::shared_ptr<OutputFolder>& parent, std::string name,
                             const std::string&) {
    return {parent, std::move(name)};
}

void remove_made_folder(const OutputTree::Made& made) {
    if (made.parent->handle.valid())
        ::unlinkat(static_cast<int>(made.parent->handle.get()), made.name.c_str(), AT_REMOVEDIR);
}

std::string name_in(const OutputFolder&, std::string_view leaf) {
    return std::string(leaf);
}

intptr_t listing_folder(const OutputFolder& folder) {
    return folder.handle.get();
}

intptr_t create_new_in(const OutputFolder& folder, const std::string& name, SystemError& error) {
    const int fd =
        ::openat(static_cast<int>(folder.handle.get()), name.c_str(), kNewFileFlags, 0666);
    if (fd < 0) error = static_cast<SystemError>(errno);
    return fd;
}

void remove_in(const OutputFolder& folder, const std::string& name) {
    ::unlinkat(static_cast<int>(folder.handle.get()), name.c_str(),
               0);  // a name, never what a link names
}

bool replace_in(const OutputFolder& folder, const std::string& from, const std::string& to) {
    // A rename replaces the name alone: a link there goes, its target stays.
    const int dir = static_cast<int>(folder.handle.get());
    if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) {
        remember_errno();
        return false;
    }
    return true;
}

void list_names_in(const OutputFolder& folder, const std::function<void(std::string_view)>& take) {
    // A descriptor of its own: its position in the folder is the listing's.
    const int fd = ::openat(static_cast<int>(folder.handle.get()), ".", kFolderFlags);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0) ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) take(entry->d_name);
    ::closedir(dir);
}

bool is_plain_file_in(const OutputFolder& folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(static_cast<int>(folder.handle.get()), name.c_str(), &st,
                     AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
}

}  // namespace detail

// ---- file offsets ----

// Packs and inputs beyond 2 GiB need 64-bit offsets on 32-bit systems too
// (_FILE_OFFSET_BITS=64 from the build).
static_assert(sizeof(off_t) == 8, "64-bit file offsets");

// ---- the machine ----

unsigned usable_cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace platform
