/*
 * Tests the pointer lists from the plain one upwards: TList with its index checks, sorting,
 * capacity and notifications, then TObjectList, which frees what it holds, then TThreadList, which
 * puts a lock and a rule on duplicates around a TList. The plain list tests store small integers
 * disguised as pointers, so contents can be compared as numbers. The last test drives
 * TSmallPtrList and a std::vector through the same random edits and compares them after each step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "Lists.h"
#include "SmallList.h"

using namespace jov;

namespace {

// The resulting pointers are only stored and compared and must never be dereferenced. V turns them
// back into numbers.
void* P(std::intptr_t v) {
    return reinterpret_cast<void*>(v);
}
std::intptr_t V(void* p) {
    return reinterpret_cast<std::intptr_t>(p);
}

// Copies the contents, so the result stays usable after the list changes or its lock is released.
std::vector<std::intptr_t> Values(const TList& list) {
    std::vector<std::intptr_t> result;
    for (void* p : list)
        result.push_back(V(p));
    return result;
}

// Fails both when nothing is raised and when the text differs. Another type of exception is not
// caught here and ends the test.
void ExpectListError(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), message);
    }
}

TEST(List, IndexErrors) {
    TList list;
    ExpectListError([&] { list.First(); }, "List index out of bounds (0)");
    // The last index is worked out as Count - 1, so an empty list reports -1.
    ExpectListError([&] { list.Last(); }, "List index out of bounds (-1)");
    list.Add(P(1));
    list.Add(P(2));
    // The expected index is the one at fault, not simply the first argument: Exchange(0, -2) must
    // report -2, and Move(0, 2) must report its target. The list holds two items, so 2 is the
    // first bad index for everything except Insert.
    struct Case {
        const char* what;
        std::function<void()> action;
        int index;
    } cases[] = {
        {"Items(-1)", [&] { list.Items(-1); }, -1},
        {"Items(Count)", [&] { list.Items(2); }, 2},
        {"Put", [&] { list.Put(2, P(9)); }, 2},
        {"Delete", [&] { list.Delete(2); }, 2},
        {"Insert past Count", [&] { list.Insert(3, P(9)); }, 3},
        {"Insert negative", [&] { list.Insert(-1, P(9)); }, -1},
        {"Exchange first", [&] { list.Exchange(5, 0); }, 5},
        {"Exchange second", [&] { list.Exchange(0, -2); }, -2},
        {"Move to", [&] { list.Move(0, 2); }, 2},
        {"Move from", [&] { list.Move(7, 1); }, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectListError(c.action, "List index out of bounds (" + std::to_string(c.index) + ")");
    }
    EXPECT_EQ(Values(list), (std::vector<std::intptr_t>{1, 2})) << "failed calls change nothing";
    list.Insert(2, P(3)); // Count itself appends
    EXPECT_EQ(Values(list), (std::vector<std::intptr_t>{1, 2, 3}));
}

TEST(List, EditingOperations) {
    TList list;
    EXPECT_EQ(list.Add(P(10)), 0);
    EXPECT_EQ(list.Add(P(20)), 1);
    EXPECT_EQ(list.Add(P(30)), 2);
    EXPECT_EQ(list.Add(P(20)), 3);
    list.Insert(0, P(5));
    EXPECT_EQ(Values(list), (std::vector<std::intptr_t>{5, 10, 20, 30, 20}));
    EXPECT_EQ(list.IndexOf(P(20)), 2);
    // The value 20 sits at 2 and at 4; searching from the end finds the later one but still
    // returns an index counted from the front.
    EXPECT_EQ(list.IndexOfItem(P(20), FromEnd), 4);
    EXPECT_EQ(list.IndexOf(P(99)), -1);

    EXPECT_EQ(list.RemoveItem(P(20), FromEnd), 4);
    EXPECT_EQ(list.Remove(P(20)), 2);
    EXPECT_EQ(list.Remove(P(20)), -1);
    EXPECT_EQ(Values(list), (std::vector<std::intptr_t>{5, 10, 30}));

    EXPECT_EQ(list.Extract(P(10)), P(10));
    // For a pointer that is not in the list the result is null, where Remove would return -1.
    EXPECT_EQ(list.Extract(P(10)), nullptr);
    list.Add(P(40));
    list.Add(P(50));
    list.Exchange(0, 3);
    EXPECT_EQ(Values(list), (std::vector<std::intptr_t>{50, 30, 40, 5}));
    // The target is the index after the item has been taken out: 50 leaves 30, 40, 5 behind and
    // goes back in at 2, which gives 30, 40, 50, 5.
    list.Move(0, 2);
    EXPECT_EQ(Values(list), (std::vector<std::intptr_t>{30, 40, 50, 5}));
    list.Move(3, 0);
    EXPECT_EQ(Values(list), (std::vector<std::intptr_t>{5, 30, 40, 50}));
    list.Put(1, P(31));
    list.Delete(0);
    EXPECT_EQ(list.First(), P(31));
    EXPECT_EQ(list.Last(), P(50));
    EXPECT_EQ(list.Items(1), P(40));
}

TEST(List, PackDropsNilEntries) {
    TList list;
    for (std::intptr_t v : {0, 1, 0, 0, 2, 3, 0})
        list.Add(P(v));
    // The remaining items must keep their order; only the gaps between them close.
    list.Pack();
    EXPECT_EQ(Values(list), (std::vector<std::intptr_t>{1, 2, 3}));
    TList empty;
    empty.Pack();
    EXPECT_EQ(empty.Count(), 0);
}

TEST(List, SortWithCompareFunction) {
    TList list;
    for (std::intptr_t v : {5, 3, 9, 1, 3, 7})
        list.Add(P(v));
    list.Sort([](void* a, void* b) { return V(a) < V(b) ? -1 : (V(a) > V(b) ? 1 : 0); });
    EXPECT_EQ(Values(list), (std::vector<std::intptr_t>{1, 3, 3, 5, 7, 9}));

    // A capturing compare (far from a pivot first), then a plain function pointer.
    std::intptr_t pivot = 6;
    // Subtracting this way round puts the larger distance first. With pivot 6 the value 1
    // (distance 5) leads, then 3, 3 and 9 (distance 3), then 5 and 7 (distance 1).
    list.Sort([pivot](void* a, void* b) {
        auto da = std::abs(V(a) - pivot), db = std::abs(V(b) - pivot);
        return static_cast<int>(db - da);
    });
    // Only the distances are checked, because items that compare equal, such as 3 and 9, may come
    // out in either order.
    std::vector<std::intptr_t> distances;
    for (std::intptr_t v : Values(list))
        distances.push_back(std::abs(v - pivot));
    // Walking backwards must give rising values, which means falling values from the front.
    EXPECT_TRUE(std::is_sorted(distances.rbegin(), distances.rend()));
    int (*byValue)(void*, void*) = [](void* a, void* b) { return static_cast<int>(V(a) - V(b)); };
    list.Sort(byValue);
    EXPECT_EQ(Values(list), (std::vector<std::intptr_t>{1, 3, 3, 5, 7, 9}));

    // A compare function that contradicts itself must not take the sort outside the list.
    TList big;
    for (std::intptr_t v = 1; v <= 200; ++v)
        big.Add(P(v));
    // It claims that each item comes before the other, so no order can be right. Only the count is
    // checked.
    big.Sort([](void*, void*) { return -1; });
    EXPECT_EQ(big.Count(), 200);
}

TEST(List, Capacity) {
    TList list;
    EXPECT_EQ(list.Capacity(), 0);
    list.Add(P(1));
    // Storage grows in steps: the first Add makes room for 4, and the fifth item brings it to 8.
    EXPECT_EQ(list.Capacity(), 4);
    for (int i = 0; i < 4; ++i)
        list.Add(P(1));
    EXPECT_EQ(list.Capacity(), 8);
    list.SetCapacity(100);
    EXPECT_EQ(list.Capacity(), 100);
    // The list holds five items, and a smaller capacity is refused instead of dropping one.
    // Exactly 5 is accepted below.
    ExpectListError([&] { list.SetCapacity(4); }, "List capacity out of bounds (4)");
    ExpectListError([&] { list.SetCapacity(TList::MaxListSize + 1); },
                    "List capacity out of bounds (" + std::to_string(TList::MaxListSize + 1) + ")");
    list.SetCapacity(5);
    EXPECT_EQ(list.Count(), 5);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    // Clear gives the storage back as well as removing the items.
    EXPECT_EQ(list.Capacity(), 0);
}

// Shows which notifications a list sends.
class TNotifyLog : public TList {
public:
    // Clears while this class is still whole. Once the base destructor runs, virtual calls no
    // longer reach the Notify below.
    ~TNotifyLog() override { Clear(); }
    std::vector<std::string> Log;

protected:
    void Notify(void* Ptr, TListNotification Action) override {
        // Indexed by the notification's value, so the order of the names must match the order of
        // TListNotification.
        static const char* names[] = {"added", "extracted", "deleted"};
        Log.push_back(std::string(names[Action]) + " " + std::to_string(V(Ptr)));
    }
};

// After the first three calls the list is 2, 1, nil. Put replaces 2 and so reports a deletion
// followed by an addition, and the second Put of 3 reports nothing. Extract and Delete leave only
// nil; after 4 is added, Clear passes over the nil and reports just the 4.
TEST(List, Notifications) {
    TNotifyLog list;
    list.Add(P(1));
    list.Add(nullptr);
    list.Insert(0, P(2));
    list.Put(0, P(3));
    list.Put(0, P(3));
    list.Extract(P(1));
    list.Delete(0);
    list.Add(P(4));
    list.Move(0, 1);
    list.Exchange(0, 1);
    list.Clear();
    EXPECT_EQ(list.Log, (std::vector<std::string>{"added 1", "added 2", "deleted 2", "added 3", "extracted 1",
                                                  "deleted 3", "added 4", "deleted 4"}))
        << "nil is never announced, nor are moves or a Put of the same item";
}

// Counts living objects through a counter owned by the test, so that freeing too early, twice or
// not at all changes the number.
class TCounted : public TObject {
public:
    explicit TCounted(int* alive) : Alive(alive) { ++*Alive; }
    ~TCounted() override { --*Alive; }
    int* Alive;
};

TEST(ObjectList, OwnsItsObjects) {
    int alive = 0;
    {
        TObjectList list;
        EXPECT_TRUE(list.OwnsObjects);
        // Keeps the addresses apart from the list, so that positions and identity can be checked.
        // Addresses of freed objects are not used again.
        TCounted* objects[6];
        for (auto*& o : objects)
            list.Add(o = new TCounted(&alive));
        EXPECT_EQ(alive, 6);

        list.Delete(0);
        EXPECT_EQ(alive, 5);
        // After Delete(0) the second object has moved to the front, hence index 0.
        EXPECT_EQ(list.Remove(objects[1]), 0);
        EXPECT_EQ(alive, 4);
        TObject* kept = list.Extract(objects[2]);
        EXPECT_EQ(kept, objects[2]);
        EXPECT_EQ(alive, 4) << "Extract hands the object back alive";
        // Extract has ended the list's ownership, so the test has to free this object itself.
        Free(kept);

        auto* replacement = new TCounted(&alive);
        list.Put(0, replacement); // replaces objects[3], which goes
        EXPECT_EQ(alive, 3);
        list.Put(0, replacement); // the same object again stays alive
        EXPECT_EQ(alive, 3);
        // The list now holds the replacement, objects[4] and objects[5].
        EXPECT_EQ(list.IndexOf(objects[5]), 2);
        EXPECT_EQ(list.First(), replacement);
        EXPECT_EQ(list.Last(), objects[5]);

        list.Clear();
        EXPECT_EQ(alive, 0);
        // Fills the list again after Clear, so that its destructor has something to free when the
        // block ends.
        list.Add(new TCounted(&alive));
        list.Insert(0, new TCounted(&alive));
    }
    EXPECT_EQ(alive, 0) << "destruction frees what is left";

    {
        // With false the list only refers to its items. They live on the stack here, so freeing
        // them from the list would be an error; they leave the count when the block ends.
        TObjectList list(false);
        TCounted a(&alive), b(&alive);
        list.Add(&a);
        list.Add(&b);
        list.Delete(0);
        list.Clear();
        EXPECT_EQ(alive, 2);
    }
    EXPECT_EQ(alive, 0);
}

// The list must free an object through Free and not with a plain delete, which would skip
// BeforeDestruction and leave "before" out of the log.
TEST(ObjectList, ObjectsFreedThroughFree) {
    struct TTwoPhase : TObject {
        explicit TTwoPhase(std::vector<std::string>* log) : Log(log) {}
        void BeforeDestruction() override { Log->push_back("before"); }
        ~TTwoPhase() override { Log->push_back("gone"); }
        std::vector<std::string>* Log;
    };
    std::vector<std::string> log;
    {
        TObjectList list;
        list.Add(New<TTwoPhase>(&log));
    }
    EXPECT_EQ(log, (std::vector<std::string>{"before", "gone"}));
}

TEST(ThreadList, DuplicatesPolicy) {
    TThreadList list;
    EXPECT_EQ(list.Duplicates.load(), dupIgnore);
    list.Add(P(0x10));
    list.Add(P(0x10));
    // LockList returns the inner list with the lock held, so each call needs its own UnlockList,
    // even when only the count is read.
    EXPECT_EQ(list.LockList()->Count(), 1);
    list.UnlockList();

    list.Duplicates = dupAccept;
    list.Add(P(0x10));
    EXPECT_EQ(list.LockList()->Count(), 2);
    list.UnlockList();

    list.Duplicates = dupError;
    // The first Add succeeds and the second raises, so the value is in the list once afterwards.
    // The message shows the pointer in hex with at least five digits.
    ExpectListError(
        [&] {
            list.Add(P(0x1A2B));
            list.Add(P(0x1A2B));
        },
        "List does not allow duplicates ($01A2B)");

    // Takes out one of the two equal entries. With 0x1A2B removed next, a single 0x10 is left.
    list.Remove(P(0x10));
    list.RemoveItem(P(0x1A2B), FromEnd);
    TList* locked = list.LockList();
    EXPECT_EQ(Values(*locked), (std::vector<std::intptr_t>{0x10}));
    // The lock is re-entrant: the holder may call the list's own operations.
    list.Add(P(0x20));
    list.Clear();
    // The pointer from LockList stays usable after the nested calls, and the lock is still held:
    // their own unlocking ended only their own share of it.
    EXPECT_EQ(locked->Count(), 0);
    list.UnlockList();
}

TEST(ThreadList, ConcurrentAddsLoseNothing) {
    TThreadList list;
    constexpr int kThreads = 4, kPerThread = 2000, kShared = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&list, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each thread has its own block of 2000 values, together 1 to 8000, well below the
                // shared ones at 1000000.
                list.Add(P(1 + t * kPerThread + i));  // own values
                // All threads offer the same hundred values, so looking for a duplicate and adding
                // must happen under one lock; otherwise two threads could both find a value
                // missing and add it.
                list.Add(P(1000000 + (i % kShared))); // contested values, kept once
                if (i % 50 == 0) {
                    TList* locked = list.LockList(); // a reader holding the lock a while
                    // Declared volatile so that the compiler does not drop a value that nothing
                    // uses.
                    volatile int n = locked->Count();
                    (void)n;
                    list.UnlockList();
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    TList* locked = list.LockList();
    // 4 * 2000 own values plus 100 shared ones make 8100. A lost addition lowers the total and a
    // duplicate raises it.
    EXPECT_EQ(locked->Count(), kThreads * kPerThread + kShared);
    std::vector<std::intptr_t> values = Values(*locked);
    list.UnlockList();
    std::sort(values.begin(), values.end());
    // Sorting has brought equal values together, so comparing neighbours finds every duplicate.
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end()) << "no value twice";
}

} // namespace

// The list that keeps two entries in place follows a vector through the same edits: pushes, inserts and
// erases at the front, the middle and the end, across the move to the heap and back to a few entries.
TEST(SmallPtrList, FollowsAVectorThroughGrowthAndEdits) {
    // Only the addresses are used; the integers are never read and need no values.
    int items[64];
    TSmallPtrList<int> list;
    std::vector<int*> model;
    // A fixed seed makes each run repeat the same edits, so a step number from a failure can be
    // reached again.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t AUnder) {
        seed = seed * 1103515245u + 12345u;
        // Uses the upper bits because the low bits of such a generator repeat after a short cycle.
        // AUnder must not be 0, so callers check for an empty model or add 1.
        return (seed >> 16) % AUnder;
    };
    for (int step = 0; step < 4000; ++step) {
        // Of ten draws, 0 to 3 append, 4 and 5 insert, 6 and 7 erase, 8 pops and 9 sometimes
        // clears. Below the limit additions outnumber removals, so the list tends to grow.
        const uint32_t op = next(10);
        int* item = &items[next(64)];
        // Above 40 entries the adding draws erase instead, so the size never passes 41 and keeps
        // moving up and down.
        if (model.size() > 40 && op < 6) {
            const size_t at = next(uint32_t(model.size()));
            list.erase(list.begin() + at);
            model.erase(model.begin() + long(at));
        } else if (op < 4) {
            list.push_back(item);
            model.push_back(item);
        } else if (op < 6) {
            // One more than the size is allowed, as inserting at the end is valid; this also works
            // for an empty list.
            const size_t at = next(uint32_t(model.size() + 1));
            list.insert(list.begin() + at, item);
            model.insert(model.begin() + long(at), item);
        } else if (op < 8 && !model.empty()) {
            const size_t at = next(uint32_t(model.size()));
            // erase must return the position of the entry that moved into the gap, which has the
            // same index, or the end if the last one went.
            EXPECT_EQ(list.erase(list.begin() + at), list.begin() + at);
            model.erase(model.begin() + long(at));
        } else if (op == 8 && !model.empty()) {
            list.pop_back();
            model.pop_back();
        } else if (op == 9 && next(20) == 0) {
            list.clear();
            model.clear();
        }
        // Must come before the comparison below: std::equal reads as many items from the model as
        // the list has, and a longer list would run past the model's end.
        ASSERT_EQ(list.size(), model.size()) << "step " << step;
        ASSERT_TRUE(std::equal(list.begin(), list.end(), model.begin())) << "step " << step;
        if (!model.empty()) {
            ASSERT_EQ(list.front(), model.front());
            ASSERT_EQ(list.back(), model.back());
        }
    }
}
