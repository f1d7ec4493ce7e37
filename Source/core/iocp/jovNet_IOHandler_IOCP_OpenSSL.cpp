#include "jovNet_IOHandler_IOCP_OpenSSL.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>

#include "Exceptions.h"
#include "Files.h"
#include "Unicode.h"
#include "jovNetException.h"
#include "jovNetWinsock2.h"

namespace jov {

namespace {

// A listener's readiness wait, so that a stopped listener notices within it.
constexpr int kAcceptWaitMs = 250;
// Plaintext is encrypted in pieces of this size: the records of a large write leave while the next are
// made, instead of the whole message waiting encrypted in memory.
constexpr int32_t kEncryptPiece = 64 * 1024;
// The handshake's bound when the transport has no ReadTimeout: the thread-per-connection TLS server's.
constexpr int32_t kHandshakeTimeoutMs = 30000;

void ClearSSLErrors() {
    if (ERR_clear_error != nullptr) ERR_clear_error();
}

[[noreturn]] void RaiseNotConnected() {
    GSocketStack->RaiseSocketError(win::WSAENOTCONN);
    throw ENetException("Not connected");
}

// Looks once more at a connection whose peer has finished, after the task's run on what it sent last.
class TjovNetWorkOpUnitPeerFinished : public TjovNetWorkOpUnitExecuteTask {};

} // namespace

// --- TjovNet_IOCP_HandshakeWatch ----------------------------------------------------------------------

TjovNet_IOCP_HandshakeWatch::~TjovNet_IOCP_HandshakeWatch() {
    Stop();
}

void TjovNet_IOCP_HandshakeWatch::Add(TjovNet_IOHandler_IOCP_OpenSSL* AConnection, int ASocket,
                                      int32_t ATimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    std::lock_guard<std::mutex> guard(FLock);
    FEntries[AConnection] = TEntry{ASocket, deadline};
    if (!FThread.joinable()) {
        FStopping = false;
        FNext = deadline;
        FThread = std::thread([this] { Execute(); });
        return;
    }
    // Deadlines mostly come in order: the thread is woken only for one earlier than those it waits for.
    if (deadline < FNext) {
        FNext = deadline;
        FWake.notify_one();
    }
}

void TjovNet_IOCP_HandshakeWatch::Remove(TjovNet_IOHandler_IOCP_OpenSSL* AConnection) {
    std::lock_guard<std::mutex> guard(FLock);
    FEntries.erase(AConnection);
}

void TjovNet_IOCP_HandshakeWatch::Stop() {
    std::lock_guard<std::mutex> stopping(FStopLock);
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (!FThread.joinable()) return;
        FStopping = true;
    }
    FWake.notify_all();
    FThread.join();
    std::lock_guard<std::mutex> guard(FLock);
    FStopping = false;
}

void TjovNet_IOCP_HandshakeWatch::Execute() {
    pthread_setname_np(pthread_self(), "IOCP TLS watch");
    using TClock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(FLock);
    while (!FStopping) {
        const TClock::time_point now = TClock::now();
        TClock::time_point next = TClock::time_point::max();
        for (auto& [connection, entry] : FEntries) {
            if (entry.Deadline <= now) {
                // Under the lock: the connection cannot close the socket meanwhile (it leaves first).
                // The pending read completes empty and the connection ends on its own thread.
                if (entry.Socket >= 0) ::shutdown(entry.Socket, SHUT_RDWR);
                entry.Socket = -1;
                entry.Deadline = TClock::time_point::max();
            } else {
                next = std::min(next, entry.Deadline);
            }
        }
        FNext = next;
        if (next == TClock::time_point::max())
            FWake.wait(lock);
        else
            FWake.wait_until(lock, next);
    }
}

// --- TjovNet_IOHandler_IOCP_OpenSSL --------------------------------------------------------------------

TjovNet_IOHandler_IOCP_OpenSSL::TjovNet_IOHandler_IOCP_OpenSSL(TComponent* AOwner,
                                                               TjovNet_IOCP_Engine* AEngine,
                                                               TNetYarnOfIOCP* AYarn)
    : TNetSSLIOHandlerSocketOpenSSL(AOwner), TjovNet_IOCP_Connection(AEngine, AYarn) {}

