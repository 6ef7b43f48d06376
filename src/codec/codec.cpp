#include "codec/codec.h"

#include <zlib.h>

#include <string>

#include "core/fatal.h"
#include "format/format.h"

namespace codec {

struct Codec::Streams {
    z_stream deflater{};
    z_stream inflater{};
    bool deflater_ready = false;
    bool inflater_ready = false;
    ~Streams() {
        if (deflater_ready) deflateEnd(&deflater);
        if (inflater_ready) inflateEnd(&inflater);
    }
};

namespace {
[[noreturn]] void init_failed(int status) {
    if (status == Z_MEM_ERROR) core::fatal_out_of_memory();
    core::fail("\nError: zlib initialization error\n");
}
}  // namespace

bool raw_size_fits(uint64_t n) {
    return format::kContainerHeaderSize + compression_room(n) < 0x80000000ULL;
}

Codec::Codec() : streams_(std::make_unique<Streams>()) {}
Codec::~Codec() = default;

size_t Codec::deflate_raw(const uint8_t* in, size_t n, uint8_t* out, size_t room) {
    z_stream& z = streams_->deflater;
    if (!streams_->deflater_ready) {
        const int status = deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        if (status != Z_OK) init_failed(status);
        streams_->deflater_ready = true;
    } else {
        deflateReset(&z);
    }
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(room);
    // The room is sized so that level 1 always ends within it; should it
    // not, stop rather than hand out a cut stream.
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        core::fail("\nError: the compressed data does not fit in its container\n");
    return z.total_out;
}

size_t Codec::inflate_raw(const uint8_t* in, size_t n, uint8_t* out, size_t room) {
    z_stream& z = streams_->inflater;
    if (!streams_->inflater_ready) {
        const int status = inflateInit2(&z, -15);
        if (status != Z_OK) init_failed(status);
        streams_->inflater_ready = true;
    }
    inflateReset(&z);
    // zlib refuses a null output pointer even for zero room.
    uint8_t spare = 0;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out ? out : &spare;
    z.avail_out = out ? static_cast<uInt>(room) : 0;
    const int status = inflate(&z, Z_FINISH);
    if (status != Z_STREAM_END)
        core::fail("\nError: the compressed zlib/deflate input is wrong or incomplete (" +
                   std::to_string(status) + ")\n");
    return z.total_out;
}

std::span<const uint8_t> Codec::encode_container(std::span<const uint8_t> raw) {
    const size_t n = raw.size();
    const size_t room = static_cast<size_t>(compression_room(n));
    core::grow_buffer(area_, format::kContainerHeaderSize + room);
    uint8_t* area = area_.data();
    format::ContainerHeader{static_cast<uint32_t>(n)}.serialize(area);
    // The stream may use the room less the trailer, never more.
    const size_t m = deflate_raw(raw.data(), n, area + format::kContainerHeaderSize,
                                 room - format::kContainerTrailerSize);
    uint8_t* trailer = area + format::kContainerHeaderSize + m;
    uLong crc = crc32(0L, Z_NULL, 0);
    // crc32 takes a 32-bit length; feed large inputs in pieces.
    for (size_t done = 0; done < n;) {
        const size_t piece = std::min<size_t>(n - done, 1u << 30);
        crc = crc32(crc, raw.data() + done, static_cast<uInt>(piece));
        done += piece;
    }
    format::store_le32(trailer, static_cast<uint32_t>(crc));
    format::store_le32(trailer + 4, static_cast<uint32_t>(n));
    return {area, m + format::kContainerOverhead};
}

int64_t Codec::decode_container(std::span<const uint8_t> bytes, core::Buffer& out) {
    const format::ContainerView view = format::inspect_container(bytes);
    switch (view.kind) {
        case format::ContainerView::Kind::invalid:
            return -1;
        case format::ContainerView::Kind::raw:
            core::grow_buffer(out, bytes.size());
            std::copy(bytes.begin(), bytes.end(), out.data());
            return static_cast<int64_t>(bytes.size());
        case format::ContainerView::Kind::container:
            break;
    }
    core::grow_buffer(out, view.raw_size);
    return static_cast<int64_t>(inflate_raw(bytes.data() + view.data_start,
                                            bytes.size() - view.data_start,
                                            view.raw_size ? out.data() : nullptr, view.raw_size));
}

}  // namespace codec
