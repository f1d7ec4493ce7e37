// HTTP/2 on the server, against real clients on every connection model: nghttp (its default PRIORITY
// frames, a large upload, push), curl with prior knowledge and over TLS with ALPN, python3-h2 with
// hand-made bad frames, and a hundred concurrent uploads on one connection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "DateTime.h"
#include "NetPythonPeer.h"
#include "NetTLSTestSupport.h"
#include "ShellTestSupport.h"
#include "WSServerModelFixture.h"
#include "jovNetCustomHTTPServer.h"
#include "jovNetGlobalProtocols.h"

#include <zlib.h>

namespace jov::testing {
namespace {

// A body of n octets that any side can rebuild.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// A CRC-32, for uploads compared on both sides.
uint64_t Digest(const std::string& s) {
    return ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
}

std::string StreamText(TStream* AStream) {
    if (AStream == nullptr) return {};
    std::string s(static_cast<size_t>(AStream->Size()), '\0');
    AStream->SetPosition(0);
    if (!s.empty()) AStream->ReadBuffer(s.data(), static_cast<int64_t>(s.size()));
    return s;
}

class WSServerHTTP2Test : public WSServerModelTest {
protected:
    void SetUp() override {
        WSServerModelTest::SetUp();
        Root.Write("index.html", "<html><link rel=stylesheet href=/style.css><body>hello h2</body></html>");
        Root.Write("style.css", "body { color: red }");
        Root.Write("app.js", "console.log('h2');");
        Server->HTTP2Options()->Enabled = true;
        Server->SetDocumentRoot(Root.Path());
        Server->OnCommandGet = [](TNetContext*, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
            if (Q->Document == "/upload") {
                const std::string body = StreamText(Q->PostStream());
                R->ContentText = "got " + std::to_string(body.size()) + " " + std::to_string(Digest(body));
                R->SetContentType("text/plain");
                return;
            }
            if (Q->Document == "/echo") {
                R->ContentText = Q->Command + " " + Q->Document + " q=" + Q->QueryParams +
                                 " host=" + Q->Host + " v=" + Q->Version;
                R->SetContentType("text/plain");
                R->CustomHeaders().Add("X-Test: yes");
                R->CustomHeaders().Add("Connection: keep-alive");
            }
        };
    }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(Port); }
    void Start() {
        Server->SetActive(true);
        ASSERT_TRUE(Server->Active());
    }

    TTempFolder Root;
};

TEST_P(WSServerHTTP2Test, NghttpAndCurlWithPriorKnowledge) {
    Start();
    int rc = 0;
    // nghttp sends its PRIORITY frames for idle streams first, then the request.
    std::string out = RunShell("nghttp -v " + Base() + "/index.html", &rc, 30);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("PRIORITY"), std::string::npos) << out;
    EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
    EXPECT_NE(out.find("hello h2"), std::string::npos) << out;
    EXPECT_NE(out.find("server: Ravelnet 4.4.8"), std::string::npos) << out;
    EXPECT_EQ(out.find("recv GOAWAY"), std::string::npos) << out;

    // Fields come out lower case, connection-specific ones never.
    out = RunShell("curl -s -i --http2-prior-knowledge \"" + Base() + "/echo?a=1\"", &rc, 30);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("HTTP/2 200"), std::string::npos) << out;
    EXPECT_NE(out.find("x-test: yes"), std::string::npos) << out;
    EXPECT_EQ(out.find("connection:"), std::string::npos) << out;
    EXPECT_NE(out.find("GET /echo q=a=1 host=127.0.0.1:" + std::to_string(Port) + " v=HTTP/2"),
              std::string::npos)
        << out;

    // Unknown paths: the HTTP/1.1 side's default page, on the request's stream.
    out = RunShell("curl -s -o /dev/null -w %{http_code} --http2-prior-knowledge " + Base() + "/nothing", &rc,
                   30);
    EXPECT_EQ(out, "200");
    // The document root keeps its requests inside.
    out = RunShell("curl -s --path-as-is --http2-prior-knowledge " + Base() + "/../../etc/passwd", &rc, 30);
    EXPECT_EQ(out.find("root:"), std::string::npos) << out;
    // Links are followed while they stay inside the root, by any name, and refused once they leave it.
    const std::string outside = Root.Path() + ".outside";
    std::ofstream(outside, std::ios::binary) << "OUTSIDE";
    ASSERT_EQ(::symlink((Root.Path() + "/index.html").c_str(), Root.File("abs-in").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), Root.File("out").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", Root.File("etc").c_str()), 0);
    out = RunShell("curl -s --http2-prior-knowledge " + Base() + "/abs-in", &rc, 30);
    EXPECT_NE(out.find("hello h2"), std::string::npos) << out;
    for (const char* path : {"/out", "/etc/passwd"}) {
        out = RunShell(std::string("curl -s --http2-prior-knowledge ") + Base() + path, &rc, 30);
        EXPECT_EQ(out.find("OUTSIDE"), std::string::npos) << path;
        EXPECT_EQ(out.find("root:"), std::string::npos) << path;
    }
    ::unlink(outside.c_str());
    ExpectModel();
}

