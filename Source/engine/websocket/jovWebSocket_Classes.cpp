/*
 * Carries the outgoing side of a WebSocket connection and its channel subscriptions. A write or
 * ping goes to the queue its options name; with no such queue it is sent directly, or, on a
 * connection that defers writes, tried without waiting and put in level 0 if that fails.
 * FlushQueues later empties the queues in level order. Each queue owns its objects and counts
 * their octets, and Enqueue compares the total with MaxQueueSize. Disconnecting frees what is
 * queued. Queues, options and the subscription list are made on first use, so code that only looks
 * must use Peek, not Get.
 */
#include "jovWebSocket_Classes.h"

#include <algorithm>

#include "DateTime.h"
#include "Sync.h"
#include "jovBase_Helpers.h"
#include "jovWebSocket_Helpers.h"

namespace jov {

// ---- send queues ----

void TjovWSQueue::Assign(TPersistent* Source) {
    // Level is read with load() because writers may consult it from other threads; a source of
    // another class is left to TPersistent.
    if (auto* src = dynamic_cast<TjovWSQueue*>(Source)) {
        Level = src->Level.load();
        return;
    }
    TPersistent::Assign(Source);
}

TjovWSQueueOptions::TjovWSQueueOptions() = default;

TjovWSQueueOptions::~TjovWSQueueOptions() = default;

// Copies into the three member objects rather than replacing them, so pointers handed out by
// Binary(), Ping() and Text() stay valid.
void TjovWSQueueOptions::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSQueueOptions*>(Source)) {
        FBinary.Assign(src->Binary());
        FPing.Assign(src->Ping());
        FText.Assign(src->Text());
        return;
    }
    TPersistent::Assign(Source);
}

// Stores a private copy of the whole source, from its start whatever its position, so the caller
// may change or free AValue once this returns. Null leaves the object without a stream. FStream is
// set only after the last read, so a failed copy is never sent half complete.
void TjovQueueObject::SetStream(TStream* AValue) {
    FStream.reset();
    if (!AValue) return;
    auto copy = MakeOwned<TMemoryStream>();
    const int64_t keep = AValue->Position();
    AValue->SetPosition(0);
    // Large streams are copied in steps, so the copy never needs a second buffer of the whole size.
    constexpr int64_t kStep = 1024 * 1024;
    // The buffer is the stream size held between 1 octet and 1 MiB: 10 octets give a buffer of 10,
    // 5 MiB gives 1 MiB and five reads with data. An empty stream gets 1 octet, so the read has a
    // real buffer, returns nothing and leaves an empty copy.
    TBytes buffer(static_cast<size_t>(std::min<int64_t>(kStep, std::max<int64_t>(AValue->Size(), 1))));
    for (;;) {
        const int64_t got = AValue->Read(buffer.data(), static_cast<int64_t>(buffer.size()));
        if (got <= 0) break;
        copy->WriteBuffer(buffer.data(), got);
    }
    copy->SetPosition(0);
    AValue->SetPosition(keep);
    FStream = std::move(copy);
}

TjovQueueList::TjovQueueList() {
    // Every queued object is new, so the duplicate scan of the plain list would only cost a pass over
    // the whole queue on each append.
    Duplicates = dupAccept;
}

// The list stores raw pointers that it owns, so the objects must be freed before Clear; Clear
// alone would only forget them.
TjovQueueList::~TjovQueueList() {
    FreeObjects();
    Clear();
}

namespace {

// Used both when an object enters and when it leaves the list, so its text and stream must not
// change while it is queued, or FOctets would drift.
int64_t PayloadOctets(const TjovQueueObject* AObject) {
    return static_cast<int64_t>(AObject->Text.size()) + (AObject->Stream() ? AObject->Stream()->Size() : 0);
}

} // namespace

void TjovQueueList::AddObject(TjovQueueObject* AObject) {
    if (!AObject) return;
    // Measured before Add: once the object is in the list, another thread may take and free it.
    const int64_t octets = PayloadOctets(AObject);
    Add(AObject);
    FOctets.fetch_add(octets);
}

