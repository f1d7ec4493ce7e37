// The option classes of the components, the notify objects and their lists, and the server and client
// bases.
#include <algorithm>

#include "Format.h"
#include "jovWebSocket_Classes.h"

namespace jov {

// ---- option classes ----

void TjovWSHeartBeat_Options::Assign(TPersistent* Source) {
    // The cast gives null for a null Source as well as for another class, so both end in the base
    // class and leave the fields here as they were.
    if (auto* src = dynamic_cast<TjovWSHeartBeat_Options*>(Source)) {
        Enabled = src->Enabled;
        Interval = src->Interval;
        Timeout = src->Timeout;
        return;
    }
    TPersistent::Assign(Source);
}

void TjovWSDrafts::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSDrafts*>(Source)) {
        Hixie76 = src->Hixie76;
        return;
    }
    TPersistent::Assign(Source);
}

// Made together with the object, so Assign can use FDrafts without a null test.
TjovWSSpecifications::TjovWSSpecifications() : FDrafts(MakeOwned<TjovWSDrafts>()) {}
TjovWSSpecifications::~TjovWSSpecifications() = default;

void TjovWSSpecifications::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSSpecifications*>(Source)) {
        RFC6455 = src->RFC6455;
        RFC8441 = src->RFC8441;
        // Copies the values into this object's own drafts instead of taking over the pointer, so
        // the two specifications stay independent of each other afterwards.
        FDrafts->Assign(src->Drafts());
        return;
    }
    TPersistent::Assign(Source);
}

// The classes with only Enabled each accept their own class only.
#define JOV_ASSIGN_ENABLED(Class)                                                                            \
    void Class::Assign(TPersistent* Source) {                                                                \
        if (auto* src = dynamic_cast<Class*>(Source)) {                                                      \
            Enabled = src->Enabled;                                                                          \
            return;                                                                                          \
        }                                                                                                    \
        TPersistent::Assign(Source);                                                                         \
    }

// The generated Assign casts to the exact class named here. A sibling class that also has only
// Enabled fails the cast and goes to TPersistent.
JOV_ASSIGN_ENABLED(TjovWSAuthentication_Options)
JOV_ASSIGN_ENABLED(TjovWSAuthentication_Session)
JOV_ASSIGN_ENABLED(TjovWSAuthentication_URL)
JOV_ASSIGN_ENABLED(TjovWSAuthentication_Basic)
JOV_ASSIGN_ENABLED(TjovWSChannels_Options)
#undef JOV_ASSIGN_ENABLED

void TjovWSAuthentication_Token::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSAuthentication_Token*>(Source)) {
        Enabled = src->Enabled;
        AuthName = src->AuthName;
        AuthToken = src->AuthToken;
        return;
    }
    TPersistent::Assign(Source);
}

void TjovWSConnections_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSConnections_Options*>(Source)) {
        Enabled = src->Enabled;
        CacheSize = src->CacheSize;
        GroupLevel = src->GroupLevel;
        return;
    }
    TPersistent::Assign(Source);
}

void TjovWSConnectionsFree_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSConnectionsFree_Options*>(Source)) {
        Enabled = src->Enabled;
        Interval = src->Interval;
        return;
    }
    TPersistent::Assign(Source);
}

TjovWSOptimization_Options::TjovWSOptimization_Options()
    : FConnections(MakeOwned<TjovWSConnections_Options>()), FChannels(MakeOwned<TjovWSChannels_Options>()),
      FConnectionsFree(MakeOwned<TjovWSConnectionsFree_Options>()) {}
TjovWSOptimization_Options::~TjovWSOptimization_Options() = default;

// The three nested option objects stay in place and only their values change, so a pointer fetched
// earlier through Connections(), Channels() or ConnectionsFree() is still good after an
// assignment.
void TjovWSOptimization_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSOptimization_Options*>(Source)) {
        FConnections->Assign(src->Connections());
        FChannels->Assign(src->Channels());
        FConnectionsFree->Assign(src->ConnectionsFree());
        return;
    }
    TPersistent::Assign(Source);
}

void TjovWSWatchDogMonitorServer_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSWatchDogMonitorServer_Options*>(Source)) {
        Enabled = src->Enabled;
        TimeOut = src->TimeOut;
        return;
    }
    TPersistent::Assign(Source);
}

