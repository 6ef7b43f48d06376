#include "codec/crc32.h"

#include <algorithm>

#ifdef VRX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

namespace codec {

uint32_t crc32(uint32_t crc, std::span<const uint8_t> bytes) {
    // Both libraries give 0 for a null buffer, whatever crc was.
    if (bytes.empty()) return crc;
#ifdef VRX_HAVE_LIBDEFLATE
    // Several times zlib's speed, where libdeflate is at hand.
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
#else
    // zlib takes a 32-bit length a call.
    constexpr size_t kMostPerCall = 1u << 30;
    uLong value = crc;
    while (!bytes.empty()) {
        const size_t n = std::min(bytes.size(), kMostPerCall);
        value = ::crc32(value, bytes.data(), static_cast<uInt>(n));
        bytes = bytes.subspan(n);
    }
    return static_cast<uint32_t>(value);
#endif
}

}  // namespace codec
