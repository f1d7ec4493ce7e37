/*
 * Runs TLS over sockets with OpenSSL: it loads the library, shows certificates, and provides a
 * connection transport and a server transport. A connection builds a context from its options,
 * connects in the clear and then lets OpenEncrypted run the handshake; from there on, bytes pass
 * through the session until PassThrough is turned on or the connection closes. The server builds
 * one context in Init and lends it, with its options, to the connections it accepts. Ownership of
 * contexts and options is told by their Parent, so borrowed ones are dropped, not freed. Library
 * functions are bound at run time and may be null, hence the checks before many calls.
 */
#include "jovNetSSLOpenSSL.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Unicode.h"
#include "jovNetFIPS.h"
#include "jovNetGlobal.h"
#include "jovNetGlobalProtocols.h"
#include "jovNetURI.h"
#include "jovNetWinsock2.h"

namespace jov {

namespace {

// The callback locks are made once and never freed: a callback running on another thread may still hold
// one while OpenSSL is unloaded, and one loaded again must serialise with it. They are handed out only
// while OpenSSL is loaded.
struct TCallbackLocks {
    TCriticalSection Info, Password, Verify;
};
TCallbackLocks& CallbackLocks() {
    static TCallbackLocks* locks = new TCallbackLocks();
    return *locks;
}
// Null while OpenSSL is not loaded; after each load these point to the same three locks again.
std::atomic<TCriticalSection*> GInfoLock{nullptr};
std::atomic<TCriticalSection*> GPasswordLock{nullptr};
std::atomic<TCriticalSection*> GVerifyLock{nullptr};
std::atomic<uint32_t> GLibraryVersion{0};

// Holds the load lock until the scope ends, whichever way it ends.
class TLoadLockGuard {
public:
    // The lock is re-entrant, so Value and SetValue can be called on the same flag while the guard
    // holds it.
    explicit TLoadLockGuard(TNetThreadSafeBoolean& flag) : FFlag(flag) { FFlag.Lock(); }
    ~TLoadLockGuard() { FFlag.Unlock(); }
    TLoadLockGuard(const TLoadLockGuard&) = delete;
    TLoadLockGuard& operator=(const TLoadLockGuard&) = delete;

private:
    TNetThreadSafeBoolean& FFlag;
};

} // namespace

TNetThreadSafeBoolean& OpenSSLLoadedFlag() {
    // Made on first use, so no start-up order matters; it lives until the process ends.
    static TNetThreadSafeBoolean* flag = new TNetThreadSafeBoolean();
    return *flag;
}

// The lock is held for the whole load, so a second thread waits here and then finds the flag set
// instead of binding the library twice.
bool LoadOpenSSL() {
    TNetThreadSafeBoolean& loaded = OpenSSLLoadedFlag();
    TLoadLockGuard guard(loaded);
    if (loaded.Value()) return true;
    // A failed bind leaves the flag, the locks and the version untouched, so a later call tries
    // again.
    if (!BindOpenSSL()) return false;
    // OpenSSL 3 initialises and locks for itself under either API setting: only our own locks are made.
    JOV_ASSERT(!GInfoLock.load() && !GPasswordLock.load() && !GVerifyLock.load());
    TCallbackLocks& locks = CallbackLocks();
    GInfoLock = &locks.Info;
    GPasswordLock = &locks.Password;
    GVerifyLock = &locks.Verify;
    // The version number fits in 32 bits: OpenSSL 3.0.2, for instance, reports 0x30000020.
    GLibraryVersion = static_cast<uint32_t>(OpenSSL_version_num());
    OpenSSLCheckMD4();
    // The flag is set last, when the locks and the version are already in place for whoever sees
    // it.
    loaded.SetValue(true);
    return true;
}

// Undoes LoadOpenSSL under the same lock. It does not ask whether the library is loaded, so it
// also runs at shutdown when nothing was ever loaded.
void UnloadOpenSSL() {
    TNetThreadSafeBoolean& loaded = OpenSSLLoadedFlag();
    TLoadLockGuard guard(loaded);
    if (CRYPTO_set_locking_callback != nullptr) CRYPTO_set_locking_callback(nullptr);
    // The clean-up steps call into the library, so they must come before UnbindOpenSSL takes its
    // entries away.
    RAND_cleanup_call();
    ReleaseOpenSSLLegacyProvider();
    UnbindOpenSSL();
    // Only the pointers are cleared; the locks themselves live on for a callback that is still
    // inside one.
    GInfoLock = nullptr;
    GPasswordLock = nullptr;
    GVerifyLock = nullptr;
    GLibraryVersion = 0;
    loaded.SetValue(false);
}

bool IsOpenSSLLoaded() {
    return OpenSSLLoadedFlag().Value();
}

// The three lock accessors return nullptr while OpenSSL is not loaded, so a caller has to check
// before entering the lock.
TCriticalSection* OpenSSLInfoLock() {
    return GInfoLock.load();
}
TCriticalSection* OpenSSLPasswordLock() {
    return GPasswordLock.load();
}
TCriticalSection* OpenSSLVerifyLock() {
    return GVerifyLock.load();
}
uint32_t OpenSSLLibraryVersion() {
    return GLibraryVersion.load();
}

void ShutDownOpenSSLUnit() {
    UnloadOpenSSL();
}

// ---- Certificate view ---------------------------------------------------------------------------------

namespace {

// Writes two lower-case digits per byte, high half first, with colons between: the bytes 0x0A 0xFF
// become "0a:ff". No bytes give an empty string.
std::string HexJoined(const uint8_t* AData, size_t ALength) {
    static const char hex[] = "0123456789abcdef";
    std::string result;
    for (size_t i = 0; i < ALength; ++i) {
        if (i > 0) result += ':';
        result += hex[AData[i] >> 4];
        result += hex[AData[i] & 15];
    }
    return result;
}

// A digest that could not be made has length 0 and so reads as an empty string.
std::string HexOf(const TNetSSLEVP_MD& AMD) {
    return HexJoined(AMD.MD, AMD.Length);
}

// A digest whose entry is unbound (or that fails) stays all zero.
TNetSSLEVP_MD DigestOf(X509* ACert, const EVP_MD* (*ADigest)()) {
    TNetSSLEVP_MD result;
    if (ACert == nullptr || ADigest == nullptr || X509_digest == nullptr) return result;
    const EVP_MD* md = ADigest();
    if (md == nullptr) return result;
    unsigned int length = 0;
    unsigned char buffer[EVP_MAX_MD_SIZE] = {};
    // The length check guards the copy into the fixed array of the result. OpenSSL's error queue
    // belongs to the thread, and an entry left in it could be taken for the failure of a later TLS
    // call, so it is emptied.
    if (X509_digest(ACert, md, buffer, &length) != 1 || length > sizeof(result.MD)) {
        ERR_clear_error();
        return result;
    }
    result.Length = length;
    std::memcpy(result.MD, buffer, length);
    return result;
}

std::string ASN1StringHex(const ASN1_STRING* AString) {
    if (AString == nullptr || ASN1_STRING_get0_data == nullptr || ASN1_STRING_length == nullptr) return {};
    const unsigned char* data = ASN1_STRING_get0_data(AString);
    int length = ASN1_STRING_length(AString);
    // The data is counted, not null-terminated, so it is passed on with its length and may hold
    // zero bytes.
    if (data == nullptr || length <= 0) return {};
    return HexJoined(data, static_cast<size_t>(length));
}

// UTCTime and GeneralizedTime alike (OpenSSL decodes both, and applies an explicit offset); the
// result is local time.
TDateTime LocalDateTimeOf(const ASN1_TIME* ATime) {
    TOpenSSLTime t;
    // 0 stands for a missing time, one that cannot be decoded and one outside the accepted range;
    // callers cannot tell these apart.
    if (ATime == nullptr || !ASN1_Time_Decode(ATime, t)) return 0;
    TDateTime utc = 0;
    // The year is checked before it is narrowed to 16 bits, where 65537 would turn into 1 and be
    // accepted.
    if (t.Year < 1 || t.Year > 9999 ||
        !TryEncodeDateTime(static_cast<uint16_t>(t.Year), static_cast<uint16_t>(t.Month),
                           static_cast<uint16_t>(t.Day), static_cast<uint16_t>(t.Hour),
                           static_cast<uint16_t>(t.Minute), static_cast<uint16_t>(t.Second), 0, utc))
        return 0;
    // The bias is UTC minus local time, so subtracting it gives local time: one hour east of UTC
    // it is minus one hour, and 12:00 UTC becomes 13:00.
    return utc - LocalTimeZoneBias();
}

} // namespace

std::string TNetX509Name::OneLine() const {
    if (FX509Name == nullptr || X509_NAME_oneline == nullptr) return {};
    // With a buffer of its own, the call allocates nothing that would have to be freed. A name
    // longer than 2048 characters is cut off.
    char buffer[2049] = {};
    if (X509_NAME_oneline(FX509Name, buffer, sizeof(buffer)) == nullptr) return {};
    return buffer;
}

uint32_t TNetX509Name::Hash() const {
    if (FX509Name == nullptr || X509_NAME_hash == nullptr) return 0;
    int ok = 0;
    return static_cast<uint32_t>(X509_NAME_hash(FX509Name, nullptr, nullptr, &ok));
}

std::string TNetX509Name::HashAsString() const {
    char buffer[16];
    // Padded to eight digits: a hash of 0x1a2b becomes "00001a2b". A missing name has the hash 0
    // and gives "00000000".
    std::snprintf(buffer, sizeof(buffer), "%.8x", Hash());
    return buffer;
}

TNetSSLEVP_MD TNetX509Fingerprints::MD5() const {
    // The check comes before any hashing. MD5AsString, TNetX509::Fingerprint and
    // FingerprintAsString all end up here, so it covers them too.
    EnsureMD5Allowed();
    return DigestOf(FX509, EVP_md5);
}
TNetSSLEVP_MD TNetX509Fingerprints::SHA1() const {
    return DigestOf(FX509, EVP_sha1);
}
TNetSSLEVP_MD TNetX509Fingerprints::SHA224() const {
    return DigestOf(FX509, EVP_sha224);
}
TNetSSLEVP_MD TNetX509Fingerprints::SHA256() const {
    return DigestOf(FX509, EVP_sha256);
}
TNetSSLEVP_MD TNetX509Fingerprints::SHA384() const {
    return DigestOf(FX509, EVP_sha384);
}
TNetSSLEVP_MD TNetX509Fingerprints::SHA512() const {
    return DigestOf(FX509, EVP_sha512);
}
std::string TNetX509Fingerprints::MD5AsString() const {
    return HexOf(MD5());
}
std::string TNetX509Fingerprints::SHA1AsString() const {
    return HexOf(SHA1());
}
std::string TNetX509Fingerprints::SHA224AsString() const {
    return HexOf(SHA224());
}
std::string TNetX509Fingerprints::SHA256AsString() const {
    return HexOf(SHA256());
}
std::string TNetX509Fingerprints::SHA384AsString() const {
    return HexOf(SHA384());
}
std::string TNetX509Fingerprints::SHA512AsString() const {
    return HexOf(SHA512());
}

std::string TNetX509SigInfo::Signature() const {
    if (FX509 == nullptr || X509_get0_signature == nullptr) return {};
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    // Both results point into the certificate: they are not freed here and are valid only as long
    // as it is.
    X509_get0_signature(&signature, &algorithm, FX509);
    return ASN1StringHex(signature);
}

namespace {

// The key type behind a signature algorithm. OpenSSL 3 answers the signature-type accessor with
// "undefined" for every algorithm (it asks for a key type of the algorithm's own identifier), and the
// look-up that would answer it is not bound: the algorithms a certificate carries are known here.
int KeyTypeOfSignature(int ASignatureNid) {
    switch (ASignatureNid) {
    case NID_ecdsa_with_SHA1:
    case NID_ecdsa_with_SHA224:
    case NID_ecdsa_with_SHA256:
    case NID_ecdsa_with_SHA384:
    case NID_ecdsa_with_SHA512:
        return EVP_PKEY_EC;
    case NID_md5WithRSAEncryption:
    case NID_sha1WithRSAEncryption:
    case NID_sha224WithRSAEncryption:
    case NID_sha256WithRSAEncryption:
    case NID_sha384WithRSAEncryption:
    case NID_sha512WithRSAEncryption:
        return EVP_PKEY_RSA;
    case NID_rsassaPss:
        return EVP_PKEY_RSA_PSS;
    case NID_dsaWithSHA1:
    case NID_dsa_with_SHA224:
    case NID_dsa_with_SHA256:
        return EVP_PKEY_DSA;
    case NID_ED25519:
        return EVP_PKEY_ED25519;
    case NID_ED448:
        return EVP_PKEY_ED448;
    default:
        return NID_undef;
    }
}

} // namespace

int32_t TNetX509SigInfo::SigType() const {
    if (FX509 == nullptr) return 0;
    // The library's answer is preferred; the table above is asked only when that answer is
    // "undefined". An algorithm missing from the table stays NID_undef, which is 0, the same as
    // for no certificate.
    int32_t type = X509_get_signature_type_of(FX509);
    if (type == NID_undef && X509_get_signature_nid != nullptr)
        type = KeyTypeOfSignature(X509_get_signature_nid(FX509));
    return type;
}

std::string TNetX509SigInfo::SigTypeAsString() const {
    // Key types are numbered as OpenSSL object identifiers, so the general name look-up works for
    // them.
    const char* name = OBJ_nid2ln != nullptr ? OBJ_nid2ln(SigType()) : nullptr;
    return name != nullptr ? name : "";
}

// The fingerprint and signature views borrow the certificate pointer. ACanFreeX509 says whether
// this object frees the certificate; pass false for one that somebody else owns, as
// AnswerVerifyPeer does.
TNetX509::TNetX509(X509* AX509, bool ACanFreeX509)
    : FX509(AX509), FCanFreeX509(ACanFreeX509), FFingerprints(std::make_unique<TNetX509Fingerprints>(AX509)),
      FSigInfo(std::make_unique<TNetX509SigInfo>(AX509)) {}

TNetX509::~TNetX509() {
    // X509_free is null once the library has been unbound, and then the certificate cannot be
    // released any more.
    if (FCanFreeX509 && FX509 != nullptr && X509_free != nullptr) X509_free(FX509);
}

long TNetX509::Version() const {
    if (FX509 == nullptr) return -1;
    return X509_get_version_of(FX509);
}

// The name view is made on the first call and kept, and it exists even without a certificate, so
// the result is never null. It points into the certificate and belongs to this object. Issuer
// works the same way.
TNetX509Name* TNetX509::Subject() {
    if (!FSubject)
        FSubject = std::make_unique<TNetX509Name>(FX509 != nullptr ? X509_get_subject_name(FX509) : nullptr);
    return FSubject.get();
}

TNetX509Name* TNetX509::Issuer() {
    if (!FIssuer)
        FIssuer = std::make_unique<TNetX509Name>(FX509 != nullptr ? X509_get_issuer_name(FX509) : nullptr);
    return FIssuer.get();
}

TNetSSLEVP_MD TNetX509::Fingerprint() const {
    return FFingerprints->MD5();
}

std::string TNetX509::FingerprintAsString() const {
    return HexOf(Fingerprint());
}

std::string TNetX509::SerialNumber() const {
    if (FX509 == nullptr) return {};
    return ASN1StringHex(X509_get_serialNumber(FX509));
}

TDateTime TNetX509::notBefore() const {
    return FX509 != nullptr ? LocalDateTimeOf(X509_get_notBefore_of(FX509)) : 0;
}

TDateTime TNetX509::notAfter() const {
    return FX509 != nullptr ? LocalDateTimeOf(X509_get_notAfter_of(FX509)) : 0;
}

TStrings* TNetX509::DisplayInfo() {
    if (!FDisplayInfo) {
        // The list is stored before it is filled, so a failed print leaves an empty list that
        // later calls return without trying again.
        FDisplayInfo = std::make_unique<TStringList>();
        if (FX509 != nullptr && X509_print != nullptr) {
            BIO* bio = BIO_new(BIO_s_mem());
            if (bio != nullptr) {
                if (X509_print(bio, FX509) == 1) {
                    char* data = nullptr;
                    // The text lies inside the BIO's own memory, so it has to be copied before
                    // BIO_free.
                    long length = BIO_get_mem_data(bio, &data);
                    if (data != nullptr && length > 0)
                        FDisplayInfo->SetText(std::string(data, static_cast<size_t>(length)));
                }
                BIO_free(bio);
            }
            ERR_clear_error();
        }
    }
    return FDisplayInfo.get();
}

// ---- Client transport ---------------------------------------------------------------------------------

namespace {

// Options belong to a transport only when their Parent is that transport. An accepted connection
// points to the server's options, whose Parent is the server, so its destructor leaves them alone.
bool OwnsOptions(TNetSSLOptions* AOptions, TObject* AOwner) {
    auto* internal = dynamic_cast<TNetSSLOptions_Internal*>(AOptions);
    return internal != nullptr && internal->Parent == AOwner;
}

// The handshake's longest wait for the peer: a peer that stays silent must not hold the thread.
constexpr int kDefaultHandshakeTimeout = 30000;

// The context gets a copy of the settings. Options changed later take effect only when a new
// context is built, for a client after Close and for a server after Shutdown and Init.
void FillContext(TNetSSLContext* AContext, TNetSSLOptions* AOptions) {
    AContext->RootCertFile = AOptions->RootCertFile;
    AContext->CertFile = AOptions->CertFile;
    AContext->KeyFile = AOptions->KeyFile;
    AContext->DHParamsFile = AOptions->DHParamsFile;
    AContext->VerifyDepth = AOptions->VerifyDepth;
    AContext->VerifyMode = AOptions->VerifyMode;
    AContext->VerifyDirs = AOptions->VerifyDirs;
    AContext->CipherList = AOptions->CipherList;
    AContext->Method = AOptions->Method();
    AContext->SSLVersions = AOptions->SSLVersions();
    AContext->Mode = AOptions->Mode;
}

} // namespace

TNetSSLIOHandlerSocketOpenSSL::TNetSSLIOHandlerSocketOpenSSL(TComponent* AOwner)
    : TNetSSLIOHandlerSocketBase(AOwner) {
    auto* options = New<TNetSSLOptions_Internal>();
    // This mark is what lets the destructor and the server's Accept recognise the options as the
    // transport's own.
    options->Parent = this;
    FSSLOptions = options;
}

TNetSSLIOHandlerSocketOpenSSL::~TNetSSLIOHandlerSocketOpenSSL() {
    // Cancels the notification first, so that the resume source does not keep a pointer to a
    // destroyed object. The session then goes before the context it uses.
    SetResumeSource(nullptr);
    FreeSession();
    ReleaseContext();
    if (OwnsOptions(FSSLOptions, this)) Free(FSSLOptions);
    FSSLOptions = nullptr;
}

void TNetSSLIOHandlerSocketOpenSSL::SetSSLOptions(TNetSSLOptions* AValue) {
    // Copies the contents, so AValue stays with the caller. On an accepted connection FSSLOptions
    // is the server's object, and the copy changes the settings for the server too.
    FSSLOptions->Assign(AValue);
}

TStringList* TNetSSLIOHandlerSocketOpenSSL::ALPNProtocols() {
    // Made on first use; while it does not exist, CreateClientContext sets no protocols on the
    // context.
    if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
    return FALPNProtocols.get();
}

void TNetSSLIOHandlerSocketOpenSSL::SetALPNProtocols(TStrings* AValue) {
    ALPNProtocols()->Assign(AValue);
}

void TNetSSLIOHandlerSocketOpenSSL::DoBeforeConnect(TNetSSLIOHandlerSocketOpenSSL* ASender) {
    if (OnBeforeConnect) OnBeforeConnect(ASender);
}

void TNetSSLIOHandlerSocketOpenSSL::DoStatusInfo(const std::string& AMsg) {
    if (OnStatusInfo) OnStatusInfo(AMsg);
}

void TNetSSLIOHandlerSocketOpenSSL::DoGetPassword(std::string& APassword) {
    if (OnGetPassword) OnGetPassword(APassword);
}

void TNetSSLIOHandlerSocketOpenSSL::DoGetPasswordEx(std::string& VPassword, bool AIsWrite) {
    if (OnGetPasswordEx) OnGetPasswordEx(this, VPassword, AIsWrite);
}

bool TNetSSLIOHandlerSocketOpenSSL::DoVerifyPeer(TNetX509* ACertificate, bool AOk, int ADepth, int AError) {
    if (OnVerifyPeer) return OnVerifyPeer(ACertificate, AOk, ADepth, AError);
    return true;
}

std::string TNetSSLIOHandlerSocketOpenSSL::GetALPNProtocol() {
    if (FSSLSocket == nullptr || FSSLSocket->SSLHandle() == nullptr || SSL_get0_alpn_selected == nullptr)
        return {};
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(FSSLSocket->SSLHandle(), &data, &length);
    if (data == nullptr || length == 0) return {};
    // The protocol name is not null-terminated, so its length has to be passed along.
    return Win1252ToUTF8(std::string(reinterpret_cast<const char*>(data), length));
}

std::string TNetSSLIOHandlerSocketOpenSSL::GetSSLVersion() {
    if (FSSLSocket == nullptr || FSSLSocket->SSLHandle() == nullptr || SSL_get_version == nullptr) return {};
    const char* version = SSL_get_version(FSSLSocket->SSLHandle());
    return version != nullptr ? version : "";
}

void TNetSSLIOHandlerSocketOpenSSL::CreateClientContext() {
    // A context that is present is kept, whether it is this transport's own or one lent by a
    // server.
    if (FSSLContext != nullptr) return;
    // Held by TOwned until InitContext has succeeded: if that raises, the half-made context is
    // freed and FSSLContext stays null.
    TOwned<TNetSSLContext> context(New<TNetSSLContext>());
    context->Parent = this;
    FillContext(context.get(), FSSLOptions);
    // Whether a handler is present is noted at this moment. One assigned after the context was
    // built is not noticed until the next context.
    context->VerifyOn = static_cast<bool>(OnVerifyPeer);
    context->StatusInfoOn = static_cast<bool>(OnStatusInfo) || static_cast<bool>(OnStatusInfoEx);
    if (FALPNProtocols) context->SetALPNProtocols(FALPNProtocols.get());
    context->InitContext(sslCtxClient);
    FSSLContext = context.release();
}

// While the transport runs in the clear, a missing library is tolerated and FSSLContext stays
// null; the error is raised only when TLS is actually turned on. With PassThrough off it is raised
// at once. Other errors, such as those of a context that cannot be set up, always pass through.
void TNetSSLIOHandlerSocketOpenSSL::CreateContextForPlainUse() {
    try {
        CreateClientContext();
    } catch (const ENetOSSLCouldNotLoadSSLLibrary&) {
        if (!FPassThrough) throw;
    }
}

void TNetSSLIOHandlerSocketOpenSSL::FreeSession() {
    if (FSSLSocket == nullptr) return;
    // A descriptor that is closed already may carry another socket by now: the session must not touch it.
    if (!BindingAllocated()) FSSLSocket->ReleaseHandle();
    TNetSSLSocket* session = FSSLSocket;
    // Cleared before the free, so that code called back from it finds no session.
    FSSLSocket = nullptr;
    Free(session);
}

void TNetSSLIOHandlerSocketOpenSSL::ReleaseContext() {
    TNetSSLContext* context = FSSLContext;
    FSSLContext = nullptr;
    // A context with another Parent is shared and only forgotten. Parent is read even for a shared
    // one, so the lender must keep its context alive until here.
    if (context != nullptr && context->Parent == this) Free(context);
}

void TNetSSLIOHandlerSocketOpenSSL::SetResumeSource(TNetSSLIOHandlerSocketOpenSSL* ASource) {
    // Each source gets one registration, and it is removed before another source is taken. Setting
    // the same source again must not disturb it.
    if (FResumeSource == ASource) return;
    if (FResumeSource != nullptr) FResumeSource->RemoveFreeNotification(this);
    FResumeSource = ASource;
    if (FResumeSource != nullptr) FResumeSource->FreeNotification(this);
}

void TNetSSLIOHandlerSocketOpenSSL::Notification(TComponent* AComponent, TOperation Operation) {
    TNetSSLIOHandlerSocketBase::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent != nullptr && AComponent == FResumeSource) {
        // The session's callbacks come here from now on; there is nothing left to resume from.
        if (FSSLSocket != nullptr && FSSLSocket->Parent == FResumeSource) FSSLSocket->Parent = this;
        FResumeSource = nullptr;
    }
}

