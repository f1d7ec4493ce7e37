// The TLS transports of the completion-port model: OpenSSL runs over memory buffers, so that neither the
// handshake nor a read ever waits on the socket on a work-operation thread. Ciphertext from the completed
// reads goes into the session's read buffer and only plaintext reaches the input buffer; everything the
// session writes (handshake, records, alerts) is sent in the order it was produced.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "jovNetSSLOpenSSL.h"
#include "jovNet_IOHandler_IOCP.h"

namespace jov {

// The engine of the TLS server transport (nothing of its own).
class TjovNet_IOCP_Engine_OpenSSL : public TjovNet_IOCP_Engine {
public:
    using TjovNet_IOCP_Engine::TjovNet_IOCP_Engine;
};

class TjovNet_IOHandler_IOCP_OpenSSL;

// Bounds the handshakes of a server's connections: nothing waits on a socket on this model, so a peer that
// connects and sends nothing (or half a ClientHello) would otherwise hold its connection for good. A
// connection whose handshake has not finished by its deadline has its socket shut down; its pending read
// then completes empty and the connection ends on its own work-operation thread. Shared by the server
// transport and its connections, so that a connection may leave after the server has gone.
class TjovNet_IOCP_HandshakeWatch {
public:
    ~TjovNet_IOCP_HandshakeWatch();
    // The socket stays open until Remove has returned (the connection's close and free call it first).
    void Add(TjovNet_IOHandler_IOCP_OpenSSL* AConnection, int ASocket, int32_t ATimeoutMs);
    void Remove(TjovNet_IOHandler_IOCP_OpenSSL* AConnection);
    // Ends the thread (a later Add starts it again).
    void Stop();

private:
    struct TEntry {
        int Socket;
        std::chrono::steady_clock::time_point Deadline;
    };
    void Execute();

    std::mutex FStopLock;
    std::mutex FLock;
    std::condition_variable FWake;
    std::unordered_map<TjovNet_IOHandler_IOCP_OpenSSL*, TEntry> FEntries;
    // The deadline the thread waits for.
    std::chrono::steady_clock::time_point FNext;
    bool FStopping = false;
    std::thread FThread;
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
    // completed reads. On again (after TLS ran): our close-notify goes out and the transport is in the
    // clear at once; the peer's close-notify is not waited for.
    void SetPassThrough(bool AValue) override;
    void StartSSL() override;
    // The handshake has finished.
    bool HandshakeDone();
    // "TLSv1.3" and the like ("" before the handshake).
    std::string TLSVersion();

    // The session queries of the OpenSSL transport, answered from this transport's own session (the
    // inherited cipher and certificate queries see no session on this model). Empty, 0 or nullptr before the
    // handshake.
    std::string GetALPNProtocol() override;
    std::string GetSSLVersion() override { return TLSVersion(); }
    // The current cipher: name, OpenSSL's description, secret bits, protocol version.
    std::string CipherName();
    std::string CipherDescription();
    int32_t CipherBits();
    std::string CipherVersion();
    // The peer's certificate, owned by this transport until its session ends; nullptr when none was sent.
    X509* PeerCert();

    // Where the handshake deadline is kept (the accepting server's); nullptr: no deadline.
    void SetHandshakeWatch(std::shared_ptr<TjovNet_IOCP_HandshakeWatch> AWatch) {
        FWatch = std::move(AWatch);
    }

    bool CheckForDataOnSource(int ATimeout = 0) override;
    void ReadBytes(TNetBytes& VBuffer, int AByteCount, bool AAppend = true) override;
    std::string ReadLn(const std::string& ATerminator, int ATimeout = NetTimeoutDefault,
                       int AMaxLineLength = -1, const INetTextEncodingPtr& AByteEncoding = nullptr) override;
    using TNetIOHandler::ReadLn;
    // The bytes come through the engine: -1.
    int ReadDataFromSource(TNetBytes& VBuffer) override;
    // In the clear: a write unit over a private copy; with TLS on: encrypted first.
    int WriteDataToTarget(const TNetBytes& ABuffer, int AOffset, int ALength) override;
    bool Readable(int /*AMSec*/ = NetTimeoutDefault) override { return ReadableNow(); }
    // False only when no socket is allocated and nothing is buffered.
    bool Connected() override;
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
    // Sends the close-notify (when the handshake had finished), lets go of the port, then closes.
    void Close() override;
    // As on the plain twin (WriteFileContent, after what waits at the port): a kernel copy only in the
    // clear, never past the session.
    int64_t WriteFile(const std::string& AFile, bool AEnableTransferFile = false) override;
    int64_t WriteFileContent(int AHandle, int64_t AOffset, int64_t ACount) override {
        return WriteFileDirectly(AHandle, AOffset, ACount);
    }

    // Ciphertext of a completed read: decrypted into the input buffer (the clear bytes in pass-through).
    void ReadArrived(const uint8_t* AData, int32_t ACount) override;
    // Ends the connection once the peer's close-notify came and the task has taken what preceded it.
    void WorkOpCompleted(TjovNetWorkOpUnit* AUnit) override;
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
    // Under FLock: the session's cipher (nullptr before the handshake).
    const SSL_CIPHER* CurrentCipher();
    void LeaveWatch();
    // The peer will send nothing more (close-notify or a broken record) but plaintext before it is still
    // buffered: the task runs on it first, and the connection ends once it asks for more or stops taking.
    void PeerFinished();

    // Serialises the session between the work-operation thread (reads) and writers on other threads, and
    // keeps the records on the wire in the order the session made them.
    std::mutex FLock;
    TNetSSLSocket* FSession = nullptr;
    SSL* FSSL = nullptr;
    BIO* FReadBio = nullptr;  // owned by FSSL
    BIO* FWriteBio = nullptr; // owned by FSSL
    // What FlushOutput takes out of FWriteBio (under FLock), kept between flushes: a long body costs no
    // allocation per record.
    TNetBytes FCipherText;
    bool FHandshakeDone = false;
    bool FTLSFailed = false;
    X509* FPeerCert = nullptr;
    std::shared_ptr<TjovNet_IOCP_HandshakeWatch> FWatch;
    // Set on the work-operation thread when the peer has finished; read by the task's calls.
    std::atomic<bool> FPeerFinished{false};
    // The input buffer's size when the last end check ran (-1: none yet).
    int FFinishedLeft = -1;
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
    bool HasEngine() const { return FEngine.Made(); }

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
    std::shared_ptr<TjovNet_IOCP_HandshakeWatch> FWatch = std::make_shared<TjovNet_IOCP_HandshakeWatch>();
    TjovNet_IOCP_EngineSlot<TjovNet_IOCP_Engine_OpenSSL> FEngine;
};

} // namespace jov
