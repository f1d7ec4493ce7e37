/*
 * These tests run tables of inputs through the text, number, list and file-age helpers. Two
 * conventions run through them: positions in a text start at 1 with 0 for not found, while indexes
 * into arrays and lists start at 0 with -1 for not found. Helpers that edit a text in place get a
 * fresh copy for each case. The splitting tests also read numbers back from the list's object
 * slots, where the splitter stores the position of each piece.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DateTime.h"
#include "StringList.h"
#include "jovNetGlobal.h"

using namespace jov;

// The text before the first delimiter is returned, and with deleteFetched that text and the
// delimiter are cut from the input. Without a match the whole input is the result and, if deletion
// is on, nothing remains. An empty delimiter counts as no match.
TEST(GlobalText, ExtractToDelimiter) {
    const struct {
        const char* input;
        const char* delimiter;
        bool deleteFetched, caseSensitive;
        const char* result;
        const char* rest;
    } cases[] = {
        {"a=b", "=", true, true, "a", "b"},
        {"a=b", "=", false, true, "a", "a=b"},
        {"ab", "=", true, true, "ab", ""},
        {"ab", "=", false, true, "ab", "ab"},
        {"=b", "=", true, true, "", "b"},
        {"a=", "=", true, true, "a", ""},
        {"a=b=c", "=", true, true, "a", "b=c"},
        {"", "=", true, true, "", ""},
        {"GET / HTTP/1.1\r\nHost: x", "\r\n", true, true, "GET / HTTP/1.1", "Host: x"},
        {"keyXYZval", "xyz", true, false, "key", "val"},
        {"keyXYZval", "xyz", true, true, "keyXYZval", ""},
        {"a=b", "", true, true, "a=b", ""},
    };
    for (const auto& c : cases) {
        // A fresh copy, because the function changes the string it is given.
        std::string input = c.input;
        EXPECT_EQ(ExtractToDelimiter(input, c.delimiter, c.deleteFetched, c.caseSensitive), c.result)
            << c.input;
        EXPECT_EQ(input, c.rest) << c.input;
    }
}

// The start limits where a match may begin, but the result still counts from the beginning of the
// text: "bc" in "abcbc" from 3 is found at 4. In "abc" from 3 it is not found, since that match
// begins at 2. A start below 1 acts as 1.
TEST(GlobalText, FindTextFrom) {
    const struct {
        const char *sub, *text;
        int start, expected;
    } cases[] = {
        {"b", "abcb", 1, 2},   {"b", "abcb", 0, 2}, {"b", "abcb", -5, 2}, {"b", "abcb", 3, 4},
        {"b", "abcb", 4, 4},   {"b", "abcb", 5, 0}, {"", "abc", 1, 0},    {"a", "", 1, 0},
        {"abcd", "abc", 1, 0}, {"bc", "abc", 3, 0}, {"c", "abc", 3, 3},   {"bc", "abcbc", 3, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindTextFrom(c.sub, c.text, c.start), c.expected)
            << c.sub << " in " << c.text << " @" << c.start;
}

// Matching goes on behind each replaced piece in the original text. In "ababa" the first "aba"
// becomes "x" and only "ba" is left, so the second, overlapping "aba" is not found. For the same
// reason "a" replaced by "aa" does not run forever.
TEST(GlobalText, ReplaceAllOccurrences) {
    const struct {
        const char *text, *oldText, *newText, *expected;
    } cases[] = {
        {"aXbXc", "X", "Y", "aYbYc"},                                // same length: in place
        {"aXbXc", "X", "YY", "aYYbYYc"},                             // longer
        {"aXbXc", "X", "", "abc"},                                   // shorter
        {"aaaa", "aa", "bb", "bbbb"},    {"aaa", "aa", "bb", "bba"}, // overlapping occurrences: left to right
        {"abb", "ab", "aa", "aab"},                                  // a replacement never matches again
        {"ababa", "aba", "x", "xba"},    {"a", "a", "aa", "aa"},     // the new text holds the old one
        {"AxA", "a", "b", "AxA"},                                    // case-sensitive
        {"abc", "", "x", "abc"},         {"", "a", "b", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplaceAllOccurrences(c.text, c.oldText, c.newText), c.expected)
            << c.text << ": " << c.oldText << " -> " << c.newText;

    EXPECT_EQ(ReplaceFirstOccurrence("aXbXc", "X", "YY"), "aYYbXc");
    EXPECT_EQ(ReplaceFirstOccurrence("abc", "x", "YY"), "abc");
    // Pairs apply in order, each to the result of the one before.
    EXPECT_EQ(ReplaceAllInList("ab", {"a", "b"}, {"b", "c"}), "cc");
    // Each old text needs its partner, so lists of different length are refused.
    EXPECT_THROW(ReplaceAllInList("ab", {"a", "b"}, {"b"}), EAssertionFailed);
}

// Case folding covers letters such as E-acute as well as a to z. The prefix and suffix checks take
// the text first, accept an empty prefix or suffix, and are false when it is longer than the text.
TEST(GlobalText, ComparisonsIgnoringCaseFoldLatin1) {
    EXPECT_TRUE(TextEqualsNoCase("Keep-Alive", "keep-alive"));
    EXPECT_TRUE(TextEqualsNoCase("\xC3\x89"
                                 "COLE",
                                 "\xC3\xA9"
                                 "cole")); // E-acute
    EXPECT_FALSE(TextEqualsNoCase("a", "ab"));
    EXPECT_TRUE(StartsWithNoCase("Content-Type", "content-"));
    EXPECT_FALSE(StartsWithNoCase("ab", "abc"));
    EXPECT_TRUE(StartsWithNoCase("abc", ""));
    EXPECT_TRUE(StartsWithNoCase("", ""));
    EXPECT_FALSE(StartsWithNoCase("xabc", "abc"));
    EXPECT_TRUE(EndsWithNoCase("index.HTML", ".html"));
    EXPECT_FALSE(EndsWithNoCase("ml", ".html"));
    EXPECT_TRUE(EndsWithNoCase("abc", ""));
    EXPECT_EQ(LowerCaseText("\xC3\x80"
                            "BC"),
              "\xC3\xA0"
              "bc");

    // The last argument asks for an exact match: "post" finds "POST" at index 1 only when it is
    // false.
    EXPECT_EQ(IndexInTextArray("post", {"GET", "POST", "PUT"}, false), 1);
    EXPECT_EQ(IndexInTextArray("post", {"GET", "POST", "PUT"}, true), -1);
    // With duplicates the first index is returned.
    EXPECT_EQ(IndexInTextArray("PUT", std::vector<std::string>{"GET", "PUT", "PUT"}), 1);
    EXPECT_EQ(IndexInTextArray("x", std::vector<std::string>{}), -1);
    EXPECT_EQ(IndexOfCharInArray('b', "abc"), 1);
    EXPECT_EQ(IndexOfCharInArray('z', "abc"), -1);
}

TEST(GlobalText, CharactersAtPositions) {
    // Two positions are involved: the argument is a place in the text, the result the place of
    // that character in the set. The ";" at 2 is first in the set, the "," in the next line
    // second.
    EXPECT_EQ(IndexOfCharInSet("a;b", 2, ";,"), 1);
    EXPECT_EQ(IndexOfCharInSet("a,b", 2, ";,"), 2);
    EXPECT_EQ(IndexOfCharInSet("ab", 1, ";,"), 0);
    EXPECT_EQ(IndexOfCharInSet("ab", 3, ";,"), 0);
    EXPECT_TRUE(IsCharInSet("a b", 2, " \t"));
    EXPECT_FALSE(IsCharInSet("a b", 4, " \t"));
    EXPECT_TRUE(CharAtEquals("ab", 2, 'b'));
    EXPECT_FALSE(CharAtEquals("ab", 3, 'b'));
    // A position past the end is a plain "no", as the calls above show, but one below 1 is a
    // caller's mistake and raises.
    for (int position : {0, -1}) {
        try {
            CharAtEquals("ab", position, 'a');
            FAIL() << "no exception";
        } catch (const ENetException& e) {
            EXPECT_EQ(e.Message(), "Invalid ACharPos");
        }
        EXPECT_THROW(IndexOfCharInSet("ab", position, "a"), ENetException);
    }

    // The result is the smaller of count and length - index + 1, with -1 for no limit. For "abc",
    // count 5 at index 3 gives 1, and index 4 is just past the end and gives 0.
    const struct {
        int count, index, expected;
    } available[] = {{-1, 1, 3}, {2, 2, 2}, {5, 3, 1}, {1, 4, 0}, {0, 1, 0}};
    for (const auto& c : available)
        EXPECT_EQ(CharsAvailable("abc", c.count, c.index), c.expected);
    EXPECT_THROW(CharsAvailable("abc", 1, 0), EAssertionFailed);

    // An index outside the text deletes nothing and raises nothing, unlike the character checks
    // above. A count that is too large stops at the end: 10 from index 5 removes "ef".
    const struct {
        int index, count;
        const char* expected;
    } deletes[] = {{2, 3, "aef"},    {5, 10, "abcd"},  {0, 2, "abcdef"},
                   {7, 1, "abcdef"}, {1, 0, "abcdef"}, {6, 1, "abcde"}};
    for (const auto& c : deletes) {
        std::string text = "abcdef";
        DeleteChars(text, c.index, c.count);
        EXPECT_EQ(text, c.expected) << c.index << "," << c.count;
    }
}

TEST(GlobalText, NumberTexts) {
    EXPECT_TRUE(IsIntegerText("123"));
    EXPECT_TRUE(IsIntegerText("-5"));
    // The dollar sign is the Pascal prefix for hexadecimal numbers.
    EXPECT_TRUE(IsIntegerText("$FF"));
    EXPECT_TRUE(IsIntegerText("9223372036854775807"));
    // One more than the largest 64-bit value, so the range is checked and not just the characters.
    EXPECT_FALSE(IsIntegerText("9223372036854775808"));
    EXPECT_FALSE(IsIntegerText("12 "));
    EXPECT_FALSE(IsIntegerText(""));
    EXPECT_FALSE(IsIntegerText("1.5"));

    // Parsing ignores blanks around the number, whereas IsIntegerText rejects "12 ". A text can
    // therefore fail that check and still be parsed.
    EXPECT_EQ(ParseInt(" 42 "), 42);
    EXPECT_THROW(ParseInt("x"), EConvertError);
    // Well formed, but beyond the 32-bit maximum of 2147483647, so it raises like a malformed
    // number.
    EXPECT_THROW(ParseInt("3000000000"), EConvertError);
    EXPECT_EQ(ParseIntDef("x", 7), 7);
    EXPECT_EQ(ParseIntDef("\t-8 ", 7), -8);
    EXPECT_EQ(ParseInt64("  9000000000 "), 9000000000LL);
    EXPECT_THROW(ParseInt64("9000000000x"), EConvertError);
    EXPECT_EQ(ParseInt64Def("", -1), -1);

    EXPECT_TRUE(AllDecimalDigits("123"));
    EXPECT_FALSE(AllDecimalDigits("12a"));
    // The arguments are count and start: two characters from position 1 are "12", and the letter
    // is not looked at.
    EXPECT_TRUE(AllDecimalDigits("12a", 2, 1));
    EXPECT_FALSE(AllDecimalDigits(""));
    EXPECT_FALSE(AllDecimalDigits("123", 1, 4)); // empty range
    EXPECT_FALSE(AllOctalDigits("0178"));
    EXPECT_TRUE(AllOctalDigits("0178", 3, 1));
    EXPECT_TRUE(AllHexDigits("09afAF"));
    EXPECT_FALSE(AllHexDigits("0g"));
    EXPECT_TRUE(IsHexDigitChar('f'));
    EXPECT_FALSE(IsHexDigitChar('G'));
    EXPECT_TRUE(IsOctalDigit('7'));
    EXPECT_FALSE(IsOctalDigit('8'));

    EXPECT_EQ(OctalTextToInt64("17"), 15);
    // 7 * 64 + 7 * 8 + 7 = 511; the leading zero adds nothing.
    EXPECT_EQ(OctalTextToInt64("0777"), 511);
    EXPECT_EQ(OctalTextToInt64(""), 0);
    EXPECT_EQ(OctalTextToInt64("1000000000000000000000"), INT64_MIN); // 8^21 = 2^63 wraps, no overflow trap

    EXPECT_EQ(IntMin(3, -2), -2);
    EXPECT_EQ(Int64Max(INT64_MIN, 5), 5);
    EXPECT_EQ(ChooseText(false, "yes", "no"), "no");
    EXPECT_EQ(ChooseInt(true, 1, 2), 1);
}

TEST(GlobalText, TrailingPathDelimiter) {
    EXPECT_EQ(WithTrailingPathDelimiter("/tmp"), "/tmp/");
    EXPECT_EQ(WithTrailingPathDelimiter("/tmp/"), "/tmp/");
    // An empty path becomes the root directory, so a caller that means the current directory must
    // handle the empty text itself.
    EXPECT_EQ(WithTrailingPathDelimiter(""), "/");
}

namespace {

// A list line with the number kept in its object slot. The type is intptr_t because the number is
// stored in place of a pointer.
struct TLine {
    std::string text;
    intptr_t position;
    bool operator==(const TLine&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// TLine. Without it a failure would not show lines in this readable form.
void PrintTo(const TLine& line, std::ostream* os) {
    *os << "'" << line.text << "'@" << line.position;
}

// Turns each object pointer back into the number it carries. These pointers refer to no object and
// must never be dereferenced.
std::vector<TLine> LinesOf(TStringList& list) {
    std::vector<TLine> lines;
    for (int i = 0; i < list.Count(); ++i)
        lines.push_back({list.Strings(i), reinterpret_cast<intptr_t>(list.Objects(i))});
    return lines;
}

} // namespace

// Empty pieces are dropped: "a,b,,c" gives three lines, with c at 6. With trim, blanks before the
// first piece are skipped, so a in " a , b " is at 2, but a later piece keeps the position right
// after its delimiter: b is reported at 5 although the letter stands at 6.
TEST(GlobalStrings, SplitByDelimiter) {
    const struct {
        const char* text;
        bool trim;
        const char* delimiter;
        std::vector<TLine> lines; // with the pieces' positions
    } cases[] = {
        {"a,b,,c", false, ",", {{"a", 1}, {"b", 3}, {"c", 6}}},
        {",a,", false, ",", {{"a", 2}}},
        {" a , b ", false, ",", {{" a ", 1}, {" b ", 5}}},
        {" a , b ", true, ",", {{"a", 2}, {"b", 5}}},
        {"a, ,b", true, ",", {{"a", 1}, {"", 3}, {"b", 5}}}, // blanks are a piece, added trimmed
        {"  ,a", true, ",", {{"a", 4}}},
        {"   ", true, ",", {}},
        {"", false, ",", {}},
        {"a::b:c", false, "::", {{"a", 1}, {"b:c", 4}}},
        {"gzip, deflate", true, " ", {{"gzip,", 1}, {"deflate", 7}}},
        {"a,b", false, "", {{"a,b", 1}}},
    };
    for (const auto& c : cases) {
        TStringList list;
        // The old line must be gone afterwards, which shows that the list is emptied first.
        list.Add("old");
        SplitByDelimiter(c.text, &list, c.trim, c.delimiter, true);
        EXPECT_EQ(LinesOf(list), c.lines) << "'" << c.text << "' trim=" << c.trim;

        // Without positions the lines are the same and carry no objects.
        TStringList plain;
        SplitByDelimiter(c.text, &plain, c.trim, c.delimiter);
        // This check is fatal because the loop below uses the same index for c.lines.
        ASSERT_EQ(plain.Count(), static_cast<int>(c.lines.size()));
        for (int i = 0; i < plain.Count(); ++i) {
            EXPECT_EQ(plain.Strings(i), c.lines[i].text);
            EXPECT_EQ(plain.Objects(i), nullptr);
        }
    }
}

TEST(GlobalStrings, SplitByDelimiterChangesTheListOnce) {
    TStringList list;
    int changes = 0;
    // Clearing the list and adding three lines could notify several times. One notification shows
    // that they are grouped into one update, and the count of 0 below that this update was closed
    // again.
    list.OnChange = [&](TObject*) { ++changes; };
    SplitByDelimiter("a,b,c", &list, false, ",");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(list.UpdateCount(), 0);
    EXPECT_THROW(SplitByDelimiter("a", nullptr, false, ","), EAssertionFailed);
}

TEST(GlobalStrings, NameValueLines) {
    TStringList list;
    AddNameValue(&list, "Content-Type", "text/html");
    TObject marker;
    AddNameValueObject(&list, "Host", "example.com=1", &marker);
    // Differs from the line before only in case, so the exact search and the one that ignores case
    // have different answers.
    AddNameValue(&list, "host", "second");
    EXPECT_EQ(list.Strings(0), "Content-Type=text/html");
    EXPECT_EQ(list.Objects(1), &marker);
    // Just the first separator divides name from value, so a value may contain "=" itself.
    EXPECT_EQ(ValueAtIndex(&list, 1), "example.com=1");
    EXPECT_EQ(ValueAtIndex(&list, 0), "text/html");

    // The list ignores case; asking for an exact match searches by name instead.
    EXPECT_EQ(IndexOfNameWithCase(&list, "HOST", false), 1);
    EXPECT_EQ(IndexOfNameWithCase(&list, "host", true), 2);
    EXPECT_EQ(IndexOfNameWithCase(&list, "HOST", true), -1);
    EXPECT_EQ(IndexOfNameWithCase(&list, "Missing", false), -1);
    // The list's own setting is reversed, yet the answers stay the same: the argument decides, not
    // the list.
    list.SetCaseSensitive(true);
    EXPECT_EQ(IndexOfNameWithCase(&list, "host", true), 2);
    EXPECT_EQ(IndexOfNameWithCase(&list, "HOST", false), 1);
    EXPECT_EQ(IndexOfNameWithCase(&list, "Content-type", false), 0);

    // The separator is read when a line is added, so this affects the new line and leaves the text
    // of the earlier ones alone.
    list.NameValueSeparator = ':';
    AddNameValue(&list, "X", "y");
    EXPECT_EQ(list.Strings(3), "X:y");
}

TEST(GlobalFiles, FileAgeOrZero) {
    char path[] = "/tmp/ghfileageXXXXXX";
    // mkstemp creates the file and returns it open, so the descriptor is closed at once; only the
    // file itself is needed.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // 2001-09-09 01:46:40 UTC.
    const timespec times[2] = {{1000000000, 0}, {1000000000, 250000000}};
    // The first entry is the access time, the second the modification time. Only the second has
    // the quarter second, so the 250 ms expected below prove that the modification time is used
    // and its fraction kept.
    ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
    const TDateTime age = FileAgeOrZero(path);
    EXPECT_EQ(DateTimeToUnixMs(age, false), 1000000000250LL);
    // The age is local time, so it is converted before the comparison with days counted from the
    // Unix epoch. The tolerance of 1e-8 days is a little under a millisecond.
    EXPECT_NEAR(LocalToUTC(age), UnixDateDelta + 1000000000.25 / SecsPerDay, 1e-8);
    unlink(path);

    // The file has just been removed, so a missing file gives 0 and no exception.
    EXPECT_EQ(FileAgeOrZero(path), 0);
    EXPECT_EQ(FileAgeOrZero(""), 0);
    EXPECT_EQ(FileAgeOrZero("/tmp"), 0); // not a file
}
