// The importer's index patching on an index laid in memory: which entry a
// staged name disables, how, and where new entries and the header land.
#include <gtest/gtest.h>

#include "patch_support.h"

namespace {

using test::Bytes;

format::EntryBody body(uint32_t size, uint32_t first, uint32_t count) {
    format::EntryBody b;
    b.stored_size = size;
    b.first_chunk = first;
    b.chunk_count = count;
    return b;
}

TEST(PatchNumbers, BytewiseNameMask) {
    EXPECT_EQ(format::mask_name_bytewise("a\\b"), (Bytes{0xCB, 0, 0xF6, 0, 0xC8, 0, 0xAA, 0}));
    EXPECT_EQ(format::mask_name_bytewise("\xC3\xA9"), (Bytes{0x69, 0, 0x03, 0, 0xAA, 0}));
}

// x\b.txt and xb.txt hold "b.txt" as their tail, and the first entry's times
// hold the masked "b.txt" too: none of them is the name b.txt.
class DisableOldEntry : public ::testing::Test {
  protected:
    void SetUp() override {
        format::EntryBody decoy = body(1, 2, 3);
        const Bytes pattern = test::utf16_name("b.txt");
        Bytes times(24, 0);
        std::copy(pattern.begin(), pattern.end(), times.begin());
        for (size_t i = 0; i < 3; ++i)
            decoy.file_times[i] = format::load_le64(times.data() + 8 * i);
        index = test::index_of({{test::utf16_name("x\\b.txt"), decoy},
                                {test::utf16_name("xb.txt"), body(4, 5, 6)},
                                {test::utf16_name("b.txt"), body(7, 8, 9)},
                                {test::utf16_name("b.txt"), body(10, 11, 12)}},
                               64);
        test::load_index(run.index, index);
    }

    // Offsets of the bytes that differ from the fixture.
    std::vector<size_t> changed() {
        const Bytes now = test::patched_bytes(run.index);
        std::vector<size_t> at;
        for (size_t i = 0; i < index.size(); ++i)
            if (now[i] != index[i]) at.push_back(i);
        return at;
    }

