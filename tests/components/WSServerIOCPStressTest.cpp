// The WebSocket server on the completion-port model under 10,000 concurrent connections from a python
// peer: all upgrade and echo, the connections are held for a while with the server's resident memory
// sampled (it must stay flat) and its thread count bounded by the engine's threads, not the connections;
// echo rounds run meanwhile; then the server stops with every connection open and no thread is left.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "IOCompletionPort.h"
#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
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
    const auto hold = std::chrono::seconds(20);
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
        const size_t first = ResidentBytes();
        size_t highest = first;
        int mostThreads = ProcessThreadCount();
        const auto end = Clock::now() + hold;
        while (Clock::now() < end) {
            swarm.WriteLine("echo");
            ASSERT_EQ(Count(swarm.ReadLine(120000), "echoed"), kConnections);
            for (int i = 0; i < 10 && Clock::now() < end; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                highest = std::max(highest, ResidentBytes());
                mostThreads = std::max(mostThreads, ProcessThreadCount());
            }
        }
        const size_t last = ResidentBytes();
        // Flat: what the rounds allocate comes back; allow for allocator slack only.
        EXPECT_LT(highest, first + first / 10 + (16u << 20)) << first << " -> " << highest;
        EXPECT_LT(last, first + first / 10 + (16u << 20)) << first << " -> " << last;
        // Threads are the engine's and the server's own, not one per connection.
        EXPECT_LE(mostThreads - threadsBefore, kWorkOpThreads + kIOCPThreads + 16) << mostThreads;
        EXPECT_EQ(server->Count(), kConnections);

        server->SetActive(false);
        EXPECT_FALSE(server->Active());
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
