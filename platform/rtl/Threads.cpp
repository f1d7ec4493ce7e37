#include "Threads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Exceptions.h"

namespace jov {

namespace {

using Clock = std::chrono::steady_clock;

TThreadID KernelThreadId() {
    return static_cast<TThreadID>(::gettid());
}

// The thread that runs static initialisation is the thread of main. A plain value: nothing registers itself.
std::atomic<TThreadID> GMainThreadID{KernelThreadId()};

thread_local TThreadID tCurrentId = 0;
thread_local TThread* tCurrentThread = nullptr;

// How often a waiter re-tests a condition that nobody signals.
constexpr auto kPollSlice = std::chrono::milliseconds(10);

struct TSyncWait {
    std::mutex Mutex;
    std::condition_variable Cond;
    bool Done = false;
    std::exception_ptr Error;
};

struct TQueuedCall {
    uint64_t Seq = 0;
    TObject* Owner = nullptr;
    std::function<void()> Fn;
    std::shared_ptr<TSyncWait> Wait; // set for a Synchronize call, whose caller waits
};

struct TMainQueue {
    std::mutex Mutex;
    std::condition_variable Cond; // new work, or a waiter's condition may have changed
    std::deque<TQueuedCall> Calls;
    uint64_t NextSeq = 1;
    uint64_t WakeGeneration = 0;
    std::mutex HookMutex;
    std::function<void()> WakeHook;
};

// Never destroyed: threads still running while the process exits may queue work.
TMainQueue& MainQueue() {
    static TMainQueue* queue = new TMainQueue;
    return *queue;
}

void CheckCall(const std::function<void()>& fn) {
    // Refused here, where the caller can see it, not later inside the main thread's drain.
    if (!fn) throw EArgumentException("No procedure given to run on the main thread");
}

void Post(TObject* owner, std::function<void()> fn, std::shared_ptr<TSyncWait> wait) {
    TMainQueue& q = MainQueue();
    {
        std::lock_guard<std::mutex> lock(q.Mutex);
        q.Calls.push_back(TQueuedCall{q.NextSeq++, owner, std::move(fn), std::move(wait)});
    }
    q.Cond.notify_all();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(q.HookMutex);
        hook = q.WakeHook;
    }
    if (hook) {
        // The call is queued whatever the hook does; a failing wake-up must not fail the caller.
        try {
            hook();
        } catch (...) {
        }
    }
}

void RunCall(TQueuedCall& call) {
    if (!call.Wait) {
        call.Fn();
        return;
    }
    std::exception_ptr error;
    try {
        call.Fn();
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(call.Wait->Mutex);
        call.Wait->Error = error;
        call.Wait->Done = true;
    }
    call.Wait->Cond.notify_all();
}

int NiceOf(TThreadPriority priority) {
    switch (priority) {
    case tpIdle:
        return 19;
    case tpLowest:
        return 10;
    case tpLower:
        return 5;
    case tpNormal:
        return 0;
    case tpHigher:
        return -5;
    case tpHighest:
        return -10;
    case tpTimeCritical:
        return -15;
    }
    return 0;
}

// Linux keeps 15 bytes of a thread name; cut before a UTF-8 continuation byte so no character is split.
std::string ThreadNameOf(const std::string& name) {
    if (name.size() <= 15) return name;
    size_t len = 15;
    while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80)
        --len;
    return name.substr(0, len);
}

class TAnonymousThread : public TThread {
public:
    explicit TAnonymousThread(std::function<void()> fn) : TThread(true), FProc(std::move(fn)) {}

protected:
    void Execute() override {
        if (FProc) FProc();
    }

private:
    std::function<void()> FProc;
};

} // namespace

TThreadID GetCurrentThreadId() {
    if (tCurrentId == 0) tCurrentId = KernelThreadId();
    return tCurrentId;
}

TThreadID MainThreadID() {
    TThreadID id = GMainThreadID.load();
    // Asked before this unit's static initialisation ran: the main thread's id is the process id.
    return id != 0 ? id : static_cast<TThreadID>(::getpid());
}

