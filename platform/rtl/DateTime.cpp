/*
 * Implements date-time values held as a double: whole days since 1899-12-30 plus a time-of-day
 * fraction. Before 1899-12-30 the fraction still counts forward from midnight, so the double is
 * not a linear time line there. Decoding therefore goes through Split, and steps, differences and
 * zone shifts go through a linear millisecond count, with Join turning results back into a double.
 * Unix times shift that count by a fixed epoch, and local times take their UTC offset from the C
 * library's zone rules. Formatting decodes a value into parts once and then walks the format
 * string, expanding named settings formats by a nested call.
 */
#include "DateTime.h"

#include "Exceptions.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace jov {

namespace {

// Days from 0001-01-01 to 1899-12-30.
constexpr int64_t kDateDelta = 693594;
// Days from 1899-12-30 to 1970-01-01. It links the civil-day helpers, which count from 1970, to
// the day number of a TDateTime.
constexpr int64_t kUnixDays = 25569;
constexpr int64_t kUnixEpochMs = kUnixDays * MSecsPerDayInt;
// Beyond this the millisecond count would not fit 64 bits; such values are no dates.
constexpr double kMaxAbsDateTime = 1e11;

// Proleptic Gregorian calendar <-> days since 1970-01-01 (era-based, exact for any year).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is taken to start in March, so January and February belong to the year before and
    // the leap day falls at the year's end. 1970-01-01 becomes y = 1969, era = 4, yoe = 369, doy =
    // 306 and doe = 135080, and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Subtracting 399 first makes the truncating division round down for negative years, which
    // keeps yoe within 0 .. 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0 for
    // March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, through the same March-based year. Day 0 gives doe = 135080, yoe =
// 369, doy = 306 and mp = 10, which is 1 January, and the final step adds one to the year to reach
// 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days gone by so that a division by 365 yields the year. The last term
    // matters only on the era's final day: for doe = 146096 it keeps the result at 399 instead of
    // 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// The value as the platform splits it: the date toward zero and the time of day as the absolute
// fraction, both after rounding to the nearest millisecond (so 59.9996 s becomes the next second).
struct TSplit {
    int64_t days = 0;   // relative to 1899-12-30
    int64_t timeMs = 0; // 0 .. 86399999
    // False for NaN, infinities and values out of range. The other fields are then 0, so callers
    // that don't check this see midnight of 1899-12-30.
    bool valid = false;
};

// Rounds once, on the whole value, so date and time carry together: a time that rounds up to 24:00
// becomes 00:00 of the next day. For -1.25 the total is -108000000 ms, giving days = -1 and timeMs
// = 21600000, which is 1899-12-29 06:00.
TSplit Split(TDateTime dt) {
    TSplit s;
    if (!std::isfinite(dt) || std::fabs(dt) > kMaxAbsDateTime) return s;
    const int64_t total = static_cast<int64_t>(std::nearbyint(dt * MSecsPerDay));
    s.days = total / MSecsPerDayInt;
    s.timeMs = (total < 0 ? -total : total) % MSecsPerDayInt;
    s.valid = true;
    return s;
}

// The inverse of Split for a day number and a time counted forward from its midnight. On negative
// days the time is subtracted, because the fraction is read as an absolute value: day -1 at 06:00
// is -1.25, not -0.75.
TDateTime Join(int64_t days, int64_t timeMs) {
    const double t = static_cast<double>(timeMs) / MSecsPerDay;
    return days >= 0 ? static_cast<double>(days) + t : static_cast<double>(days) - t;
}

[[noreturn]] void RaiseDateEncode() {
    throw EConvertError("Invalid argument to date encode");
}
[[noreturn]] void RaiseTimeEncode() {
    throw EConvertError("Invalid argument to time encode");
}

struct TOffsetInfo {
    long offset = 0; // seconds east of UTC
    bool dst = false;
};

// The zone's offset at an instant, which has exactly one answer, unlike a wall-clock time. If
// localtime_r fails, the offset stays 0 and the time is treated as UTC.
TOffsetInfo OffsetAt(int64_t unixSeconds) {
    TOffsetInfo info;
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    if (localtime_r(&t, &tm)) {
        info.offset = tm.tm_gmtoff;
        info.dst = tm.tm_isdst > 0;
    }
    return info;
}

// Division rounding down, for a positive or negative dividend. One millisecond before 1970 must
// fall in second -1; plain division would put it in second 0 and could look up the wrong offset
// around a change.
int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The offset that turns a local wall-clock time (given as seconds as if it were UTC) into UTC.
long ResolveLocalOffset(int64_t localSeconds) {
    // The true offset is needed to find the instant, and the instant to find the offset. So the
    // offsets in force about a day before, near and a day after the time are tried as candidates,
    // which covers a change on either side.
    const TOffsetInfo probes[3] = {OffsetAt(localSeconds - 86400), OffsetAt(localSeconds),
                                   OffsetAt(localSeconds + 86400)};
    bool found = false;
    TOffsetInfo best;
    for (const auto& p : probes) {
        // A candidate counts only if the instant it leads to really has that offset. Where clocks
        // go from 02:00 (+1 h) to 03:00 (+2 h), 02:30 fails both ways: +1 h leads to an instant
        // already at +2 h, and +2 h to one still at +1 h. The fallback then uses +1 h, which shows
        // as 03:30 after the change.
        const TOffsetInfo at = OffsetAt(localSeconds - p.offset);
        if (at.offset != p.offset) continue; // that offset does not give this wall-clock time
        if (!found) {
            best = at;
            found = true;
        } else if (at.offset != best.offset) {
            // The wall-clock time occurs twice: prefer standard time, else the later instant.
            if ((best.dst && !at.dst) || (best.dst == at.dst && at.offset < best.offset)) best = at;
        }
    }
    if (found) return best.offset;
    // Skipped by a forward change: read it with the offset before the change.
    return probes[0].offset;
}

// Pads with leading zeros up to the width but never cuts, so a five-digit year comes out whole.
void Pad(std::string& out, unsigned v, int width) {
    std::string n = std::to_string(v);
    if (static_cast<int>(n.size()) < width) out.append(static_cast<size_t>(width) - n.size(), '0');
    out += n;
}

// Only the letters of s are folded to upper case, so word must be given in upper case. A word that
// would run past the end of s does not match.
bool MatchNoCase(std::string_view s, size_t pos, std::string_view word) {
    if (pos + word.size() > s.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char c = s[pos + i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c != word[i]) return false;
    }
    return true;
}

struct TDateParts {
    uint16_t year, month, day, hour, min, sec, msec;
    // 1 is Sunday and 7 is Saturday, as DayOfWeek returns; 0 means there is no date, and day names
    // are then left out.
    int dow;
};

// Holds references only, so the settings and the parts must outlive it.
class TDateTimeFormatter {
public:
    TDateTimeFormatter(const TFormatSettings& fs, const TDateParts& parts) : FS(fs), P(parts) {}

