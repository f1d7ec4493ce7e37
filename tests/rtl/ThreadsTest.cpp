/*
 * Exercises TThread and the queue through which other threads hand work to the main thread. Test
 * bodies run on the main thread, so calls passed to Queue, ForceQueue or Synchronize by a worker
 * wait until the test runs CheckSynchronize or a wait that drains the queue, such as WaitFor or
 * WaitWhileDraining. TFnThread takes its Execute as a function, which lets each test write its
 * worker in place. Workers report through atomics, or through plain variables that are read after
 * a wait or touched on the main thread. The queue and the wake hook outlive a test, so the fixture
 * resets both.
 */
#include "Threads.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "Watchdog.h"

using namespace jov;
using namespace std::chrono_literals;

namespace {

// A thread whose Execute is a function given to it.
class TFnThread : public TThread {
public:
    using Body = std::function<void(TFnThread&)>;
    // With suspended true the thread does not run before Start, which leaves time to set
    // FreeOnTerminate, OnTerminate or StackSize. The flag lets a test see the destruction of a
    // thread that it does not free itself.
    TFnThread(bool suspended, Body body, std::atomic<bool>* destroyed = nullptr)
        : TThread(suspended), FBody(std::move(body)), FDestroyed(destroyed) {}
    // The flag goes up at the beginning of destruction, before FBody and the TThread part are
    // taken down.
    ~TFnThread() override {
        if (FDestroyed) *FDestroyed = true;
    }
    using TThread::CheckSuspended;
    // Atomic because the hook can run on the thread that calls Terminate while the worker reads
    // the count.
    std::atomic<int> TerminatedSetCalls{0};

protected:
    void Execute() override { FBody(*this); }
    void TerminatedSet() override { ++TerminatedSetCalls; }

private:
    // Lives as long as the thread object, and with it whatever the function has captured.
    Body FBody;
    // Not owned, may be null, and must outlive the thread object.
    std::atomic<bool>* FDestroyed;
};

// Runs the main-thread queue until pred holds; false after timeoutMs.
bool PumpUntil(const std::function<bool()>& pred, uint32_t timeoutMs = 5000) {
    return WaitWhileDraining(pred, timeoutMs);
}

class ThreadsTest : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so the 30 seconds start afresh with each one.
    TTestWatchdog FWatchdog{std::chrono::seconds(30)};
    void TearDown() override {
        // A hook set by a test captures that test's locals, which no longer exist at this point.
        // It is removed before the drain, because calls run there may queue more work and would
        // wake through it.
        SetWakeMainThread(nullptr);
        // One drain runs just the calls present when it starts, so it is repeated until nothing
        // was run. Calls left over would otherwise run in the middle of the next test.
        while (CheckSynchronize()) {
        }
    }
};

} // namespace

TEST_F(ThreadsTest, MainThreadIsTheThreadOfMain) {
    EXPECT_TRUE(IsMainThread());
    EXPECT_EQ(MainThreadID(), GetCurrentThreadId());
    // On Linux the first thread of a process has the process id as its thread id.
    EXPECT_EQ(MainThreadID(), static_cast<TThreadID>(::getpid()));
    // The main thread was not started through TThread, so there is no object to return for it.
    EXPECT_EQ(TThread::CurrentThread(), nullptr);

    std::atomic<bool> workerIsMain{true};
    std::atomic<TThreadID> workerId{0};
    std::atomic<TThread*> seenSelf{nullptr};
    TOwned<TFnThread> t(New<TFnThread>(false, [&](TFnThread& self) {
        workerIsMain = IsMainThread();
        workerId = GetCurrentThreadId();
        seenSelf = TThread::CurrentThread();
        (void)self;
    }));
    // The worker writes to locals captured by reference, so it must have ended before they are
    // read.
    t->WaitFor();
    EXPECT_FALSE(workerIsMain);
    EXPECT_EQ(workerId.load(), t->ThreadID());
    EXPECT_NE(workerId.load(), MainThreadID());
    EXPECT_EQ(seenSelf.load(), t.get());

    // Another thread may take the role (a program whose loop runs elsewhere); give it back afterwards.
    std::thread other([] {
        // The role goes to whichever thread calls this, with no handover by the previous holder.
        SetMainThreadId();
        EXPECT_TRUE(IsMainThread());
    });
    other.join();
    // The role is still with the thread that has just ended, so until it is claimed again no
    // running thread holds it. The fixture's TearDown depends on getting it back, since
    // CheckSynchronize raises on other threads.
    EXPECT_FALSE(IsMainThread());
    SetMainThreadId();
    EXPECT_TRUE(IsMainThread());
}

