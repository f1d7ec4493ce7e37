// The completion port over loopback sockets, on each back-end.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <liburing.h>

#include "IOCompletionPort.h"

using namespace jov::win;

namespace {

// The port's own quiet spell, restored after a test's port was made with another.
constexpr uint32_t kDefaultQuietMs = 10000;

// A listening socket on 127.0.0.1 and connected pairs made through it.
class TLoopback {
public:
    TLoopback() {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(FListener, 1024) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &len);
        FAddr = a;
    }
    ~TLoopback() { ::close(FListener); }

    // {client, server}
    std::pair<int, int> Pair() {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c < 0) throw std::runtime_error("socket");
        if (::connect(c, reinterpret_cast<const sockaddr*>(&FAddr), sizeof FAddr) != 0)
            throw std::runtime_error("connect");
        int s = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) throw std::runtime_error("accept");
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return {c, s};
    }

private:
    int FListener = -1;
    sockaddr_in FAddr{};
};

void SendAll(int fd, const void* data, size_t n) {
    auto p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) throw std::runtime_error("send");
        p += r;
        n -= size_t(r);
    }
}

std::string RecvSome(int fd, size_t max, int timeoutMs = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return {};
    std::string s(max, '\0');
    ssize_t r = ::recv(fd, s.data(), max, 0);
    s.resize(r > 0 ? size_t(r) : 0);
    return s;
}

struct TCompletion {
    BOOL Ok = 0;
    DWORD Bytes = 0;
    ULONG_PTR Key = 0;
    LPOVERLAPPED Ov = nullptr;
    DWORD Error = 0;
};

TCompletion Wait(HANDLE port, DWORD ms = 5000) {
    TCompletion c;
    c.Ok = GetQueuedCompletionStatus(port, &c.Bytes, &c.Key, &c.Ov, ms);
    c.Error = GetLastError();
    return c;
}

// The shared buffers of a completed pooled receive, in order (empty when it holds none), taken from the
// port ABatch at a time.
std::vector<WSABUF> PooledParts(HANDLE port, LPOVERLAPPED ov, DWORD ABatch = 4) {
    std::vector<WSABUF> parts;
    WSABUF first;
    if (!GetPooledBuffer(ov, &first)) return parts;
    parts.push_back(first);
    WSABUF more[8];
    for (DWORD next = 1;;) {
        const DWORD n = GetPooledBuffers(port, ov, next, more, ABatch);
        parts.insert(parts.end(), more, more + n);
        if (n < ABatch) break;
        next += n;
    }
    return parts;
}

// A byte of a long pattern, so that reordered or lost chunks show.
inline char PatternAt(uint64_t i) {
    return char((i * 2654435761u) >> 13);
}

// Whether the page holding p is resident (a shared buffer whose pages the port gave back reads as not).
bool PageResident(const void* p) {
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    unsigned char v = 0;
    void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) / page * page);
    return ::mincore(start, 1, &v) == 0 && (v & 1) != 0;
}

size_t ResidentCount(const std::vector<const char*>& bufs) {
    size_t n = 0;
    for (const char* b : bufs)
        n += PageResident(b);
    return n;
}

// Connections with a pooled receive always posted on each (a record of its own for each receive, so that
// completed ones can hold their buffers while the next receive waits).
struct TPooledBurst {
    std::vector<std::pair<int, int>> Pairs;
    std::deque<OVERLAPPED> Records;
    std::vector<size_t> Sent, Received;
    bool TakeWaiting = false;
};

// A byte of connection conn's stream: each connection's differs, so that bytes delivered to the wrong one
// show too.
inline char BurstByte(int conn, size_t at) {
    return char((at * 13 + size_t(conn) * 101 + at / 509) & 0xff);
}

// A back-end, and whether the waiters run the ring themselves (io_uring only).
struct TPortMode {
    TCompletionPortBackend Backend;
    bool Waiters;
};

class CompletionPortTest : public ::testing::TestWithParam<TPortMode> {
protected:
    void SetUp() override {
        SetCompletionPortBackend(GetParam().Backend);
        Port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_NE(Port, nullptr);
        ASSERT_EQ(CompletionPortBackendOf(Port), GetParam().Backend);
        if (GetParam().Waiters) {
            ASSERT_TRUE(EnableWaitersOnRing(Port));
        }
    }
    void TearDown() override {
        if (Port != nullptr) {
            EXPECT_TRUE(CloseHandle(Port));
        }
        for (int fd : Fds)
            ::close(fd);
        SetCompletionPortBackend(TCompletionPortBackend::Auto);
    }
    std::pair<int, int> Pair() {
        auto p = Net.Pair();
        Fds.push_back(p.first);
        Fds.push_back(p.second);
        return p;
    }
    void Associate(int s, ULONG_PTR key, HANDLE port = nullptr) {
        ASSERT_EQ(CreateIoCompletionPort(SocketHandle(s), port ? port : Port, key, 0), port ? port : Port);
    }
    void Recv(int s, WSABUF& buf, OVERLAPPED& ov) {
        DWORD flags = 0;
        ASSERT_EQ(WSARecv(s, &buf, 1, nullptr, &flags, &ov, nullptr), -1);
        ASSERT_EQ(GetLastError(), DWORD(WSA_IO_PENDING));
    }
    void Send(int s, WSABUF& buf, OVERLAPPED& ov) {
        ASSERT_EQ(WSASend(s, &buf, 1, nullptr, 0, &ov, nullptr), -1);
        ASSERT_EQ(GetLastError(), DWORD(WSA_IO_PENDING));
    }
    // Replaces the fixture's port by one whose pool has count buffers of size bytes, in the same mode;
    // later ports get the default pool again.
    // The port made here gives back the pages of its free buffers after a quiet spell of a second (the
    // tests of it wait seconds, not tens of them) unless quietMs says otherwise.
    void ReopenPortWithPool(uint32_t count, uint32_t size, uint32_t quietMs = 1000) {
        CloseHandle(Port);
        SetCompletionPortPool(count, size);
        SetCompletionPortQuietSpell(quietMs);
        Port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        SetCompletionPortPool(1024, 16384);
        SetCompletionPortQuietSpell(kDefaultQuietMs);
        ASSERT_NE(Port, nullptr);
        if (GetParam().Waiters) {
            ASSERT_TRUE(EnableWaitersOnRing(Port));
        }
    }
    void PoolPressureFromSeveralThreads();

    void PostBurstRecv(TPooledBurst& b, int i) {
        b.Records.emplace_back();
        ASSERT_EQ(WSARecvPooled(b.Pairs[size_t(i)].second, &b.Records.back(),
                                b.TakeWaiting ? CompletionPortTRUE : CompletionPortFALSE),
                  -1);
        ASSERT_EQ(GetLastError(), DWORD(WSA_IO_PENDING));
    }
    void OpenBurst(TPooledBurst& b, int conns, bool takeWaiting) {
        b.TakeWaiting = takeWaiting;
        b.Sent.assign(size_t(conns), 0);
        b.Received.assign(size_t(conns), 0);
        for (int i = 0; i < conns; ++i) {
            b.Pairs.push_back(Pair());
            ASSERT_NO_FATAL_FAILURE(Associate(b.Pairs.back().second, ULONG_PTR(i)));
            ASSERT_NO_FATAL_FAILURE(PostBurstRecv(b, i));
        }
    }
    // Every connection sends the next sizeOf(i) bytes of its stream at once; the completions are taken
    // until all of them came, each checked against the stream and its receive posted again, and their
    // buffers are all held until then (their addresses go to used), so that many are out together. Then
    // they all go back to the port.
    void RunBurst(TPooledBurst& b, const std::function<size_t(int)>& sizeOf, std::vector<const char*>& used) {
        const size_t behind = SendBurst(b, sizeOf);
        ASSERT_NO_FATAL_FAILURE(TakeBurst(b, behind, used));
    }
    // Every connection sends the next sizeOf(i) bytes of its stream; the bytes sent in all.
    size_t SendBurst(TPooledBurst& b, const std::function<size_t(int)>& sizeOf) {
        size_t behind = 0;
        for (int i = 0; i < int(b.Pairs.size()); ++i) {
            const size_t n = sizeOf(i);
            std::string piece(n, '\0');
            for (size_t k = 0; k < n; ++k)
                piece[k] = BurstByte(i, b.Sent[size_t(i)] + k);
            SendAll(b.Pairs[size_t(i)].first, piece.data(), n);
            b.Sent[size_t(i)] += n;
            behind += n;
        }
        return behind;
    }
    // Takes completions until behind bytes came, as RunBurst says.
    void TakeBurst(TPooledBurst& b, size_t behind, std::vector<const char*>& used) {
        const int conns = int(b.Pairs.size());
        std::vector<OVERLAPPED*> held;
        struct TGiveBack {
            HANDLE Port;
            std::vector<OVERLAPPED*>& Held;
            ~TGiveBack() {
                for (OVERLAPPED* ov : Held)
                    EXPECT_TRUE(ReleasePooledBuffer(Port, ov));
            }
        } giveBack{Port, held};
        while (behind > 0) {
            TCompletion r = Wait(Port, 10000);
            ASSERT_TRUE(r.Ok) << r.Error << " with " << behind << " bytes still to come";
            ASSERT_GT(r.Bytes, 0u);
            const int i = int(r.Key);
            ASSERT_TRUE(i >= 0 && i < conns);
            held.push_back(r.Ov);
            const std::vector<WSABUF> parts = PooledParts(Port, r.Ov);
            ASSERT_FALSE(parts.empty());
            size_t total = 0;
            for (const WSABUF& part : parts) {
                used.push_back(part.buf);
                for (uint32_t j = 0; j < part.len; ++j)
                    ASSERT_EQ(part.buf[j], BurstByte(i, b.Received[size_t(i)] + total + j))
                        << "connection " << i << ", byte " << b.Received[size_t(i)] + total + j;
                total += part.len;
            }
            ASSERT_EQ(total, r.Bytes);
            ASSERT_LE(total, behind);
            b.Received[size_t(i)] += total;
            behind -= total;
            ASSERT_NO_FATAL_FAILURE(PostBurstRecv(b, i));
        }
    }
    // On a port with a pool of 2,048 buffers of 4 KiB and the quiet spell quietMs: 300 connections send at
    // once (the buffers their receives took are in used), then the port stays quiet for 1.5 s.
    void BurstThenQuiet(uint32_t quietMs, std::vector<const char*>& used) {
        ASSERT_NO_FATAL_FAILURE(ReopenPortWithPool(2048, 4096, quietMs));
        ASSERT_NO_FATAL_FAILURE(OpenBurst(Burst, 300, false));
        ASSERT_NO_FATAL_FAILURE(RunBurst(
            Burst, [](int i) { return size_t(1000 + i % 7 * 300); }, used));
        ASSERT_GE(std::set<const char*>(used.begin(), used.end()).size(), 250u);
        StayQuiet(1500, true);
    }
    // Leaves the port quiet for about ms while this thread waits on it: as the holder of the kernel wait,
    // in short waits, where a thread can hold it and asHolder asks for it; else in one plain wait.
    void StayQuiet(int ms, bool asHolder) {
        const bool ownThread = GetParam().Backend == TCompletionPortBackend::IoUring && !GetParam().Waiters;
        if (!asHolder || ownThread) {
            TCompletion c = Wait(Port, DWORD(ms));
            EXPECT_EQ(c.Ov, nullptr);
            EXPECT_EQ(c.Error, DWORD(WAIT_TIMEOUT));
            return;
        }
        std::atomic<uint32_t> interrupt{0};
        OVERLAPPED_ENTRY entries[8];
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            ULONG n = 0;
            EXPECT_FALSE(GetQueuedCompletionStatusExAsHolder(Port, entries, 8, &n, 100, interrupt));
            EXPECT_EQ(GetLastError(), DWORD(WAIT_TIMEOUT));
        }
    }

    TLoopback Net;
    HANDLE Port = nullptr;
    std::vector<int> Fds;
    // Its records outlive the port (closed in TearDown), whose receives still use them till then.
    TPooledBurst Burst;
};

