// The WebSocket client: its option objects, the client connection that writes the upgrade request (HTTP/1.1)
// or the extended CONNECT (over HTTP/2) and checks the server's answer, the parser of the 101 reply, and the
// client component.
//
// Threads: the connection is written by the thread that connects (the upgrade request) and by any writer
// afterwards; the handshake answer and every frame are read on the TCP client's read thread, which calls
// ReadData.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jovNetTCPConnection.h"
#include "jovWebSocket_Classes.h"
#include "jovWebSocket_Classes_Net.h"
#include "jovWebSocket_Types.h"

namespace jov {

class TjovHTTPComponentClient_JWT;
class TjovHTTPComponentClient_OAuth;
class TjovHTTP2_Frame;

// ---- client options ----

// Largest 101 reply head read by default (status line, fields and the empty line).
inline constexpr int32_t WSClientDefaultMaxHandshakeSize = 64 * 1024;

class TjovWSOptionsClient : public TPersistent {
public:
    // Copies every field from another TjovWSOptionsClient.
    void Assign(TPersistent* Source) override;

    bool CleanDisconnect = false;
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
    // Sent as Origin; empty sends the host.
    std::string Origin;
    bool RaiseDisconnectExceptions = true;
    bool ValidateUTF8 = false;
    // Octets the server's handshake answer may take; past it the handshake fails. 0 or less: the default.
    int32_t MaxHandshakeSize = WSClientDefaultMaxHandshakeSize;

    // The request path with its query. Reading puts a "/" in front of a stored text that does not begin
    // with one, and stores that form.
    std::string Parameters() const;
    void SetParameters(const std::string& AValue);

private:
    mutable std::string FParameters;
};

class TjovWSAuthenticationClient_Session : public TjovWSAuthentication_Session {
public:
    void Assign(TPersistent* Source) override;
    // What the session request answered.
    std::string ID;
    std::string Extensions;
    std::string Protocols;
};

class TjovWSAuthenticationClient_URL : public TjovWSAuthentication_URL {
public:
    TjovWSAuthenticationClient_URL() { Enabled = true; }
    void Assign(TPersistent* Source) override;
};

class TjovWSAuthenticationClient_Basic : public TjovWSAuthentication_Basic {
public:
    void Assign(TPersistent* Source) override;
};

class TjovWSAuthenticationClient_Token : public TjovWSAuthentication_Token {
public:
    void Assign(TPersistent* Source) override;
    // The components that deliver the token; owned elsewhere (the component clears them when they go).
    TjovHTTPComponentClient_JWT* JWT = nullptr;
    TjovHTTPComponentClient_OAuth* OAuth = nullptr;
};

class TjovWSAuthenticationClient_Options : public TjovWSAuthentication_Options {
public:
    TjovWSAuthenticationClient_Options();
    ~TjovWSAuthenticationClient_Options() override;
    // Copies Enabled, User, Password and the four sub-objects.
    void Assign(TPersistent* Source) override;

    TjovWSAuthenticationClient_URL* URL() const { return FURL.get(); }
    void SetURL(TjovWSAuthenticationClient_URL* AValue) { FURL->Assign(AValue); }
    TjovWSAuthenticationClient_Session* Session() const { return FSession.get(); }
    void SetSession(TjovWSAuthenticationClient_Session* AValue) { FSession->Assign(AValue); }
    TjovWSAuthenticationClient_Basic* Basic() const { return FBasic.get(); }
    void SetBasic(TjovWSAuthenticationClient_Basic* AValue) { FBasic->Assign(AValue); }
    TjovWSAuthenticationClient_Token* Token() const { return FToken.get(); }
    void SetToken(TjovWSAuthenticationClient_Token* AValue) { FToken->Assign(AValue); }

