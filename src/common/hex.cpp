/*
 * Decodes hex text into bytes: the text is first cleaned of spaces and line feeds, then read two
 * digits at a time. Malformed text gives an empty vector, the same result as empty text.
 */
#include "common/hex.h"

#include "platform/platform.h"

namespace common {

std::string SpaceStringsBuilder(std::string_view text) {
    // Round-tripping through UTF-16 replaces invalid sequences with U+FFFD.
    const std::string clean = platform::utf16_to_utf8(platform::utf8_to_utf16(text));
    std::string out;
    out.reserve(clean.size());
    for (char c : clean)
        if (c != ' ' && c != '\n') out.push_back(c);
    return out;
}

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::vector<uint8_t> Raw2Byte(std::string_view text) {
    const std::string digits = SpaceStringsBuilder(text);
    if (digits.size() % 2 != 0) return {};
    std::vector<uint8_t> out;
    out.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        // A tab or carriage return outlives the cleaning and is refused here.
        const int high = hex_digit(digits[i]);
        const int low = hex_digit(digits[i + 1]);
        if (high < 0 || low < 0) return {};
        // For example, "1f" gives 1 * 16 + 15 = 31.
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return out;
}

}  // namespace common
