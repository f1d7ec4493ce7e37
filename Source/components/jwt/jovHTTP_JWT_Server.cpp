/*
 * Takes a bearer token apart, picks verifier and key by the algorithm its header names, and
 * answers whether the token is accepted. Control runs from the request form of IsJWTTokenValid to
 * the token form, then to DoValidate for the signature and, only if that holds, to ValidatePayload
 * for the time claims. The options objects own their parts and copy values on Assign; the checks
 * read them on each call. The token form turns exceptions into false, while Validate lets them
 * through.
 */
#include "jovHTTP_JWT_Server.h"

#include "Unicode.h"

#include <typeinfo>
#include <vector>

#include "DateTime.h"
#include "Text.h"
#include "Unicode.h"
#include "jovBase_Helpers.h"
#include "jovHTTP_JWT_Helpers.h"
#include "jovJSON.h"
#include "jovWebSocket_Helpers.h"

namespace jov {

// ---- options ----

void TjovHTTP_JWT_Server_Algorithm_Options::Assign(TPersistent* ASource) {
    auto* src = dynamic_cast<TjovHTTP_JWT_Server_Algorithm_Options*>(ASource);
    // The cast alone would also accept a derived kind, such as the HS options, and copy only
    // Enabled from it; comparing the dynamic types leaves such a pair to the base class. A null
    // source fails the cast and goes there too.
    if (src && typeid(*src) == typeid(*this)) {
        Enabled = src->Enabled;
        return;
    }
    TPersistent::Assign(ASource);
}

void TjovHTTP_JWT_Server_HS_Options::Assign(TPersistent* ASource) {
    if (auto* src = dynamic_cast<TjovHTTP_JWT_Server_HS_Options*>(ASource)) {
        Enabled = src->Enabled;
        Secret = src->Secret;
        return;
    }
    TPersistent::Assign(ASource);
}

TjovHTTP_JWT_Server_PublicKey_Options::TjovHTTP_JWT_Server_PublicKey_Options()
    : FPublicKey(std::make_unique<TStringList>()) {}

void TjovHTTP_JWT_Server_PublicKey_Options::Assign(TPersistent* ASource) {
    auto* src = dynamic_cast<TjovHTTP_JWT_Server_PublicKey_Options*>(ASource);
    if (src && typeid(*src) == typeid(*this)) {
        Enabled = src->Enabled;
        // Copies the lines into the list this object already owns, so references handed out by
        // PublicKey() stay valid.
        FPublicKey->Assign(src->FPublicKey.get());
        return;
    }
    TPersistent::Assign(ASource);
}

std::string TjovHTTP_JWT_Server_PublicKey_Options::PublicKeyText() const {
    std::string text;
    // Entries "A" and "B" give "A", CR LF, "B", CR LF; an empty list gives an empty text. The text
    // is built anew on each call, and the RSA verifier compares it with the one it kept, so an
    // edited list takes effect at the next check.
    for (int i = 0; i < FPublicKey->Count(); ++i) {
        text += FPublicKey->Strings(i);
        text += "\r\n";
    }
    return text;
}

TjovHTTP_JWT_Server_Algorithms_Options::TjovHTTP_JWT_Server_Algorithms_Options()
    : FES(std::make_unique<TjovHTTP_JWT_Server_ES_Options>()),
      FHS(std::make_unique<TjovHTTP_JWT_Server_HS_Options>()),
      FRS(std::make_unique<TjovHTTP_JWT_Server_RS_Options>()) {}

void TjovHTTP_JWT_Server_Algorithms_Options::Assign(TPersistent* ASource) {
    if (auto* src = dynamic_cast<TjovHTTP_JWT_Server_Algorithms_Options*>(ASource)) {
        // Each part is assigned in place rather than replaced, so its own Assign decides what is
        // copied and references from ES(), HS() and RS() remain valid.
        FES->Assign(src->FES.get());
        FHS->Assign(src->FHS.get());
        FRS->Assign(src->FRS.get());
        return;
    }
    TPersistent::Assign(ASource);
}

void TjovHTTP_JWT_Server_Validations_Options::Assign(TPersistent* ASource) {
    if (auto* src = dynamic_cast<TjovHTTP_JWT_Server_Validations_Options*>(ASource)) {
        Expiration = src->Expiration;
        Issued = src->Issued;
        NotBefore = src->NotBefore;
        return;
    }
    TPersistent::Assign(ASource);
}

TjovHTTP_JWT_Server_Options::TjovHTTP_JWT_Server_Options()
    : FAlgorithms(std::make_unique<TjovHTTP_JWT_Server_Algorithms_Options>()),
      FValidations(std::make_unique<TjovHTTP_JWT_Server_Validations_Options>()) {}

void TjovHTTP_JWT_Server_Options::Assign(TPersistent* ASource) {
    if (auto* src = dynamic_cast<TjovHTTP_JWT_Server_Options*>(ASource)) {
        FAlgorithms->Assign(src->FAlgorithms.get());
        FValidations->Assign(src->FValidations.get());
        return;
    }
    TPersistent::Assign(ASource);
}

// ---- helpers ----

std::string DecodeJWTSegment(const std::string& ASegment) {
    // Segments are base64url; the plain Base64 decoder would misread "-" and "_".
    const TNetBytes bytes = Base64TextToBytes(ASegment);
    // Claims are UTF-8 JSON: the text is the octets themselves, with what is not UTF-8 made U+FFFD, so
    // that events and logs show the token's characters and never a broken sequence.
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string text;
    text.reserve(raw.size());
    // The loop has no step of its own: it relies on NextCodePoint to move pos forward. The result
    // can differ from the signed octets where these were not UTF-8, so it serves for reading
    // claims and never as input to a signature check.
    for (size_t pos = 0; pos < raw.size();)
        AppendUTF8(text, NextCodePoint(raw, pos));
    return text;
}

namespace {

enum class TFamily { kNone, kHS, kRS, kES };

// Groups the algorithms by the kind of key they need. A value outside the nine listed gives kNone,
// which DoValidate refuses.
TFamily FamilyOf(TjovHTTP_JWT_Algorithm AAlgorithm) {
    switch (AAlgorithm) {
    case jwtHS256:
    case jwtHS384:
    case jwtHS512:
        return TFamily::kHS;
    case jwtRS256:
    case jwtRS384:
    case jwtRS512:
        return TFamily::kRS;
    case jwtES256:
    case jwtES384:
    case jwtES512:
        return TFamily::kES;
    default:
        return TFamily::kNone;
    }
}

// -1, 0 or 1 as the claim's numeric value is below, equal to or above ANow. A value that is no number
// raises EConvertError.
int CompareClaim(const TJWTMember& AClaim, int64_t ANow) {
    int64_t whole = 0;
    // Whole numbers are compared as integers, which stays exact where a double would round, above
    // 2^53. A fraction takes the second path: with ANow 1700000000, "1700000000.5" gives 1, so as
    // "exp" it still passes and as "iat" it fails. Kind is not looked at, so a quoted number
    // counts as a number.
    if (TryStrToInt64(AClaim.Value, whole)) return whole < ANow ? -1 : whole > ANow ? 1 : 0;
    const double d = StrToFloat(AClaim.Value);
    const double now = static_cast<double>(ANow);
    return d < now ? -1 : d > now ? 1 : 0;
}

} // namespace

// ---- component ----

TjovHTTPComponentServer_JWT::TjovHTTPComponentServer_JWT(TComponent* AOwner)
    : TjovHTTPComponentServerAuthToken_Base(AOwner),
      FJWTOptions(std::make_unique<TjovHTTP_JWT_Server_Options>()) {}

TjovHTTPComponentServer_JWT::~TjovHTTPComponentServer_JWT() = default;

TjovHTTP_JWT_HMAC& TjovHTTPComponentServer_JWT::JWTHMAC() {
    // Threads that arrive together wait until one of them has built the object. If building it
    // throws, the flag stays unset and the next call tries again.
    std::call_once(FHMACOnce, [this] { FJWTHMAC = MakeOwned<TjovHTTP_JWT_HMAC>(); });
    return *FJWTHMAC;
}

TjovHTTP_JWT_RSA& TjovHTTPComponentServer_JWT::JWTRSA() {
    std::call_once(FRSAOnce, [this] { FJWTRSA = MakeOwned<TjovHTTP_JWT_RSA>(); });
    return *FJWTRSA;
}

TjovHTTP_JWT_ES& TjovHTTPComponentServer_JWT::JWTES() {
    std::call_once(FESOnce, [this] { FJWTES = MakeOwned<TjovHTTP_JWT_ES>(); });
    return *FJWTES;
}

int64_t TjovHTTPComponentServer_JWT::CurrentUnixTime() {
    // The false argument marks Now() as local time, so that it is converted to the UTC seconds the
    // claims are written in.
    return DateTimeToUnix(Now(), false);
}

bool TjovHTTPComponentServer_JWT::IsJWTTokenValid(TjovWSConnection* aConnection, TStringList* aHeaders) {
    bool cancel = false;
    // Runs before the header lines are looked at, so a handler can admit a request that has no
    // token, and it must expect aHeaders to be null. Cancel means the opposite in the token form,
    // where it refuses.
    if (OnJWTBeforeRequest) {
        OnJWTBeforeRequest(this, aConnection, aHeaders, cancel);
        // The application admits the request itself.
        if (cancel) return true;
    }
    if (!aHeaders || !HasAuthorizationHeader(*aHeaders)) return false;
    const std::string token = GetBearerToken(*aHeaders);
    if (token.empty()) return false;
    return IsJWTTokenValid(aConnection, token);
}

bool TjovHTTPComponentServer_JWT::IsJWTTokenValid(TjovWSConnection* aConnection, const std::string& aToken) {
    bool valid = false;
    // A failing handler is reported like any other failure: the caller only ever sees the answer.
    auto report = [&](const std::exception& E) {
        if (OnJWTException) OnJWTException(this, aConnection, E);
        return false;
    };
    try {
        if (OnJWTBeforeValidateToken) {
            bool cancel = false;
            OnJWTBeforeValidateToken(this, aConnection, aToken, cancel);
            if (cancel) return false;
        }
        std::string header, payload, error;
        bool result = DoValidate(aConnection, aToken, header, payload, error);
        // DoValidate names its other refusals in the error text, so false with no text means that
        // the signature did not match.
        if (!result && error.empty()) error = "Invalid signature";
        if (result) result = ValidatePayload(payload, error);
        valid = result;
        // The handler gets valid by reference and has the last word: what it leaves there is
        // returned, even true after a failed check. It is not called when the token was cancelled
        // above or a check threw.
        if (OnJWTAfterValidateToken)
            OnJWTAfterValidateToken(this, aConnection, aToken, header, payload, error, valid);
        return valid;
    } catch (const std::exception& E) {
        return report(E);
    } catch (...) {
        return report(Exception("Unknown exception"));
    }
}

bool TjovHTTPComponentServer_JWT::Validate(const std::string& aJWT, std::string& aHeader,
                                           std::string& aPayload, std::string& aError) {
    aError.clear();
    // With no connection to pass on, the signature event gets a null one. A mere mismatch leaves
    // aError empty here, because "Invalid signature" is filled in by the token form.
    return DoValidate(nullptr, aJWT, aHeader, aPayload, aError);
}

bool TjovHTTPComponentServer_JWT::DoValidate(TjovWSConnection* aConnection, const std::string& aJWT,
                                             std::string& aHeader, std::string& aPayload,
                                             std::string& aError) {
    TStringList parts;
    parts.Delimiter = '.';
    parts.SetDelimitedText(aJWT);
    // A token is header, payload and signature: "a.b" gives two parts and raises. The encoded
    // segments are kept beside the decoded texts because a JWT signature covers the encoded form.
    if (parts.Count() != 3) throw Exception("JWT is invalid, cannot be splitted.");
    const std::string headerSegment = parts.Strings(0);
    const std::string payloadSegment = parts.Strings(1);
    const std::string signatureSegment = parts.Strings(2);
    const std::string header = DecodeJWTSegment(headerSegment);
    const std::string payload = DecodeJWTSegment(payloadSegment);

    // The header is read before any signature is checked, as one JSON object or not at all: a header
    // read in part could hide the parameter that changes its meaning.
    std::vector<TJWTMember> members;
    if (!ReadJWTObject(header, members)) {
        aError += "Invalid JWT header";
        // Both texts are handed out on refusals too, so that the event after validation can show
        // what was turned down. The paths that throw leave them as the caller passed them.
        aHeader = header;
        aPayload = payload;
        return false;
    }
    // A missing "alg", or one that is not a string, leaves jwtNone and raises below, so an
    // unsigned token is never taken as valid.
    TjovHTTP_JWT_Algorithm alg = jwtNone;
    if (const TJWTMember* node = FindJWTMember(members, "alg"); node && node->Kind == TJWTMember::kString)
        alg = TextToJWTAlgorithm(node->Value);
    if (alg == jwtNone) throw Exception("JWT cannot be validated");
    // Extensions named critical must be understood by whoever accepts the token; this component
    // understands none, and a "crit" that is not a list of names is no valid header.
    if (const TJWTMember* crit = FindJWTMember(members, "crit")) {
        aError += crit->Names ? "Critical header extension not supported" : "Invalid crit header";
        aHeader = header;
        aPayload = payload;
        return false;
    }

    const TjovHTTP_JWT_Server_Algorithms_Options& algs = FJWTOptions->Algorithms();
    const TFamily family = FamilyOf(alg);
    bool result = false;
    std::string key;
    bool enabled = false;
    // The token only names the family; the key comes from that family's own options, so the
    // configured RS public key is not used as an HS secret. A disabled family leaves result false,
    // and neither the event nor a verifier runs.
    switch (family) {
    case TFamily::kHS:
        enabled = algs.HS().Enabled;
        if (!enabled) aError += "HS Algorithm not supported";
        key = algs.HS().Secret;
        break;
    case TFamily::kRS:
        enabled = algs.RS().Enabled;
        if (!enabled) aError += "RS Algorithm not supported";
        key = algs.RS().PublicKeyText();
        break;
    case TFamily::kES:
        enabled = algs.ES().Enabled;
        if (!enabled) aError += "ES Algorithm not supported";
        key = algs.ES().PublicKeyText();
        break;
    case TFamily::kNone:
        throw Exception("JWT cannot be validated");
    }

    if (enabled) {
        // The handler may replace key, for instance to choose one by a header member. Header and
        // payload are still unverified at this point, so it must not rely on what they claim.
        if (OnJWTBeforeValidateSignature)
            OnJWTBeforeValidateSignature(this, aConnection, header, payload, key);
        // A second switch, because the verifier must see the key as the event left it. Each
        // verifier gets the exact algorithm, not just the family, since the variants differ in
        // their hash.
        switch (family) {
        case TFamily::kHS: {
            TjovHTTP_JWT_HMAC& v = JWTHMAC();
            if (alg == jwtHS256)
                result = v.ValidateHMAC256(headerSegment, payloadSegment, signatureSegment, key);
            else if (alg == jwtHS384)
                result = v.ValidateHMAC384(headerSegment, payloadSegment, signatureSegment, key);
            else if (alg == jwtHS512)
                result = v.ValidateHMAC512(headerSegment, payloadSegment, signatureSegment, key);
            else
                throw Exception("Invalid JWT [HMAC] Algorithm");
            break;
        }
        case TFamily::kRS: {
            TjovHTTP_JWT_RSA& v = JWTRSA();
            if (alg == jwtRS256)
                result = v.ValidateRSA256(headerSegment, payloadSegment, signatureSegment, key);
            else if (alg == jwtRS384)
                result = v.ValidateRSA384(headerSegment, payloadSegment, signatureSegment, key);
            else if (alg == jwtRS512)
                result = v.ValidateRSA512(headerSegment, payloadSegment, signatureSegment, key);
            else
                throw Exception("Invalid JWT [RSA] Algorithm");
            break;
        }
        case TFamily::kES: {
            TjovHTTP_JWT_ES& v = JWTES();
            if (alg == jwtES256)
                result = v.ValidateES256(headerSegment, payloadSegment, signatureSegment, key);
            else if (alg == jwtES384)
                result = v.ValidateES384(headerSegment, payloadSegment, signatureSegment, key);
            else if (alg == jwtES512)
                result = v.ValidateES512(headerSegment, payloadSegment, signatureSegment, key);
            else
                throw Exception("Invalid JWT [ES] Algorithm");
            break;
        }
        case TFamily::kNone:
            break;
        }
    }
    aHeader = header;
    aPayload = payload;
    return result;
}

bool TjovHTTPComponentServer_JWT::ValidatePayload(const std::string& aPayload, std::string& aError) {
    const TjovHTTP_JWT_Server_Validations_Options& checks = FJWTOptions->Validations();
    // A claims set is one JSON object with unique names; anything else is refused, so no time check is
    // ever skipped because a lenient read missed its claim.
    std::vector<TJWTMember> claims;
    if (!ReadJWTObject(aPayload, claims)) {
        aError += "Invalid JWT payload. ";
        return false;
    }
    const int64_t now = CurrentUnixTime();
    // A failed check does not end the method, so aError can collect several texts, such as
    // "Invalid iat value. Invalid exp value. ". A claim that is absent passes its check; one that
    // is present but no number raises out of CompareClaim.
    bool result = true;
    // iat and nbf pass up to and including now; exp only while now is before it.
    if (checks.Issued)
        if (const TJWTMember* iat = FindJWTMember(claims, "iat"); iat && CompareClaim(*iat, now) > 0) {
            aError += "Invalid iat value. ";
            result = false;
        }
    if (checks.NotBefore)
        if (const TJWTMember* nbf = FindJWTMember(claims, "nbf"); nbf && CompareClaim(*nbf, now) > 0) {
            aError += "Invalid nbf value. ";
            result = false;
        }
    // With now at 1000, an "exp" of 1000 fails and 1001 passes, while an "iat" or "nbf" of 1000
    // passes and 1001 fails. No allowance is made for clocks that differ.
    if (checks.Expiration)
        if (const TJWTMember* exp = FindJWTMember(claims, "exp"); exp && CompareClaim(*exp, now) <= 0) {
            aError += "Invalid exp value. ";
            result = false;
        }
    return result;
}

} // namespace jov
