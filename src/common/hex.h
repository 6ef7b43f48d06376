// Hexadecimal text helpers of the patch importer: its fixed stamps and times
// are kept as readable hex text and turned into bytes when written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The text read as UTF-8 without its spaces and line feeds; tabs and carriage
// returns stay, and an invalid byte sequence comes out as U+FFFD.
std::string SpaceStringsBuilder(std::string_view text);

// Pairs of hex digits (high digit first, either case) to bytes, after
// SpaceStringsBuilder. An odd digit count or any other character gives no
// bytes at all.
std::vector<uint8_t> Raw2Byte(std::string_view text);

}  // namespace common
