// The WebSocket client component against real servers on loopback: the project's own server with its JWT
// gate (every algorithm, refused and expired tokens), python3-websockets (heart-beat pings and their
// time-out), SOCKS5 and HTTP CONNECT proxies, TLS through both transports, the watchdog after a server
// restart, two clients on one event thread and a 16 MiB message; and how a URL sets the client up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetProxyPeers.h"
#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "NetTLSTestSupport.h"
#include "NetWSServerTestSupport.h"
#include "ShellTestSupport.h"
#include "Threads.h"
#include "jovHTTP_JWT_Client.h"
#include "jovHTTP_JWT_Server.h"
#include "jovHTTP_OAuth_Client.h"
#include "jovNetSSLOpenSSL.h"
#include "jovSSL_SChannel_Net.h"
#include "jovWebSocket_Client.h"
#include "jovWebSocket_Server.h"

namespace jov {
namespace {

using jov::testing::BindToFreeLoopbackPort;
using jov::testing::ReadFile;
using jov::testing::Shell;
using jov::testing::TEventLog;
using jov::testing::TPythonPeer;

// Waits for ACondition, running the main-thread queue meanwhile (the events of neAsynchronous clients).
bool PumpUntil(const std::function<bool()>& ACondition, int ATimeoutMS = 10000) {
    // A steady clock keeps the limit right when the wall clock is changed during a test. A
    // condition that never holds turns the function into a plain pause that still runs queued
    // events: PumpUntil([] { return false; }, 300) returns false after about 300 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMS);
    while (!ACondition()) {
        // The condition is tested before the deadline on each round, so an event run by the last
        // CheckSynchronize still counts even if the time has just passed, and a condition that
        // already holds succeeds at once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        CheckSynchronize(5);
    }
    return true;
}

// A client whose events are recorded (on the main thread by default).
struct TClientFixture : TEventLog {
    TOwned<TjovWSClient> Client{New<TjovWSClient>(nullptr)};
    std::atomic<int> Connects{0};
    std::atomic<int> Disconnects{0};
    // Guarded by Lock, because with neNoSync the handler need not run on the thread that reads it.
    // A test takes the same Lock before comparing.
    std::string LastBinary;

    explicit TClientFixture(TwsNotifyEvent ANotify = neAsynchronous) : TEventLog(300, 4000) {
        Client->SetNotifyEvents(ANotify);
        Client->OnConnect = [this](TjovWSConnection*) {
            // The counter rises before the log entry is added, so whoever sees "connect" in the
            // log finds the count already up. The other way round does not hold when the handler
            // runs on another thread.
            Connects++;
            Add("connect");
        };
        Client->OnDisconnect = [this](TjovWSConnection*, int32_t) {
            Disconnects++;
            Add("disconnect");
        };
        Client->OnMessage = [this](TjovWSConnection*, const std::string& T) {
            // Only the first 200 characters are logged. A test that waits for a whole text must
            // keep that text within this length.
            Add("message:" + T.substr(0, 200));
        };
        Client->OnBinary = [this](TjovWSConnection*, TMemoryStream* S) {
            {
                // The inner block releases Lock before Add is called, so Add is not entered with
                // it held. The bytes are stored before the size is logged, so a test that has seen
                // "binary:N" can compare LastBinary right away.
                std::lock_guard<std::mutex> g(Lock);
                LastBinary.assign(static_cast<const char*>(S->Memory()), static_cast<size_t>(S->Size()));
            }
            Add("binary:" + std::to_string(S->Size()));
        };
        Client->OnError = [this](TjovWSConnection*, const std::string& E) { Add("error:" + E); };
        Client->OnException = [this](TjovWSConnection*, const std::exception& E) {
            // The library's own Exception gives its text through Message(); other standard
            // exceptions fall back to what(). Both end up behind the same "exception:" prefix,
            // which is what the tests count.
            const auto* e = dynamic_cast<const Exception*>(&E);
            Add("exception:" + (e ? e->Message() : std::string(E.what())));
        };
    }
    // The handlers capture this, so they must not run once the members are gone. The client is
    // stopped first, then the queue is run once without waiting for what the stop has put there.
    ~TClientFixture() {
        Client->SetActive(false);
        // Queued events of this client run (or are dropped) before it goes.
        CheckSynchronize(0);
    }
    // A wait does not take the entry out of the log, so an event that came earlier satisfies it
    // immediately. To wait for a second occurrence of the same text, compare a count, as the
    // watchdog test does with CountOf.
    bool WaitFor(const std::string& AEvent, int ATimeoutMS = 10000) {
        return PumpUntil([&] { return Has(AEvent); }, ATimeoutMS);
    }
    // For events whose tail is not known beforehand, such as an error text that depends on the
    // system.
    bool WaitForPrefix(const std::string& APrefix, int ATimeoutMS = 10000) {
        return PumpUntil([&] { return CountPrefix(APrefix) > 0; }, ATimeoutMS);
    }
};

// The project's server on 127.0.0.1, greeting each connection and echoing texts and binaries.
struct TOwnServer : TEventLog {
    TOwned<TjovWebSocketHTTPServer> Server{New<TjovWebSocketHTTPServer>(nullptr)};
    uint16_t Port = 0;

