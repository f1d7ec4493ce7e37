// The HTTP client against real servers on loopback: a python3 http.server with a handler of its own
// (echo, redirects, authentication, cookies, interim replies, large bodies, counters of connections),
// nginx for static files, tinyproxy for absolute-URI proxying and CONNECT, and openssl s_server for
// https directly and through the tunnel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetProxyPeers.h"
#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "NetTLSTestSupport.h"
#include "Streams.h"
#include "StringList.h"
#include "jovNetAuthenticationDigest.h"
#include "jovNetCookieManager.h"
#include "jovNetExceptionCore.h"
#include "jovNetGlobal.h"
#include "jovNetHTTP.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetURI.h"

namespace jov::testing {
namespace {

// The handler: prints its port, then serves. argv[1], when given, is the port of a second server that
// redirects may point at.
constexpr const char* ServerScript = R"PY(
import base64, hashlib, http.server, sys, threading, time, urllib.parse
stats = {"conns": 0, "reqs": 0}
lock = threading.Lock()
def md5(s): return hashlib.md5(s.encode()).hexdigest()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def setup(self):
        super().setup()
        with lock: stats["conns"] += 1
    def reply(self, code, body=b"", extra=(), ctype="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra: self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD": self.wfile.write(body)
    def digest_ok(self):
        a = self.headers.get("Authorization") or ""
        if not a.startswith("Digest "): return False
        p = {}
        for part in urllib.request.parse_http_list(a[7:]):
            k, _, v = part.strip().partition("=")
            p[k] = v.strip('"')
        ha1 = md5("user:r:pa ss"); ha2 = md5(self.command + ":" + p.get("uri", ""))
        want = md5(":".join([ha1, p.get("nonce", ""), p.get("nc", ""), p.get("cnonce", ""), p.get("qop", ""), ha2]))
        return p.get("username") == "user" and p.get("response") == want
    def do_any(self):
        with lock: stats["reqs"] += 1
        n = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(n) if n else b""
        target = self.path
        u = urllib.parse.urlsplit(target)
        path, args = u.path, dict(urllib.parse.parse_qsl(u.query))
        if path == "/stats":
            self.reply(200, ("%d %d" % (stats["conns"], stats["reqs"])).encode())
        elif path == "/echo" or path.startswith("/a/"):
            lines = [self.command + " " + target + " " + self.request_version]
            lines += ["%s: %s" % (k, v) for k, v in self.headers.items()]
            lines.append("body=" + data.decode("latin-1"))
            self.reply(200, "\n".join(lines).encode("latin-1"))
        elif path == "/redir":
            self.reply(int(args.get("code", "302")), b"moved", [("Location", args["to"])])
        elif path.startswith("/chain/"):
            left = int(path[7:])
            if left == 0: self.reply(200, b"end")
            else: self.reply(302, b"", [("Location", "/chain/%d" % (left - 1))])
        elif path == "/basic":
            if self.headers.get("Authorization") == "Basic " + base64.b64encode(b"user:pa ss").decode():
                self.reply(200, b"welcome")
            else:
                self.reply(401, b"denied", [("WWW-Authenticate", 'Basic realm="r"')])
        elif path == "/digest":
            if self.digest_ok(): self.reply(200, b"digest welcome")
            else: self.reply(401, b"denied", [("WWW-Authenticate", 'Digest realm="r", nonce="n0nce1", qop="auth", algorithm=MD5')])
        elif path == "/setcookie":
            self.reply(200, b"set", [("Set-Cookie", "sid=abc123; Path=/"), ("Set-Cookie", "lang=en; Path=/")])
        elif path == "/continue":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n"); self.wfile.flush()
            self.reply(200, b"after continue")
        elif path == "/big":
            total = int(args["n"]); block = bytes(range(256)) * 256
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(total))
            self.end_headers()
            sent = 0
            while sent < total:
                piece = block[: min(len(block), total - sent)]
                self.wfile.write(piece); sent += len(piece)
        elif path == "/announce-then-close":
            # Promises the connection, then closes it after the answer.
            self.reply(200, b"bye", [("Connection", "keep-alive")])
            self.close_connection = True
        elif path == "/announce-then-close-late":
            # The same, but the close comes a moment later, after the client has sent its next request
            # on the connection (which is never read).
            self.reply(200, b"late bye", [("Connection", "keep-alive")])
            time.sleep(0.3)
            self.close_connection = True
        elif path == "/bighead":
            # n padding lines of size bytes, a Latin-1 value, and a line ended by a bare LF.
            self.send_response(200)
            for i in range(int(args["n"])):
                self.send_header("X-Pad-%04d" % i, chr(65 + i % 26) * int(args["size"]))
            self.send_header("X-Latin", "caf\xe9")
            self._headers_buffer.append(b"X-Bare: lf\n")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
        elif path == "/teapot":
            self.reply(418, b"short and stout")
        else:
            self.reply(404, ("not found: " + path).encode())
    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = do_TRACE = do_any
import urllib.request
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// Runs the script and learns its port. The script prints the port after its socket is bound and
// listening, so once the constructor returns a client can connect without waiting or retrying.
struct TPyServer {
    // Peer is initialised first and Port gets its value in the body, because ReadPort() needs the
    // running process.
    TPyServer() : Peer(ServerScript) { Port = Peer.ReadPort(); }
    std::string URL(const std::string& APath) const {
        return "http://127.0.0.1:" + std::to_string(Port) + APath;
    }
    TPythonPeer Peer;
    int Port = 0;
};

// Connections and requests the server has seen, asked over a connection of its own.
std::pair<int, int> Stats(const TPyServer& AServer) {
    // The probe is itself counted before the server answers, so every reading includes its own
    // connection and request. The difference of two readings is therefore the traffic between them
    // plus one connection and one request.
    TOwned<TNetHTTP> probe = MakeOwned<TNetHTTP>();
    const std::string text = probe->Get(AServer.URL("/stats"));
    // The answer has the form "3 17": the space is at index 1, which gives 3 connections and 17
    // requests.
    const size_t sp = text.find(' ');
    return {std::stoi(text.substr(0, sp)), std::stoi(text.substr(sp + 1))};
}

TOwned<TNetHTTP> NewClient() {
    TOwned<TNetHTTP> http = MakeOwned<TNetHTTP>();
    // Bounds the wait for a server that stops answering, so such a test fails instead of hanging.
    http->SetReadTimeout(20000);
    return http;
}

bool Has(const std::string& AText, const std::string& APart) {
    return AText.find(APart) != std::string::npos;
}

// All tests of the suite share one server, and its counters keep growing from test to test. Tests
// that count traffic therefore compare two readings of Stats() and do not rely on absolute
// numbers.
class HTTPClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GServer = new TPyServer(); }
    static void TearDownTestSuite() {
        delete GServer;
        GServer = nullptr;
    }
    static TPyServer* GServer;
};
TPyServer* HTTPClientTest::GServer = nullptr;

