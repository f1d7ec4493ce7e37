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

void TNetListIndex::IndexTail(TList* AList) {
    const int count = AList->Count();
    int first = count;
    while (first > 0 && FOrder.count(AList->Items(first - 1)) == 0)
        --first;
    for (int i = first; i < count; ++i)
        FOrder[AList->Items(i)] = FNext++;
}

int TNetListIndex::Find(TList* AList, void* AItem, std::atomic<uint64_t>& ASteps) const {
    const int count = AList->Count();
    const auto wanted = FOrder.find(AItem);
    if (wanted != FOrder.end()) {
        // The indexed items lead the list, sorted by order number.
        int low = 0, high = count;
        while (low < high) {
            const int middle = low + (high - low) / 2;
            ASteps.fetch_add(1, std::memory_order_relaxed);
            const auto found = FOrder.find(AList->Items(middle));
            if (found == FOrder.end() || found->second >= wanted->second) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        if (low < count && AList->Items(low) == AItem) return low;
    } else if (static_cast<size_t>(count) == FOrder.size()) {
        return -1;
    }
    // Not where the index puts it, or not indexed: a plain scan, which is always right.
    const int index = AList->IndexOf(AItem);
    ASteps.fetch_add(static_cast<uint64_t>(index < 0 ? count : index + 1), std::memory_order_relaxed);
    return index;
}

bool TNetListIndex::Contains(TList* AList, void* AItem, std::atomic<uint64_t>& ASteps) const {
    if (static_cast<size_t>(AList->Count()) == FOrder.size()) return FOrder.count(AItem) != 0;
    return Find(AList, AItem, ASteps) >= 0;
}

TNetScheduler::TNetScheduler(TComponent* AOwner)
    : TNetBaseComponent(AOwner), FActiveYarns(New<TNetThreadSafeObjectList>()) {}

TNetScheduler::~TNetScheduler() = default;

void TNetScheduler::ReleaseYarn(TNetYarn* AYarn) {
    RemoveActiveYarn(AYarn);
    NotifyYarnsChanged();
}

void TNetScheduler::AddActiveYarn(TNetYarn* AYarn) {
    TNetSchedulerLock list(*FActiveYarns);
    if (FYarnIndex.Contains(list.Get(), AYarn, FActiveYarnSteps)) return;
    list->Add(AYarn);
    FYarnIndex.IndexTail(list.Get());
}

bool TNetScheduler::RemoveActiveYarn(TNetYarn* AYarn) {
    TNetSchedulerLock list(*FActiveYarns);
    const int index = FYarnIndex.Find(list.Get(), AYarn, FActiveYarnSteps);
    FYarnIndex.Removed(AYarn);
    if (index < 0) return false;
    list->Delete(index);
    // Drops what went past the index: with the list empty, the index is right again.
    if (list->Count() == 0) FYarnIndex.Clear();
    return true;
}

bool TNetScheduler::IsActiveYarn(TNetYarn* AYarn) {
    TNetSchedulerLock list(*FActiveYarns);
    return FYarnIndex.Contains(list.Get(), AYarn, FActiveYarnSteps);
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
            // A copy: terminating a yarn may release it (and take it out of the list) at once. Last
            // first; the test that a yarn is still there is a look-up in the index, not a scan, so a
            // round stays linear with thousands of yarns.
            std::vector<void*> yarns(list->begin(), list->end());
            for (auto it = yarns.rbegin(); it != yarns.rend(); ++it) {
                auto* yarn = static_cast<TNetYarn*>(*it);
                if (IsActiveYarn(yarn)) TerminateYarn(yarn);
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
