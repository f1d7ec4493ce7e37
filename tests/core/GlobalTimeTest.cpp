#include <gtest/gtest.h>

#include <thread>

#include "jovNetGlobal.h"

using namespace jov;

TEST(TickDifferenceTest, OrdinaryAndWrappedCounts) {
    struct Case {
        uint64_t newTicks, oldTicks, expected;
    } cases[] = {
        {5, 5, 0},
        {1000, 250, 750},
        {UINT64_MAX, 0, UINT64_MAX},
        {5, UINT64_MAX - 2, 8},
        {0, UINT64_MAX, 1},
        {UINT64_MAX - 1, UINT64_MAX, UINT64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TickDifference(c.newTicks, c.oldTicks), c.expected) << c.newTicks << " - " << c.oldTicks;
}

TEST(TickSourceTest, BindsOnceAndGrowsWithTime) {
    uint64_t first = ReadTicks64();
    TNetTicksFunc bound = GTickSource.load();
    EXPECT_GE(ReadTicks64(), first);
    EXPECT_EQ(GTickSource.load(), bound) << "the source must stay bound after the first read";
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    uint64_t since = TicksSince(first);
    EXPECT_GE(since, 25u);
    EXPECT_LT(since, 10000u);
}
