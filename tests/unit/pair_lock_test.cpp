#include "pair/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "test_support.h"
#include "words/words.h"

namespace {

using platform::FileLock;
using platform::Writer;

void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Locks of one file through two handles keep each other out within one
// process too (flock and LockFileEx hold per open file), so both sides run here.
TEST(FileLock, AHolderKeepsOutAnotherAndShowsItsKind) {
    const test::TempDir dir;
    const std::string pack = dir.str("p.vrx");
    put(pack, "records");
    for (const Writer kind : {Writer::patch, Writer::rebuild}) {
        FileLock held;
        ASSERT_EQ(held.lock(pack, kind), FileLock::Result::locked);
        FileLock other;
        EXPECT_EQ(other.lock(pack, Writer::rebuild), FileLock::Result::busy);
        EXPECT_EQ(other.holder(), kind);
        held.release();
        EXPECT_EQ(other.lock(pack, Writer::patch), FileLock::Result::locked);
    }
    FileLock none;
    EXPECT_EQ(none.lock(dir.str("absent.vrx"), Writer::patch), FileLock::Result::missing);
}

// A holder's mark comes a moment after its lock and goes a moment before
// it. Every writer tries the lock under the folder lock, as the holder takes
// it; its end, as a process's, comes outside it. One that tries then finds
// the lock free or its holder named, never an unnamed one.
TEST(FileLock, AHolderThatLetsGoIsNamedOrGone) {
    const test::TempDir dir;
    const std::string pack = dir.str("p.vrx");
    put(pack, "records");
    const auto try_lock = [&](FileLock& lock, Writer as) {
        platform::FolderLock folder;
        EXPECT_TRUE(folder.lock(dir.str()));
        return lock.lock(pack, as);
    };
    std::atomic<bool> done{false};
    std::thread holder([&] {
        for (int i = 0; i < 5000; ++i) {
            FileLock held;
            while (try_lock(held, Writer::rebuild) != FileLock::Result::locked) {
            }
        }
        done = true;
    });
    int busy = 0;
    int unnamed = 0;
    while (!done) {
        FileLock other;
        if (try_lock(other, Writer::patch) == FileLock::Result::busy) {
            ++busy;
            if (!other.holder()) ++unnamed;
        }
    }
    holder.join();
    EXPECT_EQ(unnamed, 0) << "of " << busy << " refusals";
}

TEST(PairLock, ARebuildOfANewPairKeepsOutASecondOneThroughItsTemporaryPack) {
    const test::TempDir dir;
    const std::string pack = dir.str("n.vrx");
    const std::string index = dir.str("n.zdx");
    pair::Lock first;
    first.acquire(pack, index);
    auto temp = platform::create_temp_beside(pack);
    ASSERT_TRUE(temp);
    first.hold_temp(temp->path());

    pair::Lock second;
    const auto refused = test::error_of([&] { second.acquire(pack, index); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, core::ErrorKind::pair_busy);
    EXPECT_EQ(words::word(*refused).text,
              "\nError: " + pack +
                  ": another vrx is rebuilding this pair; run again when it has "
                  "ended\n");
    temp->close();
    platform::remove_file(temp->path());
    platform::forget_temp(temp->path());
}

}  // namespace
