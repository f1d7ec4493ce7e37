// The server's side of the load-balancer link: the link's life with the server, the records it sends
// (server data, bindings, connections, ready; each connection that opens or closes), and the messages the
// balancer relays to this server's connections.
#include "jovWebSocket_Server.h"
#include "Format.h"
#include "StringList.h"
#include "jovWebSocket_Helpers.h"
#include "jovWebSocket_LoadBalancer_Client.h"

namespace jov {

namespace {

// Holds a connection's transport lock around a drop from the link's thread.
class TLinkConnectionLock {
public:
    // The pointer is not owned: the caller must keep the connection alive until the guard is gone.
    explicit TLinkConnectionLock(TjovWSConnectionServer* AConnection) : FConnection(AConnection) {
        FConnection->DoEnterCS();
    }
    ~TLinkConnectionLock() { FConnection->DoLeaveCS(); }
    // A copy would leave the lock twice for one enter.
    TLinkConnectionLock(const TLinkConnectionLock&) = delete;
    TLinkConnectionLock& operator=(const TLinkConnectionLock&) = delete;

private:
    TjovWSConnectionServer* FConnection;
};

} // namespace

// Creates the link on the first call; the lock makes two simultaneous callers end up with the same
// one. The handlers capture this server as a raw pointer, so the link must not outlive it.
TjovWSLoadBalancerClient* TjovWSServer_Net_Base::ClientLoadBalancer() {
    std::lock_guard<std::mutex> guard(FLoadBalancerLock);
    TjovWSLoadBalancerClient* link = FClientLoadBalancer.load();
    if (link != nullptr) return link;
    link = New<TjovWSLoadBalancerClient>(this);
    link->OnConnect = [this](TjovWSConnection* C) { OnLoadBalancerConnectEvent(C); };
    link->OnDisconnect = [this](TjovWSConnection* C, int32_t Code) {
        OnLoadBalancerDisconnectEvent(C, Code);
    };
    // The link is given as the sender here and the connection is dropped, so the error handler
    // sees a different kind of object than the connect handler does.
    link->OnError = [this, link](TjovWSConnection*, const std::string& E) {
        OnLoadBalancerErrorEvent(link, E);
    };
    link->OnException = [this](TjovWSConnection* C, const std::exception& E) {
        OnLoadBalancerExceptionEvent(C, E);
    };
    link->OnWriteDataText = [this](const std::string& G, const std::string& T) {
        OnLoadBalancerWriteDataTextEvent(G, T);
    };
    link->OnWriteDataBinary = [this](const std::string& G, TStream* S) {
        OnLoadBalancerWriteDataBinaryEvent(G, S);
    };
    link->OnBroadCastText = [this](const std::string& T, const std::string& C, const std::string& P,
                                   const std::string& E,
                                   const std::string& I) { OnLoadBalancerBroadCastTextEvent(T, C, P, E, I); };
    link->OnBroadCastBinary = [this](TStream* S, const std::string& C, const std::string& P,
                                     const std::string& E, const std::string& I, int32_t Z, TwsStreaming M) {
        OnLoadBalancerBroadCastBinaryEvent(S, C, P, E, I, Z, M);
    };
    // Stored only after all handlers are assigned, because ReadyLoadBalancer reads the pointer
    // without the lock and must not meet a half-prepared link.
    FClientLoadBalancer.store(link);
    return link;
}

// Never creates a link. Null means that the caller's record is simply not sent; nothing is queued,
// and the full state goes out again at the next connect.
TjovWSLoadBalancerClient* TjovWSServer_Net_Base::ReadyLoadBalancer() {
    TjovWSLoadBalancerClient* link = FClientLoadBalancer.load();
    return link != nullptr && link->LinkReady() ? link : nullptr;
}

// Used for errors found by the server itself, hence the server as sender.
void TjovWSServer_Net_Base::ReportLoadBalancer(const std::string& AText) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, AText);
}