// The fields of a response record, as HEADERS carries them: each set field under its lower-case name,
// the content type with the charset set or removed, values trimmed, the HTTP/1.1 connection fields left
// out. Several answers share one connection (and so the thread that writes them) with types and
// charsets changing between them.
TEST_P(WSServerHTTP2Test, ResponseRecordFieldsReachHeaders) {
    const TDateTime modified = UTCToLocal(EncodeDateTime(1994, 11, 6, 8, 49, 37, 0));
    const TDateTime expires = UTCToLocal(EncodeDateTime(2031, 1, 2, 3, 4, 5, 0));
    Server->OnCommandGet = [&](TNetContext*, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
        const std::string& d = Q->Document;
        R->ContentText = "body of " + d;
        if (d == "/fields") {
            R->SetContentType("text/plain");
            R->CharSet = "utf-8";
            R->CacheControl = "no-store";
            R->ETag = "\"v1\"";
            R->Pragma = "no-cache";
            R->AcceptRanges = "bytes";
            R->ContentLanguage = "de";
            R->Location = "/elsewhere";
            R->LastModified = modified;
            R->Expires = expires;
        } else if (d == "/hop") {
            R->SetContentType("text/plain");
            R->TransferEncoding = "chunked";
        } else if (d == "/trimmed") {
            R->SetContentType("text/plain");
            R->ETag = "\"t\"  ";
            R->CacheControl = " max-age=5";
        } else if (d == "/custom") {
            R->SetContentType("application/json");
            R->CustomHeaders().Add("X-One: 1");
        } else if (d == "/css") {
            R->SetContentType("text/css");
        } else if (d == "/json") {
            R->SetContentType("application/json; charset=utf-8");
        } else if (d == "/latin") {
            R->SetContentType("text/html");
            R->CharSet = "ISO-8859-1";
        }
    };
    Start();
    struct TCase {
        const char* Path;
        std::vector<std::string> Present;
        std::vector<std::string> Absent;
    };
    const std::vector<TCase> cases = {
        {"/fields",
         {"content-type: text/plain; charset=utf-8", "cache-control: no-store", "etag: \"v1\"",
          "pragma: no-cache", "accept-ranges: bytes", "content-language: de", "location: /elsewhere",
          "last-modified: Sun, 06 Nov 1994 08:49:37 GMT", "expires: Thu, 02 Jan 2031 03:04:05 GMT",
          "content-length: 15", "server: "},
         {}},
        {"/hop", {"content-type: text/plain", "content-length: 12"}, {"transfer-encoding:"}},
        {"/trimmed", {"etag: \"t\"\r", "cache-control: max-age=5\r"}, {}},
        {"/custom", {"x-one: 1", "content-type: application/json"}, {}},
        {"/css", {"content-type: text/css"}, {}},
        {"/json", {"content-type: application/json; charset=utf-8"}, {}},
        {"/latin", {"content-type: text/html; charset=ISO-8859-1"}, {}},
    };
    // One connection for all of them, then the same paths again in reverse order (nghttp: curl does not
    // reuse a connection with prior knowledge, and nghttp asks for each URL once).
    std::string urls;
    for (const TCase& c : cases)
        urls += " " + Base() + c.Path;
    for (auto c = cases.rbegin(); c != cases.rend(); ++c)
        urls += " " + Base() + c->Path + "?again";
    const TDateTime before = Now();
    int rc = 0;
    const std::string out = RunShell("nghttp -v -n" + urls, &rc, 30);
    const TDateTime after = Now();
    ASSERT_EQ(rc, 0) << out;
    // Each stream's path from the request nghttp sent, and the fields it received as "\nname: value\r".
    std::map<int, std::string> pathOf, headOf;
    std::istringstream lines(out);
    std::string line;
    int sending = -1;
    while (std::getline(lines, line)) {
        if (const size_t at = line.find("send HEADERS frame <"); at != std::string::npos) {
            sending = std::stoi(line.substr(line.find("stream_id=", at) + 10));
        } else if (const size_t recv = line.find("recv (stream_id="); recv != std::string::npos) {
            const int id = std::stoi(line.substr(recv + 16));
            headOf[id] += "\n" + line.substr(line.find(") ", recv) + 2) + "\r";
        } else if (const size_t path = line.find(":path: "); path != std::string::npos && sending >= 0) {
            pathOf[sending] = line.substr(path + 7);
            sending = -1;
        }
    }
    ASSERT_EQ(pathOf.size(), 2 * cases.size()) << out;
    for (const auto& [id, path] : pathOf) {
        const auto c = std::find_if(cases.begin(), cases.end(),
                                    [&](const TCase& x) { return path.substr(0, path.find('?')) == x.Path; });
        ASSERT_NE(c, cases.end()) << path;
        const std::string& head = headOf[id];
        EXPECT_NE(head.find("\n:status: 200\r"), std::string::npos) << path << ":" << head;
        for (const std::string& field : c->Present)
            EXPECT_NE(head.find("\n" + field), std::string::npos)
                << path << " lacks " << field << ":" << head;
        for (const std::string& field : c->Absent)
            EXPECT_EQ(head.find("\n" + field), std::string::npos) << path << " has " << field << ":" << head;
        // The date is the answer's own, within the run.
        const size_t date = head.find("\ndate: ");
        ASSERT_NE(date, std::string::npos) << path << ":" << head;
        const TDateTime sent = InternetDateToLocal(head.substr(date + 7, head.find('\r', date) - date - 7));
        EXPECT_GE(sent, before - 1.0 / SecsPerDay) << path << ":" << head;
        EXPECT_LE(sent, after + 1.0 / SecsPerDay) << path << ":" << head;
    }
}

