// Text routines shared by the HTTP, MIME and cookie code: header dates, zone names, header-value
// parameters and quoting, media types, line folding, relative paths, the HTML meta scanner, charset
// lookup and a few file and system helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DateTime.h"
#include "jovNetGlobal.h"

namespace jov {

class TStream;
class TStrings;

enum TNetHeaderQuotingType { QuotePlain, QuoteRFC822, QuoteMIME, QuoteHTTP };

// --- Tables ---

// Month names, upper case, searched row by row; an empty entry has no name in that row.
inline constexpr int NetMonthNameRowCount = 15;
extern const std::string_view NetMonthNames[NetMonthNameRowCount][12];
// SUN..SAT.
extern const std::string_view NetDayNames[7];

struct TNetZoneEntry {
    std::string_view Name;
    std::string_view Offset; // sign and four digits, hours then minutes
};
// Zone abbreviations in search order; several names occur more than once, the first one wins.
extern const TNetZoneEntry NetZones[];
extern const int NetZoneCount;

// --- Dates ---

// Parses the leading date (and time) of the text. On success the text keeps only what follows, the
// zone part, trimmed at the left; on failure dateTime is 0.
bool ParseInternetDate(std::string& text, TDateTime& dateTime);
// The ISO 8601 form on its own ("1994-11-06T08:49:37.5Z"); the text keeps what follows the time.
bool ParseISO8601Date(std::string& text, TDateTime& dateTime);
// The zone table's offset text for a name, "-0000" when unknown.
std::string ZoneOffsetText(std::string_view zoneName);
// "+0200", "+02:00", "+02", "-0530" or a zone name, as a time offset (east positive); 0 when invalid.
TDateTime ZoneOffsetToTime(std::string_view zone);
// An internet date converted to local time; 0 when it does not parse.
TDateTime InternetDateToLocal(std::string_view text);
// A cookie date (the cookie-date algorithm of RFC 6265 section 5.1.1) in local time; 0 when invalid.
TDateTime CookieDateToLocal(std::string_view text);
// The negated local offset from UTC.
TDateTime LocalTimeZoneBias();
// 1..7 for SUN..SAT, 0 when none.
int DayNameIndex(std::string_view text);
// 1..12 from the month-name table, 0 when none.
int MonthNumberOfName(std::string_view text);

// --- Header values ---

std::string HeaderMediaType(std::string_view headerValue);
std::string HeaderMediaSubType(std::string_view headerValue);
bool MediaTypeMatches(std::string_view mediaType, std::string_view wanted);
bool IsMediaType(std::string_view headerValue, std::string_view wanted);
bool IsAnyMediaType(std::string_view headerValue, const std::vector<std::string>& wanted);

// Fills the list with "name=value" lines. A line whose value was quoted carries HeaderParamQuotedMark()
// as its object (see HeaderParamWasQuoted).
void SplitHeaderParams(std::string_view headerValue, TStrings* params,
                       TNetHeaderQuotingType quoting = QuoteHTTP);
TObject* HeaderParamQuotedMark();
bool HeaderParamWasQuoted(const TStrings* params, int index);
std::string HeaderParamValue(std::string_view headerValue, std::string_view name,
                             TNetHeaderQuotingType quoting = QuoteHTTP);
// The header value rebuilt with the parameter replaced, appended, or (empty value) removed.
std::string SetHeaderParam(std::string_view headerValue, std::string_view name, std::string_view value,
                           TNetHeaderQuotingType quoting = QuoteHTTP);
std::string RemoveHeaderParam(std::string_view headerValue, std::string_view name, std::string& oldValue,
                              TNetHeaderQuotingType quoting = QuoteHTTP);
std::string QuoteHeaderValue(std::string_view value, bool forceQuotes,
                             TNetHeaderQuotingType quoting = QuoteHTTP);

// --- Other text helpers ---

// Folds a header line at break characters (never inside double quotes) so pieces stay within maxColumn.
std::string WrapLongLine(std::string_view line, std::string_view breakText, std::string_view breakChars,
                         int maxColumn);
std::string CharRangeText(char first, char last);
// 1-based position of the first character, from start over length characters (-1 = to the end), that is
// (is not) in the set; 0 when none. A start below 1 is a failed assertion.
int FindAnyOf(std::string_view set, std::string_view text, int length = -1, int start = 1);
int FindNoneOf(std::string_view set, std::string_view text, int length = -1, int start = 1);
// 1-based position of the last occurrence, ignoring case, that begins at or before start (-1 = end).
int FindTextBackward(std::string_view sub, std::string_view text, int start = -1);
std::string RightChars(std::string_view text, int count);
std::string ResolveRelativePath(std::string_view basePath, std::string_view path, char delimiter = '/');

// Reads the <meta> declarations of an HTML document: http-equiv ones become "Name: content" lines of the
// header list (when given), a charset one sets charset.
void ScanHTMLMeta(TStream* stream, TStrings* headers, std::string& charset);

// --- Charsets ---

// Asked first by EncodingForCharset; a null result lets the built-in lookup answer.
using TNetEncodingForCharsetHook = INetTextEncodingPtr (*)(const std::string& charset);
extern std::atomic<TNetEncodingForCharsetHook> GEncodingForCharsetHook;

// The encoding for a charset name; the shared 8-bit encoding when the name is empty or unknown.
INetTextEncodingPtr EncodingForCharset(const std::string& charset);
std::string ReadTextAsCharset(TStream* stream, const std::string& charset);
// Index into the charset-name table chosen by the system's language.
int SystemDefaultCharSet();

// --- System and addresses ---

bool IsIPAddressText(std::string_view text);
bool IsHostNameText(std::string_view text);
bool EndsWithDriveSpec(std::string_view path);
// The file's size; -1 when not found, a directory, or a drive spec.
int64_t FileSizeOf(const std::string& fileName);
// The temporary-files directory with a trailing delimiter; empty when unavailable.
std::string TempDirectory();
// The computer name; empty when it does not fit the 15-character buffer.
std::string LocalComputerName();

inline uint32_t RotateLeft32(uint32_t value, int count) {
    const unsigned n = static_cast<unsigned>(count) & 31u;
    return n == 0 ? value : (value << n) | (value >> (32u - n));
}

// --- MIME table ---

// Maps file extensions (lower case, with the leading ".") to MIME types (lower case) and types back to
// their first extension. Extensions are unique; searches are linear and ignore case. No lock of its own.
// Make it with New<> (or MakeOwned): the auto-fill runs in AfterConstruction, so a subclass's
// BuildCache and LoadDefaultTypes are the ones called. Lookups that miss fill an empty table anyway.
class TNetMimeTable : public TObject {
public:
    explicit TNetMimeTable(bool autoFill = true);

