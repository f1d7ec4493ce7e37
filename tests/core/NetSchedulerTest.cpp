/*
 * Runs the thread-per-task scheduler and the pooled scheduler with small scripted tasks and checks
 * how yarns and threads are handed out, limited, reused and ended. StartTask acquires a yarn and
 * starts a TProbeTask on it; the task runs on a scheduler thread and writes what happens into a
 * TTaskProbe. The tests poll that probe from the main thread, then compare it with the scheduler's
 * own counts of active yarns and live threads. Tasks hold their probe by reference, so a probe has
 * to outlive the tasks that use it. Tasks that call Synchronize also need the main thread to run
 * its queue before they can go on.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "NetThreadTestSupport.h"
#include "jovNetGlobal.h"
#include "jovNetSchedulerOfThreadDefault.h"
#include "jovNetSchedulerOfThreadPool.h"

using namespace jov;

namespace {

// Threads of the whole process, as the kernel lists them.
int ProcessThreadCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        // Each thread is a directory entry named by its number, so skipping names that start with
        // a dot leaves out "." and ".." and counts the threads alone. If the directory can't be
        // opened the result is 0.
        while (dirent* entry = readdir(dir))
            n += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
    }
    return n;
}

// What the tasks of one test report back.
struct TTaskProbe {
    std::atomic<int> Started{0};
    std::atomic<int> Finished{0};
    std::atomic<int> Freed{0};
    std::atomic<int> InSync{0};
    std::atomic<bool> Release{false};
    // How long a task takes to go, as one that closes a connection does.
    std::atomic<int> FreeDelayMs{0};
    // Guards the three containers below, which task threads fill while a test may be reading them.
    // The atomics above are used without it.
    std::mutex Mutex;
    std::vector<TThreadID> ThreadIds;
    std::set<std::string> ThreadNames;
    std::vector<std::string> Reports;

    // Copies under the lock, so the caller can look at the result while tasks still run. Repeats
    // fall together: six tasks run by two threads give six entries in ThreadIds and two here.
    std::set<TThreadID> DistinctIds() {
        std::lock_guard<std::mutex> lock(Mutex);
        return {ThreadIds.begin(), ThreadIds.end()};
    }
    std::vector<std::string> ReportsSoFar() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Reports;
    }
};

// How a probe task behaves in its steps. Only Once and UntilReleased end by themselves and count
// as Finished; Raise ends by its exception, and the others go on until the scheduler ends them.
enum class TTaskMode {
    Once,          // one step, then the task ends
    UntilReleased, // steps until the probe's Release is set
    UntilStopped,  // steps until the scheduler ends it
    Raise,         // the first step raises
    Synchronize,   // the first step waits in Synchronize, then steps until stopped
    Block,         // the first step does not return before the probe's Release is set
};

// A task whose steps follow its TTaskMode. The thread calls Run again as long as it returns true,
// so the endless modes give the scheduler a chance to stop them between two steps.
class TProbeTask : public TNetTask {
public:
    TProbeTask(TTaskProbe& AProbe, TNetYarn* AYarn, TTaskMode AMode, std::function<void()> ASyncCall = {})
        : TNetTask(AYarn), FProbe(AProbe), FMode(AMode), FSyncCall(std::move(ASyncCall)) {}
    // Counts after the delay, so Freed moves only when the slow part of the destruction is over. A
    // termination that returned too early would show as a count that is too low.
    ~TProbeTask() override {
        if (FProbe.FreeDelayMs > 0) SleepMs(FProbe.FreeDelayMs);
        ++FProbe.Freed;
    }

protected:
    bool Run() override {
        if (FFirst) {
            FFirst = false;
            // Linux limits a thread name to 15 characters and its terminator, and
            // pthread_getname_np fails on a smaller buffer.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                std::lock_guard<std::mutex> lock(FProbe.Mutex);
                FProbe.ThreadIds.push_back(GetCurrentThreadId());
                FProbe.ThreadNames.insert(name);
            }
            // Comes after the thread's id and name are stored, so a test that has seen Started
            // reach its number finds all those entries in place. It also comes before the modes
            // that raise or block, so they count as started too.
            ++FProbe.Started;
            if (FMode == TTaskMode::Raise) throw ENetException("task failed");
            if (FMode == TTaskMode::Block) {
                // Does not look at whether the scheduler wants the thread to end, which is what
                // lets a test run a termination out of time. Once released, the task goes on with
                // ordinary steps, so Release alone does not end it.
                while (!FProbe.Release)
                    SleepMs(1);
            }
            if (FMode == TTaskMode::Synchronize) {
                // Counted just before the call, so a test that sees 1 knows the task is at
                // Synchronize or about to enter it.
                ++FProbe.InSync;
                TThread::Synchronize(FSyncCall);
            }
        }
        switch (FMode) {
        case TTaskMode::Once:
            // Counted inside the step, while the yarn is still held. Tests that need the yarn back
            // therefore also wait for the active list to become empty.
            ++FProbe.Finished;
            return false;
        case TTaskMode::UntilReleased:
            if (FProbe.Release) {
                ++FProbe.Finished;
                return false;
            }
            break;
        default:
            break;
        }
        // Keeps the repeating steps from using a whole processor while many tasks wait to be
        // released or stopped.
        SleepMs(1);
        return true;
    }
    // Keeps the text of an exception that left Run, so the test can check it from the main thread.
    void ReportException(const std::exception& AException) override {
        std::lock_guard<std::mutex> lock(FProbe.Mutex);
        FProbe.Reports.push_back(AException.what());
    }

private:
    TTaskProbe& FProbe;
    TTaskMode FMode;
    std::function<void()> FSyncCall;
    bool FFirst = true;
};

// The yarn comes first because the task is built with it. If AcquireYarn raises, no task has been
// made, and the probe's counters stay as they were.
TNetYarn* StartTask(TNetScheduler& AScheduler, TTaskProbe& AProbe, TTaskMode AMode,
                    std::function<void()> ASyncCall = {}) {
    TNetYarn* yarn = AScheduler.AcquireYarn();
    AScheduler.StartYarn(yarn, New<TProbeTask>(AProbe, yarn, AMode, std::move(ASyncCall)));
    return yarn;
}

// One scheduler kind for the parameterized tests. Make builds a new scheduler for each test, so no
// threads or settings carry over from one test to the next.
struct TSchedulerCase {
    std::string Name;
    std::function<TOwned<TNetSchedulerOfThread>()> Make;
};

// GoogleTest finds this through the namespace of the type and uses it to show the parameter in its
// messages, instead of dumping the object's bytes.
void PrintTo(const TSchedulerCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Name;
}

// Both kinds get the same name, so a test can expect the thread name "Sched User" whichever one it
// runs with.
const std::vector<TSchedulerCase>& SchedulerCases() {
    static const std::vector<TSchedulerCase> cases{
        {"Default",
         [] {
             TOwned<TNetSchedulerOfThread> s(New<TNetSchedulerOfThreadDefault>());
             s->SetName("Sched");
             return s;
         }},
        {"Pool",
         [] {
             auto* pool = New<TNetSchedulerOfThreadPool>();
             pool->PoolSize = 4;
             pool->SetName("Sched");
             return TOwned<TNetSchedulerOfThread>(pool);
         }},
    };
    return cases;
}

class NetSchedulerThreadTest : public TNetThreadFixture,
                               public ::testing::WithParamInterface<TSchedulerCase> {
protected:
    void SetUp() override {
        TNetThreadFixture::SetUp();
        // The pool starts empty here; filling it at Init is a test of its own.
        Scheduler = GetParam().Make();
    }
    void TearDown() override {
        // Frees the scheduler, and with it its threads, before the base fixture takes down what it
        // set up.
        Scheduler.reset();
        TNetThreadFixture::TearDown();
    }

    int ActiveCount() { return Scheduler->ActiveYarns()->Count(); }

    // Declared before the scheduler, so a failed test's tasks never outlive their probes.
    TTaskProbe Probe;
    // Counts tasks that are started during a termination apart from the task that started them.
    TTaskProbe LateProbe;
    TOwned<TNetSchedulerOfThread> Scheduler;
};

TEST_P(NetSchedulerThreadTest, TasksRunOnThreadsOfTheirOwn) {
    constexpr int kTasks = 8;
    for (int i = 0; i < kTasks; ++i)
        StartTask(*Scheduler, Probe, TTaskMode::UntilReleased);
    ASSERT_TRUE(WaitUntil([&] { return Probe.Started == kTasks; }));
    EXPECT_EQ(ActiveCount(), kTasks);
    EXPECT_EQ(Scheduler->LiveThreadCount(), kTasks);
    const auto ids = Probe.DistinctIds();
    EXPECT_EQ(ids.size(), size_t(kTasks)) << "each running task has a thread of its own";
    EXPECT_EQ(ids.count(MainThreadID()), 0u);
    EXPECT_EQ(Probe.ThreadNames, (std::set<std::string>{"Sched User"}));

    Probe.Release = true;
    ASSERT_TRUE(WaitUntil([&] { return ActiveCount() == 0; })) << "each yarn is released as its task ends";
    EXPECT_EQ(Probe.Finished.load(), kTasks);
    // In the pool case up to four threads are still parked here, each holding its last task. This
    // call ends them, which brings the live count to 0 and Freed to all eight.
    EXPECT_NO_THROW(Scheduler->TerminateAllYarns());
    EXPECT_EQ(Scheduler->LiveThreadCount(), 0);
    EXPECT_EQ(Probe.Freed.load(), kTasks);
}

TEST_P(NetSchedulerThreadTest, MaxThreadsRefusesTheYarnOverTheLimit) {
    Scheduler->MaxThreads = 2;
    // A listener holds one yarn before it accepts, so MaxThreads + 1 yarns may be out at once.
    std::vector<TNetYarn*> yarns;
    // With MaxThreads at 2, the first three calls succeed, and the fourth finds three yarns out
    // and is refused.
    for (int i = 0; i < 3; ++i)
        yarns.push_back(Scheduler->AcquireYarn());
    try {
        Scheduler->AcquireYarn();
        FAIL() << "a fourth yarn was handed out";
    } catch (const ENetSchedulerMaxThreadsExceeded& e) {
        EXPECT_EQ(e.Message(), "The maximum number of threads for this scheduler is exceeded.");
    }
    EXPECT_EQ(ActiveCount(), 3);
    EXPECT_EQ(Scheduler->LiveThreadCount(), 3) << "the refused acquire made no thread";

    // A yarn that never got its task is released at once, which makes room again.
    Scheduler->TerminateYarn(yarns.back());
    yarns.pop_back();
    EXPECT_EQ(ActiveCount(), 2);
    Scheduler->StartYarn(yarns[0], New<TProbeTask>(Probe, yarns[0], TTaskMode::UntilStopped));
    TNetYarn* again = nullptr;
    ASSERT_NO_THROW(again = Scheduler->AcquireYarn());
    Scheduler->StartYarn(again, New<TProbeTask>(Probe, again, TTaskMode::UntilStopped));
    ASSERT_TRUE(WaitUntil([&] { return Probe.Started == 2; }));
    // Three yarns are out again: two with running tasks and yarns[1], which was never started.
    // That is also why Freed ends at 2 and not 3 after the termination.
    EXPECT_THROW(Scheduler->AcquireYarn(), ENetSchedulerMaxThreadsExceeded);

    EXPECT_NO_THROW(Scheduler->TerminateAllYarns());
    EXPECT_EQ(ActiveCount(), 0);
    EXPECT_EQ(Scheduler->LiveThreadCount(), 0);
    EXPECT_EQ(Probe.Freed.load(), 2);
}

TEST_P(NetSchedulerThreadTest, TaskThatRaisesEndsItsThreadAndTheSchedulerGoesOn) {
    StartTask(*Scheduler, Probe, TTaskMode::Raise);
    ASSERT_TRUE(WaitUntil([&] { return ActiveCount() == 0 && Scheduler->LiveThreadCount() == 0; }))
        << "the failed thread released its yarn and was freed, not parked";
    EXPECT_EQ(Probe.ReportsSoFar(), (std::vector<std::string>{"task failed"}));
    EXPECT_EQ(Probe.Freed.load(), 1);

    // A second task on the same scheduler shows that the exception ended only its own thread, and
    // that a new one can still be made.
    StartTask(*Scheduler, Probe, TTaskMode::Once);
    ASSERT_TRUE(WaitUntil([&] { return Probe.Finished == 1 && ActiveCount() == 0; }));
    EXPECT_NO_THROW(Scheduler->TerminateAllYarns());
    EXPECT_EQ(Scheduler->LiveThreadCount(), 0);
}

TEST_P(NetSchedulerThreadTest, TwoHundredConcurrentTasksEndWithinTheBoundAndLeaveNoThread) {
    constexpr int kTasks = 200;
    // Taken before the first task starts, so threads that belong to the test process itself are
    // not held against the scheduler.
    const int baseline = ProcessThreadCount();
    // Freed one after another, 200 tasks at 20 ms each would take 4 seconds, so a termination that
    // does not wait for the destructors would be seen in the Freed count.
    Probe.FreeDelayMs = 20;
    for (int i = 0; i < kTasks; ++i)
        StartTask(*Scheduler, Probe, TTaskMode::UntilStopped);
    ASSERT_TRUE(WaitUntil([&] { return Probe.Started == kTasks; }, 30000));
    EXPECT_EQ(ActiveCount(), kTasks);

    // A late joiner: a yarn handed out but never started is ended too.
    Scheduler->AcquireYarn();
    // Ends 201 yarns: 200 with running tasks and the one that was never started. The last has no
    // task, so Freed is expected to reach 200.
    EXPECT_NO_THROW(Scheduler->TerminateAllYarns(30000));
    // Nothing of the scheduler runs once it returns; the objects are gone with their tasks.
    EXPECT_EQ(Scheduler->LiveThreadCount(), 0);
    EXPECT_EQ(ActiveCount(), 0);
    EXPECT_EQ(Probe.Freed.load(), kTasks);
    EXPECT_TRUE(WaitUntil([] { return GThreadCount().Value() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() <= baseline; }))
        << ProcessThreadCount() << " threads, " << baseline << " before";
}

TEST_P(NetSchedulerThreadTest, TerminateAllYarnsRunsTheQueueForATaskBlockedInSynchronize) {
    std::atomic<bool> ran{false};
    StartTask(*Scheduler, Probe, TTaskMode::Synchronize, [&] { ran = true; });
    // No draining here: the task must be stuck in Synchronize when the termination begins.
    ASSERT_TRUE(SpinUntil([&] { return Probe.InSync == 1; }));
    SleepMs(20);
    // Still false, because the main thread has not run its queue since the task started. The call
    // can then only be run by TerminateAllYarns itself.
    EXPECT_FALSE(ran.load());
    EXPECT_NO_THROW(Scheduler->TerminateAllYarns(10000));
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(Scheduler->LiveThreadCount(), 0);
    EXPECT_EQ(Probe.Freed.load(), 1);
}

TEST_P(NetSchedulerThreadTest, TerminateAllYarnsEndsTasksThatJoinWhileItWaits) {
    // The main-thread call that the first task waits for starts two more tasks, so they join while
    // the termination is under way.
    StartTask(*Scheduler, Probe, TTaskMode::Synchronize, [&] {
        // Runs on the main thread from within TerminateAllYarns, so the scheduler has to accept
        // new yarns at that point and then end them under the same bound.
        StartTask(*Scheduler, LateProbe, TTaskMode::UntilStopped);
        StartTask(*Scheduler, LateProbe, TTaskMode::UntilStopped);
    });
    // Spins without running the queue, as in the test above; otherwise the two late tasks could be
    // started before the termination begins.
    ASSERT_TRUE(SpinUntil([&] { return Probe.InSync == 1; }));
    EXPECT_NO_THROW(Scheduler->TerminateAllYarns(10000));
    EXPECT_EQ(Scheduler->LiveThreadCount(), 0);
    EXPECT_EQ(ActiveCount(), 0);
    EXPECT_EQ(Probe.Freed.load(), 1);
    EXPECT_EQ(LateProbe.Freed.load(), 2);
}

TEST_P(NetSchedulerThreadTest, TerminateAllYarnsRaisesWhenItsBoundRunsOut) {
    // A step that does not return until released: the thread cannot end, so the bound must.
    StartTask(*Scheduler, Probe, TTaskMode::Block);
    ASSERT_TRUE(WaitUntil([&] { return Probe.Started == 1; }));
    // The blocked step outlasts the 200 ms, so the call raises and its thread stays alive and
    // counted. The scheduler remains usable: after the release, a second call ends the same
    // thread.
    EXPECT_THROW(Scheduler->TerminateAllYarns(200), ENetSchedulerException);
    EXPECT_EQ(Scheduler->LiveThreadCount(), 1);
    Probe.Release = true;
    EXPECT_NO_THROW(Scheduler->TerminateAllYarns(10000));
    EXPECT_EQ(Scheduler->LiveThreadCount(), 0);
    EXPECT_EQ(Probe.Freed.load(), 1);
}

TEST_P(NetSchedulerThreadTest, FreeingTheSchedulerEndsItsTasksFirst) {
    constexpr int kTasks = 10;
    Probe.FreeDelayMs = 20;
    for (int i = 0; i < kTasks; ++i)
        StartTask(*Scheduler, Probe, TTaskMode::UntilStopped);
    ASSERT_TRUE(WaitUntil([&] { return Probe.Started == kTasks; }));
    // Freed is read straight afterwards with no waiting, so the destructor itself must not return
    // before the ten tasks and their 20 ms delays are done.
    Scheduler.reset();
    EXPECT_EQ(Probe.Freed.load(), kTasks);
}

INSTANTIATE_TEST_SUITE_P(NetScheduler, NetSchedulerThreadTest, ::testing::ValuesIn(SchedulerCases()),
                         [](const ::testing::TestParamInfo<TSchedulerCase>& info) {
                             return info.param.Name;
                         });

// --- the pool ------------------------------------------------------------------------------------------

class NetSchedulerThreadPoolTest : public TNetThreadFixture {
protected:
    void SetUp() override {
        TNetThreadFixture::SetUp();
        Pool.reset(New<TNetSchedulerOfThreadPool>());
        Pool->PoolSize = 2;
    }
    void TearDown() override {
        Pool.reset();
        TNetThreadFixture::TearDown();
    }

    int PoolCount() { return Pool->ThreadPool()->Count(); }
    // Looks at the threads in the pool under its lock and reports whether they have all really
    // suspended. A thread can be in the list while still finishing its pass. An empty pool gives
    // true.
    bool AllIdleParked() {
        TNetSchedulerLock pool(*Pool->ThreadPool());
        for (void* item : *pool.Get())
            if (!static_cast<TNetThreadWithTask*>(item)->Suspended()) return false;
        return true;
    }

    TTaskProbe Probe;
    TOwned<TNetSchedulerOfThreadPool> Pool;
};

TEST_F(NetSchedulerThreadPoolTest, InitFillsThePoolAndTasksReuseItsThreads) {
    Pool->Init();
    EXPECT_EQ(PoolCount(), 2);
    EXPECT_EQ(Pool->LiveThreadCount(), 2);
    constexpr int kTasks = 6;
    for (int i = 0; i < kTasks; ++i) {
        StartTask(*Pool, Probe, TTaskMode::Once);
        // Straight on to the next task: the released thread may still be finishing its pass.
        ASSERT_TRUE(WaitUntil([&] { return Probe.Finished == i + 1 && Pool->ActiveYarns()->IsEmpty(); }));
        EXPECT_EQ(Pool->LiveThreadCount(), 2) << "task " << i << " made a thread";
    }
    EXPECT_EQ(Probe.ThreadIds.size(), size_t(kTasks));
    EXPECT_EQ(Probe.DistinctIds().size(), 2u) << "the two pooled threads take turns";
    // Six tasks on two threads: a thread frees its old task when it takes the next, so four are
    // gone and the last two remain until the termination.
    EXPECT_EQ(Probe.Freed.load(), kTasks - 2) << "each thread keeps its last task until its next one";
    EXPECT_NO_THROW(Pool->TerminateAllYarns());
    EXPECT_EQ(PoolCount(), 0);
    EXPECT_EQ(Pool->LiveThreadCount(), 0);
    EXPECT_EQ(Probe.Freed.load(), kTasks);
}

// A pool thread that takes its time between the end of its task and parking.
class TSlowParkingThread : public TNetThreadWithTask {
public:
    using TNetThreadWithTask::TNetThreadWithTask;

protected:
    // Stretches the gap between the release of the yarn and the parking to at least 20 ms, so the
    // next task is likely to arrive inside it.
    void DoStopped() override {
        SleepMs(20);
        TNetThreadWithTask::DoStopped();
    }
};

TEST_F(NetSchedulerThreadPoolTest, TaskRightAfterAReleaseWaitsForTheThreadToPark) {
    // The released thread is still finishing its pass when the next task comes: the task waits for
    // it to park and takes it, instead of racing its pass or making a second thread.
    Pool->PoolSize = 1;
    // Set before the first yarn is acquired, since the pool is not filled by Init here and the
    // first task creates the one thread.
    Pool->ThreadClass = TNetThreadWithTaskClass::Of<TSlowParkingThread>();
    constexpr int kTasks = 10;
    int caughtBeforeParking = 0;
    for (int i = 0; i < kTasks; ++i) {
        StartTask(*Pool, Probe, TTaskMode::Once);
        ASSERT_TRUE(SpinUntil([&] { return Probe.Finished == i + 1 && Pool->ActiveYarns()->IsEmpty(); }));
        // Counts the rounds in which the thread was already back in the pool but not yet
        // suspended. If that never happened, the checks below would pass without having tested the
        // wait, hence the test for more than 0.
        caughtBeforeParking += AllIdleParked() ? 0 : 1;
    }
    EXPECT_GT(caughtBeforeParking, 0) << "the next task never came before the thread parked";
    EXPECT_EQ(Probe.DistinctIds().size(), 1u);
    EXPECT_EQ(Pool->LiveThreadCount(), 1);
    EXPECT_NO_THROW(Pool->TerminateAllYarns());
    EXPECT_EQ(Probe.Freed.load(), kTasks);
}

TEST_F(NetSchedulerThreadPoolTest, ReleasedThreadsBeyondPoolSizeEnd) {
    constexpr int kTasks = 5;
    for (int round = 0; round < 2; ++round) {
        // Has to be cleared again for the second round, or its tasks would finish on their first
        // step and never be live together.
        Probe.Release = false;
        // The probe's counters run on across the rounds, so each round is measured from here: the
        // second waits for 5 + 5 finished tasks.
        const int before = Probe.Finished;
        for (int i = 0; i < kTasks; ++i)
            StartTask(*Pool, Probe, TTaskMode::UntilReleased);
        ASSERT_TRUE(WaitUntil([&] { return Probe.Started == (round + 1) * kTasks; }));
        EXPECT_EQ(Pool->LiveThreadCount(), kTasks) << "two parked threads and three new ones";
        EXPECT_EQ(PoolCount(), 0);
        Probe.Release = true;
        ASSERT_TRUE(WaitUntil([&] {
            // All three conditions are needed, as a surplus thread may still be ending after its
            // task has finished and its yarn is released. Of the five threads two stay and three
            // end.
            return Probe.Finished == before + kTasks && Pool->ActiveYarns()->IsEmpty() &&
                   Pool->LiveThreadCount() == 2;
        })) << Pool->LiveThreadCount()
            << " threads live";
        EXPECT_EQ(PoolCount(), 2);
        EXPECT_TRUE(WaitUntil([&] { return AllIdleParked(); }));
    }
    // Five new threads in the first round and three in the second give eight ids, which is 2 * 5 -
    // 2.
    EXPECT_EQ(Probe.DistinctIds().size(), size_t(2 * kTasks - 2)) << "the second round reused two threads";
    EXPECT_TRUE(WaitUntil([] { return GThreadCount().Value() == 2; }));
}

TEST_F(NetSchedulerThreadPoolTest, ParkedThreadsAreHandedOutWithoutTheMaxThreadsTest) {
    Pool->Init();
    Pool->MaxThreads = 1;
    TNetYarn* a = Pool->AcquireYarn();
    TNetYarn* b = Pool->AcquireYarn();
    EXPECT_EQ(Pool->LiveThreadCount(), 2) << "both came from the pool";
    // The pool is empty now, so a third yarn would need a new thread, and two yarns are already
    // out with MaxThreads at 1.
    EXPECT_THROW(Pool->AcquireYarn(), ENetSchedulerMaxThreadsExceeded);
    // Yarns that were never started give their threads back to the pool.
    Pool->TerminateYarn(a);
    Pool->TerminateYarn(b);
    EXPECT_EQ(PoolCount(), 2);
    EXPECT_EQ(Pool->LiveThreadCount(), 2);
}

// Two schedulers whose tasks call into the same main thread; ending one leaves the other running.
TEST(NetSchedulerConcurrencyTest, TwoSchedulersShareTheMainThread) {
    TTestWatchdog watchdog{std::chrono::seconds(60)};
    // The last check waits for this count to return to 0, so threads left over from elsewhere
    // would spoil it.
    ASSERT_EQ(GThreadCount().Value(), 0);
    TOwned<TNetSchedulerOfThreadDefault> left(New<TNetSchedulerOfThreadDefault>());
    left->SetName("Left");
    TOwned<TNetSchedulerOfThreadPool> right(New<TNetSchedulerOfThreadPool>());
    right->SetName("Right");
    right->PoolSize = 3;
    right->Init();

    // Touched only on the main thread, where Synchronize runs the calls.
    int leftCalls = 0, rightCalls = 0;
    TTaskProbe leftProbe, rightProbe;
    constexpr int kTasks = 10;

    // Calls into the main thread on every step, so at nearly any moment some tasks of both
    // schedulers are waiting in the same queue.
    class TSyncLoopTask : public TNetTask {
    public:
        TSyncLoopTask(TNetYarn* AYarn, TTaskProbe& AProbe, int& ACalls)
            : TNetTask(AYarn), FProbe(AProbe), FCalls(ACalls) {}
        ~TSyncLoopTask() override { ++FProbe.Freed; }

    protected:
        bool Run() override {
            if (FFirst) {
                FFirst = false;
                char name[16] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                std::lock_guard<std::mutex> lock(FProbe.Mutex);
                FProbe.ThreadNames.insert(name);
            }
            // The task's thread waits here while the main thread runs the call, so the captured
            // task is still there when its counter is raised.
            TThread::Synchronize([this] { ++FCalls; });
            return true;
        }

    private:
        TTaskProbe& FProbe;
        int& FCalls;
        bool FFirst = true;
    };

    for (int i = 0; i < kTasks; ++i) {
        TNetYarn* y = left->AcquireYarn();
        left->StartYarn(y, New<TSyncLoopTask>(y, leftProbe, leftCalls));
        y = right->AcquireYarn();
        right->StartYarn(y, New<TSyncLoopTask>(y, rightProbe, rightCalls));
    }
    // The counters can only grow if the main thread runs its queue, which WaitUntil does while it
    // polls. More than 50 calls on each side show that neither scheduler starves the other.
    ASSERT_TRUE(WaitUntil([&] { return leftCalls > 5 * kTasks && rightCalls > 5 * kTasks; }));

    EXPECT_NO_THROW(left->TerminateAllYarns());
    EXPECT_EQ(left->LiveThreadCount(), 0);
    EXPECT_EQ(leftProbe.Freed.load(), kTasks);
    EXPECT_EQ(right->ActiveYarns()->Count(), kTasks) << "the other scheduler's tasks were left alone";
    // Taken after the left scheduler has ended, so the ten further calls waited for below must
    // come from tasks that outlived it.
    const int rightBefore = rightCalls;
    EXPECT_TRUE(WaitUntil([&] { return rightCalls > rightBefore + kTasks; })) << "and go on running";
    const int leftAfter = leftCalls;

    EXPECT_NO_THROW(right->TerminateAllYarns());
    EXPECT_EQ(right->LiveThreadCount(), 0);
    EXPECT_EQ(rightProbe.Freed.load(), kTasks);
    // No left task exists any more, so ending the right scheduler, which runs the shared queue
    // too, must not have raised the left counter.
    EXPECT_EQ(leftCalls, leftAfter);
    EXPECT_EQ(leftProbe.ThreadNames, (std::set<std::string>{"Left User"}));
    EXPECT_EQ(rightProbe.ThreadNames, (std::set<std::string>{"Right User"}));
    left.reset();
    right.reset();
    EXPECT_TRUE(WaitUntil([] { return GThreadCount().Value() == 0; }));
}

} // namespace
