#include "jovHTTP_JWT_ES.h"

#include <dlfcn.h>

#include <memory>

#include "Exceptions.h"
#include "jovBase_Helpers.h"
#include "jovHTTP_JWT_Helpers.h"
#include "jovNetSSLOpenSSL.h"

namespace jov {

namespace {
using namespace jwtssl;

size_t RawLength(TjovHTTP_JWT_Algorithm AAlgorithm) {
    switch (AAlgorithm) {
    case jwtES256:
        return 64;
    case jwtES384:
        return 96;
    case jwtES512:
        return 132;
    default:
        throw Exception("Unsupported signing algorithm!");
    }
}

int CurveOf(TjovHTTP_JWT_Algorithm AAlgorithm) {
    switch (AAlgorithm) {
    case jwtES256:
        return NID_X9_62_prime256v1;
    case jwtES384:
        return NID_secp384r1;
    default:
        return NID_secp521r1;
    }
}

TNetBytes DigestOf(const TNetBytes& AValue, TjovHTTP_JWT_Algorithm AAlgorithm) {
    switch (AAlgorithm) {
    case jwtES256:
        return HashSHA256(AValue);
    case jwtES384:
        return HashSHA384(AValue);
    case jwtES512:
        return HashSHA512(AValue);
    default:
        throw Exception("Unsupported signing algorithm!");
    }
}
} // namespace

TjovHTTP_JWT_ES::TECDSAMethods TjovHTTP_JWT_ES::LoadECDSAMethods() {
    TECDSAMethods m;
    Fetch(m.ECDSA_do_sign, "ECDSA_do_sign");
    Fetch(m.ECDSA_SIG_free, "ECDSA_SIG_free");
    Fetch(m.BN_num_bits, "BN_num_bits");
    Fetch(m.BN_bn2bin, "BN_bn2bin");
    Fetch(m.BN_bin2bn, "BN_bin2bn");
    Fetch(m.ECDSA_do_verify, "ECDSA_do_verify");
    Fetch(m.EC_KEY_free, "EC_KEY_free");
    Fetch(m.ECDSA_SIG_new, "ECDSA_SIG_new");
    return m;
}

std::shared_ptr<EC_KEY> TjovHTTP_JWT_ES::PrivateKeyFor(const TNetBytes& AKey,
                                                       TjovHTTP_JWT_Algorithm AAlgorithm,
                                                       const TECDSAMethods& AMethods) {
    {
        std::lock_guard<std::mutex> lock(FKeyLock);
        if (FPrivateKey && FPrivateKeyAlgorithm == AAlgorithm && FPrivateKeyText == AKey) return FPrivateKey;
    }
    TPKey key;
    {
        TBio bio = MemoryBio(AKey.data(), AKey.size());
        key.reset(JOV_NEED(PEM_read_bio_PrivateKey)(bio.get(), nullptr, NoPassword, nullptr));
    }
    if (!key) throw Exception("Unable to load private key");
    auto ecFree = AMethods.EC_KEY_free;
    std::shared_ptr<EC_KEY> ec(JOV_NEED(EVP_PKEY_get1_EC_KEY)(key.get()), [ecFree](EC_KEY* k) {
        if (k) ecFree(k);
    });
    if (!ec) throw Exception("Unable to get EC Key");
    // A key on another curve would give a signature of the wrong size that no peer accepts.
    const EC_GROUP* (*getGroup)(const EC_KEY*) = nullptr;
    int (*curveName)(const EC_GROUP*) = nullptr;
    Fetch(getGroup, "EC_KEY_get0_group");
    Fetch(curveName, "EC_GROUP_get_curve_name");
    const EC_GROUP* group = getGroup(ec.get());
    if (!group || curveName(group) != CurveOf(AAlgorithm))
        throw Exception("The EC key's curve does not match the signing algorithm");
    std::lock_guard<std::mutex> lock(FKeyLock);
    FPrivateKeyText = AKey;
    FPrivateKeyAlgorithm = AAlgorithm;
    FPrivateKey = ec;
    return ec;
}

std::shared_ptr<EC_KEY> TjovHTTP_JWT_ES::PublicKeyFor(const std::string& AKey) {
    {
        std::lock_guard<std::mutex> lock(FKeyLock);
        if (FPublicKey && FPublicKeyText == AKey) return FPublicKey;
    }
    TPKey key(LoadECPublicKey(AKey));
    auto ecFree = LoadECDSAMethods().EC_KEY_free;
    std::shared_ptr<EC_KEY> ec(JOV_NEED(EVP_PKEY_get1_EC_KEY)(key.get()), [ecFree](EC_KEY* k) {
        if (k) ecFree(k);
    });
    if (!ec) throw Exception("Cannot get EC_KEY.");
    std::lock_guard<std::mutex> lock(FKeyLock);
    FPublicKeyText = AKey;
    FPublicKey = ec;
    return ec;
}

TNetBytes TjovHTTP_JWT_ES::ECDSASign(const TNetBytes& AValue, const TNetBytes& AKey,
                                     TjovHTTP_JWT_Algorithm AAlgorithm) {
    LoadOpenSSL();
    const TECDSAMethods m = LoadECDSAMethods();
    const size_t n = RawLength(AAlgorithm);
    const std::shared_ptr<EC_KEY> ec = PrivateKeyFor(AKey, AAlgorithm, m);
    const TNetBytes digest = DigestOf(AValue, AAlgorithm);
    auto sigFree = [&m](ECDSA_SIG* s) { m.ECDSA_SIG_free(s); };
    std::unique_ptr<ECDSA_SIG, decltype(sigFree)> sig(
        m.ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), ec.get()), sigFree);
    if (!sig) throw Exception("Unable to sign ECDSA");
    TNetBytes raw = ECDSASignatureToRaw(sig.get(), AAlgorithm, m);
    if (raw.size() != n) throw Exception("Unable to sign ECDSA");
    return raw;
}

