// POSIX side of the platform layer.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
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
#include <unordered_map>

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
    std::FILE* stream = std::fopen(path.c_str(), how);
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

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        uint32_t cp = 0;
        size_t len = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            len = 2;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            len = 3;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            len = 4;
            min = 0x10000;
        } else {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < len && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k)
            cp = (cp << 6) | (s[i + k] & 0x3F);
        if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            // One replacement for the maximal invalid prefix, then resume.
            out.push_back(u'\uFFFD');
            i += std::max<size_t>(1, k);
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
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

}  // namespace platform

// ---- extraction: files below an output folder, never through a link ----

namespace platform {

size_t OutputFile::write(const void* data, size_t count) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < count) {
        detail::fault_point();
        const size_t piece = std::min<size_t>(count - done, size_t{1} << 30);
        const ssize_t n = ::write(static_cast<int>(handle_), bytes + done, piece);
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

bool OutputFile::close() {
    if (handle_ == kNoHandle) return true;
    const int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
    if (::close(fd) != 0 && errno != EINTR) {
        remember_errno();
        return false;
    }
    return true;
}

namespace {
// Folders kept open at most; past this the cache starts again, since each
// one holds a descriptor.
constexpr size_t kOpenFolders = 64;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
}  // namespace

// Every folder is reached by openat from its parent's descriptor with
// O_NOFOLLOW, so a link on the way is never followed; the descriptors of the
// folders met so far are kept, so each is opened (or made) once.
struct OutputTree::State {
    int root = -1;
    int root_error = 0;
    std::unordered_map<std::string, int> folders;  // "a/b" -> its descriptor

    State() {
        root = ::open(".", kFolderFlags);
        if (root < 0) root_error = errno;
    }
    ~State() {
        forget_folders();
        if (root >= 0) ::close(root);
    }
    void forget_folders() {
        for (const auto& entry : folders) ::close(entry.second);
        folders.clear();
    }

    enum class Walk { ok, link, failed };
    // The descriptor of the folder that holds the last part of parts.
    Walk parent_of(const std::vector<std::string_view>& parts, int& fd, std::string& link) {
        if (root < 0) {
            g_last_error = root_error;
            return Walk::failed;
        }
        if (folders.size() >= kOpenFolders) forget_folders();
        const size_t n = parts.size() - 1;
        std::vector<std::string> keys(n);
        for (size_t i = 0; i < n; ++i)
            keys[i] = (i ? keys[i - 1] + kPathSep : std::string()) + std::string(parts[i]);
        int at = root;
        size_t from = 0;
        for (size_t i = n; i-- > 0;) {
            const auto found = folders.find(keys[i]);
            if (found != folders.end()) {
                at = found->second;
                from = i + 1;
                break;
            }
        }
        for (size_t i = from; i < n; ++i) {
            const std::string part(parts[i]);
            int next = ::openat(at, part.c_str(), kFolderFlags);
            if (next < 0 && errno == ENOENT) {
                detail::fault_point();
                if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) {
                    remember_errno();
                    return Walk::failed;
                }
                next = ::openat(at, part.c_str(), kFolderFlags);
            }
            if (next < 0) {
                const int error = errno;
                struct stat st {};
                if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode)) {
                    link = keys[i];
                    return Walk::link;
                }
                g_last_error = error;
                return Walk::failed;
            }
            folders.emplace(keys[i], next);
            at = next;
        }
        fd = at;
        return Walk::ok;
    }
};

OutputTree::OutputTree() = default;
OutputTree::~OutputTree() = default;

OutputTree::State* OutputTree::state() {
    if (!state_) state_ = std::make_unique<State>();
    return state_.get();
}

OutputTree::Created OutputTree::create(const std::string& path) {
    Created result;
    const std::vector<std::string_view> parts = detail::path_parts(path);
    int dir = -1;
    switch (state()->parent_of(parts, dir, result.link)) {
        case State::Walk::ok:
            break;
        case State::Walk::link:
            result.outcome = Outcome::link_on_path;
            return result;
        case State::Walk::failed:
            return result;
    }
    const std::string leaf(parts.back());
    detail::fault_point();
    const int fd = ::openat(dir, leaf.c_str(), kNewFileFlags, 0666);
    if (fd >= 0) {
        result.outcome = Outcome::created;
        result.file = OutputFile(fd, path);
        return result;
    }
    if (errno != EEXIST) {
        remember_errno();
        return result;
    }
    struct stat st {};
    result.outcome = Outcome::exists;
    result.folder =
        ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    return result;
}

std::optional<OutputFile> OutputTree::replace(const std::string& path) {
    const std::vector<std::string_view> parts = detail::path_parts(path);
    int dir = -1;
    std::string link;
    if (state()->parent_of(parts, dir, link) != State::Walk::ok) {
        if (!link.empty()) g_last_error = ELOOP;
        return std::nullopt;
    }
    const std::string leaf(parts.back());
    // Unlinked, not truncated: a link's target and the other names of a
    // hard-linked file keep their bytes.
    detail::fault_point();
    if (::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) {
        remember_errno();
        return std::nullopt;
    }
    detail::fault_point();
    const int fd = ::openat(dir, leaf.c_str(), kNewFileFlags, 0666);
    if (fd < 0) {
        remember_errno();
        return std::nullopt;
    }
    return OutputFile(fd, path);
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
    const int fd = ::fcntl(fileno(file.stream_), F_DUPFD_CLOEXEC, 0);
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
        const ssize_t n = ::pread(static_cast<int>(handle_), bytes + done, piece,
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
    if (::fstat(static_cast<int>(handle_), &st) != 0) {
        remember_errno();
        return -1;
    }
    return st.st_size;
}

void ReadAtFile::close() {
    if (handle_ != kNoHandle) ::close(static_cast<int>(std::exchange(handle_, kNoHandle)));
}

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace platform