    // The constructor binds and sets the handlers but leaves the server stopped, so a test can
    // still change options and handlers before it calls SetActive(true).
    explicit TOwnServer(uint16_t APort = 0) : TEventLog(300, 4000) {
        if (APort == 0) {
            Port = BindToFreeLoopbackPort(Server.get());
        } else {
            // A fixed port is bound by hand. The watchdog test needs this to bring a second server
            // up on the port that the client's URL already names.
            TNetSocketHandle* b = Server->Bindings()->Add();
            b->IP = "127.0.0.1";
            b->Port = APort;
            Server->SetPort(APort);
            // With neNoSync the handlers do not wait for the main thread's queue, so the server
            // answers even while the test is not pumping.
            Server->SetNotifyEvents(neNoSync);
            Port = APort;
        }
        Server->OnConnect = [this](TjovWSConnection* C) {
            Add("connect");
            // Sent from OnConnect, so a client that receives this text has been admitted by the
            // server and its connect event has run. Most tests use the greeting as their sign of
            // success.
            C->WriteData(std::string("JWT Token Successful"));
        };
        Server->OnMessage = [this](TjovWSConnection* C, const std::string& T) {
            // The log keeps 100 characters, but the echo on the next line returns the whole text.
            Add("message:" + T.substr(0, 100));
            C->WriteData("echo:" + T);
        };
        Server->OnBinary = [this](TjovWSConnection* C, TMemoryStream* S) {
            Add("binary:" + std::to_string(S->Size()));
            // Rewinds the stream so that the echo starts at its first byte, wherever the position
            // stood.
            S->SetPosition(0);
            C->WriteData(S);
        };
        Server->OnError = [this](TjovWSConnection*, const std::string& E) { Add("error:" + E); };
        Server->OnDisconnect = [this](TjovWSConnection*, int32_t) { Add("disconnect"); };
    }
    // Stops the server while the log its handlers write to still exists, since they capture this.
    ~TOwnServer() { Server->SetActive(false); }
};

// ---- URL ----

TEST(WSClientURL, SchemePortPathAndParametersSetTheClientUp) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        bool tls;
        bool rfc6455;
        const char* parameters;
    };
    const Case cases[] = {
        {"wss://example.test/chat/room?user=a&x=1", "example.test", 443, true, true, "/chat/room?user=a&x=1"},
        {"ws://example.test/", "example.test", 80, false, true, "/"},
        {"ws://127.0.0.1:8080/a", "127.0.0.1", 8080, false, true, "/a"},
        {"tcp://raw.test:9000/", "raw.test", 9000, false, false, "/"},
        {"tcps://raw.test/", "raw.test", 443, true, false, "/"},
        {"wss://secure.test:5430", "secure.test", 5430, true, true, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A new client for each URL, so that a value left by the previous one cannot hide a field
        // that SetURL failed to set.
        TOwned<TjovWSClient> client(New<TjovWSClient>(nullptr));
        client->SetURL(c.url);
        EXPECT_EQ(client->Host, c.host);
        EXPECT_EQ(client->Port, c.port);
        EXPECT_EQ(client->TLS, c.tls);
        EXPECT_EQ(client->Specifications()->RFC6455, c.rfc6455);
        EXPECT_EQ(client->Options()->Parameters(), c.parameters);
    }
    // A path set without its "/" reads back with one.
    TOwned<TjovWSClient> client(New<TjovWSClient>(nullptr));
    client->Options()->SetParameters("room?x=1");
    EXPECT_EQ(client->Options()->Parameters(), "/room?x=1");
    // The defaults.
    EXPECT_EQ(client->Port, 80);
    // This client never got a URL, only parameters, so what is read from here on are the values
    // set at construction.
    EXPECT_EQ(client->WatchDog()->Interval, 10);
    EXPECT_EQ(client->Proxy()->Port, 8080);
    EXPECT_TRUE(client->Authentication()->URL()->Enabled);
    EXPECT_EQ(client->Authentication()->Token()->AuthName, "Bearer");
    EXPECT_FALSE(client->Specifications()->Drafts()->Hixie76);
}

// ---- the road of one authorized connection ----

class WSClientJWT : public ::testing::Test {
protected:
    // One folder of keys for the whole suite, since making an RSA pair is slow. TGatedServer and
    // Sign read the PEM files from it, so it must be filled before either is used.
    static inline std::string Dir;
    // Used on both sides: TGatedServer checks HS signatures with it and Sign makes them, so the
    // two must stay the same.
    static constexpr const char* kSecret = "a shared secret of at least thirty-two bytes!";

    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/wsclientjwtXXXXXX";
        Dir = mkdtemp(tmpl);
        const std::string q = " 2>/dev/null";
        // One RSA pair serves RS256, RS384 and RS512, which differ only in the hash. The public
        // half is derived from the private file, so the second command runs only if the first
        // succeeded.
        Shell("cd " + Dir + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem" +
              q + " && openssl pkey -in rsa.pem -pubout -out rsa_pub.pem" + q);
        for (const char* c : {"P-256", "P-384", "P-521"}) {
            // Drops the "P-": "P-256" becomes "256" and the files are ec256.pem and ec256_pub.pem,
            // the names used in the algorithm table. Each ES algorithm is tied to its own curve,
            // and ES512 goes with P-521, not with a curve of 512 bits.
            const std::string n = std::string(c).substr(2);
            Shell("cd " + Dir + " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + c +
                  " -out ec" + n + ".pem" + q + " && openssl pkey -in ec" + n + ".pem -pubout -out ec" + n +
                  "_pub.pem" + q);
        }
    }
    static void TearDownTestSuite() { Shell("rm -rf " + Dir); }
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // OpenSSL library.
    void SetUp() override { ASSERT_TRUE(LoadOpenSSL()); }

    // The first letter of name (H, R or E) decides which kind of key is loaded, both in
    // TGatedServer and in Sign. priv and pub are file names inside Dir and stay empty for the HS
    // algorithms, which use kSecret.
    struct TAlg {
        TjovHTTP_JWT_Algorithm alg;
        const char* name;
        const char* priv;
        const char* pub;
    };

    // A server whose upgrade needs a token the JWT component accepts.
    struct TGatedServer : TOwnServer {
        TOwned<TjovHTTPComponentServer_JWT> JWT{New<TjovHTTPComponentServer_JWT>(nullptr)};
        // The shared secret and the RSA key are the same for each algorithm of their family and
        // are always loaded. The elliptic curve key differs by algorithm, so it is loaded only for
        // an ES entry: ES384 takes ec384_pub.pem.
        explicit TGatedServer(const TAlg& A) {
            JWT->JWTOptions().Algorithms().HS().Secret = kSecret;
            JWT->JWTOptions().Algorithms().RS().PublicKey().SetText(ReadFile(Dir + "/rsa_pub.pem"));
            if (A.name[0] == 'E')
                JWT->JWTOptions().Algorithms().ES().PublicKey().SetText(ReadFile(Dir + "/" + A.pub));
            // Logs that validation was reached and passed. The bool reference is left alone, so
            // the component's own verdict stands.
            JWT->OnJWTAfterValidateToken = [this](TObject*, TjovWSConnection*, const std::string&,
                                                  const std::string&, const std::string&, const std::string&,
                                                  bool&) { Add("jwt:valid"); };
            // The gate and its JWT component are in place before the server starts to listen, so
            // no connection can come in ahead of them.
            Server->Authentication()->Enabled = true;
            Server->Authentication()->JWT()->SetJWT(JWT.get());
            Server->SetActive(true);
        }
    };

