/*
 * Answers the authorization and token endpoints of an OAuth 2 server and checks bearer tokens for
 * other requests. A GET stores a request record and returns a sign-in page; the POSTed sign-in
 * gives the record a code and redirects; the token endpoint exchanges that code for tokens or
 * renews the access token. CurrentState follows these steps, from oat2RequestAuthorization through
 * oat2AuthorizationCode to oat2AccessToken. All records sit in one queue shared by the connection
 * threads, so lookups and state changes happen under its lock. InstallOAuth2ServerHooks connects
 * both entry points to the web server.
 */
#include "jovHTTP_OAuth2_Server.h"

#include <cstring>

#include "Exceptions.h"
#include "Resources.h"
#include "Text.h"
#include "jovBase_Helpers.h"
#include "jovHTTP_Helpers.h"
#include "jovWebSocket_Helpers.h"
#include "jovWebSocket_Server.h"

namespace jov {

namespace {

// Lower case gives each token one spelling, which matters because SameSecret compares byte by
// byte.
std::string NewToken64() {
    return LowerCase(NewGuidText() + NewGuidText());
}

// Secrets and tokens: the time taken does not depend on where the texts differ.
bool SameSecret(const std::string& A, const std::string& B) {
    // A length difference must count by itself: the shorter text is padded with zeros below, so
    // "ab" would otherwise equal "ab" followed by a NUL byte.
    unsigned char diff = A.size() == B.size() ? 0 : 1;
    const size_t n = std::max(A.size(), B.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < A.size() ? static_cast<unsigned char>(A[i]) : 0;
        const unsigned char b = i < B.size() ? static_cast<unsigned char>(B[i]) : 0;
        // Differing bits only accumulate, so a later matching byte cannot clear an earlier
        // mismatch.
        diff |= static_cast<unsigned char>(a ^ b);
    }
    return diff == 0;
}

// Quotes the value as well, so a number such as expires_in has to be appended by the caller
// without this helper.
std::string JSONPair(const std::string& AName, const std::string& AValue) {
    return "\"" + EscapeJSONString(AName) + "\":\"" + EscapeJSONString(AValue) + "\"";
}

std::string ErrorJSON(const std::string& ADescription) {
    // Each failure carries the same error code and differs in its description, which may hold
    // client text and is therefore escaped by JSONPair.
    return "{" + JSONPair("error", "invalid_request") + "," + JSONPair("error_description", ADescription) +
           "}";
}

// Unreserved characters as they stand, everything else %XX: values put into a redirect URI.
std::string URLEncodeValue(const std::string& AValue) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned, or values above 127 could give a negative index into kHex. Byte
    // 0xC3 becomes "%C3" from indexes 12 and 3.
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
    const char sep = AURI.find('?') == std::string::npos ? '?' : '&';
    // AParams is added as it stands, so callers encode the values beforehand.
    return AURI + sep + AParams;
}

// Method and target of line 0 (HTTP/1.1) or of the ":method" / ":path" lines (HTTP/2 list).
void RequestTarget(TStringList* aHeaders, std::string& AMethod, std::string& APath) {
    // Cleared first, so that a null, empty or malformed head leaves both texts empty and not
    // stale.
    AMethod.clear();
    APath.clear();
    if (!aHeaders || aHeaders->Count() == 0) return;
    const std::string line0 = aHeaders->Strings(0);
    std::string target;
    // The list form is recognised by ":method" in the first line; ":path" may then stand anywhere
    // in the list.
    if (line0.rfind(":method", 0) == 0) {
        for (int i = 0; i < aHeaders->Count(); ++i) {
            const std::string& line = aHeaders->Strings(i);
            // The length test comes before the access to line[7]. Either separator is accepted, so
            // ":method=POST" and ":method: POST" both give "POST".
            if (line.size() > 7 && line.rfind(":method", 0) == 0 && (line[7] == '=' || line[7] == ':'))
                AMethod = Trim(line.substr(8));
            else if (line.size() > 5 && line.rfind(":path", 0) == 0 && (line[5] == '=' || line[5] == ':'))
                target = Trim(line.substr(6));
        }
    } else {
        // For "GET /a?x=1 HTTP/1.1" sp1 is 3 and sp2 is 10, which makes the target "/a?x=1" and,
        // after the cut at '?', the path "/a". Without a second space the rest of the line is the
        // target.
        const size_t sp1 = line0.find(' ');
        if (sp1 == std::string::npos) return;
        AMethod = line0.substr(0, sp1);
        const size_t sp2 = line0.find(' ', sp1 + 1);
        target = line0.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    }
    const size_t q = target.find('?');
    APath = target.substr(0, q);
}

// The value of a header line "Name: value" (name without case), or empty.
std::string HeaderValue(TStringList* aHeaders, const std::string& AName) {
    for (int i = 1; i < aHeaders->Count(); ++i) {
        const std::string& line = aHeaders->Strings(i);
        // An empty line ends the head, so nothing after it can pass for a header.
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
    // The queue must outlive this guard. The destructor unlocks on each way out of the scope,
    // including early returns and exceptions.
    explicit TQueueLock(TjovQueueCommon* AQueue) : FQueue(AQueue) { FQueue->LockList(); }
    ~TQueueLock() { FQueue->UnlockList(); }
    // A copy would unlock the queue a second time.
    TQueueLock(const TQueueLock&) = delete;
    TQueueLock& operator=(const TQueueLock&) = delete;

private:
    TjovQueueCommon* FQueue;
};

TjovHTTPComponentServer_OAuth2* OAuth2Of(TComponent* AComponent) {
    // Gives null for a null component or one of another class, so callers test the result before
    // use.
    return dynamic_cast<TjovHTTPComponentServer_OAuth2*>(AComponent);
}

bool CheckTokenHook(TComponent* aOAuth2, TjovWSConnection* aConnection, TStringList* aHeaders) {
    TjovHTTPComponentServer_OAuth2* oauth2 = OAuth2Of(aOAuth2);
    // Without an OAuth2 component the check fails, and the token does not count as valid.
    return oauth2 && oauth2->IsOAuth2TokenValid(aConnection, aHeaders);
}

} // namespace

// ---- token, request and queue ----

std::string TjovHTTPOAuth2AccessToken::AccessToken() {
    // Made on first read and kept until an expiry method clears it. Reading can therefore change
    // the record, which is why shared records are read under the queue lock.
    if (FAccessToken.empty()) FAccessToken = NewToken64();
    return FAccessToken;
}

std::string TjovHTTPOAuth2AccessToken::RefreshToken() {
    if (FRefreshToken.empty()) FRefreshToken = NewToken64();
    return FRefreshToken;
}

int64_t TjovHTTPOAuth2AccessToken::ExpiresIn() const {
    const TDateTime now = Now();
    // An expiry equal to the present moment already counts as expired.
    if (Expires <= now) return -1;
    return SecondsBetween(Expires, now);
}

void TjovHTTPOAuth2AccessToken::NewExpiry(TDateTime AExpires) {
    // Dropping both texts makes the next reads generate a fresh access token and a fresh refresh
    // token.
    Expires = AExpires;
    FAccessToken.clear();
    FRefreshToken.clear();
}

void TjovHTTPOAuth2AccessToken::RenewExpiry(TDateTime AExpires) {
    // The refresh token stays, so the client can use the same one for its next renewal.
    Expires = AExpires;
    FAccessToken.clear();
}

TjovHTTPOAuth2Request::TjovHTTPOAuth2Request() {
    // The sign-in page carries this ID, and the POSTed form returns it as "id" to find the record
    // again.
    ID = NewToken64();
}

TjovHTTPOAuth2Authentication* TjovHTTPOAuth2Request::Authentication() {
    // Created on first use and owned by the request; callers must not delete the returned pointer.
    if (!FAuthentication) FAuthentication = std::make_unique<TjovHTTPOAuth2Authentication>();
    return FAuthentication.get();
}

std::string TjovHTTPOAuth2Request::AuthorizationCode() {
    // The code comes into being when DoSignIn first reads it for the redirect, and later reads
    // return the same text.
    if (FAuthorizationCode.empty()) FAuthorizationCode = LowerCase(NewGuidText());
    return FAuthorizationCode;
}

TjovHTTPOAuth2AccessToken* TjovHTTPOAuth2Request::Token() {
    if (!FToken) FToken = std::make_unique<TjovHTTPOAuth2AccessToken>();
    return FToken.get();
}

void TjovHTTPOAuth2Request::NewToken() {
    // The lifetime comes from the app, so App must be set first. An ExpiresIn of 3600 puts the
    // expiry one hour from now.
    if (!App) throw Exception(RSOAuth2AppNotAssigned);
    Token()->NewExpiry(IncSecond(Now(), App->ExpiresIn));
}

void TjovHTTPOAuth2Request::RefreshToken() {
    // Renews the access token only, despite the name; the refresh token text is left alone by
    // RenewExpiry.
    if (!App) throw Exception(RSOAuth2AppNotAssigned);
    Token()->RenewExpiry(IncSecond(Now(), App->ExpiresIn));
}

TjovHTTPOAuth2RequestPtr TjovHTTPOAuth2Requests::GetRequestByAuthorizationCode(const std::string& aCode) {
    // The caller holds the queue lock, since another thread could otherwise change the list during
    // the walk.
    for (const TjovQueueItemPtr& item : Items()) {
        auto request = std::dynamic_pointer_cast<TjovHTTPOAuth2Request>(item);
        // HasAuthorizationCode is asked first because AuthorizationCode() would generate a code
        // for a record that has none.
        if (request && request->HasAuthorizationCode() && SameSecret(request->AuthorizationCode(), aCode))
            return request;
    }
    return nullptr;
}

TjovHTTPOAuth2RequestPtr TjovHTTPOAuth2Requests::GetRequestByRefreshToken(const std::string& aRefreshToken) {
    for (const TjovQueueItemPtr& item : Items()) {
        auto request = std::dynamic_pointer_cast<TjovHTTPOAuth2Request>(item);
        // HasToken keeps the search from creating token objects on records that are still waiting
        // for a sign-in or a code exchange.
        if (request && request->HasToken() && SameSecret(request->Token()->RefreshToken(), aRefreshToken))
            return request;
    }
    return nullptr;
}

TjovHTTPOAuth2RequestPtr TjovHTTPOAuth2Requests::GetRequest(const std::string& aID) const {
    // An unknown ID gives null through the cast, as does an item of another class.
    return std::dynamic_pointer_cast<TjovHTTPOAuth2Request>(GetItem(aID));
}

// ---- options ----

void TjovHTTPOAuth2Server_Authorization::Assign(TPersistent* ASource) {
    // Copies only from the same class; any other source, null included, is left to the base class.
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
        // The nested options are owned by one object each, so their contents are copied and the
        // pointers are never shared.
        FAuthorization->Assign(src->FAuthorization.get());
        FToken->Assign(src->FToken.get());
        PendingExpiresIn = src->PendingExpiresIn;
        MaxPendingRequests = src->MaxPendingRequests;
        MaxBodySize = src->MaxBodySize;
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
    // This mutex guards only the creation of the queue, so that two threads cannot each make one.
    // It is separate from the queue's own lock, which callers may already hold when they come
    // here.
    std::lock_guard<std::mutex> guard(FRequestsLock);
    if (!FRequests) FRequests = std::make_unique<TjovHTTPOAuth2Requests>();
    return FRequests.get();
}

void TjovHTTPComponentServer_OAuth2::PurgePending() {
    TjovHTTPOAuth2Requests* requests = Requests();
    const TDateTime now = Now();
    requests->LockList();
    // Runs from the end so that a deletion shifts only items already visited: removing index 3 of
    // 5 moves index 4, which has been checked.
    for (int i = requests->Count() - 1; i >= 0; --i) {
        auto request = std::dynamic_pointer_cast<TjovHTTPOAuth2Request>(requests->GetItemByIndex(i));
        // Records that reached oat2AccessToken are skipped, because their lifetime is the token's
        // and IsOAuth2TokenValid removes them.
        if (request && request->CurrentState != oat2AccessToken && request->PendingExpires <= now)
            requests->DeleteItem(i);
    }
    requests->UnlockList();
}

bool TjovHTTPComponentServer_OAuth2::DoProcessHTTP(TjovWSConnectionServer* aConnection,
                                                   TStringList* aHeaders) {
    // A true result tells the server that the request has been dealt with; false lets it go on
    // with its other processing. An event handler that sets cancel takes over the answer itself.
    bool cancel = false;
    if (OnOAuth2BeforeRequest) OnOAuth2BeforeRequest(this, aConnection, aHeaders, cancel);
    if (cancel) return true;

    std::string method, path;
    RequestTarget(aHeaders, method, path);
    TjovHTTPOAuth2Server_Authorization* authorization = FOAuth2Options->Authorization();
    TjovHTTPOAuth2Server_Token* token = FOAuth2Options->Token();
    const bool isAuthorization = authorization->Enabled && path == authorization->URL;
    // The token endpoint claims only POST, so a GET on its URL returns false below, while the
    // authorization URL claims every method and answers unsuitable ones with 404.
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
    int64_t length = -1;
    // Accepts one to ten digits and nothing else. Ten digits reach at most 9999999999, which fits
    // into 64 bits, so stoll cannot throw; "-5" or "1e3" leaves length at -1.
    if (!lengthText.empty() && lengthText.size() <= 10 &&
        lengthText.find_first_not_of("0123456789") == std::string::npos)
        length = std::stoll(lengthText);
    if (length <= 0 || length > FOAuth2Options->MaxBodySize) {
        // Missing, malformed and zero lengths get 411. With a limit of 1000, a length of 1001 gets
        // 413, and nothing is read in either case.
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
    // Tested first, so the token endpoint wins if both URLs are configured alike.
    if (isToken)
        handled = DoToken(aConnection, body);
    else
        handled =
            QueryPairValue(SplitQueryPairs(body), "request_type") == "sign-in" && DoSignIn(aConnection, body);
    if (!handled) aConnection->SendHTTPStatus(404, "Not Found");
    return true;
}

bool TjovHTTPComponentServer_OAuth2::ReadRequestBody(TjovWSConnectionServer* aConnection, size_t aLength,
                                                     std::string& aBody) {
    TNetTCPConnection* tcp = aConnection->TCPConnection;
    if (!tcp || !tcp->IOHandler()) return false;
    TNetIOHandler* io = tcp->IOHandler();
    TNetBuffer* buffer = io->InputBuffer();
    // Finds the first body byte, counted from the unread start of the buffer: a CRLF blank line
    // found at 120 gives 124. Bare line feeds are accepted as a fallback.
    auto headEnd = [&]() -> size_t {
        const char* data = reinterpret_cast<const char*>(buffer->Bytes().data() + buffer->HeadIndex());
        const std::string_view text(data, static_cast<size_t>(buffer->Size()));
        size_t pos = text.find("\r\n\r\n");
        if (pos != std::string_view::npos) return pos + 4;
        pos = text.find("\n\n");
        return pos == std::string_view::npos ? std::string_view::npos : pos + 2;
    };
    // Ten seconds for the whole body, not for each read, so a slow trickle of bytes does not
    // extend the wait.
    const uint64_t deadline = TickCount64() + 10000;
    size_t start = headEnd();
    // With the body starting at 124 and aLength 50, the loop waits for 174 bytes.
    while (start == std::string_view::npos || static_cast<size_t>(buffer->Size()) < start + aLength) {
        if (TickCount64() >= deadline || !io->Connected()) return false;
        io->CheckForDataOnSource(100);
        // Worked out again after each read, since the buffer has changed and its data may have
        // moved.
        start = headEnd();
    }
    // Copies exactly aLength bytes and leaves the buffer as it is; anything behind the body is not
    // included.
    aBody.assign(reinterpret_cast<const char*>(buffer->Bytes().data() + buffer->HeadIndex()) + start,
                 aLength);
    return true;
}

std::string TjovHTTPComponentServer_OAuth2::SignInPage() {
    const win::TResourceEntry* entry = win::FindResourceData("JOV_HTML_OAUTH2_AUTHORIZATION");
    // A missing resource gives an empty page, which DoAuthorization turns into a 404 unless its
    // event supplies HTML.
    if (!entry) return {};
    return std::string(reinterpret_cast<const char*>(entry->Data), entry->Size);
}

bool TjovHTTPComponentServer_OAuth2::DoAuthorization(TjovWSConnectionServer* aConnection,
                                                     const std::string& aQuery) {
    // False leaves the 404 to DoProcessHTTP; true means that an answer, possibly a 503, has
    // already been sent here.
    if (aQuery.empty()) return false;
    auto request = MakeShared<TjovHTTPOAuth2Request>();
    // Names match without regard to case, unknown ones are ignored, and a repeated name keeps its
    // last value.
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
    }
    TjovHTTPOAuthAppPtr app = GetApp(request->Client_Id);
    if (!app) return false;
    // Codes go only to the address registered for the app, compared exactly; none registered: nowhere.
    if (app->RedirectURI.empty() || request->Redirect_URI != app->RedirectURI) return false;

    // Expired records go first, so that they do not use up the pending limit counted below.
    PurgePending();
    TjovHTTPOAuth2Requests* requests = Requests();
    {
        // Counting and adding share one lock. With a limit of 100 and 99 pending, one thread gets
        // the last place and the next one sees 100 and is refused.
        requests->LockList();
        int pending = 0;
        for (int i = 0; i < requests->Count(); ++i) {
            auto item = std::dynamic_pointer_cast<TjovHTTPOAuth2Request>(requests->GetItemByIndex(i));
            if (item && item->CurrentState != oat2AccessToken) ++pending;
        }
        const bool full = pending >= FOAuth2Options->MaxPendingRequests;
        if (!full) {
            // App and deadline are set before AddItem, because other threads can find the record
            // from then on.
            request->App = app;
            request->PendingExpires = IncSecond(Now(), FOAuth2Options->PendingExpiresIn);
            requests->AddItem(request);
        }
        // Unlocked before anything is sent, so a slow client does not hold up the other
        // connections.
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
    html = ReplaceAllStr(html, "{%request.id%}", HTMLEscape(request->ID));
    // The handler sees the finished page and may replace it; clearing it leads to the 404 below.
    if (OnOAuth2BeforeDispatchPage) OnOAuth2BeforeDispatchPage(this, request.get(), html);
    if (!html.empty())
        aConnection->SendHTTPResponseText(html, "text/html");
    else
        aConnection->SendHTTPStatus(404, "Not Found");
    return true;
}

bool TjovHTTPComponentServer_OAuth2::DoSignIn(TjovWSConnectionServer* aConnection, const std::string& aBody) {
    const TjovQueryPairs pairs = SplitQueryPairs(aBody);
    const std::string user = QueryPairValue(pairs, "username");
    const std::string password = QueryPairValue(pairs, "password");
    const std::string id = QueryPairValue(pairs, "id");
    // Purging before the lookup means that an overdue sign-in page finds no record and is refused.
    PurgePending();
    TjovHTTPOAuth2Requests* requests = Requests();
    TjovHTTPOAuth2RequestPtr request;
    bool first = false;
    {
        TQueueLock lock(requests);
        request = id.empty() ? nullptr : requests->GetRequest(id);
        if (!request) return false;
        // Remembers whether the record was still unused before the handler runs, for comparison
        // with its state afterwards.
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
        // After a failed first attempt the record is still queued, so the user can try again from
        // the same page until PendingExpires.
        if (!authenticated) return false;
        request->Authentication()->User = user;
        request->Authentication()->Password = password;
        if (first) {
            // Only a successful sign-in hands out the code; it must be exchanged within the pending time.
            request->CurrentState = oat2AuthorizationCode;
            request->PendingExpires = IncSecond(Now(), FOAuth2Options->PendingExpiresIn);
            redirect =
                AppendQuery(request->Redirect_URI, "code=" + URLEncodeValue(request->AuthorizationCode()) +
                                                       "&state=" + URLEncodeValue(request->State));
        } else {
            // The record has just left the queue, so a code or token issued by the earlier sign-in
            // is no longer found either. The local pointer still holds the redirect address.
            redirect = AppendQuery(request->Redirect_URI, "error=invalid_request");
        }
    }
    // Sent after the lock has ended, as the network may be slow.
    aConnection->SendHTTPRedirect(redirect);
    return true;
}

bool TjovHTTPComponentServer_OAuth2::DoToken(TjovWSConnectionServer* aConnection, const std::string& aBody) {
    const TjovQueryPairs pairs = SplitQueryPairs(aBody);
    const std::string grant = UpperCase(QueryPairValue(pairs, "grant_type"));
    const std::string clientId = QueryPairValue(pairs, "client_id");
    const std::string clientSecret = QueryPairValue(pairs, "client_secret");
    PurgePending();
    // Filled by the response builders and left null when no record matches, so the event handlers
    // below must accept a null request.
    TjovHTTPOAuth2RequestPtr request;
    if (grant == "AUTHORIZATION_CODE") {
        const std::string code = QueryPairValue(pairs, "code");
        if (code.empty()) return false;
        std::string response;
        {
            // Lookup, state check and token creation form one step; otherwise two threads could
            // exchange the same code.
            TQueueLock lock(Requests());
            response = AccessTokenResponse(code, QueryPairValue(pairs, "redirect_uri"), clientId,
                                           clientSecret, request);
        }
        // Refusals from the response builder also go out as JSON here and count as handled; only
        // an empty code ends in the 404.
        aConnection->SendHTTPResponseText(response, "application/json");
        if (OnOAuth2AfterAccessToken) OnOAuth2AfterAccessToken(this, aConnection, request.get(), response);
        return true;
    }
    if (grant == "REFRESH_TOKEN") {
        const std::string refresh = QueryPairValue(pairs, "refresh_token");
        if (refresh.empty()) return false;
        std::string response;
        {
            // Held across the lookup and the renewal, so that two refreshes of one record follow
            // each other and the token text is not changed while it is read.
            TQueueLock lock(Requests());
            response = RefreshTokenResponse(refresh, QueryPairValue(pairs, "scope"), clientId, clientSecret,
                                            request);
        }
        aConnection->SendHTTPResponseText(response, "application/json");
        if (OnOAuth2AfterRefreshToken) OnOAuth2AfterRefreshToken(this, aConnection, request.get(), response);
        return true;
    }
    return false;
}

std::string TjovHTTPComponentServer_OAuth2::AccessTokenResponse(const std::string& aCode,
                                                                const std::string& aRedirectURI,
                                                                const std::string& aClientId,
                                                                const std::string& aClientSecret,
                                                                TjovHTTPOAuth2RequestPtr& aRequest) {
    // The caller must hold the queue lock, because the record is changed here and its lazily made
    // texts are read.
    aRequest = Requests()->GetRequestByAuthorizationCode(aCode);
    if (!aRequest) return ErrorJSON("Authorization Code not found " + aCode);
    // The code stays on the record after its exchange, so a second use still finds it but fails on
    // the state. That makes each code good for one exchange.
    if (aRequest->CurrentState != oat2AuthorizationCode) return ErrorJSON("Invalid request");
    if (aRedirectURI != aRequest->Redirect_URI)
        return ErrorJSON("Redirect_URI " + aRequest->Redirect_URI + " is different from previous value " +
                         aRedirectURI);
    if (aClientId != aRequest->Client_Id)
        return ErrorJSON("Client_Id " + aRequest->Client_Id + " is different from previous value " +
                         aClientId);
    if (!aRequest->App || !SameSecret(aClientSecret, aRequest->App->ClientSecret))
        return ErrorJSON("Invalid client credentials");
    // Changed only after all checks have passed; a refused attempt leaves the code usable until
    // its pending time ends.
    aRequest->CurrentState = oat2AccessToken;
    // NewToken clears the old texts, so it must come before the reads below, which generate the
    // new ones.
    aRequest->NewToken();
    TjovHTTPOAuth2AccessToken* token = aRequest->Token();
    std::string json = "{" + JSONPair("token_type", "Bearer") + "," +
                       JSONPair("access_token", token->AccessToken()) +
                       ",\"expires_in\":" + std::to_string(token->ExpiresIn());
    // Without the app's RefreshToken setting no refresh token is generated here or sent.
    if (aRequest->App->RefreshToken) json += "," + JSONPair("refresh_token", token->RefreshToken());
    json += "," + JSONPair("scope", aRequest->Scope) + "}";
    return json;
}

std::string TjovHTTPComponentServer_OAuth2::RefreshTokenResponse(const std::string& aRefreshToken,
                                                                 const std::string& aScope,
                                                                 const std::string& aClientId,
                                                                 const std::string& aClientSecret,
                                                                 TjovHTTPOAuth2RequestPtr& aRequest) {
    // As in AccessTokenResponse, the caller holds the queue lock while the record is read and
    // renewed.
    aRequest = Requests()->GetRequestByRefreshToken(aRefreshToken);
    if (!aRequest) return ErrorJSON("Refresh Token not found " + aRefreshToken);
    if (aRequest->CurrentState != oat2AccessToken) return ErrorJSON("Invalid request");
    // The scope must match the record's exactly, so a renewal can neither widen nor narrow it.
    if (aScope != aRequest->Scope)
        return ErrorJSON("Scope " + aRequest->Scope + " is different from previous value " + aScope);
    if (aClientId != aRequest->Client_Id)
        return ErrorJSON("Client_Id " + aRequest->Client_Id + " is different from previous value " +
                         aClientId);
    if (!aRequest->App || !SameSecret(aClientSecret, aRequest->App->ClientSecret))
        return ErrorJSON("Invalid client credentials");
    // The previous access token stops matching at once. The refresh token is unchanged, so the
    // answer does not repeat it.
    aRequest->RefreshToken();
    TjovHTTPOAuth2AccessToken* token = aRequest->Token();
    return "{" + JSONPair("token_type", "Bearer") + "," + JSONPair("access_token", token->AccessToken()) +
           ",\"expires_in\":" + std::to_string(token->ExpiresIn()) + "," +
           JSONPair("scope", aRequest->Scope) + "}";
}

bool TjovHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TjovWSConnection* aConnection,
                                                        TStringList* aHeaders) {
    if (!aHeaders) return false;
    bool found = false;
    for (int i = 0; i < aHeaders->Count() && !found; ++i) {
        const std::string& line = aHeaders->Strings(i);
        // The first form is an HTTP/1.1 header line, the second an entry of the HTTP/2 list. This
        // only establishes that a header is present; GetBearerToken extracts the token.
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
        auto* net = dynamic_cast<TjovWSConnection_Base_Net*>(aConnection);
        // A handler that sets cancel makes the check succeed without any token. It gets null
        // headers when the connection is not of the network class.
        OnOAuth2BeforeRequest(this, aConnection, net ? net->HeadersRequest() : nullptr, cancel);
    }
    if (cancel) return true;
    if (aToken.empty()) return false;
    bool valid = false;
    TjovHTTPOAuth2Requests* requests = Requests();
    requests->LockList();
    try {
        // Walks backwards because expired records are deleted on the way.
        for (int i = requests->Count() - 1; i >= 0; --i) {
            auto request = std::dynamic_pointer_cast<TjovHTTPOAuth2Request>(requests->GetItemByIndex(i));
            if (!request || request->CurrentState != oat2AccessToken) continue;
            // A remainder of 0 whole seconds is treated as expired along with -1. Deleting the
            // record also ends its refresh token.
            if (request->Token()->ExpiresIn() <= 0) {
                requests->DeleteItem(i);
                continue;
            }
            if (SameSecret(request->Token()->AccessToken(), aToken)) {
                valid = true;
                // The handler may veto the token by setting valid to false. It runs under the
                // queue lock, so a slow handler delays the other connections.
                if (OnOAuth2AfterValidateAccessToken)
                    OnOAuth2AfterValidateAccessToken(this, aConnection, request.get(), valid);
            }
        }
    } catch (...) {
        // A handler may throw; without this unlock the queue would stay locked for every other
        // thread.
        requests->UnlockList();
        throw;
    }
    requests->UnlockList();
    return valid;
}

void InstallOAuth2ServerHooks() {
    WSServerHooks().ProcessOAuth2HTTP = [](TjovWSServer_Net_Base* Server, TjovWSConnectionServer* Connection,
                                           TNetHeaderList* Headers) {
        // The component is looked up for each request, so one assigned to the server later takes
        // effect without installing the hooks again. Without one the result is false and the
        // server carries on.
        TjovHTTPComponentServer_OAuth2* oauth2 = OAuth2Of(Server->Authentication()->OAuth()->OAuth2());
        return oauth2 && oauth2->DoProcessHTTP(Connection, Headers);
    };
    SetWSOAuth2TokenCheck(&CheckTokenHook);
}

} // namespace jov