// Sets the receive and send limits of the open socket. 1500 ms become 1 second and 500000
// microseconds; 0 removes the limits, so calls may block without end again. Without an open socket
// it does nothing.
void TNetSSLIOHandlerSocketOpenSSL::SetSocketTimeouts(int AMSec) {
    TNetSocketHandle* binding = Binding();
    if (binding == nullptr || !binding->HandleAllocated()) return;
    timeval limit{};
    limit.tv_sec = AMSec / 1000;
    limit.tv_usec = (AMSec % 1000) * 1000;
    const int fd = static_cast<int>(binding->Handle());
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Turning it on for an open session ends TLS and leaves the socket open for plain text. Turning it
// off on an open socket runs the handshake at once; on a closed one it only records the wish, and
// the next connect acts on it.
void TNetSSLIOHandlerSocketOpenSSL::SetPassThrough(bool AValue) {
    if (AValue == FPassThrough) return;
    if (AValue) {
        if (FSSLSocket != nullptr && FSSLSocket->SSLHandle() != nullptr && BindingAllocated()) {
            SSL* ssl = FSSLSocket->SSLHandle();
            // Our close-notify, then the peer's, so that none of its TLS bytes is taken for plain text;
            // the wait for the peer's is bounded.
            FSSLSocket->Shutdown();
            if (SSL_get_shutdown == nullptr || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) == 0) {
                SetSocketTimeouts(ReadTimeout > 0 ? ReadTimeout : kDefaultHandshakeTimeout);
                ERR_clear_error();
                // The second call is the one that waits for the peer's close-notify. Its result
                // does not matter, since the transport goes on in the clear either way, so its
                // errors are discarded.
                SSL_shutdown(ssl);
                ERR_clear_error();
                // Takes the limit off again, so that it does not cut short later plain reads.
                SetSocketTimeouts(0);
            }
        }
        FPassThrough = true;
        return;
    }
    if (BindingAllocated()) {
        // Checked here although OpenEncrypted checks it too: a failure in there closes the
        // connection, while this one leaves the plain connection usable.
        if (FSSLContext == nullptr) ENetOSSLCouldNotLoadSSLLibrary::Toss("Could not load SSL library.");
        OpenEncrypted();
    }
    FPassThrough = false;
}

