// The frame reader at every split of its input, each of its errors from a hand-made frame, and the
// writer's frames.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <functional>
#include <string>
#include <vector>

#include "HTTP2TestSupport.h"

using namespace jov;
using namespace jov::test;

namespace {

std::string Hex(const uint8_t* p, size_t n) {
    return HexText(p, n);
}

// A server's read side that writes every event it fires into a log.
struct TRecorder {
    // The handlers set in the constructor capture this, so a recorder has to stay where it was
    // built; a copy's handlers would still write to the first one's log.
    TjovHTTP2_Frame Reader{h2frServerRead};
    std::vector<std::string> Log;

    TRecorder() {
        // The limit is set well above the two streams of SampleStream, so the split test does not
        // meet it.
        Reader.MaxConcurrentStreams = 100;
        // Whatever the reader sends by itself lands in the same log as the events, so its place
        // among them is compared too.
        Reader.OnWriteBytes = [this](TjovHTTP2_Frame*, const uint8_t* b, size_t n) {
            Log.push_back("write " + Hex(b, n));
        };
        Reader.OnReadFrameData = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_Data* f) {
            // View and ViewLength give the payload without its padding: the padded frame of
            // SampleStream logs as 68656c6c6f, which is "hello". The end mark tells the last frame
            // of a body from the others.
            Log.push_back("data " + std::to_string(f->StreamIdentifier) + " " + Hex(f->View, f->ViewLength) +
                          (f->EndStream ? " end" : ""));
        };
        Reader.OnReadFrameHeaders = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_Headers* f) {
            std::string s = "headers " + std::to_string(f->StreamIdentifier);
            for (const auto& h : f->Headers)
                s += " " + h.Name + "=" + h.Value;
            Log.push_back(s);
        };
        Reader.OnReadFramePriority = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_Priority* f) {
            Log.push_back("priority " + std::to_string(f->StreamIdentifier) + " on " +
                          std::to_string(f->StreamDependency) + " weight " + std::to_string(f->Weight));
        };
        Reader.OnReadFrameRSTStream = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_RSTStream* f) {
            Log.push_back("rst " + std::to_string(f->StreamIdentifier) + " " + std::to_string(f->ErrorCode));
        };
        Reader.OnReadFrameSettings = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_Settings* f) {
            // Without ACK the text between "settings" and "window" is empty, which leaves two
            // spaces there; the expected strings rely on that. NamedMask shows which settings the
            // frame itself carried, apart from values that are defaults or come from an earlier
            // frame.
            Log.push_back("settings " + std::string(f->ACK ? "ack" : "") + " window " +
                          std::to_string(f->InitialWindowSize) + " table " +
                          std::to_string(f->HeaderTableSize) + " named " + std::to_string(f->NamedMask));
        };
        Reader.OnReadFramePing = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_Ping* f) {
            Log.push_back("ping " + Hex(f->Payload.data(), 8) + (f->ACK ? " ack" : ""));
        };
        Reader.OnReadFrameGoAway = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_GoAway* f) {
            Log.push_back("goaway " + std::to_string(f->LastStreamid) + " " + std::to_string(f->ErrorCode) +
                          " " + f->AdditionalDebugData);
        };
        Reader.OnReadFrameWindowUpdate = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_WindowUpdate* f) {
            Log.push_back("window " + std::to_string(f->StreamIdentifier) + " " +
                          std::to_string(f->WindowSizeIncrement));
        };
        Reader.OnReadFrameContinuation = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_Continuation* f) {
            Log.push_back("continuation " + std::to_string(f->StreamIdentifier));
        };
        // This fires once the message has ended, and Data then holds the whole body put together
        // from its DATA frames: "hello" and " world" log as "hello world".
        Reader.OnReadStreamResponse = [this](TjovHTTP2_Frame*, TjovHTTP2_StreamResponse* s) {
            Log.push_back("complete " + std::to_string(s->StreamIdentifier) + " " +
                          std::string(s->Data.begin(), s->Data.end()));
        };
    }
};