    // Level 0 is the caller's format and level 1 a settings format it names. A format named from
    // within that one adds nothing to the output.
    void Append(std::string& out, std::string_view fmt, int level) {
        if (level >= 2) return; // formats that name themselves must not recurse forever
        char lastToken = ' ';
        size_t i = 0;
        const size_t n = fmt.size();
        while (i < n) {
            const char start = fmt[i];
            char token = start;
            if (token >= 'a' && token <= 'z') token = static_cast<char>(token - 32);
            if (token >= 'A' && token <= 'Z') {
                // An m is minutes when the last letter specifier was an hour, and a month
                // otherwise. In "hh:mm" the colon leaves lastToken alone, so mm is minutes; in
                // "mm:ss" no hour comes before it, so mm is the month. The changed token is
                // remembered as N, so a later m is a month again.
                if (token == 'M' && lastToken == 'H') token = 'N';
                lastToken = token;
            }
            size_t count = 1;
            // Measures the run by the exact character, so "Dd" is two runs of one, and moves i
            // past it. Cases that look ahead from i depend on this having run first.
            auto takeRun = [&] {
                count = 1;
                while (i + count < n && fmt[i + count] == start)
                    ++count;
                i += count;
            };
            switch (token) {
            case 'Y':
                takeRun();
                if (count <= 2)
                    Pad(out, P.year % 100u, 2);
                else
                    Pad(out, P.year, 4);
                break;
            case 'G':
                takeRun();
                out += "A.D.";
                break;
            case 'E':
                takeRun();
                Pad(out, P.year, count == 1 ? 1 : 2);
                break;
            case 'M':
                takeRun();
                if (count <= 2)
                    Pad(out, P.month, static_cast<int>(count));
                else if (P.month >= 1 && P.month <= 12)
                    out += count == 3 ? FS.ShortMonthNames[P.month - 1] : FS.LongMonthNames[P.month - 1];
                break;
            case 'D':
                takeRun();
                if (count <= 2)
                    Pad(out, P.day, static_cast<int>(count));
                else if (count <= 4) {
                    if (P.dow >= 1 && P.dow <= 7)
                        out += count == 3 ? FS.ShortDayNames[P.dow - 1] : FS.LongDayNames[P.dow - 1];
                } else if (count == 5) {
                    Append(out, FS.ShortDateFormat, level + 1);
                } else {
                    Append(out, FS.LongDateFormat, level + 1);
                }
                break;
            case 'H': {
                takeRun();
                unsigned h = P.hour;
                // i is already past this hour's letters here; otherwise the search would stop at
                // this very hour and never find the am/pm mark. On the 12-hour clock 0 becomes 12
                // and 13 becomes 1.
                if (Uses12HourClock(fmt, i)) {
                    if (h == 0)
                        h = 12;
                    else if (h > 12)
                        h -= 12;
                }
                Pad(out, h, count == 1 ? 1 : 2);
                break;
            }
            case 'N':
                takeRun();
                Pad(out, P.min, count == 1 ? 1 : 2);
                break;
            case 'S':
                takeRun();
                Pad(out, P.sec, count == 1 ? 1 : 2);
                break;
            case 'Z':
                takeRun();
                Pad(out, P.msec, count == 1 ? 1 : 3);
                break;
            case 'T':
                takeRun();
                Append(out, count == 1 ? FS.ShortTimeFormat : FS.LongTimeFormat, level + 1);
                break;
            case 'C':
                takeRun();
                Append(out, FS.ShortDateFormat, level + 1);
                // At exactly midnight only the date is written.
                if (P.hour || P.min || P.sec || P.msec) {
                    out += ' ';
                    Append(out, FS.LongTimeFormat, level + 1);
                }
                break;
            case 'A':
                if (MatchNoCase(fmt, i, "AM/PM")) {
                    // The letters are copied as written: "am/pm" gives "pm", "AM/PM" gives "PM".
                    out.append(fmt.substr(P.hour >= 12 ? i + 3 : i, 2));
                    i += 5;
                } else if (MatchNoCase(fmt, i, "A/P")) {
                    out += fmt[P.hour >= 12 ? i + 2 : i];
                    i += 3;
                } else if (MatchNoCase(fmt, i, "AMPM")) {
                    out += P.hour >= 12 ? FS.TimePMString : FS.TimeAMString;
                    i += 4;
                } else {
                    out += start;
                    ++i;
                }
                break;
            case '/':
                out += FS.DateSeparator;
                ++i;
                break;
            case ':':
                out += FS.TimeSeparator;
                ++i;
                break;
            case '\'':
            case '"': {
                // Quoted text is copied without being read as specifiers, and the closing quote
                // must be the same kind as the opening one. Without a closing quote, the rest of
                // the format is literal.
                size_t close = fmt.find(start, i + 1);
                if (close == std::string_view::npos) close = n;
                out.append(fmt.substr(i + 1, close - i - 1));
                i = close < n ? close + 1 : n;
                break;
            }
            default:
                out += start;
                ++i;
                break;
            }
        }
    }

private:
    // An hour is on the 12-hour clock when an am/pm specifier follows it before the next hour.
    static bool Uses12HourClock(std::string_view fmt, size_t from) {
        char quote = 0;
        for (size_t i = from; i < fmt.size(); ++i) {
            const char c = fmt[i];
            if (quote) {
                if (c == quote) quote = 0;
                continue;
            }
            if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == 'a' || c == 'A') {
                return MatchNoCase(fmt, i, "AM/PM") || MatchNoCase(fmt, i, "A/P") ||
                       MatchNoCase(fmt, i, "AMPM");
            } else if (c == 'h' || c == 'H') {
                return false;
            }
        }
        return false;
    }

