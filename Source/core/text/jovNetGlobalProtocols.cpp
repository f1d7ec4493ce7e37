/*
 * Reads and writes the text forms of Internet protocols: dates, header values with parameters,
 * folded lines, relative paths, charset names and the meta tags of an HTML head.
 * InternetDateToLocal tries the fixed HTTP form first, then ParseInternetDate, which consumes the
 * date and leaves the zone for ZoneOffsetToTime. SplitHeaderParams feeds the header functions and
 * marks quoted values in the list's object slots, so that a rebuilt header keeps its quotes. Text
 * positions held in int count from 1, those in size_t from 0.
 */
#include "jovNetGlobalProtocols.h"

#include "Files.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "Exceptions.h"
#include "Lists.h"
#include "Streams.h"
#include "StringList.h"
#include "Text.h"
#include "jovNetCharsets.h"

namespace jov {

// ===== Tables =====

const std::string_view NetMonthNames[NetMonthNameRowCount][12] = {
    {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"},
    {"JANUARY", "FEBRUARY", "MARCH", "APRIL", "", "JUNE", "JULY", "AUGUST", "SEPTEMBER", "OCTOBER",
     "NOVEMBER", "DECEMBER"},
    {"", "", "", "", "", "", "", "", "SEPT", "", "", ""},
    // German
    {"J\u00C4N", "", "MRZ", "", "MAI", "JUNI", "JULI", "", "", "OKT", "", "DEZ"},
    {"JANUAR", "FEBRUAR", "M\u00C4RZ", "", "MAI", "", "", "", "", "OKTOBER", "", "DEZEMBER"},
    // Spanish
    {"ENO", "FBRO", "MZO", "ABR", "", "", "", "AGTO", "SBRE", "OBRE", "NBRE", "DBRE"},
    {"ENERO", "FBRERO", "MARZO", "ABRIL", "MAYO", "JUNIO", "JULIO", "AGOSTO", "SEPTIEMBRE", "OCTUBRE",
     "NOVIEMBRE", "DICIEMBRE"},
    {"", "", "", "AB", "", "", "", "", "SET", "", "", "DIC"},
    {"", "", "MRT", "", "", "", "", "", "", "", "", ""},
    // Dutch
    {"JANUARI", "FEBRUARI", "MAART", "", "MEI", "", "", "AUGUSTUS", "", "", "", ""},
    // French
    {"JANV", "F\u00C9V", "", "AVR", "", "", "JUIL", "AO\u00DB", "", "", "", "D\u00C9C"},
    {"JANVIER", "F\u00C9VRIER", "MARS", "AVRIL", "", "JUIN", "JUILLET", "AO\u00DBT", "SEPTEMBRE", "OCTOBRE",
     "NOVEMBRE", "D\u00C9CEMBRE"},
    {"", "F\u00C9VR", "", "", "", "", "JUI", "", "", "", "", ""},
    {"", "", "", "", "", "", "", "AVG", "", "", "", ""},
    // Slovene
    {"", "", "MAREC", "", "MAJ", "JUNJI", "JULIJ", "AVGUST", "", "", "", ""},
};

// Sunday comes first, so DayNameIndex gives 1 for it. The names must stay in upper case, as that
// function compares them byte for byte with an upper-cased text.
const std::string_view NetDayNames[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// ZoneOffsetText takes the first row that matches, so for a name listed twice the order decides:
// "BST" gives "+0100", never "+0600". Each offset must stay a sign and four digits, because
// ZoneOffsetToTime reads table values without checking them.
const TNetZoneEntry NetZones[] = {
    {"A", "+0100"},     {"ACDT", "+1030"}, {"ACST", "+0930"}, {"ACT", "+0800"},   {"ADT", "-0300"},
    {"AEDT", "+1100"},  {"AEST", "+1000"}, {"AFT", "+0430"},  {"AKDT", "-0800"},  {"AKST", "-0900"},
    {"AMST", "-0300"},  {"AMST", "+0500"}, {"AMT", "-0400"},  {"AMT", "+0400"},   {"ART", "-0300"},
    {"AST", "-0400"},   {"AST", "+0300"},  {"AWDT", "+0900"}, {"AWST", "+0800"},  {"AZOST", "-0100"},
    {"AZT", "+0400"},   {"B", "+0200"},    {"BDT", "+0800"},  {"BIOT", "+0600"},  {"BIT", "-1200"},
    {"BOT", "-0400"},   {"BRT", "-0300"},  {"BST", "+0100"},  {"BST", "+0600"},   {"BTT", "+0600"},
    {"C", "+0300"},     {"CAT", "+0200"},  {"CCT", "+0630"},  {"CDT", "+1030"},   {"CDT", "-0500"},
    {"CEDT", "+0200"},  {"CEST", "+0200"}, {"CET", "+0100"},  {"CHADT", "+1345"}, {"CHAST", "+1245"},
    {"CHOT", "+0800"},  {"ChST", "+1000"}, {"CHUT", "+1000"}, {"CIST", "-0800"},  {"CIT", "+0800"},
    {"CKT", "-1000"},   {"CLST", "-0300"}, {"CLT", "-0400"},  {"COST", "-0400"},  {"COT", "-0500"},
    {"CST", "+1030"},   {"CST", "+0930"},  {"CST", "-0600"},  {"CST", "+0800"},   {"CST", "-0500"},
    {"CT", "+0800"},    {"CVT", "-0100"},  {"CWST", "+0845"}, {"CXT", "+0700"},   {"D", "+0400"},
    {"DAVT", "+0700"},  {"DDUT", "+1000"}, {"DFT", "+0100"},  {"E", "+0500"},     {"EASST", "-0500"},
    {"EAST", "-0600"},  {"EAT", "+0300"},  {"ECT", "-0400"},  {"ECT", "-0500"},   {"EDT", "+1100"},
    {"EDT", "-0400"},   {"EEDT", "+0300"}, {"EEST", "+0300"}, {"EET", "+0200"},   {"EGST", "+0000"},
    {"EGT", "-0100"},   {"EIT", "+0900"},  {"EST", "+1100"},  {"EST", "+1000"},   {"EST", "-0500"},
    {"F", "+0600"},     {"FET", "+0300"},  {"FJT", "+1200"},  {"FKST", "-0300"},  {"FKST", "-0300"},
    {"FKT", "-0400"},   {"FNT", "-0200"},  {"G", "+0700"},    {"GALT", "-0600"},  {"GAMT", "-0900"},
    {"GET", "+0400"},   {"GFT", "-0300"},  {"GILT", "+1200"}, {"GIT", "-0900"},   {"GMT", "+0000"},
    {"GST", "-0200"},   {"GST", "+0400"},  {"GYT", "-0400"},  {"H", "+0800"},     {"HAA", "-0300"},
    {"HAC", "-0500"},   {"HADT", "-0900"}, {"HAE", "-0400"},  {"HAEC", "+0200"},  {"HAP", "-0700"},
    {"HAR", "-0600"},   {"HAST", "-1000"}, {"HAT", "-0230"},  {"HAY", "-0800"},   {"HKT", "+0800"},
    {"HMT", "+0500"},   {"HNA", "-0400"},  {"HNC", "-0600"},  {"HNE", "-0500"},   {"HNP", "-0800"},
    {"HNR", "-0700"},   {"HNT", "-0330"},  {"HNY", "-0900"},  {"HOVT", "+0700"},  {"HST", "-1000"},
    {"I", "+0900"},     {"ICT", "+0700"},  {"IDT", "+0300"},  {"IOT", "+0300"},   {"IRDT", "+0430"},
    {"IRKT", "+0900"},  {"IRST", "+0330"}, {"IST", "+0100"},  {"IST", "+0530"},   {"IST", "+0200"},
    {"JST", "+0900"},   {"K", "+1000"},    {"KGT", "+0600"},  {"KOST", "+1100"},  {"KRAT", "+0700"},
    {"KST", "+0900"},   {"L", "+1100"},    {"LHST", "+1030"}, {"LHST", "+1100"},  {"LINT", "+1400"},
    {"M", "+1200"},     {"MAGT", "+1200"}, {"MART", "-0930"}, {"MAWT", "+0500"},  {"MDT", "-0600"},
    {"MEHSZ", "+0300"}, {"MEST", "+0200"}, {"MESZ", "+0200"}, {"MET", "+0100"},   {"MEZ", "+0100"},
    {"MHT", "+1200"},   {"MIST", "+1100"}, {"MIT", "-0930"},  {"MMT", "+0630"},   {"MSD", "+0400"},
    {"MSK", "+0300"},   {"MST", "-0700"},  {"MST", "+0800"},  {"MST", "+0630"},   {"MUT", "+0400"},
    {"MVT", "+0500"},   {"MYT", "+0800"},  {"N", "-0100"},    {"NCT", "+1100"},   {"NDT", "-0230"},
    {"NFT", "+1130"},   {"NPT", "+0545"},  {"NST", "-0330"},  {"NT", "-0330"},    {"NUT", "-1100"},
    {"NZDT", "+1300"},  {"NZST", "+1200"}, {"O", "-0200"},    {"OMST", "+0700"},  {"ORAT", "+0500"},
    {"P", "-0300"},     {"PDT", "-0700"},  {"PET", "-0500"},  {"PETT", "+1200"},  {"PGT", "+1000"},
    {"PHOT", "+1300"},  {"PKT", "+0500"},  {"PMDT", "-0200"}, {"PMST", "-0300"},  {"PONT", "+1100"},
    {"PST", "-0800"},   {"PST", "+0800"},  {"PYST", "-0300"}, {"PYT", "-0400"},   {"Q", "-0400"},
    {"R", "-0500"},     {"RET", "+0400"},  {"ROTT", "-0300"}, {"S", "-0600"},     {"SAKT", "+1100"},
    {"SAMT", "+0400"},  {"SAST", "+0200"}, {"SBT", "+1100"},  {"SCT", "+0400"},   {"SGT", "+0800"},
    {"SLST", "+0530"},  {"SRT", "-0300"},  {"SST", "-1100"},  {"SST", "+0800"},   {"SYOT", "+0300"},
    {"T", "-0700"},     {"TAHT", "-1000"}, {"THA", "+0700"},  {"TFT", "+0500"},   {"TJT", "+0500"},
    {"TKT", "+1300"},   {"TLT", "+0900"},  {"TMT", "+0500"},  {"TOT", "+1300"},   {"TVT", "+1200"},
    {"U", "-0800"},     {"UCT", "+0000"},  {"ULAT", "+0800"}, {"UT", "+0000"},    {"UTC", "+0000"},
    {"UYST", "-0200"},  {"UYT", "-0300"},  {"UZT", "+0500"},  {"V", "-0900"},     {"VET", "-0430"},
    {"VLAT", "+1000"},  {"VOLT", "+0400"}, {"VOST", "+0600"}, {"VUT", "+1100"},   {"W", "-1000"},
    {"WAKT", "+1200"},  {"WAST", "+0200"}, {"WAT", "+0100"},  {"WDT", "+0900"},   {"WEDT", "+0100"},
    {"WEST", "+0100"},  {"WET", "+0000"},  {"WIT", "+0700"},  {"WST", "+0900"},   {"WST", "+0800"},
    {"X", "-1100"},     {"Y", "-1200"},    {"YAKT", "+1000"}, {"YEKT", "+0600"},  {"Z", "+0000"},
};
const int NetZoneCount = static_cast<int>(sizeof(NetZones) / sizeof(NetZones[0]));

// ===== Small helpers =====

namespace {

// Text before the delimiter, removed from the input together with the delimiter; all of it when the
// delimiter is missing.
std::string Fetch(std::string& text, char delimiter) {
    const size_t p = text.find(delimiter);
    std::string result;
    if (p == std::string::npos) {
        // The swap hands over the whole text and leaves the input empty in one step.
        result.swap(text);
    } else {
        result = text.substr(0, p);
        text.erase(0, p + 1);
    }
    return result;
}

// Shows what Fetch would return while leaving the text as it is, so a caller can decide before
// consuming anything.
std::string PeekBefore(const std::string& text, char delimiter) {
    const size_t p = text.find(delimiter);
    return p == std::string::npos ? text : text.substr(0, p);
}

// count decimal digits at the 1-based position; false when the text ends first.
bool DigitsAt(std::string_view text, int position, int count) {
    JOV_ASSERT(position >= 1);
    if (static_cast<size_t>(position - 1 + count) > text.size()) return false;
    for (int i = 0; i < count; ++i)
        if (!IsDecimalDigit(text[static_cast<size_t>(position - 1 + i)])) return false;
    return true;
}

// Checks nothing: the range must have passed DigitsAt or come from the zone table. The callers ask
// for at most 4 digits, which an int holds easily.
int DigitsValue(std::string_view text, int position, int count) {
    int v = 0;
    for (int i = 0; i < count; ++i)
        v = v * 10 + (text[static_cast<size_t>(position - 1 + i)] - '0');
    return v;
}

// A position outside the text is simply no match, so optional separators can be tested without a
// length check first.
bool CharAt(std::string_view text, int position, char c) {
    return position >= 1 && static_cast<size_t>(position) <= text.size() &&
           text[static_cast<size_t>(position - 1)] == c;
}

bool IsNumberText(std::string_view text) {
    int32_t v;
    return !text.empty() && TryStrToInt(text, v);
}

// Position (0-based) of the first c, treating a missing space as the end of the text.
size_t PosOrEnd(const std::string& text, char c) {
    const size_t p = text.find(c);
    return p == std::string::npos ? text.size() : p;
}

// Upper-cases a three-letter text into AUpper; false when it is not ASCII (then only the general
// comparison, which folds Latin-1 too, may match it).
bool UpperASCII3(std::string_view text, char (&AUpper)[3]) {
    // Reads three characters without a check, so the caller must have tested the length. The array
    // is filled even when the result is false.
    bool ascii = true;
    for (int i = 0; i < 3; ++i) {
        const char c = text[static_cast<size_t>(i)];
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        AUpper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    }
    return ascii;
}

} // namespace

// ===== Dates =====

int DayNameIndex(std::string_view text) {
    // An ASCII text of three letters (every HTTP date's) is upper-cased once and compared as bytes.
    if (text.size() == 3) {
        char upper[3];
        if (UpperASCII3(text, upper)) {
            for (int i = 0; i < 7; ++i)
                if (NetDayNames[i] == std::string_view(upper, 3)) return i + 1;
            // Each day name has three letters and has just been compared, so the slower comparison
            // below could not find more. MonthNumberOfName cannot stop like this, since later rows
            // of its table hold other three-letter names such as "MRZ".
            return 0;
        }
    }
    // (Folding keeps byte lengths, so only names of the text's length can match.)
    for (int i = 0; i < 7; ++i)
        if (NetDayNames[i].size() == text.size() && AnsiSameText(text, NetDayNames[i])) return i + 1;
    return 0;
}

int MonthNumberOfName(std::string_view text) {
    // The table has empty cells, and an empty text would match the first of them, the May cell of
    // the second row.
    if (text.empty()) return 0;
    // The English abbreviations come first in the table and are what HTTP dates carry: an ASCII text
    // of three letters is upper-cased once and compared with them as bytes.
    if (text.size() == 3) {
        char upper[3];
        if (UpperASCII3(text, upper))
            for (int m = 0; m < 12; ++m)
                if (NetMonthNames[0][m] == std::string_view(upper, 3)) return m + 1;
    }
    // The first row that matches wins, and the column gives the month whatever the language: "MAI"
    // stands in the fifth column and gives 5.
    for (const auto& row : NetMonthNames)
        for (int m = 0; m < 12; ++m)
            if (row[m].size() == text.size() && AnsiSameText(text, row[m])) return m + 1;
    return 0;
}

namespace {

// Raises when the fields cannot be encoded.
bool ParseISO8601(std::string& text, TDateTime& dateTime) {
    // The view points into text, so text must stay unchanged until the last step, where the
    // remainder is copied to a new string before the assignment.
    const std::string_view s = text;
    const int len = static_cast<int>(s.size());
    if (!DigitsAt(s, 1, 4)) return false;
    const int year = DigitsValue(s, 1, 4);
    // Parts that the text leaves out keep these values: "2024" is 1 January at midnight, "2024-05"
    // is 1 May.
    int month = 1, day = 1, hour = 0, minute = 0, second = 0, msec = 0;
    // rest is the 1-based position of the first character not yet used. It moves on only when a
    // whole part has been accepted.
    int rest = 5;
    // Once the text goes on, the next part must be complete. "2024 May" fails here because of the
    // missing '-', and ParseInternetDate can then try its other forms on it.
    if (len >= 5) {
        if (!CharAt(s, 5, '-') || !DigitsAt(s, 6, 2)) return false;
        month = DigitsValue(s, 6, 2);
        rest = 8;
        if (len >= 8) {
            if (!CharAt(s, 8, '-') || !DigitsAt(s, 9, 2)) return false;
            day = DigitsValue(s, 9, 2);
            rest = 11;
            if (len >= 11) {
                if (!CharAt(s, 11, 'T') || !DigitsAt(s, 12, 2) || !CharAt(s, 14, ':') || !DigitsAt(s, 15, 2))
                    return false;
                hour = DigitsValue(s, 12, 2);
                minute = DigitsValue(s, 15, 2);
                // A zone must follow the minutes.
                if (len < 17) return false;
                rest = 17;
                if (CharAt(s, 17, ':')) {
                    if (!DigitsAt(s, 18, 2)) return false;
                    second = DigitsValue(s, 18, 2);
                    if (len < 20) return false;
                    rest = 20;
                    if (CharAt(s, 20, '.')) {
                        int p = 21;
                        while (p <= len && IsDecimalDigit(s[static_cast<size_t>(p - 1)]))
                            ++p;
                        if (p > len) return false;
                        int32_t ms = 0;
                        // A dot without digits gives an empty text here, which is refused.
                        if (!TryStrToInt(s.substr(20, static_cast<size_t>(p - 21)), ms)) return false;
                        msec = ms;
                        rest = p;
                    }
                }
            }
        }
    }
    // Checked before the cast, which would otherwise turn 65536 into 0.
    if (msec < 0 || msec > 0xFFFF) return false;
    dateTime =
        EncodeDateTime(static_cast<uint16_t>(year), static_cast<uint16_t>(month), static_cast<uint16_t>(day),
                       static_cast<uint16_t>(hour), static_cast<uint16_t>(minute),
                       static_cast<uint16_t>(second), static_cast<uint16_t>(msec));
    // For "2024-05-06T07:08:09Z" rest is 20, so just the zone "Z" is left for the caller.
    text = std::string(s.substr(static_cast<size_t>(rest - 1)));
    return true;
}

} // namespace

// Works on a copy and hands back text and date together only on success. On failure text is
// unchanged and dateTime is 0; an encoding error is reported as false, not raised.
bool ParseISO8601Date(std::string& text, TDateTime& dateTime) {
    dateTime = 0;
    try {
        std::string s = text;
        TDateTime dt = 0;
        if (!ParseISO8601(s, dt)) return false;
        text = s;
        dateTime = dt;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// On success text keeps what follows the date and time, usually the zone: "Sun, 06 Nov 1994
// 08:49:37 GMT" leaves "GMT". On failure text is unchanged and dateTime is 0.
bool ParseInternetDate(std::string& text, TDateTime& dateTime) {
    dateTime = 0;
    try {
        std::string s = Trim(text);
        if (s.empty()) return false;
        TDateTime iso = 0;
        // This form is tried first. A false result leaves s untouched, so the steps below start
        // from the whole trimmed text.
        if (ParseISO8601(s, iso)) {
            dateTime = iso;
            text = s;
            return true;
        }
        if (s.size() >= 3 && DayNameIndex(std::string_view(s).substr(0, 3)) > 0) {
            // "Sun,06 Nov" has no blank after the comma; without the added one the Fetch below
            // would remove the day number together with the name.
            if (s.size() >= 5 && s[3] == ',' && s[4] != ' ') s.insert(4, " ");
            Fetch(s, ' ');
            s = TrimLeft(s);
        }
        // A dash separates the date parts only when it stands before the first blank, as in
        // "06-Nov-94 08:49:37". In "06 Nov 1994 08:49:37 -0500" it belongs to the zone.
        const size_t dash = s.find('-');
        const char dateDelim =
            (dash != std::string::npos && dash >= 1 && dash < PosOrEnd(s, ' ')) ? '-' : ' ';

        auto readPart = [&]() {
            std::string part = Fetch(s, dateDelim);
            // Trimming after each part makes a run of blanks count as one, as in "Nov  6".
            s = TrimLeft(s);
            return part;
        };
        int day = 1, month = 0;
        // Both "Nov 6" and "6 Nov" are accepted. The first part is only peeked at, so nothing is
        // consumed before the order is known. A day that cannot be read becomes 1; an unknown
        // month stays 0 and makes EncodeDate raise.
        if (MonthNumberOfName(PeekBefore(s, dateDelim)) > 0) {
            month = MonthNumberOfName(readPart());
            day = StrToIntDef(readPart(), 1);
        } else {
            day = StrToIntDef(readPart(), 1);
            month = MonthNumberOfName(readPart());
        }

        // The year ends at a blank even when dashes separate the date: "06-Nov-94 08:49:37" has
        // "94 08:49:37" left at this point.
        std::string yearToken = Fetch(s, ' ');
        s = TrimLeft(s);
        if (!IsNumberText(yearToken)) {
            // "Sun Nov  6 08:49:37 1994": the time comes before the year.
            std::string timeToken = yearToken;
            // s now starts with the year. Putting the time back in front of what follows lets the
            // code below treat this form like the others.
            yearToken = Fetch(s, ' ');
            s = TrimRight(timeToken + " " + s);
            if (!IsNumberText(yearToken)) return false;
        }
        int year = StrToInt(yearToken);
        // The number of digits decides, not the value: "49" is 2049, "50" is 1950 and "124" is
        // 1900 + 124 = 2024, while "0094" stays the year 94.
        if (yearToken.size() == 2)
            year += year < 50 ? 2000 : 1900;
        else if (yearToken.size() == 3)
            year += 1900;
        // These limits come before the casts to 16 bits, which would wrap a larger or negative
        // value into a believable one.
        if (year < 0 || year > 0xFFFF || month < 0 || day < 0 || day > 0xFFFF) return false;

        TDateTime result =
            EncodeDate(static_cast<uint16_t>(year), static_cast<uint16_t>(month), static_cast<uint16_t>(day));

        bool am = false, pm = false;
        if (size_t p = s.find("AM"); p != std::string::npos) {
            am = true;
            s.resize(p);
        } else if (size_t q = s.find("PM"); q != std::string::npos) {
            pm = true;
            s.resize(q);
        }

        const size_t dot = s.find('.');
        // A dot counts as the time delimiter only within the first word, as in "08.49.37".
        const char timeDelim = (dot != std::string::npos && dot < PosOrEnd(s, ' ')) ? '.' : ':';
        // Without a delimiter there is no time: the date stays at midnight and all of s is left as
        // the zone.
        if (s.find(timeDelim) != std::string::npos) {
            std::string timeText = Fetch(s, ' ');
            // Fetching from a text that is used up gives an empty text and so 0: "08:49" yields 8,
            // 49 and 0 seconds.
            int hour = StrToIntDef(Fetch(timeText, timeDelim), 0);
            const int minute = StrToIntDef(Fetch(timeText, timeDelim), 0);
            const int second = StrToIntDef(Fetch(timeText, timeDelim), 0);
            // On the 12-hour clock 12 AM is hour 0 and 12 PM stays 12, while 1 PM becomes 13.
            if (am && hour == 12) hour = 0;
            if (pm && hour < 12) hour += 12;
            if (hour < 0 || minute < 0 || second < 0 || hour > 0xFFFF || minute > 0xFFFF || second > 0xFFFF)
                return false;
            const TDateTime time = EncodeTime(static_cast<uint16_t>(hour), static_cast<uint16_t>(minute),
                                              static_cast<uint16_t>(second), 0);
            // On the continuous time line, so dates before 1899-12-30 get the right time of day too.
            result = IncMilliSecond(result, DateTimeToMilliseconds(time));
        }
        text = TrimLeft(s);
        dateTime = result;
        return true;
    } catch (const std::exception&) {
        dateTime = 0;
        return false;
    }
}

// An unknown name gives "-0000", the mail convention for a time whose zone is not known.
// ZoneOffsetToTime turns it into 0, so such a time is read as UTC.
std::string ZoneOffsetText(std::string_view zoneName) {
    for (int i = 0; i < NetZoneCount; ++i)
        if (SameText(NetZones[i].Name, zoneName)) return std::string(NetZones[i].Offset);
    return "-0000";
}

// The result is a fraction of a day, positive east of UTC: "+0600" gives 6 / 24 = 0.25. Anything
// that cannot be read gives 0.
TDateTime ZoneOffsetToTime(std::string_view zone) {
    std::string s = Trim(zone);
    // Only the first word counts, so a remark behind the zone, as in "GMT (summer)", is ignored.
    s = PeekBefore(s, ' ');
    if (s.empty()) return 0;
    if (s[0] == '+' || s[0] == '-') {
        // "+05:30" and "+05" are brought to the form with a sign and four digits, here "+0530" and
        // "+0500", which the fixed digit positions below rely on.
        if (s.size() == 6 && s[3] == ':')
            s.erase(3, 1);
        else if (s.size() == 3)
            s += "00";
        if (s.size() != 5 || !DigitsAt(s, 2, 2) || !DigitsAt(s, 4, 2)) return 0;
    } else {
        s = ZoneOffsetText(s);
    }
    TDateTime offset = 0;
    // An hour above 23 or a minute above 59 makes this fail, and the offset is then 0.
    if (!TryEncodeTime(static_cast<uint16_t>(DigitsValue(s, 2, 2)),
                       static_cast<uint16_t>(DigitsValue(s, 4, 2)), 0, 0, offset))
        return 0;
    return s[0] == '-' ? -offset : offset;
}

namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT", the one form an HTTP/1.1 server sends (RFC 9110 5.6.7), read in place:
// every response carries a Date. The fields go through the same date arithmetic as ParseInternetDate
// and InternetDateToLocal give them; false for any other text, which takes the general road.
bool FixdateToLocal(std::string_view text, TDateTime& ALocal) {
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20)
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20)
        --e;
    const std::string_view s = text.substr(b, e - b);
    // The layout is tested at 0-based places, while DigitsAt counts from 1: the day at s[5] is
    // therefore position 6, the year at s[12] position 13.
    if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
        s[19] != ':' || s[22] != ':' || s[25] != ' ' || s.substr(26) != "GMT")
        return false;
    if (!DigitsAt(s, 6, 2) || !DigitsAt(s, 13, 4) || !DigitsAt(s, 18, 2) || !DigitsAt(s, 21, 2) ||
        !DigitsAt(s, 24, 2))
        return false;
    // The instant a text names depends on the text alone: the last one read on this thread is kept, as
    // a server sends the same Date for every answer within its second. Local time is worked out anew.
    struct TLastFixdate {
        char Text[29];
        bool Valid;
        bool Failed;
        TDateTime UTC;
    };
    // One entry for each thread, so no lock is needed. Comparing a full 29 bytes is allowed
    // because the length of s has been tested.
    thread_local TLastFixdate last{};
    if (!(last.Valid && std::memcmp(last.Text, s.data(), sizeof last.Text) == 0)) {
        // An unknown day or month name returns before the entry is touched, so the date kept from
        // the last call stays usable.
        if (DayNameIndex(s.substr(0, 3)) == 0) return false;
        const int month = MonthNumberOfName(s.substr(8, 3));
        if (month <= 0) return false;
        // Invalid while it is being filled, so an exception not caught below cannot leave old text
        // paired with a new result.
        last.Valid = false;
        try {
            const TDateTime date =
                EncodeDate(static_cast<uint16_t>(DigitsValue(s, 13, 4)), static_cast<uint16_t>(month),
                           static_cast<uint16_t>(DigitsValue(s, 6, 2)));
            const TDateTime time = EncodeTime(static_cast<uint16_t>(DigitsValue(s, 18, 2)),
                                              static_cast<uint16_t>(DigitsValue(s, 21, 2)),
                                              static_cast<uint16_t>(DigitsValue(s, 24, 2)), 0);
            const TDateTime utc = IncMilliSecond(date, DateTimeToMilliseconds(time));
            // GMT is an offset of 0.
            last.UTC = IncMilliSecond(utc, 0);
            last.Failed = false;
        } catch (const std::exception&) {
            // Failures are kept too: a text such as one naming 31 February costs one exception,
            // and its repeats go straight to 0.
            last.Failed = true;
        }
        std::memcpy(last.Text, s.data(), sizeof last.Text);
        last.Valid = true;
    }
    if (last.Failed) {
        ALocal = 0;
        // True with a date of 0 means that the text had this form but names no real date, so the
        // general parser is not tried.
        return true;
    }
    try {
        ALocal = UTCToLocal(last.UTC);
    } catch (const std::exception&) {
        ALocal = 0;
    }
    return true;
}

} // namespace

TDateTime InternetDateToLocal(std::string_view text) {
    TDateTime local = 0;
    if (FixdateToLocal(text, local)) return local;
    // A copy is needed because ParseInternetDate removes the date from its text; what is left in s
    // is the zone.
    std::string s(text);
    TDateTime dt = 0;
    if (!ParseInternetDate(s, dt)) return 0;
    try {
        // The local offset in force at that date, so the conversion agrees with FormatHTTPDateFromLocal.
        const auto offsetMs = static_cast<int64_t>(std::llround(ZoneOffsetToTime(s) * 86400000.0));
        // Subtracting the offset gives UTC: for "-0500" it is -18000000 ms, so five hours are
        // added. It was rounded to whole milliseconds because a fraction of a day such as 5 / 24
        // is not exact in binary.
        return UTCToLocal(IncMilliSecond(dt, -offsetMs));
    } catch (const std::exception&) {
        return 0;
    }
}

// The opposite sign of UTCOffset, so that UTC is local time plus this value. Two hours east of UTC
// gives -2 / 24.
TDateTime LocalTimeZoneBias() {
    return -UTCOffset();
}

namespace {

// The ranges leave out 0x30 to 0x3A, the digits and the colon, so that a time such as "08:49:37"
// stays one token.
bool IsCookieDelimiter(unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// Leading decimal digits of a token, at most max + 1 of them (to tell "too many").
int LeadingDigits(std::string_view token, size_t from = 0) {
    // Counts the whole run of digits. The callers test its length before they pass it to
    // DigitValue, and that keeps the int there from overflowing.
    size_t i = from;
    while (i < token.size() && IsDecimalDigit(token[i]))
        ++i;
    return static_cast<int>(i - from);
}

// Counts from 0, unlike DigitsValue, and likewise expects that the digits have been checked.
int DigitValue(std::string_view token, size_t from, int count) {
    int v = 0;
    for (int i = 0; i < count; ++i)
        v = v * 10 + (token[from + static_cast<size_t>(i)] - '0');
    return v;
}

// Gives up the whole date: the exception is caught in CookieDateToLocal, which then returns 0.
[[noreturn]] void CookieError(const char* message) {
    throw EConvertError(message);
}

// hms-time: 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT ( non-digit *OCTET )
bool ParseCookieTime(std::string_view t, int& hour, int& minute, int& second) {
    // False means that the token is no time and may still be another field. An exception means
    // that it has the shape of a time but bad values, which spoils the whole date.
    size_t p = 0;
    int fields[3];
    for (int f = 0; f < 3; ++f) {
        const int n = LeadingDigits(t, p);
        if (n < 1) return false;
        if (n > 2) {
            // With two colons already read the token can only be meant as a time, so too many
            // digits in the seconds are an error and not a mismatch.
            if (f == 2) CookieError("Invalid Cookie Time");
            return false;
        }
        fields[f] = DigitValue(t, p, n);
        p += static_cast<size_t>(n);
        if (f < 2) {
            if (p >= t.size() || t[p] != ':') return false;
            ++p;
        }
    }
    hour = fields[0];
    minute = fields[1];
    second = fields[2];
    if (hour > 23 || minute > 59 || second > 59) CookieError("Invalid Cookie Time");
    return true;
}

} // namespace

// Each token goes to the first field still open that accepts it, in the order time, day, month,
// year. In "Sun, 06 Nov 1994 08:49:37 GMT", "06" is the day, "Nov" the month and "1994" the year;
// "Sun" and "GMT" fit nowhere and are skipped. The result is 0 on failure.
TDateTime CookieDateToLocal(std::string_view text) {
    try {
        bool foundTime = false, foundDay = false, foundMonth = false, foundYear = false;
        int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
        static constexpr std::string_view months[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                        "jul", "aug", "sep", "oct", "nov", "dec"};
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && IsCookieDelimiter(static_cast<unsigned char>(text[i])))
                ++i;
            const size_t start = i;
            while (i < text.size() && !IsCookieDelimiter(static_cast<unsigned char>(text[i])))
                ++i;
            // An empty token occurs only when delimiters run to the end of the text.
            if (i == start) break;
            const std::string_view token = text.substr(start, i - start);

            if (!foundTime && ParseCookieTime(token, hour, minute, second)) {
                foundTime = true;
                continue;
            }
            const int digits = LeadingDigits(token);
            if (!foundDay && digits >= 1) {
                // The first number that is not a time must be the day, so a text that puts a
                // four-digit year before the day is rejected here.
                if (digits > 2) CookieError("Invalid Cookie Day of Month");
                day = DigitValue(token, 0, digits);
                if (day < 1 || day > 31) CookieError("Invalid Cookie Day of Month");
                foundDay = true;
                continue;
            }
            if (!foundMonth) {
                int m = 0;
                // Three letters decide, so "November" works like "Nov". A number is also taken as
                // the month while the month is still open, which means that the year has to follow
                // it.
                if (token.size() >= 3) {
                    for (int k = 0; k < 12; ++k)
                        if (SameText(token.substr(0, 3), months[k])) m = k + 1;
                }
                if (m == 0 && digits >= 1) {
                    if (digits > 2) CookieError("Invalid Cookie Month");
                    m = DigitValue(token, 0, digits);
                    if (m < 1 || m > 12) CookieError("Invalid Cookie Month");
                }
                if (m != 0) {
                    month = m;
                    foundMonth = true;
                    continue;
                }
            }
            if (!foundYear && digits >= 2 && digits <= 4) {
                year = DigitValue(token, 0, digits);
                // "94" becomes 1994 and "24" becomes 2024. The split lies at 70 here, not at 50 as
                // in ParseInternetDate. Three-digit years stay as they are and fail the test
                // against 1601.
                if (year >= 70 && year <= 99)
                    year += 1900;
                else if (year <= 69)
                    year += 2000;
                if (year < 1601) CookieError("Invalid Cookie Year");
                foundYear = true;
                continue;
            }
        }
        if (!foundTime || !foundDay || !foundMonth || !foundYear) CookieError("Invalid Cookie Date format");
        // The parts were checked one by one only; a day that its month lacks, such as 31 February,
        // raises here and gives 0.
        const TDateTime utc = EncodeDateTime(static_cast<uint16_t>(year), static_cast<uint16_t>(month),
                                             static_cast<uint16_t>(day), static_cast<uint16_t>(hour),
                                             static_cast<uint16_t>(minute), static_cast<uint16_t>(second), 0);
        return UTCToLocal(utc);
    } catch (const std::exception&) {
        return 0;
    }
}

