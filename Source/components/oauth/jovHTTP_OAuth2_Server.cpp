/*
 * Serves the authorization and token endpoints of an OAuth 2.0 authorization code grant, with PKCE
 * and refresh tokens, and checks the bearer tokens it issued. One record in a shared queue carries
 * a grant through its life: DoAuthorization adds it and shows the sign-in page, DoSignIn moves it
 * to the code state and redirects with the code, and DoToken exchanges that code, or later a
 * refresh token, for new tokens. IsOAuth2TokenValid then looks for a presented token in the same
 * records. Connection threads share the queue, so its records are searched and changed under its
 * lock, while replies are sent after the lock is released. The server reaches all this through the
 * hooks set by InstallOAuth2ServerHooks.
 */
#include "jovHTTP_OAuth2_Server.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "Exceptions.h"
#include "Resources.h"
#include "Text.h"
#include "jovBase_Helpers.h"
#include "jovHTTP_Helpers.h"
#include "jovHTTP_JWT_Helpers.h"
#include "jovNetCoderMIME.h"
#include "jovWebSocket_Helpers.h"
#include "jovWebSocket_Server.h"

namespace jov {

namespace {

// Joins two GUID texts and lowers the case. Used for request IDs and for access and refresh
// tokens, which are matched case-sensitively, so the text must go back exactly as it was issued.
std::string NewToken64() {
    return LowerCase(NewGuidText() + NewGuidText());
}

// Secrets and tokens: the time taken does not depend on where the texts differ.
bool SameSecret(const std::string& A, const std::string& B) {
    // A length difference is recorded up front because the loop pads the shorter text with zero
    // bytes. Without it "a" and "a" followed by a zero byte would XOR to 0 at both positions and
    // count as equal.
    unsigned char diff = A.size() == B.size() ? 0 : 1;
    const size_t n = std::max(A.size(), B.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < A.size() ? static_cast<unsigned char>(A[i]) : 0;
        const unsigned char b = i < B.size() ? static_cast<unsigned char>(B[i]) : 0;
        // Differences are gathered by OR and the loop has no early exit; leaving at the first
        // mismatch would make the time depend on how much of a guess was right.
        diff |= static_cast<unsigned char>(a ^ b);
    }
    return diff == 0;
}

// Escapes both name and value, so text taken from the request, such as a scope or a redirect URI
// in an error description, can't end the JSON string early.
std::string JSONPair(const std::string& AName, const std::string& AValue) {
    return "\"" + EscapeJSONString(AName) + "\":\"" + EscapeJSONString(AValue) + "\"";
}

// An RFC 6749 section 5.2 error: 401 for invalid_client, else 400.
TjovOAuth2TokenReply TokenError(const std::string& AError, const std::string& ADescription,
                                bool AChallenge = false) {
    TjovOAuth2TokenReply reply;
    reply.Status = AError == "invalid_client" ? 401 : 400;
    reply.JSON = "{" + JSONPair("error", AError) + "," + JSONPair("error_description", ADescription) + "}";
    // The challenge is kept only with a 401, so asking for one together with a 400 error has no
    // effect. AuthenticateClient asks for it when the client used the Authorization header.
    reply.Challenge = AChallenge && reply.Status == 401;
    return reply;
}

// The name of a parameter given more than once (RFC 6749 3.1, 3.2), or empty.
std::string RepeatedName(const TjovQueryPairs& APairs) {
    // Compares every pair and returns the first name that has a later twin. Names are compared
    // with case, so "code" and "Code" are not a repeat. The work grows with the square of the
    // count, which the body size cap keeps bounded.
    for (size_t i = 0; i < APairs.size(); ++i)
        for (size_t j = i + 1; j < APairs.size(); ++j)
            if (APairs[i].first == APairs[j].first) return APairs[i].first;
    return {};
}

// The blank-separated names of a scope (RFC 6749 3.3).
std::vector<std::string> ScopeNames(const std::string& AScope) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < AScope.size()) {
        size_t end = AScope.find(' ', start);
        if (end == std::string::npos) end = AScope.size();
        // Runs of blanks yield no empty names: for "a  b" the second pass finds a blank at its own
        // start, 2, and adds nothing, so the result is "a" and "b".
        if (end > start) names.push_back(AScope.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// True when every name asked for was granted, in whatever order. "read" lies within "read write",
// while "read admin" does not. An empty scope has no names and so passes, which
// RefreshTokenResponse relies on when the client sends no scope.
bool ScopeWithin(const std::string& AScope, const std::string& AGranted) {
    const std::vector<std::string> granted = ScopeNames(AGranted);
    for (const std::string& name : ScopeNames(AScope))
        if (std::find(granted.begin(), granted.end(), name) == granted.end()) return false;
    return true;
}

// A code verifier or challenge: 43 to 128 unreserved characters (RFC 7636 4.1, 4.2).
bool IsPKCEText(const std::string& AText) {
    // The bounds include both ends. A SHA-256 digest of 32 bytes takes exactly 43 characters in
    // unpadded base64url, so an S256 challenge just meets the lower one.
    if (AText.size() < 43 || AText.size() > 128) return false;
    for (unsigned char c : AText)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    return true;
}

// The challenge a verifier answers under the method (RFC 7636 4.6).
std::string PKCEChallenge(const std::string& AVerifier, const std::string& AMethod) {
    // Anything but S256 is treated as plain, where the verifier is itself the challenge.
    // DoAuthorization has already turned away other method names before a record with a challenge
    // is stored.
    if (AMethod != "S256") return AVerifier;
    return Base64ToBase64URL(BytesToBase64Text(HashSHA256(TNetBytes(AVerifier.begin(), AVerifier.end()))));
}

// One whole reply head and body; the dispatcher closes the connection after the endpoints.
void SendHTTPReply(TjovWSConnectionServer* AConnection, int32_t ACode, const std::string& AReason,
                   const std::string& AHeaders, const std::string& AContentType, const std::string& ABody) {
    // The head below is written as HTTP/1.1 text, which has no meaning inside HTTP/2 framing, so
    // such a connection is refused before anything is sent.
    if (AConnection->Transport() == trpHTTP2) throw TjovWSException(RSWSHTTP2NotSupported);
    // AHeaders goes in as it stands: it must be empty or consist of whole lines that each end in
    // CRLF, otherwise Content-Type would run into the last one.
    std::string reply = Format("HTTP/1.1 %d %s\r\n", ACode, AReason) + "Connection: close\r\n" + AHeaders +
                        "Content-Type: " + AContentType +
                        "\r\nContent-Length: " + std::to_string(ABody.size()) + "\r\n";
    // The length is given because the set holds a zero byte, at which a plain C string would end.
    // An AltSvc text with a line break or zero byte is left out, since it could split the head
    // into extra lines.
    const std::string_view breaks("\r\n\0", 3);
    if (!AConnection->AltSvc.empty() && AConnection->AltSvc.find_first_of(breaks) == std::string::npos)
        reply += AConnection->AltSvc + "\r\n";
    reply += std::string("Server: ") + WSServerSoftware + "\r\n\r\n" + ABody;
    // One write: nothing else writes on a connection while it is at these endpoints.
    AConnection->WriteBytes(TNetBytes(reply.begin(), reply.end()));
    // Counts head and body together, after the write, so a write that throws adds nothing to the
    // connection's total.
    AConnection->SendBytes.fetch_add(static_cast<int64_t>(reply.size()));
}

// Token answers are never stored by caches (RFC 6749 5.1).
void SendTokenReply(TjovWSConnectionServer* AConnection, const TjovOAuth2TokenReply& AReply) {
    std::string headers = "Cache-Control: no-store\r\nPragma: no-cache\r\n";
    if (AReply.Challenge)
        headers += std::string("WWW-Authenticate: Basic realm=\"") + WSServerSoftware + "\"\r\n";
    const char* reason = AReply.Status == 200 ? "OK" : AReply.Status == 401 ? "Unauthorized" : "Bad Request";
    SendHTTPReply(AConnection, AReply.Status, reason, headers, "application/json", AReply.JSON);
}

// Unreserved characters as they stand, everything else %XX: values put into a redirect URI.
std::string URLEncodeValue(const std::string& AValue) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a byte such as 0xC3 gives the table indexes 12 and 3 and so
    // "%C3", whereas a negative signed char would index before the table. A blank becomes "%20",
    // not "+".
    for (unsigned char c : AValue) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The redirect URI with one more query parameter, "?" or "&" by whether it has a query already.
std::string AppendQuery(const std::string& AURI, const std::string& AParams) {
    // A registered URI may carry its own query: "cb" becomes "cb?code=1" and "cb?x=1" becomes
    // "cb?x=1&code=1". AParams must already be encoded and have no leading separator.
    const char sep = AURI.find('?') == std::string::npos ? '?' : '&';
    return AURI + sep + AParams;
}

// The state goes back only when the client sent one (RFC 6749 4.1.2).
std::string StateParam(const TjovHTTPOAuth2Request& ARequest) {
    // The text starts with "&", so it has to follow another parameter, as it does after "code="
    // and "error=".
    return ARequest.State.empty() ? std::string() : "&state=" + URLEncodeValue(ARequest.State);
}

// A refresh token issued and not yet expired keeps its record past the access token.
bool RefreshAlive(TjovHTTPOAuth2Request& ARequest) {
    // HasToken is asked before Token, because Token creates a token object when there is none. The
    // order keeps a mere check from changing the record.
    return ARequest.App && ARequest.App->RefreshToken && ARequest.HasToken() &&
           !ARequest.Token()->RefreshExpired();
}

// Method and target of line 0 (HTTP/1.1) or of the ":method" / ":path" lines (HTTP/2 list).
void RequestTarget(TStringList* aHeaders, std::string& AMethod, std::string& APath) {
    AMethod.clear();
    APath.clear();
    if (!aHeaders || aHeaders->Count() == 0) return;
    const std::string line0 = aHeaders->Strings(0);
    std::string target;
    // The first line tells the two forms apart. The HTTP/2 list is searched whole, as the path
    // line may stand anywhere in it, and either "=" or ":" is accepted after the name.
    if (line0.rfind(":method", 0) == 0) {
        for (int i = 0; i < aHeaders->Count(); ++i) {
            const std::string& line = aHeaders->Strings(i);
            if (line.size() > 7 && line.rfind(":method", 0) == 0 && (line[7] == '=' || line[7] == ':'))
                AMethod = Trim(line.substr(8));
            else if (line.size() > 5 && line.rfind(":path", 0) == 0 && (line[5] == '=' || line[5] == ':'))
                target = Trim(line.substr(6));
        }
    } else {
        // For "GET /a?b=1 HTTP/1.1" the blanks are at 3 and 10, so the method is "GET" and the
        // target is the 6 characters from 4, "/a?b=1". A line with no blank leaves method and path
        // empty, which matches no POST or GET branch.
        const size_t sp1 = line0.find(' ');
        if (sp1 == std::string::npos) return;
        AMethod = line0.substr(0, sp1);
        const size_t sp2 = line0.find(' ', sp1 + 1);
        target = line0.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    }
    // The query is cut off so that the path can be compared with the configured URLs. With no "?"
    // the position is npos and substr keeps the whole target.
    const size_t q = target.find('?');
    APath = target.substr(0, q);
}

// The value of a header line "Name: value" (name without case), or empty.
std::string HeaderValue(TStringList* aHeaders, const std::string& AName) {
    for (int i = 1; i < aHeaders->Count(); ++i) {
        const std::string& line = aHeaders->Strings(i);
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon != std::string::npos && SameText(line.substr(0, colon), AName))
            return Trim(line.substr(colon + 1));
    }
    return {};
}

// Request records are read and changed by the connection threads under their queue's lock.
class TQueueLock {
public:
    // Locks for the life of the object, so the early returns and exceptions in DoSignIn and
    // DoToken still release the queue. Copying is disabled because a copy would unlock a second
    // time.
    explicit TQueueLock(TjovQueueCommon* AQueue) : FQueue(AQueue) { FQueue->LockList(); }
    ~TQueueLock() { FQueue->UnlockList(); }
    TQueueLock(const TQueueLock&) = delete;
    TQueueLock& operator=(const TQueueLock&) = delete;

private:
    // Borrowed, not owned: the queue must outlive the lock object.
    TjovQueueCommon* FQueue;
};

// Gives null for a null pointer and for a component of another class, so callers must test the
// result before use.
TjovHTTPComponentServer_OAuth2* OAuth2Of(TComponent* AComponent) {
    return dynamic_cast<TjovHTTPComponentServer_OAuth2*>(AComponent);
}

// The plain function handed to the server as its token check. Without an OAuth2 component of this
// class no token is valid.
bool CheckTokenHook(TComponent* aOAuth2, TjovWSConnection* aConnection, TStringList* aHeaders) {
    TjovHTTPComponentServer_OAuth2* oauth2 = OAuth2Of(aOAuth2);
    return oauth2 && oauth2->IsOAuth2TokenValid(aConnection, aHeaders);
}

} // namespace

// ---- token, request and queue ----

std::string TjovHTTPOAuth2AccessToken::AccessToken() {
    // The text is made on first use and then kept. Once forgotten it stays empty until NewExpiry
    // or RenewExpiry; without that flag, reading an expired token would quietly mint a new one.
    if (FForgotten) return {};
    if (FAccessToken.empty()) FAccessToken = NewToken64();
    return FAccessToken;
}

// Also made on first use, so reading it is a change to the record and belongs under the queue's
// lock, as with AccessToken.
std::string TjovHTTPOAuth2AccessToken::RefreshToken() {
    if (FRefreshToken.empty()) FRefreshToken = NewToken64();
    return FRefreshToken;
}

// Returns -1 at or after the expiry time, otherwise the seconds left. Callers test for 0 or less,
// so a token in its last fraction of a second may not be taken for an expired one by the sign
// alone.
int64_t TjovHTTPOAuth2AccessToken::ExpiresIn() const {
    const TDateTime now = Now();
    if (Expires <= now) return -1;
    return SecondsBetween(Expires, now);
}

// Clears both texts, so the next reads produce a new pair and the earlier access and refresh
// tokens no longer match this record. RefreshExpires is left alone; IssueTokens sets it straight
// afterwards.
void TjovHTTPOAuth2AccessToken::NewExpiry(TDateTime AExpires) {
    Expires = AExpires;
    FAccessToken.clear();
    FRefreshToken.clear();
    FForgotten = false;
}

// Unlike NewExpiry this keeps the refresh token, so only the access token is replaced.
void TjovHTTPOAuth2AccessToken::RenewExpiry(TDateTime AExpires) {
    Expires = AExpires;
    FAccessToken.clear();
    FForgotten = false;
}

bool TjovHTTPOAuth2AccessToken::RefreshExpired() const {
    return RefreshExpires <= Now();
}

// Drops the access token while the record and its refresh token live on. IsOAuth2TokenValid uses
// it when the access token has run out before the refresh token.
void TjovHTTPOAuth2AccessToken::ForgetAccessToken() {
    FAccessToken.clear();
    FForgotten = true;
}

// The ID is needed from the start: it goes into the sign-in page and is how DoSignIn finds the
// record again.
TjovHTTPOAuth2Request::TjovHTTPOAuth2Request() {
    ID = NewToken64();
}

// Created on first use, so a request nobody has signed in to need not hold any user data. The
// request owns the object and callers only borrow the pointer.
TjovHTTPOAuth2Authentication* TjovHTTPOAuth2Request::Authentication() {
    if (!FAuthentication) FAuthentication = std::make_unique<TjovHTTPOAuth2Authentication>();
    return FAuthentication.get();
}

// Creates the code on the first call and repeats it afterwards. Searches must therefore ask
// HasAuthorizationCode first, or merely looking would give a code to a request still waiting for
// its sign-in.
std::string TjovHTTPOAuth2Request::AuthorizationCode() {
    if (FAuthorizationCode.empty()) FAuthorizationCode = LowerCase(NewGuidText());
    return FAuthorizationCode;
}

TjovHTTPOAuth2AccessToken* TjovHTTPOAuth2Request::Token() {
    if (!FToken) FToken = std::make_unique<TjovHTTPOAuth2AccessToken>();
    return FToken.get();
}

void TjovHTTPOAuth2Request::NewToken() {
    // The lifetime comes from the app, so App must be set first; DoAuthorization does this before
    // it queues the record.
    if (!App) throw Exception(RSOAuth2AppNotAssigned);
    Token()->NewExpiry(IncSecond(Now(), App->ExpiresIn));
}

void TjovHTTPOAuth2Request::RefreshToken() {
    if (!App) throw Exception(RSOAuth2AppNotAssigned);
    Token()->RenewExpiry(IncSecond(Now(), App->ExpiresIn));
}

// Walks the whole list comparing with SameSecret rather than looking up by key. The caller must
// hold the queue's lock, since the records can be deleted by other threads.
TjovHTTPOAuth2RequestPtr TjovHTTPOAuth2Requests::GetRequestByAuthorizationCode(const std::string& aCode) {
    for (const TjovQueueItemPtr& item : Items()) {
        auto request = std::dynamic_pointer_cast<TjovHTTPOAuth2Request>(item);
        if (request && request->HasAuthorizationCode() && SameSecret(request->AuthorizationCode(), aCode))
            return request;
    }
    return nullptr;
}

// Needs the queue's lock like the search by code. Records without a token object are passed over,
// so the search doesn't create tokens for requests still at the sign-in or code stage.
TjovHTTPOAuth2RequestPtr TjovHTTPOAuth2Requests::GetRequestByRefreshToken(const std::string& aRefreshToken) {
    for (const TjovQueueItemPtr& item : Items()) {
        auto request = std::dynamic_pointer_cast<TjovHTTPOAuth2Request>(item);
        if (request && request->HasToken() && SameSecret(request->Token()->RefreshToken(), aRefreshToken))
            return request;
    }
    return nullptr;
}

// Null when the ID is unknown or the item is of another class; DoSignIn treats both as a request
// that no longer exists.
TjovHTTPOAuth2RequestPtr TjovHTTPOAuth2Requests::GetRequest(const std::string& aID) const {
    return std::dynamic_pointer_cast<TjovHTTPOAuth2Request>(GetItem(aID));
}

// ---- options ----

void TjovHTTPOAuth2Server_Authorization::Assign(TPersistent* ASource) {
    // Copies the values when the source is of the same class and leaves every other source to the
    // base class. The other two Assign methods here follow the same pattern.
    if (auto* src = dynamic_cast<TjovHTTPOAuth2Server_Authorization*>(ASource)) {
        Enabled = src->Enabled;
        URL = src->URL;
        return;
    }
    TPersistent::Assign(ASource);
}

void TjovHTTPOAuth2Server_Token::Assign(TPersistent* ASource) {
    if (auto* src = dynamic_cast<TjovHTTPOAuth2Server_Token*>(ASource)) {
        Enabled = src->Enabled;
        URL = src->URL;
        return;
    }
    TPersistent::Assign(ASource);
}

TjovHTTPOAuth2Server_Options::TjovHTTPOAuth2Server_Options()
    : FAuthorization(std::make_unique<TjovHTTPOAuth2Server_Authorization>()),
      FToken(std::make_unique<TjovHTTPOAuth2Server_Token>()) {}

void TjovHTTPOAuth2Server_Options::Assign(TPersistent* ASource) {
    if (auto* src = dynamic_cast<TjovHTTPOAuth2Server_Options*>(ASource)) {
        // The parts are assigned by value into the objects this one owns, so the two option sets
        // stay independent afterwards.
        FAuthorization->Assign(src->FAuthorization.get());
        FToken->Assign(src->FToken.get());
        PendingExpiresIn = src->PendingExpiresIn;
        MaxPendingRequests = src->MaxPendingRequests;
        MaxBodySize = src->MaxBodySize;
        RefreshTokenExpiresIn = src->RefreshTokenExpiresIn;
        return;
    }
    TPersistent::Assign(ASource);
}

// ---- component ----

TjovHTTPComponentServer_OAuth2::TjovHTTPComponentServer_OAuth2(TComponent* AOwner)
    : TjovHTTPComponentServer_OAuth(AOwner),
      FOAuth2Options(std::make_unique<TjovHTTPOAuth2Server_Options>()) {}

TjovHTTPComponentServer_OAuth2::~TjovHTTPComponentServer_OAuth2() = default;

TjovHTTPOAuth2Requests* TjovHTTPComponentServer_OAuth2::Requests() {
    // Connection threads may ask for the queue at the same moment, and the mutex makes sure just
    // one is created. It guards only the creation: the records need the queue's own lock as well.
    std::lock_guard<std::mutex> guard(FRequestsLock);
    if (!FRequests) FRequests = std::make_unique<TjovHTTPOAuth2Requests>();
    return FRequests.get();
}

// Removes the records that can no longer lead to anything. It takes the queue's lock itself, and
// the callers run it before they take that lock for their own work.
void TjovHTTPComponentServer_OAuth2::PurgePending() {
    TjovHTTPOAuth2Requests* requests = Requests();
    const TDateTime now = Now();
    requests->LockList();
    // Runs backwards because deleting item i shifts the later ones down; going forwards would skip
    // the item after each deletion.
    for (int i = requests->Count() - 1; i >= 0; --i) {
        auto request = std::dynamic_pointer_cast<TjovHTTPOAuth2Request>(requests->GetItemByIndex(i));
        if (!request) continue;
        // A record with tokens dies when neither token is usable: with 3600 seconds for access and
        // 86400 for refresh it stays the full 86400, or 3600 if the app issues no refresh tokens.
        // A record still at the sign-in or code stage dies at PendingExpires.
        const bool dead = request->CurrentState == oat2AccessToken
                              ? request->Token()->ExpiresIn() <= 0 && !RefreshAlive(*request)
                              : request->PendingExpires <= now;
        if (dead) requests->DeleteItem(i);
    }
    requests->UnlockList();
}

// True means the request has been dealt with here, false that it belongs to neither endpoint and
// the server should go on with it. A cancelling handler also gives true, and nothing is sent from
// here.
bool TjovHTTPComponentServer_OAuth2::DoProcessHTTP(TjovWSConnectionServer* aConnection,
                                                   TStringList* aHeaders) {
    bool cancel = false;
    if (OnOAuth2BeforeRequest) OnOAuth2BeforeRequest(this, aConnection, aHeaders, cancel);
    if (cancel) return true;

    std::string method, path;
    RequestTarget(aHeaders, method, path);
    TjovHTTPOAuth2Server_Authorization* authorization = FOAuth2Options->Authorization();
    TjovHTTPOAuth2Server_Token* token = FOAuth2Options->Token();
    const bool isAuthorization = authorization->Enabled && path == authorization->URL;
    // The token endpoint matches only POST, so other methods on its URL are passed back to the
    // server. The authorization URL matches any method, and those other than GET and POST get the
    // 404 further down.
    const bool isToken = token->Enabled && method == "POST" && path == token->URL;
    if (!isAuthorization && !isToken) return false;

    if (isAuthorization && method == "GET") {
        const std::string query = GetRequestQuery(aHeaders);
        // Credentials travel in a POSTed body only; a sign-in in the query string is refused.
        if (QueryPairValue(SplitQueryPairs(query), "request_type") == "sign-in" ||
            !DoAuthorization(aConnection, query))
            aConnection->SendHTTPStatus(404, "Not Found");
        return true;
    }
    if (method != "POST") {
        aConnection->SendHTTPStatus(404, "Not Found");
        return true;
    }

    // The body follows the head in the input buffer; it is read up to its announced, capped length.
    const std::string lengthText = HeaderValue(aHeaders, "Content-Length");
    // Stays at -1 for a missing, signed or otherwise non-numeric length. Ten digits at most means
    // 9999999999 at the largest, which fits 64 bits, so stoll can't throw.
    int64_t length = -1;
    if (!lengthText.empty() && lengthText.size() <= 10 &&
        lengthText.find_first_not_of("0123456789") == std::string::npos)
        length = std::stoll(lengthText);
    // Checked before any body is read, so an oversized request costs no waiting or copying. Zero
    // is answered with 411 like a missing length, because both endpoints need a body.
    if (length <= 0 || length > FOAuth2Options->MaxBodySize) {
        aConnection->SendHTTPStatus(length > 0 ? 413 : 411,
                                    length > 0 ? "Payload Too Large" : "Length Required");
        return true;
    }
    std::string body;
    if (!ReadRequestBody(aConnection, static_cast<size_t>(length), body)) {
        aConnection->SendHTTPStatus(400, "Bad Request");
        return true;
    }
    bool handled;
    // If both endpoints share one URL, a POST there is a token request, never a sign-in.
    if (isToken)
        handled = DoToken(aConnection, aHeaders, body);
    else
        handled =
            QueryPairValue(SplitQueryPairs(body), "request_type") == "sign-in" && DoSignIn(aConnection, body);
    if (!handled) aConnection->SendHTTPStatus(404, "Not Found");
    return true;
}

// Waits until the input buffer holds the whole head and aLength bytes after it, then copies out
// the body. The buffer is only looked at, not consumed. False means no handler, a lost connection
// or a timeout.
bool TjovHTTPComponentServer_OAuth2::ReadRequestBody(TjovWSConnectionServer* aConnection, size_t aLength,
                                                     std::string& aBody) {
    TNetTCPConnection* tcp = aConnection->TCPConnection;
    if (!tcp || !tcp->IOHandler()) return false;
    TNetIOHandler* io = tcp->IOHandler();
    TNetBuffer* buffer = io->InputBuffer();
    // Gives the offset just past the blank line that ends the head, or npos while it has not
    // arrived. Pointer and size are read anew on each call because receiving data may move the
    // buffer's contents.
    auto headEnd = [&]() -> size_t {
        const char* data = reinterpret_cast<const char*>(buffer->Bytes().data() + buffer->HeadIndex());
        const std::string_view text(data, static_cast<size_t>(buffer->Size()));
        size_t pos = text.find("\r\n\r\n");
        if (pos != std::string_view::npos) return pos + 4;
        pos = text.find("\n\n");
        return pos == std::string_view::npos ? std::string_view::npos : pos + 2;
    };
    // One deadline of 10 seconds covers the whole body, so a client that sends a byte now and then
    // can't hold the thread longer by keeping the data trickling.
    const uint64_t deadline = TickCount64() + 10000;
    size_t start = headEnd();
    // With a head of 200 bytes and a length of 50, the loop ends once 250 bytes are buffered. The
    // npos test comes first, so the sum is formed only from a real offset.
    while (start == std::string_view::npos || static_cast<size_t>(buffer->Size()) < start + aLength) {
        if (TickCount64() >= deadline || !io->Connected()) return false;
        io->CheckForDataOnSource(100);
        start = headEnd();
    }
    aBody.assign(reinterpret_cast<const char*>(buffer->Bytes().data() + buffer->HeadIndex()) + start,
                 aLength);
    return true;
}

std::string TjovHTTPComponentServer_OAuth2::SignInPage() {
    // The page is a resource built into the program. Without it the text is empty, and
    // DoAuthorization answers 404 if it is still empty after the page handler has run.
    const win::TResourceEntry* entry = win::FindResourceData("JOV_HTML_OAUTH2_AUTHORIZATION");
    if (!entry) return {};
    return std::string(reinterpret_cast<const char*>(entry->Data), entry->Size);
}

// Checks an authorization request, queues it and sends the sign-in page. False means that nothing
// has been sent and the caller must answer 404; true means the reply is out, whether page,
// redirect or error.
bool TjovHTTPComponentServer_OAuth2::DoAuthorization(TjovWSConnectionServer* aConnection,
                                                     const std::string& aQuery) {
    if (aQuery.empty()) return false;
    auto request = MakeShared<TjovHTTPOAuth2Request>();
    // Parameter names are matched without case, unknown ones are ignored, and a later value
    // replaces an earlier one.
    for (const auto& [name, value] : SplitQueryPairs(aQuery)) {
        const std::string upper = UpperCase(name);
        if (upper == "RESPONSE_TYPE")
            request->Response_Type = value;
        else if (upper == "CLIENT_ID")
            request->Client_Id = value;
        else if (upper == "REDIRECT_URI")
            request->Redirect_URI = value;
        else if (upper == "SCOPE")
            request->Scope = value;
        else if (upper == "STATE")
            request->State = value;
        else if (upper == "CODE_CHALLENGE")
            request->Code_Challenge = value;
        else if (upper == "CODE_CHALLENGE_METHOD")
            request->Code_Challenge_Method = value;
    }
    // Until the client and its redirect URI are confirmed, failures return false and end in a
    // plain 404. Redirecting an error here would send the browser to an unverified address.
    TjovHTTPOAuthAppPtr app = GetApp(request->Client_Id);
    if (!app) return false;
    // Codes go only to the address registered for the app, compared exactly; none registered: nowhere.
    if (app->RedirectURI.empty() || request->Redirect_URI != app->RedirectURI) return false;

    // With the client and its address known, refusals go back to it (RFC 6749 4.1.2.1).
    auto refuse = [&](const char* AError) {
        // Returns true because the redirect is the reply; false would make the caller send a 404
        // after it.
        aConnection->SendHTTPRedirect(
            AppendQuery(request->Redirect_URI, std::string("error=") + AError + StateParam(*request)));
        return true;
    };
    if (request->Response_Type.empty()) return refuse("invalid_request");
    if (request->Response_Type != "code") return refuse("unsupported_response_type");
    if (!request->Code_Challenge.empty()) {
        // RFC 7636 4.3: plain when no method is named; other methods are not supported (4.4.1).
        if (request->Code_Challenge_Method.empty()) request->Code_Challenge_Method = "plain";
        if ((request->Code_Challenge_Method != "S256" && request->Code_Challenge_Method != "plain") ||
            !IsPKCEText(request->Code_Challenge))
            return refuse("invalid_request");
    }

    // Expired records go first, so that abandoned sign-in pages don't use up the pending limit.
    PurgePending();
    TjovHTTPOAuth2Requests* requests = Requests();
    {
        // Counting and adding happen under one lock. If it were released in between, several
        // threads could each see the last free place and together exceed the limit.
        requests->LockList();
        int pending = 0;
        for (int i = 0; i < requests->Count(); ++i) {
            auto item = std::dynamic_pointer_cast<TjovHTTPOAuth2Request>(requests->GetItemByIndex(i));
            if (item && item->CurrentState != oat2AccessToken) ++pending;
        }
        // Records that already have tokens don't count. With a limit of 100, a request that finds
        // 99 pending is queued and one that finds 100 gets the 503, sent after the lock is
        // released.
        const bool full = pending >= FOAuth2Options->MaxPendingRequests;
        if (!full) {
            request->App = app;
            request->PendingExpires = IncSecond(Now(), FOAuth2Options->PendingExpiresIn);
            requests->AddItem(request);
        }
        requests->UnlockList();
        if (full) {
            aConnection->SendHTTPStatus(503, "Service Unavailable");
            return true;
        }
    }

    std::string html = SignInPage();
    // The scope and name come from outside (the query, the registration): escaped before they reach HTML.
    html = ReplaceAllStr(html, "{%app.name%}", HTMLEscape(app->AppName));
    html = ReplaceAllStr(html, "{%app.scope%}", HTMLEscape(request->Scope));
    // DoSignIn looks the record up by the "id" field of the posted form, so the page has to send
    // this value back unchanged.
    html = ReplaceAllStr(html, "{%request.id%}", HTMLEscape(request->ID));
    if (OnOAuth2BeforeDispatchPage) OnOAuth2BeforeDispatchPage(this, request.get(), html);
    // The sign-in page is never shown inside another site's frame (RFC 6749 10.13).
    if (!html.empty())
        SendHTTPReply(aConnection, 200, "OK",
                      "Cache-Control: no-cache\r\nX-Frame-Options: DENY\r\n"
                      "Content-Security-Policy: frame-ancestors 'none'\r\n",
                      "text/html", html);
    else
        aConnection->SendHTTPStatus(404, "Not Found");
    return true;
}

// Works in two locked steps with the credential check between them. A failed first sign-in leaves
// the record as it was, so the user can try again until PendingExpires; false gives the caller's
// 404.
bool TjovHTTPComponentServer_OAuth2::DoSignIn(TjovWSConnectionServer* aConnection, const std::string& aBody) {
    const TjovQueryPairs pairs = SplitQueryPairs(aBody);
    const std::string user = QueryPairValue(pairs, "username");
    const std::string password = QueryPairValue(pairs, "password");
    const std::string id = QueryPairValue(pairs, "id");
    PurgePending();
    TjovHTTPOAuth2Requests* requests = Requests();
    TjovHTTPOAuth2RequestPtr request;
    bool first = false;
    {
        // The shared pointer taken here keeps the record alive through the unlocked part, even if
        // another thread deletes it from the queue meanwhile.
        TQueueLock lock(requests);
        request = id.empty() ? nullptr : requests->GetRequest(id);
        if (!request) return false;
        first = request->CurrentState == oat2RequestAuthorization;
    }

    // The handler runs without the lock: it may take its time over the credentials.
    bool authenticated = false;
    if (OnOAuth2Authentication)
        OnOAuth2Authentication(aConnection, request.get(), user, password, authenticated);

    std::string redirect;
    {
        TQueueLock lock(requests);
        // A sign-in of the same page that finished meanwhile makes this one a second sign-in.
        if (first && request->CurrentState != oat2RequestAuthorization) first = false;
        if (!first) requests->DeleteItem(request->ID); // a used request ends here, whatever the answer
        if (!authenticated) return false;
        request->Authentication()->User = user;
        request->Authentication()->Password = password;
        if (first) {
            // Only a successful sign-in hands out the code; it must be exchanged within the pending time.
            request->CurrentState = oat2AuthorizationCode;
            request->PendingExpires = IncSecond(Now(), FOAuth2Options->PendingExpiresIn);
            redirect =
                AppendQuery(request->Redirect_URI,
                            "code=" + URLEncodeValue(request->AuthorizationCode()) + StateParam(*request));
        } else {
            redirect = AppendQuery(request->Redirect_URI, "error=invalid_request" + StateParam(*request));
        }
    }
    // Sent after the lock is released, so a slow client doesn't hold up the other threads that
    // need the queue.
    aConnection->SendHTTPRedirect(redirect);
    return true;
}

// Checks the form, then the client, then the grant, and sends exactly one JSON reply on each path.
// It always returns true, since errors are answered here too.
bool TjovHTTPComponentServer_OAuth2::DoToken(TjovWSConnectionServer* aConnection, TStringList* aHeaders,
                                             const std::string& aBody) {
    const TjovQueryPairs pairs = SplitQueryPairs(aBody);
    const std::string grant = UpperCase(QueryPairValue(pairs, "grant_type"));
    const bool isCode = grant == "AUTHORIZATION_CODE";
    const bool isRefresh = grant == "REFRESH_TOKEN";
    TjovHTTPOAuth2RequestPtr request;
    TjovOAuth2TokenReply reply;
    const std::string repeated = RepeatedName(pairs);
    if (!repeated.empty()) {
        reply = TokenError("invalid_request", "Parameter " + repeated + " is given more than once");
    } else if (grant.empty()) {
        reply = TokenError("invalid_request", "Missing grant_type");
    } else if (!isCode && !isRefresh) {
        reply = TokenError("unsupported_grant_type", "Grant type is not supported");
    } else {
        TjovHTTPOAuthAppPtr app;
        reply = AuthenticateClient(aHeaders, pairs, app);
        // The app is set only when the client has been authenticated; otherwise the error already
        // in the reply goes out and the queue is not touched.
        if (app) {
            PurgePending();
            // Held from the search until the tokens are written into the reply. Two exchanges of
            // the same code therefore run one after the other, and the second finds the state
            // already changed.
            TQueueLock lock(Requests());
            reply =
                isCode ? AccessTokenResponse(pairs, app, request) : RefreshTokenResponse(pairs, app, request);
        }
    }
    SendTokenReply(aConnection, reply);
    // The handlers run after the reply has gone and without the lock, for failures as well. The
    // request pointer is null when the client or the grant was not accepted, and the JSON may hold
    // an error.
    if (isCode && OnOAuth2AfterAccessToken)
        OnOAuth2AfterAccessToken(this, aConnection, request.get(), reply.JSON);
    if (isRefresh && OnOAuth2AfterRefreshToken)
        OnOAuth2AfterRefreshToken(this, aConnection, request.get(), reply.JSON);
    return true;
}

// Takes the credentials from a Basic header or from the form, not both. Success is told by aApp,
// which is cleared first and set only at the end; the reply matters only while aApp is null.
TjovOAuth2TokenReply TjovHTTPComponentServer_OAuth2::AuthenticateClient(TStringList* aHeaders,
                                                                        const TjovQueryPairs& aPairs,
                                                                        TjovHTTPOAuthAppPtr& aApp) {
    aApp.reset();
    const std::string authorization = aHeaders ? HeaderValue(aHeaders, "Authorization") : std::string();
    const bool basic = authorization.size() > 6 && SameText(authorization.substr(0, 6), "Basic ");
    std::string id = QueryPairValue(aPairs, "client_id");
    std::string secret = QueryPairValue(aPairs, "client_secret");
    if (basic) {
        if (!secret.empty())
            return TokenError("invalid_request", "The client is authenticated in more than one way");
        std::string decoded;
        try {
            const TNetBytes bytes = TNetDecoderMIME::DecodeBytes(Trim(authorization.substr(6)));
            decoded.assign(bytes.begin(), bytes.end());
        } catch (const std::exception&) {
            // Undecodable base64 is treated as empty text, so it has no colon and ends in the same
            // invalid_client answer as other malformed credentials.
            decoded.clear();
        }
        // Both halves are form-urlencoded (RFC 6749 2.3.1), so the first colon splits them.
        const size_t colon = decoded.find(':');
        if (colon == std::string::npos)
            return TokenError("invalid_client", "Client authentication failed", true);
        // Splitting comes before decoding: "my%3Aid:pw" splits at 7 and gives the id "my:id" and
        // the secret "pw". Decoding first would put the split inside the id.
        const std::string basicId = URLDecodeValue(decoded.substr(0, colon));
        // A client_id in the form beside the header is allowed as long as it names the same
        // client.
        if (!id.empty() && id != basicId)
            return TokenError("invalid_request", "client_id differs from the client's credentials");
        id = basicId;
        secret = URLDecodeValue(decoded.substr(colon + 1));
    }
    // The comparison below runs before the app is tested, so an unknown id goes through it as
    // well. The test of the app that follows still rejects such an id if the comparison happened
    // to hold.
    TjovHTTPOAuthAppPtr app = id.empty() ? nullptr : GetApp(id);
    // An unknown client and a wrong secret read alike, so the answer tells no client ids.
    if (!SameSecret(secret, app ? app->ClientSecret : std::string()) || !app)
        return TokenError("invalid_client", "Client authentication failed", basic);
    aApp = app;
    return {};
}

// NewToken clears both old texts, and the new ones appear when TokenJSON reads them. Each token
// gets its own lifetime: the access token's comes from the app, the refresh token's from the
// options.
void TjovHTTPComponentServer_OAuth2::IssueTokens(TjovHTTPOAuth2Request& aRequest) {
    aRequest.NewToken();
    aRequest.Token()->RefreshExpires = IncSecond(Now(), FOAuth2Options->RefreshTokenExpiresIn);
}

namespace {

// Reading the tokens creates their texts, so this must run under the queue's lock and after
// IssueTokens. App must be set, and the refresh token is included only if the app issues them.
TjovOAuth2TokenReply TokenJSON(TjovHTTPOAuth2Request& ARequest) {
    TjovHTTPOAuth2AccessToken* token = ARequest.Token();
    TjovOAuth2TokenReply reply;
    reply.JSON = "{" + JSONPair("token_type", "Bearer") + "," +
                 JSONPair("access_token", token->AccessToken()) +
                 ",\"expires_in\":" + std::to_string(token->ExpiresIn());
    if (ARequest.App->RefreshToken) reply.JSON += "," + JSONPair("refresh_token", token->RefreshToken());
    reply.JSON += "," + JSONPair("scope", ARequest.Scope) + "}";
    return reply;
}

} // namespace

// Exchanges a code for tokens; the caller holds the queue's lock. A failed redirect or verifier
// check leaves the state unchanged, so the code can still be used properly until its pending time
// ends.
TjovOAuth2TokenReply TjovHTTPComponentServer_OAuth2::AccessTokenResponse(const TjovQueryPairs& aPairs,
                                                                         const TjovHTTPOAuthAppPtr& aApp,
                                                                         TjovHTTPOAuth2RequestPtr& aRequest) {
    const std::string code = QueryPairValue(aPairs, "code");
    const std::string redirect = QueryPairValue(aPairs, "redirect_uri");
    if (code.empty()) return TokenError("invalid_request", "Missing code");
    if (redirect.empty()) return TokenError("invalid_request", "Missing redirect_uri");
    aRequest = Requests()->GetRequestByAuthorizationCode(code);
    // Another client's code reads as unknown: the answer tells neither that it exists nor whose it is.
    if (!aRequest || aRequest->Client_Id != aApp->ClientId) {
        aRequest.reset();
        return TokenError("invalid_grant", "Authorization Code not found");
    }
    // The record keeps its code after the exchange, which is what lets a second use be recognised
    // here. Deleting the record takes both of its tokens with it.
    if (aRequest->CurrentState == oat2AccessToken) {
        // A code used twice may have been stolen: what it gave is revoked (RFC 6749 4.1.2).
        Requests()->DeleteItem(aRequest->ID);
        return TokenError("invalid_grant", "Invalid request");
    }
    if (aRequest->CurrentState != oat2AuthorizationCode)
        return TokenError("invalid_grant", "Invalid request");
    if (redirect != aRequest->Redirect_URI)
        return TokenError("invalid_grant", "Redirect_URI " + aRequest->Redirect_URI +
                                               " is different from previous value " + redirect);
    const std::string verifier = QueryPairValue(aPairs, "code_verifier");
    if (aRequest->Code_Challenge.empty()) {
        // A verifier for a code issued without a challenge means the challenge was stripped on the way.
        if (!verifier.empty()) return TokenError("invalid_grant", "No code_challenge was sent for this code");
    } else {
        if (verifier.empty()) return TokenError("invalid_request", "Missing code_verifier");
        if (!IsPKCEText(verifier)) return TokenError("invalid_request", "Malformed code_verifier");
        if (!SameSecret(PKCEChallenge(verifier, aRequest->Code_Challenge_Method), aRequest->Code_Challenge))
            return TokenError("invalid_grant", "code_verifier does not match the code_challenge");
    }
    aRequest->CurrentState = oat2AccessToken;
    // Remembers the full scope as the upper limit for later refreshes, because Scope itself may be
    // narrowed by them.
    aRequest->GrantedScope = aRequest->Scope;
    IssueTokens(*aRequest);
    return TokenJSON(*aRequest);
}

// Trades a refresh token for a new pair on the same record; the caller holds the queue's lock. A
// token of another client, or of an app that no longer issues refresh tokens, reads as not found.
TjovOAuth2TokenReply TjovHTTPComponentServer_OAuth2::RefreshTokenResponse(
    const TjovQueryPairs& aPairs, const TjovHTTPOAuthAppPtr& aApp, TjovHTTPOAuth2RequestPtr& aRequest) {
    const std::string refresh = QueryPairValue(aPairs, "refresh_token");
    if (refresh.empty()) return TokenError("invalid_request", "Missing refresh_token");
    aRequest = Requests()->GetRequestByRefreshToken(refresh);
    if (!aRequest || aRequest->Client_Id != aApp->ClientId || !aApp->RefreshToken) {
        aRequest.reset();
        return TokenError("invalid_grant", "Refresh Token not found");
    }
    if (aRequest->CurrentState != oat2AccessToken) return TokenError("invalid_grant", "Invalid request");
    if (aRequest->Token()->RefreshExpired()) return TokenError("invalid_grant", "Refresh Token has expired");
    // No scope keeps the granted one; a narrower one is allowed, a wider one is not (RFC 6749 6).
    const std::string scope = QueryPairValue(aPairs, "scope");
    if (!ScopeWithin(scope, aRequest->GrantedScope))
        return TokenError("invalid_scope",
                          "Scope " + aRequest->GrantedScope + " is different from previous value " + scope);
    // After a grant of "read write", asking for "read" sets Scope to "read". GrantedScope keeps
    // both names, so a later refresh without a scope returns to "read write".
    aRequest->Scope = scope.empty() ? aRequest->GrantedScope : scope;
    // The refresh token is spent: the answer carries its successor (RFC 6749 6).
    IssueTokens(*aRequest);
    return TokenJSON(*aRequest);
}

bool TjovHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TjovWSConnection* aConnection,
                                                        TStringList* aHeaders) {
    if (!aHeaders) return false;
    bool found = false;
    for (int i = 0; i < aHeaders->Count() && !found; ++i) {
        const std::string& line = aHeaders->Strings(i);
        // Two spellings are looked for: the "Name: value" line of HTTP/1.1 and the "name=value"
        // form that RequestTarget also accepts for HTTP/2. Only when one is present is the bearer
        // token extracted.
        found = line.find("Authorization: ") != std::string::npos ||
                line.find("authorization=") != std::string::npos;
    }
    if (!found) return false;
    const std::string token = GetBearerToken(*aHeaders);
    return !token.empty() && IsOAuth2TokenValid(aConnection, token);
}

