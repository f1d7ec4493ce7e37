// Process-wide start of OpenSSL (every user calls LoadOpenSSL before its first OpenSSL call), the
// OpenSSL TLS transports of clients and servers, and the read-only view of a certificate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DateTime.h"
#include "StringList.h"
#include "Sync.h"
#include "jovNetSSL.h"
#include "jovNetSSLOpenSSLHeaders.h"
#include "jovNetThreadSafe.h"

namespace jov {

// Loads, binds and initialises OpenSSL once per process; False means OpenSSL is not available (the
// reasons wait in GetOpenSSLFailures()). A failed call leaves what was loaded; the next call tries again.
bool LoadOpenSSL();
// Undoes LoadOpenSSL: frees the libraries, clears the table and stops handing out the locks.
void UnloadOpenSSL();
// True once LoadOpenSSL has completed.
bool IsOpenSSLLoaded();

// The loaded flag; its own lock is the load lock.
TNetThreadSafeBoolean& OpenSSLLoadedFlag();

// Locks the TLS layer takes around its info, password and verify callbacks; nullptr while not loaded.
// The objects live as long as the process, so a callback that took one before an unload still holds it.
TCriticalSection* OpenSSLInfoLock();
TCriticalSection* OpenSSLPasswordLock();
TCriticalSection* OpenSSLVerifyLock();

// OpenSSL_version_num() as LoadOpenSSL read it (0 while not loaded).
uint32_t OpenSSLLibraryVersion();

// The unit's shutdown step: UnloadOpenSSL.
void ShutDownOpenSSLUnit();

// ---- Callback interface -------------------------------------------------------------------------------

// How the OpenSSL callbacks reach the object that owns a context or session. VerifyPeer receives
// OpenSSL's certificate (not owned); the transports hand it on as a TNetX509 view.
class INetSSLOpenSSLCallbackHelper {
public:
    virtual ~INetSSLOpenSSLCallbackHelper() = default;
    virtual std::string GetPassword(bool AIsWrite) = 0;
    virtual void StatusInfo(const SSL* ASsl, int AWhere, int ARet, const std::string& AStatusStr) = 0;
    virtual bool VerifyPeer(X509* ACertificate, bool AOk, int ADepth, int32_t AError) = 0;
    virtual TObject* GetIOHandlerSelf() = 0;
};

// The TLS engine (jovNetSSLOpenSSLContext.h, included at the end) includes this header for the loader;
// the transports below therefore name its classes through pointers only.
class TNetSSLContext;
class TNetSSLOptions;
class TNetSSLOptions_Internal;
class TNetSSLSocket;

// ---- Certificate view ---------------------------------------------------------------------------------

// A digest of a certificate: Length bytes of MD are used.
struct TNetSSLEVP_MD {
    uint32_t Length = 0;
    uint8_t MD[64] = {};
};

// One certificate name (subject or issuer); nullptr holds no name.
class TNetX509Name : public TObject {
public:
    explicit TNetX509Name(X509_NAME* AName) : FX509Name(AName) {}
    X509_NAME* CertificateName() const { return FX509Name; }
    // "/CN=.../O=..." ("" for no name).
    std::string OneLine() const;
    uint32_t Hash() const;
    // The hash as 8 lowercase hex digits.
    std::string HashAsString() const;

private:
    X509_NAME* FX509Name;
};

class TNetX509Info : public TObject {
public:
    explicit TNetX509Info(X509* AX509) : FX509(AX509) {}

protected:
    X509* FX509;
};

class TNetX509Fingerprints : public TNetX509Info {
public:
    using TNetX509Info::TNetX509Info;
    // MD5 raises ENetFIPSAlgorithmNotAllowed in FIPS mode. A digest that cannot be made is all zero, its
    // text empty.
    TNetSSLEVP_MD MD5() const;
    TNetSSLEVP_MD SHA1() const;
    TNetSSLEVP_MD SHA224() const;
    TNetSSLEVP_MD SHA256() const;
    TNetSSLEVP_MD SHA384() const;
    TNetSSLEVP_MD SHA512() const;
    // The bytes in lowercase hex, joined by ":".
    std::string MD5AsString() const;
    std::string SHA1AsString() const;
    std::string SHA224AsString() const;
    std::string SHA256AsString() const;
    std::string SHA384AsString() const;
    std::string SHA512AsString() const;
};

class TNetX509SigInfo : public TNetX509Info {
public:
    using TNetX509Info::TNetX509Info;
    // The signature bytes in lowercase hex, joined by ":".
    std::string Signature() const;
    // The key type of the signature algorithm (EVP_PKEY_RSA, EVP_PKEY_EC, ...); its long name.
    int32_t SigType() const;
    std::string SigTypeAsString() const;
};

class TNetX509 : public TObject {
public:
    // ACanFreeX509: the certificate is freed with the view.
    explicit TNetX509(X509* AX509, bool ACanFreeX509 = true);
    ~TNetX509() override;

