#include "jovNetConnectThroughHttpProxy.h"

#include <string_view>

#include "StringList.h"
#include "Text.h"
#include "jovNetCoderMIME.h"
#include "jovNetHeaderList.h"
#include "jovNetIOHandler.h"

namespace jov {

namespace {

// The code after the first space of the status line; False when no number stands there.
bool StatusCodeOf(const std::string& AStatusLine, int& VCode) {
    const size_t first = AStatusLine.find(' ');
    if (first == std::string::npos) return false;
    size_t end = AStatusLine.find(' ', first + 1);
    if (end == std::string::npos) end = AStatusLine.size();
    const std::string text = AStatusLine.substr(first + 1, end - first - 1);
    if (text.empty() || text.size() > 3) return false;
    int code = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        code = code * 10 + (c - '0');
    }
    VCode = code;
    return true;
}

// A Content-Length of digits only; -1 for anything else.
int64_t ContentLengthOf(const std::string& AText) {
    const std::string text = Trim(AText);
    if (text.empty() || text.size() > 18) return -1;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool IsClose(const std::string& AValue) {
    return SameText(Trim(AValue), "close");
}

bool IsTokenChar(char AChar) {
    return (AChar >= '0' && AChar <= '9') || (AChar >= 'a' && AChar <= 'z') ||
           (AChar >= 'A' && AChar <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(AChar) != std::string_view::npos;
}

// True when one of the challenge fields offers the scheme (RFC 9110 section 11.6.1): every element of
// the comma-separated lists (commas inside quoted strings do not count) that starts with a token not
// followed by "=" begins a challenge; the others are parameters of the challenge before them.
bool OffersScheme(const TStrings& AFields, const std::string& AScheme) {
    for (int f = 0; f < AFields.Count(); ++f) {
        const std::string value = AFields.Strings(f);
        size_t i = 0;
        while (i < value.size()) {
            while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ','))
                ++i;
            const size_t start = i;
            while (i < value.size() && IsTokenChar(value[i]))
                ++i;
            const std::string token = value.substr(start, i - start);
            size_t next = i;
            while (next < value.size() && (value[next] == ' ' || value[next] == '\t'))
                ++next;
            if (!token.empty() && (next == value.size() || value[next] != '=') && SameText(token, AScheme))
                return true;
            // On to the next comma outside a quoted string.
            bool quoted = false;
            for (; i < value.size() && (quoted || value[i] != ','); ++i) {
                if (value[i] == '\\' && quoted)
                    ++i;
                else if (value[i] == '"')
                    quoted = !quoted;
            }
        }
    }
    return false;
}

// The size of a chunk-size line (hexadecimal digits before any extension); -1 for anything else.
int64_t ChunkSizeOf(const std::string& ALine) {
    const std::string text = Trim(ALine.substr(0, ALine.find(';')));
    if (text.empty() || text.size() > 15) return -1;
    int64_t value = 0;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Reads off the body of a refusal so that the connection can carry the next request (RFC 9112
// section 6.3). False when the body ends only with the close, its framing is unclear, or it is larger
// than NetHttpProxyMaxSkippedBody: that connection is then of no further use.
bool SkipBody(TNetIOHandler* AIOHandler, const TNetHeaderList& AHeaders) {
    TOwned<TStringList> codings = MakeOwned<TStringList>();
    TOwned<TStringList> lengths = MakeOwned<TStringList>();
    AHeaders.Extract("Transfer-Encoding", codings.get());
    AHeaders.Extract("Content-Length", lengths.get());
    if (codings->Count() > 0) {
        const std::string last = codings->Strings(codings->Count() - 1);
        const size_t comma = last.rfind(',');
        // Only a chunked body ends by itself; together with a length the framing is in doubt.
        if (lengths->Count() > 0 ||
            !SameText(Trim(comma == std::string::npos ? last : last.substr(comma + 1)), "chunked"))
            return false;
        int64_t total = 0;
        for (;;) {
            const int64_t size = ChunkSizeOf(AIOHandler->ReadLn());
            if (size < 0 || size > NetHttpProxyMaxSkippedBody - total) return false;
            if (size == 0) break;
            total += size;
            AIOHandler->Discard(size);
            if (!AIOHandler->ReadLn().empty()) return false;
        }
        for (int lines = 0; !AIOHandler->ReadLn().empty();)
            if (++lines > NetHttpProxyMaxHeaderLines) return false;
        return true;
    }
    if (lengths->Count() == 0) return false;
    const int64_t length = ContentLengthOf(lengths->Strings(0));
    for (int i = 1; i < lengths->Count(); ++i)
        if (ContentLengthOf(lengths->Strings(i)) != length) return false;
    if (length < 0 || length > NetHttpProxyMaxSkippedBody) return false;
    if (length > 0) AIOHandler->Discard(length);
    return true;
}

} // namespace

void TNetConnectThroughHttpProxy::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TNetConnectThroughHttpProxy*>(Source)) FEnabled = src->FEnabled;
    TNetCustomTransparentProxy::Assign(Source);
}