TNetBytes TjovHTTP_JWT_ES::ECDSASignatureToRaw(const ECDSA_SIG* ASignature, TjovHTTP_JWT_Algorithm AAlgorithm,
                                               const TECDSAMethods& AMethods) {
    const size_t n = RawLength(AAlgorithm);
    const size_t half = n / 2;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    JOV_NEED(ECDSA_SIG_get0)(ASignature, &r, &s);
    TNetBytes raw(n, 0);
    for (auto [bn, end] : {std::pair{r, half}, std::pair{s, n}}) {
        const size_t len = (static_cast<size_t>(AMethods.BN_num_bits(bn)) + 7) / 8;
        if (len > half) return {};
        // Right-aligned in its half: leading zero bytes of r or s keep the fixed length.
        AMethods.BN_bn2bin(bn, raw.data() + end - len);
    }
    return raw;
}

ECDSA_SIG* TjovHTTP_JWT_ES::RawToECDSASignature(const TNetBytes& ASignature, const TECDSAMethods& AMethods) {
    const int half = static_cast<int>(ASignature.size() / 2);
    ECDSA_SIG* sig = AMethods.ECDSA_SIG_new();
    if (!sig) return nullptr;
    BIGNUM* r = AMethods.BN_bin2bn(ASignature.data(), half, nullptr);
    BIGNUM* s = AMethods.BN_bin2bn(ASignature.data() + half, half, nullptr);
    if (!r || !s || JOV_NEED(ECDSA_SIG_set0)(sig, r, s) != 1) {
        if (r) JOV_NEED(BN_free)(r);
        if (s) JOV_NEED(BN_free)(s);
        AMethods.ECDSA_SIG_free(sig);
        return nullptr;
    }
    return sig;
}

EVP_PKEY* TjovHTTP_JWT_ES::LoadECPublicKey(const std::string& AKey) {
    LoadOpenSSL();
    EVP_PKEY* (*readPubKey)(BIO*, EVP_PKEY**, pem_password_cb*, void*) = nullptr;
    Fetch(readPubKey, "PEM_read_bio_PUBKEY");
    TBio bio = MemoryBio(AKey.data(), AKey.size());
    EVP_PKEY* key = readPubKey(bio.get(), nullptr, NoPassword, nullptr);
    if (!key) throw Exception("Cannot Load Public Key.");
    return key;
}

bool TjovHTTP_JWT_ES::ECDSAVerify(const std::string& AHeader, const std::string& APayload,
                                  TjovHTTP_JWT_Algorithm AAlgorithm, const std::string& APublicKey,
                                  const std::string& ASignature) {
    const std::shared_ptr<EC_KEY> ec = PublicKeyFor(APublicKey);
    const TECDSAMethods m = LoadECDSAMethods();
    // A signature of the wrong length for the curve is refused before any check: split in two halves it
    // would be read as other numbers (a DER signature, or r||s of another curve).
    const TNetBytes raw = Base64TextToBytes(Base64URLToBase64(ASignature));
    if (raw.size() != RawLength(AAlgorithm)) return false;
    auto sigFree = [&m](ECDSA_SIG* s) { m.ECDSA_SIG_free(s); };
    std::unique_ptr<ECDSA_SIG, decltype(sigFree)> sig(RawToECDSASignature(raw, m), sigFree);
    if (!sig) return false;
    const TNetBytes digest = DigestOf(BuildSigningInput(AHeader, APayload), AAlgorithm);
    return m.ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig.get(), ec.get()) == 1;
}

TNetBytes TjovHTTP_JWT_ES::SignES256(const TNetBytes& AValue, const TNetBytes& AKey) {
    return ECDSASign(AValue, AKey, jwtES256);
}
TNetBytes TjovHTTP_JWT_ES::SignES384(const TNetBytes& AValue, const TNetBytes& AKey) {
    return ECDSASign(AValue, AKey, jwtES384);
}
TNetBytes TjovHTTP_JWT_ES::SignES512(const TNetBytes& AValue, const TNetBytes& AKey) {
    return ECDSASign(AValue, AKey, jwtES512);
}
bool TjovHTTP_JWT_ES::ValidateES256(const std::string& AHeader, const std::string& APayload,
                                    const std::string& ASignature, const std::string& APublicKey) {
    return ECDSAVerify(AHeader, APayload, jwtES256, APublicKey, ASignature);
}
bool TjovHTTP_JWT_ES::ValidateES384(const std::string& AHeader, const std::string& APayload,
                                    const std::string& ASignature, const std::string& APublicKey) {
    return ECDSAVerify(AHeader, APayload, jwtES384, APublicKey, ASignature);
}
bool TjovHTTP_JWT_ES::ValidateES512(const std::string& AHeader, const std::string& APayload,
                                    const std::string& ASignature, const std::string& APublicKey) {
    return ECDSAVerify(AHeader, APayload, jwtES512, APublicKey, ASignature);
}

} // namespace jov
