// The WebSocket client component: activation (TLS, load balancer, proxies, authentication, the TCP
// connection), the read thread's passes, the connection events, heart-beat, heart-beat time-out and the
// watchdog.
#include <chrono>
#include <thread>

#include "DateTime.h"
#include "Exceptions.h"
#include "Format.h"
#include "Random.h"
#include "Streams.h"
#include "Text.h"
#include "jovBase_Helpers.h"
#include "jovHTTP_Client.h"
#include "jovHTTP_JWT_Client.h"
#include "jovHTTP_OAuth_Client.h"
#include "jovNetConnectThroughHttpProxy.h"
#include "jovNetException.h"
#include "jovNetIOHandlerStack.h"
#include "jovNetInterceptThrottler.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetSSLOpenSSLHeaders.h"
#include "jovNetSocks.h"
#include "jovSSL_SChannel_Net.h"
#include "jovWebSocket_Client.h"
#include "jovWebSocket_Helpers.h"
#include "jovWebSocket_LoadBalancer_Message.h"

namespace jov {

// ---- option classes ----

TjovWSLoadBalancerClient_Options::TjovWSLoadBalancerClient_Options() : FServers(MakeOwned<TStringList>()) {}

TjovWSLoadBalancerClient_Options::~TjovWSLoadBalancerClient_Options() = default;

// Copies the settings when the source is the same class; a source of another class goes to the
// base. The server lines are copied into the list this object owns, so the two option objects do
// not share one list and either may be changed or freed alone.
void TjovWSLoadBalancerClient_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSLoadBalancerClient_Options*>(Source)) {
        if (src == this) return;
        Enabled = src->Enabled;
        Host = src->Host;
        Port = src->Port;
        FServers->Assign(src->Servers());
    } else {
        TPersistent::Assign(Source);
    }
}

void TjovWSLoadBalancerClient_Options::SetServers(TStrings* AValue) {
    FServers->Assign(AValue);
}

// Runs the hook only once the base disconnect has returned. The client ties it to DoTCPDisconnect.
// The hook is called whether or not a connection was open, so its receiver must cope with repeated
// calls.
void TjovWSCustomClient::Disconnect(bool ANotifyPeer) {
    TjovNetTCPClient::Disconnect(ANotifyPeer);
    if (OnAfterDisconnect) OnAfterDisconnect(this);
}

// ---- start and stop thread ----

TClientThread::TClientThread(TjovWSClient* AClient, const std::string& AMethod)
    : TThread(true), FClient(AClient), FMethod(AMethod) {
    // The thread frees itself when it ends, so Start and Stop keep no pointer to it.
    FreeOnTerminate = true;
    // Counted here and not in Execute: a thread that is created but not yet running already holds
    // back BeforeDestruction, which waits for this count before it takes the component apart.
    FClient->FClientThreads++;
}

void TClientThread::Execute() {
    NameThreadForDebugger("jovWSClient");
    TjovWSClient* client = FClient;
    try {
        // The answer is kept in a local so that entering and leaving stay paired on both ways out.
        const bool locked = client->AssignedCS();
        if (locked) client->EnterCS();
        try {
            client->SetActive(FMethod == "start");
        } catch (...) {
            if (locked) client->LeaveCS();
            // Giving back the count is the last use of the client on this path as well. Once it
            // reaches zero, BeforeDestruction may go on and the client may be gone, so the
            // critical section has to be left before.
            client->FClientThreads--;
            throw;
        }
        if (locked) client->LeaveCS();
    } catch (...) {
        // SetActive reports its own failures; nothing leaves the thread.
        return;
    }
    // Must stay the last statement that touches the client, for the same reason as on the failure
    // path.
    client->FClientThreads--;
}

// ---- the component ----

