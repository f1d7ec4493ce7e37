// The server side of a connection: the upgrade request parse, the 101 replies, the subprotocol, origin and
// extension checks, and the authentication chain with the session list.
#include <algorithm>
#include <chrono>

#include "Format.h"
#include "Text.h"
#include "jovBase_Helpers.h"
#include "jovHTTP_JWT_Server.h"
#include "jovNetCustomHTTPServer.h"
#include "jovNetHTTPRequestHead.h"
#include "jovWebSocket_Helpers.h"
#include "jovWebSocket_Server_Base.h"

namespace jov {

namespace {

// Both request parsers raise these texts. HandshakeLineKinds below spells several of them again as
// literals, so a changed wording has to be changed in both places to stay the same for either
// parse.
constexpr const char* RSHeaderGET = "Error Decoding Header: GET";
constexpr const char* RSHeaderKey = "Error Decoding Header: WebSocket-Key";
constexpr const char* RSHeaderKey3 = "Error Decoding Header: WebSocket-Key3";
constexpr const char* RSHeaderHost = "Error Decoding Header: Host";
constexpr const char* RSHeaderUpgradeValue = "Error Decoding Header: WebSocket";
constexpr const char* RSHeaderConnection = "Error Decoding Header: Upgrade";
constexpr const char* RSHeaderVersion = "Error Decoding Header: WebSocket Version";
constexpr const char* RSProtocolNotSupported = "Error Protocol: %s not supported.";
constexpr const char* RSOriginNotAllowed = "Origin %s not allowed";

// Compares without leaking through timing where the texts first differ; only the length shows.
bool ConstantTimeEquals(std::string_view A, std::string_view B) {
    // The loop runs over the longer text and reads a missing octet as 0. The length difference is
    // recorded in diff beforehand, because otherwise "ab" and "ab" followed by a zero octet would
    // compare equal.
    const size_t n = std::max(A.size(), B.size());
    unsigned diff = A.size() == B.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < A.size() ? static_cast<unsigned char>(A[i]) : 0;
        const unsigned char b = i < B.size() ? static_cast<unsigned char>(B[i]) : 0;
        // Differences are gathered with OR and the loop has no early exit: one differing bit
        // anywhere leaves diff non-zero to the end.
        diff |= static_cast<unsigned>(a ^ b);
    }
    return diff == 0;
}

// Strict split at one character: no trimming, no quoting; an empty text gives one empty part.
std::vector<std::string> SplitStrict(std::string_view AText, char ADelimiter) {
    // Empty parts are kept, so positions stay fixed: "/a//b" split at "/" gives "", "a", "", "b".
    // The path readers below rely on this, as the leading slash always makes part 0 empty and the
    // first name part 1.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t p = AText.find(ADelimiter, start);
        if (p == std::string_view::npos) {
            parts.emplace_back(AText.substr(start));
            return parts;
        }
        parts.emplace_back(AText.substr(start, p - start));
        start = p + 1;
    }
}

// Unlike SplitStrict, a run of blanks or tabs counts as one separator and no empty part is
// produced: "GET  /x HTTP/1.1 " still gives three parts.
std::vector<std::string> SplitBlanks(std::string_view AText) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < AText.size()) {
        while (i < AText.size() && (AText[i] == ' ' || AText[i] == '\t'))
            ++i;
        const size_t start = i;
        while (i < AText.size() && AText[i] != ' ' && AText[i] != '\t')
            ++i;
        // Trailing blanks leave i equal to start at the end of the text; without this test they
        // would add an empty last part.
        if (i > start) parts.emplace_back(AText.substr(start, i - start));
    }
    return parts;
}

