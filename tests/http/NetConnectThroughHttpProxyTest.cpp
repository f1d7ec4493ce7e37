// The CONNECT tunnel through tinyproxy (with and without Basic credentials, its 407 first) and, for the
// replies a real proxy does not give, a scripted python3 proxy.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "NetProxyPeers.h"
#include "NetPythonPeer.h"
#include "jovNetConnectThroughHttpProxy.h"
#include "jovNetIOHandlerStack.h"
#include "jovNetSocks.h"
#include "jovNetTCPClient.h"

namespace jov::testing {
namespace {

// Answers the requests it reads, in turn, with its arguments (hex; the last one repeats). Prints
// "conn N LINE|LINE..." for each request head. After a 200 the connection echoes; after a reply whose
// head says "close" (or an empty reply) it is closed.
constexpr const char* ScriptedProxy = R"PY(
import socket, sys, threading
replies = [bytes.fromhex(a) for a in sys.argv[1:]]
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1])
lock = threading.Lock(); state = {"next": 0}
def serve(c, n):
    with c:
        f = c.makefile("rb")
        while True:
            lines = []
            while True:
                l = f.readline()
                if not l: return
                l = l.rstrip(b"\r\n")
                if not l: break
                lines.append(l.decode("latin-1"))
            with lock:
                r = replies[min(state["next"], len(replies) - 1)]; state["next"] += 1
            print("conn", n, "|".join(lines))
            c.sendall(r)
            head = r.split(b"\r\n\r\n")[0]
            if b" 200 " in head.split(b"\r\n")[0] + b" ":
                while True:
                    d = c.recv(65536)
                    if not d: return
                    c.sendall(d)
            if not r or b"close" in head.lower(): return
n = 0
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c, n), daemon=True).start()
    n += 1
)PY";

struct TTunnelClient {
    TOwned<TNetTCPClient> Client = MakeOwned<TNetTCPClient>();
    TNetIOHandlerStack* IO = nullptr;
    TNetConnectThroughHttpProxy* Proxy = nullptr;

    explicit TTunnelClient(uint16_t AProxyPort, const std::string& AUser = {},
                           const std::string& APassword = {}) {
        IO = New<TNetIOHandlerStack>(Client.get());
        Client->SetIOHandler(IO);
        Client->SetReadTimeout(10000);
        Proxy = New<TNetConnectThroughHttpProxy>(Client.get());
        Proxy->SetEnabled(true);
        Proxy->Host = "127.0.0.1";
        Proxy->Port = AProxyPort;
        Proxy->Username = AUser;
        Proxy->Password = APassword;
        IO->SetTransparentProxy(Proxy);
    }
    std::pair<std::string, std::string> Get(const std::string& AHost, uint16_t APort) {
        return GetHello(Client.get(), AHost, APort);
    }
};

class NetConnectThroughHttpProxyTest : public ::testing::Test {
protected:
    TTempFolder Dir;
};

TEST_F(NetConnectThroughHttpProxyTest, TinyproxyTunnelsWithBasicAfterIts407) {
    const std::string body(300000, 't');
    TProxyPeer http = StartHttpTarget(Dir, body);
    TProxyPeer open = StartTinyproxy(Dir);
    TProxyPeer guarded = StartTinyproxy(Dir, "alice", "s3cret");
    struct Case {
        uint16_t Port;
        const char* User;
        const char* Password;
    } cases[] = {{open.Port, "", ""}, {guarded.Port, "alice", "s3cret"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.User);
        TTunnelClient client(c.Port, c.User, c.Password);
        auto [status, got] = client.Get("127.0.0.1", http.Port);
        EXPECT_EQ(status, "HTTP/1.0 200 OK");
        EXPECT_EQ(got, body);
    }
    const std::pair<std::string, std::string> refused{"ENetHttpProxyError",
                                                      "HTTP/1.0 407 Proxy Authentication Required"};
    TTunnelClient none(guarded.Port);
    EXPECT_EQ(Raised([&] { none.Client->Connect("127.0.0.1", http.Port); }), refused);
    // Wrong credentials: tinyproxy's own refusal, and no third attempt.
    TTunnelClient wrong(guarded.Port, "alice", "wrong");
    EXPECT_EQ(Raised([&] { wrong.Client->Connect("127.0.0.1", http.Port); }),
              (std::pair<std::string, std::string>{"ENetHttpProxyError", "HTTP/1.0 401 Unauthorized"}));
    EXPECT_FALSE(wrong.IO->BindingAllocated());
}

