#include "jovNet_IOHandler_IOCP.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>
#include <typeinfo>

#include "Exceptions.h"
#include "Files.h"
#include "Random.h"
#include "jovNetException.h"
#include "jovNetLargeBlocks.h"
#include "jovNetWinsock2.h"

namespace jov {

namespace {

// A listener's readiness wait, so that a stopped listener notices within it.
constexpr int kAcceptWaitMs = 250;

// Runs of a task in one turn on what is still buffered before it queues behind the thread's other work.
constexpr int kTaskRoundsPerTurn = 8;

void NameThread(const std::string& AName) {
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), AName.substr(0, 15).c_str());
}

void FutexWait(std::atomic<uint32_t>& AWord, uint32_t AExpected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&AWord), FUTEX_WAIT_PRIVATE, AExpected, nullptr, nullptr,
            0);
}

void FutexWake(std::atomic<uint32_t>& AWord) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&AWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

thread_local bool GMoreQueued = false;
// The connection whose task runs on this thread now (nullptr: none).
thread_local const TjovNet_IOCP_Connection* GTaskRunning = nullptr;

[[noreturn]] void RaiseLastPortError() {
    const uint32_t error = win::GetLastError();
    std::string text = SysWinsockErrorMessage(error);
    if (text.empty()) text = "System Error.  Code: " + std::to_string(error) + ".";
    throw ENetException(text);
}

} // namespace

// --- TjovNet_IOCP_Connection ------------------------------------------------------------------------------

TjovNet_IOCP_Connection::TjovNet_IOCP_Connection(TjovNet_IOCP_Engine* AEngine, TNetYarnOfIOCP* AYarn)
    : FEngine(AEngine), FYarn(AYarn) {
    if (FYarn != nullptr) FYarn->IOHandler.store(this);
}

TjovNet_IOCP_Connection::~TjovNet_IOCP_Connection() {
    RunTaskAt(0);
    ReleaseFromPort();
    if (FEngine != nullptr) FEngine->PurgeWorkOps(this);
    if (FYarn != nullptr) {
        TjovNet_IOCP_Connection* self = this;
        FYarn->IOHandler.compare_exchange_strong(self, nullptr);
    }
}

void TjovNet_IOCP_Connection::RunTaskAt(uint64_t ADeadlineMS) {
    if (FEngine != nullptr) FEngine->WakeTaskAt(this, ADeadlineMS);
}

bool TjovNet_IOCP_Connection::ReadableNow() {
    if (RaiseWhenEmpty) throw ENetIOCPWouldWait(RSIOCPWouldWait);
    return false;
}

void TjovNet_IOCP_Connection::ReleaseFromPort() {
    // A closed connection's task has nothing to wake for.
    RunTaskAt(0);
    if (!FAssociated.exchange(false)) return;
    // Afterwards nothing of the socket comes out of the port, so its parked reads can go.
    win::DisassociateSocket(FAssociatedSocket);
    if (FEngine != nullptr) FEngine->FreePendingReads(this);
    SocketPendingRead.SetValue(0);
}