TEST_P(WSServerHTTP2Test, LargeUploadsAndManyRequestsOnOneConnection) {
    Start();
    const std::string big = Pattern(3 * 1024 * 1024 + 17);
    Root.Write("big.bin", big);
    int rc = 0;
    std::string out = RunShell("nghttp -v -d " + Root.File("big.bin") + " " + Base() + "/upload", &rc, 60);
    EXPECT_EQ(rc, 0) << out.substr(0, 4000);
    EXPECT_NE(out.find("got " + std::to_string(big.size()) + " " + std::to_string(Digest(big))),
              std::string::npos)
        << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    // The same file back, larger than every window: whole, and twice over one connection.
    out = RunShell("curl -s --http2-prior-knowledge -o " + Root.File("got") + " " + Base() + "/big.bin", &rc,
                   60);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(ReadFile(Root.File("got")) == big);
    out = RunShell("nghttp -v -n " + Base() + "/big.bin " + Base() +
                       "/big.bin?again | grep -c \"^ *; END_STREAM$\"",
                   &rc, 60);
    EXPECT_EQ(out, "2\n");
}

TEST_P(WSServerHTTP2Test, PushPromisesFollowTheClientsSetting) {
    TStringList links;
    links.Add("/style.css");
    links.Add("/app.js");
    Server->PushPromiseAddPreLoadLinks("/index.html", &links);
    Start();
    int rc = 0;
    std::string out = RunShell("nghttp -v -n " + Base() + "/index.html", &rc, 30);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("PUSH_PROMISE"), std::string::npos) << out;
    EXPECT_NE(out.find("promised_stream_id=2"), std::string::npos) << out;
    EXPECT_NE(out.find("promised_stream_id=4"), std::string::npos) << out;
    EXPECT_NE(out.find(":scheme: http"), std::string::npos) << out;
    EXPECT_NE(out.find(":authority: 127.0.0.1:" + std::to_string(Port)), std::string::npos) << out;
    // The promised responses follow on their own streams.
    EXPECT_NE(out.find("recv (stream_id=2) :status: 200"), std::string::npos) << out;
    EXPECT_NE(out.find("recv (stream_id=4) :status: 200"), std::string::npos) << out;
    out = RunShell("nghttp -v -n --no-push " + Base() + "/index.html", &rc, 30);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("PUSH_PROMISE"), std::string::npos) << out;
    EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
    Server->PushPromiseRemovePreLoadLinks("/index.html");
    out = RunShell("nghttp -v -n " + Base() + "/index.html", &rc, 30);
    EXPECT_EQ(out.find("PUSH_PROMISE"), std::string::npos) << out;
}

// The authentication gate of HTTP/1.1 holds for HTTP/2 requests, each judged on its own stream: a
// refused one gets its 401 with the challenge and the connection serves the next.
TEST_P(WSServerHTTP2Test, AuthenticationGateOnEachStream) {
    Server->Authentication()->Enabled = true;
    Server->Authentication()->Basic()->Enabled = true;
    Server->Authentication()->AuthUsers()->Add("ann=pw1");
    Start();
    struct TCase {
        const char* Credentials;
        const char* Status;
    } cases[] = {{"-u ann:pw1 ", "200"}, {"-u ann:pw2 ", "401"}, {"", "401"}};
    int rc = 0;
    for (const TCase& c : cases) {
        const std::string out = RunShell(
            std::string("curl -s -i --http2-prior-knowledge ") + c.Credentials + Base() + "/echo", &rc, 30);
        EXPECT_EQ(out.rfind(std::string("HTTP/2 ") + c.Status, 0), 0u) << c.Credentials << out;
        if (std::string(c.Status) == "401")
            EXPECT_NE(out.find("www-authenticate: Basic realm=\"Ravelnet 4.4.8\""), std::string::npos) << out;
        else
            EXPECT_NE(out.find("GET /echo"), std::string::npos) << out;
    }
    // Two requests on one connection, the first refused: the second is still answered.
    const std::string out = RunShell("nghttp -n -v " + Base() + "/a.html " + Base() + "/b.html", &rc, 30);
    EXPECT_NE(out.find("recv (stream_id=13) :status: 401"), std::string::npos) << out;
    EXPECT_NE(out.find("recv (stream_id=15) :status: 401"), std::string::npos) << out;
    EXPECT_EQ(out.find("recv GOAWAY"), std::string::npos) << out;
}

