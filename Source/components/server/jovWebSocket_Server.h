// The WebSocket-and-HTTP server component: an inner HTTP server accepts the sockets, each accepted socket
// gets a server connection, and the connection's thread decides what arrived (an upgrade, one of the
// library's own endpoints, an HTTP/2 preface, a fall-back transport, a plain HTTP request or an unknown
// protocol). Also broadcast, ping and direct writes, the heart-beat and watchdog passes, the TLS handler
// and the published class.
//
// Threads: Active is changed from one thread (or through Start/Stop/ReStart, which run on a short-lived
// thread holding the component's lock). Connect, execute and disconnect run on the connection's thread.
// Broadcast, Ping and WriteData may be called from any thread; they never write while holding the
// connection list's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Objects.h"
#include "Threads.h"
#include "jovHTTP2_Classes.h"
#include "jovNetSSLOpenSSL.h"
#include "jovWebSocket_Classes.h"
#include "jovWebSocket_Classes_Net.h"
#include "jovWebSocket_CustomServer.h"
#include "jovWebSocket_Server_Base.h"

namespace jov {

class TjovNet_IOCP_Connection;

class TNetSchedulerOfThreadPool;
class TjovWSServer_Net_Base;
class TjovWSLoadBalancerClient;

using TjovWSLoadBalancerErrorEvent = std::function<void(TObject* Sender, const std::string& Error)>;

enum TwsServerType { wsTCP, wsHTTP };
enum TwsSSLHandlerType { sslServer, sslClient };

inline constexpr const char* RSWSConnectionRejected = "Connection rejected by server.";
inline constexpr const char* RSWSErrorStartingSSL = "Error starting SSL connection.";
inline constexpr const char* RSWSHeartBeatTimeout = "HeartBeat Timeout exceeded.";
inline constexpr const char* RSWSRequestHeadTooLarge = "Request head too large.";
inline constexpr const char* RSWSRequestHeadTimeOut = "Request head not complete in time.";
inline constexpr const char* RSWSRequestRefused = "Request refused with %d.";
inline constexpr const char* RSWSLoadBalancerLocalBroadcast =
    "Load balancer link is down: broadcast delivered to this server's connections only.";
inline constexpr const char* RSWSLoadBalancerNotWritten = "Load balancer link is down: no write to %s.";
inline constexpr const char* RSWSLoadBalancerNoSecret = "Load balancer link needs a secret: no link made.";
inline constexpr const char* RSWSLoadBalancerUnknownGuid = "Load balancer write to unknown connection %s.";

using TjovWSOnTCPConnect = std::function<void(TjovWSConnection* Connection, bool& Accept)>;
using TjovWSSSLGetHandlerEvent =
    std::function<void(TObject* Sender, TwsSSLHandlerType aType, TNetServerIOHandlerSSLOpenSSL*& aHandler)>;
using TjovWSSSLAfterCreateHandlerEvent =
    std::function<void(TObject* Sender, TwsSSLHandlerType aType, TNetServerIOHandlerSSLOpenSSL* aHandler)>;
using TjovWSSSLALPNSelectEvent =
    std::function<void(TObject* Sender, const std::vector<std::string>& aProtocols, std::string& aProtocol)>;
// Asked before a request is forwarded: the program enables aForward (and sets its URL) to forward it.
using TjovWSOnBeforeForwardHTTP = std::function<void(
    TjovWSConnection* Connection, TNetHTTPRequestInfo* ARequestInfo, TjovWSServerForwardHTTP* aForward)>;
// After a forward: E is nullptr when the upstream answered with a success, else what went wrong.
using TjovWSOnAfterForwardHTTP =
    std::function<void(TjovWSConnection* Connection, TNetHTTPRequestInfo* ARequestInfo,
                       TNetHTTPResponseInfo* AResponseInfo, const std::exception* E)>;
using TjovWSBeforeHeartBeatEvent =
    std::function<void(TObject* Sender, TjovWSConnection* Connection, bool& Handled)>;

// Sets Active on its own thread ("start", "stop" or "restart") and frees itself when it ends.
class TServerThread : public TThread {
public:
    TServerThread(TjovWSServer_Net_Base* AServer, const std::string& AMethod);

