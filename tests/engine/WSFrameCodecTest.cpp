// The frame codec over a real loopback socket: a table of frame sequences (RFC 6455, RFC 7692) sent whole,
// one octet at a time and in small pieces, and what the codec must deliver, answer and close with.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "WSTestSupport.h"
#include "jovNetZLib.h"

namespace jov {
namespace {

using testing::Bytes;
using testing::ClosePayload;
using testing::RawFrame;
using testing::TRawFrame;
using testing::TWSLoopback;

// ---- primitives ----

TEST(WSFramePrimitives, MaskingAWordAtATimeMatchesTheOctetRuleAtEveryOffsetAndLength) {
    // Four different octets, so a key phase that is off by one changes the result.
    const uint8_t key[4] = {0xA1, 0x02, 0xF3, 0x74};
    for (size_t offset = 0; offset < 4; ++offset) {
        // The lengths sit on both sides of 8 and 32 octets, where masking in larger steps has to
        // hand over to a remainder, and 1027 adds a long run with a three-octet tail.
        for (size_t len : {0, 1, 3, 7, 8, 9, 31, 32, 33, 100, 1027}) {
            // Three spare octets surround the masked range, one before and two after. The
            // comparison covers the whole array, so a write outside the range shows up as well.
            TNetBytes data(len + 3);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<uint8_t>(i * 7 + 1);
            TNetBytes expected = data;
            // Start one octet into the array, so the words are not aligned.
            for (size_t i = 0; i < len; ++i)
                expected[1 + i] ^= key[(offset + i) & 3];
            // The offset is the position within the payload, not within the buffer: with offset 3
            // the first octet is XORed with key[3] (0x74) and the next with key[0] (0xA1).
            WSMaskBytes(data.data() + 1, len, key, offset);
            EXPECT_EQ(data, expected) << "offset " << offset << " length " << len;
        }
    }
}

// The lengths are the edges of the three forms: up to 125 the length sits in the second octet, 126
// to 65535 follow as two octets after the marker 126, and larger ones as eight octets after 127,
// highest octet first.
TEST(WSFramePrimitives, HeadersUseTheShortestLengthFormAndTheMaskBit) {
    struct {
        uint64_t Length;
        TNetBytes Head;
    } cases[] = {
        {0, {0x81, 0x00}},
        {125, {0x81, 125}},
        {126, {0x81, 126, 0x00, 126}},
        {65535, {0x81, 126, 0xFF, 0xFF}},
        {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
        {0x123456789AULL, {0x81, 127, 0, 0, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A}},
    };
    for (auto& c : cases) {
        uint8_t out[WSMaxFrameHeaderSize];
        size_t n = WSEncodeFrameHeader(out, 0x81, c.Length, nullptr);
        EXPECT_EQ(TNetBytes(out, out + n), c.Head) << c.Length;
        const uint8_t key[4] = {1, 2, 3, 4};
        // With a key the header differs in two places: the top bit of the second octet is set and
        // the four key octets follow the length. For 125 octets, 0x81 0x7D becomes 0x81 0xFD 1 2 3
        // 4.
        n = WSEncodeFrameHeader(out, 0x81, c.Length, key);
        TNetBytes masked = c.Head;
        masked[1] |= 0x80;
        masked.insert(masked.end(), key, key + 4);
        EXPECT_EQ(TNetBytes(out, out + n), masked) << c.Length;
    }
}

TEST(WSFramePrimitives, EveryFrameGetsAFreshMaskKey) {
    std::set<TNetBytes> keys;
    for (int i = 0; i < 200; ++i) {
        TNetBytes f = WSBuildFrame(0x81, nullptr, 0, true);
        // An empty payload leaves two header octets and the four key octets, so everything from
        // index 2 on is the key.
        ASSERT_EQ(f.size(), 6u);
        keys.insert(TNetBytes(f.begin() + 2, f.end()));
    }
    // 200 keys of 32 random bits: a repeat is practically impossible unless keys are reused.
    EXPECT_EQ(keys.size(), 200u);
}

TEST(WSFramePrimitives, UTF8CheckFollowsRFC3629) {
    // The refused entries cover a lead without its continuation, a surrogate (ED A0 80), a value
    // above U+10FFFF (F4 90 80 80), overlong forms such as C0 AF, octets that cannot start a
    // sequence, and sequences cut short. The accepted ones include the neighbours of those limits:
    // U+D7FF, U+10000 and U+10FFFF.
    struct {
        TNetBytes Data;
        bool Valid;
    } cases[] = {
        {{0xC3, 0x28}, false},
        {{0xED, 0xA0, 0x80}, false},
        {{0xF4, 0x90, 0x80, 0x80}, false},
        {{0xC0, 0xAF}, false},
        {{0xC1, 0xBF}, false},
        {{0xE0, 0x80, 0xAF}, false},
        {{0xF0, 0x80, 0x80, 0xAF}, false},
        {{0xF5, 0x80, 0x80, 0x80}, false},
        {{0xFF}, false},
        {{0x80}, false},
        {{'a', 0xF4}, false},
        {{'a', 0xE2, 0x82}, false},
        {{0xCE, 0xBA, 0xE1, 0xBD, 0xB9, 0xCF, 0x83, 0xCE, 0xBC, 0xCE, 0xB5}, true},
        {{0xEF, 0xBF, 0xBF}, true},
        {{0xED, 0x9F, 0xBF}, true},
        {{0xF4, 0x8F, 0xBF, 0xBF}, true},
        {{0xF0, 0x90, 0x80, 0x80}, true},
        {{0x00, 0x7F}, true},
        {{}, true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(WSIsValidUTF8(c.Data.data(), c.Data.size()), c.Valid) << ::testing::PrintToString(c.Data);
        // The same bytes after a long ASCII run, which the check skips a word at a time.
        TNetBytes padded(37, 'x');
        // 37 is not a multiple of 8, so the sequence begins in the middle of a word counted from
        // the start of the data.
        padded.insert(padded.end(), c.Data.begin(), c.Data.end());
        EXPECT_EQ(WSIsValidUTF8(padded.data(), padded.size()), c.Valid) << ::testing::PrintToString(c.Data);
        // And before one: the run after a sequence is skipped 32 bytes at a time, the sequence is not.
        TNetBytes before = c.Data;
        // 70 is two runs of 32 and a rest of 6. A sequence that was cut short stays invalid here,
        // because 'y' is not a continuation octet.
        before.insert(before.end(), 70, 'y');
        EXPECT_EQ(WSIsValidUTF8(before.data(), before.size()), c.Valid) << ::testing::PrintToString(c.Data);
    }
}

// ---- the conformance table ----

// One frame the raw end sends. Masked -1: as the role wants (masked towards a server).
struct TSend {
    // The defaults let most table rows give just the first octet and the payload; the later
    // arguments are for frames that break a rule or use an unusual length form.
    TSend(uint8_t AFirst, TNetBytes APayload, int AMasked = -1, int ALengthForm = 0,
          std::optional<uint64_t> AAnnounced = std::nullopt)
        : First(AFirst), Payload(std::move(APayload)), Masked(AMasked), LengthForm(ALengthForm),
          Announced(AAnnounced) {}
    // The complete first octet: final bit, three reserved bits and opcode. 0x01 opens a text
    // message, 0x00 continues it and 0x80 ends it.
    uint8_t First;
    TNetBytes Payload;
    // 0 and 1 force the mask bit off or on against the role, which the masking cases need.
    int Masked = -1;
    // 0 takes the shortest form; 16 and 64 force the longer length fields even where the payload
    // would fit a shorter one.
    int LengthForm = 0;
    // A length for the header that differs from the payload size, so a case can announce gigabytes
    // without sending them.
    std::optional<uint64_t> Announced = std::nullopt;
};

// One row of the table: what goes in, and what has to come out as events, pongs, error and close
// code. Deflate is not a constructor argument and has to be set on the finished object.
struct TCodecCase {
    TCodecCase(std::string AName, std::vector<TSend> AFrames, std::vector<std::string> AEvents,
               int AClose = 0, std::string AError = "", std::vector<std::string> APongs = {},
               bool AServerRole = true, TwsFragmentedMessages AMode = frgOnlyBuffer,
               int64_t AMaxMessageSize = WSDefaultMaxMessageSize)
        : Name(std::move(AName)), Frames(std::move(AFrames)), Events(std::move(AEvents)), Close(AClose),
          Error(std::move(AError)), Pongs(std::move(APongs)), ServerRole(AServerRole), Mode(AMode),
          MaxMessageSize(AMaxMessageSize) {}
    std::string Name;
    std::vector<TSend> Frames;
    // What the codec delivers, in order ("T:text", "B:size", "FT+:part" ...).
    std::vector<std::string> Events;
    // The close code the codec answers with; 0: the connection stays open.
    int Close = 0;
    // The error raised to the reading thread; empty: none.
    std::string Error;
    // Pong payloads the codec writes (before any close).
    std::vector<std::string> Pongs;
    // The role of the codec under test. When true, the raw end plays the client, so its frames are
    // masked and the codec's replies are not.
    bool ServerRole = true;
    TwsFragmentedMessages Mode = frgOnlyBuffer;
    int64_t MaxMessageSize = WSDefaultMaxMessageSize;
    // Negotiate permessage-deflate (server role, defaults) before the frames arrive.
    bool Deflate = false;
};

// Lets the test framework print a failing parameter by its name.
std::ostream& operator<<(std::ostream& os, const TCodecCase& c) {
    return os << c.Name;
}

// Taking ints lets characters and octet values stand in one list, as in Hex({'a', 0xF4}); each is
// then narrowed to one octet.
TNetBytes Hex(std::initializer_list<int> AOctets) {
    TNetBytes b;
    for (int o : AOctets)
        b.push_back(static_cast<uint8_t>(o));
    return b;
}

// Builds the rows in order. An empty error and a close code of 0 mean that the connection has to
// survive, so a row that stops after the events also checks that nothing was raised or closed.
std::vector<TCodecCase> CodecCases() {
    std::vector<TCodecCase> t;
    auto add = [&](TCodecCase c) { t.push_back(std::move(c)); };
    const std::string proto = RSWSUnfragmentedAfterContinuation;
    // Messages and fragmentation.
    add({"text", {{0x81, Bytes("Hello")}}, {"T:Hello"}});
    // Binary events record the size and not the content; the content is compared in the size tests
    // further down.
    add({"binary", {{0x82, Hex({0, 1, 0xFF})}}, {"B:3"}});
    add({"empty text", {{0x81, {}}}, {"T:"}});
    // A zero length in a longer form than needed has to be read as an empty message, not as a
    // frame that is still waiting for data.
    add({"empty text, 16-bit length", {{0x81, {}, -1, 16}}, {"T:"}});
    add({"empty binary, 64-bit length", {{0x82, {}, -1, 64}}, {"B:0"}});
    add({"empty unmasked text, 16-bit length (client)", {{0x81, {}, 0, 16}}, {"T:"}, 0, "", {}, false});
    add({"empty unmasked text, 64-bit length (client)", {{0x81, {}, 0, 64}}, {"T:"}, 0, "", {}, false});
    add({"short text in the 64-bit form", {{0x81, Bytes("abc"), -1, 64}}, {"T:abc"}});
    add({"two fragments", {{0x01, Bytes("Hel")}, {0x80, Bytes("lo")}}, {"T:Hello"}});
    // Control frames may come between fragments. Both pings are answered in order, and the open
    // message still joins to "abc".
    add({"three fragments, pings between",
         {{0x01, Bytes("a")}, {0x89, Bytes("p")}, {0x00, Bytes("b")}, {0x89, Bytes("q")}, {0x80, Bytes("c")}},
         {"T:abc"},
         0,
         "",
         {"p", "q"}});
    // An empty ping needs an answer too: the expected list holds one empty string, which is not
    // the same as an empty list.
    add({"empty ping and empty fragment",
         {{0x01, {}}, {0x89, {}}, {0x80, Bytes("x")}},
         {"T:x"},
         0,
         "",
         {""}});
    // The mark after the type is '+' for a part with more to follow and '.' for the last one. In
    // this mode no event for the whole message follows.
    add({"fragments one by one",
         {{0x02, Bytes("ab")}, {0x80, Bytes("cd")}},
         {"FB+:ab", "FB.:cd"},
         0,
         "",
         {},
         true,
         frgOnlyFragmented});
    // A message in a single frame is reported as its own last fragment, so the receiver needs no
    // second path for it.
    add({"unfragmented binary with fragments only",
         {{0x82, Bytes("xyz")}},
         {"FB.:xyz"},
         0,
         "",
         {},
         true,
         frgOnlyFragmented});
    // In this mode the closing fragment event carries the text collected so far, "abcd", and not
    // just its own part "cd"; the whole message then follows as a separate event.
    add({"fragments and the whole",
         {{0x01, Bytes("ab")}, {0x80, Bytes("cd")}},
         {"FT+:ab", "FT.:abcd", "T:abcd"},
         0,
         "",
         {},
         true,
         frgAll});
    add({"stray continuation", {{0x80, Bytes("x")}}, {}, 1002, proto});
    // The final frame has to clear the open-message state, or the continuation would be joined to
    // a message already delivered.
    add({"continuation after a finished message",
         {{0x81, Bytes("a")}, {0x80, Bytes("b")}},
         {"T:a"},
         1002,
         proto});
    // The same state has to be cleared when nothing was buffered and the message went out as
    // fragments.
    add({"continuation after a message delivered as fragments",
         {{0x82, Bytes("a")}, {0x80, Bytes("b")}},
         {"FB.:a"},
         1002,
         proto,
         {},
         true,
         frgOnlyFragmented});
    // A ping opens no message, so the continuation is as stray as without it. The pong is still
    // written before the close.
    add({"continuation after a ping with no message open",
         {{0x89, Bytes("p")}, {0x00, Bytes("x")}},
         {},
         1002,
         proto,
         {"p"}});
    add({"text while a message is open",
         {{0x01, Bytes("a")}, {0x81, Bytes("b")}},
         {},
         1002,
         RSWSTextAfterContinuation});
    // The ping must not make the codec forget the open binary message; otherwise the second data
    // frame would be taken as a new one.
    add({"binary while a message is open, after a ping",
         {{0x02, Bytes("a")}, {0x89, {}}, {0x82, Bytes("b")}},
         {},
         1002,
         RSWSBinaryAfterContinuation,
         {""}});
    // The opcodes that the protocol leaves undefined. The final bit is set, so 11 to 15, which lie
    // in the control range, are refused for the opcode and not as fragmented control frames.
    for (int op : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15})
        add({"opcode " + std::to_string(op),
             {{static_cast<uint8_t>(0x80 | op), {}}},
             {},
             1002,
             RSWSInvalidOpCode});
    // With no extension negotiated, none of the three reserved bits is allowed; 0x81 with 0x40
    // gives 0xC1. Once deflate is negotiated, a wrong bit is reported with a different error text,
    // as the later cases show.
    for (int rsv : {0x40, 0x20, 0x10})
        add({"reserved bit " + std::to_string(rsv),
             {{static_cast<uint8_t>(0x81 | rsv), Bytes("a")}},
             {},
             1002,
             RSWSInvalidRSV});
    // Control frames.
    add({"ping answered with its payload", {{0x89, Bytes("hi")}}, {}, 0, "", {"hi"}});
    // 125 octets is the largest payload a control frame may carry; 126 is tried below.
    add({"ping of 125 octets", {{0x89, TNetBytes(125, 'p')}}, {}, 0, "", {std::string(125, 'p')}});
    // The length is given because the payload contains a zero octet, at which a plain literal
    // would end.
    add({"binary ping payload",
         {{0x89, Hex({0xFF, 0x00, 0xC3})}},
         {},
         0,
         "",
         {std::string("\xFF\x00\xC3", 3)}});
    // With no ping pending, a pong is ignored and reading goes on. A pong that fails to match a
    // pending ping is treated differently, see APongMatchingNoPendingPingClosesWith1000.
    add({"unsolicited pong", {{0x8A, Bytes("x")}, {0x81, Bytes("ok")}}, {"T:ok"}});
    add({"fragmented ping", {{0x09, Bytes("p")}}, {}, 1002, RSWSControlFragmented});
    add({"fragmented close", {{0x08, {}}}, {}, 1002, RSWSControlFragmented});
    add({"ping with a 16-bit length", {{0x89, TNetBytes(126, 'p')}}, {}, 1002, RSWSControlTooLong});
    // Two octets would fit the short form, so it is the length form itself that is refused. The
    // payload holds the invalid code 0, yet the length error is the one reported: the header is
    // judged before the content.
    add({"close with a 16-bit length", {{0x88, TNetBytes(2, 0), -1, 16}}, {}, 1002, RSWSControlTooLong});
    // A close without a code is legal and is answered with 1000.
    add({"empty close", {{0x88, {}}}, {}, 1000});
    // A close payload is either empty or starts with a two-octet code, so a single octet cannot be
    // read as one.
    add({"close of one octet", {{0x88, Hex({0x03})}}, {}, 1002, RSWSInvalidCloseLength});
    // Whatever valid code arrives, the reply carries 1000; the received code is not echoed.
    for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999})
        add({"close code " + std::to_string(code), {{0x88, ClosePayload(code)}}, {}, 1000});
    // Values next to the accepted ranges, such as 999, 2999 and 5000, and codes like 1005 and 1006
    // that are reserved for local use and must not appear in a frame.
    for (int code : {0, 999, 1004, 1005, 1006, 1012, 1015, 1016, 2000, 2999, 5000, 65535})
        add({"invalid close code " + std::to_string(code),
             {{0x88, ClosePayload(code)}},
             {},
             1002,
             RSWSInvalidCloseCode});
    add({"close with a reason", {{0x88, ClosePayload(4001, "bye")}}, {}, 1000});
    add({"invalid close code with a reason",
         {{0x88, ClosePayload(1005, "bye")}},
         {},
         1002,
         RSWSInvalidCloseCode});
    // 0xC3 announces one continuation octet and 0x28 is not one. The reason is held to the same
    // rule as text and gives 1007, although the code before it is valid.
    add({"close reason not UTF-8", {{0x88, ClosePayload(1000, "\xC3\x28")}}, {}, 1007, RSWSInvalidUTF8});
    // Both frames arrive together, so the second may already be buffered when the close is
    // handled; it still must not produce an event.
    add({"frames after a close are not read", {{0x88, ClosePayload(1000)}, {0x81, Bytes("late")}}, {}, 1000});
    // Masking by role.
    add({"unmasked frame to a server", {{0x81, Bytes("a"), 0}}, {}, 1002, RSWSNotMasked});
    add({"unmasked frame to a client", {{0x81, Bytes("a"), 0}}, {"T:a"}, 0, "", {}, false});
    add({"masked frame to a client", {{0x81, Bytes("a"), 1}}, {}, 1002, RSWSMaskedFromServer, {}, false});
    // There is nothing to unmask in an empty payload, but the mask bit alone breaks the rule.
    add({"empty masked frame to a client", {{0x81, {}, 1}}, {}, 1002, RSWSMaskedFromServer, {}, false});
    // UTF-8 (the connections check strictly).
    for (auto bad : {Hex({0xC3, 0x28}), Hex({0xED, 0xA0, 0x80}), Hex({0xF4, 0x90, 0x80, 0x80}),
                     Hex({0xC0, 0xAF}), Hex({'a', 0xF4}), Hex({'a', 0xE2, 0x82})})
        add({"invalid UTF-8 " + ::testing::PrintToString(bad), {{0x81, bad}}, {}, 1007, RSWSInvalidUTF8});
    for (auto good :
         {Hex({0xEF, 0xBF, 0xBF}), Hex({0xF4, 0x8F, 0xBF, 0xBF}), Hex({0xCE, 0xBA, 0xE1, 0xBD, 0xB9})})
        add({"valid UTF-8 " + ::testing::PrintToString(good),
             {{0x81, good}},
             {"T:" + std::string(good.begin(), good.end())}});
    // The first fragment ends inside the three-octet character E2 82 AC. A check that treated each
    // fragment as complete text would refuse it.
    add({"a code point split between fragments",
         {{0x01, Hex({'a', 0xE2})}, {0x80, Hex({0x82, 0xAC})}},
         {"T:a\xE2\x82\xAC"}});
    // The good first fragment is not delivered either: in this mode nothing goes out before the
    // whole message has passed the check.
    add({"invalid UTF-8 in the last fragment",
         {{0x01, Bytes("ok")}, {0x80, Hex({0xC0, 0xAF})}},
         {},
         1007,
         RSWSInvalidUTF8});
    // Lengths.
    add({"64-bit length with its top bit set",
         {{0x82, {}, -1, 64, 0x8000000000000001ULL}},
         {},
         1002,
         RSWSInvalidPayloadLength});
    // The frame announces 2000 octets and sends none, so the refusal has to come from the header.
    // Waiting for the payload first would leave the case without a close.
    add({"frame over the message limit",
         {{0x82, {}, -1, 64, 2000}},
         {},
         1009,
         RSWSMessageTooBig,
         {},
         true,
         frgOnlyBuffer,
         1000});
    // Cut to 32 bits, the length would be 5, well under the limit, and the codec would wait for
    // five octets instead of closing.
    add({"4 GiB frame is not cut to 32 bits",
         {{0x82, {}, -1, 64, 0x100000000ULL + 5}},
         {},
         1009,
         RSWSMessageTooBig});
    // Each fragment of 600 octets is under the limit of 1000; their sum of 1200 is not. The limit
    // therefore applies to the message and not to the single frame.
    add({"fragments over the message limit",
         {{0x02, TNetBytes(600, 1)}, {0x80, TNetBytes(600, 2)}},
         {},
         1009,
         RSWSMessageTooBig,
         {},
         true,
         frgOnlyBuffer,
         1000});
    // permessage-deflate (RFC 7692 section 7.2.3 samples).
    const TNetBytes hello = Hex({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00});
    // 0xC1 is the final bit, RSV1 and the text opcode; RSV1 is what marks the message as
    // compressed.
    TCodecCase c{"compressed Hello", {{0xC1, hello}}, {"T:Hello"}};
    c.Deflate = true;
    add(c);
    // Assigning a whole new case puts Deflate, Mode and the limit back to their defaults, so the
    // flag has to be set again for each one. The second payload here refers back to the first, so
    // it inflates only if the window is kept between messages.
    c = {"compressed Hello twice, the second with the first as its history",
         {{0xC1, hello}, {0xC1, Hex({0xf2, 0x00, 0x11, 0x00, 0x00})}},
         {"T:Hello", "T:Hello"}};
    c.Deflate = true;
    add(c);
    // RSV1 stands on the first frame only (0x41). The cut falls inside the compressed data, and
    // the ping between must not disturb the collected part.
    c = {"compressed Hello in two fragments, a ping between",
         {{0x41, Hex({0xf2, 0x48, 0xcd})}, {0x89, Bytes("p")}, {0x80, Hex({0xc9, 0xc9, 0x07, 0x00})}},
         {"T:Hello"},
         0,
         "",
         {"p"}};
    c.Deflate = true;
    add(c);
    // There is no "FT+" event for the first part: compressed fragments are held until the last
    // one, and the inflated text is then reported once as the final fragment and once as the
    // whole.
    c = {"compressed fragments collected and inflated once",
         {{0x41, Hex({0xf2, 0x48, 0xcd})}, {0x80, Hex({0xc9, 0xc9, 0x07, 0x00})}},
         {"FT.:Hello", "T:Hello"}};
    c.Deflate = true;
    c.Mode = frgAll;
    add(c);
    // A deflate block without compression: the length 5, its complement 0xFFFA, and the five
    // letters as they are.
    c = {"stored block",
         {{0xC1, Hex({0x00, 0x05, 0x00, 0xfa, 0xff, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x00})}},
         {"T:Hello"}};
    c.Deflate = true;
    add(c);
    // Negotiation permits compression but does not demand it. With RSV1 clear the payload must not
    // be passed to the inflater.
    c = {"uncompressed message with deflate negotiated", {{0x81, Bytes("plain")}}, {"T:plain"}};
    c.Deflate = true;
    add(c);
    // Control frames stay uncompressed after a compressed message, so the ping and the close
    // reason have to be read as plain octets.
    c = {"pong and close with a reason after a compressed message",
         {{0xC1, hello}, {0x89, Bytes("p")}, {0x88, ClosePayload(1000, "done")}},
         {"T:Hello"},
         1000,
         "",
         {"p"}};
    c.Deflate = true;
    add(c);
    // The bit belongs to the first frame of a message; on a continuation it is an error even
    // though the message is compressed.
    c = {"RSV1 on a continuation",
         {{0x41, Hex({0xf2, 0x48, 0xcd})}, {0xC0, Hex({0xc9, 0xc9, 0x07, 0x00})}},
         {},
         1002,
         RSWSInvalidRSVBits};
    c.Deflate = true;
    add(c);
    c = {"RSV1 on a ping", {{0xC9, Bytes("p")}}, {}, 1002, RSWSInvalidRSVBits};
    c.Deflate = true;
    add(c);
    // The extension gives a meaning to RSV1 alone, so RSV2 (0xA1) stays forbidden.
    c = {"RSV2 with deflate negotiated", {{0xA1, Bytes("a")}}, {}, 1002, RSWSInvalidRSVBits};
    c.Deflate = true;
    add(c);
    // The first octet selects block type 3, which deflate does not define, so inflating fails at
    // once. The close code is 1002, not the 1007 used for bad text.
    c = {"compressed data that does not inflate",
         {{0xC1, Hex({0xFF, 0xFF, 0xFF})}},
         {},
         1002,
         "Error Deflating Frame."};
    c.Deflate = true;
    add(c);
    c = {"inflated message over the limit", {{0xC1, hello}}, {}, 1009, RSWSMessageTooBig};
    c.Deflate = true;
    c.MaxMessageSize = 4;
    add(c);
    return t;
}

// Joins the frames of a case into one run of octets, so the cuts made when sending fall without
// regard to frame borders.
TNetBytes Wire(const TCodecCase& AC) {
    TNetBytes all;
    for (const TSend& f : AC.Frames) {
        // A negative value follows the role: frames towards a server are masked and those towards
        // a client are not. 0 and 1 override this.
        const bool masked = f.Masked < 0 ? AC.ServerRole : f.Masked == 1;
        TNetBytes w = RawFrame(f.First, f.Payload, masked, f.LengthForm, f.Announced);
        all.insert(all.end(), w.begin(), w.end());
    }
    return all;
}

// The parameter pairs a case with the size of the pieces it is sent in; 0 sends it whole.
class WSCodecConformance : public ::testing::TestWithParam<std::tuple<TCodecCase, size_t>> {};

// Sets up the codec, feeds the wire octets, and then reads as the peer whatever the codec wrote.
// Events and errors are checked first, since they are complete once Feed returns; pongs, close
// code and the end of the socket come from the peer's side.
TEST_P(WSCodecConformance, DeliversAnswersAndClosesAsTheProtocolSays) {
    const TCodecCase& c = std::get<0>(GetParam());
    const size_t piece = std::get<1>(GetParam());
    TWSLoopback lb(c.ServerRole);
    lb.Conn->ValidateUTF8 = true;
    lb.Conn->FragmentedMessages = c.Mode;
    lb.Conn->MaxMessageSize = c.MaxMessageSize;
    if (c.Deflate) {
        lb.Conn->Extensions()->SetMode(appServer);
        lb.Conn->Extensions()->PerMessage_Deflate()->Enabled = true;
        lb.Conn->Extensions()->DecodeExtensions("permessage-deflate");
        // Stops here if negotiation failed; otherwise the compressed cases would fail later over
        // reserved bits and hide the cause.
        ASSERT_TRUE(lb.Conn->Extensions()->ExtensionNegotiated());
    }
    lb.Feed(Wire(c), piece);

    EXPECT_EQ(lb.Conn->Events, c.Events);
    if (c.Error.empty()) {
        EXPECT_EQ(lb.Errors, std::vector<std::string>{});
    } else {
        EXPECT_EQ(lb.Errors, std::vector<std::string>{c.Error});
    }

    std::vector<std::string> pongs;
    int close = 0;
    bool others = false;
    bool dropped = false;
    for (;;) {
        // When a close is due, the wait is long enough for a slow machine. Otherwise the short
        // wait just shows that nothing more comes, and every case that stays open pays for it
        // once.
        auto f = lb.PeerFrame(c.Close != 0 ? 3000 : 100);
        if (!f) {
            // A missing close frame does not pass unnoticed: close is still 0 then and the
            // comparison below fails.
            dropped = c.Close != 0;
            break;
        }
        EXPECT_EQ(f->Masked, !c.ServerRole) << "frames from a client are masked, from a server not";
        if (f->OpCode() == opPong)
            pongs.emplace_back(f->Payload.begin(), f->Payload.end());
        else if (f->OpCode() == opClose)
            close = f->CloseCode();
        else
            others = true;
        if (close != 0) {
            // After the close frame the socket is dropped.
            uint8_t b;
            // One more read has to come back empty; an octet here would mean that something was
            // written after the close frame.
            dropped = !lb.PeerRead(&b, 1, 3000);
            break;
        }
    }
    EXPECT_EQ(pongs, c.Pongs);
    EXPECT_EQ(close, c.Close);
    EXPECT_FALSE(others);
    EXPECT_EQ(lb.Conn->Disconnected(), c.Close != 0);
    if (c.Close != 0) {
        EXPECT_TRUE(dropped);
    }
}

// Pieces of one octet stop the reader at every position inside headers, keys and payloads. Pieces
// of three cut them at other places and bring parts of two fields at once.
std::vector<std::tuple<TCodecCase, size_t>> CodecRuns() {
    std::vector<std::tuple<TCodecCase, size_t>> runs;
    for (const TCodecCase& c : CodecCases()) {
        runs.emplace_back(c, 0);
        // Longer cases run whole only, such as the two fragments of 600 octets.
        if (Wire(c).size() < 400) {
            runs.emplace_back(c, 1);
            runs.emplace_back(c, 3);
        }
    }
    return runs;
}

// Test names may hold just letters, digits and underscores, and must be unique. Different case
// names can become equal once other characters are replaced, so the index is appended: "text" in
// single octets becomes "text_by1_1".
std::string RunName(const ::testing::TestParamInfo<std::tuple<TCodecCase, size_t>>& AInfo) {
    std::string n;
    for (char ch : std::get<0>(AInfo.param).Name)
        n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    const size_t piece = std::get<1>(AInfo.param);
    return n + (piece == 0 ? "_whole" : "_by" + std::to_string(piece)) + "_" + std::to_string(AInfo.index);
}

INSTANTIATE_TEST_SUITE_P(Table, WSCodecConformance, ::testing::ValuesIn(CodecRuns()), RunName);

// ---- sizes, content and the close details ----

TEST(WSCodec, BinaryMessagesOfEverySizeClassArriveIntactInBothRoles) {
    for (bool server : {true, false}) {
        TWSLoopback lb(server);
        // The edges of the three length forms, then one message much larger than a socket buffer.
        std::vector<size_t> sizes = {0, 125, 126, 65535, 65536, 16u << 20};
        TNetBytes all;
        std::vector<TNetBytes> payloads;
        for (size_t s : sizes) {
            TNetBytes p(s);
            for (size_t i = 0; i < s; ++i)
                p[i] = static_cast<uint8_t>(i * 131 + s);
            // Masked when the codec is the server, as its role demands. The frames follow each
            // other without a gap, so the end of one has to be found from its length alone.
            TNetBytes w = RawFrame(0x82, p, server);
            all.insert(all.end(), w.begin(), w.end());
            payloads.push_back(std::move(p));
        }
        // Sent from another thread: 16 MiB does not fit the socket buffers.
        std::thread sender([&] { lb.PeerSend(all); });
        // An error or a disconnect ends the loop as well, so a failure shows up in the count below
        // instead of looping forever.
        while (lb.Conn->Binaries.size() < sizes.size() && lb.Errors.empty() && !lb.Conn->Disconnected()) {
            lb.WaitInput(1, 2000);
            lb.Pass();
        }
        sender.join();
        // Has to hold before the loop, which indexes both lists by the same position.
        ASSERT_EQ(lb.Conn->Binaries.size(), sizes.size());
        for (size_t i = 0; i < sizes.size(); ++i)
            EXPECT_TRUE(lb.Conn->Binaries[i] == payloads[i]) << "size " << sizes[i];
    }
}

TEST(WSCodec, WritersUseTheLengthFormsAndMaskByRole) {
    for (bool server : {true, false}) {
        TWSLoopback lb(server);
        for (size_t s : {size_t(0), size_t(125), size_t(126), size_t(65535), size_t(65536)}) {
            TMemoryStream m;
            TNetBytes p(s);
            for (size_t i = 0; i < s; ++i)
                p[i] = static_cast<uint8_t>(i ^ 0x5A);
            // An empty vector may have no storage, so nothing is written for size 0 and the stream
            // stays empty.
            if (s) m.WriteBuffer(p.data(), static_cast<int64_t>(s));
            // The raw end reads while the codec writes: 64 KiB may not fit the socket buffer.
            std::optional<TRawFrame> f;
            std::thread reader([&] { f = lb.PeerFrame(); });
            lb.Conn->WriteData(&m);
            // The join comes before f is looked at: the reader thread writes it without a lock.
            reader.join();
            ASSERT_TRUE(f);
            // A stream goes out as a binary frame and a string, further down, as a text frame.
            EXPECT_EQ(f->First, 0x82);
            EXPECT_EQ(f->Masked, !server);
            EXPECT_TRUE(f->Payload == p) << s;
        }
        lb.Conn->WriteData("h\xC3\xA9llo");
        auto t = lb.PeerFrame();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->First, 0x81);
        EXPECT_EQ(std::string(t->Payload.begin(), t->Payload.end()), "h\xC3\xA9llo");
    }
}