// A python3-h2 client that opens N streams at once, each uploading its own body, and prints each
// answer; the windows of both sides are exercised by bodies larger than the initial window.
const char* kConcurrentScript = R"PY(
import sys, socket, h2.connection, h2.config, h2.events, zlib
port, n, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
base = bytes(range(251)) * (size // 251 + 2)
s = socket.create_connection(("127.0.0.1", port), timeout=30)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
s.sendall(c.data_to_send())
bodies, pending, answers = {}, {}, {}
for i in range(n):
    sid = c.get_next_available_stream_id()
    body = base[i % 251:i % 251 + size]
    c.send_headers(sid, [(":method", "POST"), (":path", "/upload"), (":scheme", "http"), (":authority", "x")])
    bodies[sid] = body
    pending[sid] = 0
    answers[sid] = b""
s.sendall(c.data_to_send())
done = 0
def pump():
    for sid in list(pending):
        off = pending[sid]
        body = bodies[sid]
        while off < len(body):
            w = min(c.local_flow_control_window(sid), c.max_outbound_frame_size, len(body) - off)
            if w <= 0: break
            c.send_data(sid, body[off:off + w])
            off += w
        pending[sid] = off
        if off == len(body):
            c.end_stream(sid)
            del pending[sid]
    s.sendall(c.data_to_send())
pump()
while done < n:
    data = s.recv(65536)
    if not data: break
    for e in c.receive_data(data):
        if isinstance(e, h2.events.DataReceived):
            answers[e.stream_id] += e.data
            c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        elif isinstance(e, h2.events.StreamEnded):
            done += 1
        elif isinstance(e, h2.events.StreamReset):
            print("RESET", e.stream_id, e.error_code); done += 1
    pump()
ok = 0
for sid, a in answers.items():
    b = bodies[sid]
    if a.decode() == "got %d %d" % (len(b), zlib.crc32(b)): ok += 1
    else: print("BAD", sid, a[:80])
print("OK", ok, flush=True)
)PY";

// Two connections at once (on the completion-port model they may share a work thread), one of them with
// a hundred streams open together, the server's limit.
TEST_P(WSServerHTTP2Test, HundredConcurrentStreamsWithUploadsAllComplete) {
    Start();
    TPythonPeer hundred(kConcurrentScript, {std::to_string(Port), "100", "100000"});
    TPythonPeer thirty(kConcurrentScript, {std::to_string(Port), "30", "70000"});
    for (auto [peer, expected] :
         {std::pair<TPythonPeer*, const char*>{&hundred, "OK 100"}, {&thirty, "OK 30"}}) {
        std::string last;
        for (;;) {
            std::string line = peer->ReadLine(60000);
            if (line.empty() || line.rfind("OK", 0) == 0) {
                last = line;
                break;
            }
            ADD_FAILURE() << line;
        }
        EXPECT_EQ(last, expected);
    }
}

// Requests on streams 1, 3 and 5 at once; prints the streams in the order their answers end, with the body.
const char* kOrderScript = R"PY(
import sys, socket, h2.connection, h2.config, h2.events
port = int(sys.argv[1])
paths = sys.argv[2:]
s = socket.create_connection(("127.0.0.1", port), timeout=30)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
for p in paths:
    c.send_headers(c.get_next_available_stream_id(), [(":method", "GET"), (":path", p), (":scheme", "http"), (":authority", "x")], end_stream=True)
s.sendall(c.data_to_send())
bodies, order = {}, []
while len(order) < len(paths):
    d = s.recv(65536)
    if not d: break
    for e in c.receive_data(d):
        if isinstance(e, h2.events.DataReceived):
            bodies[e.stream_id] = bodies.get(e.stream_id, b"") + e.data
            c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        elif isinstance(e, h2.events.StreamEnded):
            order.append("%d:%s" % (e.stream_id, bodies.get(e.stream_id, b"").decode()))
    s.sendall(c.data_to_send())
print(" ".join(order), flush=True)
)PY";

// A handler that waits holds its own stream only: the requests behind it on the same connection are
// answered meanwhile (the slow one is released by the last of them).
TEST_P(WSServerHTTP2Test, ASlowHandlerHoldsOnlyItsOwnStream) {
    // Held by the handler too: its thread may still be leaving it when the client has all answers.
    struct TGate {
        std::mutex Lock;
        std::condition_variable Wake;
        bool Released = false;
    };
    auto gate = std::make_shared<TGate>();
    Server->OnCommandGet = [gate](TNetContext*, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
        if (Q->Document == "/slow") {
            std::unique_lock<std::mutex> l(gate->Lock);
            // Bounded only so that a broken server cannot hang the suite.
            gate->Wake.wait_for(l, std::chrono::seconds(20), [&] { return gate->Released; });
            R->ContentText = gate->Released ? "slow-released" : "slow-timed-out";
        } else if (Q->Document == "/release") {
            std::lock_guard<std::mutex> l(gate->Lock);
            gate->Released = true;
            gate->Wake.notify_all();
            R->ContentText = "release";
        } else {
            R->ContentText = "fast";
        }
    };
    Start();
    TPythonPeer peer(kOrderScript, {std::to_string(Port), "/slow", "/fast", "/release"});
    const std::string line = peer.ReadLine(60000);
    // The slow request was released by a later stream while it waited: served one after another, it
    // would have timed out. Once released it may end before the others' answers are written.
    EXPECT_NE(line.find("1:slow-released"), std::string::npos) << line;
    EXPECT_NE(line.find("3:fast"), std::string::npos) << line;
    EXPECT_NE(line.find("5:release"), std::string::npos) << line;
}

