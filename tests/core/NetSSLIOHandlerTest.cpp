// The OpenSSL transports against real peers on loopback: a TCP server on the TLS server transport driven
// by `openssl s_client`, and the client transport against `openssl s_server`, python's ssl module and
// itself.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetPythonPeer.h"
#include "NetTLSTestSupport.h"
#include "Random.h"
#include "jovNetCustomTCPServer.h"
#include "jovNetExceptionCore.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetSocks.h"
#include "jovNetStack.h"

namespace jov {
namespace {

using testing::FreeTCPPort;
using testing::RunShell;
using testing::TSServer;
using testing::TTLSFiles;

// Gives the tests a shared set of certificate files and, where they ask for it, a TCP server on
// the TLS transport. The server runs its connections on other threads, so whatever its handlers
// write goes into members guarded by FLock.
class SSLIOHandlerThreadTest : public ::testing::Test {
protected:
    // The files are made once for the whole suite and shared by the tests, which only read them.
    static void SetUpTestSuite() { GFiles = new TTLSFiles(); }
    static void TearDownTestSuite() {
        delete GFiles;
        GFiles = nullptr;
    }
    // Loads the library before each test, since one of the tests unloads it on purpose.
    void SetUp() override { ASSERT_TRUE(LoadOpenSSL()); }
    // The server is stopped and destroyed first, because it holds a plain pointer to the transport
    // that FServerIO owns. Leaving this to the destructors would be too late: FLock and the
    // vectors are declared last, so they would go while connection threads could still use them.
    void TearDown() override {
        if (FServer) FServer->SetActive(false);
        FServer.reset();
        FServerIO.reset();
    }

    static std::string F(const std::string& AName) { return GFiles->File(AName); }

    // A TCP server on 127.0.0.1 whose connections start TLS in OnConnect, as a TLS server component does.
    TNetCustomTCPServer* StartServer(const std::function<void(TNetServerIOHandlerSSLOpenSSL*)>& ASetup = {},
                                     bool AStartTLS = true, TNetServerContextEvent AExecute = {}) {
        // Order matters here: the defaults come first, then ASetup may override them, and only
        // then is the server activated. A test that needs another key or a verify mode sets it in
        // ASetup.
        FServerIO.reset(New<TNetServerIOHandlerSSLOpenSSL>(nullptr));
        TNetSSLOptions* o = FServerIO->SSLOptions();
        o->CertFile = F("server.pem");
        o->KeyFile = F("server.key");
        o->SetSSLVersions(SSLVersionBit(sslvTLSv1_2) | SSLVersionBit(sslvTLSv1_3));
        if (ASetup) ASetup(FServerIO.get());
        FServer.reset(New<TNetCustomTCPServer>(nullptr));
        TNetSocketHandle* binding = FServer->Bindings()->Add();
        binding->IP = "127.0.0.1";
        // Port 0 lets the system pick a free port. Port() reads the real one from the binding once
        // the server is active.
        binding->Port = 0;
        FServer->SetIOHandler(FServerIO.get());
        // Runs on a connection's thread. A failed ASSERT here leaves only this handler, not the
        // test.
        FServer->OnConnect = [this, AStartTLS](TNetContext* AContext) {
            auto* io = dynamic_cast<TNetSSLIOHandlerSocketOpenSSL*>(AContext->Connection()->IOHandler());
            ASSERT_NE(io, nullptr);
            // Turning pass-through off performs the handshake, so the version and the ALPN choice
            // can be read right after it. The lock is taken afterwards, so a slow client doesn't
            // hold up a test that is reading the vectors.
            if (AStartTLS) io->SetPassThrough(false);
            std::lock_guard lock(FLock);
            FVersions.push_back(io->GetSSLVersion());
            FALPN.push_back(io->GetALPNProtocol());
        };
        // Set before the start: the connection threads read it.
        FServer->OnExecute = AExecute ? AExecute : [](TNetContext* AContext) {
            TNetIOHandler* io = AContext->Connection()->IOHandler();
            std::string line = io->ReadLn();
            io->WriteLn("echo " + line);
            // "hello" is the line SClient sends. The disconnect is what ends s_client, which would
            // otherwise go on waiting for more data.
            if (line == "hello") AContext->Connection()->Disconnect();
        };
        FServer->SetActive(true);
        return FServer.get();
    }
    uint16_t Port() const { return FServer->Bindings()->Items(0)->Port; }