void TNetSSLIOHandlerSocketOpenSSL::StartSSL() {
    // Does nothing while PassThrough is on, so callers may call it without asking first.
    if (!FPassThrough) OpenEncrypted();
}

// Runs the handshake on the connected socket, as server or as client, and switches the transport
// to TLS only when it has succeeded. On failure the connection is closed and the error is passed
// on.
void TNetSSLIOHandlerSocketOpenSSL::OpenEncrypted() {
    TNetSocketHandle* binding = Binding();
    JOV_ASSERT(binding != nullptr && binding->HandleAllocated());
    try {
        if (FSSLContext == nullptr) ENetOSSLCouldNotLoadSSLLibrary::Toss("Could not load SSL library.");
        if (FSSLSocket == nullptr) FSSLSocket = New<TNetSSLSocket>(this);
        // A session made by the server's Accept already has its context; a new one, or one
        // prepared by Clone, gets this transport's.
        if (FSSLSocket->SSLContext == nullptr) FSSLSocket->SSLContext = FSSLContext;
        const TNetSSLMode mode = FSSLContext->Mode;
        // A fixed mode decides the role by itself; otherwise IsPeer does. With sslmBoth an
        // accepted connection acts as server and an outgoing one as client, while with sslmClient
        // even an accepted one acts as client.
        const bool server = mode == sslmServer || (mode != sslmClient && IsPeer);
        // The handshake blocks on the socket itself, so the limit is set there. A ReadTimeout of
        // 5000 allows 5 seconds for each wait; 0 or a negative value falls back to 30 seconds.
        SetSocketTimeouts(ReadTimeout > 0 ? ReadTimeout : kDefaultHandshakeTimeout);
        const int fd = static_cast<int>(binding->Handle());
        if (server) {
            // A server has no host name to verify, and one left from earlier use must not count.
            FSSLSocket->HostName.clear();
            FSSLSocket->Accept(fd);
        } else {
            // The destination host: Host keeps it while a transparent proxy carries the connection.
            std::string host = Host();
            if (!URIToCheck.empty()) {
                TNetURI uri(URIToCheck);
                if (!uri.Host.empty()) host = uri.Host;
            }
            FSSLSocket->HostName = host;
            FSSLSocket->Connect(fd);
        }
        SetSocketTimeouts(0);
        FPassThrough = false;
        SSLLayerClosed = false;
    } catch (...) {
        // A connection meant for TLS never goes on in the clear.
        try {
            // An error raised while closing is swallowed, so that the caller sees why the
            // handshake failed.
            Close();
        } catch (...) {
        }
        throw;
    }
}

