#include "jovNetConnectThroughHttpProxy.h"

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

    const std::string statusLine = AIOHandler->ReadLn();
    // A proxy that answers with nothing has not opened a tunnel.
    if (statusLine.empty()) throw ENetHttpProxyError(RSHttpProxyNoStatus);
    TOwned<TNetHeaderList> headers = MakeOwned<TNetHeaderList>(QuoteHTTP);
    for (int lines = 0;; ++lines) {
        const std::string line = AIOHandler->ReadLn();
        if (line.empty()) break;
        if (lines >= NetHttpProxyMaxHeaderLines) throw ENetHttpProxyError(RSHttpProxyHeadTooLarge);
        headers->Add(line);
    }
    int code = 0;
    if (!StatusCodeOf(statusLine, code)) throw ENetHttpProxyError(statusLine);
    // After a 2xx the bytes that follow belong to the tunnel, whatever the head announced.
    if (code < 200 || code > 299) {
        const int64_t length = ContentLengthOf(headers->Values("Content-Length"));
        if (length > 0) {
            if (AIOHandler->MaxDataSize > 0 && length > AIOHandler->MaxDataSize)
                throw ENetHttpProxyError(statusLine);
            AIOHandler->Discard(length);
        }
    }
    if (code == 407 && !AWithLogin && (!Username.empty() || !Password.empty())) {
        if (IsClose(headers->Values("Proxy-Connection")) || IsClose(headers->Values("Connection"))) {
            // A new connection to the proxy, negotiated from the start with credentials; that Open runs
            // the whole proxy chain again.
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
        NegotiateConnectWithLogin(AIOHandler, AHost, APort, true);
        return;
    }
    if (code != 200) throw ENetHttpProxyError(statusLine);
}

} // namespace jov
