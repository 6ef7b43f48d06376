#include "vrx/console.h"

#include <cstdarg>

namespace vrx {

void Console::say(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    vprint(core::Stream::out, format, args);
    va_end(args);
}

void Console::progress(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    vprogress(core::Stream::out, format, args);
    va_end(args);
}

void ConsoleText::say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    platform::append_formatted(text_, format, args);
    va_end(args);
}

void ConsoleText::progress(const char* format, ...) {
    if (console_.quiet) return;
    va_list args;
    va_start(args, format);
    platform::append_formatted(text_, format, args);
    va_end(args);
}

void ConsoleText::entry_line(uint32_t offset, uint32_t size, std::string_view name) {
    char line[22] = {' ', ' '};
    for (int i = 9; i >= 2; --i, offset >>= 4) line[i] = "0123456789abcdef"[offset & 15];
    line[10] = ' ';
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + size % 10);
        size /= 10;
    } while (size != 0);
    size_t at = 11;
    while (n > 0) line[at++] = digits[--n];
    while (at < 21) line[at++] = ' ';
    line[at++] = ' ';
    text_.append(line, at);
    text_.append(name);
    text_.push_back('\n');
}

namespace {
char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// A pattern typed with '/' finds the stored names' '\\' on every system.
char fold_name(char c) {
    return c == '/' ? '\\' : fold(c);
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
        } else if (*pattern != '\0' &&
                   (*pattern == '?' || fold_name(*pattern) == fold_name(*name))) {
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

bool confirm_overwrite(const Console& console, OverwriteAnswers& answers, const std::string& path) {
    if (answers.all) return true;
    // Asked of the file system, not by opening: a file the run can't read is
    // still replaced. A folder can't be, and fails without a question.
    if (!platform::entry_exists(path) || platform::is_folder(path)) return true;
    return ask_overwrite(console, answers, path);
}

bool ask_overwrite(const Console& console, OverwriteAnswers& answers, const std::string& path) {
    if (answers.all) return true;
    console.say("- the file \"%s\" already exists\n  do you want to overwrite it (y/N/all)? ",
                path.c_str());
    // 16 bytes: what is left of a longer line answers the next question.
    char answer[16] = "";
    bool typed = false;
    switch (answers.by) {
        case Overwrite::all:
            std::snprintf(answer, sizeof answer, "all");
            break;
        case Overwrite::never:
            std::snprintf(answer, sizeof answer, "N");
            break;
        case Overwrite::ask:
            // End of input leaves the answer empty: no.
            if (platform::read_line(console.in, answer, sizeof answer))
                typed = platform::is_terminal(console.in);
            else
                answer[0] = '\0';
            break;
    }
    if (!typed) {
        std::string shown(answer);
        if (!shown.empty() && shown.back() == '\n') shown.pop_back();
        console.say("%s\n", shown.c_str());
    }
    const char first = fold(answer[0]);
    if (first == 'y') return true;
    if (first == 'a') {
        answers.all = true;
        return true;
    }
    return false;
}

}  // namespace vrx
