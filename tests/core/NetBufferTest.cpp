/*
 * Exercises TNetBuffer, a byte queue that appends at the tail of one storage array and removes at
 * the front by advancing a head index. Storage is laid out as dropped bytes, held bytes and spare
 * room, and most tests compare the held part with a numbered byte pattern, so lost, repeated or
 * shifted bytes show up. The capacity tests pin down when the dropped part is reclaimed and how
 * much spare is added, and the traffic test bounds what that costs. The rest covers typed and
 * positioned access, encodings, searching and the errors, which must leave the held bytes
 * unchanged. Each live buffer also counts as one user of the socket stack, so the fixture checks
 * that the count returns to 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NetStackTestStack.h"
#include "jovNetBuffer.h"
#include "jovNetStack.h"

using namespace jov;

namespace {

// Byte i depends only on start + i, so a pattern can be cut and continued: Pattern(3, 5) is 36,
// 43, 50, the last three bytes of Pattern(8). Values repeat every 256 positions, so a shift by a
// multiple of 256 would not show.
TNetBytes Pattern(int count, int start = 0) {
    TNetBytes bytes(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>((start + i) * 7 + 1);
    return bytes;
}

// Leaves out the dropped bytes before the head and the spare after the held ones. The result is a
// copy, so it stays valid when a later write reallocates the storage.
TNetBytes Held(const TNetBuffer& buffer) {
    const TNetBytes& storage = buffer.Bytes();
    return TNetBytes(storage.begin() + buffer.HeadIndex(),
                     storage.begin() + buffer.HeadIndex() + buffer.Size());
}

class NetBufferTest : public ::testing::Test {
protected:
    // A buffer leaked by an earlier test would keep the stack in use, and the ASSERT then stops
    // this test before its body runs.
    void SetUp() override { ASSERT_EQ(GSocketStackUsers.load(), 0); }
    void TearDown() override { EXPECT_EQ(GSocketStackUsers.load(), 0); }

    // As a member it is constructed before SetUp and destroyed after TearDown, so the buffers
    // local to a test body live entirely within its scope.
    jov::testing::TTestStackClassScope FClass;
};

// ---- capacity and compaction ----

struct TCapacityCase {
    const char* Name;
    int GrowthFactor;
    // Runs on a fresh, empty buffer that already has GrowthFactor set.
    std::function<void(TNetBuffer&)> Steps;
    // Length of the whole storage: dropped head, held bytes and spare together. HeadIndex + Size
    // can therefore not exceed it.
    int Capacity;
    int HeadIndex;
    int Size;
};

// Two conditions decide whether Remove reclaims the head: more bytes dropped than the growth
// factor, and more dropped than are still held. An append that does not fit adds the growth factor
// as spare, except for the first one into an empty buffer.
TEST_F(NetBufferTest, CapacityFollowsTheGrowthAndCompactionRules) {
    const std::vector<TCapacityCase> cases = {
        {"first append takes exactly its bytes", 2048, [](TNetBuffer& b) { b.Write(Pattern(10)); }, 10, 0,
         10},
        {"second append adds the growth spare", 2048,
         [](TNetBuffer& b) {
             // The storage of 10 is full, so the 11th byte forces growth to 11 + 2048 = 2059.
             b.Write(Pattern(10));
             b.Write(Pattern(1));
         },
         11 + 2048, 0, 11},
        {"append within the spare does not grow", 2048,
         [](TNetBuffer& b) {
             // 11 + 2000 = 2011 bytes fit into the 2059 already there.
             b.Write(Pattern(10));
             b.Write(Pattern(1));
             b.Write(Pattern(2000));
         },
         11 + 2048, 0, 2011},
        {"removal up to the growth factor only moves the head", 2048,
         [](TNetBuffer& b) {
             // 2048 dropped is more than the 952 held but does not exceed the growth factor, so
             // only one of the two conditions is met.
             b.Write(Pattern(3000));
             b.Remove(2048);
         },
         3000, 2048, 952},
        {"removal past the growth factor compacts and keeps the storage", 2048,
         [](TNetBuffer& b) {
             // 2500 exceeds both 2048 and the 500 still held, so the held bytes move to the front.
             // The storage keeps its 3000 bytes.
             b.Write(Pattern(3000));
             b.Remove(2500);
         },
         3000, 0, 500},
        {"an explicit compaction trims the spare to the growth factor", 2048,
         [](TNetBuffer& b) {
             // 2500 dropped against 3500 held leaves the head in place, so the explicit call has
             // something to do: it moves the bytes and cuts the storage from 6000 to 3500 + 2048 =
             // 5548.
             b.Write(Pattern(6000));
             b.Remove(2500);
             b.CompactHead(true);
         },
         3500 + 2048, 0, 3500},
        {"an explicit compaction without shrinking keeps the storage", 2048,
         [](TNetBuffer& b) {
             b.Write(Pattern(5000));
             b.Remove(2000);
             b.CompactHead(false);
         },
         5000, 0, 3000},
        {"removal with more held than dropped only moves the head", 2048,
         [](TNetBuffer& b) {
             // The boundary: 2500 dropped equals 2500 held, and equal is not enough.
             b.Write(Pattern(5000));
             b.Remove(2500);
         },
         5000, 2500, 2500},
        {"removal compacts once more was dropped than is held", 2048,
         [](TNetBuffer& b) {
             // One byte further: 2501 dropped against 2499 held, so compaction runs.
             b.Write(Pattern(5000));
             b.Remove(2501);
         },
         5000, 0, 2499},
        {"append with more held than dropped grows instead of moving the held bytes", 2048,
         [](TNetBuffer& b) {
             // With the head at 1000 and 2000 held, 500 more would end at 3500, past the storage
             // of 3000. Since fewer bytes were dropped than are held, the head stays and the
             // dropped 1000 count towards the new capacity.
             b.Write(Pattern(3000));
             b.Remove(1000);
             b.Write(Pattern(500));
         },
         1000 + 2500 + 2048, 1000, 2500},
        {"append into the spare after removal keeps the head", 2048,
         [](TNetBuffer& b) {
             // Storage is 20 + 2048 = 2068, and the append ends at 5 + 15 + 100 = 120, so nothing
             // has to move or grow.
             b.Write(Pattern(10));
             b.Write(Pattern(10));
             b.Remove(5);
             b.Write(Pattern(100));
         },
         20 + 2048, 5, 115},
        {"append compacts once more was dropped than is held", 2048,
         [](TNetBuffer& b) {
             // The append finds 1600 dropped against 1400 held. Once the growth factor is lowered
             // to 100 both conditions hold, so the bytes move first and the capacity becomes 3500
             // instead of the 5100 that growing behind the old head would take.
             b.Write(Pattern(3000));
             b.Remove(1600); // below the growth factor: the head stays
             b.GrowthFactor = 100;
             b.Write(Pattern(2000));
         },
         1400 + 2000 + 100, 0, 3400},
        {"a small growth factor", 16,
         [](TNetBuffer& b) {
             b.Write(Pattern(10));
             b.Write(Pattern(1));
         },
         27, 0, 11},
        {"removing everything releases the storage", 2048,
         [](TNetBuffer& b) {
             // Capacity falls to 0, so the spare of 2048 is given up together with the held bytes.
             b.Write(Pattern(100));
             b.Write(Pattern(100));
             b.Remove(200);
         },
         0, 0, 0},
        {"capacity set compacts first", 2048,
         [](TNetBuffer& b) {
             // The 200 held bytes end at 300 because of the dropped head. They fit into 250 only
             // after they have been moved to the front.
             b.Write(Pattern(300));
             b.Remove(100);
             b.SetCapacity(250);
         },
         250, 0, 200},
        {"saving compacts without shrinking", 2048,
         [](TNetBuffer& b) {
             // Saving moves the 15 held bytes to the front although only 5 were dropped, but the
             // spare stays.
             b.Write(Pattern(10));
             b.Write(Pattern(10));
             b.Remove(5);
             TBytesStream stream;
             b.SaveToStream(&stream);
         },
         20 + 2048, 0, 15},
        {"a fixed-width append extends the storage by its width", 2048,
         [](TNetBuffer& b) {
             // Unlike a second append of a byte array, this one adds no spare: 10 + 4 = 14.
             b.Write(Pattern(10));
             b.Write(uint32_t{7});
         },
         14, 0, 14},
        {"a fixed-width append uses the growth spare", 2048,
         [](TNetBuffer& b) {
             // The 8 bytes go into the spare left by the second append, so the capacity remains
             // 2068.
             b.Write(Pattern(10));
             b.Write(Pattern(10));
             b.Write(uint64_t{7});
         },
         20 + 2048, 0, 28},
        {"a stream write ends the storage right after what it read", 2048,
         [](TNetBuffer& b) {
             // After the removal 16 bytes are held from index 4, and the stream adds 30. The
             // storage then ends at 4 + 46 = 50, which cuts off the spare of 2048.
             b.Write(Pattern(10));
             b.Write(Pattern(10));
             b.Remove(4);
             TBytesStream stream(Pattern(30));
             b.Write(&stream, -1);
         },
         4 + 46, 4, 46},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TNetBuffer buffer(c.GrowthFactor);
        c.Steps(buffer);
        EXPECT_EQ(buffer.Capacity(), c.Capacity);
        EXPECT_EQ(buffer.HeadIndex(), c.HeadIndex);
        EXPECT_EQ(buffer.Size(), c.Size);
    }
}

TEST_F(NetBufferTest, HeldBytesSurviveCompactionAndGrowth) {
    TNetBuffer buffer(64);
    // The model: a plain array that receives the same appends and front removals, so it must equal
    // the held bytes after every round.
    TNetBytes expected;
    int next = 0;
    // Interleave appends and removals so that every path (move of the head, growth, trim) is taken.
    for (int round = 0; round < 200; ++round) {
        // Appends run from 1 to 90 bytes and removals from 0 to 79. Appends are larger on average,
        // so a backlog builds up and the head is tested against different held sizes.
        int add = (round * 37) % 90 + 1;
        TNetBytes piece = Pattern(add, next);
        // Carrying the position on makes the held bytes one unbroken pattern, in which a lost or
        // repeated piece shows.
        next += add;
        buffer.Write(piece);
        expected.insert(expected.end(), piece.begin(), piece.end());
        int drop = (round * 53) % 80;
        // Removing more than is held would be valid for the buffer, but the erase below would run
        // past the end of the model.
        if (drop > static_cast<int>(expected.size())) drop = static_cast<int>(expected.size());
        buffer.Remove(drop);
        expected.erase(expected.begin(), expected.begin() + drop);
        ASSERT_EQ(Held(buffer), expected) << "round " << round;
        // Compaction waits until more was dropped than is held.
        ASSERT_LE(buffer.HeadIndex(), std::max(64, buffer.Size())) << "round " << round;
    }
}

// A receive that took several buffers is appended piece by piece: once the whole is reserved, no piece moves
// what the earlier ones wrote, and the reservation itself changes neither Size nor Capacity. Both an empty
// buffer and one holding a tail after a dropped head are shown.
TEST_F(NetBufferTest, ReservedAppendsDoNotMoveTheHeldBytes) {
    for (const int held : {0, 3000}) {
        TNetBuffer buffer;
        TNetBytes expected;
        if (held > 0) {
            // Of 8000 bytes, 5000 are dropped and 3000 kept. The drop exceeds both the default
            // growth factor of 2048 and the held bytes, so the tail has already moved to the front
            // and the storage stays at 8000.
            buffer.Write(Pattern(held + 5000));
            buffer.Remove(5000);
            expected = Pattern(held + 5000);
            expected.erase(expected.begin(), expected.begin() + 5000);
        }
        const int size = buffer.Size();
        const int capacity = buffer.Capacity();
        // Three pieces of 16384, 49152 bytes in all, which is the sum written by the loop below.
        buffer.ReserveForAppend(16384 * 3);
        EXPECT_EQ(buffer.Size(), size) << held;
        EXPECT_EQ(buffer.Capacity(), capacity) << held;
        const uint8_t* storage = nullptr;
        int next = 0;
        for (const int piece : {16384, 16384, 16384}) {
            TNetBytes bytes = Pattern(piece, next);
            next += piece;
            buffer.WriteBytes(bytes.data(), piece);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            // The address is taken after the first piece, so that write may still move the
            // storage. The later pieces must then leave it where it is.
            if (storage == nullptr) storage = buffer.Bytes().data();
            EXPECT_EQ(buffer.Bytes().data(), storage) << held << " after " << next;
        }
        EXPECT_EQ(Held(buffer), expected) << held;
        // A count past MaxInt is refused as a write of it would be.
        EXPECT_THROW(buffer.ReserveForAppend(INT_MAX), ENetTooMuchDataInBuffer) << held;
        // The refused reservation must not have touched the content, neither by moving nor by
        // dropping bytes.
        EXPECT_EQ(Held(buffer), expected) << held;
    }
}

// The first byte takes a storage of 1, the second grows it to 2 + 100 = 102, and then every 101st
// byte forces growth again, at 103, 204 and so on. That makes 100 growths for 10000 bytes, inside
// the range checked at the end.
TEST_F(NetBufferTest, SmallAppendsReallocateAboutOncePerGrowthFactor) {
    TNetBuffer buffer(100);
    int growths = 0;
    int capacity = buffer.Capacity();
    for (int i = 0; i < 10000; ++i) {
        buffer.Write(Pattern(1, i));
        if (buffer.Capacity() != capacity) ++growths;
        capacity = buffer.Capacity();
    }
    EXPECT_EQ(buffer.Size(), 10000);
    EXPECT_GE(growths, 95);
    EXPECT_LE(growths, 101);
}

// Megabytes pass through in small pieces, as a transport's reads and writes move them. Whatever is
// held, the bytes moved to the front and the reallocations stay in proportion to the traffic, and the
// storage to the backlog; the bytes come out in order.
TEST_F(NetBufferTest, LargeTrafficCostsInProportionToWhatPasses) {
    constexpr int kPiece = 100;
    // 16 MiB. The loops move whole pieces only, 167772 of them.
    constexpr int kTraffic = 16 << 20;
    struct TCase {
        const char* Name;
        int Backlog; // bytes held while the traffic streams through
        bool Drain;  // all traffic written first, then drained
    };
    const TCase cases[] = {
        {"drain 16 MiB", 0, true},
        {"stream without a backlog", 0, false},
        {"stream through a 1 MiB backlog", 1 << 20, false},
        {"stream through a 4 MiB backlog", 4 << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TNetBuffer buffer;
        int64_t moved = 0;
        int reallocations = 0;
        int maxCapacity = 0;
        const uint8_t* storage = nullptr;
        // Called after each operation with the head index from before it. A head that returns to 0
        // while bytes are still held means that those bytes were moved to the front, so they count
        // as moved. A buffer that was merely emptied costs nothing.
        auto watch = [&](int headBefore) {
            if (headBefore > 0 && buffer.HeadIndex() == 0 && buffer.Size() > 0) moved += buffer.Size();
            // Compares the address and not the capacity, because Capacity can change while the
            // array stays in place.
            if (buffer.Bytes().data() != storage) {
                ++reallocations;
                storage = buffer.Bytes().data();
            }
            maxCapacity = std::max(maxCapacity, buffer.Capacity());
        };
        // Wrapping would do no harm, since each byte depends only on the position modulo 256.
        uint32_t written = 0, read = 0; // positions in an endless byte pattern
        TNetBytes piece(kPiece);
        auto writePiece = [&] {
            for (auto& b : piece)
                b = static_cast<uint8_t>(written++ * 7 + 1);
            int head = buffer.HeadIndex();
            buffer.Write(piece);
            watch(head);
        };
        bool intact = true;
        // Checks the content as it is read, against its own position counter. The result is
        // gathered in intact and tested once at the end, which avoids an assertion for each of
        // some 16 million bytes.
        auto readPiece = [&] {
            // Already at full length, so the extract below, told not to append, overwrites it in
            // place.
            TNetBytes out(kPiece);
            int head = buffer.HeadIndex();
            buffer.ExtractToBytes(out, kPiece, false);
            watch(head);
            for (uint8_t b : out)
                intact = intact && b == static_cast<uint8_t>(read++ * 7 + 1);
        };
        if (c.Drain) {
            // Each growth leaves room for 20 more pieces, so Capacity steps up about 8000 times
            // during the fill. The limit of 64 reallocations holds only if most of these steps
            // leave the array where it is.
            for (int i = 0; i < kTraffic / kPiece; ++i)
                writePiece();
            while (buffer.Size() >= kPiece)
                readPiece();
        } else {
            for (int i = 0; i < c.Backlog / kPiece; ++i)
                writePiece();
            // Building the backlog is not part of what is measured; only the steady stream after
            // it counts towards the limit.
            reallocations = 0;
            for (int i = 0; i < kTraffic / kPiece; ++i) {
                writePiece();
                readPiece();
            }
            // The dropped head may grow as large as the backlog before it is reclaimed, which
            // gives twice the backlog. The rest covers the growth spare and the pieces in transit:
            // for 1 MiB the limit is 2097152 + 8192 + 200 bytes.
            EXPECT_LE(maxCapacity, 2 * c.Backlog + 4 * buffer.GrowthFactor + 2 * kPiece);
        }
        EXPECT_TRUE(intact);
        // A removal moves the held bytes only when more were dropped than are held, so each move
        // is paid for by at least as many bytes that have left. The sum thus stays below the
        // traffic.
        EXPECT_LE(moved, int64_t{kTraffic} + c.Backlog) << "bytes moved to the front";
        // Without a backlog the buffer empties after every piece: it keeps its small storage for the next.
        EXPECT_LE(reallocations, 64);
    }
}

TEST_F(NetBufferTest, CapacityBelowSizeIsRefused) {
    TNetBuffer buffer;
    buffer.Write(Pattern(20));
    buffer.Remove(5);
    try {
        // 15 bytes are held, so 14 is one too few. The size is checked before any compaction:
        // afterwards the head is still at 5 and the storage still has 20 bytes.
        buffer.SetCapacity(14);
        FAIL() << "no exception";
    } catch (const ENetException& e) {
        EXPECT_EQ(std::string(e.what()), "Capacity cannot be smaller than Size");
    }
    EXPECT_EQ(buffer.HeadIndex(), 5);
    EXPECT_EQ(buffer.Capacity(), 20);
    // Exactly the held size is allowed, and fits because the dropped 5 bytes are reclaimed.
    buffer.SetCapacity(15);
    EXPECT_EQ(Held(buffer), Pattern(15, 5));
}

// ---- construction and the stack ----

TEST_F(NetBufferTest, EveryBufferHoldsOneStackUsage) {
    {
        TNetBuffer a;
        EXPECT_EQ(GSocketStackUsers.load(), 1);
        // The constructor that takes a removal handler has to register its usage as well.
        TNetBuffer b([](TObject*, int) {});
        EXPECT_EQ(GSocketStackUsers.load(), 2);
        EXPECT_NE(GSocketStack.Get(), nullptr);
    }
    // Both buffers have left their scope. The last one to go also releases the stack itself, not
    // just its count.
    EXPECT_EQ(GSocketStackUsers.load(), 0);
    EXPECT_EQ(GSocketStack.Get(), nullptr);
}

TEST_F(NetBufferTest, ConstructionFromBytes) {
    TNetBytes source = Pattern(12);
    // A length of -1 takes the whole source.
    TNetBuffer whole(source, -1);
    EXPECT_EQ(whole.Size(), 12);
    EXPECT_EQ(whole.Capacity(), 12);
    EXPECT_EQ(Held(whole), source);

    TNetBuffer part(source, 5);
    // The source is cut, not merely limited in view: the storage holds 5 bytes as well.
    EXPECT_EQ(part.Size(), 5);
    EXPECT_EQ(part.Capacity(), 5);
    EXPECT_EQ(Held(part), Pattern(5));

    // A length beyond the source takes what the source holds.
    TNetBuffer clipped(source, 40);
    EXPECT_EQ(clipped.Size(), 12);
    EXPECT_EQ(Held(clipped), source);

    TNetBuffer none(source, 0);
    EXPECT_EQ(none.Size(), 0);
    EXPECT_EQ(TNetBuffer().GrowthFactor, 2048);
}

// ---- writing ----

TEST_F(NetBufferTest, CoreWriteClipsToTheSourceRange) {
    TNetBuffer buffer;
    TNetBytes source = Pattern(10);
    // Arguments are source, length and start index. The first call adds bytes 2 to 4, the second 8
    // and 9, and the third is clipped from 50 bytes to the one at index 9. A length of 0, a start
    // at the end of the source and an empty source add nothing.
    buffer.Write(source, 3, 2);
    buffer.Write(source, -1, 8);
    buffer.Write(source, 50, 9);
    buffer.Write(source, 0, 0);
    buffer.Write(source, 5, 10);
    buffer.Write(TNetBytes{});
    EXPECT_EQ(Held(buffer), (TNetBytes{source[2], source[3], source[4], source[8], source[9], source[9]}));
}

TEST_F(NetBufferTest, WriteBeyondMaxIntIsRefusedAndChangesNothing) {
    TNetBuffer buffer;
    buffer.Write(Pattern(4));
    // INT_MAX - 4 plus 2 bytes is still below INT_MAX, yet the write is refused; only with the 4
    // held bytes added is the sum past the limit. The check must come before any growth, or the
    // test would ask for about 2 GB.
    for (int dest : {INT_MAX - 4, INT_MAX - 1}) {
        EXPECT_THROW(buffer.Write(Pattern(2), dest), ENetTooMuchDataInBuffer);
        EXPECT_THROW(buffer.Write(uint16_t{1}, dest), ENetTooMuchDataInBuffer);
    }
    try {
        buffer.Write(Pattern(1), INT_MAX - 4);
        FAIL() << "no exception";
    } catch (const ENetTooMuchDataInBuffer& e) {
        EXPECT_EQ(std::string(e.what()), "Too much data in buffer.");
    }
    EXPECT_EQ(Held(buffer), Pattern(4));
    EXPECT_EQ(buffer.Capacity(), 4);
}

TEST_F(NetBufferTest, TextIsWrittenWithTheGivenOrTheBufferEncoding) {
    TNetBuffer buffer;
    // The two UTF-8 bytes are one character, so a single question mark stands for it.
    buffer.Write("A\xC3\xA9"); // "Aé": the default encoding is 7-bit ASCII
    EXPECT_EQ(Held(buffer), (TNetBytes{'A', '?'}));
    buffer.Clear();

    buffer.Write("A\xC3\xA9", SharedUTF8Encoding());
    EXPECT_EQ(Held(buffer), (TNetBytes{'A', 0xC3, 0xA9}));
    buffer.Clear();

    buffer.Encoding = SharedUTF16BEEncoding();
    buffer.Write("A\xC3\xA9");
    EXPECT_EQ(Held(buffer), (TNetBytes{0, 'A', 0, 0xE9}));
    // AsString decodes without removing, hence the 4 bytes that remain.
    EXPECT_EQ(buffer.AsString(), "A\xC3\xA9");
    EXPECT_EQ(buffer.Size(), 4);
    // The count is in bytes, not characters: 2 bytes make one UTF-16 letter.
    EXPECT_EQ(buffer.ExtractToString(2), "A");
    // The remaining bytes 0 and E9 are read one by one in this encoding. The expected text needs
    // its explicit length because it begins with a NUL.
    EXPECT_EQ(buffer.ExtractToString(-1, Shared8BitEncoding()), std::string("\0\xC3\xA9", 3));
}

TEST_F(NetBufferTest, StreamWriteCounts) {
    struct TCase {
        int Position;
        int Count;
        TNetBytes Expected;
    };
    const TNetBytes content = Pattern(10);
    const std::vector<TCase> cases = {
        {4, -1, Pattern(6, 4)}, // from the position to the end
        {4, 0, Pattern(10)},    // the whole stream from its start
        {4, 3, Pattern(3, 4)},  // at most that many from the position
        {4, 50, Pattern(6, 4)}, // clipped to the stream
        {10, -1, {}},           // nothing left
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Position << "/" << c.Count);
        TBytesStream stream(content);
        // Starts away from 0 so that a count of 0, which goes back to the start of the stream,
        // differs from -1, which goes on from here.
        stream.SetPosition(c.Position);
        TNetBuffer buffer;
        // Two bytes already present show that the stream is appended and does not replace the
        // content.
        buffer.Write(Pattern(2, 100));
        buffer.Write(&stream, c.Count);
        TNetBytes expected = Pattern(2, 100);
        expected.insert(expected.end(), c.Expected.begin(), c.Expected.end());
        EXPECT_EQ(Held(buffer), expected);
    }
}

// ---- fixed-width values ----

TEST_F(NetBufferTest, FixedWidthAppendsAreBigEndian) {
    // Widths of 1, 2, 4, 8 and 16 bytes give 31 in all. Reading them back in the same order
    // empties the buffer, since each unpositioned extract removes what it returns.
    TNetBuffer buffer;
    buffer.Write(uint8_t{0xAB});
    buffer.Write(uint16_t{0x1234});
    buffer.Write(uint32_t{0x01020304});
    buffer.Write(uint64_t{0x1112131415161718});
    buffer.Write(TIPv6Address{0x2001, 0x0db8, 0, 0, 0, 0, 0xff00, 0x0042});
    EXPECT_EQ(Held(buffer), (TNetBytes{0xAB, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14,
                                       0x15, 0x16, 0x17, 0x18, 0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,
                                       0,    0,    0,    0,    0,    0xff, 0x00, 0x00, 0x42}));

    EXPECT_EQ(buffer.ExtractToByte(), 0xAB);
    EXPECT_EQ(buffer.ExtractToWord(), 0x1234);
    EXPECT_EQ(buffer.ExtractToLongWord(), 0x01020304u);
    EXPECT_EQ(buffer.ExtractToUInt64(), 0x1112131415161718u);
    EXPECT_EQ(buffer.ExtractToIPv6(), (TIPv6Address{0x2001, 0x0db8, 0, 0, 0, 0, 0xff00, 0x0042}));
    EXPECT_EQ(buffer.Size(), 0);
}

TEST_F(NetBufferTest, FixedWidthAppendAfterTheHeadMovedLandsAfterTheHeldBytes) {
    TNetBuffer buffer;
    buffer.Write(Pattern(10));
    buffer.Write(Pattern(10, 10)); // leaves a growth spare after the held bytes
    buffer.Remove(3);
    // The value belongs at head 3 plus 17 held, index 20, and not at the end of the storage, which
    // reaches to 2068.
    buffer.Write(uint16_t{0xBEEF});
    TNetBytes expected = Pattern(17, 3);
    expected.push_back(0xBE);
    expected.push_back(0xEF);
    EXPECT_EQ(Held(buffer), expected);
}

TEST_F(NetBufferTest, PositionedWritesCountFromTheHeadAndStayInsideTheStorage) {
    TNetBuffer buffer;
    buffer.Write(Pattern(10));
    buffer.Write(Pattern(10, 10));
    buffer.Remove(4); // head at 4, 16 held

    // Index 0 is the head, so this overwrites the first two held bytes and leaves the size alone.
    buffer.Write(uint16_t{0x0102}, 0);
    // Only the byte at 15 replaces a held one. The other two extend the size from 16 to 18.
    buffer.Write(TNetBytes{0xAA, 0xBB, 0xCC}, 15); // overlaps the end: Size covers the whole write
    EXPECT_EQ(buffer.Size(), 18);
    TNetBytes expected = Pattern(16, 4);
    expected[0] = 0x01;
    expected[1] = 0x02;
    expected[15] = 0xAA;
    expected.push_back(0xBB);
    expected.push_back(0xCC);
    EXPECT_EQ(Held(buffer), expected);

    // Far past the storage: it grows, and the gap reads as zeros.
    int capacity = buffer.Capacity();
    // Capacity is 2068 here, so the value lands at 2078 and the size becomes 2082. The gap from 18
    // to 2077 runs through the old spare as well as new storage, and both must read as zeros.
    buffer.Write(uint32_t{0xDEADBEEF}, capacity + 10);
    EXPECT_EQ(buffer.Size(), capacity + 14);
    EXPECT_GE(buffer.Capacity(), buffer.HeadIndex() + buffer.Size());
    EXPECT_EQ(buffer.ExtractToLongWord(capacity + 10), 0xDEADBEEFu);
    TNetBytes held = Held(buffer);
    for (int i = 18; i < capacity + 10; ++i)
        ASSERT_EQ(held[static_cast<size_t>(i)], 0) << i;

    // Into an empty buffer.
    TNetBuffer empty;
    // A position past the end of an empty buffer fills the 3 bytes before it with zeros.
    empty.Write(uint16_t{0x0A0B}, 3);
    EXPECT_EQ(Held(empty), (TNetBytes{0, 0, 0, 0x0A, 0x0B}));
}

TEST_F(NetBufferTest, PositionedExtractsCountFromTheHeadAndRemoveNothing) {
    TNetBuffer buffer;
    buffer.Write(Pattern(10));
    buffer.Write(Pattern(30, 10));
    buffer.Remove(6); // head at 6
    ASSERT_EQ(buffer.HeadIndex(), 6);

    // Held index 20 is pattern position 26 because 6 bytes were dropped. An extract that ignored
    // the head would return the pattern from 20.
    const TNetBytes at26 = Pattern(4, 26);
    EXPECT_EQ(buffer.ExtractToUInt32(20),
              uint32_t{at26[0]} << 24 | uint32_t{at26[1]} << 16 | uint32_t{at26[2]} << 8 | at26[3]);
    EXPECT_EQ(buffer.ExtractToUInt16(21), uint16_t(at26[1] << 8 | at26[2]));
    EXPECT_EQ(buffer.ExtractToUInt8(0), Pattern(1, 6)[0]);

    TNetBytes bytes;
    buffer.ExtractToBytes(bytes, 5, false, 24);
    EXPECT_EQ(bytes, Pattern(5, 30));

    TBytesStream stream;
    // Count comes before index: 3 bytes from held index 1, which is pattern position 7.
    buffer.ExtractToStream(&stream, 3, 1);
    EXPECT_EQ(stream.Bytes(), Pattern(3, 7));

    TNetBuffer target;
    buffer.ExtractToNetBuffer(&target, 4, 2);
    EXPECT_EQ(Held(target), Pattern(4, 8));

    // 40 written less 6 removed: none of the positioned reads above has taken anything.
    EXPECT_EQ(buffer.Size(), 34);
    EXPECT_EQ(buffer.HeadIndex(), 6);
}

// ---- removal and extraction ----

TEST_F(NetBufferTest, RemoveFiresTheEventWithTheCountAskedFor) {
    // Declared before the buffer whose handler refers to it, so it outlives every call of that
    // handler.
    std::vector<std::pair<TObject*, int>> events;
    TNetBuffer buffer([&](TObject* sender, int bytes) { events.emplace_back(sender, bytes); });
    buffer.Write(Pattern(10));
    buffer.Remove(3);
    buffer.ExtractToUInt16();
    TNetBytes bytes;
    buffer.ExtractToBytes(bytes, 2);
    buffer.ExtractToBytes(bytes, 1, true, 0); // positioned: no removal
    // Three bytes are left at this point (10 - 3 - 2 - 2), yet the event says 50.
    buffer.Remove(50);                        // more than held: cleared, still reported as asked
    EXPECT_EQ(buffer.Size(), 0);
    EXPECT_EQ(buffer.Capacity(), 0);
    buffer.Write(Pattern(4));
    buffer.Clear(); // no event
    EXPECT_EQ(events, (std::vector<std::pair<TObject*, int>>{
                          {&buffer, 3}, {&buffer, 2}, {&buffer, 2}, {&buffer, 50}}));
}

TEST_F(NetBufferTest, NegativeRemoveCountIsRefused) {
    int fired = 0;
    TNetBuffer buffer([&](TObject*, int) { ++fired; });
    buffer.Write(Pattern(10));
    buffer.Write(Pattern(10, 10));
    buffer.Remove(5);
    EXPECT_THROW(buffer.Remove(-1), ENetException);
    // INT_MIN has no positive counterpart in int, so a check that negates the count would miss it.
    EXPECT_THROW(buffer.Remove(INT_MIN), ENetException);
    // The one event is from the valid Remove(5).
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(buffer.HeadIndex(), 5);
    EXPECT_EQ(Held(buffer), Pattern(15, 5));
}

TEST_F(NetBufferTest, ExtractToBytesAppendsOrOverwrites) {
    TNetBuffer buffer;
    buffer.Write(Pattern(8));

    TNetBytes appended{0xEE};
    // Appending is the default, so the byte already in the array stays in front.
    buffer.ExtractToBytes(appended, 3);
    EXPECT_EQ(appended, (TNetBytes{0xEE, Pattern(3)[0], Pattern(3)[1], Pattern(3)[2]}));

    TNetBytes longer(5, 0xEE);
    // Overwriting starts at index 0 and never shortens the array: the three bytes after the
    // extracted two survive.
    buffer.ExtractToBytes(longer, 2, false);
    EXPECT_EQ(longer, (TNetBytes{Pattern(1, 3)[0], Pattern(1, 4)[0], 0xEE, 0xEE, 0xEE}));

    TNetBytes shorter{0xEE};
    // A count of -1 takes all that is left, and an array that is too short grows to fit.
    buffer.ExtractToBytes(shorter, -1, false);
    EXPECT_EQ(shorter, Pattern(3, 5));
    EXPECT_EQ(buffer.Size(), 0);

    TNetBytes untouched{1, 2};
    // A count of 0 leaves the array alone and does not empty it.
    buffer.ExtractToBytes(untouched, 0, false);
    // Asking for everything is no error on an empty buffer, unlike asking for a positive count.
    buffer.ExtractToBytes(untouched); // all of nothing
    EXPECT_EQ(untouched, (TNetBytes{1, 2}));
}

TEST_F(NetBufferTest, ExtractingMoreThanIsHeldRaisesAndChangesNothing) {
    int fired = 0;
    TNetBuffer buffer([&](TObject*, int) { ++fired; });
    buffer.Write(Pattern(3));
    TNetBytes bytes;
    TBytesStream stream;
    TNetBuffer target;
    // The message gives the count asked for and the size held; the start index is left out. Two
    // bytes from index 2 read (2/3), though only one is available there. A count of -1 is first
    // resolved to the full size, so from index 1 it reads (3/3) and fails as well.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"Not enough data in buffer. (4/3)", [&] { buffer.ExtractToBytes(bytes, 4); }},
        {"Not enough data in buffer. (2/3)", [&] { buffer.ExtractToBytes(bytes, 2, true, 2); }},
        {"Not enough data in buffer. (3/3)", [&] { buffer.ExtractToBytes(bytes, -1, true, 1); }},
        {"Not enough data in buffer. (1/3)", [&] { buffer.ExtractToBytes(bytes, 1, true, 3); }},
        {"Not enough data in buffer. (4/3)", [&] { buffer.ExtractToString(4); }},
        {"Not enough data in buffer. (9/3)", [&] { buffer.ExtractToStream(&stream, 9); }},
        {"Not enough data in buffer. (3/3)", [&] { buffer.ExtractToStream(&stream, 3, 1); }},
        {"Not enough data in buffer. (5/3)", [&] { buffer.ExtractToNetBuffer(&target, 5); }},
        {"Not enough data in buffer. (4/3)", [&] { buffer.ExtractToUInt32(); }},
        {"Not enough data in buffer. (8/3)", [&] { buffer.ExtractToUInt64(); }},
        {"Not enough data in buffer. (16/3)", [&] { buffer.ExtractToIPv6(); }},
        {"Not enough data in buffer. (2/3)", [&] { buffer.ExtractToUInt16(2); }},
        {"Not enough data in buffer. (1/3)", [&] { buffer.ExtractToUInt8(3); }},
    };
    for (const auto& [message, call] : calls) {
        SCOPED_TRACE(message);
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const ENetNotEnoughDataInBuffer& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        // Checked after every call, since a partial removal would distort the cases that follow.
        EXPECT_EQ(Held(buffer), Pattern(3));
    }
    // The targets are untouched too, so the size check has to come before any output.
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(target.Size(), 0);
    EXPECT_EQ(fired, 0);
}

TEST_F(NetBufferTest, ExtractToStringTakesFromTheHead) {
    TNetBuffer buffer;
    buffer.Write("Hello, world");
    EXPECT_EQ(buffer.ExtractToString(0), "");
    EXPECT_EQ(buffer.ExtractToString(-5).size(), 12u); // any negative count: all held bytes
    buffer.Write("Hello, world");
    EXPECT_EQ(buffer.Extract(5), "Hello");
    EXPECT_EQ(buffer.AsString(), ", world");
    EXPECT_EQ(buffer.Size(), 7);
    // The encoding is applied when bytes are decoded, not stored with them. The ASCII bytes
    // already held read the same in UTF-8, so the switch does not garble them.
    buffer.Encoding = SharedUTF8Encoding();
    buffer.Write(" \xE2\x82\xAC");
    EXPECT_EQ(buffer.ExtractToString(), ", world \xE2\x82\xAC");
    EXPECT_EQ(buffer.ExtractToString(), "");
}

TEST_F(NetBufferTest, StreamExtractAndSave) {
    TNetBuffer buffer;
    buffer.Write(Pattern(10));
    buffer.Write(Pattern(10, 10));
    buffer.Remove(2);

    TBytesStream saved;
    // Saving copies the held bytes and removes none, in contrast to the extracts below.
    buffer.SaveToStream(&saved);
    EXPECT_EQ(saved.Bytes(), Pattern(18, 2));
    EXPECT_EQ(buffer.Size(), 18);

    TBytesStream taken;
    buffer.ExtractToStream(&taken, 5);
    EXPECT_EQ(taken.Bytes(), Pattern(5, 2));
    EXPECT_EQ(Held(buffer), Pattern(13, 7));
    // The stream is left positioned after the first 5 bytes, so the remaining 13 follow them and
    // make up all 18.
    buffer.ExtractToStream(&taken);
    EXPECT_EQ(taken.Bytes(), Pattern(18, 2));
    EXPECT_EQ(buffer.Size(), 0);
}

TEST_F(NetBufferTest, ExtractToNetBufferMovesBytesBetweenBuffers) {
    TNetBuffer source;
    TNetBuffer target;
    source.Write(Pattern(10));
    target.Write(Pattern(2, 100));
    // The bytes land behind the two that target already holds, and the second call, without a
    // count, takes the remaining 6.
    source.ExtractToNetBuffer(&target, 4);
    source.ExtractToNetBuffer(&target);
    TNetBytes expected = Pattern(2, 100);
    TNetBytes moved = Pattern(10);
    expected.insert(expected.end(), moved.begin(), moved.end());
    EXPECT_EQ(Held(target), expected);
    EXPECT_EQ(source.Size(), 0);
}

// ---- searching and peeking ----

TEST_F(NetBufferTest, IndexOfFindsSequencesFromTheHead) {
    TNetBuffer buffer;
    buffer.Write("xxAB\r\n");
    buffer.Write("CD\r\nE");
    // Indexes count from the head: A is 0, the line ends are at 2 and 6, and E is 8.
    buffer.Remove(2); // "AB\r\nCD\r\nE", head moved
    struct TCase {
        std::string Terminator;
        int Start;
        int Expected;
    };
    // A start on the match itself still finds it, and one byte later the next match is found. The
    // terminators that begin in the held bytes but go on past their end must give -1 and not read
    // into the storage behind them.
    const std::vector<TCase> cases = {
        {"\r\n", 0, 2}, {"\r\n", 2, 2}, {"\r\n", 3, 6},   {"\r\n", 7, -1},         {"AB", 0, 0},
        {"E", 8, 8},    {"E\r", 0, -1}, {"D\r\nE", 1, 5}, {"AB\r\nCD\r\nE", 0, 0}, {"AB\r\nCD\r\nEF", 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Terminator << " from " << c.Start);
        // Text, byte array and single byte searches have to agree on every case.
        EXPECT_EQ(buffer.IndexOf(c.Terminator, c.Start), c.Expected);
        EXPECT_EQ(buffer.IndexOf(TNetBytes(c.Terminator.begin(), c.Terminator.end()), c.Start), c.Expected);
        if (c.Terminator.size() == 1) {
            EXPECT_EQ(buffer.IndexOf(uint8_t(c.Terminator[0]), c.Start), c.Expected);
        }
    }
    EXPECT_EQ(buffer.IndexOf(uint8_t{'\n'}), 3);
    EXPECT_EQ(buffer.IndexOf(uint8_t{'\n'}, 4), 7);
    EXPECT_EQ(buffer.IndexOf(uint8_t{'Z'}), -1);

    // A delimited read.
    int end = buffer.IndexOf("\r\n");
    EXPECT_EQ(buffer.ExtractToString(end), "AB");
    // Extracting up to the index leaves the terminator at the head. It must be dropped, or the
    // next search would return 0 and yield an empty text.
    buffer.Remove(2);
    EXPECT_EQ(buffer.ExtractToString(buffer.IndexOf("\r\n")), "CD");
}

TEST_F(NetBufferTest, IndexOfShortBufferAndErrors) {
    TNetBuffer buffer;
    // An empty buffer answers -1 before it looks at the terminator or the start, so calls that
    // raise further down are accepted here.
    EXPECT_EQ(buffer.IndexOf(""), -1);
    EXPECT_EQ(buffer.IndexOf(TNetBytes{}), -1);
    EXPECT_EQ(buffer.IndexOf(uint8_t{1}, 5), -1);

    buffer.Write("AB\r\n");
    EXPECT_EQ(buffer.IndexOf("\r\n"), 2);
    // Index 3 is the last valid start. A start equal to the size is already refused, as the first
    // call in the table shows.
    EXPECT_EQ(buffer.IndexOf("\r\n", 3), -1);
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"Buffer start position is invalid.", [&] { buffer.IndexOf("\r\n", 4); }},
        {"Buffer start position is invalid.", [&] { buffer.IndexOf("\r\n", -1); }},
        {"Buffer start position is invalid.", [&] { buffer.IndexOf(uint8_t{'A'}, 4); }},
        {"Buffer start position is invalid.", [&] { buffer.IndexOf(uint8_t{'A'}, -1); }},
        {"Buffer terminator must be specified.", [&] { buffer.IndexOf(""); }},
        {"Buffer terminator must be specified.", [&] { buffer.IndexOf(TNetBytes{}); }},
        {"Index out of bounds.", [&] { buffer.PeekByte(4); }},
        {"Index out of bounds.", [&] { buffer.PeekByte(-1); }},
    };
    for (const auto& [message, call] : calls) {
        SCOPED_TRACE(message);
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const ENetException& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_EQ(buffer.IndexOf("B\r", 0, SharedUTF8Encoding()), 1);
}

// The encoded terminator is kept between searches; it must follow the text and the encoding in force.
TEST_F(NetBufferTest, TextSearchFollowsTheTextAndTheEncodingInForce) {
    TNetBuffer buffer;
    // Each encoding finds its own index: A is byte 41 at 0 in ASCII and the pair 00 41 at 1 in
    // UTF-16BE, while the accented letter is 00 E9 at 3 there and the single byte E9 at 4 in the
    // 8-bit encoding.
    buffer.Write(TNetBytes{'A', 0, 'A', 0, 0xE9, 'x'}); // "A" in ASCII, then "A" and "é" in UTF-16BE
    EXPECT_EQ(buffer.IndexOf("A"), 0);
    // The text is the same as in the search before and only the encoding differs, so a kept
    // terminator chosen by text alone would return 0.
    EXPECT_EQ(buffer.IndexOf("A", 0, SharedUTF16BEEncoding()), 1);
    EXPECT_EQ(buffer.IndexOf("A"), 0); // back to the default
    buffer.Encoding = SharedUTF16BEEncoding();
    EXPECT_EQ(buffer.IndexOf("A"), 1);
    EXPECT_EQ(buffer.IndexOf("\xC3\xA9"), 3);
    buffer.Encoding = Shared8BitEncoding();
    EXPECT_EQ(buffer.IndexOf("\xC3\xA9"), 4); // one byte in this encoding
    EXPECT_EQ(buffer.IndexOf("x"), 5);
    EXPECT_EQ(buffer.IndexOf("A\xC3\xA9", 0, SharedUTF8Encoding()), -1);
}

// A large buffer is searched through to its end, with the first byte of the sequence all over it.
TEST_F(NetBufferTest, SearchThroughManyNearMisses) {
    TNetBuffer buffer;
    // Together with the terminator's own, there are 2^20 + 1 carriage returns in a row, and only
    // the last is followed by a line feed.
    std::string text(1 << 20, '\r');
    buffer.Write(text);
    buffer.Write("\r\n");
    EXPECT_EQ(buffer.IndexOf("\r\n"), 1 << 20);
    // The start is on the line feed, the last byte, where two bytes no longer fit.
    EXPECT_EQ(buffer.IndexOf(TNetBytes{'\r', '\n'}, (1 << 20) + 1), -1);
    // The match overlaps failed attempts. After the third byte of an attempt fails, the search may
    // advance by one position only; skipping the bytes already compared could jump over the match.
    EXPECT_EQ(buffer.IndexOf(TNetBytes{'\r', '\r', '\n'}, 5), (1 << 20) - 1);
}

TEST_F(NetBufferTest, PeekByteReadsFromTheHead) {
    TNetBuffer buffer;
    try {
        // An empty buffer has its own message, whatever the index; the out of bounds text appears
        // only when bytes are held.
        buffer.PeekByte(0);
        FAIL() << "no exception";
    } catch (const ENetException& e) {
        EXPECT_EQ(std::string(e.what()), "No bytes in buffer.");
    }
    buffer.Write(Pattern(10));
    buffer.Write(Pattern(10, 10));
    buffer.Remove(7);
    EXPECT_EQ(buffer.PeekByte(0), Pattern(1, 7)[0]);
    // 13 bytes are held after the removal, so 12 is the last valid index and stands for pattern
    // position 19.
    EXPECT_EQ(buffer.PeekByte(12), Pattern(1, 19)[0]);
    EXPECT_EQ(buffer.Size(), 13);
}

} // namespace