void TjovNet_IOCP_Connection::SendBeforeClose(const uint8_t* AData, size_t ASize) {
    TNetSocketHandle* binding = SocketIOHandler()->Binding();
    if (binding == nullptr || !binding->HandleAllocated() || ASize == 0) return;
    const int fd = static_cast<int>(binding->Handle());
    // Only behind copies: with none made, nothing of this connection can be waiting at the port.
    if (CanPostSends() && MadeCopies() &&
        win::WSASendCopy(fd, reinterpret_cast<const char*>(AData), static_cast<win::DWORD>(ASize)) == 0)
        return;
    (void)::send(fd, AData, ASize, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int64_t TjovNet_IOCP_Connection::WriteFileDirectly(int AHandle, int64_t AOffset, int64_t ACount) {
    AwaitPortSends();
    // The receives this thread held back go to the kernel before it blocks in the body's sends.
    win::FlushHeldPortWakes();
    FDirectSends.store(true, std::memory_order_release);
    struct TRestore {
        std::atomic<bool>& Flag;
        ~TRestore() { Flag.store(false, std::memory_order_release); }
    } restore{FDirectSends};
    return SocketIOHandler()->TNetIOHandlerSocket::WriteFileContent(AHandle, AOffset, ACount);
}

void TjovNet_IOCP_Connection::AwaitPortSends() {
    TNetSocketHandle* binding = SocketIOHandler()->Binding();
    if (!CanPostSends() || binding == nullptr || !binding->HandleAllocated()) return;
    const int fd = static_cast<int>(binding->Handle());
    if (win::SendsOnPort(fd) == 0) return;
    // The receives this thread held back go to the kernel before it waits.
    win::FlushHeldPortWakes();
    timeval limit{};
    socklen_t length = sizeof limit;
    int64_t waitMS = 0;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &length) == 0)
        waitMS = int64_t(limit.tv_sec) * 1000 + (limit.tv_usec + 999) / 1000;
    const auto start = std::chrono::steady_clock::now();
    // Not a wait on a completion: those of this connection run on this very thread, after its task.
    while (win::SendsOnPort(fd) > 0) {
        if (!FAssociated.load(std::memory_order_acquire)) return;
        if (waitMS > 0 && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(waitMS))
            GSocketStack->RaiseSocketError(win::WSAETIMEDOUT);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void TjovNet_IOCP_Connection::QueueWorkOp(TjovNetWorkOpUnit* AUnit) {
    AUnit->Yarn = FYarn;
    AUnit->IOHandler = this;
    AUnit->OnCompleted = [this](TjovNetWorkOpUnit* AUnitDone) { WorkOpCompleted(AUnitDone); };
    TNetSocketHandle* binding = SocketIOHandler()->Binding();
    AUnit->SocketHandle = binding != nullptr ? binding->Handle() : -1;
    const bool isWrite = AUnit->IsWrite();
    const bool startHere = (isWrite && !WriteAsync) || (AUnit->IsRead() && !ReadAsync);
    if (!startHere) {
        FEngine->AddWork(AUnit);
        return;
    }
    auto* write = dynamic_cast<TjovNetWorkOpUnitWriteBuffer*>(AUnit);
    bool atPort = false;
    try {
        if (write != nullptr)
            atPort = write->StartSending();
        else
            AUnit->Start();
    } catch (...) {
        delete AUnit;
        throw;
    }
    // A write sent whole is done here; one whose rest waits at the port, and a posted read, belong to the
    // port now: their completion may already have been processed and the unit freed on the connection's
    // thread, so the unit is not looked at again.
    if (isWrite && !atPort) delete AUnit;
}

void TjovNet_IOCP_Connection::QueueWrite(const TNetBytes& ABuffer, int AOffset, int ALength) {
    const int64_t cap = MaxOctetsAtPort.load(std::memory_order_relaxed);
    if (cap > 0 && OctetsAtPort() > cap) throw ENetException(RSIOCPSendQueueFull);
    // QueueWorkOp starts a write here unless WriteAsync: only then may the unit borrow the bytes.
    QueueWorkOp(WriteAsync ? new TjovNetWorkOpUnitWriteBuffer(ABuffer, AOffset, ALength, true)
                           : new TjovNetWorkOpUnitWriteBuffer(TjovNetWorkOpUnitWriteBuffer::TBorrow{},
                                                              ABuffer, AOffset, ALength));
}

void TjovNet_IOCP_Connection::QueueWrite(TNetBytes&& ABytes) {
    const int64_t cap = MaxOctetsAtPort.load(std::memory_order_relaxed);
    if (cap > 0 && OctetsAtPort() > cap) throw ENetException(RSIOCPSendQueueFull);
    QueueWorkOp(new TjovNetWorkOpUnitWriteBuffer(std::move(ABytes)));
}

void TjovNet_IOCP_Connection::QueueWrite(const uint8_t* AData, int32_t ACount,
                                         std::shared_ptr<const void> AKeep) {
    const int64_t cap = MaxOctetsAtPort.load(std::memory_order_relaxed);
    if (cap > 0 && OctetsAtPort() > cap) throw ENetException(RSIOCPSendQueueFull);
    QueueWorkOp(new TjovNetWorkOpUnitWriteBuffer(AData, ACount, std::move(AKeep)));
}

void TjovNet_IOCP_Connection::PostRead() {
    if (SocketPendingRead.Value() > 0) return;
    if (SendsAtPort() > 0) {
        FReadDeferred.store(true, std::memory_order_release);
        // The last send may have finished meanwhile (its completion runs on this connection's thread, but
        // a writer on another thread may have been the one that posted it).
        if (SendsAtPort() > 0 || !FReadDeferred.exchange(false)) return;
    }
    TNetIOHandlerSocket* io = SocketIOHandler();
    if (!io->BindingAllocated() || !FAssociated.load()) return;
    SocketPendingRead.Increment();
    try {
        QueueWorkOp(new TjovNetWorkOpUnitReadAvailable());
    } catch (...) {
        SocketPendingRead.Decrement();
        throw;
    }
}

void TjovNet_IOCP_Connection::ReadArrived(const uint8_t* AData, int32_t ACount) {
    TNetIOHandlerSocket* io = SocketIOHandler();
    if (io->Intercept() == nullptr) {
        io->InputBuffer()->WriteBytes(AData, ACount);
        return;
    }
    TNetBytes bytes(AData, AData + ACount);
    io->Intercept()->Receive(bytes);
    io->InputBuffer()->Write(bytes);
}

void TjovNet_IOCP_Connection::WillRead(int32_t ATotal) {
    TNetIOHandlerSocket* io = SocketIOHandler();
    if (io->Intercept() == nullptr) io->InputBuffer()->ReserveForAppend(ATotal);
}

void TjovNet_IOCP_Connection::WorkOpCompleted(TjovNetWorkOpUnit* /*AUnit*/) {}

void TjovNet_IOCP_Connection::ReadWaiting() {
    TNetSocketHandle* binding = SocketIOHandler()->Binding();
    if (binding == nullptr || !binding->HandleAllocated()) return;
    uint8_t buffer[kNetIOCPChunkSize];
    // A few chunks at most, so a peer that keeps sending does not hold the thread's other connections.
    for (int i = 0; i < 4; ++i) {
        const ssize_t n = ::recv(binding->Handle(), buffer, sizeof buffer, MSG_DONTWAIT);
        // The end and errors come with the next posted read.
        if (n <= 0) return;
        ReadArrived(buffer, static_cast<int32_t>(n));
        if (static_cast<size_t>(n) < sizeof buffer) return;
    }
}

int64_t TjovNet_IOCP_Connection::ReadStraight(uint8_t* ADest, int64_t ACount) {
    if (ACount <= 0 || GTaskRunning != this || !ReadsWaiting() || SocketPendingRead.Value() != 0 ||
        SendsAtPort() != 0 || !FAssociated.load(std::memory_order_acquire) || Disconnected())
        return 0;
    TNetIOHandlerSocket* io = SocketIOHandler();
    if (io->Intercept() != nullptr || !io->InputBufferIsEmpty() || io->ClosedGracefully()) return 0;
    TNetSocketHandle* binding = io->Binding();
    if (binding == nullptr || !binding->HandleAllocated()) return 0;
    // With nothing waiting (the end, an error) the socket is left as it is for the next posted read.
    const int64_t got = binding->ReceiveWaiting(ADest, ACount);
    FStraightReadsWaiting = got <= 0;
    return got;
}

bool TjovNet_IOCP_Connection::TaskEnded(bool ARunResult) {
    TNetIOHandlerSocket* io = SocketIOHandler();
    if (io->ClosedGracefully() || !io->BindingAllocated()) SetDisconnected(true);
    return !ARunResult || Disconnected();
}

bool TjovNet_IOCP_Connection::RunWorkOp(TjovNetWorkOpUnit* AUnit) {
    TNetIOHandlerSocket* io = SocketIOHandler();
    std::unique_ptr<TjovNetWorkOpUnit> unit(AUnit);
    bool taskDue = false;
    try {
        if (Disconnected()) return true;
        if (unit->IsWrite()) {
            // The rest of a write went out through the port (or failed there).
            SendFinished();
            OctetsPosted(-static_cast<int64_t>(unit->Buffer()->len));
            auto* write = dynamic_cast<TjovNetWorkOpUnitWriteBuffer*>(unit.get());
            if (unit->Failed) {
                io->CloseGracefully();
            } else {
                // A rest the port took only in part goes back to it, and the unit with it.
                if (write != nullptr && write->Sent(unit->BytesCount))
                    (void)unit.release();
                else if (write == nullptr)
                    unit->Process();
                unit.reset();
                if (SendsAtPort() == 0 && FReadDeferred.exchange(false)) PostRead();
                return false;
            }
        } else if (unit->IsRead() && (unit->Failed || unit->BytesCount <= 0)) {
            // The peer closed, the read failed or was cancelled: the connection ends gracefully.
            SocketPendingRead.SetValue(0);
            io->CloseGracefully();
        } else if (unit->IsRead()) {
            unit->Process();
            auto* read = static_cast<TjovNetWorkOpUnitRead*>(unit.get());
            if (read->Reposted()) {
                (void)unit.release();
            } else {
                SocketPendingRead.SetValue(0);
                taskDue = true;
                // A read that filled every buffer it took may have left more behind (a bundled receive
                // already took what was waiting when it ran).
                if (unit->BytesCount >= kNetIOCPChunkSize && unit->BytesCount % kNetIOCPChunkSize == 0 &&
                    read->TakesWaiting())
                    ReadWaiting();
            }
        } else {
            // A task run (or another unit started on this thread).
            unit->Start();
            taskDue = unit->Completed() || dynamic_cast<TjovNetWorkOpUnitExecuteTask*>(unit.get()) != nullptr;
        }
    } catch (const std::exception&) {
        io->CloseGracefully();
    }
    unit.reset();
    bool result = true;
    auto runTask = [&] {
        struct TRunning {
            const TjovNet_IOCP_Connection* Was = GTaskRunning;
            explicit TRunning(const TjovNet_IOCP_Connection* AConnection) { GTaskRunning = AConnection; }
            ~TRunning() { GTaskRunning = Was; }
        } running(this);
        FStraightReadsWaiting = false;
        try {
            result = FYarn->ExecuteTask();
        } catch (const ENetSilentException&) {
            io->CloseGracefully();
        } catch (const std::exception& E) {
            try {
                if (FYarn->Task != nullptr) FYarn->Task->DoException(E);
            } catch (...) {
            }
            io->CloseGracefully();
        } catch (...) {
            io->CloseGracefully();
        }
    };
    auto buffered = [io] { return io->InputBuffer() != nullptr ? io->InputBuffer()->Size() : 0; };
    if (taskDue && !io->ClosedGracefully()) {
        // A pass that took some of what is buffered and left the rest (frames right behind an upgrade
        // request, a second request behind the first) runs again: no read brings that rest again. One that
        // took nothing waits for more. A few rounds at most here; the rest is queued behind the thread's
        // other connections.
        for (int round = 0;; ++round) {
            const int before = buffered();
            runTask();
            if (!result || io->ClosedGracefully() || Disconnected()) break;
            const int after = buffered();
            if (after == 0 || after == before) break;
            if (round == kTaskRoundsPerTurn) {
                try {
                    QueueWorkOp(new TjovNetWorkOpUnitExecuteTask());
                } catch (...) {
                    io->CloseGracefully();
                }
                break;
            }
        }
    }
    if (TaskEnded(result)) return true;
    // The pump goes on: a connection that asked for nothing more still waits for its peer.
    try {
        PostRead();
    } catch (...) {
        io->CloseGracefully();
        SetDisconnected(true);
        return true;
    }
    return false;
}

// --- TjovNet_IOCP_WorkOpThread
// ------------------------------------------------------------------------------

TjovNet_IOCP_WorkOpThread::TjovNet_IOCP_WorkOpThread(TjovNet_IOCP_Engine* AEngine, int32_t AIndex)
    : FEngine(AEngine), FIndex(AIndex) {}

TjovNet_IOCP_WorkOpThread::~TjovNet_IOCP_WorkOpThread() {
    Stop();
    std::deque<TjovNetWorkOpUnit*> left;
    {
        std::lock_guard<std::mutex> guard(FLock);
        left.swap(FQueue);
    }
    for (TjovNetWorkOpUnit* unit : left)
        delete unit;
}

void TjovNet_IOCP_WorkOpThread::Stop() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FTerminated = true;
    }
    WakeUp();
    if (FThread.joinable()) FThread.join();
}

