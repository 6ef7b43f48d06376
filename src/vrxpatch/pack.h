// Pack appending: each staged file's lone container copied to the end of
// the pack as chunk records.
#pragma once

#include <array>
#include <cstdint>

#include "format/format.h"
#include "platform/platform.h"
#include "vrxpatch/staging.h"

namespace patch {

// Holds one record's buffers, reused for every record of the run.
struct RecordBuffers {
    std::array<uint8_t, format::kChunkData> read_buffer{};
    std::array<uint8_t, format::kChunkRecord> record{};
};

// Appends the staged file's container to the pack, at its current position,
// as chunk records numbered from first. Throws when a read or write falls
// short.
ImportResult append_container(platform::File& pack, RecordBuffers& buffers, const StagedFile& file,
                              uint32_t first);

}  // namespace patch
