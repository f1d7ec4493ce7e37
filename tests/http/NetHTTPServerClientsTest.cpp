// The HTTP server against real clients: curl and python's http.client, on keep-alive connections,
// with interim responses, chunked uploads, conditional requests, cookie jars and bodies far larger than
// usual; two servers of one process side by side.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "DateTime.h"
#include "HTTPServerTestSupport.h"
#include "NetPythonPeer.h"
#include "jovNetGlobal.h"

using namespace jov;
using namespace jov::testing;

namespace {

std::string Field(const std::string& ABody, const std::string& AName) {
    const std::string key = AName + "=";
    for (size_t at = 0; at < ABody.size();) {
        const size_t end = ABody.find('\n', at);
        const std::string line = ABody.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
        // Without this break, end + 1 would wrap from npos to 0 and the scan would start over
        // forever on a last line that has no newline.
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "<none>";
}

// A temporary folder of one test, removed at its end.
class TTempDir {
public:
    TTempDir() {
        // mkdtemp writes the generated name over the six X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/jovhttpXXXXXX";
        Path = ::mkdtemp(tmpl);
    }
    // Deletes the folder with everything the test put in it, so the tests don't remove their files
    // one by one. The quotes hold the path together as a single shell word.
    ~TTempDir() { RunCommand("rm -rf '" + Path + "'"); }
    std::string Path;
};

// Runs curl through the shell and returns its output as one string. -sS hides the progress meter
// but keeps error messages, and 2>&1 merges stderr into the result, so both errors and the -v
// trace can be searched, and an unexpected error breaks an exact comparison. Arguments go to the
// shell as written, so callers do their own quoting.
std::string Curl(const std::string& AArgs, int* VExit = nullptr) {
    return RunCommand("curl -sS --max-time 60 " + AArgs + " 2>&1", VExit);
}

TEST(NetHTTPServerCurl, KeepAliveReusesOneConnectionForSeveralRequests) {
    THTTPTestServer s;
    s.Server->KeepAlive = true;
    s.Start();
    const std::string out =
        Curl("-o /dev/null -o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' " + s.URL("/a") +
             " " + s.URL("/b") + " " + s.URL("/c"));
    // num_connects is the number of new connections a transfer had to open: 1 for the first URL,
    // then 0 twice because the open connection is used again. The three -o options pair up with
    // the three URLs, which leaves only the -w lines in the output.
    EXPECT_EQ(out, "200 1\n200 0\n200 0\n");
    EXPECT_EQ(s.Connects.load(), 1);
    EXPECT_EQ(s.Commands.load(), 3);
}

TEST(NetHTTPServerCurl, ConnectionCloseAndHTTP10CloseAfterTheirResponse) {
    THTTPTestServer s;
    s.Server->KeepAlive = true;
    s.Start();
    std::string out = Curl("-D - -o /dev/null -H 'Connection: close' " + s.URL("/a") + " " + s.URL("/b"));
    // The request header forbids reuse, so the second URL needs a connection of its own although
    // the server has KeepAlive on.
    EXPECT_EQ(s.Connects.load(), 2) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos);
    out = Curl("-0 -D - -o /dev/null " + s.URL("/a") + " " + s.URL("/b"));
    // The counter runs on through the test: two connections from the first curl call plus two from
    // this one. -0 makes curl speak HTTP/1.0, where a connection ends after its response unless
    // keep-alive is asked for.
    EXPECT_EQ(s.Connects.load(), 4) << out;
    // The status line names HTTP/1.1 even though the request came in as HTTP/1.0.
    EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos);
}

