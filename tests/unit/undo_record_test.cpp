// The undo record's layout: frames as written read back, a torn or changed
// frame ends the record there, lying sizes inside a whole frame are refused,
// and a step's regions give the old index back.
#include <gtest/gtest.h>

#include <string>

#include "codec/crc32.h"
#include "format/undo_record.h"
#include "test_support.h"

namespace {

using format::Bytes;
using format::ByteView;
using format::PairState;
using format::UndoRecord;
using format::UndoRegion;
using format::UndoStep;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Eight bytes open a record, and the offsets expected below count them, so the first frame begins
// at 8.
Bytes magic() {
    return Bytes(format::kUndoMagic.begin(), format::kUndoMagic.end());
}

// Holds one raw region and one fill, so each frame shows both encodings. The checksums are made
// up, and the fill runs to 100040, past both index lengths the tests pass in. Parsing still takes
// such a step: whether regions fit an index is decided in restore_index.
UndoStep step(uint64_t before_length, uint64_t after_length) {
    UndoStep s;
    s.before = {before_length, 1040, 0x11111111};
    s.after = {after_length, 2080, 0x22222222};
    UndoRegion raw;
    raw.offset = 24;
    raw.length = 4;
    raw.bytes = {1, 2, 3, 4};
    UndoRegion fill;
    fill.offset = 40;
    fill.length = 100000;
    fill.fill = 0xFF;
    s.regions = {raw, fill};
    return s;
}

void expect_same(const UndoStep& a, const UndoStep& b) {
    EXPECT_EQ(a.before, b.before);
    EXPECT_EQ(a.after, b.after);
    // A differing count returns here, before the loop could index past the shorter list. It leaves
    // only this helper; the calling test runs on.
    ASSERT_EQ(a.regions.size(), b.regions.size());
    for (size_t i = 0; i < a.regions.size(); ++i) {
        EXPECT_EQ(a.regions[i].offset, b.regions[i].offset);
        EXPECT_EQ(a.regions[i].length, b.regions[i].length);
        EXPECT_EQ(a.regions[i].fill, b.regions[i].fill);
        EXPECT_EQ(a.regions[i].bytes, b.regions[i].bytes);
    }
}

// A frame around any body, its check made right.
Bytes framed(const std::string& tag, const Bytes& body) {
    Bytes out(tag.begin(), tag.end());
    uint8_t length[4];
    format::store_le32(length, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), length, length + 4);
    out = out + body;
    uint8_t check[4];
    // The check covers tag, length and body, so it is taken before its own four bytes are
    // appended.
    format::store_le32(check, codec::crc32(0, out));
    return out + Bytes(check, check + 4);
}

Bytes u32(uint32_t v) {
    Bytes b(4);
    format::store_le32(b.data(), v);
    return b;
}
Bytes u64(uint64_t v) {
    Bytes b(8);
    format::store_le64(b.data(), v);
    return b;
}
// The two states of a step body.
Bytes states() {
    // Each state takes 8 + 8 + 4 bytes, 40 for the two; the u32 region count behind them makes the
    // 44 fixed bytes of a step's body.
    return u64(30) + u64(0) + u32(7) + u64(40) + u64(520) + u32(8);
}

TEST(UndoRecord, FramesAsWrittenReadBack) {
    const Bytes first = format::undo_step_frame(step(30, 200));
    const Bytes second = format::undo_step_frame(step(200, 400));
    const Bytes file = magic() + first + second + format::undo_marker_frame();
    const UndoRecord record = format::parse_undo_record(file);
    ASSERT_TRUE(record.has_magic);
    ASSERT_EQ(record.frames.size(), 3u);
    expect_same(record.frames[0].step, step(30, 200));
    expect_same(record.frames[1].step, step(200, 400));
    EXPECT_TRUE(record.frames[2].marker);
    // begin and end are offsets in the whole file, magic included. A step frame here takes 12 + 44
    // + 17 + 14 = 87 bytes, so the second runs from 95 to 182.
    EXPECT_EQ(record.frames[1].begin, 8 + first.size());
    EXPECT_EQ(record.frames[1].end, 8 + first.size() + second.size());
    EXPECT_EQ(record.valid_end, file.size());
    // A fill region takes its head and one byte, whatever its length.
    EXPECT_EQ(first.size(), format::kFrameOverhead + 44 + (13 + 4) + (13 + 1));
}

TEST(UndoRecord, ATornOrChangedFrameEndsTheRecord) {
    const Bytes first = format::undo_step_frame(step(30, 200));
    const Bytes second = format::undo_step_frame(step(200, 400));
    const Bytes file = magic() + first + second;
    // Every cut, as a kill during an append leaves it.
    for (size_t cut = 0; cut <= file.size(); ++cut) {
        SCOPED_TRACE(cut);
        const UndoRecord record = format::parse_undo_record(ByteView(file).first(cut));
        // With 87-byte frames, cuts up to 94 leave no whole frame, 95 to 181 leave one and the
        // full 182 bytes leave both. valid_end falls back to the end of the last whole frame, or
        // to 8 when only the magic is whole.
        const size_t whole = cut < 8 + first.size() ? 0 : cut < file.size() ? 1 : 2;
        EXPECT_EQ(record.has_magic, cut >= 8);
        EXPECT_EQ(record.frames.size(), whole);
        EXPECT_EQ(
            record.valid_end,
            cut < 8 ? 0 : 8 + (whole > 0 ? first.size() : 0) + (whole > 1 ? second.size() : 0));
    }
    // Every byte of the second frame changed: it is no frame any more.
    for (size_t at = 8 + first.size(); at < file.size(); ++at) {
        SCOPED_TRACE(at);
        Bytes changed = file;
        // The flip reaches tag, length, body and check in turn. In the length it moves the place
        // where the check is looked for: the low byte 75 becomes 11, while the higher bytes then
        // claim more than the file holds.
        changed[at] ^= 0x40;
        const UndoRecord record = format::parse_undo_record(changed);
        EXPECT_EQ(record.frames.size(), 1u);
        EXPECT_EQ(record.valid_end, 8 + first.size());
    }
    EXPECT_FALSE(
        format::parse_undo_record(Bytes{'V', 'R', 'X', 'P', 'U', 'N', 'D', '0'}).has_magic);
}