void TjovWSServer_Net_Base::StartLoadBalancer() {
    if (Destroying()) return;
    if (FLoadBalancer->Secret.empty()) {
        // Relayed writes are obeyed only on a link that authenticated itself; without a secret there is
        // none, and broadcasts stay local.
        ReportLoadBalancer(RSWSLoadBalancerNoSecret);
        return;
    }
    // This may be the link of an earlier run, kept by StopLoadBalancer(false), so every setting is
    // copied again and a changed option takes effect at the next start.
    TjovWSLoadBalancerClient* link = ClientLoadBalancer();
    link->Host = FLoadBalancer->Host;
    link->Port = FLoadBalancer->Port;
    link->TLS = FLoadBalancer->TLS;
    link->SetSecret(FLoadBalancer->Secret);
    // AutoRestart of 0 or less switches the watchdog off and leaves its interval as it was.
    link->WatchDog()->Enabled = FLoadBalancer->AutoRestart > 0;
    if (FLoadBalancer->AutoRestart > 0) link->WatchDog()->Interval = FLoadBalancer->AutoRestart;
    // On a thread of its own: a balancer that does not answer must not hold up the server's start.
    link->Start();
}

// With AFree false the link object stays for another start; with true it is destroyed, and a later
// start makes a new one.
void TjovWSServer_Net_Base::StopLoadBalancer(bool AFree) {
    TjovWSLoadBalancerClient* link = FClientLoadBalancer.load();
    if (link == nullptr) return;
    // No tick may bring the link back meanwhile; a disconnect handled during the stop may start the
    // watchdog once more, hence the second stop.
    link->StopWatchDog();
    // A failing disconnect must not keep the second watchdog stop and the freeing from running.
    try {
        link->SetActive(false);
    } catch (...) {
    }
    link->StopWatchDog();
    if (!AFree) return;
    {
        // Cleared before the link is freed, so that ReadyLoadBalancer returns null from here on.
        // The lock keeps this from falling into the middle of a creation.
        std::lock_guard<std::mutex> guard(FLoadBalancerLock);
        FClientLoadBalancer.store(nullptr);
    }
    // Freed here, while the handlers it calls still have a whole server to work on; it waits for its
    // own threads.
    Free(link);
}

// Runs at every connect, reconnects included, so a balancer that lost its state gets all of it
// again. The ready record goes last, after the server data, bindings and connections have been
// written. Each step asks for the link anew and does nothing if it has gone meanwhile.
void TjovWSServer_Net_Base::OnLoadBalancerConnectEvent(TjovWSConnection* Connection) {
    if (Destroying()) return;
    if (OnLoadBalancerConnect) OnLoadBalancerConnect(Connection);
    SendLoadBalancerServerData();
    SendLoadBalancerBindings();
    SendLoadBalancerConnections();
    SendLoadBalancerReady();
}

void TjovWSServer_Net_Base::OnLoadBalancerDisconnectEvent(TjovWSConnection* Connection, int32_t Code) {
    if (Destroying()) return;
    if (OnLoadBalancerDisconnect) OnLoadBalancerDisconnect(Connection, Code);
}

void TjovWSServer_Net_Base::OnLoadBalancerErrorEvent(TObject* Sender, const std::string& Error) {
    if (OnLoadBalancerError) OnLoadBalancerError(Sender, Error);
}

void TjovWSServer_Net_Base::OnLoadBalancerExceptionEvent(TjovWSConnection* /*Connection*/,
                                                         const std::exception& E) {
    // The sender is the link, or null once StopLoadBalancer has cleared the pointer.
    if (OnLoadBalancerError) OnLoadBalancerError(FClientLoadBalancer.load(), WSServerExceptionText(E));
}

// The same record serves for opening and closing; only Active differs. A connection without a
// subscription list leaves Channel at its default.
std::string TjovWSServer_Net_Base::GetLoadBalancerConnectionText(TjovWSConnection* Connection, bool aActive) {
    TOwned<TjovWSLoadBalancerClientConnection> record(MakeOwned<TjovWSLoadBalancerClientConnection>(nullptr));
    record->Active = aActive;
    record->Guid = Connection->Guid();
    record->IP = Connection->IP();
    if (TStringList* channels = Connection->Subscriptions()) record->Channel = channels->Text();
    record->Protocol = Connection->Protocol;
    return record->Write();
}

void TjovWSServer_Net_Base::SendLoadBalancerServerData() {
    TjovWSLoadBalancerClient* link = ReadyLoadBalancer();
    if (link == nullptr) return;
    TOwned<TjovWSLoadBalancerServerData> record(MakeOwned<TjovWSLoadBalancerServerData>(nullptr));
    record->Guid = FLoadBalancer->Guid;
    link->WriteRecord(record->Write());
}

