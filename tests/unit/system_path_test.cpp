// The form in which paths reach the system's file and folder calls. Wine
// takes paths past 260 characters in any form, so only this shows that the
// Windows build gives them in the one that Windows takes.
#include <gtest/gtest.h>

#include <string>

#include "platform/file_internal.h"
#include "platform/platform.h"

namespace {

using platform::detail::system_path_form;

TEST(SystemPathForm, IsThePathItselfOnPosix) {
    if (platform::kWindows) GTEST_SKIP() << "Windows gives the \\\\?\\ form";
    EXPECT_EQ(system_path_form("a/../b//c"), "a/../b//c");
}

TEST(SystemPathForm, IsAbsoluteNormalisedAndLiteralOnWindows) {
    if (!platform::kWindows) GTEST_SKIP() << "POSIX gives the path as it is";
    struct Case {
        std::string path;
        std::string form;
    };
    const std::string deep = [] {
        std::string d = "C:";
        for (int i = 0; i < 120; ++i) d += "\\dir";
        return d + "\\file.txt";
    }();
    const Case cases[] = {
        {"C:\\a\\b", "\\\\?\\C:\\a\\b"},
        // The \\?\ form is taken literally: '/', "." and ".." are resolved
        // before it is made, and so are a trailing dot and blank.
        {"C:/a/./x/../b", "\\\\?\\C:\\a\\b"},
        {"C:\\a\\b. ", "\\\\?\\C:\\a\\b"},
        {"\\\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
        {"//server/share/x", "\\\\?\\UNC\\server\\share\\x"},
        // Already literal, or a device: as given.
        {"\\\\?\\C:\\a/b", "\\\\?\\C:\\a/b"},
        {"\\\\.\\pipe\\p", "\\\\.\\pipe\\p"},
        {"NUL", "\\\\.\\NUL"},
        // Far past 260 characters, whole.
        {deep, "\\\\?\\" + deep},
        // Non-ASCII, through UTF-16 and back.
        {"C:\\caf\xC3\xA9\\\xE6\x97\xA5", "\\\\?\\C:\\caf\xC3\xA9\\\xE6\x97\xA5"},
    };
    for (const Case& c : cases) EXPECT_EQ(system_path_form(c.path), c.form) << c.path;
    // A relative path is taken from the current folder.
    EXPECT_EQ(system_path_form("x\\y"), "\\\\?\\" + platform::absolute_path("x\\y"));
}

}  // namespace
