// The rollback note: what a run needs to undo its appending after a kill.
// A run notes the pack's length, synced, before its first append and removes
// the note after the index commit; the next run that finds a note cuts the
// pack back to what its index reaches.
#include "pair/rollback_note.h"
#include "vrxpatch/game_folder.h"
#include "vrxpatch/pair_guard.h"

namespace patch {

void recover_interrupted_run(platform::File& pack, uint32_t chunk_total) {
    if (!platform::entry_exists(kNoteName)) return;
    const std::optional<uint64_t> old_length = pair::read_note(kNoteName);
    const int64_t length = pack.size();
    if (length < 0) stop(failed("stat", kPackName));
    // The run that left the note committed its index or it did not: either
    // way the current index's chunk_total says where the pointed-at records
    // end. Records behind them are the interrupted run's.
    const uint64_t reach = uint64_t{chunk_total} * format::kChunkRecord;
    const uint64_t have = static_cast<uint64_t>(length);
    if (have < reach) return;  // check_pack refuses; the note stays
    // Records behind may be a rebuild's new pack, not this run's appending.
    if (have > reach) refuse_if_rebuild_left(length, chunk_total);
    const std::string reach_text = std::to_string(reach);
    if (old_length && *old_length > reach)
        stop(std::string(kNoteName) + ": the pack held " + std::to_string(*old_length) +
             " bytes before the interrupted run, but " + kIndexName + " reaches only " +
             reach_text + ": the index is older than that run's; restore both files from a " +
             "backup");
    if (!old_length && have != reach)
        stop(std::string(kNoteName) + " is not a note of vrxpatch, and " + kPackName +
             " is longer than the " + reach_text + " bytes that " + kIndexName +
             " reaches: if no other program wrote to it, cut " + kPackName + " back to " +
             reach_text + " bytes, delete " + kNoteName + " and run again");
    if (have > reach && (!pack.truncate(static_cast<int64_t>(reach)) || !pack.sync()))
        stop(failed("truncate", kPackName));
    if (!platform::remove_file(kNoteName)) stop(failed("remove", kNoteName));
}

void write_note(int64_t pack_length) {
    stop_on_error([&] { pair::write_note(kNoteName, static_cast<uint64_t>(pack_length)); });
}

bool remove_note() {
    return platform::remove_file(kNoteName);
}

}  // namespace patch