// Opens the whole way in the clear first and runs the handshake afterwards. FOpenDepth tells
// ConnectToPeer that it runs inside Open and must leave the handshake to it.
void TNetSSLIOHandlerSocketOpenSSL::Open() {
    // A session left from an earlier connection belongs to a closed descriptor; a clone's prepared one
    // (no handshake yet) is kept for its resumption.
    if (FOpenDepth == 0 && FSSLSocket != nullptr && FSSLSocket->SSLHandle() != nullptr) FreeSession();
    bool connected = false;
    {
        // Open can be entered again while it runs. The count then goes 1, 2, 1, and the inner
        // call, seeing 1, starts no handshake; only the outermost call gets back to 0. The
        // destructor lowers the count even when opening raises.
        ++FOpenDepth;
        struct TDepth {
            int& Depth;
            ~TDepth() { --Depth; }
        } depth{FOpenDepth};
        // The proxy negotiation runs in the clear too.
        TPassThroughScope plain(FPassThrough);
        TNetSSLIOHandlerSocketBase::Open();
        // Without a host or port there is no peer to shake hands with; this is the case when the
        // server's Accept opens a transport only to get its binding.
        connected = !Host().empty() && Port() > 0 && BindingAllocated();
    }
    // The handshake runs once the whole way is open (a transparent proxy has negotiated by now), so its
    // host is the destination, never the proxy's.
    if (FOpenDepth == 0 && connected) {
        // The scope has ended, so FPassThrough has its earlier value again, and StartSSL does
        // nothing if the caller wants plain text.
        DoBeforeConnect(this);
        StartSSL();
    }
}

