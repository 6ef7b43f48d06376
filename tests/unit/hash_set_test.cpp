// The flat set of hashes: every value inserted is found, through the
// array's growths and along probes that share a first slot or wrap past the
// array's end, and no other value is.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "core/hash_set.h"

namespace {

// The inverse of kSpread modulo 2^64 (Newton's steps), so that a test can
// pick values by the first slot their probe looks at.
constexpr uint64_t spread_inverse() {
    uint64_t x = core::HashSet::kSpread;
    for (int i = 0; i < 6; ++i) x *= 2 - core::HashSet::kSpread * x;
    return x;
}

// Values whose probe starts at the slot whose index is the top bits of
// spread, in a set of at least 64 slots.
std::vector<uint64_t> starting_at(uint64_t spread, int count) {
    std::vector<uint64_t> values;
    values.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        values.push_back((spread + static_cast<uint64_t>(i)) * spread_inverse());
    return values;
}

struct Case {
    const char* what;
    std::vector<uint64_t> values;
    std::vector<uint64_t> absent;
};

TEST(HashSet, FindsWhatItHolds) {
    ASSERT_EQ(core::HashSet::kSpread * spread_inverse(), 1u);
    std::vector<uint64_t> many;
    many.reserve(100000);
    for (uint64_t i = 1; i <= 100000; ++i) many.push_back(i * 0x100000001b3);
    const uint64_t last = ~uint64_t{0} << 58;  // the top slot of 64
    const Case cases[] = {
        {"one value", {42}, {0, 41, 43}},
        {"zero is a value too", {0, 7}, {1, 8}},
        {"repeats count once", {5, 5, 0, 0, 5}, {6}},
        {"grown from 64 slots many times", many, {0, 100001 * 0x100000001b3, 3}},
        // Absent values start there too and are looked for along the whole run.
        {"probes sharing their first slot", starting_at(1, 20), starting_at(21, 5)},
        {"probes that wrap past the end", starting_at(last, 20), starting_at(last + 20, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core::HashSet set;
        EXPECT_TRUE(set.empty());
        std::set<uint64_t> seen;
        for (const uint64_t value : c.values) {
            EXPECT_EQ(set.insert(value), seen.insert(value).second) << value;
            EXPECT_TRUE(set.contains(value)) << value;
        }
        EXPECT_EQ(set.size(), seen.size());
        for (const uint64_t value : c.values) EXPECT_TRUE(set.contains(value)) << value;
        for (const uint64_t value : c.absent) EXPECT_FALSE(set.contains(value)) << value;
    }
}

}  // namespace