// ===== Header values =====

namespace {

// The characters that cannot stand in an unquoted value. For another quoting kind the set is
// empty, and then just blanks and control characters end a value.
std::string_view QuotingSpecials(TNetHeaderQuotingType quoting) {
    switch (quoting) {
    case QuoteRFC822:
        return "()<>@,;:\\\"./";
    case QuoteMIME:
        return "()<>@,;:\\\"/[]?=";
    case QuoteHTTP:
        return "()<>@,;:\\\"/[]?={} \t";
    default:
        return "";
    }
}

bool EndsValue(char c, TNetHeaderQuotingType quoting) {
    // As a signed char, a byte above 0x7F would be negative and pass for a control character,
    // which would end values at the first accented letter.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return true;
    return QuotingSpecials(quoting).find(c) != std::string_view::npos;
}

int IndexOfParam(const TStrings* params, std::string_view name) {
    for (int i = 0; i < params->Count(); ++i)
        if (SameText(params->Names(i), name)) return i;
    return -1;
}

} // namespace

std::string HeaderMediaType(std::string_view headerValue) {
    // Without a semicolon p is npos and substr takes the whole value.
    const size_t p = headerValue.find(';');
    return Trim(headerValue.substr(0, p));
}

std::string HeaderMediaSubType(std::string_view headerValue) {
    const std::string mediaType = HeaderMediaType(headerValue);
    const size_t p = mediaType.find('/');
    return p == std::string::npos ? std::string() : mediaType.substr(p + 1);
}

