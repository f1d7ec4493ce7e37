// Process-wide start of OpenSSL: every user calls LoadOpenSSL before its first OpenSSL call.
#pragma once

#include <cstdint>

#include "Sync.h"
#include "jovNetSSLOpenSSLHeaders.h"
#include "jovNetThreadSafe.h"

namespace jov {

// Loads, binds and initialises OpenSSL once per process; False means OpenSSL is not available (the
// reasons wait in GetOpenSSLFailures()). A failed call leaves what was loaded; the next call tries again.
bool LoadOpenSSL();
// Undoes LoadOpenSSL: frees the libraries, clears the table and stops handing out the locks.
void UnloadOpenSSL();
// True once LoadOpenSSL has completed.
bool IsOpenSSLLoaded();

// The loaded flag; its own lock is the load lock.
TNetThreadSafeBoolean& OpenSSLLoadedFlag();

// Locks the TLS layer takes around its info, password and verify callbacks; nullptr while not loaded.
// The objects live as long as the process, so a callback that took one before an unload still holds it.
TCriticalSection* OpenSSLInfoLock();
TCriticalSection* OpenSSLPasswordLock();
TCriticalSection* OpenSSLVerifyLock();

// OpenSSL_version_num() as LoadOpenSSL read it (0 while not loaded).
uint32_t OpenSSLLibraryVersion();

// The unit's shutdown step: UnloadOpenSSL.
void ShutDownOpenSSLUnit();

} // namespace jov
