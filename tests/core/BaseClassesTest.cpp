/*
 * Drives the threaded timer, the hand-off of calls to the main thread, the locked pointer list,
 * the re-entrant section and the component base with real threads and wall-clock time. Most timer
 * tests create a timer, which runs from the start, set its interval, mode and handler, let it tick
 * and then free it with TerminateAndFreeTimer. Under the two main-thread modes a tick runs only
 * when the main thread drains its queue, so the test body has to call CheckSynchronize, mostly
 * through DrainUntil. Handlers capture the test's locals by reference, so a timer has to be gone
 * before those locals leave scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "NetThreadTestSupport.h"
#include "Threads.h"
#include "jovBase_Classes.h"
#include "jovWebSocket_Classes_SyncObjs.h"
#include "jovWebSocket_Helpers.h"

using namespace jov;
using Clock = std::chrono::steady_clock;

namespace {

// What a timer's handler saw, written from whichever thread the tick runs on.
struct TTickLog {
    // Guards the four vectors below, because Add can run on the timer's thread while the test
    // polls Count from the main thread.
    std::mutex Mutex;
    // The four vectors grow together, so index i describes the same tick in each of them.
    std::vector<Clock::time_point> Times;
    std::vector<bool> OnMain;
    std::vector<bool> Executing;
    std::vector<bool> OwnThread;

    // Fills all four vectors under one lock, so once Count reports n ticks, entries 0 to n-1 are
    // complete in each vector. The timer must still exist here, as it is asked about its own
    // state.
    void Add(TjovTimer* timer) {
        std::lock_guard<std::mutex> lock(Mutex);
        Times.push_back(Clock::now());
        OnMain.push_back(IsMainThread());
        Executing.push_back(timer->IsExecuting());
        OwnThread.push_back(timer->IsCurrentThread());
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Times.size();
    }
};

// Runs the main-thread queue the way an event loop would, until pred holds or timeoutMs passed.
bool DrainUntil(const std::function<bool()>& pred, int timeoutMs) {
    // Fixed once on the steady clock, so the limit covers the whole wait and not each round.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0.
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        // Queued and synchronized calls run inside this call, on the caller's thread, so
        // DrainUntil belongs on the main thread. An exception from such a call ends the wait and
        // passes to the caller.
        CheckSynchronize(10);
    }
    return true;
}

// The cast cuts off fractions: 299.9 ms reads as 299. Comparisons with whole steps need some slack
// for that.
int64_t Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Only labels trace output. Anything that is not one of the first two modes reads as
// neSynchronous.
const char* ModeName(TwsNotifyEvent mode) {
    return mode == neNoSync ? "neNoSync" : mode == neAsynchronous ? "neAsynchronous" : "neSynchronous";
}

// Adds nothing of its own; it gives the timer tests a suite name on top of the shared thread
// fixture.
class TimerThreadTest : public TNetThreadFixture {};

} // namespace

TEST_F(TimerThreadTest, TicksAtIntervalRoundedToStepsUnderEachMode) {
    const struct {
        // 100 is already a whole step, while 250 lies between two and three steps and must come
        // out as 300.
        int32_t Interval;
        int64_t Expected; // whole 100 ms steps
    } intervals[] = {{100, 100}, {250, 300}};
    for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
        for (const auto& iv : intervals) {
            SCOPED_TRACE(std::string(ModeName(mode)) + " " + std::to_string(iv.Interval));
            TTickLog log;
            // Taken before the timer exists, so the measured first gap includes thread start-up
            // and cannot come out shorter than the real wait.
            const auto created = Clock::now();
            TjovTimer* timer = New<TjovTimer>();
            // The timer is already running on these defaults, so the assignments below also show
            // that a new interval replaces a wait of a minute that has begun.
            EXPECT_EQ(timer->Interval.load(), 60000);
            EXPECT_EQ(timer->NotifyEvents.load(), neNoSync);
            timer->Interval = iv.Interval;
            timer->NotifyEvents = mode;
            timer->SetOnTimer([&log](TObject* sender) { log.Add(static_cast<TjovTimer*>(sender)); });
            timer->SetEnabled(true); // nothing on a running timer

            // Five ticks give four gaps. At 300 ms they need about 1.5 s, well within the limit.
            // Draining is needed for the two main-thread modes and does no harm under neNoSync.
            ASSERT_TRUE(DrainUntil([&] { return log.Count() >= 5; }, 5000));
            // Takes the pointer by reference and clears it. It has to come before log goes out of
            // scope, since the handler writes into it.
            TerminateAndFreeTimer(timer);
            EXPECT_EQ(timer, nullptr);

            std::lock_guard<std::mutex> lock(log.Mutex);
            // The first tick comes after one interval, not after the default minute. A loaded machine
            // only delays ticks, so the upper bounds look at the shortest gap and leave the first tick
            // a second; the lower bounds show the rounding up to whole steps.
            const int64_t first = Ms(log.Times[0] - created);
            // For 250 the bound is 290, so a timer that ticked after 250 ms without rounding up
            // would fail.
            EXPECT_GE(first, iv.Expected - 10);
            EXPECT_LT(first, iv.Expected + 1000);
            // Ticks at 300, 600, 900, 1200 and 1500 ms give (1500 - 300) / 4 = 300.
            const int64_t average = Ms(log.Times[4] - log.Times[0]) / 4;
            EXPECT_GE(average, iv.Expected - 10);
            // Starting from the average is harmless, because the smallest of the four gaps cannot
            // exceed it.
            int64_t shortest = average;
            for (size_t i = 1; i < 5; ++i)
                shortest = std::min<int64_t>(shortest, Ms(log.Times[i] - log.Times[i - 1]));
            // The limits are 180 and 380 ms, each below the next whole step, so a timer that
            // always waited one step too long would fail.
            EXPECT_LT(shortest, iv.Expected + 80);
            for (size_t i = 0; i < log.Times.size(); ++i) {
                // Only neNoSync runs the handler on the timer's own thread. IsExecuting has to be
                // true in all modes, so it tells about the tick and not about the thread that runs
                // it.
                EXPECT_EQ(log.OnMain[i], mode != neNoSync) << i;
                EXPECT_TRUE(log.Executing[i]) << i;
                EXPECT_EQ(log.OwnThread[i], mode == neNoSync) << i;
            }
        }
    }
}

TEST_F(TimerThreadTest, FreedFromMainThreadWhileTickIsHandedToMainThread) {
    // The main thread is busy (does not drain) while ticks pile up: a synchronized one waits, queued
    // ones wait in the queue. Freeing the timer must return, and none of those ticks may run afterwards.
    for (TwsNotifyEvent mode : {neSynchronous, neAsynchronous}) {
        SCOPED_TRACE(ModeName(mode));
        std::atomic<int> ticks{0};
        TjovTimer* timer = New<TjovTimer>();
        timer->Interval = 100;
        timer->NotifyEvents = mode;
        timer->SetOnTimer([&ticks](TObject*) { ++ticks; });
        // No draining here. Four intervals fit into 450 ms, so a synchronized timer is held at its
        // first hand-off while an asynchronous one can queue several ticks.
        std::this_thread::sleep_for(std::chrono::milliseconds(450));

        const auto start = Clock::now();
        TerminateAndFreeTimer(timer);
        EXPECT_EQ(timer, nullptr);
        // The timer's thread may be waiting for the main thread while the main thread waits for
        // the timer, so the free has to release the pending hand-off instead of blocking on it.
        EXPECT_LT(Ms(Clock::now() - start), 1000);
        // The thread has ended by the time the call returns; it was not merely told to end.
        EXPECT_EQ(GThreadCount().Value(), 0);

        // The first drain since the timer was created: a tick that had survived the free would run
        // now and raise the count.
        CheckSynchronize(50);
        EXPECT_EQ(ticks.load(), 0);
    }
}

TEST_F(TimerThreadTest, FreedFromItsOwnHandlerFreesItselfAfterThePass) {
    for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
        SCOPED_TRACE(ModeName(mode));
        std::atomic<int> ticks{0};
        // Atomic because under neNoSync the handler writes it on the timer's thread.
        std::atomic<bool> returnedAtOnce{false};
        TjovTimer* timer = New<TjovTimer>();
        // The closure copies this pointer, which still leads to the test's own variable, so the
        // handler's free clears that variable and not a copy.
        TjovTimer** slot = &timer;
        timer->Interval = 100;
        timer->NotifyEvents = mode;
        timer->SetOnTimer([&, slot](TObject* sender) {
            ++ticks;
            const auto start = Clock::now();
            TerminateAndFreeTimer(*slot);
            // A free that waited for the current pass would wait for the very handler that called
            // it, so it has to return with the pointer cleared and the object still alive.
            returnedAtOnce = *slot == nullptr && Ms(Clock::now() - start) < 50;
            // The object is still whole while its handler runs.
            EXPECT_TRUE(static_cast<TjovTimer*>(sender)->Terminated());
        });
        // Reading the variable is only safe from the thread that clears it (main, or after the tick).
        ASSERT_TRUE(DrainUntil([&] { return ticks.load() > 0; }, 3000));
        // The count rises at the start of the handler, so a tick seen under neNoSync does not show
        // that the handler is done. The thread count falling to 0 does, and only then is the
        // variable read.
        ASSERT_TRUE(WaitUntil([] { return GThreadCount().Value() == 0; }));
        EXPECT_TRUE(returnedAtOnce.load());
        EXPECT_EQ(timer, nullptr);
        // More than two further intervals, in which a second tick would show up.
        CheckSynchronize(250);
        EXPECT_EQ(ticks.load(), 1);
    }
}

TEST_F(TimerThreadTest, DisablingMidIntervalEndsWithinAStepWithoutATick) {
    std::atomic<int> ticks{0};
    TjovTimer* timer = New<TjovTimer>();
    timer->Interval = 1000;
    timer->SetOnTimer([&ticks](TObject*) { ++ticks; });
    // 350 ms is well inside the interval and between two steps of 100 ms, so the next step, where
    // the stop is noticed, is about 50 ms away.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    const auto start = Clock::now();
    timer->SetEnabled(false);
    EXPECT_FALSE(timer->Enabled());
    // The 2000 ms only end a failed wait; the limit that counts is the 100 ms below, one step.
    ASSERT_TRUE(WaitUntil([&] { return timer->Finished(); }, 2000));
    EXPECT_LT(Ms(Clock::now() - start), 100);
    // A disabled timer stays stopped.
    timer->SetEnabled(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ticks.load(), 0);
    TerminateAndFreeTimer(timer);
    EXPECT_EQ(timer, nullptr);
}

TEST_F(TimerThreadTest, HandlerExceptionsAreReportedOrSwallowedAndTicksGoOn) {
    for (bool withHandler : {true, false}) {
        SCOPED_TRACE(withHandler ? "with OnException" : "without OnException");
        std::atomic<int> ticks{0};
        std::mutex mutex;
        std::vector<std::string> reported;
        std::atomic<bool> executingInReport{false};
        TjovTimer* timer = New<TjovTimer>();
        timer->Interval = 100;
        timer->SetOnTimer([&ticks](TObject*) {
            ++ticks;
            // Thrown on each tick, after the count has gone up, so reaching three ticks shows that
            // the loop survives its handler's exceptions.
            throw Exception("tick failed");
        });
        if (withHandler)
            timer->SetOnException([&](TObject* sender, const std::exception& e) {
                executingInReport = static_cast<TjovTimer*>(sender)->IsExecuting();
                std::lock_guard<std::mutex> lock(mutex);
                reported.push_back(e.what());
            });
        ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= 3; }, 3000));
        EXPECT_FALSE(timer->Finished());
        TerminateAndFreeTimer(timer);
        // Locked only after the free: a report on the timer's thread needs this mutex, and holding
        // it while that thread is being ended could block both.
        std::lock_guard<std::mutex> lock(mutex);
        if (withHandler) {
            // Two and not three: the count rises before the throw, so at the third tick only the
            // first two reports are certain to have been made.
            ASSERT_GE(reported.size(), 2u);
            EXPECT_EQ(reported[0], "tick failed");
            EXPECT_TRUE(executingInReport.load());
        } else {
            EXPECT_TRUE(reported.empty());
        }
    }
}

// A handler's exception without OnException belongs to the main thread under both main-thread modes: it
// comes out of the main thread's queue (where an event loop reports it), not lost on the timer thread.
TEST_F(TimerThreadTest, UnhandledTickExceptionReachesTheMainThreadUnderBothSyncModes) {
    for (TwsNotifyEvent mode : {neAsynchronous, neSynchronous}) {
        SCOPED_TRACE(ModeName(mode));
        std::atomic<int> ticks{0};
        TjovTimer* timer = New<TjovTimer>();
        // With the mode set before the short interval, no tick comes due under the default
        // neNoSync.
        timer->NotifyEvents = mode;
        timer->Interval = 100;
        timer->SetOnTimer([&ticks](TObject*) {
            ++ticks;
            throw Exception("tick failed on main");
        });
        std::vector<std::string> raisedOnMain;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // Drained by hand and not with DrainUntil, which the first exception would end. Waiting
        // for two shows that the queue goes on after one call has raised.
        while (raisedOnMain.size() < 2 && Clock::now() < deadline) {
            try {
                CheckSynchronize(10);
            } catch (const std::exception& e) {
                raisedOnMain.push_back(e.what());
            }
        }
        TerminateAndFreeTimer(timer);
        // Whatever the last tick queued before the timer went is drained here.
        for (int i = 0; i < 5; ++i) {
            // A leftover tick throws the same exception, which would fail the test if it escaped.
            // Each call lets out one exception at most, hence several rounds.
            try {
                CheckSynchronize(0);
            } catch (const std::exception&) {
            }
        }
        ASSERT_GE(raisedOnMain.size(), 2u);
        EXPECT_EQ(raisedOnMain[0], "tick failed on main");
        EXPECT_GE(ticks.load(), 2);
    }
}

TEST_F(TimerThreadTest, NonPositiveIntervalNeitherTicksNorSpins) {
    for (int32_t interval : {0, -100}) {
        SCOPED_TRACE(interval);
        std::atomic<int> ticks{0};
        TjovTimer* timer = New<TjovTimer>();
        timer->Interval = interval;
        timer->SetOnTimer([&ticks](TObject*) { ++ticks; });
        timespec cpu0{}, cpu1{};
        // Process CPU time covers all threads, so a timer thread that spins is seen while this one
        // sleeps.
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
        // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
        const double cpuMs = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
        EXPECT_EQ(ticks.load(), 0);
        // A spinning thread would use up to about 400 ms in this time.
        EXPECT_LT(cpuMs, 100.0);
        // A positive interval set later takes effect.
        timer->Interval = 100;
        EXPECT_TRUE(WaitUntil([&] { return ticks.load() > 0; }, 2000));
        TerminateAndFreeTimer(timer);
    }
}

TEST_F(TimerThreadTest, ThreadIdIsRecordedByTheRunningThread) {
    // Zero means that no tick has been recorded yet.
    std::atomic<TThreadID> seen{0};
    std::atomic<bool> own{false};
    std::string name; // written before seen is set
    TjovTimer* timer = New<TjovTimer>();
    timer->Interval = 100;
    timer->SetOnTimer([&](TObject* sender) {
        // Only the first tick writes. A later one would change name while the test reads it.
        if (seen.load() != 0) return;
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        own = static_cast<TjovTimer*>(sender)->IsCurrentThread();
        // Stored last: whoever sees a nonzero id also sees the name and own written before it.
        seen = GetCurrentThreadId();
    });
    ASSERT_TRUE(WaitUntil([&] { return seen.load() != 0; }));
    EXPECT_EQ(timer->ThreadId(), seen.load());
    EXPECT_NE(timer->ThreadId(), GetCurrentThreadId());
    EXPECT_TRUE(own.load());
    EXPECT_EQ(name, "TjovTimer");
    EXPECT_FALSE(timer->IsCurrentThread());
    // The flag has to drop between ticks, so the check waits for a pause instead of looking once.
    EXPECT_TRUE(WaitUntil([&] { return !timer->IsExecuting(); }));
    TerminateAndFreeTimer(timer);
}

TEST(JovMainThreadHandOff, QueueAndSynchronizeMethod) {
    // On the main thread both run at once.
    int runs = 0;
    QueueMethod([&runs] { ++runs; });
    EXPECT_EQ(runs, 1);
    SynchronizeMethod([&runs] { ++runs; });
    EXPECT_EQ(runs, 2);

    // From another thread: Queue returns before the call ran (the main thread does not drain until it
    // has), Synchronize only after the main thread ran it.
    std::atomic<bool> queuedRan{false}, queueReturned{false}, ranBeforeReturn{false};
    std::atomic<bool> syncRan{false}, syncWaited{false}, done{false};
    std::thread worker([&] {
        QueueMethod([&] { queuedRan = true; });
        // Meaningful only while the main thread leaves its queue alone, which the SpinUntil below
        // has to ensure.
        ranBeforeReturn = queuedRan.load();
        queueReturned = true;
        SynchronizeMethod([&] { syncRan = IsMainThread(); });
        syncWaited = syncRan.load();
        done = true;
    });
    EXPECT_TRUE(SpinUntil([&] { return queueReturned.load(); }, 3000));
    EXPECT_FALSE(ranBeforeReturn.load());
    EXPECT_TRUE(DrainUntil([&] { return done.load(); }, 3000));
    // Joined only after the drain, because a main thread blocked in join could not run the
    // synchronized call the worker waits for.
    worker.join();
    EXPECT_TRUE(queuedRan.load());
    EXPECT_TRUE(syncWaited.load());
}

TEST(JovThreadListTest, DuplicatesPolicy) {
    int a = 0, b = 0;
    const struct {
        TDuplicates Policy;
        // The items left after adding a, b and a again: 2 when the repeat is dropped or refused, 3
        // when it is kept.
        int Count;
        bool Raises;
    } cases[] = {{dupIgnore, 2, false}, {dupAccept, 3, false}, {dupError, 2, true}};
    for (const auto& c : cases) {
        TOwned<TjovThreadList> list(New<TjovThreadList>());
        EXPECT_EQ(list->Duplicates.load(), dupIgnore);
        list->Duplicates = c.Policy;
        EXPECT_TRUE(list->IsEmpty());
        list->Add(&a);
        list->AddKey(&b, "key");
        if (c.Raises) {
            try {
                list->Add(&a);
                ADD_FAILURE() << "duplicate accepted";
            } catch (const EListError& e) {
                // Searching backwards from position 0 can match only at the very start, so this is
                // a prefix test; the rest of the message is left open.
                EXPECT_EQ(std::string(e.what()).rfind("List does not allow duplicates ($0", 0), 0u)
                    << e.what();
            }
        } else {
            list->Add(&a);
        }
        // The inner list is handed out with the lock held, so it may be used only until
        // UnlockList. After dupError the count also shows that the refused item left no trace.
        TList* items = list->LockList();
        EXPECT_EQ(items->Count(), c.Count) << c.Policy;
        list->UnlockList();
        EXPECT_FALSE(list->IsEmpty());
    }
}

TEST(JovThreadListTest, RemoveDeleteClearAndKeys) {
    int a = 0, b = 0, c = 0;
    TOwned<TjovThreadList> list(New<TjovThreadList>());
    list->Duplicates = dupAccept;
    for (void* p : {(void*)&a, (void*)&b, (void*)&a, (void*)&c})
        list->Add(p);
    // From a, b, a, c this takes the later a and leaves a, b, c; a search from the front would
    // leave b, a, c.
    list->RemoveItem(&a, FromEnd);
    {
        TList* items = list->LockList();
        ASSERT_EQ(items->Count(), 3);
        EXPECT_EQ(items->Items(0), &a);
        EXPECT_EQ(items->Items(2), &c);
        list->UnlockList();
    }
    // Takes the remaining a, so b moves to index 0 for the next call.
    list->Remove(&a);
    list->DeleteKey(0, "ignored"); // b
    TList* items = list->LockList();
    ASSERT_EQ(items->Count(), 1);
    EXPECT_EQ(items->Items(0), &c);
    list->UnlockList();
    EXPECT_THROW(list->Delete(5), EListError);
    // Keys are not kept: a lookup gives null, and the request for another list type leaves the
    // type as it was.
    EXPECT_EQ(list->GetValue("any"), nullptr);
    list->SetListType(tdlOnlyDictionary);
    EXPECT_EQ(list->ListType(), tdlOnlyThread);
    list->Clear();
    EXPECT_TRUE(list->IsEmpty());
}

TEST(JovThreadListTest, ConcurrentThreadAddsAndLockedIteration) {
    // The holder of LockList may call the list's own operations (re-entrant), and other threads wait.
    TOwned<TjovThreadList> list(New<TjovThreadList>());
    list->Duplicates = dupAccept;
    // Each thread adds the addresses of its own 1000 elements; the values themselves are not used.
    std::vector<int> values(4000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                list->Add(&values[t * 1000 + i]);
                if (i % 100 == 0) (void)list->IsEmpty();
            }
        });
    for (int round = 0; round < 20; ++round) {
        TList* items = list->LockList();
        const int before = items->Count();
        // The other threads are locked out, so the count moves by exactly this one. The address
        // may be in the list already, which dupAccept permits; Remove then takes one of the equal
        // entries, no matter which.
        list->Add(&values[0]);
        EXPECT_EQ(items->Count(), before + 1);
        list->Remove(&values[0]);
        list->UnlockList();
    }
    for (auto& th : threads)
        th.join();
    TList* items = list->LockList();
    // Four threads times 1000; each round of the loop above added one entry and removed one.
    EXPECT_EQ(items->Count(), 4000);
    list->UnlockList();
}

TEST(JovCriticalSectionThread, ReentrantAndTryAcquireFromAnotherThread) {
    TjovCriticalSection section;
    section.Acquire();
    EXPECT_TRUE(section.TryAcquire()); // same thread: re-entrant
    bool otherGot = true;
    // Joined in the same statement, so the plain bool is read only after the thread has written
    // it.
    std::thread([&] { otherGot = section.TryAcquire(); }).join();
    EXPECT_FALSE(otherGot);
    // Two acquisitions need two releases; after one the section would still be held by this
    // thread.
    section.Release();
    section.Release();
    std::thread([&] {
        otherGot = section.TryAcquire();
        // Released by the thread that acquired it, as ownership belongs to the thread.
        if (otherGot) section.Release();
    }).join();
    EXPECT_TRUE(otherGot);
}

TEST(JovComponentBase, VersionAndState) {
    TOwned<TjovComponent_Base> owner(New<TjovComponent_Base>(nullptr));
    TjovComponent_Base* child = New<TjovComponent_Base>(owner.get());
    EXPECT_EQ(child->Version(), "4.4.8");
    EXPECT_FALSE(child->IsDesigning());
    EXPECT_FALSE(child->IsLoading());
    EXPECT_FALSE(child->IsDestroying());
    // Called on the owner only; the child has to report it as well.
    owner->Destroying();
    EXPECT_TRUE(child->IsDestroying());
}
