/*
 * Keeps shared items in vectors, each list behind its own lock, and finds them by walking the
 * vector and comparing IDs. A lookup in the bucketed list derives a key from the ID, finds the
 * bucket under the list's lock, then lets go of that lock and asks the bucket, which tries its
 * FIFO before its queue. Named queues follow the same pattern with a queue name in place of the
 * key. Clearing a list swaps its vector out under the lock and drops the references afterwards.
 */
#include "jovWebSocket_Classes_Queues.h"

#include <mutex>

#include "StringList.h"

namespace jov {

namespace {
using TGuard = std::lock_guard<TjovCriticalSection>;
} // namespace

// ---- TjovQueueBase ----

TjovQueueBase::~TjovQueueBase() {
    // Named with its class because a virtual call made here could not reach an override anyway:
    // the derived part is already destroyed.
    TjovQueueBase::Clear();
}

int TjovQueueBase::Count() const {
    TGuard guard(FLock);
    return static_cast<int>(FItems.size());
}

void TjovQueueBase::Clear() {
    std::vector<TjovQueueItemPtr> items;
    {
        TGuard guard(FLock);
        items.swap(FItems);
    }
    // Released outside the lock, last to first: an item's destructor may reach other lists.
    while (!items.empty())
        items.pop_back();
}

void TjovQueueBase::AddItem(TjovQueueItemPtr aItem) {
    // Nulls are kept out here, so IndexOfID can read the ID of every entry without a check.
    if (!aItem) return;
    TGuard guard(FLock);
    FItems.push_back(std::move(aItem));
}

int TjovQueueBase::IndexOfID(const std::string& aID) const {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i]->ID == aID) return static_cast<int>(i);
    return -1;
}

// Index must be in range, since erasing past the end is undefined. Later items move down by one,
// so an index found earlier is worthless once the lock has been released.
void TjovQueueBase::RemoveAt(size_t Index) {
    FItems.erase(FItems.begin() + static_cast<ptrdiff_t>(Index));
}

bool TjovQueueBase::DeleteItem(const std::string& aID) {
    TjovQueueItemPtr removed; // freed after the lock is left
    TGuard guard(FLock);
    int index = IndexOfID(aID);
    if (index < 0) return false;
    // The reference is taken out of its slot first, so the erase only destroys an empty pointer.
    // As removed is declared ahead of the guard, it is destroyed after it, and an item that ends
    // here does so without the lock.
    removed = std::move(FItems[static_cast<size_t>(index)]);
    RemoveAt(static_cast<size_t>(index));
    return true;
}

bool TjovQueueBase::DeleteItem(int Index) {
    TjovQueueItemPtr removed;
    TGuard guard(FLock);
    if (Index < 0 || static_cast<size_t>(Index) >= FItems.size()) return false;
    removed = std::move(FItems[static_cast<size_t>(Index)]);
    RemoveAt(static_cast<size_t>(Index));
    return true;
}

TjovQueueItemPtr TjovQueueBase::GetItem(const std::string& aID) const {
    TGuard guard(FLock);
    int index = IndexOfID(aID);
    return index < 0 ? nullptr : FItems[static_cast<size_t>(index)];
}

TjovQueueItemPtr TjovQueueBase::GetItemByIndex(int Index) const {
    TGuard guard(FLock);
    // The sign is tested before the cast, because a negative Index turned into size_t would become
    // a huge value.
    if (Index < 0 || static_cast<size_t>(Index) >= FItems.size()) return nullptr;
    return FItems[static_cast<size_t>(Index)];
}

std::vector<TjovQueueItemPtr> TjovQueueBase::Items() const {
    TGuard guard(FLock);
    return FItems;
}

// ---- TjovFIFOQueue ----

