// The requests the server answers itself: the embedded resources and built-in files (fetched with curl),
// the Flash socket policy (a python socket), event streams (curl -N and npm eventsource) with the posts
// that carry the browser's messages back, and the posts for protocol objects.
#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "Resources.h"
#include "ShellTestSupport.h"
#include "WSServerHTTPTestSupport.h"
#include "jovBase_Helpers.h"
#include "jovWebSocket_HTTPResponse.h"
#include "jovWebSocket_Protocol_Base_Server.h"
#include "jovWebSocket_Resources.h"
#include "jovWebSocket_Server.h"

namespace jov {
namespace {

using testing::Curl;
using testing::Quote;
using testing::Shell;
using testing::THTTPTestServer;
using testing::TPythonPeer;
using testing::WaitUntil;

// The source tree, from this file's place in it.
std::string SourceRoot() {
    // Cuts the path at the last "/tests/components/", so
    // "/src/jov/tests/components/WSServerFilesTest.cpp" gives "/src/jov". It relies on the
    // compiler being given a path that holds that folder pair; otherwise rfind finds nothing and
    // the whole path comes back.
    const std::string file = __FILE__;
    return file.substr(0, file.rfind("/tests/components/"));
}

// A file holding the text, for bodies too long for a command line; removed with the object.
class TTempFile {
public:
    // mkstemp writes the unique ending into the array itself, so Name is taken after the call and
    // not from the template.
    explicit TTempFile(const std::string& AText) {
        char name[] = "/tmp/jov-body-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            (void)!write(fd, AText.data(), AText.size());
            ::close(fd);
        }
        Name = name;
    }
    ~TTempFile() { std::remove(Name.c_str()); }
    std::string Name;
};

// A name that is not embedded makes LoadResourceText throw, which fails the calling test there
// instead of comparing against an empty text.
std::string ResourceText(const std::string& AName) {
    std::string text;
    LoadResourceText(AName, text);
    return text;
}

// Each search resumes behind the text just inserted, so a replacement that contains the searched
// text is not replaced again. The comparison minds case, and AFrom must not be empty, since an
// empty text matches at every position and the loop would not end.
std::string Replace(std::string AText, const std::string& AFrom, const std::string& ATo) {
    for (size_t at = AText.find(AFrom); at != std::string::npos; at = AText.find(AFrom, at + ATo.size()))
        AText.replace(at, AFrom.size(), ATo);
    return AText;
}

// A file class of the tests whose text holds every placeholder in mixed case.
class TProbeFile : public TjovWSHTTPResponse_Base {
public:
    // RegisterFileName takes the class as its template argument, and the tests then request the
    // file under this name.
    static std::string GetFileName() { return "PlaceholderProbe.js"; }
    void GetResponse(std::string& aText) override { aText = "host={%HOST%} port={%Port%} url=ws{%ssl%}://x"; }
};

// The static's initialiser runs once per process, however many tests call this, so the probe is
// registered a single time. The registration outlives the test, which is why the test of the file
// names compares the first four entries and accepts a longer list.
void RegisterProbeOnce() {
    static const bool done = [] {
        TjovWSHTTPResponse::RegisterFileName<TProbeFile>();
        return true;
    }();
    (void)done;
}

// ---- embedded resources ----

TEST(WSServerFilesTest, ResourcesAreFoundByTheirNameAndTheirPath) {
    // The same entry is looked up by resource name, by file name and in lower case. Comparing the
    // Data pointers, not the bytes, proves that the three lookups end at one embedded copy.
    const win::TResourceEntry* byName = win::FindResourceData("JOV_JS_RAVELNET");
    const win::TResourceEntry* byPath = win::FindResourceData("Ravelnet.js");
    const win::TResourceEntry* lower = win::FindResourceData("jov_js_ravelnet");
    ASSERT_NE(byName, nullptr);
    ASSERT_NE(byPath, nullptr);
    ASSERT_NE(lower, nullptr);
    EXPECT_EQ(byName->Data, byPath->Data);
    EXPECT_EQ(byName->Data, lower->Data);
    EXPECT_GT(byName->Size, 100u);
    EXPECT_EQ(byName->Data[byName->Size], 0) << "a NUL follows the data";
    // The file on disk and the embedded copy agree octet for octet.
    const std::string onDisk = testing::ReadFile(SourceRoot() + "/resources/Ravelnet.js");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(byName->Data), byName->Size), onDisk);

    EXPECT_EQ(win::FindResourceData(""), nullptr);
    EXPECT_EQ(win::FindResourceData("JOV_NO_SUCH_RESOURCE"), nullptr);
    // An empty name is no error: the text keeps its old value and nothing is thrown. An unknown
    // name throws from LoadResourceText, while LoadResourceStream reports both cases by returning
    // false.
    std::string text = "kept";
    LoadResourceText("", text);
    EXPECT_EQ(text, "kept");
    EXPECT_THROW(LoadResourceText("JOV_NO_SUCH_RESOURCE", text), win::EResNotFound);
    TMemoryStream stream;
    EXPECT_FALSE(LoadResourceStream("JOV_NO_SUCH_RESOURCE", &stream));
    EXPECT_FALSE(LoadResourceStream("", &stream));
    ASSERT_TRUE(LoadResourceStream("JOV_JS_RAVELNET", &stream));
    // The stream is rewound after loading, so a caller can read from the start without seeking
    // first.
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(static_cast<size_t>(stream.Size()), byName->Size);
}

