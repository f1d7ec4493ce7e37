// The queue family: locked queues, the bounded FIFO, cache queues, bucketed cache lists and named queue
// lists, alone and under several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jovBase_Helpers.h"
#include "jovWebSocket_Classes_Queues.h"

namespace jov {
namespace {

// An item with a payload that must always agree with its ID, so a reader notices a wrong or dead item.
class TTestItem : public TjovQueueNameItemBase {
public:
    // The payload is derived from the ID alone, so a test that knows the ID can recompute the
    // expected payload without keeping the item.
    explicit TTestItem(const std::string& AID, const std::string& AQueue = "") {
        ID = AID;
        Queue = AQueue;
        Payload = "payload-" + AID;
    }
    std::string Payload;
};

// The test's own pointer is a temporary in most calls, so after AddItem the queue is normally the
// sole holder of the item.
std::shared_ptr<TTestItem> Item(const std::string& AID, const std::string& AQueue = "") {
    return MakeShared<TTestItem>(AID, AQueue);
}

// Keeps the order of the given list, so comparing the result checks the sequence of the items as
// well as their presence. The entries must not be null.
std::vector<std::string> IDsOf(const std::vector<TjovQueueItemPtr>& AItems) {
    std::vector<std::string> ids;
    for (const TjovQueueItemPtr& item : AItems)
        ids.push_back(item->ID);
    return ids;
}

// Multiplying by an odd number modulo 2^32 maps distinct values to distinct results, so no two
// test numbers share an ID. The factor also scatters the leading digit: 0 gives 00000000, 1 gives
// 9E3779B1, 2 gives 3C6EF362.
std::string HexID(int AValue) {
    char text[16];
    // The cast comes before the multiplication so that it wraps as unsigned arithmetic; a signed
    // product would overflow, which is undefined.
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(AValue) * 2654435761u);
    return text;
}

TEST(Queue, AddFindDeleteByIDAndIndex) {
    TOwned<TjovQueue> q = MakeOwned<TjovQueue>();
    EXPECT_FALSE(q->OwnObjects.load());
    q->AddItem(Item("a"));
    q->AddItem(Item("b"));
    q->AddItem(Item("a")); // the same ID may occur twice; lookups find the first
    EXPECT_EQ(q->Count(), 3);
    TjovQueueItemPtr first = q->GetItem(0);
    EXPECT_EQ(q->GetItem("a"), first);
    EXPECT_EQ(q->GetItem("A"), nullptr); // exact comparison
    EXPECT_EQ(q->GetItem(3), nullptr);
    EXPECT_EQ(q->GetItem(-1), nullptr);

    // Deleting by ID takes out the first match and leaves later duplicates: a, b, a becomes b, a.
    EXPECT_TRUE(q->DeleteItem("a"));
    EXPECT_EQ(IDsOf(q->Items()), (std::vector<std::string>{"b", "a"}));
    // The ID is still found, but it now leads to the second item that was added under it, a
    // different object.
    EXPECT_NE(q->GetItem("a"), first);
    EXPECT_FALSE(q->DeleteItem("zz"));
    // Two items are left, so the valid indexes are 0 and 1; 2 is the first one past the end.
    EXPECT_FALSE(q->DeleteItem(2));
    EXPECT_FALSE(q->DeleteItem(-1));
    EXPECT_TRUE(q->DeleteItem(1));
    EXPECT_EQ(IDsOf(q->Items()), (std::vector<std::string>{"b"}));
    q->Clear();
    EXPECT_EQ(q->Count(), 0);
}

TEST(Queue, RemovedItemLivesWhileHeldAndEndsWithItsLastHolder) {
    TOwned<TjovQueue> q = MakeOwned<TjovQueue>();
    // Ownership is switched on to show that even an owning queue does not destroy an item that
    // somebody else still holds.
    q->OwnObjects.store(true);
    q->AddItem(Item("held"));
    q->AddItem(Item("dropped"));
    // The shared pointer returned here dies at the end of the statement, so the weak pointer
    // watches the item without keeping it alive.
    std::weak_ptr<TjovQueueItemBase> dropped = q->GetItem("dropped");
    TjovQueueItemPtr held = q->GetItem("held");
    EXPECT_TRUE(q->DeleteItem("held"));
    EXPECT_TRUE(q->DeleteItem("dropped"));
    EXPECT_TRUE(dropped.expired());
    // Reading the payload after the delete proves that the object itself survived, not just the
    // pointer to it.
    EXPECT_EQ(std::static_pointer_cast<TTestItem>(held)->Payload, "payload-held");
    q->AddItem(Item("cleared"));
    std::weak_ptr<TjovQueueItemBase> cleared = q->GetItem("cleared");
    q->Clear();
    EXPECT_TRUE(cleared.expired());
}

// Runs the same three adds against different bounds. With a bound of 2, adding C pushes out A and
// leaves B, C.
TEST(FIFOQueue, DropsTheOldestWhenFull) {
    struct Case {
        int32_t MaxItems;
        std::vector<std::string> Expected;
    };
    // Zero and negative bounds mean no limit, so all three items stay; a bound equal to the number
    // of items drops nothing either.
    const std::vector<Case> cases = {
        {2, {"B", "C"}}, {1, {"C"}}, {3, {"A", "B", "C"}}, {0, {"A", "B", "C"}}, {-1, {"A", "B", "C"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.MaxItems);
        TOwned<TjovFIFOQueue> q = MakeOwned<TjovFIFOQueue>();
        q->MaxItems.store(c.MaxItems);
        for (const char* id : {"A", "B", "C"})
            q->AddItem(Item(id));
        EXPECT_EQ(IDsOf(q->Items()), c.Expected);
    }
}

TEST(FIFOQueue, LoweredBoundHoldsAfterTheNextAdd) {
    TOwned<TjovFIFOQueue> q = MakeOwned<TjovFIFOQueue>();
    for (int i = 0; i < 10; ++i)
        q->AddItem(Item(std::to_string(i)));
    // Only the bound changes here. The next add has to remove as many items as needed, not just
    // one: ten items plus the new one make eleven, and eight of them must go to leave three.
    q->MaxItems.store(3);
    q->AddItem(Item("new"));
    EXPECT_EQ(IDsOf(q->Items()), (std::vector<std::string>{"8", "9", "new"}));
}

TEST(CacheQueue, SizeOneKeepsTheLastFoundAndDeleteClearsBoth) {
    TOwned<TjovCacheQueue> cq = MakeOwned<TjovCacheQueue>(nullptr);
    EXPECT_FALSE(cq->Cache()->OwnObjects.load());
    cq->SetCacheSize(1);
    cq->AddItem(Item("X"));
    cq->AddItem(Item("Y"));
    EXPECT_EQ(cq->Cache()->Count(), 0); // adding does not cache
    // The lookup misses the FIFO, finds X in the queue behind it and then puts X into the FIFO.
    EXPECT_EQ(cq->GetItem("X")->ID, "X");
    EXPECT_EQ(IDsOf(cq->Cache()->Items()), (std::vector<std::string>{"X"}));
    // With room for one entry, caching Y pushes X out of the FIFO; X stays in the queue itself.
    EXPECT_EQ(cq->GetItem("Y")->ID, "Y");
    EXPECT_EQ(IDsOf(cq->Cache()->Items()), (std::vector<std::string>{"Y"}));
    EXPECT_EQ(cq->GetItem("Y")->ID, "Y"); // a hit does not add it again
    EXPECT_EQ(cq->Cache()->Count(), 1);

    // The item sits in both places now. If the delete left the FIFO entry, the lookup of Y below
    // would still return it.
    EXPECT_TRUE(cq->DeleteItem("Y"));
    EXPECT_EQ(cq->Cache()->Count(), 0);
    EXPECT_EQ(cq->Count(), 1);
    EXPECT_EQ(cq->GetItem("Y"), nullptr);
    EXPECT_FALSE(cq->DeleteItem("Y"));
    EXPECT_EQ(cq->GetItemByIndex(0)->ID, "X");
}

TEST(CacheQueue, WithoutCacheSizeTheFIFOStaysEmpty) {
    TOwned<TjovCacheQueue> cq = MakeOwned<TjovCacheQueue>(nullptr);
    // Zero means no caching here, unlike a MaxItems of zero on the bounded FIFO, which means no
    // limit. Mixing up the two would let the FIFO grow with each lookup.
    EXPECT_EQ(cq->CacheSize(), 0);
    cq->AddItem(Item("X"));
    EXPECT_EQ(cq->GetItem("X")->ID, "X");
    EXPECT_EQ(cq->Cache()->Count(), 0);
    EXPECT_EQ(cq->GetItem("nope"), nullptr);
}

TEST(CacheQueue, DeletedWhileCacheIsOffIsNotFoundWhenItIsBackOn) {
    TOwned<TjovCacheQueue> cq = MakeOwned<TjovCacheQueue>(nullptr);
    cq->SetCacheSize(4);
    cq->AddItem(Item("X"));
    ASSERT_NE(cq->GetItem("X"), nullptr); // now in the FIFO
    // With caching off, lookups no longer show what the FIFO held. An entry for X that outlived
    // the delete would come back to light once the size is raised again.
    cq->SetCacheSize(0);
    EXPECT_TRUE(cq->DeleteItem("X"));
    cq->SetCacheSize(4);
    EXPECT_EQ(cq->GetItem("X"), nullptr);
}

TEST(CacheQueue, ClearEmptiesFIFOAndQueue) {
    TOwned<TjovCacheQueue> cq = MakeOwned<TjovCacheQueue>(nullptr);
    cq->SetCacheSize(10);
    cq->SetOwnObjects(true);
    EXPECT_TRUE(cq->OwnObjects());
    cq->AddItem(Item("X"));
    // This lookup also puts X into the FIFO, so two places hold the item. It expires only if Clear
    // lets go of it in both.
    std::weak_ptr<TjovQueueItemBase> x = cq->GetItem("X");
    cq->Clear();
    EXPECT_EQ(cq->Count(), 0);
    EXPECT_EQ(cq->Cache()->Count(), 0);
    EXPECT_TRUE(x.expired());
}

// The bucket key is the first GroupLevel characters of the ID. At level 2, A1 and A1x share a
// bucket while A2 and B have their own, which makes 3; at level 3, ABC and ABCD share one.
TEST(CacheQueueList, BucketsByTheFirstCharactersOfTheID) {
    struct Case {
        int32_t GroupLevel;
        std::vector<std::string> IDs;
        int Buckets;
    };
    // A level of zero or below gives all IDs the same key and therefore a single bucket.
    const std::vector<Case> cases = {
        {1, {"A1", "A2", "B1"}, 2},       {0, {"A1", "A2", "B1"}, 1},         {-3, {"A1", "B1", "C1"}, 1},
        {2, {"A1", "A2", "A1x", "B"}, 3}, {3, {"A", "AB", "ABC", "ABCD"}, 3}, // shorter IDs are their own key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.GroupLevel);
        TOwned<TjovCacheQueueList> list = MakeOwned<TjovCacheQueueList>(nullptr);
        list->SetGroupLevel(c.GroupLevel);
        for (const std::string& id : c.IDs)
            list->AddItem(Item(id));
        EXPECT_EQ(list->QueueCache()->BucketCount(), c.Buckets);
        EXPECT_EQ(list->Count(), static_cast<int>(c.IDs.size()));
        // Adding and looking up must derive the same key from an ID, or an item would be searched
        // for in the wrong bucket.
        for (const std::string& id : c.IDs)
            EXPECT_EQ(list->GetItem(id)->ID, id);
    }
}

TEST(CacheQueueList, EmptyListAndLookupsOfUnknownIDsMakeNoBuckets) {
    TOwned<TjovCacheQueueList> list = MakeOwned<TjovCacheQueueList>(nullptr);
    EXPECT_EQ(list->Count(), 0);
    EXPECT_EQ(list->GroupLevel(), 1);
    EXPECT_EQ(list->CacheSize(), 0);
    EXPECT_TRUE(list->QueueCache()->OwnObjects.load());
    for (int i = 0; i < 1000; ++i) {
        // Runs through all 256 values of the first character, including the zero byte, which this
        // constructor keeps. At the default level of 1 each value is a key of its own.
        std::string id(1, static_cast<char>(i % 256));
        id += "x";
        EXPECT_EQ(list->GetItem(id), nullptr);
        EXPECT_FALSE(list->DeleteItem(id));
    }
    // Had lookups or deletes made buckets, there would be 256 of them now. Only adding may create
    // one, so asking for unknown IDs costs no lasting memory.
    EXPECT_EQ(list->QueueCache()->BucketCount(), 0);
}

TEST(CacheQueueList, BucketsTakeTheListsCacheSize) {
    TOwned<TjovCacheQueueList> list = MakeOwned<TjovCacheQueueList>(nullptr);
    // The size is set before the first bucket exists, so buckets made later by AddItem have to
    // take it over from the list.
    list->SetCacheSize(2);
    for (const char* id : {"A1", "A2", "A3"})
        list->AddItem(Item(id));
    for (const char* id : {"A1", "A2", "A3"})
        ASSERT_NE(list->GetItem(id), nullptr);
    // All three IDs share bucket A. After the lookups a FIFO of two holds A2 and A3, so this
    // delete has to clean up a cached item.
    EXPECT_TRUE(list->DeleteItem("A3"));
    EXPECT_EQ(list->GetItem("A3"), nullptr);
    EXPECT_EQ(list->Count(), 2);
}

// Far more items than a server usually holds, in the configuration the server uses (cache 100, the first
// character of a hexadecimal ID as the bucket).
TEST(CacheQueueList, TwentyThousandItemsFoundDeletedAndCounted) {
    const int count = 20000;
    TOwned<TjovCacheQueueList> list = MakeOwned<TjovCacheQueueList>(nullptr);
    list->SetCacheSize(100);
    for (int i = 0; i < count; ++i)
        list->AddItem(Item(HexID(i)));
    // The count is exact because HexID never repeats an ID within the range.
    EXPECT_EQ(list->Count(), count);
    // The leading hexadecimal digit takes all 16 values. That is about 1250 items a bucket, far
    // more than the 100 cached, so the lookups below mostly reach the queue behind the FIFO.
    EXPECT_EQ(list->QueueCache()->BucketCount(), 16);
    for (int i = 0; i < count; ++i) {
        auto item = std::dynamic_pointer_cast<TTestItem>(list->GetItem(HexID(i)));
        // An assertion that ends the test, because the next line reads through the pointer.
        ASSERT_NE(item, nullptr) << i;
        ASSERT_EQ(item->Payload, "payload-" + HexID(i));
    }
    // Deletes the even numbers, so afterwards an ID must be found exactly when its number is odd.
    for (int i = 0; i < count; i += 2)
        ASSERT_TRUE(list->DeleteItem(HexID(i)));
    EXPECT_EQ(list->Count(), count / 2);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(list->GetItem(HexID(i)) != nullptr, i % 2 == 1) << i;
}

// Both lists hold the same IDs and differ only in the Queue field. Caching that was shared by the
// thread instead of belonging to one list would return the other list's item.
TEST(CacheQueueList, TwoListsOnOneThreadKeepTheirOwnItems) {
    TOwned<TjovCacheQueueList> a = MakeOwned<TjovCacheQueueList>(nullptr);
    TOwned<TjovCacheQueueList> b = MakeOwned<TjovCacheQueueList>(nullptr);
    a->SetCacheSize(4);
    b->SetCacheSize(4);
    for (int i = 0; i < 100; ++i) {
        a->AddItem(Item(HexID(i), "a"));
        b->AddItem(Item(HexID(i), "b"));
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(std::static_pointer_cast<TTestItem>(a->GetItem(HexID(i)))->Queue, "a");
        EXPECT_EQ(std::static_pointer_cast<TTestItem>(b->GetItem(HexID(i)))->Queue, "b");
    }
    EXPECT_TRUE(a->DeleteItem(HexID(7)));
    EXPECT_EQ(a->GetItem(HexID(7)), nullptr);
    EXPECT_NE(b->GetItem(HexID(7)), nullptr);
}

TEST(QueueNameList, UnknownNameMakesAnEmptyQueueThatIsListed) {
    TOwned<TjovQueueNameListBase> list = MakeOwned<TjovQueueNameListBase>();
    EXPECT_TRUE(list->OwnObjects.load());
    EXPECT_EQ(list->GetQueuesDelimitedText(), "");
    TjovQueueNamePtr a = list->GetQueueByName("alpha");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Count(), 0);
    EXPECT_EQ(a->QueueName, "alpha");
    // Asking again returns the same object, so callers that use one name share one queue.
    EXPECT_EQ(list->GetQueueByName("alpha"), a);
    EXPECT_NE(list->GetQueueByName("Alpha"), a); // names compare exactly
    list->GetQueueByName("two words");
    // The newest queue comes first, and a name with a space is put in quotes.
    EXPECT_EQ(list->GetQueuesDelimitedText(), "\"two words\",Alpha,alpha");
    // Count adds up the items in the queues, not the queues: three exist here and all are empty.
    EXPECT_EQ(list->Count(), 0);
}

// An item is identified by its queue and its ID together. Of the five calls three are accepted: c1
// in news, c1 in sport and c2 in news.
TEST(QueueNameList, SecondItemWithTheSameIDInTheSameQueueIsRefused) {
    TOwned<TjovQueueNameListBase> list = MakeOwned<TjovQueueNameListBase>();
    EXPECT_TRUE(list->AddItem(Item("c1", "news")));
    EXPECT_FALSE(list->AddItem(Item("c1", "news")));
    EXPECT_TRUE(list->AddItem(Item("c1", "sport")));
    EXPECT_TRUE(list->AddItem(Item("c2", "news")));
    EXPECT_FALSE(list->AddItem(nullptr));
    EXPECT_EQ(list->Count(), 3);
    EXPECT_EQ(list->GetQueueByName("news")->Count(), 2);
}

TEST(QueueNameList, DeleteByIDFromEveryQueueOrFromOneNamedQueue) {
    TOwned<TjovQueueNameListBase> list = MakeOwned<TjovQueueNameListBase>();
    for (const char* queue : {"q1", "q2", "q3"}) {
        list->AddItem(Item("x", queue));
        list->AddItem(Item("y", queue));
    }
    // With a queue name the delete touches that queue alone: 6 items become 5, and y stays in q1
    // and q3.
    EXPECT_TRUE(list->DeleteItem("q2", "y"));
    EXPECT_TRUE(list->DeleteItem("q2", "absent")); // the queue exists
    EXPECT_FALSE(list->DeleteItem("q9", "x"));
    EXPECT_EQ(list->Count(), 5);
    // Without a queue name the ID is removed from all queues. Three x items go, which leaves y in
    // q1 and q3.
    list->DeleteItem("x");
    EXPECT_EQ(list->Count(), 2);
    EXPECT_EQ(list->GetQueueByName("q1")->GetItem("x"), nullptr);
    EXPECT_NE(list->GetQueueByName("q3")->GetItem("y"), nullptr);
    EXPECT_EQ(list->GetQueueByName("q2")->Count(), 0);
    // Clear drops the queues themselves and not just their items, so no names are left to list.
    list->Clear();
    EXPECT_EQ(list->GetQueuesDelimitedText(), "");
}

TEST(QueueNameList, FiveThousandQueuesCountAndList) {
    const int count = 5000;
    TOwned<TjovQueueNameListBase> list = MakeOwned<TjovQueueNameListBase>();
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(list->AddItem(Item("id", "ch" + std::to_string(i))));
    EXPECT_EQ(list->Count(), count);
    std::string text = list->GetQueuesDelimitedText();
    // The names run from the newest to the oldest, from ch4999 down to ch0.
    EXPECT_EQ(text.substr(0, 7), "ch4999,");
    EXPECT_EQ(text.substr(text.size() - 4), ",ch0");
    list->DeleteItem("id");
    EXPECT_EQ(list->Count(), 0);
}

// ---- several threads ----

// Adders, finders and removers on one bucketed list with the server's cache settings. A finder uses what
// it found (the payload must match the ID); at the end no deleted ID may still be found, which would
// happen if a lookup put an item into a bucket's FIFO just after a delete took it out.
TEST(CacheQueueListConcurrency, AddersFindersAndRemoversAgree) {
    const int perAdder = 3000;
    const int adders = 3;
    TOwned<TjovCacheQueueList> list = MakeOwned<TjovCacheQueueList>(nullptr);
    list->SetCacheSize(100);
    std::atomic<int> added{0};
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int a = 0; a < adders; ++a)
        threads.emplace_back([&, a] {
            for (int i = 0; i < perAdder; ++i) {
                list->AddItem(Item(HexID(a * perAdder + i)));
                added.fetch_add(1);
            }
        });
    // The finders start at different numbers, 0, 7919 and 6838 after the modulo, so that they do
    // not walk over the same IDs in step. The counter is unsigned because it may wrap.
    for (int f = 0; f < 3; ++f)
        threads.emplace_back([&, f] {
            unsigned n = static_cast<unsigned>(f) * 7919u;
            while (!stop.load()) {
                int id = static_cast<int>(n++ % (adders * perAdder));
                // The shared pointer keeps the item alive while it is read, even if a remover
                // deletes it meanwhile. Finding nothing is normal, as the ID may not be added yet
                // or may be gone already.
                if (auto item = std::dynamic_pointer_cast<TTestItem>(list->GetItem(HexID(id))))
                    if (item->Payload != "payload-" + item->ID) bad.fetch_add(1);
            }
        });
    std::vector<std::thread> removers;
    // The removers take 0, 6, 12 and 3, 9, 15, so their IDs never overlap. They must not, because
    // each retries until its own delete succeeds, and the loser on a shared ID would wait forever.
    for (int r = 0; r < 2; ++r)
        removers.emplace_back([&, r] {
            // Every third ID, removed as soon as it is there.
            for (int id = r * 3; id < adders * perAdder; id += 6)
                while (!list->DeleteItem(HexID(id)))
                    std::this_thread::yield();
        });
    // The removers finish only after their last ID was added and deleted. The finders run until
    // stop is set, so they have to be joined after it.
    for (std::thread& t : removers)
        t.join();
    stop.store(true);
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(bad.load(), 0);
    // Counts the multiples of 3 below 9000, rounding up because 0 is one of them: 9002 / 3 gives
    // 3000, so 6000 items remain.
    const int removed = (adders * perAdder + 2) / 3;
    EXPECT_EQ(list->Count(), adders * perAdder - removed);
    for (int id = 0; id < adders * perAdder; ++id)
        ASSERT_EQ(list->GetItem(HexID(id)) == nullptr, id % 3 == 0) << id;
}

