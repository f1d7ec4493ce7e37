#include "Sync.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "Watchdog.h"

using namespace jov;
using namespace std::chrono_literals;

namespace {

class SyncTest : public ::testing::Test {
protected:
    TTestWatchdog FWatchdog{std::chrono::seconds(30)};
};

// Spins (sleeping) until pred holds or the limit passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace

TEST_F(SyncTest, CriticalSectionIsReentrantAndExclusive) {
    TCriticalSection cs;
    cs.Enter();
    cs.Acquire(); // the owner may enter again
    bool otherGot = true;
    std::thread([&] { otherGot = cs.TryEnter(); }).join();
    EXPECT_FALSE(otherGot);
    cs.Leave();
    std::thread([&] { otherGot = cs.TryEnter(); }).join();
    EXPECT_FALSE(otherGot); // still held once
    cs.Release();
    std::thread([&] {
        otherGot = cs.TryEnter();
        if (otherGot) cs.Leave();
    }).join();
    EXPECT_TRUE(otherGot);
}

TEST_F(SyncTest, EventStatesByResetKind) {
    struct Case {
        const char* name;
        bool manual, initial;
        TWaitResult first, second; // two zero-time waits in a row
    };
    const Case cases[] = {
        {"manual, set", true, true, wrSignaled, wrSignaled},
        {"manual, clear", true, false, wrTimeout, wrTimeout},
        {"auto, set", false, true, wrSignaled, wrTimeout},
        {"auto, clear", false, false, wrTimeout, wrTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TEvent e(c.manual, c.initial);
        EXPECT_EQ(e.WaitFor(0), c.first);
        EXPECT_EQ(e.WaitFor(0), c.second);
        e.SetEvent();
        e.SetEvent(); // setting a set event does not count twice
        EXPECT_EQ(e.WaitFor(0), wrSignaled);
        EXPECT_EQ(e.WaitFor(0), c.manual ? wrSignaled : wrTimeout);
        e.SetEvent();
        e.ResetEvent();
        EXPECT_EQ(e.WaitFor(0), wrTimeout);
    }
    TSimpleEvent simple;
    EXPECT_TRUE(simple.ManualReset());
    EXPECT_EQ(simple.WaitFor(0), wrTimeout);
    TEvent plain;
    EXPECT_TRUE(plain.ManualReset());
    EXPECT_EQ(plain.WaitFor(0), wrTimeout);
}

TEST_F(SyncTest, AutoResetReleasesOneWaiterPerSetManualReleasesAll) {
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        TEvent e(manual, false);
        std::atomic<int> woke{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                if (e.WaitFor(10000) == wrSignaled) ++woke;
            });
        }
        std::this_thread::sleep_for(30ms); // let them block
        e.SetEvent();
        if (manual) {
            EXPECT_TRUE(WaitUntil([&] { return woke == 3; }));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return woke == 1; }));
            std::this_thread::sleep_for(30ms);
            EXPECT_EQ(woke.load(), 1);
            e.SetEvent();
            ASSERT_TRUE(WaitUntil([&] { return woke == 2; }));
            e.SetEvent();
            EXPECT_TRUE(WaitUntil([&] { return woke == 3; }));
            EXPECT_EQ(e.WaitFor(0), wrTimeout); // each waiter took its signal
        }
        for (auto& t : waiters)
            t.join();
    }
}

// Two SetEvent calls in a row with two threads waiting must release both: the second call may come
// before the first released waiter has run, and must not find the event "still set" and do nothing.
TEST_F(SyncTest, AutoResetSetTwiceReleasesTwoWaitersEveryRound) {
    int lost = 0;
    for (int round = 0; round < 200; ++round) {
        TEvent e(false, false);
        std::atomic<int> started{0};
        std::atomic<int> woke{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; ++i) {
            waiters.emplace_back([&] {
                ++started;
                if (e.WaitFor(3000) == wrSignaled) ++woke;
            });
        }
        ASSERT_TRUE(WaitUntil([&] { return started == 2; }));
        std::this_thread::sleep_for(2ms); // from the flag to the wait is a few instructions
        e.SetEvent();
        e.SetEvent();
        if (!WaitUntil([&] { return woke == 2; }, 1000ms)) {
            ++lost;
            e.SetEvent(); // free the waiter left behind
        }
        for (auto& t : waiters)
            t.join();
        if (lost > 0) break;
        EXPECT_EQ(e.WaitFor(0), wrTimeout) << "round " << round; // both signals were taken by waiters
    }
    EXPECT_EQ(lost, 0) << "a SetEvent released nobody";
}

