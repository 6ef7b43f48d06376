// The staging scan: every file under ICLO_TMP is a resource to import under
// its path relative to that folder.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "patch_importer/importer.h"

namespace patch {

namespace {

// The stored name of a staged file: its path without "ICLO_TMP" and the
// separator, with backslashes whatever the platform uses on disk.
std::string stored_name(const std::string& disk) {
    std::string name = disk.substr(std::strlen(kStagingName) + 1);
    std::replace(name.begin(), name.end(), platform::kPathSep, '\\');
    return name;
}

}  // namespace

bool is_container_path(const std::string& name, const std::vector<platform::DirEntry>& siblings) {
    const auto staged_beside = [&](std::string_view suffix) {
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            return false;
        const std::string base = name.substr(0, name.size() - suffix.size());
        const auto at = std::lower_bound(
            siblings.begin(), siblings.end(), base,
            [](const platform::DirEntry& e, const std::string& key) { return e.name < key; });
        return at != siblings.end() && at->name == base && at->kind == platform::EntryKind::file;
    };
    return staged_beside(kContainerSuffix) || staged_beside(kAsideSuffix);
}

bool is_leftover_container(const std::string& name, const std::string& disk_path,
                           const std::vector<platform::DirEntry>& siblings) {
    if (!is_container_path(name, siblings)) return false;
    auto file = platform::File::open(disk_path, platform::File::Mode::read);
    if (!file) return false;
    // Empty: a child that ended before it wrote anything.
    if (file->size() == 0) return true;
    std::array<uint8_t, format::kMagicSize> head{};
    const size_t got = file->read(head.data(), head.size());
    return format::has_magic(format::ByteView(head.data(), got));
}

bool is_child_temp(const std::string& name, const std::vector<platform::DirEntry>& siblings) {
    const auto target = platform::temp_target_name(name);
    return target && is_container_path(std::string(*target), siblings);
}

bool scan_staging(PatchContext& ctx, const std::string& dir) {
    auto listed = platform::list_dir(dir);
    if (!listed) {
        // The staging folder itself may well be absent; a sub-folder was seen.
        if (dir != kStagingName)
            std::fprintf(ctx.err, "\nAlert: the folder %s can't be listed (%s), it is skipped\n",
                         dir.c_str(), platform::last_error_text().c_str());
        return false;
    }
    std::vector<platform::DirEntry>& entries = *listed;
    // Windows lists in its own order; the scan order is byte-wise everywhere.
    std::sort(
        entries.begin(), entries.end(),
        [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    for (const platform::DirEntry& e : entries) {
        const std::string full = dir + platform::kPathSep + e.name;
        // A link where the child is to write a container, dangling or not:
        // removed, never followed.
        if (is_container_path(e.name, entries) && platform::is_link(full)) {
            platform::remove_file(full);
            continue;
        }
        switch (e.kind) {
            case platform::EntryKind::folder:
                std::fprintf(ctx.out, "[%s]\n", full.c_str());
                scan_staging(ctx, full);
                break;
            case platform::EntryKind::file:
                if (is_leftover_container(e.name, full, entries) ||
                    is_child_temp(e.name, entries)) {
                    // Else vrx would meet an existing output; if this fails
                    // the child says so.
                    platform::remove_file(full);
                } else {
                    ctx.staged.push_back({stored_name(full), full, {}, 0});
                }
                break;
            // Said on the error stream, as vrx -b does: nothing is left out silently.
            case platform::EntryKind::folder_link:  // could loop back into the tree
                std::fprintf(ctx.err, "\nAlert: %s is a link to a folder, it is not followed\n",
                             full.c_str());
                break;
            case platform::EntryKind::other:  // nothing a resource can be
                std::fprintf(ctx.err, "\nAlert: %s is not a regular file, it is skipped\n",
                             full.c_str());
                break;
        }
    }
    return true;
}

void place_containers(PatchContext& ctx) {
    std::unordered_set<std::string> staged;
    staged.reserve(ctx.staged.size());
    for (const StagedFile& file : ctx.staged) staged.insert(file.disk);
    for (StagedFile& file : ctx.staged) {
        file.aside = staged.count(file.disk + kContainerSuffix) > 0;
        const std::string path = container_path(file);
        if (file.aside && staged.count(path))
            core::fail(file.disk + kContainerSuffix + " and " + path + ": both staged, where " +
                           "the container of " + file.disk + " goes; move one of them out of " +
                           kStagingName + " and run again\n",
                       core::Fatal::Stream::err);
    }
}

}  // namespace patch
