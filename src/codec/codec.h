// The container codec: raw bytes to a container (raw deflate at level 1
// between the 22-byte head and the CRC-32/size trailer) and back. Each of the
// two zlib streams is made once and reset for every later use; the container
// area only grows. Not reentrant: one Codec per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/buffer.h"

namespace codec {

// Longest raw input: its compression room n + n/1000 + 21, with the 22-byte
// head in front, must stay below 2^31.
bool raw_size_fits(uint64_t n);
// Room for the compressed stream and the 8-byte trailer.
inline uint64_t compression_room(uint64_t n) {
    return n + n / 1000 + 21;
}

class Codec {
  public:
    Codec();
    ~Codec();
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;

    // The whole container for the raw bytes, valid until the next call.
    // The raw size must satisfy raw_size_fits.
    std::span<const uint8_t> encode_container(std::span<const uint8_t> raw);
    // Raw bytes left at the start of out, or -1 when the bytes break the
    // acceptance rules. Bytes without the magic come back as they are.
    int64_t decode_container(std::span<const uint8_t> bytes, core::Buffer& out);

    // One finishing deflate call; the stream bytes written.
    size_t deflate_raw(const uint8_t* in, size_t n, uint8_t* out, size_t room);
    // One finishing inflate call that must reach the stream's end; the raw
    // bytes produced.
    size_t inflate_raw(const uint8_t* in, size_t n, uint8_t* out, size_t room);

  private:
    struct Streams;
    std::unique_ptr<Streams> streams_;
    core::Buffer area_;
};

}  // namespace codec