void TjovNet_IOCP_WorkOpThread::WakeUp() {
    FSignal.store(1);
    if (FEngine->IsPortHolder(this)) {
        FEngine->SetPortHolderAwake(true);
        // Seen after the signal was set (both in one order): a thread that has not checked the signal yet
        // returns on it, one that has waits in the kernel and is woken there.
        if (FOnPort.load()) {
            win::InterruptPortHolder(FEngine->CompletionPort());
            return;
        }
    }
    FutexWake(FSignal);
}

void TjovNet_IOCP_WorkOpThread::AddWorkOp(TjovNetWorkOpUnit* AUnit) {
    if (Enqueue(AUnit)) WakeUp();
}

bool TjovNet_IOCP_WorkOpThread::Enqueue(TjovNetWorkOpUnit* AUnit) {
    std::lock_guard<std::mutex> guard(FLock);
    if (FTerminated) {
        delete AUnit;
        return false;
    }
    FQueue.push_back(AUnit);
    if (!FStarted.load()) {
        FStarted.store(true);
        FThread = std::thread([this] { Execute(); });
        return false;
    }
    // A thread that is running takes the unit before it waits again: no wake (and no system call).
    return FWaiting;
}

void TjovNet_IOCP_WorkOpThread::Purge(TjovNet_IOCP_Connection* AConnection) {
    std::vector<TjovNetWorkOpUnit*> gone;
    {
        std::lock_guard<std::mutex> guard(FLock);
        auto keep = std::stable_partition(FQueue.begin(), FQueue.end(), [AConnection](TjovNetWorkOpUnit* U) {
            return U->IOHandler != AConnection;
        });
        gone.assign(keep, FQueue.end());
        FQueue.erase(keep, FQueue.end());
    }
    // Freed while the connection still stands: a completed unit gives its pooled buffer back through it.
    for (TjovNetWorkOpUnit* unit : gone)
        delete unit;
}

bool TjovNet_IOCP_WorkOpThread::MoreQueued() {
    return GMoreQueued;
}

size_t TjovNet_IOCP_WorkOpThread::QueueCount() {
    std::lock_guard<std::mutex> guard(FLock);
    return FQueue.size();
}

