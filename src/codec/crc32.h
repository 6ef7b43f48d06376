// The one CRC-32 of both programs: that of gzip and zlib (RFC 1952,
// reflected polynomial 0xEDB88320). Its own small library below the archive
// layouts, since the undo record checks its frames with it and the codec
// stands on those layouts.
#pragma once

#include <cstdint>
#include <span>

namespace codec {

// The CRC-32 of bytes, going on from crc (0 to begin).
uint32_t crc32(uint32_t crc, std::span<const uint8_t> bytes);

}  // namespace codec