    std::string User;
    std::string Password;

private:
    TOwned<TjovWSAuthenticationClient_URL> FURL;
    TOwned<TjovWSAuthenticationClient_Session> FSession;
    TOwned<TjovWSAuthenticationClient_Basic> FBasic;
    TOwned<TjovWSAuthenticationClient_Token> FToken;
};

// ---- handshake ----

inline constexpr const char* RSWSClientSwitchingProtocols = "Error Decoding Header: Switching Protocols";
inline constexpr const char* RSWSClientUpgrade = "Error Decoding Header: Upgrade";
inline constexpr const char* RSWSClientInvalidAcceptKey = "Handshake Error: Invalid Accept Key";
inline constexpr const char* RSWSClientProtocolNotSupported = "Protocol not supported %s.";
inline constexpr const char* RSWSClientConnectNotEnabled =
    "Error reading Frame Settings: connect is not enabled.";
inline constexpr const char* RSWSClientStatusNot200 = "Error reading Frame Headers: status <> 200";
inline constexpr const char* RSWSClientInvalidFrameType = "Invalid Frame Type.";
inline constexpr const char* RSWSClientHandshakeTooLarge =
    "Handshake Error: reply head larger than %d octets";
inline constexpr const char* RSWSClientMalformedReply = "Handshake Error: malformed reply header";
inline constexpr const char* RSWSClientExtensionNotOffered = "Handshake Error: extension not offered %s.";
inline constexpr const char* RSWSClientInvalidSetting = "Invalid character in %s";
inline constexpr const char* RSWSClientClosedInHandshake = "Handshake Error: connection closed by the server";
inline constexpr const char* RSWSClientStreamEnded = "HTTP/2 stream ended by the server";
inline constexpr const char* RSWSClientStreamReset = "HTTP/2 stream reset by the server (error %d)";
inline constexpr const char* RSWSClientGoAway = "HTTP/2 connection ended by the server (GOAWAY, error %d)";

// The server's 101 reply, parsed once: its status line and its fields (name and trimmed value).
class TjovWSHandShakeClient : public TjovWSHandshake {
public:
    // Parses AHeaders (one received line each, without line ends; the status line first) at once; a reply
    // that is no 101 upgrade raises.
    TjovWSHandShakeClient(TNetTCPConnection* AConnection, TStrings* AHeaders);
    ~TjovWSHandShakeClient() override;

    // Sec-WebSocket-Accept ("" without one).
    const std::string& Accept() const { return FAccept; }
    // The status line as received.
    const std::string& StatusLine() const { return FStatusLine; }
    int32_t StatusCode() const { return FStatusCode; }
    TNetTCPConnection* TCPConnection() const { return FTCPConnection; }

private:
    std::string FAccept;
    std::string FStatusLine;
    int32_t FStatusCode = 0;
    TNetTCPConnection* FTCPConnection = nullptr;
};

// ---- the client connection ----

using TjovWSClientBeforeDisconnectEvent = std::function<void(TObject* Sender, int32_t Code)>;

class TjovWSConnectionClient : public TjovWSConnection_Net {
public:
    TjovWSConnectionClient();
    ~TjovWSConnectionClient() override;

    // The server's host and port, as the request names them.
    std::string Host;
    int32_t Port = 80;

    TjovWSOptionsClient* Options() const { return FOptions.get(); }
    void SetOptions(TjovWSOptionsClient* AValue) { FOptions->Assign(AValue); }
    TjovWSAuthenticationClient_Options* Authentication() const { return FAuthentication.get(); }
    void SetAuthentication(TjovWSAuthenticationClient_Options* AValue) { FAuthentication->Assign(AValue); }

    // The protocol TLS negotiated by ALPN ("" without TLS or without ALPN).
    std::string ALPNProtocol() { return GetALPNProtocol(); }
    // The Sec-WebSocket-Key sent (empty before the request).
    std::string Key() const { return FKey; }
    // The parsed reply (nullptr before it arrived, and over HTTP/2).
    TjovWSHandShakeClient* Handshake() const { return FHandshake.get(); }
    // The stream of the extended CONNECT over HTTP/2 (0 before it, and over HTTP/1.1).
    uint32_t HTTP2StreamIdentifier() const { return FH2Stream.load(); }

