// The undo record, ResBank.vrx.undo: one step per run that changed the
// pair, and --undo, which takes the last one back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/output.h"
#include "format/format.h"
#include "format/undo_record.h"
#include "vrxpatch/index_patch.h"
#include "vrxpatch/staging.h"

namespace patch {

// place_in_record says where the record stands against the pair as it is.
struct UndoPlace {
    enum class Kind {
        none,    // no step to take back
        stale,   // the pair is not as the last step left it
        top,     // frames[at] left the pair as it is; pending: its undo has begun
        undone,  // the undo of frames[at] is committed, its record not yet cut
    };
    Kind kind = Kind::none;
    size_t at = 0;
    bool pending = false;
    // The bytes of the file that still hold for the pair: a run appends
    // behind them; 0 when it starts the record afresh.
    size_t keep = 0;
};

// A step whose before-state is the pair, at the end, is one that never got
// to its commit (a run killed, or an undo that reached its commit): it
// counts only when a marker says which.
UndoPlace place_in_record(const format::UndoRecord& record, const format::PairState& pair);

// Reads the record file's frames, or gives an empty record when there is
// none. Throws when it can't be read.
format::UndoRecord read_undo_record();

// Gives the pair's state as the index file (before any change) and the pack
// length say.
format::PairState pair_state(IndexPatch& index, int64_t pack_length);

// Appends the frame behind the first keep bytes of the record (made anew,
// with its magic, when keep is 0 or it is missing), synced. Throws.
void append_undo_frame(size_t keep, const format::Bytes& frame);

// Cuts the record back to keep bytes; removes it when no frame is left.
bool cut_undo_record(size_t keep);

// Gives the regions of the patched index that the new entries of the staged
// files and the header will overwrite, then the disabled names: what a step
// needs to take them back. It is called before the entries are appended.
std::vector<format::UndoRegion> regions_to_restore(IndexPatch& index,
                                                   const std::vector<StagedFile>& staged);

// Runs --undo, its time taken from start, and returns the exit status.
// Throws.
int undo_last_run(const core::Output& output, int64_t start);

}  // namespace patch
