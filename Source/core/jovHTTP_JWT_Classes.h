// The JSON Web Token as this library writes and reads it: algorithms and their names, the compact
// token's segments and its signing input.
#pragma once

#include <string>
#include <string_view>

#include "Objects.h"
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

// A header or payload segment: the JSON text's ANSI bytes in base64url without padding.
std::string EncodeJWTSegment(std::string_view AJSONText);
// The bytes a signature covers: header segment "." payload segment, as they stand in the token.
TNetBytes BuildSigningInput(std::string_view AHeaderSegment, std::string_view APayloadSegment);

} // namespace jov
