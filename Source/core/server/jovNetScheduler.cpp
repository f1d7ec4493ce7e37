#include "jovNetScheduler.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "Threads.h"

namespace jov {

namespace {

// A round's wait; it ends early once everything has ended or a yarn joined. Short, since a thread that was
// terminated before its pass began leaves its yarn for the next round to free.
constexpr uint32_t kTerminateRoundMs = 100;

} // namespace

TNetScheduler::TNetScheduler(TComponent* AOwner)
    : TNetBaseComponent(AOwner), FActiveYarns(New<TNetThreadSafeObjectList>()) {}

TNetScheduler::~TNetScheduler() = default;

void TNetScheduler::ReleaseYarn(TNetYarn* AYarn) {
    FActiveYarns->Remove(AYarn);
    NotifyYarnsChanged();
}

bool TNetScheduler::AllYarnsEnded() {
    return FActiveYarns->IsEmpty();
}

void TNetScheduler::NotifyYarnsChanged() {
    WakeWaiters();
}

void TNetScheduler::YarnAcquired() {
    ++FAcquired;
    NotifyYarnsChanged();
}

void TNetScheduler::TerminateAllYarns(int32_t AWaitTime) {
    using Clock = std::chrono::steady_clock;
    if (AWaitTime == -1) AWaitTime = kNetDefaultTerminateWaitTime;
    const bool unlimited = AWaitTime < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : AWaitTime);
    // A queued call that fails while we wait must not cut the termination short: the first such error
    // is raised once everything has ended.
    std::exception_ptr queuedError;
    for (;;) {
        const uint64_t acquired = FAcquired.load();
        {
            TNetSchedulerLock list(*FActiveYarns);
            // A copy: terminating a yarn may release it (and take it out of the list) at once.
            std::vector<void*> yarns(list->begin(), list->end());
            for (auto it = yarns.rbegin(); it != yarns.rend(); ++it) {
                if (list->IndexOf(*it) >= 0) TerminateYarn(static_cast<TNetYarn*>(*it));
            }
        }
        TerminateIdleYarns();
        if (AllYarnsEnded()) {
            if (queuedError) std::rethrow_exception(queuedError);
            return;
        }
        uint32_t slice = kTerminateRoundMs;
        if (!unlimited) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                throw ENetSchedulerException("The scheduler's threads did not end within " +
                                             std::to_string(AWaitTime) + " ms.");
            }
            slice = static_cast<uint32_t>(std::min<int64_t>(left, kTerminateRoundMs));
        }
        // Runs the main-thread queue meanwhile when called on the main thread.
        try {
            WaitWhileDraining([&] { return AllYarnsEnded() || FAcquired.load() != acquired; }, slice);
        } catch (...) {
            if (!queuedError) queuedError = std::current_exception();
        }
    }
}

} // namespace jov
