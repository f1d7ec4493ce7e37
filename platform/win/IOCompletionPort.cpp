// Completion ports over io_uring, with an epoll fallback behind the same calls.
//
// A port keeps every piece of its state under one lock; the only calls made without it are the kernel
// waits (io_uring_enter, epoll_wait) and the hand-over of queued entries. On io_uring the port's own
// thread waits in the kernel and queues what completed; on epoll one waiting thread at a time holds that
// "reaper" role and hands it on. The other waiting threads sleep on a condition until a packet is there.
#include "IOCompletionPort.h"

#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "SmallList.h"

// Bundled receives (Linux 6.10): the headers of older liburing releases do not name them yet.
#ifndef IORING_RECVSEND_BUNDLE
#define IORING_RECVSEND_BUNDLE (1U << 4)
#endif
#ifndef IORING_FEAT_RECVSEND_BUNDLE
#define IORING_FEAT_RECVSEND_BUNDLE (1U << 14)
#endif

namespace jov::win {

// The socket binding's error slot, when the binding is linked into the program.
[[gnu::weak]] void WSASetLastError(int error);

namespace {

thread_local DWORD GLastError = 0;

void SetError(DWORD error) {
    GLastError = error;
}

void SetSocketError(DWORD error) {
    GLastError = error;
    if (WSASetLastError != nullptr) WSASetLastError(static_cast<int>(error));
}

// errno as the Windows socket error of the failed operation.
DWORD ErrnoToError(int e) {
    switch (e) {
    case 0:
        return 0;
    case ECANCELED:
        return ERROR_OPERATION_ABORTED;
    case EINTR:
        return 10004;
    case EBADF:
        return 10038;
    case EACCES:
        return 10013;
    case EFAULT:
        return 10014;
    case EINVAL:
        return 10022;
    case EMFILE:
        return 10024;
    case EAGAIN:
        return 10035;
    case EINPROGRESS:
        return 10036;
    case EALREADY:
        return 10037;
    case ENOTSOCK:
        return 10038;
    case EMSGSIZE:
        return 10040;
    case EOPNOTSUPP:
        return 10045;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case ENETRESET:
        return 10052;
    case ECONNABORTED:
        return 10053;
    case ECONNRESET:
        return 10054;
    case ENOBUFS:
        return 10055;
    case EISCONN:
        return 10056;
    case ENOTCONN:
        return 10057;
    case EPIPE:
        return 10058;
    case ESHUTDOWN:
        return 10058;
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return 10061;
    case EHOSTDOWN:
        return 10064;
    case EHOSTUNREACH:
        return 10065;
    case ENOMEM:
        return 8;
    default:
        return 10022;
    }
}

constexpr DWORD WSAEINVAL_ = 10022;
constexpr DWORD WSAENOTSOCK_ = 10038;
constexpr DWORD WSAEOPNOTSUPP_ = 10045;
constexpr DWORD WSAEWOULDBLOCK_ = 10035;
constexpr DWORD WSAECONNABORTED_ = 10053;
// Copied sends a socket may have waiting at its port (WSASendCopy): past them the owner waits for one.
constexpr size_t kMaxCopiedSends = 64;
// Copied bytes that join the copy still waiting, up to this size.
constexpr uint64_t kCopiedSendJoin = 65536;
// The room a copy of ALength bytes is made with: copies that may still be joined get the next power of two
// (at least 256), so a run of echoes joined one by one grows its copy a few times instead of once each
// (copying all it held every time). The room follows from the length alone, so no record carries it.
uint64_t CopyRoom(uint64_t ALength) {
    return ALength >= kCopiedSendJoin ? ALength : std::bit_ceil(std::max<uint64_t>(ALength, 256));
}

std::atomic<TCompletionPortBackend> GBackend{TCompletionPortBackend::Auto};
std::atomic<uint32_t> GPoolCount{1024};
std::atomic<uint32_t> GPoolSize{16384};
std::atomic<uint32_t> GQuietMs{10000};

enum class TOpKind : uint8_t { Recv, RecvPooled, Send };

struct TSocketState;

// One overlapped operation from its call until its packet is queued (or dropped). The narrow fields go
// last, so that the record of every posted receive fits a smaller heap chunk.
struct TOp {
    OVERLAPPED* Ov;
    TSocketState* Sock;
    char* Buf = nullptr;
    uint32_t Len = 0;
    uint32_t Done = 0;
    TOpKind Kind;
    bool InKernel = false; // io_uring: a request (or its unflushed entry) whose completion is still to come
    bool Cancelled = false;
    bool Retried = false;     // io_uring: a pooled receive sent again for a buffer that came back
    bool TakeWaiting = false; // a pooled receive that also takes what waits beyond one buffer
    bool Owned = false;       // a send of the port's own copy (WSASendCopy): no record, no packet
    ~TOp() {
        if (Owned) delete[] Buf;
    }
};

// Held for every associated socket; narrow fields last, as in TOp.
struct TSocketState {
    ULONG_PTR Key = 0;
    TSmallPtrList<TOp> Recvs; // pending receives, oldest first
    // Pending sends in call order; only the first one runs, so bytes stay in order. Not a deque: that
    // takes over 500 bytes even while empty, for each of thousands of idle sockets.
    TSmallPtrList<TOp> Sends;
    SOCKET S = -1;
    uint16_t InKernel = 0;
    uint16_t Queued = 0; // its packets in the port's queue
    // io_uring: the entry of its first send, while that is a copied send (WSASendCopy) still to go in:
    // bytes copied meanwhile join it there.
    uint16_t CopySqe = 0;
    bool Closing = false;
    bool Starved = false; // a pooled receive waits for a shared buffer
    // epoll: the last edge seen (cleared when a call says EAGAIN)
    bool Readable = true;
    bool Writable = true;
    bool SendFailed = false; // a copied send failed: later ones fail at once
};
static_assert(sizeof(void*) != 8 || (sizeof(TOp) == 40 && sizeof(TSocketState) == 72));

struct TPacket {
    ULONG_PTR Key;
    OVERLAPPED* Ov;
    DWORD Bytes;
    DWORD Error;
    SOCKET S;                     // -1 for posted packets
    bool Pooled;                  // ov->Pointer names a shared buffer
    TSocketState* Sock = nullptr; // nullptr for posted packets
};

constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kCancelTag = 2;
// The wake poll of a waiter that holds the ring: tag 3 in the low bits (requests are 8-aligned), its
// generation above them.
constexpr uint64_t kOwnerWakeTag = 3;
// A one-byte receive that takes a buffer out of a quiet port's ring (TUringPort::FlushRingExcess).
constexpr uint64_t kFlushTag = 4;

// Values by socket number. Descriptors are small and dense (the lowest free number is taken first), so a
// slot per number costs a pointer or two per socket, where a hash map costs a node and a bucket each.
// V is a smart pointer; an empty one is a free slot.
template <typename V> class TSocketTable {
public:
    V* Find(SOCKET s) {
        return s >= 0 && size_t(s) < FSlots.size() && FSlots[size_t(s)] ? &FSlots[size_t(s)] : nullptr;
    }
    bool Contains(SOCKET s) { return Find(s) != nullptr; }
    void Put(SOCKET s, V v) {
        if (size_t(s) >= FSlots.size()) FSlots.resize(size_t(s) + 1);
        FSlots[size_t(s)] = std::move(v);
    }
    void Erase(SOCKET s) {
        if (V* v = Find(s)) *v = V();
    }
    template <typename F> void ForEach(F AVisit) {
        for (size_t i = 0; i < FSlots.size(); ++i)
            if (FSlots[i]) AVisit(SOCKET(i), FSlots[i]);
    }
    void Clear() {
        FSlots.clear();
        FSlots.shrink_to_fit();
    }

private:
    std::vector<V> FSlots;
};

class TPort : public std::enable_shared_from_this<TPort> {
public:
    virtual ~TPort() = default;

    std::mutex M;
    std::condition_variable CV;      // waiters of GetQueuedCompletionStatus
    std::condition_variable DrainCV; // closers waiting for the kernel to let go of a socket
    std::deque<TPacket> Ready;
    TSocketTable<std::unique_ptr<TSocketState>> Sockets;
    bool Closed = false;
    bool ShutDown = false;
    bool ReaperActive = false;
    bool ReaperInKernel = false;
    int CVWaiters = 0;
    int Batching = 0;
    bool BatchPushed = false;
    int NotifyPending = 0;   // waiters to wake when the lock is let go
    bool KickOwed = false;   // the thread in the kernel is to be woken when the lock is let go
    bool KickUrgent = false; // the owed wake is for something that may not be held back (a send)

    // Wakes the thread waiting in the kernel (any thread, no lock needed).
    virtual void WakeKernelWaiter() {}
    // Under the lock: the owed wake is held by the calling thread (others wake the kernel's thread
    // themselves meanwhile).
    virtual void HoldWake() {}
    // Under the lock: a held wake is still needed (true: the caller wakes the thread after unlocking).
    virtual bool TakeHeldWake() { return false; }
    // Under the lock: a wake owed to the thread in the kernel goes out now (before this thread waits).
    void PayKick() {
        if (KickOwed) {
            KickOwed = false;
            WakeKernelWaiter();
        }
    }

    // Under the lock: the wakes owed; the caller notifies after unlocking.
    int TakeNotifies() {
        const int n = NotifyPending;
        NotifyPending = 0;
        return n;
    }
    void Notify(int n) {
        for (; n > 0; --n)
            CV.notify_one();
    }
    int Drainers = 0;
    // The back-end runs a thread of its own that waits in the kernel (no waiter takes that role).
    bool OwnThread = false;
    // io_uring with waiters owning the ring: a waiter leaving with packets does not wake another one to
    // take its place (it comes back soon, and that wake would cost a switch per packet); one sleeping
    // waiter, the standby, looks now and then and takes the ring over when nobody holds it.
    bool StandbyTakesOver = false;
    bool StandbyWaiting = false;
    int StandbyMs = 1;
    // ReservePortHolder: while it reads true, the kernel wait is left to the thread it stands for.
    const std::atomic<bool>* HolderAwake = nullptr;
    uint32_t PoolCountSetting = GPoolCount.load();
    uint32_t PoolSizeSetting = GPoolSize.load();

    // Shared buffers of pooled receives.
    char* PoolBase = nullptr;
    uint32_t PoolCount = 0;
    uint32_t PoolSize = 0;

    // A quiet port gives back the pages of the free buffers a burst touched. The free buffers that nobody,
    // kernel or caller, can write wait on a stack (io_uring: the spares beside the ring; epoll: all free
    // ones), and a buffer is pushed there with pages it may have touched only when it is given back: so
    // those form the stack's top and the ones below it are clean. Once no completion came for QuietMs,
    // the kernel waiter gives the dirty ones back (Trim), but for the few that a quiet port keeps reusing.
    // Its wait is timed only while the port is armed for that: from the time there is something to give
    // back (TrimDue) until the next quiet spell (so that a port busy around the edge does not arm again
    // and again, each time waking a waiter whose wait had no limit).
    static constexpr uint32_t kHotBuffers = 32;
    // A spell of seconds, as allocators decay what they hold: pages given back are faulted in again by
    // the next burst, at 9 us a page on a virtual machine here (about 40 ms for a thousand buffers of
    // 16 KiB), so a port whose load pauses for a second or two would pay that on every burst.
    const int QuietMs = int(GQuietMs.load());
    using TQuietClock = std::chrono::steady_clock;
    uint64_t Completions = 0; // operations ended and packets posted, ever
    bool TrimArmed = false;
    bool QuietValid = false; // QuietSince holds since when no completion came (as of QuietMark)
    uint64_t QuietMark = 0;
    TQuietClock::time_point QuietSince;
    bool UntimedWait = false; // the thread in the kernel waits with no limit
    // Under the lock: whether a quiet spell would give something back (pages, or a deepened ring).
    virtual bool TrimDue() const { return false; }
    // Under the lock: gives back the pages of the dirty free buffers that nobody can write.
    virtual void Trim() {}
    // Under the lock: wakes the thread in the kernel when its wait has no limit, to time it.
    virtual void WakeUntimed(std::unique_lock<std::mutex>&) {}

