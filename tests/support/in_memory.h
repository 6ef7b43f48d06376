// Test and fuzz code: the two kinds of entry source over bytes in memory,
// and the oracles that the product's piecewise writers are held against.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "codec/codec.h"
#include "engine/entry_reader.h"
#include "format/format.h"
#include "format/records.h"

namespace test {

class MemorySequence : public engine::SequentialSource {
  public:
    explicit MemorySequence(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    size_t read(void* data, size_t count) override {
        const size_t n = std::min(count, bytes_.size() - at_);
        if (n) std::memcpy(data, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

  private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

class MemoryPack : public engine::PackSource {
  public:
    explicit MemoryPack(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    size_t read_at(uint64_t offset, uint8_t* data, size_t count) const override {
        if (offset >= bytes_.size()) return 0;
        const auto n = static_cast<size_t>(std::min<uint64_t>(count, bytes_.size() - offset));
        std::memcpy(data, bytes_.data() + offset, n);
        return n;
    }

  private:
    std::span<const uint8_t> bytes_;
};

// The raw deflate stream of one zlib call over the whole input, with the
// codec's settings.
inline format::Bytes deflate_whole(std::span<const uint8_t> raw) {
    z_stream z{};
    if (deflateInit2(&z, codec::kDeflateLevel, Z_DEFLATED, codec::kWindowBits, codec::kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    format::Bytes out(static_cast<size_t>(codec::compression_room(raw.size())));
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    out.resize(status == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

// The whole container of the raw bytes: head, deflate_whole's stream, CRC-32
// and size.
inline format::Bytes container_of(std::span<const uint8_t> raw) {
    format::Bytes out(format::kContainerHeaderSize);
    format::ContainerHeader{static_cast<uint32_t>(raw.size())}.serialize(out.data());
    const format::Bytes stream = deflate_whole(raw);
    out.insert(out.end(), stream.begin(), stream.end());
    uint8_t trailer[format::kContainerTrailerSize];
    format::store_le32(trailer,
                       static_cast<uint32_t>(crc32(0L, raw.data(), static_cast<uInt>(raw.size()))));
    format::store_le32(trailer + 4, static_cast<uint32_t>(raw.size()));
    out.insert(out.end(), trailer, trailer + sizeof trailer);
    return out;
}

// Appends the chunk records of one container laid from chunk first on,
// through format::RecordLayer.
inline void lay_container(format::ByteView container, uint32_t first, format::Bytes& out) {
    struct Grow {
        format::Bytes& out;
        uint8_t* next_record() {
            out.resize(out.size() + format::kChunkRecord);
            return out.data() + out.size() - format::kChunkRecord;
        }
    } room{out};
    format::RecordLayer<Grow> layer(room, first);
    layer.put(container);
    layer.end();
}

}  // namespace test