    TjovWSServer_Net_Base* Server;
    std::string Method;

protected:
    void Execute() override;
};

// The text of an exception as the events report it.
std::string WSServerExceptionText(const std::exception& E);

// Branches into parts that later units install; each behaves as if its option were off until then.
struct TjovWSServerHooks {
    // The HTTP/2 upgrade of a connection that sent the preface; false: not served.
    std::function<bool(TjovWSServer_Net_Base* Server, TjovWSConnectionServer* Connection)> UpgradeToHTTP2;
    // A built-in file for the request; false: none.
    std::function<bool(TjovWSServer_Net_Base* Server, TjovWSConnectionServer* Connection,
                       const std::string& aGetLine)>
        ServeBuiltInFile;
    // The OAuth 2 component's own HTTP endpoints; false: not handled.
    std::function<bool(TjovWSServer_Net_Base* Server, TjovWSConnectionServer* Connection,
                       TNetHeaderList* Headers)>
        ProcessOAuth2HTTP;
};
// The process-wide hooks; set them during start-up, before any server starts.
TjovWSServerHooks& WSServerHooks();
// Start-up of the unit: installs the built-in files (and the OAuth 2 endpoints) in the hooks; shutdown
// takes them out again.
void StartUpWSServerUnit();
void ShutDownWSServerUnit();

class TjovWSServer_Net_Base : public TjovWSComponent_Server {
public:
    explicit TjovWSServer_Net_Base(TComponent* AOwner);
    ~TjovWSServer_Net_Base() override;

    void BeforeDestruction() override;

    virtual TjovWSHTTPCustomServer* GetHTTPServer() = 0;

    // ---- activation ----
    bool Active();
    // Under the component's lock, so it never runs at the same time as a Start, Stop or ReStart.
    void SetActive(bool AValue);
    // Each runs a TServerThread and returns at once.
    void Start();
    void Stop();
    void ReStart();
    void Loaded() override;

    int32_t Port() { return GetHTTPServer()->DefaultPort(); }
    void SetPort(int32_t AValue);
    TNetSocketHandles* Bindings() { return GetHTTPServer()->Bindings(); }
    int32_t MaxConnections() { return GetHTTPServer()->MaxConnections.load(); }
    void SetMaxConnections(int32_t AValue) { GetHTTPServer()->MaxConnections.store(AValue); }
    bool UseNagle = true;
    TwsServerType ServerType = wsHTTP;

    // ---- TLS and schedulers ----
    bool SSL();
    virtual void SetSSL(bool AValue);
    TNetServerIOHandlerSSLOpenSSL* HandlerSSL() const { return FHandlerSSL; }
    bool ThreadPool();
    virtual void SetThreadPool(bool AValue);
    TNetSchedulerOfThreadPool* SchedulerThreadPool() const { return FSchedulerThreadPool; }

    // Makes the TLS server IOHandler and installs it on the inner server.
    virtual void MakeSSLHandler(TwsSSLHandlerType aType, TNetServerIOHandlerSSLOpenSSL*& aHandler);
    virtual void OnSSLGetPasswordEvent(std::string& aPassword);
    virtual void OnSSLALPNSelectEvent(TObject* Sender, const std::vector<std::string>& aProtocols,
                                      std::string& aProtocol);
    // Whether a binding's port speaks TLS: SSLOptions.Port 0 (every port) or equal to it.
    virtual void OnTCPQuerySSLPortEvent(int32_t aPort, bool& aSSL);

