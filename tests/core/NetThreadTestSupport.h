// Shared pieces of the thread tests: waiting for a condition, a log that several threads write, and a
// fixture that ends a hanging test and checks that every thread object of a test has gone.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../rtl/Watchdog.h"
#include "jovNetThread.h"

// Polls pred until it holds or timeoutMs passed; on the main thread the main-thread queue runs meanwhile.
inline bool WaitUntil(const std::function<bool()>& pred, uint32_t timeoutMs = 5000) {
    return jov::WaitWhileDraining(pred, timeoutMs);
}

// Spins on pred without sleeping, for tests that must act within moments of a change.
inline bool SpinUntil(const std::function<bool()>& pred, uint32_t timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

class TEventLog {
public:
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(FMutex);
        FEntries.push_back(entry);
    }
    // Adds the entry unless it is the last one already, so a run loop leaves one entry per stretch.
    void AddOnce(const std::string& entry) {
        std::lock_guard<std::mutex> lock(FMutex);
        if (FEntries.empty() || FEntries.back() != entry) FEntries.push_back(entry);
    }
    std::vector<std::string> Entries() const {
        std::lock_guard<std::mutex> lock(FMutex);
        return FEntries;
    }
    int CountOf(const std::string& entry) const {
        std::lock_guard<std::mutex> lock(FMutex);
        int n = 0;
        for (const auto& e : FEntries)
            n += e == entry ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex FMutex;
    std::vector<std::string> FEntries;
};

// Every test leaves no thread object behind; one that frees itself may take a moment to go.
class TNetThreadFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(jov::GThreadCount().Value(), 0) << "an earlier test left threads"; }
    void TearDown() override {
        EXPECT_TRUE(WaitUntil([] { return jov::GThreadCount().Value() == 0; }))
            << jov::GThreadCount().Value() << " thread objects are still alive";
    }

private:
    TTestWatchdog FWatchdog{std::chrono::seconds(60)};
};
