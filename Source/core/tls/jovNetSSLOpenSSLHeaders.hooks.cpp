// The digest and HMAC hooks over EVP: opaque contexts made by OpenSSL itself, never its structure layouts.
#include <atomic>
#include <cstring>

#include "jovNetSSLOpenSSLHeaders.h"

namespace jov {

namespace {

// Outcome of the trial in OpenSSLCheckMD4. It starts false, so MD4 counts as absent until that
// trial has run, even when EVP_md4 itself is bound.
std::atomic<bool> GMD4Works{false};
// Kept so that a repeated OpenSSLCheckMD4 does not load the provider a second time and
// ReleaseOpenSSLLegacyProvider has a handle to unload.
OSSL_PROVIDER* GLegacyProvider = nullptr;

// The EVP_ names are pointers that may be unbound, so the lambda tests each one before calling it.
// Null means that the digest cannot be used at the moment.
const EVP_MD* DigestOf(TOpenSSLDigest ADigest) {
    auto call = [](auto fn) -> const EVP_MD* { return fn != nullptr ? fn() : nullptr; };
    switch (ADigest) {
    case TOpenSSLDigest::MD2:
        return nullptr;
    case TOpenSSLDigest::MD4:
        return GMD4Works ? call(EVP_md4) : nullptr;
    case TOpenSSLDigest::MD5:
        return call(EVP_md5);
    case TOpenSSLDigest::SHA1:
        return call(EVP_sha1);
    case TOpenSSLDigest::SHA224:
        return call(EVP_sha224);
    case TOpenSSLDigest::SHA256:
        return call(EVP_sha256);
    case TOpenSSLDigest::SHA384:
        return call(EVP_sha384);
    case TOpenSSLDigest::SHA512:
        return call(EVP_sha512);
    }
    return nullptr;
}

// Has the same cases as DigestOf but answers without calling into OpenSSL. Keep the two switches
// in step, or an availability hook promises a digest for which OpenSSLNewHash returns null.
bool EntryBound(TOpenSSLDigest ADigest) {
    switch (ADigest) {
    case TOpenSSLDigest::MD2:
        return false;
    case TOpenSSLDigest::MD4:
        return EVP_md4 != nullptr && GMD4Works;
    case TOpenSSLDigest::MD5:
        return EVP_md5 != nullptr;
    case TOpenSSLDigest::SHA1:
        return EVP_sha1 != nullptr;
    case TOpenSSLDigest::SHA224:
        return EVP_sha224 != nullptr;
    case TOpenSSLDigest::SHA256:
        return EVP_sha256 != nullptr;
    case TOpenSSLDigest::SHA384:
        return EVP_sha384 != nullptr;
    case TOpenSSLDigest::SHA512:
        return EVP_sha512 != nullptr;
    }
    return false;
}

class TOpenSSLHashCtx : public TNetHashIntCtx {
public:
    // Owned by this object. It stays null until OpenSSLNewHash fills it, which is why the
    // destructor tests it.
    EVP_MD_CTX* Ctx = nullptr;
    ~TOpenSSLHashCtx() override {
        // After an unload the entry is gone; the context is then left to the process end.
        if (Ctx != nullptr && EVP_MD_CTX_free != nullptr) EVP_MD_CTX_free(Ctx);
    }
};

class TOpenSSLHMACCtx : public TNetHMACIntCtx {
public:
    HMAC_CTX* Ctx = nullptr;
    ~TOpenSSLHMACCtx() override {
        if (Ctx != nullptr && HMAC_CTX_free != nullptr) HMAC_CTX_free(Ctx);
    }
};

// The cast gives null for a null argument as well as for a context of another class, so callers
// need one test for both.
EVP_MD_CTX* HashCtxOf(TNetHashIntCtx* ACtx) {
    auto* ctx = dynamic_cast<TOpenSSLHashCtx*>(ACtx);
    return ctx != nullptr ? ctx->Ctx : nullptr;
}
HMAC_CTX* HMACCtxOf(TNetHMACIntCtx* ACtx) {
    auto* ctx = dynamic_cast<TOpenSSLHMACCtx*>(ACtx);
    return ctx != nullptr ? ctx->Ctx : nullptr;
}

} // namespace

// With neither entry bound the mode counts as off.
bool OpenSSLFIPSMode() {
    if (FIPS_mode != nullptr) return FIPS_mode() != 0;
    // OpenSSL 3 replaced FIPS_mode by the default properties of the library context.
    if (EVP_default_properties_is_fips_enabled != nullptr)
        return EVP_default_properties_is_fips_enabled(nullptr) != 0;
    return false;
}

// Both entries return 1 on success. The result therefore says whether the change was accepted, not
// whether the mode is now on: false after switching off means failure.
bool OpenSSLSetFIPSMode(bool AMode) {
    if (FIPS_mode_set != nullptr) return FIPS_mode_set(AMode ? 1 : 0) == 1;
    if (EVP_default_properties_enable_fips != nullptr)
        return EVP_default_properties_enable_fips(nullptr, AMode ? 1 : 0) == 1;
    return false;
}

// The five entries are needed together. EVP_MD_CTX_free belongs to the list because without it the
// destructor would leave every context unfreed.
bool OpenSSLHashIntfAvailable() {
    return EVP_DigestInit_ex != nullptr && EVP_DigestUpdate != nullptr && EVP_DigestFinal_ex != nullptr &&
           EVP_MD_CTX_new != nullptr && EVP_MD_CTX_free != nullptr;
}

// Looks at the digest's own entry alone. With EVP_sha256 bound but EVP_MD_CTX_new missing it
// returns true while OpenSSLNewHash returns null, so ask OpenSSLHashIntfAvailable as well.
bool OpenSSLHashAvailable(TOpenSSLDigest ADigest) {
    return EntryBound(ADigest);
}

// Keeps two outcomes apart: null when the digest or an entry is not available, an exception when
// OpenSSL refuses to set up the context.
TNetHashIntCtxPtr OpenSSLNewHash(TOpenSSLDigest ADigest) {
    if (!OpenSSLHashIntfAvailable()) return nullptr;
    const EVP_MD* md = DigestOf(ADigest);
    if (md == nullptr) return nullptr;
    auto ctx = std::make_unique<TOpenSSLHashCtx>();
    ctx->Ctx = EVP_MD_CTX_new();
    // The smart pointer already holds the context here, so an exception on this path still frees
    // it.
    if (ctx->Ctx == nullptr || EVP_DigestInit_ex(ctx->Ctx, md, nullptr) != 1)
        ENetDigestInitEx::RaiseException("EVP_DigestInit_ex error");
    return ctx;
}

void OpenSSLUpdateHash(TNetHashIntCtx* ACtx, const TNetBytes& AData) {
    EVP_MD_CTX* ctx = HashCtxOf(ACtx);
    if (ctx == nullptr || EVP_DigestUpdate == nullptr) return;
    if (EVP_DigestUpdate(ctx, AData.data(), AData.size()) != 1)
        ENetDigestInitEx::RaiseException("EVP_DigestUpdate error");
}

// Ends the context. Nothing here initialises it again, so each context gives one digest and a new
// message needs OpenSSLNewHash.
TNetBytes OpenSSLFinalHash(TNetHashIntCtx* ACtx) {
    EVP_MD_CTX* ctx = HashCtxOf(ACtx);
    if (ctx == nullptr || EVP_DigestFinal_ex == nullptr) return {};
    // Starts with room for the longest digest and is cut to the reported length afterwards: for
    // SHA-256 from 64 bytes to 32.
    TNetBytes result(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, result.data(), &length) != 1)
        ENetDigestFinalEx::RaiseException("EVP_DigestFinal_ex error");
    result.resize(length);
    return result;
}