    // ---- options (owned; the setters copy) ----
    TjovWSOptionsServer* Options() const { return FOptions.get(); }
    void SetOptions(TjovWSOptionsServer* AValue) { FOptions->Assign(AValue); }
    TjovWSSecurity_Options* SecurityOptions() const { return FSecurityOptions.get(); }
    void SetSecurityOptions(TjovWSSecurity_Options* AValue) { FSecurityOptions->Assign(AValue); }
    TjovWSQueueOptions* QueueOptions() const { return FQueueOptions.get(); }
    void SetQueueOptions(TjovWSQueueOptions* AValue) { FQueueOptions->Assign(AValue); }
    TjovWSSSL_Options* SSLOptions() const { return FSSLOptions.get(); }
    virtual void SetSSLOptions(TjovWSSSL_Options* AValue) { FSSLOptions->Assign(AValue); }
    TjovWSHTTP2Server_Options* HTTP2Options() const { return FHTTP2Options.get(); }
    void SetHTTP2Options(TjovWSHTTP2Server_Options* AValue) { FHTTP2Options->Assign(AValue); }
    TjovWSThreadPool_Options* ThreadPoolOptions() const { return FThreadPoolOptions.get(); }
    virtual void SetThreadPoolOptions(TjovWSThreadPool_Options* AValue) {
        FThreadPoolOptions->Assign(AValue);
    }
    TjovWSIOHandler_Options* IOHandlerOptions() const { return FIOHandlerOptions.get(); }
    virtual void SetIOHandlerOptions(TjovWSIOHandler_Options* AValue) { FIOHandlerOptions->Assign(AValue); }
    TjovWSAuthenticationServer_Options* Authentication() const { return FAuthentication.get(); }
    void SetAuthentication(TjovWSAuthenticationServer_Options* AValue) { FAuthentication->Assign(AValue); }
    TjovWSFallBack_Options* FallBack() const { return FFallBack.get(); }
    void SetFallBack(TjovWSFallBack_Options* AValue) { FFallBack->Assign(AValue); }
    TjovWSLoadBalancerServer_Options* LoadBalancer() const { return FLoadBalancer.get(); }
    void SetLoadBalancer(TjovWSLoadBalancerServer_Options* AValue) { FLoadBalancer->Assign(AValue); }
    virtual TjovWSThrottle* GetThrottle() { return FThrottle.get(); }
    virtual void SetThrottle(TjovWSThrottle* AValue) { FThrottle->Assign(AValue); }
    TjovWSThrottle* Throttle() { return GetThrottle(); }

    // The authentication chain with its session list.
    TjovWSServerAuthenticator* Authenticator() const { return FAuthenticator.get(); }
    TjovWSSessionIDList* SessionIDList() { return FAuthenticator->SessionIDList(); }

    // A fresh secret per start; empty while stopped.
    std::string WatchDogMonitorSecret() const;

    // ---- events ----
    TjovWSOnTCPConnect OnTCPConnect;
    TNotifyEvent OnStartup;
    TNotifyEvent OnShutdown;
    TjovWSSSLGetHandlerEvent OnSSLGetHandler;
    TjovWSSSLAfterCreateHandlerEvent OnSSLAfterCreateHandler;
    TjovWSSSLALPNSelectEvent OnSSLALPNSelect;
    TjovWSBeforeHeartBeatEvent OnBeforeHeartBeat;
    TjovWSAuthenticationEvent OnAuthentication;
    TjovWSUnknownAuthenticationEvent OnUnknownAuthentication;
    TjovWSConnectEvent OnLoadBalancerConnect;
    TjovWSDisconnectEvent OnLoadBalancerDisconnect;
    // Errors of the link, and reports of what it could not deliver.
    TjovWSLoadBalancerErrorEvent OnLoadBalancerError;

    // ---- load balancer ----
    // The link, made on first read and owned.
    TjovWSLoadBalancerClient* ClientLoadBalancer();
    virtual void OnLoadBalancerConnectEvent(TjovWSConnection* Connection);
    virtual void OnLoadBalancerDisconnectEvent(TjovWSConnection* Connection, int32_t Code);
    virtual void OnLoadBalancerErrorEvent(TObject* Sender, const std::string& Error);
    virtual void OnLoadBalancerExceptionEvent(TjovWSConnection* Connection, const std::exception& E);
    // The client connection record of a connection (Active as given).
    virtual std::string GetLoadBalancerConnectionText(TjovWSConnection* Connection, bool aActive);
    virtual void SendLoadBalancerServerData();
    virtual void SendLoadBalancerConnections();
    virtual void SendLoadBalancerBindings();
    virtual void SendLoadBalancerReady();
    virtual void OnLoadBalancerWriteDataTextEvent(const std::string& aGuid, const std::string& aText);
    virtual void OnLoadBalancerWriteDataBinaryEvent(const std::string& aGuid, TStream* aStream);
    virtual void OnLoadBalancerBroadCastTextEvent(const std::string& aText, const std::string& aChannel,
                                                  const std::string& aProtocol, const std::string& aExclude,
                                                  const std::string& aInclude);
    virtual void OnLoadBalancerBroadCastBinaryEvent(TStream* aStream, const std::string& aChannel,
                                                    const std::string& aProtocol, const std::string& aExclude,
                                                    const std::string& aInclude, int32_t aSize,
                                                    TwsStreaming aStreaming);
    // Connect and disconnect relays: the connection's record goes to the link after the connect event
    // and before the disconnect event.
    void DoNotifyConnect(TjovWSConnection* Connection) override;
    void DoNotifyDisconnect(TjovWSConnection* Connection) override;