// Walks the movie as a Flash player would: an 8-byte plain header (signature, version, length),
// then a zlib stream holding the frame rectangle, the frame rate, the frame count and the tags.
// The fatal assertions guard the reads that follow them, so a damaged file fails the test instead
// of being read past its end.
TEST(WSServerFilesTest, FlashMovieIsAValidCompressedSWF) {
    const std::vector<uint8_t> swf = win::LoadResourceBytes("JOV_WEBSOCKETMAIN_SWF");
    ASSERT_GE(swf.size(), 8u);
    EXPECT_EQ(std::string(swf.begin(), swf.begin() + 3), "CWS");
    EXPECT_GE(swf[3], 9) << "version";
    // The length is little-endian: bytes 10 27 00 00 in hex give 0x2710, which is 10000. The top
    // byte is cast before its shift because a value of 128 or more would not fit a signed int.
    const uint32_t total = swf[4] | (swf[5] << 8) | (swf[6] << 16) | (static_cast<uint32_t>(swf[7]) << 24);
    // The length in the header also counts the 8 header bytes, so this buffer is 8 bytes larger
    // than the body needs. uncompress sets size to what it really wrote: for a total of 1000 that
    // must be 992.
    std::vector<uint8_t> body(total);
    uLongf size = total;
    ASSERT_EQ(uncompress(body.data(), &size, swf.data() + 8, static_cast<uLong>(swf.size() - 8)), Z_OK);
    ASSERT_EQ(size + 8, total) << "the header's length is the uncompressed file's";
    body.resize(size);
    // The frame rectangle: 5 bits of field width, then four fields.
    const int nbits = body[0] >> 3;
    ASSERT_GT(nbits, 0);
    // Rounds the bits up to whole bytes, as the fields after the rectangle start on a byte
    // boundary. With 15-bit fields it is 5 + 60 = 65 bits, and (65 + 7) / 8 gives 9 bytes.
    const size_t rectBytes = (5 + 4 * nbits + 7) / 8;
    ASSERT_GT(body.size(), rectBytes + 4);
    // The two bytes straight after the rectangle are the frame rate; the count comes behind them,
    // and the tags start at rectBytes + 4.
    const uint16_t frames = body[rectBytes + 2] | (body[rectBytes + 3] << 8);
    EXPECT_GE(frames, 1);
    // Tags up to End, each inside the file; a ShowFrame among them.
    size_t at = rectBytes + 4;
    bool showFrame = false, end = false;
    while (at + 2 <= body.size()) {
        const uint16_t tag = body[at] | (body[at + 1] << 8);
        at += 2;
        // A tag's 16 bits hold its code in the upper ten and its length in the lower six. 0x0040
        // is therefore code 1, ShowFrame, with no data, and 0x0000 is End. A length field of 0x3f
        // means that the real length follows in four more bytes.
        uint32_t length = tag & 0x3f;
        if (length == 0x3f) {
            ASSERT_LE(at + 4, body.size());
            length = body[at] | (body[at + 1] << 8) | (body[at + 2] << 16) | (body[at + 3] << 24);
            at += 4;
        }
        // Checked before the position moves, so a tag whose length runs past the body stops the
        // test here, and the check after the loop can tell whether End was the last thing in the
        // file.
        ASSERT_LE(at + length, body.size());
        at += length;
        if ((tag >> 6) == 1) showFrame = true;
        if ((tag >> 6) == 0) {
            end = true;
            break;
        }
    }
    EXPECT_TRUE(showFrame);
    EXPECT_TRUE(end);
    EXPECT_EQ(at, body.size()) << "nothing after the End tag";
}

// Each file found adds its text and a line break, and a name not found adds nothing, not even the
// break. The expected texts are the raw resources, so the placeholders are still unfilled at this
// level; the tests over HTTP expect them filled.
TEST(WSServerFilesTest, ResponseMessageJoinsTheNamedFilesInOrder) {
    const std::vector<std::string> names = TjovWSHTTPResponse::FileNames();
    // Fatal, because the next check takes an iterator four places from the start.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"Ravelnet.js", "RavelnetFlash.js", "RavelnetEventSource.js",
                                        "Ravelnet.html"}));
    const std::string js = ResourceText("JOV_JS_RAVELNET");
    const std::string es = ResourceText("JOV_JS_RAVELNETEVENTSOURCE");
    EXPECT_EQ(TjovWSHTTPResponse::GetResponseMessage("Ravelnet.js"), js + "\r\n");
    EXPECT_EQ(TjovWSHTTPResponse::GetResponseMessage("RAVELNET.JS"), js + "\r\n");
    EXPECT_EQ(TjovWSHTTPResponse::GetResponseMessage("RavelnetEventSource.js,nothing.js,Ravelnet.js"),
              es + "\r\n" + js + "\r\n");
    EXPECT_EQ(TjovWSHTTPResponse::GetResponseMessage("nothing.js"), "");
    EXPECT_EQ(TjovWSHTTPResponse::GetResponseMessage(""), "");
}