bool OpenSSLHMACAvailable() {
    return HMAC_CTX_new != nullptr && HMAC_CTX_free != nullptr && HMAC_Init_ex != nullptr &&
           HMAC_Update != nullptr && HMAC_Final != nullptr;
}

bool OpenSSLHMACHashAvailable(TOpenSSLDigest ADigest) {
    // MD2 and MD4 are ruled out before the entry is looked at, so a successful OpenSSLCheckMD4
    // enables the plain MD4 hash but not an HMAC over it.
    return ADigest != TOpenSSLDigest::MD2 && ADigest != TOpenSSLDigest::MD4 && EntryBound(ADigest);
}

TNetHMACIntCtxPtr OpenSSLNewHMAC(TOpenSSLDigest ADigest, const TNetBytes& AKey) {
    if (!OpenSSLHMACAvailable()) return nullptr;
    const EVP_MD* md = DigestOf(ADigest);
    if (md == nullptr) return nullptr;
    auto ctx = std::make_unique<TOpenSSLHMACCtx>();
    ctx->Ctx = HMAC_CTX_new();
    // A valid pointer even for an empty key: OpenSSL takes a null key as "keep the previous key".
    static const uint8_t kEmpty = 0;
    // The length passed with this pointer is still 0 for an empty key, so the byte in kEmpty is
    // not read as key material.
    const void* key = AKey.empty() ? &kEmpty : AKey.data();
    if (ctx->Ctx == nullptr || HMAC_Init_ex(ctx->Ctx, key, static_cast<int>(AKey.size()), md, nullptr) != 1)
        ENetDigestInitEx::RaiseException("HMAC_Init_ex error");
    return ctx;
}

