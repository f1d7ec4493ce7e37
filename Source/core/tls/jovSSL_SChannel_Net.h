// The TLS client transport over the system's security provider: connects in the clear (through any
// transparent proxy), then runs one TSSLInfo session on the socket unless PassThrough is on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Exceptions.h"
#include "jovNetSSL.h"
#include "jovSSL_SChannel.h"

namespace jov {

class SChannelError : public Exception {
public:
    SChannelError(const std::string& AMsg, uint32_t AStatus) : Exception(AMsg), CertStatus(AStatus) {}
    uint32_t CertStatus;
};

using TCredentialsEvent = std::function<void(TObject* Sender)>;

class TjovNetSSLIOHandlerSocketSChannel : public TNetSSLIOHandlerSocketBase {
public:
    explicit TjovNetSSLIOHandlerSocketSChannel(TComponent* AOwner = nullptr);
    ~TjovNetSSLIOHandlerSocketSChannel() override;

    // Created on first use; owned.
    TStringList* ALPNProtocols();
    TjovSChannelCertificate* Certificate() const { return FCertificate.get(); }
    void SetCertificate(TjovSChannelCertificate* AValue) { FCertificate->Assign(AValue); }
    const TCredentialsEvent& OnCredentials() const { return FOnCredentials; }
    void SetOnCredentials(TCredentialsEvent AValue);
    TwsTLSVersions TLSVersion = tls1_0;

    // The protocol the server chose with ALPN; empty without a session.
    std::string GetALPNProtocol();

    bool Connected() override;
    void Close() override;
    bool Readable(int AMSec = NetTimeoutDefault) override;
    void Open() override;
    void ConnectToPeer() override;
    void SetPassThrough(bool AValue) override;
    TNetSSLIOHandlerSocketBase* Clone() override;
    void StartSSL() override;
    int CheckCallResult(int AResult) override;
    [[noreturn]] void RaiseTransportError(int AErrorCode) override;

protected:
    int RecvEncrypted(TNetBytes& VBuffer) override;
    int SendEncrypted(const TNetBytes& ABuffer, int AOffset, int ALength) override;

private:
    void OpenSession();
    static void CredentialsCallBack(TSSLInfo* ASession, void* AUserData);

    std::unique_ptr<TStringList> FALPNProtocols;
    TSSLInfo* FSSL = nullptr;
    TCredentialsEvent FOnCredentials;
    std::unique_ptr<TjovSChannelCertificate> FCertificate;
    // Open runs the handshake once the whole way (proxies included) is open; a nested connect waits.
    int FOpenDepth = 0;
};

} // namespace jov
