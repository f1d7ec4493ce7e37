#include "Sync.h"

#include <cerrno>
#include <chrono>
#include <ctime>

#include <sched.h>

#include "Exceptions.h"
#include "Threads.h"

namespace jov {

// --- TEvent ---------------------------------------------------------------------------------------------

void TEvent::SetEvent() {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FSignaled = true;
    }
    // An auto-reset event lets one waiter through; the others would only find it cleared again.
    if (FManualReset) {
        FCond.notify_all();
    } else {
        FCond.notify_one();
    }
}

void TEvent::ResetEvent() {
    std::lock_guard<std::mutex> lock(FMutex);
    FSignaled = false;
}

TWaitResult TEvent::WaitFor(uint32_t Timeout) {
    std::unique_lock<std::mutex> lock(FMutex);
    auto signaled = [this] { return FSignaled; };
    if (Timeout == INFINITE) {
        FCond.wait(lock, signaled);
    } else if (!FCond.wait_for(lock, std::chrono::milliseconds(Timeout), signaled)) {
        return wrTimeout;
    }
    if (!FManualReset) FSignaled = false;
    return wrSignaled;
}

// --- TMultiReadExclusiveWriteSynchronizer ---------------------------------------------------------------

static_assert(sizeof(TThreadID) == sizeof(uint32_t));

void TMultiReadExclusiveWriteSynchronizer::BeginRead() {
    const TThreadKey me = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(FMutex);
    auto it = FReadCounts.find(me);
    // A thread that already holds the lock never waits: waiting behind a queued writer would deadlock it.
    if (FWriter == me || it != FReadCounts.end()) {
        ++FReadCounts[me];
        return;
    }
    FCond.wait(lock, [this] { return FWriter == 0 && FWaitingWriters == 0; });
    FReadCounts[me] = 1;
    ++FActiveReaders;
}

void TMultiReadExclusiveWriteSynchronizer::EndRead() {
    const TThreadKey me = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(FMutex);
    auto it = FReadCounts.find(me);
    if (it == FReadCounts.end()) throw EThread("EndRead without a matching BeginRead");
    if (--it->second > 0) return;
    FReadCounts.erase(it);
    if (FWriter != me) {
        --FActiveReaders;
        FCond.notify_all();
    }
}

bool TMultiReadExclusiveWriteSynchronizer::BeginWrite() {
    const TThreadKey me = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(FMutex);
    if (FWriter == me) {
        ++FWriteDepth;
        return true;
    }
    const uint32_t revision = FRevision;
    // A reader gives up its hold while it waits (its count is kept), or two promoting readers would wait
    // for each other.
    if (FReadCounts.count(me) != 0) {
        --FActiveReaders;
        FCond.notify_all();
    }
    ++FWaitingWriters;
    FCond.wait(lock, [this] { return FWriter == 0 && FActiveReaders == 0; });
    --FWaitingWriters;
    FWriter = me;
    FWriteDepth = 1;
    ++FRevision;
    return revision == FRevision - 1;
}

void TMultiReadExclusiveWriteSynchronizer::EndWrite() {
    const TThreadKey me = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(FMutex);
    if (FWriter != me) throw EThread("EndWrite without a matching BeginWrite");
    if (--FWriteDepth > 0) return;
    FWriter = 0;
    // Read holds taken before or during the write turn the thread back into a reader.
    if (FReadCounts.count(me) != 0) ++FActiveReaders;
    FCond.notify_all();
}

uint32_t TMultiReadExclusiveWriteSynchronizer::RevisionLevel() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FRevision;
}

// --- clock and sleep ------------------------------------------------------------------------------------

uint64_t GetTickCount64() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t GetTickCount() {
    return static_cast<uint32_t>(GetTickCount64());
}

void Sleep(uint32_t ms) {
    if (ms == 0) {
        ::sched_yield();
        return;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

} // namespace jov
