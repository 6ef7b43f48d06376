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

}  // namespace core
