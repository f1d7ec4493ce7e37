#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "jovNetSSLOpenSSLContext.h"

namespace jov {
namespace {

// ---- Keys and certificates, made by the openssl command once per run ----------------------------------

std::string GDir;

int RunOpenSSL(const std::string& cmd) {
    return std::system(("cd " + GDir + " && timeout 60 " + cmd + " >/dev/null 2>&1").c_str());
}

std::string Path(const std::string& name) {
    return GDir + "/" + name;
}

void RemoveFiles() {
    if (!GDir.empty()) std::system(("rm -rf " + GDir).c_str());
}

// Made on first use only, so the other tests of this program do not pay for them.
bool MakeFiles() {
    if (!GDir.empty()) return true;
    char tmpl[] = "/tmp/tlsctxXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    GDir = tmpl;
    std::atexit(RemoveFiles);
    std::ofstream(Path("ext.cnf")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const char* steps[] = {
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=TestCA -days 2 "
        "-keyout ca.key -out ca.crt",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key",
        "openssl req -new -key server.key -subj /CN=localhost -out server.csr",
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile "
        "ext.cnf "
        "-out server.crt",
        "openssl pkey -in server.key -aes256 -passout pass:s3cret -out server.enc.key",
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -days "
        "2 "
        "-addext subjectAltName=DNS:localhost -keyout self.key -out self.crt",
        "openssl pkcs12 -export -in server.crt -inkey server.key -certfile ca.crt -passout pass:p12pass "
        "-out server.PFX",
        "sh -c 'cat server.crt ca.crt > chain.crt'",
        "openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem",
    };
    for (const char* step : steps)
        if (RunOpenSSL(step) != 0) {
            ADD_FAILURE() << step;
            return false;
        }
    return true;
}

// ---- Loopback transport and openssl peers -----------------------------------------------------------

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    close(fd);
    return -1;
}

// An openssl command run for one test: bounded by timeout(1) and killed when the object goes.
class TPeer {
public:
    TPeer(const std::string& args, const std::string& input = "") {
        FOut = Path("peer" + std::to_string(++FCount) + ".out");
        std::string in = "/dev/null";
        if (!input.empty()) {
            in = FOut + ".in";
            std::ofstream(in) << input;
        }
        FPid = fork();
        if (FPid == 0) {
            setpgid(0, 0);
            int o = open(FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int i = open(in.c_str(), O_RDONLY);
            dup2(i, 0);
            dup2(o, 1);
            dup2(o, 2);
            chdir(GDir.c_str());
            execl("/bin/sh", "sh", "-c", ("exec timeout 20 openssl " + args).c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~TPeer() {
        if (FPid > 0) {
            kill(-FPid, SIGKILL);
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
    }
    // Waits up to 10 s for the peer to end by itself; True when it did.
    bool Wait() {
        for (int i = 0; i < 200; ++i) {
            if (waitpid(FPid, nullptr, WNOHANG) == FPid) {
                FPid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string Output() const {
        std::ifstream f(FOut);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    pid_t FPid = -1;
    std::string FOut;
    static inline int FCount = 0;
};

// An openssl s_server on a free port, connected to once it listens.
struct TServerPeer {
    int Port = FreePort();
    TPeer Peer;
    explicit TServerPeer(const std::string& args)
        : Peer("s_server -accept 127.0.0.1:" + std::to_string(Port) + " -naccept 1 " + args) {}
    int Connect() {
        for (int i = 0; i < 200; ++i) {
            int fd = ConnectTo(Port);
            if (fd >= 0) return fd;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
};

struct TFd {
    int Fd;
    ~TFd() {
        if (Fd >= 0) close(Fd);
    }
};

// A loopback listener on a free port for openssl s_client to reach.
struct TListener {
    TFd Fd{socket(AF_INET, SOCK_STREAM, 0)};
    int Port = 0;
    TListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(Fd.Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(Fd.Fd, reinterpret_cast<sockaddr*>(&a), &len);
        listen(Fd.Fd, 1);
        Port = ntohs(a.sin_port);
    }
    int Accept() {
        pollfd p{Fd.Fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return -1;
        return accept(Fd.Fd, nullptr, nullptr);
    }
};

// The owner that the callbacks reach: answers the password and records what it was asked.
class THelper : public TObject, public INetSSLOpenSSLCallbackHelper {
public:
    std::string Password;
    int PasswordCalls = 0;
    int VerifyCalls = 0;
    std::vector<std::string> Status;
    std::string GetPassword(bool) override {
        ++PasswordCalls;
        return Password;
    }
    void StatusInfo(const SSL*, int, int, const std::string& AText) override { Status.push_back(AText); }
    bool VerifyPeer(X509*, bool AOk, int, int32_t) override {
        ++VerifyCalls;
        return AOk;
    }
    TObject* GetIOHandlerSelf() override { return nullptr; }
};

std::unique_ptr<TNetSSLContext> ClientContext(TNetSSLVersions versions) {
    auto ctx = std::make_unique<TNetSSLContext>();
    TNetSSLOptions o;
    o.SetSSLVersions(versions);
    ctx->Method = o.Method();
    ctx->SSLVersions = o.SSLVersions();
    return ctx;
}

std::string Reply(TNetSSLSocket& s, size_t want) {
    std::string got;
    while (got.size() < want) {
        TNetBytes buf(256);
        int n = s.Recv(buf);
        if (n <= 0) break;
        got.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
    }
    return got;
}

class TLSContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(MakeFiles());
        OpenSSLAPIVersion = 1;
        ASSERT_TRUE(LoadOpenSSL());
    }
    void TearDown() override { OpenSSLAPIVersion = 0; }
};

} // namespace

// ---- Options ----------------------------------------------------------------------------------------

TEST(TLSOptions, MethodAndVersionSetters) {
    const TNetSSLVersions all = SSLAllVersionsButSSLv23;
    struct Case {
        TNetSSLVersions In;
        TNetSSLVersion Method;
        TNetSSLVersions Out;
    } cases[] = {
        {SSLVersionBit(sslvTLSv1_2), sslvTLSv1_2, SSLVersionBit(sslvTLSv1_2)},
        {SSLVersionBit(sslvSSLv23), sslvSSLv23, all},
        {SSLVersionBit(sslvTLSv1_2) | SSLVersionBit(sslvTLSv1_3), sslvSSLv23,
         SSLVersionBit(sslvTLSv1_2) | SSLVersionBit(sslvTLSv1_3)},
        {SSLVersionBit(sslvSSLv23) | SSLVersionBit(sslvTLSv1_3), sslvSSLv23, SSLVersionBit(sslvTLSv1_3)},
        {0, sslvSSLv23, 0},
    };
    for (const auto& c : cases) {
        TNetSSLOptions o;
        o.SetSSLVersions(c.In);
        EXPECT_EQ(o.Method(), c.Method) << int(c.In);
        EXPECT_EQ(o.SSLVersions(), c.Out) << int(c.In);
    }
    TNetSSLOptions o;
    o.SetMethod(sslvSSLv23);
    EXPECT_EQ(o.SSLVersions(), all);
    o.SetMethod(sslvTLSv1_1);
    EXPECT_EQ(o.SSLVersions(), SSLVersionBit(sslvTLSv1_1));

    TNetSSLOptions src, dst;
    src.CertFile = "c.pem";
    src.KeyFile = "k.pem";
    src.SetSSLVersions(SSLVersionBit(sslvTLSv1_2) | SSLVersionBit(sslvTLSv1_3));
    src.Mode = sslmServer;
    src.VerifyMode = SSLVerifyBit(sslvrfPeer);
    src.VerifyDepth = 3;
    src.CipherList = "HIGH";
    dst.Assign(&src);
    EXPECT_EQ(dst.CertFile, "c.pem");
    EXPECT_EQ(dst.KeyFile, "k.pem");
    EXPECT_EQ(dst.Method(), sslvSSLv23);
    EXPECT_EQ(dst.SSLVersions(), src.SSLVersions());
    EXPECT_EQ(dst.Mode, sslmServer);
    EXPECT_EQ(dst.VerifyMode, SSLVerifyBit(sslvrfPeer));
    EXPECT_EQ(dst.VerifyDepth, 3);
    EXPECT_EQ(dst.CipherList, "HIGH");
}

TEST(TLSOptions, ALPNWireListSkipsEmptyEntries) {
    TStringList list;
    list.Add("h2");
    list.Add("");
    list.Add("http/1.1");
    TNetBytes wire = TNetSSLContext::BuildALPNList(&list);
    const std::string expected = std::string("\x02h2\x08http/1.1", 12);
    EXPECT_EQ(std::string(wire.begin(), wire.end()), expected);
    auto back = TNetSSLContext::ParseALPNList(wire.data(), wire.size());
    EXPECT_EQ(back, (std::vector<std::string>{"h2", "http/1.1"}));
    // A truncated entry ends the list instead of reading past it.
    const uint8_t bad[] = {2, 'h', '2', 9, 'x'};
    EXPECT_EQ(TNetSSLContext::ParseALPNList(bad, sizeof(bad)), (std::vector<std::string>{"h2"}));
}

// ---- Context set-up ---------------------------------------------------------------------------------

TEST_F(TLSContextTest, VersionRangeOfTheContext) {
    struct Case {
        TNetSSLVersions Versions;
        long Min;
    } cases[] = {
        {SSLVersionBit(sslvTLSv1_2), 0x0303},
        {SSLVersionBit(sslvTLSv1) | SSLVersionBit(sslvTLSv1_2), 0x0303},
        {SSLVersionBit(sslvTLSv1_3), 0x0303},
        {SSLVersionBit(sslvTLSv1), 0x0303}, // raised: OpenSSL 3 refuses TLS 1.0 anyway
    };
    for (const auto& c : cases) {
        auto ctx = ClientContext(c.Versions);
        ctx->InitContext(sslCtxClient);
        EXPECT_EQ(SSL_CTX_ctrl(ctx->Context(), 130, 0, nullptr), c.Min) << int(c.Versions);
        EXPECT_EQ(SSL_CTX_ctrl(ctx->Context(), 131, 0, nullptr), 0x0304) << int(c.Versions);
        EXPECT_EQ(ctx->Mode, sslmClient);
    }
}

TEST_F(TLSContextTest, KeysCertificatesAndTheirFailures) {
    THelper helper;
    auto server = [&](const std::string& cert, const std::string& key, const std::string& password) {
        auto ctx = std::make_unique<TNetSSLContext>();
        ctx->Parent = &helper;
        helper.Password = password;
        ctx->CertFile = cert.empty() ? "" : Path(cert);
        ctx->KeyFile = key.empty() ? "" : Path(key);
        ctx->InitContext(sslCtxServer);
        return ctx;
    };
    EXPECT_NO_THROW(server("server.crt", "server.key", ""));
    helper.PasswordCalls = 0;
    EXPECT_NO_THROW(server("chain.crt", "server.enc.key", "s3cret"));
    EXPECT_GE(helper.PasswordCalls, 1);
    // PKCS#12 for both, found by its extension whatever its case.
    EXPECT_NO_THROW(server("server.PFX", "server.PFX", "p12pass"));
    try {
        server("server.crt", "server.enc.key", "wrong");
        FAIL() << "a wrong password loaded the key";
    } catch (const ENetOSSLLoadingKeyError& e) {
        EXPECT_EQ(std::string(e.Message()).rfind("Could not load key, check password.", 0), 0u)
            << e.Message();
    }
    EXPECT_THROW(server("server.PFX", "server.PFX", "wrong"), ENetOSSLLoadingCertError);
    EXPECT_THROW(server("missing.crt", "", ""), ENetOSSLLoadingCertError);
    // A key that does not belong to the certificate.
    EXPECT_THROW(server("server.crt", "self.key", ""), ENetOSSLLoadingKeyError);

    auto ctx = std::make_unique<TNetSSLContext>();
    ctx->DHParamsFile = Path("dh.pem");
    EXPECT_NO_THROW(ctx->InitContext(sslCtxServer));
    ctx->DHParamsFile = Path("server.crt");
    EXPECT_THROW(ctx->InitContext(sslCtxServer), ENetOSSLLoadingDHParamsError);
    ctx->DHParamsFile.clear();
    ctx->RootCertFile = Path("server.key");
    EXPECT_THROW(ctx->InitContext(sslCtxServer), ENetOSSLLoadingRootCertError);
    ctx->RootCertFile.clear();
    ctx->CipherList = "NO-SUCH-CIPHER";
    EXPECT_THROW(ctx->InitContext(sslCtxServer), ENetOSSLSettingCipherError);
}

TEST_F(TLSContextTest, ServerSendsEachRootSubjectOnceAsClientCA) {
    std::ofstream(Path("roots.crt")) << [] {
        std::ifstream a(Path("ca.crt")), b(Path("self.crt"));
        std::stringstream s, t;
        s << a.rdbuf();
        t << b.rdbuf();
        return s.str() + t.str() + s.str();
    }();
    TNetSSLContext ctx;
    ctx.RootCertFile = Path("roots.crt");
    ctx.CertFile = Path("server.crt");
    ctx.KeyFile = Path("server.key");
    ctx.VerifyMode = SSLVerifyBit(sslvrfPeer);
    ctx.InitContext(sslCtxServer);
    TListener listener;
    TPeer client("s_client -tls1_2 -connect 127.0.0.1:" + std::to_string(listener.Port), "x\n");
    TFd conn{listener.Accept()};
    ASSERT_GE(conn.Fd, 0) << client.Output();
    TNetSSLSocket s;
    s.SSLContext = &ctx;
    s.ReadTimeout = 10000;
    ASSERT_NO_THROW(s.Accept(conn.Fd)) << client.Output();
    EXPECT_EQ(Reply(s, 2), "x\n");
    client.Wait();
    std::string out = client.Output();
    size_t at = out.find("Acceptable client certificate CA names");
    ASSERT_NE(at, std::string::npos) << out;
    std::string names = out.substr(at, out.find("Requested Signature", at) - at);
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t i = names.find(what); i != std::string::npos; i = names.find(what, i + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("CN=TestCA") + count("CN = TestCA"), 1u) << names;
    EXPECT_EQ(count("CN=localhost") + count("CN = localhost"), 1u) << names;
}

// ---- Handshakes against openssl ---------------------------------------------------------------------

TEST_F(TLSContextTest, ClientAgainstOpenSSLServer) {
    struct Case {
        TNetSSLVersions Versions;
        const char* ServerFlag;
        const char* Expected;
    } cases[] = {
        {SSLVersionBit(sslvTLSv1_2), "", "TLSv1.2"},
        {SSLVersionBit(sslvTLSv1_3), "", "TLSv1.3"},
        {SSLVersionBit(sslvTLSv1_2) | SSLVersionBit(sslvTLSv1_3), "-tls1_2", "TLSv1.2"},
        {SSLVersionBit(sslvTLSv1), "", "TLSv1.3"},
    };
    // Either API setting loads this platform's OpenSSL 3; the versions must hold under both.
    for (uint8_t api : {uint8_t(0), uint8_t(1)})
        for (const auto& c : cases) {
            OpenSSLAPIVersion = api;
            SCOPED_TRACE(std::string(c.Expected) + " api " + std::to_string(api));
            TServerPeer peer(std::string("-cert server.crt -key server.key -rev -alpn h2,http/1.1 ") +
                             c.ServerFlag);
            auto ctx = ClientContext(c.Versions);
            ctx->ALPNProtocols()->Add("x-none");
            ctx->ALPNProtocols()->Add("http/1.1");
            ctx->VerifyMode = SSLVerifyBit(sslvrfPeer);
            ctx->RootCertFile = Path("ca.crt");
            ctx->InitContext(sslCtxClient);
            TFd fd{peer.Connect()};
            ASSERT_GE(fd.Fd, 0);
            TNetSSLSocket s;
            s.SSLContext = ctx.get();
            s.HostName = "localhost";
            s.ReadTimeout = 10000;
            ASSERT_NO_THROW(s.Connect(fd.Fd)) << peer.Peer.Output();
            EXPECT_EQ(std::string(SSL_get_version(s.SSLHandle())), c.Expected);
            const unsigned char* alpn = nullptr;
            unsigned int alpnLen = 0;
            SSL_get0_alpn_selected(s.SSLHandle(), &alpn, &alpnLen);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpnLen), "http/1.1");
            EXPECT_FALSE(s.Cipher()->Name().empty());
            EXPECT_GT(s.Cipher()->Bits(), 0);
            EXPECT_NE(s.PeerCert(), nullptr);
            std::string text = "hello\n";
            TNetBytes out(text.begin(), text.end());
            EXPECT_EQ(s.Send(out, 0, static_cast<int32_t>(out.size())), 6);
            EXPECT_EQ(Reply(s, 6), "olleh\n");
        }
}

TEST_F(TLSContextTest, VerificationRefusesUntrustedOrMisnamedPeers) {
    struct Case {
        const char* Cert;
        const char* Key;
        const char* Host;
        bool Accepted;
        bool WithOwner;
    } cases[] = {
        {"server.crt", "server.key", "localhost", true, true},
        {"self.crt", "self.key", "localhost", false, true},         // self-signed, not in the roots
        {"server.crt", "server.key", "wrong.example", false, true}, // trusted, but issued for another name
        {"server.crt", "server.key", "localhost", true, false},
        {"self.crt", "self.key", "localhost", false, false},
        {"server.crt", "server.key", "wrong.example", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Cert) + " " + c.Host + (c.WithOwner ? " owner" : ""));
        TServerPeer peer(std::string("-rev -cert ") + c.Cert + " -key " + c.Key);
        THelper helper;
        auto ctx = ClientContext(SSLVersionBit(sslvTLSv1_2) | SSLVersionBit(sslvTLSv1_3));
        ctx->VerifyMode = SSLVerifyBit(sslvrfPeer);
        ctx->VerifyOn = true;
        ctx->Parent = &helper;
        ctx->RootCertFile = Path("ca.crt");
        ctx->InitContext(sslCtxClient);
        TFd fd{peer.Connect()};
        ASSERT_GE(fd.Fd, 0);
        // With and without an owner that is asked about each certificate.
        TNetSSLSocket s(c.WithOwner ? &helper : nullptr);
        s.SSLContext = ctx.get();
        s.HostName = c.Host;
        if (c.Accepted) {
            EXPECT_NO_THROW(s.Connect(fd.Fd));
            if (c.WithOwner) {
                EXPECT_GE(helper.VerifyCalls, 2); // the root and the server certificate
            }
        } else {
            EXPECT_THROW(s.Connect(fd.Fd), ENetOSSLConnectError);
        }
    }
}

TEST_F(TLSContextTest, ServerAcceptsOpenSSLClient) {
    struct Case {
        const char* ClientFlag;
        const char* Expected;
    } cases[] = {{"-tls1_2", "TLSv1.2"}, {"-tls1_3", "TLSv1.3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        THelper helper;
        helper.Password = "s3cret";
        TNetSSLContext ctx;
        ctx.Parent = &helper;
        ctx.Method = sslvSSLv23;
        ctx.SSLVersions = SSLVersionBit(sslvTLSv1_2) | SSLVersionBit(sslvTLSv1_3);
        ctx.CertFile = Path("server.crt");
        ctx.KeyFile = Path("server.enc.key");
        ctx.InitContext(sslCtxServer);

        int listener = socket(AF_INET, SOCK_STREAM, 0);
        TFd listenFd{listener};
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        ASSERT_EQ(listen(listener, 1), 0);
        TPeer client(std::string("s_client -connect 127.0.0.1:") + std::to_string(ntohs(a.sin_port)) + " " +
                         c.ClientFlag +
                         " -alpn spdy/1,h2 -servername localhost -CAfile ca.crt -verify_return_error",
                     "ping\n");
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << client.Output();
        TFd conn{accept(listener, nullptr, nullptr)};
        ASSERT_GE(conn.Fd, 0);

        TNetSSLSocket s;
        s.SSLContext = &ctx;
        s.ReadTimeout = 10000;
        std::vector<std::string> offered;
        s.OnALPNSelect = [&](TObject*, const std::vector<std::string>& protocols, std::string& chosen) {
            offered = protocols;
            chosen = "h2";
        };
        ASSERT_NO_THROW(s.Accept(conn.Fd)) << client.Output();
        EXPECT_EQ(std::string(SSL_get_version(s.SSLHandle())), c.Expected);
        EXPECT_EQ(offered, (std::vector<std::string>{"spdy/1", "h2"}));
        EXPECT_EQ(s.ALPNProtocol, "h2");
        EXPECT_EQ(Reply(s, 5), "ping\n");
        client.Wait();
        EXPECT_NE(client.Output().find("ALPN protocol: h2"), std::string::npos) << client.Output();
    }
}

TEST_F(TLSContextTest, ALPNWithoutAnswerIsNotAcknowledged) {
    TNetSSLContext ctx;
    ctx.CertFile = Path("server.crt");
    ctx.KeyFile = Path("server.key");
    ctx.InitContext(sslCtxServer);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    TFd listenFd{listener};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(listen(listener, 1), 0);
    TPeer client(
        std::string("s_client -connect 127.0.0.1:") + std::to_string(ntohs(a.sin_port)) + " -alpn h2", "x\n");
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    TFd conn{accept(listener, nullptr, nullptr)};
    TNetSSLSocket s;
    s.SSLContext = &ctx;
    s.ReadTimeout = 10000;
    s.OnALPNSelect = [](TObject*, const std::vector<std::string>&, std::string& chosen) { chosen.clear(); };
    ASSERT_NO_THROW(s.Accept(conn.Fd));
    EXPECT_EQ(s.ALPNProtocol, "");
    EXPECT_EQ(Reply(s, 2), "x\n");
    client.Wait();
    EXPECT_NE(client.Output().find("No ALPN negotiated"), std::string::npos) << client.Output();
}

TEST_F(TLSContextTest, OverlongPasswordIsCutToTheBuffer) {
    // The loader's buffer holds 128 bytes with the last one zero: 127 characters of the password count.
    const std::string password127(127, 'p');
    ASSERT_EQ(RunOpenSSL("openssl pkcs12 -export -in server.crt -inkey server.key -passout pass:" +
                         password127 + " -out long.p12"),
              0);
    THelper helper;
    helper.Password = password127 + std::string(73, 'q');
    TNetSSLContext ctx;
    ctx.Parent = &helper;
    ctx.CertFile = Path("long.p12");
    ctx.KeyFile = Path("long.p12");
    EXPECT_NO_THROW(ctx.InitContext(sslCtxServer));
    helper.Password = std::string(126, 'p');
    EXPECT_THROW(ctx.InitContext(sslCtxServer), ENetOSSLLoadingCertError);
}

TEST_F(TLSContextTest, StateTexts) {
    TNetSSLContext ctx;
    ctx.InitContext(sslCtxClient);
    SSL* ssl = SSL_new(ctx.Context());
    ASSERT_NE(ssl, nullptr);
    struct Case {
        int Where, Ret;
        const char* Label;
    } cases[] = {
        {0x0010, 0, "Handshake Start"},      {0x0020, 0, "Handshake Done"},
        {0x1001, 1, "Connect Loop"},         {0x1002, 1, "Connect Exit"},
        {0x1002, 0, "Connect Failed"},       {0x1002, -1, "Connect Error"},
        {0x2001, 1, "Accept Loop"},          {0x2002, 1, "Accept Exit"},
        {0x2002, 0, "Accept Failed"},        {0x2002, -1, "Accept Error"},
        {0x4004, 0x228, "fatal Read Alert"}, {0x4008, 0x12A, "warning Write Alert"},
        {0x4000, 0x228, "fatal Alert"},      {0x7777, 0, ""},
    };
    for (const auto& c : cases) {
        std::string label, text;
        DescribeSSLState(ssl, c.Where, c.Ret, label, text);
        EXPECT_EQ(label, c.Label) << c.Where;
        EXPECT_EQ(text.empty(), c.Where == 0x7777) << c.Where;
    }
    std::string label, text;
    DescribeSSLState(ssl, 0x4004, 0x228, label, text);
    EXPECT_EQ(text, "handshake failure");
    SSL_free(ssl);
}

// ---- Memory-buffer mode -----------------------------------------------------------------------------

TEST_F(TLSContextTest, AsynchronousSessionWorksOverMemoryBuffers) {
    TNetSSLContext serverCtx;
    serverCtx.CertFile = Path("server.crt");
    serverCtx.KeyFile = Path("server.key");
    serverCtx.StatusInfoOn = true;
    serverCtx.InitContext(sslCtxServer);
    THelper helper;
    auto clientCtx = ClientContext(SSLVersionBit(sslvTLSv1_2) | SSLVersionBit(sslvTLSv1_3));
    clientCtx->InitContext(sslCtxClient);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TFd serverFd{pair[0]}, clientFd{pair[1]};
    TNetSSLSocket client;
    client.SSLContext = clientCtx.get();
    client.ReadTimeout = 10000;
    std::thread connector([&] { client.Connect(clientFd.Fd); });
    TNetSSLSocket server(&helper);
    server.SSLContext = &serverCtx;
    server.Asynchronous = true;
    server.Accept(serverFd.Fd);
    connector.join();
    ASSERT_FALSE(helper.Status.empty());
    EXPECT_EQ(helper.Status.back().rfind("SSL status: \"", 0), 0u) << helper.Status.back();
    EXPECT_EQ(
        server.CipherDescription().rfind("Cipher: name = " + server.Cipher()->Name() + "; description = ", 0),
        0u);

    // Client to server: the wire bytes are handed in, split inside a record.
    std::string ping = "ping over memory";
    TNetBytes out(ping.begin(), ping.end());
    ASSERT_EQ(client.Send(out, 0, static_cast<int32_t>(out.size())), static_cast<int32_t>(ping.size()));
    TNetBytes wire;
    for (;;) {
        pollfd p{serverFd.Fd, POLLIN, 0};
        if (poll(&p, 1, 300) != 1) break;
        uint8_t buf[4096];
        ssize_t n = recv(serverFd.Fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        wire.insert(wire.end(), buf, buf + n);
    }
    ASSERT_GT(wire.size(), 10u);
    TNetBytes part(wire.begin(), wire.end() - 5);
    EXPECT_EQ(server.Recv(part), 0);
    EXPECT_TRUE(part.empty());
    TNetBytes rest(wire.end() - 5, wire.end());
    ASSERT_EQ(server.Recv(rest), static_cast<int32_t>(ping.size()));
    EXPECT_EQ(std::string(rest.begin(), rest.end()), ping);

    // Server to client: the encrypted bytes come out through the event.
    TNetBytes sent;
    server.OnSSLAsyncSend = [&](TObject*, const TNetBytes& bytes) {
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    };
    std::string pong = "pong";
    TNetBytes pongBytes(pong.begin(), pong.end());
    EXPECT_EQ(server.Send(pongBytes, 0, 4), 4);
    ASSERT_GT(sent.size(), 4u);
    ASSERT_EQ(send(serverFd.Fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(Reply(client, 4), "pong");
}

TEST_F(TLSContextTest, WritingToAClosedPeerFailsWithoutSignal) {
    TNetSSLContext serverCtx;
    serverCtx.CertFile = Path("server.crt");
    serverCtx.KeyFile = Path("server.key");
    serverCtx.InitContext(sslCtxServer);
    auto clientCtx = ClientContext(SSLVersionBit(sslvTLSv1_3));
    clientCtx->InitContext(sslCtxClient);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TFd clientFd{pair[1]};
    auto client = std::make_unique<TNetSSLSocket>();
    client->SSLContext = clientCtx.get();
    {
        TFd serverFd{pair[0]};
        TNetSSLSocket server;
        server.SSLContext = &serverCtx;
        std::thread connector([&] { client->Connect(clientFd.Fd); });
        server.Accept(serverFd.Fd);
        connector.join();
    }
    // The default action of SIGPIPE would end the test program here.
    TNetBytes data(100000, 'x');
    int32_t result = 1;
    for (int i = 0; i < 5 && result > 0; ++i)
        result = client->Send(data, 0, static_cast<int32_t>(data.size()));
    EXPECT_LE(result, 0);
    client.reset();
}

TEST_F(TLSContextTest, BlockingReadTimesOut) {
    TServerPeer peer("-rev -cert server.crt -key server.key");
    auto ctx = ClientContext(SSLVersionBit(sslvTLSv1_3));
    ctx->InitContext(sslCtxClient);
    TFd fd{peer.Connect()};
    ASSERT_GE(fd.Fd, 0);
    TNetSSLSocket s;
    s.SSLContext = ctx.get();
    s.ReadTimeout = 300;
    ASSERT_NO_THROW(s.Connect(fd.Fd));
    TNetBytes buf(64);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Recv(buf), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace jov