// How each way of handing work to the main thread behaves, called from the main thread or a worker.
TEST_F(ThreadsTest, QueueForceQueueAndSynchronizeTable) {
    enum Kind { kQueue, kForceQueue, kSynchronize };
    struct Case {
        const char* name;
        Kind kind;
        bool fromMain;
        bool ranBeforeReturn; // the call had run when Queue/Synchronize returned
    };
    const Case cases[] = {
        {"Queue on main", kQueue, true, true},
        {"ForceQueue on main", kForceQueue, true, false},
        {"Synchronize on main", kSynchronize, true, true},
        {"Queue from worker", kQueue, false, false},
        {"ForceQueue from worker", kForceQueue, false, false},
        {"Synchronize from worker", kSynchronize, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> ran{false}, ranOnMain{false}, returned{false}, ranBeforeReturn{false};
        auto fn = [&] {
            // Stored before ran, so whoever sees ran set can rely on this value too.
            ranOnMain = IsMainThread();
            ran = true;
        };
        auto call = [&] {
            switch (c.kind) {
            case kQueue:
                TThread::Queue(nullptr, fn);
                break;
            case kForceQueue:
                TThread::ForceQueue(nullptr, fn);
                break;
            case kSynchronize:
                TThread::Synchronize(fn);
                break;
            }
            // Taken straight after the handover and before returned is set, so a call that runs
            // later cannot alter the answer.
            ranBeforeReturn = ran.load();
            returned = true;
        };
        if (c.fromMain) {
            call();
            EXPECT_EQ(ranBeforeReturn.load(), c.ranBeforeReturn);
            // A call that has already run meets the condition at once; the one from ForceQueue
            // still waits in the queue and is run here.
            EXPECT_TRUE(PumpUntil([&] { return ran.load(); }));
        } else {
            TOwned<TFnThread> t(New<TFnThread>(false, [&](TFnThread&) { call(); }));
            if (c.kind == kSynchronize) {
                // The worker stays blocked while the main thread does not run the queue.
                std::this_thread::sleep_for(50ms);
                EXPECT_FALSE(returned.load());
                EXPECT_FALSE(ran.load());
            } else {
                // Wait without running the queue: the call must not need the main thread to return.
                auto until = std::chrono::steady_clock::now() + 5s;
                while (!returned && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(1ms);
                EXPECT_TRUE(returned.load());
                EXPECT_FALSE(ran.load());
            }
            // For Synchronize this is what releases the worker. True means that at least one call
            // was run within the 5 seconds.
            EXPECT_TRUE(CheckSynchronize(5000));
            // Synchronize lets the worker go on as soon as its call has run, and the worker still
            // has to store ranBeforeReturn afterwards. Reading that flag must wait for the
            // thread's end.
            t->WaitFor();
            EXPECT_TRUE(ran.load());
            EXPECT_EQ(ranBeforeReturn.load(), c.ranBeforeReturn);
        }
        EXPECT_TRUE(ranOnMain.load());
    }
}

TEST_F(ThreadsTest, CallsOfEachWorkerRunInTheirOrder) {
    constexpr int kWorkers = 4;
    constexpr int kItems = 300;
    std::vector<std::pair<int, int>> seen; // touched on the main thread only
    std::vector<TOwned<TFnThread>> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back(New<TFnThread>(false, [w, &seen](TFnThread&) {
            for (int i = 0; i < kItems; ++i) {
                // The worker number and the index are captured by value, because the loop has
                // moved on by the time a queued item runs.
                auto item = [w, i, &seen] { seen.emplace_back(w, i); };
                // Mixing in waiting calls must not reorder them against the queued ones.
                if (i % 50 == 49) {
                    TThread::Synchronize(item);
                } else {
                    TThread::Queue(nullptr, item);
                }
            }
        }));
    }
    ASSERT_TRUE(PumpUntil([&] { return seen.size() == size_t(kWorkers * kItems); }));
    for (auto& w : workers)
        w->WaitFor();
    // Holds the index expected next from each worker. Workers may interleave freely, so (0,0),
    // (1,0), (0,1) passes, but an item lost, doubled or out of order breaks the count for its
    // worker.
    std::vector<int> next(kWorkers, 0);
    for (auto [w, i] : seen) {
        ASSERT_EQ(i, next[w]) << "worker " << w;
        ++next[w];
    }
}

TEST_F(ThreadsTest, CheckSynchronizeRunsOnlyWhatWasQueuedWhenCalled) {
    TObject owner;
    std::vector<int> order;
    int rearms = 0;
    // ForceQueue is needed here: on the main thread Queue runs its function at once, and this one
    // would call itself without end. A named std::function is used because a lambda cannot refer
    // to itself by name.
    std::function<void()> rearm = [&] {
        ++rearms;
        TThread::ForceQueue(&owner, rearm);
    };
    TThread::ForceQueue(nullptr, [&] { order.push_back(1); });
    TThread::ForceQueue(&owner, rearm);
    TThread::ForceQueue(nullptr, [&] { order.push_back(2); });
    // A call that queues another one does not keep the drain going.
    EXPECT_TRUE(CheckSynchronize());
    // The first drain takes 1, rearm and 2. The call that rearm adds meanwhile is left for the
    // second drain, so rearms goes to 1 and then to 2.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(rearms, 1);
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_EQ(rearms, 2);
    // The call queues itself again each time it runs, so the loop in TearDown would never find the
    // queue empty. Taking it out by its owner ends the chain.
    TThread::RemoveQueuedEvents(&owner);
    EXPECT_FALSE(CheckSynchronize());
}

TEST_F(ThreadsTest, CheckSynchronizeWaitsForWorkUpToItsTimeout) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(CheckSynchronize(60));
    // The limit leaves 5 ms of slack below the 60 asked for.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms);

    std::atomic<bool> ran{false};
    TOwned<TFnThread> t(New<TFnThread>(false, [&](TFnThread&) {
        std::this_thread::sleep_for(20ms);
        TThread::Queue(nullptr, [&] { ran = true; });
    }));
    // The queue is empty at first, and the work arrives after about 20 ms. The 10 seconds are an
    // upper limit for a slow machine, not an expected delay.
    EXPECT_TRUE(CheckSynchronize(10000));
    EXPECT_TRUE(ran.load());
    t->WaitFor();
}

