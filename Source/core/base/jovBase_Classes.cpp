#include "jovBase_Classes.h"

#include "jovBase_Helpers.h"
#include "jovWebSocket_Helpers.h"

namespace jov {

// --- TjovNetThread ---

TjovNetThread::TjovNetThread(bool ACreateSuspended, bool ALoop, const std::string& AName)
    : TNetThread(ACreateSuspended, ALoop, AName) {}

bool TjovNetThread::IsCurrentThread() const {
    return GetCurrentThreadId() == FThreadId.load();
}

void TjovNetThread::Run() {
    if (FThreadId.load() == 0) FThreadId = GetCurrentThreadId();
}

// --- TjovTimer ---

namespace {

// Clears IsExecuting also when the handler raises.
class TExecutingScope {
public:
    explicit TExecutingScope(std::atomic<bool>& AFlag) : FFlag(AFlag) { FFlag = true; }
    ~TExecutingScope() { FFlag = false; }

private:
    std::atomic<bool>& FFlag;
};

constexpr int32_t kTimerStep = 100;

} // namespace

TjovTimer::TjovTimer() : TjovNetThread(false, true, std::string()), FLink(std::make_shared<TLink>()) {
    FLink->Timer = this;
    Interval = 60000;
    NotifyEvents = neNoSync;
}

TjovTimer::~TjovTimer() {
    // Freed without Free: the thread uses FWake and the handlers, so it ends first.
    Detach();
    EndThread();
}

void TjovTimer::BeforeDestruction() {
    Detach();
    TjovNetThread::BeforeDestruction();
}

void TjovTimer::Detach() noexcept {
    try {
        // Waits for a tick that runs on the main thread right now.
        std::lock_guard<std::recursive_mutex> lock(FLink->Mutex);
        FLink->Timer = nullptr;
    } catch (...) {
    }
    TThread::RemoveQueuedEvents(this);
}

void TjovTimer::SetEnabled(bool AValue) {
    FEnabled = AValue;
    if (AValue)
        Start();
    else
        Terminate();
}

TNotifyEvent TjovTimer::OnTimer() const {
    std::lock_guard<std::mutex> lock(FEventLock);
    return FOnTimer;
}

void TjovTimer::SetOnTimer(TNotifyEvent AValue) {
    std::lock_guard<std::mutex> lock(FEventLock);
    FOnTimer = std::move(AValue);
}

TjovTimerOnException TjovTimer::OnException() const {
    std::lock_guard<std::mutex> lock(FEventLock);
    return FOnException;
}

void TjovTimer::SetOnException(TjovTimerOnException AValue) {
    std::lock_guard<std::mutex> lock(FEventLock);
    FOnException = std::move(AValue);
}

void TjovTimer::DoTimer() {
    const TNotifyEvent handler = OnTimer();
    if (!handler) return;
    try {
        TExecutingScope scope(FIsExecuting);
        handler(this);
    } catch (const std::exception& E) {
        if (!OnException()) throw;
        DoTimerException(E);
    }
}

void TjovTimer::DoTimerException(const std::exception& E) {
    const TjovTimerOnException handler = OnException();
    if (!handler) return;
    TExecutingScope scope(FIsExecuting);
    handler(this, E);
}

void TjovTimer::TerminatedSet() {
    TjovNetThread::TerminatedSet();
    FWake.SetEvent();
}

void TjovTimer::Run() {
    TjovNetThread::Run();
    try {
        if (!FSetThreadName) {
            FSetThreadName = true;
            SetCurrentThreadName("TjovTimer");
        }
        // Interval is read at every step: the thread runs from creation, so the owner's first Interval
        // must not wait behind the default's whole minute. 0 or less waits without ticking.
        int64_t elapsed = 0;
        for (;;) {
            const int32_t interval = Interval.load();
            if (interval > 0 && elapsed >= interval) break;
            FWake.WaitFor(kTimerStep);
            elapsed += kTimerStep;
            if (Terminated()) return;
        }
        switch (NotifyEvents.load()) {
        case neNoSync:
            DoTimer();
            break;
        case neAsynchronous:
        case neSynchronous: {
            std::shared_ptr<TLink> link = FLink;
            auto tick = [link] {
                std::lock_guard<std::recursive_mutex> lock(link->Mutex);
                if (link->Timer) link->Timer->DoTimer();
            };
            if (NotifyEvents.load() == neAsynchronous) {
                QueueMethod(std::move(tick), this);
            } else {
                // A handler's exception that DoTimer re-raised (no OnException) belongs to the main thread,
                // as it does when the tick is queued: Synchronize would hand it back to this thread, where
                // nobody reports it. It is raised again from the main thread's queue instead.
                SynchronizeMethod([tick = std::move(tick)] {
                    try {
                        tick();
                    } catch (...) {
                        TThread::ForceQueue(
                            nullptr, [error = std::current_exception()] { std::rethrow_exception(error); });
                    }
                });
            }
            break;
        }
        }
    } catch (const std::exception& E) {
        try {
            DoTimerException(E);
        } catch (...) {
            // The timer keeps running whatever its exception handler does.
        }
    }
}

void TerminateAndFreeTimer(TjovTimer*& ATimer) {
    if (!ATimer) return;
    if (!ATimer->IsCurrentThread() && !ATimer->IsExecuting()) {
        if (!ATimer->Terminated()) {
            ATimer->Terminate();
            for (int i = 0; i < 1001 && !ATimer->Terminated(); ++i)
                Sleep(1);
        }
        FreeObjectAndNil(ATimer);
    } else {
        // Its own thread cannot wait for itself, and a running handler must finish first.
        TjovTimer* timer = ATimer;
        ATimer = nullptr;
        timer->FreeOnTerminate = true;
        timer->Terminate();
    }
}

} // namespace jov
