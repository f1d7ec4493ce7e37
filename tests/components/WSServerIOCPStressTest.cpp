// The WebSocket server on the completion-port model under 10,000 concurrent connections from a python
// peer: all upgrade and echo, the connections are held for minutes with the server's memory sampled (it
// must stay flat) and its thread count bounded by the engine's threads, not the connections; echo rounds
// run meanwhile; then the server stops with every connection open and no thread is left. Also the
// server's list of held connections at a size far above the usual.
#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes allocated and not yet freed (its header is not always
// installed with the compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "IOCompletionPort.h"
#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "WSServerTestSupport.h"
#include "jovNetScheduler.h"
#include "jovWebSocket_Server.h"

namespace jov {
namespace {

using Clock = std::chrono::steady_clock;
using jov::testing::FreeTCPPort;
using jov::testing::ProcessThreadCount;
using jov::testing::TPythonPeer;
using jov::testing::WaitUntil;

// Holds N upgraded connections. Commands on stdin: "echo" (one message per connection, every echo
// checked; prints "echoed <count>"), "closed" (waits up to 20 s for the server to close every socket;
// prints "closed <count>"), "quit".
const char* kSwarmScript = R"PY(
import os, resource, selectors, socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 1000), hard))
head = (b"GET /swarm HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
sel = selectors.DefaultSelector()
socks, inbuf = [], {}

def pump(pending, check, limit):
    # Reads until check(i) holds for every index in pending (a set), or the time runs out.
    end = time.time() + limit
    while pending and time.time() < end:
        for key, _ in sel.select(0.2):
            i = key.data
            try:
                d = socks[i].recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                d = b""
            if not d:
                inbuf[i] = None
                pending.discard(i)
                continue
            if inbuf[i] is not None:
                inbuf[i] += d
            if check(i):
                pending.discard(i)
    return pending

def upgraded(i):
    b = inbuf[i]
    if b is None or b"\r\n\r\n" not in b:
        return False
    h, _, rest = b.partition(b"\r\n\r\n")
    if not h.startswith(b"HTTP/1.1 101"):
        raise SystemExit("refused: %r" % h[:80])
    inbuf[i] = rest
    return True

for start in range(0, n, 500):
    batch = []
    for i in range(start, min(n, start + 500)):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(head)
        s.setblocking(False)
        socks.append(s)
        inbuf[i] = b""
        sel.register(s, selectors.EVENT_READ, i)
        batch.append(i)
    left = pump(set(batch), upgraded, 60)
    if left:
        print("upgrade failed for %d" % len(left), flush=True)
        sys.exit(1)
print("upgraded %d" % n, flush=True)

def frame(payload):
    mask = os.urandom(4)
    return bytes([0x81, 0x80 | len(payload)]) + mask + bytes(c ^ mask[k % 4] for k, c in enumerate(payload))

rounds = 0
def echoed(i):
    b = inbuf[i]
    while b is not None and len(b) >= 2:
        ln = b[1] & 0x7F
        if len(b) < 2 + ln:
            return False
        op, payload, b = b[0] & 0x0F, b[2:2 + ln], b[2 + ln:]
        inbuf[i] = b
        if op in (9, 10):
            continue
        if payload != b"m%d:%d" % (i, rounds):
            raise SystemExit("wrong echo on %d: %r" % (i, payload))
        return True
    return False

for line in sys.stdin:
    cmd = line.strip()
    if cmd == "echo":
        rounds += 1
        for i, s in enumerate(socks):
            if inbuf[i] is not None:
                s.setblocking(True)
                s.sendall(frame(b"m%d:%d" % (i, rounds)))
                s.setblocking(False)
        t0 = time.time()
        left = pump({i for i in range(n) if inbuf[i] is not None}, echoed, 60)
        print("echoed %d" % (n - len(left) - sum(1 for i in range(n) if inbuf[i] is None)), flush=True)
        if left:
            late = pump(left, echoed, 120)
            sys.stderr.write("round %d: %d late, %d never, %.1f s\n" % (rounds, len(left) - len(late), len(late), time.time() - t0))
    elif cmd == "closed":
        pump({i for i in range(n) if inbuf[i] is not None}, lambda i: False, 20)
        print("closed %d" % sum(1 for i in range(n) if inbuf[i] is None), flush=True)
    elif cmd == "quit":
        break
)PY";