// Lookups race with deletes on one cache queue: a lookup that misses the FIFO and finds the item in the
// queue must not put it into the FIFO after a delete has run.
TEST(CacheQueueConcurrency, LookupRacingDeleteLeavesNoStaleCacheEntry) {
    const int rounds = 3000;
    TOwned<TjovCacheQueue> cq = MakeOwned<TjovCacheQueue>(nullptr);
    cq->SetCacheSize(8);
    std::atomic<int> current{-1};
    std::atomic<int64_t> lookups{0};
    std::atomic<bool> stop{false};
    std::thread finder([&] {
        while (!stop.load()) {
            int round = current.load();
            if (round >= 0) cq->GetItem("id" + std::to_string(round));
            lookups.fetch_add(1);
        }
    });
    // Waits until the finder has completed AMore further passes, counted from the moment of the
    // call.
    auto waitLookups = [&](int64_t AMore) {
        int64_t target = lookups.load() + AMore;
        while (lookups.load() < target)
            std::this_thread::yield();
    };
    int stale = 0;
    for (int round = 0; round < rounds; ++round) {
        std::string id = "id" + std::to_string(round);
        cq->AddItem(Item(id));
        // Published after the add, so the finder searches for an ID that is already in the queue.
        current.store(round);
        // One to three passes, so that the delete meets the finder at varying points, before or
        // after the item was cached.
        waitLookups(1 + round % 3);
        cq->DeleteItem(id);
        waitLookups(2); // the lookup in flight at the delete has finished
        if (cq->GetItem(id) != nullptr) ++stale;
    }
    stop.store(true);
    finder.join();
    EXPECT_EQ(stale, 0);
}

