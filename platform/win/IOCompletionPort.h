// I/O completion ports and overlapped socket I/O, in the Windows shapes the completion-port server uses.
//
// How the port looks on Linux:
// - A port is an io_uring ring: an overlapped receive or send is a submitted IORING_OP_RECV / SEND whose
//   completion queue entry becomes the port's completion packet. Where the kernel refuses io_uring
//   (io_uring_queue_init fails) or the back-end setting asks for it, the same calls run over epoll: the
//   port's waiting thread does the non-blocking receive or send once the socket is ready.
// - io_uring: every request goes to the kernel from the port's own thread, which also waits for the
//   completions and queues them as packets (the kernel cancels the requests of a thread that ends, and
//   the threads that post receives may end before their receives do). A call queues its entry and wakes
//   that thread only when it sleeps in the kernel, so entries queued while it is busy go to the kernel
//   together, in one system call.
// - epoll: one waiting thread at a time waits in the kernel for a port and does the ready receives and
//   sends (MSG_DONTWAIT; the socket's own mode is left alone, its owner may send on it blocking); the
//   other waiting threads wait in user space for the packets it brings back. Sockets are registered once,
//   edge-triggered, so an operation costs no epoll_ctl.
// - Any number of threads can wait on one port; each packet goes to one of them.
// - Sockets are the library's descriptors (int). An operation on a socket that is not associated with a
//   port fails with WSAEINVAL.
// - Errors: the calls that fail set the calling thread's last error (GetLastError; the socket calls set
//   the binding's WSAGetLastError too, when the socket binding is linked in). Numbers are the Windows ones:
//   socket errors 100xx, 995 for a cancelled operation, 997 for a pending one, 258 for a time-out.
// - Closing: CloseSocketOnPort (or DisassociateSocket before the owner's own close) cancels every pending
//   operation of the socket, waits until the kernel has let go of its buffers and drops every completion
//   of the socket still queued, so that nothing of it comes out of the port afterwards and the OVERLAPPED
//   records and buffers may be freed at once. CancelIoEx instead delivers the cancelled operations with
//   error 995 through the port, as Windows does.
// - Pooled receives (WSARecvPooled): a receive that holds no buffer of its own while nothing arrives; the
//   port picks one of its shared buffers when data comes (io_uring's provided-buffer ring,
//   IOSQE_BUFFER_SELECT). The completed OVERLAPPED names the buffer (GetPooledBuffer); the caller gives it
//   back with ReleasePooledBuffer. When every shared buffer is taken, the receive waits until one is given
//   back. A receive that also takes what is waiting beyond one buffer gets it in further shared buffers,
//   in the same completion (io_uring's bundled receive, where the kernel has it). A port that had no
//   completion for its quiet spell (ten seconds; SetCompletionPortQuietSpell) gives back (madvise
//   MADV_DONTNEED) the pages of the free buffers a burst touched, but for those in the kernel's ring
//   (io_uring, whose deepened ring goes back to its first depth) and the few most recently used that a
//   quiet port keeps reusing (epoll). Such a buffer comes back as fresh zero pages, and the thread waiting
//   in the kernel times its wait for this only while there is something to give back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Registry.h"

namespace jov::win {

using DWORD = uint32_t;
using BOOL = int32_t;
using ULONG_PTR = uintptr_t;
using SOCKET = int32_t;
using HANDLE = void*;

inline constexpr BOOL CompletionPortFALSE = 0;
inline constexpr BOOL CompletionPortTRUE = 1;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t(0));
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr int WSA_OPERATION_ABORTED = 995;
inline constexpr int WSA_IO_PENDING = 997;

// The overlapped record. While an operation runs, the port owns it; when its completion has been taken
// from the port, Internal holds the error (0 or a Windows error number) and InternalHigh the bytes.
struct OVERLAPPED {
    ULONG_PTR Internal = 0;
    ULONG_PTR InternalHigh = 0;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        void* Pointer;
    };
    HANDLE hEvent = nullptr;
    // A completed pooled receive: the bytes in its first shared buffer (the rest, when it took more than
    // one, are in further buffers of the port: GetPooledBuffers).
    DWORD PooledLength = 0;
    OVERLAPPED() : Pointer(nullptr) {}
};
using LPOVERLAPPED = OVERLAPPED*;

// A buffer descriptor: length, then pointer.
struct WSABUF {
    uint32_t len = 0;
    char* buf = nullptr;
};
using LPWSABUF = WSABUF*;

// The optional completion routine is not supported (must be nullptr).
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD, DWORD, LPOVERLAPPED, DWORD);

// --- Errors ---

// The calling thread's last error of the port calls (0 at thread start).
DWORD GetLastError();
void SetLastError(DWORD error);

// --- Back-end ---

enum class TCompletionPortBackend { Auto, IoUring, Epoll };

