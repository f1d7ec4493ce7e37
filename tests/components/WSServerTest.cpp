// The WebSocket-and-HTTP server end to end over loopback: start and stop, the connect, execute and
// disconnect handlers, the dispatch of plain HTTP and unknown input, request heads that arrive in pieces,
// and real WebSocket clients (python3-websockets) with bearer tokens minted by PyJWT.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "NetTLSTestSupport.h"
#include "NetWSServerTestSupport.h"
#include "ShellTestSupport.h"
#include "Text.h"
#include "WSServerTestSupport.h"
#include "jovHTTP_JWT_Server.h"
#include "jovNetSchedulerOfThreadPool.h"
#include "jovWebSocket_Server.h"

namespace jov {
namespace {

using jov::testing::BindToFreeLoopbackPort;
using jov::testing::FreeTCPPort;
using jov::testing::kTwoClientsScript;
using jov::testing::ProcessThreadCount;
using jov::testing::TEventLog;
using jov::testing::TPythonPeer;
using jov::testing::WaitUntil;

using jov::testing::TRawClient;

// A server on 127.0.0.1 with events recorded; events run on the connection threads (neNoSync).
class TServerFixture : public TEventLog {
public:
    // The handlers capture the fixture and record into its event log. The server is bound but not
    // yet active, so a test can still change options or replace a handler before it calls
    // SetActive(true). A replaced handler loses its recording: a test that assigns its own
    // OnMessage no longer gets "message:" entries or echoes.
    TServerFixture() : Server(New<TjovWebSocketHTTPServer>(nullptr)) {
        Port = BindToFreeLoopbackPort(Server.get());
        Server->OnConnect = [this](TjovWSConnection* C) { Add("connect:" + C->Protocol); };
        Server->OnDisconnect = [this](TjovWSConnection*, int32_t) { Add("disconnect"); };
        Server->OnError = [this](TjovWSConnection*, const std::string& E) { Add("error:" + E); };
        // The default reply that the client tests depend on: for "hi" the log gains "message:hi"
        // and the client receives "echo:hi".
        Server->OnMessage = [this](TjovWSConnection* C, const std::string& T) {
            Add("message:" + T);
            C->WriteData("echo:" + T);
        };
    }
    // Stops in the destructor body, while Server, Port and the event log of the base all still
    // exist, so a handler that runs during the stop can still call Add.
    ~TServerFixture() { Server->SetActive(false); }

    TOwned<TjovWebSocketHTTPServer> Server;
    // Port the binding received in the constructor; tests build their URLs and raw sockets from
    // it.
    uint16_t Port = 0;
};

TEST(WSServerTest, StartStopEndsEveryThread) {
    // The baseline is taken before the fixture exists, so each thread the server starts counts as
    // extra in the comparison at the end.
    const int before = ProcessThreadCount();
    {
        TServerFixture f;
        f.Server->SetActive(true);
        ASSERT_TRUE(f.Server->Active());
        // Idle sockets that never send keep their threads until the stop.
        TRawClient a(f.Port), b(f.Port);
        // Polled, because the kernel can complete a client's connect before the server has
        // accepted it and added it to its count.
        ASSERT_TRUE(WaitUntil([&] { return f.Server->Count() == 2; }));
        const auto start = std::chrono::steady_clock::now();
        // Both clients are silent, so the stop has to end threads that are waiting for input. The
        // count is read straight afterwards without polling: SetActive(false) must return only
        // when the connections are gone.
        f.Server->SetActive(false);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_FALSE(f.Server->Active());
        EXPECT_EQ(f.Server->Count(), 0);
        // The secret lives as long as one start; a stopped server has none.
        EXPECT_TRUE(f.Server->WatchDogMonitorSecret().empty());
    }
    // Compared with <= because a thread that was already running at the baseline may have ended
    // meanwhile, and polled so that the last threads get time to go.
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() <= before; }));
}

// Start, ReStart and Stop return before their work is done, so each result is polled. The atomic
// counters are there because the handlers run on other threads than the test.
TEST(WSServerTest, StartAndStopThreadsChangeActive) {
    TServerFixture f;
    std::atomic<int> startups{0}, shutdowns{0};
    f.Server->OnStartup = [&](TObject*) { ++startups; };
    f.Server->OnShutdown = [&](TObject*) { ++shutdowns; };
    f.Server->Start();
    ASSERT_TRUE(WaitUntil([&] { return f.Server->Active(); }));
    EXPECT_EQ(f.Server->WatchDogMonitorSecret().size(), 32u);
    f.Server->ReStart();
    // One shutdown and two startups: Start gives the first startup, ReStart the shutdown and the
    // second startup. Active is part of the condition, so the gap between the stop and the new
    // start can't satisfy it.
    ASSERT_TRUE(
        WaitUntil([&] { return shutdowns.load() == 1 && startups.load() == 2 && f.Server->Active(); }));
    f.Server->Stop();
    // Only the shutdown count is polled and Active is then read once, so OnShutdown has to be
    // raised when Active is already false.
    ASSERT_TRUE(WaitUntil([&] { return shutdowns.load() == 2; }));
    EXPECT_FALSE(f.Server->Active());
    // Freed while a start runs: the component waits for it.
    f.Server->Start();
}

