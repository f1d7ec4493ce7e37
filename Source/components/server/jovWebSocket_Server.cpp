/*
 * Runs a WebSocket server on top of an inner HTTP server, whose connect, disconnect, exception,
 * startup and shutdown callbacks lead to the methods here. An accepted context gets a shared
 * connection object, kept in a map and an order vector under FConnLock; sends and broadcasts copy
 * shared pointers out and work without that lock. Writers on other threads go through
 * WithTransport, which shares the connection's own lock with the disconnect path. SetActive
 * prepares TLS, scheduler and transport while the inner server is down, switches it, then starts
 * or stops the timers. Start, Stop and ReStart do this from a helper thread that destruction waits
 * for.
 */
#include "jovWebSocket_Server.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <typeinfo>

#include "DateTime.h"
#include "Format.h"
#include "Text.h"
#include "jovBase_Helpers.h"
#include "jovNetInterceptThrottler.h"
#include "jovNetSSLOpenSSLHeaders.h"
#include "jovNetSchedulerOfThreadPool.h"
#include "jovNet_IOHandler_IOCP.h"
#include "jovNet_IOHandler_IOCP_OpenSSL.h"
#include "jovWebSocket_Client.h"
#include "jovWebSocket_LoadBalancer_Client.h"

namespace jov {

// The library's own Exception keeps its text in Message(), so that type is tried first; other
// standard exceptions answer through what().
std::string WSServerExceptionText(const std::exception& E) {
    if (auto* e = dynamic_cast<const Exception*>(&E)) return e->Message();
    return E.what();
}

// One set of hooks serves the whole process. It is built on the first call, so code that runs
// during static initialisation can already use it.
TjovWSServerHooks& WSServerHooks() {
    static TjovWSServerHooks hooks;
    return hooks;
}

namespace {

// Splits a comma list of Guids; blanks around items do not count.
std::vector<std::string> SplitGuids(const std::string& AText) {
    std::vector<std::string> items;
    size_t start = 0;
    // The loop also runs when start equals the size, so the text after the last comma is looked at
    // too. For "a, b," it takes "a" from 0, "b" from 2, and from 5, the size, an empty item that
    // is dropped.
    while (start <= AText.size()) {
        size_t comma = AText.find(',', start);
        if (comma == std::string::npos) comma = AText.size();
        std::string item = Trim(AText.substr(start, comma - start));
        if (!item.empty()) items.push_back(item);
        start = comma + 1;
    }
    return items;
}

// The comparison is exact, so a Guid given in another letter case does not match.
bool InList(const std::vector<std::string>& AList, const std::string& AGuid) {
    return std::find(AList.begin(), AList.end(), AGuid) != AList.end();
}

// Holds a connection's transport lock: the disconnect handler unbinds the socket under it, so a drop
// from another thread either finds the socket whole or finds it gone.
class TConnectionLock {
public:
    // The lock is held until the guard goes out of scope, also when an exception passes through.
    // The guard keeps a raw pointer, so the caller must hold the connection for longer than the
    // guard lives.
    explicit TConnectionLock(TjovWSConnectionServer* AConnection) : FConnection(AConnection) {
        FConnection->DoEnterCS();
    }
    ~TConnectionLock() { FConnection->DoLeaveCS(); }
    TConnectionLock(const TConnectionLock&) = delete;
    TConnectionLock& operator=(const TConnectionLock&) = delete;

private:
    TjovWSConnectionServer* FConnection;
};

bool IsLoopbackAddress(const std::string& AIP) {
    return AIP.rfind("127.", 0) == 0 || AIP == "::1" || AIP == "0:0:0:0:0:0:0:1" ||
           AIP.rfind("::ffff:127.", 0) == 0;
}

} // namespace

// ---- TServerThread ----

TServerThread::TServerThread(TjovWSServer_Net_Base* AServer, const std::string& AMethod)
    : TThread(true), Server(AServer), Method(AMethod) {
    // The thread is created suspended and started by RunServerThread, which keeps no pointer to
    // it, so it has to delete itself when Execute ends.
    FreeOnTerminate = true;
}

void TServerThread::Execute() {
    try {
        if (Server == nullptr || !Server->AssignedCS()) return;
        // SetActive enters the same component lock again, so that lock must be re-entrant. Holding
        // it here keeps other users of the lock out for the whole switch.
        if (Method == "start" || Method == "stop") {
            Server->EnterCS();
            try {
                Server->SetActive(Method == "start");
            } catch (...) {
                Server->LeaveCS();
                throw;
            }
            Server->LeaveCS();
        } else if (Method == "restart") {
            // A restart is a stop and a start under two separate holds of the lock, so another
            // thread may get in between. A server that is already down is simply started.
            if (Server->Active()) {
                Server->EnterCS();
                try {
                    Server->SetActive(false);
                } catch (...) {
                    Server->LeaveCS();
                    throw;
                }
                Server->LeaveCS();
            }
            Server->EnterCS();
            try {
                Server->SetActive(true);
            } catch (...) {
                Server->LeaveCS();
                throw;
            }
            Server->LeaveCS();
        }
    } catch (...) {
        // A failed start is seen through Active; nothing may escape the thread.
    }
    // This must be the last use of Server: once the count is back to zero, WaitForServerThreads
    // can return and the component may be destroyed.
    if (Server != nullptr) Server->FServerThreads.fetch_sub(1);
}

// ---- TjovWSServer_Net_Base ----

TjovWSServer_Net_Base::TjovWSServer_Net_Base(TComponent* AOwner)
    : TjovWSComponent_Server(AOwner), FOptions(MakeOwned<TjovWSOptionsServer>()),
      FSecurityOptions(MakeOwned<TjovWSSecurity_Options>()), FQueueOptions(MakeOwned<TjovWSQueueOptions>()),
      FSSLOptions(MakeOwned<TjovWSSSL_Options>()), FHTTP2Options(MakeOwned<TjovWSHTTP2Server_Options>()),
      FThreadPoolOptions(MakeOwned<TjovWSThreadPool_Options>()),
      FIOHandlerOptions(MakeOwned<TjovWSIOHandler_Options>()),
      FAuthentication(MakeOwned<TjovWSAuthenticationServer_Options>()),
      FFallBack(MakeOwned<TjovWSFallBack_Options>()),
      FLoadBalancer(MakeOwned<TjovWSLoadBalancerServer_Options>()), FThrottle(MakeOwned<TjovWSThrottle>()) {
    FAuthenticator = MakeOwned<TjovWSServerAuthenticator>(FAuthentication.get());
    // The chain calls the component's events as they stand when it runs.
    FAuthenticator->OnAuthentication = [this](TjovWSConnection* C, const std::string& U, const std::string& P,
                                              bool& A) {
        if (OnAuthentication) OnAuthentication(C, U, P, A);
    };
    FAuthenticator->OnUnknownAuthentication = [this](TjovWSConnection* C, const std::string& T,
                                                     const std::string& D, std::string& U, std::string& P,
                                                     bool& A) {
        if (OnUnknownAuthentication) OnUnknownAuthentication(C, T, D, U, P, A);
    };
    GetExtensions()->SetMode(appServer);
}

TjovWSServer_Net_Base::~TjovWSServer_Net_Base() = default;

// Helper threads are waited for first, because a start still under way could bring the load
// balancer link up again after it was stopped.
void TjovWSServer_Net_Base::BeforeDestruction() {
    WaitForServerThreads();
    StopLoadBalancer(true);
    TjovWSComponent_Server::BeforeDestruction();
}

void TjovWSServer_Net_Base::WaitForServerThreads() {
    // A start or stop still running would work on a component that is going; the main thread keeps
    // draining its queue meanwhile, so a thread that waits for it can finish.
    while (FServerThreads.load() > 0) {
        // The extra sleep is taken only when CheckSynchronize handled nothing, so queued calls are
        // drained without pauses and an idle wait does not spin.
        if (!CheckSynchronize(10)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// While loading or designing, this gives back the stored wish; afterwards it gives the real state
// of the inner server. The two can differ: DoSetActive stores FActive before the switch, so after
// a failed start FActive is true and Active is false.
bool TjovWSServer_Net_Base::Active() {
    if (IsLoading() || IsDesigning()) return FActive;
    return GetHTTPServer()->Active();
}

void TjovWSServer_Net_Base::RunServerThread(const std::string& AMethod) {
    // Counted before the thread exists, so a destruction that begins right after this call already
    // sees it and waits.
    FServerThreads.fetch_add(1);
    (new TServerThread(this, AMethod))->Start();
}

void TjovWSServer_Net_Base::Start() {
    RunServerThread("start");
}
void TjovWSServer_Net_Base::Stop() {
    RunServerThread("stop");
}
void TjovWSServer_Net_Base::ReStart() {
    RunServerThread("restart");
}

void TjovWSServer_Net_Base::SetPort(int32_t AValue) {
    // The cast keeps the low 16 bits: 65616 would come out as 80.
    GetHTTPServer()->SetDefaultPort(static_cast<uint16_t>(AValue));
}

void TjovWSServer_Net_Base::Loaded() {
    // The base call comes first because it ends the loading state. Until then the setters only
    // store and the getters only return the stored values, so the comparisons below would find no
    // difference and nothing would be applied.
    TjovWSComponent_Server::Loaded();
    // The TLS handler and the scheduler must be in place before the listeners start.
    if (FSSL != SSL()) SetSSL(FSSL);
    if (FThreadPool != ThreadPool()) SetThreadPool(FThreadPool);
    // Starts the server if Active was stored as true during loading. It comes last, after the
    // transport and the scheduler.
    if (FActive != Active()) SetActive(FActive);
}

bool TjovWSServer_Net_Base::SSL() {
    if (IsLoading() || IsDesigning()) return FSSL;
    // Outside loading and design, the answer comes from the transport installed in the inner
    // server and not from FSSL, so a handler of this class that was put in from outside counts as
    // well.
    return dynamic_cast<TNetServerIOHandlerSSLOpenSSL*>(GetHTTPServer()->IOHandler()) != nullptr;
}

void TjovWSServer_Net_Base::SetSSL(bool AValue) {
    FSSL = AValue;
    if (IsLoading()) return;
    if (AValue) {
        // The handler is made once; setting SSL to true again keeps the one in use, with its
        // settings.
        if (FHandlerSSL == nullptr) {
            TNetServerIOHandlerSSLOpenSSL* handler = nullptr;
            MakeSSLHandler(sslServer, handler);
            FHandlerSSL = handler;
        }
    } else if (!IsDesigning() && FHandlerSSL != nullptr) {
        // The inner server lets go of the handler and the member is cleared before it is freed, so
        // neither is left pointing to a dead object.
        if (GetHTTPServer()->IOHandler() == FHandlerSSL) GetHTTPServer()->SetIOHandler(nullptr);
        TNetServerIOHandlerSSLOpenSSL* handler = FHandlerSSL;
        FHandlerSSL = nullptr;
        // A handler supplied through OnSSLGetHandler may belong to another owner; it is then only
        // unhooked, and its owner frees it.
        if (handler->Owner() == this) Free(handler);
    }
}

bool TjovWSServer_Net_Base::ThreadPool() {
    if (IsLoading() || IsDesigning()) return FThreadPool;
    return dynamic_cast<TNetSchedulerOfThreadPool*>(GetHTTPServer()->Scheduler()) != nullptr;
}

void TjovWSServer_Net_Base::SetThreadPool(bool AValue) {
    FThreadPool = AValue;
    if (IsLoading()) return;
    if (AValue) {
        // Only the scheduler is put in place here. Its MaxThreads and PoolSize are copied from the
        // options by DoSetActive when the server is started.
        if (FSchedulerThreadPool == nullptr) {
            FSchedulerThreadPool = New<TNetSchedulerOfThreadPool>(this);
            GetHTTPServer()->SetScheduler(FSchedulerThreadPool);
        }
    } else if (!IsDesigning() && FSchedulerThreadPool != nullptr) {
        // Same order as for the TLS handler: unhook, clear the member, free. The test leaves a
        // scheduler alone that someone else installed in the meantime.
        if (GetHTTPServer()->Scheduler() == FSchedulerThreadPool) GetHTTPServer()->SetScheduler(nullptr);
        TNetSchedulerOfThreadPool* scheduler = FSchedulerThreadPool;
        FSchedulerThreadPool = nullptr;
        Free(scheduler);
    }
}

void TjovWSServer_Net_Base::MakeSSLHandler(TwsSSLHandlerType aType,
                                           TNetServerIOHandlerSSLOpenSSL*& aHandler) {
    if (OnSSLGetHandler) {
        OnSSLGetHandler(this, aType, aHandler);
        // A handler from the event is taken as it is: none of the settings below are applied to
        // it, and it is not installed in the inner server here.
        if (aHandler != nullptr) return;
    }
    if (FIOHandlerOptions->IOHandlerType == iohIOCP) {
        TjovWSIOHandler_IOCP_Options* iocp = FIOHandlerOptions->IOCP();
        auto* handler = New<TjovNetServerIOHandlerIOCPOpenSSL>(this);
        // DoSetActive copies these three values again before a start, so changes made after the
        // handler was created still reach it.
        handler->IOCPThreads = iocp->IOCPThreads;
        handler->WorkOpThreads = iocp->WorkOpThreads;
        handler->TimeOut = iocp->TimeOut;
        // The completion-port transport accepts no other scheduler: it goes in first.
        TjovWSHTTPCustomServer* server = GetHTTPServer();
        if (dynamic_cast<TjovNetSchedulerOfIOCP*>(server->Scheduler()) == nullptr)
            server->SetScheduler(New<TjovNetSchedulerOfIOCP>(this));
        aHandler = handler;
    } else {
        aHandler = New<TNetServerIOHandlerSSLOpenSSL>(this);
    }
    // The password is read from the options when it is asked for, not now, so one that is set
    // after the handler was made is still used.
    aHandler->OnGetPassword = [this](std::string& P) { OnSSLGetPasswordEvent(P); };
    GetHTTPServer()->SetIOHandler(aHandler);
    OpenSSLAPIVersion.store(FSSLOptions->OpenSSL_Options()->APIVersion == oslAPI_1_1 ? 1 : 0);
    TNetSSLOptions* options = aHandler->SSLOptions();
    // In OpenSSL this method, despite its name, negotiates the protocol version with the peer. It
    // stands unless OpenSSLMethod puts another one in its place according to the options.
    TNetSSLVersion method = sslvSSLv23;
    FSSLOptions->OpenSSLMethod(method);
    options->SetMethod(method);
    options->Mode = sslmServer;
    // The four groups in the list all use an ephemeral key exchange (EECDH or EDH), which gives
    // forward secrecy. Without ECDHE the handler's own cipher list is left as it is.
    if (FSSLOptions->OpenSSL_Options()->ECDHE)
        options->CipherList = "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH";
    if (FSSLOptions->VerifyCertificate) {
        // On a server the peer is the client, so this asks clients for a certificate. A negative
        // VerifyDepth means that the handler's own depth stays.
        options->VerifyMode = SSLVerifyBit(sslvrfPeer);
        if (FSSLOptions->VerifyDepth >= 0) options->VerifyDepth = FSSLOptions->VerifyDepth;
    } else {
        options->VerifyMode = 0;
    }
    aHandler->OnALPNSelect = [this](TObject* S, const std::vector<std::string>& P, std::string& R) {
        OnSSLALPNSelectEvent(S, P, R);
    };
    // Raised last, so the event can still change what was set above.
    if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, aHandler);
}

void TjovWSServer_Net_Base::OnSSLGetPasswordEvent(std::string& aPassword) {
    aPassword = FSSLOptions->Password;
}

void TjovWSServer_Net_Base::OnSSLALPNSelectEvent(TObject* Sender, const std::vector<std::string>& aProtocols,
                                                 std::string& aProtocol) {
    // With HTTP/2 enabled, a client that offers "h2" gets it and the user's event is not asked.
    // Otherwise the event decides, and without an event aProtocol stays as it came in.
    if (FHTTP2Options->Enabled && std::find(aProtocols.begin(), aProtocols.end(), "h2") != aProtocols.end()) {
        aProtocol = "h2";
        return;
    }
    if (OnSSLALPNSelect) OnSSLALPNSelect(Sender, aProtocols, aProtocol);
}

void TjovWSServer_Net_Base::OnTCPQuerySSLPortEvent(int32_t aPort, bool& aSSL) {
    // Port 0 in the options means TLS on whichever port is asked about. With 443 there, a listener
    // on 443 speaks TLS and one on 80 does not.
    aSSL = FSSLOptions->Port == 0 || FSSLOptions->Port == aPort;
}

std::string TjovWSServer_Net_Base::WatchDogMonitorSecret() const {
    // The secret is replaced at startup and cleared at shutdown while other threads may be reading
    // it, so a copy is made under the lock.
    std::lock_guard<std::mutex> guard(FSecretLock);
    return FWatchDogMonitorSecret;
}

void TjovWSServer_Net_Base::SetActive(bool AValue) {
    // The switch runs as a whole under the component's lock, so a start and a stop from two
    // threads cannot mix their steps.
    EnterCS();
    try {
        DoSetActive(AValue);
    } catch (...) {
        LeaveCS();
        throw;
    }
    LeaveCS();
}

namespace {

// The completion-port transport and scheduler this component installed on its inner server.
TjovNetServerIOHandlerIOCP* OwnIOCPHandler(TComponent* AOwner, TNetCustomTCPServer* AServer) {
    auto* handler = dynamic_cast<TjovNetServerIOHandlerIOCP*>(AServer->IOHandler());
    // A transport with another owner gives null, so the model switch in DoSetActive neither
    // removes nor frees what it did not create.
    return handler != nullptr && handler->Owner() == AOwner ? handler : nullptr;
}
TjovNetSchedulerOfIOCP* OwnIOCPScheduler(TComponent* AOwner, TNetCustomTCPServer* AServer) {
    auto* scheduler = dynamic_cast<TjovNetSchedulerOfIOCP*>(AServer->Scheduler());
    return scheduler != nullptr && scheduler->Owner() == AOwner ? scheduler : nullptr;
}

} // namespace

void TjovWSServer_Net_Base::DoSetActive(bool AValue) {
    // Installs or removes the completion-port transport and scheduler (the options' IOHandler model).
    auto applyIOHandlerModel = [this]() {
        TjovWSHTTPCustomServer* server = GetHTTPServer();
        TjovWSIOHandler_IOCP_Options* iocp = FIOHandlerOptions->IOCP();
        // A TLS server keeps the handler MakeSSLHandler made (of the completion-port model or not).
        auto* tlsIOCP = dynamic_cast<TjovNetServerIOHandlerIOCPOpenSSL*>(server->IOHandler());
        // With TLS on and an ordinary TLS handler in place this is false even if iohIOCP is
        // chosen; otherwise the plain completion-port transport would take the handler's place and
        // the server would lose TLS.
        const bool wanted = FIOHandlerOptions->IOHandlerType == iohIOCP && (!SSL() || tlsIOCP != nullptr);
        if (wanted) {
            // The scheduler first: the completion-port transport accepts no other.
            if (dynamic_cast<TjovNetSchedulerOfIOCP*>(server->Scheduler()) == nullptr)
                server->SetScheduler(New<TjovNetSchedulerOfIOCP>(this));
            if (tlsIOCP != nullptr) {
                tlsIOCP->IOCPThreads = iocp->IOCPThreads;
                tlsIOCP->WorkOpThreads = iocp->WorkOpThreads;
                tlsIOCP->TimeOut = iocp->TimeOut;
                return;
            }
            TjovNetServerIOHandlerIOCP* handler = OwnIOCPHandler(this, server);
            // A transport left from an earlier start is used again; only its settings are brought
            // up to date.
            if (handler == nullptr) {
                handler = New<TjovNetServerIOHandlerIOCP>(this);
                server->SetIOHandler(handler);
            }
            handler->IOCPThreads = iocp->IOCPThreads;
            handler->WorkOpThreads = iocp->WorkOpThreads;
            handler->TimeOut = iocp->TimeOut;
            return;
        }
        // Going back happens in the reverse order, transport first and then scheduler, since the
        // transport must not be left with a scheduler it does not accept.
        if (TjovNetServerIOHandlerIOCP* handler = OwnIOCPHandler(this, server)) {
            server->SetIOHandler(nullptr);
            Free(handler);
        }
        if (TjovNetSchedulerOfIOCP* scheduler = OwnIOCPScheduler(this, server)) {
            // The replacement is the thread pool if one was set up, otherwise null. It is set
            // before the old scheduler is freed.
            server->SetScheduler(FSchedulerThreadPool);
            Free(scheduler);
        }
    };
    if (IsLoading() || IsDesigning()) {
        // Nothing is started while loading or designing; Loaded compares this stored value with
        // the real state and acts on it.
        FActive = AValue;
        return;
    }
    FActive = AValue;
    TjovWSHTTPCustomServer* server = GetHTTPServer();
    if (AValue) {
        if (SSL() && FHandlerSSL != nullptr) {
            TNetSSLOptions* options = FHandlerSSL->SSLOptions();
            // The file names are copied at a start, so a change of certificate in the options
            // takes effect when the server is next activated, not while it runs.
            options->CertFile = FSSLOptions->CertFile;
            options->KeyFile = FSSLOptions->KeyFile;
            options->RootCertFile = FSSLOptions->RootCertFile;
        }
        if (ThreadPool() && FSchedulerThreadPool != nullptr) {
            FSchedulerThreadPool->MaxThreads.store(FThreadPoolOptions->MaxThreads);
            FSchedulerThreadPool->PoolSize.store(FThreadPoolOptions->PoolSize);
        }
        if (!server->Active()) {
            if (LogFile()->Enabled) {
                // The inner server is made the owner of the log. That ownership is the mark by
                // which the next start knows a log made here and may free it; an intercept with
                // another owner is only unhooked.
                auto* log = New<TjovWSNetLogFileServer>(server);
                log->Filename = LogFile()->FileName;
                log->UnMaskFrames = LogFile()->UnMaskFrames;
                TNetServerIntercept* old = server->Intercept();
                server->SetIntercept(log);
                if (old != nullptr && old->Owner() == server) Free(old);
            } else if (TNetServerIntercept* old = server->Intercept()) {
                // Logging was switched off since the last start: the old log is unhooked before it
                // is freed, so the server never holds a dead pointer.
                server->SetIntercept(nullptr);
                if (old->Owner() == server) Free(old);
            }
        }
        // Transport and scheduler are exchanged only while the listeners are down, because running
        // connections depend on both.
        if (!server->Active()) applyIOHandlerModel();
    }
    // The peers are shut down before the switch, so their threads notice the closed sockets and
    // can finish while the inner server goes down.
    if (server->Active()) {
        DisconnectAll();
    } else {
        // Clears timers left from an earlier run before new ones are started. The watchdog is not
        // touched here, since DoWatchDogAttempt may be the caller that is bringing the server back
        // up.
        StopHeartBeatTimeout();
        StopHeartBeat();
        StopConnectionsFree();
    }
    server->UseNagle = UseNagle;
    server->SetActive(AValue);
    // The timers follow the real state, not AValue: a start that leaves the server down without an
    // exception ends in the branch that stops them. If SetActive throws, neither branch runs.
    if (server->Active()) {
        StartHeartBeat();
        StartConnectionsFree();
        WatchDogEnabled.store(WatchDog()->Enabled);
        if (WatchDog()->Enabled) StartWatchDog();
    } else {
        WatchDogEnabled.store(false);
        StopWatchDog();
        StopConnectionsFree();
        StopHeartBeatTimeout();
        StopHeartBeat();
    }
}

// ---- the connection list ----

TList* TjovWSServer_Net_Base::LockList() {
    // This locks the inner server's context list, which is separate from FConnections and
    // FConnLock. The caller must pair it with UnLockList, or other users of that list stay
    // blocked.
    return GetHTTPServer()->Contexts()->LockList();
}
void TjovWSServer_Net_Base::UnLockList() {
    GetHTTPServer()->Contexts()->UnlockList();
}

int32_t TjovWSServer_Net_Base::Count() {
    // Counts the contexts of the inner server, not the held connections, so it may differ for a
    // moment from the size of ConnectionList while one is attached or detached.
    return GetHTTPServer()->Contexts()->Count();
}

void TjovWSServer_Net_Base::Attach(TNetContext* AContext,
                                   const std::shared_ptr<TjovWSConnectionServer>& AConnection) {
    std::lock_guard<std::mutex> guard(FConnLock);
    auto [it, added] = FConnections.try_emplace(AContext);
    // A second Attach for the same context changes nothing; the first connection stays.
    if (!added) return;
    it->second.Connection = AConnection;
    // Place is the index of the context in FOrder. It lets Detach blank the slot directly instead
    // of searching the vector.
    it->second.Place = FOrder.size();
    FOrder.push_back(AContext);
    FConnectionListSteps.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<TjovWSConnectionServer> TjovWSServer_Net_Base::Detach(TNetContext* AContext) {
    std::lock_guard<std::mutex> guard(FConnLock);
    auto it = FConnections.find(AContext);
    // A context that was never attached or is already detached gives null, so repeated calls do no
    // harm.
    if (it == FConnections.end()) return nullptr;
    // The pointer is moved out to the caller. If it is the last one, the connection is destroyed
    // after FConnLock is released, not under it.
    std::shared_ptr<TjovWSConnectionServer> result = std::move(it->second.Connection);
    // The slot is blanked and not erased, so the later entries keep their Place values.
    FOrder[it->second.Place] = nullptr;
    ++FOrderHoles;
    FConnections.erase(it);
    FConnectionListSteps.fetch_add(1, std::memory_order_relaxed);
    // Squeezing waits until at least half of the slots are empty, which spreads its cost over many
    // removals. With 8 slots the fourth removal triggers it (4 * 2 >= 8) and 4 slots remain.
    if (FOrderHoles * 2 >= FOrder.size()) SqueezeOrder();
    return result;
}

// The caller must hold FConnLock. Entries move forward in place, and kept never passes the slot
// being read, so nothing unread is overwritten. [A, empty, C] becomes [A, C], and the Place of C
// goes from 2 to 1.
void TjovWSServer_Net_Base::SqueezeOrder() {
    if (FOrderHoles == 0) return;
    size_t kept = 0;
    for (TNetContext* context : FOrder) {
        if (context == nullptr) continue;
        FConnections[context].Place = kept;
        FOrder[kept++] = context;
    }
    FConnectionListSteps.fetch_add(FOrder.size(), std::memory_order_relaxed);
    FOrder.resize(kept);
    FOrderHoles = 0;
}

std::shared_ptr<TjovWSConnectionServer> TjovWSServer_Net_Base::ConnectionOf(TNetContext* AContext) {
    std::lock_guard<std::mutex> guard(FConnLock);
    auto it = FConnections.find(AContext);
    // The shared pointer is copied under the lock, so the connection stays alive for the caller
    // even if another thread detaches it right after.
    return it == FConnections.end() ? nullptr : it->second.Connection;
}

std::vector<std::shared_ptr<TjovWSConnectionServer>> TjovWSServer_Net_Base::ConnectionList() {
    // Takes a snapshot in the order of attachment, so that callers can do slow work such as
    // sending without holding FConnLock. A connection in it may be detached or disconnected by the
    // time it is used.
    std::lock_guard<std::mutex> guard(FConnLock);
    std::vector<std::shared_ptr<TjovWSConnectionServer>> result;
    result.reserve(FConnections.size());
    for (TNetContext* context : FOrder)
        if (context != nullptr) result.push_back(FConnections[context].Connection);
    return result;
}

std::shared_ptr<TjovWSConnectionServer> TjovWSServer_Net_Base::GetConnectionByGuid(const std::string& aGuid) {
    if (Optimizations()->Connections()->Enabled) {
        // The cache holds the connections that raised their connect event; it lends no ownership, so the
        // one found is looked up again among the held ones.
        std::shared_ptr<TjovWSConnection> cached = Connections()->GetConnection(aGuid);
        return std::dynamic_pointer_cast<TjovWSConnectionServer>(cached);
    }
    // Without the cache the held connections are searched one by one, oldest first, with the lock
    // held. This also finds connections that have not raised their connect event yet.
    std::lock_guard<std::mutex> guard(FConnLock);
    for (TNetContext* context : FOrder) {
        if (context == nullptr) continue;
        auto& connection = FConnections[context].Connection;
        if (connection && connection->Guid() == aGuid) return connection;
    }
    return nullptr;
}

std::shared_ptr<TjovWSConnectionServer> TjovWSServer_Net_Base::GetConnectionByIndex(int32_t Index) {
    std::lock_guard<std::mutex> guard(FConnLock);
    // Indexes count the held connections only.
    SqueezeOrder();
    // Negative and too large indexes give null. An index is good only for the moment: with A, B
    // and C held, index 1 is B, and once B has left it is C.
    if (Index < 0 || static_cast<size_t>(Index) >= FOrder.size()) return nullptr;
    return FConnections[FOrder[static_cast<size_t>(Index)]].Connection;
}

// Runs AMethod if the connection can still be written to. True does not mean that the peer
// received anything; a deferred write has only been queued by then. The caller must keep the
// connection alive during the call.
bool TjovWSServer_Net_Base::WithTransport(TjovWSConnectionServer* Connection,
                                          const std::function<void()>& AMethod) {
    // A write that only queues (or a drop that only shuts the socket down) must not wait for the lock: the
    // connection's thread may hold it in a send to a peer that does not read.
    if (Connection->DefersWrites()) {
        AMethod();
        return !Connection->Disconnected();
    }
    // The disconnect handler unbinds the socket under this lock before the socket goes, so a writer on
    // another thread either finds it whole or finds it gone.
    Connection->DoEnterCS();
    try {
        // This can be asked only with the lock held. The disconnect paths release the socket under
        // the same lock, so the answer stays valid until DoLeaveCS.
        if (!Connection->HasTCPConnection()) {
            Connection->DoLeaveCS();
            return false;
        }
        AMethod();
    } catch (...) {
        // The lock is released before the exception goes on; the callers take it again when they
        // drop the connection.
        Connection->DoLeaveCS();
        throw;
    }
    Connection->DoLeaveCS();
    return true;
}

void TjovWSServer_Net_Base::DisconnectAll() {
    auto list = ConnectionList();
    // Walks from the newest connection to the oldest. An exception from one peer is handled inside
    // the loop, so the others are still disconnected.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        TjovWSConnectionServer* connection = it->get();
        if (connection == nullptr || connection->Disconnected()) continue;
        try {
            // No Connected() test here: it reads from the socket, into the input buffer that the
            // connection's own thread is consuming. DisconnectPeer off the reading thread only shuts the
            // socket down, which its thread sees.
            WithTransport(connection, [&] { connection->DisconnectPeer(); });
        } catch (const std::exception& E) {
            // WithTransport has already released the lock when its exception arrives here, so it
            // is taken afresh for the disconnect.
            TConnectionLock lock(connection);
            DoExceptionAndDisconnect(connection, WSServerExceptionText(E), std::current_exception());
        }
    }
}

void TjovWSServer_Net_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                      const std::string& aProtocol, const std::string& Exclude,
                                      const std::string& Include) {
    // Once the balancer has accepted the message the method must return, or the local clients
    // would get it twice. If there is no ready link, or it refuses, the problem is reported and
    // only the local clients are served.
    if (FLoadBalancer->Enabled) {
        // The balancer hands the broadcast back to every server, this one included.
        if (TjovWSLoadBalancerClient* link = ReadyLoadBalancer())
            if (link->Broadcast(aMessage, aChannel, aProtocol, Exclude, Include)) return;
        ReportLoadBalancer(RSWSLoadBalancerLocalBroadcast);
    }
    DoBroadcast(aMessage, nullptr, stmNone, 0, Include, Exclude, aProtocol, aChannel, 1);
}

void TjovWSServer_Net_Base::Broadcast(TStream* aStream, const std::string& aChannel,
                                      const std::string& aProtocol, const std::string& Exclude,
                                      const std::string& Include, int32_t aSize, TwsStreaming aStreaming) {
    if (FLoadBalancer->Enabled) {
        if (TjovWSLoadBalancerClient* link = ReadyLoadBalancer())
            if (link->Broadcast(aStream, aChannel, aProtocol, Exclude, Include, aSize, aStreaming)) return;
        ReportLoadBalancer(RSWSLoadBalancerLocalBroadcast);
    }
    DoBroadcast("", aStream, aStreaming, aSize, Include, Exclude, aProtocol, aChannel, 2);
}

bool TjovWSServer_Net_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
    std::shared_ptr<TjovWSConnectionServer> connection = GetConnectionByGuid(aGuid);
    // A connection held here is written to directly, even with a balancer enabled; only an unknown
    // Guid is passed on. Without a balancer an unknown Guid gives false.
    if (!connection && FLoadBalancer->Enabled) {
        // Not one of ours: the balancer knows which server holds it.
        if (TjovWSLoadBalancerClient* link = ReadyLoadBalancer()) return link->WriteData(aGuid, aMessage);
        ReportLoadBalancer(Format(RSWSLoadBalancerNotWritten, aGuid.c_str()));
        return false;
    }
    if (!connection || !connection->Enabled.load() || connection->Disconnected()) return false;
    try {
        return WithTransport(connection.get(), [&] { connection->WriteData(aMessage); });
    } catch (const std::exception& E) {
        // A failed write costs the connection: it is reported and dropped under its lock, and the
        // caller gets false instead of an exception.
        TConnectionLock lock(connection.get());
        DoErrorAndDisconnect(connection.get(), WSServerExceptionText(E));
        return false;
    }
}

bool TjovWSServer_Net_Base::WriteData(const std::string& aGuid, TStream* aStream, int32_t aSize,
                                      TwsStreaming aStreaming) {
    std::shared_ptr<TjovWSConnectionServer> connection = GetConnectionByGuid(aGuid);
    if (!connection && FLoadBalancer->Enabled) {
        if (TjovWSLoadBalancerClient* link = ReadyLoadBalancer())
            return link->WriteData(aGuid, aStream, aSize, aStreaming);
        ReportLoadBalancer(Format(RSWSLoadBalancerNotWritten, aGuid.c_str()));
        return false;
    }
    if (!connection || !connection->Enabled.load() || connection->Disconnected()) return false;
    try {
        return WithTransport(connection.get(), [&] { connection->WriteData(aStream, aSize, aStreaming); });
    } catch (const std::exception& E) {
        TConnectionLock lock(connection.get());
        DoErrorAndDisconnect(connection.get(), WSServerExceptionText(E));
        return false;
    }
}

void TjovWSServer_Net_Base::Ping(const std::string& aText) {
    DoPing(aText);
}

void TjovWSServer_Net_Base::DoPing(const std::string& aText) {
    std::string text = aText;
    // The default text is the current time down to the millisecond; nn stands for minutes in this
    // format. That makes 17 characters, well below the 125 octets a WebSocket control frame may
    // carry.
    if (text.empty()) text = FormatDateTime("yyyymmddhhnnsszzz", Now());
    DoBroadcast(text, nullptr, stmNone, 0, "", "", "", "", 4);
}

// aKind selects the action: 1 writes aText, 2 writes aStream, 4 pings with aText. An empty Include
// means no restriction, and Exclude is tested first, so it wins: Include "a,b" with Exclude "b"
// reaches only a.
void TjovWSServer_Net_Base::DoBroadcast(const std::string& aText, TStream* aStream, TwsStreaming aStreaming,
                                        int32_t aSize, const std::string& Include, const std::string& Exclude,
                                        const std::string& aProtocol, const std::string& aChannel,
                                        int aKind) {
    const std::vector<std::string> include = SplitGuids(Include);
    const std::vector<std::string> exclude = SplitGuids(Exclude);
    // The channel cache can be used only if a channel is named and the cache is on. Otherwise the
    // whole connection list is taken and Subscribed is asked per connection further down.
    const bool byChannel = !aChannel.empty() && Optimizations()->Channels()->Enabled;
    // The candidates are taken under the lock and served after it is released: one stuck peer must not
    // hold up accept and disconnect for everyone.
    std::vector<std::shared_ptr<TjovWSConnectionServer>> candidates;
    if (byChannel) {
        std::vector<std::shared_ptr<TjovWSConnection>> subscribed;
        Channels()->GetConnections(aChannel, subscribed);
        // Taken last to first; the loop below walks backwards.
        for (auto it = subscribed.rbegin(); it != subscribed.rend(); ++it)
            if (auto server = std::dynamic_pointer_cast<TjovWSConnectionServer>(*it))
                candidates.push_back(server);
    } else {
        candidates = ConnectionList();
    }
    // ConnectionList is ordered oldest first, so without the channel cache the newest connections
    // are served first.
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        TjovWSConnectionServer* connection = it->get();
        if (connection == nullptr || !connection->Enabled.load()) continue;
        if (aKind != 4 && connection->Disconnected()) continue;
        try {
            const std::string guid = connection->Guid();
            if (InList(exclude, guid)) continue;
            if (!include.empty() && !InList(include, guid)) continue;
            if (aKind == 1 || aKind == 2) {
                // An HTTP/2 connection carries no messages: a broadcast passes it by, text or binary.
                if (connection->Transport() == trpHTTP2) continue;
                // Letter case does not matter, but an empty aProtocol is no wildcard: it matches
                // only connections whose Protocol is empty.
                if (!TextEqualsNoCase(connection->Protocol, aProtocol)) continue;
                // Candidates from the channel cache are already subscribers, so this test is
                // needed only for the full list.
                if (!byChannel && !connection->Subscribed(aChannel)) continue;
                WithTransport(connection, [&] {
                    if (aKind == 1)
                        connection->WriteData(aText);
                    else
                        connection->WriteData(aStream, aSize, aStreaming);
                });
            } else if (aKind == 4) {
                bool handled = false;
                if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, connection, handled);
                // Remembered so that DoHeartBeatTimeout leaves this connection alone: if the event
                // looks after the heartbeat itself, no ping is sent here and a missing pong means
                // nothing.
                connection->CustomHeartBeat.store(handled);
                if (!handled) WithTransport(connection, [&] { connection->Ping(aText); });
            }
        } catch (const std::exception& E) {
            TConnectionLock lock(connection);
            DoExceptionAndDisconnect(connection, WSServerExceptionText(E), std::current_exception());
        }
    }
}

