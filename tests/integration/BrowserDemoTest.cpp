// The demo page and the browser client script in headless Chromium against a running server: the page
// connects over WebSocket and, with WebSocket taken away, over the server-sent events fall-back (the
// browser's EventSource, then the client's own polyfill), sends and receives through the server's echo,
// and is photographed. The driver is browser_demo_driver.py beside this file; the pure parts of the
// client script (Base64 prefix, binary split) are run under node.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "NetWSServerTestSupport.h"
#include "Streams.h"
#include "jovWebSocket_Server.h"

namespace jov {
namespace {

using jov::testing::BindToFreeLoopbackPort;
using jov::testing::FreeTCPPort;
using jov::testing::TPythonPeer;

const std::string kTestsDir = std::string(JOV_FIXTURES_DIR) + "/..";
const std::string kResourcesDir = std::string(JOV_FIXTURES_DIR) + "/../../resources";

std::string ReadFile(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool IsExecutable(const char* APath) {
    return ::access(APath, X_OK) == 0;
}

// Echoes text as "echo:" + text; a text that is already Base64-prefixed goes back as it came, so that the
// page decodes it on receipt. Binary goes back behind the text part "ECHO" in the cluster layout (ten
// digits of length, the text, the octets).
class TEchoServer {
public:
    // AUsers: name=password lines; when given, only those users are admitted.
    explicit TEchoServer(const std::vector<std::string>& AUsers = {})
        : Server(New<TjovWebSocketHTTPServer>(nullptr)) {
        Port = BindToFreeLoopbackPort(Server.get());
        Server->Options()->HTMLFiles = true;
        Server->Options()->JavascriptFiles = true;
        Server->FallBack()->ServerSentEvents()->Enabled = true;
        // The library script then comes behind the polyfill and the Flash loader: all three must run.
        Server->FallBack()->Flash()->Enabled = true;
        Server->OnMessage = [](TjovWSConnection* C, const std::string& T) {
            C->WriteData(T.rfind("jov@b64:", 0) == 0 ? T : "echo:" + T);
        };
        Server->OnBinary = [](TjovWSConnection* C, TMemoryStream* D) {
            const std::string head = "0000000004ECHO";
            TMemoryStream out;
            out.Write(head.data(), static_cast<int64_t>(head.size()));
            if (D->Size() > 0) out.Write(D->Memory(), D->Size());
            out.SetPosition(0);
            C->WriteData(&out);
        };
        Server->OnError = [this](TjovWSConnection*, const std::string& E) {
            if (E != "Authentication Denied") ++Errors;
        };
        if (!AUsers.empty()) {
            // The connection authenticates in its URL path; the fall-back's uploads with Basic.
            Server->Authentication()->Enabled = true;
            Server->Authentication()->URL()->Enabled = true;
            Server->Authentication()->Basic()->Enabled = true;
            for (const std::string& u : AUsers)
                Server->Authentication()->AuthUsers()->Add(u);
        }
        Server->SetActive(true);
    }
    ~TEchoServer() { Server->SetActive(false); }

    TOwned<TjovWebSocketHTTPServer> Server;
    uint16_t Port = 0;
    std::atomic<int> Errors{0};
};

// Runs the driver and collects its lines up to "done" or the first "fail".
std::vector<std::string> RunDriver(const std::string& APageURL, const std::string& AShotDir,
                                   const std::string& AModes, const std::string& AUser = "") {
    const std::string driver = ReadFile(kTestsDir + "/integration/browser_demo_driver.py");
    EXPECT_FALSE(driver.empty());
    // The script text runs as "-c": its own name check needs a main module, which -c gives.
    std::vector<std::string> args = {APageURL, AShotDir, AModes};
    if (!AUser.empty()) args.push_back(AUser);
    TPythonPeer peer(driver, args);
    std::vector<std::string> lines;
    for (;;) {
        std::string line;
        try {
            line = peer.ReadLine(120000);
        } catch (const std::exception& e) {
            lines.push_back(std::string("fail driver: ") + e.what());
            break;
        }
        lines.push_back(line);
        if (line == "done" || line.rfind("fail", 0) == 0) break;
    }
    peer.Wait(30000);
    return lines;
}

bool HasLine(const std::vector<std::string>& ALines, const std::string& ALine) {
    for (const std::string& l : ALines)
        if (l == ALine) return true;
    return false;
}

std::string Joined(const std::vector<std::string>& ALines) {
    std::string s;
    for (const std::string& l : ALines)
        s += l + "\n";
    return s;
}

class BrowserDemoTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IsExecutable("/usr/bin/chromium")) GTEST_SKIP() << "/usr/bin/chromium is not installed";
        char pattern[] = "/tmp/jov-browser-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        ShotDir = pattern;
    }
    void TearDown() override {
        if (ShotDir.empty()) return;
        for (const char* mode : {"websocket", "sse", "polyfill"})
            std::remove((ShotDir + "/browser-demo-" + mode + ".png").c_str());
        ::rmdir(ShotDir.c_str());
    }
    std::string ShotDir;
};

