/*
 * Checks the UTF-8, UTF-16, Windows-1252 and Latin-1 converters against fixed strings: round
 * trips, malformed input and characters the target set lacks.
 */
#include <gtest/gtest.h>

#include "Unicode.h"

using namespace jov;

TEST(Unicode, UTF8RoundTripWithSurrogatePairs) {
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // A, e-acute, euro, emoji
    const auto wide = UTF8ToUTF16(text);
    ASSERT_EQ(wide.size(), 5u);
    // U+1F600 less 0x10000 is 0xF600; its upper ten bits (0x3D) give 0xD83D and its lower ten
    // (0x200) give 0xDE00.
    EXPECT_EQ(wide[3], 0xD83D);
    EXPECT_EQ(wide[4], 0xDE00);
    EXPECT_EQ(UTF16ToUTF8(wide), text);
    EXPECT_EQ(UTF16Length(text), 5u);
}

TEST(Unicode, InvalidInputBecomesReplacementCharacter) {
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"\xFF", u"\uFFFD"},
        {"\xC3", u"\uFFFD"},                 // truncated
        {"\xC0\xAF", u"\uFFFD\uFFFD"},       // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"}, // encoded surrogate
        {"a\x80z", u"a\uFFFDz"},
    };
    for (const auto& c : cases) EXPECT_EQ(UTF8ToUTF16(c.in), c.out) << c.in;
    const char16_t lone[] = {u'x', 0xD800, u'y'};
    EXPECT_EQ(UTF16ToUTF8(lone, 3), "x\xEF\xBF\xBDy");
}

TEST(Unicode, Windows1252) {
    // Windows-1252 assigns no character to 0x81, so it is expected to come through as U+0081,
    // encoded C2 81.
    EXPECT_EQ(Win1252ToUTF8("\x80\xE9\x81"), "\xE2\x82\xAC\xC3\xA9\xC2\x81");
    EXPECT_EQ(UTF8ToWin1252("\xE2\x82\xAC\xC3\xA9\xE4\xB8\xAD"), "\x80\xE9?");
    EXPECT_EQ(UTF8ToLatin1("\xC3\xA9\xE2\x82\xAC"), "\xE9?");
}
