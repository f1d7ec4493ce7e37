// The TLS engine over the OpenSSL table: the option record of a TLS IOHandler, the context built from it,
// the per-connection session and the cipher view. Every OpenSSL call goes through the bound entry points.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Objects.h"
#include "StringList.h"
#include "jovNetGlobal.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetSSLOpenSSLHeaders.h"

namespace jov {

enum TNetSSLVersion : uint8_t {
    sslvSSLv2,
    sslvSSLv23,
    sslvSSLv3,
    sslvTLSv1,
    sslvTLSv1_1,
    sslvTLSv1_2,
    sslvTLSv1_3
};
// Bit n = member n.
using TNetSSLVersions = uint8_t;
constexpr TNetSSLVersions SSLVersionBit(TNetSSLVersion v) {
    return static_cast<TNetSSLVersions>(1u << v);
}
constexpr TNetSSLVersions SSLAllVersionsButSSLv23 = 0x7F & ~(1u << sslvSSLv23);

enum TNetSSLMode : uint8_t { sslmUnassigned, sslmClient, sslmServer, sslmBoth };
enum TNetSSLVerifyMode : uint8_t { sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce };
// Bit n = member n (which are OpenSSL's verify-mode bits 1, 2 and 4).
using TNetSSLVerifyModeSet = uint8_t;
constexpr TNetSSLVerifyModeSet SSLVerifyBit(TNetSSLVerifyMode v) {
    return static_cast<TNetSSLVerifyModeSet>(1u << v);
}
enum TNetSSLCtxMode : uint8_t { sslCtxClient, sslCtxServer };

// ---- Errors -----------------------------------------------------------------------------------------

JOV_DECLARE_NET_EXCEPTION(ENetOSSLCouldNotLoadSSLLibrary, ENetOpenSSLError);
JOV_DECLARE_NET_EXCEPTION(ENetOSSLModeNotSet, ENetOpenSSLError);
JOV_DECLARE_NET_EXCEPTION(ENetOSSLGetMethodError, ENetOpenSSLError);
JOV_DECLARE_NET_EXCEPTION(ENetOSSLCreatingSessionError, ENetOpenSSLError);
JOV_DECLARE_NET_EXCEPTION(ENetOSSLSettingCipherError, ENetOpenSSLError);
JOV_DECLARE_OPENSSL_CRYPTO_ERROR(ENetOSSLCreatingContextError, ENetOpenSSLAPICryptoError);
JOV_DECLARE_OPENSSL_CRYPTO_ERROR(ENetOSSLLoadingRootCertError, ENetOpenSSLAPICryptoError);
JOV_DECLARE_OPENSSL_CRYPTO_ERROR(ENetOSSLLoadingCertError, ENetOpenSSLAPICryptoError);
JOV_DECLARE_OPENSSL_CRYPTO_ERROR(ENetOSSLLoadingKeyError, ENetOpenSSLAPICryptoError);
JOV_DECLARE_OPENSSL_CRYPTO_ERROR(ENetOSSLLoadingDHParamsError, ENetOpenSSLAPICryptoError);

// The SSL-error subclasses: RaiseException(ssl, ret, msg) raises the subclass itself.
#define JOV_DECLARE_OPENSSL_SSL_ERROR(Name)                                                                  \
    class Name : public ENetOpenSSLAPISSLError {                                                             \
    public:                                                                                                  \
        using ENetOpenSSLAPISSLError::ENetOpenSSLAPISSLError;                                                \
        [[noreturn]] static void RaiseException(SSL* ssl, int32_t ARetCode, const std::string& AMsg = {});   \
    }
JOV_DECLARE_OPENSSL_SSL_ERROR(ENetOSSLFDSetError);
JOV_DECLARE_OPENSSL_SSL_ERROR(ENetOSSLDataBindingError);
JOV_DECLARE_OPENSSL_SSL_ERROR(ENetOSSLAcceptError);
JOV_DECLARE_OPENSSL_SSL_ERROR(ENetOSSLConnectError);

// The callback interface (INetSSLOpenSSLCallbackHelper) is declared with the transports that implement it.

// ---- Options ----------------------------------------------------------------------------------------

class TNetSSLOptions : public TPersistent {
public:
    std::string RootCertFile, CertFile, KeyFile, DHParamsFile;
    TNetSSLMode Mode = sslmUnassigned;
    int32_t VerifyDepth = 0;
    TNetSSLVerifyModeSet VerifyMode = 0;
    std::string VerifyDirs;
    std::string CipherList;

    TNetSSLVersion Method() const { return FMethod; }
    void SetMethod(TNetSSLVersion AValue);
    TNetSSLVersions SSLVersions() const { return FSSLVersions; }
    void SetSSLVersions(TNetSSLVersions AValue);

    void AssignTo(TPersistent* ADest) override;

private:
    TNetSSLVersion FMethod = sslvTLSv1;
    TNetSSLVersions FSSLVersions = SSLVersionBit(sslvTLSv1);
};

class TNetSSLOptions_Internal : public TNetSSLOptions {
public:
    TObject* Parent = nullptr;
};

// ---- Context ----------------------------------------------------------------------------------------

class TNetSSLContext : public TObject {
public:
    TNetSSLContext();
    ~TNetSSLContext() override;

