// The server side of the upgrade: the request parse, the 101 replies on the wire, subprotocols, origins,
// and every path of the authentication chain, driven over a real loopback TCP connection whose client end
// the test holds as a raw descriptor.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NetPythonPeer.h"
#include "ShellTestSupport.h"
#include "WSHandshakeTestSupport.h"
#include "jovHTTP_JWT_Server.h"
#include "jovNetCoderMIME.h"
#include "jovNetTCPClient.h"
#include "jovWebSocket_Server_Base.h"

namespace jov {
namespace {

using testing::THandshakeLink;

// Builds a complete RFC 6455 upgrade head. Fields passed in AExtra must carry their own line end,
// as the last "\r\n" here is the blank line that closes the head; without it Collect would wait
// until its time-out. The key is a constant, so the accept value in the reply is one too.
std::string Request(const std::string& APath, const std::string& AExtra = "") {
    return "GET " + APath +
           " HTTP/1.1\r\nHost: 127.0.0.1:80\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           AExtra + "\r\n";
}

// The accept value is the base64 SHA-1 of the key in Request joined with the protocol's fixed
// GUID. Changing that key means recomputing this line and the same line in the subprotocol test.
const std::string kAccept101 = "HTTP/1.1 101 Switching Protocols\r\n"
                               "Upgrade: websocket\r\n"
                               "Connection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                               "Server: Ravelnet 4.4.8\r\n"
                               "\r\n";

TEST(WSHandshake, RFC6455ReplyIsByteExactAndEnablesTheConnection) {
    THandshakeLink link;
    link.PeerSend(Request("/chat"));
    // Upgrade returns the error text, so an empty string means the handshake succeeded.
    EXPECT_EQ(link.Upgrade(), "");
    // The connection stays open after a 101, so PeerReadAll ends here by its quiet period, not by
    // end of stream.
    EXPECT_EQ(link.PeerReadAll(), kAccept101);
    EXPECT_TRUE(link.Conn->Enabled.load());
    EXPECT_EQ(link.Conn->Transport(), trpRFC6455);
    EXPECT_EQ(link.Updates, std::vector<int32_t>{1});
    EXPECT_EQ(link.Conn->URL(), "/chat");
    ASSERT_NE(link.Conn->HandShake(), nullptr);
    EXPECT_EQ(link.Conn->HandShake()->Get, "/chat");
    EXPECT_EQ(link.Conn->HandShake()->Host, "127.0.0.1:80");
}

TEST(WSHandshake, ChosenSubprotocolIsAnsweredInItsLineInTheClientsSpelling) {
    THandshakeLink link;
    // Before the handshake Protocol is the comma-separated list the server accepts; afterwards it
    // holds the one chosen. "other" is not in the list, while "SuperChat" matches "superchat"
    // without regard to case.
    link.Conn->Protocol = "chat,superchat";
    link.PeerSend(Request("/", "Sec-WebSocket-Protocol: other,SuperChat\r\n"));
    EXPECT_EQ(link.Upgrade(), "");
    EXPECT_EQ(link.PeerReadAll(), "HTTP/1.1 101 Switching Protocols\r\n"
                                  "Upgrade: websocket\r\n"
                                  "Connection: Upgrade\r\n"
                                  "Sec-WebSocket-Protocol: SuperChat\r\n"
                                  "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                                  "Server: Ravelnet 4.4.8\r\n"
                                  "\r\n");
    EXPECT_EQ(link.Conn->Protocol, "SuperChat");
}

// The path contains "HTTP" twice, so a parse that ended the path at the first "HTTP" would yield
// just "/".
TEST(WSHandshake, PathHoldingHTTPIsNotCut) {
    THandshakeLink link;
    link.PeerSend(Request("/HTTP/files/HTTPx"));
    EXPECT_EQ(link.Upgrade(), "");
    EXPECT_EQ(link.Conn->HandShake()->Get, "/HTTP/files/HTTPx");
}

// Frames that arrive right behind the head are read once the connection is enabled.
TEST(WSHandshake, FrameSentWithTheHeadIsDeliveredAfterTheUpgrade) {
    THandshakeLink link;
    std::vector<std::string> texts;
    link.Conn->OnMessage = [&](TjovWSConnection*, const std::string& t) { texts.push_back(t); };
    // A masked text frame: 0x81 is final plus text, 0x82 is the mask bit plus length 2, then come
    // the mask key 1 2 3 4 and two payload octets. Unmasking gives 'h' ^ 1 ^ 1 and 'i' ^ 2 ^ 2,
    // which is "hi". Client frames must be masked.
    const std::string frame = {char(0x81), char(0x82), 1, 2, 3, 4, char('h' ^ 1), char('i' ^ 2)};
    link.PeerSend(Request("/") + frame);
    EXPECT_EQ(link.Upgrade(), "");
    // Collect took the head only through its blank line, so the eight frame octets are still in
    // the input buffer. This further read step needs nothing new from the peer.
    link.Conn->ReadData(true);
    EXPECT_EQ(texts, std::vector<std::string>{"hi"});
}

// One refused request. Name becomes part of the generated test name, so it must be unique in the
// table and use only letters, digits and underscores, as gtest requires.
struct TBadHead {
    const char* Name;
    std::string Head;
    std::string Error;
    // The HTTP status of the answer; 0: the connection closes without one.
    int Status;
};

class WSHandshakeBadHead : public ::testing::TestWithParam<TBadHead> {};

TEST_P(WSHandshakeBadHead, IsRefusedWithItsTextItsStatusAndNotEnabled) {
    THandshakeLink link;
    // The subprotocol list and the origin mask are set for the whole table, but they are there for
    // the rows ProtocolWithBlank and OriginOtherScheme.
    link.Conn->Protocol = "superchat";
    link.Conn->ServerOriginsAllowed = "http://*.example.com";
    link.PeerSend(GetParam().Head);
    EXPECT_EQ(link.Upgrade(), GetParam().Error);
    const std::string reply = link.PeerReadAll();
    if (GetParam().Status == 0) {
        EXPECT_EQ(reply, "");
    } else {
        // rfind with position 0 tests for a prefix: the reply has to begin with this status line,
        // not merely contain it.
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(GetParam().Status) + " ", 0), 0u) << reply;
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
        EXPECT_EQ(reply.find(" 101 "), std::string::npos) << reply;
        // A version this server does not speak is answered with the one it does.
        EXPECT_EQ(reply.find("\r\nSec-WebSocket-Version: 13\r\n") != std::string::npos,
                  GetParam().Status == 426)
            << reply;
    }
    // This must follow PeerReadAll. PeerSeesClose peeks one octet and takes zero as end of stream,
    // so reply octets still unread would make it report an open connection.
    EXPECT_TRUE(link.PeerSeesClose());
    EXPECT_FALSE(link.Conn->Enabled.load());
    // A successful upgrade reports one update of type 1, as the first test shows; a refused one
    // must not announce itself at all.
    EXPECT_TRUE(link.Updates.empty());
}