// ---- preparing requests --------------------------------------------------------------------------------

class TPreparingHTTP : public TNetHTTP {
public:
    using TNetCustomHTTP::PrepareRequest;
};

TEST(HTTPClientPrepareTest, ResolvesURLsAndBuildsTheHostValue) {
    struct Case {
        std::string URL, Target, Host;
    };
    // One client: each URL resolves against the one before it.
    const Case cases[] = {
        {"http://h/a/b", "/a/b", "h"}, {"c?x=1", "/a/c?x=1", "h"},
        {"https://h/", "/", "h"},      {"https://h:8443/p", "/p", "h:8443"},
        {"q", "/q", "h:8443"},         {"http://[::1]:81/", "/", "[::1]:81"},
        {"http://h:80/x", "/x", "h"},
    };
    TOwned<TPreparingHTTP> http = MakeOwned<TPreparingHTTP>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.URL);
        // The previous PrepareRequest() replaced this field with the bare target, so it is set
        // anew for each case; the base for relative URLs lives in http->URL().
        http->Request()->URL = c.URL;
        http->Request()->Method = "GET";
        http->PrepareRequest(http->Request());
        EXPECT_EQ(http->Request()->URL, c.Target);
        EXPECT_EQ(http->Request()->Host, c.Host);
    }
    // The parts of the last absolute URL. The port stays "80" here even though the Host value
    // omits it.
    EXPECT_EQ(http->URL()->Protocol, "http");
    EXPECT_EQ(http->URL()->Port, "80");
}

TEST(HTTPClientPrepareTest, RelativeURLWithoutAPreviousOneIsAnUnknownProtocol) {
    // A new client has no earlier URL to lend a scheme, so the relative one is left without a
    // protocol and is refused instead of being guessed as http.
    TOwned<TPreparingHTTP> http = MakeOwned<TPreparingHTTP>();
    http->Request()->URL = "c?x=1";
    http->Request()->Method = "GET";
    EXPECT_THROW(http->PrepareRequest(http->Request()), ENetUnknownProtocol);
}

