// The TLS transport of the completion-port model against the thread-per-connection TLS server, in one
// table: a peer that sends its last data and its close-notify at once, clients that stall in the
// handshake beside served ones, the session queries (version, ALPN, cipher, peer certificate), and a
// record that arrives in two reads. Every server runs one work-operation thread that its connections
// share.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IOCompletionPort.h"
#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "NetTLSTestSupport.h"
#include "jovNetCustomTCPServer.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetSchedulerOfThreadDefault.h"
#include "jovNet_IOHandler_IOCP.h"
#include "jovNet_IOHandler_IOCP_OpenSSL.h"

namespace jov {
namespace {

using testing::TPythonPeer;
using testing::WaitUntil;

struct TModelCase {
    const char* Name;
    bool IOCP;
    win::TCompletionPortBackend Backend;
};

// A loopback client that says nothing or only what it is told to.
class TQuietClient {
public:
    explicit TQuietClient(uint16_t APort) {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(APort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
    }
    ~TQuietClient() { ::close(FFd); }
    void Send(const std::string& AText) { (void)::send(FFd, AText.data(), AText.size(), MSG_NOSIGNAL); }
    // True once the server has closed (end of stream or reset), waiting at most AMS.
    bool ClosedByServerWithin(int AMS) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMS);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return false;
            pollfd p{FFd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(FFd, buf, sizeof buf, MSG_DONTWAIT);
            // An alert may come first; the close follows it.
            if (n <= 0) return true;
        }
    }

private:
    int FFd = -1;
};

// TLS peers over ssl.MemoryBIO, so that the test decides what goes out in one send. Modes:
//   close PORT CA VERSION SIZE: sends SIZE bytes of a pattern and its close-notify in one send, then
//       reads the echo until the server closes -> "ECHO n OK|BAD", "CLOSED"
//   query PORT CA VERSION ALPN CERT KEY: ALPN "-" offers none, CERT "-" presents none; sends "hello" and
//       reads its echo -> "ECHO hello"
//   split PORT CA: sends the first half of one record, "HALF", waits for a line, sends the rest and
//       reads the echo -> "ECHO <text>"
//   hold PORT CA MS: handshakes, waits MS, then sends "late" -> "ECHO late"
const char* kPeerScript = R"PY(
import sys, socket, ssl, time
mode, port, ca = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
version = sys.argv[4] if mode in ("close", "query") else "tls1_3"
v = ssl.TLSVersion.TLSv1_3 if version == "tls1_3" else ssl.TLSVersion.TLSv1_2
ctx.minimum_version = v
ctx.maximum_version = v
if mode == "query":
    if sys.argv[5] != "-":
        ctx.set_alpn_protocols(sys.argv[5].split(","))
    if sys.argv[6] != "-":
        ctx.load_cert_chain(sys.argv[6], sys.argv[7])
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
while True:
    try:
        obj.do_handshake()
        break
    except ssl.SSLWantReadError:
        s.sendall(out.read())
        if not pump():
            print("EOF", flush=True)
            sys.exit()
s.sendall(out.read())
def read_echo(n):
    got = b""
    while len(got) < n:
        try:
            got += obj.read(65536)
        except ssl.SSLWantReadError:
            s.sendall(out.read())
            if not pump():
                break
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            break
    return got
if mode == "close":
    size = int(sys.argv[5])
    data = bytes((i * 7) % 251 for i in range(size))
    obj.write(data)
    try:
        obj.unwrap()
    except ssl.SSLWantReadError:
        pass
    s.sendall(out.read())
    back = read_echo(size)
    print("ECHO", len(back), "OK" if back == data else "BAD", flush=True)
    closed = False
    try:
        while pump():
            pass
        closed = True
    except (ConnectionResetError, socket.timeout):
        closed = not isinstance(sys.exc_info()[1], socket.timeout)
    print("CLOSED" if closed else "OPEN", flush=True)
elif mode == "query":
    obj.write(b"hello")
    s.sendall(out.read())
    print("ECHO", read_echo(5).decode(), flush=True)
elif mode == "split":
    text = b"one record in two reads"
    obj.write(text)
    record = out.read()
    s.sendall(record[:len(record) // 2])
    print("HALF", flush=True)
    sys.stdin.readline()
    s.sendall(record[len(record) // 2:])
    print("ECHO", read_echo(len(text)).decode(), flush=True)
elif mode == "hold":
    time.sleep(int(sys.argv[4]) / 1000)
    obj.write(b"late")
    s.sendall(out.read())
    print("ECHO", read_echo(4).decode(), flush=True)
)PY";

// What a connection's session says, asked the way each transport answers.
struct TSessionAnswers {
    std::string Version, ALPN, Cipher, CipherVersion, PeerSubject;
    int32_t Bits = 0;
};

std::string SubjectOf(X509* ACertificate) {
    if (ACertificate == nullptr) return "";
    TNetX509 view(ACertificate, false);
    return view.Subject()->OneLine();
}

TSessionAnswers AskSession(TNetIOHandler* AIOHandler) {
    TSessionAnswers a;
    if (auto* iocp = dynamic_cast<TjovNet_IOHandler_IOCP_OpenSSL*>(AIOHandler)) {
        a.Version = iocp->GetSSLVersion();
        a.ALPN = iocp->GetALPNProtocol();
        a.Cipher = iocp->CipherName();
        a.CipherVersion = iocp->CipherVersion();
        a.Bits = iocp->CipherBits();
        a.PeerSubject = SubjectOf(iocp->PeerCert());
    } else if (auto* tls = dynamic_cast<TNetSSLIOHandlerSocketOpenSSL*>(AIOHandler)) {
        a.Version = tls->GetSSLVersion();
        a.ALPN = tls->GetALPNProtocol();
        if (TNetSSLSocket* session = tls->SSLSocket()) {
            a.Cipher = session->Cipher()->Name();
            a.CipherVersion = session->Cipher()->Version();
            a.Bits = session->Cipher()->Bits();
            a.PeerSubject = SubjectOf(session->PeerCert());
        }
    }
    return a;
}

class TLSTransportSharedThreadTest : public ::testing::TestWithParam<TModelCase> {
protected:
    static void SetUpTestSuite() { Files = new testing::TTLSFiles(); }
    static void TearDownTestSuite() {
        delete Files;
        Files = nullptr;
    }
    void SetUp() override { win::SetCompletionPortBackend(GetParam().Backend); }
    void TearDown() override {
        if (Server) Server->SetActive(false);
        Server.reset();
        win::SetCompletionPortBackend(win::TCompletionPortBackend::Auto);
    }

    // AHandshakeMs > 0: the connections' ReadTimeout, which bounds their handshake. AVerify: clients must
    // present a certificate of the suite's CA.
    void Start(int32_t AHandshakeMs = 0, bool AVerify = false) {
        if (Server) Server->SetActive(false);
        Server.reset(New<TNetCustomTCPServer>(nullptr));
        TNetSocketHandle* binding = Server->Bindings()->Add();
        binding->IP = "127.0.0.1";
        binding->Port = 0;
        TNetServerIOHandlerSSLOpenSSL* handler;
        if (GetParam().IOCP) {
            Server->SetScheduler(New<TjovNetSchedulerOfIOCP>(Server.get()));
            auto* iocp = New<TjovNetServerIOHandlerIOCPOpenSSL>(Server.get());
            iocp->IOCPThreads = 2;
            iocp->WorkOpThreads = 1;
            iocp->TimeOut = 200;
            IOCPHandler = iocp;
            handler = iocp;
        } else {
            Server->SetScheduler(New<TNetSchedulerOfThreadDefault>(Server.get()));
            handler = New<TNetServerIOHandlerSSLOpenSSL>(Server.get());
        }
        handler->SSLOptions()->CertFile = Files->File("server.pem");
        handler->SSLOptions()->KeyFile = Files->File("server.key");
        if (AVerify) {
            handler->SSLOptions()->RootCertFile = Files->File("ca.pem");
            handler->SSLOptions()->VerifyMode = SSLVerifyBit(sslvrfPeer);
        }
        handler->SSLOptions()->Mode = sslmServer;
        handler->SSLOptions()->SetSSLVersions(SSLVersionBit(sslvTLSv1_2) | SSLVersionBit(sslvTLSv1_3));
        handler->OnALPNSelect = [](TObject*, const std::vector<std::string>& AOffered, std::string& AChosen) {
            for (const std::string& p : AOffered)
                if (p == "http/1.1") AChosen = p;
        };
        Server->SetIOHandler(handler);
        Server->OnConnect = [this, AHandshakeMs](TNetContext* AContext) {
            auto* tls = dynamic_cast<TNetSSLIOHandlerSocketBase*>(AContext->Connection()->IOHandler());
            ASSERT_NE(tls, nullptr);
            const bool iocp = dynamic_cast<TjovNet_IOHandler_IOCP_OpenSSL*>(tls) != nullptr;
            if (iocp != GetParam().IOCP) ++WrongTransports;
            if (AHandshakeMs > 0) tls->ReadTimeout = AHandshakeMs;
            tls->SetPassThrough(false);
        };
        Server->OnExecute = [this](TNetContext* AContext) { Pass(AContext); };
        Server->OnDisconnect = [this](TNetContext* AContext) {
            {
                std::lock_guard<std::mutex> g(Lock);
                Live.erase(AContext);
            }
            ++Disconnects;
        };
        Server->SetActive(true);
        Port = Server->Bindings()->Items(0)->Port;
    }

    // Logs and echoes what is buffered; on its first data a connection records its session's answers.
    void Pass(TNetContext* AContext) {
        TNetIOHandler* io = AContext->Connection()->IOHandler();
        if (io->InputBuffer()->Size() == 0) {
            if (NetIOHandlerIsIOCP(io)) {
                io->CheckForDataOnSource(0);
                return;
            }
            io->CheckForDataOnSource(100);
            if (io->InputBuffer()->Size() == 0) {
                io->CheckForDisconnect(true, false);
                return;
            }
        }
        TNetBytes bytes;
        io->InputBuffer()->ExtractToBytes(bytes);
        {
            std::lock_guard<std::mutex> g(Lock);
            auto [at, fresh] = Live.try_emplace(AContext, Texts.size());
            if (fresh) {
                Texts.emplace_back();
                Answers.push_back(AskSession(io));
            }
            Texts[at->second].append(bytes.begin(), bytes.end());
        }
        io->Write(bytes);
    }

    std::string ReceivedText() {
        std::lock_guard<std::mutex> g(Lock);
        std::string all;
        for (const std::string& text : Texts)
            all += text;
        return all;
    }
    std::string CA() const { return Files->File("ca.pem"); }

    static inline testing::TTLSFiles* Files = nullptr;
    TOwned<TNetCustomTCPServer> Server;
    TjovNetServerIOHandlerIOCPOpenSSL* IOCPHandler = nullptr;
    uint16_t Port = 0;
    std::mutex Lock;
    // The connections that have sent data and not yet ended, with their index in Texts and Answers.
    std::map<TNetContext*, size_t> Live;
    std::vector<std::string> Texts;
    std::vector<TSessionAnswers> Answers;
    std::atomic<int> WrongTransports{0};
    std::atomic<int> Disconnects{0};
};

std::string Pattern(size_t ASize) {
    std::string s(ASize, '\0');
    for (size_t i = 0; i < ASize; ++i)
        s[i] = static_cast<char>((i * 7) % 251);
    return s;
}

// The peer's last data and its close-notify leave in one send (often one read on the server): every byte
// reaches the handler and is echoed before the connection ends.
TEST_P(TLSTransportSharedThreadTest, DataSentWithTheCloseNotifyIsDeliveredFirst) {
    Start();
    const struct {
        const char* Version;
        size_t Size;
    } cases[] = {{"tls1_3", 7}, {"tls1_2", 7}, {"tls1_3", 300000}, {"tls1_2", 300000}};
    int ended = 0;
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> g(Lock);
            Texts.clear();
        }
        TPythonPeer peer(kPeerScript,
                         {"close", std::to_string(Port), CA(), c.Version, std::to_string(c.Size)});
        EXPECT_EQ(peer.ReadLine(30000), "ECHO " + std::to_string(c.Size) + " OK")
            << c.Version << " " << c.Size;
        EXPECT_EQ(peer.ReadLine(30000), "CLOSED") << c.Version << " " << c.Size;
        ++ended;
        EXPECT_TRUE(WaitUntil([&] { return Disconnects.load() == ended; })) << c.Version << " " << c.Size;
        EXPECT_TRUE(ReceivedText() == Pattern(c.Size))
            << c.Version << " " << c.Size << ": got " << ReceivedText().size();
    }
    EXPECT_EQ(WrongTransports.load(), 0);
}

// Two clients that say nothing and two that stop in the middle of their ClientHello, all on the one work
// thread: each is dropped once its handshake time-out has passed, while a client that completed its
// handshake earlier and waits longer than that time-out before it speaks is still served.
TEST_P(TLSTransportSharedThreadTest, StalledHandshakesAreDroppedWhileServedClientsGoOn) {
    constexpr int kHandshakeMs = 1500;
    Start(kHandshakeMs);
    TPythonPeer holder(kPeerScript, {"hold", std::to_string(Port), CA(), std::to_string(2 * kHandshakeMs)});
    std::vector<std::unique_ptr<TQuietClient>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<TQuietClient>(Port));
        // A handshake record announcing 512 bytes, of which only the start of a ClientHello comes.
        if (i % 2 == 1) stalled.back()->Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    }
    // Served meanwhile, on the same thread.
    TPythonPeer quick(kPeerScript, {"query", std::to_string(Port), CA(), "tls1_3", "-", "-"});
    EXPECT_EQ(quick.ReadLine(30000), "ECHO hello");
    for (size_t i = 0; i < stalled.size(); ++i)
        EXPECT_TRUE(stalled[i]->ClosedByServerWithin(kHandshakeMs + 8000)) << "stalled client " << i;
    EXPECT_EQ(holder.ReadLine(30000), "ECHO late");
    EXPECT_EQ(WrongTransports.load(), 0);
}