// The back-end a port made from now on uses. Auto (the default) takes io_uring and falls back to epoll
// when the kernel refuses it; the environment variable JOV_IOCP_BACKEND=epoll or =io_uring overrides Auto.
void SetCompletionPortBackend(TCompletionPortBackend backend);
TCompletionPortBackend CompletionPortBackend();
// The back-end a port actually runs on (IoUring or Epoll); Auto for a handle that is not a port.
TCompletionPortBackend CompletionPortBackendOf(HANDLE port);
const char* CompletionPortBackendName(TCompletionPortBackend backend);

// The shared buffers of pooled receives, per port: count (a power of two, at most 32768) and size of each.
// Read when a port makes its pool (its first pooled receive). Defaults 1024 x 16384.
void SetCompletionPortPool(uint32_t count, uint32_t size);
// How long a port stays without completions before it gives back the pages of the free shared buffers a
// burst touched, in milliseconds (at most an hour). Read when a port is created. Default 10,000.
void SetCompletionPortQuietSpell(uint32_t ms);

// --- Ports ---

// FileHandle INVALID_HANDLE_VALUE: makes a new port (ExistingCompletionPort nullptr; threads is advisory)
// and returns it, nullptr on failure. A socket (cast to HANDLE with SocketHandle): associates it with
// ExistingCompletionPort under CompletionKey and returns the port; a socket already associated fails with
// ERROR_INVALID_PARAMETER.
HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                              DWORD NumberOfConcurrentThreads);

// A socket as the HANDLE that CreateIoCompletionPort and CancelIoEx take.
inline HANDLE SocketHandle(SOCKET s) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(s));
}

// Waits up to dwMilliseconds (INFINITE: no limit) for a completion packet. TRUE: a successful operation
// or a posted packet. FALSE with *lpOverlapped set: a failed operation (GetLastError: its error, e.g. 995
// cancelled, 10054 reset); FALSE with *lpOverlapped nullptr: nothing came (WAIT_TIMEOUT), or the port was
// closed while waiting (ERROR_ABANDONED_WAIT_0) or is not a port (ERROR_INVALID_HANDLE).
BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, DWORD* lpNumberOfBytesTransferred,
                               ULONG_PTR* lpCompletionKey, LPOVERLAPPED* lpOverlapped, DWORD dwMilliseconds);

// One packet of GetQueuedCompletionStatusEx. Internal holds the operation's error (0 for success or a
// posted packet), as the record's own Internal does.
struct OVERLAPPED_ENTRY {
    ULONG_PTR lpCompletionKey = 0;
    LPOVERLAPPED lpOverlapped = nullptr;
    ULONG_PTR Internal = 0;
    DWORD dwNumberOfBytesTransferred = 0;
};
using LPOVERLAPPED_ENTRY = OVERLAPPED_ENTRY*;
using ULONG = uint32_t;

// Takes up to ulCount packets (at most 64) in one wait: what is queued when the caller comes, or what the
// first wake brings. TRUE with *ulNumEntriesRemoved > 0 (a failed operation is an entry too, its error in
// Internal); FALSE with 0 entries as GetQueuedCompletionStatus does when nothing came. fAlertable must be
// FALSE (no alertable waits here).
BOOL GetQueuedCompletionStatusEx(HANDLE CompletionPort, LPOVERLAPPED_ENTRY lpCompletionPortEntries,
                                 ULONG ulCount, ULONG* ulNumEntriesRemoved, DWORD dwMilliseconds,
                                 BOOL fAlertable);

// io_uring: lets the threads waiting in GetQueuedCompletionStatus(Ex) submit and reap the ring themselves
// (one of them at a time waits in the kernel, the others on the port), instead of the port's own thread:
// a completion then wakes the thread that takes it, not the port's thread first. Requests whose
// submitting waiter ends are sent again. A waiter that leaves with packets keeps no one else in the kernel
// until it (or another) waits again; a sleeping waiter takes over within 64 ms when none does, so it
// suits threads that wait in a loop. The port's thread stays (the ring lives with it). On epoll, where
// waiters reap already, the same holds for the waiter in epoll_wait: one leaving with packets no longer
// wakes another to wait in its place. TRUE unless the handle is not an open port.
BOOL EnableWaitersOnRing(HANDLE CompletionPort);

// A thread with work of its own besides the port (it runs what its completions start, and others hand it
// work) waits on the port only as the thread in the kernel, so that the completions it submitted come
// back to it and no other thread is woken on their way. Takes what GetQueuedCompletionStatusEx would
// (posted packets excepted: they are left to the port's other waiters). FALSE with ERROR_BUSY at once
// when another thread waits in the kernel or a posted packet is next; FALSE with WAIT_TIMEOUT when
// AInterrupt is not 0 (checked before waiting and on every wake) or the time is up. Whoever sets
// AInterrupt while the thread waits calls InterruptPortHolder.
BOOL GetQueuedCompletionStatusExAsHolder(HANDLE CompletionPort, LPOVERLAPPED_ENTRY lpCompletionPortEntries,
                                         ULONG ulCount, ULONG* ulNumEntriesRemoved, DWORD dwMilliseconds,
                                         const std::atomic<uint32_t>& AInterrupt);