    // Runs one whole session and returns what s_client printed. -ign_eof keeps it connected after
    // printf has closed the pipe, so it is still there to read the echo. -verify_return_error
    // turns a bad server certificate into a failed connection. AExit receives the exit code when
    // the caller wants it.
    std::string SClient(const std::string& AArgs, int* AExit = nullptr) {
        return RunShell(
            "printf \"hello\\n\" | openssl s_client -connect 127.0.0.1:" + std::to_string(Port()) +
                " -CAfile " + F("ca.pem") + " -verify_return_error -ign_eof " + AArgs,
            AExit);
    }

    static TTLSFiles* GFiles;
    TOwned<TNetServerIOHandlerSSLOpenSSL> FServerIO;
    TOwned<TNetCustomTCPServer> FServer;
    std::mutex FLock;
    // OnConnect adds one version and one ALPN entry for a connection whose TLS start succeeded.
    // FSubjects is filled by single tests, which store certificate subjects or error texts in it.
    std::vector<std::string> FVersions, FALPN, FSubjects;
};
TTLSFiles* SSLIOHandlerThreadTest::GFiles = nullptr;

// ---- the server transport against openssl s_client ----------------------------------------------------

TEST_F(SSLIOHandlerThreadTest, ServerSpeaksEachVersionCipherAndALPNChoiceToSClient) {
    StartServer([](TNetServerIOHandlerSSLOpenSSL* AServer) {
        AServer->OnALPNSelect = [AServer](TObject* ASender, const std::vector<std::string>& AOffered,
                                          std::string& AChosen) {
            EXPECT_EQ(ASender, AServer);
            // The client's order decides: the first offered name the server knows is taken. With
            // "spdy/3,http/1.1" the first is skipped and http/1.1 chosen. For "unknown" AChosen
            // stays untouched and no protocol is negotiated.
            for (const std::string& p : AOffered)
                if (p == "h2" || p == "http/1.1") {
                    AChosen = p;
                    return;
                }
        };
    });
    struct Case {
        std::string Args, Protocol, Cipher, ALPN;
    };
    // An empty Cipher means the cipher isn't checked, while an empty ALPN means that none may be
    // negotiated.
    const Case cases[] = {
        {"-tls1_2", "TLSv1.2", "", ""},
        {"-tls1_3", "TLSv1.3", "", ""},
        {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256", ""},
        {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", "TLSv1.2", "ECDHE-ECDSA-CHACHA20-POLY1305", ""},
        {"-tls1_3 -alpn h2", "TLSv1.3", "", "h2"},
        {"-tls1_3 -alpn spdy/3,http/1.1", "TLSv1.3", "", "http/1.1"},
        {"-tls1_2 -alpn unknown", "TLSv1.2", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args);
        {
            // Drops the entries of the previous case, so index 0 belongs to this one. The block
            // ends before s_client runs, because OnConnect needs the same lock to record its
            // connection.
            std::lock_guard lock(FLock);
            FVersions.clear();
            FALPN.clear();
        }
        int rc = 0;
        std::string out = SClient(c.Args + " -servername localhost", &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("echo hello"), std::string::npos) << out;
        EXPECT_NE(out.find("Protocol  : " + c.Protocol), std::string::npos) << out;
        EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
        if (!c.Cipher.empty()) {
            EXPECT_NE(out.find("Cipher    : " + c.Cipher), std::string::npos) << out;
        }
        const std::string alpn = c.ALPN.empty() ? "No ALPN negotiated" : "ALPN protocol: " + c.ALPN;
        EXPECT_NE(out.find(alpn), std::string::npos) << out;
        // The entries come from a connection thread, so the test waits for them rather than rely
        // on timing. The lambda gives up the lock on each return, which lets the server thread in
        // between two looks.
        ASSERT_TRUE(testing::WaitUntil([&] {
            std::lock_guard lock(FLock);
            return !FVersions.empty();
        }));
        std::lock_guard lock(FLock);
        EXPECT_EQ(FVersions[0], c.Protocol);
        EXPECT_EQ(FALPN[0], c.ALPN);
    }
}

TEST_F(SSLIOHandlerThreadTest, VerifyingServerWantsAClientCertificateAndShowsItToOnVerifyPeer) {
    // Members, not locals: the server's threads outlive the test body until TearDown.
    std::mutex& lock = FLock;
    std::vector<std::string>& subjects = FSubjects;
    StartServer([&](TNetServerIOHandlerSSLOpenSSL* AServer) {
        AServer->SSLOptions()->RootCertFile = F("ca.pem");
        // Peer verification on the server side makes it ask the client for a certificate, checked
        // against the root file set just above.
        AServer->SSLOptions()->VerifyMode = SSLVerifyBit(sslvrfPeer);
        AServer->OnVerifyPeer = [&](TNetX509* ACertificate, bool AOk, int ADepth, int) {
            std::lock_guard guard(lock);
            // The callback can run for several certificates of a chain. Depth 0 is the client's
            // own, so the issuer isn't recorded. Returning AOk unchanged leaves the verdict to
            // OpenSSL.
            if (ADepth == 0) subjects.push_back(ACertificate->Subject()->OneLine());
            return AOk;
        };
    });
    int rc = 0;
    std::string out = SClient("-tls1_3 -cert " + F("client.pem") + " -key " + F("client.key"), &rc);
    EXPECT_NE(out.find("echo hello"), std::string::npos) << out;
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(subjects.size(), 1u);
        EXPECT_EQ(subjects[0], "/CN=client");
    }
    // Without a certificate the handshake is refused, under either version.
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
        SCOPED_TRACE(version);
        out = SClient(version, &rc);
        EXPECT_EQ(out.find("echo hello"), std::string::npos) << out;
        // The output is searched for the alert instead of trusting the exit code. Under TLS 1.3 a
        // client finishes its side of the handshake before the server has judged its certificate,
        // so the refusal reaches it only afterwards.
        EXPECT_NE(out.find("alert"), std::string::npos) << out;
    }
    // A certificate from another issuer is refused too.
    out = SClient("-tls1_3 -cert " + F("stranger.pem") + " -key " + F("stranger.key"), &rc);
    EXPECT_EQ(out.find("echo hello"), std::string::npos) << out;
}

TEST_F(SSLIOHandlerThreadTest, EncryptedKeyTakesThePasswordFromOnGetPassword) {
    // Atomic because the password handler may run on a thread other than the one reading the
    // count.
    std::atomic<int> asked{0};
    StartServer([&](TNetServerIOHandlerSSLOpenSSL* AServer) {
        AServer->SSLOptions()->KeyFile = F("server-enc.key");
        AServer->OnGetPassword = [&](std::string& APassword) {
            ++asked;
            APassword = GFiles->KeyPassword;
        };
    });
    // Checked before a client connects: the key is loaded while the server starts. The number of
    // calls isn't fixed, so one or more will do.
    EXPECT_GE(asked.load(), 1);
    std::string out = SClient("-tls1_3");
    EXPECT_NE(out.find("echo hello"), std::string::npos) << out;
    // The server has to go before FServerIO is replaced below, since it still points to the old
    // transport. This also ends its use of the handler that refers to the local counter.
    FServer->SetActive(false);
    FServer.reset();

    // A wrong password stops the server from starting.
    FServerIO.reset(New<TNetServerIOHandlerSSLOpenSSL>(nullptr));
    FServerIO->SSLOptions()->CertFile = F("server.pem");
    FServerIO->SSLOptions()->KeyFile = F("server-enc.key");
    FServerIO->OnGetPasswordEx = [](TObject*, std::string& APassword, bool) { APassword = "wrong"; };
    // Init is called directly, without a server around it, so the exception comes straight from
    // loading the key.
    EXPECT_THROW(FServerIO->Init(), ENetOSSLLoadingKeyError);
}

// With AStartTLS false, OnConnect leaves pass-through on. A client that reads "echo plain" as
// clear text shows that the TLS transport added nothing to the stream.
TEST_F(SSLIOHandlerThreadTest, ConnectionLeftInPassThroughExchangesPlainText) {
    StartServer({}, false);
    testing::TPythonPeer client(testing::kNetServerClientScript, {"127.0.0.1", std::to_string(Port())});
    client.WriteLine("open 1");
    EXPECT_EQ(client.ReadLine(), "opened 1");
    client.WriteLine("echo 0 plain");
    EXPECT_EQ(client.ReadLine(), "line echo plain");
}

// ---- the client transport against openssl s_server ----------------------------------------------------

TOwned<TNetSSLIOHandlerSocketOpenSSL> NewClient(const std::string& AHost, uint16_t APort) {
    TOwned<TNetSSLIOHandlerSocketOpenSSL> io(New<TNetSSLIOHandlerSocketOpenSSL>(nullptr));
    // Pass-through is turned off before the connection exists, so the handshake takes place inside
    // Open. Tests set versions, certificates and the URI between this function and Open. The read
    // timeout of 20 seconds turns a silent peer into a failure instead of a hang.
    io->SetHost(AHost);
    io->SetPort(APort);
    io->ReadTimeout = 20000;
    io->SetPassThrough(false);
    return io;
}

// Gives an empty string when there is no TLS socket or the peer showed no certificate, so a
// comparison fails instead of crashing.
std::string PeerSubject(TNetSSLIOHandlerSocketOpenSSL* AIO) {
    X509* cert = AIO->SSLSocket() != nullptr ? AIO->SSLSocket()->PeerCert() : nullptr;
    if (cert == nullptr) return {};
    TNetX509 view(cert, false);
    return view.Subject()->OneLine();
}

TEST_F(SSLIOHandlerThreadTest, ClientSendsTheURIHostForSNIAndReportsALPNAndCipher) {
    // s_server shows its second certificate only to a client that asks for sni.test. The subject
    // the client sees therefore tells which server name it sent.
    TSServer server(*GFiles, {"-servername", "sni.test", "-cert2", F("sni.pem"), "-key2", F("sni.key"),
                              "-alpn", "h2,http/1.1", "-www"});
    struct Case {
        std::string Host, URIToCheck, Subject, ALPN;
    };
    // An address as Host: only the URI names the server. (s_server answers ALPN from its first
    // certificate's settings only.)
    const Case cases[] = {{"127.0.0.1", "https://sni.test:8443/path", "/CN=sni.test", ""},
                          {"127.0.0.1", "", "/CN=localhost/O=Ravelnet Tests", "h2"}};
    // In the first case the URI supplies sni.test, which selects the second certificate. In the
    // second neither host nor URI holds a name, so the first certificate answers and h2 is agreed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.URIToCheck);
        TOwned<TNetSSLIOHandlerSocketOpenSSL> io = NewClient(c.Host, server.Port);
        io->URIToCheck = c.URIToCheck;
        io->ALPNProtocols()->Add("h2");
        io->ALPNProtocols()->Add("http/1.1");
        io->SSLOptions()->SetSSLVersions(SSLVersionBit(sslvTLSv1_3));
        std::vector<std::string> status;
        // Set before Open, because the messages of interest are produced during the handshake.
        io->OnStatusInfo = [&](const std::string& AMsg) { status.push_back(AMsg); };
        io->Open();
        EXPECT_EQ(PeerSubject(io.get()), c.Subject);
        EXPECT_EQ(io->GetALPNProtocol(), c.ALPN);
        EXPECT_EQ(io->GetSSLVersion(), "TLSv1.3");
        TNetSSLCipher* cipher = io->SSLSocket()->Cipher();
        // The expected text is put together from the negotiated cipher itself, so the check holds
        // for whichever TLS 1.3 cipher both sides choose.
        const std::string expected = "Cipher: name = " + cipher->Name() +
                                     "; description = " + cipher->Description() +
                                     "; bits = " + std::to_string(cipher->Bits()) + "; version = TLSv1.3; ";
        EXPECT_NE(cipher->Name(), "");
        EXPECT_GE(cipher->Bits(), 128);
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(status.back(), expected);
        // With -www, s_server answers an HTTP request with a status page, so a correct first line
        // proves that data passes both ways.
        io->WriteLn("GET / HTTP/1.0\r");
        io->WriteLn("\r");
        EXPECT_EQ(io->ReadLn(), "HTTP/1.0 200 ok");
        io->Close();
    }
}

// Reads the first TLS record of each connection on 127.0.0.1 and ::1 (one port for both), prints the
// server name of the ClientHello ("-" when it has none) and closes the connection.
const std::string ClientHelloCapture = std::string(testing::PythonSocketHelpers) + R"PY(
import socket, struct, threading
v4 = socket.socket(socket.AF_INET); v4.bind(("127.0.0.1", 0)); v4.listen(4)
port = v4.getsockname()[1]
v6 = socket.socket(socket.AF_INET6); v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
v6.bind(("::1", port)); v6.listen(4)
print(port)
def server_name(hello):
    at = 4 + 2 + 32
    at += 1 + hello[at]
    at += 2 + struct.unpack_from(">H", hello, at)[0]
    at += 1 + hello[at]
    end = at + 2 + struct.unpack_from(">H", hello, at)[0]
    at += 2
    while at < end:
        kind, size = struct.unpack_from(">HH", hello, at)
        if kind == 0:
            # server_name_list: one host_name entry (type 0)
            assert hello[at + 6] == 0
            n = struct.unpack_from(">H", hello, at + 7)[0]
            return hello[at + 9:at + 9 + n].decode()
        at += 4 + size
    return "-"
def serve(c):
    with c:
        head = readn(c, 5)
        assert head[0] == 22
        hello = readn(c, struct.unpack_from(">H", head, 3)[0])
        assert hello[0] == 1
        print(server_name(hello), flush=True)
def run(s):
    while True:
        c, _ = s.accept()
        serve(c)
threading.Thread(target=run, args=(v6,), daemon=True).start()
run(v4)
)PY";