TjovNet_IOHandler_IOCP_OpenSSL::~TjovNet_IOHandler_IOCP_OpenSSL() {
    LeaveWatch();
    {
        std::lock_guard<std::mutex> guard(FLock);
        FreeSSL();
    }
    TNetSSLSocket* session = FSession;
    FSession = nullptr;
    if (session != nullptr) Free(session);
}

void TjovNet_IOHandler_IOCP_OpenSSL::BeforeDestruction() {
    LeaveWatch();
    // The port lets go of the socket before the socket handle is closed and freed.
    ReleaseFromPort();
    TNetSSLIOHandlerSocketOpenSSL::BeforeDestruction();
}

void TjovNet_IOHandler_IOCP_OpenSSL::SetSession(TNetSSLSocket* ASession) {
    if (FSession == ASession) return;
    TNetSSLSocket* old = FSession;
    FSession = ASession;
    if (old != nullptr) Free(old);
}

void TjovNet_IOHandler_IOCP_OpenSSL::LeaveWatch() {
    if (FWatch) FWatch->Remove(this);
}

void TjovNet_IOHandler_IOCP_OpenSSL::FreeSSL() {
    LeaveWatch();
    if (FPeerCert != nullptr) {
        X509_free(FPeerCert);
        FPeerCert = nullptr;
    }
    if (FSSL == nullptr) return;
    SSL* ssl = FSSL;
    FSSL = nullptr;
    FReadBio = nullptr;
    FWriteBio = nullptr;
    // Frees the memory buffers with it; nothing reaches the socket from here.
    SSL_free(ssl);
    ClearSSLErrors();
}

void TjovNet_IOHandler_IOCP_OpenSSL::AfterAccept() {
    // Not the OpenSSL transport's accept: it would make a context of its own and wait for the handshake.
    TNetIOHandlerStack::AfterAccept();
    FEngine->SocketAccepted(this);
}

void TjovNet_IOHandler_IOCP_OpenSSL::StartSSL() {
    if (FPassThrough || FSSL != nullptr || !BindingAllocated()) return;
    std::lock_guard<std::mutex> guard(FLock);
    TNetSSLContext* context = ServerContext != nullptr ? ServerContext : SSLContext();
    if (context == nullptr || context->Context() == nullptr)
        ENetOSSLCouldNotLoadSSLLibrary::Toss("Could not load SSL library.");
    if (FSession == nullptr) FSession = New<TNetSSLSocket>(this);
    FSession->Asynchronous = true;
    if (FSession->SSLContext == nullptr) FSession->SSLContext = context;
    ClearSSLErrors();
    SSL* ssl = SSL_new(context->Context());
    if (ssl == nullptr) throw ENetException("Error creating SSL session.");
    // The context's callbacks (password, status, verify, ALPN) find their owner through the session.
    SSL_set_app_data(ssl, FSession);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (in == nullptr || out == nullptr) {
        if (in != nullptr) BIO_free(in);
        if (out != nullptr) BIO_free(out);
        SSL_free(ssl);
        throw ENetException("Error creating SSL session.");
    }
    SSL_set_bio(ssl, in, out);
    const TNetSSLMode mode = context->Mode;
    const bool server = mode == sslmServer || (mode != sslmClient && IsPeer);
    if (!server) {
        // Outgoing connections are not made through this transport.
        SSL_free(ssl);
        throw ENetException("Error connecting with SSL.");
    }
    SSL_set_accept_state(ssl);
    FSSL = ssl;
    FReadBio = in;
    FWriteBio = out;
    FHandshakeDone = false;
    FTLSFailed = false;
    SSLLayerClosed = false;
    if (FWatch)
        FWatch->Add(this, static_cast<int>(Binding()->Handle()),
                    ReadTimeout > 0 ? ReadTimeout : kHandshakeTimeoutMs);
}

void TjovNet_IOHandler_IOCP_OpenSSL::SetPassThrough(bool AValue) {
    if (AValue == FPassThrough) return;
    if (!AValue) {
        FPassThrough = false;
        try {
            StartSSL();
        } catch (...) {
            // A connection meant for TLS never goes on in the clear.
            try {
                Close();
            } catch (...) {
            }
            throw;
        }
        return;
    }
    // Back to the clear: our close-notify goes out (as far as the socket takes it at once).
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FSSL != nullptr && FHandshakeDone && !FTLSFailed && BindingAllocated()) {
            ClearSSLErrors();
            SSL_shutdown(FSSL);
            ClearSSLErrors();
            TNetBytes alert;
            const int pending = static_cast<int>(BIO_pending(FWriteBio));
            alert.resize(pending > 0 ? pending : 0);
            if (pending > 0 && BIO_read(FWriteBio, alert.data(), pending) == pending)
                SendBeforeClose(alert.data(), alert.size());
        }
        FreeSSL();
    }
    FPassThrough = true;
    SSLLayerClosed = true;
}

