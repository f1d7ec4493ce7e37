// The HTTP client against nginx (static files, HEAD), through tinyproxy (absolute URIs, 407, CONNECT)
// and over TLS to openssl s_server, directly and through the tunnel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "NetProxyPeers.h"
#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "NetTLSTestSupport.h"
#include "Streams.h"
#include "jovNetHTTP.h"
#include "jovNetSSLOpenSSL.h"

namespace jov::testing {
namespace {

bool Has(const std::string& AText, const std::string& APart) {
    return AText.find(APart) != std::string::npos;
}

// The read timeout turns a peer that stops answering into a failed test instead of a run that
// hangs.
TOwned<TNetHTTP> NewClient() {
    TOwned<TNetHTTP> http = MakeOwned<TNetHTTP>();
    http->SetReadTimeout(20000);
    return http;
}

// nginx as an ordinary user from a temporary prefix, serving www/ of it.
struct TNginx {
    // The steps depend on each other: the port and the folder go into the configuration, the
    // configuration and the www files must exist before nginx starts, and the constructor returns
    // once the port accepts connections, so a test can send its first request at once.
    TNginx() {
        // The same number goes into the listen line below and into URL(), so it has to be chosen
        // before either is used.
        Port = FreeTCPPort();
        ::mkdir(Dir.File("www").c_str(), 0700);
        Dir.Write("www/hello.txt", "hello from nginx\n");
        // 3 MiB plus 17 bytes, 3145745 in all, is not a multiple of any usual block size, so the
        // last read of the body is a partial one.
        std::string data(3 * 1024 * 1024 + 17, '\0');
        // 7 is odd, so the pattern runs through all 256 byte values before it repeats; byte 37,
        // for example, is 259 & 0xFF = 3. The download test computes the same formula, so the two
        // must change together.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>((i * 7) & 0xFF);
        Dir.Write("www/data.bin", data);
        const std::string p = Dir.Path();
        // With daemon and master_process off, nginx stays one foreground process, the very one
        // that TServerProcess started. The pid file, logs and temp paths all point into the folder
        // because an ordinary user may not write to the built-in locations.
        Dir.Write("nginx.conf", "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + p +
                                    "/nginx.pid;\nerror_log " + p +
                                    "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                                    "  access_log off;\n  client_body_temp_path " +
                                    p + "/body;\n  proxy_temp_path " + p + "/proxy;\n  fastcgi_temp_path " +
                                    p + "/fastcgi;\n  uwsgi_temp_path " + p + "/uwsgi;\n  scgi_temp_path " +
                                    p + "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(Port) +
                                    ";\n    root " + p + "/www;\n  }\n}\n");
        // The error log is also given with -e, because nginx opens a log before it has read the
        // configuration that names one.
        Process = std::make_unique<TServerProcess>(std::vector<std::string>{"/usr/sbin/nginx", "-p", p, "-e",
                                                                            Dir.File("error.log"), "-c",
                                                                            Dir.File("nginx.conf")},
                                                   Dir.File("nginx.out"));
        WaitAccepting("127.0.0.1", Port, "nginx");
    }
    std::string URL(const std::string& APath) const {
        return "http://127.0.0.1:" + std::to_string(Port) + APath;
    }

