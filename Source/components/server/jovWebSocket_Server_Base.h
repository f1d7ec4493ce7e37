// The option classes that the WebSocket-and-HTTP server component publishes: connection and file options,
// origins, authentication with its schemes and token links, the fall-back transports, HTTP/2, the thread
// pool, the completion-port model and the load balancer. Each is owned by the component, whose setters
// copy into the existing object (Assign).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Objects.h"
#include "StringList.h"
#include "jovNetStack.h"
#include "jovWebSocket_Classes.h"
#include "jovWebSocket_Classes_Net.h"
#include "jovWebSocket_Types.h"

namespace jov {

class TjovHTTPComponentServer_JWT;

// ---- connection options ----

inline constexpr int32_t WSDefaultWriteTimeOut = 30000;
inline constexpr int64_t WSDefaultMaxQueueSize = 16 * 1024 * 1024;

class TjovWSOptionsServer : public TPersistent {
public:
    // Copies everything but WriteTimeOut from another TjovWSOptionsServer; ReadTimeOut goes through its
    // reader, so a source holding 0 gives 1.
    void Assign(TPersistent* Source) override;

    bool CleanDisconnect = false;
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
    // Serve the built-in ".html" and ".css" files.
    bool HTMLFiles = false;
    // Serve the built-in ".js" files.
    bool JavascriptFiles = true;
    bool RaiseDisconnectExceptions = true;
    bool ValidateUTF8 = false;
    // Milliseconds a send may make no progress before the connection ends (the socket's send time-out);
    // 0 or less: WSDefaultWriteTimeOut, so that a peer that stops reading never holds a thread for good.
    int32_t WriteTimeOut = 0;
    // Octets of writes a connection may hold for a peer that reads slower than they come (beyond the one
    // being sent); past it the connection ends. 0 or less: no bound.
    int64_t MaxQueueSize = WSDefaultMaxQueueSize;

    // Milliseconds of quiet that end a request, and the wait of each read. A stored value of 0 or less
    // is no usable wait: reading it stores 1 and gives 1. Connection threads read it while the owner may
    // set it, hence the atomic.
    int32_t ReadTimeOut() const;
    void SetReadTimeOut(int32_t AValue) { FReadTimeOut.store(AValue); }

private:
    mutable std::atomic<int32_t> FReadTimeOut{10};
};

// ---- origins ----

class TjovWSSecurity_Options : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    // Empty: every origin passes; otherwise a comma list of masks.
    std::string OriginsAllowed;
};

// ---- authentication ----

namespace detail {
// Holds a link to a component owned elsewhere and drops it when that component is freed. An option object
// is no component and cannot be told itself, so it keeps one of these for each link; whoever owns the
// option object has nothing to forward.
class TjovWSComponentLink : public TComponent {
public:
    TjovWSComponentLink() : TComponent(nullptr) {}

    // Connection threads read the link while the owner's thread may clear it.
    TComponent* Target() const { return FTarget.load(); }
    void SetTarget(TComponent* AValue);

    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    std::atomic<TComponent*> FTarget{nullptr};
};
} // namespace detail

// The "/jov/auth/url/" scheme; on by default on a server.
class TjovWSAuthenticationServer_URL : public TjovWSAuthentication_URL {
public:
    TjovWSAuthenticationServer_URL() { Enabled = true; }
};

// The session request and the "/jov/auth/session/" scheme; on by default on a server.
class TjovWSAuthenticationServer_Session : public TjovWSAuthentication_Session {
public:
    TjovWSAuthenticationServer_Session() { Enabled = true; }
};

// "Authorization: Basic".
class TjovWSAuthenticationServer_Basic : public TjovWSAuthentication_Basic {};

// The JWT server component that checks bearer tokens; owned elsewhere, cleared when it is freed.
class TjovWSAuthenticationServer_JWT : public TPersistent {
public:
    TjovWSAuthenticationServer_JWT();
    ~TjovWSAuthenticationServer_JWT() override;