bool TjovNet_IOHandler_IOCP_OpenSSL::HandshakeDone() {
    std::lock_guard<std::mutex> guard(FLock);
    return FSSL != nullptr && FHandshakeDone;
}

std::string TjovNet_IOHandler_IOCP_OpenSSL::TLSVersion() {
    std::lock_guard<std::mutex> guard(FLock);
    if (FSSL == nullptr || !FHandshakeDone || SSL_get_version == nullptr) return {};
    const char* version = SSL_get_version(FSSL);
    return version != nullptr ? version : "";
}

std::string TjovNet_IOHandler_IOCP_OpenSSL::GetALPNProtocol() {
    std::lock_guard<std::mutex> guard(FLock);
    if (FSSL == nullptr || !FHandshakeDone || SSL_get0_alpn_selected == nullptr) return {};
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(FSSL, &data, &length);
    if (data == nullptr || length == 0) return {};
    return Win1252ToUTF8(std::string(reinterpret_cast<const char*>(data), length));
}

const SSL_CIPHER* TjovNet_IOHandler_IOCP_OpenSSL::CurrentCipher() {
    if (FSSL == nullptr || !FHandshakeDone || SSL_get_current_cipher == nullptr) return nullptr;
    return SSL_get_current_cipher(FSSL);
}

std::string TjovNet_IOHandler_IOCP_OpenSSL::CipherName() {
    std::lock_guard<std::mutex> guard(FLock);
    const SSL_CIPHER* cipher = CurrentCipher();
    const char* name = cipher != nullptr ? SSL_CIPHER_get_name(cipher) : nullptr;
    return name != nullptr ? name : "";
}

std::string TjovNet_IOHandler_IOCP_OpenSSL::CipherDescription() {
    std::lock_guard<std::mutex> guard(FLock);
    const SSL_CIPHER* cipher = CurrentCipher();
    if (cipher == nullptr) return {};
    char text[1024] = {};
    SSL_CIPHER_description(cipher, text, sizeof text);
    return text;
}

int32_t TjovNet_IOHandler_IOCP_OpenSSL::CipherBits() {
    std::lock_guard<std::mutex> guard(FLock);
    const SSL_CIPHER* cipher = CurrentCipher();
    int bits = 0;
    if (cipher != nullptr) SSL_CIPHER_get_bits(cipher, &bits);
    return bits;
}

std::string TjovNet_IOHandler_IOCP_OpenSSL::CipherVersion() {
    std::lock_guard<std::mutex> guard(FLock);
    const SSL_CIPHER* cipher = CurrentCipher();
    const char* version = cipher != nullptr ? SSL_CIPHER_get_version(cipher) : nullptr;
    return version != nullptr ? version : "";
}

X509* TjovNet_IOHandler_IOCP_OpenSSL::PeerCert() {
    std::lock_guard<std::mutex> guard(FLock);
    if (FPeerCert == nullptr && FSSL != nullptr && FHandshakeDone) FPeerCert = SSL_get_peer_certificate(FSSL);
    return FPeerCert;
}

void TjovNet_IOHandler_IOCP_OpenSSL::OnSSLAsyncSend(TObject* /*ASender*/, const TNetBytes& ABytes) {
    if (ABytes.empty()) return;
    // Sent from the caller's bytes; only a rest left with the port is copied.
    QueueWrite(ABytes, 0, static_cast<int>(ABytes.size()));
}

void TjovNet_IOHandler_IOCP_OpenSSL::FlushOutput() {
    if (FWriteBio == nullptr) return;
    const long pending = BIO_pending(FWriteBio);
    if (pending <= 0) return;
    FCipherText.resize(static_cast<size_t>(pending));
    const int n = BIO_read(FWriteBio, FCipherText.data(), static_cast<int>(FCipherText.size()));
    if (n <= 0) return;
    FCipherText.resize(static_cast<size_t>(n));
    OnSSLAsyncSend(FSession, FCipherText);
}

