// Windows side of the platform layer (32-bit console programs): the
// system's calls behind platform.h and os.h. The algorithms over them are in
// the shared files.
//
// Names are UTF-8 throughout the programs and UTF-16 at the system: every
// call that takes or gives a name, a path, a command line, an environment
// value or an error text is a W-call, fed through to_wide() and
// system_path(), so nothing depends on the ANSI code page. File and folder
// calls take absolute \\?\ paths, which the 260-character limit does not
// bind. The CRT sees no path at all: files are opened with CreateFileW and
// handed to the CRT as descriptors.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/file_internal.h"
#include "platform/platform.h"
#include "text/text.h"

namespace platform {

namespace {

// Why a change of a file failed beyond the system's code: another program
// held the file through every retry, or its read-only attribute refused it.
enum class Cause : unsigned char { system, held, read_only };

// The last failure is either a Win32 error code or, for CRT stream calls
// that failed without one, an errno value.
struct LastError {
    bool is_errno = false;
    unsigned long code = 0;
    Cause cause = Cause::system;
};
thread_local LastError g_last_error;  // per thread, like errno

void remember_win32() {
    g_last_error = {false, GetLastError()};
}
void remember_win32(DWORD code) {
    g_last_error = {false, code};
}

// Call before a CRT stream call, so that remember_crt() can tell whether
// the failure came from the system underneath.
void clear_crt_errors() {
    errno = 0;
    _doserrno = 0;
}
void remember_crt() {
    if (_doserrno != 0)
        g_last_error = {false, _doserrno};
    else
        g_last_error = {true, static_cast<unsigned long>(errno)};
}

std::string wide_to_utf8(const wchar_t* text, size_t length) {
    return text::utf16_to_utf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}
std::string wide_to_utf8(std::wstring_view text) {
    return wide_to_utf8(text.data(), text.size());
}

std::wstring to_wide(std::string_view utf8) {
    const std::u16string wide = text::utf8_to_utf16(utf8);
    return std::wstring(wide.begin(), wide.end());
}

// The path made absolute by the system's rules ('/' taken for '\\', "."
// and ".." resolved, trailing dots and blanks dropped), or "" on failure.
std::wstring full_path(const std::wstring& path) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD len =
            GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (len == 0) return {};
        if (len < full.size()) {
            full.resize(len);
            return full;
        }
        full.resize(len);  // the size needed, its terminator included
    }
}

// A path as the file and folder calls take it: absolute and in the form
// \\?\X:\... (or \\?\UNC\...), which reaches past 260 characters. The
// system takes such a path literally, so it is made from the full path,
// which the usual rules have already normalised. A path in that form or a
// device's (\\.\) stays as it is; messages keep showing the path the user
// gave.
std::wstring system_path(const std::string& path) {
    std::wstring wide = to_wide(path);
    const auto literal = [](const std::wstring& p) {
        return p.starts_with(L"\\\\?\\") || p.starts_with(L"\\\\.\\");
    };
    if (literal(wide)) return wide;
    std::wstring full = full_path(wide);
    if (full.empty()) return wide;   // the call meets the same failure
    if (literal(full)) return full;  // a device name such as NUL
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    return full;
}

std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD len = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (len == 0 || text == nullptr) return "error " + std::to_string(code);
    std::string message = wide_to_utf8(text, len);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message;
}

// A handle that Close releases. Neither a null handle nor
// INVALID_HANDLE_VALUE is ever a live one, so both count as empty.
template <BOOL(WINAPI* Close)(HANDLE)>
struct Win32Traits {
    static HANDLE none() { return nullptr; }
    static bool held(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static bool release(HANDLE h) { return Close(h) != 0; }
};

using Handle = detail::UniqueHandle<Win32Traits<CloseHandle>>;    // a kernel handle
using FindHandle = detail::UniqueHandle<Win32Traits<FindClose>>;  // a FindFirstFile enumeration

bool is_dot_or_dotdot(const wchar_t* name) {
    return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

}  // namespace

bool has_read_only_attribute(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           (attributes & FILE_ATTRIBUTE_READONLY);
}

std::string last_error_text() {
    if (g_last_error.is_errno) return std::strerror(static_cast<int>(g_last_error.code));
    const std::string system = system_message(g_last_error.code);
    switch (g_last_error.cause) {
        case Cause::system:
            break;
        case Cause::held:
            // Access denied through every retry may also be the account's rights.
            return g_last_error.code == ERROR_ACCESS_DENIED
                       ? "in use by another program, or this account may not change it (" + system +
                             ")"
                       : "in use by another program (" + system + ")";
        case Cause::read_only:
            return "read-only: clear its read-only attribute (attrib -r, or in its Properties) "
                   "and run again (" +
                   system + ")";
    }
    return system;
}

namespace {

// Antivirus, the search indexer and cloud-sync clients open new files for a
// moment without delete sharing, which makes a rename, a replace, a removal
// or an exclusive open of them fail. Runs call (one such change of the file
// at path; false with GetLastError() on failure) and, while it fails so,
// again, waiting longer each time, some two seconds in all, as Git for
// Windows does. Access denied on a read-only file or a folder is final at
// once. The failure is remembered with its cause.
template <class Call>
bool retry_while_held(const std::string& path, Call call) {
    static constexpr DWORD kWaits[] = {1, 10, 20, 40, 80, 160, 320, 500, 900};  // ms
    for (size_t attempt = 0;; ++attempt) {
        if (call()) return true;
        const DWORD code = GetLastError();
        if (code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION &&
            code != ERROR_ACCESS_DENIED) {
            remember_win32(code);
            return false;
        }
        if (code == ERROR_ACCESS_DENIED) {
            if (has_read_only_attribute(path)) {
                g_last_error = {false, code, Cause::read_only};
                return false;
            }
            const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                remember_win32(code);
                return false;
            }
        }
        if (attempt == std::size(kWaits)) {
            g_last_error = {false, code, Cause::held};
            return false;
        }
        Sleep(kWaits[attempt]);
    }
}

// The console behind a stream, or nullptr when it is none (a file, a pipe,
// the null device: _isatty() would take NUL for a console too).
HANDLE console_of(std::FILE* stream) {
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    DWORD mode = 0;
    if (handle == -1 || !GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode)) return nullptr;
    return reinterpret_cast<HANDLE>(handle);
}