// A waiter that times out just as it is released keeps the signal; a released one never leaves the
// event set for a later waiter as well.
TEST_F(SyncTest, AutoResetConcurrentSettersAndWaitersBalance) {
    TEvent e(false, false);
    constexpr int kWaiters = 4, kPerWaiter = 500;
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            while (!stop) {
                if (e.WaitFor(1) == wrSignaled) ++taken;
            }
        });
    }
    int sets = 0;
    for (int i = 0; i < kWaiters * kPerWaiter; ++i) {
        // Each set is given only once the previous one was taken, so none can merge into a set event.
        int before = taken;
        e.SetEvent();
        ++sets;
        ASSERT_TRUE(WaitUntil([&] { return taken > before; }, 2000ms)) << "set " << i << " released nobody";
    }
    stop = true;
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(taken.load(), sets);
    EXPECT_EQ(e.WaitFor(0), wrTimeout);
}

TEST_F(SyncTest, TimedWaitTimesOutOrIsSignalled) {
    TEvent e(false, false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(e.WaitFor(50), wrTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 49ms);

    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        e.SetEvent();
    });
    EXPECT_EQ(e.WaitFor(10000), wrSignaled);
    setter.join();

    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        e.SetEvent();
    });
    e.Acquire(); // waits without a limit
    later.join();
}

TEST_F(SyncTest, ReadWriteLockIsReentrantOnOneThread) {
    TMultiReadExclusiveWriteSynchronizer rw;
    rw.BeginRead();
    rw.BeginRead();
    EXPECT_TRUE(rw.BeginWrite()); // promotion with nobody else around
    rw.BeginRead();               // a writer may read
    EXPECT_TRUE(rw.BeginWrite()); // and write again
    rw.EndWrite();
    rw.EndRead();
    rw.EndWrite();
    // Still a reader: another thread can read but not write.
    bool otherWrote = false;
    std::thread other([&] {
        rw.BeginRead();
        rw.EndRead();
        rw.BeginWrite();
        otherWrote = true;
        rw.EndWrite();
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(otherWrote);
    rw.EndRead();
    rw.EndRead();
    other.join();
    EXPECT_TRUE(otherWrote);

    EXPECT_THROW(rw.EndRead(), EThread);
    EXPECT_THROW(rw.EndWrite(), EThread);
}

TEST_F(SyncTest, TwoReadersPromotingAtOnceDoNotDeadlock) {
    TMultiReadExclusiveWriteSynchronizer rw;
    std::barrier bothReading(2);
    std::atomic<int> clean{0}, dirty{0};
    auto body = [&] {
        rw.BeginRead();
        bothReading.arrive_and_wait();
        if (rw.BeginWrite()) {
            ++clean;
        } else {
            ++dirty;
        }
        rw.EndWrite();
        rw.EndRead();
    };
    auto a = std::async(std::launch::async, body);
    auto b = std::async(std::launch::async, body);
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
    // The second to write learns that the first one wrote in between.
    EXPECT_EQ(clean.load(), 1);
    EXPECT_EQ(dirty.load(), 1);
}

TEST_F(SyncTest, ReadersAndWritersExcludeEachOtherUnderContention) {
    TMultiReadExclusiveWriteSynchronizer rw;
    std::atomic<int> readersIn{0}, writersIn{0}, violations{0};
    long long a = 0, b = 0; // written only under the write lock, equal outside it
    auto checkRead = [&] {
        ++readersIn;
        if (writersIn != 0 || a != b) ++violations;
        --readersIn;
    };
    auto write = [&] {
        if (++writersIn != 1 || readersIn != 0) ++violations;
        ++a;
        std::this_thread::yield();
        ++b;
        --writersIn;
    };
    auto worker = [&](int seed) {
        for (int i = 0; i < 1500; ++i) {
            switch ((i + seed) % 5) {
            case 0:
            case 1:
                rw.BeginRead();
                checkRead();
                rw.BeginRead(); // nested read while writers may be waiting
                checkRead();
                rw.EndRead();
                rw.EndRead();
                break;
            case 2:
                rw.BeginWrite();
                write();
                rw.EndWrite();
                break;
            case 3:
                rw.BeginRead(); // read, then promote
                checkRead();
                rw.BeginWrite();
                write();
                rw.EndWrite();
                rw.EndRead();
                break;
            case 4:
                rw.BeginWrite(); // write, read inside, write again
                write();
                rw.BeginRead();
                rw.BeginWrite();
                write();
                rw.EndWrite();
                rw.EndRead();
                rw.EndWrite();
                break;
            }
        }
    };
    std::vector<std::future<void>> workers;
    for (int t = 0; t < 4; ++t)
        workers.push_back(std::async(std::launch::async, worker, t));
    for (auto& w : workers)
        ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(a, b);
    EXPECT_GT(rw.RevisionLevel(), 0u);
}

TEST_F(SyncTest, AWaitingWriterIsNotStarvedByOverlappingReaders) {
    TMultiReadExclusiveWriteSynchronizer rw;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(i));
            // Read holds overlap, so at every moment some reader holds the lock.
            while (!stop) {
                rw.BeginRead();
                std::this_thread::sleep_for(2ms);
                rw.EndRead();
            }
        });
    }
    std::this_thread::sleep_for(30ms);
    auto writer = std::async(std::launch::async, [&] {
        rw.BeginWrite();
        rw.EndWrite();
    });
    EXPECT_EQ(writer.wait_for(5s), std::future_status::ready);
    stop = true;
    for (auto& t : readers)
        t.join();
    writer.wait();
}

