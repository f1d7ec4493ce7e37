// Small helpers shared by the test suites of every layer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "StringList.h"

namespace jov::test {

// The C library's own UTC conversion of a Unix second, written out in the form of an HTTP Date.
inline std::string ReferenceHTTPDate(int64_t AUnixSeconds) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = static_cast<time_t>(AUnixSeconds);
    tm u{};
    gmtime_r(&t, &u);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[u.tm_wday], u.tm_mday,
                  months[u.tm_mon], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
    return text;
}

// The lines of a string list, for comparing with an expected vector.
inline std::vector<std::string> LinesOf(const TStrings& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i)
        out.push_back(list.Strings(i));
    return out;
}

// Sets TZ for one test (pick a zone far from UTC, so a missing conversion shows) and restores the
// previous zone afterwards.
class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* zone) {
        const char* old = getenv("TZ");
        FHad = old != nullptr;
        if (FHad) FOld = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZoneScope() {
        if (FHad)
            setenv("TZ", FOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    bool FHad = false;
    std::string FOld;
};

} // namespace jov::test
