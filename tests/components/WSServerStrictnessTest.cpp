// What the WebSocket-and-HTTP server accepts on the wire, on every connection model: malformed HTTP heads
// and upgrade requests are answered with their status before the close, heads over their caps with 414 or
// 431, upgrades are read from their fields, permessage-deflate offers that cannot be answered are declined,
// fragmented text that is not UTF-8 closes with 1007, and Basic passwords keep their colons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WSServerModelFixture.h"
#include "WSServerTestSupport.h"
#include "jovWebSocket_Server.h"

namespace jov {
namespace {

using jov::testing::AllModels;
using jov::testing::ModelName;
using jov::testing::RunClient;
using jov::testing::TRawClient;
using jov::testing::WaitUntil;
using jov::testing::WSServerModelTest;

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kAccept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
const std::string kUpgradeFields = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kKey +
                                   "\r\nSec-WebSocket-Version: 13\r\n";

std::string Upgrade(const std::string& AFields) {
    return "GET /chat HTTP/1.1\r\nHost: h\r\n" + AFields + "\r\n";
}

std::string StatusOf(const std::string& AReply) {
    return AReply.substr(0, AReply.find("\r\n"));
}

class WSServerStrictness : public WSServerModelTest {};

// A head that is refused: the status it is answered with, and a line the answer must carry.
struct TRefusal {
    const char* Name;
    std::string Request;
    int Status;
    std::string Line = "";
};

std::vector<TRefusal> Refusals() {
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n";
    return {
        // Heads of a plain request and of an upgrade alike.
        {"LengthWithChunked",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"ChunkedNotLast", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"TwoHosts", get + "Host: y\r\n\r\n", 400},
        {"NoHost", "GET / HTTP/1.1\r\n\r\n", 400},
        {"LengthsDiffer", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         400},
        {"Nul", get + std::string("X-A: a") + '\0' + "b\r\n\r\n", 400},
        {"BareCR", get + "X-A: a\rb\r\n\r\n", 400},
        {"BareLF", get + "X-A: a\nX-B: b\r\n\r\n", 400},
        {"NameNotAToken", get + "X@Bad: 1\r\n\r\n", 400},
        {"NoColon", get + "NoColon\r\n\r\n", 400},
        {"BlankBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"ObsFold", get + "X-A: a\r\n b\r\n\r\n", 400},
        {"FirstLineIndented", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400},
        {"DoubleSpace", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"ControlInTarget",
         "GET /a\x01"
         "b HTTP/1.1\r\nHost: x\r\n\r\n",
         400},
        {"SpaceInTarget", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"LowerCaseVersion", "GET / http/1.1\r\nHost: x\r\n\r\n", 400},
        {"LeadingZeroVersion", "GET / HTTP/01.1\r\nHost: x\r\n\r\n", 400},
        {"MajorTwo", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"UpgradeMajorTwo", "GET /chat HTTP/2.0\r\nHost: h\r\n" + kUpgradeFields + "\r\n", 505},
        {"UpgradeObsFold", Upgrade(kUpgradeFields + "X-A: a\r\n\tb\r\n"), 400},
        {"UpgradeTwoHosts", Upgrade(kUpgradeFields + "Host: i\r\n"), 400},
        // Over the caps (line 8192, head 64 KiB): 414 for the request line, 431 for a field line.
        {"BearerOf17000",
         Upgrade(kUpgradeFields + "Authorization: Bearer " + std::string(17000, 'a') + "\r\n"), 431},
        {"LongRequestLine", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        // The upgrade's own fields.
        {"NoKey", Upgrade("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"), 400},
        {"KeyOfTenOctets",
         Upgrade("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n"),
         400},
        {"TwoKeys", Upgrade(kUpgradeFields + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n"), 400},
        {"NoWebSocketVersion",
         Upgrade("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kKey + "\r\n"), 400},
        {"Version8",
         Upgrade("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kKey +
                 "\r\nSec-WebSocket-Version: 8\r\n"),
         426, "Sec-WebSocket-Version: 13"},
        {"ConnectionWithoutUpgrade",
         Upgrade("Upgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Key: " + kKey +
                 "\r\nSec-WebSocket-Version: 13\r\n"),
         400},
        {"UpgradeHttp10", "GET /chat HTTP/1.0\r\nHost: h\r\n" + kUpgradeFields + "\r\n", 400},
    };
}

TEST_P(WSServerStrictness, MalformedHeadsAreAnsweredWithTheirStatusBeforeTheClose) {
    Server->SetActive(true);
    for (const TRefusal& c : Refusals()) {
        SCOPED_TRACE(c.Name);
        TRawClient client(Port);
        client.Send(c.Request);
        const std::string reply = client.ReadAll();
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.Status) + " ", 0), 0u) << StatusOf(reply);
        if (!c.Line.empty()) {
            EXPECT_NE(reply.find("\r\n" + c.Line + "\r\n"), std::string::npos) << reply;
        }
    }
    EXPECT_FALSE(Has("connect")) << All();
    EXPECT_TRUE(WaitUntil([&] { return Server->Count() == 0; })) << Server->Count();
}

// Heads that are well-formed however they spell their fields get their 101.
TEST_P(WSServerStrictness, UpgradesAreReadFromTheirFields) {
    Server->SetActive(true);
    const std::string key = "Sec-WebSocket-Key: " + kKey + "\r\nSec-WebSocket-Version: 13\r\n";
    const struct {
        const char* Name;
        std::string Request;
    } cases[] = {
        {"Plain", Upgrade(kUpgradeFields)},
        {"ListsOverSeveralLines",
         Upgrade("Upgrade: h2c\r\nupgrade: WebSocket\r\nConnection: keep-alive\r\nCONNECTION: upgrade\r\n" +
                 key)},
        {"NoBlankAfterTheColonAndTabs", Upgrade("Upgrade:websocket\r\nConnection:\tUpgrade \r\n" + key)},
        {"EmptyLinesBeforeTheRequestLine", "\r\n\r\n" + Upgrade(kUpgradeFields)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TRawClient client(Port);
        client.Send(c.Request);
        const std::string reply = client.ReadUntil("\r\n\r\n");
        EXPECT_EQ(StatusOf(reply), "HTTP/1.1 101 Switching Protocols") << reply;
        EXPECT_NE(reply.find(kAccept), std::string::npos) << reply;
    }
}

// A value that holds the words of an Upgrade field names no protocol: the request is plain HTTP.
TEST_P(WSServerStrictness, AValueThatHoldsUpgradeIsNoUpgrade) {
    Server->SetActive(true);
    TRawClient client(Port);
    client.Send("GET /chat HTTP/1.1\r\nHost: h\r\nX-Note: Upgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: " +
                kKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const std::string reply = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply;
    EXPECT_EQ(reply.find(" 101 "), std::string::npos) << reply;
}

// A real client whose bearer token is over the line cap learns why.
TEST_P(WSServerStrictness, ARealClientWithAnOversizeTokenGets431) {
    Server->SetActive(true);
    const auto lines =
        RunClient(URL(), "{\"Authorization\": \"Bearer " + std::string(17000, 'a') + "\"}", {}, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "REFUSED 431") << ::testing::PrintToString(lines);
}

// permessage-deflate offers: the answer, or none when every offer is declined.
TEST_P(WSServerStrictness, DeflateOffersThatCannotBeAnsweredAreDeclined) {
    Server->Extensions()->PerMessage_Deflate()->Enabled = true;
    Server->SetActive(true);
    const struct {
        std::string Offer;
        std::string Answer;
    } cases[] = {
        {"permessage-deflate", "permessage-deflate"},
        {"permessage-deflate; unknown=1", ""},
        {"permessage-deflate; client_max_window_bits; client_max_window_bits", ""},
        {"permessage-deflate; server_max_window_bits=16", ""},
        {"permessage-deflate; server_max_window_bits=x", ""},
        {"permessage-deflate; client_no_context_takeover=yes", ""},
        {"permessage-deflate; bogus, permessage-deflate; server_no_context_takeover",
         "permessage-deflate;server_no_context_takeover"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Offer);
        TRawClient client(Port);
        client.Send(Upgrade(kUpgradeFields + "Sec-WebSocket-Extensions: " + c.Offer + "\r\n"));
        const std::string reply = client.ReadUntil("\r\n\r\n");
        EXPECT_EQ(StatusOf(reply), "HTTP/1.1 101 Switching Protocols") << reply;
        const size_t at = reply.find("\r\nSec-WebSocket-Extensions: ");
        const std::string answer =
            at == std::string::npos ? "" : reply.substr(at + 28, reply.find("\r\n", at + 2) - at - 28);
        EXPECT_EQ(answer, c.Answer) << reply;
    }
}

std::string MaskedFrame(uint8_t AFirst, const std::string& APayload) {
    const uint8_t mask[4] = {0x37, 0xFA, 0x21, 0x3D};
    std::string f;
    f += static_cast<char>(AFirst);
    f += static_cast<char>(0x80 | APayload.size());
    for (uint8_t m : mask)
        f += static_cast<char>(m);
    for (size_t i = 0; i < APayload.size(); ++i)
        f += static_cast<char>(APayload[i] ^ mask[i % 4]);
    return f;
}

// Fragmented text with UTF-8 validation on: text that can never be UTF-8 closes with 1007 before the TCP
// close; a sequence cut by a fragment's end and finished by the next is one message.
TEST_P(WSServerStrictness, FragmentedTextThatIsNotUTF8ClosesWith1007) {
    Server->Options()->ValidateUTF8 = true;
    // A protocol fault is answered with its close frame (the engine's default).
    Server->Options()->CleanDisconnect = true;
    Server->SetActive(true);
    const struct {
        const char* Name;
        std::vector<std::string> Fragments;
        bool Valid;
    } cases[] = {
        {"Unfragmented", {"ab\xFF"}, false},
        {"InTheFirstFragment", {"ab\xFF", "cd"}, false},
        {"InTheLastFragment", {"ab", "c\xC0\xAF"}, false},
        {"CutSequenceThatCannotComplete", {"ab\xF0\x9F", "A"}, false},
        {"CutSequenceAtTheEnd", {"ab", "\xE2\x82"}, false},
        {"CutSequenceThatCompletes", {"ab\xF0\x9F", "\x98\x80"}, true},
    };
    for (const TwsFragmentedMessages mode : {frgOnlyBuffer, frgAll, frgOnlyFragmented})
        for (const auto& c : cases) {
            // Only a collected message reaches the echo handler.
            if (c.Valid && mode != frgOnlyBuffer) continue;
            SCOPED_TRACE(std::string(c.Name) + " in mode " + std::to_string(mode));
            Server->Options()->FragmentedMessages = mode;
            TRawClient client(Port);
            client.Send(Upgrade(kUpgradeFields));
            ASSERT_EQ(StatusOf(client.ReadUntil("\r\n\r\n")), "HTTP/1.1 101 Switching Protocols");
            std::string frames;
            for (size_t i = 0; i < c.Fragments.size(); ++i) {
                const bool last = i + 1 == c.Fragments.size();
                frames += MaskedFrame(static_cast<uint8_t>((last ? 0x80 : 0x00) | (i == 0 ? 0x01 : 0x00)),
                                      c.Fragments[i]);
            }
            client.Send(frames);
            if (c.Valid) {
                std::string text;
                for (const std::string& f : c.Fragments)
                    text += f;
                const std::string echo = client.ReadExactly(2 + 5 + text.size());
                EXPECT_EQ(echo.substr(2), "echo:" + text);
                continue;
            }
            // A close frame with 1007, then the close of the connection.
            const std::string reply = client.ReadAll();
            EXPECT_GE(reply.size(), 4u) << "closed without a close frame";
            if (reply.size() < 4) continue;
            EXPECT_EQ(static_cast<uint8_t>(reply[0]), 0x88);
            EXPECT_EQ((static_cast<uint8_t>(reply[2]) << 8) | static_cast<uint8_t>(reply[3]), 1007);
        }
}

// Basic credentials: the user-id ends at the first colon, the password keeps the rest.
TEST_P(WSServerStrictness, BasicPasswordsKeepTheirColons) {
    Server->Authentication()->Enabled = true;
    Server->Authentication()->Basic()->Enabled = true;
    Server->Authentication()->AuthUsers()->Add("bob=b:c:d");
    Server->SetActive(true);
    const struct {
        std::string Credentials; // base64 of the user-id and password
        bool Admitted;
    } cases[] = {
        {"Ym9iOmI6Yzpk", true},  // bob:b:c:d
        {"Ym9iOmI6Yw==", false}, // bob:b:c
        {"Ym9i", false},         // bob
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Credentials);
        TRawClient client(Port);
        client.Send(Upgrade(kUpgradeFields + "Authorization: Basic " + c.Credentials + "\r\n"));
        const std::string reply = client.ReadUntil("\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 101 ", 0) == 0, c.Admitted) << reply;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, WSServerStrictness, ::testing::ValuesIn(AllModels()), ModelName);

} // namespace
} // namespace jov
