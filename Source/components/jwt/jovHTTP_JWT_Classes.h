// The JSON Web Token as this library writes and reads it: algorithms and their names, the compact
// token's segments and its signing input.
#pragma once

#include <string>
#include <string_view>

#include <memory>

#include "Objects.h"
#include "StringList.h"
#include "jovJSON.h"
#include "jovNetGlobal.h"

namespace jov {

enum class TjovHTTP_JWT_Algorithm : uint8_t {
    jwtNone,
    jwtHS256,
    jwtHS384,
    jwtHS512,
    jwtRS256,
    jwtRS384,
    jwtRS512,
    jwtES256,
    jwtES384,
    jwtES512
};
using enum TjovHTTP_JWT_Algorithm;

// The "alg" name; for jwtNone the output is left as it was.
void JWTAlgorithmToText(TjovHTTP_JWT_Algorithm AAlgorithm, std::string& AText);
std::string JWTAlgorithmToText(TjovHTTP_JWT_Algorithm AAlgorithm);
// Exact, case-sensitive match of the nine names; anything else is jwtNone.
TjovHTTP_JWT_Algorithm TextToJWTAlgorithm(std::string_view AText);

// Root of the signing classes.
class TjovHTTP_JWT_Base : public TObject {};

// Claims and free name=value pairs of a header or payload, written as compact JSON.
class TjovHTTP_JWTBase_JSON : public TPersistent {
public:
    TjovHTTP_JWTBase_JSON() = default;
    ~TjovHTTP_JWTBase_JSON() override = default;

    std::string JSONText() { return GetJSONText(); }
    // A free pair; a value "true"/"false" is written as a Boolean, a 64-bit integer as a number,
    // anything else as a string.
    void AddKeyValue(const std::string& AName, const std::string& AValue);
    void AddKeyValue(const std::string& AName, bool AValue);
    // Keeps a text literal from taking the Boolean overload.
    void AddKeyValue(const std::string& AName, const char* AValue) {
        AddKeyValue(AName, std::string(AValue));
    }
    void ClearKeyValues();
    // The free pairs, one "name=value" line each.
    TStringList& KeyValues();

protected:
    virtual std::string GetJSONText();
    // Puts the standard claims into the document; the base only clears it.
    virtual void WriteClaims();
    TjovJSON& JSON();
    // A string claim, always quoted and escaped (text starting with "{" or "[" stays a string).
    void AddStringClaim(const std::string& AName, const std::string& AValue);

private:
    std::shared_ptr<TjovJSON> FJSON;
    std::unique_ptr<TStringList> FKeyValue;
};

class TjovHTTP_JWTHeader : public TjovHTTP_JWTBase_JSON {
public:
    TjovHTTP_JWTHeader() = default;
    void Assign(TPersistent* ASource) override;

    TjovHTTP_JWT_Algorithm alg = jwtNone;
    std::string kid;
    std::string typ = "JWT";

protected:
    void WriteClaims() override;
};

class TjovHTTP_JWTPayload : public TjovHTTP_JWTBase_JSON {
public:
    TjovHTTP_JWTPayload() = default;
    // Copies the seven claims; Expiry stays as it was.
    void Assign(TPersistent* ASource) override;

    std::string aud, iss, sub, jti;
    // Seconds since 1970-01-01 00:00 UTC; written only when greater than 0.
    int64_t exp = 0, iat = 0, nbf = 0;
    // Lifetime in seconds for the component that builds tokens; never written into the token.
    int32_t Expiry = 0;

protected:
    void WriteClaims() override;
};

// A header or payload segment: the JSON text's UTF-8 octets in base64url without padding.
std::string EncodeJWTSegment(std::string_view AJSONText);
// The bytes a signature covers: header segment "." payload segment, as they stand in the token.
TNetBytes BuildSigningInput(std::string_view AHeaderSegment, std::string_view APayloadSegment);

} // namespace jov
