// The staging scan: every file under ICLO_TMP is a resource to import under
// its path relative to that folder. The scan only reads: ICLO_TMP is the
// user's, and nothing under it is created, changed or removed.
#include <algorithm>
#include <cstring>

#include "vrxpatch/game_folder.h"
#include "vrxpatch/staging.h"
#include "vrxpatch/tags.h"

namespace patch {

namespace {

// Gives the stored name of a staged file: its path without "ICLO_TMP" and
// the separator, with backslashes whatever the platform uses on disk.
std::string stored_name(const std::string& disk) {
    std::string name = disk.substr(std::strlen(kStagingName) + 1);
    std::replace(name.begin(), name.end(), platform::kPathSep, '\\');
    return name;
}

// Collects the files under dir; returns false when dir can't be listed.
bool scan_folder(std::vector<StagedFile>& staged, const core::Output& output,
                 const std::string& dir) {
    // Sorted by the bytes of the names on every system: one scan order.
    const auto listed = platform::list_dir(dir);
    if (!listed) return false;
    const std::vector<platform::DirEntry>& entries = *listed;
    for (const platform::DirEntry& e : entries) {
        const std::string full = dir + platform::kPathSep + e.name;
        switch (e.kind) {
            case platform::EntryKind::folder:
                tag_folder(output, full);
                if (!scan_folder(staged, output, full))
                    output.print(core::Stream::err,
                                 "\nAlert: the folder %s can't be listed (%s), it is skipped\n",
                                 full.c_str(), platform::last_error_text().c_str());
                break;
            case platform::EntryKind::file:
                // Said on the error stream, as vrx -b does: nothing is left out silently.
                if (const char* reason = leftover_reason(e.name, full, entries)) {
                    const std::string beside =
                        full.substr(0, full.size() - std::strlen(kContainerSuffix));
                    output.print(core::Stream::err,
                                 "\nAlert: %s is left out: it is %s, as an earlier vrxpatch left "
                                 "the container of %s beside it; it is neither imported nor "
                                 "removed (rename it to import it)\n",
                                 full.c_str(), reason, beside.c_str());
                } else {
                    staged.push_back({stored_name(full), full, {}, 0, {}});
                }
                break;
            case platform::EntryKind::folder_link:  // could loop back into the tree
                output.print(core::Stream::err,
                             "\nAlert: %s is a link to a folder, it is not followed\n",
                             full.c_str());
                break;
            case platform::EntryKind::file_link:  // could name any file the user can read
                output.print(core::Stream::err,
                             "\nAlert: %s is a link to a file, it is not followed\n", full.c_str());
                break;
            case platform::EntryKind::other:  // nothing a resource can be
                output.print(core::Stream::err,
                             "\nAlert: %s is not a regular file, it is skipped\n", full.c_str());
                break;
        }
    }
    return true;
}

}  // namespace

bool is_container_path(const std::string& name, const std::vector<platform::DirEntry>& siblings) {
    const std::string_view suffix = kContainerSuffix;
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string base = name.substr(0, name.size() - suffix.size());
    const auto at = std::lower_bound(
        siblings.begin(), siblings.end(), base,
        [](const platform::DirEntry& e, const std::string& key) { return e.name < key; });
    return at != siblings.end() && at->name == base && at->kind == platform::EntryKind::file;
}

const char* leftover_reason(const std::string& name, const std::string& disk_path,
                            const std::vector<platform::DirEntry>& siblings) {
    if (!is_container_path(name, siblings)) return nullptr;
    auto file = platform::File::open(disk_path, platform::File::Mode::read);
    // Unreadable: imported, so that the child says why.
    if (!file) return nullptr;
    // Empty: a child that ended before it wrote anything.
    if (file->size() == 0) return "empty";
    std::array<uint8_t, format::kMagicSize> head{};
    const size_t got = file->read(head.data(), head.size());
    return format::has_magic(format::ByteView(head.data(), got)) ? "a container" : nullptr;
}

StagingScan scan_staging(const core::Output& output) {
    StagingScan scan;
    if (!platform::entry_exists(kStagingName)) return scan;
    // Followed, it could lead anywhere; the staged files belong in the game folder.
    if (platform::is_link(kStagingName))
        stop(std::string(kStagingName) + ": a link; vrxpatch takes the files to import only " +
             "from a folder " + kStagingName + " in the game folder: put the folder itself there");
    if (!scan_folder(scan.files, output, kStagingName)) stop(failed("list", kStagingName));
    scan.found = true;
    return scan;
}

void mask_names(std::vector<StagedFile>& staged) {
    for (StagedFile& file : staged) {
        if (const char* fault = format::stored_name_fault(file.name))
            stop(file.disk + ": the name is " + fault);
        file.masked = *format::mask_name_utf16(file.name);
    }
}

void say_nothing_to_import(const core::Output& output, bool staging_found) {
    const std::string example =
        std::string(kStagingName) + platform::kPathSep + "anrs" + platform::kPathSep + "10359.ani";
    output.print(core::Stream::err,
                 "\nAlert: %s, so nothing was imported and the pair is as it was: put the files "
                 "to import in the folder %s in the game folder, by their resource paths (%s "
                 "replaces anrs\\10359.ani)\n",
                 staging_found ? "ICLO_TMP holds no file to import" : "there is no folder ICLO_TMP",
                 kStagingName, example.c_str());
}

}  // namespace patch
