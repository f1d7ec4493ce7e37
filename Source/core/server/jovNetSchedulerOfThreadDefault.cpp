#include "jovNetSchedulerOfThreadDefault.h"

namespace jov {

TNetYarn* TNetSchedulerOfThreadDefault::AcquireYarn() {
    // The MaxThreads test and the adding of the yarn happen under one hold of the lock.
    TNetSchedulerLock list(*ActiveYarns());
    TNetThreadWithTask* thread = NewThread();
    TNetYarnOfThread* yarn;
    try {
        yarn = NewYarn(thread);
    } catch (...) {
        Free(thread);
        throw;
    }
    AddActiveYarn(yarn);
    YarnAcquired();
    return yarn;
}

void TNetSchedulerOfThreadDefault::ReleaseYarn(TNetYarn* AYarn) {
    FinishThread(DetachYarn(AYarn));
}

} // namespace jov
