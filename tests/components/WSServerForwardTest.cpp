// Forwarding of HTTP requests to another server, on every connection model: a python3 http.server
// upstream reports what reached it, curl is the client of our server.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetLoopbackPair.h"
#include "NetPythonPeer.h"
#include "ShellTestSupport.h"
#include "WSServerHTTPTestSupport.h"
#include "WSServerModelFixture.h"
#include "jovNetHTTP.h"
#include "jovWebSocket_Server.h"

namespace jov {
namespace {

using testing::Curl;
using testing::Quote;
using testing::Shell;
using testing::TCurlReply;
using testing::TPythonPeer;

// The upstream: every method answers with what it received, one "KEY value" line each (METHOD, PATH,
// H name: value for each header in order, BODYLEN, BODYSHA, COUNT of requests served so far), and
// hop-by-hop headers of its own. "/echo" sends the received body back instead, "/big?n=N" sends N
// octets, "/status/N" answers with that status, "/redirect" with a 302, "/wait?f=FILE" once FILE exists.
const char* kUpstreamScript = R"PY(
import sys, hashlib, threading
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
count = 0
lock = threading.Lock()
def pattern(n):
    block = bytes((i * 7 + 3) % 251 for i in range(65536))
    return (block * (n // len(block) + 1))[:n]
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def handle_any(self):
        global count
        with lock:
            count += 1
            n = count
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        status, extra, out = 200, [], None
        if path == "/echo":
            out = body
            extra.append(("X-Body-SHA256", hashlib.sha256(body).hexdigest()))
        elif path.startswith("/big?n="):
            out = pattern(int(path[7:]))
        elif path.startswith("/status/"):
            status = int(path[8:])
            out = b"upstream says %d" % status
        elif path.startswith("/wait?f="):
            # Answers once the file exists: our server makes it while serving another stream.
            import os, time
            deadline = time.time() + 15
            while not os.path.exists(path[8:]) and time.time() < deadline:
                time.sleep(0.02)
            out = b"WAITED ok" if os.path.exists(path[8:]) else b"WAITED timeout"
        elif path == "/redirect":
            status = 302
            extra.append(("Location", "http://elsewhere.example/next"))
            out = b"moved"
        if out is None:
            lines = ["METHOD " + self.command, "PATH " + path]
            lines += ["H %s: %s" % (k, v) for k, v in self.headers.items()]
            lines += ["BODYLEN %d" % len(body), "BODYSHA " + hashlib.sha256(body).hexdigest(), "COUNT %d" % n]
            out = ("\n".join(lines) + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Connection", "keep-alive, X-Upstream-Hop")
        self.send_header("X-Upstream-Hop", "hop value")
        self.send_header("Keep-Alive", "timeout=5")
        self.send_header("X-Upstream-End", "end value")
        self.send_header("Set-Cookie", "up=1; Path=/")
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(out)
    do_GET = do_POST = do_PUT = do_DELETE = do_OPTIONS = do_TRACE = do_HEAD = do_PATCH = handle_any
srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
if len(sys.argv) > 2:
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// The value of the first "KEY value" line of the upstream's report, or "(none)".
std::string Report(const std::string& ABody, const std::string& AKey) {
    size_t start = 0;
    while (start < ABody.size()) {
        size_t end = ABody.find('\n', start);
        if (end == std::string::npos) end = ABody.size();
        const std::string line = ABody.substr(start, end - start);
        if (line.rfind(AKey + " ", 0) == 0) return line.substr(AKey.size() + 1);
        start = end + 1;
    }
    return "(none)";
}

// The value of a header the upstream received (name ignoring case), or "(none)".
std::string Received(const std::string& ABody, const std::string& AName) {
    size_t start = 0;
    while (start < ABody.size()) {
        size_t end = ABody.find('\n', start);
        if (end == std::string::npos) end = ABody.size();
        const std::string line = ABody.substr(start, end - start);
        if (line.size() > AName.size() + 3 && line.rfind("H ", 0) == 0 && line[AName.size() + 2] == ':' &&
            strncasecmp(line.c_str() + 2, AName.c_str(), AName.size()) == 0)
            return line.substr(AName.size() + 4);
        start = end + 1;
    }
    return "(none)";
}

// A file of octets for bodies too large for a command line; removed with the object.
class TBodyFile {
public:
    explicit TBodyFile(const std::string& AData) {
        char name[] = "/tmp/jov-forward-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            (void)!write(fd, AData.data(), AData.size());
            ::close(fd);
        }
        Name = name;
    }
    ~TBodyFile() { std::remove(Name.c_str()); }
    TBodyFile(const TBodyFile&) = delete;
    TBodyFile& operator=(const TBodyFile&) = delete;
    std::string Sha256() const { return Shell("sha256sum " + Name + " | cut -d' ' -f1"); }
    std::string Name;
};

// Octets of every value, in a pattern that a shifted or lost piece would break.
std::string PatternBody(size_t ASize) {
    std::string body(ASize, '\0');
    for (size_t i = 0; i < ASize; ++i)
        body[i] = static_cast<char>((i * 131 + i / 65536) & 0xFF);
    return body;
}

struct TAfterForward {
    std::string Document;
    int Status = 0;
    bool HasException = false;
    std::string ExceptionClass;
    std::string Message;
};

class WSServerForwardTest : public testing::WSServerModelTest {
protected:
    void SetUp() override {
        WSServerModelTest::SetUp();
        Upstream = std::make_unique<TPythonPeer>(kUpstreamScript);
        UpstreamPort = Upstream->ReadPort();
        Server->OnCommandGet = [this](TNetContext*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* R) {
            Add("get");
            R->ContentText = "from the program";
        };
        Server->OnCommandOther = [this](TNetContext*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* R) {
            Add("other");
            R->ContentText = "other from the program";
        };
        // Everything below /up goes upstream, without that prefix.
        Server->OnBeforeForwardHTTP = [this](TjovWSConnection*, TNetHTTPRequestInfo* Q,
                                             TjovWSServerForwardHTTP* F) {
            F->Enabled = Q->Document.rfind("/up/", 0) == 0;
            if (!F->Enabled) return;
            F->URL = Target();
            F->Document = Q->Document.substr(3);
            // 1: the upstream's certificate is checked against the suite's CA; 2: checked against nothing.
            const int tls = TLSMode.load();
            F->TLSOptions()->RootCertFile = tls == 1 ? Files->File("ca.pem") : std::string();
            F->TLSOptions()->VerifyCertificate = tls != 0;
        };
        Server->OnAfterForwardHTTP = [this](TjovWSConnection*, TNetHTTPRequestInfo* Q,
                                            TNetHTTPResponseInfo* R, const std::exception* E) {
            TAfterForward a;
            a.Document = Q->Document;
            a.Status = R->ResponseNo();
            a.HasException = E != nullptr;
            if (const auto* ex = dynamic_cast<const Exception*>(E)) {
                a.ExceptionClass = ex->ClassName();
                a.Message = ex->Message();
            }
            std::lock_guard<std::mutex> g(AfterLock);
            After.push_back(a);
        };
        SetTarget("http://127.0.0.1:" + std::to_string(UpstreamPort));
    }
    void TearDown() override {
        WSServerModelTest::TearDown();
        Upstream.reset();
    }
    std::string HTTPURL(const std::string& APath) const {
        return "http://127.0.0.1:" + std::to_string(Port) + APath;
    }
    std::string Target() {
        std::lock_guard<std::mutex> g(AfterLock);
        return TargetURL;
    }
    void SetTarget(const std::string& AURL) {
        std::lock_guard<std::mutex> g(AfterLock);
        TargetURL = AURL;
    }
    std::vector<TAfterForward> AfterEvents() {
        std::lock_guard<std::mutex> g(AfterLock);
        return After;
    }

    std::unique_ptr<TPythonPeer> Upstream;
    int UpstreamPort = 0;
    std::atomic<int> TLSMode{0};
    std::string TargetURL;
    std::mutex AfterLock;
    std::vector<TAfterForward> After;
};

TEST_P(WSServerForwardTest, HeadersReachTheUpstreamWithoutHopByHopOnesAndWithTheChainExtended) {
    Server->SetActive(true);
    ExpectModel();
    const std::string args =
        "-H 'X-Custom: one value' -H 'Accept: text/x-test' -H 'User-Agent: forward-test/1' "
        "-H 'Connection: keep-alive, X-Client-Hop' -H 'X-Client-Hop: hop' -H 'Keep-Alive: timeout=9' "
        "-H 'TE: trailers' -H 'Trailer: X-Sum' -H 'Upgrade: something/1' "
        "-H 'Proxy-Authorization: Basic c2VjcmV0OnNlY3JldA==' -H 'Proxy-Connection: keep-alive' "
        "-H 'X-Forwarded-For: 10.1.2.3, 10.4.5.6' -H 'X-Forwarded-Host: spoofed.example' "
        "-H 'Cookie: a=1; b=2' ";
    const TCurlReply r = Curl(args + Quote(HTTPURL("/up/a%20b/c%3Fd.txt?x=1%202&y=%26&z")));
    ASSERT_EQ(r.Status, 200) << r.Head << r.Body << All();
    EXPECT_EQ(Report(r.Body, "METHOD"), "GET");
    // The path is the same document again (the encoded "?" stays in it), the query as it came.
    EXPECT_EQ(Report(r.Body, "PATH"), "/a%20b/c%3Fd.txt?x=1%202&y=%26&z");
    EXPECT_EQ(Received(r.Body, "X-Custom"), "one value");
    EXPECT_EQ(Received(r.Body, "Accept"), "text/x-test");
    EXPECT_EQ(Received(r.Body, "User-Agent"), "forward-test/1");
    EXPECT_EQ(Received(r.Body, "Cookie"), "a=1; b=2");
    EXPECT_EQ(Received(r.Body, "Host"), "127.0.0.1:" + std::to_string(UpstreamPort));
    EXPECT_EQ(Received(r.Body, "X-Forwarded-For"), "10.1.2.3, 10.4.5.6, 127.0.0.1");
    EXPECT_EQ(Received(r.Body, "X-Forwarded-Host"), "127.0.0.1:" + std::to_string(Port));
    for (const char* hop : {"X-Client-Hop", "Keep-Alive", "TE", "Trailer", "Upgrade", "Proxy-Authorization",
                            "Proxy-Connection", "Transfer-Encoding"})
        EXPECT_EQ(Received(r.Body, hop), "(none)") << hop << "\n" << r.Body;
    // The client's Connection never goes on: the upstream sees none of its tokens.
    const std::string connection = Received(r.Body, "Connection");
    EXPECT_EQ(connection.find("X-Client-Hop"), std::string::npos) << connection;
    // The upstream's end-to-end headers come back, its hop-by-hop ones do not.
    EXPECT_EQ(r.Header("X-Upstream-End"), "end value") << r.Head;
    EXPECT_EQ(r.Header("Set-Cookie"), "up=1; Path=/") << r.Head;
    EXPECT_EQ(r.Header("X-Upstream-Hop"), "") << r.Head;
    EXPECT_EQ(r.Header("Keep-Alive"), "") << r.Head;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain") << r.Head;
    EXPECT_FALSE(Has("get")) << All();

    // Not below /up: the program answers, nothing is forwarded.
    const TCurlReply own = Curl(Quote(HTTPURL("/mine")));
    EXPECT_EQ(own.Status, 200);
    EXPECT_EQ(own.Body, "from the program");
    const std::vector<TAfterForward> after = AfterEvents();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(after[0].HasException);
    EXPECT_EQ(after[0].Status, 200);
}

TEST_P(WSServerForwardTest, EveryMethodIsForwardedWithItsBody) {
    Server->SetActive(true);
    struct TCase {
        std::string Args;
        std::string Method;
        std::string Body;
    };
    const std::vector<TCase> cases = {
        {"", "GET", ""},
        {"-X POST --data-binary 'posted=1&x=2' ", "POST", "posted=1&x=2"},
        {"-X PUT -H 'Content-Type: application/octet-stream' --data-binary 'put body' ", "PUT", "put body"},
        {"-X DELETE ", "DELETE", ""},
        {"-X OPTIONS ", "OPTIONS", ""},
        {"-X TRACE ", "TRACE", ""},
    };
    for (const TCase& c : cases) {
        const TCurlReply r = Curl(c.Args + Quote(HTTPURL("/up/method?m=" + c.Method)));
        ASSERT_EQ(r.Status, 200) << c.Method << "\n" << r.Head << r.Body << All();
        EXPECT_EQ(Report(r.Body, "METHOD"), c.Method) << r.Body;
        EXPECT_EQ(Report(r.Body, "PATH"), "/method?m=" + c.Method);
        EXPECT_EQ(Report(r.Body, "BODYLEN"), std::to_string(c.Body.size())) << c.Method;
        const TBodyFile sent(c.Body);
        EXPECT_EQ(Report(r.Body, "BODYSHA"), sent.Sha256()) << c.Method;
    }
    // HEAD: the upstream's head, its announced length included.
    const TCurlReply head = Curl("-I " + Quote(HTTPURL("/up/method?m=HEAD")));
    EXPECT_EQ(head.Status, 200) << head.Head;
    EXPECT_EQ(head.Header("X-Upstream-End"), "end value") << head.Head;
    EXPECT_NE(head.Header("Content-Length"), "") << head.Head;
    // A method the upstream would take but that is not one of the forwarded ones.
    const TCurlReply patch = Curl("-X PATCH --data-binary 'p' " + Quote(HTTPURL("/up/method")));
    EXPECT_EQ(patch.Status, 501) << patch.Head << patch.Body;
    EXPECT_FALSE(Has("get") || Has("other")) << All();
}

TEST_P(WSServerForwardTest, LargeBodiesTravelWholeBothWays) {
    Server->SetActive(true);
    const std::string data = PatternBody(6 * 1024 * 1024 + 12345);
    const TBodyFile file(data);
    const std::string sha = file.Sha256();
    // Up: a POST and a PUT of several MiB come back octet for octet.
    for (const std::string method : {"POST", "PUT"}) {
        const TCurlReply r = Curl(
            "-X " + method + " -H 'Expect:' -H 'Content-Type: application/octet-stream' --data-binary @" +
            file.Name + " " + Quote(HTTPURL("/up/echo")));
        ASSERT_EQ(r.Status, 200) << method << r.Head << All();
        EXPECT_EQ(r.Exit, 0) << method << " (curl's exit code: the answer did not come whole)";
        EXPECT_EQ(r.Header("X-Body-SHA256"), sha) << method;
        EXPECT_EQ(r.Body.size(), data.size()) << method;
        EXPECT_TRUE(r.Body == data) << method;
    }
    // Down: the upstream's several MiB arrive whole and with the upstream's checksum.
    const size_t n = 5 * 1024 * 1024 + 777;
    const std::string expected =
        Shell("/usr/bin/python3 -c " +
              Quote("import hashlib\nblock = bytes((i * 7 + 3) % 251 for i in range(65536))\n"
                    "print(hashlib.sha256((block * 100)[:" +
                    std::to_string(n) + "]).hexdigest())"));
    const TCurlReply big = Curl(Quote(HTTPURL("/up/big?n=" + std::to_string(n))));
    ASSERT_EQ(big.Status, 200) << big.Head;
    EXPECT_EQ(big.Exit, 0);
    ASSERT_EQ(big.Body.size(), n);
    const TBodyFile got(big.Body);
    EXPECT_EQ(got.Sha256(), expected);
}

// Clients that take nothing until the server has ended their connections: the server closes after the
// answer (the request asks it to), and whatever of the body the socket did not take at once must still
// reach them. Two at once, so two such answers are written side by side.
TEST_P(WSServerForwardTest, SlowReadersGetTheWholeBodyWhenTheServerClosesAfterIt) {
    Server->SetActive(true);
    const size_t n = 8 * 1024 * 1024 + 321;
    std::string expected(n, '\0');
    for (size_t i = 0; i < n; ++i)
        expected[i] = static_cast<char>(((i % 65536) * 7 + 3) % 251);
    const std::string request = "GET /up/big?n=" + std::to_string(n) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port) +
                                "\r\nConnection: close\r\n\r\n";
    int clients[2] = {-1, -1};
    for (int& fd : clients) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // A small window: almost all of the body is still with the server when it is done with the request.
        const int window = 16 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        const timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(Port);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    // Both forwards are done, and the server gets the time to end both connections before a read.
    // (Whether it has ended them is not asserted: one that waits for its reader is what is wanted.)
    (void)testing::WaitUntil([&] { return AfterEvents().size() == 2; }, 5000);
    (void)testing::WaitUntil([&] { return Server->GetHTTPServer()->Contexts()->Count() == 0; }, 1000);
    std::string received[2];
    bool open[2] = {true, true};
    std::vector<char> chunk(256 * 1024);
    while (open[0] || open[1]) {
        for (int i = 0; i < 2; ++i) {
            if (!open[i]) continue;
            const ssize_t got = ::recv(clients[i], chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (got > 0)
                received[i].append(chunk.data(), static_cast<size_t>(got));
            else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                open[i] = false;
        }
        pollfd waits[2] = {{clients[0], POLLIN, 0}, {clients[1], POLLIN, 0}};
        if (open[0] || open[1]) {
            ASSERT_GT(::poll(waits, 2, 30000), 0) << "the server sends nothing more";
        }
    }
    for (int i = 0; i < 2; ++i) {
        ::close(clients[i]);
        const size_t end = received[i].find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << i;
        const std::string head = received[i].substr(0, end + 2);
        EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(n) + "\r\n"), std::string::npos) << head;
        const std::string body = received[i].substr(end + 4);
        ASSERT_EQ(body.size(), n) << "client " << i;
        EXPECT_TRUE(body == expected) << "client " << i;
    }
}

TEST_P(WSServerForwardTest, UpstreamStatusesPassThroughAndFailuresAnswer500) {
    Server->MaximumForwardResponseSize = 1024 * 1024;
    Server->SetActive(true);
    // An upstream error keeps its status, head and body; the event is told with the protocol error.
    const TCurlReply missing = Curl(Quote(HTTPURL("/up/status/404")));
    EXPECT_EQ(missing.Status, 404) << missing.Head;
    EXPECT_EQ(missing.Body, "upstream says 404");
    EXPECT_EQ(missing.Header("X-Upstream-End"), "end value") << missing.Head;
    // A redirect keeps its target.
    const TCurlReply moved = Curl(Quote(HTTPURL("/up/redirect")));
    EXPECT_EQ(moved.Status, 302) << moved.Head;
    EXPECT_EQ(moved.Header("Location"), "http://elsewhere.example/next") << moved.Head;
    // An answer over the cap is not passed on as a success.
    const TCurlReply tooBig = Curl(Quote(HTTPURL("/up/big?n=" + std::to_string(2 * 1024 * 1024))));
    EXPECT_EQ(tooBig.Status, 500) << tooBig.Head;
    EXPECT_LT(tooBig.Body.size(), 4096u);
    // Nothing listens on the target's port.
    SetTarget("http://127.0.0.1:" + std::to_string(testing::FreeTCPPort()));
    const TCurlReply closed = Curl(Quote(HTTPURL("/up/anything")));
    EXPECT_EQ(closed.Status, 500) << closed.Head;
    EXPECT_FALSE(Has("get")) << All();
    // An upstream that takes the connection and never answers: the forward gives up after its time-out.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    Server->ForwardTimeout = 300;
    SetTarget("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    const TCurlReply hung = Curl(Quote(HTTPURL("/up/silent")));
    ::close(silent);
    EXPECT_EQ(hung.Status, 500) << hung.Head;

    const std::vector<TAfterForward> after = AfterEvents();
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[4].Document, "/up/silent");
    EXPECT_EQ(after[4].Status, 500);
    EXPECT_TRUE(after[4].HasException);
    EXPECT_EQ(after[0].Status, 404);
    EXPECT_TRUE(after[0].HasException);
    EXPECT_EQ(after[0].ExceptionClass, "ENetHTTPProtocolException");
    EXPECT_EQ(after[1].Status, 302);
    EXPECT_TRUE(after[1].HasException);
    EXPECT_EQ(after[2].Status, 500);
    EXPECT_TRUE(after[2].HasException);
    EXPECT_NE(after[2].Message.find("MaximumForwardResponseSize"), std::string::npos) << after[2].Message;
    EXPECT_EQ(after[3].Document, "/up/anything");
    EXPECT_EQ(after[3].Status, 500);
    EXPECT_TRUE(after[3].HasException);
    EXPECT_FALSE(after[3].Message.empty());
}

TEST_P(WSServerForwardTest, AnHTTPSUpstreamIsReachedWithTheTargetsTLSOptions) {
    TPythonPeer secure(kUpstreamScript, {Files->File("server.pem"), Files->File("server.key")});
    SetTarget("https://127.0.0.1:" + std::to_string(secure.ReadPort()));
    Server->SetActive(true);
    TLSMode = 1;
    const TCurlReply trusted = Curl("-X POST --data-binary 'over tls' " + Quote(HTTPURL("/up/secure")));
    ASSERT_EQ(trusted.Status, 200) << trusted.Head << trusted.Body << All();
    EXPECT_EQ(Report(trusted.Body, "METHOD"), "POST");
    EXPECT_EQ(Report(trusted.Body, "BODYLEN"), "8");
    // The same upstream with a target that trusts no CA: the certificate check fails the forward.
    TLSMode = 2;
    const TCurlReply refused = Curl(Quote(HTTPURL("/up/secure")));
    EXPECT_EQ(refused.Status, 500) << refused.Head;
    const std::vector<TAfterForward> after = AfterEvents();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_FALSE(after[0].HasException);
    EXPECT_TRUE(after[1].HasException);
}

TEST_P(WSServerForwardTest, RequestsTheGateRefusesAreNotForwarded) {
    Server->Authentication()->Enabled = true;
    Server->Authentication()->Basic()->Enabled = true;
    Server->Authentication()->AuthUsers()->Add("ann=pw1");
    Server->SetActive(true);
    for (const std::string args : {"", "-u ann:wrong ", "-X POST --data-binary 'x' "}) {
        const TCurlReply refused = Curl(args + Quote(HTTPURL("/up/method")));
        EXPECT_EQ(refused.Status, 401) << args << refused.Head << refused.Body;
        EXPECT_EQ(Report(refused.Body, "COUNT"), "(none)") << refused.Body;
    }
    // The first request the upstream ever sees is the admitted one.
    const TCurlReply admitted = Curl("-u ann:pw1 " + Quote(HTTPURL("/up/method")));
    ASSERT_EQ(admitted.Status, 200) << admitted.Head << admitted.Body;
    EXPECT_EQ(Report(admitted.Body, "COUNT"), "1") << admitted.Body;
    EXPECT_EQ(AfterEvents().size(), 1u);
}

// The records of an HTTP/2 stream: header lines with "=" between name and value, pseudo-headers among
// them, the fields filled from them; no socket behind the request. Two threads forward such requests at
// once on one connection, as the streams of one HTTP/2 connection are served, and each gets its own answer.
TEST_P(WSServerForwardTest, HTTP2RequestsAreForwardedAndASlowUpstreamHoldsOnlyItsOwnStream) {
    Server->HTTP2Options()->Enabled = true;
    const std::string flag = Shell("mktemp -u /tmp/jov-forward-flag-XXXXXX");
    Server->OnCommandGet = [this, flag](TNetContext*, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
        Add("get " + Q->Document);
        if (Q->Document == "/local") std::fclose(std::fopen(flag.c_str(), "w"));
        R->ContentText = "from the program";
    };
    Server->SetActive(true);

    // The request's headers reach the upstream as they would over HTTP/1.1.
    const TCurlReply got = Curl("--http2-prior-knowledge -H 'X-Forwarded-For: 10.9.8.7' -H 'X-Custom: one' " +
                                Quote(HTTPURL("/up/report?a=1&b=two")));
    EXPECT_EQ(got.Head.rfind("HTTP/2 200", 0), 0u) << got.Head;
    EXPECT_EQ(Report(got.Body, "METHOD"), "GET") << got.Body;
    EXPECT_EQ(Report(got.Body, "PATH"), "/report?a=1&b=two") << got.Body;
    EXPECT_EQ(Received(got.Body, "X-Forwarded-For"), "10.9.8.7, 127.0.0.1") << got.Body;
    EXPECT_EQ(Received(got.Body, "X-Forwarded-Host"), "127.0.0.1:" + std::to_string(Port)) << got.Body;
    EXPECT_EQ(Received(got.Body, "X-Custom"), "one") << got.Body;
    EXPECT_EQ(got.Header("X-Upstream-End"), "end value") << got.Head;
    EXPECT_EQ(got.Header("X-Upstream-Hop"), "") << got.Head;
    EXPECT_EQ(got.Header("Keep-Alive"), "") << got.Head;

    // A body sent on a stream arrives upstream whole, and the answer's body comes back whole.
    const TBodyFile upload(PatternBody(3 * 1024 * 1024 + 17));
    const TCurlReply echoed =
        Curl("--http2-prior-knowledge --data-binary @" + upload.Name + " " + Quote(HTTPURL("/up/echo")));
    EXPECT_EQ(echoed.Head.rfind("HTTP/2 200", 0), 0u) << echoed.Head;
    EXPECT_EQ(echoed.Header("X-Body-SHA256"), upload.Sha256());
    EXPECT_EQ(echoed.Body.size(), 3u * 1024 * 1024 + 17);

    // Two streams of one connection: the upstream answers the first only once our server has served the
    // second, which it can only do while the first is still waiting upstream.
    const std::string out = Shell("timeout 40 nghttp " + Quote(HTTPURL("/up/wait?f=" + flag)) + " " +
                                  Quote(HTTPURL("/local")) + " 2>&1");
    std::remove(flag.c_str());
    EXPECT_NE(out.find("WAITED ok"), std::string::npos) << out;
    EXPECT_NE(out.find("from the program"), std::string::npos) << out;
    EXPECT_TRUE(Has("get /local")) << All();

    const std::vector<TAfterForward> after = AfterEvents();
    ASSERT_EQ(after.size(), 3u);
    for (const TAfterForward& a : after) {
        EXPECT_EQ(a.Status, 200) << a.Document;
        EXPECT_FALSE(a.HasException) << a.Document << ": " << a.Message;
    }
}

TEST(WSServerForwardRecordsTest, HTTP2RecordsAreForwardedAndConcurrentRequestsOfOneConnectionStayApart) {
    TPythonPeer upstream(kUpstreamScript);
    const int upstreamPort = upstream.ReadPort();
    TOwned<TjovWebSocketHTTPServer> server(New<TjovWebSocketHTTPServer>(nullptr));
    server->OnBeforeForwardHTTP = [upstreamPort](TjovWSConnection*, TNetHTTPRequestInfo*,
                                                 TjovWSServerForwardHTTP* F) {
        F->Enabled = true;
        F->URL = "http://127.0.0.1:" + std::to_string(upstreamPort);
    };
    std::atomic<int> failures{0};
    server->OnAfterForwardHTTP = [&failures](TjovWSConnection*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo*,
                                             const std::exception* E) {
        if (E != nullptr) failures.fetch_add(1);
    };
    testing::TLoopbackPair link;
    TOwned<TjovWSConnectionServer> connection(New<TjovWSConnectionServer>());
    connection->SetTCPConnection(link.Client.get());

    auto forward = [&](int AThread, int AIndex, std::string& AReport) {
        TOwned<TNetHTTPRequestInfo> request(New<TNetHTTPRequestInfo>(server->HTTPServer()));
        TNetHeaderList& raw = request->RawHeaders();
        raw.NameValueSeparator = "=";
        const std::string document = "/h2 doc/" + std::to_string(AThread) + "-" + std::to_string(AIndex);
        for (const std::string& line :
             {std::string(":method=POST"), ":path=" + document, std::string(":scheme=https"),
              std::string(":authority=h2.example:8443"), std::string("content-type=application/octet-stream"),
              std::string("x-forwarded-for=10.9.8.7"), std::string("te=trailers"),
              "x-stream=" + std::to_string(AThread) + "-" + std::to_string(AIndex)})
            raw.Add(line);
        // Values an HTTP/2 peer can smuggle in that no HTTP/1.1 line may hold.
        raw.Add("x-injected=a\r\nInjected: yes");
        raw.Add(std::string("x-nul=a\0b", 9));
        request->ParseRawHeaders();
        request->Host = "h2.example:8443";
        request->Command = "POST";
        request->CommandType = hcPOST;
        request->Document = document;
        request->QueryParams = "n=" + std::to_string(AIndex);
        const std::string body = "body of " + document;
        request->SetPostStream(New<TBytesStream>(TBytes(body.begin(), body.end())));
        TOwned<TNetHTTPResponseInfo> response(
            New<TNetHTTPResponseInfo>(server->HTTPServer(), request.get(), nullptr));
        if (!server->DoForwardHTTP(connection.get(), request.get(), response.get())) return false;
        if (response->ResponseNo() != 200 || response->ContentStream() == nullptr) return false;
        TStream* content = response->ContentStream();
        AReport.assign(static_cast<size_t>(content->Size()), '\0');
        content->SetPosition(0);
        content->ReadBuffer(AReport.data(), content->Size());
        return Report(AReport, "PATH") == "/h2%20doc/" + std::to_string(AThread) + "-" +
                                              std::to_string(AIndex) + "?n=" + std::to_string(AIndex) &&
               Received(AReport, "X-Stream") == std::to_string(AThread) + "-" + std::to_string(AIndex) &&
               Report(AReport, "BODYLEN") == std::to_string(body.size());
    };

    std::string first;
    ASSERT_TRUE(forward(0, 0, first)) << first;
    EXPECT_EQ(Report(first, "METHOD"), "POST");
    EXPECT_EQ(Received(first, "X-Forwarded-For"), "10.9.8.7, 127.0.0.1") << first;
    EXPECT_EQ(Received(first, "X-Forwarded-Host"), "h2.example:8443") << first;
    EXPECT_EQ(Received(first, "Content-Type"), "application/octet-stream") << first;
    EXPECT_EQ(Received(first, "TE"), "(none)") << first;
    for (const char* name : {"X-Injected", "Injected", "X-Nul"})
        EXPECT_EQ(Received(first, name), "(none)") << name << "\n" << first;
    // No pseudo-header becomes a header line.
    EXPECT_EQ(first.find("H :"), std::string::npos) << first;

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                std::string report;
                if (!forward(t, i, report)) wrong.fetch_add(1);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    connection.reset();
}

INSTANTIATE_TEST_SUITE_P(Models, WSServerForwardTest, ::testing::ValuesIn(testing::AllModels()),
                         testing::ModelName);

} // namespace
} // namespace jov
