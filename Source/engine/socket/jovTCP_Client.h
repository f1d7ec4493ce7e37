// The TCP client of the engine's WebSocket client: a TCP client that owns a read thread, which waits for
// incoming data and hands it to the owner, and a lock that serializes the transport's reads with other
// users of the connection. Also the OpenSSL client transport with its guards for the time before a TLS
// session exists.
//
// Threads: the read thread waits on the socket and on a wake-up of its own without any lock, so a writer
// is never held back by its wait; it takes the client's lock only to pull the bytes that arrived (a TLS
// session must not read and write at once). Writers take the same lock through EnterCS/LeaveCS. The read
// thread is stopped (and in the default mode joined) before the connection's descriptor is closed, and it
// is joined before the client goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "jovNetSSLOpenSSL.h"
#include "jovNetTCPClient.h"
#include "jovNetThread.h"
#include "jovWebSocket_Classes_SyncObjs.h"

namespace jov {

enum TjovTCPMode { tcpmDefault, tcpmCommands };

using TjovTCPExceptionEvent = std::function<void(TObject* ASender, const std::exception& AException)>;

class TjovNetTCPClient;

class TjovTCPReadThread : public TNetThread {
public:
    // Made suspended: Start it once its events are set. Reads only while ReadSocket is on. AClient must
    // outlive the thread.
    TjovTCPReadThread(TjovNetTCPClient* AClient, TjovTCPMode AMode);
    ~TjovTCPReadThread() override;

    bool ReadSocket() const { return FReadSocket.load(std::memory_order_acquire); }
    // Wakes the thread, so a change takes effect at once.
    void SetReadSocket(bool AValue);
    // The step has run at least once.
    bool Executed() const { return FExecuted.load(std::memory_order_acquire); }
    // An event of the thread is being executed.
    bool ExecutingEvent() const { return FExecutingEvent.load(std::memory_order_acquire); }
    TjovTCPMode TCPMode() const { return FTCPMode; }
    TjovNetTCPClient* Client() const { return FClient; }

    // Longest wait on the socket in milliseconds, so OnReadThread fires at least that often.
    std::atomic<int32_t> MaxWait{100};

    TNotifyEvent OnReadMessage;
    TNotifyEvent OnReadThread;
    TjovTCPExceptionEvent OnReadException;

    // Takes effect whether the step has run or not: a disconnect asked for at once is honoured.
    void Terminate() override;
    // Ends the current wait at once (another thread has work for OnReadThread, or the state changed).
    void WakeUp();
    // Returns once the thread is not waiting on the socket; it does not start to again until ReadSocket
    // is on (it may still pull bytes under the client's lock, which the caller takes to exclude that).
    void LeaveSocket();

protected:
    virtual void DoReadMessage();
    virtual void DoReadException(const std::exception& AException);
    void Run() override;
    void TerminatedSet() override;

private:
    friend class TjovNetTCPClient;
    // The client's lock for the read thread's own use of the transport; not taken (Held False) once the
    // socket is turned off for the thread.
    class TClientLock {
    public:
        explicit TClientLock(TjovTCPReadThread& AThread);
        ~TClientLock();
        TClientLock(const TClientLock&) = delete;
        TClientLock& operator=(const TClientLock&) = delete;
        bool Held() const { return FHeld; }

    private:
        TjovNetTCPClient* FClient;
        bool FHeld = false;
    };

    enum TSocketWait {
        swNothing,  // the wait ended without news of the socket (time-out, wake-up, reading turned off)
        swReadable, // the socket is readable (or closed)
        swNoSocket  // there was no socket to wait on: a check of the transport tells why
    };
    // Waits for the socket, the wake-up or MaxWait.
    TSocketWait WaitForSocket();
    // The transport is the plain socket, which holds nothing a wait on the descriptor does not show.
    static bool IsPlainSocket(TNetIOHandler* AIO);
    // Reads what the wait found on a plain socket, with the client's lock held.
    void ReadReadySocket(TNetIOHandler* AIO);
    // Waits for the wake-up alone, at most AMSec.
    void WaitForWakeUp(int AMSec);
    void DrainWakeUp();
    void FireReadThread();
    // True when the step must not touch the socket.
    bool SocketOff() const { return Terminated() || !ReadSocket(); }

