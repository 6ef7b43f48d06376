// The rollback note: what a run needs to undo its appending after a kill.
// A run notes the pack's length, synced, before its first append and removes
// the note after the index commit; the next run that finds a note cuts the
// pack back to what its index reaches.
#include <array>

#include "format/rollback_note.h"
#include "vrxpatch/game_folder.h"
#include "vrxpatch/pair_guard.h"

namespace patch {

namespace {

// The old pack length of the note, or nullopt when it is no note (a kill
// while it was written leaves it short).
std::optional<uint64_t> read_note() {
    auto note = platform::File::open(kNoteName, platform::File::Mode::read);
    if (!note) return std::nullopt;
    std::array<uint8_t, format::kNoteSize + 1> bytes{};
    const size_t got = note->read(bytes.data(), bytes.size());
    return format::parse_note(format::ByteView(bytes.data(), got));
}

}  // namespace

void recover_interrupted_run(platform::File& pack, uint32_t chunk_total) {
    if (!platform::entry_exists(kNoteName)) return;
    const std::optional<uint64_t> old_length = read_note();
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
    auto note = platform::File::open(kNoteName, platform::File::Mode::create_new);
    if (!note) stop(failed("create", kNoteName));
    const auto bytes = format::note_bytes(static_cast<uint64_t>(pack_length));
    if (note->write(bytes.data(), bytes.size()) != bytes.size() || !note->sync() ||
        !note->close()) {
        const std::string error = failed("write", kNoteName);
        note->close();
        platform::remove_file(kNoteName);
        stop(error);
    }
    // The note must outlive a power loss as surely as the records behind it.
    if (!platform::sync_folder_of(kNoteName)) {
        const std::string error = failed("sync the folder of", kNoteName);
        platform::remove_file(kNoteName);
        stop(error);
    }
}

bool remove_note() {
    return platform::remove_file(kNoteName);
}

}  // namespace patch
