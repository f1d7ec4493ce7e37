/*
 * Checks the text helpers of Text.h by their results: trimming, case mapping, comparison, search
 * and replace, conversion between text and numbers or booleans, quoting, and the search for line
 * breaks. The conversions are mostly driven by local tables, whose rows pair an input with the
 * expected result and, for parsing, whether it is accepted; the loops print the row's value on
 * failure. Text beyond ASCII is written as escaped UTF-8 bytes, so what is compared does not
 * depend on the encoding of the source. The tests share no state and need no order among
 * themselves. The randomised comparison starts from a fixed seed and so repeats the same texts on
 * each run.
 */
#include <gtest/gtest.h>

#include "Exceptions.h"
#include "Text.h"

#include <cmath>
#include <limits>

using namespace jov;

TEST(Text, TrimRemovesControlCharactersAndBlanks) {
    // Everything up to and including 0x20 counts as blank, so 0x01 and 0x1F go along with the
    // spaces around them. The blank between a and b stays, because trimming stops at the first
    // byte above that range from either end.
    EXPECT_EQ(Trim(" \t\r\n a b \x01\x1F "), "a b");
    EXPECT_EQ(Trim("\x7F x \x7F"), "\x7F x \x7F"); // DEL is above the blank range
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(Trim(""), "");
    EXPECT_EQ(TrimLeft("  a  "), "a  ");
    EXPECT_EQ(TrimRight("  a  "), "  a");
    // Bytes of a UTF-8 sequence are above 0x20 and stay.
    EXPECT_EQ(Trim(" \xC3\xA9 "), "\xC3\xA9");
}

TEST(Text, CaseMappingAsciiOnlyVersusLatin1) {
    const std::string mixed =
        "abc\xC3\xA9\xC3\xBE\xC3\xB7\xC3\x9F-XYZ\xC3\x89\xC3\x97"; // a b c é þ ÷ ß - X Y Z É ×
    // UpperCase and LowerCase change ASCII letters alone: é and É keep their bytes in both
    // directions.
    EXPECT_EQ(UpperCase(mixed), "ABC\xC3\xA9\xC3\xBE\xC3\xB7\xC3\x9F-XYZ\xC3\x89\xC3\x97");
    EXPECT_EQ(LowerCase(mixed), "abc\xC3\xA9\xC3\xBE\xC3\xB7\xC3\x9F-xyz\xC3\x89\xC3\x97");
    // é -> É, þ -> Þ; the division and multiplication signs and ß have no other case.
    EXPECT_EQ(AnsiUpperCase(mixed), "ABC\xC3\x89\xC3\x9E\xC3\xB7\xC3\x9F-XYZ\xC3\x89\xC3\x97");
    // In UTF-8 a Latin-1 capital and its small letter differ by 0x20 in the second byte: É is C3
    // 89 and é is C3 A9. The same step would turn × (C3 97) into ÷ (C3 B7), so the signs have to
    // be left out of the mapping explicitly.
    EXPECT_EQ(AnsiLowerCase(mixed), "abc\xC3\xA9\xC3\xBE\xC3\xB7\xC3\x9F-xyz\xC3\xA9\xC3\x97");
    // Characters beyond Latin-1 and broken sequences pass unchanged.
    EXPECT_EQ(AnsiUpperCase("\xE2\x82\xAC\xC3"), "\xE2\x82\xAC\xC3");
    EXPECT_EQ(AnsiUpperCase("\xC4\x81"), "\xC4\x81"); // ā stays (not Latin-1)
}

