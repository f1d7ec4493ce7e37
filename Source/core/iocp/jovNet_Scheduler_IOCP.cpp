#include "jovNet_Scheduler_IOCP.h"

#include <exception>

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
    AddActiveYarn(yarn);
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

} // namespace jov
