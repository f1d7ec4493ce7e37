// The HTTP client against a hostile server: Locations that would split the next request line, redirects
// to protocols that are not HTTP, redirects to another host (a second server on 127.0.0.2 shows what
// arrives there) and Content-Length values that name no single length. Each is a clear error, and after
// a refused answer nothing more is written to the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetPythonPeer.h"
#include "Streams.h"
#include "jovNetHTTP.h"
#include "jovNetURI.h"

namespace jov::testing {
namespace {

// Two listeners: "a" on 127.0.0.1 and "b" on 127.0.0.2, each serving one connection at a time, so what
// "a" reports comes in order. It prints both ports, then for each connection of "a":
//   "conn N" when it is accepted, "head N <request line>" for each request on it, and "end N <hex>" when
//   the client closes it, with the bytes that came after the last whole request (none: "end N ").
// Targets (each answers on the connection as it stands):
//   /loc?raw=HEX     302 with the Location line's value given as bytes (CR and NUL pass as they are)
//   /loc?to=URL      302 to the URL
//   /cl?raw=HEX      200 with the given header lines and the body "hello", then no more writes
//   anything else    200 whose body is the request head as it arrived
constexpr const char* HostileScript = R"PY(
import socket, sys, threading, urllib.parse
lock = threading.Lock()
def say(t):
    with lock: print(t, flush=True)
def serve(sock, name):
    n = 0
    while True:
        c, _ = sock.accept(); n += 1
        c.settimeout(10)
        if name == "a": say("conn %d" % n)
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    d = c.recv(65536)
                    if not d: raise EOFError
                    buf += d
                head, _, buf = buf.partition(b"\r\n\r\n")
                line = head.split(b"\r\n")[0].decode("latin-1")
                if name == "a": say("head %d %s" % (n, line))
                target = line.split(" ")[1]
                u = urllib.parse.urlsplit(target)
                q = dict(urllib.parse.parse_qsl(u.query))
                if u.path == "/loc":
                    loc = bytes.fromhex(q["raw"]) if "raw" in q else q["to"].encode()
                    c.sendall(b"HTTP/1.1 302 Found\r\nLocation: " + loc + b"\r\nContent-Length: 5\r\n\r\nmoved")
                elif u.path == "/cl":
                    c.sendall(b"HTTP/1.1 200 OK\r\n" + bytes.fromhex(q["raw"]) + b"\r\n\r\nhello")
                    c.shutdown(socket.SHUT_WR)
                else:
                    body = head + b"\r\n"
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        except (EOFError, OSError):
            pass
        if name == "a": say("end %d %s" % (n, buf.hex()))
        c.close()
ports = []
for name, addr in (("a", "127.0.0.1"), ("b", "127.0.0.2")):
    s = socket.socket(); s.bind((addr, 0)); s.listen(8)
    ports.append(s.getsockname()[1])
    threading.Thread(target=serve, args=(s, name), daemon=True).start()
print(ports[0], flush=True)
print(ports[1], flush=True)
sys.stdin.read()
)PY";

std::string Hex(const std::string& AData) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : AData) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool Has(const std::string& AText, const std::string& APart) {
    return AText.find(APart) != std::string::npos;
}

class HTTPClientHostileTest : public ::testing::Test {
protected:
    TPythonPeer Peer{HostileScript};
    int PortA = Peer.ReadPort();
    int PortB = Peer.ReadPort();
    int Conns = 0;

    std::string A(const std::string& APath) const {
        return "http://127.0.0.1:" + std::to_string(PortA) + APath;
    }
    std::string B(const std::string& APath) const {
        return "http://127.0.0.2:" + std::to_string(PortB) + APath;
    }

    static TOwned<TNetHTTP> NewClient() {
        TOwned<TNetHTTP> http = MakeOwned<TNetHTTP>();
        http->SetReadTimeout(20000);
        http->HandleRedirects = true;
        return http;
    }

    // The message of what the call raised ("" when it returned).
    template <typename F> static std::string ErrorOf(F&& ACall) {
        try {
            ACall();
        } catch (const ENetHTTPProtocolException& e) {
            return "protocol error " + std::to_string(e.ErrorCode);
        } catch (const ENetException& e) {
            return e.Message();
        }
        return std::string();
    }

    // What server "a" reports for the next connection: exactly one request, APath, and then the close
    // with nothing written after it.
    void ExpectOneRequestThenClose(const std::string& APath) {
        const std::string n = std::to_string(++Conns);
        EXPECT_EQ(Peer.ReadLine(), "conn " + n);
        EXPECT_EQ(Peer.ReadLine(), "head " + n + " GET " + APath + " HTTP/1.1");
        EXPECT_EQ(Peer.ReadLine(), "end " + n + " ");
    }
};