TEST_P(CompletionPortTest, ReceiveAndSendComeThroughThePortWithTheirKey) {
    auto [c, s] = Pair();
    Associate(s, 42);
    char data[64];
    WSABUF rb{sizeof data, data};
    OVERLAPPED rov;
    Recv(s, rb, rov);
    SendAll(c, "hello", 5);
    TCompletion r = Wait(Port);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Ov, &rov);
    EXPECT_EQ(r.Key, 42u);
    EXPECT_EQ(r.Bytes, 5u);
    EXPECT_EQ(std::string(data, 5), "hello");
    EXPECT_EQ(rov.InternalHigh, 5u);

    char out[] = "world!";
    WSABUF sb{6, out};
    OVERLAPPED sov;
    Send(s, sb, sov);
    TCompletion w = Wait(Port);
    ASSERT_TRUE(w.Ok) << w.Error;
    EXPECT_EQ(w.Ov, &sov);
    EXPECT_EQ(w.Bytes, 6u);
    EXPECT_EQ(RecvSome(c, 64), "world!");
}

TEST_P(CompletionPortTest, PeerCloseCompletesTheReceiveWithZeroBytes) {
    auto [c, s] = Pair();
    Associate(s, 7);
    char data[16];
    WSABUF rb{sizeof data, data};
    OVERLAPPED rov;
    Recv(s, rb, rov);
    ::shutdown(c, SHUT_WR);
    TCompletion r = Wait(Port);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Ov, &rov);
    EXPECT_EQ(r.Bytes, 0u);
}

TEST_P(CompletionPortTest, ResetByPeerIsAFailedCompletion) {
    auto [c, s] = Pair();
    Associate(s, 7);
    char data[16];
    WSABUF rb{sizeof data, data};
    OVERLAPPED rov;
    Recv(s, rb, rov);
    linger l{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
    Fds.erase(std::find(Fds.begin(), Fds.end(), c));
    TCompletion r = Wait(Port);
    EXPECT_EQ(r.Ov, &rov);
    // A reset (10054) or, when the FIN is seen first, an orderly end.
    if (!r.Ok) {
        EXPECT_EQ(r.Error, 10054u);
    } else {
        EXPECT_EQ(r.Bytes, 0u);
    }
}

TEST_P(CompletionPortTest, WaitTimesOutWithNoPacket) {
    TCompletion r = Wait(Port, 30);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Error, WAIT_TIMEOUT);
    EXPECT_EQ(r.Ov, nullptr);
    r = Wait(Port, 0);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Error, WAIT_TIMEOUT);
}

TEST_P(CompletionPortTest, PostedPacketsComeBackAsPosted) {
    OVERLAPPED ov;
    ASSERT_TRUE(PostQueuedCompletionStatus(Port, 123, 0xF0F0F0F0, &ov));
    ASSERT_TRUE(PostQueuedCompletionStatus(Port, 0, 5, nullptr));
    TCompletion a = Wait(Port);
    ASSERT_TRUE(a.Ok);
    EXPECT_EQ(a.Bytes, 123u);
    EXPECT_EQ(a.Key, 0xF0F0F0F0u);
    EXPECT_EQ(a.Ov, &ov);
    TCompletion b = Wait(Port);
    ASSERT_TRUE(b.Ok);
    EXPECT_EQ(b.Key, 5u);
    EXPECT_EQ(b.Ov, nullptr);
}

// One wait takes what is queued, up to the count asked for; a failed operation is an entry with its error,
// and nothing queued is a time-out, as for the single wait.
TEST_P(CompletionPortTest, WaitExTakesSeveralPacketsInOneCall) {
    auto [c, s] = Pair();
    Associate(s, 77);
    char data[8];
    WSABUF buf{sizeof data, data};
    OVERLAPPED recv, cancelled;
    Recv(s, buf, recv);
    SendAll(c, "abc", 3);
    // The receive's packet first, so the posted ones queue behind it.
    OVERLAPPED_ENTRY first[4];
    ULONG n = 0;
    ASSERT_TRUE(GetQueuedCompletionStatusEx(Port, first, 4, &n, 5000, false));
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(first[0].lpOverlapped, &recv);
    EXPECT_EQ(first[0].lpCompletionKey, 77u);
    EXPECT_EQ(first[0].dwNumberOfBytesTransferred, 3u);
    EXPECT_EQ(first[0].Internal, 0u);
    char more[8];
    WSABUF moreBuf{sizeof more, more};
    Recv(s, moreBuf, cancelled);
    ASSERT_TRUE(CancelIoEx(SocketHandle(s), &cancelled));
    for (DWORD i = 0; i < 5; ++i)
        ASSERT_TRUE(PostQueuedCompletionStatus(Port, i, 1000 + i, nullptr));
    std::vector<OVERLAPPED_ENTRY> got;
    while (got.size() < 6) {
        OVERLAPPED_ENTRY e[4];
        ASSERT_TRUE(GetQueuedCompletionStatusEx(Port, e, 4, &n, 5000, false)) << GetLastError();
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, 4u);
        got.insert(got.end(), e, e + n);
    }
    int posted = 0, aborted = 0;
    for (const auto& e : got) {
        if (e.lpOverlapped == &cancelled) {
            ++aborted;
            EXPECT_EQ(e.Internal, ERROR_OPERATION_ABORTED);
            EXPECT_EQ(e.dwNumberOfBytesTransferred, 0u);
        } else {
            EXPECT_EQ(e.lpOverlapped, nullptr);
            EXPECT_EQ(e.lpCompletionKey, 1000u + e.dwNumberOfBytesTransferred);
            ++posted;
        }
    }
    EXPECT_EQ(posted, 5);
    EXPECT_EQ(aborted, 1);
    OVERLAPPED_ENTRY e[2];
    EXPECT_FALSE(GetQueuedCompletionStatusEx(Port, e, 2, &n, 30, false));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(Port, e, 2, &n, 0, true));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(Port, e, 0, &n, 0, false));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Many receives completing together wake the waiters (no packet is left with a thread asleep) and each
