// The rollback note that a writer in place keeps beside the pack while it
// appends (its bytes: format/rollback_note.h): written and synced, with its
// folder, before the first append, and removed once the index says what the
// pack holds. A run that finds one cuts the pack back to what its index
// reaches; a rebuild's commit removes it with the old pack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pair {

// Where the note of the pack at pack_path lies.
std::string note_path(const std::string& pack_path);

// Creates the note at path, exclusively, holding the pack's length before
// the run, synced, and syncs its folder: it must outlive a power loss as
// surely as the records behind it. Raises step_failed ("create", "write" or
// "sync the folder of") with no note left behind.
void write_note(const std::string& path, uint64_t old_pack_length);

// The old pack length the note at path holds, or nullopt when there is none
// or it is no note (a kill while it was written leaves it short).
std::optional<uint64_t> read_note(const std::string& path);

}  // namespace pair
