// The TCP server's line echo against a minimal epoll echo server of this file's own, on the same clients:
// one epoll client loop keeps 1, 16 or 256 connections busy, each with one request in flight, for a fixed
// time per row. Rows .../server/N and .../epoll/N report requests per second (items_per_second) and the
// p50 and p99 round-trip latency in microseconds, so the ratio of two rows is the cost of the layer over
// raw sockets. BM_IdleConnectionMemory opens idle connections to the server and reports the growth of
// the resident set per connection (VmRSS before and after).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "jovNetCustomTCPServer.h"

using namespace jov;
using namespace jov::bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRowTime = std::chrono::milliseconds(2000);
constexpr char kRequest[] = "ping 0123456789abcdef\n";
// Without the closing NUL that sizeof counts: 23 - 1 = 22 bytes go out.
constexpr size_t kRequestSize = sizeof kRequest - 1;

long ResidentKiB() {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kib = 0;
    // sscanf returns 1 only on the line that starts with VmRSS, and the blank in the format
    // matches the tab and padding before the number. The result stays 0 if no line matches.
    while (fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    fclose(f);
    return kib;
}

// The raw reference: one thread, epoll, echoes whatever arrives.
class TEpollEchoServer {
public:
    TEpollEchoServer() {
        // Non-blocking, because Loop accepts until accept4 fails and would otherwise hang there
        // once no client is waiting.
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays 0, so the kernel picks a free one, which getsockname reads back below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FListen, 1024);
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        FEpoll = ::epoll_create1(0);
        FStop = ::eventfd(0, EFD_NONBLOCK);
        Watch(FListen);
        Watch(FStop);
        // Started last, since Loop uses the descriptors set up above without any lock.
        FThread = std::thread([this] { Loop(); });
    }
    ~TEpollEchoServer() {
        // Writing to the eventfd wakes epoll_wait, which has no timeout. The thread is joined
        // before anything is closed, because until then it owns FClients and uses the descriptors.
        uint64_t v = 1;
        (void)!::write(FStop, &v, sizeof v);
        FThread.join();
        for (int c : FClients)
            ::close(c);
        ::close(FListen);
        ::close(FStop);
        ::close(FEpoll);
    }
    uint16_t Port() const { return FPort; }

private:
    void Watch(int AFd) {
        epoll_event e{};
        // Level-triggered: a socket with unread bytes is reported again, so one recv per event is
        // enough.
        e.events = EPOLLIN;
        e.data.fd = AFd;
        ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, AFd, &e);
    }
    void Loop() {
        epoll_event events[256];
        char buf[65536];
        for (;;) {
            // On a failure such as an interrupting signal n is -1, the inner loop is skipped and
            // the wait starts again.
            int n = ::epoll_wait(FEpoll, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == FStop) return;
                if (fd == FListen) {
                    int c;
                    while ((c = ::accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                        // Without this, Nagle's algorithm could hold back small replies and
                        // distort the latencies.
                        int one = 1;
                        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        FClients.push_back(c);
                        Watch(c);
                    }
                    continue;
                }
                ssize_t got = ::recv(fd, buf, sizeof buf, 0);
                // A closed peer would be reported as readable on every wait, so the descriptor
                // leaves the epoll set. It is closed in the destructor, not here: its number could
                // otherwise be given to a new client, stand in FClients twice and be closed twice.
                if (got <= 0) {
                    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, fd, nullptr);
                    continue;
                }
                // Small requests with one in flight per client: a send never blocks here.
                (void)!::send(fd, buf, static_cast<size_t>(got), MSG_NOSIGNAL);
            }
        }
    }

    int FListen = -1;
    int FEpoll = -1;
    int FStop = -1;
    uint16_t FPort = 0;
    std::vector<int> FClients;
    std::thread FThread;
};

// The library's server: one thread per connection, echoing each line.
class TLibraryEchoServer {
public:
    TLibraryEchoServer() : FServer(New<TNetCustomTCPServer>(nullptr)) {
        TNetSocketHandle* binding = FServer->Bindings()->Add();
        binding->IP = "127.0.0.1";
        FServer->ListenQueue = 1024;
        FServer->UseNagle = false;
        FServer->OnConnect = [](TNetContext* AContext) {
            if (auto* socket = AContext->Connection()->Socket()) socket->SetUseNagle(false);
        };
        // Answers one line per call and relies on the server calling it again while the connection
        // lasts.
        FServer->OnExecute = [](TNetContext* AContext) {
            TNetIOHandler* io = AContext->Connection()->IOHandler();
            io->WriteLn(io->ReadLn());
        };
        FServer->SetActive(true);
    }
    ~TLibraryEchoServer() {
        // An exception leaving a destructor would end the program, so one from stopping the server
        // is dropped.
        try {
            FServer->SetActive(false);
        } catch (...) {
        }
    }
    // The constructor sets no port, so the one to connect to is read from the binding once the
    // server is active.
    uint16_t Port() const { return FServer->Bindings()->Items(0)->Port; }
    int Running() const { return FServer->Contexts()->Count(); }

private:
    TOwned<TNetCustomTCPServer> FServer;
};

struct TRowResult {
    // Counts the replies received, so a request still unanswered at the end is left out.
    uint64_t Requests = 0;
    double Seconds = 0;
    double P50Us = 0;
    double P99Us = 0;
};

