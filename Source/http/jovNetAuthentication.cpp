/*
 * Turns the challenges of an HTTP server into credentials and keeps the table of known schemes.
 * The stored header lines are split into single challenges, filtered by scheme name and parsed
 * into name=value pairs, from which the Basic scheme takes its realm and character set.
 * DecideNextStep should run before Authentication, which encodes the credentials with the
 * character set found there. The table is shared by all threads and guarded by one mutex, with
 * scheme names compared without regard to case.
 */
#include "jovNetAuthentication.h"

#include <algorithm>
#include <mutex>

#include "Text.h"
#include "jovNetCoderMIME.h"
#include "jovNetGlobalProtocols.h"

namespace jov {

// ---- Base ----------------------------------------------------------------------------------------------

TNetAuthentication::TNetAuthentication()
    : FParams(std::make_unique<TNetHeaderList>(QuoteHTTP)),
      FAuthParams(std::make_unique<TNetHeaderList>(QuoteHTTP)) {}

TNetAuthentication::~TNetAuthentication() = default;

void TNetAuthentication::SetAuthParams(TStrings* AValue) {
    // Earlier challenges are always discarded, so a null AValue leaves none.
    FAuthParams->Clear();
    // Line by line: a header list would read a plain list's lines as name=value pairs.
    if (AValue != nullptr)
        for (int i = 0; i < AValue->Count(); ++i)
            FAuthParams->Add(AValue->Strings(i));
}

// User name and password live in FParams beside the other parameters, under fixed names.
std::string TNetAuthentication::Username() const {
    return FParams->Values("Username");
}
void TNetAuthentication::SetUsername(const std::string& AValue) {
    FParams->SetValue("Username", AValue);
}
std::string TNetAuthentication::Password() const {
    return FParams->Values("Password");
}
void TNetAuthentication::SetPassword(const std::string& AValue) {
    FParams->SetValue("Password", AValue);
}

void TNetAuthentication::SetAuthParam(const std::string& AName, const std::string& AValue) {
    // The overridden setters split or check what they are given.
    if (SameText(AName, "Username"))
        SetUsername(AValue);
    else if (SameText(AName, "Password"))
        SetPassword(AValue);
    else
        FParams->SetValue(AName, AValue);
}

namespace {

// Blanks, commas, quotes and "=" are not token characters, so a scan over a token stops at each of
// them.
bool IsTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One header value may hold several challenges (RFC 9110 11.6.1): outside quoted strings, a comma
// followed by a token and a blank, where no "=" follows, starts the next one.
std::vector<std::string> SplitChallenges(const std::string& ALine) {
    std::vector<std::string> result;
    // Start of the challenge being collected. In Basic realm="a, b", charset=x, NTLM abc the first
    // comma is quoted, the second is followed by charset and "=", and only the third is followed
    // by a token and a blank, so the line splits just before NTLM.
    size_t start = 0;
    bool quoted = false;
    const size_t n = ALine.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = ALine[i];
        if (quoted) {
            // The escaped character is skipped, so \" does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        if (c != ',') continue;
        size_t j = i + 1;
        while (j < n && (ALine[j] == ' ' || ALine[j] == '\t'))
            ++j;
        size_t k = j;
        while (k < n && IsTokenChar(ALine[k]))
            ++k;
        // No token, or one that runs straight into "=" such as charset=x, means the current
        // challenge goes on.
        if (k == j || k >= n || (ALine[k] != ' ' && ALine[k] != '\t')) continue;
        size_t m = k;
        while (m < n && (ALine[m] == ' ' || ALine[m] == '\t'))
            ++m;
        // Blanks are tolerated before "=", so realm = "x" is still a parameter and not a scheme
        // named realm.
        if (m < n && ALine[m] == '=') continue;
        // The separating comma is left out, and the next challenge begins at its scheme name.
        result.push_back(Trim(std::string_view(ALine).substr(start, i - start)));
        start = j;
    }
    result.push_back(Trim(std::string_view(ALine).substr(start)));
    return result;
}

} // namespace

std::vector<std::string> TNetAuthentication::ChallengesData(const std::string& AScheme) {
    std::vector<std::string> result;
    for (int i = 0; i < FAuthParams->Count(); ++i) {
        for (const std::string& challenge : SplitChallenges(FAuthParams->Strings(i))) {
            if (!StartsText(AScheme, challenge)) continue;
            // The scheme name is a whole word: "NTLMX" is no "NTLM" challenge.
            if (challenge.size() > AScheme.size() && challenge[AScheme.size()] != ' ' &&
                challenge[AScheme.size()] != '\t')
                continue;
            // Basic realm="x" yields realm="x", while a bare NTLM yields an empty string. An empty
            // entry therefore means that the scheme was offered without data.
            size_t sp = challenge.find_first_of(" \t");
            result.push_back(sp == std::string::npos ? std::string() : challenge.substr(sp + 1));
        }
    }
    return result;
}

// Gives an empty string both when the scheme is absent and when its first challenge has no data. A
// caller that must tell these apart needs ChallengesData.
std::string TNetAuthentication::ChallengeData(const std::string& AScheme) {
    std::vector<std::string> all = ChallengesData(AScheme);
    return all.empty() ? std::string() : all.front();
}

// Each turn takes one pair off the front of rest, so the loop ends. For realm="a\"b, c",
// charset=UTF-8 it adds realm=a"b, c and then charset=UTF-8: the quotes go, the escaped quote and
// the inner comma stay.
void ParseAuthParams(const std::string& AText, TStrings* ADest) {
    std::string rest = TrimLeft(AText);
    while (!rest.empty()) {
        size_t eq = rest.find('=');
        std::string name = Trim(rest.substr(0, eq));
        std::string value;
        if (eq == std::string::npos) {
            rest.clear();
        } else {
            rest = TrimLeft(rest.substr(eq + 1));
            if (!rest.empty() && rest[0] == '"') {
                // A quoted string: a back-slash keeps the character after it.
                size_t i = 1;
                for (; i < rest.size(); ++i) {
                    // A back-slash that is the very last character has nothing to protect and is
                    // kept as it is.
                    if (rest[i] == '\\' && i + 1 < rest.size()) {
                        value += rest[++i];
                    } else if (rest[i] == '"') {
                        break;
                    } else {
                        value += rest[i];
                    }
                }
                // i stands on the closing quote, or at the end of the text when that quote is
                // missing, hence the limit. Anything between the quote and the next comma is
                // discarded.
                size_t comma = rest.find(',', std::min(i + 1, rest.size()));
                rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
            } else {
                size_t comma = rest.find(',');
                value = Trim(rest.substr(0, comma));
                rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
            }
        }
        // The name was cut at the first "=", so it holds none itself, and a value containing "="
        // stays whole. A pair without a name is dropped.
        if (!name.empty()) ADest->Add(name + "=" + value);
        rest = TrimLeft(rest);
    }
}

std::unique_ptr<TNetHeaderList> TNetAuthentication::ParseAuthInfo(const std::string& AData) {
    auto list = std::make_unique<TNetHeaderList>(QuoteHTTP);
    // Has to match the "=" that ParseAuthParams writes between name and value, or lookups by name
    // would not find the pairs.
    list->NameValueSeparator = "=";
    list->UnfoldLines = false;
    list->FoldLines = false;
    ParseAuthParams(AData, list.get());
    return list;
}

std::unique_ptr<TNetHeaderList> TNetAuthentication::ReadAuthInfo(const std::string& AScheme) {
    return ParseAuthInfo(ChallengeData(AScheme));
}

// ---- Basic ---------------------------------------------------------------------------------------------

TNetAuthWhatsNext TNetBasicAuthentication::DecideNextStep() {
    std::unique_ptr<TNetHeaderList> info = ReadAuthInfo("Basic");
    Realm = info->Values("realm");
    CharSet = info->Values("charset");
    // Other spellings of the parameter are tried in this order, and the first that is not empty
    // wins.
    for (const char* alt : {"accept-charset", "encoding", "enc"})
        if (CharSet.empty()) CharSet = info->Values(alt);
    if (CharSet.empty()) CharSet = "ISO-8859-1";
    // The step never advances: the client's retry limit ends a loop of wrong credentials.
    if (FCurrentStep != 0) return wnFail;
    // Only the user name decides: an empty password is sent as it is.
    return Username().empty() ? wnAskTheProgram : wnDoRequest;
}

std::string TNetBasicAuthentication::Authentication() {
    // CharSet is empty here only if DecideNextStep has not filled it. The character set decides
    // the bytes: é is one byte in ISO-8859-1 and two in UTF-8. For user and pass the text
    // user:pass becomes Basic dXNlcjpwYXNz.
    INetTextEncodingPtr enc = CharSet.empty() ? Shared8BitEncoding() : EncodingForCharset(CharSet);
    return "Basic " + TNetEncoderMIME::EncodeBytes(enc->GetBytes(Username() + ":" + Password()));
}

// ---- Registry ------------------------------------------------------------------------------------------

namespace {

struct TAuthSchemeEntry {
    std::string Name;
    TNetAuthenticationClass Class;
};

// Guards GSchemes; the functions below that touch the table take it themselves.
std::mutex GSchemeLock;
std::vector<TAuthSchemeEntry> GSchemes;

// Expects GSchemeLock to be held, and the iterator is good only while it stays held. Gives end()
// for an unknown name.
std::vector<TAuthSchemeEntry>::iterator FindEntry(const std::string& AName) {
    return std::find_if(GSchemes.begin(), GSchemes.end(),
                        [&](const TAuthSchemeEntry& e) { return SameText(e.Name, AName); });
}

TNetHeaderAuthentication* MakeBasicForHeaders() {
    return New<TNetBasicAuthentication>();
}

} // namespace

void RegisterAuthScheme(const std::string& AName, TNetAuthenticationClass AClass) {
    std::lock_guard guard(GSchemeLock);
    auto it = FindEntry(AName);
    // Replacing keeps each name in the table once, so a lookup or a removal deals with one entry
    // at most. The spelling first registered stays.
    if (it != GSchemes.end())
        it->Class = AClass;
    else
        GSchemes.push_back({AName, AClass});
}

void UnregisterAuthScheme(const std::string& AName) {
    std::lock_guard guard(GSchemeLock);
    auto it = FindEntry(AName);
    if (it != GSchemes.end()) GSchemes.erase(it);
}

TNetAuthenticationClass FindAuthScheme(const std::string& AName) {
    std::lock_guard guard(GSchemeLock);
    auto it = FindEntry(AName);
    return it == GSchemes.end() ? nullptr : it->Class;
}

// Returns copies in order of registration, so the caller can walk them without the lock.
std::vector<std::string> RegisteredAuthSchemes() {
    std::lock_guard guard(GSchemeLock);
    std::vector<std::string> names;
    for (const TAuthSchemeEntry& e : GSchemes)
        names.push_back(e.Name);
    return names;
}

// Basic is made known twice, in the table for lookups by name and as the factory for header
// authentication. A second call just sets the same entries again.
void StartUpAuthenticationUnit() {
    RegisterAuthScheme("Basic", AuthSchemeClass<TNetBasicAuthentication>());
    SetBasicAuthenticationFactory(&MakeBasicForHeaders);
}

void ShutDownAuthenticationUnit() {
    SetBasicAuthenticationFactory(nullptr);
    UnregisterAuthScheme("Basic");
    // Taken only now because UnregisterAuthScheme locks the same mutex, and a std::mutex must not
    // be locked twice by one thread.
    std::lock_guard guard(GSchemeLock);
    GSchemes.clear();
    // Clearing keeps the vector's storage, so this asks for it to be given back as well.
    GSchemes.shrink_to_fit();
}

} // namespace jov
