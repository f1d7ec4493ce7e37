/*
 * Builds the JSON text of a token's header or payload and packs such text into the token's
 * segments. GetJSONText drives the work: the virtual WriteClaims empties the document and puts the
 * standard claims in, the free pairs go on top, and the document gives its compact text. The
 * document is filled anew on each call, while the free pairs stay until ClearKeyValues.
 * EncodeJWTSegment and BuildSigningInput then turn two such texts into the bytes a signature
 * covers.
 */
#include "jovHTTP_JWT_Classes.h"

#include <array>
#include <charconv>

#include "Unicode.h"
#include "jovBase_Helpers.h"
#include "jovHTTP_JWT_Helpers.h"

namespace jov {

namespace {
// Indexed by the enum's ordinal, so the order must follow TjovHTTP_JWT_Algorithm: jwtRS256 is 4
// and "RS256" stands at index 4. Slot 0 is a filler for jwtNone.
constexpr std::array<const char*, 10> kAlgorithmNames = {"",      "HS256", "HS384", "HS512", "RS256",
                                                         "RS384", "RS512", "ES256", "ES384", "ES512"};
}

void JWTAlgorithmToText(TjovHTTP_JWT_Algorithm AAlgorithm, std::string& AText) {
    const size_t i = static_cast<size_t>(AAlgorithm);
    // The bounds check also leaves AText alone for a number cast to the enum from beyond its last
    // value.
    if (AAlgorithm != jwtNone && i < kAlgorithmNames.size()) AText = kAlgorithmNames[i];
}

std::string JWTAlgorithmToText(TjovHTTP_JWT_Algorithm AAlgorithm) {
    std::string s;
    JWTAlgorithmToText(AAlgorithm, s);
    return s;
}

TjovHTTP_JWT_Algorithm TextToJWTAlgorithm(std::string_view AText) {
    // Starts at 1 so that the filler in slot 0 takes no part in the match.
    for (size_t i = 1; i < kAlgorithmNames.size(); ++i)
        if (AText == kAlgorithmNames[i]) return static_cast<TjovHTTP_JWT_Algorithm>(i);
    return jwtNone;
}

// ---- claims ------------------------------------------------------------------------------------------

TjovJSON& TjovHTTP_JWTBase_JSON::JSON() {
    // Made without an owner, so the document lives through this reference and is reused by later
    // calls.
    if (!FJSON) FJSON = TjovJSON::Create(nullptr);
    return *FJSON;
}

TStringList& TjovHTTP_JWTBase_JSON::KeyValues() {
    if (!FKeyValue) FKeyValue = std::make_unique<TStringList>();
    return *FKeyValue;
}

void TjovHTTP_JWTBase_JSON::AddKeyValue(const std::string& AName, const std::string& AValue) {
    // The value may hold more "=" signs, because GetJSONText splits the line at the first one; the
    // name must hold none.
    KeyValues().Add(AName + "=" + AValue);
}

void TjovHTTP_JWTBase_JSON::AddKeyValue(const std::string& AName, bool AValue) {
    KeyValues().Add(AName + (AValue ? "=true" : "=false"));
}

void TjovHTTP_JWTBase_JSON::ClearKeyValues() {
    if (FKeyValue) FKeyValue->Clear();
}

void TjovHTTP_JWTBase_JSON::WriteClaims() {
    // Overrides call this before adding claims; without it a claim emptied since the last call,
    // such as kid, would still be in the text.
    JSON().Clear();
}

namespace {
// The item AddPair made or replaced takes the new kind, so a free pair that replaces a claim of another
// kind is written as what it now holds.
void SetKind(const IjovObjectJSONRef& AItem, TjovJSONtype AType) {
    if (!AItem) return;
    AItem->SetJSONType(AType);
    // The quoting flag belongs to the concrete class and not to the interface, hence the cast.
    if (auto item = std::dynamic_pointer_cast<TjovObjectJSON>(AItem)) item->SetQuoted(true);
}

// True only when the whole text is a number that fits: "-5" passes, while "12a", "1.5", "+5" and a
// 20-digit number do not. AValue may be changed on failure too ("12a" leaves 12), so use it only
// after true.
bool ReadInt64(const std::string& AText, int64_t& AValue) {
    const char* b = AText.data();
    const char* e = b + AText.size();
    auto [p, ec] = std::from_chars(b, e, AValue);
    return !AText.empty() && ec == std::errc() && p == e;
}
} // namespace

void TjovHTTP_JWTBase_JSON::AddStringClaim(const std::string& AName, const std::string& AValue) {
    // Escaped here because the document adds names and values unescaped while its EscapeStrings is
    // at the default of false.
    SetKind(JSON().AddPair(AName, EscapeJSONString(AValue)), jovJSONString);
}

std::string TjovHTTP_JWTBase_JSON::GetJSONText() {
    // Must come before the free pairs, since it clears the document. A pair added later under a
    // standard name replaces that claim: "exp=5" overrides the payload's exp.
    WriteClaims();
    TjovJSON& doc = JSON();
    if (FKeyValue) {
        for (int i = 0; i < FKeyValue->Count(); ++i) {
            const std::string line = FKeyValue->Strings(i);
            // "a=b=c" gives the name "a" and the value "b=c"; a line without "=" is all name, with
            // an empty string as its value.
            const size_t eq = line.find('=');
            // The name reaches the text as it stands, so it is escaped like every value.
            const std::string name = EscapeJSONString(line.substr(0, eq));
            const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
            int64_t number = 0;
            // The match is exact, so "True" ends up as a string. A number is written from its
            // parsed value, so "007" comes out as 7.
            if (value == "true" || value == "false")
                SetKind(doc.AddPair(name, value == "true"), jovJSONBoolean);
            else if (ReadInt64(value, number))
                SetKind(doc.AddPair(name, number), jovJSONNumber);
            else
                SetKind(doc.AddPair(name, EscapeJSONString(value)), jovJSONString);
        }
    }
    return doc.GetText();
}

void TjovHTTP_JWTHeader::WriteClaims() {
    TjovHTTP_JWTBase_JSON::WriteClaims();
    std::string name;
    // jwtNone leaves name empty, and alg is then written as an empty string; unlike kid, alg and
    // typ are never left out.
    JWTAlgorithmToText(alg, name);
    AddStringClaim("alg", name);
    AddStringClaim("typ", typ);
    if (!kid.empty()) AddStringClaim("kid", kid);
}

void TjovHTTP_JWTHeader::Assign(TPersistent* ASource) {
    if (auto* h = dynamic_cast<TjovHTTP_JWTHeader*>(ASource)) {
        alg = h->alg;
        typ = h->typ;
        kid = h->kid;
        return;
    }
    TjovHTTP_JWTBase_JSON::Assign(ASource);
}

void TjovHTTP_JWTPayload::WriteClaims() {
    TjovHTTP_JWTBase_JSON::WriteClaims();
    // The document keeps insertion order, so the order of these two lists is the order of the
    // claims in the text.
    for (auto [name, value] : {std::pair<const char*, const std::string*>{"iss", &iss},
                               {"sub", &sub},
                               {"aud", &aud},
                               {"jti", &jti}})
        if (!value->empty()) AddStringClaim(name, *value);
    for (auto [name, value] : {std::pair<const char*, int64_t>{"iat", iat}, {"exp", exp}, {"nbf", nbf}})
        if (value > 0) SetKind(JSON().AddPair(name, value), jovJSONNumber);
}

void TjovHTTP_JWTPayload::Assign(TPersistent* ASource) {
    if (auto* p = dynamic_cast<TjovHTTP_JWTPayload*>(ASource)) {
        aud = p->aud;
        iss = p->iss;
        sub = p->sub;
        jti = p->jti;
        exp = p->exp;
        iat = p->iat;
        nbf = p->nbf;
        return;
    }
    TjovHTTP_JWTBase_JSON::Assign(ASource);
}

// ---- segments ----------------------------------------------------------------------------------------

std::string EncodeJWTSegment(std::string_view AJSONText) {
    // The JSON text's own UTF-8 octets (RFC 7519), in base64url without padding (RFC 7515), so standard
    // peers read the same characters.
    return Base64ToBase64URL(BytesToBase64Text(TNetBytes(AJSONText.begin(), AJSONText.end())));
}

// The segments must be the very strings that go into the token: "ab" and "cd" give the five bytes
// "ab.cd".
TNetBytes BuildSigningInput(std::string_view AHeaderSegment, std::string_view APayloadSegment) {
    TNetBytes r;
    r.reserve(AHeaderSegment.size() + 1 + APayloadSegment.size());
    r.insert(r.end(), AHeaderSegment.begin(), AHeaderSegment.end());
    r.push_back('.');
    r.insert(r.end(), APayloadSegment.begin(), APayloadSegment.end());
    return r;
}

} // namespace jov