    Bytes index;
    test::CapturedRun run;
};

TEST_F(DisableOldEntry, DisablesOnlyTheFirstEntryWithTheWholeName) {
    const format::EntryLocation third = test::entries_of(run.index)[2];
    patch::disable_old_entry(run.index, run.output, test::staged("b.txt"));
    EXPECT_EQ(run.out_text(), "[found] " + std::to_string(third.name_offset) + "\n");

    // Every name byte but the terminator is redrawn, nothing else changes.
    for (size_t at : changed()) {
        EXPECT_GE(at, third.name_offset);
        EXPECT_LT(at, third.name_offset + third.name_size - 2);
    }
    EXPECT_GE(changed().size(), third.name_size / 2);
    const Bytes now = test::patched_bytes(run.index);
    for (size_t k = 0; k + 2 < third.name_size; ++k) {
        const uint8_t v = now[third.name_offset + k];
        EXPECT_GE(v, 30);
        EXPECT_LE(v, 89);
    }
    // The disabled name keeps its length: the entries still walk the same.
    const auto walked = format::walk_entries(now, 4);
    ASSERT_TRUE(walked);
    EXPECT_EQ((*walked)[3].name_offset, format::walk_entries(index, 4)->at(3).name_offset);
}

TEST_F(DisableOldEntry, ASecondLookUpTakesTheNextSameNamedEntry) {
    patch::disable_old_entry(run.index, run.output, test::staged("b.txt"));
    patch::disable_old_entry(run.index, run.output, test::staged("b.txt"));
    patch::disable_old_entry(run.index, run.output, test::staged("b.txt"));  // none left
    EXPECT_EQ(run.out_text(),
              "[found] " + std::to_string(test::entries_of(run.index)[2].name_offset) +
                  "\n[found] " + std::to_string(test::entries_of(run.index)[3].name_offset) + "\n");
}

TEST_F(DisableOldEntry, AnUnknownNameChangesNothing) {
    for (const char* name : {"c.txt", "b.tx", "x", "B.TXT"})
        patch::disable_old_entry(run.index, run.output, test::staged(name));
    EXPECT_EQ(run.out_text(), "");
    EXPECT_EQ(test::patched_bytes(run.index), index);
}

TEST(DisableOldEntryForms, TheByteWiseFormCountsAndTheLowerEntryWins) {
    const std::string e_acute = "\xC3\xA9";
    const Bytes index = test::index_of({{test::utf16_name("other"), body(1, 0, 1)},
                                        {format::mask_name_bytewise(e_acute), body(2, 1, 1)},
                                        {test::utf16_name(e_acute), body(3, 2, 1)}});
    test::CapturedRun run;
    test::load_index(run.index, index);
    patch::disable_old_entry(run.index, run.output, test::staged(e_acute));
    patch::disable_old_entry(run.index, run.output, test::staged(e_acute));
    EXPECT_EQ(run.out_text(),
              "[found] " + std::to_string(test::entries_of(run.index)[1].name_offset) +
                  "\n[found] " + std::to_string(test::entries_of(run.index)[2].name_offset) + "\n");
}

// Found in one walk for all staged files: a form that two staged names share
// gives each its own entry, in file order.
TEST(DisableOldEntryForms, StagedNamesSharingAFormTakeItsEntriesInTurn) {
    const std::string e_acute = "\xC3\xA9";
    const std::string a_tilde_copyright = "\xC3\x83\xC2\xA9";  // its byte-wise form, wide
    ASSERT_EQ(format::mask_name_bytewise(e_acute), test::utf16_name(a_tilde_copyright));
    const Bytes index = test::index_of({{test::utf16_name(a_tilde_copyright), body(1, 0, 1)},
                                        {test::utf16_name(e_acute), body(2, 1, 1)},
                                        {test::utf16_name(a_tilde_copyright), body(3, 2, 1)},
                                        {test::utf16_name(e_acute), body(4, 3, 1)}});
    test::CapturedRun run;
    test::load_index(run.index, index);
    run.staged = {test::staged(e_acute), test::staged(a_tilde_copyright), test::staged(e_acute)};
    EXPECT_EQ(patch::disable_old_entries(run.index, run.output, run.staged), 3u);
    const auto entries = test::entries_of(run.index);
    std::string found;
    for (size_t entry : {0, 2, 1})
        found += "[found] " + std::to_string(entries[entry].name_offset) + "\n";
    EXPECT_EQ(run.out_text(), found);
}

// Windows takes names in another letter case for one file, the game does
// not: the old entry stays live, and the alert names both. The alerts follow
// every exact match of the run, so an entry that any staged file disables is
// never said to stay live.
class DisableOldEntryCase : public ::testing::Test {
  protected:
    void SetUp() override {
        index = test::index_of({{test::utf16_name("other"), body(1, 0, 1)},
                                {test::utf16_name("anrs\\x.ani"), body(2, 1, 1)},
                                {test::utf16_name("ANRS\\X.ANI"), body(3, 2, 1)},
                                {format::mask_name_bytewise("Caf\xC3\xA9"), body(4, 3, 1)},
                                {test::utf16_name("b.txt"), body(5, 4, 1)}});
        test::load_index(run.index, index);
    }

    // The alerts and the [found] lines of disabling the staged names, in that order.
    std::pair<std::string, std::string> disable(const std::vector<std::string>& names) {
        for (const std::string& name : names) run.staged.push_back(test::staged(name));
        const size_t disabled = patch::disable_old_entries(run.index, run.output, run.staged);
        EXPECT_EQ(disabled, run.index.disabled.size());
        return {test::text_of(run.err.get()), run.out_text()};
    }

    std::string found(size_t entry) {
        return "[found] " + std::to_string(test::entries_of(run.index)[entry].name_offset) + "\n";
    }

    static std::string alert(const std::string& staged, const std::string& old) {
        return "\nAlert: " + staged + " differs from the entry " + old +
               " only in letter case: it is added as a new entry, and " + old + " stays live\n";
    }