TEST(WSCodec, FragmentedWritesFollowTheStreamingTable) {
    TWSLoopback lb(true);
    // Seven characters cut by three give "abc", "def" and "g". The opcode is on the first frame
    // and the final bit on the last, hence 0x01, 0x00 and 0x80.
    lb.Conn->WriteData("abcdefg", 3);
    std::vector<std::pair<int, std::string>> got;
    for (int i = 0; i < 3; ++i) {
        auto f = lb.PeerFrame();
        ASSERT_TRUE(f);
        got.emplace_back(f->First, std::string(f->Payload.begin(), f->Payload.end()));
    }
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{0x01, "abc"}, {0x00, "def"}, {0x80, "g"}}));
    // Here the caller makes the fragments: a size of 0 leaves each string uncut, and the third
    // argument says whether it opens, continues or ends the message.
    lb.Conn->WriteData("one", 0, stmFirst);
    lb.Conn->WriteData("two", 0, stmContinue);
    lb.Conn->WriteData("three", 0, stmLast);
    got.clear();
    for (int i = 0; i < 3; ++i) {
        auto f = lb.PeerFrame();
        ASSERT_TRUE(f);
        got.emplace_back(f->First, std::string(f->Payload.begin(), f->Payload.end()));
    }
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{0x01, "one"}, {0x00, "two"}, {0x80, "three"}}));
}

