#include "words/words.h"

#include <string>

namespace words {

namespace {

std::string number(uint64_t n) {
    return std::to_string(n);
}

// The pack's limit, the same for a rebuild's pack and a compaction's.
std::string beyond_reach(const std::string& pack, const std::string& path) {
    return "\nError: the " + pack + " can't hold " + path +
           ": its chunks would lie beyond 4 GiB, where readers can't reach them\n";
}

// The words of the kinds that stop the run on standard output.
std::string out_text(const core::Error& error) {
    using Kind = core::ErrorKind;
    const std::string& path = error.path;
    switch (error.kind) {
        case Kind::input_incomplete:
            // The count as a 32-bit number, as every message of a short read gives it.
            return "\nError: incomplete input file, can't read " +
                   number(static_cast<uint32_t>(error.first)) + " bytes\n";
        case Kind::output_short:
            return "\nError: impossible to write " + number(static_cast<uint32_t>(error.first)) +
                   " bytes\n";
        case Kind::file_too_big:
            return "\nError: the file " + path + " is too big to be stored (" +
                   number(error.first) + " bytes)\n";
        case Kind::pack_full:
            return beyond_reach("pack", path);
        case Kind::compacted_pack_full:
            return beyond_reach("compacted pack", path);
        case Kind::name_too_long:
            return "\nError: the input filename is longer than how much supported\n";
        case Kind::name_too_long_utf8:
            return "\nError: the input filename is longer than 255 bytes in UTF-8\n";
        case Kind::chunk_size_zero:
            return "\nError: the ZDX archive gives a chunk size of 0\n";
        case Kind::entry_too_large:
            return "\nError: the entry " + path + " is too large (chunk size " +
                   number(error.first) + ", stored size " + number(error.second) + ")\n";
        case Kind::entry_chunks_short:
            return "\nError: the chunks of " + path + " hold fewer bytes (" + number(error.first) +
                   ") than its stored size (" + number(error.second) + ")\n";
        case Kind::entry_beyond_pack:
            return "\nError: the entry " + path + " claims " + number(error.first) +
                   " bytes, more than the whole pack holds (" + number(error.second) + ")\n";
        case Kind::chain_overrun:
            // Both as signed 32-bit numbers, which a chain past 2 GiB wraps.
            return "\nError: the data to read (" +
                   std::to_string(static_cast<int32_t>(error.first)) +
                   ") is bigger than how much expected (" +
                   std::to_string(static_cast<int32_t>(error.second)) + ")\n";
        case Kind::chunk_unreachable:
            return "\nError: the chunk " + number(error.first) + " of " + path +
                   " would begin beyond 4 GiB in the pack\n";
        case Kind::codec_setup:
            return "\nError: zlib initialization error\n";
        case Kind::codec_overflow:
            return "\nError: the compressed data does not fit in its container\n";
        case Kind::codec_invalid:
            return "\nError: invalid compression\n";
        case Kind::codec_too_large:
            return "\nError: the container holds " + number(error.first) +
                   " raw bytes, more than the " + number(error.second) +
                   " that can be decoded in one piece\n";
        case Kind::codec_stream:
            return "\nError: the compressed zlib/deflate input is wrong or incomplete (" +
                   std::to_string(error.code) + ")\n";
        case Kind::system:
        case Kind::out_of_memory:
        case Kind::write_failed:
            break;
    }
    return "\nError: unknown failure\n";
}

}  // namespace

core::Fatal word(const core::Error& error) {
    using Kind = core::ErrorKind;
    switch (error.kind) {
        case Kind::system:
        case Kind::write_failed:
            return {core::system_error_text(error.path, error.reason), core::Fatal::Stream::err};
        case Kind::out_of_memory:
            return {core::out_of_memory_text(), core::Fatal::Stream::err};
        default:
            return {out_text(error), core::Fatal::Stream::out};
    }
}

}  // namespace words
