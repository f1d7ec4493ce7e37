// The HTTP server on the TLS server transport, against curl: which port speaks TLS, that a TLS port never
// answers in the clear, and that the connection tells the server it is secure.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HTTPServerTestSupport.h"
#include "NetTLSTestSupport.h"
#include "jovNetSSLOpenSSL.h"

namespace jov {
namespace {

using testing::RunShell;

// Runs an HTTP server with one TLS port and one plain port and drives it with the curl command
// line. The certificate files are made once and shared by the tests, while each test gets its own
// server, TLS handler and ports. The request handler either echoes the posted body or answers with
// the word "secure" or "plain" and the path, so a test can read from the reply how the server saw
// the connection.
class HTTPServerTLSThreadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GFiles = new testing::TTLSFiles(); }
    static void TearDownTestSuite() {
        delete GFiles;
        GFiles = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(LoadOpenSSL());
        FTLS.reset(New<TNetServerIOHandlerSSLOpenSSL>(nullptr));
        FTLS->SSLOptions()->CertFile = GFiles->File("server.pem");
        FTLS->SSLOptions()->KeyFile = GFiles->File("server-enc.key");
        FTLS->SSLOptions()->SetSSLVersions(SSLVersionBit(sslvTLSv1_2) | SSLVersionBit(sslvTLSv1_3));
        // The private key file is encrypted, so loading it depends on this callback supplying the
        // password.
        FTLS->OnGetPassword = [](std::string& APassword) { APassword = GFiles->KeyPassword; };
        FServer = std::make_unique<testing::THTTPTestServer>();
        // Two bindings: the first speaks TLS, the second plain text.
        FServer->Server->Bindings()->Items(0)->Port = FTLSPort = testing::FreeTCPPort();
        TNetSocketHandle* plain = FServer->Server->Bindings()->Add();
        plain->IP = "127.0.0.1";
        plain->Port = FPlainPort = testing::FreeTCPPort();
        FServer->Server->SetIOHandler(FTLS.get());
        // TLS is chosen per port: both bindings share one IO handler, and only a connection on
        // FTLSPort is told to use it.
        FServer->Server->OnQuerySSLPort = [this](uint16_t APort, bool& VUseSSL) {
            VUseSSL = APort == FTLSPort;
        };
        FServer->Server->SetSessionState(true);
        // Sessions start without any handler code, which is what puts a Set-Cookie line in the
        // replies the cookie test reads.
        FServer->Server->AutoStartSession = true;
        FServer->Server->SessionTimeOut = 60000;
        FServer->Server->KeepAlive = true;
        TNetCustomHTTPServer* server = FServer->Server.get();
        FServer->Handler = [server](TNetContext* C, TNetHTTPRequestInfo* Rq, TNetHTTPResponseInfo* Rs) {
            // A prefix match, so /echo1 and /echo2 both land here.
            if (Rq->Document.rfind("/echo", 0) == 0) {
                auto* echo = new TMemoryStream();
                if (TStream* s = Rq->PostStream()) {
                    s->SetPosition(0);
                    echo->CopyFrom(s, 0);
                    // Copying leaves the position at the end, so it is rewound for the body to be
                    // sent from its first byte.
                    echo->SetPosition(0);
                }
                Rs->SetContentStream(echo);
                return;
            }
            const bool secure = server->IsSecureConnection(C->Connection());
            Rs->ContentText = std::string(secure ? "secure " : "plain ") + Rq->Document;
        };
        FServer->Start();
    }
    void TearDown() override {
        // The server is stopped and destroyed before FTLS, because it holds only a raw pointer to
        // that handler.
        FServer->Server->SetActive(false);
        FServer.reset();
        FTLS.reset();
    }

    std::string Curl(const std::string& AArgs, int* AExit = nullptr) {
        // AArgs goes to the shell as it stands. A later --max-time in it overrides the 20 seconds,
        // since curl takes the last one given.
        return RunShell("curl -sS --max-time 20 " + AArgs, AExit);
    }
    std::string TLSURL(const std::string& APath) const {
        // The host is a name, not an address, because with --cacert curl also checks it against
        // the certificate.
        return "https://localhost:" + std::to_string(FTLSPort) + APath;
    }
    std::string PlainURL(const std::string& APath) const {
        return "http://127.0.0.1:" + std::to_string(FPlainPort) + APath;
    }

