// The lock entry points the library's start-up looks up in kernel32: all eleven are found, they are the
// module's own, and a lock taken through them excludes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jovNetStartUp.h"
#include "jovWebSocket_SRWLock.h"

namespace jov {
namespace {

std::vector<std::pair<std::string, win::FARPROC>> Entries() {
    auto p = [](auto AEntry) { return reinterpret_cast<win::FARPROC>(AEntry); };
    return {
        {"InitializeConditionVariable", p(InitializeConditionVariable)},
        {"SleepConditionVariableSRW", p(SleepConditionVariableSRW)},
        {"WakeConditionVariable", p(WakeConditionVariable)},
        {"WakeAllConditionVariable", p(WakeAllConditionVariable)},
        {"InitializeSRWLock", p(InitializeSRWLock)},
        {"AcquireSRWLockShared", p(AcquireSRWLockShared)},
        {"ReleaseSRWLockShared", p(ReleaseSRWLockShared)},
        {"AcquireSRWLockExclusive", p(AcquireSRWLockExclusive)},
        {"ReleaseSRWLockExclusive", p(ReleaseSRWLockExclusive)},
        {"TryAcquireSRWLockExclusive", p(TryAcquireSRWLockExclusive)},
        {"TryAcquireSRWLockShared", p(TryAcquireSRWLockShared)},
    };
}

// The suite's environment has run the start-up.
TEST(WSSRWLockSync, StartUpFindsEveryEntryPointInKernel32) {
    win::HMODULE k32 = win::GetModuleHandle("kernel32.dll");
    ASSERT_NE(k32, nullptr);
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 11u);
    for (const auto& [name, entry] : entries) {
        EXPECT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry, win::GetProcAddress(k32, name.c_str())) << name;
    }
    // A second start-up and its shutdown leave the entries in place (the unit counts its users).
    NetLibraryStartUp();
    NetLibraryShutDown();
    for (const auto& [name, entry] : Entries())
        EXPECT_NE(entry, nullptr) << name;
}

TEST(WSSRWLockSync, LockTakenThroughTheEntriesExcludes) {
    ASSERT_NE(InitializeSRWLock, nullptr);
    win::SRWLOCK lock;
    InitializeSRWLock(&lock);
    long long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                AcquireSRWLockExclusive(&lock);
                ++counter;
                ReleaseSRWLockExclusive(&lock);
            }
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(counter, 40000);
    AcquireSRWLockShared(&lock);
    win::BOOLEAN writer = 1;
    std::thread([&] { writer = TryAcquireSRWLockExclusive(&lock); }).join();
    EXPECT_EQ(writer, 0);
    ReleaseSRWLockShared(&lock);
}

} // namespace
} // namespace jov
