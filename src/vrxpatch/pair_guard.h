// The pair guard: what keeps the pair whole while a run or an undo changes
// it. The pair's lock, held for the whole run; the checks that the pack and
// the index belong together; the rollback note that lets the next run cut
// back the records of a run that was killed; and the index's commit, written
// beside it and renamed over it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "format/format.h"
#include "format/pieces.h"
#include "pair/lock.h"
#include "platform/platform.h"

namespace patch {

// A run holds the pair's files in this from its lock to its end.
struct PairFiles {
    pair::Lock lock;  // on the pack, for the whole run: the pair's
    platform::File pack;
    platform::File index;
};

// Stops the run when the pack, the index or the undo record is a link.
void refuse_links();
// Stops the run when the pack or the index is missing: it is not in the
// game folder.
void refuse_missing_pair();
// Takes the pair's lock and checks that the pair's files can be replaced;
// stops the run when it can't. It is taken before the pack is opened.
void lock_pair(pair::Lock& lock);
// Open the pack for reading and writing, and the index for reading; each
// stops the run when it can't.
platform::File open_pack();
platform::File open_index();

// Writes the size bytes of the new index, read from source in pieces as
// they are written, beside the index and renames it over it; the index file
// is closed first.
void commit_index(format::ByteSource& source, size_t size, platform::File& index);

// Gives "ResBank.vrx: its length L is not the index's chunk_total ...", the
// start of every refusal of a pack of another length than the index gives.
std::string pack_length_text(int64_t length, uint32_t chunk_total);
// Says why the pack's length does not fit the index, or gives nullopt when
// it does.
std::optional<std::string> pack_fault(int64_t length, uint32_t chunk_total);
// Stops the run on a pack of another length than the index gives: with
// fault as the text, or naming what a stopped rebuild left beside the pair.
[[noreturn]] void refuse_pack(int64_t length, uint32_t chunk_total, const std::string& fault);
// Returns the pack's length when it is the one the index gives, and stops
// the run otherwise.
int64_t check_pack(platform::File& pack, uint32_t chunk_total);
// Stops the run, naming them, when a rebuild that was stopped left
// temporary files of the pair beside it: the pack may be that rebuild's,
// and cutting it back would lose it.
void refuse_if_rebuild_left(int64_t length, uint32_t chunk_total);
// Under the pair's lock, once the pair is found whole (the pack as long as
// the index's chunk_total records): removes the temporary files of the pair
// that killed writers left, such as the old pack's second name that a
// rebuild killed after its renames keeps, as large as that pack. Beside a
// pair that does not fit it removes nothing: they may hold its other half.
// Stops the run, with nothing changed, when a live rebuild holds one.
void remove_killed_leftovers(int64_t pack_length, uint32_t chunk_total);

// Finds the note of a run that was killed, cuts the pack back to what the
// index's chunk_total reaches and removes the note; throws when the note and
// the pair don't fit together.
void recover_interrupted_run(platform::File& pack, uint32_t chunk_total);
// Creates the note (exclusively) with the pack's length, synced. Throws.
void write_note(int64_t pack_length);
// Removes the note once the pack is as the index says.
bool remove_note();
// Cuts the pack back to its length before the run, reopening it; false when
// that fails.
bool restore_pack(platform::File& pack, int64_t length);

}  // namespace patch
