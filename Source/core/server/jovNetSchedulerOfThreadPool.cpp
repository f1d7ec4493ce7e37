#include "jovNetSchedulerOfThreadPool.h"

#include <chrono>
#include <thread>
#include <vector>

#include "Exceptions.h"

namespace jov {

namespace {

// How long a task waits for a pooled thread that has released its yarn to park. It parks within moments
// (it only finishes its pass); one that does not is left and a new thread is made instead.
constexpr auto kParkWait = std::chrono::milliseconds(250);

} // namespace

TNetSchedulerOfThreadPool::TNetSchedulerOfThreadPool(TComponent* AOwner)
    : TNetSchedulerOfThread(AOwner), FThreadPool(New<TNetThreadSafeList>()) {}

TNetSchedulerOfThreadPool::~TNetSchedulerOfThreadPool() {
    // Still a pool here, so the idle threads are ended too.
    EndAllThreads();
}

TNetThreadWithTask* TNetSchedulerOfThreadPool::NewThread() {
    TNetThreadWithTask* thread = TNetSchedulerOfThread::NewThread();
    thread->StopMode = smSuspend;
    return thread;
}

void TNetSchedulerOfThreadPool::Init() {
    JOV_ASSERT(FThreadPool != nullptr);
    if (InDesignState() || PoolSize.load() <= 0) return;
    TNetSchedulerLock yarns(*ActiveYarns());
    TNetSchedulerLock pool(*FThreadPool);
    while (pool->Count() < PoolSize.load())
        pool->Add(NewThread());
}

TNetThreadWithTask* TNetSchedulerOfThreadPool::TakeParkedThread() {
    TNetSchedulerLock pool(*FThreadPool);
    if (pool->Count() == 0) return nullptr;
    // A thread joins the pool while it is still finishing its pass; handing it a task before it parks
    // would race with that pass. It needs neither lock to park, so waiting here is safe.
    const auto deadline = std::chrono::steady_clock::now() + kParkWait;
    for (;;) {
        for (int i = 0; i < pool->Count(); ++i) {
            auto* thread = static_cast<TNetThreadWithTask*>(pool->Items(i));
            if (thread->Suspended()) {
                pool->Delete(i);
                return thread;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

TNetYarn* TNetSchedulerOfThreadPool::AcquireYarn() {
    TNetSchedulerLock list(*ActiveYarns());
    TNetThreadWithTask* thread = TakeParkedThread();
    if (!thread) thread = NewThread();
    TNetYarnOfThread* yarn;
    try {
        yarn = NewYarn(thread);
    } catch (...) {
        FinishThread(thread);
        throw;
    }
    AddActiveYarn(yarn);
    YarnAcquired();
    return yarn;
}

void TNetSchedulerOfThreadPool::ReleaseYarn(TNetYarn* AYarn) {
    TNetThreadWithTask* thread;
    bool finish = true;
    {
        TNetSchedulerLock list(*ActiveYarns());
        thread = DetachYarn(AYarn);
        if (thread && !thread->Terminated()) {
            // Joins the pool under the same hold of ActiveYarns that took the yarn out, so
            // TerminateAllYarns never sees the thread in neither place.
            TNetSchedulerLock pool(*FThreadPool);
            if (pool->Count() < PoolSize.load()) {
                pool->Add(thread);
                finish = false;
            }
        }
    }
    if (finish) FinishThread(thread);
}

void TNetSchedulerOfThreadPool::TerminateIdleYarns() {
    std::vector<TNetThreadWithTask*> idle;
    {
        TNetSchedulerLock pool(*FThreadPool);
        for (void* item : *pool.Get())
            idle.push_back(static_cast<TNetThreadWithTask*>(item));
        pool->Clear();
    }
    for (TNetThreadWithTask* thread : idle)
        FinishThread(thread);
}

} // namespace jov
