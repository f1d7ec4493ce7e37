/*
 * Checks lock-guarded integer, boolean and pointer-list classes, first from one thread to fix
 * return values and order, then from several threads at once to show that no step or item gets
 * lost. The list tests store addresses of static ints as opaque items and read them back through a
 * helper that copies under the lock. The object-list tests store heap objects that log their id
 * when destroyed, so freeing order and ownership can be compared as a plain vector of ids.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <set>
#include <thread>
#include <vector>

#include "jovNetThreadSafe.h"

using namespace jov;

namespace {

// A step must hand back the start value and leave After behind: Decrement(7) on 5 returns 5 and
// leaves -2. The last two rows fix the behaviour at the limits, where a step wraps from INT32_MAX
// to INT32_MIN and back instead of raising.
TEST(NetThreadSafeValueTest, IntegerStepsReturnTheValueBeforeTheChange) {
    struct TCase {
        int32_t Start;
        // Lambdas without captures convert to this plain function pointer, so a row can carry its
        // own call.
        int32_t (*Step)(TNetThreadSafeInteger&);
        int32_t After;
    };
    const TCase cases[] = {
        {5, [](TNetThreadSafeInteger& v) { return v.Increment(); }, 6},
        {5, [](TNetThreadSafeInteger& v) { return v.Increment(10); }, 15},
        {5, [](TNetThreadSafeInteger& v) { return v.Decrement(); }, 4},
        {5, [](TNetThreadSafeInteger& v) { return v.Decrement(7); }, -2},
        {INT32_MAX, [](TNetThreadSafeInteger& v) { return v.Increment(); }, INT32_MIN},
        {INT32_MIN, [](TNetThreadSafeInteger& v) { return v.Decrement(); }, INT32_MAX},
    };
    for (const TCase& c : cases) {
        TNetThreadSafeInteger value;
        value.SetValue(c.Start);
        EXPECT_EQ(c.Step(value), c.Start);
        EXPECT_EQ(value.Value(), c.After);
    }
}

// Unlike the integer steps, Toggle returns the value after the change. A new flag starts as false,
// so the first Toggle returns true.
TEST(NetThreadSafeValueTest, BooleanToggleReturnsTheNewValue) {
    TNetThreadSafeBoolean flag;
    EXPECT_FALSE(flag.Value());
    EXPECT_TRUE(flag.Toggle());
    EXPECT_TRUE(flag.Value());
    EXPECT_FALSE(flag.Toggle());
    flag.SetValue(true);
    EXPECT_TRUE(flag.Value());
}

TEST(NetThreadSafeValueTest, ConcurrentStepsLoseNothing) {
    constexpr int kThreads = 6, kSteps = 20000;
    TNetThreadSafeInteger counter;
    TNetThreadSafeBoolean flag;
    std::vector<std::thread> threads;
    // Even-numbered threads add 3 and odd ones subtract 1, so the two kinds of step compete for
    // the same counter.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSteps; ++i) {
                if (t % 2 == 0) {
                    counter.Increment(3);
                } else {
                    counter.Decrement();
                }
                flag.Toggle();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Three threads add 3 and three subtract 1, 20000 times each: 180000 - 60000 = 120000. A
    // single lost update would change the sum.
    EXPECT_EQ(counter.Value(), kThreads / 2 * kSteps * 3 - kThreads / 2 * kSteps);
    // An even number of toggles leaves the start value.
    EXPECT_FALSE(flag.Value());
}

TEST(NetThreadSafeValueTest, LockIsHeldAcrossSteps) {
    TNetThreadSafeInteger value;
    // The lock is taken before the other thread exists, so that thread cannot get its step in
    // first.
    value.Lock();
    std::atomic<bool> stepped{false};
    std::thread other([&] {
        value.Increment();
        stepped = true;
    });
    // Leaves the other thread time to reach Increment and block there. If it starts late, stepped
    // is still false, so a slow machine does not fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(stepped.load()) << "another thread changed the value under the lock";
    // Re-entrant: the holder steps on.
    EXPECT_EQ(value.Increment(), 0);
    // Must come before the join: the other thread needs the lock to finish its step. The two
    // increments together then give 2.
    value.Unlock();
    other.join();
    EXPECT_EQ(value.Value(), 2);
}

// The values of these ints are not used; their addresses serve as three distinct items. They must
// not be null, because Pop and Pull return nullptr for an empty list.
int gA, gB, gC;
void* const A = &gA;
void* const B = &gB;
void* const C = &gC;

TEST(NetThreadSafeListTest, PopTakesTheLastAndPullTheFirst) {
    TNetThreadSafeList list;
    EXPECT_EQ(list.Pop(), nullptr);
    EXPECT_EQ(list.Pull(), nullptr);
    EXPECT_TRUE(list.IsEmpty());
    list.Add(A);
    list.Add(B);
    list.Add(C);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_TRUE(list.IsCountLessThan(4));
    EXPECT_FALSE(list.IsCountLessThan(3));
    // With A, B, C in the list, Pop removes C from the end, and the two Pulls then take A and B
    // from the front.
    EXPECT_EQ(list.Pop(), C);
    EXPECT_EQ(list.Pull(), A);
    EXPECT_EQ(list.Pull(), B);
    EXPECT_TRUE(list.IsEmpty());
}

// The static forms take a pointer and treat null as a list of zero items, so a caller need not
// test it first: 0 is less than 1.
TEST(NetThreadSafeListTest, AbsentListCountsAsEmpty) {
    EXPECT_TRUE(TNetThreadSafeList::IsCountLessThan(nullptr, 1));
    EXPECT_TRUE(TNetThreadSafeList::IsEmpty(nullptr));
    TNetThreadSafeList list;
    list.Add(A);
    EXPECT_FALSE(TNetThreadSafeList::IsEmpty(&list));
    EXPECT_TRUE(TNetThreadSafeList::IsCountLessThan(&list, 2));
}

// Copies the items while the lock is held and returns the copy, so callers compare without holding
// the lock. The pointer from LockList must not be used after UnlockList.
std::vector<void*> ItemsOf(TThreadList& list) {
    TList* items = list.LockList();
    std::vector<void*> result(items->begin(), items->end());
    list.UnlockList();
    return result;
}

TEST(NetThreadSafeListTest, AssignReplacesWithTheSourceItemsInOrder) {
    TList plain;
    // Room for 16 with two items in use, so the later capacity check can tell that Assign takes
    // over the capacity and not just the items.
    plain.SetCapacity(16);
    plain.Add(B);
    plain.Add(A);
    TNetThreadSafeList list;
    list.Add(C);
    list.Assign(&plain);
    EXPECT_EQ(ItemsOf(list), (std::vector<void*>{B, A}));
    // LockList inside the expression takes the lock, so the UnlockList that follows belongs to it.
    EXPECT_EQ(list.LockList()->Capacity(), 16);
    list.UnlockList();

    TThreadList locked;
    locked.Add(C);
    locked.Add(B);
    list.Assign(&locked);
    EXPECT_EQ(ItemsOf(list), (std::vector<void*>{C, B}));
    EXPECT_EQ(ItemsOf(locked), (std::vector<void*>{C, B}));
}

TEST(NetThreadSafeListTest, AssignToItselfKeepsTheItems) {
    TNetThreadSafeList list;
    list.Add(A);
    list.Add(B);
    // The cast selects the overload for a locked list. An Assign that emptied its target before
    // reading the source would lose both items here.
    list.Assign(static_cast<TThreadList*>(&list));
    EXPECT_EQ(ItemsOf(list), (std::vector<void*>{A, B}));
    // The same self-assignment through the inner TList; the lock stays held so that the pointer
    // remains valid during the call.
    TList* own = list.LockList();
    list.Assign(own);
    list.UnlockList();
    EXPECT_EQ(ItemsOf(list), (std::vector<void*>{A, B}));
}

// The threads use the two lists in opposite roles. If each held its target's lock while waiting
// for the source's, both could wait for good, and the joins below would not return.
TEST(NetThreadSafeListTest, ListsAssignedToEachOtherFromTwoThreadsDoNotDeadlock) {
    TNetThreadSafeList one, two;
    one.Add(A);
    two.Add(B);
    std::thread first([&] {
        for (int i = 0; i < 5000; ++i)
            one.Assign(static_cast<TThreadList*>(&two));
    });
    std::thread second([&] {
        for (int i = 0; i < 5000; ++i)
            two.Assign(static_cast<TThreadList*>(&one));
    });
    first.join();
    second.join();
    // Whatever the interleaving, an assignment replaces one item with one item, so both counts
    // stay 1. Which pointer ends up where depends on timing and is not checked.
    EXPECT_EQ(one.Count(), 1);
    EXPECT_EQ(two.Count(), 1);
}

TEST(NetThreadSafeListTest, ConcurrentProducersAndConsumersLoseNothing) {
    constexpr int kProducers = 3, kItems = 5000;
    // Sized once and not resized, so the element addresses stay valid and distinct while they
    // serve as items.
    std::vector<int> values(kProducers * kItems);
    TNetThreadSafeList list;
    std::atomic<int> produced{0};
    std::vector<std::thread> threads;
    // One vector per consumer, so collecting needs no further lock.
    std::vector<std::vector<void*>> taken(3);
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) {
                list.Add(&values[static_cast<size_t>(p * kItems + i)]);
                // Counted after Add: once produced reaches 15000, the last item is already in the
                // list.
                ++produced;
            }
        });
    }
    for (int c = 0; c < 3; ++c) {
        threads.emplace_back([&, c] {
            // A null item may just mean that the producers are behind. A consumer therefore leaves
            // only when all 15000 items were added and the list is empty, and otherwise yields and
            // tries again.
            for (;;) {
                void* item = c == 0 ? list.Pop() : list.Pull();
                if (item) {
                    taken[static_cast<size_t>(c)].push_back(item);
                } else if (produced.load() == kProducers * kItems && list.IsEmpty()) {
                    break;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // The total reveals lost items; the set merges equal pointers, so a smaller set reveals an
    // item handed out twice.
    std::set<void*> all;
    size_t total = 0;
    for (auto& part : taken) {
        total += part.size();
        all.insert(part.begin(), part.end());
    }
    EXPECT_EQ(total, values.size());
    EXPECT_EQ(all.size(), values.size()) << "an item came out twice";
}

// Writes its id to a shared log when destroyed. Given a home list, it also removes itself from
// that list in its destructor, which changes the list while the list is freeing it. It keeps a
// reference to the log, so the log must outlive it.
class TLoggedObject : public TObject {
public:
    TLoggedObject(int id, std::vector<int>& log, TNetThreadSafeObjectList* home = nullptr)
        : FId(id), FLog(log), FHome(home) {}
    ~TLoggedObject() override {
        // Some owners drop their entry themselves when they go.
        if (FHome) FHome->Remove(this);
        FLog.push_back(FId);
    }

private:
    int FId;
    std::vector<int>& FLog;
    TNetThreadSafeObjectList* FHome;
};

TEST(NetThreadSafeObjectListTest, ClearAndFreeFreesInIndexOrder) {
    std::vector<int> freed;
    TNetThreadSafeObjectList list;
    for (int i = 1; i <= 3; ++i)
        list.Add(new TLoggedObject(i, freed));
    list.ClearAndFree();
    EXPECT_EQ(freed, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(list.IsEmpty());
}

// Each destructor calls Remove on the list being cleared. A simple walk by index would skip
// objects: once 1 is freed and removed, index 1 holds 3, not 2. The log must still show four ids
// in order, each once.
TEST(NetThreadSafeObjectListTest, ObjectsThatRemoveThemselvesWhileFreedAreAllFreedOnce) {
    std::vector<int> freed;
    TNetThreadSafeObjectList list;
    for (int i = 1; i <= 4; ++i)
        list.Add(new TLoggedObject(i, freed, &list));
    list.ClearAndFree();
    EXPECT_EQ(freed, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(list.IsEmpty());
}

TEST(NetThreadSafeObjectListTest, DestroyFreesTheObjectsOnlyWhenItOwnsThem) {
    std::vector<int> freed;
    // Outlives the first list, which does not own its objects, and goes into the second one, which
    // does. A double free or a leak would show in the log of ids.
    auto* kept = new TLoggedObject(1, freed);
    {
        TNetThreadSafeObjectList list;
        EXPECT_FALSE(list.OwnsObjects);
        list.Add(kept);
    }
    EXPECT_TRUE(freed.empty());
    {
        TNetThreadSafeObjectList list;
        list.OwnsObjects = true;
        list.Add(kept);
        list.Add(new TLoggedObject(2, freed));
    }
    EXPECT_EQ(freed, (std::vector<int>{1, 2}));
}

} // namespace
