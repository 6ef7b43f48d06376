// append_container: the chunk records a lone container becomes at the end of
// the pack.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "patch_support.h"
#include "support/in_memory.h"
#include "vrxpatch/pack.h"

namespace {

using test::Bytes;
using test::read_file;
using test::write_file;

// Container-like bytes: the magic, then data that differs at every offset.
Bytes container_bytes(uint32_t size, uint32_t seed) {
    Bytes c = test::random_data(size, seed);
    std::copy(format::kMagic.begin(), format::kMagic.end(), c.begin());
    return c;
}

class IronclashImport : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::remove(dir.str("pack"));
        auto pack = platform::File::open(dir.str("pack"), platform::File::Mode::create_new);
        ASSERT_TRUE(pack);
        pack_file = std::move(*pack);
    }

    // Stages a lone container of the given bytes under name.
    patch::StagedFile stage(const std::string& name, const Bytes& container) {
        write_file(dir.str(name + ".dat"), container);
        return {name, dir.str(name), {}, static_cast<uint32_t>(container.size()), dir.str(name)};
    }

    Bytes pack_bytes() {
        pack_file.close();
        return read_file(dir.str("pack"));
    }

    test::TempDir dir;
    platform::File pack_file;
    patch::RecordBuffers buffers;
};

TEST_F(IronclashImport, LaysRecordsWithLinksAndZeroFill) {
    struct Case {
        uint32_t size, first, next, count;
    };
    // One short record; exact multiples (no fill); one byte over a record.
    // The cases share the tail buffer, so a fill that is not cleared shows.
    for (const Case c : {Case{300, 7, 8, 1}, Case{512, 0, 1, 1}, Case{1024, 0, 2, 2},
                         Case{513, 10, 12, 2}, Case{32, 1, 2, 1}}) {
        SCOPED_TRACE(c.size);
        // Closed first: Windows keeps the name of an open file that is removed.
        pack_file.close();
        std::filesystem::remove(dir.str("pack"));
        auto pack = platform::File::open(dir.str("pack"), platform::File::Mode::create_new);
        ASSERT_TRUE(pack);
        pack_file = std::move(*pack);
        const Bytes container = container_bytes(c.size, c.size);
        const patch::ImportResult r =
            patch::append_container(pack_file, buffers, stage("f", container), c.first);
        EXPECT_EQ(r.size, c.size);
        EXPECT_EQ(r.next, c.next);
        EXPECT_EQ(r.count, c.count);
        Bytes expected;
        test::lay_container(container, c.first, expected);
        EXPECT_EQ(pack_bytes(), expected);
    }
}

TEST_F(IronclashImport, ThreeHundredBytesFromSeven) {
    const Bytes container = container_bytes(300, 1);
    patch::append_container(pack_file, buffers, stage("f", container), 7);
    const Bytes pack = pack_bytes();
    ASSERT_EQ(pack.size(), 520u);
    EXPECT_EQ(format::load_le32(pack.data()), 8u);
    EXPECT_EQ(format::load_le32(pack.data() + 4), 6u);
    EXPECT_EQ(Bytes(pack.begin() + 8, pack.begin() + 308), container);
    EXPECT_EQ(Bytes(pack.begin() + 308, pack.end()), Bytes(212, 0));
}

TEST_F(IronclashImport, TheSecondFileContinuesTheChain) {
    const patch::ImportResult a =
        patch::append_container(pack_file, buffers, stage("a", container_bytes(1000, 1)), 100);
    ASSERT_EQ(a.next, 102u);
    const patch::ImportResult b =
        patch::append_container(pack_file, buffers, stage("b", container_bytes(40, 2)), a.next);
    EXPECT_EQ(b.next, 103u);
    const Bytes pack = pack_bytes();
    ASSERT_EQ(pack.size(), 3 * 520u);
    const auto link = [&](size_t record) { return format::ChunkLink::parse(&pack[record * 520]); };
    EXPECT_EQ(link(0).next, 101u);
    EXPECT_EQ(link(0).previous, 99u);
    EXPECT_EQ(link(1).next, 102u);
    EXPECT_EQ(link(1).previous, 100u);
    EXPECT_EQ(link(2).next, 103u);
    EXPECT_EQ(link(2).previous, 101u);
}

TEST_F(IronclashImport, AContainerShorterThanItsSizeStops) {
    patch::StagedFile file = stage("f", container_bytes(600, 3));
    file.container = 1200;  // it shrank after it was checked
    EXPECT_THROW(patch::append_container(pack_file, buffers, file, 0), core::Fatal);
}

}  // namespace