// ---- timers ----

void TjovWSServer_Net_Base::DoHeartBeat() {
    // The empty text makes DoPing use the time stamp. The pings go out before the time-out check
    // is started, so there is something to be answered.
    DoPing("");
    StartHeartBeatTimeout();
}

// No single connection is to blame, so null is passed. Must be called from inside a catch block,
// because std::current_exception() is null elsewhere.
void TjovWSServer_Net_Base::DoHeartBeatException(const std::exception& E) {
    DoExceptionEvent(nullptr, WSServerExceptionText(E), std::current_exception());
}

void TjovWSServer_Net_Base::DoHeartBeatTimeout() {
    if (Destroying()) return;
    const int32_t timeout = HeartBeat()->Timeout;
    const int32_t interval = HeartBeat()->Interval;
    const TDateTime now = Now();
    for (auto& connection : ConnectionList()) {
        if (!connection || connection->CustomHeartBeat.load() || connection->Disconnected()) continue;
        const TwsTransport transport = connection->Transport();
        // Only these WebSocket transports are judged by their pongs; a plain HTTP/2 connection,
        // for one, is passed over.
        if (transport != trpRFC6455 && transport != trpHixie76 && transport != trpFlash &&
            transport != trpRFC8441)
            continue;
        const TDateTime lastPing = connection->LastPing();
        const TDateTime lastPong = connection->LastPong();
        const TDateTime firstPing = connection->FirstPing();
        // No ping has been sent yet, so there is nothing the peer could have failed to answer.
        if (lastPing == 0) continue;
        // Compares the last ping with the last pong. If LastPong is still zero, the gap is many
        // years and the expiry test below decides.
        if (SecondsBetween(lastPong, lastPing) < timeout) {
            // Answered in time: the time-out counts from the next unanswered ping, not from the first
            // ping this connection ever got.
            connection->SetFirstPing(0);
            // A ping sent since LastPing was read begins that run.
            const TDateTime sent = connection->LastPing();
            if (sent != lastPing) connection->SetFirstPing(sent);
            continue;
        }
        // With interval 60 and time-out 10, the last ping itself grows old enough: sent at 60 and
        // unanswered, it expires at 70. With interval 10 and time-out 30, a new ping comes every
        // 10 seconds and LastPing is never 30 seconds old, so the age is taken from FirstPing, the
        // start of the unanswered run.
        const bool expired =
            (interval >= timeout && SecondsBetween(now, lastPing) >= timeout) ||
            (timeout >= interval && firstPing != 0 && SecondsBetween(now, firstPing) >= timeout);
        if (!expired) continue;
        TConnectionLock lock(connection.get());
        DoExceptionAndDisconnect(connection.get(), RSWSHeartBeatTimeout, nullptr);
    }
}

