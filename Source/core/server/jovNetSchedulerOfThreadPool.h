// The thread-pool scheduler: a thread whose task has ended parks in the pool while the pool holds fewer
// than PoolSize threads, and a new task takes a parked thread before a new one is made.
#pragma once

#include <atomic>
#include <cstdint>

#include "jovNetSchedulerOfThread.h"

namespace jov {

class TNetSchedulerOfThreadPool : public TNetSchedulerOfThread {
public:
    explicit TNetSchedulerOfThreadPool(TComponent* AOwner = nullptr);
    ~TNetSchedulerOfThreadPool() override;

    std::atomic<int32_t> PoolSize{0};
    // The idle threads, oldest first. Lock order: ActiveYarns before ThreadPool.
    TNetThreadSafeList* ThreadPool() const { return FThreadPool.get(); }

    // The inherited thread, stopping in suspend mode so that the end of a task parks it.
    TNetThreadWithTask* NewThread() override;
    // Fills the pool with PoolSize idle threads (not at design time).
    void Init() override;
    // The oldest parked thread of the pool (no MaxThreads test), else a new one; its yarn joins
    // ActiveYarns.
    TNetYarn* AcquireYarn() override;
    // Takes the yarn out of ActiveYarns; its thread joins the pool while the pool holds fewer than
    // PoolSize threads and the thread was not terminated, else it ends.
    void ReleaseYarn(TNetYarn* AYarn) override;

protected:
    // Ends every idle thread of the pool.
    void TerminateIdleYarns() override;

private:
    // Takes the oldest parked thread out of the pool; nullptr when none parks.
    TNetThreadWithTask* TakeParkedThread();

    TOwned<TNetThreadSafeList> FThreadPool;
};

} // namespace jov