    X509* Certificate() const { return FX509; }
    // The version field (2 for a version 3 certificate); -1 without a certificate.
    long Version() const;
    TNetX509Name* Subject();
    TNetX509Name* Issuer();
    TNetX509Fingerprints* Fingerprints() const { return FFingerprints.get(); }
    TNetX509SigInfo* SigInfo() const { return FSigInfo.get(); }
    // The MD5 digest.
    TNetSSLEVP_MD Fingerprint() const;
    std::string FingerprintAsString() const;
    // The serial number's bytes in lowercase hex, joined by ":" ("" without a certificate).
    std::string SerialNumber() const;
    // The validity in local time (UTCTime and GeneralizedTime alike); 0 when it cannot be read.
    TDateTime notBefore() const;
    TDateTime notAfter() const;
    // The certificate as OpenSSL prints it, one line per item (empty when printing is not bound).
    TStrings* DisplayInfo();

private:
    X509* FX509;
    bool FCanFreeX509;
    std::unique_ptr<TNetX509Name> FSubject, FIssuer;
    std::unique_ptr<TNetX509Fingerprints> FFingerprints;
    std::unique_ptr<TNetX509SigInfo> FSigInfo;
    std::unique_ptr<TStringList> FDisplayInfo;
};

// ---- Events -------------------------------------------------------------------------------------------

using TCallbackEvent = std::function<void(const std::string& AMsg)>;
using TCallbackExEvent = std::function<void(TObject* ASender, const SSL* AsslSocket, int AWhere, int Aret,
                                            const std::string& AType, const std::string& AMsg)>;
using TPasswordEvent = std::function<void(std::string& Password)>;
using TPasswordEventEx = std::function<void(TObject* ASender, std::string& VPassword, bool AIsWrite)>;
// The certificate view lives for the call only.
using TVerifyPeerEvent = std::function<bool(TNetX509* Certificate, bool AOk, int ADepth, int AError)>;
using TIOHandlerNotify = std::function<void(TNetIOHandler* ASender)>;

// ---- Client transport ---------------------------------------------------------------------------------

// Connects in the clear (through any transparent proxy), then runs the TLS handshake unless PassThrough
// is on. Also the transport of each connection a TLS server accepts (IsPeer): that one starts TLS when
// its owner turns PassThrough off.
class TNetSSLIOHandlerSocketOpenSSL : public TNetSSLIOHandlerSocketBase, public INetSSLOpenSSLCallbackHelper {
public:
    explicit TNetSSLIOHandlerSocketOpenSSL(TComponent* AOwner = nullptr);
    ~TNetSSLIOHandlerSocketOpenSSL() override;

    TNetSSLContext* SSLContext() const { return FSSLContext; }
    // Owned unless this is a connection accepted by a server (then the server's). Writing copies.
    TNetSSLOptions* SSLOptions() const { return FSSLOptions; }
    void SetSSLOptions(TNetSSLOptions* AValue);
    TNetSSLSocket* SSLSocket() const { return FSSLSocket; }

    TCallbackEvent OnStatusInfo;
    TCallbackExEvent OnStatusInfoEx;
    TPasswordEvent OnGetPassword;
    TPasswordEventEx OnGetPasswordEx;
    TVerifyPeerEvent OnVerifyPeer;
    bool SSLLayerClosed = true;
    TIOHandlerNotify OnBeforeConnect;

    TStringList* ALPNProtocols();
    void SetALPNProtocols(TStrings* AValue);

    virtual void DoBeforeConnect(TNetSSLIOHandlerSocketOpenSSL* ASender);
    virtual void DoStatusInfo(const std::string& AMsg);
    virtual void DoGetPassword(std::string& APassword);
    virtual void DoGetPasswordEx(std::string& VPassword, bool AIsWrite);
    virtual bool DoVerifyPeer(TNetX509* ACertificate, bool AOk, int ADepth, int AError);

    // The protocol ALPN selected ("" when none or without a session). Virtual: a transport that keeps
    // its session elsewhere answers from its own.
    virtual std::string GetALPNProtocol();
    // "TLSv1.3" and the like ("" without a session).
    virtual std::string GetSSLVersion();

    void SetPassThrough(bool AValue) override;
    TNetSSLIOHandlerSocketBase* Clone() override;
    void StartSSL() override;

    void Open() override;
    void ConnectToPeer() override;
    void AfterAccept() override;
    void Close() override;
    // The kernel's file copy would put the file's bytes on the socket in the clear: only without TLS.
    // Only in the clear: encrypted records are written by OpenSSL.
    bool KernelCopiesFiles() override { return PassThrough(); }
    int64_t WriteFile(const std::string& AFile, bool AEnableTransferFile = false) override;
    bool Readable(int AMSec = NetTimeoutDefault) override;
    int CheckCallResult(int AResult) override;
    [[noreturn]] void RaiseTransportError(int AErrorCode) override;