void TjovNet_IOCP_WorkOpThread::Execute() {
    NameThread("Thread WorkOp " + std::to_string(FIndex));
    FNativeId.store(std::this_thread::get_id());
    // The reads this thread posts reach the kernel together, when it has nothing left to run: their
    // completions would wait for this thread anyway, and one wake of the port's kernel waiter per pass
    // replaces one per read.
    win::HoldPortWakes(true);
    for (;;) {
        TjovNetWorkOpUnit* unit = nullptr;
        {
            std::unique_lock<std::mutex> lock(FLock);
            while (!FTerminated && FQueue.empty()) {
                // Cleared under the lock, so a unit queued after the lock is let go sets it again and the
                // wait below returns at once.
                FWaiting = true;
                FSignal.store(0, std::memory_order_relaxed);
                lock.unlock();
                win::FlushHeldPortWakes();
                if (!WaitOnPort()) {
                    const bool holder = FEngine->IsPortHolder(this);
                    if (holder) FEngine->SetPortHolderAwake(false);
                    while (FSignal.load() == 0)
                        FutexWait(FSignal, 0);
                    if (holder) FEngine->SetPortHolderAwake(true);
                }
                lock.lock();
                FWaiting = false;
            }
            if (FTerminated) {
                lock.unlock();
                FEngine->LeavePort(this);
                win::HoldPortWakes(false);
                return;
            }
            unit = FQueue.front();
            FQueue.pop_front();
            GMoreQueued = !FQueue.empty();
        }
        TjovNet_IOCP_Connection* connection = unit->IOHandler;
        TNetYarnOfIOCP* yarn = unit->Yarn;
        try {
            if (connection == nullptr) {
                delete unit;
                continue;
            }
            if (connection->RunWorkOp(unit)) {
                // The connection has ended: its yarn goes, and with it the task, the connection and its
                // transport (which purges its queued units).
                delete yarn;
            }
        } catch (...) {
            // Nothing escapes a work-operation thread.
        }
    }
}

bool TjovNet_IOCP_WorkOpThread::WaitOnPort() {
    const win::HANDLE port = FEngine->CompletionPort();
    if (port == nullptr || !FEngine->PortHolderWanted() || !FEngine->MayHoldPort(this)) return false;
    win::OVERLAPPED_ENTRY entries[TjovNet_IOCP_EngineThread::kBatch];
    win::ULONG count = 0;
    const int32_t slot = TjovNet_IOCP_Engine::WorkOpThreadSlot(FIndex);
    FEngine->EnterHandOver(slot);
    FOnPort.store(true);
    const win::BOOL got = win::GetQueuedCompletionStatusExAsHolder(
        port, entries, TjovNet_IOCP_EngineThread::kBatch, &count, win::INFINITE, FSignal);
    const win::DWORD error = got ? 0 : win::GetLastError();
    FOnPort.store(false);
    if (!got) {
        FEngine->LeaveHandOver(slot);
        return error == win::WAIT_TIMEOUT;
    }
    {
        // Its own units are queued without a wake.
        std::lock_guard<std::mutex> guard(FLock);
        FWaiting = false;
    }
    try {
        FEngine->HandleCompletions(entries, count);
    } catch (...) {
    }
    FEngine->LeaveHandOver(slot);
    return true;
}

// --- TjovNet_IOCP_WorkOpThreads
// -----------------------------------------------------------------------------

TjovNet_IOCP_WorkOpThreads::TjovNet_IOCP_WorkOpThreads(TjovNet_IOCP_Engine* AEngine, int32_t AThreads) {
    for (int32_t i = 0; i < AThreads; ++i)
        FThreads.push_back(std::make_unique<TjovNet_IOCP_WorkOpThread>(AEngine, i));
}

TjovNet_IOCP_WorkOpThreads::~TjovNet_IOCP_WorkOpThreads() {
    // Every thread has ended before the list changes: an ending connection still looks a thread up.
    for (auto it = FThreads.rbegin(); it != FThreads.rend(); ++it)
        (*it)->Stop();
    while (!FThreads.empty())
        FThreads.pop_back();
}

void TjovNet_IOCP_WorkOpThreads::AddWorkOp(TjovNetWorkOpUnit* AUnit) {
    ThreadOf(AUnit)->AddWorkOp(AUnit);
}

TjovNet_IOCP_WorkOpThread* TjovNet_IOCP_WorkOpThreads::ThreadOf(TjovNetWorkOpUnit* AUnit) {
    // Chosen once per connection, so the list's lock is taken only for a connection's first unit.
    int32_t index = AUnit->Yarn != nullptr ? AUnit->Yarn->ThreadId.load() : -1;
    if (index < 0 || index >= Threads()) {
        std::lock_guard<std::mutex> guard(FLock);
        index = AUnit->Yarn != nullptr ? AUnit->Yarn->ThreadId.load() : -1;
        if (index < 0 || index >= Threads()) {
            // One thread needs no draw (a system call per connection).
            index = Threads() == 1 ? 0 : static_cast<int32_t>(RandomRange(0, Threads()));
            if (AUnit->Yarn != nullptr) AUnit->Yarn->ThreadId.store(index);
        }
    }
    return FThreads[index].get();
}

int32_t TjovNet_IOCP_WorkOpThreads::RunningCount() const {
    int32_t n = 0;
    for (const auto& thread : FThreads)
        if (thread->Running()) ++n;
    return n;
}

// --- TjovNet_IOCP_EngineThread
// ------------------------------------------------------------------------------

TjovNet_IOCP_EngineThread::TjovNet_IOCP_EngineThread(TjovNet_IOCP_Engine* AEngine, int32_t AIndex)
    : ChainEngine(AEngine), FIndex(AIndex) {
    FThread = std::thread([this, AIndex] {
        NameThread("Thread IOCP " + std::to_string(AIndex));
        Execute();
    });
}

TjovNet_IOCP_EngineThread::~TjovNet_IOCP_EngineThread() {
    Terminate();
    WaitFor();
}

void TjovNet_IOCP_EngineThread::WaitFor() {
    if (FThread.joinable()) FThread.join();
}

void TjovNet_IOCP_EngineThread::Execute() {
    // Whatever the port holds is taken in one wait, and each work-operation thread is woken once for its
    // share of it.
    win::OVERLAPPED_ENTRY entries[kBatch];
    const int32_t slot = TjovNet_IOCP_Engine::EngineThreadSlot(FIndex);
    while (!FTerminated.load()) {
        win::ULONG count = 0;
        ChainEngine->EnterHandOver(slot);
        const win::BOOL ok =
            win::GetQueuedCompletionStatusEx(ChainEngine->CompletionPort(), entries, kBatch, &count,
                                             static_cast<win::DWORD>(ChainEngine->TimeOut()), false);
        if (!ok) {
            ChainEngine->LeaveHandOver(slot);
            if (win::GetLastError() == win::ERROR_ABANDONED_WAIT_0) return;
            continue;
        }
        // The stop posts one packet per thread; one wait may take several of them, and the other threads
        // must still get theirs (or they would notice only at the end of their time-out).
        win::ULONG stops = 0;
        for (win::ULONG i = 0; i < count; ++i)
            if (entries[i].lpOverlapped == nullptr && entries[i].lpCompletionKey == kIOCPStopKey) ++stops;
        for (win::ULONG i = 1; i < stops; ++i)
            win::PostQueuedCompletionStatus(ChainEngine->CompletionPort(), 0, kIOCPStopKey, nullptr);
        try {
            ChainEngine->HandleCompletions(entries, count);
        } catch (...) {
        }
        ChainEngine->LeaveHandOver(slot);
    }
}

