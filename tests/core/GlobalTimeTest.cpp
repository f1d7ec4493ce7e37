/*
 * Checks the tick counter helpers, the HTTP and cookie date writers, the UTC offset and the
 * English formatter. Expected values are literals where the input is fixed, while instants that
 * depend on the moment of the run are compared with ReferenceHTTPDate. Time zone and C locale
 * belong to the whole process, so a test that changes the zone does it through a TimeZoneScope,
 * and the one that changes the locale puts the old one back at its end.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "jovNetGlobal.h"
#include "TestSupport.h"

using namespace jov;
using jov::test::ReferenceHTTPDate;
using jov::test::TimeZoneScope;

// Subtraction modulo 2^64 gives the right span across a wrap: from UINT64_MAX - 2 it takes 3 steps
// to reach 0 and 5 more to reach 5, so 8. In the last case the older count is one ahead of the
// newer, which yields UINT64_MAX and not a negative number or 0.
TEST(TickDifferenceTest, OrdinaryAndWrappedCounts) {
    struct Case {
        uint64_t newTicks, oldTicks, expected;
    } cases[] = {
        {5, 5, 0},
        {1000, 250, 750},
        {UINT64_MAX, 0, UINT64_MAX},
        {5, UINT64_MAX - 2, 8},
        {0, UINT64_MAX, 1},
        {UINT64_MAX - 1, UINT64_MAX, UINT64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TickDifference(c.newTicks, c.oldTicks), c.expected) << c.newTicks << " - " << c.oldTicks;
}

TEST(TickSourceTest, BindsOnceAndGrowsWithTime) {
    uint64_t first = ReadTicks64();
    TNetTicksFunc bound = GTickSource.load();
    EXPECT_GE(ReadTicks64(), first);
    EXPECT_EQ(GTickSource.load(), bound) << "the source must stay bound after the first read";
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    uint64_t since = TicksSince(first);
    // The lower bound stays 5 ms under the sleep to allow for a coarse tick. The upper one is wide
    // enough for a busy machine and still catches a wrong unit or a wrapped difference.
    EXPECT_GE(since, 25u);
    EXPECT_LT(since, 10000u);
}

namespace {

TDateTime At(int y, int mo, int d, int h, int mi, int s) {
    return EncodeDateTime(uint16_t(y), uint16_t(mo), uint16_t(d), uint16_t(h), uint16_t(mi), uint16_t(s), 0);
}

} // namespace

TEST(WireDateTest, HTTPAndCookieTexts) {
    // The 2038 row lies one second past the largest signed 32-bit Unix time, and the year 99 row
    // needs its year padded to four digits.
    struct Case {
        TDateTime utc;
        const char *http, *cookie, *cookieBlanks;
    } cases[] = {
        {At(1994, 11, 6, 8, 49, 37), "Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06-Nov-1994 08:49:37 GMT",
         "Sun, 06 Nov 1994 08:49:37 GMT"},
        {At(2040, 2, 29, 23, 59, 59), "Wed, 29 Feb 2040 23:59:59 GMT", "Wed, 29-Feb-2040 23:59:59 GMT",
         "Wed, 29 Feb 2040 23:59:59 GMT"},
        {At(2038, 1, 19, 3, 14, 8), "Tue, 19 Jan 2038 03:14:08 GMT", "Tue, 19-Jan-2038 03:14:08 GMT",
         "Tue, 19 Jan 2038 03:14:08 GMT"},
        {At(9999, 12, 31, 0, 0, 0), "Fri, 31 Dec 9999 00:00:00 GMT", "Fri, 31-Dec-9999 00:00:00 GMT",
         "Fri, 31 Dec 9999 00:00:00 GMT"},
        // Before the day count's origin the value is negative.
        {At(1899, 12, 29, 18, 30, 5), "Fri, 29 Dec 1899 18:30:05 GMT", "Fri, 29-Dec-1899 18:30:05 GMT",
         "Fri, 29 Dec 1899 18:30:05 GMT"},
        {At(99, 3, 7, 1, 2, 3), "Sat, 07 Mar 0099 01:02:03 GMT", "Sat, 07-Mar-0099 01:02:03 GMT",
         "Sat, 07 Mar 0099 01:02:03 GMT"},
    };
    // The texts must not follow the C library's locale either.
    const std::string oldLocale = setlocale(LC_ALL, nullptr);
    // The old name is held as a std::string because this call may overwrite the text that
    // setlocale returned before. If the locale is not installed, nothing changes and the loop
    // still checks the texts.
    setlocale(LC_ALL, "C.utf8");
    for (const auto& c : cases) {
        EXPECT_EQ(FormatHTTPDate(c.utc), c.http);
        EXPECT_EQ(FormatCookieDate(c.utc), c.cookie);
        EXPECT_EQ(FormatCookieDate(c.utc, false), c.cookieBlanks);
    }
    setlocale(LC_ALL, oldLocale.c_str());
}

TEST(WireDateTest, MillisecondsAreCutNotRounded) {
    // Rounding the 999 ms would give 08:49:38.
    TDateTime t = EncodeDateTime(1994, 11, 6, 8, 49, 37, 999);
    EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// The text of an instant is its UTC second, whatever was asked for before it (the text kept for the last
// second must never answer for another), whatever the time zone, on every thread.
TEST(WireDateTest, UnixTimesFormatAsTheirOwnUTCSecond) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Second, day, leap-day, month and year boundaries, each next to its neighbour, one asked twice, and
    // a step back in time.
    const int64_t instants[] = {784111777,    784111778,  784111777,  784111777,  951782399,
                                951782400,    1709251199, 1709251200, 1735689599, 1735689600,
                                1735689599,   0,          -1,         -31536000,  4107542400,
                                253402300799, now,        now + 1,    now};
    // Array order matters, since the previous request is what could leak into the next: 951782399
    // must give 28 Feb 2000 23:59:59, and 951782400 right after it 29 Feb 2000 00:00:00.
    for (const int64_t s : instants)
        EXPECT_EQ(FormatHTTPDateOfUnixTime(s), ReferenceHTTPDate(s)) << s;
    // A literal text as well, so an error shared with the reference would still show.
    EXPECT_EQ(FormatHTTPDateOfUnixTime(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");

    const std::string atNow = ReferenceHTTPDate(now);
    for (const char* zone : {"JST-9", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "UTC0"}) {
        TimeZoneScope scope(zone);
        EXPECT_EQ(FormatHTTPDateOfUnixTime(now), atNow) << zone;
        EXPECT_EQ(FormatHTTPDateOfUnixTime(now - 3600), ReferenceHTTPDate(now - 3600)) << zone;
    }

    std::string other;
    // Joining first makes the write to other visible to this thread. The last check then repeats
    // the second this thread asked for last, which the other thread's request must not have
    // replaced.
    std::thread([&] { other = FormatHTTPDateOfUnixTime(951782400); }).join();
    EXPECT_EQ(other, "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(FormatHTTPDateOfUnixTime(now - 3600), ReferenceHTTPDate(now - 3600));
}

TEST(WireDateTest, UndecodableDatesRaise) {
    // 700000 days are about 1916 years, so this value falls before year 1. NaN names no day at
    // all.
    EXPECT_THROW(FormatHTTPDate(-700000.0), EConvertError);
    EXPECT_THROW(FormatCookieDate(std::nan("")), EConvertError);
}

// Local times take the offset of their own date, not today's.
TEST(WireDateTest, LocalTimesUseTheOffsetOfTheirDate) {
    // The zone is one hour ahead of UTC in winter and two in summer, so noon becomes 11:00 in
    // January and 10:00 in July. The 2045 rows cross midnight, which changes day, weekday and
    // month too.
    TimeZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        TDateTime local;
        const char *http, *cookie;
    } cases[] = {
        {At(2024, 1, 15, 12, 0, 0), "Mon, 15 Jan 2024 11:00:00 GMT", "Mon, 15-Jan-2024 11:00:00 GMT"},
        {At(2024, 7, 15, 12, 0, 0), "Mon, 15 Jul 2024 10:00:00 GMT", "Mon, 15-Jul-2024 10:00:00 GMT"},
        {At(2045, 7, 1, 0, 30, 0), "Fri, 30 Jun 2045 22:30:00 GMT", "Fri, 30-Jun-2045 22:30:00 GMT"},
        {At(2045, 12, 1, 0, 30, 0), "Thu, 30 Nov 2045 23:30:00 GMT", "Thu, 30-Nov-2045 23:30:00 GMT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatHTTPDateFromLocal(c.local), c.http);
        EXPECT_EQ(FormatCookieDateFromLocal(c.local), c.cookie);
    }
    EXPECT_EQ(FormatCookieDateFromLocal(At(2024, 7, 15, 12, 0, 0), false), "Mon, 15 Jul 2024 10:00:00 GMT");
}

// POSIX zone strings count hours west of UTC, the reverse of UTCOffset, which is a fraction of a
// day: JST-9 gives 9 / 24 and NST3:30 gives -3.5 / 24.
TEST(UTCOffsetTest, PositiveEastOfUTC) {
    struct Case {
        const char* zone;
        double hours;
    } cases[] = {{"UTC0", 0}, {"JST-9", 9}, {"EST5", -5}, {"IST-5:30", 5.5}, {"NST3:30", -3.5}};
    for (const auto& c : cases) {
        TimeZoneScope zone(c.zone);
        EXPECT_NEAR(UTCOffset() * 24, c.hours, 1e-9) << c.zone;
    }
}

TEST(UTCOffsetTest, FollowsDaylightSavingNow) {
    TimeZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const double hours = UTCOffset() * 24;
    // Local - offset = UTC at this moment (the two clocks are read a moment apart).
    EXPECT_NEAR(Now() - hours / 24, NowUTC(), 5.0 / SecsPerDay);
    // Which of the two holds depends on the date of the run.
    EXPECT_TRUE(std::abs(hours - 1) < 1e-9 || std::abs(hours - 2) < 1e-9) << hours;
}

TEST(FormatEnglishTest, IgnoresTheLocale) {
    const TFormatSettings& fs = EnglishFormatSettings();
    EXPECT_EQ(fs.LongDayNames[0], "Sunday");
    EXPECT_EQ(fs.ShortMonthNames[10], "Nov");
    EXPECT_EQ(fs.LongMonthNames[8], "September");
    EXPECT_EQ(fs.ShortDateFormat, "M/d/yyyy");
    EXPECT_EQ(FormatEnglish("%s=%d, %.2f", "n", -12, 1234.5), "n=-12, 1234.50");
    // Here %n is a number format, unlike printf's: thousands are grouped with commas and two
    // decimals follow.
    EXPECT_EQ(FormatEnglish("%n", 1234567.25), "1,234,567.25");
}
