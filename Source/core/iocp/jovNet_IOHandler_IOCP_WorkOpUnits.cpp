#include "jovNet_IOHandler_IOCP_WorkOpUnits.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Exceptions.h"
#include "jovNetLargeBlocks.h"
#include "jovNetWinsock2.h"
#include "jovNet_IOHandler_IOCP.h"

namespace jov {

namespace {

// How long a write waits on its own thread for a full socket before it leaves the rest with the port.
constexpr int kShortSendWaitMs = 2;

// Writes up to this size are copied to the port (WSASendCopy). Longer ones are sent from the caller's
// bytes: with a thousand echoes of 16 KiB in one pass, their copies cost more than the sends they saved.
constexpr int32_t kCopiedSendMax = 4096;

} // namespace

bool TjovNetWorkOpUnitReadAvailable::DoRead(const uint8_t* AData, int32_t ACount) {
    if (ACount > 0) IOHandler->ReadArrived(AData, ACount);
    return true;
}

bool TjovNetWorkOpUnitReadAvailable::TakesWaiting() const {
    // A task that waits for the rest of a large text reads it straight once the first buffer came.
    return IOHandler != nullptr && IOHandler->ReadsWaiting() && !IOHandler->StraightReadsWaiting();
}

bool TjovNetWorkOpUnitReadSized::DoRead(const uint8_t* AData, int32_t ACount) {
    if (ACount > 0) IOHandler->ReadArrived(AData, ACount);
    Size -= ACount;
    return Size <= 0 || ACount == 0;
}

bool TjovNetWorkOpUnitReadLn::DoRead(const uint8_t* AData, int32_t ACount) {
    if (ACount > 0) IOHandler->ReadArrived(AData, ACount);
    TNetIOHandlerSocket* io = IOHandler->SocketIOHandler();
    if (ACount == 0 || !io->Connected()) return true;
    TNetBuffer* buffer = io->InputBuffer();
    const std::string term = Terminator.empty() ? std::string("\n") : Terminator;
    const int32_t found = buffer->IndexOf(TNetBytes(term.begin(), term.end()), LastPos);
    if (found >= 0) return true;
    if (MaxLength > 0 && buffer->Size() >= MaxLength) return true;
    // The next search starts where the terminator could begin.
    LastPos = std::max<int32_t>(0, buffer->Size() - static_cast<int32_t>(term.size()) + 1);
    return false;
}

bool TjovNetWorkOpUnitReadSizedStream::DoRead(const uint8_t* AData, int32_t ACount) {
    if (ACount > 0 && Stream != nullptr) Stream->WriteBuffer(AData, ACount);
    Size -= ACount;
    return Size <= 0 || ACount == 0;
}

bool TjovNetWorkOpUnitReadUntilDisconnect::DoRead(const uint8_t* AData, int32_t ACount) {
    if (ACount == 0) return true;
    if (Stream != nullptr) Stream->WriteBuffer(AData, ACount);
    return false;
}

TjovNetWorkOpUnitWriteBuffer::TjovNetWorkOpUnitWriteBuffer(TBorrow, const TNetBytes& ABuffer, int32_t AOffset,
                                                           int32_t ASize)
    : FreeBuffer(false), Size(0), Offset(0) {
    const int32_t total = static_cast<int32_t>(ABuffer.size());
    const int32_t from = std::clamp<int32_t>(AOffset, 0, total);
    Size = std::clamp<int32_t>(ASize, 0, total - from);
    FBorrowed = ABuffer.data() + from;
}

TjovNetWorkOpUnitWriteBuffer::TjovNetWorkOpUnitWriteBuffer(const TNetBytes& ABuffer, int32_t AOffset,
                                                           int32_t ASize, bool AFreeBuffer)
    : TjovNetWorkOpUnitWriteBuffer(TBorrow{}, ABuffer, AOffset, ASize) {
    FreeBuffer = AFreeBuffer;
    OwnTheRest();
}

TjovNetWorkOpUnitWriteBuffer::TjovNetWorkOpUnitWriteBuffer(TNetBytes&& ABytes)
    : FreeBuffer(true), Size(static_cast<int32_t>(ABytes.size())), Offset(0),
      FWriteBuffer(std::move(ABytes)) {}

TjovNetWorkOpUnitWriteBuffer::TjovNetWorkOpUnitWriteBuffer(const uint8_t* AData, int32_t ASize,
                                                           std::shared_ptr<const void> AKeep)
    : FreeBuffer(false), Size(std::max<int32_t>(ASize, 0)), Offset(0), FBorrowed(AData),
      FKeep(std::move(AKeep)) {}

TjovNetWorkOpUnitWriteBuffer::~TjovNetWorkOpUnitWriteBuffer() {
    NetGiveLargeBytes(FWriteBuffer);
}

void TjovNetWorkOpUnitWriteBuffer::OwnTheRest() {
    // Kept octets stay where they are.
    if (FBorrowed == nullptr || FKeep) return;
    FWriteBuffer.assign(FBorrowed + Offset, FBorrowed + Offset + Size);
    FBorrowed = nullptr;
    Offset = 0;
}

void TjovNetWorkOpUnitWriteBuffer::DoWritten(int32_t ABytes) {
    Offset += ABytes;
    Size -= ABytes;
    SendRest();
}

bool TjovNetWorkOpUnitWriteBuffer::StartSending() {
    return SendRest();
}

bool TjovNetWorkOpUnitWriteBuffer::Sent(int32_t ABytes) {
    Offset += ABytes;
    Size -= ABytes;
    return SendRest();
}

bool TjovNetWorkOpUnitWriteBuffer::SendRest() {
    // Without a connection (and its port) there is nowhere to leave the rest: wait for room instead.
    const bool port = IOHandler != nullptr && IOHandler->CanPostSends();
    if (port && Size > 0 && IOHandler->SendsAtPort() == 0) {
        if (Size <= kCopiedSendMax && TjovNet_IOCP_WorkOpThread::MoreQueued()) {
            // A short write in the middle of a pass goes to the kernel with the thread's flush at its end,
            // beside the receives it posts meanwhile: one system call for the pass's echoes instead of one
            // send each. The last unit's write goes at once, as the flush would.
            IOHandler->CopyMade();
            if (win::WSASendCopy(SocketHandle, reinterpret_cast<const char*>(Data() + Offset),
                                 static_cast<win::DWORD>(Size)) == 0) {
                BytesWrite += Size;
                if (OnChunkSent) OnChunkSent(Size);
                Offset += Size;
                Size = 0;
                MarkComplete();
                return false;
            }
            const int error = static_cast<int>(win::GetLastError());
            if (error != win::WSAEWOULDBLOCK) GSocketStack->RaiseSocketError(error);
            // Enough copies wait already: this one waits at the port, and the reads with it.
            PostRest();
            return true;
        }
        // Other writes go out here, but never past copies still waiting at the port.
        if (IOHandler->MadeCopies() && win::SendsOnPort(SocketHandle) > 0) {
            PostRest();
            return true;
        }
    }
    bool waited = false;
    while (Size > 0) {
        // An earlier write still at the port goes first: bytes leave in the order they were written.
        if (port && IOHandler->SendsAtPort() > 0) {
            PostRest();
            return true;
        }
        // Up to kGatherChunks chunks go in one gathered send: a frame of 16 KiB and its header took two
        // sends before, and a send is the dearest step of an echo. Every batch but the last says more
        // follows: sent as separate pushes they leave a short tail that Nagle holds until the peer's
        // delayed ACK (about 40 ms a message).
        const int32_t batch = std::min(Size, kNetIOCPChunkSize * kGatherChunks);
        const int32_t sent = SendChunks(Data() + Offset, batch, batch < Size, !port);
        if (sent > 0) {
            BytesWrite += sent;
            if (OnChunkSent) {
                for (int32_t at = 0; at < sent; at += kNetIOCPChunkSize)
                    OnChunkSent(std::min(sent - at, kNetIOCPChunkSize));
            }
            Offset += sent;
            Size -= sent;
        }
        if (sent < batch && Size > 0) {
            // A socket that is only briefly full (the peer's acknowledgement is on its way) takes the rest
            // within a moment: one short wait saves the round trip through the port. A peer that does not
            // read costs the thread that wait once; then the rest goes to the port and later writes follow.
            if (!waited) {
                waited = true;
                win::FlushHeldPortWakes();
                pollfd p{SocketHandle, POLLOUT, 0};
                if (::poll(&p, 1, kShortSendWaitMs) == 1 && (p.revents & POLLOUT) != 0) continue;
            }
            PostRest();
            return true;
        }
    }
    MarkComplete();
    return false;
}

void TjovNetWorkOpUnitWriteBuffer::PostRest() {
    // The caller's bytes go with its call: the port sends from the unit's own copy of the rest (or from
    // kept octets where they are).
    OwnTheRest();
    TjovNet_IOCP_Engine* engine = IOHandler->IOCPEngine();
    FBuffer.buf = reinterpret_cast<char*>(const_cast<uint8_t*>(Data()) + Offset);
    FBuffer.len = static_cast<uint32_t>(Size);
    FOverlapped.Overlapped = win::OVERLAPPED();
    BytesCount = 0;
    Failed = false;
    ErrorCode = 0;
    TjovNet_IOCP_Connection* connection = IOHandler;
    const TNetStackSocketHandle socket = SocketHandle;
    // Counted and parked first: the completion may be taken before WSASend returns.
    connection->SendPosted();
    connection->OctetsPosted(Size);
    engine->AddPendingRead(this);
    win::WSASend(socket, &FBuffer, 1, nullptr, 0, &FOverlapped.Overlapped, nullptr);
    const int error = static_cast<int>(win::GetLastError());
    if (error == win::WSA_IO_PENDING) return;
    connection->SendFinished();
    connection->OctetsPosted(-static_cast<int64_t>(Size));
    // Not posted: the unit is the caller's again, unless its connection let go of the socket meanwhile
    // (the engine frees the unit then, and what was left to write is dropped with the connection).
    if (!engine->UnparkRead(this)) return;
    GSocketStack->RaiseSocketError(error);
}

int32_t TjovNetWorkOpUnitWriteBuffer::SendChunks(const uint8_t* AData, int32_t ACount, bool AMore,
                                                 bool AWait) {
    const int flags = MSG_NOSIGNAL | (AMore ? MSG_MORE : 0) | (AWait ? 0 : MSG_DONTWAIT);
    int32_t done = 0;
    while (done < ACount) {
        // One descriptor per chunk of what is left.
        iovec pieces[kGatherChunks];
        size_t count = 0;
        for (int32_t at = done; at < ACount && count < kGatherChunks; at += kNetIOCPChunkSize)
            pieces[count++] = iovec{const_cast<uint8_t*>(AData + at),
                                    static_cast<size_t>(std::min(ACount - at, kNetIOCPChunkSize))};
        ssize_t n;
        if (count == 1) {
            // A single piece goes the plain way: the kernel's send takes no message header to copy in.
            n = win::send(SocketHandle, pieces[0].iov_base, pieces[0].iov_len, flags);
        } else {
            msghdr message{};
            message.msg_iov = pieces;
            message.msg_iovlen = count;
            n = win::WSASendMsg(SocketHandle, &message, flags);
        }
        if (n >= 0) {
            // After a partial send the next descriptors start where it stopped, each still a chunk at most.
            done += static_cast<int32_t>(n);
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (!AWait) break;
            WaitForRoom();
            continue;
        }
        GSocketStack->RaiseSocketError(SetWinsockErrorFromErrno(error));
    }
    return done;
}

void TjovNetWorkOpUnitWriteBuffer::WaitForRoom() {
    // A non-blocking socket and no port to leave the rest with: wait for room.
    win::FlushHeldPortWakes();
    pollfd p{SocketHandle, POLLOUT, 0};
    int r;
    do {
        r = ::poll(&p, 1, -1);
    } while (r < 0 && errno == EINTR);
}

void TjovNetWorkOpUnitWriteFile::DoWritten(int32_t /*ABytes*/) {
    throw EAssertionFailed(RSIOCPWriteFileNotImplemented);
}

} // namespace jov