void TjovQueueList::FreeObjects() {
    for (TOwned<TjovQueueObject>& item : TakeObjects())
        item.reset();
}

// Hands the whole content and its ownership to the caller in one locked step. The objects are then
// sent or freed without the lock, and writers meanwhile fill an empty list.
std::vector<TOwned<TjovQueueObject>> TjovQueueList::TakeObjects() {
    std::vector<TOwned<TjovQueueObject>> result;
    TList* list = LockList();
    try {
        // Reserving first means a failed allocation throws while the list still owns every
        // pointer, and the loop below never has to reallocate.
        result.reserve(static_cast<size_t>(list->Count()));
        for (int i = 0; i < list->Count(); ++i) {
            result.emplace_back(static_cast<TjovQueueObject*>(list->Items(i)));
            FOctets.fetch_sub(PayloadOctets(result.back().get()));
        }
        // Drops only the raw pointers; result owns the objects by now.
        list->Clear();
    } catch (...) {
        UnlockList();
        throw;
    }
    UnlockList();
    return result;
}

int TjovQueueList::Count() {
    TList* list = LockList();
    const int count = list->Count();
    UnlockList();
    return count;
}

// ---- the connection ----

TjovWSConnection::TjovWSConnection()
    : FExtensions(MakeOwned<TjovWSExtensions>()), FHeadersResponse(MakeOwned<TStringList>()) {
    TCPEndOfFrameScanBuffer = eofScanNone;
}

TjovWSConnection::~TjovWSConnection() = default;

void TjovWSConnection::SetExtensions(TjovWSExtensions* AValue) {
    FExtensions->Assign(AValue);
}

void TjovWSConnection::SetQueueOptions(TjovWSQueueOptions* AValue) {
    // A server hands every connection its options as it connects; most queue nothing, and an idle
    // connection then holds no options object.
    if (AValue != nullptr && FQueueOptions.Peek() == nullptr && AValue->QueuesNothing()) return;
    // Reached also by options that queue nothing once an object exists: the earlier levels must be
    // overwritten, or writes would keep going to the old queues.
    FQueueOptions.Get()->Assign(AValue);
}

// FPongTexts keeps the pong payload in slot 0 and the close reason in slot 1. Both are read and
// written under FieldLock and returned by value, so no caller holds a reference to text another
// thread replaces.
std::string TjovWSConnection::CloseReason() const {
    std::lock_guard<std::mutex> guard(FieldLock());
    return FPongTexts.Get(1);
}

void TjovWSConnection::SetCloseReason(const std::string& AValue) {
    std::lock_guard<std::mutex> guard(FieldLock());
    FPongTexts.Set(1, AValue);
}

std::string TjovWSConnection::Pong() const {
    std::lock_guard<std::mutex> guard(FieldLock());
    return FPongTexts.Get(0);
}

void TjovWSConnection::SetPong(const std::string& AValue) {
    std::lock_guard<std::mutex> guard(FieldLock());
    FPongTexts.Set(0, AValue);
}

// The Disconnect, Close and DoClose forms below end here. The test looks at the present state, not
// at AValue: a repeated disconnect skips the clearing, while setting false on a connected one
// still empties the queues.
void TjovWSConnection::SetDisconnected(bool AValue) {
    // Writes queued and not yet sent are dropped with the connection.
    if (!Disconnected()) FreeQueuedWrites();
    TjovSocketConnection_Base::SetDisconnected(AValue);
}

void TjovWSConnection::FreeQueuedWrites() {
    for (TwsQueueMsgLevels level : {qmLevel0, qmLevel1, qmLevel2})
        if (TjovQueueList* made = QueueOfLevelIfMade(level)) made->FreeObjects();
}

// The one place that maps a level to its queue. qmNone gives null, which the callers read as "not
// queued".
const TLazyOwned<TjovQueueList>* TjovWSConnection::QueueSlot(TwsQueueMsgLevels ALevel) const {
    switch (ALevel) {
    case qmLevel0:
        return &FQueueLevel0;
    case qmLevel1:
        return &FQueueLevel1;
    case qmLevel2:
        return &FQueueLevel2;
    case qmNone:
        break;
    }
    return nullptr;
}

