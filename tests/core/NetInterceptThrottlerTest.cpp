// The throttle intercept: the delay a block costs, and that it sleeps after the block was passed on.
#include <gtest/gtest.h>

#include <chrono>

#include "jovNetInterceptThrottler.h"

using namespace jov;

TEST(NetInterceptThrottler, DelayOfABlock) {
    struct TCase {
        uint64_t Count;
        int32_t Bits;
        uint64_t Delay;
    };
    const TCase cases[] = {
        {1000, 8000, 1000},
        {1, 8000, 1},
        {0, 8000, 0},
        {1000, 0, 0},
        {1000, -5, 0},
        // 64-bit arithmetic: 1 GiB at 1 bit/s is far beyond 32 bits of milliseconds.
        {1ull << 30, 1, (1ull << 30) * 8000},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TNetInterceptThrottler::DelayFor(c.Count, c.Bits), c.Delay) << c.Count << " " << c.Bits;
}

TEST(NetInterceptThrottler, BitsPerSecSetsBothDirections) {
    TOwned<TNetInterceptThrottler> t = MakeOwned<TNetInterceptThrottler>(nullptr);
    t->SetBitsPerSec(4000);
    EXPECT_EQ(t->BitsPerSec(), 4000);
    EXPECT_EQ(t->RecvBitsPerSec.load(), 4000);
    EXPECT_EQ(t->SendBitsPerSec.load(), 4000);
}

// 1000 octets at 8000 bits/s: the next link gets the block at once, the writer returns a second later.
TEST(NetInterceptThrottler, SendSleepsAfterPassingTheBlockOn) {
    TOwned<TNetInterceptThrottler> t = MakeOwned<TNetInterceptThrottler>(nullptr);
    TOwned<TNetConnectionIntercept> next = MakeOwned<TNetConnectionIntercept>(nullptr);
    t->SetIntercept(next.get());
    t->SendBitsPerSec = 8000;
    std::chrono::steady_clock::time_point passed{};
    next->OnSend = [&](TObject*, TNetBytes&) { passed = std::chrono::steady_clock::now(); };
    TNetBytes block(1000, 'x');
    const auto start = std::chrono::steady_clock::now();
    t->Send(block);
    const auto end = std::chrono::steady_clock::now();
    ASSERT_NE(passed.time_since_epoch().count(), 0);
    EXPECT_GE(end - passed, std::chrono::milliseconds(990));
    EXPECT_LT(passed - start, end - passed);
    // Receiving is not limited by the send rate.
    TNetBytes in(1000, 'y');
    const auto r0 = std::chrono::steady_clock::now();
    t->Receive(in);
    EXPECT_LT(std::chrono::steady_clock::now() - r0, std::chrono::milliseconds(900));
}