// ---- built-in files over HTTP ----

TEST(WSServerFilesTest, EachBuiltInFileServedWithItsTypeAndPlaceholdersFilled) {
    // Registered before the server starts, so that the name is known by the time a request can
    // arrive.
    RegisterProbeOnce();
    THTTPTestServer f;
    f.Server->Options()->HTMLFiles = true;
    // Built-in files need no credentials, also when every other request does.
    f.Server->Authentication()->Enabled = true;
    f.Server->Authentication()->Basic()->Enabled = true;
    f.Server->SetActive(true);
    const std::string host = "127.0.0.1", port = std::to_string(f.Port);
    auto filled = [&](std::string AText) {
        AText = Replace(AText, "{%host%}", host);
        AText = Replace(AText, "{%port%}", port);
        return Replace(AText, "{%ssl%}", "");
    };
    struct TCase {
        std::string Path, Resource, ContentType;
    };
    // The second path has folders in front of the name, which shows that the last part of the path
    // picks the file.
    const std::vector<TCase> cases = {
        {"/Ravelnet.js", "JOV_JS_RAVELNET", "text/javascript; charset=utf-8"},
        {"/some/folder/RavelnetFlash.js", "JOV_JS_RAVELNETFLASH", "text/javascript; charset=utf-8"},
        {"/RavelnetEventSource.js", "JOV_JS_RAVELNETEVENTSOURCE", "text/javascript; charset=utf-8"},
        {"/Ravelnet.html", "JOV_HTML_RAVELNET", "text/html"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        const testing::TCurlReply r = Curl(Quote(f.URL(c.Path)));
        ASSERT_EQ(r.Status, 200) << r.Head << f.All();
        EXPECT_EQ(r.Header("Content-Type"), c.ContentType);
        // The connection ends after the file, and the head says so.
        EXPECT_EQ(r.Header("Connection"), "close");
        EXPECT_EQ(r.Body, filled(ResourceText(c.Resource)) + "\r\n");
        // The comparison above would also pass if a resource held a placeholder that neither the
        // server nor the lambda knows, since both sides would keep it. This check catches that.
        EXPECT_EQ(r.Body.find("{%"), std::string::npos);
    }
    const testing::TCurlReply probe = Curl(Quote(f.URL("/PlaceholderProbe.js")));
    ASSERT_EQ(probe.Status, 200) << probe.Head;
    // The probe spells its placeholders {%HOST%} and {%Port%}, so this body proves that the server
    // compares them without case, which the case-sensitive Replace could not show.
    EXPECT_EQ(probe.Body, "host=127.0.0.1 port=" + port + " url=ws://x\r\n");
    EXPECT_EQ(f.CountPrefix("get:"), 0) << "none reached the program: " << f.All();
    EXPECT_EQ(f.CountPrefix("error:"), 0) << f.All();
}

TEST(WSServerFilesTest, IPv6BindingPutsTheHostInBrackets) {
    RegisterProbeOnce();
    THTTPTestServer f("::1");
    try {
        // On a machine without an IPv6 loopback, starting the server throws, and the test is
        // skipped, not failed.
        f.Server->SetActive(true);
    } catch (const std::exception& E) {
        GTEST_SKIP() << "no IPv6 loopback: " << E.what();
    }
    // The -g option keeps curl from reading the square brackets as a pattern of its own, so the
    // address reaches it literally.
    const testing::TCurlReply r =
        Curl("-g " + Quote("http://[::1]:" + std::to_string(f.Port) + "/PlaceholderProbe.js"));
    if (r.Status == 0) GTEST_SKIP() << "no IPv6 loopback for curl";
    // The connection's local address in brackets, in whichever text form the socket layer gives it.
    ASSERT_EQ(r.Body.rfind("host=[", 0), 0u) << r.Body;
    // For "host=[::1] port=..." the bracket closes at 9, and the three characters from 6 on are
    // "::1". Parsing them instead of comparing text also accepts a longer spelling such as
    // 0:0:0:0:0:0:0:1.
    const size_t close = r.Body.find(']');
    ASSERT_NE(close, std::string::npos) << r.Body;
    in6_addr address{};
    EXPECT_EQ(inet_pton(AF_INET6, r.Body.substr(6, close - 6).c_str(), &address), 1) << r.Body;
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&address)) << r.Body;
    EXPECT_EQ(r.Body.substr(close), "] port=" + std::to_string(f.Port) + " url=ws://x\r\n");
}

