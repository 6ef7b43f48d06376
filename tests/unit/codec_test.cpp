#include "codec/codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "codec/crc32.h"
#include "engine/codec_errors.h"
#include "format/format.h"
#include "support/in_memory.h"
#include "test_support.h"

namespace {

using test::Bytes;
using test::bytes_of;
using test::concat;

// zlib's status for a stream that wants more room or more input than it has.
constexpr int64_t kTooMuchData = -5;  // Z_BUF_ERROR

// The raw size decoded, or -1 when the bytes are no container; a failed
// stream stops the run with its error.
int64_t decode_size(codec::Codec& codec, std::span<const uint8_t> bytes, core::Buffer& out) {
    const codec::Outcome outcome = codec.decode_container(bytes, out);
    if (outcome.kind == codec::Outcome::Kind::not_a_container) return -1;
    return static_cast<int64_t>(engine::decoded_or_stop(outcome).size());
}

Bytes decoded(codec::Codec& codec, const Bytes& container) {
    core::Buffer out;
    const int64_t n = decode_size(codec, container, out);
    EXPECT_GE(n, 0);
    if (n <= 0) return {};
    return Bytes(out.data(), out.data() + n);
}

TEST(CompressionRoom, LeavesATenthOfAPercentAnd21Bytes) {
    EXPECT_EQ(codec::compression_room(1000), 1022u);
    EXPECT_EQ(codec::compression_room(999), 1020u);
    EXPECT_EQ(codec::compression_room(0), 21u);
}

TEST(CompressionRoom, RawSizeFitsWhileHeadAndRoomStayBelow2To31) {
    // 22 + n + n/1000 + 21 < 2^31 holds up to n = 2145338266.
    EXPECT_TRUE(codec::raw_size_fits(0));
    EXPECT_TRUE(codec::raw_size_fits(2145338266));
    EXPECT_FALSE(codec::raw_size_fits(2145338267));
    EXPECT_FALSE(codec::raw_size_fits(0xFFFFFFFFu));
}

// ---- encoding ----

TEST(EncodeContainer, EmptyInputGivesThe32ByteContainer) {
    const Bytes expected = concat({bytes_of("ZOAGZIP1"),
                                   {0, 0, 0, 0},
                                   {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x0B},
                                   {0x03, 0x00},
                                   {0, 0, 0, 0},
                                   {0, 0, 0, 0}});
    EXPECT_EQ(test::container_of({}), expected);
}

TEST(EncodeContainer, AbcCarriesItsCrcAndSize) {
    codec::Codec codec;
    const Bytes c = test::container_of(bytes_of("abc"));
    ASSERT_GT(c.size(), 30u);
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 22),
              concat({bytes_of("ZOAGZIP1"),
                      {3, 0, 0, 0},
                      {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x0B}}));
    EXPECT_EQ(Bytes(c.end() - 8, c.end()), (Bytes{0xC2, 0x41, 0x24, 0x35, 0x03, 0x00, 0x00, 0x00}));
    // The stream between head and trailer is what the codec's piecewise
    // deflate makes.
    Bytes stream;
    uint8_t window[7];
    ASSERT_TRUE(codec.deflate_begin().ok());
    ASSERT_TRUE(codec
                    .deflate_piece(bytes_of("abc"), true, window,
                                   [&](std::span<const uint8_t> piece) {
                                       stream.insert(stream.end(), piece.begin(), piece.end());
                                   })
                    .ok());
    EXPECT_EQ(Bytes(c.begin() + 22, c.end() - 8), stream);
}

TEST(EncodeContainer, IncompressibleDataFitsItsRoom) {
    for (size_t n : {1u, 100u, 1000u, 65536u, 200000u}) {
        const Bytes raw = test::random_data(n, static_cast<uint32_t>(n));
        const size_t size = test::container_of(raw).size();
        EXPECT_GT(size, n) << n;
        EXPECT_LE(size, 22 + codec::compression_room(n)) << n;
    }
}

// ---- decoding ----

