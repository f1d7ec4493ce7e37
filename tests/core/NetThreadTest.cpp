/*
 * Takes TNetThread through its life: created suspended, started, looping or running single steps,
 * parked or ended by a stop, hit by exceptions, and freed. A probe subclass logs its hooks and
 * passes each run step to a lambda; tests set the lambdas before Start, wait on atomics or on the
 * thread's end, and compare the log with an expected sequence. Plain variables written on the
 * thread are read after WaitFor, which makes that order of calls necessary. The fixture requires
 * the count of thread objects to be zero before and after a test.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "NetThreadTestSupport.h"
#include "jovNetThread.h"

using namespace jov;

namespace {

// A thread whose hooks write to a log; each run step calls OnRunStep.
class TProbeThread : public TNetThread {
public:
    TProbeThread(bool ACreateSuspended, bool ALoop, const std::string& AName = std::string())
        : TNetThread(ACreateSuspended, ALoop, AName) {}

    // The thread reads these callbacks without a lock, so they have to be set before Start and
    // left alone while it runs.
    std::function<void(TProbeThread&)> OnRunStep;
    std::function<bool(const std::exception&)> OnRecover;
    std::function<void()> OnStarting;
    TEventLog Log;
    // Raised on entry to Run, before the step's lambda, so the lambda sees 1 during the first
    // step.
    std::atomic<int> Runs{0};

    using TNetThread::Options;
    using TNetThread::SetOptions;

protected:
    // Logs before the callback, so the entry is there even when OnStarting throws.
    void ThreadStarting() override {
        Log.Add("starting");
        if (OnStarting) OnStarting();
    }
    void ThreadEnding() override { Log.Add("ending"); }
    void PrepareRun() override { Log.Add("prepare"); }
    void AfterRun() override { Log.Add("after"); }
    // The base version is still called, so that overriding the hook for logging does not cut out
    // the base cleanup.
    void CleanupAfterRun() override {
        Log.Add("cleanup");
        TNetThread::CleanupAfterRun();
    }
    // AddOnce folds a stretch of repeated steps into one entry, which keeps the expected log
    // independent of how many steps happened to run. Without a lambda, the short sleep keeps a
    // looping thread from spinning.
    void Run() override {
        ++Runs;
        Log.AddOnce("run");
        if (OnRunStep) {
            OnRunStep(*this);
        } else {
            Sleep(1);
        }
    }
    // Returning true lets the loop go on after the exception. Without a callback, the base class
    // decides.
    bool RecoverFromRunException(const std::exception& e) override {
        return OnRecover ? OnRecover(e) : TNetThread::RecoverFromRunException(e);
    }
};

// Tells through a flag that it has been freed.
class TTracked : public TObject {
public:
    explicit TTracked(std::atomic<bool>& freed) : FFreed(freed) {}
    ~TTracked() override { FFreed = true; }

private:
    std::atomic<bool>& FFreed;
};

// Tells through a flag that it has been freed; with a thread, asks it whether it is stopped as it goes,
// as a scheduler releasing its yarn does.
class TTrackedYarn : public TNetYarn {
public:
    explicit TTrackedYarn(std::atomic<bool>& freed, TNetThread* thread = nullptr)
        : FFreed(freed), FThread(thread) {}
    // Calls back into the thread while being freed, so the thread object must still be able to
    // answer Stopped at that moment.
    ~TTrackedYarn() override {
        if (FThread) StoppedAtFree = FThread->Stopped();
        FFreed = true;
    }
    // Static, so that the answer can be read after the yarn that recorded it is gone. It must be
    // reset before each use.
    static inline std::atomic<bool> StoppedAtFree{false};

private:
    std::atomic<bool>& FFreed;
    TNetThread* FThread;
};

using TStrings = std::vector<std::string>;

class NetThreadTest : public TNetThreadFixture {};

TEST_F(NetThreadTest, CreatedSuspendedRunsNothingUntilStartThenHooksPairUp) {
    TOwned<TProbeThread> thread(New<TProbeThread>(true, true));
    // Gives a thread that wrongly started on its own time to raise Runs before the check.
    Sleep(30);
    EXPECT_EQ(thread->Runs.load(), 0);
    EXPECT_TRUE(thread->Stopped());
    EXPECT_TRUE(thread->Suspended());

    thread->Start();
    // Three steps make sure the single "run" entry expected below covers a real loop.
    ASSERT_TRUE(WaitUntil([&] { return thread->Runs.load() >= 3; }));
    EXPECT_FALSE(thread->Stopped());
    // Start on a running thread changes nothing.
    thread->Start();
    thread->TerminateAndWaitFor();

    EXPECT_TRUE(thread->Terminated());
    EXPECT_TRUE(thread->Stopped());
    // In loop mode prepare, after and cleanup enclose the whole stretch of steps, not each step,
    // while starting and ending enclose the life of the thread.
    EXPECT_EQ(thread->Log.Entries(), (TStrings{"starting", "prepare", "run", "after", "cleanup", "ending"}));
    EXPECT_EQ(thread->TerminatingExceptionClass(), nullptr);
    EXPECT_EQ(thread->FatalException(), nullptr);
}

TEST_F(NetThreadTest, StopInSuspendModeParksAfterTheStepAndStartResumesLooping) {
    TOwned<TProbeThread> thread(New<TProbeThread>(true, true));
    // Chosen before Start: in this mode Stop parks the thread for a later Start, instead of ending
    // it.
    thread->StopMode = smSuspend;
    std::atomic<int> stops{0};
    thread->OnStopped = [&](TNetThread*) { ++stops; };
    thread->Start();
    ASSERT_TRUE(WaitUntil([&] { return thread->Runs.load() > 0; }));

    thread->Stop();
    ASSERT_TRUE(WaitUntil([&] { return thread->Suspended(); }));
    EXPECT_TRUE(thread->Stopped());
    EXPECT_FALSE(thread->Terminated());
    // Read once the thread reports itself suspended, so no step is still under way. The same
    // number 30 ms later shows that it is really parked.
    const int parkedAt = thread->Runs.load();
    Sleep(30);
    EXPECT_EQ(thread->Runs.load(), parkedAt) << "a parked thread went on running";
    EXPECT_EQ(stops.load(), 1);
    // A second Stop on a stopped thread does nothing.
    thread->Stop();

    thread->Start();
    ASSERT_TRUE(WaitUntil([&] { return thread->Runs.load() > parkedAt; }));
    EXPECT_FALSE(thread->Stopped());
    EXPECT_FALSE(thread->Suspended());

    // Terminating a parked thread wakes it, and it ends without another pass.
    thread->Stop();
    ASSERT_TRUE(WaitUntil([&] { return thread->Suspended(); }));
    thread->TerminateAndWaitFor();
    // Two, since the extra Stop on the already stopped thread reported nothing. In the log, each
    // stop closes a pass through after and cleanup, and terminating the parked thread adds just
    // "ending".
    EXPECT_EQ(stops.load(), 2);
    EXPECT_EQ(thread->Log.Entries(), (TStrings{"starting", "prepare", "run", "after", "cleanup", "prepare",
                                               "run", "after", "cleanup", "ending"}));
}

// StopMode is left at its default here, and the test shows that this default ends the thread.
TEST_F(NetThreadTest, StopInTerminateModeEndsTheThreadAndStartDoesNotReviveIt) {
    TOwned<TProbeThread> thread(New<TProbeThread>(true, true));
    std::atomic<int> stops{0};
    thread->OnStopped = [&](TNetThread*) { ++stops; };
    thread->Start();
    ASSERT_TRUE(WaitUntil([&] { return thread->Runs.load() > 0; }));
    thread->Stop();
    thread->WaitFor();
    EXPECT_TRUE(thread->Terminated());

    // Start on an ended thread must leave it alone: it still counts as stopped, itoStopped stays
    // set, and "prepare" has been logged just once.
    thread->Start();
    EXPECT_TRUE(thread->Stopped());
    EXPECT_TRUE(thread->Options().Contains(itoStopped));
    EXPECT_EQ(stops.load(), 0) << "a terminated thread does not report a stop";
    EXPECT_EQ(thread->Log.CountOf("prepare"), 1);
}

// A thread that stops itself at every step and is started again once per stop, just after it reported the
// stop: a Start that lands between that report and the thread's park must not be lost.
TEST_F(NetThreadTest, StartRacingTheThreadParkingItselfIsNeverLost) {
    // Many rounds, because the window between the report and the park is small and a single try
    // would seldom hit it.
    constexpr int kRounds = 300;
    TOwned<TProbeThread> thread(New<TProbeThread>(true, true));
    thread->StopMode = smSuspend;
    std::atomic<int> stops{0};
    thread->OnStopped = [&](TNetThread*) { ++stops; };
    thread->OnRunStep = [](TProbeThread& self) { self.Stop(); };
    thread->Start();
    for (int round = 1; round <= kRounds; ++round) {
        // Spins instead of sleeping, so that Start follows the report closely enough to land in
        // that window.
        ASSERT_TRUE(SpinUntil([&] { return stops.load() >= round; })) << "round " << round;
        thread->Start();
        // Every step stops the thread, so each Start buys one more step. The first Start gives run
        // 1 and stop 1; the Start of round 1 must then lead to run 2, so Runs has to exceed the
        // round number. With a lost Start the thread stays parked, and the limit of 2000 ms turns
        // that into a failure.
        ASSERT_TRUE(SpinUntil([&] { return thread->Runs.load() > round; }, 2000))
            << "the Start of round " << round << " was lost";
    }
    thread->TerminateAndWaitFor();
}

// The suspended thread has to be let go so that it can end, but none of its hooks may run; even
// "starting" and "ending" stay out of the log.
TEST_F(NetThreadTest, TerminateAndWaitForEndsAThreadThatNeverStarted) {
    TOwned<TProbeThread> thread(New<TProbeThread>(true, true));
    thread->TerminateAndWaitFor();
    EXPECT_TRUE(thread->Terminated());
    EXPECT_EQ(thread->Runs.load(), 0);
    EXPECT_TRUE(thread->Log.Entries().empty());
}

// Frees the thread object from each state it can be in. Its yarn must go with it, and must find
// the thread stopped when it does, whether the thread ran or not.
TEST_F(NetThreadTest, FreeEndsTheThreadInEveryState) {
    struct TCase {
        const char* Name;
        bool Start;
        TNetThreadStopMode Mode;
        // Calls Stop before freeing. With smSuspend that leads to a park, with smTerminate to the
        // end. The test does not wait for either, so Free may also meet a thread still on its way
        // there.
        bool StopFirst;
    };
    const TCase cases[] = {
        {"never started", false, smTerminate, false},
        {"running", true, smTerminate, false},
        {"parked", true, smSuspend, true},
        {"terminated", true, smTerminate, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::atomic<bool> yarnFreed{false};
        TProbeThread* thread = New<TProbeThread>(true, true);
        thread->StopMode = c.Mode;
        thread->Yarn = new TTrackedYarn(yarnFreed, thread);
        // The flag is static and would otherwise carry the result of the previous row into this
        // one.
        TTrackedYarn::StoppedAtFree = false;
        if (c.Start) {
            thread->Start();
            ASSERT_TRUE(WaitUntil([&] { return thread->Runs.load() > 0; }));
        }
        if (c.StopFirst) thread->Stop();
        Free(thread);
        EXPECT_TRUE(yarnFreed.load());
        EXPECT_TRUE(TTrackedYarn::StoppedAtFree.load());
        // Read without waiting, so the object has to be gone by the time Free returns.
        EXPECT_EQ(GThreadCount().Value(), 0);
    }
}

// With the loop argument false, a pass consists of one step with its own prepare, after and
// cleanup. Three steps therefore log three of each, where loop mode would log one.
TEST_F(NetThreadTest, OnceModeRunsOneStepPerPass) {
    TOwned<TProbeThread> thread(New<TProbeThread>(true, false));
    std::atomic<int> passes{0};
    thread->OnRunStep = [&](TProbeThread& self) {
        if (++passes == 3) self.Stop();
    };
    thread->Start();
    thread->WaitFor();
    EXPECT_EQ(thread->Runs.load(), 3);
    EXPECT_EQ(thread->Log.CountOf("prepare"), 3);
    EXPECT_EQ(thread->Log.CountOf("after"), 3);
    EXPECT_EQ(thread->Log.CountOf("cleanup"), 3);
}

TEST_F(NetThreadTest, RunExceptionIsCapturedReportedAndEndsTheThread) {
    struct TCase {
        const char* Name;
        std::function<void()> Raise;
        // The exact class expected. A type_info object lives as long as the program, so keeping
        // its address is fine.
        const std::type_info* Class;
        std::string Message;
    };
    const TCase cases[] = {
        {"library exception", [] { throw ENetException("socket gone"); }, &typeid(ENetException),
         "socket gone"},
        {"standard exception", [] { throw std::out_of_range("index 7"); }, &typeid(std::out_of_range),
         "index 7"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TOwned<TProbeThread> thread(New<TProbeThread>(true, true));
        thread->OnRunStep = [&](TProbeThread&) { c.Raise(); };
        std::string reported;
        const std::type_info* reportedClass = nullptr;
        bool reportedOnThread = false;
        // Runs on the failing thread and writes plain locals; the test reads them after WaitFor,
        // so the two do not race.
        thread->OnException = [&](TNetThread* t, const std::exception& e) {
            reported = e.what();
            // For a reference to a polymorphic type, typeid gives the class of the object actually
            // thrown, so std::out_of_range is seen as itself and not as std::exception.
            reportedClass = &typeid(e);
            reportedOnThread = TThread::CurrentThread() == t;
        };
        thread->Start();
        thread->WaitFor();

        EXPECT_EQ(reported, c.Message);
        ASSERT_NE(reportedClass, nullptr);
        EXPECT_EQ(*reportedClass, *c.Class);
        EXPECT_TRUE(reportedOnThread);
        EXPECT_EQ(thread->TerminatingException(), c.Message);
        ASSERT_NE(thread->TerminatingExceptionClass(), nullptr);
        EXPECT_EQ(*thread->TerminatingExceptionClass(), *c.Class);
        EXPECT_TRUE(thread->Terminated());
        EXPECT_EQ(thread->FatalException(), nullptr) << "the thread handled the exception itself";
        // One step, since without recovery the first exception ends the loop. The log shows that
        // after, cleanup and ending still ran.
        EXPECT_EQ(thread->Runs.load(), 1);
        EXPECT_EQ(thread->Log.Entries(),
                  (TStrings{"starting", "prepare", "run", "after", "cleanup", "ending"}));
    }
}

// An int is no std::exception, so it cannot be passed to OnException or described by class and
// message. The thread keeps it in FatalException instead, and ends.
TEST_F(NetThreadTest, ThrownNonExceptionEndsTheThreadWithoutEscaping) {
    TOwned<TProbeThread> thread(New<TProbeThread>(true, true));
    thread->OnRunStep = [](TProbeThread&) { throw 42; };
    std::atomic<int> reports{0};
    thread->OnException = [&](TNetThread*, const std::exception&) { ++reports; };
    thread->Start();
    thread->WaitFor();

    EXPECT_EQ(reports.load(), 0);
    EXPECT_EQ(thread->TerminatingExceptionClass(), nullptr);
    EXPECT_TRUE(thread->Terminated());
    ASSERT_NE(thread->FatalException(), nullptr);
    // An exception_ptr does not give direct access to what it holds, so it is rethrown and caught
    // by type.
    try {
        std::rethrow_exception(thread->FatalException());
    } catch (int value) {
        EXPECT_EQ(value, 42);
    } catch (...) {
        ADD_FAILURE() << "another object was kept";
    }
    // The pass still cleaned up after itself.
    EXPECT_EQ(thread->Log.Entries(), (TStrings{"starting", "prepare", "run", "after", "cleanup", "ending"}));
}

TEST_F(NetThreadTest, ExceptionOutsideTheRunStepIsReportedToo) {
    TOwned<TProbeThread> thread(New<TProbeThread>(true, true));
    // Thrown before the first pass, so no step runs, and the log ends at "starting", without even
    // an "ending" entry.
    thread->OnStarting = [] { throw EConvertError("bad start"); };
    std::string reported;
    thread->OnException = [&](TNetThread*, const std::exception& e) { reported = e.what(); };
    thread->Start();
    thread->WaitFor();
    EXPECT_EQ(reported, "bad start");
    EXPECT_EQ(*thread->TerminatingExceptionClass(), typeid(EConvertError));
    EXPECT_EQ(thread->Runs.load(), 0);
    EXPECT_EQ(thread->Log.Entries(), (TStrings{"starting"}));
}

// Two exceptions meet here. The one from the step stays as TerminatingException, and the one the
// handler threw while being told about it ends up in FatalException.
TEST_F(NetThreadTest, ExceptionHandlerThatRaisesStillEndsTheThread) {
    TOwned<TProbeThread> thread(New<TProbeThread>(true, true));
    thread->OnRunStep = [](TProbeThread&) { throw ENetException("first"); };
    thread->OnException = [](TNetThread*, const std::exception&) {
        throw std::runtime_error("from handler");
    };
    thread->Start();
    thread->WaitFor();
    EXPECT_TRUE(thread->Terminated());
    EXPECT_EQ(thread->TerminatingException(), "first");
    EXPECT_THROW(std::rethrow_exception(thread->FatalException()), std::runtime_error);
}

TEST_F(NetThreadTest, RecoveredRunExceptionsLetTheLoopGoOn) {
    TOwned<TProbeThread> thread(New<TProbeThread>(true, true));
    thread->OnRunStep = [](TProbeThread& self) {
        // Runs already counts the current step, so steps 1 to 3 throw and step 4 terminates. That
        // makes three offers to recover and four runs.
        if (self.Runs.load() <= 3) throw ENetException("transient");
        self.Terminate();
    };
    std::atomic<int> offered{0};
    thread->OnRecover = [&](const std::exception&) {
        ++offered;
        return true;
    };
    std::atomic<int> reports{0};
    thread->OnException = [&](TNetThread*, const std::exception&) { ++reports; };
    thread->Start();
    thread->WaitFor();
    EXPECT_EQ(offered.load(), 3);
    // A recovered exception counts as dealt with: it is not reported, and it leaves no terminating
    // message.
    EXPECT_EQ(reports.load(), 0);
    EXPECT_EQ(thread->Runs.load(), 4);
    EXPECT_TRUE(thread->TerminatingException().empty());
}

// Runs twice, with and without itoDataOwner. The yarn is freed at the end of the pass in both
// cases, the data just when the thread owns it.
TEST_F(NetThreadTest, DataAndYarnAreFreedAtTheEndOfEachPass) {
    for (bool owner : {true, false}) {
        SCOPED_TRACE(owner ? "data owner" : "not the data owner");
        std::atomic<bool> dataFreed{false}, yarnFreed{false};
        auto* data = new TTracked(dataFreed);
        TOwned<TProbeThread> thread(New<TProbeThread>(true, true));
        thread->StopMode = smSuspend;
        thread->Data = data;
        thread->Yarn = new TTrackedYarn(yarnFreed);
        // A thread owns its data by default, so the case without ownership has to take the option
        // out.
        if (!owner) thread->SetOptions(thread->Options() - TNetThreadOptions{itoDataOwner});
        // Stops in the first step, so exactly one pass ends before the checks.
        thread->OnRunStep = [](TProbeThread& self) { self.Stop(); };
        thread->Start();
        ASSERT_TRUE(WaitUntil([&] { return thread->Suspended(); }));

        EXPECT_TRUE(yarnFreed.load());
        // The pointer is cleared along with the freeing, so a later pass or the destructor does
        // not meet a dangling one. Data that is not owned keeps its pointer, as checked below.
        EXPECT_EQ(thread->Yarn, nullptr);
        EXPECT_EQ(dataFreed.load(), owner);
        EXPECT_EQ(thread->Data == nullptr, owner);
        thread->TerminateAndWaitFor();
        // Destroys the thread before the flag is read again, since its destructor could have freed
        // the data too. Data that is not owned is then deleted by the test.
        thread.reset();
        EXPECT_EQ(dataFreed.load(), owner) << "the thread freed data it does not own";
        if (!owner) delete data;
    }
}

// A thread that frees itself could vanish while the caller is still waiting on it, so the call
// raises before it waits.
TEST_F(NetThreadTest, TerminateAndWaitForRefusesAThreadThatFreesItself) {
    // A raw pointer instead of TOwned, because the thread deletes itself; a second owner would
    // free it twice. The pointer must not be used after the Start at the end.
    TProbeThread* thread = New<TProbeThread>(true, true);
    thread->FreeOnTerminate = true;
    try {
        thread->TerminateAndWaitFor();
        ADD_FAILURE() << "nothing raised";
    } catch (const ENetThreadTerminateAndWaitFor& e) {
        EXPECT_EQ(e.Message(), "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
    }
    // Started after its termination it goes without running and frees itself (the fixture sees it go).
    thread->Terminate();
    thread->Start();
}

TEST_F(NetThreadTest, ThreadCountFollowsThreadObjects) {
    std::vector<TProbeThread*> threads;
    // The middle thread is created running and the other two suspended, so the count is shown to
    // follow the objects and not their state.
    for (int i = 0; i < 3; ++i)
        threads.push_back(New<TProbeThread>(i != 1, true));
    EXPECT_EQ(GThreadCount().Value(), 3);
    Free(threads[0]);
    EXPECT_EQ(GThreadCount().Value(), 2);
    Free(threads[1]);
    Free(threads[2]);
    EXPECT_EQ(GThreadCount().Value(), 0);
}

TEST_F(NetThreadTest, UnnamedThreadTakesTheDefaultNameForDebuggers) {
    for (std::string name : {std::string(), std::string("Probe")}) {
        TOwned<TProbeThread> thread(New<TProbeThread>(true, true, name));
        std::string osName;
        thread->OnRunStep = [&](TProbeThread& self) {
            char buf[32] = {};
            // Asks the system for the name of the calling thread, so it has to run inside the step
            // and not in the test body.
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            osName = buf;
            self.Terminate();
        };
        thread->Start();
        thread->WaitFor();
        const std::string expected = name.empty() ? "NetThread (unknown)" : name;
        EXPECT_EQ(thread->Name(), expected);
        // Linux keeps at most 15 characters of a thread name. "NetThread (unknown)" has 19 and
        // comes back as "NetThread (unkn", while "Probe" fits whole.
        EXPECT_EQ(osName, expected.substr(0, 15));
    }
}

TEST_F(NetThreadTest, SynchronizeRunsOnTheMainThreadWhileItWaits) {
    TOwned<TProbeThread> thread(New<TProbeThread>(true, true));
    std::atomic<bool> ranOnMain{false};
    thread->OnRunStep = [&](TProbeThread& self) {
        // Blocks this thread until the main thread has run the lambda. The main thread sits in
        // WaitFor meanwhile, so WaitFor has to serve such calls, or both would wait for each
        // other.
        self.Synchronize([&] { ranOnMain = IsMainThread(); });
        self.Terminate();
    };
    thread->Start();
    thread->WaitFor();
    EXPECT_TRUE(ranOnMain.load());
}

// Start, Stop and Terminate from several threads at once, against a thread that parks and resumes.
TEST_F(NetThreadTest, ConcurrentStartStopAndTerminateSettle) {
    TOwned<TProbeThread> thread(New<TProbeThread>(true, true));
    thread->StopMode = smSuspend;
    // Replaces the default step and its 1 ms sleep with an empty one, so stops and starts meet the
    // loop more often.
    thread->OnRunStep = [](TProbeThread&) {};
    thread->Start();
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        // Callers 0 and 2 start the thread, 1 and 3 stop it, and all four read its state in
        // between.
        callers.emplace_back([&, i] {
            while (!done) {
                if (i % 2 == 0) {
                    thread->Start();
                } else {
                    thread->Stop();
                }
                (void)thread->Stopped();
            }
        });
    }
    Sleep(100);
    // Comes while the callers are still at work, so Starts and Stops can arrive after it; none of
    // them may bring the thread back.
    thread->Terminate();
    done = true;
    // The callers use the thread object, so they have to finish before it can be freed.
    for (auto& t : callers)
        t.join();
    thread->TerminateAndWaitFor();
    EXPECT_TRUE(thread->Stopped());
    // The number of passes depends on timing, so just the last entry is fixed.
    EXPECT_EQ(thread->Log.Entries().back(), "ending");
}

} // namespace
