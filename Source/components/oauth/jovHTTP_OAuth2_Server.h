// The OAuth 2 authorization server component: an authorization endpoint that shows a sign-in page and
// redirects back with a code, a token endpoint that trades the code (or a refresh token) for a bearer
// token, and the token check the server's authentication chain and HTTP gate use.
//
// Requests, codes and tokens are random (getrandom); pending authorization records expire and are
// capped, so a stream of page loads cannot grow the queue without bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "DateTime.h"
#include "StringList.h"
#include "jovHTTP_Helpers.h"
#include "jovHTTP_OAuth_Server.h"

namespace jov {

class TjovWSConnection;
class TjovWSConnectionServer;

inline constexpr const char* RSOAuth2AppNotAssigned = "Application is not Assigned.";

enum TjovOAuth2CurrentState { oat2RequestAuthorization, oat2AuthorizationCode, oat2AccessToken };

class TjovHTTPOAuth2AccessToken : public TObject {
public:
    // Made on first read: 64 lower-case hexadecimal digits.
    std::string AccessToken();
    std::string RefreshToken();
    TDateTime Expires = 0;
    // Whole seconds from now until Expires; -1 once it has passed.
    int64_t ExpiresIn() const;
    // A new expiry; both tokens are made anew on next read.
    void NewExpiry(TDateTime AExpires);
    // A new expiry; only the access token is made anew.
    void RenewExpiry(TDateTime AExpires);
    // Until then the refresh token may be used (once); it outlives the access token.
    TDateTime RefreshExpires = 0;
    bool RefreshExpired() const;
    // An expired access token is dropped while the refresh token lives on; no new one is made on read until
    // the next expiry is set.
    void ForgetAccessToken();

private:
    bool FForgotten = false;
    std::string FAccessToken;
    std::string FRefreshToken;
};

class TjovHTTPOAuth2Authentication : public TObject {
public:
    std::string User;
    std::string Password;
};

class TjovHTTPOAuth2Request : public TjovQueueItemBase {
public:
    // ID: 64 random lower-case hexadecimal digits.
    TjovHTTPOAuth2Request();

    TjovHTTPOAuthAppPtr App;
    TjovHTTPOAuth2Authentication* Authentication();
    // Made on first read: 32 lower-case hexadecimal digits.
    std::string AuthorizationCode();
    std::string Client_Id;
    TjovOAuth2CurrentState CurrentState = oat2RequestAuthorization;
    std::string Redirect_URI;
    std::string Response_Type;
    std::string Scope;
    std::string State;
    // PKCE (RFC 7636): the challenge of the authorization request and its method ("S256" or "plain");
    // empty when the client sent none.
    std::string Code_Challenge;
    std::string Code_Challenge_Method;
    // The scope the resource owner granted; Scope is that of the current access token, which a refresh
    // may narrow.
    std::string GrantedScope;
    TjovHTTPOAuth2AccessToken* Token();
    bool HasAuthorizationCode() const { return !FAuthorizationCode.empty(); }
    bool HasToken() const { return FToken != nullptr; }
    // Until then the page may be signed in and the code exchanged; afterwards the record is dropped.
    // Not used once the record holds an access token (the token's own expiry rules it).
    TDateTime PendingExpires = 0;

    // Expiry now + App.ExpiresIn seconds; NewToken renews both tokens, RefreshToken the access token.
    void NewToken();
    void RefreshToken();

private:
    std::unique_ptr<TjovHTTPOAuth2Authentication> FAuthentication;
    std::unique_ptr<TjovHTTPOAuth2AccessToken> FToken;
    std::string FAuthorizationCode;
};

using TjovHTTPOAuth2RequestPtr = std::shared_ptr<TjovHTTPOAuth2Request>;

class TjovHTTPOAuth2Requests : public TjovQueueBase {
public:
    // The first request whose code (refresh token) equals the text exactly; nullptr otherwise. Records
    // whose code (token) was never made are passed over: nothing handed out can match them.
    TjovHTTPOAuth2RequestPtr GetRequestByAuthorizationCode(const std::string& aCode);
    TjovHTTPOAuth2RequestPtr GetRequestByRefreshToken(const std::string& aRefreshToken);
    TjovHTTPOAuth2RequestPtr GetRequest(const std::string& aID) const;
};

class TjovHTTPOAuth2Server_Authorization : public TPersistent {
public:
    void Assign(TPersistent* ASource) override;
    bool Enabled = true;
    std::string URL = "/jov/oauth2/auth";
};

class TjovHTTPOAuth2Server_Token : public TPersistent {
public:
    void Assign(TPersistent* ASource) override;
    bool Enabled = true;
    std::string URL = "/jov/oauth2/token";
};

class TjovHTTPOAuth2Server_Options : public TPersistent {
public:
    TjovHTTPOAuth2Server_Options();
    void Assign(TPersistent* ASource) override;

    TjovHTTPOAuth2Server_Authorization* Authorization() const { return FAuthorization.get(); }
    void SetAuthorization(TjovHTTPOAuth2Server_Authorization* AValue) { FAuthorization->Assign(AValue); }
    TjovHTTPOAuth2Server_Token* Token() const { return FToken.get(); }
    void SetToken(TjovHTTPOAuth2Server_Token* AValue) { FToken->Assign(AValue); }