TEST(DecodeContainer, EmptyContainerAsTheFirstDecodeOfARun) {
    const Bytes empty = test::container_of({});
    codec::Codec reader;  // its inflater has never run
    core::Buffer out;     // no storage yet
    EXPECT_EQ(decode_size(reader, empty, out), 0);
    EXPECT_EQ(out.capacity(), 0);
    EXPECT_EQ(decoded(reader, test::container_of(bytes_of("abc"))), bytes_of("abc"));
    EXPECT_EQ(decode_size(reader, empty, out), 0);
}

TEST(DecodeContainer, AppliesTheAcceptanceRules) {
    codec::Codec codec;
    const Bytes abc = test::container_of(bytes_of("abc"));
    Bytes bad_id2 = abc;
    bad_id2[13] = 0x00;  // 1F 00
    Bytes bad_id1 = abc;
    bad_id1[12] = 0x00;  // 00 8B
    Bytes fextra = abc;
    fextra[15] = 4;  // XLEN read from the stream's first bytes runs far past the end
    fextra[22] = 0xFF;
    fextra[23] = 0xFF;
    const std::pair<const char*, Bytes> invalid[] = {
        {"13 bytes", Bytes(abc.begin(), abc.begin() + 13)},
        {"20 bytes with magic", Bytes(abc.begin(), abc.begin() + 20)},
        {"bad ID2", bad_id2},
        {"bad ID1", bad_id1},
        {"FEXTRA past the end", fextra},
    };
    for (const auto& [what, bytes] : invalid) {
        core::Buffer out;
        EXPECT_EQ(decode_size(codec, bytes, out), -1) << what;
    }
}

