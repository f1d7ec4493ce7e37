// Ticks, the UTC offset and the English date texts of the wire.
#include "jovNetGlobal.h"

#include <ctime>

namespace jov {

namespace {

uint64_t MonotonicTicks() {
    timespec ts{};
    // CLOCK_MONOTONIC cannot fail with a valid clock id; it counts from boot like the original counter.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Installed at load; replaces itself on the first read so later reads go straight to the clock.
uint64_t BindTickSource() {
    GTickSource.store(&MonotonicTicks, std::memory_order_release);
    return MonotonicTicks();
}

} // namespace

constinit std::atomic<TNetTicksFunc> GTickSource{&BindTickSource};

uint64_t ReadTicks64() {
    return GTickSource.load(std::memory_order_acquire)();
}

uint64_t TickDifference(uint64_t newTicks, uint64_t oldTicks) {
    if (newTicks >= oldTicks) return newTicks - oldTicks;
    // The counter wrapped between the two reads.
    return (UINT64_MAX - oldTicks) + newTicks + 1;
}

uint64_t TicksSince(uint64_t oldTicks) {
    return TickDifference(ReadTicks64(), oldTicks);
}

const TFormatSettings& EnglishFormatSettings() {
    static const TFormatSettings settings = [] {
        TFormatSettings fs;
        fs.CurrencyString = "$";
        fs.CurrencyFormat = 0;
        fs.CurrencyDecimals = 2;
        fs.NegCurrFormat = 0;
        fs.DateSeparator = '/';
        fs.TimeSeparator = ':';
        fs.ListSeparator = ',';
        fs.ThousandSeparator = ',';
        fs.DecimalSeparator = '.';
        fs.ShortDateFormat = "M/d/yyyy";
        fs.LongDateFormat = "dddd, MMMM dd, yyyy";
        fs.TimeAMString = "AM";
        fs.TimePMString = "PM";
        fs.ShortTimeFormat = "h:mm AMPM";
        fs.LongTimeFormat = "h:mm:ss AMPM";
        static const char* const longMonths[12] = {"January",   "February", "March",    "April",
                                                   "May",       "June",     "July",     "August",
                                                   "September", "October",  "November", "December"};
        static const char* const longDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                "Thursday", "Friday", "Saturday"};
        for (int i = 0; i < 12; ++i) {
            fs.ShortMonthNames[i] = std::string(EnglishMonthNames[i]);
            fs.LongMonthNames[i] = longMonths[i];
        }
        for (int i = 0; i < 7; ++i) {
            fs.ShortDayNames[i] = std::string(EnglishDayNames[i]);
            fs.LongDayNames[i] = longDays[i];
        }
        return fs;
    }();
    return settings;
}

TDateTime UTCOffset() {
    const time_t now = time(nullptr);
    tm local{};
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr)
        throw ENetFailedToRetreiveTimeZoneInfo("Failed attempting to retrieve time zone information.");
    // tm_gmtoff counts seconds east of UTC, the sign this value has.
    return static_cast<double>(local.tm_gmtoff) / SecsPerDay;
}

namespace {

struct TWireDate {
    std::string_view dayName, monthName;
    int day, year;
    std::string time;
};

TWireDate SplitWireDate(TDateTime utc) {
    uint16_t year, month, day, hour, min, sec, msec;
    DecodeDateTime(utc, year, month, day, hour, min, sec, msec);
    // Dates the runtime cannot decode come back as zeros; they have no day or month name.
    if (month < 1 || month > 12) throw EConvertError("Invalid date for a wire date text");
    const int dow = DayOfWeek(utc);
    return {EnglishDayNames[(dow - 1) % 7], EnglishMonthNames[month - 1], day, year,
            FormatEnglish("%.2d:%.2d:%.2d", hour, min, sec)};
}

} // namespace

std::string FormatHTTPDate(TDateTime utc) {
    const TWireDate d = SplitWireDate(utc);
    return FormatEnglish("%s, %.2d %s %.4d %s %s", d.dayName, d.day, d.monthName, d.year, d.time, "GMT");
}

std::string FormatHTTPDateFromLocal(TDateTime local) {
    return FormatHTTPDate(LocalToUTC(local));
}

std::string FormatHTTPDateOfUnixTime(int64_t unixSeconds) {
    // Keyed by the second itself, so the text is new the moment the second changes; it depends on
    // nothing else (no time zone), so nothing else can make it stale.
    struct TLastDate {
        bool valid = false;
        int64_t second = 0;
        std::string text;
    };
    thread_local TLastDate last;
    if (!last.valid || last.second != unixSeconds) {
        std::string text = FormatHTTPDate(UnixToDateTime(unixSeconds, true));
        last.text = std::move(text);
        last.second = unixSeconds;
        last.valid = true;
    }
    return last.text;
}

std::string FormatCookieDate(TDateTime utc, bool dashes) {
    const TWireDate d = SplitWireDate(utc);
    const char* separator = dashes ? "-" : " ";
    return FormatEnglish("%s, %.2d%s%s%s%.4d %s %s", d.dayName, d.day, separator, d.monthName, separator,
                         d.year, d.time, "GMT");
}

std::string FormatCookieDateFromLocal(TDateTime local, bool dashes) {
    return FormatCookieDate(LocalToUTC(local), dashes);
}

} // namespace jov