// --- TjovNet_IOCP_Engine
// ------------------------------------------------------------------------------------

TjovNet_IOCP_Engine::~TjovNet_IOCP_Engine() {
    try {
        Finalize();
    } catch (...) {
    }
    FreePendingReads(nullptr);
    FreeRetired(true);
}

int32_t TjovNet_IOCP_Engine::IOCPThreads() {
    if (FIOCPThreads == 0) FIOCPThreads = kDefaultIOCPThreads;
    FIOCPThreads = std::clamp(FIOCPThreads, 1, 64);
    return FIOCPThreads;
}

int32_t TjovNet_IOCP_Engine::WorkOpThreads() {
    if (FWorkOpThreads == 0) FWorkOpThreads = kDefaultWorkOpThreads;
    FWorkOpThreads = std::clamp(FWorkOpThreads, 1, 64);
    return FWorkOpThreads;
}

// More threads than the cores the engine may run on only take turns on them: each one more costs wake-ups
// and hand-overs and serves nothing sooner (on one core the defaults, 8 and 32, ran the echo at half the
// rate of one and one). So a count left at its default is sized from the cores; one set to anything else
// is taken as set.
int32_t TjovNet_IOCP_Engine::StartedIOCPThreads() {
    const int32_t threads = IOCPThreads();
    return threads == kDefaultIOCPThreads ? std::min(threads, Cores()) : threads;
}

int32_t TjovNet_IOCP_Engine::StartedWorkOpThreads() {
    const int32_t threads = WorkOpThreads();
    return threads == kDefaultWorkOpThreads ? std::min(threads, Cores()) : threads;
}

int32_t TjovNet_IOCP_Engine::Cores() {
    // Read once, on the thread that starts the engine: the work-operation threads are made later, on
    // whichever thread queues the first unit.
    if (FCores == 0) FCores = UsableCores();
    return FCores;
}

int32_t TjovNet_IOCP_Engine::TimeOut() {
    if (FTimeOut == 0) FTimeOut = 10000;
    return FTimeOut;
}

TjovNet_IOCP_WorkOpThreads* TjovNet_IOCP_Engine::WorkOp_ThreadList() {
    TjovNet_IOCP_WorkOpThreads* list = FWorkOpThreads_.load();
    if (list != nullptr) return list;
    std::lock_guard<std::mutex> guard(FWorkOpLock);
    list = FWorkOpThreads_.load();
    if (list == nullptr) {
        list = new TjovNet_IOCP_WorkOpThreads(this, StartedWorkOpThreads());
        FSingleWorkOpThread.store(list->Threads() == 1);
        FWorkOpThreads_.store(list);
    }
    return list;
}

int32_t TjovNet_IOCP_Engine::UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

void TjovNet_IOCP_Engine::Initialize() {
    if (InDesignState() || FCompletionPort != nullptr) return;
    FCores = UsableCores();
    const int32_t threads = StartedIOCPThreads();
    (void)TimeOut();
    FCompletionPort = win::CreateIoCompletionPort(win::INVALID_HANDLE_VALUE, nullptr, 0, threads);
    if (FCompletionPort == nullptr) RaiseLastPortError();
    // The engine's threads wait on the port in a loop: they can run the ring themselves, which saves
    // the port's own thread a wake-up per completion.
    win::EnableWaitersOnRing(FCompletionPort);
    win::ReservePortHolder(FCompletionPort, &FPortHolderAwake);
    for (int32_t i = 0; i < threads; ++i)
        FIOCPThreadList.push_back(std::make_unique<TjovNet_IOCP_EngineThread>(this, i));
}

void TjovNet_IOCP_Engine::StopThreads() {
    if (FCompletionPort == nullptr) return;
    // Every thread is told first: one that takes a packet meant for another still ends.
    for (auto& thread : FIOCPThreadList)
        thread->Terminate();
    for (size_t i = 0; i < FIOCPThreadList.size(); ++i)
        win::PostQueuedCompletionStatus(FCompletionPort, 0, kIOCPStopKey, nullptr);
    FIOCPThreadList.clear();
}

void TjovNet_IOCP_Engine::Finalize() {
    StopWakes();
    StopThreads();
    // The work-operation threads go first: they may still post reads on the port.
    delete FWorkOpThreads_.exchange(nullptr);
    if (FCompletionPort != nullptr) {
        win::HANDLE port = FCompletionPort;
        win::ReservePortHolder(port, nullptr);
        FCompletionPort = nullptr;
        if (!win::CloseHandle(port)) RaiseLastPortError();
    }
}

void TjovNet_IOCP_Engine::SocketAccepted(TjovNet_IOCP_Connection* AIOHandler) {
    TNetSocketHandle* binding = AIOHandler->SocketIOHandler()->Binding();
    JOV_ASSERT(binding != nullptr && binding->HandleAllocated());
    const TNetStackSocketHandle socket = binding->Handle();
    if (win::CreateIoCompletionPort(win::SocketHandle(socket), FCompletionPort, 0, 0) == nullptr)
        RaiseLastPortError();
    AIOHandler->FAssociatedSocket = socket;
    AIOHandler->FAssociated.store(true);
}

void TjovNet_IOCP_Engine::AddWork(TjovNetWorkOpUnit* AUnit) {
    if (dynamic_cast<TjovNetWorkOpUnitWaitConnected*>(AUnit) != nullptr) {
        std::unique_ptr<TjovNetWorkOpUnit> unit(AUnit);
        SocketAccepted(AUnit->IOHandler);
        // Its task's first run goes to the connection's thread.
        AUnit->IOHandler->QueueWorkOp(new TjovNetWorkOpUnitExecuteTask());
        return;
    }
    WorkOp_ThreadList()->AddWorkOp(AUnit);
}

// Parked reads are sharded by their connection, so that an ending connection looks at one shard only:
// with thousands of connections ending at once, a look at every parked read for each of them is quadratic.
static size_t ShardIndexOf(const TjovNet_IOCP_Connection* AConnection, size_t AShards) {
    return (reinterpret_cast<uintptr_t>(AConnection) >> 6) % AShards;
}

TjovNet_IOCP_Engine::TShard& TjovNet_IOCP_Engine::ShardOf(TjovNetWorkOpUnit* AUnit) {
    return FShards[ShardIndexOf(AUnit->IOHandler, kShards)];
}

void TjovNet_IOCP_Engine::TShard::Park(TjovNetWorkOpUnit* AUnit) {
    if (AUnit->FParked) return;
    AUnit->FParked = true;
    AUnit->FParkedPrev = nullptr;
    AUnit->FParkedNext = Head;
    if (Head != nullptr) Head->FParkedPrev = AUnit;
    Head = AUnit;
    ++Count;
}

