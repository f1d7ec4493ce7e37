// The component core: event firers, relays by NotifyEvents, the main-thread pumps, held messages, routing
// to subprotocol and API objects, the handshake event, the timers and the send-queue flush.
#include <algorithm>

#include "Text.h"
#include "Threads.h"
#include "jovWebSocket_Classes.h"
#include "jovWebSocket_Helpers.h"

namespace jov {

// Gives relays one type for both kinds of ownership. For a connection owned by a shared_ptr the
// result shares that ownership. Otherwise the aliasing constructor with an empty owner is used:
// get() returns the connection, but the use count is 0 and nothing is freed when the pointer goes.
std::shared_ptr<TjovWSConnection> HoldConnection(TjovWSConnection* AConnection) {
    if (!AConnection) return nullptr;
    if (std::shared_ptr<TjovWSConnection> owned = AConnection->weak_from_this().lock()) return owned;
    // Not owned by a shared_ptr: whoever made it keeps it alive.
    return std::shared_ptr<TjovWSConnection>(std::shared_ptr<TjovWSConnection>(), AConnection);
}

// ---- TjovWSComponent_Base ----

TjovWSComponent_Base::TjovWSComponent_Base(TComponent* AOwner)
    : TjovTCPComponent_Base(AOwner), FQueueMessage(MakeOwned<TjovWSObjectList>()),
      FQueueBinary(MakeOwned<TjovWSObjectList>()), FQueueFragmented(MakeOwned<TjovWSObjectList>()),
      FSelf(std::make_shared<std::atomic<TjovWSComponent_Base*>>(this)) {
    // Made here rather than on first use: relays on several socket threads would race to make them.
    for (auto& list : FNotify)
        list = MakeOwned<TjovWSObjectList>();
}

// The flag and the cleared FSelf come before the base teardown, so pump calls that are already
// queued find null and do nothing while the object is taken apart.
void TjovWSComponent_Base::BeforeDestruction() {
    FDestroying = true;
    FSelf->store(nullptr);
    TjovTCPComponent_Base::BeforeDestruction();
}

TjovWSComponent_Base::~TjovWSComponent_Base() {
    FDestroying = true;
    FSelf->store(nullptr);
    // Queued pump calls carry a raw pointer to this component, so they are removed before the
    // lists they would read are emptied.
    TThread::RemoveQueuedEvents(this);
    // The connections still waiting for their disconnect event are released with their objects.
    FNotify[nkDisconnect]->DeleteAll(true);
    for (auto& list : FNotify)
        list->DeleteAll(false);
    FQueueMessage->DeleteAll(false);
    FQueueBinary->DeleteAll(false);
    FQueueFragmented->DeleteAll(false);
}

// ---- firers ----

void TjovWSComponent_Base::DoConnectEvent(TjovWSConnection* Connection) {
    if (OnConnect) OnConnect(Connection);
}

void TjovWSComponent_Base::DoDisconnectEvent(TjovWSConnection* Connection, int32_t Code) {
    if (OnDisconnect) OnDisconnect(Connection, Code);
}

void TjovWSComponent_Base::DoMessageEvent(TjovWSConnection* Connection, const std::string& Text) {
    // Held only while nothing is being drained: ProcessQueues delivers through this same method,
    // and without the second test it would put each message straight back into the queue. The
    // binary and fragmented firers work alike.
    if (QueueMessages() && !QueueProcessing()) {
        FQueueMessage->AddMessage(HoldConnection(Connection), Text);
        return;
    }
    if (OnMessage) OnMessage(Connection, Text);
}

void TjovWSComponent_Base::DoBinaryEvent(TjovWSConnection* Connection, TMemoryStream* Stream) {
    if (QueueMessages() && !QueueProcessing()) {
        FQueueBinary->AddBinary(HoldConnection(Connection), Stream);
        return;
    }
    if (OnBinary) OnBinary(Connection, Stream);
}

void TjovWSComponent_Base::DoFragmentedEvent(TjovWSConnection* Connection, TMemoryStream* Stream,
                                             TOpcode OpCode, bool Continuation) {
    if (QueueMessages() && !QueueProcessing()) {
        FQueueFragmented->AddFragmented(HoldConnection(Connection), Stream, OpCode, Continuation);
        return;
    }
    if (OnFragmented) OnFragmented(Connection, Stream, OpCode, Continuation);
}

void TjovWSComponent_Base::DoErrorEvent(TjovWSConnection* Connection, const std::string& Text) {
    if (OnError) OnError(Connection, Text);
}

void TjovWSComponent_Base::DoExceptionEvent(TjovWSConnection* Connection, const std::string& Text,
                                            std::exception_ptr E) {
    if (!OnException) return;
    // Without an exception object the handler still gets one, built from Text.
    if (!E) {
        TjovWSException temp(Text);
        OnException(Connection, temp);
        return;
    }
    try {
        // Rethrowing is the way to get from an exception_ptr back to a typed reference. The
        // handler is called inside the catch block, where the object is sure to be alive.
        std::rethrow_exception(E);
    } catch (Exception& ex) {
        // An Exception without a message can be given Text in place, so the handler still sees the
        // original type.
        if (ex.Message().empty()) ex.SetMessage(Text);
        OnException(Connection, ex);
    } catch (const std::exception& ex) {
        // A standard exception has no message that can be set, so an empty one is replaced: with
        // what() empty and Text "read failed", the handler receives a TjovWSException saying "read
        // failed".
        if (ex.what()[0] == '\0') {
            TjovWSException temp(Text);
            OnException(Connection, temp);
        } else {
            OnException(Connection, ex);
        }
    } catch (...) {
        // Reached for thrown values of other types, which have no message to read.
        TjovWSException temp(Text);
        OnException(Connection, temp);
    }
}

// ---- dispatch ----

void TjovWSComponent_Base::QueueToMain(std::function<void()> AMethod) {
    // The closure shares FSelf, not the component, so it can outlive the component. Destruction
    // stores null there, and the closure tests it before running a method that captured a raw
    // this.
    std::shared_ptr<std::atomic<TjovWSComponent_Base*>> self = FSelf;
    QueueMethod(
        [self, method = std::move(AMethod)] {
            if (self->load()) method();
        },
        this);
}

// Needs the same FSelf test as QueueToMain: the component may start to go while the call waits for
// the main thread.
void TjovWSComponent_Base::SynchronizeToMain(std::function<void()> AMethod) {
    std::shared_ptr<std::atomic<TjovWSComponent_Base*>> self = FSelf;
    SynchronizeMethod([self, method = std::move(AMethod)] {
        if (self->load()) method();
    });
}

// The entry is appended before the pump is requested, so the pump finds it. Exactly one request
// goes out per entry, which is the count Pump relies on. neNoSync does not come here; the relays
// fire directly for it.
void TjovWSComponent_Base::Dispatch(TjovWSNotifyKind AKind, TOwned<TjovWSNotifyObject> AObject) {
    FNotify[AKind]->AddObject(std::move(AObject));
    if (NotifyEvents() == neSynchronous)
        SynchronizeToMain([this, AKind] { Pump(AKind); });
    else
        QueueToMain([this, AKind] { Pump(AKind); });
}

// Unpacks an entry by kind. Int is the close code for a disconnect and the opcode for a fragment,
// and Text1 is "1" for a continuation; the relays below must fill the fields to match.
void TjovWSComponent_Base::FireNotify(TjovWSNotifyKind AKind, TjovWSNotifyObject& AObject) {
    TjovWSConnection* connection = AObject.Connection.get();
    switch (AKind) {
    case nkConnect:
        DoConnectEvent(connection);
        break;
    case nkDisconnect:
        DoDisconnectEvent(connection, AObject.Int);
        break;
    case nkMessage:
        DoMessageEvent(connection, AObject.Text);
        break;
    case nkBinary:
        DoBinaryEvent(connection, AObject.Stream());
        break;
    case nkFragmented:
        DoFragmentedEvent(connection, AObject.Stream(), static_cast<TOpcode>(AObject.Int),
                          AObject.Text1 == "1");
        break;
    case nkError:
        DoErrorEvent(connection, AObject.Text);
        break;
    case nkException:
        DoExceptionEvent(connection, AObject.Text, AObject.RawException);
        break;
    }
}

void TjovWSComponent_Base::Pump(TjovWSNotifyKind AKind) {
    if (Destroying()) return;
    // Every relay queues one pump call and appends one entry, so a call delivers one entry: the calls
    // run in relay order, and events of different kinds (a text, then a binary message) keep their order.
    // A call made while a pump of this kind runs further up the stack (a handler that runs the main
    // thread's queue) does not start a second drain beneath it; the running pump delivers its entry.
    bool idle = false;
    // The flag is per kind, so a message pump may still run inside a connect handler. A refused
    // call leaves its debt in FOwed, or its entry would stay in the list with no call left to
    // deliver it.
    if (!FAsync[AKind].compare_exchange_strong(idle, true)) {
        ++FOwed[AKind];
        return;
    }
    // Clears the flag on every way out, also when a handler throws; if it stayed set, this kind
    // would never be delivered again.
    struct TClear {
        std::atomic<bool>& Flag;
        ~TClear() { Flag = false; }
    } clear{FAsync[AKind]};
    TjovWSObjectList* list = FNotify[AKind].get();
    // Counts the entries this call must deliver. If the first handler runs the main queue and two
    // more calls of this kind arrive, FOwed becomes 2, due goes from 0 to 2, and the loop delivers
    // two more entries.
    int32_t due = 1;
    while (due > 0) {
        --due;
        // Taken under the list's lock, run outside it: a relaying thread never waits for a handler.
        TOwned<TjovWSNotifyObject> item = list->TakeFirst();
        // An empty list ends the loop even if calls are still owed.
        if (!item) break;
        if (AKind != nkDisconnect) {
            FireNotify(AKind, *item);
        } else {
            // The connection is released also when the handler raises.
            std::exception_ptr error;
            try {
                FireNotify(AKind, *item);
            } catch (...) {
                error = std::current_exception();
            }
            // The handler may already have released the connection; Freed keeps it from being
            // released twice.
            if (!Destroying() && item->Connection && !item->Connection->Freed()) {
                try {
                    ReleaseWSConnection(item->Connection);
                } catch (...) {
                }
            }
            item.reset();
            // Rethrown only after the release and the reset, so the caller still sees the
            // handler's error.
            if (error) std::rethrow_exception(error);
        }
        if (Destroying()) break;
        // Reads and zeroes the debt in one step, so a call added at the same moment is counted
        // once.
        due += FOwed[AKind].exchange(0);
    }
}

// ---- relays ----

void TjovWSComponent_Base::DoNotifyConnect(TjovWSConnection* Connection) {
    // Internal connections and those with NotifyConnection off raise no event. The other relays
    // also skip internal connections, but do not look at this switch.
    if (Destroying() || !Connection || Connection->IsInternal || !Connection->NotifyConnection) return;
    if (NotifyEvents() == neNoSync) {
        DoConnectEvent(Connection);
        return;
    }
    auto item = MakeOwned<TjovWSNotifyObject>();
    // Keeps a connection owned by a shared_ptr alive while its entry waits for the main thread.
    item->Connection = HoldConnection(Connection);
    Dispatch(nkConnect, std::move(item));
}

// Unlike the other relays, this one must also see to the release of the connection. Without an
// event it releases at once, with neNoSync after the handler, and otherwise Pump releases it after
// delivery.
void TjovWSComponent_Base::DoNotifyDisconnect(TjovWSConnection* Connection) {
    if (Destroying() || !Connection) return;
    if (Connection->IsInternal || !Connection->NotifyDisconnection) {
        ReleaseWSConnection(HoldConnection(Connection));
        return;
    }
    if (NotifyEvents() == neNoSync) {
        // Held across the handler and the release, so a handler that drops the last other reference
        // cannot free the connection under the relay.
        std::shared_ptr<TjovWSConnection> held = HoldConnection(Connection);
        std::exception_ptr error;
        try {
            DoDisconnectEvent(Connection, Connection->CloseCode);
        } catch (...) {
            error = std::current_exception();
        }
        // Skipped when the handler has released the connection itself.
        if (!Connection->Freed()) ReleaseWSConnection(held);
        if (error) std::rethrow_exception(error);
        return;
    }
    auto item = MakeOwned<TjovWSNotifyObject>();
    item->Connection = HoldConnection(Connection);
    // The code is copied now, so the event reports the value at the time of the relay.
    item->Int = Connection->CloseCode;
    Dispatch(nkDisconnect, std::move(item));
}

void TjovWSComponent_Base::DoNotifyMessage(TjovWSConnection* Connection) {
    if (!Connection) return;
    DoNotifyMessage(Connection, Connection->MsgReceived());
}

void TjovWSComponent_Base::DoNotifyMessage(TjovWSConnection* Connection, const std::string& Text) {
    if (Destroying() || !Connection || Connection->IsInternal) return;
    if (NotifyEvents() == neNoSync) {
        DoMessageEvent(Connection, Text);
        return;
    }
    auto item = MakeOwned<TjovWSNotifyObject>();
    item->Connection = HoldConnection(Connection);
    // A copy, because the connection may have received its next message before the main thread
    // gets to this one.
    item->Text = Text;
    Dispatch(nkMessage, std::move(item));
}

void TjovWSComponent_Base::DoNotifyBinary(TjovWSConnection* Connection) {
    if (!Connection) return;
    DoNotifyBinary(Connection, Connection->MsgBinaryReceived());
}

void TjovWSComponent_Base::DoNotifyBinary(TjovWSConnection* Connection, TMemoryStream* Stream) {
    if (Destroying() || !Connection || Connection->IsInternal) return;
    if (NotifyEvents() == neNoSync) {
        DoBinaryEvent(Connection, Stream);
        return;
    }
    auto item = MakeOwned<TjovWSNotifyObject>();
    item->Connection = HoldConnection(Connection);
    // The entry gets a full copy from position 0 and the source position is put back, so the
    // caller can reuse its stream at once. With a null Stream the handler gets the entry's own,
    // empty stream; under neNoSync it gets the null itself.
    if (Stream) {
        const int64_t keep = Stream->Position();
        Stream->SetPosition(0);
        if (Stream->Size() > 0) item->Stream()->CopyFrom(Stream, Stream->Size());
        item->Stream()->SetPosition(0);
        Stream->SetPosition(keep);
    }
    Dispatch(nkBinary, std::move(item));
}

void TjovWSComponent_Base::DoNotifyFragmented(TjovWSConnection* Connection, TMemoryStream* Stream,
                                              TOpcode OpCode, bool Continuation) {
    if (Destroying() || !Connection || Connection->IsInternal) return;
    if (NotifyEvents() == neNoSync) {
        DoFragmentedEvent(Connection, Stream, OpCode, Continuation);
        return;
    }
    auto item = MakeOwned<TjovWSNotifyObject>();
    item->Connection = HoldConnection(Connection);
    item->Int = OpCode;
    // Makes a one-character string, "1" or "0"; FireNotify compares it with "1" to get the flag
    // back.
    item->Text1.assign(1, Continuation ? '1' : '0');
    if (Stream) {
        const int64_t keep = Stream->Position();
        Stream->SetPosition(0);
        if (Stream->Size() > 0) item->Stream()->CopyFrom(Stream, Stream->Size());
        item->Stream()->SetPosition(0);
        Stream->SetPosition(keep);
    }
    Dispatch(nkFragmented, std::move(item));
}

void TjovWSComponent_Base::DoNotifyError(TjovWSConnection* Connection) {
    if (Destroying() || !Connection || Connection->IsInternal) return;
    if (NotifyEvents() == neNoSync) {
        DoErrorEvent(Connection, Connection->MsgError);
        return;
    }
    auto item = MakeOwned<TjovWSNotifyObject>();
    item->Connection = HoldConnection(Connection);
    item->Text = Connection->MsgError;
    Dispatch(nkError, std::move(item));
}

void TjovWSComponent_Base::DoNotifyException(TjovWSConnection* Connection) {
    if (Destroying() || !Connection || Connection->IsInternal) return;
    if (NotifyEvents() == neNoSync) {
        DoExceptionEvent(Connection, Connection->MsgException(), Connection->RawException());
        return;
    }
    auto item = MakeOwned<TjovWSNotifyObject>();
    item->Connection = HoldConnection(Connection);
    item->Text = Connection->MsgException();
    // The exception_ptr shares the exception object, so the object lives until the event has been
    // delivered.
    item->RawException = Connection->RawException();
    Dispatch(nkException, std::move(item));
}

// Reports the error first and drops the connection second, so the error is relayed ahead of the
// disconnect. Without an OnError handler the connection is dropped silently.
void TjovWSComponent_Base::DoErrorAndDisconnect(TjovWSConnection* Connection, const std::string& Text) {
    try {
        if (Destroying()) return;
        // The handler or the drop may let go of other references; this one keeps an owned
        // connection valid to the end of the block.
        std::shared_ptr<TjovWSConnection> held = HoldConnection(Connection);
        if (OnError) {
            if (Connection) {
                Connection->MsgError = Text;
                DoNotifyError(Connection);
                Connection->DropConnection();
            } else {
                // There is no connection to relay through, so the event fires on the calling
                // thread whatever NotifyEvents says.
                DoErrorEvent(nullptr, Text);
            }
        } else if (Connection) {
            Connection->DropConnection();
        }
    } catch (...) {
        // Called from exception handlers, which must not raise again.
    }
}

void TjovWSComponent_Base::DoExceptionAndDisconnect(TjovWSConnection* Connection, const std::string& Text,
                                                    std::exception_ptr E) {
    try {
        if (Destroying()) return;
        std::shared_ptr<TjovWSConnection> held = HoldConnection(Connection);
        if (OnException) {
            if (Connection) {
                // Both values are stored on the connection because DoNotifyException takes them
                // from there.
                Connection->SetMsgException(Text);
                Connection->SetRawException(E);
                DoNotifyException(Connection);
                Connection->DropConnection();
            } else {
                DoExceptionEvent(nullptr, Text, E);
            }
        } else if (Connection) {
            Connection->DropConnection();
        }
    } catch (...) {
    }
}

// ---- release ----

void TjovWSComponent_Base::ReleaseWSConnection(const std::shared_ptr<TjovWSConnection>& Connection) {
    // A connection owned by a shared_ptr is only marked as freed and goes with its last reference.
    // One without such an owner is deleted here, so its pointer must not be used after this call.
    if (!Connection) return;
    Connection->SetFreed(true);
    // A connection that no shared_ptr owns was handed to the component with its disconnect.
    if (Connection->weak_from_this().expired()) Free(Connection.get());
}

void TjovWSComponent_Base::ReleaseConnection(TjovSocketConnection_Base*& Connection) {
    auto* ws = dynamic_cast<TjovWSConnection*>(Connection);
    if (!ws) {
        TjovTCPComponent_Base::ReleaseConnection(Connection);
        return;
    }
    // The caller's pointer is cleared before the release, so it never points to a deleted
    // connection.
    Connection = nullptr;
    ReleaseWSConnection(HoldConnection(ws));
}

// ---- held messages ----

void TjovWSComponent_Base::SetQueueMessages(bool AValue) {
    // A change made while held messages are being delivered, for instance by their handler, is
    // ignored.
    if (QueueProcessing()) return;
    // The exchange gives the old value, so only a change from true to false delivers what was
    // held; setting false twice does nothing more.
    const bool was = FQueueMessages.exchange(AValue);
    if (was && !AValue) ProcessQueues();
}

void TjovWSComponent_Base::ProcessQueues() {
    bool idle = false;
    // One drain at a time: a call from a handler or from another thread returns at once, and the
    // running drain goes on until the lists are empty.
    if (!FQueueProcessing.compare_exchange_strong(idle, true)) return;
    struct TClear {
        std::atomic<bool>& Flag;
        ~TClear() { Flag = false; }
    } clear{FQueueProcessing};
    // Held messages are delivered kind by kind, so order is kept only within a kind: a text, a
    // binary and a second text arrive as text, text, binary.
    while (TOwned<TjovWSNotifyObject> item = FQueueMessage->TakeFirst())
        DoMessageEvent(item->Connection.get(), item->Text);
    while (TOwned<TjovWSNotifyObject> item = FQueueBinary->TakeFirst())
        DoBinaryEvent(item->Connection.get(), item->Stream());
    while (TOwned<TjovWSNotifyObject> item = FQueueFragmented->TakeFirst())
        DoFragmentedEvent(item->Connection.get(), item->Stream(), static_cast<TOpcode>(item->Int),
                          item->Text1 == "1");
}

// Discards the held messages without firing their events.
void TjovWSComponent_Base::ClearQueues() {
    FQueueMessage->DeleteAll(false);
    FQueueBinary->DeleteAll(false);
    FQueueFragmented->DeleteAll(false);
}

// ---- TjovWSComponent ----

TjovWSComponent::TjovWSComponent(TComponent* AOwner)
    : TjovWSComponent_Base(AOwner), FSpecifications(MakeOwned<TjovWSSpecifications>()),
      FLogFile(MakeOwned<TjovWSLogFile>()), FHeartBeat(MakeOwned<TjovWSHeartBeat_Options>()),
      FTCPKeepAlive(MakeOwned<TjovTCPKeepAlive>()), FExtensions(MakeOwned<TjovWSExtensions>()) {
    FSpecifications->RFC6455 = true;
    FSpecifications->RFC8441 = false;
    FSpecifications->Drafts()->Hixie76 = true;
    FHeartBeat->Enabled = false;
    // In seconds: StartTimer multiplies it by 1000. The Timeout of 0 below means
    // StartHeartBeatTimeout makes no timer.
    FHeartBeat->Interval = 300;
    FHeartBeat->Timeout = 0;
    FTCPKeepAlive->Enabled = false;
    FTCPKeepAlive->Time = 7200000;
    FTCPKeepAlive->Interval = 1000;
}

// Takes the pointers out under the lock and ends the timers outside it, since a running tick may
// need FTimerLock to finish. A second call finds only null pointers, so both BeforeDestruction and
// the destructor may call it.
void TjovWSComponent::FreeTimers() {
    TjovTimer* timers[3] = {nullptr, nullptr, nullptr};
    {
        std::lock_guard<std::mutex> guard(FTimerLock);
        std::swap(timers[0], FHeartBeatTimer);
        std::swap(timers[1], FHeartBeatTimeoutTimer);
        std::swap(timers[2], FWatchDogTimer);
    }
    for (TjovTimer*& timer : timers)
        TerminateAndFreeTimer(timer);
}

// The timers go first because their ticks call methods of this object, including overrides in
// derived classes.
void TjovWSComponent::BeforeDestruction() {
    FreeTimers();
    TjovWSComponent_Base::BeforeDestruction();
}

TjovWSComponent::~TjovWSComponent() {
    // Again for a component deleted without Free.
    FreeTimers();
    // The free-notification links stay: TComponent's destructor tells the objects that this one goes.
    {
        std::lock_guard<std::mutex> guard(FProtocolLock);
        FProtocolObjectList.clear();
    }
    FAPI = nullptr;
    std::lock_guard<std::mutex> guard(FHandshakeLock);
    FSyncHandshake.clear();
}

// Called when another component is going away. AComponent may be partly destroyed by then, so it
// is only compared by address and never used.
void TjovWSComponent::Notification(TComponent* AComponent, TOperation Operation) {
    TjovWSComponent_Base::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    {
        std::lock_guard<std::mutex> guard(FProtocolLock);
        FProtocolObjectList.erase(
            std::remove(FProtocolObjectList.begin(), FProtocolObjectList.end(), AComponent),
            FProtocolObjectList.end());
    }
    TjovWSAPI* api = FAPI.load();
    // The exchange clears the slot only if it still holds this object, so an API registered in the
    // meantime is kept.
    if (api && static_cast<TComponent*>(api) == AComponent) FAPI.compare_exchange_strong(api, nullptr);
}

void TjovWSComponent::SetNotifyEvents(TwsNotifyEvent AValue) {
    TjovWSComponent_Base::SetNotifyEvents(AValue);
    // Updates the timers that exist; those made later read the mode in StartTimer.
    std::lock_guard<std::mutex> guard(FTimerLock);
    for (TjovTimer* timer : {FHeartBeatTimer, FHeartBeatTimeoutTimer, FWatchDogTimer})
        if (timer) timer->NotifyEvents = AValue;
}

// ---- protocol objects ----

namespace {

// Accepts the name with or without the Guid prefix and ignores case. With Guid "g1" and entry
// "chat", both "g1.chat" and "CHAT" match, while "g2.chat" does not.
bool MatchEntry(const std::string& aText, const std::string& aGuid, const std::string& aEntry) {
    return SameText(aText, aGuid + "." + aEntry) || SameText(aText, aEntry);
}

// Keeps empty pieces and does not trim: "a,,b" gives "a", "" and "b", "a, b" gives "a" and " b",
// and an empty text gives one empty piece.
std::vector<std::string> SplitCommas(const std::string& AText) {
    std::vector<std::string> result;
    size_t start = 0;
    for (;;) {
        const size_t comma = AText.find(',', start);
        result.push_back(AText.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return result;
}

} // namespace

// Only the object's Protocol is taken as a list; aText is compared whole, and one matching entry
// is enough.
bool TjovWSComponent::MatchProtocol(const std::string& aText, TjovWSProtocol* aObject) {
    if (!aObject) return false;
    if (aObject->Protocol.find(',') == std::string::npos)
        return MatchEntry(aText, aObject->Guid, aObject->Protocol);
    for (const std::string& entry : SplitCommas(aObject->Protocol))
        if (MatchEntry(aText, aObject->Guid, entry)) return true;
    return false;
}

// Returns a copy, so callers can run handlers while walking it without holding FProtocolLock, and
// a handler may register or remove objects. The copy does not keep the objects alive.
std::vector<TjovWSProtocol*> TjovWSComponent::ProtocolObjects() const {
    std::lock_guard<std::mutex> guard(FProtocolLock);
    return FProtocolObjectList;
}

std::vector<TjovWSProtocol*> TjovWSComponent::MatchingProtocols(const std::string& AProtocol,
                                                                bool AFirstOnly) {
    std::vector<TjovWSProtocol*> result;
    for (TjovWSProtocol* object : ProtocolObjects()) {
        if (!MatchProtocol(AProtocol, object)) continue;
        result.push_back(object);
        if (AFirstOnly) break;
    }
    return result;
}

void TjovWSComponent::RegisterProtocolObject(TjovWSProtocol* aObject) {
    if (!aObject) return;
    // Set before the duplicate test, so registering an object again refreshes its mode.
    aObject->SetNotifyEvents(NotifyEvents());
    {
        std::lock_guard<std::mutex> guard(FProtocolLock);
        if (std::find(FProtocolObjectList.begin(), FProtocolObjectList.end(), aObject) !=
            FProtocolObjectList.end())
            return;
        FProtocolObjectList.push_back(aObject);
    }
    // An object owned elsewhere may be freed first; it then leaves the list.
    if (aObject->Owner() != this) FreeNotification(aObject);
}

// The handlers are copied as they are now; setting a handler on the component later does not reach
// this object. The component owns the object, and UnRegisterProtocolName frees it.
TjovWSProtocol* TjovWSComponent::RegisterProtocolName(const std::string& aProtocol) {
    auto* object = New<TjovWSProtocol>(this);
    object->Protocol = aProtocol;
    object->OnConnect = OnConnect;
    object->OnDisconnect = OnDisconnect;
    object->OnMessage = OnMessage;
    object->OnBinary = OnBinary;
    object->OnFragmented = OnFragmented;
    object->OnError = OnError;
    object->OnException = OnException;
    RegisterProtocolObject(object);
    return object;
}

void TjovWSComponent::UnRegisterProtocolObject(TjovWSProtocol* aObject) {
    {
        std::lock_guard<std::mutex> guard(FProtocolLock);
        auto it = std::find(FProtocolObjectList.begin(), FProtocolObjectList.end(), aObject);
        // An unknown or null object ends here, before it is dereferenced.
        if (it == FProtocolObjectList.end()) return;
        FProtocolObjectList.erase(it);
    }
    if (aObject->Owner() != this) RemoveFreeNotification(aObject);
}

// Compares the whole Protocol text exactly, with no regard to Guid or single entries: "chat" does
// not remove an object registered as "chat,news". Unlike UnRegisterProtocolObject, it also frees
// what it removes.
void TjovWSComponent::UnRegisterProtocolName(const std::string& aProtocol) {
    std::vector<TjovWSProtocol*> gone;
    {
        std::lock_guard<std::mutex> guard(FProtocolLock);
        // Runs backwards so that erasing an entry does not shift those still to be visited.
        for (size_t i = FProtocolObjectList.size(); i-- > 0;) {
            if (FProtocolObjectList[i]->Protocol != aProtocol) continue;
            gone.push_back(FProtocolObjectList[i]);
            FProtocolObjectList.erase(FProtocolObjectList.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // Done after the lock is released: freeing a component can call back into Notification, which
    // takes FProtocolLock itself, and a std::mutex cannot be locked twice by one thread.
    for (TjovWSProtocol* object : gone) {
        if (object->Owner() != this) RemoveFreeNotification(object);
        Free(object);
    }
}

void TjovWSComponent::RegisterAPI(TjovWSAPI* aObject) {
    if (!aObject) return;
    aObject->SetNotifyEvents(NotifyEvents());
    TjovWSAPI* old = FAPI.exchange(aObject);
    // Registering the current API again must stop here, or the next lines would remove and remake
    // its notification link for nothing.
    if (old == aObject) return;
    if (old && old->Owner() != this) RemoveFreeNotification(old);
    if (aObject->Owner() != this) FreeNotification(aObject);
}

void TjovWSComponent::UnRegisterAPI(TjovWSAPI* aObject) {
    TjovWSAPI* current = FAPI.load();
    // Null removes whichever API is registered; any other pointer works only if it is the current
    // one.
    if (!current || (aObject && aObject != current)) return;
    // Fails if another thread has changed the API since the load; that newer one is left alone.
    if (!FAPI.compare_exchange_strong(current, nullptr)) return;
    if (current->Owner() != this) RemoveFreeNotification(current);
}

// Builds a comma-separated list with the broker name first and only once, however many objects
// carry it. A broker object plus one with Guid "g" and Protocol "chat,news" gives the broker name,
// then "g.chat,g.news".
std::string TjovWSComponent::GetProtocols() {
    std::string result;
    auto append = [&result](const std::string& AName) {
        if (!result.empty()) result += ",";
        result += AName;
    };
    const std::vector<TjovWSProtocol*> objects = ProtocolObjects();
    bool broker = false;
    for (TjovWSProtocol* object : objects)
        if (object->Protocol == jovWSDefaultBrokerProtocol) broker = true;
    if (broker) append(jovWSDefaultBrokerProtocol);
    for (TjovWSProtocol* object : objects) {
        if (object->Protocol == jovWSDefaultBrokerProtocol) continue;
        for (const std::string& entry : SplitCommas(object->Protocol))
            append(object->Guid.empty() ? entry : object->Guid + "." + entry);
    }
    return result;
}

// ---- routing ----

void TjovWSComponent::DoNotifyConnect(TjovWSConnection* Connection) {
    // With a protocol, each matching object gets the event and the component itself none, even if
    // nothing matches. Without one, the API gets it, and the component too when there is no API or
    // RawMessages is set.
    if (Destroying() || !Connection) return;
    if (!Connection->Protocol.empty()) {
        for (TjovWSProtocol* object : MatchingProtocols(Connection->Protocol, false))
            object->DoNotifyConnect(Connection);
        return;
    }
    TjovWSAPI* api = API();
    if (api) api->DoNotifyConnect(Connection);
    if (!api || api->RawMessages) TjovWSComponent_Base::DoNotifyConnect(Connection);
}

void TjovWSComponent::DoNotifyDisconnect(TjovWSConnection* Connection) {
    if (Destroying() || !Connection) return;
    if (!Connection->Protocol.empty()) {
        // Only the first match is told, unlike with connect, because the relay that handles a
        // disconnect also releases the connection, and that must happen once.
        std::vector<TjovWSProtocol*> target = MatchingProtocols(Connection->Protocol, true);
        // A protocol text that matches no object but contains the broker name falls back to the
        // broker object.
        if (target.empty() && ContainsNoCase(Connection->Protocol, jovWSDefaultBrokerProtocol))
            target = MatchingProtocols(jovWSDefaultBrokerProtocol, true);
        if (!target.empty()) {
            target.front()->DoNotifyDisconnect(Connection);
            return;
        }
        // With no target the component relays the event itself, so the connection is still
        // released.
        TjovWSComponent_Base::DoNotifyDisconnect(Connection);
        return;
    }
    TjovWSAPI* api = API();
    if (api) api->DoNotifyDisconnect(Connection);
    if (!api || api->RawMessages) {
        // The API's relay may have released the connection already.
        if (!api || !Connection->Freed()) TjovWSComponent_Base::DoNotifyDisconnect(Connection);
    }
}

// Shared routing for messages and errors, which release nothing and so may go to several objects.
// A connection with a protocol reaches just its matching objects; otherwise the API alone, or the
// component when there is no API or it has RawMessages set. AToBase then receives that API, or
// null.
template <typename FToObject, typename FToBase>
void TjovWSComponent::RouteEvent(TjovWSConnection* Connection, FToObject AToObject, FToBase AToBase) {
    if (Destroying() || !Connection) return;
    if (!Connection->Protocol.empty()) {
        for (TjovWSProtocol* object : MatchingProtocols(Connection->Protocol, false))
            AToObject(object);
        return;
    }
    TjovWSAPI* api = API();
    if (api && !api->RawMessages) {
        AToObject(api);
        return;
    }
    AToBase(api);
}

void TjovWSComponent::DoNotifyMessage(TjovWSConnection* Connection, const std::string& Text) {
    RouteEvent(
        Connection, [&](TjovWSComponent_Base* AObject) { AObject->DoNotifyMessage(Connection, Text); },
        [&](TjovWSAPI* AAPI) {
            // With RawMessages set, the API sees the text first and the component fires its own
            // event after it. The other kinds ignore the API argument and go only to the
            // component.
            if (AAPI) AAPI->DoRawMessage(Text);
            TjovWSComponent_Base::DoNotifyMessage(Connection, Text);
        });
}

void TjovWSComponent::DoNotifyBinary(TjovWSConnection* Connection, TMemoryStream* Stream) {
    RouteEvent(
        Connection, [&](TjovWSComponent_Base* AObject) { AObject->DoNotifyBinary(Connection, Stream); },
        [&](TjovWSAPI*) { TjovWSComponent_Base::DoNotifyBinary(Connection, Stream); });
}

void TjovWSComponent::DoNotifyFragmented(TjovWSConnection* Connection, TMemoryStream* Stream, TOpcode OpCode,
                                         bool Continuation) {
    RouteEvent(
        Connection,
        [&](TjovWSComponent_Base* AObject) {
            AObject->DoNotifyFragmented(Connection, Stream, OpCode, Continuation);
        },
        [&](TjovWSAPI*) {
            TjovWSComponent_Base::DoNotifyFragmented(Connection, Stream, OpCode, Continuation);
        });
}

void TjovWSComponent::DoNotifyError(TjovWSConnection* Connection) {
    RouteEvent(
        Connection, [&](TjovWSComponent_Base* AObject) { AObject->DoNotifyError(Connection); },
        [&](TjovWSAPI*) { TjovWSComponent_Base::DoNotifyError(Connection); });
}

void TjovWSComponent::DoNotifyException(TjovWSConnection* Connection) {
    RouteEvent(
        Connection, [&](TjovWSComponent_Base* AObject) { AObject->DoNotifyException(Connection); },
        [&](TjovWSAPI*) { TjovWSComponent_Base::DoNotifyException(Connection); });
}

// ---- handshake ----

void TjovWSComponent::DoHandshakeEvent(TjovWSConnection* Connection, TStringList*& Headers) {
    if (OnHandshake) OnHandshake(Connection, Headers);
}

// Every mode but neNoSync uses the synchronous call, the queued ones too, so the handler has had
// its chance to change the response headers when this returns.
void TjovWSComponent::DoNotifyHandshake(TjovWSConnection* Connection) {
    if (Destroying() || !Connection) return;
    if (NotifyEvents() == neNoSync) {
        // Changes to the list itself reach the connection; a different pointer assigned by the
        // handler stays in this local variable.
        TStringList* headers = Connection->HeadersResponse();
        DoHandshakeEvent(Connection, headers);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(FHandshakeLock);
        FSyncHandshake.push_back(HoldConnection(Connection));
    }
    SynchronizeToMain([this] { PumpHandshake(); });
}

void TjovWSComponent::PumpHandshake() {
    // Delivers all waiting handshakes, so a later call may find the list empty: if two threads
    // append before the first call runs, that call serves both and the second returns at once. The
    // lock is free while a handler runs.
    for (;;) {
        if (Destroying()) return;
        std::shared_ptr<TjovWSConnection> connection;
        {
            std::lock_guard<std::mutex> guard(FHandshakeLock);
            if (FSyncHandshake.empty()) return;
            connection = std::move(FSyncHandshake.front());
            FSyncHandshake.erase(FSyncHandshake.begin());
        }
        TStringList* headers = connection->HeadersResponse();
        DoHandshakeEvent(connection.get(), headers);
    }
}

// ---- timers ----

void TjovWSComponent::StartTimer(TjovTimer*& ATimer, const char* AName, int32_t AIntervalSec,
                                 std::function<void()> ATick,
                                 std::function<void(const std::exception&)> AException) {
    // The caller must hold FTimerLock, as ATimer is one of the fields it guards. An existing timer
    // keeps its handlers and only takes the new interval; ATick and AException are used just when
    // the timer is made.
    if (!ATimer) {
        TjovTimer* timer = New<TjovTimer>();
        timer->DebugName = AName;
        timer->NotifyEvents = NotifyEvents();
        timer->SetOnTimer([tick = std::move(ATick)](TObject*) { tick(); });
        timer->SetOnException(
            [handler = std::move(AException)](TObject*, const std::exception& E) { handler(E); });
        ATimer = timer;
    }
    // Seconds to milliseconds: 300 gives 300000. The product is an int32_t, so the interval must
    // not exceed 2147483 seconds. With 0 or less the timer is not switched on.
    const int32_t interval = AIntervalSec * 1000;
    ATimer->Interval = interval;
    if (interval > 0 && !ATimer->Enabled()) ATimer->SetEnabled(true);
}

void TjovWSComponent::FreeTimer(TjovTimer*& ATimer) {
    TjovTimer* timer = nullptr;
    {
        std::lock_guard<std::mutex> guard(FTimerLock);
        // Leaves the field null, so the next StartTimer makes a new timer.
        std::swap(timer, ATimer);
    }
    // Outside the lock: a tick that is running may start or stop a timer itself. Freed rather than only
    // disabled, so the next start makes a timer that runs (a disabled timer's thread has ended).
    TerminateAndFreeTimer(timer);
}

void TjovWSComponent::StartHeartBeat() {
    TjovWSHeartBeat_Options* options = GetHeartBeat();
    if (!options->Enabled) return;
    std::lock_guard<std::mutex> guard(FTimerLock);
    StartTimer(
        FHeartBeatTimer, "HeartBeat", options->Interval, [this] { DoHeartBeat(); },
        [this](const std::exception& E) { DoHeartBeatException(E); });
}

void TjovWSComponent::StopHeartBeat() {
    FreeTimer(FHeartBeatTimer);
}

void TjovWSComponent::StartHeartBeatTimeout() {
    TjovWSHeartBeat_Options* options = GetHeartBeat();
    // A timeout below 1 second means the feature is off.
    if (options->Timeout < 1) return;
    std::lock_guard<std::mutex> guard(FTimerLock);
    StartTimer(
        FHeartBeatTimeoutTimer, "HeartBeatTimeout", options->Timeout, [this] { DoHeartBeatTimeout(); },
        [this](const std::exception& E) { DoHeartBeatTimeoutException(E); });
}

void TjovWSComponent::StopHeartBeatTimeout() {
    FreeTimer(FHeartBeatTimeoutTimer);
}

void TjovWSComponent::StartWatchDog() {
    TjovWSWatchDog_Options* options = GetWatchDogOptions();
    // The options may be null here, unlike those of the heartbeat.
    if (!options || !options->Enabled) return;
    std::lock_guard<std::mutex> guard(FTimerLock);
    StartTimer(
        FWatchDogTimer, "WatchDog", options->Interval, [this] { DoWatchDogAttempt(); },
        [this](const std::exception& E) { DoWatchDogException(E); });
}

void TjovWSComponent::StopWatchDog() {
    FreeTimer(FWatchDogTimer);
}

// Counts ticks and stops the timer at the limit: with Attempts at 3, the third tick ends it. A
// limit below 1 neither counts nor stops.
void TjovWSComponent::DoWatchDogAttempt() {
    TjovWSWatchDog_Options* options = GetWatchDogOptions();
    if (!options || options->Attempts < 1) return;
    // This runs inside the timer's own tick, one reason why FreeTimer must not hold FTimerLock
    // while it ends a timer.
    if (++WatchDogAttempts >= options->Attempts) StopWatchDog();
}

// The lock covers only the reading of the pointer; a stop on another thread may free the timer
// afterwards. The two getters below behave the same.
TjovTimer* TjovWSComponent::HeartBeatTimer() const {
    std::lock_guard<std::mutex> guard(FTimerLock);
    return FHeartBeatTimer;
}

TjovTimer* TjovWSComponent::HeartBeatTimeoutTimer() const {
    std::lock_guard<std::mutex> guard(FTimerLock);
    return FHeartBeatTimeoutTimer;
}

TjovTimer* TjovWSComponent::WatchDogTimer() const {
    std::lock_guard<std::mutex> guard(FTimerLock);
    return FWatchDogTimer;
}

// ---- send queues ----

void TjovWSComponent::FlushQueues(TjovWSConnection* Connection) {
    if (Connection) Connection->FlushQueues();
}

// ---- protocol object ----

bool TjovWSProtocol::DoRawMessage(TjovWSConnection* Connection, const std::string& Text) {
    // Stays false without a handler; a handler reports through the reference argument that it has
    // dealt with the text.
    bool handled = false;
    if (OnRawMessage) OnRawMessage(Connection, Text, handled);
    return handled;
}

} // namespace jov
