#include "archive_tool/helpers.h"

#include <cstdarg>
#include <cstring>

namespace vrx {

void Console::say(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
}

namespace {
char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

int wildcard_match(const char* name, const char* pattern) {
    if (!pattern) return 0;
    const char* restart = nullptr;  // just behind the last '*' met
    for (;;) {
        if (*name == '\0') {
            if (*pattern == '\0') return 0;
            if (*pattern == '*') {
                restart = ++pattern;
                continue;
            }
            return -1;
        }
        if (*pattern == '*') {
            restart = ++pattern;
        } else if (*pattern != '\0' && (*pattern == '?' || fold(*pattern) == fold(*name))) {
            ++pattern;
            ++name;
        } else {
            // The characters a failed partial match used up are not tried
            // again: the name moves past the one that failed.
            if (!restart) return -1;
            ++name;
            pattern = restart;
        }
    }
}

void make_parent_dirs(std::string& path) {
    if (platform::path_exists(path)) return;
    size_t start = 0;
    for (;;) {
        size_t sep;
        if constexpr (platform::kWindows) {
            // The first backslash; a '/' only where no backslash follows.
            sep = path.find('\\', start);
            if (sep == std::string::npos) sep = path.find('/', start);
        } else {
            sep = path.find_first_of("\\/", start);
        }
        if (sep == std::string::npos) return;
        // A failure (the folder exists, a drive prefix) is no error here.
        platform::make_dir(path.substr(0, sep));
        path[sep] = platform::kPathSep;
        start = sep + 1;
    }
}

int confirm_overwrite(const Console& console, bool& overwrite_all, const std::string* path) {
    if (overwrite_all || !path) return 0;
    if (!platform::File::open(*path, platform::File::Mode::read)) return 0;
    console.say("- the file \"%s\" already exists\n  do you want to overwrite it (y/N/all)? ",
                path->c_str());
    // 16 bytes: what is left of a longer line answers the next question.
    char answer[16];
    if (!std::fgets(answer, sizeof answer, console.in)) return -1;
    const char first = fold(answer[0]);
    if (first == 'y') return 0;
    if (first == 'a') {
        overwrite_all = true;
        return 0;
    }
    return -1;
}

}  // namespace vrx
