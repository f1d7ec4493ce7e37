// HS256/384/512 token signatures over the HMAC classes.
#pragma once

#include <string>

#include "jovHTTP_JWT_Classes.h"

namespace jov {

class TjovHTTP_JWT_HMAC : public TjovHTTP_JWT_Base {
public:
    TNetBytes SignHMAC256(const TNetBytes& AValue, const TNetBytes& AKey);
    TNetBytes SignHMAC384(const TNetBytes& AValue, const TNetBytes& AKey);
    TNetBytes SignHMAC512(const TNetBytes& AValue, const TNetBytes& AKey);
    // Header and payload segments and the signature segment as they stand in the token; ASecret as text.
    bool ValidateHMAC256(const std::string& AHeader, const std::string& APayload,
                         const std::string& ASignature, const std::string& ASecret);
    bool ValidateHMAC384(const std::string& AHeader, const std::string& APayload,
                         const std::string& ASignature, const std::string& ASecret);
    bool ValidateHMAC512(const std::string& AHeader, const std::string& APayload,
                         const std::string& ASignature, const std::string& ASecret);

protected:
    virtual TNetBytes HMACSign(const TNetBytes& AValue, const TNetBytes& AKey,
                               TjovHTTP_JWT_Algorithm AAlgorithm);
    bool HMACVerify(const std::string& AHeader, const std::string& APayload,
                    TjovHTTP_JWT_Algorithm AAlgorithm, const std::string& ASecret,
                    const std::string& ASignature);
};

} // namespace jov