// Each case: the frames after the preface (hex), and what must come back: "GOAWAY <code>" with the last
// stream, or "RST <stream> <code>" followed by a good answer on the next stream ("then 200").
// Requests with the :path values given, on one connection; prints each body on a line of its own.
const char* kPathsScript = R"PY(
import socket, sys
import h2.config, h2.connection, h2.events
port, paths = int(sys.argv[1]), sys.argv[2:]
s = socket.create_connection(("127.0.0.1", port))
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                                         validate_outbound_headers=False,
                                                         normalize_outbound_headers=False))
c.initiate_connection()
ids = []
for p in paths:
    sid = c.get_next_available_stream_id()
    ids.append(sid)
    c.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", p)],
                   end_stream=True)
s.sendall(c.data_to_send())
bodies, ended = {}, set()
while len(ended) < len(ids):
    data = s.recv(65536)
    if not data:
        break
    for e in c.receive_data(data):
        if isinstance(e, h2.events.DataReceived):
            bodies[e.stream_id] = bodies.get(e.stream_id, b"") + e.data
            c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        elif isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)):
            ended.add(e.stream_id)
    s.sendall(c.data_to_send())
for sid in ids:
    sys.stdout.buffer.write(bodies.get(sid, b"") + b"\n")
sys.stdout.buffer.flush()
)PY";

// The request's document is the target's path URL-decoded, with back-slashes as slashes and without a
// fragment, as on HTTP/1.1; many targets share one connection, plain ones among the others.
TEST_P(WSServerHTTP2Test, RequestDocumentIsTheDecodedPathOfItsTarget) {
    Server->OnCommandGet = [](TNetContext*, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
        // Octets past ASCII as hex, so that no body encoding stands between the document and the test.
        std::string document;
        for (const char c : Q->Document) {
            if (static_cast<unsigned char>(c) < 0x80) {
                document += c;
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
                document += hex;
            }
        }
        R->ContentText = "[" + document + "|" + Q->QueryParams + "]";
        R->SetContentType("text/plain");
    };
    Start();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/plain/file.txt", "[/plain/file.txt|]"},
        {"/a%20b/c.txt", "[/a b/c.txt|]"},
        {"/caf%C3%A9/x", "[/caf%C3%A9/x|]"},
        {"/caf\xC3\xA9/x", "[/caf%C3%A9/x|]"},
        {"/x\\y\\z.txt", "[/x/y/z.txt|]"},
        {"/frag.txt#part", "[/frag.txt|]"},
        {"/dir/?k=v", "[/dir/|k=v]"},
        {"/a:b/c", "[/a:b/c|]"},
        {"/", "[/|]"},
        {"/q.txt?x=%41#y", "[/q.txt|x=%41#y]"},
    };
    std::vector<std::string> args = {std::to_string(Port)};
    for (const auto& c : cases)
        args.push_back(c.first);
    TPythonPeer peer(kPathsScript, args);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(peer.ReadLine(30000), c.second);
    }
    ExpectModel();
}

// Requests answered one after another on two connections (on the completion-port model they may share a
// work thread): each prints the fields its answer carried that the answer before it on any connection
// may have set.
const char* kAnswerAfterAnswerScript = R"PY(
import base64, socket, sys
import h2.config, h2.connection, h2.events
port = int(sys.argv[1])
steps = [s.split(",") for s in sys.argv[2:]]
conns = {}
def conn(name):
    if name not in conns:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        c.initiate_connection()
        s.sendall(c.data_to_send())
        conns[name] = (s, c)
    return conns[name]
for name, path, user in steps:
    s, c = conn(name)
    sid = c.get_next_available_stream_id()
    fields = [(":method", "GET"), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", path)]
    if user != "-":
        fields.append(("authorization", "Basic " + base64.b64encode(user.encode()).decode()))
    c.send_headers(sid, fields, end_stream=True)
    s.sendall(c.data_to_send())
    head, done = {}, False
    while not done:
        data = s.recv(65536)
        if not data:
            break
        for e in c.receive_data(data):
            if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:
                for k, v in e.headers:
                    head[k] = head.get(k, "") + ("|" if k in head else "") + v
            elif isinstance(e, h2.events.DataReceived):
                c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            elif isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and e.stream_id == sid:
                done = True
        s.sendall(c.data_to_send())
    keys = ("www-authenticate", "content-type", "set-cookie", "x-test", "location")
    print(name, path, head.get(":status", "-"), " ".join(k + "=" + head.get(k, "-") for k in keys), flush=True)
)PY";