// microsocks and tinyproxy (with its 407) chained in both orders: the new connection after the 407 runs
// the whole chain again, and the chain is not continued a second time over the finished tunnel.
TEST_F(NetConnectThroughHttpProxyTest, ChainsWithTinyproxySurviveTheReconnect) {
    const std::string body = "through two proxies\n";
    TProxyPeer http = StartHttpTarget(Dir, body);
    TProxyPeer socks = StartMicrosocks(Dir);
    TProxyPeer tiny = StartTinyproxy(Dir, "alice", "s3cret");
    for (bool socksFirst : {true, false}) {
        SCOPED_TRACE(socksFirst ? "socks first" : "tinyproxy first");
        TOwned<TNetTCPClient> client = MakeOwned<TNetTCPClient>();
        auto* io = New<TNetIOHandlerStack>(client.get());
        client->SetIOHandler(io);
        client->SetReadTimeout(10000);
        auto* viaSocks = New<TNetSocksInfo>(client.get());
        viaSocks->Version = svSocks5;
        viaSocks->Host = "127.0.0.1";
        viaSocks->Port = socks.Port;
        auto* viaHttp = New<TNetConnectThroughHttpProxy>(client.get());
        viaHttp->SetEnabled(true);
        viaHttp->Host = "127.0.0.1";
        viaHttp->Port = tiny.Port;
        viaHttp->Username = "alice";
        viaHttp->Password = "s3cret";
        TNetCustomTransparentProxy* first =
            socksFirst ? static_cast<TNetCustomTransparentProxy*>(viaSocks) : viaHttp;
        TNetCustomTransparentProxy* second =
            socksFirst ? static_cast<TNetCustomTransparentProxy*>(viaHttp) : viaSocks;
        first->SetChainedProxy(second);
        io->SetTransparentProxy(first);
        client->Connect("127.0.0.1", http.Port);
        io->Write(std::string("GET /hello.txt HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(io->ReadLn(), "HTTP/1.0 200 OK");
        const std::string all = io->AllData();
        EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), body);
    }
}

