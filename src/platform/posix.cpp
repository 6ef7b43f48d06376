// POSIX side of the platform layer.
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

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/file_internal.h"
#include "platform/platform.h"
#include "text/text.h"

namespace platform {

namespace {
thread_local int g_last_error = 0;  // per thread, like errno

void remember_errno() {
    g_last_error = errno;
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
    // The data and the size, not the times: what a reader of the file needs.
    const int done = ::fdatasync(static_cast<int>(handle));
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

std::optional<std::vector<DirEntry>> list_dir(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        remember_errno();
        return std::nullopt;
    }
    std::vector<DirEntry> entries;
    // readdir gives null at the end and on an error; only errno tells them apart.
    for (errno = 0;; errno = 0) {
        const dirent* ent = ::readdir(dir);
        if (!ent) {
            if (errno == 0) break;
            remember_errno();
            ::closedir(dir);
            return std::nullopt;
        }
        const std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        EntryKind kind = EntryKind::other;
        // The entry's type as the folder gives it spares a stat per entry;
        // links, and systems that leave it unknown, still need one.
#ifdef DT_REG
        if (ent->d_type == DT_REG || ent->d_type == DT_DIR) {
            entries.push_back({name, ent->d_type == DT_REG ? EntryKind::file : EntryKind::folder});
            continue;
        }
#endif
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
    ::closedir(dir);
    detail::sort_by_name(entries);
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

namespace {
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<std::string> find_program(const std::string& name, const std::string& first_dir) {
    std::vector<std::string> dirs;
    if (!first_dir.empty()) dirs.push_back(first_dir);
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        for (;;) {
            const size_t colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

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
        std::array<char, 4096> piece{};
        for (;;) {
            const ssize_t got = ::read(ends[0], piece.data(), piece.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            errors->add(piece.data(), static_cast<size_t>(got));
        }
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

namespace {

// The marks: one byte per kind far behind any data, read-locked by its
// holder (fcntl record locks, which flock doesn't see), so that any number
// may be asked about without taking them.
off_t mark_offset(Writer kind) {
    return (off_t{1} << 62) + (kind == Writer::patch ? 0 : 1);
}

#ifdef F_OFD_SETLK
constexpr int kSetMark = F_OFD_SETLK;  // held by the open file, like flock
constexpr int kGetMark = F_OFD_GETLK;
#else
constexpr int kSetMark = F_SETLK;
constexpr int kGetMark = F_GETLK;
#endif

struct flock mark_range(Writer kind, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = mark_offset(kind);
    range.l_len = 1;
    return range;
}

std::optional<Writer> marked_holder(int fd) {
    for (const Writer kind : {Writer::patch, Writer::rebuild}) {
        struct flock range = mark_range(kind, F_WRLCK);
        if (::fcntl(fd, kGetMark, &range) == 0 && range.l_type != F_UNLCK) return kind;
    }
    return std::nullopt;
}

bool same_file_at(int fd, const std::string& path) {
    struct stat held {};
    struct stat now {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 &&
           held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

}  // namespace

FileLock::Result FileLock::lock(const std::string& path, Writer as) {
    release();
    holder_.reset();
    int unmarked = 0;
    for (int attempt = 0;; ++attempt) {
        // Close-on-exec: a child that outlived a killed parent would keep it.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            remember_errno();
            return g_last_error == ENOENT ? Result::missing : Result::failed;
        }
        // flock, not fcntl: closing another descriptor of the file keeps it.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            remember_errno();
            const bool busy = g_last_error == EWOULDBLOCK;
            if (busy) holder_ = marked_holder(fd);
            ::close(fd);
            // A holder's mark comes a moment after its lock and goes a
            // moment before it: tried again for a moment, it shows or the
            // lock is free.
            if (busy && !holder_ && ++unmarked < 20) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            return busy ? Result::busy : Result::failed;
        }
        if (same_file_at(fd, path)) {
            // Without the mark only the holder's message is less precise.
            struct flock range = mark_range(as, F_RDLCK);
            ::fcntl(fd, kSetMark, &range);
            handle_ = detail::SystemHandle(fd);
            return Result::locked;
        }
        // The holder renamed a new file over the one locked, and ended.
        ::close(fd);
        if (attempt == 100) {
            g_last_error = EAGAIN;
            return Result::failed;
        }
    }
}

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

namespace {

// SIGPIPE too: a rebuild whose console is a pipe closed early (vrx -b ... |
// head) ends by it. A run with no temp file installs no handler, so a closed
// pipe ends it as it always has.
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The temp files an interrupt removes, as many as are registered: a list
// that only grows, whose nodes are reused once free. The handler may run on
// any thread at any moment, the process's exit included, so it only walks
// the list, loads the names and unlinks; a name, once registered, stays
// allocated until the process ends.
struct TempNode {
    std::atomic<const char*> name{nullptr};
    TempNode* next = nullptr;
};
std::atomic<TempNode*> g_temps{nullptr};
struct TempStore {
    std::mutex mutex;  // registration and removal of names
    std::deque<TempNode> nodes;
    std::deque<std::string> names;
};
detail::Lasting<TempStore> g_temp_store;

std::atomic<bool> g_cleaning{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The first interrupt cleans up and ends the process by its signal; one on
// another thread meanwhile waits for that end. The handler holds every
// interrupt off on its own thread, and no interrupt finds the default
// disposition before the clean-up is over.
extern "C" void remove_temps_and_die(int signal) {
    if (g_cleaning.exchange(true)) detail::wait_for_end();
    detail::remove_interrupt_files();
    for (TempNode* node = g_temps.load(); node; node = node->next)
        if (const char* name = node->name.load()) ::unlink(name);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
    ::raise(signal);
}

void install_interrupt_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int signal : kInterrupts) {
            struct sigaction old {};
            if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
                continue;  // a signal the parent ignores stays ignored
            struct sigaction action {};
            action.sa_handler = remove_temps_and_die;
            sigemptyset(&action.sa_mask);
            for (const int other : kInterrupts) sigaddset(&action.sa_mask, other);
            ::sigaction(signal, &action, nullptr);
        }
    });
}

void register_temp(const std::string& path) {
    install_interrupt_handlers();
    std::lock_guard lock(g_temp_store->mutex);
    const char* name = g_temp_store->names.emplace_back(path).c_str();
    for (TempNode* node = g_temps.load(); node; node = node->next) {
        if (node->name.load()) continue;
        node->name.store(name);
        return;
    }
    // Linked in whole: the handler sees the old list or the new one.
    TempNode& node = g_temp_store->nodes.emplace_back();
    node.name.store(name);
    node.next = g_temps.load();
    g_temps.store(&node);
}

// Holds the interrupts off on the calling thread: a file made on it is on
// the clean-up's list before a handler can run here.
class InterruptsHeldHere {
  public:
    InterruptsHeldHere() {
        sigset_t block;
        sigemptyset(&block);
        for (const int signal : kInterrupts) sigaddset(&block, signal);
        ::pthread_sigmask(SIG_BLOCK, &block, &old_);
    }
    ~InterruptsHeldHere() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    InterruptsHeldHere(const InterruptsHeldHere&) = delete;
    InterruptsHeldHere& operator=(const InterruptsHeldHere&) = delete;

  private:
    sigset_t old_;
};

std::string unique_tag() {
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    char tag[64];
    std::snprintf(tag, sizeof tag, "%ld-%u-%llx", static_cast<long>(::getpid()), counter++,
                  static_cast<unsigned long long>(now) & 0xFFFFFFULL);
    return tag;
}

}  // namespace

std::optional<File> create_temp_beside(const std::string& target) {
    const std::string full = absolute_path(target);
    detail::fault_point();
    for (int attempt = 0;; ++attempt) {
        const std::string path = full + ".tmp-" + unique_tag();
        // O_EXCL: a name that exists, a link included, is never opened.
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 100) continue;
            remember_errno();
            return std::nullopt;
        }
        register_temp(path);
        std::FILE* stream = ::fdopen(fd, "w+b");
        if (!stream) {
            remember_errno();
            ::unlink(path.c_str());
            forget_temp(path);
            ::close(fd);
            return std::nullopt;
        }
        return File(stream, path);
    }
}

std::optional<std::string> link_beside(const std::string& target) {
    const std::string full = absolute_path(target);
    detail::fault_point();
    for (int attempt = 0;; ++attempt) {
        const std::string path = full + ".tmp-" + unique_tag();
        // link() never replaces a name that exists, and makes no link to a link.
        if (::link(full.c_str(), path.c_str()) == 0) {
            register_temp(path);
            return path;
        }
        if (errno == EEXIST && attempt < 100) continue;
        remember_errno();
        return std::nullopt;
    }
}

void forget_temp(const std::string& path) {
    std::lock_guard lock(g_temp_store->mutex);
    for (TempNode* node = g_temps.load(); node; node = node->next) {
        const char* name = node->name.load();
        if (name && path == name) node->name.store(nullptr);
    }
}

namespace {
sigset_t g_held_mask;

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

InterruptHold::InterruptHold() {
    // Another thread would take a signal while this one holds it off, and
    // remove the temp files between the renames.
    assert(!other_thread_takes_interrupts() && "an interrupt hold with other threads running");
    sigset_t block;
    sigemptyset(&block);
    for (const int signal : kInterrupts) sigaddset(&block, signal);
    ::pthread_sigmask(SIG_BLOCK, &block, &g_held_mask);
}

InterruptHold::~InterruptHold() {
    // A signal that came meanwhile is delivered here.
    ::pthread_sigmask(SIG_SETMASK, &g_held_mask, nullptr);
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

// ---- reading a rebuild's inputs ----

std::optional<InputFile> InputFile::open(const std::string& path) {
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
    return InputFile(fd, st.st_size);
}

size_t InputFile::read(void* data, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::read(static_cast<int>(handle_.get()), static_cast<char*>(data) + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            remember_errno();
            failed_ = true;
        }
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

bool detail::SystemHandleTraits::release(intptr_t handle) {
    return ::close(static_cast<int>(handle)) == 0;
}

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

// ---- extraction: files below an output folder, never through a link ----

namespace platform {

namespace {
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
}  // namespace

// A folder of the tree: one opened by the tree, or one it found missing,
// which the first file under way in it makes (with the missing ones above
// it), so that the thread deciding the places makes no folder itself.
struct OutputFolder {
    int fd = -1;
    bool made = false;  // made by this run: nothing stood in it but what the run put there
    const std::shared_ptr<OutputFolder> parent;  // of a folder to make
    const std::string name;                      // its name in parent
    detail::LeftTemps left;                      // of a folder that stood

    OutputFolder() = default;
    OutputFolder(std::shared_ptr<OutputFolder> above, std::string part)
        : made(true), parent(std::move(above)), name(std::move(part)) {}
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    ~OutputFolder() {
        if (fd >= 0) ::close(fd);
    }

    // 0 once the folder stands and fd holds it, else the reason it doesn't;
    // a folder to make is tried once, on whichever thread asks first.
    int stand() {
        if (!parent) return 0;
        std::lock_guard lock(mutex_);
        if (tried_) return error_;
        tried_ = true;
        error_ = parent->stand();
        if (error_ != 0) return error_;
        detail::fault_point();
        if (::mkdirat(parent->fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
            error_ = errno;
            return error_;
        }
        fd = ::openat(parent->fd, name.c_str(), kFolderFlags);
        if (fd < 0) error_ = errno;
        return error_;
    }

  private:
    std::mutex mutex_;
    bool tried_ = false;
    int error_ = 0;
};

struct OutputFile::Unplaced {
    std::shared_ptr<OutputFolder> folder;
    std::string name;    // the file's own name in the folder
    std::string target;  // the name it is renamed to, when written beside it
    bool kept = false;
    detail::InterruptSlot* listed = nullptr;  // while an interrupt removes it
    void unlist() {
        if (listed) detail::release_interrupt_slot(*std::exchange(listed, nullptr));
    }
    ~Unplaced() {
        if (!kept) ::unlinkat(folder->fd, name.c_str(), 0);
        unlist();
    }
};

namespace detail {
bool process_may_run(uint64_t id) {
    if (id == static_cast<uint64_t>(::getpid())) return true;
    if (id == 0 || id > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
    // EPERM: it runs, as another user's.
    return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}
void remove_listed_file(intptr_t folder, const char* name) {
    ::unlinkat(static_cast<int>(folder), name, 0);
}
void wait_for_end() {
    for (;;) ::pause();
}
void pause_a_moment() {
    ::poll(nullptr, 0, 1);
}
}  // namespace detail

OutputFile::OutputFile(intptr_t handle, std::string path, std::unique_ptr<Unplaced> unplaced)
    : unplaced_(std::move(unplaced)), handle_(handle), path_(std::move(path)) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

namespace {
// The temporary files that killed runs left beside leaf, regular files only;
// a folder this run made holds none.
void remove_left_temps(OutputFolder& folder, const std::string& leaf) {
    if (folder.made) return;
    const auto names = folder.left.take_beside(leaf, [&](detail::LeftTemps& left) {
        // A descriptor of its own: its position in the folder is the listing's.
        const int fd = ::openat(folder.fd, ".", kFolderFlags);
        DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
        if (!dir) {
            if (fd >= 0) ::close(fd);
            return;
        }
        while (const dirent* entry = ::readdir(dir)) {
            if (!detail::left_by_dead_writer(entry->d_name)) continue;
            struct stat st {};
            if (::fstatat(folder.fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode))
                left.add(*temp_target_name(entry->d_name), entry->d_name);
        }
        ::closedir(dir);
    });
    for (const std::string& name : names) {
        detail::fault_point();
        ::unlinkat(folder.fd, name.c_str(), 0);  // a name, never what a link names
    }
}
}  // namespace

std::optional<OutputFile> OutputFile::create(const OutputPlace& place, bool beside) {
    if (const int error = place.folder->stand()) {
        g_last_error = error;
        return std::nullopt;
    }
    remove_left_temps(*place.folder, place.leaf);
    auto unplaced = std::make_unique<Unplaced>();
    unplaced->folder = place.folder;
    install_interrupt_handlers();
    detail::InterruptSlot& slot = detail::take_interrupt_slot();
    bool short_name = false;  // the leaf leaves no room for the tag
    for (int attempt = 0;; ++attempt) {
        unplaced->name = place.leaf;
        if (beside)
            unplaced->name = (short_name ? std::string() : place.leaf) + ".tmp-" + unique_tag();
        detail::fault_point();
        int fd = -1;
        int error = 0;
        {
            // No handler runs on this thread until the file is listed, and
            // one on another thread waits for that.
            const InterruptsHeldHere held;
            const detail::MakingListedFile making;
            fd = ::openat(place.folder->fd, unplaced->name.c_str(), kNewFileFlags, 0666);
            if (fd >= 0)
                detail::list_for_interrupt(slot, place.folder->fd, unplaced->name.c_str());
            else
                error = errno;
        }
        if (fd >= 0) {
            unplaced->listed = &slot;
            if (beside) unplaced->target = place.leaf;
            return OutputFile(fd, place.path, std::move(unplaced));
        }
        if (beside && attempt < 100 &&
            (error == EEXIST || (error == ENAMETOOLONG && !short_name))) {
            short_name = short_name || error == ENAMETOOLONG;
            continue;
        }
        g_last_error = error;
        unplaced->kept = true;  // nothing was made
        return std::nullopt;
    }
}

size_t OutputFile::write(const void* data, size_t count) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < count) {
        detail::fault_point();
        const size_t piece = std::min<size_t>(count - done, size_t{1} << 30);
        const ssize_t n = ::write(static_cast<int>(handle_.get()), bytes + done, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            remember_errno();
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

bool OutputFile::cut_to_empty() {
    const int fd = static_cast<int>(handle_.get());
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        remember_errno();
        return false;
    }
    return true;
}

bool OutputFile::close() {
    if (!handle_.reset()) return false;
    if (unplaced_ && unplaced_->target.empty()) unplaced_->unlist();
    return true;
}

bool OutputFile::put_in_place() {
    if (!unplaced_ || !close()) return false;
    if (!unplaced_->target.empty()) {
        const int dir = unplaced_->folder->fd;
        // A rename replaces the name alone: a link there goes, its target stays.
        detail::fault_point();
        if (::renameat(dir, unplaced_->name.c_str(), dir, unplaced_->target.c_str()) != 0) {
            remember_errno();
            return false;
        }
    }
    unplaced_->kept = true;
    unplaced_->unlist();
    return true;
}

bool detail::CheckedHandleTraits::release(intptr_t handle) {
    if (::close(static_cast<int>(handle)) != 0 && errno != EINTR) {
        remember_errno();
        return false;
    }
    return true;
}

// Every folder is reached by openat from its parent's descriptor with
// O_NOFOLLOW, so a link on the way is never followed. Folders met are kept
// by their paths; a folder this run made is known to hold only what the run
// put there, so nothing in it is probed before it is made.
struct OutputTree::State {
    std::shared_ptr<OutputFolder> root = std::make_shared<OutputFolder>();
    int root_error = 0;
    std::unordered_map<std::string, std::shared_ptr<OutputFolder>, text::ViewHash,
                       std::equal_to<>>
        folders;  // "a/b"
    // The folder of the path placed last: entries come folder by folder.
    std::string last_key;
    std::shared_ptr<OutputFolder> last;

    State() {
        root->fd = ::open(".", kFolderFlags);
        if (root->fd < 0) root_error = errno;
    }

    Placed place(const std::string& path, bool made_by_run) {
        Placed result;
        if (root->fd < 0) {
            g_last_error = root_error;
            return result;
        }
        const size_t leaf_at = path.rfind('/') + 1;  // 0 without one
        if (last && leaf_at > 0 && std::string_view(path).substr(0, leaf_at - 1) == last_key) {
            result.place = {last, path.substr(leaf_at), path};
            return look_at_place(std::move(result), made_by_run);
        }
        detail::forget_folders_off(folders, path);
        const std::vector<std::string_view> parts = detail::path_parts(path);
        const auto prefix = [&](size_t i) {
            return std::string_view(path).substr(
                0, static_cast<size_t>(parts[i].data() - path.data()) + parts[i].size());
        };
        std::shared_ptr<OutputFolder> at = root;
        size_t from = 0;
        for (size_t i = parts.size() - 1; i-- > 0;) {
            const auto found = folders.find(prefix(i));
            if (found != folders.end()) {
                at = found->second;
                from = i + 1;
                break;
            }
        }
        for (size_t i = from; i + 1 < parts.size(); ++i) {
            std::string part(parts[i]);
            std::shared_ptr<OutputFolder> next;
            // In a folder this run makes, the folder is surely missing.
            const int fd = at->made ? -1 : ::openat(at->fd, part.c_str(), kFolderFlags);
            if (fd >= 0) {
                next = std::make_shared<OutputFolder>();
                next->fd = fd;
            } else if (at->made || errno == ENOENT) {
                result.made.push_back({at, part});
                next = std::make_shared<OutputFolder>(at, std::move(part));
            } else {
                const int error = errno;
                struct stat st {};
                if (::fstatat(at->fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode)) {
                    result.link = prefix(i);
                    result.outcome = Outcome::link_on_path;
                    return result;
                }
                g_last_error = error;
                return result;
            }
            folders.emplace(prefix(i), next);
            at = std::move(next);
        }
        if (parts.size() > 1) {
            last_key = prefix(parts.size() - 2);
            last = at;
        }
        result.place = {at, std::string(parts.back()), path};
        return look_at_place(std::move(result), made_by_run);
    }

    // Whether something stands at the place found.
    static Placed look_at_place(Placed result, bool made_by_run) {
        const std::shared_ptr<OutputFolder>& at = result.place.folder;
        if (at->made && !made_by_run) {
            result.outcome = Outcome::free;
            return result;
        }
        // What the run put there, in a folder it may not have made yet.
        if (const int error = at->stand()) {
            g_last_error = error;
            return result;
        }
        struct stat st {};
        if (::fstatat(at->fd, result.place.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                result.outcome = Outcome::free;
                return result;
            }
            remember_errno();
            return result;
        }
        if (S_ISDIR(st.st_mode)) {
            g_last_error = EISDIR;  // what replacing it would meet
            return result;
        }
        result.outcome = Outcome::exists;
        return result;
    }
};

OutputTree::OutputTree() = default;
OutputTree::~OutputTree() = default;

OutputTree::State* OutputTree::state() {
    if (!state_) state_ = std::make_unique<State>();
    return state_.get();
}

OutputTree::Placed OutputTree::place(const std::string& path, bool made_by_run) {
    return state()->place(path, made_by_run);
}

void OutputTree::remove_made(const std::vector<Made>& folders) {
    if (state_) {
        state_->folders.clear();
        state_->last.reset();
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        if (it->parent->fd >= 0) ::unlinkat(it->parent->fd, it->name.c_str(), AT_REMOVEDIR);
}

}  // namespace platform

namespace platform {

bool make_dirs(const std::string& path) {
    int first_failure = 0;  // the reason a folder on the way could not be made
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        detail::fault_point();
        if (::mkdir(path.substr(0, at).c_str(), 0777) != 0 && errno != EEXIST && !first_failure)
            first_failure = errno;
    }
    detail::fault_point();
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    int error = errno;
    struct stat st {};
    if (error == EEXIST) {
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
        error = ENOTDIR;
    }
    g_last_error = error == ENOENT && first_failure ? first_failure : error;
    return false;
}

}  // namespace platform

namespace platform {

std::optional<ReadAtFile> ReadAtFile::of(const File& file) {
    const int fd = ::fcntl(fileno(file.stream_.get()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        remember_errno();
        return std::nullopt;
    }
    return ReadAtFile(fd, file.path());
}

size_t ReadAtFile::read_at(uint64_t offset, void* data, size_t count) const {
    auto* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < count) {
        const size_t piece = std::min<size_t>(count - done, size_t{1} << 30);
        const ssize_t n = ::pread(static_cast<int>(handle_.get()), bytes + done, piece,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) remember_errno();
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

int64_t ReadAtFile::size() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_.get()), &st) != 0) {
        remember_errno();
        return -1;
    }
    return st.st_size;
}

}  // namespace platform
