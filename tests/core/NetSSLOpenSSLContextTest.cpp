/*
 * Exercises the TLS options, context and session classes against real OpenSSL, with the openssl
 * command or a second session of the same classes as the other end. Keys and certificates are
 * written once into GDir, and the peers, contexts and tests read them from there. A context takes
 * its files, versions and callbacks as fields, then InitContext turns them into an SSL_CTX; a
 * session is pointed at that context before Connect or Accept runs the handshake on a descriptor
 * the test owns. Contexts and descriptors must outlive the sessions using them, which the
 * declaration order in the tests and helper structs provides. OpenSSLAPIVersion is global, so the
 * fixture sets it before loading and resets it afterwards.
 */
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "jovNetSSLOpenSSLContext.h"
#include "jovNetWinsock2.h"

namespace jov {
namespace {

// ---- Keys and certificates, made by the openssl command once per run ----------------------------------

std::string GDir;

// Runs the command from inside GDir, so commands can name their files without a path. The result
// is zero only if both the cd and the command succeed within 60 seconds; the output is thrown
// away, so a caller can report no more than the command itself.
int RunOpenSSL(const std::string& cmd) {
    return std::system(("cd " + GDir + " && timeout 60 " + cmd + " >/dev/null 2>&1").c_str());
}

std::string Path(const std::string& name) {
    return GDir + "/" + name;
}

// Runs at program exit. The empty check covers a run that has no directory to remove.
void RemoveFiles() {
    if (!GDir.empty()) std::system(("rm -rf " + GDir).c_str());
}

// Made on first use only, so the other tests of this program do not pay for them.
bool MakeFiles() {
    // A filled GDir doubles as the mark that the files were already made, so later tests return
    // here at once.
    if (!GDir.empty()) return true;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tlsctxXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    // Has to be set before the steps run, because both Path and RunOpenSSL build on it.
    GDir = tmpl;
    // GDir was constructed before this registration, so the handler runs before the string is
    // destroyed and can still read it.
    std::atexit(RemoveFiles);
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the signing step reads it. These names are what the host name checks compare against:
    // localhost matches, wrong.example does not.
    std::ofstream(Path("ext.cnf")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    // The order matters: the CA signs the server request, and the encrypted key, the PKCS#12
    // bundle and the chain are made from the results. self.crt stands apart from that CA and
    // serves as the untrusted peer and as a second root subject. The cat step goes through sh -c
    // because timeout starts a program, and the quotes keep its redirection away from the one
    // RunOpenSSL appends.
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
    // Stops at the first failure, since later steps read the files of earlier ones, and reports
    // the command that failed.
    for (const char* step : steps)
        if (RunOpenSSL(step) != 0) {
            ADD_FAILURE() << step;
            return false;
        }
    return true;
}

// ---- Loopback transport and openssl peers -----------------------------------------------------------

int FreePort() {
    // The port in the zeroed address is 0, which asks the system to pick one; getsockname then
    // reads the choice back in network byte order.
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

// Makes one attempt. The caller owns the returned descriptor; a refused attempt closes its socket
// first, so TServerPeer::Connect can repeat the call many times without leaking descriptors.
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
    // The command's standard output and error go to a numbered file of its own, which Output
    // reads. Non-empty input is written to a file before the fork and becomes standard input, so
    // the peer sees end of file after it; without input, /dev/null gives end of file at once.
    TPeer(const std::string& args, const std::string& input = "") {
        FOut = Path("peer" + std::to_string(++FCount) + ".out");
        std::string in = "/dev/null";
        if (!input.empty()) {
            in = FOut + ".in";
            std::ofstream(in) << input;
        }
        FPid = fork();
        if (FPid == 0) {
            // A process group of its own lets the destructor reach timeout and the openssl process
            // under it with one signal.
            setpgid(0, 0);
            int o = open(FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int i = open(in.c_str(), O_RDONLY);
            dup2(i, 0);
            dup2(o, 1);
            dup2(o, 2);
            chdir(GDir.c_str());
            // The exec inside the shell command replaces the shell, so FPid is the timeout process
            // itself and waiting on it covers the whole command.
            execl("/bin/sh", "sh", "-c", ("exec timeout 20 openssl " + args).c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers inherited from the test
            // program, among them RemoveFiles, which would delete the directory still in use by
            // the parent.
            _exit(127);
        }
    }
    ~TPeer() {
        // Wait sets FPid to -1 once the process has been reaped. Without this check the kill calls
        // below would turn that -1 into process 1 and then into every process the user may signal.
        if (FPid > 0) {
            kill(-FPid, SIGKILL);
            // Covers the short time before the child has run setpgid, when the group does not
            // exist yet and the call above finds nothing.
            kill(FPid, SIGKILL);
            // Reaps the killed process so that it does not stay behind as a zombie.
            waitpid(FPid, nullptr, 0);
        }
    }
    // Waits up to 10 s for the peer to end by itself; True when it did.
    bool Wait() {
        for (int i = 0; i < 200; ++i) {
            if (waitpid(FPid, nullptr, WNOHANG) == FPid) {
                // After a successful waitpid the system may give the number to another process, so
                // the destructor must not signal it any more.
                FPid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Reads the file afresh on each call. While the peer is still running the text may be
    // incomplete, so tests that search it call Wait first.
    std::string Output() const {
        std::ifstream f(FOut);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    pid_t FPid = -1;
    std::string FOut;
    // Shared by all peers of the run, so each gets its own output file even when a test starts
    // several.
    static inline int FCount = 0;
};

// An openssl s_server on a free port, connected to once it listens.
struct TServerPeer {
    // Must stay declared before Peer: members are initialised in this order, and the command line
    // of Peer contains the port.
    int Port = FreePort();
    TPeer Peer;
    explicit TServerPeer(const std::string& args)
        : Peer("s_server -accept 127.0.0.1:" + std::to_string(Port) + " -naccept 1 " + args) {}
    int Connect() {
        // The server needs some time after the fork before it listens, so refused attempts are
        // repeated every 50 ms, 200 times, for about 10 s. Refused attempts do not use up the
        // single connection that -naccept 1 grants, but a successful one does, so the test has to
        // use the descriptor returned here.
        for (int i = 0; i < 200; ++i) {
            int fd = ConnectTo(Port);
            if (fd >= 0) return fd;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
};

// Owns one descriptor; -1 means there is nothing to close. Tests declare it before the session
// that uses it, so the session is destroyed while the descriptor is still open. A copy would close
// the same number twice.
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
    // The socket already listens when the constructor returns, so a client can be started with
    // Port before Accept is called; the system holds the connection until then.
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
    // Waits at most 10 s and returns -1 if no client came, so a client that fails to start ends in
    // a failed assertion and not in a hanging accept. The caller owns the result.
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
    // Called from inside InitContext when a key or bundle is encrypted, so Password must be set
    // before that call. The count lets a test prove that the callback was really asked.
    std::string GetPassword(bool) override {
        ++PasswordCalls;
        return Password;
    }
    void StatusInfo(const SSL*, int, int, const std::string& AText) override { Status.push_back(AText); }
    // Hands OpenSSL's own verdict back unchanged. An accepted or refused peer in a test therefore
    // reflects the real check, and the count shows that the owner was consulted.
    bool VerifyPeer(X509*, bool AOk, int, int32_t) override {
        ++VerifyCalls;
        return AOk;
    }
    TObject* GetIOHandlerSelf() override { return nullptr; }
};

// Routes the version set through TNetSSLOptions, which derives the method: one version gives that
// version's method, while TLS 1.2 with TLS 1.3 gives sslvSSLv23 and keeps both bits. The context
// comes back without an SSL_CTX; callers add their other fields and then call InitContext.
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
    // One Recv may deliver only part of the expected text, so reading goes on until enough has
    // arrived. Closing, an error or a time-out ends the loop early, and the short result then
    // fails the caller's comparison. The result can be longer than want, because a read is not
    // limited to the missing bytes.
    while (got.size() < want) {
        TNetBytes buf(256);
        int n = s.Recv(buf);
        if (n <= 0) break;
        got.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
    }
    return got;
}

// A server context and a client context for sessions connected to each other.
struct TContexts {
    // Needs the files from MakeFiles. The sessions of a TSessionPair keep pointers to these
    // contexts, so this object has to be declared before the pairs.
    TNetSSLContext Server;
    std::unique_ptr<TNetSSLContext> Client =
        ClientContext(SSLVersionBit(sslvTLSv1_2) | SSLVersionBit(sslvTLSv1_3));
    TContexts() {
        Server.CertFile = Path("server.crt");
        Server.KeyFile = Path("server.key");
        Server.InitContext(sslCtxServer);
        Client->InitContext(sslCtxClient);
    }
};

// A server and a client session over a socket pair, the handshake run on two threads. The sessions go
// before their descriptors are closed.
struct TSessionPair {
    TFd ServerFd{-1}, ClientFd{-1};
    std::unique_ptr<TNetSSLSocket> Server = std::make_unique<TNetSSLSocket>();
    std::unique_ptr<TNetSSLSocket> Client = std::make_unique<TNetSSLSocket>();
    bool Connected = false;
    // Both ends must move for a handshake to finish, so the client connects on a second thread
    // while this one blocks in Accept. Connected stays false if the socket pair or either side
    // fails, and tests assert on it before using the sessions.
    TSessionPair(TContexts& AContexts, bool AAsynchronousServer) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
        ServerFd.Fd = pair[0];
        ClientFd.Fd = pair[1];
        Server->SSLContext = &AContexts.Server;
        Server->Asynchronous = AAsynchronousServer;
        Client->SSLContext = AContexts.Client.get();
        bool clientDone = false;
        std::thread connector([&] {
            try {
                Client->Connect(ClientFd.Fd);
                clientDone = true;
            } catch (const std::exception& e) {
                // An exception leaving a thread function would terminate the program, so it is
                // recorded here as a test failure.
                ADD_FAILURE() << e.what();
            }
        });
        try {
            Server->Accept(ServerFd.Fd);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            // The client may still be waiting for handshake bytes that will not come. Shutting the
            // socket down ends that wait, so the join below can return.
            shutdown(ServerFd.Fd, SHUT_RDWR);
            connector.join();
            return;
        }
        connector.join();
        // clientDone is written by the other thread without a lock; the join above is what makes
        // reading it here well defined.
        Connected = clientDone;
    }
};

// Everything that arrives on the descriptor until it stays quiet for a moment.
TNetBytes ReadWire(int fd) {
    TNetBytes wire;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A stream has no message boundaries, so 300 ms without data is taken as the end of what
        // the peer sent.
        if (poll(&p, 1, 300) != 1) break;
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        wire.insert(wire.end(), buf, buf + n);
    }
    return wire;
}

class TLSContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion in SetUp makes gtest skip the test body, so no test runs without its
        // files or without the library.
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
    // One version bit gives that version as the method, and several give sslvSSLv23. The
    // sslvSSLv23 bit itself is not stored: alone it widens to all versions, and beside another it
    // is dropped, so sslvSSLv23 with TLS 1.3 leaves TLS 1.3. An empty set stays empty.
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

    // The two-version set is a telling case for Assign: its method is sslvSSLv23, and setting that
    // method alone yields all versions, as shown above. The comparison of the sets would notice a
    // copy that carried over only the method.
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
    // The wire form puts a length byte before each name: 2 and "h2", then 8 and "http/1.1", which
    // makes 1 + 2 + 1 + 8 = 12 bytes. The empty entry must leave no trace, since ALPN does not
    // allow empty names.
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
    // After "h2" the next length byte claims 9 bytes but one is left, so the parser keeps the
    // complete entry and drops the rest.
    EXPECT_EQ(TNetSSLContext::ParseALPNList(bad, sizeof(bad)), (std::vector<std::string>{"h2"}));
}

// ---- Context set-up ---------------------------------------------------------------------------------

TEST_F(TLSContextTest, VersionRangeOfTheContext) {
    // Four different sets expect the same two bounds, so the range alone does not settle the
    // version. The set with TLS 1.2 only has the same upper bound as the others, yet
    // ClientAgainstOpenSSLServer expects it to negotiate TLSv1.2.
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
    // Builds a fresh context per combination, so one failed load cannot influence the next. The
    // password goes into the helper before InitContext, which is when it is asked for. Empty names
    // stay empty, because Path would turn them into the directory itself.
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
    // Reset so that the count checked below belongs to the encrypted key alone.
    helper.PasswordCalls = 0;
    EXPECT_NO_THROW(server("chain.crt", "server.enc.key", "s3cret"));
    EXPECT_GE(helper.PasswordCalls, 1);
    // PKCS#12 for both, found by its extension whatever its case.
    EXPECT_NO_THROW(server("server.PFX", "server.PFX", "p12pass"));
    // Written out instead of EXPECT_THROW because the message matters too. rfind with position 0
    // tests for a prefix, so details may follow the fixed text.
    try {
        server("server.crt", "server.enc.key", "wrong");
        FAIL() << "a wrong password loaded the key";
    } catch (const ENetOSSLLoadingKeyError& e) {
        EXPECT_EQ(std::string(e.Message()).rfind("Could not load key, check password.", 0), 0u)
            << e.Message();
    }
    // The certificate is read first, so a wrong bundle password surfaces as a certificate error
    // even though the key comes from the same file.
    EXPECT_THROW(server("server.PFX", "server.PFX", "wrong"), ENetOSSLLoadingCertError);
    EXPECT_THROW(server("missing.crt", "", ""), ENetOSSLLoadingCertError);
    // A key that does not belong to the certificate.
    EXPECT_THROW(server("server.crt", "self.key", ""), ENetOSSLLoadingKeyError);

    // One context is initialised again and again here, also after a failure. Each field is cleared
    // before the next is tried, so the expected exception can come only from the setting under
    // test. The wrong files are valid PEM with the wrong content: a certificate in place of DH
    // parameters, a private key in place of a root certificate.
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
    // The file holds the test CA, the self-signed certificate and the test CA again, so one
    // subject appears twice and the other once.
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
    // The client has no certificate to offer, yet the session works: sslvrfPeer on its own
    // requests one without insisting on it.
    EXPECT_EQ(Reply(s, 2), "x\n");
    // The client's input has ended after the one line, so it exits by itself, and its output file
    // is then complete.
    client.Wait();
    std::string out = client.Output();
    size_t at = out.find("Acceptable client certificate CA names");
    ASSERT_NE(at, std::string::npos) << out;
    // Cuts the output down to the list of CA names, since the same subjects are also printed for
    // the server's own certificate. If the closing text is missing, substr simply runs to the end.
    std::string names = out.substr(at, out.find("Requested Signature", at) - at);
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t i = names.find(what); i != std::string::npos; i = names.find(what, i + 1))
            ++n;
        return n;
    };
    // Builds of openssl differ in whether they print spaces around the equals sign. The two counts
    // are added, so the subject must appear exactly once in either spelling.
    EXPECT_EQ(count("CN=TestCA") + count("CN = TestCA"), 1u) << names;
    EXPECT_EQ(count("CN=localhost") + count("CN = localhost"), 1u) << names;
}

// ---- Handshakes against openssl ---------------------------------------------------------------------

TEST_F(TLSContextTest, ClientAgainstOpenSSLServer) {
    // The server flag narrows the third case: both sides could do more, but -tls1_2 leaves one
    // version in common. The last case asks for TLS 1.0 alone and still ends at TLSv1.3.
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
            // With -rev the server sends each line back reversed and keeps the newline at the end,
            // so "hello\n" returns as "olleh\n". That proves data flows both ways through the
            // session.
            TServerPeer peer(std::string("-cert server.crt -key server.key -rev -alpn h2,http/1.1 ") +
                             c.ServerFlag);
            auto ctx = ClientContext(c.Versions);
            // The server does not know this first name, so a result of http/1.1 shows that the
            // later entry reached it as well.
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
            // The selected name is not zero-terminated, so the string is built from the pointer
            // and the length.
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
        // Created anew for every case, so VerifyCalls starts at zero.
        THelper helper;
        auto ctx = ClientContext(SSLVersionBit(sslvTLSv1_2) | SSLVersionBit(sslvTLSv1_3));
        ctx->VerifyMode = SSLVerifyBit(sslvrfPeer);
        ctx->VerifyOn = true;
        // The context has the helper in all cases; what varies is whether the session has an
        // owner. Refusal must not depend on that owner being present.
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
            // The helper returns the verdict it is given, so a self-signed or misnamed certificate
            // has to fail the handshake with this exception, with or without an owner.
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
        // The socket is already listening, so the client cannot arrive too early. It checks the
        // server against the test CA, and -verify_return_error makes it abort if that check fails,
        // so a successful Accept and the received line also vouch for the certificate that was
        // sent.
        TPeer client(std::string("s_client -connect 127.0.0.1:") + std::to_string(ntohs(a.sin_port)) + " " +
                         c.ClientFlag +
                         " -alpn spdy/1,h2 -servername localhost -CAfile ca.crt -verify_return_error",
                     "ping\n");
        // A client that failed to start ends the test after 10 s with its output, where a bare
        // accept would block for good.
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << client.Output();
        TFd conn{accept(listener, nullptr, nullptr)};
        ASSERT_GE(conn.Fd, 0);

        TNetSSLSocket s;
        s.SSLContext = &ctx;
        s.ReadTimeout = 10000;
        std::vector<std::string> offered;
        // The callback sees the names in the client's order. Picking the second one shows that the
        // answer comes from the callback and not from the first offer.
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
    // An empty answer means that no offered protocol is accepted. The handshake must still
    // succeed, with ALPNProtocol empty and data flowing as usual.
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
    // 127 + 73 = 200 characters are offered, and the first 127 are exactly the bundle's password,
    // so the load succeeds after the cut.
    helper.Password = password127 + std::string(73, 'q');
    TNetSSLContext ctx;
    ctx.Parent = &helper;
    ctx.CertFile = Path("long.p12");
    ctx.KeyFile = Path("long.p12");
    EXPECT_NO_THROW(ctx.InitContext(sslCtxServer));
    // One character short of the real password must fail, which shows that the success above came
    // from the cut and not from a loose comparison.
    helper.Password = std::string(126, 'p');
    EXPECT_THROW(ctx.InitContext(sslCtxServer), ENetOSSLLoadingCertError);
}

TEST_F(TLSContextTest, StateTexts) {
    TNetSSLContext ctx;
    ctx.InitContext(sslCtxClient);
    // A session without a descriptor is enough, because the texts depend on the session object and
    // the numbers passed in.
    SSL* ssl = SSL_new(ctx.Context());
    ASSERT_NE(ssl, nullptr);
    // Where selects the side and the kind of event, and Ret refines it. For an exit, 1 reads as
    // Exit, 0 as Failed and -1 as Error. For an alert, the high byte of Ret is the level and the
    // low byte the description: 0x228 splits into 2 and 0x28, which is fatal and "handshake
    // failure", while 0x12A starts with 1 and is a warning.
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
        // Only the unknown value 0x7777 may leave the text empty; the known events must all
        // produce one.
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
    // The client uses its descriptor directly, so it blocks in Connect until the server answers
    // and needs its own thread.
    std::thread connector([&] { client.Connect(clientFd.Fd); });
    TNetSSLSocket server(&helper);
    server.SSLContext = &serverCtx;
    server.Asynchronous = true;
    // Even in memory-buffer mode Accept moves the handshake bytes over the descriptor itself.
    // After it, the test carries the records: it reads them from the socket for Recv and sends on
    // what the event delivers.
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
    // The last five bytes are held back, so the record is incomplete. Recv then returns 0 and
    // empties the buffer, but the session keeps what it was given, so the next call needs only the
    // five missing bytes.
    TNetBytes part(wire.begin(), wire.end() - 5);
    EXPECT_EQ(server.Recv(part), 0);
    EXPECT_TRUE(part.empty());
    TNetBytes rest(wire.end() - 5, wire.end());
    // The buffer works both ways: it brings in wire bytes and comes back holding the decrypted
    // text.
    ASSERT_EQ(server.Recv(rest), static_cast<int32_t>(ping.size()));
    EXPECT_EQ(std::string(rest.begin(), rest.end()), ping);

    // Server to client: the encrypted bytes come out through the event.
    TNetBytes sent;
    // Appends, so the bytes stay complete and in order however many times the event fires.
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
        // Declared before the server session, so at the end of this block the session goes first
        // and its descriptor is closed after it. The client is then left with a peer that no
        // longer exists.
        TFd serverFd{pair[0]};
        TNetSSLSocket server;
        server.SSLContext = &serverCtx;
        std::thread connector([&] { client->Connect(clientFd.Fd); });
        server.Accept(serverFd.Fd);
        connector.join();
    }
    // The default action of SIGPIPE would end the test program here.
    TNetBytes data(100000, 'x');
    // Up to five writes are tried, since data may be accepted before the broken connection shows.
    // The loop stops at the first result that is not positive.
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
    // With -rev the server has nothing to send until it receives a line, so the read can end only
    // by this time-out. The 5 s limit below is loose to allow for a slow machine.
    s.ReadTimeout = 300;
    ASSERT_NO_THROW(s.Connect(fd.Fd));
    TNetBytes buf(64);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Recv(buf), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// ---- Sessions sharing a thread, stalled peers, descriptors and unloading ------------------------------

// OpenSSL 3 reports a failure from the thread's error queue: what one session's failure left there must
// not fail the next session's call on the same thread.
TEST_F(TLSContextTest, FailedReadDoesNotFailTheNextSessionOnTheThread) {
    TContexts contexts;
    const std::string hello = "hello";
    const TNetBytes garbage(64, 'G'); // no TLS record starts like this
    for (bool asynchronous : {true, false}) {
        SCOPED_TRACE(asynchronous ? "memory buffers" : "blocking with a time-out");
        // Session a is made to fail and session b then has to work on this same thread, where both
        // share one OpenSSL error queue.
        TSessionPair a(contexts, asynchronous), b(contexts, asynchronous);
        ASSERT_TRUE(a.Connected && b.Connected);
        TNetBytes out(hello.begin(), hello.end());
        if (asynchronous) {
            // Recv replaces the content of its buffer, so it gets a copy and the garbage stays
            // usable for the second round.
            TNetBytes in = garbage;
            EXPECT_EQ(a.Server->Recv(in), -1);
            // ERR_peek_error leaves the entry in the queue, so the message can name the same error
            // that the comparison found.
            EXPECT_EQ(ERR_peek_error(), 0u) << OpenSSLErrorText(static_cast<uint32_t>(ERR_peek_error()));
            ASSERT_EQ(b.Client->Send(out, 0, 5), 5);
            TNetBytes wire = ReadWire(b.ServerFd.Fd);
            EXPECT_EQ(b.Server->Recv(wire), 5);
            EXPECT_EQ(std::string(wire.begin(), wire.end()), hello);
        } else {
            a.Client->ReadTimeout = 10000;
            b.Client->ReadTimeout = 10000;
            // B takes in the records the handshake left (TLS 1.3 tickets) first: reading them would
            // clear the queue inside OpenSSL and hide what A left there.
            TNetBytes warm{'w'};
            ASSERT_EQ(b.Server->Send(warm, 0, 1), 1);
            ASSERT_EQ(Reply(*b.Client, 1), "w");
            // Written straight to the descriptor, past the server session, so the client meets
            // bytes that are not a TLS record.
            ASSERT_EQ(send(a.ServerFd.Fd, garbage.data(), garbage.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(garbage.size()));
            TNetBytes buf(64);
            EXPECT_EQ(a.Client->Recv(buf), -1);
            EXPECT_EQ(ERR_peek_error(), 0u) << OpenSSLErrorText(static_cast<uint32_t>(ERR_peek_error()));
            // B's data comes only while B is already waiting for it.
            std::thread sender([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                b.Server->Send(out, 0, 5);
            });
            TNetBytes got(64);
            int32_t n = b.Client->Recv(got);
            sender.join();
            EXPECT_EQ(n, 5);
            // A failed EXPECT does not end the test, so the content is compared only when five
            // bytes really came.
            if (n == 5) {
                EXPECT_EQ(std::string(got.begin(), got.begin() + 5), hello);
            }
        }
    }
}

// A peer that stops reading: the write gives up after the socket's send time-out with the time-out error,
// on the blocking descriptor and on the one a timed read made non-blocking.
TEST_F(TLSContextTest, ThreadWritingToAStalledPeerTimesOut) {
    TContexts contexts;
    // 16 MiB, far more than the socket buffers hold. The server never reads, so the write has to
    // stall.
    const TNetBytes data(16 << 20, 'x');
    for (bool afterTimedRead : {false, true}) {
        SCOPED_TRACE(afterTimedRead ? "after a timed read" : "blocking descriptor");
        TSessionPair pair(contexts, false);
        ASSERT_TRUE(pair.Connected);
        timeval limit{0, 500000};
        ASSERT_EQ(setsockopt(pair.ClientFd.Fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
        // On a non-blocking descriptor the system does not apply the send time-out, as send
        // returns at once when the buffer is full. The session has to wait out the half second
        // itself and report the same error.
        if (afterTimedRead) {
            pair.Client->ReadTimeout = 100;
            TNetBytes buf(16);
            EXPECT_EQ(pair.Client->Recv(buf), -1);
        }
        struct TOutcome {
            int32_t Result;
            int Errno;
            int SocketError;
        };
        std::promise<TOutcome> done;
        std::future<TOutcome> outcome = done.get_future();
        std::thread writer([&] {
            // Clears the calling thread's last error, so an older value cannot pass for the result
            // of this write.
            win::WSASetLastError(0);
            int32_t result = pair.Client->Send(data, 0, static_cast<int32_t>(data.size()));
            // errno belongs to the thread that made the call, so it is copied here, before other
            // calls can change it, and handed over with the result.
            int error = errno;
            done.set_value({result, error, win::WSAGetLastError()});
        });
        // Generous: the deadline is half a second without progress.
        if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the write did not time out";
            shutdown(pair.ClientFd.Fd, SHUT_RDWR); // lets the writer go
        }
        writer.join();
        // The join above guarantees that the value was set, also when the shutdown had to release
        // the writer, so this call does not block.
        TOutcome o = outcome.get();
        EXPECT_EQ(o.Result, -1);
        EXPECT_EQ(o.Errno, ETIMEDOUT);
        EXPECT_EQ(o.SocketError, win::WSAETIMEDOUT);
    }
}

// After the session is freed, a number the system handed out again must neither receive its alert nor
// lose bytes to it.
TEST_F(TLSContextTest, DescriptorReusedByAnotherThreadGetsNothingFromAFreedSession) {
    TContexts contexts;
    // Covers two ways to end a session: an orderly Shutdown before the descriptor is closed, and a
    // bare close after which ReleaseHandle tells the session that the number is no longer its own.
    for (bool shutDownFirst : {true, false}) {
        SCOPED_TRACE(shutDownFirst ? "shut down, then closed" : "closed, the session told");
        TSessionPair pair(contexts, false);
        ASSERT_TRUE(pair.Connected);
        if (shutDownFirst) {
            pair.Client->Shutdown();
            // The peer got the close-notify.
            pair.Server->ReadTimeout = 5000;
            TNetBytes buf(16);
            EXPECT_EQ(pair.Server->Recv(buf), 0);
        }
        const int number = pair.ClientFd.Fd;
        ASSERT_EQ(close(number), 0);
        // From here on the number belongs to the socket created below, so this TFd must not close
        // it as well.
        pair.ClientFd.Fd = -1;
        if (!shutDownFirst) pair.Client->ReleaseHandle();
        int other[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
        // Non-blocking, so a session that wrongly reads from it cannot hang the test.
        fcntl(other[0], F_SETFL, fcntl(other[0], F_GETFL) | O_NONBLOCK);
        // The lowest free number is usually the closed one already; else it is put there.
        if (other[0] != number) {
            ASSERT_EQ(dup2(other[0], number), number);
            close(other[0]);
        }
        TFd reused{number}, far{other[1]};
        // These four bytes wait on the reused number while the session is destroyed. Afterwards
        // nothing may have arrived at the far end, and all four must still be there to read.
        ASSERT_EQ(send(far.Fd, "keep", 4, MSG_NOSIGNAL), 4);
        pair.Client.reset();
        pollfd p{far.Fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 200), 0) << "the freed session wrote to the reused descriptor";
        char buf[8];
        EXPECT_EQ(recv(reused.Fd, buf, sizeof buf, MSG_DONTWAIT), 4);
    }
}

// Over memory buffers the close-notify goes out through the event, like every other record.
TEST_F(TLSContextTest, ThreadedPairShutsDownOverMemoryBuffers) {
    TContexts contexts;
    TSessionPair pair(contexts, true);
    ASSERT_TRUE(pair.Connected);
    TNetBytes sent;
    int events = 0;
    pair.Server->OnSSLAsyncSend = [&](TObject*, const TNetBytes& bytes) {
        ++events;
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    };
    pair.Server->Shutdown();
    pair.Server->Shutdown(); // once only
    EXPECT_EQ(events, 1);
    ASSERT_FALSE(sent.empty());
    // The event only hands the bytes to the test, so they are forwarded here. The client's Recv
    // then returns 0, an orderly close, where an error or a time-out would give -1.
    ASSERT_EQ(send(pair.ServerFd.Fd, sent.data(), sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sent.size()));
    pair.Client->ReadTimeout = 5000;
    TNetBytes buf(16);
    EXPECT_EQ(pair.Client->Recv(buf), 0);
}

// A timed read leaves the descriptor non-blocking for the session: untimed reads and large writes still
// wait for the peer, and the shutdown gives the owner its blocking descriptor back.
TEST_F(TLSContextTest, PeerThreadExchangesDataAfterATimedRead) {
    TContexts contexts;
    TSessionPair pair(contexts, false);
    ASSERT_TRUE(pair.Connected);
    pair.Client->ReadTimeout = 100;
    TNetBytes buf(16);
    EXPECT_EQ(pair.Client->Recv(buf), -1);
    // Zero means no time limit, so the Reply below has to wait for data although the descriptor is
    // still non-blocking.
    pair.Client->ReadTimeout = 0;
    TNetBytes data(4 << 20);
    // i * 7 alone repeats every 256 bytes. Adding the block number makes each 64 KiB block differ
    // from the others: byte 0 is 0, while byte 65536 is 1. A lost or swapped block therefore shows
    // up in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 65536);
    TNetBytes received;
    std::thread peer([&] {
        pair.Server->ReadTimeout = 20000;
        while (received.size() < data.size()) {
            TNetBytes chunk(65536);
            int32_t n = pair.Server->Recv(chunk);
            if (n <= 0) break;
            received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        }
        // The pause gives the client time to be waiting in its untimed read before the data
        // arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        TNetBytes late{'l', 'a', 't', 'e'};
        pair.Server->Send(late, 0, 4);
    });
    EXPECT_EQ(pair.Client->Send(data, 0, static_cast<int32_t>(data.size())),
              static_cast<int32_t>(data.size()));
    EXPECT_EQ(Reply(*pair.Client, 4), "late");
    peer.join();
    EXPECT_TRUE(received == data) << received.size();
    pair.Client->Shutdown();
    EXPECT_EQ(fcntl(pair.ClientFd.Fd, F_GETFL) & O_NONBLOCK, 0);
}

// A callback running on another thread keeps its lock across an unload of OpenSSL (the platform's
// OpenSSL stays mapped, so only our own objects are at stake).
TEST_F(TLSContextTest, UnloadWhileAnotherThreadsCallbackHoldsItsLock) {
    // Holds InitContext in the middle of its password callback until the test sets Released, so
    // the unload happens while that callback is active.
    class TWaitingHelper : public THelper {
    public:
        std::mutex Mutex;
        std::condition_variable Changed;
        bool Entered = false, Released = false;
        std::string GetPassword(bool) override {
            std::unique_lock<std::mutex> lock(Mutex);
            Entered = true;
            Changed.notify_all();
            Changed.wait(lock, [&] { return Released; });
            return "s3cret";
        }
    } helper;
    TNetSSLContext ctx;
    ctx.Parent = &helper;
    ctx.CertFile = Path("server.crt");
    ctx.KeyFile = Path("server.enc.key");
    std::string failure;
    std::thread loader([&] {
        try {
            ctx.InitContext(sslCtxServer);
        } catch (const std::exception& e) {
            // Written on the loader thread and read after the join, so it needs no lock.
            failure = e.what();
        }
    });
    {
        std::unique_lock<std::mutex> lock(helper.Mutex);
        // Waits until the callback has been entered; the unload below would otherwise run too
        // early to meet it.
        helper.Changed.wait(lock, [&] { return helper.Entered; });
    }
    UnloadOpenSSL();
    // Does not use ASSERT, which would return while the loader thread is still joinable and so
    // terminate the program.
    EXPECT_TRUE(LoadOpenSSL());
    {
        std::lock_guard<std::mutex> lock(helper.Mutex);
        // Changed under the mutex, so the waiting callback cannot check the flag and then miss the
        // notification.
        helper.Released = true;
    }
    helper.Changed.notify_all();
    loader.join();
    EXPECT_EQ(failure, "");
}

} // namespace jov