    // Fires once the connection is enabled (handshake done, or at once for raw TCP).
    TNotifyEvent OnEnabled;
    // Fires once, before the first close or disconnect of this connection.
    TjovWSClientBeforeDisconnectEvent OnBeforeDisconnect;

    // Binds the TCP connection and starts the exchange by transport: raw TCP is enabled at once; RFC 8441,
    // when TLS negotiated "h2", sends the client preface and its SETTINGS and waits for the server's (else
    // it falls back to the upgrade request); every other transport writes the upgrade request. Then the
    // TCP client's read step calls ReadData(false), whose errors are the component's to report.
    virtual void DoInitialize(TNetTCPConnection* AConnection);

    // ---- virtual operations ----
    // Reads the HTTP/2 frames that arrived before the connection is enabled.
    virtual void ReadHTTP2Handshake();
    // Builds the extended CONNECT's header list and sends it on a new stream.
    virtual void WriteHTTP2Handshake();
    // The extensions take over the reply's Sec-WebSocket-Extensions.
    virtual void DecodeHandshakeExtensions();

    void DoClose(int32_t aCode) override;
    void DoDisconnect(const std::string& AMsg, int32_t ACode) override;
    // Reads the server's answer; the read step calls it until the connection is enabled.
    void DoHandshake() override;
    // Over HTTP/2 the frames are taken out of the stream's DATA frames first.
    void ReadData(bool AMaskRequired) override;

    // ---- transport primitives (over HTTP/2 they go through the stream) ----
    int64_t GetInputSize() override;
    int64_t ReadBytes(TNetBytes& VBytes, int64_t ACount) override;
    void WriteBytes(const TNetBytes& ABytes) override;
    void DisconnectPeer() override;
    void DiscardInput() override;

protected:
    std::string GetURL() override;
    virtual std::string GetALPNProtocol();
    // 16 random octets in standard Base64; stored in FKey.
    virtual std::string GenerateKey();
    // The HTTP/1.1 upgrade request.
    virtual void WriteHandshake();
    // The reply's protocol is one of the list sent (raises otherwise).
    virtual void CheckProtocol(const std::string& AProtocol);

    const uint8_t* PeekInput(int64_t& VCount) override;
    void ConsumeInput(int64_t ACount) override;

private:
    // Fires OnBeforeDisconnect the first time.
    void FireBeforeDisconnect(int32_t ACode);
    // The handshake's common tail: protocol, extensions, Enabled and OnEnabled.
    void EnableConnection();
    // The value of a header built from settings: CR, LF or NUL raise, naming AWhat.
    static const std::string& CheckHeaderValue(const std::string& AValue, const char* AWhat);
    // "host" or "host:port" (the port left out for 80 and 443).
    std::string HostHeader() const;
    // The Authorization values of the enabled schemes, Basic first.
    std::vector<std::string> AuthorizationValues() const;
    // Collects the reply head out of the transport's input; True once the empty line is in.
    bool CollectReplyHead();
    // HTTP/2: makes the frame objects (readers and writers) for the stream.
    void SetUpHTTP2();
    void HTTP2Write(const uint8_t* AData, size_t ACount);
    // Writes to the TCP transport, in pieces under the TCP client's lock.
    void TransportWrite(const TNetBytes& ABytes);
    // Pulls what arrived on the socket through the HTTP/2 reader.
    void PumpHTTP2();
    // This thread may touch the transport's input: the TCP client's read thread (or no such thread).
    bool OnClientReadThread() const;
    // Ends our half of the HTTP/2 stream and the session (once).
    void EndHTTP2Stream();
    // Notes the names of the extensions offered by the lines of AHeaders from AFrom on.
    void NoteOfferedExtensions(TStrings& AHeaders, int AFrom);