// HEAD gets the head of GET, the length of the body it leaves out included; the second request on the
// same connection shows that no body followed.
TEST(NetHTTPServerCurl, HeadGetsTheLengthOfGetAndNoBody) {
    THTTPTestServer s;
    s.Server->KeepAlive = true;
    s.Handler = [](TNetContext*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* Rs) {
        // 20 characters, 8 for "command=" and 12 for the rest; the Content-Length searched for
        // below depends on this exact text.
        Rs->ContentText = "command=twelve bytes";
    };
    s.Start();
    const std::string out = Curl("-I " + s.URL("/h") + " " + s.URL("/h2"));
    EXPECT_EQ(s.Connects.load(), 1) << out;
    size_t lengths = 0;
    // Counts the matching header lines, one expected for each of the two HEAD responses. Searching
    // on from at + 1 keeps the same match from being found twice.
    for (size_t at = out.find("Content-Length: 20\r\n"); at != std::string::npos;
         at = out.find("Content-Length: 20\r\n", at + 1))
        ++lengths;
    EXPECT_EQ(lengths, 2u) << out;
    EXPECT_EQ(out.find("command="), std::string::npos);
}

TEST(NetHTTPServerCurl, ExpectContinueAndChunkedUploadFromStandardInput) {
    THTTPTestServer s;
    s.Server->KeepAlive = true;
    // Supplies the stream that receives the request body. It is set before Start, as the other
    // server settings are.
    s.Server->OnCreatePostStream = [](TNetContext*, TNetHeaderList*, TStream*& V) {
        V = new TCountingStream();
    };
    s.Start();
    TTempDir dir;
    // 3145745 bytes. The odd 17 keep the size from being a multiple of a power-of-two buffer, so
    // the transfer has to end with a partly filled block.
    const int64_t size = 3 * 1024 * 1024 + 17;
    {
        std::ofstream f(dir.Path + "/in.bin", std::ios::binary);
        // Byte i has the value i % 251. As 251 shares no factor with power-of-two block sizes, a
        // block that is lost, repeated or out of place shifts the pattern and shows up in the
        // hash.
        for (int64_t i = 0; i < size; ++i)
            f.put(static_cast<char>(i % 251));
    }
    // Length and hash joined by a colon, the form in which the handler's report gives the body, so
    // megabytes are checked by comparing one short string.
    const std::string expected = std::to_string(size) + ":" + std::to_string(PatternHash(size));
    // A body sent after the interim 100 response.
    std::string out =
        Curl("-v -H 'Expect: 100-continue' -H 'Content-Type: application/octet-stream' --data-binary @" +
             dir.Path + "/in.bin " + s.URL("/up"));
    // The interim response appears only in curl's -v trace, which is written to stderr and reaches
    // this string through the redirection in Curl.
    EXPECT_NE(out.find("HTTP/1.1 100 Continue"), std::string::npos) << out.substr(0, 2000);
    EXPECT_EQ(Field(out, "body"), expected);
    // A chunked PUT of unknown length.
    out = Curl("-T - " + s.URL("/put") + " < " + dir.Path + "/in.bin");
    EXPECT_EQ(Field(out, "command"), "PUT");
    EXPECT_EQ(Field(out, "body"), expected);
}