// Two requests on one connection: one with its block over three frames and a padded body, one with
// priority and padding, among every other frame type and an unknown one.
TOctets SampleStream() {
    // One coder makes both blocks, as one connection would. The second block may point at table
    // entries that the first one added, so the blocks must be encoded in the order in which they
    // are sent.
    TjovHTTP2_HPACK coder;
    TjovHTTP2_HeaderList first = RequestHeaders("/upload", "POST");
    // The 11 octets are the 5 of "hello" and the 6 of " world". Padding does not count, and a
    // wrong number would end the stream with the content-length error.
    first.push_back({"content-length", "11"});
    // The long value makes the block big enough for the cuts at 10 and 100 below: even
    // Huffman-coded at six bits a letter, 300 letters take 225 octets.
    first.push_back({"user-agent", std::string(300, 'u')});
    TOctets block1 = RequestBlock(coder, first);
    TOctets block2 = RequestBlock(coder, RequestHeaders("/second"));
    // The cuts pay no heed to where a field begins or ends, so the block can be decoded only after
    // its three fragments are joined. The offsets need a block of at least 100 octets.
    TOctets part1(block1.begin(), block1.begin() + 10), part2(block1.begin() + 10, block1.begin() + 100),
        part3(block1.begin() + 100, block1.end());
    // The first octet is the pad length, 3, followed by five octets of data and three of padding.
    TOctets padded = {3, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
    // The order is fixed by the frame layout: pad length 2, the dependency on stream 1 with its
    // top bit marking it exclusive, weight 200, the block, then two octets of padding.
    TOctets prio = Cat({{2}, U32(0x80000001), {200}, block2, {0, 0}});
    // The order of frames matters. The unknown type stands after END_HEADERS, because inside an
    // open block it would be an error, and each stream is opened before its DATA or RST_STREAM.
    // PRIORITY is the exception and may name a stream that is still idle. Setting 0x0300 is an
    // identifier the reader does not know and has to skip.
    return Cat(
        {H2Frame(h2ftSETTINGS, 0, 0, Cat({Setting(4, 1000000), Setting(0x0300, 7)})),
         H2Frame(h2ftPRIORITY, 0, 9, Cat({U32(0), {15}})), // idle stream
         H2Frame(h2ftHEADERS, 0, 1, part1), H2Frame(h2ftCONTINUATION, 0, 1, part2),
         H2Frame(h2ftCONTINUATION, h2flEND_HEADERS, 1, part3), H2Frame(h2ftDATA, h2flPADDED, 1, padded),
         H2Frame(0x0A, 0xFF, 0, {1, 2, 3}), // unknown type between frames
         H2Frame(h2ftPING, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}), H2Frame(h2ftWINDOW_UPDATE, 0, 0, U32(0x80000100)),
         H2Frame(h2ftDATA, h2flEND_STREAM, 1, {' ', 'w', 'o', 'r', 'l', 'd'}),
         H2Frame(h2ftHEADERS, h2flEND_HEADERS | h2flEND_STREAM | h2flPADDED | h2flPRIORITY, 3, prio),
         H2Frame(h2ftSETTINGS, h2flACK, 0, {}), H2Frame(h2ftRST_STREAM, 0, 3, U32(8)),
         H2Frame(h2ftGOAWAY, 0, 0, Cat({U32(3), U32(0), {'b', 'y', 'e'}}))});
}

// The cuts are offsets from the start of the stream, in rising order and not past its end. With no
// cuts the whole stream goes in by one call. Each run has its own recorder, so no half-read frame
// or header table carries over to the next.
std::vector<std::string> ReadInPieces(const TOctets& aStream, const std::vector<size_t>& aCuts) {
    TRecorder r;
    size_t pos = 0;
    for (size_t cut : aCuts) {
        r.Reader.ReadBytes(aStream.data() + pos, cut - pos);
        pos = cut;
    }
    // The rest after the last cut goes in here; without it the final frames would be missing from
    // the log.
    r.Reader.ReadBytes(aStream.data() + pos, aStream.size() - pos);
    return r.Log;
}

// One input that must fail, with the code, the response and the text expected of the exception.
// Setup, when given, changes the reader's limits before it gets its first octet.
struct TErrorCase {
    const char* Name;
    TOctets Input;
    Th2ErrorCodes Code;
    Th2ErrorResponse Response;
    std::string Message;
    std::function<void(TjovHTTP2_Frame&)> Setup = nullptr;
};

// Each call encodes with a new coder, so its block never points at entries left by an earlier
// block. Dynamic table indexes count back from the newest entry, which is why several such blocks
// can still follow each other into one reader. Flags of 0 leave the block open, for the cases that
// put a wrong frame where a CONTINUATION belongs.
TOctets Open(uint32_t aStream, uint8_t aFlags = h2flEND_HEADERS,
             TjovHTTP2_HeaderList aHeaders = RequestHeaders()) {
    TjovHTTP2_HPACK coder;
    return H2Frame(h2ftHEADERS, aFlags, aStream, RequestBlock(coder, aHeaders));
}

// END_STREAM is not set, so a body may follow, as the content-length case needs.
TOctets Headers(TjovHTTP2_HeaderList aHeaders, uint32_t aStream = 1) {
    return Open(aStream, h2flEND_HEADERS, aHeaders);
}

// The base is taken by value, so the caller's list stays as it was. The extra fields go to the
// end. RequestHeaders gives pseudo-headers alone, so a second ":path" added here still stands
// among pseudo-headers and meets the duplicate check, not the one for pseudo-headers after a
// regular field.
TjovHTTP2_HeaderList With(TjovHTTP2_HeaderList aBase, std::initializer_list<TjovHTTP2_TableEntry> aExtra) {
    aBase.insert(aBase.end(), aExtra);
    return aBase;
}

} // namespace

