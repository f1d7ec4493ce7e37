#include "jovNetSchedulerOfThread.h"

#include "Exceptions.h"
#include "jovNetGlobal.h"

namespace jov {

// --- TNetYarnOfThread ------------------------------------------------------------------------------------

TNetYarnOfThread::TNetYarnOfThread(TNetSchedulerOfThread* AScheduler, TNetThreadWithTask* AThread)
    : FScheduler(AScheduler), FThread(AThread) {
    if (FThread) FThread->Yarn = this;
}

TNetYarnOfThread::~TNetYarnOfThread() {
    if (FScheduler) FScheduler->ReleaseYarn(this);
}

// --- TNetSchedulerOfThread -------------------------------------------------------------------------------

TNetSchedulerOfThread::TNetSchedulerOfThread(TComponent* AOwner) : TNetScheduler(AOwner) {}

void TNetSchedulerOfThread::BeforeDestruction() {
    EndAllThreads();
    TNetScheduler::BeforeDestruction();
}

void TNetSchedulerOfThread::EndAllThreads() noexcept {
    if (TNetScheduler::AllYarnsEnded() && FLiveThreads->Count() == 0) return;
    try {
        TerminateAllYarns();
    } catch (...) {
        // Freeing the scheduler under running threads would pull it out from under them: wait on.
        for (;;) {
            try {
                TerminateAllYarns(-2);
                break;
            } catch (...) {
                // A failing queued call; the wait goes on.
            }
        }
    }
}

TNetThreadWithTask* TNetSchedulerOfThread::NewThread() {
    JOV_ASSERT(static_cast<bool>(ThreadClass));
    TNetThreadWithTask* thread;
    {
        // The test and the caller's adding of the yarn are one step when the caller holds this lock too.
        TNetSchedulerLock list(*ActiveYarns());
        const int32_t maxThreads = MaxThreads.load();
        if (maxThreads > 0 && list->Count() >= maxThreads + 1) {
            throw ENetSchedulerMaxThreadsExceeded(
                "The maximum number of threads for this scheduler is exceeded.");
        }
        thread = ThreadClass.Create(FLiveThreads, Name() + " User");
    }
    // Made suspended: the size holds from its start.
    thread->StackSize.store(ThreadStackSize.load());
    const TThreadPriority priority = ThreadPriority.load();
    if (priority != tpNormal) SetThreadPriorityOf(thread, priority);
    return thread;
}

TNetYarnOfThread* TNetSchedulerOfThread::NewYarn(TNetThreadWithTask* AThread) {
    if (!AThread) throw ENetException("Thread must be specified for the scheduler.");
    return New<TNetYarnOfThread>(this, AThread);
}

void TNetSchedulerOfThread::StartYarn(TNetYarn* AYarn, TNetTask* ATask) {
    TNetSchedulerLock list(*ActiveYarns());
    // Under the lock, so TerminateYarn cannot free the yarn while its thread is being started.
    auto* yarn = dynamic_cast<TNetYarnOfThread*>(AYarn);
    JOV_ASSERT(yarn != nullptr && IsActiveYarn(yarn));
    TNetThreadWithTask* thread = yarn->FThread;
    JOV_ASSERT(thread != nullptr);
    // A pooled thread frees its previous task here.
    thread->SetTask(ATask);
    thread->Start();
    yarn->FStarted = true;
}

void TNetSchedulerOfThread::TerminateYarn(TNetYarn* AYarn) {
    TNetSchedulerLock list(*ActiveYarns());
    // Released meanwhile: nothing left to do.
    if (!IsActiveYarn(AYarn)) return;
    auto* yarn = dynamic_cast<TNetYarnOfThread*>(AYarn);
    JOV_ASSERT(yarn != nullptr);
    TNetThreadWithTask* thread = yarn->FThread;
    if (!thread || !yarn->FStarted || thread->Finished()) {
        // No pass of the thread will free this yarn: it is released here.
        Free(yarn);
        return;
    }
    // Terminate rather than a suspend-mode Stop: a pooled thread that was just started but has not woken
    // yet would take such a stop as "stay parked" and keep its yarn for ever.
    thread->Terminate();
}

bool TNetSchedulerOfThread::AllYarnsEnded() {
    return TNetScheduler::AllYarnsEnded() && FLiveThreads->Count() == 0;
}

TNetThreadWithTask* TNetSchedulerOfThread::DetachYarn(TNetYarn* AYarn) {
    TNetSchedulerLock list(*ActiveYarns());
    TNetThreadWithTask* thread = nullptr;
    if (auto* yarn = dynamic_cast<TNetYarnOfThread*>(AYarn)) {
        thread = yarn->FThread;
        yarn->FThread = nullptr;
        // On the thread's own pass the yarn field is cleared already; otherwise the thread is not
        // running a pass (see TerminateYarn).
        if (thread && thread->Yarn == AYarn) thread->Yarn = nullptr;
    }
    TNetScheduler::ReleaseYarn(AYarn);
    return thread;
}

void TNetSchedulerOfThread::FinishThread(TNetThreadWithTask* AThread) {
    if (!AThread) return;
    if (TThread::CurrentThread() == AThread) {
        // The end of its own pass: it frees itself (and its task) once its run is over.
        AThread->FreeOnTerminate = true;
        AThread->Terminate();
        return;
    }
    AThread->Terminate();
    // Free wakes a parked thread, waits for it (running the main-thread queue on the main thread) and
    // frees it; a thread that never started is freed at once.
    Free(AThread);
}

} // namespace jov