    const TFormatSettings& FS;
    const TDateParts& P;
};

} // namespace

bool IsLeapYear(uint16_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Returns 0 for a month out of range, so that no day number can be valid for it.
uint16_t DaysInMonth(uint16_t year, uint16_t month) {
    static const uint16_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return (month == 2 && IsLeapYear(year)) ? 29 : kDays[month - 1];
}

// Accepts years 1 to 9999 and leaves value untouched on failure. 1899-12-29 gives -25570 + 25569 =
// -1.
bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& value) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return false;
    value = static_cast<double>(DaysFromCivil(year, month, day) + kUnixDays);
    return true;
}

TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day) {
    TDateTime v;
    if (!TryEncodeDate(year, month, day, v)) RaiseDateEncode();
    return v;
}

// The result is a fraction from 0 up to just below 1: 06:00 is 21600000 / 86400000 = 0.25. There
// is no 24:00 and no second 60, and value is untouched on failure.
bool TryEncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec, TDateTime& value) {
    if (hour >= 24 || min >= 60 || sec >= 60 || msec >= 1000) return false;
    const int64_t ms = ((hour * 60 + min) * 60 + sec) * int64_t{1000} + msec;
    value = static_cast<double>(ms) / MSecsPerDay;
    return true;
}

TDateTime EncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec) {
    TDateTime v;
    if (!TryEncodeTime(hour, min, sec, msec, v)) RaiseTimeEncode();
    return v;
}

