/*
 * Turns a set of TLS options into an SSL_CTX and runs single TLS sessions on it, over a socket or
 * over memory buffers. InitContext has to run first: it picks the method, limits the versions and
 * loads roots, certificate and key. Accept or Connect then creates the SSL, binds it to the
 * descriptor and does the handshake, after which Recv and Send carry the data. OpenSSL's callbacks
 * find their session or context through app data or userdata, and reach the owner by way of
 * HelperOf(Parent). Calls on one thread share OpenSSL's error queue and errno, so the code clears,
 * reads and restores them in a fixed order around its calls.
 */
#include "jovNetSSLOpenSSLContext.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include "Unicode.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetWinsock2.h"

namespace jov {

// ---- Errors -----------------------------------------------------------------------------------------

// The base raises its own class (or the crypto error it found); keep its text and codes under our name.
#define JOV_DEFINE_OPENSSL_SSL_ERROR(Name)                                                                   \
    void Name::RaiseException(SSL* ssl, int32_t ARetCode, const std::string& AMsg) {                         \
        try {                                                                                                \
            ENetOpenSSLAPISSLError::RaiseException(ssl, ARetCode, AMsg);                                     \
        } catch (const ENetOpenSSLAPISSLError& e) {                                                          \
            Name error(e.Message());                                                                         \
            error.ErrorCode = e.ErrorCode;                                                                   \
            error.RetCode = e.RetCode;                                                                       \
            throw error;                                                                                     \
        } catch (const Exception& e) {                                                                       \
            Name error(e.Message());                                                                         \
            error.RetCode = ARetCode;                                                                        \
            throw error;                                                                                     \
        }                                                                                                    \
    }
// In each expansion the first handler copies both codes from the error it caught. The second has
// only a text to copy, so RetCode comes from the caller's ARetCode and ErrorCode is not set.
JOV_DEFINE_OPENSSL_SSL_ERROR(ENetOSSLFDSetError)
JOV_DEFINE_OPENSSL_SSL_ERROR(ENetOSSLDataBindingError)
JOV_DEFINE_OPENSSL_SSL_ERROR(ENetOSSLAcceptError)
JOV_DEFINE_OPENSSL_SSL_ERROR(ENetOSSLConnectError)

namespace {

// The cast goes sideways from TObject to the interface, so it needs the runtime type. A null
// object, or one that does not implement the interface, gives nullptr, and callers test for that.
INetSSLOpenSSLCallbackHelper* HelperOf(TObject* AObject) {
    return dynamic_cast<INetSSLOpenSSLCallbackHelper*>(AObject);
}

// An IPv4 or IPv6 address (brackets and a zone allowed) rather than a host name.
bool IsIPLiteral(std::string AHost) {
    // "[::1]" becomes "::1". The size test leaves "[]" alone, as there is nothing between its
    // brackets.
    if (AHost.size() > 2 && AHost.front() == '[' && AHost.back() == ']')
        AHost = AHost.substr(1, AHost.size() - 2);
    // Big enough for both address families; just the success of the parse matters, the bytes are
    // not read.
    in6_addr address;
    if (inet_pton(AF_INET, AHost.c_str(), &address) == 1) return true;
    // inet_pton knows no zones, so "fe80::1%eth0" is tested as "fe80::1". Without a '%', find
    // returns npos and the whole text is tested.
    return inet_pton(AF_INET6, AHost.substr(0, AHost.find('%')).c_str(), &address) == 1;
}

// The client transport that owns a session through its Parent (nullptr for a server's sessions).
TNetSSLIOHandlerSocketOpenSSL* OwningIOHandlerOf(TObject* AParent) {
    // A server helper answers GetIOHandlerSelf with nullptr, which the second cast passes through
    // as nullptr.
    INetSSLOpenSSLCallbackHelper* helper = HelperOf(AParent);
    return helper != nullptr ? dynamic_cast<TNetSSLIOHandlerSocketOpenSSL*>(helper->GetIOHandlerSelf())
                             : nullptr;
}

// OpenSSL 3's SSL_get_error answers from the thread's error queue first: whatever an earlier failure left
// there, on this session or on another one of the same thread, would be taken for this call's failure.
void ClearErrorQueue() {
    // The OpenSSL names are function pointers from the loader's table, so one may be null while
    // the library is not loaded.
    if (ERR_clear_error != nullptr) ERR_clear_error();
}

// Empties the error queue when the scope is left by an exception, which has taken its text by then.
class TClearErrorsOnThrow {
public:
    // The count is kept instead of a yes or no: an object created while another exception is
    // already unwinding must react just to a new one leaving its own scope.
    TClearErrorsOnThrow() : FExceptions(std::uncaught_exceptions()) {}
    ~TClearErrorsOnThrow() {
        if (std::uncaught_exceptions() > FExceptions) ClearErrorQueue();
    }
    TClearErrorsOnThrow(const TClearErrorsOnThrow&) = delete;
    TClearErrorsOnThrow& operator=(const TClearErrorsOnThrow&) = delete;

private:
    int FExceptions;
};

// A failed read or write: -1, with errno and the thread's socket error set from AError.
int32_t FailWith(int AError) {
    // errno is written last, so nothing done inside the helper call can change the value the
    // caller reads.
    SetWinsockErrorFromErrno(AError);
    errno = AError;
    return -1;
}

// Files are read by us (any Unicode name) and parsed from memory.
bool ReadWholeFile(const std::string& AName, TNetBytes& AData) {
    // AData is replaced, not appended to. A file that opens but is empty succeeds with no bytes,
    // and it is left to the parser to refuse it.
    std::ifstream in(AName, std::ios::binary);
    if (!in) return false;
    AData.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Owns its BIO, so the loaders can return early at any step without leaking it. Copying a guard
// would free the BIO twice.
struct TBioGuard {
    BIO* Bio;
    ~TBioGuard() {
        if (Bio != nullptr) BIO_free(Bio);
    }
};

// The BIO reads straight from AData's memory without copying it. AData must outlive the BIO, which
// is why callers declare the data before the guard: locals are destroyed in reverse order.
BIO* MemBuf(const TNetBytes& AData) {
    return BIO_new_mem_buf(AData.data(), static_cast<int>(AData.size()));
}

// Compares the end of the name without regard to ASCII case, so "SITE.P12" matches ".p12". Just
// the name's letters are lowered; AExt must be passed in lowercase.
bool HasExtension(const std::string& AName, const char* AExt) {
    size_t n = std::strlen(AExt);
    // Without this test the subtraction below would wrap around for a name shorter than the
    // extension.
    if (AName.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = AName[AName.size() - n + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != AExt[i]) return false;
    }
    return true;
}
// The name alone chooses between the PKCS#12 and the PEM loaders; the content is not looked at.
bool IsPKCS12Name(const std::string& AName) {
    return HasExtension(AName, ".p12") || HasExtension(AName, ".pfx");
}

// ---- OpenSSL callbacks ------------------------------------------------------------------------------

int PasswordCallback(char* buf, int size, int rwflag, void* userdata) {
    // The password handler may make system calls, and the code that OpenSSL returns to may still
    // need errno, so it is put back at the end.
    const int savedErrno = errno;
    // InitContext and the PEM readers pass the TNetSSLContext itself as userdata; its Parent leads
    // to the owner that knows the password.
    auto* context = static_cast<TNetSSLContext*>(userdata);
    std::string password;
    // The pointer is read once and kept, so Leave works on the object that was entered even if an
    // unload makes the accessor return nullptr meanwhile.
    TCriticalSection* lock = OpenSSLPasswordLock();
    if (lock != nullptr) lock->Enter();
    try {
        // With no context, or a Parent that is no helper, the password stays empty and 0 is
        // returned. A positive rwflag means that OpenSSL wants to encrypt.
        if (context != nullptr)
            if (auto* helper = HelperOf(context->Parent))
                password = UTF8ToWin1252(helper->GetPassword(rwflag > 0));
    } catch (...) {
        // An exception must not travel through OpenSSL's C frames, so a failing handler counts as
        // an empty password.
        password.clear();
    }
    int placed = 0;
    if (buf != nullptr && size > 0) {
        std::memset(buf, 0, static_cast<size_t>(size));
        // With size 128, a password of 200 bytes copies 128, the zero then overwrites the last
        // one, and 127 is returned. One of 10 bytes returns 10.
        placed = static_cast<int>(std::min(password.size(), static_cast<size_t>(size)));
        std::memcpy(buf, password.data(), static_cast<size_t>(placed));
        buf[size - 1] = 0;
        // The terminating zero may have cut the copy short.
        if (placed == size) placed = size - 1;
    }
    // Overwrites this copy of the password before the string gives its memory back.
    if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
    if (lock != nullptr) lock->Leave();
    errno = savedErrno;
    return placed;
}

// Installed by InitContext when StatusInfoOn is set; OpenSSL calls it as a handshake changes state
// and for alerts. It finds the session through the app data that Accept and Connect set before the
// handshake. Exceptions from the owner's handler are dropped here, since they must not pass
// through C code, and errno is kept for the I/O call in progress.
void InfoCallback(const SSL* ssl, int where, int ret) {
    const int savedErrno = errno;
    TCriticalSection* lock = OpenSSLInfoLock();
    if (lock != nullptr) lock->Enter();
    try {
        auto* session = static_cast<TNetSSLSocket*>(SSL_get_app_data(ssl));
        if (session != nullptr)
            if (auto* helper = HelperOf(session->Parent)) {
                std::string text = std::string("SSL status: \"") + SSL_state_string_long(ssl) + "\"";
                helper->StatusInfo(ssl, where, ret, text);
            }
    } catch (...) {
    }
    if (lock != nullptr) lock->Leave();
    errno = savedErrno;
}

// OpenSSL calls this while it checks the peer's chain, with ok telling whether its own check
// passed; returning 1 goes on and 0 fails the verification. The lock is held while the owner is
// asked, so each way out has to leave it.
int VerifyCallback(int ok, X509_STORE_CTX* ctx) {
    TCriticalSection* lock = OpenSSLVerifyLock();
    if (lock != nullptr) lock->Enter();
    // OpenSSL 3 keeps the session only under the SSL index, whichever API setting is chosen (its store
    // context's app data is not the session).
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    TNetSSLSocket* session = ssl != nullptr ? static_cast<TNetSSLSocket*>(SSL_get_app_data(ssl)) : nullptr;
    // Without a session there is no owner or depth limit to apply, so OpenSSL's verdict is
    // returned unchanged.
    if (session == nullptr) {
        if (lock != nullptr) lock->Leave();
        return ok;
    }
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    int error = X509_STORE_CTX_get_error(ctx);
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    // A depth limit of 0 means no limit.
    int limit = session->SSLContext != nullptr ? session->SSLContext->VerifyDepth : 0;
    // Depth 0 is the peer's own certificate. With a limit of 2, a certificate at depth 3 reaches
    // the owner with AOk false although OpenSSL passed it, and AError then still holds OpenSSL's
    // code, which may say no error. The owner's answer replaces this verdict in both directions.
    if (ok <= 0 || (limit > 0 && depth > limit)) ok = 0;
    // Without an owner to ask, OpenSSL's own verdict stands (accepting everything would defeat it).
    bool verdict = ok == 1;
    try {
        if (auto* helper = HelperOf(session->Parent))
            verdict = helper->VerifyPeer(cert, ok == 1, depth, error);
    } catch (...) {
        // A handler that throws has not approved the certificate, so this counts as a refusal.
        verdict = false;
    }
    if (lock != nullptr) lock->Leave();
    return verdict ? 1 : 0;
}

// Server side of ALPN: offers the client's names to the session's OnALPNSelect and answers with
// the chosen one. Each way out without a match returns NOACK, which lets the handshake go on with
// no protocol agreed.
int ALPNSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                       unsigned int inlen, void*) {
    int result = SSL_TLSEXT_ERR_NOACK;
    *outlen = 0;
    auto* session = static_cast<TNetSSLSocket*>(SSL_get_app_data(ssl));
    if (session == nullptr || inlen == 0) return result;
    std::vector<std::string> offered = TNetSSLContext::ParseALPNList(in, inlen);
    if (offered.empty() || !session->OnALPNSelect) return result;
    std::string chosen;
    try {
        // Runs inside the handshake, on the thread that called Accept. If the handler throws, the
        // choice is dropped and the handshake continues without ALPN.
        session->OnALPNSelect(session, offered, chosen);
    } catch (...) {
        chosen.clear();
    }
    if (chosen.empty()) return result;
    std::string ansi = UTF8ToWin1252(chosen);
    // An entry's length is a single byte, so a longer name cannot be in the client's list.
    if (ansi.size() > 255) return result;
    // The answer must point into the client's own list (OpenSSL keeps the pointer); find it there.
    for (unsigned int i = 0; i < inlen;) {
        unsigned int len = in[i];
        // Stops at a malformed entry by the same rule as ParseALPNList, so the search covers the
        // same entries that the handler was offered. For "h2" and "http/1.1" the index goes 0, 3,
        // 12.
        if (len == 0 || i + 1 + len > inlen) break;
        if (len == ansi.size() && std::memcmp(in + i + 1, ansi.data(), len) == 0) {
            // Kept as UTF-8 for the owner, while the answer to OpenSSL points at the raw bytes.
            session->ALPNProtocol = Win1252ToUTF8(ansi);
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    return result;
}

// Writing to a peer that has gone raises SIGPIPE through the socket BIO's write(); keep it pending while
// we write and swallow it afterwards, so the caller sees an error result instead.
class TSigPipeGuard {
public:
    // Notes whether a SIGPIPE was already pending, then blocks the signal for this thread. The
    // mask belongs to the thread, so the guard must end on the thread where it began.
    TSigPipeGuard() {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        // A signal that was pending before the guard is not ours; the destructor must leave it for
        // whoever it was meant for.
        FWasPending = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        FBlocked = pthread_sigmask(SIG_BLOCK, &block, &FOld) == 0;
    }
    ~TSigPipeGuard() {
        // If blocking failed, FOld holds no mask to restore.
        if (!FBlocked) return;
        // The result of the guarded call is reported through errno.
        const int savedErrno = errno;
        if (!FWasPending) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            timespec zero{0, 0};
            // The zero time-out makes this a poll: it takes a pending SIGPIPE and ends with -1
            // when none is left. It has to come before the old mask returns, because a signal
            // still pending would be delivered the moment it is unblocked.
            while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
        errno = savedErrno;
    }
    TSigPipeGuard(const TSigPipeGuard&) = delete;
    TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

private:
    sigset_t FOld;
    bool FBlocked = false;
    bool FWasPending = false;
};

} // namespace

// ---- Options ----------------------------------------------------------------------------------------

void TNetSSLOptions::SetMethod(TNetSSLVersion AValue) {
    // Method and version set are kept in step: sslvSSLv23 stands for the whole range of concrete
    // versions, another method for just its own bit. A set chosen earlier is overwritten.
    FMethod = AValue;
    FSSLVersions = AValue == sslvSSLv23 ? SSLAllVersionsButSSLv23 : SSLVersionBit(AValue);
}

// Derives the method from the set. {TLS 1.2} alone gives the method sslvTLSv1_2, while {TLS 1.2,
// TLS 1.3} gives sslvSSLv23, the flexible method.
void TNetSSLOptions::SetSSLVersions(TNetSSLVersions AValue) {
    FSSLVersions = AValue;
    static const TNetSSLVersion singles[] = {sslvSSLv2,   sslvSSLv3,   sslvTLSv1,
                                             sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
    for (TNetSSLVersion v : singles)
        if (AValue == SSLVersionBit(v)) {
            FMethod = v;
            return;
        }
    FMethod = sslvSSLv23;
    // sslvSSLv23 names a method and no protocol version, so its bit does not stay in the set. If
    // it was the sole member, the set becomes the full range; a set that came in empty stays
    // empty.
    if ((FSSLVersions & SSLVersionBit(sslvSSLv23)) != 0) {
        FSSLVersions = static_cast<TNetSSLVersions>(FSSLVersions & ~SSLVersionBit(sslvSSLv23));
        if (FSSLVersions == 0) FSSLVersions = SSLAllVersionsButSSLv23;
    }
}

void TNetSSLOptions::AssignTo(TPersistent* ADest) {
    auto* dest = dynamic_cast<TNetSSLOptions*>(ADest);
    // A destination of another type is left to the base class.
    if (dest == nullptr) {
        TPersistent::AssignTo(ADest);
        return;
    }
    dest->RootCertFile = RootCertFile;
    dest->CertFile = CertFile;
    dest->KeyFile = KeyFile;
    dest->DHParamsFile = DHParamsFile;
    // The order matters: SetMethod resets the version set, so the set must be assigned after it.
    // The other way round, {TLS 1.2, TLS 1.3} would be widened to the full range.
    dest->SetMethod(FMethod);
    dest->SetSSLVersions(FSSLVersions);
    dest->Mode = Mode;
    dest->VerifyMode = VerifyMode;
    dest->VerifyDepth = VerifyDepth;
    dest->VerifyDirs = VerifyDirs;
    dest->CipherList = CipherList;
}

// ---- Context ----------------------------------------------------------------------------------------

TNetSSLContext::TNetSSLContext() {
    // Once the constructor has succeeded, the table of OpenSSL functions is filled for the methods
    // that follow.
    if (!LoadOpenSSL()) ENetOSSLCouldNotLoadSSLLibrary::Toss("Could not load SSL library.");
}

// SSL_CTX_free is null again after an unload, hence the test. Sessions made from the context hold
// their own reference to it, so freeing it here does not pull it from under them.
TNetSSLContext::~TNetSSLContext() {
    FALPNProtocols.reset();
    if (FContext != nullptr && SSL_CTX_free != nullptr) SSL_CTX_free(FContext);
}

// The list is created on first use. InitContext reads the member directly, where a null pointer
// means that nothing is offered.
TStringList* TNetSSLContext::ALPNProtocols() {
    if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
    return FALPNProtocols.get();
}

void TNetSSLContext::SetALPNProtocols(TStrings* AValue) {
    ALPNProtocols()->Assign(AValue);
}

// Copies settings but not the SSL_CTX: the new object needs its own InitContext before a session
// can use it. The caller owns the result.
TNetSSLContext* TNetSSLContext::Clone() {
    auto* result = new TNetSSLContext();
    result->StatusInfoOn = StatusInfoOn;
    result->VerifyOn = VerifyOn;
    result->Method = Method;
    result->SSLVersions = SSLVersions;
    result->Mode = Mode;
    result->RootCertFile = RootCertFile;
    result->CertFile = CertFile;
    result->KeyFile = KeyFile;
    result->VerifyMode = VerifyMode;
    result->VerifyDepth = VerifyDepth;
    return result;
}

// Builds the wire form that OpenSSL expects, one length byte before each name: "h2" and "http/1.1"
// give 1 + 2 + 1 + 8 = 12 bytes. A null list gives an empty result, and empty names are skipped
// because a zero length is not valid there.
TNetBytes TNetSSLContext::BuildALPNList(TStrings* AProtocols) {
    TNetBytes result;
    if (AProtocols == nullptr) return result;
    for (int i = 0; i < AProtocols->Count(); ++i) {
        std::string p = UTF8ToWin1252(AProtocols->Strings(i));
        if (p.empty()) continue;
        // A longer name cannot be framed by its length byte.
        if (p.size() > 255) throw Exception("Error Updating ALPN Protocols");
        result.push_back(static_cast<uint8_t>(p.size()));
        result.insert(result.end(), p.begin(), p.end());
    }
    return result;
}

// The reverse of BuildALPNList, for data that comes from the peer. A zero length, or one that
// reaches past the end, stops the parse; names read before it are kept.
std::vector<std::string> TNetSSLContext::ParseALPNList(const uint8_t* AData, size_t ALen) {
    std::vector<std::string> result;
    size_t i = 0;
    while (i < ALen) {
        size_t len = AData[i];
        if (len == 0 || i + 1 + len > ALen) break;
        result.push_back(Win1252ToUTF8(std::string(reinterpret_cast<const char*>(AData + i + 1), len)));
        i += 1 + len;
    }
    return result;
}

// Every version maps to the flexible method; the versions are limited by the options and the minimum
// and maximum protocol versions.
const SSL_METHOD* TNetSSLContext::SelectSSLMethod() {
    // InitContext fills in an unassigned Mode before it calls this, so the error concerns a direct
    // call.
    if (Mode == sslmUnassigned) ENetOSSLModeNotSet::Toss("Mode has not been set.");
    // This changes the member itself, and InitContext reads Method afterwards to decide whether it
    // may clear version options. The call therefore has to stay ahead of that decision.
    if (IsOpenSSLAPI11() && (Method == sslvSSLv2 || Method == sslvSSLv23 || Method == sslvSSLv3))
        Method = sslvTLSv1_2;
    const SSL_METHOD* result = nullptr;
    switch (Mode) {
    case sslmClient:
        result = TLS_client_method != nullptr ? TLS_client_method() : nullptr;
        break;
    case sslmServer:
        result = TLS_server_method != nullptr ? TLS_server_method() : nullptr;
        break;
    default:
        break;
    }
    // When the function for the role is not bound, the general method serves both roles.
    if (result == nullptr && TLS_method != nullptr) result = TLS_method();
    if (result == nullptr) ENetOSSLGetMethodError::Toss("Error getting SSL method.");
    return result;
}

// PKCS12_parse takes the password as text and not through a callback, so the callback is run by
// hand here. The caller gets a plain copy and has to wipe it.
std::string TNetSSLContext::CallPasswordCallback() {
    // One byte more than the size passed on. The callback returns at most 127 bytes, so the string
    // built below stays within the buffer.
    char buf[129];
    int n = PasswordCallback(buf, 128, 0, this);
    std::string result(buf, static_cast<size_t>(std::max(n, 0)));
    OPENSSL_cleanse(buf, sizeof(buf));
    return result;
}

// Builds the SSL_CTX from the current settings and can be called again to rebuild it. A failure
// raises an exception, with FContext possibly set but not fully configured, so a context must not
// be used after a failed call.
void TNetSSLContext::InitContext(TNetSSLCtxMode ACtxMode) {
    // Declared first so that it is destroyed last, after the exception has collected its text from
    // the queue.
    TClearErrorsOnThrow clearErrors;
    CtxMode = ACtxMode;
    if (FContext != nullptr) {
        SSL_CTX_free(FContext);
        FContext = nullptr;
    }
    // A Mode chosen beforehand is kept; otherwise it follows from the side the context is built
    // for.
    if (Mode == sslmUnassigned) Mode = ACtxMode == sslCtxServer ? sslmServer : sslmClient;
    const SSL_METHOD* method = SelectSSLMethod();
    FContext = SSL_CTX_new(method);
    if (FContext == nullptr) ENetOSSLCreatingContextError::RaiseException("Error creating SSL context.");

    // OpenSSL 3 refuses TLS 1.0 and 1.1 at its default security level: a set naming nothing newer
    // allows TLS 1.2 and 1.3 instead of failing every handshake.
    TNetSSLVersions versions = SSLVersions;
    // {TLS 1.1} becomes {TLS 1.1, TLS 1.2, TLS 1.3}, and so does an empty set without the TLS 1.1.
    // The local copy is widened; the SSLVersions member stays as it was set.
    const TNetSSLVersions modern = SSLVersionBit(sslvTLSv1_2) | SSLVersionBit(sslvTLSv1_3);
    if ((versions & modern) == 0) versions |= modern;
    // A widened set counts as flexible too, so that the versions just added can have their
    // disabling bits cleared below.
    bool flexible = Method == sslvSSLv23 || versions != SSLVersions;
    // Either API setting loads OpenSSL 3 here, which knows TLS 1.3 and the version range: a set without
    // TLS 1.3 must not get it because the 1.0 setting was chosen.
    const bool hasTLS13 = OpenSSLLibraryVersion() >= 0x10101000UL;
    struct TVersionOption {
        TNetSSLVersion Version;
        bool Available;
        long Option;
    };
    // Option is the bit that switches Version off in OpenSSL. Excluded versions get the bit set;
    // allowed ones have it cleared just for a flexible choice, otherwise the bit stays as the new
    // context has it.
    const TVersionOption options[] = {
        {sslvSSLv2, IsSSLv2Available(), 0x01000000L},     {sslvSSLv3, IsSSLv3Available(), 0x02000000L},
        {sslvTLSv1, IsTLSv1Available(), 0x04000000L},     {sslvTLSv1_1, IsTLSv1_1Available(), 0x10000000L},
        {sslvTLSv1_2, IsTLSv1_2Available(), 0x08000000L}, {sslvTLSv1_3, hasTLS13, 0x20000000L},
    };
    for (const auto& o : options) {
        if (!o.Available) continue;
        if ((versions & SSLVersionBit(o.Version)) == 0)
            SSL_CTX_set_options(FContext, o.Option);
        else if (flexible)
            SSL_CTX_clear_options(FContext, o.Option);
    }
    if (IsOpenSSLAPI11() || OpenSSLLibraryVersion() >= 0x10100000UL) {
        long minimum = 0x0301;
        if ((versions & SSLVersionBit(sslvTLSv1_3)) != 0 || (versions & SSLVersionBit(sslvTLSv1_2)) != 0)
            minimum = 0x0303;
        else if ((versions & SSLVersionBit(sslvTLSv1_1)) != 0)
            minimum = 0x0302;
        SSL_CTX_set_min_proto_version(FContext, minimum);
        // The maximum reflects just what the library can do. A set without TLS 1.3 is kept from it
        // by the option bit set in the loop above.
        SSL_CTX_set_max_proto_version(FContext, OpenSSLLibraryVersion() >= 0x1010100FUL ? 0x0304 : 0x0303);
    }
    // Lets a read go on to the next record when the one it got carried no application data,
    // instead of returning with a retry request.
    SSL_CTX_set_mode(FContext, SSL_MODE_AUTO_RETRY);
    // The default for loads that OpenSSL does by itself; the PEM readers below pass the same
    // callback and object explicitly. The userdata is this object's address, so the object must
    // stay where it is.
    SSL_CTX_set_default_passwd_cb(FContext, PasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(FContext, this);
    // The system's default trust locations are used in addition to RootCertFile and VerifyDirs,
    // not replaced by them.
    SSL_CTX_set_default_verify_paths(FContext);

    // Called just when one of the two is given, because LoadRootCert returns false when it has
    // nothing to load.
    if ((!RootCertFile.empty() || !VerifyDirs.empty()) && !LoadRootCert())
        ENetOSSLLoadingRootCertError::RaiseException("Could not load root certificate.");
    if (!CertFile.empty() && !LoadCert())
        ENetOSSLLoadingCertError::RaiseException("Could not load certificate.");
    // Must follow LoadCert: LoadKey ends by checking the key against the certificate already in
    // the context.
    if (!KeyFile.empty() && !LoadKey())
        ENetOSSLLoadingKeyError::RaiseException("Could not load key, check password.");
    if (!DHParamsFile.empty() && !LoadDHParams())
        ENetOSSLLoadingDHParamsError::RaiseException("Could not load DH Parameters.");
    if (StatusInfoOn) SSL_CTX_set_info_callback_of(FContext, InfoCallback);
    // This list governs the cipher suites up to TLS 1.2; OpenSSL keeps those of TLS 1.3 in a
    // separate setting. The call fails when no suite in the list can be used.
    if (!CipherList.empty()) {
        std::string ansi = UTF8ToWin1252(CipherList);
        if (SSL_CTX_set_cipher_list(FContext, ansi.c_str()) < 1)
            ENetOSSLSettingCipherError::Toss("SetCipher failed.");
    }
    // With VerifyMode 0, mode, callback and depth are all left at OpenSSL's defaults. With
    // VerifyOn off the callback is null, and OpenSSL's own verdict decides.
    if (VerifyMode != 0) {
        SSL_CTX_set_verify(FContext, VerifyMode & 7, VerifyOn ? VerifyCallback : nullptr);
        // 0 means no limit: keep OpenSSL's own default instead of "the peer certificate only".
        if (VerifyDepth > 0) SSL_CTX_set_verify_depth(FContext, VerifyDepth);
    }
    if (CtxMode == sslCtxServer) {
        // The bytes are placed lowest first whatever the machine's order: 0x01020304 gives 04 03
        // 02 01. OpenSSL resumes a session just under the same id context, so servers with
        // different SessionId values do not accept each other's sessions.
        uint8_t id[4] = {static_cast<uint8_t>(SessionId), static_cast<uint8_t>(SessionId >> 8),
                         static_cast<uint8_t>(SessionId >> 16), static_cast<uint8_t>(SessionId >> 24)};
        SSL_CTX_set_session_id_context(FContext, id, sizeof(id));
    }
    if (!RootCertFile.empty()) SetClientCAList();
    if (CtxMode == sslCtxClient) {
        TNetBytes list = BuildALPNList(FALPNProtocols.get());
        if (!list.empty()) {
            // Unlike most OpenSSL setters this one returns 0 for success. A library without it is
            // an error here, so that names the caller asked for are not silently left out.
            if (SSL_CTX_set_alpn_protos == nullptr ||
                SSL_CTX_set_alpn_protos(FContext, list.data(), static_cast<unsigned int>(list.size())) != 0)
                throw Exception("Error Updating ALPN Protocols");
        }
    } else if (SSL_CTX_set_alpn_select_cb != nullptr) {
        // The callback ignores its last argument; it reaches the handler through the session's app
        // data, which lets connections sharing this context choose differently.
        SSL_CTX_set_alpn_select_cb(FContext, ALPNSelectCallback, this);
    }
}

// Adds the certificates and revocation lists of RootCertFile to the context's store, then the
// VerifyDirs folders. Returns false when neither is set or one of them fails.
bool TNetSSLContext::LoadRootCert() {
    X509_STORE* store = SSL_CTX_get_cert_store(FContext);
    if (store == nullptr) return false;
    bool any = false;
    if (!RootCertFile.empty()) {
        any = true;
        TNetBytes data;
        if (!ReadWholeFile(RootCertFile, data)) {
            // The SSLerr and X509err calls in the loaders put a reason in the error queue before
            // they return false, so that InitContext's RaiseException has something to report.
            X509err(111, 2);
            return false;
        }
        TBioGuard bio{MemBuf(data)};
        if (bio.Bio == nullptr) return false;
        STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.Bio, nullptr, nullptr, nullptr);
        if (infos == nullptr) {
            X509err(132, 9);
            return false;
        }
        int added = 0;
        // The table binds the untyped stack functions, hence the casts.
        for (int i = 0; i < sk_num(reinterpret_cast<OPENSSL_STACK*>(infos)); ++i) {
            auto* info = static_cast<X509_INFO*>(sk_value(reinterpret_cast<OPENSSL_STACK*>(infos), i));
            // The store takes its own reference, so freeing the whole list below does not remove
            // what was added. Entries that are refused are just not counted.
            if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
            if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) == 1) ++added;
        }
        sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(infos),
                    reinterpret_cast<void (*)(void*)>(X509_INFO_free));
        // One accepted entry is enough; a file that yields none is treated as a failure to load.
        if (added == 0) {
            X509err(132, 9);
            return false;
        }
    }
    if (!VerifyDirs.empty()) {
        any = true;
        std::string dirs = UTF8ToWin1252(VerifyDirs);
        // The file argument is null because the root file has already been parsed from memory
        // above.
        if (X509_STORE_load_locations(store, nullptr, dirs.c_str()) != 1) return false;
    }
    return any;
}

// Takes either the private key or the certificate out of a PKCS#12 file. When both settings name
// the same file it is read and decrypted twice, and the password is asked for each time.
bool TNetSSLContext::LoadPKCS12(bool AKey) {
    const std::string& name = AKey ? KeyFile : CertFile;
    const int function = AKey ? 176 : 173;
    TNetBytes data;
    if (!ReadWholeFile(name, data)) {
        SSLerr(function, 2);
        return false;
    }
    TBioGuard bio{MemBuf(data)};
    if (bio.Bio == nullptr) {
        SSLerr(function, 7);
        return false;
    }
    PKCS12* p12 = d2i_PKCS12_bio(bio.Bio, nullptr);
    if (p12 == nullptr) {
        SSLerr(function, 35);
        return false;
    }
    // Asked for after the file has parsed as PKCS#12, so an unreadable file does not bother the
    // owner. The copy is wiped right after its one use.
    std::string password = CallPasswordCallback();
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    bool ok = PKCS12_parse(p12, password.c_str(), &key, &cert, &chain) == 1;
    OPENSSL_cleanse(password.data(), password.size());
    if (!ok)
        SSLerr(173, 35);
    else if (AKey)
        ok = key != nullptr && SSL_CTX_use_PrivateKey(FContext, key) > 0;
    else
        ok = cert != nullptr && SSL_CTX_use_certificate(FContext, cert) > 0;
    // What is freed here are this function's own references; the context holds its own to the part
    // it accepted. This runs after success and failure alike, so the branches above must not
    // return early.
    if (chain != nullptr)
        sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(chain), reinterpret_cast<void (*)(void*)>(X509_free));
    if (cert != nullptr) X509_free(cert);
    if (key != nullptr) EVP_PKEY_free(key);
    PKCS12_free(p12);
    return ok;
}