void TjovWSServer_Net_Base::DoHeartBeatTimeoutException(const std::exception& E) {
    DoExceptionEvent(nullptr, WSServerExceptionText(E), std::current_exception());
}

void TjovWSServer_Net_Base::DoWatchDogAttempt() {
    if (Destroying()) return;
    auto step = [this] {
        if (!Active())
            SetActive(true);
        else if (WatchDog()->Monitor()->Enabled)
            MonitorCheck();
    };
    // Starting the server raises events, so unless events are raised without synchronisation the
    // step is handed to the main thread. It is only queued, so the base call below may run before
    // it.
    if (NotifyEvents() != neNoSync)
        QueueToMain(step);
    else
        step();
    TjovWSComponent_Server::DoWatchDogAttempt();
}

void TjovWSServer_Net_Base::MonitorCheck() {
    const std::string secret = WatchDogMonitorSecret();
    // The secret is empty before startup and after shutdown; there is then no running server to
    // test.
    if (secret.empty()) return;
    std::string host = "127.0.0.1";
    if (Bindings()->Count() > 0) {
        std::string ip = Bindings()->Items(0)->IP;
        // A wildcard address means listening everywhere, and is not one to dial, so loopback is
        // kept. A specific address must be used as given, because the server may not listen on
        // loopback then.
        if (!ip.empty() && ip != "0.0.0.0" && ip != "0:0:0:0:0:0:0:0" && ip != "::") host = ip;
    }
    // With TLS on, the TLS port must be tested if one is set, as the test client speaks TLS and
    // would fail on a plain port.
    const int32_t port = SSL() && FSSLOptions->Port != 0 ? FSSLOptions->Port : Port();
    const bool alive = MonitorConnect ? MonitorConnect(this, host, port, "/" + secret)
                                      : MonitorConnectClient(host, port, "/" + secret);
    // ReStart works on a helper thread, so the stop, which also stops the watchdog, does not
    // happen inside the watchdog's own attempt.
    if (!alive) ReStart();
}

