// SOCKS 4, 4A and 5 through real servers on loopback (microsocks, danted) and, for what they cannot
// show (SOCKS 4A, BIND, UDP, error replies, malformed replies), a scripted python3 server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "NetProxyPeers.h"
#include "NetPythonPeer.h"
#include "jovNetCustomTransparentProxy.h"
#include "jovNetIOHandlerStack.h"
#include "jovNetSocks.h"
#include "jovNetTCPClient.h"

namespace jov::testing {
namespace {

// A SOCKS server that prints what it received (hex) and answers as its mode says:
//   s4 REPLY               SOCKS 4 request, REPLY (hex); on 90 a tunnel that greets "TUNNEL" and echoes
//   s5 METHOD STATUS REPLY method selection, user/password status, then REPLY (hex), tunnel as above
//   s5raw METHOD STATUS REPLY  as s5, but each answer is sent as given (hex; "-" sends nothing)
//   s5relay                a working SOCKS 5 server without authentication (for chains)
//   bind4 / bind5          BIND: listens, announces its port, relays the one connection it accepts
//   udp                    UDP ASSOCIATE with a relay that answers from 127.0.0.9:4242 with the payload
//                          reversed; "bad" gets a truncated datagram back, "frag" a fragment
//   bindboth               SOCKS 4 BIND answered with both replies at once, then silence
//   half HEX               sends HEX and closes
const std::string ScriptedSocks = std::string(PythonSocketHelpers) + R"PY(
import binascii, socket, sys, threading
mode = sys.argv[1]; arg = sys.argv[2:]
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1])
def readz(c):
    b = b""
    while True:
        d = readn(c, 1)
        if d == b"\0": return b
        b += d
def h(b): return binascii.hexlify(b).decode() or "-"
def tunnel(c):
    c.sendall(b"TUNNEL\n")
    while True:
        d = c.recv(65536)
        if not d: return
        c.sendall(d)
def s4req(c):
    head = readn(c, 8); user = readz(c)
    host = readz(c) if head[4:7] == b"\0\0\0" and head[7] != 0 else b""
    print("req", h(head), h(user), h(host))
def greet(c, method, status):
    g = readn(c, 2); g += readn(c, g[1]); print("greet", h(g))
    c.sendall(bytes([5, method]))
    if method == 2:
        a = readn(c, 2); u = readn(c, a[1]); p = readn(c, 1); pw = readn(c, p[0])
        print("auth", len(u), len(pw), h(u), h(pw))
        c.sendall(bytes([1, status]))
        return status == 0
    return method != 255
def req5(c):
    r = readn(c, 4)
    if r[3] == 1: a = readn(c, 4)
    elif r[3] == 4: a = readn(c, 16)
    else:
        n = readn(c, 1); a = n + readn(c, n[0])
    p = readn(c, 2)
    print("req", h(r + a + p))
    return r, a, p
def serve(c):
    try:
        with c:
            if mode == "s4":
                s4req(c); rb = bytes.fromhex(arg[0]); c.sendall(rb)
                if rb[1] == 90: tunnel(c)
            elif mode == "s5":
                if not greet(c, int(arg[0]), int(arg[1])): return
                req5(c); rb = bytes.fromhex(arg[2]); c.sendall(rb)
                if rb[1] == 0: tunnel(c)
            elif mode == "s5raw":
                g = readn(c, 2); g += readn(c, g[1]); print("greet", h(g))
                c.sendall(bytes.fromhex(arg[0].strip("-")))
                if 2 in g[2:]:
                    a = readn(c, 2); u = readn(c, a[1]); p = readn(c, 1); pw = readn(c, p[0])
                    print("auth", h(u), h(pw))
                    c.sendall(bytes.fromhex(arg[1].strip("-")))
                req5(c); c.sendall(bytes.fromhex(arg[2])); tunnel(c)
            elif mode == "s5relay":
                greet(c, 0, 0); r, a, p = req5(c)
                if r[3] == 1: host = socket.inet_ntop(socket.AF_INET, a)
                elif r[3] == 4: host = socket.inet_ntop(socket.AF_INET6, a)
                else: host = a[1:].decode()
                u = socket.create_connection((host, int.from_bytes(p, "big")))
                c.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00")
                relay(c, u)
            elif mode in ("bind4", "bind5"):
                if mode == "bind4": s4req(c)
                else: greet(c, 0, 0); req5(c)
                l = socket.socket(); l.bind(("127.0.0.1", 0)); l.listen(1)
                port = l.getsockname()[1]
                if mode == "bind4": c.sendall(b"\x00\x5a" + port.to_bytes(2, "big") + b"\x7f\x00\x00\x01")
                else: c.sendall(b"\x05\x00\x00\x03\x09localhost" + port.to_bytes(2, "big"))
                print("bound", port)
                u, peer = l.accept()
                pa = socket.inet_aton(peer[0]); pp = peer[1].to_bytes(2, "big")
                if mode == "bind4": c.sendall(b"\x00\x5a" + pp + pa)
                else: c.sendall(b"\x05\x00\x00\x01" + pa + pp)
                relay(c, u)
            elif mode == "udp":
                greet(c, 0, 0); req5(c)
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
                c.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00" + u.getsockname()[1].to_bytes(2, "big"))
                while True:
                    d, src = u.recvfrom(70000)
                    print("udp", h(d[:10]), len(d) - 10)
                    payload = d[10:]
                    if payload == b"bad": u.sendto(b"\x00\x00\x00\x03\x10ab", src)
                    elif payload == b"frag": u.sendto(b"\x00\x00\x01\x01\x7f\x00\x00\x09\x10\x92x", src)
                    else: u.sendto(b"\x00\x00\x00\x01\x7f\x00\x00\x09\x10\x92" + payload[::-1], src)
            elif mode == "bindboth":
                s4req(c)
                c.sendall(b"\x00\x5a\x30\x39\x7f\x00\x00\x01" + b"\x00\x5a\x04\xd2\x0a\x00\x00\x09")
                c.recv(1)
            elif mode == "half":
                c.recv(65536); c.sendall(bytes.fromhex(arg[0]))
    except (EOFError, OSError, ValueError) as e:
        print("ended", type(e).__name__)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// A TCP client on a stack transport whose implicit SOCKS proxy is configured by the test.
