// The process-wide table of digest and HMAC hooks. The crypto binding fills it when it loads; until then
// the defaults answer "not available", give no contexts and empty results, so the digest classes fall
// back to their own code (or report themselves unavailable). The table is written at start-up and by the
// binding's load, and only read afterwards.
#pragma once

#include <memory>
#include <string>

#include "jovNetException.h"
#include "jovNetGlobal.h"

namespace jov {

JOV_DECLARE_NET_EXCEPTION(ENetFIPSAlgorithmNotAllowed, ENetException);

// A running digest or HMAC computation of the binding. The binding derives its own state from it; the
// caller owns it and deleting it releases whatever the binding holds.
class TNetHashIntCtx {
public:
    virtual ~TNetHashIntCtx() = default;
};
using TNetHashIntCtxPtr = std::unique_ptr<TNetHashIntCtx>;
// HMAC contexts are the same kind of object.
using TNetHMACIntCtx = TNetHashIntCtx;
using TNetHMACIntCtxPtr = TNetHashIntCtxPtr;

using TNetFIPSModeHook = bool (*)();
using TNetSetFIPSModeHook = bool (*)(bool AMode);
using TNetAvailHook = bool (*)();
using TNetNewHashHook = TNetHashIntCtxPtr (*)();
using TNetUpdateHashHook = void (*)(TNetHashIntCtx* AContext, const TNetBytes& AIn);
using TNetFinalHashHook = TNetBytes (*)(TNetHashIntCtx* AContext);
using TNetNewHMACHook = TNetHMACIntCtxPtr (*)(const TNetBytes& AKey);
using TNetUpdateHMACHook = void (*)(TNetHMACIntCtx* AContext, const TNetBytes& AIn);
using TNetFinalHMACHook = TNetBytes (*)(TNetHMACIntCtx* AContext);

// FIPS mode.
extern TNetFIPSModeHook FIPSModeHook;
extern TNetSetFIPSModeHook SetFIPSModeHook;
// The binding can compute digests at all.
extern TNetAvailHook HashIntfAvailHook;

// Per digest: is it available, and a new context for it.
extern TNetAvailHook MD2HashAvailHook;
extern TNetNewHashHook MD2NewHashHook;
extern TNetAvailHook MD4HashAvailHook;
extern TNetNewHashHook MD4NewHashHook;
extern TNetAvailHook MD5HashAvailHook;
extern TNetNewHashHook MD5NewHashHook;
extern TNetAvailHook SHA1HashAvailHook;
extern TNetNewHashHook SHA1NewHashHook;
extern TNetAvailHook SHA224HashAvailHook;
extern TNetNewHashHook SHA224NewHashHook;
extern TNetAvailHook SHA256HashAvailHook;
extern TNetNewHashHook SHA256NewHashHook;
extern TNetAvailHook SHA384HashAvailHook;
extern TNetNewHashHook SHA384NewHashHook;
extern TNetAvailHook SHA512HashAvailHook;
extern TNetNewHashHook SHA512NewHashHook;
// Feeding and finishing any digest context. Final gives the digest; the context is spent afterwards.
extern TNetUpdateHashHook UpdateHashHook;
extern TNetFinalHashHook FinalHashHook;

// The binding can compute HMACs at all.
extern TNetAvailHook HMACAvailHook;
// Per digest: is its HMAC available, and a new HMAC context under the key.
extern TNetAvailHook MD5HMACHashAvailHook;
extern TNetNewHMACHook MD5NewHMACHook;
extern TNetAvailHook SHA1HMACHashAvailHook;
extern TNetNewHMACHook SHA1NewHMACHook;
extern TNetAvailHook SHA224HMACHashAvailHook;
extern TNetNewHMACHook SHA224NewHMACHook;
extern TNetAvailHook SHA256HMACHashAvailHook;
extern TNetNewHMACHook SHA256NewHMACHook;
extern TNetAvailHook SHA384HMACHashAvailHook;
extern TNetNewHMACHook SHA384NewHMACHook;
extern TNetAvailHook SHA512HMACHashAvailHook;
extern TNetNewHMACHook SHA512NewHMACHook;
extern TNetUpdateHMACHook UpdateHMACHook;
extern TNetFinalHMACHook FinalHMACHook;

// Puts every hook back to its default (nothing available). The table starts out this way, so this is
// needed only to undo a binding's hooks (its unload, tests).
void SetDefaultHashHooks();

// Convenience forms of the hooks.
bool GetFIPSMode();
bool SetFIPSMode(bool AMode);
bool IsHashingIntfAvail();
bool IsHMACAvail();

// Raise ENetFIPSAlgorithmNotAllowed "Algorithm MD4/MD5 not permitted in FIPS mode" when FIPS mode is on.
void EnsureMD4Allowed();
void EnsureMD5Allowed();

} // namespace jov