bool TjovHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TjovWSConnection* aConnection,
                                                        const std::string& aToken) {
    bool cancel = false;
    if (OnOAuth2BeforeRequest) {
        // Only a connection of this class carries the request headers; for others the handler is
        // given null and has to expect it.
        auto* net = dynamic_cast<TjovWSConnection_Base_Net*>(aConnection);
        OnOAuth2BeforeRequest(this, aConnection, net ? net->HeadersRequest() : nullptr, cancel);
    }
    if (cancel) return true;
    if (aToken.empty()) return false;
    bool valid = false;
    TjovHTTPOAuth2Requests* requests = Requests();
    requests->LockList();
    try {
        // Goes through the whole list even after a match, because the same pass clears expired
        // tokens out of the other records. It runs backwards so that DeleteItem doesn't make it
        // skip one.
        for (int i = requests->Count() - 1; i >= 0; --i) {
            auto request = std::dynamic_pointer_cast<TjovHTTPOAuth2Request>(requests->GetItemByIndex(i));
            if (!request || request->CurrentState != oat2AccessToken) continue;
            // Expiry is settled before the comparison, so an expired token can't match even when
            // it is the one presented.
            if (request->Token()->ExpiresIn() <= 0) {
                // The refresh token outlives its access token (RFC 6749 6): only the access token goes.
                if (RefreshAlive(*request))
                    request->Token()->ForgetAccessToken();
                else
                    requests->DeleteItem(i);
                continue;
            }
            if (SameSecret(request->Token()->AccessToken(), aToken)) {
                valid = true;
                // The handler runs with the queue locked, so a slow one holds up sign-ins, token
                // requests and other checks. If it throws, the catch below releases the lock
                // before passing the exception on.
                if (OnOAuth2AfterValidateAccessToken)
                    OnOAuth2AfterValidateAccessToken(this, aConnection, request.get(), valid);
            }
        }
    } catch (...) {
        requests->UnlockList();
        throw;
    }
    requests->UnlockList();
    return valid;
}

// Connects the server to this component through two hooks, one for requests to the endpoints and
// one for checking tokens, so the server code needs no direct knowledge of this class.
void InstallOAuth2ServerHooks() {
    WSServerHooks().ProcessOAuth2HTTP = [](TjovWSServer_Net_Base* Server, TjovWSConnectionServer* Connection,
                                           TNetHeaderList* Headers) {
        // The component is looked up for each request, so a changed assignment takes effect at
        // once. Without a component of this class the hook returns false, as for a request that
        // isn't ours.
        TjovHTTPComponentServer_OAuth2* oauth2 = OAuth2Of(Server->Authentication()->OAuth()->OAuth2());
        return oauth2 && oauth2->DoProcessHTTP(Connection, Headers);
    };
    SetWSOAuth2TokenCheck(&CheckTokenHook);
}

} // namespace jov