bool IsMainThread() {
    return GetCurrentThreadId() == MainThreadID();
}

void SetMainThreadId() {
    GMainThreadID.store(GetCurrentThreadId());
}

void SetWakeMainThread(std::function<void()> hook) {
    TMainQueue& q = MainQueue();
    std::lock_guard<std::mutex> lock(q.HookMutex);
    q.WakeHook = std::move(hook);
}

bool CheckSynchronize(int timeoutMs) {
    if (!IsMainThread()) {
        throw EThread("CheckSynchronize called from thread " + std::to_string(GetCurrentThreadId()) +
                      ", which is not the main thread");
    }
    TMainQueue& q = MainQueue();
    std::unique_lock<std::mutex> lock(q.Mutex);
    if (q.Calls.empty() && timeoutMs != 0) {
        auto hasWork = [&] { return !q.Calls.empty(); };
        if (timeoutMs < 0) {
            q.Cond.wait(lock, hasWork);
        } else {
            q.Cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), hasWork);
        }
    }
    if (q.Calls.empty()) return false;
    // Only what is queued now: a call that queues another one must not keep this loop going forever.
    const uint64_t last = q.Calls.back().Seq;
    bool ran = false;
    // One call at a time, so that RemoveQueuedEvents from inside a call still drops later calls.
    while (!q.Calls.empty() && q.Calls.front().Seq <= last) {
        TQueuedCall call = std::move(q.Calls.front());
        q.Calls.pop_front();
        lock.unlock();
        ran = true;
        RunCall(call);
        lock.lock();
    }
    return ran;
}

void WakeWaiters() {
    TMainQueue& q = MainQueue();
    {
        std::lock_guard<std::mutex> lock(q.Mutex);
        ++q.WakeGeneration;
    }
    q.Cond.notify_all();
}

bool WaitWhileDraining(const std::function<bool()>& done, uint32_t timeoutMs) {
    const bool onMain = IsMainThread();
    const auto start = Clock::now();
    TMainQueue& q = MainQueue();
    std::exception_ptr firstError;
    bool result = false;
    for (;;) {
        uint64_t generation;
        {
            std::lock_guard<std::mutex> lock(q.Mutex);
            generation = q.WakeGeneration;
        }
        if (onMain) {
            try {
                CheckSynchronize(0);
            } catch (...) {
                if (!firstError) firstError = std::current_exception();
                continue;
            }
        }
        if (done()) {
            result = true;
            break;
        }
        auto now = Clock::now();
        auto until = now + kPollSlice;
        if (timeoutMs != INFINITE) {
            auto deadline = start + std::chrono::milliseconds(timeoutMs);
            if (now >= deadline) break;
            until = std::min(until, deadline);
        }
        std::unique_lock<std::mutex> lock(q.Mutex);
        q.Cond.wait_until(lock, until,
                          [&] { return (onMain && !q.Calls.empty()) || q.WakeGeneration != generation; });
    }
    if (firstError) std::rethrow_exception(firstError);
    return result;
}

// --- TThread --------------------------------------------------------------------------------------------

TThread::TThread(bool CreateSuspended) : FCreateSuspended(CreateSuspended) {
    FSuspended = CreateSuspended;
}

TThread::~TThread() {
    ShutDown();
    Join();
    // Calls queued under this thread would otherwise run against a freed object.
    RemoveQueuedEvents(this);
}

void TThread::AfterConstruction() {
    TObject::AfterConstruction();
    if (!FCreateSuspended) {
        std::lock_guard<std::mutex> lock(FLock);
        Launch();
    }
}

void TThread::BeforeDestruction() {
    // Here the subclass still exists, so a running Execute can be ended before its members go.
    ShutDown();
    RemoveQueuedEvents(this);
    TObject::BeforeDestruction();
}

