// is_container_path: which staged ".dat" names are where earlier runs wrote
// the container of a file beside them.
#include <gtest/gtest.h>

#include <algorithm>

#include "patch_support.h"

namespace {

using Kind = platform::EntryKind;

TEST(ContainerPath, OnlyBesideAFileOfTheBaseName) {
    const std::vector<platform::DirEntry> siblings = {
        {"a", Kind::file},
        {"a.dat", Kind::file},
        {"b.dat", Kind::file},
        {"c", Kind::folder},
        {"c.dat", Kind::file},
        {"d", Kind::other},
        {"d.dat", Kind::other},
        {"e.DAT", Kind::file},
        {"e", Kind::file},
        {"f.dat.dat", Kind::file},
        {"f.dat", Kind::file},
        {"a.vrxpatch.dat", Kind::file},
        {"b.vrxpatch.dat", Kind::file},
    };
    struct Case {
        const char* name;
        bool expected;
    };
    const Case cases[] = {
        {"a.dat", true},            // a is staged beside it
        {"b.dat", false},           // no b
        {"c.dat", false},           // c is a folder
        {"d.dat", false},           // d is no regular file
        {"e.DAT", false},           // the extension is compared as it stands
        {"f.dat.dat", true},        // the container of the resource f.dat
        {"a.vrxpatch.dat", false},  // no run names a container so any more
        {"a", false},               // not a .dat name
        {".dat", false},            // the base name is empty
    };
    // The scan hands them over sorted by name.
    std::vector<platform::DirEntry> sorted = siblings;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& x, const auto& y) { return x.name < y.name; });
    for (const Case& c : cases)
        EXPECT_EQ(patch::is_container_path(c.name, sorted), c.expected) << c.name;
}

}  // namespace
