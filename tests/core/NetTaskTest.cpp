/*
 * Runs a logging task first by hand and then on a thread that owns it, checking step order,
 * ownership and the path of exceptions. The thread calls the task's prepare, its steps until one
 * returns false, and then its after step. Both sides write to one event log, so a single list
 * shows their order. The task is freed with its thread or when another task replaces it, so tests
 * read its counters only while the thread still holds it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "NetThreadTestSupport.h"
#include "jovNetTask.h"
#include "jovNetThread.h"

using namespace jov;

namespace {

using TStrings = std::vector<std::string>;

// A task that logs its steps and ends after StepsToRun steps (0: runs until the thread ends).
class TProbeTask : public TNetTask {
public:
    // The log is held by reference and must outlive the task, whose destructor still writes to it.
    TProbeTask(TEventLog& log, int stepsToRun, TNetYarn* yarn = nullptr)
        : TNetTask(yarn), FLog(log), FStepsToRun(stepsToRun) {}
    // OnFreed runs while the members still exist, so a handler can read InStep from here.
    ~TProbeTask() override {
        FLog.Add("task freed");
        if (OnFreed) OnFreed();
    }

    std::function<void()> OnFreed;
    std::function<void()> OnStep;
    std::atomic<int> Steps{0};
    std::atomic<bool> InStep{false};

protected:
    void PrepareRun() override { FLog.Add("task prepare"); }
    void AfterRun() override { FLog.Add("task after"); }
    // True asks for another step. With a limit of 2 the first step gives 1 < 2, true, and the
    // second 2 < 2, false; any later step gives false again. InStep stays set during the sleep, so
    // freeing the task in mid-step would show. AddOnce keeps the log the same length however many
    // steps run.
    bool Run() override {
        InStep = true;
        FLog.AddOnce("task run");
        ++Steps;
        if (OnStep) OnStep();
        Sleep(1);
        InStep = false;
        return FStepsToRun == 0 || Steps.load() < FStepsToRun;
    }
    void ReportException(const std::exception& e) override {
        FLog.Add(std::string("task report: ") + e.what());
    }

private:
    TEventLog& FLog;
    int FStepsToRun;
};

class TTrackedData : public TObject {
public:
    // Sets the caller's flag on destruction, so the flag must outlive this object.
    explicit TTrackedData(bool& freed) : FFreed(freed) {}
    ~TTrackedData() override { FFreed = true; }

private:
    bool& FFreed;
};

// Calls the phases directly, without a thread, so the log holds just what each call adds. The
// limit of 1 makes the first DoRun return false.
TEST(NetTaskTest, BeforeRunMarksItselfDoneAndDataGoesWithTheTask) {
    TEventLog log;
    TNetYarn yarn;
    bool dataFreed = false;
    auto* task = New<TProbeTask>(log, 1, &yarn);
    EXPECT_EQ(task->Yarn(), &yarn);
    EXPECT_FALSE(task->BeforeRunDone());
    task->Data = new TTrackedData(dataFreed);
    task->DoBeforeRun();
    EXPECT_TRUE(task->BeforeRunDone());
    EXPECT_FALSE(task->DoRun());
    task->DoAfterRun();
    // Ends up in ReportException, which logs the message; nothing is thrown to the caller.
    task->DoException(ENetException("late"));
    Free(task);
    EXPECT_TRUE(dataFreed);
    EXPECT_EQ(log.Entries(),
              (TStrings{"task prepare", "task run", "task after", "task report: late", "task freed"}));
}

class NetThreadWithTaskTest : public TNetThreadFixture {};

TEST_F(NetThreadWithTaskTest, RunsTheTaskUntilItsStepReturnsFalse) {
    TEventLog log;
    auto* task = New<TProbeTask>(log, 3);
    TOwned<TNetThreadWithTask> thread(New<TNetThreadWithTask>(task, "Task probe"));
    EXPECT_TRUE(thread->Stopped()) << "made suspended";
    EXPECT_TRUE(thread->Loop.load());
    EXPECT_EQ(thread->Task(), task);
    thread->Start();
    thread->WaitFor();
    // Steps return true, true and false. The task may still be read here because the ended thread
    // keeps it until the reset below.
    EXPECT_EQ(task->Steps.load(), 3);
    EXPECT_TRUE(task->BeforeRunDone());
    EXPECT_TRUE(thread->Terminated()) << "the default stop mode terminates";
    EXPECT_EQ(log.Entries(), (TStrings{"task prepare", "task run", "task after"}));
    thread.reset();
    EXPECT_EQ(log.Entries().back(), "task freed");
}

// A limit of 0 means the task never stops by itself, so Free has to end the thread.
TEST_F(NetThreadWithTaskTest, FreeingTheThreadWaitsForItBeforeFreeingTheTask) {
    TEventLog log;
    auto* task = New<TProbeTask>(log, 0);
    TNetThreadWithTask* thread = New<TNetThreadWithTask>(task);
    // Both flags start at the value that fails the test, so it also fails if OnFreed never runs.
    std::atomic<bool> stepRunningAtFree{true}, threadEndedAtFree{false};
    task->OnFreed = [&] {
        stepRunningAtFree = task->InStep.load();
        threadEndedAtFree = thread->Finished();
    };
    thread->Start();
    // Waits for a third step, so that Free meets a loop that is really running.
    ASSERT_TRUE(WaitUntil([&] { return task->Steps.load() > 2; }));
    Free(thread);
    EXPECT_FALSE(stepRunningAtFree.load());
    EXPECT_TRUE(threadEndedAtFree.load());
    EXPECT_EQ(log.Entries(), (TStrings{"task prepare", "task run", "task after", "task freed"}));
}

TEST_F(NetThreadWithTaskTest, SettingAnotherTaskFreesThePreviousOne) {
    TEventLog firstLog, secondLog;
    auto* first = New<TProbeTask>(firstLog, 1);
    auto* second = New<TProbeTask>(secondLog, 1);
    TOwned<TNetThreadWithTask> thread(New<TNetThreadWithTask>(first));
    // Without a check for the same pointer this call would free the very task the thread goes on
    // holding.
    thread->SetTask(first);
    EXPECT_TRUE(firstLog.Entries().empty()) << "setting the same task again freed it";
    thread->SetTask(second);
    EXPECT_EQ(firstLog.Entries(), (TStrings{"task freed"}));
    EXPECT_EQ(thread->Task(), second);
    thread.reset();
    // The thread was never started, so there is no prepare or after entry, only the freeing.
    EXPECT_EQ(secondLog.Entries(), (TStrings{"task freed"}));
}

TEST_F(NetThreadWithTaskTest, StepExceptionGoesToTheThreadEventThenToTheTask) {
    TEventLog log;
    auto* task = New<TProbeTask>(log, 0);
    // With a limit of 0, only this exception can end the loop.
    task->OnStep = [] { throw ENetException("step failed"); };
    TOwned<TNetThreadWithTask> thread(New<TNetThreadWithTask>(task));
    thread->OnException = [&](TNetThread*, const std::exception& e) {
        log.Add(std::string("thread report: ") + e.what());
    };
    thread->Start();
    thread->WaitFor();
    EXPECT_EQ(thread->TerminatingException(), "step failed");
    // The after step still runs when a step throws, and it comes before both reports.
    EXPECT_EQ(log.Entries(), (TStrings{"task prepare", "task run", "task after", "thread report: step failed",
                                       "task report: step failed"}));
}

// Steps 1 and 2 make up the first pass, and the second step's false parks the thread instead of
// ending it.
TEST_F(NetThreadWithTaskTest, SuspendModeParksBetweenTaskPasses) {
    TEventLog log;
    auto* task = New<TProbeTask>(log, 2);
    TOwned<TNetThreadWithTask> thread(New<TNetThreadWithTask>(task));
    thread->StopMode = smSuspend;
    thread->Start();
    ASSERT_TRUE(WaitUntil([&] { return thread->Suspended(); }));
    EXPECT_FALSE(thread->Terminated());
    EXPECT_EQ(task->Steps.load(), 2);
    thread->Start();
    // The task asks to stop at each later step again.
    ASSERT_TRUE(WaitUntil([&] { return task->Steps.load() == 3 && thread->Suspended(); }));
    thread->TerminateAndWaitFor();
    // Prepare and after run once per pass, and ending the parked thread adds no third pass.
    EXPECT_EQ(log.CountOf("task prepare"), 2);
    EXPECT_EQ(log.CountOf("task after"), 2);
}

TEST_F(NetThreadWithTaskTest, WithoutATaskTheThreadEndsWithAReport) {
    TOwned<TNetThreadWithTask> thread(New<TNetThreadWithTask>(nullptr));
    const std::type_info* reported = nullptr;
    // typeid gives the exception's real type, not the base class. Its type_info lives as long as
    // the program, so the pointer stays valid after the exception is gone.
    thread->OnException = [&](TNetThread*, const std::exception& e) { reported = &typeid(e); };
    thread->Start();
    thread->WaitFor();
    ASSERT_NE(reported, nullptr);
    EXPECT_EQ(*reported, typeid(EAssertionFailed));
}

} // namespace