TEST(NetHTTPServerCurl, BodiesFarLargerThanUsualGoBothWays) {
    THTTPTestServer s;
    s.Server->KeepAlive = true;
    const int64_t size = 200LL * 1024 * 1024 + 3;
    // The limit equals the upload size to the byte, so this also checks that a body exactly at the
    // limit is accepted.
    s.Server->MaximumBodySize = size;
    s.Server->OnCreatePostStream = [](TNetContext*, TNetHeaderList*, TStream*& V) {
        V = new TCountingStream();
    };
    s.Handler = [size](TNetContext*, TNetHTTPRequestInfo* Rq, TNetHTTPResponseInfo* Rs) {
        if (Rq->Document == "/down") {
            Rs->SetContentType("application/octet-stream");
            Rs->SetContentStream(new TPatternStream(size));
        } else {
            Rs->ContentText = THTTPTestServer::Report(Rq);
        }
    };
    s.Start();
    // Upload: a chunked stream from a generator; download checked for size and content.
    const std::string gen =
        "/usr/bin/python3 -c \"import sys; p=bytes(range(251))*4177; n=" + std::to_string(size) +
        "\nwhile n>0:\n b=p[:min(n,len(p))]; sys.stdout.buffer.write(b); n-=len(b)\"";
    // Goes to RunCommand directly because the generator has to be piped in ahead of curl, and
    // because this amount of data gets 120 seconds instead of the 60 set in Curl.
    std::string out = RunCommand(gen + " | curl -sS --max-time 120 -T - " + s.URL("/up") + " 2>&1");
    EXPECT_EQ(Field(out, "body"), std::to_string(size) + ":" + std::to_string(PatternHash(size)));
    // The pattern repeats every 251 bytes; p (251*4177 bytes) is a whole number of periods.
    out = RunCommand("curl -sS --max-time 120 " + s.URL("/down") +
                     " | /usr/bin/python3 -c \"import sys,hashlib; h=hashlib.sha256(); n=0\n"
                     "for b in iter(lambda: sys.stdin.buffer.read(1<<20), b''):\n h.update(b); n+=len(b)\n"
                     "print(n, h.hexdigest())\"");
    // The reference runs through the same digest script as the download, so both sides print
    // "length digest" and the test process never holds the 200 MiB itself.
    const std::string want = RunCommand(
        gen + " | /usr/bin/python3 -c \"import sys,hashlib; h=hashlib.sha256(); n=0\n"
              "for b in iter(lambda: sys.stdin.buffer.read(1<<20), b''):\n h.update(b); n+=len(b)\n"
              "print(n, h.hexdigest())\"");
    EXPECT_EQ(out, want);
    // Needed besides the comparison above: if both pipelines failed alike, for instance with empty
    // output, they would still compare equal.
    EXPECT_EQ(out.substr(0, out.find(' ')), std::to_string(size));
}

TEST(NetHTTPServerCurl, OversizeUploadIs413AndTheConnectionCloses) {
    THTTPTestServer s;
    s.Server->KeepAlive = true;
    s.Server->MaximumBodySize = 1024;
    s.Start();
    TTempDir dir;
    { std::ofstream(dir.Path + "/body") << std::string(5000, 'x'); }
    // With the interim response asked for, curl waits for the answer before it sends the body.
    const std::string out =
        Curl("-o /dev/null -w '%{http_code}\\n' -H 'Expect: 100-continue' --data-binary @" + dir.Path +
             "/body " + s.URL("/big"));
    // Only the status code is compared, since curl's stderr is merged into the output and may add
    // text after it.
    EXPECT_EQ(out.substr(0, 3), "413") << out;
    // The 5000-byte body is over the limit of 1024, and the request is refused before it counts as
    // a command.
    EXPECT_EQ(s.Commands.load(), 0);
}

TEST(NetHTTPServerCurl, IfModifiedSinceAnswers304NearTheFileTimeAndServesTheFileOtherwise) {
    THTTPTestServer s;
    TTempDir dir;
    const std::string file = dir.Path + "/page.txt";
    { std::ofstream(file) << "file content\n"; }
    // A whole second, so the time sent by curl (in seconds) is the file's time.
    struct utimbuf times {
        // Access time first, then modification time; the second one is what the conditional
        // requests below are measured against.
        1700000000, 1700000000
    };
    ::utime(file.c_str(), &times);
    s.Handler = [file](TNetContext* C, TNetHTTPRequestInfo* Rq, TNetHTTPResponseInfo* Rs) {
        Rs->SmartServeFile(C, Rq, file);
    };
    s.Start();
    // Turns an epoch second into an HTTP date and hands it to curl's -z, which sends it as
    // If-Modified-Since. Only the status code comes back.
    auto codeFor = [&](int64_t AEpoch) {
        return Curl("-o /dev/null -w '%{http_code}' -z '" + FormatHTTPDate(UnixToDateTime(AEpoch)) + "' " +
                    s.URL("/page.txt"));
    };
    EXPECT_EQ(codeFor(1700000000), "304");
    EXPECT_EQ(codeFor(1700000001), "304");
    // curl's -z asks for "modified since": three seconds before, the file is newer and served.
    EXPECT_EQ(codeFor(1699999997), "200");
    const std::string body = Curl("-D - " + s.URL("/page.txt"));
    // "file content" is 12 bytes and its newline the 13th.
    EXPECT_NE(body.find("Content-Length: 13\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Content-Disposition: attachment; filename=\"page.txt\";"), std::string::npos);
    // This is epoch second 1700000000, the time given to the file above, written as an HTTP date.
    EXPECT_NE(body.find("Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT"), std::string::npos) << body;
    EXPECT_NE(body.find("\r\n\r\nfile content\n"), std::string::npos);
}