TEST(WSServerTest, PlainHTTPRequestGoesToTheRequestLoop) {
    TServerFixture f;
    f.Server->OnCommandGet = [](TNetContext*, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
        R->ContentText = "doc=" + Q->Document;
    };
    f.Server->SetActive(true);
    TRawClient c(f.Port);
    // The head has no Upgrade header, which sends it to OnCommandGet. "Connection: close" makes
    // the server end the connection after the reply, and that is what lets ReadAll return.
    c.Send("GET /a/b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string reply = c.ReadAll();
    // rfind with position 0 can match only at the start of the string, so this is a prefix test;
    // the same form is used throughout these tests.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("doc=/a/b"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Server: Ravelnet 4.4.8"), std::string::npos) << reply;
    // A plain request is no WebSocket connection, so OnConnect stays silent.
    EXPECT_FALSE(f.Has("connect:"));
}

// The head comes in pieces far apart (longer than ReadTimeOut): it is dispatched whole, never half-read.
TEST(WSServerTest, RequestHeadInSlowPiecesIsDispatchedWhole) {
    TServerFixture f;
    f.Server->OnCommandGet = [](TNetContext*, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
        R->ContentText = "agent=" + Q->RawHeaders().Values("User-Agent");
    };
    f.Server->SetActive(true);
    const std::string head =
        "GET /slow HTTP/1.1\r\nHost: x\r\nUser-Agent: piecewise\r\nConnection: close\r\n\r\n";
    // The cuts fall after "G", after "GET /", between the CR and LF of the request line (18
    // characters plus the CR), after "User-Agent:" (20 + 9 + 11 = 40), before the final CRLF and
    // inside it. A reader that took a partial head as complete would lose the User-Agent value or
    // mistake the end of the head.
    for (size_t cut : {size_t(1), size_t(5), size_t(19), size_t(40), head.size() - 2, head.size() - 1}) {
        TRawClient c(f.Port);
        c.Send(head.substr(0, cut));
        // The pause makes the server read the first piece alone; without it both sends could
        // arrive in a single read and the cut would test nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        c.Send(head.substr(cut));
        const std::string reply = c.ReadAll();
        EXPECT_NE(reply.find("agent=piecewise"), std::string::npos) << "cut " << cut << ": " << reply;
    }
}

TEST(WSServerTest, UnknownProtocolRefusedOrAcceptedAsRawTCP) {
    TServerFixture f;
    // Atomic, because the test thread flips it while OnUnknownProtocol reads it on a connection
    // thread. One running server thus shows both answers.
    std::atomic<bool> accept{false};
    f.Server->OnUnknownProtocol = [&](TjovWSConnection*, bool& A) { A = accept.load(); };
    // Input of an accepted raw connection arrives through OnBinary as a stream with an explicit
    // size, so the text is built from pointer and length and not from a terminator.
    f.Server->OnBinary = [&](TjovWSConnection* C, TMemoryStream* S) {
        std::string text(static_cast<const char*>(S->Memory()), static_cast<size_t>(S->Size()));
        f.Add("binary:" + text);
        C->WriteData("raw:" + text);
    };
    f.Server->SetActive(true);
    {
        TRawClient c(f.Port);
        c.Send("hello there\n");
        // An empty ReadAll means the server closed the connection without sending a byte, not even
        // an HTTP error.
        EXPECT_EQ(c.ReadAll(), "");
    }
    EXPECT_FALSE(f.Has("connect:"));
    accept = true;
    {
        TRawClient c(f.Port);
        // No line end follows the text: once accepted as raw TCP, the bytes are delivered as they
        // come and don't wait for a line.
        c.Send("hello raw");
        EXPECT_NE(c.ReadUntil("raw:hello raw").find("raw:hello raw"), std::string::npos) << f.All();
        EXPECT_TRUE(WaitUntil([&] { return f.Has("connect:"); }));
    }
    // The client is destroyed at the end of the block above, and an accepted raw connection must
    // then raise its disconnect event like a WebSocket one.
    EXPECT_TRUE(WaitUntil([&] { return f.Has("disconnect"); })) << f.All();
}

TEST(WSServerTest, RejectedTCPConnectRaisesErrorOnly) {
    TServerFixture f;
    // The refusal comes at the TCP stage, so even the well-formed request sent below gets no
    // answer.
    f.Server->OnTCPConnect = [](TjovWSConnection*, bool& A) { A = false; };
    f.Server->SetActive(true);
    TRawClient c(f.Port);
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.ReadAll(), "");
    // Waiting for the error first gives the two negative checks below their meaning: by then the
    // server has dealt with the connection, so a connect event would already have had its chance.
    EXPECT_TRUE(WaitUntil([&] { return f.Has("error:Connection rejected by server."); })) << f.All();
    EXPECT_FALSE(f.Has("connect:"));
    EXPECT_FALSE(f.Has("disconnect"));
}

TEST(WSServerTest, ReadEmptySourceDropsSilentClients) {
    TServerFixture f;
    // The default is 0, with which silent clients stay connected, as StartStopEndsEveryThread
    // relies on. With 3 the server itself gives up on a client that sends nothing, and ReadAll
    // returns only because of that close.
    f.Server->ReadEmptySource = 3;
    f.Server->SetActive(true);
    TRawClient c(f.Port);
    EXPECT_EQ(c.ReadAll(), "");
    EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }));
}

// ---- real WebSocket clients ----

// A python3-websockets client: connects with the given headers and subprotocols, sends the messages of
// argv and prints what it receives ("RECV text"), or "REFUSED <status>" / "FAILED <reason>".
const char* kWSClientScript = R"PY(
import sys, json, asyncio, ssl
import websockets
from websockets import connect
url, headers, protocols, messages, expect, cafile = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3]), json.loads(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
async def main():
    kw = {}
    if protocols: kw["subprotocols"] = protocols
    if cafile:
        ctx = ssl.create_default_context(cafile=cafile)
        kw["ssl"] = ctx
    try:
        async with connect(url, extra_headers=headers, open_timeout=10, ping_interval=None, **kw) as ws:
            print("OPEN", ws.subprotocol or "", flush=True)
            for m in messages:
                await ws.send(m)
            for _ in range(expect):
                r = await asyncio.wait_for(ws.recv(), 10)
                print("RECV", r, flush=True)
    except websockets.exceptions.InvalidStatusCode as e:
        print("REFUSED", e.status_code, flush=True)
    except Exception as e:
        print("FAILED", type(e).__name__, flush=True)
    print("END", flush=True)
asyncio.run(main())
)PY";

// Builds a JSON array for the script's argv: {"chat", "superchat"} becomes ["chat","superchat"]
// and no items give []. Items are quoted but not escaped, so they must hold no quotes, backslashes
// or control characters.
std::string JsonList(const std::vector<std::string>& AItems) {
    std::string s = "[";
    for (size_t i = 0; i < AItems.size(); ++i)
        s += (i ? ",\"" : "\"") + AItems[i] + "\"";
    return s + "]";
}