bool MediaTypeMatches(std::string_view mediaType, std::string_view wanted) {
    // A wanted text without a slash stands for a whole family: "text" is compared as "text/", so
    // it matches "text/html" but not "textual/x".
    if (wanted.find('/') == std::string_view::npos) return StartsText(std::string(wanted) + "/", mediaType);
    return SameText(mediaType, wanted);
}

bool IsMediaType(std::string_view headerValue, std::string_view wanted) {
    return MediaTypeMatches(HeaderMediaType(headerValue), wanted);
}

bool IsAnyMediaType(std::string_view headerValue, const std::vector<std::string>& wanted) {
    // Taken out once before the loop, so the header is not split again for each wanted type.
    const std::string mediaType = HeaderMediaType(headerValue);
    for (const auto& w : wanted)
        if (MediaTypeMatches(mediaType, w)) return true;
    return false;
}

// Only the address of this object matters: it tags list entries whose value was quoted. It is
// static, so a list that holds it must not free its objects.
TObject* HeaderParamQuotedMark() {
    static TObject mark;
    return &mark;
}

bool HeaderParamWasQuoted(const TStrings* params, int index) {
    return params->Objects(index) == HeaderParamQuotedMark();
}

// Replaces the content of params with one "name=value" line for each parameter, quotes and escapes
// removed. From "text/plain; title=\"a b\"; x=1" come "title=a b", tagged as quoted, and "x=1".
// What stands before the first semicolon is not listed.
void SplitHeaderParams(std::string_view headerValue, TStrings* params, TNetHeaderQuotingType quoting) {
    JOV_ASSERT(params != nullptr);
    params->BeginUpdate();
    try {
        params->Clear();
        const size_t semi = headerValue.find(';');
        std::string s =
            semi == std::string_view::npos ? std::string() : std::string(headerValue.substr(semi + 1));
        while (!s.empty()) {
            s = TrimLeft(s);
            // Fetch removes the '=' or, if there is none, all of s, so s gets shorter in each turn
            // and the loop must end.
            const std::string name = Trim(Fetch(s, '='));
            s = TrimLeft(s);
            std::string value;
            bool quoted = false;
            if (!s.empty() && s[0] == '"') {
                quoted = true;
                size_t i = 1;
                bool closed = false;
                while (i < s.size()) {
                    const char c = s[i];
                    // A backslash takes the next character as it is, so an escaped quote does not
                    // close the value. As the last character it is kept like any other.
                    if (c == '\\' && i + 1 < s.size()) {
                        value += s[i + 1];
                        i += 2;
                        continue;
                    }
                    if (c == '"') {
                        closed = true;
                        ++i;
                        break;
                    }
                    value += c;
                    ++i;
                }
                // Without a closing quote nobody can tell where the next parameter starts, so the
                // rest is dropped. The parameter itself is still listed, with an empty value,
                // because quoted is set.
                if (!closed) {
                    value.clear();
                    s.clear();
                } else {
                    s.erase(0, i);
                    // Whatever stands between the closing quote and the next semicolon is skipped.
                    Fetch(s, ';');
                }
            } else {
                size_t p = 0;
                while (p < s.size() && !EndsValue(s[p], quoting))
                    ++p;
                value = s.substr(0, p);
                // Only a semicolon is consumed. Another character that ended the value stays in s
                // and goes into the next name.
                if (p < s.size() && s[p] == ';') ++p;
                s.erase(0, p);
            }
            // An empty value is kept when it was written as quotes, but dropped when nothing
            // followed the '='.
            if (!name.empty() && (quoted || !value.empty()))
                params->AddObject(name + "=" + value, quoted ? HeaderParamQuotedMark() : nullptr);
        }
    } catch (...) {
        params->EndUpdate();
        throw;
    }
    params->EndUpdate();
}

