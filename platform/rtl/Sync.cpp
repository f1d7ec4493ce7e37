#include "Sync.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <system_error>

#include <sched.h>

#include "Exceptions.h"
#include "Threads.h"

namespace jov {

// --- TCriticalSection -----------------------------------------------------------------------------------

void TCriticalSection::Enter() {
    try {
        FMutex.lock();
    } catch (const std::system_error& e) {
        throw EOSError(std::string("Critical section could not be entered: ") + e.what());
    }
}

// --- TEvent ---------------------------------------------------------------------------------------------

void TEvent::SetEvent() {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FManualReset) {
        FSignaled = true;
        FCond.notify_all();
        return;
    }
    // A waiter that has not been handed a signal yet is released at once and the event stays clear; only
    // with nobody waiting does the event stay set. Letting the released waiter clear a flag instead would
    // let a second SetEvent, arriving before that waiter runs, find the flag still set and release nobody.
    if (FWaiters > FReleases) {
        ++FReleases;
        // Every waiter wakes and one of them takes the release; notify_one could pick a waiter whose wait
        // is ending anyway.
        FCond.notify_all();
    } else {
        FSignaled = true;
    }
}

void TEvent::ResetEvent() {
    std::lock_guard<std::mutex> lock(FMutex);
    FSignaled = false;
}

TWaitResult TEvent::WaitFor(uint32_t Timeout) {
    std::unique_lock<std::mutex> lock(FMutex);
    if (FManualReset) {
        auto signaled = [this] { return FSignaled; };
        if (Timeout == INFINITE) {
            FCond.wait(lock, signaled);
        } else if (!FCond.wait_for(lock, std::chrono::milliseconds(Timeout), signaled)) {
            return wrTimeout;
        }
        return wrSignaled;
    }
    if (FSignaled) {
        FSignaled = false;
        return wrSignaled;
    }
    if (Timeout == 0) return wrTimeout;
    ++FWaiters;
    auto released = [this] { return FReleases > 0; };
    bool got = true;
    if (Timeout == INFINITE) {
        FCond.wait(lock, released);
    } else {
        // wait_for answers with the predicate, so a release granted as the time ran out is still taken.
        got = FCond.wait_for(lock, std::chrono::milliseconds(Timeout), released);
    }
    --FWaiters;
    if (!got) return wrTimeout;
    --FReleases;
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