// With both fall-backs on, the exact name brings the event stream script, the Flash script and
// then the library in one body. The lower-case name is still a built-in file, but brings the
// library alone.
TEST(WSServerFilesTest, LibraryScriptGetsTheFallBackScriptsInFrontOnlyByItsExactName) {
    THTTPTestServer f;
    f.Server->FallBack()->Flash()->Enabled = true;
    f.Server->FallBack()->ServerSentEvents()->Enabled = true;
    f.Server->SetActive(true);
    // Adds the line break inside the lambda because the server ends each joined file with one, so
    // the expected body is a plain concatenation.
    auto filled = [&](const std::string& AName) {
        return Replace(Replace(Replace(ResourceText(AName), "{%host%}", "127.0.0.1"), "{%port%}",
                               std::to_string(f.Port)),
                       "{%ssl%}", "") +
               "\r\n";
    };
    const testing::TCurlReply all = Curl(Quote(f.URL("/Ravelnet.js")));
    ASSERT_EQ(all.Status, 200);
    EXPECT_EQ(all.Body, filled("JOV_JS_RAVELNETEVENTSOURCE") + filled("JOV_JS_RAVELNETFLASH") +
                            filled("JOV_JS_RAVELNET"));
    const testing::TCurlReply lower = Curl(Quote(f.URL("/ravelnet.js")));
    ASSERT_EQ(lower.Status, 200);
    EXPECT_EQ(lower.Body, filled("JOV_JS_RAVELNET"));
}

TEST(WSServerFilesTest, RequestsNotServedHereGoToTheProgram) {
    THTTPTestServer f;
    // With this option off, /Ravelnet.html is no longer built in and reaches the program's handler
    // like an unknown name does. The second half of the test shows the same for the scripts and
    // their own option.
    f.Server->Options()->HTMLFiles = false;
    f.Server->SetActive(true);
    struct TCase {
        std::string Path, Event;
    };
    for (const TCase& c : std::vector<TCase>{{"/Ravelnet.html", "get:/Ravelnet.html"},
                                             {"/unknown.js", "get:/unknown.js"},
                                             {"/style.css", "get:/style.css"}}) {
        SCOPED_TRACE(c.Path);
        const testing::TCurlReply r = Curl(Quote(f.URL(c.Path)));
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Body, "from the program");
        EXPECT_TRUE(f.Has(c.Event)) << f.All();
    }
    // Settings are read by the connections' threads: changed while the server is stopped.
    f.Server->SetActive(false);
    f.Server->Options()->JavascriptFiles = false;
    f.Server->SetActive(true);
    const testing::TCurlReply js = Curl(Quote(f.URL("/Ravelnet.js")));
    EXPECT_EQ(js.Body, "from the program");
}

// The built-in files are chosen by the request line's form, letters compared without case: near misses
// (a query, a longer extension, a folder named like a file) go to the program.
TEST(WSServerFilesTest, BuiltInFilesAreChosenByTheRequestLinesForm) {
    THTTPTestServer f;
    f.Server->Options()->HTMLFiles = true;
    f.Server->SetActive(true);
    struct TCase {
        std::string Path;
        bool BuiltIn;
        std::string ContentType;
    };
    const std::vector<TCase> cases = {
        {"/RAVELNET.JS", true, "text/javascript; charset=utf-8"},
        {"/deep/ravelnet.Js", true, "text/javascript; charset=utf-8"},
        {"/Ravelnet.HTML", true, "text/html"},
        {"/Ravelnet.js?v=1", false, ""},
        {"/Ravelnet.jsx", false, ""},
        {"/Ravelnet.js/page", false, ""},
        {"/Ravelnet.htmlx", false, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        const testing::TCurlReply r = Curl(Quote(f.URL(c.Path)));
        ASSERT_EQ(r.Status, 200) << r.Head << f.All();
        if (c.BuiltIn) {
            EXPECT_EQ(r.Header("Content-Type"), c.ContentType);
            // It is enough here that the answer did not come from the program; the exact contents
            // are compared in the tests above.
            EXPECT_NE(r.Body, "from the program");
        } else {
            EXPECT_EQ(r.Body, "from the program");
        }
    }
}

// The movie is served although the Flash fall-back was not switched on, and from any folder in the
// path, here /lib.
TEST(WSServerFilesTest, FlashMovieServedAsShockwaveFlash) {
    THTTPTestServer f;
    f.Server->SetActive(true);
    const testing::TCurlReply r = Curl(Quote(f.URL("/lib/WebSocketMain.swf")));
    ASSERT_EQ(r.Status, 200) << r.Head;
    EXPECT_EQ(r.Header("Content-Type"), "application/x-shockwave-flash");
    const std::vector<uint8_t> swf = win::LoadResourceBytes("JOV_WEBSOCKETMAIN_SWF");
    // Compared octet for octet: unlike the text files, the movie gets no line break behind it, and
    // its bytes stay as embedded.
    EXPECT_EQ(r.Body, std::string(swf.begin(), swf.end()));
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(swf.size()));
}

