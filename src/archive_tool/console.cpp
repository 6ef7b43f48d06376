#include "archive_tool/console.h"

#include <cstdarg>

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

bool wildcard_match(const char* name, const char* pattern) {
    const char* restart = nullptr;  // just behind the last '*' met
    for (;;) {
        if (*name == '\0') {
            if (*pattern == '\0') return true;
            if (*pattern == '*') {
                restart = ++pattern;
                continue;
            }
            return false;
        }
        if (*pattern == '*') {
            restart = ++pattern;
        } else if (*pattern != '\0' && (*pattern == '?' || fold(*pattern) == fold(*name))) {
            ++pattern;
            ++name;
        } else {
            // The characters a failed partial match used up are not tried
            // again: the name moves past the one that failed.
            if (!restart) return false;
            ++name;
            pattern = restart;
        }
    }
}

bool confirm_overwrite(const Console& console, bool& overwrite_all, const std::string& path) {
    if (overwrite_all) return true;
    if (!platform::File::open(path, platform::File::Mode::read)) return true;
    return ask_overwrite(console, overwrite_all, path);
}

bool ask_overwrite(const Console& console, bool& overwrite_all, const std::string& path) {
    if (overwrite_all) return true;
    console.say("- the file \"%s\" already exists\n  do you want to overwrite it (y/N/all)? ",
                path.c_str());
    // 16 bytes: what is left of a longer line answers the next question.
    char answer[16];
    if (!std::fgets(answer, sizeof answer, console.in)) return false;
    const char first = fold(answer[0]);
    if (first == 'y') return true;
    if (first == 'a') {
        overwrite_all = true;
        return true;
    }
    return false;
}

}  // namespace vrx
