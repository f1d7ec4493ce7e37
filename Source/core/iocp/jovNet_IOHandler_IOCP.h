// The completion-port model of the TCP server: an engine with completion-port threads (they only wait on
// the port and hand finished reads over) and work-operation threads (they run all connection code, each
// connection pinned to one of them), the socket transport whose reads are posted work operations, and the
// server transport that accepts connections into the model.
//
// The transport turns the connection's task into a pump: when it needs data that is not buffered, a read
// is posted and the run returns; when the read completes, the bytes are buffered and the task runs again
// from its start on the connection's work-operation thread. Writes are blocking sends on the writer's
// thread (the connection's write lock serialises them).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IOCompletionPort.h"
#include "jovNetBaseComponent.h"
#include "jovNetIOHandlerSocket.h"
#include "jovNetServerIOHandler.h"
#include "jovNetThreadSafe.h"
#include "jovNet_IOHandler_IOCP_WorkOpUnits.h"
#include "jovNet_Scheduler_IOCP.h"

namespace jov {

inline constexpr const char* RSIOCPSchedulerRequired = "Scheduler not a IOCP scheduler";
inline constexpr const char* RSIOCPFallThrough = "Fall through error in ";
inline constexpr const char* RSIOCPSendQueueFull = "Too many octets wait to be sent: the peer does not read.";
inline constexpr const char* RSIOCPMaxLineLengthExceeded = "MaxLineLength exceded";
inline constexpr const char* RSIOCPWriteFileNotImplemented =
    "Need to implement WriteFile, also add to a bubble";
inline constexpr const char* RSIOCPWouldWait = "No data buffered yet.";

// A blocking reader run over what a completion-port transport has buffered asked for more (only while the
// transport's RaiseWhenEmpty is set): the caller puts back what it took and tries again once more came.
JOV_DECLARE_NET_EXCEPTION(ENetIOCPWouldWait, ENetException);

// The key of the packets that wake a completion-port thread to end.
inline constexpr win::ULONG_PTR kIOCPStopKey = 0xF0F0F0F0;

class TjovNet_IOCP_Engine;

// What the engine and the units need of a transport of the model (the plain one and the TLS one).
class TjovNet_IOCP_Connection {
public:
    TjovNet_IOCP_Connection(TjovNet_IOCP_Engine* AEngine, TNetYarnOfIOCP* AYarn);
    virtual ~TjovNet_IOCP_Connection();

    // Reads posted and not yet finished (at most one). (The flags come after the wider members: packed
    // together they keep the transport a size class smaller.)
    TNetThreadSafeInteger SocketPendingRead;
    bool Disconnected() const { return FDisconnected.load(std::memory_order_acquire); }
    TjovNet_IOCP_Engine* IOCPEngine() const { return FEngine; }
    TNetYarnOfIOCP* Yarn() const { return FYarn; }

    virtual TNetIOHandlerSocket* SocketIOHandler() = 0;
    // The work-operation thread's step for one of this connection's units; takes ownership of the unit.
    // True when the connection has ended (its yarn is to be freed).
    bool RunWorkOp(TjovNetWorkOpUnit* AUnit);
    // A unit's transfer is done: runs the task (the IOHandler's WorkOpCompleted).
    virtual void WorkOpCompleted(TjovNetWorkOpUnit* AUnit);
    // The transfer bytes of a read arrived (work-operation thread): appended to the input buffer (the TLS
    // transport decrypts first).
    virtual void ReadArrived(const uint8_t* AData, int32_t ACount);
    // ATotal bytes of one receive are about to arrive in several pieces: the input buffer makes room for
    // them all first. (The TLS transport's receives take one buffer each, so it is not told.)
    virtual void WillRead(int32_t ATotal);

