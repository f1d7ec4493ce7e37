// The WebSocket server under many concurrent connections: every client upgrades with a bearer token,
// echoes a run of messages of mixed sizes (all connections at once, driven from one epoll loop of the
// test's own), and a few clients without a token are refused in the middle of it. Then the server stops
// while all connections are still open: the stop ends within a bound, every peer sees its socket closed
// and every thread of the server is gone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "jovHTTP_JWT_Server.h"
#include "jovWebSocket_Server.h"

namespace jov {
namespace {

using Clock = std::chrono::steady_clock;
using jov::testing::FreeTCPPort;
using jov::testing::ProcessThreadCount;
using jov::testing::TPythonPeer;
using jov::testing::WaitUntil;

constexpr const char* kSecret = "a shared secret of the stress run";

const char* kMintScript = R"PY(
import sys, time, jwt
T = int(time.time())
print(jwt.encode({"iss": "ravelnet", "iat": T - 5, "nbf": T - 5, "exp": T + 900}, sys.argv[1],
                 algorithm="HS256"), flush=True)
)PY";

// Each connection needs a descriptor on both ends, plus the server's own.
void RaiseOpenFileLimit(rlim_t AWanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur >= AWanted) return;
    limit.rlim_cur = std::min(AWanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A client frame: final, text, masked (the mask varies per frame so masking is really exercised).
std::string MaskedTextFrame(const std::string& APayload, uint32_t AMaskSeed) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    const size_t n = APayload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i)
            f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF));
    }
    const uint8_t mask[4] = {static_cast<uint8_t>(AMaskSeed), static_cast<uint8_t>(AMaskSeed >> 8),
                             static_cast<uint8_t>(AMaskSeed >> 16), static_cast<uint8_t>(0x5A ^ AMaskSeed)};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < n; ++i)
        f.push_back(static_cast<char>(static_cast<uint8_t>(APayload[i]) ^ mask[i % 4]));
    return f;
}

// One unmasked server frame at the front of ABuffer: false while it is incomplete.
bool TakeServerFrame(std::string& ABuffer, int& AOpcode, std::string& APayload) {
    if (ABuffer.size() < 2) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(ABuffer.data());
    size_t at = 2;
    uint64_t n = b[1] & 0x7F;
    if (n == 126) {
        if (ABuffer.size() < 4) return false;
        n = (uint64_t(b[2]) << 8) | b[3];
        at = 4;
    } else if (n == 127) {
        if (ABuffer.size() < 10) return false;
        n = 0;
        for (int i = 0; i < 8; ++i)
            n = (n << 8) | b[2 + i];
        at = 10;
    }
    if (ABuffer.size() < at + n) return false;
    AOpcode = b[0] & 0x0F;
    APayload.assign(ABuffer, at, n);
    ABuffer.erase(0, at + n);
    return true;
}

// The payload of message AIndex of connection AConn: sizes across all three frame length forms; the
// large ones on every tenth connection only, to keep the run short under the sanitizers.
std::string Message(int AConn, int AIndex) {
    static const size_t kSizes[] = {1, 125, 126, 1000, 65535, 70000, 7};
    size_t size = kSizes[AIndex % (sizeof kSizes / sizeof kSizes[0])];
    if (size > 1000 && AConn % 10 != 0) size = 300 + AIndex;
    std::string m = std::to_string(AConn) + ":" + std::to_string(AIndex) + ":";
    while (m.size() < size)
        m.push_back(static_cast<char>('a' + (m.size() * 7 + AConn + AIndex) % 26));
    m.resize(size);
    return m;
}

// Many WebSocket clients on one epoll loop, each with one message in flight.
class TClientSwarm {
public:
    struct TConn {
        int Fd = -1;
        bool Authorized = true;
        bool Upgraded = false;
        bool Closed = false; // the server ended the connection
        int Next = 0;        // index of the message in flight
        std::string In;
    };