// Called with FLock held.
void TThread::Launch() {
    if (FLaunched || FDestroying) return;
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    if (size_t stack = StackSize.load(); stack > 0) {
        const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        stack = std::max<size_t>((stack + page - 1) / page * page, PTHREAD_STACK_MIN);
        ::pthread_attr_setstacksize(&attr, stack);
    }
    const int rc = ::pthread_create(&FThread, &attr, &TThread::ThreadEntry, this);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) throw EThread(std::string("Thread creation error: ") + std::generic_category().message(rc));
    {
        std::lock_guard<std::mutex> join(FJoinLock);
        FJoinable = true;
    }
    FLaunched = true;
}

void* TThread::ThreadEntry(void* AThread) {
    static_cast<TThread*>(AThread)->ThreadProc();
    return nullptr;
}

void TThread::ThreadProc() {
    tCurrentThread = this;
    {
        // Also waits until Launch has stored the std::thread.
        std::lock_guard<std::mutex> lock(FLock);
        FThreadID = GetCurrentThreadId();
    }
    FCond.notify_all();
    if (FPriority.load() != tpNormal) ApplyPriority();
    CheckSuspended();

    std::exception_ptr fatal;
    if (!FTerminated) {
        try {
            Execute();
        } catch (...) {
            fatal = std::current_exception();
        }
    }
    const bool freeSelf = FreeOnTerminate.load();
    {
        std::lock_guard<std::mutex> lock(FLock);
        FFatalException = fatal;
    }
    FFinished = true;
    try {
        DoTerminate();
    } catch (...) {
        std::lock_guard<std::mutex> lock(FLock);
        if (!FFatalException) FFatalException = std::current_exception();
    }
    if (freeSelf) {
        // Nobody waits for or joins a thread that frees itself; its destructor detaches it.
        try {
            Free(this);
        } catch (...) {
        }
        tCurrentThread = nullptr;
        return;
    }
    tCurrentThread = nullptr;
    {
        // Whoever frees this object joins the thread first, so the members stay valid to the end here.
        std::lock_guard<std::mutex> lock(FLock);
        FDone = true;
    }
    FCond.notify_all();
    WakeWaiters();
}

void TThread::DoTerminate() {
    if (OnTerminate) Synchronize([this] { OnTerminate(this); });
}

void TThread::Start() {
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (!FLaunched) {
            if (FDestroying) throw EThread("Cannot start a thread that is being destroyed");
            FSuspended = false;
            Launch();
            return;
        }
    }
    if (FFinished) throw EThread("Cannot start a thread that has finished");
    if (!FSuspended) throw EThread("Cannot start a thread that is already running");
    Resume();
}

void TThread::Terminate() {
    FTerminated = true;
    TerminatedSet();
}

int TThread::WaitFor() {
    if (FreeOnTerminate) throw EThread("Cannot wait for a thread that frees itself on termination");
    if (IsOwnThread()) throw EThread("A thread cannot wait for itself");
    std::exception_ptr error;
    if (IsMainThread()) {
        try {
            WaitWhileDraining([this] { return FDone.load(); });
        } catch (...) {
            // The wait itself went on to the end; the error of a queued call follows the join.
            error = std::current_exception();
        }
    } else {
        std::unique_lock<std::mutex> lock(FLock);
        FCond.wait(lock, [this] { return FDone.load(); });
    }
    Join();
    if (error) std::rethrow_exception(error);
    return ReturnValue.load();
}

void TThread::Suspend() {
    if (FDone) return;
    FSuspended = true;
    if (IsOwnThread()) CheckSuspended();
}

void TThread::Resume() {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FLaunched) {
        if (FSuspended && !FDestroying) {
            FSuspended = false;
            Launch();
        }
        return;
    }
    FSuspended = false;
    FCond.notify_all();
}

void TThread::CheckSuspended() {
    if (!IsOwnThread()) return;
    std::unique_lock<std::mutex> lock(FLock);
    FCond.wait(lock, [this] { return !FSuspended.load(); });
}

