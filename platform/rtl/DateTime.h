// Date and time values as the platform keeps them: a double counting days since 1899-12-30 00:00, the
// time of day being the fraction. A negative value has its date in the integer part (toward zero) and
// its time of day in the absolute fraction: -1.25 is 1899-12-29 06:00. Decoding rounds to the nearest
// millisecond. Local time follows the process's time zone (TZ) at the date concerned.
#pragma once

#include "Format.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace jov {

using TDateTime = double;

constexpr double HoursPerDay = 24;
constexpr double MinsPerDay = 24 * 60;
constexpr double SecsPerDay = 24 * 60 * 60;
constexpr double MSecsPerDay = SecsPerDay * 1000;
constexpr int64_t MSecsPerDayInt = 86400000;
// 1970-01-01 as a TDateTime.
constexpr double UnixDateDelta = 25569;

bool IsLeapYear(uint16_t year);
// 0 for a month outside 1..12.
uint16_t DaysInMonth(uint16_t year, uint16_t month);

// Year 1..9999, month 1..12, day within the month; else EConvertError "Invalid argument to date encode".
TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day);
bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& value);
// Hour < 24, minute < 60, second < 60, millisecond < 1000; else EConvertError "Invalid argument to time
// encode".
TDateTime EncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec);
bool TryEncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec, TDateTime& value);
// The date and the time of day; a date before 1899-12-30 subtracts the time (the negative form above).
TDateTime EncodeDateTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t min,
                         uint16_t sec, uint16_t msec);
bool TryEncodeDateTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t min, uint16_t sec,
                       uint16_t msec, TDateTime& value);

// A value before 0001-01-01 (or not a finite date) decodes to all zeros.
void DecodeDate(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day);
void DecodeTime(TDateTime dt, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec);
void DecodeDateTime(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& hour,
                    uint16_t& min, uint16_t& sec, uint16_t& msec);

// The integer part / the fraction (keeping the sign).
TDateTime DateOf(TDateTime dt);
TDateTime TimeOf(TDateTime dt);

// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime dt);
uint16_t YearOf(TDateTime dt);
uint16_t MonthOf(TDateTime dt);
uint16_t DayOf(TDateTime dt);
uint16_t HourOf(TDateTime dt);
uint16_t MinuteOf(TDateTime dt);
uint16_t SecondOf(TDateTime dt);
uint16_t MilliSecondOf(TDateTime dt);

// Local date and time, local date, local time of day, and the current UTC date and time.
TDateTime Now();
TDateTime Date();
TDateTime Time();
TDateTime NowUTC();

// Milliseconds on one continuous time line (0 = 1899-12-30 00:00), whatever the sign of the value;
// the steps and differences below go through it, so they work across the 1899-12-30 boundary.
int64_t DateTimeToMilliseconds(TDateTime dt);
TDateTime MillisecondsToDateTime(int64_t ms);

TDateTime IncMilliSecond(TDateTime dt, int64_t count = 1);
TDateTime IncSecond(TDateTime dt, int64_t count = 1);
TDateTime IncMinute(TDateTime dt, int64_t count = 1);
TDateTime IncHour(TDateTime dt, int64_t count = 1);
TDateTime IncDay(TDateTime dt, int64_t count = 1);
// Whole units between two values, never negative (the platform's DateUtils semantics).
int64_t MilliSecondsBetween(TDateTime now, TDateTime then);
int64_t SecondsBetween(TDateTime now, TDateTime then);
int64_t MinutesBetween(TDateTime now, TDateTime then);

// Unix seconds (64-bit, no 2038 limit). With inputIsUTC/returnUTC false the TDateTime side is local
// time and is converted.
int64_t DateTimeToUnix(TDateTime dt, bool inputIsUTC = true);
TDateTime UnixToDateTime(int64_t seconds, bool returnUTC = true);
int64_t DateTimeToUnixMs(TDateTime dt, bool inputIsUTC = true);
TDateTime UnixMsToDateTime(int64_t milliseconds, bool returnUTC = true);

// Local <-> UTC with the offset in force at that date. A local time that occurs twice (the hour after
// daylight saving ends) is taken as standard time; one that does not exist (the hour skipped when it
// starts) is read with the offset in force before the change, so it lands after the change.
TDateTime LocalToUTC(TDateTime local);
TDateTime UTCToLocal(TDateTime utc);
// Minutes east of UTC in force at a local date and time (local - offset = UTC).
int UTCOffsetMinutesAt(TDateTime local);
int CurrentUTCOffsetMinutes();

// The platform's date-time format specifiers (c d dd ddd dddd ddddd dddddd e ee g gg m mm mmm mmmm yy
// yyyy h hh n nn s ss z zzz t tt am/pm a/p ampm / : and quoted literals); an empty format means "c".
std::string FormatDateTime(std::string_view format, TDateTime dt);
std::string FormatDateTime(std::string_view format, TDateTime dt, const TFormatSettings& fs);
// FormatDateTime("c", dt).
std::string DateTimeToStr(TDateTime dt);
std::string DateTimeToStr(TDateTime dt, const TFormatSettings& fs);

} // namespace jov
