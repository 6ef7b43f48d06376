// The undo record that vrxpatch keeps beside the pair ("ResBank.vrx.undo"):
// what it takes to put the pair back as it was before each run.
//
// File: the magic "VRXPUNDO", then frames, appended one at a time:
//   tag      4 bytes  "STEP" (a run that changed the pair) or "UNDO" (an
//                     undo of the step before it has begun)
//   length   u32      bytes of the body
//   body
//   check    u32      CRC-32 (codec::crc32) of tag, length and body
// A frame that runs past the end of the file or fails its check ends the
// record: a kill while it was appended left it torn, and what follows is
// not read. An "UNDO" frame stands only behind a "STEP" and at the end.
//
// STEP body:
//   before   the pair before the run: index length u64, pack length u64,
//            CRC-32 of the index u32
//   after    the pair as the run left it, the same three fields
//   count    u32, then that many regions of the index that the run
//            overwrote, each with the old bytes:
//              offset u64, length u32, kind u8, then for kind 0 (raw) the
//              length bytes, for kind 1 (fill) the one byte they all held
// Taking a step back: the index as it is now, each region written back in
// order, then cut to the old length; the pack cut to its old length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "format/format.h"

namespace format {

inline constexpr std::array<uint8_t, 8> kUndoMagic = {'V', 'R', 'X', 'P', 'U', 'N', 'D', 'O'};
inline constexpr std::array<uint8_t, 4> kStepTag = {'S', 'T', 'E', 'P'};
inline constexpr std::array<uint8_t, 4> kUndoTag = {'U', 'N', 'D', 'O'};
// Tag, length and check around a body.
inline constexpr size_t kFrameOverhead = 12;
// A region's offset, length and kind, in front of its bytes.
inline constexpr size_t kRegionHead = 13;

// What a record tells of a pair.
struct PairState {
    uint64_t index_length = 0;
    uint64_t pack_length = 0;
    uint32_t index_crc = 0;
    bool operator==(const PairState&) const = default;
};

// Bytes of the index before a run overwrote them: either the bytes
// themselves, or one value that all of them held (the reserve tail's 0xFF).
struct UndoRegion {
    uint64_t offset = 0;
    uint32_t length = 0;
    std::optional<uint8_t> fill;
    Bytes bytes;  // length bytes, when no fill

    // The region of old[offset, offset + length), in the short form where it fits.
    static UndoRegion of(ByteView old, uint64_t offset, uint32_t length);
};

struct UndoStep {
    PairState before;
    PairState after;
    std::vector<UndoRegion> regions;  // written back in this order
};

// One frame found in a record file, with where it lies in the file.
struct UndoFrame {
    size_t begin = 0;
    size_t end = 0;
    bool marker = false;  // an "UNDO" frame; otherwise step holds the step
    UndoStep step;
};

struct UndoRecord {
    bool has_magic = false;  // false: the file is no undo record (nothing else is read)
    std::vector<UndoFrame> frames;
    size_t valid_end = 0;  // behind the last whole frame (or the magic): the rest is torn
};

// Reads a record file's bytes; never fails, since anything past the last
// whole frame is left out.
UndoRecord parse_undo_record(ByteView file);

Bytes undo_step_frame(const UndoStep& step);
Bytes undo_marker_frame();

// Whether the step can be taken back over an index of current_length
// bytes: it is of the step's after length, no shorter than the old one, and
// every region lies inside it. The index before the step is then the
// current one with the regions written back in order, cut to the old length
// (an OverlaidSource of format/pieces.h), and the caller checks it against
// step.before.index_crc.
bool step_fits(uint64_t current_length, const UndoStep& step);
// The index before the step from the index as the step left it, held
// whole; nullopt when the step does not fit it.
std::optional<Bytes> restore_index(ByteView current, const UndoStep& step);

}  // namespace format