// Both fragments end in a line end but leave out the blank line, so a row can append further
// fields and then close the head itself.
const std::string kHostKeyVersion =
    "Host: h\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
const std::string kUpgradeFields = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
// Must stay below the two strings it joins, because namespace-scope objects in one source file are
// initialised in order of definition.
const std::string kBase = kHostKeyVersion + kUpgradeFields;

// The error text tells which check refused the head: a Connection field without the upgrade token
// gives "Upgrade", an Upgrade field without websocket gives "WebSocket". A key must decode to 16
// octets; the 16 characters in KeyOfTenOctets, two of them padding, give 12 - 2 = 10. A missing
// version is answered with 400, a different one with 426. In ProtocolWithBlank the second item is
// " superchat" with its blank, which does not equal "superchat".
INSTANTIATE_TEST_SUITE_P(
    Table, WSHandshakeBadHead,
    ::testing::Values(
        TBadHead{"KeepAliveOnly",
                 "GET / HTTP/1.1\r\nConnection: keep-alive\r\nUpgrade: websocket\r\n" + kHostKeyVersion +
                     "\r\n",
                 "Error Decoding Header: Upgrade", 400},
        TBadHead{"UpgradeH2cOnly",
                 "GET / HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + kHostKeyVersion + "\r\n",
                 "Error Decoding Header: WebSocket", 400},
        // Only a field is read: a value that holds the words names nothing.
        TBadHead{"UpgradeOnlyInAValue",
                 "GET / HTTP/1.1\r\nX-Note: Upgrade: websocket\r\nConnection: Upgrade\r\n" + kHostKeyVersion +
                     "\r\n",
                 "Error Decoding Header: WebSocket", 400},
        TBadHead{"Http10", "GET / HTTP/1.0\r\n" + kBase + "\r\n", "Error Decoding Header: GET", 400},
        TBadHead{"NoVersion", "GET /\r\n" + kBase + "\r\n", "Error Decoding Header: GET", 400},
        TBadHead{"NotAGet", "POST / HTTP/1.1\r\n" + kBase + "\r\n", "Error Decoding Header: GET", 400},
        TBadHead{"NoHost",
                 "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
                 "13\r\n" +
                     kUpgradeFields + "\r\n",
                 "Error Decoding Header: Host", 400},
        TBadHead{"NoKey",
                 "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Version: 13\r\n" + kUpgradeFields + "\r\n",
                 "Error Decoding Header: WebSocket-Key", 400},
        TBadHead{"KeyOfTenOctets",
                 "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: dGhlIHNhbXBsZQ==\r\nSec-WebSocket-Version: "
                 "13\r\n" +
                     kUpgradeFields + "\r\n",
                 "Error Decoding Header: WebSocket-Key", 400},
        TBadHead{"KeyNotBase64",
                 "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ!!\r\n"
                 "Sec-WebSocket-Version: 13\r\n" +
                     kUpgradeFields + "\r\n",
                 "Error Decoding Header: WebSocket-Key", 400},
        TBadHead{"TwoKeys",
                 "GET / HTTP/1.1\r\n" + kBase + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n\r\n",
                 "Error Decoding Header: WebSocket-Key", 400},
        TBadHead{"NoWebSocketVersion",
                 "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                     kUpgradeFields + "\r\n",
                 "Error Decoding Header: WebSocket Version", 400},
        TBadHead{"OtherWebSocketVersion",
                 "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 8\r\n" +
                     kUpgradeFields + "\r\n",
                 "Error Decoding Header: WebSocket Version", 426},
        TBadHead{"ProtocolWithBlank",
                 "GET / HTTP/1.1\r\n" + kBase + "Sec-WebSocket-Protocol: chat, superchat\r\n\r\n",
                 "Error Protocol: chat\r\n superchat\r\n not supported.", 0},
        TBadHead{"OriginOtherScheme", "GET / HTTP/1.1\r\n" + kBase + "Origin: https://a.example.com\r\n\r\n",
                 "Origin https://a.example.com not allowed", 0},
        // Draft 76 without the 8 octets after the head cannot be answered.
        TBadHead{"Draft76WithoutKey3",
                 "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                 "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n",
                 "Error Decoding Header: WebSocket-Key3", 400}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(WSHandshake, HeaderCaseAndOriginMasks) {
    // Fields is placed between the host, key and version fields and the blank line. The failing
    // cases "websocketx" and "Upgraded" show that list items are compared whole, while the passing
    // ones show that case does not matter.
    struct TCase {
        std::string Fields;
        bool Passes;
    } cases[] = {
        {"upgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\n", true},
        // Lists over several lines, white space around values, no blank after the colon.
        {"Upgrade:websocket\r\nConnection: keep-alive\r\nCONNECTION:\tupgrade \r\n", true},
        {"Upgrade: h2c, WebSocket\r\nConnection: Upgrade\r\n", true},
        {kUpgradeFields + "Origin: http://any.example.com\r\n", true},
        {kUpgradeFields + "Origin: HTTP://ANY.EXAMPLE.COM\r\n", true},
        {kUpgradeFields, true}, // no Origin passes any list
        {kUpgradeFields + "Origin: http://example.org\r\n", false},
        {"Upgrade: websocketx\r\nConnection: Upgrade\r\n", false},
        {"Upgrade: websocket\r\nConnection: Upgraded\r\n", false},
    };
    // A new link per case, since an upgrade leaves its connection either enabled or dropped.
    for (const TCase& c : cases) {
        THandshakeLink link;
        link.Conn->ServerOriginsAllowed = "http://*.example.com,https://x.test";
        link.PeerSend("GET / HTTP/1.1\r\n" + kHostKeyVersion + c.Fields + "\r\n");
        EXPECT_EQ(link.Upgrade().empty(), c.Passes) << c.Fields;
    }
}

// The classic draft-76 example: the 16 answer octets for these keys and "^n:ds[4U".
const std::string kHixieHead = "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\n"
                               "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                               "Origin: http://example.com\r\n\r\n";
const std::string kHixie101 = "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
                              "Upgrade: WebSocket\r\n"
                              "Connection: Upgrade\r\n"
                              "Sec-WebSocket-Origin: http://example.com\r\n"
                              "Sec-WebSocket-Location: ws://example.com/demo\r\n"
                              "Sec-WebSocket-Protocol: sample\r\n"
                              "Server: Ravelnet 4.4.8\r\n"
                              "\r\n"
                              "8jKS'y:G*Co,Wxa-";

// The eight octets may come with the head, after it, or split anywhere; the answer is the same.
TEST(WSHandshake, Draft76AnswerIsByteExactWhereverKey3IsSplit) {
    // Nine runs: at 0 the eight octets all come late, at 8 they all come with the head and the
    // thread sends nothing.
    for (size_t split = 0; split <= 8; ++split) {
        THandshakeLink link;
        link.Conn->Protocol = "sample";
        link.PeerSend(kHixieHead + std::string("^n:ds[4U").substr(0, split));
        // The delay lets the server reach the point where it has the head but not the whole of the
        // eight octets, so it has to wait for the rest.
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (split < 8) link.PeerSend(std::string("^n:ds[4U").substr(split));
        });
        const std::string error = link.Upgrade();
        // Joined before any check, because an ASSERT that fails returns from the test, and
        // destroying a thread that is still joinable terminates the program.
        late.join();
        EXPECT_EQ(error, "") << split;
        EXPECT_EQ(link.PeerReadAll(), kHixie101) << split;
        ASSERT_NE(link.Conn->HandShake(), nullptr) << split;
        // Key3 is kept as upper-case hex of the raw octets: '^' is 5E, 'n' is 6E, and so on to
        // 'U', 55.
        EXPECT_EQ(link.Conn->HandShake()->Key3, "5E6E3A64735B3455");
        EXPECT_EQ(link.Conn->Transport(), trpHixie76);
        EXPECT_TRUE(link.Conn->Enabled.load());
    }
}

