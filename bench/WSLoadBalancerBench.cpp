// Broadcast through a load balancer, next to the same broadcast on one server, in one run.
//
//  - WSLoadBalancedBroadcast/1000: broadcast deliveries per second of 64-octet texts to 1,000 reading
//    clients (raw sockets, one epoll thread counts what arrives): direct_per_s on one server without a
//    balancer; balanced_per_s on two servers of 500 clients each whose broadcasts go through the
//    python3-websockets balancer of the tests (which hands each back to both servers); ratio =
//    balanced / direct, each the median of five turns of a second. At most 16 broadcasts are in flight
//    over all the clients in both rigs. On one server the caller's thread writes all 1,000 connections;
//    through the balancer it writes one message to the link and each server's link thread writes its
//    500, so the delivery runs on two threads at once.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/NetPythonPeer.h"
#include "BenchSupport.h"
#include "jovWebSocket_Server.h"

namespace {

using namespace jov;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFrame = 2 + 64;
const std::string kText(64, 'b');

int ConnectTo(uint16_t APort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(APort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool UpgradeRaw(int AFd) {
    const std::string head =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(AFd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))
        return false;
    std::string in;
    char c;
    while (in.find("\r\n\r\n") == std::string::npos) {
        if (::recv(AFd, &c, 1, 0) <= 0) return false;
        in += c;
    }
    return in.rfind("HTTP/1.1 101", 0) == 0;
}

TOwned<TjovWebSocketHTTPServer> MakeServer(uint16_t& VPort) {
    TOwned<TjovWebSocketHTTPServer> server(New<TjovWebSocketHTTPServer>(nullptr));
    VPort = bench::FreePort();
    TNetSocketHandle* b = server->Bindings()->Add();
    b->IP = "127.0.0.1";
    b->Port = VPort;
    server->SetPort(VPort);
    server->SetNotifyEvents(neNoSync);
    return server;
}

// Clients spread over the ports given; one thread counts the octets that reach them.
class TReaders {
public:
    TReaders(const std::vector<uint16_t>& APorts, int ACount) {
        for (int i = 0; i < ACount; ++i) {
            const int fd = ConnectTo(APorts[static_cast<size_t>(i) % APorts.size()]);
            if (fd >= 0 && UpgradeRaw(fd))
                FFds.push_back(fd);
            else if (fd >= 0)
                ::close(fd);
        }
        FCounter = std::thread([this] {
            const int ep = ::epoll_create1(EPOLL_CLOEXEC);
            for (int fd : FFds) {
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.fd = fd;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
            }
            std::vector<epoll_event> events(256);
            std::vector<char> buf(256 * 1024);
            while (!FStop.load()) {
                const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
                for (int i = 0; i < n; ++i) {
                    const ssize_t got = ::recv(events[i].data.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (got > 0) FOctets.fetch_add(got);
                }
            }
            ::close(ep);
        });
    }
    ~TReaders() {
        FStop = true;
        FCounter.join();
        for (int fd : FFds)
            ::close(fd);
    }
    int64_t Count() const { return static_cast<int64_t>(FFds.size()); }

    // Broadcasts for ATime with at most 16 in flight; deliveries per second.
    double Turn(TjovWebSocketHTTPServer* ASender, std::chrono::milliseconds ATime) {
        const int64_t n = Count();
        int64_t sent = 0;
        const int64_t before = FOctets.load() / kFrame;
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < ATime) {
            if (FOctets.load() / kFrame - before < (sent - 16) * n) {
                std::this_thread::yield();
                continue;
            }
            ASender->Broadcast(kText);
            ++sent;
        }
        while (FOctets.load() / kFrame - before < sent * n && Clock::now() - t0 < ATime * 4)
            std::this_thread::yield();
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const int64_t delivered = std::min(FOctets.load() / kFrame - before, sent * n);
        return static_cast<double>(delivered) / wall;
    }

private:
    std::vector<int> FFds;
    std::thread FCounter;
    std::atomic<bool> FStop{false};
    std::atomic<int64_t> FOctets{0};
};

std::string BalancerScript() {
    std::string dir = __FILE__;
    dir = dir.substr(0, dir.find_last_of('/'));
    std::ifstream in(dir + "/../tests/fixtures/lb_balancer.py");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WaitForConnections(TjovWebSocketHTTPServer* AServer, int ACount) {
    for (int i = 0; i < 20000 && AServer->Count() < ACount; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The median of five turns of a second: one turn alone swings with what else the machine runs.
double MedianOfTurns(TReaders& AReaders, TjovWebSocketHTTPServer* ASender) {
    std::vector<double> rates;
    for (int i = 0; i < 5; ++i)
        rates.push_back(AReaders.Turn(ASender, std::chrono::milliseconds(1000)));
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

void BM_LoadBalancedBroadcast(benchmark::State& AState) {
    bench::StartLibraryOnce();
    const int clients = static_cast<int>(AState.range(0));
    double direct = 0, balanced = 0;
    for (auto _ : AState) {
        {
            uint16_t port = 0;
            TOwned<TjovWebSocketHTTPServer> server = MakeServer(port);
            server->SetActive(true);
            TReaders readers({port}, clients);
            WaitForConnections(server.get(), clients);
            readers.Turn(server.get(), std::chrono::milliseconds(300));
            direct = MedianOfTurns(readers, server.get());
            server->SetActive(false);
        }
        {
            jov::testing::TPythonPeer peer(BalancerScript(),
                                           {"bench-secret", "127.0.0.1", "1", "0", "quiet"});
            const uint16_t lbPort = static_cast<uint16_t>(std::stoi(peer.ReadLine().substr(5)));
            uint16_t portA = 0, portB = 0;
            TOwned<TjovWebSocketHTTPServer> a = MakeServer(portA);
            TOwned<TjovWebSocketHTTPServer> b = MakeServer(portB);
            for (TjovWebSocketHTTPServer* s : {a.get(), b.get()}) {
                TjovWSLoadBalancerServer_Options* lb = s->LoadBalancer();
                lb->Enabled = true;
                lb->Host = "127.0.0.1";
                lb->Port = lbPort;
                lb->Secret = "bench-secret";
                lb->Guid = s == a.get() ? "A" : "B";
            }
            // Linked before the clients come, so the connection records are not part of the turn.
            a->SetActive(true);
            b->SetActive(true);
            peer.ReadLine();
            peer.ReadLine();
            TReaders readers({portA, portB}, clients);
            WaitForConnections(a.get(), clients / 2);
            WaitForConnections(b.get(), clients - clients / 2);
            readers.Turn(a.get(), std::chrono::milliseconds(300));
            balanced = MedianOfTurns(readers, a.get());
            a->SetActive(false);
            b->SetActive(false);
        }
    }
    AState.counters["direct_per_s"] = direct;
    AState.counters["balanced_per_s"] = balanced;
    AState.counters["ratio"] = direct > 0 ? balanced / direct : 0;
}

} // namespace

BENCHMARK(BM_LoadBalancedBroadcast)->Name("WSLoadBalancedBroadcast")->Arg(1000)->Iterations(1)->UseRealTime();
