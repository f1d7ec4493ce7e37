// The kernel32 stand-in's slim reader/writer lock and condition variable, and the by-name lookup of
// their entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "Kernel32.h"

using namespace jov::win;

namespace {

TEST(Kernel32SyncLookup, EveryEntryPointIsFoundByNameAndNothingElse) {
    struct TCase {
        const char* Name;
        FARPROC Expected;
    };
    const TCase cases[] = {
        {"InitializeConditionVariable", reinterpret_cast<FARPROC>(&InitializeConditionVariable)},
        {"SleepConditionVariableSRW", reinterpret_cast<FARPROC>(&SleepConditionVariableSRW)},
        {"WakeConditionVariable", reinterpret_cast<FARPROC>(&WakeConditionVariable)},
        {"WakeAllConditionVariable", reinterpret_cast<FARPROC>(&WakeAllConditionVariable)},
        {"InitializeSRWLock", reinterpret_cast<FARPROC>(&InitializeSRWLock)},
        {"AcquireSRWLockShared", reinterpret_cast<FARPROC>(&AcquireSRWLockShared)},
        {"ReleaseSRWLockShared", reinterpret_cast<FARPROC>(&ReleaseSRWLockShared)},
        {"AcquireSRWLockExclusive", reinterpret_cast<FARPROC>(&AcquireSRWLockExclusive)},
        {"ReleaseSRWLockExclusive", reinterpret_cast<FARPROC>(&ReleaseSRWLockExclusive)},
        {"TryAcquireSRWLockExclusive", reinterpret_cast<FARPROC>(&TryAcquireSRWLockExclusive)},
        {"TryAcquireSRWLockShared", reinterpret_cast<FARPROC>(&TryAcquireSRWLockShared)},
    };
    for (const char* module : {"kernel32.dll", "KERNEL32.DLL", "Kernel32"}) {
        HMODULE h = GetModuleHandle(module);
        ASSERT_NE(h, nullptr) << module;
        for (const TCase& c : cases)
            EXPECT_EQ(GetProcAddress(h, c.Name), c.Expected) << module << " " << c.Name;
    }
    HMODULE h = GetModuleHandle("kernel32.dll");
    // Entry names are exact; unknown modules and names give nothing.
    for (const char* name : {"acquiresrwlockshared", "AcquireSRWLockShared ", "", "CreateEventW"})
        EXPECT_EQ(GetProcAddress(h, name), nullptr) << "[" << name << "]";
    EXPECT_EQ(GetProcAddress(h, nullptr), nullptr);
    EXPECT_EQ(GetProcAddress(nullptr, "InitializeSRWLock"), nullptr);
    for (const char* module : {"ntdll.dll", "kernel32.dl", "", "kernel32.dll.dll"})
        EXPECT_EQ(GetModuleHandle(module), nullptr) << module;
    EXPECT_EQ(GetModuleHandle(nullptr), nullptr);
}

// Eight writers bump plain counters under the exclusive lock; a lock that let two in would lose updates
// (and ThreadSanitizer would see the race).
TEST(Kernel32Sync, ExclusiveLockExcludesWritersAndReaders) {
    SRWLOCK lock;
    InitializeSRWLock(&lock);
    long long counter = 0, mirror = 0;
    std::atomic<int> inconsistent{0};
    constexpr int kThreads = 8, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if ((i + t) % 4 == 0) {
                    // Readers must never see the pair half-updated.
                    AcquireSRWLockShared(&lock);
                    if (counter != mirror) ++inconsistent;
                    ReleaseSRWLockShared(&lock);
                } else {
                    AcquireSRWLockExclusive(&lock);
                    ++counter;
                    std::this_thread::yield();
                    ++mirror;
                    ReleaseSRWLockExclusive(&lock);
                }
            }
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_EQ(counter, mirror);
    EXPECT_EQ(counter, static_cast<long long>(kThreads) * kRounds * 3 / 4);
}

