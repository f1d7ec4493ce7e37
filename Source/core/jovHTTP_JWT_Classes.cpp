/*
 * Turns algorithm values into names and back through one table, and builds the two text pieces of
 * a compact token. EncodeJWTSegment relies on the Base64 helpers for each segment, and
 * BuildSigningInput then joins two finished segments into the bytes to sign.
 */
#include "jovHTTP_JWT_Classes.h"

#include <array>

#include "Unicode.h"
#include "jovHTTP_JWT_Helpers.h"

namespace jov {

namespace {
// The enum value is the index, so the order here must follow the enum: jwtRS256 is 4 and picks
// "RS256".
constexpr std::array<const char*, 10> kAlgorithmNames = {"",      "HS256", "HS384", "HS512", "RS256",
                                                         "RS384", "RS512", "ES256", "ES384", "ES512"};
}

void JWTAlgorithmToText(TjovHTTP_JWT_Algorithm AAlgorithm, std::string& AText) {
    const size_t i = static_cast<size_t>(AAlgorithm);
    if (AAlgorithm != jwtNone && i < kAlgorithmNames.size()) AText = kAlgorithmNames[i];
}

std::string JWTAlgorithmToText(TjovHTTP_JWT_Algorithm AAlgorithm) {
    std::string s;
    JWTAlgorithmToText(AAlgorithm, s);
    return s;
}

TjovHTTP_JWT_Algorithm TextToJWTAlgorithm(std::string_view AText) {
    // Slot 0 stands for jwtNone, which is also the result when nothing matches, so the search
    // starts at 1.
    for (size_t i = 1; i < kAlgorithmNames.size(); ++i)
        if (AText == kAlgorithmNames[i]) return static_cast<TjovHTTP_JWT_Algorithm>(i);
    return jwtNone;
}

std::string EncodeJWTSegment(std::string_view AJSONText) {
    // base64url without padding (RFC 7515), so standard peers read the segment.
    const std::string ansi = UTF8ToWin1252(AJSONText);
    // The text "{}" becomes "e30=" and then "e30".
    return Base64ToBase64URL(BytesToBase64Text(TNetBytes(ansi.begin(), ansi.end())));
}

TNetBytes BuildSigningInput(std::string_view AHeaderSegment, std::string_view APayloadSegment) {
    TNetBytes r;
    r.reserve(AHeaderSegment.size() + 1 + APayloadSegment.size());
    r.insert(r.end(), AHeaderSegment.begin(), AHeaderSegment.end());
    r.push_back('.');
    r.insert(r.end(), APayloadSegment.begin(), APayloadSegment.end());
    return r;
}

} // namespace jov