// Wakes the thread waiting in the port's kernel wait so that it looks at its interrupt word.
BOOL InterruptPortHolder(HANDLE CompletionPort);
// While *AAwake is true, the port's other waiters leave the kernel wait to the thread it stands for (one
// that waits with GetQueuedCompletionStatusExAsHolder between its runs): they wait on the port instead,
// and one of them still takes the kernel wait when that thread stays away for two of its looks (1 to 64
// ms each). nullptr ends it. TRUE unless the handle is not an open port.
BOOL ReservePortHolder(HANDLE CompletionPort, const std::atomic<bool>* AAwake);

// Holds back, on the calling thread, the wake that a receive it posts owes the thread waiting in the
// kernel, until FlushHeldPortWakes: a thread that posts receives for several sockets in a row then wakes
// that thread once, after the last, instead of once per receive (on one core, woken at once, it ran
// ahead of the poster for every receive). A held receive reaches the kernel no later than the flush (or
// whenever the waiting thread comes out for something else). Sends, cancellations and posted packets
// are never held. For threads that flush before they wait or block.
void HoldPortWakes(bool AHold);
// Pays the wakes held on the calling thread (only where a submitted entry still waits for the kernel).
void FlushHeldPortWakes();

// Queues a packet with the given values; one waiting thread takes it.
BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped);

// Closes a port: waiting threads return ERROR_ABANDONED_WAIT_0; every pending operation is cancelled and
// waited for, queued packets are dropped; its sockets are no longer associated (they stay open).
BOOL CloseHandle(HANDLE hObject);

// --- Overlapped socket calls ---

// A receive into the buffers (only the first one is used) of an associated socket. Returns SOCKET_ERROR
// with WSA_IO_PENDING: the result comes through the port (bytes 0: the peer closed). Other errors: no
// packet comes. *lpFlags is not changed; lpNumberOfBytesRecvd may be nullptr.
int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd, DWORD* lpFlags,
            LPOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

// A send of the first buffer, as a whole: the packet comes once every byte is sent (or the send failed),
// so a completion's byte count is the buffer's length.
int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
            LPOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

// A send of a copy of the bytes, after the socket's earlier sends: the port owns the copy, and nothing
// comes back through the port for it. It reaches the kernel with the caller's next flush (as a held
// receive does, HoldPortWakes) or at once. A copied send that fails cancels the socket's receives (they
// come with ERROR_OPERATION_ABORTED), so that the owner, who waits for nothing else, learns of it; later
// copied sends then fail with WSAECONNABORTED. 0, or SOCKET_ERROR with WSAEWOULDBLOCK when the socket
// already has 64 sends waiting (the owner then sends with a record of its own, WSASend, and waits for
// it), or another error.
int WSASendCopy(SOCKET s, const char* lpBuffer, DWORD dwLength);
// The sends of an associated socket still waiting at its port (0 for a socket that is not associated):
// bytes the owner sends past the port go after them only when there are none.
DWORD SendsOnPort(SOCKET s);

// A receive that takes one of the port's shared buffers only when data arrives (see above). Returns as
// WSARecv does. fTakeWaiting: what is already waiting beyond one buffer comes in the same completion, in
// further shared buffers (each full but the last); where the kernel cannot, the receive takes one buffer.
int WSARecvPooled(SOCKET s, LPOVERLAPPED lpOverlapped, BOOL fTakeWaiting = CompletionPortFALSE);
// After a pooled receive's packet: the first buffer holding its bytes (len = the bytes in it; the record's
// InternalHigh counts all); FALSE when the record holds none (a failed or empty receive takes no buffer).
BOOL GetPooledBuffer(LPOVERLAPPED lpOverlapped, WSABUF* lpBuffer);
// The buffers of a completed pooled receive in order, from the dwFirst'th: fills up to dwCount of them
// and returns how many it filled (0 past the last, or when the record holds none).
DWORD GetPooledBuffers(HANDLE CompletionPort, LPOVERLAPPED lpOverlapped, DWORD dwFirst, LPWSABUF lpBuffers,
                       DWORD dwCount);
// Gives the buffers of a completed pooled receive back to its port (the record no longer names them).
BOOL ReleasePooledBuffer(HANDLE CompletionPort, LPOVERLAPPED lpOverlapped);

// Cancels the socket's pending operations (all, or the one of lpOverlapped); each comes through the port
// with ERROR_OPERATION_ABORTED and 0 bytes. FALSE with ERROR_NOT_FOUND when none was pending.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

// Cancels every pending operation of the socket, waits until the kernel is done with them and drops every
// completion of the socket still queued (posted packets excepted); then the socket is no longer
// associated. Afterwards the socket's records and buffers may be freed. FALSE (ERROR_INVALID_PARAMETER)
// when the socket was not associated.
BOOL DisassociateSocket(SOCKET s);
// DisassociateSocket, then closes the descriptor.
int CloseSocketOnPort(SOCKET s);

} // namespace jov::win