    // Copies the link from another TjovWSAuthenticationServer_JWT.
    void Assign(TPersistent* Source) override;

    TjovHTTPComponentServer_JWT* JWT() const;
    void SetJWT(TjovHTTPComponentServer_JWT* AValue);

private:
    TOwned<detail::TjovWSComponentLink> FLink;
};

// The OAuth 2 server component that checks bearer tokens; owned elsewhere, cleared when it is freed.
// Held as a component until that component's class exists in this library.
class TjovWSAuthenticationServer_OAuth : public TPersistent {
public:
    TjovWSAuthenticationServer_OAuth();
    ~TjovWSAuthenticationServer_OAuth() override;

    // Copies the link from another TjovWSAuthenticationServer_OAuth.
    void Assign(TPersistent* Source) override;

    TComponent* OAuth2() const { return FLink->Target(); }
    void SetOAuth2(TComponent* AValue) { FLink->SetTarget(AValue); }

private:
    TOwned<detail::TjovWSComponentLink> FLink;
};

class TjovWSAuthenticationServer_Options : public TjovWSAuthentication_Options {
public:
    TjovWSAuthenticationServer_Options();
    ~TjovWSAuthenticationServer_Options() override;

    // From another TjovWSAuthenticationServer_Options: Enabled, AllowNonAuth, AuthUsers, the URL, Session
    // and Basic switches and the JWT and OAuth links. From a plain authentication options object: Enabled.
    void Assign(TPersistent* Source) override;

    // Admit upgrade requests that fail authentication.
    bool AllowNonAuth = false;

    // The user names and passwords the built-in check accepts, one name=value line each.
    TStringList* AuthUsers() const { return FAuthUsers.get(); }
    void SetAuthUsers(TStrings* AValue) { FAuthUsers->Assign(AValue); }

    TjovWSAuthenticationServer_URL* URL() const { return FURL.get(); }
    void SetURL(TjovWSAuthenticationServer_URL* AValue) { FURL->Assign(AValue); }
    TjovWSAuthenticationServer_Session* Session() const { return FSession.get(); }
    void SetSession(TjovWSAuthenticationServer_Session* AValue) { FSession->Assign(AValue); }
    TjovWSAuthenticationServer_Basic* Basic() const { return FBasic.get(); }
    void SetBasic(TjovWSAuthenticationServer_Basic* AValue) { FBasic->Assign(AValue); }
    TjovWSAuthenticationServer_JWT* JWT() const { return FJWT.get(); }
    void SetJWT(TjovWSAuthenticationServer_JWT* AValue) { FJWT->Assign(AValue); }
    TjovWSAuthenticationServer_OAuth* OAuth() const { return FOAuth.get(); }
    void SetOAuth(TjovWSAuthenticationServer_OAuth* AValue) { FOAuth->Assign(AValue); }

private:
    TOwned<TStringList> FAuthUsers;
    TOwned<TjovWSAuthenticationServer_URL> FURL;
    TOwned<TjovWSAuthenticationServer_Session> FSession;
    TOwned<TjovWSAuthenticationServer_Basic> FBasic;
    TOwned<TjovWSAuthenticationServer_JWT> FJWT;
    TOwned<TjovWSAuthenticationServer_OAuth> FOAuth;
};

// ---- fall-backs ----

// The Flash socket-policy answer.
class TjovWSFallBack_Flash : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    std::string Domain = "*";
    bool Enabled = false;
    std::string Ports = "*";
};

class TjovWSFallBack_SSE : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    bool Enabled = false;
    // Milliseconds a browser waits before it reconnects.
    int32_t Retry = 3000;
};

class TjovWSFallBack_Options : public TPersistent {
public:
    TjovWSFallBack_Options();
    ~TjovWSFallBack_Options() override;

    // Copies the Flash and Server-Sent-Events parts from another TjovWSFallBack_Options.
    void Assign(TPersistent* Source) override;