// Reads a PEM chain: the first certificate is the context's own, the ones after it are sent along
// as its issuers. The order in the file therefore matters.
bool TNetSSLContext::LoadChainFromMemory(const TNetBytes& AData) {
    // The queue is used as the success test further down, so an old entry would make a good file
    // fail.
    ERR_clear_error();
    TBioGuard bio{MemBuf(AData)};
    if (bio.Bio == nullptr) {
        SSLerr(173, 7);
        return false;
    }
    X509* first = PEM_read_bio_X509_AUX(bio.Bio, nullptr, PasswordCallback, this);
    if (first == nullptr) {
        SSLerr(220, 9);
        return false;
    }
    SSL_CTX_use_certificate(FContext, first);
    X509_free(first);
    if (ERR_peek_error() != 0) return false;
    // Drops extra certificates from an earlier load, so that chains do not mix.
    SSL_CTX_clear_chain_certs(FContext);
    while (X509* extra = PEM_read_bio_X509(bio.Bio, nullptr, PasswordCallback, this)) {
        // On success the context takes over this reference, so it is freed here just on failure.
        if (SSL_CTX_add0_chain_cert(FContext, extra) == 0) {
            X509_free(extra);
            return false;
        }
    }
    // The loop also ends with an error in the queue when it simply runs out of certificates. The
    // pair tested here is taken as that normal end and cleared; another error fails the load.
    uint32_t last = static_cast<uint32_t>(ERR_peek_last_error());
    if (ERR_GET_LIB(last) == 9 && ERR_GET_REASON(last) == 108) {
        ERR_clear_error();
        return true;
    }
    return last == 0;
}