// The records of a request are used again for the next request served on the same thread: a refusal's
// challenge, a document's media type, a handler's custom line must not show on the next answer.
TEST_P(WSServerHTTP2Test, AnAnswerCarriesNothingOfTheAnswerBeforeIt) {
    Server->Authentication()->Enabled = true;
    Server->Authentication()->Basic()->Enabled = true;
    Server->Authentication()->AuthUsers()->Add("ann=pw1");
    Root.Write("plain", "no extension");
    Start();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a,/index.html,-", "a /index.html 401 www-authenticate=Basic realm=\"Ravelnet 4.4.8\" "},
        {"b,/style.css,ann:pw1", "b /style.css 200 www-authenticate=- content-type=text/css"},
        {"a,/plain,ann:pw1", "a /plain 200 www-authenticate=- content-type="},
        {"b,/echo,ann:pw1", "b /echo 200 www-authenticate=- content-type=text/plain"},
        {"a,/plain,ann:pw1", "a /plain 200 www-authenticate=- content-type="},
        {"b,/index.html,ann:pw2", "b /index.html 401 www-authenticate=Basic realm=\"Ravelnet 4.4.8\" "},
        {"b,/style.css,ann:pw1", "b /style.css 200 www-authenticate=- content-type=text/css"},
    };
    std::vector<std::string> args = {std::to_string(Port)};
    for (const auto& c : cases)
        args.push_back(c.first);
    TPythonPeer peer(kAnswerAfterAnswerScript, args);
    std::string plainType;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string line = peer.ReadLine(30000);
        EXPECT_EQ(line.rfind(c.second, 0), 0u) << line;
        // Nothing but the echo's own handler sets these.
        EXPECT_NE(line.find("set-cookie=- x-test=" +
                            std::string(c.first.find("/echo") != std::string::npos ? "yes" : "-")),
                  std::string::npos)
            << line;
        // A file without an extension gets the same media type every time, whatever came before it.
        if (c.first.find("/plain") != std::string::npos) {
            const std::string type = line.substr(line.find("content-type="),
                                                 line.find(" set-cookie=") - line.find("content-type="));
            if (plainType.empty()) plainType = type;
            EXPECT_EQ(type, plainType) << line;
        }
    }
    ExpectModel();
}

const char* kBadFramesScript = R"PY(
import sys, socket, struct, time, hpack
port, case, until = int(sys.argv[1]), sys.argv[2], sys.argv[3]
enc = hpack.Encoder()
def frame(t, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([t, flags]) + struct.pack(">I", sid) + payload
def headers(sid, fields=None, flags=0x5):
    fields = fields or [(":method", "GET"), (":path", "/index.html"), (":scheme", "http"), (":authority", "x")]
    return frame(1, flags, sid, enc.encode(fields))
settings = frame(4, 0, 0)
ack = frame(4, 1, 0)
def big_headers(sid):
    # A header list past the announced size, split over HEADERS and CONTINUATION frames.
    b = enc.encode([(":method", "GET"), (":path", "/"), (":scheme", "http"), (":authority", "x"), ("x-big", "a" * 70000)])
    chunks = [b[i:i + 16000] for i in range(0, len(b), 16000)]
    out = frame(1, 0x1 | (0x4 if len(chunks) == 1 else 0), sid, chunks[0])
    for i, c in enumerate(chunks[1:]):
        out += frame(9, 0x4 if i == len(chunks) - 2 else 0, sid, c)
    return out
def post(sid, path="/upload"):
    return headers(sid, [(":method", "POST"), (":path", path), (":scheme", "http"), (":authority", "x")], 0x4)
# Built on demand: the encoder's table must hold only what this connection sent.
cases = {
  "headers-before-settings": lambda: headers(1),
  "data-on-idle": lambda: settings + frame(0, 1, 5, b"abc"),
  "even-stream": lambda: settings + headers(2),
  "lower-stream": lambda: settings + headers(5) + headers(3),
  "bad-ping-size": lambda: settings + frame(6, 0, 0, b"1234"),
  "settings-on-stream": lambda: settings + frame(4, 0, 1),
  "bad-enable-push": lambda: settings + frame(4, 0, 0, struct.pack(">HI", 2, 7)),
  "bad-frame-size-setting": lambda: settings + frame(4, 0, 0, struct.pack(">HI", 5, 100)),
  "window-overflow": lambda: settings + frame(8, 0, 0, struct.pack(">I", 0x7fffffff)),
  "zero-window-increment-conn": lambda: settings + frame(8, 0, 0, struct.pack(">I", 0)),
  "continuation-without-headers": lambda: settings + frame(9, 4, 1, b""),
  "bad-hpack": lambda: settings + frame(1, 5, 1, b"\xff\xff\xff\xff\xff\xff"),
  "uppercase-header": lambda: settings + headers(1, [(":method", "GET"), (":path", "/"), (":scheme", "http"), (":authority", "x"), ("X-Up", "1")]),
  "connection-header": lambda: settings + headers(1, [(":method", "GET"), (":path", "/"), (":scheme", "http"), (":authority", "x"), ("connection", "close")]),
  "missing-path": lambda: settings + headers(1, [(":method", "GET"), (":scheme", "http"), (":authority", "x")]),
  "push-from-client": lambda: settings + frame(5, 4, 1, struct.pack(">I", 2)),
  "oversized-frame": lambda: settings + frame(0, 0, 1, b"x" * 16385),
  "content-length-mismatch": lambda: settings + headers(1, [(":method", "POST"), (":path", "/upload"), (":scheme", "http"), (":authority", "x"), ("content-length", "10")], 0x4) + frame(0, 1, 1, b"abc"),
  "zero-window-increment-stream": lambda: settings + headers(1, flags=0x4) + frame(8, 0, 1, struct.pack(">I", 0)) + frame(0, 1, 1) + headers(3),
  "data-after-end-stream": lambda: settings + headers(1, [(":method", "POST"), (":path", "/slow"), (":scheme", "http"), (":authority", "x")], 0x4) + frame(0, 1, 1, b"a") + frame(0, 1, 1, b"b") + headers(3),
  "self-dependency": lambda: settings + frame(2, 0, 3, struct.pack(">IB", 3, 16)) + headers(5),
  "ping": lambda: settings + frame(6, 0, 0, b"12345678") + headers(1),
  "header-list-too-large": lambda: settings + big_headers(1),
  "body-too-large": lambda: settings + post(1) + frame(0, 0, 1, b"x" * 900) + frame(0, 1, 1, b"x" * 900),
  "too-many-streams": lambda: settings + b"".join(post(2 * i + 1) for i in range(101)) + frame(0, 1, 1),
}
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + cases[case]())
buf, out, dec = b"", [], hpack.Decoder()
end = time.time() + 10
closed = False
while time.time() < end:
    try:
        d = s.recv(65536)
    except socket.timeout:
        break
    except ConnectionResetError:
        closed = True
        break
    if not d:
        closed = True
        break
    buf += d
    while len(buf) >= 9:
        n = int.from_bytes(buf[:3], "big"); t, fl = buf[3], buf[4]; sid = int.from_bytes(buf[5:9], "big") & 0x7fffffff
        if len(buf) < 9 + n: break
        p = buf[9:9 + n]; buf = buf[9 + n:]
        if t == 7:
            out.append("GOAWAY %d %d" % (int.from_bytes(p[4:8], "big"), int.from_bytes(p[:4], "big") & 0x7fffffff))
        elif t == 3:
            out.append("RST %d %d" % (sid, int.from_bytes(p[:4], "big")))
        elif t == 1:
            h = dec.decode(p)
            out.append("HEADERS %d %s" % (sid, dict(h).get(":status")))
        elif t == 6 and fl & 1:
            out.append("PINGACK %s" % p.decode())
    if any(o.startswith(until) for o in out):
        break
