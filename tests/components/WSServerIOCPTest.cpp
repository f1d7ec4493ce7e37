// The WebSocket-and-HTTP server on both of its connection models: the same tests run with one thread per
// connection and with the completion-port model (on io_uring and on the epoll fall-back): upgrades
// admitted or refused, bearer tokens minted by PyJWT, echo, broadcast to two clients, messages of several
// MiB, heart-beat pings, request heads in pieces, plain HTTP, and a stop with clients connected.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IOCompletionPort.h"
#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "NetTLSTestSupport.h"
#include "ShellTestSupport.h"
#include "WSServerModelFixture.h"
#include "WSServerTestSupport.h"
#include "jovHTTP_JWT_Server.h"
#include "jovNet_IOHandler_IOCP.h"
#include "jovNet_IOHandler_IOCP_OpenSSL.h"
#include "jovWebSocket_Server.h"

namespace jov {
namespace {

using jov::testing::FreeTCPPort;
using jov::testing::kTwoClientsScript;
using jov::testing::ProcessThreadCount;
using jov::testing::TPythonPeer;
using jov::testing::TRawClient;
using jov::testing::WaitUntil;

using jov::testing::AllModels;
using jov::testing::ModelName;
using jov::testing::RunClient;
using jov::testing::WSServerModelTest;
using jov::testing::kSecret;


TEST_P(WSServerModelTest, ClientIsAdmittedAndEchoed) {
    Server->SetActive(true);
    ExpectModel();
    auto lines = RunClient(URL() + "chat", "{}", {"hi", "there"}, 2);
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "OPEN");
    EXPECT_EQ(lines[1], "RECV echo:hi");
    EXPECT_EQ(lines[2], "RECV echo:there");
    EXPECT_TRUE(WaitUntil([&] { return Has("disconnect"); })) << All();
    EXPECT_TRUE(Has("connect"));
    EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }));
}

TEST_P(WSServerModelTest, BearerTokensAdmittedOrRefused) {
    TOwned<TjovHTTPComponentServer_JWT> jwt(New<TjovHTTPComponentServer_JWT>(nullptr));
    jwt->JWTOptions().Algorithms().HS().Secret = kSecret;
    Server->Authentication()->Enabled = true;
    Server->Authentication()->JWT()->SetJWT(jwt.get());
    Server->SetActive(true);
    for (const std::string name : {"valid", "expired", "wrongkey", "missing"}) {
        const std::string headers =
            name == "missing" ? "{}" : "{\"Authorization\": \"Bearer " + Tokens[name] + "\"}";
        auto lines = RunClient(URL(), headers, {"ping"}, 1);
        if (name == "valid") {
            ASSERT_EQ(lines.size(), 2u) << name << ::testing::PrintToString(lines);
            EXPECT_EQ(lines[1], "RECV echo:ping");
        } else {
            ASSERT_GE(lines.size(), 1u) << name;
            EXPECT_NE(lines[0].rfind("OPEN", 0), 0u) << name << ::testing::PrintToString(lines);
        }
    }
    EXPECT_TRUE(Has("error:Authentication Denied")) << All();
    EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }));
    Server->SetActive(false);
}

TEST_P(WSServerModelTest, RefusedTCPConnectAndUnknownProtocolEndTheConnection) {
    std::atomic<bool> reject{true};
    Server->OnTCPConnect = [&](TjovWSConnection*, bool& A) { A = !reject.load(); };
    Server->SetActive(true);
    {
        TRawClient c(Port);
        c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(c.ReadAll(), "");
    }
    EXPECT_TRUE(WaitUntil([&] { return Has("error:Connection rejected by server."); })) << All();
    reject = false;
    {
        TRawClient c(Port);
        c.Send("hello there\n");
        EXPECT_EQ(c.ReadAll(), "");
    }
    EXPECT_FALSE(Has("connect")) << All();
    EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; }));
}

