// Keyed HMAC (RFC 2104): through the crypto binding's HMAC hooks when it can, else on a digest object.
// Create objects with New<T> (construction ends in AfterConstruction), set Key, call HashValue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Objects.h"
#include "jovNetException.h"
#include "jovNetFIPS.h"
#include "jovNetHash.h"

namespace jov {

JOV_DECLARE_NET_EXCEPTION(ENetHMACHashNotAvailable, ENetException);

// Random keys and IVs. They are secrets, so they come from the kernel's generator.
class TNetHMACKeyBuilder {
public:
    static TNetBytes Key(int ASize);
    static TNetBytes IV(int ASize);
};

class TNetHMAC : public TObject {
public:
    void AfterConstruction() override;

    // The digest of the buffer under Key, cut to `ATruncateTo` bytes when that is not negative and
    // smaller. An empty key is first replaced by a random one of the hash size (kept for later calls).
    TNetBytes HashValue(const TNetBytes& ABuffer, int ATruncateTo = -1);

    TNetBytes Key;

    int HashSize() const { return FHashSize; }
    int BlockSize() const { return FBlockSize; }
    const std::string& HashName() const { return FHashName; }

protected:
    // Makes the digest object for the native computation (raising when it is not available).
    virtual void MakeHash() {}
    virtual void SetHashParams() {}
    virtual bool IsIntfAvailable() { return HMACAvailHook(); }
    virtual TNetHMACIntCtxPtr MakeHMACContext() { return nullptr; }

    // Raises ENetHMACHashNotAvailable naming the digest.
    [[noreturn]] static void RaiseHashNotAvailable(const std::string& ADigestName);

    int FHashSize = 0;
    int FBlockSize = 0;
    std::string FHashName;
    std::unique_ptr<TNetHash, TObjectDeleter> FHash;

private:
    void EnsureSetUp();
    TNetBytes NativeHashValue(const TNetBytes& ABuffer, int ATruncateTo);
    bool FSetUp = false;
};

} // namespace jov