print(" | ".join(out) + (" | CLOSED" if closed else ""), flush=True)
)PY";

struct TBadFrame {
    const char* Case;
    const char* Expect;
    // What ends the client's wait.
    const char* Until;
};

TEST_P(WSServerHTTP2Test, BadFramesEndTheStreamOrTheConnection) {
    Server->OnCommandGet = [](TNetContext*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* R) {
        R->ContentText = "ok";
    };
    Server->GetHTTPServer()->MaximumBodySize = 1000;
    Start();
    // Connection errors: GOAWAY with the code and the last stream processed.
    const TBadFrame cases[] = {
        {"headers-before-settings", "GOAWAY 1 ", "GOAWAY"},
        {"data-on-idle", "GOAWAY 1 0", "GOAWAY"},
        {"even-stream", "GOAWAY 1 0", "GOAWAY"},
        {"lower-stream", "GOAWAY 1 5", "GOAWAY"},
        {"bad-ping-size", "GOAWAY 6 0", "GOAWAY"},
        {"settings-on-stream", "GOAWAY 1 0", "GOAWAY"},
        {"bad-enable-push", "GOAWAY 1 0", "GOAWAY"},
        {"bad-frame-size-setting", "GOAWAY 1 0", "GOAWAY"},
        {"window-overflow", "GOAWAY 3 0", "GOAWAY"},
        {"zero-window-increment-conn", "GOAWAY 1 0", "GOAWAY"},
        {"continuation-without-headers", "GOAWAY 1 0", "GOAWAY"},
        {"bad-hpack", "GOAWAY 9 1", "GOAWAY"},
        {"uppercase-header", "GOAWAY 1 1", "GOAWAY"},
        {"connection-header", "GOAWAY 1 1", "GOAWAY"},
        {"missing-path", "GOAWAY 1 1", "GOAWAY"},
        {"push-from-client", "GOAWAY 1 0", "GOAWAY"},
        {"oversized-frame", "GOAWAY 6 0", "GOAWAY"},
        {"content-length-mismatch", "GOAWAY 1 1", "GOAWAY"},
        // Sizes past our settings: ENHANCE_YOUR_CALM.
        {"header-list-too-large", "GOAWAY 11 1", "GOAWAY"},
        {"body-too-large", "GOAWAY 11 1", "GOAWAY"},
        // Stream errors: the stream is reset and the next one is served on the same connection.
        {"zero-window-increment-stream", "RST 1 1", "HEADERS 3 200"},
        {"data-after-end-stream", "RST 1 5", "HEADERS 3 200"},
        {"self-dependency", "RST 3 1", "HEADERS 5 200"},
        {"ping", "PINGACK 12345678", "HEADERS 1 200"},
        // The stream past SETTINGS_MAX_CONCURRENT_STREAMS is refused; the connection carries on.
        {"too-many-streams", "RST 201 7", "HEADERS 1 200"},
    };
    for (const TBadFrame& c : cases) {
        TPythonPeer peer(kBadFramesScript, {std::to_string(Port), c.Case, c.Until});
        const std::string line = peer.ReadLine(30000);
        EXPECT_NE(line.find(c.Expect), std::string::npos) << c.Case << ": " << line;
        EXPECT_NE(line.find(c.Until), std::string::npos) << c.Case << ": " << line;
        if (std::string(c.Until) != "GOAWAY") {
            EXPECT_EQ(line.find("GOAWAY"), std::string::npos) << c.Case << ": " << line;
        }
    }
}

