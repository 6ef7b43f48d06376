// Exact reads and writes over any source or sink with read/write(data,
// count) calls: each stops the run with the number of bytes missing.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace engine {

// Reads exactly count bytes or stops the run with the number missing.
template <class Source>
size_t read_exact(Source& file, void* data, size_t count) {
    const size_t got = file.read(data, count);
    if (got < count) core::raise({.kind = core::ErrorKind::input_incomplete, .first = count - got});
    return count;
}

// Writes exactly count bytes or stops the run: a file that has a path fell
// short through a failed system call, which is reported with that path and
// the system's reason; any other sink with the number not written.
template <class Sink>
size_t write_exact(Sink& file, const void* data, size_t count) {
    const size_t put = file.write(data, count);
    if (put < count) {
        if constexpr (requires { file.path(); }) core::raise_write_failed(file.path());
        core::raise({.kind = core::ErrorKind::output_short, .first = count - put});
    }
    return count;
}

}  // namespace engine
