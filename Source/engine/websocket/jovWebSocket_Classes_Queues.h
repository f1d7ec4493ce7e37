// Locked lists of items found by a text ID: a plain queue, a bounded FIFO, a queue with a small FIFO of
// recently found items in front of it, a list of such queues bucketed by the first characters of the ID,
// and a list of named queues; plus the server's connection cache and channel list built on them.
//
// Items, buckets and named queues are shared: a lookup hands out a reference that keeps the object alive
// however another thread changes the list meanwhile. Removing an item only drops the list's reference.
// Lock order: an outer list before a bucket or named queue, a bucket before its FIFO and its queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Objects.h"
#include "jovWebSocket_Classes_SyncObjs.h"

namespace jov {

class TjovWSConnection;

// An item; subclasses carry the payload. Set ID before the item joins a list.
class TjovQueueItemBase : public TObject {
public:
    std::string ID;
};

// An item that names the queue it belongs to.
class TjovQueueNameItemBase : public TjovQueueItemBase {
public:
    std::string Queue;
};

using TjovQueueItemPtr = std::shared_ptr<TjovQueueItemBase>;

// Makes a shared object that is freed through Free (so BeforeDestruction runs).
template <typename T, typename... A> std::shared_ptr<T> MakeShared(A&&... args) {
    return std::allocate_shared<T>(TObjectSharedAllocator<T>{}, std::forward<A>(args)...);
}

// The lock and the common operations of every list of the family.
class TjovQueueCommon : public TObject {
public:
    TjovQueueCommon() = default;
    ~TjovQueueCommon() override = default;

    // Under the lock.
    virtual int Count() const = 0;
    // Empties the list, last to first.
    virtual void Clear() = 0;

    // Kept for the callers that set it: items are shared, so a removed item ends when its last holder
    // lets go, whatever the value.
    std::atomic<bool> OwnObjects{false};

    // The list's lock, for a caller that needs several operations to be one.
    void LockList() const { FLock.Acquire(); }
    void UnlockList() const { FLock.Release(); }

protected:
    mutable TjovCriticalSection FLock;
};

// A locked list of items; IDs are compared exactly, and the same ID may occur more than once.
class TjovQueueBase : public TjovQueueCommon {
public:
    ~TjovQueueBase() override;

    int Count() const override;
    void Clear() override;

    // Appends.
    virtual void AddItem(TjovQueueItemPtr aItem);
    // Removes the first item with that ID; False when there is none.
    bool DeleteItem(const std::string& aID);
    // Removes the item at Index; False when Index is outside the list.
    bool DeleteItem(int Index);
    // The first item with that ID, or nullptr.
    TjovQueueItemPtr GetItem(const std::string& aID) const;
    TjovQueueItemPtr GetItem(int Index) const { return GetItemByIndex(Index); }
    // The item at Index, or nullptr outside the list.
    virtual TjovQueueItemPtr GetItemByIndex(int Index) const;

    // A copy of the list, first to last, taken under the lock.
    std::vector<TjovQueueItemPtr> Items() const;

protected:
    // Both expect the lock to be held.
    int IndexOfID(const std::string& aID) const;
    void RemoveAt(size_t Index);

    std::vector<TjovQueueItemPtr> FItems;
};

class TjovQueue : public TjovQueueBase {};

// A queue of at most MaxItems items: adding to a full queue first drops the oldest.
class TjovFIFOQueue : public TjovQueueBase {
public:
    void AddItem(TjovQueueItemPtr aItem) override;

    // 0 or less: no bound.
    std::atomic<int32_t> MaxItems{0};
};

// One named queue.
class TjovQueueNameBase : public TjovQueueBase {
public:
    // Set before the queue is published; not changed afterwards.
    std::string QueueName;
};

// A queue with a FIFO of the recently found items in front of it. Every operation holds the cache
// queue's own lock across the FIFO and the queue, so a lookup never puts an item into the FIFO that a
// concurrent delete has just taken out of the queue.
class TjovCacheQueue : public TComponent {
public:
    explicit TjovCacheQueue(TComponent* AOwner = nullptr);
    ~TjovCacheQueue() override;