// Runs the client to its end; its output lines.
std::vector<std::string> RunWSClient(const std::string& AURL, const std::string& AHeadersJson,
                                     const std::vector<std::string>& AProtocols,
                                     const std::vector<std::string>& AMessages, int AExpect,
                                     const std::string& ACAFile = "") {
    // The order must match sys.argv[1] to sys.argv[6] in the script. Without ACAFile the script
    // builds no TLS context of its own.
    TPythonPeer peer(kWSClientScript, {AURL, AHeadersJson, JsonList(AProtocols), JsonList(AMessages),
                                       std::to_string(AExpect), ACAFile});
    std::vector<std::string> lines;
    // The script prints END after its try block, so the line comes on success, refusal and failure
    // alike. END itself isn't stored, so callers count only the OPEN, RECV, REFUSED and FAILED
    // lines.
    for (;;) {
        std::string line = peer.ReadLine(30000);
        if (line == "END") break;
        lines.push_back(line);
    }
    return lines;
}

TEST(WSServerTest, WebSocketClientIsAdmittedAndEchoed) {
    TServerFixture f;
    f.Server->SetActive(true);
    auto lines =
        RunWSClient("ws://127.0.0.1:" + std::to_string(f.Port) + "/chat", "{}", {}, {"hi", "there"}, 2);
    // One OPEN line and one RECV line for each of the two messages. AExpect must equal the number
    // of replies: a higher value would make the script wait ten seconds and then print FAILED.
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    // The trailing space belongs there: print separates its arguments with one, and the negotiated
    // subprotocol after it is blank.
    EXPECT_EQ(lines[0], "OPEN ");
    EXPECT_EQ(lines[1], "RECV echo:hi");
    EXPECT_EQ(lines[2], "RECV echo:there");
    EXPECT_TRUE(WaitUntil([&] { return f.Has("disconnect"); })) << f.All();
    EXPECT_TRUE(f.Has("connect:"));
}

TEST(WSServerTest, SubprotocolNegotiatedFromTheClientsOffer) {
    TServerFixture f;
    // Registered in the opposite order to the client's offer. The client lists chat first and gets
    // chat, so the client's order decides and not the server's. Both registrations come before the
    // loop over ProtocolObjects, which can hook only objects that exist by then.
    f.Server->RegisterProtocol("superchat");
    f.Server->RegisterProtocol("chat");
    f.Server->OnMessage = [&](TjovWSConnection* C, const std::string& T) {
        C->WriteData(C->Protocol + ":" + T);
    };
    // Messages of a connection with a subprotocol go to its protocol object; route them back here.
    for (TjovWSProtocol* p : f.Server->ProtocolObjects())
        p->OnMessage = [](TjovWSConnection* C, const std::string& T) { C->WriteData(C->Protocol + ":" + T); };
    f.Server->SetActive(true);
    auto lines =
        RunWSClient("ws://127.0.0.1:" + std::to_string(f.Port) + "/", "{}", {"chat", "superchat"}, {"x"}, 1);
    // The OPEN line carries the subprotocol the client saw, while the RECV line carries
    // C->Protocol as the server saw it; both ends must agree on chat.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "OPEN chat");
    EXPECT_EQ(lines[1], "RECV chat:x");
}

TEST(WSServerTest, SharedBroadcastReachesEveryClientAndWriteDataOnlyItsTarget) {
    TServerFixture f;
    // Replaces the echo so that a client can learn its own Guid by sending "guid?"; other messages
    // get no reply that could mix with the broadcasts.
    f.Server->OnMessage = [](TjovWSConnection* C, const std::string& T) {
        if (T == "guid?") C->WriteData(C->Guid());
    };
    f.Server->SetActive(true);
    TPythonPeer peer(kTwoClientsScript, {"ws://127.0.0.1:" + std::to_string(f.Port) + "/"});
    // The first line is "GUIDS" followed by the Guid of client A and that of client B. Its arrival
    // also shows that both clients are connected, so the broadcast below can't run ahead of one of
    // them.
    std::istringstream guids(peer.ReadLine());
    std::string word, ga, gb;
    guids >> word >> ga >> gb;
    ASSERT_EQ(word, "GUIDS");
    f.Server->Broadcast("to all");
    EXPECT_EQ(peer.ReadLine(), "A to all");
    EXPECT_EQ(peer.ReadLine(), "B to all");
    // WriteData reports whether the Guid belongs to a connection: true for client A, false for a
    // made-up value of the same form.
    EXPECT_TRUE(f.Server->WriteData(ga, "only a"));
    EXPECT_FALSE(f.Server->WriteData("0123456789ABCDEF0123456789ABCDEF", "nobody"));
    EXPECT_EQ(peer.ReadLine(), "A only a");
    // B got the broadcast but nothing after it, so the targeted write went to A alone.
    EXPECT_EQ(peer.ReadLine(), "B none");
    EXPECT_EQ(peer.ReadLine(), "END");
}

TEST(WSServerTest, SharedBroadcastExcludeAndIncludeSelectByGuid) {
    TServerFixture f;
    f.Server->OnMessage = [](TjovWSConnection* C, const std::string& T) {
        if (T == "guid?") C->WriteData(C->Guid());
    };
    f.Server->SetActive(true);
    TPythonPeer peer(kTwoClientsScript, {"ws://127.0.0.1:" + std::to_string(f.Port) + "/"});
    std::istringstream guids(peer.ReadLine());
    std::string word, ga, gb;
    guids >> word >> ga >> gb;
    ASSERT_EQ(word, "GUIDS");
    // The fourth argument excludes a Guid and the fifth restricts the broadcast to one. "first"
    // skips B and reaches only A, "second" reaches only B, "third" only A. The final "B none"
    // shows that "third" didn't leak to B.
    f.Server->Broadcast("first", "", "", /*Exclude*/ gb);
    f.Server->Broadcast("second", "", "", "", /*Include*/ gb);
    f.Server->Broadcast("third", "", "", "", ga);
    EXPECT_EQ(peer.ReadLine(), "A first");
    EXPECT_EQ(peer.ReadLine(), "B second");
    EXPECT_EQ(peer.ReadLine(), "A third");
    EXPECT_EQ(peer.ReadLine(), "B none");
}

// The heart-beat pings every connection with the local time as 17 digits; the peer sees them.
const char* kPingWatchScript = R"PY(
import sys, socket, base64, os
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port))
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