    // ---- connections ----
    // The inner server's context list, locked; UnLockList releases it.
    TList* LockList() override;
    void UnLockList() override;
    // Every accepted socket, upgraded or not.
    int32_t Count();
    // A snapshot of the connections, in accept order; each one held while the caller keeps it.
    std::vector<std::shared_ptr<TjovWSConnectionServer>> ConnectionList();
    std::shared_ptr<TjovWSConnectionServer> GetConnectionByGuid(const std::string& aGuid);
    std::shared_ptr<TjovWSConnectionServer> GetConnectionByIndex(int32_t Index);
    void DisconnectAll();

    void Broadcast(const std::string& aMessage, const std::string& aChannel = "",
                   const std::string& aProtocol = "", const std::string& Exclude = "",
                   const std::string& Include = "") override;
    void Broadcast(TStream* aStream, const std::string& aChannel = "", const std::string& aProtocol = "",
                   const std::string& Exclude = "", const std::string& Include = "", int32_t aSize = 0,
                   TwsStreaming aStreaming = stmNone) override;
    bool WriteData(const std::string& aGuid, const std::string& aMessage) override;
    bool WriteData(const std::string& aGuid, TStream* aStream, int32_t aSize = 0,
                   TwsStreaming aStreaming = stmNone) override;
    void Ping(const std::string& aText = "");

    // ---- handlers of the inner server (on the connection's thread) ----
    virtual void OnTCPConnectEvent(TNetContext* AContext);
    virtual void OnTCPExecuteEvent(TNetContext* AContext) = 0;
    virtual void OnTCPDisconnectEvent(TNetContext* AContext);
    virtual void OnTCPStartupEvent(TObject* Sender);
    virtual void OnTCPShutdownEvent(TObject* Sender);
    virtual void OnTCPExceptionEvent(TNetContext* AContext, const std::exception& E);

    // The connection's update event: kind 1 is the end of a handshake.
    virtual void OnConnectionUpdateEvent(TjovWSConnection* Connection, int32_t aType);

    // The connection of a context; nullptr when none.
    std::shared_ptr<TjovWSConnectionServer> ConnectionOf(TNetContext* AContext);
    // Empties the input, forgets the connection and drops the socket without telling the peer.
    virtual void FreeConnection(TNetContext* AContext);
    virtual void DropTCPConnection(TjovWSConnectionServer* Connection);

    // kind 1 text, 2 binary, 4 ping.
    virtual void DoBroadcast(const std::string& aText, TStream* aStream, TwsStreaming aStreaming,
                             int32_t aSize, const std::string& Include, const std::string& Exclude,
                             const std::string& aProtocol, const std::string& aChannel, int aKind);
    virtual void DoPing(const std::string& aText);

    void DoHeartBeat() override;
    void DoHeartBeatException(const std::exception& E) override;
    void DoHeartBeatTimeout() override;
    void DoHeartBeatTimeoutException(const std::exception& E) override;
    void DoWatchDogAttempt() override;
    void DoWatchDogException(const std::exception& E) override;

    // The watchdog monitor's check: connects to this server's internal path and restarts the server when
    // that fails. Unset, a WebSocket client of the library connects (MonitorConnectClient).
    std::function<bool(TjovWSServer_Net_Base* Server, const std::string& aHost, int32_t aPort,
                       const std::string& aPath)>
        MonitorConnect;

    // An upgrade request for the internal path: the exact path "/" + secret, a non-empty secret, the
    // watchdog monitor on, and a peer on loopback.
    bool IsInternalRequest(TjovWSConnectionServer* Connection, const std::string& aGetLine);

    // ---- HTTP/2 (on the connection's thread) ----
    // A connection that sent the HTTP/2 preface (in clear text, or over TLS after choosing "h2") goes on
    // as an HTTP/2 connection; false: not served.
    virtual bool UpgradeToHTTP2(TjovWSConnectionServer* Connection);
    // A complete request of an HTTP/2 connection (aStreamIdentifierPush > 0: a promised one).
    virtual void OnServerHTTP2RequestEvent(TjovWSConnectionServer* /*Connection*/, TStrings* /*aHeaders*/,
                                           const TNetBytes& /*Bytes*/, uint32_t /*aStreamIdentifierRequest*/,
                                           uint32_t /*aStreamIdentifierPush*/) {}