// Heads that arrive in pieces further apart than ReadTimeOut are answered whole.
TEST_P(WSServerModelTest, RequestHeadsInPiecesAreDispatchedWhole) {
    Server->OnCommandGet = [](TNetContext*, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
        R->ContentText = "doc=" + Q->Document;
    };
    Server->SetActive(true);
    const std::string upgrade = "GET /split HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    for (size_t cut : {size_t(1), size_t(4), size_t(30), upgrade.size() - 1}) {
        TRawClient c(Port);
        c.Send(upgrade.substr(0, cut));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        c.Send(upgrade.substr(cut));
        const std::string reply = c.ReadUntil("\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 101", 0), 0u) << "cut " << cut << ": " << reply << All();
        EXPECT_NE(reply.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    }
    const std::string get = "GET /a/b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    TRawClient c(Port);
    c.Send(get.substr(0, 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.Send(get.substr(7));
    const std::string reply = c.ReadAll();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("doc=/a/b"), std::string::npos) << reply;
}

TEST_P(WSServerModelTest, SharedBroadcastReachesBothClientsAndWriteDataOnlyItsTarget) {
    Server->OnMessage = [](TjovWSConnection* C, const std::string& T) {
        if (T == "guid?") C->WriteData(C->Guid());
    };
    Server->SetActive(true);
    TPythonPeer peer(kTwoClientsScript, {URL()});
    std::istringstream guids(peer.ReadLine());
    std::string word, ga, gb;
    guids >> word >> ga >> gb;
    ASSERT_EQ(word, "GUIDS");
    Server->Broadcast("to all");
    EXPECT_EQ(peer.ReadLine(), "A to all");
    EXPECT_EQ(peer.ReadLine(), "B to all");
    EXPECT_TRUE(Server->WriteData(ga, "only a"));
    EXPECT_EQ(peer.ReadLine(), "A only a");
    EXPECT_EQ(peer.ReadLine(), "B none");
    EXPECT_EQ(peer.ReadLine(), "END");
}

// Messages of several MiB arrive whole (many reads per frame) and go back whole.
TEST_P(WSServerModelTest, LargeMessagesAreEchoedWhole) {
    Server->SetActive(true);
    auto lines = RunClient(URL(), "{}", {"BIG:3000000", "small", "BIG:6291456"}, 3);
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "RECV BIG 3000000 OK");
    EXPECT_EQ(lines[2], "RECV echo:small");
    EXPECT_EQ(lines[3], "RECV BIG 6291456 OK");
}

// Two clients at once, each sending messages of several MiB, of different sizes (a smaller one after a
// larger one) and contents, one after another's echo: the server keeps its large buffers from one message
// to the next and shares them between connections, and every echo must be exactly its own message.
const char* kLargeMixScript = R"PY(
import sys, asyncio, random
import websockets
url = sys.argv[1]
sizes = [3000000, 1500000, 2500000, 65537, 4000000]
table = bytes(97 + b % 26 for b in range(256))
async def client(c):
    out = []
    async with websockets.connect(url, ping_interval=None, max_size=None, open_timeout=10) as ws:
        for i, n in enumerate(sizes):
            m = random.Random(c * 100 + i).randbytes(n).translate(table).decode()
            await ws.send(m)
            r = await asyncio.wait_for(ws.recv(), 30)
            out.append("%s %d %d" % ("OK" if r == "echo:" + m else "BAD", c, i))
    return out
async def main():
    for lines in await asyncio.gather(client(1), client(2)):
        for line in lines: print(line, flush=True)
    print("END", flush=True)
asyncio.run(main())
)PY";

TEST_P(WSServerModelTest, LargeMessagesOfTwoClientsAtOnceComeBackExactly) {
    Server->SetActive(true);
    TPythonPeer peer(kLargeMixScript, {URL()});
    std::vector<std::string> lines;
    for (std::string line = peer.ReadLine(); !line.empty() && line != "END"; line = peer.ReadLine())
        lines.push_back(line);
    std::vector<std::string> expected;
    for (int c = 1; c <= 2; ++c)
        for (int i = 0; i < 5; ++i)
            expected.push_back("OK " + std::to_string(c) + " " + std::to_string(i));
    EXPECT_EQ(lines, expected);
}

// Raw clients on one connection thread of the server: text frames of lengths at every threshold of the
// large-message paths (and one of 6 MiB), heads sent an octet at a time, payloads in pieces of every size
// with pauses (the socket runs dry in the middle of a text, multi-octet characters cut between pieces),
// one client that reads its large echoes late, one that closes before its echo is sent. Every echo must be
// exactly its message.
const char* kAwkwardLargeScript = R"PY(
import sys, socket, base64, os, random, struct, threading, time
port = int(sys.argv[1])
def connect():
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        c = s.recv(1)
        if not c: raise Exception("closed in the upgrade")
        buf += c
    if not buf.startswith(b"HTTP/1.1 101"): raise Exception("refused")
    return s
