/*
 * Finds a pair's temporary files by listing its folder and matching each name against the pack's
 * and the index's. rebuild_leftovers only reports them, while killed_writer_leftovers also tries
 * the lock of each temporary pack to tell a stopped writer from a live one.
 */
#include "pair/leftovers.h"

namespace pair {

namespace {

enum class TempOf { none, pack, index };

// Which output of the pair a file is a temporary file of, by the name rule.
TempOf temp_of_pair(const platform::DirEntry& entry, const std::string& pack_name,
                    const std::string& index_name) {
    const auto target = platform::temp_target_name(entry.name);
    // Only plain files count: a folder with such a name is passed over.
    if (entry.kind != platform::EntryKind::file || !target) return TempOf::none;
    if (platform::same_file_name(*target, pack_name)) return TempOf::pack;
    if (platform::same_file_name(*target, index_name)) return TempOf::index;
    return TempOf::none;
}

}  // namespace

std::vector<std::string> rebuild_leftovers(const std::string& folder, const std::string& shown,
                                           const std::string& pack_name,
                                           const std::string& index_name) {
    std::vector<std::string> found;
    const auto entries = platform::list_dir(folder.empty() ? "." : folder);
    if (!entries) return found;  // only an alert's detail is missing then
    for (const platform::DirEntry& entry : *entries)
        if (temp_of_pair(entry, pack_name, index_name) != TempOf::none)
            found.push_back(shown + entry.name);
    return found;
}

std::optional<KilledLeftovers> killed_writer_leftovers(const std::string& folder,
                                                       const std::string& pack_name,
                                                       const std::string& index_name,
                                                       const platform::FileIdentity& locked_pack) {
    const auto entries = platform::list_dir(folder.empty() ? "." : folder);
    if (!entries) return std::nullopt;
    KilledLeftovers found;
    for (const platform::DirEntry& entry : *entries) {
        const TempOf of = temp_of_pair(entry, pack_name, index_name);
        if (of == TempOf::none) continue;
        const std::string path = folder + entry.name;
        // Only temporary packs are probed; temporary indexes are listed untried, even beside a
        // live writer, so a caller must look at live_writer before it removes any path.
        if (of == TempOf::pack && !(platform::identity_of(path) == locked_pack)) {
            platform::FileLock probe;
            const auto got = probe.lock(path, platform::Writer::rebuild);
            if (got == platform::FileLock::Result::busy) found.live_writer = true;
            // A pack that can't be locked for another reason, such as having gone since the
            // listing, is left out without counting as a live writer.
            if (got != platform::FileLock::Result::locked) continue;
        }
        found.paths.push_back(path);
    }
    return found;
}

}  // namespace pair
