// UTF-8 and UTF-16 conversion, and the letter case of UTF-16: no OS call, the same code on every
// system, below both the platform layer and the archive layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace text {

// UTF-8 to UTF-16; each maximal subpart of an invalid sequence becomes one
// U+FFFD, as Unicode recommends.
std::u16string utf8_to_utf16(std::string_view text);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
// The same for count units, unit(i) giving the i-th, appended to out: for
// units that lie elsewhere than in a string.
template <class Unit>
void append_utf8(size_t count, Unit unit, std::string& out) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t cp = unit(i);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00u);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // an unpaired surrogate
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
}

// The uppercase of a UTF-16 unit as Windows compares file names: one unit
// to one, no locale, no expansion (sharp s stays), only mappings that go
// both ways (final sigma and dotless i stay). Table: upcase_ranges.inc.
char16_t upcase(char16_t unit);
std::u16string upcase(std::u16string_view text);

// The first '\\' or '/' at or after from, npos if none: the separators of
// stored names and of paths. One pass over the characters, where
// find_first_of("\\/") searches the set for each of them.
inline size_t find_separator(std::string_view s, size_t from = 0) {
    for (size_t i = from; i < s.size(); ++i)
        if (s[i] == '\\' || s[i] == '/') return i;
    return std::string_view::npos;
}

// A hash of strings that also takes views, so that a set or map of strings
// is searched by a part of a longer one without a string made for it.
struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace text