bool TjovNet_IOCP_Engine::TShard::Unpark(TjovNetWorkOpUnit* AUnit) {
    if (!AUnit->FParked) return false;
    if (AUnit->FParkedPrev != nullptr)
        AUnit->FParkedPrev->FParkedNext = AUnit->FParkedNext;
    else
        Head = AUnit->FParkedNext;
    if (AUnit->FParkedNext != nullptr) AUnit->FParkedNext->FParkedPrev = AUnit->FParkedPrev;
    AUnit->FParkedPrev = AUnit->FParkedNext = nullptr;
    AUnit->FParked = false;
    --Count;
    return true;
}

void TjovNet_IOCP_Engine::AddPendingRead(TjovNetWorkOpUnit* AUnit) {
    TShard& shard = ShardOf(AUnit);
    std::lock_guard<std::mutex> guard(shard.Lock);
    shard.Park(AUnit);
}

bool TjovNet_IOCP_Engine::UnparkRead(TjovNetWorkOpUnit* AUnit) {
    TShard& shard = ShardOf(AUnit);
    std::lock_guard<std::mutex> guard(shard.Lock);
    return shard.Unpark(AUnit);
}

void TjovNet_IOCP_Engine::ReleaseWorkOp(TjovNetWorkOpUnit* AUnit) {
    UnparkRead(AUnit);
    delete AUnit;
}

void TjovNet_IOCP_Engine::FreePendingReads(TjovNet_IOCP_Connection* AIOHandler) {
    const size_t first = AIOHandler == nullptr ? 0 : ShardIndexOf(AIOHandler, kShards);
    const size_t last = AIOHandler == nullptr ? kShards : first + 1;
    for (size_t index = first; index < last; ++index) {
        TShard& shard = FShards[index];
        std::vector<TjovNetWorkOpUnit*> gone;
        {
            std::lock_guard<std::mutex> guard(shard.Lock);
            for (TjovNetWorkOpUnit* unit = shard.Head; unit != nullptr;) {
                TjovNetWorkOpUnit* next = unit->FParkedNext;
                if (AIOHandler == nullptr || unit->IOHandler == AIOHandler) {
                    shard.Unpark(unit);
                    // A completion taken just before finds it unparked and leaves it.
                    if (AIOHandler != nullptr) unit->FRetired = true;
                    gone.push_back(unit);
                }
                unit = next;
            }
        }
        if (AIOHandler == nullptr) {
            for (TjovNetWorkOpUnit* unit : gone) {
                try {
                    delete unit;
                } catch (...) {
                }
            }
            continue;
        }
        if (gone.empty()) continue;
        for (TjovNetWorkOpUnit* unit : gone)
            unit->GiveBackPooledBuffer(FCompletionPort);
        {
            std::lock_guard<std::mutex> guard(FRetiredLock);
            const uint64_t epoch = FEpoch.fetch_add(1);
            for (TjovNetWorkOpUnit* unit : gone)
                FRetired.emplace_back(epoch, unit);
        }
    }
    FreeRetired(AIOHandler == nullptr);
}

void TjovNet_IOCP_Engine::LeaveHandOver(int32_t ASlot) {
    // Retired units are freed where more are retired (a connection's end), not here: a waiter that
    // sleeps through a long wait holds them back, and every hand-over would look at them in vain.
    FHandOvers[ASlot].store(0, std::memory_order_release);
}

void TjovNet_IOCP_Engine::FreeRetired(bool AAll) {
    std::vector<TjovNetWorkOpUnit*> gone;
    {
        std::lock_guard<std::mutex> guard(FRetiredLock);
        if (FRetired.empty()) return;
        // A unit retired in epoch E may still be in the hands of a waiter that began its wait in E or
        // before; one that began later took nothing of its socket (the port had let go of it).
        uint64_t oldest = UINT64_MAX;
        if (!AAll)
            for (const auto& slot : FHandOvers) {
                const uint64_t epoch = slot.load();
                if (epoch != 0) oldest = std::min(oldest, epoch);
            }
        // Retired in the order of their epochs: the ones that can go are at the front.
        while (!FRetired.empty() && FRetired.front().first < oldest) {
            gone.push_back(FRetired.front().second);
            FRetired.pop_front();
        }
    }
    for (TjovNetWorkOpUnit* unit : gone)
        delete unit;
}

int32_t TjovNet_IOCP_Engine::RetiredCount() {
    std::lock_guard<std::mutex> guard(FRetiredLock);
    return static_cast<int32_t>(FRetired.size());
}

void TjovNet_IOCP_Engine::PurgeWorkOps(TjovNet_IOCP_Connection* AIOHandler) {
    TjovNet_IOCP_WorkOpThreads* list = FWorkOpThreads_.load();
    if (list == nullptr || AIOHandler->Yarn() == nullptr) return;
    const int32_t index = AIOHandler->Yarn()->ThreadId.load();
    if (index >= 0 && index < list->Threads()) list->Items(index)->Purge(AIOHandler);
}

void TjovNet_IOCP_Engine::WakeTaskAt(TjovNet_IOCP_Connection* AIOHandler, uint64_t ADeadlineMS) {
    std::unique_lock<std::mutex> lock(FWakeLock);
    if (AIOHandler->FTaskWakeAt != 0) {
        auto range = FWakes.equal_range(AIOHandler->FTaskWakeAt);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == AIOHandler) {
                FWakes.erase(it);
                break;
            }
        AIOHandler->FTaskWakeAt = 0;
    }
    if (ADeadlineMS == 0 || FWakesStopped) return;
    AIOHandler->FTaskWakeAt = ADeadlineMS;
    const bool first = FWakes.empty() || ADeadlineMS < FWakes.begin()->first;
    FWakes.emplace(ADeadlineMS, AIOHandler);
    if (!FWakeThread.joinable()) {
        FWakeThread = std::thread([this] {
            NameThread("Thread IOCP Wake");
            RunWakes();
        });
    } else if (first) {
        FWakeSignal.notify_one();
    }
}

void TjovNet_IOCP_Engine::RunWakes() {
    std::unique_lock<std::mutex> lock(FWakeLock);
    while (!FWakesStopped) {
        if (FWakes.empty()) {
            FWakeSignal.wait(lock);
            continue;
        }
        const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now().time_since_epoch())
                                                       .count());
        const uint64_t due = FWakes.begin()->first;
        if (due > now) {
            FWakeSignal.wait_for(lock, std::chrono::milliseconds(due - now));
            continue;
        }
        TjovNet_IOCP_Connection* connection = FWakes.begin()->second;
        FWakes.erase(FWakes.begin());
        connection->FTaskWakeAt = 0;
        // Queued under the lock: a connection that ends takes it first (and so is never queued), or purges
        // what was queued for it.
        try {
            connection->QueueWorkOp(new TjovNetWorkOpUnitExecuteTask());
        } catch (...) {
        }
    }
}