// A parameter that is missing and one that is empty both give an empty text. With a repeated name
// the first one counts.
std::string HeaderParamValue(std::string_view headerValue, std::string_view name,
                             TNetHeaderQuotingType quoting) {
    TStringList params;
    SplitHeaderParams(headerValue, &params, quoting);
    const int i = IndexOfParam(&params, name);
    return i < 0 ? std::string() : params.ValueFromIndex(i);
}

namespace {

std::string SetParam(std::string_view headerValue, std::string_view name, std::string_view value,
                     TNetHeaderQuotingType quoting, std::string* oldValue) {
    // A value without parameters (the usual "text/html" given its charset) needs no list of them.
    if (headerValue.find(';') == std::string_view::npos && name.find('=') == std::string_view::npos) {
        if (oldValue) oldValue->clear();
        const std::string newValue = Trim(value);
        // There is nothing to remove, so the header goes back exactly as given, without trimming.
        if (newValue.empty()) return std::string(headerValue);
        std::string result = HeaderMediaType(headerValue);
        // Without a media type no parameter is attached, as the result would start with a
        // semicolon.
        if (result.empty()) return result;
        result += "; ";
        result += name;
        result += '=';
        result += QuoteHeaderValue(newValue, false, quoting);
        return result;
    }
    // A name that holds '=' comes this way as well, because the list splits its lines at the first
    // '=' and the short way would not.
    TStringList params;
    SplitHeaderParams(headerValue, &params, quoting);
    const int i = IndexOfParam(&params, name);
    // Must be read before the list is changed or the entry deleted.
    if (oldValue) *oldValue = i < 0 ? std::string() : params.ValueFromIndex(i);
    const std::string newValue = Trim(value);
    if (!newValue.empty()) {
        // The name keeps the spelling of the header, since it was found without regard to case:
        // setting "charset" in "a/b; Charset=x" to "y" gives "a/b; Charset=y".
        if (i >= 0)
            params.Put(i, params.Names(i) + "=" + newValue);
        else
            params.Add(std::string(name) + "=" + newValue);
    } else {
        if (i < 0) return std::string(headerValue);
        params.Delete(i);
    }
    // The header is built anew, so the parameters keep their order but are separated by "; "
    // whatever the spacing was before. Values tagged as quoted are quoted again even if they do
    // not need it.
    std::string result = HeaderMediaType(headerValue);
    if (result.empty()) return result;
    for (int k = 0; k < params.Count(); ++k)
        result += "; " + params.Names(k) + "=" +
                  QuoteHeaderValue(params.ValueFromIndex(k), HeaderParamWasQuoted(&params, k), quoting);
    return result;
}

} // namespace