    // Gives the unit the connection's links and starts it on this thread (reads, writes) or queues it on
    // the connection's work-operation thread (task runs). A unit that fails to start is freed.
    void QueueWorkOp(TjovNetWorkOpUnit* AUnit);
    // Queues a write of ALength bytes of ABuffer from AOffset: sent from the caller's bytes when the write
    // starts on this thread (only what is left with the port is copied), else from a copy made now.
    void QueueWrite(const TNetBytes& ABuffer, int AOffset, int ALength);
    // Queues a write of all of ABytes, which the unit takes over: what the socket does not take at once
    // stays with the port in them, without a copy.
    void QueueWrite(TNetBytes&& ABytes);
    // Queues a write of ACount octets at AData that AKeep holds (see TjovNetWorkOpUnitWriteBuffer).
    void QueueWrite(const uint8_t* AData, int32_t ACount, std::shared_ptr<const void> AKeep);
    // Posts one read when none is pending. While a write waits at the port the read waits too: a peer
    // that does not take what it is sent is not read from (the way a blocking send held it back).
    void PostRead();
    // Overlapped sends of this connection at the port (posted, their completion not processed yet).
    int32_t SendsAtPort() const { return FSendsAtPort.load(std::memory_order_acquire); }
    void SendPosted() { FSendsAtPort.fetch_add(1, std::memory_order_acq_rel); }
    void SendFinished() { FSendsAtPort.fetch_sub(1, std::memory_order_acq_rel); }
    // Octets of this connection's sends waiting at the port. A write finding more than MaxOctetsAtPort
    // there (0 or less: no bound) fails: the peer does not read, and memory per connection stays bounded.
    int64_t OctetsAtPort() const { return FOctetsAtPort.load(std::memory_order_acquire); }
    void OctetsPosted(int64_t ACount) { FOctetsAtPort.fetch_add(ACount, std::memory_order_acq_rel); }
    std::atomic<int64_t> MaxOctetsAtPort{0};
    // Some write of this connection went to the port as a copy (WSASendCopy), so later writes sent past
    // the port look there first; one that never did spares them that look.
    bool MadeCopies() const { return FMadeCopies.load(std::memory_order_acquire); }
    void CopyMade() { FMadeCopies.store(true, std::memory_order_release); }
    // The socket is on the port, so a write can leave what the socket does not take with it.
    bool CanPostSends() const {
        return FEngine != nullptr && FAssociated.load(std::memory_order_acquire) &&
               !FDirectSends.load(std::memory_order_acquire);
    }
    // Lets go of the socket at the port (its parked reads are freed), before the socket is closed.
    void ReleaseFromPort();
    // Sends without waiting what must go out on the way to a close (a TLS close-notify): after the
    // copies still waiting at the port, where the connection made any, else as far as the socket takes it.
    void SendBeforeClose(const uint8_t* AData, size_t ASize);
    // A file body goes out on the writer's thread: once what waits at the port is sent, every write of
    // the body waits for room in the socket instead of leaving what the socket did not take with the port
    // (a plain socket gets the file by the kernel's copy). So the body costs one piece of memory, however
    // slowly its peer reads (the rest of every write left at the port stayed there with its completion
    // until the task returned), and a close right after it cancels nothing of it at the port.
    int64_t WriteFileDirectly(int AHandle, int64_t AOffset, int64_t ACount);
    // Returns once nothing this connection wrote waits at the port any more (the port sends it without
    // this thread). A peer that takes nothing for the socket's send time-out ends the wait with the
    // time-out error.
    void AwaitPortSends();
    // A read filled its whole buffer, so more is probably waiting: what the socket holds now is read at
    // once (no read is pending, so nothing else reads the socket) instead of a round trip through the
    // port for it. A 16 KiB message took two reads, each with its hops, and ran at half the rate.
    void ReadWaiting();
    // Its reads may take what waits beyond one buffer in the same completion (the plain transport; the
    // TLS one reads a buffer at a time).
    virtual bool ReadsWaiting() const { return false; }
    // Receives up to ACount octets that wait on the socket straight to ADest, without waiting: the count,
    // 0 when none can be (nothing waits, the end, an error: the next posted read meets those). Only the
    // plain transport, from its own task while it runs on the connection's thread, with no read posted
    // (nothing else receives then), nothing buffered or intercepted, and no write waiting at the port (a
    // peer that does not read is not read from, as PostRead holds back). When the caller found nothing
    // waiting, the next read takes one buffer only: the rest of what it waits for comes straight again,
    // not through the port's buffers and the input buffer.
    int64_t ReadStraight(uint8_t* ADest, int64_t ACount);
    // The last straight read of the task found nothing waiting.
    bool StraightReadsWaiting() const { return FStraightReadsWaiting; }

