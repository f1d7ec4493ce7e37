// A unit of work that a yarn runs: a before-run step once, then run steps until Run returns false.
#pragma once

#include <exception>

#include "Objects.h"
#include "jovNetYarn.h"

namespace jov {

class TNetTask : public TObject {
public:
    // The task does not own its yarn.
    explicit TNetTask(TNetYarn* AYarn);
    // Frees Data.
    ~TNetTask() override;

    bool BeforeRunDone() const { return FBeforeRunDone; }
    TNetYarn* Yarn() const { return FYarn; }

    // Owned by the task and freed with it.
    TObject* Data = nullptr;

    // Marks the before-run step done, then runs PrepareRun.
    void DoBeforeRun();
    // One run step; false ends the task.
    bool DoRun() { return Run(); }
    void DoAfterRun() { AfterRun(); }
    void DoException(const std::exception& AException) { ReportException(AException); }

protected:
    virtual void AfterRun() {}
    virtual void PrepareRun() {}
    virtual bool Run() = 0;
    virtual void ReportException(const std::exception& AException) { (void)AException; }

private:
    bool FBeforeRunDone = false;
    TNetYarn* FYarn;
};

} // namespace jov