TEST(HTTPClientPrepareTest, MethodsThatNeedHTTP11AreRefusedUnder10) {
    TOwned<TNetHTTP> http = MakeOwned<TNetHTTP>();
    http->ProtocolVersion = pv1_0;
    for (const char* method : {"PUT", "DELETE", "OPTIONS", "TRACE", "PATCH"}) {
        SCOPED_TRACE(method);
        try {
            // Nothing has to listen on port 1: the version check must come before the connection
            // is opened, or a connection error with another message would arrive first.
            http->PerformRequest(method, "http://127.0.0.1:1/", {}, nullptr, nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const ENetException& e) {
            EXPECT_EQ(e.Message(), "Request method requires HTTP version 1.1");
        }
    }
}

TEST(HTTPClientPrepareTest, FormEncodingOfLines) {
    TOwned<TNetHTTP> http = MakeOwned<TNetHTTP>();
    TStringList lines;
    // The name and value arrive as UTF-8, and each byte outside ASCII gets its own escape, so the
    // two bytes C3 BC become %C3%BC. The space becomes a plus sign.
    lines.Add("name=J\xC3\xBCrgen M\xC3\xBCller");
    // The first equals sign separates name and value. The name "a&b" becomes "a%26b" and the value
    // "c=d" becomes "c%3Dd", so the receiver still sees one field.
    lines.Add("a&b=c=d");
    // Star, hyphen, dot and underscore pass through as form encoding has them, but the tilde is
    // escaped as %7E.
    lines.Add("plain text*-._~");
    EXPECT_EQ(http->SetRequestParams(&lines), "name=J%C3%BCrgen+M%C3%BCller&a%26b=c%3Dd&plain+text*-._%7E");
    // A character the byte encoding cannot hold becomes a numeric reference.
    TStringList euro;
    // The euro sign is U+20AC, 8364 in decimal. ASCII has no byte for it, so the reference &#8364;
    // is written, and its own ampersand, hash and semicolon are not escaped again.
    euro.Add("p=\xE2\x82\xAC");
    EXPECT_EQ(http->SetRequestParams(&euro, SharedASCIIEncoding()), "p=&#8364;");
    // Without this option the lines are just joined with ampersands, so escaping is up to the
    // caller: "a&b=c=d" now reads as two fields.
    http->HTTPOptions.Exclude(hoForceEncodeParams);
    EXPECT_EQ(http->SetRequestParams(&lines), "name=J\xC3\xBCrgen M\xC3\xBCller&a&b=c=d&plain text*-._~");
}

// ---- python http.server --------------------------------------------------------------------------------

TEST_F(HTTPClientTest, GetsAndReusesTheConnectionWhileResponsesAreKeepAlive) {
    // Taken before the client exists, so its connection falls between the two readings.
    const auto before = Stats(*GServer);
    TOwned<TNetHTTP> http = NewClient();
    const std::string first = http->Get(GServer->URL("/a/b"));
    EXPECT_TRUE(Has(first, "GET /a/b HTTP/1.1")) << first;
    EXPECT_TRUE(Has(first, "Host: 127.0.0.1:" + std::to_string(GServer->Port))) << first;
    // Relative to the previous URL: same host, port and folder.
    const std::string second = http->Get("c?x=1");
    // The last segment of "/a/b" is replaced, which shows that the client keeps the resolved URL
    // of the previous request as its base.
    EXPECT_TRUE(Has(second, "GET /a/c?x=1 HTTP/1.1")) << second;
    // The server echoes the target, so an answer that belonged to another request on the shared
    // connection would carry the wrong number.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(Has(http->Get(GServer->URL("/echo?n=" + std::to_string(i))), "n=" + std::to_string(i)));
    EXPECT_TRUE(http->Connected());
    const auto after = Stats(*GServer);
    // Ten requests of the client on one connection, plus the probe's own.
    EXPECT_EQ(after.first - before.first, 2);
    // One absolute request, one relative, eight in the loop and the second probe: 1 + 1 + 8 + 1 =
    // 11.
    EXPECT_EQ(after.second - before.second, 11);
}

TEST_F(HTTPClientTest, AConnectionClosedAfterAKeepAliveAnswerIsOpenedAgainForTheNextRequest) {
    const auto before = Stats(*GServer);
    TOwned<TNetHTTP> http = NewClient();
    // Twice in a row, so the second request also meets the closed connection the first one left.
    EXPECT_EQ(http->Get(GServer->URL("/announce-then-close")), "bye");
    // The client still holds a socket that the server has closed in spite of its keep-alive
    // header. It has to notice this and connect again without the caller seeing an error.
    EXPECT_EQ(http->Get(GServer->URL("/announce-then-close")), "bye");
    EXPECT_TRUE(Has(http->Get(GServer->URL("/echo?n=after")), "n=after"));
    EXPECT_EQ(http->ResponseCode(), 200);
    const auto after = Stats(*GServer);
    // Three requests of the client on a connection each, plus the probe.
    EXPECT_EQ(after.first - before.first, 4);
    // Again three plus the probe: a request that reached the handler twice would make this 5.
    EXPECT_EQ(after.second - before.second, 4);
}

TEST_F(HTTPClientTest, AnIdempotentRequestMetByALateCloseOfAKeptConnectionIsSentAgainOnce) {
    const auto before = Stats(*GServer);
    TOwned<TNetHTTP> http = NewClient();
    // Each request after the first goes out on a connection the server closes without reading it.
    EXPECT_EQ(http->Get(GServer->URL("/announce-then-close-late")), "late bye");
    // The server waits 0.3 seconds before it closes, so this request is sent on connection 1,
    // which still looks open, and is lost there. The client repeats it on connection 2. The next
    // request is lost on connection 2 in the same way and is answered on connection 3.
    EXPECT_EQ(http->Get(GServer->URL("/announce-then-close-late")), "late bye");
    EXPECT_TRUE(Has(http->Get(GServer->URL("/echo?n=after")), "n=after"));
    EXPECT_EQ(http->ResponseCode(), 200);
    const auto after = Stats(*GServer);
    // Three connections of the client plus the probe's; the requests the server never read are not counted.
    EXPECT_EQ(after.first - before.first, 4);
    EXPECT_EQ(after.second - before.second, 4);
}

TEST_F(HTTPClientTest, RedirectsChangeTheMethodAsTheirCodeSays) {
    // Line and Body describe the request after the redirect: either the POST is repeated with its
    // payload, or it turns into a GET without one. For 302 the option decides between the two.
    struct Case {
        int Code;
        bool Treat302Like303;
        std::string Line, Body;
    };
    const Case cases[] = {
        {301, false, "POST /echo", "body=payload"}, {302, false, "POST /echo", "body=payload"},
        {302, true, "GET /echo", "body="},          {303, false, "GET /echo", "body="},
        {307, false, "POST /echo", "body=payload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Code);
        TOwned<TNetHTTP> http = NewClient();
        http->HandleRedirects = true;
        // Needed because a POST otherwise goes out as HTTP/1.0, and the check below looks for
        // HTTP/1.1 on the redirected request.
        http->HTTPOptions.Include(hoKeepOrigProtocol);
        if (c.Treat302Like303) http->HTTPOptions.Include(hoTreat302Like303);
        // The stream is sent with the first request, and when the POST is repeated it must be sent
        // again from its beginning, or "/echo" would report an empty body.
        TStringStream source("payload");
        const std::string text =
            http->Post(GServer->URL("/redir?code=" + std::to_string(c.Code) + "&to=/echo"), &source);
        EXPECT_TRUE(Has(text, c.Line + " HTTP/1.1")) << text;
        EXPECT_TRUE(Has(text, c.Body)) << text;
        // "body=" is also found inside "body=payload", so the search above cannot prove that a GET
        // dropped the payload. The last line of the echo is compared as a whole for that.
        EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.Body);
        // The redirect points straight at "/echo", so exactly one was followed.
        EXPECT_EQ(http->RedirectCount(), 1);
        EXPECT_EQ(http->ResponseCode(), 200);
    }
}

TEST_F(HTTPClientTest, FollowsFourteenRedirectsAndLeavesTheFifteenthToTheCaller) {
    TOwned<TNetHTTP> http = NewClient();
    http->HandleRedirects = true;
    // "/chain/14" redirects to "/chain/13" and so on down to "/chain/0", which answers "end":
    // fourteen redirects, all of them followed.
    EXPECT_EQ(http->Get(GServer->URL("/chain/14")), "end");
    EXPECT_EQ(http->RedirectCount(), 14);

    TMemoryStream body;
    // The fifteenth redirect comes from "/chain/1". It is handed back as an ordinary response,
    // without an exception, even though 302 is not in a list of ignored codes.
    http->Get(GServer->URL("/chain/15"), &body);
    EXPECT_EQ(http->ResponseCode(), 302);
    // The redirect that was not followed is counted too, so the count is one more than the number
    // of redirects carried out.
    EXPECT_EQ(http->RedirectCount(), 15);
    // Location still names the next step, so a caller can go on from here.
    EXPECT_EQ(http->Response()->Location, "/chain/0");
}

TEST_F(HTTPClientTest, UnhandledRedirectsAndErrorsRaiseUnlessIgnored) {
    TOwned<TNetHTTP> http = NewClient();
    // HandleRedirects is not set in this test, so a 302 is treated like any other error status.
    try {
        http->Get(GServer->URL("/redir?code=302&to=/echo"));
        ADD_FAILURE() << "no exception";
    } catch (const ENetHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode, 302);
        // ErrorMessage is the body of the answer, while Message() is its status line.
        EXPECT_EQ(e.ErrorMessage, "moved");
        EXPECT_EQ(e.Message(), "HTTP/1.1 302 Found");
    }
    // Listing the code suppresses the exception, but the result is empty: the body "moved" is not
    // handed over.
    EXPECT_EQ(http->Get(GServer->URL("/redir?code=302&to=/echo"), {302}), "");
    try {
        http->Get(GServer->URL("/teapot"));
        ADD_FAILURE() << "no exception";
    } catch (const ENetHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode, 418);
        EXPECT_EQ(e.ErrorMessage, "short and stout");
    }
    // The first option stops the exception, and the second makes the body of the error answer the
    // result. With the code merely ignored, as above, the result was empty.
    http->HTTPOptions.Include(hoNoProtocolErrorException);
    http->HTTPOptions.Include(hoWantProtocolErrorContent);
    EXPECT_EQ(http->Get(GServer->URL("/teapot")), "short and stout");
    // The connection is still good after each of them.
    EXPECT_TRUE(Has(http->Get(GServer->URL("/echo")), "GET /echo"));
}