TEST_F(HTTPClientHostileTest, LocationsThatCannotBeFollowedAreRefusedAndNothingFollowsThem) {
    struct Case {
        const char* Name;
        std::string Path;
        std::string Error;
    };
    const std::string port = std::to_string(PortA);
    const Case cases[] = {
        {"bare CR", "/loc?raw=" + Hex("/next\rX-Injected: 1"),
         "The redirect's Location holds CR, LF or NUL."},
        {"NUL", "/loc?raw=" + Hex(std::string("/next\0X", 7)),
         "The redirect's Location holds CR, LF or NUL."},
        {"file", "/loc?to=" + TNetURI::ParamsEncode("file:///etc/passwd"),
         "A redirect to a protocol other than http or https: file"},
        {"foo", "/loc?to=" + TNetURI::ParamsEncode("foo://127.0.0.1:" + port + "/next"),
         "A redirect to a protocol other than http or https: foo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TOwned<TNetHTTP> http = NewClient();
        EXPECT_EQ(ErrorOf([&] { http->Get(A(c.Path)); }), c.Error);
        EXPECT_FALSE(http->Connected());
        EXPECT_EQ(http->RedirectCount(), 1);
        ExpectOneRequestThenClose(c.Path);
    }
    // A line break the program's own redirect handler puts in is refused the same way.
    TOwned<TNetHTTP> http = NewClient();
    http->OnRedirect = [](TObject*, std::string& dest, int&, bool&, std::string&) { dest += "\nX: 1"; };
    const std::string path = "/loc?to=/next";
    EXPECT_EQ(ErrorOf([&] { http->Get(A(path)); }), "The redirect's Location holds CR, LF or NUL.");
    http.reset();
    ExpectOneRequestThenClose(path);
}

TEST_F(HTTPClientHostileTest, ACallersURLWithALineBreakIsRefusedBeforeAnythingIsWritten) {
    for (const std::string& bad :
         {A("/a\r\nX-Injected: 1"), A("/a\rb"), A("/a\nb"), A(std::string("/a\0b", 4))}) {
        SCOPED_TRACE(Hex(bad));
        TOwned<TNetHTTP> http = NewClient();
        EXPECT_EQ(ErrorOf([&] { http->Get(bad); }), "The request method or URL holds CR, LF or NUL.");
        EXPECT_FALSE(http->Connected());
        // The method goes into the same line.
        EXPECT_EQ(ErrorOf([&] { http->PerformRequest("GET /x HTTP/1.1\r\n", A("/"), {}, nullptr, nullptr); }),
                  "The request method or URL holds CR, LF or NUL.");
    }
    // The next connection the server sees is the first one: none of the refused calls connected.
    TOwned<TNetHTTP> http = NewClient();
    EXPECT_TRUE(Has(http->Get(A("/ok")), "GET /ok HTTP/1.1"));
    http.reset();
    ExpectOneRequestThenClose("/ok");
}

TEST_F(HTTPClientHostileTest, ARedirectToAnotherHostCarriesNoCredentials) {
    struct Case {
        const char* Name;
        std::string To;
        bool Carried;
    };
    const Case cases[] = {
        {"same origin", "/echo", true},
        {"127.0.0.2", B("/echo"), false},
    };
    // Each at the start of a line of the head the server echoes.
    const char* credentials[] = {"\r\nAuthorization: Basic", "\r\nCookie: sid=1", "\r\nCookie: sid=2",
                                 "\r\nProxy-Authorization:", "\r\nX-Api-Key:"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TOwned<TNetHTTP> http = NewClient();
        TNetHTTPRequest* request = http->Request();
        request->Username = "user";
        request->Password = "secret";
        request->BasicAuthentication = true;
        request->CustomHeaders().AddValue("Cookie", "sid=1");
        request->CustomHeaders().AddValue("Cookie", "sid=2");
        request->CustomHeaders().AddValue("Proxy-Authorization", "Basic cHJveHk6c2VjcmV0");
        request->CustomHeaders().AddValue("X-Api-Key", "k-123");
        request->CustomHeaders().AddValue("X-Trace", "t-1");
        request->CredentialHeaders = {"X-Api-Key"};
        const std::string text = http->Get(A("/loc?to=" + TNetURI::ParamsEncode(c.To)));
        EXPECT_EQ(http->ResponseCode(), 200);
        EXPECT_TRUE(Has(text, "GET /echo HTTP/1.1")) << text;
        EXPECT_TRUE(Has(text, "Host: " + TNetURI(c.To.front() == '/' ? A(c.To) : c.To).Host)) << text;
        for (const char* name : credentials)
            EXPECT_EQ(Has(text, name), c.Carried) << name << "\n" << text;
        // A header nobody marked as a credential goes along.
        EXPECT_TRUE(Has(text, "X-Trace: t-1")) << text;
        http.reset();
        // The first server saw them all.
        const std::string n = std::to_string(++Conns);
        EXPECT_EQ(Peer.ReadLine(), "conn " + n);
        EXPECT_TRUE(Has(Peer.ReadLine(), "GET /loc?to="));
        if (c.Carried) {
            EXPECT_EQ(Peer.ReadLine(), "head " + n + " GET /echo HTTP/1.1");
        }
        EXPECT_EQ(Peer.ReadLine(), "end " + n + " ");
    }
}

TEST_F(HTTPClientHostileTest, AContentLengthThatNamesNoSingleLengthEndsTheConnection) {
    const std::string lines[] = {
        "Content-Length: -5",
        "Content-Length: five",
        "Content-Length: 99999999999999999999999",
        "Content-Length: 5, 7",
        "Content-Length: 5\r\nContent-Length: 7",
        "Content-Length: 0x5",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        TOwned<TNetHTTP> http = NewClient();
        TMemoryStream body;
        const std::string path = "/cl?raw=" + Hex(line);
        EXPECT_EQ(ErrorOf([&] { http->Get(A(path), &body); }), "Invalid Content-Length in the response.");
        EXPECT_EQ(body.Size(), 0);
        EXPECT_FALSE(http->Connected());
        ExpectOneRequestThenClose(path);
    }
    // The same length twice names one length.
    TOwned<TNetHTTP> http = NewClient();
    const std::string path = "/cl?raw=" + Hex("Content-Length: 5, 5\r\nContent-Length: 5");
    EXPECT_EQ(http->Get(A(path)), "hello");
    EXPECT_EQ(http->ResponseCode(), 200);
}

} // namespace
} // namespace jov::testing