    // The task runs once more at ADeadlineMS (steady clock), even when nothing arrives: a head that stops
    // coming still meets its time-out. Replaces an earlier wake; 0 cancels it.
    void RunTaskAt(uint64_t ADeadlineMS);
    // Set by the task's owner (its thread only): a blocking read that finds nothing buffered raises
    // ENetIOCPWouldWait instead of returning nothing, until the transport writes (what was written
    // cannot be taken back, so from then on a read returns as always).
    bool RaiseWhenEmpty = false;
    // For the task's owner: the buffered octets it waits for before it tries again (0: any), and a time
    // (steady clock, ms) it set itself, such as the end of a head's time (0: none).
    int64_t BufferedWanted = 0;
    uint64_t TaskDeadline = 0;

protected:
    void SetDisconnected(bool AValue) { FDisconnected.store(AValue, std::memory_order_release); }
    // The task ran and asked for nothing: ended when the transport is gone.
    bool TaskEnded(bool ARunResult);

    TjovNet_IOCP_Engine* FEngine;
    TNetYarnOfIOCP* FYarn;
    TNetStackSocketHandle FAssociatedSocket = -1;
    std::atomic<int32_t> FSendsAtPort{0};
    // Under the engine's wake lock.
    uint64_t FTaskWakeAt = 0;
    // The readable test of a transport of the model: nothing is read here (see RaiseWhenEmpty).
    bool ReadableNow();
    std::atomic<int64_t> FOctetsAtPort{0};

public:
    bool ReadAsync = false;
    bool WriteAsync = false;

protected:
    std::atomic<bool> FDisconnected{false};
    std::atomic<bool> FAssociated{false};
    // A read was asked for while a write waited at the port: posted when the last one completes.
    std::atomic<bool> FReadDeferred{false};
    std::atomic<bool> FMadeCopies{false};
    // A file body is being written (WriteFileDirectly): its writes wait for room instead of using the port.
    std::atomic<bool> FDirectSends{false};
    // (The connection's thread only.)
    bool FStraightReadsWaiting = false;

    friend class TjovNet_IOCP_Engine;
};

// One work-operation thread: a first-in first-out queue of units, waited on with a condition.
class TjovNet_IOCP_WorkOpThread {
public:
    TjovNet_IOCP_WorkOpThread(TjovNet_IOCP_Engine* AEngine, int32_t AIndex);
    // Ends the thread and frees the units left in its queue.
    ~TjovNet_IOCP_WorkOpThread();

    // Appends under the queue's lock; the thread starts with its first unit.
    void AddWorkOp(TjovNetWorkOpUnit* AUnit);
    // Appends without waking the thread; true when it waits and must be woken (WakeUp) to see the unit.
    // A completion-port thread queues a whole batch first and wakes each thread once.
    bool Enqueue(TjovNetWorkOpUnit* AUnit);
    void WakeUp();
    // Frees the queued units of the connection.
    void Purge(TjovNet_IOCP_Connection* AConnection);
    bool Running() const { return FStarted.load(); }
    std::thread::id NativeId() const { return FNativeId.load(); }
    size_t QueueCount();
    // On a work-operation thread: more units were queued behind the one it runs, so what that one posts
    // goes to the kernel with theirs (false on any other thread).
    static bool MoreQueued();
    // Ends the thread (a unit it runs is finished first) and waits for it.
    void Stop();

private:
    void Execute();
    // The port's kernel wait, taken while this thread has nothing to run when it is the engine's port
    // holder: its own completions then run here without a hand-over. True when it is to look at its queue
    // again (completions handed out, or woken); false when it is to sleep on its queue.
    bool WaitOnPort();

    TjovNet_IOCP_Engine* FEngine;
    int32_t FIndex;
    std::mutex FLock;
    // The thread sleeps on this word (a futex) while its queue is empty: a condition variable takes its
    // lock back marked as contended, which costs one more system call per wake on the way out.
    std::atomic<uint32_t> FSignal{0};
    // It waits in the port's kernel wait (WaitOnPort): a wake goes through the port, not the futex.
    std::atomic<bool> FOnPort{false};
    std::deque<TjovNetWorkOpUnit*> FQueue;
    bool FTerminated = false;
    bool FWaiting = false;
    std::atomic<bool> FStarted{false};
    std::atomic<std::thread::id> FNativeId{};
    std::thread FThread;
};

class TjovNet_IOCP_WorkOpThreads {
public:
    TjovNet_IOCP_WorkOpThreads(TjovNet_IOCP_Engine* AEngine, int32_t AThreads);
    // Ends and frees the threads, from the last to the first.
    ~TjovNet_IOCP_WorkOpThreads();