// Taken from the steady clock, so setting the system time neither expires session entries early
// nor prolongs them. The value has no calendar meaning and is only good for comparison with other
// values from this function.
int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// High nibble first, two digits an octet, leading zeros kept: the octets 0x0A 0xFF give "0AFF",
// and the 8 octets of a draft-76 key give 16 characters.
std::string BytesToHexUpper(const TNetBytes& ABytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(ABytes.size() * 2);
    for (uint8_t b : ABytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// One check for the whole process, shared by every authenticator. It is atomic because connection
// threads load it in Authenticate while another thread may install it.
std::atomic<TjovWSOAuth2TokenCheck> GOAuth2TokenCheck{nullptr};

} // namespace

// Storing nullptr takes the OAuth 2 step out of the chain again, since Authenticate tests the
// pointer before it calls.
void SetWSOAuth2TokenCheck(TjovWSOAuth2TokenCheck aCheck) {
    GOAuth2TokenCheck.store(aCheck);
}

TjovWSOAuth2TokenCheck GetWSOAuth2TokenCheck() {
    return GOAuth2TokenCheck.load();
}

// ---- TjovWSConnectionAuthentication ----

std::string TjovWSConnectionAuthentication::SessionID() {
    // The lock covers both the test and the creation, so two threads that ask at the same time get
    // the same identifier instead of each making one.
    std::lock_guard<std::mutex> lock(FLock);
    // An empty text stands for "not made yet". Setting an empty identifier therefore makes the
    // next read create a new one.
    if (FSessionID.empty()) FSessionID = NewGuidText();
    return FSessionID;
}

// AuthenticateSession uses this to give the upgrading connection the identifier that an earlier
// session request handed out, in place of one of its own.
void TjovWSConnectionAuthentication::SetSessionID(const std::string& AValue) {
    std::lock_guard<std::mutex> lock(FLock);
    FSessionID = AValue;
}

// ---- handshake parse ----

namespace {

// One row for each header line ParseLine knows: Prefix finds the line, Mask then tests it, and
// Error is the text raised when the test fails.
struct THandshakeLineKind {
    const char* Prefix;
    // Matched against the line from the start of the prefix, not against the value alone. That is
    // why "*websocket" begins with a star: it has to step over "Upgrade: ".
    const char* Mask;
    const char* Error; // nullptr: a failed check leaves the value empty
    // Rows marked true are skipped unless the caller of ParseLine asks for the draft-76 keys.
    bool Draft76Key;
};

// In the order a line is classified; the GET line is handled on its own.
constexpr THandshakeLineKind HandshakeLineKinds[] = {
    {"Upgrade: ", "*websocket", "Error Decoding Header: WebSocket", false},
    {"Connection: ", "*Upgrade*", "Error Decoding Header: Upgrade", false},
    {"Host: ", "Host: *", "Error Decoding Header: Host", false},
    {"Sec-WebSocket-Key: ", "Sec-WebSocket-Key: *", "Error Decoding Header: WebSocket-Key", false},
    {"Origin: ", "Origin: *", "Error Decoding Header: Origin", false},
    {"Sec-WebSocket-Protocol: ", "Sec-WebSocket-Protocol: *", nullptr, false},
    {"Sec-WebSocket-Version: ", "Sec-WebSocket-Version: *", "Error Decoding Header: WebSocket Version",
     false},
    {"Sec-WebSocket-Extensions: ", "Sec-WebSocket-Extensions: *", nullptr, false},
    {"Sec-WebSocket-Key1: ", "Sec-WebSocket-Key1: *", "Error Decoding Header: WebSocket-Key1", true},
    {"Sec-WebSocket-Key2: ", "Sec-WebSocket-Key2: *", "Error Decoding Header: WebSocket-Key2", true},
};

} // namespace

// Lines are fed one by one in containing mode and without the draft-76 keys. The required key can
// only be judged after the loop, as the header lines may come in any order.
TjovWSHandShakeServer_Base::TjovWSHandShakeServer_Base(const TStrings& aHeaders) {
    for (int i = 0; i < aHeaders.Count(); ++i)
        ParseLine(aHeaders.Strings(i), false, false);
    if (!IsKey) throw TjovWSException(RSHeaderKey);
}

// A line is used at most once: the GET test comes first, then the table rows in order, and the
// first hit ends the call. A line that matches nothing is ignored and changes no field.
void TjovWSHandShakeServer_Base::ParseLine(const std::string& ALine, bool AStartsWith, bool ADraft76Keys) {
    // Reports whether the prefix occurs and puts its position in VPos: 0 in prefix mode, else
    // wherever it was found in the line. VPos is meaningful only when the answer is true.
    auto found = [&](std::string_view APrefix, size_t& VPos) {
        if (AStartsWith) {
            VPos = 0;
            return StartsText(APrefix, ALine);
        }
        // Both sides are upper-cased for the search, but the position is applied to the original
        // line, so values keep their case.
        const std::string upper = UpperCase(ALine);
        const size_t p = upper.find(UpperCase(APrefix));
        VPos = p;
        return p != std::string::npos;
    };
    size_t pos = 0;
    if (found("GET /", pos)) {
        IsGET = true;
        // Split at blanks, so a target that holds "HTTP" stays whole: method, target, version.
        const std::vector<std::string> parts = SplitBlanks(std::string_view(ALine).substr(pos));
        // Anything but exactly method, target and version is refused, so a target that contains a
        // raw blank fails here with four parts.
        if (parts.size() != 3 || !StartsStr("HTTP/", parts[2])) throw TjovWSException(RSHeaderGET);
        // Five characters drop "HTTP/". "HTTP/1.1" leaves "1.1" and passes; "1.0", an empty
        // version and those that begin with 0, such as "0.9", are refused, as the upgrade needs
        // 1.1 or later.
        const std::string version = parts[2].substr(5);
        if (version.empty() || version == "1.0" || version[0] == '0') throw TjovWSException(RSHeaderGET);
        Get = parts[1];
        return;
    }
    for (const THandshakeLineKind& kind : HandshakeLineKinds) {
        // The prefixes end in colon and blank, so a Key1 line is not taken for "Sec-WebSocket-Key:
        // ". With the draft keys off it matches no key row at all.
        if (kind.Draft76Key && !ADraft76Keys) continue;
        if (!found(kind.Prefix, pos)) continue;
        const std::string value = ALine.substr(pos + std::string_view(kind.Prefix).size());
        // Held as a string_view so that the comparisons below compare text; two plain character
        // pointers would compare addresses.
        const std::string_view prefix = kind.Prefix;
        // The flag is set before the check, so a line that fails still counts as seen.
        std::string* target = nullptr;
        // Upgrade and Connection set only their flag. Their values are tested by the mask and not
        // kept, so target stays null for them.
        if (prefix == "Upgrade: ")
            IsUpgrade = true;
        else if (prefix == "Connection: ")
            IsConnection = true;
        else if (prefix == "Host: ")
            IsHost = true, target = &Host;
        else if (prefix == "Sec-WebSocket-Key: ")
            IsKey = true, target = &Key;
        else if (prefix == "Origin: ")
            IsOrigin = true, target = &Origin;
        else if (prefix == "Sec-WebSocket-Protocol: ")
            IsProtocols = true, target = &Protocols;
        else if (prefix == "Sec-WebSocket-Version: ")
            IsVersion = true, target = &Version;
        else if (prefix == "Sec-WebSocket-Extensions: ")
            IsExtensions = true, target = &Extensions;
        else if (prefix == "Sec-WebSocket-Key1: ")
            IsKey1 = true, target = &Key1;
        else if (prefix == "Sec-WebSocket-Key2: ")
            IsKey2 = true, target = &Key2;
        const std::string_view checked = std::string_view(ALine).substr(pos);
        // For "Host: example" the mask "Host: *" sees the whole text from the prefix on. The value
        // after the prefix is stored only once the mask has matched.
        if (!TextMatchesMask(checked, kind.Mask)) {
            if (kind.Error) throw TjovWSException(kind.Error);
            // Reached by the rows without an error text, the subprotocol and extension lines: the
            // request goes on as if nothing had been offered, and a value from an earlier line is
            // dropped too.
            if (target) target->clear();
            return;
        }
        // Assigned, not appended, so of several lines of one kind the last one counts. The parse
        // in TjovWSHandShakeServer joins them instead.
        if (target) *target = value;
        return;
    }
}

namespace {

// A Sec-WebSocket-Key is 16 octets in base64: 22 characters of the alphabet and "==".
bool IsWebSocketKey(std::string_view AKey) {
    // 16 octets are 128 bits; at 6 bits a character they need 22 characters, and the padding
    // brings the text to 24. The length is tested first, which keeps the substr calls in range.
    if (AKey.size() != 24 || AKey.substr(22) != "==") return false;
    for (char c : AKey.substr(0, 22))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/'))
            return false;
    return true;
}

} // namespace

// Parses the head with TNetHTTPRequestHead, gathers the fields the handshake needs, then applies
// either the version 13 rules or the draft-76 ones. The first broken rule throws, so an object
// that exists has passed the checks of its branch.
TjovWSHandShakeServer::TjovWSHandShakeServer(TjovWSConnection_Net* aConnection,
                                             const TNetHeaderList& aHeaders, int32_t aKey3TimeOut) {
    // The header list holds single lines, while the head parser takes one text, so the line ends
    // are put back.
    std::string text;
    for (int i = 0; i < aHeaders.Count(); ++i)
        text += aHeaders.Strings(i) + "\r\n";
    TNetHTTPRequestHead head;
    const TNetHTTPHeadError error = head.Parse(text);
    // An unsupported version and a head without a method are faults of the request line, so they
    // carry the GET text; the status still comes from the parser's error.
    if (error == TNetHTTPHeadError::heVersionNotSupported || head.Method.empty())
        throw TjovWSRequestRefused(HTTPStatusOfHeadError(error), RSHeaderGET);
    if (error != TNetHTTPHeadError::heNone) {
        // Two hosts are a Host fault; every other fault of the head is one of its lines.
        throw TjovWSRequestRefused(HTTPStatusOfHeadError(error),
                                   head.Count("Host") != 1 ? RSHeaderHost : RSHeaderGET);
    }
    // The lambda does not return. Each check below can therefore rely on all the checks above it
    // having passed.
    auto refuse = [](const char* AMessage) { throw TjovWSRequestRefused(400, AMessage); };
    IsGET = head.Method == "GET";
    if (!IsGET || !head.IsVersionAtLeast(1, 1)) refuse(RSHeaderGET);
    Get = head.Target;
    // Each field the handshake reads: seen or not, and every line's value joined with ", " (the head's
    // Values), picked up in one pass over the fields.
    std::string ignored[2];
    // Ties a field name to the flag and the text it fills. The pointers lead into this object and
    // into the local ignored array, so the table must not outlive the constructor.
    struct TWanted {
        std::string_view Name;
        bool* Seen;
        std::string* Value;
    };
    // Upgrade and Connection are collected into ignored because the loop below writes through
    // Value for every row. Their content is judged through head, which can look for a single token
    // in a list.
    const TWanted wanted[] = {{"Host", &IsHost, &Host},
                              {"Origin", &IsOrigin, &Origin},
                              {"Sec-WebSocket-Protocol", &IsProtocols, &Protocols},
                              {"Sec-WebSocket-Extensions", &IsExtensions, &Extensions},
                              {"Sec-WebSocket-Version", &IsVersion, &Version},
                              {"Sec-WebSocket-Key", &IsKey, &Key},
                              {"Upgrade", &IsUpgrade, &ignored[0]},
                              {"Connection", &IsConnection, &ignored[1]},
                              {"Sec-WebSocket-Key1", &IsKey1, &Key1},
                              {"Sec-WebSocket-Key2", &IsKey2, &Key2}};
    for (const TWanted& w : wanted) {
        *w.Seen = false;
        // The loop below appends to Value, so each text has to start empty.
        w.Value->clear();
    }
    // The names in the table are distinct, so the first match is the only one and the inner loop
    // can stop there. Fields that are not in the table are passed over.
    for (const TNetHTTPField& field : head.Fields)
        for (const TWanted& w : wanted)
            if (TextEqualsNoCase(field.Name, w.Name)) {
                // The separator is written from the second line on: two Sec-WebSocket-Extensions
                // lines "a" and "b" become "a, b", the same as one line with that list.
                if (*w.Seen) *w.Value += ", ";
                *w.Value += field.Value;
                *w.Seen = true;
                break;
            }

    // All three conditions matter: a head that names a version or carries Sec-WebSocket-Key is
    // held to the version 13 rules even when it has draft-76 keys as well.
    if (!IsKey && (IsKey1 || IsKey2) && !IsVersion) {
        // The older handshake keeps its own checks: an Upgrade that ends in "websocket" and a Connection
        // that names Upgrade, where they are given.
        if (IsUpgrade && !TextMatchesMask(head.Values("Upgrade"), "*websocket")) refuse(RSHeaderUpgradeValue);
        if (IsConnection && !TextMatchesMask(head.Values("Connection"), "*Upgrade*"))
            refuse(RSHeaderConnection);
    } else {
        if (!IsHost || Host.empty()) refuse(RSHeaderHost);
        if (!head.HasToken("Upgrade", "websocket")) refuse(RSHeaderUpgradeValue);
        if (!head.HasToken("Connection", "Upgrade")) refuse(RSHeaderConnection);
        // The count is tested besides the form because several key lines are joined into one text.
        // A request must carry a single key, as the accept value is computed from exactly that
        // one.
        if (head.Count("Sec-WebSocket-Key") != 1 || !IsWebSocketKey(Key)) refuse(RSHeaderKey);
        // The form is tested before the number, which decides the status. A missing version, or
        // two lines joined to "13, 13", is no token and gets 400; a well-formed "8" gets past this
        // line and is answered with 426.
        if (!IsVersion || !TNetHTTPRequestHead::IsToken(Version)) refuse(RSHeaderVersion);
        if (Version != "13") throw TjovWSRequestRefused(426, RSHeaderVersion, "Sec-WebSocket-Version: 13");
        // Specification() takes any non-empty Key1 as a sign of draft 76. Without the clearing, a
        // version 13 request that also sends the old key fields would be answered with the
        // draft-76 reply.
        Key1.clear();
        Key2.clear();
        return;
    }
    if (!IsKey && !IsKey1 && !IsKey2) refuse(RSHeaderKey);
    if (!IsKey && !Key1.empty() && !Key2.empty()) {
        // Draft 76: the answer covers the 8 octets that follow the head; they may arrive a little later
        // than the head itself.
        TNetBytes key3;
        // A negative time-out counts as 0. Even then the loop makes one pass, so octets that have
        // already arrived are still accepted.
        const uint64_t deadline = TickCount64() + static_cast<uint64_t>(std::max(aKey3TimeOut, 0));
        // Without a connection the loop is not entered and key3 stays empty, which leads to the
        // refusal below.
        while (aConnection && aConnection->HasTCPConnection()) {
            const int64_t avail = aConnection->GetInputSize();
            // Asks for no more than is still lacking: after 3 octets have come, at most 5 more are
            // read. Whatever lies beyond the eighth octet belongs to the WebSocket stream and must
            // stay in the input.
            if (avail > 0) aConnection->ReadBytes(key3, std::min<int64_t>(avail, 8 - int64_t(key3.size())));
            if (key3.size() >= 8) break;
            const uint64_t now = TickCount64();
            // This test also protects the subtraction below: deadline and now are unsigned, and a
            // deadline already passed would wrap round to a huge wait.
            if (now >= deadline) break;
            TNetTCPConnection* tcp = aConnection->GetTCPConnection();
            if (!tcp || !tcp->IOHandler()) break;
            // The wait is cut into slices of at most 100 ms, so the loop looks at the connection
            // again between them and does not sit out the full time-out on one that is gone.
            tcp->IOHandler()->CheckForDataOnSource(static_cast<int>(std::min<uint64_t>(deadline - now, 100)));
        }
        if (key3.size() < 8) throw TjovWSRequestRefused(400, RSHeaderKey3);
        // Kept as hexadecimal text, since the octets may have any value, zero included.
        // DoHandshake passes it on in this form to GetHixie76Response.
        Key3 = BytesToHexUpper(key3);
    }
}

// ---- TjovWSConnectionServer ----

TjovWSConnectionServer::TjovWSConnectionServer() = default;
TjovWSConnectionServer::~TjovWSConnectionServer() = default;

// Created without a lock, so the first call must come from the connection's own thread. The call
// itself makes HasAuthentication() true, whatever the outcome of the authentication.
TjovWSConnectionAuthentication* TjovWSConnectionServer::Authentication() {
    if (!FAuthentication) FAuthentication.reset(new TjovWSConnectionAuthentication());
    return FAuthentication.get();
}

void TjovWSConnectionServer::SendResponseHTTP(const std::string& aContent, const std::string& aContentType) {
    SendHTTPResponseText(aContent, aContentType);
}

std::string TjovWSConnectionServer::GetURL() {
    std::lock_guard<std::mutex> lock(FieldLock());
    // Until the request headers are there the answer is empty and nothing is remembered, so an
    // early call does no harm. Once read, the path is kept and survives a later clearing of the
    // headers.
    if (!FURLRead && HeadersRequest() && HeadersRequest()->Count() > 0) {
        FURL = GetGETRequestPath(*HeadersRequest());
        if (FURL.empty()) FURL = GetPOSTRequestPath(*HeadersRequest());
        // Set even when neither request form gave a path, so the headers are not searched again on
        // every call.
        FURLRead = true;
    }
    return FURL;
}

void TjovWSConnectionServer::SetTransport(TwsTransport AValue) {
    // The completion-port IOHandlers, which switch from request reading to streaming here, are not part
    // of this library yet; the other IOHandlers stream from the start.
    TjovWSConnection_Net::SetTransport(AValue);
}

// An empty list switches the check off. DoHandshake calls this after the parse, because the check
// reads the Origin from FHandShake.
void TjovWSConnectionServer::ValidateOrigin() {
    if (!ServerOriginsAllowed.empty()) CheckOrigin();
}

void TjovWSConnectionServer::CheckOrigin() {
    // A request that names no origin passes even when a list is set; the list restricts those that
    // do name one.
    if (!FHandShake || FHandShake->Origin.empty()) return;
    const std::string& origin = FHandShake->Origin;
    // One matching mask is enough. The list is split without trimming, so a blank after a comma
    // becomes part of the next mask.
    for (const std::string& mask : SplitStrict(ServerOriginsAllowed, ','))
        if (TextMatchesMask(origin, mask)) return;
    // Raised while DoHandshake has not yet written anything, so no 101 reply precedes the failure.
    throw TjovWSException(Format(RSOriginNotAllowed, origin));
}

void TjovWSConnectionServer::ReadExtensions() {
    if (FHandShake) Extensions()->DecodeExtensions(FHandShake->Extensions);
}

// Protocol holds the server's list on entry and the single choice, or nothing, on return. With
// "chat,stomp" and the URL "/ws/stomp" it ends as "stomp"; if several items fit, the first in the
// list wins.
void TjovWSConnectionServer::SelectProtocolFromURL() {
    const std::string url = URL();
    const std::string list = Protocol;
    for (const std::string& item : SplitStrict(list, ',')) {
        // An empty item, as in "a,,b", would form the mask "**", which fits every URL.
        if (item.empty()) continue;
        if (TextMatchesMask(url, "*" + item + "*")) {
            Protocol = item;
            return;
        }
    }
    Protocol.clear();
}

// The client's order decides: for the offer "b,a" and the server list "a,b" the answer is "b".
// Case is ignored in the comparison, and the client's own spelling is returned, so the reply
// repeats what it sent.
std::string TjovWSConnectionServer::NegotiateProtocol() {
    // No offer is no fault: the result is empty and the reply then carries no subprotocol line.
    if (!FHandShake || FHandShake->Protocols.empty()) return {};
    const std::vector<std::string> offered = SplitStrict(FHandShake->Protocols, ',');
    const std::vector<std::string> ours = SplitStrict(Protocol, ',');
    for (const std::string& item : offered)
        for (const std::string& own : ours)
            if (!item.empty() && SameText(item, own)) return item;
    // Reached when offer and list have nothing in common. The offered names are collected for the
    // message, and the exception ends the handshake.
    std::string list;
    for (const std::string& item : offered)
        list += item + "\r\n";
    throw TjovWSException(Format(RSProtocolNotSupported, list));
}

// Shared last step of the Basic, URL and session schemes: they fill in AuthType, User and Password
// first, then this asks the handler. Without a handler the record keeps the answer it had.
void TjovWSConnectionServer::DoAuthentication() {
    TjovWSConnectionAuthentication* auth = Authentication();
    if (!OnAuthentication) return;
    // The handler works on a local copy that starts from the current answer. A handler that does
    // not touch it leaves the result as it was, and one that throws leaves the record unchanged.
    bool authenticated = auth->Authenticated;
    OnAuthentication(this, auth->User, auth->Password, authenticated);
    auth->Authenticated = authenticated;
}

bool TjovWSConnectionServer::AuthenticateBasic(const std::string& aText) {
    TjovWSConnectionAuthentication* auth = Authentication();
    // The user-id ends at the first colon; the password is the rest and may hold colons of its own.
    const size_t colon = aText.find(':');
    if (colon == std::string::npos) {
        // Without a colon there is no user to ask about: the handler is not called, and an earlier
        // positive answer is withdrawn.
        auth->Authenticated = false;
        return false;
    }
    // Set before DoAuthentication, because the server's handler reads AuthType to decide whether
    // the identifier goes into the session list.
    auth->AuthType = authBasic;
    auth->User = aText.substr(0, colon);
    auth->Password = aText.substr(colon + 1);
    DoAuthentication();
    return auth->Authenticated;
}

bool TjovWSConnectionServer::AuthenticateURL(const std::string& aPath) {
    TjovWSConnectionAuthentication* auth = Authentication();
    const std::vector<std::string> parts = SplitStrict(aPath, '/');
    // "/jov/auth/url/ann/pw" splits into "", "jov", "auth", "url", "ann", "pw": six parts, with
    // the user at 4 and the password at 5. A shorter path leaves the record as it is.
    if (parts.size() < 6) return auth->Authenticated;
    auth->AuthType = authURL;
    auth->User = parts[4];
    auth->Password = parts[5];
    DoAuthentication();
    return auth->Authenticated;
}

void TjovWSConnectionServer::DoSessionRequest(const std::string& aPath) {
    // The path is one level deeper than in AuthenticateURL: "/jov/req/auth/session/ann/pw" has the
    // user at 5 and the password at 6.
    const std::vector<std::string> parts = SplitStrict(aPath, '/');
    if (parts.size() <= 5) return;
    TjovWSConnectionAuthentication* auth = Authentication();
    // This value makes OnServerAuthenticationEvent add the identifier to the session list. It must
    // be in place before DoAuthentication, or the client would receive an identifier that no
    // upgrade request can redeem.
    auth->AuthType = authSession;
    auth->User = parts[5];
    // A path that ends after the user is accepted as one with an empty password; the handler
    // decides about it.
    auth->Password = parts.size() > 6 ? parts[6] : std::string();
    DoAuthentication();
    // The body has three lines: identifier, extension header and Protocol. SessionID() returns the
    // same text here as it gave the session list during DoAuthentication, since it is made once
    // and kept.
    if (auth->Authenticated) {
        TStringList ext;
        Extensions()->WriteHeader(ext);
        SendHTTPResponseText(Trim(auth->SessionID()) + "\r\n" + Trim(ext.Text()) + "\r\n" + Trim(Protocol) +
                                 "\r\n",
                             "text/plain");
    } else {
        SendHTTPStatus(404, "Not Found");
    }
}

void TjovWSConnectionServer::SendRefusal(int aStatus, const std::string& aExtraLine) {
    std::string head = Format("HTTP/1.1 %d %s", aStatus, HTTPResponseText(aStatus)) + "\r\n";
    // Inserted as a whole header line; its line end is added here, so the caller passes the text
    // without one.
    if (!aExtraLine.empty()) head += aExtraLine + "\r\n";
    // The zero length tells the client that no body follows, and "Connection: close" that the
    // connection will not serve another request.
    head += std::string("Connection: close\r\nContent-Length: 0\r\nServer: ") + WSServerSoftware + "\r\n\r\n";
    try {
        WriteBuffered(TNetBytes(head.begin(), head.end()));
    } catch (const std::exception&) {
        // A peer that went first needs no answer; the refusal stands either way.
    }
}

// The order is parse, negotiate, check, reply, enable. Everything that can refuse the request
// because of its content comes before the first octet of the 101 reply, since that status cannot
// be taken back.
void TjovWSConnectionServer::DoHandshake() {
    if (Enabled.load()) throw EAssertionFailed("Assertion failed (jovWebSocket_Server)");
    try {
        // The object is stored only after its constructor has finished, so a refused request
        // leaves HandShake() as it was.
        FHandShake.reset(new TjovWSHandShakeServer(this, *HeadersRequest(), Key3TimeOut));
    } catch (const TjovWSRequestRefused& E) {
        SendRefusal(E.Status, E.ExtraLine);
        // Passed on after the answer, so that the caller learns of the refusal and closes the
        // connection.
        throw;
    }
    Specification.store(FHandShake->Specification());
    // Protocol changes its meaning here: the server's list before, the one agreed subprotocol
    // after. Code that needs the whole list must read it earlier.
    Protocol = NegotiateProtocol();
    HeadersResponse()->Clear();
    ValidateOrigin();
    // The client's offer is decoded before WriteHeader adds the extension lines to the reply
    // below.
    ReadExtensions();

    TStringList* headers = HeadersResponse();
    TNetBytes answer;
    if (FHandShake->Specification() == spRFC6455) {
        // A transport chosen before the handshake is kept; only an undefined one is derived from
        // the specification.
        if (Transport() == trpUndefined) SetTransport(trpRFC6455);
        headers->Add("HTTP/1.1 101 Switching Protocols");
        headers->Add("Upgrade: websocket");
        headers->Add("Connection: Upgrade");
        // Left out when nothing was agreed, as a client must reject a subprotocol it did not ask
        // for.
        if (!Protocol.empty()) headers->Add("Sec-WebSocket-Protocol: " + Protocol);
        // Computed from the client's key, which lets the client see that the reply belongs to its
        // own request.
        headers->Add("Sec-WebSocket-Accept: " + TjovWSHandshake::GetWebSocketAccept(FHandShake->Key));
        headers->Add(std::string("Server: ") + WSServerSoftware);
        Extensions()->WriteHeader(*headers);
    } else {
        if (Transport() == trpUndefined) SetTransport(trpHixie76);
        // Sent after the head as raw octets. It stays empty on the other branch, and that is how
        // the write below tells the two replies apart.
        answer = TjovWSHandshake::GetHixie76Response(FHandShake->Key1, FHandShake->Key2, FHandShake->Key3);
        headers->Add("HTTP/1.1 101 WebSocket Protocol Handshake");
        headers->Add("Upgrade: WebSocket");
        headers->Add("Connection: Upgrade");
        headers->Add("Sec-WebSocket-Origin: " + FHandShake->Origin);
        headers->Add("Sec-WebSocket-Location: ws://" + FHandShake->Host + FHandShake->Get);
        headers->Add("Sec-WebSocket-Protocol: " + (Protocol.empty() ? std::string("*") : Protocol));
        headers->Add(std::string("Server: ") + WSServerSoftware);
    }
    // The handler sees the complete reply before anything is written and may change its lines,
    // which is why they are checked again below.
    if (OnHandshake) OnHandshake(this, headers);
    // The handler may have swapped the list; write what it left.
    if (!headers) headers = HeadersResponse();

    // The head and the draft-76 answer are collected and leave together at the flush.
    WriteBufferOpen();
    try {
        // The head goes out as one text: one conversion and one append to the write buffer, not one per
        // line.
        std::string head;
        for (int i = 0; i < headers->Count(); ++i) {
            const std::string& line = headers->Strings(i);
            // A line a handler built from request text must not inject further lines.
            if (std::any_of(line.begin(), line.end(),
                            [](char c) { return c == '\r' || c == '\n' || c == '\0'; }))
                throw TjovWSException(RSWSInvalidHeaderValue);
            head += line;
            head += "\r\n";
        }
        // The text already ends in a line break, and WriteLn adds one more: this makes the empty
        // line that ends the head.
        WriteLn(head);
        if (!answer.empty()) WriteBytes(answer);
        WriteBufferFlush();
    } catch (...) {
        // The buffer is closed on the failing path too, so that the connection is not left in
        // buffered mode; then the error goes on to the caller.
        WriteBufferClose();
        throw;
    }
    WriteBufferClose();
    // Kept for the connection's life: no spare room.
    HeadersResponse()->SetCapacity(HeadersResponse()->Count());

    // Set by whoever refused the request while AuthenticateOrRefuse let it through. The code can
    // only be delivered now, because a WebSocket close needs a completed handshake.
    const int32_t closeCode = AuthenticationCloseCode.load();
    if (closeCode != 1000) {
        // A refused peer learns only the close code: it never becomes an enabled connection, so no
        // greeting, broadcast or connect event reaches it.
        Close(closeCode);
        DropConnection();
        return;
    }
    // Comes after the flush and before OnUpdate, so the callback finds a connection that is
    // enabled and whose reply has been sent.
    Enabled.store(true);
    if (OnUpdate) OnUpdate(this, 1);
}

// ---- TjovWSSessionIDList ----

void TjovWSSessionIDList::Purge(int64_t ANow) {
    // The caller must hold FLock. The end is exclusive: an entry added at second 100 with a
    // lifetime of 300 has Expires 400, is still there at 399 and is removed at 400. A lifetime of
    // 0 is gone at the next purge.
    FEntries.erase(
        std::remove_if(FEntries.begin(), FEntries.end(), [&](const TEntry& e) { return e.Expires <= ANow; }),
        FEntries.end());
}

void TjovWSSessionIDList::Add(const std::string& aSessionID, const std::string& aUser,
                              const std::string& aPassword) {
    std::lock_guard<std::mutex> lock(FLock);
    const int64_t now = NowSeconds();
    // Done first, so an expired entry neither blocks its identifier from being added again nor
    // counts towards the limit.
    Purge(now);
    // The existing entry wins: its user, password and expiry stay, so adding the same identifier
    // again does not prolong it.
    for (const TEntry& e : FEntries)
        if (e.SessionID == aSessionID) return;
    // At least 1, because with a limit of 0 the loop below would never see its condition fail and
    // would erase from an empty vector.
    const int32_t cap = std::max(MaxEntries.load(), 1);
    // New entries go to the back and removals keep the order, so the front is the oldest. It is a
    // loop because MaxEntries may have been lowered since the last call, leaving several to
    // remove.
    while (static_cast<int32_t>(FEntries.size()) >= cap)
        FEntries.erase(FEntries.begin());
    FEntries.push_back({aSessionID, aUser, aPassword, now + std::max(Lifetime.load(), 0)});
}

bool TjovWSSessionIDList::Take(const std::string& aSessionID, std::string& aUser, std::string& aPassword) {
    if (aSessionID.empty()) return false;
    std::lock_guard<std::mutex> lock(FLock);
    Purge(NowSeconds());
    // Every entry is compared in full, so the time taken does not tell how close a guess came.
    size_t found = FEntries.size();
    // found equal to the size means "none yet". The comparison stands first in the condition, so
    // it still runs after a hit.
    for (size_t i = 0; i < FEntries.size(); ++i)
        if (ConstantTimeEquals(FEntries[i].SessionID, aSessionID) && found == FEntries.size()) found = i;
    // aUser and aPassword keep their old content when the answer is false.
    if (found == FEntries.size()) return false;
    aUser = FEntries[found].User;
    aPassword = FEntries[found].Password;
    // Removed under the same lock as the search, so of two connections that present one identifier
    // at the same moment only one gets it.
    FEntries.erase(FEntries.begin() + static_cast<std::ptrdiff_t>(found));
    return true;
}

// Looks without using the entry up, unlike Take. A positive answer is no promise: another thread
// may take the entry right after the lock is released.
bool TjovWSSessionIDList::Contains(const std::string& aSessionID) {
    std::lock_guard<std::mutex> lock(FLock);
    Purge(NowSeconds());
    for (const TEntry& e : FEntries)
        if (e.SessionID == aSessionID) return true;
    return false;
}

int TjovWSSessionIDList::Count() {
    std::lock_guard<std::mutex> lock(FLock);
    // Purged first, so the number covers only entries that can still be used.
    Purge(NowSeconds());
    return static_cast<int>(FEntries.size());
}

void TjovWSSessionIDList::Clear() {
    std::lock_guard<std::mutex> lock(FLock);
    FEntries.clear();
}

// ---- TjovWSServerAuthenticator ----

void TjovWSServerAuthenticator::InstallHandler(TjovWSConnectionServer* aConnection) {
    // The lambda keeps a bare pointer to this authenticator, which therefore has to outlive every
    // connection it was installed on. A handler set on the connection before is replaced.
    aConnection->OnAuthentication = [this](TjovWSConnection* Connection, const std::string& aUser,
                                           const std::string& aPassword, bool& Authenticated) {
        OnServerAuthenticationEvent(Connection, aUser, aPassword, Authenticated);
    };
}

// The user list can turn the answer to true, and then the event has the last word and may change
// it either way. The session list is updated at the end, so only an identifier that passed both is
// recorded.
void TjovWSServerAuthenticator::OnServerAuthenticationEvent(TjovWSConnection* Connection,
                                                            const std::string& aUser,
                                                            const std::string& aPassword,
                                                            bool& Authenticated) {
    if (Options) {
        TStringList* users = Options->AuthUsers();
        bool match = false;
        // Every line is looked at and every password compared in full.
        for (int i = 0; i < users->Count(); ++i) {
            const bool nameMatch = ConstantTimeEquals(users->Names(i), aUser);
            const bool valueMatch = ConstantTimeEquals(users->ValueFromIndex(i), aPassword);
            // Both comparisons have already run above, so the short circuit here skips no work. An
            // empty user never matches, not even a line whose name part is empty.
            match |= nameMatch && valueMatch && !aUser.empty();
        }
        // The list only grants: without a match the answer that came in is handed on to the event
        // unchanged.
        if (match) Authenticated = true;
    }
    if (OnAuthentication) OnAuthentication(Connection, aUser, aPassword, Authenticated);
    // The cast gives nullptr for a connection of another class, and the session step is then
    // skipped.
    auto* server = dynamic_cast<TjovWSConnectionServer*>(Connection);
    if (Authenticated && server && server->Authentication()->AuthType == authSession)
        FSessionIDList.Add(server->Authentication()->SessionID(), aUser, aPassword);
}

bool TjovWSServerAuthenticator::AuthenticateSession(TjovWSConnectionServer* aConnection,
                                                    const std::string& aPath) {
    TjovWSConnectionAuthentication* auth = aConnection->Authentication();
    // "/jov/auth/session/ID" splits into "", "jov", "auth", "session", "ID", so five parts are
    // needed and the identifier is at 4.
    const std::vector<std::string> parts = SplitStrict(aPath, '/');
    if (parts.size() < 5) return false;
    const std::string& id = parts[4];
    std::string user, password;
    // Take uses the identifier up, so presenting the same one a second time ends here and also
    // withdraws an earlier positive answer.
    if (id.empty() || !FSessionIDList.Take(id, user, password)) {
        auth->Authenticated = false;
        return false;
    }
    // From here on SessionID() returns the identifier the client already knows. User and password
    // come from the stored entry; they were checked when the session was requested, so no handler
    // is called again.
    auth->SetSessionID(id);
    auth->AuthType = authSession;
    auth->User = user;
    auth->Password = password;
    auth->Authenticated = true;
    return true;
}

// A failed OAuth 2 or JWT check lets the request fall through to the next step. Basic, URL and
// session are final: once such a scheme is enabled and the request has its form, its answer is the
// answer. Other Authorization headers go to the unknown event, and requests without one to the
// plain event.
bool TjovWSServerAuthenticator::Authenticate(TjovWSConnectionServer* aConnection) {
    TNetHeaderList* headers = aConnection->HeadersRequest();
    TjovWSConnectionAuthentication* auth = aConnection->Authentication();
    TjovWSAuthenticationServer_Options* options = Options;
    if (!options) return auth->Authenticated;

    // OAuth 2, reached only once its unit has installed the check.
    if (TComponent* oauth2 = options->OAuth()->OAuth2()) {
        // The pointer is loaded once into a local, so the test and the call use the same value
        // even if another thread replaces the check in between.
        if (TjovWSOAuth2TokenCheck check = GetWSOAuth2TokenCheck();
            check && check(oauth2, aConnection, headers)) {
            auth->AuthType = authOAuth2;
            auth->Authenticated = true;
            return true;
        }
    }
    // A token that is not valid ends nothing here; a bearer header may still reach
    // OnUnknownAuthentication further down.
    if (TjovHTTPComponentServer_JWT* jwt = options->JWT()->JWT()) {
        if (jwt->IsJWTTokenValid(aConnection, headers)) {
            auth->AuthType = authJWT;
            auth->Authenticated = true;
            return true;
        }
    }
    if (options->Basic()->Enabled && HasBasicAuthorization(*headers))
        return aConnection->AuthenticateBasic(GetBasicAuthorization(*headers));
    if (options->URL()->Enabled && IsAuthURLRequest(*headers)) {
        aConnection->AuthenticateURL(GetGETRequestPath(*headers));
        return auth->Authenticated;
    }
    if (options->Session()->Enabled && IsAuthSessionRequest(*headers))
        return AuthenticateSession(aConnection, GetGETRequestPath(*headers));
    // Reached by a scheme no step above has answered, for instance Basic while that switch is off.
    // Without a handler the result is false, whatever the record said before.
    if (HasAuthorizationHeader(*headers)) {
        bool authenticated = false;
        if (OnUnknownAuthentication) {
            std::string data = headers->Values("Authorization");
            if (data.empty()) {
                // The name=value form of an HTTP/2 request.
                for (int i = 0; i < headers->Count(); ++i) {
                    const std::string line = headers->Strings(i);
                    if (StartsText("authorization=", line)) {
                        // "authorization=" has 14 characters; the rest of the line is the header's
                        // value.
                        data = line.substr(14);
                        break;
                    }
                }
            }
            std::string type;
            const size_t blank = data.find(' ');
            // "Bearer abc" gives the type "Bearer" and the data "abc". Only the first blank
            // separates; without any, the type stays empty and the data holds the whole value.
            if (blank != std::string::npos) {
                type = data.substr(0, blank);
                data = data.substr(blank + 1);
            }
            // The handler gets copies it may rewrite, for example with a name read from a token.
            // They reach the record only on success, so a refused attempt leaves User and Password
            // alone.
            std::string user = auth->User, password = auth->Password;
            OnUnknownAuthentication(aConnection, type, data, user, password, authenticated);
            if (authenticated) {
                auth->User = user;
                auth->Password = password;
            }
        }
        auth->Authenticated = authenticated;
        return authenticated;
    }
    // No credentials were found, so AuthUsers has nothing to compare; the server's event is asked
    // directly, with empty names and the record's current answer as the starting value.
    if (OnAuthentication) {
        bool authenticated = auth->Authenticated;
        OnAuthentication(aConnection, "", "", authenticated);
        auth->Authenticated = authenticated;
    }
    return auth->Authenticated;
}

void TjovWSServerAuthenticator::AuthenticateOrRefuse(TjovWSConnectionServer* aConnection) {
    const bool authenticated = Authenticate(aConnection);
    // With AllowNonAuth the request goes on although it failed. The record still says not
    // authenticated, so later code can tell such a connection apart.
    if (authenticated || (Options && Options->AllowNonAuth)) return;
    // Returning is no admission: DoHandshake reads the same code after its reply, closes the
    // connection with it and never enables it.
    if (aConnection->AuthenticationCloseCode.load() != 1000) return;
    aConnection->HeadersRequest()->Clear();
    throw TjovWSException(RSWSAuthenticationDenied);
}

} // namespace jov
