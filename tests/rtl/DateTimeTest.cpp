/*
 * Checks the date and time routines against results known in advance, from the day count behind a
 * TDateTime through rounding, arithmetic, Unix time and time zones to formatted text. Many tests
 * pass a value through Parts, which decodes it into a TParts that gtest can compare and print, so
 * a failure shows a readable date instead of a raw double. Error texts are collected through
 * Message. The time zone tests change the TZ variable of the whole process, so their fixture saves
 * it before each test and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include "DateTime.h"
#include "Exceptions.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>

using namespace jov;

namespace {

// Fields stand in the argument order of DecodeDateTime; n holds the minutes because m is the
// month. The defaulted comparison needs all seven to match.
struct TParts {
    int y, m, d, h, n, s, z;
    bool operator==(const TParts&) const = default;
};

// Used by gtest for failure messages. Numbers are not padded, so 45 ms prints as ".45" and must
// not be read as 450 ms.
std::ostream& operator<<(std::ostream& os, const TParts& p) {
    return os << p.y << "-" << p.m << "-" << p.d << " " << p.h << ":" << p.n << ":" << p.s << "." << p.z;
}

// The locals start unset, so the all-zero result expected for NaN further down depends on
// DecodeDateTime writing all seven outputs even when the value is no date.
TParts Parts(TDateTime dt) {
    uint16_t y, m, d, h, n, s, z;
    DecodeDateTime(dt, y, m, d, h, n, s, z);
    return {y, m, d, h, n, s, z};
}

// Takes a plain function pointer, so the lambdas passed in must not capture anything. An exception
// of another type is not turned into text; it escapes and fails the test.
std::string Message(void (*fn)()) {
    try {
        fn();
    } catch (const EConvertError& e) {
        return e.Message();
    }
    return "no exception";
}

} // namespace

// Day 0 is 1899-12-30 and whole days count from there, so 2000-02-29 is 36526 + 59 = 36585. Whole
// numbers of this size are exact in a double, which is why plain equality is enough. Each row is
// checked in both directions.
TEST(DateTime, EncodeKnownDates) {
    struct Case {
        uint16_t y, m, d;
        double value;
    } cases[] = {
        {1899, 12, 30, 0},       {1899, 12, 31, 1},    {1900, 1, 1, 2},       {1899, 12, 29, -1},
        {1970, 1, 1, 25569},     {2000, 1, 1, 36526},  {2000, 2, 29, 36585},  {1, 1, 1, -693593},
        {9999, 12, 31, 2958465}, {2038, 1, 19, 50424}, {1600, 3, 1, -109511},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.value) << c.y << "-" << c.m << "-" << c.d;
        uint16_t y, m, d;
        DecodeDate(c.value, y, m, d);
        EXPECT_EQ(TParts({y, m, d, 0, 0, 0, 0}), TParts({c.y, c.m, c.d, 0, 0, 0, 0}));
    }
}

// 1900 and 2000 separate the century rules: a year divisible by 100 is a leap year only if 400
// divides it too. A month outside 1 to 12 has length 0 and raises nothing.
TEST(DateTime, LeapYearsAndMonthLengths) {
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_FALSE(IsLeapYear(2023));
    EXPECT_EQ(DaysInMonth(2024, 2), 29);
    EXPECT_EQ(DaysInMonth(1900, 2), 28);
    EXPECT_EQ(DaysInMonth(2023, 4), 30);
    EXPECT_EQ(DaysInMonth(2023, 12), 31);
    EXPECT_EQ(DaysInMonth(2023, 13), 0);

    // The Try form reports a bad date by returning false. The refused values sit just outside the
    // limits: years 0 and 10000, month 0, day 0, and a day one past the end of its month.
    TDateTime v;
    EXPECT_TRUE(TryEncodeDate(2024, 2, 29, v));
    EXPECT_FALSE(TryEncodeDate(2023, 2, 29, v));
    EXPECT_FALSE(TryEncodeDate(1900, 2, 29, v));
    EXPECT_FALSE(TryEncodeDate(0, 1, 1, v));
    EXPECT_FALSE(TryEncodeDate(10000, 1, 1, v));
    EXPECT_FALSE(TryEncodeDate(2024, 0, 1, v));
    EXPECT_FALSE(TryEncodeDate(2024, 1, 0, v));
    EXPECT_FALSE(TryEncodeDate(2024, 4, 31, v));
}

TEST(DateTime, EncodeErrors) {
    EXPECT_EQ(Message([] { EncodeDate(2023, 2, 29); }), "Invalid argument to date encode");
    EXPECT_EQ(Message([] { EncodeTime(24, 0, 0, 0); }), "Invalid argument to time encode");
    EXPECT_EQ(Message([] { EncodeTime(0, 60, 0, 0); }), "Invalid argument to time encode");
    EXPECT_EQ(Message([] { EncodeTime(0, 0, 60, 0); }), "Invalid argument to time encode");
    EXPECT_EQ(Message([] { EncodeTime(0, 0, 0, 1000); }), "Invalid argument to time encode");
    // The combined encoder raises the message of whichever half is invalid: month 13 gives the
    // date text, 1000 ms the time text.
    EXPECT_EQ(Message([] { EncodeDateTime(2024, 13, 1, 0, 0, 0, 0); }), "Invalid argument to date encode");
    EXPECT_EQ(Message([] { EncodeDateTime(2024, 1, 1, 0, 0, 0, 1000); }), "Invalid argument to time encode");
    // 7 is a marker: a failed Try call must leave the output alone. The second call has a valid
    // date and a bad hour, so it would show a date half stored too early.
    TDateTime v = 7;
    EXPECT_FALSE(TryEncodeTime(23, 59, 59, 1000, v));
    EXPECT_FALSE(TryEncodeDateTime(2024, 1, 1, 25, 0, 0, 0, v));
    EXPECT_EQ(v, 7);
}

TEST(DateTime, RoundTripOverTheWholeRange) {
    // Every 997th day from year 1 to 9999, each with a different time of day.
    const int64_t first = static_cast<int64_t>(EncodeDate(1, 1, 1));
    const int64_t last = static_cast<int64_t>(EncodeDate(9999, 12, 31));
    int checked = 0;
    // The range spans 3,652,058 days, so a step of 997 gives 3,664 rounds. The count is checked
    // after the loop so that a wrong first or last day cannot make the test pass with hardly any
    // work.
    for (int64_t day = first; day <= last; day += 997, ++checked) {
        uint16_t y, m, d;
        DecodeDate(static_cast<double>(day), y, m, d);
        ASSERT_EQ(EncodeDate(y, m, d), static_cast<double>(day)) << day;
        // The remainder takes the sign of the dividend, so days before day 0 give -23 to 0. The
        // first day, -693593, gives -17 and becomes hour 17; cast without the sign change it would
        // be a huge unsigned value.
        const uint16_t h = static_cast<uint16_t>(day % 24 < 0 ? -(day % 24) : day % 24);
        const uint16_t z = static_cast<uint16_t>((checked * 37) % 1000);
        // Minute and second stay at 59, so any rounding error that carries upward changes the hour
        // as well and is seen at once.
        const TDateTime dt = EncodeDateTime(y, m, d, h, 59, 59, z);
        ASSERT_EQ(Parts(dt), TParts({y, m, d, h, 59, 59, z})) << dt;
    }
    EXPECT_GT(checked, 3000);
}

TEST(DateTime, NegativeValuesKeepTheDateTowardZero) {
    // -1.25: the day before the epoch, a quarter of a day into it.
    EXPECT_EQ(Parts(-1.25), TParts({1899, 12, 29, 6, 0, 0, 0}));
    // The whole part selects the day and the size of the fraction is the time within it, so values
    // below zero do not run in time order: -1.25 is later than -1. It also means -0.25 and 0.25
    // both stand for 06:00 on 1899-12-30.
    EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
    EXPECT_EQ(Parts(-0.25), TParts({1899, 12, 30, 6, 0, 0, 0}));
    EXPECT_EQ(Parts(-2.75), TParts({1899, 12, 28, 18, 0, 0, 0}));
    EXPECT_EQ(Parts(EncodeDateTime(1, 1, 1, 12, 30, 15, 500)), TParts({1, 1, 1, 12, 30, 15, 500}));
    EXPECT_EQ(DateOf(-1.25), -1);
    // The fraction keeps the sign of the value, so DateOf and TimeOf add up to the original: -1 +
    // -0.25 = -1.25.
    EXPECT_EQ(TimeOf(-1.25), -0.25);
    EXPECT_EQ(TimeOf(3.75), 0.75);
    // Before 0001-01-01 and non-finite values are no dates.
    EXPECT_EQ(Parts(-693594.0).y, 0);
    // The no-date result is zero in all parts, not an exception. 1e300 on the next line is far
    // beyond a 64-bit integer, so it must be recognised before any conversion to one.
    EXPECT_EQ(Parts(std::nan("")), TParts({0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Parts(1e300).y, 0);
}

TEST(DateTime, DecodeRoundsToTheNearestMillisecond) {
    // 11:59:59.9999 rounds up to 12:00:00.000, not down to 59.999 or to second 59 with 1000 ms.
    EXPECT_EQ(Parts(0.5 - 1e-9), TParts({1899, 12, 30, 12, 0, 0, 0}));
    // The last half millisecond of a day carries into the next date.
    EXPECT_EQ(Parts(1 - 1e-9), TParts({1899, 12, 31, 0, 0, 0, 0}));
    // Values built by arithmetic that land a hair below a whole second.
    const TDateTime t = EncodeTime(10, 20, 30, 0);
    // 1e-12 of a day is less than a ten-thousandth of a millisecond, yet cutting off instead of
    // rounding would show 10:20:29.999.
    EXPECT_EQ(Parts(t - 1e-12), TParts({1899, 12, 30, 10, 20, 30, 0}));
    const TDateTime sum = EncodeDate(2024, 1, 1) + 59.0 / 86400.0 + 1.0 / 86400.0;
    EXPECT_EQ(Parts(sum), TParts({2024, 1, 1, 0, 1, 0, 0}));
    // Rounding stops at the millisecond: 59.999 seconds stays second 59 and does not become the
    // next minute.
    EXPECT_EQ(SecondOf(EncodeTime(0, 0, 59, 999)), 59);
    EXPECT_EQ(MilliSecondOf(EncodeTime(0, 0, 59, 999)), 999);
}

TEST(DateTime, PartsAndDayOfWeek) {
    const TDateTime dt = EncodeDateTime(2024, 3, 5, 14, 7, 9, 45);
    EXPECT_EQ(YearOf(dt), 2024);
    EXPECT_EQ(MonthOf(dt), 3);
    EXPECT_EQ(DayOf(dt), 5);
    EXPECT_EQ(HourOf(dt), 14);
    EXPECT_EQ(MinuteOf(dt), 7);
    EXPECT_EQ(SecondOf(dt), 9);
    EXPECT_EQ(MilliSecondOf(dt), 45);
    // Days are numbered from 1 for Sunday to 7 for Saturday. A negative value with a fraction uses
    // its whole part, so -1.25 counts as day -1.
    EXPECT_EQ(DayOfWeek(dt), 3);                       // Tuesday
    EXPECT_EQ(DayOfWeek(EncodeDate(1994, 11, 6)), 1);  // Sunday
    EXPECT_EQ(DayOfWeek(0), 7);                        // 1899-12-30 was a Saturday
    EXPECT_EQ(DayOfWeek(-1.25), 6);                    // Friday 1899-12-29
    EXPECT_EQ(DayOfWeek(EncodeDate(1, 1, 1)), 2);      // Monday
    EXPECT_EQ(DayOfWeek(EncodeDate(9999, 12, 31)), 6); // Friday
}

TEST(DateTime, StepsAndDifferencesAcrossTheEpoch) {
    const TDateTime twoAm = EncodeDateTime(1899, 12, 30, 2, 0, 0, 0);
    EXPECT_EQ(Parts(IncHour(twoAm, -3)), TParts({1899, 12, 29, 23, 0, 0, 0}));
    EXPECT_EQ(Parts(IncDay(0.25, -1)), TParts({1899, 12, 29, 6, 0, 0, 0}));
    // Adding to the double directly would go wrong across day 0: 0.25 - 1 = -0.75 means 18:00 on
    // 1899-12-30, while the day before at 06:00 is -1.25.
    EXPECT_EQ(IncDay(0.25, -1), -1.25);
    EXPECT_EQ(Parts(IncDay(-1.25, 2)), TParts({1899, 12, 31, 6, 0, 0, 0}));
    EXPECT_EQ(Parts(IncMinute(-1.25, 24 * 60)), TParts({1899, 12, 30, 6, 0, 0, 0}));

    const TDateTime base = EncodeDateTime(2024, 2, 28, 23, 59, 59, 500);
    EXPECT_EQ(Parts(IncMilliSecond(base, 500)), TParts({2024, 2, 29, 0, 0, 0, 0}));
    EXPECT_EQ(Parts(IncSecond(base, -60)), TParts({2024, 2, 28, 23, 58, 59, 500}));
    EXPECT_EQ(Parts(IncDay(base)), TParts({2024, 2, 29, 23, 59, 59, 500}));
    EXPECT_EQ(Parts(IncDay(base, 2)), TParts({2024, 3, 1, 23, 59, 59, 500}));

    // Differences are the same in either argument order and count completed units only: 1999 ms is
    // 1 second and 119 seconds is 1 minute.
    EXPECT_EQ(MilliSecondsBetween(base, IncMilliSecond(base, 1234)), 1234);
    EXPECT_EQ(MilliSecondsBetween(IncMilliSecond(base, 1234), base), 1234);
    EXPECT_EQ(SecondsBetween(base, IncMilliSecond(base, 1999)), 1);
    EXPECT_EQ(MinutesBetween(base, IncSecond(base, -119)), 1);
    // 1899-12-30 00:00 to 1899-12-29 06:00 is 18 hours, not 6.
    EXPECT_EQ(SecondsBetween(0, -1.25), 18 * 3600);
    // The millisecond count is a straight time line with 0 at day 0, unlike the TDateTime itself:
    // -1.25 is 24 hours back plus 6 forward, so -18 hours. Differences can be taken on this scale
    // without a special case for negative values.
    EXPECT_EQ(DateTimeToMilliseconds(-1.25), -18 * 3600 * 1000LL);
    EXPECT_EQ(MillisecondsToDateTime(-18 * 3600 * 1000LL), -1.25);
    // Steps beyond any date give no date rather than overflowing.
    EXPECT_EQ(YearOf(IncDay(base, INT64_MAX)), 0);
    // Scaled to milliseconds, these steps no longer fit in 64 bits, so the limit has to be applied
    // before multiplying. Year 0 is what a value that is no date decodes to.
    EXPECT_EQ(YearOf(IncSecond(base, INT64_MIN)), 0);
    EXPECT_EQ(YearOf(UnixToDateTime(INT64_MAX)), 0);
}

// The rows cover both sides of 2147483647, the last second a signed 32-bit count can hold, and
// both ends of the date range. The 1899 row has a negative fraction: (-1 - 25569) * 86400 + 21600
// = -2209226400.
TEST(DateTime, UnixSecondsAre64Bit) {
    struct Case {
        TDateTime dt;
        int64_t unix;
    } cases[] = {
        {EncodeDate(1970, 1, 1), 0},
        {EncodeDateTime(1969, 12, 31, 23, 59, 59, 0), -1},
        {EncodeDateTime(2038, 1, 19, 3, 14, 7, 0), 2147483647},
        {EncodeDateTime(2038, 1, 19, 3, 14, 8, 0), 2147483648LL},
        {EncodeDate(2100, 1, 1), 4102444800LL},
        {EncodeDateTime(9999, 12, 31, 23, 59, 59, 0), 253402300799LL},
        {EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -2209226400LL},
        {EncodeDate(1, 1, 1), -62135596800LL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateTimeToUnix(c.dt), c.unix) << c.unix;
        EXPECT_EQ(Parts(UnixToDateTime(c.unix)), Parts(c.dt)) << c.unix;
    }
    const TDateTime withMs = EncodeDateTime(2040, 6, 1, 12, 0, 0, 750);
    // Whole seconds drop the 750 ms while the millisecond form keeps them, so only the latter can
    // restore the value in full.
    EXPECT_EQ(DateTimeToUnixMs(withMs), DateTimeToUnix(withMs) * 1000 + 750);
    EXPECT_EQ(Parts(UnixMsToDateTime(DateTimeToUnixMs(withMs))), Parts(withMs));
    // Fractions of a second count toward 1970.
    EXPECT_EQ(DateTimeToUnix(IncMilliSecond(EncodeDate(1970, 1, 1), -1500)), -1);
}

TEST(DateTime, NowIsCloseToTheSystemClock) {
    // The system clock is read on both sides of the calls, so the UTC value must fall between the
    // two readings however slow the machine is. The local value is turned back into UTC by the
    // false argument and gets 2 seconds of slack, as it is read separately.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const TDateTime utc = NowUTC();
    const TDateTime local = Now();
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    EXPECT_GE(DateTimeToUnix(utc), before);
    EXPECT_LE(DateTimeToUnix(utc), after);
    EXPECT_NEAR(DateTimeToUnix(local, false), DateTimeToUnix(utc), 2);
    EXPECT_EQ(Date(), DateOf(Date()));
    EXPECT_GE(Time(), 0);
    EXPECT_LT(Time(), 1);
}

namespace {

// Switches the process's time zone for one test and restores it.
class TimeZoneTest : public ::testing::Test {
protected:
    // The text is copied because a later setenv may invalidate the pointer from getenv. The flag
    // tells an unset TZ from an empty one, which the string alone could not.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        FHadTZ = tz != nullptr;
        if (tz) FOldTZ = tz;
    }
    void TearDown() override {
        if (FHadTZ)
            setenv("TZ", FOldTZ.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps the zone it has already loaded, so tzset is needed after each change
        // of the variable; without it later tests could still run in this test's zone.
        tzset();
    }
    static void Use(const std::string& zone) {
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    // The named zone when the system has it, else the same rules as a POSIX string.
    static std::vector<std::string> Zones(const char* name, const char* posix) {
        // The POSIX string is always tried; the named zone is added to it when its file exists.
        // The check matters because an unknown name in TZ can be taken as UTC without an error.
        std::vector<std::string> zones{posix};
        struct stat st {};
        if (stat((std::string("/usr/share/zoneinfo/") + name).c_str(), &st) == 0) zones.push_back(name);
        return zones;
    }

private:
    bool FHadTZ = false;
    std::string FOldTZ;
};

} // namespace

TEST_F(TimeZoneTest, CentralEuropeWithDaylightSaving) {
    // In a POSIX zone string the sign is reversed: CET-1 is one hour ahead of UTC. Summer time
    // runs from the last Sunday in March to the last Sunday in October, ending at 03:00 local
    // summer time.
    for (const auto& zone : Zones("Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3")) {
        SCOPED_TRACE(zone);
        Use(zone);
        struct Case {
            TDateTime local;
            TParts utc;
            int offset;
        } cases[] = {
            {EncodeDateTime(2021, 1, 15, 12, 0, 0, 0), {2021, 1, 15, 11, 0, 0, 0}, 60},
            {EncodeDateTime(2021, 7, 1, 12, 0, 0, 0), {2021, 7, 1, 10, 0, 0, 0}, 120},
            {EncodeDateTime(2021, 1, 1, 0, 30, 0, 0), {2020, 12, 31, 23, 30, 0, 0}, 60},
            // Beyond 2038 the rules still apply.
            {EncodeDateTime(2040, 7, 1, 12, 0, 0, 0), {2040, 7, 1, 10, 0, 0, 0}, 120},
            {EncodeDateTime(2100, 12, 24, 18, 0, 0, 0), {2100, 12, 24, 17, 0, 0, 0}, 60},
            // 02:30 on the day summer time starts does not exist: read with the winter offset.
            {EncodeDateTime(2021, 3, 28, 2, 30, 0, 0), {2021, 3, 28, 1, 30, 0, 0}, 60},
            // 02:30 on the day it ends happens twice: taken as standard time.
            {EncodeDateTime(2021, 10, 31, 2, 30, 0, 0), {2021, 10, 31, 1, 30, 0, 0}, 60},
            {EncodeDateTime(2021, 10, 31, 1, 59, 0, 0), {2021, 10, 30, 23, 59, 0, 0}, 120},
            {EncodeDateTime(2021, 10, 31, 3, 0, 0, 0), {2021, 10, 31, 2, 0, 0, 0}, 60},
        };
        // Both functions take local time, and the offset is local minus UTC in minutes: 12:00 on 1
        // July 2021 is 10:00 UTC, so 120.
        for (const auto& c : cases) {
            EXPECT_EQ(Parts(LocalToUTC(c.local)), c.utc) << Parts(c.local);
            EXPECT_EQ(UTCOffsetMinutesAt(c.local), c.offset) << Parts(c.local);
        }
        // UTC to local: both UTC hours before the autumn change show 02:30.
        EXPECT_EQ(Parts(UTCToLocal(EncodeDateTime(2021, 10, 31, 0, 30, 0, 0))),
                  TParts({2021, 10, 31, 2, 30, 0, 0}));
        // The change falls at 01:00 UTC, so 00:30 + 2 h and 01:30 + 1 h both read 02:30. Going
        // back from local time can therefore return only one of them, and the table above expects
        // 01:30.
        EXPECT_EQ(Parts(UTCToLocal(EncodeDateTime(2021, 10, 31, 1, 30, 0, 0))),
                  TParts({2021, 10, 31, 2, 30, 0, 0}));
        // The skipped hour: 01:30 UTC is 03:30 summer time.
        EXPECT_EQ(Parts(UTCToLocal(EncodeDateTime(2021, 3, 28, 1, 30, 0, 0))),
                  TParts({2021, 3, 28, 3, 30, 0, 0}));
        EXPECT_EQ(Parts(UTCToLocal(EncodeDateTime(2021, 7, 1, 10, 0, 0, 250))),
                  TParts({2021, 7, 1, 12, 0, 0, 250}));

        // Unix conversions with local time on the TDateTime side.
        const TDateTime summer = EncodeDateTime(2045, 8, 1, 9, 0, 0, 0);
        // With false the TDateTime is local: 09:00 in summer is 07:00 UTC, hence 7200 seconds
        // less. The next line goes the other way, from 09:00 UTC to 11:00 local.
        EXPECT_EQ(DateTimeToUnix(summer, false), DateTimeToUnix(summer) - 7200);
        EXPECT_EQ(Parts(UnixToDateTime(DateTimeToUnix(summer), false)), TParts({2045, 8, 1, 11, 0, 0, 0}));
    }
}

TEST_F(TimeZoneTest, OtherZones) {
    Use("UTC0");
    EXPECT_EQ(CurrentUTCOffsetMinutes(), 0);
    EXPECT_EQ(LocalToUTC(EncodeDate(2024, 6, 1)), EncodeDate(2024, 6, 1));

    Use("IST-5:30");
    EXPECT_EQ(CurrentUTCOffsetMinutes(), 330);
    // An offset that is not a whole number of hours, and here larger than the time of day: 05:00
    // less 5:30 falls on the previous day and in the previous month.
    EXPECT_EQ(Parts(LocalToUTC(EncodeDateTime(2024, 6, 1, 5, 0, 0, 0))), TParts({2024, 5, 31, 23, 30, 0, 0}));

    // Southern hemisphere: daylight saving in January.
    for (const auto& zone : Zones("Australia/Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3")) {
        SCOPED_TRACE(zone);
        Use(zone);
        EXPECT_EQ(UTCOffsetMinutesAt(EncodeDate(2024, 1, 15)), 660);
        EXPECT_EQ(UTCOffsetMinutesAt(EncodeDate(2024, 7, 15)), 600);
    }

    // West of UTC the offset is negative.
    Use("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(UTCOffsetMinutesAt(EncodeDate(2024, 1, 15)), -300);
    // Daylight saving makes the July offset -240, not -300, so 20:00 + 4 h is midnight of the next
    // day.
    EXPECT_EQ(Parts(LocalToUTC(EncodeDateTime(2024, 7, 4, 20, 0, 0, 0))), TParts({2024, 7, 5, 0, 0, 0, 0}));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // The expected offset depends on the day the test runs, so it is looked up for the present
    // moment, converted to local time first because UTCOffsetMinutesAt expects that.
    EXPECT_EQ(CurrentUTCOffsetMinutes(), UTCOffsetMinutesAt(UnixToDateTime(now, false)));
}

TEST(DateTime, FormatDateTimeSpecifiers) {
    // Month, day, hour, minute, second and millisecond all differ, so a specifier that prints the
    // wrong part cannot match by chance. Hour 14 also separates the 12-hour form from the 24-hour
    // form.
    const TDateTime dt = EncodeDateTime(2024, 3, 5, 14, 7, 9, 45);
    struct Case {
        const char* fmt;
        const char* text;
    } cases[] = {
        {"yyyy-mm-dd hh:nn:ss.zzz", "2024-03-05 14:07:09.045"},
        {"d/m/yy", "5/3/24"},
        {"y", "24"},
        {"dd mmm yyyy", "05 Mar 2024"},
        {"dddd, mmmm d", "Tuesday, March 5"},
        {"ddd", "Tue"},
        {"ddddd", "3/5/2024"},
        {"dddddd", "Tuesday, March 05, 2024"},
        {"c", "3/5/2024 2:07:09 PM"},
        {"", "3/5/2024 2:07:09 PM"},
        {"t", "2:07 PM"},
        {"tt", "2:07:09 PM"},
        {"e", "2024"},
        {"ee", "2024"},
        {"h:n:s z", "14:7:9 45"},
        {"hh:mm", "14:07"}, // m after h is minutes
        {"HH:MM:SS", "14:07:09"},
        {"mm:ss", "03:09"}, // without h it is the month
        {"h 'h' m", "14 h 7"},
        {"h:mm am/pm", "2:07 pm"},
        {"hh:mm AM/PM", "02:07 PM"},
        {"h A/P", "2 P"},
        {"h a/p", "2 p"},
        {"h:nn ampm", "2:07 PM"},
        {"hh:nn hh am/pm", "14:07 02 pm"}, // only the hour before the am/pm is 12-hour
        {"'Date:' yyyy", "Date: 2024"},
        {"\"at\" h", "at 14"},
        {"'it''s'", "its"},
        {"'unterminated", "unterminated"},
        {"[yyyy] #1", "[2024] #1"},
        {"am", "a3"}, // a lone a is a letter; the m after it is the month
        {"b", "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDateTime(c.fmt, dt), c.text) << c.fmt;

    const TDateTime midnight = EncodeDate(2024, 3, 5);
    // The "c" format leaves out the time when it is exactly midnight. On the 12-hour clock hours 0
    // and 12 both print as 12, told apart only by am and pm.
    EXPECT_EQ(FormatDateTime("c", midnight), "3/5/2024");
    EXPECT_EQ(FormatDateTime("h am/pm", midnight), "12 am");
    EXPECT_EQ(FormatDateTime("h am/pm", EncodeTime(12, 0, 0, 0)), "12 pm");
    EXPECT_EQ(FormatDateTime("yyyy yy", EncodeDate(5, 1, 1)), "0005 05");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", -1.25), "1899-12-29 06:00");
    EXPECT_EQ(DateTimeToStr(dt), "3/5/2024 2:07:09 PM");
}

TEST(DateTime, FormatDateTimeFollowsTheSettings) {
    const TDateTime dt = EncodeDateTime(2024, 3, 5, 14, 7, 9, 45);
    TFormatSettings fs;
    fs.DateSeparator = '.';
    fs.TimeSeparator = '-';
    fs.ShortDateFormat = "dd/mm/yyyy";
    fs.LongTimeFormat = "hh:nn:ss";
    // The month names are indexed from 0, so entry 2 is March.
    fs.LongMonthNames[2] = "M\xC3\xA4rz";
    // In a format, "/" and ":" stand for the separators of the settings, so they come out as "."
    // and "-" here. The "c" format below is built from ShortDateFormat and LongTimeFormat and
    // follows the same rule.
    EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn", dt, fs), "05.03.2024 14-07");
    EXPECT_EQ(FormatDateTime("c", dt, fs), "05.03.2024 14-07-09");
    EXPECT_EQ(FormatDateTime("mmmm", dt, fs), "M\xC3\xA4rz");
    EXPECT_EQ(DateTimeToStr(dt, fs), "05.03.2024 14-07-09");
    // A format that names itself ends instead of recursing.
    fs.ShortDateFormat = "c";
    // Only the return without an exception is checked; the text produced for such a format is left
    // open.
    EXPECT_NO_THROW(FormatDateTime("c", dt, fs));
}
