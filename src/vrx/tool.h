// The modes of vrx and what each one is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/settings.h"
#include "engine/compaction.h"
#include "engine/decode_pipeline.h"
#include "platform/platform.h"
#include "vrx/command_line.h"
#include "vrx/console.h"
#include "vrx/extract_ledger.h"

namespace vrx {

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

// An archive file a rebuild writes, left out of its folder scan: the
// temporary file and the old output it is to replace.
struct RebuildOutput {
    std::string name;                     // the output's file name without folders
    platform::FileIdentity old_identity;  // the file at its place now, if any
    std::string temp_name;
    platform::FileIdentity temp_identity;
};
RebuildOutput rebuild_output(const std::string& path, const std::string& temp_path);

// What a rebuild of a pair uses.
struct BuildRun {
    const Console& console;
    unsigned workers = 0;  // encoding threads beside the calling one
    // The FILETIME of every stamp it writes; the system time when unset.
    std::optional<uint64_t> build_time;
    bool sync = true;  // outputs synced as they grow
    const std::vector<RebuildOutput>& outputs;
};

// Rebuilds a pair from the current directory; the number of files packed.
int32_t build_pair(const BuildRun& run, platform::File& pack, platform::File& index);
// Turns the file at input into one lone container; 1.
int32_t build_lone(const Console& console, platform::File& out, const std::string& input);

// Writes the live entries of the pair pack + index into the new pair
// pack_out + index_out, telling what it drops; build_time and sync as a
// rebuild's.
engine::Compaction compact(const Console& console, std::optional<uint64_t> build_time, bool sync,
                           platform::File& pack, platform::File& index, platform::File& pack_out,
                           platform::File& index_out);
// The summary of a compaction, once its pair is in place.
void say_compacted(const Console& console, const engine::Compaction& done);

// The whole program: banner to summary; the exit status. settings: the
// environment's, read by main.
int run_vrx(const std::vector<std::string>& args, Console console, std::FILE* err,
            const core::Settings& settings);

}  // namespace vrx
