/*
 * Checks text-protocol helpers through googletest: month, day and zone tables, date parsers,
 * header parameters and quoting, line folding, searching, path resolution, the HTML meta scan,
 * charset lookup and some system queries. Many tests walk a table of inputs and print the failing
 * input. Parsers that write through a reference often get a stale value first, so that a result
 * left untouched shows up as a failure. Dates are mostly compared as whole milliseconds, because
 * TDateTime arithmetic is floating point. Time zone, charset hook and locale variables are
 * process-wide, so tests that change them tie the change to a scope or undo it at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "DateTime.h"
#include "Exceptions.h"
#include "Streams.h"
#include "StringList.h"
#include "TestSupport.h"
#include "Text.h"
#include "jovNetCharsets.h"
#include "jovNetGlobalProtocols.h"

using namespace jov;

namespace {

// The true flag marks the value as already UTC, so the zone of the machine running the tests does
// not shift the result.
int64_t UtcSeconds(TDateTime dt) {
    return DateTimeToUnix(dt, true);
}

// Only encodes the given fields and applies no zone. The parser tests therefore also use it for
// wall-clock times as written in the text, before an offset is taken off. Left-out time fields are
// zero, so Utc(1994, 11, 6) is midnight.
TDateTime Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return EncodeDateTime(uint16_t(y), uint16_t(mo), uint16_t(d), uint16_t(h), uint16_t(mi), uint16_t(s),
                          uint16_t(ms));
}

// Whole milliseconds hide the tiny rounding differences that adding or subtracting a zone offset
// leaves in a TDateTime.
int64_t ToMs(TDateTime dt) {
    return DateTimeToMilliseconds(dt);
}

} // namespace

// ===== Tables =====

TEST(ProtocolTables, MonthTableShapeAndLookups) {
    int filled = 0;
    for (const auto& row : NetMonthNames)
        for (const auto& e : row) {
            // Rows may have unused cells; they are left out of the count.
            if (e.empty()) continue;
            ++filled;
            // Names must be stored in upper case. The lookups below pass mixed case, accented
            // letters included, so folding happens when a name is looked up.
            EXPECT_EQ(AnsiUpperCase(e), std::string(e)) << e;
        }
    // The row count and the number of filled cells together reveal a name lost or added when the
    // table is edited.
    EXPECT_EQ(NetMonthNameRowCount, 15);
    EXPECT_EQ(filled, 92);

    // Results run from 1 to 12, with 0 for no match. "Ma" and "Mars " must give 0: a name has to
    // match as a whole, and blanks around it are not trimmed.
    const std::pair<const char*, int> cases[] = {
        {"Jan", 1},       {"DECEMBER", 12}, {"may", 5}, {"Sept", 9},  {"j\u00e4n", 1},   {"M\u00e4rz", 3},
        {"Mai", 5},       {"Okt", 10},      {"ENO", 1}, {"mayo", 5},  {"Septiembre", 9}, {"AB", 4},
        {"Set", 9},       {"dic", 12},      {"MRT", 3}, {"Mei", 5},   {"Augustus", 8},   {"f\u00e9v", 2},
        {"ao\u00fbt", 8}, {"F\u00c9VR", 2}, {"Jui", 7}, {"AVG", 8},   {"Marec", 3},      {"Junji", 6},
        {"", 0},          {"Ma", 0},        {"Foo", 0}, {"Mars ", 0},
    };
    for (const auto& [name, month] : cases)
        EXPECT_EQ(MonthNumberOfName(name), month) << name;
}

TEST(ProtocolTables, DayNames) {
    // Days count from 1 for Sunday to 7 for Saturday, in any case. The table holds the short
    // forms, so the full word "Sunday" gives 0.
    EXPECT_EQ(DayNameIndex("sun"), 1);
    EXPECT_EQ(DayNameIndex("SAT"), 7);
    EXPECT_EQ(DayNameIndex("Wed"), 4);
    EXPECT_EQ(DayNameIndex("Sunday"), 0);
    EXPECT_EQ(DayNameIndex(""), 0);
}

TEST(ProtocolTables, ZoneTableShapeAndFirstMatchWins) {
    EXPECT_EQ(NetZoneCount, 245);
    EXPECT_EQ(NetZones[0].Name, "A");
    EXPECT_EQ(NetZones[NetZoneCount - 1].Name, "Z");
    // Names are folded to upper case before they go into the set, so two spellings that differ in
    // case count as one name: 245 rows less 23 repeats leaves 222.
    std::set<std::string> names;
    for (int i = 0; i < NetZoneCount; ++i) {
        names.insert(UpperCase(NetZones[i].Name));
        const auto o = NetZones[i].Offset;
        // An offset is a sign and four digits, such as "+0545". This has to be an ASSERT, since
        // the next check reads o[0], which an empty offset would not have.
        ASSERT_EQ(o.size(), 5u) << NetZones[i].Name;
        EXPECT_TRUE(o[0] == '+' || o[0] == '-');
    }
    EXPECT_EQ(names.size(), 222u); // 23 rows repeat an earlier name

    // Several zones share an abbreviation, and the row that comes first decides. Sorting the table
    // or dropping repeats can therefore change which offset a text gets. Unknown and empty names
    // give "-0000", not an empty text.
    EXPECT_EQ(ZoneOffsetText("CST"), "+1030");
    EXPECT_EQ(ZoneOffsetText("cst"), "+1030");
    EXPECT_EQ(ZoneOffsetText("IST"), "+0100");
    EXPECT_EQ(ZoneOffsetText("CHST"), "+1000");
    EXPECT_EQ(ZoneOffsetText("NPT"), "+0545");
    EXPECT_EQ(ZoneOffsetText("XYZ"), "-0000");
    EXPECT_EQ(ZoneOffsetText(""), "-0000");
}

// ===== Dates =====

// Expectations computed once with Python's email.utils, for forms where both agree.
TEST(InternetDate, MatchesReferenceParser) {
    struct Case {
        const char* Text;
        // Empty when the text must be refused; otherwise a decimal count of seconds for
        // std::stoll.
        const char* UnixSeconds;
    };
    static const Case cases[] = {
#include "InternetDateCases.inc"
    };
    for (const auto& c : cases) {
        std::string text = c.Text;
        // Starts at a value no case expects, so a failing parse that leaves dt alone is caught by
        // the check for 0.
        TDateTime dt = 123;
        const bool ok = ParseInternetDate(text, dt);
        if (std::string(c.UnixSeconds).empty()) {
            EXPECT_FALSE(ok) << c.Text;
            EXPECT_EQ(dt, 0) << c.Text;
            // Must skip the rest: std::stoll throws on an empty string.
            continue;
        }
        ASSERT_TRUE(ok) << c.Text;
        // A successful parse leaves the wall-clock time in dt and cuts text down to the zone.
        // Taking off the zone's offset gives UTC: 08:49:37 with "+0200" left over becomes
        // 06:49:37.
        EXPECT_EQ(UtcSeconds(dt - ZoneOffsetToTime(text)), std::stoll(c.UnixSeconds)) << c.Text;
    }
}

TEST(InternetDate, RemainderYearsAndMeridiem) {
    struct Case {
        const char* Text;
        // The time as written in the text, with the zone not yet applied.
        TDateTime Expected;
        // What the parser leaves in its text argument: the trimmed zone, or nothing when the date
        // is followed by none or a meridiem was read.
        const char* Rest;
    };
    // Short years are widened: 49 becomes 2049, 50 becomes 1950, and the three-digit 994 becomes
    // 994 + 1900 = 2894. PM adds twelve hours, so 08:49:37 is 20:49:37, but 12:30 PM stays 12:30
    // and 12:00 AM becomes 00:00.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", Utc(1994, 11, 6, 8, 49, 37), "GMT"},
        {"Sunday, 06-Nov-94 08:49:37 GMT", Utc(1994, 11, 6, 8, 49, 37), "GMT"},
        {"Sun Nov  6 08:49:37 1994", Utc(1994, 11, 6, 8, 49, 37), ""},
        {"Sun,06 Nov 1994 08:49:37 GMT", Utc(1994, 11, 6, 8, 49, 37), "GMT"},
        {"  06 Nov 1994 08:49:37   +0200  ", Utc(1994, 11, 6, 8, 49, 37), "+0200"},
        {"06 Nov 49 08:49:37 GMT", Utc(2049, 11, 6, 8, 49, 37), "GMT"},
        {"06 Nov 50 08:49:37 GMT", Utc(1950, 11, 6, 8, 49, 37), "GMT"},
        {"06 Nov 994 08:49:37 GMT", Utc(2894, 11, 6, 8, 49, 37), "GMT"},
        {"Sun, 06 Nov 1994 08:49:37 PM GMT", Utc(1994, 11, 6, 20, 49, 37), ""},
        {"Sun, 06 Nov 1994 12:30:00 PM", Utc(1994, 11, 6, 12, 30, 0), ""},
        {"Sun, 06 Nov 1994 12:00:00 AM", Utc(1994, 11, 6, 0, 0, 0), ""},
        {"06 Nov 1994 08.49.37 GMT", Utc(1994, 11, 6, 8, 49, 37), "GMT"},
        {"06 Nov 1994", Utc(1994, 11, 6), ""},
        {"Nov 06 1994 08:49:37 GMT", Utc(1994, 11, 6, 8, 49, 37), "GMT"},
        {"06 M\u00c4RZ 1994 08:49:37 MEZ", Utc(1994, 3, 6, 8, 49, 37), "MEZ"},
        {"Sat, 01 Jan 1898 06:30:00 GMT", Utc(1898, 1, 1, 6, 30, 0), "GMT"},
    };
    for (const auto& c : cases) {
        std::string text = c.Text;
        TDateTime dt = 0;
        ASSERT_TRUE(ParseInternetDate(text, dt)) << c.Text;
        EXPECT_EQ(ToMs(dt), ToMs(c.Expected)) << c.Text;
        EXPECT_EQ(text, c.Rest) << c.Text;
    }
}

TEST(InternetDate, FailuresGiveZeroAndKeepText) {
    // Blank input, a day that June does not have, hour 25, a year in words and an unknown month.
    // The text argument must come back byte for byte, blanks included, so a caller can still try
    // another parser on it.
    for (const char* bad : {"", "   ", "Sun, 31 Jun 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:00:00 GMT",
                            "06 Nov nineteen 08:49:37", "Sun, 06 Xyz 1994 08:49:37 GMT"}) {
        std::string text = bad;
        TDateTime dt = 42;
        EXPECT_FALSE(ParseInternetDate(text, dt)) << bad;
        EXPECT_EQ(dt, 0) << bad;
        EXPECT_EQ(text, bad);
    }
}

TEST(InternetDate, IsoForm) {
    struct Case {
        const char* Text;
        bool Ok;
        TDateTime Expected;
        const char* Rest;
    };
    // Month and day may be left out and then count as 1, so "1994" is 1 January. Once a time is
    // given, a zone must follow: "1994-11-06T08:49Z" is read, the same text without the Z is
    // refused. Hour 24 and month 13 are refused as well.
    const Case cases[] = {
        {"1994-11-06T08:49:37Z", true, Utc(1994, 11, 6, 8, 49, 37), "Z"},
        {"1994-11-06T08:49:37.5+02:00", true, Utc(1994, 11, 6, 8, 49, 37, 5), "+02:00"},
        {"1994-11-06T08:49:37.250Z", true, Utc(1994, 11, 6, 8, 49, 37, 250), "Z"},
        {"1994-11-06T08:49Z", true, Utc(1994, 11, 6, 8, 49), "Z"},
        {"1994-11-06", true, Utc(1994, 11, 6), ""},
        {"1994-11", true, Utc(1994, 11, 1), ""},
        {"1994", true, Utc(1994, 1, 1), ""},
        {"1994-11-06T08:49", false, 0, ""},
        {"1994-11-06T08:49:37", false, 0, ""},
        {"1994-11-06T08:49:37.123", false, 0, ""},
        {"1994-13-06T08:49:37Z", false, 0, ""},
        {"1994-11-06T24:00:00Z", false, 0, ""},
    };
    for (const auto& c : cases) {
        std::string text = c.Text;
        TDateTime dt = 0;
        EXPECT_EQ(ParseISO8601Date(text, dt), c.Ok) << c.Text;
        if (!c.Ok) {
            EXPECT_EQ(dt, 0);
            EXPECT_EQ(text, c.Text);
            // Nor does the general parser make a date of it.
            TDateTime other = 1;
            EXPECT_FALSE(ParseInternetDate(text, other)) << c.Text;
            continue;
        }
        EXPECT_EQ(ToMs(dt), ToMs(c.Expected)) << c.Text;
        EXPECT_EQ(text, c.Rest) << c.Text;
        // The general parser takes the same path first.
        std::string again = c.Text;
        TDateTime dt2 = 0;
        ASSERT_TRUE(ParseInternetDate(again, dt2)) << c.Text;
        EXPECT_EQ(ToMs(dt2), ToMs(c.Expected));
    }
    // The loop looks only at what the general parser returns for refused texts. Starting here from
    // 1 shows that it also sets the date to 0.
    std::string text = "1994-11-06T08:49";
    TDateTime dt = 1;
    EXPECT_FALSE(ParseInternetDate(text, dt));
    EXPECT_EQ(dt, 0);
}

TEST(InternetDate, ZoneOffsets) {
    // A TDateTime counts days, so an hour is 1/24 and offsets can be added to or taken from a date
    // directly.
    const TDateTime hour = 1.0 / 24;
    // Minutes count as parts of an hour: "-0530" is -5.5 hours and "NPT", +0545 in the table, is
    // 5.75. Leading blanks and a trailing "(PST)" are ignored. Malformed, unknown and out-of-range
    // zones give 0, so a caller cannot tell them from UTC by the result.
    const std::pair<const char*, double> cases[] = {
        {"+0200", 2 * hour},
        {"+02:00", 2 * hour},
        {"+02", 2 * hour},
        {"-0530", -5.5 * hour},
        {"CST", 10.5 * hour},
        {"gmt", 0},
        {"XYZ", 0},
        {"", 0},
        {"+2", 0},
        {"+02x0", 0},
        {"  -0800 (PST)", -8 * hour},
        {"Z", 0},
        {"NPT", 5.75 * hour},
        {"+2500", 0},
    };
    // Twenty-fourths are not exact in binary, hence a tolerance; 1e-9 of a day is below a tenth of
    // a millisecond.
    for (const auto& [zone, expected] : cases)
        EXPECT_NEAR(ZoneOffsetToTime(zone), expected, 1e-9) << zone;
}

TEST(InternetDate, ToLocal) {
    // Both texts below name this instant: 08:49:37 less two hours and 07:49:37 less one hour are
    // 06:49:37 UTC. The expected local time is worked out from it, so the test holds in whatever
    // zone it runs.
    const TDateTime utc = Utc(1994, 11, 6, 6, 49, 37);
    EXPECT_EQ(ToMs(InternetDateToLocal("Sun, 06 Nov 1994 08:49:37 +0200")), ToMs(UTCToLocal(utc)));
    EXPECT_EQ(ToMs(InternetDateToLocal("1994-11-06T07:49:37+01:00")), ToMs(UTCToLocal(utc)));
    EXPECT_EQ(InternetDateToLocal("no date here"), 0);
    // Dates before TDateTime's day zero, 30 December 1899, are negative numbers, so the offset has
    // to be applied correctly on that side too: 06:30 at +0100 is 05:30 UTC.
    EXPECT_EQ(ToMs(InternetDateToLocal("Sat, 01 Jan 1898 06:30:00 +0100")),
              ToMs(UTCToLocal(Utc(1898, 1, 1, 5, 30, 0))));
    // The bias is what must be added to local time to get UTC, so its sign is the reverse of the
    // offset: one hour ahead of UTC gives +1/24 as offset and -1/24 as bias.
    EXPECT_NEAR(LocalTimeZoneBias(), -UTCOffset(), 1e-9);
}

TEST(InternetDate, FixdateGivesWhatTheSameInstantGivesInAnyOtherForm) {
    // The form every server's Date header has is read on a road of its own; the same instant written
    // with a numeric zone takes the general one, and both must give the very same value.
    const char* const cases[][2] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 +0000"},
        {"Thu, 29 Feb 2024 23:59:59 GMT", "Thu, 29 Feb 2024 23:59:59 +0000"},
        {"Sat, 01 Jan 1898 06:30:00 GMT", "Sat, 01 Jan 1898 06:30:00 +0000"},
        {"Fri, 31 Dec 9999 23:59:59 GMT", "Fri, 31 Dec 9999 23:59:59 +0000"},
        {"  sun, 06 nov 1994 08:49:37 GMT ", "Sun, 06 Nov 1994 08:49:37 +0000"},
        // A weekday that does not fit the date is read as the general road reads it.
        {"Mon, 06 Nov 1994 08:49:37 GMT", "Mon, 06 Nov 1994 08:49:37 +0000"},
        // Impossible dates and times are no date on either road.
        {"Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 +0000"},
        {"Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 24:00:00 +0000"},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 06 Xyz 1994 08:49:37 +0000"},
    };
    for (const auto& [fixdate, general] : cases)
        EXPECT_EQ(InternetDateToLocal(fixdate), InternetDateToLocal(general)) << fixdate;
    // The loop only shows that both forms agree, which two equal wrong answers would also satisfy.
    // These two checks pin one real instant and one refusal.
    EXPECT_EQ(ToMs(InternetDateToLocal("Sun, 06 Nov 1994 08:49:37 GMT")),
              ToMs(UTCToLocal(Utc(1994, 11, 6, 8, 49, 37))));
    EXPECT_EQ(InternetDateToLocal("Sun, 31 Feb 1994 08:49:37 GMT"), 0);
}

TEST(InternetDate, AFixdateReadAgainFollowsTheTextAndTheZoneInForce) {
    // The same Date text comes with every answer of a second: read again, in turn with others, with an
    // impossible one between, and after the zone changed, each must give its own instant in the zone in
    // force at the time of reading.
    const char* const a = "Sun, 06 Nov 1994 08:49:37 GMT";
    const char* const b = "Sun, 06 Jul 2025 23:30:00 GMT";
    const char* const bad = "Sun, 31 Feb 1994 08:49:37 GMT";
    // One date lies in November and one in July, so a zone with summer time gives them different
    // offsets: under EST5EDT the first is five hours behind UTC, the second four. An offset
    // carried over from one to the other would show.
    const TDateTime utcA = Utc(1994, 11, 6, 8, 49, 37), utcB = Utc(2025, 7, 6, 23, 30, 0);
    // POSIX zone rules, in which the sign is the reverse of the usual one: "JST-9" is nine hours
    // ahead of UTC. Summer time runs between the two M rules, month.week.weekday, where week 5
    // means the last one.
    for (const char* zone : {"JST-9", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "UTC0"}) {
        SCOPED_TRACE(zone);
        // Built anew for each zone, and before any reading, because the expected values from
        // UTCToLocal depend on the zone in force too.
        jov::test::TimeZoneScope scope(zone);
        for (int round = 0; round < 2; ++round) {
            // Reading the same text twice running must give the same value, whether it is worked
            // out again or remembered.
            EXPECT_EQ(ToMs(InternetDateToLocal(a)), ToMs(UTCToLocal(utcA)));
            EXPECT_EQ(ToMs(InternetDateToLocal(a)), ToMs(UTCToLocal(utcA)));
            EXPECT_EQ(ToMs(InternetDateToLocal(b)), ToMs(UTCToLocal(utcB)));
            // A refused text must give 0 even right after a good one, and again when repeated. The
            // reading of b that follows shows that the refusal did not disturb the next result.
            EXPECT_EQ(InternetDateToLocal(bad), 0);
            EXPECT_EQ(InternetDateToLocal(bad), 0);
            EXPECT_EQ(ToMs(InternetDateToLocal(b)), ToMs(UTCToLocal(utcB)));
            // The same instant in another form, and a text that differs in its last digit only.
            EXPECT_EQ(ToMs(InternetDateToLocal("Sun, 06 Jul 2025 23:30:00 +0000")), ToMs(UTCToLocal(utcB)));
            EXPECT_EQ(ToMs(InternetDateToLocal("Sun, 06 Jul 2025 23:30:01 GMT")),
                      ToMs(UTCToLocal(Utc(2025, 7, 6, 23, 30, 1))));
        }
        // The next zone begins with the text read last in this one.
        EXPECT_EQ(ToMs(InternetDateToLocal(a)), ToMs(UTCToLocal(utcA)));
    }
}

TEST(CookieDate, ValidAndInvalid) {
    // All accepted spellings name this one instant. Time, day, month and year may come in another
    // order, the month may be a number, and text after the date such as "; path=/" is ignored.
    const TDateTime expected = UTCToLocal(Utc(2021, 6, 9, 10, 18, 14));
    for (const char* ok :
         {"Wed, 09 Jun 2021 10:18:14 GMT", "Wed, 09-Jun-21 10:18:14 GMT", "10:18:14 9 june 2021",
          "Wed, 09 Jun 2021 10:18:14 GMT; path=/", "09 6 2021 10:18:14"})
        EXPECT_EQ(ToMs(CookieDateToLocal(ok)), ToMs(expected)) << ok;
    // Two-digit years split at 70 here: 70 is 1970, while 69 in the next check is 2069. That
    // differs from ParseInternetDate, which already reads 50 as 1950.
    EXPECT_EQ(ToMs(CookieDateToLocal("Thu, 01-Jan-70 00:00:01 GMT")),
              ToMs(UTCToLocal(Utc(1970, 1, 1, 0, 0, 1))));
    EXPECT_EQ(ToMs(CookieDateToLocal("Sat, 01-Jan-69 00:00:00 GMT")), ToMs(UTCToLocal(Utc(2069, 1, 1))));

    // A cookie date needs its time: "09 Jun 2021" is refused, though ParseInternetDate takes a
    // bare date as midnight. Also refused are the year 1600, days the month does not have, such as
    // 29 February in 2021, and seconds of three digits.
    for (const char* bad :
         {"Wed, 09 Jun 1600 10:18:14 GMT", "09 Jun 2021", "31 Jun 2021 10:00:00",
          "Wed, 09 Jun 2021 24:00:00 GMT", "Wed, 09 Jun 2021 10:60:00 GMT", "Wed, 09 Jun 2021 10:18:145 GMT",
          "Wed, 32 Jun 2021 10:18:14 GMT", "Wed, 00 Jun 2021 10:18:14 GMT", "Wed, 09 13 2021 10:18:14 GMT",
          "", "garbage", "Wed, 29 Feb 2021 10:18:14 GMT"})
        EXPECT_EQ(CookieDateToLocal(bad), 0) << bad;
}

// ===== Header values =====

TEST(HeaderParams, MediaTypes) {
    EXPECT_EQ(HeaderMediaType(" text/html ; charset=utf-8"), "text/html");
    EXPECT_EQ(HeaderMediaType("text/plain"), "text/plain");
    EXPECT_EQ(HeaderMediaSubType("multipart/form-data; boundary=x"), "form-data");
    EXPECT_EQ(HeaderMediaSubType("text"), "");
    // A pattern without a slash is compared with the whole main type, not used as a prefix, so
    // "text" does not match "textual/html". With a slash, both halves must match. Case does not
    // matter.
    EXPECT_TRUE(MediaTypeMatches("Text/HTML", "text"));
    EXPECT_FALSE(MediaTypeMatches("textual/html", "text"));
    EXPECT_TRUE(MediaTypeMatches("Text/HTML", "text/html"));
    EXPECT_FALSE(MediaTypeMatches("text/html", "text/plain"));
    // Unlike the bare types above, these take a complete header value, so the parameters have to
    // be cut off before comparing.
    EXPECT_TRUE(IsMediaType("multipart/mixed; boundary=x", "MULTIPART"));
    EXPECT_FALSE(IsMediaType("text/plain", "multipart"));
    EXPECT_TRUE(IsAnyMediaType("application/json; charset=utf-8", {"text", "application/json"}));
    EXPECT_FALSE(IsAnyMediaType("image/png", {"text", "application/json"}));
    // An empty list of types matches nothing.
    EXPECT_FALSE(IsAnyMediaType("image/png", {}));
}

TEST(HeaderParams, SplitQuotedAndPlainValues) {
    TStringList list;
    SplitHeaderParams(R"(form-data; name="fi\"le\\"; filename=a.txt;empty=; q="";  x = "a;b" junk ; last=z)",
                      &list, QuoteHTTP);
    // Six parameters go in and five come out: the unquoted "empty=" is dropped, while the quoted
    // q="" is kept with an empty value.
    ASSERT_EQ(list.Count(), 5);
    // Values are stored with their quotes removed and backslash escapes undone. The entry no
    // longer shows that it was quoted, which is why HeaderParamWasQuoted has to report it by
    // index.
    EXPECT_EQ(list.Strings(0), R"(name=fi"le\)");
    EXPECT_TRUE(HeaderParamWasQuoted(&list, 0));
    EXPECT_EQ(list.Strings(1), "filename=a.txt");
    EXPECT_FALSE(HeaderParamWasQuoted(&list, 1));
    EXPECT_EQ(list.Strings(2), "q=");
    EXPECT_TRUE(HeaderParamWasQuoted(&list, 2));
    // A semicolon inside quotes does not end the value, and the stray word after the closing quote
    // is skipped up to the next semicolon.
    EXPECT_EQ(list.Strings(3), "x=a;b");
    EXPECT_EQ(list.Strings(4), "last=z");

    // An unterminated quoted value is empty and ends the parameters.
    SplitHeaderParams(R"(text/plain; a=1; b="open; c=3)", &list, QuoteHTTP);
    // The open quote swallows "c=3", so only a and b remain. The list is the one filled above:
    // each split replaces its contents.
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Strings(1), "b=");

    // No parameters at all.
    SplitHeaderParams("text/plain", &list, QuoteHTTP);
    EXPECT_EQ(list.Count(), 0);

    // The quoting type decides where an unquoted value ends.
    SplitHeaderParams("x/y; a=b/c d", &list, QuotePlain);
    // Under plain quoting the slash is an ordinary character and the blank ends the value; under
    // HTTP quoting the slash already ends it.
    EXPECT_EQ(list.Values("a"), "b/c");
    SplitHeaderParams("x/y; a=b/c d", &list, QuoteHTTP);
    EXPECT_EQ(list.Values("a"), "b");
}

TEST(HeaderParams, ValueLookup) {
    // Names are found in any case and values come back unquoted. A missing parameter gives an
    // empty text, just as one with an empty value would.
    EXPECT_EQ(HeaderParamValue(R"(text/html; charset="utf-8")", "CHARSET", QuoteHTTP), "utf-8");
    EXPECT_EQ(HeaderParamValue(R"(text/html; title="a\"b")", "title", QuoteHTTP), "a\"b");
    EXPECT_EQ(HeaderParamValue(R"(text/html; title="a\"b")", "missing", QuoteHTTP), "");
    EXPECT_EQ(HeaderParamValue("text/html;charset=ISO-8859-1", "charset", QuoteHTTP), "ISO-8859-1");
}

TEST(HeaderParams, SetAndRemove) {
    EXPECT_EQ(SetHeaderParam("multipart/form-data", "boundary", "a b", QuoteHTTP),
              R"(multipart/form-data; boundary="a b")");
    EXPECT_EQ(SetHeaderParam("multipart/form-data", "boundary", "a b", QuotePlain),
              R"(multipart/form-data; boundary="a b")");
    // The new value is trimmed, while the existing spelling of the name and the order of the
    // parameters are kept.
    EXPECT_EQ(SetHeaderParam("text/plain; Charset=ascii; format=flowed", "charset", " utf-8 ", QuoteHTTP),
              "text/plain; Charset=utf-8; format=flowed");
    // A value that was quoted stays quoted when replaced.
    EXPECT_EQ(SetHeaderParam(R"(text/plain; charset="ascii")", "charset", "utf-8", QuoteHTTP),
              R"(text/plain; charset="utf-8")");
    // Setting an empty value removes the parameter.
    EXPECT_EQ(SetHeaderParam("text/plain; a=1; b=2", "a", "", QuoteHTTP), "text/plain; b=2");
    // Removing what is not there leaves the text exactly as it was.
    EXPECT_EQ(SetHeaderParam("text/plain ;a=1", "zz", "", QuoteHTTP), "text/plain ;a=1");
    // With nothing before the first semicolon there is no value to attach parameters to, so the
    // result is empty.
    EXPECT_EQ(SetHeaderParam("; a=1", "b", "2", QuoteHTTP), "");

    // The old value is handed back without its quotes. Starting from "stale" and then removing a
    // missing parameter shows that it is overwritten in both cases.
    std::string old = "stale";
    EXPECT_EQ(RemoveHeaderParam(R"(text/plain; charset="utf-8"; x=y)", "CHARSET", old, QuoteHTTP),
              "text/plain; x=y");
    EXPECT_EQ(old, "utf-8");
    EXPECT_EQ(RemoveHeaderParam("text/plain", "charset", old, QuoteHTTP), "text/plain");
    EXPECT_EQ(old, "");
}

TEST(HeaderParams, Quoting) {
    struct Case {
        const char* Value;
        bool Force;
        TNetHeaderQuotingType Type;
        const char* Expected;
    };
    // Each type has its own set of characters that force quotes: the slash does for HTTP but not
    // for plain, the dot for RFC822 but not MIME, the question mark the other way round. Quotes
    // and backslashes inside are escaped with a backslash. A carriage return is escaped for MIME
    // and RFC822 but left as it is for HTTP. An empty value stays empty even when quoting is
    // forced.
    const Case cases[] = {
        {"", true, QuoteHTTP, ""},
        {"plain", false, QuoteHTTP, "plain"},
        {"plain", true, QuotePlain, "\"plain\""},
        {"a b", false, QuotePlain, "\"a b\""},
        {"a/b", false, QuotePlain, "a/b"},
        {"a/b", false, QuoteHTTP, "\"a/b\""},
        {"a.b", false, QuoteRFC822, "\"a.b\""},
        {"a.b", false, QuoteMIME, "a.b"},
        {"a?b", false, QuoteMIME, "\"a?b\""},
        {"a?b", false, QuoteRFC822, "a?b"},
        {"a{b", false, QuoteHTTP, "\"a{b\""},
        {"a\tb", false, QuoteHTTP, "\"a\tb\""},
        {"say \"hi\"", false, QuotePlain, R"("say \"hi\"")"},
        {"c:\\x", false, QuotePlain, R"("c:\\x")"},
        {"a\rb", false, QuoteMIME, "\"a\\\rb\""},
        {"a\rb", false, QuoteRFC822, "\"a\\\rb\""},
        {"a\rb", false, QuoteHTTP, "\"a\rb\""},
        {"a\x7f", false, QuotePlain, "\"a\x7f\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuoteHeaderValue(c.Value, c.Force, c.Type), c.Expected) << c.Value << " " << c.Type;

    // What quoting writes, splitting reads back.
    const std::string tricky = R"(we"ird\ va;lue=)";
    const std::string header = SetHeaderParam("x/y", "p", tricky, QuoteHTTP);
    EXPECT_EQ(HeaderParamValue(header, "p", QuoteHTTP), tricky);
}

// ===== Other text helpers =====

TEST(TextHelpers, WrapLongLine) {
    const std::string crlfSp = "\r\n ";
    const std::string breaks = "\t ,";
    // Short lines stay as they are.
    EXPECT_EQ(WrapLongLine("Subject: hello", crlfSp, breaks, 76), "Subject: hello");
    EXPECT_EQ(WrapLongLine("", crlfSp, breaks, 76), "");

    const std::string line = "To: alpha@example.com, beta@example.com, gamma@example.com";
    const std::string wrapped = WrapLongLine(line, crlfSp, breaks, 30);
    // The break character stays at the end of its piece.
    EXPECT_EQ(wrapped, "To: alpha@example.com, \r\n beta@example.com, \r\n gamma@example.com");

    // Quoted text is never broken, even past the limit.
    const std::string quoted = R"(Content-Type: multipart/mixed; boundary="a b c d e f g h i j k")";
    // The boundary parameter is 32 characters against a limit of 20. The blanks between its quotes
    // do not count as places to break, so it gets a piece of its own.
    const std::string q = WrapLongLine(quoted, crlfSp, breaks, 20);
    EXPECT_EQ(q, "Content-Type: \r\n multipart/mixed; \r\n boundary=\"a b c d e f g h i j k\"");

    // A fold that is already there is kept and not doubled.
    const std::string folded = "X-Long: aaaa bbbb\r\n cccc dddd";
    const std::string f = WrapLongLine(folded, crlfSp, breaks, 76);
    EXPECT_EQ(f, folded);

    // Taking the inserted breaks out again gives back the line.
    std::string unfolded = wrapped;
    // Works because no character was dropped at these folds. In the last case below, one of three
    // blanks is lost, and unfolding would not restore it.
    for (size_t p; (p = unfolded.find(crlfSp)) != std::string::npos;)
        unfolded.erase(p, crlfSp.size());
    EXPECT_EQ(unfolded, "To: alpha@example.com, beta@example.com, gamma@example.com");
    // A word longer than the limit stays whole.
    EXPECT_EQ(WrapLongLine("A: 0123456789012345678901234567890123456789", crlfSp, breaks, 10),
              "A: \r\n 0123456789012345678901234567890123456789");
    // Break characters after the fold point are dropped, not carried into the next piece.
    EXPECT_EQ(WrapLongLine("Key: aaaa,   bbbbbbbbbbbbbbbb", crlfSp, breaks, 12),
              "Key: aaaa,  \r\n bbbbbbbbbbbbbbbb");
}

TEST(TextHelpers, FindAndRanges) {
    // Both ends belong to the range; a reversed range is empty.
    EXPECT_EQ(CharRangeText('a', 'e'), "abcde");
    EXPECT_EQ(CharRangeText('x', 'x'), "x");
    EXPECT_EQ(CharRangeText('e', 'a'), "");

    // Positions count from 1, and 0 means not found. The third argument is how many characters to
    // look at, -1 meaning up to the end, and the fourth is where to start. Two characters from
    // position 4 cover "cd" and find nothing; three reach the semicolon at 6. A count beyond the
    // end is cut to the text.
    EXPECT_EQ(FindAnyOf(";,", "ab,cd;ef"), 3);
    EXPECT_EQ(FindAnyOf(";,", "ab,cd;ef", -1, 4), 6);
    EXPECT_EQ(FindAnyOf(";,", "ab,cd;ef", 2, 4), 0);
    EXPECT_EQ(FindAnyOf(";,", "ab,cd;ef", 3, 4), 6);
    EXPECT_EQ(FindAnyOf(";,", "ab,cd;ef", 100, 1), 3);
    EXPECT_EQ(FindAnyOf("", "ab,cd"), 0);
    EXPECT_EQ(FindAnyOf(";", "abc", -1, 10), 0);
    EXPECT_EQ(FindNoneOf(" \t", "  \tword"), 4);
    EXPECT_EQ(FindNoneOf(" ", "    "), 0);
    // With no characters to skip, the very first one looked at qualifies, so the start position
    // comes back.
    EXPECT_EQ(FindNoneOf("", "abc", -1, 2), 2);
    EXPECT_EQ(FindNoneOf(" ", "a  b", 2, 2), 0);
    // Since positions begin at 1, a start of 0 is a caller's error and raises instead of returning
    // 0.
    EXPECT_THROW(FindAnyOf(";", "a;b", -1, 0), EAssertionFailed);
    EXPECT_THROW(FindNoneOf(";", "a;b", -1, 0), EAssertionFailed);

    // Searches from the end, ignoring case. The third argument is the last position at which a
    // match may begin, not where it must end: 7 still finds the "ab" at 7 and 8, while 6 falls
    // back to the "AB" at 3.
    EXPECT_EQ(FindTextBackward("ab", "xxABxxabxx"), 7);
    EXPECT_EQ(FindTextBackward("ab", "xxABxxabxx", 6), 3);
    EXPECT_EQ(FindTextBackward("ab", "xxABxxabxx", 7), 7);
    EXPECT_EQ(FindTextBackward("ab", "xxABxxabxx", 2), 0);
    EXPECT_EQ(FindTextBackward("xx", "xxABxxabxx", 100), 9);
    EXPECT_EQ(FindTextBackward("", "abc"), 0);
    EXPECT_EQ(FindTextBackward("abcd", "abc"), 0);

    EXPECT_EQ(RightChars("abcdef", 2), "ef");
    EXPECT_EQ(RightChars("abcdef", 0), "");
    // A negative count, like one longer than the text, returns the whole text.
    EXPECT_EQ(RightChars("abcdef", -1), "abcdef");
    EXPECT_EQ(RightChars("abcdef", 10), "abcdef");
}

TEST(TextHelpers, ResolveRelativePath) {
    struct Case {
        const char* Base;
        const char* Path;
        const char* Expected;
    };
    // The base counts as a directory with or without a trailing separator, so "/a/b" plus "../c"
    // is "/a/c". Each ".." takes off one level and stops at the root, an absolute path replaces
    // the base, doubled separators collapse, and an empty base returns the path unchanged.
    const Case cases[] = {
        {"/a/b", "../c", "/a/c"}, {"/a/b/", "./c", "/a/b/./c"},
        {"/a", "/x", "/x"},       {"/a", "b/", "/a/b/"},
        {"/a", "b", "/a/b"},      {"/a/b/c", "../../d", "/a/d"},
        {"/", "../x", "/x"},      {"/a//b", "c", "/a/b/c"},
        {"", "x/y", "x/y"},       {"/a/b", "", "/a/b/"},
        {"/a", "..", "/"},        {"/a/b", "c/", "/a/b/c/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveRelativePath(c.Base, c.Path, '/'), c.Expected) << c.Base << " + " << c.Path;
    // With a backslash as separator, the drive stays in place when ".." takes off the only
    // directory.
    EXPECT_EQ(ResolveRelativePath("C:\\dir", "..\\x", '\\'), "C:\\x");
}

// ===== HTML meta scanner =====

namespace {

struct MetaResult {
    // One "name: content" line for each http-equiv entry found, in document order.
    std::vector<std::string> Lines;
    std::string Charset;
};

MetaResult Scan(const std::string& html) {
    TStringStream stream(html);
    stream.SetPosition(stream.Size()); // the scanner reads from the start whatever the position
    TStringList headers;
    MetaResult r;
    // A preset value shows whether the scanner clears the charset when the page names none.
    r.Charset = "stale";
    ScanHTMLMeta(&stream, &headers, r.Charset);
    for (int i = 0; i < headers.Count(); ++i)
        r.Lines.push_back(headers.Strings(i));
    return r;
}

} // namespace

TEST(HTMLMeta, HttpEquivAndCharset) {
    auto r = Scan("<!DOCTYPE html><html><head>"
                  "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
                  "</head><body></body></html>");
    ASSERT_EQ(r.Lines.size(), 1u);
    EXPECT_EQ(r.Lines[0], "Content-Type: text/html; charset=utf-8");
    // The charset inside the content text stays part of the header line; only a charset attribute
    // of a meta tag fills this result.
    EXPECT_EQ(r.Charset, "");

    r = Scan("<html><head><meta charset=utf-8><title>x</title></head></html>");
    EXPECT_TRUE(r.Lines.empty());
    EXPECT_EQ(r.Charset, "utf-8");

    r = Scan("<html><head><META CHARSET='iso-8859-2' /></head></html>");
    EXPECT_EQ(r.Charset, "iso-8859-2");

    // content before http-equiv: not used.
    r = Scan("<html><head><meta content=\"text/html\" http-equiv=\"Content-Type\"></head></html>");
    EXPECT_TRUE(r.Lines.empty());

    // A title before the head ends the scan.
    r = Scan("<html><title>t</title><head><meta charset=utf-8></head></html>");
    EXPECT_TRUE(r.Lines.empty());
    EXPECT_EQ(r.Charset, "");

    // Nothing before <html> counts, and <body> ends it.
    r = Scan("<meta charset=utf-8><html><body><head><meta charset=koi8-r></head></body></html>");
    EXPECT_EQ(r.Charset, "");
}

TEST(HTMLMeta, SkipsCommentsScriptsAndOddValues) {
    // The word "bad" sits in a comment, a title and a script, where no tag may be recognised; "a<b
    // && c>d" must not open one either. The real tags add an attribute between http-equiv and
    // content, an unquoted value before "/>", and quotes nested within quotes.
    const auto r = Scan("<?xml version=\"1.0\"?>\n<HTML>\n<!-- <head><meta charset=bad> -->\n<HEAD>\n"
                        "<title>a <meta charset=bad> b</title>\n"
                        "<script>if (a<b && c>d) { x = '<meta charset=bad>'; }</script>\n"
                        "<link rel=stylesheet href=x.css>\n"
                        "<meta name=viewport content=\"width=device-width\">\n"
                        "<meta http-equiv=refresh content=5 />\n"
                        "<meta http-equiv='X-UA-Compatible' lang=en content='IE=edge'>\n"
                        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=\"utf-8\"\">\n"
                        "</HEAD></HTML>");
    // The viewport tag has a name but no http-equiv and gives no line. The indexed checks below
    // need all three entries, hence ASSERT.
    ASSERT_EQ(r.Lines.size(), 3u);
    EXPECT_EQ(r.Lines[0], "refresh: 5");
    EXPECT_EQ(r.Lines[1], "X-UA-Compatible: IE=edge");
    EXPECT_EQ(r.Lines[2], "Content-Type: text/html; charset=utf-8");
    EXPECT_EQ(r.Charset, "");
}

TEST(HTMLMeta, WithoutStreamOrList) {
    std::string charset = "stale";
    // A null stream still clears the charset.
    ScanHTMLMeta(nullptr, nullptr, charset);
    EXPECT_EQ(charset, "");
    TStringStream stream("<html><head><meta http-equiv=a content=b><meta charset=x></head></html>");
    // Without a list the header lines are dropped, but the scan goes on and finds the charset
    // after them.
    ScanHTMLMeta(&stream, nullptr, charset);
    EXPECT_EQ(charset, "x");
}

// ===== Charsets =====

namespace {
// Kept at namespace scope because the hook is a plain function and carries no state: the test sets
// the answer here and reads back which name was asked for.
INetTextEncodingPtr HookAnswer;
std::string HookAsked;
// Returning null means the hook has no answer for this name.
INetTextEncodingPtr TestHook(const std::string& charset) {
    HookAsked = charset;
    return charset == "x-custom" ? HookAnswer : nullptr;
}
} // namespace

TEST(Charsets, EncodingForCharset) {
    // These comparisons are between pointers: the lookup must return the shared instance itself,
    // not an equal copy. Empty and unknown names fall back to the 8-bit encoding instead of
    // failing.
    EXPECT_EQ(EncodingForCharset("utf-8"), SharedUTF8Encoding());
    EXPECT_EQ(EncodingForCharset("UTF8"), SharedUTF8Encoding());
    EXPECT_EQ(EncodingForCharset(""), Shared8BitEncoding());
    EXPECT_EQ(EncodingForCharset("no-such-charset"), Shared8BitEncoding());
    const auto latin1 = EncodingForCharset("iso-8859-1");
    ASSERT_TRUE(latin1);
    // Byte E9 is an accented e in Latin-1, and the decoded string holds it as UTF-8.
    EXPECT_EQ(latin1->GetString(TNetBytes{0x41, 0xE9}), "A\u00e9");

    HookAnswer = SharedUTF16LEEncoding();
    GEncodingForCharsetHook = &TestHook;
    EXPECT_EQ(EncodingForCharset("x-custom"), SharedUTF16LEEncoding());
    // A hook without an answer leaves the built-in lookup in charge.
    EXPECT_EQ(EncodingForCharset("utf-8"), SharedUTF8Encoding());
    EXPECT_EQ(HookAsked, "utf-8");
    // The hook is process-wide, so leaving it set would send the lookups of later tests through
    // TestHook. The next check confirms that "x-custom" is unknown again.
    GEncodingForCharsetHook = nullptr;
    EXPECT_EQ(EncodingForCharset("x-custom"), Shared8BitEncoding());
}

TEST(Charsets, ReadTextAsCharset) {
    // Reading starts at the current position, unlike the meta scan. From 1, the bytes C3 A9 decode
    // as one accented letter in UTF-8. With no charset named, each byte becomes a character of its
    // own, so the same pair gives two.
    TBytesStream stream(TBytes{'a', 0xC3, 0xA9, 'b'});
    stream.SetPosition(1);
    EXPECT_EQ(ReadTextAsCharset(&stream, "utf-8"), "\u00e9b");
    stream.SetPosition(0);
    EXPECT_EQ(ReadTextAsCharset(&stream, ""), "a\u00c3\u00a9b");
}

TEST(Charsets, SystemDefaultCharSet) {
    const char* saved[3];
    const char* vars[3] = {"LC_ALL", "LC_CTYPE", "LANG"};
    std::string keep[3];
    for (int i = 0; i < 3; ++i) {
        saved[i] = std::getenv(vars[i]);
        // The text is copied because the pointer from getenv may no longer hold it once the
        // environment changes. After this, saved[i] only tells whether the variable was set.
        if (saved[i]) keep[i] = saved[i];
        // LC_ALL and LC_CTYPE take precedence over LANG in locale lookup, so either one left set
        // could hide the value under test.
        unsetenv(vars[i]);
    }
    // The language and country decide, not the encoding suffix: "zh_CN.UTF-8" still gives GB2312.
    const std::pair<const char*, const char*> cases[] = {
        {"zh_CN.UTF-8", "GB2312"},      {"zh_TW.UTF-8", "Big5"}, {"ja_JP", "ISO-2022-JP"},
        {"ko_KR.UTF-8", "csEUCKR"},     {"ru_RU", "KOI8-R"},     {"uk_UA", "windows-1251"},
        {"de_DE.UTF-8", "UNICODE-1-1"},
    };
    for (const auto& [lang, name] : cases) {
        setenv("LANG", lang, 1);
        EXPECT_EQ(SystemDefaultCharSet(), CharsetIndex(name)) << lang;
    }
    // The loop compares indexes only, and two zeros would be equal too; this makes sure that a
    // listed name has a real index.
    EXPECT_NE(CharsetIndex("KOI8-R"), 0);
    // A variable that was not set before is removed again rather than set to an empty text, which
    // is a different state for getenv.
    for (int i = 0; i < 3; ++i) {
        if (saved[i])
            setenv(vars[i], keep[i].c_str(), 1);
        else
            unsetenv(vars[i]);
    }
}

// ===== System and addresses =====

TEST(SystemHelpers, AddressAndHostTexts) {
    // The whole text must be an address: four parts of at most 255 each, or an IPv6 form,
    // including one that ends in a dotted IPv4 address. The refused list shows that even a
    // trailing blank is not tolerated.
    for (const char* ip : {"127.0.0.1", "255.255.255.255", "::1", "fe80::1", "2001:db8::8:800:200c:417a",
                           "::ffff:192.168.0.1"})
        EXPECT_TRUE(IsIPAddressText(ip)) << ip;
    for (const char* no : {"", "256.0.0.1", "1.2.3", "1.2.3.4.5", "example.com", "1..2.3", "::g", "1.2.3.4 "})
        EXPECT_FALSE(IsIPAddressText(no)) << no;
    // A host name is neither an IPv4 nor an IPv6 address, and it may not begin with a dot.
    EXPECT_TRUE(IsHostNameText("example.com"));
    EXPECT_FALSE(IsHostNameText(".example.com"));
    EXPECT_FALSE(IsHostNameText("10.0.0.1"));
    EXPECT_FALSE(IsHostNameText("::1"));
}

TEST(SystemHelpers, FilesAndNames) {
    EXPECT_TRUE(EndsWithDriveSpec("C:"));
    EXPECT_TRUE(EndsWithDriveSpec("C:\\"));
    EXPECT_FALSE(EndsWithDriveSpec("C:\\x"));
    EXPECT_FALSE(EndsWithDriveSpec("/tmp/"));

    const std::string dir = TempDirectory();
    // Stops the test here, since calling back() on an empty string is undefined.
    ASSERT_FALSE(dir.empty());
    // The trailing slash is what lets the file name be appended directly below.
    EXPECT_EQ(dir.back(), '/');
    const std::string file = dir + "protocol_helpers_size_test.bin";
    {
        // The enclosing block closes the stream, and so writes out its buffer, before the size is
        // asked for.
        std::ofstream out(file, std::ios::binary);
        out << std::string(1234, 'x');
    }
    EXPECT_EQ(FileSizeOf(file), 1234);
    // Cleans up and at the same time sets up the next check: a missing file gives -1, as do a
    // directory and a bare drive. An empty file can thus be told apart from no file.
    std::remove(file.c_str());
    EXPECT_EQ(FileSizeOf(file), -1);
    EXPECT_EQ(FileSizeOf(dir), -1);
    EXPECT_EQ(FileSizeOf("C:"), -1);

    const std::string name = LocalComputerName();
    // The name has at most 14 characters and no dot, so a domain part never appears in it.
    EXPECT_LT(name.size(), 15u);
    EXPECT_EQ(name.find('.'), std::string::npos);
}

TEST(SystemHelpers, RotateLeft32) {
    // The top bit comes round to bit 0, giving 2 + 1 = 3. Counts work modulo 32, so 36 rotates by
    // 4, and 31 equals one step to the right. Counts 0 and 32 need their own checks, because
    // shifting a 32-bit value by 32 is undefined in C++.
    EXPECT_EQ(RotateLeft32(0x80000001u, 1), 0x00000003u);
    EXPECT_EQ(RotateLeft32(0x12345678u, 0), 0x12345678u);
    EXPECT_EQ(RotateLeft32(0x12345678u, 32), 0x12345678u);
    EXPECT_EQ(RotateLeft32(0x12345678u, 8), 0x34567812u);
    EXPECT_EQ(RotateLeft32(0x12345678u, 36), 0x23456781u);
    EXPECT_EQ(RotateLeft32(0x12345678u, 31), 0x091A2B3Cu);
}