def text(rng, n):
    chars = [b"a", b"Z", b" ", "\u00e9".encode(), "\u20ac".encode(), "\U0001F600".encode()]
    unit = b"".join(rng.choice(chars) for _ in range(30011))
    rep = unit * (n // len(unit) + 2)
    k = n
    while k > 0 and (rep[k] & 0xC0) == 0x80: k -= 1
    return rep[:k] + b"x" * (n - k)
def frame(payload):
    n = len(payload)
    mask = os.urandom(4)
    if n < 126: head = bytes([0x81, 0x80 | n])
    elif n < 65536: head = bytes([0x81, 0x80 | 126]) + struct.pack(">H", n)
    else: head = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", n)
    m = (mask * (n // 4 + 1))[:n]
    return head + mask, (int.from_bytes(payload, "big") ^ int.from_bytes(m, "big")).to_bytes(n, "big")
def send_split(s, rng, head, body):
    for b in head:
        s.sendall(bytes([b]))
        time.sleep(0.001)
    at = 0
    while at < len(body):
        k = rng.choice([1, 3, 7, 4096, 65535, 65536, 262144, 300001, 1 << 20, 3 << 20])
        s.sendall(body[at:at + k])
        at += k
        if rng.random() < 0.25: time.sleep(0.002)
def recvn(s, n):
    parts, got = [], 0
    while got < n:
        c = s.recv(min(n - got, 1 << 20))
        if not c: raise Exception("closed")
        parts.append(c)
        got += len(c)
    return b"".join(parts)
def read_frame(s):
    h = recvn(s, 2)
    n = h[1] & 127
    if n == 126: n = struct.unpack(">H", recvn(s, 2))[0]
    elif n == 127: n = struct.unpack(">Q", recvn(s, 8))[0]
    return h[0], recvn(s, n)
SIZES = [125, 126, 65535, 65536, 65537, 262143, 262144, 262145, (1 << 20) - 1, 1 << 20, (1 << 20) + 1,
         6 * (1 << 20) + 3, 70000]
out = {}
def client(c, late):
    rng = random.Random(c)
    lines = []
    try:
        s = connect()
        for i, n in enumerate(SIZES):
            payload = text(rng, n)
            head, body = frame(payload)
            send_split(s, rng, head, body)
            if late and n >= (1 << 20): time.sleep(0.3)
            op, got = read_frame(s)
            lines.append("%s %d %d" % ("OK" if op == 0x81 and got == payload else "BAD", c, i))
        s.close()
    except Exception as e:
        lines.append("FAILED %d %s" % (c, e))
    out[c] = lines
threads = [threading.Thread(target=client, args=(1, False)), threading.Thread(target=client, args=(2, True))]
for t in threads: t.start()
# A third leaves with its 8 MiB echo still on its way.
q = connect()
head, body = frame(text(random.Random(3), 8 << 20))
q.sendall(head + body)
time.sleep(0.2)
q.close()
for t in threads: t.join()
for c in (1, 2):
    for line in out[c]: print(line, flush=True)
print("END", flush=True)
)PY";

TEST_P(WSServerModelTest, LargeFramesInAwkwardPiecesOnOneThreadComeBackExactly) {
    // Both clients (and the one that leaves) on one connection thread of the completion port.
    Server->IOHandlerOptions()->IOCP()->IOCPThreads = 1;
    Server->IOHandlerOptions()->IOCP()->WorkOpThreads = 1;
    Server->OnMessage = [](TjovWSConnection* C, const std::string& T) { C->WriteData(T); };
    Server->SetActive(true);
    TPythonPeer peer(kAwkwardLargeScript, {std::to_string(Port)});
    std::vector<std::string> lines;
    for (std::string line = peer.ReadLine(120000); !line.empty() && line != "END";
         line = peer.ReadLine(120000))
        lines.push_back(line);
    std::vector<std::string> expected;
    for (int c = 1; c <= 2; ++c)
        for (int i = 0; i < 13; ++i)
            expected.push_back("OK " + std::to_string(c) + " " + std::to_string(i));
    EXPECT_EQ(lines, expected);
    // The server goes on serving after the client that left.
    auto after = RunClient(URL(), "{}", {"after"}, 1);
    ASSERT_EQ(after.size(), 2u) << ::testing::PrintToString(after);
    EXPECT_EQ(after[1], "RECV after");
}

const char* kPingWatchScript = R"PY(
import sys, socket, base64, os
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
buf = b""
while b"\r\n\r\n" not in buf: buf += s.recv(1)
print(buf.split(b"\r\n")[0].decode(), flush=True)
s.settimeout(10)
def recvn(n):
    d = b""
    while len(d) < n: d += s.recv(n - len(d))
    return d
h = recvn(2)
print("OPCODE", h[0] & 15, "PAYLOAD", recvn(h[1] & 127).decode(), flush=True)
)PY";

TEST_P(WSServerModelTest, HeartBeatPingsReachThePeer) {
    Server->HeartBeat()->Enabled = true;
    Server->HeartBeat()->Interval = 1;
    Server->SetActive(true);
    TPythonPeer peer(kPingWatchScript, {std::to_string(Port)});
    EXPECT_EQ(peer.ReadLine(), "HTTP/1.1 101 Switching Protocols");
    const std::string ping = peer.ReadLine();
    ASSERT_EQ(ping.rfind("OPCODE 9 PAYLOAD ", 0), 0u) << ping;
    EXPECT_EQ(ping.size(), 17u + 17u) << ping;
}

// wss with a CA of the test's own: the model's TLS path (TLS servers keep the handler MakeSSLHandler
// makes).
TEST_P(WSServerModelTest, SecureClientIsEchoed) {
    Server->SSLOptions()->CertFile = Files->File("server.pem");
    Server->SSLOptions()->KeyFile = Files->File("server.key");
    Server->SSLOptions()->RootCertFile = Files->File("ca.pem");
    Server->SetSSL(true);
    Server->SetActive(true);
    auto lines = RunClient("wss://127.0.0.1:" + std::to_string(Port) + "/", "{}", {"s", "t"}, 2,
                           Files->File("ca.pem"));
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "RECV echo:s");
    EXPECT_EQ(lines[2], "RECV echo:t");
    if (GetParam().Model == iohIOCP) {
        auto* iocp = dynamic_cast<TjovNetServerIOHandlerIOCPOpenSSL*>(Server->GetHTTPServer()->IOHandler());
        ASSERT_NE(iocp, nullptr);
        ASSERT_TRUE(iocp->HasEngine());
        EXPECT_EQ(win::CompletionPortBackendOf(iocp->IOCPEngine()->CompletionPort()), GetParam().Backend);
    }
}