    TOwned<TjovWSOptionsClient> FOptions;
    TOwned<TjovWSAuthenticationClient_Options> FAuthentication;
    std::atomic<bool> FBeforeDisconnect{false};
    std::string FKey;
    TOwned<TjovWSHandShakeClient> FHandshake;
    // The reply head collected so far.
    std::string FReplyHead;
    // The extension names offered, and the server's answer.
    std::vector<std::string> FOfferedExtensions;
    std::string FReplyExtensions;

    // ---- HTTP/2 (RFC 8441) ----
    TOwned<TjovHTTP2_Frame> FH2Read;
    TOwned<TjovHTTP2_Frame> FH2Write;
    std::atomic<uint32_t> FH2Stream{0};
    bool FH2SettingsSeen = false;
    // The server ended the stream.
    bool FH2PeerEnded = false;
    // Our half has ended.
    bool FH2Ended = false;
    // The stream's DATA octets not read yet by the frame reader.
    TNetBytes FH2Input;
    size_t FH2InputPos = 0;
    // Serializes the HTTP/2 writer (the read thread answers PINGs and window updates meanwhile).
    std::recursive_mutex FH2WriteLock;
};

} // namespace jov

// ---- client component ----

#include <chrono>

#include "Threads.h"
#include "jovHTTP_Classes.h"
#include "jovTCP_Client.h"
#include "jovWebSocket_Server.h"

namespace jov {

class TjovNetHTTP;
class TjovWSNetLogFileClient;
class TNetInterceptThrottler;
class TNetIOHandlerStack;
class TNetConnectThroughHttpProxy;
class TNetSocksInfo;
class TNetSSLIOHandlerSocketBase;
class TNetX509;
class TjovWSClient;

inline constexpr const char* RSWSClientHeartBeatTimeout = "HeartBeat Timeout exceeded.";
inline constexpr const char* RSWSClientTokenEmpty = "Token is empty";
inline constexpr const char* RSWSClientOAuthError = "OAuth Error";
inline constexpr const char* RSWSClientJWTError = "JWT Error";
inline constexpr const char* RSWSClientCredentialsCRLF = "Credentials must not hold CR or LF.";
inline constexpr const char* RSWSClientSessionPath = "/jov/auth/session/";
inline constexpr const char* RSWSClientURLPath = "/jov/auth/url/";
inline constexpr const char* RSWSClientSessionRequestPath = "/jov/req/auth/session/";
inline constexpr const char* RSWSClientLoadBalancerPath = "jov@lb@client@get@binding";
// The read time-out of the session and load-balancer requests.
inline constexpr int32_t WSClientHTTPReadTimeout = 10000;

// The proxy the client connects through: an HTTP CONNECT tunnel or a SOCKS server.
class TjovWSProxy_Options : public TjovTCPProxy_Options {
public:
    TjovWSProxy_Options() { Port = 8080; }
};

// A load balancer asked for a server, and the servers picked from when it does not answer.
class TjovWSLoadBalancerClient_Options : public TPersistent {
public:
    TjovWSLoadBalancerClient_Options();
    ~TjovWSLoadBalancerClient_Options() override;
    void Assign(TPersistent* Source) override;

    bool Enabled = false;
    std::string Host;
    int32_t Port = 0;
    // Each entry scheme://host:port.
    TStringList* Servers() const { return FServers.get(); }
    void SetServers(TStrings* AValue);

private:
    TOwned<TStringList> FServers;
};

// The TCP client of the component. OnAfterDisconnect fires once a disconnect has let go of the client's
// lock, so what the component does then (its disconnect event, stopping timers whose ticks write) never
// runs under that lock.
class TjovWSCustomClient : public TjovNetTCPClient {
public:
    using TjovNetTCPClient::TjovNetTCPClient;
    using TjovNetTCPClient::Connect;