TEST_F(HTTPClientTest, CredentialsDoNotFollowARedirectToAnotherOrigin) {
    // A second process with a port of its own: same host, but another origin.
    TPyServer other;
    // The first target stays on the same origin. The second differs in the port. The third reaches
    // the very same server but under another host name, and that alone must stop the credentials.
    struct Case {
        std::string To;
        bool Carried;
    };
    const Case cases[] = {
        {"/echo", true},
        {other.URL("/echo"), false},
        {"http://localhost:" + std::to_string(GServer->Port) + "/echo", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.To);
        TOwned<TNetHTTP> http = NewClient();
        http->HandleRedirects = true;
        http->Request()->Username = "user";
        http->Request()->Password = "pa ss";
        // Sends the credentials with the first request without waiting for a challenge; neither
        // "/redir" nor "/echo" ever sends one.
        http->Request()->BasicAuthentication = true;
        // The target travels inside the query of another URL, so it is escaped for the server to
        // get it back as one value.
        const std::string text = http->Get(GServer->URL("/redir?code=302&to=" + TNetURI::ParamsEncode(c.To)));
        EXPECT_TRUE(Has(text, "GET /echo HTTP/1.1")) << text;
        // "/echo" lists all header lines it received, so a missing "Authorization:" means that the
        // redirected request did not carry it.
        EXPECT_EQ(Has(text, "Authorization:"), c.Carried) << text;
    }
}

TEST_F(HTTPClientTest, AnswersBasicAndDigestChallenges) {
    for (const char* path : {"/basic", "/digest"}) {
        SCOPED_TRACE(path);
        TOwned<TNetHTTP> http = NewClient();
        // With this option one Get() covers the 401, the choice of scheme and the repeated
        // request.
        http->HTTPOptions.Include(hoInProcessAuth);
        http->Request()->Username = "user";
        http->Request()->Password = "pa ss";
        const std::string text = http->Get(GServer->URL(path));
        // Matches both "welcome" and "digest welcome". For "/digest" the server computes the
        // expected hash itself, so the text also proves that the client's response value is right.
        EXPECT_TRUE(Has(text, "welcome")) << text;
        EXPECT_EQ(http->ResponseCode(), 200);
        // The first request is refused and the second accepted, so the space in the password was
        // encoded correctly straight away.
        EXPECT_EQ(http->AuthRetries(), 1);
    }
}

TEST_F(HTTPClientTest, GivesUpOnWrongCredentialsAfterMaxAuthRetries) {
    const auto before = Stats(*GServer);
    TOwned<TNetHTTP> http = NewClient();
    http->HTTPOptions.Include(hoInProcessAuth);
    http->Request()->Username = "user";
    http->Request()->Password = "wrong";
    // Once the retries are used up, the last 401 is raised like any other error status.
    try {
        http->Get(GServer->URL("/basic"));
        ADD_FAILURE() << "no exception";
    } catch (const ENetHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode, 401);
    }
    // The first request, three answers to the challenge, and the probe.
    EXPECT_EQ(Stats(*GServer).second - before.second, 1 + 4);
}

TEST_F(HTTPClientTest, WithoutInProcessAuthTheFirst401ReturnsWithTheSchemePrepared) {
    TOwned<TNetHTTP> http = NewClient();
    http->Request()->Username = "user";
    http->Request()->Password = "pa ss";
    // A 401 without in-process authentication is returned with its body and does not raise, unlike
    // the 418 in the test of unhandled errors.
    EXPECT_EQ(http->Get(GServer->URL("/basic")), "denied");
    EXPECT_EQ(http->ResponseCode(), 401);
    // The same client has kept the scheme it set up from the first challenge, so this request
    // carries the credentials from the start.
    EXPECT_EQ(http->Get(GServer->URL("/basic")), "welcome");
}

TEST_F(HTTPClientTest, SkipsAnInterimContinueReply) {
    TOwned<TNetHTTP> http = NewClient();
    // The server writes a complete "100 Continue" head and then the real answer. Taking the first
    // head as final would give an empty body here.
    EXPECT_EQ(http->Get(GServer->URL("/continue")), "after continue");
    EXPECT_EQ(http->ResponseCode(), 200);
    // Shows that nothing of the two replies was left over: the 200 of the request before would
    // otherwise be read as the answer to this one.
    EXPECT_TRUE(Has(http->Get(GServer->URL("/echo")), "GET /echo"));
}

TEST_F(HTTPClientTest, SendsBackTheCookiesTheServerSet) {
    TOwned<TNetHTTP> http = NewClient();
    EXPECT_EQ(http->Get(GServer->URL("/setcookie")), "set");
    // No manager was given to the client, so it made one itself. The assertion guards the uses of
    // the pointer below.
    ASSERT_NE(http->CookieManager(), nullptr);
    const std::string text = http->Get(GServer->URL("/echo"));
    EXPECT_TRUE(Has(text, "sid=abc123")) << text;
    EXPECT_TRUE(Has(text, "lang=en")) << text;

    // A second client sharing the manager sends them too.
    TOwned<TNetHTTP> other = NewClient();
    // Cookies belong to the manager and not to the connection, so a client that has never asked
    // for "/setcookie" still sends them.
    other->SetCookieManager(http->CookieManager());
    EXPECT_TRUE(Has(other->Get(GServer->URL("/echo")), "sid=abc123"));
    // The manager came from the first client, so the second lets go of it before the two are
    // destroyed.
    other->SetCookieManager(nullptr);

    // The manager still holds both cookies; the switch just keeps them out of the request.
    http->AllowCookies = false;
    EXPECT_FALSE(Has(http->Get(GServer->URL("/echo")), "sid="));
}

TEST_F(HTTPClientTest, PostsFormsAsHTTP10UnlessTheProtocolIsKept) {
    TOwned<TNetHTTP> http = NewClient();
    // Leaves a kept HTTP/1.1 connection behind, so the POST below changes the version on a client
    // that is already connected.
    http->Get(GServer->URL("/echo"));
    ASSERT_TRUE(http->Connected());
    TStringList form;
    form.Add("a=b c");
    // The trailing ampersand belongs to the value and must arrive as %26; unescaped it would end
    // the field.
    form.Add("x=\xC3\xA4&");
    const std::string text = http->Post(GServer->URL("/echo"), &form);
    EXPECT_TRUE(Has(text, "POST /echo HTTP/1.0")) << text;
    EXPECT_TRUE(Has(text, "Content-Type: application/x-www-form-urlencoded")) << text;
    EXPECT_TRUE(Has(text, "body=a=b+c&x=%C3%A4%26")) << text;
    // The step down to 1.0 holds for the one request, and the client's own setting is unchanged
    // afterwards.
    EXPECT_EQ(http->ProtocolVersion, pv1_1);

    // With this option the POST keeps the version that ProtocolVersion asks for.
    http->HTTPOptions.Include(hoKeepOrigProtocol);
    TStringStream source("raw");
    EXPECT_TRUE(Has(http->Post(GServer->URL("/echo"), &source), "POST /echo HTTP/1.1"));
}

