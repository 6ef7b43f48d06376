// Extraction's rules for one stored file: which names can be written.
#include <gtest/gtest.h>

#include "format/format.h"
#include "platform/platform.h"

namespace {

TEST(NameFault, NamesThatCantBeFilesOrLeaveTheFolder) {
    using format::NameFault;
    const std::pair<const char*, NameFault> cases[] = {
        {"anrs\\10359.ani", NameFault::none},
        {"a..b\\...", NameFault::none},
        {"a/b", NameFault::none},
        {"x:y", NameFault::none},
        {"", NameFault::not_a_file},
        {".", NameFault::not_a_file},
        {"a\\", NameFault::not_a_file},
        {"a/", NameFault::not_a_file},
        {"a\\\\b", NameFault::not_a_file},
        {".\\a", NameFault::not_a_file},
        {"a\\.\\b", NameFault::not_a_file},
        {"a/.", NameFault::not_a_file},
        {"..", NameFault::outside},
        {"a\\..\\", NameFault::outside},
        {"\\", NameFault::outside},
        {"/a", NameFault::outside},
        {"a\\..\\b", NameFault::outside},
    };
    for (auto [name, fault] : cases) EXPECT_EQ(format::name_fault(name), fault) << name;
}

TEST(NameFault, AColonIsReservedOnlyOnWindows) {
    for (const char* name : {"c:x", "a\\b:stream", ":"})
        EXPECT_EQ(platform::name_reserved_by_system(name), platform::kWindows) << name;
    EXPECT_FALSE(platform::name_reserved_by_system("a\\b.txt"));
}

}  // namespace
