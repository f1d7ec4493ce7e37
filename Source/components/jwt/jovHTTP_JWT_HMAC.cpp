#include "jovHTTP_JWT_HMAC.h"

#include "Exceptions.h"
#include "jovHTTP_JWT_Helpers.h"
#include "jovNetHMACSHA1.h"
#include "jovNetSSLOpenSSL.h"

namespace jov {

namespace {
template <class THash, class THMAC>
TNetBytes HMACOf(const TNetBytes& AValue, const TNetBytes& AKey, const char* AMissing) {
    if (!THash::IsAvailable()) throw Exception(AMissing);
    TOwned<THMAC> h = MakeOwned<THMAC>();
    h->Key = AKey;
    return h->HashValue(AValue);
}

bool SameText(const std::string& A, const std::string& B) {
    // Constant time over the expected text, so the comparison does not tell how much of a guess is right.
    if (A.size() != B.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < A.size(); ++i)
        diff |= static_cast<unsigned char>(A[i] ^ B[i]);
    return diff == 0;
}
} // namespace

TNetBytes TjovHTTP_JWT_HMAC::HMACSign(const TNetBytes& AValue, const TNetBytes& AKey,
                                      TjovHTTP_JWT_Algorithm AAlgorithm) {
    LoadOpenSSL();
    switch (AAlgorithm) {
    case jwtHS256:
        return HMACOf<TNetHashSHA256, TNetHMACSHA256>(AValue, AKey, "SHA256 hashing is not available!");
    case jwtHS384:
        return HMACOf<TNetHashSHA384, TNetHMACSHA384>(AValue, AKey, "SHA384 hashing is not available!");
    case jwtHS512:
        return HMACOf<TNetHashSHA512, TNetHMACSHA512>(AValue, AKey, "SHA512 hashing is not available!");
    default:
        return {};
    }
}

bool TjovHTTP_JWT_HMAC::HMACVerify(const std::string& AHeader, const std::string& APayload,
                                   TjovHTTP_JWT_Algorithm AAlgorithm, const std::string& ASecret,
                                   const std::string& ASignature) {
    const TNetBytes mac =
        HMACSign(BuildSigningInput(AHeader, APayload), TNetBytes(ASecret.begin(), ASecret.end()), AAlgorithm);
    if (mac.empty()) return false;
    return SameText(Base64ToBase64URL(BytesToBase64Text(mac)), ASignature);
}

TNetBytes TjovHTTP_JWT_HMAC::SignHMAC256(const TNetBytes& AValue, const TNetBytes& AKey) {
    return HMACSign(AValue, AKey, jwtHS256);
}
TNetBytes TjovHTTP_JWT_HMAC::SignHMAC384(const TNetBytes& AValue, const TNetBytes& AKey) {
    return HMACSign(AValue, AKey, jwtHS384);
}
TNetBytes TjovHTTP_JWT_HMAC::SignHMAC512(const TNetBytes& AValue, const TNetBytes& AKey) {
    return HMACSign(AValue, AKey, jwtHS512);
}
bool TjovHTTP_JWT_HMAC::ValidateHMAC256(const std::string& AHeader, const std::string& APayload,
                                        const std::string& ASignature, const std::string& ASecret) {
    return HMACVerify(AHeader, APayload, jwtHS256, ASecret, ASignature);
}
bool TjovHTTP_JWT_HMAC::ValidateHMAC384(const std::string& AHeader, const std::string& APayload,
                                        const std::string& ASignature, const std::string& ASecret) {
    return HMACVerify(AHeader, APayload, jwtHS384, ASecret, ASignature);
}
bool TjovHTTP_JWT_HMAC::ValidateHMAC512(const std::string& AHeader, const std::string& APayload,
                                        const std::string& ASignature, const std::string& ASecret) {
    return HMACVerify(AHeader, APayload, jwtHS512, ASecret, ASignature);
}

} // namespace jov
