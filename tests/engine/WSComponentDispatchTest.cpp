// How connection events reach a component's handlers under each NotifyEvents mode, over real loopback
// connections of the codec read by a thread of their own: which thread runs the handlers, whether the
// reading thread waits, the order of a burst followed by a close, when the connection is let go, and what
// a handler that raises or drops its connection leaves behind.
#include <gtest/gtest.h>

#include <map>

#include "NetServerTestSupport.h"
#include "WSComponentTestSupport.h"

namespace jov {
namespace {

using testing::MaskedClose;
using testing::MaskedText;
using testing::RawFrame;
using testing::TComponentLoopback;
using testing::ThisThread;

using testing::TTestComponent;

// What the handlers saw, per connection, with the thread each ran on.
struct TRecord {
    std::mutex Lock;
    std::map<TjovWSConnection*, std::vector<std::string>> Events;
    std::vector<long> Threads;
    // A disconnect handler found its connection already marked freed.
    int FreedInDisconnect = 0;
    int Disconnects = 0;

    void Add(TjovWSConnection* AConn, const std::string& AEvent) {
        std::lock_guard<std::mutex> g(Lock);
        Events[AConn].push_back(AEvent);
        Threads.push_back(ThisThread());
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(Lock);
        size_t n = 0;
        for (auto& e : Events)
            n += e.second.size();
        return n;
    }
};

void Record(TjovWSComponent_Base* AComp, TRecord& ARec) {
    AComp->OnConnect = [&ARec](TjovWSConnection* c) { ARec.Add(c, "C"); };
    AComp->OnMessage = [&ARec](TjovWSConnection* c, const std::string& t) {
        ARec.Add(c, t.size() > 64 ? "M:big" + std::to_string(t.size()) : "M:" + t);
    };
    AComp->OnBinary = [&ARec](TjovWSConnection* c, TMemoryStream* s) {
        // The content must arrive whole: every octet carries its position.
        const auto* p = static_cast<const uint8_t*>(s->Memory());
        bool ok = true;
        for (int64_t i = 0; i < s->Size(); ++i)
            ok = ok && p[i] == static_cast<uint8_t>(i * 7);
        ARec.Add(c, "B:" + std::to_string(s->Size()) + (ok ? "" : "!corrupt"));
    };
    AComp->OnDisconnect = [&ARec](TjovWSConnection* c, int32_t code) {
        {
            std::lock_guard<std::mutex> g(ARec.Lock);
            ++ARec.Disconnects;
            if (c->Freed()) ++ARec.FreedInDisconnect;
        }
        ARec.Add(c, "D:" + std::to_string(code));
    };
}

struct TModeCase {
    TwsNotifyEvent Mode;
    const char* Name;
};

class WSComponentDispatchThread : public ::testing::TestWithParam<TModeCase> {};

TNetBytes PatternBytes(size_t ASize) {
    TNetBytes b(ASize);
    for (size_t i = 0; i < ASize; ++i)
        b[i] = static_cast<uint8_t>(i * 7);
    return b;
}

// Two connections read by one thread; each peer sends a burst (small texts, a 1 MiB text and a 2 MiB
// binary among them) and then a close frame.
TEST_P(WSComponentDispatchThread, BurstThenCloseOnTwoConnectionsSharingAThread) {
    const TwsNotifyEvent mode = GetParam().Mode;
    TOwned<TTestComponent> comp(New<TTestComponent>(nullptr));
    comp->SetNotifyEvents(mode);
    TRecord rec;
    Record(comp.get(), rec);

    constexpr int kMessages = 400;
    TComponentLoopback loop(comp.get(), 2);
    std::vector<std::string> expected[2];
    std::vector<TNetBytes> wire[2];
    for (int c = 0; c < 2; ++c) {
        expected[c].push_back("C");
        for (int i = 0; i < kMessages; ++i) {
            const std::string text = "c" + std::to_string(c) + "-" + std::to_string(i);
            wire[c].push_back(MaskedText(text));
            expected[c].push_back("M:" + text);
            if (i == kMessages / 2) {
                wire[c].push_back(MaskedText(std::string(1 << 20, 'x')));
                expected[c].push_back("M:big" + std::to_string(1 << 20));
                wire[c].push_back(RawFrame(0x80 | opBinary, PatternBytes(2 << 20), true));
                expected[c].push_back("B:" + std::to_string(2 << 20));
            }
        }
        wire[c].push_back(MaskedClose(1000));
        expected[c].push_back("D:1000");
    }
    loop.Start();
    // The peers write from a thread of their own, interleaving the two connections frame by frame.
    std::thread sender([&] {
        for (size_t i = 0; i < wire[0].size(); ++i)
            for (int c = 0; c < 2; ++c)
                if (i < wire[c].size()) loop.PeerSend(c, wire[c][i]);
    });

    const long mainThread = ThisThread();
    if (mode == neSynchronous) {
        // The reading thread waits for the main thread on every event: without draining nothing moves.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(loop.Finished.load());
        EXPECT_EQ(rec.Count(), 0u);
        ASSERT_TRUE(loop.JoinDraining(60000));
    } else {
        // The reading thread never waits for the main thread.
        ASSERT_TRUE(jov::testing::WaitUntil([&] { return loop.Finished.load(); }, 60000));
        loop.Join();
        if (mode == neAsynchronous) {
            EXPECT_EQ(rec.Count(), 0u) << "nothing runs before the main thread drains";
            // The queued events hold the connections although their thread has let go of them.
            EXPECT_FALSE(loop.Weak[0].expired());
            EXPECT_FALSE(loop.Weak[1].expired());
            while (CheckSynchronize(0)) {
            }
        }
    }
    sender.join();

    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(rec.Events[loop.Raw[c]], expected[c]) << "connection " << c;
    const long handlerThread = mode == neNoSync ? loop.ReaderThread.load() : mainThread;
    for (long t : rec.Threads)
        ASSERT_EQ(t, handlerThread);
    EXPECT_EQ(rec.Disconnects, 2);
    EXPECT_EQ(rec.FreedInDisconnect, 0) << "released only after its disconnect event";
    // Released after the disconnect event: nothing holds the connections any more.
    EXPECT_TRUE(loop.Weak[0].expired());
    EXPECT_TRUE(loop.Weak[1].expired());
    EXPECT_TRUE(loop.RelayErrors.empty());
}

// Handlers that raise, and a handler that drops its connection from the main thread (or the reading
// thread), leave nothing dangling: each connection gets one disconnect event and is let go.
TEST_P(WSComponentDispatchThread, HandlerThatRaisesOrDisconnectsLeavesNoDanglingConnection) {
    const TwsNotifyEvent mode = GetParam().Mode;
    TOwned<TTestComponent> comp(New<TTestComponent>(nullptr));
    comp->SetNotifyEvents(mode);
    TRecord rec;
    Record(comp.get(), rec);
    std::atomic<int> exceptions{0};
    comp->OnException = [&](TjovWSConnection*, const std::exception& E) {
        EXPECT_STREQ(E.what(), "handler failed");
        ++exceptions;
    };
    comp->OnMessage = [&](TjovWSConnection* c, const std::string& t) {
        rec.Add(c, "M:" + t);
        if (t == "raise") throw TjovWSException("handler failed");
        if (t == "drop") c->Disconnect(1000);
    };

    TComponentLoopback loop(comp.get(), 2);
    loop.Start();
    // Each burst leaves in one write; a connection dropped early simply does not read the rest.
    TNetBytes burst[2];
    for (const char* t : {"a", "raise", "b"}) {
        TNetBytes f = MaskedText(t);
        burst[0].insert(burst[0].end(), f.begin(), f.end());
    }
    for (const char* t : {"a", "drop", "b"}) {
        TNetBytes f = MaskedText(t);
        burst[1].insert(burst[1].end(), f.begin(), f.end());
    }
    TNetBytes close = MaskedClose(1000);
    burst[0].insert(burst[0].end(), close.begin(), close.end());
    loop.PeerSend(0, burst[0]);
    loop.PeerSend(1, burst[1]);

    bool raisedOnMain = false;
    for (int round = 0; round < 20; ++round) {
        try {
            if (WaitWhileDraining([&] { return loop.Finished.load(); }, 30000)) break;
        } catch (const TjovWSException& e) {
            // Under neAsynchronous the exception reaches the main thread's queue runner.
            raisedOnMain = true;
            EXPECT_EQ(e.Message(), "handler failed");
        }
    }
    ASSERT_TRUE(loop.Finished.load());
    loop.Join();
    for (int i = 0; i < 100; ++i) {
        try {
            if (!CheckSynchronize(0)) break;
        } catch (const TjovWSException& e) {
            raisedOnMain = true;
        }
    }

    EXPECT_EQ(rec.Disconnects, 2);
    EXPECT_EQ(rec.FreedInDisconnect, 0);
    EXPECT_TRUE(loop.Weak[0].expired());
    EXPECT_TRUE(loop.Weak[1].expired());
    const std::vector<std::string>& first = rec.Events[loop.Raw[0]];
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[1], "M:a");
    EXPECT_EQ(first[2], "M:raise");
    EXPECT_EQ(first.back().substr(0, 2), "D:");
    if (mode == neAsynchronous) {
        // The exception went to the main thread's handling; the message after it still arrived.
        EXPECT_TRUE(raisedOnMain);
        EXPECT_EQ(first[3], "M:b");
    } else {
        // The exception came back to the reading thread, which reported it and dropped the connection.
        EXPECT_FALSE(raisedOnMain);
        EXPECT_EQ(exceptions.load(), 1);
    }
    const std::vector<std::string>& second = rec.Events[loop.Raw[1]];
    ASSERT_GE(second.size(), 3u);
    EXPECT_EQ(second[2], "M:drop");
    EXPECT_EQ(second.back().substr(0, 2), "D:");
}

INSTANTIATE_TEST_SUITE_P(Modes, WSComponentDispatchThread,
                         ::testing::Values(TModeCase{neNoSync, "NoSync"},
                                           TModeCase{neAsynchronous, "Asynchronous"},
                                           TModeCase{neSynchronous, "Synchronous"}),
                         [](const ::testing::TestParamInfo<TModeCase>& info) { return info.param.Name; });

// A component freed while events of it still wait for the main thread: they are dropped, no handler runs
// on the freed component, and the connections they held are let go.
TEST(WSComponentDispatchThreadTeardown, PendingEventsOfAFreedComponentAreDropped) {
    TOwned<TTestComponent> comp(New<TTestComponent>(nullptr));
    comp->SetNotifyEvents(neAsynchronous);
    std::atomic<int> fired{0};
    comp->OnConnect = [&](TjovWSConnection*) { ++fired; };
    comp->OnMessage = [&](TjovWSConnection*, const std::string&) { ++fired; };
    comp->OnDisconnect = [&](TjovWSConnection*, int32_t) { ++fired; };
    TComponentLoopback loop(comp.get(), 1);
    loop.Start();
    for (int i = 0; i < 50; ++i)
        loop.PeerSend(0, MaskedText("m" + std::to_string(i)));
    loop.PeerSend(0, MaskedClose(1000));
    ASSERT_TRUE(jov::testing::WaitUntil([&] { return loop.Finished.load(); }, 30000));
    loop.Join();
    EXPECT_FALSE(loop.Weak[0].expired()) << "held by the queued events";
    comp.reset();
    EXPECT_TRUE(loop.Weak[0].expired()) << "let go with the component";
    while (CheckSynchronize(0)) {
    }
    EXPECT_EQ(fired.load(), 0);
}

// Far more events than usual wait for the main thread at once; they arrive complete and in order.
TEST(WSComponentDispatchThreadLarge, AHundredThousandQueuedMessagesArriveInOrder) {
    TOwned<TTestComponent> comp(New<TTestComponent>(nullptr));
    comp->SetNotifyEvents(neAsynchronous);
    constexpr int kCount = 100000;
    std::vector<int> seen;
    seen.reserve(kCount);
    comp->OnMessage = [&](TjovWSConnection*, const std::string& t) { seen.push_back(std::stoi(t)); };
    std::shared_ptr<testing::TRecordingConnection> conn = MakeShared<testing::TRecordingConnection>();
    std::thread relay([&] {
        for (int i = 0; i < kCount; ++i)
            comp->DoNotifyMessage(conn.get(), std::to_string(i));
    });
    relay.join();
    EXPECT_EQ(comp->NotifyList(nkMessage)->Count(), kCount);
    while (CheckSynchronize(0)) {
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(seen[i], i);
}

} // namespace
} // namespace jov
