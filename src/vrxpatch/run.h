// vrxpatch: imports the files staged under ICLO_TMP into ResBank.vrx /
// ResBank.zdx in place. The user usually has no other copy, so the pair stays
// whole whatever fails: scan and check the pair, the index read in pieces and
// never held whole; disable the staged names' old entries in changes held in
// memory over it; have child vrx runs make the lone containers in the
// work folder; note the pack's length in ResBank.vrx.rollback, then append
// the new records; write the new index beside the old one and rename it over
// it (what undoes the run appended to ResBank.vrx.undo, synced, just
// before); remove the note. Before the append nothing on disk changes, and a
// kill later leaves the old or the new index whole; the next run that finds
// the note cuts the pack back to what the index reaches. All of it runs
// under the pack's exclusive lock, the one a rebuild takes; ICLO_TMP is only
// read.
//
// --dry-run scans and searches as a run does, without the lock, and changes
// nothing. --undo takes the last run back from the undo record under the
// same lock and with the same note: the old index is written beside and
// renamed over the index, and only then is the pack cut back.
#pragma once

#include "core/output.h"

namespace patch {

enum class Mode { patch, dry_run, undo };

// main reads these once, from the command line and the environment, and
// passes them down.
struct Settings {
    Mode mode = Mode::patch;
    unsigned children = 1;  // child vrx runs at a time
};

// Runs the whole program but its command line and returns the exit status.
int run_vrxpatch(const core::Output& output, const Settings& settings);

}  // namespace patch
