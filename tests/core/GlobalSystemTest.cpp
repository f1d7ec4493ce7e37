/*
 * These tests check thin wrappers around system services: symbol lookup, nested exceptions,
 * pointer exchange, version queries, sleeping, threads and OS errors. Most are plain calls with
 * expected answers. The contention test and the probe thread run code on other threads, store what
 * those threads saw, and judge it on the test's own thread after they have ended. Later checks
 * rely on that order, since some of the results are ordinary variables.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "jovNetGlobal.h"

using namespace jov;

// The null module is the delicate case: with glibc a null handle makes dlsym search everything the
// process has loaded, so strlen would be found unless the wrapper refuses the handle itself.
TEST(LibraryProcTest, FindsEntryPointsOfAnOpenModuleOnly) {
    void* libc = dlopen("libc.so.6", RTLD_NOW);
    ASSERT_NE(libc, nullptr);
    void* proc = GetLibraryProc(libc, "strlen");
    ASSERT_NE(proc, nullptr);
    // Calling through the pointer proves that it is the real function and not just some address.
    EXPECT_EQ(reinterpret_cast<size_t (*)(const char*)>(proc)("abcd"), 4u);
    EXPECT_EQ(GetLibraryProc(libc, "NoSuchEntryPoint_x"), nullptr);
    // A module that failed to load yields nothing, even for names the process has loaded.
    EXPECT_EQ(GetLibraryProc(nullptr, "strlen"), nullptr);
    dlclose(libc);
}

TEST(NestedExceptionTest, OuterCarriesTheHandledException) {
    try {
        try {
            throw EConvertError("inner text");
        } catch (const Exception&) {
            // This has to be called inside the catch block, because the inner exception is the one
            // being handled at that moment.
            RaiseNestedException(ENetEndOfStream("outer text"));
        }
        FAIL() << "nothing raised";
    } catch (const ENetEndOfStream& e) {
        EXPECT_EQ(e.Message(), "outer text");
        ASSERT_NE(e.InnerException(), nullptr);
        EXPECT_STREQ(e.InnerException()->what(), "inner text");
        // The stored pointer keeps the inner exception's own type, so throwing it again can be
        // caught as EConvertError and not just as the base class.
        EXPECT_THROW(std::rethrow_exception(e.InnerExceptionPtr()), EConvertError);
    }
}

TEST(NestedExceptionTest, WithoutAHandledExceptionThereIsNoInner) {
    try {
        RaiseNestedException(ENetException("alone"));
    } catch (const ENetException& e) {
        EXPECT_EQ(e.InnerException(), nullptr);
    }
}

TEST(ExchangePointerTest, ReturnsTheOldValue) {
    int a = 1, b = 2;
    int* target = &a;
    // The target is changed in place and its former value returned, so the caller can go on to
    // release the old object.
    EXPECT_EQ(ExchangePointer(target, &b), &a);
    EXPECT_EQ(target, &b);
    EXPECT_EQ(ExchangePointer(target, static_cast<int*>(nullptr)), &b);
    EXPECT_EQ(target, nullptr);
}

TEST(CompareExchangeInterfaceTest, ExchangesOnlyWhenTheComparandMatches) {
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    std::shared_ptr<int> target = first;

    // Mismatch: nothing changes and the value's extra reference is dropped again.
    EXPECT_EQ(CompareExchangeInterface(target, second, std::shared_ptr<int>()), first);
    EXPECT_EQ(target, first);
    EXPECT_EQ(second.use_count(), 1);

    EXPECT_EQ(CompareExchangeInterface(target, second, first), first);
    EXPECT_EQ(target, second);
    // The target gave up its reference to first, leaving the local one, and took one to second,
    // which makes two.
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(second.use_count(), 2);
}

// Many threads publish their own object into an empty slot at once: one wins, every loser sees the
// winner, and the losers' objects are released.
TEST(CompareExchangeInterfaceTest, OnePublisherWinsUnderContention) {
    // A race may not show in a single attempt, so the whole contest is repeated with fresh slots.
    for (int round = 0; round < 50; ++round) {
        std::shared_ptr<int> slot;
        // The function accepts a plain shared_ptr as well as an atomic one, and both are put
        // through the same contest.
        std::atomic<std::shared_ptr<int>> atomicSlot;
        constexpr int kThreads = 8;
        // Weak pointers observe the objects without keeping them alive, so the count at the end
        // can show which were released.
        std::vector<std::weak_ptr<int>> made(kThreads), madeAtomic(kThreads);
        std::vector<std::shared_ptr<int>> seen(kThreads), seenAtomic(kThreads);
        std::atomic<int> winners{0}, atomicWinners{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                auto mine = std::make_shared<int>(i);
                auto mineAtomic = std::make_shared<int>(100 + i);
                made[i] = mine;
                madeAtomic[i] = mineAtomic;
                // Threads wait here until all have been created. Otherwise the first could finish
                // before the last starts, and nothing would compete.
                while (!go.load())
                    std::this_thread::yield();
                auto old = CompareExchangeInterface(slot, mine, std::shared_ptr<int>());
                if (!old) ++winners;
                // A null old value means this thread filled the slot, so its own object is the
                // published one. Losers store the winner they were given, which means that seen
                // holds no reference to a loser's object.
                seen[i] = old ? old : mine;
                auto oldAtomic = CompareExchangeInterface(atomicSlot, mineAtomic, std::shared_ptr<int>());
                if (!oldAtomic) ++atomicWinners;
                seenAtomic[i] = oldAtomic ? oldAtomic : mineAtomic;
            });
        go = true;
        // After the joins the vectors can be read without locks and each thread's local references
        // are gone. The fatal assertions must come later too, as leaving while threads are still
        // joinable would end the process.
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(winners.load(), 1);
        ASSERT_EQ(atomicWinners.load(), 1);
        std::shared_ptr<int> published = std::atomic_load(&slot);
        std::shared_ptr<int> publishedAtomic = atomicSlot.load();
        int alive = 0, aliveAtomic = 0;
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_EQ(seen[i], published);
            EXPECT_EQ(seenAtomic[i], publishedAtomic);
            alive += made[i].expired() ? 0 : 1;
            aliveAtomic += madeAtomic[i].expired() ? 0 : 1;
        }
        // Of the eight objects made, the published one is kept by the slot and by seen; the other
        // seven must have expired.
        EXPECT_EQ(alive, 1);
        EXPECT_EQ(aliveAtomic, 1);
    }
}

// The answers are those of version 10.0. The minor number matters only when the major numbers are
// equal: 6.2 is reached although 2 is greater than 0, but 10.1 is not.
TEST(WindowsVersionTest, AnswersAsAModernNTSystem) {
    EXPECT_EQ(WindowsPlatformId(), 2);
    struct Case {
        int major, minor;
        bool atLeast;
    } cases[] = {{5, 1, true}, {6, 2, true}, {10, 0, true}, {10, 1, false}, {11, 0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(IsWindowsVersionAtLeast(c.major, c.minor), c.atLeast) << c.major << "." << c.minor;
}

// Not found is 0, and so is a search for an empty text.
TEST(CaseSensitiveFindTest, PositionsAreOneBased) {
    struct Case {
        const char* sub;
        const char* text;
        size_t pos;
    } cases[] = {{"=", "a=b", 2},
                 {"ab", "xxab", 3},
                 {"AB", "xxab", 0},
                 {"", "abc", 0},
                 {"abcd", "abc", 0},
                 {"a", "a", 1},
                 {"\xC3\xA9", "caf\xC3\xA9", 4}};
    for (const auto& c : cases)
        EXPECT_EQ(GCaseSensitiveFind(c.sub, c.text), c.pos) << c.sub << " in " << c.text;
}

TEST(SleepMsTest, SleepsAtLeastTheGivenTime) {
    uint64_t start = ReadTicks64();
    SleepMs(20);
    // One millisecond of slack allows for rounding in the two tick readings.
    EXPECT_GE(TicksSince(start), 19u);
    SleepMs(0);
}

namespace {

// Runs a check on its own thread and keeps the answers.
class TProbeThread : public TThread {
public:
    // The thread is created suspended, so the test can set its priority before Execute runs.
    TProbeThread() : TThread(true) {}
    // Both flags start opposite to the expected answers, so the test fails if Execute never runs.
    std::atomic<bool> CurrentInside{false}, MainInside{true};
    std::string NameInside;

protected:
    void Execute() override {
        CurrentInside = IsThreadCurrent(this);
        MainInside = IsMainThread();
        NameThreadForDebugger("probe-thread-with-a-long-name");
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        NameInside = name;
    }
};

} // namespace

TEST(ThreadWrappersTest, CurrentMainAndNames) {
    TOwned<TProbeThread> t(New<TProbeThread>());
    EXPECT_FALSE(IsThreadCurrent(t.get()));
    EXPECT_FALSE(IsThreadCurrent(nullptr));
    SetThreadPriorityOf(t.get(), tpLower, 99);
    EXPECT_EQ(t->Priority(), tpLower);
    // A null thread is ignored and raises nothing.
    SetThreadPriorityOf(nullptr, tpLower);
    t->Start();
    // NameInside is an ordinary string, so it may be read only after the thread has ended.
    t->WaitFor();
    EXPECT_TRUE(t->CurrentInside.load());
    EXPECT_FALSE(t->MainInside.load());
    EXPECT_FALSE(IsThreadCurrent(t.get()));
    EXPECT_TRUE(IsMainThread());
    // Linux keeps 15 bytes of a thread name.
    EXPECT_EQ(t->NameInside, "probe-thread-wi");
}

TEST(LastOSErrorTest, RaisesTheErrorOfTheLastCall) {
    // Set by hand in place of a failing call. It must directly precede the raise, because any
    // library call in between could change errno. ENOENT is 2 on Linux, which is the code looked
    // for in the message.
    errno = ENOENT;
    try {
        NetRaiseLastOSError();
    } catch (const EOSError& e) {
        EXPECT_NE(e.Message().find("Code: 2."), std::string::npos) << e.Message();
    }
}