    TClientSwarm(uint16_t APort, int AAuthorized, int ARefused, int AMessages, const std::string& AToken)
        : FPort(APort), FMessages(AMessages), FToken(AToken) {
        FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
        // Refused clients are spread among the authorized ones, so refusals run alongside admissions.
        const int total = AAuthorized + ARefused;
        const int every = ARefused > 0 ? total / ARefused : 0;
        for (int i = 0; i < total; ++i) {
            TConn c;
            c.Authorized = !(every > 0 && i % every == every / 2 && Refused() < ARefused);
            if (!c.Authorized) ++FRefused;
            FConns.push_back(std::move(c));
        }
    }
    ~TClientSwarm() {
        CloseAll();
        ::close(FEpoll);
    }
    int Refused() const { return FRefused; }

    // Connects everyone and sends each upgrade head; false (with AError) when a connect fails.
    bool Connect(std::string& AError) {
        for (size_t i = 0; i < FConns.size(); ++i) {
            TConn& c = FConns[i];
            c.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(FPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (c.Fd < 0 || ::connect(c.Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                AError = "connect " + std::to_string(i) + ": " + std::strerror(errno);
                return false;
            }
            int one = 1;
            ::setsockopt(c.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event e{};
            e.events = EPOLLIN | EPOLLRDHUP;
            e.data.u64 = i;
            ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, c.Fd, &e);
            std::string head = "GET /stress HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Version: 13\r\n";
            if (c.Authorized) head += "Authorization: Bearer " + FToken + "\r\n";
            head += "\r\n";
            if (!SendAll(c.Fd, head)) {
                AError = "send head " + std::to_string(i);
                return false;
            }
        }
        return true;
    }

    // Runs until every authorized client has had all its echoes and every refused one was closed.
    bool Run(std::chrono::seconds ALimit, std::string& AError) {
        const auto deadline = Clock::now() + ALimit;
        epoll_event events[256];
        char buf[65536];
        while (FDone < FConns.size()) {
            if (Clock::now() > deadline) {
                AError = "time-out with " + std::to_string(FConns.size() - FDone) + " clients unfinished";
                return false;
            }
            const int n = ::epoll_wait(FEpoll, events, 256, 200);
            for (int k = 0; k < n; ++k) {
                TConn& c = FConns[events[k].data.u64];
                if (c.Closed) continue;
                for (;;) {
                    const ssize_t got = ::recv(c.Fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (got > 0) {
                        c.In.append(buf, static_cast<size_t>(got));
                        continue;
                    }
                    if (got == 0 || (errno != EAGAIN && errno != EINTR)) c.Closed = true;
                    break;
                }
                if (!Advance(static_cast<int>(events[k].data.u64), AError)) return false;
            }
        }
        return true;
    }

    // After the server stopped: true when every client's socket was closed by it within the limit.
    bool AllClosedByServer(std::chrono::seconds ALimit, std::string& AError) {
        const auto deadline = Clock::now() + ALimit;
        size_t open = 0;
        char buf[65536];
        for (TConn& c : FConns) {
            while (!c.Closed && Clock::now() < deadline) {
                pollfd p{c.Fd, POLLIN, 0};
                if (::poll(&p, 1, 200) <= 0) continue;
                const ssize_t got = ::recv(c.Fd, buf, sizeof buf, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) c.Closed = true;
            }
            if (!c.Closed) ++open;
        }
        if (open > 0) AError = std::to_string(open) + " sockets left open by the server";
        return open == 0;
    }

    void CloseAll() {
        for (TConn& c : FConns)
            if (c.Fd >= 0) {
                ::close(c.Fd);
                c.Fd = -1;
            }
    }

private:
    static bool SendAll(int AFd, const std::string& AData) {
        size_t at = 0;
        while (at < AData.size()) {
            const ssize_t n = ::send(AFd, AData.data() + at, AData.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    bool Fail(int AIndex, const std::string& AWhat, std::string& AError) {
        AError = "client " + std::to_string(AIndex) + ": " + AWhat;
        return false;
    }

    bool Advance(int AIndex, std::string& AError) {
        TConn& c = FConns[AIndex];
        if (!c.Authorized) {
            if (c.In.rfind("HTTP/1.1 101", 0) == 0) return Fail(AIndex, "upgraded without a token", AError);
            if (c.Closed) {
                ++FDone;
                // Keep its descriptor out of the loop; the server has already closed its end.
                ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, c.Fd, nullptr);
            }
            return true;
        }
        if (!c.Upgraded) {
            const size_t end = c.In.find("\r\n\r\n");
            if (end == std::string::npos)
                return c.Closed ? Fail(AIndex, "closed before the upgrade: " + c.In, AError) : true;
            if (c.In.rfind("HTTP/1.1 101", 0) != 0 ||
                c.In.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos)
                return Fail(AIndex, "refused: " + c.In.substr(0, end), AError);
            c.In.erase(0, end + 4);
            c.Upgraded = true;
            ++FConnected;
            if (!SendAll(c.Fd, MaskedTextFrame(Message(AIndex, 0), AIndex * 2654435761u)))
                return Fail(AIndex, "send", AError);
        }
        int opcode = 0;
        std::string payload;
        while (c.Next < FMessages && TakeServerFrame(c.In, opcode, payload)) {
            if (opcode == 9 || opcode == 10) continue; // heart-beat traffic is not part of the echo
            if (opcode != 1) return Fail(AIndex, "opcode " + std::to_string(opcode), AError);
            if (payload != "echo:" + Message(AIndex, c.Next))
                return Fail(AIndex, "wrong echo of message " + std::to_string(c.Next), AError);
            if (++c.Next == FMessages) {
                ++FDone;
                break;
            }
            if (!SendAll(c.Fd, MaskedTextFrame(Message(AIndex, c.Next), AIndex * 2654435761u + c.Next)))
                return Fail(AIndex, "send", AError);
        }
        if (c.Closed && c.Next < FMessages)
            return Fail(AIndex, "closed after " + std::to_string(c.Next) + " echoes", AError);
        return true;
    }

    uint16_t FPort;
    int FMessages;
    std::string FToken;
    int FEpoll = -1;
    int FRefused = 0;
    size_t FDone = 0;
    size_t FConnected = 0;
    std::vector<TConn> FConns;
};

class WSServerStressTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TPythonPeer mint(kMintScript, {kSecret});
        Token = new std::string(mint.ReadLine());
    }
    static void TearDownTestSuite() {
        delete Token;
        Token = nullptr;
    }

    // AClients authorized clients echo AMessages each while ARefused clients without a token are
    // turned away; then the server stops under them.
    void EchoThenStop(int AClients, int ARefused, int AMessages, bool AThreadPool) {
        RaiseOpenFileLimit(static_cast<rlim_t>(4 * (AClients + ARefused) + 256));
        const int threadsBefore = ProcessThreadCount();
        const uint16_t port = FreeTCPPort();
        std::atomic<int> connects{0}, disconnects{0}, denied{0}, messages{0};
        {
            TOwned<TjovWebSocketHTTPServer> server(New<TjovWebSocketHTTPServer>(nullptr));
            TOwned<TjovHTTPComponentServer_JWT> jwt(New<TjovHTTPComponentServer_JWT>(nullptr));
            jwt->JWTOptions().Algorithms().HS().Secret = kSecret;
            TNetSocketHandle* b = server->Bindings()->Add();
            b->IP = "127.0.0.1";
            b->Port = port;
            server->SetPort(port);
            server->HTTPServer()->ListenQueue = 1024;
            server->SetNotifyEvents(neNoSync);
            server->SetThreadPool(AThreadPool);
            server->Authentication()->Enabled = true;
            server->Authentication()->JWT()->SetJWT(jwt.get());
            server->OnConnect = [&](TjovWSConnection*) { ++connects; };
            server->OnDisconnect = [&](TjovWSConnection*, int32_t) { ++disconnects; };
            server->OnError = [&](TjovWSConnection*, const std::string& E) {
                if (E == "Authentication Denied") ++denied;
            };
            server->OnMessage = [&](TjovWSConnection* C, const std::string& T) {
                ++messages;
                C->WriteData("echo:" + T);
            };
            server->SetActive(true);
            ASSERT_TRUE(server->Active());

            TClientSwarm swarm(port, AClients, ARefused, AMessages, *Token);
            std::string error;
            ASSERT_TRUE(swarm.Connect(error)) << error;
            ASSERT_TRUE(swarm.Run(std::chrono::seconds(90), error)) << error;
            EXPECT_EQ(connects.load(), AClients);
            EXPECT_EQ(messages.load(), AClients * AMessages);
            EXPECT_EQ(denied.load(), swarm.Refused());
            ASSERT_TRUE(WaitUntil([&] { return server->Count() == AClients; }, 20000)) << server->Count();

            // Stop with every authorized connection still open.
            const auto start = Clock::now();
            server->SetActive(false);
            const auto took = Clock::now() - start;
            EXPECT_LT(took, std::chrono::seconds(30))
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            EXPECT_FALSE(server->Active());
            EXPECT_EQ(server->Count(), 0);
            EXPECT_TRUE(swarm.AllClosedByServer(std::chrono::seconds(10), error)) << error;
            EXPECT_TRUE(WaitUntil([&] { return disconnects.load() == AClients; }, 20000))
                << disconnects.load();
        }
        EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() <= threadsBefore; }, 20000))
            << ProcessThreadCount() << " threads, " << threadsBefore << " before";
    }

