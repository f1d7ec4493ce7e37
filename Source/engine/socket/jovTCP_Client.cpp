#include "jovTCP_Client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <typeinfo>

#include "Exceptions.h"
#include "jovNetException.h"
#include "jovNetIOHandlerStack.h"
#include "jovNetWinsock2.h"

namespace jov {

namespace {

// Sets a flag for the time of an event call.
class TEventScope {
public:
    explicit TEventScope(std::atomic<bool>& AFlag) : FFlag(AFlag) {
        FFlag.store(true, std::memory_order_release);
    }
    ~TEventScope() { FFlag.store(false, std::memory_order_release); }
    TEventScope(const TEventScope&) = delete;
    TEventScope& operator=(const TEventScope&) = delete;

private:
    std::atomic<bool>& FFlag;
};

// How long a disconnect lets the read thread leave a read of its own before the socket is shut down
// under it (a TLS read waits for the rest of a record that has begun to arrive).
constexpr auto kReadThreadStopGrace = std::chrono::milliseconds(2000);

} // namespace

// --- TjovTCPReadThread -----------------------------------------------------------------------------------

TjovTCPReadThread::TjovTCPReadThread(TjovNetTCPClient* AClient, TjovTCPMode AMode)
    : TNetThread(true, true, "jovTCPRead"), FClient(AClient), FTCPMode(AMode) {
    FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWakeFd < 0) throw ENetException("Cannot create the read thread's wake-up");
}

TjovTCPReadThread::~TjovTCPReadThread() {
    // The thread polls the wake-up: it ends before the descriptor goes.
    EndThread();
    if (FWakeFd >= 0) ::close(FWakeFd);
}

void TjovTCPReadThread::SetReadSocket(bool AValue) {
    FReadSocket.store(AValue, std::memory_order_release);
    WakeUp();
}

void TjovTCPReadThread::Terminate() {
    TNetThread::Terminate();
}

void TjovTCPReadThread::TerminatedSet() {
    TNetThread::TerminatedSet();
    // One wake-up is enough: the thread tests Terminated after every wait, and the wake-up stays
    // pending until a wait takes it (a stop terminates the thread more than once on its way).
    if (!FTerminateWoken.exchange(true)) WakeUp();
}

void TjovTCPReadThread::WakeUp() {
    if (FWakeFd >= 0) (void)::eventfd_write(FWakeFd, 1);
}

void TjovTCPReadThread::DrainWakeUp() {
    eventfd_t count;
    (void)::eventfd_read(FWakeFd, &count);
}

void TjovTCPReadThread::LeaveSocket() {
    WakeUp();
    std::lock_guard<std::mutex> guard(FSocketWait);
}

void TjovTCPReadThread::WaitForWakeUp(int AMSec) {
    pollfd wait{FWakeFd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&wait, 1, AMSec);
    } while (rc < 0 && errno == EINTR);
    if (rc > 0) DrainWakeUp();
}