TjovWSWatchDogServer_Options::TjovWSWatchDogServer_Options()
    : FMonitor(MakeOwned<TjovWSWatchDogMonitorServer_Options>()) {}
TjovWSWatchDogServer_Options::~TjovWSWatchDogServer_Options() = default;

void TjovWSWatchDogServer_Options::Assign(TPersistent* Source) {
    // The base class runs first with any source. The monitor follows only when the source is a
    // server watchdog too; with a plain watchdog source the monitor settings keep their old
    // values.
    TjovWSWatchDog_Options::Assign(Source);
    if (auto* src = dynamic_cast<TjovWSWatchDogServer_Options*>(Source)) FMonitor->Assign(src->Monitor());
}

void TjovOpenSSLServer_Options::Assign(TPersistent* Source) {
    TjovSocketOpenSSL_Options::Assign(Source);
    // ECDHE exists only in the server options, so a source that is just the socket-layer class
    // leaves it unchanged.
    if (auto* src = dynamic_cast<TjovOpenSSLServer_Options*>(Source)) ECDHE = src->ECDHE;
}

TjovWSSSL_Options::TjovWSSSL_Options() : FOpenSSL_Options(MakeOwned<TjovOpenSSLServer_Options>()) {}
TjovWSSSL_Options::~TjovWSSSL_Options() = default;

void TjovWSSSL_Options::Assign(TPersistent* Source) {
    TjovTCPTLS_Options_Base::Assign(Source);
    // Port and the nested OpenSSL options are copied only from another object of this class; the
    // TLS base class has dealt with the source before.
    if (auto* src = dynamic_cast<TjovWSSSL_Options*>(Source)) {
        Port = src->Port;
        FOpenSSL_Options->Assign(src->OpenSSL_Options());
    }
}

void TjovWSLogFile::Assign(TPersistent* Source) {
    // A source of another log class leaves UnMaskFrames alone and still reaches the base class
    // below.
    if (auto* src = dynamic_cast<TjovWSLogFile*>(Source)) UnMaskFrames = src->UnMaskFrames;
    TjovTCPLogFile::Assign(Source);
}

// ---- notify objects ----

TMemoryStream* TjovWSNotifyObject::Stream() {
    // Made on first use and without a lock. The Add methods of the list fill an item before
    // AddObject makes it visible to other threads, and that order has to stay.
    if (!FStream) FStream = MakeOwned<TMemoryStream>();
    return FStream.get();
}

namespace {

// Copies the whole source wherever its position is, and puts that position back. With a 10-byte
// source at position 4, it reads from 0, copies 10 bytes, leaves the copy at 0 ready for reading
// and returns the source to 4. A null source leaves the destination untouched; an empty one
// empties it.
void CopyStream(TStream* ASource, TMemoryStream* ADest) {
    if (!ASource) return;
    const int64_t keep = ASource->Position();
    ASource->SetPosition(0);
    ADest->SetSize(0);
    if (ASource->Size() > 0) ADest->CopyFrom(ASource, ASource->Size());
    ADest->SetPosition(0);
    ASource->SetPosition(keep);
}

} // namespace

TjovWSObjectList::TjovWSObjectList() = default;

TjovWSObjectList::~TjovWSObjectList() {
    // False: the references are dropped without marking the connections as freed and without
    // freeing those that have no shared owner.
    DeleteAll(false);
}

// Takes over the item; a null one is ignored. Items go in at the back and TakeFirst takes them
// from the front, so they come out in the order they were added. The item must be complete before
// this call, since a consumer may take it as soon as the lock is released.
void TjovWSObjectList::AddObject(TOwned<TjovWSNotifyObject> AObject) {
    if (!AObject) return;
    std::lock_guard<TjovCriticalSection> guard(*Lock);
    FItems.push_back(std::move(AObject));
}

void TjovWSObjectList::AddConnect(std::shared_ptr<TjovWSConnection> AConnection) {
    auto item = MakeOwned<TjovWSNotifyObject>();
    item->Connection = std::move(AConnection);
    AddObject(std::move(item));
}

