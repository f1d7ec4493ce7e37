// The scheduler of the completion-port model: its yarns carry a task that runs in steps on the
// connection's work-operation thread instead of on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "jovNetScheduler.h"
#include "jovNetTask.h"
#include "jovNetYarn.h"

namespace jov {

class TjovNetSchedulerOfIOCP;
class TjovNet_IOCP_Connection;

class TNetYarnOfIOCP : public TNetYarn {
public:
    explicit TNetYarnOfIOCP(TjovNetSchedulerOfIOCP* AScheduler) : Scheduler(AScheduler) {}
    // Releases the yarn at its scheduler (which runs the task's after-run step), then frees the task.
    ~TNetYarnOfIOCP() override;

    // Every connection holds a yarn: the narrow members go last, so that it fits a smaller heap chunk.
    // Owned once StartYarn gave it.
    TNetTask* Task = nullptr;
    TjovNetSchedulerOfIOCP* Scheduler;
    // The transport that pumps the task; set by the transport, not owned.
    std::atomic<TjovNet_IOCP_Connection*> IOHandler{nullptr};
    // The work-operation thread of the connection; -1 until its first unit chose one.
    std::atomic<int32_t> ThreadId{-1};
    bool TaskBeforeRun = false;

private:
    friend class TjovNetSchedulerOfIOCP;
    bool FReleased = false;

public:
    // The before-run step the first time, then one run step. False: the task has ended.
    bool ExecuteTask();
};

class TjovNetSchedulerOfIOCP : public TNetScheduler {
public:
    explicit TjovNetSchedulerOfIOCP(TComponent* AOwner = nullptr) : TNetScheduler(AOwner) {}
    ~TjovNetSchedulerOfIOCP() override;

    TNetYarn* AcquireYarn() override;
    // Removes the yarn from the active list, then runs its task's after-run step (once).
    void ReleaseYarn(TNetYarn* AYarn) override;
    // Stores the task and queues the task's first run on the connection's work-operation thread.
    void StartYarn(TNetYarn* AYarn, TNetTask* ATask) override;
    // A yarn without a task is freed here. One whose task runs is freed on its own work-operation thread:
    // its socket is shut down, so its pending read completes and the connection ends there.
    void TerminateYarn(TNetYarn* AYarn) override;
};

} // namespace jov
