/*
 * Holds a set of global function pointers that one routine both fills and clears: BindAll gets the
 * kernel32 handle at start-up and a null handle at shutdown. Code elsewhere calls through these
 * variables directly.
 */
#include "jovWebSocket_SRWLock.h"

namespace jov {

// Plain pointers, not atomics: a thread that reads one while start-up or shutdown writes it would
// be a data race.
TInitializeConditionVariable InitializeConditionVariable = nullptr;
TSleepConditionVariableSRW SleepConditionVariableSRW = nullptr;
TWakeConditionVariable WakeConditionVariable = nullptr;
TWakeAllConditionVariable WakeAllConditionVariable = nullptr;
TInitializeSRWLock InitializeSRWLock = nullptr;
TAcquireSRWLockShared AcquireSRWLockShared = nullptr;
TReleaseSRWLockShared ReleaseSRWLockShared = nullptr;
TAcquireSRWLockExclusive AcquireSRWLockExclusive = nullptr;
TReleaseSRWLockExclusive ReleaseSRWLockExclusive = nullptr;
TTryAcquireSRWLockExclusive TryAcquireSRWLockExclusive = nullptr;
TTryAcquireSRWLockShared TryAcquireSRWLockShared = nullptr;

namespace {

// T is deduced from the variable, so the cast takes that variable's declared type. The compiler
// cannot check that the name belongs to the variable; a wrong pair would still build.
template <typename T> void Bind(win::HMODULE AModule, const char* AName, T& AEntry) {
    AEntry = AModule == nullptr ? nullptr : reinterpret_cast<T>(win::GetProcAddress(AModule, AName));
}

// A new entry point needs its line here only, since clearing goes through the same list.
void BindAll(win::HMODULE AModule) {
    Bind(AModule, "InitializeConditionVariable", InitializeConditionVariable);
    Bind(AModule, "SleepConditionVariableSRW", SleepConditionVariableSRW);
    Bind(AModule, "WakeConditionVariable", WakeConditionVariable);
    Bind(AModule, "WakeAllConditionVariable", WakeAllConditionVariable);
    Bind(AModule, "InitializeSRWLock", InitializeSRWLock);
    Bind(AModule, "AcquireSRWLockShared", AcquireSRWLockShared);
    Bind(AModule, "ReleaseSRWLockShared", ReleaseSRWLockShared);
    Bind(AModule, "AcquireSRWLockExclusive", AcquireSRWLockExclusive);
    Bind(AModule, "ReleaseSRWLockExclusive", ReleaseSRWLockExclusive);
    Bind(AModule, "TryAcquireSRWLockExclusive", TryAcquireSRWLockExclusive);
    Bind(AModule, "TryAcquireSRWLockShared", TryAcquireSRWLockShared);
}

} // namespace

void StartUpWSSRWLockUnit() {
    BindAll(win::GetModuleHandle("kernel32.dll"));
}

void ShutDownWSSRWLockUnit() {
    BindAll(nullptr);
}

} // namespace jov
