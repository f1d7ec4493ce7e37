/*
 * Recognises HTTP/1, HTTP/2 and WebSocket requests from their text, reads paths and credentials
 * out of them, and converts hex, streams, addresses and length-prefixed text. Many of the request
 * tests rest on ContainsNoCase and TextMatchesMask, applied to the first line, to the lines one by
 * one or to :path. GetGETRequestLine and GetPOSTRequestLine return empty text for another method,
 * so a test built on them turns out false. PrependTextToStream and ExtractTextFromStream are a
 * pair and must keep the same prefix format.
 */
#include "jovWebSocket_Helpers.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "Exceptions.h"
#include "Text.h"
#include "Threads.h"
#include "Unicode.h"
#include "jovNetCoderMIME.h"
#include "jovNetURI.h"

namespace jov {

void QueueMethod(std::function<void()> AMethod, TObject* AOwner) {
    TThread::Queue(AOwner, std::move(AMethod));
}

// Holds the caller until AMethod has run on the main thread; a caller that owns a lock the main
// thread waits for would block both. QueueMethod returns without waiting.
void SynchronizeMethod(std::function<void()> AMethod) {
    TThread::Synchronize(std::move(AMethod));
}

// ---- comma lists ----

TjovDelimitedStringList::TjovDelimitedStringList() {
    Delimiter = ',';
    // Without this, blanks would separate items as well as commas.
    StrictDelimiter = true;
}

// ---- text tests ----

namespace {

std::u32string FoldedCodePoints(std::string_view AText) {
    const std::string folded = AnsiUpperCase(AText);
    std::u32string out;
    out.reserve(folded.size());
    size_t pos = 0;
    while (pos < folded.size())
        out.push_back(NextCodePoint(folded, pos));
    return out;
}

} // namespace

// Compares folded octets; an empty ASubText is found in any text.
bool ContainsNoCase(std::string_view AText, std::string_view ASubText) {
    return AnsiUpperCase(AText).find(AnsiUpperCase(ASubText)) != std::string::npos;
}

namespace {

bool IsAsciiText(std::string_view AText) {
    // The cast matters where char is signed: octets from 0x80 up would otherwise be negative and
    // pass.
    for (const char c : AText)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

char FoldAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// Greedy walk that goes back only to the last "*": linear in practice, never exponential. AText and AMask
// hold folded characters (AFold folds each as it is read).
template <class TChars, class TFold> bool WalkMask(const TChars& AText, const TChars& AMask, TFold AFold) {
    using TChar = typename TChars::value_type;
    // t and m are the next places in text and mask. starMask is the last * seen and starText the
    // place up to which it has swallowed the text. Example *ab on aab: a fits, b does not, the *
    // takes the first a, and the second try matches.
    size_t t = 0, m = 0;
    size_t starMask = TChars::npos, starText = 0;
    while (t < AText.size()) {
        const TChar mc = m < AMask.size() ? AFold(AMask[m]) : TChar(0);
        if (m < AMask.size() && mc == TChar('*')) {
            starMask = m++;
            starText = t;
        } else if (m < AMask.size() && (mc == TChar('?') || mc == AFold(AText[t]))) {
            ++m;
            ++t;
        } else if (starMask != TChars::npos) {
            // Back to just after the star, which now covers one character more. Earlier stars need
            // no second look, since any text they could give up can be taken by this one.
            m = starMask + 1;
            t = ++starText;
            // The "*" takes one more character; where the literal after it cannot start, the try fails
            // at its first character, so those places are passed over in one go.
            if (m < AMask.size()) {
                const TChar next = AFold(AMask[m]);
                if (next != TChar('*') && next != TChar('?')) {
                    // If the literal does not occur again, t reaches the end with mask left over,
                    // and the last test returns false.
                    while (t < AText.size() && AFold(AText[t]) != next)
                        ++t;
                    starText = t;
                }
            }
        } else {
            return false;
        }
    }
    // The text is used up, so what is left of the mask must be stars, which match nothing; a ? or
    // a literal fails.
    while (m < AMask.size() && AMask[m] == TChar('*'))
        ++m;
    return m == AMask.size();
}

} // namespace

bool TextMatchesMask(std::string_view AText, std::string_view AMask) {
    // A mask whose only "*" ends it decides on as many code points of the text as the mask has before the
    // "*", which lie in the first four octets per mask octet: the rest of a long text (an event of an
    // event stream is one) is neither folded nor walked.
    if (const size_t star = AMask.find('*'); star != std::string_view::npos && star + 1 == AMask.size()) {
        // For the mask "GET *" the star is at 4, so the first 20 octets are enough.
        const size_t enough = 4 * star + 4;
        if (AText.size() > enough) AText = AText.substr(0, enough);
    }
    // ASCII on both sides (request lines, header lines): one octet is one character, and only a-z fold,
    // so the octets are walked in place.
    if (IsAsciiText(AText) && IsAsciiText(AMask)) return WalkMask(AText, AMask, FoldAscii);
    // Code points, so that "?" takes one character however many octets it has.
    const std::u32string text = FoldedCodePoints(AText);
    const std::u32string mask = FoldedCodePoints(AMask);
    return WalkMask(text, mask, [](char32_t c) { return c; });
}

// ---- request sniffers ----

namespace {

// An empty list gives an empty line, so the callers need no count check.
std::string FirstLine(const TStrings& ALines) {
    return ALines.Count() > 0 ? ALines.Strings(0) : std::string();
}

bool AnyLineContains(const TStrings& ALines, std::string_view ASubText) {
    for (int i = 0; i < ALines.Count(); ++i)
        if (ContainsNoCase(ALines.Strings(i), ASubText)) return true;
    return false;
}

// The request target: from the 5th character up to the character before the first " HTTP".
std::string RequestTarget(std::string_view ALine) {
    // For "GET /a HTTP/1.1" the blank is at 6, and characters 4 and 5 give "/a". With POST the
    // target starts one place later, so the cut keeps a leading blank, which GetPOSTRequestPath
    // trims.
    const size_t http = ALine.find(" HTTP");
    if (http == std::string_view::npos || http <= 4) return {};
    return std::string(ALine.substr(4, http - 4));
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// ALine starts with AName (ignoring case), then, after optional blanks, the scheme (ignoring case)
// followed by a blank or the end of the line. AValue receives what follows the blanks after the scheme,
// without trailing blanks. An empty AScheme accepts any value.
bool MatchAuthorizationLine(std::string_view ALine, std::string_view AName, std::string_view AScheme,
                            std::string* AValue = nullptr) {
    if (ALine.size() < AName.size() || !SameText(ALine.substr(0, AName.size()), AName)) return false;
    // For "Authorization: Basic abc" the name ends at 14, the scheme runs from 15 to 19 and the
    // value starts at 21.
    size_t pos = AName.size();
    while (pos < ALine.size() && IsBlank(ALine[pos]))
        ++pos;
    if (!AScheme.empty()) {
        if (ALine.size() - pos < AScheme.size() || !SameText(ALine.substr(pos, AScheme.size()), AScheme))
            return false;
        pos += AScheme.size();
        if (pos < ALine.size() && !IsBlank(ALine[pos])) return false; // another scheme ("Basically")
        while (pos < ALine.size() && IsBlank(ALine[pos]))
            ++pos;
    }
    // Written on a match alone; a failed call leaves AValue as it was.
    if (AValue) *AValue = TrimRight(ALine.substr(pos));
    return true;
}

// HTTP/2 headers are held as name=value lines, the same form that Values reads :path from.
constexpr std::string_view kHTTP1AuthName = "Authorization:";
constexpr std::string_view kHTTP2AuthName = "authorization=";

} // namespace

bool IsHTTP1Request(const TStrings& ALines) {
    return ALines.Count() > 0 && TextMatchesMask(ALines.Strings(0), "*HTTP/1.*");
}

std::string GetGETRequestLine(const TStrings& ALines) {
    std::string line = FirstLine(ALines);
    return TextMatchesMask(line, "GET *") ? line : std::string();
}

std::string GetPOSTRequestLine(const TStrings& ALines) {
    std::string line = FirstLine(ALines);
    return TextMatchesMask(line, "POST *") ? line : std::string();
}

std::string GetGETRequestPath(const TStrings& ALines) {
    return Trim(RequestTarget(GetGETRequestLine(ALines)));
}

std::string GetPOSTRequestPath(const TStrings& ALines) {
    return Trim(RequestTarget(GetPOSTRequestLine(ALines)));
}

std::string ExtractRequestDocument(std::string_view ALine) {
    const std::string target = RequestTarget(ALine);
    const size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

bool IsWebSocketUpgradeRequest(const TStrings& ALines) {
    return IsHTTP1Request(ALines) && !GetGETRequestLine(ALines).empty() &&
           AnyLineContains(ALines, "Upgrade: websocket");
}

bool IsReqAuthSessionRequest(const TStrings& ALines) {
    return ContainsNoCase(GetGETRequestLine(ALines), "GET /jov/req/auth/session/");
}

bool IsAuthURLRequest(const TStrings& ALines) {
    return ContainsNoCase(GetGETRequestLine(ALines), "GET /jov/auth/url/");
}

// Does not take in the /jov/req/auth/session/ requests: the search text includes "GET ", so the
// path has to start here.
bool IsAuthSessionRequest(const TStrings& ALines) {
    return ContainsNoCase(GetGETRequestLine(ALines), "GET /jov/auth/session/");
}

bool IsXHRRequest(const TStrings& ALines) {
    return TextMatchesMask(GetPOSTRequestLine(ALines), "POST /jov/xhr/*");
}

bool IsProtocolRequest(const TStrings& ALines) {
    return TextMatchesMask(GetPOSTRequestLine(ALines), "POST /jov/protocol/*");
}

bool IsFlashPolicyRequest(const TStrings& ALines) {
    return ALines.Count() > 0 && ALines.Strings(0) == "<policy-file-request/>";
}

bool IsEventStreamRequest(const TStrings& ALines) {
    // No wildcard in the mask: the whole line has to agree, apart from case.
    for (int i = 0; i < ALines.Count(); ++i)
        if (TextMatchesMask(ALines.Strings(i), "Accept: text/event-stream")) return true;
    return false;
}

bool IsHTTP2Preface(std::string_view AText) {
    static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // substr stops at the end of a short text, which then differs from the 24 octets; whatever
    // follows the preface is ignored.
    return AText.substr(0, kPreface.size()) == kPreface;
}

bool RequestLineHasPath(const TStrings& ALines, std::string_view AName) {
    // AName may follow any slash and may go on: chat also finds /a/chat and /chatroom. A * or ?
    // inside AName acts as a wildcard.
    return ALines.Count() > 0 && TextMatchesMask(ALines.Strings(0), "*/" + std::string(AName) + "*");
}

bool MatchesRequestURL(const TStrings& ALines, std::string_view AMethod, std::string_view AURL) {
    // The ? asks for at least one character after the URL; in a request line the blank before HTTP
    // is enough.
    const std::string mask = "*" + std::string(AMethod) + "*" + std::string(AURL) + "?*";
    for (int i = 0; i < ALines.Count(); ++i)
        if (TextMatchesMask(ALines.Strings(i), mask)) return true;
    const std::string path = ALines.Values(":path");
    return !path.empty() && TextMatchesMask(path, "*" + std::string(AURL) + "?*");
}

bool HasAuthorizationHeader(const TStrings& ALines) {
    for (int i = 0; i < ALines.Count(); ++i) {
        const std::string line = ALines.Strings(i);
        // An empty scheme accepts any value, even a missing one.
        if (MatchAuthorizationLine(line, kHTTP1AuthName, {}) ||
            MatchAuthorizationLine(line, kHTTP2AuthName, {}))
            return true;
    }
    return false;
}

bool HasBasicAuthorization(const TStrings& ALines) {
    for (int i = 0; i < ALines.Count(); ++i)
        if (MatchAuthorizationLine(ALines.Strings(i), kHTTP1AuthName, "Basic")) return true;
    return false;
}

std::string GetBasicAuthorization(const TStrings& ALines) {
    std::string credentials;
    for (int i = 0; i < ALines.Count(); ++i)
        if (MatchAuthorizationLine(ALines.Strings(i), kHTTP1AuthName, "Basic", &credentials))
            return DecodeBase64(credentials);
    return {};
}

std::string GetBearerToken(const TStrings& ALines) {
    std::string token;
    for (int i = 0; i < ALines.Count(); ++i) {
        const std::string line = ALines.Strings(i);
        if (MatchAuthorizationLine(line, kHTTP1AuthName, "Bearer", &token) ||
            MatchAuthorizationLine(line, kHTTP2AuthName, "bearer", &token))
            return token;
    }
    return {};
}

// ---- conversions ----

TNetBytes HexToBytes(std::string_view AHex) {
    TNetBytes out;
    out.reserve(AHex.size() / 2);
    // Takes digits in pairs; an unpaired last one is left out, so 0A1 gives the single byte 0x0A.
    for (size_t i = 0; i + 1 < AHex.size(); i += 2) {
        const int hi = HexDigitValue(static_cast<unsigned char>(AHex[i]));
        const int lo = HexDigitValue(static_cast<unsigned char>(AHex[i + 1]));
        if (hi < 0 || lo < 0)
            throw EConvertError("'$" + std::string(AHex.substr(i, 2)) + "' is not a valid integer value");
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string HexToText(std::string_view AHex) {
    return BytesToRawText(HexToBytes(AHex));
}

std::string HexToBase64(std::string_view AHex) {
    // Straight from the octets: going through an ANSI text would remap the codes 0x80..0x9F.
    return TNetEncoderMIME::EncodeBytes(HexToBytes(AHex));
}

std::string BytesStreamToUTF8String(TStream& AStream) {
    // The content is read from the start whatever the position, which is put back afterwards.
    const int64_t pos = AStream.Position();
    const int64_t size = AStream.Size();
    TNetBytes bytes(static_cast<size_t>(std::max<int64_t>(size, 0)));
    AStream.SetPosition(0);
    if (!bytes.empty()) AStream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    AStream.SetPosition(pos);
    return UTF8BytesToString(bytes);
}

void KeepStreamTail(TMemoryStream& AStream, int64_t ACount) {
    if (ACount < 0) ACount = 0;
    const int64_t size = AStream.Size();
    // With 10 bytes and ACount 4 the bytes from 6 on are kept. A stream that is short enough is
    // merely rewound.
    if (ACount < size) {
        static constexpr int64_t kStep = 1024 * 1024;
        TNetBytes tail(static_cast<size_t>(ACount));
        AStream.SetPosition(size - ACount);
        for (int64_t done = 0; done < ACount;) {
            const int64_t n = std::min(kStep, ACount - done);
            AStream.ReadBuffer(tail.data() + done, n);
            done += n;
        }
        // Shrinking cuts off the end, where the tail lies, so the copy must be complete by now.
        AStream.SetSize(ACount);
        AStream.SetPosition(0);
        if (ACount > 0) AStream.WriteBuffer(tail.data(), ACount);
    }
    AStream.SetPosition(0);
}

// The two must be different objects: inserting a vector's own range into itself is undefined.
void ConcatBytes(const TNetBytes& ABytes, TNetBytes& VBytes) {
    VBytes.insert(VBytes.end(), ABytes.begin(), ABytes.end());
}

int64_t TextToInt64(std::string_view AText, int64_t /*ADefault*/) {
    return StrToInt64(AText);
}

bool ParseWebSocketAddress(std::string_view AValue, std::string& AHost, int& APort, bool& ATLS) {
    AHost.clear();
    APort = 0;
    ATLS = false;
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
        const size_t colon = AValue.find(':', from);
        // Keeps empty parts. The split gives for example wss, //host and 443, the slashes still on
        // the host.
        parts.push_back(
            AValue.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    // Exactly two colons are needed: without a port there are two parts and the call returns
    // false, with the outputs cleared.
    if (parts.size() != 3) return false;
    ATLS = UpperCase(parts[0]) == "WSS";
    for (char c : parts[1])
        if (c != '/') AHost += c;
    APort = StrToInt(parts[2]);
    return true;
}

void ParseURL(std::string_view AURL, std::string* AProtocol, std::string* AHost, std::string* APort,
              std::string* APath, std::string* AParams) {
    // Any output may be null. AURL must not point into one of them, since they are cleared before
    // it is read.
    for (std::string* part : {AProtocol, AHost, APort, APath, AParams})
        if (part) part->clear();
    const TNetURI uri{std::string(AURL)};
    if (AProtocol) *AProtocol = uri.Protocol;
    if (AHost) *AHost = uri.Host;
    if (APort) *APort = uri.Port;
    if (APath) *APath = uri.Path + uri.Document;
    if (AParams) *AParams = uri.Params;
}

// ---- length-prefixed text framing ----

std::atomic<int64_t> GjovMaxPrefixedTextLength{64 * 1024 * 1024};

namespace {
constexpr int64_t kLengthDigits = 10;
}

void PrependTextToStream(std::string_view AText, TMemoryStream& AStream) {
    // The prefix counts Windows-1252 octets, not UTF-8 ones: é has 1 here and 2 in UTF-8.
    const std::string ansi = UTF8ToWin1252(AText);
    char prefix[32];
    // The text hello gets the prefix 0000000005.
    std::snprintf(prefix, sizeof prefix, "%.10lld", static_cast<long long>(ansi.size()));
    const int64_t oldSize = AStream.Size();
    TNetBytes content;
    content.reserve(static_cast<size_t>(kLengthDigits) + ansi.size() + static_cast<size_t>(oldSize));
    content.insert(content.end(), prefix, prefix + kLengthDigits);
    content.insert(content.end(), ansi.begin(), ansi.end());
    content.resize(content.size() + static_cast<size_t>(oldSize));
    AStream.SetPosition(0);
    if (oldSize > 0) AStream.ReadBuffer(content.data() + kLengthDigits + ansi.size(), oldSize);
    AStream.SetSize(0);
    AStream.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    AStream.SetPosition(0);
}

void ExtractTextFromStream(TMemoryStream& AStream, std::string& AText) {
    AText.clear();
    const int64_t pos = AStream.Position();
    const int64_t size = AStream.Size();
    if (size < kLengthDigits) return;
    // Read in place, without moving the position, so an early return leaves the stream unchanged.
    const auto* data = static_cast<const uint8_t*>(AStream.Memory());
    int64_t length = 0;
    for (int64_t i = 0; i < kLengthDigits; ++i) {
        if (data[i] < '0' || data[i] > '9') return; // no number: content stays
        length = length * 10 + (data[i] - '0');
    }
    // A length the stream cannot hold is a damaged or hostile prefix: leave everything as it was
    // rather than read past the end or allocate what the peer announced.
    if (length <= 0 || length > size - kLengthDigits || length > GjovMaxPrefixedTextLength.load()) {
        AStream.SetPosition(pos);
        return;
    }
    // data points into the stream's own memory, so text and rest must be copied out before
    // SetSize(0).
    AText = Win1252ToUTF8(
        std::string_view(reinterpret_cast<const char*>(data) + kLengthDigits, static_cast<size_t>(length)));
    const int64_t restFrom = kLengthDigits + length;
    TNetBytes rest(data + restFrom, data + size);
    AStream.SetSize(0);
    // Leaves a following text at the front for the next call: 0000000005hello0000000002ok gives
    // hello and keeps 0000000002ok.
    if (!rest.empty()) AStream.WriteBuffer(rest.data(), static_cast<int64_t>(rest.size()));
    AStream.SetPosition(0);
}

} // namespace jov
