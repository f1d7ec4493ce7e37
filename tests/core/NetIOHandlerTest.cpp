/*
 * Drives the handler logic that does not depend on a socket: a handler subclass plays queued steps
 * (bytes, a peer close, an error, a time-out) as its incoming side and records what each
 * successful raw write sent. A test queues its steps first and then calls the public methods,
 * which reach the script through Readable, ReadDataFromSource and WriteDataToTarget. Segment
 * borders and failures thus fall exactly where the test puts them, and scripted time-outs cost no
 * time. The fixture opens its own handler; an additional one needs its own Open before it can
 * read.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NetStackTestStack.h"
#include "StringList.h"
#include "jovNetIOHandler.h"
#include "jovNetIntercept.h"

using namespace jov;

namespace {

// Keeps the raw code beside the text, so a test can check that the scripted number came through
// unchanged.
class ETestTransportError : public ENetException {
public:
    explicit ETestTransportError(int code)
        : ENetException("Socket Error # " + std::to_string(code)), Code(code) {}
    int Code;
};

// A transport over a script: each step delivers bytes (at most RecvBufferSize per raw read), closes the
// peer, fails with an error code, or lets one readiness wait time out. An exhausted script times out.
class TScriptHandler : public TNetIOHandler {
public:
    using TNetIOHandler::TNetIOHandler;
    using TNetIOHandler::Write;

    // One event on the incoming side. Bytes matters only for Data and Code only for Error.
    struct TStep {
        enum TKind { Data, PeerClose, Error, Timeout } Kind;
        TNetBytes Bytes;
        int Code = 0;
    };
    // The front is the event that comes next; Readable and ReadDataFromSource take steps off as
    // they are used up.
    std::deque<TStep> Script;
    // The wait passed to each Readable call, in order, which shows how a time-out argument was
    // translated.
    std::vector<int> ReadableCalls;
    // Counts each call of ReadDataFromSource, those that end in a close or an error included.
    // Tests use it to show that a method did not read further than it had to.
    int RawReads = 0;

    // What went out: every byte, and the size of each raw write.
    TNetBytes Sent;
    std::vector<int> WriteCalls;
    // Zero means no limit. Above zero it makes raw writes partial: ten bytes with a limit of 3
    // leave as 3, 3, 3 and 1.
    int MaxWritePerCall = 0;
    // Each entry makes one raw write fail with that code; once the queue is empty, writes succeed
    // again.
    std::deque<int> WriteErrors;

    // Set by the failing raw read or write and handed out by CheckCallResult, since the -1 those
    // return carries no code. It keeps its value until the next failure.
    int LastError = 0;
    // The answer of HasSource: true between Open and Close, which stands in for a held socket.
    bool Source = false;

    // This and the other step builders return the handler, so a script can be written as one chain
    // in the order of its events.
    TScriptHandler& Data(const std::string& text) {
        Script.push_back({TStep::Data, TNetBytes(text.begin(), text.end())});
        return *this;
    }
    TScriptHandler& Data(const TNetBytes& bytes) {
        Script.push_back({TStep::Data, bytes});
        return *this;
    }
    TScriptHandler& PeerClose() {
        Script.push_back({TStep::PeerClose, {}});
        return *this;
    }
    TScriptHandler& Error(int code) {
        Script.push_back({TStep::Error, {}, code});
        return *this;
    }
    TScriptHandler& Timeout() {
        Script.push_back({TStep::Timeout, {}});
        return *this;
    }
    std::string SentText() const { return std::string(Sent.begin(), Sent.end()); }
    // Shows what is buffered without taking it out, unlike a read.
    std::string Held() const { return FInputBuffer->AsString(); }

    void Open() override {
        TNetIOHandler::Open();
        Source = true;
    }
    void Close() override {
        TNetIOHandler::Close();
        Source = false;
    }
    // Notes the wait, then answers from the script. An empty script and a Timeout step both give
    // false, but the step is used up by it, so the next call sees what follows. A close or an
    // error counts as readable, because the raw read is what reports it.
    bool Readable(int AMSec) override {
        ReadableCalls.push_back(AMSec);
        if (Script.empty()) return false;
        if (Script.front().Kind == TStep::Timeout) {
            Script.pop_front();
            return false;
        }
        return true;
    }
    // Works on the front step, so the script must not be empty; Readable answers false in that
    // case and keeps the reader away.
    int ReadDataFromSource(TNetBytes& VBuffer) override {
        ++RawReads;
        TStep& step = Script.front();
        switch (step.Kind) {
        case TStep::Data: {
            // Takes no more than the buffer holds and leaves the rest of the step at the front. A
            // step of 20 bytes read through a buffer of 3 needs seven calls, the last one giving 2
            // bytes.
            size_t n = std::min(VBuffer.size(), step.Bytes.size());
            std::copy(step.Bytes.begin(), step.Bytes.begin() + static_cast<ptrdiff_t>(n), VBuffer.begin());
            step.Bytes.erase(step.Bytes.begin(), step.Bytes.begin() + static_cast<ptrdiff_t>(n));
            if (step.Bytes.empty()) Script.pop_front();
            return static_cast<int>(n);
        }
        // The step is not taken off, so each further read meets the close again, as on a real
        // socket.
        case TStep::PeerClose:
            return 0;
        case TStep::Error:
            // Copied before pop_front, because step refers to the element that is about to be
            // removed.
            LastError = step.Code;
            Script.pop_front();
            return -1;
        default:
            return -1;
        }
    }
    // A scripted failure comes first and leaves Sent and WriteCalls as they were, so both hold
    // only what really went out.
    int WriteDataToTarget(const TNetBytes& ABuffer, int AOffset, int ALength) override {
        if (!WriteErrors.empty()) {
            LastError = WriteErrors.front();
            WriteErrors.pop_front();
            return -1;
        }
        // The count returned may be less than ALength; the caller has to come back with a later
        // offset for the rest.
        int n = MaxWritePerCall > 0 ? std::min(ALength, MaxWritePerCall) : ALength;
        Sent.insert(Sent.end(), ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + n);
        WriteCalls.push_back(n);
        return n;
    }
    bool HasSource() override { return Source; }
    // The argument is ignored: the code always comes from the last scripted failure.
    int CheckCallResult(int) override { return LastError; }
    void RaiseTransportError(int AErrorCode) override { throw ETestTransportError(AErrorCode); }
    // Raises only if the caller asks for it, and buffered bytes hold the exception back unless
    // AIgnoreBuffer is set, so that data that came before a close can still be read. A close by
    // the peer is reported ahead of a plain missing connection.
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) override {
        bool disconnected = ClosedGracefully() || !HasSource();
        if (disconnected && ARaiseExceptionIfDisconnected && (InputBufferIsEmpty() || AIgnoreBuffer)) {
            if (ClosedGracefully()) RaiseClosedByPeer();
            ENetNotConnected::Toss(RSNotConnected);
        }
    }
};

// Derives from TScriptHandler, so in the registry test it also matches a request for that class.
class TOtherHandler : public TScriptHandler {
public:
    using TScriptHandler::TScriptHandler;
};
// Not registered by any test here, so the registry has no class to offer when it is asked for.
class TAbstractBase : public TNetIOHandler {
public:
    using TNetIOHandler::TNetIOHandler;
};

// Takes int, so values above 0x7F can be listed without casts; each keeps its low eight bits.
TNetBytes B(std::initializer_list<int> values) {
    TNetBytes out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Each test gets a fresh handler, already open, as H.
class NetIOHandlerTest : public ::testing::Test {
protected:
    // Declared ahead of the handler, so it is constructed before it and destroyed after it.
    jov::testing::TTestStackClassScope FClass;
    TOwned<TScriptHandler> FOwned{New<TScriptHandler>()};
    TScriptHandler& H = *FOwned;

    void SetUp() override { H.Open(); }
};

// Catches E and what derives from it; an exception of another type goes on to the test and fails
// it there. A function that raises nothing gives a text that matches none of the expected
// messages.
template <typename E> std::string MessageOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.Message();
    }
    return "<nothing raised>";
}

// ---- lines ----

struct TLineCase {
    const char* Name;
    std::vector<std::string> Segments;
    std::string Terminator;
    // The largest raw read. With 3, "first line" needs several reads and the terminator may fall
    // across two of them.
    int RecvBufferSize;
    std::vector<std::string> Lines;
};

// With "\n" as the terminator a CR right before it is dropped as well, so "b\r\n" gives "b"; with
// another terminator the CR is data, so "ab\rx" ended by "x" gives "ab\r". "<END>" arriving as
// "<E", "N" and "D>" must be found across three reads, with "b<END>" left over for the next line.
TEST_F(NetIOHandlerTest, ReadLnFollowsTheTerminatorRulesAcrossSegments) {
    const TLineCase cases[] = {
        {"crlf by LF", {"abc\r\n"}, "", 32768, {"abc"}},
        {"crlf given", {"abc\r\n"}, "\r\n", 32768, {"abc"}},
        {"cr kept for other terminators", {"ab\rx"}, "x", 32768, {"ab\r"}},
        {"lone LF", {"a\nb\r\nc\n"}, "\n", 32768, {"a", "b", "c"}},
        {"lines split across reads", {"hel", "lo\nwor", "ld\n"}, "\n", 32768, {"hello", "world"}},
        {"CR LF split between segments", {"abc\r", "\ndef\r\n"}, "\r\n", 32768, {"abc", "def"}},
        {"long terminator in three parts", {"a<E", "N", "D>b<END>"}, "<END>", 32768, {"a", "b"}},
        {"tiny raw reads", {"first line\r\nsecond\r\n"}, "\r\n", 3, {"first line", "second"}},
        {"empty line", {"\r\n\r\nx\n"}, "\n", 32768, {"", "", "x"}},
    };
    for (const TLineCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TOwned<TScriptHandler> h(New<TScriptHandler>());
        h->Open();
        h->RecvBufferSize = c.RecvBufferSize;
        for (const std::string& s : c.Segments)
            h->Data(s);
        for (const std::string& expected : c.Lines)
            EXPECT_EQ(h->ReadLn(c.Terminator, NetTimeoutDefault, -1), expected);
        // An empty buffer shows that each terminator was taken out whole and no part of it was
        // left to start another line.
        EXPECT_EQ(h->InputBuffer()->Size(), 0);
    }
}

TEST_F(NetIOHandlerTest, ReadLnDecodesWithTheGivenEncodingElseTheDefault) {
    // The same line twice: the first is decoded with the encoding passed to the call, the second
    // with the one set as the default.
    H.Data("caf\xC3\xA9\n").Data("caf\xC3\xA9\n");
    EXPECT_EQ(H.ReadLn(SharedUTF8Encoding()), "caf\xC3\xA9");
    H.SetDefStringEncoding(SharedUTF8Encoding());
    EXPECT_EQ(H.ReadLn(), "caf\xC3\xA9");
    // Setting null does not leave the handler without an encoding: a usable one is still returned.
    H.SetDefStringEncoding(nullptr);
    EXPECT_NE(H.DefStringEncoding(), nullptr);
}

TEST_F(NetIOHandlerTest, ALineFeedReadWithTheDefaultEncodingGivesWhatTheGivenEncodingGives) {
    // ReadLn("\n") with the handler's own encoding takes a whole ASCII line from the buffer on a road of
    // its own; naming the same encoding takes the general one. Lines, split flags, what stays buffered
    // and the read work reported must agree for every kind of line and encoding.
    struct TCase {
        const char* Name;
        std::vector<std::string> Segments;
        int MaxLineLength;
    };
    const TCase cases[] = {
        {"crlf and lf", {"abc\r\nxyz\n"}, 0},
        {"empty lines", {"\r\n\n\r\n"}, 0},
        {"cr inside", {"a\rb\n\r\r\n"}, 0},
        {"not ascii", {"caf\xC3\xA9\r\nna\xEFve\n"}, 0},
        {"split across reads", {"hel", "lo\r", "\nwor", "ld\n"}, 0},
        {"at and over the cap", {"abcd\nabcde\nabcdefghij\n"}, 4},
        {"cr at the cap", {"abcd\r\nabc\r\n"}, 4},
        {"long ascii", {std::string(5000, 'x') + "\r\n" + std::string(70, 'y') + "\n"}, 0},
    };
    // UTF-16LE is in the list because an ASCII octet is not a whole character there, so a shortcut
    // meant for plain ASCII lines must not change what that encoding gives.
    const INetTextEncodingPtr encodings[] = {SharedASCIIEncoding(), SharedUTF8Encoding(),
                                             Shared8BitEncoding(), SharedUTF16LEEncoding()};
    for (const TCase& c : cases)
        for (const INetTextEncodingPtr& encoding : encodings) {
            // The distance from the start of the array is the encoding's index, which names it in
            // a failure.
            SCOPED_TRACE(std::string(c.Name) + " / " + std::to_string(&encoding - encodings));
            struct TRead {
                std::vector<std::string> Lines;
                std::vector<bool> Split;
                std::vector<int64_t> Work;
                int Left = 0;
            };
            // Plays the case on a fresh handler, so the two runs share no buffer, flag or count.
            // Only the way ReadLn is called differs between them.
            const auto read = [&](bool AGiven) {
                TOwned<TScriptHandler> h(New<TScriptHandler>());
                h->Open();
                h->SetDefStringEncoding(encoding);
                h->MaxLineLength = c.MaxLineLength;
                h->MaxLineAction = maSplit;
                TRead r;
                h->OnWork = [&](TObject*, TWorkMode, int64_t ACount) { r.Work.push_back(ACount); };
                for (const std::string& s : c.Segments)
                    h->Data(s);
                // Opens the read phase whose counts OnWork collects; EndWork closes it again after
                // the last line.
                h->BeginWork(wmRead);
                // Several lines can come out of one segment, so the loop goes on after the script
                // is used up until the buffer is empty too.
                while (!h->InputBufferIsEmpty() || !h->Script.empty()) {
                    r.Lines.push_back(AGiven ? h->ReadLn("\n", NetTimeoutDefault, -1, encoding)
                                             : h->ReadLn());
                    r.Split.push_back(h->ReadLnSplit());
                    // Ends a run that makes no headway. The cases give only a handful of lines,
                    // well below 100.
                    if (r.Lines.size() > 100) break;
                }
                h->EndWork(wmRead);
                r.Left = h->InputBuffer()->Size();
                return r;
            };
            const TRead own = read(false), given = read(true);
            EXPECT_EQ(own.Lines, given.Lines);
            EXPECT_EQ(own.Split, given.Split);
            EXPECT_EQ(own.Work, given.Work);
            EXPECT_EQ(own.Left, given.Left);
            // Two runs without a single line would agree as well; this rules that out.
            EXPECT_FALSE(own.Lines.empty());
        }
}

TEST_F(NetIOHandlerTest, MaxLineLengthRaisesOrSplits) {
    // Four characters with the action left as it is, which is to raise.
    H.MaxLineLength = 4;
    H.Data("abcdef\n");
    EXPECT_EQ(MessageOf<ENetReadLnMaxLineLengthExceeded>([&] { H.ReadLn(); }), "Max line length exceeded.");

    TOwned<TScriptHandler> s(New<TScriptHandler>());
    s->Open();
    s->MaxLineLength = 4;
    s->MaxLineAction = maSplit;
    // With a cap of 4, "abcdef" comes out as "abcd" with the split flag set, then as "ef" with the
    // flag cleared because its terminator was found.
    s->Data("abcdef\n").Data("wxyz\n");
    EXPECT_EQ(s->ReadLn(), "abcd");
    EXPECT_TRUE(s->ReadLnSplit());
    EXPECT_EQ(s->ReadLn(), "ef");
    EXPECT_FALSE(s->ReadLnSplit());
    // A terminator right at the limit is accepted.
    EXPECT_EQ(s->ReadLn(), "wxyz");
}

TEST_F(NetIOHandlerTest, OverLongLineIsRefusedBeforeItsEndArrives) {
    // Nothing but the first segment is read: the handler does not keep buffering a line it will refuse.
    H.Data("0123456789").Data("more\n");
    // Ten characters without a terminator are already past the cap of 5, so the second segment is
    // left in the script.
    EXPECT_THROW(H.ReadLn("\n", NetTimeoutDefault, 5), ENetReadLnMaxLineLengthExceeded);
    EXPECT_EQ(H.RawReads, 1);
}

TEST_F(NetIOHandlerTest, ReadLnSplitReportsAndRestoresTheAction) {
    H.Data("abcdefgh\n");
    bool split = false;
    // The cap of 3 cuts "abcdefgh". For this one call the handler splits, although its own action
    // is to raise.
    EXPECT_EQ(H.ReadLnSplit(split, "\n", NetTimeoutDefault, 3), "abc");
    EXPECT_TRUE(split);
    EXPECT_EQ(H.MaxLineAction, maException);
    // Restored also when the read fails.
    H.Script.clear();
    H.PeerClose();
    // "defgh" and its line end are still buffered from the first call and would make a good line;
    // they have to go for the read to meet the close.
    H.InputBuffer()->Clear();
    EXPECT_THROW(H.ReadLnSplit(split), ENetConnClosedGracefully);
    EXPECT_EQ(H.MaxLineAction, maException);
}

TEST_F(NetIOHandlerTest, ReadLnTimeOutReturnsEmptyAndKeepsBufferedBytes) {
    H.Data("par").Timeout().Data("tial\n");
    // The 5000 only reaches Readable as its argument; the scripted time-out answers at once.
    EXPECT_EQ(H.ReadLn("\n", 5000), "");
    EXPECT_TRUE(H.ReadLnTimedout());
    EXPECT_EQ(H.Held(), "par");
    // The kept "par" and the late "tial" join into one line, and the time-out flag is cleared
    // again by the read that succeeds.
    EXPECT_EQ(H.ReadLn("\n", 5000), "partial");
    EXPECT_FALSE(H.ReadLnTimedout());
}

// An argument of -1 means the handler's ReadTimeout, where -1 and 0 both stand for no limit. An
// argument of -2 waits without limit whatever ReadTimeout says, and one of 0 or more is passed on
// as it is, so 0 only polls.
TEST_F(NetIOHandlerTest, TimeOutArgumentsMapToWaits) {
    struct TCase {
        int ReadTimeout;
        int Argument;
        int Waited;
    } cases[] = {{-1, -1, NetTimeoutInfinite},
                 {0, -1, NetTimeoutInfinite},
                 {250, -1, 250},
                 {250, -2, NetTimeoutInfinite},
                 {250, 0, 0},
                 {250, 40, 40}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.ReadTimeout) + " / " + std::to_string(c.Argument));
        H.ReadableCalls.clear();
        H.ReadTimeout = c.ReadTimeout;
        // Each case needs a time-out step of its own, because the wait uses it up.
        H.Timeout();
        EXPECT_EQ(H.ReadFromSource(false, c.Argument, false), -1);
        ASSERT_EQ(H.ReadableCalls.size(), 1u);
        EXPECT_EQ(H.ReadableCalls[0], c.Waited);
    }
    H.Timeout();
    // The same time-out raises once the third argument is true; in the table above it was false
    // and the call returned -1.
    EXPECT_EQ(MessageOf<ENetReadTimeout>([&] { H.ReadFromSource(true, 10, true); }), "Read timed out.");
}

TEST_F(NetIOHandlerTest, TimeOutErrorCodeNeverClosesOtherErrorsDo) {
    H.Error(NetIOHandlerTimeoutErrorCode);
    EXPECT_EQ(H.ReadFromSource(true, -1, false), -1);
    EXPECT_TRUE(H.Opened());
    EXPECT_FALSE(H.ClosedGracefully());
    H.Error(NetIOHandlerTimeoutErrorCode);
    EXPECT_THROW(H.ReadFromSource(true, -1, true), ENetReadTimeout);

    // 10054 is the Winsock number for a connection reset by the peer. Unlike the time-out code it
    // ends the connection: the handler is closed before the exception reaches the caller, as the
    // checks after the catch show.
    H.Error(10054);
    try {
        H.ReadFromSource(true, -1, true);
        FAIL() << "no transport error";
    } catch (const ETestTransportError& e) {
        EXPECT_EQ(e.Code, 10054);
    }
    EXPECT_FALSE(H.Opened());
    EXPECT_TRUE(H.ClosedGracefully());
}

TEST_F(NetIOHandlerTest, CloseWithDataPendingDeliversTheDataFirst) {
    H.Data("line1\nrest").PeerClose();
    EXPECT_EQ(H.ReadLn(), "line1");
    // The read meets the close while "rest" has no line end yet. It raises, but the four bytes
    // stay in the buffer.
    EXPECT_THROW(H.ReadLn(), ENetConnClosedGracefully);
    // Buffered data keeps the connection connected until it is consumed.
    EXPECT_TRUE(H.Connected());
    // Takes the bytes out and does not just show them, which is why the handler no longer counts
    // as connected afterwards.
    EXPECT_EQ(H.InputBufferAsString(), "rest");
    EXPECT_FALSE(H.Connected());

    // An error after data: the data is read first, the handler is closed, nothing is lost.
    TOwned<TScriptHandler> e(New<TScriptHandler>());
    e->Open();
    e->Data("abc").Error(10054);
    EXPECT_EQ(e->ReadString(3), "abc");
    EXPECT_THROW(e->ReadByte(), ENetException);
    EXPECT_TRUE(e->ClosedGracefully());
}

TEST_F(NetIOHandlerTest, ReadBytesOfMinusOneTakesWhatIsBufferedWithoutReading) {
    H.Data("abcdef").Data("ghi");
    TNetBytes out;
    // The raw read brings in the whole first segment, so "cdef" stays buffered when two bytes are
    // asked for.
    H.ReadBytes(out, 2);
    int reads = H.RawReads;
    // Adds the buffered "cdef" to the two bytes already in out. "ghi" is ready in the script but
    // is not fetched, as the unchanged count of raw reads shows.
    H.ReadBytes(out, -1);
    EXPECT_EQ(std::string(out.begin(), out.end()), "abcdef");
    EXPECT_EQ(H.RawReads, reads);
}

TEST_F(NetIOHandlerTest, SizedReadsAreBigEndianAcrossByteSegments) {
    TNetBytes wire = B({0x01, 0x02, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0xDE, 0xAD, 0xBE, 0xEF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04,
                        0x05, 0x06, 0x07, 0x08, 0x01, 0x02, 0x00, 0x00, 0x00, 0x02});
    // One byte per segment, so a value of eight bytes takes eight raw reads to complete.
    for (uint8_t b : wire)
        H.Data(TNetBytes{b});
    EXPECT_EQ(H.ReadInt16(), 0x0102);
    EXPECT_EQ(H.ReadUInt16(), 0xFFFE);
    EXPECT_EQ(H.ReadInt32(), 0x01020304);
    EXPECT_EQ(H.ReadUInt32(), 0xDEADBEEFu);
    EXPECT_EQ(H.ReadInt64(), -2);
    EXPECT_EQ(H.ReadUInt64(), 0x0102030405060708ull);
    EXPECT_EQ(H.ReadWord(false), 0x0201); // host order (little-endian host)
    EXPECT_EQ(H.ReadLongInt(), 2);

    H.Write(int32_t{0x01020304});
    H.Write(uint16_t{0xABCD});
    H.Write(int64_t{-2});
    // The second argument false keeps the host's byte order: on a little-endian host 0x0102 leaves
    // as 02 01, while 0xABCD above leaves as AB CD.
    H.Write(uint16_t{0x0102}, false);
    H.Write(uint8_t{7});
    EXPECT_EQ(H.Sent,
              B({1, 2, 3, 4, 0xAB, 0xCD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x02, 0x01, 7}));
}

TEST_F(NetIOHandlerTest, ReadBytesOnAClosedPeerRaisesInsteadOfWaiting) {
    H.Data("ab").PeerClose();
    TNetBytes out;
    // Four bytes are asked for and two come before the close. The call raises instead of handing
    // over a short result, and the two bytes stay buffered.
    EXPECT_THROW(H.ReadBytes(out, 4), ENetConnClosedGracefully);
    EXPECT_EQ(H.InputBuffer()->Size(), 2);
}

// ---- streams ----

TEST_F(NetIOHandlerTest, ReadStreamTakesTheSizePrefix) {
    // The prefix says 5: "hel" and the "lo" of the next segment make up the stream, and "extra"
    // has to stay for whoever reads next.
    H.Data(B({0, 0, 0, 5})).Data("hel").Data("loextra");
    TMemoryStream stream;
    H.ReadStream(&stream);
    EXPECT_EQ(stream.Size(), 5);
    std::string got(5, '\0');
    stream.SetPosition(0);
    stream.Read(got.data(), 5);
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(H.Held(), "extra");

    TOwned<TScriptHandler> l(New<TScriptHandler>());
    l->Open();
    // Widens the size prefix from four octets to eight; the count is still in network order.
    l->LargeStream = true;
    l->Data(B({0, 0, 0, 0, 0, 0, 0, 3})).Data("xyz");
    TMemoryStream large;
    l->ReadStream(&large);
    EXPECT_EQ(large.Size(), 3);
}

TEST_F(NetIOHandlerTest, ReadStreamUntilDisconnectAndIntoNothing) {
    H.Data("abc").Data("def").PeerClose();
    TMemoryStream stream;
    // Reading until disconnect takes no prefix, and here the close is the normal end and raises
    // nothing.
    H.ReadStream(&stream, -1, true);
    EXPECT_EQ(stream.Size(), 6);

    TOwned<TScriptHandler> d(New<TScriptHandler>());
    d->Open();
    d->Data("0123456789tail");
    // Without a stream to write to, the ten bytes are read and dropped, which leaves "tail".
    d->ReadStream(nullptr, 10);
    EXPECT_EQ(d->Held(), "tail");
}

TEST_F(NetIOHandlerTest, PeerAnnouncedStreamSizeIsCappedAndNeverPreallocated) {
    // 2 GiB announced, a few bytes sent: refused at once, nothing allocated, the connection ended.
    H.Data(B({0x7F, 0xFF, 0xFF, 0xFF})).Data("abc");
    TMemoryStream stream;
    EXPECT_THROW(H.ReadStream(&stream), ENetIOHandlerMaxDataSizeExceeded);
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_FALSE(H.Opened());

    // Under the cap but the peer stops early: an error, and the stream holds only what came.
    TOwned<TScriptHandler> e(New<TScriptHandler>());
    e->Open();
    // The prefix 00 10 00 00 announces 1 MiB, of which three bytes arrive.
    e->Data(B({0, 0x10, 0, 0})).Data("abc").PeerClose();
    TMemoryStream partial;
    EXPECT_THROW(e->ReadStream(&partial), ENetConnClosedGracefully);
    EXPECT_EQ(partial.Size(), 3);

    // A negative count from the peer means "until disconnect", still under the cap.
    TOwned<TScriptHandler> n(New<TScriptHandler>());
    n->Open();
    n->MaxDataSize = 8;
    // Four octets of FF are -1 as a signed count. Ten bytes follow against a cap of 8, so the
    // stream ends with at most 8 in it.
    n->Data(B({0xFF, 0xFF, 0xFF, 0xFF})).Data("0123456789").PeerClose();
    TMemoryStream capped;
    EXPECT_THROW(n->ReadStream(&capped), ENetIOHandlerMaxDataSizeExceeded);
    EXPECT_LE(capped.Size(), 8);
}

TEST_F(NetIOHandlerTest, ReadStreamRefusesACountPastTheLargestStreamPosition) {
    TMemoryStream stream;
    stream.Write("x", 1);
    // The stream already stands at position 1, and 1 + INT64_MAX does not fit into a signed 64-bit
    // position. The count is refused before anything is read.
    EXPECT_EQ(MessageOf<ENetIOHandlerStreamDataTooLarge>([&] { H.ReadStream(&stream, INT64_MAX); }),
              "Data is too large for stream");
}

TEST_F(NetIOHandlerTest, WriteStreamWithSizePrefixInChunks) {
    TMemoryStream stream;
    std::string data(100, 'q');
    stream.Write(data.data(), 100);
    H.SendBufferSize = 30;
    // A count of 0 sends the stream from its beginning, even though writing the data left the
    // position at its end.
    H.Write(&stream, 0, true);
    ASSERT_EQ(H.Sent.size(), 104u);
    EXPECT_EQ(TNetBytes(H.Sent.begin(), H.Sent.begin() + 4), B({0, 0, 0, 100}));
    // The prefix leaves on its own as 4 bytes, then the 100 bytes go in pieces of SendBufferSize:
    // three of 30 and one of 10.
    EXPECT_EQ(H.WriteCalls, (std::vector<int>{4, 30, 30, 30, 10}));

    H.Sent.clear();
    H.LargeStream = true;
    stream.SetPosition(90);
    // A count of -1 sends what lies after the current position: from 90 to 100 that is 10 bytes,
    // which the prefix of now eight octets says too.
    H.Write(&stream, -1, true);
    EXPECT_EQ(H.Sent.size(), 8u + 10u);
    EXPECT_EQ(TNetBytes(H.Sent.begin(), H.Sent.begin() + 8), B({0, 0, 0, 0, 0, 0, 0, 10}));

    // Five bytes are left but ten are asked for, which is refused rather than sent short.
    stream.SetPosition(95);
    EXPECT_EQ(MessageOf<ENetNoDataToRead>([&] { H.Write(&stream, 10); }), "No data to read.");
}

// A stream that claims to be huge; it is never read.
class THugeStream : public TStream {
public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    // 3 GiB, more than a signed 32-bit prefix can state.
    int64_t Size() override { return int64_t{3} << 30; }
};

TEST_F(NetIOHandlerTest, StreamsOver2GBNeedLargeStream) {
    THugeStream huge;
    EXPECT_EQ(MessageOf<ENetIOHandlerRequiresLargeStream>([&] { H.Write(&huge, 0, true); }),
              "Set LargeStream to True to send streams greater than 2GB");
    // The size is checked ahead of the first write, so the peer does not see a prefix with no data
    // behind it.
    EXPECT_TRUE(H.Sent.empty());
}

TEST_F(NetIOHandlerTest, MultiMegabyteLinesAndStreams) {
    // The fixed seed gives the same line, stream and segment borders on each run.
    std::mt19937 rng(7);
    // Filled with the letters a to z only, so no line end can turn up inside it.
    std::string line(3 * 1024 * 1024, 'x');
    for (char& c : line)
        c = static_cast<char>('a' + rng() % 26);
    std::string stream(8 * 1024 * 1024 + 13, '\0');
    for (char& c : stream)
        c = static_cast<char>(rng());
    std::string wire = line + "\r\n";
    // The size prefix by hand: 00 80 00 0D is 0x80000D, which is 8 MiB + 13, the length of the
    // stream that follows.
    wire += std::string({0, char(0x80), 0, 13});
    wire += stream;
    wire += "after\n";
    // Irregular segments, so terminators and the size prefix fall anywhere.
    for (size_t at = 0; at < wire.size();) {
        size_t n = std::min<size_t>(wire.size() - at, 1 + rng() % 70000);
        H.Data(wire.substr(at, n));
        at += n;
    }
    // The last argument 0 lifts the length cap for this one read of a 3 MiB line.
    EXPECT_EQ(H.ReadLn("\r\n", NetTimeoutDefault, 0), line);
    TMemoryStream got;
    H.ReadStream(&got);
    ASSERT_EQ(got.Size(), static_cast<int64_t>(stream.size()));
    EXPECT_EQ(std::memcmp(got.Memory(), stream.data(), stream.size()), 0);
    // This line comes out whole only if the stream read stopped exactly at its count.
    EXPECT_EQ(H.ReadLn(), "after");
}

// ---- write buffering ----

TEST_F(NetIOHandlerTest, WriteBufferFlushesAtItsThreshold) {
    // At a threshold of 10 the 25 bytes leave as two writes of 10, and 5 wait in the buffer. A
    // flush sends those but leaves buffering on; closing sends the rest and turns it off.
    H.WriteBufferOpen(10);
    H.Write(std::string(25, 'a'));
    EXPECT_EQ(H.WriteCalls, (std::vector<int>{10, 10}));
    EXPECT_EQ(H.WriteBuffer()->Size(), 5);
    EXPECT_EQ(H.WriteBufferThreshold(), 10);
    H.WriteBufferFlush();
    EXPECT_EQ(H.WriteCalls, (std::vector<int>{10, 10, 5}));
    EXPECT_TRUE(H.WriteBufferingActive());
    H.Write("abc");
    H.WriteBufferClose();
    EXPECT_FALSE(H.WriteBufferingActive());
    // That is 25 + 3 bytes. The 100 written next must not add to it, because the buffer holding
    // them is cancelled.
    EXPECT_EQ(H.Sent.size(), 28u);

    H.WriteBufferOpen();
    H.Write(std::string(100, 'b'));
    EXPECT_EQ(H.Sent.size(), 28u); // no threshold: nothing until flushed
    H.WriteBufferCancel();
    EXPECT_EQ(H.Sent.size(), 28u);
    EXPECT_FALSE(H.WriteBufferingActive());
}

TEST_F(NetIOHandlerTest, WriteOfAStringListLeavesInOneFlush) {
    TStringList lines;
    lines.Add("one");
    lines.Add("two");
    lines.Add("three");
    // With true the number of lines goes ahead of them as four octets, here 3.
    H.Write(&lines, true);
    // One raw write for the count and all three lines: the call opens a write buffer of its own
    // and closes it at the end.
    ASSERT_EQ(H.WriteCalls.size(), 1u);
    EXPECT_EQ(H.SentText(), std::string("\0\0\0\3", 4) + "one\r\ntwo\r\nthree\r\n");
    EXPECT_FALSE(H.WriteBufferingActive());

    // Inside a buffer the caller opened, the buffer stays open.
    H.WriteBufferOpen();
    H.Write(&lines);
    EXPECT_TRUE(H.WriteBufferingActive());
    EXPECT_EQ(H.WriteCalls.size(), 1u);
    H.WriteBufferClose();
    EXPECT_EQ(H.WriteCalls.size(), 2u);

    // A failing flush cancels the buffer it opened.
    H.WriteErrors.push_back(10054);
    EXPECT_THROW(H.Write(&lines), ETestTransportError);
    EXPECT_FALSE(H.WriteBufferingActive());
}

TEST_F(NetIOHandlerTest, LinesStringListsAndRFCWritesRoundTrip) {
    TStringList lines;
    lines.Add(".dot");
    lines.Add("plain");
    H.WriteLn("hello");
    H.WriteLn();
    // A line that begins with a dot gets a second one, so ".dot" goes out as "..dot", and a lone
    // dot marks the end.
    H.WriteRFCStrings(&lines);
    // This form sends the lines unchanged, since the count ahead of them tells the reader where
    // they end.
    H.Write(&lines, true);
    EXPECT_EQ(H.SentText(),
              "hello\r\n\r\n..dot\r\nplain\r\n.\r\n" + std::string("\0\0\0\2", 4) + ".dot\r\nplain\r\n");

    TOwned<TScriptHandler> peer(New<TScriptHandler>());
    peer->Open();
    // What the first handler sent becomes one segment for the second, so the reading methods are
    // tried on the real output of the writing ones.
    peer->Data(H.Sent);
    EXPECT_EQ(peer->ReadLn(), "hello");
    EXPECT_EQ(peer->ReadLn(), "");
    bool end = false;
    EXPECT_EQ(peer->ReadLnRFC(end), ".dot");
    EXPECT_FALSE(end);
    EXPECT_EQ(peer->ReadLnRFC(end), "plain");
    // The closing dot is returned as text, and only the flag tells it from a line. A line starting
    // with two dots loses one, as ".dot" above shows.
    EXPECT_EQ(peer->ReadLnRFC(end), ".");
    EXPECT_TRUE(end);
    TStringList got;
    peer->ReadStrings(&got);
    ASSERT_EQ(got.Count(), 2);
    EXPECT_EQ(got.Strings(0), ".dot");
}

TEST_F(NetIOHandlerTest, PartialAndFailingWrites) {
    H.MaxWritePerCall = 3;
    int64_t worked = 0;
    H.OnWork = [&](TObject*, TWorkMode mode, int64_t count) {
        // The count is the running total and not the size of one write, so the last value kept
        // equals the ten bytes of the stream.
        if (mode == wmWrite) worked = count;
    };
    TMemoryStream stream;
    stream.Write("0123456789", 10);
    H.Write(&stream);
    EXPECT_EQ(H.SentText(), "0123456789");
    EXPECT_EQ(H.WriteCalls, (std::vector<int>{3, 3, 3, 1}));
    EXPECT_EQ(worked, 10);

    // A time-out on a write raises but leaves the connection open. The 10054 after it raises too
    // and closes the handler.
    H.WriteErrors.push_back(NetIOHandlerTimeoutErrorCode);
    EXPECT_THROW(H.Write("x"), ETestTransportError);
    EXPECT_TRUE(H.Opened());
    H.WriteErrors.push_back(10054);
    EXPECT_THROW(H.Write("x"), ETestTransportError);
    EXPECT_FALSE(H.Opened());
    EXPECT_TRUE(H.ClosedGracefully());
}

TEST_F(NetIOHandlerTest, WriteFileSendsTheFileOrNamesTheMissingOne) {
    char path[] = "/tmp/netiohandlerXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "file body", 9), 9);
    ::close(fd);
    EXPECT_EQ(H.WriteFile(path), 9);
    EXPECT_EQ(H.SentText(), "file body");
    ::unlink(path);
    // The file is gone by now. Called without a second argument, WriteFile raises and puts the
    // path into the message.
    EXPECT_EQ(MessageOf<ENetFileNotFound>([&] { H.WriteFile(path); }),
              std::string("File \"") + path + "\" not found");
}

// ---- WaitFor, Capture, AllData ----

TEST_F(NetIOHandlerTest, WaitForTable) {
    // The two flags are independent: Remove decides whether the terminator leaves the buffer,
    // Inclusive whether it is part of the result. With false and true it therefore shows up in
    // both places.
    struct TCase {
        bool Remove, Inclusive;
        std::string Result, Left;
    } cases[] = {{true, false, "abc", "xyz"},
                 {false, false, "abc", "ENDxyz"},
                 {true, true, "abcEND", "xyz"},
                 {false, true, "abcEND", "ENDxyz"}};
    for (const TCase& c : cases) {
        TOwned<TScriptHandler> h(New<TScriptHandler>());
        h->Open();
        h->Data("abcE").Data("N").Data("Dxyz");
        EXPECT_EQ(h->WaitFor("END", c.Remove, c.Inclusive), c.Result);
        EXPECT_EQ(h->Held(), c.Left);
    }
}

TEST_F(NetIOHandlerTest, WaitForStopsAtTheCapAndOnClose) {
    // Twenty segments of 10 bytes could follow, but the search gives up soon after 100 bytes,
    // which takes about eleven raw reads.
    H.MaxDataSize = 100;
    for (int i = 0; i < 20; ++i)
        H.Data(std::string(10, 'z'));
    EXPECT_EQ(MessageOf<ENetIOHandlerMaxDataSizeExceeded>([&] { H.WaitFor("END"); }),
              "Maximum data size exceeded.");
    // The refusal also closes the handler, since the rest of an unbounded answer would still be on
    // its way.
    EXPECT_FALSE(H.Opened());
    EXPECT_LE(H.RawReads, 12);

    TOwned<TScriptHandler> c(New<TScriptHandler>());
    c->Open();
    c->Data("abc").PeerClose();
    EXPECT_THROW(c->WaitFor("END"), ENetConnClosedGracefully);
}

TEST_F(NetIOHandlerTest, CaptureIntoListsAndStreams) {
    H.Data("a\r\n..b\r\n").Data(".\r\nH: 1\r\nX: 2\r\n\r\nbody");
    TStringList list;
    int count = -1;
    H.Capture(&list, count);
    // The closing dot is neither counted nor stored, and "..b" comes back as ".b".
    EXPECT_EQ(count, 2);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Strings(1), ".b");
    // An empty delimiter ends at the first empty line: a header block.
    TStringList headers;
    H.Capture(&headers, "", false);
    EXPECT_EQ(headers.Count(), 2);
    EXPECT_EQ(H.Held(), "body");

    TOwned<TScriptHandler> s(New<TScriptHandler>());
    s->Open();
    s->Data("one\ntwo\n.\n");
    TMemoryStream out;
    s->Capture(&out);
    std::string text(static_cast<size_t>(out.Size()), '\0');
    out.SetPosition(0);
    out.Read(text.data(), out.Size());
    // Lines are written to the stream with CR LF even though they came with a bare LF.
    EXPECT_EQ(text, "one\r\ntwo\r\n");

    // Neither a string list nor a stream, the two kinds of destination the calls above used.
    TNetBuffer notADestination;
    EXPECT_EQ(MessageOf<ENetObjectTypeNotSupported>([&] { H.Capture(&notADestination); }),
              "Object type not supported.");
}

TEST_F(NetIOHandlerTest, CaptureLimitsLinesBytesAndStalls) {
    H.MaxCapturedLines = 2;
    H.Data("1\n2\n3\n4\n5\n.\n");
    TStringList list;
    EXPECT_EQ(MessageOf<ENetMaxCaptureLineExceeded>([&] { H.Capture(&list); }),
              "Maximum number of line allowed exceeded");
    // The line that goes over the cap is already in the list when the exception comes: a cap of 2
    // leaves 3 lines.
    EXPECT_EQ(list.Count(), 3);

    TOwned<TScriptHandler> b(New<TScriptHandler>());
    b->Open();
    b->MaxDataSize = 1000;
    for (int i = 0; i < 200; ++i)
        b->Data("0123456789\n");
    TStringList big;
    EXPECT_THROW(b->Capture(&big), ENetIOHandlerMaxDataSizeExceeded);
    // Each line takes 11 bytes on the wire, so a cap of 1000 is reached after about 90 of the 200
    // lines.
    EXPECT_LT(big.Count(), 100);

    // A stalled peer does not end a header block as if an empty line had come.
    TOwned<TScriptHandler> t(New<TScriptHandler>());
    t->Open();
    t->ReadTimeout = 50;
    t->Data("H: 1\r\n").Timeout();
    TStringList partial;
    // A read that times out returns an empty text, which equals the empty delimiter. The capture
    // has to look at the time-out itself to tell the two apart.
    EXPECT_THROW(t->Capture(&partial, ""), ENetReadTimeout);
}

TEST_F(NetIOHandlerTest, AllDataPollsUntilThePeerClosesWithinTheCap) {
    // The time-out in the middle is only a round of polling without data; the close is what ends
    // the read.
    H.Data("abc").Timeout().Data("def").PeerClose();
    EXPECT_EQ(H.AllData(), "abcdef");
    // The wait is the polling interval and not ReadTimeout.
    EXPECT_EQ(H.ReadableCalls.front(), NetAllDataPollInterval);

    TOwned<TScriptHandler> c(New<TScriptHandler>());
    c->Open();
    c->MaxDataSize = 50;
    for (int i = 0; i < 10; ++i)
        c->Data(std::string(10, 'y'));
    c->PeerClose();
    EXPECT_THROW(c->AllData(), ENetIOHandlerMaxDataSizeExceeded);
    EXPECT_FALSE(c->Opened());
}

TEST_F(NetIOHandlerTest, ReadLnWaitSkipsEmptyLines) {
    // The second line holds only blanks and is skipped like the empty one. The third is returned
    // without the blanks around it.
    H.Data("\r\n  \r\n x \r\n");
    EXPECT_EQ(H.ReadLnWait(), "x");
    H.Data("\n\n\n");
    // Three empty lines are waiting, but two attempts are allowed, so the limit is what ends the
    // call.
    EXPECT_EQ(MessageOf<ENetReadLnWaitMaxAttemptsExceeded>([&] { H.ReadLnWait(2); }),
              "Max line read attempts exceeded.");
    H.ReadTimeout = 20;
    H.Script.clear();
    H.Timeout();
    EXPECT_THROW(H.ReadLnWait(), ENetReadTimeout);
}

TEST_F(NetIOHandlerTest, ReadCharAndInputLn) {
    // The two octets of one UTF-8 character come in different segments, so ReadChar must fetch
    // another octet before it can decode. The "z" behind them stays for the next call.
    H.Data("\xC3").Data("\xA9z");
    EXPECT_EQ(H.ReadChar(SharedUTF8Encoding()), U'\u00E9');
    EXPECT_EQ(H.ReadChar(), U'z');

    // The backspace takes the "b" out of the result and is echoed as back, blank, back to wipe it
    // from the screen. The tab becomes six blanks, which bring the two characters before it to
    // eight.
    H.Data("ab\bc\td\r\n");
    EXPECT_EQ(H.InputLn(), "ac      d");
    EXPECT_EQ(H.SentText(), "ab\b \bc      d\r\n");
    H.Sent.clear();
    H.Data("pw\n");
    // With a mask the echo shows one "*" for each character, while the result holds what was
    // typed.
    EXPECT_EQ(H.InputLn("*"), "pw");
    EXPECT_EQ(H.SentText(), "**\r\n");
}

TEST_F(NetIOHandlerTest, DiscardAndDiscardAll) {
    H.Data("0123").Data("456789").Data("keep");
    // Eight bytes are one whole segment and half of the next, so "89" is left in front of "keep".
    H.Discard(8);
    EXPECT_EQ(H.ReadString(6), "89keep");
    H.Data("a").Data("b").PeerClose();
    // Reads and drops until the peer closes, and that close raises nothing.
    H.DiscardAll();
    EXPECT_TRUE(H.InputBufferIsEmpty());
}

TEST_F(NetIOHandlerTest, CheckForDataOnSourceAndConnected) {
    EXPECT_FALSE(H.CheckForDataOnSource(10));
    H.Data("x");
    EXPECT_TRUE(H.CheckForDataOnSource(10));
    EXPECT_TRUE(H.Connected());
    H.Close();
    EXPECT_FALSE(H.Connected());
    EXPECT_FALSE(H.CheckForDataOnSource(10));
    // The handler was closed from this side and not by the peer, so the error says that it is not
    // connected.
    EXPECT_THROW(H.ReadFromSource(true), ENetNotConnected);
}

// ---- work events ----

TEST_F(NetIOHandlerTest, WorkEventsFrameStreamReads) {
    std::vector<std::string> events;
    H.OnWorkBegin = [&](TObject*, TWorkMode m, int64_t max) {
        events.push_back((m == wmRead ? "begin r " : "begin w ") + std::to_string(max));
    };
    H.OnWork = [&](TObject*, TWorkMode m, int64_t n) {
        events.push_back((m == wmRead ? "r " : "w ") + std::to_string(n));
    };
    H.OnWorkEnd = [&](TObject*, TWorkMode m) { events.push_back(m == wmRead ? "end r" : "end w"); };
    H.Data("abc").Data("defg");
    TMemoryStream s;
    H.ReadStream(&s, 7);
    // A begin with the expected total, then running totals after each segment (3, then 3 + 4 = 7),
    // then the end.
    EXPECT_EQ(events, (std::vector<std::string>{"begin r 7", "r 3", "r 7", "end r"}));
}

// ---- intercepts through the transport ----

class TTagIntercept : public TNetConnectionIntercept {
public:
    TTagIntercept(const std::string& tag, std::vector<std::string>* log) : Tag(tag), Log(log) {
        OnSend = [this](TObject*, TNetBytes& b) { b.push_back(static_cast<uint8_t>(Tag[0])); };
        OnReceive = [this](TObject*, TNetBytes& b) { b.push_back(static_cast<uint8_t>(Tag[0])); };
        OnConnect = [this](TObject*) { Log->push_back("connect " + Tag); };
        OnDisconnect = [this](TObject*) { Log->push_back("disconnect " + Tag); };
    }
    std::string Tag;
    // Belongs to the test and has to outlive the intercept, whose events write to it.
    std::vector<std::string>* Log;
};

TEST_F(NetIOHandlerTest, InterceptChainOrderOnSendAndReceive) {
    std::vector<std::string> log;
    TOwned<TTagIntercept> a(New<TTagIntercept>("A", &log));
    TOwned<TTagIntercept> b(New<TTagIntercept>("B", &log));
    // The handler holds the first link only; the second is reached through it, also for Connect,
    // which sets the connection on both.
    a->SetIntercept(b.get());
    H.SetIntercept(a.get());
    a->Connect(&H);
    EXPECT_EQ(a->Connection(), &H);
    EXPECT_EQ(b->Connection(), &H);

    H.Write("data");
    EXPECT_EQ(H.SentText(), "dataAB"); // first link to last
    H.Data("x\n");
    EXPECT_EQ(H.ReadLn("\n", NetTimeoutDefault, -1), "x");
    EXPECT_EQ(H.Held(), "BA"); // last link to first

    // Closing the handler disconnects the chain, from the last link back to the first, and clears
    // the connection.
    H.Close();
    EXPECT_EQ(log, (std::vector<std::string>{"connect A", "connect B", "disconnect B", "disconnect A"}));
    EXPECT_EQ(a->Connection(), nullptr);

    // A freed link is cleared from the handler and from the link before it.
    b.reset();
    EXPECT_EQ(a->Intercept(), nullptr);
    a.reset();
    EXPECT_EQ(H.Intercept(), nullptr);
}

TEST_F(NetIOHandlerTest, AnInterceptThatSwallowsAReadMakesTheHandlerReadOn) {
    TOwned<TNetConnectionIntercept> i(New<TNetConnectionIntercept>());
    bool swallow = true;
    i->OnReceive = [&](TObject*, TNetBytes& b) {
        // The first read leaves no bytes after the intercept. That must not be taken for a raw
        // read of zero, which means the peer has closed.
        if (swallow) b.clear();
        swallow = false;
    };
    H.SetIntercept(i.get());
    H.Data("hidden").Data("shown\n");
    EXPECT_EQ(H.ReadLn(), "shown");
}

// ---- registry ----

TEST_F(NetIOHandlerTest, RegistryPicksTheLatestMatchingClass) {
    // The default class is shared by the whole program, so it is kept here and put back at the end
    // of the test.
    TNetIOHandlerClass previous = TNetIOHandler::DefaultClass();
    TNetIOHandler::RegisterIOHandler(IOHandlerClassOf<TScriptHandler>());
    TNetIOHandler::RegisterIOHandler(IOHandlerClassOf<TOtherHandler>());
    TNetIOHandler::RegisterIOHandler(IOHandlerClassOf<TScriptHandler>()); // once only

    // Asked for TScriptHandler, the registry gives TOtherHandler, which derives from it and was
    // registered later. Had the repeated registration moved TScriptHandler to the end, it would
    // have been picked.
    TOwned<TNetIOHandler> made(TNetIOHandler::MakeIOHandler<TScriptHandler>());
    EXPECT_NE(dynamic_cast<TOtherHandler*>(made.get()), nullptr);
    EXPECT_EQ(made->Owner(), nullptr);
    TOwned<TNetIOHandler> exact(TNetIOHandler::TryMakeIOHandler<TOtherHandler>());
    EXPECT_NE(exact, nullptr);
    // The Try form gives null where the other form, just below, raises with the class name.
    EXPECT_EQ(TNetIOHandler::TryMakeIOHandler<TAbstractBase>(), nullptr);
    EXPECT_EQ(MessageOf<ENetException>([] { TNetIOHandler::MakeIOHandler<TAbstractBase>(); }),
              "No IOHandler of type TAbstractBase is installed.");

    TNetIOHandler::SetDefaultClass(IOHandlerClassOf<TScriptHandler>());
    TOwned<TComponent> owner(New<TComponent>(nullptr));
    TNetIOHandler* byDefault = TNetIOHandler::MakeDefaultIOHandler(owner.get());
    EXPECT_NE(dynamic_cast<TScriptHandler*>(byDefault), nullptr);
    EXPECT_EQ(byDefault->Owner(), owner.get());
    // byDefault is freed along with its owner and must not be used after this.
    owner.reset(); // frees what it owns
    TNetIOHandler::SetDefaultClass(previous);
}

// ---- two handlers on one thread, and state seen from other threads ----

TEST_F(NetIOHandlerTest, TwoHandlersUsedAlternatelyKeepTheirOwnState) {
    TOwned<TScriptHandler> other(New<TScriptHandler>());
    other->Open();
    other->MaxLineLength = 3;
    other->MaxLineAction = maSplit;
    other->SetDefStringEncoding(SharedUTF8Encoding());
    H.Data("first ha").Timeout().Data("lf\r\nsecond\r\n");
    other->Data("abcdef\n\xC3\xA9\n");

    // This read times out, then the other handler splits a line. Each must report just its own
    // event, so neither flag may be kept in a place the two share.
    EXPECT_EQ(H.ReadLn("\n", 5000), "");
    EXPECT_EQ(other->ReadLn(), "abc");
    EXPECT_TRUE(H.ReadLnTimedout());
    EXPECT_FALSE(other->ReadLnTimedout());
    EXPECT_TRUE(other->ReadLnSplit());
    EXPECT_FALSE(H.ReadLnSplit());
    EXPECT_EQ(H.ReadLn(), "first half");
    EXPECT_EQ(other->ReadLn(), "def");
    EXPECT_EQ(H.ReadLn(), "second");
    EXPECT_EQ(other->ReadLn(), "\xC3\xA9");

    // One writes to the other.
    other->MaxLineLength = 0;
    // At a threshold of 4, "ping" leaves at once while CR and LF stay in the buffer. The other
    // handler gets a line without an end, and its read times out with an empty text.
    H.WriteBufferOpen(4);
    H.Write("ping\r\n");
    other->Data(H.Sent);
    EXPECT_EQ(other->ReadLn(), "");
    H.WriteBufferClose();
    // The first four bytes were delivered already, so only the line end sent by the close is
    // added.
    other->Data(TNetBytes(H.Sent.begin() + 4, H.Sent.end()));
    EXPECT_EQ(other->ReadLn(), "ping");
}

TEST_F(NetIOHandlerTest, ConcurrentReadersSeeOpenedAndClosedGracefully) {
    // Another thread (a server's shutdown, a watchdog) asks for the state while the owner opens and closes.
    std::atomic<bool> stop{false};
    std::atomic<int> looks{0};
    std::thread watcher([&] {
        while (!stop.load()) {
            bool opened = H.Opened();
            bool closed = H.ClosedGracefully();
            (void)opened;
            (void)closed;
            looks.fetch_add(1);
        }
    });
    // At least 2000 rounds, and more until the watcher has looked 1000 times, so the two overlap
    // even if the other thread starts late.
    for (int i = 0; i < 2000 || looks.load() < 1000; ++i) {
        H.Open();
        H.CloseGracefully();
        H.Close();
    }
    // The watcher uses H and these locals by reference, so it has to end before the test body
    // does.
    stop = true;
    watcher.join();
    EXPECT_FALSE(H.Opened());
    // The last round called CloseGracefully and then Close; the mark of a graceful close outlasts
    // the plain one.
    EXPECT_TRUE(H.ClosedGracefully());
}

} // namespace
