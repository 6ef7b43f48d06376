// Settings that come from the environment rather than the command line.
#pragma once

#include <optional>

namespace core {

// The thread count that VRX_THREADS asks for: a plain decimal number from 1
// on; nullopt when it is unset or anything else. 1 means one thread alone.
std::optional<unsigned> threads_setting();

// Whether outputs are synced to the disk before they are put in place: yes,
// unless VRX_SYNC is "0". vrxpatch says 0 to its children, whose containers
// it copies into the pack and syncs there.
bool sync_setting();
inline constexpr const char* kSyncVariable = "VRX_SYNC";

}  // namespace core