// 4 MiB each way over wss: many records per message, many reads per record batch.
TEST_P(WSServerModelTest, SecureLargeMessagesAreEchoedWhole) {
    UseTLS();
    Server->SetActive(true);
    auto lines =
        RunClient(SecureURL(), "{}", {"BIG:4194304", "small", "BIG:4194304"}, 3, Files->File("ca.pem"));
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "RECV BIG 4194304 OK");
    EXPECT_EQ(lines[2], "RECV echo:small");
    EXPECT_EQ(lines[3], "RECV BIG 4194304 OK");
    ExpectTLSModel();
}

// Left at its default thread counts, a server started on one core runs one completion-port thread and
// one work-operation thread; two clients at once share that thread with messages far larger than usual
// and small ones between them, and each gets its own echoes back whole and in order.
TEST_P(WSServerModelTest, DefaultThreadsOnOneCoreServeTwoClientsAtOnce) {
    if (GetParam().Model != iohIOCP) GTEST_SKIP() << "completion-port model only";
    Server->IOHandlerOptions()->IOCP()->IOCPThreads = 8;
    Server->IOHandlerOptions()->IOCP()->WorkOpThreads = 32;
    // The server's threads inherit the core of the thread that activates it.
    std::thread starter([&] {
        cpu_set_t mine, one;
        ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &mine)) {
                CPU_SET(cpu, &one);
                break;
            }
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        Server->SetActive(true);
    });
    starter.join();
    ASSERT_TRUE(Server->Active());
    std::vector<std::string> lines[2];
    std::thread clients[2];
    for (int k = 0; k < 2; ++k)
        clients[k] = std::thread([&, k] {
            const std::string tag = "c" + std::to_string(k);
            lines[k] = RunClient(URL(), "{}", {"BIG:3145728", tag, "BIG:5242880", tag + "end"}, 4);
        });
    for (auto& c : clients)
        c.join();
    for (int k = 0; k < 2; ++k) {
        const std::string tag = "c" + std::to_string(k);
        ASSERT_EQ(lines[k].size(), 5u) << k << ::testing::PrintToString(lines[k]);
        EXPECT_EQ(lines[k][1], "RECV BIG 3145728 OK") << k;
        EXPECT_EQ(lines[k][2], "RECV echo:" + tag);
        EXPECT_EQ(lines[k][3], "RECV BIG 5242880 OK") << k;
        EXPECT_EQ(lines[k][4], "RECV echo:" + tag + "end");
    }
    auto* iocp = dynamic_cast<TjovNetServerIOHandlerIOCP*>(Server->GetHTTPServer()->IOHandler());
    ASSERT_NE(iocp, nullptr);
    ASSERT_TRUE(iocp->HasEngine());
    EXPECT_EQ(iocp->IOCPEngine()->IOCPThreadCount(), 1);
    EXPECT_EQ(iocp->IOCPEngine()->WorkOp_ThreadList()->Threads(), 1);
    EXPECT_EQ(iocp->IOCPEngine()->WorkOp_ThreadList()->RunningCount(), 1);
}