bool TNetSSLContext::LoadCert() {
    if (IsPKCS12Name(CertFile)) return LoadPKCS12(false);
    TNetBytes data;
    if (!ReadWholeFile(CertFile, data)) {
        SSLerr(SSL_CTX_use_certificate_chain_file != nullptr ? 220 : 173, 2);
        return false;
    }
    // The function is not called, because the file has already been read into memory. Its presence
    // just selects the chain loader; without it the first certificate alone is used.
    if (SSL_CTX_use_certificate_chain_file != nullptr) return LoadChainFromMemory(data);
    TBioGuard bio{MemBuf(data)};
    if (bio.Bio == nullptr) {
        SSLerr(173, 7);
        return false;
    }
    X509* cert = PEM_read_bio_X509(bio.Bio, nullptr, PasswordCallback, this);
    if (cert == nullptr) {
        SSLerr(173, 9);
        return false;
    }
    bool ok = SSL_CTX_use_certificate(FContext, cert) > 0;
    X509_free(cert);
    return ok;
}

bool TNetSSLContext::LoadKey() {
    bool ok = false;
    if (IsPKCS12Name(KeyFile)) {
        ok = LoadPKCS12(true);
    } else {
        TNetBytes data;
        if (!ReadWholeFile(KeyFile, data)) {
            SSLerr(176, 2);
            return false;
        }
        TBioGuard bio{MemBuf(data)};
        if (bio.Bio == nullptr) {
            SSLerr(176, 7);
            return false;
        }
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.Bio, nullptr, PasswordCallback, this);
        if (key == nullptr) {
            SSLerr(176, 9);
            return false;
        }
        ok = SSL_CTX_use_PrivateKey(FContext, key) > 0;
        EVP_PKEY_free(key);
    }
    // Key and certificate must belong together. OpenSSL also fails this check when the context has
    // no certificate, so a KeyFile without a CertFile does not load.
    return ok && SSL_CTX_check_private_key(FContext) > 0;
}