TEST(Text, ComparisonsIgnoringCase) {
    EXPECT_TRUE(SameText("Content-Type", "content-TYPE"));
    // SameText folds Latin-1 letters as well, while CompareText further down folds ASCII alone.
    // Two texts can therefore be the same here and still compare as different there.
    EXPECT_TRUE(SameText("\xC3\x84rger", "\xC3\xA4RGER")); // Ärger
    EXPECT_FALSE(SameText("abc", "abd"));
    EXPECT_FALSE(SameText("abc", "abcd"));
    EXPECT_TRUE(AnsiSameText("\xC3\x96", "\xC3\xB6"));
    EXPECT_FALSE(SameStr("a", "A"));

    EXPECT_EQ(CompareText("abc", "ABC"), 0);
    EXPECT_LT(CompareText("abc", "abd"), 0);
    EXPECT_GT(CompareText("b", "A"), 0);
    // When one text is the beginning of the other, the shorter one comes first.
    EXPECT_LT(CompareText("ab", "abc"), 0);
    EXPECT_NE(CompareText("\xC3\xA4", "\xC3\x84"), 0); // ASCII-only folding
    EXPECT_EQ(AnsiCompareText("\xC3\xA4x", "\xC3\x84X"), 0);
    // z folds to the byte 0x5A, whereas ä starts with 0xC3, so ä sorts behind the whole ASCII
    // alphabet and not next to a.
    EXPECT_LT(AnsiCompareText("z", "\xC3\xA4"), 0); // code point order after folding
    EXPECT_LT(CompareStr("A", "a"), 0);
    EXPECT_GT(AnsiCompareStr("b", "a"), 0);

    // The part looked for is the first argument and the text is the second. A part longer than the
    // text gives false, as the next line shows, and an empty part matches.
    EXPECT_TRUE(StartsText("BEARER ", "Bearer abc"));
    EXPECT_FALSE(StartsText("Bearer abc!", "Bearer abc"));
    EXPECT_TRUE(StartsText("", "x"));
    EXPECT_TRUE(EndsText(".HTML", "index.html"));
    EXPECT_FALSE(EndsText("xindex.html", "index.html"));
    EXPECT_TRUE(StartsStr("ab", "abc"));
    EXPECT_FALSE(StartsStr("AB", "abc"));
    EXPECT_TRUE(EndsStr("bc", "abc"));
    EXPECT_FALSE(EndsStr("abcd", "abc"));
}