TEST(WSServerTest, HeartBeatPingsReachThePeer) {
    TServerFixture f;
    // The heart-beat is configured before the server becomes active, and the script then only
    // listens, so the first frame it reads is the server's own ping.
    f.Server->HeartBeat()->Enabled = true;
    f.Server->HeartBeat()->Interval = 1;
    f.Server->SetActive(true);
    TPythonPeer peer(kPingWatchScript, {std::to_string(f.Port)});
    EXPECT_EQ(peer.ReadLine(), "HTTP/1.1 101 Switching Protocols");
    const std::string ping = peer.ReadLine();
    // Opcode 9 is the ping frame of the WebSocket protocol. The script takes the length from the
    // low seven bits of the second header byte, which is enough for payloads under 126 bytes.
    ASSERT_EQ(ping.rfind("OPCODE 9 PAYLOAD ", 0), 0u) << ping;
    // "OPCODE 9 PAYLOAD " is 17 characters long, so the payload starts at index 17. That the
    // payload also has 17 digits is a coincidence.
    const std::string payload = ping.substr(17);
    EXPECT_EQ(payload.size(), 17u) << payload;
    EXPECT_EQ(payload.find_first_not_of("0123456789"), std::string::npos) << payload;
}

// An upgrade head split at every byte, the two pieces further apart than ReadTimeOut: each one is
// answered with the 101 and the connection raises its connect event.
TEST(WSServerTest, UpgradeHeadSplitAtEveryByteIsAnswered) {
    TServerFixture f;
    std::atomic<int> connects{0};
    // Takes the place of the recording handler, because this test needs the exact number of
    // connections and not just that one occurred.
    f.Server->OnConnect = [&](TjovWSConnection*) { ++connects; };
    f.Server->SetActive(true);
    const std::string head = "GET /split HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n";
    // Runs from 1 to size - 1, so both pieces hold at least one byte. The head is 153 bytes long,
    // which gives 152 connections.
    for (size_t cut = 1; cut < head.size(); ++cut) {
        TRawClient c(f.Port);
        c.Send(head.substr(0, cut));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        c.Send(head.substr(cut));
        const std::string reply = c.ReadUntil("\r\n\r\n");
        // An assertion rather than an expectation: after one failed upgrade the connection count
        // at the end couldn't be reached, and the remaining cuts would only add noise.
        ASSERT_EQ(reply.rfind("HTTP/1.1 101", 0), 0u) << "cut " << cut << ": " << reply << f.All();
        // The value is fixed because the key is: the server hashes the key together with the
        // protocol's constant GUID using SHA-1 and encodes the digest in Base64. A key damaged at
        // a split would give another value.
        EXPECT_NE(reply.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos)
            << reply;
    }
    // One connect event per cut. It is polled because the client can have read the last 101 before
    // the server raises the event for it.
    EXPECT_TRUE(WaitUntil([&] { return connects.load() == static_cast<int>(head.size()) - 1; }));
}

// An authentication handler that refuses with a close code: the peer gets the 101 and then that close
// code, and the connection never raises its connect event.
TEST(WSServerTest, RefusalWithCloseCodeClosesAfterTheUpgradeWithoutConnectEvent) {
    TServerFixture f;
    f.Server->Authentication()->Enabled = true;
    f.Server->OnAuthentication = [](TjovWSConnection* C, const std::string&, const std::string&, bool& A) {
        A = false;
        // Only the server-side connection class has a close code to set, hence the cast from the
        // base type the handler receives.
        if (auto* s = dynamic_cast<TjovWSConnectionServer*>(C)) s->SetAuthenticationCloseCode(4001);
    };
    f.Server->SetActive(true);
    TRawClient c(f.Port);
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const std::string reply = c.ReadAll();
    ASSERT_EQ(reply.rfind("HTTP/1.1 101", 0), 0u) << reply;
    // Skips the blank line that ends the HTTP head (four characters), so body is the index of the
    // first WebSocket frame byte.
    const size_t body = reply.find("\r\n\r\n") + 4;
    // Two header bytes and a two-byte code are needed; stopping here keeps the indexing below
    // inside the string.
    ASSERT_GE(reply.size(), body + 4) << reply;
    // 0x88 is the final-fragment bit 0x80 plus opcode 8, a close frame.
    EXPECT_EQ(static_cast<uint8_t>(reply[body]), 0x88);
    // The close code is sent high byte first: 4001 is 0x0F 0xA1, so 15 * 256 + 161. The casts to
    // uint8_t keep 0xA1 from turning negative where char is signed.
    EXPECT_EQ((static_cast<uint8_t>(reply[body + 2]) << 8) | static_cast<uint8_t>(reply[body + 3]), 4001);
    EXPECT_FALSE(f.Has("connect:")) << f.All();
    EXPECT_FALSE(f.Has("disconnect")) << f.All();
}

// Many clients at once on one server, each echoing messages of up to 1 MiB while the server broadcasts
// from another thread; then a stop ends every connection thread.
const char* kManyClientsScript = R"PY(
import sys, asyncio
from websockets import connect
url, n, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
async def client(i):
    async with connect(url, ping_interval=None, max_size=None) as ws:
        for r in range(rounds):
            m = ("%d.%d:" % (i, r)) + "x" * (1 << (r % 21))
            await ws.send(m)
            while True:
                a = await asyncio.wait_for(ws.recv(), 30)
                if a.startswith("echo:"): break
            if a != "echo:" + m: return "BAD %d %d" % (i, r)
    return "OK"
async def main():
    res = await asyncio.gather(*[client(i) for i in range(n)])
    print("OK" if all(r == "OK" for r in res) else [r for r in res if r != "OK"][0], flush=True)
asyncio.run(main())
)PY";

