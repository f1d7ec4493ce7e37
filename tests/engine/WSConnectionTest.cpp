// The WebSocket connection's own behaviour: send queues by level, subscriptions, ping with and without a
// wait, WriteAndWaitData, SetDisconnected and the event firers. The connection under test keeps its
// transport in memory and records every write it is asked to make.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "Streams.h"
#include "TestSupport.h"
#include "jovWebSocket_Classes.h"

namespace jov {
namespace {

// A connection whose transport is two byte arrays. Each write lands in the output as one line
// "<kind>:<payload>", so the tests read back what was written and in which order.
class TMemoryWSConnection : public TjovWSConnection_Abstract {
public:
    // Runs after each recorded write, on the writing thread (a peer answering).
    std::function<void(const std::string& ALine)> OnWrite;

    // Splits the flushed output at each CR LF pair and returns the lines without it. Bytes still
    // pending in a write buffer are not seen, nor is an unfinished tail. A payload that itself
    // held CR LF would come back as two lines, so the tests keep that pair out of their texts.
    std::vector<std::string> Sent() {
        std::lock_guard<std::mutex> guard(FOutLock);
        std::vector<std::string> lines;
        size_t start = 0;
        // Comparing i + 1 with the size keeps the two-byte look inside the array, and on empty
        // output it ends the loop at once, where at - 1 would wrap round. For "ping:p" plus CR LF
        // the size is 8: the pair is found at i = 6, the line is bytes 0 to 5, and start becomes
        // 8.
        for (size_t at = FOutput.size(), i = 0; i + 1 < at; ++i) {
            if (FOutput[i] == '\r' && FOutput[i + 1] == '\n') {
                lines.emplace_back(reinterpret_cast<const char*>(FOutput.data()) + start, i - start);
                start = i + 2;
                ++i;
            }
        }
        return lines;
    }

    void PutInput(const std::string& AText) {
        std::lock_guard<std::mutex> guard(FInLock);
        FInput.insert(FInput.end(), AText.begin(), AText.end());
    }

    // The writers below only turn their arguments into a line; the locking, the buffering and the
    // answer hook are all in Record.
    void DoWriteText(const std::string& AText, int32_t ASize, TwsStreaming AStreaming) override {
        Record("text:" + AText + Details(ASize, AStreaming));
    }
    // The line holds the whole stream whatever ASize says; the size is recorded only as a suffix.
    // Reading starts from position 0 and leaves the stream at its end.
    void DoWriteStream(TStream* AStream, int32_t ASize, TwsStreaming AStreaming) override {
        std::string content(static_cast<size_t>(AStream->Size()), '\0');
        AStream->SetPosition(0);
        if (!content.empty()) AStream->ReadBuffer(content.data(), static_cast<int64_t>(content.size()));
        Record("binary:" + content + Details(ASize, AStreaming));
    }
    // The inherited call comes first because it notes the ping times, so they are already set when
    // Record makes the line visible and runs OnWrite.
    void DoPing(const std::string& AText) override {
        TjovWSConnection_Abstract::DoPing(AText);
        Record("ping:" + AText);
    }

