// Exact reads and writes over any source or sink with read/write(data,
// count) calls: each stops the run with the number of bytes missing.
#pragma once

#include <cstdint>
#include <string>

#include "core/fatal.h"

namespace vrx {

// Reads exactly count bytes or stops the run with the number missing.
template <class Source>
size_t read_exact(Source& file, void* data, size_t count) {
    const size_t got = file.read(data, count);
    if (got < count)
        core::fail("\nError: incomplete input file, can't read " +
                   std::to_string(static_cast<uint32_t>(count - got)) + " bytes\n");
    return count;
}

// Writes exactly count bytes or stops the run: a file that has a path fell
// short through a failed system call, which is reported with that path and
// the system's reason; any other sink with the number not written.
template <class Sink>
size_t write_exact(Sink& file, const void* data, size_t count) {
    const size_t put = file.write(data, count);
    if (put < count) {
        if constexpr (requires { file.path(); }) core::fatal_error(file.path());
        core::fail("\nError: impossible to write " +
                   std::to_string(static_cast<uint32_t>(count - put)) + " bytes\n");
    }
    return count;
}

// An unsigned little-endian number of width 1, 2 or 4.
template <class Source>
uint32_t read_le(Source& file, int width) {
    uint8_t bytes[4] = {};
    read_exact(file, bytes, static_cast<size_t>(width));
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

template <class Sink>
size_t write_le(Sink& file, uint32_t value, int width) {
    uint8_t bytes[4];
    for (int i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return write_exact(file, bytes, static_cast<size_t>(width));
}

// count copies of the byte, written in blocks of 4096.
template <class Sink>
void write_fill(Sink& file, uint8_t value, uint64_t count) {
    uint8_t block[4096];
    for (uint8_t& b : block) b = value;
    while (count > 0) {
        const size_t piece = count < sizeof block ? static_cast<size_t>(count) : sizeof block;
        write_exact(file, block, piece);
        count -= piece;
    }
}

}  // namespace vrx
