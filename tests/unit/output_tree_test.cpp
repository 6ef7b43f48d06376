// The output tree of an extraction: a folder on an entry's path that is
// swapped for a link while the run goes on is never followed; a file keeps
// its name only once put in place, and one written beside another replaces
// it only then.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using Outcome = platform::OutputTree::Outcome;

// The file at path, or nullopt when the tree gives no place or file for it.
std::optional<platform::OutputFile> file_at(platform::OutputTree& tree, const std::string& path,
                                            Outcome expected = Outcome::free) {
    platform::OutputTree::Placed placed = tree.place(path, true);
    if (placed.outcome != expected) return std::nullopt;
    return platform::OutputFile::create(placed.place, expected == Outcome::exists);
}

void create_with(platform::OutputTree& tree, const std::string& path, const std::string& text) {
    std::optional<platform::OutputFile> file = file_at(tree, path);
    ASSERT_TRUE(file) << path;
    ASSERT_EQ(file->write(text.data(), text.size()), text.size());
    ASSERT_TRUE(file->put_in_place());
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The run renames a folder it has checked out of the way, or empties and
// removes it, and puts a link to a folder outside in its place. On Windows
// the tree holds its folders, so neither can happen while it lives; on POSIX
// they can, but the tree goes on through the descriptor of the folder it
// checked: into the folder under its new name, or nowhere once it is gone.
TEST(OutputTree, AFolderSwappedDuringTheRunIsNotFollowed) {
    test::TempDir dir;
    const fs::path out = dir.path() / "out";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(out);
    fs::create_directories(outside / "b");
    {
        test::InFolder in(out.string());
        platform::OutputTree tree;
        create_with(tree, "a/b/one", "one");
        create_with(tree, "c/gone", "gone");

        std::error_code renamed;
        fs::rename(out / "a", dir.path() / "moved", renamed);
        std::error_code removed;
        fs::remove(out / "c" / "gone");
        fs::remove(out / "c", removed);
        if (platform::kWindows) {
            EXPECT_TRUE(renamed) << "a held folder was renamed";
            EXPECT_TRUE(removed) << "a held folder was removed";
        } else {
            ASSERT_FALSE(renamed) << renamed.message();
            ASSERT_FALSE(removed) << removed.message();
            fs::create_directory_symlink(outside, out / "a");
            fs::create_directory_symlink(outside / "b", out / "c");
        }
        create_with(tree, "a/b/two", "two");
        if (platform::kWindows) {
            create_with(tree, "c/three", "three");
        } else {
            // The folder checked is gone: nothing is made, nor through the link.
            EXPECT_FALSE(file_at(tree, "c/three"));
        }
    }
    EXPECT_TRUE(fs::is_empty(outside / "b"));
    const fs::path held = platform::kWindows ? out / "a" : dir.path() / "moved";
    EXPECT_EQ(text_of(held / "b" / "one"), "one");
    EXPECT_EQ(text_of(held / "b" / "two"), "two");
    if (platform::kWindows) {
        EXPECT_EQ(text_of(out / "c" / "three"), "three");
    }
    // The tree gone, its folders are free again.
    std::error_code renamed_after;
    fs::rename(held, dir.path() / "free", renamed_after);
    EXPECT_FALSE(renamed_after) << renamed_after.message();
}

// A file not put in place leaves nothing; one written beside an old file
// (or a link) leaves it as it was until it is put in place, and then only
// the name changes: the link's target and the other names keep their bytes.
TEST(OutputTree, AFileTakesItsPlaceOnlyWhenPutThere) {
    test::TempDir dir;
    const fs::path out = dir.path() / "out";
    fs::create_directories(out / "d");
    std::ofstream(out / "d" / "old") << "old";
    std::ofstream(dir.path() / "target") << "target";
    const bool links = !platform::kWindows;
    if (links) fs::create_symlink(dir.path() / "target", out / "d" / "link");
    {
        test::InFolder in(out.string());
        platform::OutputTree tree;
        EXPECT_EQ(tree.place("d/old", false).outcome, Outcome::exists);
        EXPECT_EQ(tree.place("d", false).outcome, Outcome::failed);  // a folder stands there
        {
            std::optional<platform::OutputFile> dropped = file_at(tree, "d/new");
            ASSERT_TRUE(dropped);
            ASSERT_EQ(dropped->write("x", 1), 1u);
            std::optional<platform::OutputFile> kept = file_at(tree, "d/old", Outcome::exists);
            ASSERT_TRUE(kept);
            ASSERT_EQ(kept->write("half", 4), 4u);
        }
        EXPECT_FALSE(fs::exists(out / "d" / "new"));
        EXPECT_EQ(text_of(out / "d" / "old"), "old");
        EXPECT_EQ(std::distance(fs::directory_iterator(out / "d"), {}), links ? 2 : 1);

        for (const char* name : {"d/old", "d/link"}) {
            if (!links && std::string(name) == "d/link") continue;
            std::optional<platform::OutputFile> file = file_at(tree, name, Outcome::exists);
            ASSERT_TRUE(file) << name;
            ASSERT_EQ(file->write("new", 3), 3u);
            EXPECT_EQ(text_of(out / name), links && file->path() == "d/link" ? "target" : "old");
            ASSERT_TRUE(file->put_in_place()) << platform::last_error_text();
            EXPECT_EQ(text_of(out / name), "new");
        }
    }
    EXPECT_EQ(text_of(dir.path() / "target"), "target");
    if (links) {
        EXPECT_FALSE(fs::is_symlink(out / "d" / "link"));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(out / "d"), {}), links ? 2 : 1);
}