    // Under the lock, when buffers were given back: arms the port for its next quiet spell.
    void NoteGivenBack(std::unique_lock<std::mutex>& lk) {
        if (TrimArmed || !TrimDue()) return;
        TrimArmed = true;
        WakeUntimed(lk);
    }

    // Under the lock, before a kernel wait of up to ms (-1: no limit, 0: a look): the wait to make, no
    // longer than what is left of the quiet spell while the port is armed.
    int QuietWaitMs(int ms) {
        if (!TrimArmed && TrimDue()) TrimArmed = true;
        if (ms == 0 || !TrimArmed) return ms;
        int left = QuietMs;
        if (QuietValid && QuietMark == Completions) {
            const auto gone =
                std::chrono::duration_cast<std::chrono::milliseconds>(TQuietClock::now() - QuietSince)
                    .count();
            left = int(std::clamp<long long>(QuietMs - gone, 1, QuietMs));
        }
        return ms < 0 ? left : std::min(ms, left);
    }

    // Under the lock, after that wait and the handling of what it brought: seen is Completions before it,
    // waited its time when it ran out with nothing come (0 otherwise). Trims once the port was quiet for
    // QuietMs. A wait that brought completions costs a comparison here, nothing more.
    void AfterKernelWait(uint64_t seen, int waited) {
        if (Completions != seen || !TrimArmed) {
            QuietValid = false;
            return;
        }
        const TQuietClock::time_point now = TQuietClock::now();
        if (!QuietValid || QuietMark != Completions) {
            QuietValid = true;
            QuietMark = Completions;
            QuietSince = now - std::chrono::milliseconds(waited);
        }
        if (now - QuietSince >= std::chrono::milliseconds(QuietMs)) {
            QuietValid = false;
            TrimArmed = false;
            Trim();
        }
    }

    // Gives back the pages of the shared buffers numbered in bids (sorted here): one madvise for each run of
    // neighbours, over the pages wholly inside it (a buffer that is not a whole number of pages shares its
    // edge pages with a neighbour that may be in use).
    void DropPages(std::vector<uint32_t>& bids) const {
        std::sort(bids.begin(), bids.end());
        const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        for (size_t i = 0; i < bids.size();) {
            size_t j = i + 1;
            while (j < bids.size() && bids[j] == bids[j - 1] + 1)
                ++j;
            const uintptr_t from = reinterpret_cast<uintptr_t>(PoolBase + size_t(bids[i]) * PoolSize);
            const uintptr_t to = reinterpret_cast<uintptr_t>(PoolBase + size_t(bids[j - 1] + 1) * PoolSize);
            const uintptr_t start = (from + page - 1) / page * page, end = to / page * page;
            if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
            i = j;
        }
    }

    virtual TCompletionPortBackend Kind() const = 0;
    // All below run under M.
    virtual DWORD Associate(TSocketState* sock) = 0;
    virtual void Disassociate(TSocketState* sock) = 0;
    virtual DWORD StartRecv(std::unique_lock<std::mutex>& lk, TOp* op) = 0;
    virtual DWORD StartSend(std::unique_lock<std::mutex>& lk, TOp* op) = 0;
    // A copied send not yet sent whole may take more bytes at its end (epoll: sends run under the lock);
    // CopyGrew tells the back-end that its buffer and length changed.
    virtual bool MayGrowCopy(TOp*) { return true; }
    virtual void CopyGrew(TOp*) {}
    // Asks the kernel to cancel an operation it holds (io_uring); epoll holds none.
    virtual void CancelInKernel(std::unique_lock<std::mutex>& lk, TOp* op) = 0;
    // Flushes cancellations and other urgent entries.
    virtual void Flush(std::unique_lock<std::mutex>& lk) = 0;
    // Waits in the kernel (the lock released meanwhile) up to ms (-1: no limit), then queues what came.
    virtual void KernelWait(std::unique_lock<std::mutex>& lk, int ms) = 0;
    // Wakes the thread waiting in the kernel.
    virtual void Wake(std::unique_lock<std::mutex>& lk) = 0;
    // Wakes the thread waiting in the kernel to look at its interrupt word; never held back.
    virtual void Interrupt(std::unique_lock<std::mutex>& lk) = 0;
    virtual bool MakePool() = 0;
    // Whether buf is one of the pool's shared buffers (its start).
    bool OwnsPooled(const char* buf) const {
        return PoolBase != nullptr && buf >= PoolBase && buf < PoolBase + size_t(PoolCount) * PoolSize &&
               size_t(buf - PoolBase) % PoolSize == 0;
    }
    // Gives back a shared buffer and those a receive took after it.
    virtual void GiveBack(std::unique_lock<std::mutex>& lk, char* buf) = 0;
    // The buffers of a completed pooled receive from the first'th, up to count; returns how many.
    virtual DWORD PooledParts(const OVERLAPPED* ov, DWORD first, WSABUF* parts, DWORD count) {
        if (first > 0 || count == 0) return 0;
        parts[0].buf = static_cast<char*>(ov->Pointer);
        parts[0].len = static_cast<uint32_t>(ov->InternalHigh);
        return 1;
    }
    virtual void Shutdown() = 0;
    // The operation is about to be freed: the back-end lets go of it.
    virtual void Forget(TOp*) {}

    void PushPacket(std::unique_lock<std::mutex>& lk, const TPacket& p) {
        ++Completions;
        Ready.push_back(p);
        if (p.Sock != nullptr) ++p.Sock->Queued;
        if (Batching > 0) {
            BatchPushed = true;
            return;
        }
        Announce(lk);
    }

    void Announce(std::unique_lock<std::mutex>& lk) {
        // Woken once the lock is let go (TNotifyAfter): a waiter woken while it is held runs straight into
        // it, and on a busy core that costs two more switches and futex calls per packet.
        if (CVWaiters > NotifyPending) ++NotifyPending;
        // Waiters already signalled may not have woken yet: with more packets than waiters, the thread in
        // the kernel comes out for the rest.
        if (ReaperInKernel && Ready.size() > size_t(CVWaiters)) Wake(lk);
    }

    // Packets queued between these two are announced once, at the end: one waiter wakes for the lot
    // (it takes them all, or wakes the next one for the rest) instead of one wake per packet.
    void BeginBatch() { ++Batching; }
    void EndBatch(std::unique_lock<std::mutex>& lk) {
        if (--Batching > 0 || !BatchPushed) return;
        BatchPushed = false;
        Announce(lk);
    }

    // The operation is over: queue its packet, or drop it when its socket is going away.
    void Complete(std::unique_lock<std::mutex>& lk, TOp* op, DWORD bytes, DWORD error) {
        TSocketState* sock = op->Sock;
        if (op->Kind == TOpKind::Send) {
            auto it = std::find(sock->Sends.begin(), sock->Sends.end(), op);
            if (it != sock->Sends.end()) sock->Sends.erase(it);
            if (op->Owned) {
                // Nobody waits for this one: a failure reaches the socket's owner through its receives.
                ++Completions;
                delete op;
                if (error != 0 && !sock->Closing) {
                    sock->SendFailed = true;
                    AbortRecvs(lk, sock);
                }
                return;
            }
        } else {
            auto it = std::find(sock->Recvs.begin(), sock->Recvs.end(), op);
            if (it != sock->Recvs.end()) sock->Recvs.erase(it);
        }
        OVERLAPPED* ov = op->Ov;
        ULONG_PTR key = sock->Key;
        bool closing = sock->Closing;
        bool pooled = op->Kind == TOpKind::RecvPooled && ov->Pointer != nullptr;
        Forget(op);
        delete op;
        if (closing) {
            ++Completions;
            if (pooled) {
                char* buf = static_cast<char*>(ov->Pointer);
                ov->Pointer = nullptr;
                GiveBack(lk, buf);
            }
            return;
        }
        ov->Internal = error;
        ov->InternalHigh = bytes;
        PushPacket(lk, TPacket{key, ov, bytes, error, sock->S, pooled, sock});
    }

    // Cancels the socket's pending receives: each comes through the port with ERROR_OPERATION_ABORTED
    // (CancelIoEx's way).
    void AbortRecvs(std::unique_lock<std::mutex>& lk, TSocketState* sock) {
        const std::vector<TOp*> ops(sock->Recvs.begin(), sock->Recvs.end());
        if (CancelOps(lk, ops) > 0) Flush(lk);
    }

    // Cancels the operations given that are not cancelled yet, each coming through the port with
    // ERROR_OPERATION_ABORTED; how many there were.
    int CancelOps(std::unique_lock<std::mutex>& lk, const std::vector<TOp*>& ops) {
        int found = 0;
        for (TOp* op : ops) {
            if (op->Cancelled) continue;
            ++found;
            if (op->InKernel) {
                op->Cancelled = true;
                CancelInKernel(lk, op);
            } else {
                Complete(lk, op, op->Kind == TOpKind::Send ? op->Done : 0, ERROR_OPERATION_ABORTED);
            }
        }
        return found;
    }

    // Drops the queued packets of a socket, giving their shared buffers back. The queue is looked at only
    // when the socket has packets in it: thousands of sockets closing at once would each scan it.
    void DropPackets(std::unique_lock<std::mutex>& lk, TSocketState* sock) {
        if (sock->Queued == 0) return;
        std::vector<char*> bufs;
        for (auto it = Ready.begin(); it != Ready.end();) {
            if (it->Sock == sock) {
                --sock->Queued;
                if (it->Pooled && it->Ov->Pointer != nullptr) {
                    bufs.push_back(static_cast<char*>(it->Ov->Pointer));
                    it->Ov->Pointer = nullptr;
                }
                it = Ready.erase(it);
            } else {
                ++it;
            }
        }
        for (char* b : bufs)
            GiveBack(lk, b);
    }

    // Cancels every operation of the socket and waits until the kernel holds none of them.
    void Drain(std::unique_lock<std::mutex>& lk, TSocketState* sock) {
        sock->Closing = true;
        std::vector<TOp*> ops(sock->Recvs.begin(), sock->Recvs.end());
        ops.insert(ops.end(), sock->Sends.begin(), sock->Sends.end());
        // A cancelled operation is one the kernel still holds: the others completed when they were
        // cancelled.
        CancelOps(lk, ops);
        Flush(lk);
        DropPackets(lk, sock);
        ++Drainers;
        Notify(TakeNotifies());
        PayKick();
        while (sock->InKernel > 0) {
            if (!OwnThread && !ReaperActive) {
                ReaperActive = true;
                KernelWait(lk, 50);
                ReaperActive = false;
                if (CVWaiters > 0) CV.notify_one();
            } else {
                DrainCV.wait_for(lk, std::chrono::milliseconds(50));
            }
        }
        --Drainers;
        DropPackets(lk, sock);
    }

