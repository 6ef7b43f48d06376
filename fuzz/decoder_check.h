// Extraction's decoder against zlib alone, for the fuzz targets: the same
// bytes, or the same outcome and status. The one difference allowed is a
// stream that zlib refuses and libdeflate takes (it reads some reserved codes
// as valid), whose trailer - the CRC-32 and size of libdeflate's bytes -
// stands behind it, as the decoder requires before it takes those bytes.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "codec/codec.h"
#include "format/format.h"
#include "fuzz_check.h"

inline bool trailer_vouches(std::span<const uint8_t> container, std::span<const uint8_t> raw) {
    uint8_t trailer[8];
    const uLong crc = crc32(0L, raw.data(), static_cast<uInt>(raw.size()));
    format::store_le32(trailer, static_cast<uint32_t>(crc));
    format::store_le32(trailer + 4, static_cast<uint32_t>(raw.size()));
    return std::search(container.begin(), container.end(), trailer, trailer + 8) != container.end();
}

inline void check_same_outcome(const codec::Outcome& fast, const codec::Outcome& reference,
                               std::span<const uint8_t> container) {
    if (fast.ok() && !reference.ok()) {
        FUZZ_CHECK(reference.kind == codec::Outcome::Kind::stream_failed);
        FUZZ_CHECK(trailer_vouches(container, fast.bytes));
        return;
    }
    FUZZ_CHECK(fast.kind == reference.kind);
    if (!fast.ok()) {
        FUZZ_CHECK(fast.zlib == reference.zlib);
        return;
    }
    FUZZ_CHECK(fast.bytes.size() == reference.bytes.size());
    FUZZ_CHECK(fast.bytes.empty() ||
               std::memcmp(fast.bytes.data(), reference.bytes.data(), fast.bytes.size()) == 0);
}