// ---- Flash socket policy ----

const char* kPolicyScript = R"PY(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"<policy-file-request/>\0")
data = b""
try:
    while not data.endswith(b"\0"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
except socket.timeout:
    pass
print(repr(data))
# The connection stays open after the answer: a second request is answered the same way.
if data:
    s.sendall(b"<policy-file-request/>\0")
    again = b""
    while not again.endswith(b"\0"):
        chunk = s.recv(4096)
        if not chunk:
            break
        again += chunk
    print("again", again == data)
)PY";

// The first line the script prints is the answer in Python's repr form, so its final NUL shows as
// the four characters \x00, written with a doubled backslash here. The second line comes from
// another request on the same socket and would be missing had the server closed it.
TEST(WSServerFilesTest, FlashPolicyAnsweredWhenTheFallBackIsOn) {
    THTTPTestServer f;
    f.Server->FallBack()->Flash()->Enabled = true;
    f.Server->FallBack()->Flash()->Domain = "example.org";
    f.Server->FallBack()->Flash()->Ports = "843,8080";
    f.Server->SetActive(true);
    TPythonPeer peer(kPolicyScript, {std::to_string(f.Port)});
    EXPECT_EQ(peer.ReadLine(),
              "b'<cross-domain-policy><allow-access-from domain=\"example.org\" to-ports=\"843,8080\" "
              "/></cross-domain-policy>\\x00'");
    EXPECT_EQ(peer.ReadLine(), "again True");
}

// The script prints b'' when no byte came before the connection ended, so the request gets neither
// a policy nor an HTTP error.
TEST(WSServerFilesTest, FlashPolicyRequestWithTheFallBackOffIsDropped) {
    THTTPTestServer f;
    f.Server->SetActive(true);
    TPythonPeer peer(kPolicyScript, {std::to_string(f.Port)});
    EXPECT_EQ(peer.ReadLine(), "b''");
}

// ---- event streams and posts ----

// A background command whose output goes to a file; stopped (process group) at the end.
class TBackground {
public:
    // The command runs through the shell, so callers must quote the URLs they put in it. The file
    // is created here just to claim a unique name; the shell opens it again by that name.
    explicit TBackground(const std::string& ACommand) {
        char name[] = "/tmp/jov-bg-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) ::close(fd);
        FOut = name;
        FPid = fork();
        if (FPid == 0) {
            // Puts the shell in a process group of its own, so that the destructor can stop it
            // together with the programs it started, without signalling the test itself.
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", (ACommand + " > " + FOut + " 2>&1").c_str(), nullptr);
            // Reached only when execl fails. _exit leaves at once, without running the exit
            // handlers and flushing the buffers the child copied from the test process.
            _exit(127);
        }
    }
    // The guard matters: after a failed fork FPid is -1, and the negated value would name process
    // 1. The process is signalled as well as its group, because the child may not have reached
    // setpgid yet. Waiting for it then leaves no zombie, and the file is removed after that.
    ~TBackground() {
        if (FPid > 0) {
            ::kill(-FPid, SIGTERM);
            ::kill(FPid, SIGTERM);
            int status = 0;
            ::waitpid(FPid, &status, 0);
        }
        std::remove(FOut.c_str());
    }
    std::string Output() const { return testing::ReadFile(FOut); }
    // Reads the whole output again on each poll, so text that was printed before the call counts
    // too. To wait for a new event, look for a text that cannot have appeared earlier.
    bool WaitFor(const std::string& AText, int ATimeoutMS = 15000) {
        return WaitUntil([&] { return Output().find(AText) != std::string::npos; }, ATimeoutMS);
    }

private:
    pid_t FPid = -1;
    std::string FOut;
};

// The identifier an event stream carried first ("data: <guid>").
std::string FirstData(const std::string& AStream) {
    const size_t at = AStream.find("data: ");
    if (at == std::string::npos) return {};
    const size_t end = AStream.find_first_of("\r\n", at);
    return AStream.substr(at + 6, end - at - 6);
}

