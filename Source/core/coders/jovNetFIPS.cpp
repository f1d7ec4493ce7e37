/*
 * Holds the replaceable hooks through which hashing, HMAC and the FIPS mode are reached, together
 * with the stubs they start with. Until other code assigns real functions, availability queries
 * answer false, new contexts are null and digests are empty. The wrapper functions call the
 * current hook each time and cache nothing, so a replaced hook takes effect at the next call. The
 * hooks are global state shared by the whole program.
 */
#include "jovNetFIPS.h"

#include "Format.h"

namespace jov {

namespace {

// Serves both the mode query and the availability hooks, so by default FIPS mode is off and no
// algorithm is on offer.
bool DefaultFalse() {
    return false;
}
// Ignores the requested mode; false reports that it was not set.
bool DefaultSetFIPSMode(bool) {
    return false;
}
// The null context goes with an availability hook that answers false, so ask that hook before
// making a context.
TNetHashIntCtxPtr DefaultNewHash() {
    return nullptr;
}
void DefaultUpdate(TNetHashIntCtx*, const TNetBytes&) {}
// Gives an empty digest instead of raising, so a caller that skipped the availability test sees a
// result of length 0.
TNetBytes DefaultFinal(TNetHashIntCtx*) {
    return {};
}
TNetHMACIntCtxPtr DefaultNewHMAC(const TNetBytes&) {
    return nullptr;
}

// Raises only while the mode hook answers true; it does not tell whether the algorithm is
// available.
void EnsureAllowed(const char* AName) {
    if (FIPSModeHook()) {
        throw ENetFIPSAlgorithmNotAllowed(
            Format("Algorithm %s not permitted in FIPS mode", std::string(AName)));
    }
}

} // namespace

// Constant-initialised, so the defaults hold before any start-up code runs.
TNetFIPSModeHook FIPSModeHook = DefaultFalse;
TNetSetFIPSModeHook SetFIPSModeHook = DefaultSetFIPSMode;
TNetAvailHook HashIntfAvailHook = DefaultFalse;

// Each algorithm has its own pair of hooks, one for availability and one that makes a context.
// Update and final are shared by all algorithms, so whoever installs them must be able to tell
// from the context which algorithm it belongs to.
TNetAvailHook MD2HashAvailHook = DefaultFalse;
TNetNewHashHook MD2NewHashHook = DefaultNewHash;
TNetAvailHook MD4HashAvailHook = DefaultFalse;
TNetNewHashHook MD4NewHashHook = DefaultNewHash;
TNetAvailHook MD5HashAvailHook = DefaultFalse;
TNetNewHashHook MD5NewHashHook = DefaultNewHash;
TNetAvailHook SHA1HashAvailHook = DefaultFalse;
TNetNewHashHook SHA1NewHashHook = DefaultNewHash;
TNetAvailHook SHA224HashAvailHook = DefaultFalse;
TNetNewHashHook SHA224NewHashHook = DefaultNewHash;
TNetAvailHook SHA256HashAvailHook = DefaultFalse;
TNetNewHashHook SHA256NewHashHook = DefaultNewHash;
TNetAvailHook SHA384HashAvailHook = DefaultFalse;
TNetNewHashHook SHA384NewHashHook = DefaultNewHash;
TNetAvailHook SHA512HashAvailHook = DefaultFalse;
TNetNewHashHook SHA512NewHashHook = DefaultNewHash;
TNetUpdateHashHook UpdateHashHook = DefaultUpdate;
TNetFinalHashHook FinalHashHook = DefaultFinal;

// HMAC follows the same pattern, but has no MD2 or MD4 pair.
TNetAvailHook HMACAvailHook = DefaultFalse;
TNetAvailHook MD5HMACHashAvailHook = DefaultFalse;
TNetNewHMACHook MD5NewHMACHook = DefaultNewHMAC;
TNetAvailHook SHA1HMACHashAvailHook = DefaultFalse;
TNetNewHMACHook SHA1NewHMACHook = DefaultNewHMAC;
TNetAvailHook SHA224HMACHashAvailHook = DefaultFalse;
TNetNewHMACHook SHA224NewHMACHook = DefaultNewHMAC;
TNetAvailHook SHA256HMACHashAvailHook = DefaultFalse;
TNetNewHMACHook SHA256NewHMACHook = DefaultNewHMAC;
TNetAvailHook SHA384HMACHashAvailHook = DefaultFalse;
TNetNewHMACHook SHA384NewHMACHook = DefaultNewHMAC;
TNetAvailHook SHA512HMACHashAvailHook = DefaultFalse;
TNetNewHMACHook SHA512NewHMACHook = DefaultNewHMAC;
TNetUpdateHMACHook UpdateHMACHook = DefaultUpdate;
TNetFinalHMACHook FinalHMACHook = DefaultFinal;

// Puts every hook back to its stub. A context made earlier is not freed here, and finishing it
// afterwards through the hooks yields an empty digest. A hook added above must be added here as
// well, or it keeps its installed function after a reset.
void SetDefaultHashHooks() {
    FIPSModeHook = DefaultFalse;
    SetFIPSModeHook = DefaultSetFIPSMode;
    HashIntfAvailHook = DefaultFalse;
    // The list holds addresses, so the assignment changes the global hooks themselves and not
    // copies.
    for (TNetAvailHook* avail :
         {&MD2HashAvailHook, &MD4HashAvailHook, &MD5HashAvailHook, &SHA1HashAvailHook, &SHA224HashAvailHook,
          &SHA256HashAvailHook, &SHA384HashAvailHook, &SHA512HashAvailHook, &HMACAvailHook,
          &MD5HMACHashAvailHook, &SHA1HMACHashAvailHook, &SHA224HMACHashAvailHook, &SHA256HMACHashAvailHook,
          &SHA384HMACHashAvailHook, &SHA512HMACHashAvailHook}) {
        *avail = DefaultFalse;
    }
    for (TNetNewHashHook* make :
         {&MD2NewHashHook, &MD4NewHashHook, &MD5NewHashHook, &SHA1NewHashHook, &SHA224NewHashHook,
          &SHA256NewHashHook, &SHA384NewHashHook, &SHA512NewHashHook}) {
        *make = DefaultNewHash;
    }
    for (TNetNewHMACHook* make : {&MD5NewHMACHook, &SHA1NewHMACHook, &SHA224NewHMACHook, &SHA256NewHMACHook,
                                  &SHA384NewHMACHook, &SHA512NewHMACHook}) {
        *make = DefaultNewHMAC;
    }
    UpdateHashHook = DefaultUpdate;
    FinalHashHook = DefaultFinal;
    UpdateHMACHook = DefaultUpdate;
    FinalHMACHook = DefaultFinal;
}

bool GetFIPSMode() {
    return FIPSModeHook();
}
bool SetFIPSMode(bool AMode) {
    // The result is whatever the installed hook reports; with the stub it is false for either
    // mode.
    return SetFIPSModeHook(AMode);
}
bool IsHashingIntfAvail() {
    return HashIntfAvailHook();
}
bool IsHMACAvail() {
    return HMACAvailHook();
}

// Call before using the algorithm; it returns silently when FIPS mode is off.
void EnsureMD4Allowed() {
    EnsureAllowed("MD4");
}
void EnsureMD5Allowed() {
    EnsureAllowed("MD5");
}

} // namespace jov