size_t ResidentBytes() {
    std::ifstream f("/proc/self/statm");
    size_t pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The bytes the program holds allocated, as the allocator counts them. Under AddressSanitizer resident
// memory also holds the quarantine of freed blocks, which fills up over minutes of echo rounds (to
// quarantine_size_mb, 256 MiB by default) and so looks like growth when nothing leaks.
size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

constexpr bool kUnderAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

struct TMemorySample {
    double Seconds;
    size_t Resident;
    size_t Live;
};

// Flat: the highest value of the hold's second half stays within ASlack of the highest of its first
// half (a warm-up: caches, pools and the allocator's arenas reach their size there). A leak of a few
// bytes per connection and echo round grows the second half past that.
template <typename Field>
void ExpectFlat(const std::vector<TMemorySample>& ASamples, Field AField, size_t ASlack, const char* AName) {
    ASSERT_GE(ASamples.size(), 4u);
    const size_t half = ASamples.size() / 2;
    size_t first = 0, second = 0;
    for (size_t i = 0; i < ASamples.size(); ++i)
        (i < half ? first : second) = std::max(i < half ? first : second, ASamples[i].*AField);
    EXPECT_LE(second, first + ASlack) << AName << ": first half up to " << first << ", second half up to "
                                      << second << " (" << ASamples.size() << " samples)";
}

// The hold's length; JOV_STRESS_HOLD_SECONDS changes it for a longer look.
std::chrono::seconds HoldTime() {
    if (const char* text = std::getenv("JOV_STRESS_HOLD_SECONDS")) {
        const int seconds = std::atoi(text);
        if (seconds > 0) return std::chrono::seconds(seconds);
    }
    return std::chrono::seconds(180);
}

void RaiseOpenFileLimit(rlim_t AWanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur >= AWanted) return;
    limit.rlim_cur = std::min(AWanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

int Count(const std::string& ALine, const std::string& AWord) {
    if (ALine.rfind(AWord + " ", 0) != 0) return -1;
    return std::stoi(ALine.substr(AWord.size() + 1));
}

class WSServerIOCPStressTest : public ::testing::TestWithParam<win::TCompletionPortBackend> {
protected:
    void TearDown() override { win::SetCompletionPortBackend(win::TCompletionPortBackend::Auto); }
};

TEST_P(WSServerIOCPStressTest, TenThousandConnectionsHeldWithFlatMemoryThenStop) {
    constexpr int kConnections = 10000;
    constexpr int kWorkOpThreads = 16;
    constexpr int kIOCPThreads = 4;
    const auto hold = HoldTime();
    RaiseOpenFileLimit(kConnections + 2000);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < rlim_t(kConnections + 500)) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur;
    win::SetCompletionPortBackend(GetParam());
    const int threadsBefore = ProcessThreadCount();
    const uint16_t port = FreeTCPPort();
    std::atomic<int> connects{0}, disconnects{0};
    {
        TOwned<TjovWebSocketHTTPServer> server(New<TjovWebSocketHTTPServer>(nullptr));
        TNetSocketHandle* b = server->Bindings()->Add();
        b->IP = "127.0.0.1";
        b->Port = port;
        server->SetPort(port);
        server->HTTPServer()->ListenQueue = 4096;
        // Ending 10,000 connections takes about two seconds under AddressSanitizer here, and up to five and
        // more beside the other load test on a busy machine: the stop's bound is raised, not its check.
        server->HTTPServer()->TerminateWaitTime = 30000;
        server->SetNotifyEvents(neNoSync);
        server->IOHandlerOptions()->IOHandlerType = iohIOCP;
        server->IOHandlerOptions()->IOCP()->IOCPThreads = kIOCPThreads;
        server->IOHandlerOptions()->IOCP()->WorkOpThreads = kWorkOpThreads;
        server->OnConnect = [&](TjovWSConnection*) { ++connects; };
        server->OnDisconnect = [&](TjovWSConnection*, int32_t) { ++disconnects; };
        server->OnMessage = [](TjovWSConnection* C, const std::string& T) { C->WriteData(T); };
        server->SetActive(true);
        ASSERT_TRUE(server->Active());

        TPythonPeer swarm(kSwarmScript, {std::to_string(port), std::to_string(kConnections)});
        ASSERT_EQ(Count(swarm.ReadLine(180000), "upgraded"), kConnections);
        ASSERT_TRUE(WaitUntil([&] { return connects.load() == kConnections; }, 30000)) << connects.load();
        swarm.WriteLine("echo");
        ASSERT_EQ(Count(swarm.ReadLine(120000), "echoed"), kConnections);

        // Hold: memory and threads sampled while echo rounds keep every connection busy now and then.
        const auto holdStart = Clock::now();
        const auto end = holdStart + hold;
        std::vector<TMemorySample> samples;
        auto sample = [&] {
            const double at = std::chrono::duration<double>(Clock::now() - holdStart).count();
            samples.push_back({at, ResidentBytes(), LiveHeapBytes()});
            if (std::getenv("JOV_STRESS_VERBOSE") != nullptr) {
                std::printf("hold %6.1f s: resident %zu live %zu threads %d\n", at, samples.back().Resident,
                            samples.back().Live, ProcessThreadCount());
                std::fflush(stdout);
            }
        };
        int mostThreads = ProcessThreadCount();
        int rounds = 0;
        auto nextSample = Clock::now();
        while (Clock::now() < end) {
            swarm.WriteLine("echo");
            ASSERT_EQ(Count(swarm.ReadLine(120000), "echoed"), kConnections);
            ++rounds;
            // Idle between rounds, so heart-beats and time-outs of idle connections run too.
            for (int i = 0; i < 10 && Clock::now() < end; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                mostThreads = std::max(mostThreads, ProcessThreadCount());
                if (Clock::now() >= nextSample) {
                    sample();
                    nextSample += std::chrono::seconds(5);
                }
            }
        }
        sample();
        // What the rounds allocate comes back: the live heap is flat after the warm-up (2 % and 8 MiB
        // of slack for buffers in flight when a sample is taken), and so is resident memory where no
        // quarantine of freed blocks is part of it.
        ExpectFlat(samples, &TMemorySample::Live, samples.front().Live / 50 + (8u << 20), "live heap");
        if (!kUnderAddressSanitizer)
            ExpectFlat(samples, &TMemorySample::Resident, samples.front().Resident / 20 + (16u << 20),
                       "resident");
        EXPECT_GE(rounds, 10);
        // Threads are the engine's and the server's own, a few dozen, not one per connection.
        EXPECT_LE(mostThreads - threadsBefore, kWorkOpThreads + kIOCPThreads + 16) << mostThreads;
        EXPECT_EQ(server->Count(), kConnections);

        // The completion-port scheduler belongs to the component and outlives the stop.
        TNetScheduler* scheduler = server->HTTPServer()->Scheduler();
        ASSERT_NE(scheduler, nullptr);
        const uint64_t yarnSteps = scheduler->ActiveYarnSteps();
        const uint64_t listSteps = server->ConnectionListSteps();
        const uint64_t contextSteps = server->HTTPServer()->ContextListSteps();
        const auto stopStart = Clock::now();
        server->SetActive(false);
        if (std::getenv("JOV_STRESS_VERBOSE") != nullptr)
            std::printf("stop took %.0f ms\n",
                        std::chrono::duration<double, std::milli>(Clock::now() - stopStart).count());
        EXPECT_FALSE(server->Active());
        // Each connection leaves both lists at a cost that does not grow with the others still there.
        EXPECT_LE(scheduler->ActiveYarnSteps() - yarnSteps, uint64_t(kConnections) * 4 * 16);
        EXPECT_LE(server->ConnectionListSteps() - listSteps, uint64_t(kConnections) * 4);
        EXPECT_LE(server->HTTPServer()->ContextListSteps() - contextSteps, uint64_t(kConnections) * 4 * 16);
        swarm.WriteLine("closed");
        EXPECT_EQ(Count(swarm.ReadLine(60000), "closed"), kConnections);
        EXPECT_TRUE(WaitUntil([&] { return disconnects.load() == kConnections; }, 30000))
            << disconnects.load();
        swarm.WriteLine("quit");
        swarm.Wait(30000);
    }
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() <= threadsBefore; }, 30000))
        << ProcessThreadCount() << " threads, " << threadsBefore << " before";
}

