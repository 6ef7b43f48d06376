/*
 * Sends text to the FILE held for the named stream, skips progress text before any formatting when
 * quiet, and ends a run by checking standard output and waiting for Enter.
 */
#include "core/output.h"

#include <cstring>
#include <optional>
#include <string>

namespace core {

void Output::write_text(Stream which, std::string_view text) const {
    platform::write_text(stream(which), text);
}

void Output::print(Stream which, const char* format, ...) const {
    std::va_list args;
    va_start(args, format);
    platform::vprint(stream(which), format, args);
    va_end(args);
}

void Output::vprint(Stream which, const char* format, std::va_list args) const {
    platform::vprint(stream(which), format, args);
}

void Output::progress_text(Stream which, std::string_view text) const {
    if (!quiet) write_text(which, text);
}

void Output::vprogress(Stream which, const char* format, std::va_list args) const {
    if (!quiet) vprint(which, format, args);
}

void Output::fatal(const Fatal& stop) const {
    print_fatal(stop, out, err);
}

int checked_exit_status(int status, const Output& output) {
    const std::optional<std::string> failure = platform::standard_output_failure();
    if (!failure) return status;
    output.print(Stream::err, "\nError: standard output: %s\n", failure->c_str());
    // Replaces even a nonzero status from the run.
    return 1;
}

void wait_before_closing(std::FILE* in, const Output& output) {
    output.write_text(Stream::out, "\nPress Enter to close this window\n");
    char line[64];
    // An input line longer than the buffer takes several reads, so the loop runs until a piece
    // holds the newline or read_line returns false.
    while (platform::read_line(in, line, sizeof line) && std::strchr(line, '\n') == nullptr) {
    }
}

}  // namespace core