TEST(UndoRecord, WholeFramesThatLieAreRefused) {
    const Bytes good = framed("STEP", states() + u32(1) + u64(24) + u32(2) + Bytes{0, 5, 6});
    // This frame must be accepted, or the refusals below would prove nothing. framed gives the
    // altered ones a correct check too, so the CRC can't be what stops them.
    ASSERT_EQ(format::parse_undo_record(magic() + good).frames.size(), 1u);
    const Bytes marker = format::undo_marker_frame();
    // A region's head is a u64 offset, a u32 length and a kind byte, 0 for raw and 1 for a fill.
    // Regions must use up the body exactly: the good one has 44 + 13 + 2 = 59 bytes, and one more
    // is refused. Offset 2^64 - 1 with length 2 would wrap to 1 in a 64-bit sum.
    const struct {
        const char* what;
        Bytes frames;
        size_t kept;  // whole frames read before the lie
        size_t end;   // behind them, from the magic's end
    } cases[] = {
        {"a region count beyond the body",
         framed("STEP", states() + u32(0x7FFFFFFF) + u64(24) + u32(2) + Bytes{0, 5, 6}), 0, 0},
        {"a raw region longer than the body",
         framed("STEP", states() + u32(1) + u64(24) + u32(200) + Bytes{0, 5, 6}), 0, 0},
        {"a region of an unknown kind",
         framed("STEP", states() + u32(1) + u64(24) + u32(2) + Bytes{2, 5, 6}), 0, 0},
        {"bytes behind the last region",
         framed("STEP", states() + u32(1) + u64(24) + u32(2) + Bytes{0, 5, 6, 7}), 0, 0},
        {"a region whose end passes 2^64",
         framed("STEP", states() + u32(1) + u64(UINT64_MAX) + u32(2) + Bytes{1, 5}), 0, 0},
        {"states cut short", framed("STEP", u64(30)), 0, 0},
        {"an unknown tag", framed("STOP", states() + u32(0)), 0, 0},
        {"a marker first", marker, 0, 0},
        {"a marker with a body", good + framed("UNDO", {1}), 1, good.size()},
        {"two markers", good + marker + marker, 2, good.size() + marker.size()},
        // A marker stands only at the end: what follows it is cut with it.
        {"a step behind a marker", good + marker + good, 1, good.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const UndoRecord record = format::parse_undo_record(magic() + c.frames);
        EXPECT_EQ(record.frames.size(), c.kept);
        // Of two markers the first is kept, but a step behind a marker takes the marker out as
        // well, so the end goes back to that of the first step.
        EXPECT_EQ(record.valid_end, 8 + c.end);
    }
}

TEST(UndoRecord, ARegionOfOneValueIsAFill) {
    const Bytes old = {1, 2, 0xFF, 0xFF, 0xFF, 3};
    const UndoRegion fill = UndoRegion::of(old, 2, 3);
    EXPECT_EQ(fill.fill, std::optional<uint8_t>(0xFF));
    EXPECT_TRUE(fill.bytes.empty());
    const UndoRegion raw = UndoRegion::of(old, 1, 3);
    EXPECT_FALSE(raw.fill);
    EXPECT_EQ(raw.bytes, (Bytes{2, 0xFF, 0xFF}));
}

TEST(UndoRecord, RegionsGiveTheOldIndexBack) {
    const Bytes old = {9, 9, 9, 9, 0xFF, 0xFF, 0xFF, 0xFF};
    // Cut to the old 8 bytes this is 7 7 9 9 1 2 3 4; the regions then put 9 9 at 0 and 0xFF at 4
    // to 7. Offsets 2 and 3 need no region, as both versions agree there.
    const Bytes now = {7, 7, 9, 9, 1, 2, 3, 4, 5, 6};
    UndoStep s;
    s.before = {old.size(), 0, codec::crc32(0, old)};
    s.after = {now.size(), 0, codec::crc32(0, now)};
    s.regions = {UndoRegion::of(old, 0, 2), UndoRegion::of(old, 4, 4)};
    EXPECT_EQ(format::restore_index(now, s), old);

    // What doesn't fit gives nothing.
    EXPECT_FALSE(format::restore_index(ByteView(now).first(9), s));
    UndoStep beyond = s;
    beyond.regions[1].offset = 7;
    EXPECT_FALSE(format::restore_index(now, beyond));
    UndoStep longer = s;
    longer.before.index_length = now.size() + 1;
    EXPECT_FALSE(format::restore_index(now, longer));
    UndoStep far = s;
    // 2^64 - 2 plus the region's length of 2 wraps to 0, so a bounds check on the plain sum would
    // let it pass.
    far.regions[0].offset = UINT64_MAX - 1;
    EXPECT_FALSE(format::restore_index(now, far));
}

}  // namespace