// A server name is sent only for a name: an IPv4 or IPv6 literal is no host name (RFC 6066 section 3).
TEST_F(SSLIOHandlerThreadTest, ClientHelloNamesTheServerOnlyForAHostName) {
    testing::TPythonPeer capture(ClientHelloCapture);
    const uint16_t port = static_cast<uint16_t>(capture.ReadPort());
    struct Case {
        std::string Host, URIToCheck;
        // The capture listens on the same port for both address families, so this field decides
        // which of its two listeners is reached when the host is "localhost".
        TNetIPVersion Version;
        std::string ServerName;
    } cases[] = {{"127.0.0.1", "", Net_IPv4, "-"},
                 {"::1", "", Net_IPv6, "-"},
                 {"localhost", "", Net_IPv4, "localhost"},
                 {"localhost", "", Net_IPv6, "localhost"},
                 {"127.0.0.1", "https://[::1]:8443/x", Net_IPv4, "-"},
                 {"127.0.0.1", "https://127.0.0.1/x", Net_IPv4, "-"},
                 {"::1", "https://sni.test/x", Net_IPv6, "sni.test"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Host + " " + c.URIToCheck);
        TOwned<TNetSSLIOHandlerSocketOpenSSL> io = NewClient(c.Host, port);
        io->IPVersion = c.Version;
        io->URIToCheck = c.URIToCheck;
        // The capture closes after the first record, so the handshake fails.
        EXPECT_THROW(io->Open(), ENetException);
        // The capture prints one line per connection, which keeps its output in step with the
        // cases. Reading it also confirms that a ClientHello was sent before Open failed.
        EXPECT_EQ(capture.ReadLine(), c.ServerName);
    }
}