TEST_F(HTTPClientTest, HeadersAvailableHandlerThatDeclinesLeavesTheBodyAndCloses) {
    // The server sends the head and the body apart. A handler that takes its time lets the body arrive
    // while the head is being looked at, so it is still unread when the connection is dropped.
    for (const int pauseMs : {0, 100}) {
        SCOPED_TRACE(pauseMs);
        TOwned<TNetHTTP> http = NewClient();
        // The handler is called after the head has been read and before the body is. Clearing
        // VContinue makes the client stop there.
        http->OnHeadersAvailable = [pauseMs](TObject*, TNetHeaderList*, bool& VContinue) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            VContinue = false;
        };
        TMemoryStream body;
        http->Get(GServer->URL("/echo"), &body);
        // The head was processed in full, so the status is available although the body was
        // declined.
        EXPECT_EQ(http->ResponseCode(), 200);
        EXPECT_EQ(body.Size(), 0);
        // The connection cannot be kept, because the unread body would be taken for the start of
        // the next answer.
        EXPECT_FALSE(http->Connected());
    }
}

TEST_F(HTTPClientTest, TwoClientsOnOneThreadKeepTheirOwnConnections) {
    // The counters of the shared server are read first, so that the connections of the two clients
    // can be told from those of earlier tests.
    const auto before = Stats(*GServer);
    TOwned<TNetHTTP> a = NewClient();
    TOwned<TNetHTTP> b = NewClient();
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        // The two exchanges interleave on the thread; each answer is its own request's.
        EXPECT_TRUE(Has(a->Get(GServer->URL("/echo?a=" + n)), "GET /echo?a=" + n + " "));
        // The space after the number keeps "b=1" from matching "b=10". The two clients use
        // different paths, so an answer given to the wrong one would not match either.
        EXPECT_TRUE(Has(b->Get(GServer->URL("/a/b?b=" + n)), "GET /a/b?b=" + n + " "));
    }
    // Forty requests, but one connection for each client, plus the probe's.
    EXPECT_EQ(Stats(*GServer).first - before.first, 2 + 1);
}

TEST_F(HTTPClientTest, TwoClientsOnOneThreadReadLargeHeadsEachWithItsOwnEncoding) {
    // Heads of about 200 KiB come in many reads, so their lines are taken both from what is buffered
    // and by waiting for more; the two clients decode them with different encodings in turn.
    constexpr int Lines = 200;
    // Each padding line is this long without its name, so 200 of them make 200000 bytes of values.
    constexpr int Size = 1000;
    TOwned<TNetHTTP> ascii = NewClient();
    TOwned<TNetHTTP> latin = NewClient();
    // The transport is otherwise made with the first request, so it has to be created here for the
    // encoding to be set before any head is read.
    latin->CreateIOHandler();
    latin->IOHandler()->SetDefStringEncoding(Shared8BitEncoding());
    // The bytes the server sends for X-Latin. Decoding them with the client's own encoding gives
    // the value to expect, whatever that encoding makes of 0xE9.
    const TNetBytes cafe{'c', 'a', 'f', 0xE9};
    const std::string url =
        GServer->URL("/bighead?n=" + std::to_string(Lines) + "&size=" + std::to_string(Size));
    for (int round = 0; round < 3; ++round) {
        // The clients take turns inside each round, so an encoding that leaked from one to the
        // other would show in the next head.
        for (TNetHTTP* http : {ascii.get(), latin.get()}) {
            SCOPED_TRACE(http == ascii.get() ? "ascii" : "8 bit");
            TMemoryStream body;
            http->Get(url, &body);
            // The two bytes "ok" after the large head: a head that ended too early or too late
            // would change the size.
            EXPECT_EQ(body.Size(), 2);
            TNetHeaderList& headers = http->Response()->RawHeaders();
            for (int i = 0; i < Lines; i += 37) {
                char name[16];
                std::snprintf(name, sizeof name, "X-Pad-%04d", i);
                EXPECT_EQ(headers.Values(name), std::string(Size, static_cast<char>('A' + i % 26)));
            }
            // The last padding line, which the steps above do not reach; 199 % 26 = 17 makes it a
            // row of R.
            EXPECT_EQ(headers.Values("X-Pad-0199"), std::string(Size, static_cast<char>('A' + 199 % 26)));
            // What the general line read makes of the bytes in this client's encoding.
            EXPECT_EQ(headers.Values("X-Latin"), http->IOHandler()->DefStringEncoding()->GetString(cafe));
            // The line ends in a bare line feed. If that did not count as an end, the value would
            // run into the Content-Length line after it, which the next check would miss.
            EXPECT_EQ(headers.Values("X-Bare"), "lf");
            EXPECT_EQ(http->Response()->ContentLength(), 2);
        }
    }
    // Makes sure that the comparison with GetString() meant something: the two encodings really
    // give different text for the byte 0xE9.
    EXPECT_NE(ascii->Response()->RawHeaders().Values("X-Latin"),
              latin->Response()->RawHeaders().Values("X-Latin"));
    // The 8-bit encoding maps 0xE9 to U+00E9, which the string holds as UTF-8, in two bytes.
    EXPECT_EQ(latin->Response()->RawHeaders().Values("X-Latin"), "caf\u00E9");

    // A line past the transport's limit is refused as before, even when it is already buffered.
    TOwned<TNetHTTP> strict = NewClient();
    strict->CreateIOHandler();
    // A limit of 500 is below the 1000 characters of every padding line, so the first of them
    // already breaks it.
    strict->IOHandler()->MaxLineLength = Size / 2;
    TMemoryStream body;
    EXPECT_THROW(strict->Get(url, &body), ENetReadLnMaxLineLengthExceeded);
}