TEST_F(ThreadsTest, CheckSynchronizeOffTheMainThreadRaises) {
    std::atomic<bool> raised{false};
    TOwned<TFnThread> t(New<TFnThread>(false, [&](TFnThread&) {
        try {
            // Caught inside the worker, since an exception that leaves Execute would be stored in
            // the thread instead of being seen here.
            CheckSynchronize();
        } catch (const EThread&) {
            raised = true;
        }
    }));
    t->WaitFor();
    EXPECT_TRUE(raised.load());
}

TEST_F(ThreadsTest, WakeHookIsCalledForQueuedWork) {
    std::atomic<int> wakes{0};
    // The hook runs on the thread that queues the work, here both the main thread and the worker,
    // so the counter is atomic.
    SetWakeMainThread([&] { ++wakes; });
    TThread::Queue(nullptr, [] {}); // runs at once on the main thread: nothing to wake
    EXPECT_EQ(wakes.load(), 0);
    TThread::ForceQueue(nullptr, [] {});
    EXPECT_EQ(wakes.load(), 1);
    TOwned<TFnThread> t(New<TFnThread>(false, [](TFnThread&) {
        TThread::Queue(nullptr, [] {});
        TThread::Synchronize([] {});
    }));
    // Waiting on the main thread also drains the queue; without that the worker would stay blocked
    // in Synchronize.
    t->WaitFor();
    // One wake from ForceQueue above, one from the worker's Queue and one from its Synchronize.
    EXPECT_EQ(wakes.load(), 3);
}

TEST_F(ThreadsTest, RemoveQueuedEventsDropsOnlyThatOwnersCalls) {
    TObject a, b;
    std::vector<std::string> ran;
    // Work queued by a thread that is not a TThread goes through the same queue.
    std::thread plain([&] {
        TThread::Queue(&a, [&] { ran.push_back("a1"); });
        TThread::Queue(&b, [&] { ran.push_back("b1"); });
        TThread::Queue(nullptr, [&] { ran.push_back("n1"); });
        TThread::Queue(&a, [&] { ran.push_back("a2"); });
        TThread::Queue(&b, [&] { ran.push_back("b2"); });
    });
    // After the join all five calls are in the queue, so the removal meets a fixed state.
    plain.join();
    TThread::RemoveQueuedEvents(&a);
    while (CheckSynchronize()) {
    }
    // The remaining calls keep their order, and the one queued without an owner is not affected.
    EXPECT_EQ(ran, (std::vector<std::string>{"b1", "n1", "b2"}));
}