    TjovWSFallBack_Flash* Flash() const { return FFlash.get(); }
    void SetFlash(TjovWSFallBack_Flash* AValue) { FFlash->Assign(AValue); }
    TjovWSFallBack_SSE* ServerSentEvents() const { return FServerSentEvents.get(); }
    void SetServerSentEvents(TjovWSFallBack_SSE* AValue) { FServerSentEvents->Assign(AValue); }

private:
    TOwned<TjovWSFallBack_Flash> FFlash;
    TOwned<TjovWSFallBack_SSE> FServerSentEvents;
};

// ---- HTTP/2 ----

class TjovWSHTTP2AlternateService : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    // Announce the TLS port as an HTTP/2 alternative on TLS connections.
    bool Enabled = true;
};

// Whether HTTP/2 connections raise the component's connect and disconnect events.
class TjovHTTP2ServerEvents : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    bool OnConnect = false;
    bool OnDisconnect = false;
};

// The values the server announces in its SETTINGS frame.
class TjovHTTP2ServerSettings : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    bool EnablePush = true;
    int32_t HeaderTableSize = 4096;
    int32_t InitialWindowSize = 65535;
    // Bounded by default: 2147483647 would switch the limit off and let one peer open streams without end.
    int32_t MaxConcurrentStreams = 100;
    int32_t MaxFrameSize = 16384;
    // Octets of decoded headers per request; bounded for the same reason.
    int32_t MaxHeaderListSize = 65536;
    // Public, not stored.
    bool EnableConnectProtocol = false;
};

class TjovWSHTTP2Server_Options : public TPersistent {
public:
    TjovWSHTTP2Server_Options();
    ~TjovWSHTTP2Server_Options() override;

    // Copies Enabled and the Settings from another TjovWSHTTP2Server_Options; AltSvc and Events are
    // copied only through their own setters.
    void Assign(TPersistent* Source) override;

    bool Enabled = false;

    TjovWSHTTP2AlternateService* AltSvc() const { return FAltSvc.get(); }
    void SetAltSvc(TjovWSHTTP2AlternateService* AValue) { FAltSvc->Assign(AValue); }
    TjovHTTP2ServerEvents* Events() const { return FEvents.get(); }
    void SetEvents(TjovHTTP2ServerEvents* AValue) { FEvents->Assign(AValue); }
    TjovHTTP2ServerSettings* Settings() const { return FSettings.get(); }
    void SetSettings(TjovHTTP2ServerSettings* AValue) { FSettings->Assign(AValue); }

private:
    TOwned<TjovWSHTTP2AlternateService> FAltSvc;
    TOwned<TjovHTTP2ServerEvents> FEvents;
    TOwned<TjovHTTP2ServerSettings> FSettings;
};

// ---- schedulers ----

// Handed to the pool scheduler when the server starts.
class TjovWSThreadPool_Options : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    // 0: no limit.
    int32_t MaxThreads = 0;
    int32_t PoolSize = 32;
};

class TjovWSIOHandler_IOCP_Options : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    int32_t IOCPThreads = 8;
    int32_t WorkOpThreads = 32;
    // Milliseconds.
    int32_t TimeOut = 10000;
};

class TjovWSIOHandler_Options : public TPersistent {
public:
    TjovWSIOHandler_Options();
    ~TjovWSIOHandler_Options() override;

    // Copies IOHandlerType and the three completion-port values from another TjovWSIOHandler_Options.
    void Assign(TPersistent* Source) override;

    TwsIOHandler IOHandlerType = iohDefault;

    TjovWSIOHandler_IOCP_Options* IOCP() const { return FIOCP.get(); }
    void SetIOCP(TjovWSIOHandler_IOCP_Options* AValue) { FIOCP->Assign(AValue); }

private:
    TOwned<TjovWSIOHandler_IOCP_Options> FIOCP;
};

// ---- load balancer ----

class TjovWSLoadBalancerServer_Options : public TPersistent {
public:
    TjovWSLoadBalancerServer_Options();
    ~TjovWSLoadBalancerServer_Options() override;

