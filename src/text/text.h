// UTF-8 and UTF-16 conversion, and the letter case of UTF-16: no OS call, the same code on every
// system, below both the platform layer and the archive layouts.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// ---- eight characters to a word ----

// The eight characters at p as one word, the first in its low byte.
inline uint64_t word_at(const char* p) {
    uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, p, sizeof word);
    } else {
        for (int k = 7; k >= 0; --k) word = (word << 8) | static_cast<uint8_t>(p[k]);
    }
    return word;
}

// The characters of s from at, fewer than eight, as word_at lays them, with
// zero bytes above.
inline uint64_t tail_word(std::string_view s, size_t at) {
    const size_t count = s.size() - at;
    if (count == 0) return 0;
    // The last eight characters, those before at shifted out.
    if (s.size() >= 8) return word_at(s.data() + s.size() - 8) >> (8 * (8 - count));
    uint64_t word = 0;
    for (size_t k = count; k-- > 0;) word = (word << 8) | static_cast<uint8_t>(s[at + k]);
    return word;
}

// The top bit of each byte of word that is c, and no other bit.
inline uint64_t bytes_equal(uint64_t word, char c) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kLow = kOnes * 0x7F;
    const uint64_t x = word ^ (kOnes * static_cast<uint8_t>(c));
    return ~(((x & kLow) + kLow) | x) & ~kLow;
}

// Whether every character of s is ASCII, below 0x80, eight at a time.
inline bool is_ascii(std::string_view s) {
    constexpr uint64_t kTops = 0x8080808080808080;
    size_t at = 0;
    for (; at + 8 <= s.size(); at += 8)
        if ((word_at(s.data() + at) & kTops) != 0) return false;
    return (tail_word(s, at) & kTops) == 0;
}

// The bytes of word that are separators, '\\' or '/', as bytes_equal marks
// them: those of stored names and of paths.
inline uint64_t separator_bytes(uint64_t word) {
    return bytes_equal(word, '\\') | bytes_equal(word, '/');
}

// Calls found(at) for each character of s that marks (bytes_equal's form)
// takes, in order, eight characters at a time; marks takes no zero byte,
// since a word past the end is filled with them.
template <class Marks, class Found>
void for_each_marked(std::string_view s, Marks marks, Found found) {
    const auto each = [&](uint64_t marked, size_t base) {
        for (; marked != 0; marked &= marked - 1)
            found(base + static_cast<size_t>(std::countr_zero(marked)) / 8);
    };
    size_t at = 0;
    for (; at + 8 <= s.size(); at += 8) each(marks(word_at(s.data() + at)), at);
    each(marks(tail_word(s, at)), at);
}

// The first separator at or after from, npos if none.
inline size_t find_separator(std::string_view s, size_t from = 0) {
    size_t at = from;
    for (; at + 8 <= s.size(); at += 8)
        if (const uint64_t found = separator_bytes(word_at(s.data() + at)))
            return at + static_cast<size_t>(std::countr_zero(found)) / 8;
    if (at >= s.size()) return std::string_view::npos;
    const uint64_t found = separator_bytes(tail_word(s, at));
    return found == 0 ? std::string_view::npos
                      : at + static_cast<size_t>(std::countr_zero(found)) / 8;
}

// A hash of strings that also takes views, so that a set or map of strings
// is searched by a part of a longer one without a string made for it.
struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace text