// With one work-operation thread, a client that stops in the middle of its ClientHello and one that says
// nothing at all do not hold it: another client on the same thread completes its handshake and is
// echoed meanwhile.
TEST_P(WSServerModelTest, StalledHandshakeDoesNotHoldOthersOnItsThread) {
    Server->IOHandlerOptions()->IOCP()->WorkOpThreads = 1;
    UseTLS();
    Server->SetActive(true);
    TRawClient stalled(Port);
    // A handshake record announcing 512 bytes, of which only the start of a ClientHello comes.
    stalled.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    TRawClient silent(Port);
    ASSERT_TRUE(WaitUntil([&] { return Server->Count() == 2; })) << Server->Count();
    for (int round = 0; round < 2; ++round) {
        auto lines = RunClient(SecureURL(), "{}", {"s" + std::to_string(round)}, 1, Files->File("ca.pem"));
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[1], "RECV echo:s" + std::to_string(round));
    }
    ExpectTLSModel();
    // The echo clients have closed; the two stalled ones are still held. A client's close is seen by the
    // server a moment after the client has gone, so it is waited for.
    EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 2; })) << Server->Count();
}

// The openssl command's client, limited to TLS 1.2 and to TLS 1.3: the handshake verifies against the
// suite's CA and a plain HTTP request over it gets an HTTP answer.
TEST_P(WSServerModelTest, OpenSSLClientsOfBothVersionsAreServed) {
    UseTLS();
    Server->SetActive(true);
    const struct {
        const char* Option;
        const char* Version;
    } cases[] = {{"-tls1_2", "TLSv1.2"}, {"-tls1_3", "TLSv1.3"}};
    for (const auto& c : cases) {
        int rc = -1;
        const std::string out = jov::testing::RunShell(
            "printf \"GET /missing HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n\" | "
            "/usr/bin/openssl s_client -connect 127.0.0.1:" +
                std::to_string(Port) + " " + c.Option + " -CAfile " + Files->File("ca.pem") +
                " -servername localhost -ign_eof",
            &rc, 20);
        EXPECT_NE(out.find(std::string("New, ") + c.Version), std::string::npos) << c.Option << "\n" << out;
        EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << c.Option << "\n" << out;
        EXPECT_NE(out.find("HTTP/1.1 "), std::string::npos) << c.Option << "\n" << out;
    }
    ASSERT_TRUE(WaitUntil([&] { return Server->Count() == 0; })) << Server->Count();
    auto lines = RunClient(SecureURL(), "{}", {"after"}, 1, Files->File("ca.pem"));
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "RECV echo:after");
    ExpectTLSModel();
}

// A TLS client that sends half of the record carrying its upgrade request and then closes: the server
// drops the connection without dispatching anything, and goes on serving.
const char* kCutRecordScript = R"PY(
import sys, socket, ssl
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)
s = socket.create_connection(("127.0.0.1", port))
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
while True:
    try:
        obj.do_handshake()
        break
    except ssl.SSLWantReadError:
        s.sendall(out.read())
        d = s.recv(65536)
        if not d:
            print("EOF", flush=True)
            sys.exit()
        inc.write(d)