    TNetSSLVersion Method = sslvTLSv1;
    TNetSSLVersions SSLVersions = SSLVersionBit(sslvTLSv1);
    TNetSSLMode Mode = sslmUnassigned;
    std::string RootCertFile, CertFile, KeyFile, DHParamsFile;
    int32_t VerifyDepth = 0;
    TNetSSLVerifyModeSet VerifyMode = 0;
    std::string VerifyDirs;
    std::string CipherList;
    bool StatusInfoOn = false;
    bool VerifyOn = false;
    uint32_t SessionId = 1;
    TNetSSLCtxMode CtxMode = sslCtxClient;
    TObject* Parent = nullptr;

    SSL_CTX* Context() const { return FContext; }
    TStringList* ALPNProtocols();
    void SetALPNProtocols(TStrings* AValue);

    void InitContext(TNetSSLCtxMode ACtxMode);
    bool LoadRootCert();
    bool LoadCert();
    bool LoadKey();
    bool LoadDHParams();
    TNetSSLContext* Clone();

    // The client's ALPN wire list: length byte + bytes per non-empty protocol.
    static TNetBytes BuildALPNList(TStrings* AProtocols);
    // The protocols of a wire list; a zero length or a truncated entry ends it.
    static std::vector<std::string> ParseALPNList(const uint8_t* AData, size_t ALen);

private:
    const SSL_METHOD* SelectSSLMethod();
    bool LoadPKCS12(bool AKey);
    bool LoadChainFromMemory(const TNetBytes& AData);
    void SetClientCAList();
    std::string CallPasswordCallback();

    SSL_CTX* FContext = nullptr;
    std::unique_ptr<TStringList> FALPNProtocols;
};

// ---- Session ----------------------------------------------------------------------------------------

class TNetSSLSocket;

class TNetSSLCipher : public TObject {
public:
    explicit TNetSSLCipher(TNetSSLSocket* ASession) : FSession(ASession) {}
    std::string Description() const;
    std::string Name() const;
    int32_t Bits() const;
    std::string Version() const;

private:
    const SSL_CIPHER* Current() const;
    TNetSSLSocket* FSession;
};

using TALPNSelectEvent =
    std::function<void(TObject* Sender, const std::vector<std::string>& aProtocols, std::string& aProtocol)>;
using TSSLAsyncSendEvent = std::function<void(TObject* Sender, const TNetBytes& Buffer)>;

class TNetSSLSocket : public TObject {
public:
    explicit TNetSSLSocket(TObject* AParent = nullptr) : Parent(AParent) {}
    ~TNetSSLSocket() override;

    TObject* Parent;
    TNetSSLContext* SSLContext = nullptr; // not owned
    std::string HostName;
    bool Asynchronous = false;
    std::string ALPNProtocol;
    // Checked against the certificate with SSL_set1_host when the context verifies the peer.
    TALPNSelectEvent OnALPNSelect;
    TSSLAsyncSendEvent OnSSLAsyncSend;

    SSL* SSLHandle() const { return FSSL; }
    TNetSSLCipher* Cipher();
    // The peer's certificate (owned by this session); nullptr when there is none.
    X509* PeerCert();

    void Accept(int AHandle);
    void Connect(int AHandle);
    // Blocking mode: decrypted bytes into ABuffer (its size is the room); asynchronous mode: ABuffer holds
    // wire bytes in and the decrypted bytes out.
    int32_t Recv(TNetBytes& ABuffer);
    int32_t Send(const TNetBytes& ABuffer, int32_t AOffset, int32_t ALength);
    TNetBytes GetSessionID();
    std::string GetSessionIDAsString();
    void SetCipherList(const std::string&) {}
    // "Cipher: name = ...; description = ...; bits = ...; version = ...; " for the owner's status report.
    std::string CipherDescription();
    // Longest wait of a blocking read before it gives up (0: wait for ever); it then fails with -1, errno
    // ETIMEDOUT and the socket error 10060. A write fails the same way when the socket stays full for its
    // send time-out (SO_SNDTIMEO, read once per session).
    int32_t ReadTimeout = 0;

    // Sends the close-notify (asynchronous mode: through OnSSLAsyncSend) and gives the descriptor back in
    // its blocking mode; the owner calls it before it closes the socket. Freeing the session afterwards
    // sends nothing more.
    void Shutdown();
    // The owner has closed the descriptor, or will close it without a shutdown: the session never touches
    // it again (its number may already belong to another socket). Blocking reads and writes fail from now
    // on; freeing the session sends nothing.
    void ReleaseHandle();

private:
    using TDeadline = std::chrono::steady_clock::time_point;

    void NewSession();
    int32_t BlockingWrite(const uint8_t* AData, int32_t ALength);
    bool WaitReady(int AWant, const TDeadline* ADeadline);
    int32_t WriteTimeout();
    void UseNonBlocking();
    void RestoreBlocking();
    TNetBytes TakeOutput();

    SSL* FSSL = nullptr;
    int FHandle = -1;
    bool FHandleReleased = false;
    bool FShutDown = false;
    bool FNonBlockingSet = false;  // switched for timed reads, once per session
    bool FRestoreBlocking = false; // it was blocking before: switched back when the session lets go
    int32_t FWriteTimeout = -1;    // milliseconds; -1 until read from the socket
    BIO* FInput = nullptr;         // owned by the session once attached
    BIO* FOutput = nullptr;        // owned by the session once attached
    std::unique_ptr<TNetSSLCipher> FCipher;
    X509* FPeerCert = nullptr;
};

// State labels for the extended status event: the label and OpenSSL's text.
void DescribeSSLState(const SSL* ASsl, int AWhere, int ARet, std::string& ALabel, std::string& AText);

} // namespace jov