    // Appends to the queue only.
    void AddItem(TjovQueueItemPtr aItem);
    // With CacheSize <= 0 the queue's lookup; otherwise the FIFO first, then the queue, and an item found
    // there joins the FIFO (which drops its oldest entry when full).
    TjovQueueItemPtr GetItem(const std::string& aID);
    // Removes the item from the FIFO and from the queue; the result is the queue's.
    bool DeleteItem(const std::string& aID);
    TjovQueueItemPtr GetItemByIndex(int Index) { return FQueue->GetItemByIndex(Index); }
    void Clear();

    int32_t CacheSize() const { return FCache->MaxItems.load(); }
    void SetCacheSize(int32_t AValue) { FCache->MaxItems.store(AValue); }
    int Count() const { return FQueue->Count(); }
    bool OwnObjects() const { return FQueue->OwnObjects.load(); }
    void SetOwnObjects(bool AValue) { FQueue->OwnObjects.store(AValue); }

    TjovFIFOQueue* Cache() const { return FCache.get(); }
    TjovQueue* Queue() const { return FQueue.get(); }

    // The bucket key when the cache queue is a bucket; set before it is published.
    std::string QueueName;

private:
    mutable TjovCriticalSection FLock;
    TOwned<TjovFIFOQueue> FCache;
    TOwned<TjovQueue> FQueue;
};

using TjovCacheQueuePtr = std::shared_ptr<TjovCacheQueue>;

// Cache queues bucketed by the first GroupLevel characters of the ID (the whole ID when shorter; one
// bucket for every ID when GroupLevel <= 0). A bucket is made on first use and kept.
class TjovCacheQueueListBase : public TjovQueueCommon {
public:
    TjovCacheQueueListBase();
    ~TjovCacheQueueListBase() override;

    // Into the bucket of the item's ID, made when missing.
    void AddItem(TjovQueueItemPtr aItem);
    // Through the bucket of the ID; nullptr / False when it has none.
    TjovQueueItemPtr GetItem(const std::string& aID);
    bool DeleteItem(const std::string& aID);

    // The sum of the buckets' counts.
    int Count() const override;
    // Drops the buckets (and with them their items).
    void Clear() override;
    int BucketCount() const;

    // Given to the buckets when they are made.
    std::atomic<int32_t> CacheSize{0};
    std::atomic<int32_t> GroupLevel{1};

protected:
    std::string BucketKey(const std::string& aID) const;
    // Finds or makes the bucket of the key.
    TjovCacheQueuePtr GetBucket(const std::string& aKey);
    // nullptr when the key has no bucket.
    TjovCacheQueuePtr FindBucket(const std::string& aKey) const;

    std::vector<TjovCacheQueuePtr> FBuckets;
};

class TjovCacheQueueList : public TComponent {
public:
    explicit TjovCacheQueueList(TComponent* AOwner = nullptr);
    ~TjovCacheQueueList() override;

    void AddItem(TjovQueueItemPtr aItem) { FQueueCache->AddItem(std::move(aItem)); }
    bool DeleteItem(const std::string& aID) { return FQueueCache->DeleteItem(aID); }
    TjovQueueItemPtr GetItem(const std::string& aID) { return FQueueCache->GetItem(aID); }

    int32_t CacheSize() const { return FQueueCache->CacheSize.load(); }
    void SetCacheSize(int32_t AValue) { FQueueCache->CacheSize.store(AValue); }
    int32_t GroupLevel() const { return FQueueCache->GroupLevel.load(); }
    void SetGroupLevel(int32_t AValue) { FQueueCache->GroupLevel.store(AValue); }
    int Count() const { return FQueueCache->Count(); }

