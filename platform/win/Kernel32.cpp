#include "Kernel32.h"

#include <strings.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace jov::win {

void InitializeSRWLock(PSRWLOCK SRWLock) {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // glibc's default lets new readers in while a writer waits, which can starve the writer for ever.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&SRWLock->Lock, &attr);
    pthread_rwlockattr_destroy(&attr);
}

void AcquireSRWLockShared(PSRWLOCK SRWLock) {
    pthread_rwlock_rdlock(&SRWLock->Lock);
}
void ReleaseSRWLockShared(PSRWLOCK SRWLock) {
    pthread_rwlock_unlock(&SRWLock->Lock);
}
void AcquireSRWLockExclusive(PSRWLOCK SRWLock) {
    pthread_rwlock_wrlock(&SRWLock->Lock);
}
void ReleaseSRWLockExclusive(PSRWLOCK SRWLock) {
    pthread_rwlock_unlock(&SRWLock->Lock);
}

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK SRWLock) {
    return pthread_rwlock_trywrlock(&SRWLock->Lock) == 0 ? 1 : 0;
}

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK SRWLock) {
    return pthread_rwlock_tryrdlock(&SRWLock->Lock) == 0 ? 1 : 0;
}

void InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable) {
    pthread_mutex_init(&ConditionVariable->Mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Time-outs are intervals: a change of the wall clock must not stretch or cut them.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&ConditionVariable->Cond, &attr);
    pthread_condattr_destroy(&attr);
}

BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE ConditionVariable, PSRWLOCK SRWLock, DWORD dwMilliseconds,
                               ULONG Flags) {
    const bool shared = (Flags & CONDITION_VARIABLE_LOCKMODE_SHARED) != 0;
    timespec deadline{};
    if (dwMilliseconds != INFINITE) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += dwMilliseconds / 1000;
        deadline.tv_nsec += static_cast<long>(dwMilliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    // The inner mutex is taken before the SRW lock is let go: a waker that changes the state under the
    // SRW lock and then wakes must wait for it, and by then this thread sleeps.
    pthread_mutex_lock(&ConditionVariable->Mutex);
    pthread_rwlock_unlock(&SRWLock->Lock);
    int rc = 0;
    if (dwMilliseconds == INFINITE)
        rc = pthread_cond_wait(&ConditionVariable->Cond, &ConditionVariable->Mutex);
    else
        rc = pthread_cond_timedwait(&ConditionVariable->Cond, &ConditionVariable->Mutex, &deadline);
    pthread_mutex_unlock(&ConditionVariable->Mutex);
    // The SRW lock is taken again only after the inner mutex is free, so a waker holding the SRW lock
    // while it wakes does not deadlock with this thread.
    if (shared)
        pthread_rwlock_rdlock(&SRWLock->Lock);
    else
        pthread_rwlock_wrlock(&SRWLock->Lock);
    if (rc == ETIMEDOUT) {
        SetLastError(ERROR_TIMEOUT);
        return CompletionPortFALSE;
    }
    return CompletionPortTRUE;
}

void WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable) {
    pthread_mutex_lock(&ConditionVariable->Mutex);
    pthread_cond_signal(&ConditionVariable->Cond);
    pthread_mutex_unlock(&ConditionVariable->Mutex);
}

void WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable) {
    pthread_mutex_lock(&ConditionVariable->Mutex);
    pthread_cond_broadcast(&ConditionVariable->Cond);
    pthread_mutex_unlock(&ConditionVariable->Mutex);
}

namespace {

// The one module handle this platform gives out; only its address matters.
char GKernel32Module;

struct TProcEntry {
    const char* Name;
    FARPROC Proc;
};

template <typename F> FARPROC Proc(F* AFunction) {
    return reinterpret_cast<FARPROC>(AFunction);
}

const TProcEntry GKernel32Procs[] = {
    {"InitializeConditionVariable", Proc(&InitializeConditionVariable)},
    {"SleepConditionVariableSRW", Proc(&SleepConditionVariableSRW)},
    {"WakeConditionVariable", Proc(&WakeConditionVariable)},
    {"WakeAllConditionVariable", Proc(&WakeAllConditionVariable)},
    {"InitializeSRWLock", Proc(&InitializeSRWLock)},
    {"AcquireSRWLockShared", Proc(&AcquireSRWLockShared)},
    {"ReleaseSRWLockShared", Proc(&ReleaseSRWLockShared)},
    {"AcquireSRWLockExclusive", Proc(&AcquireSRWLockExclusive)},
    {"ReleaseSRWLockExclusive", Proc(&ReleaseSRWLockExclusive)},
    {"TryAcquireSRWLockExclusive", Proc(&TryAcquireSRWLockExclusive)},
    {"TryAcquireSRWLockShared", Proc(&TryAcquireSRWLockShared)},
};

} // namespace

HMODULE GetModuleHandle(const char* lpModuleName) {
    if (lpModuleName == nullptr) return nullptr;
    if (strcasecmp(lpModuleName, "kernel32.dll") == 0 || strcasecmp(lpModuleName, "kernel32") == 0)
        return &GKernel32Module;
    return nullptr;
}

FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName) {
    if (hModule != &GKernel32Module || lpProcName == nullptr) return nullptr;
    for (const TProcEntry& e : GKernel32Procs)
        if (std::strcmp(e.Name, lpProcName) == 0) return e.Proc;
    return nullptr;
}

} // namespace jov::win