    // Seconds a shown page may be signed in, and a code exchanged after sign-in.
    int32_t PendingExpiresIn = 600;
    // Records not yet holding a token; a new page beyond it is refused with 503.
    int32_t MaxPendingRequests = 1000;
    // Octets of a token request body.
    int32_t MaxBodySize = 16384;
    // Seconds a refresh token lives from its issue; each refresh issues a new one and spends the old.
    int32_t RefreshTokenExpiresIn = 30 * 24 * 3600;

private:
    std::unique_ptr<TjovHTTPOAuth2Server_Authorization> FAuthorization;
    std::unique_ptr<TjovHTTPOAuth2Server_Token> FToken;
};

// An answer of the token endpoint: status 200 with the tokens, or an RFC 6749 section 5.2 error.
struct TjovOAuth2TokenReply {
    int32_t Status = 200;
    std::string JSON;
    // A 401 to a client that sent Basic credentials carries a Basic challenge.
    bool Challenge = false;
};

using TjovOAuth2BeforeRequestEvent =
    std::function<void(TObject* Sender, TjovWSConnection* aConnection, TStringList* aHeaders, bool& Cancel)>;
using TjovOAuth2BeforeDispatchPageEvent =
    std::function<void(TObject* Sender, TjovHTTPOAuth2Request* OAuth2, std::string& HTML)>;
using TjovOAuth2AuthenticationEvent =
    std::function<void(TjovWSConnection* Connection, TjovHTTPOAuth2Request* OAuth2, const std::string& aUser,
                       const std::string& aPassword, bool& Authenticated)>;
using TjovOAuth2AfterTokenEvent =
    std::function<void(TObject* Sender, TjovWSConnection* Connection, TjovHTTPOAuth2Request* OAuth2,
                       const std::string& aResponse)>;
using TjovOAuth2AfterValidateAccessTokenEvent = std::function<void(
    TObject* Sender, TjovWSConnection* Connection, TjovHTTPOAuth2Request* OAuth2, bool& IsValid)>;

class TjovHTTPComponentServer_OAuth2 : public TjovHTTPComponentServer_OAuth {
public:
    explicit TjovHTTPComponentServer_OAuth2(TComponent* AOwner);
    ~TjovHTTPComponentServer_OAuth2() override;

    TjovHTTPOAuth2Server_Options* OAuth2Options() const { return FOAuth2Options.get(); }
    void SetOAuth2Options(TjovHTTPOAuth2Server_Options* AValue) { FOAuth2Options->Assign(AValue); }
    // Made on first use.
    TjovHTTPOAuth2Requests* Requests();

    // The two endpoints; true when the request was answered or cancelled. aHeaders: the request head
    // (the body of a token POST is read from the connection, bounded by MaxBodySize).
    bool DoProcessHTTP(TjovWSConnectionServer* aConnection, TStringList* aHeaders);

    // The bearer token of an "Authorization: " line or the "authorization=" form; none: false.
    bool IsOAuth2TokenValid(TjovWSConnection* aConnection, TStringList* aHeaders);
    // An unexpired access token issued by this component; expired records are dropped on the way.
    bool IsOAuth2TokenValid(TjovWSConnection* aConnection, const std::string& aToken);

    TjovOAuth2BeforeRequestEvent OnOAuth2BeforeRequest;
    TjovOAuth2BeforeDispatchPageEvent OnOAuth2BeforeDispatchPage;
    TjovOAuth2AuthenticationEvent OnOAuth2Authentication;
    TjovOAuth2AfterTokenEvent OnOAuth2AfterAccessToken;
    TjovOAuth2AfterTokenEvent OnOAuth2AfterRefreshToken;
    TjovOAuth2AfterValidateAccessTokenEvent OnOAuth2AfterValidateAccessToken;

protected:
    // The steps of DoProcessHTTP; false: answered 404 by the caller.
    virtual bool DoAuthorization(TjovWSConnectionServer* aConnection, const std::string& aQuery);
    virtual bool DoSignIn(TjovWSConnectionServer* aConnection, const std::string& aBody);
    // aHeaders: the request head, for the client's Basic credentials.
    virtual bool DoToken(TjovWSConnectionServer* aConnection, TStringList* aHeaders,
                         const std::string& aBody);

    // The client of a token request, by HTTP Basic or by the body's client_id and client_secret (RFC 6749
    // 2.3.1); aApp is left empty when the answer is an error.
    TjovOAuth2TokenReply AuthenticateClient(TStringList* aHeaders, const TjovQueryPairs& aPairs,
                                            TjovHTTPOAuthAppPtr& aApp);
    // Under the request queue's lock; aApp is the authenticated client.
    TjovOAuth2TokenReply AccessTokenResponse(const TjovQueryPairs& aPairs, const TjovHTTPOAuthAppPtr& aApp,
                                             TjovHTTPOAuth2RequestPtr& aRequest);
    TjovOAuth2TokenReply RefreshTokenResponse(const TjovQueryPairs& aPairs, const TjovHTTPOAuthAppPtr& aApp,
                                              TjovHTTPOAuth2RequestPtr& aRequest);
    // New access and refresh tokens for the request, with their expiries.
    void IssueTokens(TjovHTTPOAuth2Request& aRequest);
    // Drops pending records past their time, and records whose access and refresh tokens are both dead.
    void PurgePending();
    // The announced number of body octets that follow the head in the input buffer, waiting for them up to
    // a few seconds; false when they do not come.
    bool ReadRequestBody(TjovWSConnectionServer* aConnection, size_t aLength, std::string& aBody);
    // The sign-in page resource; empty when it is missing.
    virtual std::string SignInPage();

private:
    std::unique_ptr<TjovHTTPOAuth2Server_Options> FOAuth2Options;
    std::mutex FRequestsLock;
    std::unique_ptr<TjovHTTPOAuth2Requests> FRequests;
};

// Installs the component's endpoints and token check in the WebSocket-and-HTTP server's hooks.
void InstallOAuth2ServerHooks();

} // namespace jov