bool TryEncodeDateTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t min, uint16_t sec,
                       uint16_t msec, TDateTime& value) {
    TDateTime d, t;
    if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, min, sec, msec, t)) return false;
    // For dates before 1899-12-30 the time moves the value away from zero, the same rule as in
    // Join. The result is stored only once both parts have proved valid.
    value = d >= 0 ? d + t : d - t;
    return true;
}

TDateTime EncodeDateTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t min,
                         uint16_t sec, uint16_t msec) {
    const TDateTime d = EncodeDate(year, month, day);
    const TDateTime t = EncodeTime(hour, min, sec, msec);
    return d >= 0 ? d + t : d - t;
}

// All three results are 0 when the value is no date, lies before 0001-01-01 or has a year beyond
// 16 bits. Year 0 can thus serve as the test for "no date".
void DecodeDate(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day) {
    year = month = day = 0;
    const TSplit s = Split(dt);
    if (!s.valid || s.days + kDateDelta <= 0) return;
    int64_t y;
    unsigned m, d;
    CivilFromDays(s.days - kUnixDays, y, m, d);
    if (y > 65535) return;
    year = static_cast<uint16_t>(y);
    month = static_cast<uint16_t>(m);
    day = static_cast<uint16_t>(d);
}

// Works without regard to the date, so it still gives a time where DecodeDate gives zeros; for an
// invalid value that time is 00:00:00.000.
void DecodeTime(TDateTime dt, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec) {
    const TSplit s = Split(dt);
    int64_t ms = s.timeMs;
    msec = static_cast<uint16_t>(ms % 1000);
    ms /= 1000;
    sec = static_cast<uint16_t>(ms % 60);
    ms /= 60;
    min = static_cast<uint16_t>(ms % 60);
    hour = static_cast<uint16_t>(ms / 60);
}

// Both calls split the same value with the same rounding, so date and time agree even when
// rounding carries into the next day.
void DecodeDateTime(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& hour,
                    uint16_t& min, uint16_t& sec, uint16_t& msec) {
    DecodeDate(dt, year, month, day);
    DecodeTime(dt, hour, min, sec, msec);
}

TDateTime DateOf(TDateTime dt) {
    return std::trunc(dt);
}

// The result keeps the sign of dt: -1.25 gives -0.25, which DecodeTime still reads as 06:00.
TDateTime TimeOf(TDateTime dt) {
    return dt - std::trunc(dt);
}