// The completion-port model bounds the whole handshake, not each wait for bytes: a client that trickles
// its ClientHello a byte at a time, each well within the time-out, is still dropped once it has passed.
// (The thread-per-connection server bounds each receive only, so such a client holds its thread.)
TEST_P(TLSTransportSharedThreadTest, TricklingHandshakeIsDroppedAtItsDeadline) {
    if (!GetParam().IOCP) GTEST_SKIP() << "each receive is bounded on this model";
    constexpr int kHandshakeMs = 1500;
    Start(kHandshakeMs);
    TQuietClient trickle(Port);
    const std::string hello(
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
    bool closed = false;
    for (size_t i = 0; i < hello.size() && !closed; ++i) {
        trickle.Send(hello.substr(i, 1));
        closed = trickle.ClosedByServerWithin(kHandshakeMs / 4);
    }
    EXPECT_TRUE(closed) << "still open after " << hello.size() << " bytes";
    TPythonPeer quick(kPeerScript, {"query", std::to_string(Port), CA(), "tls1_2", "-", "-"});
    EXPECT_EQ(quick.ReadLine(30000), "ECHO hello");
}

// The session's answers, read by the handler on the connection's first data, are the same on both
// models.
TEST_P(TLSTransportSharedThreadTest, SessionQueriesAnswerLikeTheThreadModel) {
    const struct {
        const char* Version;
        const char* ALPN;
        bool Certificate;
        const char* WantVersion;
        const char* WantALPN;
        const char* WantSubject;
    } cases[] = {
        {"tls1_3", "http/1.1", true, "TLSv1.3", "http/1.1", "/CN=client"},
        {"tls1_2", "h2,http/1.1", false, "TLSv1.2", "http/1.1", ""},
        {"tls1_3", "-", false, "TLSv1.3", "", ""},
        {"tls1_2", "http/1.1", true, "TLSv1.2", "http/1.1", "/CN=client"},
    };
    for (const auto& c : cases) {
        // A server that verifies its clients wants a certificate from each of them.
        Start(0, c.Certificate);
        TPythonPeer peer(kPeerScript, {"query", std::to_string(Port), CA(), c.Version, c.ALPN,
                                       c.Certificate ? Files->File("client.pem") : "-",
                                       c.Certificate ? Files->File("client.key") : "-"});
        EXPECT_EQ(peer.ReadLine(30000), "ECHO hello") << c.Version << " " << c.ALPN;
    }
    std::lock_guard<std::mutex> g(Lock);
    ASSERT_EQ(Answers.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const TSessionAnswers& a = Answers[i];
        EXPECT_EQ(a.Version, c.WantVersion) << i;
        EXPECT_EQ(a.ALPN, c.WantALPN) << i;
        EXPECT_EQ(a.PeerSubject, c.WantSubject) << i;
        EXPECT_FALSE(a.Cipher.empty()) << i;
        EXPECT_EQ(a.CipherVersion, c.WantVersion) << i << " " << a.Cipher;
        EXPECT_GE(a.Bits, 128) << i << " " << a.Cipher;
    }
}

// A record whose second half comes in a later read yields its plaintext only then, whole.
TEST_P(TLSTransportSharedThreadTest, RecordInTwoReadsIsDeliveredOnlyWhole) {
    Start();
    TPythonPeer peer(kPeerScript, {"split", std::to_string(Port), CA()});
    EXPECT_EQ(peer.ReadLine(30000), "HALF");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ReceivedText(), "");
    peer.WriteLine("go");
    EXPECT_EQ(peer.ReadLine(30000), "ECHO one record in two reads");
    EXPECT_EQ(ReceivedText(), "one record in two reads");
}

INSTANTIATE_TEST_SUITE_P(
    Models, TLSTransportSharedThreadTest,
    ::testing::Values(TModelCase{"ThreadPerConnection", false, win::TCompletionPortBackend::Auto},
                      TModelCase{"CompletionPortIoUring", true, win::TCompletionPortBackend::IoUring},
                      TModelCase{"CompletionPortEpoll", true, win::TCompletionPortBackend::Epoll}),
    [](const ::testing::TestParamInfo<TModelCase>& AInfo) { return std::string(AInfo.param.Name); });

} // namespace
} // namespace jov
