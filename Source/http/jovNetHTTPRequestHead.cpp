/*
 * Turns the text of an HTTP/1.x request head into a method, a target, a version and a list of name
 * and value fields, and refuses what breaks the grammar or the framing rules. Parse walks a whole
 * head line by line and feeds ParseRequestLine, then AddFieldLine, then CheckFraming; a caller
 * that reads lines itself must keep that order, because the Host rule depends on the version. The
 * lookups scan the stored fields without regard to case. Refusals come back as typed values, which
 * HTTPStatusOfHeadError turns into a status.
 */
#include "jovNetHTTPRequestHead.h"

#include "jovNetGlobal.h"

namespace jov {

namespace {

// The ranges are spelled out, so the answer does not depend on the locale, and bytes of 0x80 and
// above fall through to false.
bool IsTChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

bool IsOWS(char c) {
    return c == ' ' || c == '\t';
}

// Only the view shrinks; nothing is copied. CR, LF and NUL are not trimmed, so AddFieldLine still
// sees them at the edge of a value and can refuse them.
std::string_view TrimOWS(std::string_view AText) {
    while (!AText.empty() && IsOWS(AText.front()))
        AText.remove_prefix(1);
    while (!AText.empty() && IsOWS(AText.back()))
        AText.remove_suffix(1);
    return AText;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

int HTTPStatusOfHeadError(TNetHTTPHeadError AError) {
    switch (AError) {
    case TNetHTTPHeadError::heNone:
        return 0;
    case TNetHTTPHeadError::heBadRequest:
        return 400;
    case TNetHTTPHeadError::heVersionNotSupported:
        return 505;
    case TNetHTTPHeadError::heFieldsTooLarge:
        return 431;
    case TNetHTTPHeadError::heURITooLong:
        return 414;
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return 400;
}

bool TNetHTTPRequestHead::IsToken(std::string_view AText) {
    if (AText.empty()) return false;
    for (char c : AText)
        if (!IsTChar(static_cast<unsigned char>(c))) return false;
    return true;
}

// The first two spaces split the line. A doubled space gives an empty target, and a third one ends
// up in the version, where the length test refuses it.
TNetHTTPHeadError TNetHTTPRequestHead::ParseRequestLine(std::string_view ALine) {
    const size_t first = ALine.find(' ');
    if (first == std::string_view::npos) return TNetHTTPHeadError::heBadRequest;
    const size_t second = ALine.find(' ', first + 1);
    if (second == std::string_view::npos) return TNetHTTPHeadError::heBadRequest;
    const std::string_view method = ALine.substr(0, first);
    const std::string_view target = ALine.substr(first + 1, second - first - 1);
    const std::string_view version = ALine.substr(second + 1);
    if (!IsToken(method) || target.empty()) return TNetHTTPHeadError::heBadRequest;
    // Visible characters only: a blank, a control character or DEL in the target is no target.
    for (char c : target) {
        // Without the cast, a byte above 0x7F would be negative where char is signed and would be
        // refused as a control character.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return TNetHTTPHeadError::heBadRequest;
    }
    // The length is tested first, so that indexes 5 to 7 exist. "HTTP/1.10" has nine characters
    // and is refused.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !IsDigit(version[5]) || version[6] != '.' ||
        !IsDigit(version[7]))
        return TNetHTTPHeadError::heBadRequest;
    // Nothing is stored before the whole line has passed. A version of 2 or more is stored too, so
    // the caller can still read it beside the refusal.
    Method.assign(method);
    Target.assign(target);
    Version.assign(version);
    VersionMajor = version[5] - '0';
    VersionMinor = version[7] - '0';
    if (VersionMajor >= 2) return TNetHTTPHeadError::heVersionNotSupported;
    return TNetHTTPHeadError::heNone;
}

TNetHTTPHeadError TNetHTTPRequestHead::AddFieldLine(std::string_view ALine) {
    // A line that starts with white space continues the field before it (obs-fold) or, as the first,
    // hides a field from a reader that skips it: either way it is refused.
    if (ALine.empty() || IsOWS(ALine.front())) return TNetHTTPHeadError::heBadRequest;
    // The first colon splits, so "Host: a:80" keeps "a:80" as its value. An empty name fails
    // IsToken, while an empty value is accepted.
    const size_t colon = ALine.find(':');
    if (colon == std::string_view::npos) return TNetHTTPHeadError::heBadRequest;
    const std::string_view name = ALine.substr(0, colon);
    if (!IsToken(name)) return TNetHTTPHeadError::heBadRequest;
    const std::string_view value = TrimOWS(ALine.substr(colon + 1));
    for (char c : value)
        if (c == '\0' || c == '\r' || c == '\n') return TNetHTTPHeadError::heBadRequest;
    Fields.push_back({std::string(name), std::string(value)});
    return TNetHTTPHeadError::heNone;
}

TNetHTTPHeadError TNetHTTPRequestHead::CheckFraming() const {
    const int hosts = Count("Host");
    if (hosts > 1 || (hosts == 0 && IsVersionAtLeast(1, 1))) return TNetHTTPHeadError::heBadRequest;
    const bool hasLength = Count("Content-Length") > 0;
    const bool hasCoding = Count("Transfer-Encoding") > 0;
    if (hasLength && hasCoding) return TNetHTTPHeadError::heBadRequest;
    if (hasLength) {
        // Several lengths, in several lines or one list, are one length only when they agree.
        const std::vector<std::string> lengths = ListItems(Values("Content-Length"));
        if (lengths.empty()) return TNetHTTPHeadError::heBadRequest;
        // The comparison is by text: "5" and "5, 5" agree, but "5, 05" is refused although the
        // numbers are equal.
        for (const std::string& length : lengths) {
            for (char c : length)
                if (!IsDigit(c)) return TNetHTTPHeadError::heBadRequest;
            if (length != lengths.front()) return TNetHTTPHeadError::heBadRequest;
        }
    }
    if (hasCoding) {
        const std::vector<std::string> codings = ListItems(Values("Transfer-Encoding"));
        // "identity" passes only alone. "gzip, chunked" passes because of its last item; "chunked,
        // gzip" does not.
        const bool identityOnly = codings.size() == 1 && TextEqualsNoCase(codings.front(), "identity");
        // Only a body whose last coding is chunked has an end the server can find.
        if (!identityOnly && (codings.empty() || !TextEqualsNoCase(codings.back(), "chunked")))
            return TNetHTTPHeadError::heBadRequest;
    }
    return TNetHTTPHeadError::heNone;
}

// Fields are appended and not cleared first, so each head needs a fresh object.
TNetHTTPHeadError TNetHTTPRequestHead::Parse(std::string_view AText) {
    bool requestLine = true;
    size_t at = 0;
    while (at < AText.size()) {
        const size_t lf = AText.find('\n', at);
        if (lf == std::string_view::npos) return TNetHTTPHeadError::heBadRequest;
        // The test of lf against at comes first: a LF at the very start would otherwise make the
        // index lf - 1 wrap around.
        if (lf == at || AText[lf - 1] != '\r') return TNetHTTPHeadError::heBadRequest;
        // For "GET / HTTP/1.1" with its CR LF, lf is 15, the line is the 14 characters from 0, and
        // the next one starts at 16.
        const std::string_view line = AText.substr(at, lf - 1 - at);
        at = lf + 1;
        if (line.find('\r') != std::string_view::npos) return TNetHTTPHeadError::heBadRequest;
        if (requestLine) {
            if (line.empty()) continue;
            const TNetHTTPHeadError e = ParseRequestLine(line);
            if (e != TNetHTTPHeadError::heNone) return e;
            requestLine = false;
            continue;
        }
        // Text after the empty line is not looked at.
        if (line.empty()) break;
        const TNetHTTPHeadError e = AddFieldLine(line);
        if (e != TNetHTTPHeadError::heNone) return e;
    }
    // Still set when the text was empty or held nothing but empty lines.
    if (requestLine) return TNetHTTPHeadError::heBadRequest;
    return CheckFraming();
}

int TNetHTTPRequestHead::Count(std::string_view AName) const {
    int n = 0;
    for (const TNetHTTPField& f : Fields)
        if (TextEqualsNoCase(f.Name, AName)) ++n;
    return n;
}

// The pointer leads into Fields and does not survive a later AddFieldLine, which may move the
// storage.
const std::string* TNetHTTPRequestHead::Find(std::string_view AName) const {
    for (const TNetHTTPField& f : Fields)
        if (TextEqualsNoCase(f.Name, AName)) return &f.Value;
    return nullptr;
}

std::string TNetHTTPRequestHead::Values(std::string_view AName) const {
    std::string out;
    // A flag rather than a test for empty output, so an empty first value still gets its
    // separator: "" and "x" give ", x".
    bool first = true;
    for (const TNetHTTPField& f : Fields)
        if (TextEqualsNoCase(f.Name, AName)) {
            if (!first) out += ", ";
            out += f.Value;
            first = false;
        }
    return out;
}

// "a, ,b," gives "a" and "b". After a trailing comma, at equals the length, for which substr still
// returns an empty view.
std::vector<std::string> TNetHTTPRequestHead::ListItems(std::string_view AList) {
    std::vector<std::string> items;
    size_t at = 0;
    for (;;) {
        const size_t comma = AList.find(',', at);
        const std::string_view item =
            TrimOWS(AList.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (!item.empty()) items.emplace_back(item);
        if (comma == std::string_view::npos) return items;
        at = comma + 1;
    }
}

// A token must be a whole list item: "keep-alive, Upgrade" has "upgrade", but "upgrade/2" does
// not.
bool TNetHTTPRequestHead::HasToken(std::string_view AName, std::string_view AToken) const {
    for (const TNetHTTPField& f : Fields)
        if (TextEqualsNoCase(f.Name, AName))
            for (const std::string& item : ListItems(f.Value))
                if (TextEqualsNoCase(item, AToken)) return true;
    return false;
}

} // namespace jov