    void NotifyDrainers() {
        if (Drainers > 0) DrainCV.notify_all();
    }
};

// Ports whose wake this thread holds (HoldPortWakes).
thread_local bool GHoldWakes = false;
thread_local std::vector<std::weak_ptr<TPort>> GHeldWakes;

void RememberHeldWake(TPort& APort) {
    // Compared by owner, not locked: locking another port's entry could make this thread the last owner.
    std::weak_ptr<TPort> port = APort.weak_from_this();
    for (const std::weak_ptr<TPort>& w : GHeldWakes)
        if (!w.owner_before(port) && !port.owner_before(w)) return;
    GHeldWakes.push_back(std::move(port));
}

// Lets go of the port's lock when the scope ends and then wakes the waiters that packets queued meanwhile
// are owed.
class TNotifyAfter {
public:
    TNotifyAfter(TPort& APort, std::unique_lock<std::mutex>& ALock) : FPort(APort), FLock(ALock) {}
    ~TNotifyAfter() {
        if (!FLock.owns_lock()) return;
        const int n = FPort.TakeNotifies();
        bool kick = FPort.KickOwed;
        const bool held = kick && !FPort.KickUrgent && GHoldWakes;
        FPort.KickOwed = false;
        FPort.KickUrgent = false;
        if (held) {
            FPort.HoldWake();
            kick = false;
        }
        FLock.unlock();
        FPort.Notify(n);
        if (kick) FPort.WakeKernelWaiter();
        if (held) RememberHeldWake(FPort);
    }
    TNotifyAfter(const TNotifyAfter&) = delete;
    TNotifyAfter& operator=(const TNotifyAfter&) = delete;

private:
    TPort& FPort;
    std::unique_lock<std::mutex>& FLock;
};

// ------------------------------------------------------------------------------------------------------
// io_uring

class TUringPort final : public TPort {
public:
    // Every request goes to the kernel from the port's own thread: the kernel cancels the requests of a
    // thread that ends, and the threads that post receives (or wait on the port) may end before their
    // receives do. That thread also waits for completions and queues them, so the requests' work runs
    // where it waits; entries queued meanwhile go in with its next wait, together.
    io_uring Ring{};
    std::thread RingThread;
    std::thread::id RingThreadId;
    int WakeFd = -1;
    bool RingInKernel = false;
    bool WakePending = false;
    bool StopRing = false;
    std::condition_variable SpaceCV; // a thread waits for a free submission entry
    io_uring_buf_ring* BufRing = nullptr;
    size_t BufRingBytes = 0;
    std::deque<TOp*> StarvedOps; // pooled receives that found no shared buffer
    uint32_t PoolOut = 0;        // shared buffers taken from the ring and not given back yet
    // Bundled receives: the kernel takes buffers from the ring's head in order and names only the first,
    // so the ring's order is kept here (the buffer at each position, each buffer's position) to know the
    // others, and the buffers of one receive are chained (the next one's number, -1 at the end).
    bool Bundles = false;
    // Bundles take two or more buffers per receive, and a pool that runs dry sends every receive that
    // found it empty round again: after one did, receives take a buffer each until as many completions
    // as the pool has buffers came without one.
    uint32_t SingleBuffersFor = 0;
    // The ring holds RingDepth free buffers at most and the others wait in Spare, last in first out: the
    // kernel takes buffers from the ring in turn, so a ring of the whole pool would have a quiet port
    // touch every buffer of it. A receive that finds the ring empty while spares wait deepens it.
    // A quiet port lowers a deepened ring back to its first depth (Trim), so that the buffers the kernel
    // hands back afterwards wait in Spare, where their pages can be given back.
    static constexpr uint32_t kFirstRingDepth = kHotBuffers;
    uint32_t RingDepth = 0;
    bool RingDry = false;
    std::vector<uint16_t> Spare;
    // Spare's top DirtySpare buffers were given back since the last trim (their pages may be touched); the
    // ones below them are clean.
    uint32_t DirtySpare = 0;
    uint32_t RingTail = 0;
    std::vector<uint16_t> RingBids;
    std::vector<uint32_t> RingPosOf;
    std::vector<int32_t> ChainNext;
    uint32_t Retrying = 0; // starved receives sent again, their completions still to come
    // A burst deepens the ring, and once it is over the buffers beyond the first depth stay in the ring,
    // dirty, for as long as the port is quiet: a trim may not give back the pages of a buffer the kernel
    // can write into at any moment. The only safe way out of the ring is the kernel's own: a trim takes
    // those buffers with receives of one byte each from a socket pair of the port's own, and the buffers
    // come back clean, to the spares.
    int FlushFds[2] = {-1, -1};
    uint32_t FlushesOut = 0;
    std::vector<uint32_t> Flushed;
    // Waiters own the ring (EnableWaitersOnRing): the one that holds it submits and waits in the kernel;
    // the port's thread only keeps the ring alive. Each holder arms its own poll on the wake descriptor:
    // the kernel runs a poll's wake-up on the thread that submitted it, and armed by another thread it
    // would wake that one first.
    bool WaiterMode = false;
    bool RingIdle = false;
    // A copied send (WSASendCopy) was queued for the kernel since the last wait went in.
    bool CopiesQueued = false;
    std::condition_variable IdleCV;
    bool OwnerWakeArmed = false;
    std::thread::id OwnerWakeThread;
    uint64_t OwnerWakeGen = 0;

    void Forget(TOp* op) override {
        if (op->Kind != TOpKind::RecvPooled || StarvedOps.empty()) return;
        auto it = std::find(StarvedOps.begin(), StarvedOps.end(), op);
        if (it != StarvedOps.end()) StarvedOps.erase(it);
    }

    ~TUringPort() override {
        if (!ShutDown) {
            StopThread();
            Shutdown();
        }
    }

    // The ring is made on the port's own thread: the kernel counts the thread that makes a ring among its
    // users, and when the ring is closed its clean-up interrupts each of them (TWA_SIGNAL). Made on a
    // caller's thread, a closed port later broke that thread's blocking calls with EINTR (a receive with
    // a time-out is not restarted).
    bool Init() {
        std::mutex readyLock;
        std::condition_variable readyCV;
        int state = 0; // 0 waiting, 1 running, -1 failed
        RingThread = std::thread([&, this] {
            const bool made = MakeRing();
            {
                // Notified under the lock: the waiter's lock and condition live on its stack and go as
                // soon as it sees the state.
                std::lock_guard g(readyLock);
                state = made ? 1 : -1;
                readyCV.notify_one();
            }
            if (!made) return;
            // Nothing here throws but an allocation failure, which leaves the port as it is.
            try {
                RunRing();
            } catch (...) {
            }
        });
        {
            std::unique_lock lk(readyLock);
            readyCV.wait(lk, [&] { return state != 0; });
        }
        if (state < 0) {
            RingThread.join();
            // Nothing was made: there is nothing to tear down.
            ShutDown = true;
            return false;
        }
        return true;
    }

    // Runs on the port's thread.
    bool MakeRing() {
        // Cooperative task running: a completion whose thread runs in user space waits for that thread's
        // next entry to the kernel (a system call, at the latest a timer tick) instead of interrupting it.
        // A busy thread then takes the completions that came meanwhile in one go, where before each one
        // came as an interrupt of its own. Kernels before 5.19 take the ring without it.
        const unsigned tries[] = {IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN,
                                  IORING_SETUP_SUBMIT_ALL, 0};
        bool made = false;
        for (unsigned flags : tries) {
            io_uring_params p{};
            p.flags = IORING_SETUP_CQSIZE | flags;
            p.cq_entries = 65536;
            if (io_uring_queue_init_params(4096, &Ring, &p) >= 0) {
                made = true;
                break;
            }
        }
        if (!made) return false;
        if ((Ring.features & IORING_FEAT_NODROP) == 0) {
            io_uring_queue_exit(&Ring);
            return false;
        }
        Bundles = (Ring.features & IORING_FEAT_RECVSEND_BUNDLE) != 0;
        WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (WakeFd < 0) {
            io_uring_queue_exit(&Ring);
            return false;
        }
        std::unique_lock lk(M);
        RingThreadId = std::this_thread::get_id();
        OwnThread = true;
        ArmWake();
        return true;
    }

    void ArmWake() {
        io_uring_sqe* sqe = io_uring_get_sqe(&Ring);
        if (sqe == nullptr) return;
        io_uring_prep_poll_multishot(sqe, WakeFd, POLLIN);
        io_uring_sqe_set_data64(sqe, kWakeTag);
    }

    void RunRing() {
        std::unique_lock lk(M);
        while (!StopRing) {
            if (WaiterMode) {
                // Its wake poll goes; what it submitted before still completes here (this thread lives as
                // long as the port), everything new is the waiters'.
                io_uring_sqe* sqe = io_uring_get_sqe(&Ring);
                if (sqe != nullptr) {
                    io_uring_prep_cancel64(sqe, kWakeTag, 0);
                    io_uring_sqe_set_data64(sqe, kCancelTag);
                }
                unsigned n = FlushSQ();
                io_uring_enter(Ring.ring_fd, n, 0, 0, nullptr);
                RingIdle = true;
                IdleCV.notify_all();
                IdleCV.wait(lk, [this] { return StopRing; });
                return;
            }
            unsigned n = FlushSQ();
            CopiesQueued = false;
            RingInKernel = true;
            const int wakes = TakeNotifies();
            // Timed only while a quiet spell would give something back (and the kernel takes a time-out).
            const int ms = (Ring.features & IORING_FEAT_EXT_ARG) != 0 ? QuietWaitMs(-1) : -1;
            const uint64_t seen = Completions;
            UntimedWait = ms < 0;
            lk.unlock();
            Notify(wakes);
            bool ranOut = false;
            if (ms < 0)
                io_uring_enter(Ring.ring_fd, n, 1, IORING_ENTER_GETEVENTS, nullptr);
            else
                ranOut = EnterAndWait(n, ms);
            lk.lock();
            RingInKernel = false;
            WakePending = false;
            ProcessCompletions(lk);
            AfterKernelWait(seen, ranOut ? ms : 0);
            SpaceCV.notify_all();
        }
    }

    void StopThread() {
        {
            std::unique_lock lk(M);
            StopRing = true;
            if (!RingIdle) Kick(lk, true, true);
            IdleCV.notify_all();
        }
        if (RingThread.joinable()) RingThread.join();
    }

    TCompletionPortBackend Kind() const override { return TCompletionPortBackend::IoUring; }

    DWORD Associate(TSocketState*) override { return 0; }
    void Disassociate(TSocketState*) override {}

    // Makes the queued entries visible to the kernel; the count it has not taken yet.
    unsigned FlushSQ() {
        io_uring_sq& sq = Ring.sq;
        unsigned tail = sq.sqe_tail;
        if (sq.sqe_head != tail) {
            sq.sqe_head = tail;
            io_uring_smp_store_release(sq.ktail, tail);
        }
        return tail - io_uring_smp_load_acquire(sq.khead);
    }

    // Tells the port's thread that entries wait, when it sleeps in the kernel.
    // The write itself waits until the caller lets go of the lock (TNotifyAfter): woken while it is held,
    // the port's thread would run straight into it.
    void Kick(std::unique_lock<std::mutex>&, bool always = false, bool now = false) {
        if ((RingInKernel || always) && !WakePending) {
            WakePending = true;
            if (now)
                WakeKernelWaiter();
            else
                KickOwed = true;
        }
    }

    // Kick for what a thread holding its wakes may not hold back (HoldPortWakes).
    void KickUnheld(std::unique_lock<std::mutex>& lk) {
        Kick(lk);
        KickUrgent = true;
    }

    void WakeKernelWaiter() override {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(WakeFd, &one, sizeof one);
    }

    void HoldWake() override { WakePending = false; }

    bool TakeHeldWake() override {
        if (ShutDown || !RingInKernel || WakePending) return false;
        // Taken by the kernel already (its thread came out meanwhile): nothing to wake it for.
        if (io_uring_smp_load_acquire(Ring.sq.khead) == Ring.sq.sqe_tail) return false;
        WakePending = true;
        return true;
    }

