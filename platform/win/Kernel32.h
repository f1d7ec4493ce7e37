// The slim reader/writer lock and condition-variable calls of kernel32, over pthread, and the by-name
// lookup a program uses to find them: GetProcAddress(GetModuleHandle("kernel32.dll"),
// "AcquireSRWLockShared").
//
// How they behave here:
// - An SRWLOCK is a pthread read/write lock that prefers writers, so a steady stream of readers does not
//   starve a writer. It is not re-entrant, as on Windows. It needs InitializeSRWLock before use and no
//   release call (glibc's lock holds no resources).
// - A CONDITION_VARIABLE wakes only the threads that sleep on it at the moment of the wake (a wake with no
//   sleeper is lost, as on Windows). A sleeper may also return without a wake; callers test their
//   condition in a loop. SleepConditionVariableSRW releases the lock and starts sleeping as one step for
//   any waker that changes the condition under the same lock, so no wake-up is lost between the two.
// - Only "kernel32.dll" (ASCII case ignored, the ".dll" optional) is known to GetModuleHandle, and
//   GetProcAddress knows the eleven names below, compared exactly.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "IOCompletionPort.h"

namespace jov::win {

using BOOLEAN = uint8_t;
using ULONG = uint32_t;
using HMODULE = void*;
using FARPROC = void (*)();

inline constexpr DWORD ERROR_TIMEOUT = 1460;
// SleepConditionVariableSRW: the caller holds the lock shared (else exclusive).
inline constexpr ULONG CONDITION_VARIABLE_LOCKMODE_SHARED = 0x1;

struct SRWLOCK {
    pthread_rwlock_t Lock;
};
using PSRWLOCK = SRWLOCK*;

struct CONDITION_VARIABLE {
    // Held by a sleeper from before it lets go of the SRW lock until it sleeps, and by a waker while it
    // wakes: a wake that follows a change made under the SRW lock reaches every sleeper that saw the old
    // state.
    pthread_mutex_t Mutex;
    pthread_cond_t Cond;
};
using PCONDITION_VARIABLE = CONDITION_VARIABLE*;

void InitializeSRWLock(PSRWLOCK SRWLock);
void AcquireSRWLockShared(PSRWLOCK SRWLock);
void ReleaseSRWLockShared(PSRWLOCK SRWLock);
void AcquireSRWLockExclusive(PSRWLOCK SRWLock);
void ReleaseSRWLockExclusive(PSRWLOCK SRWLock);
// Nonzero when the lock was taken; never waits.
BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK SRWLock);
BOOLEAN TryAcquireSRWLockShared(PSRWLOCK SRWLock);

void InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
// Lets go of the lock, sleeps until woken or dwMilliseconds have passed (INFINITE: no limit) and takes
// the lock again the same way. FALSE after the time ran out (GetLastError: ERROR_TIMEOUT), else TRUE.
BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE ConditionVariable, PSRWLOCK SRWLock, DWORD dwMilliseconds,
                               ULONG Flags);
void WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
void WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable);

// The module of that name, or nullptr when it is not one this platform has.
HMODULE GetModuleHandle(const char* lpModuleName);
// The entry of that name in the module, or nullptr (unknown name, or a null module).
FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName);

} // namespace jov::win