TEST_F(SSLIOHandlerThreadTest, ClientShowsItsCertificateToAVerifyingSServer) {
    // The capital -Verify makes the client certificate mandatory; with the lower-case option
    // s_server would ask for one but accept a client without it.
    TSServer server(*GFiles, {"-Verify", "1", "-CAfile", F("ca.pem"), "-verify_return_error", "-www"});
    TOwned<TNetSSLIOHandlerSocketOpenSSL> io = NewClient("localhost", server.Port);
    io->SSLOptions()->CertFile = F("client.pem");
    io->SSLOptions()->KeyFile = F("client.key");
    io->SSLOptions()->RootCertFile = F("ca.pem");
    io->SSLOptions()->VerifyMode = SSLVerifyBit(sslvrfPeer);
    // The same version is set for both clients, so that the missing certificate is the difference
    // that matters between them.
    io->SSLOptions()->SetSSLVersions(SSLVersionBit(sslvTLSv1_2));
    io->Open();
    io->WriteLn("GET / HTTP/1.0\r");
    io->WriteLn("\r");
    EXPECT_EQ(io->ReadLn(), "HTTP/1.0 200 ok");
    io->Close();
    // The name comes from s_server's own log, so it is the certificate the server received and not
    // merely the one configured here.
    EXPECT_NE(server.Output().find("depth=0 CN = client"), std::string::npos) << server.Output();

    // Without one, s_server refuses the handshake (TLS 1.2 fails inside it).
    TOwned<TNetSSLIOHandlerSocketOpenSSL> bare = NewClient("localhost", server.Port);
    bare->SSLOptions()->SetSSLVersions(SSLVersionBit(sslvTLSv1_2));
    EXPECT_THROW(bare->Open(), ENetOSSLConnectError);
    // A failed handshake must also give up the TCP connection, leaving the object without an open
    // socket.
    EXPECT_FALSE(bare->BindingAllocated());
}