TEST(WSServerTest, ConcurrentClientsEchoLargeMessagesWhileBroadcastingThenStop) {
    // Taken once outside the loop, so the last check covers the threads of both passes, those of
    // the thread pool included.
    const int before = ProcessThreadCount();
    // The same load runs first with the default scheduling and then with the thread pool.
    for (bool pool : {false, true}) {
        TServerFixture f;
        f.Server->SetThreadPool(pool);
        f.Server->SetActive(true);
        // 24 clients with 22 rounds each. The script sends 1 << (r % 21) filler characters, so
        // round 0 carries 1, round 20 carries 1 MiB and round 21 starts again at 1.
        TPythonPeer peer(kManyClientsScript, {"ws://127.0.0.1:" + std::to_string(f.Port) + "/", "24", "22"});
        std::atomic<bool> done{false};
        // The "news" messages land between the echoes, so each client skips whatever doesn't start
        // with "echo:". A broadcast written into the middle of another thread's frame would break
        // the stream or the comparison with the message sent.
        std::thread broadcaster([&] {
            while (!done.load()) {
                f.Server->Broadcast("news");
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // The broadcaster ends whatever the wait for the clients does (a slow machine can run it out).
        struct TEndBroadcaster {
            std::atomic<bool>& Done;
            std::thread& Thread;
            // Destroying a std::thread that is still joinable terminates the process. This object
            // is declared after the flag, the thread and the fixture, so it is destroyed before
            // them: the loop is told to stop and joined while the server it calls still exists,
            // also when an exception leaves the block.
            ~TEndBroadcaster() {
                Done = true;
                if (Thread.joinable()) Thread.join();
            }
        } endBroadcaster{done, broadcaster};
        std::string result;
        // The error becomes the result text, so the expectation below reports it with its pool
        // mode, and the stop and the remaining pass still run.
        try {
            result = peer.ReadLine(120000);
        } catch (const std::exception& e) {
            result = e.what();
        }
        EXPECT_EQ(result, "OK") << "pool " << pool;
        // The broadcaster is still running here, as it is joined only at the end of the pass. The
        // stop therefore has to cope with Broadcast calls arriving from another thread.
        f.Server->SetActive(false);
        EXPECT_EQ(f.Server->Count(), 0);
    }
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() <= before; }));
}

// The watchdog monitor's internal path: exactly "/" and the secret of this start, from loopback; it
// skips authentication and raises no events. Anything else goes through the chain.
TEST(WSServerTest, InternalPathNeedsTheExactSecret) {
    TServerFixture f;
    // Authentication is on with no handler and no credentials set up, so an ordinary upgrade has
    // no way to be admitted. That makes a 101 proof that the internal path was taken.
    f.Server->Authentication()->Enabled = true;
    f.Server->WatchDog()->Enabled = true;
    f.Server->WatchDog()->Interval = 3600;
    f.Server->WatchDog()->Monitor()->Enabled = true;
    f.Server->SetActive(true);
    // Read after SetActive(true), since each start has its own secret.
    const std::string secret = f.Server->WatchDogMonitorSecret();
    ASSERT_EQ(secret.size(), 32u);
    // Opens a new connection for each path and returns the response head. The server closes a
    // refused connection without a byte, so the result is then an empty string.
    auto upgrade = [&](const std::string& APath) {
        TRawClient c(f.Port);
        c.Send("GET " + APath +
               " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        return c.ReadUntil("\r\n\r\n");
    };
    // Near misses: one character too many, the secret below another folder, the secret in the
    // wrong letter case, and the bare root. A prefix, suffix or case-insensitive comparison would
    // let one of them through.
    for (const std::string& path :
         std::vector<std::string>{"/" + secret + "x", "/x/" + secret, "/" + LowerCase(secret), "/"})
        EXPECT_EQ(upgrade(path), "") << path;
    EXPECT_EQ(upgrade("/" + secret).rfind("HTTP/1.1 101", 0), 0u);
    // Holds for the admitted connection as well: the internal path got its 101 just above, yet no
    // connect event was recorded.
    EXPECT_FALSE(f.Has("connect:")) << f.All();
}

// A peer that never answers the heart-beat pings is dropped with the time-out text.
TEST(WSServerTest, HeartBeatTimeoutDropsAPeerThatNeverAnswers) {
    TServerFixture f;
    // OnException is separate from the OnError that the fixture records, so it gets its own prefix
    // in the log.
    f.Server->OnException = [&](TjovWSConnection*, const std::exception& E) {
        f.Add(std::string("exception:") + E.what());
    };
    f.Server->HeartBeat()->Enabled = true;
    f.Server->HeartBeat()->Interval = 1;
    // With a Timeout set, a ping that stays unanswered ends the connection. The raw client never
    // writes a pong, so it has to be dropped.
    f.Server->HeartBeat()->Timeout = 1;
    f.Server->SetActive(true);
    TRawClient c(f.Port);
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_EQ(c.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
    // The content doesn't matter, as it may hold ping frames; the call is here to wait until the
    // server ends the connection.
    c.ReadAll();
    EXPECT_TRUE(WaitUntil([&] { return f.Has("exception:HeartBeat Timeout exceeded."); })) << f.All();
    // This connection had completed its upgrade, so unlike a refused one it also raises the
    // disconnect event.
    EXPECT_TRUE(WaitUntil([&] { return f.Has("disconnect"); })) << f.All();
}

// ---- bearer tokens ----

const char* kMintScript = R"PY(
import sys, time, jwt
d, secret = sys.argv[1], sys.argv[2]
T = int(time.time())
ok = {"iss": "ravelnet", "iat": T - 5, "nbf": T - 5, "exp": T + 600}
old = {"iss": "ravelnet", "iat": T - 700, "exp": T - 60}
keys = {"HS256": secret, "RS256": open(d + "/rsa.pem").read(), "ES256": open(d + "/ec.pem").read()}
other = {"HS256": secret + "x", "RS256": open(d + "/rsa2.pem").read(), "ES256": open(d + "/ec2.pem").read()}
for alg, k in keys.items():
    good = jwt.encode(ok, k, algorithm=alg)
    print(alg, "valid", good)
    print(alg, "expired", jwt.encode(old, k, algorithm=alg))
    h, p, s = good.split(".")
    tampered_p = jwt.encode(dict(ok, iss="mallory"), k, algorithm=alg).split(".")[1]
    print(alg, "tampered", h + "." + tampered_p + "." + s)
    print(alg, "wrongkey", jwt.encode(ok, other[alg], algorithm=alg))
    print(alg, "none", jwt.encode(ok, None, algorithm="none"))
)PY";

class WSServerJWTTest : public ::testing::Test {
protected:
    // Keys and tokens are made once for the whole suite, because generating them runs several
    // external processes. The tests only read them afterwards.
    static void SetUpTestSuite() {
        Dir = new jov::testing::TTempFolder();
        auto run = [](const std::string& c) {
            int rc = 0;
            std::string out = jov::testing::RunShell("cd " + Dir->Path() + " && " + c, &rc, 120);
            // A failed command aborts the suite's setup with its text and output, instead of
            // letting the tests run with missing key files.
            if (rc != 0) throw std::runtime_error(c + ": " + out);
        };
        // Two key pairs per algorithm: the server is given the public half of the first, and the
        // second signs the "wrongkey" tokens. Its public half is therefore never extracted. The
        // file names must match those the mint script opens.
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem");
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2.pem");
        run("openssl pkey -in rsa.pem -pubout -out rsa_pub.pem");
        run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem");
        run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec2.pem");
        run("openssl pkey -in ec.pem -pubout -out ec_pub.pem");
        TPythonPeer mint(kMintScript, {Dir->Path(), kSecret});
        // Three algorithms with five tokens each make 15 lines; change the count together with the
        // script. A line reads "HS256 valid <token>", and since tokens hold no white space, stream
        // extraction splits it cleanly.
        for (int i = 0; i < 15; ++i) {
            std::istringstream line(mint.ReadLine());
            std::string alg, name, token;
            line >> alg >> name >> token;
            Tokens[alg][name] = token;
        }
    }
    static void TearDownTestSuite() {
        delete Dir;
        Dir = nullptr;
    }

    static inline jov::testing::TTempFolder* Dir = nullptr;
    // Indexed by algorithm and then by kind, for example Tokens["RS256"]["expired"].
    static inline std::map<std::string, std::map<std::string, std::string>> Tokens;
    // Used on both sides: the mint script signs the HS256 tokens with it and the server checks
    // them with it.
    static constexpr const char* kSecret = "a shared secret of the tests";
};

TEST_F(WSServerJWTTest, BearerTokensAdmittedOrRefusedPerAlgorithm) {
    TServerFixture f;
    TOwned<TjovHTTPComponentServer_JWT> jwt(New<TjovHTTPComponentServer_JWT>(nullptr));
    // The server side holds the shared secret for HS and only public keys for RS and ES, since
    // checking a signature needs no private key.
    jwt->JWTOptions().Algorithms().HS().Secret = kSecret;
    jwt->JWTOptions().Algorithms().RS().PublicKey().SetText(
        jov::testing::ReadTextFile(Dir->File("rsa_pub.pem")));
    jwt->JWTOptions().Algorithms().ES().PublicKey().SetText(
        jov::testing::ReadTextFile(Dir->File("ec_pub.pem")));
    f.Server->Authentication()->Enabled = true;
    f.Server->Authentication()->JWT()->SetJWT(jwt.get());
    f.Server->SetActive(true);
    const std::string url = "ws://127.0.0.1:" + std::to_string(f.Port) + "/";
    // Three algorithms by six kinds give 18 client runs against one server, so a refusal must also
    // leave the server able to admit the next valid token.
    for (const std::string alg : {"HS256", "RS256", "ES256"}) {
        for (const std::string name : {"valid", "expired", "tampered", "wrongkey", "none", "missing"}) {
            // "missing" isn't minted; it stands for a client without an Authorization header. The
            // token can go into the JSON text unescaped, because it consists of Base64url
            // characters and dots.
            const std::string headers =
                name == "missing" ? "{}" : "{\"Authorization\": \"Bearer " + Tokens[alg][name] + "\"}";
            auto lines = RunWSClient(url, headers, {}, {"ping"}, 1);
            if (name == "valid") {
                ASSERT_EQ(lines.size(), 2u) << alg << " " << name << ::testing::PrintToString(lines);
                EXPECT_EQ(lines[1], "RECV echo:ping") << alg;
            } else {
                // How the refusal looks to the client is left open: REFUSED with a status or
                // FAILED both pass, as long as the connection never opened.
                ASSERT_GE(lines.size(), 1u) << alg << " " << name;
                EXPECT_NE(lines[0].rfind("OPEN", 0), 0u)
                    << alg << " " << name << ::testing::PrintToString(lines);
            }
        }
    }
    EXPECT_TRUE(f.Has("error:Authentication Denied")) << f.All();
    // Admitted and refused connections alike must leave the server's count once they are over.
    EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; }));
}

} // namespace
} // namespace jov

