// Other programs, the same on every system: the look-up of a program by its
// name and the reading of a child's error stream, over the system's calls
// of os.h. The start of a child and the wait for its end stay in posix.cpp
// and win32.cpp.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_internal.h"
#include "platform/platform.h"

namespace platform {

namespace {

bool is_separator(char c) {
    return detail::path_separators().find(c) != std::string_view::npos;
}

// A folder not taken from the current folder: "/dir", and on Windows also
// "X:\dir" or "X:/dir", a UNC path and "\dir" (the root of the current
// drive); "X:dir" is none.
bool is_absolute_folder(std::string_view dir) {
    if (kWindows && dir.size() >= 3 && dir[1] == ':' && is_separator(dir[2])) return true;
    return !dir.empty() && is_separator(dir.front());
}

// The absolute folders of PATH, in order.
std::vector<std::string> path_folders() {
    constexpr char kListSeparator = kWindows ? ';' : ':';
    std::vector<std::string> dirs;
    const std::optional<std::string> path = environment_value("PATH");
    if (!path) return dirs;
    std::string_view rest = *path;
    for (;;) {
        const size_t end = rest.find(kListSeparator);
        std::string dir(rest.substr(0, end));
        // A Windows PATH entry may be quoted to hold a ';'-free path with
        // blanks; on POSIX a '"' is part of the name.
        if (kWindows) std::erase(dir, '"');
        if (is_absolute_folder(dir)) dirs.push_back(std::move(dir));
        if (end == std::string_view::npos) return dirs;
        rest.remove_prefix(end + 1);
    }
}

}  // namespace

std::optional<std::string> find_program(const std::string& name, const std::string& first_dir) {
    std::vector<std::string> dirs;
    if (!first_dir.empty()) dirs.push_back(first_dir);
    for (std::string& dir : path_folders()) dirs.push_back(std::move(dir));
    for (const std::string& dir : dirs) {
        // A Windows folder may end in its separator ("C:\"); POSIX joins
        // with a '/' whatever the folder ends in.
        const bool joined = kWindows && is_separator(dir.back());
        // A program only: on Windows a .bat or .cmd would run through
        // cmd.exe, which reads the arguments again and runs what follows a
        // '&' in a name.
        const std::string candidate = (joined ? dir : dir + kPathSep) + name + kProgramSuffix;
        if (detail::is_program_file(candidate)) return candidate;
    }
    return std::nullopt;
}

namespace detail {

void read_child_errors(intptr_t pipe, ErrorCapture& errors) {
    std::array<char, 4096> piece{};
    for (;;) {
        const int64_t got = read_pipe(pipe, piece.data(), piece.size());
        if (got < 0) return;
        errors.add(piece.data(), static_cast<size_t>(got));
    }
}

}  // namespace detail

}  // namespace platform
