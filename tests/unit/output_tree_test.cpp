// The output tree of an extraction: a folder on an entry's path that is
// swapped for a link while the run goes on is never followed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

void create_with(platform::OutputTree& tree, const std::string& path, const std::string& text) {
    platform::OutputTree::Created made = tree.create(path);
    ASSERT_EQ(made.outcome, platform::OutputTree::Outcome::created) << path;
    ASSERT_EQ(made.file.write(text.data(), text.size()), text.size());
    ASSERT_TRUE(made.file.close());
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
            EXPECT_EQ(tree.create("c/three").outcome, platform::OutputTree::Outcome::failed);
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

}  // namespace