    // A free entry. When the queue is full, the port's thread hands it over first.
    io_uring_sqe* GetSqe(std::unique_lock<std::mutex>& lk) {
        io_uring_sqe* sqe = io_uring_get_sqe(&Ring);
        for (int tries = 0; sqe == nullptr && tries < 1000 && !StopRing; ++tries) {
            if (std::this_thread::get_id() == RingThreadId || (WaiterMode && !RingInKernel)) {
                // No holder in the kernel to hand the queue over: this thread submits it (what it sends
                // is sent again should it end first).
                unsigned n = FlushSQ();
                io_uring_enter(Ring.ring_fd, n, 0, 0, nullptr);
            } else {
                Kick(lk, false, true);
                Notify(TakeNotifies());
                SpaceCV.wait_for(lk, std::chrono::milliseconds(10));
            }
            sqe = io_uring_get_sqe(&Ring);
        }
        return sqe;
    }

    void Flush(std::unique_lock<std::mutex>& lk) override { Kick(lk); }

    DWORD PrepRecv(std::unique_lock<std::mutex>& lk, TOp* op) {
        io_uring_sqe* sqe = GetSqe(lk);
        if (sqe == nullptr) return ErrnoToError(ENOMEM);
        if (op->Kind == TOpKind::RecvPooled) {
            io_uring_prep_recv(sqe, op->Sock->S, nullptr, PoolSize, 0);
            sqe->flags |= IOSQE_BUFFER_SELECT;
            sqe->buf_group = 0;
            // The buffer is picked only once data is there: picked at issue, an empty pool fails a
            // receive of a quiet socket with ENOBUFS, and a starved receive sent again for a returned
            // buffer could then wait for data while the buffer lies free beside other starved ones.
            sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
            // A bundle fills one buffer and then takes what is still waiting in further ones, in one
            // request: no second receive for the tail of a message just over a buffer's size.
            if (op->TakeWaiting && Bundles && SingleBuffersFor == 0) sqe->ioprio |= IORING_RECVSEND_BUNDLE;
        } else {
            io_uring_prep_recv(sqe, op->Sock->S, op->Buf, op->Len, 0);
        }
        io_uring_sqe_set_data64(sqe, reinterpret_cast<uint64_t>(op));
        op->InKernel = true;
        ++op->Sock->InKernel;
        return 0;
    }

    DWORD PrepSend(std::unique_lock<std::mutex>& lk, TOp* op) {
        io_uring_sqe* sqe = GetSqe(lk);
        if (sqe == nullptr) return ErrnoToError(ENOMEM);
        io_uring_prep_send(sqe, op->Sock->S, op->Buf + op->Done, op->Len - op->Done, MSG_NOSIGNAL);
        io_uring_sqe_set_data64(sqe, reinterpret_cast<uint64_t>(op));
        if (op->Owned) {
            CopiesQueued = true;
            op->Sock->CopySqe = uint16_t(Ring.sq.sqe_tail - 1);
        }
        op->InKernel = true;
        ++op->Sock->InKernel;
        return 0;
    }

    DWORD StartRecv(std::unique_lock<std::mutex>& lk, TOp* op) override {
        DWORD e = PrepRecv(lk, op);
        if (e != 0) return e;
        Kick(lk);
        return 0;
    }

    DWORD StartSend(std::unique_lock<std::mutex>& lk, TOp* op) override {
        if (op->Sock->Sends.front() != op) return 0; // runs when the ones before it are done
        DWORD e = PrepSend(lk, op);
        if (e != 0) return e;
        // A copied send is nobody's wait: it may go in with the poster's next flush, beside the receives
        // it posted meanwhile.
        if (op->Owned)
            Kick(lk);
        else
            KickUnheld(lk);
        return 0;
    }

    bool MayGrowCopy(TOp* op) override {
        if (!op->InKernel) return true;
        // Only the socket's first send is in the kernel's queue: it may still grow while its entry has
        // not gone to the kernel.
        const io_uring_sq& sq = Ring.sq;
        return op == op->Sock->Sends.front() &&
               uint16_t(op->Sock->CopySqe - uint16_t(sq.sqe_head)) < uint16_t(sq.sqe_tail - sq.sqe_head);
    }

    void CopyGrew(TOp* op) override {
        if (!op->InKernel) return;
        io_uring_sqe* sqe = &Ring.sq.sqes[op->Sock->CopySqe & Ring.sq.ring_mask];
        sqe->addr = reinterpret_cast<uint64_t>(op->Buf + op->Done);
        sqe->len = op->Len - op->Done;
    }

    void CancelInKernel(std::unique_lock<std::mutex>& lk, TOp* op) override {
        KickUrgent = true;
        // A started request comes out with -ECANCELED; one still queued is cancelled as it goes in.
        io_uring_sqe* sqe = GetSqe(lk);
        if (sqe == nullptr) return;
        io_uring_prep_cancel64(sqe, reinterpret_cast<uint64_t>(op), 0);
        io_uring_sqe_set_data64(sqe, kCancelTag);
    }

    void Wake(std::unique_lock<std::mutex>& lk) override {
        if (WaiterMode) Kick(lk);
    }

    void Interrupt(std::unique_lock<std::mutex>& lk) override {
        if (RingInKernel) KickUnheld(lk);
    }

    // The port's thread hands the ring to the waiters; returns once it no longer waits in the kernel.
    void EnableWaiters(std::unique_lock<std::mutex>& lk) {
        if (WaiterMode || StopRing) return;
        WaiterMode = true;
        Kick(lk, true, true);
        PayKick();
        IdleCV.wait(lk, [this] { return RingIdle || StopRing; });
        OwnThread = false;
        StandbyTakesOver = true;
        SpaceCV.notify_all();
    }

    // A waiter holding the ring: submits what is queued and waits up to ms (-1: no limit, 0: a look).
    void KernelWait(std::unique_lock<std::mutex>& lk, int ms) override {
        if (!WaiterMode) return;
        if (CopiesQueued && ms != 0) {
            // Copied sends complete as they go in, and their completions would end the wait at once, for
            // nothing to hand out: they go in first, and what they leave is taken before the wait.
            CopiesQueued = false;
            const uint64_t before = Completions;
            const unsigned n = FlushSQ();
            if (n > 0) {
                lk.unlock();
                io_uring_enter(Ring.ring_fd, n, 0, 0, nullptr);
                lk.lock();
            }
            ++Batching;
            ProcessCompletionQueue(lk);
            --Batching;
            BatchPushed = false;
            // Whatever came may be what the caller waits for (a drain, say): it looks before it waits.
            if (Completions != before || !Ready.empty() || Closed) return;
        }
        const std::thread::id me = std::this_thread::get_id();
        if (!OwnerWakeArmed || OwnerWakeThread != me) {
            io_uring_sqe* sqe = io_uring_get_sqe(&Ring);
            if (sqe != nullptr && OwnerWakeArmed) {
                io_uring_prep_cancel64(sqe, (OwnerWakeGen << 3) | kOwnerWakeTag, 0);
                io_uring_sqe_set_data64(sqe, kCancelTag);
                sqe = io_uring_get_sqe(&Ring);
            }
            if (sqe != nullptr) {
                ++OwnerWakeGen;
                io_uring_prep_poll_multishot(sqe, WakeFd, POLLIN);
                io_uring_sqe_set_data64(sqe, (OwnerWakeGen << 3) | kOwnerWakeTag);
                OwnerWakeArmed = true;
                OwnerWakeThread = me;
            }
        }
        ms = QuietWaitMs(ms);
        const uint64_t seen = Completions;
        UntimedWait = ms < 0;
        unsigned n = FlushSQ();
        CopiesQueued = false;
        const bool wait = ms != 0;
        RingInKernel = wait;
        ReaperInKernel = wait;
        const int wakes = TakeNotifies();
        const bool kick = KickOwed;
        KickOwed = false;
        lk.unlock();
        Notify(wakes);
        if (kick) WakeKernelWaiter();
        bool ranOut = false;
        if (!wait)
            io_uring_enter(Ring.ring_fd, n, 0, 0, nullptr);
        else
            ranOut = EnterAndWait(n, ms) && ms > 0;
        lk.lock();
        RingInKernel = false;
        ReaperInKernel = false;
        WakePending = false;
        // As on epoll, the holder takes what came itself: its caller wakes another waiter only for what
        // it leaves (announced here, a sleeper would wake for packets already gone and take the ring).
        ++Batching;
        ProcessCompletionQueue(lk);
        --Batching;
        BatchPushed = false;
        AfterKernelWait(seen, ranOut ? ms : 0);
        SpaceCV.notify_all();
    }

    // Submits n entries and waits up to ms (-1: no limit) for a completion; true when the wait came back
    // with none (its time ran out). Without the lock.
    bool EnterAndWait(unsigned n, int ms) {
        __kernel_timespec ts{ms < 0 ? 0 : ms / 1000, ms < 0 ? 0 : (ms % 1000) * 1000000LL};
        io_uring_getevents_arg arg{};
        arg.sigmask_sz = _NSIG / 8;
        arg.ts = ms < 0 ? 0 : reinterpret_cast<uint64_t>(&ts);
        const long r = syscall(__NR_io_uring_enter, Ring.ring_fd, n, 1,
                               IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg, sizeof arg);
        if (r < 0 && errno == EINTR) return false;
        // The call returns the entries it submitted even when its time ran out: judged by what came.
        return io_uring_cq_ready(&Ring) == 0;
    }

    void ProcessCompletions(std::unique_lock<std::mutex>& lk) {
        BeginBatch();
        ProcessCompletionQueue(lk);
        EndBatch(lk);
    }

    void ProcessCompletionQueue(std::unique_lock<std::mutex>& lk) {
        io_uring_cqe* cqes[256];
        for (;;) {
            unsigned n = io_uring_peek_batch_cqe(&Ring, cqes, 256);
            if (n == 0) break;
            // Copied first: handling may queue new entries, and the slots go back to the kernel at once.
            struct TC {
                uint64_t Data;
                int32_t Res;
                uint32_t Flags;
            };
            TC local[256];
            for (unsigned i = 0; i < n; ++i)
                local[i] = TC{cqes[i]->user_data, cqes[i]->res, cqes[i]->flags};
            io_uring_cq_advance(&Ring, n);
            for (unsigned i = 0; i < n; ++i)
                Handle(lk, local[i].Data, local[i].Res, local[i].Flags);
        }
        if (!Flushed.empty()) {
            // Clean now, so below the spares that came back dirty.
            DropPages(Flushed);
            for (uint32_t bid : Flushed)
                Spare.insert(Spare.end() - DirtySpare, uint16_t(bid));
            Flushed.clear();
        }
        // Deepened once a batch, however many of its receives found the ring empty.
        if (RingDry) RingDepth = std::min(PoolCount, RingDepth * 2);
        RingDry = false;
        TopUp();
        if (!StarvedOps.empty()) RetryStarved(lk);
        NotifyDrainers();
    }

