// The one UTF-8 / UTF-16 conversion of both systems: valid text round trips,
// and each maximal subpart of an invalid sequence becomes one U+FFFD.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "text/text.h"

namespace {

// Checks text conversion, letter case, separator search and file names, mostly by walking a table
// and comparing one call with the value written beside its input. Only the separator search builds
// its inputs and works out the answer. The conversions and upcase expect the same on both systems,
// while the comparison of file names picks its expected result by kWindows. No state passes from
// one test to the next, and the trace or message names the row that failed.
struct Case {
    const char* what;
    std::string_view utf8;
    std::u16string_view utf16;
};

using namespace std::string_view_literals;

// A subpart ends in front of the first byte that can't continue it. F0 needs 90 to BF next, so in
// F0 80 80 each byte stands alone and gives three; E1 80 is a good start and gives one. The last
// row splits as 61, F1 80 80, E1 80, C2, 62, 80, 63, 80, BF, 64.
const Case kInvalid[] = {
    {"lone continuation byte", "\x80"sv, u"\uFFFD"},
    {"F0 with a second byte below 90: three subparts", "\xF0\x80\x80"sv, u"\uFFFD\uFFFD\uFFFD"},
    {"E1 80 cut by the end: one subpart", "\xE1\x80"sv, u"\uFFFD"},
    {"overlong C0 AF: two", "\xC0\xAF"sv, u"\uFFFD\uFFFD"},
    {"surrogate ED A0 80: three", "\xED\xA0\x80"sv, u"\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF, F4 90 80 80: four", "\xF4\x90\x80\x80"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"overlong E0 80 80: three", "\xE0\x80\x80"sv, u"\uFFFD\uFFFD\uFFFD"},
    {"F5 and above begin nothing", "\xF5\x80\xFF"sv, u"\uFFFD\uFFFD\uFFFD"},
    {"four-byte sequence cut after three", "\xF0\x9F\x98"sv, u"\uFFFD"},
    {"cut sequence in front of ASCII", "a\xE2\x82z"sv, u"a\uFFFDz"},
    {"cut sequence in front of a valid one", "\xE2\x82\xC3\xA9"sv, u"\uFFFD\u00E9"},
    {"lead byte followed by a lead byte", "\xC3\xC3\xA9"sv, u"\uFFFD\u00E9"},
    {"Unicode's example of 3.9", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv,
     u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
};

// Several rows sit at the edge of an encoded length. U+1F600 less 0x10000 is 0xF600: its top ten
// bits, 0x3D, give the high unit D83D and its low ten, 0x200, the low unit DE00.
const Case kValid[] = {
    {"ASCII", "anrs\\10359.ani"sv, u"anrs\\10359.ani"},
    {"two bytes", "d\xC3\xA9j\xC3\xA0"sv, u"d\u00E9j\u00E0"},
    {"three bytes, highest below the surrogates", "\xE6\x97\xA5\xED\x9F\xBF"sv, u"\u65E5\uD7FF"},
    {"lowest three-byte form", "\xE0\xA0\x80"sv, u"\u0800"},
    {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80"sv, u"\U0001F600"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF"sv, u"\U0010FFFF"},
    {"lowest four-byte form", "\xF0\x90\x80\x80"sv, u"\U00010000"},
    {"U+FFFD itself", "\xEF\xBF\xBD"sv, u"\uFFFD"},
    {"empty", ""sv, u""},
};

// Goes one way only, as a replacement doesn't tell which bytes it stood for.
TEST(Utf8ToUtf16, EachMaximalSubpartBecomesOneReplacement) {
    for (const Case& c : kInvalid) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text::utf8_to_utf16(c.utf8), c.utf16);
    }
}

TEST(Utf8ToUtf16, ValidTextRoundTrips) {
    for (const Case& c : kValid) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text::utf8_to_utf16(c.utf8), c.utf16);
        EXPECT_EQ(text::utf16_to_utf8(c.utf16), c.utf8);
    }
}

