/*
 * Makes a signed JSON Web Token from the configured header, payload and keys, and reports it as a
 * bearer token. Start calls Sign, which stamps the times and picks the key family from the
 * header's alg; SignWith then encodes both segments, signs them and joins the three parts. All of
 * them work on the one options object, so the times must be set before the payload is encoded.
 * Signer objects are made on first use and kept for later tokens.
 */
#include "jovHTTP_JWT_Client.h"

#include <typeinfo>

#include "DateTime.h"
#include "Exceptions.h"
#include "jovBase_Helpers.h"
#include "jovHTTP_JWT_Helpers.h"

namespace jov {

void TjovHTTP_JWT_Client_HS_Options::Assign(TPersistent* ASource) {
    if (auto* src = dynamic_cast<TjovHTTP_JWT_Client_HS_Options*>(ASource)) {
        Secret = src->Secret;
        return;
    }
    TPersistent::Assign(ASource);
}

TjovHTTP_JWT_Client_PrivateKey_Options::TjovHTTP_JWT_Client_PrivateKey_Options()
    : FPrivateKey(std::make_unique<TStringList>()) {}

void TjovHTTP_JWT_Client_PrivateKey_Options::Assign(TPersistent* ASource) {
    auto* src = dynamic_cast<TjovHTTP_JWT_Client_PrivateKey_Options*>(ASource);
    // dynamic_cast alone would also accept a sibling or derived key holder; the typeid test
    // demands the same class, so a key of one family is not copied into the options of another. A
    // null source stops at the first test and goes to the base class.
    if (src && typeid(*src) == typeid(*this)) {
        FPrivateKey->Assign(src->FPrivateKey.get());
        return;
    }
    TPersistent::Assign(ASource);
}

TjovHTTP_JWT_Client_Algorithms_Options::TjovHTTP_JWT_Client_Algorithms_Options()
    : FES(std::make_unique<TjovHTTP_JWT_Client_ES_Options>()),
      FHS(std::make_unique<TjovHTTP_JWT_Client_HS_Options>()),
      FRS(std::make_unique<TjovHTTP_JWT_Client_RS_Options>()) {}

// Only the contents are copied; the three option objects of this instance stay in place.
void TjovHTTP_JWT_Client_Algorithms_Options::Assign(TPersistent* ASource) {
    if (auto* src = dynamic_cast<TjovHTTP_JWT_Client_Algorithms_Options*>(ASource)) {
        FES->Assign(src->FES.get());
        FHS->Assign(src->FHS.get());
        FRS->Assign(src->FRS.get());
        return;
    }
    TPersistent::Assign(ASource);
}

TjovHTTP_JWT_Client_Options::TjovHTTP_JWT_Client_Options()
    : FAlgorithms(std::make_unique<TjovHTTP_JWT_Client_Algorithms_Options>()) {}

// Made on first use with its defaults, so alg is jwtNone and Sign gives an empty token until an
// algorithm is set.
TjovHTTP_JWTHeader& TjovHTTP_JWT_Client_Options::Header() {
    if (!FHeader) FHeader = std::make_unique<TjovHTTP_JWTHeader>();
    return *FHeader;
}

TjovHTTP_JWTPayload& TjovHTTP_JWT_Client_Options::Payload() {
    if (!FPayload) FPayload = std::make_unique<TjovHTTP_JWTPayload>();
    return *FPayload;
}

void TjovHTTP_JWT_Client_Options::Assign(TPersistent* ASource) {
    if (auto* src = dynamic_cast<TjovHTTP_JWT_Client_Options*>(ASource)) {
        // The accessors create what is still absent on either side, so a source whose header was
        // never touched passes on the default values. The payload's Assign leaves out Expiry, so
        // this object keeps its own lifetime.
        Header().Assign(&src->Header());
        Payload().Assign(&src->Payload());
        FAlgorithms->Assign(src->FAlgorithms.get());
        return;
    }
    TPersistent::Assign(ASource);
}

TjovHTTPComponentClient_JWT::TjovHTTPComponentClient_JWT(TComponent* AOwner)
    : TjovHTTPComponentClientAuthToken_Base(AOwner), FJWTOptions(std::make_unique<TjovHTTP_JWT_Client_Options>()) {}

TjovHTTPComponentClient_JWT::~TjovHTTPComponentClient_JWT() = default;

namespace {

// The helper gives the time as text; stoll turns it into the integer that iat and exp need.
int64_t UnixNow() { return std::stoll(DateTimeToUnixText(false, Now())); }

// Copies the bytes one for one, without any conversion, so the key is exactly what the string
// holds.
TNetBytes UTF8Bytes(const std::string& AText) { return TNetBytes(AText.begin(), AText.end()); }

} // namespace

std::string TjovHTTPComponentClient_JWT::Sign() {
    TjovHTTP_JWTPayload& payload = FJWTOptions->Payload();
    // With Expiry 3600 and a clock at 1000, iat becomes 1000 and exp 4600, replacing what the
    // caller had set. With 0 or less, the caller's own iat and exp stand.
    if (payload.Expiry > 0) {
        payload.iat = UnixNow();
        // A second reading, so exp - iat is Expiry, or one more when the second turns in between.
        payload.exp = UnixNow() + payload.Expiry;
    }
    switch (FJWTOptions->Header().alg) {
    case jwtHS256:
    case jwtHS384:
    case jwtHS512:
        return SignHS();
    case jwtRS256:
    case jwtRS384:
    case jwtRS512:
        return SignRS();
    case jwtES256:
    case jwtES384:
    case jwtES512:
        return SignES();
    // Reached with jwtNone; Start reports the empty result as an error.
    default:
        return {};
    }
}

std::string TjovHTTPComponentClient_JWT::SignHS() { return SignWith(TKeyKind::kHS); }
std::string TjovHTTPComponentClient_JWT::SignRS() { return SignWith(TKeyKind::kRS); }
std::string TjovHTTPComponentClient_JWT::SignES() { return SignWith(TKeyKind::kES); }

// AKind selects the key and the signer object, while the header's alg selects the digest size; the
// two must belong to the same family or the call throws.
std::string TjovHTTPComponentClient_JWT::SignWith(TKeyKind AKind) {
    TjovHTTP_JWT_Client_Algorithms_Options& algs = FJWTOptions->Algorithms();
    TjovHTTP_JWTHeader& header = FJWTOptions->Header();
    TjovHTTP_JWTPayload& payload = FJWTOptions->Payload();

    TNetBytes key;
    switch (AKind) {
    case TKeyKind::kHS:
        key = UTF8Bytes(algs.HS().Secret);
        break;
    case TKeyKind::kRS:
        key = UTF8Bytes(algs.RS().PrivateKey().Text());
        // The key is held as lines in a string list and handed to the signer as one text.
        break;
    case TKeyKind::kES:
        key = UTF8Bytes(algs.ES().PrivateKey().Text());
        break;
    }

    // Each segment is encoded once and used both for the signing input and for the result, so the
    // signature covers the same characters that the token carries.
    const std::string headerSegment = EncodeJWTSegment(header.JSONText());
    const std::string payloadSegment = EncodeJWTSegment(payload.JSONText());
    const TNetBytes input = BuildSigningInput(headerSegment, payloadSegment);

    // The digest size comes from the algorithm; the family must be this signer's own.
    const TjovHTTP_JWT_Algorithm alg = header.alg;
    // Whatever is not listed falls to 512, jwtNone included, but the family checks below throw
    // before the size is used for such a value.
    const int size = (alg == jwtHS256 || alg == jwtRS256 || alg == jwtES256)   ? 256
                     : (alg == jwtHS384 || alg == jwtRS384 || alg == jwtES384) ? 384
                                                                               : 512;
    TNetBytes signature;
    switch (AKind) {
    case TKeyKind::kHS:
        // Relies on the three algorithms of a family being neighbours in the enum. Sign calls with
        // a matching family; the check catches SignHS being called while alg names another one.
        if (alg < jwtHS256 || alg > jwtHS512) throw Exception("Unsupported signing algorithm!");
        if (!FJWTHMAC) FJWTHMAC = std::make_unique<TjovHTTP_JWT_HMAC>();
        signature = size == 256   ? FJWTHMAC->SignHMAC256(input, key)
                    : size == 384 ? FJWTHMAC->SignHMAC384(input, key)
                                  : FJWTHMAC->SignHMAC512(input, key);
        break;
    case TKeyKind::kRS:
        if (alg < jwtRS256 || alg > jwtRS512) throw Exception("Unsupported signing algorithm!");
        if (!FJWTRSA) FJWTRSA = std::make_unique<TjovHTTP_JWT_RSA>();
        signature = size == 256   ? FJWTRSA->SignRSA256(input, key)
                    : size == 384 ? FJWTRSA->SignRSA384(input, key)
                                  : FJWTRSA->SignRSA512(input, key);
        break;
    case TKeyKind::kES:
        if (alg < jwtES256 || alg > jwtES512) throw Exception("Unsupported signing algorithm!");
        if (!FJWTES) FJWTES = std::make_unique<TjovHTTP_JWT_ES>();
        signature = size == 256   ? FJWTES->SignES256(input, key)
                    : size == 384 ? FJWTES->SignES384(input, key)
                                  : FJWTES->SignES512(input, key);
        break;
    }
    // The signature is raw bytes, so it gets the same base64url form as the segments; the text
    // before the last dot equals the signing input.
    return headerSegment + "." + payloadSegment + "." + Base64ToBase64URL(BytesToBase64Text(signature));
}

// Each run ends in a token or an error report, unless something not derived from Exception is
// thrown, which passes on to the caller. DoAuthToken is inside the try as well, so an Exception
// raised while the token is being delivered is also reported as a JWT error.
void TjovHTTPComponentClient_JWT::Start() {
    try {
        const std::string token = Sign();
        if (!token.empty())
            DoAuthToken("Bearer", token, "");
        else
            DoAuthTokenError("JWT Error", "JWT Token cannot be empty.", "");
    } catch (const Exception& E) {
        DoAuthTokenError("JWT Error", E.Message(), "");
    }
}

} // namespace jov
