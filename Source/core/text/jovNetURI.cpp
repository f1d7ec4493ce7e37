/*
 * Cuts a URI text into string fields, puts them back together, and converts text to and from
 * percent escapes. Parsing works on a shrinking copy: each step removes the piece it stored, so
 * the order of the cuts decides what the later searches can see. Rebuilding reads the fields as
 * they stand at that moment, which lets the encoder parse a text, replace three fields and build
 * the result from them. The escape coding walks UTF-16 units and works with the bytes of the
 * chosen encoding.
 */
#include "jovNetURI.h"

#include "Text.h"
#include "Unicode.h"
#include "jovNetUriUtils.h"

namespace jov {

namespace {

constexpr size_t npos = std::string::npos;

bool IsSlash(char c) {
    return c == '/' || c == '\\';
}

bool IsSchemeStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsSchemeChar(char c) {
    return IsSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Length of the scheme when the text starts with one followed by "://", else 0. A "://" further on
// (in a query such as "/login?next=http://other.host/") does not make the text absolute.
size_t SchemeLength(const std::string& text) {
    if (text.empty() || !IsSchemeStart(text[0])) return 0;
    size_t i = 1;
    while (i < text.size() && IsSchemeChar(text[i]))
        ++i;
    return text.compare(i, 3, "://") == 0 ? i : 0;
}

// Splits the query and then the fragment off the working copy.
void SplitQueryAndFragment(std::string& work, std::string& params, std::string& bookmark) {
    size_t q = work.find('?');
    if (q != npos) {
        params = work.substr(q + 1);
        work.erase(q);
        size_t h = params.find('#');
        if (h != npos) {
            bookmark = params.substr(h + 1);
            params.erase(h);
        }
    } else {
        size_t h = work.find('#');
        if (h != npos) {
            bookmark = work.substr(h + 1);
            work.erase(h);
        }
    }
}

INetTextEncodingPtr EncodingOrUTF8(const INetTextEncodingPtr& encoding) {
    return encoding ? encoding : SharedUTF8Encoding();
}

// The escape's digits read as a hexadecimal number: like converting "$" + digits after trimming, so
// trailing blanks and controls are dropped and at least one digit must remain.
bool EscapeValue(std::u16string_view digits, int& value) {
    while (!digits.empty() && digits.back() <= u' ')
        digits.remove_suffix(1);
    if (digits.empty()) return false;
    value = 0;
    for (char16_t c : digits) {
        const int d = HexDigitValue(c);
        if (d < 0) return false;
        // The callers pass at most four digits, so the value stays within 0xFFFF; "41" gives 4 *
        // 16 + 1 = 65.
        value = value * 16 + d;
    }
    return true;
}

void AppendBytes(TNetBytes& bytes, const INetTextEncoding& encoding, const char16_t* chars, int count) {
    const TNetBytes b = encoding.GetBytes(chars, count);
    bytes.insert(bytes.end(), b.begin(), b.end());
}

std::string EncodeWithUnsafe(std::string_view source, std::u16string_view unsafe,
                             const INetTextEncodingPtr& byteEncoding) {
    std::string result;
    if (source.empty()) return result;
    const INetTextEncodingPtr encoding = EncodingOrUTF8(byteEncoding);
    const TUTF16String s = UTF8ToUTF16(source);
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const char16_t c = s[i];
        // A "%" without two hex digits after it falls through to the next branch, where both
        // unsafe sets list it: "100%" becomes "100%25", but "%2F" is copied.
        if (c == u'%' && i + 2 < n && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
            // An existing escape is never encoded twice.
            result.append(1, '%')
                .append(1, static_cast<char>(s[i + 1]))
                .append(1, static_cast<char>(s[i + 2]));
            i += 3;
        } else if (c < 0x21 || c > 0x7F || unsafe.find(c) != std::u16string_view::npos) {
            // CharLengthAt counts from 1, hence the + 1. A surrogate pair goes to the encoding as
            // a whole, since neither half is a character alone.
            const int len = CharLengthAt(std::u16string_view(s), static_cast<int>(i) + 1);
            for (uint8_t b : encoding->GetBytes(s.data() + i, len)) {
                result += '%';
                result += ByteToHexText(b);
            }
            i += static_cast<size_t>(len);
        } else {
            result += static_cast<char>(c);
            ++i;
        }
    }
    return result;
}

constexpr std::u16string_view ParamsUnsafe = u"*<>#%\"{}|\\^[]`";
constexpr std::u16string_view PathUnsafe = u"*<>#%\"{}|\\^[]`+";

} // namespace

TNetURI::TNetURI(const std::string& uri) {
    if (!uri.empty()) SetURI(uri);
}

void TNetURI::NormalizePath(std::string& path) {
    size_t i = 0;
    // Only a colon in front of the query and fragment can end a scheme or drive; one inside a query
    // ("?next=http:\\x") must not move the start past the "?" and rewrite the query.
    const size_t colon = path.find(':');
    // Without "?" or "#" the search gives npos, the largest size_t, so the colon counts. In
    // "C:\a\b" the start moves behind the colon, no double slash follows, and the loop yields
    // "C:/a/b".
    if (colon != npos && colon < path.find_first_of("?#")) {
        i = colon + 1;
        if (i + 1 < path.size() && IsSlash(path[i]) && IsSlash(path[i + 1])) {
            // A scheme's "//" written with back-slashes must become "//" too, or "://" is never found.
            path[i] = path[i + 1] = '/';
            i += 2;
        }
    }
    for (; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '?' || c == '#') break;
        if (c == '\\') path[i] = '/';
    }
}

