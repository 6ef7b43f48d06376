/*
 * Finds the temporary files beside a pair by name and words the messages about them. Both searches
 * list the folder and sort its entries through temp_of_pair; the one for messages stops at the
 * name, while the one for removal also tries the lock of a temporary pack that isn't the caller's
 * own.
 */
#include "core/pair_leftovers.h"

#include "platform/platform.h"

namespace core {

namespace {

enum class TempOf { none, pack, index };

// Which output of the pair a file is a temporary file of, by the name rule.
TempOf temp_of_pair(const platform::DirEntry& entry, const std::string& pack_name,
                    const std::string& index_name) {
    const auto target = platform::temp_target_name(entry.name);
    // A folder or other non-file with a matching name is passed over, so it is neither reported
    // nor offered for removal.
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
        // Only packs are probed. A temporary index goes into paths untried, even when live_writer
        // ends up true, so a caller has to look at both fields.
        if (of == TempOf::pack && !(platform::identity_of(path) == locked_pack)) {
            platform::FileLock probe;
            const auto got = probe.lock(path, platform::Writer::rebuild);
            if (got == platform::FileLock::Result::busy) found.live_writer = true;
            // A lock that fails for another reason than busy also keeps the file out of paths, but
            // leaves live_writer as it was.
            if (got != platform::FileLock::Result::locked) continue;
        }
        found.paths.push_back(path);
    }
    return found;
}

std::string pack_length_text(const std::string& pack, int64_t length, uint32_t chunk_total,
                             uint64_t record_size) {
    // The product is taken in 64 bits because record_size is: 5000000 x 1000 gives 5000000000 and
    // does not wrap.
    return pack + ": its length " + std::to_string(length) + " is not the index's chunk_total " +
           std::to_string(chunk_total) + " x " + std::to_string(record_size) + " = " +
           std::to_string(chunk_total * record_size) +
           ": the pack and the index may not belong together";
}

std::string leftovers_text(const std::vector<std::string>& leftovers) {
    if (leftovers.empty()) return "";
    std::string names;
    for (size_t i = 0; i < leftovers.size(); ++i) {
        // Three names read "A, B and C": i = 1 adds the comma, i = 2, the last, adds " and ".
        if (i > 0) names += i + 1 == leftovers.size() ? " and " : ", ";
        names += leftovers[i];
    }
    return "; a rebuild that was stopped left " + names + " beside it";
}

}  // namespace core
