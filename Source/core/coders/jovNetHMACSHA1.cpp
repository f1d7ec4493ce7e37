/*
 * Fits the general HMAC computation to three digests by supplying the sizes, the availability
 * test, the binding's context and the digest object for the fallback. The base class decides when
 * each is called.
 */
#include "jovNetHMACSHA1.h"

namespace jov {

void TNetHMACSHA256::MakeHash() {
    // The digest comes only from the digest hooks, so the fallback needs those even when the HMAC
    // hooks are absent.
    if (!TNetHashSHA256::IsAvailable()) RaiseHashNotAvailable("SHA-256");
    FHash.reset(New<TNetHashSHA256>());
}

void TNetHMACSHA256::SetHashParams() {
    FHashSize = 32;
    FBlockSize = 64;
    FHashName = "SHA256";
}

bool TNetHMACSHA256::IsIntfAvailable() {
    return TNetHMAC::IsIntfAvailable() && SHA256HMACHashAvailHook();
}

TNetHMACIntCtxPtr TNetHMACSHA256::MakeHMACContext() {
    return SHA256NewHMACHook(Key);
}

void TNetHMACSHA384::MakeHash() {
    if (!TNetHashSHA384::IsAvailable()) RaiseHashNotAvailable("SHA-384");
    FHash.reset(New<TNetHashSHA384>());
}

void TNetHMACSHA384::SetHashParams() {
    FHashSize = 48;
    // A 100-byte key is padded with 28 zeros here, while SHA-256 with its 64-byte block hashes it
    // first.
    FBlockSize = 128;
    FHashName = "SHA384";
}

bool TNetHMACSHA384::IsIntfAvailable() {
    return TNetHMAC::IsIntfAvailable() && SHA384HMACHashAvailHook();
}

TNetHMACIntCtxPtr TNetHMACSHA384::MakeHMACContext() {
    return SHA384NewHMACHook(Key);
}

void TNetHMACSHA512::MakeHash() {
    if (!TNetHashSHA512::IsAvailable()) RaiseHashNotAvailable("SHA-512");
    FHash.reset(New<TNetHashSHA512>());
}

void TNetHMACSHA512::SetHashParams() {
    FHashSize = 64;
    FBlockSize = 128;
    FHashName = "SHA512";
}

bool TNetHMACSHA512::IsIntfAvailable() {
    return TNetHMAC::IsIntfAvailable() && SHA512HMACHashAvailHook();
}

TNetHMACIntCtxPtr TNetHMACSHA512::MakeHMACContext() {
    return SHA512NewHMACHook(Key);
}

} // namespace jov
