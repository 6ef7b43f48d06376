// POSIX side of the platform layer.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/file_internal.h"
#include "platform/platform.h"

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
    const char* how = mode == Mode::read ? "rb" : mode == Mode::read_write ? "r+b" : "w+b";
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

std::optional<int64_t> file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        remember_errno();
        return std::nullopt;
    }
    return st.st_size;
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
    // The rename lives in the folder: make it durable too.
    const size_t slash = to.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : to.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return true;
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
    while (const dirent* ent = ::readdir(dir)) {
        const std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        EntryKind kind = EntryKind::other;
        struct stat st {};
        const std::string full = path + "/" + name;
        if (::lstat(full.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode)) {
                kind = EntryKind::file;
            } else if (S_ISDIR(st.st_mode)) {
                kind = EntryKind::folder;
            } else if (S_ISLNK(st.st_mode) && ::stat(full.c_str(), &st) == 0) {
                if (S_ISREG(st.st_mode)) kind = EntryKind::file;
                if (S_ISDIR(st.st_mode)) kind = EntryKind::folder_link;
            }
        }
        entries.push_back({name, kind});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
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

std::optional<std::string> find_program(const std::string& name, const std::string& extra_dir) {
    std::vector<std::string> dirs{"."};
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        for (;;) {
            const size_t colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            dirs.emplace_back(dir.empty() ? "." : dir);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (!extra_dir.empty()) dirs.push_back(extra_dir);
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

ChildResult run_program(const std::string& program, const std::vector<std::string>& args) {
    ChildResult result;
    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argv_store.size() + 1);
    for (std::string& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.error = std::strerror(rc);
        return result;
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

// ---- crash-safe writes (vrxpatch) ----

bool entry_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// ---- one run at a time (vrxpatch) ----

FileLock::Result FileLock::lock(const std::string& path) {
    release();
    // Close-on-exec: a child that outlived a killed parent would keep it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        remember_errno();
        return Result::failed;
    }
    // flock, not fcntl: closing another descriptor of the file keeps it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        remember_errno();
        ::close(fd);
        return g_last_error == EWOULDBLOCK ? Result::busy : Result::failed;
    }
    handle_ = fd;
    return Result::locked;
}

void FileLock::release() {
    if (handle_ == kNone) return;
    ::close(static_cast<int>(handle_));
    handle_ = kNone;
}

// ---- settings from the environment ----

std::optional<std::string> environment_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace platform