namespace jov {
namespace {

// ---- TLS ----

class WSServerTLSTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Files = new jov::testing::TTLSFiles(); }
    static void TearDownTestSuite() {
        delete Files;
        Files = nullptr;
    }

    // Two bindings; only the second one speaks TLS.
    void StartTwoBindings(TServerFixture& f, const std::string& AKey, const std::string& APassword = "") {
        // The fixture has already bound f.Port; it stays the plain port, and the second binding is
        // added beside it.
        PlainPort = f.Port;
        TLSPort = FreeTCPPort();
        TNetSocketHandle* b = f.Server->Bindings()->Add();
        b->IP = "127.0.0.1";
        b->Port = TLSPort;
        // A non-zero Port limits TLS to that port. Left at 0, TLS would apply to both bindings and
        // the plain client would fail.
        f.Server->SSLOptions()->Port = TLSPort;
        f.Server->SSLOptions()->CertFile = Files->File("server.pem");
        f.Server->SSLOptions()->KeyFile = Files->File(AKey);
        f.Server->SSLOptions()->RootCertFile = Files->File("ca.pem");
        f.Server->SSLOptions()->Password = APassword;
        // The options come first because SetSSL(true) sets up the TLS handler from them, and the
        // listeners start last so that they find the handler in place.
        f.Server->SetSSL(true);
        f.Server->SetActive(true);
    }

    static inline jov::testing::TTLSFiles* Files = nullptr;
    uint16_t PlainPort = 0;
    uint16_t TLSPort = 0;
};

TEST_F(WSServerTLSTest, OnlyThePortOfSSLOptionsSpeaksTLS) {
    TServerFixture f;
    StartTwoBindings(f, "server.key");
    ASSERT_TRUE(f.Server->SSL());
    auto secure = RunWSClient("wss://127.0.0.1:" + std::to_string(TLSPort) + "/", "{}", {}, {"s"}, 1,
                              Files->File("ca.pem"));
    ASSERT_EQ(secure.size(), 2u) << ::testing::PrintToString(secure);
    EXPECT_EQ(secure[1], "RECV echo:s");
    auto plain = RunWSClient("ws://127.0.0.1:" + std::to_string(PlainPort) + "/", "{}", {}, {"p"}, 1);
    ASSERT_EQ(plain.size(), 2u) << ::testing::PrintToString(plain);
    EXPECT_EQ(plain[1], "RECV echo:p");
    // TLS against the plain port gets no handshake.
    auto wrong = RunWSClient("wss://127.0.0.1:" + std::to_string(PlainPort) + "/", "{}", {}, {"w"}, 1,
                             Files->File("ca.pem"));
    ASSERT_GE(wrong.size(), 1u);
    // FAILED and not REFUSED: the script prints REFUSED only for an HTTP status, and here the TLS
    // handshake breaks down before any HTTP is exchanged.
    EXPECT_EQ(wrong[0].rfind("FAILED", 0), 0u) << ::testing::PrintToString(wrong);
}

