// An index read in pieces: the walk through a window of any piece size finds
// the entries, with their bytes, that the walk of the index held whole finds,
// an entry straddling pieces or larger than one among them, and fails where
// it fails; the regions laid over a file read the same at any offset.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "format/pieces.h"
#include "test_support.h"

namespace {

using format::Bytes;

// What a walk visits: each entry's place and its name and body bytes.
struct Visited {
    std::vector<std::array<size_t, 3>> entries;  // name offset, name size, body offset
    std::vector<Bytes> bytes;

    void add(const format::EntryLocation& e, const uint8_t* entry) {
        entries.push_back({e.name_offset, e.name_size, e.body_offset});
        bytes.emplace_back(entry, entry + e.name_size + format::EntryBody::kSize);
    }
};

// The walk of the index held whole.
bool walk_whole(const Bytes& index, uint32_t count, Visited& v) {
    return format::visit_entries(index, count, [&](const format::EntryLocation& e) {
        v.add(e, index.data() + e.name_offset);
    });
}

// The walk in pieces of piece bytes; seen gathers every byte read.
bool walk_in_pieces(const Bytes& index, uint32_t count, size_t piece, Visited& v, Bytes& seen) {
    format::ViewSource source(index);
    format::PieceWindow window(source, index.size(), piece, [&](format::ByteView bytes) {
        seen.insert(seen.end(), bytes.begin(), bytes.end());
    });
    const bool walked = format::visit_entries_in(
        window, count,
        [&](const format::EntryLocation& e, const uint8_t* entry) { v.add(e, entry); });
    window.read_rest();
    return walked;
}

// A name whose units hold AA 00 at an odd offset, which is no terminator.
Bytes odd_terminator_name() {
    return {0x41, 0xAA, 0x00, 0x41, 0xAA, 0x00};
}

Bytes index_with_names() {
    format::EntryBody body;
    body.stored_size = 0xAA;  // AA 00 in a body is no terminator either
    body.first_chunk = 0x00AA00AA;
    return test::index_of({{*format::mask_name_utf16("a"), body},
                           {odd_terminator_name(), body},
                           {*format::mask_name_utf16(std::string(255, 'x')), body},
                           {*format::mask_name_utf16("d\\e.ani"), body},
                           {*format::mask_name_utf16(""), body}},
                          100);
}

TEST(IndexPieces, TheWalkInPiecesIsTheWalkOfTheWholeIndex) {
    const Bytes whole = index_with_names();
    Bytes cut_body = whole;
    cut_body.resize(whole.size() - 100 - 10);  // the last body runs past the end
    Bytes no_terminator(whole.begin(), whole.begin() + 24);
    no_terminator.insert(no_terminator.end(), {0x41, 0x00, 0xAA});  // AA as the last byte
    const struct {
        const char* what;
        Bytes index;
        uint32_t count;
        bool walks;
    } cases[] = {
        {"every entry", whole, 5, true},
        {"fewer than there are", whole, 3, true},
        {"none", whole, 0, true},
        {"more than there are", whole, 7, false},
        {"a body cut short", cut_body, 5, false},
        {"a name with no terminator", no_terminator, 1, false},
        {"a header alone", Bytes(whole.begin(), whole.begin() + 24), 0, true},
        {"shorter than a header", Bytes(10, 0), 0, false},
    };
    for (const auto& c : cases) {
        Visited expected;
        ASSERT_EQ(walk_whole(c.index, c.count, expected), c.walks) << c.what;
        for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{38}, size_t{64}, size_t{513},
                             format::kIndexPiece}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            Visited got;
            Bytes seen;
            EXPECT_EQ(walk_in_pieces(c.index, c.count, piece, got, seen), c.walks);
            EXPECT_EQ(got.entries, expected.entries);
            EXPECT_EQ(got.bytes, expected.bytes);
            EXPECT_EQ(seen, c.index);  // every byte once, in order
        }
    }
}

TEST(IndexPieces, RegionsLaidOverAFileReadTheSameAtAnyOffset) {
    Bytes base(300);
    for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<uint8_t>(i * 7);
    const auto raw = [](uint64_t offset, Bytes bytes) {
        format::UndoRegion r;
        r.offset = offset;
        r.length = static_cast<uint32_t>(bytes.size());
        r.bytes = std::move(bytes);
        return r;
    };
    format::UndoRegion fill;
    fill.offset = 90;
    fill.length = 40;
    fill.fill = 0xFF;
    // The later region goes over the earlier one where they meet; the last
    // runs past the base's end.
    const std::vector<format::UndoRegion> regions = {
        raw(0, Bytes(24, 1)), fill, raw(120, Bytes(20, 2)), raw(290, Bytes(30, 3))};
    for (size_t length : {size_t{320}, size_t{300}, size_t{100}, size_t{0}}) {
        Bytes expected = base;
        expected.resize(320);
        for (const format::UndoRegion& r : regions)
            for (uint32_t k = 0; k < r.length; ++k)
                expected[static_cast<size_t>(r.offset) + k] = r.fill ? *r.fill : r.bytes[k];
        expected.resize(length);
        format::ViewSource source(base);
        format::OverlaidSource laid(source, base.size(), regions, length);
        for (size_t piece : {size_t{1}, size_t{5}, size_t{64}, size_t{1000}}) {
            SCOPED_TRACE("length " + std::to_string(length) + ", pieces of " +
                         std::to_string(piece));
            Bytes got;
            format::for_each_piece(laid, length, piece, [&](format::ByteView bytes) {
                EXPECT_LE(bytes.size(), piece);
                got.insert(got.end(), bytes.begin(), bytes.end());
            });
            EXPECT_EQ(got, expected);
        }
    }
}

}  // namespace
