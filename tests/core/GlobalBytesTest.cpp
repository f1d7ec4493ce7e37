/*
 * Checks the free functions that slice, edit, convert and print byte arrays, many of them against
 * one shared five-byte array. Valid input is compared with literal arrays or strings, often
 * through tables, while broken preconditions go through AssertionOf, whose result is compared with
 * "". In the slicing functions a negative count means "to the end" and a large one is clipped,
 * whereas fixed-size reads, writes and copies assert when the range does not fit. The integer and
 * IPv6 expectations are spelled low byte first, so they hold on a little-endian host.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "jovNetGlobal.h"

using namespace jov;

namespace {

// Each value is its index plus one, so a result such as {3, 4, 5} shows at once that the range
// began at index 2. Tests that modify an array start from a copy.
const TNetBytes kFive{1, 2, 3, 4, 5};

// Runs fn and returns the assertion message it raised ("" when it raised none).
template <typename Fn> std::string AssertionOf(Fn fn) {
    // Only EAssertionFailed is caught. An exception of an unrelated type escapes and fails the
    // test, so a non-empty result also proves which kind of error was raised.
    try {
        fn();
    } catch (const EAssertionFailed& e) {
        return e.Message();
    }
    return {};
}

} // namespace

TEST(GlobalBytes, CountsAreClippedToWhatTheArrayHolds) {
    // The result is the smaller of count and what is left after index: 10 at 3 gives 5 - 3 = 2. A
    // negative count of whatever size takes the whole rest, and an index at or beyond the end
    // gives 0 instead of an assertion.
    const struct {
        int count, index, expected;
    } cases[] = {
        {-1, 0, 5}, {-1, 2, 3}, {-7, 1, 4}, {3, 0, 3},  {10, 0, 5},  {10, 3, 2},
        {0, 0, 0},  {2, 5, 0},  {2, 9, 0},  {-1, 5, 0}, {-1, 99, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BytesAvailable(kFive, c.count, c.index), c.expected) << c.count << " at " << c.index;
    EXPECT_EQ(BytesAvailable(TNetBytes{}, -1, 0), 0);
}

TEST(GlobalBytes, NegativeIndexIsAnAssertionNamingTheUnit) {
    const std::string message = AssertionOf([] { BytesAvailable(kFive, 1, -1); });
    // rfind limited to position 0 can match only at the start, which makes this a prefix test. The
    // line number after the prefix stays open, so edits to the unit don't break it.
    EXPECT_EQ(message.rfind("Assertion failure (jovNetGlobal, line ", 0), 0u) << message;
    EXPECT_NE(AssertionOf([] { UInt32AtIndex(kFive, 2); }), ""); // only 3 bytes left
    EXPECT_NE(AssertionOf([] { UInt16AtIndex(kFive, -1); }), "");
    EXPECT_NE(AssertionOf([] { IPv4TextAtIndex(kFive, 2); }), "");
    // The destination is not grown to fit: a four-byte value cannot go into two bytes, even from
    // index 0.
    EXPECT_NE(AssertionOf([] {
                  TNetBytes dest(2);
                  LongToBytesAt(1, dest, 0);
              }),
              "");
    // The buffer has room for 8 bytes, so the assertion comes from the source, which holds 5 of
    // the 6 requested.
    EXPECT_NE(AssertionOf([] {
                  char buffer[8];
                  BytesToMemory(kFive, buffer, 6);
              }),
              "");
    EXPECT_NE(AssertionOf([] { FindByte(1, kFive, -1); }), "");
}

TEST(GlobalBytes, AddBytesAppendsTheClippedRange) {
    // Here index comes before count, the reverse of BytesAvailable. The leading 9 shows that
    // existing content is kept; {3, 10} appends just the two bytes left after index 3.
    const struct {
        int index, count;
        TNetBytes expected;
    } cases[] = {
        {0, -1, {9, 1, 2, 3, 4, 5}}, {3, -1, {9, 4, 5}}, {1, 2, {9, 2, 3}},
        {3, 10, {9, 4, 5}},          {0, 0, {9}},        {5, -1, {9}},
    };
    for (const auto& c : cases) {
        TNetBytes bytes{9};
        AddBytes(bytes, kFive, c.index, c.count);
        EXPECT_EQ(bytes, c.expected) << c.index << "," << c.count;
    }
    // An array appended to itself.
    TNetBytes self{1, 2};
    // Growing the array can move its storage while it is also the source, and the length to append
    // has to be the one before the growth: 2 bytes.
    AddBytes(self, self);
    EXPECT_EQ(self, (TNetBytes{1, 2, 1, 2}));
    AddByte(self, 7);
    EXPECT_EQ(self.back(), 7);
}

TEST(GlobalBytes, DeleteBytesRemovesAndShortens) {
    // Removing 10 at index 2 is clipped to the last three bytes and leaves {1, 2}; an index equal
    // to the length removes nothing.
    const struct {
        int count, index;
        TNetBytes expected;
    } cases[] = {
        {2, 0, {3, 4, 5}},       {2, 1, {1, 4, 5}},       {10, 2, {1, 2}},      {-1, 3, {1, 2, 3}},
        {0, 1, {1, 2, 3, 4, 5}}, {1, 5, {1, 2, 3, 4, 5}}, {1, 4, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        TNetBytes bytes = kFive;
        DeleteBytes(bytes, c.count, c.index);
        EXPECT_EQ(bytes, c.expected) << c.count << " at " << c.index;
    }
    // Captured by reference so that the last check sees the array the failed call worked on: the
    // assertion must come before any change.
    TNetBytes bytes = kFive;
    EXPECT_NE(AssertionOf([&] { DeleteBytes(bytes, 1, -1); }), "");
    EXPECT_EQ(bytes, kFive);
}

TEST(GlobalBytes, CopyFillAndMemory) {
    TNetBytes dest(6, 0);
    // The arguments run source, source index, destination, destination index, count: bytes 1..3 of
    // the source land at 2..4, and the bytes around them stay 0.
    CopyByteRange(kFive, 1, dest, 2, 3);
    EXPECT_EQ(dest, (TNetBytes{0, 0, 2, 3, 4, 0}));
    // Overlapping ranges in one array behave as a move.
    TNetBytes same = kFive;
    // A plain ascending byte loop would read bytes it had already overwritten and give {1, 1, 1,
    // 1, 1}.
    CopyByteRange(same, 0, same, 1, 4);
    EXPECT_EQ(same, (TNetBytes{1, 1, 2, 3, 4}));
    // Neither range may leave its array: the destination is never grown or overrun.
    EXPECT_NE(AssertionOf([&] { CopyByteRange(kFive, 3, dest, 0, 3); }), "");
    // The source range fits here, but the destination would need 4 + 3 = 7 bytes and has 6.
    EXPECT_NE(AssertionOf([&] { CopyByteRange(kFive, 0, dest, 4, 3); }), "");
    EXPECT_EQ(dest.size(), 6u);

    TNetBytes fill(4, 0);
    // The count runs from the start of the array, and bytes after it keep their value. A count of
    // 100 is cut to the array's 4 bytes.
    FillByteArray(fill, 2, 0xAA);
    EXPECT_EQ(fill, (TNetBytes{0xAA, 0xAA, 0, 0}));
    FillByteArray(fill, 100, 0x55);
    EXPECT_EQ(fill, (TNetBytes{0x55, 0x55, 0x55, 0x55}));

    const char raw[] = "abc";
    EXPECT_EQ(MemoryToBytes(raw, 3), (TNetBytes{'a', 'b', 'c'}));
    // A null pointer is accepted when the length is 0.
    EXPECT_TRUE(MemoryToBytes(nullptr, 0).empty());
    // Count comes first, then index: two bytes from index 1. The next call asks for 9 from index 3
    // and gets the two that exist.
    EXPECT_EQ(MemoryRangeToBytes(kFive, 2, 1), (TNetBytes{2, 3}));
    EXPECT_EQ(MemoryRangeToBytes(kFive, 9, 3), (TNetBytes{4, 5}));
    char out[3] = {};
    BytesToMemory(kFive, out, 3);
    EXPECT_EQ(std::memcmp(out, "\x01\x02\x03", 3), 0);
}

TEST(GlobalBytes, FindByteAndByteSets) {
    const TNetBytes line{'a', '\r', '\n', 'b', '\r'};
    EXPECT_EQ(FindByte('\r', line, 0), 1);
    // The search starts at the given index, so the '\r' at 1 is passed over, yet the result is
    // still counted from the start of the array. A start at or past the end gives -1.
    EXPECT_EQ(FindByte('\r', line, 2), 4);
    EXPECT_EQ(FindByte('x', line, 0), -1);
    EXPECT_EQ(FindByte('a', line, 5), -1);
    EXPECT_EQ(FindByte('a', line, 50), -1);

    // The result is the position within the set, not within the array: line[2] is '\n', which is
    // element 1 of the set.
    EXPECT_EQ(IndexOfByteInSet(line, 2, "\r\n"), 1);
    EXPECT_EQ(IndexOfByteInSet(line, 1, "\r\n"), 0);
    EXPECT_EQ(IndexOfByteInSet(line, 0, "\r\n"), -1);
    EXPECT_EQ(IndexOfByteInSet(line, 5, "\r\n"), -1);
    EXPECT_TRUE(IsByteInSet(line, 4, "\r\n"));
    EXPECT_FALSE(IsByteInSet(line, 3, "\r\n"));
    EXPECT_FALSE(IsByteInSet(line, 99, "\r\n"));
    const TNetBytes high{0xFF, 0x00};
    // The explicit length is needed because the set begins with a zero byte, which would otherwise
    // end the literal at once. 0xFF also checks that matching does not depend on char being
    // signed.
    EXPECT_EQ(IndexOfByteInSet(high, 0, std::string_view("\x00\xFF", 2)), 1);
    EXPECT_EQ(IndexOfByteInSet(high, 1, std::string_view("\x00\xFF", 2)), 0);
    try {
        // A negative index is reported through ENetException with a fixed text here. If the call
        // returned normally, FAIL would end the test.
        IndexOfByteInSet(line, -1, "\r\n");
        FAIL() << "no exception";
    } catch (const ENetException& e) {
        EXPECT_EQ(e.Message(), "Invalid AIndex");
    }
}

TEST(GlobalBytes, IntegersInHostOrder) {
    EXPECT_EQ(UInt16ToBytes(0x1234), (TNetBytes{0x34, 0x12}));
    // -2 is 0xFFFE in 16-bit two's complement, hence FE before FF.
    EXPECT_EQ(Int16ToBytes(-2), (TNetBytes{0xFE, 0xFF}));
    EXPECT_EQ(UInt32ToBytes(0x01020304), (TNetBytes{4, 3, 2, 1}));
    EXPECT_EQ(Int32ToBytes(-1), (TNetBytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(UInt64ToBytes(0x0102030405060708ull), (TNetBytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Int64ToBytes(-2).front(), 0xFE);
    EXPECT_EQ(ByteToBytes(0x7F), (TNetBytes{0x7F}));

    // The three values sit back to back at 1..2, 3..6 and 7..14. All three offsets are odd, so the
    // functions must cope with unaligned positions.
    TNetBytes bytes(20, 0);
    WordToBytesAt(0xBEEF, bytes, 1);
    LongToBytesAt(0xDEADBEEF, bytes, 3);
    Int64ToBytesAt(-5, bytes, 7);
    EXPECT_EQ(bytes.size(), 20u);
    EXPECT_EQ(UInt16AtIndex(bytes, 1), 0xBEEF);
    EXPECT_EQ(Int16AtIndex(bytes, 1), static_cast<int16_t>(0xBEEF));
    EXPECT_EQ(UInt32AtIndex(bytes, 3), 0xDEADBEEFu);
    EXPECT_EQ(Int32AtIndex(bytes, 3), static_cast<int32_t>(0xDEADBEEF));
    EXPECT_EQ(Int64AtIndex(bytes, 7), -5);
    EXPECT_EQ(UInt64AtIndex(bytes, 7), static_cast<uint64_t>(-5));
    // Reading back would succeed with any byte order that both directions share; looking at single
    // bytes pins the low byte first.
    EXPECT_EQ(bytes[1], 0xEF);
    EXPECT_EQ(bytes[3], 0xEF);
    EXPECT_EQ(bytes[6], 0xDE);

    const TIPv6Address addr{0x2001, 0x0DB8, 3, 4, 5, 6, 7, 0xFFFF};
    TNetBytes v6(18, 0);
    // Each word is stored in host order, so 0x2001 becomes 01 20, not the network order. The 16
    // bytes from index 2 exactly fill the array, and index 3 is one too many.
    IPv6ToBytesAt(addr, v6, 2);
    EXPECT_EQ(v6[2], 0x01);
    EXPECT_EQ(v6[3], 0x20);
    EXPECT_EQ(IPv6AtIndex(v6, 2), addr);
    EXPECT_NE(AssertionOf([&] { IPv6ToBytesAt(addr, v6, 3); }), "");
    EXPECT_NE(AssertionOf([&] { IPv6AtIndex(v6, 3); }), "");

    EXPECT_EQ(IPv4TextAtIndex(TNetBytes{0, 192, 168, 0, 255}, 1), "192.168.0.255");
    EXPECT_EQ(ToLittleEndian16(0x1234), 0x1234);
    EXPECT_EQ(ToLittleEndian32(0x12345678u), 0x12345678u);
}

TEST(GlobalBytes, HexAndRawTexts) {
    EXPECT_EQ(ByteToHexText(0x00), "00");
    EXPECT_EQ(ByteToHexText(0xAF), "AF");
    const TNetBytes bytes{0x00, 0x1F, 0xA0, 0xFF};
    EXPECT_EQ(BytesToHexText(bytes), "001FA0FF");
    // Count precedes index here, while BytesRangeToRawText below takes the index first.
    EXPECT_EQ(BytesToHexText(bytes, 2, 1), "1FA0");
    EXPECT_EQ(BytesToHexText(bytes, 10, 3), "FF");
    EXPECT_EQ(BytesToHexText(bytes, 0, 0), "");
    EXPECT_EQ(BytesToHexText(TNetBytes{}), "");

    // Raw text maps each byte to the character of the same code.
    const TNetBytes raw{'A', 0xE9, 0x00, 0xFF};
    // The length is given because the text contains a zero byte. 0xE9 and 0xFF each take two bytes
    // in UTF-8, so four input bytes become six.
    EXPECT_EQ(BytesToRawText(raw), std::string("A\xC3\xA9\x00\xC3\xBF", 6));
    EXPECT_EQ(BytesRangeToRawText(raw, 1, 1), "\xC3\xA9");
    EXPECT_EQ(BytesRangeToRawText(raw, 3, 9), "\xC3\xBF");
    EXPECT_EQ(BytesRangeToRawText(raw, 4, -1), "");
}

TEST(GlobalBytes, TextThroughEncodings) {
    const std::string text = "H\xC3\xA9";                // "H", e-acute
    EXPECT_EQ(TextToBytes(text), (TNetBytes{'H', '?'})); // nil: 7-bit ASCII
    EXPECT_EQ(TextToBytes(text, Shared8BitEncoding()), (TNetBytes{'H', 0xE9}));
    EXPECT_EQ(TextToBytes(text, SharedUTF8Encoding()), (TNetBytes{'H', 0xC3, 0xA9}));
    EXPECT_TRUE(TextToBytes("").empty());

    const TNetBytes received{'H', 0xE9};
    EXPECT_EQ(BytesToText(received), "H\xEF\xBF\xBD"); // a non-ASCII byte becomes U+FFFD
    EXPECT_EQ(BytesToText(received, Shared8BitEncoding()), text);
    // Index comes first, then count.
    EXPECT_EQ(BytesToText(received, 1, 1, Shared8BitEncoding()), "\xC3\xA9");
    EXPECT_EQ(BytesToText(received, 0, 10), "H\xEF\xBF\xBD");
    EXPECT_EQ(BytesToText(received, 2), "");
    EXPECT_EQ(BytesToText(received, 0, 0), "");
    EXPECT_EQ(BytesToText(TNetBytes{}), "");

    EXPECT_EQ(CharToBytes('A'), (TNetBytes{'A'}));
    EXPECT_EQ(CharToBytes(U'\u00E9', Shared8BitEncoding()), (TNetBytes{0xE9}));
    EXPECT_EQ(CharToBytes(U'\u20AC'), (TNetBytes{'?'}));
    // UTF-16 output is the bare code unit, with no byte order mark in front.
    EXPECT_EQ(CharToBytes('A', SharedUTF16LEEncoding()), (TNetBytes{'A', 0}));
    EXPECT_EQ(CharToBytes('A', SharedUTF16BEEncoding()), (TNetBytes{0, 'A'}));
}

TEST(GlobalBytes, TextRangesCountUTF16CodeUnits) {
    // Index is 1-based: 3 at 2 takes characters 2 to 4, "bcd". Index 0 therefore asserts, while 7,
    // just past the end, gives an empty result.
    const struct {
        int count, index;
        const char* expected;
    } cases[] = {{3, 2, "bcd"}, {-1, 4, "def"}, {10, 5, "ef"}, {1, 7, ""}, {0, 1, ""}, {-1, 1, "abcdef"}};
    for (const auto& c : cases) {
        const TNetBytes bytes = TextRangeToBytes("abcdef", c.count, c.index);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected) << c.count << " at " << c.index;
    }
    EXPECT_NE(AssertionOf([] { TextRangeToBytes("abc", 1, 0); }), "");

    // U+1F600 takes two code units: the range 2..3 is the whole character, 4 is the "b".
    const std::string smiley = "a\xF0\x9F\x98\x80"
                               "b";
    EXPECT_EQ(TextRangeToBytes(smiley, 2, 2, SharedUTF8Encoding()), (TNetBytes{0xF0, 0x9F, 0x98, 0x80}));
    EXPECT_EQ(TextRangeToBytes(smiley, -1, 4, SharedUTF8Encoding()), (TNetBytes{'b'}));
    // The surrogate pair is D83D DE00, each unit written low byte first.
    EXPECT_EQ(TextRangeToBytes(smiley, 2, 2, SharedUTF16LEEncoding()), (TNetBytes{0x3D, 0xD8, 0x00, 0xDE}));

    TNetBytes bytes{'>'};
    AddTextBytes(bytes, "abc", 2);
    EXPECT_EQ(bytes, (TNetBytes{'>', 'a', 'b'}));
    AddTextBytes(bytes, "xyz", 0);
    AddTextBytes(bytes, "");
    EXPECT_EQ(bytes.size(), 3u);
    // The e-acute is two bytes of input but one character, so it yields a single '?'.
    AddTextBytes(bytes, "\xC3\xA9!", 99);
    EXPECT_EQ(bytes, (TNetBytes{'>', 'a', 'b', '?', '!'}));
    // Three code units cover "a" and the whole pair, which adds 1 + 4 bytes after the five already
    // present.
    AddTextBytes(bytes, smiley, 3, SharedUTF8Encoding());
    EXPECT_EQ(MemoryRangeToBytes(bytes, -1, 5), (TNetBytes{'a', 0xF0, 0x9F, 0x98, 0x80}));
}

TEST(GlobalBytes, RawTextIsTheEightBitDecoding) {
    TNetBytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(BytesToRawText(all), BytesToText(all, Shared8BitEncoding()));
    // The way back restores all 256 values, so no two bytes may share a character.
    EXPECT_EQ(TextToBytes(BytesToRawText(all), Shared8BitEncoding()), all);
}