TEST_F(NetConnectThroughHttpProxyTest, RequestsAndRetriesAsTheyGoOnTheWire) {
    const std::string ok = Hex("HTTP/1.1 200 Connection established\r\n\r\n");
    const std::string ask = Hex("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 3\r\n\r\nabc");
    const std::string askAndClose =
        Hex("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Connection: close\r\n\r\n");
    struct Case {
        const char* Name;
        std::vector<std::string> Replies;
        const char* Target;
        uint16_t Port;
        std::string User;
        std::vector<std::string> Lines;
    } cases[] = {
        {"plain", {ok}, "h", 443, "", {"conn 0 CONNECT h:443 HTTP/1.0"}},
        {"ipv6 literal", {ok}, "2001:db8::1", 8443, "", {"conn 0 CONNECT [2001:db8::1]:8443 HTTP/1.0"}},
        // The 407's body is read off before the second request on the same connection.
        {"407 on the same connection",
         {ask, ok},
         "h",
         443,
         "u",
         {"conn 0 CONNECT h:443 HTTP/1.0", "conn 0 CONNECT h:443 HTTP/1.0|Proxy-Authorization: Basic dTpw"}},
        {"407 and close",
         {askAndClose, ok},
         "h",
         443,
         "u",
         {"conn 0 CONNECT h:443 HTTP/1.0", "conn 1 CONNECT h:443 HTTP/1.0|Proxy-Authorization: Basic dTpw"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TPythonPeer peer(ScriptedProxy, c.Replies);
        TTunnelClient client(static_cast<uint16_t>(peer.ReadPort()), c.User, c.User.empty() ? "" : "p");
        client.Client->Connect(c.Target, c.Port);
        for (const std::string& line : c.Lines)
            EXPECT_EQ(peer.ReadLine(), line);
        client.IO->WriteLn("through");
        EXPECT_EQ(client.IO->ReadLn(), "through");
    }
}

// After a 200 the bytes that follow are the target's, whatever Content-Length the head announced.
TEST_F(NetConnectThroughHttpProxyTest, TunnelDataAfterThe200IsNotEaten) {
    TPythonPeer peer(ScriptedProxy,
                     {Hex("HTTP/1.1 200 Connection established\r\nContent-Length: 5\r\n\r\nHELLO\n")});
    TTunnelClient client(static_cast<uint16_t>(peer.ReadPort()));
    client.Client->Connect("h", 80);
    EXPECT_EQ(client.IO->ReadLn(), "HELLO");
    client.IO->WriteLn("more");
    EXPECT_EQ(client.IO->ReadLn(), "more");
}

TEST_F(NetConnectThroughHttpProxyTest, RefusalsRaiseWithTheStatusLine) {
    const std::string ask = Hex("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    struct Case {
        std::vector<std::string> Replies;
        std::string User;
        std::string Message;
        int Requests;
    } cases[] = {
        {{ask}, "u", "HTTP/1.1 407 Proxy Authentication Required", 2}, // still 407 with credentials
        {{ask}, "", "HTTP/1.1 407 Proxy Authentication Required", 1},  // nothing to retry with
        {{Hex("HTTP/1.1 204 No Content\r\n\r\n")}, "", "HTTP/1.1 204 No Content", 1},
        {{Hex("HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope")}, "", "HTTP/1.1 403 Forbidden", 1},
        {{Hex("HTTP/1.1 abc\r\n\r\n")}, "", "HTTP/1.1 abc", 1},
        {{Hex("HTTP/1.1\r\n\r\n")}, "", "HTTP/1.1", 1},
        {{Hex("\r\n")}, "", "HTTP proxy sent no status line.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        TPythonPeer peer(ScriptedProxy, c.Replies);
        TTunnelClient client(static_cast<uint16_t>(peer.ReadPort()), c.User, c.User.empty() ? "" : "p");
        EXPECT_EQ(Raised([&] { client.Client->Connect("h", 443); }),
                  (std::pair<std::string, std::string>{"ENetHttpProxyError", c.Message}));
        EXPECT_FALSE(client.Client->Connected());
        for (int i = 0; i < c.Requests; ++i)
            EXPECT_EQ(peer.ReadLine().substr(0, 7), "conn 0 ");
    }
    // A target that would break the request line is refused before anything is sent.
    TPythonPeer peer(ScriptedProxy, {Hex("HTTP/1.1 200 OK\r\n\r\n")});
    TTunnelClient client(static_cast<uint16_t>(peer.ReadPort()));
    EXPECT_EQ(
        Raised([&] { client.Client->Connect("h:1 HTTP/1.0\r\nX-Injected: 1\r\n\r\nCONNECT h", 443); }).first,
        "ENetHttpProxyError");
}

TEST_F(NetConnectThroughHttpProxyTest, AssignCopiesTheEnabledFlagAndTheBaseFields) {
    TOwned<TNetConnectThroughHttpProxy> a = MakeOwned<TNetConnectThroughHttpProxy>();
    a->SetEnabled(true);
    a->Host = "proxy";
    a->Port = 3128;
    a->Username = "u";
    a->Password = "p";
    TOwned<TNetIOHandlerStack> io = MakeOwned<TNetIOHandlerStack>();
    io->SetTransparentProxy(a.get());
    auto* copy = dynamic_cast<TNetConnectThroughHttpProxy*>(io->TransparentProxy());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, a.get());
    EXPECT_TRUE(copy->Enabled());
    EXPECT_EQ(copy->Host, "proxy");
    EXPECT_EQ(copy->Port, 3128);
    EXPECT_EQ(copy->Username, "u");
    EXPECT_EQ(copy->Password, "p");
    // UDP and BIND are not for this proxy.
    EXPECT_THROW(copy->OpenUDP(nullptr), ENetTransparentProxyUDPNotSupported);
    EXPECT_THROW(copy->Bind(io.get(), 1), ENetTransparentProxyCantBind);
    EXPECT_THROW(copy->Listen(io.get(), 1), ENetTransparentProxyCantBind);
}

} // namespace
} // namespace jov::testing