void TjovNet_IOHandler_IOCP_OpenSSL::DrainPlaintext() {
    TNetBytes plain;
    for (;;) {
        const size_t at = plain.size();
        plain.resize(at + 16384);
        ClearSSLErrors();
        const int n = SSL_read(FSSL, plain.data() + at, 16384);
        if (n > 0) {
            plain.resize(at + static_cast<size_t>(n));
            continue;
        }
        plain.resize(at);
        const int error = SSL_get_error(FSSL, n);
        ClearSSLErrors();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
        // The peer's close-notify, or a broken record: no more plaintext comes. What came before it (often
        // in the same read) is the peer's last word: the task still gets it.
        if (error != SSL_ERROR_ZERO_RETURN) FTLSFailed = true;
        if (!plain.empty())
            TjovNet_IOCP_Connection::ReadArrived(plain.data(), static_cast<int32_t>(plain.size()));
        if (InputBufferIsEmpty())
            CloseGracefully();
        else
            PeerFinished();
        return;
    }
    if (!plain.empty())
        TjovNet_IOCP_Connection::ReadArrived(plain.data(), static_cast<int32_t>(plain.size()));
}

void TjovNet_IOHandler_IOCP_OpenSSL::PeerFinished() {
    FFinishedLeft = -1;
    FPeerFinished.store(true, std::memory_order_release);
    // Queued behind this read on the connection's thread: it ends the connection if the task neither
    // takes the rest nor asks for more.
    QueueWorkOp(new TjovNetWorkOpUnitPeerFinished());
}

void TjovNet_IOHandler_IOCP_OpenSSL::WorkOpCompleted(TjovNetWorkOpUnit* AUnit) {
    if (dynamic_cast<TjovNetWorkOpUnitPeerFinished*>(AUnit) == nullptr) return;
    const int left = FInputBuffer ? FInputBuffer->Size() : 0;
    if (left == 0 || left == FFinishedLeft) {
        CloseGracefully();
        return;
    }
    // The task took some: it runs again on the rest, then this looks again.
    FFinishedLeft = left;
    QueueWorkOp(new TjovNetWorkOpUnitPeerFinished());
}

void TjovNet_IOHandler_IOCP_OpenSSL::ReadArrived(const uint8_t* AData, int32_t ACount) {
    // After the peer's close-notify its bytes mean nothing.
    if (FPeerFinished.load(std::memory_order_acquire)) return;
    if (FPassThrough) {
        TjovNet_IOCP_Connection::ReadArrived(AData, ACount);
        return;
    }
    std::lock_guard<std::mutex> guard(FLock);
    if (FSSL == nullptr || FTLSFailed) return;
    // Ciphertext stays in the session's buffer; only plaintext reaches the input buffer.
    for (int32_t done = 0; done < ACount;) {
        const int n = BIO_write(FReadBio, AData + done, ACount - done);
        if (n <= 0) throw ENetException("Connection closed");
        done += n;
    }
    if (!FHandshakeDone) {
        ClearSSLErrors();
        const int ret = SSL_do_handshake(FSSL);
        if (ret == 1) {
            FHandshakeDone = true;
            LeaveWatch();
        } else {
            const int error = SSL_get_error(FSSL, ret);
            ClearSSLErrors();
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                // A failed handshake: the alert goes out as far as it can, then the connection ends.
                FTLSFailed = true;
                try {
                    FlushOutput();
                } catch (...) {
                }
                CloseGracefully();
                return;
            }
        }
        FlushOutput();
        if (!FHandshakeDone) return;
    }
    DrainPlaintext();
    // Reads write too (TLS 1.3 key updates, alerts).
    FlushOutput();
}

int TjovNet_IOHandler_IOCP_OpenSSL::SendEncrypted(const TNetBytes& ABuffer, int AOffset, int ALength) {
    if (AOffset < 0 || ALength < 0 ||
        static_cast<size_t>(AOffset) + static_cast<size_t>(ALength) > ABuffer.size())
        return -1;
    std::lock_guard<std::mutex> guard(FLock);
    if (FSSL == nullptr || !FHandshakeDone || FTLSFailed || !BindingAllocated()) RaiseNotConnected();
    int32_t done = 0;
    while (done < ALength) {
        const int32_t piece = std::min(ALength - done, kEncryptPiece);
        ClearSSLErrors();
        const int n = SSL_write(FSSL, ABuffer.data() + AOffset + done, piece);
        if (n <= 0) {
            const int error = SSL_get_error(FSSL, n);
            ClearSSLErrors();
            FTLSFailed = true;
            ENetOpenSSLAPISSLError::RaiseExceptionCode(error, n);
        }
        done += n;
        FlushOutput();
    }
    return ALength;
}