    // Members are destroyed in reverse order, so Process goes before the folder that holds its
    // configuration, logs and served files.
    TTempFolder Dir;
    uint16_t Port = 0;
    std::unique_ptr<TServerProcess> Process;
};

// nginx and the TLS files are made once and shared by all tests of the suite. Both pointers are
// valid between SetUpTestSuite and TearDownTestSuite, so F(), VerifyingIO() and the URLs can be
// used inside tests but not in static initialisers.
class HTTPClientPeersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        GNginx = new TNginx();
        GFiles = new TTLSFiles();
    }
    static void TearDownTestSuite() {
        delete GNginx;
        delete GFiles;
        GNginx = nullptr;
        GFiles = nullptr;
    }
    static std::string F(const std::string& AName) { return GFiles->File(AName); }
    // A TLS transport that checks the server against the suite's CA.
    static TNetSSLIOHandlerSocketOpenSSL* VerifyingIO(TNetHTTP* AHTTP) {
        auto* io = New<TNetSSLIOHandlerSocketOpenSSL>(AHTTP);
        io->SSLOptions()->RootCertFile = F("ca.pem");
        // This makes the handshake check the server's certificate against ca.pem. The test with
        // the certificate that does not verify rests on it.
        io->SSLOptions()->VerifyMode = SSLVerifyBit(sslvrfPeer);
        AHTTP->SetIOHandler(io);
        // Tests that use this helper create their client without NewClient(), so the read timeout
        // is set here.
        AHTTP->SetReadTimeout(20000);
        return io;
    }
    static TNginx* GNginx;
    static TTLSFiles* GFiles;
};
TNginx* HTTPClientPeersTest::GNginx = nullptr;
TTLSFiles* HTTPClientPeersTest::GFiles = nullptr;

TEST_F(HTTPClientPeersTest, StaticGetsAndHeadFromNginxOnOneConnection) {
    TOwned<TNetHTTP> http = NewClient();
    EXPECT_EQ(http->Get(GNginx->URL("/hello.txt")), "hello from nginx\n");
    http->Head(GNginx->URL("/data.bin"));
    EXPECT_EQ(http->ResponseCode(), 200);
    // The HEAD answer announces 3145745 bytes that do not follow. A client that waited for them
    // would hang here or swallow the start of the next answer.
    EXPECT_EQ(http->Response()->ContentLength(), 3 * 1024 * 1024 + 17);
    EXPECT_TRUE(http->Connected());
    // The HEAD left nothing behind on the connection: the next answer is whole and its own.
    TMemoryStream data;
    http->Get(GNginx->URL("/data.bin"), &data);
    ASSERT_EQ(data.Size(), 3 * 1024 * 1024 + 17);
    const auto* bytes = static_cast<const uint8_t*>(data.Memory());
    int wrong = 0;
    // Mismatches are counted and checked once, so a damaged body gives one failure with a number
    // instead of up to three million.
    for (int64_t i = 0; i < data.Size(); ++i)
        wrong += bytes[i] != static_cast<uint8_t>((i * 7) & 0xFF);
    EXPECT_EQ(wrong, 0);
    try {
        http->Get(GNginx->URL("/missing"));
        ADD_FAILURE() << "no exception";
    } catch (const ENetHTTPProtocolException& e) {
        // ErrorCode carries the status, while ErrorMessage carries the body, here the error page
        // of nginx with its own "404 Not Found" text.
        EXPECT_EQ(e.ErrorCode, 404);
        EXPECT_TRUE(Has(e.ErrorMessage, "404 Not Found")) << e.ErrorMessage;
    }
    // Works after the exception only if the body of the 404 was read or its connection dropped;
    // otherwise the rest of that page would be taken for the head of this answer.
    EXPECT_EQ(http->Get(GNginx->URL("/hello.txt")), "hello from nginx\n");
}

TEST_F(HTTPClientPeersTest, GetsAnAbsoluteURIThroughTinyproxy) {
    TTempFolder dir;
    TProxyPeer proxy = StartTinyproxy(dir);
    TOwned<TNetHTTP> http = NewClient();
    http->ProxyParams()->SetProxyServer("127.0.0.1");
    http->ProxyParams()->SetProxyPort(proxy.Port);
    EXPECT_EQ(http->Get(GNginx->URL("/hello.txt")), "hello from nginx\n");
    // For plain http the proxy gets the ordinary request, without a tunnel. The target on the
    // request line is then the whole URL and not just the path, which the next check confirms.
    EXPECT_EQ(http->Request()->UseProxy, ctProxy);
    EXPECT_EQ(http->Request()->URL, GNginx->URL("/hello.txt"));
    // The proxy adds the Via header, so its presence proves that the answer did not come straight
    // from nginx.
    EXPECT_TRUE(Has(http->Response()->RawHeaders().Values("Via"), "tinyproxy"))
        << http->Response()->RawHeaders().Text();
    // The client is connected to the proxy, so its port is the proxy's, although the URL names the
    // port of nginx.
    EXPECT_EQ(http->Port(), proxy.Port);
}