// Returns 1 for Sunday to 7 for Saturday. 1970-01-01 is day 25569 + 693594 = 719163 of the count,
// which leaves 4 after division by 7 and gives 5, a Thursday.
int DayOfWeek(TDateTime dt) {
    const TSplit s = Split(dt);
    // 0001-01-01, day 1 of the count, was a Monday.
    int64_t r = (s.days + kDateDelta) % 7;
    if (r < 0) r += 7;
    return static_cast<int>(r) + 1;
}

uint16_t YearOf(TDateTime dt) {
    uint16_t y, m, d;
    DecodeDate(dt, y, m, d);
    return y;
}

uint16_t MonthOf(TDateTime dt) {
    uint16_t y, m, d;
    DecodeDate(dt, y, m, d);
    return m;
}

uint16_t DayOf(TDateTime dt) {
    uint16_t y, m, d;
    DecodeDate(dt, y, m, d);
    return d;
}

uint16_t HourOf(TDateTime dt) {
    uint16_t h, n, s, z;
    DecodeTime(dt, h, n, s, z);
    return h;
}

uint16_t MinuteOf(TDateTime dt) {
    uint16_t h, n, s, z;
    DecodeTime(dt, h, n, s, z);
    return n;
}

uint16_t SecondOf(TDateTime dt) {
    uint16_t h, n, s, z;
    DecodeTime(dt, h, n, s, z);
    return s;
}

uint16_t MilliSecondOf(TDateTime dt) {
    uint16_t h, n, s, z;
    DecodeTime(dt, h, n, s, z);
    return z;
}

// Here the time is added even on negative days, which makes the count linear: -1.25 gives
// -86400000 + 21600000 = -64800000, 18 hours before 1899-12-30 00:00. An invalid value counts as
// 0.
int64_t DateTimeToMilliseconds(TDateTime dt) {
    const TSplit s = Split(dt);
    return s.days * MSecsPerDayInt + s.timeMs;
}

TDateTime MillisecondsToDateTime(int64_t ms) {
    // Rounding down keeps the remainder within 0 .. 86399999, as Join needs. -64800000 gives day
    // -1 and 21600000 ms, which is -1.25 again.
    const int64_t days = FloorDiv(ms, MSecsPerDayInt);
    return Join(days, ms - days * MSecsPerDayInt);
}

namespace {
int64_t RealTimeMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
} // namespace

TDateTime Now() {
    return UnixMsToDateTime(RealTimeMs(), false);
}

TDateTime Date() {
    return DateOf(Now());
}

TDateTime Time() {
    return TimeOf(Now());
}

TDateTime NowUTC() {
    return UnixMsToDateTime(RealTimeMs(), true);
}

namespace {
// Steps far beyond any date saturate instead of overflowing; the result then decodes as no date.
int64_t StepMs(int64_t count, int64_t unit) {
    int64_t r;
    if (__builtin_mul_overflow(count, unit, &r)) r = count < 0 ? INT64_MIN / 4 : INT64_MAX / 4;
    return r;
}
} // namespace

// Steps on the linear count, because adding to the double goes wrong before 1899-12-30: six hours
// after -1.25 is -1.5 (12:00), while -1.25 + 0.25 would be -1.0 (00:00). The step is plain elapsed
// time on the value given, with no regard to daylight saving changes.
TDateTime IncMilliSecond(TDateTime dt, int64_t count) {
    int64_t r;
    if (__builtin_add_overflow(DateTimeToMilliseconds(dt), count, &r))
        r = count < 0 ? INT64_MIN / 4 : INT64_MAX / 4;
    return MillisecondsToDateTime(r);
}

TDateTime IncSecond(TDateTime dt, int64_t count) {
    return IncMilliSecond(dt, StepMs(count, 1000));
}

TDateTime IncMinute(TDateTime dt, int64_t count) {
    return IncMilliSecond(dt, StepMs(count, 60000));
}

TDateTime IncHour(TDateTime dt, int64_t count) {
    return IncMilliSecond(dt, StepMs(count, 3600000));
}

TDateTime IncDay(TDateTime dt, int64_t count) {
    return IncMilliSecond(dt, StepMs(count, MSecsPerDayInt));
}