void TNetSSLIOHandlerSocketOpenSSL::ConnectToPeer() {
    // Done before connecting, so that a context that cannot be built fails before any connection
    // is made.
    CreateContextForPlainUse();
    {
        TPassThroughScope plain(FPassThrough);
        TNetSSLIOHandlerSocketBase::ConnectToPeer();
    }
    // Inside Open, the handshake waits until Open has opened the whole way.
    if (FOpenDepth > 0) return;
    // Reached only when the connect was called outside Open, which then has to start TLS itself.
    DoBeforeConnect(this);
    StartSSL();
}

// For a connection from the server's Accept the context is already lent, so none is built.
// PassThrough is still on there, so the connection starts in the clear and the handshake waits
// until it is turned off.
void TNetSSLIOHandlerSocketOpenSSL::AfterAccept() {
    TNetSSLIOHandlerSocketBase::AfterAccept();
    try {
        CreateContextForPlainUse();
        StartSSL();
    } catch (...) {
        try {
            Close();
        } catch (...) {
        }
        throw;
    }
}

int64_t TNetSSLIOHandlerSocketOpenSSL::WriteFile(const std::string& AFile, bool AEnableTransferFile) {
    // A direct transfer hands the file to the socket past the TLS session, so it is allowed only
    // in the clear.
    return TNetIOHandlerSocket::WriteFile(AFile, AEnableTransferFile && PassThrough());
}