    // ---- built-in files and fall-backs (on the connection's thread) ----
    // A built-in file for the request line ("GET <target> HTTP/1.1"); false: not one of them. A line
    // "HEAD <target> HTTP/1.1" is answered with the head its GET would get.
    virtual bool ServeBuiltInFile(TjovWSConnectionServer* Connection, const std::string& aRequestLine,
                                  int32_t aStreamId, bool aNotFound);
    // The files of the comma list with the host, port and TLS placeholders filled in, as one 200
    // response (its head alone with aHeadOnly); when none has content: false, or 404 with aNotFound.
    virtual bool SendBuiltInFile(TjovWSConnectionServer* Connection, const std::string& aFileNames,
                                 const std::string& aContentType, int32_t aStreamId, bool aNotFound,
                                 bool aHeadOnly = false);
    // The Flash socket-policy answer; false when that fall-back is off (the connection is to go).
    virtual bool DoFlashPolicyRequest(TjovWSConnectionServer* Connection);
    // Starts an event stream on the connection; false when that fall-back is off.
    virtual bool DoServerSentEventsRequest(TjovWSConnectionServer* Connection);
    // "POST /jov/xhr/<Guid>": the body is a text message of that event-stream connection.
    virtual void DoXHRRequest(TjovWSConnectionServer* Connection);
    // "POST /jov/protocol/<name>/<path>": the body goes to the protocol objects of that name.
    virtual void DoProtocolRequest(TjovWSConnectionServer* Connection);
    // Largest body of an XHR or protocol POST; a larger (or empty) one is refused.
    std::atomic<int64_t> MaximumPostSize{1024 * 1024};
    // Places of the connection list visited by Attach, Detach and the squeezing of left places. Tests
    // read it to see that connections leaving stay cheap with many of them.
    uint64_t ConnectionListSteps() const { return FConnectionListSteps.load(std::memory_order_relaxed); }

protected:
    // Starts the link (start-up) or stops it for good (shut-down, destruction).
    void StartLoadBalancer();
    void StopLoadBalancer(bool AFree = false);
    // The link when it is up; nullptr otherwise.
    TjovWSLoadBalancerClient* ReadyLoadBalancer();
    void ReportLoadBalancer(const std::string& AText);
    virtual void DoSetActive(bool AValue);
    void RunServerThread(const std::string& AMethod);
    void WaitForServerThreads();
    void MonitorCheck();
    // True when a WebSocket client reaches aPath on aHost:aPort within the monitor's time-out.
    bool MonitorConnectClient(const std::string& aHost, int32_t aPort, const std::string& aPath);
    // The connection and its context are known to each other; the list lock is not held meanwhile.
    void Attach(TNetContext* AContext, const std::shared_ptr<TjovWSConnectionServer>& AConnection);
    std::shared_ptr<TjovWSConnectionServer> Detach(TNetContext* AContext);

    // Calls AMethod on the connection while its transport lock is held and its socket still there.
    bool WithTransport(TjovWSConnectionServer* Connection, const std::function<void()>& AMethod);

private:
    TOwned<TjovWSOptionsServer> FOptions;
    TOwned<TjovWSSecurity_Options> FSecurityOptions;
    TOwned<TjovWSQueueOptions> FQueueOptions;
    TOwned<TjovWSSSL_Options> FSSLOptions;
    TOwned<TjovWSHTTP2Server_Options> FHTTP2Options;
    TOwned<TjovWSThreadPool_Options> FThreadPoolOptions;
    TOwned<TjovWSIOHandler_Options> FIOHandlerOptions;
    TOwned<TjovWSAuthenticationServer_Options> FAuthentication;
    TOwned<TjovWSFallBack_Options> FFallBack;
    TOwned<TjovWSLoadBalancerServer_Options> FLoadBalancer;
    TOwned<TjovWSThrottle> FThrottle;
    TOwned<TjovWSServerAuthenticator> FAuthenticator;
    std::mutex FLoadBalancerLock;
    std::atomic<TjovWSLoadBalancerClient*> FClientLoadBalancer{nullptr};

    friend class TServerThread;
    // TServerThreads still running; the component waits for them before it goes.
    std::atomic<int32_t> FServerThreads{0};