// Try calls from another thread: shared holders admit more readers but no writer; a writer admits no one.
TEST(Kernel32Sync, TryAcquireRespectsTheModeOfTheHolder) {
    SRWLOCK lock;
    InitializeSRWLock(&lock);
    auto fromOtherThread = [&](auto ACall) {
        BOOLEAN r = 0;
        std::thread([&] { r = ACall(); }).join();
        return r;
    };
    auto tryShared = [&] {
        BOOLEAN r = TryAcquireSRWLockShared(&lock);
        if (r) ReleaseSRWLockShared(&lock);
        return r;
    };
    auto tryExclusive = [&] {
        BOOLEAN r = TryAcquireSRWLockExclusive(&lock);
        if (r) ReleaseSRWLockExclusive(&lock);
        return r;
    };
    EXPECT_NE(fromOtherThread(tryExclusive), 0);
    EXPECT_NE(fromOtherThread(tryShared), 0);

    ASSERT_NE(TryAcquireSRWLockShared(&lock), 0);
    EXPECT_NE(fromOtherThread(tryShared), 0);
    EXPECT_EQ(fromOtherThread(tryExclusive), 0);
    ReleaseSRWLockShared(&lock);

    ASSERT_NE(TryAcquireSRWLockExclusive(&lock), 0);
    EXPECT_EQ(fromOtherThread(tryShared), 0);
    EXPECT_EQ(fromOtherThread(tryExclusive), 0);
    ReleaseSRWLockExclusive(&lock);
    EXPECT_NE(fromOtherThread(tryExclusive), 0);
}

// A queue handed from four producers to four consumers through one condition variable: every item
// arrives exactly once and no consumer sleeps through the end (a lost wake-up would hang the test).
TEST(Kernel32Sync, ConditionVariableLosesNoWakeUp) {
    SRWLOCK lock;
    CONDITION_VARIABLE cv;
    InitializeSRWLock(&lock);
    InitializeConditionVariable(&cv);
    std::deque<int> queue;
    int producersLeft = 4;
    constexpr int kItems = 20000;
    std::vector<int> seen(4 * kItems, 0);
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) {
                AcquireSRWLockExclusive(&lock);
                queue.push_back(p * kItems + i);
                ReleaseSRWLockExclusive(&lock);
                WakeConditionVariable(&cv);
            }
            AcquireSRWLockExclusive(&lock);
            --producersLeft;
            ReleaseSRWLockExclusive(&lock);
            WakeAllConditionVariable(&cv);
        });
    for (int c = 0; c < 4; ++c)
        threads.emplace_back([&] {
            AcquireSRWLockExclusive(&lock);
            for (;;) {
                while (queue.empty() && producersLeft > 0)
                    SleepConditionVariableSRW(&cv, &lock, INFINITE, 0);
                if (queue.empty()) break;
                ++seen[static_cast<size_t>(queue.front())];
                queue.pop_front();
            }
            ReleaseSRWLockExclusive(&lock);
        });
    for (std::thread& th : threads)
        th.join();
    int wrong = 0;
    for (int n : seen)
        wrong += n != 1;
    EXPECT_EQ(wrong, 0);
}

// Sleepers in shared mode are all woken by one WakeAll and come back holding the lock shared (all of them
// at once inside); a timed sleep without a wake ends with ERROR_TIMEOUT and the lock held again.
TEST(Kernel32Sync, SharedSleepersWakeTogetherAndTimedSleepTimesOut) {
    SRWLOCK lock;
    CONDITION_VARIABLE cv;
    InitializeSRWLock(&lock);
    InitializeConditionVariable(&cv);
    bool go = false;
    std::atomic<int> sleeping{0}, inside{0}, maxInside{0};
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            AcquireSRWLockShared(&lock);
            ++sleeping;
            while (!go)
                SleepConditionVariableSRW(&cv, &lock, INFINITE, CONDITION_VARIABLE_LOCKMODE_SHARED);
            ++woken;
            // Everyone holds the lock shared; wait until all six are inside together.
            int now = ++inside;
            int prev = maxInside.load();
            while (now > prev && !maxInside.compare_exchange_weak(prev, now)) {
            }
            while (woken.load() < 6)
                std::this_thread::yield();
            ReleaseSRWLockShared(&lock);
        });
    while (sleeping.load() < 6)
        std::this_thread::yield();
    AcquireSRWLockExclusive(&lock);
    go = true;
    ReleaseSRWLockExclusive(&lock);
    WakeAllConditionVariable(&cv);
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(woken.load(), 6);
    EXPECT_EQ(maxInside.load(), 6);

    AcquireSRWLockExclusive(&lock);
    SetLastError(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SleepConditionVariableSRW(&cv, &lock, 50, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    BOOLEAN other = 1;
    std::thread([&] {
        other = TryAcquireSRWLockShared(&lock);
        if (other) ReleaseSRWLockShared(&lock);
    }).join();
    EXPECT_EQ(other, 0) << "the lock is held again after the time-out";
    ReleaseSRWLockExclusive(&lock);
}

} // namespace