void TjovNet_IOCP_Engine::StopWakes() {
    {
        std::lock_guard<std::mutex> guard(FWakeLock);
        FWakesStopped = true;
        FWakes.clear();
    }
    FWakeSignal.notify_all();
    if (FWakeThread.joinable()) FWakeThread.join();
}

int32_t TjovNet_IOCP_Engine::PendingReadCount() {
    int32_t n = 0;
    for (TShard& shard : FShards) {
        std::lock_guard<std::mutex> guard(shard.Lock);
        n += shard.Count;
    }
    return n;
}

void TjovNet_IOCP_Engine::HandleCompletion(win::BOOL AResult, win::DWORD ABytes, win::ULONG_PTR AKey,
                                           win::OVERLAPPED* AOverlapped, win::DWORD AError) {
    if (AOverlapped == nullptr || AKey == kIOCPStopKey) return;
    if (TjovNet_IOCP_WorkOpThread* thread = QueueCompletion(ABytes, AOverlapped, AResult ? 0 : AError))
        thread->WakeUp();
}

bool TjovNet_IOCP_Engine::MayHoldPort(TjovNet_IOCP_WorkOpThread* AThread) {
    TjovNet_IOCP_WorkOpThread* holder = FPortHolder.load();
    if (holder == AThread) return true;
    if (holder != nullptr || !FPortHolder.compare_exchange_strong(holder, AThread)) return false;
    SetPortHolderAwake(true);
    return true;
}

void TjovNet_IOCP_Engine::LeavePort(TjovNet_IOCP_WorkOpThread* AThread) {
    TjovNet_IOCP_WorkOpThread* holder = AThread;
    if (FPortHolder.compare_exchange_strong(holder, nullptr)) FPortHolderAwake.store(false);
}

void TjovNet_IOCP_Engine::NoteBatch(uint32_t ACount) {
    const uint32_t average = FBatchAverage.load(std::memory_order_relaxed);
    FBatchAverage.store(average - average / 8 + ACount * 2, std::memory_order_relaxed);
    if (!PortHolderWanted() && FPortHolderAwake.load(std::memory_order_relaxed))
        FPortHolderAwake.store(false);
}

void TjovNet_IOCP_Engine::HandleCompletions(const win::OVERLAPPED_ENTRY* AEntries, win::ULONG ACount) {
    TjovNet_IOCP_WorkOpThread* woken[TjovNet_IOCP_EngineThread::kBatch];
    win::ULONG wake = 0;
    uint32_t completions = 0;
    for (win::ULONG i = 0; i < ACount; ++i) {
        const win::OVERLAPPED_ENTRY& e = AEntries[i];
        if (e.lpOverlapped == nullptr || e.lpCompletionKey == kIOCPStopKey) continue;
        ++completions;
        TjovNet_IOCP_WorkOpThread* thread = QueueCompletion(e.dwNumberOfBytesTransferred, e.lpOverlapped,
                                                            static_cast<win::DWORD>(e.Internal));
        if (thread == nullptr || std::find(woken, woken + wake, thread) != woken + wake) continue;
        if (wake < TjovNet_IOCP_EngineThread::kBatch)
            woken[wake++] = thread;
        else
            thread->WakeUp();
    }
    for (win::ULONG i = 0; i < wake; ++i)
        woken[i]->WakeUp();
    if (completions > 0) NoteBatch(completions);
}

TjovNet_IOCP_WorkOpThread*
TjovNet_IOCP_Engine::QueueCompletion(win::DWORD ABytes, win::OVERLAPPED* AOverlapped, win::DWORD AError) {
    auto* record = reinterpret_cast<TNetOverLapped*>(AOverlapped);
    TjovNetWorkOpUnit* unit = record->WorkOpUnit;
    TShard& shard = ShardOf(unit);
    // Taken out of the parked set and queued under the set's lock: a connection that is ending frees its
    // parked reads and then purges its queue, so it finds the unit in one place or the other.
    std::lock_guard<std::mutex> guard(shard.Lock);
    if (!shard.Unpark(unit)) return nullptr;
    unit->BytesCount = static_cast<int32_t>(ABytes);
    unit->Failed = AError != 0 || (ABytes == 0 && unit->IsRead());
    unit->ErrorCode = AError;
    TjovNet_IOCP_WorkOpThread* thread = WorkOp_ThreadList()->ThreadOf(unit);
    return thread->Enqueue(unit) ? thread : nullptr;
}

// --- TjovNet_IOHandler_IOCP
// ---------------------------------------------------------------------------------

TjovNet_IOHandler_IOCP::TjovNet_IOHandler_IOCP(TComponent* AOwner, TjovNet_IOCP_Engine* AEngine,
                                               TNetYarnOfIOCP* AYarn)
    : TNetIOHandlerSocket(AOwner), TjovNet_IOCP_Connection(AEngine, AYarn) {}

TjovNet_IOHandler_IOCP::~TjovNet_IOHandler_IOCP() = default;

void TjovNet_IOHandler_IOCP::BeforeDestruction() {
    // The port lets go of the socket before the socket handle is closed and freed.
    ReleaseFromPort();
    TNetIOHandlerSocket::BeforeDestruction();
}

void TjovNet_IOHandler_IOCP::AfterAccept() {
    TNetIOHandlerSocket::AfterAccept();
    FEngine->SocketAccepted(this);
}

bool IOCPTakeBufferedBytes(TNetBuffer& AInput, TNetBytes& VBuffer, int AByteCount, bool AAppend) {
    const int held = AInput.Size();
    if (AByteCount < 0) AByteCount = held;
    if (AByteCount == 0 || held < AByteCount) return false;
    AInput.ExtractToBytes(VBuffer, AByteCount, AAppend);
    return true;
}