void TNetURI::SetURI(const std::string& value) {
    // Copied before the fields are cleared, so the argument may be one of this object's own
    // fields.
    FURI = value;
    NormalizePath(FURI);
    std::string work = FURI;
    Document.clear();
    Protocol.clear();
    Port.clear();
    Path.clear();
    Host.clear();
    Bookmark.clear();
    Username.clear();
    Password.clear();
    Params.clear();
    IPVersion = Net_IPv4;

    const size_t schemeLength = SchemeLength(work);
    if (schemeLength == 0) {
        // The query goes before the search for the last slash: "/a/b?x=/c" gives Path "/a/",
        // Document "b" and Params "x=/c". With no slash left, the whole rest becomes Document and
        // Path stays empty.
        SplitQueryAndFragment(work, Params, Bookmark);
        const size_t slash = work.rfind('/');
        if (slash != npos) {
            Path = work.substr(0, slash + 1);
            work.erase(0, slash + 1);
        }
    } else {
        Protocol = work.substr(0, schemeLength);
        work.erase(0, schemeLength + 3);
        SplitQueryAndFragment(work, Params, Bookmark);

        std::string authority;
        const size_t slash = work.find('/');
        if (slash != npos) {
            authority = work.substr(0, slash);
            work.erase(0, slash + 1);
        } else {
            authority = std::move(work);
            work.clear();
        }

        // The last "@" ends the user information and the first ":" splits it, so "u:p@s:s@h" gives
        // Username "u", Password "p@s:s" and host "h".
        const size_t at = authority.rfind('@');
        if (at != npos) {
            const std::string userInfo = authority.substr(0, at);
            authority.erase(0, at + 1);
            const size_t colon = userInfo.find(':');
            if (colon != npos) {
                Username = userInfo.substr(0, colon);
                Password = userInfo.substr(colon + 1);
            } else {
                Username = userInfo;
            }
            if (Username.empty()) Password.clear();
        }

        std::string portText;
        const size_t open = authority.find('[');
        const size_t close = authority.find(']');
        // Brackets are tested first because an IPv6 literal contains colons. "[::1]:8080" gives
        // Host "::1", and the port is searched only after the closing bracket, giving "8080".
        if (open != npos && close != npos && open < close) {
            Host = authority.substr(open + 1, close - open - 1);
            IPVersion = Net_IPv6;
            const size_t colon = authority.find(':', close + 1);
            if (colon != npos) portText = authority.substr(colon + 1);
        } else {
            const size_t colon = authority.find(':');
            if (colon != npos) {
                Host = authority.substr(0, colon);
                portText = authority.substr(colon + 1);
            } else {
                Host = authority;
            }
        }
        Port = portText;

        // The slash after the authority is already gone, so it is put back in front: "a/b/c" gives
        // Path "/a/b/" and Document "c", and a bare host gets Path "/".
        const size_t lastSlash = work.rfind('/');
        if (lastSlash == npos) {
            Path = "/";
        } else {
            Path = "/" + work.substr(0, lastSlash + 1);
            work.erase(0, lastSlash + 1);
        }
    }
    Document = work;
}