TEST(WSCodec, ACompressedFragmentedWriteIsCompressedOnceWithRSV1OnTheFirstFrameOnly) {
    TWSLoopback lb(true);
    lb.Conn->Extensions()->SetMode(appServer);
    lb.Conn->Extensions()->PerMessage_Deflate()->Enabled = true;
    lb.Conn->Extensions()->DecodeExtensions("permessage-deflate");
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "fragment " + std::to_string(i) + " ";
    // 64 is the fragment size. The text is far longer than that even when compressed, so several
    // frames are expected.
    lb.Conn->WriteData(text, 64);
    TNetBytes deflated;
    for (bool first = true;; first = false) {
        auto f = lb.PeerFrame();
        ASSERT_TRUE(f);
        // The later frames carry neither RSV1 nor the opcode; a reader takes both from the first
        // frame.
        EXPECT_EQ(f->Rsv(), first ? 0x40 : 0x00);
        EXPECT_EQ(f->OpCode(), first ? opText : opContinuation);
        // The parts belong to one compressed stream and can be inflated only when joined in order.
        deflated.insert(deflated.end(), f->Payload.begin(), f->Payload.end());
        if (f->Fin()) break;
    }
    // A second connection in the reading role inflates what was sent: the compressed text, cut, is one
    // message for a reader of RFC 7692.
    TWSLoopback rx(false);
    rx.Conn->Extensions()->SetMode(appClient);
    rx.Conn->Extensions()->PerMessage_Deflate()->Enabled = true;
    rx.Conn->Extensions()->DecodeExtensions("permessage-deflate");
    // The joined data goes out again under a single header: 0xC1 for a final, compressed text
    // frame, unmasked because this reader is a client.
    rx.Feed(RawFrame(0xC1, deflated, false));
    ASSERT_EQ(rx.Conn->Texts.size(), 1u);
    EXPECT_EQ(rx.Conn->Texts[0], text);
}

