#include "codec/codec.h"

#include <zlib.h>

#include <algorithm>

#ifdef VRX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "codec/crc32.h"
#include "format/format.h"

namespace codec {

// A container or its raw bytes, at most the size limit less one, fits one buffer.
static_assert(core::Buffer::kLimit == format::kSizeLimit - 1);

struct Codec::Streams {
    z_stream deflater{};
    z_stream inflater{};
    bool deflater_ready = false;
    bool inflater_ready = false;
    uint64_t inflate_room = 0;  // raw bytes a piecewise inflate may still make
#ifdef VRX_HAVE_LIBDEFLATE
    libdeflate_decompressor* fast = nullptr;
    bool fast_tried = false;  // made when first wanted; without it zlib decodes alone
#endif
    ~Streams() {
        if (deflater_ready) deflateEnd(&deflater);
        if (inflater_ready) inflateEnd(&inflater);
#ifdef VRX_HAVE_LIBDEFLATE
        if (fast) libdeflate_free_decompressor(fast);
#endif
    }
};

namespace {
Outcome failed(Outcome::Kind kind, int zlib) {
    return {kind, zlib, {}};
}

// What the 8 trailer bytes (none when the bytes end before them) say of the
// crc and size of the raw bytes decoded: nothing when they vouch for them.
std::optional<TrailerMismatch> trailer_verdict(const uint8_t* trailer, uint32_t crc,
                                               uint64_t size) {
    TrailerMismatch found;
    found.crc = crc;
    found.size = size;
    if (!trailer) {
        found.trailer_missing = true;
        return found;
    }
    found.trailer_crc = format::load_le32(trailer);
    found.trailer_size = format::load_le32(trailer + 4);
    if (found.trailer_crc != crc || found.trailer_size != size) return found;
    return std::nullopt;
}

std::optional<TrailerMismatch> trailer_verdict(std::span<const uint8_t> bytes, uint64_t trailer_at,
                                               uint32_t crc, uint64_t size) {
    const bool held = bytes.size() >= trailer_at + format::kContainerTrailerSize;
    return trailer_verdict(held ? bytes.data() + trailer_at : nullptr, crc, size);
}

// Stored bytes held whole, as one piece.
class OnePiece : public StoredPieces {
  public:
    explicit OnePiece(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    std::span<const uint8_t> next() override {
        if (given_) return {};
        given_ = true;
        return bytes_;
    }
    std::span<const uint8_t> whole() override { return bytes_; }

  private:
    std::span<const uint8_t> bytes_;
    bool given_ = false;
};

// The trailer's bytes at trailer_at of the stored bytes, from the piece at
// piece_at on and the pieces after it; false when the bytes end first.
bool read_trailer(StoredPieces& stored, std::span<const uint8_t> piece, uint64_t piece_at,
                  uint64_t trailer_at, uint8_t (&trailer)[format::kContainerTrailerSize]) {
    size_t have = 0;
    while (have < sizeof trailer) {
        const uint64_t want = trailer_at + have;
        if (want >= piece_at + piece.size()) {
            piece_at += piece.size();
            piece = stored.next();
            if (piece.empty()) return false;
            continue;
        }
        const auto from = static_cast<size_t>(want - piece_at);
        const size_t n = std::min(sizeof trailer - have, piece.size() - from);
        std::copy_n(piece.data() + from, n, trailer + have);
        have += n;
    }
    return true;
}
}  // namespace

bool Outcome::out_of_memory() const {
    return kind == Kind::setup_failed && zlib == Z_MEM_ERROR;
}

bool raw_size_fits(uint64_t n) {
    return format::kContainerHeaderSize + compression_room(n) < format::kSizeLimit;
}

Codec::Codec() : streams_(std::make_unique<Streams>()) {}
Codec::~Codec() = default;

Outcome Codec::deflate_begin() {
    z_stream& z = streams_->deflater;
    if (!streams_->deflater_ready) {
        const int status = deflateInit2(&z, kDeflateLevel, Z_DEFLATED, kWindowBits, kMemoryLevel,
                                        Z_DEFAULT_STRATEGY);
        if (status != Z_OK) return failed(Outcome::Kind::setup_failed, status);
        streams_->deflater_ready = true;
    } else {
        deflateReset(&z);
    }
    return {};
}

Outcome Codec::deflate_piece(std::span<const uint8_t> in, bool finish, std::span<uint8_t> window,
                             const Emit& emit) {
    z_stream& z = streams_->deflater;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    // Without a flush in between, how the input is cut and the output room
    // don't change the stream: zlib gives the same bytes as in one call.
    for (;;) {
        z.next_out = window.data();
        z.avail_out = static_cast<uInt>(window.size());
        const int status = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
            return failed(Outcome::Kind::stream_failed, status);
        const size_t made = window.size() - z.avail_out;
        if (made) emit(window.first(made));
        if (status == Z_STREAM_END) return {};
        if (status == Z_BUF_ERROR && made == 0 && finish)
            return failed(Outcome::Kind::stream_failed, status);
        // Room left over: the input is used up, and the stream wants more.
        if (z.avail_out != 0 && !finish) return {};
    }
}

Outcome Codec::inflate_raw(std::span<const uint8_t> in, uint8_t* out, size_t room) {
    if (const Outcome begun = inflate_begin(room); !begun.ok()) return begun;
    z_stream& z = streams_->inflater;
    // zlib refuses a null output pointer even for zero room.
    uint8_t spare = 0;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out ? out : &spare;
    z.avail_out = out ? static_cast<uInt>(room) : 0;
    const int status = inflate(&z, Z_FINISH);
    if (status != Z_STREAM_END) return failed(Outcome::Kind::stream_failed, status);
    return {Outcome::Kind::ok, status, {out, out ? z.total_out : 0}, z.total_in};
}

Outcome Codec::inflate_begin(uint64_t room) {
    z_stream& z = streams_->inflater;
    if (!streams_->inflater_ready) {
        const int status = inflateInit2(&z, kWindowBits);
        if (status != Z_OK) return failed(Outcome::Kind::setup_failed, status);
        streams_->inflater_ready = true;
    }
    inflateReset(&z);
    streams_->inflate_room = room;
    return {};
}

Outcome Codec::inflate_piece(std::span<const uint8_t> in, bool last, std::span<uint8_t> window,
                             const Emit& emit) {
    z_stream& z = streams_->inflater;
    uint64_t& room = streams_->inflate_room;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    // zlib's output does not depend on how its room is cut: the one call
    // into room bytes stops where the total reaches room, and so do these.
    // Z_FINISH on a call that cannot end the stream only keeps a window.
    uint8_t spare = 0;
    for (;;) {
        const auto give = static_cast<size_t>(std::min<uint64_t>(window.size(), room));
        z.next_out = give ? window.data() : &spare;
        z.avail_out = static_cast<uInt>(give);
        const int status = inflate(&z, Z_FINISH);
        const size_t made = give - z.avail_out;
        room -= made;
        if (made) emit(window.first(made));
        if (status == Z_STREAM_END) return {Outcome::Kind::ok, status, {}, z.total_in};
        if (status != Z_OK && status != Z_BUF_ERROR)
            return failed(Outcome::Kind::stream_failed, status);
        // The piece is used up: the next one goes on from what zlib holds.
        if (z.avail_in == 0 && !last) return {Outcome::Kind::ok, Z_OK, {}};
        // A full window says nothing of the input: zlib may still hold bits
        // or the rest of a match, so the next window goes on (an empty
        // window would make no headway).
        if (z.avail_out == 0 && made != 0 && room != 0) continue;
        // The total room is used, or zlib wants input after the last piece:
        // the one call ends here too.
        return failed(Outcome::Kind::stream_failed, Z_BUF_ERROR);
    }
}

Outcome Codec::decode_container(std::span<const uint8_t> bytes, core::Buffer& out) {
    return decode_container(bytes, format::inspect_container(bytes), out);
}

Outcome Codec::decode_container(std::span<const uint8_t> bytes, const format::ContainerView& view,
                                core::Buffer& out) {
    switch (view.kind) {
        case format::ContainerView::Kind::invalid:
            return failed(Outcome::Kind::not_a_container, 0);
        case format::ContainerView::Kind::raw:
            core::grow_buffer(out, bytes.size());
            std::copy(bytes.begin(), bytes.end(), out.data());
            return {Outcome::Kind::ok, 0, {out.data(), bytes.size()}};
        case format::ContainerView::Kind::container:
            break;
    }
    if (view.raw_size > core::Buffer::kLimit)
        return {Outcome::Kind::too_large, 0, {}, 0, view.raw_size};
    core::grow_buffer(out, view.raw_size);
    const Outcome raw = inflate_raw(bytes.subspan(view.data_start),
                                    view.raw_size ? out.data() : nullptr, view.raw_size);
    if (!raw.ok()) return raw;
    const std::span<const uint8_t> made(out.data(), raw.bytes.size());
    return {Outcome::Kind::ok,
            raw.zlib,
            made,
            raw.used,
            0,
            trailer_verdict(bytes, view.data_start + raw.used, crc32(0, made), made.size())};
}

bool Codec::fast_ready() {
#ifdef VRX_HAVE_LIBDEFLATE
    if (!streams_->fast_tried) {
        streams_->fast = libdeflate_alloc_decompressor();
        streams_->fast_tried = true;
    }
    return streams_->fast != nullptr;
#else
    return false;
#endif
}

std::optional<std::span<const uint8_t>> Codec::fast_decode(
    [[maybe_unused]] std::span<const uint8_t> bytes,
    [[maybe_unused]] const format::ContainerView& view, [[maybe_unused]] core::Buffer& out) {
#ifdef VRX_HAVE_LIBDEFLATE
    // Too large to hold: zlib's outcome, streamed, stands.
    if (!fast_ready() || view.raw_size > core::Buffer::kLimit) return std::nullopt;
    core::grow_buffer(out, view.raw_size);
    uint8_t spare = 0;
    uint8_t* raw = view.raw_size ? out.data() : &spare;
    size_t used_in = 0;
    size_t produced = 0;
    const std::span<const uint8_t> stream = bytes.subspan(view.data_start);
    // libdeflate takes a few streams that zlib refuses (the reserved
    // literal/length codes 286 and 287, read as length 258, among others):
    // its bytes are taken only when the trailer behind the stream vouches
    // for them.
    if (libdeflate_deflate_decompress_ex(streams_->fast, stream.data(), stream.size(), raw,
                                         view.raw_size, &used_in,
                                         &produced) == LIBDEFLATE_SUCCESS &&
        !trailer_verdict(stream, used_in, crc32(0, {raw, produced}), produced))
        return std::span<const uint8_t>(out.data(), view.raw_size ? produced : 0);
#endif
    return std::nullopt;
}

Outcome Codec::decode(std::span<const uint8_t> bytes, const format::ContainerView& view,
                      core::Buffer& out) {
    switch (view.kind) {
        case format::ContainerView::Kind::invalid:
            return failed(Outcome::Kind::not_a_container, 0);
        case format::ContainerView::Kind::raw:
            return {Outcome::Kind::ok, 0, bytes};
        case format::ContainerView::Kind::container:
            break;
    }
    if (const auto raw = fast_decode(bytes, view, out)) return {Outcome::Kind::ok, 0, *raw};
    // zlib decides: the outcome and its status code are its own.
    return decode_container(bytes, view, out);
}

Outcome Codec::decode_pieces(std::span<const uint8_t> bytes, const format::ContainerView& view,
                             std::span<uint8_t> window, RawSink& sink, core::Buffer& whole) {
    OnePiece stored(bytes);
    return decode_pieces(stored, bytes.size(), view, window, sink, whole);
}

Outcome Codec::decode_pieces(StoredPieces& stored, uint64_t size, const format::ContainerView& view,
                             std::span<uint8_t> window, RawSink& sink, core::Buffer& whole) {
    switch (view.kind) {
        case format::ContainerView::Kind::invalid:
            return failed(Outcome::Kind::not_a_container, 0);
        case format::ContainerView::Kind::raw:
            for (auto piece = stored.next(); !piece.empty(); piece = stored.next())
                sink.take(piece);
            return {Outcome::Kind::ok, 0, {}};
        case format::ContainerView::Kind::container:
            break;
    }
    if (const Outcome begun = inflate_begin(view.raw_size); !begun.ok()) return begun;
    uint32_t crc = 0;
    uint64_t made = 0;
    const Emit emit = [&](std::span<const uint8_t> raw) {
        crc = crc32(crc, raw);
        made += raw.size();
        sink.take(raw);
    };
    // The stream goes to zlib a piece at a time, the head skipped; the last
    // piece ends it or fails, as the one call over the whole would.
    uint64_t at = 0;  // stored bytes before the piece
    std::span<const uint8_t> piece;
    Outcome outcome;
    for (;;) {
        piece = stored.next();
        const uint64_t end = at + piece.size();
        const bool last = piece.empty() || end >= size;
        const auto skip = static_cast<size_t>(std::min<uint64_t>(
            piece.size(), view.data_start - std::min<uint64_t>(at, view.data_start)));
        if (skip == piece.size() && !last) {
            at = end;
            continue;
        }
        outcome = inflate_piece(piece.subspan(skip), last, window, emit);
        if (!outcome.ok() || outcome.zlib == Z_STREAM_END) break;
        at = end;
    }
    if (outcome.ok()) {
        uint8_t trailer[format::kContainerTrailerSize];
        const bool held = read_trailer(stored, piece, at, view.data_start + outcome.used, trailer);
        outcome.mismatch = trailer_verdict(held ? trailer : nullptr, crc, made);
        return outcome;
    }
    // The rare stream that only libdeflate takes is held whole, as decode() holds it.
    if (!fast_ready() || view.raw_size > core::Buffer::kLimit) return outcome;
    if (const auto raw = fast_decode(stored.whole(), view, whole)) {
        sink.restart();
        if (!raw->empty()) sink.take(*raw);
        return {Outcome::Kind::ok, 0, {}};
    }
    return outcome;
}

}  // namespace codec