bool TjovWSServer_Net_Base::MonitorConnectClient(const std::string& aHost, int32_t aPort,
                                                 const std::string& aPath) {
    // A client of our own, its events on its own threads: the check must not wait for the main thread.
    TOwned<TjovWSClient> client(New<TjovWSClient>(nullptr));
    client->SetNotifyEvents(neNoSync);
    client->Host = aHost;
    client->Port = aPort;
    // TLS, API version and protocol version are taken from the server; a mismatch would make the
    // handshake fail and a healthy server look dead.
    client->TLS = SSL();
    client->TLSOptions()->OpenSSL_Options()->APIVersion = FSSLOptions->OpenSSL_Options()->APIVersion;
    client->TLSOptions()->Version = FSSLOptions->Version;
    client->Options()->SetParameters(aPath);
    const int32_t seconds = WatchDog()->Monitor()->TimeOut;
    // The option is in seconds, the client wants milliseconds: 5 gives 5000, and zero or a
    // negative value gives 10000.
    client->ConnectTimeout = seconds > 0 ? seconds * 1000 : 10000;
    const bool connected = client->Connect(seconds > 0 ? seconds * 1000 : 10000);
    // The connection served only as a test and is closed at once; the result was saved before.
    client->SetActive(false);
    return connected;
}

