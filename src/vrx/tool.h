// The run of vrx: its context and its two modes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "core/buffer.h"
#include "core/fatal.h"
#include "engine/compaction.h"
#include "engine/decode_pipeline.h"
#include "engine/encode_pipeline.h"
#include "engine/entry_reader.h"
#include "engine/pair_lock.h"
#include "platform/platform.h"
#include "vrx/command_line.h"
#include "vrx/console.h"
#include "vrx/extract_ledger.h"

namespace vrx {

// What a run of vrx was given: its command line's options, the settings of
// its environment, and the tests' seams; set before any file is opened.
struct ToolOptions : RunOptions {
    unsigned encode_threads = engine::default_encode_threads();
    // Threads of an extraction or dry run: 1 is the plain sequential run.
    unsigned extract_threads = engine::default_extract_threads();
    // The FILETIME of every stamp a rebuild writes; the system time when unset.
    std::optional<uint64_t> build_time;
    // Entries whose raw size is above this are decoded in pieces as they
    // are written, never held decoded whole.
    uint64_t stream_above = engine::kStreamAbove;
    // Tests: told at the end of a rebuild's scan how many files were
    // written to the pack while it went on.
    std::function<void(size_t)> on_scan_end;
};

// What a run builds up as it goes.
struct ToolState {
    OverwriteAnswers overwrite;  // who answers, and whether "all" was given
    ExtractTally extracted;      // of a listing or extraction
    engine::Encoder encoder;     // the rebuild's, on the calling thread
    format::Bytes spill_buffer;  // records of a file it streams to the pack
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
    engine::PairLock pair_lock;
    // A pair read: the pack's path made absolute before the run changes
    // folder, for the look for what a stopped rebuild left beside it.
    std::string pack_absolute;
};

// One run of vrx: what it was given, where it talks, what it holds.
struct ToolContext {
    ToolOptions options;
    Console console;
    ToolState state;
};

// What a listing or extraction is given.
struct ExtractOptions {
    RunOptions run;
    unsigned threads = 1;  // 1: the plain sequential run
    // Entries whose raw size is above this are decoded in pieces as they
    // are written, never held decoded whole.
    uint64_t stream_above = engine::kStreamAbove;
};

// What a listing or extraction uses: its options, where it talks, who
// answers its questions, and what it counts.
struct ExtractRun {
    const ExtractOptions& options;
    const Console& console;
    OverwriteAnswers& overwrite;
    ExtractTally& tally;
};

// Lists or extracts a pair; the number of stored files. pack_absolute: the
// pack's path made absolute before the run changed folder, for the look for
// what a stopped rebuild left beside it.
int32_t extract_pair(const ExtractRun& run, platform::File& pack, platform::File& index,
                     const std::string& pack_absolute);
// Lists or extracts a lone container file; 1.
int32_t extract_lone(const ExtractRun& run, platform::File& input);

// Rebuilds a pair from the current directory; the number of files packed.
int32_t build_pair(ToolContext& ctx, platform::File& pack, platform::File& index);
// Turns the file at input into one lone container; 1.
int32_t build_lone(ToolContext& ctx, platform::File& out, const std::string& input);

// Writes the live entries of the pair pack + index into the new pair
// pack_out + index_out, telling what it drops.
engine::Compaction compact(ToolContext& ctx, platform::File& pack, platform::File& index,
                           platform::File& pack_out, platform::File& index_out);
// The summary of a compaction, once its pair is in place.
void say_compacted(const Console& console, const engine::Compaction& done);

// The whole program: banner to summary; the exit status.
int run_vrx(const std::vector<std::string>& args, Console console, std::FILE* err);

}  // namespace vrx
