/*
 * Stores a pack's old length in a small file beside it and reads it back; the bytes are made and
 * parsed by the format functions, file handling and clean-up after failures are done here.
 */
#include "pair/rollback_note.h"

#include <array>

#include "core/error.h"
#include "format/rollback_note.h"
#include "pair/step_error.h"
#include "platform/platform.h"

namespace pair {

std::string note_path(const std::string& pack_path) {
    return pack_path + format::kNoteSuffix;
}

void write_note(const std::string& path, uint64_t old_pack_length) {
    auto note = platform::File::open(path, platform::File::Mode::create_new);
    // A note already at path fails here and stays untouched: the removals below follow only a
    // successful create.
    if (!note) core::raise(step_error(path, "create"));
    const auto bytes = format::note_bytes(old_pack_length);
    if (note->write(bytes.data(), bytes.size()) != bytes.size() || !note->sync() ||
        !note->close()) {
        // Built before the close and removal, which could replace the system's last error text.
        core::Error error = step_error(path, "write");
        note->close();
        platform::remove_file(path);
        core::raise(std::move(error));
    }
    if (!platform::sync_folder_of(path)) {
        core::Error error = step_error(path, "sync the folder of");
        platform::remove_file(path);
        core::raise(std::move(error));
    }
}

std::optional<uint64_t> read_note(const std::string& path) {
    auto note = platform::File::open(path, platform::File::Mode::read);
    if (!note) return std::nullopt;
    // One byte over a note's size, so a longer file doesn't reach parse_note looking like a whole
    // note.
    std::array<uint8_t, format::kNoteSize + 1> bytes{};
    const size_t got = note->read(bytes.data(), bytes.size());
    return format::parse_note(format::ByteView(bytes.data(), got));
}

}  // namespace pair
