#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

// Values 1 and up are held; release records each one and fails for 13.
std::vector<int> released;
struct CountingTraits {
    static int none() { return 0; }
    static bool held(int v) { return v > 0; }
    static bool release(int v) {
        released.push_back(v);
        return v != 13;
    }
};
using Handle = platform::detail::UniqueHandle<CountingTraits>;

TEST(UniqueHandle, EachValueIsReleasedOnceByItsLastOwner) {
    released.clear();
    {
        Handle a(1);
        Handle b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), 1);
        Handle c(2);
        c = std::move(b);  // 2 goes, 1 moves in
        EXPECT_EQ(released, std::vector<int>{2});
        Handle& same = c;
        c = std::move(same);  // self-move keeps it
        EXPECT_EQ(c.get(), 1);
        Handle d(3);
        EXPECT_EQ(d.take(), 3);  // given up, never released
        EXPECT_FALSE(d.valid());
        Handle empty;
        EXPECT_TRUE(empty.reset());
        Handle failing(13);
        EXPECT_FALSE(failing.reset());
        EXPECT_TRUE(failing.reset());  // nothing left to release
    }
    EXPECT_EQ(released, (std::vector<int>{2, 13, 1}));
}

}  // namespace
