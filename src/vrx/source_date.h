// SOURCE_DATE_EPOCH: a fixed time for the stamps of a rebuild, so that two
// rebuilds of one tree give the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrx {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kFiletimeOf1970 = 116444736000000000ULL;
inline constexpr uint64_t kFiletimePerSecond = 10000000ULL;
// The latest second whose FILETIME stays below 2^63, the range Windows'
// time calls take.
inline constexpr uint64_t kLatestSourceDate =
    (0x7FFFFFFFFFFFFFFFULL - kFiletimeOf1970) / kFiletimePerSecond;

// The FILETIME of a plain decimal number of seconds since 1970 (digits only,
// from 0 to kLatestSourceDate); nullopt for any other text.
std::optional<uint64_t> filetime_of_source_date(std::string_view text);

// The FILETIME that SOURCE_DATE_EPOCH's value gives, nullopt when it is
// unset; stops the run, naming the variable, when it holds anything else.
std::optional<uint64_t> source_date_filetime(const std::optional<std::string>& value);

}  // namespace vrx