TEST(NetHTTPServerCurl, CookieJarCarriesTheSessionAndLosesItOnCloseSession) {
    THTTPTestServer s;
    s.Server->SetSessionState(true);
    s.Server->SessionTimeOut = 60000;
    s.Server->AutoStartSession = true;
    s.Handler = [](TNetContext*, TNetHTTPRequestInfo* Rq, TNetHTTPResponseInfo* Rs) {
        // The report is taken before CloseSession, so the reply to /logout still names the session
        // it ends; the check after that request relies on this order.
        Rs->ContentText = THTTPTestServer::Report(Rq);
        if (Rq->Document == "/logout") Rs->CloseSession();
    };
    s.Start();
    TTempDir dir;
    const std::string jar = dir.Path + "/jar.txt";
    std::string out = Curl("-c " + jar + " " + s.URL("/login"));
    const std::string id = Field(out, "session");
    ASSERT_EQ(id.size(), 15u);
    std::string jarText = RunCommand("cat " + jar);
    // curl's jar keeps name and value as neighbouring tab-separated columns, and marks an HttpOnly
    // cookie by putting #HttpOnly_ in front of the host.
    EXPECT_NE(jarText.find("IDHTTPSESSIONID\t" + id), std::string::npos) << jarText;
    EXPECT_NE(jarText.find("#HttpOnly_127.0.0.1"), std::string::npos) << jarText;
    // -b loads the jar for sending and -c writes it back after the transfer, so each call
    // continues from the cookies the one before left behind.
    out = Curl("-b " + jar + " -c " + jar + " " + s.URL("/again"));
    EXPECT_EQ(Field(out, "session"), id) << out;
    out = Curl("-b " + jar + " -c " + jar + " " + s.URL("/logout"));
    EXPECT_EQ(Field(out, "session"), id);
    jarText = RunCommand("cat " + jar);
    // A server removes a cookie by sending it again already expired; curl then drops it, and the
    // id is gone from the rewritten jar.
    EXPECT_EQ(jarText.find(id), std::string::npos)
        << "the deletion cookie did not reach the client: " << jarText;
}

// python's http.client on one keep-alive connection: a GET, a form POST, a chunked POST and a HEAD.
const char* kHttpClientScript = R"PY(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=20)
def show(r):
    body = r.read()
    print(r.status, r.getheader("Connection"), r.getheader("Content-Length"), len(body), body.decode("utf-8", "replace").replace("\n", ";"))
c.request("GET", "/p?x=%E2%82%AC"); show(c.getresponse())
c.request("POST", "/form", body="a=1&b=%E2%82%AC", headers={"Content-Type": "application/x-www-form-urlencoded"}); show(c.getresponse())
c.request("POST", "/chunks", body=iter([b"ab", b"cd", b"ef"]), encode_chunked=True, headers={"Transfer-Encoding": "chunked"}); show(c.getresponse())
c.request("HEAD", "/h"); show(c.getresponse())
print("done")
)PY";

