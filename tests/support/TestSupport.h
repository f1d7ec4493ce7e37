// Small helpers shared by the test suites of every layer.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "StringList.h"

namespace jov::test {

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