TEST_F(ThreadsTest, FreeingAThreadDropsTheCallsQueuedUnderIt) {
    std::atomic<bool> destroyed{false};
    std::vector<std::string> ran;
    TFnThread* t = New<TFnThread>(
        true,
        [&](TFnThread& self) {
            TThread::Queue(&self, [&] { ran.push_back("tagged"); });
            TThread::Queue(nullptr, [&] { ran.push_back("untagged"); });
        },
        &destroyed);
    // Set while the thread is still suspended, as a running one could end before seeing it. After
    // Start the object may be gone at any time, so t is not used again.
    t->FreeOnTerminate = true;
    t->Start();
    // Wait without running the queue, so both calls are still there when the thread goes.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!destroyed && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(destroyed.load());
    while (CheckSynchronize()) {
    }
    // The call without an owner outlives the thread. It refers to the test's own vector and not to
    // the thread object.
    EXPECT_EQ(ran, (std::vector<std::string>{"untagged"}));
}

TEST_F(ThreadsTest, EmptyCallsAreRefused) {
    // The refusal comes at the call itself, where the mistake is made, and not later in the drain.
    // Nothing gets into the queue, as the last check shows.
    EXPECT_THROW(TThread::Queue(nullptr, nullptr), EArgumentException);
    EXPECT_THROW(TThread::ForceQueue(nullptr, nullptr), EArgumentException);
    EXPECT_THROW(TThread::Synchronize(nullptr), EArgumentException);
    EXPECT_FALSE(CheckSynchronize());
}

TEST_F(ThreadsTest, RemoveQueuedEventsNeverDropsAWaitingSynchronize) {
    std::atomic<bool> synced{false};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        TThread::Synchronize([&] { synced = true; });
        returned = true;
    });
    // Gives the worker time to place its call and block before the removal.
    std::this_thread::sleep_for(30ms);
    // A call from Synchronize has no owner either, so a removal for null must not match it. If it
    // were dropped, the worker would wait for ever for a call that never runs.
    TThread::RemoveQueuedEvents(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_TRUE(synced.load());
}