TEST(DecodeContainer, ARawSizeNoBufferHoldsIsNamedAsSuch) {
    // A size the format allows, which only a streamed decode can take: never
    // "invalid compression".
    codec::Codec codec;
    Bytes huge = test::container_of(bytes_of("abc"));
    format::store_le32(huge.data() + 8, 0x80000000u);
    core::Buffer out;
    const codec::Outcome outcome = codec.decode_container(huge, out);
    EXPECT_EQ(outcome.kind, codec::Outcome::Kind::too_large);
    const auto error = test::error_of([&] { engine::decoded_or_stop(outcome); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, core::ErrorKind::codec_too_large);
    EXPECT_EQ(error->first, 2147483648u);
    EXPECT_EQ(error->second, 2147483647u);
    EXPECT_EQ(out.capacity(), 0);
}

TEST(DecodeContainer, BytesWithoutTheMagicComeBackUnchanged) {
    codec::Codec codec;
    for (size_t n : {14u, 20u, 5000u}) {
        Bytes raw = test::random_data(n, 9);
        raw[0] = 'z';  // never the magic
        core::Buffer out;
        ASSERT_EQ(decode_size(codec, raw, out), static_cast<int64_t>(n));
        EXPECT_EQ(Bytes(out.data(), out.data() + n), raw);
    }
}

TEST(DecodeContainer, SkipsOptionalGzipFieldsToTheRealStream) {
    codec::Codec codec;
    const Bytes raw = test::mixed_data(20000, 3);
    const Bytes plain = test::container_of(raw);
    const Bytes stream(plain.begin() + 22, plain.end());  // deflate data and trailer

    struct Fields {
        uint8_t flags;
        Bytes between;
    };
    const Fields cases[] = {
        {4, {4, 0, 'A', 'B', 0, 0}},                      // FEXTRA; its data may hold zeros
        {8, concat({bytes_of("anrs\\10359.ani"), {0}})},  // FNAME
        {16, concat({bytes_of("a comment"), {0}})},       // FCOMMENT
        {2, {0x12, 0x34}},                                // FHCRC
        {2 | 4 | 8 | 16, concat({{1, 0, 0}, bytes_of("n"), {0}, bytes_of("c"), {0}, {0, 0}})},
        {0x01 | 0xE0, {}},  // FTEXT and the reserved bits are not looked at
    };
    for (const Fields& f : cases) {
        Bytes head(plain.begin(), plain.begin() + 22);
        head[15] = f.flags;
        EXPECT_EQ(decoded(codec, concat({head, f.between, stream})), raw) << int(f.flags);
    }
}

TEST(DecodeContainer, StreamShorterThanRawSizeGivesWhatItHolds) {
    codec::Codec codec;
    Bytes c = test::container_of(bytes_of("abc"));
    format::store_le32(c.data() + 8, 10);
    core::Buffer out;
    ASSERT_EQ(decode_size(codec, c, out), 3);
    EXPECT_EQ(Bytes(out.data(), out.data() + 3), bytes_of("abc"));
}

TEST(DecodeContainer, StreamLongerThanRawSizeStopsTheRun) {
    codec::Codec codec;
    for (uint32_t claimed : {0u, 2u}) {
        Bytes c = test::container_of(bytes_of("abc"));
        format::store_le32(c.data() + 8, claimed);
        core::Buffer out;
        const auto error = test::error_of([&] { decode_size(codec, c, out); });
        ASSERT_TRUE(error) << claimed;
        EXPECT_EQ(error->kind, core::ErrorKind::codec_stream);
        EXPECT_EQ(error->code, kTooMuchData);
    }
    // The inflater is reset after the failure and serves the next container.
    EXPECT_EQ(decoded(codec, test::container_of(bytes_of("abc"))), bytes_of("abc"));
}

TEST(DecodeContainer, MalformedStreamStopsWithZlibsStatus) {
    codec::Codec codec;
    // BTYPE 11 is a reserved block type.
    const Bytes abc = test::container_of(bytes_of("abc"));
    const Bytes c = concat({Bytes(abc.begin(), abc.begin() + 22), {0xFF, 0xFF}, Bytes(8, 0)});
    core::Buffer out;
    const auto error = test::error_of([&] { decode_size(codec, c, out); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, core::ErrorKind::codec_stream);
    EXPECT_EQ(error->code, -3);  // Z_DATA_ERROR
}

TEST(DecodeContainer, CutStreamStopsTheRun) {
    codec::Codec codec;
    const Bytes c = test::container_of(test::mixed_data(50000, 5));
    const Bytes cut(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(c.size() / 2));
    core::Buffer out;
    const auto error = test::error_of([&] { decode_size(codec, cut, out); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, core::ErrorKind::codec_stream);
    EXPECT_EQ(error->code, kTooMuchData);
}

TEST(DecodeContainer, DamagedTrailerIsNotChecked) {
    codec::Codec codec;
    const Bytes raw = test::mixed_data(3000, 11);
    Bytes c = test::container_of(raw);
    for (size_t i = c.size() - 8; i < c.size(); ++i) c[i] ^= 0x5A;
    EXPECT_EQ(decoded(codec, c), raw);
    // Even with no trailer at all.
    c.resize(c.size() - 8);
    EXPECT_EQ(decoded(codec, c), raw);
}

TEST(Codec, ManyRoundTripsThroughOneCodecAndOneBuffer) {
    // Sizes go up and down so that each stream is reset over leftovers of a
    // larger or smaller job before it; the output buffer only grows, and
    // only for a size larger than all before it.
    const size_t sizes[] = {0,     1, 3,      511, 512,   513,  100000, 7,
                            65536, 0, 300000, 2,   70000, 4096, 1,      250000};
    codec::Codec codec;
    core::Buffer out;
    size_t largest = 0;
    int growths = 0;
    int32_t capacity = 0;
    uint32_t seed = 1;
    for (size_t n : sizes) {
        for (bool random : {false, true}) {
            const Bytes raw = random ? test::random_data(n, seed) : test::mixed_data(n, seed);
            ++seed;
            const Bytes c = test::container_of(raw);
            EXPECT_EQ(format::load_le32(c.data() + 8), n);
            const int64_t got = decode_size(codec, c, out);
            ASSERT_EQ(got, static_cast<int64_t>(n)) << n << (random ? " random" : " mixed");
            if (out.capacity() != capacity) {
                EXPECT_GT(n, largest) << n;
                capacity = out.capacity();
                ++growths;
            }
            largest = std::max(largest, n);
            ASSERT_TRUE(n == 0 || std::equal(raw.begin(), raw.end(), out.data()))
                << n << (random ? " random" : " mixed");
        }
    }
    EXPECT_GE(out.capacity(), static_cast<int32_t>(largest));
    // 1, 3, 511, 766 (room for 512 and 513), 100000, 300000.
    EXPECT_EQ(growths, 6);
}

// ---- piecewise decoding ----

struct Inflated {
    codec::Outcome::Kind kind;
    int zlib;
    Bytes bytes;
};

// The one inflate_raw call into exactly room bytes.
Inflated inflate_once(codec::Codec& codec, const Bytes& stream, size_t room) {
    Bytes out(room);
    const codec::Outcome o = codec.inflate_raw(stream, room ? out.data() : nullptr, room);
    return {o.kind, o.zlib, Bytes(o.bytes.begin(), o.bytes.end())};
}

// The same through inflate_begin and inflate_piece, the stream cut into
// pieces of in_piece bytes and the output into windows of window bytes.
Inflated inflate_in_pieces(codec::Codec& codec, const Bytes& stream, size_t room, size_t in_piece,
                           size_t window) {
    Inflated got{codec::Outcome::Kind::ok, 0, {}};
    const codec::Outcome begun = codec.inflate_begin(room);
    EXPECT_TRUE(begun.ok());
    Bytes area(window);
    const auto emit = [&](std::span<const uint8_t> raw) {
        EXPECT_LE(raw.size(), window);
        got.bytes.insert(got.bytes.end(), raw.begin(), raw.end());
    };
    size_t at = 0;
    for (;;) {
        const size_t n = std::min(in_piece, stream.size() - at);
        const bool last = at + n == stream.size();
        const codec::Outcome o = codec.inflate_piece({stream.data() + at, n}, last, area, emit);
        at += n;
        got.kind = o.kind;
        got.zlib = o.zlib;
        // Z_OK asks for the next piece; anything else ends the stream.
        if (!o.ok() || o.zlib != Z_OK) break;
        EXPECT_FALSE(last);
        if (last) break;
    }
    EXPECT_LE(got.bytes.size(), room);
    return got;
}

TEST(InflatePieces, GivesTheOutcomeAndBytesOfOneCallIntoRawSize) {
    const Bytes raw = test::mixed_data(300000, 17);
    const Bytes noise = test::random_data(70000, 4);
    auto stream_of = [&](const Bytes& r) {
        const Bytes c = test::container_of(r);
        return Bytes(c.begin() + 22, c.end());  // the deflate data and the trailer
    };
    const Bytes stream = stream_of(raw);
    const Bytes noise_stream = stream_of(noise);
    Bytes bad_block = stream;
    bad_block[0] = 0x07;  // a final block of the reserved type 3
    struct Case {
        std::string what;
        Bytes stream;
        size_t room;
    };
    std::vector<Case> cases = {
        {"whole", stream, raw.size()},
        {"stored blocks", noise_stream, noise.size()},
        {"empty", stream_of({}), 0},
        {"longer than its room", stream, raw.size() - 1},
        {"far longer than its room", stream, 1000},
        {"no room at all", stream, 0},
        {"shorter than its room", stream, raw.size() + 5000},
        {"cut", Bytes(stream.begin(), stream.begin() + 40000), raw.size()},
        {"cut, no trailer", Bytes(stream.end() - 8 - 300, stream.end() - 8), raw.size()},
        {"nothing", {}, raw.size()},
        {"reserved block type", bad_block, raw.size()},
    };
    // Damage spread over the stream: data errors, streams that end early or
    // late, and bytes that go wrong quietly.
    for (size_t at = 5; at < stream.size() - 8; at += stream.size() / 23) {
        Bytes damaged = stream;
        damaged[at] ^= 0xA5;
        cases.push_back({"damaged at " + std::to_string(at), damaged, raw.size()});
    }
    codec::Codec one;
    codec::Codec pieces;  // one codec for every case: each begins afresh
    std::set<int> codes;
    for (const Case& c : cases) {
        const Inflated want = inflate_once(one, c.stream, c.room);
        codes.insert(want.zlib);
        for (auto [in_piece, window] : {std::pair<size_t, size_t>{SIZE_MAX, 1 << 20},
                                        {SIZE_MAX, 4096},
                                        {SIZE_MAX, 1},
                                        {1, 300},
                                        {13, 7},
                                        {5000, 65536}}) {
            const Inflated got = inflate_in_pieces(pieces, c.stream, c.room, in_piece, window);
            EXPECT_EQ(got.kind, want.kind) << c.what << " in " << in_piece << " out " << window;
            EXPECT_EQ(got.zlib, want.zlib) << c.what << " in " << in_piece << " out " << window;
            if (want.kind == codec::Outcome::Kind::ok) {
                EXPECT_TRUE(got.bytes == want.bytes)
                    << c.what << " in " << in_piece << " out " << window;
            }
        }
    }
    // The table meets the stream's end, a data error and a cut stream.
    EXPECT_TRUE(codes.count(Z_STREAM_END) && codes.count(Z_DATA_ERROR) && codes.count(Z_BUF_ERROR));
}

TEST(InflatePieces, ALongerStreamFailsWithTheBytesOfItsRoom) {
    codec::Codec codec;
    const Bytes raw = test::mixed_data(100000, 8);
    const Bytes c = test::container_of(raw);
    const Bytes stream(c.begin() + 22, c.end());
    const Inflated got = inflate_in_pieces(codec, stream, 60000, SIZE_MAX, 4096);
    EXPECT_EQ(got.kind, codec::Outcome::Kind::stream_failed);
    EXPECT_EQ(got.zlib, Z_BUF_ERROR);
    // The total is capped at the room, and what came is the stream's start.
    EXPECT_TRUE(got.bytes == Bytes(raw.begin(), raw.begin() + 60000));
}

// A stream without its trailer ends where zlib has read every byte: a
// window filled then may still leave a match or held bits to come out.
TEST(InflatePieces, AFullWindowAtTheEndOfTheInputIsNotACutStream) {
    codec::Codec codec;
    const Bytes raw(1000, 'a');  // a literal, then long matches
    const Bytes container = test::container_of(raw);
    const Bytes stream(container.begin() + 22, container.end() - 8);
    struct Case {
        std::string what;
        Bytes stream;
        size_t room;
    };
    const std::vector<Case> cases = {
        {"whole", stream, raw.size()},
        {"longer than its room", stream, raw.size() - 1},
        {"cut", Bytes(stream.begin(), stream.end() - 1), raw.size()},
    };
    codec::Codec one;
    for (const Case& c : cases) {
        const Inflated want = inflate_once(one, c.stream, c.room);
        for (size_t window : {1, 7, 258, 999}) {
            const Inflated got = inflate_in_pieces(codec, c.stream, c.room, SIZE_MAX, window);
            EXPECT_EQ(got.kind, want.kind) << c.what << " out " << window;
            EXPECT_EQ(got.zlib, want.zlib) << c.what << " out " << window;
            // Failed or not, what came out is the start of the raw bytes.
            EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), raw.begin()))
                << c.what << " out " << window;
            if (want.kind == codec::Outcome::Kind::ok) {
                EXPECT_TRUE(got.bytes == want.bytes) << c.what << " out " << window;
            }
        }
    }
    EXPECT_EQ(inflate_once(one, stream, raw.size()).bytes, raw);
}

