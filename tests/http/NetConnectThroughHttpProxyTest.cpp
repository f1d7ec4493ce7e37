// The CONNECT tunnel through tinyproxy (with and without Basic credentials, its 407 first) and, for the
// replies a real proxy does not give, a scripted python3 proxy.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "NetProxyPeers.h"
#include "NetPythonPeer.h"
#include "NetTLSTestSupport.h"
#include "jovNetConnectThroughHttpProxy.h"
#include "jovNetIOHandlerStack.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetSocks.h"
#include "jovNetTCPClient.h"

namespace jov::testing {
namespace {

// Answers the requests it reads, in turn, with its arguments (hex; the last one repeats). Prints
// "conn N LINE|LINE..." for each request head and "closed N" when the client closes connection N. After
// a reply whose last head is a 2xx the connection is a tunnel: to the CONNECT target when that is
// 127.0.0.1 or localhost, else an echo. After a reply whose first head says "close" (or an empty reply)
// it is closed.
const std::string ScriptedProxy = std::string(PythonSocketHelpers) + R"PY(
import re, socket, sys, threading
replies = [bytes.fromhex(a) for a in sys.argv[1:]]
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1])
lock = threading.Lock(); state = {"next": 0}
def tunnel(c, target):
    host, _, port = target.rpartition(":")
    if host in ("127.0.0.1", "localhost"):
        with socket.create_connection((host, int(port))) as u:
            return relay(c, u)
    while True:
        d = c.recv(65536)
        if not d: return
        c.sendall(d)
def serve(c, n):
    with c:
        f = c.makefile("rb")
        while True:
            lines = []
            while True:
                l = f.readline()
                if not l:
                    print("closed", n); return
                l = l.rstrip(b"\r\n")
                if not l: break
                lines.append(l.decode("latin-1"))
            with lock:
                r = replies[min(state["next"], len(replies) - 1)]; state["next"] += 1
            print("conn", n, "|".join(lines))
            c.sendall(r)
            heads = [h for h in r.split(b"\r\n\r\n") if h.startswith(b"HTTP/")]
            if heads and re.match(rb"HTTP/\S+ 2", heads[-1]):
                return tunnel(c, lines[0].split(" ")[1])
            if not r or b"close" in r.split(b"\r\n\r\n")[0].lower(): return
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

// The request heads the scripted proxy printed until connection ALast was closed by the client (its
// "closed" lines left out): what the client sent before it gave up.
std::vector<std::string> RequestsUntilClosed(TPythonPeer& APeer, int ALast) {
    std::vector<std::string> out;
    for (;;) {
        const std::string line = APeer.ReadLine();
        if (line == "closed " + std::to_string(ALast)) return out;
        if (line.rfind("closed ", 0) != 0) out.push_back(line);
    }
}

// The next ACount request heads the scripted proxy printed ("closed" lines left out).
std::vector<std::string> Requests(TPythonPeer& APeer, size_t ACount) {
    std::vector<std::string> out;
    while (out.size() < ACount) {
        const std::string line = APeer.ReadLine();
        if (line.rfind("closed ", 0) != 0) out.push_back(line);
    }
    return out;
}

// The suite's certificates (a CA and a server for localhost and 127.0.0.1), made once.
const TTLSFiles& TLSFiles() {
    static TTLSFiles files;
    return files;
}

// GET / over TLS from `openssl s_server -www` at ATarget:APort through the CONNECT proxy at AProxyPort,
// the server's certificate checked against the CA and the target's name: the status line.
std::string TLSGetThrough(uint16_t AProxyPort, const std::string& ATarget, uint16_t APort,
                          const std::string& AUser = {}, const std::string& APassword = {}) {
    TOwned<TNetSSLIOHandlerSocketOpenSSL> io(New<TNetSSLIOHandlerSocketOpenSSL>(nullptr));
    TOwned<TNetConnectThroughHttpProxy> proxy = MakeOwned<TNetConnectThroughHttpProxy>();
    proxy->SetEnabled(true);
    proxy->Host = "127.0.0.1";
    proxy->Port = AProxyPort;
    proxy->Username = AUser;
    proxy->Password = APassword;
    io->SetTransparentProxy(proxy.get());
    io->SetHost(ATarget);
    io->SetPort(APort);
    io->ReadTimeout = 10000;
    io->SetPassThrough(false);
    io->SSLOptions()->RootCertFile = TLSFiles().File("ca.pem");
    io->SSLOptions()->VerifyMode = SSLVerifyBit(sslvrfPeer);
    io->Open();
    io->WriteLn("GET / HTTP/1.0\r");
    io->WriteLn("\r");
    const std::string status = io->ReadLn();
    io->Close();
    return status;
}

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