TjovQueueList* TjovWSConnection::QueueOfLevelIfMade(TwsQueueMsgLevels ALevel) const {
    const TLazyOwned<TjovQueueList>* slot = QueueSlot(ALevel);
    return slot != nullptr ? slot->Peek() : nullptr;
}

// Makes the queue if it is missing, unlike QueueOfLevelIfMade. Use it only when something is about
// to be queued.
TjovQueueList* TjovWSConnection::QueueOfLevel(TwsQueueMsgLevels ALevel) const {
    const TLazyOwned<TjovQueueList>* slot = QueueSlot(ALevel);
    return slot != nullptr ? slot->Get() : nullptr;
}

// Takes ownership of AItem. ADeferred marks a write that no option asked to queue; it wakes the
// writer, while an item queued by option waits for the next FlushQueues.
void TjovWSConnection::Enqueue(TjovQueueList* AQueue, TOwned<TjovQueueObject> AItem, bool ADeferred) {
    // A connection that is closing sends nothing more; what it held was freed with its close.
    if (ADeferred && Disconnected()) return;
    AQueue->AddObject(AItem.release());
    const int64_t cap = MaxQueueSize.load();
    // A cap of 0 or less means no limit. With a cap of 1000, a single message of 5000 octets stays
    // because only one is waiting; a second of 10 octets makes two, and then both are dropped, the
    // new one included, and QueueOverflow is called. Octets already pending count as one message.
    if (cap > 0 && QueuedOctets() > cap) {
        int waiting = PendingOctets() > 0 ? 1 : 0;
        for (TwsQueueMsgLevels level : {qmLevel0, qmLevel1, qmLevel2})
            if (TjovQueueList* made = QueueOfLevelIfMade(level)) waiting += made->Count();
        // One message larger than the cap may go alone; a backlog over it means the peer does not read.
        if (waiting > 1) {
            FreeQueuedWrites();
            QueueOverflow();
            return;
        }
    }
    if (ADeferred) WakeWriter();
}

void TjovWSConnection::WriteData(const std::string& AText, int32_t ASize, TwsStreaming AStreaming) {
    TjovQueueList* queue = QueueOfLevel(QueueLevelOf(&TjovWSQueueOptions::Text));
    // An explicit queue level wins over deferring, so deferred is true only when the options name
    // no queue. A failed attempt to write without waiting then falls back to level 0.
    const bool deferred = queue == nullptr && DefersWrites();
    if (deferred && WriteWithoutWaiting([&] { DoWriteText(AText, ASize, AStreaming); })) return;
    if (deferred) queue = QueueLevel0();
    if (queue != nullptr) {
        auto item = MakeOwned<TjovQueueObject>();
        item->OpCode = opText;
        item->Text = AText;
        item->Size = ASize;
        item->Streaming = AStreaming;
        Enqueue(queue, std::move(item), deferred);
        return;
    }
    DoWriteText(AText, ASize, AStreaming);
}

void TjovWSConnection::WriteData(TStream* AStream, int32_t ASize, TwsStreaming AStreaming) {
    TjovQueueList* queue = QueueOfLevel(QueueLevelOf(&TjovWSQueueOptions::Binary));
    const bool deferred = queue == nullptr && DefersWrites();
    if (deferred && WriteWithoutWaiting([&] { DoWriteStream(AStream, ASize, AStreaming); })) return;
    if (deferred) queue = QueueLevel0();
    if (queue != nullptr) {
        auto item = MakeOwned<TjovQueueObject>();
        item->OpCode = opBinary;
        // The queue gets its own copy, so AStream still belongs to the caller; the other two
        // routes pass AStream itself to DoWriteStream.
        item->SetStream(AStream);
        item->Size = ASize;
        item->Streaming = AStreaming;
        Enqueue(queue, std::move(item), deferred);
        return;
    }
    DoWriteStream(AStream, ASize, AStreaming);
}