TEST_F(ThreadsTest, RemovingFromInsideACallDropsTheLaterOnes) {
    TObject owner;
    std::vector<int> ran;
    std::thread plain([&] {
        TThread::Queue(&owner, [&] {
            ran.push_back(1);
            // The second call was already queued when this drain began. The removal must therefore
            // also reach calls that the current drain has taken on but not yet run, or they would
            // run for an owner that is gone.
            TThread::RemoveQueuedEvents(&owner); // the owner is going away
        });
        TThread::Queue(&owner, [&] { ran.push_back(2); });
        TThread::Queue(nullptr, [&] { ran.push_back(3); });
    });
    plain.join();
    while (CheckSynchronize()) {
    }
    // The call without an owner still runs in the same drain or a later one.
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST_F(ThreadsTest, MainThreadWaitForFinishesAWorkerBlockedInSynchronize) {
    std::atomic<bool> terminateOnMain{false};
    std::vector<int> order;
    // Created suspended so that OnTerminate is in place before the thread can end.
    TOwned<TFnThread> t(New<TFnThread>(true, [&](TFnThread& self) {
        for (int i = 0; i < 3; ++i)
            TThread::Synchronize([&, i] { order.push_back(i); });
        self.ReturnValue = 42;
    }));
    t->OnTerminate = [&](TObject* sender) {
        EXPECT_EQ(sender, t.get());
        terminateOnMain = IsMainThread();
        order.push_back(99);
    };
    t->Start();
    EXPECT_EQ(t->WaitFor(), 42);
    EXPECT_TRUE(terminateOnMain.load());
    // OnTerminate comes after everything Execute handed over, and WaitFor returns after it has
    // run.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 99}));
    EXPECT_TRUE(t->Finished());
    EXPECT_EQ(t->WaitFor(), 42); // a second wait returns at once
}

TEST_F(ThreadsTest, SynchronizeRaisesTheCallsExceptionInTheCaller) {
    std::string message, className;
    TOwned<TFnThread> t(New<TFnThread>(false, [&](TFnThread&) {
        try {
            // The function fails on the main thread, but the exception is carried back and raised
            // in the waiting worker with its type intact, so the drain inside WaitFor does not see
            // it.
            TThread::Synchronize([] { throw EConvertError("bad value"); });
        } catch (const Exception& e) {
            message = e.Message();
            className = e.ClassName();
        }
    }));
    t->WaitFor();
    EXPECT_EQ(message, "bad value");
    EXPECT_EQ(className, "EConvertError");
    // The worker handled the exception, so nothing escaped Execute and nothing was stored.
    EXPECT_EQ(t->FatalException(), nullptr);

    // On the main thread the function runs directly, and its exception passes straight to the
    // caller.
    EXPECT_THROW(TThread::Synchronize([] { throw EConvertError("on main"); }), EConvertError);
}

TEST_F(ThreadsTest, QueuedExceptionReachesTheDrainAndLaterCallsStay) {
    std::vector<int> ran;
    TThread::ForceQueue(nullptr, [&] { ran.push_back(1); });
    TThread::ForceQueue(nullptr, [] { throw EConvertError("queued"); });
    TThread::ForceQueue(nullptr, [&] { ran.push_back(3); });
    // The drain stops at the failing call, which is used up. The third call stays in the queue for
    // the next drain, so neither 1 nor the failing one runs twice.
    EXPECT_THROW(CheckSynchronize(), EConvertError);
    EXPECT_EQ(ran, (std::vector<int>{1}));
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));

    // A draining wait goes on to its end and raises the first failure afterwards.
    ran.clear();
    std::atomic<bool> finished{false};
    TOwned<TFnThread> t(New<TFnThread>(false, [&](TFnThread&) {
        TThread::Queue(nullptr, [] { throw EConvertError("first"); });
        TThread::Queue(nullptr, [] { throw EConvertError("second"); });
        // This call lies behind two failing ones. If the wait stopped at the first failure,
        // finished would not be set and the worker would stay blocked.
        TThread::Synchronize([&] { ran.push_back(7); });
        finished = true;
    }));
    try {
        // Exceptions from queued calls are held back until the condition is met. Then the first is
        // raised, and the second is not reported.
        WaitWhileDraining([&] { return finished.load(); }, 5000);
        ADD_FAILURE() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "first");
    }
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(ran, (std::vector<int>{7}));
    t->WaitFor();
}

TEST_F(ThreadsTest, ExceptionEscapingExecuteIsKept) {
    TOwned<TFnThread> t(New<TFnThread>(false, [](TFnThread&) { throw EConvertError("from execute"); }));
    // An exception that left the thread's start function would end the whole process. It is kept
    // in the object instead, and the wait returns normally.
    t->WaitFor();
    ASSERT_NE(t->FatalException(), nullptr);
    try {
        // Rethrowing is the way to look inside an exception_ptr, and it brings back the original
        // type.
        std::rethrow_exception(t->FatalException());
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "from execute");
    }

    // What is thrown need not derive from Exception: even a plain int is kept.
    TOwned<TFnThread> u(New<TFnThread>(false, [](TFnThread&) { throw 42; }));
    u->WaitFor();
    EXPECT_NE(u->FatalException(), nullptr);
}

TEST_F(ThreadsTest, FreeOnTerminateFreesTheThread) {
    std::atomic<bool> destroyed{false};
    std::atomic<bool> terminated{false};
    TFnThread* t = New<TFnThread>(
        true, [](TFnThread&) {}, &destroyed);
    t->FreeOnTerminate = true;
    t->OnTerminate = [&](TObject*) {
        // The handler still finds a whole object, because the thread is freed after OnTerminate
        // and not before.
        EXPECT_FALSE(destroyed.load());
        terminated = true;
    };
    // Refused because such a thread frees itself and could vanish under the waiter. The check is
    // made before Start, while t is certainly still valid.
    EXPECT_THROW(t->WaitFor(), EThread);
    t->Start();
    // OnTerminate runs on the main thread, so the thread cannot get as far as freeing itself until
    // the queue is drained.
    ASSERT_TRUE(PumpUntil([&] { return destroyed.load(); }));
    EXPECT_TRUE(terminated.load());

    // Also when Execute raises, and for the anonymous kind.
    destroyed = false;
    TFnThread* u = New<TFnThread>(
        true, [](TFnThread&) { throw EConvertError("x"); }, &destroyed);
    u->FreeOnTerminate = true;
    u->Start();
    ASSERT_TRUE(PumpUntil([&] { return destroyed.load(); }));

    // The anonymous kind: its function (and what it holds) goes with the thread object.
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    std::atomic<bool> ran{false};
    TThread* a =
        TThread::CreateAnonymousThread([&ran, sentinel] { TThread::Synchronize([&] { ran = true; }); });
    // Leaves the copy inside the thread's function as the last owner. The weak pointer then
    // expires exactly when that function is destroyed; with this reference kept it never would.
    sentinel.reset();
    EXPECT_TRUE(a->FreeOnTerminate);
    // The anonymous thread is created suspended, so it has to be started explicitly.
    a->Start();
    ASSERT_TRUE(PumpUntil([&] { return ran.load() && watch.expired(); }));
}