TThreadID TThread::ThreadID() const {
    std::unique_lock<std::mutex> lock(FLock);
    if (!FLaunched) return 0;
    FCond.wait(lock, [this] { return FThreadID.load() != 0; });
    return FThreadID.load();
}

std::exception_ptr TThread::FatalException() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FFatalException;
}

void TThread::SetPriority(TThreadPriority value) {
    FPriority = value;
    if (IsOwnThread()) {
        ApplyPriority();
        return;
    }
    std::lock_guard<std::mutex> lock(FLock);
    // Only while the thread runs, so the id cannot belong to another thread yet.
    if (FThreadID != 0 && !FFinished) ApplyPriority();
}

void TThread::ApplyPriority() {
    // Best effort: raising the priority needs privileges, and a refusal leaves the thread as it was.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(FThreadID.load()), NiceOf(FPriority.load()));
}

void TThread::ShutDown() noexcept {
    if (IsOwnThread()) return;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FDestroying = true;
        if (!FLaunched) return;
    }
    if (!FDone) {
        try {
            Terminate();
        } catch (...) {
        }
        {
            std::lock_guard<std::mutex> lock(FLock);
            FSuspended = false;
        }
        FCond.notify_all();
        if (IsMainThread()) {
            for (;;) {
                try {
                    WaitWhileDraining([this] { return FDone.load(); });
                    break;
                } catch (...) {
                    // A queued call failed while we waited; a destructor has nobody to hand it to.
                }
            }
        } else {
            std::unique_lock<std::mutex> lock(FLock);
            FCond.wait(lock, [this] { return FDone.load(); });
        }
    }
    Join();
}

void TThread::Join() {
    std::lock_guard<std::mutex> lock(FJoinLock);
    if (!FJoinable) return;
    FJoinable = false;
    if (::pthread_equal(FThread, ::pthread_self()) != 0) {
        ::pthread_detach(FThread);
    } else {
        ::pthread_join(FThread, nullptr);
    }
}

void TThread::Queue(TObject* owner, std::function<void()> fn) {
    CheckCall(fn);
    if (IsMainThread()) {
        fn();
        return;
    }
    Post(owner, std::move(fn), nullptr);
}

void TThread::ForceQueue(TObject* owner, std::function<void()> fn) {
    CheckCall(fn);
    Post(owner, std::move(fn), nullptr);
}

void TThread::Synchronize(std::function<void()> fn) {
    CheckCall(fn);
    if (IsMainThread()) {
        fn();
        return;
    }
    auto wait = std::make_shared<TSyncWait>();
    Post(nullptr, std::move(fn), wait);
    std::unique_lock<std::mutex> lock(wait->Mutex);
    wait->Cond.wait(lock, [&] { return wait->Done; });
    if (wait->Error) std::rethrow_exception(wait->Error);
}

void TThread::RemoveQueuedEvents(TObject* owner) {
    TMainQueue& q = MainQueue();
    std::lock_guard<std::mutex> lock(q.Mutex);
    auto it = std::remove_if(q.Calls.begin(), q.Calls.end(),
                             [owner](const TQueuedCall& call) { return !call.Wait && call.Owner == owner; });
    q.Calls.erase(it, q.Calls.end());
}

TThread* TThread::CurrentThread() {
    return tCurrentThread;
}

bool TThread::IsOwnThread() const {
    return tCurrentThread == this;
}

void TThread::NameThreadForDebugger(const std::string& name, TThreadID threadId) {
    const std::string cut = ThreadNameOf(name);
    if (threadId == TThreadID(-1) || threadId == GetCurrentThreadId()) {
        (void)::pthread_setname_np(::pthread_self(), cut.c_str());
        return;
    }
    // Another thread of this process: its name is the comm file of its task.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", static_cast<unsigned>(threadId));
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, cut.data(), cut.size());
    ::close(fd);
}

TThread* TThread::CreateAnonymousThread(std::function<void()> fn) {
    TThread* thread = New<TAnonymousThread>(std::move(fn));
    thread->FreeOnTerminate = true;
    return thread;
}

} // namespace jov