bool TNetSSLContext::LoadDHParams() {
    TNetBytes data;
    if (!ReadWholeFile(DHParamsFile, data)) {
        SSLerr(213, 2);
        return false;
    }
    TBioGuard bio{MemBuf(data)};
    if (bio.Bio == nullptr) {
        SSLerr(213, 7);
        return false;
    }
    DH* dh = PEM_read_bio_DHparams(bio.Bio, nullptr, nullptr, nullptr);
    if (dh == nullptr) {
        SSLerr(213, 5);
        return false;
    }
    // The context does not take over dh, so it is freed whatever the outcome.
    bool ok = SSL_CTX_set_tmp_dh(FContext, dh) > 0;
    DH_free(dh);
    return ok;
}

// The names of every distinct subject in the root file, sent to clients as the acceptable issuers.
void TNetSSLContext::SetClientCAList() {
    // A failure in this method just leaves the list unset; InitContext does not learn of it and
    // goes on.
    TNetBytes data;
    if (!ReadWholeFile(RootCertFile, data)) {
        X509err(185, 2);
        return;
    }
    TBioGuard bio{MemBuf(data)};
    if (bio.Bio == nullptr) {
        X509err(185, 65);
        return;
    }
    OPENSSL_STACK* names = sk_new_null();
    if (names == nullptr) return;
    while (X509* cert = PEM_read_bio_X509(bio.Bio, nullptr, nullptr, nullptr)) {
        X509_NAME* subject = X509_get_subject_name(cert);
        bool seen = false;
        // Linear search over the names so far, which keeps a subject that occurs twice in the file
        // from being sent twice.
        for (int i = 0; i < sk_num(names) && !seen; ++i)
            seen = X509_NAME_cmp(static_cast<X509_NAME*>(sk_value(names, i)), subject) == 0;
        if (!seen) {
            // The subject belongs to the certificate freed below, so the list needs a copy. If the
            // push fails the copy has no owner and is freed at once.
            X509_NAME* copy = X509_NAME_dup(subject);
            if (copy != nullptr && sk_push(names, copy) <= 0) X509_NAME_free(copy);
        }
        X509_free(cert);
    }
    // Running out of certificates leaves an error in the queue, which would otherwise be taken for
    // the failure of a later call.
    ERR_clear_error();
    // The context takes over the list and the names in it, so nothing is freed here.
    SSL_CTX_set_client_CA_list(FContext, reinterpret_cast<STACK_OF(X509_NAME)*>(names));
}