TEST(WSCodec, CloseCodeAndReasonAreKeptAndTheReplyIsAClose1000) {
    TWSLoopback lb(true);
    lb.Feed(RawFrame(0x88, ClosePayload(4001, "going away"), true));
    // The peer's own code and reason stay readable after the connection has closed, while the
    // reply carries 1000.
    EXPECT_EQ(lb.Conn->CloseCode.load(), 4001);
    EXPECT_EQ(lb.Conn->CloseReason(), "going away");
    auto f = lb.PeerFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->OpCode(), opClose);
    EXPECT_EQ(f->CloseCode(), 1000);
}

TEST(WSCodec, CloseWritesTheCodeAndStopsReading) {
    TWSLoopback lb(false);
    lb.Conn->Close(4002);
    auto f = lb.PeerFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->First, 0x88);
    EXPECT_TRUE(f->Masked);
    EXPECT_EQ(f->CloseCode(), 4002);
    EXPECT_TRUE(lb.Conn->Disconnected());
    // The peer can still send after the codec has closed; the frame must not reach the event list.
    lb.Feed(RawFrame(0x81, Bytes("late"), false));
    EXPECT_TRUE(lb.Conn->Events.empty());
    // Dropping the connection afterwards sends no second close frame.
    lb.Conn->Disconnect();
    // The close frame was already taken above, so another one would appear here.
    EXPECT_FALSE(lb.PeerFrame(2000));
}