// A blank value removes the parameter. Quoting is applied here, so the caller passes the plain
// value.
std::string SetHeaderParam(std::string_view headerValue, std::string_view name, std::string_view value,
                           TNetHeaderQuotingType quoting) {
    return SetParam(headerValue, name, value, quoting, nullptr);
}

// An empty new value makes SetParam delete the parameter; oldValue receives the value without its
// quotes, or an empty text if there was none.
std::string RemoveHeaderParam(std::string_view headerValue, std::string_view name, std::string& oldValue,
                              TNetHeaderQuotingType quoting) {
    return SetParam(headerValue, name, "", quoting, &oldValue);
}

// Adds quotes only where needed: utf-8 stays as it is, a b becomes "a b", and a"b becomes "a\"b".
// An empty value stays empty even when quotes are forced.
std::string QuoteHeaderValue(std::string_view value, bool forceQuotes, TNetHeaderQuotingType quoting) {
    if (value.empty()) return std::string();
    const bool escapeCR = quoting == QuoteRFC822 || quoting == QuoteMIME;
    bool quotes = forceQuotes;
    std::string out;
    out.reserve(value.size() + 2);
    for (const char c : value) {
        // Tested before EndsValue, which is also true for these characters in the known quoting
        // kinds but would not add the backslash.
        if (c == '"' || c == '\\' || (escapeCR && c == '\r')) {
            out += '\\';
            quotes = true;
        } else if (EndsValue(c, quoting)) {
            // The same test ends an unquoted value in SplitHeaderParams, so a value that would be
            // cut short there gets quotes here. The two must go on using one test.
            quotes = true;
        }
        out += c;
    }
    return quotes ? "\"" + out + "\"" : out;
}