TEST_F(HTTPClientTest, ReadsA32MiBBody) {
    constexpr int64_t Size = int64_t(32) << 20;
    TOwned<TNetHTTP> http = NewClient();
    TMemoryStream body;
    // The server writes blocks of 65536 bytes, each of them the values 0 to 255 over and over. The
    // pattern runs on across the blocks, and byte i of the body is i & 0xFF.
    http->Get(GServer->URL("/big?n=" + std::to_string(Size)), &body);
    ASSERT_EQ(body.Size(), Size);
    const auto* bytes = static_cast<const uint8_t*>(body.Memory());
    // Counted first and checked once, so a shifted body does not produce millions of failures.
    int64_t wrong = 0;
    for (int64_t i = 0; i < Size; ++i)
        wrong += bytes[i] != static_cast<uint8_t>(i & 0xFF);
    EXPECT_EQ(wrong, 0);
    // The body was read to its exact end: a byte too few or too many would spoil this answer on
    // the kept connection.
    EXPECT_TRUE(Has(http->Get(GServer->URL("/echo")), "GET /echo"));
}

// ---- The request head sent again -----------------------------------------------------------------------

// Answers every request on a connection with the number of the connection, a line feed and the request
// head exactly as it came (up to and with its empty line); "/setcookie" also sets a cookie.
constexpr const char* HeadEchoScript = R"PY(
import socket, threading
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(16)
print(srv.getsockname()[1], flush=True)
def serve(c, n):
    buf = b""
    while True:
        while b"\r\n\r\n" not in buf:
            d = c.recv(65536)
            if not d:
                c.close(); return
            buf += d
        head, _, buf = buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length": length = int(v.strip() or b"0")
        while len(buf) < length:
            buf += c.recv(65536)
        buf = buf[length:]
        body = b"%d\n" % n + head + b"\r\n\r\n"
        extra = b"Set-Cookie: sid=abc; Path=/\r\n" if b" /setcookie " in head.split(b"\r\n")[0] else b""
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + extra +
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
n = 0
while True:
    c, _ = srv.accept()
    n += 1
    threading.Thread(target=serve, args=(c, n), daemon=True).start()
)PY";

// Both strings are empty when the answer did not have the expected form, which callers must rule
// out before they compare two heads.
struct TSentHeadOf {
    std::string Connection;
    std::string Head;
};

// The connection and the head of one exchange, as the peer saw them.
TSentHeadOf Exchange(TNetHTTP& AHTTP, const std::function<void(TNetHTTP&, TStream*)>& ARequest) {
    // The body looks like "2", a line feed, then "GET /a HTTP/1.1" and the rest of the head. The
    // first line feed ends the connection number, and the CR LF pairs inside the head stay
    // untouched, so heads can be compared byte for byte.
    TMemoryStream body;
    ARequest(AHTTP, &body);
    const std::string text(static_cast<const char*>(body.Memory()), static_cast<size_t>(body.Size()));
    const size_t lf = text.find('\n');
    if (lf == std::string::npos) return {};
    return {text.substr(0, lf), text.substr(lf + 1)};
}