void TjovWSObjectList::AddDisconnect(std::shared_ptr<TjovWSConnection> AConnection, int32_t ACode) {
    auto item = MakeOwned<TjovWSNotifyObject>();
    item->Connection = std::move(AConnection);
    // The disconnect code travels in Int, the same field that AddFragmented uses for the opcode,
    // so a reader has to know the kind of event before it interprets the number.
    item->Int = ACode;
    AddObject(std::move(item));
}

void TjovWSObjectList::AddMessage(std::shared_ptr<TjovWSConnection> AConnection, const std::string& AText) {
    auto item = MakeOwned<TjovWSNotifyObject>();
    item->Connection = std::move(AConnection);
    item->Text = AText;
    AddObject(std::move(item));
}

void TjovWSObjectList::AddBinary(std::shared_ptr<TjovWSConnection> AConnection, TStream* AStream) {
    auto item = MakeOwned<TjovWSNotifyObject>();
    item->Connection = std::move(AConnection);
    // The data is copied because the caller's stream may be reused once this returns. With a null
    // stream the item still gets a stream of its own, an empty one.
    CopyStream(AStream, item->Stream());
    AddObject(std::move(item));
}

void TjovWSObjectList::AddFragmented(std::shared_ptr<TjovWSConnection> AConnection, TStream* AStream,
                                     TOpcode AOpCode, bool AContinuation) {
    auto item = MakeOwned<TjovWSNotifyObject>();
    item->Connection = std::move(AConnection);
    CopyStream(AStream, item->Stream());
    item->Int = AOpCode;
    // The continuation flag is stored as a one-character text: "1" for a continuation, "0"
    // otherwise.
    item->Text1.assign(1, AContinuation ? '1' : '0');
    AddObject(std::move(item));
}

void TjovWSObjectList::AddError(std::shared_ptr<TjovWSConnection> AConnection, const std::string& AText) {
    auto item = MakeOwned<TjovWSNotifyObject>();
    item->Connection = std::move(AConnection);
    item->Text = AText;
    AddObject(std::move(item));
}

void TjovWSObjectList::AddException(std::shared_ptr<TjovWSConnection> AConnection, const std::string& AText,
                                    std::exception_ptr AException) {
    auto item = MakeOwned<TjovWSNotifyObject>();
    item->Connection = std::move(AConnection);
    item->Text = AText;
    // The exception_ptr keeps the exception object alive after the catch block of the thread that
    // reported it, so whoever takes the item can still examine or rethrow it.
    item->RawException = std::move(AException);
    AddObject(std::move(item));
}

// Hands the oldest item and its ownership to the caller, or returns null when the list is empty.
// Test and removal share one lock, so two consumers cannot get the same item.
TOwned<TjovWSNotifyObject> TjovWSObjectList::TakeFirst() {
    std::lock_guard<TjovCriticalSection> guard(*Lock);
    if (FItems.empty()) return nullptr;
    TOwned<TjovWSNotifyObject> result = std::move(FItems.front());
    FItems.pop_front();
    return result;
}

void TjovWSObjectList::DeleteAll(bool aFreeConnection) {
    std::deque<TOwned<TjovWSNotifyObject>> items;
    {
        std::lock_guard<TjovCriticalSection> guard(*Lock);
        // The swap empties the list in one short step; items added from now on land in the fresh
        // list and are not touched by this call.
        items.swap(FItems);
    }
    // Freed outside the lock: a connection's last reference may go here, and its destructor must not run
    // under a list lock that socket threads take.
    for (auto& item : items) {
        // Marking comes before any freeing, and a connection already marked is skipped. One that
        // has a shared owner is only marked here; it is destroyed when its last reference goes.
        if (aFreeConnection && item->Connection && !item->Connection->Freed()) {
            item->Connection->SetFreed(true);
            // A connection without a shared owner was handed to the component with its disconnect.
            if (item->Connection->weak_from_this().expired()) Free(item->Connection.get());
        }
        item.reset();
    }
}

// A snapshot: other threads may add or take items before the caller uses the number, so TakeFirst
// returning null is the test to rely on for emptiness.
int TjovWSObjectList::Count() {
    std::lock_guard<TjovCriticalSection> guard(*Lock);
    return static_cast<int>(FItems.size());
}

// ---- API object of a client ----

