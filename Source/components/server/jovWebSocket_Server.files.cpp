// The requests the server answers itself besides upgrades: the built-in files, the Flash socket policy,
// the start of an event stream and the two kinds of POST that belong to the fall-back transports.
#include <algorithm>
#include <chrono>
#include <memory>

#include "Resources.h"
#include "Text.h"
#include "jovHTTP_OAuth2_Server.h"
#include "jovWebSocket_HTTPResponse.h"
#include "jovWebSocket_Helpers.h"
#include "jovWebSocket_Protocol_Base_Server.h"
#include "jovWebSocket_Server.h"

namespace jov {

namespace {

// How long a POST body may take to arrive after its head.
constexpr int64_t kPostBodyTimeOutMS = 30000;

std::string LowerASCII(std::string AText) {
    for (char& c : AText)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return AText;
}

// Every occurrence of APattern (ASCII letters without regard to case) becomes AValue.
std::string ReplaceNoCase(const std::string& AText, const std::string& APattern, const std::string& AValue) {
    const std::string lower = LowerASCII(AText);
    const std::string pattern = LowerASCII(APattern);
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t at = lower.find(pattern, start);
        if (at == std::string::npos) break;
        out.append(AText, start, at - start);
        out += AValue;
        start = at + pattern.size();
    }
    out.append(AText, start, std::string::npos);
    return out;
}

// The request target of "<method> <target> <version>".
std::string RequestTarget(const std::string& ALine) {
    const size_t first = ALine.find(' ');
    if (first == std::string::npos) return {};
    const size_t second = ALine.find(' ', first + 1);
    return ALine.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

bool IsASCIILine(std::string_view AText) {
    for (const char c : AText)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The built-in masks in the order they are tried; each is "GET *<part>*" with APart's letters upper case.
enum TBuiltInKind { bkJavascript, bkHTML, bkCSS, bkFlashMovie, bkFavicon, bkCount };
constexpr std::string_view CBuiltInParts[bkCount] = {".JS ", ".HTML ", ".CSS ", "WEBSOCKETMAIN.SWF ",
                                                     "FAVICON"};

// Which of the masks hold for an ASCII line, in one scan: "GET *<part>*" holds exactly when the line
// begins with "GET " and the part follows somewhere after it, a-z compared without case as the mask match
// compares them. Each part begins with '.', 'W' or 'F', so only the places holding one are compared.
unsigned BuiltInMasksHolding(std::string_view ALine) {
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (ALine.size() < 4) return 0;
    for (size_t i = 0; i < 4; ++i)
        if (fold(ALine[i]) != "GET "[i]) return 0;
    auto at = [&](size_t AAt, std::string_view APart) {
        if (AAt + APart.size() > ALine.size()) return false;
        for (size_t k = 0; k < APart.size(); ++k)
            if (fold(ALine[AAt + k]) != APart[k]) return false;
        return true;
    };
    unsigned holding = 0;
    for (size_t i = 4; i < ALine.size(); ++i) {
        const char c = fold(ALine[i]);
        if (c == '.') {
            for (int kind : {bkJavascript, bkHTML, bkCSS})
                if (at(i, CBuiltInParts[kind])) holding |= 1u << kind;
        } else if (c == 'W') {
            if (at(i, CBuiltInParts[bkFlashMovie])) holding |= 1u << bkFlashMovie;
        } else if (c == 'F') {
            if (at(i, CBuiltInParts[bkFavicon])) holding |= 1u << bkFavicon;
        }
    }
    return holding;
}

std::string RemoveAll(std::string AText, const std::string& APart) {
    for (size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at))
        AText.erase(at, APart.size());
    return AText;
}

// The "Content-Length" value of the head; AFound false when there is none.
std::string ContentLengthText(TNetHeaderList* AHeaders, bool& AFound) {
    AFound = false;
    for (int i = 1; i < AHeaders->Count(); ++i) {
        const std::string& line = AHeaders->Strings(i);
        if (StartsText("content-length:", line)) {
            AFound = true;
            return Trim(line.substr(15));
        }
    }
    return {};
}

int64_t NowMS() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A 200 response on a connection that is closed after it: the head says so, so that a client keeping
// connections alive (browsers, node) does not send its next request into a socket about to go.
void SendFinalResponse(TjovWSConnectionServer* Connection, const uint8_t* AData, size_t ACount,
                       const std::string& AContentType, int32_t AStreamId, bool AHeadOnly = false) {
    if (AStreamId != 0) {
        TMemoryStream stream;
        if (ACount > 0) stream.WriteBuffer(AData, static_cast<int64_t>(ACount));
        stream.SetPosition(0);
        Connection->SendHTTPResponseStream(&stream, AContentType, AStreamId);
        return;
    }
    std::string head = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: " + AContentType +
                       "\r\nContent-Length: " + std::to_string(ACount) + "\r\nConnection: close\r\n";
    if (!Connection->AltSvc.empty() && Connection->AltSvc.find_first_of("\r\n", 0) == std::string::npos)
        head += Connection->AltSvc + "\r\n";
    head += std::string("Server: ") + WSServerSoftware + "\r\n\r\n";
    TNetBytes bytes(head.begin(), head.end());
    // A HEAD request gets the same head, Content-Length included, and no body.
    if (!AHeadOnly) bytes.insert(bytes.end(), AData, AData + ACount);
    Connection->WriteBytes(bytes);
}

void SendFinalResponse(TjovWSConnectionServer* Connection, const std::string& AText,
                       const std::string& AContentType, int32_t AStreamId = 0, bool AHeadOnly = false) {
    SendFinalResponse(Connection, reinterpret_cast<const uint8_t*>(AText.data()), AText.size(), AContentType,
                      AStreamId, AHeadOnly);
}

} // namespace

// ---- built-in files ----

bool TjovWSServer_Net_Base::ServeBuiltInFile(TjovWSConnectionServer* Connection,
                                             const std::string& aRequestLine, int32_t aStreamId,
                                             bool aNotFound) {
    if (Connection == nullptr) return false;
    // A HEAD is matched as the GET it stands for.
    const bool headOnly = aRequestLine.rfind("HEAD ", 0) == 0;
    const std::string asGet = headOnly ? "GET " + aRequestLine.substr(5) : std::string();
    const std::string& line = headOnly ? asGet : aRequestLine;
    // Every request passes these masks: an ASCII line is scanned once, in place, for all of them (other
    // text may fold to ASCII letters, so it takes the general match).
    const bool ascii = IsASCIILine(line);
    const unsigned holding = ascii ? BuiltInMasksHolding(line) : 0;
    if (ascii && holding == 0) return false;
    auto matches = [&](std::string_view AMask, TBuiltInKind AKind) {
        return ascii ? (holding & (1u << AKind)) != 0 : TextMatchesMask(line, AMask);
    };
    auto httpTransport = [&] {
        if (Connection->Transport() == trpUndefined) Connection->SetTransport(trpHTTP);
    };
    auto document = [&] {
        const std::string target = RequestTarget(line);
        const size_t slash = target.rfind('/');
        return slash == std::string::npos ? target : target.substr(slash + 1);
    };
    if (matches("GET *.js *", bkJavascript)) {
        httpTransport();
        if (!Options()->JavascriptFiles) return false;
        std::string names = document();
        if (names == "Ravelnet.js") {
            if (FallBack()->Flash()->Enabled) names = "RavelnetFlash.js," + names;
            if (FallBack()->ServerSentEvents()->Enabled) names = "RavelnetEventSource.js," + names;
        }
        return SendBuiltInFile(Connection, names, "text/javascript; charset=utf-8", aStreamId, aNotFound,
                               headOnly);
    }
    if (matches("GET *.html *", bkHTML)) {
        httpTransport();
        if (!Options()->HTMLFiles) return false;
        return SendBuiltInFile(Connection, document(), "text/html", aStreamId, aNotFound, headOnly);
    }
    if (matches("GET *.css *", bkCSS)) {
        httpTransport();
        if (!Options()->HTMLFiles) return false;
        return SendBuiltInFile(Connection, document(), "text/css", aStreamId, aNotFound, headOnly);
    }
    if (matches("GET *WebSocketMain.swf *", bkFlashMovie)) {
        httpTransport();
        if (const win::TResourceEntry* movie = win::FindResourceData("JOV_WEBSOCKETMAIN_SWF"))
            SendFinalResponse(Connection, movie->Data, movie->Size, "application/x-shockwave-flash",
                              aStreamId, headOnly);
        return true;
    }
    if (matches("GET *favicon*", bkFavicon)) {
        httpTransport();
        return aNotFound;
    }
    return false;
}

bool TjovWSServer_Net_Base::SendBuiltInFile(TjovWSConnectionServer* Connection, const std::string& aFileNames,
                                            const std::string& aContentType, int32_t aStreamId,
                                            bool aNotFound, bool aHeadOnly) {
    std::string content = TjovWSHTTPResponse::GetResponseMessage(aFileNames);
    if (content.empty()) {
        if (!aNotFound) return false;
        Connection->SendHTTPStatus(404, "Not Found");
        return true;
    }
    std::string host = Connection->LocalIP();
    if (Connection->IPVersion == Net_IPv6) host = "[" + host + "]";
    content = ReplaceNoCase(content, "{%host%}", host);
    content = ReplaceNoCase(content, "{%port%}", IntToStr(Connection->LocalPort()));
    content = ReplaceNoCase(content, "{%ssl%}", SSL() ? "s" : "");
    SendFinalResponse(Connection, content, aContentType, aStreamId, aHeadOnly);
    return true;
}

// ---- Flash policy and event streams ----

bool TjovWSServer_Net_Base::DoFlashPolicyRequest(TjovWSConnectionServer* Connection) {
    Connection->SetTransport(trpFlash);
    Connection->HeadersRequest()->Clear();
    Connection->DiscardInput();
    TjovWSFallBack_Flash* flash = FallBack()->Flash();
    if (!flash->Enabled) return false;
    std::string policy = "<cross-domain-policy><allow-access-from domain=\"" + flash->Domain +
                         "\" to-ports=\"" + flash->Ports + "\" /></cross-domain-policy>";
    policy.push_back('\0');
    Connection->WriteBytes(TNetBytes(policy.begin(), policy.end()));
    return true;
}

bool TjovWSServer_Net_Base::DoServerSentEventsRequest(TjovWSConnectionServer* Connection) {
    Connection->SetTransport(trpSSE);
    TjovWSFallBack_SSE* sse = FallBack()->ServerSentEvents();
    if (!sse->Enabled) return false;
    // An event stream is a connection like an upgraded one, so it passes the same authentication (the
    // browser client puts its credentials in the URL path).
    if (Authentication()->Enabled && !Connection->IsInternal.load() &&
        !Authenticator()->Authenticate(Connection) && !Authentication()->AllowNonAuth) {
        Connection->SendHTTPStatus(401, "Unauthorized");
        Connection->HeadersRequest()->Clear();
        throw TjovWSException(RSWSAuthenticationDenied);
    }
    Connection->SelectProtocolFromURL();
    // The stream format counts "retry" in milliseconds, the unit the setting holds.
    if (sse->Retry > 0) Connection->SendSSEMessage("retry: " + IntToStr(sse->Retry));
    // The client takes the first message as the identifier its posts name; it goes out before anything
    // the connect event may send.
    const std::string guid = Connection->Guid();
    Connection->SendSSEMessage(guid);
    Connection->SendSSEMessage(guid);
    Connection->Enabled.store(true);
    OnConnectionUpdateEvent(Connection, 1);
    return true;
}

// ---- POSTs of the fall-back transports ----

namespace {

enum class TPostBody { Ok, Refused, TooLarge };

} // namespace

// The body of a POST whose head has been consumed: Content-Length octets, 0 < length <= the cap. A
// non-numeric length raises the conversion error.
static TPostBody ReadPostBody(TjovWSServer_Net_Base* AServer, TjovWSConnectionServer* Connection,
                              std::string& ABody) {
    bool found = false;
    const std::string lengthText = ContentLengthText(Connection->HeadersRequest(), found);
    if (!found) return TPostBody::Refused;
    const int64_t length = StrToInt64(lengthText);
    if (length <= 0) return TPostBody::Refused;
    if (length > std::max<int64_t>(AServer->MaximumPostSize.load(), 1)) return TPostBody::TooLarge;
    TNetIOHandler* io = Connection->TCPConnection->IOHandler();
    TNetBuffer* buffer = io->InputBuffer();
    const int64_t deadline = NowMS() + kPostBodyTimeOutMS;
    while (buffer->Size() < length) {
        const int64_t left = deadline - NowMS();
        if (left <= 0) throw TjovWSException(RSWSRequestHeadTimeOut);
        if (!io->CheckForDataOnSource(static_cast<int>(std::min<int64_t>(left, 1000))) &&
            !Connection->TCPConnection->Connected())
            return TPostBody::Refused;
    }
    ABody = buffer->ExtractToString(static_cast<int>(length), SharedUTF8Encoding());
    return TPostBody::Ok;
}

// The body as ReadPostBody reads it; false when there is none to act on, a body over the cap answered
// with 413.
static bool ReadPostBodyOrRefuse(TjovWSServer_Net_Base* AServer, TjovWSConnectionServer* Connection,
                                 std::string& ABody) {
    switch (ReadPostBody(AServer, Connection, ABody)) {
    case TPostBody::Refused:
        return false;
    case TPostBody::TooLarge:
        Connection->SendHTTPStatus(413, "Payload Too Large");
        return false;
    case TPostBody::Ok:
        break;
    }
    return true;
}

// A POST of the fall-back transports carries its own credentials when authentication is on.
static bool PostAuthenticated(TjovWSServer_Net_Base* AServer, TjovWSConnectionServer* Connection) {
    if (!AServer->Authentication()->Enabled || Connection->IsInternal.load()) return true;
    if (AServer->Authenticator()->Authenticate(Connection)) return true;
    return AServer->Authentication()->AllowNonAuth;
}

void TjovWSServer_Net_Base::DoXHRRequest(TjovWSConnectionServer* Connection) {
    TNetHeaderList* headers = Connection->HeadersRequest();
    const std::string guid =
        RemoveAll(RequestTarget(headers->Count() > 0 ? headers->Strings(0) : std::string()), "/jov/xhr/");
    if (guid.empty()) return;
    // Checked first, so that an unauthenticated post learns nothing about which identifiers exist.
    if (!PostAuthenticated(this, Connection)) {
        Connection->SendHTTPStatus(401, "Unauthorized");
        return;
    }
    std::shared_ptr<TjovWSConnectionServer> target = GetConnectionByGuid(guid);
    // Only an open event stream takes posted messages: a post must not inject text into a WebSocket
    // connection whose identifier it learnt.
    if (!target || target->Transport() != trpSSE || !target->Enabled.load() || target->Disconnected()) return;
    std::string body;
    if (!ReadPostBodyOrRefuse(this, Connection, body)) return;
    target->DoMessage(body);
    SendFinalResponse(Connection, "", "text/html");
}

void TjovWSServer_Net_Base::DoProtocolRequest(TjovWSConnectionServer* Connection) {
    TNetHeaderList* headers = Connection->HeadersRequest();
    const std::string path = RemoveAll(
        RequestTarget(headers->Count() > 0 ? headers->Strings(0) : std::string()), "/jov/protocol/");
    const size_t slash = path.find('/');
    const std::string name = path.substr(0, slash);
    const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    if (name.empty()) return;
    std::vector<TjovWSProtocol_Server_Base*> objects;
    for (TjovWSProtocol* object : ProtocolObjects())
        if (auto* server = dynamic_cast<TjovWSProtocol_Server_Base*>(object);
            server && MatchProtocol(name, object))
            objects.push_back(server);
    if (objects.empty()) return;
    if (!PostAuthenticated(this, Connection)) {
        Connection->SendHTTPStatus(401, "Unauthorized");
        return;
    }
    std::string body;
    if (!ReadPostBodyOrRefuse(this, Connection, body)) return;
    // One answer for the request, whatever number of objects serve the name.
    std::string response;
    for (TjovWSProtocol_Server_Base* object : objects)
        object->DoHTTPRequest(Connection, rest, response, body);
    SendFinalResponse(Connection, response, "text/html");
}

// ---- start-up ----

void StartUpWSServerUnit() {
    WSServerHooks().ServeBuiltInFile = [](TjovWSServer_Net_Base* Server, TjovWSConnectionServer* Connection,
                                          const std::string& aGetLine) {
        return Server->ServeBuiltInFile(Connection, aGetLine, 0, false);
    };
    InstallOAuth2ServerHooks();
    InstallHTTP2ServerHooks();
}

void ShutDownWSServerUnit() {
    WSServerHooks().ServeBuiltInFile = nullptr;
    WSServerHooks().ProcessOAuth2HTTP = nullptr;
    WSServerHooks().UpgradeToHTTP2 = nullptr;
    SetWSOAuth2TokenCheck(nullptr);
}

} // namespace jov
