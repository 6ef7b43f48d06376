#include "pair/output.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>  // mkfifo, for a file that can't be synced
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "words/words.h"

namespace {

void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

void put(platform::File& file, const std::string& text) {
    ASSERT_EQ(file.write(text.data(), text.size()), text.size());
}

// Every entry of the folder: a file's text, or "<folder>".
std::map<std::string, std::string> listing(const test::TempDir& dir) {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string text = "<folder>";
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), {});
        }
        found[entry.path().filename().string()] = text;
    }
    return found;
}

TEST(PairOutput, CommittedOutputsReplaceTheOldFilesAndLeaveNothingElse) {
    test::TempDir dir;
    put(dir.str("p.vrx"), "old pack");
    {
        pair::Output pack(dir.str("p.vrx")), index(dir.str("p.zdx"));
        EXPECT_EQ(listing(dir).size(), 3u);  // the old pack and two temp files
        put(pack.file(), "new pack");
        put(index.file(), "new index");
        pair::commit({&pack, &index}, {});
    }
    EXPECT_EQ(listing(dir),
              (std::map<std::string, std::string>{{"p.vrx", "new pack"}, {"p.zdx", "new index"}}));
}

TEST(PairOutput, AnOutputDroppedUncommittedLeavesTheOldFile) {
    test::TempDir dir;
    put(dir.str("x.dat"), "old");
    {
        pair::Output lone(dir.str("x.dat"));
        put(lone.file(), "never in place");
    }
    EXPECT_EQ(listing(dir), (std::map<std::string, std::string>{{"x.dat", "old"}}));
}

TEST(PairOutput, AFailedLastRenameGivesTheFirstOutputsTheirOldFilesBack) {
    for (const bool old_pack : {true, false}) {
        SCOPED_TRACE(old_pack);
        test::TempDir dir;
        if (old_pack) put(dir.str("p.vrx"), "old pack");
        std::optional<core::Error> error;
        {
            pair::Output pack(dir.str("p.vrx")), index(dir.str("p.zdx"));
            put(pack.file(), "new pack");
            put(index.file(), "new index");
            // The index's place turns into a folder with a file in it: no
            // rename can replace that.
            std::filesystem::create_directories(dir.str("p.zdx/inside"));
            error = test::error_of([&] { pair::commit({&pack, &index}, {}); });
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, core::ErrorKind::system);
        EXPECT_TRUE(error->follow_ups.empty());
        const core::Fatal fatal = words::word(*error);
        EXPECT_EQ(fatal.stream, core::Fatal::Stream::err);
        EXPECT_EQ(fatal.text.rfind("\nError: " + dir.str("p.zdx") + ": ", 0), 0u) << fatal.text;
        std::map<std::string, std::string> expected{{"p.zdx", "<folder>"}};
        if (old_pack) expected["p.vrx"] = "old pack";
        EXPECT_EQ(listing(dir), expected);
    }
}

// A temp name of the caller's: what a killed run left there is replaced, not
// written through, and a failure names the temp and its step, with the temp
// gone and the old file kept.
TEST(PairOutput, ATempNamedByTheCallerIsMadeAnewAndNamedInItsFailures) {
    test::TempDir dir;
    put(dir.str("p.zdx"), "old index");
    put(dir.str("p.zdx.new"), "left by a killed run");
    {
        pair::Output index(dir.str("p.zdx"), dir.str("p.zdx.new"));
        EXPECT_EQ(listing(dir).at("p.zdx.new"), "");
        put(index.file(), "new index");
        pair::commit({&index}, {});
    }
    EXPECT_EQ(listing(dir), (std::map<std::string, std::string>{{"p.zdx", "new index"}}));

    std::optional<core::Error> error;
    {
        pair::Output lone(dir.str("x.dat"), dir.str("x.dat.new"));
        std::filesystem::create_directories(dir.str("x.dat/inside"));
        error = test::error_of([&] { pair::commit({&lone}, {}); });
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, core::ErrorKind::step_failed);
    EXPECT_EQ(words::word(*error).text.rfind("rename " + dir.str("x.dat.new") + ": ", 0), 0u)
        << words::word(*error).text;
    EXPECT_EQ(listing(dir),
              (std::map<std::string, std::string>{{"p.zdx", "new index"}, {"x.dat", "<folder>"}}));
}

#ifndef _WIN32
// An interrupt removes every temp file, however many there are, and the
// second name a commit gives an old output, and nothing else.
TEST(PairOutputDeathTest, AnInterruptRemovesEveryTempAndSecondName) {
    test::TempDir dir;
    put(dir.str("p.vrx"), "old pack");
    EXPECT_EXIT(
        {
            std::vector<std::unique_ptr<pair::Output>> outputs;
            outputs.reserve(40);
            for (int i = 0; i < 40; ++i)
                outputs.push_back(std::make_unique<pair::Output>(dir.str("o" + std::to_string(i))));
            if (!platform::link_beside(dir.str("p.vrx"))) std::_Exit(3);
            if (listing(dir).size() != 42) std::_Exit(4);
            std::raise(SIGINT);
        },
        testing::KilledBySignal(SIGINT), "");
    EXPECT_EQ(listing(dir), (std::map<std::string, std::string>{{"p.vrx", "old pack"}}));
}
#endif

#if !defined(NDEBUG) && defined(__linux__)
// The hold keeps interrupts off the calling thread only: another thread
// would take them between the renames.
TEST(PairOutputDeathTest, TheInterruptHoldAssertsThatNoOtherThreadRuns) {
    EXPECT_DEATH(
        {
            // Running: a thread just made has every signal held off at first.
            std::atomic<bool> started{false};
            std::thread([&] {
                started = true;
                std::this_thread::sleep_for(std::chrono::seconds(30));
            }).detach();
            while (!started) std::this_thread::yield();
            platform::InterruptHold hold;
        },
        "other threads");
}
#endif

}  // namespace

namespace {

// Syncs asked for while the file is written leave it whole.
TEST(BackgroundSync, SyncsWhileTheFileIsWritten) {
    test::TempDir dir;
    auto file = platform::File::open(dir.str("out"), platform::File::Mode::create_new);
    ASSERT_TRUE(file);
    platform::BackgroundSync syncs(*file);
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        const std::string piece(static_cast<size_t>(3000 + i), static_cast<char>('a' + i % 26));
        put(*file, piece);
        expected += piece;
        if (i % 7 == 0) syncs.request();
    }
    EXPECT_EQ(syncs.finish(), std::nullopt);
    ASSERT_TRUE(file->close());
    EXPECT_EQ(listing(dir).at("out"), expected);
}

#ifndef _WIN32
// A sync that fails on the thread is told by finish(), where the run can
// stop: the file's final sync may not see that failure again. A FIFO can't
// be synced; opened for reading and writing, it needs no other end.
TEST(BackgroundSync, FinishTellsOfAFailedSync) {
    test::TempDir dir;
    const std::string fifo = dir.str("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto file = platform::File::open(fifo, platform::File::Mode::read_write);
    ASSERT_TRUE(file);
    platform::BackgroundSync syncs(*file);
    put(*file, "bytes");
    syncs.request();
    const auto why = syncs.finish();
    ASSERT_TRUE(why);
    EXPECT_FALSE(why->empty());
}
#endif

}  // namespace