// ---- Cipher -----------------------------------------------------------------------------------------

const SSL_CIPHER* TNetSSLCipher::Current() const {
    // Asked anew each time, since the cipher is known just once the handshake has agreed on it.
    // Until then, or without a session, the result is nullptr and the other methods return empty
    // text or 0.
    return FSession != nullptr && FSession->SSLHandle() != nullptr
               ? SSL_get_current_cipher(FSession->SSLHandle())
               : nullptr;
}
std::string TNetSSLCipher::Description() const {
    const SSL_CIPHER* c = Current();
    if (c == nullptr) return {};
    char buf[1024] = {};
    SSL_CIPHER_description(c, buf, sizeof(buf));
    return buf;
}
std::string TNetSSLCipher::Name() const {
    const SSL_CIPHER* c = Current();
    return c != nullptr ? SSL_CIPHER_get_name(c) : "";
}
int32_t TNetSSLCipher::Bits() const {
    const SSL_CIPHER* c = Current();
    int bits = 0;
    // The out parameter receives the algorithm's key bits. The function's return value, the bits
    // that are really secret, is not used.
    if (c != nullptr) SSL_CIPHER_get_bits(c, &bits);
    return bits;
}
std::string TNetSSLCipher::Version() const {
    const SSL_CIPHER* c = Current();
    return c != nullptr ? SSL_CIPHER_get_version(c) : "";
}