// ===== Other text helpers =====

std::string WrapLongLine(std::string_view line, std::string_view breakText, std::string_view breakChars,
                         int maxColumn) {
    // Positions count from 1. pieceStart is where the current output line begins and lastBreak the
    // last place it may end. "aaa bbb ccc" with breaks at blanks and a maxColumn of 5 becomes "aaa
    // ", "bbb " and "ccc" with breakText between them.
    const int len = static_cast<int>(line.size());
    auto at = [&](int pos) { return line[static_cast<size_t>(pos - 1)]; };
    auto isBreakChar = [&](char c) { return breakChars.find(c) != std::string_view::npos; };
    std::string result;
    int col = 1, pieceStart = 1, lastBreak = 0;
    bool breakPresent = false, inQuotes = false;
    int i = 1;
    while (i <= len) {
        const char c = at(i);
        // Nothing inside quotes is a place to break, so a quoted text stays whole even when it
        // passes maxColumn.
        if (!inQuotes) {
            if (!breakText.empty() && c == breakText[0] &&
                static_cast<size_t>(i - 1) + breakText.size() <= line.size() &&
                SameText(line.substr(static_cast<size_t>(i - 1), breakText.size()), breakText)) {
                // The line is already folded here.
                breakPresent = true;
                // i moves to the last character of the break text, and the ++i below then steps
                // past it.
                i += static_cast<int>(breakText.size()) - 1;
                lastBreak = i;
            } else if (isBreakChar(c)) {
                lastBreak = i;
            }
        }
        if (c == '"') inQuotes = !inQuotes;
        ++i;
        ++col;
        // An existing fold ends the piece at once, whatever the column. Otherwise the line must be
        // too long and have a break place after its start, or the text would be cut at a place
        // that is not allowed.
        if (!inQuotes && (breakPresent || (col > maxColumn && lastBreak > pieceStart))) {
            result.append(line.substr(static_cast<size_t>(pieceStart - 1),
                                      static_cast<size_t>(lastBreak - pieceStart + 1)));
            int k = lastBreak;
            if (at(lastBreak) != '"') {
                // Break characters and line ends that follow the break are dropped, so the next
                // line does not begin with them.
                while (k < len && (isBreakChar(at(k + 1)) || at(k + 1) == '\r' || at(k + 1) == '\n'))
                    ++k;
                // A fold already in the text is not doubled, and none is added when nothing
                // follows it.
                if (!breakPresent && k < len) result.append(breakText);
            }
            pieceStart = k + 1;
            // Catches up when characters beyond i were dropped. The new column is i - k: in the
            // example above the first break comes with i = 6 and k = 4, so counting goes on at 2.
            if (i < pieceStart) i = pieceStart;
            col = i - k;
            lastBreak = k;
            breakPresent = false;
        }
    }
    if (pieceStart <= len) result.append(line.substr(static_cast<size_t>(pieceStart - 1)));
    return result;
}

std::string CharRangeText(char first, char last) {
    std::string result;
    const auto f = static_cast<unsigned char>(first), l = static_cast<unsigned char>(last);
    // The counter is wider than a char, so a range that ends at 0xFF still stops. A first
    // character above the last gives an empty text.
    for (unsigned c = f; c <= l; ++c)
        result += static_cast<char>(c);
    return result;
}

