// The wss server on both connection models, where the completion-port TLS transport differs most from
// the thread-per-connection one: a client whose last messages leave together with its close-notify, and
// the session's answers (version, ALPN) read in the server's connect event.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "IOCompletionPort.h"
#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "NetTLSTestSupport.h"
#include "jovNet_IOHandler_IOCP_OpenSSL.h"
#include "jovWebSocket_Server.h"

namespace jov {
namespace {

using jov::testing::FreeTCPPort;
using jov::testing::TPythonPeer;
using jov::testing::WaitUntil;

// One parameter set for the fixture. SetUp hands Model to the server's IOHandlerType and Backend
// to the completion-port layer, while Name serves only as the suffix of the generated test name,
// so it must be unique and made of characters gtest accepts there.
struct TModelCase {
    const char* Name;
    TwsIOHandler Model;
    win::TCompletionPortBackend Backend;
};

// A wss client over ssl.MemoryBIO. Arguments: port, CA, TLS version, ALPN ("-": none), COUNT, SIZE.
// Upgrades, then sends COUNT masked text frames of SIZE characters ("m<i>:" and a pattern) and its
// close-notify in one send, and reads until the server closes -> "UPGRADED", "ENDED".
const char* kLastWordsScript = R"PY(
import sys, socket, ssl, os, base64
port, ca, version, alpn, count, size = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
ctx = ssl.create_default_context(cafile=ca)
v = ssl.TLSVersion.TLSv1_3 if version == "tls1_3" else ssl.TLSVersion.TLSv1_2
ctx.minimum_version = v
ctx.maximum_version = v
if alpn != "-":
    ctx.set_alpn_protocols(alpn.split(","))
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(20)
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
def pump():
    d = s.recv(65536)
    if d:
        inc.write(d)
    else:
        inc.write_eof()
    return bool(d)
def read_some():
    while True:
        try:
            return obj.read(65536)
        except ssl.SSLWantReadError:
            s.sendall(out.read())
            if not pump():
                return b""
while True:
    try:
        obj.do_handshake()
        break
    except ssl.SSLWantReadError:
        s.sendall(out.read())
        pump()
key = base64.b64encode(os.urandom(16)).decode()
obj.write(("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
s.sendall(out.read())
head = b""
while b"\r\n\r\n" not in head:
    head += read_some()
print("UPGRADED" if head.startswith(b"HTTP/1.1 101") else "REFUSED", flush=True)
def frame(text):
    payload = text.encode()
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        h = bytes([0x81, 0x80 | n])
    elif n < 65536:
        h = bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        h = bytes([0x81, 0x80 | 127]) + n.to_bytes(8, "big")
    return h + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
for i in range(count):
    prefix = "m%d:" % i
    body = "".join(chr(97 + (j * 7) % 26) for j in range(max(0, size - len(prefix))))
    obj.write(frame(prefix + body))
try:
    obj.unwrap()
except ssl.SSLWantReadError:
    pass
s.sendall(out.read())
try:
    while pump():
        pass
except OSError:
    pass
print("ENDED", flush=True)
)PY";

class WSServerTLSSharedThreadTest : public ::testing::TestWithParam<TModelCase> {
protected:
    // The certificate files are made once and shared by the tests of the suite. SetUp only reads
    // paths from them, so no test may alter or delete them.
    static void SetUpTestSuite() { Files = new jov::testing::TTLSFiles(); }
    static void TearDownTestSuite() {
        delete Files;
        Files = nullptr;
    }

    // Builds and configures a fresh server but leaves it inactive; each test starts it with
    // SetActive(true) once the options and handlers are in place. The backend is chosen first,
    // before the server object exists.
    void SetUp() override {
        win::SetCompletionPortBackend(GetParam().Backend);
        Server.reset(New<TjovWebSocketHTTPServer>(nullptr));
        // The same port goes to the explicit loopback binding, to the server's own port setting
        // and later to the Python client, which connects to 127.0.0.1.
        Port = FreeTCPPort();
        TNetSocketHandle* b = Server->Bindings()->Add();
        b->IP = "127.0.0.1";
        b->Port = Port;
        Server->SetPort(Port);
        Server->SetNotifyEvents(neNoSync);
        Server->IOHandlerOptions()->IOHandlerType = GetParam().Model;
        Server->IOHandlerOptions()->IOCP()->IOCPThreads = 2;
        // Every connection shares the one work-operation thread.
        Server->IOHandlerOptions()->IOCP()->WorkOpThreads = 1;
        Server->IOHandlerOptions()->IOCP()->TimeOut = 500;
        // The client verifies against ca.pem and checks the name localhost, although it connects
        // by address. The server certificate therefore has to chain to that CA and be valid for
        // localhost, or the handshake fails before any upgrade.
        Server->SSLOptions()->CertFile = Files->File("server.pem");
        Server->SSLOptions()->KeyFile = Files->File("server.key");
        Server->SSLOptions()->RootCertFile = Files->File("ca.pem");
        Server->SetSSL(true);
        // AChosen is written only when the client offered http/1.1; for any other offer it keeps
        // the value it came in with.
        Server->OnSSLALPNSelect = [](TObject*, const std::vector<std::string>& AOffered,
                                     std::string& AChosen) {
            if (std::find(AOffered.begin(), AOffered.end(), "http/1.1") != AOffered.end())
                AChosen = "http/1.1";
        };
        // Runs for each accepted connection and records one line such as "TLSv1.3 alpn=http/1.1",
        // which the version and ALPN test compares literally.
        Server->OnConnect = [this](TjovWSConnection* C) {
            auto* net = dynamic_cast<TjovWSConnection_Net*>(C);
            TNetIOHandler* io =
                net != nullptr && net->TCPConnection != nullptr ? net->TCPConnection->IOHandler() : nullptr;
            // The question marks survive only if one of the casts or pointers below yields null.
            // That keeps "no OpenSSL handler found" apart from "no protocol negotiated", which
            // gives an empty string after "alpn=".
            std::string version = "?", alpn = "?";
            // Asked through the OpenSSL transport's own type, whichever model made the connection.
            if (auto* tls = dynamic_cast<TNetSSLIOHandlerSocketOpenSSL*>(io)) {
                version = tls->GetSSLVersion();
                alpn = tls->GetALPNProtocol();
            }
            // Lock is taken only after the session has been queried, so it covers just the append.
            // The test thread reads the same vector under the same mutex.
            std::lock_guard<std::mutex> g(Lock);
            Sessions.push_back(version + " alpn=" + alpn);
        };
        Server->OnMessage = [this](TjovWSConnection*, const std::string& T) {
            std::lock_guard<std::mutex> g(Lock);
            Messages.push_back(T);
        };
        // Counts up over the whole test and is not reset between clients, so a waiter has to
        // compare with a running total.
        Server->OnDisconnect = [this](TjovWSConnection*, int32_t) {
            std::lock_guard<std::mutex> g(Lock);
            ++Disconnects;
        };
    }
    // The handlers capture this and use Lock and the vectors. Those members are declared after
    // Server and would be destroyed before it, so the server is stopped and released here while
    // they still exist. The backend choice outlives the fixture and is put back to Auto for later
    // tests.
    void TearDown() override {
        Server->SetActive(false);
        Server.reset();
        win::SetCompletionPortBackend(win::TCompletionPortBackend::Auto);
    }

    // Swapping under the lock empties Messages in the same step, so each client in a loop starts
    // from an empty list and its indexes begin at m0.
    std::vector<std::string> TakeMessages() {
        std::lock_guard<std::mutex> g(Lock);
        std::vector<std::string> taken;
        taken.swap(Messages);
        return taken;
    }

    static inline jov::testing::TTLSFiles* Files = nullptr;
    TOwned<TjovWebSocketHTTPServer> Server;
    uint16_t Port = 0;
    std::mutex Lock;
    std::vector<std::string> Sessions;
    std::vector<std::string> Messages;
    int Disconnects = 0;
};

// The client's last frames share their send (and mostly their read) with its close-notify: each of them
// reaches OnMessage, whole and in order, on both models.
TEST_P(WSServerTLSSharedThreadTest, FramesSentWithTheCloseNotifyReachOnMessage) {
    Server->SetActive(true);
    // The first two cases fit the short frame header. At 200000 characters the script uses the
    // 8-byte length form, and one frame of 200014 bytes needs at least 13 TLS records of 16384
    // bytes, so the server must reassemble it.
    const struct {
        const char* Version;
        int Count;
        int Size;
    } cases[] = {{"tls1_3", 1, 10}, {"tls1_2", 3, 40}, {"tls1_3", 2, 200000}};
    int ended = 0;
    for (const auto& c : cases) {
        TPythonPeer peer(kLastWordsScript, {std::to_string(Port), Files->File("ca.pem"), c.Version, "-",
                                            std::to_string(c.Count), std::to_string(c.Size)});
        EXPECT_EQ(peer.ReadLine(30000), "UPGRADED") << c.Version;
        EXPECT_EQ(peer.ReadLine(30000), "ENDED") << c.Version;
        ++ended;
        // Messages are collected only once this client's disconnect has been counted: the third
        // client waits for a total of 3. A message delivered after its disconnect event could thus
        // be missing below. The lock is released between polls so the handlers can proceed.
        EXPECT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> g(Lock);
            return Disconnects == ended;
        }));
        const std::vector<std::string> got = TakeMessages();
        // Fatal on purpose, because the loop below indexes got up to c.Count.
        ASSERT_EQ(got.size(), static_cast<size_t>(c.Count)) << c.Version << " " << c.Size;
        for (int i = 0; i < c.Count; ++i) {
            // The prefix proves the order and the length proves completeness. For size 10 the
            // first text is "m0:" plus 7 pattern characters; the text is ASCII, so bytes equal
            // characters.
            EXPECT_EQ(got[i].rfind("m" + std::to_string(i) + ":", 0), 0u) << i;
            EXPECT_EQ(got[i].size(), static_cast<size_t>(c.Size)) << i;
        }
    }
}