int TjovNet_IOHandler_IOCP_OpenSSL::WriteDataToTarget(const TNetBytes& ABuffer, int AOffset, int ALength) {
    RaiseWhenEmpty = false;
    if (!FPassThrough) return SendEncrypted(ABuffer, AOffset, ALength);
    // In the clear the socket may be non-blocking (epoll back-end): the write unit waits for room.
    QueueWrite(ABuffer, AOffset, ALength);
    return ALength;
}

int TjovNet_IOHandler_IOCP_OpenSSL::ReadDataFromSource(TNetBytes& /*VBuffer*/) {
    return -1;
}

bool TjovNet_IOHandler_IOCP_OpenSSL::CheckForDataOnSource(int /*ATimeout*/) {
    if (FPeerFinished.load(std::memory_order_acquire)) {
        // The task wants more than the finished peer sent.
        CloseGracefully();
        return false;
    }
    try {
        PostRead();
    } catch (const ENetSilentException&) {
        CloseGracefully();
    }
    return false;
}

void TjovNet_IOHandler_IOCP_OpenSSL::ReadBytes(TNetBytes& VBuffer, int AByteCount, bool AAppend) {
    if (AByteCount == 0) return;
    if (!FInputBuffer || !IOCPTakeBufferedBytes(*FInputBuffer, VBuffer, AByteCount, AAppend))
        CheckForDataOnSource();
}

std::string TjovNet_IOHandler_IOCP_OpenSSL::ReadLn(const std::string& ATerminator, int /*ATimeout*/,
                                                   int AMaxLineLength,
                                                   const INetTextEncodingPtr& AByteEncoding) {
    FReadLnTimedout = false;
    bool more = false;
    std::string line =
        IOCPTakeBufferedLine(*FInputBuffer, ATerminator, AMaxLineLength < 0 ? MaxLineLength : AMaxLineLength,
                             MaxLineAction, TextEncoding(AByteEncoding), FReadLnSplit, more);
    if (more) {
        // The line comes with a later read; the task runs again then.
        CheckForDataOnSource();
        FReadLnTimedout = true;
    }
    return line;
}

bool TjovNet_IOHandler_IOCP_OpenSSL::Connected() {
    return BindingAllocated() || !InputBufferIsEmpty();
}

void TjovNet_IOHandler_IOCP_OpenSSL::CheckForDisconnect(bool ARaiseExceptionIfDisconnected,
                                                        bool AIgnoreBuffer) {
    if (ClosedGracefully()) {
        if (BindingAllocated()) Close();
        SetDisconnected(true);
    } else {
        SetDisconnected(!BindingAllocated());
    }
    if (Disconnected() && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty()))
        RaiseClosedByPeer();
}

int64_t TjovNet_IOHandler_IOCP_OpenSSL::WriteFile(const std::string& AFile, bool /*AEnableTransferFile*/) {
    if (!FileExists(AFile)) return 0;
    return TNetIOHandler::WriteFile(AFile, false);
}

void TjovNet_IOHandler_IOCP_OpenSSL::Close() {
    // Before the socket closes: the watch may shut it down until then.
    LeaveWatch();
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FSSL != nullptr && FHandshakeDone && !FTLSFailed && BindingAllocated()) {
            // The close-notify is sent without waiting: a peer that reads nothing must not hold the close.
            ClearSSLErrors();
            SSL_shutdown(FSSL);
            ClearSSLErrors();
            const long pending = BIO_pending(FWriteBio);
            if (pending > 0) {
                TNetBytes alert(static_cast<size_t>(pending));
                const int n = BIO_read(FWriteBio, alert.data(), static_cast<int>(alert.size()));
                if (n > 0) SendBeforeClose(alert.data(), static_cast<size_t>(n));
            }
        }
        FreeSSL();
    }
    ReleaseFromPort();
    TNetSSLIOHandlerSocketOpenSSL::Close();
}