TEST(WSHandshake, Draft76WithoutProtocolAnswersStar) {
    THandshakeLink link;
    std::string head = kHixieHead;
    // 32 is the length of the removed line including its line end: 22 for the name, 2 for the
    // colon and blank, 6 for "sample", 2 for the line end.
    head.erase(head.find("Sec-WebSocket-Protocol: sample\r\n"), 32);
    link.PeerSend(head + "^n:ds[4U");
    EXPECT_EQ(link.Upgrade(), "");
    std::string expected = kHixie101;
    // The search text includes the value because "Protocol" alone would first match inside the
    // status line.
    expected.replace(expected.find("Protocol: sample"), 16, "Protocol: *");
    EXPECT_EQ(link.PeerReadAll(), expected);
}

// Two connections served by one thread, their heads interleaved: neither takes the other's octets.
TEST(WSHandshake, TwoConnectionsOnOneThreadKeepTheirOwnKey3) {
    THandshakeLink a, b;
    a.Conn->Protocol = b.Conn->Protocol = "sample";
    // The first connection gets 40 octets of its head, the second its whole head and five of the
    // eight octets; then both are completed. The second is upgraded first, so octets kept per
    // thread instead of per connection would end up in the wrong answer.
    a.PeerSend(kHixieHead.substr(0, 40));
    b.PeerSend(kHixieHead + "^n:ds");
    a.PeerSend(kHixieHead.substr(40) + "^n:ds[4U");
    b.PeerSend("[4U");
    EXPECT_EQ(b.Upgrade(), "");
    EXPECT_EQ(a.Upgrade(), "");
    EXPECT_EQ(a.PeerReadAll(), kHixie101);
    EXPECT_EQ(b.PeerReadAll(), kHixie101);
}