TjovWSAPI_client::~TjovWSAPI_client() {
    if (FClient && !FClient->IsDestroying()) {
        TjovWSComponent_WSClient* client = FClient;
        // Cleared before the call, so anything that comes back to this object finds no client. The
        // call has to be made from this destructor: UnRegisterAPI casts to TjovWSAPI_client, and
        // that cast would fail and throw once a base destructor is running.
        FClient = nullptr;
        client->UnRegisterAPI(this);
    }
}

void TjovWSAPI_client::SetClient(TjovWSComponent_WSClient* AValue) {
    // Ends the mutual calls with RegisterAPI, which calls SetClient when the API points to another
    // client. FClient is set below before RegisterAPI is called, so the nested call finds the link
    // in place and does not come back here.
    if (AValue == FClient) return;
    TjovWSComponent_WSClient* old = FClient;
    if (old) old->RemoveFreeNotification(this);
    FClient = AValue;
    // Asks to be told when the client is destroyed; Notification then clears FClient. Without it
    // the pointer would outlive the client.
    if (AValue) AValue->FreeNotification(this);
    // While the component is loading only the link is stored, and Loaded registers the API later.
    if (IsLoading() || IsDesigning()) return;
    // The old client may have been given another API meanwhile; that one must not be unregistered.
    if (old && old->API() == this) old->UnRegisterAPI(this);
    if (AValue) AValue->RegisterAPI(this);
}

void TjovWSAPI_client::Loaded() {
    TjovWSAPI::Loaded();
    // Makes up for the registration that SetClient leaves out during loading.
    if (FClient) FClient->RegisterAPI(this);
}

void TjovWSAPI_client::Notification(TComponent* AComponent, TOperation Operation) {
    TjovWSAPI::Notification(AComponent, Operation);
    // Only the pointer is dropped. The client is already being destroyed, so nothing may be called
    // on it.
    if (Operation == opRemove && AComponent == FClient) FClient = nullptr;
}

void TjovWSAPI_client::DoNotifyConnect(TjovWSConnection* Connection) {
    if (FClient && !RawMessages) {
        FClient->StopWatchDog();
        // A successful connect gives the next disconnect the full number of attempts again.
        FClient->WatchDogAttempts = 0;
    }
    TjovWSAPI::DoNotifyConnect(Connection);
}

void TjovWSAPI_client::DoNotifyDisconnect(TjovWSConnection* Connection) {
    if (FClient && !RawMessages) {
        // Both heartbeat timers end before the watchdog may start, so no ping or time-out of the
        // lost connection acts during a reconnect.
        FClient->StopHeartBeatTimeout();
        FClient->StopHeartBeat();
        const int32_t attempts = FClient->WatchDog()->Attempts;
        // Zero means no limit. With a limit of 3 the watchdog is started while the count is 0, 1
        // or 2, and no longer at 3.
        if (attempts == 0 || FClient->WatchDogAttempts < attempts) FClient->StartWatchDog();
    }
    TjovWSAPI::DoNotifyDisconnect(Connection);
}

// ---- server base ----

namespace {

// A finished connection parked until the next ConnectionsFree tick; the item owns it.
class TjovQueueItemFreeConnection : public TjovQueueItemBase {
public:
    std::shared_ptr<TjovWSConnection> Connection;
};

// The owning reference of a released connection: its shared owner, or, for a connection that no
// shared_ptr holds, one that frees it.
std::shared_ptr<TjovWSConnection> OwningReference(const std::shared_ptr<TjovWSConnection>& AConnection) {
    // An expired weak_from_this means that no shared_ptr owns the object and AConnection merely
    // points to it. The new shared_ptr takes ownership and makes weak_from_this valid, so a second
    // release while it lives does not create another owner that would free the object twice.
    if (!AConnection->weak_from_this().expired()) return AConnection;
    return std::shared_ptr<TjovWSConnection>(AConnection.get(), TObjectDeleter{});
}

} // namespace

TjovWSComponent_Server::TjovWSComponent_Server(TComponent* AOwner)
    : TjovWSComponent(AOwner), FOptimizations(MakeOwned<TjovWSOptimization_Options>()),
      FWatchDog(MakeOwned<TjovWSWatchDogServer_Options>()) {
    FWatchDog->Enabled = false;
    FOptimizations->Connections()->Enabled = true;
    FOptimizations->Connections()->CacheSize = 100;
    FOptimizations->Connections()->GroupLevel = 1;
    FOptimizations->Channels()->Enabled = true;
    FOptimizations->ConnectionsFree()->Enabled = true;
    FOptimizations->ConnectionsFree()->Interval = 60;
}