TEST_F(HTTPClientPeersTest, AnswersTheProxysBasicChallenge) {
    TTempFolder dir;
    TProxyPeer proxy = StartTinyproxy(dir, "puser", "ppass");
    TOwned<TNetHTTP> http = NewClient();
    http->ProxyParams()->SetProxyServer("127.0.0.1");
    http->ProxyParams()->SetProxyPort(proxy.Port);
    // This client has neither credentials nor hoInProcessAuth, so the 407 reaches the caller as an
    // exception.
    try {
        http->Get(GNginx->URL("/hello.txt"));
        ADD_FAILURE() << "no exception";
    } catch (const ENetHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode, 407);
    }
    // A new client: tinyproxy answers the empty credentials the first one kept with a 401.
    for (bool tunnel : {false, true}) {
        SCOPED_TRACE(tunnel ? "CONNECT" : "absolute URI");
        TOwned<TNetHTTP> authed = NewClient();
        authed->ProxyParams()->SetProxyServer("127.0.0.1");
        authed->ProxyParams()->SetProxyPort(proxy.Port);
        // Lets one Get() take the 407, add the credentials and send the request again, so the
        // caller sees just the final answer.
        authed->HTTPOptions.Include(hoInProcessAuth);
        // Opens a CONNECT tunnel for a plain http URL too, so in this pass the challenge comes in
        // answer to the CONNECT and not to the GET.
        if (tunnel) authed->HTTPOptions.Include(hoNonSSLProxyUseConnectVerb);
        authed->ProxyParams()->ProxyUsername = "puser";
        authed->ProxyParams()->ProxyPassword = "ppass";
        EXPECT_EQ(authed->Get(GNginx->URL("/hello.txt")), "hello from nginx\n");
        // One refusal and one repeat: the credentials were accepted the first time they were sent.
        EXPECT_EQ(authed->AuthProxyRetries(), 1);
    }
}

TEST_F(HTTPClientPeersTest, HttpsDirectlyAndThroughTheTunnel) {
    TTempFolder dir;
    TProxyPeer proxy = StartTinyproxy(dir);
    for (bool tunnel : {false, true}) {
        SCOPED_TRACE(tunnel ? "through tinyproxy" : "direct");
        // With -www, openssl s_server answers a GET with a status page about itself, which is
        // where the text "s_server" comes from.
        TSServer server(*GFiles, {"-www"});
        TOwned<TNetHTTP> http = MakeOwned<TNetHTTP>();
        VerifyingIO(http.get());
        if (tunnel) {
            http->ProxyParams()->SetProxyServer("127.0.0.1");
            http->ProxyParams()->SetProxyPort(proxy.Port);
        }
        const std::string text = http->Get("https://localhost:" + std::to_string(server.Port) + "/");
        EXPECT_EQ(http->ResponseCode(), 200);
        EXPECT_TRUE(Has(text, "s_server")) << text;
        EXPECT_EQ(http->Request()->UseProxy, tunnel ? ctSSLProxy : ctSSL);
        // Host names the origin server in both passes; the proxy's address must not show up in it.
        EXPECT_EQ(http->Request()->Host, "localhost:" + std::to_string(server.Port));
    }
}

