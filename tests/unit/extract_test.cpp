// Extraction's work on one stored file: which names can be written, the
// gate, the index reader, the chain reader and the decoder.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/codec_errors.h"
#include "engine/entry_reader.h"
#include "format/format.h"
#include "platform/platform.h"
#include "support/in_memory.h"
#include "test_support.h"
#include "vrx/gate.h"
#include "vrx/tool.h"

namespace {

// Both '\' and '/' split a name into parts, and each part is judged whole: "a..b" and "..." merely
// contain dots, while an empty part or "." names nothing. Leading outside wins over naming
// nothing, so "a\..\" is outside although it also ends in a separator. "x:y" has no fault here
// because a ':' is judged by platform::name_reserved_by_system, which the next test covers.
TEST(NameFault, NamesThatCantBeFilesOrLeaveTheFolder) {
    using format::NameFault;
    const std::pair<const char*, NameFault> cases[] = {
        {"anrs\\10359.ani", NameFault::none},
        {"a..b\\...", NameFault::none},
        {"a/b", NameFault::none},
        {"x:y", NameFault::none},
        {"", NameFault::not_a_file},
        {".", NameFault::not_a_file},
        {"a\\", NameFault::not_a_file},
        {"a/", NameFault::not_a_file},
        {"a\\\\b", NameFault::not_a_file},
        {".\\a", NameFault::not_a_file},
        {"a\\.\\b", NameFault::not_a_file},
        {"a/.", NameFault::not_a_file},
        {"..", NameFault::outside},
        {"a\\..\\", NameFault::outside},
        {"\\", NameFault::outside},
        {"/a", NameFault::outside},
        {"a\\..\\b", NameFault::outside},
        // A ".." behind a part that names nothing still leads outside.
        {"a\\\\b\\..", NameFault::outside},
        {".\\..\\a", NameFault::outside},
    };
    for (auto [name, fault] : cases) EXPECT_EQ(format::name_fault(name), fault) << name;
}

// What Windows reads in a name beyond a name: each row's reason on Windows,
// none on POSIX, where these are plain names.
TEST(NameFault, NamesTheSystemReadsAsMoreThanANameAreReservedOnWindows) {
    // A reason quotes the part at fault, not the whole path. A device is recognised by what stands
    // before the first dot, in any case and without the spaces that end it, so "nUl  .txt" counts
    // as NUL. After COM or LPT a superscript one, two or three (C2 B9, C2 B2, C2 B3) counts as a
    // digit; C2 B4 is another character, so that row is plain. A null reason marks a name that is
    // plain on both systems.
    const std::pair<const char*, const char*> cases[] = {
        {"c:x", "holds a ':', which the system takes for a drive or a stream"},
        {"a\\b:stream", "holds a ':', which the system takes for a drive or a stream"},
        {":", "holds a ':', which the system takes for a drive or a stream"},
        // Device names: alone, before an extension, in any case, in any folder.
        {"CON", "holds \"CON\", which the system takes for a device"},
        {"anrs\\NUL", "holds \"NUL\", which the system takes for a device"},
        {"aux.txt", "holds \"aux.txt\", which the system takes for a device"},
        {"Prn.tar.gz\\x", "holds \"Prn.tar.gz\", which the system takes for a device"},
        {"a\\nUl  .txt", "holds \"nUl  .txt\", which the system takes for a device"},
        {"com0", "holds \"com0\", which the system takes for a device"},
        {"x/COM9.ini", "holds \"COM9.ini\", which the system takes for a device"},
        {"lpt5", "holds \"lpt5\", which the system takes for a device"},
        {"LPT0.a", "holds \"LPT0.a\", which the system takes for a device"},
        {"COM\xC2\xB9", "holds \"COM\xC2\xB9\", which the system takes for a device"},
        {"com\xC2\xB2.log", "holds \"com\xC2\xB2.log\", which the system takes for a device"},
        {"a\\LPT\xC2\xB3", "holds \"LPT\xC2\xB3\", which the system takes for a device"},
        {"conout$.txt", "holds \"conout$.txt\", which the system takes for a device"},
        {"CONIN$", "holds \"CONIN$\", which the system takes for a device"},
        // Trailing dots and spaces, which Windows would drop.
        {"a.", "holds \"a.\", whose trailing '.' the system would drop"},
        {"dir \\f.txt", "holds \"dir \", whose trailing ' ' the system would drop"},
        {"a\\...", "holds \"...\", whose trailing '.' the system would drop"},
        {"f.txt ", "holds \"f.txt \", whose trailing ' ' the system would drop"},
        // Forbidden characters.
        {"a<b", "holds the character '<', which the system forbids in a name"},
        {"a>b", "holds the character '>', which the system forbids in a name"},
        {"a\"b", "holds the character '\"', which the system forbids in a name"},
        {"d\\a|b", "holds the character '|', which the system forbids in a name"},
        {"a?", "holds the character '?', which the system forbids in a name"},
        {"*.fx", "holds the character '*', which the system forbids in a name"},
        {"a\x01", "holds the character 0x01, which the system forbids in a name"},
        {"tab\there", "holds the character 0x09, which the system forbids in a name"},
        {"a\x1F", "holds the character 0x1F, which the system forbids in a name"},
        // Plain names on both systems: close to a device, or dots inside.
        {"a\\b.txt", nullptr},
        {"CONSOLE", nullptr},
        {"nul_", nullptr},
        {"xnul.txt", nullptr},
        {"COM", nullptr},
        {"COM10", nullptr},
        {"LPT\xC2\xB9x", nullptr},
        {"COM\xC2\xB4", nullptr},
        {"CLOCK$", nullptr},
        {" CON", nullptr},
        {".con", nullptr},
        {"a..b\\.x", nullptr},
        {"caf\xC3\xA9 \xE6\x97\xA5.txt", nullptr},
        {"a\x7F", nullptr},
    };
    for (auto [name, reason] : cases) {
        const std::optional<std::string> got = platform::name_reserved_by_system(name);
        // On Windows a row with a reason must give exactly that text. The other branch serves two
        // situations: a row without a reason on Windows, and the whole table on POSIX, where the
        // reasons are ignored and no name may be reserved.
        if (platform::kWindows && reason)
            EXPECT_EQ(got, std::optional<std::string>(reason)) << name;
        else
            EXPECT_EQ(got, std::nullopt) << name;
    }
}

}  // namespace

