// The component's timers: heart-beat pings seen by a real peer (python3-websockets) at the configured
// interval, a heart-beat that can be stopped and started again, the heart-beat time-out, and the
// watchdog's attempt count.
#include <gtest/gtest.h>

#include <cstdlib>

#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "WSComponentTestSupport.h"

namespace jov {
namespace {

using testing::TOwningWSConnection;
using testing::TPythonPeer;
using testing::TTestComponent;

// A websockets server that prints one line per ping it receives: "ping <payload> <monotonic seconds>".
constexpr const char* kPingWatcher = R"PY(
import asyncio, time, websockets
from websockets.legacy.server import WebSocketServerProtocol
class Watcher(WebSocketServerProtocol):
    async def pong(self, data=b""):
        print("ping", bytes(data).decode(), "%.3f" % time.monotonic(), flush=True)
        await super().pong(data)
async def handler(ws):
    try:
        async for m in ws:
            pass
    except websockets.ConnectionClosed:
        pass
async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, create_protocol=Watcher, ping_interval=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

// Collects the peer's lines on a thread of its own, so the main thread can run its queue meanwhile.
class TLineCollector {
public:
    // The thread starts here, in the initialiser list, and reads until FStop is set. It keeps a
    // reference to the peer, so the peer must outlive the collector; the test declares the peer
    // first for that reason.
    explicit TLineCollector(TPythonPeer& APeer)
        : FThread([this, &APeer] {
              while (!FStop) {
                  try {
                      // Whatever ReadLine throws is caught below and the loop goes on, so a spell
                      // without pings does not end the collecting. The lock is taken only after
                      // the read returns, which keeps Count() from waiting on a silent peer.
                      std::string line = APeer.ReadLine(200);
                      std::lock_guard<std::mutex> g(FLock);
                      FLines.push_back(line);
                  } catch (...) {
                      if (FStop) break;
                  }
              }
          }) {}
    // The flag must be set before the join, or the loop would never end. The join still waits for
    // a ReadLine in progress to return or throw.
    ~TLineCollector() {
        FStop = true;
        FThread.join();
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(FLock);
        return FLines.size();
    }
    // Returns a copy made under the lock, so the caller can walk it while the thread goes on
    // appending.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(FLock);
        return FLines;
    }

private:
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    std::vector<std::string> FLines;
    // Declared last because members are built in declaration order: the thread's function uses
    // FStop, FLock and FLines as soon as it starts.
    std::thread FThread;
};

struct TPing {
    std::string Payload;
    double Time;
};

// Relies on exactly the watcher's format with two spaces. In the example a is 4 and b is 8, so the
// payload is the 3 characters from 5, "hb3", and the time is the text from 9 on.
TPing ParsePing(const std::string& ALine) {
    // "ping hb3 1234.567"
    const size_t a = ALine.find(' ');
    const size_t b = ALine.find(' ', a + 1);
    return {ALine.substr(a + 1, b - a - 1), std::atof(ALine.substr(b + 1).c_str())};
}

class WSComponentHeartBeatThread : public ::testing::TestWithParam<TwsNotifyEvent> {};

TEST_P(WSComponentHeartBeatThread, PeerSeesPingsAtTheIntervalAndAgainAfterARestart) {
    TPythonPeer peer(kPingWatcher);
    // The watcher binds port 0 and prints the port it was given as its first line. This must be
    // read before the collector starts, which would otherwise take the line for a ping.
    const int port = std::stoi(peer.ReadLine());

    TOwned<TTestComponent> comp(New<TTestComponent>(nullptr));
    comp->SetNotifyEvents(GetParam());
    TOwned<TNetTCPClient> client(New<TNetTCPClient>(nullptr));
    client->SetHost("127.0.0.1");
    client->SetPort(port);
    client->Connect();
    std::shared_ptr<TOwningWSConnection> conn = MakeShared<TOwningWSConnection>();
    conn->Adopt(std::move(client));
    testing::ClientUpgrade(conn.get(), "127.0.0.1:" + std::to_string(port), false);
    comp->AddPinged(conn);

    // Disabled, StartHeartBeat makes nothing; Timeout 0 makes no time-out timer.
    comp->StartHeartBeat();
    comp->StartHeartBeatTimeout();
    EXPECT_EQ(comp->HeartBeatTimer(), nullptr);
    EXPECT_EQ(comp->HeartBeatTimeoutTimer(), nullptr);

    comp->HeartBeat()->Enabled = true;
    // The option counts in seconds and the timer in milliseconds, hence the 1000 expected below.
    comp->HeartBeat()->Interval = 1;
    TLineCollector lines(peer);
    comp->StartHeartBeat();
    ASSERT_NE(comp->HeartBeatTimer(), nullptr);
    EXPECT_EQ(comp->HeartBeatTimer()->Interval.load(), 1000);
    // The ticks of an asynchronous timer run on this thread, which keeps its queue running meanwhile.
    ASSERT_TRUE(WaitWhileDraining([&] { return lines.Count() >= 4; }, 15000));
    comp->StopHeartBeat();
    EXPECT_EQ(comp->HeartBeatTimer(), nullptr);
    const size_t atStop = lines.Count();
    // The condition is never true, so this just runs the queue for 1.5 seconds. That is longer
    // than one interval, so a timer that had survived the stop would have sent a ping by then.
    WaitWhileDraining([] { return false; }, 1500);
    EXPECT_EQ(lines.Count(), atStop) << "no ping after the stop";

    comp->StartHeartBeat();
    ASSERT_TRUE(WaitWhileDraining([&] { return lines.Count() >= atStop + 2; }, 15000));
    comp->StopHeartBeat();

    std::vector<TPing> pings;
    for (const std::string& line : lines.Lines())
        pings.push_back(ParsePing(line));
    // The payload number runs on across the stop and restart: the first ping is "hb1", and the
    // first one after the restart is "hb" plus atStop + 1.
    for (size_t i = 0; i < pings.size(); ++i)
        EXPECT_EQ(pings[i].Payload, "hb" + std::to_string(i + 1));
    // Roughly one interval apart (the timer counts in 100 ms steps; the machine may be loaded).
    for (size_t i = 1; i < 4; ++i) {
        const double gap = pings[i].Time - pings[i - 1].Time;
        EXPECT_GT(gap, 0.8) << i;
        EXPECT_LT(gap, 2.0) << i;
    }
    // Index atStop is the first ping after the restart and atStop - 1 the last before the stop.
    // The 1.5 seconds of waiting lie between them, so even an immediate first tick leaves more
    // than 1.4.
    EXPECT_GT(pings[atStop].Time - pings[atStop - 1].Time, 1.4) << "the stop left a gap";
    conn->Close(1000);
}

INSTANTIATE_TEST_SUITE_P(Modes, WSComponentHeartBeatThread, ::testing::Values(neNoSync, neAsynchronous));

TEST(WSComponentTimerThread, HeartBeatTimeoutAndWatchDogFireAsConfigured) {
    TOwned<TTestComponent> timeout(New<TTestComponent>(nullptr));
    timeout->SetNotifyEvents(neNoSync);
    timeout->HeartBeat()->Timeout = 1;
    timeout->StartHeartBeatTimeout();
    ASSERT_NE(timeout->HeartBeatTimeoutTimer(), nullptr);

    TOwned<TTestComponent> limited(New<TTestComponent>(nullptr));
    limited->SetNotifyEvents(neNoSync);
    TOwned<TTestComponent> unlimited(New<TTestComponent>(nullptr));
    unlimited->SetNotifyEvents(neNoSync);
    // Each component is started once while its watchdog is still disabled, to show that Enabled is
    // checked at the start; only then is it switched on.
    for (TTestComponent* c : {limited.get(), unlimited.get()}) {
        c->StartWatchDog();
        EXPECT_EQ(c->WatchDogTimer(), nullptr) << "disabled: no timer";
        c->WatchDog->Enabled = true;
        c->WatchDog->Interval = 1;
    }
    limited->WatchDog->Attempts = 3;
    // Zero means no limit, and such a watchdog does not count its attempts at all.
    unlimited->WatchDog->Attempts = 0;
    limited->StartWatchDog();
    unlimited->StartWatchDog();

    // The third counted attempt stops the limited watchdog; the unlimited one goes on.
    ASSERT_TRUE(jov::testing::WaitUntil([&] { return limited->WatchDogTimer() == nullptr; }, 10000));
    EXPECT_EQ(limited->WatchDogTicks.load(), 3);
    EXPECT_EQ(limited->WatchDogAttempts.load(), 3);
    // The unlimited watchdog was started after the limited one, so its fourth tick comes after the
    // moment a fourth tick of the limited one would have been due. That gives the repeated check
    // for 3 below its force.
    ASSERT_TRUE(jov::testing::WaitUntil([&] { return unlimited->WatchDogTicks.load() >= 4; }, 10000));
    EXPECT_NE(unlimited->WatchDogTimer(), nullptr);
    EXPECT_EQ(unlimited->WatchDogAttempts.load(), 0) << "unlimited: not counted";
    EXPECT_EQ(limited->WatchDogTicks.load(), 3);
    // The time-out timer was started first, also at one second, and repeats until stopped, so it
    // has fired at least three times by now.
    EXPECT_GE(timeout->HeartBeatTimeouts.load(), 3);
    timeout->StopHeartBeatTimeout();
    EXPECT_EQ(timeout->HeartBeatTimeoutTimer(), nullptr);

    // NotifyEvents reaches the timers that exist.
    unlimited->SetNotifyEvents(neAsynchronous);
    EXPECT_EQ(unlimited->WatchDogTimer()->NotifyEvents.load(), neAsynchronous);
}

TEST(WSComponentTimerThread, TickExceptionReachesTheExceptionHandler) {
    struct TFailing : TTestComponent {
        using TTestComponent::TTestComponent;
        // Replaces the tick's work with a throw, which has to end up in comp->Exceptions instead
        // of leaving the timer.
        void DoHeartBeat() override { throw TjovWSException("tick failed"); }
    };
    for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
        TOwned<TFailing> comp(New<TFailing>(nullptr));
        comp->SetNotifyEvents(mode);
        comp->HeartBeat()->Enabled = true;
        comp->HeartBeat()->Interval = 1;
        comp->StartHeartBeat();
        // The queue has to be drained here because in the queued modes the tick needs this thread
        // to run it.
        EXPECT_TRUE(WaitWhileDraining(
            [&] {
                std::lock_guard<std::mutex> g(comp->Lock);
                return !comp->Exceptions.empty();
            },
            10000))
            << mode;
        // Stopped before the lock is taken, so a tick still recording its exception is not held up
        // by this thread during the stop.
        comp->StopHeartBeat();
        std::lock_guard<std::mutex> g(comp->Lock);
        ASSERT_FALSE(comp->Exceptions.empty());
        // Only the first entry is compared, since later ticks may have added more before the stop.
        EXPECT_EQ(comp->Exceptions.front(), "tick failed");
    }
}

} // namespace
} // namespace jov
