// The TLS transports of the completion-port model: OpenSSL runs over memory buffers, so that neither the
// handshake nor a read ever waits on the socket on a work-operation thread. Ciphertext from the completed
// reads goes into the session's read buffer and only plaintext reaches the input buffer; everything the
// session writes (handshake, records, alerts) is sent in the order it was produced.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "jovNetSSLOpenSSL.h"
#include "jovNet_IOHandler_IOCP.h"

namespace jov {

// The engine of the TLS server transport (nothing of its own).
class TjovNet_IOCP_Engine_OpenSSL : public TjovNet_IOCP_Engine {
public:
    using TjovNet_IOCP_Engine::TjovNet_IOCP_Engine;
};

class TjovNet_IOHandler_IOCP_OpenSSL : public TNetSSLIOHandlerSocketOpenSSL, public TjovNet_IOCP_Connection {
public:
    TjovNet_IOHandler_IOCP_OpenSSL(TComponent* AOwner, TjovNet_IOCP_Engine* AEngine, TNetYarnOfIOCP* AYarn);
    ~TjovNet_IOHandler_IOCP_OpenSSL() override;
    void BeforeDestruction() override;

    TNetIOHandlerSocket* SocketIOHandler() override { return this; }

    // The session's settings (the accepting server fills them): its callbacks find the server through
    // it. Owned.
    TNetSSLSocket* Session() const { return FSession; }
    void SetSession(TNetSSLSocket* ASession);
    // The server's context (not owned); the session is made from it when TLS starts.
    TNetSSLContext* ServerContext = nullptr;

    // Associates the socket with the port (no handshake here: it runs as data arrives).
    void AfterAccept() override;
    // Off starts TLS without waiting: the server side of the handshake is set up and driven by the
    // completed reads. On again (after TLS ran) is refused: the peer's records cannot be told from text.
    void SetPassThrough(bool AValue) override;
    void StartSSL() override;
    // The handshake has finished.
    bool HandshakeDone();
    // "TLSv1.3" and the like ("" before the handshake).
    std::string TLSVersion();

    bool CheckForDataOnSource(int ATimeout = 0) override;
    void ReadBytes(TNetBytes& VBuffer, int AByteCount, bool AAppend = true) override;
    std::string ReadLn(const std::string& ATerminator, int ATimeout = NetTimeoutDefault,
                       int AMaxLineLength = -1, const INetTextEncodingPtr& AByteEncoding = nullptr) override;
    using TNetIOHandler::ReadLn;
    // The bytes come through the engine: -1.
    int ReadDataFromSource(TNetBytes& VBuffer) override;
    // In the clear: a write unit over a private copy; with TLS on: encrypted first.
    int WriteDataToTarget(const TNetBytes& ABuffer, int AOffset, int ALength) override;
    bool Readable(int /*AMSec*/ = NetTimeoutDefault) override { return false; }
    // False only when no socket is allocated and nothing is buffered.
    bool Connected() override;
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
    // Sends the close-notify (when the handshake had finished), lets go of the port, then closes.
    void Close() override;

    // Ciphertext of a completed read: decrypted into the input buffer (the clear bytes in pass-through).
    void ReadArrived(const uint8_t* AData, int32_t ACount) override;
    // Sends what the session wrote, as one write unit.
    void OnSSLAsyncSend(TObject* ASender, const TNetBytes& ABytes);

protected:
    int SendEncrypted(const TNetBytes& ABuffer, int AOffset, int ALength) override;

private:
    // Under FLock: sends what the session has written since the last call.
    void FlushOutput();
    void FreeSSL();
    // Under FLock: SSL_read until the session wants more bytes.
    void DrainPlaintext();

    // Serialises the session between the work-operation thread (reads) and writers on other threads, and
    // keeps the records on the wire in the order the session made them.
    std::mutex FLock;
    TNetSSLSocket* FSession = nullptr;
    SSL* FSSL = nullptr;
    BIO* FReadBio = nullptr;  // owned by FSSL
    BIO* FWriteBio = nullptr; // owned by FSSL
    bool FHandshakeDone = false;
    bool FTLSFailed = false;
};

class TjovNetServerIOHandlerIOCPOpenSSL : public TNetServerIOHandlerSSLOpenSSL {
public:
    explicit TjovNetServerIOHandlerIOCPOpenSSL(TComponent* AOwner = nullptr);
    ~TjovNetServerIOHandlerIOCPOpenSSL() override;

    int32_t IOCPThreads = 0;
    int32_t WorkOpThreads = 0;
    int32_t TimeOut = 0;
    // Created (and initialised) on first need, by whichever thread needs it first (every binding has a
    // listener thread of its own).
    TjovNet_IOCP_Engine* IOCPEngine();
    bool HasEngine() const { return FIOCPEngine.load(std::memory_order_acquire) != nullptr; }

    // nullptr or a TjovNetSchedulerOfIOCP.
    void SetScheduler(TNetScheduler* AScheduler) override;
    // A transport in pass-through state on the server's context; TLS starts when its owner turns
    // pass-through off. Waits in 250 ms readiness waits, so a stopped listener notices within one.
    TNetIOHandler* Accept(TNetSocketHandle* ASocket, TNetThread* AListenerThread, TNetYarn* AYarn) override;
    using TNetServerIOHandlerSSLOpenSSL::MakeClientIOHandler;
    TNetIOHandler* MakeClientIOHandler(TNetYarn* AYarn) override;
    // Frees the engine (its threads end), then the inherited shutdown.
    void Shutdown() override;

private:
    void FreeEngine();

    std::mutex FEngineLock;
    // Owned; published once initialised.
    std::atomic<TjovNet_IOCP_Engine_OpenSSL*> FIOCPEngine{nullptr};
};

} // namespace jov