TEST_F(SSLIOHandlerThreadTest, CloneResumesTheSessionOfItsOriginal) {
    for (TNetSSLVersion version : {sslvTLSv1_2, sslvTLSv1_3}) {
        SCOPED_TRACE(static_cast<int>(version));
        // Each version gets a fresh server, so a session from the previous round can't be the one
        // resumed.
        TSServer server(*GFiles, {"-www"});
        TOwned<TNetSSLIOHandlerSocketOpenSSL> first = NewClient("localhost", server.Port);
        first->SSLOptions()->SetSSLVersions(SSLVersionBit(version));
        first->SSLOptions()->RootCertFile = F("ca.pem");
        first->SSLOptions()->VerifyMode = SSLVerifyBit(sslvrfPeer);
        first->Open();
        first->WriteLn("GET / HTTP/1.0\r");
        first->WriteLn("\r");
        // TLS 1.3 tickets arrive with the first read.
        EXPECT_EQ(first->ReadLn(), "HTTP/1.0 200 ok");
        // The first connection must be a full handshake; otherwise the reuse seen on the clone
        // would prove nothing.
        EXPECT_EQ(SSL_session_reused(first->SSLSocket()->SSLHandle()), 0);

        // The clone is taken only after a read. Under TLS 1.3 a session can be resumed only once
        // its ticket has been received, so an earlier clone could have nothing to offer.
        TOwned<TNetSSLIOHandlerSocketBase> clone(first->Clone());
        auto* second = dynamic_cast<TNetSSLIOHandlerSocketOpenSSL*>(clone.get());
        ASSERT_NE(second, nullptr);
        // The options come along with the clone, while the test sets host, port, timeout and
        // pass-through again before opening it.
        EXPECT_EQ(second->SSLOptions()->RootCertFile, F("ca.pem"));
        second->SetHost("localhost");
        second->SetPort(server.Port);
        second->ReadTimeout = 20000;
        second->SetPassThrough(false);
        second->Open();
        EXPECT_EQ(SSL_session_reused(second->SSLSocket()->SSLHandle()), 1);
        second->WriteLn("GET / HTTP/1.0\r");
        second->WriteLn("\r");
        // The page is read until the server closes. s_server writes "Reused, " on it for a resumed
        // session, which confirms the result from the other side.
        std::string page = second->AllData();
        EXPECT_NE(page.find("Reused, "), std::string::npos) << page;
        // The original goes first: the clone keeps working on its own.
        first.reset();
        // Close still uses the clone's TLS state, so it would fail here if that state had been
        // freed together with the original.
        EXPECT_NO_THROW(second->Close());
    }
}