TEST_F(WSServerTLSTest, KeyEncryptedWithThePasswordOfSSLOptions) {
    TServerFixture f;
    // Same setup with an encrypted key file. If the password didn't reach the TLS library, the key
    // couldn't be loaded and the wss client below would get no echo.
    StartTwoBindings(f, "server-enc.key", Files->KeyPassword);
    auto secure = RunWSClient("wss://127.0.0.1:" + std::to_string(TLSPort) + "/", "{}", {}, {"k"}, 1,
                              Files->File("ca.pem"));
    ASSERT_EQ(secure.size(), 2u) << ::testing::PrintToString(secure);
    EXPECT_EQ(secure[1], "RECV echo:k");
}

TEST_F(WSServerTLSTest, ALPNAnswersH2OnlyWithHTTP2Enabled) {
    for (bool enabled : {true, false}) {
        TServerFixture f;
        // Set before StartTwoBindings, because that call also activates the server.
        f.Server->HTTP2Options()->Enabled = enabled;
        StartTwoBindings(f, "server.key");
        // The client offers both h2 and http/1.1, and reading from /dev/null ends it after the
        // handshake. With HTTP/2 disabled the server selects nothing at all, so the tool reports
        // no ALPN even though http/1.1 was on offer.
        const std::string out =
            jov::testing::RunShell("openssl s_client -connect 127.0.0.1:" + std::to_string(TLSPort) +
                                   " -alpn h2,http/1.1 </dev/null");
        if (enabled)
            EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
        else
            EXPECT_NE(out.find("No ALPN negotiated"), std::string::npos) << out;
    }
}

} // namespace
} // namespace jov

namespace jov {
namespace {

TEST(WSServerPublished, DefaultsOfTheProgramsClass) {
    TOwned<TjovWebSocketHTTPServer> s(New<TjovWebSocketHTTPServer>(nullptr));
    // These values are what a newly created server has before anything is set. With no bindings
    // present, Port is still 80. Other tests build on some of them, such as ReadEmptySource 0 and
    // SSLOptions Port 0.
    EXPECT_FALSE(s->Active());
    EXPECT_EQ(s->Port(), 80);
    EXPECT_EQ(s->ServerType, wsHTTP);
    EXPECT_FALSE(s->SSL());
    EXPECT_FALSE(s->ThreadPool());
    EXPECT_EQ(s->MaxConnections(), 0);
    EXPECT_EQ(s->Bindings()->Count(), 0);
    EXPECT_EQ(s->ReadEmptySource.load(), 0);
    EXPECT_EQ(s->ReadStartSSL.load(), 10);
    EXPECT_EQ(s->HTTPServer()->ServerSoftware, "Ravelnet 4.4.8");
    EXPECT_EQ(s->QueueOptions()->Text()->Level.load(), qmNone);
    EXPECT_EQ(s->QueueOptions()->Binary()->Level.load(), qmNone);
    EXPECT_EQ(s->QueueOptions()->Ping()->Level.load(), qmNone);
    EXPECT_EQ(s->Extensions()->Mode(), appServer);
    EXPECT_EQ(s->SSLOptions()->Port, 0);
    EXPECT_FALSE(s->HTTP2Options()->Enabled);
    EXPECT_EQ(s->Version(), "4.4.8");
    // Roots ending in a slash, in a backslash and in neither: the stored root must never end in a
    // separator of either kind, whatever the platform.
    for (const char* root : {"/srv/www/", "C:\\www\\", "/srv/www"}) {
        s->SetDocumentRoot(root);
        EXPECT_NE(s->DocumentRoot().back(), '/') << root;
        EXPECT_NE(s->DocumentRoot().back(), '\\') << root;
    }
}

// The TLS handler takes its method, ciphers and peer checks from SSLOptions; a handler supplied by the
// application is used as it is.
TEST(WSServerPublished, TLSHandlerFollowsSSLOptions) {
    struct TCase {
        TwsTLSVersions Version;
        TNetSSLVersion Method;
        bool ECDHE;
        bool Verify;
    };
    // The undefined version maps to sslvSSLv23, OpenSSL's name for the method that negotiates the
    // version; the others map to one fixed version. ECDHE and the peer check vary independently,
    // so all four combinations of the two occur.
    for (const TCase& c :
         {TCase{tls1_2, sslvTLSv1_2, false, false}, TCase{tls1_3, sslvTLSv1_3, true, true},
          TCase{tlsUndefined, sslvSSLv23, false, true}, TCase{tls1_0, sslvTLSv1, true, false}}) {
        TOwned<TjovWebSocketHTTPServer> s(New<TjovWebSocketHTTPServer>(nullptr));
        // Counts the after-create event, which must come exactly once for each SetSSL(true).
        int after = 0;
        s->OnSSLAfterCreateHandler = [&](TObject*, TwsSSLHandlerType, TNetServerIOHandlerSSLOpenSSL*) {
            ++after;
        };
        s->SSLOptions()->Version = c.Version;
        s->SSLOptions()->OpenSSL_Options()->ECDHE = c.ECDHE;
        s->SSLOptions()->VerifyCertificate = c.Verify;
        s->SSLOptions()->VerifyDepth = 3;
        s->SSLOptions()->Password = "pw";
        s->SetSSL(true);
        ASSERT_TRUE(s->SSL());
        TNetServerIOHandlerSSLOpenSSL* h = s->HandlerSSL();
        // The handler must be attached to the HTTP server too; created but not attached, it would
        // never see a connection.
        ASSERT_EQ(s->HTTPServer()->IOHandler(), h);
        EXPECT_EQ(h->SSLOptions()->Method(), c.Method);
        EXPECT_EQ(h->SSLOptions()->Mode, sslmServer);
        // A cipher list is set only when ECDHE is asked for; otherwise it stays empty.
        EXPECT_EQ(h->SSLOptions()->CipherList.empty(), !c.ECDHE);
        EXPECT_EQ(h->SSLOptions()->VerifyMode, c.Verify ? SSLVerifyBit(sslvrfPeer) : 0);
        if (c.Verify) {
            EXPECT_EQ(h->SSLOptions()->VerifyDepth, 3);
        }
        std::string password;
        // OpenSSL asks for the key's password through this callback, so calling it directly shows
        // the configured password without needing an encrypted key.
        h->OnGetPassword(password);
        EXPECT_EQ(password, "pw");
        EXPECT_EQ(after, 1);
        // Turning TLS off must drop the handler, not just clear the flag.
        s->SetSSL(false);
        EXPECT_FALSE(s->SSL());
        EXPECT_EQ(s->HandlerSSL(), nullptr);
    }
    TOwned<TjovWebSocketHTTPServer> s(New<TjovWebSocketHTTPServer>(nullptr));
    TOwned<TNetServerIOHandlerSSLOpenSSL> own(New<TNetServerIOHandlerSSLOpenSSL>(nullptr));
    s->OnSSLGetHandler = [&](TObject*, TwsSSLHandlerType, TNetServerIOHandlerSSLOpenSSL*& H) {
        H = own.get();
    };
    s->SetSSL(true);
    EXPECT_EQ(s->HandlerSSL(), own.get());
    // The server installs its password callback only on handlers it creates; on the supplied one
    // the callback stays unset, because its configuration belongs to the application.
    EXPECT_FALSE(static_cast<bool>(own->OnGetPassword));
    // own is declared after s and so destroyed first. Turning TLS off here makes the server let go
    // of the handler while it still exists.
    s->SetSSL(false);
}

TEST(WSServerPublished, QuerySSLPortByTheTLSPort) {
    TOwned<TjovWebSocketHTTPServer> s(New<TjovWebSocketHTTPServer>(nullptr));
    // With a TLS port of 0 any port counts as TLS, so 5430 and 5450 are both true. With 5450 set,
    // 5430 is false and only 5450 is true.
    for (auto [tlsPort, port, expected] : {std::tuple{0, 5430, true}, std::tuple{0, 5450, true},
                                           std::tuple{5450, 5430, false}, std::tuple{5450, 5450, true}}) {
        s->SSLOptions()->Port = tlsPort;
        EXPECT_EQ(s->HTTPServer()->QuerySSLPort(port), expected) << tlsPort << " " << port;
    }
}

} // namespace
} // namespace jov

