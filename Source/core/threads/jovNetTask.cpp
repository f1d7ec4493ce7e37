/*
 * Frees Data with the task, and flags the before-run step even if PrepareRun throws.
 */
#include "jovNetTask.h"

namespace jov {

TNetTask::TNetTask(TNetYarn* AYarn) : FYarn(AYarn) {}

TNetTask::~TNetTask() {
    FreeAndNil(Data);
}

void TNetTask::DoBeforeRun() {
    FBeforeRunDone = true;
    PrepareRun();
}

} // namespace jov