TEST_F(SSLIOHandlerThreadTest, SNIHostThroughASocksProxyIsTheDestination) {
    testing::TTempFolder dir;
    testing::TProxyPeer socks = testing::StartMicrosocks(dir);
    TSServer server(*GFiles,
                    {"-servername", "localhost", "-cert2", F("server.pem"), "-key2", F("server.key"), "-www"},
                    "sni");
    // Host and port name the destination even though the TCP connection goes to the proxy. The
    // proxy's address is given only to the proxy object below.
    TOwned<TNetSSLIOHandlerSocketOpenSSL> io = NewClient("localhost", server.Port);
    auto* proxy = dynamic_cast<TNetSocksInfo*>(io->TransparentProxy());
    ASSERT_NE(proxy, nullptr);
    // Were this address used as the server name, no name would be sent at all, since it is an IP
    // literal, and the second certificate wouldn't be chosen.
    proxy->Host = "127.0.0.1";
    proxy->Port = socks.Port;
    proxy->Version = svSocks5;
    // The certificate is checked against the destination's name as well.
    io->SSLOptions()->RootCertFile = F("ca.pem");
    io->SSLOptions()->VerifyMode = SSLVerifyBit(sslvrfPeer);
    io->Open();
    // The server's second certificate answers the name "localhost" only.
    EXPECT_EQ(PeerSubject(io.get()), "/CN=localhost/O=Ravelnet Tests");
    io->WriteLn("GET / HTTP/1.0\r");
    io->WriteLn("\r");
    EXPECT_EQ(io->ReadLn(), "HTTP/1.0 200 ok");
}

// ---- plain connections, readiness, volume and errors --------------------------------------------------

TEST_F(SSLIOHandlerThreadTest, PassThroughClientConnectsWithoutOpenSSL) {
    StartServer({}, false);
    // The library is unloaded and both names are then pointed at files that don't exist, so a
    // later attempt to load it has to fail. The true names are kept for restoring.
    UnloadOpenSSL();
    const std::string crypto = GOpenSSLCryptoLibName, ssl = GOpenSSLSSLLibName;
    GOpenSSLCryptoLibName = "libcrypto-not-here.so.3";
    GOpenSSLSSLLibName = "libssl-not-here.so.3";
    {
        TOwned<TNetSSLIOHandlerSocketOpenSSL> io(New<TNetSSLIOHandlerSocketOpenSSL>(nullptr));
        io->SetHost("127.0.0.1");
        io->SetPort(Port());
        io->ReadTimeout = 20000;
        EXPECT_NO_THROW(io->Open());
        io->WriteLn("clear");
        // The line isn't "hello", so the server keeps the connection open for the next step.
        EXPECT_EQ(io->ReadLn(), "echo clear");
        // Asking for TLS now cannot be met, and says so.
        EXPECT_THROW(io->SetPassThrough(false), ENetOSSLCouldNotLoadSSLLibrary);
        // The failed switch leaves the transport as it was, still in plain mode, instead of half
        // changed.
        EXPECT_TRUE(io->PassThrough());
        TOwned<TNetSSLIOHandlerSocketOpenSSL> tls(New<TNetSSLIOHandlerSocketOpenSSL>(nullptr));
        tls->SetHost("127.0.0.1");
        tls->SetPort(Port());
        // Asking for TLS before there is a connection raises nothing yet; the missing library is
        // reported by Open.
        tls->SetPassThrough(false);
        EXPECT_THROW(tls->Open(), ENetOSSLCouldNotLoadSSLLibrary);
    }
    // Both names are global, so they are put back for the tests that follow. The clients above are
    // already destroyed by the end of their block.
    GOpenSSLCryptoLibName = crypto;
    GOpenSSLSSLLibName = ssl;
    ASSERT_TRUE(LoadOpenSSL());
}