TEST(HTTP2Frame, ReaderGivesTheSameFramesAtEverySplit) {
    const TOctets stream = SampleStream();
    // The run without cuts is the reference for the others, so the checks on single entries below
    // anchor what the comparisons by themselves could not: that the shared result is right.
    const auto whole = ReadInPieces(stream, {});
    // This must be an ASSERT, since the lines below index into the log.
    ASSERT_GE(whole.size(), 14u);
    // The mask 16 is 1 << 4, for the initial window size alone; the unknown 0x0300 adds no bit.
    // The table size of 4096 was not sent and is the default.
    EXPECT_EQ(whole[0], "settings  window 1000000 table 4096 named 16");
    // The weight is the octet as sent, without the one that HTTP/2 adds to get the real weight.
    EXPECT_EQ(whole[1], "priority 9 on 0 weight 15");
    // Entries 2 to 4 belong to the block of stream 1 with its HEADERS and two CONTINUATION frames,
    // which puts the first DATA at 5.
    EXPECT_EQ(whole[5], "data 1 68656c6c6f");
    // One cut at each offset falls inside every frame header, length field, pad length and
    // fragment in turn, so state that is lost between two calls shows up at an exact place.
    for (size_t cut = 1; cut < stream.size(); cut++)
        ASSERT_EQ(ReadInPieces(stream, {cut}), whole) << "cut " << cut;
    // Many cuts in one run catch what a single cut cannot, such as a frame spread over more than
    // two calls. Step 9 is the length of a frame header, with 7 and 10 near it, and step 1 gives
    // the reader one octet at a time.
    for (size_t step : {1, 2, 3, 7, 9, 10, 64}) {
        std::vector<size_t> cuts;
        // Stopping short of the size leaves at least one octet for the final read in ReadInPieces.
        for (size_t c = step; c < stream.size(); c += step)
            cuts.push_back(c);
        ASSERT_EQ(ReadInPieces(stream, cuts), whole) << "step " << step;
    }
    // The later entries are looked up by text instead of by index, so these checks do not fix
    // their places.
    std::string all;
    for (const auto& l : whole)
        all += l + "\n";
    EXPECT_NE(all.find("complete 1 hello world"), std::string::npos) << all;
    EXPECT_NE(all.find("headers 3 :method=GET :scheme=https :path=/second"), std::string::npos) << all;
    EXPECT_NE(all.find("rst 3 8"), std::string::npos) << all;
    EXPECT_NE(all.find("goaway 3 0 bye"), std::string::npos) << all;
    // The reserved bit of the increment is ignored.
    EXPECT_NE(all.find("window 0 256"), std::string::npos) << all;
}

