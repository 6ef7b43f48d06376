// Console and file helpers of vrx. Each stops the run through core::Fatal
// when it fails; none hands an error back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/fatal.h"
#include "platform/platform.h"

namespace vrx {

// Where the run talks: standard streams in the program, files in tests.
struct Console {
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    // printf to out.
    void say(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

// 0 when the name matches the pattern ('*' any run, '?' one character, A-Z
// folded to a-z), -1 when not; 0 when there is no pattern.
int wildcard_match(const char* name, const char* pattern);

// Creates the folders on the way to path, never its last part. Every
// separator met is left as the platform's own in path.
void make_parent_dirs(std::string& path);

// Asks before an existing file is replaced. 0 to proceed, -1 when refused.
// The answer a sets overwrite_all, which silences every later question.
int confirm_overwrite(const Console& console, bool& overwrite_all, const std::string* path);

// Reads exactly count bytes or stops the run with the number missing.
template <class Source>
size_t read_exact(Source& file, void* data, size_t count) {
    const size_t got = file.read(data, count);
    if (got < count)
        core::fail("\nError: incomplete input file, can't read " +
                   std::to_string(static_cast<uint32_t>(count - got)) + " bytes\n");
    return count;
}

// Writes exactly count bytes or stops the run with the number not written.
template <class Sink>
size_t write_exact(Sink& file, const void* data, size_t count) {
    const size_t put = file.write(data, count);
    if (put < count)
        core::fail("\nError: impossible to write " +
                   std::to_string(static_cast<uint32_t>(count - put)) + " bytes\n");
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

using core::fatal_error;

}  // namespace vrx