namespace jov {
namespace {

// Stored settings are applied after loading in the order TLS handler, thread pool, then Active, so the
// listeners start with both in place.
TEST(WSServerPublished, LoadedAppliesSSLThenThreadPoolThenActive) {
    // Declared before the fixture, so the certificate files outlive the server that uses them.
    jov::testing::TTLSFiles files;
    TServerFixture f;
    f.Server->SSLOptions()->CertFile = files.File("server.pem");
    f.Server->SSLOptions()->KeyFile = files.File("server.key");
    // Between BeginLoading and EndLoading the setters only store their values. SSL() and Active()
    // already report what was stored, while the HTTP server stays inactive and no TLS handler
    // exists.
    f.Server->BeginLoading();
    f.Server->SetSSL(true);
    f.Server->SetThreadPool(true);
    f.Server->SetActive(true);
    EXPECT_TRUE(f.Server->SSL());
    EXPECT_TRUE(f.Server->Active());
    EXPECT_FALSE(f.Server->HTTPServer()->Active());
    EXPECT_EQ(f.Server->HandlerSSL(), nullptr);
    // Applies the stored values; the checks that follow look at the objects themselves and no
    // longer at the flags.
    f.Server->EndLoading();
    EXPECT_TRUE(f.Server->HTTPServer()->Active());
    EXPECT_NE(f.Server->HandlerSSL(), nullptr);
    EXPECT_NE(f.Server->SchedulerThreadPool(), nullptr);
    // The pool has to be the scheduler the HTTP server really uses, not just exist beside it.
    EXPECT_EQ(f.Server->HTTPServer()->Scheduler(), f.Server->SchedulerThreadPool());
    // SSLOptions' Port is left at 0 here, so the fixture's only port speaks TLS.
    auto lines = RunWSClient("wss://127.0.0.1:" + std::to_string(f.Port) + "/", "{}", {}, {"l"}, 1,
                             files.File("ca.pem"));
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "RECV echo:l");
}

} // namespace
} // namespace jov

namespace jov {
namespace {

// Two servers driven from the same thread: each one's broadcast, connection list and stop touch only its
// own connections.
TEST(WSServerTest, TwoServersOnASharedThreadKeepTheirConnectionsApart) {
    TServerFixture a, b;
    a.Server->SetActive(true);
    b.Server->SetActive(true);
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    TRawClient ca(a.Port), cb(b.Port);
    ca.Send(upgrade);
    cb.Send(upgrade);
    ASSERT_EQ(ca.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
    ASSERT_EQ(cb.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
    // The 101 can reach a client before its connect event is raised, so both events are awaited
    // before the connection lists are read.
    ASSERT_TRUE(WaitUntil([&] { return a.Has("connect:") && b.Has("connect:"); }));
    EXPECT_EQ(a.Server->ConnectionList().size(), 1u);
    EXPECT_EQ(b.Server->ConnectionList().size(), 1u);
    // b broadcasts first on purpose: if its message leaked to a's client, it would come before
    // "from-a" and so be part of the text that gotA collects.
    b.Server->Broadcast("from-b");
    a.Server->Broadcast("from-a");
    const std::string gotA = ca.ReadUntil("from-a");
    EXPECT_NE(gotA.find("from-a"), std::string::npos);
    EXPECT_EQ(gotA.find("from-b"), std::string::npos);
    EXPECT_NE(cb.ReadUntil("from-b").find("from-b"), std::string::npos);
    a.Server->SetActive(false);
    // Read once without polling: by the time SetActive(false) returns, the disconnect event of a's
    // connection must already have been raised.
    EXPECT_TRUE(a.Has("disconnect"));
    EXPECT_FALSE(b.Has("disconnect"));
    // Stopping a must not disturb b, whose client has to keep receiving on the connection it
    // opened before.
    b.Server->Broadcast("still-b");
    EXPECT_NE(cb.ReadUntil("still-b").find("still-b"), std::string::npos);
}

} // namespace
} // namespace jov