// An input holds the frames needed to bring the reader to the state in question, then the one that
// breaks a rule. Since the message is compared along with the code, an input that fails too early,
// or on another rule with the same code, does not pass.
TEST(HTTP2Frame, EveryReaderErrorEndsWithItsCode) {
    // The three other pseudo-headers are present and valid, so the missing one is the sole reason
    // to refuse the block.
    TjovHTTP2_HeaderList noAuthority = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}};
    // Many values sit right at a limit. A max frame size of 16383 is one below the least allowed,
    // and an initial window of 0x80000000 is one above the greatest. ENABLE_PUSH 256 has a low
    // octet of zero, so a reader that looked at that octet alone would accept it. The stream
    // increment 0x80000000 is zero once its reserved bit is dropped. In the stream window case
    // 4000 fits into 10000, but 7000 more makes 11000. GO_AWAY marks errors that end the
    // connection, RST_STREAM those that end one stream.
    const TErrorCase cases[] = {
        {"oversized", H2Frame(h2ftHEADERS, 0, 1, TOctets(20000)), h2erFRAME_SIZE_ERROR, h2errGO_AWAY,
         "Frame size greater than MaxFrameSize: 16384"},
        {"ping 7", H2Frame(h2ftPING, 0, 0, TOctets(7)), h2erFRAME_SIZE_ERROR, h2errGO_AWAY,
         "PING FRAME: Frame size must be 8 octets."},
        {"settings ack payload", H2Frame(h2ftSETTINGS, h2flACK, 0, TOctets(6)), h2erFRAME_SIZE_ERROR,
         h2errGO_AWAY, "When Settings FRAME has ACK enabled, payload must be empty."},
        {"settings 7", H2Frame(h2ftSETTINGS, 0, 0, TOctets(7)), h2erFRAME_SIZE_ERROR, h2errGO_AWAY,
         "SETTINGS FRAME: Payload must be multiple of 6 octets."},
        {"max frame size", H2Frame(h2ftSETTINGS, 0, 0, Setting(5, 16383)), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "Invalid Max Frame Size"},
        {"enable push 256", H2Frame(h2ftSETTINGS, 0, 0, Setting(2, 256)), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "Invalid value Enable Push"},
        {"initial window", H2Frame(h2ftSETTINGS, 0, 0, Setting(4, 0x80000000)), h2erFLOW_CONTROL_ERROR,
         h2errGO_AWAY, "Invalid Initial Window Size"},
        {"settings on stream", H2Frame(h2ftSETTINGS, 0, 1, {}), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "SETTINGS FRAME: Stream Identifier can not be greater than zero."},
        {"ping on stream", H2Frame(h2ftPING, 0, 1, TOctets(8)), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "PING FRAME: Stream Identifier can not be greater than zero."},
        {"goaway on stream", H2Frame(h2ftGOAWAY, 0, 1, TOctets(8)), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "GO AWAY: Stream Identifier can not be greater than zero."},
        {"goaway short", H2Frame(h2ftGOAWAY, 0, 0, TOctets(7)), h2erFRAME_SIZE_ERROR, h2errGO_AWAY,
         "GO AWAY: Payload must be at least 8 octets."},
        {"data on 0", H2Frame(h2ftDATA, 0, 0, {}), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "DATA FRAME: Stream Identifier can not be zero."},
        {"headers on 0", H2Frame(h2ftHEADERS, 0, 0, {}), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "HEADER FRAME: Stream Identifier can not be zero."},
        {"priority on 0", H2Frame(h2ftPRIORITY, 0, 0, TOctets(5)), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "PRIORITY FRAME: Stream Identifier can not be zero."},
        {"rst on 0", H2Frame(h2ftRST_STREAM, 0, 0, TOctets(4)), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "RST_STREAM FRAME: Stream Identifier can not be zero."},
        {"push on 0", H2Frame(h2ftPUSH_PROMISE, 0, 0, TOctets(4)), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "PUSH PROMISE FRAME: Stream Identifier can not be zero."},
        {"continuation on 0", H2Frame(h2ftCONTINUATION, 0, 0, {}), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "CONTINUATION FRAME: Stream Identifier can not be zero."},
        {"push from a client", H2Frame(h2ftPUSH_PROMISE, h2flEND_HEADERS, 1, U32(2)), h2erPROTOCOL_ERROR,
         h2errGO_AWAY, "PUSH PROMISE FRAME: a client cannot push."},
        {"continuation without block", Cat({Open(1), H2Frame(h2ftCONTINUATION, h2flEND_HEADERS, 1, {})}),
         h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "CONTINUATION frame must be preceded by Frame with no EndHeaders."},
        {"ping inside a block", Cat({Open(1, 0), H2Frame(h2ftPING, 0, 0, TOctets(8))}), h2erPROTOCOL_ERROR,
         h2errGO_AWAY, "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION."},
        {"continuation of another stream",
         Cat({Open(1, 0), H2Frame(h2ftCONTINUATION, h2flEND_HEADERS, 3, {})}), h2erPROTOCOL_ERROR,
         h2errGO_AWAY, "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION."},
        {"unknown inside a block", Cat({Open(1, 0), H2Frame(0x0A, 0, 0, {})}), h2erPROTOCOL_ERROR,
         h2errGO_AWAY, "UNKNOWN frame must be preceded by Frame with no EndHeaders."},
        {"bad padding", H2Frame(h2ftDATA, h2flPADDED, 1, {5, 1, 2}), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "Padding Length is invalid."},
        {"headers padding", H2Frame(h2ftHEADERS, h2flPADDED | h2flEND_HEADERS, 1, {1}), h2erPROTOCOL_ERROR,
         h2errGO_AWAY, "Padding Length is invalid."},
        {"depends on itself", H2Frame(h2ftHEADERS, h2flPRIORITY | h2flEND_HEADERS, 1, Cat({U32(1), {16}})),
         h2erPROTOCOL_ERROR, h2errGO_AWAY, "Stream cannot depends on itself."},
        {"priority size", H2Frame(h2ftPRIORITY, 0, 1, TOctets(4)), h2erFRAME_SIZE_ERROR, h2errRST_STREAM,
         "Frame Size Error."},
        {"priority on itself", H2Frame(h2ftPRIORITY, 0, 5, Cat({U32(5), {1}})), h2erPROTOCOL_ERROR,
         h2errRST_STREAM, "Stream cannot depends on itself."},
        {"rst size", Cat({Open(1), H2Frame(h2ftRST_STREAM, 0, 1, TOctets(5))}), h2erFRAME_SIZE_ERROR,
         h2errGO_AWAY, "Frame Size Error."},
        {"rst idle", H2Frame(h2ftRST_STREAM, 0, 1, TOctets(4)), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "Idle Stream only accepts HEADERS or PUSHPROMISE frames."},
        {"window size", H2Frame(h2ftWINDOW_UPDATE, 0, 0, TOctets(8)), h2erFRAME_SIZE_ERROR, h2errGO_AWAY,
         "WINDOW UPDATE FRAME: Payload must be multiple of 4 octets."},
        {"window 0 on connection", H2Frame(h2ftWINDOW_UPDATE, 0, 0, U32(0)), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30"},
        {"window 0 on stream", Cat({Open(1), H2Frame(h2ftWINDOW_UPDATE, 0, 1, U32(0x80000000))}),
         h2erPROTOCOL_ERROR, h2errRST_STREAM,
         "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30"},
        {"data idle", H2Frame(h2ftDATA, 0, 1, {1}), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "Idle Stream only accepts HEADERS or PUSHPROMISE frames."},
        {"window idle", H2Frame(h2ftWINDOW_UPDATE, 0, 7, U32(1)), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "Idle Stream only accepts HEADERS or PUSHPROMISE frames."},
        {"data after end", Cat({Open(1, h2flEND_HEADERS | h2flEND_STREAM), H2Frame(h2ftDATA, 0, 1, {1})}),
         h2erSTREAM_CLOSED, h2errRST_STREAM,
         "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames."},
        {"data on a reset stream",
         Cat({Open(1), H2Frame(h2ftRST_STREAM, 0, 1, U32(8)), H2Frame(h2ftDATA, 0, 1, {1})}),
         h2erSTREAM_CLOSED, h2errRST_STREAM, "DATA FRAME: Stream Identifier already closed."},
        {"even stream", Open(2), h2erPROTOCOL_ERROR, h2errGO_AWAY, "Received Stream Identifier is Even."},
        {"lower stream", Cat({Open(5), Open(3)}), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "StreamIdentifier is lower than LAST Stream Received."},
        {"trailers", Cat({Open(1), Open(1)}), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "HEADER Frame cannot be received after receive EndHeaders = True."},
        {"concurrent", Cat({Open(1), Open(3), Open(5)}), h2erREFUSED_STREAM, h2errRST_STREAM,
         "CONCURRENT STREAM limit has been exceeded.",
         [](TjovHTTP2_Frame& f) { f.MaxConcurrentStreams = 2; }},
        {"content-length",
         Cat({Headers(With(RequestHeaders("/", "POST"), {{"content-length", "10"}})),
              H2Frame(h2ftDATA, h2flEND_STREAM, 1, TOctets(9))}),
         h2erPROTOCOL_ERROR, h2errGO_AWAY, "CONTENT-LENGTH is not equal the DATA frame payload length"},
        {"method case",
         Headers({{":method", "get"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}}),
         h2erPROTOCOL_ERROR, h2errGO_AWAY, "PSEUDO-HEADER :method value \"get\" is invalid."},
        {"empty path",
         Headers({{":method", "GET"}, {":scheme", "https"}, {":path", ""}, {":authority", "a"}}),
         h2erPROTOCOL_ERROR, h2errGO_AWAY, "PSEUDO-HEADER :path value \"\" is invalid."},
        {"no authority", Headers(noAuthority), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "PSEUDO-HEADER :authority not found."},
        {"upper case", Headers(With(RequestHeaders(), {{"Content-Type", "x"}})), h2erPROTOCOL_ERROR,
         h2errGO_AWAY, "HEADER name cannot contain UPPERCASE letters."},
        {"connection header", Headers(With(RequestHeaders(), {{"connection", "close"}})), h2erPROTOCOL_ERROR,
         h2errGO_AWAY, "CONNECTION HEADER fields are not allowed."},
        {"te", Headers(With(RequestHeaders(), {{"te", "gzip"}})), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "TE HEADER must not contain any value other than \"trailers\"."},
        {"pseudo after regular", Headers({{":method", "GET"}, {"x", "1"}, {":path", "/"}}),
         h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field."},
        {"duplicate", Headers(With(RequestHeaders(), {{":path", "/2"}})), h2erPROTOCOL_ERROR, h2errGO_AWAY,
         "PSEUDO-HEADER field cannot be duplicated."},
        {"unknown pseudo", Headers(With(RequestHeaders(), {{":protocol", "websocket"}})), h2erPROTOCOL_ERROR,
         h2errGO_AWAY, "PSEUDO-HEADER field is Unknown."},
        {"line break", Headers(With(RequestHeaders(), {{"x", "a\r\nb: c"}})), h2erPROTOCOL_ERROR,
         h2errGO_AWAY, "HEADER field cannot contain CR, LF or NUL."},
        {"hpack", H2Frame(h2ftHEADERS, h2flEND_HEADERS, 1, {0x80}), h2erCOMPRESSION_ERROR, h2errGO_AWAY,
         "Table Header item not found."},
        {"stream window",
         Cat({Open(1), H2Frame(h2ftDATA, 0, 1, TOctets(4000)), H2Frame(h2ftDATA, 0, 1, TOctets(7000))}),
         h2erFLOW_CONTROL_ERROR, h2errRST_STREAM, "DATA FRAME: flow-control window exceeded.",
         [](TjovHTTP2_Frame& f) { f.InitialReadWindowSize = 10000; }},
        {"connection window",
         Cat({Open(1), H2Frame(h2ftDATA, 0, 1, TOctets(20000)), H2Frame(h2ftDATA, 0, 1, TOctets(50000))}),
         h2erFLOW_CONTROL_ERROR, h2errGO_AWAY, "DATA FRAME: flow-control window exceeded.",
         [](TjovHTTP2_Frame& f) {
             // Frames of 20000 and 50000 octets are above the default of 16384 and would otherwise
             // fail on their size before any window is looked at.
             f.MaxFrameSize = 100000;
             // With a stream window this wide, the connection's own window of 65535 is the one
             // that runs out: 20000 fits, and 50000 more makes 70000. Hence GO_AWAY here, where
             // the stream window case expects RST_STREAM.
             f.InitialReadWindowSize = 1000000;
         }},
        {"data cap", Cat({Open(1), H2Frame(h2ftDATA, 0, 1, TOctets(3000))}), h2erENHANCE_YOUR_CALM,
         h2errGO_AWAY, "DATA FRAME: stream data exceeds MaxDataSize.",
         [](TjovHTTP2_Frame& f) { f.MaxDataSize = 2000; }},
    };
    // Each case gets a new reader, because open streams, used-up windows, the header table and
    // octets left unread after an error would all leak into the next one.
    for (const TErrorCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TjovHTTP2_Frame reader(h2frServerRead);
        // The limits must be in place before ReadBytes, which checks frames as it reads them.
        if (c.Setup) c.Setup(reader);
        ExpectHTTP2Error([&] { reader.ReadBytes(c.Input); }, c.Code, c.Response, c.Message);
    }
    // Every field of one HTTP/1.1 connection is refused; names that only resemble one pass.
    for (const char* name :
         {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
        SCOPED_TRACE(name);
        TjovHTTP2_Frame reader(h2frServerRead);
        ExpectHTTP2Error(
            [&] {
                reader.ReadBytes(Headers(With(RequestHeaders(), {{name, "x"}})));
            },
            h2erPROTOCOL_ERROR, h2errGO_AWAY, "CONNECTION HEADER fields are not allowed.");
    }
    // These are one letter short, one letter or a suffix too long, or differ in the last letter. A
    // check by prefix, by length or by first letters would refuse some of them.
    for (const char* name : {"upgrade-insecure-requests", "connectio", "keep-alives", "transfer-encoding0",
                             "upgradf", "proxy-connectiom", "connection-x"}) {
        SCOPED_TRACE(name);
        TjovHTTP2_Frame reader(h2frServerRead);
        EXPECT_NO_THROW(reader.ReadBytes(Headers(With(RequestHeaders(), {{name, "x"}}))));
    }
}

// A stream error is thrown out of ReadBytes in the middle of its input. The reader has to keep the
// frames behind the bad one and stay usable, since the peer will not send them again.
TEST(HTTP2Frame, AfterAStreamErrorTheConnectionReadsOn) {
    TRecorder r;
    // Stream 1 takes the single place, so stream 3 is refused. The RST_STREAM for stream 1 then
    // frees the place for stream 5.
    r.Reader.MaxConcurrentStreams = 1;
    // The coder is shared by the three blocks, as on a real connection, so the second "/b" can be
    // sent as an index to the entry made by the refused block.
    TjovHTTP2_HPACK coder;
    // Stream 3 is refused over the limit; its block is still decoded, so stream 5's indexed fields hold.
    TOctets input = Cat({H2Frame(h2ftHEADERS, h2flEND_HEADERS, 1, RequestBlock(coder, RequestHeaders("/a"))),
                         H2Frame(h2ftHEADERS, h2flEND_HEADERS, 3, RequestBlock(coder, RequestHeaders("/b"))),
                         H2Frame(h2ftRST_STREAM, 0, 1, U32(8)),
                         H2Frame(h2ftHEADERS, h2flEND_HEADERS | h2flEND_STREAM, 5,
                                 RequestBlock(coder, RequestHeaders("/b")))});
    try {
        r.Reader.ReadBytes(input);
        FAIL();
    } catch (const TjovHTTP2Exception& e) {
        EXPECT_EQ(e.ErrorCode, h2erREFUSED_STREAM);
        EXPECT_EQ(e.StreamIdentifier, 3u);
    }
    // No new octets are passed: this call goes on with what the reader kept when it threw. Without
    // it the frames for streams 1 and 5 would not be read here.
    r.Reader.ReadBytes(nullptr, 0);
    ASSERT_FALSE(r.Log.empty());
    // The trailing space belongs to the log format, and the body after it is empty.
    EXPECT_EQ(r.Log.back(), "complete 5 ");
    // The path is the proof that the tables stayed in step: had the block of stream 3 been
    // skipped, an index into the table would now give another field or none.
    EXPECT_EQ(r.Log[r.Log.size() - 2], "headers 5 :method=GET :scheme=https :path=/b :authority=localhost");
}

TEST(HTTP2Frame, SettingsChangeOnlyWhatTheyName) {
    TRecorder r;
    r.Reader.ReadBytes(H2Frame(h2ftSETTINGS, 0, 0, Cat({Setting(1, 8192), Setting(4, 100)})));
    // This second frame names setting 3 alone, so the two values from the first frame must still
    // stand below.
    r.Reader.ReadBytes(H2Frame(h2ftSETTINGS, 0, 0, Setting(3, 10)));
    // The reader keeps one settings object and updates it in place, so the pointer also shows the
    // values of the frame read further down.
    TjovHTTP2_Frame_Settings* s = r.Reader.Frame_Settings();
    EXPECT_EQ(s->HeaderTableSize, 8192u);
    EXPECT_EQ(s->InitialWindowSize, 100u);
    EXPECT_EQ(s->MaxConcurrentStreams, 10u);
    EXPECT_TRUE(s->Named(3));
    // The window of 100 is still in force, but Named speaks of the latest frame, not of everything
    // received so far.
    EXPECT_FALSE(s->Named(4));
    // ENABLE_CONNECT_PROTOCOL and an identifier that only looks like 3.
    r.Reader.ReadBytes(H2Frame(h2ftSETTINGS, 0, 0, Cat({Setting(8, 1), Setting(0x0300, 1)})));
    EXPECT_TRUE(s->EnableConnectProtocol);
    // 0x0300 holds the 3 in its high octet. Taken for setting 3, it would have changed the 10 to
    // 1.
    EXPECT_EQ(s->MaxConcurrentStreams, 10u);
}

TEST(HTTP2Frame, WriterFrames) {
    TjovHTTP2_Frame writer(h2frServerWrite);
    // One entry is one call of OnWriteBytes, so the size of this list tells how many writes were
    // made, not how many frames.
    std::vector<TOctets> out;
    writer.OnWriteBytes = [&](TjovHTTP2_Frame*, const uint8_t* b, size_t n) { out.emplace_back(b, b + n); };
    // With no setting changed the frame is still sent, with an empty payload; HTTP/2 needs it to
    // open a connection.
    writer.WriteSettings();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], H2Frame(h2ftSETTINGS, 0, 0, {}));
    out.clear();
    writer.Frame_Settings()->MaxConcurrentStreams = 100;
    writer.Frame_Settings()->EnableConnectProtocol = true;
    writer.WriteSettings();
    // Settings are written only when they were set, in order of their identifiers, 3 before 8.
    EXPECT_EQ(out[0], H2Frame(h2ftSETTINGS, 0, 0, Cat({Setting(3, 100), Setting(8, 1)})));

    // 40000 octets: 16384, 16384 and 7232, the last with END_STREAM, handed over as one array.
    out.clear();
    TOctets body(40000, 'b');
    writer.QueueDataFrame(1, body.data(), body.size(), true);
    ASSERT_EQ(out.size(), 1u);
    // The frames are read back by a reader of their own, which also checks their headers. The
    // 40000 octets stay under its default window of 65535.
    TjovHTTP2_Frame reader(h2frServerRead);
    TjovHTTP2_HPACK coder;
    std::vector<std::pair<size_t, bool>> frames;
    reader.OnReadFrameData = [&](TjovHTTP2_Frame*, TjovHTTP2_Frame_Data* f) {
        frames.push_back({f->ViewLength, f->EndStream});
    };
    // Stream 1 has to be open first, or the DATA would be refused as sent on an idle stream.
    reader.ReadBytes(H2Frame(h2ftHEADERS, h2flEND_HEADERS, 1, RequestBlock(coder, RequestHeaders())));
    reader.ReadBytes(out[0]);
    EXPECT_EQ(frames, (std::vector<std::pair<size_t, bool>>{{16384, false}, {16384, false}, {7232, true}}));

    // A header block over the peer's frame size goes on in CONTINUATION frames and reads back whole.
    out.clear();
    TjovHTTP2_HeaderList big = {{":status", "200"}};
    // The values add up to 60000 octets, far more than one frame holds. The names differ, so no
    // field can be sent as a mere index to an earlier one.
    for (int i = 0; i < 60; i++)
        big.push_back({"x-h" + std::to_string(i), std::string(1000, char('a' + i % 26))});
    TjovHTTP2_Frame client(h2frClientRead);
    // The client side must know of stream 1 as a request it made before the response to it is
    // read.
    client.AddStreamRequest(1, nullptr);
    // The decoded list is over 60000 octets, so the cap is lifted to a mebibyte to keep it out of
    // the way.
    client.MaxHeaderListSize = 1 << 20;
    TjovHTTP2_HeaderList got;
    int continuations = 0;
    // The headers are copied, since the frame belongs to the reader and the checks run after
    // ReadBytes has returned.
    client.OnReadFrameHeaders = [&](TjovHTTP2_Frame*, TjovHTTP2_Frame_Headers* f) { got = f->Headers; };
    client.OnReadFrameContinuation = [&](TjovHTTP2_Frame*, TjovHTTP2_Frame_Continuation*) {
        continuations++;
    };
    writer.WriteHeaders(1, big, false);
    ASSERT_EQ(out.size(), 1u);
    client.ReadBytes(out[0]);
    // Three frames in all mean a block of 32769 to 49152 octets. The values sent as plain text
    // would need 60000 and so a fourth frame; this count therefore also depends on Huffman coding.
    EXPECT_EQ(continuations, 2);
    ASSERT_EQ(got.size(), big.size());
    EXPECT_EQ(got.back().Value, big.back().Value);

    // Stream 0 takes 1, 3, 5 in a write role; GOAWAY, RST_STREAM, PING and WINDOW_UPDATE as RFC 9113 lays
    // them out.
    out.clear();
    // The answer is 1 although stream 1 was written above: an identifier given by the caller does
    // not move the counter.
    EXPECT_EQ(writer.WriteHeaders(0, {{":status", "204"}}, true), 1u);
    EXPECT_EQ(writer.WriteHeaders(0, {{":status", "204"}}, true), 3u);
    // The two header frames are dropped so that the indexes below start at the GOAWAY.
    out.clear();
    writer.WriteGoAway(7, h2erENHANCE_YOUR_CALM, "calm");
    writer.WriteRSTStream(3, h2erCANCEL);
    writer.WritePing({1, 2, 3, 4, 5, 6, 7, 8}, true);
    writer.WriteWindowUpdate(5, 1000);
    ASSERT_EQ(out.size(), 4u);
    // The payload is the last stream, 7, then ENHANCE_YOUR_CALM as 11, then the debug text with no
    // length or terminator.
    EXPECT_EQ(out[0], H2Frame(h2ftGOAWAY, 0, 0, Cat({U32(7), U32(11), {'c', 'a', 'l', 'm'}})));
    EXPECT_EQ(out[1], H2Frame(h2ftRST_STREAM, 0, 3, U32(8)));
    // The true passed to WritePing becomes the ACK flag, and the eight octets go out unchanged, as
    // a reply to a ping must echo them.
    EXPECT_EQ(out[2], H2Frame(h2ftPING, h2flACK, 0, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(out[3], H2Frame(h2ftWINDOW_UPDATE, 0, 5, U32(1000)));
}

TEST(HTTP2Frame, FloodsEndWithEnhanceYourCalm) {
    // Frame builds the input for round i, and Count is the number of rounds by which the reader
    // must have given up. It is a generous upper bound, not the reader's limit.
    struct TFlood {
        const char* Name;
        std::function<TOctets(int)> Frame;
        int Count;
    } floods[] = {
        {"ping", [](int) { return H2Frame(h2ftPING, 0, 0, TOctets(8)); }, 2000},
        {"settings", [](int) { return H2Frame(h2ftSETTINGS, 0, 0, {}); }, 2000},
        {"rapid reset",
         [](int i) {
             // Identifiers run 1, 3, 5 and so on, since a client's streams must be odd and rising.
             // Each is reset at once, so the limit on concurrent streams never steps in and the
             // resets themselves have to be counted.
             TjovHTTP2_HPACK coder;
             return Cat({H2Frame(h2ftHEADERS, h2flEND_HEADERS, uint32_t(2 * i + 1),
                                 RequestBlock(coder, RequestHeaders())),
                         H2Frame(h2ftRST_STREAM, 0, uint32_t(2 * i + 1), U32(8))});
         },
         2000},
        // Empty CONTINUATION frames without end: bounded by the header-list cap.
        {"continuation storm",
         [](int i) {
             // The first round opens a block with 0x82, the static entry ":method: GET", and no
             // END_HEADERS. The empty frames after it bring no octets of the block, so a cap on
             // payload alone would never be reached.
             return i == 0 ? H2Frame(h2ftHEADERS, 0, 1, {0x82}) : H2Frame(h2ftCONTINUATION, 0, 1, {});
         },
         100000},
    };
    for (const TFlood& f : floods) {
        SCOPED_TRACE(f.Name);
        TjovHTTP2_Frame reader(h2frServerRead);
        // The counter lives outside the lambda so that its value survives the exception and shows
        // how far the flood got.
        int i = 0;
        ExpectHTTP2Error(
            [&] {
                for (; i < f.Count; i++)
                    reader.ReadBytes(f.Frame(i));
            },
            h2erENHANCE_YOUR_CALM, h2errGO_AWAY);
        // Equality would mean that the loop ran to its end without an error.
        EXPECT_LT(i, f.Count);
        // Reset streams have to be let go: a thousand rapid resets may not leave a thousand
        // streams in the list.
        EXPECT_LE(reader.Streams().Count(), 1u);
    }
}

TEST(HTTP2Frame, PingsSpreadOverTimeKeepALongConnectionOpen) {
    // A peer that keeps an idle connection alive with pings is no flood: only many within the span count.
    TjovHTTP2_Frame reader(h2frServerRead);
    // Five control frames within 50 ms are allowed and the sixth is refused. The small numbers
    // keep the run short.
    reader.MaxControlFrames = 5;
    reader.ControlFramesSpanMS = 50;
    // Four rounds of five make 20 pings, four times the limit, so a count that was never cleared
    // would fail in the second round.
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < 5; i++)
            reader.ReadBytes(H2Frame(h2ftPING, 0, 0, TOctets(8)));
        // The pause has to be longer than the span of 50 ms. It also follows the last round, so
        // the burst below starts from a clear count.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    ExpectHTTP2Error(
        [&] {
            // Six pings with no pause between them go one over the limit; they have to arrive
            // within one span.
            for (int i = 0; i < 6; i++)
                reader.ReadBytes(H2Frame(h2ftPING, 0, 0, TOctets(8)));
        },
        h2erENHANCE_YOUR_CALM, h2errGO_AWAY);
}