// The client may reuse the head it built for the last request. For each case one client sends a
// request, is changed and sends another, and that second head must equal the one from a new client
// with the same change. A field that did not invalidate the kept head would show up as a
// difference.
TEST(HTTPClientHeadTest, AHeadSentAgainAfterAChangeIsTheOneAFreshClientSends) {
    TPythonPeer peer(HeadEchoScript);
    // The script prints its port as the first line; converting it to a number and back leaves
    // nothing but the digits.
    const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(peer.ReadLine()));
    using TChange = std::function<void(TNetHTTP&)>;
    using TRequest = std::function<void(TNetHTTP&, TStream*)>;
    // The path is copied into the returned function, because the parameter is gone by the time it
    // runs. The base is held by reference and must outlive the table of cases.
    const auto get = [&](const std::string& APath) -> TRequest {
        return [&base, APath](TNetHTTP& AHTTP, TStream* ABody) { AHTTP.Get(base + APath, ABody); };
    };
    const auto request = [](TNetHTTP& AHTTP) { return AHTTP.Request(); };
    // A value far longer than usual, and many lines of it (heads of about 12 KiB are held for the next
    // request, those past 16 KiB are not).
    const std::string large(64 * 1024, 'v');
    // Change is applied to the kept and to the fresh client alike, and Second is the request that
    // both send afterwards. SameConnection says whether the kept client must still be on its first
    // connection.
    struct TCase {
        const char* Name;
        TChange Change;
        TRequest Second;
        bool SameConnection = true;
    };
    const TCase cases[] = {
        {"nothing", [](TNetHTTP&) {}, get("/a")},
        {"the path", [](TNetHTTP&) {}, get("/b/c")},
        {"the query", [](TNetHTTP&) {}, get("/a?x=1")},
        {"the method", [](TNetHTTP&) {},
         [&base](TNetHTTP& AHTTP, TStream* ABody) { AHTTP.Options(base + "/a", ABody); }},
        {"a body", [](TNetHTTP&) {},
         [&base](TNetHTTP& AHTTP, TStream* ABody) {
             // Made inside the function, so every call sends a complete body of its own, although
             // the case is run three times.
             TMemoryStream source;
             source.WriteBuffer("abc", 3);
             AHTTP.Put(base + "/a", &source, ABody);
         }},
        {"Accept", [&](TNetHTTP& h) { request(h)->Accept = "text/plain"; }, get("/a")},
        {"Accept emptied", [&](TNetHTTP& h) { request(h)->Accept.clear(); }, get("/a")},
        {"Accept-Charset", [&](TNetHTTP& h) { request(h)->AcceptCharSet = "utf-8"; }, get("/a")},
        {"Accept-Encoding", [&](TNetHTTP& h) { request(h)->AcceptEncoding = "br"; }, get("/a")},
        {"Accept-Language", [&](TNetHTTP& h) { request(h)->AcceptLanguage = "de"; }, get("/a")},
        {"From", [&](TNetHTTP& h) { request(h)->From = "a@b.example"; }, get("/a")},
        {"Referer", [&](TNetHTTP& h) { request(h)->Referer = "http://r.example/"; }, get("/a")},
        {"User-Agent", [&](TNetHTTP& h) { request(h)->UserAgent = "agent/2"; }, get("/a")},
        {"User-Agent far larger", [&](TNetHTTP& h) { request(h)->UserAgent = large; }, get("/a")},
        // (A request that asks to close is not sent on a kept connection.)
        {"Connection", [&](TNetHTTP& h) { request(h)->Connection = "close"; }, get("/a"), false},
        {"Proxy-Connection", [&](TNetHTTP& h) { request(h)->ProxyConnection = "keep-alive"; }, get("/a")},
        {"Content-Version", [&](TNetHTTP& h) { request(h)->ContentVersion = "2"; }, get("/a")},
        {"Content-Disposition", [&](TNetHTTP& h) { request(h)->ContentDisposition = "inline"; }, get("/a")},
        {"Content-Encoding", [&](TNetHTTP& h) { request(h)->ContentEncoding = "gzip"; }, get("/a")},
        {"Content-Language", [&](TNetHTTP& h) { request(h)->ContentLanguage = "fr"; }, get("/a")},
        {"Content-Type", [&](TNetHTTP& h) { request(h)->SetContentType("text/plain"); }, get("/a")},
        {"CharSet", [&](TNetHTTP& h) { request(h)->CharSet = "utf-16"; }, get("/a")},
        {"Cache-control", [&](TNetHTTP& h) { request(h)->CacheControl = "no-cache"; }, get("/a")},
        {"ETag", [&](TNetHTTP& h) { request(h)->ETag = "\"e1\""; }, get("/a")},
        {"Pragma", [&](TNetHTTP& h) { request(h)->Pragma = "no-cache"; }, get("/a")},
        {"X-HTTP-Method-Override", [&](TNetHTTP& h) { request(h)->MethodOverride = "GET"; }, get("/a")},
        {"Range", [&](TNetHTTP& h) { request(h)->SetRange("bytes=0-1"); }, get("/a")},
        {"If-Modified-Since", [&](TNetHTTP& h) { request(h)->LastModified = EncodeDate(2020, 1, 2); },
         get("/a")},
        {"Date", [&](TNetHTTP& h) { request(h)->Date = EncodeDate(2021, 3, 4); }, get("/a")},
        {"Basic credentials",
         [&](TNetHTTP& h) {
             // All three are set together; the credentials then go out with the request, since
             // this peer never sends a challenge.
             request(h)->Username = "user";
             request(h)->Password = "pass";
             request(h)->BasicAuthentication = true;
         },
         get("/a")},
        {"a custom line", [&](TNetHTTP& h) { request(h)->CustomHeaders().Add("X-A: 1"); }, get("/a")},
        {"many custom lines",
         [&](TNetHTTP& h) {
             // 40 values of 300 characters are 12000 bytes, and with names and line ends the head
             // stays below 16 KiB.
             for (int i = 0; i < 40; ++i)
                 request(h)->CustomHeaders().Add("X-M" + std::to_string(i) + ": " + large.substr(0, 300));
         },
         get("/a")},
        {"many large custom lines",
         [&](TNetHTTP& h) {
             // 64 values of 1024 characters are already 65536 bytes, far past 16 KiB, so this head
             // has to be built again for the third request.
             for (int i = 0; i < 64; ++i)
                 request(h)->CustomHeaders().Add("X-L" + std::to_string(i) + ": " + large.substr(0, 1024));
         },
         get("/a")},
        {"the caller's own raw line", [&](TNetHTTP& h) { request(h)->RawHeaders().Add("X-Raw: 1"); },
         get("/a")},
        {"the caller's raw line changed",
         [&](TNetHTTP& h) {
             // The kept client has the lines of its last request here, and the first is
             // overwritten. The fresh client has none yet, so nothing changes there. Both must
             // still send the same head, so the altered line must not reach the server.
             if (request(h)->RawHeaders().Count() > 0)
                 request(h)->RawHeaders().Put(0, "Host: elsewhere.example");
         },
         get("/a")},
        {"the separator", [&](TNetHTTP& h) { request(h)->RawHeaders().NameValueSeparator = ":"; }, get("/a")},
        {"the protocol version", [](TNetHTTP& h) { h.ProtocolVersion = pv1_0; }, get("/a")},
    };
    // Two clients on one thread: one keeps its connection and its last head and is changed between
    // two requests, the other is fresh for each case.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TOwned<TNetHTTP> kept = NewClient();
        // Fills the kept head and tells which connection number the client was given.
        const TSentHeadOf first = Exchange(*kept, get("/a"));
        c.Change(*kept);
        // The change above was made after a head had been sent, so this is the request that could
        // go out with outdated lines.
        const TSentHeadOf second = Exchange(*kept, c.Second);
        TOwned<TNetHTTP> fresh = NewClient();
        c.Change(*fresh);
        const TSentHeadOf expected = Exchange(*fresh, c.Second);
        // Two failed exchanges would give two empty heads, and those would compare as equal.
        ASSERT_FALSE(expected.Head.empty());
        EXPECT_EQ(second.Head, expected.Head);
        if (c.SameConnection) {
            // The same number proves that the head was renewed on the live connection and not
            // merely because the client had to connect again.
            EXPECT_EQ(second.Connection, first.Connection);
        }
        // The header list that callers can read afterwards must agree as well, not just the bytes
        // on the wire.
        EXPECT_EQ(kept->Request()->RawHeaders().Text(), fresh->Request()->RawHeaders().Text());
        // And once more unchanged: the head kept from the last request.
        const TSentHeadOf third = Exchange(*kept, c.Second);
        // No change is applied before the third request, so it must repeat the second exactly,
        // without lines lost or added twice.
        EXPECT_EQ(third.Head, expected.Head);
        EXPECT_EQ(kept->Request()->RawHeaders().Text(), fresh->Request()->RawHeaders().Text());
    }
}

// Cookies come from the manager and not from a field of the request, so they can change while
// everything else about the request stays the same.
TEST(HTTPClientHeadTest, CookiesAreMadeAnewForEachHeadSentAgain) {
    TPythonPeer peer(HeadEchoScript);
    const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(peer.ReadLine()));
    const auto get = [&](const std::string& APath) {
        return [&base, APath](TNetHTTP& AHTTP, TStream* ABody) { AHTTP.Get(base + APath, ABody); };
    };
    TOwned<TNetHTTP> http = NewClient();
    const TSentHeadOf before = Exchange(*http, get("/a"));
    EXPECT_FALSE(Has(before.Head, "Cookie:"));
    // The head is not needed here; the request is made for the Set-Cookie line in its answer.
    Exchange(*http, get("/setcookie"));
    const TSentHeadOf with = Exchange(*http, get("/a"));
    // The line breaks on both sides pin down the whole line, so a second cookie or a doubled value
    // would not match.
    EXPECT_TRUE(Has(with.Head, "\r\nCookie: sid=abc\r\n"));
    // The same head again carries the cookie once; without the cookie it is the first head again.
    EXPECT_EQ(Exchange(*http, get("/a")).Head, with.Head);
    // Takes the cookie away behind the request's back: no field of the request is touched, yet the
    // next head has to lose its Cookie line.
    http->CookieManager()->CookieCollection()->Clear();
    EXPECT_EQ(Exchange(*http, get("/a")).Head, before.Head);
    // The line must also be gone from the header list of the request, not just from what was sent.
    EXPECT_EQ(http->Request()->RawHeaders().IndexOfName("Cookie"), -1);
}