#ifndef _WIN32
// GCC 12 at -O3 takes "f" + std::to_string(i) for an overlapping copy
// (-Wrestrict, its bug 105329); appending says the same without it.
std::string file_name(int i) {
    return std::string("f").append(std::to_string(i));
}

// An interrupt removes the files under way, however many and on whichever
// thread made: a new file until it is closed, one written beside an old
// file until it is renamed over it. Files i % 4: 0 replaced and put in
// place, 1 new and closed, 2 replaced and not put in place, 3 new and open.
TEST(OutputTreeDeathTest, AnInterruptLeavesWholeFilesOnly) {
    test::TempDir dir;
    const fs::path out = dir.path() / "out";
    constexpr int kFiles = 400;  // several blocks of the list's slots on each thread
    fs::create_directories(out);
    for (int i = 0; i < kFiles; i += 2) std::ofstream(out / (file_name(i))) << "old";
    EXPECT_EXIT(
        {
            test::InFolder in(out.string());
            platform::OutputTree tree;
            std::vector<platform::OutputPlace> places;
            for (int i = 0; i < kFiles; ++i)
                places.push_back(tree.place(file_name(i), false).place);
            std::vector<std::optional<platform::OutputFile>> files(kFiles);
            std::vector<std::thread> threads;
            for (int t = 0; t < 3; ++t)
                threads.emplace_back([&, t] {
                    for (int i = t; i < kFiles; i += 3) {
                        files[i] = platform::OutputFile::create(places[i], i % 2 == 0);
                        if (!files[i] || files[i]->write("new", 3) != 3) std::_Exit(3);
                        if (i % 4 == 1 && !files[i]->close()) std::_Exit(4);
                    }
                });
            for (std::thread& thread : threads) thread.join();
            // Given back on another thread than the one that made them.
            for (int i = 0; i < kFiles; i += 4)
                if (!files[i]->put_in_place()) std::_Exit(5);
            std::raise(SIGINT);
        },
        testing::KilledBySignal(SIGINT), "");
    std::map<std::string, std::string> expected;
    for (int i = 0; i < kFiles; ++i)
        if (i % 4 != 3) expected[file_name(i)] = i % 4 == 2 ? "old" : "new";
    std::map<std::string, std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(out))
        found[entry.path().filename().string()] = text_of(entry.path());
    EXPECT_EQ(found, expected);
}
#endif

}  // namespace