    static testing::TTLSFiles* GFiles;
    TOwned<TNetServerIOHandlerSSLOpenSSL> FTLS;
    std::unique_ptr<testing::THTTPTestServer> FServer;
    uint16_t FTLSPort = 0, FPlainPort = 0;
};
testing::TTLSFiles* HTTPServerTLSThreadTest::GFiles = nullptr;

TEST_F(HTTPServerTLSThreadTest, OnlyTheTLSPortSpeaksTLS) {
    int rc = 0;
    EXPECT_EQ(Curl("-k " + TLSURL("/a"), &rc), "secure /a");
    EXPECT_EQ(Curl("--cacert " + GFiles->File("ca.pem") + " " + TLSURL("/b"), &rc), "secure /b");
    // The two options set the lowest and highest version, so this request can only use TLS 1.2.
    EXPECT_EQ(Curl("--tlsv1.2 --tls-max 1.2 --cacert " + GFiles->File("ca.pem") + " " + TLSURL("/c"), &rc),
              "secure /c");
    EXPECT_EQ(Curl(PlainURL("/d"), &rc), "plain /d");
    // The wrong way round: neither port answers.
    std::string out = Curl("http://127.0.0.1:" + std::to_string(FTLSPort) + "/e", &rc);
    EXPECT_NE(rc, 0) << out;
    EXPECT_EQ(out.find("plain"), std::string::npos) << out;
    // The plain port may keep waiting for a request line after a TLS hello, so the wait is cut to
    // 3 seconds.
    out = Curl("--max-time 3 -k https://localhost:" + std::to_string(FPlainPort) + "/f", &rc);
    EXPECT_NE(rc, 0) << out;
    // Without the CA, curl refuses the certificate.
    out = Curl(TLSURL("/g"), &rc);
    EXPECT_NE(rc, 0) << out;
}

TEST_F(HTTPServerTLSThreadTest, SessionCookieIsSecureOnlyOverTLS) {
    std::string secure = Curl("-k -i " + TLSURL("/s"));
    std::string plain = Curl("-i " + PlainURL("/p"));
    auto cookieLine = [](const std::string& AHead) {
        size_t at = AHead.find("Set-Cookie:");
        std::string line =
            at == std::string::npos ? std::string() : AHead.substr(at, AHead.find('\n', at) - at);
        // Only the cookie line is lowercased, so the attribute matches in either case.
        for (char& c : line)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return line;
    };
    ASSERT_FALSE(cookieLine(secure).empty()) << secure;
    // Without this, a missing cookie would pass the check below that "; secure" is absent.
    ASSERT_FALSE(cookieLine(plain).empty()) << plain;
    EXPECT_NE(cookieLine(secure).find("; secure"), std::string::npos) << secure;
    EXPECT_EQ(cookieLine(plain).find("; secure"), std::string::npos) << plain;
}

TEST_F(HTTPServerTLSThreadTest, KeepAliveAndLargeBodiesOverTLS) {
    // Two requests on one connection (curl sends the one body to each URL), megabytes each way.
    const std::string body = GFiles->File("body.bin");
    RunShell("head -c 3000000 /dev/urandom > " + body);
    std::string out =
        RunShell("curl -sS -k --max-time 60 -H \"Content-Type: application/octet-stream\" --data-binary @" +
                 body + " -o " + body + ".1 " + TLSURL("/echo1") + " -o " + body + ".2 " + TLSURL("/echo2") +
                 " -w \"%{num_connects} \" && cmp " + body + " " + body + ".1 && cmp " + body + " " + body +
                 ".2 && echo same");
    EXPECT_NE(out.find("same"), std::string::npos) << out;
    // num_connects is printed per transfer: 1 for the first URL, then 0 because the second reused
    // the connection.
    EXPECT_NE(out.find("1 0 "), std::string::npos) << out;
}

} // namespace
} // namespace jov