// A TLS destination behind tinyproxy, with and without credentials: the handshake starts inside the
// tunnel, and the name checked (and sent for SNI) is the destination's.
TEST_F(NetConnectThroughHttpProxyTest, TinyproxyCarriesTLSToTheDestination) {
    TSServer server(TLSFiles(), {"-www"});
    TProxyPeer open = StartTinyproxy(Dir);
    TProxyPeer guarded = StartTinyproxy(Dir, "alice", "s3cret");
    EXPECT_EQ(TLSGetThrough(open.Port, "localhost", server.Port), "HTTP/1.0 200 ok");
    // An address as the destination: no server name goes out, and the certificate is still checked
    // against the address.
    EXPECT_EQ(TLSGetThrough(open.Port, "127.0.0.1", server.Port), "HTTP/1.0 200 ok");
    TSServer other(TLSFiles(), {"-www"}, "sni");
    EXPECT_THROW(TLSGetThrough(open.Port, "127.0.0.1", other.Port), ENetOSSLConnectError);
    EXPECT_EQ(TLSGetThrough(guarded.Port, "localhost", server.Port, "alice", "s3cret"), "HTTP/1.0 200 ok");
    EXPECT_EQ(Raised([&] { TLSGetThrough(guarded.Port, "localhost", server.Port); }),
              (std::pair<std::string, std::string>{"ENetHttpProxyError",
                                                   "HTTP/1.0 407 Proxy Authentication Required"}));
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
    const std::string ask = Hex("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                                "realm=\"p\"\r\nContent-Length: 3\r\n\r\nabc");
    const std::string askAndClose = Hex("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: "
                                        "Basic realm=\"p\"\r\nProxy-Connection: close\r\n\r\n");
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

// Interim replies are passed over and any 2xx opens the tunnel; after a 407 the retry answers only a
// scheme the proxy offered, on the same connection once the 407's body is read whatever its framing,
// else on a new one. The destination is a TLS server behind the proxy, so a byte of a reply left in the
// tunnel would break the handshake.
TEST_F(NetConnectThroughHttpProxyTest, TunnelOpensAfterInterimRepliesAnyOther2xxAndA407OfAnyFraming) {
    TSServer server(TLSFiles(), {"-www"});
    const std::string request = "CONNECT localhost:" + std::to_string(server.Port) + " HTTP/1.0";
    const std::string plain = "conn 0 " + request;
    const std::string basicSame = "conn 0 " + request + "|Proxy-Authorization: Basic dTpw";
    const std::string basicNew = "conn 1 " + request + "|Proxy-Authorization: Basic dTpw";
    const std::string ok = Hex("HTTP/1.1 200 Connection established\r\n\r\n");
    const std::string head407 = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    const std::string basic = "Proxy-Authenticate: Basic realm=\"p\"\r\n";
    struct Case {
        const char* Name;
        std::vector<std::string> Replies;
        std::string User;
        std::vector<std::string> Requests;
    } cases[] = {
        {"100 then 200", {Hex("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n")}, "", {plain}},
        {"two interim replies with fields",
         {Hex("HTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n"
              "HTTP/1.1 200 OK\r\n\r\n")},
         "",
         {plain}},
        {"201", {Hex("HTTP/1.1 201 Created\r\n\r\n")}, "", {plain}},
        {"204", {Hex("HTTP/1.1 204 No Content\r\n\r\n")}, "", {plain}},
        {"299 of HTTP/1.0", {Hex("HTTP/1.0 299 Whatever\r\n\r\n")}, "", {plain}},
        {"407 with a chunked body, then 100 and 200",
         {Hex(head407 + basic + "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nabcde\r\n1A\r\n" +
              std::string(26, 'z') + "\r\n0\r\nX-Trailer: 1\r\n\r\n"),
          Hex("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n")},
         "u",
         {plain, basicSame}},
        {"407 offering Negotiate and Basic in one field",
         {Hex(head407 + "Proxy-Authenticate: Negotiate, Basic realm=\"a, b\"\r\nContent-Length: 0\r\n\r\n"),
          ok},
         "u",
         {plain, basicSame}},
        {"407 offering NTLM and basic in two fields",
         {Hex(head407 + "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: basic\r\nContent-Length: 0\r\n\r\n"),
          ok},
         "u",
         {plain, basicSame}},
        // A body whose end is the close, or too large to read off, is left with its connection.
        {"407 whose body ends with the close",
         {Hex(head407 + basic + "\r\nuntil the close"), ok},
         "u",
         {plain, basicNew}},
        {"407 announcing a large body",
         {Hex(head407 + basic + "Content-Length: 50000000\r\n\r\nxxxx"), ok},
         "u",
         {plain, basicNew}},
        {"407 announcing a large chunk",
         {Hex(head407 + basic + "Transfer-Encoding: chunked\r\n\r\n10000000\r\nxxxx"), ok},
         "u",
         {plain, basicNew}},
        {"407 with both Content-Length and chunked",
         {Hex(head407 + basic +
              "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
          ok},
         "u",
         {plain, basicNew}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TPythonPeer peer(ScriptedProxy, c.Replies);
        const uint16_t port = static_cast<uint16_t>(peer.ReadPort());
        std::string status;
        EXPECT_EQ(Raised([&] {
                      status =
                          TLSGetThrough(port, "localhost", server.Port, c.User, c.User.empty() ? "" : "p");
                  }),
                  (std::pair<std::string, std::string>{}));
        EXPECT_EQ(status, "HTTP/1.0 200 ok");
        EXPECT_EQ(Requests(peer, c.Requests.size()), c.Requests);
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
    const std::string ask =
        Hex("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
            "Content-Length: 0\r\n\r\n");
    const std::string first = "conn 0 CONNECT h:443 HTTP/1.0";
    const std::string withBasic = "conn 0 CONNECT h:443 HTTP/1.0|Proxy-Authorization: Basic dTpw";
    struct Case {
        const char* Name;
        std::vector<std::string> Replies;
        std::string User;
        std::string Message;
        std::vector<std::string> Requests;
    } cases[] = {
        {"407 again with credentials",
         {ask},
         "u",
         "HTTP/1.1 407 Proxy Authentication Required",
         {first, withBasic}},
        {"407 without credentials", {ask}, "", "HTTP/1.1 407 Proxy Authentication Required", {first}},
        // Credentials go only in a scheme the proxy offered; Basic is never sent unasked.
        {"407 offering NTLM and Negotiate",
         {Hex("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
              "Proxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n")},
         "u",
         "HTTP/1.1 407 Proxy Authentication Required",
         {first}},
        {"407 offering nothing",
         {Hex("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")},
         "u",
         "HTTP/1.1 407 Proxy Authentication Required",
         {first}},
        {"407 naming Basic only inside a parameter",
         {Hex("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"Basic, "
              "x\", basic=1, nonce=\"n\"\r\nContent-Length: 0\r\n\r\n")},
         "u",
         "HTTP/1.1 407 Proxy Authentication Required",
         {first}},
        // Other refusals are reported at once, before a body that may never end is read.
        {"403 announcing a large body",
         {Hex("HTTP/1.1 403 Forbidden\r\nContent-Length: 50000000\r\n\r\nnope")},
         "u",
         "HTTP/1.1 403 Forbidden",
         {first}},
        {"502 with a chunked body that does not come",
         {Hex("HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n")},
         "u",
         "HTTP/1.1 502 Bad Gateway",
         {first}},
        {"503 after an interim 100",
         {Hex("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Service Unavailable\r\n\r\n")},
         "",
         "HTTP/1.1 503 Service Unavailable",
         {first}},
        {"302", {Hex("HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n")}, "", "HTTP/1.1 302 Found", {first}},
        {"no code", {Hex("HTTP/1.1 abc\r\n\r\n")}, "", "HTTP/1.1 abc", {first}},
        {"no code at all", {Hex("HTTP/1.1\r\n\r\n")}, "", "HTTP/1.1", {first}},
        {"empty status line", {Hex("\r\n")}, "", "HTTP proxy sent no status line.", {first}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TPythonPeer peer(ScriptedProxy, c.Replies);
        TTunnelClient client(static_cast<uint16_t>(peer.ReadPort()), c.User, c.User.empty() ? "" : "p");
        EXPECT_EQ(Raised([&] { client.Client->Connect("h", 443); }),
                  (std::pair<std::string, std::string>{"ENetHttpProxyError", c.Message}));
        // Closed: the socket to the proxy is released (bytes of the reply may stay buffered).
        EXPECT_FALSE(client.IO->BindingAllocated());
        EXPECT_EQ(RequestsUntilClosed(peer, 0), c.Requests);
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
