// The one parser of HTTP/1.1 request heads that every server of the library uses: the request line is split
// into method, target and version, and each field line into a name (a token) and a value trimmed of
// optional white space, once. Every later check (framing, Host, the upgrade's fields, credentials) reads
// those fields, never the raw lines, so no value is taken for another field and the strictness rules live
// here alone.
//
// The parser owns no I/O: the HTTP server's loop hands it lines as it reads them, the WebSocket server's
// intake hands it the whole head it collected. A refusal is typed and maps to the status that answers it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jov {

// Why a head was refused; the status of the answer is HTTPStatusOfHeadError.
enum class TNetHTTPHeadError {
    heNone,
    heBadRequest,          // 400: a malformed line, a field that breaks the framing rules
    heVersionNotSupported, // 505: a well-formed version whose major number is 2 or more
    heFieldsTooLarge,      // 431: a field line, or the head, over its cap
    heURITooLong           // 414: the request line over its cap
};

int HTTPStatusOfHeadError(TNetHTTPHeadError AError);

struct TNetHTTPField {
    std::string Name;
    std::string Value;
};

class TNetHTTPRequestHead {
public:
    std::string Method;
    std::string Target;
    // "HTTP/" DIGIT "." DIGIT, as received.
    std::string Version;
    int VersionMajor = -1;
    int VersionMinor = -1;
    std::vector<TNetHTTPField> Fields;

    // Exactly method SP target SP version: the method a token, the target visible characters only, the
    // version "HTTP/" DIGIT "." DIGIT (case-sensitive); major 2 or more is heVersionNotSupported.
    TNetHTTPHeadError ParseRequestLine(std::string_view ALine);
    // One field line without its line end. Refused: no colon, a name that is not a token (white space
    // before the colon included), a line that starts with white space (a continuation or a first line
    // that is indented), and NUL, CR or LF in the value.
    TNetHTTPHeadError AddFieldLine(std::string_view ALine);
    // The framing rules, once every field is in: one Host at most and one in HTTP/1.1; Content-Length
    // digits only, several only when they agree, never with Transfer-Encoding; a Transfer-Encoding other
    // than "identity" ends in "chunked".
    TNetHTTPHeadError CheckFraming() const;
    // A whole head: empty lines before the request line are skipped; every line ends in CR LF (a bare LF or
    // CR is refused); the empty line that ends it may be missing. Then CheckFraming.
    TNetHTTPHeadError Parse(std::string_view AText);

    bool IsVersionAtLeast(int AMajor, int AMinor) const {
        return VersionMajor > AMajor || (VersionMajor == AMajor && VersionMinor >= AMinor);
    }
    // How many lines name the field (without regard to case).
    int Count(std::string_view AName) const;
    // The value of the first line of the field; nullptr without one.
    const std::string* Find(std::string_view AName) const;
    // Every line's value, in order, joined with ", " (a field's several lines are one list).
    std::string Values(std::string_view AName) const;
    // The field, taken as a comma list over all its lines, has the token (without regard to case).
    bool HasToken(std::string_view AName, std::string_view AToken) const;
    // The items of a comma list, each trimmed of white space; empty items dropped.
    static std::vector<std::string> ListItems(std::string_view AList);
    static bool IsToken(std::string_view AText);
};

} // namespace jov