TEST_F(SSLIOHandlerThreadTest, ReadableWhileOpenSSLHoldsDecryptedBytes) {
    StartServer({}, true, [](TNetContext* AContext) {
        TNetIOHandler* io = AContext->Connection()->IOHandler();
        io->ReadLn();
        // 4000 bytes fit into a single TLS record, which holds up to 16384. The ReadLn after it
        // keeps the connection open and silent until the client has finished its checks.
        io->Write(std::string(4000, 'x'));
        io->ReadLn();
    });
    TOwned<TNetSSLIOHandlerSocketOpenSSL> io = NewClient("localhost", Port());
    // TLS 1.2: no tickets follow the handshake, so the record is all that travels.
    io->SSLOptions()->SetSSLVersions(SSLVersionBit(sslvTLSv1_2));
    io->Open();
    // Limits one read to 100 bytes, so 3900 of the 4000 stay behind in OpenSSL after the record
    // has been decrypted.
    io->RecvBufferSize = 100;
    io->WriteLn("go");
    EXPECT_EQ(io->ReadFromSource(true, 10000, true), 100);
    // The rest of the record has left the socket: only OpenSSL holds it.
    EXPECT_GT(SSL_pending(io->SSLSocket()->SSLHandle()), 0);
    // Asking the socket alone would answer no here, and a caller waiting for data would stall with
    // 3900 bytes ready. Readable must count what OpenSSL holds, even with a timeout of zero.
    EXPECT_TRUE(io->Readable(0));
    TNetBytes rest;
    // Takes the 100 bytes already in the input buffer together with the 3900 from OpenSSL.
    io->ReadBytes(rest, 4000, false);
    EXPECT_EQ(rest, TNetBytes(4000, 'x'));
    EXPECT_EQ(SSL_pending(io->SSLSocket()->SSLHandle()), 0);
    EXPECT_TRUE(io->InputBufferIsEmpty());
    // A closed connection would count as readable too, so this relies on the server still waiting
    // in its second ReadLn. The next line releases it.
    EXPECT_FALSE(io->Readable(50));
    io->WriteLn("done");
}

// Blocks of a 4-byte size and that many bytes, echoed back.
void BlockEcho(TNetContext* AContext) {
    TNetIOHandler* io = AContext->Connection()->IOHandler();
    // One call serves one block; the server calls the handler again for the next. The block is
    // read completely before anything is written, so a client may send all of it before it starts
    // to read.
    const int32_t size = io->ReadInt32();
    TNetBytes data;
    io->ReadBytes(data, size, false);
    io->Write(data);
}

TEST_F(SSLIOHandlerThreadTest, TwoConnectionsShareOneThreadForMegabytesBothWays) {
    StartServer({}, true, BlockEcho);
    TOwned<TNetSSLIOHandlerSocketOpenSSL> a = NewClient("localhost", Port());
    TOwned<TNetSSLIOHandlerSocketOpenSSL> b = NewClient("localhost", Port());
    a->Open();
    b->Open();
    // Equals 192 full TLS records of 16384 bytes plus 17 more, so the block doesn't end on a
    // record boundary.
    constexpr int kBlock = 3 * 1024 * 1024 + 17;
    for (int round = 0; round < 2; ++round) {
        TNetBytes blockA(kBlock), blockB(kBlock);
        for (int i = 0; i < kBlock; ++i) {
            // The patterns differ by connection and round, so mixed-up data can't pass. At i = 100
            // in round 1, A has 701, cut to 189, and B has 1306, cut to 26.
            blockA[i] = static_cast<uint8_t>(i * 7 + round);
            blockB[i] = static_cast<uint8_t>(i * 13 + 5 + round);
        }
        // Each write is read back in turn on the same thread, the two sessions interleaved.
        a->Write(static_cast<int32_t>(kBlock));
        a->Write(blockA);
        // The cast selects the 4-byte form of Write, matching the ReadInt32 in BlockEcho.
        b->Write(static_cast<int32_t>(kBlock));
        b->Write(blockB);
        TNetBytes backA, backB;
        // B is read first although A was written first, so A's echo has to wait without disturbing
        // the other session.
        b->ReadBytes(backB, kBlock, false);
        a->ReadBytes(backA, kBlock, false);
        EXPECT_TRUE(backA == blockA);
        EXPECT_TRUE(backB == blockB);
    }
}

