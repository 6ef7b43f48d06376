/*
 * Converts a decimal count of seconds into a FILETIME, keeping an unset value, which passes
 * through as nullopt, apart from a malformed one, which ends the run.
 */
#include "vrx/source_date.h"

#include <string>

#include "core/fatal.h"
#include "core/settings.h"

namespace vrx {

std::optional<uint64_t> filetime_of_source_date(std::string_view text) {
    // Without this, empty text would skip the loop and count as second 0.
    if (text.empty()) return std::nullopt;
    uint64_t seconds = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + static_cast<uint64_t>(c - '0');
        if (seconds > kLatestSourceDate) return std::nullopt;  // also before any overflow
    }
    // For example, "1" gives 116444736010000000.
    return kFiletimeOf1970 + seconds * kFiletimePerSecond;
}

std::optional<uint64_t> source_date_filetime(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    // A value that is set but empty fails here too.
    if (const auto filetime = filetime_of_source_date(*value)) return filetime;
    core::fail(std::string("\nError: ") + core::kSourceDateVariable + " is \"" + *value +
               "\", not a decimal number of seconds since 1970 from 0 to " +
               std::to_string(kLatestSourceDate) + "\n");
}

}  // namespace vrx