TjovTCPReadThread::TClientLock::TClientLock(TjovTCPReadThread& AThread) : FClient(AThread.FClient) {
    // Tried rather than waited for: a thread that holds the lock may be the one that stops this thread.
    for (;;) {
        if (AThread.SocketOff()) return;
        if (FClient->FCS->TryAcquire()) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Turned off while the lock was being taken: the socket belongs to the one who turned it off.
    if (AThread.SocketOff()) {
        FClient->FCS->Release();
        return;
    }
    FHeld = true;
}

TjovTCPReadThread::TClientLock::~TClientLock() {
    if (FHeld) FClient->FCS->Release();
}

TjovTCPReadThread::TSocketWait TjovTCPReadThread::WaitForSocket() {
    std::lock_guard<std::mutex> guard(FSocketWait);
    // Tested under the wait lock: a disconnect that turned reading off and passed LeaveSocket has the
    // descriptor to itself from then on.
    if (SocketOff()) return swNothing;
    TNetIOHandlerSocket* socket = FClient->Socket();
    TNetSocketHandle* binding = socket != nullptr ? socket->Binding() : nullptr;
    if (binding == nullptr || !binding->HandleAllocated()) {
        // Nothing to wait on yet (or any more): the check for a disconnect below tells which.
        WaitForWakeUp(1);
        return swNoSocket;
    }
    pollfd waits[2] = {{static_cast<int>(binding->Handle()), POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    int rc;
    do {
        rc = ::poll(waits, 2, MaxWait.load());
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return swNothing;
    if (waits[1].revents != 0) DrainWakeUp();
    return waits[0].revents != 0 ? swReadable : swNothing;
}

bool TjovTCPReadThread::IsPlainSocket(TNetIOHandler* AIO) {
    // Only the plain socket transport shows on the descriptor all it holds, and only without an intercept
    // (one may swallow a whole read, and the transport would then wait on the socket for more).
    return AIO->Intercept() == nullptr && typeid(*AIO) == typeid(TNetIOHandlerStack);
}

void TjovTCPReadThread::ReadReadySocket(TNetIOHandler* AIO) {
    TNetIOHandlerSocket* socket = FClient->Socket();
    TNetSocketHandle* binding = socket != nullptr ? socket->Binding() : nullptr;
    if (binding == nullptr || !binding->HandleAllocated()) return;
    // The poll has just shown the socket readable (or closed) and this thread is its only reader, so the
    // receive returns at once: no second readiness check before it.
    AIO->ReadFromSource(false, NetTimeoutInfinite, false);
}

void TjovTCPReadThread::FireReadThread() {
    if (!OnReadThread) return;
    TEventScope scope(FExecutingEvent);
    OnReadThread(this);
}

void TjovTCPReadThread::DoReadMessage() {
    if (!OnReadMessage) return;
    TEventScope scope(FExecutingEvent);
    OnReadMessage(this);
}

void TjovTCPReadThread::DoReadException(const std::exception& AException) {
    if (!OnReadException) return;
    TEventScope scope(FExecutingEvent);
    OnReadException(this, AException);
}

void TjovTCPReadThread::Run() {
    FExecuted.store(true, std::memory_order_release);
    if (!Terminated()) FireReadThread();
    if (!ReadSocket()) {
        // Until reading is turned on (which wakes the thread); OnReadThread still fires now and then.
        if (!Terminated()) WaitForWakeUp(MaxWait.load());
        return;
    }
    try {
        TNetIOHandler* io = FClient->IOHandler();
        if (!Terminated() && io != nullptr && io->InputBufferIsEmpty()) {
            // (In the commands mode the owner may read between its turns of the socket: the transport is
            // asked as before.)
            const bool plain = FTCPMode == tcpmDefault && IsPlainSocket(io);
            // A TLS transport may hold decrypted bytes the socket no longer shows; asking it costs one
            // poll of no time. A plain socket holds nothing the wait below would not see.
            bool ready = false;
            if (!plain) {
                TClientLock lock(*this);
                if (lock.Held() && FClient->IOHandler() == io) ready = io->CheckForDataOnSource(0);
            }
            // The wait itself holds no lock of the client: writers go on meanwhile.
            const TSocketWait wait = ready ? swNothing : WaitForSocket();
            if (wait != swNothing) {
                TClientLock lock(*this);
                if (lock.Held() && FClient->IOHandler() == io) {
                    if (plain && wait == swReadable)
                        ReadReadySocket(io);
                    else
                        io->CheckForDataOnSource(0);
                }
            }
        }
        io = FClient->IOHandler();
        if (!Terminated() && io != nullptr && !io->InputBufferIsEmpty()) DoReadMessage();
        if (!SocketOff()) {
            TClientLock lock(*this);
            if (lock.Held()) FClient->CheckForGracefulDisconnect(true);
        }
    } catch (const Exception& e) {
        if (FTCPMode == tcpmCommands)
            FReadSocket.store(false, std::memory_order_release);
        else if (!Terminated())
            Terminate();
        DoReadException(e);
        // A graceful close (the socket layer's silent kind) goes on to the thread class in the default
        // mode.
        if (FTCPMode == tcpmDefault && dynamic_cast<const ENetSilentException*>(&e) != nullptr) throw;
    }
}

// --- TjovNetTCPClient ------------------------------------------------------------------------------------

TjovNetTCPClient::~TjovNetTCPClient() {
    // Deleted without Free: the thread still ends before the members it uses go.
    FreeReadThread();
}

void TjovNetTCPClient::BeforeDestruction() {
    FreeReadThread();
    TNetTCPClient::BeforeDestruction();
}

void TjovNetTCPClient::InitializeComponent() {
    TNetTCPClient::InitializeComponent();
    FCS = std::make_unique<TjovCriticalSection>();
}

TjovTCPReadThread* TjovNetTCPClient::TCPRead() {
    return MakeReadThread(false);
}

TjovTCPReadThread* TjovNetTCPClient::MakeReadThread(bool AReadSocket) {
    std::lock_guard<std::recursive_mutex> guard(FThreadLock);
    TjovTCPReadThread* thread = FTCPRead.load(std::memory_order_acquire);
    if (thread != nullptr) {
        if (AReadSocket) thread->SetReadSocket(true);
        return thread;
    }
    thread = New<TjovTCPReadThread>(this, TCPMode);
    // A thread that reads from its first step needs no wake-up for it.
    if (AReadSocket) thread->FReadSocket.store(true, std::memory_order_release);
    thread->OnReadThread = [this](TObject*) { DoThread(); };
    thread->OnReadMessage = [this](TObject*) { DoRead(); };
    thread->OnReadException = [this](TObject*, const std::exception& AException) {
        DoReadException(AException);
    };
    FTCPRead.store(thread, std::memory_order_release);
    // Only once its events are set: they are read on the thread.
    thread->Start();
    return thread;
}

void TjovNetTCPClient::StopReadThread(TjovTCPReadThread* AThread) {
    AThread->Terminate();
    if (TThread::CurrentThread() == AThread) return;
    // The thread's own wait ends with the wake-up at once; a read it is in may wait for the rest of what
    // began to arrive. After a grace time the socket is shut down under it.
    // The end of a thread wakes the waiters, so the wait ends as the thread does (the main thread runs its
    // queue meanwhile, in case the thread waits for it).
    WaitWhileDraining([AThread] { return AThread->Finished(); },
                      static_cast<uint32_t>(kReadThreadStopGrace.count()));
    if (!AThread->Finished())
        if (TNetIOHandlerSocket* socket = Socket()) socket->Shutdown();
    AThread->WaitFor();
}

void TjovNetTCPClient::FreeReadThread() {
    std::lock_guard<std::recursive_mutex> guard(FThreadLock);
    TjovTCPReadThread* thread = FTCPRead.load(std::memory_order_acquire);
    if (thread == nullptr) return;
    // A thread cannot free itself from its own step.
    if (TThread::CurrentThread() == thread) {
        thread->Terminate();
        return;
    }
    try {
        StopReadThread(thread);
    } catch (...) {
    }
    FTCPRead.store(nullptr, std::memory_order_release);
    Free(thread);
}

void TjovNetTCPClient::Connect() {
    if (TCPMode == tcpmCommands) {
        TNetTCPClient::Connect();
        MakeReadThread(true);
        return;
    }
    // A second connect must not take the reader away from a live connection.
    if (Connected()) throw ENetAlreadyConnected(RSAlreadyConnected);
    FreeReadThread();
    TNetTCPClient::Connect();
    try {
        MakeReadThread(true);
    } catch (...) {
        try {
            Disconnect(true);
        } catch (...) {
        }
        throw;
    }
}

void TjovNetTCPClient::Disconnect(bool ANotifyPeer) {
    if (TjovTCPReadThread* thread = TCPReadIfAny()) {
        if (thread->TCPMode() == tcpmCommands) {
            thread->SetReadSocket(false);
            if (TThread::CurrentThread() != thread) thread->LeaveSocket();
        } else if (!thread->Finished()) {
            StopReadThread(thread);
        }
    }
    {
        std::lock_guard<TjovNetTCPClient> lock(*this);
        TNetTCPClient::Disconnect(ANotifyPeer);
        if (TNetIOHandler* io = IOHandler())
            if (!io->InputBufferIsEmpty()) io->InputBuffer()->Clear();
    }
}

bool TjovNetTCPClient::Connected() {
    std::lock_guard<TjovNetTCPClient> lock(*this);
    return TNetTCPClient::Connected();
}

void TjovNetTCPClient::DoThread() {
    if (OnThread) OnThread(this);
}

void TjovNetTCPClient::DoRead() {
    if (OnRead) OnRead(this);
}

void TjovNetTCPClient::DoReadException(const std::exception& AException) {
    if (OnReadException) OnReadException(this, AException);
}

void TjovNetTCPClient::DoEnterCS() {
    FCS->Acquire();
}

void TjovNetTCPClient::DoLeaveCS() {
    FCS->Release();
}

// --- TjovNetSSLIOHandlerSocketOpenSSL --------------------------------------------------------------------

bool TjovNetSSLIOHandlerSocketOpenSSL::HasTLSSession() const {
    return SSLSocket() != nullptr && SSLSocket()->SSLHandle() != nullptr;
}

int TjovNetSSLIOHandlerSocketOpenSSL::CheckCallResult(int AResult) {
    if (!HasTLSSession() && !PassThrough()) return AResult;
    return TNetSSLIOHandlerSocketOpenSSL::CheckCallResult(AResult);
}

bool TjovNetSSLIOHandlerSocketOpenSSL::Readable(int AMSec) {
    if (!PassThrough() && !HasTLSSession()) return false;
    return TNetSSLIOHandlerSocketOpenSSL::Readable(AMSec);
}

int TjovNetSSLIOHandlerSocketOpenSSL::RecvEncrypted(TNetBytes& VBuffer) {
    if (!HasTLSSession()) {
        SetWinsockErrorFromErrno(ENOTCONN);
        errno = ENOTCONN;
        return -1;
    }
    return TNetSSLIOHandlerSocketOpenSSL::RecvEncrypted(VBuffer);
}

} // namespace jov
