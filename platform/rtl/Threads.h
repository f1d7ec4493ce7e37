// Threads and the main-thread queue of the runtime layer.
//
// The main thread is the thread that ran the process's static initialisation (the thread of main). Other
// threads hand work to it with TThread::Queue (returns at once) or TThread::Synchronize (waits); the main
// thread runs that work when it calls CheckSynchronize, which the window layer does from its event loop
// after WakeMainThread has woken it, and tests do themselves. Code that waits on the main thread for
// another thread (WaitFor, WaitWhileDraining) keeps running the queue while it waits, so a thread blocked in
// Synchronize can finish.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Objects.h"
#include "Sync.h"

namespace jov {

// The kernel's id of a thread (what gettid returns); 0 is no thread.
using TThreadID = uint32_t;

// The calling thread's id.
TThreadID GetCurrentThreadId();
// The main thread's id.
TThreadID MainThreadID();
// True on the main thread.
bool IsMainThread();
// Makes the calling thread the main thread, for programs whose event loop does not run on the thread of
// main, and for tests.
void SetMainThreadId();

// Called whenever work is added to the main-thread queue, from the thread that added it, so an event loop
// can wake up and call CheckSynchronize. Empty by default.
void SetWakeMainThread(std::function<void()> hook);

// Runs, on the main thread, the calls that were queued when it was called, oldest first. With a timeout
// (ms) it first waits up to that long for work when there is none; a negative timeout waits until work
// comes. True when it ran something. An exception of a queued call goes to the caller; the calls after it
// stay queued. Raises EThread on another thread.
bool CheckSynchronize(int timeoutMs = 0);

// Waits until done() returns true or timeoutMs (INFINITE: no limit) has passed; true when done. On the main
// thread it runs the main-thread queue meanwhile; an exception of a queued call does not end the wait, the
// first one is raised once the wait is over. done() is polled at least every few milliseconds; code that
// makes it true may call WakeWaiters to end the wait at once.
bool WaitWhileDraining(const std::function<bool()>& done, uint32_t timeoutMs = INFINITE);
// Wakes the threads in WaitWhileDraining (and WaitFor on the main thread) to test their condition again.
void WakeWaiters();

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// A thread object. Subclasses put the thread's work in Execute. Build them with New<T>(...): the OS thread
// is started by AfterConstruction, once the whole object exists, so Execute of the subclass is always the one
// that runs (a subclass that overrides AfterConstruction calls the inherited one last). A thread made with
// CreateSuspended runs only after Start; one terminated before it started skips Execute. Free of a thread
// that still runs terminates it, wakes it when it is suspended and waits for it before the subclass's members
// go (a plain delete does the same, but only after they went: use Free). A thread that frees itself
// (FreeOnTerminate) must not be freed or waited for by anyone else, and no thread may free itself from its
// own Execute.
class TThread : public TObject {
public:
    explicit TThread(bool CreateSuspended = false);
    ~TThread() override;

    void AfterConstruction() override;
    void BeforeDestruction() override;

    // Starts a thread made suspended, or resumes a suspended one. Raises EThread when it runs or has ended.
    void Start();
    // Asks the thread to end: sets Terminated (Execute is expected to test it) and calls TerminatedSet.
    void Terminate();
    bool Terminated() const { return FTerminated.load(); }
    // Waits until the thread has ended (Execute and OnTerminate) and returns ReturnValue. On the main thread
    // the main-thread queue runs meanwhile. Raises EThread for a thread that frees itself, or when called
    // from the thread itself.
    int WaitFor();

    // Suspend is a request: the thread parks at its own check points only, which are its start, Suspend or
    // SetSuspended(true) called from the thread itself (it parks at once), and CheckSuspended. Resume (or
    // SetSuspended(false)) wakes it; on a thread made suspended and not started yet it starts it.
    void Suspend();
    void Resume();
    bool Suspended() const { return FSuspended.load(); }
    void SetSuspended(bool value) { value ? Suspend() : Resume(); }

