// The codec against a real peer, python3-websockets, in both roles, with and without permessage-deflate:
// echo of text and binary at every size class, ping/pong both ways, and clean closes with code and reason
// in both directions. The upgrade itself is the tests' own minimal one.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "NetPythonPeer.h"
#include "WSTestSupport.h"
#include "jovNetContext.h"
#include "jovNetCustomTCPServer.h"

namespace jov {
namespace {

using testing::TPythonPeer;
using testing::TTestWSConnection;

// The edges of the frame length field: up to 125 fits the 7-bit length, 126 to 65535 takes the
// 16-bit form, and 65536 and more the 64-bit form. Keep the list ascending, because the
// client-role test stops at the first size above 65536.
const std::vector<size_t> kSizes = {0, 125, 126, 65535, 65536, 16u << 20};

// Echoes every message; "close-me" makes it close with 4003 "server bye". It prints its port, then one
// line per connection that ended: "closed <code> <reason>" (the code and reason of the close frame it got).
constexpr const char* kEchoServer = R"PY(
import asyncio, sys, websockets
from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory
deflate, bits, nct = sys.argv[1] == "1", int(sys.argv[2]), sys.argv[3] == "1"
async def echo(ws):
    try:
        async for m in ws:
            if m == "close-me":
                await ws.close(4003, "server bye")
                break
            await ws.send(m)
    except websockets.ConnectionClosed:
        pass
    print("closed", ws.close_code, ws.close_reason, flush=True)
async def main():
    ext = None
    if deflate:
        ext = [ServerPerMessageDeflateFactory(server_max_window_bits=bits, client_max_window_bits=bits,
                                              server_no_context_takeover=nct, client_no_context_takeover=nct)]
    async with websockets.serve(echo, "127.0.0.1", 0, extensions=ext, compression=None, max_size=None,
                                ping_interval=None, close_timeout=5) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

// Connects to ws://127.0.0.1:<port>/, sends a text and a binary message of each size and checks the echo,
// pings, asks the server to ping it, then closes with 4001 "bye"; a second connection asks the server to
// close. One line per step.
constexpr const char* kEchoClient = R"PY(
import asyncio, os, sys, websockets
port, deflate = sys.argv[1], sys.argv[2] == "1"
sizes = [int(s) for s in sys.argv[3].split(",")]
async def main():
    uri = "ws://127.0.0.1:%s/" % port
    comp = "deflate" if deflate else None
    async with websockets.connect(uri, compression=comp, max_size=None, ping_interval=None, close_timeout=5) as ws:
        print("extensions", ",".join(e.name for e in ws.extensions) or "none", flush=True)
        bad = []
        for size in sizes:
            data = os.urandom(size)
            await ws.send(data)
            if await ws.recv() != data: bad.append("binary %d" % size)
            text = ("\u00e9\u20ac" * (size // 5 + 1))[: size // 2] + "x"
            await ws.send(text)
            if await ws.recv() != text: bad.append("text %d" % size)
        print("echo", "ok" if not bad else " ".join(bad), flush=True)
        pong = await ws.ping(b"\xff\x00pp")
        await asyncio.wait_for(pong, 10)
        print("pong ok", flush=True)
        await ws.send("ping-me")
        print(await ws.recv(), flush=True)
        await ws.close(4001, "bye")
        print("closed", ws.close_code, flush=True)
    async with websockets.connect(uri, compression=comp, ping_interval=None, close_timeout=5) as ws:
        await ws.send("close-me")
        try:
            await ws.recv()
        except websockets.ConnectionClosed as e:
            print("server closed", e.rcvd.code if e.rcvd else None, flush=True)
asyncio.run(main())
)PY";

// Gives the comma-separated form that the Python client splits, "0,125,126,65535,65536,16777216"
// for kSizes. The separator goes in front of each number but the first, so there is no trailing
// comma for int() to fail on.
std::string Join(const std::vector<size_t>& ASizes) {
    std::string s;
    for (size_t v : ASizes)
        s += (s.empty() ? "" : ",") + std::to_string(v);
    return s;
}

// Reads until ADone holds or the connection ends; raised errors are collected.
bool ReadUntil(TjovWSConnection_Net* AConn, const std::function<bool()>& ADone,
               std::vector<std::string>& VErrors, int ATimeoutMS = 60000) {
    // A single deadline covers the whole call, however many messages pass during it. It is checked
    // between reads, so one long read can overrun it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMS);
    while (!ADone()) {
        // ADone is asked again here, so it can run twice in one pass; a condition with side
        // effects must allow for that.
        if (AConn->Disconnected() || !AConn->TCPConnection->Connected()) return ADone();
        if (std::chrono::steady_clock::now() > deadline) return false;
        try {
            if (AConn->GetInputSize() == 0) AConn->TCPConnection->IOHandler()->CheckForDataOnSource(50);
            AConn->ReadData(!AConn->Masked.load());
        } catch (const TjovWSException& e) {
            // Errors are kept rather than rethrown, so the caller can check them at the end or
            // print them with a failed assertion. The wait ends at the first one and reports
            // whether the condition holds by then.
            VErrors.push_back(e.Message());
            return ADone();
        } catch (const std::exception& e) {
            VErrors.push_back(e.what());
            return ADone();
        }
    }
    return true;
}

// Repeatable data that looks random: the index times a large odd constant, shifted right by 13,
// cut to its low octet and XORed with the seed. With seed 0, index 0 gives 0 and index 1 gives
// 187; with seed 1 they give 1 and 186.
TNetBytes Pattern(size_t ASize, int ASeed) {
    TNetBytes p(ASize);
    for (size_t i = 0; i < ASize; ++i)
        p[i] = static_cast<uint8_t>((i * 2654435761u) >> 13) ^ static_cast<uint8_t>(ASeed);
    return p;
}

struct TServerParam {
    bool Deflate;
    // Used as the window limit for both directions. The plain case passes a value too, but the
    // Python server reads it only when deflate is on.
    int Bits;
    bool NoContextTakeover;
    // Up to 16 MiB; the window-size runs stop at 64 KiB, which already passes every window.
    bool AllSizes = false;
};

class WSInteropClientRole : public ::testing::TestWithParam<TServerParam> {};

// The codec as the client of a python3-websockets echo server.
TEST_P(WSInteropClientRole, EchoPingAndCloseBothWays) {
    const TServerParam p = GetParam();
    // The arguments are positional and must stay in the order in which the script reads them:
    // deflate, window bits, no context takeover.
    TPythonPeer server(kEchoServer,
                       {p.Deflate ? "1" : "0", std::to_string(p.Bits), p.NoContextTakeover ? "1" : "0"});
    const int port = server.ReadPort();
    std::vector<std::string> errors;
    {
        TOwned<TNetTCPClient> tcp(New<TNetTCPClient>(nullptr));
        tcp->Connect("127.0.0.1", static_cast<uint16_t>(port));
        TOwned<TTestWSConnection> conn(New<TTestWSConnection>());
        conn->TCPConnection = tcp.get();
        // Incoming text is checked as UTF-8, so the multi-octet characters in the messages below
        // also exercise the validation.
        conn->ValidateUTF8 = true;
        testing::ClientUpgrade(conn.get(), "127.0.0.1:" + std::to_string(port), p.Deflate);
        // Without the expected negotiation the rest would test the wrong path, for instance plain
        // frames in a deflate run, and still pass. So the test stops here.
        ASSERT_EQ(conn->Extensions()->ExtensionNegotiated(), p.Deflate);
        if (p.Deflate) {
            // Confirms that the limit set on the Python side came through the handshake and is the
            // one in force here.
            EXPECT_EQ(conn->Extensions()->PerMessage_Deflate()->ServerMaxWindowBits(), p.Bits);
        }
        for (size_t size : kSizes) {
            if (size > 65536 && !p.AllSizes) break;
            // Repeated content, so that with context takeover the history is used.
            for (int round = 0; round < 2; ++round) {
                // The seeds 0 and 1 make the two rounds differ in every octet, so the first
                // round's echo cannot pass for the second one's.
                TNetBytes data = Pattern(size, round);
                TMemoryStream m;
                // An empty vector may have a null data pointer, so nothing is written for size 0.
                // The empty stream is still sent and must come back as an empty message.
                if (size) m.WriteBuffer(data.data(), static_cast<int64_t>(size));
                // The wait is for a higher count, not for certain content, because an empty or
                // repeated message could equal one that is already there.
                const size_t before = conn->Binaries.size();
                conn->WriteData(&m);
                ASSERT_TRUE(ReadUntil(
                    conn.get(), [&] { return conn->Binaries.size() > before; }, errors))
                    << size << " " << ::testing::PrintToString(errors);
                // EXPECT_TRUE on the comparison keeps a failure from printing up to 16 MiB of
                // data.
                EXPECT_TRUE(conn->Binaries.back() == data) << "binary " << size;
                // The repeated unit is 15 octets long and contains a two-octet and a three-octet
                // character. The values in kSizes leave remainders 0, 5, 6, 0, 1 and 1, which are
                // all character boundaries, so the cut splits no character.
                std::string text;
                while (text.size() < size)
                    text += "h\xC3\xA9llo w\xE2\x82\xACrld ";
                text.resize(size);
                while (!WSIsValidUTF8(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
                    text.back() = 'x';
                const size_t tbefore = conn->Texts.size();
                conn->WriteData(text);
                ASSERT_TRUE(ReadUntil(
                    conn.get(), [&] { return conn->Texts.size() > tbefore; }, errors))
                    << size;
                EXPECT_TRUE(conn->Texts.back() == text) << "text " << size;
            }
        }
        // A fragmented message: compressed once and cut when deflate is on.
        std::string big(100000, 'q');
        // Every seventh octet gets a changing letter: a, h, o, v, c and so on. The pattern repeats
        // only after 182 octets, so neighbouring pieces of 1000 differ and a swapped pair would
        // show.
        for (size_t i = 0; i < big.size(); i += 7)
            big[i] = static_cast<char>('a' + i % 26);
        const size_t tbefore = conn->Texts.size();
        conn->WriteData(big, 1000);
        ASSERT_TRUE(ReadUntil(
            conn.get(), [&] { return conn->Texts.size() > tbefore; }, errors));
        EXPECT_TRUE(conn->Texts.back() == big);
        // Ping, answered by the peer.
        conn->Ping(std::string("\xFF\x01", 2));
        ASSERT_TRUE(ReadUntil(
            conn.get(), [&] { return conn->Pong() == std::string("\xFF\x01", 2); }, errors));
        // The codec closes with a code.
        conn->Close(4004);
        // The owner then drops the socket; no second close frame goes out.
        conn->Disconnect();
        // The script prints the code and the reason with a space between them, so an empty reason
        // leaves a trailing space.
        EXPECT_EQ(server.ReadLine(), "closed 4004 ");
        EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    }
    {
        // The server closes with code and reason; the codec answers and keeps both.
        TOwned<TNetTCPClient> tcp(New<TNetTCPClient>(nullptr));
        tcp->Connect("127.0.0.1", static_cast<uint16_t>(port));
        TOwned<TTestWSConnection> conn(New<TTestWSConnection>());
        conn->TCPConnection = tcp.get();
        testing::ClientUpgrade(conn.get(), "127.0.0.1:" + std::to_string(port), p.Deflate);
        conn->WriteData("close-me");
        // The result is not needed: if the close did not arrive, the code and reason checks below
        // fail.
        ReadUntil(
            conn.get(), [&] { return conn->Disconnected(); }, errors);
        EXPECT_EQ(conn->CloseCode.load(), 4003);
        EXPECT_EQ(conn->CloseReason(), "server bye");
        // The script reports the close frame it received, so 1000 with no reason is the codec's
        // answer to 4003. The first connection's line has already been read, so this one belongs
        // to the second.
        EXPECT_EQ(server.ReadLine(), "closed 1000 ");
        EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, WSInteropClientRole,
    ::testing::Values(TServerParam{false, 15, false, true}, TServerParam{true, 15, false, true},
                      TServerParam{true, 15, true, true}, TServerParam{true, 9, false, false},
                      TServerParam{true, 10, true, false}, TServerParam{true, 11, false, false},
                      TServerParam{true, 12, false, false}, TServerParam{true, 13, true, false},
                      TServerParam{true, 14, false, false}),
    [](const ::testing::TestParamInfo<TServerParam>& AInfo) {
        // Test names must be unique within the suite and made of letters, digits and underscores.
        // The result is for instance "Plain15Takeover" or "Deflate10NoTakeover". AllSizes is not
        // part of the name, so two entries must not differ in that field alone.
        const TServerParam& p = AInfo.param;
        return std::string(p.Deflate ? "Deflate" : "Plain") + std::to_string(p.Bits) +
               (p.NoContextTakeover ? "NoTakeover" : "Takeover");
    });

class WSInteropServerRole : public ::testing::TestWithParam<bool> {};

// The codec as the server of a python3-websockets client, on the socket layer's TCP server.
TEST_P(WSInteropServerRole, EchoPingAndCloseBothWays) {
    const bool deflate = GetParam();
    TOwned<TNetCustomTCPServer> server(New<TNetCustomTCPServer>(nullptr));
    TNetSocketHandle* binding = server->Bindings()->Add();
    binding->IP = "127.0.0.1";
    binding->Port = 0;
    // Guards the log, which is filled from server threads, one handler call per connection. Both
    // objects are captured by reference and must outlive the running server.
    std::mutex lock;
    std::vector<std::string> log;
    auto note = [&](const std::string& s) {
        std::lock_guard<std::mutex> g(lock);
        log.push_back(s);
    };
    server->OnExecute = [&](TNetContext* AContext) {
        TOwned<TTestWSConnection> conn(New<TTestWSConnection>());
        conn->TCPConnection = AContext->Connection();
        conn->ValidateUTF8 = true;
        testing::ServerUpgrade(conn.get(), deflate);
        note(std::string("extensions ") + (conn->Extensions()->ExtensionNegotiated() ? "on" : "off"));
        // Local to the handler, so each connection starts with both flags clear.
        bool pingAsked = false;
        bool pongSeen = false;
        // Two texts are commands and get no echo: "ping-me" sends a ping and "close-me" closes
        // with 4002. Any other text goes back unchanged.
        conn->OnMessage = [&](TjovWSConnection* C, const std::string& AText) {
            if (AText == "ping-me") {
                C->Ping("sp");
                pingAsked = true;
            } else if (AText == "close-me") {
                C->Close(4002);
            } else {
                C->WriteData(AText);
            }
        };
        conn->OnBinary = [](TjovWSConnection* C, TMemoryStream* AData) { C->WriteData(AData); };
        std::vector<std::string> errors;
        // The default limit of 60 seconds applies to the whole conversation of the connection,
        // including the echo of the 16 MiB messages.
        ReadUntil(
            conn.get(),
            [&] {
                // The condition also does work: on each pass it looks for the pong and then tells
                // the client. pongSeen makes that happen once, since Pong() would still return
                // "sp" on later passes.
                if (pingAsked && !pongSeen && conn->Pong() == "sp") {
                    pongSeen = true;
                    conn->WriteData("pong seen");
                }
                return conn->Disconnected();
            },
            errors);
        note("close " + std::to_string(conn->CloseCode.load()) + " " + conn->CloseReason());
        // An error becomes a line of its own, so any error makes the log differ from the expected
        // one and fails the test.
        for (auto& e : errors)
            note("error " + e);
        AContext->Connection()->Disconnect(false);
    };
    server->SetActive(true);
    // The binding asked for port 0, so the real port is known only after the server has started.
    const int port = server->Bindings()->Items(0)->Port;
    {
        TPythonPeer client(kEchoClient, {std::to_string(port), deflate ? "1" : "0", Join(kSizes)});
        EXPECT_EQ(client.ReadLine(60000), deflate ? "extensions permessage-deflate" : "extensions none");
        // The script prints one line for all sizes together, hence the longer limit. On a mismatch
        // the line lists the failed sizes instead of "ok".
        EXPECT_EQ(client.ReadLine(120000), "echo ok");
        EXPECT_EQ(client.ReadLine(), "pong ok");
        EXPECT_EQ(client.ReadLine(), "pong seen");
        // The client closed with 4001 and prints the code it got back, so 1000 is the codec's
        // answer.
        EXPECT_EQ(client.ReadLine(), "closed 1000");
        EXPECT_EQ(client.ReadLine(), "server closed 4002");
        client.Wait();
    }
    // The comparison below reads the log without the lock, so it relies on the handlers having
    // ended once the server is stopped.
    server->SetActive(false);
    // Two connections, two lines each, in order. In the first the client closed, so its code and
    // reason are recorded. In the second this side closed with 4002, and CloseCode is expected to
    // stay 0 with an empty reason, which leaves the trailing space.
    std::vector<std::string> expected = {std::string("extensions ") + (deflate ? "on" : "off"),
                                         "close 4001 bye",
                                         std::string("extensions ") + (deflate ? "on" : "off"), "close 0 "};
    EXPECT_EQ(log, expected);
}

INSTANTIATE_TEST_SUITE_P(Peers, WSInteropServerRole, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& AInfo) {
                             return std::string(AInfo.param ? "Deflate" : "Plain");
                         });

} // namespace
} // namespace jov
