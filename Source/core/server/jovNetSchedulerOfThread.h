// Schedulers that run each task on a thread of their own (TNetThreadWithTask), and the yarn that ties a
// task to its thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "Threads.h"
#include "jovNetScheduler.h"
#include "jovNetThread.h"

namespace jov {

class TNetSchedulerOfThread;

// The stack of a thread the thread schedulers make: the size a thread gets by default on the system this
// library came from, an eighth of this system's default. The server's own runs on these threads (TLS
// handshakes, RSA and EC token checks, HTTP/2, forwarding) pass in 128 KiB even with the address
// sanitizer's larger frames; the rest is left to the application's handlers, which run here too. The
// sanitizers' instrumented frames take several times the stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t NetThreadStackSizeDefault = 4 * 1024 * 1024;
#else
inline constexpr size_t NetThreadStackSizeDefault = 1024 * 1024;
#endif

// The number of threads a scheduler made that are not yet fully freed. Shared with the threads, so a
// thread that counts itself out never touches a scheduler that is already gone.
class TNetLiveThreads {
public:
    void Add() { ++FCount; }
    void Remove() {
        if (--FCount == 0) WakeWaiters();
    }
    int32_t Count() const { return FCount.load(); }

private:
    std::atomic<int32_t> FCount{0};
};

// A thread class of a thread scheduler: makes threads of class T (a TNetThreadWithTask with its
// (ATask, AName) constructor) that the scheduler can count until they are freed. Empty: not set.
class TNetThreadWithTaskClass {
public:
    TNetThreadWithTaskClass() = default;

    template <typename T> static TNetThreadWithTaskClass Of();

    explicit operator bool() const { return static_cast<bool>(FMake); }
    TNetThreadWithTask* Create(const std::shared_ptr<TNetLiveThreads>& ALive,
                               const std::string& AName) const {
        return FMake(ALive, AName);
    }

private:
    std::function<TNetThreadWithTask*(const std::shared_ptr<TNetLiveThreads>&, const std::string&)> FMake;
};

// A thread of class T that counts itself in a scheduler's live threads from its construction to the end
// of its destruction, after its task (and everything the task owns) has gone.
template <typename T> class TNetCountedThread final : public T {
public:
    TNetCountedThread(std::shared_ptr<TNetLiveThreads> ALive, const std::string& AName)
        : T(nullptr, AName), FLive(std::move(ALive)) {
        FLive->Add();
    }
    ~TNetCountedThread() override {
        // Free has done all of this already; a plain delete has not.
        this->EndThread();
        this->SetTask(nullptr);
        FLive->Remove();
    }

private:
    std::shared_ptr<TNetLiveThreads> FLive;
};

template <typename T> TNetThreadWithTaskClass TNetThreadWithTaskClass::Of() {
    static_assert(std::is_base_of_v<TNetThreadWithTask, T>, "a thread class derives from TNetThreadWithTask");
    TNetThreadWithTaskClass result;
    result.FMake = [](const std::shared_ptr<TNetLiveThreads>& ALive, const std::string& AName) {
        return static_cast<TNetThreadWithTask*>(New<TNetCountedThread<T>>(ALive, AName));
    };
    return result;
}

// The yarn of a thread scheduler. Its fields change under the scheduler's ActiveYarns lock.
class TNetYarnOfThread : public TNetYarn {
public:
    // Makes the yarn AThread's yarn.
    TNetYarnOfThread(TNetSchedulerOfThread* AScheduler, TNetThreadWithTask* AThread);
    // Releases the yarn at its scheduler.
    ~TNetYarnOfThread() override;

    TNetSchedulerOfThread* Scheduler() const { return FScheduler; }
    // nullptr once the yarn has been released.
    TNetThreadWithTask* Thread() const { return FThread; }

private:
    friend class TNetSchedulerOfThread;
    TNetSchedulerOfThread* FScheduler;
    TNetThreadWithTask* FThread;
    // StartYarn gave the thread its task.
    bool FStarted = false;
};

class TNetSchedulerOfThread : public TNetScheduler {
public:
    explicit TNetSchedulerOfThread(TComponent* AOwner = nullptr);

    // Ends everything the scheduler runs while the subclass is still whole (its overrides are still
    // called by the threads that end meanwhile).
    void BeforeDestruction() override;

    // 0: no limit. Otherwise a new thread is refused once MaxThreads + 1 yarns are active (a listener
    // holds one yarn before each accept).
    std::atomic<int32_t> MaxThreads{0};
    std::atomic<TThreadPriority> ThreadPriority{tpNormal};
    // Bytes of stack of each thread made from now on (0: the system's default, 8 MiB).
    std::atomic<size_t> ThreadStackSize{NetThreadStackSizeDefault};
    TNetThreadWithTaskClass ThreadClass = TNetThreadWithTaskClass::Of<TNetThreadWithTask>();

    // A new suspended, looping ThreadClass thread named "<Name> User". Raises
    // ENetSchedulerMaxThreadsExceeded at the MaxThreads limit.
    virtual TNetThreadWithTask* NewThread();
    // A yarn for AThread (not yet in ActiveYarns).
    TNetYarnOfThread* NewYarn(TNetThreadWithTask* AThread);

    // The thread of the yarn takes the task (it owns it from here on) and starts.
    void StartYarn(TNetYarn* AYarn, TNetTask* ATask) override;
    // A yarn whose thread never got its task, or whose thread has ended without running it, is freed
    // (which releases it); otherwise its thread is terminated and releases the yarn when its run ends.
    void TerminateYarn(TNetYarn* AYarn) override;

    // Threads made by this scheduler that are not yet freed (running, parked or never started).
    int32_t LiveThreadCount() const { return FLiveThreads->Count(); }

protected:
    bool AllYarnsEnded() override;
    // TerminateAllYarns for a scheduler that is going: bounded first, then without limit, since freeing
    // it under running threads would pull it out from under them. Also called by the destructors of the
    // concrete schedulers, for one deleted without Free.
    void EndAllThreads() noexcept;
    // Takes the thread out of the yarn (under the ActiveYarns lock) and the yarn out of ActiveYarns.
    // Returns the thread, nullptr when the yarn had none.
    TNetThreadWithTask* DetachYarn(TNetYarn* AYarn);
    // Ends a thread that is no longer needed: on its own thread it frees itself once its run is over;
    // otherwise it is terminated, woken, waited for and freed here.
    static void FinishThread(TNetThreadWithTask* AThread);

private:
    std::shared_ptr<TNetLiveThreads> FLiveThreads = std::make_shared<TNetLiveThreads>();
};

} // namespace jov