// The comparison that folds as it goes must order texts exactly as comparing the folded copies does,
// also for bytes that are not valid UTF-8 (lead bytes at the end, 0xC3 after 0xC3, lone continuations).
TEST(Text, ComparisonWithoutCopiesAgreesWithFoldedCopies) {
    // The characters @, [, ` and { are the direct neighbours of the ASCII letter ranges, so a
    // range check that is off by one shows up. The lead byte 0xC3 is drawn independently of the
    // bytes after it, which yields whole characters as well as broken sequences.
    const unsigned char alphabet[] = {'a',  'z',  'A',  'Z',  'm',  '0',  0xC3, 0xA0, 0xBE, 0xB7, 0x97,
                                      0x80, 0x9E, 0xBF, 0x9F, 0xC4, 0xFF, '@',  '[',  '`',  '{'};
    uint32_t seed = 12345;
    auto next = [&] {
        // Unsigned arithmetic wraps at 32 bits, which this generator relies on. Its lowest bit
        // merely alternates between 0 and 1, so the result is shifted right by 8 before the small
        // remainders below are taken from it.
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    auto text = [&] {
        // Lengths run from 0 to 6. Short texts make empty inputs, common beginnings and sequences
        // cut off at the end frequent.
        std::string s(next() % 7, ' ');
        for (char& c : s)
            c = static_cast<char>(alphabet[next() % sizeof alphabet]);
        return s;
    };
    for (int i = 0; i < 200000; ++i) {
        std::string a = text();
        // Often a case variant of the same text, so that equal folds are common.
        std::string b = next() % 2 ? AnsiLowerCase(a) : text();
        // Dropping the last byte makes one text a beginning of the other's case variant, or cuts a
        // two-byte character in half. The check for an empty text is needed because pop_back on an
        // empty string is undefined.
        if (next() % 4 == 0 && !b.empty()) b.pop_back();
        const int expected = AnsiUpperCase(a).compare(AnsiUpperCase(b));
        // compare promises no more than the sign of its result, so it is reduced to -1, 0 or 1.
        // AnsiCompareText is held to exactly these three values, not just to the right sign.
        const int sign = expected < 0 ? -1 : (expected > 0 ? 1 : 0);
        // The round number in the message is enough to find the failing pair again, since the seed
        // is fixed.
        ASSERT_EQ(AnsiCompareText(a, b), sign) << i;
        ASSERT_EQ(SameText(a, b), sign == 0) << i;
    }
}

TEST(Text, PosAndReplace) {
    // Positions count from 1, and 0 means not found. The optional third argument is the position
    // the search starts at: from 3, the b at 2 is passed over and the one at 4 is found.
    EXPECT_EQ(Pos("b", "abcb"), 2u);
    EXPECT_EQ(Pos("b", "abcb", 3), 4u);
    EXPECT_EQ(Pos("b", "abcb", 5), 0u);
    // An empty search text is not found anywhere, unlike with std::string::find, which would
    // report the start.
    EXPECT_EQ(Pos("", "abc"), 0u);
    EXPECT_EQ(Pos("x", "abc"), 0u);
    // Position 0 lies before the first character, so the search fails although an a stands at
    // position 1.
    EXPECT_EQ(Pos("a", "abc", 0), 0u);

    // Without flags just the first match is replaced and case matters.
    EXPECT_EQ(StringReplace("a-b-c", "-", "+", 0), "a+b-c");
    EXPECT_EQ(StringReplace("a-b-c", "-", "+", rfReplaceAll), "a+b+c");
    EXPECT_EQ(StringReplace("aXbxc", "x", "", rfReplaceAll | rfIgnoreCase), "abc");
    EXPECT_EQ(StringReplace("aXbxc", "x", "_", rfReplaceAll), "aXb_c");
    // Ignoring case covers Latin-1 too: the É at the start matches the é searched for.
    EXPECT_EQ(StringReplace("\xC3\x89t\xC3\xA9", "\xC3\xA9", "e", rfReplaceAll | rfIgnoreCase), "ete");
    // The first two letters become b and the search goes on behind them, where a single a remains.
    EXPECT_EQ(StringReplace("aaa", "aa", "b", rfReplaceAll), "ba"); // no overlapping matches
    // An empty pattern leaves the text as it is; taken as a match it would fit at each position
    // without moving on.
    EXPECT_EQ(StringReplace("abc", "", "x", rfReplaceAll), "abc");
    EXPECT_EQ(StringReplace("aa", "a", "aa", rfReplaceAll), "aaaa"); // replacements are not searched again
}

// The rows spell out the accepted form: leading spaces, at most one sign, an optional hexadecimal
// prefix ($, 0x or x in either case), then digits up to the very end. A tab in front or a blank
// behind is refused. Decimal input must fit the signed range, while hexadecimal may use all 32
// bits: $FFFFFFFF is 4294967295 unsigned and comes out as -1, but 2147483648 is refused.
TEST(Text, StrToIntTable) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"0", true, 0},
        {"12", true, 12},
        {" 12", true, 12},
        {"   -7", true, -7},
        {"+5", true, 5},
        {"$FF", true, 255},
        {"$ff", true, 255},
        {"0x10", true, 16},
        {"0X1a", true, 26},
        {"x10", true, 16},
        {"X10", true, 16},
        {"-$10", true, -16},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, std::numeric_limits<int32_t>::min()},
        {"$7FFFFFFF", true, 2147483647},
        {"$FFFFFFFF", true, -1}, // hexadecimal fills the whole 32 bits
        {"$80000000", true, std::numeric_limits<int32_t>::min()},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"$100000000", false, 0},
        {"99999999999999999999", false, 0},
        {"12 ", false, 0},
        {"\t12", false, 0},
        {"-", false, 0},
        {"+", false, 0},
        {"", false, 0},
        {" ", false, 0},
        {"$", false, 0},
        {"0x", false, 0},
        {"1.5", false, 0},
        {"12a", false, 0},
        {"$G", false, 0},
        {"--1", false, 0},
        {"- 1", false, 0},
        {"1e3", false, 0},
    };
    for (const auto& c : cases) {
        // No row expects 12345, so finding it afterwards shows that a failed conversion left the
        // output alone.
        int32_t v = 12345;
        EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
            EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
        } else {
            EXPECT_EQ(v, 12345) << "value changed on failure for " << c.text;
            EXPECT_EQ(StrToIntDef(c.text, -99), -99) << c.text;
        }
    }
}

TEST(Text, StrToIntErrorMessage) {
    try {
        // The message quotes the input unchanged, so the trailing blank that caused the refusal
        // stays visible.
        StrToInt("12 ");
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'12 ' is not a valid integer value");
    }
    try {
        // This is one more than the largest signed 64-bit value. The wording is the same as for
        // the 32-bit conversion.
        StrToInt64("9223372036854775808");
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'9223372036854775808' is not a valid integer value");
    }
    EXPECT_THROW(StrToUInt64("-1"), EConvertError);
}