// Keeps AClients connections busy for kRowTime, one request in flight on each.
TRowResult RunClients(uint16_t APort, int AClients) {
    struct TConn {
        int Fd;
        Clock::time_point Sent;
        size_t Got;
    };
    std::vector<TConn> conns;
    int ep = ::epoll_create1(0);
    for (int i = 0; i < AClients; ++i) {
        int fd = ConnectLoopback(APort);
        // A failed connection ends the loop, and the row then runs with the connections made so
        // far.
        if (fd < 0) break;
        conns.push_back({fd, {}, 0});
    }
    for (size_t i = 0; i < conns.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        // The event carries the index into conns, which no longer grows once the sockets are
        // registered.
        e.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].Fd, &e);
    }
    std::vector<uint32_t> latencies;
    // Room for 1,048,576 replies, about 524,000 a second over the 2 s, before the vector has to
    // grow and copy inside the timed loop.
    latencies.reserve(1 << 20);
    const auto start = Clock::now();
    const auto end = start + kRowTime;
    for (TConn& c : conns) {
        c.Sent = Clock::now();
        (void)!::send(c.Fd, kRequest, kRequestSize, MSG_NOSIGNAL);
    }
    epoll_event events[256];
    char buf[4096];
    bool running = true;
    while (running) {
        // The 100 ms timeout lets the loop notice the end of the row even when no reply comes.
        int n = ::epoll_wait(ep, events, 256, 100);
        // One time stamp serves the whole batch, so handling the earlier replies in it does not
        // add to the latency of the later ones.
        const auto now = Clock::now();
        // The batch in hand is still counted, but its replies are not followed by new requests.
        if (now >= end) running = false;
        for (int i = 0; i < n; ++i) {
            TConn& c = conns[events[i].data.u64];
            ssize_t got = ::recv(c.Fd, buf, sizeof buf, 0);
            if (got <= 0) continue;
            c.Got += static_cast<size_t>(got);
            // The library writes CR LF, the raw server echoes LF: a reply is complete at its LF.
            if (std::memchr(buf, '\n', static_cast<size_t>(got)) == nullptr) continue;
            c.Got = 0;
            // Whole microseconds, cut off: 45,900 ns are stored as 45. 32 bits hold over an hour,
            // far more than a row lasts.
            latencies.push_back(static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.Sent).count() / 1000));
            if (running) {
                c.Sent = Clock::now();
                (void)!::send(c.Fd, kRequest, kRequestSize, MSG_NOSIGNAL);
            }
        }
    }
    TRowResult result;
    result.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.Requests = latencies.size();
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        // With 200 sorted replies p50 is the one at index 100 and p99 the one at index 198. Up to
        // 100 replies p99 is simply the slowest. With no replies both stay 0.
        result.P50Us = latencies[latencies.size() / 2];
        result.P99Us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    for (TConn& c : conns)
        ::close(c.Fd);
    ::close(ep);
    return result;
}

void Report(benchmark::State& AState, const TRowResult& AResult) {
    // The framework divides this by its own time for the iteration, which includes connecting and
    // sorting. The rps counter below uses just the request period, so it comes out somewhat
    // higher.
    AState.SetItemsProcessed(static_cast<int64_t>(AResult.Requests));
    AState.counters["rps"] = AResult.Seconds > 0 ? AResult.Requests / AResult.Seconds : 0;
    AState.counters["p50_us"] = AResult.P50Us;
    AState.counters["p99_us"] = AResult.P99Us;
}

void BM_LineEchoServer(benchmark::State& AState) {
    StartLibraryOnce();
    TLibraryEchoServer server;
    TRowResult result;
    for (auto _ : AState)
        result = RunClients(server.Port(), static_cast<int>(AState.range(0)));
    Report(AState, result);
}

void BM_LineEchoEpoll(benchmark::State& AState) {
    TEpollEchoServer server;
    TRowResult result;
    for (auto _ : AState)
        result = RunClients(server.Port(), static_cast<int>(AState.range(0)));
    Report(AState, result);
}

void BM_IdleConnectionMemory(benchmark::State& AState) {
    StartLibraryOnce();
    const int count = static_cast<int>(AState.range(0));
    double perConnection = 0;
    for (auto _ : AState) {
        TLibraryEchoServer server;
        // One connection first, so the first thread's one-time costs are not counted.
        int warm = ConnectLoopback(server.Port());
        // The server takes the connection on another thread, so a successful connect does not mean
        // that its context exists yet.
        while (server.Running() < 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const long before = ResidentKiB();
        std::vector<int> fds;
        for (int i = 0; i < count; ++i)
            fds.push_back(ConnectLoopback(server.Port()));
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // Waits for count + 1 contexts, as the first connection is still open. The deadline keeps
        // the run from hanging if some never appear.
        while (server.Running() < count + 1 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Read while the connections are still open. Both ends live in this process, but socket
        // buffers are kernel memory and not in this figure. A growth of 10,000 KiB over 500
        // connections gives 20 each.
        const long after = ResidentKiB();
        perConnection = static_cast<double>(after - before) / count;
        for (int fd : fds)
            ::close(fd);
        ::close(warm);
    }
    AState.counters["rss_KiB_per_conn"] = perConnection;
}

} // namespace

// One iteration already lasts kRowTime. Wall time is used because the work is spread over other
// threads and the client often waits, so its CPU time alone would overstate the rate.
BENCHMARK(BM_LineEchoServer)
    ->Name("TCPServerLineEcho/server")
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_LineEchoEpoll)
    ->Name("TCPServerLineEcho/epoll")
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->Iterations(1)
    ->UseRealTime();
// Both ends of 500 connections and the first one take 1,002 descriptors in this process, which its
// open-file limit has to allow.
BENCHMARK(BM_IdleConnectionMemory)->Name("TCPServerIdleMemory")->Arg(500)->Iterations(1)->UseRealTime();