TEST(WSServerFilesTest, EventStreamWithCurlCarriesRetryIdentifierAndMessages) {
    THTTPTestServer f;
    f.Server->FallBack()->ServerSentEvents()->Enabled = true;
    f.Server->SetActive(true);
    // With -N curl passes events on as they arrive instead of buffering them, and -i puts the
    // response head in the output, where the checks below look for it. --max-time ends a stream
    // that would otherwise stay open.
    TBackground curl("curl -s -N -i --max-time 30 -H 'Accept: text/event-stream' " + Quote(f.URL("/events")));
    ASSERT_TRUE(curl.WaitFor("data: ", 15000)) << curl.Output();
    // The client can see the identifier before the program's connect event has been recorded,
    // hence the wait.
    ASSERT_TRUE(WaitUntil([&] { return f.CountPrefix("connect:") == 1; })) << f.All();
    const std::string out = curl.Output();
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    // The stream format counts retry in milliseconds: the setting's 3000, not 3000 x 1000.
    EXPECT_NE(out.find("\r\n\r\nretry: 3000\r\n"), std::string::npos) << out;
    const std::string guid = FirstData(out);
    ASSERT_EQ(guid.size(), 32u) << out;
    EXPECT_TRUE(f.Has("connect:" + guid)) << f.All();
    ASSERT_TRUE(f.Server->WriteData(guid, "hello from the server"));
    EXPECT_TRUE(curl.WaitFor("data: hello from the server\r\n")) << curl.Output();
    // One head only, however many events follow.
    const std::string later = curl.Output();
    // The search starts at 1 to step over the head at the very beginning of the output.
    EXPECT_EQ(later.find("HTTP/1.1", 1), std::string::npos) << later;

    // A post naming the stream is a message of its connection; the echo comes back as an event.
    const testing::TCurlReply post = Curl("--data-binary 'posted text' " + Quote(f.URL("/jov/xhr/" + guid)));
    EXPECT_EQ(post.Status, 200) << post.Head;
    EXPECT_EQ(post.Header("Connection"), "close");
    EXPECT_TRUE(curl.WaitFor("data: echo:posted text\r\n")) << curl.Output();
    EXPECT_TRUE(f.Has("message:posted text:11")) << f.All();
}

// Status 0 means that no HTTP answer came at all. The count shows that the program was not told of
// a connection either.
TEST(WSServerFilesTest, EventStreamRequestWithTheFallBackOffIsDropped) {
    THTTPTestServer f;
    f.Server->SetActive(true);
    const testing::TCurlReply r = Curl("-H 'Accept: text/event-stream' " + Quote(f.URL("/events")));
    EXPECT_EQ(r.Status, 0) << r.Head;
    EXPECT_EQ(f.CountPrefix("connect:"), 0);
}

// npm eventsource opens the stream, posts each line it is given to /jov/xhr/<identifier> and prints the
// events it receives.
const char* kEventSourceScript = R"JS(
const EventSource = require("eventsource");
const http = require("http");
const url = process.argv[2];
const es = new EventSource(url + "/stream");
let id = null;
const post = (text) => new Promise((resolve) => {
  const body = Buffer.from(text, "utf8");
  const rq = http.request(url + "/jov/xhr/" + id, { method: "POST",
      headers: { "Content-Type": "text/plain; charset=utf-8", "Content-Length": body.length } },
    (rs) => { rs.resume(); rs.on("end", () => resolve(rs.statusCode)); });
  rq.end(body);
});
let posted = false, echoed = false;
const finish = () => { if (posted && echoed) { es.close(); process.exit(0); } };
es.onmessage = async (e) => {
  if (id === null) { id = e.data; console.log("ID " + id);
    console.log("POST " + await post("first"));
    console.log("POST " + await post("x".repeat(200000)));
    posted = true; finish();
    return; }
  console.log("EVENT " + e.data);
  if (e.data === "echo:" + "x".repeat(64)) { echoed = true; finish(); }
};
es.onerror = (e) => { console.log("ERROR " + JSON.stringify(e)); };
setTimeout(() => process.exit(2), 20000);
)JS";

// The script posts a short text and one of 200000 characters, waiting for each answer, and exits
// once both posts are answered and the long echo is in. The test then judges the run by the lines
// it printed.
TEST(WSServerFilesTest, EventStreamWithNpmEventSourceAndLargePosts) {
    const std::string js = SourceRoot() + "/tests/integration/js";
    if (Shell("test -d " + Quote(js + "/node_modules/eventsource") + " && echo yes") != "yes")
        GTEST_SKIP() << "npm ci has not been run in " << js;
    THTTPTestServer f;
    f.Server->FallBack()->ServerSentEvents()->Enabled = true;
    f.Server->SetActive(true);
    // The 3 passed to mkstemps is the length of ".js", which must stay behind the random part.
    char name[] = "/tmp/jov-es-XXXXXX.js";
    const int fd = mkstemps(name, 3);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kEventSourceScript, strlen(kEventSourceScript)),
              static_cast<ssize_t>(strlen(kEventSourceScript)));
    ::close(fd);
    // The script lies in /tmp, where node would not find the package, so NODE_PATH points at the
    // installed modules. The outer limit of 30 seconds is longer than the script's own 20, so a
    // stuck run normally ends with its output intact.
    const std::string out = Shell("cd " + Quote(js) + " && NODE_PATH=" + Quote(js + "/node_modules") +
                                  " timeout 30 node " + name + " " + Quote(f.URL("")) + " 2>&1");
    std::remove(name);
    EXPECT_NE(out.find("ID "), std::string::npos) << out;
    int posts = 0;
    for (size_t at = out.find("POST 200"); at != std::string::npos; at = out.find("POST 200", at + 1))
        ++posts;
    EXPECT_EQ(posts, 2) << out << f.All();
    EXPECT_NE(out.find("EVENT echo:first"), std::string::npos) << out;
    // The test handler shortens long texts to 64 characters in its echo and its log, but logs the
    // full length. The number 200000 in the last check is therefore what proves that the whole
    // post arrived.
    EXPECT_NE(out.find("EVENT echo:" + std::string(64, 'x')), std::string::npos) << out;
    EXPECT_TRUE(f.Has("message:first:5")) << f.All();
    EXPECT_TRUE(f.Has("message:" + std::string(64, 'x') + ":200000")) << "the large post arrived whole";
}