    TjovNetTCPClient* FClient;
    TjovTCPMode FTCPMode;
    std::atomic<bool> FReadSocket{false};
    std::atomic<bool> FExecuted{false};
    std::atomic<bool> FExecutingEvent{false};
    // An eventfd; written by WakeUp.
    int FWakeFd = -1;
    // Termination has written the wake-up.
    std::atomic<bool> FTerminateWoken{false};
    // Held around the wait on the socket, so the descriptor is not closed while it is waited on.
    std::mutex FSocketWait;
};

class TjovNetTCPClient : public TNetTCPClient {
public:
    explicit TjovNetTCPClient(TComponent* AOwner = nullptr) : TNetTCPClient(AOwner) {}
    ~TjovNetTCPClient() override;
    // Ends the read thread while the client and its transport are whole.
    void BeforeDestruction() override;

    TNotifyEvent OnThread;
    TNotifyEvent OnRead;
    TjovTCPExceptionEvent OnReadException;

    // The read thread, made on first use with its events wired to the client and the client's mode.
    TjovTCPReadThread* TCPRead();
    // The thread if there is one (nullptr otherwise); does not make one.
    TjovTCPReadThread* TCPReadIfAny() const { return FTCPRead.load(std::memory_order_acquire); }
    // Copied to the read thread when it is made.
    TjovTCPMode TCPMode = tcpmDefault;

    // Commands mode: connects and turns reading on. Default mode: frees the previous read thread,
    // connects and starts a new one; when that fails the client disconnects again.
    void Connect() override;
    using TNetTCPClient::Connect;
    // Stops the read thread's use of the socket first (default mode: ends and joins it, except on the
    // thread itself; commands mode: turns reading off), then disconnects and drops unread input.
    void Disconnect(bool ANotifyPeer = true) override;
    // The inherited test, under the lock (the read thread may be pulling bytes meanwhile).
    bool Connected() override;

    void EnterCS() { DoEnterCS(); }
    void LeaveCS() { DoLeaveCS(); }
    // For std::lock_guard.
    void lock() { EnterCS(); }
    void unlock() { LeaveCS(); }

protected:
    void InitializeComponent() override;
    virtual void DoThread();
    virtual void DoRead();
    virtual void DoReadException(const std::exception& AException);
    virtual void DoEnterCS();
    virtual void DoLeaveCS();

private:
    friend class TjovTCPReadThread;
    // The read thread (made and started when there is none), reading from the socket when AReadSocket.
    TjovTCPReadThread* MakeReadThread(bool AReadSocket);
    // Ends the read thread, waits for it (unless on it) and frees it.
    void FreeReadThread();
    // Ends the read thread and waits for it, unless this is the read thread.
    void StopReadThread(TjovTCPReadThread* AThread);

    std::unique_ptr<TjovCriticalSection> FCS;
    std::atomic<TjovTCPReadThread*> FTCPRead{nullptr};
    // Serializes making and freeing the read thread.
    std::recursive_mutex FThreadLock;
};

// The OpenSSL client transport of the engine's clients, guarded for the time before a TLS session
// exists.
class TjovNetSSLIOHandlerSocketOpenSSL : public TNetSSLIOHandlerSocketOpenSSL {
public:
    using TNetSSLIOHandlerSocketOpenSSL::TNetSSLIOHandlerSocketOpenSSL;

    // Without a TLS session there is no TLS error to look up: the last result is passed through as it
    // is. In pass-through mode the socket's own check still maps it (time-outs stay time-outs).
    int CheckCallResult(int AResult) override;
    // False unless the transport is in pass-through mode or a TLS session exists.
    bool Readable(int AMSec = NetTimeoutDefault) override;

protected:
    // -1 (not connected) while no TLS session exists.
    int RecvEncrypted(TNetBytes& VBuffer) override;

private:
    bool HasTLSSession() const;
};

} // namespace jov