// ---- cross-check with gzip ----

bool have_gzip() {
    return std::system("command -v gzip >/dev/null 2>&1") == 0;
}

// Exit status of gzip -dc on the member; its output lands in out_path.
int gunzip(const std::string& member_path, const std::string& out_path) {
    const std::string command = "gzip -dc '" + member_path + "' > '" + out_path + "' 2>/dev/null";
    return std::system(command.c_str());
}

TEST(GzipCrossCheck, ContainerFromOffset12IsAGzipMember) {
    if (!have_gzip()) GTEST_SKIP() << "gzip is not on PATH";
    test::TempDir tmp;
    const std::string member = tmp.str("member.gz");
    const std::string unpacked = tmp.str("unpacked");
    for (const Bytes& raw : {Bytes{}, bytes_of("abc"), test::mixed_data(100 * 1024, 21)}) {
        const auto c = test::container_of(raw);
        test::write_file(member, std::span(c).subspan(12));
        ASSERT_EQ(gunzip(member, unpacked), 0) << raw.size();
        EXPECT_EQ(test::read_file(unpacked), raw) << raw.size();
    }
}

TEST(GzipCrossCheck, GzipNoticesAWrongCrc) {
    // Shows that the check above really has gzip verify the trailer.
    if (!have_gzip()) GTEST_SKIP() << "gzip is not on PATH";
    test::TempDir tmp;
    Bytes c = test::container_of(bytes_of("abc"));
    c[c.size() - 8] ^= 1;
    test::write_file(tmp.str("bad.gz"), std::span(c).subspan(12));
    EXPECT_NE(gunzip(tmp.str("bad.gz"), tmp.str("out")), 0);
}