    void Handle(std::unique_lock<std::mutex>& lk, uint64_t data, int32_t res, uint32_t flags) {
        if (data == kWakeTag) {
            uint64_t v;
            [[maybe_unused]] ssize_t r = ::read(WakeFd, &v, sizeof v);
            if ((flags & IORING_CQE_F_MORE) == 0 && !StopRing && !WaiterMode) ArmWake();
            return;
        }
        if ((data & 7) == kOwnerWakeTag) {
            uint64_t v;
            [[maybe_unused]] ssize_t r = ::read(WakeFd, &v, sizeof v);
            if ((flags & IORING_CQE_F_MORE) == 0 && (data >> 3) == OwnerWakeGen) OwnerWakeArmed = false;
            return;
        }
        if (data == kFlushTag) {
            if (FlushesOut > 0) --FlushesOut;
            if ((flags & IORING_CQE_F_BUFFER) != 0 && PoolBase != nullptr)
                Flushed.push_back(flags >> IORING_CQE_BUFFER_SHIFT);
            return;
        }
        if (data == kCancelTag || data == 0) return;
        TOp* op = reinterpret_cast<TOp*>(data);
        TSocketState* sock = op->Sock;
        op->InKernel = false;
        --sock->InKernel;
        if (op->Retried) {
            op->Retried = false;
            --Retrying;
        }
        char* buf = nullptr;
        if ((flags & IORING_CQE_F_BUFFER) != 0 && PoolBase != nullptr) {
            const uint32_t bid = flags >> IORING_CQE_BUFFER_SHIFT;
            buf = PoolBase + size_t(bid) * PoolSize;
            ++PoolOut;
            if (res > int(PoolSize)) ChainTaken(bid, (uint32_t(res) + PoolSize - 1) / PoolSize);
        }
        if (res == -ECANCELED && WaiterMode && !op->Cancelled && !sock->Closing) {
            // Nobody asked for this: the waiter that submitted it has ended, and the kernel cancels the
            // requests of an ending thread. Sent again, from the next holder of the ring.
            if (buf != nullptr) GiveBack(lk, buf);
            if (op->Kind == TOpKind::Send ? PrepSend(lk, op) == 0 : PrepRecv(lk, op) == 0) return;
        }
        switch (op->Kind) {
        case TOpKind::Recv:
            if (res >= 0)
                Complete(lk, op, DWORD(res), 0);
            else
                Complete(lk, op, 0, op->Cancelled ? ERROR_OPERATION_ABORTED : ErrnoToError(-res));
            break;
        case TOpKind::RecvPooled:
            if (res == -ENOBUFS && !Spare.empty())
                RingDry = true; // before the pool did
            else if (res == -ENOBUFS)
                SingleBuffersFor = PoolCount;
            else if (SingleBuffersFor > 0)
                --SingleBuffersFor;
            if (res == -ENOBUFS && !op->Cancelled && !sock->Closing) {
                // Waits for a free buffer; sent again after this batch if one is free already.
                StarvedOps.push_back(op);
                break;
            }
            if (res > 0 && buf != nullptr) {
                op->Ov->Pointer = buf;
                op->Ov->PooledLength = std::min(uint32_t(res), PoolSize);
                Complete(lk, op, DWORD(res), 0);
            } else {
                if (buf != nullptr) GiveBack(lk, buf);
                if (res >= 0)
                    Complete(lk, op, 0, 0);
                else
                    Complete(lk, op, 0, op->Cancelled ? ERROR_OPERATION_ABORTED : ErrnoToError(-res));
            }
            break;
        case TOpKind::Send:
            if (res > 0) op->Done += uint32_t(res);
            if (res > 0 && op->Done < op->Len && !op->Cancelled && !sock->Closing) {
                PrepSend(lk, op);
                break;
            }
            {
                DWORD err = 0;
                if (res < 0)
                    err = op->Cancelled ? ERROR_OPERATION_ABORTED : ErrnoToError(-res);
                else if (op->Done < op->Len)
                    err = ERROR_OPERATION_ABORTED;
                DWORD done = op->Done;
                Complete(lk, op, done, err);
                if (!sock->Sends.empty() && !sock->Closing) PrepSend(lk, sock->Sends.front());
            }
            break;
        }
    }

    bool MakePool() override {
        if (PoolBase != nullptr) return true;
        uint32_t count = PoolCountSetting;
        uint32_t size = PoolSizeSetting;
        size_t bytes = size_t(count) * size;
        void* base =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return false;
        long page = sysconf(_SC_PAGESIZE);
        size_t ringBytes = (count * sizeof(io_uring_buf) + page - 1) / page * page;
        void* ring = mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (ring == MAP_FAILED) {
            munmap(base, bytes);
            return false;
        }
        BufRing = static_cast<io_uring_buf_ring*>(ring);
        io_uring_buf_ring_init(BufRing);
        io_uring_buf_reg reg{};
        reg.ring_addr = reinterpret_cast<uint64_t>(ring);
        reg.ring_entries = count;
        reg.bgid = 0;
        if (io_uring_register_buf_ring(&Ring, &reg, 0) != 0) {
            munmap(ring, ringBytes);
            munmap(base, bytes);
            BufRing = nullptr;
            return false;
        }
        BufRingBytes = ringBytes;
        PoolBase = static_cast<char*>(base);
        PoolCount = count;
        PoolSize = size;
        RingBids.resize(count);
        RingPosOf.resize(count);
        ChainNext.assign(count, -1);
        RingDepth = std::min(count, kFirstRingDepth);
        RingTail = 0;
        for (uint32_t i = 0; i < RingDepth; ++i)
            AddToRing(uint16_t(i), int(i));
        PublishAdded(int(RingDepth));
        Spare.clear();
        DirtySpare = 0;
        Spare.reserve(count - RingDepth);
        for (uint32_t i = count; i-- > RingDepth;)
            Spare.push_back(uint16_t(i));
        return true;
    }

    // Free buffers in the ring as this side counts them (the kernel may have taken some since).
    uint32_t RingCount() const {
        const uint32_t held = PoolOut + uint32_t(Spare.size());
        return held < PoolCount ? PoolCount - held : 0;
    }

    // Puts a buffer at the ring's tail + offset, seen by the kernel once PublishAdded counts it.
    void AddToRing(uint16_t bid, int offset) {
        const int mask = io_uring_buf_ring_mask(PoolCount);
        io_uring_buf_ring_add(BufRing, PoolBase + size_t(bid) * PoolSize, PoolSize, bid, mask, offset);
        RingBids[(RingTail + uint32_t(offset)) & uint32_t(mask)] = bid;
        RingPosOf[bid] = RingTail + uint32_t(offset);
    }

    void PublishAdded(int added) {
        if (added == 0) return;
        io_uring_buf_ring_advance(BufRing, added);
        RingTail += uint32_t(added);
    }

    // Fills the ring from the spares up to its depth.
    void TopUp() {
        if (Spare.empty() || BufRing == nullptr) return;
        int added = 0;
        while (RingCount() < RingDepth && !Spare.empty()) {
            const uint16_t bid = Spare.back();
            Spare.pop_back();
            if (DirtySpare > 0) --DirtySpare;
            AddToRing(bid, added++);
        }
        PublishAdded(added);
    }

    // A bundled receive took parts buffers from the ring, the first one first: the rest are those that
    // followed it there.
    void ChainTaken(uint32_t first, uint32_t parts) {
        const uint32_t mask = PoolCount - 1;
        const uint32_t pos = RingPosOf[first];
        uint32_t prev = first;
        for (uint32_t k = 1; k < parts; ++k) {
            const uint32_t bid = RingBids[(pos + k) & mask];
            ChainNext[prev] = int32_t(bid);
            prev = bid;
        }
        ChainNext[prev] = -1;
        PoolOut += parts - 1;
    }

    void GiveBack(std::unique_lock<std::mutex>& lk, char* buf) override {
        int32_t bid = int32_t(size_t(buf - PoolBase) / PoolSize);
        int added = 0;
        while (bid >= 0) {
            const int32_t next = ChainNext[size_t(bid)];
            ChainNext[size_t(bid)] = -1;
            if (PoolOut > 0) --PoolOut;
            // Counted in the ring from here on; past its depth it waits with the spares instead.
            if (RingCount() > RingDepth) {
                Spare.push_back(uint16_t(bid));
                ++DirtySpare;
            } else
                AddToRing(uint16_t(bid), added++);
            bid = next;
        }
        PublishAdded(added);
        RetryStarved(lk);
        NoteGivenBack(lk);
    }

    void WakeUntimed(std::unique_lock<std::mutex>& lk) override {
        if (RingInKernel && UntimedWait) KickUnheld(lk);
    }

    bool TrimDue() const override {
        return DirtySpare > 0 || RingDepth > std::min(PoolCount, kFirstRingDepth);
    }

    // The ring's buffers are left alone: the kernel may be writing into one of them at this very moment.
    // The spares are free and out of its reach.
    void Trim() override {
        RingDepth = std::min(RingDepth, std::min(PoolCount, kFirstRingDepth));
        FlushRingExcess();
        if (DirtySpare == 0) return;
        std::vector<uint32_t> bids(Spare.end() - DirtySpare, Spare.end());
        DropPages(bids);
        DirtySpare = 0;
    }