// Opens an event stream and answers its identifier (the stream stays open while the object lives).
class TStream {
public:
    // The result of the wait is ignored, so a refused stream leaves Guid empty or short, and each
    // test checks its size before using it. The member Curl hides the function of that name inside
    // this class, and its destructor closes the stream.
    TStream(THTTPTestServer& AServer, const std::string& APath = "/events")
        : Curl("curl -s -N -i --max-time 30 -H 'Accept: text/event-stream' " + Quote(AServer.URL(APath))) {
        Curl.WaitFor("data: ");
        Guid = FirstData(Curl.Output());
    }
    TBackground Curl;
    std::string Guid;
};

// Two streams of one user are open at once, so the cases can tell a post that is refused from one
// delivered to the wrong stream. Refusals take three forms: 401 for credentials, 413 for length,
// and 0 where the server closes without an answer.
TEST(WSServerFilesTest, PostsNeedCredentialsAndABoundedLength) {
    THTTPTestServer f;
    f.Server->FallBack()->ServerSentEvents()->Enabled = true;
    f.Server->Authentication()->Enabled = true;
    f.Server->Authentication()->Basic()->Enabled = true;
    f.Server->Authentication()->URL()->Enabled = true;
    f.Server->Authentication()->AuthUsers()->Add("ann=secret1");
    // The cap is inclusive: the two files below hold 1001 and 1000 bytes, so the first is refused
    // with 413 and the second is delivered whole.
    f.Server->MaximumPostSize = 1000;
    f.Server->SetActive(true);
    // The browser client's stream: credentials in the URL path.
    TStream a(f, "/jov/auth/url/ann/secret1");
    TStream b(f, "/jov/auth/url/ann/secret1");
    ASSERT_EQ(a.Guid.size(), 32u) << a.Curl.Output() << f.All();
    ASSERT_EQ(b.Guid.size(), 32u) << b.Curl.Output() << f.All();
    ASSERT_NE(a.Guid, b.Guid);
    const std::string ok = "-u ann:secret1 ";
    // The files must live until the loop is done, since the cases hold just their names and curl
    // reads them on each call.
    const TTempFile over(std::string(1001, 'y')), at(std::string(1000, 'z'));
    struct TCase {
        std::string Name, Args, Target;
        int Status;
        std::string Delivered;
    };
    const std::vector<TCase> cases = {
        {"authenticated", ok + "--data-binary 'to a'", a.Guid, 200, "message:to a:4"},
        {"to the other stream", ok + "--data-binary 'to b'", b.Guid, 200, "message:to b:4"},
        {"no credentials", "--data-binary 'anon'", a.Guid, 401, ""},
        {"wrong password", "-u ann:secret2 --data-binary 'wrong'", a.Guid, 401, ""},
        {"empty body", ok + "--data-binary ''", a.Guid, 0, ""},
        {"over the cap", ok + "--data-binary @" + over.Name, a.Guid, 413, ""},
        {"at the cap", ok + "--data-binary @" + at.Name, a.Guid, 200,
         "message:" + std::string(64, 'z') + ":1000"},
        {"unknown identifier", ok + "--data-binary 'lost'", std::string(32, 'A'), 0, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The log is shared by the cases and keeps growing, so a refused post is judged by the
        // count not having changed.
        const int before = f.CountPrefix("message:");
        const testing::TCurlReply r = Curl(c.Args + " " + Quote(f.URL("/jov/xhr/" + c.Target)));
        EXPECT_EQ(r.Status, c.Status) << r.Head;
        if (c.Delivered.empty()) {
            // Gives a message that was wrongly let through time to reach the log; checked at once,
            // the count might miss it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(f.CountPrefix("message:"), before) << f.All();
        } else {
            EXPECT_TRUE(f.Has(c.Delivered)) << f.All();
        }
    }
    EXPECT_TRUE(a.Curl.WaitFor("data: echo:to a\r\n")) << a.Curl.Output();
    EXPECT_TRUE(b.Curl.WaitFor("data: echo:to b\r\n")) << b.Curl.Output();
    // Checked after the other stream has received its echo, so the message has been handled by
    // then and this is not just a look taken too early.
    EXPECT_EQ(a.Curl.Output().find("echo:to b"), std::string::npos);
    // A stream without credentials is refused with a 401.
    const testing::TCurlReply refused = Curl("-H 'Accept: text/event-stream' " + Quote(f.URL("/events")));
    EXPECT_EQ(refused.Status, 401) << refused.Head;
}

const char* kWebSocketGuidScript = R"PY(
import sys, asyncio
from websockets import connect
async def main():
    async with connect(sys.argv[1], ping_interval=None) as ws:
        await ws.send("guid?")
        print(await ws.recv(), flush=True)
        sys.stdin.readline()
asyncio.run(main())
)PY";

