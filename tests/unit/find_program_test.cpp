// The look-up of a program by its name: its own folder first, then the
// absolute PATH folders in order, a program file only, joined as the
// system joins a folder and a name.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::kPathSep;
using platform::kProgramSuffix;

class FindProgram : public ::testing::Test {
  protected:
    // The folder with a program named tool in it.
    std::string with_program(const std::string& folder) {
        std::string dir = made(folder);
        const std::string file = dir + kPathSep + "tool" + kProgramSuffix;
        test::write_file(file, test::bytes_of("program"));
        fs::permissions(file, fs::perms::owner_all);
        return dir;
    }
    // The folder with a tool that is no program: a folder of that name.
    std::string with_no_program(const std::string& folder) {
        std::string dir = made(folder);
        fs::create_directory(dir + kPathSep + "tool" + kProgramSuffix);
        return dir;
    }
    std::string made(const std::string& folder) {
        fs::create_directories(tmp.path() / folder);
        return tmp.str(folder);
    }
    static std::string program_in(const std::string& dir) {
        return dir + kPathSep + "tool" + kProgramSuffix;
    }
    test::TempDir tmp;
};

std::string joined(const std::vector<std::string>& dirs) {
    std::string text;
    for (const std::string& dir : dirs) {
        if (!text.empty()) text += platform::kWindows ? ';' : ':';
        text += dir;
    }
    return text;
}

TEST_F(FindProgram, TakesItsOwnFolderThenTheAbsolutePathFoldersInOrder) {
    const std::string own = with_program("own");
    const std::string none = with_no_program("none");
    const std::string first = with_program("first");
    const std::string second = with_program("second");
    const std::string missing = tmp.str("missing");
    struct Case {
        const char* what;
        std::string first_dir;
        std::vector<std::string> path;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"its own folder comes first", own, {first}, program_in(own)},
        {"then PATH", "", {first, second}, program_in(first)},
        {"a folder without it is passed", none, {missing, none, second}, program_in(second)},
        {"a relative entry is passed", "", {"", ".", "first", second}, program_in(second)},
        {"none found", missing, {missing, none}, std::nullopt},
        {"an empty PATH leaves its own folder", own, {}, program_in(own)},
        {"and nothing without one", "", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::InFolder in(tmp.str());
        const test::ScopedEnv path("PATH", joined(c.path));
        EXPECT_EQ(platform::find_program("tool", c.first_dir), c.found);
    }
}

TEST_F(FindProgram, PosixTakesOnlyAFileThatMayBeRun) {
    if (platform::kWindows) GTEST_SKIP() << "Windows runs any file named .exe";
    const std::string dir = made("plain");
    test::write_file(program_in(dir), test::bytes_of("text"));
    fs::permissions(program_in(dir), fs::perms::owner_read | fs::perms::owner_write);
    const std::string other = with_program("other");
    const test::ScopedEnv path("PATH", joined({dir, other}));
    EXPECT_EQ(platform::find_program("tool", ""), program_in(other));
}

TEST_F(FindProgram, JoinsAFolderThatEndsInASeparatorAsTheSystemDoes) {
    const std::string dir = with_program("dir");
    // Windows takes a quoted entry, its quotes no part of the folder, and
    // adds no second separator; POSIX adds its '/' whatever the folder ends in.
    const std::string entry = platform::kWindows ? "\"" + dir + "\\\"" : dir + "/";
    const std::string found = platform::kWindows ? dir + "\\tool.exe" : dir + "//tool";
    const test::ScopedEnv path("PATH", entry);
    EXPECT_EQ(platform::find_program("tool", ""), found);
}

}  // namespace