void TjovWSComponent_Server::BeforeDestruction() {
    // Stops the timer while the component is still whole, because a tick calls into it. The
    // destructor repeats the call for a component deleted without this step; after it, that call
    // finds no timer and returns.
    StopConnectionsFree();
    TjovWSComponent::BeforeDestruction();
}

TjovWSComponent_Server::~TjovWSComponent_Server() {
    StopConnectionsFree();
    // Needed besides the call above, which returns early when no timer was ever started and then
    // leaves parked connections in the queue.
    ConnectionsFree()->Clear();
}

void TjovWSComponent_Server::SetNotifyEvents(TwsNotifyEvent AValue) {
    TjovWSComponent::SetNotifyEvents(AValue);
    std::lock_guard<std::mutex> guard(FFreeTimerLock);
    // A running timer gets the new mode at once; one made later reads it in StartConnectionsFree.
    if (FConnectionsFreeTimer) FConnectionsFreeTimer->NotifyEvents = AValue;
}

TjovCacheQueueListConnections* TjovWSComponent_Server::Connections() {
    std::lock_guard<std::mutex> guard(FListsLock);
    if (!FConnections) {
        auto list = TOwned<TjovCacheQueueListConnections>(New<TjovCacheQueueListConnections>(nullptr));
        // Size and level are read once, when the list is made. Later changes to the options do not
        // reach an existing list, so they have to be set before the first call of Connections().
        list->SetCacheSize(FOptimizations->Connections()->CacheSize);
        list->SetGroupLevel(FOptimizations->Connections()->GroupLevel);
        // Stored only after it is set up, so a failure above leaves no half-configured list
        // behind.
        FConnections = std::move(list);
    }
    return FConnections.get();
}

TjovQueueListChannels* TjovWSComponent_Server::Channels() {
    std::lock_guard<std::mutex> guard(FListsLock);
    if (!FChannels) FChannels = MakeOwned<TjovQueueListChannels>();
    return FChannels.get();
}

TjovQueue* TjovWSComponent_Server::ConnectionsFree() {
    std::lock_guard<std::mutex> guard(FListsLock);
    if (!FConnectionsFree) {
        FConnectionsFree = MakeOwned<TjovQueue>();
        FConnectionsFree->OwnObjects = true;
    }
    return FConnectionsFree.get();
}

TjovTimer* TjovWSComponent_Server::ConnectionsFreeTimer() const {
    // The lock covers the reading of the pointer and not its later use: StopConnectionsFree takes
    // the timer out of the field and frees it.
    std::lock_guard<std::mutex> guard(FFreeTimerLock);
    return FConnectionsFreeTimer;
}

void TjovWSComponent_Server::ReleaseWSConnection(const std::shared_ptr<TjovWSConnection>& Connection) {
    if (!Connection) return;
    // With delayed freeing off, the base class releases the connection. Otherwise it is parked
    // until the queue is next cleared, by a tick, by StopConnectionsFree or by the destructor.
    if (!FOptimizations->ConnectionsFree()->Enabled) {
        TjovWSComponent::ReleaseWSConnection(Connection);
        return;
    }
    auto item = std::make_shared<TjovQueueItemFreeConnection>();
    item->ID = Connection->Guid();
    // The item must hold an owning reference; a pointer that merely refers to the connection would
    // not free it when the queue is cleared.
    item->Connection = OwningReference(Connection);
    ConnectionsFree()->AddItem(std::move(item));
}

void TjovWSComponent_Server::DoNotifyConnect(TjovWSConnection* Connection) {
    if (Destroying()) return;
    if (Connection && FOptimizations->Connections()->Enabled) {
        std::shared_ptr<TjovWSConnection> held = Connection->weak_from_this().lock();
        // The cache only finds connections that a shared_ptr owns.
        if (held) {
            auto item = std::make_shared<TjovQueueItemConnection>();
            item->SetConnection(held);
            // Cached before the base class handles the connect, so that code it runs can already
            // look the connection up.
            Connections()->AddItem(std::move(item));
        }
    }
    TjovWSComponent::DoNotifyConnect(Connection);
}

