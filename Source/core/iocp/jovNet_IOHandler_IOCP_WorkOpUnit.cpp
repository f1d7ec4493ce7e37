#include "jovNet_IOHandler_IOCP_WorkOpUnit.h"

#include "jovNetException.h"
#include "jovNetWinsock2.h"
#include "jovNet_IOHandler_IOCP.h"

namespace jov {

TjovNetWorkOpUnit::TjovNetWorkOpUnit() {
    FOverlapped.WorkOpUnit = this;
}

TjovNetWorkOpUnit::~TjovNetWorkOpUnit() {
    // A completed pooled receive still names a shared buffer of the port until it is given back.
    if (!FRetired && IOHandler != nullptr && IOHandler->IOCPEngine() != nullptr)
        GiveBackPooledBuffer(IOHandler->IOCPEngine()->CompletionPort());
}

void TjovNetWorkOpUnit::GiveBackPooledBuffer(win::HANDLE APort) {
    win::WSABUF pooled;
    if (APort != nullptr && win::GetPooledBuffer(&FOverlapped.Overlapped, &pooled))
        win::ReleasePooledBuffer(APort, &FOverlapped.Overlapped);
}

int32_t TjovNetWorkOpUnit::ThreadId() const {
    return Yarn != nullptr ? Yarn->ThreadId.load() : -1;
}

void TjovNetWorkOpUnit::DoCompleted() {
    if (OnCompleted) OnCompleted(this);
}

void TjovNetWorkOpUnitRead::Read() {
    FReposted = false;
    BytesCount = 0;
    Failed = false;
    ErrorCode = 0;
    FOverlapped.Overlapped = win::OVERLAPPED();
    TjovNet_IOCP_Engine* engine = IOHandler->IOCPEngine();
    // Parked first: the completion may be taken by a completion-port thread before WSARecv returns.
    engine->AddPendingRead(this);
    if (win::WSARecvPooled(SocketHandle, &FOverlapped.Overlapped, TakesWaiting() ? 1 : 0) == 0) return;
    const int error = static_cast<int>(win::GetLastError());
    if (error == win::WSA_IO_PENDING) return;
    // Not posted: no completion comes, so the unit leaves the parked set (the caller frees it). One that
    // is no longer there was let go with its connection's socket meanwhile: the engine frees it.
    if (!engine->UnparkRead(this)) return;
    if (error == win::WSAENOTSOCK)
        throw ENetSilentException(SysWinsockErrorMessage(static_cast<uint32_t>(error)));
    GSocketStack->RaiseSocketError(error);
}

void TjovNetWorkOpUnitRead::WillRead(int32_t ATotal) {
    if (IOHandler != nullptr) IOHandler->WillRead(ATotal);
}

void TjovNetWorkOpUnitRead::Process() {
    FReposted = false;
    win::WSABUF pooled;
    bool done = true;
    if (win::GetPooledBuffer(&FOverlapped.Overlapped, &pooled)) {
        win::HANDLE port = IOHandler->IOCPEngine()->CompletionPort();
        try {
            if (pooled.len < FOverlapped.Overlapped.InternalHigh)
                WillRead(static_cast<int32_t>(FOverlapped.Overlapped.InternalHigh));
            done = DoRead(reinterpret_cast<const uint8_t*>(pooled.buf), static_cast<int32_t>(pooled.len));
            // The rest of what the receive took, in the buffers after the first.
            win::WSABUF more[8];
            for (win::DWORD next = 1; pooled.len < FOverlapped.Overlapped.InternalHigh;) {
                const win::DWORD n = win::GetPooledBuffers(port, &FOverlapped.Overlapped, next, more, 8);
                for (win::DWORD i = 0; i < n; ++i)
                    done = DoRead(reinterpret_cast<const uint8_t*>(more[i].buf),
                                  static_cast<int32_t>(more[i].len)) ||
                           done;
                if (n < 8) break;
                next += n;
            }
        } catch (...) {
            win::ReleasePooledBuffer(port, &FOverlapped.Overlapped);
            throw;
        }
        // Given back before the record is used for the next receive.
        win::ReleasePooledBuffer(IOHandler->IOCPEngine()->CompletionPort(), &FOverlapped.Overlapped);
    } else {
        done = DoRead(nullptr, 0);
    }
    if (done) {
        MarkComplete();
        return;
    }
    Read();
    FReposted = true;
}

} // namespace jov