    int32_t Threads() const { return static_cast<int32_t>(FThreads.size()); }
    TjovNet_IOCP_WorkOpThread* Items(int32_t AIndex) const { return FThreads[AIndex].get(); }
    // Picks the thread of the unit's connection (once per connection) and queues the unit there.
    void AddWorkOp(TjovNetWorkOpUnit* AUnit);
    // The thread of the unit's connection, picked on its first unit.
    TjovNet_IOCP_WorkOpThread* ThreadOf(TjovNetWorkOpUnit* AUnit);
    // Threads that have started (they start with their first unit).
    int32_t RunningCount() const;

private:
    std::mutex FLock;
    std::vector<std::unique_ptr<TjovNet_IOCP_WorkOpThread>> FThreads;
};

// A completion-port thread: waits on the port and hands the finished reads to the work-operation threads.
class TjovNet_IOCP_EngineThread {
public:
    TjovNet_IOCP_EngineThread(TjovNet_IOCP_Engine* AEngine, int32_t AIndex);
    ~TjovNet_IOCP_EngineThread();
    void Terminate() { FTerminated.store(true); }
    void WaitFor();
    // Packets taken from the port in one wait.
    static constexpr win::ULONG kBatch = 64;
    TjovNet_IOCP_Engine* ChainEngine;

private:
    void Execute();
    int32_t FIndex;
    std::atomic<bool> FTerminated{false};
    std::thread FThread;
};

class TjovNet_IOCP_Engine : public TNetBaseComponent {
public:
    explicit TjovNet_IOCP_Engine(TComponent* AOwner = nullptr) : TNetBaseComponent(AOwner) {}
    // Stops the threads, closes the port and frees every parked read.
    ~TjovNet_IOCP_Engine() override;

    // 0 reads as 8, otherwise clamped to 1..64 (the corrected value is stored).
    int32_t IOCPThreads();
    void SetIOCPThreads(int32_t AValue) { FIOCPThreads = AValue; }
    // 0 reads as 32, otherwise clamped to 1..64.
    int32_t WorkOpThreads();
    void SetWorkOpThreads(int32_t AValue) { FWorkOpThreads = AValue; }
    // Milliseconds a completion-port thread waits per round; 0 reads as 10000.
    int32_t TimeOut();
    void SetTimeOut(int32_t AValue) { FTimeOut = AValue; }
    static constexpr int32_t kDefaultIOCPThreads = 8;
    static constexpr int32_t kDefaultWorkOpThreads = 32;
    // The threads the engine starts: a count at its default (8 or 32, or 0) gives at most one thread per
    // core the engine may use (those of the thread that initialises it); any other count is started as
    // it stands.
    int32_t StartedIOCPThreads();
    int32_t StartedWorkOpThreads();
    // The cores the calling thread may run on (its affinity mask), at least 1.
    static int32_t UsableCores();

    win::HANDLE CompletionPort() const { return FCompletionPort; }
    // Created with the first queued unit.
    TjovNet_IOCP_WorkOpThreads* WorkOp_ThreadList();
    bool HasWorkOpThreads() const { return FWorkOpThreads_.load() != nullptr; }
    int32_t IOCPThreadCount() const { return static_cast<int32_t>(FIOCPThreadList.size()); }