int64_t TjovWSConnection::QueuedOctets() const {
    int64_t octets = PendingOctets();
    for (TwsQueueMsgLevels level : {qmLevel0, qmLevel1, qmLevel2})
        if (TjovQueueList* made = QueueOfLevelIfMade(level)) octets += made->Octets();
    return octets;
}

// Sends all of level 0, then level 1, then level 2. An item queued during the flush at a level
// already passed waits for the next call. If a send throws, the unsent rest of the taken batch is
// freed with the vector.
void TjovWSConnection::FlushQueues() {
    // Only the queues that ever held a write: the others were never made.
    for (TwsQueueMsgLevels level : {qmLevel0, qmLevel1, qmLevel2}) {
        TjovQueueList* queue = QueueOfLevelIfMade(level);
        if (queue == nullptr || !Enabled || queue->Count() == 0) continue;
        // Taken under the queue's lock and sent outside it, so writers never wait for the network.
        for (TOwned<TjovQueueObject>& item : queue->TakeObjects()) {
            switch (item->OpCode) {
            case opText:
                DoWriteText(item->Text, item->Size, item->Streaming);
                break;
            case opBinary:
                // An item queued from a null stream has none and is skipped.
                if (item->Stream()) DoWriteStream(item->Stream(), item->Size, item->Streaming);
                break;
            case opPing:
                DoPing(item->Text);
                break;
            default:
                break;
            }
            // Freed right after its send, so a long batch gives back memory as it goes.
            item.reset();
        }
    }
}

// Sends the text and polls about every millisecond for the next message. Any non-empty message
// counts as the answer; it is not matched to the request. The stored message is cleared first so
// an older one cannot be returned. A timeout gives an empty string, and a limit of 0 or less sends
// without waiting.
std::string TjovWSConnection::WriteAndWaitData(const std::string& AText, int32_t ATimeOut) {
    SetMsgReceived("");
    WriteData(AText, 0, stmNone);
    if (ATimeOut <= 0) return {};
    const uint64_t start = TickCount64();
    for (;;) {
        std::string received = MsgReceived();
        if (!received.empty()) return received;
        if (TickCount64() - start >= static_cast<uint64_t>(ATimeOut)) return {};
        Sleep(1);
    }
}

void TjovWSConnection::Ping(const std::string& AText) {
    if (QueueLevelOf(&TjovWSQueueOptions::Ping) != qmNone) {
        QueuePing(AText);
    } else if (DefersWrites()) {
        if (WriteWithoutWaiting([&] { DoPing(AText); })) return;
        auto item = MakeOwned<TjovQueueObject>();
        item->OpCode = opPing;
        item->Text = AText;
        Enqueue(QueueLevel0(), std::move(item), true);
    } else {
        DoPing(AText);
    }
}

bool TjovWSConnection::Ping(const std::string& AText, int32_t ATimeOut) {
    // A pong left from an earlier ping with the same payload must not answer this one.
    SetPong("");
    Ping(AText);
    // With no time to wait the ping has still been sent; false only says that no pong was seen.
    if (ATimeOut <= 0) return false;
    const uint64_t start = TickCount64();
    for (;;) {
        if (Pong() == AText) return true;
        if (TickCount64() - start >= static_cast<uint64_t>(ATimeOut)) return false;
        Sleep(1);
    }
}

void TjovWSConnection::QueuePing(const std::string& AText) {
    TjovQueueList* queue = QueueOfLevel(QueueLevelOf(&TjovWSQueueOptions::Ping));
    // At level qmNone there is no queue and the ping is not sent; Ping tests the level before it
    // calls here.
    if (!queue) return;
    auto item = MakeOwned<TjovQueueObject>();
    item->OpCode = opPing;
    item->Text = AText;
    item->Size = 0;
    item->Streaming = stmNone;
    Enqueue(queue, std::move(item), false);
}

