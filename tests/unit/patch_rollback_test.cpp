// recover_interrupted_run: what the next run does with the note that a
// killed run left, given the pack's length and the index's chunk_total.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "format/rollback_note.h"
#include "patch_support.h"
#include "vrxpatch/pair_guard.h"

namespace {

using test::Bytes;
// Sets up the pack and note that a killed run can leave, calls recover_interrupted_run, then
// checks the pack's length and bytes, the note, and whether the call stopped. Lengths in the table
// count records and become bytes through this constant. The names of pack and note are relative,
// so the tests that call it first move into a temporary folder. The last test covers the note's
// own encoding and needs no file.
constexpr uint64_t kRecord = format::kChunkRecord;

// refused means that the call ends in a core::Fatal or an error value. It is separate from
// note_after: a pack shorter than its index is not refused here, yet its note stays.
struct Case {
    const char* what;
    std::optional<uint64_t> note_records;  // the note's old length; nullopt: a cut note
    uint32_t chunk_total;                  // the index's
    uint64_t pack_records;
    bool refused;
    uint64_t pack_records_after;
    bool note_after;
};

// The index decides how much stays, not the note: with a note of 2, a chunk_total of 5 and a pack
// of 7 records, 5 remain. A chunk_total below the note's count, as 2 against 5, is refused.
const Case kCases[] = {
    {"killed while appending", 2, 2, 5, false, 2, false},
    {"killed between the rename and the note's removal", 2, 5, 5, false, 5, false},
    {"killed before the first append", 2, 2, 2, false, 2, false},
    {"records behind a committed index", 2, 5, 7, false, 5, false},
    {"a note cut short, the pack untouched", std::nullopt, 2, 2, false, 2, false},
    {"a note cut short and a longer pack", std::nullopt, 2, 3, true, 3, true},
    {"an index older than the note", 5, 2, 5, true, 5, true},
    {"a pack shorter than its index", 2, 5, 3, false, 3, true},
};

class Recovery : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        ASSERT_TRUE(platform::change_dir(dir.str()));
    }
    // Runs before the members are destroyed, so dir is no longer the current folder when it is
    // removed; Windows would not let it go.
    void TearDown() override { std::filesystem::current_path(previous_); }

    test::TempDir dir;
    std::filesystem::path previous_;
};

TEST_P(Recovery, CutsThePackBackToWhatTheIndexReaches) {
    const Case& c = GetParam();
    const Bytes pack = test::random_data(static_cast<size_t>(c.pack_records * kRecord), 3);
    test::write_file(patch::kPackName, pack);
    if (c.note_records)
        test::write_file(patch::kNoteName, format::note_bytes(*c.note_records * kRecord));
    else
        test::write_file(patch::kNoteName, test::bytes_of("VRXP"));
    auto opened = platform::File::open(patch::kPackName, platform::File::Mode::read_write);
    ASSERT_TRUE(opened);
    platform::File pack_file = std::move(*opened);

    const auto fatal =
        test::fatal_of([&] { patch::recover_interrupted_run(pack_file, c.chunk_total); });
    pack_file.close();
    EXPECT_EQ(fatal.has_value(), c.refused) << c.what;
    if (fatal) {
        EXPECT_NE(fatal->text.find(patch::kNoteName), std::string::npos) << fatal->text;
    }
    EXPECT_EQ(std::filesystem::file_size(patch::kPackName), c.pack_records_after * kRecord)
        << c.what;
    EXPECT_EQ(std::filesystem::exists(patch::kNoteName), c.note_after) << c.what;
    // Cutting never changes a record that stays.
    std::ifstream in(patch::kPackName, std::ios::binary);
    const Bytes after(std::istreambuf_iterator<char>(in), {});
    // Reads as many bytes of the original as are left, so the file must not have grown; no row
    // expects it to.
    EXPECT_TRUE(std::equal(after.begin(), after.end(), pack.begin())) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Notes, Recovery, ::testing::ValuesIn(kCases));

// Ten bytes are no whole record, yet without a note nothing is cut, even for a chunk_total of 0.
TEST(RecoveryNoNote, LeavesALongerPackToTheLengthCheck) {
    test::TempDir dir;
    const auto previous = std::filesystem::current_path();
    ASSERT_TRUE(platform::change_dir(dir.str()));
    std::ofstream(patch::kPackName, std::ios::binary).write("0123456789", 10);
    auto opened = platform::File::open(patch::kPackName, platform::File::Mode::read_write);
    ASSERT_TRUE(opened);
    platform::File pack = std::move(*opened);
    EXPECT_FALSE(test::fatal_of([&] { patch::recover_interrupted_run(pack, 0); }));
    pack.close();
    EXPECT_EQ(std::filesystem::file_size(patch::kPackName), 10u);
    std::filesystem::current_path(previous);
}

TEST(RollbackNote, OnlyAWholeNoteCounts) {
    // Eight different bytes, so one lost or out of place changes the number.
    const auto bytes = format::note_bytes(0x0102030405060708ULL);
    EXPECT_EQ(format::parse_note(bytes), 0x0102030405060708ULL);
    EXPECT_FALSE(format::parse_note(format::ByteView(bytes.data(), bytes.size() - 1)));
    Bytes longer(bytes.begin(), bytes.end());
    longer.push_back(0);
    EXPECT_FALSE(format::parse_note(longer));
    Bytes other(bytes.begin(), bytes.end());
    other[0] = 'W';
    EXPECT_FALSE(format::parse_note(other));
}

}  // namespace