void TjovWSServer_Net_Base::DoWatchDogException(const std::exception& E) {
    DoExceptionEvent(nullptr, WSServerExceptionText(E), std::current_exception());
}

bool TjovWSServer_Net_Base::IsInternalRequest(TjovWSConnectionServer* Connection,
                                              const std::string& aGetLine) {
    if (!WatchDog()->Enabled || !WatchDog()->Monitor()->Enabled) return false;
    const std::string secret = WatchDogMonitorSecret();
    if (secret.empty()) return false;
    // Exactly "GET /<secret> HTTP/1.x" from this machine.
    std::vector<std::string> words;
    // Cuts the line at blanks and skips empty pieces, so several blanks in a row count as one.
    // "GET /abc HTTP/1.1" gives three words, with "/abc" as the second.
    for (size_t start = 0; start < aGetLine.size();) {
        size_t blank = aGetLine.find(' ', start);
        if (blank == std::string::npos) blank = aGetLine.size();
        if (blank > start) words.push_back(aGetLine.substr(start, blank - start));
        start = blank + 1;
    }
    if (words.size() != 3 || words[1] != "/" + secret) return false;
    // The right path alone is not enough: the peer's address must be loopback as well.
    return IsLoopbackAddress(Connection->IP());
}

// ---- connect, disconnect, start-up ----