// Names and values are checked eight octets at a time: an upper-case letter in a name, or CR, LF or NUL
// in either, is found at every place of every length; the octets around those ranges and their copies
// with the high bit set pass.
TEST(HTTP2Frame, FieldOctetsAreCheckedAtEveryPlaceOfEveryLength) {
    struct TCase {
        char Octet;
        bool InName;
        const char* Error; // nullptr: accepted
    };
    // The accepted octets are the near misses: 0x40 and 0x5B stand just outside 'A' to 'Z', 0x0B
    // and 0x0C lie between LF and CR, and 0xC1, 0xDA, 0x8D, 0x8A and 0x80 are refused octets with
    // the high bit set. The last row shows that the upper-case rule is for names and leaves values
    // alone.
    const TCase cases[] = {
        {'A', true, "HEADER name cannot contain UPPERCASE letters."},
        {'Z', true, "HEADER name cannot contain UPPERCASE letters."},
        {'\r', true, "HEADER field cannot contain CR, LF or NUL."},
        {'\n', false, "HEADER field cannot contain CR, LF or NUL."},
        {'\r', false, "HEADER field cannot contain CR, LF or NUL."},
        {'\0', false, "HEADER field cannot contain CR, LF or NUL."},
        {'@', true, nullptr},
        {'[', true, nullptr},
        {char(0xC1), true, nullptr},
        {char(0xDA), true, nullptr},
        {'\x0B', false, nullptr},
        {'\x0C', false, nullptr},
        {char(0x8D), false, nullptr},
        {char(0x8A), false, nullptr},
        {char(0x80), false, nullptr},
        {'A', false, nullptr},
    };
    int checked = 0;
    for (const TCase& c : cases)
        for (size_t length = 1; length <= 19; length++)
            for (size_t at = 0; at < length; at++) {
                // Lengths up to 19 cover texts shorter than one group of eight, exact multiples,
                // and two groups with a tail of three. The string is built by length, so the NUL
                // case keeps its full size.
                std::string text(length, 'x');
                text[at] = c.Octet;
                TjovHTTP2_HeaderList fields = RequestHeaders();
                fields.push_back(c.InName ? TjovHTTP2_TableEntry{text, "v", false}
                                          : TjovHTTP2_TableEntry{"x-field", text, false});
                // A new reader and coder for each text keep one refused block from affecting the
                // next.
                TjovHTTP2_Frame reader(h2frServerRead);
                TjovHTTP2_HPACK coder;
                const TOctets frame =
                    H2Frame(h2ftHEADERS, h2flEND_HEADERS | h2flEND_STREAM, 1, RequestBlock(coder, fields));
                SCOPED_TRACE("octet " + std::to_string(int(uint8_t(c.Octet))) + " length " +
                             std::to_string(length) + " at " + std::to_string(at));
                if (c.Error)
                    ExpectHTTP2Error([&] { reader.ReadBytes(frame); }, h2erPROTOCOL_ERROR, h2errGO_AWAY,
                                     c.Error);
                else
                    EXPECT_NO_THROW(reader.ReadBytes(frame));
                checked++;
            }
    // There are 1 + 2 + ... + 19 = 190 pairs of length and place for each of the 16 rows, 3040 in
    // all. The sum catches a loop that ends early or a row added without its count.
    EXPECT_EQ(checked, 16 * 190);
}
