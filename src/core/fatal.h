// The one way a run of either program stops on an error: the exact text
// travels to main, which prints it on its stream and ends with status 1.
// Fatal, fail and fatal_error are the programs' own (src/vrx, src/vrxpatch),
// for the words they choose themselves; the layers below raise a core::Error
// (core/error.h), which src/words words.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include "core/error.h"

namespace core {

struct Fatal {
    enum class Stream { out, err };
    std::string text;  // printed as it stands, line breaks included
    Stream stream = Stream::out;
};

// Stops the run with text on the given stream: the program's own words.
[[noreturn]] void fail(std::string text, Fatal::Stream stream = Fatal::Stream::out);
// Stops the run after a failed system call on what: "\nError: <what>: " and
// the system's description of it, on standard error.
[[noreturn]] void fatal_error(const std::string& what);
// The text of such a stop, for what and the system's reason.
std::string system_error_text(const std::string& what, const std::string& reason);
// The text of a stop for an allocation that failed.
std::string out_of_memory_text();

// Prints a stop on its stream and flushes it.
void print_fatal(const Fatal& fatal, std::FILE* out, std::FILE* err);

// The last step of either program: when a write to standard output failed
// (not a broken pipe), "\nError: standard output: <reason>\n" on err and
// status 1; else status.
int checked_exit_status(int status, std::FILE* err);

// After the last step of a run whose console window closes with it (see
// platform::console_closes_at_exit): says so on out and waits for a line,
// or the end, on in, so that the run's last lines can be read.
void wait_before_closing(std::FILE* in, std::FILE* out);

// Runs body (which returns the exit status); an error value becomes its
// message through word, and a Fatal, an exhausted memory or any other
// exception its message; each ends with status 1, never a std::terminate.
template <class Body, class Word>
int run_guarded(Body&& body, std::FILE* out, std::FILE* err, const std::string& no_memory,
                Word&& word) {
    try {
        return body();
    } catch (const Error& error) {
        print_fatal(word(error), out, err);
    } catch (const Fatal& fatal) {
        print_fatal(fatal, out, err);
    } catch (const std::bad_alloc&) {
        print_fatal({no_memory, Fatal::Stream::err}, out, err);
    } catch (const std::exception& e) {
        print_fatal({"\nError: " + std::string(e.what()) + "\n", Fatal::Stream::err}, out, err);
    }
    return 1;
}

}  // namespace core
