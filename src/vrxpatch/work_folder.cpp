// The work folder beside the pair, where the children write. It holds only
// what vrxpatch and its children made in it: numbered sub-folders, and in
// them the containers and the children's temporary files.
// Children at once write into different sub-folders: a folder's entries are
// changed one at a time, and a child creates, renames and syncs its output
// there, so one shared folder would make them wait for each other.
#include <algorithm>

#include "vrxpatch/children.h"
#include "vrxpatch/game_folder.h"

namespace patch {

namespace {

// As many as children can run at once, so that those claimed one after the
// other never share one.
constexpr size_t kSubFolders = 64;

std::string inside(const std::string& folder, const std::string& name) {
    return folder + platform::kPathSep + name;
}

// Removes every entry of the folder (a link as itself, never its target),
// with those of its sub-folders down to levels below it, and then the folder;
// returns what stays, and why, when something does. With check, nothing is
// removed: only a folder deeper than vrxpatch makes any is reported, since it
// is someone else's.
std::optional<std::string> empty_and_remove(const std::string& folder, int levels, bool check) {
    auto entries = platform::list_dir(folder);
    if (!entries) return failed("list", folder);
    for (const platform::DirEntry& e : *entries) {
        const std::string path = inside(folder, e.name);
        if (e.kind == platform::EntryKind::folder) {
            if (levels == 0)
                return path + ": a folder in vrxpatch's work folder where it makes none; move it " +
                       "out of " + kWorkName;
            if (auto error = empty_and_remove(path, levels - 1, check)) return error;
        } else if (!check && !platform::remove_entry(path)) {
            return failed("remove", path);
        }
    }
    if (!check && !platform::remove_entry(folder)) return failed("remove", folder);
    return std::nullopt;
}

// Nothing goes unless everything can.
std::optional<std::string> remove_work_folder() {
    if (auto error = empty_and_remove(kWorkName, 1, true)) return error;
    return empty_and_remove(kWorkName, 1, false);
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
    if (const auto error = remove_work_folder())
        stop(std::string(kWorkName) + ", left by an earlier run, can't be cleared: " + *error);
}

void WorkFolder::make(std::vector<StagedFile>& staged) {
    // Exclusive: fails on anything that stands there, a link included.
    if (!platform::make_dir(kWorkName)) stop(failed("create the folder", kWorkName));
    made_ = true;
    const size_t folders = std::min(staged.size(), kSubFolders);
    for (size_t k = 0; k < folders; ++k) {
        const std::string folder = inside(kWorkName, std::to_string(k));
        if (!platform::make_dir(folder)) stop(failed("create the folder", folder));
    }
    for (size_t i = 0; i < staged.size(); ++i)
        staged[i].work =
            inside(inside(kWorkName, std::to_string(i % kSubFolders)), std::to_string(i));
}

std::optional<std::string> WorkFolder::remove() {
    if (!made_) return std::nullopt;
    made_ = false;
    return remove_work_folder();
}

}  // namespace patch
