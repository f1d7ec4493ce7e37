// Frame logs: a client log that shows the decoded text of each frame it sends instead of its raw octets,
// a server log that adds a "<<-- " line with the decoded text of each received message, both against
// real python3-websockets peers, with credentials redacted and the file private.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "NetLogTestSupport.h"
#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "WSTestSupport.h"
#include "jovNetContext.h"
#include "jovNetCustomTCPServer.h"

namespace jov {
namespace {

using testing::TPythonPeer;
using testing::TTestWSConnection;
using testing::TWSLoopback;

// Matches a date, optionally followed by a twelve-hour time with AM or PM. The time is optional,
// so a line stamped with the date alone still matches. It holds a capture group, so a pattern
// built on it must not count groups from one.
const std::string kStamp = R"(\d{1,2}/\d{1,2}/\d{4}( \d{1,2}:\d{2}:\d{2} [AP]M)?)";

class WSFrameLogTest : public jov::testing::TLogDirTest {
protected:
    WSFrameLogTest() : TLogDirTest("wsframelog") {}

    // Returns only the permission bits: a regular file with st_mode 0100600 gives 0600. A failed
    // stat gives -1, which no mode equals, so a missing log fails the comparison with 0600.
    static int Mode(const std::string& APath) {
        struct stat st {};
        return ::stat(APath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    }

    // The lines that match APattern.
    static std::vector<std::string> Matching(const std::vector<std::string>& ALines,
                                             const std::string& APattern) {
        // regex_match must cover the whole line, so a pattern needs the peer prefix, where there
        // is one, and a trailing .* when only the start of the line matters. The tests check the
        // size of the result, which catches a line logged twice as well as one that is absent.
        std::vector<std::string> out;
        const std::regex re(APattern);
        for (const std::string& l : ALines)
            if (std::regex_match(l, re)) out.push_back(l);
        return out;
    }
};

// The file name and UnMaskFrames are set before the log is activated. The caller owns the log and
// hands out only a raw pointer to it, so the log must outlive its use as an intercept.
TOwned<TjovWSNetLogFileClient> ClientLog(const std::string& APath, bool AUnMask) {
    TOwned<TjovWSNetLogFileClient> log = MakeOwned<TjovWSNetLogFileClient>(nullptr);
    log->SetFilename(APath);
    log->UnMaskFrames = AUnMask;
    log->SetActive(true);
    return log;
}

// Drives the connection from the calling thread until ADone holds. When the connection ends, it
// returns ADone() rather than false, since the last read may have fulfilled the condition. The
// deadline is checked only between reads.
bool ReadUntil(TjovWSConnection_Net* AConn, const std::function<bool()>& ADone, int ATimeoutMS = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMS);
    while (!ADone()) {
        if (AConn->Disconnected() || !AConn->TCPConnection->Connected()) return ADone();
        if (std::chrono::steady_clock::now() > deadline) return false;
        try {
            // Polls the socket only when nothing is buffered, and for a short time, so that the
            // loop comes back to the condition and the deadline.
            if (AConn->GetInputSize() == 0) AConn->TCPConnection->IOHandler()->CheckForDataOnSource(50);
            // One side of a WebSocket connection masks its frames and the other does not, so the
            // flag for incoming frames is the opposite of the connection's own.
            AConn->ReadData(!AConn->Masked.load());
        } catch (const std::exception&) {
            // An error ends the wait without a retry; a message that arrived before it still
            // counts as success.
            return ADone();
        }
    }
    return true;
}

} // namespace

// With UnMaskFrames a sent message is one decoded line and no raw line; without it, only raw lines.
TEST_F(WSFrameLogTest, ClientLogsDecodedTextInPlaceOfRawFrames) {
    struct TCase {
        // Names both the trace and the log file, so it must differ from case to case, or two cases
        // would write to the same file.
        const char* Name;
        bool UnMask;
        bool Deflate;
    };
    for (const TCase& c :
         {TCase{"unmask", true, false}, TCase{"raw", false, false}, TCase{"unmaskdeflate", true, true}}) {
        SCOPED_TRACE(c.Name);
        const std::string path = Path(std::string(c.Name) + ".log");
        TWSLoopback loop(false);
        if (c.Deflate) {
            // No handshake runs here, so the negotiated state is made by hand: client mode,
            // deflate enabled, then the peer's answer decoded. The log is still expected to show
            // plain "hello", not the compressed octets.
            loop.Conn->Extensions()->SetMode(appClient);
            loop.Conn->Extensions()->PerMessage_Deflate()->Enabled = true;
            loop.Conn->Extensions()->DecodeExtensions("permessage-deflate");
        }
        TOwned<TjovWSNetLogFileClient> log = ClientLog(path, c.UnMask);
        // Attached only once the loopback is connected, so the file gets no status line and the
        // exact count of two lines below holds.
        loop.Client->IOHandler()->SetIntercept(log.get());
        loop.Conn->WriteData("hello");
        TMemoryStream binary;
        binary.WriteBuffer("bin", 3);
        loop.Conn->WriteData(&binary);
        // The frames reach the peer either way.
        auto text = loop.PeerFrame();
        // Must be an ASSERT, as the result is dereferenced on the next line. Frames come out in
        // the order they were sent, text before binary.
        ASSERT_TRUE(text);
        EXPECT_EQ(text->OpCode(), opText);
        auto bin = loop.PeerFrame();
        ASSERT_TRUE(bin);
        EXPECT_EQ(bin->OpCode(), opBinary);
        // The handler holds a raw pointer, so it is detached before the log is destroyed. The log
        // is gone before the file is read, which leaves nothing still writing to it.
        loop.Client->IOHandler()->SetIntercept(nullptr);
        log.reset();
        const std::vector<std::string> lines = Lines(path);
        if (c.UnMask) {
            // Two messages give exactly two lines; a raw line beside each decoded one would make
            // four. ASSERT guards the indexing that follows.
            ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
            EXPECT_TRUE(std::regex_match(lines[0], std::regex("Sent " + kStamp + R"(: \[text\] hello)")))
                << lines[0];
            EXPECT_TRUE(std::regex_match(lines[1], std::regex("Sent " + kStamp + R"(: \[binary\] bin)")))
                << lines[1];
        } else {
            ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
            for (const std::string& l : lines)
                EXPECT_TRUE(std::regex_match(l, std::regex("Sent " + kStamp + ": .+"))) << l;
            EXPECT_EQ(lines[0].find("[text]"), std::string::npos);
            // The raw frame: a masked text frame of five octets.
            EXPECT_EQ(lines[0].substr(lines[0].find(": ") + 2, 2), "\x81\x85");
        }
    }
}

// A real client connection logged by the client log: the raw handshake both ways, the decoded text of
// what was sent, the raw frame of what came back.
TEST_F(WSFrameLogTest, ClientLogOfARealConnection) {
    // Port 0 lets the system pick a port, which the script prints once it is listening, so the
    // test cannot connect too early. Compression and keepalive pings are off, so the echo is a
    // plain frame and no other frames get into the log. The final await never completes, which
    // keeps the server running.
    constexpr const char* kEcho = R"PY(
import asyncio, websockets
async def echo(ws):
    try:
        async for m in ws:
            await ws.send(m)
    except websockets.ConnectionClosed:
        pass
async def main():
    async with websockets.serve(echo, "127.0.0.1", 0, compression=None, ping_interval=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";
    TPythonPeer server(kEcho);
    const int port = std::stoi(server.ReadLine());
    const std::string path = Path("client.log");
    {
        // Declared before the client and the connection, so it is destroyed after both, and the
        // intercept pointer stays valid until they are gone.
        TOwned<TjovWSNetLogFileClient> log = ClientLog(path, true);
        TOwned<TNetTCPClient> tcp(New<TNetTCPClient>(nullptr));
        // Set before Connect, otherwise "Stat Connected." could not be the first line.
        tcp->SetIntercept(log.get());
        tcp->Connect("127.0.0.1", static_cast<uint16_t>(port));
        TOwned<TTestWSConnection> conn(New<TTestWSConnection>());
        conn->SetTCPConnection(tcp.get());
        testing::ClientUpgrade(conn.get(), "127.0.0.1:" + std::to_string(port), false);
        conn->WriteData("hello there");
        ASSERT_TRUE(ReadUntil(conn.get(), [&] { return !conn->Texts.empty(); }));
        EXPECT_EQ(conn->Texts[0], "hello there");
        // Disconnects while the log is still alive, so that "Stat Disconnected." is the last line
        // written.
        tcp->Disconnect();
    }
    const std::vector<std::string> lines = Lines(path);
    // A lower bound rather than an exact count; it also keeps front() and back() off an empty
    // vector.
    ASSERT_GE(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.front(), "Stat Connected.");
    EXPECT_EQ(lines.back(), "Stat Disconnected.");
    // Line breaks are logged as <EOL>, so the whole request is one line, and the closing
    // <EOL><EOL> is the blank line that ends the headers.
    EXPECT_EQ(Matching(lines, "Sent " + kStamp + ": GET / HTTP/1.1<EOL>Host: 127.0.0.1:\\d+<EOL>.*<EOL><EOL>")
                  .size(),
              1u)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(Matching(lines, "Recv " + kStamp + ": HTTP/1.1 101 Switching Protocols<EOL>.*").size(), 1u);
    EXPECT_EQ(Matching(lines, "Sent " + kStamp + R"(: \[text\] hello there)").size(), 1u);
    // No raw line for the frame that was sent; the echo arrives raw (an unmasked text frame).
    EXPECT_EQ(Matching(lines, "Sent " + kStamp + ": \x81.*").size(), 0u);
    // 0x0B is 11, the length of "hello there", with no mask bit because a server sent it. The
    // escape ends at the "h"; a text starting with a hex digit would be drawn into it and would
    // need a split literal.
    EXPECT_EQ(Matching(lines, "Recv " + kStamp + ": \x81\x0Bhello there").size(), 1u);
    EXPECT_EQ(Mode(path), 0600);
}

// A real server connection logged by the server log: every line prefixed by the peer, the raw octets
// received, a "<<-- " line with each decoded message, and no credential in the file.
TEST_F(WSFrameLogTest, ServerLogOfARealConnectionOnItsServerThread) {
    // The client prints its local port first, since the test needs it for the line prefix. The two
    // credential headers carry values that are searched for in the log afterwards. The explicit
    // close gives the log its "[close]" line.
    constexpr const char* kClient = R"PY(
import asyncio, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:%s/" % sys.argv[1], compression=None, ping_interval=None,
                                  extra_headers={"Authorization": "Bearer topsecret",
                                                 "Cookie": "sid=cookiesecret"}) as ws:
        print(ws.local_address[1], flush=True)
        await ws.send("hello server")
        print(await ws.recv(), flush=True)
        await ws.close()
asyncio.run(main())
)PY";
    const std::string path = Path("server.log");
    TOwned<TjovWSNetLogFileServer> log = MakeOwned<TjovWSNetLogFileServer>(nullptr);
    log->Filename = path;
    log->UnMaskFrames = true;
    TOwned<TNetCustomTCPServer> server(New<TNetCustomTCPServer>(nullptr));
    // The log is set on the server before it starts, so the connection is logged from its first
    // status line. Unlike the client log, it is not activated by the test.
    server->SetIntercept(log.get());
    TNetSocketHandle* binding = server->Bindings()->Add();
    binding->IP = "127.0.0.1";
    binding->Port = 0;
    server->OnExecute = [&](TNetContext* AContext) {
        TOwned<TTestWSConnection> conn(New<TTestWSConnection>());
        conn->SetTCPConnection(AContext->Connection());
        testing::ServerUpgrade(conn.get(), false);
        // Replies only if a text really came; on a timeout or an early disconnect there is no
        // Texts[0] to read.
        if (ReadUntil(conn.get(), [&] { return !conn->Texts.empty(); }))
            conn->WriteData("hi " + conn->Texts[0]);
        // Keeps reading after the reply so that the client's close frame is received and logged
        // before the socket is dropped.
        ReadUntil(conn.get(), [&] { return conn->Disconnected(); });
        AContext->Connection()->Disconnect(false);
    };
    server->SetActive(true);
    const int port = server->Bindings()->Items(0)->Port;
    std::string peer;
    {
        TPythonPeer client(kClient, {std::to_string(port)});
        // The prefix goes into regular expressions, so its dots are escaped. It ends with the
        // single space that separates it from the rest of the line.
        peer = "127\\.0\\.0\\.1:" + client.ReadLine() + " ";
        EXPECT_EQ(client.ReadLine(), "hi hello server");
        client.Wait();
    }
    // The handler runs on a server thread and may still be finishing when the client process has
    // exited, so the test waits for the last line to reach the file before it stops the server.
    ASSERT_TRUE(
        testing::WaitUntil([&] { return ReadFile(path).find("Stat Disconnected.") != std::string::npos; }));
    server->SetActive(false);
    const std::vector<std::string> lines = Lines(path);
    for (const std::string& l : lines)
        EXPECT_TRUE(std::regex_search(l, std::regex("^" + peer))) << l;
    EXPECT_EQ(Matching(lines, peer + "Stat Connected\\.").size(), 1u);
    EXPECT_EQ(Matching(lines, peer + "Stat Disconnected\\.").size(), 1u);
    EXPECT_EQ(Matching(lines, peer + "Recv " + kStamp + ": GET / HTTP/1.1<EOL>.*").size(), 1u);
    // The header name stays and only its value is replaced, so the line still shows that the
    // client sent the header.
    EXPECT_EQ(Matching(lines, peer + "Recv " + kStamp + ".*Authorization: \\[redacted\\]<EOL>.*").size(), 1u);
    EXPECT_EQ(Matching(lines, peer + "Recv " + kStamp + ".*Cookie: \\[redacted\\]<EOL>.*").size(), 1u);
    EXPECT_EQ(Matching(lines, peer + "Sent " + kStamp + ": HTTP/1.1 101 Switching Protocols<EOL>.*").size(),
              1u);
    // The masked frame raw, then its decoded text.
    EXPECT_EQ(Matching(lines, peer + "Recv " + kStamp + ": \x81\x8C.*").size(), 1u)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(Matching(lines, peer + "<<-- " + kStamp + R"(: \[text\] hello server)").size(), 1u);
    EXPECT_EQ(Matching(lines, peer + "<<-- " + kStamp + R"(: \[close\] .*)").size(), 1u);
    // What the server sends stays raw even with UnMaskFrames on: 0x0F is 15, the length of "hi
    // hello server".
    EXPECT_EQ(Matching(lines, peer + "Sent " + kStamp + ": \x81\x0Fhi hello server").size(), 1u);
    // Searches the whole file, so a value that slipped into any line, raw or decoded, would be
    // found.
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.find("topsecret"), std::string::npos);
    EXPECT_EQ(text.find("cookiesecret"), std::string::npos);
    EXPECT_EQ(Mode(path), 0600);
}

TEST(WSServerForward, TargetURLAndOptionsMadeOnFirstUse) {
    TOwned<TTestWSConnection> conn(New<TTestWSConnection>());
    TjovWSServerForwardHTTP* forward = conn->Forward_HTTP();
    // The same pointer on the second call shows that the object is made once and kept, so the URL
    // and document set on it are not lost.
    EXPECT_EQ(forward, conn->Forward_HTTP());
    forward->URL = "http://127.0.0.1:8080";
    forward->Document = "/api/x";
    // The target is the URL followed directly by the document; the slash between them comes from
    // the document.
    EXPECT_EQ(forward->GetForwardURL(), "http://127.0.0.1:8080/api/x");
    TjovTCPTLS_Options* tls = forward->TLSOptions();
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tls, forward->TLSOptions());
}

} // namespace jov