// packet goes to exactly one of them, whichever way they wait.
TEST_P(CompletionPortTest, BatchOfCompletionsReachesSingleAndBatchWaiters) {
    constexpr int kPairs = 64;
    struct TConn {
        int C = -1, S = -1;
        OVERLAPPED Ov;
        char Data[4];
        WSABUF Buf{4, Data};
    };
    std::vector<std::unique_ptr<TConn>> conns;
    for (int i = 0; i < kPairs; ++i) {
        auto c = std::make_unique<TConn>();
        std::tie(c->C, c->S) = Pair();
        Associate(c->S, ULONG_PTR(i));
        conns.push_back(std::move(c));
    }
    std::atomic<int> taken{0}, ended{0};
    std::vector<std::atomic<int>> seen(kPairs);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            struct TEnd {
                std::atomic<int>& N;
                ~TEnd() { ++N; }
            } end{ended};
            for (;;) {
                if (t % 2 == 0) {
                    TCompletion r = Wait(Port, INFINITE);
                    if (r.Key == 0xF0F0F0F0 || r.Ov == nullptr) return;
                    ++seen[r.Key];
                    ++taken;
                } else {
                    OVERLAPPED_ENTRY e[8];
                    ULONG n = 0;
                    if (!GetQueuedCompletionStatusEx(Port, e, 8, &n, INFINITE, false)) return;
                    for (ULONG i = 0; i < n; ++i) {
                        if (e[i].lpCompletionKey == 0xF0F0F0F0) return;
                        ++seen[e[i].lpCompletionKey];
                        ++taken;
                    }
                }
            }
        });
    for (int round = 0; round < 20; ++round) {
        const int before = taken.load();
        for (auto& c : conns)
            Recv(c->S, c->Buf, c->Ov);
        // All at once, so they complete in batches.
        for (auto& c : conns)
            SendAll(c->C, "q", 1);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (taken.load() < before + kPairs && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(taken.load(), before + kPairs) << "round " << round;
    }
    // A batch waiter may take several quits at once: post until every thread has ended.
    while (ended.load() < 4) {
        PostQueuedCompletionStatus(Port, 0, 0xF0F0F0F0, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kPairs; ++i)
        EXPECT_EQ(seen[i].load(), 20) << i;
}

TEST_P(CompletionPortTest, CallsOnAStrangerFailWithTheirErrors) {
    auto [c, s] = Pair();
    char data[16];
    WSABUF rb{sizeof data, data};
    OVERLAPPED rov;
    DWORD flags = 0;
    EXPECT_EQ(WSARecv(s, &rb, 1, nullptr, &flags, &rov, nullptr), -1);
    EXPECT_EQ(GetLastError(), 10022u); // not associated
    Associate(s, 1);
    EXPECT_EQ(CreateIoCompletionPort(SocketHandle(s), Port, 1, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CancelIoEx(SocketHandle(s), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    int bogus = 0;
    HANDLE notAPort = &bogus;
    EXPECT_FALSE(PostQueuedCompletionStatus(notAPort, 0, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(notAPort));
    (void)c;
}

TEST_P(CompletionPortTest, CancelIoExDeliversAbortedReceive) {
    auto [c, s] = Pair();
    Associate(s, 9);
    char data[16];
    WSABUF rb{sizeof data, data};
    OVERLAPPED rov;
    Recv(s, rb, rov);
    ASSERT_TRUE(CancelIoEx(SocketHandle(s), &rov));
    TCompletion r = Wait(Port);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(r.Ov, &rov);
    EXPECT_EQ(r.Key, 9u);
    EXPECT_EQ(r.Bytes, 0u);
    // The cancelled receive took nothing: what the peer sends next is still in the socket.
    SendAll(c, "abc", 3);
    EXPECT_EQ(RecvSome(s, 16), "abc");
}

// Closing a socket with a receive pending and one completed but not yet taken: after the close nothing of
// it comes out of the port, so the records and buffers are freed at once (ASan sees a late write to them).
TEST_P(CompletionPortTest, DisassociateDropsQueuedAndPendingCompletions) {
    auto [c1, s1] = Pair();
    auto [c2, s2] = Pair();
    Associate(s1, 1);
    Associate(s2, 2);
    struct TUnit {
        OVERLAPPED Ov;
        char Data[64];
        WSABUF Buf{64, Data};
    };
    auto done = std::make_unique<TUnit>();
    auto pending = std::make_unique<TUnit>();
    auto other = std::make_unique<TUnit>();
    Recv(s1, done->Buf, done->Ov);
    Recv(s2, other->Buf, other->Ov);
    SendAll(c1, "queued", 6);
    // Let the first receive complete (into the port's queue, not taken).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Recv(s1, pending->Buf, pending->Ov);
    ASSERT_TRUE(DisassociateSocket(s1));
    done.reset();
    pending.reset();
    SendAll(c1, "late", 4);
    SendAll(c2, "other", 5);
    TCompletion r = Wait(Port);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Key, 2u);
    EXPECT_EQ(r.Ov, &other->Ov);
    EXPECT_FALSE(Wait(Port, 50).Ok);
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    // The cancelled receive did not consume the late bytes.
    std::string rest = RecvSome(s1, 64);
    EXPECT_EQ(rest.substr(rest.size() >= 4 ? rest.size() - 4 : 0), "late");
    // The socket may be associated again (here with another key).
    Associate(s1, 3);
}

TEST_P(CompletionPortTest, CloseSocketOnPortClosesAndCancels) {
    auto [c, s] = Pair();
    Associate(s, 1);
    auto data = std::make_unique<char[]>(64);
    WSABUF rb{64, data.get()};
    auto ov = std::make_unique<OVERLAPPED>();
    Recv(s, rb, *ov);
    ASSERT_EQ(CloseSocketOnPort(s), 0);
    Fds.erase(std::find(Fds.begin(), Fds.end(), s));
    ov.reset();
    data.reset();
    EXPECT_FALSE(Wait(Port, 50).Ok);
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    // The peer sees the close.
    EXPECT_EQ(RecvSome(c, 16), "");
}

TEST_P(CompletionPortTest, CloseHandleReleasesWaitingThreadAndSockets) {
    auto [c, s] = Pair();
    Associate(s, 1);
    char data[16];
    WSABUF rb{sizeof data, data};
    OVERLAPPED rov;
    Recv(s, rb, rov);
    std::atomic<DWORD> error{0};
    std::thread waiter([&] {
        TCompletion r = Wait(Port, INFINITE);
        error = r.Ok ? 0 : r.Error;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(CloseHandle(Port));
    Port = nullptr;
    waiter.join();
    EXPECT_TRUE(error == ERROR_ABANDONED_WAIT_0 || error == DWORD(ERROR_INVALID_HANDLE)) << error;
    // The socket stays open and is no longer associated.
    SendAll(c, "x", 1);
    EXPECT_EQ(RecvSome(s, 16), "x");
}

// Several threads wait on one port: every packet is taken exactly once, by whichever thread is free.
TEST_P(CompletionPortTest, SharedPortThreadsTakeEachPacketOnce) {
    constexpr int kThreads = 8;
    constexpr int kPairs = 16;
    constexpr int kRounds = 200;
    struct TConn {
        int C = -1, S = -1;
        OVERLAPPED Ov;
        char Data[8];
        WSABUF Buf{8, Data};
        std::atomic<int> Got{0};
    };
    std::vector<std::unique_ptr<TConn>> conns;
    for (int i = 0; i < kPairs; ++i) {
        auto c = std::make_unique<TConn>();
        std::tie(c->C, c->S) = Pair();
        Associate(c->S, ULONG_PTR(i));
        conns.push_back(std::move(c));
    }
    std::atomic<int> posts{0}, quits{0};
    std::set<std::thread::id> workers;
    std::mutex workersLock;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (;;) {
                // No time-out: a lost wake-up leaves a thread asleep for good, which the quit phase sees.
                TCompletion r = Wait(Port, INFINITE);
                if (r.Ov == nullptr && !r.Ok) {
                    ADD_FAILURE() << "wait failed: " << r.Error;
                    return;
                }
                if (r.Key == 0xF0F0F0F0) {
                    ++quits;
                    return;
                }
                if (r.Key == 1000) {
                    ++posts;
                    continue;
                }
                {
                    std::lock_guard g(workersLock);
                    workers.insert(std::this_thread::get_id());
                }
                TConn& c = *conns[r.Key];
                EXPECT_TRUE(r.Ok);
                EXPECT_EQ(r.Bytes, 1u);
                // Let another thread be the one in the kernel.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (++c.Got < kRounds) {
                    DWORD flags = 0;
                    WSARecv(c.S, &c.Buf, 1, nullptr, &flags, &c.Ov, nullptr);
                }
            }
        });
    }
    for (auto& c : conns)
        Recv(c->S, c->Buf, c->Ov);
    std::thread feeder([&] {
        for (int round = 0; round < kRounds; ++round) {
            for (auto& c : conns) {
                // One byte per posted receive: wait for the previous one to be taken.
                while (c->Got < round)
                    std::this_thread::yield();
                SendAll(c->C, "z", 1);
            }
            PostQueuedCompletionStatus(Port, 0, 1000, nullptr);
        }
    });
    feeder.join();
    for (auto& c : conns)
        while (c->Got < kRounds)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // All quit packets at once, more than the threads waiting in user space: each must reach a thread.
    for (int t = 0; t < kThreads; ++t)
        PostQueuedCompletionStatus(Port, 0, 0xF0F0F0F0, nullptr);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (quits.load() < kThreads && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(quits.load(), kThreads) << "a waiting thread was not woken";
    // Unstick whoever still sleeps, so the test ends either way.
    for (int t = quits.load(); t < kThreads; ++t)
        PostQueuedCompletionStatus(Port, 0, 0xF0F0F0F0, nullptr);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(posts.load(), kRounds);
    for (auto& c : conns)
        EXPECT_EQ(c->Got.load(), kRounds);
    EXPECT_GT(workers.size(), 1u);
}

// One thread serves two ports in turn; each port delivers only its own sockets' packets.
TEST_P(CompletionPortTest, TwoPortsOnOneThread) {
    HANDLE second = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(second, nullptr);
    auto [c1, s1] = Pair();
    auto [c2, s2] = Pair();
    Associate(s1, 1);
    Associate(s2, 2, second);
    char d1[64], d2[64];
    WSABUF b1{64, d1}, b2{64, d2};
    OVERLAPPED o1, o2;
    std::string got1, got2;
    Recv(s1, b1, o1);
    Recv(s2, b2, o2);
    const int kMessages = 500;
    std::thread feeder([&, c1 = c1, c2 = c2] {
        for (int i = 0; i < kMessages; ++i) {
            SendAll(c1, "a", 1);
            SendAll(c2, "b", 1);
        }
    });
    while (got1.size() < kMessages || got2.size() < kMessages) {
        TCompletion r = Wait(Port, 0);
        if (r.Ov != nullptr) {
            ASSERT_TRUE(r.Ok);
            ASSERT_EQ(r.Key, 1u);
            got1.append(d1, r.Bytes);
            ASSERT_GT(r.Bytes, 0u);
            Recv(s1, b1, o1);
        }
        r = Wait(second, 1);
        if (r.Ov != nullptr) {
            ASSERT_TRUE(r.Ok);
            ASSERT_EQ(r.Key, 2u);
            got2.append(d2, r.Bytes);
            ASSERT_GT(r.Bytes, 0u);
            Recv(s2, b2, o2);
        }
    }
    feeder.join();
    EXPECT_EQ(got1, std::string(kMessages, 'a'));
    EXPECT_EQ(got2, std::string(kMessages, 'b'));
    EXPECT_TRUE(CloseHandle(second));
}

// 64 MiB each way through one connection: sends queued several at a time stay in order, and a receive
// loop of 16 KiB reads gets every byte in order.
TEST_P(CompletionPortTest, LargeTransfersArriveWholeAndInOrder) {
    constexpr uint64_t kTotal = 64ull << 20;
    constexpr uint32_t kChunk = 1u << 20;
    constexpr int kInFlight = 4;
    auto [c, s] = Pair();
    Associate(s, 1);
    std::vector<char> out(kTotal);
    for (uint64_t i = 0; i < kTotal; ++i)
        out[i] = PatternAt(i);
    // The peer echoes everything it gets back, so the port sends and receives at the same time.
    std::thread peer([c = c] {
        std::vector<char> buf(1 << 16);
        uint64_t n = 0;
        while (n < kTotal) {
            ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
            if (r <= 0) return;
            SendAll(c, buf.data(), size_t(r));
            n += uint64_t(r);
        }
    });
    std::vector<OVERLAPPED> sendOv(kInFlight);
    std::vector<WSABUF> sendBuf(kInFlight);
    uint64_t queued = 0, sent = 0;
    int inFlight = 0;
    auto queueSend = [&](int slot) {
        sendBuf[slot] = WSABUF{kChunk, out.data() + queued};
        queued += kChunk;
        Send(s, sendBuf[slot], sendOv[slot]);
        ++inFlight;
    };
    for (int i = 0; i < kInFlight; ++i)
        queueSend(i);
    std::vector<char> in(kTotal);
    uint64_t received = 0;
    OVERLAPPED rov;
    WSABUF rb{16384, in.data()};
    Recv(s, rb, rov);
    while (received < kTotal || inFlight > 0) {
        TCompletion r = Wait(Port, 20000);
        ASSERT_NE(r.Ov, nullptr) << "stalled at " << received << " " << sent;
        ASSERT_TRUE(r.Ok) << r.Error;
        if (r.Ov == &rov) {
            ASSERT_GT(r.Bytes, 0u);
            received += r.Bytes;
            if (received < kTotal) {
                rb = WSABUF{uint32_t(std::min<uint64_t>(16384, kTotal - received)), in.data() + received};
                Recv(s, rb, rov);
            }
        } else {
            int slot = int(r.Ov - sendOv.data());
            ASSERT_GE(slot, 0);
            ASSERT_LT(slot, kInFlight);
            EXPECT_EQ(r.Bytes, kChunk);
            sent += r.Bytes;
            --inFlight;
            if (queued < kTotal) queueSend(slot);
        }
    }
    peer.join();
    EXPECT_EQ(sent, kTotal);
    ASSERT_EQ(received, kTotal);
    EXPECT_TRUE(in == out);
}

// Pooled receives: the bytes come in a shared buffer that the caller gives back; with the pool used up,
// a receive waits for a buffer instead of failing.
TEST_P(CompletionPortTest, PooledReceivesShareAndWaitForBuffers) {
    ASSERT_NO_FATAL_FAILURE(ReopenPortWithPool(2, 4096));
    constexpr int kConns = 4;
    std::vector<std::pair<int, int>> pairs;
    std::vector<OVERLAPPED> ovs(kConns);
    for (int i = 0; i < kConns; ++i) {
        pairs.push_back(Pair());
        Associate(pairs[i].second, ULONG_PTR(i));
        ASSERT_EQ(WSARecvPooled(pairs[i].second, &ovs[i]), -1);
        ASSERT_EQ(GetLastError(), DWORD(WSA_IO_PENDING));
    }
    for (int i = 0; i < kConns; ++i)
        SendAll(pairs[i].first, std::to_string(i).c_str(), 1);
    std::vector<TCompletion> got;
    for (int i = 0; i < 2; ++i)
        got.push_back(Wait(Port));
    for (auto& g : got)
        ASSERT_TRUE(g.Ok) << g.Error;
    // Two buffers, both held: the other two receives wait.
    EXPECT_FALSE(Wait(Port, 100).Ok);
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    std::set<ULONG_PTR> keys;
    for (auto& g : got) {
        WSABUF b;
        ASSERT_TRUE(GetPooledBuffer(g.Ov, &b));
        ASSERT_EQ(b.len, 1u);
        EXPECT_EQ(std::string(b.buf, 1), std::to_string(g.Key));
        keys.insert(g.Key);
        ASSERT_TRUE(ReleasePooledBuffer(Port, g.Ov));
        EXPECT_FALSE(GetPooledBuffer(g.Ov, &b));
    }
    for (int i = 0; i < 2; ++i) {
        TCompletion g = Wait(Port);
        ASSERT_TRUE(g.Ok) << g.Error;
        WSABUF b;
        ASSERT_TRUE(GetPooledBuffer(g.Ov, &b));
        EXPECT_EQ(std::string(b.buf, b.len), std::to_string(g.Key));
        keys.insert(g.Key);
        ASSERT_TRUE(ReleasePooledBuffer(Port, g.Ov));
    }
    EXPECT_EQ(keys.size(), size_t(kConns));
    // A pooled receive that sees the peer's close takes no buffer.
    ASSERT_EQ(WSARecvPooled(pairs[0].second, &ovs[0]), -1);
    ::shutdown(pairs[0].first, SHUT_WR);
    TCompletion e = Wait(Port);
    ASSERT_TRUE(e.Ok);
    EXPECT_EQ(e.Bytes, 0u);
    WSABUF b;
    EXPECT_FALSE(GetPooledBuffer(e.Ov, &b));
}

// The kernel can fill several shared buffers in one receive (io_uring's bundles, Linux 6.10).
bool KernelBundlesReceives() {
    io_uring ring{};
    io_uring_params p{};
    if (io_uring_queue_init_params(2, &ring, &p) < 0) return false;
    io_uring_queue_exit(&ring);
    return (p.features & (1U << 14)) != 0; // IORING_FEAT_RECVSEND_BUNDLE
}

// Receives that take what waits beyond one buffer: each completion's buffers, all full but the last,
// hold the stream's next bytes in order, across many more completions than the ring has buffers (so
// its order wraps over and over); a socket closed with such a completion still queued gives all of its
// buffers back, and in the end every buffer of the pool can be held at once again.
TEST_P(CompletionPortTest, PooledReceivesTakingWhatWaitsKeepEveryByteInOrder) {
    constexpr uint32_t kPool = 16, kBuf = 4096;
    ASSERT_NO_FATAL_FAILURE(ReopenPortWithPool(kPool, kBuf));
    constexpr int kConns = int(kPool);
    const std::vector<size_t> sizes{1, kBuf, kBuf + 1, 10000, 3 * kBuf + 5, 20000, 2 * kBuf, 777};
    auto byteAt = [](int conn, size_t at) { return char((at * 7 + size_t(conn) * 31 + at / 251) & 0xff); };
    std::vector<std::pair<int, int>> pairs;
    std::vector<OVERLAPPED> ovs(kConns);
    std::vector<size_t> sent(kConns, 0), received(kConns, 0);
    for (int i = 0; i < kConns; ++i) {
        pairs.push_back(Pair());
        Associate(pairs[i].second, ULONG_PTR(i));
        ASSERT_EQ(WSARecvPooled(pairs[i].second, &ovs[i], CompletionPortTRUE), -1);
    }
    // Sends the next piece of connection i's stream.
    auto sendPiece = [&](int i, size_t n) {
        std::string piece(n, '\0');
        for (size_t k = 0; k < n; ++k)
            piece[k] = byteAt(i, sent[i] + k);
        SendAll(pairs[i].first, piece.data(), n);
        sent[i] += n;
    };
    // Takes one completion, checks its buffers against the stream and posts the next receive.
    int multiPart = 0;
    auto takeOne = [&]() -> bool {
        TCompletion r = Wait(Port, 10000);
        EXPECT_TRUE(r.Ok) << r.Error;
        if (!r.Ok) return false;
        const int i = int(r.Key);
        const std::vector<WSABUF> parts = PooledParts(Port, r.Ov, 3);
        EXPECT_FALSE(parts.empty());
        size_t total = 0;
        for (size_t k = 0; k < parts.size(); ++k) {
            if (k + 1 < parts.size()) {
                EXPECT_EQ(parts[k].len, kBuf) << "part " << k << " of " << parts.size();
            }
            for (uint32_t j = 0; j < parts[k].len; ++j)
                if (parts[k].buf[j] != byteAt(i, received[i] + total + j)) {
                    ADD_FAILURE() << "connection " << i << ": byte " << received[i] + total + j << " differs";
                    return false;
                }
            total += parts[k].len;
        }
        EXPECT_EQ(total, r.Bytes);
        if (parts.size() > 1) ++multiPart;
        received[i] += total;
        EXPECT_TRUE(ReleasePooledBuffer(Port, r.Ov));
        EXPECT_EQ(WSARecvPooled(pairs[i].second, &ovs[i], CompletionPortTRUE), -1);
        return true;
    };
    auto drain = [&](int conns) {
        for (;;) {
            bool behind = false;
            for (int i = 0; i < conns; ++i)
                behind = behind || received[i] < sent[i];
            if (!behind || !takeOne()) return;
        }
    };
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < kConns; ++i)
            sendPiece(i, sizes[size_t(round + i) % sizes.size()]);
        drain(kConns);
        ASSERT_FALSE(HasFailure()) << "round " << round;
    }
    if (GetParam().Backend == TCompletionPortBackend::IoUring && KernelBundlesReceives()) {
        EXPECT_GT(multiPart, 0);
    }
    // The last connection's receive completes with three buffers' worth while nobody takes it; its
    // socket leaves the port with the packet still queued.
    sendPiece(kConns - 1, 3 * kBuf + 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(DisassociateSocket(pairs[kConns - 1].second));
    // Every other connection receives one byte and holds its buffer, and so does a new one in its place:
    // all sixteen buffers at once.
    pairs[kConns - 1] = Pair();
    Associate(pairs[kConns - 1].second, ULONG_PTR(kConns - 1));
    sent[kConns - 1] = received[kConns - 1] = 0;
    ASSERT_EQ(WSARecvPooled(pairs[kConns - 1].second, &ovs[kConns - 1]), -1);
    for (int i = 0; i < kConns; ++i)
        sendPiece(i, 1);
    std::vector<TCompletion> held;
    for (int i = 0; i < kConns; ++i) {
        held.push_back(Wait(Port, 5000));
        ASSERT_TRUE(held.back().Ok) << "buffer " << i << " of " << kConns << ": " << held.back().Error;
        ASSERT_EQ(held.back().Bytes, 1u);
    }
    for (auto& h : held)
        EXPECT_TRUE(ReleasePooledBuffer(Port, h.Ov));
}

// A quiet port keeps to a few of its shared buffers, reused in turn, whatever the size of its pool: one
// receive at a time over a 1,024-buffer pool comes back in a handful of distinct buffers, so only their
// pages are ever touched (handing the kernel every buffer of the pool would cycle through all of them).
TEST_P(CompletionPortTest, PooledReceivesOfAQuietPortReuseFewBuffers) {
    ASSERT_NO_FATAL_FAILURE(ReopenPortWithPool(1024, 4096));
    auto [c, s] = Pair();
    Associate(s, 7);
    std::set<const char*> seen;
    OVERLAPPED ov;
    constexpr int kRounds = 400;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(WSARecvPooled(s, &ov), -1);
        const std::string m = "message " + std::to_string(i);
        SendAll(c, m.data(), m.size());
        TCompletion r = Wait(Port);
        ASSERT_TRUE(r.Ok) << "round " << i << ": " << r.Error;
        WSABUF b;
        ASSERT_TRUE(GetPooledBuffer(r.Ov, &b));
        ASSERT_EQ(std::string(b.buf, b.len), m);
        seen.insert(b.buf);
        ASSERT_TRUE(ReleasePooledBuffer(Port, r.Ov));
    }
    EXPECT_LE(seen.size(), 64u) << "distinct shared buffers over " << kRounds << " receives";
}

// A burst of 300 connections that all send at once holds about as many shared buffers together; once they
// are all back and the port stayed quiet for over a second, the pages of those buffers are given back,
// but for the few that a quiet port keeps (the ring's, or the top of the free stack). The port's waiting
// is done here by the holder of its kernel wait, in waits of 100 ms, where the mode has one.
TEST_P(CompletionPortTest, QuietPortGivesBackThePagesABurstTouched) {
    std::vector<const char*> used;
    ASSERT_NO_FATAL_FAILURE(BurstThenQuiet(1000, used));
    const size_t resident = ResidentCount(used);
    EXPECT_LE(resident, 40u) << "of " << used.size() << " buffers the burst used";
}

// A pause shorter than the quiet spell gives nothing back: a port whose load pauses for a second or two
// keeps the pages of its burst, which the next burst would otherwise fault in again (about 9 us a page on
// a virtual machine). The same burst as above, on a port with the default spell, then 1.5 s of quiet.
TEST_P(CompletionPortTest, PauseShorterThanTheQuietSpellKeepsTheBurstsPages) {
    std::vector<const char*> used;
    ASSERT_NO_FATAL_FAILURE(BurstThenQuiet(kDefaultQuietMs, used));
    EXPECT_EQ(ResidentCount(used), used.size()) << "buffers the burst used";
}

// Receives posted while their data is already there all run at once in the kernel: the ring runs dry and
// is deepened. Messages that come one at a time afterwards take the ring's buffers in turn and go back
// into it, so after a few hundred of them every buffer of the deepened ring is dirty, and the kernel may
// write into any of them at any moment. Once the port was quiet for over a second it takes the ring back
// to its first depth and gives back the pages of the buffers beyond it; every receive stays posted, and
// the bursts that follow come through whole.
TEST_P(CompletionPortTest, QuietPortTakesADeepenedRingBackAndGivesBackItsPages) {
    ASSERT_NO_FATAL_FAILURE(ReopenPortWithPool(2048, 4096));
    TPooledBurst& b = Burst;
    constexpr int kConns = 400;
    b.Sent.assign(kConns, 0);
    b.Received.assign(kConns, 0);
    for (int i = 0; i < kConns; ++i) {
        b.Pairs.push_back(Pair());
        ASSERT_NO_FATAL_FAILURE(Associate(b.Pairs.back().second, ULONG_PTR(i)));
    }
    const size_t behind = SendBurst(b, [](int i) { return size_t(200 + i % 9 * 100); });
    for (int i = 0; i < kConns; ++i)
        ASSERT_NO_FATAL_FAILURE(PostBurstRecv(b, i));
    std::vector<const char*> used;
    ASSERT_NO_FATAL_FAILURE(TakeBurst(b, behind, used));
    used.clear();
    for (int round = 0; round < 600; ++round) {
        const int one = round * 7 % kConns;
        const size_t n =
            SendBurst(b, [&](int i) { return i == one ? size_t(100 + round % 5 * 60) : size_t(0); });
        ASSERT_NO_FATAL_FAILURE(TakeBurst(b, n, used));
    }
    const std::set<const char*> distinct(used.begin(), used.end());
    StayQuiet(1500, true);
    size_t resident = 0;
    for (const char* p : distinct)
        resident += PageResident(p);
    EXPECT_LE(resident, 40u) << "of " << distinct.size() << " buffers the messages used";
    for (int round = 0; round < 2; ++round) {
        std::vector<const char*> again;
        ASSERT_NO_FATAL_FAILURE(RunBurst(
            b, [&](int i) { return size_t(300 + (i * 7 + round) % 13 * 250); }, again));
    }
    for (size_t i = 0; i < b.Sent.size(); ++i)
        EXPECT_EQ(b.Received[i], b.Sent[i]) << "connection " << i;
}

// After the quiet spell, another burst over the same connections takes buffers whose pages were given
// back (they come back as zero pages) and delivers every byte right: several KiB for each connection,
// most of them more than one buffer, by receives that take what is waiting.
TEST_P(CompletionPortTest, BuffersGivenBackHoldWhatArrivesAfterwards) {
    ASSERT_NO_FATAL_FAILURE(ReopenPortWithPool(2048, 4096));
    TPooledBurst& b = Burst;
    ASSERT_NO_FATAL_FAILURE(OpenBurst(b, 300, true));
    std::vector<const char*> first;
    ASSERT_NO_FATAL_FAILURE(RunBurst(
        b, [](int i) { return size_t(700 + i % 5 * 500); }, first));
    StayQuiet(1500, false);
    std::set<const char*> givenBack;
    for (const char* p : first)
        if (!PageResident(p)) givenBack.insert(p);
    ASSERT_GE(givenBack.size(), 200u) << "of " << first.size();
    std::vector<const char*> second;
    ASSERT_NO_FATAL_FAILURE(RunBurst(
        b, [](int i) { return size_t(2000 + (i * 37) % 7 * 1200); }, second));
    size_t reused = 0;
    for (const char* p : second)
        reused += givenBack.count(p);
    EXPECT_GT(reused, 0u) << "buffers given back that the second burst took";
    for (size_t i = 0; i < b.Sent.size(); ++i)
        EXPECT_EQ(b.Received[i], b.Sent[i]) << "connection " << i;
}

// A busy port (bursts with pauses well below the quiet time, receives posted all along) keeps the pages of
// its buffers; a pause of 1.2 s in between gives them back, with every receive still posted, and the
// bursts after it deliver every byte right. Three times over.
TEST_P(CompletionPortTest, BusyPortKeepsItsPagesAndQuietSpellsInBetweenLoseNoByte) {
    ASSERT_NO_FATAL_FAILURE(ReopenPortWithPool(1024, 4096));
    TPooledBurst& b = Burst;
    ASSERT_NO_FATAL_FAILURE(OpenBurst(b, 100, true));
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        std::vector<const char*> cycleUsed;
        for (int round = 0; round < 3; ++round) {
            std::vector<const char*> used;
            ASSERT_NO_FATAL_FAILURE(RunBurst(
                b, [&](int i) { return size_t(300 + (i * 13 + round * 7 + cycle) % 11 * 600); }, used));
            // A short pause: nothing is given back.
            TCompletion c = Wait(Port, 100);
            ASSERT_EQ(c.Ov, nullptr);
            EXPECT_EQ(ResidentCount(used), used.size()) << "round " << round;
            cycleUsed.insert(cycleUsed.end(), used.begin(), used.end());
        }
        StayQuiet(1250, false);
        const std::set<const char*> distinct(cycleUsed.begin(), cycleUsed.end());
        size_t resident = 0;
        for (const char* p : distinct)
            resident += PageResident(p);
        EXPECT_LT(resident, distinct.size()) << "nothing given back in the quiet spell";
    }
    for (size_t i = 0; i < b.Sent.size(); ++i)
        EXPECT_EQ(b.Received[i], b.Sent[i]) << "connection " << i;
}

