// Settings that come from the environment rather than the command line,
// read once by a program's main and passed down to what uses them.
#pragma once

#include <optional>
#include <string>

namespace core {

inline constexpr const char* kThreadsVariable = "VRX_THREADS";
inline constexpr const char* kSyncVariable = "VRX_SYNC";
inline constexpr const char* kSourceDateVariable = "SOURCE_DATE_EPOCH";

struct Settings {
    // The thread count that VRX_THREADS asks for: a plain decimal number
    // from 1 on; nullopt when it is unset or anything else. 1 means one
    // thread alone.
    std::optional<unsigned> threads;
    // Whether outputs are synced to the disk before they are put in place:
    // yes, unless VRX_SYNC is "0". vrxpatch says 0 to its children, whose
    // containers it copies into the pack and syncs there.
    bool sync = true;
    // SOURCE_DATE_EPOCH as it stands; only a rebuild reads it, and stops on
    // a value that is no time.
    std::optional<std::string> source_date;
};

// The settings in the environment now.
Settings read_settings();

// The one thread-count rule: the number asked for, at most cap; unasked, the
// cores, at most unasked_cap and cap; at least 1.
unsigned thread_count(std::optional<unsigned> asked, unsigned cores, unsigned cap,
                      unsigned unasked_cap);

}  // namespace core
