#include "jovNetAuthenticationDigest.h"

#include "Random.h"
#include "Text.h"
#include "jovNetFIPS.h"
#include "jovNetHashMessageDigest.h"

namespace jov {

namespace {

std::string H(const std::string& AText) {
    TOwned<TNetHashMessageDigest5> md5 = MakeOwned<TNetHashMessageDigest5>();
    return LowerCase(md5->HashStringAsHex(AText));
}

// The body is octets, hashed as they are sent (no text encoding in between).
std::string HBytes(const std::string& AOctets) {
    TOwned<TNetHashMessageDigest5> md5 = MakeOwned<TNetHashMessageDigest5>();
    return LowerCase(md5->HashBytesAsHex(TNetBytes(AOctets.begin(), AOctets.end())));
}

bool IsSupportedAlgorithm(const std::string& AAlgorithm) {
    return AAlgorithm.empty() || SameText(AAlgorithm, "MD5") || SameText(AAlgorithm, "MD5-sess");
}

bool HasItem(const TStringList& AList, const char* AName) {
    for (int i = 0; i < AList.Count(); ++i)
        if (SameText(AList.Strings(i), AName)) return true;
    return false;
}

// A quoted-string: quote and back-slash are escaped, so a value from the server cannot end the field.
std::string Quoted(const std::string& AValue) {
    std::string out = "\"";
    for (char c : AValue) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void SplitInto(const std::string& AText, char ASep, TStrings* ADest) {
    size_t start = 0;
    while (start <= AText.size()) {
        size_t end = AText.find(ASep, start);
        if (end == std::string::npos) end = AText.size();
        std::string item = Trim(std::string_view(AText).substr(start, end - start));
        if (!item.empty()) ADest->Add(item);
        start = end + 1;
    }
}

} // namespace

TNetDigestAuthentication::TNetDigestAuthentication()
    : FDomain(std::make_unique<TStringList>()), FQopOptions(std::make_unique<TStringList>()) {
    EnsureMD5Allowed();
}

void TNetDigestAuthentication::SetRequest(const std::string& AMethod, const std::string& AUri) {
    Method = AMethod;
    Uri = AUri;
}

std::string TNetDigestAuthentication::NewCNonce() {
    return LowerCase(BytesToHexText(RandomBytes(16)));
}

TNetAuthWhatsNext TNetDigestAuthentication::DecideNextStep() {
    if (FCurrentStep != 0) return wnDoRequest;
    // A server may offer several challenges (one per algorithm): the first this scheme can answer is
    // taken, and only a list of none it can answer is an error.
    const std::vector<std::string> challenges = ChallengesData("Digest");
    std::unique_ptr<TNetHeaderList> info;
    for (const std::string& challenge : challenges) {
        std::unique_ptr<TNetHeaderList> candidate = ParseAuthInfo(challenge);
        if (IsSupportedAlgorithm(candidate->Values("algorithm"))) {
            info = std::move(candidate);
            break;
        }
    }
    if (!info) {
        if (!challenges.empty())
            ENetInvalidAlgorithm::Toss(
                "Unsupported hash algorithm. This implementation supports only MD5 encoding.");
        info = ParseAuthInfo(std::string());
    }
    FDomain->Clear();
    FQopOptions->Clear();
    FRealm = info->Values("realm");
    std::string nonce = info->Values("nonce");
    if (nonce != FNonce) {
        FNonce = nonce;
        FNonceCount = 1;
    }
    SplitInto(info->Values("domain"), ' ', FDomain.get());
    FOpaque = info->Values("opaque");
    FStale = SameText(info->Values("stale"), "True");
    FAlgorithm = info->Values("algorithm");
    SplitInto(info->Values("qop"), ',', FQopOptions.get());
    if (FAlgorithm.empty()) FAlgorithm = "MD5";
    if (Username().empty()) return wnAskTheProgram;
    FCurrentStep = 1;
    return wnDoRequest;
}

std::string TNetDigestAuthentication::Authentication() {
    if (FCurrentStep != 1) return "Digest";
    if (FNonceCount < 1) FNonceCount = 1;
    const std::string cnonce = NewCNonce();
    std::string a1 = Username() + ":" + FRealm + ":" + Password();
    if (SameText(FAlgorithm, "MD5-sess")) a1 = H(a1) + ":" + FNonce + ":" + cnonce;
    std::string a2 = Method + ":" + Uri;
    std::string qop;
    // "auth" first where both are offered: the server accepts either, and "auth" needs no copy of
    // the body in memory.
    if (HasItem(*FQopOptions, "auth")) {
        qop = "auth";
    } else if (HasItem(*FQopOptions, "auth-int")) {
        qop = "auth-int";
        a2 += ":" + HBytes(EntityBody);
    }
    const std::string nc = IntToHex(static_cast<uint32_t>(FNonceCount), 8);
    const std::string middle = qop.empty() ? std::string() : nc + ":" + cnonce + ":" + qop + ":";
    const std::string response = H(H(a1) + ":" + FNonce + ":" + middle + H(a2));

    // RFC 7616 3.4: algorithm, qop and nc are tokens, the rest quoted strings.
    std::string value = "Digest username=" + Quoted(Username()) + ", realm=" + Quoted(FRealm) +
                        ", nonce=" + Quoted(FNonce) + ", algorithm=" + FAlgorithm + ", uri=" + Quoted(Uri);
    if (!qop.empty()) value += ", qop=" + qop + ", nc=" + nc + ", cnonce=" + Quoted(cnonce);
    value += ", response=" + Quoted(response);
    if (!FOpaque.empty()) value += ", opaque=" + Quoted(FOpaque);
    // Credentials and server values end up in a header line: a line break there would inject headers.
    CheckHeaderText(value, "Digest authorization");
    ++FNonceCount;
    FCurrentStep = 0;
    return value;
}

bool TNetDigestAuthentication::UsesEntityBody() const {
    return FCurrentStep == 1 && !HasItem(*FQopOptions, "auth") && HasItem(*FQopOptions, "auth-int");
}

void StartUpAuthenticationDigestUnit() {
    RegisterAuthScheme("Digest", AuthSchemeClass<TNetDigestAuthentication>());
}

void ShutDownAuthenticationDigestUnit() {
    UnregisterAuthScheme("Digest");
}

} // namespace jov