    TNotifyEvent OnAfterDisconnect;
    void Disconnect(bool ANotifyPeer = true) override;
};

// Sets Active on a thread of its own ("start" or "stop") under the component's lock, and frees itself
// when done. The component waits for the ones still running when it is freed.
class TClientThread : public TThread {
public:
    TClientThread(TjovWSClient* AClient, const std::string& AMethod);

protected:
    void Execute() override;

private:
    TjovWSClient* FClient;
    std::string FMethod;
};

using TjovWSClientBeforeHeartBeatEvent =
    std::function<void(TObject* Sender, TjovWSConnection* Connection, bool& Handled)>;
using TjovWSClientBeforeWatchDogEvent = std::function<void(TObject* Sender, bool& Handled)>;
using TjovWSClientLoadBalancerErrorEvent = std::function<void(TObject* Sender, const std::string& Error)>;
using TjovWSClientSSLGetHandlerEvent =
    std::function<void(TObject* Sender, TwsSSLHandlerType aType, TNetSSLIOHandlerSocketBase*& aHandler)>;
using TjovWSClientSSLAfterCreateHandlerEvent =
    std::function<void(TObject* Sender, TwsSSLHandlerType aType, TNetSSLIOHandlerSocketBase* aHandler)>;
using TjovWSClientSSLVerifyPeerEvent = std::function<void(TObject* Sender, TNetX509* Certificate, bool AOk,
                                                          int ADepth, int AError, bool& Accept)>;

// The WebSocket client component. Setting Active connects: TLS, an optional load balancer, proxies, the
// chosen authentication, then the TCP connection, whose read thread reads the reply and the messages.
//
// Threads: SetActive runs on the caller's thread (main thread, a start/stop thread, or a queued call of
// the watchdog); reading, read exceptions and the status handler run on the TCP client's read thread;
// timers on their own threads. The current connection is held by a shared_ptr, taken under FConnLock.
class TjovWSClient : public TjovWSComponent_Client_Net {
public:
    explicit TjovWSClient(TComponent* AOwner);
    ~TjovWSClient() override;
    void BeforeDestruction() override;
    void Loaded() override;
    void Notification(TComponent* AComponent, TOperation Operation) override;

    // ---- properties ----
    int32_t ConnectTimeout = 0;
    int32_t ReadTimeout = -1;
    int32_t WriteTimeout = 0;
    TNetIPVersion IPVersion = Net_IPv4;
    bool UseNagle = false;

    TjovWSProxy_Options* Proxy() const { return FProxy.get(); }
    void SetProxy(TjovWSProxy_Options* AValue) { FProxy->Assign(AValue); }
    TjovWSAuthenticationClient_Options* Authentication() const { return FAuthentication.get(); }
    void SetAuthentication(TjovWSAuthenticationClient_Options* AValue) { FAuthentication->Assign(AValue); }
    TjovWSLoadBalancerClient_Options* LoadBalancer() const { return FLoadBalancer.get(); }
    void SetLoadBalancer(TjovWSLoadBalancerClient_Options* AValue) { FLoadBalancer->Assign(AValue); }
    TjovWSOptionsClient* Options() const { return FOptions.get(); }
    virtual void SetOptions(TjovWSOptionsClient* AValue);
    TjovWSQueueOptions* QueueOptions() const { return FQueueOptions.get(); }
    void SetQueueOptions(TjovWSQueueOptions* AValue) { FQueueOptions->Assign(AValue); }

    // The subprotocol list offered.
    std::string Protocol() { return GetProtocol(); }
    // The current connection (nullptr when none). The shared form keeps it alive for the caller.
    TjovWSConnection* Connection() const;
    std::shared_ptr<TjovWSConnectionClient> ConnectionShared() const;
    // The TCP client, made on first use.
    TjovWSCustomClient* TCPClient();
    TNetSSLIOHandlerSocketBase* HandlerSSL() const { return FHandlerSSL; }

