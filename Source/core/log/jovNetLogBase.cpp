/*
 * Turns the octets passing through a connection into log calls, with the values of credential
 * headers masked first. Receive and Send run each block through the redactor of their direction, a
 * state machine that takes one character at a time and carries its state into the next block, then
 * hand the result to LogRecv or LogSend of the subclass. SetActive drives the subclass's Open and
 * Close, and traffic is logged only while FActive is true. FRedactLock guards both redactors and
 * is released before the subclass is called.
 */
#include "jovNetLogBase.h"

#include <array>

namespace jov {

namespace {

// Lower-case, because Filter lowers a name before comparing it. IsAuthorizationHeader picks the
// first two by index, so their places matter.
constexpr std::array<std::string_view, 4> CredentialHeaders = {"authorization", "proxy-authorization",
                                                               "cookie", "set-cookie"};

inline char LowerASCII(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// substr stops at the end of h, so a longer name cannot match: "cook" is a prefix of "cookie", but
// "cookie2" is not.
bool IsCredentialPrefix(const std::string& AName) {
    for (std::string_view h : CredentialHeaders)
        if (h.substr(0, AName.size()) == AName) return true;
    return false;
}

bool IsCredentialHeader(const std::string& AName) {
    for (std::string_view h : CredentialHeaders)
        if (h == AName) return true;
    return false;
}

bool IsAuthorizationHeader(const std::string& AName) {
    return AName == CredentialHeaders[0] || AName == CredentialHeaders[1];
}

// A scheme is a short token; a longer word is taken for the secret itself.
constexpr size_t MaxSchemeLength = 32;

} // namespace

// ---- TNetLogRedactor ----

std::string TNetLogRedactor::Filter(std::string_view AData) {
    std::string out;
    out.reserve(AData.size());
    for (char c : AData) {
        switch (FState) {
        case rsValue:
            // The value is dropped up to the end of its line; the line end itself is kept.
            if (c == '\r' || c == '\n') {
                out.push_back(c);
                // After a CR the LF is still to come: rsSkip copies it and only then starts a new
                // name.
                FState = c == '\n' ? rsName : rsSkip;
                FName.clear();
            }
            break;
        case rsSkip:
            out.push_back(c);
            if (c == '\n') {
                FState = rsName;
                FName.clear();
            }
            break;
        case rsScheme:
            // The word before the first blank of the value is the scheme; it is written only once that
            // blank shows it was one, so a value without a scheme never reaches the log.
            if (c == '\r' || c == '\n' || FName.size() > MaxSchemeLength) {
                // Reached when the value ends without a blank after its first word, or when that
                // word passes 32 characters. The held word is discarded, so "Authorization: abc"
                // is logged as "Authorization: ***".
                out += NetLogMaskedSecret;
                FState = rsValue;
                FName.clear();
                if (c == '\r' || c == '\n') {
                    out.push_back(c);
                    FState = c == '\n' ? rsName : rsSkip;
                }
            } else if (c == ' ' || c == '\t') {
                if (!FName.empty()) {
                    // Blanks before the word were swallowed, so one is put back: "Authorization:
                    // Bearer abc" becomes "Authorization: Bearer ***".
                    out += " " + FName + NetLogMaskedSecret;
                    FName.clear();
                    FState = rsValue;
                }
            } else {
                // Held back instead of written: a word cut off by the end of a block waits here
                // for the next one.
                FName.push_back(c);
            }
            break;
        case rsName:
            out.push_back(c);
            if (c == '\n') {
                FName.clear();
            } else if (c == ':' && IsCredentialHeader(FName)) {
                if (!KeepScheme) {
                    out += NetLogRedactedValue;
                    FState = rsValue;
                } else if (IsAuthorizationHeader(FName)) {
                    FState = rsScheme;
                    FName.clear();
                } else {
                    out += NetLogMaskedSecret;
                    FState = rsValue;
                }
            } else {
                FName.push_back(LowerASCII(c));
                // The first character that fits no credential name settles the line, and the rest
                // is copied without looking at it. The CR of an empty line takes this way too.
                if (!IsCredentialPrefix(FName)) FState = rsSkip;
            }
            break;
        }
    }
    return out;
}

void TNetLogRedactor::Reset() {
    FState = rsName;
    FName.clear();
}

std::string TNetLogRedactor::FilterText(std::string_view AText) {
    // A fresh redactor has KeepScheme off, so the whole value is replaced, scheme included.
    TNetLogRedactor redactor;
    return redactor.Filter(AText);
}

std::string NetLogReplaceCRLF(std::string_view AData) {
    std::string out;
    out.reserve(AData.size());
    for (size_t i = 0; i < AData.size(); ++i) {
        const char c = AData[i];
        if (c == '\r') {
            // The pair is tested first so that it gives one mark: "a\r\nb\rc\n" becomes
            // "a<EOL>b<CR>c<LF>". A pair split between two calls comes out as <CR> and <LF>.
            if (i + 1 < AData.size() && AData[i + 1] == '\n') {
                out += "<EOL>";
                ++i;
            } else {
                out += "<CR>";
            }
        } else if (c == '\n') {
            out += "<LF>";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// ---- TNetLogBase ----

void TNetLogBase::BeforeDestruction() {
    try {
        SetActive(false);
    } catch (...) {
        // Closing a file that cannot be closed must not stop the component from going.
    }
    TNetConnectionIntercept::BeforeDestruction();
}

void TNetLogBase::Loaded() {
    TNetConnectionIntercept::Loaded();
    if (FActive.load()) {
        // SetActive returns early when the value is unchanged, so the stored true has to be
        // cleared for Open to be called.
        FActive.store(false);
        SetActive(true);
    }
}

void TNetLogBase::SetActive(bool AValue) {
    if (InLoadingState() || InDesignState()) {
        FActive.store(AValue);
        return;
    }
    if (AValue == FActive.load()) return;
    if (AValue)
        Open();
    else
        Close();
    // Stored only after Open or Close has returned: if Open throws, the log stays inactive and a
    // later SetActive(true) tries again.
    FActive.store(AValue);
}

void TNetLogBase::Connect(TComponent* AConnection) {
    TNetConnectionIntercept::Connect(AConnection);
    {
        // A header left unfinished by the previous connection must not affect the first line of
        // this one.
        std::lock_guard<std::mutex> guard(FRedactLock);
        FRecvRedactor.Reset();
        FSendRedactor.Reset();
    }
    if (Active()) LogStatus(RSLogConnected);
}

void TNetLogBase::Disconnect() {
    // Closing the transport and ending the server's context both disconnect: one line per connection.
    if (Connection() == nullptr) return;
    if (Active()) LogStatus(RSLogDisconnected);
    TNetConnectionIntercept::Disconnect();
}

void TNetLogBase::Receive(TNetBytes& VBuffer) {
    // After the inner links, so the log shows the octets as the reader gets them.
    TNetConnectionIntercept::Receive(VBuffer);
    if (Active()) {
        const std::string_view data(reinterpret_cast<const char*>(VBuffer.data()), VBuffer.size());
        std::string text;
        {
            std::lock_guard<std::mutex> guard(FRedactLock);
            // Redaction comes before ReplaceCRLF is applied, because the redactor finds header
            // names by the line ends.
            FRecvRedactor.KeepScheme = KeepAuthScheme;
            text = FRecvRedactor.Filter(data);
        }
        LogRecv(Now(), text);
    }
}

void TNetLogBase::Send(TNetBytes& VBuffer) {
    // Logged before the inner links run, as they may change VBuffer; the log thus shows what the
    // sender handed in.
    if (Active()) {
        const std::string_view data(reinterpret_cast<const char*>(VBuffer.data()), VBuffer.size());
        std::string text;
        {
            std::lock_guard<std::mutex> guard(FRedactLock);
            FSendRedactor.KeepScheme = KeepAuthScheme;
            text = FSendRedactor.Filter(data);
        }
        LogSend(Now(), text);
    }
    TNetConnectionIntercept::Send(VBuffer);
}

std::string TNetLogBase::TimeText(TDateTime ATimeStamp) const {
    return LogTime ? DateTimeToStr(ATimeStamp) : std::string();
}

std::string TNetLogBase::DataText(std::string_view AData) const {
    return ReplaceCRLF ? NetLogReplaceCRLF(AData) : std::string(AData);
}

} // namespace jov
