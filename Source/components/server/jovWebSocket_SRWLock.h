// The slim reader/writer lock and condition-variable entry points, looked up by name in kernel32 at
// start-up and kept for code that wants them; each is nullptr when the module lacks it (older systems),
// so a caller tests before it calls. The library itself calls none of them.
#pragma once

#include "Kernel32.h"

namespace jov {

using TInitializeConditionVariable = void (*)(win::PCONDITION_VARIABLE ConditionVariable);
using TSleepConditionVariableSRW = win::BOOL (*)(win::PCONDITION_VARIABLE ConditionVariable,
                                                 win::PSRWLOCK SRWLock, win::DWORD dwMilliseconds,
                                                 win::ULONG Flags);
using TWakeConditionVariable = void (*)(win::PCONDITION_VARIABLE ConditionVariable);
using TWakeAllConditionVariable = void (*)(win::PCONDITION_VARIABLE ConditionVariable);
using TInitializeSRWLock = void (*)(win::PSRWLOCK SRWLock);
using TAcquireSRWLockShared = void (*)(win::PSRWLOCK SRWLock);
using TReleaseSRWLockShared = void (*)(win::PSRWLOCK SRWLock);
using TAcquireSRWLockExclusive = void (*)(win::PSRWLOCK SRWLock);
using TReleaseSRWLockExclusive = void (*)(win::PSRWLOCK SRWLock);
using TTryAcquireSRWLockExclusive = win::BOOLEAN (*)(win::PSRWLOCK SRWLock);
using TTryAcquireSRWLockShared = win::BOOLEAN (*)(win::PSRWLOCK SRWLock);

// Set by the unit's start-up step (before any thread of the library runs) and cleared by its shutdown.
extern TInitializeConditionVariable InitializeConditionVariable;
extern TSleepConditionVariableSRW SleepConditionVariableSRW;
extern TWakeConditionVariable WakeConditionVariable;
extern TWakeAllConditionVariable WakeAllConditionVariable;
extern TInitializeSRWLock InitializeSRWLock;
extern TAcquireSRWLockShared AcquireSRWLockShared;
extern TReleaseSRWLockShared ReleaseSRWLockShared;
extern TAcquireSRWLockExclusive AcquireSRWLockExclusive;
extern TReleaseSRWLockExclusive ReleaseSRWLockExclusive;
extern TTryAcquireSRWLockExclusive TryAcquireSRWLockExclusive;
extern TTryAcquireSRWLockShared TryAcquireSRWLockShared;

// Start-up of the unit: looks the eleven names up in "kernel32.dll"; a missing module or name leaves its
// variable nullptr and is no error. Shutdown sets them all back to nullptr.
void StartUpWSSRWLockUnit();
void ShutDownWSSRWLockUnit();

} // namespace jov