TEST_F(SyncTest, TickCountIsMonotonicMilliseconds) {
    uint64_t t0 = GetTickCount64();
    uint64_t prev = t0;
    for (int i = 0; i < 1000; ++i) {
        uint64_t now = GetTickCount64();
        ASSERT_GE(now, prev);
        prev = now;
    }
    Sleep(30);
    EXPECT_GE(GetTickCount64() - t0, 30u);
    uint32_t low = GetTickCount();
    uint32_t fromWide = static_cast<uint32_t>(GetTickCount64());
    EXPECT_LE(static_cast<uint32_t>(fromWide - low), 1000u);
}

namespace {
void IgnoreSignal(int) {}
} // namespace

TEST_F(SyncTest, SleepLastsItsTimeThroughSignals) {
    struct sigaction action {
    }, old{};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: nanosleep returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    pthread_t self = pthread_self();
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread pester([&] {
        while (!done) {
            pthread_kill(self, SIGUSR1);
            ++sent;
            std::this_thread::sleep_for(10ms);
        }
    });
    auto start = std::chrono::steady_clock::now();
    Sleep(150);
    auto elapsed = std::chrono::steady_clock::now() - start;
    done = true;
    pester.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(elapsed, 149ms);
    EXPECT_GT(sent.load(), 2);
}

namespace {

// Counts the objects alive, so a test can tell that the losers of a race freed theirs.
class TCountedObject : public TObject {
public:
    static inline std::atomic<int> Alive{0};
    TCountedObject() { Alive.fetch_add(1); }
    ~TCountedObject() override { Alive.fetch_sub(1); }
};

} // namespace

// Many threads ask a lazily made object for the first time at once, many rounds: all of them get the one
// object that stays, and every other one made in the race is freed.
TEST_F(SyncTest, LazyObjectAskedByManyThreadsAtOnceIsMadeOnce) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 200; ++round) {
        {
            TLazyOwned<TCountedObject> lazy;
            EXPECT_EQ(lazy.Peek(), nullptr);
            std::barrier start(kThreads);
            std::vector<TCountedObject*> got(kThreads, nullptr);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&, i] {
                    start.arrive_and_wait();
                    got[static_cast<size_t>(i)] = lazy.Get();
                });
            for (auto& t : threads)
                t.join();
            for (TCountedObject* p : got)
                ASSERT_EQ(p, lazy.Peek()) << "round " << round;
            ASSERT_NE(lazy.Peek(), nullptr);
            ASSERT_EQ(TCountedObject::Alive.load(), 1) << "round " << round;
            lazy.Reset();
            ASSERT_EQ(TCountedObject::Alive.load(), 0);
            EXPECT_NE(lazy.Get(), nullptr);
        }
        // The holder frees what it made.
        ASSERT_EQ(TCountedObject::Alive.load(), 0);
    }
}
