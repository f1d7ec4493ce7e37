// The library's thread: a stop state apart from termination, a stop mode (terminate or suspend), an
// optional loop over a run step with paired hooks around each pass, data the thread owns, and the report
// of the exception that ended it. TNetThreadWithTask runs a TNetTask.
//
// Build threads with New<T>(...) and free them with Free (or TOwned): Free ends and waits for the thread
// before any member goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <string>
#include <typeinfo>

#include "Objects.h"
#include "Sync.h"
#include "Threads.h"
#include "jovNetException.h"
#include "jovNetTask.h"
#include "jovNetThreadSafe.h"
#include "jovNetYarn.h"

namespace jov {

JOV_DECLARE_NET_EXCEPTION(ENetThreadException, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetThreadTerminateAndWaitFor, ENetThreadException);

enum TNetThreadStopMode { smTerminate, smSuspend };

enum TNetThreadOption { itoStopped, itoReqCleanup, itoDataOwner, itoTag };
using TNetThreadOptions = TSet<TNetThreadOption>;

class TNetThread;

using TNetExceptionThreadEvent = std::function<void(TNetThread* AThread, const std::exception& AException)>;
using TNetNotifyThreadEvent = std::function<void(TNetThread* AThread)>;

// Number of TNetThread objects alive in the process: each one adds 1 when it is made and takes it away at
// the very end of its destructor. Made on first use and never freed.
TNetThreadSafeInteger& GThreadCount();

class TNetThread : public TThread {
public:
    TNetThread(bool ACreateSuspended, bool ALoop, const std::string& AName = std::string());
    ~TNetThread() override;

    void BeforeDestruction() override;

    // Runs a stopped thread again (and starts one made suspended). Nothing for a running thread; a
    // terminated one stays stopped.
    virtual void Start();
    // Stops a running thread: in smTerminate mode it terminates; in smSuspend mode it parks after the
    // current pass until Start.
    virtual void Stop();
    virtual void Terminate();
    // Terminates, wakes a parked thread and waits for it. Raises ENetThreadTerminateAndWaitFor for a
    // thread that frees itself.
    virtual void TerminateAndWaitFor();

    // Terminated, stopped, or suspended (a thread made suspended, or one parked by a suspend-mode stop).
    bool Stopped() const;
    // Also true while the thread is parked after a suspend-mode stop.
    bool Suspended() const;

    // The thread's name for debuggers; empty takes "NetThread (unknown)" when the thread starts.
    std::string Name() const;
    void SetName(const std::string& AValue);

    // The exception that ended the thread: its message, and its class (nullptr while there is none).
    std::string TerminatingException() const;
    const std::type_info* TerminatingExceptionClass() const;

    // Runs Method on the main thread and waits for it.
    void Synchronize(std::function<void()> Method) { TThread::Synchronize(std::move(Method)); }

    // Per-pass data, freed at the end of every pass while itoDataOwner is in Options.
    TObject* Data = nullptr;
    // True: Run is called until the thread stops; false: once per pass.
    std::atomic<bool> Loop;
    std::atomic<TNetThreadStopMode> StopMode{smTerminate};
    // Owned: freed at the end of every pass and with the thread.
    TNetYarn* Yarn = nullptr;

    TNetExceptionThreadEvent OnException;
    TNetNotifyThreadEvent OnStopped;

protected:
    virtual void AfterRun() {}
    virtual void ThreadEnding() {}
    virtual void ThreadStarting() {}
    virtual void PrepareRun() {}
    // Ends a pass: frees Yarn, and Data when the thread owns it.
    virtual void CleanupAfterRun();
    virtual void DoException(const std::exception& AException);
    virtual void DoStopped();
    // Asked for each exception a run step raises; true carries on, false (the default) ends the thread.
    virtual bool RecoverFromRunException(const std::exception& AException);
    virtual void Run() = 0;

    void Execute() override;
    void TerminatedSet() override;

    TNetThreadOptions Options() const;
    void SetOptions(TNetThreadOptions AValue);

    // Terminates the thread, wakes it and waits until it has ended; nothing when it never ran, when it
    // has ended already, or on the thread itself. Destructors of subclasses that own what the thread
    // uses call it before freeing that.
    void EndThread() noexcept;

private:
    bool StoppedLocked() const;
    void IncludeOption(TNetThreadOption AOption);
    void ExcludeOption(TNetThreadOption AOption);
    bool HasOption(TNetThreadOption AOption) const;
    void RunStep();
    // Step of a stopped pass loop: parks until Start or Terminate. True when the loop must end.
    bool ParkWhileStopped();
    void FinishCleanup() noexcept;

    // Guards the stop state (Options), Name and the terminating exception; re-entrant.
    mutable TCriticalSection FLock;
    // Parks a thread stopped in smSuspend mode; waits under FLock, so a Start cannot slip between the
    // test and the wait.
    std::condition_variable_any FParkCond;
    // Cleared once the destructor has drained FLock; from then on the thread counts as stopped.
    std::atomic<bool> FLockAlive{true};
    std::atomic<bool> FParked{false};
    bool FCleanedUp = false;
    TNetThreadOptions FOptions;
    std::string FName;
    std::string FTerminatingException;
    const std::type_info* FTerminatingExceptionClass = nullptr;
};

// A thread that runs one task: made suspended and looping; each Run is a run step of the task, and a
// step that returns false stops the thread.
class TNetThreadWithTask : public TNetThread {
public:
    explicit TNetThreadWithTask(TNetTask* ATask = nullptr, const std::string& AName = std::string());
    ~TNetThreadWithTask() override;

    // Ends and waits for the thread, frees the task, then the inherited clean-up.
    void BeforeDestruction() override;

    TNetTask* Task() const { return FTask; }
    // Owned: setting another task frees the previous one.
    void SetTask(TNetTask* AValue);

protected:
    void AfterRun() override;
    void PrepareRun() override;
    void DoException(const std::exception& AException) override;
    void Run() override;

private:
    TNetTask* FTask = nullptr;
};

} // namespace jov