TEST(WSHandshake, HandshakeHandlerMayEditTheReplyButNotInjectLines) {
    {
        THandshakeLink link;
        link.Conn->OnHandshake = [](TjovWSConnection*, TStringList*& aHeaders) {
            aHeaders->Add("X-Extra: 1");
        };
        link.PeerSend(Request("/"));
        EXPECT_EQ(link.Upgrade(), "");
        std::string expected = kAccept101;
        // Inserting two characters before the end puts the line after Server and ahead of the
        // blank line, which is where a line added by the handler goes.
        expected.insert(expected.size() - 2, "X-Extra: 1\r\n");
        EXPECT_EQ(link.PeerReadAll(), expected);
    }
    {
        THandshakeLink link;
        link.Conn->OnHandshake = [](TjovWSConnection*, TStringList*& aHeaders) {
            // One list entry with a line break inside would become two header fields on the wire.
            aHeaders->Add("X-Extra: 1\r\nSet-Cookie: evil");
        };
        link.PeerSend(Request("/"));
        EXPECT_NE(link.Upgrade(), "");
        // The refusal comes before anything is written, so the peer does not even get part of a
        // 101.
        EXPECT_EQ(link.PeerReadAll(), "");
        EXPECT_FALSE(link.Conn->Enabled.load());
    }
}