    // Makes the port and the completion-port threads (nothing at design time).
    void Initialize();
    // Stops the completion-port threads, closes the port (a failure raises the system error) and frees
    // the work-operation threads.
    void Finalize();
    // Associates the transport's socket with the port.
    void SocketAccepted(TjovNet_IOCP_Connection* AIOHandler);
    // A WaitConnected unit associates its socket and runs the task at once; any other goes to its
    // connection's work-operation thread.
    void AddWork(TjovNetWorkOpUnit* AUnit);
    void RemoveSocket(TjovNet_IOCP_Connection* /*AIOHandler*/) {}
    // Parks a read the port owns until its completion is taken.
    void AddPendingRead(TjovNetWorkOpUnit* AUnit);
    // Takes a read out of the parked set (without freeing it); false when it was not there.
    bool UnparkRead(TjovNetWorkOpUnit* AUnit);
    // Frees a unit; one still parked is taken out of the parked set first.
    void ReleaseWorkOp(TjovNetWorkOpUnit* AUnit);
    // Frees the parked reads of the transport (all of them for nullptr). Only once the port no longer
    // holds them (the socket released from the port, or the port closed). A thread that took a completion
    // of one of them from the port just before may still be on its way to the parked set with it: a
    // transport's units are retired, and freed once every thread that was handing completions over then
    // has finished that hand-over.
    void FreePendingReads(TjovNet_IOCP_Connection* AIOHandler);
    // Around a wait on the port and the hand-over of what it took (ASlot: the waiter's own).
    void EnterHandOver(int32_t ASlot) { FHandOvers[ASlot].store(FEpoch.load()); }
    void LeaveHandOver(int32_t ASlot);
    static constexpr int32_t kWorkOpSlots = 64;
    static int32_t EngineThreadSlot(int32_t AIndex) { return AIndex; }
    static int32_t WorkOpThreadSlot(int32_t AIndex) { return kWorkOpSlots + AIndex; }
    int32_t RetiredCount();
    // Frees the transport's queued units on its work-operation thread.
    void PurgeWorkOps(TjovNet_IOCP_Connection* AIOHandler);
    // Queues a run of the transport's task at ADeadlineMS (0: none); see TjovNet_IOCP_Connection::RunTaskAt.
    void WakeTaskAt(TjovNet_IOCP_Connection* AIOHandler, uint64_t ADeadlineMS);
    int32_t PendingReadCount();

    // The engine loop's hand-over of one completion (exposed for tests that post packets themselves).
    void HandleCompletion(win::BOOL AResult, win::DWORD ABytes, win::ULONG_PTR AKey,
                          win::OVERLAPPED* AOverlapped, win::DWORD AError);
    // A batch of completions: each unit is queued on its thread as HandleCompletion does, and each thread
    // that got units is woken once at the end.
    void HandleCompletions(const win::OVERLAPPED_ENTRY* AEntries, win::ULONG ACount);

    // While completions come a few at a time (each wait takes about one or two), one work-operation
    // thread, the first to ask, takes the port's kernel wait whenever it has nothing to run; the
    // completion-port threads leave that wait to it while it is awake. A connection of that thread then
    // costs one thread per completion instead of two (the port's thread woken, then the connection's), and
    // the reads it posts go to the kernel with its own wait, without waking a thread. The completion-port
    // threads still take every other completion, the wait itself when that thread stays away (a long
    // run), and all of it once completions come in batches (a busy port: the hand-over is shared there
    // and the holder's own runs would hold the batches up). With one work-operation thread every
    // completion is that thread's anyway, so it keeps the wait however many come at a time: the port's
    // thread would only add a wake and a hand-over to each batch.
    bool MayHoldPort(TjovNet_IOCP_WorkOpThread* AThread);
    bool IsPortHolder(const TjovNet_IOCP_WorkOpThread* AThread) const {
        return FPortHolder.load() == AThread;
    }
    // The holder is awake (not asleep on its queue): the port leaves it the wait while it is wanted there.
    void SetPortHolderAwake(bool AAwake) { FPortHolderAwake.store(AAwake && PortHolderWanted()); }
    bool PortHolderWanted() const {
        return FSingleWorkOpThread.load(std::memory_order_relaxed) ||
               FBatchAverage.load(std::memory_order_relaxed) <= kHolderBatchLimit;
    }
    void LeavePort(TjovNet_IOCP_WorkOpThread* AThread);

private:
    static constexpr int kShards = 64;
    struct TShard {
        std::mutex Lock;
        TjovNetWorkOpUnit* Head = nullptr;
        int32_t Count = 0;
        // Under Lock.
        void Park(TjovNetWorkOpUnit* AUnit);
        // Under Lock: false when the unit was not parked.
        bool Unpark(TjovNetWorkOpUnit* AUnit);
    };
    TShard& ShardOf(TjovNetWorkOpUnit* AUnit);
    void StopThreads();
    // Takes the unit of a finished operation out of the parked set and queues it on its thread; the
    // thread to wake, or nullptr.
    TjovNet_IOCP_WorkOpThread* QueueCompletion(win::DWORD ABytes, win::OVERLAPPED* AOverlapped,
                                               win::DWORD AError);

