// The root of the schedulers that run a server's per-connection tasks. A scheduler hands out yarns (the
// carriers of a task's execution), starts a task on one, and terminates them.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "jovNetBaseComponent.h"
#include "jovNetExceptionCore.h"
#include "jovNetTask.h"
#include "jovNetThreadSafe.h"
#include "jovNetYarn.h"

namespace jov {

// The default bound of TerminateAllYarns, in milliseconds (the server's TerminateWaitTime).
constexpr int32_t kNetDefaultTerminateWaitTime = 5000;

// Holds the lock of a locked list for the life of a scope.
class TNetSchedulerLock {
public:
    explicit TNetSchedulerLock(TThreadList& AList) : FOwner(AList), FList(AList.LockList()) {}
    ~TNetSchedulerLock() { FOwner.UnlockList(); }
    TNetSchedulerLock(const TNetSchedulerLock&) = delete;
    TNetSchedulerLock& operator=(const TNetSchedulerLock&) = delete;
    TList* operator->() const { return FList; }
    TList* Get() const { return FList; }

private:
    TThreadList& FOwner;
    TList* FList;
};

// An index beside a locked list that is only appended to: the order number of each item, so that an
// item is found by a binary search on the list's order instead of a scan. Used under the list's lock.
// The indexed items come first, in the list's order; items appended since the last IndexTail follow.
// A search that the index cannot answer (counts that differ, a miss) falls back to a scan, so answers
// are right whatever changed the list.
class TNetListIndex {
public:
    // Indexes the items at the end of AList that are not indexed yet.
    void IndexTail(TList* AList);
    void Removed(void* AItem) { FOrder.erase(AItem); }
    void Clear() { FOrder.clear(); }
    // The index of AItem in AList, -1 when absent. ASteps counts the items looked at.
    int Find(TList* AList, void* AItem, std::atomic<uint64_t>& ASteps) const;
    // With every item of AList indexed (and the list changed only through the index) a look-up in
    // the index; otherwise Find.
    bool Contains(TList* AList, void* AItem, std::atomic<uint64_t>& ASteps) const;

private:
    std::unordered_map<void*, uint64_t> FOrder;
    uint64_t FNext = 0;
};

class TNetScheduler : public TNetBaseComponent {
public:
    explicit TNetScheduler(TComponent* AOwner = nullptr);
    ~TNetScheduler() override;

    // The yarns handed out and not yet released. Its lock also serialises acquiring, starting,
    // releasing and terminating yarns. Only the scheduler changes it (an index beside it finds yarns).
    TNetThreadSafeObjectList* ActiveYarns() const { return FActiveYarns.get(); }

    virtual TNetYarn* AcquireYarn() = 0;
    virtual void Init() {}
    // Takes the yarn out of ActiveYarns.
    virtual void ReleaseYarn(TNetYarn* AYarn);
    virtual void StartYarn(TNetYarn* AYarn, TNetTask* ATask) = 0;
    virtual void TerminateYarn(TNetYarn* AYarn) = 0;
    // Terminates every active yarn, round after round (yarns that joined meanwhile included), until
    // everything the scheduler runs has ended. On the main thread the main-thread queue is run while it
    // waits, so a task blocked in Synchronize can finish. AWaitTime bounds the wait in ms (-1: the
    // default of 5000, -2: no limit); when it runs out with work still alive it raises
    // ENetSchedulerException, so a normal return always means nothing of the scheduler still runs.
    virtual void TerminateAllYarns(int32_t AWaitTime = -1);

    // Items of ActiveYarns looked at by the scheduler's own searches (finding a yarn to take it out or
    // to test that it is still there). Tests read it to see that these stay cheap with many yarns.
    uint64_t ActiveYarnSteps() const { return FActiveYarnSteps.load(std::memory_order_relaxed); }

protected:
    // Appends AYarn to ActiveYarns. Each yarn added here is found again by a binary search on the
    // order it was added in, not by a scan of the list; the list keeps that order.
    void AddActiveYarn(TNetYarn* AYarn);
    // Takes AYarn out of ActiveYarns; false when it was not there.
    bool RemoveActiveYarn(TNetYarn* AYarn);
    bool IsActiveYarn(TNetYarn* AYarn);
    // One round's extra step after every active yarn was told to end (a pool ends its idle threads).
    virtual void TerminateIdleYarns() {}
    // True when nothing of the scheduler runs any more; the default: no yarn is active.
    virtual bool AllYarnsEnded();
    // Wakes a TerminateAllYarns waiting for the state to change.
    static void NotifyYarnsChanged();
    // Called by AcquireYarn for each yarn it hands out: a waiting TerminateAllYarns starts its next
    // round at once, so a yarn that joins late does not wait out a whole round.
    void YarnAcquired();

private:
    // The yarns AddActiveYarn added; under the ActiveYarns lock. Declared before the list, so it
    // outlives it.
    TNetListIndex FYarnIndex;
    std::atomic<uint64_t> FActiveYarnSteps{0};
    TOwned<TNetThreadSafeObjectList> FActiveYarns;
    std::atomic<uint64_t> FAcquired{0};
};

} // namespace jov