// ---- Session ----------------------------------------------------------------------------------------

TNetSSLSocket::~TNetSSLSocket() {
    // The cipher view points back to this session, so it goes first.
    FCipher.reset();
    if (FPeerCert != nullptr) X509_free(FPeerCert);
    if (FSSL != nullptr) {
        // After a shutdown, or on a descriptor the owner has closed, nothing more goes out.
        if (!FShutDown && !FHandleReleased) {
            // One SSL_shutdown call sends the closing alert and does not wait for the peer's. Its
            // own errors are cleared afterwards, so they cannot show up in another session on this
            // thread.
            ClearErrorQueue();
            {
                TSigPipeGuard guard;
                SSL_shutdown(FSSL);
            }
            ClearErrorQueue();
        }
        SSL_free(FSSL); // frees the attached memory buffers too
    }
    // Comes after the closing alert, the last thing written, and works because SSL_free leaves a
    // descriptor set with SSL_set_fd open.
    RestoreBlocking();
}

void TNetSSLSocket::Shutdown() {
    // FShutDown is set before the call, so a second Shutdown or the destructor does not send the
    // alert again, even when this attempt fails.
    if (FSSL != nullptr && !FShutDown && !FHandleReleased) {
        FShutDown = true;
        ClearErrorQueue();
        {
            TSigPipeGuard guard;
            SSL_shutdown(FSSL);
        }
        ClearErrorQueue();
        // With memory buffers the alert has not left yet: it lies in the output buffer and has to
        // go out through the event.
        if (FOutput != nullptr) {
            TNetBytes alert = TakeOutput();
            if (!alert.empty() && OnSSLAsyncSend) OnSSLAsyncSend(this, alert);
        }
    }
    RestoreBlocking();
}

// For an owner that closes the descriptor itself. Afterwards Recv and Send fail with EBADF on a
// socket session, and neither Shutdown nor the destructor sends anything. Sessions on memory
// buffers keep them, since these hold no descriptor number.
void TNetSSLSocket::ReleaseHandle() {
    FHandleReleased = true;
    // Switching the mode back later would act on whatever file then has the same number.
    FRestoreBlocking = false;
    // The session's socket object still holds the number: drop it, so that no later OpenSSL call on this
    // session (through SSLHandle() too) can reach whatever socket gets that number next.
    if (FSSL != nullptr && FOutput == nullptr && SSL_set_bio != nullptr) SSL_set_bio(FSSL, nullptr, nullptr);
    FHandle = -1;
}

// Returns nullptr when there has been no session yet; the object, once made, is kept until the
// session is destroyed.
TNetSSLCipher* TNetSSLSocket::Cipher() {
    if (!FCipher && FSSL != nullptr) FCipher = std::make_unique<TNetSSLCipher>(this);
    return FCipher.get();
}

// SSL_get_peer_certificate hands over a reference, which is kept here and released by the
// destructor, so callers must not free the result. A null answer is not cached, and the next call
// asks again.
X509* TNetSSLSocket::PeerCert() {
    if (FPeerCert == nullptr && FSSL != nullptr) FPeerCert = SSL_get_peer_certificate(FSSL);
    return FPeerCert;
}

void TNetSSLSocket::NewSession() {
    // One object serves one connection: a second Accept or Connect on it is an error of the
    // caller.
    JOV_ASSERT(FSSL == nullptr);
    JOV_ASSERT(SSLContext != nullptr && SSLContext->Context() != nullptr);
    FSSL = SSL_new(SSLContext->Context());
    if (FSSL == nullptr) ENetOSSLCreatingSessionError::Toss("Error creating SSL session.");
}

std::string TNetSSLSocket::CipherDescription() {
    // Needs an SSL, as Cipher() is nullptr without one. Accept and Connect call this after a
    // successful handshake, when the values are known.
    TNetSSLCipher* c = Cipher();
    return "Cipher: name = " + c->Name() + "; " + "description = " + c->Description() + "; " +
           "bits = " + std::to_string(c->Bits()) + "; " + "version = " + c->Version() + "; ";
}

void TNetSSLSocket::Accept(int AHandle) {
    TClearErrorsOnThrow clearErrors;
    NewSession();
    if (SSL_set_ex_data(FSSL, 0, this) != 1) throw Exception("SSL_set_ex_data failed");
    // Has to precede SSL_accept: the info, verify and ALPN callbacks run during the handshake and
    // find this object here.
    int ret = SSL_set_app_data(FSSL, this);
    if (ret < 1) ENetOSSLDataBindingError::RaiseException(FSSL, ret, "Error binding data to SSL socket.");
    ret = SSL_set_fd(FSSL, AHandle);
    if (ret < 1) ENetOSSLFDSetError::RaiseException(FSSL, ret, "Error setting File Descriptor for SSL");
    FHandle = AHandle;
    {
        TSigPipeGuard guard;
        ClearErrorQueue();
        ret = SSL_accept(FSSL);
    }
    if (ret < 1) ENetOSSLAcceptError::RaiseException(FSSL, ret, "Error accepting connection with SSL.");
    if (TNetSSLIOHandlerSocketOpenSSL* owner = OwningIOHandlerOf(Parent))
        owner->DoStatusInfo(CipherDescription());
    // The handshake itself runs on the socket. Afterwards the session is switched to memory
    // buffers: Recv feeds FInput with received bytes, and Send hands on what gathers in FOutput.
    if (Asynchronous) {
        FInput = BIO_new(BIO_s_mem());
        FOutput = BIO_new(BIO_s_mem());
        // The session takes over both buffers and releases its socket BIO, which is why they are
        // not freed separately.
        SSL_set_bio(FSSL, FInput, FOutput);
    }
}

