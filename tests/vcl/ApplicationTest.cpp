/*
 * Drives the application's message loop and the queue that carries calls from other threads to the
 * main thread. A typical case starts a worker, enters Application->Run on the test thread and lets
 * a queued call or the worker itself call Terminate, then joins the worker and checks what was
 * recorded. The test thread acts as the main thread, so controls are touched there directly and
 * from workers through TThread. The cases share the one Application object, so each must leave it
 * able to run again. A Watchdog stands beside each Run and turns a loop that would never end into
 * a failed expectation.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VclTestSupport.h"

using namespace jov;
using jov::test::ExceptionLog;

namespace {

// User plus system time of the calling thread alone, since RUSAGE_THREAD leaves other threads out.
// Call it on the thread that runs the loop, before and after, and take the difference.
double ThreadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Ends Run after a long time, so that a loop that is never woken fails the test instead of hanging it.
class Watchdog {
public:
    explicit Watchdog(int seconds)
        : FThread([this, seconds] {
              std::unique_lock<std::mutex> lock(FLock);
              // The wait yields the value of FDone, so a spurious wakeup does not end it. It is
              // false only when the time has run out with the flag still unset, and only then is
              // the loop stopped.
              if (!FCond.wait_for(lock, std::chrono::seconds(seconds), [this] { return FDone; })) {
                  Fired = true;
                  Application->Terminate();
              }
          }) {}
    // The flag is set under the lock, so the thread either sees it before it waits or is woken by
    // the notification. The destructor therefore returns promptly instead of sitting out the
    // remaining seconds.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FDone = true;
        }
        FCond.notify_all();
        FThread.join();
    }
    std::atomic<bool> Fired{false};

private:
    std::mutex FLock;
    std::condition_variable FCond;
    bool FDone = false;
    // Must stay the last member: members are built in declaration order, and the thread uses the
    // lock, the condition, FDone and Fired as soon as it starts.
    std::thread FThread;
};

// Splits "<thread> <n>" lines back and checks that every thread's numbers arrived complete and in order.
void ExpectInOrderPerThread(TStrings& lines, const std::vector<int>& threads, int perThread) {
    // The number expected next from each thread, indexed by thread number, so those must stay
    // below 16. The lines "0 0", "2 0", "0 1" pass, because threads may interleave; "0 0", "0 2"
    // fails, as thread 0 should have sent 1.
    std::vector<int> next(16, 0);
    for (int i = 0; i < lines.Count(); ++i) {
        const std::string line = lines.Strings(i);
        const size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        const int t = std::stoi(line.substr(0, space));
        const int n = std::stoi(line.substr(space + 1));
        ASSERT_NE(std::find(threads.begin(), threads.end(), t), threads.end()) << line;
        ASSERT_EQ(n, next[t]) << "thread " << t << " out of order at line " << i;
        ++next[t];
    }
    // Lines missing from a thread's end break no order, so the final count is what reveals them.
    for (int t : threads)
        EXPECT_EQ(next[t], perThread) << "thread " << t;
}

} // namespace

TEST(VclApplicationTest, MemoAppendsOnTheMainThreadAndRefusesOthers) {
    TOwned<TForm> form(New<TForm>(nullptr));
    auto* memo = New<TMemo>(form.get());
    memo->SetParent(form.get());
    EXPECT_EQ(memo->Lines()->Count(), 0);
    memo->Lines()->Add("");
    EXPECT_EQ(memo->Lines()->Count(), 1) << "one empty line is a line";
    memo->Lines()->Add("#Server Started: 127.0.0.1:5430");
    memo->Lines()->Add("second");
    EXPECT_EQ(memo->Lines()->Count(), 3);
    EXPECT_EQ(memo->Lines()->Strings(0), "");
    EXPECT_EQ(memo->Lines()->Strings(1), "#Server Started: 127.0.0.1:5430");
    // Lines are joined by a single line feed with none after the last, so the empty first line
    // shows up as the leading break.
    EXPECT_EQ(memo->Text(), "\n#Server Started: 127.0.0.1:5430\nsecond");
    memo->Lines()->Delete(0);
    memo->Lines()->Insert(1, "middle");
    memo->Lines()->Put(2, "last");
    EXPECT_EQ(memo->Text(), "#Server Started: 127.0.0.1:5430\nmiddle\nlast");
    memo->Lines()->Delete(2);
    EXPECT_EQ(memo->Lines()->Count(), 2);
    // Each of the three break styles counts once, and the break at the end opens one more, empty
    // line: "a", "b", "c" and "" make 4.
    memo->SetText("a\r\nb\rc\n");
    EXPECT_EQ(memo->Lines()->Count(), 4);
    EXPECT_EQ(memo->Lines()->Strings(2), "c");
    memo->Lines()->Clear();
    EXPECT_EQ(memo->Lines()->Count(), 0);

    std::atomic<int> refused{0};
    // The exceptions are caught inside the worker because one that escaped a std::thread would end
    // the whole process.
    std::thread worker([&] {
        try {
            memo->Lines()->Add("from a worker");
        } catch (const EThread&) {
            ++refused;
        }
        try {
            memo->SetText("from a worker");
        } catch (const EThread&) {
            ++refused;
        }
    });
    worker.join();
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(memo->Lines()->Count(), 0);
}

// 8 threads queue 10,000 lines to two memos on two forms (one main thread for both); the running loop
// takes them in, each thread's lines in its order, none lost.
TEST(VclApplicationTest, MemoLinesQueuedFromEightThreadsArriveInOrder) {
    static constexpr int Threads = 8;
    static constexpr int PerThread = 1250;
    TOwned<TForm> formA(New<TForm>(nullptr));
    TOwned<TForm> formB(New<TForm>(nullptr));
    auto* memoA = New<TMemo>(formA.get());
    auto* memoB = New<TMemo>(formB.get());
    memoA->SetParent(formA.get());
    memoB->SetParent(formB.get());
    formA->Show();
    formB->Show();
    std::atomic<int> arrived{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            // Even threads write to memoA and odd ones to memoB, which gives each memo 4 * 1250 =
            // 5000 lines.
            TMemo* memo = t % 2 == 0 ? memoA : memoB;
            for (int n = 0; n < PerThread; ++n) {
                std::string line = std::to_string(t) + " " + std::to_string(n);
                // The call runs after this iteration has ended, so it owns its line and holds a
                // copy of the memo pointer. The call that brings the count to 10,000 ends the
                // loop.
                TThread::Queue(nullptr, [memo, line = std::move(line), &arrived] {
                    memo->Lines()->Add(line);
                    if (++arrived == Threads * PerThread) Application->Terminate();
                });
            }
        });
    }
    Watchdog watchdog(120);
    // The workers spin until the loop itself runs this call, so their lines are queued while the
    // loop is already at work.
    TThread::ForceQueue(nullptr, [&] { go = true; });
    Application->Run();
    for (auto& w : workers)
        w.join();
    EXPECT_FALSE(watchdog.Fired);
    ASSERT_EQ(arrived.load(), Threads * PerThread);
    EXPECT_EQ(memoA->Lines()->Count() + memoB->Lines()->Count(), Threads * PerThread);
    ExpectInOrderPerThread(*memoA->Lines(), {0, 2, 4, 6}, PerThread);
    ExpectInOrderPerThread(*memoB->Lines(), {1, 3, 5, 7}, PerThread);
}

TEST(VclApplicationTest, QueuedCallFromAThreadWakesTheIdleLoopWithoutBusyWaiting) {
    // The loop idles for a second, then a thread queues a call; it must run soon after, and the idle
    // loop must not have spent that second on the processor.
    std::atomic<int64_t> queuedAt{0}, ranAt{0};
    // A plain tick count fits in an atomic integer; it is turned back into a duration when the
    // latency is computed.
    auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        queuedAt = now();
        TThread::Queue(nullptr, [&] {
            ranAt = now();
            Application->Terminate();
        });
    });
    Watchdog watchdog(60);
    const double cpuBefore = ThreadCpuSeconds();
    Application->Run();
    const double cpu = ThreadCpuSeconds() - cpuBefore;
    worker.join();
    ASSERT_FALSE(watchdog.Fired) << "the queued call never ran: the loop was not woken";
    // Checked before the subtraction: a ranAt still at 0 would give a large negative latency,
    // which would pass the upper bound.
    ASSERT_NE(ranAt.load(), 0);
    const auto latency = std::chrono::steady_clock::duration(ranAt.load() - queuedAt.load());
    // Generous bounds: a loop that polls, or one that waits for some other event, fails them by far.
    EXPECT_LT(latency, std::chrono::milliseconds(500));
    EXPECT_LT(cpu, 0.5) << "the idle loop spent " << cpu << " s of processor time";
}

TEST(VclApplicationTest, SynchronizeFromAThreadReturnsTheResultWhileTheLoopRuns) {
    TOwned<TForm> form(New<TForm>(nullptr));
    auto* edit = New<TEdit>(form.get());
    edit->SetText("5430");
    std::string seen;
    std::thread worker([&] {
        // Synchronize returns only after the main thread has run the call, so the text is already
        // stored when the next line ends the loop.
        TThread::Synchronize([&] { seen = edit->Text(); });
        Application->Terminate();
    });
    Watchdog watchdog(60);
    Application->Run();
    worker.join();
    EXPECT_FALSE(watchdog.Fired);
    EXPECT_EQ(seen, "5430");
}

TEST(VclApplicationTest, QueuedCallsFromAThreadThatRaiseAreShownAndTheRestStillRun) {
    ExceptionLog log;
    std::vector<int> ran;
    std::thread worker([&] {
        TThread::Queue(nullptr, [&] { ran.push_back(1); });
        TThread::Queue(nullptr, [&] {
            // Recorded before the throw, so 2 appears in the list although the call fails. The
            // runtime_error call below records no number, which is why five calls leave four
            // entries.
            ran.push_back(2);
            throw EConvertError("'x' is not a valid integer value");
        });
        TThread::Queue(nullptr, [&] { ran.push_back(3); });
        TThread::Queue(nullptr, [] { throw std::runtime_error("not one of ours"); });
        TThread::Queue(nullptr, [&] {
            ran.push_back(4);
            Application->Terminate();
        });
    });
    Watchdog watchdog(60);
    Application->Run();
    worker.join();
    EXPECT_FALSE(watchdog.Fired);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    ASSERT_EQ(log.Messages.size(), 2u);
    EXPECT_EQ(log.Messages[0], "EConvertError: 'x' is not a valid integer value");
    // An exception from outside the library's own classes is logged under the general name
    // "Exception", with its text kept.
    EXPECT_EQ(log.Messages[1], "Exception: not one of ours");
}

TEST(VclApplicationTest, TerminateFromAnotherThreadEndsRunAndRunCanRunAgain) {
    for (int round = 0; round < 2; ++round) {
        std::thread worker([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Application->Terminate();
        });
        Watchdog watchdog(60);
        Application->Run();
        worker.join();
        EXPECT_FALSE(watchdog.Fired) << "round " << round;
        // Run clears the request on its way out; without that the second round would end before
        // its worker asked.
        EXPECT_FALSE(Application->Terminated());
    }
    // Asked before the loop: Run returns at once.
    Application->Terminate();
    Watchdog watchdog(60);
    // A request made earlier must survive the entry into Run. If it were dropped, the loop would
    // wait until the watchdog ended it after 60 seconds.
    Application->Run();
    EXPECT_FALSE(watchdog.Fired);
}

namespace {

class TMainForm;
// Declared ahead of the class because the OnCreate handler compares it with its own form.
TMainForm* MainFormRef = nullptr;

class TMainForm : public TForm {
public:
    explicit TMainForm(TComponent* owner) : TForm(owner) {
        btnStart = New<TButton>(this);
        btnStart->SetParent(this);
        btnStart->OnClick = [this](TObject*) { ++Started; };
        // The constructor only installs the handler. CreateForm must assign the reference between
        // construction and this event, or SawReference stays false.
        OnCreate = [this](TObject*) {
            SawReference = MainFormRef == this;
            btnStart->Click();
        };
    }
    TButton* btnStart = nullptr;
    bool SawReference = false;
    int Started = 0;
};

} // namespace

TEST(VclApplicationTest, CreateFormSetsTheReferenceFirstAndClosingTheMainFormEndsRun) {
    MainFormRef = nullptr;
    Application->CreateForm(MainFormRef);
    ASSERT_NE(MainFormRef, nullptr);
    EXPECT_EQ(Application->MainForm(), MainFormRef);
    EXPECT_TRUE(MainFormRef->SawReference) << "the reference is set before OnCreate runs";
    EXPECT_EQ(MainFormRef->Started, 1);
    // Run shows the main form; closing it ends the loop.
    bool wasShowing = false;
    TThread::ForceQueue(nullptr, [&] {
        // Read inside the loop and before Close, as the form is hidden again by the time Run
        // returns.
        wasShowing = MainFormRef->Showing();
        MainFormRef->Close();
    });
    Watchdog watchdog(60);
    Application->Run();
    EXPECT_FALSE(watchdog.Fired);
    EXPECT_TRUE(wasShowing);
    EXPECT_FALSE(MainFormRef->Showing());
    // Closing has only hidden the form, so it was still valid for the check above and is freed
    // here. The application must then forget it as its main form.
    Free(MainFormRef);
    EXPECT_EQ(Application->MainForm(), nullptr);
    MainFormRef = nullptr;
}