std::string TNetURI::URI() const {
    // FURI is mutable, so this const call changes the object, and callers sharing one instance
    // between threads must lock. If protocol or host is empty, the raise comes before the
    // assignment and FURI keeps its text.
    FURI = GetFullURI({ofAuthInfo, ofBookmark});
    return GetFullURI({});
}

std::string TNetURI::GetFullURI(TNetURIOptionalFieldsSet optionalFields) const {
    if (Protocol.empty()) ENetURIException::Toss("Protocol field is empty");
    if (Host.empty()) ENetURIException::Toss("Host field is empty");
    std::string result = Protocol + "://";
    if (optionalFields.Contains(ofAuthInfo) && !Username.empty()) {
        result += Username;
        if (!Password.empty()) result += ":" + Password;
        result += "@";
    }
    if (IPVersion == Net_IPv6)
        result += "[" + Host + "]";
    else
        result += Host;
    if (!Port.empty()) {
        // Ports compare as text: "80" with HTTP is left out, "080" is written.
        const bool isDefault = (SameText(Protocol, "HTTP") && Port == "80") ||
                               (SameText(Protocol, "HTTPS") && Port == "443") ||
                               (SameText(Protocol, "FTP") && Port == "21");
        if (!isDefault) result += ":" + Port;
    }
    result += GetPathAndParams();
    if (optionalFields.Contains(ofBookmark) && !Bookmark.empty()) result += "#" + Bookmark;
    return result;
}

std::string TNetURI::GetPathAndParams() const {
    std::string result = Path + Document;
    if (!Params.empty()) result += "?" + Params;
    return result;
}

std::string TNetURI::URLDecode(std::string_view source, const INetTextEncodingPtr& byteEncoding) {
    const INetTextEncodingPtr encoding = EncodingOrUTF8(byteEncoding);
    const TUTF16String s = UTF8ToUTF16(source);
    const std::u16string_view sv(s);
    const size_t n = s.size();
    // Bytes are gathered for the whole text and decoded once at the end, because one character may
    // span several escapes: in UTF-8 "%C3%A9" is a single letter.
    TNetBytes bytes;
    bytes.reserve(n);
    size_t i = 0;
    while (i < n) {
        const char16_t c = s[i];
        if (c != u'%') {
            if (c <= 0xFF) {
                // Text read from the wire as 8-bit characters gives back its bytes.
                bytes.push_back(static_cast<uint8_t>(c));
                ++i;
            } else {
                // No byte holds this character: take its encoded form instead of cutting it to 8 bits.
                const int len = CharLengthAt(sv, static_cast<int>(i) + 1);
                AppendBytes(bytes, *encoding, s.data() + i, len);
                i += static_cast<size_t>(len);
            }
            continue;
        }
        int value = 0;
        if (i + 1 < n && (s[i + 1] == u'u' || s[i + 1] == u'U')) {
            // substr clips at the end of the text, and i + 2 is at most n here, so a truncated
            // escape does not raise. Six units are skipped even if the value is rejected.
            if (EscapeValue(sv.substr(i + 2, 4), value)) {
                const char16_t unit = static_cast<char16_t>(value);
                AppendBytes(bytes, *encoding, &unit, 1);
            }
            i += 6;
        } else {
            if (EscapeValue(sv.substr(i + 1, 2), value)) bytes.push_back(static_cast<uint8_t>(value));
            i += 3;
        }
    }
    return encoding->GetString(bytes);
}

std::string TNetURI::ParamsEncode(std::string_view source, const INetTextEncodingPtr& byteEncoding) {
    return EncodeWithUnsafe(source, ParamsUnsafe, byteEncoding);
}

std::string TNetURI::PathEncode(std::string_view source, const INetTextEncodingPtr& byteEncoding) {
    return EncodeWithUnsafe(source, PathUnsafe, byteEncoding);
}

std::string TNetURI::URLEncode(std::string_view source, const INetTextEncodingPtr& byteEncoding) {
    TNetURI uri{std::string(source)};
    uri.Path = PathEncode(uri.Path, byteEncoding);
    uri.Document = PathEncode(uri.Document, byteEncoding);
    uri.Params = ParamsEncode(uri.Params, byteEncoding);
    return uri.URI();
}

} // namespace jov