void TNetSSLIOHandlerSocketOpenSSL::Close() {
    // The session goes while the descriptor is still open; once it is closed, FreeSession would
    // have to detach the session from it first. The context follows, so the next connect builds a
    // new one from the current options.
    FreeSession();
    ReleaseContext();
    SSLLayerClosed = true;
    TNetSSLIOHandlerSocketBase::Close();
}

bool TNetSSLIOHandlerSocketOpenSSL::Readable(int AMSec) {
    if (!FPassThrough) {
        // Without a live session no decrypted data can arrive, whatever the socket holds.
        if (FSSLSocket == nullptr || FSSLSocket->SSLHandle() == nullptr) return false;
        // Decrypted bytes that OpenSSL holds are not on the socket any more.
        if (SSL_pending(FSSLSocket->SSLHandle()) > 0) return true;
    }
    return TNetSSLIOHandlerSocketBase::Readable(AMSec);
}

int TNetSSLIOHandlerSocketOpenSSL::RecvEncrypted(TNetBytes& VBuffer) {
    // Without a session the read reports 0 bytes, as at the end of a stream.
    if (FSSLSocket == nullptr) return 0;
    FSSLSocket->ReadTimeout = ReadTimeout > 0 ? ReadTimeout : 0;
    // A failure that OpenSSL reports as a system call error leaves its cause in errno.
    errno = 0;
    return FSSLSocket->Recv(VBuffer);
}

int TNetSSLIOHandlerSocketOpenSSL::SendEncrypted(const TNetBytes& ABuffer, int AOffset, int ALength) {
    if (FSSLSocket == nullptr) {
        // CheckCallResult goes to the base class when there is no session, so the failure has to
        // look like one of an unconnected socket.
        SetWinsockErrorFromErrno(ENOTCONN);
        errno = ENOTCONN;
        return -1;
    }
    errno = 0;
    return FSSLSocket->Send(ABuffer, AOffset, ALength);
}

// Turns the result of a TLS read or write into 0 for success or into an error. In the clear, or
// without a session, the base class judges it as a plain socket result.
int TNetSSLIOHandlerSocketOpenSSL::CheckCallResult(int AResult) {
    if (FPassThrough || FSSLSocket == nullptr || FSSLSocket->SSLHandle() == nullptr)
        return TNetSSLIOHandlerSocketBase::CheckCallResult(AResult);
    // Saved first, because the calls that follow may change errno.
    const int savedErrno = errno;
    const int code = SSL_get_error(FSSLSocket->SSLHandle(), AResult);
    // Kept for RaiseTransportError, which may run when the session is already gone.
    FLastSSLError = code;
    // OpenSSL reports this code only for a positive result, so the byte count in AResult is not an
    // error.
    if (code == SSL_ERROR_NONE) return 0;
    // The session's own waits (time-outs, a released descriptor) fail with errno set, as does the socket
    // under OpenSSL: those are socket errors, resets and aborts included.
    if ((code == SSL_ERROR_SYSCALL || code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) &&
        savedErrno != 0) {
        SetWinsockErrorFromErrno(savedErrno);
        return TNetSSLIOHandlerSocketBase::CheckCallResult(-1);
    }
    // The rest are TLS failures, including waits and system call errors that left errno at 0.
    ENetOpenSSLAPISSLError::RaiseExceptionCode(code, AResult);
}

void TNetSSLIOHandlerSocketOpenSSL::RaiseTransportError(int AErrorCode) {
    // These codes are treated as plain socket errors even under TLS, and in the clear every code
    // is.
    if (FPassThrough || AErrorCode == 10053 || AErrorCode == 10054 || AErrorCode == 10058)
        TNetSSLIOHandlerSocketBase::RaiseTransportError(AErrorCode);
    if (FSSLSocket != nullptr && FSSLSocket->SSLHandle() != nullptr)
        ENetOpenSSLAPISSLError::RaiseException(FSSLSocket->SSLHandle(), AErrorCode);
    // The session went with the failed connection: its last error code tells what failed.
    ENetOpenSSLAPISSLError::RaiseExceptionCode(FLastSSLError != 0 ? FLastSSLError : SSL_ERROR_SSL,
                                               AErrorCode);
}

