// The thread-per-task scheduler: every yarn gets a new thread, which ends with its task.
#pragma once

#include "jovNetSchedulerOfThread.h"

namespace jov {

class TNetSchedulerOfThreadDefault : public TNetSchedulerOfThread {
public:
    explicit TNetSchedulerOfThreadDefault(TComponent* AOwner = nullptr) : TNetSchedulerOfThread(AOwner) {}
    ~TNetSchedulerOfThreadDefault() override { EndAllThreads(); }

    // A new thread (subject to MaxThreads) with its yarn, added to ActiveYarns.
    TNetYarn* AcquireYarn() override;
    // Takes the yarn out of ActiveYarns and ends its thread: at the normal end of a task, on the thread
    // itself, the thread frees itself; otherwise it is woken, waited for and freed here.
    void ReleaseYarn(TNetYarn* AYarn) override;
};

} // namespace jov