    // The callback interface of the TLS engine.
    std::string GetPassword(bool AIsWrite) override;
    void StatusInfo(const SSL* ASsl, int AWhere, int ARet, const std::string& AStatusStr) override;
    bool VerifyPeer(X509* ACertificate, bool AOk, int ADepth, int32_t AError) override;
    TObject* GetIOHandlerSelf() override { return this; }

    void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
    virtual void OpenEncrypted();
    int RecvEncrypted(TNetBytes& VBuffer) override;
    int SendEncrypted(const TNetBytes& ABuffer, int AOffset, int ALength) override;
    // Builds the context from the options (nothing when one exists).
    void CreateClientContext();

private:
    friend class TNetServerIOHandlerSSLOpenSSL;

    // Context creation; a library that cannot be loaded is no error while PassThrough is on.
    void CreateContextForPlainUse();
    void FreeSession();
    void ReleaseContext();
    void SetSocketTimeouts(int AMSec);
    // The owner of the session that this one resumes (a clone's original); freed notices clear it.
    void SetResumeSource(TNetSSLIOHandlerSocketOpenSSL* ASource);

    TNetSSLContext* FSSLContext = nullptr;
    TNetSSLOptions* FSSLOptions = nullptr;
    TNetSSLSocket* FSSLSocket = nullptr;
    std::unique_ptr<TStringList> FALPNProtocols;
    TNetSSLIOHandlerSocketOpenSSL* FResumeSource = nullptr;
    // Open runs the handshake once the whole way (proxies included) is open; a nested connect waits.
    int FOpenDepth = 0;
    // The SSL error code of the last failed call, for the error raised after the session is gone.
    int FLastSSLError = 0;
};

// ---- Server transport ---------------------------------------------------------------------------------

class TNetServerIOHandlerSSLOpenSSL : public TNetServerIOHandlerSSLBase, public INetSSLOpenSSLCallbackHelper {
public:
    explicit TNetServerIOHandlerSSLOpenSSL(TComponent* AOwner = nullptr);
    ~TNetServerIOHandlerSSLOpenSSL() override;

    // Owned; read by every accepted connection (change it only while the server is stopped).
    TNetSSLOptions* SSLOptions() const;
    void SetSSLOptions(TNetSSLOptions* AValue);
    TNetSSLContext* SSLContext() const { return FSSLContext; }

    TCallbackEvent OnStatusInfo;
    TCallbackExEvent OnStatusInfoEx;
    TPasswordEvent OnGetPassword;
    TPasswordEventEx OnGetPasswordEx;
    TVerifyPeerEvent OnVerifyPeer;
    // Fired with this server as Sender, on the thread of the connection's handshake.
    std::function<void(TObject* Sender, const std::vector<std::string>& aProtocols, std::string& aProtocol)>
        OnALPNSelect;
    bool Asynchronous = false;

    virtual void DoStatusInfo(const std::string& AMsg);
    virtual void DoGetPassword(std::string& APassword);
    virtual void DoGetPasswordEx(std::string& VPassword, bool AIsWrite);
    virtual bool DoVerifyPeer(TNetX509* ACertificate, bool AOk, int ADepth, int AError);

    // Builds the context (when the server starts).
    void Init() override;
    // A transport for the accepted connection, in pass-through state; nullptr once the listener stopped.
    TNetIOHandler* Accept(TNetSocketHandle* ASocket, TNetThread* AListenerThread, TNetYarn* AYarn) override;
    using TNetServerIOHandlerSSLBase::MakeClientIOHandler;
    TNetSSLIOHandlerSocketBase* MakeClientIOHandler() override;
    TNetSSLIOHandlerSocketBase* MakeFTPSvrPort() override;
    TNetSSLIOHandlerSocketBase* MakeFTPSvrPasv() override;
    void Shutdown() override;

    std::string GetPassword(bool AIsWrite) override;
    void StatusInfo(const SSL* ASsl, int AWhere, int ARet, const std::string& AStatusStr) override;
    bool VerifyPeer(X509* ACertificate, bool AOk, int ADepth, int32_t AError) override;
    TObject* GetIOHandlerSelf() override { return nullptr; }

private:
    TNetSSLIOHandlerSocketOpenSSL* MakeCopyOfOptions();

    TNetSSLOptions_Internal* FSSLOptions = nullptr;
    TNetSSLContext* FSSLContext = nullptr;
};

// Row 17's start-up: the "OpenSSL" provider joins the TLS registry.
void StartUpOpenSSLUnit();

} // namespace jov

#include "jovNetSSLOpenSSLContext.h"