    static inline std::string* Token = nullptr;
};

// Light enough for a ThreadSanitizer run.
TEST_F(WSServerStressTest, HundredConcurrentAuthorizedClientsEchoThenStop) {
    EchoThenStop(100, 5, 7, false);
}

TEST_F(WSServerStressTest, ThousandAuthorizedClientsEchoThenBoundedStop) {
    EchoThenStop(1000, 20, 7, false);
}

TEST_F(WSServerStressTest, ThousandAuthorizedClientsOnThePoolEchoThenBoundedStop) {
    EchoThenStop(1000, 20, 3, true);
}

// Many connections with large echoes still in flight when their peers go away and the server stops: the
// echo writes fail or block on full sockets, reads end mid-frame.
TEST_F(WSServerStressTest, PeersVanishWithLargeEchoesInFlightThenStop) {
    RaiseOpenFileLimit(4096);
    const int threadsBefore = ProcessThreadCount();
    const uint16_t port = FreeTCPPort();
    {
        TOwned<TjovWebSocketHTTPServer> server(New<TjovWebSocketHTTPServer>(nullptr));
        TNetSocketHandle* b = server->Bindings()->Add();
        b->IP = "127.0.0.1";
        b->Port = port;
        server->SetPort(port);
        server->HTTPServer()->ListenQueue = 1024;
        server->SetNotifyEvents(neNoSync);
        std::atomic<int> messages{0};
        server->OnMessage = [&](TjovWSConnection* C, const std::string& T) {
            ++messages;
            C->WriteData(T);
        };
        server->SetActive(true);
        std::vector<int> fds;
        const std::string burst = [] {
            std::string all;
            for (int k = 0; k < 16; ++k)
                all += MaskedTextFrame(std::string(16384, static_cast<char>('a' + k)), 0x9E3779B9u * (k + 1));
            return all;
        }();
        const std::string head =
            "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 300; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                fds.push_back(fd);
                // The head and the burst at once; nothing is ever read back.
                const std::string all = head + burst;
                size_t at = 0;
                while (at < all.size()) {
                    const ssize_t n =
                        ::send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n <= 0) break;
                    at += static_cast<size_t>(n);
                }
            }
            ASSERT_TRUE(WaitUntil([&] { return messages.load() >= 300 * (round + 1); }, 30000))
                << messages.load();
            // Abortive closes of the first rounds, the last round's peers stay until the stop.
            if (round < 2) {
                for (int fd : fds) {
                    linger l{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    ::close(fd);
                }
                fds.clear();
            }
        }
        server->SetActive(false);
        EXPECT_EQ(server->Count(), 0);
        for (int fd : fds)
            ::close(fd);
    }
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() <= threadsBefore; }, 20000));
}

} // namespace
} // namespace jov
