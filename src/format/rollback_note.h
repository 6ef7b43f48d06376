// The rollback note that vrxpatch keeps beside the pack while it appends:
// 16 bytes, the magic "VRXPNOTE" and the pack's length before the run as a
// u64. Anything else (a note cut short by a kill while it was written) is
// not a note.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "format/format.h"

namespace format {

// The note's name is the pack's with this behind it.
inline constexpr const char* kNoteSuffix = ".rollback";

inline constexpr std::array<uint8_t, 8> kNoteMagic = {'V', 'R', 'X', 'P', 'N', 'O', 'T', 'E'};
inline constexpr size_t kNoteSize = kNoteMagic.size() + 8;

inline std::array<uint8_t, kNoteSize> note_bytes(uint64_t old_pack_length) {
    std::array<uint8_t, kNoteSize> out{};
    for (size_t i = 0; i < kNoteMagic.size(); ++i) out[i] = kNoteMagic[i];
    store_le64(out.data() + kNoteMagic.size(), old_pack_length);
    return out;
}

// The old pack length a note holds, or nullopt when the bytes are no note.
inline std::optional<uint64_t> parse_note(ByteView bytes) {
    if (bytes.size() != kNoteSize) return std::nullopt;
    for (size_t i = 0; i < kNoteMagic.size(); ++i)
        if (bytes[i] != kNoteMagic[i]) return std::nullopt;
    return load_le64(bytes.data() + kNoteMagic.size());
}

}  // namespace format
