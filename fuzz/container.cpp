// Container bytes as they come from a pack or a lone container file: the
// acceptance rules, then decoding through one codec that serves every input,
// as a run's codec serves every resource.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "codec/codec.h"
#include "core/buffer.h"
#include "format/format.h"
#include "fuzz_check.h"
#include "support/in_memory.h"

namespace {
// raw_size may legitimately ask for up to 2 GiB of output; the fuzzer looks
// for faults in parsing, not for the memory limit.
constexpr uint32_t kLargestOutput = 16u << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static codec::Codec codec;
    static core::Buffer out;
    const std::span<const uint8_t> bytes(data, size);

    const format::ContainerView view = format::inspect_container(bytes);
    switch (view.kind) {
        case format::ContainerView::Kind::invalid:
            break;
        case format::ContainerView::Kind::raw:
            FUZZ_CHECK(size >= 14 && !format::has_magic(bytes));
            break;
        case format::ContainerView::Kind::container:
            FUZZ_CHECK(format::has_magic(bytes));
            FUZZ_CHECK(view.data_start >= format::kContainerHeaderSize && view.data_start <= size);
            if (view.raw_size > kLargestOutput) return 0;
            break;
    }

    const codec::Outcome decoded = codec.decode_container(bytes, out);
    switch (view.kind) {
        case format::ContainerView::Kind::invalid:
            FUZZ_CHECK(decoded.kind == codec::Outcome::Kind::not_a_container);
            break;
        case format::ContainerView::Kind::raw:
            FUZZ_CHECK(decoded.ok() && decoded.bytes.size() == size);
            FUZZ_CHECK(std::memcmp(out.data(), data, size) == 0);
            break;
        case format::ContainerView::Kind::container:
            // A bad stream is the run's orderly stop, never a fault.
            FUZZ_CHECK(decoded.ok() || decoded.kind == codec::Outcome::Kind::stream_failed);
            FUZZ_CHECK(!decoded.ok() || decoded.bytes.size() <= view.raw_size);
            break;
    }

    // Piecewise, in windows of an odd size, the stream whole or cut into
    // pieces: the outcome and bytes of the one call.
    if (view.kind == format::ContainerView::Kind::container) {
        const std::span<const uint8_t> stream = bytes.subspan(view.data_start);
        for (const size_t piece : {stream.size(), size_t{7}}) {
            std::vector<uint8_t> pieces;
            uint8_t window[4099];
            const size_t window_size = piece == 7 ? 13 : sizeof window;
            FUZZ_CHECK(codec.inflate_begin(view.raw_size).ok());
            codec::Outcome piecewise;
            for (size_t at = 0;;) {
                const size_t n = std::min(piece, stream.size() - at);
                const bool last = at + n == stream.size();
                piecewise =
                    codec.inflate_piece(stream.subspan(at, n), last, {window, window_size},
                                        [&](std::span<const uint8_t> raw) {
                                            FUZZ_CHECK(raw.size() <= window_size);
                                            pieces.insert(pieces.end(), raw.begin(), raw.end());
                                        });
                at += n;
                // Z_OK asks for the next piece, which the last one never does.
                if (!piecewise.ok() || piecewise.zlib != Z_OK) break;
                FUZZ_CHECK(!last);
            }
            FUZZ_CHECK(piecewise.kind == decoded.kind);
            if (decoded.ok()) {
                FUZZ_CHECK(pieces.size() == decoded.bytes.size());
                FUZZ_CHECK(pieces.empty() ||
                           std::memcmp(pieces.data(), decoded.bytes.data(), pieces.size()) == 0);
            } else {
                FUZZ_CHECK(piecewise.zlib == decoded.zlib);
            }
        }
    }

    // The same bytes as raw data must come back through a container whole.
    if (size <= (1u << 20)) {
        // The codec's piecewise deflate, in windows of an odd size, gives the
        // stream of one call.
        std::vector<uint8_t> streamed;
        uint8_t window[4099];
        FUZZ_CHECK(codec.deflate_begin().ok());
        FUZZ_CHECK(codec
                       .deflate_piece(bytes, true, window,
                                      [&](std::span<const uint8_t> piece) {
                                          streamed.insert(streamed.end(), piece.begin(),
                                                          piece.end());
                                      })
                       .ok());
        FUZZ_CHECK(streamed == test::deflate_whole(bytes));
        const std::vector<uint8_t> container = test::container_of(bytes);
        FUZZ_CHECK(container.size() <= 22 + codec::compression_room(size));
        FUZZ_CHECK(format::load_le32(container.data() + 8) == size);
        core::Buffer back;
        const codec::Outcome round = codec.decode_container(container, back);
        FUZZ_CHECK(round.ok() && round.bytes.size() == size);
        FUZZ_CHECK(size == 0 || std::memcmp(back.data(), data, size) == 0);
    }
    return 0;
}
