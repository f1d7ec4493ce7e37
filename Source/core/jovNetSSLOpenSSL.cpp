#include "jovNetSSLOpenSSL.h"

#include <atomic>
#include <memory>

namespace jov {

namespace {

std::unique_ptr<TCriticalSection> GInfoLock;
std::unique_ptr<TCriticalSection> GPasswordLock;
std::unique_ptr<TCriticalSection> GVerifyLock;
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
    JOV_ASSERT(!GInfoLock && !GPasswordLock && !GVerifyLock);
    GInfoLock = std::make_unique<TCriticalSection>();
    GPasswordLock = std::make_unique<TCriticalSection>();
    GVerifyLock = std::make_unique<TCriticalSection>();
    GLibraryVersion = static_cast<uint32_t>(OpenSSL_version_num());
    loaded.SetValue(true);
    return true;
}

void UnloadOpenSSL() {
    TNetThreadSafeBoolean& loaded = OpenSSLLoadedFlag();
    TLoadLockGuard guard(loaded);
    if (CRYPTO_set_locking_callback != nullptr) CRYPTO_set_locking_callback(nullptr);
    RAND_cleanup_call();
    UnbindOpenSSL();
    GInfoLock.reset();
    GPasswordLock.reset();
    GVerifyLock.reset();
    GLibraryVersion = 0;
    loaded.SetValue(false);
}

bool IsOpenSSLLoaded() { return OpenSSLLoadedFlag().Value(); }

TCriticalSection* OpenSSLInfoLock() { return GInfoLock.get(); }
TCriticalSection* OpenSSLPasswordLock() { return GPasswordLock.get(); }
TCriticalSection* OpenSSLVerifyLock() { return GVerifyLock.get(); }
uint32_t OpenSSLLibraryVersion() { return GLibraryVersion.load(); }

void ShutDownOpenSSLUnit() { UnloadOpenSSL(); }

} // namespace jov