// Only records times; the text is not used here. The exchange succeeds only while FFirstPing is 0,
// so after pings at 10:00 and 10:05 the first stays 10:00 and the last is 10:05.
void TjovWSConnection::DoPing(const std::string&) {
    const TDateTime now = Now();
    TDateTime never = 0;
    FFirstPing.compare_exchange_strong(never, now);
    FLastPing.store(now);
}

// Handles the channels one by one, taking the lock anew for each. A channel already present is
// neither added nor reported: a list naming a, b and a again fires OnSubscription twice on a new
// connection.
void TjovWSConnection::DoSubscribe(const std::string& aChannels) {
    TjovDelimitedStringList channels;
    channels.SetDelimitedText(aChannels);
    for (int i = 0; i < channels.Count(); ++i) {
        const std::string channel = channels.Strings(i);
        bool added = false;
        DoEnterCSArray(0);
        try {
            TStringList* subscriptions = FSubscriptions.Get();
            if (subscriptions->IndexOf(channel) < 0) {
                subscriptions->Add(channel);
                added = true;
            }
        } catch (...) {
            DoLeaveCSArray(0);
            throw;
        }
        DoLeaveCSArray(0);
        // Outside the lock: a handler may look at the subscriptions from another thread.
        if (added && OnSubscription) OnSubscription(this, channel);
    }
}

void TjovWSConnection::DoUnSubscribe(const std::string& aChannels) {
    TjovDelimitedStringList channels;
    channels.SetDelimitedText(aChannels);
    for (int i = 0; i < channels.Count(); ++i) {
        const std::string channel = channels.Strings(i);
        bool deleted = false;
        DoEnterCSArray(0);
        try {
            // Peek, so unsubscribing on a connection without subscriptions makes no list; index -1
            // then means nothing to delete and no event.
            TStringList* subscriptions = FSubscriptions.Peek();
            const int index = subscriptions != nullptr ? subscriptions->IndexOf(channel) : -1;
            if (index >= 0) {
                subscriptions->Delete(index);
                deleted = true;
            }
        } catch (...) {
            DoLeaveCSArray(0);
            throw;
        }
        DoLeaveCSArray(0);
        if (deleted && OnUnSubscription) OnUnSubscription(this, channel);
    }
}

// True if at least one of the named channels is subscribed: with only b subscribed, asking for a
// and b gives true. An empty name gives true even with no subscriptions.
bool TjovWSConnection::Subscribed(const std::string& aChannel) {
    if (aChannel.empty()) return true;
    TjovDelimitedStringList channels;
    channels.SetDelimitedText(aChannel);
    bool found = false;
    TStringList* subscriptions = FSubscriptions.Peek();
    if (subscriptions == nullptr) return false;
    DoEnterCSArray(0);
    try {
        for (int i = 0; i < channels.Count() && !found; ++i)
            found = subscriptions->IndexOf(channels.Strings(i)) >= 0;
    } catch (...) {
        DoLeaveCSArray(0);
        throw;
    }
    DoLeaveCSArray(0);
    return found;
}

void TjovWSConnection::Disconnect() {
    SetDisconnected(true);
}

// The argument has no effect at this level; as in the forms below, only the state changes and the
// queues are freed.
void TjovWSConnection::Disconnect(int32_t) {
    SetDisconnected(true);
}

void TjovWSConnection::DoClose(int32_t) {
    SetDisconnected(true);
}

void TjovWSConnection::Close() {
    SetDisconnected(true);
}

void TjovWSConnection::Close(int32_t) {
    SetDisconnected(true);
}

void TjovWSConnection::DoMessage(const std::string& AText) {
    if (OnMessage) OnMessage(this, AText);
}

void TjovWSConnection::DoBinary(TMemoryStream* AStream) {
    if (OnBinary) OnBinary(this, AStream);
}

void TjovWSConnection::DoFragmented(TMemoryStream* AStream, TOpcode AOpCode, bool AContinuation) {
    if (OnFragmented) OnFragmented(this, AStream, AOpCode, AContinuation);
}

} // namespace jov