// The order of the arguments doesn't matter. The coarser variants drop the incomplete unit, so
// 1999 ms is 1 second.
int64_t MilliSecondsBetween(TDateTime now, TDateTime then) {
    const int64_t d = DateTimeToMilliseconds(now) - DateTimeToMilliseconds(then);
    return d < 0 ? -d : d;
}

int64_t SecondsBetween(TDateTime now, TDateTime then) {
    return MilliSecondsBetween(now, then) / 1000;
}

int64_t MinutesBetween(TDateTime now, TDateTime then) {
    return MilliSecondsBetween(now, then) / 60000;
}

int64_t DateTimeToUnixMs(TDateTime dt, bool inputIsUTC) {
    // Unix time is counted in UTC, so a local value must be converted before the epoch is
    // subtracted.
    if (!inputIsUTC) dt = LocalToUTC(dt);
    return DateTimeToMilliseconds(dt) - kUnixEpochMs;
}

int64_t DateTimeToUnix(TDateTime dt, bool inputIsUTC) {
    // Whole seconds toward 1970, as the platform counts the seconds between the two.
    return DateTimeToUnixMs(dt, inputIsUTC) / 1000;
}

TDateTime UnixMsToDateTime(int64_t milliseconds, bool returnUTC) {
    int64_t ms;
    // The epoch offset is positive, so the sum can overflow only upwards and one saturation value
    // is enough.
    if (__builtin_add_overflow(milliseconds, kUnixEpochMs, &ms)) ms = INT64_MAX / 4;
    const TDateTime utc = MillisecondsToDateTime(ms);
    return returnUTC ? utc : UTCToLocal(utc);
}

TDateTime UnixToDateTime(int64_t seconds, bool returnUTC) {
    return UnixMsToDateTime(StepMs(seconds, 1000), returnUTC);
}

// An instant has a single offset, so one lookup is enough. The offset is added to the millisecond
// count, which preserves the fraction of a second.
TDateTime UTCToLocal(TDateTime utc) {
    const int64_t ms = DateTimeToMilliseconds(utc);
    const TOffsetInfo info = OffsetAt(FloorDiv(ms - kUnixEpochMs, 1000));
    return MillisecondsToDateTime(ms + int64_t{info.offset} * 1000);
}

// A local time can occur twice or not at all around a clock change, so ResolveLocalOffset picks
// the offset. A skipped time therefore does not come back unchanged from UTCToLocal.
TDateTime LocalToUTC(TDateTime local) {
    const int64_t ms = DateTimeToMilliseconds(local);
    const long offset = ResolveLocalOffset(FloorDiv(ms - kUnixEpochMs, 1000));
    return MillisecondsToDateTime(ms - int64_t{offset} * 1000);
}

int UTCOffsetMinutesAt(TDateTime local) {
    const int64_t ms = DateTimeToMilliseconds(local);
    return static_cast<int>(ResolveLocalOffset(FloorDiv(ms - kUnixEpochMs, 1000)) / 60);
}

// Starts from the current instant instead of the local clock reading, so the hour repeated at a
// clock change causes no ambiguity.
int CurrentUTCOffsetMinutes() {
    return static_cast<int>(OffsetAt(RealTimeMs() / 1000).offset / 60);
}

std::string FormatDateTime(std::string_view format, TDateTime dt, const TFormatSettings& fs) {
    TDateParts p{};
    DecodeDateTime(dt, p.year, p.month, p.day, p.hour, p.min, p.sec, p.msec);
    // DayOfWeek gives a weekday even for a value without a date, so year 0 is tested here to keep
    // day names out of the text.
    p.dow = p.year ? DayOfWeek(dt) : 0;
    std::string out;
    TDateTimeFormatter f(fs, p);
    // An empty format means "c": the short date, followed by the long time unless it is midnight.
    f.Append(out, format.empty() ? std::string_view("c") : format, 0);
    return out;
}

std::string FormatDateTime(std::string_view format, TDateTime dt) {
    return FormatDateTime(format, dt, DefaultFormatSettings());
}

std::string DateTimeToStr(TDateTime dt, const TFormatSettings& fs) {
    return FormatDateTime("c", dt, fs);
}

std::string DateTimeToStr(TDateTime dt) {
    return DateTimeToStr(dt, DefaultFormatSettings());
}

} // namespace jov