    // True once Execute has returned (OnTerminate may still be running).
    bool Finished() const { return FFinished.load(); }
    // The thread's id; 0 before it was started. Waits briefly for a thread that is starting.
    TThreadID ThreadID() const;
    // The exception that escaped Execute (or OnTerminate), if any; it is kept here and goes no further.
    std::exception_ptr FatalException() const;

    // Bytes of stack the thread gets; 0 (the default) leaves it to the system (8 MiB, of which only the
    // pages a thread touches are resident). Read when the thread is launched (at Start, or at the end of
    // construction for a thread made running, so a subclass's constructor may set it); rounded up to
    // whole pages and to the system's least.
    std::atomic<size_t> StackSize{0};

    TThreadPriority Priority() const { return FPriority.load(); }
    // Stored, and applied as the thread's nice value where the system allows it (raising usually needs
    // privileges; a refusal is ignored).
    void SetPriority(TThreadPriority value);

    // Frees the object once Execute and OnTerminate have run. Set it before the thread can end.
    std::atomic<bool> FreeOnTerminate{false};
    // What WaitFor returns; Execute sets it.
    std::atomic<int> ReturnValue{0};
    // Runs on the main thread (through Synchronize) after Execute.
    TNotifyEvent OnTerminate;

    // The main-thread queue. Queue appends fn and returns (on the main thread it runs fn at once); owner
    // only tags the call for RemoveQueuedEvents and may be nullptr. ForceQueue always appends, also on the
    // main thread. Synchronize runs fn on the main thread and waits for it (on the main thread it runs fn at
    // once); an exception of fn is raised again in the caller.
    static void Queue(TObject* owner, std::function<void()> fn);
    static void ForceQueue(TObject* owner, std::function<void()> fn);
    static void Synchronize(std::function<void()> fn);
    // An empty fn raises EArgumentException.
    // Drops the queued calls tagged with owner that have not started yet (never a waiting Synchronize call).
    // A thread object does this for itself when it is freed.
    static void RemoveQueuedEvents(TObject* owner);

    // The TThread object running the calling thread; nullptr on threads not made by TThread.
    static TThread* CurrentThread();
    static TThreadID CurrentThreadID() { return jov::GetCurrentThreadId(); }
    static bool IsMainThread() { return jov::IsMainThread(); }
    static TThreadID MainThreadID() { return jov::MainThreadID(); }

    // Names a thread for debuggers and ps; Linux keeps at most 15 bytes (cut at a character boundary).
    // threadId TThreadID(-1) is the calling thread.
    static void NameThreadForDebugger(const std::string& name, TThreadID threadId = TThreadID(-1));

    // A thread that runs fn, made suspended (call Start) and freeing itself when done.
    static TThread* CreateAnonymousThread(std::function<void()> fn);

protected:
    virtual void Execute() = 0;
    // Called by Terminate; lets a subclass wake its thread from a blocking wait.
    virtual void TerminatedSet() {}
    // Runs OnTerminate on the main thread; called on the thread after Execute.
    virtual void DoTerminate();
    // A suspend check point: parks while a suspend is asked for. Only for the thread itself.
    void CheckSuspended();

private:
    void Launch();
    // True on this object's own thread (exact: kernel ids are reused, this marker is not).
    bool IsOwnThread() const;
    void ThreadProc();
    static void* ThreadEntry(void* AThread);
    void ApplyPriority();
    // Terminates, wakes and waits for a running thread, then joins it; exceptions of queued calls that
    // run meanwhile are dropped (a destructor cannot raise).
    void ShutDown() noexcept;
    void Join();

    const bool FCreateSuspended;
    mutable std::mutex FLock;
    mutable std::condition_variable FCond;
    // A thread of the system's own (std::thread cannot be given a stack size); FJoinable while it is to
    // be joined or detached.
    pthread_t FThread{};
    bool FJoinable = false; // guarded by FJoinLock once launched
    std::mutex FJoinLock;
    bool FLaunched = false;   // guarded by FLock
    bool FDestroying = false; // guarded by FLock
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FSuspended{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FDone{false}; // Execute and OnTerminate are over
    std::atomic<TThreadID> FThreadID{0};
    std::atomic<TThreadPriority> FPriority{tpNormal};
    std::exception_ptr FFatalException; // guarded by FLock
};

} // namespace jov