    int64_t GetInputSize() override {
        std::lock_guard<std::mutex> guard(FInLock);
        return static_cast<int64_t>(FInput.size());
    }
    // Appends to VBytes rather than replacing it, and removes what it hands over. It does not wait
    // for input: asked for 10 bytes with 4 held it gives 4, and with none held it returns 0.
    int64_t ReadBytes(TNetBytes& VBytes, int64_t ACount) override {
        std::lock_guard<std::mutex> guard(FInLock);
        const int64_t n = std::min<int64_t>(ACount, static_cast<int64_t>(FInput.size()));
        VBytes.insert(VBytes.end(), FInput.begin(), FInput.begin() + n);
        FInput.erase(FInput.begin(), FInput.begin() + n);
        return n;
    }
    // While a buffer is open the bytes collect in FPending and stay invisible to Sent until the
    // flush.
    void WriteBytes(const TNetBytes& ABytes) override {
        std::lock_guard<std::mutex> guard(FOutLock);
        TNetBytes& target = FBuffering ? FPending : FOutput;
        target.insert(target.end(), ABytes.begin(), ABytes.end());
    }
    // Takes no lock of its own: WriteBytes takes FOutLock, which is not recursive, so holding it
    // here would deadlock.
    void WriteLn(const std::string& AText) override {
        const std::string line = AText + "\r\n";
        WriteBytes(TNetBytes(line.begin(), line.end()));
    }
    void WriteBufferOpen() override {
        std::lock_guard<std::mutex> guard(FOutLock);
        FBuffering = true;
    }
    // Moves the pending bytes over under one lock, so a concurrent Sent sees a record whole or not
    // at all. Buffering stays on until the close.
    void WriteBufferFlush() override {
        std::lock_guard<std::mutex> guard(FOutLock);
        FOutput.insert(FOutput.end(), FPending.begin(), FPending.end());
        FPending.clear();
    }
    // Pending bytes are dropped here, so a flush has to come first for them to reach the output.
    void WriteBufferClose() override {
        std::lock_guard<std::mutex> guard(FOutLock);
        FBuffering = false;
        FPending.clear();
    }

protected:
    std::string GetURL() override { return "/chat"; }

private:
    // Default arguments add nothing, which keeps the common expectations short. Size 2 with
    // stmFirst gives "/2/1", while size 3 with stmNone gives "/3/0", because one non-default value
    // is enough to print both.
    static std::string Details(int32_t ASize, TwsStreaming AStreaming) {
        if (ASize == 0 && AStreaming == stmNone) return {};
        return "/" + std::to_string(ASize) + "/" + std::to_string(static_cast<int>(AStreaming));
    }

    // A whole record leaves under the connection lock, in one buffered write, as the frame writers do.
    void Record(const std::string& ALine) {
        // The buffer belongs to the connection, not to the writing thread. Without this lock one
        // thread's WriteBufferClose could throw away the line another thread has pending, or two
        // lines could leave in one flush.
        DoEnterCS();
        WriteBufferOpen();
        WriteLn(ALine);
        WriteBufferFlush();
        WriteBufferClose();
        DoLeaveCS();
        // Called after the connection lock is released and before the write returns, so an answer
        // given here arrives before the caller starts to wait for it. The hook is read without a
        // lock: change it only while no other thread writes.
        if (OnWrite) OnWrite(ALine);
    }