// --- TjovNetServerIOHandlerIOCPOpenSSL -----------------------------------------------------------------

TjovNetServerIOHandlerIOCPOpenSSL::TjovNetServerIOHandlerIOCPOpenSSL(TComponent* AOwner)
    : TNetServerIOHandlerSSLOpenSSL(AOwner) {
    Asynchronous = true;
}

TjovNetServerIOHandlerIOCPOpenSSL::~TjovNetServerIOHandlerIOCPOpenSSL() {
    // The connections go with the engine, before the context they were made from.
    FEngine.Free();
    FWatch->Stop();
}

TjovNet_IOCP_Engine* TjovNetServerIOHandlerIOCPOpenSSL::IOCPEngine() {
    return FEngine.Get(TimeOut, IOCPThreads, WorkOpThreads);
}

void TjovNetServerIOHandlerIOCPOpenSSL::SetScheduler(TNetScheduler* AScheduler) {
    if (AScheduler != nullptr && dynamic_cast<TjovNetSchedulerOfIOCP*>(AScheduler) == nullptr)
        throw ENetException(RSIOCPSchedulerRequired);
    TNetServerIOHandlerSSLOpenSSL::SetScheduler(AScheduler);
}

TNetIOHandler* TjovNetServerIOHandlerIOCPOpenSSL::Accept(TNetSocketHandle* ASocket,
                                                         TNetThread* AListenerThread, TNetYarn* AYarn) {
    JOV_ASSERT(ASocket != nullptr);
    JOV_ASSERT(AListenerThread != nullptr);
    JOV_ASSERT(SSLContext() != nullptr);
    auto* yarn = dynamic_cast<TNetYarnOfIOCP*>(AYarn);
    if (yarn == nullptr) throw ENetException(RSIOCPSchedulerRequired);
    TOwned<TjovNet_IOHandler_IOCP_OpenSSL> handler(
        New<TjovNet_IOHandler_IOCP_OpenSSL>(nullptr, IOCPEngine(), yarn));
    // No host: opening makes the binding without connecting.
    handler->Open();
    // The connection uses the server's context; its session's callbacks reach this server.
    handler->IsPeer = true;
    handler->WriteAsync = false;
    handler->ServerContext = SSLContext();
    TNetSSLSocket* session = New<TNetSSLSocket>(this);
    session->SSLContext = SSLContext();
    session->Asynchronous = true;
    session->OnALPNSelect = [this](TObject*, const std::vector<std::string>& AProtocols,
                                   std::string& AProtocol) {
        if (OnALPNSelect) OnALPNSelect(this, AProtocols, AProtocol);
    };
    handler->SetSession(session);
    handler->SetHandshakeWatch(FWatch);
    TjovNet_IOHandler_IOCP_OpenSSL* h = handler.get();
    session->OnSSLAsyncSend = [h](TObject* ASender, const TNetBytes& ABytes) {
        h->OnSSLAsyncSend(ASender, ABytes);
    };
    while (!AListenerThread->Stopped()) {
        if (!ASocket->HandleAllocated()) break;
        if (!ASocket->Select(kAcceptWaitMs)) continue;
        if (AListenerThread->Stopped()) break;
        if (handler->Binding()->Accept(ASocket->Handle())) {
            handler->AfterAccept();
            return handler.release();
        }
    }
    return nullptr;
}

TNetIOHandler* TjovNetServerIOHandlerIOCPOpenSSL::MakeClientIOHandler(TNetYarn* AYarn) {
    TOwned<TjovNet_IOHandler_IOCP_OpenSSL> handler(
        New<TjovNet_IOHandler_IOCP_OpenSSL>(nullptr, IOCPEngine(), dynamic_cast<TNetYarnOfIOCP*>(AYarn)));
    handler->SSLOptions()->Assign(SSLOptions());
    handler->OnGetPassword = [this](std::string& APassword) { DoGetPassword(APassword); };
    handler->OnGetPasswordEx = OnGetPasswordEx;
    return handler.release();
}

void TjovNetServerIOHandlerIOCPOpenSSL::Shutdown() {
    FEngine.Free();
    FWatch->Stop();
    TNetServerIOHandlerSSLOpenSSL::Shutdown();
}

} // namespace jov
