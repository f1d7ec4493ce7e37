// Ends the test program when a test hangs (a deadlock would otherwise wait for the runner's time-out).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

class TTestWatchdog {
public:
    explicit TTestWatchdog(std::chrono::seconds limit) : FThread([this, limit] { Watch(limit); }) {}
    ~TTestWatchdog() {
        {
            // Setting the flag under the mutex keeps the notification from falling between the
            // waiter's check and its sleep.
            std::lock_guard<std::mutex> lock(FMutex);
            FStop = true;
        }
        FCond.notify_all();
        FThread.join();
    }

private:
    void Watch(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(FMutex);
        // The predicate also covers a stop set before this thread first waits.
        if (!FCond.wait_for(lock, limit, [this] { return FStop; })) {
            std::fprintf(stderr, "test did not finish within %lld s (deadlock?)\n",
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            // Skips destructors and exit handlers, which could block on the hung threads.
            std::_Exit(1);
        }
    }
    std::mutex FMutex;
    std::condition_variable FCond;
    bool FStop = false;
    // Declared last so that the members Watch uses exist before the thread starts.
    std::thread FThread;
};