TEST(NetHTTPServerPython, HttpClientRunsSeveralRequestsOnOneConnection) {
    THTTPTestServer s;
    s.Server->KeepAlive = true;
    s.Start();
    TPythonPeer peer(kHttpClientScript, {std::to_string(s.Port())});
    // The script prints one line per response in the order of its requests, with newlines in the
    // body turned into semicolons, so each ReadLine takes exactly one reply and the order of these
    // reads matters.
    const std::string get = peer.ReadLine();
    const std::string form = peer.ReadLine();
    const std::string chunks = peer.ReadLine();
    const std::string head = peer.ReadLine();
    EXPECT_EQ(peer.ReadLine(), "done");
    EXPECT_EQ(get.substr(0, 15), "200 keep-alive ");
    // The query carried %E2%82%AC; the report shows the three decoded UTF-8 bytes of the euro
    // sign.
    EXPECT_NE(get.find("params=x=\xE2\x82\xAC;"), std::string::npos) << get;
    EXPECT_NE(form.find("params=a=1|b=\xE2\x82\xAC;"), std::string::npos) << form;
    // The three chunks "ab", "cd" and "ef" arrive joined, without any of the chunk framing.
    EXPECT_NE(chunks.find("body=abcdef;"), std::string::npos) << chunks;
    // The head of GET, without its body.
    EXPECT_EQ(head.substr(0, 15), "200 keep-alive ");
    // "200 keep-alive " is 15 characters long, so position 15 is where the Content-Length value
    // starts; it must not be zero.
    EXPECT_NE(head.substr(15, 2), "0 ") << head;
    // What follows the length is the number of body bytes read and the body itself. For a line
    // such as "200 keep-alive 57 0 " the rest is " 0 ", meaning nothing was read.
    EXPECT_EQ(head.substr(head.find(' ', 15)), " 0 ") << head;
    EXPECT_EQ(s.Connects.load(), 1);
}

TEST(NetHTTPServerTwoServers, TwoServersOfOneThreadAnswerEachForItself) {
    THTTPTestServer a;
    THTTPTestServer b;
    a.Server->KeepAlive = b.Server->KeepAlive = true;
    a.Handler = [](TNetContext*, TNetHTTPRequestInfo* Rq, TNetHTTPResponseInfo* Rs) {
        Rs->ContentText = "A" + Rq->Document;
    };
    b.Handler = [](TNetContext*, TNetHTTPRequestInfo* Rq, TNetHTTPResponseInfo* Rs) {
        Rs->ContentText = "B" + Rq->Document;
    };
    // The padding is deliberate: the Server header checked below must carry the name without the
    // surrounding spaces.
    b.Server->ServerSoftware = "  second  ";
    a.Start();
    b.Start();
    // A single curl process alternates between the two ports. Each handler puts its own letter
    // before the path, so "A/3" proves both which server answered and which request it saw.
    const std::string out =
        Curl("-D - " + a.URL("/1") + " " + b.URL("/2") + " " + a.URL("/3") + " " + b.URL("/4"));
    EXPECT_NE(out.find("A/1"), std::string::npos);
    EXPECT_NE(out.find("B/2"), std::string::npos);
    EXPECT_NE(out.find("A/3"), std::string::npos);
    EXPECT_NE(out.find("B/4"), std::string::npos);
    EXPECT_NE(out.find("Server: second\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Server: RavelnetHTTP"), std::string::npos);
    EXPECT_EQ(a.Commands.load(), 2);
    EXPECT_EQ(b.Commands.load(), 2);
    // Stopping one server must leave the other answering, which the next request checks.
    b.Server->SetActive(false);
    EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + a.URL("/5")), "200");
}

} // namespace

namespace {

// Threads of one python client, each on its own keep-alive connection and session, while the cleaner
// thread purges and some sessions are closed meanwhile.
const char* kParallelSessionsScript = R"PY(
import http.client, sys, threading
port = int(sys.argv[1]); results = []
def worker(n):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    cookie = None; last = 0; ok = True
    for i in range(40):
        path = "/logout" if (n % 2 == 0 and i == 20) else "/count"
        c.request("GET", path, headers={"Cookie": cookie} if cookie else {})
        r = c.getresponse(); body = r.read().decode()
        sc = r.getheader("Set-Cookie")
        if sc and "Expires=" not in sc: cookie = sc.split(";")[0]
        if path == "/logout": cookie = None; last = 0; continue
        if r.status != 200: ok = False
        v = int(body)
        if v != last + 1: ok = False
        last = v
    results.append(ok)
ts = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
[t.start() for t in ts]; [t.join() for t in ts]
print("ok" if len(results) == 8 and all(results) else "bad %r" % results)
)PY";

