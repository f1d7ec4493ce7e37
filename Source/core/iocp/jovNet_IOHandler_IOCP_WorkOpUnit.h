// The work operations of the completion-port model: a read, a write or a run of the connection's task,
// each one a unit that its connection's work-operation thread starts or, once its transfer completed
// through the port, processes.
//
// Ownership: a posted read is owned by the engine (its parked-read set) until its completion is taken
// from the port; a queued unit by its work-operation queue; a running one by the thread that runs it. A
// unit never outlives its connection: the connection's end drops its parked reads (after the port has let
// go of the socket) and purges its queued units.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "IOCompletionPort.h"
#include "Objects.h"
#include "jovNetGlobal.h"
#include "jovNetStack.h"

namespace jov {

class TjovNetWorkOpUnit;
class TjovNet_IOCP_Connection;
class TNetYarnOfIOCP;

// The system's overlapped record followed by the unit that owns it: a completion names the record, the
// record names its unit.
struct TNetOverLapped {
    win::OVERLAPPED Overlapped;
    TjovNetWorkOpUnit* WorkOpUnit = nullptr;
};

using TOnWorkOpUnitCompleted = std::function<void(TjovNetWorkOpUnit* AUnit)>;

// The read size of the model, and the largest chunk of a write.
inline constexpr int32_t kNetIOCPChunkSize = 16384;

class TjovNetWorkOpUnit : public TObject {
public:
    TjovNetWorkOpUnit();
    // Gives back a pooled buffer the unit still names.
    ~TjovNetWorkOpUnit() override;
    // Gives back a pooled buffer the unit still names to the port.
    void GiveBackPooledBuffer(win::HANDLE APort);

    TNetOverLapped* Overlapped() { return &FOverlapped; }
    win::WSABUF* Buffer() { return &FBuffer; }
    // The members are declared widest first, with the small ones last: every idle connection holds a
    // posted read, and the holes between them made it a size class larger.
    // Bytes of the last completion (0 until one came).
    int32_t BytesCount = 0;
    uint32_t ErrorCode = 0;
    bool Completed() const { return FCompleted; }

    // Not owned.
    TjovNet_IOCP_Connection* IOHandler = nullptr;
    TNetYarnOfIOCP* Yarn = nullptr;
    TOnWorkOpUnitCompleted OnCompleted;
    // The yarn's work-operation thread (-1: none chosen yet).
    int32_t ThreadId() const;

    virtual bool IsRead() const { return false; }
    virtual bool IsWrite() const { return false; }

    void Start() { DoStart(); }
    virtual void Complete() { DoCompleted(); }
    virtual void MarkComplete() { FCompleted = true; }
    // Runs on the work-operation thread once the unit's transfer completed with bytes.
    virtual void Process() = 0;

protected:
    virtual void DoCompleted();
    virtual void DoStart() = 0;

    TNetOverLapped FOverlapped;
    win::WSABUF FBuffer;

private:
    friend class TjovNet_IOCP_Engine;
    // The engine's set of parked units (transfers the port still holds) is a list through the units
    // themselves: a node of a hash set for each idle connection's posted read cost more than these.
    TjovNetWorkOpUnit* FParkedPrev = nullptr;
    TjovNetWorkOpUnit* FParkedNext = nullptr;

public:
    TNetStackSocketHandle SocketHandle = -1;
    // The transfer failed (ErrorCode) or carried nothing: the connection ends.
    bool Failed = false;

protected:
    bool FCompleted = false;

private:
    bool FParked = false;
    // Its connection let go of it while a completion of it may still be on its way (the engine frees it
    // later): its links are not followed any more.
    bool FRetired = false;
};

// A read: one posted receive at a time (a pooled one: it holds a shared buffer of the port only once data
// came). Process hands the bytes to DoRead.
class TjovNetWorkOpUnitRead : public TjovNetWorkOpUnit {
public:
    bool IsRead() const override { return true; }
    // Posts the receive. A failure other than "pending" raises (10038 as ENetSilentException); the caller
    // still owns the unit then.
    void Read();
    void Process() override;

protected:
    void DoStart() override { Read(); }
    // True when the read is done; false posts the next receive. A receive that took several of the
    // port's buffers calls it once for each, in order.
    virtual bool DoRead(const uint8_t* AData, int32_t ACount) = 0;
    // A receive that took several of the port's buffers is about to hand over ATotal bytes in pieces:
    // the connection's input buffer makes room for them all (readers into a stream say no).
    virtual void WillRead(int32_t ATotal);
    // The read goes on: Process posted the next receive.
    bool FReposted = false;

public:
    bool Reposted() const { return FReposted; }
    // Its receives may also take what waits beyond one buffer.
    virtual bool TakesWaiting() const { return false; }
};

// A write: sent on the thread that starts it.
class TjovNetWorkOpUnitWrite : public TjovNetWorkOpUnit {
public:
    bool IsWrite() const override { return true; }
    int32_t BytesWrite = 0;
    void Process() override { DoWritten(BytesCount); }

protected:
    virtual void DoWritten(int32_t ABytes) = 0;
};

// Runs the connection's task once.
class TjovNetWorkOpUnitExecuteTask : public TjovNetWorkOpUnit {
public:
    void Process() override {}

protected:
    void DoStart() override { Complete(); }
};

// The first unit of an outgoing connection: associates the socket and runs the task (AddWork).
class TjovNetWorkOpUnitWaitConnected : public TjovNetWorkOpUnit {
public:
    void Process() override {}

protected:
    void DoStart() override {}
};

} // namespace jov