TEST_P(WSServerHTTP2Test, CurlOverTLSChoosesH2ByALPN) {
    UseTLS();
    // HTTP/2 connections raise the connect event only when asked to (the fixture records the transport
    // there).
    Server->HTTP2Options()->Events()->OnConnect = true;
    Start();
    int rc = 0;
    const std::string url = "https://localhost:" + std::to_string(Port);
    std::string out =
        RunShell("curl -s -i --http2 --cacert " + Files->File("ca.pem") +
                     " --resolve localhost:" + std::to_string(Port) + ":127.0.0.1 " + url + "/index.html",
                 &rc, 30);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("HTTP/2 200"), std::string::npos) << out;
    EXPECT_NE(out.find("hello h2"), std::string::npos) << out;
    ExpectTLSModel();
}

// Headless Chromium loads a page, its style sheet and script, and a fetch over h2 through TLS (the
// test's certificate trusted by a flag); the page reports the protocol of each load.
TEST_P(WSServerHTTP2Test, ChromiumLoadsAPageAndItsAssetsOverH2) {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "/usr/bin/chromium is not installed";
    Root.Write("page.html",
               "<html><head><link rel=stylesheet href=/style.css><script src=/app.js></script></head>"
               "<body><div id=out>pending</div><script>"
               "window.addEventListener('load', () => {"
               "  const res = performance.getEntriesByType('resource').map("
               "      r => r.name.split('/').pop() + ':' + r.nextHopProtocol).join(' ');"
               "  const nav = performance.getEntriesByType('navigation')[0].nextHopProtocol;"
               "  fetch('/echo?from=page').then(r => r.text()).then(t => {"
               "    document.getElementById('out').textContent = 'nav:' + nav + ' ' + res + ' js:' + "
               "window.jsLoaded +"
               "        ' fetch:' + t; });"
               "});</script></body></html>");
    Root.Write("app.js", "window.jsLoaded = 'yes';");
    UseTLS();
    Start();
    TTempFolder profile;
    int rc = 0;
    const std::string out = RunShell(
        "/usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync --disable-extensions "
        "--disable-dev-shm-usage --ignore-certificate-errors --user-data-dir=" +
            profile.Path() + " --virtual-time-budget=10000 --dump-dom https://127.0.0.1:" +
            std::to_string(Port) + "/page.html 2>/dev/null",
        &rc, 90);
    EXPECT_NE(out.find("nav:h2"), std::string::npos) << out;
    EXPECT_NE(out.find("style.css:h2"), std::string::npos) << out;
    EXPECT_NE(out.find("app.js:h2"), std::string::npos) << out;
    EXPECT_NE(out.find("js:yes"), std::string::npos) << out;
    EXPECT_NE(out.find("fetch:GET /echo q=from=page"), std::string::npos) << out;
    EXPECT_NE(out.find("v=HTTP/2"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Models, WSServerHTTP2Test, ::testing::ValuesIn(AllModels()), ModelName);

} // namespace
} // namespace jov::testing

namespace jov {
namespace {

// Handlers of one connection's streams run on a pool: a job posted while the only idle thread has been
// woken for a slow job, but has not taken it yet, must get a thread of its own, not wait behind it.
TEST(HTTP2RequestWorkersTest, AJobPostedRightAfterASlowOneIsNotHeldBehindIt) {
    TjovHTTP2RequestWorkers workers(8);
    for (int round = 0; round < 50; ++round) {
        // One thread, idle.
        std::mutex lock;
        std::condition_variable changed;
        bool warm = false, released = false, slowDone = false;
        if (round == 0) {
            workers.Post([&] {
                std::lock_guard<std::mutex> g(lock);
                warm = true;
                changed.notify_all();
            });
            std::unique_lock<std::mutex> g(lock);
            ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(5), [&] { return warm; }));
        }
        usleep(2000);
        // The slow job waits for the quick one, which is posted right behind it.
        workers.Post([&] {
            std::unique_lock<std::mutex> g(lock);
            changed.wait_for(g, std::chrono::seconds(5), [&] { return released; });
            slowDone = true;
            changed.notify_all();
        });
        workers.Post([&] {
            std::lock_guard<std::mutex> g(lock);
            released = true;
            changed.notify_all();
        });
        std::unique_lock<std::mutex> g(lock);
        ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(10), [&] { return slowDone; }));
        const bool quickRanFirst = released;
        // Either way the quick job has run before its variables go.
        ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(10), [&] { return released; }));
        EXPECT_TRUE(quickRanFirst) << "round " << round << ": the quick job waited behind the slow one";
        if (!quickRanFirst) break;
    }
}

} // namespace
} // namespace jov
