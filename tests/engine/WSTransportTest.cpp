// A connection on its other transports: draft-76 frames, raw TCP messages with their delimiter modes,
// Server-Sent Events (also against curl), WebSocket over HTTP/2 (refused), the handshake keys, the plain
// HTTP replies and the address getters. The codec runs over a real loopback socket whose other end the
// test holds raw.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "WSTestSupport.h"
#include "jovNetContext.h"
#include "jovNetCustomTCPServer.h"
#include "jovNetHashMessageDigest.h"
#include "jovNetHashSHA.h"
#include "jovWebSocket_Helpers.h"

namespace jov {
namespace {

using testing::Bytes;
using testing::TPythonPeer;
using testing::TWSLoopback;

// The counterpart of Bytes: it builds the string from iterators, so zero octets and octets above
// 0x7F survive and the comparisons stay exact.
std::string Text(const TNetBytes& ABytes) {
    return std::string(ABytes.begin(), ABytes.end());
}

// Exactly ACount octets from the raw end, as text; what arrived when it times out.
std::string PeerReadText(TWSLoopback& ALoop, size_t ACount, int ATimeoutMS = 5000) {
    // A short read returns the fixed timeout text and drops the octets that did arrive; this also
    // happens when the codec's side closes the socket. Ask for the exact size, because any surplus
    // stays in the socket for the next read.
    std::string out(ACount, '\0');
    if (!ALoop.PeerRead(reinterpret_cast<uint8_t*>(out.data()), ACount, ATimeoutMS)) return "<timeout>";
    return out;
}

// Nothing more arrives on the raw end within a short wait.
bool PeerQuiet(TWSLoopback& ALoop) {
    // An octet that does arrive is consumed by this check. A closed socket also counts as quiet,
    // and a successful check costs the full 200 ms unless the socket has ended.
    uint8_t b;
    return !ALoop.PeerRead(&b, 1, 200);
}

// The constructor sets up an RFC 6455 server that writes unmasked frames; the wanted transport
// then replaces that before any octet flows. Passes therefore run ReadData in the server role on
// every transport.
std::unique_ptr<TWSLoopback> Loop(TwsTransport ATransport) {
    auto loop = std::make_unique<TWSLoopback>(true);
    loop->Conn->SetTransport(ATransport);
    return loop;
}

// Compared octet for octet, and its size also tells the readers below how much to take off the
// wire, so a changed header must be changed here too.
const std::string kSSEHead = "HTTP/1.1 200 OK\r\n"
                             "Content-Type: text/event-stream\r\n"
                             "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
                             "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
                             "Pragma: no-cache\r\n"
                             "Connection: close\r\n"
                             "\r\n";

} // namespace

// ---- handshake keys and opcode names ----

TEST(WSHandshakeKeys, AcceptValueOfTheProtocolSample) {
    // A literal pair, so this check does not lean on the library's streamed hash as the next test
    // does.
    EXPECT_EQ(TjovWSHandshake::GetWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The accept value is hashed in place: keys of every length up to a few blocks (the padding falls into
// one block or spills into a second at different lengths) give what the streamed hash gives, and the
// in-place digest matches the published SHA-1 samples.
TEST(WSHandshakeKeys, AcceptValueOfAnyKeyIsTheStreamedHashOfIt) {
    // The suffix adds 36 octets to each key. SHA-1 padding needs at least 9 octets of a 64-octet
    // block, so a key of 19 (55 in all) still fits one block and a key of 20 (56) spills into a
    // second. Length 200 gives 236 octets, which is four blocks.
    const std::string guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    for (size_t length = 0; length <= 200; ++length) {
        std::string key;
        // The characters run from '!' to 'z', so there are no blanks or control characters. The
        // length shifts the starting character, so a shorter key is not simply the start of the
        // next one.
        for (size_t i = 0; i < length; ++i)
            key.push_back(static_cast<char>('!' + (i * 7 + length) % 90));
        TOwned<TNetHashSHA1> sha = MakeOwned<TNetHashSHA1>();
        EXPECT_EQ(TjovWSHandshake::GetWebSocketAccept(key), HexToBase64(sha->HashStringAsHex(key + guid)))
            << "key length " << length;
    }
    // The lengths are chosen for the padding: 0 and 3 octets fit one block, 56 is the first length
    // that needs a second, and 1000 is fifteen full blocks plus 40 octets.
    const struct {
        std::string Text, Hex;
    } kSamples[] = {
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {std::string(1000, 'a'), "291E9A6C66994949B57BA5E650361E98FC36B1BA"},
    };
    for (const auto& sample : kSamples) {
        const std::array<uint8_t, 20> digest =
            TNetHashSHA1::HashBytes(sample.Text.data(), sample.Text.size());
        std::string hex;
        for (uint8_t b : digest) {
            static const char kDigits[] = "0123456789ABCDEF";
            // High half first and in capitals, because the samples are compared as text: the octet
            // 0xDA becomes "DA".
            hex.push_back(kDigits[b >> 4]);
            hex.push_back(kDigits[b & 15]);
        }
        EXPECT_EQ(hex, sample.Hex) << sample.Text.size() << " octets";
    }
}

TEST(WSHandshakeKeys, Draft76ChallengeAnswer) {
    // The sample handshake of draft 76: key 3 is "^n:ds[4U".
    const TNetBytes answer =
        TjovWSHandshake::GetHixie76Response("4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", "5E6E3A64735B3455");
    // Key 1 holds the digits 4146546015 and five spaces, giving 829309203; key 2 holds 1299853100
    // and five spaces, giving 259970620. The answer is the MD5 of both quotients as four octets
    // each, followed by the eight octets of key 3.
    EXPECT_EQ(Text(answer), "8jKS'y:G*Co,Wxa-");

    uint32_t number = 0;
    uint32_t spaces = 0;
    // Letters and punctuation are skipped, wherever they stand between the digits; digits build
    // the number and blanks are counted apart.
    TjovWSHandshake::ParseHixie76Key("1x2 3;4", number, spaces);
    EXPECT_EQ(number, 1234u);
    EXPECT_EQ(spaces, 1u);
    // Digits past 32 bits wrap instead of being refused.
    TjovWSHandshake::ParseHixie76Key("4294967296 ", number, spaces);
    // 4294967296 is 2 to the 32nd, so it wraps to 0. The same variables are passed again, so the
    // result also depends on the call starting afresh instead of carrying on from 1234.
    EXPECT_EQ(number, 0u);

    // The quotients go in as eight hexadecimal digits with leading zeros: 1234 -> 000004D2.
    TNetHashMessageDigest5 md5;
    // "12 34" has one space, so 1234 is divided by 1; "7 " gives 7 the same way. The expected
    // input is the two quotients followed by key 3, 16 octets in all.
    EXPECT_EQ(TjovWSHandshake::GetHixie76Response("12 34", "7 ", "0011223344556677"),
              md5.HashBytes(HexToBytes("000004D2000000070011223344556677")));

    // Neither key has a space, so there is nothing to divide by and the call must raise. The
    // second key, "1 2", is well formed (12 divided by 1), so the error can come only from the
    // first.
    for (const char* key : {"1234", ""}) {
        try {
            TjovWSHandshake::GetHixie76Response(key, "1 2", "0000000000000000");
            ADD_FAILURE() << "no exception for " << key;
        } catch (const TjovWSException& e) {
            EXPECT_EQ(e.Message(), "Error decoding sec-webSocket-key.");
        }
    }
}

// The cast value 3 is reserved in RFC 6455; it checks that a value without a name falls back to
// "none" like opNone.
TEST(WSHandshakeKeys, OpcodeNames) {
    const std::pair<TOpcode, const char*> cases[] = {
        {opContinuation, "continuation"},
        {opText, "text"},
        {opBinary, "binary"},
        {opClose, "close"},
        {opPing, "ping"},
        {opPong, "pong"},
        {opNone, "none"},
        {static_cast<TOpcode>(3), "none"},
    };
    for (const auto& [op, name] : cases)
        EXPECT_EQ(GetOpcodeName(op), name);
}

// ---- draft 76 ----

TEST(WSTransportHixie76, ReaderSurvivesAnySplitAndAnswersTheClosingHandshake) {
    // Octets outside a frame and an 0xFF followed by anything but 0x00 are ignored.
    const std::string input = std::string("\x00hello\xFF", 7) + "A" + std::string("\x00w\xC3\xA9rld\xFF", 8) +
                              std::string("\xFF\x41", 2) + std::string("\x00\xFF", 2);
    // Piece 0 sends all 20 octets at once. Size 1 puts every octet in its own pass, so the
    // two-octet \xC3\xA9 and the 0xFF with its following octet are cut apart; 2 and 5 put the cuts
    // elsewhere.
    for (size_t piece : {size_t(0), size_t(1), size_t(2), size_t(5)}) {
        SCOPED_TRACE(piece);
        auto loop = Loop(trpHixie76);
        loop->Feed(Bytes(input), piece);
        // The last entry is the frame made of 0x00 and 0xFF alone: an empty frame is delivered as
        // an empty text, not skipped.
        EXPECT_EQ(loop->Conn->Texts, (std::vector<std::string>{"hello", "w\xC3\xA9rld", ""}))
            << ::testing::PrintToString(loop->Conn->Events);
        EXPECT_TRUE(loop->Errors.empty());
        // Ignored octets count as received too: all 20 are counted although the delivered texts
        // hold only 11.
        EXPECT_EQ(loop->Conn->RecBytes.load(), static_cast<int64_t>(input.size()));
        // The closing handshake, split between its two octets, is answered at once.
        loop->Feed(TNetBytes{0xFF, 0x00}, 1);
        // A lone 0xFF outside a frame decides nothing; the reader has to remember it across
        // passes, since only the next octet tells a closing handshake from noise.
        EXPECT_EQ(PeerReadText(*loop, 2), std::string("\xFF\x00", 2));
    }
}

TEST(WSTransportHixie76, LargeFramesAndManySmallOnes) {
    auto loop = Loop(trpHixie76);
    const std::string big(1 << 20, 'b');
    // With its two framing octets the big frame is 1048578 octets long, so pieces of 4096 spread
    // it over 257 sends and its last piece already carries the first small frames.
    std::string input = std::string(1, '\0') + big + "\xFF";
    for (int i = 0; i < 2000; ++i)
        input += std::string(1, '\0') + std::to_string(i) + "\xFF";
    loop->Feed(Bytes(input), 4096);
    ASSERT_EQ(loop->Conn->Texts.size(), 2001u);
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of a megabyte each.
    EXPECT_TRUE(loop->Conn->Texts[0] == big);
    EXPECT_EQ(loop->Conn->Texts[2000], "1999");
}

TEST(WSTransportHixie76, AFrameOverTheSizeLimitEndsTheConnection) {
    // The frame has no end mark, so the limit must act on what has been collected so far. Two
    // pieces of 512 already exceed 1000; Feed then stops sending because the connection is gone,
    // which is why exactly one error is recorded.
    auto loop = Loop(trpHixie76);
    loop->Conn->MaxMessageSize = 1000;
    loop->Feed(Bytes(std::string(1, '\0') + std::string(5000, 'x')), 512);
    EXPECT_TRUE(loop->Conn->Disconnected());
    EXPECT_EQ(loop->Errors, (std::vector<std::string>{"Message too big"}));
    EXPECT_TRUE(loop->Conn->Texts.empty());
}

TEST(WSTransportHixie76, WriterFramesTextAndSendsNoBinary) {
    auto loop = Loop(trpHixie76);
    TMemoryStream binary;
    binary.WriteBuffer("zz", 2);
    // Written before the text on purpose: the first five octets read below are the text frame,
    // which shows that the stream left nothing on the wire.
    loop->Conn->WriteData(&binary);
    loop->Conn->WriteData("h\xC3\xA9");
    EXPECT_EQ(PeerReadText(*loop, 5), std::string("\x00h\xC3\xA9\xFF", 5));
    loop->Conn->WriteHixie76Frame("", opClose);
    // Draft 76 has no ping frame here, so this call must write nothing; the quiet check at the end
    // covers it.
    loop->Conn->WriteHixie76Frame("nothing", opPing);
    EXPECT_EQ(PeerReadText(*loop, 2), std::string("\xFF\x00", 2));
    EXPECT_TRUE(PeerQuiet(*loop));
}

// ---- raw TCP ----

struct TTCPCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters and digits.
    const char* Name;
    TtcpEOFScanBuffer Scan;
    // Each character is added as one delimiter octet, in order; together they form one sequence,
    // so "\r\n" matches only as a pair. An empty string adds none.
    std::string Delimiter;
    // Each piece is sent whole and read before the next is sent, so a piece stands for one read of
    // the codec.
    std::vector<std::string> Pieces;
    // Delimiters stay part of the message, and a rest that is not yet ended must not appear here.
    std::vector<std::string> Messages;
};

class WSTransportTCP : public ::testing::TestWithParam<TTCPCase> {};

TEST_P(WSTransportTCP, MessagesAreCutAsTheScanModeSays) {
    const TTCPCase& c = GetParam();
    auto loop = Loop(trpTCP);
    loop->Conn->TCPEndOfFrameScanBuffer = c.Scan;
    for (char d : c.Delimiter)
        loop->Conn->AddTCPEndOfFrame(static_cast<uint8_t>(d));
    for (const std::string& piece : c.Pieces)
        loop->Feed(Bytes(piece));
    std::vector<std::string> got;
    // On raw TCP the messages come through the binary event even when they hold text, so they are
    // turned back into strings for the comparison.
    for (const TNetBytes& b : loop->Conn->Binaries)
        got.push_back(Text(b));
    EXPECT_EQ(got, c.Messages);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(loop->Errors.empty()) << loop->Errors.front();
}

// With all bytes scanned, "AB|CD|E" gives two messages and holds E back until "F|G" completes it
// as "EF|", after which G waits. With only the latest bytes scanned, the inner delimiter of "A|B"
// is passed over and the message ends when a read ends with one: "A|BC|".
INSTANTIATE_TEST_SUITE_P(
    Table, WSTransportTCP,
    ::testing::Values(
        TTCPCase{"AllBytesKeepsTheRest", eofScanAllBytes, "|", {"AB|CD|E"}, {"AB|", "CD|"}},
        TTCPCase{
            "AllBytesRestJoinsTheNextRead", eofScanAllBytes, "|", {"AB|CD|E", "F|G"}, {"AB|", "CD|", "EF|"}},
        TTCPCase{"AllBytesDelimiterSplitAcrossReads",
                 eofScanAllBytes,
                 "\r\n",
                 {"ab\r", "\ncd\r\n"},
                 {"ab\r\n", "cd\r\n"}},
        TTCPCase{"LatestBytesCollectsUntilAReadEndsWithIt", eofScanLatestBytes, "|", {"AB", "C|"}, {"ABC|"}},
        TTCPCase{"LatestBytesLooksAtTheEndOnly", eofScanLatestBytes, "|", {"A|B", "C|"}, {"A|BC|"}},
        TTCPCase{"NoScanEveryReadIsAMessage", eofScanNone, "|", {"AB", "C|D"}, {"AB", "C|D"}},
        // No delimiter: every read is a message in either scan mode, never an endless search.
        TTCPCase{"AllBytesWithoutDelimiter", eofScanAllBytes, "", {"xy", "z"}, {"xy", "z"}},
        TTCPCase{"LatestBytesWithoutDelimiter", eofScanLatestBytes, "", {"xy", "z"}, {"xy", "z"}}),
    [](const ::testing::TestParamInfo<TTCPCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST(WSTransportTCPReader, ThousandsOfMessagesInAnyCutArriveInOrder) {
    auto loop = Loop(trpTCP);
    loop->Conn->TCPEndOfFrameScanBuffer = eofScanAllBytes;
    // The two calls build one delimiter of two octets, and a cut between them must not lose the
    // match.
    loop->Conn->AddTCPEndOfFrame('\r');
    loop->Conn->AddTCPEndOfFrame('\n');
    std::vector<std::string> sent;
    std::string input;
    for (int i = 0; i < 5000; ++i) {
        // Lengths run from 3 octets ("0\r\n") to just over 100, so a piece of 1013 holds several
        // messages and usually ends inside one. The running number makes a lost, doubled or
        // swapped message show.
        sent.push_back(std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)) +
                       std::to_string(i) + "\r\n");
        input += sent.back();
    }
    loop->Feed(Bytes(input), 1013);
    // Must stop the test on a mismatch, because the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(loop->Conn->Binaries.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(Text(loop->Conn->Binaries[i]), sent[i]) << i;
}

TEST(WSTransportTCPReader, AMessageOverTheSizeLimitEndsTheConnection) {
    // No delimiter ever arrives, so both modes keep collecting. The second piece of 500 reaches
    // the limit of 1000 exactly and the third is past it, well before all 3000 octets are sent.
    for (TtcpEOFScanBuffer scan : {eofScanLatestBytes, eofScanAllBytes}) {
        SCOPED_TRACE(scan);
        auto loop = Loop(trpTCP);
        loop->Conn->TCPEndOfFrameScanBuffer = scan;
        loop->Conn->AddTCPEndOfFrame('|');
        loop->Conn->MaxMessageSize = 1000;
        loop->Feed(Bytes(std::string(3000, 'x')), 500);
        EXPECT_TRUE(loop->Conn->Disconnected());
        EXPECT_EQ(loop->Errors, (std::vector<std::string>{"Message too big"}));
    }
}

TEST(WSTransportTCPWriter, TextStreamAndPingGoOutAsTheyAre) {
    auto loop = Loop(trpTCP);
    // The fragment size and the streaming mode leave no trace: raw TCP has no frames to split, so
    // the three octets leave in one run.
    loop->Conn->WriteData("h\xC3\xA9", 1, stmFirst);
    TMemoryStream stream;
    stream.WriteBuffer("\x00\x01\x02", 3);
    // The whole stream, whatever its position.
    stream.SetPosition(2);
    loop->Conn->WriteData(&stream);
    loop->Conn->Ping("pp");
    // Three octets of text, three of the stream and two of the ping follow each other with nothing
    // in between, and the send counter agrees with these 8.
    EXPECT_EQ(PeerReadText(*loop, 8), std::string("h\xC3\xA9\x00\x01\x02pp", 8));
    EXPECT_EQ(loop->Conn->SendBytes.load(), 8);
}

// Two connections read by one thread, their input cut at different places and fed in turns: each reader
// keeps its own place.
TEST(WSTransportReaders, TwoConnectionsOnOneThreadKeepTheirOwnState) {
    for (TwsTransport transport : {trpHixie76, trpTCP}) {
        SCOPED_TRACE(transport);
        std::unique_ptr<TWSLoopback> loops[2] = {Loop(transport), Loop(transport)};
        std::string inputs[2];
        std::vector<std::string> expected[2];
        for (int k = 0; k < 2; ++k) {
            loops[k]->Conn->TCPEndOfFrameScanBuffer = eofScanAllBytes;
            // 0xFF ends a message on both transports, so one loop can build both inputs. Draft 76
            // strips its framing from the delivered text, while raw TCP keeps the delimiter as the
            // message's last octet.
            loops[k]->Conn->AddTCPEndOfFrame(0xFF);
            for (int i = 0; i < 300; ++i) {
                // The letter tells the connections apart and the offset of 13 gives them different
                // lengths: for i = 0 the first gets "a0", the second fourteen times 'b' and then
                // "0". State leaking from one reader to the other would mix the letters or the
                // order.
                const std::string text =
                    std::string(static_cast<size_t>(1 + (i * 7 + k * 13) % 300), static_cast<char>('a' + k)) +
                    std::to_string(i);
                inputs[k] += (transport == trpHixie76 ? std::string(1, '\0') : std::string()) + text + "\xFF";
                expected[k].push_back(transport == trpHixie76 ? text : text + "\xFF");
            }
        }
        // Different piece sizes let the cuts of the two inputs drift against each other, so one
        // reader is often in mid-message when the other takes over.
        const size_t pieces[2] = {97, 131};
        size_t pos[2] = {0, 0};
        while (pos[0] < inputs[0].size() || pos[1] < inputs[1].size()) {
            for (int k = 0; k < 2; ++k) {
                if (pos[k] >= inputs[k].size()) continue;
                const std::string piece = inputs[k].substr(pos[k], pieces[k]);
                // The three steps are done by hand because Feed would run one connection to its
                // end before the other had its turn.
                loops[k]->PeerSend(Bytes(piece));
                loops[k]->WaitInput(static_cast<int64_t>(piece.size()));
                loops[k]->Pass();
                pos[k] += piece.size();
            }
        }
        for (int k = 0; k < 2; ++k) {
            // Draft 76 fills the texts and raw TCP the binaries, so joining the two lists serves
            // both transports without disturbing the order.
            std::vector<std::string> got = loops[k]->Conn->Texts;
            for (const TNetBytes& b : loops[k]->Conn->Binaries)
                got.push_back(Text(b));
            EXPECT_EQ(got, expected[k]);
            EXPECT_TRUE(loops[k]->Errors.empty());
        }
    }
}

// ---- Server-Sent Events ----

TEST(WSTransportSSE, HeadOnceAndOneEventPerWrite) {
    auto loop = Loop(trpSSE);
    struct TCase {
        std::string Text;
        std::string Wire;
    };
    // The cases share one connection, so their order matters: the HTTP head goes out with the
    // first write and must not come again. A text that starts with a field name is passed on
    // without the data prefix, whatever its case, as "ID:7" shows. LF, CR and CRLF each count as
    // one line break.
    const TCase cases[] = {
        {"hello", kSSEHead + "data: hello\r\n\r\n"},
        {"event: update", "event: update\r\n\r\n"},
        {"ID:7", "ID:7\r\n\r\n"},
        {"retry: 10", "retry: 10\r\n\r\n"},
        // A relayed text cannot add fields: every further line is a data line of its own.
        {"a\nevent: evil\r\nid: 9\rb", "data: a\r\ndata: event: evil\r\ndata: id: 9\r\ndata: b\r\n\r\n"},
        {"data: x\nretry: 1", "data: x\r\ndata: retry: 1\r\n\r\n"},
        {"", "data: \r\n\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        loop->Conn->WriteData(c.Text);
        // Exactly the expected size is taken, so a surplus octet would shift and fail the next
        // case.
        EXPECT_EQ(PeerReadText(*loop, c.Wire.size()), c.Wire);
    }
    loop->Conn->Ping("p\nq");
    const std::string ping = "event: Ping\r\ndata: p\r\ndata: q\r\n\r\n";
    EXPECT_EQ(PeerReadText(*loop, ping.size()), ping);
    TMemoryStream binary;
    binary.WriteBuffer("b", 1);
    // An event stream is text, so a binary write is refused before anything leaves; the quiet
    // check confirms it.
    EXPECT_THROW(loop->Conn->WriteData(&binary), TjovWSException);
    EXPECT_TRUE(PeerQuiet(*loop));
}

// curl reads the stream; each event is written only after curl printed the one before, so each must
// arrive as soon as it is written.
TEST(WSTransportSSE, CurlReceivesEachEventAsTheServerThreadWritesIt) {
    // The option -N stops curl from holding output back and -i prints the reply's head too. Each
    // line gets the prefix "L ", so no received line can be taken for the closing "end" line.
    constexpr const char* kCurl = R"PY(
import subprocess, sys
p = subprocess.Popen(["curl", "-sS", "-N", "-i", "--max-time", "60", sys.argv[1]], stdout=subprocess.PIPE)
for line in p.stdout:
    print("L " + line.decode("utf-8").rstrip("\r\n"), flush=True)
print("end", p.wait(), flush=True)
)PY";
    TOwned<TNetCustomTCPServer> server(New<TNetCustomTCPServer>(nullptr));
    TNetSocketHandle* binding = server->Bindings()->Add();
    binding->IP = "127.0.0.1";
    // Port 0 lets the system choose a free port; the real one is read back from the binding once
    // the server is active.
    binding->Port = 0;
    std::mutex lock;
    std::condition_variable cv;
    // The number of the last event that curl printed, -1 before the first. It is guarded by the
    // lock, because the test thread sets it and the server thread waits on it.
    int seen = -1;
    constexpr int kEvents = 5;
    std::atomic<int> written{0};
    server->OnExecute = [&](TNetContext* AContext) {
        TOwned<testing::TTestWSConnection> conn(New<testing::TTestWSConnection>());
        conn->SetTCPConnection(AContext->Connection());
        // The request is read off the connection first; the codec only writes here.
        testing::ReadHead(AContext->Connection()->IOHandler());
        conn->SetTransport(trpSSE);
        conn->Enabled = true;
        for (int i = 0; i < kEvents; ++i) {
            // Counted before the write: curl may print the event before this thread runs again.
            written = i + 1;
            conn->WriteData("event " + std::to_string(i) + (i == 2 ? "\nsecond line" : ""));
            std::unique_lock<std::mutex> g(lock);
            // Waiting for at least i makes a notification sent before the wait harmless. After 20
            // seconds the loop ends, so a stuck peer fails the test instead of hanging the server
            // thread.
            if (!cv.wait_for(g, std::chrono::seconds(20), [&] { return seen >= i; })) break;
        }
        // The reply announces no length, so closing the connection is what ends the stream for
        // curl.
        AContext->Connection()->Disconnect(false);
    };
    server->SetActive(true);
    const int port = server->Bindings()->Items(0)->Port;
    std::vector<std::string> lines;
    {
        TPythonPeer curl(kCurl, {"http://127.0.0.1:" + std::to_string(port) + "/events"});
        // The counter moves only on an event's first line; head lines, blank lines and "second
        // line" are collected without being counted.
        for (int i = 0; i < kEvents;) {
            const std::string line = curl.ReadLine();
            lines.push_back(line);
            if (line.rfind("L data: event ", 0) == 0) {
                // Not a line of a later event: the server waits for this one before writing the next.
                EXPECT_EQ(written.load(), i + 1);
                std::lock_guard<std::mutex> g(lock);
                // Stores the number of the event just seen and then moves on; this releases the
                // server thread to write the next one.
                seen = i++;
                cv.notify_all();
            }
        }
        for (std::string line; (line = curl.ReadLine()).rfind("end", 0) != 0;)
            lines.push_back(line);
    }
    server->SetActive(false);
    const std::vector<std::string> expected = {
        "L HTTP/1.1 200 OK",
        "L Content-Type: text/event-stream",
        "L Cache-Control: no-cache, no-store, max-age=0, must-revalidate",
        "L Expires: Fri, 01 Jan 1990 00:00:00 GMT",
        "L Pragma: no-cache",
        "L Connection: close",
        "L ",
        "L data: event 0",
        "L ",
        "L data: event 1",
        "L ",
        "L data: event 2",
        "L data: second line",
        "L ",
        "L data: event 3",
        "L ",
        "L data: event 4",
        "L "};
    EXPECT_EQ(lines, expected);
}

// Several threads write to one connection: every event leaves whole, none cut into by another.
TEST(WSTransportSSE, ConcurrentWritersShareTheWriteBufferUnderTheLock) {
    auto loop = Loop(trpSSE);
    constexpr int kThreads = 3;
    constexpr int kEvents = 200;
    constexpr size_t kSize = 20000;
    std::string wire;
    // The wire carries 600 events of 20010 octets, about 12 MB. It has to be drained while the
    // writers run, since they would block once the socket buffers are full.
    std::thread reader([&] {
        const size_t total = kSSEHead.size() + kThreads * kEvents * (6 + kSize + 4);
        wire = PeerReadText(*loop, total, 60000);
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            const std::string text(kSize, static_cast<char>('a' + t));
            for (int i = 0; i < kEvents; ++i)
                loop->Conn->WriteData(text);
        });
    for (std::thread& w : writers)
        w.join();
    reader.join();
    // Which thread writes first is open, but the head must come once and before every event.
    ASSERT_EQ(wire.rfind(kSSEHead, 0), 0u) << wire.substr(0, 200);
    int counts[kThreads] = {};
    size_t pos = kSSEHead.size();
    while (pos < wire.size()) {
        ASSERT_EQ(wire.compare(pos, 6, "data: "), 0) << pos;
        const char letter = wire[pos + 6];
        ASSERT_TRUE(letter >= 'a' && letter < 'a' + kThreads) << pos;
        // The letter names the writer, so a single octet from another thread inside the 20000
        // shows here. The checks stop the test at once, because a wrong position would make all
        // later ones meaningless.
        ASSERT_EQ(wire.compare(pos + 6, kSize, std::string(kSize, letter)), 0) << pos;
        ASSERT_EQ(wire.compare(pos + 6 + kSize, 4, "\r\n\r\n"), 0) << pos;
        ++counts[letter - 'a'];
        pos += 6 + kSize + 4;
    }
    // Whole events in any order are fine; 200 from each thread show that none was lost or doubled.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(counts[t], kEvents);
}

// ---- HTTP replies ----

TEST(WSTransportHTTPReplies, ExactWireForms) {
    auto loop = Loop(trpHTTP);
    loop->Conn->SendHTTPStatus(404, "Not Found");
    const std::string status = "HTTP/1.1 404 Not Found\r\n\r\n";
    EXPECT_EQ(PeerReadText(*loop, status.size()), status);

    loop->Conn->SendHTTPRedirect("https://example.test/x?y=1");
    const std::string redirect = "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n"
                                 "Location: https://example.test/x?y=1\r\nServer: Ravelnet 4.4.8\r\n\r\n";
    EXPECT_EQ(PeerReadText(*loop, redirect.size()), redirect);

    // The member holds the complete header line with its name, and it is placed in the reply as it
    // stands.
    loop->Conn->AltSvc = "Alt-Svc: h2=\":443\"";
    TMemoryStream body;
    body.WriteBuffer("0123456789", 10);
    // Moved away from the start to show that the position neither shortens the body nor changes
    // through the send: it is still 7 afterwards.
    body.SetPosition(7);
    loop->Conn->SendHTTPResponseStream(&body, "text/plain");
    // The whole stream, its length announced, and nothing after it.
    const std::string reply = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/plain\r\n"
                              "Content-Length: 10\r\nAlt-Svc: h2=\":443\"\r\nServer: Ravelnet 4.4.8\r\n\r\n"
                              "0123456789";
    EXPECT_EQ(PeerReadText(*loop, reply.size()), reply);
    EXPECT_EQ(body.Position(), 7);
    loop->Conn->AltSvc.clear();
    // An empty body still announces length 0, so a client on a kept connection knows that the
    // reply is complete. With AltSvc cleared, its line is gone altogether.
    loop->Conn->SendHTTPResponseText("", "application/json");
    const std::string empty =
        "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: application/json\r\n"
        "Content-Length: 0\r\nServer: Ravelnet 4.4.8\r\n\r\n";
    EXPECT_EQ(PeerReadText(*loop, empty.size()), empty);
    EXPECT_TRUE(PeerQuiet(*loop));
}

TEST(WSTransportHTTPReplies, HeaderValuesWithLineBreaksAreRefused) {
    auto loop = Loop(trpHTTP);
    // A line break would let a value start a header of its own. CRLF, a bare LF and a zero octet
    // are each tried in a different kind of reply; the explicit length 3 keeps the zero in the
    // string.
    EXPECT_THROW(loop->Conn->SendHTTPRedirect("/x\r\nSet-Cookie: a=b"), TjovWSException);
    EXPECT_THROW(loop->Conn->SendHTTPResponseText("x", "text/plain\nX: y"), TjovWSException);
    EXPECT_THROW(loop->Conn->SendHTTPStatus(200, std::string("OK\0", 3)), TjovWSException);
    EXPECT_TRUE(PeerQuiet(*loop));
    // The write buffer was not left open: a later reply still goes out.
    loop->Conn->SendHTTPStatus(204, "No Content");
    const std::string status = "HTTP/1.1 204 No Content\r\n\r\n";
    EXPECT_EQ(PeerReadText(*loop, status.size()), status);
}

// curl asks twice on one connection: the second request can only follow when the first reply's end is
// known from its length.
TEST(WSTransportHTTPReplies, CurlReadsRepliesByTheirLengthFromTheServerThread) {
    // After each reply curl prints the status and the number of new connections it needed: 1 for
    // the first request and 0 for the second, which shows that the connection was reused.
    constexpr const char* kCurl = R"PY(
import subprocess, sys
r = subprocess.run(["curl", "-sS", "--max-time", "20", "-w", "|%{http_code}|%{num_connects};", sys.argv[1], sys.argv[1]],
                   stdout=subprocess.PIPE)
print(r.stdout.decode("utf-8"), flush=True)
)PY";
    TOwned<TNetCustomTCPServer> server(New<TNetCustomTCPServer>(nullptr));
    TNetSocketHandle* binding = server->Bindings()->Add();
    binding->IP = "127.0.0.1";
    binding->Port = 0;
    std::atomic<int> answered{0};
    server->OnExecute = [&](TNetContext* AContext) {
        TOwned<testing::TTestWSConnection> conn(New<testing::TTestWSConnection>());
        conn->SetTCPConnection(AContext->Connection());
        conn->SetTransport(trpHTTP);
        // ReadHead raises when no request comes in time or the peer leaves. The error is swallowed
        // so that the disconnect still runs, and the count of answers reveals the failure.
        try {
            for (int i = 0; i < 2; ++i) {
                testing::ReadHead(AContext->Connection()->IOHandler());
                conn->SendHTTPResponseText("{\"n\":" + std::to_string(i) + "}", "application/json");
                ++answered;
            }
        } catch (const std::exception&) {
        }
        AContext->Connection()->Disconnect(false);
    };
    server->SetActive(true);
    const int port = server->Bindings()->Items(0)->Port;
    {
        TPythonPeer curl(kCurl, {"http://127.0.0.1:" + std::to_string(port) + "/"});
        EXPECT_EQ(curl.ReadLine(), "{\"n\":0}|200|1;{\"n\":1}|200|0;");
    }
    server->SetActive(false);
    // Checked after the server has stopped, since curl can print the second reply before the
    // handler has counted it.
    EXPECT_EQ(answered.load(), 2);
}

// ---- HTTP/2 and RFC 8441 ----

// One HTTP/2 frame as the raw end reads it.
struct TH2Frame {
    // 0xFF stays in place when the head or the payload cannot be read in full, so a check of the
    // type fails without a separate error result.
    uint8_t Type = 0xFF;
    uint8_t Flags = 0;
    uint32_t Stream = 0;
    std::string Payload;
};

TH2Frame ReadH2Frame(TWSLoopback& ALoop) {
    TH2Frame f;
    uint8_t h[9];
    if (!ALoop.PeerRead(h, 9, 5000)) return f;
    // The length takes three octets, highest first: 00 01 02 gives 258. The nine octets of the
    // head itself are not included.
    const size_t n = (size_t(h[0]) << 16) | (size_t(h[1]) << 8) | h[2];
    f.Type = h[3];
    f.Flags = h[4];
    // The top bit of the stream number is reserved in HTTP/2 and is masked off before the
    // comparison.
    f.Stream = ((uint32_t(h[5]) << 24) | (uint32_t(h[6]) << 16) | (uint32_t(h[7]) << 8) | h[8]) & 0x7FFFFFFF;
    f.Payload.resize(n);
    if (n > 0 && !ALoop.PeerRead(reinterpret_cast<uint8_t*>(f.Payload.data()), n, 5000)) f.Type = 0xFF;
    return f;
}

// The reverse of ReadH2Frame. The length is taken from the payload, so a test cannot announce a
// wrong one by accident: eight octets give 00 00 08.
TNetBytes H2Frame(uint8_t AType, uint8_t AFlags, uint32_t AStream, const std::string& APayload) {
    TNetBytes b = {uint8_t(APayload.size() >> 16),
                   uint8_t(APayload.size() >> 8),
                   uint8_t(APayload.size()),
                   AType,
                   AFlags,
                   uint8_t(AStream >> 24),
                   uint8_t(AStream >> 16),
                   uint8_t(AStream >> 8),
                   uint8_t(AStream)};
    b.insert(b.end(), APayload.begin(), APayload.end());
    return b;
}

// The connection's HTTP/2 layer over a socket: our SETTINGS first, the peer's SETTINGS acknowledged and
// its PING answered, requests handed over with their header lines, replies on the request's own stream
// (a request that nothing answers gets a 404), a PING of ours; WebSocket messages stay refused.
TEST(WSTransportHTTP2, SettingsPingRequestsAndRepliesOnTheirStreams) {
    auto loop = Loop(trpHTTP2);
    std::vector<std::string> seen;
    loop->Conn->OnHTTP2Request = [&](TjovWSConnection_Base_HTTP2* C, TStrings* H, const TNetBytes& B,
                                     uint32_t R, uint32_t P) {
        seen.push_back(H->Text() + "|" + std::to_string(B.size()) + "|" + std::to_string(R) + "|" +
                       std::to_string(P));
        // Only the request on stream 1 is answered; the one on stream 3 is left alone so that the
        // connection has to send the 404 itself.
        if (R == 1) C->SendHTTP2Status(204);
    };
    // One setting takes six octets, two for its number and four for its value, which is the
    // payload size checked below.
    loop->Conn->HTTP2FrameWrite()->Frame_Settings()->MaxConcurrentStreams = 100;
    loop->Conn->StartHTTP2();
    TH2Frame f = ReadH2Frame(*loop);
    EXPECT_EQ(f.Type, 4);
    EXPECT_EQ(f.Flags, 0);
    EXPECT_EQ(f.Payload.size(), 6u);
    EXPECT_THROW(loop->Conn->WriteData("x"), TjovWSException);

    // GET / with :authority "x" (static-table indexes and one literal), END_STREAM | END_HEADERS.
    const std::string block = std::string("\x82\x84\x86\x41\x01x", 6);
    TNetBytes in = H2Frame(4, 0, 0, "");
    // Type 6 is a PING and type 1 a header block; flags 5 join END_STREAM (1) and END_HEADERS (4).
    // A client's streams have odd numbers, hence 1 and 3.
    for (const TNetBytes& part :
         {H2Frame(6, 0, 0, "12345678"), H2Frame(1, 5, 1, block), H2Frame(1, 5, 3, block)})
        in.insert(in.end(), part.begin(), part.end());
    // All four frames go out in one piece, so the reader has to take several frames from one
    // buffer. The answers wait in the socket and are read below in the order in which they were
    // caused.
    loop->Feed(in);
    EXPECT_TRUE(loop->Errors.empty());
    ASSERT_EQ(seen.size(), 2u);
    // Each header line ends with CRLF; the numbers after it are the body size 0, the stream 1 and
    // the last argument 0.
    EXPECT_EQ(seen[0], ":method=GET\r\n:path=/\r\n:scheme=http\r\n:authority=x\r\n|0|1|0");
    f = ReadH2Frame(*loop);
    EXPECT_EQ(f.Type, 4);
    EXPECT_EQ(f.Flags, 1);
    f = ReadH2Frame(*loop);
    EXPECT_EQ(f.Type, 6);
    EXPECT_EQ(f.Flags, 1);
    EXPECT_EQ(f.Payload, "12345678");
    // The replies' blocks, decoded with the connection's own kind of decoder.
    TjovHTTP2_HPACK decoder;
    // One decoder serves both replies in stream order, because HPACK keeps a table that carries
    // over from one block to the next on a connection.
    for (uint32_t stream : {1u, 3u}) {
        f = ReadH2Frame(*loop);
        EXPECT_EQ(f.Type, 1);
        EXPECT_EQ(f.Stream, stream);
        EXPECT_EQ(f.Flags & 0x5, 0x5);
        TjovHTTP2_HeaderList list;
        decoder.Decode(reinterpret_cast<const uint8_t*>(f.Payload.data()), 0, f.Payload.size(), list);
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list[0].Name, ":status");
        EXPECT_EQ(list[0].Value, stream == 1 ? "204" : "404");
    }
    // An HTTP/2 PING carries exactly eight octets, so the ninth character is cut off. Flags 0 mark
    // it as a question, not an acknowledgement.
    loop->Conn->Ping("pingpong!");
    f = ReadH2Frame(*loop);
    EXPECT_EQ(f.Type, 6);
    EXPECT_EQ(f.Flags, 0);
    EXPECT_EQ(f.Payload, "pingpong");
    // Both streams are closed again on our side.
    EXPECT_EQ(loop->Conn->HTTP2FrameRead()->Streams().Count(), 0u);
}

TEST(WSTransportRFC8441, InputIsDropped) {
    auto loop = Loop(trpRFC8441);
    loop->Feed(Bytes(std::string(100000, 'q')), 10000);
    // Dropped does not mean left lying: the input buffer must be empty, or it would grow with
    // everything the peer sends. The octets still count as received.
    EXPECT_EQ(loop->Conn->GetInputSize(), 0);
    EXPECT_EQ(loop->Conn->RecBytes.load(), 100000);
    EXPECT_TRUE(loop->Conn->Events.empty());
    EXPECT_FALSE(loop->Conn->Disconnected());
}

// ---- binding ----

TEST(WSTransportBinding, AddressesAreKeptAfterTheSocketCloses) {
    auto loop = Loop(trpRFC6455);
    // Both names are taken from the raw end: its peer is the codec's own address, and its local
    // name is what the codec sees as the peer. They are fetched while both sockets are open.
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(loop->Peer, reinterpret_cast<sockaddr*>(&peer), &len);
    sockaddr_in local{};
    len = sizeof local;
    ::getsockname(loop->Peer, reinterpret_cast<sockaddr*>(&local), &len);
    // Declared after the loopback, so it is destroyed first, while the TCP connection it refers to
    // still exists. Without a connection its getters give an empty address, port 0 and not active.
    TOwned<testing::TTestWSConnection> conn(New<testing::TTestWSConnection>());
    EXPECT_EQ(conn->IP(), "");
    EXPECT_EQ(conn->Port(), 0);
    EXPECT_FALSE(conn->Active());
    conn->SetTCPConnection(loop->Client.get());
    EXPECT_EQ(conn->GetTCPConnection(), loop->Client.get());
    EXPECT_TRUE(conn->Active());
    // From here on the addresses can no longer be asked of an open socket, so the checks below
    // pass only if they were kept.
    loop->Client->Disconnect(false);
    EXPECT_FALSE(conn->Active());
    // The codec's side is the client of the loopback pair: its peer is the raw end's local address.
    EXPECT_EQ(conn->IP(), "127.0.0.1");
    // The socket structure holds the port in network byte order, so it is converted before the
    // comparison.
    EXPECT_EQ(conn->Port(), ntohs(local.sin_port));
    EXPECT_EQ(conn->LocalIP(), "127.0.0.1");
    EXPECT_EQ(conn->LocalPort(), ntohs(peer.sin_port));
}

} // namespace jov