struct TSocksClient {
    TOwned<TNetTCPClient> Client = MakeOwned<TNetTCPClient>();
    TNetIOHandlerStack* IO = nullptr;
    TNetSocksInfo* Socks = nullptr;

    TSocksClient(TSocksVersion AVersion, uint16_t AProxyPort, const std::string& AProxyHost = "127.0.0.1") {
        // The client is passed as owner of the transport, and the proxy object comes from the
        // transport, so IO and Socks stay plain pointers that are good only while Client lives.
        IO = New<TNetIOHandlerStack>(Client.get());
        Client->SetIOHandler(IO);
        Client->SetReadTimeout(10000);
        // The first read of TransparentProxy makes an implicit SOCKS proxy that is disabled.
        // Giving it a version other than svNoSocks is what turns it on, so the fields have to be
        // filled in before the connect.
        Socks = dynamic_cast<TNetSocksInfo*>(IO->TransparentProxy());
        Socks->Version = AVersion;
        Socks->Host = AProxyHost;
        Socks->Port = AProxyPort;
    }
    // Call it before connecting. The greeting then offers method 2 ("050102" on the wire), where a
    // client without a login offers method 0 ("050100").
    void UseLogin(const std::string& AUser, const std::string& APassword) {
        Socks->Authentication = saUsernamePassword;
        Socks->Username = AUser;
        Socks->Password = APassword;
    }
    // GET /hello.txt: the status line and the body.
    std::pair<std::string, std::string> Get(const std::string& AHost, uint16_t APort) {
        return GetHello(Client.get(), AHost, APort);
    }
};

class NetSocksTest : public ::testing::Test {
protected:
    TTempFolder Dir;
};

TEST_F(NetSocksTest, Socks5ThroughMicrosocksCarriesHttpWithAndWithoutLogin) {
    const std::string body(200000, 'b');
    TProxyPeer http = StartHttpTarget(Dir, body);
    TProxyPeer open = StartMicrosocks(Dir);
    TProxyPeer guarded = StartMicrosocks(Dir, "127.0.0.1", "alice", "s3cret");
    struct Case {
        uint16_t Proxy;
        bool Login;
        // With SOCKS 5 a literal address goes to the proxy as an address and "localhost" goes as a
        // name that the proxy resolves, so each proxy is tried with both request forms.
        const char* Target;
    } cases[] = {{open.Port, false, "127.0.0.1"},
                 {open.Port, false, "localhost"},
                 {guarded.Port, true, "127.0.0.1"},
                 {guarded.Port, true, "localhost"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Target) + (c.Login ? " with login" : " without login"));
        TSocksClient client(svSocks5, c.Proxy);
        if (c.Login) client.UseLogin("alice", "s3cret");
        auto [status, got] = client.Get(c.Target, http.Port);
        EXPECT_EQ(status, "HTTP/1.0 200 OK");
        EXPECT_EQ(got, body);
    }
}

TEST_F(NetSocksTest, MicrosocksRefusesWrongPasswordAndMissingLogin) {
    TProxyPeer http = StartHttpTarget(Dir, "x");
    TProxyPeer guarded = StartMicrosocks(Dir, "127.0.0.1", "alice", "s3cret");
    // This client offers the login, the proxy picks it, and the failure comes one step later, in
    // the login's status. The client below offers no login at all, so it already fails at the
    // choice of method, hence the other exception class.
    TSocksClient wrong(svSocks5, guarded.Port);
    wrong.UseLogin("alice", "wrong");
    EXPECT_EQ(
        Raised([&] { wrong.Client->Connect("127.0.0.1", http.Port); }),
        (std::pair<std::string, std::string>{"ENetSocksAuthError", "Authentication error to socks server."}));
    EXPECT_FALSE(wrong.Client->Connected());
    TSocksClient none(svSocks5, guarded.Port);
    EXPECT_EQ(Raised([&] { none.Client->Connect("127.0.0.1", http.Port); }),
              (std::pair<std::string, std::string>{"ENetSocksAuthMethodError",
                                                   "Invalid socks authentication method."}));
}

TEST_F(NetSocksTest, Socks4AndSocks5ThroughDanted) {
    const std::string body = "hello through dante\n";
    TProxyPeer http = StartHttpTarget(Dir, body);
    TProxyPeer dante = StartDanted(Dir);
    struct Case {
        TSocksVersion Version;
        const char* Target;
    } cases[] = {
        {svSocks4, "127.0.0.1"}, {svSocks4, "localhost"}, {svSocks5, "127.0.0.1"}, {svSocks5, "localhost"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Version) + " " + c.Target);
        TSocksClient client(c.Version, dante.Port);
        client.Socks->Username = "someone";
        auto [status, got] = client.Get(c.Target, http.Port);
        EXPECT_EQ(status, "HTTP/1.0 200 OK");
        EXPECT_EQ(got, body);
    }
}