    int32_t FIOCPThreads = 0;
    int32_t FWorkOpThreads = 0;
    // The usable cores as Initialize found them (0: not read yet).
    int32_t FCores = 0;
    int32_t Cores();
    int32_t FTimeOut = 0;
    win::HANDLE FCompletionPort = nullptr;
    std::vector<std::unique_ptr<TjovNet_IOCP_EngineThread>> FIOCPThreadList;
    std::mutex FWorkOpLock;
    std::atomic<TjovNet_IOCP_WorkOpThreads*> FWorkOpThreads_{nullptr};
    std::atomic<TjovNet_IOCP_WorkOpThread*> FPortHolder{nullptr};
    // The port leaves its kernel wait to the holder while this is true (it is not asleep on its queue).
    std::atomic<bool> FPortHolderAwake{false};
    // Completions per wait, a running average in sixteenths (each batch weighs an eighth).
    static constexpr uint32_t kHolderBatchLimit = 2 * 16;
    std::atomic<uint32_t> FBatchAverage{16};
    // The engine has one work-operation thread: its holder keeps the wait through batches too.
    std::atomic<bool> FSingleWorkOpThread{false};
    void NoteBatch(uint32_t ACount);
    TShard FShards[kShards];
    // Frees the retired units that no hand-over can still reach (all of them with AAll).
    void FreeRetired(bool AAll);
    // The epoch each waiter began its wait in (0: it hands nothing over); one slot per completion-port
    // thread and per work-operation thread (both at most 64).
    std::atomic<uint64_t> FEpoch{1};
    std::atomic<uint64_t> FHandOvers[2 * kWorkOpSlots]{};
    std::mutex FRetiredLock;
    std::deque<std::pair<uint64_t, TjovNetWorkOpUnit*>> FRetired;
    // Tasks to run at a time: a thread of its own, made with the first, sleeps until the next one is due.
    void RunWakes();
    void StopWakes();
    std::mutex FWakeLock;
    std::condition_variable FWakeSignal;
    std::multimap<uint64_t, TjovNet_IOCP_Connection*> FWakes;
    bool FWakesStopped = false;
    std::thread FWakeThread;
};

// The reads of both transports of the model take only what is already buffered; when that is not enough
// the caller posts a read and its task runs again once the data came.
// False: fewer than AByteCount bytes are buffered (AByteCount < 0: none), nothing taken.
bool IOCPTakeBufferedBytes(TNetBuffer& AInput, TNetBytes& VBuffer, int AByteCount, bool AAppend);
// A whole line (without its terminator, and a CR before a bare LF terminator) when one is buffered; a piece
// of AMaxLength bytes with VSplit set when the line is longer and AAction is maSplit (raises with
// maException). VMore is set when no whole line is buffered: "" is returned and nothing taken.
std::string IOCPTakeBufferedLine(TNetBuffer& AInput, const std::string& ATerminator, int AMaxLength,
                                 TNetMaxLineAction AAction, const INetTextEncodingPtr& AEncoding,
                                 bool& VSplit, bool& VMore);

// The socket transport of the model.
class TjovNet_IOHandler_IOCP : public TNetIOHandlerSocket, public TjovNet_IOCP_Connection {
public:
    TjovNet_IOHandler_IOCP(TComponent* AOwner, TjovNet_IOCP_Engine* AEngine, TNetYarnOfIOCP* AYarn);
    ~TjovNet_IOHandler_IOCP() override;
    void BeforeDestruction() override;

    TNetIOHandlerSocket* SocketIOHandler() override { return this; }
    bool ReadsWaiting() const override { return true; }