// Far more connections than shared buffers, all sending at once and again as soon as their message was
// taken: receives that find the pool empty must all complete once buffers come back.
TEST_P(CompletionPortTest, PooledReceivesUnderPoolPressureAllComplete) {
    ASSERT_NO_FATAL_FAILURE(ReopenPortWithPool(16, 4096));
    constexpr int kConns = 1000;
    constexpr int kRounds = 5;
    std::vector<std::pair<int, int>> pairs;
    std::vector<OVERLAPPED> ovs(kConns);
    std::vector<int> got(kConns, 0);
    for (int i = 0; i < kConns; ++i) {
        pairs.push_back(Pair());
        Associate(pairs[i].second, ULONG_PTR(i));
        ASSERT_EQ(WSARecvPooled(pairs[i].second, &ovs[i]), -1);
    }
    for (int i = 0; i < kConns; ++i)
        SendAll(pairs[i].first, "m", 1);
    for (int n = 0; n < kConns * kRounds; ++n) {
        TCompletion r = Wait(Port, 10000);
        ASSERT_TRUE(r.Ok) << "after " << n << " completions: " << r.Error;
        WSABUF b;
        ASSERT_TRUE(GetPooledBuffer(r.Ov, &b));
        ASSERT_EQ(b.len, 1u);
        ASSERT_TRUE(ReleasePooledBuffer(Port, r.Ov));
        const int i = int(r.Key);
        if (++got[i] < kRounds) {
            ASSERT_EQ(WSARecvPooled(pairs[i].second, &ovs[i]), -1);
            SendAll(pairs[i].first, "m", 1);
        }
    }
    for (int g : got)
        EXPECT_EQ(g, kRounds);
}

