// A peer that stops reading on every connection model: it asks for many large messages and never reads
// them (a raw socket with a small receive buffer). Stopping the server, broadcasting to the clients that
// do read, and the memory its connection holds must not depend on it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetServerTestSupport.h"
#include "WSServerModelFixture.h"
#include "WSServerTestSupport.h"
#include "jovWebSocket_Server.h"

namespace jov {
namespace {

using jov::testing::AllModels;
using jov::testing::ModelName;
using jov::testing::WaitUntil;
using jov::testing::WSServerModelTest;

using TClock = std::chrono::steady_clock;

int64_t MSSince(TClock::time_point AStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count();
}

// A WebSocket client on a raw socket: the upgrade, masked text frames out, and (for a reader) the text of
// what arrives, searched as octets (the server's frames are not masked).
class TRawWSClient : public jov::testing::TRawClient {
public:
    // AReceiveBuffer > 0 shrinks the socket's receive buffer before the connect, so that a peer that does
    // not read fills it, and the server's send buffer behind it, after a few KiB.
    explicit TRawWSClient(uint16_t APort, int AReceiveBuffer = 0) : TRawClient(APort, AReceiveBuffer) {
        const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n\r\n";
        ::send(Fd(), upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
        // The reply head, octet by octet, so that nothing of a first frame is taken with it.
        std::string head;
        char c;
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            if (::recv(Fd(), &c, 1, 0) != 1) break;
            head += c;
        }
        Upgraded = head.rfind("HTTP/1.1 101", 0) == 0;
    }
    void SendText(const std::string& AText) {
        std::string frame;
        frame += static_cast<char>(0x81);
        frame += static_cast<char>(0x80 | AText.size()); // short texts only
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        for (size_t i = 0; i < AText.size(); ++i)
            frame += static_cast<char>(AText[i] ^ mask[i & 3]);
        ::send(Fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    // Reads until the text has arrived; False when the time passes or the server closes first.
    bool WaitFor(const std::string& AText, int ATimeoutMS) {
        const auto start = TClock::now();
        char buf[16384];
        while (FReceived.find(AText) == std::string::npos) {
            const int64_t left = ATimeoutMS - MSSince(start);
            if (left <= 0) return false;
            timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
            ::setsockopt(Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const ssize_t n = ::recv(Fd(), buf, sizeof buf, 0);
            if (n <= 0) return false;
            FReceived.append(buf, static_cast<size_t>(n));
        }
        // Keep the tail only: a search later starts after what was found.
        FReceived.erase(0, FReceived.find(AText) + AText.size());
        return true;
    }

    // The payload of the next text frame (the server sends whole unmasked frames); empty after the time
    // or at the end. AGapMS: a pause before each read, as a slow reader makes.
    std::string NextText(int ATimeoutMS, int AGapMS = 0) {
        const auto start = TClock::now();
        char buf[4096];
        for (;;) {
            if (FReceived.size() >= 2) {
                const auto* p = reinterpret_cast<const uint8_t*>(FReceived.data());
                size_t head = 2;
                uint64_t length = p[1] & 0x7F;
                if (length == 126) head = 4;
                if (length == 127) head = 10;
                if (FReceived.size() >= head) {
                    if (head == 4) length = (uint64_t(p[2]) << 8) | p[3];
                    if (head == 10) {
                        length = 0;
                        for (int i = 2; i < 10; ++i)
                            length = (length << 8) | p[i];
                    }
                    if (FReceived.size() >= head + length) {
                        std::string text = FReceived.substr(head, length);
                        FReceived.erase(0, head + length);
                        return text;
                    }
                }
            }
            if (MSSince(start) > ATimeoutMS) return {};
            if (AGapMS > 0) std::this_thread::sleep_for(std::chrono::milliseconds(AGapMS));
            const ssize_t n = ::recv(Fd(), buf, sizeof buf, 0);
            if (n <= 0) return {};
            FReceived.append(buf, static_cast<size_t>(n));
        }
    }

    bool Upgraded = false;

private:
    std::string FReceived;
};

class WSServerSlowReaderTest : public WSServerModelTest {
protected:
    static constexpr int kWriteTimeOut = 2000;
    static constexpr int64_t kQueueCap = 4 * 1024 * 1024;
    static constexpr size_t kBig = 256 * 1024;

    void SetUp() override {
        WSServerModelTest::SetUp();
        Server->Options()->WriteTimeOut = kWriteTimeOut;
        Server->Options()->MaxQueueSize = kQueueCap;
        // "flood" asks for sixty-four messages of 256 KiB, written on the connection's own thread.
        Server->OnMessage = [this](TjovWSConnection* C, const std::string& T) {
            if (T == "flood") {
                // A write that makes no progress for the write time-out fails, and the connection ends.
                const std::string big(kBig, 'x');
                for (int i = 0; i < 64 && !C->Disconnected(); ++i)
                    C->WriteData(big);
            } else {
                C->WriteData("echo:" + T);
            }
        };
        Server->SetActive(true);
    }

    // A peer that asked for the flood and reads nothing, once the server's writes to it are stuck.
    std::unique_ptr<TRawWSClient> StalledPeer() {
        auto peer = std::make_unique<TRawWSClient>(Port, 4096);
        EXPECT_TRUE(peer->Upgraded);
        peer->SendText("flood");
        // Long enough for the kernel buffers on both sides to fill.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return peer;
    }

    std::vector<std::unique_ptr<TRawWSClient>> Readers(int ACount) {
        std::vector<std::unique_ptr<TRawWSClient>> readers;
        for (int i = 0; i < ACount; ++i) {
            readers.push_back(std::make_unique<TRawWSClient>(Port));
            EXPECT_TRUE(readers.back()->Upgraded);
        }
        // Each is served (its upgrade done and its connection listed) before the broadcasts begin.
        for (auto& r : readers) {
            r->SendText("hi");
            EXPECT_TRUE(r->WaitFor("echo:hi", 5000));
        }
        return readers;
    }
};

TEST_P(WSServerSlowReaderTest, StopEndsWithinTheWriteTimeOutWhateverThePeerDoes) {
    // A long send time-out: stop wakes the blocked writers itself instead of waiting it out.
    Server->Options()->WriteTimeOut = 20000;
    auto readers = Readers(1);
    auto peer = StalledPeer();
    // Broadcasts meet the stalled connection too, from a thread of their own while the server stops.
    std::atomic<bool> stopping{false};
    std::thread broadcaster([&] {
        const std::string big(kBig, 'b');
        while (!stopping.load())
            Server->Broadcast(big);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = TClock::now();
    Server->SetActive(false);
    const int64_t took = MSSince(start);
    stopping = true;
    broadcaster.join();
    EXPECT_LT(took, kWriteTimeOut + 1000) << All();
    EXPECT_FALSE(Server->Active());
    EXPECT_EQ(Server->Count(), 0);
}

TEST_P(WSServerSlowReaderTest, BroadcastReachesEveryReaderWhileAPeerStalls) {
    auto readers = Readers(3);
    auto peer = StalledPeer();
    for (int round = 0; round < 20; ++round) {
        const std::string text = "to all #" + std::to_string(round);
        const auto start = TClock::now();
        Server->Broadcast(text);
        for (size_t i = 0; i < readers.size(); ++i)
            EXPECT_TRUE(readers[i]->WaitFor(text, 1000)) << "reader " << i << " round " << round << All();
        EXPECT_LT(MSSince(start), 1000) << "round " << round;
        // Large broadcasts keep the stalled peer's queue at its bound meanwhile.
        Server->Broadcast(std::string(kBig, 'b'));
    }
}

// The stalled connection never holds more than its cap in its queue, and it is closed (its memory freed)
// once it stays over it; the readers keep being served.
TEST_P(WSServerSlowReaderTest, StalledConnectionIsBoundedByItsQueueCapAndThenClosed) {
    auto readers = Readers(1);
    auto peer = StalledPeer();
    // The last connection listed is the stalled peer's.
    std::shared_ptr<TjovWSConnectionServer> stalled = Server->GetConnectionByIndex(Server->Count() - 1);
    ASSERT_TRUE(stalled);
    int64_t most = 0;
    const std::string big(kBig, 'b');
    for (int i = 0; i < 64; ++i) {
        Server->Broadcast(big);
        most = std::max(most, stalled->OctetsWaiting());
        EXPECT_TRUE(readers[0]->WaitFor(big, 2000)) << i;
    }
    EXPECT_LE(most, kQueueCap + static_cast<int64_t>(kBig)) << All();
    EXPECT_TRUE(WaitUntil([&] { return Has("disconnect"); }, kWriteTimeOut + 2000)) << All();
    EXPECT_TRUE(WaitUntil([&] { return stalled->OctetsWaiting() == 0; }, 2000));
    Server->Broadcast("after");
    EXPECT_TRUE(readers[0]->WaitFor("after", 1000));
}

// A peer that reads, but slowly: broadcasts from another thread and echoes from the connection's own
// thread meet a socket that is often full, and every frame still arrives whole, each thread's in order.
TEST_P(WSServerSlowReaderTest, SlowReaderGetsEveryFrameWholeAndInOrder) {
    TRawWSClient slow(Port, 4096);
    ASSERT_TRUE(slow.Upgraded);
    // Its upgrade is through on the server's side too before the first broadcast.
    slow.SendText("hi");
    ASSERT_EQ(slow.NextText(5000), "echo:hi");
    constexpr int kBroadcasts = 40;
    constexpr int kEchoes = 40;
    std::thread broadcaster([&] {
        for (int i = 0; i < kBroadcasts; ++i)
            Server->Broadcast("B" + std::to_string(i) + ":" + std::string(32 * 1024 + i, 'b'));
    });
    for (int i = 0; i < kEchoes; ++i)
        slow.SendText("E" + std::to_string(i));
    int nextBroadcast = 0;
    int nextEcho = 0;
    std::string fault;
    while (fault.empty() && (nextBroadcast < kBroadcasts || nextEcho < kEchoes)) {
        const std::string text = slow.NextText(10000, 1);
        std::string expected;
        if (!text.empty() && text[0] == 'B') {
            expected =
                "B" + std::to_string(nextBroadcast) + ":" + std::string(32 * 1024 + nextBroadcast, 'b');
            ++nextBroadcast;
        } else {
            expected = "echo:E" + std::to_string(nextEcho++);
        }
        if (text != expected)
            fault = "got " + text.substr(0, 12) + " (" + std::to_string(text.size()) + " octets), expected " +
                    expected.substr(0, 12) + " (" + std::to_string(expected.size()) + ")";
    }
    broadcaster.join();
    EXPECT_EQ(fault, "") << All();
}

INSTANTIATE_TEST_SUITE_P(Models, WSServerSlowReaderTest, ::testing::ValuesIn(AllModels()), ModelName);

} // namespace
} // namespace jov