    // Copies all nine values from another TjovWSLoadBalancerServer_Options, so the component's
    // LoadBalancer setter can copy into its own object.
    void Assign(TPersistent* Source) override;

    bool AutoRegisterBindings = false;
    // Seconds between reconnect attempts of the link; 0: no reconnect.
    int32_t AutoRestart = 0;
    bool Enabled = false;
    std::string Host;
    int32_t Port = 0;
    // This server's identity towards the load balancer.
    std::string Guid;
    // Presented by the link as a bearer token on its upgrade request; empty: no link is made.
    std::string Secret;
    // The link speaks TLS (its certificate checks are the link's TLSOptions).
    bool TLS = false;

    // Addresses announced besides the bindings, one scheme://host:port a line.
    TStringList* Bindings() const { return FBindings.get(); }
    void SetBindings(TStrings* AValue) { FBindings->Assign(AValue); }

private:
    TOwned<TStringList> FBindings;
};

// ==== handshake and authentication =======================================================================
// The server side of one connection: the parse of the upgrade request (RFC 6455 and draft 76), the 101
// replies, subprotocol, origin and extension checks, and the authentication chain with its schemes and
// the server's list of session identifiers.

class TNetContext;

// How a connection was authenticated.
enum TwsAuthentication { authNone, authSession, authURL, authBasic, authOAuth2, authJWT };

// One per server connection, made on first use. Touched by the connection's own thread only, apart
// from SessionID, which is made once under a lock.
class TjovWSConnectionAuthentication : public TObject {
public:
    bool Authenticated = false;
    TwsAuthentication AuthType = authNone;
    std::string User;
    std::string Password;

    // Made on first read (32 upper-case hexadecimal digits from the kernel's random source) and kept.
    std::string SessionID();
    void SetSessionID(const std::string& AValue);

private:
    std::mutex FLock;
    std::string FSessionID;
};

// The parsed upgrade request.
class TjovWSHandShakeServer_Base : public TjovWSHandshake {
public:
    // Parses a plain list of lines: a line is classified by containing a prefix anywhere (no case); the
    // draft-76 keys are not known here, so Sec-WebSocket-Key is required.
    explicit TjovWSHandShakeServer_Base(const TStrings& aHeaders);
    ~TjovWSHandShakeServer_Base() override = default;

    std::string Get;
    std::string Host;
    std::string Origin;
    std::string Key;
    std::string Version;
    std::string Key1;
    std::string Key2;
    // The 8 octets after a draft-76 head, as upper-case hexadecimal text.
    std::string Key3;

    bool IsConnection = false;
    bool IsGET = false;
    bool IsHost = false;
    bool IsKey = false;
    bool IsOrigin = false;
    bool IsProtocols = false;
    bool IsUpgrade = false;
    bool IsVersion = false;
    bool IsExtensions = false;
    bool IsKey1 = false;
    bool IsKey2 = false;

    TwsSpecification Specification() const { return Key1.empty() ? spRFC6455 : spHixie76; }

protected:
    TjovWSHandShakeServer_Base() = default;
    // Classifies and checks one line; AStartsWith: by prefix (the server's parse), else by containing it.
    void ParseLine(const std::string& ALine, bool AStartsWith, bool ADraft76Keys);
};

// A request refused with an HTTP answer before the connection closes: the status (400, 414, 426, 431,
// 505) and, for 426, the line that names the version this server speaks.
class TjovWSRequestRefused : public TjovWSException {
public:
    TjovWSRequestRefused(int aStatus, const std::string& aMessage, std::string aExtraLine = {})
        : TjovWSException(aMessage), Status(aStatus), ExtraLine(std::move(aExtraLine)) {}
    int Status;
    std::string ExtraLine;
};

