#include "format/format.h"

#include <gtest/gtest.h>

#include <string>

#include "support/in_memory.h"
#include "test_support.h"

namespace {

using format::Bytes;
using test::bytes_of;
using test::concat;

// Shifts the value out lowest byte first, so the expected bytes do not depend on the host's byte
// order: 0x04030201 becomes 01 02 03 04.
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Copies the fixed-size array that bytes() returns into a vector, so it can be compared with, or
// joined to, what concat builds.
template <size_t N>
Bytes to_bytes(const std::array<uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// ---- record layouts ----

TEST(IndexHeader, FieldsLieAtTheirOffsets) {
    // Each of the 24 bytes gets its own value, so a swapped field or a reversed byte order shows
    // up as a mismatch. The two stamp halves are not adjacent: stamp_low sits at offset 12,
    // file_count at 16 and stamp_high at 20.
    format::IndexHeader h;
    h.version = 0x04030201;
    h.chunk_size = 0x14131211;
    h.chunk_total = 0x24232221;
    h.stamp_low = 0x34333231;
    h.file_count = 0x44434241;
    h.stamp_high = 0x54535251;
    const Bytes expected = concat({le32(0x04030201), le32(0x14131211), le32(0x24232221),
                                   le32(0x34333231), le32(0x44434241), le32(0x54535251)});
    EXPECT_EQ(to_bytes(h.bytes()), expected);

    // Parses the handwritten bytes and not h.bytes(), so the same mistake in writer and parser
    // cannot cancel out.
    const format::IndexHeader back = format::IndexHeader::parse(expected.data());
    EXPECT_EQ(back.version, h.version);
    EXPECT_EQ(back.chunk_size, h.chunk_size);
    EXPECT_EQ(back.chunk_total, h.chunk_total);
    EXPECT_EQ(back.stamp_low, h.stamp_low);
    EXPECT_EQ(back.file_count, h.file_count);
    EXPECT_EQ(back.stamp_high, h.stamp_high);
}

TEST(IndexHeader, BuildStampsMatchTheImportersFixedBytes) {
    // The importer writes E5 A2 47 68 / C8 7C 7B 45: the rebuild's formula
    // applied to the FILETIME 1F 7C 64 28 61 2A D6 01 of its entries.
    const auto h = format::IndexHeader::for_build(0x01D62A6128647C1FULL, 7, 3);
    // The arguments 7 and 3 land in chunk_total and file_count, while version 1 and chunk size 512
    // are filled in by for_build itself.
    const Bytes expected = concat(
        {le32(1), le32(512), le32(7), {0xE5, 0xA2, 0x47, 0x68}, le32(3), {0xC8, 0x7C, 0x7B, 0x45}});
    EXPECT_EQ(to_bytes(h.bytes()), expected);
}

TEST(EntryBody, FieldsLieAtTheirOffsets) {
    // The body is 36 bytes: three 32-bit fields, then three 64-bit times with no padding between
    // them. The walking tests below rely on that size.
    format::EntryBody b;
    b.stored_size = 0x0A0B0C0D;
    b.first_chunk = 0x11121314;
    b.chunk_count = 0x21222324;
    b.file_times = {0x01D62A6128647C1FULL, 0x0807060504030201ULL, 0xF0E0D0C0B0A09080ULL};
    const Bytes expected = concat({le32(0x0A0B0C0D),
                                   le32(0x11121314),
                                   le32(0x21222324),
                                   {0x1F, 0x7C, 0x64, 0x28, 0x61, 0x2A, 0xD6, 0x01},
                                   {1, 2, 3, 4, 5, 6, 7, 8},
                                   {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0}});
    EXPECT_EQ(to_bytes(b.bytes()), expected);

    const format::EntryBody back = format::EntryBody::parse(expected.data());
    EXPECT_EQ(back.stored_size, b.stored_size);
    EXPECT_EQ(back.first_chunk, b.first_chunk);
    EXPECT_EQ(back.chunk_count, b.chunk_count);
    EXPECT_EQ(back.file_times, b.file_times);
}

TEST(ChunkLink, NextThenPreviousAndTheWritersValues) {
    uint8_t raw[8];
    // serialize fills the caller's buffer, which must have room for 8 bytes.
    format::ChunkLink{0x04030201, 0x08070605}.serialize(raw);
    EXPECT_EQ(Bytes(raw, raw + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    const auto back = format::ChunkLink::parse(raw);
    EXPECT_EQ(back.next, 0x04030201u);
    EXPECT_EQ(back.previous, 0x08070605u);

    // Records 0 and 1 both point back to 0.
    EXPECT_EQ(format::ChunkLink::for_record(0).next, 1u);
    EXPECT_EQ(format::ChunkLink::for_record(0).previous, 0u);
    EXPECT_EQ(format::ChunkLink::for_record(1).next, 2u);
    EXPECT_EQ(format::ChunkLink::for_record(1).previous, 0u);
    // The general case is index + 1 and index - 1. Only record 0 departs from it, since 0 - 1
    // would wrap around, so its previous stays 0.
    EXPECT_EQ(format::ChunkLink::for_record(9).next, 10u);
    EXPECT_EQ(format::ChunkLink::for_record(9).previous, 8u);
}

TEST(ContainerHeader, MagicRawSizeAndABareGzipMemberHeader) {
    uint8_t raw[22];
    // The 22 bytes are 8 of magic, 4 of raw size and a 10-byte gzip member header. That puts the
    // gzip ID bytes at offsets 12 and 13 and the flags at offset 15, which the acceptance tests
    // patch by index.
    format::ContainerHeader{0x00C0FFEE}.serialize(raw);
    const Bytes expected = concat(
        {bytes_of("ZOAGZIP1"), le32(0x00C0FFEE), {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x0B}});
    EXPECT_EQ(Bytes(raw, raw + 22), expected);
}

// ---- laying a container into chunk records ----

Bytes patterned(size_t size) {
    Bytes b(size);
    // 251 does not divide 512, so successive chunks start with different bytes (1, 11, 21) and a
    // chunk copied from the wrong offset is noticed. Having no zeros keeps the data distinct from
    // the fill.
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(1 + i % 251);  // never 0
    return b;
}

TEST(LayContainer, ChunkCountIsTheCeilingOfSizeOver512) {
    // The pairs sit on both sides of each multiple of 512, where rounding goes wrong first. 100000
    // / 512 is 195.3, hence 196.
    const std::pair<uint32_t, uint32_t> cases[] = {{32, 1},   {511, 1},  {512, 1},     {513, 2},
                                                   {1024, 2}, {1025, 3}, {100000, 196}};
    for (auto [size, count] : cases) EXPECT_EQ(format::chunk_count_for(size), count) << size;
}

TEST(LayContainer, ExactlyOneChunkHasNoFill) {
    const Bytes container = patterned(512);
    Bytes out;
    test::lay_container(container, 0, out);
    // One record is an 8-byte link followed by 512 data bytes, so 520 in all. A size that is an
    // exact multiple of 512 must not gain an empty extra record.
    ASSERT_EQ(out.size(), 520u);
    // next is 1 although no record 1 was written: the links carry no end mark, so the length of a
    // container cannot be learned from them.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), concat({le32(1), le32(0)}));
    EXPECT_EQ(Bytes(out.begin() + 8, out.end()), container);
}

TEST(LayContainer, OneByteMoreTakesASecondRecordFilledWithZeros) {
    const Bytes container = patterned(513);
    Bytes out;
    test::lay_container(container, 0, out);
    ASSERT_EQ(out.size(), 1040u);
    // Records 0 and 1 both carry previous 0.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), concat({le32(1), le32(0)}));
    EXPECT_EQ(Bytes(out.begin() + 520, out.begin() + 528), concat({le32(2), le32(0)}));
    EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 520),
              Bytes(container.begin(), container.begin() + 512));
    // Offset 528 is 520 for record 0 plus 8 for the second link. It holds the single leftover
    // byte, and the other 511 bytes of that record must be zero.
    EXPECT_EQ(out[528], container[512]);
    EXPECT_EQ(Bytes(out.begin() + 529, out.end()), Bytes(511, 0));
}

TEST(LayContainer, AppendsBehindEarlierRecordsFromTheFirstFreeChunk) {
    Bytes out;
    test::lay_container(patterned(32), 0, out);  // the empty file's container
    ASSERT_EQ(out.size(), 520u);
    // The 8-byte link and 32 data bytes end at offset 40, which leaves 480 bytes of fill.
    EXPECT_EQ(Bytes(out.begin() + 40, out.end()), Bytes(480, 0));

    const Bytes second = patterned(1100);
    // The second argument is the index of the first free chunk and has to agree with what out
    // already holds, here 520 / 520 = 1. The 1100 bytes take three records, the last holding 1100
    // - 1024 = 76 bytes.
    test::lay_container(second, 1, out);
    ASSERT_EQ(out.size(), 4u * 520);
    for (uint32_t k = 1; k < 4; ++k) {
        // Links count across the whole output and not per container, so record 1 points back to
        // record 0 even though that belongs to the previous container.
        const auto link = format::ChunkLink::parse(out.data() + 520 * k);
        EXPECT_EQ(link.next, k + 1) << k;
        EXPECT_EQ(link.previous, k - 1) << k;
    }
    EXPECT_EQ(Bytes(out.begin() + 3 * 520 + 8, out.begin() + 3 * 520 + 8 + 76),
              Bytes(second.begin() + 1024, second.end()));
    EXPECT_EQ(Bytes(out.begin() + 3 * 520 + 8 + 76, out.end()), Bytes(512 - 76, 0));
}

// ---- name masks ----

TEST(MaskName, Utf16RuleStoresOneMaskedUnitPerUtf16Unit) {
    // Only the low byte of each unit is XORed with 0xAA and the high byte stays as it is: 'a'
    // 0x0061 becomes 0x00CB, stored as CB 00. The closing zero unit is masked too, hence AA 00 at
    // the end. In the surrogate case DE00 is stored as AA DE, so a low byte of AA alone does not
    // mark the end.
    const std::pair<std::string, Bytes> cases[] = {
        {"a", {0xCB, 0x00, 0xAA, 0x00}},
        {"\xC3\xA9", {0x43, 0x00, 0xAA, 0x00}},  // é, U+00E9
        {"", {0xAA, 0x00}},
        {"a\\b", {0xCB, 0x00, 0xF6, 0x00, 0xC8, 0x00, 0xAA, 0x00}},
        // U+1F600 is the surrogate pair D83D DE00.
        {"\xF0\x9F\x98\x80", {0x97, 0xD8, 0xAA, 0xDE, 0xAA, 0x00}},
        // An invalid byte becomes U+FFFD, not a refusal.
        {"\xFF", {0x57, 0xFF, 0xAA, 0x00}},
    };
    for (const auto& [name, stored] : cases) {
        const auto masked = format::mask_name_utf16(name);
        ASSERT_TRUE(masked) << name;
        EXPECT_EQ(*masked, stored) << name;
    }
}

TEST(MaskName, Utf16RuleRefusesMoreThan255Units) {
    // 255 units of two bytes plus the two-byte terminator give 512. The terminator does not count
    // towards the limit.
    EXPECT_EQ(format::mask_name_utf16(std::string(255, 'a'))->size(), 512u);
    EXPECT_FALSE(format::mask_name_utf16(std::string(256, 'a')));
    // The limit counts UTF-16 units: 254 letters and one surrogate pair is 256.
    EXPECT_FALSE(format::mask_name_utf16(std::string(254, 'a') + "\xF0\x9F\x98\x80"));
    // 253 letters plus the two units of the pair reach exactly 255, the longest name accepted.
    EXPECT_TRUE(format::mask_name_utf16(std::string(253, 'a') + "\xF0\x9F\x98\x80"));
    // 255 two-byte characters are 510 bytes but 255 units.
    std::string e_acute;
    for (int i = 0; i < 255; ++i) e_acute += "\xC3\xA9";
    // This rule looks at units alone. The same name would still be turned down by
    // stored_name_fault, which also limits the UTF-8 length.
    EXPECT_TRUE(format::mask_name_utf16(e_acute));
}

TEST(MaskName, BytewiseRuleStoresOneUnitPerByte) {
    // Each UTF-8 byte is widened to a unit of its own, so é gives two units, C3 ^ AA = 69 and A9 ^
    // AA = 03, where the UTF-16 rule gives one. For ASCII names both rules produce the same bytes.
    const std::pair<std::string, Bytes> cases[] = {
        {"a", {0xCB, 0x00, 0xAA, 0x00}},
        {"\xC3\xA9", {0x69, 0x00, 0x03, 0x00, 0xAA, 0x00}},
        {"a\\b", {0xCB, 0x00, 0xF6, 0x00, 0xC8, 0x00, 0xAA, 0x00}},
        {"", {0xAA, 0x00}},
    };
    for (const auto& [name, stored] : cases) EXPECT_EQ(format::mask_name_bytewise(name), stored);
    // No length limit of its own.
    EXPECT_EQ(format::mask_name_bytewise(std::string(300, 'a')).size(), 602u);
}

// ---- unmasking ----

format::NameUnmasker::Step feed_all(format::NameUnmasker& u, const Bytes& stored) {
    // Feeds little-endian units until the unmasker reports something other than more, so bytes
    // behind the terminator are not looked at. A trailing odd byte is skipped, and input without a
    // terminator returns more.
    auto step = format::NameUnmasker::Step::more;
    for (size_t i = 0; i + 1 < stored.size(); i += 2) {
        step = u.feed(format::load_le16(stored.data() + i));
        if (step != format::NameUnmasker::Step::more) break;
    }
    return step;
}

TEST(UnmaskName, GivesBackWhatTheRebuildMasked) {
    for (const std::string name : {"anrs\\10359.ani", "\xC3\xA9", "x\xF0\x9F\x98\x80y", ""}) {
        format::NameUnmasker u;
        // Dereferencing the mask result is allowed because these names are all far below 255
        // units.
        EXPECT_EQ(feed_all(u, *format::mask_name_utf16(name)), format::NameUnmasker::Step::done);
        // Comparing the optional with a string also fails when the conversion returns nothing, so
        // no separate check is needed.
        EXPECT_EQ(format::name_to_utf8(u.units()), name);
    }
}

TEST(UnmaskName, TakesAt255UnitsAndRefusesThe256th) {
    const uint16_t stored_a = 'a' ^ 0xAA;
    format::NameUnmasker u;
    for (int i = 0; i < 255; ++i) ASSERT_EQ(u.feed(stored_a), format::NameUnmasker::Step::more);
    // After 255 units the terminator must still be accepted. Only a further real unit is too long,
    // so the limit has to be applied after the terminator test.
    EXPECT_EQ(u.feed(0x00AA), format::NameUnmasker::Step::done);
    EXPECT_EQ(u.units(), std::u16string(255, u'a'));

    format::NameUnmasker longer;
    for (int i = 0; i < 255; ++i) longer.feed(stored_a);
    EXPECT_EQ(longer.feed(stored_a), format::NameUnmasker::Step::too_long);

    // A unit that only looks like the terminator in its low byte is no end.
    format::NameUnmasker u2;
    // Both bytes of the unit must match 0x00AA to end the name. Here the low byte unmasks to 0 and
    // the high byte stays 01, giving U+0100.
    EXPECT_EQ(u2.feed(0x01AA), format::NameUnmasker::Step::more);
    EXPECT_EQ(u2.units(), std::u16string(1, u'\x0100'));
}

TEST(UnmaskName, Utf8FormMustFitIn255Bytes) {
    // This limit counts UTF-8 bytes, unlike the unmasker's limit of 255 units, so a name can pass
    // feed and still have no UTF-8 form.
    EXPECT_EQ(format::name_to_utf8(std::u16string(255, u'a'))->size(), 255u);
    // 127 é and one letter: 255 bytes; 128 é: 256 bytes from 128 units.
    EXPECT_TRUE(format::name_to_utf8(std::u16string(127, u'\xE9') + u'a'));
    EXPECT_FALSE(format::name_to_utf8(std::u16string(128, u'\xE9')));
}

Bytes stored_units(std::u16string_view units) {
    Bytes stored = format::mask_units(units);
    stored.resize(stored.size() - 2);  // the terminator
    return stored;
}

TEST(UnmaskName, DisabledNamesAreRecognisedByTheirByteRange) {
    // Stored bytes 30..89 are what the importer leaves; a real name is not.
    const struct {
        Bytes stored;
        format::NameRead read;
    } cases[] = {
        {{0x1E, 0x1E, 0x59, 0x59}, format::NameRead::disabled},
        {{0x1E, 0x1E, 0x1E, 0x1D}, format::NameRead::ok},  // one byte below 30
        {{0x1E, 0x1E, 0x1E, 0x5A}, format::NameRead::ok},  // one byte above 89
        {{'a' ^ 0xAA, 0}, format::NameRead::ok},
        {{}, format::NameRead::ok},
        // Too long for a name in UTF-8, yet taken as disabled.
        {Bytes(size_t{2} * 255, 0x1E), format::NameRead::disabled},
        // An ASCII unit first: a name, however the rest looks.
        {{'a' ^ 0xAA, 0, 0x1E, 0x1E}, format::NameRead::ok},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(format::read_name(c.stored, text), c.read);
    }
}

TEST(UnmaskName, ReadingInOnePassGivesWhatTheUnitsConvertTo) {
    const std::u16string ascii254(254, u'a');
    const std::u16string cases[] = {
        u"anrs\\10359.ani",
        u"",
        u"\x7F\x80",                          // the last ASCII unit, the first that is not
        u"caf\xE9",                           // ASCII up to the last unit
        u"\xE9t\xE9",                         // not ASCII from the first
        u"x\xD83D\xDE00y",                    // a pair after ASCII
        u"ab\xDE00",                          // a lone low surrogate after ASCII
        u"a\xD83D",                           // a high one at the end
        std::u16string{u'\xD83D', u'a'},      // a high one at the start
        u"\xDE00\xD83D",                      // a pair the wrong way round
        u"a\xFFFF\x0800\x07FF",               // the edges of the 2- and 3-byte forms
        std::u16string(255, u'a'),            // the longest name
        std::u16string(127, u'\xE9') + u'a',  // 255 bytes
        std::u16string(128, u'\xE9'),         // 256 bytes
        ascii254 + u'\xE9',                   // 256 bytes, past ASCII at the edge
        ascii254 + u'\x7F',
        u"abcd\xE9",  // past ASCII at a word's first unit
        std::u16string(u"abcde\xE9") + u"fgh",
    };
    for (const std::u16string& units : cases) {
        const auto expected = format::name_to_utf8(units);
        std::string text = "left over";
        const format::NameRead read = format::read_name(stored_units(units), text);
        EXPECT_EQ(read, expected ? format::NameRead::ok : format::NameRead::too_long_utf8);
        if (expected) {
            EXPECT_EQ(text, *expected);
        }
    }
}

TEST(UnmaskName, ScanFindsTheTerminatorWithinTheLongestName) {
    const Bytes longest = format::mask_units(std::u16string(255, u'a'));
    const format::NameScan whole = format::scan_name(longest);
    EXPECT_EQ(whole.step, format::NameStep::done);
    EXPECT_EQ(whole.units, 255u);
    // Short of the terminator: more, whatever follows; 256 units: too long.
    EXPECT_EQ(format::scan_name({longest.data(), longest.size() - 1}).step, format::NameStep::more);
    EXPECT_EQ(format::scan_name(stored_units(std::u16string(256, u'a'))).step,
              format::NameStep::too_long);
    // The terminator at every place of a word of four units, bytes behind it.
    for (size_t units = 0; units <= 9; ++units) {
        Bytes stored = format::mask_units(std::u16string(units, u'a'));
        stored.insert(stored.end(), {0xAA, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
        EXPECT_EQ(format::scan_name(stored).units, units);
    }
    // A unit that only looks like the terminator in its low byte is no end.
    const Bytes near{0xAA, 0x01, 0xAA, 0x00};
    EXPECT_EQ(format::scan_name(near).units, 1u);
    EXPECT_EQ(format::scan_name({}).step, format::NameStep::more);
}

TEST(StoredName, WritersRefuseWhatReadersCannotTakeBack) {
    // A null result means the name is acceptable; otherwise the result is the text of the reason.
    EXPECT_EQ(format::stored_name_fault(std::string(255, 'a')), nullptr);
    // 256 letters break both limits, and the unit limit is the one reported. The byte message
    // therefore needs a name that is short in units but long in UTF-8, such as 128 é below.
    EXPECT_STREQ(format::stored_name_fault(std::string(256, 'a')), "longer than 255 UTF-16 units");
    std::string accents;
    for (int i = 0; i < 127; ++i) accents += "\xC3\xA9";
    EXPECT_EQ(format::stored_name_fault(accents + "a"), nullptr);  // 128 units, 255 bytes
    EXPECT_STREQ(format::stored_name_fault(accents + "\xC3\xA9"), "longer than 255 bytes in UTF-8");
}

TEST(ChunkReach, ReadersReachChunksBelow4GiB) {
    // 8259552 * 520 = 4294967040 < 2^32; the next record begins beyond.
    EXPECT_TRUE(format::chunk_reachable(8259552));
    // Only the start of a record has to lie below 2^32: chunk 8259552 starts 256 bytes before the
    // limit and passes although its record extends beyond it.
    EXPECT_FALSE(format::chunk_reachable(8259553));
    EXPECT_TRUE(format::chunk_reachable(0, 0xFFFFFFF0));
    // The second argument is a base offset added to the chunk's position. 520 + 0xFFFFFFF8 exceeds
    // 2^32, and a sum kept in 32 bits would wrap to 512 and wrongly pass, so the arithmetic must
    // be wider.
    EXPECT_FALSE(format::chunk_reachable(1, 0xFFFFFFF8));
}

// ---- walking an index ----

Bytes index_header(uint32_t file_count) {
    // Only the 24-byte size matters to the walks below, which get the number of entries as an
    // argument. Stamps and chunk total are built from zeros.
    return to_bytes(format::IndexHeader::for_build(0, 0, file_count).bytes());
}

// Builds one index entry: the masked name with its terminator, then the 36-byte body. The mask
// result is dereferenced unchecked, so the name must not exceed 255 units.
Bytes entry(const std::string& name, uint32_t stored_size, uint32_t first, uint32_t count) {
    format::EntryBody body;
    body.stored_size = stored_size;
    body.first_chunk = first;
    body.chunk_count = count;
    return concat({*format::mask_name_utf16(name), to_bytes(body.bytes())});
}

TEST(WalkEntries, FindsEachNameAndBodyInTurn) {
    // The three names differ in length, one of them empty, so a walk that assumes a fixed stride
    // misses the second or third entry.
    const Bytes index = concat({index_header(3), entry("anrs\\10359.ani", 40, 0, 1),
                                entry("", 32, 1, 1), entry("b", 600, 2, 2), Bytes(1000, 0xFF)});
    const auto found = format::walk_entries(index, 3);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 3u);
    // 14 characters and the terminator, two bytes each, so name_size includes the terminator. The
    // first body then starts at 24 + 30 = 54 and the second name at 54 + 36 = 90.
    const size_t first_name = 2 * 15;
    const size_t offsets[][3] = {
        {24, first_name, 24 + first_name},
        {24 + first_name + 36, 2, 24 + first_name + 36 + 2},
        {24 + first_name + 36 + 2 + 36, 4, 24 + first_name + 36 + 2 + 36 + 4}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*found)[i].name_offset, offsets[i][0]) << i;
        EXPECT_EQ((*found)[i].name_size, offsets[i][1]) << i;
        EXPECT_EQ((*found)[i].body_offset, offsets[i][2]) << i;
    }
    EXPECT_EQ(format::EntryBody::parse(index.data() + (*found)[2].body_offset).stored_size, 600u);
    // The tail of 0xFF behind the last entry is never read as an entry.
    EXPECT_EQ(format::walk_entries(index, 0)->size(), 0u);
}

TEST(WalkEntries, TerminatorCountsOnlyAtUnitBoundaries) {
    // Stored units 41 AA | 00 01 | AA 00: the bytes AA 00 at offset 1 are no
    // terminator.
    format::EntryBody body;
    // A recognisable value that reads back correctly only if the body offset is right. A search at
    // every byte would end the name after 3 bytes and parse the body from the wrong place.
    body.stored_size = 77;
    const Bytes index =
        concat({index_header(1), {0x41, 0xAA, 0x00, 0x01, 0xAA, 0x00}, to_bytes(body.bytes())});
    const auto found = format::walk_entries(index, 1);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].name_size, 6u);
    EXPECT_EQ(format::EntryBody::parse(index.data() + (*found)[0].body_offset).stored_size, 77u);
}