    bool FSSL = false;
    bool FThreadPool = false;
    std::atomic<bool> FActive{false};
    TNetServerIOHandlerSSLOpenSSL* FHandlerSSL = nullptr;
    TNetSchedulerOfThreadPool* FSchedulerThreadPool = nullptr;

    mutable std::mutex FSecretLock;
    std::string FWatchDogMonitorSecret;

    // Context -> connection and its place in FOrder, the accept order for walks. A connection that
    // leaves leaves a hole (nullptr) in FOrder, squeezed out once holes are half of it, so leaving costs
    // O(1) and a stop of many connections stays linear.
    struct TConnectionEntry {
        std::shared_ptr<TjovWSConnectionServer> Connection;
        size_t Place = 0;
    };
    // Drops the holes of FOrder; under FConnLock.
    void SqueezeOrder();
    mutable std::mutex FConnLock;
    std::unordered_map<TNetContext*, TConnectionEntry> FConnections;
    std::vector<TNetContext*> FOrder;
    size_t FOrderHoles = 0;
    std::atomic<uint64_t> FConnectionListSteps{0};
};

// Threads that run jobs first come, first served; more are started, up to a bound, while every one is
// busy. Stop runs what is queued and ends them.
class TjovHTTP2RequestWorkers {
public:
    explicit TjovHTTP2RequestWorkers(size_t AMaxThreads) : FMaxThreads(AMaxThreads) {}
    ~TjovHTTP2RequestWorkers() { Stop(); }
    TjovHTTP2RequestWorkers(const TjovHTTP2RequestWorkers&) = delete;
    TjovHTTP2RequestWorkers& operator=(const TjovHTTP2RequestWorkers&) = delete;

    void Post(std::function<void()> AJob);
    void Stop();

private:
    void Run();

    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::function<void()>> FJobs;
    std::vector<std::thread> FThreads;
    size_t FIdle = 0;
    size_t FMaxThreads;
    bool FStop = false;
};

// The HTTP server component.
class TjovWSHTTPServer : public TjovWSServer_Net_Base {
public:
    explicit TjovWSHTTPServer(TComponent* AOwner);
    ~TjovWSHTTPServer() override;

    void BeforeDestruction() override;

    TjovWSHTTPCustomServer* GetHTTPServer() override { return FHTTPServer; }
    TjovWSHTTPCustomServer* HTTPServer() const { return FHTTPServer; }

    std::string Charset;
    // Empty passes of a connection that sent nothing before it is dropped; 0: kept.
    std::atomic<int32_t> ReadEmptySource{0};
    // Passes with a single octet buffered on a TLS server before the connection is dropped.
    std::atomic<int32_t> ReadStartSSL{10};

    // A trailing "/" or "\" is cut off when read.
    std::string DocumentRoot() const;
    void SetDocumentRoot(const std::string& AValue) { FDocumentRoot = AValue; }

    bool AutoStartSession() const { return FHTTPServer->AutoStartSession; }
    void SetAutoStartSession(bool AValue) { FHTTPServer->AutoStartSession = AValue; }
    bool KeepAlive() const { return FHTTPServer->KeepAlive; }
    void SetKeepAlive(bool AValue) { FHTTPServer->KeepAlive = AValue; }
    bool ParseParams() const { return FHTTPServer->ParseParams; }
    void SetParseParams(bool AValue) { FHTTPServer->ParseParams = AValue; }
    bool SessionState() const { return FHTTPServer->SessionState(); }
    void SetSessionState(bool AValue) { FHTTPServer->SetSessionState(AValue); }
    int32_t SessionTimeOut() const { return FHTTPServer->SessionTimeOut; }
    void SetSessionTimeOut(int32_t AValue) { FHTTPServer->SessionTimeOut = AValue; }
    TNetHTTPCustomSessionList* SessionList() const { return FHTTPServer->SessionList(); }

    TNetHTTPCommandEvent OnCommandGet;
    TNetHTTPCommandEvent OnCommandOther;
    TNetHTTPCreateSessionEvent OnCreateSession;
    TNetHTTPInvalidSessionEvent OnInvalidSession;
    TNetHTTPSessionEvent OnSessionStart;
    TNetHTTPSessionEvent OnSessionEnd;
    TjovWSOnBeforeForwardHTTP OnBeforeForwardHTTP;
    TjovWSOnAfterForwardHTTP OnAfterForwardHTTP;
    // Largest body of an upstream's answer to a forwarded request; a larger one fails the forward.
    std::atomic<int64_t> MaximumForwardResponseSize{64 * 1024 * 1024};
    // Milliseconds a forward waits for the upstream to connect and for each read; 0 waits without limit.
    std::atomic<int32_t> ForwardTimeout{60000};

