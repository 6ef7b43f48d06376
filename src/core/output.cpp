#include "core/output.h"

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

}  // namespace core