void TjovWSServer_Net_Base::SendLoadBalancerBindings() {
    TjovWSLoadBalancerClient* link = ReadyLoadBalancer();
    if (link == nullptr) return;
    TOwned<TjovWSLoadBalancerServerBinding> record(MakeOwned<TjovWSLoadBalancerServerBinding>(nullptr));
    // The listening sockets come first, then the configured lines; both are sent when both exist.
    // One record object serves for all of them, which works because host, port and SSL are all set
    // again before each write.
    if (FLoadBalancer->AutoRegisterBindings) {
        TNetSocketHandles* bindings = Bindings();
        for (int i = 0; i < bindings->Count(); ++i) {
            TNetSocketHandle* binding = bindings->Items(i);
            record->Host = binding->IP;
            record->Port = binding->Port;
            // With an SSL port of 443, a binding on 443 is announced with SSL true and one on 80
            // with false.
            record->SSL = binding->Port == FSSLOptions->Port;
            link->WriteRecord(record->Write());
        }
    }
    TStringList* lines = FLoadBalancer->Bindings();
    for (int i = 0; i < lines->Count(); ++i) {
        std::string host;
        int port = 0;
        bool tls = false;
        bool parsed = false;
        // parsed stays false when the parser raises, so one bad line does not keep the following
        // ones from being sent.
        try {
            parsed = ParseWebSocketAddress(lines->Strings(i), host, port, tls);
        } catch (const Exception&) {
            // A port that is no number: the line is skipped like one without a port.
        }
        if (!parsed) continue;
        record->Host = host;
        record->Port = port;
        record->SSL = tls;
        link->WriteRecord(record->Write());
    }
}

void TjovWSServer_Net_Base::SendLoadBalancerConnections() {
    TjovWSLoadBalancerClient* link = ReadyLoadBalancer();
    if (link == nullptr) return;
    for (auto& connection : ConnectionList()) {
        // Internal connections are left out here as in the two notify methods, so the balancer
        // does not hear of them at any time.
        if (!connection || !connection->Enabled.load() || connection->Disconnected() ||
            connection->IsInternal.load())
            continue;
        // Caught inside the loop: a failure ends this connection and the next one is still
        // reported.
        try {
            link->WriteRecord(GetLoadBalancerConnectionText(connection.get(), true));
        } catch (const std::exception& E) {
            TLinkConnectionLock lock(connection.get());
            DoExceptionAndDisconnect(connection.get(), WSServerExceptionText(E), std::current_exception());
        }
    }
}

void TjovWSServer_Net_Base::SendLoadBalancerReady() {
    if (TjovWSLoadBalancerClient* link = ReadyLoadBalancer()) link->WriteRecord(RSLBServerReady);
}

void TjovWSServer_Net_Base::DoNotifyConnect(TjovWSConnection* Connection) {
    // The component's own handling of the new connection comes first, the record for the balancer
    // after it.
    TjovWSComponent_Server::DoNotifyConnect(Connection);
    if (Connection == nullptr || !FLoadBalancer->Enabled || Connection->IsInternal.load()) return;
    if (TjovWSLoadBalancerClient* link = ReadyLoadBalancer()) {
        try {
            link->WriteRecord(GetLoadBalancerConnectionText(Connection, true));
        } catch (const std::exception& E) {
            // A failed report goes to the error handler only; the client's connection stays up.
            ReportLoadBalancer(WSServerExceptionText(E));
        }
    }
}

void TjovWSServer_Net_Base::DoNotifyDisconnect(TjovWSConnection* Connection) {
    // The record is built before the inherited call at the end, while the base class has not yet
    // dealt with the disconnect. That call is outside the condition, so it runs with the balancer
    // disabled too.
    if (Connection != nullptr && FLoadBalancer->Enabled && !Connection->IsInternal.load()) {
        if (TjovWSLoadBalancerClient* link = ReadyLoadBalancer()) {
            try {
                link->WriteRecord(GetLoadBalancerConnectionText(Connection, false));
            } catch (const std::exception& E) {
                ReportLoadBalancer(WSServerExceptionText(E));
            }
        }
    }
    TjovWSComponent_Server::DoNotifyDisconnect(Connection);
}