// The same pressure from several waiting threads at once, with buffers given back on whichever thread
// took the packet while the kernel still hands out others; over a small pool, and over a large one whose
// buffers the kernel is handed a few at a time, more as receives find none.
TEST_P(CompletionPortTest, PooledReceivesUnderPoolPressureFromSeveralThreads) {
    for (const uint32_t pool : {64u, 1024u}) {
        SCOPED_TRACE("pool of " + std::to_string(pool));
        ASSERT_NO_FATAL_FAILURE(ReopenPortWithPool(pool, 4096));
        // The last round's sockets went with its port, or the next round would hold twice the descriptors.
        for (int fd : Fds)
            ::close(fd);
        Fds.clear();
        PoolPressureFromSeveralThreads();
    }
}

void CompletionPortTest::PoolPressureFromSeveralThreads() {
    constexpr int kConns = 3000;
    constexpr int kRounds = 4;
    constexpr int kThreads = 4;
    std::vector<std::pair<int, int>> pairs;
    std::vector<OVERLAPPED> ovs(kConns);
    std::vector<std::atomic<int>> got(kConns);
    for (int i = 0; i < kConns; ++i) {
        pairs.push_back(Pair());
        Associate(pairs[i].second, ULONG_PTR(i));
        ASSERT_EQ(WSARecvPooled(pairs[i].second, &ovs[i]), -1);
    }
    std::atomic<int> total{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            while (total.load() < kConns * kRounds) {
                TCompletion r = Wait(Port, 200);
                if (r.Ov == nullptr) continue;
                WSABUF b;
                if (!r.Ok || !GetPooledBuffer(r.Ov, &b) || b.len != 1 || !ReleasePooledBuffer(Port, r.Ov)) {
                    ++failures;
                    continue;
                }
                const int i = int(r.Key);
                if (++got[i] < kRounds) {
                    WSARecvPooled(pairs[i].second, &ovs[i]);
                    SendAll(pairs[i].first, "m", 1);
                }
                ++total;
            }
        });
    for (int i = 0; i < kConns; ++i)
        SendAll(pairs[i].first, "m", 1);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (total.load() < kConns * kRounds && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int done = total.load();
    if (done < kConns * kRounds) total = kConns * kRounds; // lets the threads end
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(done, kConns * kRounds);
    EXPECT_EQ(failures.load(), 0);
    int short_ = 0;
    for (auto& g : got)
        short_ += g.load() < kRounds;
    EXPECT_EQ(short_, 0) << "connections whose receive never completed";
}

