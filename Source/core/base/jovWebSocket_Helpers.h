// Helpers of the WebSocket units: main-thread hand-off, the request sniffers that tell what a new
// connection wants from the first lines it sent, text tests, hexadecimal and Base64 conversions, the
// delimited string list, address and URL splitting, byte and stream helpers and the length-prefixed
// text framing of the load-balancer link. FreeObjectAndNil comes from jovNetGlobal.h (through
// jovBase_Helpers.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Objects.h"
#include "Streams.h"
#include "StringList.h"
#include "jovBase_Helpers.h"

namespace jov {

// Hands AMethod to the main thread and returns at once; on the main thread it runs at once. AOwner tags
// the call, so TThread::RemoveQueuedEvents(AOwner) drops it when the owner goes before it ran.
void QueueMethod(std::function<void()> AMethod, TObject* AOwner = nullptr);
// Runs AMethod on the main thread and waits for it; on the main thread it runs at once. An exception of
// AMethod is raised again in the caller.
void SynchronizeMethod(std::function<void()> AMethod);

// ---- comma lists ----

// A string list that splits its delimited text at "," only: blanks stay part of an entry. Used for the
// comma lists of channels, subprotocols and headers.
class TjovDelimitedStringList : public TStringList {
public:
    TjovDelimitedStringList();
};

// ---- text tests ----
// Case is ignored by folding ASCII and Latin-1 letters, never by the process locale.

bool ContainsNoCase(std::string_view AText, std::string_view ASubText);
// StartsWithNoCase is the socket layer's, from jovNetGlobal.h.
// The whole of AText matches AMask, where "*" stands for any run of characters (none included) and
// "?" for exactly one character.
bool TextMatchesMask(std::string_view AText, std::string_view AMask);

// ---- request sniffers ----
// ALines holds the lines read from a new connection (a header list or a plain string list); line 0 is
// the request line. "/jov/" is the path prefix of the library's own endpoints.

bool IsHTTP1Request(const TStrings& ALines);
// Line 0 when it is a GET (POST) request line, else empty.
std::string GetGETRequestLine(const TStrings& ALines);
std::string GetPOSTRequestLine(const TStrings& ALines);
// The request target of the GET (POST) request line, trimmed; empty without such a line.
std::string GetGETRequestPath(const TStrings& ALines);
std::string GetPOSTRequestPath(const TStrings& ALines);
// The request target of ALine after its last "/".
std::string ExtractRequestDocument(std::string_view ALine);
bool IsWebSocketUpgradeRequest(const TStrings& ALines);
bool IsReqAuthSessionRequest(const TStrings& ALines);
bool IsAuthURLRequest(const TStrings& ALines);
bool IsAuthSessionRequest(const TStrings& ALines);
bool IsXHRRequest(const TStrings& ALines);
bool IsProtocolRequest(const TStrings& ALines);
bool IsFlashPolicyRequest(const TStrings& ALines);
bool IsEventStreamRequest(const TStrings& ALines);
// AText starts with the 24-octet HTTP/2 connection preface.
bool IsHTTP2Preface(std::string_view AText);
// Line 0 holds "/" followed by AName.
bool RequestLineHasPath(const TStrings& ALines, std::string_view AName);
// Some line holds AMethod and then AURL followed by at least one more character; failing that, the
// ":path" entry of an HTTP/2 request (a name=value line) holds AURL followed by at least one character.
bool MatchesRequestURL(const TStrings& ALines, std::string_view AMethod, std::string_view AURL);

// The authorization tests look at the header name at the start of a line only: "Authorization:" (HTTP/1)
// or "authorization=" (the name=value lines of an HTTP/2 request), ignoring case, then the scheme
// (ignoring case) followed by blanks. A Proxy-Authorization header or a value that quotes the phrase
// does not count.
bool HasAuthorizationHeader(const TStrings& ALines);
bool HasBasicAuthorization(const TStrings& ALines);
// "user:password" decoded from the first Basic authorization line; empty when there is none.
std::string GetBasicAuthorization(const TStrings& ALines);
// The token of the first Bearer authorization line of either form; empty when there is none.
std::string GetBearerToken(const TStrings& ALines);

// ---- conversions ----
// Each pair of hexadecimal digits is one code; a last odd digit is ignored. A pair that is not
// hexadecimal raises EConvertError.

// Each code becomes the character of that code (U+0000..U+00FF).
std::string HexToText(std::string_view AHex);
TNetBytes HexToBytes(std::string_view AHex);
// Standard Base64 with "=" padding of the octets that AHex spells.
std::string HexToBase64(std::string_view AHex);

// All octets of the stream (from its start, whatever its position) decoded as UTF-8; malformed input
// decodes to U+FFFD. The position is kept.
std::string BytesStreamToUTF8String(TStream& AStream);
// Keeps only the last ACount octets of the stream (all of them when it is shorter); position 0.
void KeepStreamTail(TMemoryStream& AStream, int64_t ACount);
// Appends all of ABytes to VBytes.
void ConcatBytes(const TNetBytes& ABytes, TNetBytes& VBytes);
// The platform's text-to-64-bit conversion: raises EConvertError "'%s' is not a valid integer value"
// for a text that is not a number. ADefault is not used.
int64_t TextToInt64(std::string_view AText, int64_t ADefault);

// Splits "scheme://host:port" at ":": False unless there are exactly three parts. ATLS is whether the
// scheme is "wss" (any case), AHost the second part without "/", APort the third as an integer
// (EConvertError when it is not one). The outputs are cleared first.
bool ParseWebSocketAddress(std::string_view AValue, std::string& AHost, int& APort, bool& ATLS);
// Splits a URL with TNetURI into protocol, host, port, path with document, and parameters. Every part
// is optional (nullptr) and cleared first.
void ParseURL(std::string_view AURL, std::string* AProtocol, std::string* AHost = nullptr,
              std::string* APort = nullptr, std::string* APath = nullptr, std::string* AParams = nullptr);

// ---- length-prefixed text framing of the load-balancer link ----

// Largest text length that ExtractTextFromStream accepts from a prefix (default 64 MiB); a peer's
// announced length is never allocated beyond it.
extern std::atomic<int64_t> GjovMaxPrefixedTextLength;

// Rewrites the stream as: the octet length of AText in the ANSI code page as 10 decimal digits, AText
// in the ANSI code page, then the old content; position 0.
void PrependTextToStream(std::string_view AText, TMemoryStream& AStream);
// Reverses PrependTextToStream: when the stream starts with 10 decimal digits giving a length above 0,
// no larger than the octets that follow and than GjovMaxPrefixedTextLength, AText is that many octets
// (ANSI) and only the octets after them stay in the stream (position 0). Otherwise AText is empty and
// the stream is left as it was, position included.
void ExtractTextFromStream(TMemoryStream& AStream, std::string& AText);

} // namespace jov