    void OnTCPExecuteEvent(TNetContext* AContext) override;
    void OnTCPDisconnectEvent(TNetContext* AContext) override;

    // ---- the inner HTTP server's requests (on the connection's thread) ----
    // A bearer token goes to the linked OAuth 2 component, else to the linked JWT component; the outcome
    // is kept on the connection for the gate, which answers a refused token once.
    virtual void OnHTTPParseAuthenticationEvent(TNetContext* AContext, const std::string& AAuthType,
                                                const std::string& AAuthData, std::string& VUsername,
                                                std::string& VPassword, bool& VHandled);
    // GET, HEAD and POST: authentication gate, forward, document root, then OnCommandGet.
    virtual void OnHTTPCommandGetEvent(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                       TNetHTTPResponseInfo* AResponseInfo);
    // Other methods: authentication gate, forward, then OnCommandOther.
    virtual void OnHTTPCommandOtherEvent(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                         TNetHTTPResponseInfo* AResponseInfo);
    // When OnBeforeForwardHTTP enables the connection's target, the request goes to the target's URL
    // (followed by the request's document, encoded again, and its query) through an HTTP client, and
    // the upstream's status, headers and body become the response; true then, whatever the outcome.
    // End-to-end headers are passed on both ways, hop-by-hop ones never; X-Forwarded-For gets the
    // peer's address appended. Failures answer 500 (or the upstream's error status) and reach
    // OnAfterForwardHTTP. Works on any request record filled the usual way (HTTP/1.1 or HTTP/2).
    virtual bool DoForwardHTTP(TjovWSConnectionServer* Connection, TNetHTTPRequestInfo* ARequestInfo,
                               TNetHTTPResponseInfo* AResponseInfo);
    // With authentication on, a request passes when one of the configured checks admits it (a bearer
    // token of the OAuth 2 component over TLS, a bearer token of the JWT component, Basic credentials);
    // with none configured, or none admitting it, it is refused with a 401 and the connection closes.
    virtual bool CheckHTTPAuthentication(TjovWSConnectionServer* Connection,
                                         TNetHTTPRequestInfo* ARequestInfo,
                                         TNetHTTPResponseInfo* AResponseInfo);
    // Basic credentials against AuthUsers (compared in constant time), then OnAuthentication.
    virtual bool CheckBasicAuthentication(TjovWSConnectionServer* Connection,
                                          TNetHTTPRequestInfo* ARequestInfo,
                                          TNetHTTPResponseInfo* AResponseInfo);
    // A regular file under DocumentRoot for the request's document; false when there is none (the path
    // must stay under the root: "..", NUL, backslashes and symbolic links out of it are refused).
    virtual bool ServeDocumentFile(TjovWSConnectionServer* Connection, TNetHTTPRequestInfo* ARequestInfo,
                                   TNetHTTPResponseInfo* AResponseInfo);
    void AddAltSvcHeader(TjovWSConnectionServer* Connection, TNetHTTPResponseInfo* AResponseInfo);

    // Caps of a request head collected before dispatch.
    int32_t MaximumHeadSize = 65536;
    // Threads that run the program's handlers of HTTP/2 requests at most (read when they are first
    // needed); requests beyond them wait for one.
    int32_t HTTP2HandlerThreads = 64;