// The identifier is a real one of a live connection, but of a WebSocket and not an event stream,
// so the post must be dropped although its target exists. The Python client holds the connection
// open until it reads a line, which keeps the identifier valid during the post.
TEST(WSServerFilesTest, PostsCannotInjectIntoAWebSocketConnection) {
    THTTPTestServer f;
    f.Server->FallBack()->ServerSentEvents()->Enabled = true;
    // Replaces the fixture's handler, since the client has to learn its own identifier and gets it
    // as the answer to "guid?". This handler logs the text without its length, hence the shorter
    // entry looked for below.
    f.Server->OnMessage = [&f](TjovWSConnection* C, const std::string& T) {
        f.Add("message:" + T);
        if (T == "guid?") C->WriteData(C->Guid());
    };
    f.Server->SetActive(true);
    TPythonPeer ws(kWebSocketGuidScript, {"ws://127.0.0.1:" + std::to_string(f.Port) + "/"});
    const std::string guid = ws.ReadLine();
    ASSERT_EQ(guid.size(), 32u);
    const testing::TCurlReply r = Curl("--data-binary 'injected' " + Quote(f.URL("/jov/xhr/" + guid)));
    EXPECT_EQ(r.Status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(f.Has("message:injected")) << f.All();
    // The empty line lets the client's readline return, so that it closes its connection and ends.
    ws.WriteLine("");
}

// For /jov/protocol/chat/a/b the part after /jov/protocol/ picks the protocol, "chat", and the
// remainder, "a/b", is handed to the handlers together with the body.
TEST(WSServerFilesTest, ProtocolPostsReachTheirProtocolObject) {
    THTTPTestServer f;
    auto* chat = New<TjovWSProtocol_Server_Base>(f.Server.get());
    chat->Protocol = "chat";
    chat->OnHTTPRequest = [&f](TjovWSConnection*, const std::string& P, std::string& R,
                               const std::string& B) {
        f.Add("chat:" + P + ":" + std::to_string(B.size()));
        R += "chat got " + std::to_string(B.size());
    };
    f.Server->RegisterProtocol(chat);
    auto* other = New<TjovWSProtocol_Server_Base>(f.Server.get());
    // A protocol object can answer to several names, separated by commas, so a post for "chat"
    // reaches both objects.
    other->Protocol = "news,chat";
    other->OnHTTPRequest = [](TjovWSConnection*, const std::string&, std::string& R, const std::string&) {
        // Appends instead of assigning: the handlers share one response text, and the expected
        // body "chat got 600000; news too" shows the first object's part kept, in the order of
        // registration.
        R += "; news too";
    };
    f.Server->RegisterProtocol(other);
    f.Server->SetActive(true);
    const TTempFile big(std::string(600000, 'p'));
    const testing::TCurlReply r =
        Curl("--data-binary @" + big.Name + " " + Quote(f.URL("/jov/protocol/chat/a/b")));
    ASSERT_EQ(r.Status, 200) << r.Head;
    EXPECT_EQ(r.Body, "chat got 600000; news too");
    EXPECT_TRUE(f.Has("chat:a/b:600000")) << f.All();
    // No registered object has this name, so the post is dropped without an HTTP answer.
    const testing::TCurlReply none = Curl("--data-binary x " + Quote(f.URL("/jov/protocol/nobody/a")));
    EXPECT_EQ(none.Status, 0);

    f.Server->SetActive(false);
    f.Server->Authentication()->Enabled = true;
    f.Server->Authentication()->Basic()->Enabled = true;
    f.Server->Authentication()->AuthUsers()->Add("bob=pw");
    f.Server->SetActive(true);
    // The same post was accepted before authentication was switched on. With the right user the
    // handlers run again and report the two bytes of "xy".
    EXPECT_EQ(Curl("--data-binary x " + Quote(f.URL("/jov/protocol/chat/a"))).Status, 401);
    const testing::TCurlReply authed =
        Curl("-u bob:pw --data-binary xy " + Quote(f.URL("/jov/protocol/chat/c")));
    EXPECT_EQ(authed.Status, 200);
    EXPECT_EQ(authed.Body, "chat got 2; news too");
}

} // namespace
} // namespace jov