// Older consoles refuse a write beyond some 64 KiB in one call.
constexpr size_t kConsolePiece = 8192;

bool write_console(HANDLE console, std::string_view text) {
    const std::wstring wide = to_wide(text);
    size_t done = 0;
    while (done < wide.size()) {
        size_t piece = std::min(wide.size() - done, kConsolePiece);
        // A surrogate pair stays in one piece.
        if (piece < wide.size() - done && wide[done + piece - 1] >= 0xD800 &&
            wide[done + piece - 1] < 0xDC00)
            --piece;
        DWORD put = 0;
        if (!WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(piece), &put, nullptr) ||
            put == 0)
            return false;
        done += put;
    }
    return true;
}

}  // namespace

bool is_terminal(std::FILE* stream) {
    return console_of(stream) != nullptr;
}

bool read_line(std::FILE* stream, char* line, size_t size) {
    const HANDLE console = console_of(stream);
    if (console == nullptr) return std::fgets(line, static_cast<int>(size), stream) != nullptr;
    if (size == 0) return false;
    // One character at a time: what is left of a longer line stays in the
    // console's buffer for the next read, as fgets leaves it in the stream.
    std::string got;
    while (got.size() + 4 < size) {  // room for any character and the '\0'
        wchar_t c[2];
        DWORD count = 0;
        if (!ReadConsoleW(console, c, 1, &count, nullptr) || count == 0) break;
        // Ctrl-Z first on a line ends the input, as in a text-mode stream.
        if (c[0] == 0x1A && got.empty()) return false;
        if (c[0] == L'\r') continue;  // the Enter key gives "\r\n"
        if (c[0] >= 0xD800 && c[0] < 0xDC00 && ReadConsoleW(console, c + 1, 1, &count, nullptr) &&
            count == 1)
            got += wide_to_utf8(c, 2);
        else
            got += wide_to_utf8(c, 1);
        if (c[0] == L'\n') break;
    }
    if (got.empty()) return false;
    std::memcpy(line, got.data(), got.size());
    line[got.size()] = '\0';
    return true;
}

void init_console() {
    // Binary mode: the messages are the same bytes as on every other system
    // ("\n" with no "\r"). Standard input stays in text mode, so a typed
    // answer arrives without its "\r".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // A console is written in UTF-16 (write_stream_text), whatever its code
    // page: none is changed.
}

