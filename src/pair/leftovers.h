// The files that stopped writers leave beside a pair: which they are, and
// which of them a writer holding the pair's lock may remove.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace pair {

// The files in folder named as pack_name's or index_name's temporary files
// (a ".tmp-" tag behind the name), which only a rebuild that was stopped
// leaves: after a kill between its two renames, the old pack's second name
// and the new index. Each is shown + its name, in the byte order of names.
std::vector<std::string> rebuild_leftovers(const std::string& folder, const std::string& shown,
                                           const std::string& pack_name,
                                           const std::string& index_name);

// What a writer holding the pair's lock may remove: the temporary files of
// the pair's outputs in folder ("" or ending in a separator), each folder +
// its name, that killed writers left. Every live writer of the pair makes
// its temporary files only under the lock, beside a pack it locked, or as a
// temporary pack it locks itself: one of those still locked shows a live
// writer (live_writer), and stays. locked_pack is the identity of the pack
// the caller locked, or none: a second name a killed commit gave that pack is
// the caller's own lock, so not tried. nullopt when the folder can't be listed.
struct KilledLeftovers {
    std::vector<std::string> paths;
    bool live_writer = false;
};
std::optional<KilledLeftovers> killed_writer_leftovers(const std::string& folder,
                                                       const std::string& pack_name,
                                                       const std::string& index_name,
                                                       const platform::FileIdentity& locked_pack);

}  // namespace pair