// The server's list of held connections, without sockets: connections leaving from anywhere in it keep
// the accept order of the others (walks and indexes follow it), and each leaves at a constant cost, so a
// stop of thousands of connections does not scan the list once per connection. Runs in the ordinary pass.
class TConnectionListProbe : public TjovWebSocketHTTPServer {
public:
    explicit TConnectionListProbe(TComponent* AOwner) : TjovWebSocketHTTPServer(AOwner) {}
    using TjovWSServer_Net_Base::Attach;
    using TjovWSServer_Net_Base::Detach;
};

TEST(WSServerConnectionList, ConnectionsLeaveCheaplyAndKeepTheAcceptOrder) {
    TOwned<TConnectionListProbe> server(New<TConnectionListProbe>(nullptr));
    constexpr int kConnections = 20000;
    // Keys only: the list never looks into a context.
    std::vector<char> places(kConnections + 1);
    auto contextOf = [&](int AIndex) { return reinterpret_cast<TNetContext*>(&places[AIndex]); };
    std::vector<std::shared_ptr<TjovWSConnectionServer>> all;
    for (int i = 0; i < kConnections; ++i) {
        all.push_back(std::make_shared<TjovWSConnectionServer>());
        server->Attach(contextOf(i), all.back());
    }
    const uint64_t before = server->ConnectionListSteps();
    // Four in five leave, from the back, the front and the middle, with walks between.
    int left = 0;
    for (int i = kConnections - 1; i >= 0; i -= 2)
        if (i % 5 != 0 && server->Detach(contextOf(i)) == all[i]) ++left;
    EXPECT_EQ(server->GetConnectionByIndex(0), all[0]);
    for (int i = 0; i < kConnections; i += 2)
        if (i % 5 != 0 && server->Detach(contextOf(i)) == all[i]) ++left;
    EXPECT_EQ(left, kConnections / 5 * 4);
    EXPECT_LE(server->ConnectionListSteps() - before, uint64_t(left) * 4) << "for " << left << " leaving";
    EXPECT_EQ(server->Detach(contextOf(1)), nullptr) << "a second detach finds nothing";
    EXPECT_EQ(server->Detach(contextOf(kConnections)), nullptr) << "never attached";

    std::vector<std::shared_ptr<TjovWSConnectionServer>> kept;
    for (int i = 0; i < kConnections; i += 5)
        kept.push_back(all[i]);
    EXPECT_TRUE(server->ConnectionList() == kept);
    for (size_t i = 0; i < kept.size(); ++i)
        ASSERT_EQ(server->GetConnectionByIndex(static_cast<int32_t>(i)), kept[i]) << i;
    EXPECT_EQ(server->GetConnectionByIndex(static_cast<int32_t>(kept.size())), nullptr);
    // One that comes back joins at the end.
    server->Attach(contextOf(1), all[1]);
    kept.push_back(all[1]);
    EXPECT_TRUE(server->ConnectionList() == kept);
    EXPECT_EQ(server->GetConnectionByIndex(static_cast<int32_t>(kept.size() - 1)), all[1]);
    for (int i = 0; i < kConnections; i += 5)
        server->Detach(contextOf(i));
    server->Detach(contextOf(1));
    EXPECT_TRUE(server->ConnectionList().empty());
}