// A pair counts only as high then low: in D83D D83D DE00 the first unit is replaced and the other
// two make U+1F600, while DE00 D83D gives two replacements.
TEST(Utf16ToUtf8, AnUnpairedSurrogateBecomesOneReplacement) {
    // The first row's text is split after \xBD because the hex escape would take the b as another
    // digit.
    const struct {
        const char* what;
        std::u16string utf16;
        std::string_view utf8;
    } cases[] = {
        {"lone high surrogate",
         {u'a', char16_t{0xD800}, u'b'},
         "a\xEF\xBF\xBD"
         "b"sv},
        {"lone low surrogate", {char16_t{0xDC00}}, "\xEF\xBF\xBD"sv},
        {"high surrogate at the end", {u'x', char16_t{0xDBFF}}, "x\xEF\xBF\xBD"sv},
        {"two high surrogates, then a pair",
         {char16_t{0xD83D}, char16_t{0xD83D}, char16_t{0xDE00}},
         "\xEF\xBF\xBD\xF0\x9F\x98\x80"sv},
        {"low before high", {char16_t{0xDE00}, char16_t{0xD83D}}, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text::utf16_to_utf8(c.utf16), c.utf8);
    }
}

// Pairs that Windows (and wine) take for one name or for two.
const struct {
    const char* what;
    // Not always a small letter. Some units stay because their capital lowercases to another one:
    // U+00B5 would go to U+039C, whose small letter is U+03BC.
    char16_t lower;
    char16_t upper;  // what upcase gives for lower
} kUpcase[] = {
    {"ASCII", u'a', u'A'},
    {"Latin-1 e acute", u'\u00E9', u'\u00C9'},
    {"y diaeresis leaves Latin-1", u'\u00FF', u'\u0178'},
    {"Latin Extended-A, every other unit", u'\u0101', u'\u0100'},
    {"Cyrillic zhe", u'\u0436', u'\u0416'},
    {"Cyrillic io, apart from the block", u'\u0451', u'\u0401'},
    {"Greek sigma", u'\u03C3', u'\u03A3'},
    {"Greek final sigma stays: sigma lowercases to the other", u'\u03C2', u'\u03C2'},
    {"sharp s stays: its uppercase is two letters", u'\u00DF', u'\u00DF'},
    {"dotless i stays: I lowercases to i", u'\u0131', u'\u0131'},
    {"micro sign stays", u'\u00B5', u'\u00B5'},
    {"titlecase dz stays; small dz goes to capital", u'\u01C5', u'\u01C5'},
    {"small dz", u'\u01C6', u'\u01C4'},
    {"alpha with ypogegrammeni: its simple uppercase", u'\u1FB3', u'\u1FBC'},
    {"fullwidth a", u'\uFF41', u'\uFF21'},
    {"Cherokee small a, below its capital", u'\uAB70', u'\u13A0'},
    {"turned a, to a later block", u'\u0250', u'\u2C6F'},
    {"a capital stays", u'\u00C9', u'\u00C9'},
    {"a digit stays", u'7', u'7'},
    {"a surrogate stays", char16_t{0xD801}, char16_t{0xD801}},
    {"the last unit", char16_t{0xFFFF}, char16_t{0xFFFF}},
};

TEST(Upcase, MapsOneUnitToOneAsWindowsComparesNames) {
    for (const auto& c : kUpcase) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(static_cast<int>(text::upcase(c.lower)), static_cast<int>(c.upper));
        // A capital is its own uppercase.
        EXPECT_EQ(static_cast<int>(text::upcase(c.upper)), static_cast<int>(c.upper));
    }
    EXPECT_EQ(text::upcase(u"caf\u00E9 \u0444\u0430\u0439\u043B"),
              u"CAF\u00C9 \u0424\u0410\u0419\u041B");
}