    Bytes index;
    test::CapturedRun run;
};

TEST_F(DisableOldEntryCase, AMatchInAnotherCaseOnlyStaysLiveWithAnAlert) {
    // The first entry in file order is named; the byte-wise form counts;
    // exact matches take no alert; only ASCII letters fold; a name that
    // folds to the start of an entry's is no match.
    EXPECT_EQ(disable({"Anrs\\X.ani", "CAF\xC3\xA9", "b.txt", "caf\xC3\x89", "B.TX"}),
              std::pair(alert("Anrs\\X.ani", "anrs\\x.ani") + alert("CAF\xC3\xA9", "Caf\xC3\xA9"),
                        found(4)));
}

TEST_F(DisableOldEntryCase, AnEntryThatALaterStagedFileDisablesIsNotNamed) {
    // Anrs\X.ani comes first in the scan, anrs\x.ani then disables the
    // entry it would have named: the next one in another case is named, in
    // the scan order of the staged names; B.txt has none left.
    EXPECT_EQ(disable({"Anrs\\X.ani", "B.txt", "anrs\\x.ani", "b.txt", "Anrs\\x.ani"}),
              std::pair(alert("Anrs\\X.ani", "ANRS\\X.ANI") + alert("Anrs\\x.ani", "ANRS\\X.ANI"),
                        found(1) + found(4)));
    // Both forms of the name disabled: none is left to name.
    test::CapturedRun again;
    test::load_index(again.index, index);
    for (const char* name : {"Anrs\\X.ani", "anrs\\x.ani", "ANRS\\X.ANI"})
        again.staged.push_back(test::staged(name));
    EXPECT_EQ(patch::disable_old_entries(again.index, again.output, again.staged), 2u);
    EXPECT_EQ(test::text_of(again.err.get()), "");
}

TEST(DisableOldEntryDraws, EveryRunDrawsTheSameBytes) {
    const Bytes index = test::index_of({{test::utf16_name("a\\long\\name.ani"), body(1, 0, 1)}});
    test::CapturedRun first, second;
    test::load_index(first.index, index);
    test::load_index(second.index, index);
    patch::disable_old_entry(first.index, first.output, test::staged("a\\long\\name.ani"));
    patch::disable_old_entry(second.index, second.output, test::staged("a\\long\\name.ani"));
    EXPECT_NE(test::patched_bytes(first.index), index);
    EXPECT_EQ(test::patched_bytes(first.index), test::patched_bytes(second.index));
}

TEST(AppendEntry, LandsBehindTheLastCountedEntryOverTheTail) {
    const Bytes old_entry = test::utf16_name("old");
    const Bytes index = test::index_of({{old_entry, body(1, 0, 1)}}, 60);
    test::CapturedRun run;
    test::load_index(run.index, index);
    const size_t end = 24 + old_entry.size() + 36;
    ASSERT_EQ(run.index.entries_end, end);

    // "n" takes 4 + 36 bytes: inside the 60-byte tail, whose rest stays.
    patch::append_entry(run.index, test::staged("n"), {300, 501, 1}, 500);
    Bytes now = test::patched_bytes(run.index);
    ASSERT_EQ(now.size(), index.size());
    // The importer's one FILETIME, three times.
    const Bytes time = {0x1F, 0x7C, 0x64, 0x28, 0x61, 0x2A, 0xD6, 0x01};
    const Bytes times = test::concat({time, time, time});
    const Bytes expected_entry = test::concat(
        {test::utf16_name("n"), Bytes{0x2C, 1, 0, 0, 0xF4, 1, 0, 0, 1, 0, 0, 0}, times});
    EXPECT_EQ(Bytes(now.begin() + end, now.begin() + end + 40), expected_entry);
    EXPECT_EQ(Bytes(now.begin() + end + 40, now.end()), Bytes(20, 0xFF));

    // The next one runs past the end: the index grows by what is missing.
    patch::append_entry(run.index, test::staged("bb"), {700, 503, 2}, 501);
    EXPECT_EQ(test::patched_bytes(run.index).size(), end + 40 + 6 + 36);

    patch::rewrite_header(run.index, 503, 3);
    run.index.header.file_count = 3;
    now = test::patched_bytes(run.index);
    const auto walked = format::walk_entries(now, 3);
    ASSERT_TRUE(walked);
    const auto last = format::EntryBody::parse(now.data() + (*walked)[2].body_offset);
    EXPECT_EQ(last.stored_size, 700u);
    EXPECT_EQ(last.first_chunk, 501u);
    EXPECT_EQ(last.chunk_count, 2u);
    EXPECT_EQ(Bytes(now.begin(), now.begin() + 24),
              (Bytes{1,    0,    0,    0,    0, 2, 0, 0, 0xF7, 1,    0,    0,
                     0xE5, 0xA2, 0x47, 0x68, 3, 0, 0, 0, 0xC8, 0x7C, 0x7B, 0x45}));
}

TEST(WalkIndex, CountedEntriesPastTheEndStopTheRun) {
    Bytes index = test::index_of({{test::utf16_name("a"), body(1, 0, 1)}});
    format::store_le32(index.data() + format::IndexHeader::kFileCountAt, 2);
    test::CapturedRun run;
    try {
        test::load_index(run.index, index);
        FAIL() << "walked an index whose second entry is missing";
    } catch (const core::Fatal& e) {
        EXPECT_NE(e.text.find("ResBank.zdx"), std::string::npos) << e.text;
    }
}

}  // namespace