TEST(WSCodec, WithoutRaisingOrCleanDisconnectAProtocolErrorOnlyDropsTheSocket) {
    TWSLoopback lb(true);
    // The first switch keeps the error from the reading thread and the second leaves out the close
    // frame. Dropping the socket depends on neither.
    lb.Conn->RaiseDisconnectExceptions = false;
    lb.Conn->CleanDisconnect = false;
    // 0x83 carries the undefined opcode 3, the same fault that raises an error and closes with
    // 1002 in the table.
    lb.Feed(RawFrame(0x83, {}, true));
    EXPECT_TRUE(lb.Errors.empty());
    EXPECT_TRUE(lb.Conn->Disconnected());
    // No close frame: the socket just ends.
    EXPECT_FALSE(lb.PeerFrame(2000));
}

TEST(WSCodec, PongsMatchPendingPingsAsOctets) {
    TWSLoopback lb(true);
    const std::string payload("\xFF\x01\xC3", 3);
    lb.Conn->Ping(payload);
    auto f = lb.PeerFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->First, 0x89);
    EXPECT_EQ(std::string(f->Payload.begin(), f->Payload.end()), payload);
    EXPECT_EQ(lb.Conn->QueuePingList()->Count(), 1);
    // The payload FF 01 C3 is not valid UTF-8. The strict check is for text, so a pong with these
    // octets has to pass and match its ping.
    lb.Conn->ValidateUTF8 = true;
    lb.Feed(RawFrame(0x8A, f->Payload, true));
    EXPECT_TRUE(lb.Errors.empty());
    EXPECT_EQ(lb.Conn->Pong(), payload);
    EXPECT_EQ(lb.Conn->QueuePingList()->Count(), 0);
    EXPECT_FALSE(lb.Conn->Disconnected());
}