void TNetSSLSocket::Connect(int AHandle) {
    TClearErrorsOnThrow clearErrors;
    NewSession();
    int ret = SSL_set_app_data(FSSL, this);
    if (ret < 1) ENetOSSLDataBindingError::RaiseException(FSSL, ret, "Error binding data to SSL socket.");
    ret = SSL_set_fd(FSSL, AHandle);
    if (ret < 1) ENetOSSLFDSetError::RaiseException(FSSL, ret, "Error setting File Descriptor for SSL");
    FHandle = AHandle;
    // A session made for another transport's resumption (a clone) takes over that transport's session.
    TNetSSLIOHandlerSocketOpenSSL* owner = OwningIOHandlerOf(Parent);
    // Has to come before SSL_connect, because the session to resume is offered in the client's
    // first message. If the owner's session is this same object, there is nothing to take over.
    if (owner != nullptr && owner->SSLSocket() != nullptr && owner->SSLSocket() != this &&
        owner->SSLSocket()->SSLHandle() != nullptr && SSL_copy_session_id != nullptr)
        SSL_copy_session_id(FSSL, owner->SSLSocket()->SSLHandle());
    if (!HostName.empty()) {
        // A server name is a host name: an address literal is never sent for it (RFC 6066 section 3).
        if (!IsIPLiteral(HostName)) SSL_set_tlsext_host_name(FSSL, HostName);
        // A verified chain proves nothing unless it was issued for the host we meant to reach.
        if ((SSLContext->VerifyMode & SSLVerifyBit(sslvrfPeer)) != 0 && SSL_set1_host != nullptr)
            SSL_set1_host(FSSL, HostName.c_str());
    }
    {
        TSigPipeGuard guard;
        ClearErrorQueue();
        // There is no retry loop around the handshake, here or in Accept. The descriptor has to be
        // blocking: a request to wait and try again would also end as the error below.
        ret = SSL_connect(FSSL);
    }
    if (ret < 1) ENetOSSLConnectError::RaiseException(FSSL, ret, "Error connecting with SSL.");
    if (owner != nullptr) owner->DoStatusInfo(CipherDescription());
}

// A timed read needs a non-blocking descriptor: it is switched once for the session (switching it for
// every read would cost three calls each), and switched back when the session lets go of it.
void TNetSSLSocket::UseNonBlocking() {
    // FNonBlockingSet records that the switch was tried, FRestoreBlocking that it changed
    // something. A descriptor that was already non-blocking is therefore not made blocking later.
    if (FNonBlockingSet || FHandle < 0) return;
    FNonBlockingSet = true;
    int flags = fcntl(FHandle, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 && fcntl(FHandle, F_SETFL, flags | O_NONBLOCK) == 0)
        FRestoreBlocking = true;
}

void TNetSSLSocket::RestoreBlocking() {
    if (FRestoreBlocking && FHandle >= 0) {
        // The flags are read again instead of being remembered, so other flags changed in the
        // meantime survive.
        int flags = fcntl(FHandle, F_GETFL);
        if (flags >= 0) fcntl(FHandle, F_SETFL, flags & ~O_NONBLOCK);
    }
    FRestoreBlocking = false;
    FNonBlockingSet = false;
}

// The socket's send time-out in milliseconds (0: none). On a descriptor that is non-blocking the kernel
// no longer applies it, so the write's own wait does.
int32_t TNetSSLSocket::WriteTimeout() {
    // A negative value means not read yet. The result is cached, so a later change of the socket
    // option is not noticed while the cached value stands.
    if (FWriteTimeout < 0) {
        FWriteTimeout = 0;
        timeval limit{};
        socklen_t length = sizeof limit;
        if (FHandle >= 0 && ::getsockopt(FHandle, SOL_SOCKET, SO_SNDTIMEO, &limit, &length) == 0) {
            // Microseconds are rounded up: 1 s and 500 us give 1000 + 1499 / 1000 = 1001 ms.
            // Rounded down, a limit of 500 us alone would become 0, which means no limit.
            int64_t ms = static_cast<int64_t>(limit.tv_sec) * 1000 + (limit.tv_usec + 999) / 1000;
            FWriteTimeout = static_cast<int32_t>(std::clamp<int64_t>(ms, 0, INT32_MAX));
        }
    }
    return FWriteTimeout;
}

// Waits until the descriptor can do what OpenSSL asked for (want-read: readable; want-write: writable),
// up to the deadline when there is one. False with errno set when the deadline passed (ETIMEDOUT) or the
// wait failed; an error or hang-up on the descriptor counts as ready, so the next call reports it.
bool TNetSSLSocket::WaitReady(int AWant, const TDeadline* ADeadline) {
    // Events not asked for, such as a hang-up, also make poll return a positive number, so revents
    // need not be examined.
    pollfd p{FHandle, static_cast<short>(AWant == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    for (;;) {
        int wait = -1;
        if (ADeadline != nullptr) {
            // Rounded up so that 0.4 ms still counts as 1 ms; rounded down it would be reported as
            // a time-out too early.
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*ADeadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            wait = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
        }
        int ready = ::poll(&p, 1, wait);
        if (ready > 0) return true;
        // An interrupted wait, or one cut off at INT_MAX milliseconds, goes round again with the
        // remaining time worked out anew.
        if (ready < 0 && errno != EINTR) return false;
    }
}

// ABuffer has two roles. On a socket it is the space to fill, and its size is the most that is
// read. In asynchronous mode it brings encrypted bytes in and is replaced by the decrypted ones. A
// positive result is the number of plain bytes.
int32_t TNetSSLSocket::Recv(TNetBytes& ABuffer) {
    TClearErrorsOnThrow clearErrors;
    if (FSSL == nullptr) return -1;
    if (!Asynchronous) {
        if (ABuffer.empty()) return 0;
        if (FHandleReleased) return FailWith(EBADF);
        // A read writes too (TLS 1.3 tickets and key updates): a peer that has gone must not raise SIGPIPE.
        TSigPipeGuard sigPipe;
        // SO_RCVTIMEO would surface as a retry inside OpenSSL; wait for readiness ourselves, and read
        // without blocking meanwhile, since records without data (TLS 1.3 tickets) wake the poll too.
        const bool timed = ReadTimeout > 0;
        // The descriptor stays non-blocking for the rest of the session, which is why later
        // untimed reads and the writes wait by themselves too.
        if (timed) UseNonBlocking();
        // Fixed once for the whole call, so records without data cannot extend the wait.
        const TDeadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadTimeout);
        for (;;) {
            ClearErrorQueue();
            int ret = SSL_read(FSSL, ABuffer.data(), static_cast<int>(ABuffer.size()));
            if (ret > 0) return ret;
            // Must follow SSL_read directly on the same thread: it judges from the return value,
            // errno and the error queue, which another call could change.
            int err = SSL_get_error(FSSL, ret);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                // Without a time-out this waits for ever, as a blocking read would, instead of spinning on
                // a descriptor that is non-blocking.
                if (WaitReady(err, timed ? &deadline : nullptr)) continue;
                // errno comes from WaitReady: ETIMEDOUT after the deadline, otherwise the reason
                // poll failed.
                return FailWith(errno);
            }
            ClearErrorQueue();
            // 0 tells the caller that the peer closed the TLS session properly.
            if (err == SSL_ERROR_ZERO_RETURN) return 0;
            return ret;
        }
    }
    // The input is set aside because the same buffer receives the plain text.
    TNetBytes wire = ABuffer;
    ABuffer.assign(16384, 0);
    size_t written = 0;
    while (written < wire.size()) {
        int ret = BIO_write(FInput, wire.data() + written, static_cast<int>(wire.size() - written));
        if (ret < 1) {
            if (BIO_should_retry != nullptr && BIO_should_retry(FInput) != 0) continue;
            throw Exception("Connection closed");
        }
        written += static_cast<size_t>(ret);
    }
    // Until the handshake state is finished no plain text is returned; the bytes just written stay
    // in FInput. Whichever of the two state functions is bound gives the answer.
    if (SSL_get_state != nullptr ? SSL_get_state(FSSL) != TLS_ST_OK
                                 : (SSL_state != nullptr && SSL_state(FSSL) != 3)) {
        ABuffer.clear();
        return 0;
    }
    size_t count = 0;
    for (;;) {
        ClearErrorQueue();
        int ret = SSL_read(FSSL, ABuffer.data() + count, static_cast<int>(ABuffer.size() - count));
        if (ret > 0) {
            count += static_cast<size_t>(ret);
            // Grown as soon as it is full, 16384 to 32768 and so on, so that SSL_read is not
            // called with a length of 0.
            if (count == ABuffer.size()) ABuffer.resize(ABuffer.size() + 16384);
            continue;
        }
        int err = SSL_get_error(FSSL, ret);
        // The input is used up. The count may be 0 when just part of a record has arrived, so here
        // 0 means nothing yet, not a closed session as on a socket.
        if (err == SSL_ERROR_WANT_READ) {
            ABuffer.resize(count);
            return static_cast<int32_t>(count);
        }
        if (err == SSL_ERROR_WANT_WRITE) continue;
        ClearErrorQueue();
        // A proper close by the peer ends here too, with -1. What was decrypted before it remains
        // in ABuffer.
        ABuffer.resize(count);
        return -1;
    }
}

