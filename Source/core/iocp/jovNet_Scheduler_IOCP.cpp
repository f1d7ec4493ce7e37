#include "jovNet_Scheduler_IOCP.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "Threads.h"

#include "jovNet_IOHandler_IOCP.h"

namespace jov {

TNetYarnOfIOCP::~TNetYarnOfIOCP() {
    if (Scheduler != nullptr && !FReleased) {
        try {
            Scheduler->ReleaseYarn(this);
        } catch (...) {
            // The after-run step reports its own failures; the yarn goes anyway.
        }
    }
    delete Task;
    Task = nullptr;
}

bool TNetYarnOfIOCP::ExecuteTask() {
    if (Task == nullptr) return true;
    if (!TaskBeforeRun) {
        TaskBeforeRun = true;
        Task->DoBeforeRun();
    }
    return Task->DoRun();
}

TjovNetSchedulerOfIOCP::~TjovNetSchedulerOfIOCP() = default;

TNetYarn* TjovNetSchedulerOfIOCP::AcquireYarn() {
    auto* yarn = new TNetYarnOfIOCP(this);
    ActiveYarns()->Add(yarn);
    YarnAcquired();
    return yarn;
}

void TjovNetSchedulerOfIOCP::ReleaseYarn(TNetYarn* AYarn) {
    auto* yarn = static_cast<TNetYarnOfIOCP*>(AYarn);
    if (yarn->FReleased) return;
    yarn->FReleased = true;
    std::exception_ptr failure;
    // The after-run step ends the connection (its disconnect events); only a task that began runs it.
    if (yarn->Task != nullptr && yarn->TaskBeforeRun) {
        try {
            yarn->Task->DoAfterRun();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    TNetScheduler::ReleaseYarn(AYarn);
    if (failure) std::rethrow_exception(failure);
}

void TjovNetSchedulerOfIOCP::StartYarn(TNetYarn* AYarn, TNetTask* ATask) {
    auto* yarn = static_cast<TNetYarnOfIOCP*>(AYarn);
    yarn->Task = ATask;
    TjovNet_IOCP_Connection* connection = yarn->IOHandler.load();
    // The first run is queued only now: until the task is given, the listener may still drop the
    // connection.
    if (connection != nullptr) connection->QueueWorkOp(new TjovNetWorkOpUnitExecuteTask());
}

void TjovNetSchedulerOfIOCP::TerminateYarn(TNetYarn* AYarn) {
    auto* yarn = static_cast<TNetYarnOfIOCP*>(AYarn);
    TjovNet_IOCP_Connection* connection = yarn->IOHandler.load();
    if (yarn->Task == nullptr || connection == nullptr) {
        delete yarn;
        return;
    }
    TNetSocketHandle* binding = connection->SocketIOHandler()->Binding();
    if (binding != nullptr) binding->Shutdown();
}

void TjovNetSchedulerOfIOCP::TerminateAllYarns(int32_t AWaitTime) {
    using Clock = std::chrono::steady_clock;
    constexpr int64_t kRoundMs = 100;
    if (AWaitTime == -1) AWaitTime = kNetDefaultTerminateWaitTime;
    const bool unlimited = AWaitTime < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : AWaitTime);
    std::exception_ptr queuedError;
    for (;;) {
        {
            TNetSchedulerLock list(*ActiveYarns());
            std::vector<void*> yarns(list->begin(), list->end());
            // While the lock is held only this pass takes yarns out of the list, and terminating a yarn
            // takes out that yarn at most (a connection's own thread waits for the lock to leave): each
            // one of the copy is still in the list when its turn comes.
            for (auto it = yarns.rbegin(); it != yarns.rend(); ++it)
                TerminateYarn(static_cast<TNetYarn*>(*it));
        }
        TerminateIdleYarns();
        if (AllYarnsEnded()) {
            if (queuedError) std::rethrow_exception(queuedError);
            return;
        }
        int64_t slice = kRoundMs;
        if (!unlimited) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                throw ENetSchedulerException("The scheduler's threads did not end within " +
                                             std::to_string(AWaitTime) + " ms.");
            }
            slice = std::min<int64_t>(left, kRoundMs);
        }
        try {
            WaitWhileDraining([this] { return AllYarnsEnded(); }, static_cast<uint32_t>(slice));
        } catch (...) {
            if (!queuedError) queuedError = std::current_exception();
        }
    }
}

} // namespace jov