    // ---- HTTP/2 requests ----
    // Request path -> the paths pushed with its responses; made on first use.
    TjovHTTP2PushPromiseList* PushPromiseList();
    // Registers (replacing an earlier entry) the links pushed with the responses to GET aPathMatch.
    void PushPromiseAddPreLoadLinks(const std::string& aPathMatch, TStrings* aLinks);
    void PushPromiseRemovePreLoadLinks(const std::string& aPathMatch);
    void OnServerHTTP2RequestEvent(TjovWSConnectionServer* Connection, TStrings* aHeaders,
                                   const TNetBytes& Bytes, uint32_t aStreamIdentifierRequest,
                                   uint32_t aStreamIdentifierPush) override;
    // The request record of an HTTP/2 request from its header lines (name=value) and body.
    virtual void FillHTTP2RequestInfo(TjovWSConnectionServer* Connection, TStrings* aHeaders,
                                      const TNetBytes& Bytes, TNetHTTPRequestInfo* ARequestInfo);
    // The same gate as HTTP/1.1; false when the request was refused (the response then holds the 401).
    virtual bool CheckHTTP2Authentication(TjovWSConnectionServer* Connection,
                                          TNetHTTPRequestInfo* ARequestInfo,
                                          TNetHTTPResponseInfo* AResponseInfo, TStrings* aHeaders);
    // Completes the response record's head and writes it on the request's (or the promised) stream.
    virtual void FinishHTTP2Response(TjovWSConnectionServer* Connection, TNetHTTPRequestInfo* ARequestInfo,
                                     uint32_t aStreamIdentifierPush, uint32_t aStreamIdentifierRequest,
                                     TNetHTTPResponseInfo* AResponseInfo);
    // The document-root step of HTTP/1.1, with its guard against paths out of the root.
    virtual bool ServeHTTP2DocumentFile(TjovWSConnectionServer* Connection, TNetHTTPRequestInfo* ARequestInfo,
                                        TNetHTTPResponseInfo* AResponseInfo) {
        return ServeDocumentFile(Connection, ARequestInfo, AResponseInfo);
    }
    virtual void DoHTTP2CommandGet(TjovWSConnectionServer* Connection, TNetHTTPRequestInfo* ARequestInfo,
                                   TNetHTTPResponseInfo* AResponseInfo);
    virtual void DoHTTP2CommandOther(TjovWSConnectionServer* Connection, TNetHTTPRequestInfo* ARequestInfo,
                                     TNetHTTPResponseInfo* AResponseInfo);

protected:
    // Waits until what is buffered is a whole head (or, for text without a terminator, until the socket
    // was quiet for ReadTimeOut ms); false when the connection went meanwhile. AHeadSize: the octets of
    // the head; AHeadKind: 1 an HTTP head, 2 the HTTP/2 preface, 0 other text.
    bool CollectRequest(TjovWSConnectionServer* Connection, size_t& AHeadSize, int& AHeadKind);
    void Dispatch(TNetContext* AContext, const std::shared_ptr<TjovWSConnectionServer>& Connection,
                  size_t AHeadSize, int AHeadKind);
    // A plain HTTP request on a completion-port transport: served once it is buffered whole; the
    // connection stays for the next one while it is kept alive.
    // AHead: the request's head as Dispatch split it, AHeadSize octets at the buffer's head.
    void ServeHTTPOnPort(TNetContext* AContext, TjovNet_IOCP_Connection* APort, TNetHTTPRequestHead* AHead,
                         size_t AHeadSize);

private:
    TjovWSHTTPCustomServer* FHTTPServer = nullptr;
    std::string FDocumentRoot;
    std::mutex FPushPromiseLock;
    TOwned<TjovHTTP2PushPromiseList> FPushPromiseList;
    // Runs the program's handlers of HTTP/2 requests, so that a slow one holds only its own stream.
    std::unique_ptr<TjovHTTP2RequestWorkers> FHTTP2Workers;
    std::mutex FHTTP2WorkersLock;
    TjovHTTP2RequestWorkers* HTTP2Workers();
    // Steps of a request that reach the program's handler, on a worker; with AForward the forwarding
    // step and the local steps after it run there first (an upstream may be slow).
    void RunHTTP2Handler(const std::shared_ptr<TjovWSConnection>& AHold, TjovWSConnectionServer* Connection,
                         TNetHTTPRequestInfo* ARequestInfo, TNetHTTPResponseInfo* AResponseInfo,
                         uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush, bool AForward);
    // The session lookup and the document root; true when one of them answered.
    bool ServeHTTP2Locally(TjovWSConnectionServer* Connection, TNetHTTPRequestInfo* ARequestInfo,
                           TNetHTTPResponseInfo* AResponseInfo);
};

// Installs UpgradeToHTTP2 in the dispatcher's hooks (part of the unit's start-up).
void InstallHTTP2ServerHooks();

// The class programs place on a form: the HTTP server with its published defaults.
class TjovWebSocketHTTPServer : public TjovWSHTTPServer {
public:
    explicit TjovWebSocketHTTPServer(TComponent* AOwner) : TjovWSHTTPServer(AOwner) {}
};

} // namespace jov
