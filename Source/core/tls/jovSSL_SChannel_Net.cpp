#include "jovSSL_SChannel_Net.h"

#include <sys/socket.h>

#include "jovNetURI.h"
#include "jovNetWinsock2.h"

namespace jov {

namespace {

// The text of the session's last failed read or write on this thread (a read and a write may run at once
// on two threads): CheckCallResult and RaiseTransportError run right after it on the same thread.
thread_local std::string GFailure;

bool IsSessionFailure(const std::string& AText) {
    // Socket failures keep their Winsock codes.
    return !AText.empty() && AText.rfind("recv ", 0) != 0 && AText.rfind("send ", 0) != 0;
}

void SetReceiveTimeout(int AFd, int AMSec) {
    timeval limit{};
    limit.tv_sec = AMSec / 1000;
    limit.tv_usec = (AMSec % 1000) * 1000;
    ::setsockopt(AFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

} // namespace

TjovNetSSLIOHandlerSocketSChannel::TjovNetSSLIOHandlerSocketSChannel(TComponent* AOwner)
    : TNetSSLIOHandlerSocketBase(AOwner), FCertificate(std::make_unique<TjovSChannelCertificate>()) {}

TjovNetSSLIOHandlerSocketSChannel::~TjovNetSSLIOHandlerSocketSChannel() {
    SChannelClose(FSSL);
    FSSL = nullptr;
}

TStringList* TjovNetSSLIOHandlerSocketSChannel::ALPNProtocols() {
    if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
    return FALPNProtocols.get();
}

void TjovNetSSLIOHandlerSocketSChannel::CredentialsCallBack(TSSLInfo* /*ASession*/, void* AUserData) {
    auto* self = static_cast<TjovNetSSLIOHandlerSocketSChannel*>(AUserData);
    if (self->FOnCredentials) self->FOnCredentials(self);
}

void TjovNetSSLIOHandlerSocketSChannel::SetOnCredentials(TCredentialsEvent AValue) {
    FOnCredentials = std::move(AValue);
    if (FSSL != nullptr) SChannelSetCallback(FSSL, FOnCredentials ? &CredentialsCallBack : nullptr, this);
}

std::string TjovNetSSLIOHandlerSocketSChannel::GetALPNProtocol() {
    return SChannelGetALPN(FSSL);
}

void TjovNetSSLIOHandlerSocketSChannel::OpenSession() {
    TNetSocketHandle* binding = Binding();
    JOV_ASSERT(binding != nullptr && binding->HandleAllocated());
    // The name checked and sent is the destination's: Host keeps it while a transparent proxy carries the
    // connection, so a proxy's name never stands in for it.
    std::string name = Host();
    if (!URIToCheck.empty()) {
        TNetURI uri(URIToCheck);
        if (!uri.Host.empty()) name = uri.Host;
    }
    const int fd = static_cast<int>(binding->Handle());
    // A server that never answers does not hold the handshake for ever.
    if (ReadTimeout > 0) SetReceiveTimeout(fd, ReadTimeout);
    TSChannelOpenError error;
    TSSLInfo* session = nullptr;
    try {
        session = SChannelOpen(fd, FCertificate.get(), name, ALPNProtocols(), TLSVersion, &error);
    } catch (...) {
        if (ReadTimeout > 0) SetReceiveTimeout(fd, 0);
        throw;
    }
    if (ReadTimeout > 0) SetReceiveTimeout(fd, 0);
    if (session == nullptr)
        throw SChannelError("SChannel initialization error: " + error.Text, error.CertStatus);
    FSSL = session;
    if (FOnCredentials) SChannelSetCallback(FSSL, &CredentialsCallBack, this);
}

void TjovNetSSLIOHandlerSocketSChannel::StartSSL() {
    if (!FPassThrough) OpenSession();
}

void TjovNetSSLIOHandlerSocketSChannel::SetPassThrough(bool AValue) {
    if (AValue != FPassThrough && !AValue && BindingAllocated()) OpenSession();
    FPassThrough = AValue;
}

void TjovNetSSLIOHandlerSocketSChannel::Open() {
    {
        ++FOpenDepth;
        struct TDepth {
            int& Depth;
            ~TDepth() { --Depth; }
        } depth{FOpenDepth};
        TPassThroughScope plain(FPassThrough);
        TNetSSLIOHandlerSocketBase::Open();
    }
    // The handshake runs once the whole way is open (a transparent proxy has negotiated by now).
    if (FOpenDepth == 0 && !Host().empty() && Port() > 0 && BindingAllocated()) StartSSL();
}

void TjovNetSSLIOHandlerSocketSChannel::ConnectToPeer() {
    {
        TPassThroughScope plain(FPassThrough);
        TNetSSLIOHandlerSocketBase::ConnectToPeer();
    }
    if (FOpenDepth > 0) return;
    StartSSL();
}

void TjovNetSSLIOHandlerSocketSChannel::Close() {
    SChannelClose(FSSL);
    FSSL = nullptr;
    TNetSSLIOHandlerSocketBase::Close();
}

bool TjovNetSSLIOHandlerSocketSChannel::Connected() {
    if (FPassThrough) return TNetSSLIOHandlerSocketBase::Connected();
    return FSSL != nullptr;
}

bool TjovNetSSLIOHandlerSocketSChannel::Readable(int AMSec) {
    // Whole records the session holds are not on the socket any more (session tickets come with the last
    // handshake bytes, several records with one receive); otherwise the socket is asked, so read time-outs
    // keep working. An end or an error found here is for the read to report.
    if (FSSL != nullptr && !FPassThrough && FSSL->ReadableHeld() != SChannelWouldBlock) return true;
    return TNetSSLIOHandlerSocketBase::Readable(AMSec);
}

int TjovNetSSLIOHandlerSocketSChannel::RecvEncrypted(TNetBytes& VBuffer) {
    if (FSSL == nullptr) return 0;
    FSSL->LastError.clear();
    // A record can take several receives (session tickets need no answer and bring no data): each
    // waits no longer than the read time-out.
    FSSL->ReceiveTimeout = ReadTimeout > 0 ? ReadTimeout : 0;
    const int n = SChannelRead(FSSL, VBuffer.data(), static_cast<int32_t>(VBuffer.size()));
    GFailure = n < 0 ? FSSL->LastError : std::string();
    return n;
}

int TjovNetSSLIOHandlerSocketSChannel::SendEncrypted(const TNetBytes& ABuffer, int AOffset, int ALength) {
    if (FSSL == nullptr) {
        SetWinsockErrorFromErrno(ENOTCONN);
        return -1;
    }
    FSSL->WriteError.clear();
    GFailure.clear();
    int written = 0;
    while (written < ALength) {
        const int n = SChannelWrite(FSSL, ABuffer.data() + AOffset + written, ALength - written);
        if (n <= 0) {
            GFailure = FSSL->WriteError;
            return n;
        }
        written += n;
    }
    return written;
}

int TjovNetSSLIOHandlerSocketSChannel::CheckCallResult(int AResult) {
    // The session's own failures are raised with its text (RaiseTransportError).
    if (!FPassThrough && IsSessionFailure(GFailure)) return 1;
    GFailure.clear();
    return TNetSSLIOHandlerSocketBase::CheckCallResult(AResult);
}

void TjovNetSSLIOHandlerSocketSChannel::RaiseTransportError(int AErrorCode) {
    if (IsSessionFailure(GFailure)) {
        const std::string text = GFailure;
        GFailure.clear();
        throw SChannelError(text, 0);
    }
    TNetSSLIOHandlerSocketBase::RaiseTransportError(AErrorCode);
}

TNetSSLIOHandlerSocketBase* TjovNetSSLIOHandlerSocketSChannel::Clone() {
    return New<TjovNetSSLIOHandlerSocketSChannel>(nullptr);
}

} // namespace jov