    // ---- operations ----
    void SetURL(const std::string& AValue) override;
    bool GetActive() override;
    void SetActive(bool AValue) override;
    void Start();
    void Stop();
    bool Connect(int32_t ATimeout);
    bool Disconnect(int32_t ATimeout);
    bool Ping(const std::string& AText = "");
    bool Ping(int32_t ATimeout, const std::string& AText = "");
    void WriteData(const std::string& aText, int32_t aSize = 0) override;
    void WriteData(TStream* aStream, int32_t aSize = 0) override;
    void WriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming);
    void WriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming);
    std::string WriteAndWaitData(const std::string& aText, int32_t aTimeOut) override;
    TjovWSSpecifications* GetSpecifications() override;

    // ---- events ----
    TNotifyEvent OnBeforeConnect;
    TjovWSClientBeforeHeartBeatEvent OnBeforeHeartBeat;
    TjovWSClientBeforeWatchDogEvent OnBeforeWatchDog;
    TjovWSClientLoadBalancerErrorEvent OnLoadBalancerError;
    TjovWSClientSSLGetHandlerEvent OnSSLGetHandler;
    TjovWSClientSSLAfterCreateHandlerEvent OnSSLAfterCreateHandler;
    TjovWSClientSSLVerifyPeerEvent OnSSLVerifyPeer;

    // ---- virtual operations ----
    virtual void TerminateReadThread();
    virtual void SetProxy();
    virtual bool RequestAuthSession();
    virtual std::string GetAuthSessionURL();
    virtual std::string GetAuthSessionData() { return {}; }
    virtual bool ParseAuthSession(TStringList* AReply);
    virtual void OnAuthTokenEvent(TObject* Sender, const std::string& aTokenType, const std::string& aToken,
                                  const std::string& aData);
    virtual void OnAuthTokenErrorEvent(TObject* Sender, const std::string& aError,
                                       const std::string& aErrorDescription, const std::string& aData);
    virtual void SelectLoadBalancerServer();
    virtual TNetSSLIOHandlerSocketBase* MakeSSLHandler(TwsSSLHandlerType aType);
    virtual void PrepareSSLHandler();
    virtual void OnSSLGetPasswordEvent(std::string& aPassword);
    virtual bool OnSSLVerifyPeerEvent(TNetX509* Certificate, bool AOk, int ADepth, int AError);
    virtual std::string GetProtocol() { return GetProtocols(); }
    virtual void OnClientBeforeDisconnectEvent(TObject* Sender, int32_t aCloseCode);
    virtual void OnTCPConnectedEvent(TObject* Sender);
    virtual void OnClientMessageEvent(TjovWSConnection* Connection, const std::string& aText);
    virtual void OnClientBinaryEvent(TjovWSConnection* Connection, TMemoryStream* aStream);
    virtual void OnClientFragmentedEvent(TjovWSConnection* Connection, TMemoryStream* aStream,
                                         TOpcode aOpCode, bool aContinuation);
    virtual void DoTCPDisconnect();
    virtual void OnTCPStatusEvent(TObject* Sender, TNetStatus AStatus, const std::string& AStatusText);
    virtual void OnClientEnabledEvent(TObject* Sender);
    virtual void OnClientHandshakeEvent(TjovWSConnection* Connection, TStringList*& aHeaders);
    virtual void DoPing(const std::string& AText);
    virtual bool DoPingAndWait(int32_t ATimeout, const std::string& AText);

    // ---- overrides of the base ----
    void DoDisconnectEvent(TjovWSConnection* Connection, int32_t Code) override;
    void DoNotifyDisconnect(TjovWSConnection* Connection) override;
    // A drop holds the connection's lock while it disconnects the TCP client: the disconnect it causes is
    // relayed once the drop has returned.
    void DoErrorAndDisconnect(TjovWSConnection* Connection, const std::string& Text) override;
    void DoExceptionAndDisconnect(TjovWSConnection* Connection, const std::string& Text,
                                  std::exception_ptr E) override;
    void DoHeartBeatTimeout() override;
    void DoHeartBeatTimeoutException(const std::exception& E) override;
    void DoHeartBeat() override;
    void DoHeartBeatException(const std::exception& E) override;
    void DoWatchDogAttempt() override;
    void DoWatchDogException(const std::exception& E) override;