// ---- Digest against a strict server -----------------------------------------------------------------

// A Digest server that offers its challenges per target, checks the answer as RFC 7616 writes it
// (algorithm, qop and nc as tokens, the rest quoted; for auth-int the hash of the body it received) and
// answers 200 "ok <qop> <nonce>", or 401 with the challenges again and the reason in the body.
constexpr const char* DigestServerScript = R"PY(
import hashlib, http.server, re, sys
def md5(b): return hashlib.md5(b).hexdigest()
OFFERS = {
    "/multi": ['Digest realm="r", nonce="n1", algorithm=SHA-256, qop="auth"',
               'Digest realm="r", nonce="n2", algorithm=MD5, qop="auth-int"'],
    "/int": ['Digest realm="r", nonce="n3", qop="auth-int"'],
    "/both": ['Digest realm="r", nonce="n4", algorithm=MD5, qop="auth-int,auth"'],
    "/sess": ['Digest realm="r", nonce="n5", algorithm=SHA-512-256, qop="auth"',
              'Digest realm="r", nonce="n6", algorithm=MD5-sess, qop="auth-int"'],
    "/oneline": ['Digest realm="r", nonce="n9, not a split", algorithm=SHA-256, qop="auth", '
                 'Digest realm="r", nonce="n10", algorithm=MD5, qop="auth-int"'],
    "/none": ['Digest realm="r", nonce="n7", algorithm=SHA-256, qop="auth"',
              'Digest realm="r", nonce="n8", algorithm=SHA-512-256, qop="auth"'],
}
TOKENS = {"algorithm", "qop", "nc"}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def check(self, body):
        a = self.headers.get("Authorization") or ""
        if not a.startswith("Digest "): return "no digest"
        p = {}
        for m in re.finditer(r'(\w+)=("(?:[^"\\]|\\.)*"|[^,\s]*)', a[7:]):
            k, v = m.group(1), m.group(2)
            quoted = v.startswith('"')
            if (k in TOKENS) == quoted: return k + (" quoted" if quoted else " not quoted")
            p[k] = v[1:-1] if quoted else v
        alg = p.get("algorithm", "MD5")
        ha1 = md5(b"user:r:pa ss")
        if alg.lower() == "md5-sess": ha1 = md5((ha1 + ":" + p["nonce"] + ":" + p["cnonce"]).encode())
        a2 = self.command + ":" + p["uri"]
        if p.get("qop") == "auth-int": a2 += ":" + md5(body)
        want = md5((":".join([ha1, p["nonce"], p["nc"], p["cnonce"], p["qop"], md5(a2.encode())])).encode())
        if p.get("response") != want: return "wrong response for qop " + p.get("qop", "")
        return "ok " + p["qop"] + " " + p["nonce"]
    def do_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        verdict = self.check(body)
        ok = verdict.startswith("ok")
        self.send_response(200 if ok else 401)
        if not ok:
            for c in OFFERS[self.path]: self.send_header("WWW-Authenticate", c)
        out = verdict.encode()
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_PUT = do_POST = do_any
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// The server's answer names the qop and the nonce that were used, and each offered challenge has a
// nonce of its own. That makes it visible which one the client picked and whether its hash was
// right.
TEST(HTTPClientDigestTest, TakesTheFirstSupportedChallengeAndSignsTheBodyForAuthInt) {
    TPythonPeer peer(DigestServerScript);
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.ReadPort());
    // A body far larger than a form, with every octet value, so that no text encoding may stand between
    // what is hashed and what is sent.
    std::string payload(256 * 1024 + 5, '\0');
    // 131 is odd, so 256 bytes in a row take all 256 values, among them zero and those that are
    // not valid text.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 131) & 0xFF);
    // On "/multi" the first challenge asks for SHA-256, which the client does not have, so the MD5
    // one with nonce n2 is taken. On "/both" auth is chosen although auth-int is listed first. On
    // "/oneline" a comma inside a quoted nonce must not be mistaken for the start of the second
    // challenge.
    struct Case {
        std::string Path;
        bool WithBody;
        std::string Answer;
    };
    const Case cases[] = {
        {"/multi", true, "ok auth-int n2"},
        {"/multi", false, "ok auth-int n2"},
        {"/int", true, "ok auth-int n3"},
        {"/both", true, "ok auth n4"},
        {"/sess", true, "ok auth-int n6"},
        // Both challenges in one header value.
        {"/oneline", true, "ok auth-int n10"},
    };
    // Two clients on one thread, each with its own scheme and nonce count.
    TOwned<TNetHTTP> clients[] = {NewClient(), NewClient()};
    for (TOwned<TNetHTTP>& http : clients) {
        // Without this option the 401 would be returned to the caller and no second request would
        // be sent.
        http->HTTPOptions.Include(hoInProcessAuth);
        http->Request()->Username = "user";
        http->Request()->Password = "pa ss";
    }
    for (const Case& c : cases) {
        // The two clients alternate on each target, so a nonce or a count shared between them
        // would lead to a wrong response value.
        for (TOwned<TNetHTTP>& http : clients) {
            SCOPED_TRACE(c.Path + (c.WithBody ? " with a body" : " without a body"));
            // Each target is a new challenge: the scheme of the one before does not carry over.
            http->Request()->Authentication.reset();
            // A new stream for each call. Within one call its content is needed repeatedly: for
            // the request that is refused, for the hash when auth-int is used, and for the request
            // that carries the answer.
            TStringStream source(payload);
            const std::string text =
                c.WithBody ? http->Put(base + c.Path, &source) : http->Get(base + c.Path);
            // A wrong hash, or a token quoted against the rules, would put the server's reason in
            // this text instead.
            EXPECT_EQ(text, c.Answer);
            EXPECT_EQ(http->ResponseCode(), 200);
            // The answer was accepted at once. A second retry would mean that the first response
            // value was refused.
            EXPECT_EQ(http->AuthRetries(), 1);
        }
    }
    // Only algorithms the client does not have: the scheme's error stands.
    TOwned<TNetHTTP> http = NewClient();
    http->HTTPOptions.Include(hoInProcessAuth);
    http->Request()->Username = "user";
    http->Request()->Password = "pa ss";
    // Both challenges of "/none" name algorithms from the SHA-2 family. The caller gets the error
    // of the scheme, which tells more than a protocol exception with code 401 would.
    EXPECT_THROW(http->Get(base + "/none"), ENetInvalidAlgorithm);
}

} // namespace
} // namespace jov::testing