    // Associates the socket with the port (the first task run is queued when the task is given).
    void AfterAccept() override;
    // Posts a read when none is pending; the data arrives later (the task runs again). False.
    bool CheckForDataOnSource(int ATimeout = 0) override;
    // Fewer than AByteCount bytes buffered: a read is posted and VBuffer stays as it is.
    void ReadBytes(TNetBytes& VBuffer, int AByteCount, bool AAppend = true) override;
    // No whole line buffered: a read is posted and "" returned with ReadLnTimedout set.
    std::string ReadLn(const std::string& ATerminator, int ATimeout = NetTimeoutDefault,
                       int AMaxLineLength = -1, const INetTextEncodingPtr& AByteEncoding = nullptr) override;
    using TNetIOHandler::ReadLn;
    // The engine, not the caller, reads the socket: raises "Fall through error in " + the class name.
    int ReadDataFromSource(TNetBytes& VBuffer) override;
    // A blocking write of a private copy, in chunks of at most 16384 bytes.
    int WriteDataToTarget(const TNetBytes& ABuffer, int AOffset, int ALength) override;
    // The head and the octets gathered into one array that the write keeps (one copy, however much of it
    // waits at the port).
    void WriteGathered(const TNetBytes& AHead, const uint8_t* AData, size_t ACount) override;
    // The same for octets that AKeep holds where they are, unchanged, for as long as it is held: the head
    // goes first, then the octets are sent from where they lie, what waits at the port kept by AKeep (no
    // copy at all). As WriteGathered where that cannot be.
    void WriteGatheredKept(const TNetBytes& AHead, const uint8_t* AData, size_t ACount,
                           const std::shared_ptr<const void>& AKeep);
    int64_t WriteFile(const std::string& AFile, bool AEnableTransferFile = false) override;
    int64_t WriteFileContent(int AHandle, int64_t AOffset, int64_t ACount) override {
        return WriteFileDirectly(AHandle, AOffset, ACount);
    }
    bool Readable(int /*AMSec*/ = NetTimeoutDefault) override { return ReadableNow(); }
    // Closed gracefully: the socket is closed and the transport disconnected; raises when asked and
    // nothing is buffered.
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
    // Lets go of the socket at the port first.
    void Close() override;
};

// The engine of a server IOHandler: made (and initialised) on first need by whichever listener thread
// asks first (every binding has one; two making one each would leak the loser's port and threads), freed
// once.
template <class TEngine> class TjovNet_IOCP_EngineSlot {
public:
    TEngine* Get(int32_t ATimeOut, int32_t AIOCPThreads, int32_t AWorkOpThreads) {
        if (TEngine* engine = FEngine.load(std::memory_order_acquire)) return engine;
        std::lock_guard<std::mutex> guard(FLock);
        if (TEngine* engine = FEngine.load(std::memory_order_acquire)) return engine;
        TOwned<TEngine> engine(New<TEngine>(nullptr));
        engine->SetTimeOut(ATimeOut);
        engine->SetIOCPThreads(AIOCPThreads);
        engine->SetWorkOpThreads(AWorkOpThreads);
        engine->Initialize();
        FEngine.store(engine.get(), std::memory_order_release);
        return engine.release();
    }
    bool Made() const { return FEngine.load(std::memory_order_acquire) != nullptr; }
    void Free() {
        TEngine* engine;
        {
            std::lock_guard<std::mutex> guard(FLock);
            engine = FEngine.exchange(nullptr);
        }
        if (engine != nullptr) jov::Free(engine);
    }

private:
    std::mutex FLock;
    std::atomic<TEngine*> FEngine{nullptr};
};

class TjovNetServerIOHandlerIOCP : public TNetServerIOHandler {
public:
    explicit TjovNetServerIOHandlerIOCP(TComponent* AOwner = nullptr) : TNetServerIOHandler(AOwner) {}
    ~TjovNetServerIOHandlerIOCP() override;

    int32_t IOCPThreads = 0;
    int32_t WorkOpThreads = 0;
    int32_t TimeOut = 0;
    // Created (and initialised) on first need; listener threads of several bindings may ask at once.
    TjovNet_IOCP_Engine* IOCPEngine();
    bool HasEngine() const { return FEngine.Made(); }

    // nullptr or a TjovNetSchedulerOfIOCP.
    void SetScheduler(TNetScheduler* AScheduler) override;
    // Waits in 250 ms readiness waits, so a stopped listener notices within one of them.
    TNetIOHandler* Accept(TNetSocketHandle* ASocket, TNetThread* AListenerThread, TNetYarn* AYarn) override;
    TNetIOHandler* MakeClientIOHandler(TNetYarn* AYarn) override;
    // Frees the engine (its threads end).
    void Shutdown() override;

private:
    TjovNet_IOCP_EngineSlot<TjovNet_IOCP_Engine> FEngine;
};

// True for a transport of the completion-port model (its reads return before data came).
inline bool NetIOHandlerIsIOCP(TNetIOHandler* AIOHandler) {
    return dynamic_cast<TjovNet_IOCP_Connection*>(AIOHandler) != nullptr;
}

} // namespace jov