namespace {

// A host name as the host part of a URL (an IPv6 literal in brackets).
std::string URLHost(const std::string& AHost) {
    // A colon marks an IPv6 literal, because the port is kept apart from the host: "::1" becomes
    // "[::1]", while "[::1]" and "example.com" go through unchanged. Without the brackets the port
    // added behind it could not be told from the address.
    if (AHost.find(':') != std::string::npos && (AHost.empty() || AHost.front() != '['))
        return "[" + AHost + "]";
    return AHost;
}

// Besides CR and LF a NUL counts too, so a text with any of the three is refused by PathSegment
// before it can reach a request line.
bool HoldsCRLF(const std::string& AText) {
    return AText.find_first_of("\r\n") != std::string::npos || AText.find('\0') != std::string::npos;
}

// A credential as one path segment: the octets that would end or split the request target (controls,
// blanks, "/", "?", "#") and "%" itself are percent-encoded; the rest goes as it is, so credentials the
// server compares as they stand keep working.
std::string PathSegment(const std::string& AText) {
    if (HoldsCRLF(AText)) throw TjovWSException(RSWSClientCredentialsCRLF);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char: as a signed char, octets from 0x80 up would be negative, pass the
    // test for 0x20 and below, and be encoded although they should go through as they are.
    for (unsigned char c : AText) {
        if (c <= 0x20 || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '%') {
            // The high four bits pick the first hex digit and the low four the second: "/" is 0x2F
            // and gives "%2F", so "a/b c%" comes out as "a%2Fb%20c%25".
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The library's own exceptions give their text through Message(); what() serves for the rest, so
// every handler below can report either kind the same way.
std::string ExceptionText(const std::exception& E) {
    if (auto* e = dynamic_cast<const Exception*>(&E)) return e->Message();
    return E.what();
}

} // namespace

TjovWSClient::TjovWSClient(TComponent* AOwner)
    : TjovWSComponent_Client_Net(AOwner), FProxy(MakeOwned<TjovWSProxy_Options>()),
      FAuthentication(MakeOwned<TjovWSAuthenticationClient_Options>()),
      FLoadBalancer(MakeOwned<TjovWSLoadBalancerClient_Options>()),
      FOptions(MakeOwned<TjovWSOptionsClient>()), FQueueOptions(MakeOwned<TjovWSQueueOptions>()),
      FRelay(std::make_shared<TTokenRelay>()) {
    // The relay is shared with the token components' callbacks, which may outlive this client.
    // They reach the client only through this pointer, and BeforeDestruction clears it.
    FRelay->Client = this;
    Port = 80;
    TLS = false;
    WatchDog()->Interval = 10;
    GetExtensions()->SetMode(appClient);
}

TjovWSClient::~TjovWSClient() {
    // Deleted without Free: the read thread still ends before what it uses goes.
    if (FTCPClient != nullptr) {
        // The member is cleared before the object is freed, so calls that come back during the
        // freeing find no TCP client.
        TjovWSCustomClient* tcp = FTCPClient;
        FTCPClient = nullptr;
        Free(tcp);
    }
}

void TjovWSClient::BeforeDestruction() {
    {
        // The relay's callbacks hold this lock for the whole of a delivery. Taking it therefore
        // waits for a token delivery in progress, and later ones find a null client and do
        // nothing.
        std::lock_guard<std::mutex> guard(FRelay->Lock);
        FRelay->Client = nullptr;
    }
    // A start or stop thread still running uses this component.
    while (ClientThreadsRunning()) {
        // On the main thread the queue of synchronized calls has to be served while waiting: a
        // start or stop thread may itself be waiting for the main thread to run one of its events,
        // and the two would block each other for good.
        if (TThread::IsMainThread()) CheckSynchronize(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    try {
        SetActive(false);
    } catch (...) {
    }
    // The timers go first: their ticks call into this component.
    TjovWSComponent_Client_Net::BeforeDestruction();
    FreeTransports();
    SetConnection(nullptr);
}

void TjovWSClient::Loaded() {
    TjovWSComponent_Client_Net::Loaded();
    // While loading, SetActive only stores the wish in FActive. With loading over, GetActive
    // reports the real socket, so a stored true differs from it and starts the connect here. The
    // base call has to come first, since it ends the loading state.
    if (FActive != GetActive()) SetActive(FActive);
}

// Drops each pointer to a component that is being freed, whoever frees it. This is what the
// FreeNotification calls elsewhere are for: without it FreeTransports could free an object twice,
// or a later activation could use a dead token component.
void TjovWSClient::Notification(TComponent* AComponent, TOperation Operation) {
    TjovWSComponent_Client_Net::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent != nullptr) {
        if (AComponent == FTCPClient) FTCPClient = nullptr;
        if (AComponent == FHandlerSSL) FHandlerSSL = nullptr;
        if (AComponent == FProxyIOHandler) FProxyIOHandler = nullptr;
        if (AComponent == FProxyHTTP) FProxyHTTP = nullptr;
        if (AComponent == FProxySocks) FProxySocks = nullptr;
        if (AComponent == FInterceptLogFile) FInterceptLogFile = nullptr;
        if (AComponent == FInterceptThrottle) FInterceptThrottle = nullptr;
        if (AComponent == FOAuthStarted) FOAuthStarted = nullptr;
        TjovWSAuthenticationClient_Token* token = FAuthentication->Token();
        if (AComponent == token->JWT) token->JWT = nullptr;
        if (AComponent == token->OAuth) token->OAuth = nullptr;
    }
}

void TjovWSClient::SetOptions(TjovWSOptionsClient* AValue) {
    FOptions->Assign(AValue);
}

// The raw pointer does not keep the connection alive: another thread may replace it as soon as the
// lock is released. Code that goes on using the connection takes ConnectionShared instead.
TjovWSConnection* TjovWSClient::Connection() const {
    std::lock_guard<std::mutex> guard(FConnLock);
    return FWSConnection.get();
}

std::shared_ptr<TjovWSConnectionClient> TjovWSClient::ConnectionShared() const {
    std::lock_guard<std::mutex> guard(FConnLock);
    return FWSConnection;
}

// The old connection is moved out under the lock but released after it. Its destructor could
// otherwise call back into Connection() or ConnectionShared() and block on the same mutex.
void TjovWSClient::SetConnection(std::shared_ptr<TjovWSConnectionClient> AValue) {
    std::shared_ptr<TjovWSConnectionClient> old;
    {
        std::lock_guard<std::mutex> guard(FConnLock);
        old = std::move(FWSConnection);
        FWSConnection = std::move(AValue);
    }
    // The old one goes outside the lock.
}

// Creates the TCP client on first use and wires its events to this component. FreeTransports may
// drop it or keep it, so callers ask here each time and get whichever one is current.
TjovWSCustomClient* TjovWSClient::TCPClient() {
    if (FTCPClient != nullptr) return FTCPClient;
    TjovWSCustomClient* tcp = New<TjovWSCustomClient>(this);
    tcp->OnConnected = [this](TObject* Sender) { OnTCPConnectedEvent(Sender); };
    tcp->OnStatus = [this](TObject* Sender, TNetStatus AStatus, const std::string& AText) {
        OnTCPStatusEvent(Sender, AStatus, AText);
    };
    // This is the one place where a closed socket turns into a disconnect event; the status event
    // leaves it alone.
    tcp->OnAfterDisconnect = [this](TObject*) { DoTCPDisconnect(); };
    tcp->OnThread = [this](TObject* Sender) { OnTCPThreadEvent(Sender); };
    tcp->OnRead = [this](TObject* Sender) { OnTCPReadEvent(Sender); };
    tcp->OnReadException = [this](TObject* Sender, const std::exception& E) {
        OnTCPReadExceptionEvent(Sender, E);
    };
    FTCPClient = tcp;
    return tcp;
}

TjovWSSpecifications* TjovWSClient::GetSpecifications() {
    TjovWSSpecifications* specifications = TjovWSComponent_Client_Net::GetSpecifications();
    // A client never speaks the draft-76 handshake.
    specifications->Drafts()->Hixie76 = false;
    return specifications;
}

// ---- URL ----

void TjovWSClient::SetURL(const std::string& AValue) {
    std::string scheme, host, port, path, params;
    ParseURL(AValue, &scheme, &host, &port, &path, &params);
    Host = host;
    const std::string lower = LowerCase(scheme);
    int32_t value = 0;
    const bool hasPort = !port.empty() && TryStrToInt(port, value);
    if (lower == "wss" || lower == "tcps") {
        TLS = true;
        Port = hasPort ? value : 443;
    } else {
        TLS = false;
        Port = hasPort ? value : 80;
    }
    Specifications()->RFC6455 = !(lower == "tcp" || lower == "tcps");
    Options()->SetParameters(params.empty() ? path : path + "?" + params);
}

// ---- activation ----

bool TjovWSClient::GetActive() {
    // In the designer and while loading there is no socket to ask, so the stored wish is returned.
    // At run time the socket alone decides, and FActive plays no part.
    if (IsDesigning() || IsLoading()) return FActive;
    return FTCPClient != nullptr && FTCPClient->Connected();
}

void TjovWSClient::Start() {
    if (Destroying()) return;
    // Remembered for the watchdog: after a threaded start its attempts use a start thread again
    // instead of queueing the connect to the main thread.
    FThreadStart = true;
    TClientThread* thread = New<TClientThread>(this, "start");
    thread->Start();
}

void TjovWSClient::Stop() {
    if (Destroying()) return;
    TClientThread* thread = New<TClientThread>(this, "stop");
    thread->Start();
}

// Takes down the timers, the TCP client and its helpers, so that the next activation builds them
// from the current options. The timers stop first because their ticks use the connection, and the
// TCP client goes before the handlers and intercepts because it holds pointers to them.
void TjovWSClient::FreeTransports() {
    StopHeartBeatTimeout();
    StopHeartBeat();
    TjovWSCustomClient* tcp = FTCPClient;
    if (tcp != nullptr) {
        TjovTCPReadThread* reader = tcp->TCPReadIfAny();
        // From the client's own read thread the client is kept (it cannot join itself); it is reused.
        if (reader != nullptr && TThread::CurrentThread() == reader) {
            // The kept client lets go of its handler and intercept, as both are freed below and
            // would otherwise leave it with dead pointers.
            tcp->SetIOHandler(nullptr);
            tcp->SetInterceptValue(nullptr);
        } else {
            // Cleared before the freeing, so events raised while the client goes down find no TCP
            // client to act on.
            FTCPClient = nullptr;
            // Its read thread is joined before it goes.
            Free(tcp);
        }
    }
    // Clears the member first and frees the object second, so nothing called during the freeing
    // can reach it through the member.
    auto drop = [this](auto*& AObject) {
        if (AObject == nullptr) return;
        auto* object = AObject;
        AObject = nullptr;
        Free(object);
    };
    drop(FHandlerSSL);
    drop(FProxyHTTP);
    drop(FProxySocks);
    drop(FProxyIOHandler);
    drop(FInterceptThrottle);
    drop(FInterceptLogFile);
}

// Brings the SSL handler in line with TLS and can be called again at any time: with TLS on it
// creates a handler only if there is none, and with TLS off it detaches and frees an existing one.
void TjovWSClient::PrepareSSLHandler() {
    if (TLS) {
        if (FHandlerSSL != nullptr) return;
        if (Specifications()->RFC8441) {
            TStringList* alpn = TLSOptions()->ALPNProtocols();
            // WebSocket over HTTP/2 needs the server to select "h2" in the TLS handshake, so it
            // has to be offered. The search before it keeps repeated connects from adding it
            // again.
            if (alpn->IndexOf("h2") < 0) alpn->Add("h2");
        }
        FHandlerSSL = MakeSSLHandler(sslClient);
        if (FHandlerSSL != nullptr) {
            FHandlerSSL->FreeNotification(this);
            TCPClient()->SetIOHandler(FHandlerSSL);
        }
    } else if (FHandlerSSL != nullptr) {
        // Detached first, or the TCP client would keep a pointer to a freed handler.
        if (FTCPClient != nullptr && FTCPClient->IOHandler() == FHandlerSSL)
            FTCPClient->SetIOHandler(nullptr);
        TNetSSLIOHandlerSocketBase* handler = FHandlerSSL;
        FHandlerSSL = nullptr;
        Free(handler);
    }
}

TNetSSLIOHandlerSocketBase* TjovWSClient::MakeSSLHandler(TwsSSLHandlerType aType) {
    TNetSSLIOHandlerSocketBase* handler = nullptr;
    // An event handler may supply its own SSL handler. That one is used as it comes: the option
    // set-up, the peer check and the password callback below apply only to handlers made here.
    if (OnSSLGetHandler) OnSSLGetHandler(this, aType, handler);
    if (handler == nullptr) {
        TjovWSTLS_Options* options = TLSOptions();
        if (options->IOHandler == iohSChannel) {
            // Held by an owning pointer until it is configured, so the handler is freed if the
            // configuration throws; release then hands it on to the caller.
            TOwned<TjovNetSSLIOHandlerSocketSChannel> schannel(New<TjovNetSSLIOHandlerSocketSChannel>(this));
            ConfigureClientSChannel(schannel.get(), options);
            handler = schannel.release();
        } else {
            OpenSSLAPIVersion.store(options->OpenSSL_Options()->APIVersion == oslAPI_1_1 ? 1 : 0);
            TOwned<TjovNetSSLIOHandlerSocketOpenSSL> openssl(New<TjovNetSSLIOHandlerSocketOpenSSL>(this));
            ConfigureClientOpenSSL(openssl.get(), options);
            if (options->VerifyCertificate) {
                openssl->OnVerifyPeer = [this](TNetX509* C, bool AOk, int ADepth, int AError) {
                    return OnSSLVerifyPeerEvent(C, AOk, ADepth, AError);
                };
                // A negative depth means no limit was set here, and the handler keeps the one it
                // has.
                if (options->VerifyDepth >= 0) openssl->SSLOptions()->VerifyDepth = options->VerifyDepth;
            }
            openssl->OnGetPassword = [this](std::string& APassword) { OnSSLGetPasswordEvent(APassword); };
            handler = openssl.release();
        }
    }
    if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, handler);
    return handler;
}

void TjovWSClient::OnSSLGetPasswordEvent(std::string& aPassword) {
    aPassword = TLSOptions()->Password;
}

bool TjovWSClient::OnSSLVerifyPeerEvent(TNetX509* Certificate, bool AOk, int ADepth, int AError) {
    // The library's verdict is the starting value. Without an event handler it stands; with one,
    // the handler may turn it either way, for each certificate it is asked about.
    bool accept = AOk;
    if (OnSSLVerifyPeer) OnSSLVerifyPeer(this, Certificate, AOk, ADepth, AError, accept);
    return accept;
}

// Attaches the proxy to the handler that carries the connection: the SSL handler when there is
// one, so TLS runs through the proxy to the server, and otherwise a plain stack handler made for
// this purpose. Existing proxy objects are reused, but their settings are written anew each time.
void TjovWSClient::SetProxy() {
    TjovWSCustomClient* tcp = TCPClient();
    TNetIOHandlerSocket* transport = nullptr;
    if (TLS && FHandlerSSL != nullptr) {
        transport = FHandlerSSL;
    } else {
        if (FProxyIOHandler == nullptr) {
            FProxyIOHandler = New<TNetIOHandlerStack>(this);
            FProxyIOHandler->FreeNotification(this);
        }
        transport = FProxyIOHandler;
    }
    if (tcp->IOHandler() != transport) tcp->SetIOHandler(transport);
    TjovWSProxy_Options* proxy = FProxy.get();
    if (proxy->ProxyType == pxyHTTP) {
        if (FProxyHTTP == nullptr) {
            FProxyHTTP = New<TNetConnectThroughHttpProxy>(this);
            FProxyHTTP->FreeNotification(this);
        }
        FProxyHTTP->Host = proxy->Host;
        FProxyHTTP->Port = static_cast<uint16_t>(proxy->Port);
        FProxyHTTP->Username = proxy->Username;
        FProxyHTTP->Password = proxy->Password;
        FProxyHTTP->SetEnabled(true);
        transport->SetTransparentProxy(FProxyHTTP);
    } else {
        if (FProxySocks == nullptr) {
            FProxySocks = New<TNetSocksInfo>(this);
            FProxySocks->FreeNotification(this);
        }
        FProxySocks->Host = proxy->Host;
        FProxySocks->Port = static_cast<uint16_t>(proxy->Port);
        FProxySocks->Username = proxy->Username;
        FProxySocks->Password = proxy->Password;
        FProxySocks->IPVersion = IPVersion;
        // Only SOCKS 4 and 4A are singled out; any other type that is not HTTP is treated as SOCKS
        // 5.
        FProxySocks->Version = proxy->ProxyType == pxySocks4    ? svSocks4
                               : proxy->ProxyType == pxySocks4A ? svSocks4A
                                                                : svSocks5;
        // An empty user name means the proxy is asked without authentication, even if a password
        // is set.
        FProxySocks->Authentication = proxy->Username.empty() ? saNoAuthentication : saUsernamePassword;
        transport->SetTransparentProxy(FProxySocks);
    }
}

// Builds the chain of intercepts from its far end. With both enabled, the TCP client gets the
// throttler and the throttler passes on to the log; with one enabled the client gets that one, and
// with none it gets null, which also removes an intercept left from before.
void TjovWSClient::ApplyIntercepts() {
    TjovWSCustomClient* tcp = TCPClient();
    TNetConnectionIntercept* first = nullptr;
    TjovWSLogFile* log = LogFile();
    if (log->Enabled && !log->FileName.empty()) {
        if (FInterceptLogFile == nullptr) {
            FInterceptLogFile = New<TjovWSNetLogFileClient>(this);
            FInterceptLogFile->FreeNotification(this);
            // The lines keep their CR LF; credentials are written as their scheme and "***".
            FInterceptLogFile->ReplaceCRLF = false;
            FInterceptLogFile->KeepAuthScheme = true;
        }
        // The name is set only while the log is closed, so a log already open goes on in the file
        // it has.
        if (!FInterceptLogFile->Active()) FInterceptLogFile->SetFilename(log->FileName);
        FInterceptLogFile->UnMaskFrames = log->UnMaskFrames;
        FInterceptLogFile->SetActive(true);
        first = FInterceptLogFile;
    }
    if (Throttle()->Enabled) {
        if (FInterceptThrottle == nullptr) {
            FInterceptThrottle = New<TNetInterceptThrottler>(this);
            FInterceptThrottle->FreeNotification(this);
        }
        FInterceptThrottle->SetBitsPerSec(Throttle()->BitsPerSec);
        FInterceptThrottle->SetIntercept(first);
        first = FInterceptThrottle;
    }
    tcp->SetInterceptValue(first);
}

// The switch for both directions. Turning on rebuilds the transports, settles the server, TLS,
// proxy and authentication, and then connects, or leaves the connect to the arrival of a token.
// Turning off closes the connection, stops the timers and the read thread, and drops the socket.
// Errors of the library's type are reported here and not thrown to the caller.
void TjovWSClient::SetActive(bool AValue) {
    if (Destroying()) return;
    TjovWSComponent_Client_Net::SetActive(AValue);
    if (IsDesigning() || IsLoading()) {
        FActive = AValue;
        return;
    }
    try {
        if (AValue) {
            // Turning on an open connection does nothing; in particular it must not reach
            // FreeTransports, which would tear it down.
            if (FTCPClient != nullptr && FTCPClient->Connected()) return;
            FreeTransports();
            // Comes before Host, Port, TLS and the proxy are read below, so a handler can still
            // change them for this very connect.
            if (OnBeforeConnect) OnBeforeConnect(this);
            PrepareSSLHandler();
            if (FLoadBalancer->Enabled) {
                const bool tls = TLS;
                SelectLoadBalancerServer();
                // The first call ran with the old TLS value. Selecting a server can only turn TLS
                // on, and in that case the handler is still missing and is made now, before the
                // proxy and the name check need it.
                if (TLS != tls) PrepareSSLHandler();
            }
            TjovWSCustomClient* tcp = TCPClient();
            tcp->SetHost(Host);
            tcp->SetPort(static_cast<uint16_t>(Port));
            tcp->SetUseNagle(UseNagle);
            tcp->SetIPVersion(IPVersion);
            tcp->SetConnectTimeout(ConnectTimeout);
            tcp->SetReadTimeout(ReadTimeout);
            if (FProxy->Enabled) SetProxy();
            if (TLS && FHandlerSSL != nullptr && TLSOptions()->VerifyCertificate)
                // The name checked is the server's, also when a proxy carries the connection.
                FHandlerSSL->URIToCheck = "https://" + URLHost(Host) + "/";
            ApplyIntercepts();
            // Latched per activation. The disconnect and error paths test this copy, so turning
            // the client off can silence the watchdog without touching the user's setting.
            FWatchDogEnabled = WatchDog()->Enabled;
            TjovWSAuthenticationClient_Options* auth = FAuthentication.get();
            if (auth->Enabled) {
                if (auth->Token()->Enabled) {
                    if (TjovHTTPComponentClient_OAuth* oauth = auth->Token()->OAuth) {
                        // The callbacks have to be in place before the component starts, or a
                        // token that comes quickly would be missed. It is also remembered in
                        // FOAuthStarted beforehand, so that SetActive(false) can stop a request
                        // still under way.
                        TakeOverTokenEvents(oauth);
                        FOAuthStarted = oauth;
                        oauth->FreeNotification(this);
                        // The connect follows when the token arrives.
                        oauth->Start();
                        return;
                    }
                    if (TjovHTTPComponentClient_JWT* jwt = auth->Token()->JWT) {
                        jwt->FreeNotification(this);
                        TakeOverTokenEvents(jwt);
                        // Delivers the token (and connects) or the error before it returns.
                        jwt->Start();
                        return;
                    }
                } else if (auth->Session()->Enabled) {
                    // The session is fetched over HTTP first, and its ID then becomes the request
                    // path of the WebSocket handshake. This must precede ConnectTCP, because the
                    // options are copied into the connection as soon as the socket is up.
                    if (RequestAuthSession())
                        Options()->SetParameters(RSWSClientSessionPath + PathSegment(auth->Session()->ID));
                } else if (auth->URL()->Enabled) {
                    Options()->SetParameters(std::string(RSWSClientURLPath) + PathSegment(auth->User) + "/" +
                                             PathSegment(auth->Password));
                }
            }
            ConnectTCP();
        } else {
            // Cleared before anything is closed: DoDisconnectEvent starts the watchdog when this
            // is set, and a wanted stop would then be followed by a reconnect.
            FWatchDogEnabled = false;
            std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
            if (connection && !FDisconnecting) {
                if (FOptions->CleanDisconnect) {
                    try {
                        // While the scope lives, a socket drop seen on this thread is only noted.
                        // The disconnect event therefore comes after Close has returned and not in
                        // the middle of it.
                        TRelayScope scope(this);
                        connection->Close();
                    } catch (...) {
                    }
                }
                StopHeartBeatTimeout();
                StopHeartBeat();
                // The thread is told to end before the socket goes, so it does not take the
                // closing for a failure to read on from.
                TerminateReadThread();
                if (FTCPClient != nullptr) {
                    // The read thread is stopped and the unread input dropped by the disconnect; what is
                    // left to write goes under the client's lock.
                    FTCPClient->Disconnect(false);
                    std::lock_guard<TjovNetTCPClient> lock(*FTCPClient);
                    if (TNetIOHandler* io = FTCPClient->IOHandler()) io->WriteBufferClear();
                }
            } else if (FTCPClient != nullptr && FTCPClient->Connected()) {
                // Connected without a connection object yet (or any more): the socket still goes.
                FTCPClient->Disconnect(false);
            }
            if (FOAuthStarted != nullptr) {
                TjovHTTPComponentClient_OAuth* oauth = FOAuthStarted;
                // Cleared before Stop, so a call that comes back from the component finds nothing
                // left to stop.
                FOAuthStarted = nullptr;
                oauth->Stop();
            }
        }
    } catch (const Exception& E) {
        if (Destroying()) return;
        // A waiting Connect(ATimeout) polls this flag and gives up at once instead of sitting out
        // its time.
        FConnecting = false;
        DoExceptionAndDisconnect(Connection(), E.Message(), std::current_exception());
        if (FWatchDogEnabled) StartWatchDog();
    }
}

void TjovWSClient::ConnectTCP() {
    // Set before the call because the connected event clears it again and may run inside Connect.
    // A failure clears it here, so that it is true only while a connect is really under way.
    FConnecting = true;
    try {
        TCPClient()->Connect();
    } catch (...) {
        FConnecting = false;
        throw;
    }
}

// ---- token ----

void TjovWSClient::TakeOverTokenEvents(TjovHTTPComponentClientAuthToken_Base* ASource) {
    // The callbacks hold the relay and never this component, because the token source can live
    // longer than the client and may call from another thread. The lock is kept for the whole
    // delivery, which is what lets BeforeDestruction wait for it.
    std::shared_ptr<TTokenRelay> relay = FRelay;
    ASource->OnAuthToken = [relay](TObject* Sender, const std::string& AType, const std::string& AToken,
                                   const std::string& AData) {
        std::lock_guard<std::mutex> guard(relay->Lock);
        if (relay->Client != nullptr) relay->Client->OnAuthTokenEvent(Sender, AType, AToken, AData);
    };
    ASource->OnAuthTokenError = [relay](TObject* Sender, const std::string& AError,
                                        const std::string& ADescription, const std::string& AData) {
        std::lock_guard<std::mutex> guard(relay->Lock);
        if (relay->Client != nullptr)
            relay->Client->OnAuthTokenErrorEvent(Sender, AError, ADescription, AData);
    };
}

void TjovWSClient::OnAuthTokenEvent(TObject* Sender, const std::string& aTokenType, const std::string& aToken,
                                    const std::string& aData) {
    // An empty token is reported as an error; connecting with it would only move the failure to
    // the server.
    if (aToken.empty()) {
        OnAuthTokenErrorEvent(Sender, RSWSClientOAuthError, RSWSClientTokenEmpty, aData);
        return;
    }
    TjovWSAuthenticationClient_Token* token = FAuthentication->Token();
    // Stored before the connect, because OnTCPConnectedEvent copies the authentication options
    // into the new connection.
    token->AuthName = aTokenType;
    token->AuthToken = aToken;
    // The JWT component delivers inside its Start and turns an exception of the connect into its token
    // error; a token that arrives on another thread (OAuth) is reported here.
    const bool fromJWT = dynamic_cast<TjovHTTPComponentClient_JWT*>(Sender) != nullptr;
    if (fromJWT) {
        if (!(FTCPClient != nullptr && FTCPClient->Connected())) ConnectTCP();
        return;
    }
    try {
        if (!(FTCPClient != nullptr && FTCPClient->Connected())) ConnectTCP();
    } catch (const Exception& E) {
        // Called directly and not through the relay, whose mutex this thread already holds during
        // the delivery and cannot lock a second time.
        OnAuthTokenErrorEvent(Sender, RSWSClientOAuthError, E.Message(), aData);
    }
}

void TjovWSClient::OnAuthTokenErrorEvent(TObject* /*Sender*/, const std::string& aError,
                                         const std::string& aErrorDescription, const std::string& /*aData*/) {
    FConnecting = false;
    // Trimmed because either part may be empty, which would leave a blank at one end. No
    // connection is named, since the failure came before there was one.
    DoExceptionAndDisconnect(nullptr, Trim(aError + " " + aErrorDescription), nullptr);
    if (FWatchDogEnabled) StartWatchDog();
}

// ---- session and load balancer over HTTP ----

TOwned<TjovNetHTTP> TjovWSClient::MakeHTTPClient() {
    TOwned<TjovNetHTTP> http(New<TjovNetHTTP>(nullptr));
    if (FProxy->Enabled && FProxy->ProxyType == pxyHTTP) {
        http->ProxyParams()->SetProxyServer(FProxy->Host);
        http->ProxyParams()->SetProxyPort(FProxy->Port);
        http->ProxyParams()->ProxyUsername = FProxy->Username;
        http->ProxyParams()->ProxyPassword = FProxy->Password;
    }
    http->SetTLSOptions(TLSOptions());
    http->SetReadTimeout(WSClientHTTPReadTimeout);
    http->Request()->UserAgent = jovNetHTTPUserAgent;
    return http;
}

// User and password are two path segments, each encoded by PathSegment, so a "/" in a password
// cannot shift the parts. A CR, LF or NUL in either throws, and SetActive reports it.
std::string TjovWSClient::GetAuthSessionURL() {
    TjovWSAuthenticationClient_Options* auth = FAuthentication.get();
    return std::string(TLS ? "https://" : "http://") + URLHost(Host) + ":" + std::to_string(Port) +
           RSWSClientSessionRequestPath + PathSegment(auth->User) + "/" + PathSegment(auth->Password);
}

bool TjovWSClient::RequestAuthSession() {
    TOwned<TjovNetHTTP> http = MakeHTTPClient();
    TStringStream reply(GetAuthSessionData());
    // The stream is opened with the session data as its contents. Moving to the end makes the
    // reply follow that text instead of overwriting it.
    reply.Seek(0, soEnd);
    http->Get(GetAuthSessionURL(), &reply);
    TOwned<TStringList> lines(MakeOwned<TStringList>());
    lines->SetText(reply.DataString());
    return ParseAuthSession(lines.get());
}

bool TjovWSClient::ParseAuthSession(TStringList* AReply) {
    TjovWSAuthenticationClient_Session* session = FAuthentication->Session();
    // The lines are read by position: ID, extensions, protocols. A reply with fewer than three
    // changes nothing, so an ID already held stays and decides the result.
    if (AReply->Count() > 2) {
        session->ID = AReply->Strings(0);
        session->Extensions = AReply->Strings(1);
        session->Protocols = AReply->Strings(2);
    }
    return !session->ID.empty();
}

// Asks the load balancer for a server first and falls back to the configured list. A failed
// request, an unusable answer or an empty reply does not stop the activation: if the list yields
// nothing either, Host and Port stay as they were.
void TjovWSClient::SelectLoadBalancerServer() {
    bool selected = false;
    try {
        TOwned<TjovNetHTTP> http = MakeHTTPClient();
        const std::string url = std::string(TLS ? "https://" : "http://") + URLHost(FLoadBalancer->Host) +
                                ":" + std::to_string(FLoadBalancer->Port) + "/" + RSWSClientLoadBalancerPath;
        const std::string reply = http->Get(url);
        if (!reply.empty()) {
            TOwned<TjovWSLoadBalancerServerBinding> binding(
                MakeOwned<TjovWSLoadBalancerServerBinding>(nullptr));
            binding->Read(reply);
            // Thrown into the handler below, so an answer without a usable server is reported like
            // a failed request and the list is tried next.
            if (binding->Host.empty() || binding->Port <= 0) throw TjovWSException(RSLBBindingNoServer);
            Host = binding->Host;
            Port = binding->Port;
            // The balancer's answer never takes TLS away from a client configured for it.
            TLS = TLS || binding->SSL;
            selected = true;
        }
    } catch (const std::exception& E) {
        if (OnLoadBalancerError) OnLoadBalancerError(this, ExceptionText(E));
    }
    TStringList* servers = FLoadBalancer->Servers();
    // The test for an empty list also guards the remainder below, which would otherwise divide by
    // zero.
    if (selected || servers->Count() == 0) return;
    // Entries are drawn at random with repetition, which spreads clients over the servers. Ten
    // draws bound the search, so a usable entry can be missed: with one good entry in three and
    // even draws, about 1.7 percent of the searches (two thirds to the tenth power) find none.
    for (int i = 0; i < 10; ++i) {
        const std::string entry = servers->Strings(static_cast<int>(RandomUInt32() % servers->Count()));
        std::string host;
        int port = 0;
        bool tls = false;
        bool parsed = false;
        try {
            parsed = ParseWebSocketAddress(entry, host, port, tls);
        } catch (const Exception&) {
            // An entry whose port is no number fails like any other that does not parse.
        }
        if (parsed) {
            Host = host;
            Port = port;
            // An entry never takes TLS away from a client configured for it.
            TLS = TLS || tls;
            return;
        }
    }
}

// ---- connect, disconnect ----

bool TjovWSClient::Connect(int32_t ATimeout) {
    SetActive(true);
    if (!FConnecting && !ConnectionShared()) return false;
    if (ATimeout <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout);
    while (std::chrono::steady_clock::now() < deadline) {
        std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
        if (connection && connection->Enabled) return true;
        // Nothing is under way and nothing was set up: the attempt has failed, and waiting longer
        // cannot help.
        if (!FConnecting && !connection) return false;
        // The events of the connect may need the main thread. If that is the thread waiting here,
        // they have to be run from inside the loop, or the wait would hold up what it waits for.
        if (TThread::IsMainThread()) CheckSynchronize(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The result tells whether the connection was seen gone within the time. Zero or less asks for the
// stop without waiting and gives false.
bool TjovWSClient::Disconnect(int32_t ATimeout) {
    SetActive(false);
    if (ATimeout <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!ConnectionShared()) return true;
        if (TThread::IsMainThread()) CheckSynchronize(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void TjovWSClient::TerminateReadThread() {
    if (Destroying()) return;
    if (std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared())
        connection->MustDisconnect = true;
    TjovWSCustomClient* tcp = FTCPClient;
    if (tcp == nullptr) return;
    TjovTCPReadThread* reader = tcp->TCPReadIfAny();
    if (reader == nullptr || reader->Terminated()) return;
    reader->Terminate();
    // A thread cannot wait for the end of its own read. This is the case when an event handler
    // called from the read stops the client.
    if (TThread::CurrentThread() == reader) return;
    if (FReadingThread) {
        // A read in progress may be the one that is stopping this client; it is not waited for long. Its
        // end wakes the wait.
        FReadingWaiters.fetch_add(1);
        {
            std::unique_lock<std::mutex> lock(FReadingLock);
            FReadingEnded.wait_for(lock, std::chrono::milliseconds(10), [this] { return !FReadingThread; });
        }
        FReadingWaiters.fetch_sub(1);
        return;
    }
    // The disconnect that follows ends and joins the thread (shutting the socket down under a blocked
    // read); nothing to wait for here.
}

// ---- TCP events ----

void TjovWSClient::OnTCPConnectedEvent(TObject* /*Sender*/) {
    FConnecting = false;
    if (Destroying()) return;
    std::shared_ptr<TjovWSConnectionClient> connection;
    try {
        TjovWSCustomClient* tcp = TCPClient();
        if (TNetIOHandlerSocket* socket = tcp->Socket()) {
            if (TNetSocketHandle* binding = socket->Binding()) {
                // A write timeout of zero or less leaves the socket as the system set it up.
                if (WriteTimeout > 0) binding->SetSockOpt(Net_SOL_SOCKET, 0x1005, WriteTimeout);
                if (TCPKeepAlive()->Enabled)
                    binding->SetKeepAliveValues(true, TCPKeepAlive()->Time, TCPKeepAlive()->Interval);
            }
        }
        // The connection is set up completely, events included, before it is published and
        // initialized, because other threads can reach it from then on.
        connection = MakeShared<TjovWSConnectionClient>();
        connection->Specification.store(spRFC6455);
        TjovWSSpecifications* specifications = Specifications();
        // RFC 8441 wins when both are switched on, RFC 6455 comes next, and with neither the
        // connection is plain TCP without a WebSocket handshake.
        connection->SetTransport(specifications->RFC8441   ? trpRFC8441
                                 : specifications->RFC6455 ? trpRFC6455
                                                           : trpTCP);
        connection->SetExtensions(GetExtensions());
        // RFC 6455 requires every frame from a client to the server to be masked.
        connection->Masked.store(true);
        connection->Protocol = GetProtocol();
        connection->Host = tcp->Host();
        connection->Port = tcp->Port();
        // A copy taken at this moment: later changes of the component's options do not reach a
        // connection already made.
        connection->Options()->Assign(FOptions.get());
        connection->ValidateUTF8.store(FOptions->ValidateUTF8);
        connection->CleanDisconnect.store(FOptions->CleanDisconnect);
        connection->RaiseDisconnectExceptions.store(FOptions->RaiseDisconnectExceptions);
        connection->FragmentedMessages.store(FOptions->FragmentedMessages);
        connection->SetQueueOptions(FQueueOptions.get());
        connection->Authentication()->Assign(FAuthentication.get());
        connection->OnHandshake = [this](TjovWSConnection* C, TStringList*& H) {
            OnClientHandshakeEvent(C, H);
        };
        connection->OnMessage = [this](TjovWSConnection* C, const std::string& T) {
            OnClientMessageEvent(C, T);
        };
        connection->OnBinary = [this](TjovWSConnection* C, TMemoryStream* S) { OnClientBinaryEvent(C, S); };
        connection->OnFragmented = [this](TjovWSConnection* C, TMemoryStream* S, TOpcode O, bool Cont) {
            OnClientFragmentedEvent(C, S, O, Cont);
        };
        connection->OnEnabled = [this](TObject* S) { OnClientEnabledEvent(S); };
        connection->OnBeforeDisconnect = [this](TObject* S, int32_t Code) {
            OnClientBeforeDisconnectEvent(S, Code);
        };
        // Published before DoInitialize: OnTCPReadEvent throws away whatever arrives while there
        // is no connection, and that could be the server's first answer.
        SetConnection(connection);
        connection->DoInitialize(tcp);
        StartHeartBeat();
    } catch (const std::exception& E) {
        // With a connection made, the failure is reported on it and it is dropped. Without one
        // there is nothing to report on, and the exception goes back to whoever started the
        // connect.
        if (connection)
            DoErrorAndDisconnect(connection.get(), ExceptionText(E));
        else
            throw;
    }
}

void TjovWSClient::OnTCPThreadEvent(TObject* /*Sender*/) {
    TjovWSQueueOptions* queue = FQueueOptions.get();
    // With all three queues off there is nothing to flush, and each pass of the thread is spared
    // the lock for fetching the connection.
    if (queue->Text()->Level == qmNone && queue->Binary()->Level == qmNone && queue->Ping()->Level == qmNone)
        return;
    if (std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared())
        FlushQueues(connection.get());
}

void TjovWSClient::OnTCPReadEvent(TObject* /*Sender*/) {
    if (Destroying()) return;
    std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
    if (!connection || connection->Disconnected()) {
        // Nothing will read what came: dropped, so the thread does not spin over it.
        if (FTCPClient != nullptr)
            if (TNetIOHandler* io = FTCPClient->IOHandler()) io->InputBuffer()->Clear();
        return;
    }
    // Tells TerminateReadThread on another thread that a read is under way. Both ways out of the
    // read go through EndReading, or later stops would wait their full time for nothing.
    FReadingThread = true;
    try {
        // Ends with the try block, so a disconnect noted during the read is relayed once ReadData
        // has returned and no longer works on the connection.
        TRelayScope scope(this);
        connection->ReadData(false);
    } catch (const std::exception& E) {
        // Comes before the exception is reported, so a thread waiting in TerminateReadThread is
        // released before the disconnect begins.
        EndReading();
        DoExceptionAndDisconnect(connection.get(), ExceptionText(E), std::current_exception());
        return;
    }
    EndReading();
}

void TjovWSClient::EndReading() {
    FReadingThread = false;
    // (Both sequentially consistent: a stop that counts itself in after this test sees the flag clear.)
    if (FReadingWaiters.load() == 0) return;
    // The lock closes the gap between a waiter's test of the flag and its falling asleep; a notify
    // sent in that gap would be lost.
    std::lock_guard<std::mutex> lock(FReadingLock);
    FReadingEnded.notify_all();
}

void TjovWSClient::OnTCPReadExceptionEvent(TObject* /*Sender*/, const std::exception& E) {
    if (Destroying()) return;
    std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
    const bool silent = dynamic_cast<const ENetSilentException*>(&E) != nullptr;
    // A silent exception is an ordinary end of the connection and is reported only when
    // RaiseDisconnectExceptions asks for it. The clean-up below runs in both cases.
    if (!(silent && !FOptions->RaiseDisconnectExceptions))
        DoExceptionAndDisconnect(connection.get(), ExceptionText(E), nullptr);
    if (!connection) return;
    if (FTCPClient != nullptr) {
        if (TNetIOHandler* io = FTCPClient->IOHandler()) {
            // Nothing will read the rest, and left in place it would keep giving the read thread
            // something to do.
            io->InputBuffer()->Clear();
            if (TLS && dynamic_cast<TNetSSLIOHandlerSocketOpenSSL*>(io) != nullptr && io->Opened()) {
                try {
                    io->Close();
                } catch (...) {
                }
            }
        }
    }
    // Compares the exact class name. For ENetClosedSocket the end is not relayed from here; for
    // every other exception it is. The cast is reached only after the first test has shown that
    // the object is an Exception.
    if (dynamic_cast<const Exception*>(&E) == nullptr ||
        static_cast<const Exception&>(E).ClassName() != "ENetClosedSocket")
        DoNotifyDisconnect(connection.get());
}

void TjovWSClient::OnTCPStatusEvent(TObject* /*Sender*/, TNetStatus /*AStatus*/,
                                    const std::string& /*AStatusText*/) {
    // The disconnected status comes while the TCP client holds its lock: the disconnect is relayed from
    // OnAfterDisconnect instead (DoTCPDisconnect), once the lock is free.
}

namespace {
// Drops and reads of this thread under way (TRelayScope).
thread_local int tRelayDepth = 0;
} // namespace

// Scopes nest. A read opens the first, and an error reported inside it opens a second, so the
// depth goes 1, 2, 1, 0 and only the outermost one acts on a noted disconnect.
TjovWSClient::TRelayScope::TRelayScope(TjovWSClient* AClient) : FClient(AClient) {
    ++tRelayDepth;
}

TjovWSClient::TRelayScope::~TRelayScope() {
    // The exchange is reached only at depth zero, so an inner scope leaves the note for the outer
    // one. Reading and clearing in one step keeps two threads from both relaying it.
    if (--tRelayDepth == 0 && FClient->FRelayPending.exchange(false)) FClient->DoTCPDisconnect();
}

void TjovWSClient::DoErrorAndDisconnect(TjovWSConnection* Connection, const std::string& Text) {
    // Dropping the connection closes the socket, which leads straight into DoTCPDisconnect. The
    // scope holds that back until the base has finished reporting the error.
    TRelayScope scope(this);
    TjovWSComponent_Client_Net::DoErrorAndDisconnect(Connection, Text);
}

void TjovWSClient::DoExceptionAndDisconnect(TjovWSConnection* Connection, const std::string& Text,
                                            std::exception_ptr E) {
    TRelayScope scope(this);
    TjovWSComponent_Client_Net::DoExceptionAndDisconnect(Connection, Text, E);
}

// Relays the end of the socket as the disconnect event. It may run several times for one end, from
// the socket hook and from a closing scope, and relies on DoNotifyDisconnect to let only the first
// through.
void TjovWSClient::DoTCPDisconnect() {
    if (Destroying()) return;
    if (tRelayDepth > 0) {
        FRelayPending = true;
        return;
    }
    std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
    try {
        // Disconnect calls the hook that leads back here. The test for an open socket ends that
        // recursion: the inner call does the notifying, and the outer one then finds the
        // connection gone.
        if (FTCPClient != nullptr && FTCPClient->Connected()) FTCPClient->Disconnect(false);
        if (connection) DoNotifyDisconnect(connection.get());
    } catch (const std::exception& E) {
        DoErrorAndDisconnect(connection.get(), ExceptionText(E));
    }
}

// ---- connection events ----

void TjovWSClient::OnClientEnabledEvent(TObject* Sender) {
    if (Destroying()) return;
    auto* connection = dynamic_cast<TjovWSConnection*>(Sender);
    try {
        DoNotifyConnect(connection);
    } catch (const std::exception& E) {
        DoErrorAndDisconnect(connection, ExceptionText(E));
    }
}

void TjovWSClient::OnClientMessageEvent(TjovWSConnection* Connection, const std::string& aText) {
    if (Destroying()) return;
    try {
        // Recorded before the event, so a handler that looks at the connection already finds this
        // message there.
        Connection->SetMsgReceived(aText);
        DoNotifyMessage(Connection, aText);
    } catch (const std::exception& E) {
        DoErrorAndDisconnect(Connection, ExceptionText(E));
    }
}

void TjovWSClient::OnClientBinaryEvent(TjovWSConnection* Connection, TMemoryStream* aStream) {
    if (Destroying()) return;
    try {
        DoNotifyBinary(Connection, aStream);
    } catch (const std::exception& E) {
        DoErrorAndDisconnect(Connection, ExceptionText(E));
    }
}

void TjovWSClient::OnClientFragmentedEvent(TjovWSConnection* Connection, TMemoryStream* aStream,
                                           TOpcode aOpCode, bool aContinuation) {
    if (Destroying()) return;
    try {
        DoNotifyFragmented(Connection, aStream, aOpCode, aContinuation);
    } catch (const std::exception& E) {
        DoErrorAndDisconnect(Connection, ExceptionText(E));
    }
}

void TjovWSClient::OnClientHandshakeEvent(TjovWSConnection* Connection, TStringList*& aHeaders) {
    if (Destroying() || !OnHandshake) return;
    try {
        // Without synchronization the handler runs on the current thread. Otherwise the call has
        // to be finished before it returns, since it works on the caller's header list by
        // reference and the handshake goes on with the result.
        if (NotifyEvents() == neNoSync)
            DoHandshakeEvent(Connection, aHeaders);
        else
            SynchronizeToMain([&] { DoHandshakeEvent(Connection, aHeaders); });
    } catch (const std::exception& E) {
        DoErrorAndDisconnect(Connection, ExceptionText(E));
    }
}

void TjovWSClient::OnClientBeforeDisconnectEvent(TObject* /*Sender*/, int32_t /*aCloseCode*/) {
    if (Destroying()) return;
    // The timers stop before the read thread, so no ping is sent and no time-out reported on a
    // connection that is already closing.
    StopHeartBeatTimeout();
    StopHeartBeat();
    TerminateReadThread();
}

void TjovWSClient::DoNotifyDisconnect(TjovWSConnection* Connection) {
    if (!Connection) return;
    // The first to report a connection's end relays it; a later report of the same one finds it gone.
    {
        std::lock_guard<std::mutex> guard(FConnLock);
        if (FWSConnection.get() != Connection) return;
    }
    // Keeps the connection alive through the events, after the component has let go of it. A
    // handler may start a new connection meanwhile without destroying the one being reported.
    std::shared_ptr<TjovWSConnectionClient> held;
    {
        std::lock_guard<std::mutex> guard(FConnLock);
        held = std::move(FWSConnection);
    }
    // SetActive(false) tests this and skips the clean close when a handler calls it during these
    // events. It is cleared on an exception too, or later stops would skip the close as well.
    FDisconnecting = true;
    try {
        TjovWSComponent_Client_Net::DoNotifyDisconnect(Connection);
    } catch (...) {
        FDisconnecting = false;
        throw;
    }
    FDisconnecting = false;
}

void TjovWSClient::DoDisconnectEvent(TjovWSConnection* Connection, int32_t Code) {
    if (Destroying()) return;
    StopHeartBeatTimeout();
    StopHeartBeat();
    TjovWSComponent_Client_Net::DoDisconnectEvent(Connection, Code);
    // Tested after the base has handled the event, so a stop requested during it still prevents
    // the reconnect.
    if (FWatchDogEnabled) StartWatchDog();
}

// ---- writing and pings ----

void TjovWSClient::DoPing(const std::string& AText) {
    std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
    if (!connection) return;
    // An empty text is replaced by the current time down to the millisecond, 17 digits, which is
    // well inside the 125 bytes a control frame may carry.
    connection->Ping(AText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : AText);
}

bool TjovWSClient::DoPingAndWait(int32_t ATimeout, const std::string& AText) {
    std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
    if (!connection) return false;
    return connection->Ping(AText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : AText, ATimeout);
}

// A failed ping is taken as a broken connection: it is reported and the connection dropped. The
// shared pointer taken first keeps the object valid for that report.
bool TjovWSClient::Ping(const std::string& AText) {
    std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
    if (!connection) return false;
    try {
        DoPing(AText);
        return true;
    } catch (const Exception& E) {
        DoErrorAndDisconnect(connection.get(), E.Message());
    }
    return false;
}

// Waits for the answer for up to ATimeout and returns what the connection reports. No connection
// and a failed ping both give false.
bool TjovWSClient::Ping(int32_t ATimeout, const std::string& AText) {
    std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
    if (!connection) return false;
    try {
        return DoPingAndWait(ATimeout, AText);
    } catch (const Exception& E) {
        DoErrorAndDisconnect(connection.get(), E.Message());
    }
    return false;
}

void TjovWSClient::WriteData(const std::string& aText, int32_t aSize) {
    WriteData(aText, aSize, stmNone);
}

void TjovWSClient::WriteData(TStream* aStream, int32_t aSize) {
    WriteData(aStream, aSize, stmNone);
}

// Without a connection the data is dropped silently and the caller is not told. An exception of
// the library's type while writing drops the connection and is not passed on.
void TjovWSClient::WriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) {
    std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
    if (!connection) return;
    try {
        connection->WriteData(aText, aSize, aStreaming);
    } catch (const Exception& E) {
        DoErrorAndDisconnect(connection.get(), E.Message());
    }
}

void TjovWSClient::WriteData(TStream* aStream, int32_t aSize, TwsStreaming aStreaming) {
    std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
    if (!connection) return;
    try {
        connection->WriteData(aStream, aSize, aStreaming);
    } catch (const Exception& E) {
        DoErrorAndDisconnect(connection.get(), E.Message());
    }
}

// An empty result can mean no connection, a failed write or no usable answer, so callers cannot
// tell these apart from the text alone.
std::string TjovWSClient::WriteAndWaitData(const std::string& aText, int32_t aTimeOut) {
    std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
    if (!connection) return {};
    try {
        return connection->WriteAndWaitData(aText, aTimeOut);
    } catch (const Exception& E) {
        DoErrorAndDisconnect(connection.get(), E.Message());
    }
    return {};
}

// ---- timers ----

void TjovWSClient::DoHeartBeat() {
    if (Destroying()) return;
    std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
    // The timer can tick before the handshake is done or after the connection has ended; a ping is
    // sent only in between.
    if (!connection || connection->Disconnected() || !connection->Enabled) return;
    try {
        bool handled = false;
        if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, connection.get(), handled);
        // A handler that takes the tick over also takes over the watch for the answer: neither the
        // ping nor the time-out timer is started.
        if (handled) return;
        auto* api = dynamic_cast<TjovWSAPI_client*>(API());
        // The ping is left out when no sub-protocol is set and an attached API sends its own
        // heart-beat. The time-out watch starts in either case.
        if (!(connection->Protocol.empty() && api != nullptr && api->SendsOwnHeartBeat())) DoPing("");
        StartHeartBeatTimeout();
    } catch (const std::exception& E) {
        DoExceptionAndDisconnect(connection.get(), ExceptionText(E), std::current_exception());
    }
}

void TjovWSClient::DoHeartBeatException(const std::exception& E) {
    DoExceptionAndDisconnect(Connection(), ExceptionText(E), nullptr);
}

// Decides from the times of the pings and the last pong whether the server has stopped answering.
// The values are read once at the start, so all tests below work on the same picture while other
// threads send and receive.
void TjovWSClient::DoHeartBeatTimeout() {
    if (Destroying()) return;
    std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
    if (!connection) return;
    const int32_t timeout = HeartBeat()->Timeout;
    const int32_t interval = HeartBeat()->Interval;
    const TDateTime now = Now();
    const TDateTime lastPing = connection->LastPing();
    const TDateTime lastPong = connection->LastPong();
    const TDateTime firstPing = connection->FirstPing();
    // No ping has been sent yet, so no answer can be late.
    if (lastPing == 0) return;
    if (lastPong != 0 && SecondsBetween(lastPong, lastPing) < timeout) {
        // Answered in time: the next run of unanswered pings starts afresh.
        connection->SetFirstPing(0);
        const TDateTime sent = connection->LastPing();
        // A ping sent by another thread after lastPing was read may have had its mark wiped by the
        // reset just above. It is put back, so that ping still counts as the start of a run.
        if (sent != lastPing) connection->SetFirstPing(sent);
        return;
    }
    // The shorter of the two periods decides which ping is measured. With interval 30 and timeout
    // 10 the last ping is old enough after 10 seconds. With interval 10 and timeout 30 each new
    // ping renews the last one, which never gets 30 seconds old; the first unanswered one, sent at
    // second 0, does so at second 30.
    const bool expired = (interval >= timeout && SecondsBetween(now, lastPing) >= timeout) ||
                         (timeout >= interval && firstPing != 0 && SecondsBetween(now, firstPing) >= timeout);
    if (!expired) return;
    // Stopped before the report, so the next tick does not report the same time-out again.
    StopHeartBeatTimeout();
    DoExceptionAndDisconnect(connection.get(), RSWSClientHeartBeatTimeout, nullptr);
}

void TjovWSClient::DoHeartBeatTimeoutException(const std::exception& E) {
    DoExceptionAndDisconnect(Connection(), ExceptionText(E), nullptr);
}

void TjovWSClient::DoWatchDogAttempt() {
    if (Destroying()) return;
    bool handled = false;
    if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
    if (!handled) {
        // With synchronized events the reconnect runs on the main thread, unless the client was
        // started through Start; then, and without synchronization, a start thread does it and the
        // watchdog's own thread does not block on the connect.
        if (NotifyEvents() != neNoSync && !FThreadStart) {
            if (!GetActive()) {
                QueueToMain([this] {
                    try {
                        SetActive(true);
                    } catch (const std::exception& E) {
                        // SetActive handles the library's exceptions itself, so only other
                        // standard exceptions arrive here. They are reported rather than let loose
                        // in the main thread's queue.
                        DoExceptionAndDisconnect(Connection(), ExceptionText(E), nullptr);
                    }
                });
            }
        } else if (!ConnectionShared()) {
            Start();
        }
    }
    TjovWSComponent_Client_Net::DoWatchDogAttempt();
}

void TjovWSClient::DoWatchDogException(const std::exception& E) {
    DoExceptionAndDisconnect(Connection(), ExceptionText(E), nullptr);
}

} // namespace jov