namespace {

// length limits how many characters are tested and a negative one means no limit: start 3 and
// length 4 test positions 3 to 6. wantIn chooses between the first character in the set and the
// first one outside it.
int FindIn(std::string_view set, std::string_view text, int length, int start, bool wantIn) {
    JOV_ASSERT(start >= 1);
    const int len = static_cast<int>(text.size());
    int last = len;
    if (length >= 0) last = static_cast<int>(std::min<int64_t>(len, int64_t(start) - 1 + length));
    for (int i = start; i <= last; ++i) {
        const bool in = set.find(text[static_cast<size_t>(i - 1)]) != std::string_view::npos;
        if (in == wantIn) return i;
    }
    return 0;
}

} // namespace

int FindAnyOf(std::string_view set, std::string_view text, int length, int start) {
    JOV_ASSERT(start >= 1);
    if (set.empty()) return 0;
    return FindIn(set, text, length, start, true);
}

int FindNoneOf(std::string_view set, std::string_view text, int length, int start) {
    JOV_ASSERT(start >= 1);
    // No character is in an empty set, so start is given back at once, while FindAnyOf answers 0
    // for the same reason.
    if (set.empty()) return start;
    return FindIn(set, text, length, start, false);
}

// start is the highest position at which a match may begin. A negative or too large one means the
// last possible place: for 3 characters in a text of 10 that is 10 - 3 + 1 = 8. A start of 0 finds
// nothing.
int FindTextBackward(std::string_view sub, std::string_view text, int start) {
    const int subLen = static_cast<int>(sub.size()), len = static_cast<int>(text.size());
    if (subLen == 0 || subLen > len) return 0;
    if (start < 0 || start > len - subLen + 1) start = len - subLen + 1;
    for (int i = start; i >= 1; --i)
        if (SameText(text.substr(static_cast<size_t>(i - 1), static_cast<size_t>(subLen)), sub)) return i;
    return 0;
}

std::string RightChars(std::string_view text, int count) {
    // A negative count gives the whole text, as does one that reaches the length.
    if (count < 0 || static_cast<size_t>(count) >= text.size()) return std::string(text);
    return std::string(text.substr(text.size() - static_cast<size_t>(count)));
}

// Joins path to basePath and resolves ".." on the way: "/a/b" with "../c" becomes "/a/b/../c" and
// then "/a/c". A path that starts with the delimiter is returned as it is, its ".." included.
std::string ResolveRelativePath(std::string_view basePath, std::string_view path, char delimiter) {
    if (!path.empty() && path[0] == delimiter) return std::string(path);
    const bool keepTrailing = path.empty() || path.back() == delimiter;
    std::string work(basePath);
    if (!work.empty() && work.back() != delimiter) work += delimiter;
    work += path;

    std::string result;
    size_t i = 0;
    while (i < work.size()) {
        const char c = work[i];
        if (c == delimiter) {
            // Runs of delimiters become one.
            if (result.empty() || result.back() != delimiter) result += c;
        } else if (c == '.' && !result.empty() && result.back() == delimiter &&
                   work.compare(i, 2, "..") == 0) {
            // Up one level: drop the trailing delimiter, then the last segment.
            result.pop_back();
            while (!result.empty() && result.back() != delimiter)
                result.pop_back();
            // Only the dots are skipped. The delimiter behind them is then dropped as a repeat, or
            // starts the result again if going up has emptied it.
            i += 2;
            continue;
        } else {
            result += c;
        }
        ++i;
    }
    // The size test keeps a lone root delimiter.
    if (!keepTrailing && result.size() > 1 && result.back() == delimiter) result.pop_back();
    return result;
}

// ===== Charsets =====

std::atomic<TNetEncodingForCharsetHook> GEncodingForCharsetHook{nullptr};

// A hook that returns null passes the charset on to the lookup by code page. An unknown or
// unusable charset ends at the 8-bit encoding, so a bad charset name in a message does not raise
// here.
INetTextEncodingPtr EncodingForCharset(const std::string& charset) {
    if (const auto hook = GEncodingForCharsetHook.load()) {
        if (INetTextEncodingPtr e = hook(charset)) return e;
    }
    if (!charset.empty()) {
        try {
            const uint16_t cp = CharsetCodePage(charset);
            if (cp != 0) {
                if (INetTextEncodingPtr e = EncodingForCodePage(cp)) return e;
            }
        } catch (...) {
            // An unusable code page: fall back to the raw 8-bit encoding.
        }
    }
    return Shared8BitEncoding();
}

std::string ReadTextAsCharset(TStream* stream, const std::string& charset) {
    return ReadTextFromStream(stream, -1, EncodingForCharset(charset));
}

int SystemDefaultCharSet() {
    // The language of the process locale stands for the system's language here.
    std::string lang;
    // The usual precedence of the locale variables; one that is set but empty counts as not set.
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) {
            lang = v;
            break;
        }
    }
    // "ja_JP.UTF-8" is cut at the first separator to "ja".
    const std::string primary = LowerCase(lang.substr(0, lang.find_first_of("_.@")));
    const char* name = "UNICODE-1-1";
    if (primary == "zh") {
        // The two letters after the separator are the region: "zh_TW.UTF-8" gives "TW" and so
        // Big5. A plain "zh" has no region and gives Big5 too.
        const std::string region = UpperCase(lang.size() > 3 ? lang.substr(3, 2) : std::string());
        name = (region == "CN" || region == "SG") ? "GB2312" : "Big5";
    } else if (primary == "ja") {
        name = "ISO-2022-JP";
    } else if (primary == "ko") {
        name = "csEUCKR";
    } else if (primary == "ru") {
        name = "KOI8-R";
    } else if (primary == "uk") {
        name = "windows-1251";
    }
    return CharsetIndex(name);
}

// ===== System and addresses =====

bool IsIPAddressText(std::string_view text) {
    if (text.empty()) return false;
    // A colon cannot occur in dotted decimal, so such a text is judged by the IPv6 reader alone.
    if (text.find(':') != std::string_view::npos) return !ExpandIPv6Text(text).empty();
    // Dotted decimal only: four parts of 1..3 digits, each 0..255.
    int parts = 0;
    size_t i = 0;
    while (true) {
        size_t j = i;
        while (j < text.size() && IsDecimalDigit(text[j]))
            ++j;
        // Refuses an empty part, as in "1..2" or after a final dot. The limit of 3 digits also
        // keeps std::stoi within its range.
        if (j == i || j - i > 3) return false;
        if (std::stoi(std::string(text.substr(i, j - i))) > 255) return false;
        ++parts;
        if (j == text.size()) break;
        if (text[j] != '.') return false;
        i = j + 1;
    }
    return parts == 4;
}

// Works by exclusion: a text that neither starts with a dot nor is an address passes. Its letters
// and label lengths are not tested.
bool IsHostNameText(std::string_view text) {
    return !(!text.empty() && text[0] == '.') && !IsIPAddressText(text);
}

bool EndsWithDriveSpec(std::string_view path) {
    return EndsStr(":", path) || EndsStr(":\\", path);
}