// The page served by the server itself (its placeholders filled in with the server's address), its
// client script, and every transport the script has.
TEST_F(BrowserDemoTest, DemoPageConnectsSendsAndReceivesOverEveryTransport) {
    TEchoServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port) + "/Ravelnet.html";
    std::vector<std::string> lines = RunDriver(url, ShotDir, "websocket,sse,polyfill");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "done") << Joined(lines);
    for (const char* expected :
         {"ok websocket connect send receive", "ok websocket binary split", "ok websocket screenshot",
          "ok sse connect send receive", "ok sse screenshot", "ok polyfill connect send receive",
          "ok polyfill screenshot"})
        EXPECT_TRUE(HasLine(lines, expected)) << expected << "\n" << Joined(lines);
    EXPECT_EQ(server.Errors.load(), 0);
}

// With only known users admitted, the client's credentials get its connection in over every transport (in
// the URL path, and as Basic on each upload of the fall-back) and a wrong password is refused.
TEST_F(BrowserDemoTest, ClientAuthenticatesOverEveryTransport) {
    TEchoServer server({"alice=s3cret-pw"});
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port) + "/Ravelnet.html";
    std::vector<std::string> lines = RunDriver(url, ShotDir, "websocket,sse,polyfill", "alice:s3cret-pw");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "done") << Joined(lines);
    for (const char* expected :
         {"ok websocket authenticated", "ok sse authenticated", "ok polyfill authenticated"})
        EXPECT_TRUE(HasLine(lines, expected)) << expected << "\n" << Joined(lines);
    EXPECT_EQ(server.Errors.load(), 0);
}

// A browser closing its WebSocket gets the server's close frame back (RFC 6455 5.5.1), so that the page
// sees a clean close (whatever CleanDisconnect says).
TEST(BrowserCloseTest, ServerAnswersTheClientsCloseFrame) {
    TEchoServer server;
    TPythonPeer peer(R"PY(
import socket, sys, os, base64
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
data = b""
while b"\r\n\r\n" not in data:
    data += s.recv(4096)
data = data[data.index(b"\r\n\r\n") + 4:]
mask = os.urandom(4)
payload = b"\x03\xe8bye"
s.sendall(bytes([0x88, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
try:
    while len(data) < 4:
        d = s.recv(4096)
        if not d:
            break
        data += d
except OSError:
    pass
print(data[:4].hex())
)PY",
                     {std::to_string(server.Port)});
    EXPECT_EQ(peer.ReadLine(), "880203e8");
}

// The client script's pure parts under node: the ten-digit split of binary messages and the Base64
// prefix, on ordinary, edge and large inputs.
TEST(BrowserClientScriptTest, BinarySplitAndBase64PrefixUnderNode) {
    if (!IsExecutable("/usr/bin/node")) GTEST_SKIP() << "/usr/bin/node is not installed";
    const std::string script = kResourcesDir + "/Ravelnet.js";
    const std::string check = kTestsDir + "/integration/ravelnet_client_check.js";
    const std::string command = "/usr/bin/node '" + check + "' '" + script + "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = ::pclose(p);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("all passed"), std::string::npos) << out;
}

} // namespace
} // namespace jov