std::string IOCPTakeBufferedLine(TNetBuffer& AInput, const std::string& ATerminator, int AMaxLength,
                                 TNetMaxLineAction AAction, const INetTextEncodingPtr& AEncoding,
                                 bool& VSplit, bool& VMore) {
    VSplit = false;
    VMore = false;
    const std::string term = ATerminator.empty() ? std::string("\n") : ATerminator;
    const int found = AInput.IndexOf(TNetBytes(term.begin(), term.end()), 0);
    if (AMaxLength > 0 && (found < 0 ? AInput.Size() : found) > AMaxLength) {
        if (AAction == maException) throw ENetException(RSIOCPMaxLineLengthExceeded);
        VSplit = true;
        return AInput.ExtractToString(AMaxLength, AEncoding);
    }
    if (found < 0) {
        VMore = true;
        return std::string();
    }
    std::string line = AInput.ExtractToString(found, AEncoding);
    AInput.Remove(static_cast<int>(term.size()));
    if (term == "\n" && !line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool TjovNet_IOHandler_IOCP::CheckForDataOnSource(int /*ATimeout*/) {
    try {
        PostRead();
    } catch (const ENetSilentException&) {
        CloseGracefully();
    }
    return false;
}

void TjovNet_IOHandler_IOCP::ReadBytes(TNetBytes& VBuffer, int AByteCount, bool AAppend) {
    if (AByteCount == 0) return;
    if (!FInputBuffer || !IOCPTakeBufferedBytes(*FInputBuffer, VBuffer, AByteCount, AAppend))
        CheckForDataOnSource();
}

std::string TjovNet_IOHandler_IOCP::ReadLn(const std::string& ATerminator, int /*ATimeout*/,
                                           int AMaxLineLength, const INetTextEncodingPtr& AByteEncoding) {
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

int TjovNet_IOHandler_IOCP::ReadDataFromSource(TNetBytes& /*VBuffer*/) {
    throw ENetException(std::string(RSIOCPFallThrough) + ClassName());
}

int TjovNet_IOHandler_IOCP::WriteDataToTarget(const TNetBytes& ABuffer, int AOffset, int ALength) {
    RaiseWhenEmpty = false;
    QueueWrite(ABuffer, AOffset, ALength);
    return ALength;
}

void TjovNet_IOHandler_IOCP::WriteGathered(const TNetBytes& AHead, const uint8_t* AData, size_t ACount) {
    // As Write for a subclass (TLS writes records of its own), a write buffer or an intercept.
    if (typeid(*this) != typeid(TjovNet_IOHandler_IOCP) || FWriteBuffer || FIntercept != nullptr ||
        ACount > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - AHead.size()) {
        TNetIOHandlerSocket::WriteGathered(AHead, AData, ACount);
        return;
    }
    CheckForDisconnect(true, true);
    TNetBytes bytes = NetTakeLargeBytes(AHead.size() + ACount);
    bytes.insert(bytes.end(), AHead.begin(), AHead.end());
    if (ACount > 0) bytes.insert(bytes.end(), AData, AData + ACount);
    const int length = static_cast<int>(bytes.size());
    // One queued write takes them all, as WriteDataToTarget takes a whole write.
    WriteAll(length, [&](int, int ARest) {
        RaiseWhenEmpty = false;
        QueueWrite(std::move(bytes));
        return ARest;
    });
}

void TjovNet_IOHandler_IOCP::WriteGatheredKept(const TNetBytes& AHead, const uint8_t* AData, size_t ACount,
                                               const std::shared_ptr<const void>& AKeep) {
    if (!AKeep || ACount == 0 || typeid(*this) != typeid(TjovNet_IOHandler_IOCP) || FWriteBuffer ||
        FIntercept != nullptr ||
        ACount > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - AHead.size()) {
        WriteGathered(AHead, AData, ACount);
        return;
    }
    CheckForDisconnect(true, true);
    const int length = static_cast<int>(AHead.size() + ACount);
    // Two queued writes take them all, in order (the second waits behind the first at the port).
    WriteAll(length, [&](int, int ARest) {
        RaiseWhenEmpty = false;
        if (!AHead.empty()) QueueWrite(AHead, 0, static_cast<int>(AHead.size()));
        QueueWrite(AData, static_cast<int32_t>(ACount), AKeep);
        return ARest;
    });
}

int64_t TjovNet_IOHandler_IOCP::WriteFile(const std::string& AFile, bool /*AEnableTransferFile*/) {
    // The file-sending work unit does nothing when started, so a file handed to it was never sent while
    // the caller was told it had been: the file goes out as WriteFileContent sends it, after what waits
    // at the port (a kernel copy before that would pass it).
    if (!FileExists(AFile)) return 0;
    return TNetIOHandler::WriteFile(AFile, false);
}

void TjovNet_IOHandler_IOCP::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
    if (ClosedGracefully()) {
        if (BindingAllocated()) Close();
        SetDisconnected(true);
    } else {
        SetDisconnected(!BindingAllocated());
    }
    if (Disconnected() && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty()))
        RaiseClosedByPeer();
}

void TjovNet_IOHandler_IOCP::Close() {
    ReleaseFromPort();
    TNetIOHandlerSocket::Close();
}

// --- TjovNetServerIOHandlerIOCP
// -----------------------------------------------------------------------------

TjovNetServerIOHandlerIOCP::~TjovNetServerIOHandlerIOCP() {
    FEngine.Free();
}

TjovNet_IOCP_Engine* TjovNetServerIOHandlerIOCP::IOCPEngine() {
    return FEngine.Get(TimeOut, IOCPThreads, WorkOpThreads);
}

void TjovNetServerIOHandlerIOCP::SetScheduler(TNetScheduler* AScheduler) {
    if (AScheduler != nullptr && dynamic_cast<TjovNetSchedulerOfIOCP*>(AScheduler) == nullptr)
        throw ENetException(RSIOCPSchedulerRequired);
    TNetServerIOHandler::SetScheduler(AScheduler);
}

TNetIOHandler* TjovNetServerIOHandlerIOCP::Accept(TNetSocketHandle* ASocket, TNetThread* AListenerThread,
                                                  TNetYarn* AYarn) {
    JOV_ASSERT(ASocket != nullptr);
    JOV_ASSERT(AListenerThread != nullptr);
    auto* yarn = dynamic_cast<TNetYarnOfIOCP*>(AYarn);
    if (yarn == nullptr) throw ENetException(RSIOCPSchedulerRequired);
    TOwned<TjovNet_IOHandler_IOCP> handler(New<TjovNet_IOHandler_IOCP>(nullptr, IOCPEngine(), yarn));
    handler->Open();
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

TNetIOHandler* TjovNetServerIOHandlerIOCP::MakeClientIOHandler(TNetYarn* AYarn) {
    return New<TjovNet_IOHandler_IOCP>(nullptr, IOCPEngine(), dynamic_cast<TNetYarnOfIOCP*>(AYarn));
}

void TjovNetServerIOHandlerIOCP::Shutdown() {
    FEngine.Free();
    TNetServerIOHandler::Shutdown();
}

} // namespace jov
