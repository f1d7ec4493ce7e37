/*
 * Computes a keyed digest over a byte buffer, in one pass on a context of the binding when one can
 * be had, otherwise as two nested runs of the digest object in FHash. Subclasses supply sizes,
 * context and digest object through virtual methods, and EnsureSetUp lets them fill in the sizes
 * once before the first computation. Set-up clears Key, so callers assign it only after
 * construction has ended.
 */
#include "jovNetHMAC.h"

#include "Exceptions.h"
#include "Format.h"
#include "Random.h"

namespace jov {

TNetBytes TNetHMACKeyBuilder::Key(int ASize) {
    return ASize > 0 ? RandomBytes(static_cast<size_t>(ASize)) : TNetBytes{};
}

TNetBytes TNetHMACKeyBuilder::IV(int ASize) {
    return ASize > 0 ? RandomBytes(static_cast<size_t>(ASize)) : TNetBytes{};
}

void TNetHMAC::AfterConstruction() {
    TObject::AfterConstruction();
    EnsureSetUp();
}

void TNetHMAC::EnsureSetUp() {
    if (FSetUp) return;
    // Set before the work, so that a later HashValue does not run set-up again and wipe the
    // caller's key.
    FSetUp = true;
    Key.clear();
    SetHashParams();
    if (!HMACAvailHook()) MakeHash();
}

void TNetHMAC::RaiseHashNotAvailable(const std::string& ADigestName) {
    throw ENetHMACHashNotAvailable(Format("HMAC hash algorithm \"%s\" is not available", ADigestName));
}

TNetBytes TNetHMAC::HashValue(const TNetBytes& ABuffer, int ATruncateTo) {
    EnsureSetUp();
    if (Key.empty()) Key = TNetHMACKeyBuilder::Key(FHashSize);
    if (IsIntfAvailable()) {
        TNetHMACIntCtxPtr ctx = MakeHMACContext();
        // A null context is no error: control drops to the native computation below.
        if (ctx) {
            UpdateHMACHook(ctx.get(), ABuffer);
            TNetBytes result = FinalHMACHook(ctx.get());
            // Of a 32-byte result, 16 keeps the first 16 bytes, 0 leaves it empty, and 40 or -1
            // keeps all 32.
            if (ATruncateTo >= 0 && ATruncateTo < static_cast<int>(result.size())) result.resize(ATruncateTo);
            return result;
        }
    }
    return NativeHashValue(ABuffer, ATruncateTo);
}

TNetBytes TNetHMAC::NativeHashValue(const TNetBytes& ABuffer, int ATruncateTo) {
    // The HMAC hooks answered at construction, so no digest was made then; make it now (or raise).
    if (!FHash) MakeHash();
    if (!FHash) RaiseHashNotAvailable(FHashName);
    TNetBytes key = Key;
    // With a 64-byte block and a 32-byte digest, a 100-byte key becomes its digest plus 32 zeros;
    // a key of exactly 64 bytes is used as it is.
    if (static_cast<int>(key.size()) > FBlockSize) key = FHash->HashBytes(key);
    key.resize(static_cast<size_t>(FBlockSize), 0);

    TNetBytes inner(key.size() + ABuffer.size());
    for (size_t i = 0; i < key.size(); ++i)
        inner[i] = key[i] ^ 0x36;
    std::copy(ABuffer.begin(), ABuffer.end(), inner.begin() + static_cast<ptrdiff_t>(key.size()));
    const TNetBytes innerHash = FHash->HashBytes(inner);

    TNetBytes outer(key.size() + innerHash.size());
    for (size_t i = 0; i < key.size(); ++i)
        outer[i] = key[i] ^ 0x5C;
    std::copy(innerHash.begin(), innerHash.end(), outer.begin() + static_cast<ptrdiff_t>(key.size()));
    TNetBytes result = FHash->HashBytes(outer);
    // Cut, never padded: a longer truncate-to keeps the whole value.
    if (ATruncateTo >= 0 && ATruncateTo < static_cast<int>(result.size())) result.resize(ATruncateTo);
    return result;
}

} // namespace jov