TEST(WSHandshake, BaseParseClassifiesByContainedPrefix) {
    TStringList lines;
    lines.Add("GET /x HTTP/1.1");
    lines.Add("X-Forwarded-Host: proxy");
    lines.Add("Sec-WebSocket-Key: abc");
    // The base parse works on lines alone, without a connection. It looks for a field name
    // anywhere in a line, so "X-Forwarded-Host: proxy" supplies Host.
    TjovWSHandShakeServer_Base hs(lines);
    EXPECT_EQ(hs.Get, "/x");
    EXPECT_EQ(hs.Host, "proxy");
    EXPECT_EQ(hs.Key, "abc");
    TStringList noKey;
    noKey.Add("GET /x HTTP/1.1");
    noKey.Add("Sec-WebSocket-Key1: 1 2");
    // The braces matter: with parentheses the statement would declare a new variable called noKey
    // instead of parsing the list.
    EXPECT_THROW(TjovWSHandShakeServer_Base{noKey}, TjovWSException);
}

// python3-websockets as the client over a socket our side connected: it checks Sec-WebSocket-Accept,
// negotiates a subprotocol from "chat, superchat" and permessage-deflate, and exchanges a message.
const char* kWebSocketsClient = R"PY(
import asyncio, socket, websockets
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
async def main():
    async with websockets.connect("ws://127.0.0.1/chat", sock=c, subprotocols=["chat", "superchat"],
                                  compression="deflate", open_timeout=10) as ws:
        print("sub", ws.subprotocol, flush=True)
        print("ext", ws.response_headers.get("Sec-WebSocket-Extensions"), flush=True)
        text = "hello " * 5000
        await ws.send(text)
        print("echo", await asyncio.wait_for(ws.recv(), 10) == "echo:" + text, flush=True)