void TjovWSServer_Net_Base::OnTCPConnectEvent(TNetContext* AContext) {
    if (Destroying() || AContext == nullptr || AContext->Connection() == nullptr) return;
    TNetTCPConnection* tcp = AContext->Connection();
    std::shared_ptr<TjovWSConnectionServer> connection;
    try {
        TNetSocketHandle* binding = AContext->Binding();
        if (binding != nullptr) {
            // A WriteTimeOut of zero or less selects WSDefaultWriteTimeOut.
            binding->SetSockOpt(Net_SOL_SOCKET, 0x1005,
                                FOptions->WriteTimeOut > 0 ? FOptions->WriteTimeOut : WSDefaultWriteTimeOut);
            if (TCPKeepAlive()->Enabled)
                binding->SetKeepAliveValues(true, TCPKeepAlive()->Time, TCPKeepAlive()->Interval);
        }
        connection = MakeShared<TjovWSConnectionServer>();
        connection->ServerSSL.store(SSL());
        connection->ServerOriginsAllowed = FSecurityOptions->OriginsAllowed;
        // Options such as this one are copied at accept, so a later change reaches only
        // connections accepted after it.
        connection->ValidateUTF8.store(FOptions->ValidateUTF8);
        connection->CleanDisconnect.store(FOptions->CleanDisconnect);
        connection->RaiseDisconnectExceptions.store(FOptions->RaiseDisconnectExceptions);
        connection->FragmentedMessages.store(FOptions->FragmentedMessages);
        connection->SetQueueOptions(FQueueOptions.get());
        connection->SetExtensions(GetExtensions());
        // RFC 6455 requires frames from a client to be masked and those from a server not to be.
        connection->Masked.store(false);
        connection->Protocol = GetProtocols();
        connection->ReadTimeOut = FOptions->ReadTimeOut();
        connection->SetTCPConnection(tcp);
        connection->MaxQueueSize.store(FOptions->MaxQueueSize);
        // A completion port never waits on a send; a connection's own thread may.
        if (auto* port = dynamic_cast<TjovNet_IOCP_Connection*>(tcp->IOHandler()))
            port->MaxOctetsAtPort.store(FOptions->MaxQueueSize);
        else
            connection->DeferOtherThreadsWrites();

        TjovWSConnectionServer* raw = connection.get();
        // An exception from the notification is turned into an error on this connection and drops
        // it, so it does not run back into the code that raised the event. The binary and fragment
        // handlers below work the same way.
        connection->OnMessage = [this](TjovWSConnection* C, const std::string& T) {
            if (Destroying()) return;
            try {
                DoNotifyMessage(C, T);
            } catch (const std::exception& E) {
                DoErrorAndDisconnect(C, WSServerExceptionText(E));
            }
        };
        connection->OnBinary = [this](TjovWSConnection* C, TMemoryStream* S) {
            if (Destroying()) return;
            try {
                DoNotifyBinary(C, S);
            } catch (const std::exception& E) {
                DoErrorAndDisconnect(C, WSServerExceptionText(E));
            }
        };
        connection->OnFragmented = [this](TjovWSConnection* C, TMemoryStream* S, TOpcode O, bool Cont) {
            if (Destroying()) return;
            try {
                DoNotifyFragmented(C, S, O, Cont);
            } catch (const std::exception& E) {
                DoErrorAndDisconnect(C, WSServerExceptionText(E));
            }
        };
        connection->OnUpdate = [this](TjovWSConnection* C, int32_t K) { OnConnectionUpdateEvent(C, K); };
        // The handler is copied as it stands now; one assigned later is used only for new
        // connections.
        connection->OnHandshake = OnHandshake;

        connection->Context.store(AContext);
        // Tells clients that HTTP/2 is available on the TLS port; with Port 443 the line reads
        // Alt-Svc: h2=":443".
        if (SSL() && FHTTP2Options->AltSvc()->Enabled)
            connection->AltSvc = "Alt-Svc: h2=\":" + std::to_string(FSSLOptions->Port) + "\"";
        if (Optimizations()->Channels()->Enabled) {
            // Together with OnUnSubscription this keeps the channel list that DoBroadcast reads
            // when a channel is named. Items are added with their connection and removed by
            // channel and Guid.
            connection->OnSubscription = [this](TjovWSConnection* C, const std::string& aChannel) {
                auto item = std::make_shared<TjovQueueItemChannel>();
                item->Queue = aChannel;
                item->SetConnection(HoldConnection(C));
                Channels()->AddItem(item);
            };
            connection->OnUnSubscription = [this](TjovWSConnection* C, const std::string& aChannel) {
                Channels()->DeleteItem(aChannel, C->Guid());
            };
        }
        if (FAuthentication->Enabled) FAuthenticator->InstallHandler(raw);
        if (FThrottle->Enabled) {
            // The TCP connection owns the throttler, so nothing here has to free it.
            auto* throttle = New<TNetInterceptThrottler>(tcp);
            throttle->SetBitsPerSec(FThrottle->BitsPerSec);
            tcp->SetInterceptValue(throttle);
        }
        if (binding != nullptr) connection->IPVersion = binding->IPVersion();
        // Attached before OnTCPConnect is raised, so the user's handler can already look the
        // connection up and the disconnect path can find it if the handler refuses it.
        Attach(AContext, connection);

        if (OnTCPConnect) {
            bool accept = true;
            OnTCPConnect(raw, accept);
            // A refusal is raised as an exception so that it ends in the handler below, with the
            // same clean-up as a failed set-up.
            if (!accept) throw TjovWSException(RSWSConnectionRejected);
        }
        // A thread keeps the first 15 octets of its name: a class name that fills them leaves no room for
        // the connection's id, which is then not made here (it is made when first asked for).
        // The class's name is worked out once per thread and class, not demangled for every connection.
        thread_local const std::type_info* namedClass = nullptr;
        thread_local std::string name;
        if (namedClass != &typeid(*this)) {
            name = ClassName() + ": ";
            namedClass = &typeid(*this);
        }
        // The name already includes ": ", so a class name of 13 characters or more reaches the
        // limit of 15 and the Guid is left out.
        SetCurrentThreadName(name.size() >= 15 ? name : name + connection->Guid());
    } catch (const std::exception& E) {
        // If the failure came before the connection object was made, for instance while setting
        // socket options, only the bare TCP connection is there to be closed.
        if (connection) {
            DoErrorAndDisconnect(connection.get(), WSServerExceptionText(E));
        } else {
            tcp->Disconnect(false);
        }
    }
}