    // Despite its name this only fills in the header, the claims and the key. The signing happens
    // when a client that has this component as its Token()->JWT is activated, so a test may still
    // change a claim after this call.
    static void Sign(TjovHTTP_JWT_Client& AJWT, const TAlg& A, int64_t AExp) {
        const int64_t now = time(nullptr);
        TjovHTTP_JWT_Client_Options& o = AJWT.JWTOptions();
        o.Header().alg = A.alg;
        o.Payload().iss = "ravel-client";
        // iat and nbf lie five seconds back, so a check made within the same second, or by a clock
        // read slightly earlier, does not find the token not yet valid.
        o.Payload().iat = now - 5;
        o.Payload().nbf = now - 5;
        // AExp is an absolute time in Unix seconds, not a duration; callers pass time(nullptr) +
        // 3600 for one hour.
        o.Payload().exp = AExp;
        // Expiry would restamp exp on each signing.
        o.Payload().Expiry = 0;
        if (A.name[0] == 'H')
            o.Algorithms().HS().Secret = kSecret;
        else if (A.name[0] == 'R')
            o.Algorithms().RS().PrivateKey().SetText(ReadFile(Dir + "/" + A.priv));
        else
            o.Algorithms().ES().PrivateKey().SetText(ReadFile(Dir + "/" + A.priv));
    }
};

TEST_F(WSClientJWT, EveryAlgorithmConnectsWithASignedBearerTokenAndGetsTheGreeting) {
    const TAlg algs[] = {
        {jwtHS256, "HS256", "", ""},
        {jwtHS384, "HS384", "", ""},
        {jwtHS512, "HS512", "", ""},
        {jwtRS256, "RS256", "rsa.pem", "rsa_pub.pem"},
        {jwtRS384, "RS384", "rsa.pem", "rsa_pub.pem"},
        {jwtRS512, "RS512", "rsa.pem", "rsa_pub.pem"},
        {jwtES256, "ES256", "ec256.pem", "ec256_pub.pem"},
        {jwtES384, "ES384", "ec384.pem", "ec384_pub.pem"},
        {jwtES512, "ES512", "ec521.pem", "ec521_pub.pem"},
    };
    for (const TAlg& a : algs) {
        SCOPED_TRACE(a.name);
        TGatedServer server(a);
        TOwned<TjovHTTP_JWT_Client> jwt(New<TjovHTTP_JWT_Client>(nullptr));
        Sign(*jwt, a, time(nullptr) + 3600);
        // Declared after the server and the JWT component and therefore destroyed before them, so
        // the client is stopped while both still exist.
        TClientFixture f;
        f.Client->SetURL("ws://127.0.0.1:" + std::to_string(server.Port) + "/");
        f.Client->Authentication()->Enabled = true;
        f.Client->Authentication()->Token()->Enabled = true;
        // The client gets a plain pointer while jwt keeps the ownership. The pointer is cleared
        // again at the end of the round.
        f.Client->Authentication()->Token()->JWT = jwt.get();
        f.Client->SetActive(true);
        // The token was signed and stored, and the upgrade request went out, before SetActive returned.
        EXPECT_EQ(f.Client->Authentication()->Token()->AuthName, "Bearer");
        // A signed JWT is header, payload and signature joined by dots, so a complete token holds
        // exactly two.
        EXPECT_EQ(std::count(f.Client->Authentication()->Token()->AuthToken.begin(),
                             f.Client->Authentication()->Token()->AuthToken.end(), '.'),
                  2);
        // The greeting leaves the server only after the upgrade was admitted, so its arrival shows
        // that the signature was accepted. The checks after it can then read both logs without
        // waiting.
        ASSERT_TRUE(f.WaitFor("message:JWT Token Successful")) << f.All() << " server: " << server.All();
        EXPECT_TRUE(f.Has("connect"));
        EXPECT_TRUE(server.Has("jwt:valid"));
        f.Client->WriteData(std::string("hello ") + a.name);
        ASSERT_TRUE(f.WaitFor(std::string("message:echo:hello ") + a.name)) << f.All();
        f.Client->SetActive(false);
        // The disconnect event of this client comes through the main thread's queue, so the test
        // has to go on pumping after SetActive(false) to see it.
        ASSERT_TRUE(f.WaitFor("disconnect")) << f.All();
        EXPECT_FALSE(f.Client->Active());
        EXPECT_EQ(f.CountPrefix("exception:"), 0) << f.All();
        f.Client->Authentication()->Token()->JWT = nullptr;
    }
}