    // Whether filling also merges the content types the system records (the registry).
    bool LoadTypesFromOS = true;
    // When assigned, replaces the built-in filling entirely.
    TNotifyEvent OnBuildCache;

    void AfterConstruction() override;

    // OnBuildCache when assigned; else LoadDefaultTypes when the table is empty.
    virtual void BuildCache();
    // Lower-cases both and puts "." before the extension. With raiseOnError, an empty extension or type
    // and an extension already present raise ENetException; without it they are ignored.
    void AddMimeType(const std::string& ext, const std::string& mimeType, bool raiseOnError = true);
    // The type of the name's extension; "application/octet-stream" when unknown.
    std::string GetFileMIMEType(const std::string& fileName);
    // The first extension of the type; empty when unknown.
    std::string GetDefaultFileExt(const std::string& mimeType);
    // Replaces the table with the lines "ext<separator>type"; for an extension given twice the first
    // line wins, lines without the separator are skipped. A null list is a failed assertion.
    void LoadFromStrings(TStrings* lines, char separator = '=');
    // Replaces the lines with the table's pairs in table order. A null list is a failed assertion.
    void SaveToStrings(TStrings* lines, char separator = '=') const;

protected:
    // Fills the table from the built-in list (and the registry when LoadTypesFromOS).
    virtual void LoadDefaultTypes();

    int IndexOfExt(std::string_view ext) const;
    int IndexOfType(std::string_view mimeType) const;

private:
    // Parallel lists: entry i of one belongs to entry i of the other.
    std::vector<std::string> FFileExt;
    std::vector<std::string> FMIMEList;
    // Extension (case folded) -> entry, so filling with thousands of system types stays linear.
    std::unordered_map<std::string, int> FExtIndex;
    bool FAutoFill;
};

// The built-in list ("ext=type" lines, 384 of them; 12 repeat an earlier extension).
extern const std::string_view NetDefaultMimeTypeLines[];
extern const int NetDefaultMimeTypeLineCount;

// Appends the built-in lines and then, when asked, merges the system's content types into them; does
// nothing at all when the list already holds lines.
void FillDefaultMimeTypes(TStrings* lines, bool loadFromOS);
// The type of the file name by a freshly filled table (built-in list and registry).
std::string MIMETypeOfFile(const std::string& fileName);

} // namespace jov