    TjovCacheQueueListBase* QueueCache() const { return FQueueCache.get(); }

private:
    TOwned<TjovCacheQueueListBase> FQueueCache;
};

using TjovQueueNamePtr = std::shared_ptr<TjovQueueNameBase>;

// A list of named queues (names compared exactly). A queue is made on first use and kept.
class TjovQueueNameListBase : public TjovQueueCommon {
public:
    TjovQueueNameListBase();
    ~TjovQueueNameListBase() override;

    // Finds or makes the queue; never nullptr.
    TjovQueueNamePtr GetQueueByName(const std::string& aQueueName);
    // Adds the item to the queue it names (made when missing); False, and nothing added, when that queue
    // already holds an item with the same ID.
    bool AddItem(std::shared_ptr<TjovQueueNameItemBase> aItem);
    // Removes the item with that ID from every queue.
    void DeleteItem(const std::string& aID);
    // Removes the item with that ID from the named queue; True when the queue exists.
    bool DeleteItem(const std::string& aQueueName, const std::string& aID);

    // The sum of the queues' item counts.
    int Count() const override;
    void Clear() override;
    // The names of the queues, last to first, comma separated and quoted where needed.
    std::string GetQueuesDelimitedText() const;

protected:
    // Under the lock; nullptr when there is no queue of that name.
    TjovQueueNamePtr FindQueue(const std::string& aQueueName) const;
    // A copy of the queue list, taken under the lock.
    std::vector<TjovQueueNamePtr> Queues() const;

    std::vector<TjovQueueNamePtr> FQueues;
};

// ---- the server's members ----

// A connection in the server's cache. The item does not keep the connection alive: once the last owner
// lets it go, Connection() gives nullptr.
class TjovQueueItemConnection : public TjovQueueItemBase {
public:
    std::shared_ptr<TjovWSConnection> Connection() const { return FConnection.lock(); }
    // Stores the connection and takes its Guid as the ID. Set before the item joins a list.
    template <typename C> void SetConnection(const std::shared_ptr<C>& AValue) {
        static_assert(std::is_base_of_v<TjovWSConnection, C>, "a WebSocket connection");
        FConnection = AValue;
        if (AValue) ID = AValue->Guid();
    }

private:
    std::weak_ptr<TjovWSConnection> FConnection;
};

// The server's connections by Guid (buckets by the first hexadecimal digit of the Guid).
class TjovCacheQueueListConnections : public TjovCacheQueueList {
public:
    using TjovCacheQueueList::TjovCacheQueueList;

    // The connection of the cached item with that Guid; nullptr when none is cached or it is gone.
    std::shared_ptr<TjovWSConnection> GetConnection(const std::string& aGuid);
};

// A subscription of a connection to a channel (Queue is the channel). The item does not keep the
// connection alive.
class TjovQueueItemChannel : public TjovQueueNameItemBase {
public:
    std::shared_ptr<TjovWSConnection> Connection() const { return FConnection.lock(); }
    template <typename C> void SetConnection(const std::shared_ptr<C>& AValue) {
        static_assert(std::is_base_of_v<TjovWSConnection, C>, "a WebSocket connection");
        FConnection = AValue;
        if (AValue) ID = AValue->Guid();
    }

private:
    std::weak_ptr<TjovWSConnection> FConnection;
};

using TjovQueueItemChannelPtr = std::shared_ptr<TjovQueueItemChannel>;

// The server's channel list: one named queue per channel.
class TjovQueueListChannels : public TjovQueueNameListBase {
public:
    // For every channel, last to first, the item whose ID equals aID (when there is one) is appended.
    void GetChannels(const std::string& aID, std::vector<TjovQueueItemChannelPtr>& aList);
    // The connections subscribed to the channel, from its last item to its first, are appended; nothing
    // for an unknown channel (looking one up does not make it). Connections already gone are passed over.
    void GetConnections(const std::string& aChannel, std::vector<std::shared_ptr<TjovWSConnection>>& aList);
};

} // namespace jov