    // Under the lock: receives that take the ring's buffers beyond its depth (their completions give them
    // to the spares), submitted with the next entry into the kernel. Nothing when some are still out.
    void FlushRingExcess() {
        if (BufRing == nullptr || FlushesOut > 0 || !Flushed.empty()) return;
        const uint32_t excess = RingCount() > RingDepth ? RingCount() - RingDepth : 0;
        if (excess == 0) return;
        if (FlushFds[0] < 0 &&
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, FlushFds) != 0) {
            FlushFds[0] = FlushFds[1] = -1;
            return;
        }
        // Bytes an earlier flush left (a receive that found the ring empty) go first. What the bytes say
        // does not matter.
        char bytes[1024] = {};
        while (::recv(FlushFds[0], bytes, sizeof bytes, 0) > 0) {
        }
        uint32_t sent = 0;
        while (sent < excess) {
            const ssize_t n =
                ::send(FlushFds[1], bytes, std::min<size_t>(sizeof bytes, excess - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += uint32_t(n);
        }
        for (uint32_t i = 0; i < sent; ++i) {
            io_uring_sqe* sqe = io_uring_get_sqe(&Ring);
            if (sqe == nullptr) break;
            io_uring_prep_recv(sqe, FlushFds[0], nullptr, 1, 0);
            sqe->flags |= IOSQE_BUFFER_SELECT;
            sqe->buf_group = 0;
            io_uring_sqe_set_data64(sqe, kFlushTag);
            ++FlushesOut;
        }
    }

    DWORD PooledParts(const OVERLAPPED* ov, DWORD first, WSABUF* parts, DWORD count) override {
        const uint32_t total = static_cast<uint32_t>(ov->InternalHigh);
        int32_t bid = int32_t(size_t(static_cast<char*>(ov->Pointer) - PoolBase) / PoolSize);
        DWORD index = 0, filled = 0;
        for (; bid >= 0 && filled < count; bid = ChainNext[size_t(bid)], ++index) {
            if (index < first) continue;
            const uint32_t at = index * PoolSize;
            if (at >= total) break;
            parts[filled].buf = PoolBase + size_t(bid) * PoolSize;
            parts[filled].len = std::min(PoolSize, total - at);
            ++filled;
        }
        return filled;
    }

    // Sends starved receives again, one for each free buffer that no retried receive is headed for yet.
    // Whatever order buffers come back and starved receives are seen in, a free buffer never sits beside
    // a waiting receive (one retry per returned buffer lost the race now and then, and the rest waited for
    // good).
    void RetryStarved(std::unique_lock<std::mutex>& lk) {
        bool sent = false;
        while (!StarvedOps.empty() && Retrying < RingCount()) {
            TOp* op = StarvedOps.front();
            StarvedOps.pop_front();
            if (op->Sock->Closing || op->Cancelled) continue; // its drain completes it
            if (PrepRecv(lk, op) != 0) {
                StarvedOps.push_front(op);
                break;
            }
            op->Retried = true;
            ++Retrying;
            sent = true;
        }
        // Starved receives left while spares wait: the ring is too shallow for this port.
        if (!StarvedOps.empty() && !Spare.empty()) RingDry = true;
        // Another connection's receive, likely another thread's: never held by the one that gave the buffer
        // back.
        if (sent) KickUnheld(lk);
    }

    void Shutdown() override {
        ShutDown = true;
        if (BufRing != nullptr) {
            io_uring_unregister_buf_ring(&Ring, 0);
            munmap(BufRing, BufRingBytes);
            BufRing = nullptr;
        }
        io_uring_queue_exit(&Ring);
        if (WakeFd >= 0) ::close(WakeFd);
        WakeFd = -1;
        for (int& fd : FlushFds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        if (PoolBase != nullptr) munmap(PoolBase, size_t(PoolCount) * PoolSize);
        PoolBase = nullptr;
    }
};

// ------------------------------------------------------------------------------------------------------
// epoll

class TEpollPort final : public TPort {
public:
    int Ep = -1;
    int Ev = -1;
    std::vector<char*> FreeBufs;
    // FreeBufs' top DirtyTop buffers were given back since the last trim (their pages may be touched);
    // the ones below them are clean. A trim keeps the top kHotBuffers, which a quiet port keeps reusing.
    uint32_t DirtyTop = 0;
    std::deque<SOCKET> StarvedSockets;

    ~TEpollPort() override {
        if (!ShutDown) Shutdown();
    }

    bool Init() {
        Ep = epoll_create1(EPOLL_CLOEXEC);
        if (Ep < 0) return false;
        Ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (Ev < 0) {
            ::close(Ep);
            return false;
        }
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = Ev;
        epoll_ctl(Ep, EPOLL_CTL_ADD, Ev, &e);
        return true;
    }

    TCompletionPortBackend Kind() const override { return TCompletionPortBackend::Epoll; }

    DWORD Associate(TSocketState* sock) override {
        // Edge-triggered and registered once: no epoll_ctl per operation. The socket's own mode stays as
        // it is (its owner may send on it blocking); calls here pass MSG_DONTWAIT.
        epoll_event e{};
        e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        e.data.fd = sock->S;
        if (epoll_ctl(Ep, EPOLL_CTL_ADD, sock->S, &e) != 0)
            return errno == EPERM ? WSAENOTSOCK_ : ErrnoToError(errno);
        return 0;
    }

    void Disassociate(TSocketState* sock) override { epoll_ctl(Ep, EPOLL_CTL_DEL, sock->S, nullptr); }

    void RunRecvs(std::unique_lock<std::mutex>& lk, TSocketState* sock) {
        while (!sock->Recvs.empty() && sock->Readable && !sock->Closing) {
            TOp* op = sock->Recvs.front();
            char* buf = op->Buf;
            uint32_t len = op->Len;
            bool dirty = false;
            if (op->Kind == TOpKind::RecvPooled) {
                if (FreeBufs.empty()) {
                    if (!sock->Starved) {
                        sock->Starved = true;
                        StarvedSockets.push_back(sock->S);
                    }
                    return;
                }
                buf = FreeBufs.back();
                FreeBufs.pop_back();
                len = PoolSize;
                dirty = DirtyTop > 0;
                if (dirty) --DirtyTop;
            }
            ssize_t r = ::recv(sock->S, buf, len, MSG_DONTWAIT);
            int e = r < 0 ? errno : 0;
            if (r < 0 && e == EINTR) {
                if (op->Kind == TOpKind::RecvPooled) PutBack(buf, dirty);
                continue;
            }
            if (r < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
                if (op->Kind == TOpKind::RecvPooled) PutBack(buf, dirty);
                sock->Readable = false;
                return;
            }
            if (op->Kind == TOpKind::RecvPooled) {
                if (r > 0) {
                    op->Ov->Pointer = buf;
                    op->Ov->PooledLength = uint32_t(r);
                } else
                    PutBack(buf, dirty);
            }
            if (r >= 0)
                Complete(lk, op, DWORD(r), 0);
            else
                Complete(lk, op, 0, ErrnoToError(e));
        }
    }

    // A shared buffer that a receive took and did not write goes back on top, as it was.
    void PutBack(char* buf, bool dirty) {
        FreeBufs.push_back(buf);
        if (dirty) ++DirtyTop;
    }

    void RunSends(std::unique_lock<std::mutex>& lk, TSocketState* sock) {
        while (!sock->Sends.empty() && sock->Writable && !sock->Closing) {
            TOp* op = sock->Sends.front();
            if (op->Done >= op->Len) {
                Complete(lk, op, op->Done, 0);
                continue;
            }
            ssize_t r = ::send(sock->S, op->Buf + op->Done, op->Len - op->Done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r < 0) {
                int e = errno;
                if (e == EINTR) continue;
                if (e == EAGAIN || e == EWOULDBLOCK) {
                    sock->Writable = false;
                    return;
                }
                Complete(lk, op, op->Done, ErrnoToError(e));
                continue;
            }
            op->Done += uint32_t(r);
        }
    }

    DWORD StartRecv(std::unique_lock<std::mutex>& lk, TOp* op) override {
        RunRecvs(lk, op->Sock);
        return 0;
    }

    DWORD StartSend(std::unique_lock<std::mutex>& lk, TOp* op) override {
        if (op->Sock->Sends.front() == op) RunSends(lk, op->Sock);
        return 0;
    }

    void CancelInKernel(std::unique_lock<std::mutex>&, TOp*) override {}
    void Flush(std::unique_lock<std::mutex>&) override {}

    void Wake(std::unique_lock<std::mutex>&) override {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(Ev, &one, sizeof(one));
    }

    void Interrupt(std::unique_lock<std::mutex>& lk) override {
        if (ReaperInKernel) Wake(lk);
    }

    void KernelWait(std::unique_lock<std::mutex>& lk, int ms) override {
        epoll_event events[256];
        ms = QuietWaitMs(ms);
        const uint64_t seen = Completions;
        UntimedWait = ms < 0;
        ReaperInKernel = true;
        const int wakes = TakeNotifies();
        lk.unlock();
        Notify(wakes);
        int n = epoll_wait(Ep, events, 256, ms);
        lk.lock();
        ReaperInKernel = false;
        // The reaper takes a packet itself and wakes the next waiter when more are left.
        ++Batching;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == Ev) {
                uint64_t v;
                [[maybe_unused]] ssize_t r = ::read(Ev, &v, sizeof(v));
                continue;
            }
            std::unique_ptr<TSocketState>* found = Sockets.Find(fd);
            if (found == nullptr) continue;
            TSocketState* sock = found->get();
            uint32_t ev = events[i].events;
            if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
                sock->Readable = true;
                RunRecvs(lk, sock);
            }
            if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
                sock->Writable = true;
                RunSends(lk, sock);
            }
        }
        --Batching;
        BatchPushed = false;
        AfterKernelWait(seen, n == 0 && ms > 0 ? ms : 0);
        NotifyDrainers();
    }

    bool MakePool() override {
        if (PoolBase != nullptr) return true;
        uint32_t count = PoolCountSetting;
        uint32_t size = PoolSizeSetting;
        void* base = mmap(nullptr, size_t(count) * size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return false;
        PoolBase = static_cast<char*>(base);
        PoolCount = count;
        PoolSize = size;
        // Last in, first out, so a quiet port keeps touching the same few pages.
        FreeBufs.reserve(count);
        for (uint32_t i = count; i-- > 0;)
            FreeBufs.push_back(PoolBase + size_t(i) * size);
        return true;
    }

    void GiveBack(std::unique_lock<std::mutex>& lk, char* buf) override {
        FreeBufs.push_back(buf);
        ++DirtyTop;
        while (!StarvedSockets.empty() && !FreeBufs.empty()) {
            SOCKET s = StarvedSockets.front();
            StarvedSockets.pop_front();
            std::unique_ptr<TSocketState>* found = Sockets.Find(s);
            if (found == nullptr) continue;
            (*found)->Starved = false;
            RunRecvs(lk, found->get());
        }
        NoteGivenBack(lk);
    }

    void WakeUntimed(std::unique_lock<std::mutex>& lk) override {
        if (ReaperInKernel && UntimedWait) Wake(lk);
    }

    bool TrimDue() const override { return DirtyTop > kHotBuffers; }

    // Every free buffer is out of reach here: a receive writes into one only under the lock, right after
    // taking it.
    void Trim() override {
        if (DirtyTop <= kHotBuffers) return;
        std::vector<uint32_t> bids;
        bids.reserve(DirtyTop - kHotBuffers);
        for (size_t i = FreeBufs.size() - DirtyTop; i < FreeBufs.size() - kHotBuffers; ++i)
            bids.push_back(uint32_t(size_t(FreeBufs[i] - PoolBase) / PoolSize));
        DropPages(bids);
        DirtyTop = kHotBuffers;
    }

    void Shutdown() override {
        ShutDown = true;
        if (Ep >= 0) ::close(Ep);
        if (Ev >= 0) ::close(Ev);
        Ep = Ev = -1;
        if (PoolBase != nullptr) munmap(PoolBase, size_t(PoolCount) * PoolSize);
        PoolBase = nullptr;
    }
};

// ------------------------------------------------------------------------------------------------------
// Handles

std::shared_mutex GMapLock;
std::unordered_map<HANDLE, std::shared_ptr<TPort>> GPorts;
TSocketTable<std::shared_ptr<TPort>> GSocketPorts;

std::shared_ptr<TPort> FindPort(HANDLE h) {
    std::shared_lock lk(GMapLock);
    auto it = GPorts.find(h);
    return it == GPorts.end() ? nullptr : it->second;
}

std::shared_ptr<TPort> FindSocketPort(SOCKET s) {
    std::shared_lock lk(GMapLock);
    std::shared_ptr<TPort>* port = GSocketPorts.Find(s);
    return port == nullptr ? nullptr : *port;
}

TCompletionPortBackend ChosenBackend() {
    TCompletionPortBackend b = GBackend.load();
    if (b != TCompletionPortBackend::Auto) return b;
    const char* env = std::getenv("JOV_IOCP_BACKEND");
    if (env != nullptr) {
        if (std::strcmp(env, "epoll") == 0) return TCompletionPortBackend::Epoll;
        if (std::strcmp(env, "io_uring") == 0) return TCompletionPortBackend::IoUring;
    }
    return TCompletionPortBackend::Auto;
}

std::shared_ptr<TPort> MakePort() {
    TCompletionPortBackend b = ChosenBackend();
    if (b != TCompletionPortBackend::Epoll) {
        auto p = std::make_shared<TUringPort>();
        if (p->Init()) return p;
    }
    auto p = std::make_shared<TEpollPort>();
    if (p->Init()) return p;
    return nullptr;
}

// An associated socket's port, locked (its wakes paid when this goes), and the socket's state: Sock is
// nullptr, with WSAEINVAL set, when the socket is not on an open port or is closing.
class TOpenSocket {
public:
    explicit TOpenSocket(SOCKET s) : FPort(FindSocketPort(s)) {
        if (FPort == nullptr) {
            SetSocketError(WSAEINVAL_);
            return;
        }
        FLock = std::unique_lock(FPort->M);
        FNotify.emplace(*FPort, FLock);
        std::unique_ptr<TSocketState>* found = FPort->Sockets.Find(s);
        if (FPort->Closed || found == nullptr || (*found)->Closing) {
            SetSocketError(WSAEINVAL_);
            return;
        }
        Sock = found->get();
    }
    TPort* operator->() const { return FPort.get(); }
    std::unique_lock<std::mutex>& Lock() { return FLock; }

    TSocketState* Sock = nullptr;

private:
    std::shared_ptr<TPort> FPort;
    std::unique_lock<std::mutex> FLock;
    // Last, so that it goes first: it lets go of the lock.
    std::optional<TNotifyAfter> FNotify;
};

int StartOp(SOCKET s, TOpKind kind, char* buf, uint32_t len, LPOVERLAPPED ov, bool takeWaiting = false) {
    if (ov == nullptr) {
        SetSocketError(WSAEOPNOTSUPP_);
        return -1;
    }
    TOpenSocket port(s);
    if (port.Sock == nullptr) return -1;
    TSocketState* sock = port.Sock;
    std::unique_lock<std::mutex>& lk = port.Lock();
    if (kind == TOpKind::RecvPooled && !port->MakePool()) {
        SetSocketError(ErrnoToError(ENOMEM));
        return -1;
    }
    ov->Internal = ERROR_IO_PENDING;
    ov->InternalHigh = 0;
    if (kind == TOpKind::RecvPooled) {
        ov->Pointer = nullptr;
        ov->PooledLength = 0;
    }
    TOp* op = new TOp{ov, sock, buf, len, 0, kind};
    op->TakeWaiting = takeWaiting;
    DWORD e;
    if (kind == TOpKind::Send) {
        sock->Sends.push_back(op);
        e = port->StartSend(lk, op);
        if (e != 0) {
            sock->Sends.pop_back();
            delete op;
        }
    } else {
        sock->Recvs.push_back(op);
        e = port->StartRecv(lk, op);
        if (e != 0) {
            sock->Recvs.pop_back();
            delete op;
        }
    }
    if (e != 0) {
        SetSocketError(e);
        return -1;
    }
    SetSocketError(WSA_IO_PENDING);
    return -1;
}

} // namespace