// Many threads subscribe the same ID to the same channel at the same moment, round after round: each
// (channel, ID) is accepted exactly once.
TEST(QueueNameListConcurrency, SameIDAddedFromManyThreadsIsAcceptedOnce) {
    const int rounds = 1500;
    const int threadsCount = 6;
    TOwned<TjovQueueNameListBase> list = MakeOwned<TjovQueueNameListBase>();
    std::atomic<int> accepted{0};
    // Lets all six threads go at the same moment. Each builds its item before arriving, which
    // keeps that work out of the contested step.
    std::barrier sync(threadsCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadsCount; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                auto item = Item("c" + std::to_string(i), "ch" + std::to_string(i % 7));
                sync.arrive_and_wait();
                // Each thread brings its own object, so a duplicate can be recognised only by
                // channel and ID, not by the pointer. One of the six calls in a round may win.
                if (list->AddItem(std::move(item))) accepted.fetch_add(1);
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(accepted.load(), rounds);
    // Must agree with the accepted calls: a higher count would mean that an item was stored
    // although its add was refused.
    EXPECT_EQ(list->Count(), rounds);
}

// Adders, removers, counters and listers on one named list at once.
TEST(QueueNameListConcurrency, AddDeleteCountAndListTogether) {
    const int ids = 2000;
    TOwned<TjovQueueNameListBase> list = MakeOwned<TjovQueueNameListBase>();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            while (!stop.load()) {
                EXPECT_GE(list->Count(), 0);
                list->GetQueuesDelimitedText();
                // Asking for the name may create the queue before the adder reaches it, so
                // creation by name is contested too.
                list->GetQueueByName("ch3")->Items();
            }
        });
    std::thread adder([&] {
        for (int i = 0; i < ids; ++i)
            list->AddItem(Item("c" + std::to_string(i), "ch" + std::to_string(i % 5)));
    });
    std::thread remover([&] {
        // Waits for each even ID before the deletes start. They run once without a retry, so one
        // that came before its add would leave the item in the list.
        for (int i = 0; i < ids; i += 2)
            while (!list->GetQueueByName("ch" + std::to_string(i % 5))->GetItem("c" + std::to_string(i)))
                std::this_thread::yield();
        for (int i = 0; i < ids; i += 2)
            list->DeleteItem("c" + std::to_string(i));
    });
    adder.join();
    remover.join();
    stop.store(true);
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(list->Count(), ids / 2);
}

} // namespace
} // namespace jov