TEST(WalkEntries, RefusesEntriesThatRunPastTheEnd) {
    // The valid index is checked first, so that the refusals below come from the damage done to it
    // and not from the fixture.
    const Bytes good = concat({index_header(2), entry("a", 40, 0, 1), entry("bc", 40, 1, 1)});
    ASSERT_TRUE(format::walk_entries(good, 2));

    // The second name loses its terminator: the name runs to the end.
    const Bytes no_terminator = concat({index_header(2), entry("a", 40, 0, 1), {0xCB, 0x00, 0xC8}});
    EXPECT_FALSE(format::walk_entries(no_terminator, 2));
    // The second body is one byte short.
    const Bytes short_body(good.begin(), good.end() - 1);
    EXPECT_FALSE(format::walk_entries(short_body, 2));
    // More entries than the bytes can hold, up to the largest count.
    EXPECT_FALSE(format::walk_entries(good, 3));
    // An entry takes at least 38 bytes, 2 for an empty name and 36 for the body, so a count this
    // large must end in a refusal and not in reads past the buffer.
    EXPECT_FALSE(format::walk_entries(good, 0xFFFFFFFFu));
    // Shorter than a header.
    EXPECT_FALSE(format::walk_entries(Bytes(23, 0), 0));
}

// ---- acceptance rules ----

