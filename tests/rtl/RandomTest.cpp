/*
 * Checks random bytes, bounded random integers and GUIDs, the last made, printed and parsed back.
 * The draws are not seeded here, so the statistical checks allow enough spread that an even
 * generator has next to no chance of missing them. Text and value are compared in both directions,
 * so a change to one side of the GUID conversion shows up against the other.
 */
#include <gtest/gtest.h>

#include "Exceptions.h"
#include "Random.h"

#include <algorithm>
#include <climits>
#include <regex>
#include <set>

using namespace jov;

TEST(Random, BytesFillTheWholeBuffer) {
    EXPECT_TRUE(RandomBytes(0).empty());
    // Over a megabyte: the kernel may answer in parts.
    const auto big = RandomBytes(1 << 20);
    ASSERT_EQ(big.size(), 1u << 20);
    // Every byte value turns up, and the tail was written like the head.
    std::set<uint8_t> seen(big.begin(), big.end());
    // A value is expected about 4096 times in 1048576 bytes, so one that is absent means skewed
    // bytes, not bad luck.
    EXPECT_EQ(seen.size(), 256u);
    EXPECT_FALSE(std::all_of(big.end() - 64, big.end(), [](uint8_t b) { return b == 0; }));
    uint8_t buf[3] = {0, 0, 0};
    RandomBytes(buf, 0); // nothing to do, nothing written
    EXPECT_EQ(buf[0] | buf[1] | buf[2], 0);
    EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

TEST(Random, RangesAndBounds) {
    EXPECT_EQ(Random(0), 0);
    EXPECT_EQ(Random(-5), 0);
    EXPECT_EQ(Random(1), 0);
    EXPECT_EQ(RandomRange(7, 7), 7);
    std::set<int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const int64_t v = RandomRange(-3, 3);
        ASSERT_GE(v, -3);
        ASSERT_LT(v, 3);
        seen.insert(v);
        const int64_t w = RandomRange(10, 5); // bounds in either order
        ASSERT_GE(w, 5);
        ASSERT_LT(w, 10);
    }
    EXPECT_EQ(seen.size(), 6u); // both ends reached, the upper bound never
    for (int i = 0; i < 1000; ++i) {
        // The width of this range, 2^64 - 1, does not fit a signed 64-bit integer, so subtracting
        // the bounds as signed values would overflow.
        const int64_t v = RandomRange(INT64_MIN, INT64_MAX);
        ASSERT_LT(v, INT64_MAX);
        const int64_t r = Random(INT64_MAX);
        ASSERT_GE(r, 0);
    }
}

TEST(Random, RoughlyUniform) {
    // 100000 draws over 10 values: each count stays within 5 standard deviations of 10000.
    int counts[10] = {};
    for (int i = 0; i < 100000; ++i)
        ++counts[Random(10)];
    for (int c : counts) {
        // One standard deviation is sqrt(100000 * 0.1 * 0.9), about 95, so the 500 allowed on
        // either side is slightly more than five.
        EXPECT_GT(c, 9500);
        EXPECT_LT(c, 10500);
    }
    std::set<uint32_t> values;
    for (int i = 0; i < 1000; ++i)
        values.insert(RandomUInt32());
    EXPECT_GT(values.size(), 995u);
}

TEST(Random, GUIDFormAndVersion) {
    const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
    std::set<std::string> texts;
    for (int i = 0; i < 1000; ++i) {
        const TGUID g = CreateGUID();
        EXPECT_EQ(g.D3 >> 12, 4);
        // The top two bits must be 10, which leaves 8, 9, A or B as the first digit of the fourth
        // group, as the pattern demands.
        EXPECT_EQ(g.D4[0] & 0xC0, 0x80);
        const std::string text = GUIDToString(g);
        ASSERT_TRUE(std::regex_match(text, form)) << text;
        EXPECT_EQ(StringToGUID(text), g);
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), 1000u);
    EXPECT_TRUE(std::regex_match(NewGUIDText(), form));
}

TEST(Random, GUIDText) {
    TGUID g;
    g.D1 = 0x0123ABCD;
    g.D2 = 0x00EF;
    g.D3 = 0x4A5B;
    const uint8_t d4[8] = {0x8C, 0x01, 0x02, 0x03, 0x04, 0x05, 0xFE, 0xFF};
    std::copy(d4, d4 + 8, g.D4);
    EXPECT_EQ(GUIDToString(g), "{0123ABCD-00EF-4A5B-8C01-02030405FEFF}");
    EXPECT_EQ(StringToGUID("{0123abcd-00ef-4a5b-8c01-02030405feff}"), g);
    EXPECT_EQ(GUIDToString(TGUID{}), "{00000000-0000-0000-0000-000000000000}");

    TGUID out;
    // The texts break the form in different ways: nothing at all, no braces, a digit short, a
    // digit over, a wrong separator, a letter past F, a wrong closing brace.
    for (const char* bad :
         {"", "0123ABCD-00EF-4A5B-8C01-02030405FEFF", "{0123ABCD-00EF-4A5B-8C01-02030405FEF}",
          "{0123ABCD-00EF-4A5B-8C01-02030405FEFFF}", "{0123ABCD+00EF-4A5B-8C01-02030405FEFF}",
          "{0123ABCG-00EF-4A5B-8C01-02030405FEFF}", "{0123ABCD-00EF-4A5B-8C01-02030405FEFF)"}) {
        EXPECT_FALSE(TryStringToGUID(bad, out)) << bad;
    }
    try {
        StringToGUID("nope");
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'nope' is not a valid GUID value");
    }
}
