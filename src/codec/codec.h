// The container codec: raw bytes to a container (raw deflate at level 1
// between the 22-byte head and the CRC-32/size trailer) and back, the
// trailer checked against the bytes decoded. Each of the two zlib streams
// (and libdeflate's decompressor, where the build has it) is made once and
// reset for every later use. Not reentrant: one Codec per thread. It prints
// nothing: every call hands back how it ended, and the caller words the
// message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "codec/crc32.h"
#include "core/buffer.h"
#include "format/format.h"

namespace codec {

// The stream settings of every container the game's own tools write.
inline constexpr int kDeflateLevel = 1;
inline constexpr int kWindowBits = -15;  // raw deflate, 32 KiB window
inline constexpr int kMemoryLevel = 9;

// Room for the compressed stream and the 8-byte trailer.
inline uint64_t compression_room(uint64_t n) {
    return n + n / 1000 + 21;
}
// Longest raw input: its room, with the 22-byte head in front, must stay
// below the size limit.
bool raw_size_fits(uint64_t n);

// A decoded container whose trailer doesn't vouch for the raw bytes: the
// bytes are still the container's, and the caller says so.
struct TrailerMismatch {
    bool trailer_missing = false;  // the bytes end before the 8 trailer bytes
    uint32_t crc = 0;              // of the decoded bytes
    uint32_t trailer_crc = 0;
    uint64_t size = 0;  // decoded bytes
    uint32_t trailer_size = 0;
};

// How a codec call ended.
struct Outcome {
    enum class Kind {
        ok,
        not_a_container,  // the bytes break the acceptance rules
        too_large,        // raw_size is more than one buffer holds
        setup_failed,     // a zlib stream could not be made
        stream_failed,    // deflate or inflate did not reach the stream's end
    };
    Kind kind = Kind::ok;
    int zlib = 0;                      // zlib's return code, when zlib failed
    std::span<const uint8_t> bytes{};  // the container, or the raw bytes, when ok
    uint64_t used = 0;                 // input an inflate took up to the stream's end, when ok
    uint32_t raw_size = 0;             // the container's raw size, when too_large
    // A container decoded (ok) whose trailer disagrees with its raw bytes.
    std::optional<TrailerMismatch> mismatch{};

    bool ok() const { return kind == Kind::ok; }
    // Whether zlib failed for want of memory.
    bool out_of_memory() const;
};

// Where the raw bytes of a container decoded piece by piece go as they come.
class RawSink {
  public:
    virtual ~RawSink() = default;
    virtual void take(std::span<const uint8_t> raw) = 0;
    // The bytes taken so far are void: the raw bytes start again.
    virtual void restart() = 0;
};

// The stored bytes of a container as they come, a piece at a time, in
// order. Its calls may stop the run with an error of their own, which goes
// through the codec as it is.
class StoredPieces {
  public:
    virtual ~StoredPieces() = default;
    // The next bytes; empty once every byte has come.
    virtual std::span<const uint8_t> next() = 0;
    // Every stored byte at once, for the rare stream only libdeflate takes.
    virtual std::span<const uint8_t> whole() = 0;
};

class Codec {
  public:
    Codec();
    ~Codec();
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;

    // The raw bytes through zlib alone, left at the start of out, with the
    // trailer's verdict on them. Bytes without the magic come back as they
    // are (copied to out); raw bytes beyond core::Buffer::kLimit are too
    // large to be held whole (decode_pieces streams them).
    Outcome decode_container(std::span<const uint8_t> bytes, core::Buffer& out);
    // The same, with the bytes' header parsed already (view is theirs).
    Outcome decode_container(std::span<const uint8_t> bytes, const format::ContainerView& view,
                             core::Buffer& out);

    // Extraction's decoding: with libdeflate where the build has it, since
    // any correct decoder gives the same bytes, but its bytes count only
    // when the trailer behind the stream vouches for them; otherwise zlib
    // decodes again (decode_container), and its outcome and its status
    // stand, its bytes too where the trailer disagrees (mismatch tells).
    // Bytes without the magic are the raw bytes themselves, not copied.
    Outcome decode(std::span<const uint8_t> bytes, const format::ContainerView& view,
                   core::Buffer& out);
    // The same decoding piece by piece: a container's raw bytes go from
    // zlib to sink as each window fills, never held whole, with the bytes,
    // outcome, status and trailer verdict that decode() gives. A stream zlib
    // refuses goes whole to libdeflate, into whole, as in decode(); should
    // its trailer vouch for those bytes, sink restarts and takes them. Other
    // bytes go to sink as decode() gives them.
    Outcome decode_pieces(std::span<const uint8_t> bytes, const format::ContainerView& view,
                          std::span<uint8_t> window, RawSink& sink, core::Buffer& whole);
    // The same with the stored bytes too in pieces, size of them in all
    // (view is that of their head): only the whole-stream fallback holds
    // them whole. A raw container's pieces go to sink as they come. Reads
    // no further than the trailer.
    Outcome decode_pieces(StoredPieces& stored, uint64_t size, const format::ContainerView& view,
                          std::span<uint8_t> window, RawSink& sink, core::Buffer& whole);

    // One finishing inflate call that must reach the stream's end; the raw
    // bytes produced.
    Outcome inflate_raw(std::span<const uint8_t> in, uint8_t* out, size_t room);

    // Piecewise compression of one raw stream, the very bytes of one
    // finishing deflate call over the whole input: deflate_begin(), then
    // deflate_piece() with each piece in turn, finish set on the last. The
    // output is handed to emit as it comes, a window's worth at a time.
    using Emit = std::function<void(std::span<const uint8_t>)>;
    Outcome deflate_begin();
    Outcome deflate_piece(std::span<const uint8_t> in, bool finish, std::span<uint8_t> window,
                          const Emit& emit);

    // Piecewise decoding of one raw stream, with the outcome and bytes of one
    // inflate_raw call over it into room bytes: inflate_begin(room), then
    // inflate_piece() per piece (last set on the final one) until a call ends
    // the stream or fails; the bytes go to emit as they come.
    Outcome inflate_begin(uint64_t room);
    Outcome inflate_piece(std::span<const uint8_t> in, bool last, std::span<uint8_t> window,
                          const Emit& emit);

  private:
    // libdeflate's raw bytes in out, when the trailer behind the stream
    // vouches for them; nullopt where the build has no libdeflate.
    // Whether the build has libdeflate and its decompressor could be made.
    bool fast_ready();
    std::optional<std::span<const uint8_t>> fast_decode(std::span<const uint8_t> bytes,
                                                        const format::ContainerView& view,
                                                        core::Buffer& out);

    struct Streams;
    std::unique_ptr<Streams> streams_;
};

}  // namespace codec