TEST_F(HTTPClientPeersTest, HttpsWithoutATransportMakesATLSOne) {
    // The client gets no CA file, so what is tested is that the exchange works and which kind of
    // transport was made, not the certificate.
    TSServer server(*GFiles, {"-www"});
    TOwned<TNetHTTP> http = NewClient();
    const std::string text = http->Get("https://localhost:" + std::to_string(server.Port) + "/");
    EXPECT_TRUE(Has(text, "s_server")) << text;
    EXPECT_NE(dynamic_cast<TNetSSLIOHandlerSocketBase*>(http->IOHandler()), nullptr);
}

TEST_F(HTTPClientPeersTest, ACertificateThatDoesNotVerifyFailsTheRequest) {
    // The server differs from those above only in the third argument; with it the check that
    // VerifyingIO() switches on must fail.
    TSServer server(*GFiles, {"-www"}, "stranger");
    TOwned<TNetHTTP> http = MakeOwned<TNetHTTP>();
    VerifyingIO(http.get());
    EXPECT_ANY_THROW(http->Get("https://localhost:" + std::to_string(server.Port) + "/"));
    // A connection left open after the failed handshake could be picked up by a later request.
    EXPECT_FALSE(http->Connected());
}

// A proxy that answers CONNECT with its argument (hex) and then reports what else it was sent.
constexpr const char* RefusingProxy = R"PY(
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1])
c, _ = s.accept()
f = c.makefile("rb")
while f.readline().strip(): pass
c.sendall(bytes.fromhex(sys.argv[1]))
c.settimeout(1.0)
extra = b""
try:
    while True:
        d = c.recv(65536)
        if not d: break
        extra += d
except Exception:
    pass
print("extra", len(extra))
)PY";

TEST_F(HTTPClientPeersTest, AnHttpsRequestIsNotSentWithoutItsTunnel) {
    // Code 0 stands for a reply without any HTTP status, which ends in a plain ENetException; the
    // 403 ends in the protocol exception with its code.
    struct Case {
        std::string Reply, Message;
        int Code;
    };
    const Case cases[] = {
        {"\r\n", RSHTTPTunnelNoStatus, 0},
        // Even when the caller asked for no protocol exceptions.
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno", "HTTP/1.1 403 Forbidden", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Reply);
        // The reply goes over as hex so that its line breaks survive the command line unchanged.
        // The script serves one connection and ends, so each case needs a peer of its own.
        TPythonPeer peer(RefusingProxy, {Hex(c.Reply)});
        const int port = peer.ReadPort();
        TOwned<TNetHTTP> http = MakeOwned<TNetHTTP>();
        VerifyingIO(http.get());
        http->HTTPOptions.Include(hoNoProtocolErrorException);
        http->ProxyParams()->SetProxyServer("127.0.0.1");
        http->ProxyParams()->SetProxyPort(port);
        // Credentials that would go out with the request if it were sent; they would then show up
        // in the peer's count of extra bytes.
        http->Request()->Username = "user";
        http->Request()->Password = "secret";
        http->Request()->BasicAuthentication = true;
        try {
            // Port 1 is just a name inside the CONNECT: the script opens no connection to it.
            http->Get("https://localhost:1/secret");
            ADD_FAILURE() << "no exception";
        } catch (const ENetHTTPProtocolException& e) {
            EXPECT_EQ(e.ErrorCode, c.Code);
            EXPECT_EQ(e.Message(), c.Message);
        } catch (const ENetException& e) {
            // Only the reply without a status may end here; a 403 that arrived as this type would
            // fail the comparison with 0.
            EXPECT_EQ(c.Code, 0);
            EXPECT_EQ(e.Message(), c.Message);
        }
        // The peer prints its count when the connection ends or when a second passes without data,
        // so the line read next covers whatever was sent after the CONNECT.
        EXPECT_FALSE(http->Connected());
        // Nothing after the CONNECT reached the proxy: no request, no credentials in clear text.
        EXPECT_EQ(peer.ReadLine(), "extra 0");
    }
}

} // namespace
} // namespace jov::testing
