// The work folder beside the pair, where the children write. It holds only
// what vrxpatch and its children made in it: the containers, the children's
// error texts and their temporary files, all in one level.
#include "patch_importer/importer.h"

namespace patch {

namespace {

// Removes every entry of the folder (a link as itself, never its target)
// and then the folder; what stays, and why, when something does.
std::optional<std::string> empty_and_remove() {
    auto entries = platform::list_dir(kWorkName);
    if (!entries) return failed("list", kWorkName);
    const auto path_of = [](const platform::DirEntry& e) {
        return std::string(kWorkName) + platform::kPathSep + e.name;
    };
    // No child makes a folder: one there is someone else's, and nothing goes.
    for (const platform::DirEntry& e : *entries)
        if (e.kind == platform::EntryKind::folder)
            return path_of(e) + ": a folder in vrxpatch's work folder, which holds only files " +
                   "it made; move it out of " + kWorkName;
    for (const platform::DirEntry& e : *entries)
        if (!platform::remove_entry(path_of(e))) return failed("remove", path_of(e));
    if (!platform::remove_entry(kWorkName)) return failed("remove", kWorkName);
    return std::nullopt;
}

}  // namespace

void clear_work_folder() {
    if (!platform::entry_exists(kWorkName)) return;
    if (platform::is_link(kWorkName))
        stop(std::string(kWorkName) + ": a link where vrxpatch makes its work folder; it never " +
             "writes through a link: remove the link and run again");
    if (!platform::is_folder(kWorkName))
        stop(std::string(kWorkName) + ": not a folder, where vrxpatch makes its work folder: " +
             "move it away and run again");
    if (const auto error = empty_and_remove())
        stop(std::string(kWorkName) + ", left by an earlier run, can't be cleared: " + *error);
}

void WorkFolder::make() {
    // Exclusive: fails on anything that stands there, a link included.
    if (!platform::make_dir(kWorkName)) stop(failed("create the folder", kWorkName));
    made_ = true;
}

std::optional<std::string> WorkFolder::remove() {
    if (!made_) return std::nullopt;
    made_ = false;
    return empty_and_remove();
}

}  // namespace patch