// Builds an unowned transport with copied options whose session is tied to this one. Its context
// is not copied: it builds its own when it connects.
TNetSSLIOHandlerSocketBase* TNetSSLIOHandlerSocketOpenSSL::Clone() {
    TOwned<TNetSSLIOHandlerSocketOpenSSL> clone(New<TNetSSLIOHandlerSocketOpenSSL>(nullptr));
    clone->SSLOptions()->Assign(FSSLOptions);
    TNetSSLIOHandlerSocketOpenSSL* c = clone.get();
    // Wired to this IOHandler while it lives (the clone is told when it is freed).
    c->OnStatusInfo = [c](const std::string& AMsg) {
        if (c->FResumeSource != nullptr) c->FResumeSource->DoStatusInfo(AMsg);
    };
    c->OnGetPassword = [c](std::string& APassword) {
        if (c->FResumeSource != nullptr) c->FResumeSource->DoGetPassword(APassword);
    };
    c->OnVerifyPeer = [c](TNetX509* ACertificate, bool AOk, int ADepth, int AError) {
        return c->FResumeSource != nullptr ? c->FResumeSource->DoVerifyPeer(ACertificate, AOk, ADepth, AError)
                                           : AOk;
    };
    // Copied as it is now; a handler assigned to the source later does not reach the clone.
    c->OnGetPasswordEx = OnGetPasswordEx;
    // From here on the clone hears when the source is freed. Notification then clears the
    // reference and takes over the session's callbacks.
    c->SetResumeSource(this);
    // Its handshake resumes this IOHandler's session.
    c->FSSLSocket = New<TNetSSLSocket>(this);
    return clone.release();
}

namespace {

// The callback answers of the client and the server transport: the session asks the same of both.
template <typename THandler> std::string AnswerPassword(THandler& AHandler, bool AIsWrite) {
    // The extended handler is asked first, and the simple one only if the answer is empty. With
    // neither assigned, the password is empty.
    std::string password;
    AHandler.DoGetPasswordEx(password, AIsWrite);
    if (password.empty()) AHandler.DoGetPassword(password);
    return password;
}

template <typename THandler>
void AnswerStatusInfo(THandler& AHandler, const SSL* ASsl, int AWhere, int ARet,
                      const std::string& AStatusStr) {
    AHandler.DoStatusInfo(AStatusStr);
    if (AHandler.OnStatusInfoEx) {
        // The description is worked out only when somebody listens. Mind the order: the handler
        // takes the text before the label.
        std::string label, text;
        DescribeSSLState(ASsl, AWhere, ARet, label, text);
        AHandler.OnStatusInfoEx(&AHandler, ASsl, AWhere, ARet, text, label);
    }
}

template <typename THandler>
bool AnswerVerifyPeer(THandler& AHandler, X509* ACertificate, bool AOk, int ADepth, int32_t AError) {
    // The view borrows the certificate for the length of the callback and must not free it. A
    // handler that wants to keep anything has to copy it before it returns.
    TNetX509 view(ACertificate, false);
    return AHandler.DoVerifyPeer(&view, AOk, ADepth, AError);
}

} // namespace

std::string TNetSSLIOHandlerSocketOpenSSL::GetPassword(bool AIsWrite) {
    return AnswerPassword(*this, AIsWrite);
}

void TNetSSLIOHandlerSocketOpenSSL::StatusInfo(const SSL* ASsl, int AWhere, int ARet,
                                               const std::string& AStatusStr) {
    AnswerStatusInfo(*this, ASsl, AWhere, ARet, AStatusStr);
}

bool TNetSSLIOHandlerSocketOpenSSL::VerifyPeer(X509* ACertificate, bool AOk, int ADepth, int32_t AError) {
    return AnswerVerifyPeer(*this, ACertificate, AOk, ADepth, AError);
}

// ---- Server transport ---------------------------------------------------------------------------------

namespace {

// The readiness wait of one accept step: a listener that is stopped notices within it.
constexpr int kAcceptWaitMs = 250;

} // namespace

TNetServerIOHandlerSSLOpenSSL::TNetServerIOHandlerSSLOpenSSL(TComponent* AOwner)
    : TNetServerIOHandlerSSLBase(AOwner) {
    FSSLOptions = New<TNetSSLOptions_Internal>();
    // With the server as Parent, connections that are lent these options never take them for their
    // own.
    FSSLOptions->Parent = this;
}

TNetServerIOHandlerSSLOpenSSL::~TNetServerIOHandlerSSLOpenSSL() {
    TNetSSLContext* context = FSSLContext;
    FSSLContext = nullptr;
    Free(context);
    Free(FSSLOptions);
    FSSLOptions = nullptr;
}

TNetSSLOptions* TNetServerIOHandlerSSLOpenSSL::SSLOptions() const {
    return FSSLOptions;
}

void TNetServerIOHandlerSSLOpenSSL::SetSSLOptions(TNetSSLOptions* AValue) {
    FSSLOptions->Assign(AValue);
}

void TNetServerIOHandlerSSLOpenSSL::DoStatusInfo(const std::string& AMsg) {
    if (OnStatusInfo) OnStatusInfo(AMsg);
}

void TNetServerIOHandlerSSLOpenSSL::DoGetPassword(std::string& APassword) {
    if (OnGetPassword) OnGetPassword(APassword);
}

void TNetServerIOHandlerSSLOpenSSL::DoGetPasswordEx(std::string& VPassword, bool AIsWrite) {
    if (OnGetPasswordEx) OnGetPasswordEx(this, VPassword, AIsWrite);
}

bool TNetServerIOHandlerSSLOpenSSL::DoVerifyPeer(TNetX509* ACertificate, bool AOk, int ADepth, int AError) {
    if (OnVerifyPeer) return OnVerifyPeer(ACertificate, AOk, ADepth, AError);
    return true;
}

// Builds the context that accepted connections share, and so has to run before Accept. It may run
// again only after Shutdown has cleared the earlier one. If InitContext raises, the server is left
// without a context.
void TNetServerIOHandlerSSLOpenSSL::Init() {
    JOV_ASSERT(FSSLContext == nullptr);
    TOwned<TNetSSLContext> context(New<TNetSSLContext>());
    context->Parent = this;
    FillContext(context.get(), FSSLOptions);
    // A server that verifies its clients refuses one that shows no certificate: otherwise the check
    // would only cover clients that chose to be checked.
    if ((context->VerifyMode & SSLVerifyBit(sslvrfPeer)) != 0)
        context->VerifyMode |= SSLVerifyBit(sslvrfFailIfNoPeerCert);
    context->VerifyOn = static_cast<bool>(OnVerifyPeer);
    context->StatusInfoOn = static_cast<bool>(OnStatusInfo) || static_cast<bool>(OnStatusInfoEx);
    context->InitContext(sslCtxServer);
    FSSLContext = context.release();
}