// A TLS server that answers one line, then resets the connection without a close-notify.
const char* kResetPeerScript = R"PY(
import socket, ssl, struct, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1])
c, _ = s.accept()
t = ctx.wrap_socket(c, server_side=True)
t.recv(100)
t.sendall(b"first\r\n")
sys.stdin.readline()
t.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
t.close()
print("reset")
sys.stdin.read()
)PY";

TEST_F(SSLIOHandlerThreadTest, ResetDuringTLSIsASocketError) {
    testing::TPythonPeer peer(kResetPeerScript, {F("server.pem"), F("server.key")});
    const int port = peer.ReadPort();
    TOwned<TNetSSLIOHandlerSocketOpenSSL> io = NewClient("localhost", static_cast<uint16_t>(port));
    io->Open();
    io->WriteLn("hi");
    EXPECT_EQ(io->ReadLn(), "first");
    // The peer holds back its reset until this line arrives, so "first" is read from a healthy
    // connection. Its answer "reset" comes after the close, so the next read meets a connection
    // that is already gone.
    peer.WriteLine("go");
    EXPECT_EQ(peer.ReadLine(), "reset");
    try {
        io->ReadLn();
        ADD_FAILURE() << "no error";
    } catch (const ENetSocketError& e) {
        EXPECT_EQ(e.LastError, 10054);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a socket error: " << e.what();
    }
}

// TLS 1.3 clients that reset the connection right after their handshake, before the server has read their
// Finished message: the server's first read answers with its tickets into a reset socket.
const char* kHandshakeAndResetScript = R"PY(
import socket, ssl, struct, sys
port = int(sys.argv[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
for i in range(int(sys.argv[2])):
    t = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
    t.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    t.close()
print("done")
)PY";

TEST_F(SSLIOHandlerThreadTest, ClientsResettingAfterTheirHandshakeDoNotStopTheServer) {
    // Members are borrowed again because connection threads may still run when the test body ends.
    // Here FSubjects collects error texts.
    std::mutex& lock = FLock;
    std::vector<std::string>& errors = FSubjects;
    StartServer({}, true, [&](TNetContext* AContext) {
        TNetIOHandler* io = AContext->Connection()->IOHandler();
        try {
            // Wait a little, so that the reset has arrived when the server first reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::string line = io->ReadLn();
            io->WriteLn("echo " + line);
            AContext->Connection()->Disconnect();
        } catch (const std::exception& e) {
            std::lock_guard guard(lock);
            // The text is copied before the exception is passed on. Rethrowing leaves the server
            // to end the connection in its usual way, which is the path under test.
            errors.push_back(e.what());
            throw;
        }
    });
    testing::TPythonPeer peer(kHandshakeAndResetScript, {std::to_string(Port()), "20"});
    EXPECT_EQ(peer.ReadLine(), "done");
    // At least one connection must have met an error before the server is tried again, or the last
    // check could pass without a reset ever having been noticed.
    EXPECT_TRUE(testing::WaitUntil([&] {
        std::lock_guard guard(lock);
        return !errors.empty();
    }));
    // Still serving.
    std::string out = SClient("-tls1_3");
    EXPECT_NE(out.find("echo hello"), std::string::npos) << out;
}

TEST_F(SSLIOHandlerThreadTest, ProviderRegistryHoldsOpenSSL) {
    TNetSSLRegistry* registry = GSSLRegistry();
    ASSERT_NE(registry, nullptr);
    // Counting the matches, instead of stopping at the first, also catches a provider that was
    // registered twice.
    int found = 0;
    for (int i = 0; i < registry->Count(); ++i) {
        TNetSSLRegEntry* entry = registry->Items(i);
        if (entry->ProductName != "OpenSSL") continue;
        ++found;
        EXPECT_EQ(entry->ClientClass, IOHandlerClassOf<TNetSSLIOHandlerSocketOpenSSL>());
        // Objects are created through the registered classes, as a user of the registry would do
        // it, and the casts confirm that they are the OpenSSL transports.
        TOwned<TNetServerIOHandlerSSLBase> server(entry->ServerClass->Create(nullptr));
        EXPECT_NE(dynamic_cast<TNetServerIOHandlerSSLOpenSSL*>(server.get()), nullptr);
        TOwned<TNetIOHandler> client(entry->ClientClass->Create(nullptr));
        EXPECT_NE(dynamic_cast<TNetSSLIOHandlerSocketOpenSSL*>(client.get()), nullptr);
    }
    EXPECT_EQ(found, 1);
}

} // namespace
} // namespace jov