// What the connect event reads of the session, with and without ALPN, under both versions.
TEST_P(WSServerTLSSharedThreadTest, ConnectEventReadsVersionAndALPN) {
    Server->SetActive(true);
    const struct {
        const char* Version;
        const char* ALPN;
        const char* Want;
    } cases[] = {{"tls1_3", "http/1.1", "TLSv1.3 alpn=http/1.1"},
                 {"tls1_2", "http/1.1", "TLSv1.2 alpn=http/1.1"},
                 {"tls1_3", "-", "TLSv1.3 alpn="}};
    // The clients run one after another, which lets Sessions be matched to cases by index. Each
    // sends a single five-character message, "m0:ah", that is not checked here.
    for (const auto& c : cases) {
        TPythonPeer peer(kLastWordsScript,
                         {std::to_string(Port), Files->File("ca.pem"), c.Version, c.ALPN, "1", "5"});
        EXPECT_EQ(peer.ReadLine(30000), "UPGRADED") << c.Version;
        EXPECT_EQ(peer.ReadLine(30000), "ENDED") << c.Version;
    }
    std::lock_guard<std::mutex> g(Lock);
    ASSERT_EQ(Sessions.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(Sessions[i], cases[i].Want) << i;
}

// Runs both tests three times, once per connection model and backend. The last argument turns Name
// into the suffix, as in ConnectEventReadsVersionAndALPN/CompletionPortEpoll. The two
// completion-port entries differ only in the backend.
INSTANTIATE_TEST_SUITE_P(
    Models, WSServerTLSSharedThreadTest,
    ::testing::Values(TModelCase{"ThreadPerConnection", iohDefault, win::TCompletionPortBackend::Auto},
                      TModelCase{"CompletionPortIoUring", iohIOCP, win::TCompletionPortBackend::IoUring},
                      TModelCase{"CompletionPortEpoll", iohIOCP, win::TCompletionPortBackend::Epoll}),
    [](const ::testing::TestParamInfo<TModelCase>& AInfo) { return std::string(AInfo.param.Name); });

} // namespace
} // namespace jov
