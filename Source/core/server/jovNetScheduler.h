// The root of the schedulers that run a server's per-connection tasks. A scheduler hands out yarns (the
// carriers of a task's execution), starts a task on one, and terminates them.
#pragma once

#include <atomic>
#include <cstdint>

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

class TNetScheduler : public TNetBaseComponent {
public:
    explicit TNetScheduler(TComponent* AOwner = nullptr);
    ~TNetScheduler() override;

    // The yarns handed out and not yet released. Its lock also serialises acquiring, starting,
    // releasing and terminating yarns.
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

protected:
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
    TOwned<TNetThreadSafeObjectList> FActiveYarns;
    std::atomic<uint64_t> FAcquired{0};
};

} // namespace jov