asyncio.run(main())
)PY";

TEST(WSHandshake, RealClientAcceptsTheReplyWithSubprotocolAndDeflate) {
    // The TCP roles are reversed here: the script listens and our side connects, after which the
    // script speaks as the WebSocket client and our connection as the server. Its port has to be
    // read before connecting.
    jov::testing::TPythonPeer peer(kWebSocketsClient);
    const int port = peer.ReadPort();
    TOwned<TNetTCPClient> client(New<TNetTCPClient>(nullptr));
    client->SetHost("127.0.0.1");
    client->SetPort(port);
    client->Connect();
    TOwned<TjovWSConnectionServer> conn(New<TjovWSConnectionServer>());
    conn->SetTCPConnection(client.get());
    conn->Protocol = "superchat,chat";
    // Has to be set before the handshake, since the extension is agreed in the reply.
    conn->Extensions()->PerMessage_Deflate()->Enabled = true;
    std::vector<std::string> texts;
    conn->OnMessage = [&](TjovWSConnection*, const std::string& t) { texts.push_back(t); };

    TNetIOHandler* io = client->IOHandler();
    // One deadline covers both the wait for the head and the later wait for the message.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int end = -1;
    while ((end = io->InputBuffer()->IndexOf(std::string("\r\n\r\n"))) < 0 &&
           std::chrono::steady_clock::now() < deadline)
        io->CheckForDataOnSource(20);
    // Stops the test on a time-out: with end still -1 the read below would ask for 3 octets, and
    // cutting 4 from them would leave the range invalid.
    ASSERT_GE(end, 0);
    TNetBytes head;
    conn->ReadBytes(head, end + 4);
    const std::string text(head.begin(), head.end() - 4);
    size_t start = 0;
    // Adds the lines that end in a line break. The last line lost its break with the four octets
    // cut above, so it is added after the loop.
    for (size_t p; (p = text.find("\r\n", start)) != std::string::npos; start = p + 2)
        conn->HeadersRequest()->Add(text.substr(start, p - start));
    conn->HeadersRequest()->Add(text.substr(start));

    // The connection is not enabled yet, so this first read step runs the handshake on the
    // collected lines.
    ASSERT_NO_THROW(conn->ReadData(true));
    ASSERT_TRUE(conn->Enabled.load());
    // The client offered "chat, superchat": the blank stays part of the second item, so "chat" is chosen.
    EXPECT_EQ(peer.ReadLine(), "sub chat");
    EXPECT_EQ(peer.ReadLine().rfind("ext permessage-deflate", 0), 0u);
    while (texts.empty() && std::chrono::steady_clock::now() < deadline) {
        // Waits on the socket only when nothing is buffered; octets already received are processed
        // at once. The 30000-character message may need several rounds.
        if (conn->GetInputSize() == 0) io->CheckForDataOnSource(20);
        conn->ReadData(true);
    }
    ASSERT_EQ(texts.size(), 1u);
    conn->WriteData("echo:" + texts[0]);
    EXPECT_EQ(peer.ReadLine(), "echo True");
    // The client's close is answered by the read step.
    const auto closeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The script leaves its connection block after the echo and starts the closing handshake. The
    // read step may throw while the connection ends, so the exception is swallowed and the loop
    // relies on Disconnected or the deadline.
    while (!conn->Disconnected() && std::chrono::steady_clock::now() < closeDeadline) {
        if (conn->GetInputSize() == 0) io->CheckForDataOnSource(20);
        try {
            conn->ReadData(true);
        } catch (const TjovWSException&) {
        }
    }
    // Reaped after the close was answered, because the script waits for that answer before it
    // exits.
    EXPECT_EQ(peer.Wait(), 0);
    // The connection was given the client's plain pointer, so it is released before the client is
    // disconnected.
    conn.reset();
    client->Disconnect(false);
}

} // namespace
} // namespace jov