// The parse the server uses: the head split into fields by the library's one request-head parser, then
// the upgrade's own rules on those fields. Version 13 needs GET over HTTP/1.1 or later, one Host, an Upgrade
// list naming "websocket", a Connection list naming "Upgrade", exactly one Sec-WebSocket-Key of 16 octets
// in base64 and a Sec-WebSocket-Version; a missing or malformed one is refused with 400, another version
// with 426 and "Sec-WebSocket-Version: 13". A head with the draft-76 keys and no Sec-WebSocket-Key is the
// older handshake, and Key3 comes from the octets that follow the head.
class TjovWSHandShakeServer : public TjovWSHandShakeServer_Base {
public:
    // Key3 is taken from the first 8 octets that follow the head in the connection's input (the dispatcher
    // leaves them there), waiting for them up to aKey3TimeOut ms; without them the request is refused.
    // Refusals raise TjovWSRequestRefused with the texts of the base parse.
    TjovWSHandShakeServer(TjovWSConnection_Net* aConnection, const TNetHeaderList& aHeaders,
                          int32_t aKey3TimeOut = 2000);
};

class TjovWSConnectionServer;

using TjovWSAuthenticationEvent = std::function<void(TjovWSConnection* Connection, const std::string& aUser,
                                                     const std::string& aPassword, bool& Authenticated)>;
using TjovWSUnknownAuthenticationEvent =
    std::function<void(TjovWSConnection* Connection, const std::string& AuthType, const std::string& AuthData,
                       std::string& aUser, std::string& aPassword, bool& Authenticated)>;

// The server side of one connection.
class TjovWSConnectionServer : public TjovWSConnection_Net {
public:
    TjovWSConnectionServer();
    ~TjovWSConnectionServer() override;

    // (The narrow members come first, in the word the base leaves after its last, and the flags last:
    // mixed, their holes made every connection of a large server a size class larger.)
    // Copied from the server at connect.
    TNetIPVersion IPVersion = Net_IPv4;
    // Used by the dispatcher.
    std::atomic<int32_t> ReadCount{0};
    std::atomic<int32_t> ReadStartSSLCount{0};
    // HTTP/2 requests of this connection whose handler runs on another thread.
    std::atomic<int32_t> HTTP2Jobs{0};
    // How long the handshake waits for the 8 octets after a draft-76 head.
    int32_t Key3TimeOut = 2000;
    // 1000 at creation: a refused request is dropped without a reply. Any other code: the handshake
    // completes and the connection is closed with that code, without raising its connect event.
    std::atomic<int32_t> AuthenticationCloseCode{1000};
    void SetAuthenticationCloseCode(int32_t aCloseCode) { AuthenticationCloseCode.store(aCloseCode); }
    // Copied from the server at connect.
    std::string ServerOriginsAllowed;
    // The socket context that carries the connection; not owned.
    std::atomic<TNetContext*> Context{nullptr};

    // Made by DoHandshake; nullptr before.
    TjovWSHandShakeServer* HandShake() const { return FHandShake.get(); }
    // Made on first use.
    TjovWSConnectionAuthentication* Authentication();
    bool HasAuthentication() const { return FAuthentication != nullptr; }

    // The server installs its own handler here when authentication is on.
    TjovWSAuthenticationEvent OnAuthentication;

    // An HTTP 200 reply with the text as its body.
    void SendResponseHTTP(const std::string& aContent, const std::string& aContentType);

    // ---- virtual operations ----
    virtual void ValidateOrigin();
    virtual void ReadExtensions();
    // For transports without a handshake: the first item of the Protocol list that the URL contains.
    virtual void SelectProtocolFromURL();
    // OnAuthentication with the record's User and Password, starting from its current answer.
    virtual void DoAuthentication();

    // "user:password", split at ":" into exactly two parts, else not authenticated.
    bool AuthenticateBasic(const std::string& aText);
    // A request target /jov/auth/url/<user>/<password>.
    bool AuthenticateURL(const std::string& aPath);
    // A request target /jov/req/auth/session/<user>/<password>: the session identifier in a 200 reply,
    // or 404.
    void DoSessionRequest(const std::string& aPath);
    // Answers a refused request with its status (and a line such as the version this server speaks); the
    // caller closes the connection after it.
    void SendRefusal(int aStatus, const std::string& aExtraLine = {});