void TjovWSServer_Net_Base::OnConnectionUpdateEvent(TjovWSConnection* Connection, int32_t aType) {
    if (aType != 1 || Connection == nullptr) return;
    // The protocol version the handshake found must be one this server allows.
    const TwsSpecification version = Connection->Specification.load();
    if ((version == spRFC6455 && !Specifications()->RFC6455) ||
        (version == spHixie76 && !Specifications()->Drafts()->Hixie76)) {
        Connection->Disconnect();
        return;
    }
    if (Connection->Enabled.load()) DoNotifyConnect(Connection);
}

void TjovWSServer_Net_Base::OnTCPDisconnectEvent(TNetContext* AContext) {
    std::shared_ptr<TjovWSConnectionServer> connection = ConnectionOf(AContext);
    if (!connection) return;
    // The handlers of its HTTP/2 requests may still use the context: it stays until they are done (their
    // writes fail from now on).
    if (connection->HTTP2Jobs.load() > 0) {
        // The flag is set before the wait so that writes by the running handlers fail and they
        // finish sooner. The wait has no time limit: it ends when the last job has counted itself
        // out.
        connection->SetDisconnected(true);
        while (connection->HTTP2Jobs.load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    try {
        // The socket goes with its context; writers on other threads must find it gone.
        connection->DoEnterCS();
        connection->SetDisconnected(true);
        // The lock is released before the event, so a user's handler that waits for another writer
        // cannot block it. The connection is still attached, so the handler can look it up.
        connection->DoLeaveCS();
        if (connection->Enabled.load()) {
            if (!Destroying()) DoNotifyDisconnect(connection.get());
        }
    } catch (const std::exception& E) {
        DoErrorAndDisconnect(connection.get(), WSServerExceptionText(E));
    }
    // The socket is unbound only after the event has run, and the list entry goes last. A writer
    // waiting for the lock finds no TCP connection afterwards and gives up.
    connection->DoEnterCS();
    connection->ReleaseTCPConnection();
    connection->DoLeaveCS();
    Detach(AContext);
}

void TjovWSServer_Net_Base::OnTCPExceptionEvent(TNetContext* AContext, const std::exception& E) {
    std::shared_ptr<TjovWSConnectionServer> connection = ConnectionOf(AContext);
    DoExceptionAndDisconnect(connection.get(), WSServerExceptionText(E), std::current_exception());
}

void TjovWSServer_Net_Base::OnTCPStartupEvent(TObject* /*Sender*/) {
    {
        // A new secret is made for this start. The inner scope releases the lock before the user's
        // OnStartup runs, so a slow handler does not block readers of the secret.
        std::lock_guard<std::mutex> guard(FSecretLock);
        FWatchDogMonitorSecret = NewGuidText();
    }
    if (OnStartup) OnStartup(this);
    // The balancer link is started after OnStartup, so the handler can still change its options.
    if (FLoadBalancer->Enabled) StartLoadBalancer();
    // Only needed for the 1.0 API, where the curve for ECDHE has to be enabled on the context;
    // OpenSSL 1.1 selects curves by itself.
    if (SSL() && FHandlerSSL != nullptr && FSSLOptions->OpenSSL_Options()->APIVersion == oslAPI_1_0 &&
        FSSLOptions->OpenSSL_Options()->ECDHE)
        if (TNetSSLContext* context = FHandlerSSL->SSLContext())
            if (context->Context() != nullptr) SSL_CTX_set_ecdh_auto(context->Context(), 1);
}

void TjovWSServer_Net_Base::OnTCPShutdownEvent(TObject* /*Sender*/) {
    {
        std::lock_guard<std::mutex> guard(FSecretLock);
        // MonitorCheck and IsInternalRequest take an empty secret as "off", so no monitor request
        // is sent or recognised while the server is down.
        FWatchDogMonitorSecret.clear();
    }
    StopLoadBalancer();
    if (OnShutdown) OnShutdown(this);
}

void TjovWSServer_Net_Base::FreeConnection(TNetContext* AContext) {
    std::shared_ptr<TjovWSConnectionServer> connection = ConnectionOf(AContext);
    if (!connection) return;
    connection->DiscardInput();
    // Dropped under the lock that writers on other threads take: they finish first, or find the socket
    // gone, and never write into a transport that is being closed.
    connection->DoEnterCS();
    try {
        DropTCPConnection(connection.get());
    } catch (...) {
        // Even if the disconnect fails, the socket is unbound, the lock released and the entry
        // removed, and only then does the exception go on. Otherwise writers would block and the
        // list would keep a dead context.
        connection->ReleaseTCPConnection();
        connection->DoLeaveCS();
        Detach(AContext);
        throw;
    }
    connection->ReleaseTCPConnection();
    connection->DoLeaveCS();
    Detach(AContext);
}

void TjovWSServer_Net_Base::DropTCPConnection(TjovWSConnectionServer* Connection) {
    // TCPConnection is null once the connection has been released, so a repeated drop does
    // nothing.
    if (Connection == nullptr || Connection->TCPConnection == nullptr) return;
    // Cleared first so that Disconnect does not call back into a handler while the caller still
    // holds the connection's lock.
    Connection->TCPConnection->OnDisconnected = nullptr;
    Connection->TCPConnection->Disconnect(false);
}

// ---- TjovWSHTTPServer ----

TjovWSHTTPServer::TjovWSHTTPServer(TComponent* AOwner) : TjovWSServer_Net_Base(AOwner) {
    // This component owns the inner server. The callbacks below capture this and run on the inner
    // server's threads, so it must be stopped before this object is taken apart; BeforeDestruction
    // does that.
    FHTTPServer = New<TjovWSHTTPCustomServer>(this);
    FHTTPServer->ServerSoftware = WSServerSoftware;
    // Only the starting value; SetPort replaces it.
    FHTTPServer->SetDefaultPort(80);
    FHTTPServer->OnConnect = [this](TNetContext* C) { OnTCPConnectEvent(C); };
    FHTTPServer->OnExecute = [this](TNetContext* C) { OnTCPExecuteEvent(C); };
    FHTTPServer->OnDisconnect = [this](TNetContext* C) { OnTCPDisconnectEvent(C); };
    FHTTPServer->OnException = [this](TNetContext* C, const std::exception& E) { OnTCPExceptionEvent(C, E); };
    FHTTPServer->OnStartup = [this](TObject* S) { OnTCPStartupEvent(S); };
    FHTTPServer->OnShutdown = [this](TObject* S) { OnTCPShutdownEvent(S); };
    FHTTPServer->OnQuerySSLPort = [this](int32_t P, bool& S) { OnTCPQuerySSLPortEvent(P, S); };
    FHTTPServer->OnParseAuthentication = [this](TNetContext* C, const std::string& T, const std::string& D,
                                                std::string& U, std::string& P, bool& H) {
        OnHTTPParseAuthenticationEvent(C, T, D, U, P, H);
    };
    FHTTPServer->OnCommandGet = [this](TNetContext* C, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
        OnHTTPCommandGetEvent(C, Q, R);
    };
    FHTTPServer->OnCommandOther = [this](TNetContext* C, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
        OnHTTPCommandOtherEvent(C, Q, R);
    };
    // The user's event is looked up when the callback runs, so it may be assigned or removed after
    // construction. The other session events below follow the same pattern.
    FHTTPServer->OnCreateSession = [this](TNetContext* C, std::shared_ptr<TNetHTTPSession>& S) {
        if (OnCreateSession) OnCreateSession(C, S);
    };
    FHTTPServer->OnInvalidSession = [this](TNetContext* C, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R,
                                           bool& G, const std::string& I) {
        if (OnInvalidSession) OnInvalidSession(C, Q, R, G, I);
    };
    FHTTPServer->OnSessionStart = [this](TNetHTTPSession* S) {
        if (OnSessionStart) OnSessionStart(S);
    };
    FHTTPServer->OnSessionEnd = [this](TNetHTTPSession* S) {
        if (OnSessionEnd) OnSessionEnd(S);
    };
    ServerType = wsHTTP;
}

TjovWSHTTPServer::~TjovWSHTTPServer() = default;

void TjovWSHTTPServer::BeforeDestruction() {
    // Stopped while every part is whole: the connection threads call back into this object.
    WaitForServerThreads();
    // A failing stop must not interrupt the destruction, so its exception ends here and the
    // remaining parts are still shut down.
    try {
        if (FHTTPServer->Active()) SetActive(false);
    } catch (...) {
    }
    {
        // The workers are stopped after the server: OnTCPDisconnectEvent waits for a connection's
        // HTTP/2 jobs to finish, and if the workers had gone first that wait might not end.
        std::lock_guard<std::mutex> guard(FHTTP2WorkersLock);
        if (FHTTP2Workers) FHTTP2Workers->Stop();
    }
    TjovWSServer_Net_Base::BeforeDestruction();
}

std::string TjovWSHTTPServer::DocumentRoot() const {
    std::string root = FDocumentRoot;
    // Drops one trailing separator, so a path beginning with a slash can be appended: "/srv/www/"
    // becomes "/srv/www", and "/" alone becomes empty. The stored value is not changed.
    if (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    return root;
}

void TjovWSHTTPServer::OnTCPDisconnectEvent(TNetContext* AContext) {
    TjovWSServer_Net_Base::OnTCPDisconnectEvent(AContext);
}

} // namespace jov