int64_t FileSizeOf(const std::string& fileName) {
    // -1 means that there is no size to give, for a drive, a directory or a failed stat, so that 0
    // remains the size of an empty file.
    if (EndsWithDriveSpec(fileName)) return -1;
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

std::string TempDirectory() {
    // Like the system call: a path that does not fit the 260-character buffer is a failure.
    std::string dir = GetTempDirectory();
    if (dir.size() >= 260) return std::string();
    return dir;
}

std::string LocalComputerName() {
    char buffer[256] = {};
    // The last byte is held back and already zero, because gethostname may leave a name that it
    // cuts short without a terminator.
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return std::string();
    std::string name(buffer);
    // The computer name is the host's own label, without its domain.
    name = name.substr(0, name.find('.'));
    // A 15-character buffer holds 14 characters and the terminator.
    if (name.empty() || name.size() >= 15) return std::string();
    return name;
}

// ===== HTML meta scanner =====

namespace {

// Reads the text once from front to back; FPos is the shared place, and each reader leaves it
// behind what it consumed. The text and the charset are held by reference and must outlive the
// scanner. The header list may be null.
class TMetaScanner {
public:
    TMetaScanner(const std::string& text, TStrings* headers, std::string& charset)
        : FText(text), FHeaders(headers), FCharset(charset) {}

    // Goes from tag to tag and follows the nesting: meta tags count only after an html tag and
    // then a head tag were seen. The scan ends at a body tag before any head, or when no '<' is
    // left.
    void Run() {
        enum { sStart, sInHTML, sInHead } state = sStart;
        while (true) {
            const size_t lt = FText.find('<', FPos);
            if (lt == std::string::npos) return;
            FPos = lt + 1;
            // The marker is stepped over so that ReadWord sees the name behind it, such as
            // DOCTYPE.
            if (Peek() == '?') {
                ++FPos;
            } else if (Peek() == '!') {
                if (FText.compare(FPos + 1, 2, "--") == 0) {
                    // The search starts behind the opening "!--", and tags inside the comment are
                    // never looked at. A comment without an end uses up the rest of the text.
                    const size_t end = FText.find("-->", FPos + 3);
                    FPos = end == std::string::npos ? FText.size() : end + 3;
                    continue;
                }
                ++FPos;
            }
            SkipWhite();
            bool closing = false;
            if (Peek() == '/') {
                closing = true;
                ++FPos;
            }
            std::string word = ReadWord();
            // With its word emptied a closing tag matches none of the names below, so "</html>" is
            // not taken for a second opening tag.
            if (closing) word.clear();

            switch (state) {
            case sStart:
                SkipToTagEnd();
                if (SameText(word, "HTML")) state = sInHTML;
                break;
            case sInHTML:
                SkipToTagEnd();
                if (SameText(word, "TITLE")) return; // a title outside the head: nothing more is read
                if (SameText(word, "BODY")) return;
                if (SameText(word, "HEAD")) state = sInHead;
                break;
            case sInHead:
                // The content of these two may contain text that looks like a tag, so they are
                // skipped as a whole.
                if (SameText(word, "TITLE") || SameText(word, "SCRIPT")) {
                    SkipElement(word);
                } else if (SameText(word, "LINK")) {
                    SkipToTagEnd();
                } else if (SameText(word, "META")) {
                    ReadMeta();
                }
                break;
            }
        }
    }

private:
    const std::string& FText;
    TStrings* FHeaders;
    std::string& FCharset;
    size_t FPos = 0;

    // At the end of the text this gives '\0', which a text may also contain; where the difference
    // matters, AtEnd is asked.
    char Peek() const { return FPos < FText.size() ? FText[FPos] : '\0'; }
    bool AtEnd() const { return FPos >= FText.size(); }

    static bool IsWhite(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' '; }
    // The extra characters keep names such as "http-equiv" or "og:title" in one word.
    static bool IsWordChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == ':' || c == '.';
    }

    void SkipWhite() {
        while (!AtEnd() && IsWhite(FText[FPos]))
            ++FPos;
    }

    // Gives an empty word and does not move when no word character is there, so a caller in a loop
    // has to step on by itself.
    std::string ReadWord() {
        const size_t start = FPos;
        while (!AtEnd() && IsWordChar(FText[FPos]))
            ++FPos;
        return FText.substr(start, FPos - start);
    }

    void SkipToTagEnd() {
        const size_t gt = FText.find('>', FPos);
        FPos = gt == std::string::npos ? FText.size() : gt + 1;
    }

    // The element's content up to and including its closing tag; a script may hold "<" and ">", so
    // only the closing tag itself ends it.
    void SkipElement(const std::string& name) {
        // The scanner still stands inside the opening tag here, just behind its name.
        SkipToTagEnd();
        const std::string closing = "</" + name;
        while (true) {
            const size_t lt = FText.find("</", FPos);
            if (lt == std::string::npos) {
                FPos = FText.size();
                return;
            }
            // Moves on before the comparison, so a closing tag of another element is not found a
            // second time.
            FPos = lt + 2;
            // The character after the name is tested too, or "</titlebar>" would end a title.
            if (SameText(std::string_view(FText).substr(lt, closing.size()), closing) &&
                !IsWordChar(lt + closing.size() < FText.size() ? FText[lt + closing.size()] : ' ')) {
                SkipToTagEnd();
                return;
            }
        }
    }

    // A quoted value or a word.
    std::string ReadValue() {
        const char q = Peek();
        if (q == '"' || q == '\'') {
            ++FPos;
            const size_t end = FText.find(q, FPos);
            // Without a closing quote the value runs to the end of the text, which also ends the
            // scan.
            const size_t stop = end == std::string::npos ? FText.size() : end;
            std::string v = FText.substr(FPos, stop - FPos);
            FPos = end == std::string::npos ? FText.size() : end + 1;
            return v;
        }
        return ReadWord();
    }

    // False means an attribute without a value. Blanks have been skipped by then, so the caller
    // can go on with the next name.
    bool ReadEquals() {
        SkipWhite();
        if (Peek() != '=') return false;
        ++FPos;
        SkipWhite();
        return true;
    }

    std::string ReadContentValue() {
        const char q = Peek();
        if (q == '"' || q == '\'') {
            std::string v = ReadValue();
            const char next = Peek();
            // After a proper value comes a blank, '/', '>' or the end. For content="a"b" the first
            // reading gives a, then b is added up to the third quote, and the result is ab without
            // the stray quote.
            if (!AtEnd() && !IsWhite(next) && next != '/' && next != '>') {
                // A stray quote inside the value: the text up to the next quote belongs to it.
                const size_t end = FText.find(q, FPos);
                const size_t stop = end == std::string::npos ? FText.size() : end;
                v += FText.substr(FPos, stop - FPos);
                FPos = end == std::string::npos ? FText.size() : end + 1;
            }
            return v;
        }
        // ReadWord would stop at the '/' of text/html, so a content value without quotes runs to
        // the next blank or '>'.
        const size_t start = FPos;
        while (!AtEnd() && FText[FPos] != ' ' && FText[FPos] != '>')
            ++FPos;
        return FText.substr(start, FPos - start);
    }

    void SkipAttributeValue() {
        const char q = Peek();
        if (q == '"' || q == '\'') {
            ReadValue();
            return;
        }
        while (!AtEnd() && !IsWhite(FText[FPos]) && FText[FPos] != '>')
            ++FPos;
    }

    // The first attribute decides what the tag is. charset sets FCharset, a later tag replacing an
    // earlier one. http-equiv builds a header line: "Refresh" with content "5" gives "Refresh: 5".
    // Other meta tags are skipped.
    void ReadMeta() {
        SkipWhite();
        const std::string attr = ReadWord();
        if (SameText(attr, "charset")) {
            if (ReadEquals()) FCharset = ReadValue();
            SkipToTagEnd();
            return;
        }
        if (!SameText(attr, "HTTP-EQUIV")) {
            SkipToTagEnd();
            return;
        }
        std::string line;
        if (ReadEquals()) line = ReadValue();
        line += ":";
        while (true) {
            SkipWhite();
            if (AtEnd()) break;
            const char c = FText[FPos];
            if (c == '>') {
                ++FPos;
                break;
            }
            if (c == '/') {
                ++FPos;
                continue;
            }
            const std::string name = ReadWord();
            // ReadWord did not move, so without this step the loop would stay at the same
            // character for ever.
            if (name.empty()) {
                ++FPos; // not an attribute: step over it
                continue;
            }
            if (!ReadEquals()) continue;
            if (SameText(name, "CONTENT"))
                line += " " + ReadContentValue();
            else
                SkipAttributeValue();
        }
        // The line is added even when the tag had no content attribute; it then ends with the
        // colon.
        if (FHeaders) FHeaders->Add(line);
    }
};

} // namespace

// Reads the stream from its start, wherever it stood, and does not put the position back. charset
// is cleared in any case, so it stays empty if no tag names one; lines are added to headers
// without clearing it.
void ScanHTMLMeta(TStream* stream, TStrings* headers, std::string& charset) {
    charset.clear();
    if (!stream) return;
    stream->SetPosition(0);
    // The charset is what this scan is looking for, so the text is first read with the raw 8-bit
    // encoding, which does not depend on it.
    const std::string text = ReadTextFromStream(stream, -1, Shared8BitEncoding());
    if (headers) headers->BeginUpdate();
    try {
        TMetaScanner(text, headers, charset).Run();
    } catch (...) {
        // Ends the update before the exception goes on, so the list is not left in its updating
        // state.
        if (headers) headers->EndUpdate();
        throw;
    }
    if (headers) headers->EndUpdate();
}

} // namespace jov