TNetCustomTransparentProxy* TNetConnectThroughHttpProxy::NewOfSameClass(TComponent* AOwner) const {
    return New<TNetConnectThroughHttpProxy>(AOwner);
}

void TNetConnectThroughHttpProxy::NegotiateConnect(TNetIOHandler* AIOHandler, const std::string& AHost,
                                                   uint16_t APort, TNetIPVersion) {
    NegotiateConnectWithLogin(AIOHandler, AHost, APort, FAuthorizationRequired);
}

void TNetConnectThroughHttpProxy::NegotiateConnectWithLogin(TNetIOHandler* AIOHandler,
                                                            const std::string& AHost, uint16_t APort,
                                                            bool AWithLogin) {
    // The target goes into the request line as it is: anything that would end or split that line is
    // refused, and an IPv6 literal is bracketed so its colons are not read as the port's.
    if (AHost.empty() || AHost.find_first_of(std::string("\r\n \t\0", 5)) != std::string::npos)
        throw ENetHttpProxyError(Format(RSHttpProxyInvalidTarget, AHost));
    const std::string target =
        AHost.find(':') != std::string::npos && AHost.front() != '[' ? "[" + AHost + "]" : AHost;
    std::string request = Format("CONNECT %s:%d HTTP/1.0", target, static_cast<int>(APort)) + "\r\n";
    if (AWithLogin)
        request +=
            "Proxy-Authorization: Basic " + TNetEncoderMIME::EncodeString(Username + ":" + Password) + "\r\n";
    request += "\r\n";
    AIOHandler->Write(request);

    // Interim (1xx) replies come before the final one and are passed over (RFC 9110 section 15.2);
    // their lines count against the same cap as the final head's.
    std::string statusLine;
    TOwned<TNetHeaderList> headers = MakeOwned<TNetHeaderList>(QuoteHTTP);
    int code = 0;
    for (int lines = 0;;) {
        statusLine = AIOHandler->ReadLn();
        // A proxy that answers with nothing has not opened a tunnel.
        if (statusLine.empty()) throw ENetHttpProxyError(RSHttpProxyNoStatus);
        headers->Clear();
        for (;;) {
            const std::string line = AIOHandler->ReadLn();
            if (line.empty()) break;
            if (++lines > NetHttpProxyMaxHeaderLines) throw ENetHttpProxyError(RSHttpProxyHeadTooLarge);
            headers->Add(line);
        }
        if (!StatusCodeOf(statusLine, code)) throw ENetHttpProxyError(statusLine);
        if (code >= 200) break;
        if (++lines > NetHttpProxyMaxHeaderLines) throw ENetHttpProxyError(RSHttpProxyHeadTooLarge);
    }
    // Any 2xx opens the tunnel (RFC 9110 section 9.3.6); the bytes that follow belong to it, whatever
    // the head announced.
    if (code >= 200 && code <= 299) return;
    // Credentials go only in a scheme the proxy asked for, and Basic is the only one this connector
    // speaks: a proxy that wants NTLM or Negotiate gets its 407 back as the error.
    TOwned<TStringList> challenges = MakeOwned<TStringList>();
    headers->Extract("Proxy-Authenticate", challenges.get());
    if (code == 407 && !AWithLogin && (!Username.empty() || !Password.empty()) &&
        OffersScheme(*challenges, "Basic")) {
        const bool closing =
            IsClose(headers->Values("Proxy-Connection")) || IsClose(headers->Values("Connection"));
        if (!closing && SkipBody(AIOHandler, *headers)) {
            NegotiateConnectWithLogin(AIOHandler, AHost, APort, true);
            return;
        }
        // A new connection to the proxy, negotiated from the start with credentials; that Open runs the
        // whole proxy chain again.
        AIOHandler->Close();
        FAuthorizationRequired = true;
        try {
            AIOHandler->Open();
        } catch (...) {
            FAuthorizationRequired = false;
            throw;
        }
        FAuthorizationRequired = false;
        FChainCompleted = true;
        return;
    }
    // Reported at once: the connection is given up, so a body that may be large or never end is not
    // read first.
    throw ENetHttpProxyError(statusLine);
}

} // namespace jov
