// The run of vrx: its context and its two modes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "core/buffer.h"
#include "engine/encode_pipeline.h"
#include "engine/entry_reader.h"
#include "engine/pair_lock.h"
#include "platform/platform.h"
#include "vrx/command_line.h"
#include "vrx/console.h"

namespace vrx {

// Threads of an extraction: the machine's cores, at most 16, or the number
// in the environment variable VRX_THREADS.
unsigned default_extract_threads();

// Everything one run of vrx shares between its operations.
struct ToolContext {
    RunOptions options;
    Console console;
    bool overwrite_all = false;
    Encoder encoder;             // the rebuild's, on the calling thread
    format::Bytes spill_buffer;  // records of a file it streams to the pack
    unsigned encode_threads = default_encode_threads();
    // Files a rebuild wrote to the pack before its scan had ended.
    size_t written_while_scanning = 0;
    // The FILETIME of every stamp a rebuild writes; the system time when unset.
    std::optional<uint64_t> build_time;
    // Threads of an extraction or dry run: 1 is the plain sequential run.
    unsigned extract_threads = default_extract_threads();
    // Entries whose raw size is above this are decoded in pieces as they
    // are written, never held decoded whole.
    uint64_t stream_above = kStreamAbove;
    // The archive files being written, left out of the folder scan: the
    // temporary file and the old output it is to replace.
    struct OutputFile {
        std::string name;                     // the output's file name without folders
        platform::FileIdentity old_identity;  // the file at its place now, if any
        std::string temp_name;
        platform::FileIdentity temp_identity;
    };
    std::vector<OutputFile> outputs;
    void add_output(const std::string& path, const std::string& temp_path);
    // A pair rebuild's, held to the end of the run; a lone container takes
    // none (one rename puts it in place, so two writers can't mix it).
    PairLock pair_lock;
};

// Lists or extracts a pair; the number of stored files.
int32_t extract_pair(ToolContext& ctx, platform::File& pack, platform::File& index);
// Lists or extracts a lone container file; 1.
int32_t extract_lone(ToolContext& ctx, platform::File& input);

// Rebuilds a pair from the current directory; the number of files packed.
int32_t build_pair(ToolContext& ctx, platform::File& pack, platform::File& index);
// Turns the file at input into one lone container; 1.
int32_t build_lone(ToolContext& ctx, platform::File& out, const std::string& input);

// The whole program: banner to summary; the exit status.
int run_vrx(const std::vector<std::string>& args, Console console, std::FILE* err);

}  // namespace vrx