namespace {

using test::Bytes;

// The name passed in is dropped for a disabled entry, which carries the fixed kDisabledName
// instead. The body keeps its defaults, so a test that reads chunks has to fill in the sizes and
// links itself.
engine::StoredEntry entry_named(std::string name, bool disabled = false) {
    engine::StoredEntry e;
    e.name = disabled ? engine::kDisabledName : std::move(name);
    e.disabled = disabled;
    return e;
}

// A 32-bit process's address space holds the budget and the buffers that
// at most 8 threads keep between entries: VRX_THREADS gets no more there.
TEST(ExtractThreads, AtMost8OnA32BitBuild) {
    // The pointer size tells a 32-bit build from a 64-bit one. A request is cut to the cap and
    // otherwise kept: 9 gives 8 on 32 bits and 9 on 64, and 300 gives 8 or 256.
    const unsigned cap = sizeof(void*) < 8 ? 8 : 256;
    for (const unsigned asked : {1u, 8u, 9u, 64u, 300u})
        EXPECT_EQ(engine::default_extract_threads(asked), std::min(asked, cap)) << asked;
    // With no request the count depends on the machine, so only its upper bound can be checked: 16
    // on a 64-bit build, 8 on a 32-bit one.
    EXPECT_LE(engine::default_extract_threads(std::nullopt), std::min(16u, cap));
}

// The rows fix which answer wins when several apply. A filter that doesn't match comes before the
// disabled state. Listing and a dry run both come before the disabled state and before faults in
// the name, since neither creates a file: "..\x" is outside only when it would be written. The
// filter ignores case, as "*.fx" takes "b.FX".
TEST(Gate, DecidesEachEntryBeforeThePackIsRead) {
    using vrx::Gate;
    struct Case {
        const char* filter;
        bool list_only, dry_run;
        const char* name;
        bool disabled;
        Gate gate;
    };
    const Case cases[] = {
        {nullptr, false, false, "a.txt", false, Gate::write},
        {"*.fx", false, false, "a.txt", false, Gate::filtered},
        {"*.fx", true, false, "b.FX", false, Gate::listed},
        {"*", false, false, "", true, Gate::filtered},  // never matched
        {nullptr, true, false, "", true, Gate::listed},
        {nullptr, false, true, "", true, Gate::dry_run},  // still decoded
        {nullptr, false, false, "", true, Gate::disabled},
        {nullptr, false, true, "..\\x", false, Gate::dry_run},
        {nullptr, false, false, "..\\x", false, Gate::outside},
        {nullptr, true, false, "..\\x", false, Gate::listed},
        {nullptr, false, false, "", false, Gate::not_a_file},
        {nullptr, false, false, "a\\\\b", false, Gate::not_a_file},
        {nullptr, false, false, "c:x", false, platform::kWindows ? Gate::reserved : Gate::write},
        {nullptr, false, false, "a\\NUL", false, platform::kWindows ? Gate::reserved : Gate::write},
        {nullptr, false, true, "a\\NUL", false, Gate::dry_run},
        {nullptr, true, false, "a\\NUL", false, Gate::listed},
    };
    for (const Case& c : cases) {
        vrx::RunOptions options;
        // A null filter must leave the option at its default, which means that no filter was
        // given. That differs from "*", which is a filter and shuts out disabled entries.
        if (c.filter) options.filter = c.filter;
        options.list_only = c.list_only;
        options.dry_run = c.dry_run;
        EXPECT_EQ(vrx::decide(options, entry_named(c.name, c.disabled)), c.gate)
            << c.name << " filter " << (c.filter ? c.filter : "none");
    }
}

// A pack of records whose data are distinct bytes, with the links given.
struct PackBuilder {
    // Set this before the first add: both add and data_of work out a record's place from it, so a
    // later change would misplace the records already there.
    uint32_t chunk_size = 512;
    Bytes bytes;
    // Appends one record: the link in the first 4 bytes, 4 bytes left at zero, then the data. The
    // new record's number k is the count of records so far, so the links passed in may name
    // records that are added later.
    void add(uint32_t next) {
        const size_t k = bytes.size() / (chunk_size + 8);
        Bytes record(chunk_size + 8);
        format::store_le32(record.data(), next);
        // Byte i of record k is k * 31 + i * 7, cut to 8 bits: record 0 begins 0, 7, 14 and record
        // 1 begins 31, 38, 45. A chunk read from the wrong place therefore shows up as wrong
        // bytes. The pattern comes round again after 256 records, so records 1 and 257 hold the
        // same data.
        for (size_t i = 0; i < chunk_size; ++i)
            record[8 + i] = static_cast<uint8_t>(k * 31 + i * 7);
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    // Gives the data without the 8 bytes before it. Rewriting a link leaves this result unchanged,
    // so expected bytes can still be built from it after a chain has been rerouted.
    Bytes data_of(uint32_t k) const {
        const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(k * (chunk_size + 8) + 8);
        return Bytes(at, at + chunk_size);
    }
};

// Returns the error's text, or an empty string on success. pack_size is passed apart from the
// bytes so that a test can announce a larger pack than the source really holds; the read then runs
// short. On an error, out is left as the caller had it.
std::string gather_text(const Bytes& pack, uint64_t pack_size, uint32_t chunk_size, uint32_t stored,
                        uint32_t first, uint32_t count, Bytes& out) {
    format::IndexHeader header;
    header.chunk_size = chunk_size;
    engine::StoredEntry entry = entry_named("e");
    entry.body.stored_size = stored;
    entry.body.first_chunk = first;
    entry.body.chunk_count = count;
    std::vector<uint8_t> run;
    core::Buffer buffer;
    const test::MemoryPack source(pack);
    const auto fatal = test::fatal_of([&] {
        // The bytes are copied into out inside the call because run and buffer, the working memory
        // handed to gather_entry, are gone once this function returns.
        const auto bytes = engine::gather_entry(source, pack_size, header, entry, run, buffer);
        out.assign(bytes.begin(), bytes.end());
    });
    return fatal ? fatal->text : "";
}

// With 512-byte chunks a record takes 520 bytes. After the links are rewritten the chain runs 0,
// 1, 2, 3, 5, 6, 7 and back to 3, so it has stretches that can be read in one go, jumps forward
// and back, and a loop. The entry's chunk count is what ends the reading, not the chain.
TEST(GatherEntry, RunsOfRecordsGiveTheBytesAndErrorsOfChunkByChunkReading) {
    PackBuilder p;
    for (uint32_t k = 0; k < 8; ++k) p.add(k + 1);
    // 7 -> 3 -> 5, read in link order.
    format::store_le32(p.bytes.data() + 7 * 520, 3);
    format::store_le32(p.bytes.data() + 3 * 520, 5);
    // This copy is taken before record 5 is given a bad link further down, so the table's packs
    // keep the sound chain.
    const Bytes full = p.bytes;
    auto cut = [&](size_t size) {
        return Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
    };
    // Joins whole chunks and keeps the first n bytes, as an entry's stored size does with its last
    // chunk: three chunks make 1536 bytes, of which the first row keeps 1300.
    auto first_bytes = [](std::initializer_list<Bytes> parts, size_t n) {
        Bytes all = test::concat(parts);
        all.resize(n);
        return all;
    };
    struct Case {
        const char* what;
        Bytes pack;
        uint32_t stored, first, count;
        std::string error;
        Bytes bytes;
    };
    const std::string incomplete = "\nError: incomplete input file, can't read ";
    // The missing count belongs to the field being read: the 4-byte link, the 4 bytes after it, or
    // the data. A cut 3 bytes into record 2 lacks 1 byte of the link, one at 6 lacks 2 of the
    // second field, and one at 108 leaves 100 data bytes and lacks 412. Chunks are read whole:
    // 1030 stored bytes need just 6 from the third chunk, yet a cut at 300 still fails, with 512 -
    // 292 = 220 missing.
    const Case cases[] = {
        {"adjacent", full, 1300, 0, 3, "",
         first_bytes({p.data_of(0), p.data_of(1), p.data_of(2)}, 1300)},
        {"out of order", full, 1536, 7, 3, "",
         first_bytes({p.data_of(7), p.data_of(3), p.data_of(5)}, 1536)},
        {"cut in a link", cut(2 * 520 + 3), 1500, 0, 3, incomplete + "1 bytes\n", {}},
        {"cut in previous", cut(2 * 520 + 6), 1500, 0, 3, incomplete + "2 bytes\n", {}},
        {"cut in the data", cut(2 * 520 + 108), 1500, 0, 3, incomplete + "412 bytes\n", {}},
        {"cut in an unused tail", cut(2 * 520 + 300), 1030, 0, 3, incomplete + "220 bytes\n", {}},
        {"one chunk too many",
         full,
         1000,
         0,
         3,
         "\nError: the data to read (1536) is bigger than how much expected (1000)\n",
         {}},
        {"beyond the pack", full, 1024, 7, 2, "", first_bytes({p.data_of(7), p.data_of(3)}, 1024)},
        // 2 -> 3 in one run, 5 -> 6 in the next.
        {"in order, then out", full, 2000, 2, 4, "",
         first_bytes({p.data_of(2), p.data_of(3), p.data_of(5), p.data_of(6)}, 2000)},
        {"in order to the end of the pack", full, 2500, 3, 5, "",
         first_bytes({p.data_of(3), p.data_of(5), p.data_of(6), p.data_of(7), p.data_of(3)}, 2500)},
    };
    for (const Case& c : cases) {
        Bytes out;
        // The full pack's size is announced even for the cut packs, so the error has to come from
        // the read that falls short and not from a comparison with the pack's size.
        EXPECT_EQ(gather_text(c.pack, full.size(), 512, c.stored, c.first, c.count, out), c.error)
            << c.what;
        if (c.error.empty()) {
            EXPECT_EQ(out, c.bytes) << c.what;
        }
    }
    // The 4 GiB reach is checked for every chunk the chain names.
    format::store_le32(p.bytes.data() + 5 * 520,
                       static_cast<uint32_t>((uint64_t{1} << 32) / 520 + 1));
    Bytes out;
    // 2^32 / 520 is 8259552 in whole numbers, and chunk 8259552 still begins below 4 GiB. The next
    // one, 8259553, would begin 264 bytes past it. Starting at 7, the chain passes 3 and 5 and
    // meets this link as its fourth chunk, so checking the entry's first chunk alone would not
    // find it.
    EXPECT_EQ(gather_text(p.bytes, p.bytes.size(), 512, 2048, 7, 4, out),
              "\nError: the chunk 8259553 of e would begin beyond 4 GiB in the pack\n");
}

// The links are 0 to 2, 2 to 1 and 1 to 0, so an entry of two chunks from record 0 skips record 1.
// The stored size is one chunk of 3 MiB and 10 bytes, so nearly the whole second chunk is unused
// and yet has to be present.
TEST(GatherEntry, RecordsLargerThanARunAreReadPieceByPiece) {
    PackBuilder p;
    p.chunk_size = 3 << 20;
    p.add(2);
    p.add(0);
    p.add(1);
    const uint64_t stride = p.chunk_size + 8;
    Bytes out;
    EXPECT_EQ(gather_text(p.bytes, p.bytes.size(), p.chunk_size, p.chunk_size + 10, 0, 2, out), "");
    Bytes expected = test::concat({p.data_of(0), p.data_of(2)});
    expected.resize(p.chunk_size + 10);
    EXPECT_EQ(out, expected);
    // Cut inside the part of the last chunk that is never used.
    const Bytes cut(p.bytes.begin(),
                    p.bytes.begin() + static_cast<std::ptrdiff_t>(2 * stride + 100));
    // The cut leaves 100 bytes of record 2: the 8 before the data and 92 of the data, hence
    // chunk_size - 92 missing. The cut pack's own size is announced here, and the error is still
    // the one for an incomplete file.
    EXPECT_EQ(gather_text(cut, cut.size(), p.chunk_size, p.chunk_size + 10, 0, 2, out),
              "\nError: incomplete input file, can't read " + std::to_string(p.chunk_size - 92) +
                  " bytes\n");
    const Bytes in_link(p.bytes.begin(),
                        p.bytes.begin() + static_cast<std::ptrdiff_t>(2 * stride + 5));
    // Only 5 bytes of record 2 are left, so the 8 that stand before its data lack 3. This time the
    // uncut size is announced.
    EXPECT_EQ(gather_text(in_link, p.bytes.size(), p.chunk_size, p.chunk_size + 10, 0, 2, out),
              "\nError: incomplete input file, can't read 3 bytes\n");
}

// An entry read a piece at a time gives the bytes of gathering it whole,
// and the error at the same chunk: the chain runs in order with a few jumps
// back, over more than two pieces, and records larger than a run give
// their data in parts.
TEST(ChainStream, PiecesGiveTheBytesAndErrorsOfGatheringWhole) {
    // Each row is read twice from the same pack, first by gather_entry and then by ChainStream.
    // The first result is the expected one, so the table holds no expected bytes or error texts.
    struct Case {
        const char* what;
        uint32_t chunk_size;
        uint32_t records;
        uint32_t cut_at;  // a pack cut inside this record, or none at 0
    };
    const Case cases[] = {
        {"512-byte chunks", 512, 30000, 0},
        {"cut in the third piece", 512, 30000, 25000},
        {"cut in the first piece", 512, 30000, 10},
        {"chunks larger than a run", 3 << 20, 5, 0},
        {"cut in a chunk larger than a run", 3 << 20, 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackBuilder p;
        p.chunk_size = c.chunk_size;
        // In order, but the record halfway links back to record 1.
        for (uint32_t k = 0; k < c.records; ++k) p.add(k + 1);
        const size_t stride = c.chunk_size + 8;
        // The link has to be written before the pack is cut. In the row cut at record 10 the
        // halfway record, 15000, no longer exists afterwards, and the write would land past the
        // end of the bytes.
        format::store_le32(p.bytes.data() + stride * (c.records / 2), 1);
        if (c.cut_at) p.bytes.resize(c.cut_at * stride + 100);
        format::IndexHeader header;
        header.chunk_size = c.chunk_size;
        engine::StoredEntry entry = entry_named("e");
        // One chunk fewer than there are records, and 7 bytes less than those chunks hold, so the
        // last chunk is used only in part. With 5 records the chain reads 0, 1, 2, 1, which gives
        // 4 * 3145728 - 7 = 12582905 bytes.
        entry.body.chunk_count = c.records - 1;
        entry.body.stored_size = (c.records - 1) * c.chunk_size - 7;
        const test::MemoryPack source(p.bytes);
        std::vector<uint8_t> run;
        core::Buffer whole_buffer;
        Bytes whole;
        const auto whole_error = test::fatal_of([&] {
            const auto bytes =
                engine::gather_entry(source, p.bytes.size(), header, entry, run, whole_buffer);
            whole.assign(bytes.begin(), bytes.end());
        });
        core::Buffer piece, stored;
        Bytes pieced;
        size_t count = 0;
        const auto pieced_error = test::fatal_of([&] {
            engine::ChainStream pieces(source, p.bytes.size(), header, entry, piece, run, stored);
            // An empty piece marks the end of the entry. Each piece is copied before the next is
            // asked for, so the test doesn't depend on how long a piece stays valid.
            for (auto got = pieces.next(); !got.empty(); got = pieces.next()) {
                EXPECT_LE(got.size(), engine::StoredStream::kHeld);
                pieced.insert(pieced.end(), got.begin(), got.end());
                ++count;
            }
        });
        // Both ways must fail or neither. This has to stop the test when it doesn't hold, because
        // the lines below read pieced_error whenever whole_error is set.
        ASSERT_EQ(pieced_error.has_value(), whole_error.has_value());
        if (whole_error) {
            EXPECT_EQ(pieced_error->text, whole_error->text);
            // After an error there are no bytes to compare: the stream may have handed over pieces
            // before it failed, while gather_entry returned nothing.
            continue;
        }
        EXPECT_EQ(pieced, whole);
        // Guards the test itself: with a single piece the comparison would say nothing about the
        // joins between pieces.
        EXPECT_GT(count, 2u);
    }
}

// An index of the names, entry i with stored size and first chunk i.
Bytes index_of_names(const std::vector<std::string>& names) {
    std::vector<test::FixtureEntry> entries;
    for (size_t i = 0; i < names.size(); ++i) {
        // The masked name is taken from its optional without a check, so the names passed in must
        // be ones that mask_name_utf16 accepts.
        test::FixtureEntry e{*format::mask_name_utf16(names[i]), {}};
        e.body.stored_size = static_cast<uint32_t>(i);
        e.body.first_chunk = static_cast<uint32_t>(i);
        entries.push_back(std::move(e));
    }
    return test::index_of(entries);
}

// The number at the end of the names grows from one digit to five, so the entries differ in length
// and don't fall at one fixed place in a block. The check on the index's size makes sure that at
// least two block boundaries are crossed.
TEST(IndexReader, ReadsEntriesAcrossItsBlocks) {
    std::vector<std::string> names;
    for (int i = 0; i < 30000; ++i) names.push_back("folder\\entry number " + std::to_string(i));
    const Bytes index = index_of_names(names);
    ASSERT_GT(index.size(), 2 * engine::IndexReader::kBlock);
    test::MemorySequence source(index);
    engine::IndexReader reader(source);
    const format::IndexHeader header = reader.read_header();
    ASSERT_EQ(header.file_count, names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const engine::StoredEntry e = reader.read_entry(header);
        ASSERT_EQ(e.name, names[i]);
        ASSERT_EQ(e.body.first_chunk, i);
        // An entry's offset is its first chunk times the record size: the header built by the
        // fixture has 512-byte chunks, and 8 bytes come before each chunk's data. Entry 3 begins
        // at 1560.
        ASSERT_EQ(e.offset, i * 520);
    }
}

TEST(IndexReader, AnIndexThatEndsEarlyStopsWithTheBytesMissing) {
    const Bytes index = index_of_names({"abc", "de"});
    // The header takes 24 bytes, "abc" takes 8 (three 2-byte units and the one that ends the name)
    // and the entry's body takes 36, so the second entry begins at 68.
    const size_t first_end = 24 + 8 + 36;
    // Each pair is a length to keep and the bytes then missing from the item being read. 10 bytes
    // lack 14 of the header; 3 bytes into the name, a 2-byte unit lacks 1; 10 bytes into the body
    // lack 26 of 36. The last two cuts fall in the second entry, in its name and in its body, so
    // the first must have been read without an error.
    const std::pair<size_t, uint32_t> cuts[] = {
        {10, 14}, {24 + 3, 1}, {24 + 8 + 10, 26}, {first_end + 1, 1}, {index.size() - 1, 1}};
    for (auto [size, missing] : cuts) {
        test::MemorySequence source(std::span<const uint8_t>(index.data(), size));
        engine::IndexReader reader(source);
        const auto fatal = test::fatal_of([&] {
            const format::IndexHeader header = reader.read_header();
            // Reads as many entries as the header claims, not as many as fit in the bytes. For the
            // shortest cut read_header fails by itself and the loop isn't reached.
            for (uint32_t i = 0; i < header.file_count; ++i) reader.read_entry(header);
        });
        ASSERT_TRUE(fatal) << size;
        EXPECT_EQ(fatal->text, "\nError: incomplete input file, can't read " +
                                   std::to_string(missing) + " bytes\n")
            << size;
    }
}

TEST(IndexReader, DisabledNamesAreNotTakenForNames) {
    // 90 disabled units are 270 bytes of UTF-8: too long for a name, yet read.
    Bytes index = index_of_names({std::string(90, 'n'), "ok"});
    // Overwrites the 180 bytes of the first name's 90 units, which follow the 24-byte header, and
    // stops before the unit that ends the name. The values run from 30 to 89, so none is zero, and
    // the high byte of each unit is at least 31, which puts the unit in the range that takes three
    // bytes in UTF-8.
    for (size_t i = 24; i < 24 + 180; ++i) index[i] = static_cast<uint8_t>(30 + i % 60);
    test::MemorySequence source(index);
    engine::IndexReader reader(source);
    const format::IndexHeader header = reader.read_header();
    const engine::StoredEntry disabled = reader.read_entry(header);
    EXPECT_TRUE(disabled.disabled);
    EXPECT_EQ(disabled.name, "(disabled)");
    // The second entry still has to come out right: a disabled name must be read up to its end, or
    // the reader would take this entry from the wrong place.
    EXPECT_EQ(reader.read_entry(header).name, "ok");
}

// A listing's lines are "  %08x %-10u %s": at the ends of both ranges too.
TEST(Listing, EntryLinesAtTheEndsOfTheirRanges) {
    // The position is printed as 32 bits and wraps. Chunk 8259552 gives fffffff00 without its
    // extra digit, that is ffffff00; chunk 8259553 wraps to 00000108; chunk 0xFFFFFFFF gives
    // fffffdf8. The sizes include nine digits, padded by one space, and ten digits, which fill the
    // column.
    const struct {
        uint32_t first_chunk, stored_size;
    } cases[] = {{0, 0},
                 {1, 7},
                 {8259552, 123456789},
                 {8259553, 1234567890},
                 {0xFFFFFFFF, 0xFFFFFFFF},
                 {77, 999999999}};
    std::vector<test::FixtureEntry> entries;
    std::string expected;
    for (const auto& c : cases) {
        test::FixtureEntry e;
        const std::string name = "d\\n" + std::to_string(c.stored_size);
        e.name = *format::mask_name_utf16(name);
        e.body.first_chunk = c.first_chunk;
        e.body.stored_size = c.stored_size;
        entries.push_back(e);
        // The longest line takes 36 characters: 2 spaces, 8 hex digits, a space, 10 for the size,
        // a space, a name of 13 and the line end. Longer names would need a larger buffer, since
        // snprintf cuts what doesn't fit.
        char line[64];
        std::snprintf(line, sizeof line, "  %08x %-10u %s\n",
                      static_cast<uint32_t>(uint64_t{c.first_chunk} * 520), c.stored_size,
                      name.c_str());
        expected += line;
    }
    test::TempDir dir;
    // The pack is a single empty record although the entries name chunks far beyond it. The run
    // must succeed all the same, because a listing takes its lines from the index.
    std::ofstream(dir.str("l.vrx")) << std::string(520, '\0');
    const Bytes index = test::index_of(entries, format::kReserveTail);
    test::write_file(dir.str("l.zdx"), index);
    std::FILE* console = test::temp_file();
    vrx::Console out;
    out.out = console;
    vrx::ExtractOptions options;
    options.run.list_only = true;
    vrx::OverwriteAnswers overwrite;
    vrx::ExtractTally tally;
    auto pack = platform::File::open(dir.str("l.vrx"), platform::File::Mode::read);
    auto zdx = platform::File::open(dir.str("l.zdx"), platform::File::Mode::read);
    int32_t count = 0;
    const auto fatal = test::fatal_of([&] {
        count = vrx::extract_pair({options, out, overwrite, tally}, *pack, *zdx, "");
    });
    // The message is evaluated only when the check fails, and then fatal holds a value, so reading
    // its text here is sound.
    EXPECT_FALSE(fatal) << fatal->text;
    EXPECT_EQ(count, static_cast<int32_t>(std::size(cases)));
    const std::string text = test::text_of(console);
    std::fclose(console);
    // The lines are looked for as one block right after the rule, so their order counts and
    // nothing may stand between them.
    EXPECT_NE(text.find("==============================\n" + expected), std::string::npos) << text;
}

TEST(EntryDecoder, GivesZlibsBytesAndOutcomes) {
    const Bytes raw = test::mixed_data(70000, 9);
    const Bytes good = test::container_of(raw);
    // Rewrites the raw size that the container claims, 4 bytes in little-endian order after the
    // 8-byte marker, and leaves the compressed stream as it was. A claim of 1000 becomes E8 03 00
    // 00.
    auto claiming = [&](uint32_t raw_size) {
        Bytes c = good;
        for (size_t i = 0; i < 4; ++i) c.at(8 + i) = static_cast<uint8_t>(raw_size >> (8 * i));
        return c;
    };
    const Bytes short_claim = claiming(1000);  // more raw bytes than raw_size: zlib's -5
    Bytes cut = good;                          // a stream that doesn't end
    cut.resize(cut.size() / 2);
    Bytes bad_block = good;  // block type 3: zlib's -3
    // Byte 22 is the first of the compressed data: 8 bytes of marker, 4 of raw size and the
    // 10-byte gzip header come before it. 0x07 sets the bit for a final block and both bits of the
    // block type.
    bad_block[22] = 0x07;
    const Bytes long_claim = claiming(80000);  // fewer raw bytes: what the stream holds
    const Bytes plain = test::bytes_of("not a container, fourteen bytes or more");
    const Bytes invalid = test::concat({test::bytes_of("ZOAGZIP1"), Bytes{0, 0, 0, 0, 0x1F, 0}});
    // A fixed-code block that uses a reserved code: zlib refuses it (-3),
    // libdeflate would not, and no trailer vouches for what it makes.
    const Bytes reserved_code =
        test::concat({test::bytes_of("ZOAGZIP1"),
                      Bytes{0x00, 0x01, 0x01, 0x00, 0x1F, 0x8B, 0x27, 0x08, 0,    0,
                            0,    0,    0x47, 0x00, 0x00, 0x0B, 0x18, 0x03, 0x00, 0x00}});
    // One decoder takes all the rows in turn, good and bad, so anything a failed stream left
    // behind in it would show in a later row.
    engine::EntryDecoder decoder;
    codec::Codec reference;
    for (const Bytes* bytes :
         std::initializer_list<const Bytes*>{&good, &short_claim, &cut, &bad_block, &long_claim,
                                             &plain, &invalid, &reserved_code}) {
        core::Buffer out;
        const codec::Outcome want = reference.decode_container(*bytes, out);
        const codec::Outcome got = decoder.decode(engine::StoredBytes::of(*bytes));
        EXPECT_EQ(got.kind, want.kind);
        // The status is compared only for failures. After a success the bytes decide, and the two
        // decoders may report it with different codes.
        if (!want.ok()) {
            EXPECT_EQ(got.zlib, want.zlib);
            continue;
        }
        EXPECT_TRUE(std::ranges::equal(got.bytes, want.bytes));
    }
}

// Keeps what a streamed decoding hands over, as a file would hold it.
struct KeptRaw : codec::RawSink {
    Bytes bytes;
    size_t pieces = 0;
    size_t restarts = 0;
    void take(std::span<const uint8_t> raw) override {
        EXPECT_LE(raw.size(), engine::EntryDecoder::kPiece);
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        ++pieces;
    }
    // The decoder may give up an attempt after handing over some of its bytes and begin again from
    // the start. What was taken so far must then go, or the output would hold that beginning
    // twice.
    void restart() override {
        bytes.clear();
        ++restarts;
    }
};

// The whole-entry decoder supplies the expected result for each row, so damage whose effect is
// hard to predict can be included. For the altered byte in the middle it's enough that both ways
// agree.
TEST(EntryDecoder, DecodingInPiecesGivesWhatDecodingWholeGives) {
    const Bytes raw = test::mixed_data(3 * engine::EntryDecoder::kPiece + 12345, 5);
    const Bytes good = test::container_of(raw);
    auto claiming = [&](const Bytes& from, uint32_t raw_size) {
        Bytes c = from;
        format::store_le32(c.data() + 8, raw_size);
        return c;
    };
    Bytes cut = good;
    cut.resize(cut.size() * 2 / 3);
    Bytes bad_block = good;
    bad_block[22] = 0x07;
    Bytes damaged = good;
    damaged[good.size() / 2] ^= 0x5A;
    // The reserved code that only libdeflate takes, its trailer vouching for it.
    const Bytes reserved_code =
        test::concat({test::bytes_of("ZOAGZIP1"),
                      Bytes{0x00, 0x01, 0x01, 0x00, 0x1F, 0x8B, 0x27, 0x08, 0,    0,
                            0,    0,    0x47, 0x00, 0x00, 0x0B, 0x18, 0x03, 0x00, 0x00}});
    struct Case {
        const char* what;
        Bytes stored;
    };
    const auto size = static_cast<uint32_t>(raw.size());
    // The table's order matters: the check on streams() below picks the row that is no container
    // by its index, 8. A row added before it would shift that index.
    const Case cases[] = {
        {"whole", good},
        {"longer than raw_size", claiming(good, size - 1)},
        {"far longer than raw_size", claiming(good, 1000)},
        {"shorter than raw_size", claiming(good, size + 70000)},
        {"cut", cut},
        {"reserved block type", bad_block},
        {"damaged", damaged},
        {"only libdeflate takes it", reserved_code},
        {"not a container", test::bytes_of("not a container, fourteen bytes or more")},
    };
    // Two decoders, so that neither way of decoding can lean on state that the other left.
    engine::EntryDecoder whole;
    engine::EntryDecoder pieces;
    std::set<int> failures;
    for (const Case& c : cases) {
        const auto stored = engine::StoredBytes::of(c.stored);
        const codec::Outcome want = whole.decode(stored);
        if (!want.ok()) failures.insert(want.zlib);
        KeptRaw kept;
        const codec::Outcome got = pieces.decode_pieces(stored, kept);
        EXPECT_EQ(got.kind, want.kind) << c.what;
        // The status of a success is that of whichever decoder made the bytes.
        if (!want.ok()) {
            EXPECT_EQ(got.zlib, want.zlib) << c.what;
            continue;
        }
        EXPECT_TRUE(std::ranges::equal(kept.bytes, want.bytes)) << c.what;
    }
    // Makes sure the table still reaches both kinds of failure, a stream that doesn't fit or
    // doesn't end and one with invalid data. Without this, rows that had come to succeed would go
    // unnoticed.
    EXPECT_TRUE(failures.count(Z_BUF_ERROR) && failures.count(Z_DATA_ERROR));
    // Large raw sizes stream; the pieces come a piece at a time.
    const auto whole_good = engine::StoredBytes::of(good);
    // An entry is streamed only when its claimed raw size is above the limit: one byte less than
    // the size streams, the size itself doesn't. Bytes that aren't a container aren't streamed
    // even at a limit of 0.
    EXPECT_TRUE(engine::EntryDecoder::streams(whole_good, raw.size() - 1));
    EXPECT_FALSE(engine::EntryDecoder::streams(whole_good, raw.size()));
    EXPECT_FALSE(engine::EntryDecoder::streams(engine::StoredBytes::of(cases[8].stored), 0));
    KeptRaw kept;
    ASSERT_TRUE(pieces.decode_pieces(whole_good, kept).ok());
    // The raw data are three full pieces and 12345 bytes, so the fourth piece is the short one. No
    // restart is expected, since a good stream is decoded at the first attempt.
    EXPECT_EQ(kept.pieces, 4u);
    EXPECT_EQ(kept.restarts, 0u);
}

}  // namespace

namespace {

using test::Bytes;

struct Stored {
    std::string name;
    Bytes container;
};

// A pair laid as a rebuild lays it, one container after the other.
// broken: the entry whose chain loses its way three quarters along it, its
// link there naming a chunk beyond 4 GiB.
void write_pair(const std::string& pack_path, const std::string& index_path,
                const std::vector<Stored>& entries, std::optional<size_t> broken = std::nullopt) {
    // The entries are laid first and the header is put in front of the index at the end, because
    // chunk_total is known only after the last container. chunk is the running number of the next
    // free record and so each entry's first chunk.
    Bytes pack;
    format::IndexHeader header;
    header.version = format::kIndexVersion;
    header.chunk_size = format::kChunkData;
    header.file_count = static_cast<uint32_t>(entries.size());
    Bytes index;
    uint32_t chunk = 0;
    for (const Stored& e : entries) {
        test::lay_container(e.container, chunk, pack);
        format::EntryBody body;
        body.stored_size = static_cast<uint32_t>(e.container.size());
        body.first_chunk = chunk;
        body.chunk_count = format::chunk_count_for(body.stored_size);
        // The entry's number comes from its address within the vector, which works because the
        // loop takes the entries by reference. With no broken entry the empty optional equals no
        // number. For a container of 100 chunks the link in its record 75 is overwritten; the
        // entry must be long enough that the chain goes on after that record.
        if (broken == static_cast<size_t>(&e - entries.data()))
            format::store_le32(
                pack.data() + (chunk + body.chunk_count * 3 / 4) * format::kChunkRecord,
                0xFFFFFFF0u);
        chunk += body.chunk_count;
        const Bytes name = *format::mask_name_utf16(e.name);
        const auto body_bytes = body.bytes();
        index.insert(index.end(), name.begin(), name.end());
        index.insert(index.end(), body_bytes.begin(), body_bytes.end());
    }
    header.chunk_total = chunk;
    const auto head = header.bytes();
    index.insert(index.begin(), head.begin(), head.end());
    test::write_file(pack_path, pack);
    test::write_file(index_path, index);
}

// Everything an extraction leaves: its console, its error, its files.
struct Extracted {
    std::string console;
    std::string error;
    std::string alerts;  // the error stream: the checksum alerts
    size_t damaged = 0;
    std::map<std::string, Bytes> files;
    bool operator==(const Extracted&) const = default;
};

// Runs one extraction in a folder of its own and collects what it leaves. run must be a name not
// used before in dir, or files of an earlier run would be counted too. A stream_above of
// UINT64_MAX keeps every entry from being streamed, as no size is above it.
Extracted extract_in(const test::TempDir& dir, const std::string& archive, bool dry_run,
                     unsigned threads, uint64_t stream_above, const std::string& run) {
    const std::string out = dir.str(run);
    std::filesystem::create_directories(out);
    // A file in the way: its question comes in the middle of the run.
    std::ofstream(out + "/small2.txt") << "old";
    std::FILE* console = test::temp_file();
    std::FILE* alerts = test::temp_file();
    std::FILE* answers = test::temp_file();
    std::fputs("y\n", answers);
    // The answer was written through the same stream that will be read, so the position has to go
    // back to the start, or the question would find no answer.
    std::rewind(answers);
    vrx::Console streams{{console, alerts}, answers};
    vrx::ExtractOptions options;
    options.run.dry_run = dry_run;
    options.threads = threads;
    options.stream_above = stream_above;
    vrx::OverwriteAnswers overwrite;
    vrx::ExtractTally tally;
    const vrx::ExtractRun extraction{options, streams, overwrite, tally};
    const auto cwd = std::filesystem::current_path();
    Extracted got;
    {
        // All three are tried and the one that matters is found by whether it opened: with a .vrx
        // the pair is extracted, otherwise the .dat must exist. The block closes them before the
        // output folder is read.
        auto first = platform::File::open(dir.str(archive + ".vrx"), platform::File::Mode::read);
        auto index = platform::File::open(dir.str(archive + ".zdx"), platform::File::Mode::read);
        auto lone = platform::File::open(dir.str(archive + ".dat"), platform::File::Mode::read);
        // Extraction writes relative to the current folder, so it's moved only after the inputs
        // are open. The folder belongs to the whole process; fatal_of hands the error back as a
        // value, so the line that restores it is reached after a failed run too.
        std::filesystem::current_path(out);
        const auto fatal = test::fatal_of([&] {
            if (first)
                vrx::extract_pair(extraction, *first, *index, "");
            else
                vrx::extract_lone(extraction, *lone);
        });
        std::filesystem::current_path(cwd);
        if (fatal) got.error = fatal->text;
    }
    got.console = test::text_of(console);
    got.alerts = test::text_of(alerts);
    got.damaged = tally.damaged_entries;
    std::fclose(console);
    std::fclose(alerts);
    std::fclose(answers);
    for (const auto& f : std::filesystem::recursive_directory_iterator(out)) {
        if (!f.is_regular_file()) continue;
        // Keys are relative to the run's folder and use '/' on each system, so runs in different
        // folders can be compared and a lookup of "big/mixed.bin" works on Windows as well.
        got.files[std::filesystem::relative(f.path(), out).generic_string()] =
            test::read_file(f.path().string());
    }
    return got;
}

// Entries above the streaming size leave what decoding them whole leaves:
// the same files, console lines, question and error, at any thread count.
TEST(StreamedExtraction, GivesWhatDecodingWholeGives) {
    auto container = [](const Bytes& raw) { return test::container_of(raw); };
    auto claiming = [](Bytes c, uint32_t raw_size) {
        format::store_le32(c.data() + 8, raw_size);
        return c;
    };
    // A limit of 64 KiB leaves the small text entries to be decoded whole while the large ones
    // stream, so both ways meet within one run.
    const uint64_t stream_above = 64 << 10;
    const Bytes mixed = test::mixed_data(3 * engine::EntryDecoder::kPiece / 2, 3);
    // More than two pieces of stored bytes.
    const Bytes noise = test::random_data(2 * engine::StoredStream::kHeld + 300000, 4);
    const Bytes big = container(mixed);
    Bytes cut = big;
    cut.resize(big.size() / 2);
    Bytes damaged = big;
    damaged[22] = 0x07;  // a final block of the reserved type 3
    Bytes wrong_crc = big;
    // The gzip trailer is the CRC, 4 bytes, and then the length, 4 bytes, so the eighth byte from
    // the end is the first of the CRC. The length and the compressed data stay right.
    wrong_crc[wrong_crc.size() - 8] ^= 1;  // decoded and written all the same, with an alert
    const auto size = static_cast<uint32_t>(mixed.size());
    // The order is part of the test. The file already in the way, small2.txt, comes between two
    // large entries, and entry 3 is the one that the failing cases replace or break, with entries
    // both before and after it.
    const std::vector<Stored> good = {
        {"small.txt", container(test::bytes_of("small\n"))},
        {"big\\mixed.bin", big},
        {"small2.txt", container(test::bytes_of("replaced\n"))},
        {"big\\noise.bin", container(noise)},
        {"big\\short.bin", claiming(big, size + 100000)},  // gives what it holds
        {"last.txt", container(test::bytes_of("last\n"))},
    };
    struct Case {
        const char* what;
        std::vector<Stored> entries;
        std::optional<size_t> broken{};
    };
    std::vector<Case> cases = {{"valid", good}};
    for (auto [what, bytes] : {std::pair<const char*, Bytes>{"longer", claiming(big, size - 1)},
                               {"cut", cut},
                               {"damaged", damaged},
                               {"crc", wrong_crc}}) {
        std::vector<Stored> bad = good;
        bad[3].container = bytes;
        cases.push_back({what, bad});
    }
    // A chain that breaks after pieces went to the decoder or its file, and
    // one whose decoding fails before the break: the chain's error stands.
    cases.push_back({"broken chain", good, 3});
    std::vector<Stored> damaged_noise = good;
    // Decoding fails at the first block, long before the chain breaks at three quarters. Decoding
    // whole reads the entire chain first and so reports the chain's error; streaming has to read
    // on after the decoder has failed to give the same one.
    damaged_noise[3].container[22] = 0x07;
    cases.push_back({"damaged, broken chain", damaged_noise, 3});
    test::TempDir dir;
    int run = 0;
    for (const Case& c : cases) {
        write_pair(dir.str(std::string(c.what) + ".vrx"), dir.str(std::string(c.what) + ".zdx"),
                   c.entries, c.broken);
        for (bool dry : {false, true}) {
            // The expected result comes from one thread with streaming off. The counter gives each
            // run a fresh folder.
            const Extracted whole =
                extract_in(dir, c.what, dry, 1, UINT64_MAX, "run" + std::to_string(run++));
            const std::string what = c.what;
            if (what == "valid" || what == "crc") {
                EXPECT_EQ(whole.error, "") << c.what;
                EXPECT_EQ(whole.damaged, what == "crc" ? 1u : 0u) << c.what;
                // Both sides are truth values: the alerts must begin with this entry's line in the
                // "crc" case, and must not in the "valid" one.
                EXPECT_EQ(whole.alerts.find("\nAlert: big\\noise.bin: ") == 0, what == "crc")
                    << whole.alerts;
            } else if (c.broken) {
                EXPECT_NE(whole.error.find("would begin beyond 4 GiB"), std::string::npos)
                    << whole.error;
                EXPECT_EQ(whole.files.count("big/noise.bin"), 0u) << c.what;
            } else {
                EXPECT_NE(whole.error, "") << c.what;
            }
            if (!dry) {
                // This entry comes before the faulty one, so it has to be on disk even after a run
                // that ended in an error.
                EXPECT_TRUE(whole.files.count("big/mixed.bin")) << c.what;
            }
            for (unsigned threads : {1u, 4u}) {
                const Extracted streamed = extract_in(dir, c.what, dry, threads, stream_above,
                                                      "run" + std::to_string(run++));
                // With four threads entries may finish in another order, yet the console text must
                // be the same, including the place of the question.
                EXPECT_TRUE(streamed == whole)
                    << c.what << " threads " << threads << " dry " << dry << "\n"
                    << streamed.console << streamed.error;
            }
        }
    }
    // A lone container, whole and streamed.
    for (const Case& c : {cases[0], cases[2], cases[4]}) {
        const Bytes& lone = c.entries[3].container;
        const std::string name = std::string("lone-") + c.what;
        test::write_file(dir.str(name + ".dat"), lone);
        const Extracted whole = extract_in(dir, name, false, 1, UINT64_MAX, "lone-whole-" + name);
        const Extracted streamed =
            extract_in(dir, name, false, 1, stream_above, "lone-streamed-" + name);
        // A file that can't be written whole is not left.
        EXPECT_EQ(whole.files.count("unpacked.dat"), std::string(c.what) == "cut" ? 0u : 1u)
            << name;
        EXPECT_EQ(whole.damaged, std::string(c.what) == "crc" ? 1u : 0u) << name;
        EXPECT_TRUE(streamed == whole) << name;
    }
}

}  // namespace