namespace {

// The link presented the shared secret: only then are its relayed writes obeyed.
bool TrustedLink(TjovWSLoadBalancerClient* ALink) {
    return ALink != nullptr && !ALink->Secret().empty();
}

} // namespace

void TjovWSServer_Net_Base::OnLoadBalancerWriteDataTextEvent(const std::string& aGuid,
                                                             const std::string& aText) {
    // Such a message is dropped without a report, unlike one for an unknown guid.
    if (Destroying() || !TrustedLink(FClientLoadBalancer.load())) return;
    // Written to the local connection only: handing it to WriteData could send it back to the balancer.
    std::shared_ptr<TjovWSConnectionServer> connection = GetConnectionByGuid(aGuid);
    // The shared pointer keeps the connection object alive through the write, even if the client
    // leaves meanwhile. Missing, disabled and disconnected connections are all reported alike.
    if (!connection || !connection->Enabled.load() || connection->Disconnected()) {
        ReportLoadBalancer(Format(RSWSLoadBalancerUnknownGuid, aGuid.c_str()));
        return;
    }
    try {
        // The write runs inside WithTransport; when that returns false, the guid is reported as
        // unknown, just as if the lookup had failed.
        if (!WithTransport(connection.get(), [&] { connection->WriteData(aText); }))
            ReportLoadBalancer(Format(RSWSLoadBalancerUnknownGuid, aGuid.c_str()));
    } catch (const std::exception& E) {
        // Taken only here, after the exception has left WithTransport, since the drop needs the
        // transport lock for itself.
        TLinkConnectionLock lock(connection.get());
        DoErrorAndDisconnect(connection.get(), WSServerExceptionText(E));
    }
}

void TjovWSServer_Net_Base::OnLoadBalancerWriteDataBinaryEvent(const std::string& aGuid, TStream* aStream) {
    if (Destroying() || !TrustedLink(FClientLoadBalancer.load())) return;
    std::shared_ptr<TjovWSConnectionServer> connection = GetConnectionByGuid(aGuid);
    if (!connection || !connection->Enabled.load() || connection->Disconnected()) {
        ReportLoadBalancer(Format(RSWSLoadBalancerUnknownGuid, aGuid.c_str()));
        return;
    }
    try {
        // Size 0 and stmNone are fixed here: unlike the binary broadcast, this event brings
        // neither a size nor a streaming mode.
        if (!WithTransport(connection.get(), [&] { connection->WriteData(aStream, 0, stmNone); }))
            ReportLoadBalancer(Format(RSWSLoadBalancerUnknownGuid, aGuid.c_str()));
    } catch (const std::exception& E) {
        TLinkConnectionLock lock(connection.get());
        DoErrorAndDisconnect(connection.get(), WSServerExceptionText(E));
    }
}

void TjovWSServer_Net_Base::OnLoadBalancerBroadCastTextEvent(const std::string& aText,
                                                             const std::string& aChannel,
                                                             const std::string& aProtocol,
                                                             const std::string& aExclude,
                                                             const std::string& aInclude) {
    if (Destroying() || !TrustedLink(FClientLoadBalancer.load())) return;
    // Mind the order: the event brings channel, protocol, exclude, include, while DoBroadcast
    // takes include, exclude, protocol, channel. All four are strings, so a swap would compile and
    // reach the wrong connections. Text has no stream, hence nullptr, stmNone and 0.
    DoBroadcast(aText, nullptr, stmNone, 0, aInclude, aExclude, aProtocol, aChannel, 1);
}

void TjovWSServer_Net_Base::OnLoadBalancerBroadCastBinaryEvent(TStream* aStream, const std::string& aChannel,
                                                               const std::string& aProtocol,
                                                               const std::string& aExclude,
                                                               const std::string& aInclude, int32_t aSize,
                                                               TwsStreaming aStreaming) {
    if (Destroying() || !TrustedLink(FClientLoadBalancer.load())) return;
    // The same reversed order of filters as for text. Here the text is empty, the stream carries
    // the content, the balancer's size and streaming mode are passed on, and the last argument is
    // 2 where text gives 1.
    DoBroadcast("", aStream, aStreaming, aSize, aInclude, aExclude, aProtocol, aChannel, 2);
}

} // namespace jov
