// The index patch: the index file, read in pieces and never held whole, and
// the changes a run lays over it. The old entries of the staged names are
// disabled, the new entries written behind the last counted one, and the
// header set to the importer's values; the pair sees none of it until the
// patched index is committed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/output.h"
#include "format/format.h"
#include "format/pieces.h"
#include "format/undo_record.h"
#include "platform/platform.h"
#include "vrxpatch/staging.h"

namespace patch {

// Every new entry carries this fixed FILETIME, three times; the header
// stamps follow from it by the rebuild's formula.
inline constexpr uint64_t kImportFiletime = 0x01D62A6128647C1FULL;

// The pseudo-random source of disabled names. It is never seeded, so every
// run draws the same sequence. Each draw is one of the kDisabledByteValues
// offsets from kDisabledByteMin, all equally likely.
class DrawSource {
  public:
    uint32_t next() {
        // minstd is fixed to the bit by the C++ standard, so the sequence is the
        // same on every platform; rejection keeps the 60 values uniform.
        constexpr uint32_t kRange = std::minstd_rand::max() - std::minstd_rand::min() + 1;
        constexpr uint32_t kLimit = kRange - kRange % format::kDisabledByteValues;
        for (;;) {
            const uint32_t v = static_cast<uint32_t>(engine_() - std::minstd_rand::min());
            if (v < kLimit) return v % format::kDisabledByteValues;
        }
    }

  private:
    std::minstd_rand engine_;
};

// The index file and what the run has learnt of it and changed over it.
struct IndexPatch {
    std::unique_ptr<format::ByteSource> file;         // the index file as read; never written
    size_t length = 0;                                // bytes of the index file (at least a header)
    format::IndexHeader header;                       // as read
    size_t entries_end = format::IndexHeader::kSize;  // behind the last counted entry
    std::optional<uint32_t> file_crc;                 // of the index file, once walked
    DrawSource draws;
    std::vector<format::UndoRegion> disabled;  // each disabled name's old bytes
    // The patched index: the file with these new bytes laid over it in
    // order, patched_length bytes long.
    std::vector<format::UndoRegion> changes;
    size_t patched_length = 0;
};

// Takes the index file's length and header and reads it from the file from
// then on; checks nothing.
void load_index(IndexPatch& index, platform::File& file);
// Reads the index from bytes held in memory, which outlive it.
void load_index(IndexPatch& index, format::ByteView bytes);

// The patched index, read in pieces; it reads index.file and index.changes.
format::OverlaidSource patched(IndexPatch& index);

// Refuses a header the run would not keep; prints the [got] tag line and
// walks the counted entries.
void check_index(IndexPatch& index, const core::Output& output);

// Walks the file_count entries of the index to find where they end, and
// takes the file's checksum on the way; throws when they run past its end.
void walk_index(IndexPatch& index);

// Disables, in the patched index, the first counted entry not yet disabled by
// this patch whose whole name is the staged path under either mask; prints
// the [found] tag line with its offset and keeps the name's old bytes in
// index.disabled. Returns whether an entry was disabled. It walks the whole
// index: disable_old_entries walks it once for all staged files.
bool disable_old_entry(IndexPatch& index, const core::Output& output, const StagedFile& file);

// Runs disable_old_entry for every staged file in scan order, before_each
// (when given) called just before each; then, in scan order, for each one that
// disabled none but matches an entry still live in another letter case, an
// "\nAlert: ..." line on the error stream that names both: that entry stays
// live (the match is exact, as the game's own tools make it). Returns the
// number of entries disabled.
size_t disable_old_entries(IndexPatch& index, const core::Output& output,
                           const std::vector<StagedFile>& staged,
                           const std::function<void(const StagedFile&)>& before_each = nullptr);

// Gives the UTF-8 form of a masked name (its terminator may be left out),
// for messages.
std::string name_for_messages(const uint8_t* data, size_t size);

// Writes the new entry into the patched index behind the last counted entry.
void append_entry(IndexPatch& index, const StagedFile& file, const ImportResult& result,
                  uint32_t first);

// Sets the header of the patched index to the importer's values.
void rewrite_header(IndexPatch& index, uint32_t chunk_total, uint32_t file_count);

}  // namespace patch