// Waits in short steps for a connection and returns a transport set up with the server's context
// and options. nullptr means that the listener was stopped or its socket closed; TOwned then frees
// the unused transport.
TNetIOHandler* TNetServerIOHandlerSSLOpenSSL::Accept(TNetSocketHandle* ASocket, TNetThread* AListenerThread,
                                                     TNetYarn* /*AYarn*/) {
    JOV_ASSERT(ASocket != nullptr);
    JOV_ASSERT(AListenerThread != nullptr);
    JOV_ASSERT(FSSLContext != nullptr);
    TOwned<TNetSSLIOHandlerSocketOpenSSL> handler(New<TNetSSLIOHandlerSocketOpenSSL>(nullptr));
    // No host: opening makes the binding without connecting.
    handler->Open();
    while (!AListenerThread->Stopped()) {
        if (!ASocket->HandleAllocated()) break;
        // No connection within 250 ms leads back to the stop check at the top of the loop.
        if (!ASocket->Select(kAcceptWaitMs)) continue;
        // The stop may have come during the wait, and then the waiting connection is not taken.
        if (AListenerThread->Stopped()) break;
        // A failed accept, for instance because the client has already gone, does not end the
        // listener; the same transport is used for the next try.
        if (!handler->Binding()->Accept(ASocket->Handle())) continue;
        // The connection uses the server's options and context (neither is its own).
        if (OwnsOptions(handler->FSSLOptions, handler.get())) Free(handler->FSSLOptions);
        handler->FSSLOptions = FSSLOptions;
        handler->IsPeer = true;
        handler->FSSLContext = FSSLContext;
        // The server is the session's Parent, so its questions for passwords, status and
        // verification go to the server's handlers, not to those of the connection.
        handler->FSSLSocket = New<TNetSSLSocket>(this);
        handler->FSSLSocket->SSLContext = FSSLContext;
        // The handler refers to the server, which therefore has to outlive the connection.
        handler->FSSLSocket->OnALPNSelect = [this](TObject*, const std::vector<std::string>& AProtocols,
                                                   std::string& AProtocol) {
            if (OnALPNSelect) OnALPNSelect(this, AProtocols, AProtocol);
        };
        // If this raises, the transport has closed itself and TOwned frees it on the way out.
        handler->AfterAccept();
        return handler.release();
    }
    return nullptr;
}

// Gives a new, unowned transport its own copy of the options. The simple password handler goes
// through this server at each call, so the server must outlive the transport; the extended one is
// copied as it is now.
TNetSSLIOHandlerSocketOpenSSL* TNetServerIOHandlerSSLOpenSSL::MakeCopyOfOptions() {
    auto* handler = New<TNetSSLIOHandlerSocketOpenSSL>(nullptr);
    handler->SSLOptions()->Assign(FSSLOptions);
    handler->OnGetPassword = [this](std::string& APassword) { DoGetPassword(APassword); };
    handler->OnGetPasswordEx = OnGetPasswordEx;
    return handler;
}

TNetSSLIOHandlerSocketBase* TNetServerIOHandlerSSLOpenSSL::MakeClientIOHandler() {
    return MakeCopyOfOptions();
}

TNetSSLIOHandlerSocketBase* TNetServerIOHandlerSSLOpenSSL::MakeFTPSvrPort() {
    TNetSSLIOHandlerSocketOpenSSL* handler = MakeCopyOfOptions();
    handler->IsPeer = true;
    handler->SSLOptions()->Mode = sslmBoth;
    // Shared, not owned: its Parent is this server.
    handler->FSSLContext = FSSLContext;
    return handler;
}

// No context is lent here: the transport builds its own from its copied options when it connects
// or accepts. Mode sslmBoth goes into that context and leaves the choice to IsPeer, so the
// transport takes the server side of the handshake.
TNetSSLIOHandlerSocketBase* TNetServerIOHandlerSSLOpenSSL::MakeFTPSvrPasv() {
    TNetSSLIOHandlerSocketOpenSSL* handler = MakeCopyOfOptions();
    handler->IsPeer = true;
    handler->SSLOptions()->Mode = sslmBoth;
    return handler;
}

// Frees the shared context and makes room for another Init. Connections that borrowed it read its
// Parent when they close, so they have to be closed before this.
void TNetServerIOHandlerSSLOpenSSL::Shutdown() {
    TNetSSLContext* context = FSSLContext;
    FSSLContext = nullptr;
    Free(context);
    TNetServerIOHandlerSSLBase::Shutdown();
}

std::string TNetServerIOHandlerSSLOpenSSL::GetPassword(bool AIsWrite) {
    return AnswerPassword(*this, AIsWrite);
}

void TNetServerIOHandlerSSLOpenSSL::StatusInfo(const SSL* ASsl, int AWhere, int ARet,
                                               const std::string& AStatusStr) {
    AnswerStatusInfo(*this, ASsl, AWhere, ARet, AStatusStr);
}

bool TNetServerIOHandlerSSLOpenSSL::VerifyPeer(X509* ACertificate, bool AOk, int ADepth, int32_t AError) {
    return AnswerVerifyPeer(*this, ACertificate, AOk, ADepth, AError);
}

// The registry must exist by now: RegisterSSL drops the entry without an error when StartUpSSLUnit
// has not run.
void StartUpOpenSSLUnit() {
    RegisterSSL("OpenSSL", "The OpenSSL Project", "", "TLS through the OpenSSL library",
                "https://www.openssl.org/", IOHandlerClassOf<TNetSSLIOHandlerSocketOpenSSL>(),
                ServerSSLClassOf<TNetServerIOHandlerSSLOpenSSL>());
    // Also a transport class of its own, so that a client asking for a TLS transport by its base type
    // finds this one.
    TNetIOHandler::RegisterIOHandler(IOHandlerClassOf<TNetSSLIOHandlerSocketOpenSSL>());
}

} // namespace jov