    std::mutex FInLock;
    TNetBytes FInput;
    std::mutex FOutLock;
    bool FBuffering = false;
    TNetBytes FPending;
    TNetBytes FOutput;
};

// The component's queue flush: level 0, 1, 2 in turn, each handed over under its lock and sent outside
// it, only while the connection is enabled.
void FlushQueues(TjovWSConnection& AConnection) {
    // This order is what gives level 0 its priority: a ping queued last at level 0 still leaves
    // before older texts at level 1.
    for (TjovQueueList* queue :
         {AConnection.QueueLevel0(), AConnection.QueueLevel1(), AConnection.QueueLevel2()}) {
        // Enabled is looked at once per queue, not per item. A queue that is skipped keeps its
        // objects for a later flush.
        if (!AConnection.Enabled || queue->Count() == 0) continue;
        // The whole content leaves the queue before the first send, so writers can go on queueing
        // meanwhile; what they add to this level waits for the next flush.
        for (auto& item : queue->TakeObjects()) {
            switch (item->OpCode) {
            case opText:
                // The Do methods write directly. WriteData and Ping would look at the queue levels
                // again and put the item back in the queue.
                AConnection.DoWriteText(item->Text, item->Size, item->Streaming);
                break;
            case opBinary:
                AConnection.DoWriteStream(item->Stream(), item->Size, item->Streaming);
                break;
            case opPing:
                AConnection.DoPing(item->Text);
                break;
            default:
                break;
            }
        }
    }
}

// The stream holds its own copy of the text. Callers pass the raw pointer on, so they must keep
// the returned owner until the call is done.
TOwned<TBytesStream> StreamOf(const std::string& AText) {
    auto stream = MakeOwned<TBytesStream>(TBytes(AText.begin(), AText.end()));
    return stream;
}

using Lines = std::vector<std::string>;

TEST(WSConnectionTest, DefaultsAndOwnedObjectsExistFromTheStart) {
    TMemoryWSConnection c;
    EXPECT_FALSE(c.Enabled);
    EXPECT_FALSE(c.ValidateUTF8);
    EXPECT_TRUE(c.RaiseDisconnectExceptions);
    EXPECT_TRUE(c.CleanDisconnect);
    EXPECT_TRUE(c.NotifyConnection);
    EXPECT_TRUE(c.NotifyDisconnection);
    EXPECT_FALSE(c.Masked);
    EXPECT_EQ(c.FragmentedMessages.load(), frgOnlyBuffer);
    EXPECT_EQ(c.Specification.load(), spRFC6455);
    EXPECT_EQ(c.Transport(), trpUndefined);
    EXPECT_EQ(c.TCPEndOfFrameScanBuffer, eofScanNone);
    EXPECT_EQ(c.CloseCode.load(), 0);
    EXPECT_EQ(c.CloseReason(), "");
    EXPECT_EQ(c.FirstPing(), 0);
    EXPECT_FALSE(c.Disconnected());
    // Nothing is made on a first read from whichever thread comes first.
    ASSERT_NE(c.Extensions(), nullptr);
    ASSERT_NE(c.QueueOptions(), nullptr);
    ASSERT_NE(c.QueueLevel0(), nullptr);
    ASSERT_NE(c.QueueLevel1(), nullptr);
    ASSERT_NE(c.QueueLevel2(), nullptr);
    ASSERT_NE(c.Subscriptions(), nullptr);
    ASSERT_NE(c.HeadersResponse(), nullptr);
    ASSERT_NE(c.ProtocolData(), nullptr);
    EXPECT_EQ(c.URL(), "/chat");
    // qmNone for the three kinds is what makes a fresh connection write directly instead of
    // queueing.
    for (TwsQueueMsgLevels level :
         {c.QueueOptions()->Text()->Level.load(), c.QueueOptions()->Binary()->Level.load(),
          c.QueueOptions()->Ping()->Level.load()})
        EXPECT_EQ(level, qmNone);
}

// Enabled is still false here: it holds back the queue flush, not direct writes.
TEST(WSConnectionTest, UnqueuedWritesGoOutAtOnce) {
    TMemoryWSConnection c;
    c.WriteData("hello");
    c.WriteData("part", 2, stmFirst);
    auto stream = StreamOf("bin");
    c.WriteData(stream.get());
    c.Ping("p");
    EXPECT_EQ(c.Sent(), (Lines{"text:hello", "text:part/2/1", "binary:bin", "ping:p"}));
    EXPECT_EQ(c.QueueLevel0()->Count() + c.QueueLevel1()->Count() + c.QueueLevel2()->Count(), 0);
}

// A server hands its queue options to every connection as it connects; options that queue nothing leave
// the connection without an options object of its own, and it still writes at once.
TEST(WSConnectionTest, QueueOptionsThatQueueNothingAreNotMadeUntilALevelIsSet) {
    TMemoryWSConnection c;
    TOwned<TjovWSQueueOptions> none(New<TjovWSQueueOptions>());
    c.SetQueueOptions(none.get());
    // Read through the accessor that reports the options as they are; it is the one that can tell
    // "not made" from "made with nothing queued".
    EXPECT_EQ(c.QueueOptionsIfMade(), nullptr);
    c.WriteData("direct");
    c.Ping("p");
    EXPECT_EQ(c.Sent(), (Lines{"text:direct", "ping:p"}));

    TOwned<TjovWSQueueOptions> queued(New<TjovWSQueueOptions>());
    queued->Text()->Level = qmLevel1;
    c.SetQueueOptions(queued.get());
    ASSERT_NE(c.QueueOptionsIfMade(), nullptr);
    EXPECT_EQ(c.QueueOptions()->Text()->Level.load(), qmLevel1);
    c.WriteData("waits");
    // Still the two direct lines: the third text went to the level 1 queue, and nothing flushes it
    // in this test.
    EXPECT_EQ(c.Sent().size(), 2u);
    EXPECT_EQ(c.QueueLevel1()->Count(), 1);

    // Options once made take every later assignment, the all-none one included.
    c.SetQueueOptions(none.get());
    EXPECT_EQ(c.QueueOptions()->Text()->Level.load(), qmNone);
    c.WriteData("direct again");
    EXPECT_EQ(c.Sent().back(), "text:direct again");
}

// Three kinds go to three levels in an order that differs from the call order. The ping is called
// fourth and leaves first, the stream is called second and leaves last, and the three texts at
// level 1 keep their own order.
TEST(WSConnectionTest, QueuedWritesWaitForTheFlushAndLeaveByLevelThenCallOrder) {
    TMemoryWSConnection c;
    c.QueueOptions()->Text()->Level = qmLevel1;
    c.QueueOptions()->Ping()->Level = qmLevel0;
    c.QueueOptions()->Binary()->Level = qmLevel2;
    c.Enabled = true;

    c.WriteData("one");
    auto stream = StreamOf("payload");
    c.WriteData(stream.get(), 3, stmNone);
    c.WriteData("two", 5, stmContinueAndLast);
    c.Ping("p1");
    c.WriteData("three");
    EXPECT_TRUE(c.Sent().empty());
    EXPECT_EQ(c.QueueLevel0()->Count(), 1);
    EXPECT_EQ(c.QueueLevel1()->Count(), 3);
    EXPECT_EQ(c.QueueLevel2()->Count(), 1);

    FlushQueues(c);
    // Size and streaming travel with the queued object: "two" was written with 5 and
    // stmContinueAndLast and comes out as "/5/4".
    EXPECT_EQ(c.Sent(), (Lines{"ping:p1", "text:one", "text:two/5/4", "text:three", "binary:payload/3/0"}));
    EXPECT_EQ(c.QueueLevel0()->Count() + c.QueueLevel1()->Count() + c.QueueLevel2()->Count(), 0);
    EXPECT_NE(c.LastPing(), 0);
}

TEST(WSConnectionTest, QueuedWritesWaitWhileTheConnectionIsNotEnabled) {
    TMemoryWSConnection c;
    c.QueueOptions()->Text()->Level = qmLevel2;
    c.WriteData("early");
    // The flush skips the queue before taking anything from it, so the early text is still there
    // once the connection is enabled.
    FlushQueues(c);
    EXPECT_TRUE(c.Sent().empty());
    c.Enabled = true;
    FlushQueues(c);
    EXPECT_EQ(c.Sent(), (Lines{"text:early"}));
}

TEST(WSConnectionTest, AQueuedStreamIsACopyTakenFromItsStart) {
    TMemoryWSConnection c;
    c.QueueOptions()->Binary()->Level = qmLevel0;
    c.Enabled = true;
    // Larger than the copy step, not a multiple of it.
    std::string big(3 * 1024 * 1024 + 5, '\0');
    // The pattern repeats every 23 bytes, which shares no factor with a power of two. A block of
    // such a size that was skipped, repeated or swapped during the copy would therefore shift the
    // letters and show in the comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 23);
    auto stream = StreamOf(big);
    // A position away from the start shows two things: the copy begins at byte 0, not at 1000, and
    // making it does not move the caller's position.
    stream->SetPosition(1000);
    c.WriteData(stream.get());
    EXPECT_EQ(stream->Position(), 1000); // the caller's stream is left as it was
    // The caller changes its stream afterwards: the queued write keeps what was written.
    stream->SetPosition(0);
    // Overwrites the first four bytes in place; a queue that held the caller's stream instead of a
    // copy would send "ZZZZ" at the front.
    stream->WriteBuffer("ZZZZ", 4);
    FlushQueues(c);
    ASSERT_EQ(c.Sent().size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of over three
    // million characters.
    EXPECT_TRUE(c.Sent()[0] == "binary:" + big);
}

TEST(WSConnectionTest, QueueObjectStreamReplacesTheHeldCopy) {
    TjovQueueObject item;
    EXPECT_EQ(item.Stream(), nullptr);
    auto first = StreamOf("first");
    item.SetStream(first.get());
    // An empty stream is still a stream: the item then holds a copy of size 0, which differs from
    // the null that clears it below.
    auto empty = StreamOf("");
    item.SetStream(empty.get());
    ASSERT_NE(item.Stream(), nullptr);
    EXPECT_EQ(item.Stream()->Size(), 0);
    item.SetStream(nullptr);
    EXPECT_EQ(item.Stream(), nullptr);
}

TEST(WSConnectionTest, DisconnectingDropsQueuedWritesUnsent) {
    TMemoryWSConnection c;
    c.QueueOptions()->Text()->Level = qmLevel0;
    c.QueueOptions()->Binary()->Level = qmLevel1;
    c.QueueOptions()->Ping()->Level = qmLevel2;
    c.Enabled = true;
    auto stream = StreamOf("data");
    // Far more than a connection usually holds; the leak check sees any object left behind.
    for (int i = 0; i < 100000; ++i)
        c.WriteData("t" + std::to_string(i));
    // The same stream is queued 1000 times and each write holds its own copy, so dropping the
    // queue has that many streams to free.
    for (int i = 0; i < 1000; ++i)
        c.WriteData(stream.get());
    c.Ping("p");
    c.SetDisconnected(true);
    EXPECT_TRUE(c.Disconnected());
    EXPECT_EQ(c.QueueLevel0()->Count() + c.QueueLevel1()->Count() + c.QueueLevel2()->Count(), 0);
    // The flush after the drop finds empty queues, which proves that the objects were discarded
    // and not merely held back.
    FlushQueues(c);
    EXPECT_TRUE(c.Sent().empty());
}

TEST(WSConnectionTest, MarkingDisconnectedThroughTheRootAlsoDropsQueuedWrites) {
    TMemoryWSConnection c;
    c.QueueOptions()->Text()->Level = qmLevel1;
    c.Enabled = true;
    for (int i = 0; i < 1000; ++i)
        c.WriteData("t" + std::to_string(i));
    // Code that knows just the root class must get the same cleanup, so the call through this
    // reference has to reach the connection's own SetDisconnected.
    TjovSocketConnection_Base& root = c;
    root.SetDisconnected(true);
    EXPECT_TRUE(c.Disconnected());
    EXPECT_EQ(c.QueueLevel1()->Count(), 0);
}

TEST(WSConnectionTest, EveryCloseAndDisconnectFormMarksTheConnectionDisconnected) {
    const std::vector<std::function<void(TjovWSConnection&)>> forms = {
        [](TjovWSConnection& c) { c.Close(); },       [](TjovWSConnection& c) { c.Close(4000); },
        [](TjovWSConnection& c) { c.Disconnect(); },  [](TjovWSConnection& c) { c.Disconnect(1001); },
        [](TjovWSConnection& c) { c.DoClose(1000); },
    };
    // A new connection for each form, since one already disconnected would pass the checks
    // whatever the form did.
    for (size_t i = 0; i < forms.size(); ++i) {
        TMemoryWSConnection c;
        c.QueueOptions()->Text()->Level = qmLevel1;
        c.WriteData("queued");
        forms[i](c);
        EXPECT_TRUE(c.Disconnected()) << "form " << i;
        EXPECT_EQ(c.QueueLevel1()->Count(), 0) << "form " << i;
        // Seen through the root class as well.
        EXPECT_TRUE(static_cast<TjovSocketConnection_Base&>(c).Disconnected()) << "form " << i;
        // Closing at this level writes no bytes and does not push the queued text out on its way.
        EXPECT_TRUE(c.Sent().empty()) << "form " << i;
    }
}

TEST(WSConnectionTest, QueueOptionsAssignCopiesTheLevelsAndRefusesForeignSources) {
    TjovWSQueueOptions source;
    source.Text()->Level = qmLevel2;
    source.Binary()->Level = qmLevel1;
    source.Ping()->Level = qmLevel0;
    TMemoryWSConnection c;
    c.SetQueueOptions(&source);
    // The levels are copied into the connection's own object, so the source may be a local or
    // change later without effect on the connection.
    EXPECT_NE(c.QueueOptions(), &source);
    EXPECT_EQ(c.QueueOptions()->Text()->Level.load(), qmLevel2);
    EXPECT_EQ(c.QueueOptions()->Binary()->Level.load(), qmLevel1);
    EXPECT_EQ(c.QueueOptions()->Ping()->Level.load(), qmLevel0);

    TjovWSQueue queue;
    queue.Assign(source.Text());
    EXPECT_EQ(queue.Level.load(), qmLevel2);
    // A single queue and the set of three are different kinds of object; assigning one to the
    // other raises an error in both directions instead of copying nothing silently.
    EXPECT_THROW(queue.Assign(&source), EConvertError);
    EXPECT_THROW(source.Assign(&queue), EConvertError);
}

// ---- subscriptions ----

TEST(WSConnectionTest, SubscribeEventsFireOncePerChangeOutsideTheLockThread) {
    TMemoryWSConnection c;
    std::vector<std::string> subscribed, unsubscribed;
    c.OnSubscription = [&](TjovWSConnection* conn, const std::string& ch) {
        EXPECT_EQ(conn, &c);
        // The event fires after the lock is released: another thread can take it meanwhile.
        auto other = std::async(std::launch::async, [&] { return c.Subscribed(ch); });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_TRUE(other.get());
        subscribed.push_back(ch);
    };
    c.OnUnSubscription = [&](TjovWSConnection*, const std::string& ch) { unsubscribed.push_back(ch); };

    // The repeated "a" fires nothing, and in the next call "B" matches the "b" already held
    // because case is ignored, so the two calls give three events.
    c.DoSubscribe("a,b,a");
    c.DoSubscribe("B,c");
    EXPECT_EQ(subscribed, (Lines{"a", "b", "c"}));
    EXPECT_EQ(test::LinesOf(*c.Subscriptions()), (Lines{"a", "b", "c"}));

    // "x" was not subscribed and is passed over, "A" removes "a", and the last "a" finds nothing
    // left. The event carries the name as the caller spelled it, hence "A".
    c.DoUnSubscribe("x,A,a");
    EXPECT_EQ(unsubscribed, (Lines{"A"}));
    EXPECT_FALSE(c.Subscribed("a"));
}

// A query is a comma list and is true when one of its names is subscribed, so "a,b" passes through
// "b". An empty query counts as subscribed, but "," does not. Names match whole and without regard
// to case, and blanks are not trimmed: "new" and " b" both fail.
TEST(WSConnectionTest, SubscribedTable) {
    TMemoryWSConnection c;
    c.DoSubscribe("b,news");
    const struct {
        const char* query;
        bool expected;
    } cases[] = {
        {"", true},     {"a,b", true},  {"b", true},     {"a", false}, {"NEWS", true},
        {"a,c", false}, {"new", false}, {"news,", true}, {",", false}, {" b", false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(c.Subscribed(k.query), k.expected) << "'" << k.query << "'";
}

TEST(WSConnectionTest, ManyChannelsInOneCall) {
    TMemoryWSConnection c;
    std::string list;
    for (int i = 0; i < 1000; ++i)
        list += (i ? "," : "") + std::string("ch") + std::to_string(i);
    int fired = 0;
    c.OnSubscription = [&](TjovWSConnection*, const std::string&) { ++fired; };
    // The list is passed twice in one call: 2000 names, of which the second thousand are already
    // held and fire nothing.
    c.DoSubscribe(list + "," + list);
    EXPECT_EQ(fired, 1000);
    EXPECT_EQ(c.Subscriptions()->Count(), 1000);
    EXPECT_TRUE(c.Subscribed("nope,ch999"));
    c.DoUnSubscribe(list);
    EXPECT_EQ(c.Subscriptions()->Count(), 0);
}

// ---- ping ----

TEST(WSConnectionTest, PingRecordsFirstAndLastPingTimes) {
    TMemoryWSConnection c;
    c.Ping("a");
    const TDateTime first = c.FirstPing();
    EXPECT_NE(first, 0);
    EXPECT_EQ(c.LastPing(), first);
    // Puts a measurable distance between the two timestamps, since the last check wants a strictly
    // later time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.Ping("b");
    EXPECT_EQ(c.FirstPing(), first);
    EXPECT_GT(c.LastPing(), first);
}

TEST(WSConnectionTest, PingWithoutAnAnswerReturnsFalseOnlyAfterItsTimeOut) {
    TMemoryWSConnection c;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.Ping("p1", 100));
    // One millisecond less than the time-out leaves room for rounding in the wait, while an early
    // return would still fail.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(99));
    EXPECT_EQ(c.Sent(), (Lines{"ping:p1"}));
    // No time-out: the ping still leaves, the answer is False at once.
    EXPECT_FALSE(c.Ping("p2", 0));
    EXPECT_FALSE(c.Ping("p3", -5));
    EXPECT_EQ(c.Sent(), (Lines{"ping:p1", "ping:p2", "ping:p3"}));
}

TEST(WSConnectionTest, APongLeftFromAnEarlierPingDoesNotAnswerANewOne) {
    TMemoryWSConnection c;
    // The pong comes from inside the write, before Ping begins to wait. Ping must therefore clear
    // the old pong before it writes; clearing it afterwards would lose this answer.
    c.OnWrite = [&](const std::string& line) {
        if (line == "ping:same") c.SetPong("same");
    };
    EXPECT_TRUE(c.Ping("same", 1000));
    // The peer goes silent: the old pong still holds the same payload.
    c.OnWrite = nullptr;
    // Same payload on purpose: a pong kept from the first call would match at once and return
    // true.
    EXPECT_FALSE(c.Ping("same", 30));
}

TEST(WSConnectionTest, PingPayloadsAreOctets) {
    TMemoryWSConnection c;
    // The explicit length is needed because the first byte is NUL; built from the pointer alone,
    // the string would be empty.
    const std::string payload("\x00\xff\xc3\x28\xed\xa0\x80", 7); // NUL and invalid UTF-8
    c.OnWrite = [&](const std::string& line) {
        if (line == "ping:" + payload) c.SetPong(payload);
    };
    EXPECT_TRUE(c.Ping(payload, 1000));
    EXPECT_EQ(c.Pong(), payload);
}

TEST(WSConnectionTest, PingWaitThreadAnsweredByAReaderThread) {
    // Two connections served by one reader thread; only B's peer answers.
    TMemoryWSConnection a, b;
    std::atomic<bool> stop{false};
    // Sent keeps its history, so the reader sets the same pong again on each round. One that lands
    // before the waiter is ready is simply repeated about a millisecond later.
    std::thread reader([&] {
        while (!stop.load()) {
            for (const auto& line : b.Sent())
                if (line.rfind("ping:", 0) == 0) b.SetPong(line.substr(5));
            b.SetLastPong(Now());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Both connections ping with the same payload, so an answer shared between connections instead
    // of kept per connection would wrongly satisfy this one.
    std::thread waiterA([&] { EXPECT_FALSE(a.Ping("x", 50)); });
    EXPECT_TRUE(b.Ping("x", 5000));
    waiterA.join();
    stop = true;
    reader.join();
    EXPECT_NE(b.LastPong(), 0);
    EXPECT_EQ(a.LastPong(), 0);
}

TEST(WSConnectionTest, QueuedPingWaitsForTheFlush) {
    TMemoryWSConnection c;
    c.QueueOptions()->Ping()->Level = qmLevel1;
    c.Enabled = true;
    // No thread flushes during the wait, so it runs its 20 ms and fails. The ping itself stays
    // queued and is still sent by the flush below.
    EXPECT_FALSE(c.Ping("q", 20));
    EXPECT_TRUE(c.Sent().empty());
    EXPECT_EQ(c.FirstPing(), 0); // the times are those of the actual send
    FlushQueues(c);
    EXPECT_EQ(c.Sent(), (Lines{"ping:q"}));
    EXPECT_NE(c.FirstPing(), 0);
}

// ---- WriteAndWaitData ----

TEST(WSConnectionTest, WriteAndWaitDataReturnsTheNextMessage) {
    TMemoryWSConnection c;
    c.SetMsgReceived("stale");
    // With no time-out the text is written all the same, as the list of sent lines confirms, and
    // the result is empty at once.
    EXPECT_EQ(c.WriteAndWaitData("q0", 0), "");
    EXPECT_EQ(c.MsgReceived(), ""); // cleared before the write
    c.SetMsgReceived("stale");
    EXPECT_EQ(c.WriteAndWaitData("q1", 30), "");
    EXPECT_EQ(c.Sent(), (Lines{"text:q0", "text:q1"}));
}

TEST(WSConnectionTest, WriteAndWaitDataThreadGetsTheReplyOfAnotherThread) {
    TMemoryWSConnection c;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        while (!stop.load()) {
            const auto sent = c.Sent();
            // The answer is set only after the question shows in the output, which is after the
            // old message was cleared, so the clearing cannot wipe it.
            if (!sent.empty() && sent.back() == "text:question") c.SetMsgReceived("answer");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(c.WriteAndWaitData("question", 5000), "answer");
    stop = true;
    peer.join();
}

// ---- events ----

TEST(WSConnectionTest, EventFirersCallTheHandlersWhenAssigned) {
    TMemoryWSConnection c;
    // Unassigned handlers: nothing happens.
    auto stream = MakeOwned<TMemoryStream>();
    c.DoMessage("m");
    c.DoBinary(stream.get());
    c.DoFragmented(stream.get(), opText, true);

    std::vector<std::string> seen;
    c.OnMessage = [&](TjovWSConnection* conn, const std::string& t) {
        EXPECT_EQ(conn, &c);
        seen.push_back("message:" + t);
    };
    c.OnBinary = [&](TjovWSConnection*, TMemoryStream* s) {
        EXPECT_EQ(s, stream.get());
        seen.push_back("binary");
    };
    c.OnFragmented = [&](TjovWSConnection*, TMemoryStream* s, TOpcode op, bool more) {
        EXPECT_EQ(s, stream.get());
        seen.push_back("fragment:" + std::to_string(op) + (more ? "+" : "."));
    };
    c.DoMessage("hi");
    c.DoBinary(stream.get());
    c.DoFragmented(stream.get(), opBinary, true);
    c.DoFragmented(stream.get(), opContinuation, false);
    // The digit is the opcode, 2 for opBinary and 0 for opContinuation; "+" means more fragments
    // follow and "." marks the last.
    EXPECT_EQ(seen, (Lines{"message:hi", "binary", "fragment:2+", "fragment:0."}));
}

// ---- threads ----

TEST(WSConnectionTest, ConcurrentQueuedWritersAndAFlushThreadSendEachWriteOnceInOrder) {
    TMemoryWSConnection c;
    c.QueueOptions()->Text()->Level = qmLevel1;
    c.QueueOptions()->Ping()->Level = qmLevel0;
    c.Enabled = true;
    constexpr int kWriters = 4;
    constexpr int kEach = 5000;
    std::atomic<int> done{0};
    std::thread flusher([&] {
        while (done.load() < kWriters) {
            FlushQueues(c);
            std::this_thread::yield();
        }
        // One more flush after the writers have finished: the last of them may have queued texts
        // after the loop's final flush and before the loop saw the full count.
        FlushQueues(c);
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                c.WriteData(std::to_string(w) + ":" + std::to_string(i));
                // True for i = 0, 100, 200 and so on: 50 pings for each writer, 200 in all.
                if (i % 100 == 0) c.Ping("w" + std::to_string(w));
            }
            done.fetch_add(1);
        });
    for (auto& t : writers)
        t.join();
    flusher.join();

    // Holds the index expected next from each writer. Lines of different writers may mix freely,
    // but a lost, repeated or reordered text breaks its own writer's sequence.
    std::vector<int> next(kWriters, 0);
    int pings = 0;
    for (const auto& line : c.Sent()) {
        if (line.rfind("ping:", 0) == 0) {
            ++pings;
            continue;
        }
        ASSERT_EQ(line.rfind("text:", 0), 0u) << line;
        // The search starts at 5 to pass the colon of "text:". For "text:2:17" it finds the colon
        // at 6, giving writer 2 and index 17.
        const size_t colon = line.find(':', 5);
        const int w = std::stoi(line.substr(5, colon - 5));
        const int i = std::stoi(line.substr(colon + 1));
        ASSERT_EQ(i, next[w]) << "writer " << w;
        ++next[w];
    }
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(next[w], kEach);
    EXPECT_EQ(pings, kWriters * kEach / 100);
}

TEST(WSConnectionTest, ConcurrentSubscribersFireOncePerChannel) {
    TMemoryWSConnection c;
    std::atomic<int> fired{0};
    c.OnSubscription = [&](TjovWSConnection*, const std::string&) { fired.fetch_add(1); };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                c.DoSubscribe("shared" + std::to_string(i) + ",common");
                EXPECT_TRUE(c.Subscribed("x,common"));
            }
        });
    for (auto& t : threads)
        t.join();
    // Four threads ask for the same 300 names plus "common". Checking and adding must be one step
    // under the lock, or two threads could both find a name absent and fire twice: 300 + 1 = 301.
    EXPECT_EQ(fired.load(), 301);
    EXPECT_EQ(c.Subscriptions()->Count(), 301);
}

TEST(WSConnectionTest, DisconnectThreadWhileWritersQueueAndPing) {
    TMemoryWSConnection c;
    c.QueueOptions()->Text()->Level = qmLevel2;
    c.Enabled = true;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            // The threads spin until released so that they start close together and the drop
            // overlaps the queueing; otherwise the first could finish before the last exists.
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                c.WriteData("x");
                (void)c.Disconnected();
                (void)c.LastPing();
                (void)c.CloseReason();
            }
        });
    threads.emplace_back([&] {
        while (!go.load())
            std::this_thread::yield();
        // The ping level was not set, so this one is written directly while the other threads fill
        // the text queue.
        c.Ping("p");
        c.SetCloseReason("bye");
        c.CloseCode = 1000;
        c.SetDisconnected(true);
    });
    go = true;
    for (auto& t : threads)
        t.join();
    // The queue count is not checked here: it depends on how many texts were queued after the
    // drop, which differs from run to run.
    EXPECT_TRUE(c.Disconnected());
    // Writes queued after the drop stay until the connection goes; the leak check covers them.
}

} // namespace
} // namespace jov
