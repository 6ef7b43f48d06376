// The pair guard: the lock, the checks that the pack and the index belong
// together, and the index's commit. The rollback note is in rollback.cpp.
#include "vrxpatch/pair_guard.h"
#include "pair/leftovers.h"
#include "pair/output.h"
#include "vrxpatch/game_folder.h"

namespace patch {

// The pair is changed in place: a link would carry the change to its target,
// and the index's rename would cut the link off from the pack it names. The
// undo record is appended to in place too.
void refuse_links() {
    for (const char* name : {kPackName, kIndexName, kUndoName})
        if (platform::is_link(name))
            stop(std::string(name) + ": a link; vrxpatch changes the pair and its undo record " +
                 "in place and never writes through a link: put the file itself in the game " +
                 "folder");
}

// A run outside the game folder finds no pair: the message says where to
// run it, not what the system could not open.
void refuse_missing_pair() {
    for (const char* name : {kPackName, kIndexName})
        if (!platform::entry_exists(name))
            stop(std::string("no ") + name +
                 " here: run vrxpatch in the game folder, the one that holds " + kPackName +
                 " and " + kIndexName);
}

// One writer at a time: a second run would number its records from the same
// chunk_total, and a rebuild would put a pair of its own under the patch.
// Taken before the pack is opened, so that the pack opened is the one locked,
// and under the folder lock that a rebuild renames its pack under, so that
// it is never the old pack's lock, taken while the new one is put in place.
void lock_pair(pair::Lock& lock) {
    const auto refuse_unreplaceable = [](const char* name, bool in_place) {
        if (auto refused = words::unreplaceable_text(name, platform::replaceable(name, in_place)))
            stop(*refused);
    };
    switch (lock.lock_in_place(kPackName)) {
        case platform::FileLock::Result::locked:
            // Found now, not at the commit after all the work: the pack and
            // the undo record are written in place, the index renamed over.
            refuse_unreplaceable(kPackName, true);
            refuse_unreplaceable(kIndexName, false);
            refuse_unreplaceable(kUndoName, true);
            return;
        case platform::FileLock::Result::busy:
            stop(std::string(kPackName) + ": " + words::pair_busy_text(lock.holder()));
        case platform::FileLock::Result::missing:
            stop(failed("open", kPackName));
        case platform::FileLock::Result::failed:
            stop(failed("lock", kPackName));
    }
}

platform::File open_pack() {
    auto pack = platform::File::open(kPackName, platform::File::Mode::read_write);
    if (!pack) stop(failed("open", kPackName));
    return std::move(*pack);
}

// Opened under the lock, so that it is the index the last run committed; it
// is only read, and replaced by a rename at the end.
platform::File open_index() {
    auto index = platform::File::open(kIndexName, platform::File::Mode::read);
    if (!index) stop(failed("open", kIndexName));
    return std::move(*index);
}

std::string pack_length_text(int64_t length, uint32_t chunk_total) {
    return words::pack_length_text(kPackName, length, chunk_total, format::kChunkRecord);
}

void refuse_if_rebuild_left(int64_t length, uint32_t chunk_total) {
    const auto leftovers = pair::rebuild_leftovers(".", "", kPackName, kIndexName);
    if (leftovers.empty()) return;
    stop(pack_length_text(length, chunk_total) + words::leftovers_text(leftovers) +
         ", which may hold the pack that the index belongs with or the index of this pack: "
         "don't cut the pack, which would lose it for good; put the pair back together from "
         "them or from a backup, and run again");
}

void remove_killed_leftovers(int64_t pack_length, uint32_t chunk_total) {
    if (pack_length != int64_t{chunk_total} * format::kChunkRecord) return;
    const auto found =
        pair::killed_writer_leftovers("", kPackName, kIndexName, platform::identity_of(kPackName));
    // Only room on the disk is lost when they stay.
    if (!found) return;
    // A rebuild of a pair that had no pack yet, which would rename its own
    // over this one.
    if (found->live_writer)
        stop(std::string(kPackName) + ": " + words::pair_busy_text(platform::Writer::rebuild));
    for (const std::string& path : found->paths) platform::remove_file(path);
}

// Appending numbers the new records from chunk_total on: a pack of another
// length would give every new entry the wrong chunks.
std::optional<std::string> pack_fault(int64_t length, uint32_t chunk_total) {
    const int64_t expected = static_cast<int64_t>(chunk_total) * format::kChunkRecord;
    if (length == expected) return std::nullopt;
    const std::string text = pack_length_text(length, chunk_total);
    // Without a note nothing says that the records behind are vrxpatch's own.
    if (length > expected)
        return text + ": no entry of " + kIndexName + " points at the records behind " +
               std::to_string(expected) + " bytes, and no " + kNoteName +
               " says they are vrxpatch's; if no other program wrote them, cut " + kPackName +
               " back to " + std::to_string(expected) + " bytes and run again";
    return text + ": records that the index points at are missing; restore both files from a " +
           "backup";
}

void refuse_pack(int64_t length, uint32_t chunk_total, const std::string& fault) {
    // The new pack of a rebuild stopped between its renames, beside the old
    // index: cutting it back to the index's length would make that lasting.
    refuse_if_rebuild_left(length, chunk_total);
    stop(fault);
}

int64_t check_pack(platform::File& pack, uint32_t chunk_total) {
    const int64_t length = pack.size();
    if (length < 0) stop(failed("stat", kPackName));
    if (const auto fault = pack_fault(length, chunk_total))
        refuse_pack(length, chunk_total, *fault);
    return length;
}

void commit_index(format::ByteSource& source, size_t size, platform::File& index) {
    stop_on_error([&] {
        pair::Output temp(kIndexName, kIndexTempName);
        format::for_each_piece(source, size, format::kIndexPiece, [&](format::ByteView piece) {
            if (temp.file().write(piece.data(), piece.size()) != piece.size())
                stop(failed("write", kIndexTempName));
        });
        // Synced whatever VRX_SYNC says, which is the children's: the folder
        // too, so that the new index is durable before the note goes (done by
        // then, a folder that can't be synced is no failure). Windows can't
        // rename over an open file.
        pair::commit({&temp}, {.sync = true, .before_renames = [&] { index.close(); }});
    });
}

// The pack is reopened, because its stream may still hold bytes that the
// failed write could not place.
bool restore_pack(platform::File& pack, int64_t length) {
    pack.close();
    auto reopened = platform::File::open(kPackName, platform::File::Mode::read_write);
    if (!reopened || !reopened->truncate(length) || !reopened->sync()) return false;
    pack = std::move(*reopened);
    return true;
}

}  // namespace patch
