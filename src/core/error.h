// What went wrong below the two programs, as a value: its kind and its
// facts, never its words. The programs word it (src/words) and choose the
// stream; the layers below only raise it or carry it to the thread that
// decides.
#pragma once

#include <cstdint>
#include <string>

namespace core {

// Each kind names the facts of Error it fills; the others stay empty.
enum class ErrorKind : uint8_t {
    system,         // path: what a system call failed on; reason: the system's words
    out_of_memory,  // none
};

struct Error {
    ErrorKind kind = ErrorKind::system;
    std::string path{};    // the file, folder or entry the failure is about
    std::string other{};   // a second name or text fact, where the kind has one
    std::string reason{};  // the system's or a library's own description
    uint64_t first = 0;    // the numbers of the kind, in the order it names them
    uint64_t second = 0;
    uint64_t third = 0;
    int64_t code = 0;  // a library's status code
};

// Stops the work at hand with error; it reaches the deciding thread, or main.
[[noreturn]] void raise(Error error);
// A failed system call on path, with the system's reason for it.
[[noreturn]] void raise_system(std::string path);
[[noreturn]] void raise_out_of_memory();

}  // namespace core
