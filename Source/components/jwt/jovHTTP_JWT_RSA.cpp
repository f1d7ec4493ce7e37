/*
 * Turns PEM keys into OpenSSL key objects and uses them to make or check token signatures. The six
 * public methods only pick the algorithm; RSASign and RSAVerify do the work, each loading the
 * library first, then getting a key, then hashing. One private and one public key are kept beside
 * the PEM text they came from, under one mutex, and handed out as shared pointers. A key that
 * cannot be read, a missing entry point or an algorithm other than the three RS ones raises; a
 * signature that does not match is the answer false.
 */
#include "jovHTTP_JWT_RSA.h"

#include <dlfcn.h>

#include <memory>

#include "Exceptions.h"
#include "jovHTTP_JWT_Helpers.h"
#include "jovNetSSLOpenSSL.h"

namespace jov {

namespace {
using namespace jwtssl;

struct RSAFree {
    void operator()(RSA* r) const { JOV_NEED(RSA_free)(r); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { JOV_NEED(EVP_MD_CTX_free)(c); }
};
using TRSA = std::unique_ptr<RSA, RSAFree>;
using TMdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

} // namespace

TjovHTTP_JWT_RSA::TRSAMethods TjovHTTP_JWT_RSA::LoadRSAMethods() {
    // Fetch raises at the first name the library lacks, so a struct that is returned has all its
    // pointers set. Fetch casts the address to the field's type unchecked, so a field's signature
    // must match the C function it is named after.
    TRSAMethods m;
    Fetch(m.RSA_verify, "RSA_verify");
    Fetch(m.SHA256, "SHA256");
    Fetch(m.SHA384, "SHA384");
    Fetch(m.SHA512, "SHA512");
    Fetch(m.PEM_read_bio_RSA_PUBKEY, "PEM_read_bio_RSA_PUBKEY");
    return m;
}

std::shared_ptr<EVP_PKEY> TjovHTTP_JWT_RSA::PrivateKeyFor(const TNetBytes& AKey) {
    {
        std::lock_guard<std::mutex> lock(FKeyLock);
        // The pointer is tested first because an empty AKey would equal the still empty kept text.
        // The whole PEM text is compared, so a changed key is parsed anew.
        if (FPrivateKey && FPrivateKeyText == AKey) return FPrivateKey;
    }
    TRSA rsa;
    {
        TBio bio = MemoryBio(AKey.data(), AKey.size());
        rsa.reset(JOV_NEED(PEM_read_bio_RSAPrivateKey)(bio.get(), nullptr, NoPassword, nullptr));
    }
    if (!rsa) throw Exception("Unable to load private key");
    TPKey key(::jov::EVP_PKEY_new());
    // EVP_PKEY_set1_RSA takes a reference of its own, so rsa can drop its reference on return
    // while the EVP_PKEY stays usable.
    if (!key || JOV_NEED(EVP_PKEY_set1_RSA)(key.get(), rsa.get()) != 1)
        throw Exception("Unable to extract private key");
    std::shared_ptr<EVP_PKEY> shared(key.release(), PKeyFree());
    // Two threads that both missed may each parse the key; the later one replaces the kept pair.
    // Text and key change under one lock, so a reader never sees the text of one key beside
    // another key.
    std::lock_guard<std::mutex> lock(FKeyLock);
    FPrivateKeyText = AKey;
    FPrivateKey = shared;
    return shared;
}

std::shared_ptr<RSA> TjovHTTP_JWT_RSA::PublicKeyFor(const std::string& AKey, const TRSAMethods& AMethods) {
    {
        std::lock_guard<std::mutex> lock(FKeyLock);
        if (FPublicKey && FPublicKeyText == AKey) return FPublicKey;
    }
    // Parsed outside the lock: a slow parse does not hold up checks that use the kept key.
    std::shared_ptr<RSA> key(LoadRSAPublicKey(AKey, AMethods), RSAFree());
    std::lock_guard<std::mutex> lock(FKeyLock);
    FPublicKeyText = AKey;
    FPublicKey = key;
    return key;
}

TNetBytes TjovHTTP_JWT_RSA::RSASign(const TNetBytes& AValue, const TNetBytes& AKey,
                                    TjovHTTP_JWT_Algorithm AAlgorithm) {
    LoadOpenSSL();
    LoadRSAMethods();
    const std::shared_ptr<EVP_PKEY> key = PrivateKeyFor(AKey);
    const EVP_MD* md = nullptr;
    switch (AAlgorithm) {
    case jwtRS256:
        md = JOV_NEED(EVP_sha256)();
        break;
    case jwtRS384:
        md = JOV_NEED(EVP_sha384)();
        break;
    case jwtRS512:
        md = JOV_NEED(EVP_sha512)();
        break;
    default:
        throw Exception("Unsupported signing algorithm!");
    }
    TMdCtx ctx(JOV_NEED(EVP_MD_CTX_new)());
    // The null in second place leaves the RSA padding at OpenSSL's default, PKCS#1 v1.5, which is
    // what the RS algorithms require.
    if (!ctx || JOV_NEED(EVP_DigestSignInit)(ctx.get(), nullptr, md, nullptr, key.get()) != 1)
        throw Exception("Unable to init context");
    if (::jov::EVP_DigestUpdate(ctx.get(), AValue.data(), AValue.size()) != 1)
        throw Exception("Unable to update context with payload");
    // Called with a null buffer, EVP_DigestSignFinal gives the largest size the signature can
    // take; the second call writes it and sets len to the size used. A 2048-bit key gives 256
    // octets.
    size_t len = 0;
    if (JOV_NEED(EVP_DigestSignFinal)(ctx.get(), nullptr, &len) != 1 || len == 0)
        throw Exception("Unable to sign RSA");
    TNetBytes sig(len);
    if (EVP_DigestSignFinal(ctx.get(), sig.data(), &len) != 1) throw Exception("Unable to sign RSA");
    sig.resize(len);
    return sig;
}

RSA* TjovHTTP_JWT_RSA::LoadRSAPublicKey(const std::string& AKey, const TRSAMethods& AMethods) {
    static constexpr std::string_view kPKCS1Marker = "-----BEGIN RSA PUBLIC KEY-----";
    TBio bio = MemoryBio(AKey.data(), AKey.size());
    // The two PEM forms need different readers. The marker must stand at the very start, as any
    // text before it selects the SubjectPublicKeyInfo reader. A key shorter than the marker, even
    // an empty one, simply compares unequal.
    RSA* rsa = AKey.compare(0, kPKCS1Marker.size(), kPKCS1Marker) == 0
                   ? JOV_NEED(PEM_read_bio_RSAPublicKey)(bio.get(), nullptr, NoPassword, nullptr)
                   : AMethods.PEM_read_bio_RSA_PUBKEY(bio.get(), nullptr, NoPassword, nullptr);
    if (!rsa) throw Exception("Cannot Load Public Key.");
    return rsa;
}

bool TjovHTTP_JWT_RSA::RSAVerify(const std::string& AHeader, const std::string& APayload,
                                 TjovHTTP_JWT_Algorithm AAlgorithm, const std::string& APublicKey,
                                 const std::string& ASignature) {
    LoadOpenSSL();
    const TRSAMethods m = LoadRSAMethods();
    const std::shared_ptr<RSA> rsa = PublicKeyFor(APublicKey, m);
    const TNetBytes input = BuildSigningInput(AHeader, APayload);
    const TNetBytes sig = Base64TextToBytes(Base64URLToBase64(ASignature));
    // Sized for SHA-512, the largest of the three. digestLen tells RSA_verify how much is filled,
    // 32 octets for RS256, and type must name the same hash because PKCS#1 v1.5 signs the hash
    // identifier along with the digest.
    unsigned char digest[64];
    unsigned int digestLen = 0;
    int type = 0;
    switch (AAlgorithm) {
    case jwtRS256:
        m.SHA256(input.data(), input.size(), digest);
        digestLen = 32;
        type = NID_sha256;
        break;
    case jwtRS384:
        m.SHA384(input.data(), input.size(), digest);
        digestLen = 48;
        type = NID_sha384;
        break;
    case jwtRS512:
        m.SHA512(input.data(), input.size(), digest);
        digestLen = 64;
        type = NID_sha512;
        break;
    default:
        throw Exception("[RSA] Unsupported signing algorithm!");
    }
    return m.RSA_verify(type, digest, digestLen, sig.data(), static_cast<unsigned int>(sig.size()),
                        rsa.get()) == 1;
}

TNetBytes TjovHTTP_JWT_RSA::SignRSA256(const TNetBytes& AValue, const TNetBytes& AKey) {
    return RSASign(AValue, AKey, jwtRS256);
}
TNetBytes TjovHTTP_JWT_RSA::SignRSA384(const TNetBytes& AValue, const TNetBytes& AKey) {
    return RSASign(AValue, AKey, jwtRS384);
}
TNetBytes TjovHTTP_JWT_RSA::SignRSA512(const TNetBytes& AValue, const TNetBytes& AKey) {
    return RSASign(AValue, AKey, jwtRS512);
}
bool TjovHTTP_JWT_RSA::ValidateRSA256(const std::string& AHeader, const std::string& APayload,
                                      const std::string& ASignature, const std::string& APublicKey) {
    return RSAVerify(AHeader, APayload, jwtRS256, APublicKey, ASignature);
}
bool TjovHTTP_JWT_RSA::ValidateRSA384(const std::string& AHeader, const std::string& APayload,
                                      const std::string& ASignature, const std::string& APublicKey) {
    return RSAVerify(AHeader, APayload, jwtRS384, APublicKey, ASignature);
}
bool TjovHTTP_JWT_RSA::ValidateRSA512(const std::string& AHeader, const std::string& APayload,
                                      const std::string& ASignature, const std::string& APublicKey) {
    return RSAVerify(AHeader, APayload, jwtRS512, APublicKey, ASignature);
}

} // namespace jov
