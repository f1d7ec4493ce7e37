/*
 * Checks a header list that stores a message head as raw lines and interprets them when they are
 * read. The tests load a head with SetText or build one with AddValue and SetValue, read it back
 * through Values, Params or IndexOfName, and compare the stored lines to see what a write did to
 * its neighbours. UnfoldLines governs whether reading joins continuation lines, FoldLines whether
 * writing breaks long values. Lookups ignore letter case, and positions are raw line numbers, so
 * continuation lines count towards them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StringList.h"
#include "jovNetHeaderList.h"
#include "TestSupport.h"

using namespace jov;

namespace {

// A received head with a folded value, a repeated header, a header whose value holds the separator, a
// continuation line with a tab and a line without separator.
const char* const kReceived = "Host: example.test\r\n"
                              "X-Folded: first part,\r\n"
                              "  second part\r\n"
                              "\tthird part\r\n"
                              "Set-Cookie: a=1\r\n"
                              "Set-Cookie: b=2; Path=/\r\n"
                              "Location: http://other.test:8080/x\r\n"
                              "garbage line\r\n"
                              "set-cookie: c=3\r\n";

} // namespace

TEST(NetHeaderListTest, ReceivedLinesReadByNameAndRoundTrip) {
    TNetHeaderList h(QuoteHTTP);
    h.SetText(kReceived);
    // Taken before the first lookup, so the comparison at the end would catch a read that rewrites
    // or joins the stored lines.
    const std::vector<std::string> before = test::LinesOf(h);

    EXPECT_EQ(h.Values("host"), "example.test");
    // The line break and the leading blanks or tab of a continuation become one space: "first
    // part," + " " + "second part" + " " + "third part".
    EXPECT_EQ(h.Values("X-Folded"), "first part, second part third part");
    // Of several headers with the same name, Values gives the first; the others are reached
    // through Extract.
    EXPECT_EQ(h.Values("Set-Cookie"), "a=1");
    EXPECT_EQ(h.Values("Location"), "http://other.test:8080/x");
    EXPECT_EQ(h.Values("Missing"), "");
    EXPECT_EQ(h.IndexOfName("SET-COOKIE"), 4);
    EXPECT_EQ(h.IndexOfName("Missing"), -1);
    EXPECT_EQ(h.Names(1), "X-Folded");
    EXPECT_EQ(h.Names(2), "");
    EXPECT_EQ(h.Names(7), "");

    TStringList cookies;
    h.Extract("Set-Cookie", &cookies);
    // The third cookie is spelled "set-cookie" in the head and is still collected, in line order.
    EXPECT_EQ(test::LinesOf(cookies), (std::vector<std::string>{"a=1", "b=2; Path=/", "c=3"}));
    h.Extract("Set-Cookie", nullptr); // no target: nothing happens

    // Continuation lines never count as headers of their own.
    TStringList std;
    std.Add("keep=me");
    h.ConvertToStdValues(&std);
    // The conversion appends, so "keep=me" stays in front. A line without separator is kept with
    // an empty name, which gives "=garbage line".
    EXPECT_EQ(test::LinesOf(std), (std::vector<std::string>{
                              "keep=me", "Host=example.test", "X-Folded=first part, second part third part",
                              "Set-Cookie=a=1", "Set-Cookie=b=2; Path=/", "Location=http://other.test:8080/x",
                              "=garbage line", "set-cookie=c=3"}));

    // Reading changes nothing; the text goes out as it came in.
    EXPECT_EQ(test::LinesOf(h), before);
    EXPECT_EQ(h.Text(), kReceived);

    // Copying into another header list keeps the raw lines, folds and duplicates included.
    TNetHeaderList copy(QuoteHTTP);
    copy.AddStrings(&h);
    EXPECT_EQ(copy.Text(), kReceived);
}

// Uses Values and IndexOfName as the reference for ValuesOf, with unfolding on and off, and then
// pins a few results so that a mistake shared by both ways still shows.
TEST(NetHeaderListTest, ValuesOfReadsManyNamesInOnePassAsValuesReadsEach) {
    // Repeated and differently cased names, blank and blank-only continuation lines, a value of blanks,
    // Latin-1 letters in a name (folded like any letter), a line without separator and a name that
    // is only part of another.
    const char* const head = "Content-Type: text/plain\r\n"
                             "content-type: text/html\r\n"
                             "X-Wrapped:   one  \r\n"
                             "   \r\n"
                             "\t two \r\n"
                             "X-Blank:    \r\n"
                             "Gr\xC3\xBC\xC3\x9F"
                             "e: hi\r\n"
                             "no separator here\r\n"
                             "Content: short\r\n"
                             "DATE: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                             "Set:Cookie: a\r\n"
                             ":no name\r\n"
                             "Short:\r\n";
    // Some names are a prefix or an extension of a name in the head ("Content-Typ", "Shorter"), so
    // a comparison that stops at the shorter length would fail. The literals are split after \x9F
    // because a hex escape swallows the hex digits that follow it, and "E" is one.
    const std::string_view names[] = {"Content-Type",
                                      "x-wrapped",
                                      "X-Blank",
                                      "GR\xC3\x9C\xC3\x9F"
                                      "E",
                                      "Content",
                                      "Date",
                                      "Missing",
                                      "",
                                      "Content-Typ",
                                      "Set",
                                      "Set:Cookie",
                                      "Set:",
                                      "short",
                                      "Shorter"};
    constexpr int count = static_cast<int>(std::size(names));
    for (const bool unfold : {true, false}) {
        TNetHeaderList h(QuoteHTTP);
        h.UnfoldLines = unfold;
        h.SetText(head);
        std::string values[count];
        int at[count];
        // The arrays run in parallel: values[k] and at[k] belong to names[k], so both need room
        // for count entries.
        h.ValuesOf(names, values, count, at);
        for (int k = 0; k < count; ++k) {
            EXPECT_EQ(values[k], h.Values(names[k])) << names[k] << (unfold ? " unfolded" : "");
            EXPECT_EQ(at[k], h.IndexOfName(names[k])) << names[k];
        }
        EXPECT_EQ(h.IndexOfName("Set"), 10);
        EXPECT_EQ(h.IndexOfName("Set:Cookie"), -1);
        EXPECT_EQ(h.IndexOfName("SHORT"), 12);
        EXPECT_EQ(values[0], "text/plain");
        // Leading blanks of a value are dropped. Trailing ones survive when the line stands alone,
        // but at a fold they merge with the break, and the blank-only line in between adds
        // nothing, which leaves "one two".
        EXPECT_EQ(values[1], unfold ? "one two" : "one  ");
        EXPECT_EQ(values[3], "hi");
        EXPECT_EQ(values[4], "short");
        EXPECT_EQ(values[6], "");
    }
}

// With unfolding off, a continuation is treated like a line without separator: it becomes an entry
// with an empty name and loses its leading blanks.
TEST(NetHeaderListTest, WithoutUnfoldingEachLineStandsAlone) {
    TNetHeaderList h(QuoteHTTP);
    h.UnfoldLines = false;
    h.SetText(kReceived);
    EXPECT_EQ(h.Values("X-Folded"), "first part,");
    TStringList std;
    h.ConvertToStdValues(&std);
    // Stops the test here if the list is too short for the indexes read below.
    ASSERT_GE(std.Count(), 4);
    EXPECT_EQ(std.Strings(1), "X-Folded=first part,");
    EXPECT_EQ(std.Strings(2), "=second part");
    EXPECT_EQ(std.Strings(3), "=third part");
}

TEST(NetHeaderListTest, EmptyValueRemovesOnlyTheFirstHeaderWithItsContinuations) {
    TNetHeaderList h(QuoteHTTP);
    h.SetText("A: 1\r\nX: one\r\n two\r\n three\r\nB: 2\r\nX: second\r\n");
    h.SetValue("x", "");
    EXPECT_EQ(test::LinesOf(h), (std::vector<std::string>{"A: 1", "B: 2", "X: second"}));
    // Removing a header that is not there must not add an empty one.
    h.SetValue("Missing", "");
    EXPECT_EQ(h.Count(), 3);
}

// Continuations left behind by a replacement would be read as part of the new value, giving "new
// two". This must hold whether or not the list folds what it writes.
TEST(NetHeaderListTest, ReplacingAFoldedValueDropsItsOldContinuations) {
    for (const bool fold : {true, false}) {
        SCOPED_TRACE(fold ? "folding" : "not folding");
        TNetHeaderList h(QuoteHTTP);
        h.FoldLines = fold;
        h.SetText("X: one\r\n two\r\nB: 2\r\n");
        h.SetValue("X", "new");
        EXPECT_EQ(test::LinesOf(h), (std::vector<std::string>{"X: new", "B: 2"}));
        EXPECT_EQ(h.Values("X"), "new");
        // A name not yet in the list is appended at the end, whereas the replaced header above
        // kept its place.
        h.SetValue("C", "3");
        EXPECT_EQ(test::LinesOf(h), (std::vector<std::string>{"X: new", "B: 2", "C: 3"}));
    }
}

TEST(NetHeaderListTest, LongValuesFoldAndReadBackAsOne) {
    struct Case {
        const char* value;
        size_t minLines;
    };
    const std::string longWords = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi "
                                  "omicron pi rho sigma tau upsilon phi chi psi omega alpha beta gamma delta "
                                  "epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho";
    const std::string commas = "a=1,b=2,c=3,d=4,e=5,f=6,g=7,h=8,i=9,j=10,k=11,l=12,m=13,n=14,o=15,p=16,"
                               "q=17,r=18,s=19,t=20,u=21,v=22,w=23,x=24,y=25,z=26";
    // The minimum follows from the length with "X-Long: " in front: the words make 8 + 211 = 219
    // characters, more than two lines of 78 can hold, and the comma list makes 8 + 120 = 128, more
    // than one line.
    const Case cases[] = {
        {"short value", 1},
        {longWords.c_str(), 3},
        {commas.c_str(), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TNetHeaderList h(QuoteMIME);
        EXPECT_EQ(h.FoldLength, 78);
        h.AddValue("X-Long", c.value);
        ASSERT_GE(static_cast<size_t>(h.Count()), c.minLines);
        for (int i = 0; i < h.Count(); ++i) {
            EXPECT_LE(h.Strings(i).size(), 78u) << h.Strings(i);
            if (i > 0) {
                // The leading blank marks a line as a continuation; without it the reader would
                // take it for a header of its own.
                EXPECT_EQ(h.Strings(i)[0], ' ');
            }
        }
        // A break after a comma reads back with a blank there; other breaks were blanks already.
        std::string readBack = h.Values("X-Long");
        // Drops a blank that follows a comma, so "a=1, b=2" compares as "a=1,b=2". The other two
        // values contain no comma and pass through unchanged.
        std::string squeezed;
        for (char ch : readBack) {
            if (!(ch == ' ' && !squeezed.empty() && squeezed.back() == ',')) squeezed += ch;
        }
        EXPECT_EQ(squeezed, c.value);
        // The comma list is left out because its breaks add blanks that the original value does
        // not have.
        if (std::string(c.value) != commas) {
            EXPECT_EQ(readBack, c.value);
        }

        // Writing a short value in place takes the whole folded header out.
        h.AddValue("Next", "n");
        // The result must stand before "Next", which shows that the header was replaced where it
        // was and not removed and appended.
        h.SetValue("X-Long", "short");
        EXPECT_EQ(test::LinesOf(h), (std::vector<std::string>{"X-Long: short", "Next: n"}));
    }
}

// The value is 601 characters long with a blank in the middle, so there is a place to fold, and it
// still stays on one line.
TEST(NetHeaderListTest, HttpListsNeverFold) {
    TNetHeaderList h(QuoteHTTP);
    const std::string value(300, 'v');
    h.AddValue("X", value + " " + value);
    ASSERT_EQ(h.Count(), 1);
    EXPECT_EQ(h.Values("X"), value + " " + value);
}

TEST(NetHeaderListTest, AddValueIgnoresEmptyTexts) {
    TNetHeaderList h(QuoteHTTP);
    h.AddValue("", "v");
    h.AddValue("N", "");
    h.SetValue("", "v");
    EXPECT_EQ(h.Count(), 0);
    // AddValue appends even when the name exists, unlike SetValue, which replaces the first match.
    h.AddValue("N", "1");
    h.AddValue("N", "2");
    EXPECT_EQ(test::LinesOf(h), (std::vector<std::string>{"N: 1", "N: 2"}));
}

TEST(NetHeaderListTest, ParametersFollowTheQuotingOfTheHeader) {
    struct Case {
        TNetHeaderQuotingType quoting;
        const char* header;
        const char* expected; // "p" of "v; p=a.b"
    };
    // "." ends a value under the RFC 822 rules but not under the MIME rules; the MIME headers of an
    // RFC 822 list read with MIME rules, the other headers of a MIME list with RFC 822 rules.
    const Case cases[] = {
        {QuoteRFC822, "Content-Type", "a.b"}, {QuoteRFC822, "content-disposition", "a.b"},
        {QuoteRFC822, "X-Other", "a"},        {QuoteMIME, "Content-Type", "a.b"},
        {QuoteMIME, "X-Other", "a"},          {QuoteHTTP, "X-Other", "a.b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.header) + " quoting " + std::to_string(c.quoting));
        TNetHeaderList h(c.quoting);
        // The list is empty, so SetValue adds the header that Params then reads.
        h.SetValue(c.header, "v; p=a.b");
        EXPECT_EQ(h.Params(c.header, "p"), c.expected);
    }
}

TEST(NetHeaderListTest, WritingParametersAndAllParams) {
    TNetHeaderList h(QuoteHTTP);
    EXPECT_EQ(h.Params("Content-Type", "charset"), "");
    h.SetParams("Content-Type", "charset", "utf-8"); // no header: nothing to set it in
    EXPECT_EQ(h.Count(), 0);

    h.SetValue("Content-Type", "text/html");
    h.SetParams("Content-Type", "charset", "utf-8");
    EXPECT_EQ(h.Values("Content-Type"), "text/html; charset=utf-8");
    // A value with a blank is written in quotes; Params below returns it without them.
    h.SetParams("Content-Type", "boundary", "a b");
    EXPECT_EQ(h.Values("Content-Type"), "text/html; charset=utf-8; boundary=\"a b\"");
    EXPECT_EQ(h.Params("content-type", "BOUNDARY"), "a b");
    EXPECT_EQ(h.AllParams("Content-Type"), "charset=utf-8; boundary=\"a b\"");
    // As with SetValue, an empty value removes the entry, here one parameter together with its
    // separator.
    h.SetParams("Content-Type", "charset", "");
    EXPECT_EQ(h.Values("Content-Type"), "text/html; boundary=\"a b\"");

    // Replaces everything after the main value "text/html", so the boundary set earlier goes away.
    h.SetAllParams("Content-Type", "q=1");
    EXPECT_EQ(h.Values("Content-Type"), "text/html; q=1");
    h.SetAllParams("Content-Type", "");
    EXPECT_EQ(h.Values("Content-Type"), "text/html");
    EXPECT_EQ(h.AllParams("Content-Type"), "");
    h.SetAllParams("Absent", "q=1");
    EXPECT_EQ(h.IndexOfName("Absent"), -1);
}

TEST(NetHeaderListTest, LineBreaksAndNulInNamesOrValuesAreRefused) {
    // The entry with the NUL passes its length, since a string built from the bare literal would
    // end after "a".
    const std::string bad[] = {"a\r\nEvil: 1", "a\nb", "a\rb", std::string("a\0b", 3), "\r\n"};
    for (const std::string& b : bad) {
        SCOPED_TRACE(testing::PrintToString(b));
        TNetHeaderList h(QuoteHTTP);
        h.SetText("Content-Type: text/plain\r\nX: 1\r\n");
        const std::string text = h.Text();
        EXPECT_THROW(h.SetValue("X", b), ENetInvalidHeaderText);
        EXPECT_THROW(h.SetValue(b, "v"), ENetInvalidHeaderText);
        EXPECT_THROW(h.AddValue("X", b), ENetInvalidHeaderText);
        EXPECT_THROW(h.AddValue(b, "v"), ENetInvalidHeaderText);
        EXPECT_THROW(h.SetParams("Content-Type", "charset", b), ENetInvalidHeaderText);
        EXPECT_THROW(h.SetParams("Content-Type", b, "v"), ENetInvalidHeaderText);
        // The text is checked before the header is looked up: without the bad value this call
        // would do nothing, as "Absent" is not in the list.
        EXPECT_THROW(h.SetParams("Absent", "p", b), ENetInvalidHeaderText);
        EXPECT_THROW(h.SetAllParams("Content-Type", b), ENetInvalidHeaderText);
        TStringList std;
        std.Add("Y=" + b);
        EXPECT_THROW(h.AddStdValues(&std), ENetInvalidHeaderText);
        // A refused call must leave the list untouched, so the check has to come before any
        // change.
        EXPECT_EQ(h.Text(), text);
    }
    try {
        TNetHeaderList h(QuoteHTTP);
        h.SetValue("X", "a\r\nb");
        FAIL() << "no exception";
    } catch (const ENetInvalidHeaderText& e) {
        EXPECT_EQ(std::string(e.Message()), "Invalid character (CR, LF or NUL) in header value");
    }
}

TEST(NetHeaderListTest, PlainListsConvertBothWays) {
    TStringList plain;
    plain.Add("Accept=text/html");
    plain.Add("X-Empty=");
    plain.Add("Via=1.1 a");
    TNetHeaderList h(QuoteHTTP);
    // "Name=value" entries turn into header lines. "X-Empty=" has no value and is skipped, just as
    // AddValue ignores an empty text.
    h.AddStrings(&plain);
    EXPECT_EQ(test::LinesOf(h), (std::vector<std::string>{"Accept: text/html", "Via: 1.1 a"}));

    TStringList target;
    target.Add("old=line");
    // AssignTo replaces what the target held, so "old=line" is gone, while ConvertToStdValues
    // appends.
    h.AssignTo(&target);
    EXPECT_EQ(test::LinesOf(target), (std::vector<std::string>{"Accept=text/html", "Via=1.1 a"}));
    TNetHeaderList other(QuoteHTTP);
    EXPECT_THROW(h.AssignTo(&other), EConvertError);
}