    // The subprotocol chosen from the client's offer and the server's list held in Protocol.
    std::string NegotiateProtocol();
    void CheckOrigin();

    // Parses, checks, replies and enables the connection. Raises TjovWSException when the request cannot
    // be answered; the connection stays not enabled then.
    void DoHandshake() override;
    void SetTransport(TwsTransport AValue) override;

protected:
    std::string GetURL() override;

private:
    TOwned<TjovWSHandShakeServer> FHandShake;
    TOwned<TjovWSConnectionAuthentication> FAuthentication;
    std::string FURL;

public:
    // Copied from the server at connect.
    std::atomic<bool> ServerSSL{false};
    // Set by the heart-beat pass.
    std::atomic<bool> CustomHeartBeat{false};

private:
    bool FURLRead = false;
};

// The server's identifiers handed out by session requests. Each is good for one upgrade request and
// expires after Lifetime seconds. Safe to use from every connection thread.
class TjovWSSessionIDList : public TObject {
public:
    // Seconds an entry stays usable.
    std::atomic<int32_t> Lifetime{300};
    // Entries kept at most; the oldest goes first.
    std::atomic<int32_t> MaxEntries{10000};

    // Adds the entry unless one with that identifier exists.
    void Add(const std::string& aSessionID, const std::string& aUser, const std::string& aPassword);
    // When an unexpired entry of that identifier exists: its user and password, and the entry is deleted.
    bool Take(const std::string& aSessionID, std::string& aUser, std::string& aPassword);
    bool Contains(const std::string& aSessionID);
    int Count();
    void Clear();

private:
    struct TEntry {
        std::string SessionID;
        std::string User;
        std::string Password;
        int64_t Expires;
    };
    void Purge(int64_t ANow);

    std::mutex FLock;
    std::vector<TEntry> FEntries;
};

// The OAuth 2 step of the chain: installed by the OAuth 2 unit. Until then the step is skipped, as if
// no OAuth 2 component were linked.
using TjovWSOAuth2TokenCheck = bool (*)(TComponent* aOAuth2, TjovWSConnection* aConnection,
                                        TStringList* aHeaders);
void SetWSOAuth2TokenCheck(TjovWSOAuth2TokenCheck aCheck);
TjovWSOAuth2TokenCheck GetWSOAuth2TokenCheck();

// The authentication chain of the server component: it holds the server's events and session list and
// reads the component's authentication options.
class TjovWSServerAuthenticator : public TObject {
public:
    explicit TjovWSServerAuthenticator(TjovWSAuthenticationServer_Options* aOptions) : Options(aOptions) {}

    // The component's options; not owned.
    TjovWSAuthenticationServer_Options* Options;
    // The server's events.
    TjovWSAuthenticationEvent OnAuthentication;
    TjovWSUnknownAuthenticationEvent OnUnknownAuthentication;

    TjovWSSessionIDList* SessionIDList() { return &FSessionIDList; }

    // Installs the server's check as the connection's OnAuthentication (when authentication is on).
    void InstallHandler(TjovWSConnectionServer* aConnection);
    // The server's check: AuthUsers (compared in constant time), then OnAuthentication; a session
    // request that passes adds its identifier to the session list.
    void OnServerAuthenticationEvent(TjovWSConnection* Connection, const std::string& aUser,
                                     const std::string& aPassword, bool& Authenticated);
    // Runs the chain on the upgrade request in the connection's HeadersRequest; the answer.
    bool Authenticate(TjovWSConnectionServer* aConnection);
    // Authenticate, then the refusal: with the close code at 1000 the request headers are cleared and
    // "Authentication Denied" is raised; with another code the request goes on to the handshake.
    void AuthenticateOrRefuse(TjovWSConnectionServer* aConnection);

private:
    bool AuthenticateSession(TjovWSConnectionServer* aConnection, const std::string& aPath);

    TjovWSSessionIDList FSessionIDList;
};

inline constexpr const char* RSWSAuthenticationDenied = "Authentication Denied";

} // namespace jov