using Kind = format::ContainerView::Kind;

// The header writer always emits flags of 0, so the flag byte is patched in afterwards at offset
// 15. Optional fields are appended by the caller.
Bytes container_head(uint8_t flags, uint32_t raw_size = 3) {
    uint8_t head[22];
    format::ContainerHeader{raw_size}.serialize(head);
    head[15] = flags;
    return Bytes(head, head + 22);
}

TEST(InspectContainer, AppliesTheAcceptanceRules) {
    struct Case {
        const char* what;
        Bytes bytes;
        Kind kind;
        size_t data_start;
    };
    const Bytes stream(12, 0x55);  // stands for a stream and its trailer
    Bytes bad_id1 = concat({container_head(0), stream});
    bad_id1[13] = 0x00;
    Bytes bad_id2 = concat({container_head(0), stream});
    bad_id2[12] = 0x00;
    const Bytes head = container_head(0);
    const Bytes head20(head.begin(), head.end() - 2);
    const Case cases[] = {
        {"13 bytes", bytes_of("ZOAGZIP1abcde"), Kind::invalid, 0},
        {"14 bytes, no magic", bytes_of("ZOAGZIP2abcdef"), Kind::raw, 0},
        {"20 bytes with magic and IDs", head20, Kind::invalid, 0},
        {"14 bytes with magic and IDs", Bytes(head.begin(), head.begin() + 14), Kind::invalid, 0},
        {"ID1 1F ID2 00", bad_id1, Kind::invalid, 0},
        {"ID1 00 ID2 8B", bad_id2, Kind::invalid, 0},
        {"no flags", concat({container_head(0), stream}), Kind::container, 22},
        {"FEXTRA", concat({container_head(4), {3, 0, 'x', 'y', 'z'}, stream}), Kind::container, 27},
        {"FEXTRA to the end", concat({container_head(4), {3, 0, 'x', 'y', 'z'}}), Kind::container,
         27},
        {"FEXTRA past the end", concat({container_head(4), {0xFF, 0, 'x'}, stream}), Kind::invalid,
         0},
        {"FEXTRA without XLEN", concat({container_head(4), {3}}), Kind::invalid, 0},
        {"FNAME", concat({container_head(8), bytes_of("n.txt"), {0}, stream}), Kind::container, 28},
        {"FNAME unterminated", concat({container_head(8), bytes_of("n.txt")}), Kind::invalid, 0},
        {"FCOMMENT", concat({container_head(16), bytes_of("hi"), {0}, stream}), Kind::container,
         25},
        {"FHCRC", concat({container_head(2), {0xAB, 0xCD}, stream}), Kind::container, 24},
        {"FHCRC past the end", container_head(2), Kind::invalid, 0},
        {"all four, in order",
         concat({container_head(2 | 4 | 8 | 16),
                 {1, 0, 'x'},
                 bytes_of("n"),
                 {0},
                 bytes_of("c"),
                 {0},
                 {0xAB, 0xCD},
                 stream}),
         Kind::container, 22 + 3 + 2 + 2 + 2},
    };
    for (const Case& c : cases) {
        const auto view = format::inspect_container(c.bytes);
        EXPECT_EQ(view.kind, c.kind) << c.what;
        if (c.kind == Kind::container) {
            EXPECT_EQ(view.data_start, c.data_start) << c.what;
        }
    }
    // Every raw size the field holds is one the format allows.
    for (const uint32_t raw_size : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_EQ(format::inspect_container(concat({container_head(0, raw_size), stream})).raw_size,
                  raw_size);
}

// ---- unsafe stored names ----

TEST(UnsafeName, RefusesNamesThatLeaveTheOutputFolder) {
    // A name is refused when a whole component is "..", with either slash as separator, or when it
    // starts with a separator. Dots inside a longer component are fine, so "a..b" and "..." pass.
    // "a\\.." is refused even though it would only lead back to the starting folder.
    const std::pair<const char*, bool> cases[] = {
        {"anrs\\10359.ani", false},
        {"a..b\\...", false},
        {"", false},
        {"..", true},
        {"..\\x", true},
        {"a/../b", true},
        {"a\\..", true},
        {"\\x", true},
        {"/etc/passwd", true},
        // A ':' is the system's matter (platform::name_reserved_by_system).
        {"c:x", false},
        {"a\\b:c", false},
    };
    for (auto [name, unsafe] : cases) EXPECT_EQ(format::is_unsafe_name(name), unsafe) << name;
}

}  // namespace