protected:
    // The read thread's passes: the send-queue flush, then the reader over buffered data.
    virtual void OnTCPThreadEvent(TObject* Sender);
    virtual void OnTCPReadEvent(TObject* Sender);
    virtual void OnTCPReadExceptionEvent(TObject* Sender, const std::exception& E);

private:
    friend class TClientThread;
    // Frees the timers of the last connection and its transports and TCP client (step 1 of activation).
    void FreeTransports();
    void ConnectTCP();
    // The read event is over: clears FReadingThread and wakes a stop that waits for it.
    void EndReading();
    void ApplyIntercepts();
    void TakeOverTokenEvents(TjovHTTPComponentClientAuthToken_Base* ASource);
    // An HTTP client for the session and load-balancer requests, with the proxy and TLS options.
    TOwned<TjovNetHTTP> MakeHTTPClient();
    void SetConnection(std::shared_ptr<TjovWSConnectionClient> AValue);
    // While this thread runs a drop or a read, a disconnect of the TCP client is only noted; the relay
    // (the disconnect event, stopping the timers, whose ticks need the connection's lock) follows when it
    // ends.
    class TRelayScope {
    public:
        explicit TRelayScope(TjovWSClient* AClient);
        ~TRelayScope();
        TRelayScope(const TRelayScope&) = delete;
        TRelayScope& operator=(const TRelayScope&) = delete;

    private:
        TjovWSClient* FClient;
    };
    std::atomic<bool> FRelayPending{false};
    bool ClientThreadsRunning() const { return FClientThreads.load() > 0; }

    // Where the token events land; an event after this component is gone finds nobody.
    struct TTokenRelay {
        std::mutex Lock;
        TjovWSClient* Client = nullptr;
    };

    TjovWSCustomClient* FTCPClient = nullptr;
    mutable std::mutex FConnLock;
    std::shared_ptr<TjovWSConnectionClient> FWSConnection;
    std::atomic<bool> FDisconnecting{false};
    TjovWSNetLogFileClient* FInterceptLogFile = nullptr;
    TNetInterceptThrottler* FInterceptThrottle = nullptr;
    TOwned<TjovWSProxy_Options> FProxy;
    TNetIOHandlerStack* FProxyIOHandler = nullptr;
    TNetConnectThroughHttpProxy* FProxyHTTP = nullptr;
    TNetSocksInfo* FProxySocks = nullptr;
    TOwned<TjovWSAuthenticationClient_Options> FAuthentication;
    TOwned<TjovWSLoadBalancerClient_Options> FLoadBalancer;
    TNetSSLIOHandlerSocketBase* FHandlerSSL = nullptr;
    std::atomic<bool> FReadingThread{false};
    // A stop waits on this for the read event under way to end (notified only while someone waits).
    std::mutex FReadingLock;
    std::condition_variable FReadingEnded;
    std::atomic<int> FReadingWaiters{0};
    bool FActive = false;
    TOwned<TjovWSOptionsClient> FOptions;
    TOwned<TjovWSQueueOptions> FQueueOptions;
    std::atomic<bool> FThreadStart{false};
    std::atomic<bool> FConnecting{false};
    // The watchdog was on for the current connection.
    std::atomic<bool> FWatchDogEnabled{false};
    std::atomic<int32_t> FClientThreads{0};
    // Token delivery of the current activation, on the activating thread: a connect failure goes back to
    // the token component as its error.
    bool FInTokenDelivery = false;
    std::shared_ptr<TTokenRelay> FRelay;
    TjovHTTPComponentClient_OAuth* FOAuthStarted = nullptr;
};

// The name the component is placed on a form by.
using TjovWebSocketClient = TjovWSClient;

} // namespace jov
