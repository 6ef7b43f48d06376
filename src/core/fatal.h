// The one way a run of vrx stops on an error: the exact text travels to
// main, which prints it on its stream and ends with status 1.
#pragma once

#include <string>

namespace core {

struct Fatal {
    enum class Stream { out, err };
    std::string text;
    Stream stream = Stream::out;
};

// Stops the run with text on standard output.
[[noreturn]] void fail(std::string text);
// Stops the run after a failed system call: "\nError: " and the system's
// description of it, on standard error.
[[noreturn]] void fatal_error();
// The same for an allocation that failed.
[[noreturn]] void fatal_out_of_memory();

}  // namespace core
