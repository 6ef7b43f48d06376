// Where a program's lines go: its two standard streams (files in tests) and
// its -q. vrx's console and vrxpatch write everything they print through
// one, so which stream a line takes and what -q leaves out are decided here.
// Each write goes out at once: the standard streams are unbuffered (see
// platform::init_console), so lines on the two streams keep their order.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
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

// The last step of either program: when a write to standard output failed
// (not a broken pipe), "\nError: standard output: <reason>\n" on err and
// status 1; else status.
int checked_exit_status(int status, const Output& output);

// After the last step of a run whose console window closes with it (see
// platform::console_closes_at_exit): says so on out and waits for a line,
// or the end, on in, so that the run's last lines can be read.
void wait_before_closing(std::FILE* in, const Output& output);

// Runs body (which returns the exit status); an error value becomes its
// message through word, and a Fatal, an exhausted memory or any other
// exception its message; each is printed through output and ends with
// status 1, never a std::terminate.
template <class Body, class Word>
int run_guarded(Body&& body, const Output& output, const std::string& no_memory, Word&& word) {
    try {
        return body();
    } catch (const Error& error) {
        output.fatal(word(error));
    } catch (const Fatal& fatal) {
        output.fatal(fatal);
    } catch (const std::bad_alloc&) {
        output.fatal({no_memory, Stream::err});
    } catch (const std::exception& e) {
        output.fatal({"\nError: " + std::string(e.what()) + "\n", Stream::err});
    }
    return 1;
}

}  // namespace core