void TjovWSComponent_Server::DoNotifyDisconnect(TjovWSConnection* Connection) {
    if (Destroying()) return;
    if (Connection) {
        // A copy of the key, used for both lists. The connection leaves them before the base class
        // reports the disconnect, so lookups made from there no longer find it.
        const std::string guid = Connection->Guid();
        if (FOptimizations->Channels()->Enabled) Channels()->DeleteItem(guid);
        if (FOptimizations->Connections()->Enabled) Connections()->DeleteItem(guid);
    }
    TjovWSComponent::DoNotifyDisconnect(Connection);
}

void TjovWSComponent_Server::StartConnectionsFree() {
    if (!FOptimizations->ConnectionsFree()->Enabled) return;
    std::lock_guard<std::mutex> guard(FFreeTimerLock);
    if (!FConnectionsFreeTimer) {
        TjovTimer* timer = New<TjovTimer>();
        timer->DebugName = "ConnectionsFree";
        timer->NotifyEvents = NotifyEvents();
        timer->SetOnTimer([this](TObject*) { DoConnectionsFree(); });
        timer->SetOnException([this](TObject*, const std::exception& E) { DoConnectionsFreeException(E); });
        // The default option of 60 becomes 60000 for the timer. An existing timer keeps the value
        // it was made with; a changed option takes effect after StopConnectionsFree and a new
        // start.
        timer->Interval = FOptimizations->ConnectionsFree()->Interval * 1000;
        FConnectionsFreeTimer = timer;
    }
    // Enabled last, so the first tick finds its handlers, mode and interval set. Calling the
    // method again while the timer runs changes nothing.
    if (!FConnectionsFreeTimer->Enabled()) FConnectionsFreeTimer->SetEnabled(true);
}

void TjovWSComponent_Server::StopConnectionsFree() {
    TjovTimer* timer = nullptr;
    {
        std::lock_guard<std::mutex> guard(FFreeTimerLock);
        // Taking the pointer out under the lock lets one caller free the timer; a second or
        // concurrent call gets null and returns.
        std::swap(timer, FConnectionsFreeTimer);
    }
    if (!timer) return;
    // Freed outside the lock: a tick that is running may take it.
    TerminateAndFreeTimer(timer);
    // Releases what was parked since the last tick, after the timer has ended.
    ConnectionsFree()->Clear();
}

void TjovWSComponent_Server::DoConnectionsFree() {
    // Drops the parked references. A connection that someone else still shares lives on until that
    // reference goes too.
    ConnectionsFree()->Clear();
}

void TjovWSComponent_Server::DoConnectionsFreeException(const std::exception& E) {
    // current_exception gives the exception only while it is being handled, so the timer has to
    // call this from within its catch block; elsewhere the pointer would be null and only the text
    // would remain.
    DoExceptionEvent(nullptr, E.what(), std::current_exception());
}

bool TjovWSComponent_Server::DoUnknownProtocolEvent(TjovWSConnection* Connection) {
    // An unknown protocol is refused unless a handler sets this to true.
    bool accept = false;
    if (OnUnknownProtocol) OnUnknownProtocol(Connection, accept);
    return accept;
}

void TjovWSComponent_Server::RegisterProtocol(TjovWSProtocol* aObject) {
    RegisterProtocolObject(aObject);
}

void TjovWSComponent_Server::UnRegisterProtocol(TjovWSProtocol* aObject) {
    UnRegisterProtocolObject(aObject);
}

// ---- client bases ----

TjovWSComponent_Client::TjovWSComponent_Client(TComponent* AOwner)
    : TjovWSComponent(AOwner), FWatchDog(MakeOwned<TjovWSWatchDogClient_Options>()) {
    FWatchDog->Enabled = false;
    FWatchDog->Interval = 10;
    // Sets the mode to the value it already has, to run this class's part of the setter and bring
    // FreeConnectionOnDestroy in line with it.
    SetNotifyEvents(NotifyEvents());
}

