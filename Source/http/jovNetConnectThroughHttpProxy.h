// A transparent proxy that opens a tunnel with an HTTP "CONNECT" request, with Basic credentials when
// the proxy asks for them (407). TLS, if any, starts afterwards inside the tunnel.
#pragma once

#include <cstdint>
#include <string>

#include "jovNetCustomTransparentProxy.h"

namespace jov {

// The proxy refused the tunnel; the message is its status line.
JOV_DECLARE_NET_EXCEPTION(ENetHttpProxyError, ENetException);

// Our own texts for replies that carry no status line to report.
inline constexpr const char* RSHttpProxyNoStatus = "HTTP proxy sent no status line.";
inline constexpr const char* RSHttpProxyInvalidTarget = "Invalid CONNECT target: %s";
inline constexpr const char* RSHttpProxyHeadTooLarge = "HTTP proxy reply head too large.";

// The most header lines a CONNECT reply may carry (its interim replies included).
inline constexpr int NetHttpProxyMaxHeaderLines = 256;
// The largest 407 body read off to retry on the same connection; past it the retry connects anew.
inline constexpr int64_t NetHttpProxyMaxSkippedBody = 64 * 1024;

class TNetConnectThroughHttpProxy : public TNetCustomTransparentProxy {
public:
    explicit TNetConnectThroughHttpProxy(TComponent* AOwner = nullptr) : TNetCustomTransparentProxy(AOwner) {}

    bool GetEnabled() const override { return FEnabled; }
    void SetEnabled(bool AValue) override { FEnabled = AValue; }
    // Copies the enabled flag from another CONNECT proxy, then the base fields.
    void Assign(TPersistent* Source) override;
    TNetCustomTransparentProxy* NewOfSameClass(TComponent* AOwner) const override;

protected:
    void NegotiateConnect(TNetIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                          TNetIPVersion AIPVersion) override;
    // Sends CONNECT (with Basic credentials when AWithLogin) and reads the reply, passing over interim
    // ones. A 407 that offers Basic, when no credentials were sent yet, is answered once more with them:
    // on this connection once its body is read off, else on a new one. Anything but a 2xx raises
    // ENetHttpProxyError with the status line.
    virtual void NegotiateConnectWithLogin(TNetIOHandler* AIOHandler, const std::string& AHost,
                                           uint16_t APort, bool AWithLogin);

private:
    bool FEnabled = false;
    bool FAuthorizationRequired = false;
};

} // namespace jov
