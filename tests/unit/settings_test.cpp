#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "core/settings.h"
#include "test_support.h"

// VRX_THREADS is a plain decimal number from 1 on, of four digits at most;
// anything else leaves the choice to the job.
TEST(Settings, ReadFromTheEnvironment) {
    const struct {
        const char* text;
        std::optional<unsigned> threads;
    } cases[] = {{"8", 8u},
                 {"0001", 1u},
                 {"9999", 9999u},
                 {"0", std::nullopt},
                 {"10000", std::nullopt},
                 {"4x", std::nullopt},
                 {"-2", std::nullopt},
                 {" 4", std::nullopt}};
    for (const auto& c : cases) {
        test::ScopedEnv env(core::kThreadsVariable, c.text);
        EXPECT_EQ(core::read_settings().threads, c.threads) << c.text;
    }
    for (const char* off : {"0", "1", "no"}) {
        test::ScopedEnv env(core::kSyncVariable, off);
        EXPECT_EQ(core::read_settings().sync, std::string(off) != "0") << off;
    }
    test::ScopedEnv env(core::kSourceDateVariable, "12x");
    EXPECT_EQ(core::read_settings().source_date, std::optional<std::string>("12x"));
}

// The one rule behind the threads of a rebuild (no cap), of an extraction
// (16 unasked, 256 or 8 on 32-bit) and of vrxpatch's children.
TEST(Settings, ThreadCountTakesTheAskedNumberWithinTheCap) {
    const struct {
        std::optional<unsigned> asked;
        unsigned cores, cap, unasked_cap, want;
    } cases[] = {
        {300u, 4, 256, 16, 256},
        {300u, 4, 8, 16, 8},
        {9u, 64, 256, 16, 9},
        {std::nullopt, 64, 256, 16, 16},
        {std::nullopt, 64, 8, 16, 8},
        {std::nullopt, 3, 256, 16, 3},
        {std::nullopt, 0, 256, 16, 1},
        {5000u, 2, UINT_MAX, UINT_MAX, 5000},
        {std::nullopt, 40, UINT_MAX, UINT_MAX, 40},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::thread_count(c.asked, c.cores, c.cap, c.unasked_cap), c.want)
            << c.asked.value_or(0) << " " << c.cores << " " << c.cap;
}