void OpenSSLUpdateHMAC(TNetHMACIntCtx* ACtx, const TNetBytes& AData) {
    HMAC_CTX* ctx = HMACCtxOf(ACtx);
    if (ctx == nullptr || HMAC_Update == nullptr) return;
    if (HMAC_Update(ctx, AData.data(), AData.size()) != 1)
        ENetDigestInitEx::RaiseException("HMAC_Update error");
}

// Works like OpenSSLFinalHash: full-size buffer, then cut to the real length, 20 bytes for SHA-1.
// An empty result means that there was no usable context or entry.
TNetBytes OpenSSLFinalHMAC(TNetHMACIntCtx* ACtx) {
    HMAC_CTX* ctx = HMACCtxOf(ACtx);
    if (ctx == nullptr || HMAC_Final == nullptr) return {};
    TNetBytes result(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (HMAC_Final(ctx, result.data(), &length) != 1) ENetDigestFinalEx::RaiseException("HMAC_Final error");
    result.resize(length);
    return result;
}

// Decides by trial whether MD4 can be used. In OpenSSL 3 EVP_md4 returns a method even when no
// loaded provider implements it, so a bound entry alone proves nothing.
bool OpenSSLCheckMD4() {
    // Cleared first so that the early return below cannot leave a true from an earlier check.
    GMD4Works = false;
    if (EVP_md4 == nullptr || EVP_Digest == nullptr) return false;
    if (GLegacyProvider == nullptr && OSSL_PROVIDER_try_load != nullptr)
        GLegacyProvider = OSSL_PROVIDER_try_load(nullptr, "legacy", 1); // keep the default provider too
    // MD4 of "abc" (RFC 1320).
    static const uint8_t kExpected[16] = {0xa4, 0x48, 0x01, 0x7a, 0xaf, 0x21, 0xd8, 0x52,
                                          0x5f, 0xc1, 0x0a, 0xe8, 0x7a, 0xa6, 0x72, 0x9d};
    uint8_t out[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    // Three things must hold: the call succeeds, the length is 16, and the bytes match the known
    // answer.
    bool works = EVP_Digest("abc", 3, out, &length, EVP_md4(), nullptr) == 1 && length == 16 &&
                 std::memcmp(out, kExpected, 16) == 0;
    // A failed trial leaves its error on the queue; it belongs to nobody.
    if (!works && ERR_clear_error != nullptr) ERR_clear_error();
    GMD4Works = works;
    return works;
}

// Withdraws MD4 together with the provider. Clearing the handle lets a later OpenSSLCheckMD4 load
// the provider again.
void ReleaseOpenSSLLegacyProvider() {
    if (GLegacyProvider != nullptr && OSSL_PROVIDER_unload != nullptr) OSSL_PROVIDER_unload(GLegacyProvider);
    GLegacyProvider = nullptr;
    GMD4Works = false;
}

namespace {
// The hooks take no digest argument, so each instance of these templates fixes one digest at
// compile time and has the plain signature that a hook needs.
template <TOpenSSLDigest D> bool HashAvail() {
    return OpenSSLHashAvailable(D);
}
template <TOpenSSLDigest D> TNetHashIntCtxPtr NewHash() {
    return OpenSSLNewHash(D);
}
template <TOpenSSLDigest D> bool HMACHashAvail() {
    return OpenSSLHMACHashAvailable(D);
}
template <TOpenSSLDigest D> TNetHMACIntCtxPtr NewHMAC(const TNetBytes& AKey) {
    return OpenSSLNewHMAC(D, AKey);
}
} // namespace

// Replaces whatever the hooks pointed to before. The functions test their entries on each call, so
// the hooks may be installed before the OpenSSL library is loaded. MD2 and MD4 get hash hooks but
// no HMAC hooks.
void InstallOpenSSLHashHooks() {
    using D = TOpenSSLDigest;
    FIPSModeHook = OpenSSLFIPSMode;
    SetFIPSModeHook = OpenSSLSetFIPSMode;
    HashIntfAvailHook = OpenSSLHashIntfAvailable;
    MD2HashAvailHook = HashAvail<D::MD2>;
    MD2NewHashHook = NewHash<D::MD2>;
    MD4HashAvailHook = HashAvail<D::MD4>;
    MD4NewHashHook = NewHash<D::MD4>;
    MD5HashAvailHook = HashAvail<D::MD5>;
    MD5NewHashHook = NewHash<D::MD5>;
    SHA1HashAvailHook = HashAvail<D::SHA1>;
    SHA1NewHashHook = NewHash<D::SHA1>;
    SHA224HashAvailHook = HashAvail<D::SHA224>;
    SHA224NewHashHook = NewHash<D::SHA224>;
    SHA256HashAvailHook = HashAvail<D::SHA256>;
    SHA256NewHashHook = NewHash<D::SHA256>;
    SHA384HashAvailHook = HashAvail<D::SHA384>;
    SHA384NewHashHook = NewHash<D::SHA384>;
    SHA512HashAvailHook = HashAvail<D::SHA512>;
    SHA512NewHashHook = NewHash<D::SHA512>;
    UpdateHashHook = OpenSSLUpdateHash;
    FinalHashHook = OpenSSLFinalHash;
    HMACAvailHook = OpenSSLHMACAvailable;
    MD5HMACHashAvailHook = HMACHashAvail<D::MD5>;
    MD5NewHMACHook = NewHMAC<D::MD5>;
    SHA1HMACHashAvailHook = HMACHashAvail<D::SHA1>;
    SHA1NewHMACHook = NewHMAC<D::SHA1>;
    SHA224HMACHashAvailHook = HMACHashAvail<D::SHA224>;
    SHA224NewHMACHook = NewHMAC<D::SHA224>;
    SHA256HMACHashAvailHook = HMACHashAvail<D::SHA256>;
    SHA256NewHMACHook = NewHMAC<D::SHA256>;
    SHA384HMACHashAvailHook = HMACHashAvail<D::SHA384>;
    SHA384NewHMACHook = NewHMAC<D::SHA384>;
    SHA512HMACHashAvailHook = HMACHashAvail<D::SHA512>;
    SHA512NewHMACHook = NewHMAC<D::SHA512>;
    UpdateHMACHook = OpenSSLUpdateHMAC;
    FinalHMACHook = OpenSSLFinalHMAC;
}

void StartUpOpenSSLHeadersUnit() {
    InstallOpenSSLHashHooks();
}

} // namespace jov
