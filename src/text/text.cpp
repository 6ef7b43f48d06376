// UTF-8 and UTF-16 conversion, one body for every system: a tree of files
// gives the same stored names on Linux and on Windows.
#include "text/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace text {

namespace {

constexpr char16_t kReplacement = u'\uFFFD';

bool in(unsigned char c, unsigned char low, unsigned char high) {
    return c >= low && c <= high;
}

// first, first + stride, ... up to last become unit + delta.
struct UpcaseRange {
    char16_t first;
    char16_t last;
    uint8_t stride;
    int32_t delta;
};
constexpr UpcaseRange kUpcase[] = {
#include "text/upcase_ranges.inc"
};

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        // The well-formed sequences of Unicode's table 3-7: the lead fixes
        // the length and the range of the second byte, which keeps out
        // overlong forms, surrogates and code points above U+10FFFF.
        size_t length = 0;
        unsigned char second_low = 0x80;
        unsigned char second_high = 0xBF;
        uint32_t cp = 0;
        if (in(lead, 0xC2, 0xDF)) {
            length = 2;
            cp = lead & 0x1Fu;
        } else if (in(lead, 0xE0, 0xEF)) {
            length = 3;
            cp = lead & 0x0Fu;
            if (lead == 0xE0) second_low = 0xA0;
            if (lead == 0xED) second_high = 0x9F;
        } else if (in(lead, 0xF0, 0xF4)) {
            length = 4;
            cp = lead & 0x07u;
            if (lead == 0xF0) second_low = 0x90;
            if (lead == 0xF4) second_high = 0x8F;
        } else {
            // 80..C1 and F5..FF begin no sequence.
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        // The longest start of a well-formed sequence (its maximal subpart)
        // becomes one U+FFFD; the byte that breaks it starts afresh.
        size_t k = 1;
        for (; k < length && i + k < n; ++k) {
            const unsigned char c = s[i + k];
            const bool fits = k == 1 ? in(c, second_low, second_high) : in(c, 0x80, 0xBF);
            if (!fits) break;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        i += k;
        if (k < length) {
            out.push_back(kReplacement);
        } else if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

char16_t upcase(char16_t unit) {
    if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
    // The last range that begins at or before the unit.
    const auto* after =
        std::upper_bound(std::begin(kUpcase), std::end(kUpcase), unit,
                         [](char16_t u, const UpcaseRange& r) { return u < r.first; });
    if (after == std::begin(kUpcase)) return unit;
    const UpcaseRange& range = *std::prev(after);
    if (unit > range.last || (unit - range.first) % range.stride != 0) return unit;
    return static_cast<char16_t>(unit + range.delta);
}

std::u16string upcase(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& unit : out) unit = upcase(unit);
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    append_utf8(
        text.size(), [text](size_t i) { return text[i]; }, out);
    return out;
}

}  // namespace text