void TjovFIFOQueue::AddItem(TjovQueueItemPtr aItem) {
    if (!aItem) return;
    // Declared ahead of the guard so that the dropped items are released after the lock.
    std::vector<TjovQueueItemPtr> dropped;
    TGuard guard(FLock);
    // Read once, so the whole loop works with one bound even if another thread changes it. With a
    // bound of 3 and 5 items held, the loop drops the 3 oldest, and the append brings the list
    // back to 3.
    int32_t max = MaxItems.load();
    // A loop, not one removal: the bound may have been lowered since the last add.
    while (max > 0 && FItems.size() >= static_cast<size_t>(max)) {
        dropped.push_back(std::move(FItems.front()));
        RemoveAt(0);
    }
    FItems.push_back(std::move(aItem));
}

// ---- TjovCacheQueue ----

TjovCacheQueue::TjovCacheQueue(TComponent* AOwner)
    : TComponent(AOwner), FCache(MakeOwned<TjovFIFOQueue>()), FQueue(MakeOwned<TjovQueue>()) {
    FCache->OwnObjects.store(false);
}

TjovCacheQueue::~TjovCacheQueue() {
    Clear();
}

void TjovCacheQueue::AddItem(TjovQueueItemPtr aItem) {
    TGuard guard(FLock);
    FQueue->AddItem(std::move(aItem));
}

// A hit in the FIFO does not move the entry, so eviction follows the order of arrival and not of
// last use. With a size of 2, looking up A, B, A, C leaves B and C: the second A is a plain hit,
// and C pushes A out.
TjovQueueItemPtr TjovCacheQueue::GetItem(const std::string& aID) {
    TGuard guard(FLock);
    if (CacheSize() <= 0) return FQueue->GetItem(aID);
    if (TjovQueueItemPtr item = FCache->GetItem(aID)) return item;
    TjovQueueItemPtr item = FQueue->GetItem(aID);
    // Reached only after a miss in the FIFO under the same lock, so this path never puts an item
    // in twice.
    if (item) FCache->AddItem(item);
    return item;
}

bool TjovCacheQueue::DeleteItem(const std::string& aID) {
    TGuard guard(FLock);
    // Always out of the FIFO, also with the cache switched off: entries from before would otherwise be
    // found again once it is switched back on.
    FCache->DeleteItem(aID);
    return FQueue->DeleteItem(aID);
}

void TjovCacheQueue::Clear() {
    // Both lists are emptied in one hold of the lock, so no GetItem can be answered from the FIFO
    // after the queue has lost the item.
    TGuard guard(FLock);
    FCache->Clear();
    FQueue->Clear();
}

// ---- TjovCacheQueueListBase ----

TjovCacheQueueListBase::TjovCacheQueueListBase() {
    OwnObjects.store(true);
}

TjovCacheQueueListBase::~TjovCacheQueueListBase() {
    TjovCacheQueueListBase::Clear();
}

// With GroupLevel 2 the ID "a1f3" gives "a1" and the ID "a" gives "a". The key is worked out anew
// on each call, so GroupLevel has to be settled before the first item is added: an item filed
// under "a" at level 1 is not found under "a1" at level 2.
std::string TjovCacheQueueListBase::BucketKey(const std::string& aID) const {
    int32_t level = GroupLevel.load();
    if (level <= 0) return std::string();
    return aID.substr(0, static_cast<size_t>(level));
}

TjovCacheQueuePtr TjovCacheQueueListBase::GetBucket(const std::string& aKey) {
    // Search and creation share one hold of the lock, so two threads cannot each make a bucket for
    // the same key.
    TGuard guard(FLock);
    for (const TjovCacheQueuePtr& bucket : FBuckets)
        if (bucket->QueueName == aKey) return bucket;
    TjovCacheQueuePtr bucket = MakeShared<TjovCacheQueue>(nullptr);
    // The size is copied, so a later change of the list's CacheSize reaches only buckets made
    // after it.
    bucket->SetCacheSize(CacheSize.load());
    bucket->QueueName = aKey;
    bucket->SetOwnObjects(true);
    FBuckets.push_back(bucket);
    return bucket;
}

