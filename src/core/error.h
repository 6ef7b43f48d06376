// What went wrong below the two programs, as a value: its kind and its
// facts, never its words. The programs word it (src/words) and choose the
// stream; the layers below only raise it or carry it to the thread that
// decides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace core {

// Each kind names the facts of Error it fills; the others stay empty.
enum class ErrorKind : uint8_t {
    system,         // path: what a system call failed on; reason: the system's words
    out_of_memory,  // none
    // A write or sync that fell short, told apart from a failed read so that
    // a damaged input is never blamed for it. path: the output; reason: the
    // system's words.
    write_failed,
    input_incomplete,  // first: the bytes missing from an input read
    output_short,      // first: the bytes a sink with no path did not take
    file_too_big,      // path: a file to be stored; first: its size
    // The pack of a rebuild (pack_full) or of a compaction (compacted_pack_full)
    // would reach past 4 GiB with the chunks of path: a file or an entry.
    pack_full,
    compacted_pack_full,
    name_too_long,       // none: an index name of more units than a name holds
    name_too_long_utf8,  // none: an index name of more than 255 bytes in UTF-8
    chunk_size_zero,     // none: the index's header gives chunks of 0 bytes
    entry_too_large,     // path: the entry; first: the chunk size; second: its stored size
    entry_chunks_short,  // path: the entry; first: what its chunks hold; second: its stored size
    entry_beyond_pack,   // path: the entry; first: its stored size; second: what the pack holds
    chain_overrun,       // first: the bytes gathered and the next chunk's; second: stored size
    chunk_unreachable,   // path: the entry; first: the chunk beyond 4 GiB
    codec_setup,         // none: the codec could not be set up, for a reason besides memory
    codec_overflow,      // none: an encoding that outgrew its container
    codec_invalid,       // none: stored bytes that are no container
    codec_too_large,     // first: a container's raw size; second: the most decoded at once
    codec_stream,        // code: the status zlib gave for a stream it refused
    // The pair's outputs and lock (src/pair).
    output_is_folder,     // path: an output that a folder stands at
    pair_busy,            // path: the pack; first: its holder, 0 unknown, else 1 + platform::Writer
    pair_keeps_changing,  // path: the pack, renamed over each time its lock was taken
    old_output_kept,      // path: an output a rollback left new; other: where its old file is kept
    old_output_lost,      // path: an output a rollback left new, its old file not kept
    // path: a file the caller named; other: the step that failed on it, as a
    // verb ("create", "write", "rename", "remove", "sync the folder of");
    // reason: the system's words.
    step_failed,
};

struct Error {
    ErrorKind kind = ErrorKind::system;
    std::string path{};    // the file, folder or entry the failure is about
    std::string other{};   // a second name or text fact, where the kind has one
    std::string reason{};  // the system's or a library's own description
    uint64_t first = 0;    // the numbers of the kind, in the order it names them
    uint64_t second = 0;
    uint64_t third = 0;
    int64_t code = 0;                 // a library's status code
    std::vector<Error> follow_ups{};  // what came of it, each worded behind it
};

// Stops the work at hand with error; it reaches the deciding thread, or main.
[[noreturn]] void raise(Error error);
// A failed system call on path, with the system's reason for it.
[[noreturn]] void raise_system(std::string path);
// The same for a write or sync of path: a write_failed.
[[noreturn]] void raise_write_failed(std::string path);
[[noreturn]] void raise_out_of_memory();

}  // namespace core