// 10,000 sockets with a receive posted on each (5,000 loopback connections, both ends on the port):
// every one completes once with its own byte, then all close with nothing left behind.
TEST_P(CompletionPortTest, TenThousandSocketsWithPostedReceives) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 12000 && rl.rlim_max >= 12000) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 20000);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 10100) GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
    constexpr int kPairs = 5000;
    struct TEnd {
        int Fd;
        int Peer;
        OVERLAPPED Ov;
        char Data[4];
        WSABUF Buf{4, Data};
        bool Pooled;
    };
    std::vector<TEnd> ends(2 * kPairs);
    for (int i = 0; i < kPairs; ++i) {
        auto [c, s] = Pair();
        ends[2 * i].Fd = c;
        ends[2 * i].Peer = s;
        ends[2 * i + 1].Fd = s;
        ends[2 * i + 1].Peer = c;
    }
    for (size_t i = 0; i < ends.size(); ++i) {
        TEnd& e = ends[i];
        Associate(e.Fd, ULONG_PTR(i));
        // Half of them with pooled receives, which hold no buffer while they wait.
        e.Pooled = (i % 2) == 1;
        if (e.Pooled) {
            ASSERT_EQ(WSARecvPooled(e.Fd, &e.Ov), -1);
            ASSERT_EQ(GetLastError(), DWORD(WSA_IO_PENDING));
        } else {
            Recv(e.Fd, e.Buf, e.Ov);
        }
    }
    for (size_t i = 0; i < ends.size(); ++i) {
        char b = char('A' + i % 26);
        SendAll(ends[i].Peer, &b, 1);
    }
    std::vector<int> seen(ends.size(), 0);
    for (size_t n = 0; n < ends.size(); ++n) {
        TCompletion r = Wait(Port, 20000);
        ASSERT_TRUE(r.Ok) << "after " << n << ": " << r.Error;
        ASSERT_LT(r.Key, ends.size());
        TEnd& e = ends[r.Key];
        ASSERT_EQ(r.Ov, &e.Ov);
        ASSERT_EQ(r.Bytes, 1u);
        char got;
        if (e.Pooled) {
            WSABUF b;
            ASSERT_TRUE(GetPooledBuffer(r.Ov, &b));
            got = b.buf[0];
            ReleasePooledBuffer(Port, r.Ov);
        } else {
            got = e.Data[0];
        }
        EXPECT_EQ(got, char('A' + r.Key % 26));
        ++seen[r.Key];
    }
    for (int s : seen)
        ASSERT_EQ(s, 1);
    // Post again and close them all with the receives pending.
    for (auto& e : ends)
        Recv(e.Fd, e.Buf, e.Ov);
    for (auto& e : ends)
        ASSERT_EQ(CloseSocketOnPort(e.Fd), 0);
    Fds.clear();
    EXPECT_FALSE(Wait(Port, 50).Ok);
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
}