TEST_F(WSClientJWT, RefusedTokensAndFailedConnectsAreReportedOnce) {
    // All cases share one HS256 server. That lets the last check of the test state that not one of
    // them was admitted.
    const TAlg hs{jwtHS256, "HS256", "", ""};
    TGatedServer server(hs);
    struct Case {
        const char* name;
        std::function<void(TjovHTTP_JWT_Client&, TjovWSClient&)> setup;
        std::string expected; // prefix of the one exception
    };
    // A port nobody listens on, so a connect to it is refused at once and does not run into a
    // time-out.
    const uint16_t closed = jov::testing::FreeTCPPort();
    // Each expected text is matched as a prefix and is only as long as what is certain: the first
    // case gives the full message, the refused connect stops after "JWT Error " because the rest
    // comes from the failed connect, and the expired token asks for no more than some exception.
    const Case cases[] = {
        {"no algorithm signs nothing",
         [](TjovHTTP_JWT_Client& J, TjovWSClient&) { J.JWTOptions().Header().alg = jwtNone; },
         "exception:JWT Error JWT Token cannot be empty."},
        {"refused connect comes back as the token's error",
         [closed](TjovHTTP_JWT_Client&, TjovWSClient& C) {
             C.SetURL("ws://127.0.0.1:" + std::to_string(closed) + "/");
         },
         "exception:JWT Error "},
        // The server drops a connection whose token is expired without a reply: the handshake fails.
        {"expired token",
         [](TjovHTTP_JWT_Client& J, TjovWSClient&) { J.JWTOptions().Payload().exp = time(nullptr) - 600; },
         "exception:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TOwned<TjovHTTP_JWT_Client> jwt(New<TjovHTTP_JWT_Client>(nullptr));
        Sign(*jwt, hs, time(nullptr) + 3600);
        TClientFixture f;
        f.Client->SetURL("ws://127.0.0.1:" + std::to_string(server.Port) + "/");
        f.Client->Authentication()->Enabled = true;
        f.Client->Authentication()->Token()->Enabled = true;
        f.Client->Authentication()->Token()->JWT = jwt.get();
        // Runs after the usual preparation and before activation, so it can override one thing.
        // The expired case, for example, replaces the exp of now + 3600 with now - 600, and the
        // token is then signed with that value.
        c.setup(*jwt, *f.Client);
        f.Client->SetActive(true);
        ASSERT_TRUE(f.WaitForPrefix(c.expected)) << f.All();
        // Nothing more arrives: no connect, no second report.
        PumpUntil([] { return false; }, 300);
        EXPECT_EQ(f.CountPrefix("exception:"), 1) << f.All();
        EXPECT_FALSE(f.Has("connect")) << f.All();
        EXPECT_FALSE(f.Has("message:JWT Token Successful")) << f.All();
        f.Client->Authentication()->Token()->JWT = nullptr;
    }
    EXPECT_FALSE(server.Has("connect")) << server.All();
}

// ---- two clients on one event thread, a 16 MiB message ----

TEST(WSClientOwnServer, TwoClientsShareTheMainThreadAndA16MiBMessageComesBackWhole) {
    TOwnServer server;
    server.Server->SetActive(true);
    TClientFixture a, b;
    for (TClientFixture* f : {&a, &b}) {
        f->Client->SetURL("ws://127.0.0.1:" + std::to_string(server.Port) + "/");
        f->Client->SetActive(true);
    }
    // Both clients deliver through the same queue, so pumping for one also runs the handlers of
    // the other. Waiting for a first does not hold b back.
    ASSERT_TRUE(a.WaitFor("message:JWT Token Successful")) << a.All();
    ASSERT_TRUE(b.WaitFor("message:JWT Token Successful")) << b.All();
    // 16 times 1048576, which is 16777216 bytes; the event awaited below is therefore
    // "binary:16777216".
    const size_t big = 16u << 20;
    TMemoryStream stream;
    std::string pattern(big, '\0');
    // The bytes run 3, 10, 17 and so on, wrapping at 251 (index 35 gives 248, index 36 gives 4),
    // and repeat every 251 bytes. As 251 is odd and prime, a block lost, doubled or moved by a
    // power of two such as 4096 does not fit the pattern and shows up in the comparison.
    for (size_t i = 0; i < big; ++i)
        pattern[i] = static_cast<char>((i * 7 + 3) % 251);
    stream.Write(pattern.data(), static_cast<int64_t>(pattern.size()));
    // After Write the position is at the end, so it is set back to let the send begin at the first
    // byte.
    stream.SetPosition(0);
    a.Client->WriteData(&stream);
    // Sent right after the large message and awaited before it, within the normal ten seconds, so
    // the big transfer on a must not keep b from being served.
    b.Client->WriteData(std::string("small one"));
    ASSERT_TRUE(b.WaitFor("message:echo:small one")) << b.All();
    ASSERT_TRUE(a.WaitFor("binary:" + std::to_string(big), 60000)) << a.All() << " server: " << server.All();
    {
        std::lock_guard<std::mutex> g(a.Lock);
        // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print both 16 MiB
        // strings on a failure.
        EXPECT_TRUE(a.LastBinary == pattern);
    }
    EXPECT_EQ(a.CountPrefix("exception:") + b.CountPrefix("exception:"), 0) << a.All() << b.All();
}

// ---- against python3-websockets and scripted peers ----

// A python3-websockets server that greets, echoes, and prints "ping" for each ping it reads (from its
// frame log). With a certificate and key it serves TLS.
constexpr const char* kWebsocketsScript = R"PY(
import asyncio, logging, ssl, sys, websockets
class H(logging.Handler):
    def emit(self, r):
        m = r.getMessage()
        if m.startswith("< PING"):
            print("ping", flush=True)

log = logging.getLogger("websockets.server")
log.setLevel(logging.DEBUG); log.addHandler(H())
context = None
if len(sys.argv) > 2:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
async def handler(ws, path):
    await ws.send("hello " + path)
    async for m in ws:
        await ws.send("echo:" + m)
async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, ping_interval=None, ssl=context) as s:
        print(s.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

// Completes one upgrade, greets, then reads and drops everything: pings are never answered.
constexpr const char* kSilentScript = R"PY(
import base64, hashlib, socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(4); print(s.getsockname()[1], flush=True)
c, _ = s.accept()
data = b""
while b"\r\n\r\n" not in data:
    data += c.recv(4096)
key = [l.split(b":", 1)[1].strip() for l in data.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n" + b"\x81\x05hello")
print("upgraded", flush=True)
while c.recv(65536):
    pass
)PY";

TEST(WSClientPeers, HeartBeatPingsReachTheServer) {
    TPythonPeer peer(kWebsocketsScript);
    // The script binds to port 0 and prints the port it got once it is listening, so this line
    // gives the address and also says that the server is ready.
    const std::string port = peer.ReadLine();
    TClientFixture f;
    // The script puts the request path into its greeting, so "hello /beat" also shows that the
    // path of the URL reached the server.
    f.Client->SetURL("ws://127.0.0.1:" + port + "/beat");
    // The script turns its own pings off (ping_interval=None), so this client's heart-beat is what
    // drives the pings counted below.
    f.Client->HeartBeat()->Enabled = true;
    f.Client->HeartBeat()->Interval = 1;
    f.Client->SetActive(true);
    ASSERT_TRUE(f.WaitFor("message:hello /beat")) << f.All();
    f.Client->WriteData(std::string("still here"));
    ASSERT_TRUE(f.WaitFor("message:echo:still here")) << f.All();
    // Two ticks (they run on this thread, which keeps its queue going meanwhile): two pings read by the
    // server, answered, so no time-out is reported.
    std::atomic<int> pings{0};
    // ReadLine blocks, and the heart-beat ticks need this thread to keep its queue running.
    // Reading here would stop the very pings that are awaited, so the reading goes to a thread of
    // its own.
    std::thread reader([&] {
        // An exception that leaves a thread function ends the whole process. It is swallowed here,
        // and the missing ping then fails the count below.
        try {
            for (int i = 0; i < 2; ++i)
                if (peer.ReadLine(8000) == "ping") pings++;
        } catch (...) {
        }
    });
    PumpUntil([&] { return pings.load() == 2; }, 8000);
    // The thread holds references to peer and pings, so it must end before they go, whether or not
    // the pump loop timed out. It makes two reads of up to 8000 ms each.
    reader.join();
    EXPECT_EQ(pings.load(), 2);
    EXPECT_EQ(f.CountPrefix("exception:"), 0) << f.All();
}

TEST(WSClientPeers, AServerThatStopsAnsweringPingsTimesOut) {
    TPythonPeer peer(kSilentScript);
    const std::string port = peer.ReadLine();
    TClientFixture f;
    f.Client->SetURL("ws://127.0.0.1:" + port + "/");
    f.Client->HeartBeat()->Enabled = true;
    f.Client->HeartBeat()->Interval = 1;
    // The peer goes on reading, so the connection itself stays healthy and sending pings succeeds.
    // Only the missing answers can end it, which is what this limit watches.
    f.Client->HeartBeat()->Timeout = 2;
    f.Client->SetActive(true);
    // The peer sends this greeting in the same write as its 101 reply. The client therefore has to
    // keep the bytes that follow the HTTP header and treat them as the first frame.
    ASSERT_TRUE(f.WaitFor("message:hello")) << f.All();
    ASSERT_TRUE(f.WaitFor("exception:HeartBeat Timeout exceeded.", 15000)) << f.All();
    ASSERT_TRUE(f.WaitFor("disconnect")) << f.All();
    EXPECT_FALSE(f.Client->Active());
    // Reported once: a tick that comes after the time-out must not add a second report.
    EXPECT_EQ(f.CountOf("exception:HeartBeat Timeout exceeded."), 1) << f.All();
}

// ---- proxies ----

TEST(WSClientProxies, SocksAndHTTPTunnelsCarryTheConnection) {
    TOwnServer server;
    server.Server->SetActive(true);
    // Declared before both proxies and so destroyed after them, which keeps the folder in place
    // while they run.
    jov::testing::TTempFolder dir;
    jov::testing::TProxyPeer socks = jov::testing::StartMicrosocks(dir);
    jov::testing::TProxyPeer http = jov::testing::StartTinyproxy(dir);
    struct Case {
        const char* name;
        TwsProxy type;
        uint16_t port;
    };
    const Case cases[] = {{"SOCKS 5", pxySocks5, socks.Port}, {"HTTP CONNECT", pxyHTTP, http.Port}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TClientFixture f;
        // The URL names the real server in both rounds. The proxy settings change only where the
        // socket connects, as the peer port check at the end of the round shows.
        f.Client->SetURL("ws://127.0.0.1:" + std::to_string(server.Port) + "/");
        f.Client->Proxy()->Enabled = true;
        f.Client->Proxy()->ProxyType = c.type;
        f.Client->Proxy()->Host = "127.0.0.1";
        f.Client->Proxy()->Port = c.port;
        f.Client->SetActive(true);
        ASSERT_TRUE(f.WaitFor("message:JWT Token Successful")) << f.All();
        f.Client->WriteData(std::string(c.name));
        ASSERT_TRUE(f.WaitFor(std::string("message:echo:") + c.name)) << f.All();
        // The server saw the proxy's connection, not a direct one: the client's socket goes to the proxy.
        EXPECT_EQ(f.Client->TCPClient()->Socket()->Binding()->PeerPort, c.port);
    }
}

// ---- TLS ----

class WSClientTLS : public ::testing::Test {
protected:
    // Created once for the suite and deleted after its last test. It is a pointer so that the
    // files are made when the suite starts and not during static initialization.
    static inline jov::testing::TTLSFiles* Files = nullptr;
    static void SetUpTestSuite() { Files = new jov::testing::TTLSFiles(); }
    static void TearDownTestSuite() {
        delete Files;
        Files = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(LoadOpenSSL()); }
};

TEST_F(WSClientTLS, BothTransportsConnectWithTheChainAndNameChecked) {
    // The SChannel transport trusts the CAs of its Root store: a folder of the configuration folder.
    const std::string config = Files->File("schannel-config");
    const std::string root = config + "/certstores/CurrentUser/Root";
    ASSERT_EQ(std::system(
                  ("mkdir -p '" + root + "' && cp '" + Files->File("ca.pem") + "' '" + root + "/'").c_str()),
              0);
    const char* saved = std::getenv("RAVELNET_CONFIG_DIR");
    // A later setenv may invalidate the text that getenv returned, so it is copied now. After
    // this, saved is only compared with nullptr, to tell a variable that was unset from one that
    // was empty.
    const std::string savedValue = saved != nullptr ? saved : "";
    ::setenv("RAVELNET_CONFIG_DIR", config.c_str(), 1);

    TPythonPeer good(kWebsocketsScript, {Files->File("server.pem"), Files->File("server.key")});
    const std::string goodPort = good.ReadLine();
    // A certificate of the trusted CA, for another name.
    TPythonPeer other(kWebsocketsScript, {Files->File("sni.pem"), Files->File("sni.key")});
    const std::string otherPort = other.ReadLine();
    for (TwsTLSIOHandler handler : {iohOpenSSL, iohSChannel}) {
        SCOPED_TRACE(handler == iohOpenSSL ? "OpenSSL" : "SChannel");
        {
            TClientFixture f;
            // The host part of the URL is the name checked against the certificate, hence
            // localhost and not 127.0.0.1.
            f.Client->SetURL("wss://localhost:" + goodPort + "/secure");
            f.Client->TLSOptions()->IOHandler = handler;
            f.Client->TLSOptions()->VerifyCertificate = true;
            f.Client->TLSOptions()->RootCertFile = Files->File("ca.pem");
            f.Client->SetActive(true);
            ASSERT_TRUE(f.WaitFor("message:hello /secure")) << f.All();
            f.Client->WriteData(std::string("over tls"));
            ASSERT_TRUE(f.WaitFor("message:echo:over tls")) << f.All();
            // Makes sure the chosen transport really carried the connection. If the client always
            // used one and the same handler, the messages above would still arrive.
            if (handler == iohSChannel)
                EXPECT_NE(dynamic_cast<TjovNetSSLIOHandlerSocketSChannel*>(f.Client->HandlerSSL()), nullptr);
            else
                EXPECT_NE(dynamic_cast<TjovNetSSLIOHandlerSocketOpenSSL*>(f.Client->HandlerSSL()), nullptr);
        }
        {
            // The same settings as in the first block, with only the peer changed. As its
            // certificate comes from the same CA, the name is what makes the connect fail.
            TClientFixture f;
            f.Client->SetURL("wss://localhost:" + otherPort + "/");
            f.Client->TLSOptions()->IOHandler = handler;
            f.Client->TLSOptions()->VerifyCertificate = true;
            f.Client->TLSOptions()->RootCertFile = Files->File("ca.pem");
            f.Client->SetActive(true);
            ASSERT_TRUE(f.WaitForPrefix("exception:")) << f.All();
            // Leaves time for a late connect event, so that its absence below means something.
            PumpUntil([] { return false; }, 200);
            EXPECT_FALSE(f.Has("connect")) << f.All();
            EXPECT_FALSE(f.Client->Active());
        }
    }
    // Through an HTTP tunnel the name checked is still the server's, not the proxy's.
    {
        jov::testing::TTempFolder dir;
        jov::testing::TProxyPeer proxy = jov::testing::StartTinyproxy(dir);
        TClientFixture f;
        f.Client->SetURL("wss://localhost:" + goodPort + "/tunnel");
        // Neither IOHandler nor ProxyType is set in this block, so the client's defaults are what
        // is tested here.
        f.Client->TLSOptions()->VerifyCertificate = true;
        f.Client->TLSOptions()->RootCertFile = Files->File("ca.pem");
        f.Client->Proxy()->Enabled = true;
        f.Client->Proxy()->Host = "127.0.0.1";
        f.Client->Proxy()->Port = proxy.Port;
        f.Client->SetActive(true);
        ASSERT_TRUE(f.WaitFor("message:hello /tunnel")) << f.All();
        EXPECT_EQ(f.Client->TCPClient()->Socket()->Binding()->PeerPort, proxy.Port);
    }
    // The variable belongs to the whole process and would change what later tests find. One that
    // was not set before is removed, since an empty value is not the same as none.
    if (saved != nullptr)
        ::setenv("RAVELNET_CONFIG_DIR", savedValue.c_str(), 1);
    else
        ::unsetenv("RAVELNET_CONFIG_DIR");
}

// ---- watchdog ----

TEST(WSClientWatchDog, TheClientReconnectsAfterTheServerRestarts) {
    // On the main thread's queue, and (neNoSync) from a start thread of the client's own.
    for (TwsNotifyEvent notify : {neAsynchronous, neNoSync}) {
        SCOPED_TRACE(notify == neNoSync ? "neNoSync" : "neAsynchronous");
        const uint16_t port = jov::testing::FreeTCPPort();
        // Held by pointer so that the server can be destroyed and built again in the middle of the
        // test while the client lives on.
        auto server = std::make_unique<TOwnServer>(port);
        server->Server->SetActive(true);
        TClientFixture f(notify);
        f.Client->SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
        f.Client->WatchDog()->Enabled = true;
        f.Client->WatchDog()->Interval = 1;
        f.Client->SetActive(true);
        // Waits on counters and not on Has("connect"), because the first entry stays in the log
        // and would satisfy a wait for the second connection.
        ASSERT_TRUE(PumpUntil([&] { return f.Connects.load() == 1; })) << f.All();
        server.reset();
        ASSERT_TRUE(PumpUntil([&] { return f.Disconnects.load() == 1; })) << f.All();
        // Attempts while the server is away fail; the one after it is back connects.
        PumpUntil([] { return false; }, 1500);
        server = std::make_unique<TOwnServer>(port);
        server->Server->SetActive(true);
        ASSERT_TRUE(PumpUntil([&] { return f.Connects.load() == 2; }, 15000)) << f.All();
        // The second greeting shows that the new connection works in full, not only that a connect
        // event was raised.
        ASSERT_TRUE(PumpUntil([&] { return f.CountOf("message:JWT Token Successful") == 2; })) << f.All();
        // Switched off before the client and the server go at the end of the round, so that losing
        // the connection then starts no new attempt.
        f.Client->WatchDog()->Enabled = false;
    }
}

// ---- the other authentications, the traffic log, the load balancer, early disconnects ----

TEST(WSClientOwnServer, URLBasicAndSessionCredentialsAreAdmitted) {
    struct Case {
        const char* name;
        std::function<void(TjovWSAuthenticationClient_Options*)> setup;
        std::string expected;
    };
    // The first case has nothing to set, because URL authentication is enabled on a new client, as
    // the URL test above checks.
    const Case cases[] = {
        {"URL", [](TjovWSAuthenticationClient_Options*) {}, "connect:url"},
        {"Basic", [](TjovWSAuthenticationClient_Options* A) { A->Basic()->Enabled = true; }, "connect:basic"},
        {"session", [](TjovWSAuthenticationClient_Options* A) { A->Session()->Enabled = true; },
         "connect:session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TOwnServer server;
        auto* auth = server.Server->Authentication();
        auth->Enabled = true;
        auth->URL()->Enabled = true;
        auth->Basic()->Enabled = true;
        auth->Session()->Enabled = true;
        auth->AuthUsers()->Add("alice=pw1");
        // Replaces the handler of TOwnServer, which is why these cases wait for "welcome" and not
        // for the usual greeting. It is set before the server starts, so no connection can meet
        // the old one.
        server.Server->OnConnect = [&server](TjovWSConnection* C) {
            auto* s = dynamic_cast<TjovWSConnectionServer*>(C);
            TjovWSConnectionAuthentication* a = s ? s->Authentication() : nullptr;
            // The null test comes first because the later ones read AuthType. A connection of
            // another class, or one without authentication data, is logged as "?" and then fails
            // the check with a readable entry.
            const char* kind = !a                           ? "?"
                               : a->AuthType == authURL     ? "url"
                               : a->AuthType == authBasic   ? "basic"
                               : a->AuthType == authSession ? "session"
                                                            : "other";
            // Logged before the reply is sent, so by the time the client has "welcome" the
            // server's log already holds the entry that is checked.
            server.Add(std::string("connect:") + kind);
            C->WriteData(std::string("welcome"));
        };
        server.Server->SetActive(true);
        TClientFixture f;
        f.Client->SetURL("ws://127.0.0.1:" + std::to_string(server.Port) + "/");
        f.Client->Authentication()->Enabled = true;
        f.Client->Authentication()->User = "alice";
        f.Client->Authentication()->Password = "pw1";
        // The Basic case turns the URL way off so that the Authorization header is what admits it.
        // The session case leaves the URL way on and still expects to be admitted by session.
        if (std::string(c.name) == "Basic") f.Client->Authentication()->URL()->Enabled = false;
        c.setup(f.Client->Authentication());
        f.Client->SetActive(true);
        ASSERT_TRUE(f.WaitFor("message:welcome")) << f.All() << " server: " << server.All();
        EXPECT_TRUE(server.Has(c.expected)) << server.All();
    }
}

TEST(WSClientOwnServer, CredentialsWithLineBreaksNeverReachTheWire) {
    TOwnServer server;
    server.Server->Authentication()->Enabled = true;
    server.Server->Authentication()->URL()->Enabled = true;
    server.Server->SetActive(true);
    TClientFixture f;
    f.Client->SetURL("ws://127.0.0.1:" + std::to_string(server.Port) + "/");
    f.Client->Authentication()->Enabled = true;
    f.Client->Authentication()->User = "alice";
    // The URL way puts the password into the request path. Copied there as it is, this one would
    // end the request line early and begin a header line of its own, so the client has to refuse
    // it before anything is sent.
    f.Client->Authentication()->Password = "pw1 HTTP/1.1\r\nX-Injected: 1";
    f.Client->SetActive(true);
    ASSERT_TRUE(f.WaitFor("exception:Credentials must not hold CR or LF.")) << f.All();
    EXPECT_FALSE(f.Client->Active());
    // A blank, a slash or a "?" in a credential stays inside its one path segment.
    f.Client->Authentication()->User = "al ice";
    f.Client->Authentication()->Password = "p/w?x%";
    f.Client->SetActive(true);
    // The path is built on activation, so it is read after SetActive(true). The blank becomes %20,
    // and in "p/w?x%" the slash becomes %2F, the question mark %3F and the percent sign %25. The
    // server knows no such user; only the path matters here.
    EXPECT_EQ(f.Client->Options()->Parameters(), "/jov/auth/url/al%20ice/p%2Fw%3Fx%25");
    f.Client->SetActive(false);
    // Other characters go as they are, as the server compares them.
    server.Server->Authentication()->AuthUsers()->Add("bob=p!w@r");
    f.Client->Authentication()->User = "bob";
    f.Client->Authentication()->Password = "p!w@r";
    f.Client->SetActive(true);
    ASSERT_TRUE(f.WaitFor("message:JWT Token Successful")) << f.All() << " server: " << server.All();
    f.Client->SetActive(false);
    // One connect for the three attempts: the first was stopped in the client, the second named an
    // unknown user, and only bob was admitted.
    EXPECT_EQ(server.CountOf("connect"), 1) << server.All();
}

TEST(WSClientOwnServer, TheTrafficLogNeverHoldsTheToken) {
    TOwnServer server;
    server.Server->SetActive(true);
    jov::testing::TTempFolder dir;
    const std::string file = dir.File("client.log");
    {
        TClientFixture f;
        f.Client->SetURL("ws://127.0.0.1:" + std::to_string(server.Port) + "/");
        f.Client->Authentication()->Enabled = true;
        f.Client->Authentication()->Token()->Enabled = true;
        // Given directly, without a JWT or OAuth component. The server has authentication off
        // here, so the value does not have to be valid for the connection to open.
        f.Client->Authentication()->Token()->AuthToken = "very-secret-token-value";
        f.Client->LogFile()->Enabled = true;
        f.Client->LogFile()->FileName = file;
        f.Client->SetActive(true);
        ASSERT_TRUE(f.WaitFor("message:JWT Token Successful")) << f.All();
        f.Client->SetActive(false);
        ASSERT_TRUE(f.WaitFor("disconnect")) << f.All();
    }
    // Read only after the inner block has destroyed the client, so what it wrote to the log is
    // complete.
    const std::string log = ReadFile(file);
    // The traffic both ways is there (the server's reply, the greeting's text); the token is not.
    EXPECT_NE(log.find("HTTP/1.1 101 Switching Protocols"), std::string::npos) << log;
    EXPECT_NE(log.find("JWT Token Successful"), std::string::npos) << log;
    // This check gets its meaning from the two before it: without them an empty or missing log
    // would pass as well.
    EXPECT_EQ(log.find("very-secret-token-value"), std::string::npos) << log;
}

TEST(WSClientOwnServer, TheLoadBalancerListStandsInAndNeverTurnsTLSOff) {
    TOwnServer server;
    server.Server->SetActive(true);
    const uint16_t closed = jov::testing::FreeTCPPort();
    {
        // No balancer answers: its error is reported and a listed server is taken.
        TClientFixture f;
        std::vector<std::string> errors;
        f.Client->OnLoadBalancerError = [&errors](TObject*, const std::string& E) { errors.push_back(E); };
        // Names under .invalid are reserved and do not resolve, so a connection can only succeed
        // if the address was replaced by the listed one.
        f.Client->Host = "unset.invalid";
        f.Client->Port = 1;
        f.Client->LoadBalancer()->Enabled = true;
        f.Client->LoadBalancer()->Host = "127.0.0.1";
        f.Client->LoadBalancer()->Port = closed;
        f.Client->LoadBalancer()->Servers()->Add("ws://127.0.0.1:" + std::to_string(server.Port));
        f.Client->SetActive(true);
        ASSERT_TRUE(f.WaitFor("message:JWT Token Successful")) << f.All();
        EXPECT_EQ(f.Client->Host, "127.0.0.1");
        EXPECT_EQ(f.Client->Port, server.Port);
        // The failed query to the balancer is reported through its own event exactly once, and it
        // does not stop the connect.
        EXPECT_EQ(errors.size(), 1u);
    }
    {
        // Entries that never parse leave the address as it was; a plain entry leaves TLS on.
        TOwned<TjovWSClient> c(New<TjovWSClient>(nullptr));
        c->Host = "kept.test";
        c->Port = 4321;
        c->LoadBalancer()->Host = "127.0.0.1";
        c->LoadBalancer()->Port = closed;
        c->LoadBalancer()->Servers()->Add("not an address");
        c->LoadBalancer()->Servers()->Add("ws://:");
        // Called directly, with no activation and no server, so only the choice of the address is
        // tested.
        c->SelectLoadBalancerServer();
        EXPECT_EQ(c->Host, "kept.test");
        EXPECT_EQ(c->Port, 4321);
        c->TLS = true;
        c->LoadBalancer()->Servers()->Clear();
        // Through SetURL a ws address would turn TLS off, as the URL test shows. An entry of this
        // list supplies only host and port, so a client set to TLS stays with TLS.
        c->LoadBalancer()->Servers()->Add("ws://127.0.0.1:9");
        c->SelectLoadBalancerServer();
        EXPECT_EQ(c->Port, 9);
        EXPECT_TRUE(c->TLS);
    }
}

TEST(WSClientOwnServer, ConnectAndDisconnectRightAwayNeitherHangNorLoseTheConnectEvent) {
    TOwnServer server;
    server.Server->SetActive(true);
    TClientFixture f;
    f.Client->SetURL("ws://127.0.0.1:" + std::to_string(server.Port) + "/");
    // Without a wait the upgrade request is out and the answer still to come: False, the event follows.
    EXPECT_FALSE(f.Client->Connect(0));
    ASSERT_TRUE(f.WaitFor("connect")) << f.All();
    // Unlike SetActive(false), this waits up to the given time and tells whether the connection
    // has ended.
    EXPECT_TRUE(f.Client->Disconnect(5000));
    ASSERT_TRUE(f.WaitFor("disconnect")) << f.All();
    // Many times a disconnect asked for before the read thread ran its first step.
    for (int i = 0; i < 20; ++i) {
        // The loop does not wait between the two calls, so the stop can arrive at any stage of the
        // connect. A hang would show here as a test that never ends.
        f.Client->SetActive(true);
        f.Client->SetActive(false);
        EXPECT_FALSE(f.Client->Active());
    }
    // After twenty interrupted attempts the same client must still connect normally, so no state
    // may be left over from them.
    EXPECT_TRUE(f.Client->Connect(5000)) << f.All();
    EXPECT_TRUE(f.Client->Active());
}

// The server's watchdog monitor checks the server with a client of its own: each tick connects to the
// internal path (past authentication, with no events), and a server that answers is left running.
TEST(WSClientWatchDog, TheServerMonitorConnectsThroughTheClientAndKeepsALiveServer) {
    TOwnServer server;
    // The internal path raises no OnConnect, so the raw TCP connections are counted to see the
    // monitor at work, and the starts to see whether it restarted the server.
    std::atomic<int> startups{0}, tcpConnects{0};
    server.Server->OnStartup = [&](TObject*) { startups++; };
    server.Server->OnTCPConnect = [&](TjovWSConnection*, bool& Accept) {
        tcpConnects++;
        Accept = true;
    };
    // A normal client would be refused: only the internal path gets in.
    server.Server->Authentication()->Enabled = true;
    server.Server->WatchDog()->Enabled = true;
    server.Server->WatchDog()->Interval = 1;
    server.Server->WatchDog()->Monitor()->Enabled = true;
    server.Server->WatchDog()->Monitor()->TimeOut = 5;
    server.Server->SetActive(true);
    // Two connections mean two ticks, so the server was still there after the first check had been
    // made.
    ASSERT_TRUE(PumpUntil([&] { return tcpConnects.load() >= 2; }, 10000)) << server.All();
    // A monitor that took the live server for dead would restart it and raise OnStartup again.
    EXPECT_EQ(startups.load(), 1);
    EXPECT_FALSE(server.Has("connect")) << server.All();
    EXPECT_FALSE(server.Has("error:Authentication Denied")) << server.All();
}

// ---- a token that arrives later, on another thread ----

// A token maker that answers from a thread of its own, as an OAuth client does once its local server got
// the redirect; the authorization flow itself is the OAuth component's and is not run here.
class TLateTokenOAuth : public TjovHTTPComponentClient_OAuth {
public:
    explicit TLateTokenOAuth(TComponent* AOwner) : TjovHTTPComponentClient_OAuth(AOwner) {}
    // Destroying a std::thread that is still joinable ends the process, and the thread calls
    // DoAuthToken on this object, so it must finish before the object goes.
    ~TLateTokenOAuth() override { Join(); }
    std::string Token;
    std::atomic<int> Stops{0};
    void DoLocalServerCommandGet(TNetContext*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo*) override {}
    void Start() override {
        // Assigning to a std::thread that is still joinable ends the process as well, so a thread
        // from an earlier Start is awaited first.
        Join();
        FThread = std::thread([this] {
            // The delay lets SetActive return before the token exists, which is the situation the
            // test below checks with Active().
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            DoAuthToken("Bearer", Token, "");
        });
    }
    void Stop() override { Stops++; }
    void Join() {
        // After a join the thread is no longer joinable, so Start, the test and the destructor can
        // each call this without regard to the others.
        if (FThread.joinable()) FThread.join();
    }

private:
    std::thread FThread;
};

TEST(WSClientOwnServer, ATokenDeliveredLaterOnAnotherThreadOpensTheConnection) {
    TOwnServer server;
    server.Server->Authentication()->Enabled = true;
    // Asked for credentials that the built-in ways do not settle. T is the kind and D the token; U
    // receives the user name and A the decision, so only Bearer with "late-token" gets in.
    server.Server->OnUnknownAuthentication = [&server](TjovWSConnection*, const std::string& T,
                                                       const std::string& D, std::string& U, std::string&,
                                                       bool& A) {
        server.Add("auth:" + T + ":" + D);
        U = "oauth-user";
        A = T == "Bearer" && D == "late-token";
    };
    server.Server->SetActive(true);
    struct Case {
        const char* token;
        std::string expected;
    };
    const Case cases[] = {{"late-token", "message:JWT Token Successful"},
                          {"", "exception:OAuth Error Token is empty"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        // Declared outside the inner block, so the client, which holds only a plain pointer to it,
        // is gone before this object is.
        TOwned<TLateTokenOAuth> oauth(New<TLateTokenOAuth>(nullptr));
        oauth->Token = c.token;
        {
            TClientFixture f;
            f.Client->SetURL("ws://127.0.0.1:" + std::to_string(server.Port) + "/");
            f.Client->Authentication()->Enabled = true;
            f.Client->Authentication()->Token()->Enabled = true;
            f.Client->Authentication()->Token()->OAuth = oauth.get();
            f.Client->SetActive(true);
            // Nothing is connected before the token comes.
            EXPECT_FALSE(f.Client->Active());
            // The token arrives on the thread of the OAuth object while this thread pumps, so the
            // connection opened from there can still deliver its events here.
            ASSERT_TRUE(f.WaitFor(c.expected)) << f.All() << " server: " << server.All();
            f.Client->SetActive(false);
            // The client must stop the token maker exactly once per attempt, whether the token was
            // accepted or led to an error.
            EXPECT_EQ(oauth->Stops.load(), 1);
            f.Client->Authentication()->Token()->OAuth = nullptr;
        }
        oauth->Join();
    }
    // Shows that the server received the token unchanged and under the kind "Bearer", the first
    // argument given to DoAuthToken.
    EXPECT_TRUE(server.Has("auth:Bearer:late-token")) << server.All();
}

} // namespace
} // namespace jov