namespace {

struct RawArg {
    std::wstring text;
    bool unquoted_wildcard = false;
};

// Splits a command line by the rules of the Microsoft C runtime (those that
// CommandLineToArgvW follows too), noting for each argument whether a '*'
// or '?' stood outside double quotes: only those are expanded.
std::vector<RawArg> split_command_line(const wchar_t* line) {
    std::vector<RawArg> args;
    const wchar_t* p = line;
    // The program name: up to the first blank outside quotes; backslashes
    // are plain characters in it.
    {
        RawArg arg;
        bool quoted = false;
        for (; *p && (quoted || (*p != L' ' && *p != L'\t')); ++p) {
            if (*p == L'"')
                quoted = !quoted;
            else
                arg.text.push_back(*p);
        }
        args.push_back(std::move(arg));
    }
    for (;;) {
        while (*p == L' ' || *p == L'\t') ++p;
        if (!*p) break;
        RawArg arg;
        bool quoted = false;
        while (*p && (quoted || (*p != L' ' && *p != L'\t'))) {
            if (*p == L'\\') {
                size_t slashes = 0;
                while (*p == L'\\') {
                    ++slashes;
                    ++p;
                }
                if (*p == L'"') {
                    // 2n backslashes and a quote: n backslashes, the quote
                    // delimits; 2n + 1: n backslashes and a literal quote.
                    arg.text.append(slashes / 2, L'\\');
                    if (slashes % 2 == 1) {
                        arg.text.push_back(L'"');
                        ++p;
                    }
                } else {
                    arg.text.append(slashes, L'\\');
                }
                continue;
            }
            if (*p == L'"') {
                if (quoted && p[1] == L'"') {
                    // "" inside quotes is one literal quote.
                    arg.text.push_back(L'"');
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
                continue;
            }
            if (!quoted && (*p == L'*' || *p == L'?')) arg.unquoted_wildcard = true;
            arg.text.push_back(*p++);
        }
        args.push_back(std::move(arg));
    }
    return args;
}

// The names that a wildcard argument matches, with the argument's folder
// part in front, sorted; empty when nothing matches.
std::vector<std::string> expand_wildcard(const std::wstring& pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    FindHandle find(FindFirstFileW(pattern.c_str(), &data));
    if (!find.valid()) return names;
    const size_t cut = pattern.find_last_of(L"\\/:");
    const std::string prefix =
        cut == std::wstring::npos ? std::string() : wide_to_utf8(pattern.data(), cut + 1);
    do {
        if (is_dot_or_dotdot(data.cFileName)) continue;
        names.push_back(prefix + wide_to_utf8(data.cFileName, std::wcslen(data.cFileName)));
    } while (FindNextFileW(find.get(), &data));
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::vector<std::string> command_line(int argc, char** argv) {
    // The CRT's argv is in the ANSI code page and globbed by its own rules
    // or not at all; the wide command line is the original.
    const wchar_t* line = GetCommandLineW();
    if (line == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> result;
    const std::vector<RawArg> raw = split_command_line(line);
    for (size_t i = 0; i < raw.size(); ++i) {
        // "/?" and "-?" ask for help; a file that "?" happens to match must not
        // take their place.
        const bool help_switch = raw[i].text == L"/?" || raw[i].text == L"-?";
        if (i > 0 && raw[i].unquoted_wildcard && !help_switch) {
            std::vector<std::string> names = expand_wildcard(raw[i].text);
            if (!names.empty()) {
                result.insert(result.end(), names.begin(), names.end());
                continue;
            }
        }
        result.push_back(wide_to_utf8(raw[i].text.data(), raw[i].text.size()));
    }
    return result;
}

std::optional<File> File::open(const std::string& path, Mode mode) {
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    int fd_flags = _O_BINARY;
    const char* how = "rb";
    if (mode == Mode::read) {
        fd_flags |= _O_RDONLY;
    } else {
        access |= GENERIC_WRITE;
        fd_flags |= _O_RDWR;
        if (mode == Mode::create_new) {
            // CREATE_NEW fails on any name that exists, a link included.
            disposition = CREATE_NEW;
            how = "w+b";
            detail::fault_point();
        } else {
            how = "r+b";
        }
    }
    // Shared like the CRT's fopen does, plus delete so that a file may be
    // replaced by name while it is open. A folder fails here (no backup
    // semantics), as it should.
    HANDLE h = INVALID_HANDLE_VALUE;
    const std::wstring wide = system_path(path);
    if (!retry_while_held(path, [&] {
            h = CreateFileW(wide.c_str(), access,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
            return h != INVALID_HANDLE_VALUE;
        }))
        return std::nullopt;
    clear_crt_errors();
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), fd_flags);
    if (fd == -1) {
        remember_crt();
        CloseHandle(h);
        return std::nullopt;
    }
    std::FILE* stream = _fdopen(fd, how);
    if (stream == nullptr) {
        remember_crt();
        _close(fd);  // closes the handle too
        return std::nullopt;
    }
    return File(stream, path);
}

namespace detail {

void set_last_error(SystemError code) {
    remember_win32(code);
}

bool is_not_found(SystemError code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool is_already_there(SystemError code) {
    return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

bool is_name_too_long(SystemError) {
    return false;  // a part too long fails with codes that other faults share: no retry
}

void set_last_failure(Failure failure) {
    remember_win32(failure == Failure::disk_full      ? ERROR_DISK_FULL
                   : failure == Failure::not_a_folder ? ERROR_DIRECTORY
                                                      : ERROR_SHARING_VIOLATION);
}

void begin_stream_call() {
    clear_crt_errors();
}

void note_stream_error() {
    remember_crt();
}

std::string system_path_form(const std::string& path) {
    return wide_to_utf8(system_path(path));
}

bool write_stream_text(std::FILE* stream, std::string_view text) {
    const HANDLE console = console_of(stream);
    if (console == nullptr)
        return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
               std::fflush(stream) == 0;
    // In UTF-16, so that the console's code page plays no part; the stream
    // holds nothing of its own (unbuffered), but a flush keeps the order.
    return std::fflush(stream) == 0 && write_console(console, text);
}

int console_write_error() {
    // The C library makes a pipe being closed or no longer connected no
    // EPIPE (wine reports the latter).
    const unsigned long code = _doserrno;
    if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED)
        return EPIPE;
    return errno != 0 ? errno : EIO;
}

bool seek_stream(std::FILE* stream, int64_t offset, int origin) {
    if (_fseeki64(stream, offset, origin) != 0) {
        remember_crt();
        return false;
    }
    return true;
}

int64_t stream_size(std::FILE* stream) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &size)) {
        remember_win32();
        return -1;
    }
    return size.QuadPart;
}

bool sync_stream(std::FILE* stream) {
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))))) {
        remember_win32();
        return false;
    }
    return true;
}

bool syncs_in_background() {
    // A flush on a synchronous handle would hold up the writes on it, and
    // the system writes cached data out on its own: the final sync does it.
    return false;
}

intptr_t stream_handle(std::FILE* stream) {
    return _get_osfhandle(_fileno(stream));
}

bool sync_handle(intptr_t handle) {
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle))) {
        remember_win32();
        return false;
    }
    return true;
}

bool truncate_stream(std::FILE* stream, int64_t length) {
    // _chsize_s keeps the file position, as ftruncate does.
    if (_chsize_s(_fileno(stream), length) != 0) {
        remember_crt();
        return false;
    }
    return true;
}

}  // namespace detail