// Broadcasts and writes by Guid race connections that upgrade, read a little and go: two servers in one
// process, on each a thread that broadcasts and one that writes to the connections it saw connect, while
// client threads make some ten thousand connections that end with a reset or a close, in rounds. A write
// that meets a connection on its way out is dropped or raises; it never reaches freed state. Each round
// ends with both servers holding no connection and serving a fresh client.
TEST_P(WSServerIOCPStressTest, BroadcastsAndWritesRaceConcurrentConnectsThatResetOrClose) {
    constexpr int kServers = 2;
    constexpr int kRounds = 3;
    // Some ten thousand connects in all; a third of that under ThreadSanitizer, which runs them several
    // times slower and would take minutes on two cores.
#if defined(__SANITIZE_THREAD__)
    constexpr int kConnectsPerRound = 1200;
#else
    constexpr int kConnectsPerRound = 3400;
#endif
    constexpr int kClientThreads = 4;
    win::SetCompletionPortBackend(GetParam());
    struct TServerUnderLoad {
        TOwned<TjovWebSocketHTTPServer> Server;
        uint16_t Port = 0;
        std::mutex Lock;
        std::vector<std::string> Guids;
        std::atomic<int> Writes{0};
    };
    std::vector<std::unique_ptr<TServerUnderLoad>> servers;
    for (int i = 0; i < kServers; ++i) {
        auto s = std::make_unique<TServerUnderLoad>();
        TServerUnderLoad* self = s.get();
        s->Server.reset(New<TjovWebSocketHTTPServer>(nullptr));
        s->Port = FreeTCPPort();
        TNetSocketHandle* b = s->Server->Bindings()->Add();
        b->IP = "127.0.0.1";
        b->Port = s->Port;
        s->Server->SetPort(s->Port);
        s->Server->HTTPServer()->ListenQueue = 1024;
        s->Server->SetNotifyEvents(neNoSync);
        s->Server->IOHandlerOptions()->IOHandlerType = iohIOCP;
        s->Server->IOHandlerOptions()->IOCP()->IOCPThreads = 2;
        s->Server->IOHandlerOptions()->IOCP()->WorkOpThreads = 4;
        s->Server->OnConnect = [self](TjovWSConnection* C) {
            std::lock_guard<std::mutex> g(self->Lock);
            // A short list of the latest: the writer aims at connections that are about to go.
            if (self->Guids.size() >= 64) self->Guids.erase(self->Guids.begin());
            self->Guids.push_back(C->Guid());
        };
        s->Server->OnMessage = [](TjovWSConnection* C, const std::string& T) { C->WriteData("echo:" + T); };
        s->Server->SetActive(true);
        ASSERT_TRUE(s->Server->Active());
        servers.push_back(std::move(s));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (auto& s : servers) {
        TServerUnderLoad* self = s.get();
        writers.emplace_back([self, &stop] {
            while (!stop.load()) {
                self->Server->Broadcast(std::string(300, 'b'));
                ++self->Writes;
            }
        });
        writers.emplace_back([self, &stop] {
            while (!stop.load()) {
                std::vector<std::string> guids;
                {
                    std::lock_guard<std::mutex> g(self->Lock);
                    guids = self->Guids;
                }
                for (const std::string& guid : guids)
                    self->Server->WriteData(guid, std::string(700, 'w'));
                ++self->Writes;
                if (guids.empty()) std::this_thread::yield();
            }
        });
    }
    const std::string head = "GET /race HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n";
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> next{0}, upgraded{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < kClientThreads; ++t)
            clients.emplace_back([&, t] {
                for (int i; (i = next.fetch_add(1)) < kConnectsPerRound;) {
                    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_port = htons(servers[static_cast<size_t>(i % kServers)]->Port);
                    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    timeval tv{5, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                        // A little of what comes: the 101, and for some a few frames more.
                        char buffer[512];
                        const int reads = 1 + (i + t) % 3;
                        for (int r = 0; r < reads; ++r) {
                            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                            if (n <= 0) break;
                            if (r == 0 && n >= 12 && std::string_view(buffer, 12) == "HTTP/1.1 101")
                                ++upgraded;
                        }
                        if (i % 2 == 0) {
                            // A reset: whatever the server still sends meets a closed port.
                            linger l{1, 0};
                            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                        }
                    }
                    ::close(fd);
                }
            });
        for (auto& c : clients)
            c.join();
        EXPECT_GT(upgraded.load(), kConnectsPerRound / 2) << "round " << round;
        for (auto& s : servers) {
            EXPECT_TRUE(WaitUntil([&] { return s->Server->Count() == 0; }, 20000))
                << "round " << round << ": " << s->Server->Count() << " connections held";
            EXPECT_TRUE(WaitUntil([&] { return s->Server->ConnectionList().empty(); }, 5000));
            // A fresh client is served while the writers go on.
            jov::testing::TRawClient fresh(s->Port);
            fresh.Send(head);
            EXPECT_NE(fresh.ReadUntil("\r\n\r\n").find("HTTP/1.1 101"), std::string::npos)
                << "round " << round;
            const std::string mask = "\x81\x84\x01\x02\x03\x04";
            std::string frame = mask;
            for (int k = 0; k < 4; ++k)
                frame += static_cast<char>("ping"[k] ^ mask[2 + k]);
            fresh.Send(frame);
            EXPECT_NE(fresh.ReadUntil("echo:ping").find("echo:ping"), std::string::npos) << "round " << round;
        }
    }
    stop.store(true);
    for (auto& w : writers)
        w.join();
    for (auto& s : servers) {
        EXPECT_GT(s->Writes.load(), 0);
        s->Server->SetActive(false);
        EXPECT_EQ(s->Server->Count(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, WSServerIOCPStressTest,
                         ::testing::Values(win::TCompletionPortBackend::IoUring,
                                           win::TCompletionPortBackend::Epoll),
                         [](const auto& info) {
                             return info.param == win::TCompletionPortBackend::IoUring
                                        ? std::string("IoUring")
                                        : std::string("Epoll");
                         });

} // namespace
} // namespace jov