void TjovCacheQueueListBase::AddItem(TjovQueueItemPtr aItem) {
    if (!aItem) return;
    // The bucket expression is evaluated before the argument (C++17), so the ID is read before the
    // move empties aItem. The list's lock is free again by the time the bucket does its work.
    GetBucket(BucketKey(aItem->ID))->AddItem(std::move(aItem));
}

TjovCacheQueuePtr TjovCacheQueueListBase::FindBucket(const std::string& aKey) const {
    TGuard guard(FLock);
    for (const TjovCacheQueuePtr& bucket : FBuckets)
        if (bucket->QueueName == aKey) return bucket;
    return nullptr;
}

// Lookups and deletes do not make buckets: the IDs asked for may come from peers.
TjovQueueItemPtr TjovCacheQueueListBase::GetItem(const std::string& aID) {
    // The shared pointer keeps the bucket usable even if Clear drops it from the list before the
    // call below.
    TjovCacheQueuePtr bucket = FindBucket(BucketKey(aID));
    return bucket ? bucket->GetItem(aID) : nullptr;
}

bool TjovCacheQueueListBase::DeleteItem(const std::string& aID) {
    TjovCacheQueuePtr bucket = FindBucket(BucketKey(aID));
    return bucket ? bucket->DeleteItem(aID) : false;
}

int TjovCacheQueueListBase::Count() const {
    TGuard guard(FLock);
    int total = 0;
    // Only the buckets' queues are counted, so an item that is also in a FIFO counts once. Each
    // bucket is read at its own moment, so the total may mix states while other threads add or
    // delete.
    for (const TjovCacheQueuePtr& bucket : FBuckets)
        total += bucket->Count();
    return total;
}

int TjovCacheQueueListBase::BucketCount() const {
    TGuard guard(FLock);
    return static_cast<int>(FBuckets.size());
}

void TjovCacheQueueListBase::Clear() {
    std::vector<TjovCacheQueuePtr> buckets;
    {
        TGuard guard(FLock);
        buckets.swap(FBuckets);
    }
    // A bucket that another thread is still using survives until that thread lets go of it.
    while (!buckets.empty())
        buckets.pop_back();
}

// ---- TjovCacheQueueList ----

TjovCacheQueueList::TjovCacheQueueList(TComponent* AOwner)
    : TComponent(AOwner), FQueueCache(MakeOwned<TjovCacheQueueListBase>()) {}

TjovCacheQueueList::~TjovCacheQueueList() = default;

// ---- TjovQueueNameListBase ----

TjovQueueNameListBase::TjovQueueNameListBase() {
    OwnObjects.store(true);
}

TjovQueueNameListBase::~TjovQueueNameListBase() {
    TjovQueueNameListBase::Clear();
}

TjovQueueNamePtr TjovQueueNameListBase::FindQueue(const std::string& aQueueName) const {
    for (const TjovQueueNamePtr& queue : FQueues)
        if (queue->QueueName == aQueueName) return queue;
    return nullptr;
}

std::vector<TjovQueueNamePtr> TjovQueueNameListBase::Queues() const {
    TGuard guard(FLock);
    return FQueues;
}

TjovQueueNamePtr TjovQueueNameListBase::GetQueueByName(const std::string& aQueueName) {
    TGuard guard(FLock);
    if (TjovQueueNamePtr queue = FindQueue(aQueueName)) return queue;
    TjovQueueNamePtr queue = MakeShared<TjovQueueNameBase>();
    queue->OwnObjects.store(true);
    // Set before the queue joins the list, because FindQueue reads the name under the list's lock
    // and not under the queue's.
    queue->QueueName = aQueueName;
    FQueues.push_back(queue);
    return queue;
}