s.sendall(out.read())
print("HANDSHAKE", obj.version(), flush=True)
obj.write(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
record = out.read()
s.sendall(record[:len(record) // 2])
s.close()
print("CUT", flush=True)
)PY";

TEST_P(WSServerModelTest, PeerClosingMidRecordEndsOnlyItsConnection) {
    UseTLS();
    Server->SetActive(true);
    for (int i = 0; i < 3; ++i) {
        TPythonPeer peer(kCutRecordScript, {std::to_string(Port), Files->File("ca.pem")});
        EXPECT_EQ(peer.ReadLine().rfind("HANDSHAKE TLSv1.", 0), 0u);
        EXPECT_EQ(peer.ReadLine(), "CUT");
    }
    ASSERT_TRUE(WaitUntil([&] { return Server->Count() == 0; })) << Server->Count();
    EXPECT_FALSE(Has("connect")) << All();
    auto lines = RunClient(SecureURL(), "{}", {"still"}, 1, Files->File("ca.pem"));
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "RECV echo:still");
    ExpectTLSModel();
}

// Clients that hold their connection open until the server closes it.
const char* kHoldScript = R"PY(
import sys, asyncio
from websockets import connect
url, n = sys.argv[1], int(sys.argv[2])
async def hold(ws):
    try:
        await ws.recv()
    except Exception:
        pass
async def main():
    conns = [await connect(url, ping_interval=None) for _ in range(n)]
    print("OPEN", len(conns), flush=True)
    await asyncio.wait_for(asyncio.gather(*[hold(c) for c in conns]), 30)
    print("CLOSED", flush=True)
asyncio.run(main())
)PY";

// A stop with upgraded and idle clients connected ends them all and leaves no thread of the server.
TEST_P(WSServerModelTest, StopWithClientsConnectedLeavesNoThread) {
    const int before = ProcessThreadCount();
    Server->SetActive(true);
    TPythonPeer peer(kHoldScript, {URL(), "5"});
    EXPECT_EQ(peer.ReadLine(), "OPEN 5");
    std::vector<std::unique_ptr<TRawClient>> idle;
    for (int i = 0; i < 10; ++i)
        idle.push_back(std::make_unique<TRawClient>(Port));
    ASSERT_TRUE(WaitUntil([&] { return Server->Count() == 15; })) << Server->Count();
    Server->SetActive(false);
    EXPECT_EQ(Server->Count(), 0);
    EXPECT_EQ(peer.ReadLine(), "CLOSED");
    for (auto& c : idle)
        EXPECT_EQ(c->ReadAll(), "");
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() <= before; }));
}

// A file a handler serves arrives whole, in the clear and over TLS, on every model: the completion-port
// transports once told the caller a file was sent while nothing went out, and the kernel's file copy put
// the file's bytes on a TLS connection in the clear.
TEST_P(WSServerModelTest, ServedFileArrivesWholeInTheClearAndOverTLS) {
    const std::string file = Files->File("served.bin");
    {
        std::string data(3 * 1024 * 1024 + 17, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
        std::ofstream(file, std::ios::binary) << data;
    }
    const std::string expected = testing::Shell("sha256sum " + testing::Quote(file) + " | cut -d' ' -f1");
    ASSERT_EQ(expected.size(), 64u);
    Server->OnCommandGet = [file](TNetContext* C, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* R) {
        R->SetContentType("application/octet-stream");
        R->ServeFile(C, file);
    };
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "clear");
        if (tls) {
            Server->SSLOptions()->CertFile = Files->File("server.pem");
            Server->SSLOptions()->KeyFile = Files->File("server.key");
            Server->SSLOptions()->RootCertFile = Files->File("ca.pem");
            Server->SetSSL(true);
        }
        Server->SetActive(true);
        const std::string url =
            std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port) + "/served.bin";
        // Two fetches on one connection's worth of time each, the second with curl's own keep-alive off.
        for (int round = 0; round < 2; ++round) {
            const std::string got =
                testing::Shell("curl -s --max-time 60 --cacert " + testing::Quote(Files->File("ca.pem")) +
                               " " + testing::Quote(url) + " | sha256sum | cut -d' ' -f1");
            EXPECT_EQ(got, expected) << "round " << round;
        }
        Server->SetActive(false);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, WSServerModelTest, ::testing::ValuesIn(AllModels()), ModelName);

} // namespace
} // namespace jov
