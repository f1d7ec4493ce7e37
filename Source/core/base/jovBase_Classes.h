// Root classes of the library's components and threads: TjovComponent_Base, TjovNetThread (knows its own
// thread and whether an owner's handler runs) and TjovTimer (ticks in 100 ms steps, delivered according
// to NotifyEvents).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Objects.h"
#include "Sync.h"
#include "Threads.h"
#include "jovNetThread.h"
#include "jovWebSocket_Types.h"

namespace jov {

class TjovComponent_Base : public TComponent {
public:
    explicit TjovComponent_Base(TComponent* AOwner) : TComponent(AOwner) {}

    std::string Version() const { return "4.4.8"; }

    virtual bool IsDesigning() const { return ComponentState().Contains(csDesigning); }
    virtual bool IsDestroying() const { return ComponentState().Contains(csDestroying); }
    virtual bool IsLoading() const { return ComponentState().Contains(csLoading); }
};

class TjovNetThread : public TNetThread {
public:
    TjovNetThread(bool ACreateSuspended, bool ALoop, const std::string& AName);

    // The thread that runs Run is the calling one.
    bool IsCurrentThread() const;
    // 0 until the first Run.
    TThreadID ThreadId() const { return FThreadId.load(); }
    // True while an owner's handler runs inside a tick.
    bool IsExecuting() const { return FIsExecuting.load(); }

    // A label for the owner's own use.
    std::string DebugName;

protected:
    // Records the running thread's id; subclasses call it first.
    void Run() override;

    std::atomic<TThreadID> FThreadId{0};
    std::atomic<bool> FIsExecuting{false};
};

using TjovTimerOnException = std::function<void(TObject* Sender, const std::exception& E)>;

// A thread that ticks every Interval ms (rounded up to 100 ms steps) from the moment it is made, until it
// is disabled, terminated or freed. Build it with New<TjovTimer>() and free it with Free or
// TerminateAndFreeTimer. Ticks queued to the main thread that have not run yet are dropped when the timer
// goes, and one that waits there to run is skipped.
class TjovTimer : public TjovNetThread {
public:
    TjovTimer();
    ~TjovTimer() override;

    void BeforeDestruction() override;

    bool Enabled() const { return FEnabled.load(); }
    // True starts a stopped timer (nothing on a running one); false ends the thread for good.
    void SetEnabled(bool AValue);

    // Milliseconds, rounded up to 100 ms steps; 0 or less does not tick.
    std::atomic<int32_t> Interval{60000};
    std::atomic<TwsNotifyEvent> NotifyEvents{neNoSync};

    // The handlers are read under a lock, so an owner may set them while the thread runs.
    TNotifyEvent OnTimer() const;
    void SetOnTimer(TNotifyEvent AValue);
    TjovTimerOnException OnException() const;
    void SetOnException(TjovTimerOnException AValue);

    virtual void DoTimer();
    virtual void DoTimerException(const std::exception& E);

protected:
    void Run() override;
    void TerminatedSet() override;

private:
    // What ticks handed to the main thread reach the timer through; cleared when the timer goes, so a
    // tick that runs later does nothing. Its lock is held while such a tick runs.
    struct TLink {
        std::recursive_mutex Mutex;
        TjovTimer* Timer = nullptr;
    };

    void Detach() noexcept;

    std::shared_ptr<TLink> FLink;
    mutable std::mutex FEventLock;
    TNotifyEvent FOnTimer;
    TjovTimerOnException FOnException;
    std::atomic<bool> FEnabled{false};
    bool FSetThreadName = false; // only the timer thread touches it
    // Ends the 100 ms step at once when the timer is terminated.
    TEvent FWake{true, false};
};

// Frees a timer held in a variable, from any thread. From the timer's own thread, or while one of its
// handlers runs, it only terminates it and lets it free itself after the current pass. The variable is
// cleared in both cases.
void TerminateAndFreeTimer(TjovTimer*& ATimer);

} // namespace jov