// Separators found a word at a time: one at every place in and across the
// words of names up to three words long, among the bytes next to '/' and
// '\\' and those with their top bit added (0xAF, 0xDC), from every start.
TEST(FindSeparator, FindsTheFirstAtOrAfterTheStart) {
    // Holds neither separator, so the one placed below is the only one in the name.
    const std::string_view near = ".0[]\xAF\xDC]";
    for (size_t size = 0; size <= 24; ++size)
        for (size_t at = 0; at <= size; ++at)
            for (const char separator : {'/', '\\'}) {
                std::string name;
                // 5 and 7 share no factor, so seven bytes in a row hold all of near, and size
                // shifts where it starts: a size of 8 takes the places 1, 6, 4, 2, 0, 5, 3, 1.
                for (size_t k = 0; k < size; ++k) name += near[(k * 5 + size) % near.size()];
                if (at < size) name[at] = separator;  // at == size: none
                // Goes one past the end, where the answer must still be npos. With size 10 and the
                // separator at 3, starts 0 to 3 give 3 and starts 4 to 11 give npos.
                for (size_t from = 0; from <= size + 1; ++from) {
                    SCOPED_TRACE(name + " from " + std::to_string(from));
                    EXPECT_EQ(text::find_separator(name, from),
                              at < size && from <= at ? at : std::string::npos);
                }
            }
}

}  // namespace

// ---- names on the system ----

TEST(SameFileName, FoldsLetterCaseOnWindowsOnly) {
    const struct {
        std::string_view a, b;
        bool windows;  // the same file on Windows; on POSIX only equal bytes are
    } cases[] = {
        {"a.txt", "A.TXT", true},
        {"caf\xC3\xA9.txt", "CAF\xC3\x89.txt", true},
        {"\xD0\xB6", "\xD0\x96", true},   // Cyrillic zhe
        {"\xCF\x82", "\xCF\x83", false},  // final sigma, sigma
        {"stra\xC3\x9F"
         "e",
         "STRASSE", false},
        {"a.txt", "a.txt", true},
        {"a\x80", "A\x80", true},  // not UTF-8: its ASCII letters still fold
        {"a\x80", "a\x81", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(platform::same_file_name(c.a, c.b), platform::kWindows ? c.windows : c.a == c.b);
        // Keys must agree with same_file_name: equal for one file, different for two.
        EXPECT_EQ(platform::file_key(c.a) == platform::file_key(c.b),
                  platform::kWindows ? c.windows : c.a == c.b);
    }
    if (platform::kWindows) {
        EXPECT_EQ(platform::file_key("text/caf\xC3\xA9.txt"),
                  platform::file_key("TEXT\\CAF\xC3\x89.TXT"));
        // Pins the key itself: capitals throughout, and '/' turned into a backslash.
        EXPECT_EQ(platform::file_key("Data/sub\\a.txt"), "DATA\\SUB\\A.TXT");
    }
}

// ---- names of temporary files ----

TEST(TempTargetName, KnowsOnlyTheFormThatTempFilesTake) {
    struct Case {
        const char* name;
        const char* target;  // nullptr: not a temporary file's name
    };
    // The form is the target, .tmp-, two decimal numbers and a hex part of either case, parted by
    // dashes. The last .tmp- counts, so x.tmp-1-2.tmp-3-4-f belongs to x.tmp-1-2.
    const Case cases[] = {
        {"a.dat.tmp-123-0-9fa3c", "a.dat"},
        {"out.vrx.tmp-1-22-ABC", "out.vrx"},
        {"x.tmp-1-2.tmp-3-4-f", "x.tmp-1-2"},
        {"a.dat.tmp-123-0", nullptr},    // no hex part
        {"a.dat.tmp-123-0-", nullptr},   // empty hex part
        {"a.dat.tmp-12a-0-f", nullptr},  // hex in the pid
        {"a.dat.tmp-1-2-3-4", nullptr},  // one dash too many
        {"a.dat.tmp-1-2-xyz", nullptr},
        {".tmp-1-2-f", nullptr},  // no target
        {"a.dat", nullptr},
    };
    for (const Case& c : cases) {
        const auto target = platform::temp_target_name(c.name);
        // A string_view can't be made from a null pointer, so rows without a target are checked
        // apart.
        if (c.target)
            EXPECT_EQ(target, std::optional<std::string_view>(c.target)) << c.name;
        else
            EXPECT_FALSE(target) << c.name;
    }
}
