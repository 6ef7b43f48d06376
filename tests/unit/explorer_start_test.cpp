// A run started from Explorer: whether its window closes with it, and what
// the one path it is given becomes.
#include "vrx/command_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using Args = std::vector<std::string>;

TEST(ConsoleWindow, ClosesOnlyWithAConsoleOfItsOwnThatIsStandardInput) {
    struct Case {
        unsigned processes;
        bool input_is_console;
        bool closes;
    };
    // 0: no console (or the call failed); 2 or more: a shell stays on it.
    for (const Case c :
         {Case{1, true, true}, Case{1, false, false}, Case{0, true, false}, Case{0, false, false},
          Case{2, true, false}, Case{3, true, false}, Case{2, false, false}}) {
        SCOPED_TRACE(std::to_string(c.processes) + (c.input_is_console ? " console" : " pipe"));
        EXPECT_EQ(platform::console_is_its_own(c.processes, c.input_is_console), c.closes);
    }
}

TEST(ConsoleWindow, ProcessesUnderTestAreStartedFromAShell) {
    // ctest starts them with pipes, and without the seam's variable.
    if (platform::environment_value("VRX_TEST_OWN_CONSOLE") == std::optional<std::string>("1"))
        GTEST_SKIP() << "VRX_TEST_OWN_CONSOLE=1 is set for this run";
    EXPECT_FALSE(platform::console_closes_at_exit());
}

TEST(ExplorerCommandLine, MapsTheDroppedPathToARun) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "mods" / "work");
    std::filesystem::create_directories(dir.path() / "my.games");
    for (const char* file : {"ResBank.vrx", "ResBank.zdx", "one.dat", "plain", ".hidden",
                             "two.dots.dat", "my.games/Res"})
        std::ofstream(dir.path() / file) << "x";
    const std::string at = dir.str() + platform::kPathSep;
    const std::string work = dir.str("mods") + platform::kPathSep + "work";
    struct Case {
        Args given;
        Args run;
    };
    const Case cases[] = {
        // Nothing dropped: a double-click asks for the help.
        {{"vrx"}, {"vrx", "--help"}},
        {{}, {"vrx", "--help"}},
        // An archive: extracted beside it, into its name without the extension.
        {{"vrx", at + "ResBank.vrx"}, {"vrx", at + "ResBank.vrx", at + "ResBank"}},
        {{"vrx", at + "ResBank.zdx"}, {"vrx", at + "ResBank.zdx", at + "ResBank"}},
        {{"vrx", at + "one.dat"}, {"vrx", at + "one.dat", at + "one"}},
        {{"vrx", at + "two.dots.dat"}, {"vrx", at + "two.dots.dat", at + "two.dots"}},
        // No extension: the folder can't take the file's own name.
        {{"vrx", at + "plain"}, {"vrx", at + "plain", at + "plain_files"}},
        {{"vrx", at + ".hidden"}, {"vrx", at + ".hidden", at + ".hidden_files"}},
        // A '.' in a folder on the way is no extension of the file.
        {{"vrx", at + "my.games" + platform::kPathSep + "Res"},
         {"vrx", at + "my.games" + platform::kPathSep + "Res",
          at + "my.games" + platform::kPathSep + "Res_files"}},
        // A path that does not exist is taken for an archive: the run says why it fails.
        {{"vrx", at + "gone.vrx"}, {"vrx", at + "gone.vrx", at + "gone"}},
        // A folder: rebuilt into a pair beside it.
        {{"vrx", work}, {"vrx", "-b", work + ".vrx", work}},
        {{"vrx", at + "my.games"}, {"vrx", "-b", at + "my.games.vrx", at + "my.games"}},
        // What a shell would type stays as it is.
        {{"vrx", "--help"}, {"vrx", "--help"}},
        {{"vrx", "--version"}, {"vrx", "--version"}},
        {{"vrx", "-l"}, {"vrx", "-l"}},
        {{"vrx", at + "ResBank.vrx", "out"}, {"vrx", at + "ResBank.vrx", "out"}},
        {{"vrx", "-l", at + "ResBank.vrx"}, {"vrx", "-l", at + "ResBank.vrx"}},
        // A root, or dots, name nothing to make beside them.
        {{"vrx", at}, {"vrx", at}},
        {{"vrx", "."}, {"vrx", "."}},
        {{"vrx", ".."}, {"vrx", ".."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.size() > 1 ? c.given[1] : "(none)");
        EXPECT_EQ(vrx::explorer_command_line(c.given), c.run);
    }
}

}  // namespace
