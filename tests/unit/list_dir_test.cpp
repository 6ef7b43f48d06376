#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using Listing = std::vector<std::pair<std::string, platform::EntryKind>>;

Listing listing(const std::optional<std::vector<platform::DirEntry>>& entries) {
    Listing out;
    for (const platform::DirEntry& e : entries.value()) out.emplace_back(e.name, e.kind);
    return out;
}

// A sub-folder listed by its name from the folder held above it gives what
// its path gives, down a tree, and a failure says what the path's would.
TEST(ListDir, ByNameFromTheHeldFolderAsByPath) {
    test::TempDir dir;
    const std::string top = dir.str();
    const std::string a = dir.str("a");
    const std::string b = (dir.path() / "a" / "b").string();
    std::filesystem::create_directories(b);
    for (const char* name : {"z", "C", "m"}) test::write_file(a + "/" + name, test::bytes_of(name));
    test::write_file(b + "/x", test::bytes_of("x"));
    test::write_file(top + "/f", test::bytes_of("f"));

    platform::WalkFolder held_top;
    const auto top_entries = platform::list_dir(top, platform::WalkFolder{}, top, &held_top);
    EXPECT_EQ(listing(top_entries), listing(platform::list_dir(top)));
    platform::WalkFolder held_a;
    const auto a_entries = platform::list_dir(a, held_top, "a", &held_a);
    using K = platform::EntryKind;
    EXPECT_EQ(listing(a_entries),
              (Listing{{"C", K::file}, {"b", K::folder}, {"m", K::file}, {"z", K::file}}));
    EXPECT_EQ(listing(platform::list_dir(b, held_a, "b", nullptr)), (Listing{{"x", K::file}}));

    // Gone after its folder was listed, or a file: no listing either way.
    std::filesystem::remove_all(b);
    for (const std::string name : {"b", "m"}) {
        const std::string path = a + "/" + name;
        ASSERT_FALSE(platform::list_dir(path));
        const std::string by_path = platform::last_error_text();
        EXPECT_FALSE(platform::list_dir(path, held_a, name, nullptr)) << name;
        EXPECT_EQ(platform::last_error_text(), by_path) << name;
    }
}

}  // namespace
