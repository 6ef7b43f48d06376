// The undo record on the importer's side: which step a record's frames
// leave to take back for the pair as it is, and the regions a run keeps,
// which give its index back byte for byte.
#include <gtest/gtest.h>

#include "codec/crc32.h"
#include "patch_support.h"
#include "vrxpatch/undo.h"

namespace {

using format::PairState;
using test::Bytes;

// Checks two things that an undo rests on: finding the step that led to the present pair, and
// getting the old index back from a step. The first half writes frames behind the magic, parses
// them and asks place_in_record about a pair. The second patches an index in memory and hands the
// resulting step to restore_index. A PairState has the index's length first and its CRC last; the
// values here are mere labels, and kX shares only its middle one with kB.
const PairState kA{100, 0, 1}, kB{200, 520, 2}, kC{300, 1040, 3}, kX{150, 520, 4}, kZ{999, 5200, 5};

format::UndoStep step(PairState before, PairState after) {
    format::UndoStep s;
    s.before = before;
    s.after = after;
    return s;
}

// A marker frame is built without any states, so before and after count only for a step.
struct Frame {
    PairState before, after;
    bool marker = false;
};

// at counts frames from 0 and is compared only when kind is not none. pending is expected when a
// marker ends the record but the pair is still the one that the step before it left.
struct Case {
    const char* what;
    std::vector<Frame> frames;
    PairState pair;
    patch::UndoPlace::Kind kind;
    size_t at;
    bool pending;
    // Frames whose bytes stay for the pair: the record is cut behind them.
    // -1: none, the record starts afresh.
    int keep_frames;
};

using Kind = patch::UndoPlace::Kind;
const Frame kMarker{{}, {}, true};

// Without a marker, a last step whose before equals the pair never took effect, so the step in
// front of it, if there is one, must have left that pair. With A to B and B to C, pair B gives
// step 0 and keeps one frame. With A to B and X to C, pair X matches the last before but not the B
// in front, so the record is stale.
const Case kCases[] = {
    {"no step", {}, kA, Kind::none, 0, false, 0},
    {"the pair as the step left it", {{kA, kB}}, kB, Kind::top, 0, false, 1},
    {"a step whose run never committed", {{kA, kB}}, kA, Kind::none, 0, false, 0},
    {"a pair changed since", {{kA, kB}}, kZ, Kind::stale, 0, false, -1},
    {"the last of two", {{kA, kB}, {kB, kC}}, kC, Kind::top, 1, false, 2},
    {"the second run never committed", {{kA, kB}, {kB, kC}}, kB, Kind::top, 0, false, 1},
    {"the pair before both, from a copy", {{kA, kB}, {kB, kC}}, kA, Kind::stale, 1, false, -1},
    {"an uncommitted step on a changed pair", {{kA, kB}, {kX, kC}}, kX, Kind::stale, 0, false, -1},
    {"an undo that did not reach its commit",
     {{kA, kB}, {kB, kC}, kMarker},
     kC,
     Kind::top,
     1,
     true,
     2},
    {"an undo that committed", {{kA, kB}, {kB, kC}, kMarker}, kB, Kind::undone, 1, false, 1},
    {"the undo of the first step committed", {{kA, kB}, kMarker}, kA, Kind::undone, 0, false, 0},
    {"a marker on a changed pair", {{kA, kB}, kMarker}, kZ, Kind::stale, 0, false, -1},
};

class PlaceInRecord : public ::testing::TestWithParam<Case> {};

TEST_P(PlaceInRecord, FindsTheStepThatLeftThePair) {
    const Case& c = GetParam();
    Bytes file(format::kUndoMagic.begin(), format::kUndoMagic.end());
    // ends[n] is the file's length with n frames in it, so ends[0] is the bare magic.
    std::vector<size_t> ends = {file.size()};
    for (const Frame& f : c.frames) {
        const Bytes frame = f.marker ? format::undo_marker_frame()
                                     : format::undo_step_frame(step(f.before, f.after));
        file.insert(file.end(), frame.begin(), frame.end());
        ends.push_back(file.size());
    }
    const format::UndoRecord record = format::parse_undo_record(file);
    ASSERT_EQ(record.frames.size(), c.frames.size());
    const patch::UndoPlace place = patch::place_in_record(record, c.pair);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(place.kind, c.kind);
    if (c.kind != Kind::none) {
        EXPECT_EQ(place.at, c.at);
    }
    EXPECT_EQ(place.pending, c.pending);
    // Keeping no frames still keeps the magic, while -1 expects 0, not even that.
    EXPECT_EQ(place.keep, c.keep_frames < 0 ? 0 : ends[static_cast<size_t>(c.keep_frames)]);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaceInRecord, ::testing::ValuesIn(kCases));

TEST(PlaceInRecord, AFileThatIsNoRecordStartsAfresh) {
    // Unlike a record without steps, this leaves not even a magic to keep.
    const patch::UndoPlace place =
        patch::place_in_record(format::parse_undo_record(test::bytes_of("not a record")), kA);
    EXPECT_EQ(place.kind, Kind::none);
    EXPECT_EQ(place.keep, 0u);
}

format::EntryBody body(uint32_t first) {
    format::EntryBody b;
    b.stored_size = 40;
    b.first_chunk = first;
    b.chunk_count = 1;
    return b;
}

// Patches the index in memory as a run does (b.txt replaced, new\x added)
// and gives the step that takes it back.
format::UndoStep patch_in_memory(test::CapturedRun& run, const Bytes& index) {
    patch::IndexPatch& patched = run.index;
    // Header bytes missing from a short index read as zeros.
    run.file = index;
    run.file.resize(std::max(index.size(), format::IndexHeader::kSize), 0);
    patch::load_index(patched, run.file);
    // The patch was loaded from the padded bytes; the true length, 6 in the shortest case, is put
    // back before the state of the pair is taken.
    patched.length = index.size();
    patch::walk_index(patched);
    format::UndoStep s;
    s.before = patch::pair_state(patched, 0);
    run.staged = {test::staged("b.txt"), test::staged("new\\x")};
    for (const patch::StagedFile& file : run.staged)
        patch::disable_old_entry(patched, run.output, file);
    // The regions are taken after the old names are disabled and before the new entries go over
    // the tail.
    s.regions = patch::regions_to_restore(patched, run.staged);
    uint32_t next = patched.header.chunk_total;
    for (const patch::StagedFile& file : run.staged) {
        patch::append_entry(patched, file, {40, next + 1, 1}, next);
        ++next;
    }
    // Two more entries although b.txt is replaced: its old entry is disabled but still counted.
    patch::rewrite_header(patched, next, patched.header.file_count + 2);
    // Taken last, since the CRC must cover the appended entries and the new header.
    s.after = {patched.patched_length, 0, codec::crc32(0, test::patched_bytes(patched))};
    return s;
}

TEST(UndoRegions, GiveTheIndexBeforeTheRunBack) {
    const Bytes entries = test::index_of(
        {{test::utf16_name("a.txt"), body(0)}, {test::utf16_name("b.txt"), body(1)}});
    Bytes odd_tail = entries;
    // Ninety different values, which no single repeated byte can stand for, so the limit below
    // allows for all 90.
    for (uint8_t v = 0; v < 90; ++v) odd_tail.push_back(v);
    const struct {
        const char* what;
        Bytes index;
        size_t most_record_bytes;
    } cases[] = {
        {"a rebuild's reserve tail",
         test::index_of(
             {{test::utf16_name("a.txt"), body(0)}, {test::utf16_name("b.txt"), body(1)}},
             format::kReserveTail),
         140},
        {"a tail shorter than the new entries",
         test::index_of(
             {{test::utf16_name("a.txt"), body(0)}, {test::utf16_name("b.txt"), body(1)}}, 20),
         140},
        {"no tail", entries, 120},
        // Those the new entries went over, as they are.
        {"bytes of many values behind the entries", odd_tail, 120 + 13 + 90},
        {"an index shorter than its header", {1, 0, 0, 0, 0, 2}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::CapturedRun run;
        const format::UndoStep s = patch_in_memory(run, c.index);
        const Bytes now = test::patched_bytes(run.index);
        // Without this, a patch that changed nothing would pass the comparison below.
        EXPECT_NE(now, c.index);
        const auto back = format::restore_index(now, s);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.index);
        EXPECT_EQ(codec::crc32(0, *back), s.before.index_crc);
        // A few bytes per file, not a copy of the index.
        EXPECT_LE(format::undo_step_frame(s).size(), c.most_record_bytes);
    }
}

}  // namespace