TEST(WSCodec, APongForTheLatestOfSeveralPingsAnswersThemAll) {
    TWSLoopback lb(true);
    lb.Conn->Ping("1");
    lb.Conn->Ping("2");
    lb.Conn->Ping("3");
    // The pings "1" and "2" are older than the one answered, so they leave the list along with it.
    lb.Feed(RawFrame(0x8A, Bytes("3"), true));
    EXPECT_EQ(lb.Conn->QueuePingList()->Count(), 0);
    EXPECT_FALSE(lb.Conn->Disconnected());
}

TEST(WSCodec, APongMatchingNoPendingPingClosesWith1000) {
    TWSLoopback lb(true);
    lb.Conn->Ping("a");
    // Takes the ping off the socket, so the next frame read by the peer is the close.
    ASSERT_TRUE(lb.PeerFrame());
    lb.Feed(RawFrame(0x8A, Bytes("b"), true));
    // The pending "a" is what makes "b" an error; with an empty list the same pong would be
    // ignored.
    EXPECT_EQ(lb.Errors, std::vector<std::string>{RSWSPongDifferent});
    auto f = lb.PeerFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->CloseCode(), 1000);
}

TEST(WSCodec, PingWithATimeOutSeesTheReplyReadByAnotherThread) {
    TWSLoopback lb(true);
    std::atomic<bool> stop{false};
    // The raw end answers every ping; the codec's reading runs on its own thread.
    std::thread peer([&] {
        while (!stop) {
            auto f = lb.PeerFrame(100);
            if (f && f->OpCode() == opPing) lb.PeerSend(RawFrame(0x8A, f->Payload, true));
        }
    });
    // Ping waits in the test's thread while this one reads, so the pong has to be handed over
    // between threads. Without this reader nobody would take it off the socket and the wait would
    // run out.
    std::thread reader([&] {
        while (!stop) {
            lb.WaitInput(1, 50);
            lb.Pass();
        }
    });
    EXPECT_TRUE(lb.Conn->Ping("p1", 5000));
    EXPECT_TRUE(lb.Conn->Ping("p2", 5000));
    // Both loops look at the flag again after at most 100 and 50 milliseconds of waiting, so the
    // joins below come to an end.
    stop = true;
    peer.join();
    reader.join();
}