// Returns ALength once everything is written. A failure gives its own result even if earlier bytes
// went out, so the caller cannot tell how many did. A length of 0 returns 0 without calling
// OpenSSL.
int32_t TNetSSLSocket::BlockingWrite(const uint8_t* AData, int32_t ALength) {
    int32_t total = 0;
    TSigPipeGuard guard;
    while (total < ALength) {
        const TDeadline started = std::chrono::steady_clock::now();
        ClearErrorQueue();
        // After a request to wait, OpenSSL wants the same data and length again. That holds
        // because total does not change until a write succeeds.
        int ret = SSL_write(FSSL, AData + total, ALength - total);
        if (ret > 0) {
            total += ret;
            continue;
        }
        int err = SSL_get_error(FSSL, ret);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            // The memory buffers take everything; a socket is waited on, for at most its send time-out
            // since this attempt began (on a blocking one the kernel has already waited that long).
            if (FOutput != nullptr) continue;
            const int32_t limit = WriteTimeout();
            // Each attempt gets the full time again, so the limit bounds a stall and not the whole
            // transfer.
            const TDeadline deadline = started + std::chrono::milliseconds(limit);
            if (WaitReady(err, limit > 0 ? &deadline : nullptr)) continue;
            return FailWith(errno);
        }
        ClearErrorQueue();
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        return ret;
    }
    return total;
}

// Everything the session has written into the output buffer.
TNetBytes TNetSSLSocket::TakeOutput() {
    // Needs FOutput, so it is for sessions on memory buffers. Taking the bytes empties the buffer,
    // and the caller has to pass them on.
    TNetBytes out;
    while (BIO_pending(FOutput) > 0) {
        size_t at = out.size();
        out.resize(at + static_cast<size_t>(BIO_pending(FOutput)));
        int n = BIO_read(FOutput, out.data() + at, static_cast<int>(out.size() - at));
        if (n <= 0) {
            // Undoes the growth made for the failed read, so that no zero bytes are passed on as
            // data.
            out.resize(at);
            break;
        }
        out.resize(at + static_cast<size_t>(n));
    }
    return out;
}

int32_t TNetSSLSocket::Send(const TNetBytes& ABuffer, int32_t AOffset, int32_t ALength) {
    // The sum is formed in size_t, where two large int32_t values cannot overflow as they could in
    // 32 bits. Negative values are refused before the conversion.
    if (FSSL == nullptr || AOffset < 0 || ALength < 0 ||
        static_cast<size_t>(AOffset) + ALength > ABuffer.size())
        return -1;
    if (FHandleReleased && FOutput == nullptr) return FailWith(EBADF);
    int32_t result = BlockingWrite(ABuffer.data() + AOffset, ALength);
    if (!Asynchronous) return result;
    // Hand everything the session produced to the wire.
    TNetBytes out = TakeOutput();
    // Also called after a failed write and with nothing to send, so the handler has to cope with
    // an empty buffer.
    if (OnSSLAsyncSend) OnSSLAsyncSend(this, out);
    return result;
}

TNetBytes TNetSSLSocket::GetSessionID() {
    TNetBytes result;
    if (FSSL == nullptr || SSL_get_session == nullptr || SSL_SESSION_get_id == nullptr) return result;
    // A borrowed pointer that still belongs to the SSL, so it is not freed; the id bytes are
    // copied out.
    SSL_SESSION* session = SSL_get_session(FSSL);
    if (session == nullptr) return result;
    unsigned int len = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &len);
    if (id != nullptr) result.assign(id, id + len);
    return result;
}

std::string TNetSSLSocket::GetSessionIDAsString() {
    static const char hex[] = "0123456789abcdef";
    std::string result;
    for (uint8_t b : GetSessionID()) {
        // High half first, always two digits: 0x0A gives "0a". No separators, unlike the
        // certificate texts.
        result += hex[b >> 4];
        result += hex[b & 15];
    }
    return result;
}

// Turns the arguments of an info callback into a label and a text. AWhere is compared as a whole,
// so a combination not listed leaves both strings empty.
void DescribeSSLState(const SSL* ASsl, int AWhere, int ARet, std::string& ALabel, std::string& AText) {
    ALabel.clear();
    AText.clear();
    auto state = [&] { return std::string(SSL_state_string_long(ASsl)); };
    // For the two exit events ARet is the handshake function's result: 1 gives "Connect Exit", 0
    // "Connect Failed" and -1 "Connect Error".
    auto outcome = [&](const char* side) {
        return std::string(side) + (ARet > 0 ? " Exit" : ARet == 0 ? " Failed" : " Error");
    };
    switch (AWhere) {
    case 0x0010:
        ALabel = "Handshake Start";
        AText = state();
        break;
    case 0x0020:
        ALabel = "Handshake Done";
        AText = state();
        break;
    case 0x1001:
        ALabel = "Connect Loop";
        AText = state();
        break;
    case 0x1002:
        ALabel = outcome("Connect");
        AText = state();
        break;
    case 0x2001:
        ALabel = "Accept Loop";
        AText = state();
        break;
    case 0x2002:
        ALabel = outcome("Accept");
        AText = state();
        break;
    case 0x4000:
        // For alerts ARet is the alert code and not a result. This case has no direction, so the
        // type serves as label and text; the read and write cases give the alert's description.
        ALabel = std::string(SSL_alert_type_string_long(ARet)) + " Alert";
        AText = SSL_alert_type_string_long(ARet);
        break;
    case 0x4004:
        ALabel = std::string(SSL_alert_type_string_long(ARet)) + " Read Alert";
        AText = SSL_alert_desc_string_long(ARet);
        break;
    case 0x4008:
        ALabel = std::string(SSL_alert_type_string_long(ARet)) + " Write Alert";
        AText = SSL_alert_desc_string_long(ARet);
        break;
    default:
        break;
    }
}

} // namespace jov