bool TjovQueueNameListBase::AddItem(std::shared_ptr<TjovQueueNameItemBase> aItem) {
    if (!aItem) return false;
    TjovQueueNamePtr queue = GetQueueByName(aItem->Queue);
    // The test and the append are one step under the queue's lock, so two threads cannot both add the
    // same ID.
    queue->LockList();
    bool added = false;
    // LockList has no guard object, so an exception, for instance from the vector growing, has to
    // release the lock by hand before it travels on.
    try {
        // GetItem and AddItem take the queue's lock again on this thread, so the lock has to be
        // re-entrant.
        if (!queue->GetItem(aItem->ID)) {
            queue->AddItem(std::move(aItem));
            added = true;
        }
    } catch (...) {
        queue->UnlockList();
        throw;
    }
    queue->UnlockList();
    return added;
}

void TjovQueueNameListBase::DeleteItem(const std::string& aID) {
    // The list's lock is held over the whole walk and each queue's lock is taken inside it, which
    // is the order the family relies on. The same ID may sit in several queues, so the walk does
    // not stop at the first match.
    TGuard guard(FLock);
    for (auto it = FQueues.rbegin(); it != FQueues.rend(); ++it)
        (*it)->DeleteItem(aID);
}

bool TjovQueueNameListBase::DeleteItem(const std::string& aQueueName, const std::string& aID) {
    TGuard guard(FLock);
    for (auto it = FQueues.rbegin(); it != FQueues.rend(); ++it)
        if ((*it)->QueueName == aQueueName) {
            (*it)->DeleteItem(aID);
            return true;
        }
    return false;
}

int TjovQueueNameListBase::Count() const {
    TGuard guard(FLock);
    // An ID held in three queues adds three to the total.
    int total = 0;
    for (const TjovQueueNamePtr& queue : FQueues)
        total += queue->Count();
    return total;
}

void TjovQueueNameListBase::Clear() {
    std::vector<TjovQueueNamePtr> queues;
    {
        TGuard guard(FLock);
        queues.swap(FQueues);
    }
    while (!queues.empty())
        queues.pop_back();
}

std::string TjovQueueNameListBase::GetQueuesDelimitedText() const {
    TOwned<TStringList> names = MakeOwned<TStringList>();
    {
        TGuard guard(FLock);
        for (auto it = FQueues.rbegin(); it != FQueues.rend(); ++it)
            names->Add((*it)->QueueName);
    }
    return names->DelimitedText();
}

// ---- the server's members ----

std::shared_ptr<TjovWSConnection> TjovCacheQueueListConnections::GetConnection(const std::string& aGuid) {
    // An item of another class fails the cast and is treated like a missing one.
    auto item = std::dynamic_pointer_cast<TjovQueueItemConnection>(GetItem(aGuid));
    return item ? item->Connection() : nullptr;
}

void TjovQueueListChannels::GetChannels(const std::string& aID, std::vector<TjovQueueItemChannelPtr>& aList) {
    // Works on a snapshot, so the list's lock is not held while each queue is searched. A channel
    // made meanwhile is not seen.
    std::vector<TjovQueueNamePtr> queues = Queues();
    for (auto it = queues.rbegin(); it != queues.rend(); ++it)
        if (auto item = std::dynamic_pointer_cast<TjovQueueItemChannel>((*it)->GetItem(aID)))
            aList.push_back(std::move(item));
}

void TjovQueueListChannels::GetConnections(const std::string& aChannel,
                                           std::vector<std::shared_ptr<TjovWSConnection>>& aList) {
    // Only the search runs under the list's lock. The items are then copied under the queue's own
    // lock, and the walk holds neither. What lands in aList are owning references, so those
    // connections stay alive as long as the caller keeps them.
    TjovQueueNamePtr queue;
    {
        TGuard guard(FLock);
        queue = FindQueue(aChannel);
    }
    if (!queue) return;
    std::vector<TjovQueueItemPtr> items = queue->Items();
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (auto item = std::dynamic_pointer_cast<TjovQueueItemChannel>(*it))
            if (auto connection = item->Connection()) aList.push_back(std::move(connection));
}

} // namespace jov
