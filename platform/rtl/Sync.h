// Locks, events and clock helpers of the runtime layer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "Objects.h"

namespace jov {

// Wait without a time limit.
inline constexpr uint32_t INFINITE = 0xFFFFFFFF;

// Outcome of a wait. Only wrSignaled and wrTimeout occur here; the others are kept so callers written for
// the original platform still compile.
enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError, wrIOCompletion };

// Common root of the lock and event objects.
class TSynchroObject : public TObject {
public:
    virtual void Acquire() = 0;
    virtual void Release() = 0;
};

// A re-entrant lock, as critical sections are on the original platform.
class TCriticalSection : public TSynchroObject {
public:
    // A lock that cannot be taken (its recursion count would overflow) raises EOSError; the caller then
    // does not hold it and must not Leave.
    void Enter();
    void Leave() { FMutex.unlock(); }
    bool TryEnter() { return FMutex.try_lock(); }
    void Acquire() override { Enter(); }
    void Release() override { Leave(); }
    // For std::lock_guard / std::unique_lock.
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    std::recursive_mutex FMutex;
};

// An event object. A manual-reset event stays signalled until ResetEvent and releases every waiter; an
// auto-reset event releases one waiter per SetEvent (with nobody waiting it stays set until one waiter takes
// it).
class TEvent : public TSynchroObject {
public:
    // A manual-reset event that starts unsignalled.
    TEvent() : TEvent(true, false) {}
    TEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset), FSignaled(InitialState) {}

    void SetEvent();
    void ResetEvent();
    // Waits up to Timeout ms (INFINITE: no limit; 0: only tests the state).
    TWaitResult WaitFor(uint32_t Timeout = INFINITE);

    // Acquire waits without a limit; Release does nothing, as for the platform's handle objects.
    void Acquire() override { WaitFor(INFINITE); }
    void Release() override {}

    bool ManualReset() const { return FManualReset; }

private:
    const bool FManualReset;
    bool FSignaled;
    // Auto-reset only: threads inside WaitFor, and the releases handed to them and not yet taken.
    int FWaiters = 0;
    int FReleases = 0;
    std::mutex FMutex;
    std::condition_variable FCond;
};

// A manual-reset event that starts unsignalled.
class TSimpleEvent : public TEvent {
public:
    TSimpleEvent() : TEvent(true, false) {}
};

// Many readers or one writer. Both sides are re-entrant per thread: a reader may read again, a writer may
// read and write again. A reader that asks to write gives up its read hold while it waits and gets it back
// with the write lock, so two readers promoting at once do not deadlock; BeginWrite then returns false when
// another writer got in meanwhile (what was read under the read lock may have changed). Readers that do not
// already hold the lock wait while a writer waits, so writers are not starved.
class TMultiReadExclusiveWriteSynchronizer : public TObject {
public:
    void BeginRead();
    void EndRead();
    // True when no other writer held the lock between this call and its return.
    bool BeginWrite();
    void EndWrite();

    // Counts write locks granted so far; changes each time a writer takes the lock afresh.
    uint32_t RevisionLevel() const;

private:
    using TThreadKey = uint32_t;
    mutable std::mutex FMutex;
    std::condition_variable FCond;
    std::unordered_map<TThreadKey, int> FReadCounts; // read holds per thread
    int FActiveReaders = 0;                          // threads other than the writer holding a read
    int FWaitingWriters = 0;
    TThreadKey FWriter = 0;
    int FWriteDepth = 0;
    uint32_t FRevision = 0;
};

// Milliseconds of a monotonic clock (not wall time), 64-bit.
uint64_t GetTickCount64();
// The same, cut to 32 bits (wraps after about 49.7 days).
uint32_t GetTickCount();
// Sleeps ms milliseconds, resuming after signals; 0 only yields the processor.
void Sleep(uint32_t ms);

} // namespace jov