// The same form as for 32 bits with wider limits: $FFFFFFFF now fits as the positive 4294967295,
// and it takes sixteen F digits to reach -1. A seventeenth hexadecimal digit is refused.
TEST(Text, StrToInt64AndUInt64) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
        {" $FFFFFFFF", true, 4294967295LL},
        {"$FFFFFFFFFFFFFFFF", true, -1},
        {"0x7fffffffffffffff", true, std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"$10000000000000000", false, 0},
        {"", false, 0},
        {"1 ", false, 0},
    };
    for (const auto& c : cases) {
        int64_t v = 0;
        EXPECT_EQ(TryStrToInt64(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        } else {
            EXPECT_EQ(StrToInt64Def(c.text, 42), 42) << c.text;
        }
    }
    uint64_t u = 0;
    EXPECT_TRUE(TryStrToUInt64("18446744073709551615", u));
    EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(TryStrToUInt64("18446744073709551616", u));
    EXPECT_EQ(StrToUInt64("$FF"), 255u);
    // A minus sign is not refused as such: -0 gives 0, whereas -1 raises above because its value
    // has no unsigned form.
    EXPECT_EQ(StrToUInt64("-0"), 0u);
}

// The words are matched without regard to case, and a number counts as true unless it is zero, as
// 42 and -1 show. A leading blank is refused here, although the integer conversions skip it.
TEST(Text, Booleans) {
    struct Case {
        const char* text;
        bool ok;
        bool value;
    } cases[] = {
        {"True", true, true}, {"true", true, true},    {"FALSE", true, false}, {"0", true, false},
        {"-1", true, true},   {"1", true, true},       {"42", true, true},     {"yes", false, false},
        {"", false, false},   {" True", false, false},
    };
    for (const auto& c : cases) {
        bool v = false;
        EXPECT_EQ(TryStrToBool(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    EXPECT_TRUE(StrToBoolDef("nope", true));
    try {
        StrToBool("nope");
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'nope' is not a valid boolean value");
    }
    // The short form uses -1 for true, and the second argument selects words instead. TryStrToBool
    // reads both forms back.
    EXPECT_EQ(BoolToStr(true), "-1");
    EXPECT_EQ(BoolToStr(false), "0");
    EXPECT_EQ(BoolToStr(true, true), "True");
    EXPECT_EQ(BoolToStr(false, true), "False");
}

// Unlike the integer conversions, this one accepts blanks at both ends. Digits on one side of the
// point are enough, but a lone point or an exponent without digits is not. A value too small
// becomes 0, while one too large is refused, and so are inf, nan and hexadecimal floats, which the
// C library's strtod would take.
TEST(Text, StrToFloatTable) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"1.5", true, 1.5},  {" -2.25 ", true, -2.25}, {"+3", true, 3},         {".5", true, 0.5},
        {"5.", true, 5},     {"1e3", true, 1000},      {"1.5E-2", true, 0.015}, {"2e+2", true, 200},
        {"1e-400", true, 0}, {"0", true, 0},           {"", false, 0},          {"abc", false, 0},
        {"1,5", false, 0},   {"1e", false, 0},         {".", false, 0},         {"e5", false, 0},
        {"inf", false, 0},   {"nan", false, 0},        {"0x1p3", false, 0},     {"1e400", false, 0},
        {"1.2.3", false, 0}, {"1 2", false, 0},        {"--1", false, 0},
    };
    for (const auto& c : cases) {
        double v = -77;
        EXPECT_EQ(TryStrToFloat(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
    EXPECT_DOUBLE_EQ(StrToFloatDef("x", 2.5), 2.5);
    try {
        StrToFloat("1,5");
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'1,5' is not a valid floating point value");
    }
}

// Values are rounded to 15 significant digits, so 0.1 + 0.2, stored as about 0.30000000000000004,
// prints as 0.3. Fixed notation holds from 0.0001 up to 15 digits before the point; 1e15 would
// need 16 and switches to an exponent, written without plus sign or padding. The text need not
// give back the same double: the largest one is rounded up to a text above its own value.
TEST(Text, FloatToStrGeneralFormat) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {-2.75, "-2.75"},
        {100, "100"},
        {1e20, "1E20"},
        {1.5e-5, "1.5E-5"},
        {0.0001, "0.0001"},
        {0.00001, "1E-5"},
        {123456789012345.0, "123456789012345"},
        {1e15, "1E15"},
        {1.0 / 3.0, "0.333333333333333"},
        {2.0 / 3.0, "0.666666666666667"},
        {0.1 + 0.2, "0.3"},
        {-1.25e-10, "-1.25E-10"},
        {1.7976931348623157e308, "1.79769313486232E308"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
        {std::nan(""), "NAN"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FloatToStr(c.value), c.text) << c.value;
}

TEST(Text, IntegerTexts) {
    EXPECT_EQ(IntToStr(0), "0");
    EXPECT_EQ(IntToStr(-42), "-42");
    // The smallest value has no positive counterpart in 64 signed bits, so it cannot be printed by
    // negating it first.
    EXPECT_EQ(IntToStr(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(UIntToStr(std::numeric_limits<uint64_t>::max()), "18446744073709551615");

    // The second argument is the least number of digits: shorter values are padded with zeros.
    EXPECT_EQ(IntToHex(255, 2), "FF");
    EXPECT_EQ(IntToHex(255, 4), "00FF");
    EXPECT_EQ(IntToHex(0x1234, 1), "1234"); // never cut
    EXPECT_EQ(IntToHex(0), "00000000");
    // A negative number shows its two's complement at the width of its type, 8 digits for int and
    // 16 for int64_t, so the argument's type decides the length.
    EXPECT_EQ(IntToHex(-1, 2), "FFFFFFFF");
    EXPECT_EQ(IntToHex(int64_t{-1}), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(IntToHex(int64_t{0xABC}, 4), "0ABC");
    EXPECT_EQ(IntToHex(uint64_t{0xDEADBEEFCAFE}, 0), "DEADBEEFCAFE");
    EXPECT_EQ(IntToHex(uint32_t{0xFFFFFFFF}), "FFFFFFFF");
}

TEST(Text, QuotingRoundTrip) {
    EXPECT_EQ(QuotedStr("it's"), "'it''s'");
    EXPECT_EQ(QuotedStr(""), "''");
    EXPECT_EQ(QuotedStr("a\"b", '"'), "\"a\"\"b\"");
    EXPECT_EQ(DequotedStr("'it''s'"), "it's");
    EXPECT_EQ(DequotedStr("''"), "");
    EXPECT_EQ(DequotedStr("plain"), "plain");
    EXPECT_EQ(DequotedStr("'open"), "'open"); // no closing quote: left as it is
    // Reading ends at the first quote that is not doubled, and what follows it is dropped.
    EXPECT_EQ(DequotedStr("'a'rest"), "a");
    EXPECT_EQ(DequotedStr("\"x\"\"y\"", '"'), "x\"y");
    // These texts include a lone quote and a pair of them, where doubling matters most: a single
    // quote becomes four, two around it and two for itself.
    for (const char* s : {"", "x", "''", "a'b'c", "'"})
        EXPECT_EQ(DequotedStr(QuotedStr(s)), s) << s;
    EXPECT_EQ(StringOfChar('-', 3), "---");
    EXPECT_EQ(StringOfChar('-', 0), "");
}

// Every length on both sides of the word-at-a-time scan, a break at every place, and the octets that
// lie next to a break's value or share its low bits (0x0c, 0x0e, 0x8d, 0x8a, 0x80, 0xff) never taken
// for one.
TEST(Text, LineBreakFoundAtEveryPlaceOfEveryLength) {
    const std::string nearMisses = std::string("\x0c\x0e\x8d\x8a\x80\xff\x01\x09", 8);
    // Up to 80 octets cover several machine words with all possible remainders, so both the word
    // loop and the tail behind it are reached.
    for (size_t n = 0; n <= 80; ++n) {
        std::string clean(n, 'a');
        for (size_t i = 0; i < n; ++i)
            clean[i] = nearMisses[(i * 7 + n) % nearMisses.size()];
        EXPECT_FALSE(HasLineBreak(clean)) << n;
        for (size_t at = 0; at < n; ++at)
            for (const char c : {'\r', '\n', '\0'}) {
                // A fresh copy for each place and octet keeps exactly one break in the text, so an
                // earlier one cannot hide a miss.
                std::string text = clean;
                text[at] = c;
                // NUL counts as a break as well. The octet is printed as a number because the
                // character itself would garble the message.
                EXPECT_TRUE(HasLineBreak(text)) << n << " " << at << " " << int(c);
            }
    }
}