bool path_exists(const std::string& path) {
    return GetFileAttributesW(system_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool make_dir(const std::string& path) {
    if (!CreateDirectoryW(system_path(path).c_str(), nullptr)) {
        remember_win32();
        return false;
    }
    return true;
}

bool change_dir(const std::string& path) {
    // The plain full form: the current folder is held to 260 characters
    // either way, and in the \\?\ form every path made from it later would
    // carry the prefix into what the user reads.
    const std::wstring wide = to_wide(path);
    const std::wstring full = full_path(wide);
    if (!SetCurrentDirectoryW((full.empty() ? wide : full).c_str())) {
        remember_win32();
        return false;
    }
    return true;
}

bool remove_file(const std::string& path) {
    detail::fault_point();
    const std::wstring wide = system_path(path);
    return retry_while_held(path, [&] { return DeleteFileW(wide.c_str()) != 0; });
}

bool remove_entry(const std::string& path) {
    detail::fault_point();
    // A folder link or junction is a folder to the system: RemoveDirectory
    // takes the link away and leaves its target.
    const std::wstring wide = system_path(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    const bool folder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (!(folder ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str()))) {
        remember_win32();
        return false;
    }
    return true;
}

bool replace_file(const std::string& from, const std::string& to) {
    detail::fault_point();
    // Windows keeps no POSIX mode bits; the replaced file's ACL comes from
    // its folder, as it did for the old one.
    const std::wstring wide_from = system_path(from), wide_to = system_path(to);
    return retry_while_held(to, [&] {
        return MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
}

Replaceable replaceable(const std::string& path, bool in_place) {
    if (has_read_only_attribute(path)) return Replaceable::read_only;
    const DWORD access = DELETE | (in_place ? GENERIC_WRITE : 0);
    Handle h;
    if (retry_while_held(path, [&] {
            h = Handle(CreateFileW(system_path(path).c_str(), access,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            return h.valid();
        }))
        return Replaceable::yes;
    return g_last_error.cause == Cause::held && g_last_error.code != ERROR_ACCESS_DENIED
               ? Replaceable::held
               : Replaceable::yes;
}

bool sync_folder_of(const std::string&) {
    // NTFS journals its folder changes; there is no folder handle to flush.
    return true;
}

FileIdentity identity_of(const std::string& path) {
    // No access rights asked: opening only to read the file's identity must
    // not collide with other opens. Backup semantics let folders open too.
    Handle h(CreateFileW(system_path(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return {};
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return {};
    const uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return {info.dwVolumeSerialNumber, index, true};
}

std::optional<std::vector<DirEntry>> list_dir(const std::string& path) {
    // The full path ends in '\\' only at a drive's root.
    std::wstring pattern = system_path(path);
    if (!pattern.ends_with(L'\\')) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoStandard, &data,
                                     FindExSearchNameMatch, nullptr, 0));
    std::vector<DirEntry> entries;
    if (!find.valid()) {
        const DWORD code = GetLastError();
        // Only a drive's root can be a folder without "." and "..".
        const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
        if (code == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return entries;
        remember_win32(code);
        return std::nullopt;
    }
    do {
        if (is_dot_or_dotdot(data.cFileName)) continue;
        // A folder that is a reparse point (a junction, a folder link) is
        // never entered: it may lead back up the tree. A file is a link only
        // by its tag: other reparse points (cloud placeholders, deduplicated
        // files) are files of their own.
        const DWORD attributes = data.dwFileAttributes;
        const bool reparse = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
        const bool link = reparse && (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                                      data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
        const EntryKind kind = !(attributes & FILE_ATTRIBUTE_DIRECTORY)
                                   ? (link ? EntryKind::file_link : EntryKind::file)
                               : reparse ? EntryKind::folder_link
                                         : EntryKind::folder;
        entries.push_back({wide_to_utf8(data.cFileName, std::wcslen(data.cFileName)), kind});
    } while (FindNextFileW(find.get(), &data));
    // Any other end would drop the rest.
    if (const DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES) {
        remember_win32(code);
        return std::nullopt;
    }
    // The system's order differs by file system (NTFS folds case, FAT keeps
    // the order of creation): sorted as on every system.
    detail::sort_by_name(entries);
    return entries;
}

bool WalkFolder::Traits::release(intptr_t) {
    return true;
}

// Folders open by path only: nothing is held.
std::optional<std::vector<DirEntry>> list_dir(const std::string& path, const WalkFolder&,
                                              const std::string&, WalkFolder*) {
    return list_dir(path);
}

uint64_t system_filetime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

int64_t monotonic_ms() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // Split so that counter * 1000 cannot overflow.
    return counter.QuadPart / frequency * 1000 + counter.QuadPart % frequency * 1000 / frequency;
}

std::string self_dir() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD len = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (len == 0) return "";
        if (len < buf.size()) {
            buf.resize(len);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    size_t cut = buf.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return "";
    // A drive's root keeps its separator: "C:" alone is drive C's current folder.
    if (cut == 2 && buf[1] == L':') ++cut;
    return wide_to_utf8(buf.data(), cut);
}

namespace detail {

bool is_program_file(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int64_t read_pipe(intptr_t pipe, void* data, size_t count) {
    DWORD got = 0;
    // The pipe's end is a broken pipe, no failure to record.
    if (!ReadFile(reinterpret_cast<HANDLE>(pipe), data, static_cast<DWORD>(count), &got, nullptr))
        return -1;
    return got;
}

}  // namespace detail

namespace {

// Quotes one argument so that the child's C runtime (or CommandLineToArgvW)
// gives back exactly these bytes.
void append_quoted(std::string& line, const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    size_t slashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes count double only in front of a quote.
        if (c == '"') slashes = slashes * 2 + 1;
        line.append(slashes, '\\');
        slashes = 0;
        line += c;
    }
    // The closing quote follows: double the trailing backslashes.
    line.append(slashes * 2, '\\');
    line += '"';
}

// A process attribute list that names the only handles a child inherits.
class InheritList {
  public:
    // handles stay where they are until the child is created.
    InheritList(HANDLE* handles, size_t count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // only tells the size
        store_ = std::make_unique<std::byte[]>(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(store_.get());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            remember_win32();
            return;
        }
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                       count * sizeof(HANDLE), nullptr, nullptr)) {
            remember_win32();
            DeleteProcThreadAttributeList(list);
            return;
        }
        list_ = list;
    }
    ~InheritList() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;

    // false: last_error_text() tells why.
    bool valid() const { return list_ != nullptr; }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    std::unique_ptr<std::byte[]> store_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

ChildResult run_program(const std::string& program, const std::vector<std::string>& args,
                        ErrorCapture* errors) {
    ChildResult result;
    std::string line;
    // The program name is read up to the next blank outside quotes, with no
    // backslash escapes; a Windows path holds no quote.
    if (program.find_first_of(" \t") == std::string::npos)
        line = program;
    else
        line = '"' + program + '"';
    for (const std::string& arg : args) {
        line += ' ';
        append_quoted(line, arg);
    }

    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    Handle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                   nullptr));
    if (!null_device.valid()) {
        remember_win32();
        result.error = last_error_text();
        return result;
    }
    // The child's error stream is a pipe of its own. Its write end and the
    // null device are the only handles the child inherits (the handle list):
    // a child that another thread starts meanwhile gets neither, so the read
    // below ends when this child ends.
    HANDLE ends[2] = {nullptr, nullptr};
    if (errors && !CreatePipe(&ends[0], &ends[1], nullptr, 0)) {
        remember_win32();
        result.error = last_error_text();
        return result;
    }
    Handle read_end(ends[0]);
    Handle write_end(ends[1]);
    if (errors && !SetHandleInformation(ends[1], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        remember_win32();
        result.error = last_error_text();
        return result;
    }
    HANDLE inherited[] = {null_device.get(), ends[1]};
    const InheritList inherit_only(inherited, errors ? 2 : 1);
    if (!inherit_only.valid()) {
        result.error = last_error_text();
        return result;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device.get();
    startup.StartupInfo.hStdOutput = null_device.get();
    startup.StartupInfo.hStdError = errors ? ends[1] : null_device.get();
    startup.lpAttributeList = inherit_only.get();
    PROCESS_INFORMATION process{};
    // The program's own path, not the \\?\ form: a process image is
    // started by the usual rules (and its path is short in a game folder).
    std::wstring wide_line = to_wide(line);
    const BOOL created = CreateProcessW(to_wide(program).c_str(), wide_line.data(), nullptr,
                                        nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                        nullptr, &startup.StartupInfo, &process);
    const DWORD create_error = GetLastError();
    // The child has its own copy by now.
    write_end.reset();
    if (!created) {
        remember_win32(create_error);
        result.error = last_error_text();
        return result;
    }
    const Handle process_handle(process.hProcess);
    const Handle thread_handle(process.hThread);
    // Read to its end before the wait: a child that fills the pipe waits
    // for this read, never the other way round.
    if (errors) {
        detail::read_child_errors(reinterpret_cast<intptr_t>(ends[0]), *errors);
        // Should a read fail, the child's writes fail too from here on.
        read_end.reset();
    }
    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, INFINITE) == WAIT_FAILED ||
        !GetExitCodeProcess(process.hProcess, &code)) {
        remember_win32();
        result.error = last_error_text();
        return result;
    }
    result.started = true;
    result.exit_status = static_cast<int>(code);
    return result;
}

// ---- start-up ----

bool console_closes_at_exit() {
    if (detail::test_console_of_its_own()) return true;
    // Two ids are enough to tell one process from more.
    DWORD ids[2];
    const DWORD processes = GetConsoleProcessList(ids, 2);
    return console_is_its_own(static_cast<unsigned>(processes), is_terminal(stdin));
}

void guard_standard_streams() {}

void make_room_for_open_files() {}  // handles are bounded by memory alone

void keep_freed_memory() {}  // the process heap keeps what it can use again

size_t open_file_limit() {
    return SIZE_MAX;
}

// ---- crash-safe writes (vrxpatch) ----

bool entry_exists(const std::string& path) {
    // The attributes of a link are its own: it is not followed.
    return GetFileAttributesW(system_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_link(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// ---- one writer per pair ----

namespace {

HANDLE as_handle(intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

// Windows locks are mandatory: the lock is one byte far behind any data that
// the programs read or write, so that only another lock collides with it,
// and each kind's mark the byte behind it plus the kind, locked shared.
constexpr DWORD kLockHigh = 0x40000000;

OVERLAPPED lock_at(DWORD low) {
    OVERLAPPED at{};
    at.Offset = low;
    at.OffsetHigh = kLockHigh;
    return at;
}

DWORD mark_low(Writer kind) {
    return kind == Writer::patch ? 1 : 2;
}

}  // namespace

namespace detail {

intptr_t open_to_lock(const std::string& path, SystemError& error) {
    // Not inheritable: no child keeps it.
    const HANDLE h = CreateFileW(system_path(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) error = GetLastError();
    return reinterpret_cast<intptr_t>(h);
}

SystemError try_lock(intptr_t handle) {
    OVERLAPPED at = lock_at(0);
    if (!LockFileEx(as_handle(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at))
        return GetLastError();
    return 0;
}

bool is_lock_busy(SystemError code) {
    return code == ERROR_LOCK_VIOLATION;
}

// Asked by taking the mark for a moment: it is free unless its kind holds it.
std::optional<Writer> marked_holder(intptr_t handle) {
    const HANDLE h = as_handle(handle);
    for (const Writer kind : {Writer::patch, Writer::rebuild}) {
        OVERLAPPED at = lock_at(mark_low(kind));
        if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            OVERLAPPED again = lock_at(mark_low(kind));
            UnlockFileEx(h, 0, 1, 0, &again);
        } else if (GetLastError() == ERROR_LOCK_VIOLATION) {
            return kind;
        }
    }
    return std::nullopt;
}

bool same_file_at(intptr_t handle, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(as_handle(handle), &info)) return false;
    const uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return identity_of(path) == FileIdentity{info.dwVolumeSerialNumber, index, true};
}

void mark_lock(intptr_t handle, Writer as) {
    OVERLAPPED mark = lock_at(mark_low(as));
    LockFileEx(as_handle(handle), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &mark);
}

}  // namespace detail

void FileLock::allow_replace() {
    release();
}

bool FolderLock::lock(const std::string& folder) {
    release();
    // A mutex named by the folder's identity, not its path: every path to
    // the folder names one mutex, and it goes with the last handle.
    const FileIdentity id = identity_of(folder);
    if (!id.valid) {
        remember_win32();
        return false;
    }
    char name[96];
    std::snprintf(name, sizeof name, "Local\\vrx-folder-%lx-%lx-%lx",
                  static_cast<unsigned long>(id.device), static_cast<unsigned long>(id.file >> 32),
                  static_cast<unsigned long>(id.file & 0xFFFFFFFFu));
    HANDLE h = CreateMutexW(nullptr, FALSE, to_wide(name).c_str());
    if (h == nullptr) {
        remember_win32();
        return false;
    }
    // Abandoned: its holder ended without releasing it; it is ours now.
    const DWORD waited = WaitForSingleObject(h, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        remember_win32();
        CloseHandle(h);
        return false;
    }
    handle_ = reinterpret_cast<intptr_t>(h);
    return true;
}

void FolderLock::release() {
    if (handle_ == kNone) return;
    ReleaseMutex(reinterpret_cast<HANDLE>(handle_));
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kNone;
}

// ---- outputs written beside, then put in place ----

std::string absolute_path(const std::string& path) {
    const std::wstring full = full_path(to_wide(path));
    return full.empty() ? path : wide_to_utf8(full);
}

bool is_folder(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// ---- what an interrupt reaches ----

namespace {

// The console's control handler runs on a thread of its own, during the
// process's exit too, and waits for this lock: so it waits out an
// InterruptHold. Never destroyed.
detail::Lasting<std::mutex> g_hold;

BOOL WINAPI remove_files_on_interrupt(DWORD) {
    std::lock_guard lock(*g_hold);
    // Opened with FILE_SHARE_DELETE: a file still open goes when the process ends.
    detail::remove_interrupt_files();
    return FALSE;  // the default handler ends the process
}

}  // namespace

namespace detail {

void install_interrupt_handler() {
    static std::once_flag once;
    std::call_once(once, [] { SetConsoleCtrlHandler(remove_files_on_interrupt, TRUE); });
}

// The handler runs on a thread of its own, never inside a MakingListedFile
// of its thread: it waits for those of the others, and defers nothing.
void take_deferred_interrupt(int) {}

void remove_listed_file(intptr_t, const char* name) {
    DeleteFileW(system_path(name).c_str());
}

void wait_for_end() {
    for (;;) Sleep(INFINITE);
}

void pause_a_moment() {
    Sleep(1);
}

}  // namespace detail

InterruptHold::InterruptHold() {
    // Other threads of the process can't take an interrupt meanwhile: the
    // control handler waits for this lock.
    g_hold->lock();
}

InterruptHold::~InterruptHold() {
    g_hold->unlock();
}

namespace {
std::atomic<bool> g_interrupted{false};
// Set when the watch ends: until then a control handler waits.
HANDLE g_watch_over = CreateEventW(nullptr, TRUE, FALSE, nullptr);

// On a thread of its own: the program goes on to its clean-up meanwhile.
BOOL WINAPI note_interrupt(DWORD) {
    g_interrupted.store(true);
    WaitForSingleObject(g_watch_over, INFINITE);
    return FALSE;  // the handlers before, and last the system's, end the process
}
}  // namespace

InterruptWatch::InterruptWatch() {
    g_interrupted.store(false);
    ResetEvent(g_watch_over);
    SetConsoleCtrlHandler(note_interrupt, TRUE);
}

bool InterruptWatch::interrupted() {
    return g_interrupted.load();
}

void InterruptWatch::end() {
    if (!std::exchange(live_, false)) return;
    SetEvent(g_watch_over);
    // The handler's thread ends the process, by the system's handler, as
    // the interrupt would have without the watch.
    if (g_interrupted.load()) Sleep(INFINITE);
    SetConsoleCtrlHandler(note_interrupt, FALSE);
}

// ---- settings from the environment ----

std::optional<std::string> environment_value(const std::string& name) {
    const std::wstring wide_name = to_wide(name);
    std::wstring value(1, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD len = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                  static_cast<DWORD>(value.size()));
        // 0 both for an empty value and for none: the error tells them apart.
        if (len == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (len < value.size()) return wide_to_utf8(value.data(), len);
        value.resize(len);  // the size needed, its terminator included
    }
}

bool set_environment_value(const std::string& name, const std::string& value) {
    return SetEnvironmentVariableW(to_wide(name).c_str(), to_wide(value).c_str()) != 0;
}

// ---- reading a rebuild's inputs ----

bool detail::SystemHandleTraits::release(intptr_t handle) {
    return CloseHandle(reinterpret_cast<HANDLE>(handle)) != 0;
}

// ---- the machine ----

unsigned usable_cores() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned n = 0;
        for (; process; process &= process - 1) ++n;
        return n;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

bool detail::CheckedHandleTraits::release(intptr_t handle) {
    if (!CloseHandle(as_handle(handle))) {
        remember_win32();
        return false;
    }
    return true;
}

namespace detail {

// ---- reading and writing through a handle ----

std::optional<OpenedInput> open_input(const std::string& path) {
    // A folder fails here (no backup semantics), as it should.
    const HANDLE h = CreateFileW(system_path(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        remember_win32();
        return std::nullopt;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) {
        remember_win32();
        CloseHandle(h);
        return std::nullopt;
    }
    return OpenedInput{reinterpret_cast<intptr_t>(h), size.QuadPart};
}

int64_t write_some(intptr_t handle, const void* data, size_t count) {
    DWORD put = 0;
    if (!WriteFile(as_handle(handle), data, static_cast<DWORD>(count), &put, nullptr)) {
        remember_win32();
        return -1;
    }
    return put;
}

int64_t read_some(intptr_t handle, void* data, size_t count) {
    DWORD got = 0;
    if (!ReadFile(as_handle(handle), data, static_cast<DWORD>(count), &got, nullptr)) {
        remember_win32();
        return -1;
    }
    return got;
}

int64_t read_some_at(intptr_t handle, uint64_t offset, void* data, size_t count) {
    // The offset goes with the call, so threads don't share a file position.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(as_handle(handle), data, static_cast<DWORD>(count), &got, &where)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        remember_win32();
        return -1;
    }
    return got;
}

int64_t handle_size(intptr_t handle) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(as_handle(handle), &size)) {
        remember_win32();
        return -1;
    }
    return size.QuadPart;
}

bool cut_handle_to_empty(intptr_t handle) {
    const LARGE_INTEGER start{};
    if (!SetFilePointerEx(as_handle(handle), start, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(as_handle(handle))) {
        remember_win32();
        return false;
    }
    return true;
}

intptr_t duplicate_stream_handle(std::FILE* stream) {
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), self,
                         &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        remember_win32();
        return -1;
    }
    return reinterpret_cast<intptr_t>(copy);
}

// ---- files beside a target ----

intptr_t create_exclusive(const std::string& path, SystemError& error) {
    // CREATE_NEW: a name that exists, a link included, is never opened.
    const HANDLE h = CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) error = GetLastError();
    return reinterpret_cast<intptr_t>(h);
}

std::FILE* stream_of_new_file(intptr_t handle) {
    clear_crt_errors();
    const int fd = _open_osfhandle(handle, _O_BINARY | _O_RDWR);
    std::FILE* stream = fd == -1 ? nullptr : _fdopen(fd, "w+b");
    if (stream == nullptr) {
        remember_crt();
        if (fd == -1)
            CloseHandle(as_handle(handle));
        else
            _close(fd);  // closes the handle too
    }
    return stream;
}

SystemError make_hard_link(const std::string& existing, const std::string& link) {
    if (!CreateHardLinkW(system_path(link).c_str(), system_path(existing).c_str(), nullptr))
        return GetLastError();
    return 0;
}

void remove_path_now(const std::string& path) {
    DeleteFileW(system_path(path).c_str());
}

uint64_t process_id() {
    return GetCurrentProcessId();
}

bool process_may_run(uint64_t id) {
    if (id == GetCurrentProcessId()) return true;
    if (id > 0xFFFFFFFFu) return false;
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;  // another user's
    const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return runs;
}

// ---- folders ----

SystemError make_folder(const std::string& path) {
    if (!CreateDirectoryW(system_path(path).c_str(), nullptr)) return GetLastError();
    return 0;
}

std::string_view path_separators() {
    return "\\/";
}

bool is_volume(std::string_view path) {
    return path.size() == 2 && path[1] == ':';
}

}  // namespace detail

// ---- the folders of an output tree ----

// Each folder on the way is opened once, from the root down, and checked by
// its handle: a reparse point (a symbolic link or a junction) is never
// entered. A folder checked stays the folder its path names while anything
// below it is under way, as nothing can rename or remove a held folder. The
// root is held too (as the current directory it is anyway).
namespace {

bool is_reparse_point(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A folder held open with read access, so that its share mode counts:
// without FILE_SHARE_DELETE no one can rename, remove or replace it while
// the handle lives. Each holds its parent, so a file under way holds every
// folder on its path.
HANDLE hold_folder(const std::string& path) {
    return CreateFileW(system_path(path).c_str(),
                       FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The path of what path reaches with its last part as its folder lists it:
// another name than the part when that is the 8.3 short name of a file or
// folder of a longer name. The path itself when it can't be listed.
std::string own_name_of(const std::string& path) {
    WIN32_FIND_DATAW found;
    const FindHandle find(FindFirstFileW(system_path(path).c_str(), &found));
    if (!find.valid()) return path;
    const size_t cut = path.find_last_of("\\/");
    return path.substr(0, cut == std::string::npos ? 0 : cut + 1) +
           wide_to_utf8(found.cFileName, std::wcslen(found.cFileName));
}

// Whether path's last part names what it reaches by another name than its
// own, more than letter case apart.
bool reached_by_other_name(const std::string& path, std::string& own) {
    own = own_name_of(path);
    return !same_file_name(base_name(path), base_name(own));
}

}  // namespace

namespace detail {

bool folders_hold_parents() {
    return true;
}

intptr_t hold_tree_root(SystemError& error) {
    const HANDLE h = hold_folder(".");
    if (h == INVALID_HANDLE_VALUE) error = GetLastError();
    return reinterpret_cast<intptr_t>(h);
}

FolderProbe open_folder_in(const OutputFolder&, const std::string&, const std::string& path) {
    using Kind = FolderProbe::Kind;
    FolderProbe probe;
    Handle held(hold_folder(path));
    if (!held.valid()) {
        probe.error = GetLastError();
        if (is_not_found(probe.error)) probe.kind = Kind::missing;
        return probe;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(held.get(), &info)) {
        probe.error = GetLastError();
    } else if (is_reparse_point(info.dwFileAttributes)) {
        probe.kind = Kind::link;
    } else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        probe.error = ERROR_PATH_NOT_FOUND;  // what CreateFile says for a file in the way
    } else if (reached_by_other_name(path, probe.own_name)) {
        probe.kind = Kind::other_name;
    } else {
        probe.kind = Kind::folder;
        probe.handle = reinterpret_cast<intptr_t>(held.take());
    }
    return probe;
}

SystemError make_folder_in(OutputFolder& folder) {
    if (!CreateDirectoryW(system_path(folder.path).c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
        return GetLastError();
    folder.handle = SystemHandle(reinterpret_cast<intptr_t>(hold_folder(folder.path)));
    BY_HANDLE_FILE_INFORMATION info;
    if (!folder.handle.valid() ||
        !GetFileInformationByHandle(as_handle(folder.handle.get()), &info))
        return GetLastError();
    if (is_reparse_point(info.dwFileAttributes) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return ERROR_PATH_NOT_FOUND;  // something else stands there now
    if (std::string own; reached_by_other_name(folder.path, own))
        return ERROR_ALREADY_EXISTS;  // the short name of a folder made meanwhile
    return 0;
}

void look_at_place(OutputTree::Placed& result) {
    const std::string& path = result.place.path;
    const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (is_not_found(code))
            result.outcome = OutputTree::Outcome::free;
        else
            remember_win32(code);
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_reparse_point(attributes)) {
        remember_win32(ERROR_ACCESS_DENIED);  // what replacing it would meet
        return;
    }
    if (reached_by_other_name(path, result.own_name)) {
        result.link = path;
        result.outcome = OutputTree::Outcome::other_name;
        return;
    }
    result.outcome = OutputTree::Outcome::exists;
}

OutputTree::Made made_record(const std::shared_ptr<OutputFolder>&, std::string,
                             const std::string& path) {
    return {nullptr, path};  // held by nothing, so it can go
}

void remove_made_folder(const OutputTree::Made& made) {
    RemoveDirectoryW(system_path(made.name).c_str());
}

std::string name_in(const OutputFolder& folder, std::string_view leaf) {
    if (folder.path.empty()) return std::string(leaf);
    std::string name = folder.path;
    name += '\\';
    name += leaf;
    return name;
}

intptr_t listing_folder(const OutputFolder&) {
    return -1;  // names are paths from the current folder
}

intptr_t create_new_in(const OutputFolder&, const std::string& name, SystemError& error) {
    // FILE_FLAG_OPEN_REPARSE_POINT so that a link in the way is met, not
    // followed. FILE_SHARE_DELETE: an interrupt's clean-up may remove it
    // while it is written (it goes when the process ends).
    const HANDLE h = CreateFileW(system_path(name).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) error = GetLastError();
    return reinterpret_cast<intptr_t>(h);
}

void remove_in(const OutputFolder&, const std::string& name) {
    DeleteFileW(system_path(name).c_str());
}

bool replace_in(const OutputFolder&, const std::string& from, const std::string& to) {
    // A link to a folder is removed itself; a rename replaces any other
    // name alone, so a link's target and a hard link's other names stay.
    const std::wstring wide_to = system_path(to);
    const DWORD attributes = GetFileAttributesW(wide_to.c_str());
    if (is_reparse_point(attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !RemoveDirectoryW(wide_to.c_str())) {
        remember_win32();
        return false;
    }
    const std::wstring wide_from = system_path(from);
    return retry_while_held(to, [&] {
        return MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    });
}

void list_names_in(const OutputFolder& folder, const std::function<void(std::string_view)>& take) {
    WIN32_FIND_DATAW found;
    std::wstring pattern = system_path(folder.path.empty() ? "." : folder.path);
    if (!pattern.ends_with(L'\\')) pattern += L'\\';
    const FindHandle search(FindFirstFileW((pattern + L'*').c_str(), &found));
    if (!search.valid()) return;
    do {
        take(wide_to_utf8(found.cFileName, std::wcslen(found.cFileName)));
    } while (FindNextFileW(search.get(), &found));
}

bool is_plain_file_in(const OutputFolder&, const std::string& name) {
    // A reparse point of any kind is left alone.
    const DWORD attributes = GetFileAttributesW(system_path(name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

}  // namespace detail

}  // namespace platform