TEST_F(ThreadsTest, CreatedSuspendedRunsOnlyAfterStart) {
    std::atomic<int> runs{0};
    TOwned<TFnThread> t(New<TFnThread>(true, [&](TFnThread&) { ++runs; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(t->Suspended());
    // There is no system thread yet, hence no id. When Start returns the id is known, which the
    // check after it relies on.
    EXPECT_EQ(t->ThreadID(), 0u);
    t->Start();
    EXPECT_NE(t->ThreadID(), 0u);
    t->WaitFor();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(t->Suspended());
    EXPECT_THROW(t->Start(), EThread); // finished

    // Resume starts a thread made suspended, as Start does.
    TOwned<TFnThread> r(New<TFnThread>(true, [&](TFnThread&) { ++runs; }));
    r->Resume();
    r->WaitFor();
    EXPECT_EQ(runs.load(), 2);

    // Terminated before it ran: the thread starts and ends without running Execute.
    TOwned<TFnThread> q(New<TFnThread>(true, [&](TFnThread&) { ++runs; }));
    q->Terminate();
    q->Start();
    q->WaitFor();
    EXPECT_EQ(runs.load(), 2);

    // Start on a running thread is refused.
    std::atomic<bool> go{false};
    TOwned<TFnThread> s(New<TFnThread>(false, [&](TFnThread&) {
        // Keeps the thread running until the refused Start has been checked, since a finished
        // thread is refused as well and would not test this case.
        while (!go)
            std::this_thread::sleep_for(1ms);
    }));
    EXPECT_THROW(s->Start(), EThread);
    go = true;
    s->WaitFor();
}

TEST_F(ThreadsTest, FreeingANeverStartedThreadRunsNothing) {
    std::atomic<int> runs{0};
    std::atomic<bool> destroyed{false};
    TFnThread* t = New<TFnThread>(
        true, [&](TFnThread&) { ++runs; }, &destroyed);
    // A thread that never started has no end to wait for, so freeing it must neither block nor run
    // Execute to get there.
    Free(t);
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(ThreadsTest, SelfSuspendParksUntilResume) {
    std::atomic<int> stage{0};
    TOwned<TFnThread> t(New<TFnThread>(false, [&](TFnThread& self) {
        stage = 1;
        self.Suspend(); // parks here
        stage = 2;
    }));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (stage != 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(stage.load(), 1);
    // A pause long enough for the thread to pass the suspension if it did not really park.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(stage.load(), 1);
    EXPECT_TRUE(t->Suspended());
    // Has the same effect as Resume.
    t->SetSuspended(false);
    t->WaitFor();
    EXPECT_EQ(stage.load(), 2);
}

TEST_F(ThreadsTest, SuspendFromOutsideTakesEffectAtACheckPoint) {
    std::atomic<int> counter{0};
    TOwned<TFnThread> t(New<TFnThread>(false, [&](TFnThread& self) {
        while (!self.Terminated()) {
            ++counter;
            // A request from outside does not stop the thread wherever it happens to be. It parks
            // when its own code comes to this call, so a body without such a point would run on.
            self.CheckSuspended();
            std::this_thread::sleep_for(1ms);
        }
    }));
    // Makes sure that the loop is really going before the suspension is asked for.
    PumpUntil([&] { return counter > 5; });
    t->Suspend();
    // Parked once the count stays put over a few windows.
    int last = -1, stableWindows = 0;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (stableWindows < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        int now = counter;
        // A running loop counts about once per millisecond, so it would move within a 20 ms
        // window. Three equal windows in a row count as parked, and any change starts the count
        // again. The first window cannot match, because last begins at -1.
        stableWindows = now == last ? stableWindows + 1 : 0;
        last = now;
    }
    ASSERT_EQ(stableWindows, 3);
    t->Resume();
    EXPECT_TRUE(PumpUntil([&] { return counter > last + 5; }));

    // Many suspend/resume pairs lose no wake-up: the thread still ends.
    for (int i = 0; i < 2000; ++i) {
        t->Suspend();
        t->Resume();
    }
    t->Terminate();
    // Terminate calls the hook on the calling thread before it returns, so no wait is needed.
    EXPECT_EQ(t->TerminatedSetCalls.load(), 1);
    ASSERT_TRUE(PumpUntil([&] { return t->Finished(); }));
    t->WaitFor();
}

TEST_F(ThreadsTest, FreeingARunningThreadTerminatesAndWaits) {
    std::atomic<bool> left{false};
    std::atomic<int> terminatedSetCalls{0};
    std::atomic<bool> started{false};
    TFnThread* t = New<TFnThread>(false, [&](TFnThread& self) {
        started = true;
        while (!self.Terminated())
            std::this_thread::sleep_for(1ms);
        // Copied out by the worker while the object still exists; after Free the count could not
        // be read from it.
        terminatedSetCalls = self.TerminatedSetCalls.load();
        left = true;
    });
    // A thread terminated before it runs skips Execute, so freeing it too early would leave
    // nothing to check.
    PumpUntil([&] { return started.load(); });
    Free(t);
    EXPECT_TRUE(left.load());
    EXPECT_EQ(terminatedSetCalls.load(), 1); // the subclass's hook was reached before it went away

    // A parked thread is woken to end; its Synchronize on the way out is served by the destructor.
    std::atomic<bool> synced{false};
    TFnThread* p = New<TFnThread>(false, [&](TFnThread& self) {
        self.Suspend();
        TThread::Synchronize([&] { synced = true; });
    });
    PumpUntil([&] { return p->Suspended(); });
    std::this_thread::sleep_for(10ms);
    // Freeing has to wake the parked thread, wait for it and run the queue meanwhile. If any of
    // these were missing, the worker's Synchronize and this call would block each other.
    Free(p);
    EXPECT_TRUE(synced.load());
}

TEST_F(ThreadsTest, WaitForIsRefusedOnItself) {
    std::atomic<bool> raised{false};
    TOwned<TFnThread> t(New<TFnThread>(false, [&](TFnThread& self) {
        try {
            // A thread waiting for its own end could never reach it, so this raises at once.
            self.WaitFor();
        } catch (const EThread&) {
            raised = true;
        }
    }));
    t->WaitFor();
    EXPECT_TRUE(raised.load());
}

TEST_F(ThreadsTest, WaitWhileDrainingOnAWorkerOnlyWaits) {
    std::atomic<bool> flag{false};
    std::atomic<int> outcome{-1};
    std::atomic<bool> timedOut{true};
    TOwned<TFnThread> t(New<TFnThread>(false, [&](TFnThread&) {
        // On a worker the wait has no queue to run. It just looks at its condition until that
        // holds or the time is up, which here takes 30 ms.
        timedOut = !WaitWhileDraining([] { return false; }, 30);
        outcome = WaitWhileDraining([&] { return flag.load(); }, 10000) ? 1 : 0;
    }));
    std::this_thread::sleep_for(50ms);
    // The flag is set before the wake-up, because a waiter woken first would find the condition
    // still false and go back to waiting.
    flag = true;
    WakeWaiters();
    t->WaitFor();
    EXPECT_TRUE(timedOut.load());
    EXPECT_EQ(outcome.load(), 1);
}

TEST_F(ThreadsTest, ThreadNamesAreCutTo15Bytes) {
    struct Case {
        std::string given, kept;
    };
    const Case cases[] = {
        {"short", "short"},
        {"exactly15_chars", "exactly15_chars"},
        {"a-rather-long-thread-name", "a-rather-long-t"},
        // The 15th byte would split a two-byte character: it is dropped whole.
        {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        std::string seen;
        TOwned<TFnThread> t(New<TFnThread>(false, [&](TFnThread&) {
            TThread::NameThreadForDebugger(c.given);
            char buf[32] = {};
            // Read back from the system, so the check covers the name the thread really carries.
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            seen = buf;
        }));
        t->WaitFor();
        EXPECT_EQ(seen, c.kept);
    }

    // Naming another thread by its id.
    std::atomic<bool> stop{false};
    TOwned<TFnThread> t(New<TFnThread>(false, [&](TFnThread&) {
        // The thread must stay alive until its name has been read, because its entry under /proc
        // disappears with it.
        while (!stop)
            std::this_thread::sleep_for(1ms);
    }));
    TThread::NameThreadForDebugger("named-from-outside", t->ThreadID());
    // Linux shows the name of each thread of the process here, followed by a line end that getline
    // takes off.
    std::ifstream comm("/proc/self/task/" + std::to_string(t->ThreadID()) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "named-from-outs");
    stop = true;
    t->WaitFor();
}

TEST_F(ThreadsTest, PriorityIsStoredAndAppliedWhereAllowed) {
    std::atomic<bool> stop{false};
    // Outside the range of nice values, -20 to 19, so it cannot be mistaken for a reading.
    std::atomic<int> nice{-100};
    TOwned<TFnThread> t(New<TFnThread>(false, [&](TFnThread& self) {
        while (!stop)
            std::this_thread::sleep_for(1ms);
        // Read after stop is set, and so after the priority has been changed. On Linux the nice
        // value belongs to the single thread, which is why a thread id is passed here.
        nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self.ThreadID()));
    }));
    EXPECT_EQ(t->Priority(), tpNormal);
    // Lowering is always allowed.
    t->SetPriority(tpIdle);
    EXPECT_EQ(t->Priority(), tpIdle);
    stop = true;
    t->WaitFor();
    // 19 is the weakest nice value and the one tpIdle is mapped to.
    EXPECT_EQ(nice.load(), 19);

    // A priority set before the start is applied when the thread starts.
    TOwned<TFnThread> s(New<TFnThread>(true, [&](TFnThread& self) {
        nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self.ThreadID()));
    }));
    s->SetPriority(tpIdle);
    s->Start();
    s->WaitFor();
    EXPECT_EQ(nice.load(), 19);
}

// The stack a thread gets is the size it was given before its start (whole pages, at least the system's
// least), or the system's default without one.
TEST_F(ThreadsTest, AThreadGetsTheStackSizeItWasGiven) {
    // Starts a thread with the given StackSize and returns the size the thread finds for itself.
    auto stackOf = [](size_t AAsked) {
        std::atomic<size_t> seen{0};
        TFnThread* t = New<TFnThread>(true, [&](TFnThread&) {
            pthread_attr_t attr;
            size_t size = 0;
            // Asks for the attributes of the running thread, not for those requested. If the call
            // fails, size stays 0 and the lower bound below reports it.
            if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
                ::pthread_attr_getstacksize(&attr, &size);
                ::pthread_attr_destroy(&attr);
            }
            seen = size;
        });
        // Set before Start, because the size of a stack is fixed when the system thread is
        // created.
        t->StackSize = AAsked;
        t->Start();
        // The worker writes to seen by reference, so it must have ended before the lambda reads it
        // and returns.
        t->WaitFor();
        Free(t);
        return seen.load();
    };
    pthread_attr_t attr;
    size_t systemDefault = 0;
    ::pthread_attr_init(&attr);
    ::pthread_attr_getstacksize(&attr, &systemDefault);
    ::pthread_attr_destroy(&attr);
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // (The thread sanitizer raises small stacks to a least of its own, so a given size is bounded by
    // the default above, not matched exactly.)
    const size_t most = systemDefault / 2;
    // Zero asks for the default and must give exactly that. One byte over 256 KiB is rounded up to
    // the next page: with pages of 4096 bytes, 262145 becomes 266240. A single byte is raised to
    // the system's least size. The upper bound of half the default tells a size that was honoured
    // from one that was ignored.
    const struct {
        size_t Asked, Least, Most;
    } cases[] = {
        {0, systemDefault, systemDefault},
        {256 * 1024, 256 * 1024, most},
        {256 * 1024 + 1, 256 * 1024 + page, most},
        {1, PTHREAD_STACK_MIN, most},
    };
    for (const auto& c : cases) {
        const size_t got = stackOf(c.Asked);
        EXPECT_GE(got, c.Least) << c.Asked;
        EXPECT_LE(got, c.Most) << c.Asked;
    }
}