// Two connections on one thread through one proxy, each carrying far more than a socket buffer, written
// and read in turns: each tunnel keeps its own bytes.
TEST_F(NetSocksTest, TwoTunnelsOnOneThreadKeepTheirOwnLargeStreams) {
    TProxyPeer echo = StartEchoTarget(Dir);
    TProxyPeer socks = StartMicrosocks(Dir);
    TSocksClient a(svSocks5, socks.Port);
    TSocksClient b(svSocks5, socks.Port);
    a.Client->Connect("127.0.0.1", echo.Port);
    b.Client->Connect("127.0.0.1", echo.Port);
    constexpr int Chunk = 64 * 1024;
    constexpr int Rounds = 64;
    for (int i = 0; i < Rounds; ++i) {
        // The letters repeat after 26 rounds, so the first byte also carries the round: round 26
        // is filled with 'a' like round 0 but starts with 26. The tunnels differ as well, in lower
        // against upper case and in i against 255 - i, which cannot be equal for a whole i.
        TNetBytes da(Chunk, static_cast<uint8_t>('a' + i % 26));
        TNetBytes db(Chunk, static_cast<uint8_t>('A' + i % 26));
        da[0] = static_cast<uint8_t>(i);
        db[0] = static_cast<uint8_t>(255 - i);
        a.Client->IOHandler()->Write(da);
        b.Client->IOHandler()->Write(db);
        TNetBytes ra, rb;
        // b is read first although a was written first, so a's echo has to wait while the other
        // tunnel is served. A buffer shared between them would mix the streams here.
        b.Client->IOHandler()->ReadBytes(rb, Chunk, false);
        a.Client->IOHandler()->ReadBytes(ra, Chunk, false);
        ASSERT_EQ(ra, da) << "round " << i;
        ASSERT_EQ(rb, db) << "round " << i;
    }
}

TEST_F(NetSocksTest, ChainedProxiesAreNegotiatedInTurnInTheChainedProxysIPVersion) {
    const std::string body = "at the end of the chain\n";
    TProxyPeer http = StartHttpTarget(Dir, body);
    TProxyPeer second = StartMicrosocks(Dir, "::1");
    TPythonPeer first(ScriptedSocks, {"s5relay"});
    const int firstPort = first.ReadPort();
    TSocksClient client(svSocks5, static_cast<uint16_t>(firstPort));
    TOwned<TNetSocksInfo> next = MakeOwned<TNetSocksInfo>();
    next->Version = svSocks5;
    next->Host = "::1";
    next->Port = second.Port;
    next->IPVersion = Net_IPv6;
    // Bytes now run from the client through the first proxy to the second and from there to the
    // target. The tunnel to the second must be open before the second greeting, which travels
    // inside it.
    client.Socks->SetChainedProxy(next.get());
    auto [status, got] = client.Get("127.0.0.1", http.Port);
    EXPECT_EQ(status, "HTTP/1.0 200 OK");
    EXPECT_EQ(got, body);
    EXPECT_EQ(first.ReadLine(), "greet 050100");
    // The first proxy was asked for the second one: ATYP 4, ::1 and its port.
    char port[5];
    // Four padded hex digits plus the terminating 0 fill the five bytes. Port 8080 becomes "1f90",
    // and a port below 4096 keeps its leading zeros, as 80 does in "0050".
    snprintf(port, sizeof port, "%04x", second.Port);
    EXPECT_EQ(first.ReadLine(), "req 05010004" + std::string(30, '0') + "01" + port);
    // A freed chained proxy leaves no dangling link.
    next.reset();
    EXPECT_EQ(client.Socks->ChainedProxy(), nullptr);
}

TEST_F(NetSocksTest, CircularChainsAreRefused) {
    TOwned<TNetSocksInfo> a = MakeOwned<TNetSocksInfo>();
    TOwned<TNetSocksInfo> b = MakeOwned<TNetSocksInfo>();
    TOwned<TNetSocksInfo> c = MakeOwned<TNetSocksInfo>();
    const std::pair<std::string, std::string> circular{"ENetTransparentProxyCircularLink",
                                                       "TNetSocksInfo: Circular links are not allowed"};
    EXPECT_EQ(Raised([&] { a->SetChainedProxy(a.get()); }), circular);
    a->SetChainedProxy(b.get());
    b->SetChainedProxy(c.get());
    // The loop closes over two links, a to b to c and back to a, so comparing only the two proxies
    // at hand would miss it; the search has to follow the chain.
    EXPECT_EQ(Raised([&] { c->SetChainedProxy(a.get()); }), circular);
    EXPECT_EQ(c->ChainedProxy(), nullptr);
    // Freeing b must clear a's link to it: otherwise the check that follows the chain from a would
    // walk into freed memory in the next assignment.
    b.reset();
    EXPECT_EQ(a->ChainedProxy(), nullptr);
    // Without b the chain is open again.
    c->SetChainedProxy(a.get());
    EXPECT_EQ(c->ChainedProxy(), a.get());
}

