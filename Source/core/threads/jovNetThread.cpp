#include "jovNetThread.h"

#include <mutex>

#include "Exceptions.h"

namespace jov {

namespace {

const char* const kDefaultThreadName = "NetThread (unknown)";

// Runs fin after body, also when body raises; an exception of fin replaces the one of body.
template <typename Body, typename Fin> void TryFinally(Body&& body, Fin&& fin) {
    try {
        body();
    } catch (...) {
        fin();
        throw;
    }
    fin();
}

std::string MessageOf(const std::exception& e) {
    if (auto* ours = dynamic_cast<const Exception*>(&e)) return ours->Message();
    return e.what();
}

} // namespace

TNetThreadSafeInteger& GThreadCount() {
    // Threads still running while the process exits may count themselves down.
    static TNetThreadSafeInteger* count = new TNetThreadSafeInteger;
    return *count;
}

// --- TNetThread ------------------------------------------------------------------------------------------

TNetThread::TNetThread(bool ACreateSuspended, bool ALoop, const std::string& AName)
    : TThread(ACreateSuspended), Loop(ALoop), FName(AName) {
    FOptions = TNetThreadOptions{itoDataOwner};
    if (ACreateSuspended) FOptions.Include(itoStopped);
    GThreadCount().Increment();
}

TNetThread::~TNetThread() {
    // Freed without Free: the thread must still end before the members it uses go.
    EndThread();
    FinishCleanup();
    {
        // Nobody is still inside the lock after this.
        std::lock_guard<TCriticalSection> lock(FLock);
        FLockAlive = false;
    }
    GThreadCount().Decrement();
}

void TNetThread::BeforeDestruction() {
    EndThread();
    FinishCleanup();
    TThread::BeforeDestruction();
}

void TNetThread::EndThread() noexcept {
    // The runtime's BeforeDestruction terminates, wakes and joins the thread (and does nothing on the
    // thread itself or for one that never ran); it may run more than once.
    TThread::BeforeDestruction();
}

void TNetThread::FinishCleanup() noexcept {
    if (FCleanedUp) return;
    FCleanedUp = true;
    try {
        // A pass that never got to its own clean-up.
        if (HasOption(itoReqCleanup)) CleanupAfterRun();
    } catch (...) {
    }
    try {
        FreeAndNil(Yarn);
    } catch (...) {
    }
}

bool TNetThread::StoppedLocked() const {
    return Terminated() || FOptions.Contains(itoStopped) || TThread::Suspended();
}

bool TNetThread::Stopped() const {
    if (!FLockAlive) return true;
    std::lock_guard<TCriticalSection> lock(FLock);
    return StoppedLocked();
}

bool TNetThread::Suspended() const {
    return FParked.load() || TThread::Suspended();
}

void TNetThread::Start() {
    std::lock_guard<TCriticalSection> lock(FLock);
    if (!StoppedLocked()) return;
    if (Terminated()) {
        FOptions.Include(itoStopped);
    } else {
        FOptions.Exclude(itoStopped);
    }
    FParkCond.notify_all();
    // Launches a thread made suspended, or releases a suspend of the runtime's own.
    TThread::Resume();
}

void TNetThread::Stop() {
    std::lock_guard<TCriticalSection> lock(FLock);
    if (StoppedLocked()) return;
    if (StopMode == smTerminate) Terminate();
    FOptions.Include(itoStopped);
}

void TNetThread::Terminate() {
    JOV_ASSERT(FLockAlive);
    std::lock_guard<TCriticalSection> lock(FLock);
    FOptions.Include(itoStopped);
    TThread::Terminate();
}

void TNetThread::TerminatedSet() {
    TThread::TerminatedSet();
    // Terminated is set already; passing through the lock orders this wake-up after a parking thread's
    // test, so it cannot be missed.
    { std::lock_guard<TCriticalSection> lock(FLock); }
    FParkCond.notify_all();
}

void TNetThread::TerminateAndWaitFor() {
    if (FreeOnTerminate) {
        throw ENetThreadTerminateAndWaitFor("Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
    }
    Terminate();
    // A parked thread has to wake to see the termination.
    Start();
    WaitFor();
}

std::string TNetThread::Name() const {
    std::lock_guard<TCriticalSection> lock(FLock);
    return FName;
}

void TNetThread::SetName(const std::string& AValue) {
    std::lock_guard<TCriticalSection> lock(FLock);
    FName = AValue;
}

std::string TNetThread::TerminatingException() const {
    std::lock_guard<TCriticalSection> lock(FLock);
    return FTerminatingException;
}

const std::type_info* TNetThread::TerminatingExceptionClass() const {
    std::lock_guard<TCriticalSection> lock(FLock);
    return FTerminatingExceptionClass;
}

TNetThreadOptions TNetThread::Options() const {
    std::lock_guard<TCriticalSection> lock(FLock);
    return FOptions;
}

void TNetThread::SetOptions(TNetThreadOptions AValue) {
    std::lock_guard<TCriticalSection> lock(FLock);
    FOptions = AValue;
}

void TNetThread::IncludeOption(TNetThreadOption AOption) {
    std::lock_guard<TCriticalSection> lock(FLock);
    FOptions.Include(AOption);
}

void TNetThread::ExcludeOption(TNetThreadOption AOption) {
    std::lock_guard<TCriticalSection> lock(FLock);
    FOptions.Exclude(AOption);
}

bool TNetThread::HasOption(TNetThreadOption AOption) const {
    std::lock_guard<TCriticalSection> lock(FLock);
    return FOptions.Contains(AOption);
}

void TNetThread::CleanupAfterRun() {
    ExcludeOption(itoReqCleanup);
    FreeAndNil(Yarn);
    if (HasOption(itoDataOwner)) FreeAndNil(Data);
}

void TNetThread::DoException(const std::exception& AException) {
    if (OnException) OnException(this, AException);
}

void TNetThread::DoStopped() {
    if (OnStopped) OnStopped(this);
}

bool TNetThread::RecoverFromRunException(const std::exception& AException) {
    (void)AException;
    return false;
}

void TNetThread::RunStep() {
    try {
        Run();
    } catch (const std::exception& e) {
        if (!RecoverFromRunException(e)) {
            Terminate();
            throw;
        }
    }
    // Anything thrown that is no exception object goes on at once.
}

bool TNetThread::ParkWhileStopped() {
    // A suspend asked for through the runtime parks at its own check point.
    CheckSuspended();
    std::unique_lock<TCriticalSection> lock(FLock);
    // OnStopped may have started the thread again.
    if (!StoppedLocked()) return false;
    if (Terminated()) return true;
    // The test and the wait are one step under FLock, and Start changes the state under FLock: a Start
    // that comes at any moment from here on wakes the thread.
    FParked = true;
    FParkCond.wait(lock, [this] { return Terminated() || !FOptions.Contains(itoStopped); });
    FParked = false;
    return Terminated();
}

void TNetThread::Execute() {
    {
        std::lock_guard<TCriticalSection> lock(FLock);
        if (FName.empty()) FName = kDefaultThreadName;
    }
    NameThreadForDebugger(Name(), TThreadID(-1));
    try {
        ThreadStarting();
        TryFinally(
            [this] {
                while (!Terminated()) {
                    if (Stopped()) {
                        DoStopped();
                        if (ParkWhileStopped()) break;
                    }
                    IncludeOption(itoReqCleanup);
                    TryFinally(
                        [this] {
                            try {
                                PrepareRun();
                                TryFinally(
                                    [this] {
                                        if (Loop) {
                                            while (!Stopped())
                                                RunStep();
                                        } else {
                                            RunStep();
                                        }
                                    },
                                    [this] { AfterRun(); });
                            } catch (...) {
                                Terminate();
                                throw;
                            }
                        },
                        [this] { CleanupAfterRun(); });
                }
            },
            [this] { ThreadEnding(); });
    } catch (const std::exception& e) {
        {
            std::lock_guard<TCriticalSection> lock(FLock);
            FTerminatingExceptionClass = &typeid(e);
            FTerminatingException = MessageOf(e);
        }
        // The thread ends whatever the handler does; what the handler raises is kept by the runtime.
        TryFinally([&] { DoException(e); }, [this] { Terminate(); });
    }
    // Anything else that was thrown ends up in the runtime's FatalException.
}

// --- TNetThreadWithTask ----------------------------------------------------------------------------------

TNetThreadWithTask::TNetThreadWithTask(TNetTask* ATask, const std::string& AName)
    : TNetThread(true, true, AName) {
    SetTask(ATask);
}

TNetThreadWithTask::~TNetThreadWithTask() {
    // The thread may be running the task: it ends first.
    EndThread();
    SetTask(nullptr);
}

void TNetThreadWithTask::BeforeDestruction() {
    EndThread();
    SetTask(nullptr);
    TNetThread::BeforeDestruction();
}

void TNetThreadWithTask::SetTask(TNetTask* AValue) {
    if (FTask == AValue) return;
    TNetTask* old = FTask;
    FTask = AValue;
    Free(old);
}

void TNetThreadWithTask::AfterRun() {
    TryFinally(
        [this] {
            if (FTask) FTask->DoAfterRun();
        },
        [this] { TNetThread::AfterRun(); });
}

void TNetThreadWithTask::PrepareRun() {
    TNetThread::PrepareRun();
    // Without a task there is nothing to run; this ends the thread with a report instead of a crash.
    JOV_ASSERT(FTask != nullptr);
    FTask->DoBeforeRun();
}

void TNetThreadWithTask::DoException(const std::exception& AException) {
    TNetThread::DoException(AException);
    if (FTask) FTask->DoException(AException);
}

void TNetThreadWithTask::Run() {
    JOV_ASSERT(FTask != nullptr);
    if (!FTask->DoRun()) Stop();
}

} // namespace jov