DWORD GetLastError() {
    return GLastError;
}
void SetLastError(DWORD error) {
    SetError(error);
}

void SetCompletionPortBackend(TCompletionPortBackend backend) {
    GBackend.store(backend);
}
TCompletionPortBackend CompletionPortBackend() {
    return GBackend.load();
}

TCompletionPortBackend CompletionPortBackendOf(HANDLE port) {
    auto p = FindPort(port);
    return p == nullptr ? TCompletionPortBackend::Auto : p->Kind();
}

const char* CompletionPortBackendName(TCompletionPortBackend backend) {
    switch (backend) {
    case TCompletionPortBackend::IoUring:
        return "io_uring";
    case TCompletionPortBackend::Epoll:
        return "epoll";
    default:
        return "auto";
    }
}

void SetCompletionPortPool(uint32_t count, uint32_t size) {
    if (count == 0 || count > 32768 || (count & (count - 1)) != 0 || size == 0) return;
    GPoolCount.store(count);
    GPoolSize.store(size);
}

void SetCompletionPortQuietSpell(uint32_t ms) {
    if (ms == 0 || ms > 3600000) return;
    GQuietMs.store(ms);
}

HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                              DWORD /*NumberOfConcurrentThreads*/) {
    if (FileHandle == INVALID_HANDLE_VALUE) {
        if (ExistingCompletionPort != nullptr) {
            SetError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        std::shared_ptr<TPort> p = MakePort();
        if (p == nullptr) {
            SetError(ErrnoToError(errno));
            return nullptr;
        }
        HANDLE h = p.get();
        std::unique_lock lk(GMapLock);
        GPorts.emplace(h, std::move(p));
        return h;
    }
    auto s = static_cast<SOCKET>(reinterpret_cast<intptr_t>(FileHandle));
    std::shared_ptr<TPort> port = FindPort(ExistingCompletionPort);
    if (port == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (s < 0) {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    {
        std::unique_lock g(GMapLock);
        if (GSocketPorts.Contains(s)) {
            SetError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        GSocketPorts.Put(s, port);
    }
    DWORD e = 0;
    {
        std::unique_lock lk(port->M);
        TNotifyAfter notify(*port, lk);
        if (port->Closed) {
            e = ERROR_INVALID_HANDLE;
        } else {
            auto st = std::make_unique<TSocketState>();
            st->S = s;
            st->Key = CompletionKey;
            e = port->Associate(st.get());
            if (e == 0) port->Sockets.Put(s, std::move(st));
        }
    }
    if (e != 0) {
        std::unique_lock g(GMapLock);
        GSocketPorts.Erase(s);
        SetError(e);
        return nullptr;
    }
    return ExistingCompletionPort;
}

namespace {

// Runs AWork under the lock of an open port (waiters owed a wake are woken after it): TRUE, or FALSE with
// ERROR_INVALID_HANDLE when the handle is not an open port.
template <class TWork> BOOL WithOpenPort(HANDLE APortHandle, TWork&& AWork) {
    std::shared_ptr<TPort> port = FindPort(APortHandle);
    if (port == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
        return CompletionPortFALSE;
    }
    std::unique_lock lk(port->M);
    TNotifyAfter notify(*port, lk);
    if (port->Closed) {
        SetError(ERROR_INVALID_HANDLE);
        return CompletionPortFALSE;
    }
    AWork(*port, lk);
    return CompletionPortTRUE;
}

// Takes up to AMax packets (at least one) from the port, waiting up to AMilliseconds; 0 when nothing came,
// with the last error set. With AInterrupt: only as the thread in the kernel, and no posted packets
// (GetQueuedCompletionStatusExAsHolder).
ULONG TakePackets(HANDLE CompletionPort, TPacket* AOut, ULONG AMax, DWORD AMilliseconds,
                  const std::atomic<uint32_t>* AInterrupt = nullptr) {
    std::shared_ptr<TPort> port = FindPort(CompletionPort);
    if (port == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    using Clock = std::chrono::steady_clock;
    const bool infinite = AMilliseconds == INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : AMilliseconds);
    std::unique_lock lk(port->M);
    TNotifyAfter notify(*port, lk);
    // Looks of this waiter, as the standby, that found the kernel wait free but reserved (ReservePortHolder).
    int freeLooks = 0;
    for (;;) {
        if (port->Closed) {
            SetError(ERROR_ABANDONED_WAIT_0);
            return 0;
        }
        if (!port->Ready.empty()) {
            ULONG n = ULONG(std::min<size_t>(AMax, port->Ready.size()));
            if (AInterrupt != nullptr) {
                // Posted packets are for the port's other waiters (a stop packet among them).
                ULONG own = 0;
                while (own < n && port->Ready[own].Sock != nullptr)
                    ++own;
                n = own;
                if (n == 0) {
                    SetError(ERROR_BUSY);
                    return 0;
                }
            }
            for (ULONG i = 0; i < n; ++i) {
                AOut[i] = port->Ready.front();
                port->Ready.pop_front();
                if (AOut[i].Sock != nullptr) --AOut[i].Sock->Queued;
            }
            // More packets, or no thread left in the kernel: one more waiter gets to work.
            if (port->CVWaiters > port->NotifyPending &&
                (!port->Ready.empty() ||
                 (!port->OwnThread && !port->ReaperActive && !port->StandbyTakesOver)))
                ++port->NotifyPending;
            return n;
        }
        if (AInterrupt != nullptr && AInterrupt->load() != 0) break;
        int remaining = -1;
        if (!infinite) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            remaining = left > 0 ? int(std::min<long long>(left, 1 << 30)) : 0;
        }
        // The kernel wait is left to the reserved thread while it is awake, unless it stayed away for two
        // looks of the standby (so only where a standby looks: elsewhere nobody would take it over).
        const bool reserved = AInterrupt == nullptr && port->HolderAwake != nullptr &&
                              port->StandbyTakesOver && port->HolderAwake->load() && freeLooks < 2;
        if (!port->OwnThread && !port->ReaperActive && !reserved) {
            port->ReaperActive = true;
            port->KernelWait(lk, remaining);
            port->ReaperActive = false;
            // This thread takes what came; another waiter is woken only for packets it leaves.
            if (port->CVWaiters > port->NotifyPending &&
                (port->Ready.size() > AMax || (port->Ready.empty() && !port->StandbyTakesOver)))
                ++port->NotifyPending;
            if (!port->Ready.empty() || port->Closed) continue;
            if (AInterrupt != nullptr && AInterrupt->load() != 0) break;
            if (remaining == 0) break;
            continue;
        }
        if (AInterrupt != nullptr) {
            SetError(ERROR_BUSY);
            return 0;
        }
        if (remaining == 0) break;
        // Wakes still owed go out before this thread sleeps (under the lock: slower, never lost).
        port->Notify(port->TakeNotifies());
        port->PayKick();
        ++port->CVWaiters;
        if (port->StandbyTakesOver && !port->StandbyWaiting) {
            port->StandbyWaiting = true;
            Clock::time_point until = Clock::now() + std::chrono::milliseconds(port->StandbyMs);
            if (!infinite && deadline < until) until = deadline;
            const bool timedOut = port->CV.wait_until(lk, until) == std::cv_status::timeout;
            port->StandbyWaiting = false;
            if (timedOut && !port->ReaperActive && port->HolderAwake != nullptr && port->HolderAwake->load())
                ++freeLooks;
            else
                freeLooks = 0;
            // Backs off while the ring is held; quick again once it had to take over.
            port->StandbyMs = port->ReaperActive ? std::min(port->StandbyMs * 2, 64) : 1;
            // Another sleeper becomes the standby (only when this one leaves the waiting for good).
            if (port->CVWaiters > 1 && (!port->Ready.empty() || !port->ReaperActive)) port->CV.notify_one();
        } else if (infinite) {
            port->CV.wait(lk);
        } else {
            port->CV.wait_until(lk, deadline);
        }
        --port->CVWaiters;
    }
    SetError(WAIT_TIMEOUT);
    return 0;
}

// GetQueuedCompletionStatusEx with AValid the caller's own check of its arguments; TakePackets decides the
// rest (AInterrupt: as the holder).
BOOL TakeEntries(HANDLE CompletionPort, LPOVERLAPPED_ENTRY AEntries, ULONG ACount, ULONG* ARemoved,
                 DWORD AMilliseconds, bool AValid, const std::atomic<uint32_t>* AInterrupt) {
    if (ARemoved != nullptr) *ARemoved = 0;
    if (!AValid || AEntries == nullptr || ACount == 0 || ARemoved == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return CompletionPortFALSE;
    }
    TPacket packets[64];
    const ULONG n =
        TakePackets(CompletionPort, packets, std::min<ULONG>(ACount, 64), AMilliseconds, AInterrupt);
    if (n == 0) return CompletionPortFALSE;
    for (ULONG i = 0; i < n; ++i) {
        OVERLAPPED_ENTRY& e = AEntries[i];
        e.lpCompletionKey = packets[i].Key;
        e.lpOverlapped = packets[i].Ov;
        e.Internal = packets[i].Error;
        e.dwNumberOfBytesTransferred = packets[i].Bytes;
    }
    *ARemoved = n;
    SetError(0);
    return CompletionPortTRUE;
}

} // namespace

BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, DWORD* lpNumberOfBytesTransferred,
                               ULONG_PTR* lpCompletionKey, LPOVERLAPPED* lpOverlapped, DWORD dwMilliseconds) {
    if (lpOverlapped != nullptr) *lpOverlapped = nullptr;
    TPacket p{};
    if (TakePackets(CompletionPort, &p, 1, dwMilliseconds) == 0) return CompletionPortFALSE;
    if (lpNumberOfBytesTransferred != nullptr) *lpNumberOfBytesTransferred = p.Bytes;
    if (lpCompletionKey != nullptr) *lpCompletionKey = p.Key;
    if (lpOverlapped != nullptr) *lpOverlapped = p.Ov;
    SetError(p.Error);
    return p.Error == 0 ? CompletionPortTRUE : CompletionPortFALSE;
}

BOOL GetQueuedCompletionStatusEx(HANDLE CompletionPort, LPOVERLAPPED_ENTRY lpCompletionPortEntries,
                                 ULONG ulCount, ULONG* ulNumEntriesRemoved, DWORD dwMilliseconds,
                                 BOOL fAlertable) {
    return TakeEntries(CompletionPort, lpCompletionPortEntries, ulCount, ulNumEntriesRemoved, dwMilliseconds,
                       fAlertable == CompletionPortFALSE, nullptr);
}

BOOL GetQueuedCompletionStatusExAsHolder(HANDLE CompletionPort, LPOVERLAPPED_ENTRY lpCompletionPortEntries,
                                         ULONG ulCount, ULONG* ulNumEntriesRemoved, DWORD dwMilliseconds,
                                         const std::atomic<uint32_t>& AInterrupt) {
    return TakeEntries(CompletionPort, lpCompletionPortEntries, ulCount, ulNumEntriesRemoved, dwMilliseconds,
                       true, &AInterrupt);
}

BOOL InterruptPortHolder(HANDLE CompletionPort) {
    return WithOpenPort(CompletionPort,
                        [](TPort& APort, std::unique_lock<std::mutex>& ALock) { APort.Interrupt(ALock); });
}

BOOL ReservePortHolder(HANDLE CompletionPort, const std::atomic<bool>* AAwake) {
    return WithOpenPort(CompletionPort, [AAwake](TPort& APort, std::unique_lock<std::mutex>&) {
        APort.HolderAwake = AAwake;
        // Waiters that left the kernel wait to it look again.
        if (AAwake == nullptr) APort.CV.notify_all();
    });
}

BOOL EnableWaitersOnRing(HANDLE CompletionPort) {
    return WithOpenPort(CompletionPort, [](TPort& APort, std::unique_lock<std::mutex>& ALock) {
        if (auto* uring = dynamic_cast<TUringPort*>(&APort))
            uring->EnableWaiters(ALock);
        else
            APort.StandbyTakesOver = true;
    });
}

void HoldPortWakes(bool AHold) {
    if (!AHold) FlushHeldPortWakes();
    GHoldWakes = AHold;
}

void FlushHeldPortWakes() {
    if (GHeldWakes.empty()) return;
    std::vector<std::weak_ptr<TPort>> held;
    held.swap(GHeldWakes);
    for (const std::weak_ptr<TPort>& w : held) {
        std::shared_ptr<TPort> port = w.lock();
        if (port == nullptr) continue;
        bool wake;
        {
            std::lock_guard lk(port->M);
            wake = port->TakeHeldWake();
        }
        if (wake) port->WakeKernelWaiter();
    }
}

BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped) {
    return WithOpenPort(CompletionPort, [&](TPort& APort, std::unique_lock<std::mutex>& ALock) {
        APort.PushPacket(
            ALock, TPacket{dwCompletionKey, lpOverlapped, dwNumberOfBytesTransferred, 0, -1, false, nullptr});
    });
}

BOOL CloseHandle(HANDLE hObject) {
    std::shared_ptr<TPort> port;
    {
        std::unique_lock g(GMapLock);
        auto it = GPorts.find(hObject);
        if (it == GPorts.end()) {
            SetError(ERROR_INVALID_HANDLE);
            return CompletionPortFALSE;
        }
        port = std::move(it->second);
        GPorts.erase(it);
        GSocketPorts.ForEach([&](SOCKET, std::shared_ptr<TPort>& p) {
            if (p == port) p.reset();
        });
    }
    std::unique_lock lk(port->M);
    TNotifyAfter notify(*port, lk);
    port->Closed = true;
    port->CV.notify_all();
    if (port->ReaperInKernel) port->Wake(lk);
    while (port->ReaperActive) {
        port->PayKick();
        ++port->Drainers;
        port->DrainCV.wait_for(lk, std::chrono::milliseconds(20));
        --port->Drainers;
        if (port->ReaperInKernel) port->Wake(lk);
    }
    std::vector<TSocketState*> socks;
    port->Sockets.ForEach([&](SOCKET, std::unique_ptr<TSocketState>& st) { socks.push_back(st.get()); });
    for (TSocketState* st : socks)
        port->Drain(lk, st);
    for (TSocketState* st : socks)
        port->Disassociate(st);
    port->Sockets.Clear();
    port->Ready.clear();
    lk.unlock();
    if (auto* uring = dynamic_cast<TUringPort*>(port.get())) uring->StopThread();
    lk.lock();
    port->Shutdown();
    return CompletionPortTRUE;
}

int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd,
            DWORD* /*lpFlags*/, LPOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (lpNumberOfBytesRecvd != nullptr) *lpNumberOfBytesRecvd = 0;
    if (lpBuffers == nullptr || dwBufferCount == 0 || lpCompletionRoutine != nullptr) {
        SetSocketError(lpCompletionRoutine != nullptr ? WSAEOPNOTSUPP_ : WSAEINVAL_);
        return -1;
    }
    return StartOp(s, TOpKind::Recv, lpBuffers[0].buf, lpBuffers[0].len, lpOverlapped);
}

