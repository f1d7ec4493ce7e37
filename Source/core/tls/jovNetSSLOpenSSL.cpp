#include "jovNetSSLOpenSSL.h"

#include <atomic>

namespace jov {

namespace {

// The callback locks are made once and never freed: a callback running on another thread may still hold
// one while OpenSSL is unloaded, and one loaded again must serialise with it. They are handed out only
// while OpenSSL is loaded.
struct TCallbackLocks {
    TCriticalSection Info, Password, Verify;
};
TCallbackLocks& CallbackLocks() {
    static TCallbackLocks* locks = new TCallbackLocks();
    return *locks;
}
std::atomic<TCriticalSection*> GInfoLock{nullptr};
std::atomic<TCriticalSection*> GPasswordLock{nullptr};
std::atomic<TCriticalSection*> GVerifyLock{nullptr};
std::atomic<uint32_t> GLibraryVersion{0};

// Holds the load lock until the scope ends, whichever way it ends.
class TLoadLockGuard {
public:
    explicit TLoadLockGuard(TNetThreadSafeBoolean& flag) : FFlag(flag) { FFlag.Lock(); }
    ~TLoadLockGuard() { FFlag.Unlock(); }
    TLoadLockGuard(const TLoadLockGuard&) = delete;
    TLoadLockGuard& operator=(const TLoadLockGuard&) = delete;

private:
    TNetThreadSafeBoolean& FFlag;
};

} // namespace

TNetThreadSafeBoolean& OpenSSLLoadedFlag() {
    // Made on first use, so no start-up order matters; it lives until the process ends.
    static TNetThreadSafeBoolean* flag = new TNetThreadSafeBoolean();
    return *flag;
}

bool LoadOpenSSL() {
    TNetThreadSafeBoolean& loaded = OpenSSLLoadedFlag();
    TLoadLockGuard guard(loaded);
    if (loaded.Value()) return true;
    if (!BindOpenSSL()) return false;
    // OpenSSL 3 initialises and locks for itself under either API setting: only our own locks are made.
    JOV_ASSERT(!GInfoLock.load() && !GPasswordLock.load() && !GVerifyLock.load());
    TCallbackLocks& locks = CallbackLocks();
    GInfoLock = &locks.Info;
    GPasswordLock = &locks.Password;
    GVerifyLock = &locks.Verify;
    GLibraryVersion = static_cast<uint32_t>(OpenSSL_version_num());
    OpenSSLCheckMD4();
    loaded.SetValue(true);
    return true;
}

void UnloadOpenSSL() {
    TNetThreadSafeBoolean& loaded = OpenSSLLoadedFlag();
    TLoadLockGuard guard(loaded);
    if (CRYPTO_set_locking_callback != nullptr) CRYPTO_set_locking_callback(nullptr);
    RAND_cleanup_call();
    ReleaseOpenSSLLegacyProvider();
    UnbindOpenSSL();
    GInfoLock = nullptr;
    GPasswordLock = nullptr;
    GVerifyLock = nullptr;
    GLibraryVersion = 0;
    loaded.SetValue(false);
}

bool IsOpenSSLLoaded() {
    return OpenSSLLoadedFlag().Value();
}

TCriticalSection* OpenSSLInfoLock() {
    return GInfoLock.load();
}
TCriticalSection* OpenSSLPasswordLock() {
    return GPasswordLock.load();
}
TCriticalSection* OpenSSLVerifyLock() {
    return GVerifyLock.load();
}
uint32_t OpenSSLLibraryVersion() {
    return GLibraryVersion.load();
}

void ShutDownOpenSSLUnit() {
    UnloadOpenSSL();
}

} // namespace jov
