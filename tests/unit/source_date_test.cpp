/*
 * Checks that a count of seconds since 1970, given as text, becomes 100-nanosecond ticks since
 * 1601, and that text with anything but digits, or a value too large, gives nothing.
 */
#include "vrx/source_date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(SourceDate, PlainDecimalSecondsBecomeFiletimes) {
    struct Case {
        const char* text;
        std::optional<uint64_t> filetime;
    };
    const Case cases[] = {
        {"0", 116444736000000000ULL},
        {"1", 116444736010000000ULL},
        {"007", 116444736070000000ULL},  // leading zeros are still plain digits
        {"1700000000", 133444736000000000ULL},
        {"910692730085", 9223372036850000000ULL},  // the last second below 2^63
        {"910692730086", std::nullopt},            // its FILETIME would reach 2^63
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"12a", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vrx::filetime_of_source_date(c.text), c.filetime);
    }
    // Worked at the bound: (910692730085 + 11644473600) * 10000000 = 9223372036850000000, below
    // 2^63 = 9223372036854775808; one second more adds ten million ticks and passes it.
    EXPECT_EQ(vrx::kLatestSourceDate, 910692730085ULL);
    EXPECT_LE(*vrx::filetime_of_source_date("910692730085"), 0x7FFFFFFFFFFFFFFFULL);
}

}  // namespace