TjovWSComponent_Client::~TjovWSComponent_Client() {
    std::shared_ptr<TjovWSConnection> kept;
    {
        std::lock_guard<std::mutex> guard(FDelayedLock);
        // The kept connection is moved out under the lock and released at the end of the body,
        // when the lock is free and the members of this class still exist.
        kept.swap(FDelayedFreeConnection);
    }
}

void TjovWSComponent_Client::SetNotifyEvents(TwsNotifyEvent AValue) {
    TjovWSComponent::SetNotifyEvents(AValue);
    // Only in the neNoSync mode does the client hold back its last connection; see
    // ReleaseWSConnection.
    FreeConnectionOnDestroy = AValue == neNoSync;
}

std::shared_ptr<TjovWSConnection> TjovWSComponent_Client::DelayedFreeConnection() const {
    std::lock_guard<std::mutex> guard(FDelayedLock);
    return FDelayedFreeConnection;
}

// Keeps one released connection at a time. Releasing A puts it in the slot; releasing B later puts
// B there, marks A as freed and drops it. The last one stays until the destructor.
void TjovWSComponent_Client::ReleaseWSConnection(const std::shared_ptr<TjovWSConnection>& Connection) {
    if (!Connection) return;
    if (!FreeConnectionOnDestroy) {
        TjovWSComponent::ReleaseWSConnection(Connection);
        return;
    }
    std::shared_ptr<TjovWSConnection> previous = OwningReference(Connection);
    {
        std::lock_guard<std::mutex> guard(FDelayedLock);
        previous.swap(FDelayedFreeConnection);
    }
    if (previous) previous->SetFreed(true);
    // The previous connection goes here, outside the lock.
}

void TjovWSComponent_Client::DoConnectEvent(TjovWSConnection* Connection) {
    StopWatchDog();
    TjovWSComponent::DoConnectEvent(Connection);
    // The watchdog is stopped before the base class reports the connect, while the count is
    // cleared here only after it.
    WatchDogAttempts = 0;
}

void TjovWSComponent_Client::RegisterAPI(TjovWSAPI* aObject) {
    // A null API fails the cast as well and is reported as "nil".
    auto* api = dynamic_cast<TjovWSAPI_client*>(aObject);
    if (!api)
        throw TjovWSException(Format("Error API: %s not supported.", aObject ? aObject->ClassName() : "nil"));
    // Null for a client that does not derive from TjovWSComponent_WSClient; the API is then
    // registered without a link back to it.
    auto* self = dynamic_cast<TjovWSComponent_WSClient*>(this);
    if (self && api->Client() != self) api->SetClient(self);
    TjovWSComponent::RegisterAPI(api);
    const std::string url = api->URL();
    // An API with a URL of its own overrides the one set on the client; an empty one leaves it
    // alone.
    if (!url.empty()) SetURL(url);
}

void TjovWSComponent_Client::UnRegisterAPI(TjovWSAPI* aObject) {
    auto* api = dynamic_cast<TjovWSAPI_client*>(aObject);
    if (!api)
        throw TjovWSException(Format("Error API: %s not supported.", aObject ? aObject->ClassName() : "nil"));
    // The API's own link to the client is not cleared here: SetClient and the API's destructor
    // change it before they call this.
    TjovWSComponent::UnRegisterAPI(api);
}

TjovWSComponent_WSClient::TjovWSComponent_WSClient(TComponent* AOwner)
    : TjovWSComponent_Client(AOwner), FTLSOptions(MakeOwned<TjovWSTLS_Options>()) {}

TjovWSComponent_WSClient::~TjovWSComponent_WSClient() = default;

void TjovWSComponent_WSClient::SetActive(bool AValue) {
    if (!AValue) return;
    auto* api = dynamic_cast<TjovWSAPI_client*>(API());
    // Activation goes through the API, and only when it has a client that is not active yet, so
    // setting True again does not start it twice. Without a client API nothing happens.
    if (api && api->Client() && !api->Client()->Active()) api->DoStart();
}

TjovWSComponent_Client_Net::TjovWSComponent_Client_Net(TComponent* AOwner)
    : TjovWSComponent_WSClient(AOwner), FThrottle(MakeOwned<TjovWSThrottle>()) {}

TjovWSComponent_Client_Net::~TjovWSComponent_Client_Net() = default;

} // namespace jov
