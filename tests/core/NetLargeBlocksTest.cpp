// Large buffers kept for the next large message and given back, pages and all, once unused.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "NetServerTestSupport.h"
#include "jovNetLargeBlocks.h"

namespace jov::testing {
namespace {

class NetLargeBlocksTest : public ::testing::Test {
protected:
    void SetUp() override { NetFreeLargeBlocks(); }
    void TearDown() override { NetFreeLargeBlocks(); }
};

TEST_F(NetLargeBlocksTest, AGivenBackTextServesTheNextLargeOneAndIsFreedOnceUnused) {
    std::string a = NetTakeLargeText(2u << 20);
    EXPECT_TRUE(a.empty());
    ASSERT_GE(a.capacity(), 2u << 20);
    a.assign(2u << 20, 'a');
    const char* storage = a.data();
    NetGiveLargeText(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(NetLargeBlocksKept(), 1u);

    // A smaller large one takes the kept storage, empty; one larger than anything kept gets its own.
    std::string b = NetTakeLargeText(1u << 20);
    EXPECT_EQ(b.data(), storage);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(NetLargeBlocksKept(), 0u);
    std::string c = NetTakeLargeText(3u << 20);
    EXPECT_NE(c.data(), storage);
    ASSERT_GE(c.capacity(), 3u << 20);

    NetGiveLargeText(b);
    NetGiveLargeText(c);
    EXPECT_EQ(NetLargeBlocksKept(), 2u);
    EXPECT_GE(NetLargeBlocksKeptOctets(), 5u << 20);
    // Nobody takes them: they are freed after the quiet time.
    EXPECT_TRUE(WaitUntil([] { return NetLargeBlocksKept() == 0; }));
    EXPECT_EQ(NetLargeBlocksKeptOctets(), 0u);
}

// A text of a given size for a caller that fills it: a kept one is not zeroed where it held octets, only
// past its former length; a new one is zeroed. Taken empty, the same storage is empty.
TEST_F(NetLargeBlocksTest, ATextOfASizeReusesAKeptOneWithoutZeroingWhatItHeld) {
    std::string a(3u << 20, 'a');
    const char* storage = a.data();
    NetGiveLargeText(a);
    struct TCase {
        size_t Size;
        size_t Zeros; // octets at the end that must read 0
    };
    // Kept at 3 MiB of 'a' first, then at 2 MiB of them.
    for (const TCase& c : {TCase{2u << 20, 0}, TCase{(2u << 20) + 100, 100}}) {
        std::string t = NetTakeLargeTextOfSize(c.Size);
        ASSERT_EQ(t.size(), c.Size);
        EXPECT_EQ(t.data(), storage);
        if (c.Zeros == 0) {
            EXPECT_EQ(t.find_first_not_of('a'), std::string::npos) << "written over";
        } else {
            EXPECT_EQ(t.find_first_not_of('a'), c.Size - c.Zeros);
            EXPECT_EQ(t.find_first_not_of('\0', c.Size - c.Zeros), std::string::npos);
        }
        t.replace(0, 4, "kept");
        storage = t.data();
        NetGiveLargeText(t);
        EXPECT_TRUE(t.empty());
        t = NetTakeLargeText(1u << 20);
        EXPECT_EQ(t.data(), storage);
        EXPECT_TRUE(t.empty());
        t.assign(c.Size, 'a');
        storage = t.data();
        NetGiveLargeText(t);
    }
    // Under the large size: a new string, zeroed.
    const std::string small = NetTakeLargeTextOfSize(4096);
    EXPECT_EQ(small, std::string(4096, '\0'));
}

TEST_F(NetLargeBlocksTest, SmallBuffersAndThoseOverTheLimitsAreFreedAtOnce) {
    std::string small = NetTakeLargeText(65536);
    ASSERT_GE(small.capacity(), 65536u);
    small.assign(1000, 's');
    NetGiveLargeText(small);
    EXPECT_TRUE(small.empty());
    EXPECT_EQ(NetLargeBlocksKept(), 0u);

    // More large ones given back at once than are kept: the rest are freed.
    std::vector<TNetBytes> held;
    for (size_t k = 0; k < NetLargeBlocksKeptMax + 2; ++k) {
        held.push_back(NetTakeLargeBytes(NetLargeBlockMin));
        held.back().assign(NetLargeBlockMin, static_cast<uint8_t>(k));
    }
    for (TNetBytes& bytes : held) {
        NetGiveLargeBytes(bytes);
        EXPECT_TRUE(bytes.empty());
    }
    EXPECT_EQ(NetLargeBlocksKept(), NetLargeBlocksKeptMax);
    EXPECT_LE(NetLargeBlocksKeptOctets(), NetLargeBlocksKeptOctetsMax);
    NetFreeLargeBlocks();
    EXPECT_EQ(NetLargeBlocksKept(), 0u);
}

// The pages inside a block go back (no longer resident, zero when read again); the octets at its
// edges, where the allocator keeps its records, stay; a block under the minimum is left alone.
TEST_F(NetLargeBlocksTest, ReleasedPagesLeaveTheBlockButNotItsEdges) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<uint8_t> block(4u << 20, 0x5A);
    NetReleaseBlockPages(block.data(), block.size());
    const auto from = reinterpret_cast<uintptr_t>(block.data());
    const uintptr_t start = (from + 64 + page - 1) & ~(page - 1);
    const uintptr_t end = (from + block.size() - 64) & ~(page - 1);
    ASSERT_GT(end, start);
    std::vector<unsigned char> resident((end - start) / page);
    ASSERT_EQ(::mincore(reinterpret_cast<void*>(start), end - start, resident.data()), 0);
    size_t stillThere = 0;
    for (unsigned char r : resident)
        stillThere += r & 1;
    EXPECT_EQ(stillThere, 0u);
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(block[i], 0x5A);
        EXPECT_EQ(block[block.size() - 1 - i], 0x5A);
    }
    EXPECT_EQ(block[block.size() / 2], 0);

    std::vector<uint8_t> small(NetLargeBlockMin - 1, 0x33);
    NetReleaseBlockPages(small.data(), small.size());
    EXPECT_EQ(small[small.size() / 2], 0x33);
}

// Threads taking and giving at once never share a buffer: each finds only its own octets in it.
TEST_F(NetLargeBlocksTest, ThreadsTakingAndGivingAtOnceEachHaveTheirOwnBuffer) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &wrong] {
            for (int round = 0; round < 10; ++round) {
                const size_t size =
                    NetLargeBlockMin + static_cast<size_t>((round * 7919 + t * 104729) % 65536);
                std::string text = NetTakeLargeText(size);
                text.assign(size, static_cast<char>('a' + t));
                if (text.find_first_not_of(static_cast<char>('a' + t)) != std::string::npos) ++wrong[t];
                std::this_thread::yield();
                if (text.find_first_not_of(static_cast<char>('a' + t)) != std::string::npos) ++wrong[t];
                NetGiveLargeText(text);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    EXPECT_LE(NetLargeBlocksKept(), NetLargeBlocksKeptMax);
}

} // namespace
} // namespace jov::testing