int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD /*dwFlags*/,
            LPOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (lpNumberOfBytesSent != nullptr) *lpNumberOfBytesSent = 0;
    if (lpBuffers == nullptr || dwBufferCount == 0 || lpCompletionRoutine != nullptr) {
        SetSocketError(lpCompletionRoutine != nullptr ? WSAEOPNOTSUPP_ : WSAEINVAL_);
        return -1;
    }
    return StartOp(s, TOpKind::Send, lpBuffers[0].buf, lpBuffers[0].len, lpOverlapped);
}

int WSASendCopy(SOCKET s, const char* lpBuffer, DWORD dwLength) {
    if (lpBuffer == nullptr && dwLength > 0) {
        SetSocketError(WSAEINVAL_);
        return -1;
    }
    TOpenSocket port(s);
    if (port.Sock == nullptr) return -1;
    TSocketState* sock = port.Sock;
    std::unique_lock<std::mutex>& lk = port.Lock();
    if (sock->SendFailed) {
        SetSocketError(WSAECONNABORTED_);
        return -1;
    }
    if (sock->Sends.size() >= kMaxCopiedSends) {
        SetSocketError(WSAEWOULDBLOCK_);
        return -1;
    }
    if (dwLength == 0) {
        SetSocketError(0);
        return 0;
    }
    if (!sock->Sends.empty()) {
        // Bytes written in a row (a head, then its body) join the copy still waiting: one send for them,
        // and one that goes in whole even when the socket is closed right after.
        TOp* last = sock->Sends.back();
        if (last->Owned && last->Len + uint64_t(dwLength) <= kCopiedSendJoin && port->MayGrowCopy(last)) {
            const uint64_t room = CopyRoom(last->Len);
            if (last->Len + uint64_t(dwLength) > room) {
                char* grown = new char[CopyRoom(last->Len + dwLength)];
                std::memcpy(grown, last->Buf, last->Len);
                delete[] last->Buf;
                last->Buf = grown;
            }
            std::memcpy(last->Buf + last->Len, lpBuffer, dwLength);
            last->Len += dwLength;
            port->CopyGrew(last);
            SetSocketError(0);
            return 0;
        }
    }
    auto* op = new TOp{nullptr, sock, new char[CopyRoom(dwLength)], dwLength, 0, TOpKind::Send};
    op->Owned = true;
    std::memcpy(op->Buf, lpBuffer, dwLength);
    sock->Sends.push_back(op);
    const DWORD e = port->StartSend(lk, op);
    if (e != 0) {
        sock->Sends.pop_back();
        delete op;
        SetSocketError(e);
        return -1;
    }
    SetSocketError(0);
    return 0;
}

DWORD SendsOnPort(SOCKET s) {
    std::shared_ptr<TPort> port = FindSocketPort(s);
    if (port == nullptr) return 0;
    std::unique_lock lk(port->M);
    std::unique_ptr<TSocketState>* found = port->Sockets.Find(s);
    return found == nullptr ? 0 : DWORD((*found)->Sends.size());
}

int WSARecvPooled(SOCKET s, LPOVERLAPPED lpOverlapped, BOOL fTakeWaiting) {
    return StartOp(s, TOpKind::RecvPooled, nullptr, 0, lpOverlapped, fTakeWaiting != CompletionPortFALSE);
}

BOOL GetPooledBuffer(LPOVERLAPPED lpOverlapped, WSABUF* lpBuffer) {
    if (lpOverlapped == nullptr || lpOverlapped->Pointer == nullptr || lpOverlapped->InternalHigh == 0) {
        SetError(ERROR_NOT_FOUND);
        return CompletionPortFALSE;
    }
    if (lpBuffer != nullptr) {
        lpBuffer->buf = static_cast<char*>(lpOverlapped->Pointer);
        lpBuffer->len = std::min(lpOverlapped->PooledLength, static_cast<DWORD>(lpOverlapped->InternalHigh));
    }
    return CompletionPortTRUE;
}

DWORD GetPooledBuffers(HANDLE CompletionPort, LPOVERLAPPED lpOverlapped, DWORD dwFirst, LPWSABUF lpBuffers,
                       DWORD dwCount) {
    if (lpOverlapped == nullptr || lpOverlapped->Pointer == nullptr || lpOverlapped->InternalHigh == 0 ||
        lpBuffers == nullptr)
        return 0;
    std::shared_ptr<TPort> port = FindPort(CompletionPort);
    if (port == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::unique_lock lk(port->M);
    if (port->Closed || !port->OwnsPooled(static_cast<const char*>(lpOverlapped->Pointer))) return 0;
    return port->PooledParts(lpOverlapped, dwFirst, lpBuffers, dwCount);
}

BOOL ReleasePooledBuffer(HANDLE CompletionPort, LPOVERLAPPED lpOverlapped) {
    std::shared_ptr<TPort> port = FindPort(CompletionPort);
    if (port == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
        return CompletionPortFALSE;
    }
    if (lpOverlapped == nullptr || lpOverlapped->Pointer == nullptr) {
        SetError(ERROR_NOT_FOUND);
        return CompletionPortFALSE;
    }
    std::unique_lock lk(port->M);
    TNotifyAfter notify(*port, lk);
    char* buf = static_cast<char*>(lpOverlapped->Pointer);
    if (port->Closed || !port->OwnsPooled(buf)) {
        SetError(ERROR_INVALID_PARAMETER);
        return CompletionPortFALSE;
    }
    lpOverlapped->Pointer = nullptr;
    port->GiveBack(lk, buf);
    return CompletionPortTRUE;
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    auto s = static_cast<SOCKET>(reinterpret_cast<intptr_t>(hFile));
    std::shared_ptr<TPort> port = FindSocketPort(s);
    if (port == nullptr) {
        SetError(ERROR_NOT_FOUND);
        return CompletionPortFALSE;
    }
    std::unique_lock lk(port->M);
    TNotifyAfter notify(*port, lk);
    std::unique_ptr<TSocketState>* state = port->Sockets.Find(s);
    if (state == nullptr) {
        SetError(ERROR_NOT_FOUND);
        return CompletionPortFALSE;
    }
    TSocketState* sock = state->get();
    std::vector<TOp*> ops;
    for (TOp* op : sock->Recvs)
        if (lpOverlapped == nullptr || op->Ov == lpOverlapped) ops.push_back(op);
    for (TOp* op : sock->Sends)
        if (lpOverlapped == nullptr || op->Ov == lpOverlapped) ops.push_back(op);
    const int found = port->CancelOps(lk, ops);
    if (found == 0) {
        SetError(ERROR_NOT_FOUND);
        return CompletionPortFALSE;
    }
    port->Flush(lk);
    return CompletionPortTRUE;
}

BOOL DisassociateSocket(SOCKET s) {
    std::shared_ptr<TPort> port = FindSocketPort(s);
    if (port == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return CompletionPortFALSE;
    }
    {
        std::unique_lock lk(port->M);
        TNotifyAfter notify(*port, lk);
        std::unique_ptr<TSocketState>* found = port->Sockets.Find(s);
        if (found != nullptr && !(*found)->Closing) {
            TSocketState* sock = found->get();
            port->Drain(lk, sock);
            port->Disassociate(sock);
            port->Sockets.Erase(s);
        }
    }
    std::unique_lock g(GMapLock);
    std::shared_ptr<TPort>* owner = GSocketPorts.Find(s);
    if (owner != nullptr && *owner == port) owner->reset();
    return CompletionPortTRUE;
}

int CloseSocketOnPort(SOCKET s) {
    DisassociateSocket(s);
    if (::close(s) != 0) {
        SetSocketError(ErrnoToError(errno));
        return -1;
    }
    return 0;
}

} // namespace jov::win