TEST(NetHTTPServerConcurrency, ParallelClientsKeepTheirOwnSessions) {
    THTTPTestServer s;
    s.Server->KeepAlive = true;
    s.Server->SetSessionState(true);
    s.Server->SessionTimeOut = 60000;
    s.Server->AutoStartSession = true;
    // Atomic because the session events can come from different server threads while the clients
    // run in parallel.
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    s.Server->OnSessionStart = [&](TNetHTTPSession*) { ++started; };
    s.Server->OnSessionEnd = [&](TNetHTTPSession*) { ++ended; };
    s.Handler = [](TNetContext*, TNetHTTPRequestInfo* Rq, TNetHTTPResponseInfo* Rs) {
        if (Rq->Document == "/logout") {
            Rs->CloseSession();
            // Leaves before the counting code, so a session that has just been closed is not used
            // again.
            return;
        }
        TNetHTTPSession* session = Rs->Session.get();
        // The lock spans reading, clearing and storing the count, so another thread that takes it
        // cannot see the list empty halfway through.
        session->Lock();
        TStringList* content = session->Content();
        // A new session has an empty list and answers 1; after that the stored number is raised by
        // one. Each worker expects exactly its last value plus one, so a mixed-up or lost session
        // shows at once, and after /logout the count has to begin at 1 again.
        const int n = content->Count() == 0 ? 1 : std::stoi(content->Strings(0)) + 1;
        content->Clear();
        content->Add(std::to_string(n));
        session->Unlock();
        Rs->SetContentType("text/plain");
        Rs->ContentText = std::to_string(n);
    };
    s.Start();
    TPythonPeer peer(kParallelSessionsScript, {std::to_string(s.Port())});
    // The script prints a single line, and only after all 8 threads have made their 40 requests,
    // hence the long wait.
    EXPECT_EQ(peer.ReadLine(60000), "ok");
    // Four clients closed their session once: 12 sessions in all, 4 of them ended so far.
    EXPECT_EQ(started.load(), 12);
    EXPECT_EQ(ended.load(), 4);
    s.Server->SetActive(false);
    // Shutting the server down ends the 8 sessions still open and fires OnSessionEnd for them, on
    // top of the 4 closed by /logout.
    EXPECT_EQ(ended.load(), 12);
}

} // namespace

namespace {

TEST(NetHTTPServerFiles, FileNamesInContentDispositionAreQuotedAndCannotBreakTheHead) {
    THTTPTestServer s;
    TTempDir dir;
    const std::string quoted = dir.Path + "/we\"ird\\name.txt";
    // A legal file name on Linux, but copied as it is into a header it would end the line and
    // start a Set-Cookie header of its own.
    const std::string broken = dir.Path + "/x\r\nSet-Cookie: evil=1";
    { std::ofstream(quoted) << "q"; }
    { std::ofstream(broken) << "b"; }
    s.Handler = [&](TNetContext* C, TNetHTTPRequestInfo* Rq, TNetHTTPResponseInfo* Rs) {
        Rs->ServeFile(C, Rq->Document == "/quoted" ? quoted : broken);
    };
    s.Start();
    TRawReply q = RawExchange(s.Port(), "GET /quoted HTTP/1.1\r\nHost: x\r\n\r\n");
    // Inside the quoted string both the quote and the backslash of the name get a backslash in
    // front.
    EXPECT_EQ(q.Header("Content-Disposition"), "attachment; filename=\"we\\\"ird\\\\name.txt\";") << q.Data;
    EXPECT_EQ(q.Body(), "q");
    TRawReply b = RawExchange(s.Port(), "GET /broken HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(b.StatusLine(), "HTTP/1.1 500 Internal Server Error");
    // The search begins with the line break, so it matches only where the name has really started
    // a new header line.
    EXPECT_EQ(b.Data.find("\r\nSet-Cookie: evil"), std::string::npos) << b.Data;
}

} // namespace