// A receive posted by a thread that has ended still completes (the kernel keeps the requests of a
// finished thread), which the server relies on when its worker threads come and go.
TEST_P(CompletionPortTest, ReceivePostedByAFinishedThreadCompletes) {
    auto [c, s] = Pair();
    Associate(s, 4);
    char data[16];
    WSABUF rb{sizeof data, data};
    OVERLAPPED rov;
    TCompletion r;
    // A thread waits in the kernel first, so the posting thread submits the receive itself.
    std::thread waiter([&] { r = Wait(Port); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread([&, s = s] { Recv(s, rb, rov); }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SendAll(c, "later", 5);
    waiter.join();
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Bytes, 5u);
    EXPECT_EQ(std::string(data, 5), "later");
}

// The engine's pattern: threads parked on the port with no time-out hand each receive to a worker, which
// answers and posts the next receive while they wait. Every answer must come at once, not when some
// waiter's time-out ends.
TEST_P(CompletionPortTest, SharedPortWaitersSeeReceivesPostedWhileTheyWait) {
    constexpr int kWaiters = 4;
    constexpr int kPairs = 8;
    constexpr int kRounds = 150;
    constexpr ULONG_PTR kQuit = 0xF0F0F0F0;
    struct TConn {
        int C = -1, S = -1;
        OVERLAPPED RecvOv, SendOv;
        char Data[16];
        WSABUF Buf{16, Data};
        char Reply[1] = {'r'};
        WSABUF ReplyBuf{1, Reply};
        std::atomic<int> Sent{0};
    };
    std::vector<std::unique_ptr<TConn>> conns;
    for (int i = 0; i < kPairs; ++i) {
        auto c = std::make_unique<TConn>();
        std::tie(c->C, c->S) = Pair();
        Associate(c->S, ULONG_PTR(i));
        conns.push_back(std::move(c));
    }
    std::mutex queueLock;
    std::condition_variable queueCV;
    std::deque<int> queue;
    bool stop = false;
    std::atomic<int> quits{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < kWaiters; ++t) {
        waiters.emplace_back([&, t] {
            for (;;) {
                // Some park for good, some with a long time-out, as an engine's threads do.
                TCompletion r = Wait(Port, t % 2 == 0 ? INFINITE : 60000);
                if (r.Key == kQuit) {
                    ++quits;
                    return;
                }
                if (r.Ov == nullptr) {
                    ADD_FAILURE() << "wait failed: " << r.Error;
                    return;
                }
                EXPECT_TRUE(r.Ok) << r.Error;
                if (r.Ov != &conns[r.Key]->RecvOv) continue; // an answer went out
                WSABUF pooled;
                if (GetPooledBuffer(r.Ov, &pooled)) {
                    EXPECT_EQ(pooled.len, 1u);
                    ReleasePooledBuffer(Port, r.Ov);
                }
                std::lock_guard g(queueLock);
                queue.push_back(int(r.Key));
                queueCV.notify_one();
            }
        });
    }
    // One worker answers and posts the next receive, from a thread that never waits on the port.
    std::thread worker([&] {
        for (;;) {
            int key;
            {
                std::unique_lock g(queueLock);
                queueCV.wait(g, [&] { return stop || !queue.empty(); });
                if (stop) return;
                key = queue.front();
                queue.pop_front();
            }
            TConn& c = *conns[key];
            // Half the connections as the engine does it: a pooled receive and a plain send of the
            // answer; the other half with a receive buffer of their own and an overlapped send.
            if (key % 2 == 0) {
                DWORD flags = 0;
                WSARecv(c.S, &c.Buf, 1, nullptr, &flags, &c.RecvOv, nullptr);
                WSASend(c.S, &c.ReplyBuf, 1, nullptr, 0, &c.SendOv, nullptr);
            } else {
                WSARecvPooled(c.S, &c.RecvOv);
                SendAll(c.S, "r", 1);
            }
        }
    });
    for (int i = 0; i < kPairs; ++i) {
        if (i % 2 == 0)
            Recv(conns[i]->S, conns[i]->Buf, conns[i]->RecvOv);
        else
            ASSERT_EQ(WSARecvPooled(conns[i]->S, &conns[i]->RecvOv), -1);
    }
    // Let every waiter park first (one in the kernel, the others behind it).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int late = 0;
    for (int round = 0; round < kRounds && late == 0; ++round) {
        for (auto& c : conns)
            SendAll(c->C, "q", 1);
        for (auto& c : conns) {
            // Far beyond a loopback round trip; a lost wake-up waits for good.
            if (RecvSome(c->C, 1, 3000) != "r") ++late;
        }
    }
    EXPECT_EQ(late, 0) << "an answer waited for a waiter's time-out";
    {
        std::lock_guard g(queueLock);
        stop = true;
        queueCV.notify_all();
    }
    worker.join();
    for (int t = 0; t < kWaiters; ++t)
        PostQueuedCompletionStatus(Port, 0, kQuit, nullptr);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(quits.load(), kWaiters);
    // The last receives are still pending on records that go with the test.
    for (auto& c : conns)
        EXPECT_TRUE(DisassociateSocket(c->S));
}

// The waiter that submitted a receive (it held the ring when the receive was posted) takes a posted packet
// and ends; the kernel cancels that thread's requests, and the receive must still bring its data, not an
// abort nobody asked for.
TEST_P(CompletionPortTest, ReceiveWhoseSubmittingWaiterEndedStillCompletes) {
    auto [c, s] = Pair();
    Associate(s, 6);
    char data[16];
    WSABUF rb{sizeof data, data};
    OVERLAPPED rov;
    TCompletion posted;
    std::thread waiter([&] { posted = Wait(Port); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Recv(s, rb, rov);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(PostQueuedCompletionStatus(Port, 0, 77, nullptr));
    waiter.join();
    ASSERT_TRUE(posted.Ok);
    EXPECT_EQ(posted.Key, 77u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SendAll(c, "after", 5);
    TCompletion r = Wait(Port);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Ov, &rov);
    EXPECT_EQ(r.Bytes, 5u);
    EXPECT_EQ(std::string(data, 5), "after");
}

// Two waiters that keep handing the ring to each other (each pauses after a packet, so the other one
// holds it meanwhile) and post the next receives themselves: every byte of every round comes back once,
// and posted packets in between are not lost either.
TEST_P(CompletionPortTest, TwoWaitersAlternatingOwnershipLoseNoCompletion) {
    constexpr int kPairs = 4;
    constexpr int kRounds = 150;
    struct TConn {
        int C = -1, S = -1;
        char Byte = 0;
        WSABUF Buf{1, nullptr};
        OVERLAPPED Ov;
        std::atomic<int> Got{0};
        std::atomic<bool> Wrong{false};
    };
    std::vector<std::unique_ptr<TConn>> conns;
    for (int i = 0; i < kPairs; ++i) {
        auto conn = std::make_unique<TConn>();
        std::tie(conn->C, conn->S) = Pair();
        conn->Buf.buf = &conn->Byte;
        Associate(conn->S, ULONG_PTR(i + 1));
        Recv(conn->S, conn->Buf, conn->Ov);
        conns.push_back(std::move(conn));
    }
    std::atomic<int> total{0}, posts{0};
    std::atomic<bool> stop{false};
    auto run = [&](int self) {
        while (!stop.load()) {
            TCompletion r = Wait(Port, 200);
            if (r.Ov == nullptr) {
                if (r.Ok && r.Key == 1000) posts.fetch_add(1);
                continue;
            }
            TConn& conn = *conns[r.Key - 1];
            if (!r.Ok || r.Bytes != 1 || conn.Byte != char('a' + conn.Got.load() % 26)) conn.Wrong = true;
            conn.Got.fetch_add(1);
            total.fetch_add(1);
            DWORD flags = 0;
            if (WSARecv(conn.S, &conn.Buf, 1, nullptr, &flags, &conn.Ov, nullptr) != -1 ||
                GetLastError() != DWORD(WSA_IO_PENDING))
                conn.Wrong = true;
            std::this_thread::sleep_for(std::chrono::microseconds(self == 0 ? 300 : 100));
        }
    };
    std::thread a(run, 0), b(run, 1);
    for (int round = 0; round < kRounds; ++round) {
        const char byte = char('a' + round % 26);
        for (auto& conn : conns)
            SendAll(conn->C, &byte, 1);
        if (round % 10 == 0) {
            ASSERT_TRUE(PostQueuedCompletionStatus(Port, 0, 1000, nullptr));
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (total.load() < (round + 1) * kPairs && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(total.load(), (round + 1) * kPairs) << "round " << round;
    }
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(posts.load(), (kRounds + 9) / 10);
    for (auto& conn : conns) {
        EXPECT_EQ(conn->Got.load(), kRounds);
        EXPECT_FALSE(conn->Wrong.load());
        EXPECT_TRUE(DisassociateSocket(conn->S));
    }
}

// A thread that holds its wakes posts receives on many sockets; nothing it posts is lost: a send it
// posts meanwhile goes out at once, and every receive completes after the flush (or when the thread stops
// holding), with the waiter asleep in the kernel the whole time.
TEST_P(CompletionPortTest, ReceivesPostedWhileHoldingWakesAllCompleteAfterTheFlush) {
    constexpr int kPairs = 16;
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < kPairs; ++i) {
        pairs.push_back(Pair());
        Associate(pairs.back().second, ULONG_PTR(100 + i));
    }
    std::atomic<int> done{0};
    std::vector<TCompletion> got(kPairs);
    auto collect = [&] {
        while (done.load() < kPairs) {
            TCompletion c = Wait(Port, 5000);
            if (c.Ov == nullptr) return;
            const int i = int(c.Key) - 100;
            if (i >= 0 && i < kPairs) got[size_t(i)] = c;
            done.fetch_add(1);
        }
    };
    std::vector<std::array<char, 32>> data(kPairs);
    std::vector<WSABUF> bufs(kPairs);
    std::vector<OVERLAPPED> ovs(kPairs);
    // Should a receive be left pending (the failure this looks for), it goes before its buffers do.
    struct TLetGo {
        std::vector<std::pair<int, int>>& Pairs;
        ~TLetGo() {
            for (auto& p : Pairs)
                DisassociateSocket(p.second);
        }
    } letGo{pairs};
    for (int round = 0; round < 2; ++round) {
        done = 0;
        got.assign(kPairs, TCompletion{});
        // Asleep in the kernel (or on the port) before anything is posted.
        std::thread waiter(collect);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::thread poster([&] {
            HoldPortWakes(true);
            for (int i = 0; i < kPairs; ++i) {
                bufs[size_t(i)] = WSABUF{32, data[size_t(i)].data()};
                ovs[size_t(i)] = OVERLAPPED{};
                Recv(pairs[size_t(i)].second, bufs[size_t(i)], ovs[size_t(i)]);
            }
            // The peers send only now, so no receive can have completed when it was posted.
            for (int i = 0; i < kPairs; ++i)
                SendAll(pairs[size_t(i)].first, "ping", 4);
            // The first round flushes; the second stops holding, which flushes too.
            if (round == 0)
                FlushHeldPortWakes();
            else
                HoldPortWakes(false);
        });
        const auto posted = std::chrono::steady_clock::now();
        poster.join();
        waiter.join();
        ASSERT_EQ(done.load(), kPairs) << "round " << round;
        // At once, not when some waiter's time-out ends.
        EXPECT_LT(std::chrono::steady_clock::now() - posted, std::chrono::seconds(2)) << "round " << round;
        for (int i = 0; i < kPairs; ++i) {
            EXPECT_TRUE(got[size_t(i)].Ok) << i;
            EXPECT_EQ(got[size_t(i)].Bytes, 4u) << i;
            EXPECT_EQ(std::string(data[size_t(i)].data(), 4), "ping") << i;
        }
    }
    // A send posted while holding is not held: it reaches the peer with no flush.
    auto [c, s] = Pair();
    Associate(s, 7);
    std::string big(1 << 20, 'x');
    WSABUF sb{uint32_t(big.size()), big.data()};
    OVERLAPPED sov;
    std::thread holder([&, s = s] {
        HoldPortWakes(true);
        Send(s, sb, sov);
        TCompletion sc = Wait(Port, 5000);
        EXPECT_TRUE(sc.Ok) << sc.Error;
        EXPECT_EQ(sc.Bytes, big.size());
        HoldPortWakes(false);
    });
    size_t received = 0;
    while (received < big.size()) {
        std::string part = RecvSome(c, 1 << 16, 5000);
        if (part.empty()) break;
        received += part.size();
    }
    holder.join();
    EXPECT_EQ(received, big.size());
}

// A thread that waits as the port's kernel waiter only: its socket completions come to it, posted packets
// go to the other waiters, it gives way (busy) while another thread waits in the kernel, and its
// interrupt word brings it out.
TEST_P(CompletionPortTest, HolderTakesItsCompletionsAndLeavesTheRestToTheOthers) {
    std::atomic<uint32_t> interrupt{0};
    OVERLAPPED_ENTRY entries[8];
    ULONG n = 0;
    const bool ownThread = GetParam().Backend == TCompletionPortBackend::IoUring && !GetParam().Waiters;
    if (ownThread) {
        // The port's own thread always waits in the kernel.
        EXPECT_FALSE(GetQueuedCompletionStatusExAsHolder(Port, entries, 8, &n, 0, interrupt));
        EXPECT_EQ(GetLastError(), ERROR_BUSY);
        return;
    }
    auto [c, s] = Pair();
    Associate(s, 41);
    char data[16];
    WSABUF buf{sizeof data, data};
    OVERLAPPED ov;
    struct TLetGo {
        int S;
        ~TLetGo() { DisassociateSocket(S); }
    } letGo{s};

    // A completion that arrives while it waits.
    std::thread holder([&] {
        n = 0;
        const BOOL ok = GetQueuedCompletionStatusExAsHolder(Port, entries, 8, &n, 5000, interrupt);
        EXPECT_TRUE(ok) << GetLastError();
        EXPECT_EQ(n, 1u);
        if (n == 1) {
            EXPECT_EQ(entries[0].lpCompletionKey, ULONG_PTR(41));
            EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, 4u);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Recv(s, buf, ov);
    SendAll(c, "ping", 4);
    holder.join();

    // Its interrupt word, set while it waits, ends the wait at once; a posted packet meanwhile goes to the
    // plain waiter.
    DWORD holderError = 0;
    std::thread interrupted([&] {
        n = 0;
        EXPECT_FALSE(GetQueuedCompletionStatusExAsHolder(Port, entries, 8, &n, 10000, interrupt));
        holderError = GetLastError();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    TCompletion posted;
    std::thread plain([&] { posted = Wait(Port, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(PostQueuedCompletionStatus(Port, 3, 77, nullptr));
    plain.join();
    EXPECT_EQ(posted.Key, ULONG_PTR(77));
    EXPECT_EQ(posted.Bytes, 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto asked = std::chrono::steady_clock::now();
    interrupt = 1;
    ASSERT_TRUE(InterruptPortHolder(Port));
    interrupted.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_EQ(holderError, DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(n, 0u);
    interrupt = 0;

    // A posted packet next in the queue is not its own: it gives way at once.
    ASSERT_TRUE(PostQueuedCompletionStatus(Port, 0, 78, nullptr));
    EXPECT_FALSE(GetQueuedCompletionStatusExAsHolder(Port, entries, 8, &n, 5000, interrupt));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_EQ(Wait(Port, 1000).Key, ULONG_PTR(78));

    // Another thread in the kernel wait: busy at once.
    std::thread other([&] { Wait(Port, 300); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(GetQueuedCompletionStatusExAsHolder(Port, entries, 8, &n, 5000, interrupt));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    other.join();
}

// While the kernel wait is reserved for a thread that is awake but does not come, the other waiters still
// take it over, and a completion reaches one of them well within its time-out.
TEST_P(CompletionPortTest, ReservedKernelWaitIsTakenOverWhenItsThreadStaysAway) {
    std::atomic<bool> awake{true};
    ASSERT_TRUE(ReservePortHolder(Port, &awake));
    auto [c, s] = Pair();
    Associate(s, 42);
    char data[16];
    WSABUF buf{sizeof data, data};
    OVERLAPPED ov;
    struct TLetGo {
        HANDLE Port;
        int S;
        ~TLetGo() {
            DisassociateSocket(S);
            ReservePortHolder(Port, nullptr);
        }
    } letGo{Port, s};
    for (int round = 0; round < 3; ++round) {
        TCompletion got;
        std::thread waiter([&] { got = Wait(Port, 5000); });
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 100));
        Recv(s, buf, ov);
        const auto sent = std::chrono::steady_clock::now();
        SendAll(c, "ping", 4);
        waiter.join();
        EXPECT_TRUE(got.Ok) << "round " << round << " error " << got.Error;
        EXPECT_EQ(got.Key, ULONG_PTR(42)) << "round " << round;
        // Two looks of the standby, each at most 64 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1)) << "round " << round;
    }
}

// Waits on the port in a loop until told to stop, counting what comes: as the thread that submits and
// reaps where the port leaves that to its waiters.
class TPortDriver {
public:
    explicit TPortDriver(HANDLE APort)
        : FThread([this, APort] {
              while (!FStop.load()) {
                  TCompletion c = Wait(APort, 20);
                  if (c.Ov == nullptr) continue;
                  std::lock_guard<std::mutex> guard(FLock);
                  FGot.push_back(c);
              }
          }) {}
    ~TPortDriver() { Stop(); }
    void Stop() {
        FStop.store(true);
        if (FThread.joinable()) FThread.join();
    }
    std::vector<TCompletion> Got() {
        std::lock_guard<std::mutex> guard(FLock);
        return FGot;
    }

private:
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    std::vector<TCompletion> FGot;
    std::thread FThread;
};

std::string ReadToEnd(int fd, size_t AExpected) {
    std::string all;
    while (all.size() < AExpected) {
        std::string part = RecvSome(fd, 1 << 16, 10000);
        if (part.empty()) break;
        all += part;
    }
    return all;
}

// Two sockets written from one thread with 8 MiB each in pieces of 1 to 5,000 bytes: copies, with every
// 37th piece a send with its own record, the wakes held and paid now and then. Each peer gets its stream
// whole and in order, and only the recorded sends come back through the port.
TEST_P(CompletionPortTest, CopiedSendsKeepTheirOrderAmongRecordedSendsOnTwoSockets) {
    constexpr size_t kTotal = 8u << 20;
    auto [c1, s1] = Pair();
    auto [c2, s2] = Pair();
    Associate(s1, 1);
    Associate(s2, 2);
    const int clients[2] = {c1, c2};
    const int servers[2] = {s1, s2};
    std::string out[2], in[2];
    for (int k = 0; k < 2; ++k) {
        out[k].resize(kTotal);
        for (size_t i = 0; i < kTotal; ++i)
            out[k][i] = PatternAt(i + uint64_t(k) * 7777);
    }
    std::thread peers[2];
    for (int k = 0; k < 2; ++k)
        peers[k] = std::thread([&, k] { in[k] = ReadToEnd(clients[k], kTotal); });
    TPortDriver driver(Port);
    std::deque<OVERLAPPED> records;
    std::deque<WSABUF> recordBufs;
    size_t at[2] = {0, 0};
    size_t recorded = 0;
    HoldPortWakes(true);
    for (size_t piece = 0; at[0] < kTotal || at[1] < kTotal; ++piece) {
        const int k = at[0] < kTotal && (piece % 2 == 0 || at[1] >= kTotal) ? 0 : 1;
        const size_t n = std::min<size_t>(piece * 7919 % 5000 + 1, kTotal - at[k]);
        char* data = out[k].data() + at[k];
        bool copied = false;
        if (piece % 37 != 0) {
            if (WSASendCopy(servers[k], data, DWORD(n)) == 0)
                copied = true;
            else
                ASSERT_EQ(GetLastError(), DWORD(10035)) << "piece " << piece;
        }
        if (!copied) {
            // Refused (enough copies wait) or a recorded one by choice: it goes after the copies.
            recordBufs.push_back(WSABUF{uint32_t(n), data});
            records.emplace_back();
            ASSERT_NO_FATAL_FAILURE(Send(servers[k], recordBufs.back(), records.back()));
            ++recorded;
        }
        at[k] += n;
        if (piece % 200 == 0) FlushHeldPortWakes();
    }
    HoldPortWakes(false);
    for (auto& t : peers)
        t.join();
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(in[k].size(), kTotal) << "socket " << k;
        EXPECT_TRUE(in[k] == out[k]) << "socket " << k << " out of order";
    }
    // The recorded sends' completions may still be on their way to the driver.
    for (int i = 0; i < 500 && driver.Got().size() < recorded; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    driver.Stop();
    const std::vector<TCompletion> got = driver.Got();
    ASSERT_EQ(got.size(), recorded);
    std::set<const OVERLAPPED*> seen;
    for (const TCompletion& c : got) {
        EXPECT_TRUE(c.Ok) << c.Error;
        const auto it =
            std::find_if(records.begin(), records.end(), [&](const OVERLAPPED& ov) { return &ov == c.Ov; });
        ASSERT_NE(it, records.end()) << "a packet for no recorded send";
        EXPECT_EQ(c.Bytes, recordBufs[size_t(it - records.begin())].len);
        EXPECT_TRUE(seen.insert(c.Ov).second) << "a recorded send came twice";
    }
}

// A peer that reads nothing: copies wait at the port up to their bound, the next is refused with
// WSAEWOULDBLOCK, and once the peer reads, every byte that was taken arrives in order.
TEST_P(CompletionPortTest, CopiesWaitingAtAFullSocketAreBoundedAndAllArrive) {
    constexpr size_t kPiece = 60000; // two do not join into one copy
    auto [c, s] = Pair();
    int small = 16384;
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Associate(s, 1);
    TPortDriver driver(Port);
    std::string out;
    int taken = 0;
    for (; taken < 200; ++taken) {
        std::string piece(kPiece, '\0');
        for (size_t i = 0; i < kPiece; ++i)
            piece[i] = PatternAt(out.size() + i);
        if (WSASendCopy(s, piece.data(), DWORD(piece.size())) != 0) break;
        out += piece;
        // Gives the kernel time to take what it can, so that the copies left are the ones that wait.
        if (taken % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(GetLastError(), DWORD(10035));
    EXPECT_GE(taken, 64);
    EXPECT_LT(taken, 200) << "never refused";
    EXPECT_GT(SendsOnPort(s), 0u);
    const std::string in = ReadToEnd(c, out.size());
    ASSERT_EQ(in.size(), out.size());
    EXPECT_TRUE(in == out);
    for (int i = 0; i < 200 && SendsOnPort(s) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(SendsOnPort(s), 0u);
    driver.Stop();
    EXPECT_TRUE(driver.Got().empty()) << "a copy came back through the port";
}

// A copied send that fails (the socket's own side is shut) takes the pending receive down with it, so an
// owner that waits for nothing else hears of it; later copies fail at once.
TEST_P(CompletionPortTest, FailedCopiedSendAbortsThePendingReceive) {
    auto [c, s] = Pair();
    Associate(s, 5);
    char data[64];
    WSABUF rb{sizeof data, data};
    OVERLAPPED rov;
    Recv(s, rb, rov);
    ASSERT_EQ(::shutdown(s, SHUT_WR), 0);
    ASSERT_EQ(WSASendCopy(s, "lost", 4), 0);
    TCompletion r = Wait(Port, 5000);
    ASSERT_EQ(r.Ov, &rov);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Key, 5u);
    EXPECT_EQ(r.Error, DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(WSASendCopy(s, "more", 4), -1);
    EXPECT_EQ(GetLastError(), DWORD(10053));
}

// A head and its body copied by a thread that holds its wakes, and the socket closed right after: both go
// out whole (they went into one send that was still to reach the kernel).
TEST_P(CompletionPortTest, CopiesJustBeforeACloseAreSentWhole) {
    for (int round = 0; round < 20; ++round) {
        auto [c, s] = Pair();
        Associate(s, 9);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n";
        const std::string body(3000, char('a' + round));
        std::thread writer([&, s = s] {
            HoldPortWakes(true);
            EXPECT_EQ(WSASendCopy(s, head.data(), DWORD(head.size())), 0);
            EXPECT_EQ(WSASendCopy(s, body.data(), DWORD(body.size())), 0);
            EXPECT_EQ(CloseSocketOnPort(s), 0);
            HoldPortWakes(false);
        });
        writer.join();
        Fds.erase(std::find(Fds.begin(), Fds.end(), s));
        EXPECT_EQ(ReadToEnd(c, head.size() + body.size() + 1), head + body) << "round " << round;
    }
}

// Copies joined one after another to the copy still waiting, their running length landing on and beside
// every power of two up to the join limit and past it: every octet arrives once, in order.
TEST_P(CompletionPortTest, JoinedCopiesAcrossEveryRoomEdgeArriveInOrder) {
    auto [c, s] = Pair();
    Associate(s, 3);
    std::vector<size_t> lengths;
    size_t total = 0;
    for (size_t edge = 128; edge <= (size_t(1) << 17); edge *= 2)
        for (size_t target : {edge - 1, edge, edge + 1}) {
            if (target <= total) continue;
            lengths.push_back(target - total);
            total = target;
        }
    std::string out;
    for (size_t n : lengths)
        for (size_t i = 0; i < n; ++i)
            out.push_back(PatternAt(out.size()));
    std::string in;
    std::thread reader([&, c = c] { in = ReadToEnd(c, out.size()); });
    // Someone waits on the port (with waiters on the ring, the one that submits).
    TPortDriver driver(Port);
    // Held, so that each copy finds the one before it still waiting and joins it.
    HoldPortWakes(true);
    size_t at = 0;
    for (size_t n : lengths) {
        ASSERT_EQ(WSASendCopy(s, out.data() + at, DWORD(n)), 0) << "at " << at;
        at += n;
    }
    FlushHeldPortWakes();
    HoldPortWakes(false);
    reader.join();
    driver.Stop();
    ASSERT_EQ(in.size(), out.size());
    EXPECT_TRUE(in == out);
    EXPECT_TRUE(driver.Got().empty()) << "a copy came back through the port";
}

INSTANTIATE_TEST_SUITE_P(Backends, CompletionPortTest,
                         ::testing::Values(TPortMode{TCompletionPortBackend::IoUring, false},
                                           TPortMode{TCompletionPortBackend::IoUring, true},
                                           TPortMode{TCompletionPortBackend::Epoll, false},
                                           TPortMode{TCompletionPortBackend::Epoll, true}),
                         [](const auto& info) {
                             if (info.param.Backend == TCompletionPortBackend::Epoll)
                                 return std::string(info.param.Waiters ? "EpollWaiters" : "Epoll");
                             return std::string(info.param.Waiters ? "IoUringWaiters" : "IoUring");
                         });

TEST(CompletionPortBackendTest, EnvironmentChoosesEpoll) {
    SetCompletionPortBackend(TCompletionPortBackend::Auto);
    ::setenv("JOV_IOCP_BACKEND", "epoll", 1);
    HANDLE p = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ::unsetenv("JOV_IOCP_BACKEND");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(CompletionPortBackendOf(p), TCompletionPortBackend::Epoll);
    CloseHandle(p);
    HANDLE q = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(CompletionPortBackendOf(q), TCompletionPortBackend::IoUring);
    CloseHandle(q);
}

// The kernel counts the thread that makes an io_uring ring among the ring's users and interrupts it when
// the ring goes away later, which ends a blocking call with a time-out in EINTR: the ring is made on the
// port's own thread, so closing a port leaves the caller's calls alone.
TEST(CompletionPortLife, PortClosedOnThisThreadDoesNotInterruptItsBlockingCalls) {
    SetCompletionPortBackend(TCompletionPortBackend::IoUring);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    timeval tv{0, 300000};
    ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    bool uring = true;
    for (int round = 0; round < 5 && uring; ++round) {
        HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        ASSERT_NE(port, nullptr);
        uring = CompletionPortBackendOf(port) == TCompletionPortBackend::IoUring;
        ASSERT_TRUE(CloseHandle(port));
        if (!uring) break;
        char c;
        errno = 0;
        const ssize_t n = ::recv(fds[0], &c, 1, 0);
        const int error = errno;
        EXPECT_EQ(n, -1) << "round " << round;
        EXPECT_EQ(error, EAGAIN) << "round " << round << ": " << std::strerror(error);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    SetCompletionPortBackend(TCompletionPortBackend::Auto);
    if (!uring) GTEST_SKIP() << "io_uring not available";
}

} // namespace