TEST(WSCodec, WritingToAFailedSocketRaisesErrorWritingMessage) {
    TWSLoopback lb(true);
    ::shutdown(lb.Peer, SHUT_RDWR);
    ::close(lb.Peer);
    // The descriptor is closed, and the system may give its number to another one, so it must not
    // be kept.
    lb.Peer = -1;
    bool raised = false;
    // The first writes may still be taken by the kernel; a reset follows.
    for (int i = 0; i < 200 && !raised; ++i) {
        // A different exception type is not caught and fails the test.
        try {
            lb.Conn->WriteData(std::string(1000, 'x'));
        } catch (const TjovWSException& e) {
            raised = true;
            // Searching backwards from position 0 can match there alone, so this tests for the
            // beginning of the text. What stands between it and the full stop depends on the
            // system.
            EXPECT_EQ(e.Message().rfind("Error writing message ", 0), 0u) << e.Message();
            EXPECT_EQ(e.Message().back(), '.');
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(raised);
}

TEST(WSCodec, FramesThatArriveTogetherAreAllHandledInOnePass) {
    TWSLoopback lb(true);
    TNetBytes all;
    for (int i = 0; i < 50; ++i) {
        TNetBytes w = RawFrame(0x81, Bytes("m" + std::to_string(i)), true);
        all.insert(all.end(), w.begin(), w.end());
    }
    lb.PeerSend(all);
    lb.WaitInput(static_cast<int64_t>(all.size()));
    // Everything has to be buffered before the single call below: ten frames of 8 octets and forty
    // of 9, 440 in all. Otherwise a missing message could be one that had not arrived yet.
    ASSERT_EQ(lb.Conn->GetInputSize(), static_cast<int64_t>(all.size()));
    lb.Conn->ReadFrames(true);
    EXPECT_EQ(lb.Conn->Texts.size(), 50u);
    EXPECT_EQ(lb.Conn->GetInputSize(), 0);
}

// Two connections read by one thread, with large messages arriving interleaved in small pieces: each
// reader's state is its own.
TEST(WSCodec, TwoConnectionsOnOneThreadKeepTheirOwnReaderState) {
    TWSLoopback a(true);
    TWSLoopback b(false);
    const size_t size = 3u << 20;
    TNetBytes pa(size), pb(size);
    for (size_t i = 0; i < size; ++i) {
        pa[i] = static_cast<uint8_t>(i * 7);
        pb[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    TNetBytes wa = RawFrame(0x82, pa, true);
    // The large frame leaves its message open and the small one ends it, so this connection keeps
    // a collected part while the other one is in the middle of a masked frame.
    TNetBytes wb = RawFrame(0x02, pb, false);
    TNetBytes wb2 = RawFrame(0x80, Bytes("tail"), false);
    wb.insert(wb.end(), wb2.begin(), wb2.end());
    size_t oa = 0, ob = 0;
    // One more than a multiple of 4, so each full piece moves the position in the mask key by one
    // octet.
    const size_t piece = 65521;
    while (oa < wa.size() || ob < wb.size()) {
        for (auto [lb, w, o] :
             {std::tuple<TWSLoopback*, TNetBytes*, size_t*>{&a, &wa, &oa}, {&b, &wb, &ob}}) {
            if (*o >= w->size()) continue;
            const size_t n = std::min(piece, w->size() - *o);
            lb->PeerSend(TNetBytes(w->begin() + *o, w->begin() + *o + n));
            *o += n;
            // Waits for a single octet, not for the whole piece, so a pass may find any part of
            // what was sent.
            lb->WaitInput(1);
            lb->Pass();
        }
    }
    // Takes what the sending loop left unread. The number of rounds is limited, so a lost message
    // ends in a failed assertion and not in a hang.
    for (int i = 0; i < 100 && (a.Conn->Binaries.empty() || b.Conn->Binaries.empty()); ++i) {
        a.WaitInput(1, 10);
        a.Pass();
        b.WaitInput(1, 10);
        b.Pass();
    }
    ASSERT_EQ(a.Conn->Binaries.size(), 1u);
    ASSERT_EQ(b.Conn->Binaries.size(), 1u);
    EXPECT_TRUE(a.Conn->Binaries[0] == pa);
    // The second connection delivers one message, made of the large fragment and the tail.
    pb.insert(pb.end(), {'t', 'a', 'i', 'l'});
    EXPECT_TRUE(b.Conn->Binaries[0] == pb);
}

// Text messages of one large frame that come in many pieces, on connections read by one thread: each is
// delivered once and whole, whichever piece ends the frame (pieces of an odd size move the masking key's
// phase and cut two-octet characters); a control frame and a short message behind one are read as usual;
// a frame cut off by a disconnect delivers nothing; the strict check still refuses a bad character at the
// end or in the middle of a large frame (checked piece by piece as it comes), and without it a bad octet in
// the middle becomes a replacement character.
TEST(WSCodec, LargeTextFramesInPiecesOnOneThreadArriveWholeOnce) {
    // One connection per entry. The checks after the loops address them by index, so the order of
    // the table matters.
    struct TCase {
        bool Server;
        size_t Size;
        bool Strict;
        bool BadTail;
        bool CutOff;
        bool BadMiddle = false;
    };
    const TCase cases[] = {
        {true, (3u << 20) + 7, true, false, false},        // masked, a multiple of no piece or key length
        {false, 2u << 20, false, false, false},            // unmasked, followed by a ping and a short message
        {true, 1u << 20, false, false, true},              // disconnected halfway through the frame
        {true, (1u << 20) + 1, true, true, false},         // the last character is cut: 1007
        {true, (1u << 20) + 3, true, false, false, true},  // a bad octet in the middle: 1007
        {true, (2u << 20) + 5, false, false, false, true}, // the same, not strict: replaced
    };
    std::vector<std::unique_ptr<TWSLoopback>> loops;
    std::vector<std::string> texts;
    std::vector<TNetBytes> wires;
    for (const TCase& c : cases) {
        loops.push_back(std::make_unique<TWSLoopback>(c.Server));
        loops.back()->Conn->ValidateUTF8 = c.Strict;
        std::string text;
        // The pattern is one two-octet character followed by "ab" twice, six octets in all, which
        // puts character borders and piece borders in changing positions.
        while (text.size() + 2 <= c.Size) {
            text += (text.size() % 6 == 0) ? "\xC3\xA9" : "ab";
        }
        while (text.size() < c.Size)
            text += 'z';
        // The entry that uses this has an odd size, so the octet replaced is the filler 'z'. What
        // is left is a lead octet with nothing after it.
        if (c.BadTail) text.back() = '\xC3';
        // An ASCII position (the pattern repeats every six octets, the two-octet character first).
        const size_t middle = c.Size / 2 - (c.Size / 2) % 6 + 3;
        // Position 3 of the pattern is a 'b', so no character next to it is damaged, and 0xFF
        // cannot occur in UTF-8. For 1048579 octets the half is 524289 with remainder 3, which
        // makes that the position used.
        if (c.BadMiddle) text[middle] = '\xFF';
        TNetBytes w = RawFrame(0x81, TNetBytes(text.begin(), text.end()), c.Server);
        // A frame whose end is misjudged would swallow the ping or the short message behind it.
        if (!c.Server) {
            TNetBytes ping = RawFrame(0x89, Bytes("p"), false);
            TNetBytes after = RawFrame(0x81, Bytes("after"), false);
            w.insert(w.end(), ping.begin(), ping.end());
            w.insert(w.end(), after.begin(), after.end());
        }
        // The header still announces the full size, so the reader goes on waiting for the missing
        // half.
        if (c.CutOff) w.resize(w.size() / 2);
        texts.push_back(std::move(text));
        wires.push_back(std::move(w));
    }
    std::vector<size_t> sent(loops.size(), 0);
    const size_t piece = 65521;
    // One piece per connection and round, so each one stops inside its frame while the same thread
    // reads the others.
    for (bool more = true; more;) {
        more = false;
        for (size_t i = 0; i < loops.size(); ++i) {
            if (sent[i] >= wires[i].size()) continue;
            const size_t n = std::min(piece, wires[i].size() - sent[i]);
            loops[i]->PeerSend(TNetBytes(wires[i].begin() + sent[i], wires[i].begin() + sent[i] + n));
            sent[i] += n;
            loops[i]->WaitInput(1);
            loops[i]->Pass();
            more = more || sent[i] < wires[i].size();
        }
    }
    // The third connection is left out because its frame can never be completed; the fifth and
    // fourth finish with an error, the rest with their texts.
    auto done = [&] {
        return loops[0]->Conn->Texts.size() == 1 && loops[1]->Conn->Texts.size() == 2 &&
               !loops[3]->Errors.empty() && !loops[4]->Errors.empty() && loops[5]->Conn->Texts.size() == 1;
    };
    for (int round = 0; round < 200 && !done(); ++round) {
        for (auto& lb : loops) {
            lb->WaitInput(1, 10);
            lb->Pass();
        }
    }
    // Comes after the reading rounds, so the connection ends with part of the frame already taken
    // in. That part must not be delivered as text.
    loops[2]->Conn->Disconnect();
    ASSERT_EQ(loops[0]->Conn->Texts.size(), 1u);
    EXPECT_TRUE(loops[0]->Conn->Texts[0] == texts[0]);
    EXPECT_TRUE(loops[0]->Errors.empty());
    ASSERT_EQ(loops[1]->Conn->Texts.size(), 2u);
    EXPECT_TRUE(loops[1]->Conn->Texts[0] == texts[1]);
    EXPECT_EQ(loops[1]->Conn->Texts[1], "after");
    EXPECT_TRUE(loops[2]->Conn->Texts.empty());
    EXPECT_TRUE(loops[3]->Conn->Texts.empty());
    // Exactly one error: once the text is refused, later pieces must not report it again.
    ASSERT_EQ(loops[3]->Errors.size(), 1u);
    EXPECT_EQ(loops[3]->Errors[0], RSWSInvalidUTF8);
    EXPECT_TRUE(loops[4]->Conn->Texts.empty());
    ASSERT_EQ(loops[4]->Errors.size(), 1u);
    EXPECT_EQ(loops[4]->Errors[0], RSWSInvalidUTF8);
    ASSERT_EQ(loops[5]->Conn->Texts.size(), 1u);
    const size_t middle = cases[5].Size / 2 - (cases[5].Size / 2) % 6 + 3;
    // The stored text already contains the bad octet. It is replaced by the three octets of
    // U+FFFD, which makes the result two octets longer, and the text on both sides stays as it
    // was.
    const std::string replaced = texts[5].substr(0, middle) + "\xEF\xBF\xBD" + texts[5].substr(middle + 1);
    EXPECT_TRUE(loops[5]->Conn->Texts[0] == replaced);
    EXPECT_TRUE(loops[5]->Errors.empty());
}

// Writers on several threads while the reading thread answers pings: whole frames never interleave.
TEST(WSCodecThreads, ConcurrentWritersNeverInterleaveFrames) {
    TWSLoopback lb(true);
    constexpr int kThreads = 4;
    constexpr int kEach = 150;
    std::atomic<bool> stop{false};
    // Filled by the collector alone and read by the test after that thread is joined, so it needs
    // no lock.
    std::vector<TRawFrame> frames;
    std::thread collector([&] {
        // Goes on after the stop until all 600 messages are in, since some may still be in the
        // socket. Three seconds without a frame end it, and the count below then fails.
        while (!stop || frames.size() < kThreads * kEach) {
            auto f = lb.PeerFrame(3000);
            if (!f) break;
            if (f->OpCode() != opPong) frames.push_back(*f);
        }
    });
    std::thread pinger([&] {
        for (int i = 0; i < 100; ++i)
            lb.PeerSend(RawFrame(0x89, Bytes("p" + std::to_string(i)), true));
    });
    // This thread writes the pongs, so the codec has five threads writing at once.
    std::thread reader([&] {
        while (!stop) {
            lb.WaitInput(1, 20);
            lb.Pass();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            // The sizes run from 1 to over 65535 octets and so use all three length forms; for i =
            // 68 it is 66437. Each thread fills its messages with a letter of its own.
            for (int i = 0; i < kEach; ++i)
                lb.Conn->WriteData(
                    std::string(static_cast<size_t>(1 + (i * 977) % 70000), static_cast<char>('a' + t)));
        });
    for (auto& w : writers)
        w.join();
    pinger.join();
    // The writers and the pinger are done by now. The flag has to be set before the reader is
    // joined, because its loop has no other end.
    stop = true;
    reader.join();
    collector.join();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kThreads * kEach));
    for (const TRawFrame& f : frames) {
        // Octets from another frame inside a payload would also shift the next header, which then
        // no longer starts with 0x81.
        ASSERT_EQ(f.First, 0x81);
        ASSERT_FALSE(f.Payload.empty());
        const uint8_t c = f.Payload[0];
        // One letter throughout means that the payload came from a single writer.
        EXPECT_TRUE(std::all_of(f.Payload.begin(), f.Payload.end(), [c](uint8_t x) { return x == c; }));
    }
    EXPECT_TRUE(lb.Errors.empty());
}

} // namespace
} // namespace jov