// Whole or in pieces, the decoding gives the trailer's verdict on the raw
// bytes with them: nothing where it vouches, else what it says and what the
// bytes are.
TEST(Codec, DecodingGivesTheTrailersVerdict) {
    const Bytes raw = test::mixed_data(5000, 3);
    const Bytes good = test::container_of(raw);
    const auto size = static_cast<uint32_t>(raw.size());
    const uint32_t crc = codec::crc32(0, raw);
    auto with_trailer = [&](uint32_t trailer_crc, uint32_t trailer_size) {
        Bytes c = good;
        format::store_le32(c.data() + c.size() - 8, trailer_crc);
        format::store_le32(c.data() + c.size() - 4, trailer_size);
        return c;
    };
    struct Case {
        const char* what;
        Bytes stored;
        std::optional<codec::TrailerMismatch> want;
    };
    const Case cases[] = {
        {"vouches", good, std::nullopt},
        {"other CRC-32", with_trailer(crc ^ 1, size),
         codec::TrailerMismatch{false, crc, crc ^ 1, size, size}},
        {"other size", with_trailer(crc, size + 1),
         codec::TrailerMismatch{false, crc, crc, size, size + 1}},
        {"no trailer", Bytes(good.begin(), good.end() - 8),
         codec::TrailerMismatch{true, crc, 0, size, 0}},
    };
    struct Kept : codec::RawSink {
        Bytes bytes;
        void take(std::span<const uint8_t> piece) override {
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        }
        void restart() override { bytes.clear(); }
    };
    codec::Codec codec;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const format::ContainerView view = format::inspect_container(c.stored);
        core::Buffer out, whole;
        const codec::Outcome zlib_only = codec.decode_container(c.stored, out);
        const codec::Outcome once = codec.decode(c.stored, view, out);
        Kept kept;
        Bytes window(700);
        const codec::Outcome pieces = codec.decode_pieces(c.stored, view, window, kept, whole);
        for (const codec::Outcome* o : {&zlib_only, &once, &pieces}) {
            ASSERT_TRUE(o->ok());
            ASSERT_EQ(o->mismatch.has_value(), c.want.has_value());
            if (!c.want) continue;
            EXPECT_EQ(o->mismatch->trailer_missing, c.want->trailer_missing);
            EXPECT_EQ(o->mismatch->crc, c.want->crc);
            EXPECT_EQ(o->mismatch->trailer_crc, c.want->trailer_crc);
            EXPECT_EQ(o->mismatch->size, c.want->size);
            EXPECT_EQ(o->mismatch->trailer_size, c.want->trailer_size);
        }
        // The bytes stand either way.
        EXPECT_TRUE(std::ranges::equal(once.bytes, raw));
        EXPECT_EQ(kept.bytes, raw);
    }
}

TEST(Crc32, IsGzips) {
    const std::string check = "123456789";
    const std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(check.data()), 9);
    EXPECT_EQ(codec::crc32(0, all), 0xCBF43926u);
    // Continued over two pieces, the same as over the whole.
    EXPECT_EQ(codec::crc32(codec::crc32(0, all.first(4)), all.subspan(4)), 0xCBF43926u);
    // zlib's own over lengths around the words that fast ones take at a time.
    const Bytes data = test::random_data(100003, 7);
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{17},
                     size_t{4096}, data.size()}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(codec::crc32(0, std::span<const uint8_t>(data).first(n)),
                  ::crc32(0, data.data(), static_cast<uInt>(n)));
    }
}

}  // namespace