TEST_F(NetSocksTest, RequestsAsTheyGoOnTheWire) {
    struct Case {
        const char* Name;
        TSocksVersion Version;
        const char* User;
        const char* Target;
        uint16_t Port;
        // Lines the script prints for the connection, in order. A SOCKS 4 line holds the 8-byte
        // head, the user id and the host, with "-" for an empty one: 04 version, 01 connect, 0050
        // port 80, 7f000001 address, then 626f62 for "bob".
        std::vector<std::string> Lines;
    } cases[] = {
        // SOCKS 4 resolves the name itself; 4A sends 0.0.0.1 and the name after the user id.
        {"socks4 name", svSocks4, "bob", "localhost", 80, {"req 040100507f000001 626f62 -"}},
        {"socks4a name",
         svSocks4A,
         "bob",
         "example.test",
         443,
         {"req 040101bb00000001 626f62 " + Hex("example.test")}},
        {"socks5 ipv4", svSocks5, "", "10.1.2.3", 80, {"greet 050100", "req 050100010a0102030050"}},
        {"socks5 ipv6",
         svSocks5,
         "",
         "2001:db8::7",
         8080,
         {"greet 050100", "req 0501000420010db8000000000000000000000007"
                          "1f90"}},
        {"socks5 name",
         svSocks5,
         "",
         "example.test",
         443,
         {"greet 050100", "req 050100030c" + Hex("example.test") + "01bb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The two protocols answer in different shapes. SOCKS 4 sends 8 bytes with 5a (90,
        // granted) in second place, SOCKS 5 sends 10 for an IPv4 address with 00 for success; the
        // script opens its tunnel on just these values.
        const bool four = c.Version != svSocks5;
        TPythonPeer peer(ScriptedSocks,
                         four ? std::vector<std::string>{"s4", "005a000000000000"}
                              : std::vector<std::string>{"s5", "0", "0", "05000001000000000000"});
        TSocksClient client(c.Version, static_cast<uint16_t>(peer.ReadPort()));
        client.Socks->Username = c.User;
        client.Client->Connect(c.Target, c.Port);
        // In the SOCKS 5 request lines the fourth byte gives the address form: 01 with 4 bytes, 04
        // with 16, 03 with a length byte and the name. "example.test" has 12 characters, so its
        // request reads 03, 0c, the name and 01bb for port 443.
        for (const std::string& line : c.Lines)
            EXPECT_EQ(peer.ReadLine(), line);
        // The reply was consumed whole: the tunnel's first bytes are the target's.
        EXPECT_EQ(client.Client->IOHandler()->ReadLn(), "TUNNEL");
    }
}

TEST_F(NetSocksTest, CredentialsOfUpTo255BytesGoOutWholeAndLongerOnesAreRefused) {
    TPythonPeer peer(ScriptedSocks, {"s5", "2", "0", "05000001000000000000"});
    const uint16_t port = static_cast<uint16_t>(peer.ReadPort());
    {
        TSocksClient client(svSocks5, port);
        // Name and password each go out behind a single length byte, whose largest value is 255.
        // The script prints the lengths it read as well as the bytes.
        client.UseLogin(std::string(255, 'u'), std::string(255, 'p'));
        client.Client->Connect("127.0.0.1", 9);
        EXPECT_EQ(peer.ReadLine(), "greet 050102");
        EXPECT_EQ(peer.ReadLine(),
                  "auth 255 255 " + Hex(std::string(255, 'u')) + " " + Hex(std::string(255, 'p')));
        EXPECT_EQ(peer.ReadLine(), "req 050100017f0000010009");
    }
    {
        // A host name of 255 bytes fits its length byte.
        TSocksClient client(svSocks5, port);
        client.UseLogin("u", "p");
        const std::string host(255, 'h');
        client.Client->Connect(host, 9);
        EXPECT_EQ(peer.ReadLine(), "greet 050102");
        EXPECT_EQ(peer.ReadLine(), "auth 1 1 75 70");
        EXPECT_EQ(peer.ReadLine(), "req 05010003ff" + Hex(host) + "0009");
    }
    // Anything too long is refused before a byte goes to the proxy: the server sees the connection
    // close without a greeting.
    struct Case {
        std::string User, Password, Host, What;
        // False in the last case: the host name limit has to hold without a login too, and not
        // only as a by-product of the credential checks.
        bool Login;
    } cases[] = {{std::string(256, 'u'), "p", "127.0.0.1", "user name", true},
                 {"u", std::string(300, 'p'), "127.0.0.1", "password", true},
                 {"u", "p", std::string(256, 'h'), "host name", true},
                 {"", "", std::string(300, 'h'), "host name", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TSocksClient client(svSocks5, port);
        if (c.Login) client.UseLogin(c.User, c.Password);
        EXPECT_EQ(Raised([&] { client.Client->Connect(c.Host, 9); }),
                  (std::pair<std::string, std::string>{"ENetSocksError",
                                                       "SOCKS " + c.What + " is longer than 255 bytes."}));
        // The script was waiting for the greeting's first 2 bytes when the connection ended. A
        // greeting sent before the check would have printed a "greet" line first.
        EXPECT_EQ(peer.ReadLine(), "ended EOFError");
    }
    // A SOCKS 4 user id or host name with a 0 byte would end early on the wire.
    TSocksClient four(svSocks4A, port);
    // The explicit length 3 keeps the 0 byte; a string made from the literal alone would stop
    // before it and hold just "a".
    four.Socks->Username = std::string("a\0b", 3);
    EXPECT_EQ(Raised([&] { four.Client->Connect("example.test", 9); }),
              (std::pair<std::string, std::string>{"ENetSocksError", "SOCKS user id holds a 0 byte."}));
}

TEST_F(NetSocksTest, EveryErrorReplyRaisesItsClassAndText) {
    struct Case {
        // Arguments of the script: the mode and then its answers. The replies that carry an error
        // code in their second byte have their full length, so what is tested is the code and not
        // a short read.
        std::vector<std::string> Args;
        // In SOCKS 4 the codes 5b, 5c and 5d have classes of their own and 5e lies beyond them; in
        // SOCKS 5 these are 01 to 08, and 09 lies beyond. Codes past the known ones have to end in
        // the unknown error, not in success or a wrong class.
        TSocksVersion Version;
        // Two cases share the method error from different causes: 255 means the server accepts
        // none of the offered methods, while 2 asks for a login that this client, without
        // UseLogin, did not offer.
        const char* Class;
        // In the two "half" cases the server closes too early: after the method selection 0500, so
        // that the reply to the request does not come, and after 3 of the 8 bytes of a SOCKS 4
        // reply.
        const char* Text;
    } cases[] = {
        {{"s4", "005b000000000000"}, svSocks4, "ENetSocksRequestFailed", "Request rejected or failed."},
        {{"s4", "005c000000000000"},
         svSocks4A,
         "ENetSocksRequestServerFailed",
         "Request rejected because SOCKS server cannot connect."},
        {{"s4", "005d000000000000"},
         svSocks4,
         "ENetSocksRequestIdentFailed",
         "Request rejected because the client program and identd report different user-ids."},
        {{"s4", "005e000000000000"}, svSocks4, "ENetSocksUnknownError", "Unknown socks error."},
        {{"s5", "0", "0", "05010001000000000000"},
         svSocks5,
         "ENetSocksServerGeneralError",
         "General SOCKS server failure."},
        {{"s5", "0", "0", "05020001000000000000"},
         svSocks5,
         "ENetSocksServerPermissionError",
         "Connection not allowed by ruleset."},
        {{"s5", "0", "0", "05030001000000000000"},
         svSocks5,
         "ENetSocksServerNetUnreachableError",
         "Network unreachable."},
        {{"s5", "0", "0", "05040001000000000000"},
         svSocks5,
         "ENetSocksServerHostUnreachableError",
         "Host unreachable."},
        {{"s5", "0", "0", "05050001000000000000"},
         svSocks5,
         "ENetSocksServerConnectionRefusedError",
         "Connection refused."},
        {{"s5", "0", "0", "05060001000000000000"},
         svSocks5,
         "ENetSocksServerTTLExpiredError",
         "TTL expired."},
        {{"s5", "0", "0", "05070001000000000000"},
         svSocks5,
         "ENetSocksServerCommandError",
         "Command not supported."},
        {{"s5", "0", "0", "05080001000000000000"},
         svSocks5,
         "ENetSocksServerAddressError",
         "Address type not supported."},
        {{"s5", "0", "0", "05090001000000000000"}, svSocks5, "ENetSocksUnknownError", "Unknown socks error."},
        // An address form we do not know leaves nothing readable after it.
        {{"s5", "0", "0", "05000007000000000000"},
         svSocks5,
         "ENetSocksServerAddressError",
         "Address type not supported."},
        {{"s5", "255", "0", "05000001000000000000"},
         svSocks5,
         "ENetSocksAuthMethodError",
         "Invalid socks authentication method."},
        {{"s5", "2", "0", "05000001000000000000"},
         svSocks5,
         "ENetSocksAuthMethodError",
         "Invalid socks authentication method."},
        {{"half", "0500"}, svSocks5, "ENetSocksServerRespondError", "Socks server did not respond."},
        {{"half", "005a00"}, svSocks4, "ENetSocksServerRespondError", "Socks server did not respond."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args[0] + " " + c.Args.back());
        TPythonPeer peer(ScriptedSocks, c.Args);
        TSocksClient client(c.Version, static_cast<uint16_t>(peer.ReadPort()));
        EXPECT_EQ(Raised([&] { client.Client->Connect("127.0.0.1", 80); }),
                  (std::pair<std::string, std::string>{c.Class, c.Text}));
        // Closed: the socket to the proxy is released (bytes of the reply may stay buffered).
        EXPECT_FALSE(client.IO->BindingAllocated());
    }
    // A failed login, and a server that went silent keeps the read error inside.
    TPythonPeer login(ScriptedSocks, {"s5", "2", "1", "05000001000000000000"});
    TSocksClient client(svSocks5, static_cast<uint16_t>(login.ReadPort()));
    client.UseLogin("u", "p");
    EXPECT_EQ(
        Raised([&] { client.Client->Connect("127.0.0.1", 80); }),
        (std::pair<std::string, std::string>{"ENetSocksAuthError", "Authentication error to socks server."}));
    // An empty argument sends nothing: the script takes the greeting and closes. The caller sees
    // the SOCKS error, with the failed read kept as its inner exception for diagnosis.
    TPythonPeer silent(ScriptedSocks, {"half", ""});
    TSocksClient quiet(svSocks5, static_cast<uint16_t>(silent.ReadPort()));
    try {
        quiet.Client->Connect("127.0.0.1", 80);
        ADD_FAILURE() << "no exception";
    } catch (const ENetSocksServerRespondError& e) {
        EXPECT_NE(e.InnerException(), nullptr);
    }
}

// Each reply carries its own version: 5 for the method selection and the request's reply, 1 for the
// login's status. A reply of another version is no answer to what was sent: the negotiation stops there,
// nothing further goes out, and no tunnel is reported.
TEST_F(NetSocksTest, RepliesOfAnotherVersionAreRefused) {
    // Version 5, code 00, reserved 00, address form 01, then 4 address bytes and 2 port bytes,
    // here 0: a complete success reply. Cases that fail earlier still carry it, so a client that
    // ignored the wrong version would go on and get its tunnel.
    const std::string ok = "05000001000000000000";
    struct Case {
        const char* Name;
        bool Login;
        // The three answers in order: method selection, login status, reply to the request; "-"
        // sends nothing. 0002 still picks the login and a status of 0500 still says success, so
        // only a look at the first byte can refuse them.
        std::vector<std::string> Replies;
        // "ended EOFError" marks the point where the script waited for the next message and found
        // the connection closed, proof that nothing more was sent. The request-reply cases lack
        // it, since there the request had already gone out.
        std::vector<std::string> Lines;
        int Version, Expected;
    } cases[] = {
        {"method reply of SOCKS 4", false, {"0400", "-", ok}, {"greet 050100", "ended EOFError"}, 4, 5},
        {"method reply of version 0", true, {"0002", "-", ok}, {"greet 050102", "ended EOFError"}, 0, 5},
        {"login status of version 5",
         true,
         {"0502", "0500", ok},
         {"greet 050102", "auth 75 70", "ended EOFError"},
         5,
         1},
        {"login status of version 0",
         true,
         {"0502", "0000", ok},
         {"greet 050102", "auth 75 70", "ended EOFError"},
         0,
         1},
        {"request reply of SOCKS 4",
         false,
         {"0500", "-", "04000001000000000000"},
         {"greet 050100", "req 050100017f0000010050"},
         4,
         5},
        {"request reply of version 0",
         true,
         {"0502", "0100", "005a0001000000000000"},
         {"greet 050102", "auth 75 70", "req 050100017f0000010050"},
         0,
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TPythonPeer peer(ScriptedSocks, {"s5raw", c.Replies[0], c.Replies[1], c.Replies[2]});
        TSocksClient client(svSocks5, static_cast<uint16_t>(peer.ReadPort()));
        if (c.Login) client.UseLogin("u", "p");
        EXPECT_EQ(Raised([&] { client.Client->Connect("127.0.0.1", 80); }),
                  (std::pair<std::string, std::string>{"ENetSocksServerRespondError",
                                                       Format(RSSocksReplyVersion, c.Version, c.Expected)}));
        EXPECT_FALSE(client.IO->BindingAllocated());
        for (const std::string& line : c.Lines)
            EXPECT_EQ(peer.ReadLine(), line);
    }
    // The same server with the right versions opens the tunnel.
    TPythonPeer peer(ScriptedSocks, {"s5raw", "0502", "0100", ok});
    TSocksClient client(svSocks5, static_cast<uint16_t>(peer.ReadPort()));
    client.UseLogin("u", "p");
    client.Client->Connect("127.0.0.1", 80);
    EXPECT_EQ(client.Client->IOHandler()->ReadLn(), "TUNNEL");
}

TEST_F(NetSocksTest, ReplyAddressFormsAreConsumedWhole) {
    // Four address forms with port 1234 (hex) behind them: IPv4 with 4 bytes, IPv6 with 16, the
    // name "relay.local" with its length 0b (11), and a name of length 0. A client that assumed a
    // 10-byte reply would misread the three others.
    const std::string forms[] = {"05000001"
                                 "0a000001"
                                 "1234",
                                 "05000004" + std::string(30, '0') + "01" + "1234",
                                 "05000003"
                                 "0b" +
                                     Hex("relay.local") + "1234",
                                 "05000003"
                                 "00"
                                 "1234"};
    for (const std::string& reply : forms) {
        SCOPED_TRACE(reply);
        TPythonPeer peer(ScriptedSocks, {"s5", "0", "0", reply});
        TSocksClient client(svSocks5, static_cast<uint16_t>(peer.ReadPort()));
        client.Client->Connect("127.0.0.1", 80);
        // The greeting comes right behind the reply. With one byte too few consumed, the line
        // would start with a rest of the reply; with one too many, it would lack its T.
        EXPECT_EQ(client.Client->IOHandler()->ReadLn(), "TUNNEL");
        client.Client->IOHandler()->WriteLn("ping");
        EXPECT_EQ(client.Client->IOHandler()->ReadLn(), "ping");
    }
}

// BIND: the proxy announces where it listens, Listen waits for the incoming connection and reports it,
// and the transport's own (implicit) proxy survives the connect to the proxy.
TEST_F(NetSocksTest, BindAndListenReportTheIncomingConnection) {
    for (const char* mode : {"bind4", "bind5"}) {
        SCOPED_TRACE(mode);
        const bool five = std::string(mode) == "bind5";
        TPythonPeer peer(ScriptedSocks, {mode});
        const uint16_t proxyPort = static_cast<uint16_t>(peer.ReadPort());
        // The proxy is driven on a bare transport here, with no TCP client around it: Bind makes
        // the connection to the proxy and sends the request, Listen picks up the second reply, and
        // then the same transport carries the data.
        TOwned<TNetIOHandlerStack> io = MakeOwned<TNetIOHandlerStack>();
        io->ReadTimeout = 10000;
        auto* socks = dynamic_cast<TNetSocksInfo*>(io->TransparentProxy());
        ASSERT_TRUE(io->ImplicitTransparentProxy());
        socks->Version = five ? svSocks5 : svSocks4;
        socks->Host = "127.0.0.1";
        socks->Port = proxyPort;
        socks->Bind(io.get(), 0);
        EXPECT_EQ(io->TransparentProxy(), socks);
        EXPECT_TRUE(io->ImplicitTransparentProxy());
        peer.ReadLine(); // the request
        if (five) peer.ReadLine();
        const std::string bound = peer.ReadLine();
        ASSERT_EQ(bound.substr(0, 6), "bound ");
        // "bound " is 6 characters long, so from "bound 40001" this takes 40001.
        const uint16_t boundPort = static_cast<uint16_t>(std::stoi(bound.substr(6)));
        // The announced address lands in different places: after a SOCKS 5 Bind in the peer
        // fields, after a SOCKS 4 Bind in the local ones. The script also answers differently,
        // with the name "localhost" for SOCKS 5 and the raw address 7f000001 for SOCKS 4.
        if (five) {
            // A name in the reply is resolved in the transport's IP version.
            EXPECT_EQ(io->Binding()->PeerIP, "127.0.0.1");
            EXPECT_EQ(io->Binding()->PeerPort, boundPort);
        } else {
            EXPECT_EQ(io->Binding()->IP, "127.0.0.1");
            EXPECT_EQ(io->Binding()->Port, boundPort);
        }
        // Nobody has connected yet, so the second reply is missing. Running out of time is a plain
        // false here, not an exception, and leaves the transport fit for the second Listen below.
        EXPECT_FALSE(socks->Listen(io.get(), 100));

        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(boundPort);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The script reports the incoming peer as its accept saw it. This socket's own port,
        // chosen by the system at connect, is what the proxy must pass on; it is in network byte
        // order, hence the ntohs below.
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
        ASSERT_TRUE(socks->Listen(io.get(), 10000));
        EXPECT_EQ(io->Binding()->PeerIP, "127.0.0.1");
        EXPECT_EQ(io->Binding()->PeerPort, ntohs(local.sin_port));
        ASSERT_EQ(::send(s, "from peer\n", 10, MSG_NOSIGNAL), 10);
        EXPECT_EQ(io->ReadLn(), "from peer");
        ::close(s);
        io->Close();
    }
}

// The second BIND reply read along with the first waits in the input buffer, not on the socket.
TEST_F(NetSocksTest, ListenFindsASecondReplyThatCameWithTheFirst) {
    TPythonPeer peer(ScriptedSocks, {"bindboth"});
    TOwned<TNetIOHandlerStack> io = MakeOwned<TNetIOHandlerStack>();
    io->ReadTimeout = 10000;
    auto* socks = dynamic_cast<TNetSocksInfo*>(io->TransparentProxy());
    socks->Version = svSocks4;
    socks->Host = "127.0.0.1";
    socks->Port = static_cast<uint16_t>(peer.ReadPort());
    socks->Bind(io.get(), 0);
    // The script's first reply holds port bytes 3039, which is 12345. The second holds 04d2 for
    // 1234 and 0a000009 for 10.0.0.9.
    EXPECT_EQ(io->Binding()->Port, 12345);
    // Both replies were sent in one call and the script then stays silent. A Listen that waited
    // for the socket before looking at its buffer would sit out the 2 seconds and return false.
    ASSERT_TRUE(socks->Listen(io.get(), 2000));
    EXPECT_EQ(io->Binding()->PeerIP, "10.0.0.9");
    EXPECT_EQ(io->Binding()->PeerPort, 1234);
    io->Close();
}

TEST_F(NetSocksTest, UdpAssociationRelaysDatagramsAndChecksTheirBounds) {
    TPythonPeer peer(ScriptedSocks, {"udp"});
    TOwned<TNetSocksInfo> socks = MakeOwned<TNetSocksInfo>();
    socks->Version = svSocks5;
    socks->Host = "127.0.0.1";
    socks->Port = static_cast<uint16_t>(peer.ReadPort());
    TOwned<TNetSocketHandle> udp = MakeOwned<TNetSocketHandle>();
    // Negotiates over TCP and learns where the relay takes datagrams. That TCP connection has to
    // stay open as long as the association is used, which the next check covers.
    socks->OpenUDP(udp.get());
    EXPECT_TRUE(socks->UDPSocksAssociation()->Connected());

    // Filled with values that a timeout must overwrite, so that stale results from an earlier call
    // cannot be mistaken for the sender of a datagram.
    std::string ip = "x";
    uint16_t port = 1;
    TNetIPVersion version = Net_IPv6;
    TNetBytes buffer;
    EXPECT_EQ(socks->RecvFromUDP(udp.get(), buffer, ip, port, version, 50), 0);
    EXPECT_EQ(ip, "");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(version, Net_IPv4);

    // 60000 bytes come near the limit of a UDP datagram over IPv4 (65507), with the 10-byte SOCKS
    // header still fitting. The pattern i * 7 has no equal neighbours, so the reversal done by the
    // script is visible.
    TNetBytes big(60000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    socks->SendToUDP(udp.get(), "127.0.0.1", 7777, Net_IPv4, big);
    EXPECT_EQ(peer.ReadLine(), "greet 050100");
    EXPECT_EQ(peer.ReadLine(), "req 05030001000000000000");
    // The header put before the payload: 0000 reserved, 00 no fragment, 01 IPv4, 7f000001, and
    // 1e61 for port 7777. The script counts the bytes behind these 10.
    EXPECT_EQ(peer.ReadLine(), "udp 000000017f0000011e61 60000");
    ASSERT_EQ(socks->RecvFromUDP(udp.get(), buffer, ip, port, version, 10000), 60000);
    EXPECT_EQ(buffer, TNetBytes(big.rbegin(), big.rend()));
    // The sender comes from the header in the datagram, 7f000009 and 1092 (4242), not from the
    // relay's socket, which is on 127.0.0.1.
    EXPECT_EQ(ip, "127.0.0.9");
    EXPECT_EQ(port, 4242);

    // For "bad" the script answers with a name said to be 16 bytes long of which 2 follow; for
    // "frag" the fragment byte is 1 and the rest is well formed. Both are refused and the
    // association goes on: the second case uses it after the first has failed.
    for (const char* bad : {"bad", "frag"}) {
        SCOPED_TRACE(bad);
        socks->SendToUDP(udp.get(), "127.0.0.1", 7777, Net_IPv4, TNetBytes(bad, bad + strlen(bad)));
        EXPECT_EQ(Raised([&] { socks->RecvFromUDP(udp.get(), buffer, ip, port, version, 10000); }),
                  (std::pair<std::string, std::string>{"ENetSocksError", "Invalid SOCKS UDP datagram."}));
    }
    socks->CloseUDP(udp.get());
    EXPECT_FALSE(socks->UDPSocksAssociation()->Connected());
}

TEST_F(NetSocksTest, UdpThroughDantedReachesARealDatagramPeer) {
    TProxyPeer dante = StartDanted(Dir);
    TPythonPeer echo(R"PY(
import socket
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
print(u.getsockname()[1])
while True:
    d, src = u.recvfrom(65536)
    u.sendto(d.upper(), src)
)PY");
    const uint16_t echoPort = static_cast<uint16_t>(echo.ReadPort());
    TOwned<TNetSocksInfo> socks = MakeOwned<TNetSocksInfo>();
    socks->Version = svSocks5;
    socks->Host = "127.0.0.1";
    socks->Port = dante.Port;
    TOwned<TNetSocketHandle> udp = MakeOwned<TNetSocketHandle>();
    socks->OpenUDP(udp.get());
    const std::string text = "datagram through dante";
    socks->SendToUDP(udp.get(), "127.0.0.1", echoPort, Net_IPv4, TNetBytes(text.begin(), text.end()));
    TNetBytes buffer;
    std::string ip;
    uint16_t port = 0;
    TNetIPVersion version = Net_IPv6;
    ASSERT_EQ(socks->RecvFromUDP(udp.get(), buffer, ip, port, version, 10000), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "DATAGRAM THROUGH DANTE");
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, echoPort);
    socks->CloseUDP(udp.get());
}

TEST_F(NetSocksTest, DatagramParserStaysWithinTheDatagram) {
    auto parse = [](const std::string& AHex) {
        TNetBytes d;
        for (size_t i = 0; i + 1 < AHex.size(); i += 2)
            d.push_back(static_cast<uint8_t>(std::stoi(AHex.substr(i, 2), nullptr, 16)));
        int offset = -1;
        std::string host;
        uint16_t port = 0;
        TNetIPVersion version = Net_IPv4;
        const bool ok =
            TNetSocksInfo::ParseUDPDatagram(d, static_cast<int>(d.size()), offset, host, port, version);
        return ok ? host + ":" + std::to_string(port) + "+" + std::to_string(offset) : std::string("bad");
    };
    // 4 bytes for reserved, fragment and form, 4 of address, 2 of port: the payload 78 starts at
    // 10. With IPv6 it is 4 + 16 + 2 = 22, with the name "abc" 4 + 1 + 3 + 2 = 10.
    EXPECT_EQ(parse("000000017f000001005078"), "127.0.0.1:80+10");
    EXPECT_EQ(parse("00000004" + std::string(30, '0') + "01" + "0050"), "::1:80+22");
    EXPECT_EQ(parse("0000000303616263"
                    "0050"),
              "abc:80+10");
    // A name of length 0 is accepted and gives an empty host: 4 + 1 + 0 + 2 = 7. The datagram ends
    // there, so an empty payload is accepted as well.
    EXPECT_EQ(parse("00000003000050"), ":80+7");
    // Cut off in the head, the address or the port; then a name of length 5 with 5 bytes left,
    // which would swallow the port; an IPv6 form with 4 address bytes; the unknown form 9; and
    // fragment number 1.
    for (const char* bad : {"", "000000", "000000017f0000", "000000017f00000100",
                            "0000000305616263"
                            "0050",
                            "00000004"
                            "00000000",
                            "00000009"
                            "7f0000010050",
                            "000001017f0000010050"})
        EXPECT_EQ(parse(bad), "bad") << bad;
}

TEST_F(NetSocksTest, UnsupportedOperationsRaiseTheirErrors) {
    TOwned<TNetSocksInfo> socks = MakeOwned<TNetSocksInfo>();
    TOwned<TNetSocketHandle> udp = MakeOwned<TNetSocketHandle>();
    TNetBytes buffer;
    std::string ip;
    uint16_t port = 0;
    TNetIPVersion version = Net_IPv4;
    const std::pair<std::string, std::string> notInThisVersion{"ENetSocksUDPNotSupportedBySOCKSVersion",
                                                               "UDP is not support in this SOCKS version."};
    // The version is judged before anything else: the handle was not opened and the buffer is
    // empty, and still the version error comes from all four calls.
    for (TSocksVersion v : {svSocks4, svSocks4A}) {
        socks->Version = v;
        EXPECT_EQ(Raised([&] { socks->OpenUDP(udp.get()); }), notInThisVersion);
        EXPECT_EQ(Raised([&] { socks->SendToUDP(udp.get(), "h", 1, Net_IPv4, buffer); }), notInThisVersion);
        EXPECT_EQ(Raised([&] { socks->RecvFromUDP(udp.get(), buffer, ip, port, version, 1); }),
                  notInThisVersion);
        EXPECT_EQ(Raised([&] { socks->CloseUDP(udp.get()); }), notInThisVersion);
    }
    socks->Version = svNoSocks;
    EXPECT_FALSE(socks->Enabled());
    TOwned<TNetIOHandlerStack> io = MakeOwned<TNetIOHandlerStack>();
    EXPECT_FALSE(socks->Listen(io.get(), 10));
}

// The transport's proxy: an implicit disabled SOCKS proxy on first read, a proxy with an owner
// referenced (and dropped when freed), one without an owner copied.
TEST_F(NetSocksTest, TransportProxyIsImplicitReferencedOrCopied) {
    TOwned<TComponent> owner = MakeOwned<TComponent>(nullptr);
    TOwned<TNetIOHandlerStack> io = MakeOwned<TNetIOHandlerStack>();
    // Reading the property has a side effect: with no proxy set it creates the implicit one. The
    // order of the checks in this test depends on it.
    TNetCustomTransparentProxy* implicit = io->TransparentProxy();
    ASSERT_NE(dynamic_cast<TNetSocksInfo*>(implicit), nullptr);
    EXPECT_TRUE(io->ImplicitTransparentProxy());
    EXPECT_FALSE(implicit->Enabled());
    EXPECT_EQ(implicit->Port, 1080);

    // This proxy belongs to another component, so the transport merely refers to it and must
    // forget it when it is freed.
    auto* owned = New<TNetSocksInfo>(owner.get());
    io->SetTransparentProxy(owned);
    EXPECT_EQ(io->TransparentProxy(), owned);
    EXPECT_FALSE(io->ImplicitTransparentProxy());
    Free(owned);
    // Checked before TransparentProxy() is read again, as that read makes a new implicit proxy and
    // turns the flag to true. False here shows the freed one was merely dropped.
    EXPECT_FALSE(io->ImplicitTransparentProxy());
    EXPECT_NE(io->TransparentProxy(), nullptr); // a new implicit one
    EXPECT_TRUE(io->ImplicitTransparentProxy());

    // No owner means nobody is bound to keep it alive, so the transport takes a copy and treats it
    // as implicit. The comparison of pointers below tells copy from reference, and the field
    // checks show that the settings came along.
    TOwned<TNetSocksInfo> loose = MakeOwned<TNetSocksInfo>();
    loose->Version = svSocks4A;
    loose->Host = "proxy.test";
    loose->Port = 1234;
    loose->Username = "u";
    loose->Authentication = saUsernamePassword;
    io->SetTransparentProxy(loose.get());
    auto* copy = dynamic_cast<TNetSocksInfo*>(io->TransparentProxy());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, loose.get());
    EXPECT_TRUE(io->ImplicitTransparentProxy());
    EXPECT_EQ(copy->Version, svSocks4A);
    EXPECT_EQ(copy->Host, "proxy.test");
    EXPECT_EQ(copy->Port, 1234);
    EXPECT_EQ(copy->Username, "u");
    EXPECT_EQ(copy->Authentication, saUsernamePassword);
    io->SetTransparentProxy(nullptr);
    EXPECT_FALSE(io->TransparentProxy()->Enabled());

    // A disabled proxy leaves connects direct.
    TProxyPeer echo = StartEchoTarget(Dir);
    TOwned<TNetTCPClient> client = MakeOwned<TNetTCPClient>();
    // io is owned by the test and not by the client. It is declared earlier, so it is destroyed
    // after the client that uses it.
    client->SetIOHandler(io.get());
    client->SetReadTimeout(10000);
    client->Connect("127.0.0.1", echo.Port);
    client->IOHandler()->WriteLn("direct");
    EXPECT_EQ(client->IOHandler()->ReadLn(), "direct");
}

} // namespace
} // namespace jov::testing
