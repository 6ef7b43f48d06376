// Where a program's lines go: its two standard streams (files in tests) and
// its -q. vrx's console and vrxpatch write everything they print through
// one, so which stream a line takes and what -q leaves out are decided here.
// Each write goes out at once: the standard streams are unbuffered (see
// platform::init_console), so lines on the two streams keep their order.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "core/fatal.h"
#include "platform/platform.h"

namespace core {

using Stream = Fatal::Stream;

struct Output {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool quiet = false;  // -q: no progress or per-file lines

    std::FILE* stream(Stream which) const { return which == Stream::err ? err : out; }

    void write_text(Stream which, std::string_view text) const;
    void print(Stream which, const char* format, ...) const VRX_PRINTF_FORMAT(3, 4);
    void vprint(Stream which, const char* format, std::va_list args) const;

    // A progress or per-file line: left out under -q.
    void progress_text(Stream which, std::string_view text) const;
    void vprogress(Stream which, const char* format, std::va_list args) const;

    // A stop's text, on the stream it names.
    void fatal(const Fatal& stop) const;
};

}  // namespace core
