// The WebSocket server against an echo server on Boost.Beast built here, both pinned to core 0 (the
// server's threads inherit the core of the thread that starts them), driven the same way by a load client
// of this file's own: several epoll threads on the other cores.
//  - WSEcho/<server>/<size>/<connections>: echo messages per second, 16 messages in flight per connection.
//  - WSHandshake/<server>/<token>: upgrades per second (connect, upgrade, 101, close; 50 under way at a
//    time); ours with an HS256, RS256 or ES256 bearer token checked, or none (thread per connection, pool,
//    and plain and RS256 on the completion-port model with its default threads); Beast plain. OpenSSL/<alg>:
//    `openssl speed` verifies per second, for the share of the token check in a handshake. server_cpu and
//    load_cpu as in the echo rows (a server_cpu near 1: the row measures the server); failed: upgrades that
//    got no 101.
//  - WSIdleCPU: the CPU time of the process (the clients sleep meanwhile) while 1,000 upgraded
//    connections sit idle for ten seconds, in percent of one core.
//  - WSEcho/<model>/<size>/<connections>/<in flight>: the rows above for the completion-port model
//    ("iocp" with its default thread counts, sized from the cores the server may use: one and one on the
//    one core it has here; "iocp1" with one and one set explicitly; on the port's default back-end,
//    JOV_IOCP_BACKEND=epoll for the fallback), the thread-per-connection model ("ours") and Beast, with 1 or
//    16 messages in flight. Whole messages are counted (a message sent in several frames counts once).
//    p50_us and p99_us: the round trip of the counted messages (from their turn to be sent to their
//    echo) at the median and the 99th percentile, over every connection: a server that starves some
//    connections shows a p99 far above its p50. server_cpu: the CPU time the server had over the row, in
//    cores (1: all of its one core); load_cpu: the CPU time the load threads had, in cores per thread. On a
//    busy machine the load threads can be starved on their cores; the latencies are then the load's own
//    waits (a low load_cpu next to a low server_cpu), not the server's.
//  - WSEchoPaired/<model>/<size>/<connections>: one message in flight, the model and Beast side by side in
//    alternating turns on connections of their own (see BM_EchoPaired): the ratio of their rates per pair.
//  - WSEchoLarge/<model>/<connections>: messages of 16 MiB, one in flight per connection, echoes per
//    second (models as the echo rows).
//  - WSEchoAfterPause/<model>/<size>/<connections>: one message in flight, in turns right after another and
//    after pauses of 1.5 s and 12 s (see BM_EchoAfterPause).
//  - WSMemoryAfterBurst/<model>: resident bytes of the process before, at the peak of and 15 s after a
//    burst of messages of up to 16 MiB echoed on 16 connections that then stay idle (thread per
//    connection and completion port, each in a process of its own).
//  - WSBroadcast/<model>/<readers>: broadcast deliveries per second to 1,000 reading clients, without and
//    with one client among them that never reads, in one run, and the ratio of the two.
//  - WSIdleMemory/<model>: resident bytes per idle upgraded connection (each model in a process of its
//    own) and the heap bytes they hold, with 10,000 connections held by a python peer (a process of its
//    own, so its descriptors do not count here). Measured twelve seconds after the last upgrade, past the
//    completion port's quiet spell, and two seconds after it (at_2s).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BeastEchoServer.h"
#include "BenchSupport.h"
#include "jovHTTP_JWT_Server.h"
#include "jovNetStartUp.h"
#include "jovWebSocket_Server.h"

using namespace jov;
using namespace jov::bench;
namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

using Clock = std::chrono::steady_clock;
// JOV_BENCH_ROW_MS lengthens a row, for tracing or profiling the server in the middle of one.
const std::chrono::milliseconds kRowTime = [] {
    const char* ms = std::getenv("JOV_BENCH_ROW_MS");
    return std::chrono::milliseconds(ms != nullptr && std::atoi(ms) > 0 ? std::atoi(ms) : 2000);
}();
constexpr int kInFlight = 16;
constexpr const char* kSecret = "a shared secret of the benchmark";

void RaiseOpenFileLimit() {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < 8192) {
        l.rlim_cur = std::min<rlim_t>(8192, l.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &l);
    }
}

// ---- ours ----

struct TKeys {
    std::string Dir, RSAPublic, ECPublic;
    std::string Tokens[3]; // HS256, RS256, ES256
    bool Ok = false;
};

const TKeys& Keys() {
    static const TKeys keys = [] {
        TKeys k;
        char tmpl[] = "/tmp/wsbenchXXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return k;
        k.Dir = tmpl;
        const std::string d = k.Dir;
        Shell("cd " + d +
              " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem"
              " && openssl pkey -in rsa.pem -pubout -out rsa_pub.pem"
              " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem"
              " && openssl pkey -in ec.pem -pubout -out ec_pub.pem");
        const std::string out = Shell("cd " + d +
                                      " && /usr/bin/python3 -c 'import sys,time,jwt\nT=int(time.time())\n"
                                      "c={\"iss\":\"ravelnet\",\"iat\":T-5,\"nbf\":T-5,\"exp\":T+3600}\n"
                                      "print(jwt.encode(c,sys.argv[1],algorithm=\"HS256\"))\n"
                                      "print(jwt.encode(c,open(\"rsa.pem\").read(),algorithm=\"RS256\"))\n"
                                      "print(jwt.encode(c,open(\"ec.pem\").read(),algorithm=\"ES256\"))' '" +
                                      kSecret + "'");
        size_t at = 0;
        for (auto& t : k.Tokens) {
            const size_t nl = out.find('\n', at);
            if (nl == std::string::npos) return k;
            t = out.substr(at, nl - at);
            at = nl + 1;
        }
        auto read = [&](const std::string& AName) { return Shell("cat " + d + "/" + AName); };
        k.RSAPublic = read("rsa_pub.pem");
        k.ECPublic = read("ec_pub.pem");
        k.Ok = k.RSAPublic.find("BEGIN PUBLIC KEY") != std::string::npos;
        return k;
    }();
    return keys;
}

class TOurEchoServer {
public:
    explicit TOurEchoServer(bool AAuthenticate, bool APool = false, bool AIOCP = false, bool AOneCore = false)
        : FServer(New<TjovWebSocketHTTPServer>(nullptr)), FJWT(New<TjovHTTPComponentServer_JWT>(nullptr)) {
        FPort = FreePort();
        TNetSocketHandle* b = FServer->Bindings()->Add();
        b->IP = "127.0.0.1";
        b->Port = FPort;
        FServer->SetPort(FPort);
        FServer->HTTPServer()->ListenQueue = 4096;
        FServer->SetNotifyEvents(neNoSync);
        FServer->SetThreadPool(APool);
        if (AIOCP) FServer->IOHandlerOptions()->IOHandlerType = iohIOCP;
        if (AIOCP && AOneCore) {
            // Threads for the one core the server has: one waits on the port, one runs connections (and
            // holds the port's wait while it has nothing to run). JOV_BENCH_IOCP1_WORKOPS sets another
            // count of connection threads.
            FServer->IOHandlerOptions()->IOCP()->IOCPThreads = 1;
            const char* workOps = std::getenv("JOV_BENCH_IOCP1_WORKOPS");
            FServer->IOHandlerOptions()->IOCP()->WorkOpThreads = workOps != nullptr ? std::atoi(workOps) : 1;
        }
        FServer->OnMessage = [](TjovWSConnection* C, const std::string& T) { C->WriteData(T); };
        if (AAuthenticate) {
            const TKeys& k = Keys();
            FJWT->JWTOptions().Algorithms().HS().Secret = kSecret;
            FJWT->JWTOptions().Algorithms().RS().PublicKey().SetText(k.RSAPublic);
            FJWT->JWTOptions().Algorithms().ES().PublicKey().SetText(k.ECPublic);
            FServer->Authentication()->Enabled = true;
            FServer->Authentication()->JWT()->SetJWT(FJWT.get());
        }
        TPin pin(0);
        FServer->SetActive(true);
    }
    ~TOurEchoServer() {
        try {
            FServer->SetActive(false);
        } catch (...) {
        }
    }
    uint16_t Port() const { return FPort; }
    TjovWebSocketHTTPServer* Server() const { return FServer.get(); }

private:
    TOwned<TjovWebSocketHTTPServer> FServer;
    TOwned<TjovHTTPComponentServer_JWT> FJWT;
    uint16_t FPort = 0;
};

// ---- the load client ----

bool SendAll(int AFd, const char* AData, size_t ASize) {
    while (ASize > 0) {
        const ssize_t n = ::send(AFd, AData, ASize, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        AData += n;
        ASize -= static_cast<size_t>(n);
    }
    return true;
}

// Upgrades a connected socket; the token (if any) goes as a bearer header.
bool Upgrade(int AFd, const std::string& AToken) {
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!AToken.empty()) head += "Authorization: Bearer " + AToken + "\r\n";
    head += "\r\n";
    if (!SendAll(AFd, head.data(), head.size())) return false;
    std::string in;
    char buf[1024];
    // Read octet by octet past the head only: nothing else is sent before the client's first frame.
    while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(AFd, buf, 1, 0);
        if (n <= 0) return false;
        in.append(buf, 1);
    }
    return in.rfind("HTTP/1.1 101", 0) == 0;
}

std::string MaskedFrame(size_t ASize) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    if (ASize < 126) {
        f.push_back(static_cast<char>(0x80 | ASize));
    } else if (ASize < 65536) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(ASize >> 8));
        f.push_back(static_cast<char>(ASize & 0xFF));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            f.push_back(static_cast<char>((uint64_t(ASize) >> shift) & 0xFF));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (size_t i = 0; i < ASize; ++i)
        f.push_back(static_cast<char>(('a' + i % 26) ^ mask[i % 4]));
    return f;
}

// Counts whole messages: a frame with FIN set ends one. A server may send a message in several frames
// (Beast splits what it writes into frames of its write buffer's size, 4,096 bytes by default), and
// counting frames would credit it several echoes per message and, since every echo sends a new message,
// widen the window past the row's number in flight.
struct TMessageCounter {
    uint8_t Head[10];
    size_t HeadHave = 0;
    uint64_t Skip = 0;
    bool Fin = false;
    uint64_t Messages = 0;
    void Feed(const uint8_t* AData, size_t ASize) {
        while (ASize > 0) {
            if (Skip > 0) {
                const size_t take = static_cast<size_t>(std::min<uint64_t>(Skip, ASize));
                Skip -= take;
                AData += take;
                ASize -= take;
                if (Skip == 0 && Fin) ++Messages;
                continue;
            }
            Head[HeadHave++] = *AData++;
            --ASize;
            if (HeadHave < 2) continue;
            const uint8_t len = Head[1] & 0x7F;
            const size_t need = len == 126 ? 4 : len == 127 ? 10 : 2;
            if (HeadHave < need) continue;
            uint64_t n = len;
            if (len == 126) n = (uint64_t(Head[2]) << 8) | Head[3];
            if (len == 127) {
                n = 0;
                for (int i = 2; i < 10; ++i)
                    n = (n << 8) | Head[i];
            }
            HeadHave = 0;
            Fin = (Head[0] & 0x80) != 0;
            if (n == 0) {
                if (Fin) ++Messages;
            } else {
                Skip = n;
            }
        }
    }
};

// The load of the echo rows: AConnections upgraded connections spread over several epoll threads on the
// other cores, AInFlight messages in flight on each. A run of it counts the echoes that come within its
// time; at its end no new message is sent, and the ones still in flight are waited for (uncounted), so
// runs can follow each other on the same connections.
class TEchoLoad {
public:
    TEchoLoad(uint16_t APort, size_t ASize, int AConnections, int AInFlight)
        : FFrame(MaskedFrame(ASize)), FInFlight(std::max(AInFlight, 1)) {
        for (int k = 0; k < FInFlight; ++k)
            FBurst += FFrame;
        const int threads = std::min(LoadCoreCount(), AConnections);
        FSets.resize(static_cast<size_t>(std::max(threads, 1)));
        for (int i = 0; i < AConnections; ++i) {
            const int fd = ConnectLoopback(APort);
            if (fd < 0 || !Upgrade(fd, "")) {
                if (fd >= 0) ::close(fd);
                continue;
            }
            TLoadSet& set = FSets[static_cast<size_t>(i % threads)];
            set.Fds.push_back(fd);
            set.Counters.emplace_back();
        }
        for (TLoadSet& set : FSets) {
            set.Ep = ::epoll_create1(0);
            for (size_t i = 0; i < set.Fds.size(); ++i) {
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.u64 = i;
                ::epoll_ctl(set.Ep, EPOLL_CTL_ADD, set.Fds[i], &e);
            }
        }
    }
    ~TEchoLoad() {
        for (TLoadSet& set : FSets) {
            for (int fd : set.Fds)
                ::close(fd);
            if (set.Ep >= 0) ::close(set.Ep);
        }
    }

    // Echoes per second over ATime.
    double Run(std::chrono::milliseconds ATime) {
        for (TLoadSet& set : FSets)
            set.Latencies.clear();
        std::atomic<uint64_t> total{0};
        std::atomic<bool> go{false};
        Clock::time_point end;
        std::vector<std::thread> workers;
        const double processBefore = CPUSeconds(RUSAGE_SELF);
        for (size_t t = 0; t < FSets.size(); ++t)
            workers.emplace_back([&, t] {
                if (const int core = LoadCore(static_cast<int>(t)); core >= 0) PinThisThread(core);
                while (!go.load())
                    std::this_thread::yield();
                const double before = CPUSeconds(RUSAGE_THREAD);
                const Clock::time_point start = Clock::now();
                total += RunSet(FSets[t], end);
                FSets[t].CPUSeconds = CPUSeconds(RUSAGE_THREAD) - before;
                FSets[t].WallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            });
        const Clock::time_point start = Clock::now();
        end = start + ATime;
        go = true;
        for (auto& w : workers)
            w.join();
        // What the process used beyond the load threads is the server's (this thread only waited).
        double loadCPU = 0, loadWall = 0;
        for (const TLoadSet& set : FSets) {
            loadCPU += set.CPUSeconds;
            loadWall += set.WallSeconds;
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        FServerCPU = wall > 0 ? std::max(0.0, CPUSeconds(RUSAGE_SELF) - processBefore - loadCPU) / wall : 0;
        FLoadCPU = loadWall > 0 ? loadCPU / loadWall : 0;
        const double seconds = std::chrono::duration<double>(ATime).count();
        return total.load() / seconds;
    }

    // The round trip (from the message's turn to be sent to its echo) of the last run's counted echoes
    // at AFraction (0.5: the median), in microseconds; 0 when none came.
    // The CPU time the server and each load thread had over the last run, in cores.
    double ServerCPU() const { return FServerCPU; }
    double LoadCPU() const { return FLoadCPU; }

    double LatencyAt(double AFraction) const {
        std::vector<float> all;
        for (const TLoadSet& set : FSets)
            all.insert(all.end(), set.Latencies.begin(), set.Latencies.end());
        if (all.empty()) return 0;
        const size_t at = std::min(all.size() - 1, static_cast<size_t>(AFraction * all.size()));
        std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
        return all[at];
    }

private:
    struct TLoadSet {
        std::vector<int> Fds;
        std::vector<TMessageCounter> Counters;
        int Ep = -1;
        // Round trips of the counted echoes (microseconds).
        std::vector<float> Latencies;
        double CPUSeconds = 0, WallSeconds = 0;
    };

    static double CPUSeconds(int AWho) {
        rusage u{};
        ::getrusage(AWho, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }

    uint64_t RunSet(TLoadSet& ASet, Clock::time_point AEnd) {
        const size_t count = ASet.Fds.size();
        // Sends never block: a client blocked in send while the server blocks writing echoes to it would
        // stall both. What does not fit is owed until the socket is writable. Every message is the same
        // frame, so what is owed is a byte count sent out of one shared run of frames: a copy per message
        // (256 MiB for 1,000 connections of 16 x 16 KiB) took longer to fault in than the row lasts, and
        // nothing was counted.
        std::vector<uint64_t> owed(count, 0), sentBytes(count, 0), issued(count, 0);
        auto watch = [&](size_t AIndex, bool AWrite) {
            epoll_event e{};
            e.events = EPOLLIN | (AWrite ? EPOLLOUT : 0u);
            e.data.u64 = AIndex;
            ::epoll_ctl(ASet.Ep, EPOLL_CTL_MOD, ASet.Fds[AIndex], &e);
        };
        auto flush = [&](size_t AIndex) {
            const bool had = owed[AIndex] > 0;
            while (owed[AIndex] > 0) {
                const size_t at = static_cast<size_t>(sentBytes[AIndex] % FFrame.size());
                const size_t len = static_cast<size_t>(std::min<uint64_t>(owed[AIndex], FBurst.size() - at));
                const ssize_t n =
                    ::send(ASet.Fds[AIndex], FBurst.data() + at, len, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0) break;
                owed[AIndex] -= static_cast<uint64_t>(n);
                sentBytes[AIndex] += static_cast<uint64_t>(n);
            }
            if (had) watch(AIndex, owed[AIndex] > 0);
        };
        std::vector<uint64_t> before(count);
        // When each message in flight was issued, in order: echoes come back in the order sent.
        std::vector<std::deque<Clock::time_point>> issuedAt(count);
        const Clock::time_point start = Clock::now();
        for (size_t i = 0; i < count; ++i) {
            before[i] = ASet.Counters[i].Messages;
            issuedAt[i].assign(static_cast<size_t>(FInFlight), start);
            issued[i] = static_cast<uint64_t>(FInFlight);
            owed[i] = static_cast<uint64_t>(FInFlight) * FFrame.size();
            flush(i);
        }
        uint64_t counted = 0;
        std::vector<uint8_t> buf(1 << 18);
        epoll_event events[256];
        bool timed = true;
        size_t waiting = count;
        const Clock::time_point giveUp = AEnd + std::chrono::seconds(5);
        while (timed || waiting > 0) {
            const int n = ::epoll_wait(ASet.Ep, events, 256, 50);
            const Clock::time_point now = Clock::now();
            if (timed && now >= AEnd) {
                // No new messages from here: the ones in flight are only waited for.
                timed = false;
                waiting = 0;
                for (size_t i = 0; i < count; ++i)
                    if (ASet.Counters[i].Messages - before[i] < issued[i]) ++waiting;
            }
            if (!timed && now >= giveUp) break;
            for (int k = 0; k < n; ++k) {
                const size_t i = events[k].data.u64;
                TMessageCounter& c = ASet.Counters[i];
                const ssize_t got = (events[k].events & EPOLLIN)
                                        ? ::recv(ASet.Fds[i], buf.data(), buf.size(), MSG_DONTWAIT)
                                        : 0;
                if (got > 0) {
                    const uint64_t had = c.Messages - before[i];
                    c.Feed(buf.data(), static_cast<size_t>(got));
                    const uint64_t echoed = c.Messages - before[i] - had;
                    if (timed) {
                        counted += echoed;
                        for (uint64_t e = 0; e < echoed && !issuedAt[i].empty(); ++e) {
                            ASet.Latencies.push_back(
                                std::chrono::duration<float, std::micro>(now - issuedAt[i].front()).count());
                            issuedAt[i].pop_front();
                        }
                        issuedAt[i].insert(issuedAt[i].end(), echoed, now);
                        // Keep the window full: one new message per echo.
                        issued[i] += echoed;
                        owed[i] += echoed * FFrame.size();
                    } else if (had < issued[i] && c.Messages - before[i] >= issued[i]) {
                        --waiting;
                    }
                }
                if (owed[i] > 0) flush(i);
            }
        }
        return counted;
    }

    std::string FFrame, FBurst;
    int FInFlight;
    std::vector<TLoadSet> FSets;
    double FServerCPU = 0, FLoadCPU = 0;
};

// Echo messages per second over AConnections, AInFlight messages in flight on each.
double EchoRate(uint16_t APort, size_t ASize, int AConnections, int AInFlight = kInFlight) {
    TEchoLoad load(APort, ASize, AConnections, AInFlight);
    return load.Run(kRowTime);
}

// Upgrades per second with kHandshakesAtOnce upgrades under way at any time, spread over the load threads:
// each connects, sends the upgrade, waits for the whole 101 head (read as it comes, not octet by octet)
// and closes, and another one starts in its place. One at a time per thread measured the load threads'
// own round trips more than the server.
//
// On loopback the kernel's share of a TCP connection (the handshake's segments, the first data, the FIN)
// runs mostly in the context of the sending side, so a client does about as much work per upgrade as
// the server: the rows get more load threads than the echo rows (JOV_BENCH_HS_THREADS, default one per
// core from core 1 on, at most six). Every client closes first and keeps its end in TIME_WAIT for a
// minute; from one source address a few rows use up the 28k ephemeral ports and every connect then
// searches the range for a free one (the rows' rates fell with their order in a run). Each thread
// therefore connects from source addresses of its own in 127.0.0.0/8 (the port is chosen at connect).
constexpr int kHandshakesAtOnce = 50;

struct THandshakeFigures {
    double Rate = 0;
    // The CPU time the server had over the row, in cores (1: all of its one core); what the load threads
    // had, in cores per thread.
    double ServerCPU = 0, LoadCPU = 0;
    uint64_t Failed = 0;
};

int HandshakeLoadThreads() {
    const char* v = std::getenv("JOV_BENCH_HS_THREADS");
    if (v != nullptr && std::atoi(v) > 0) return std::atoi(v);
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::max(1L, std::min(6L, cores - 1)));
}

// A socket connected to 127.0.0.1:APort from 127.0.0.<ASource> (1..254) with Nagle off, or -1.
int ConnectLoopbackFrom(uint16_t APort, int ASource) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int one = 1;
    ::setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(ASource));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(APort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

double ThreadCPUSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double ProcessCPUSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

THandshakeFigures HandshakeRate(uint16_t APort, const std::string& AToken) {
    const int threads = HandshakeLoadThreads();
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!AToken.empty()) head += "Authorization: Bearer " + AToken + "\r\n";
    head += "\r\n";
    std::atomic<uint64_t> total{0}, failed{0};
    std::vector<double> loadCPU(static_cast<size_t>(threads), 0.0),
        loadWall(static_cast<size_t>(threads), 0.0);
    // Source addresses 127.0.0.2..254, a run of its own for each thread and each row of the process.
    static int nextSource = 0;
    constexpr int kSources = 253;
    const int perThread = std::max(1, kSources / threads);
    const int firstSource = nextSource;
    nextSource = (nextSource + 1) % perThread;
    // JOV_BENCH_HS_ONE_SOURCE: every connection from 127.0.0.1, as the rows were measured before.
    const bool oneSource = std::getenv("JOV_BENCH_HS_ONE_SOURCE") != nullptr;
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    Clock::time_point end;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            if (const int core = LoadCore(t); core >= 0) PinThisThread(core);
            const int slots = kHandshakesAtOnce / threads + (t < kHandshakesAtOnce % threads ? 1 : 0);
            struct TSlot {
                int Fd = -1;
                std::string In;
            };
            std::vector<TSlot> slot(static_cast<size_t>(slots));
            const int ep = ::epoll_create1(0);
            uint64_t ok = 0, bad = 0, opened = 0;
            auto open = [&](size_t AIndex) {
                TSlot& s = slot[AIndex];
                s.In.clear();
                // Each thread turns over a few source addresses, so a port of one is reused only after a
                // while.
                const int source =
                    oneSource
                        ? 1
                        : 2 + t * perThread + static_cast<int>((firstSource + opened++ / 64) % perThread);
                s.Fd = ConnectLoopbackFrom(APort, source);
                if (s.Fd >= 0 && SendAll(s.Fd, head.data(), head.size())) {
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.u64 = AIndex;
                    if (::epoll_ctl(ep, EPOLL_CTL_ADD, s.Fd, &e) == 0) return;
                }
                ++bad;
                if (s.Fd >= 0) ::close(s.Fd);
                s.Fd = -1;
            };
            while (!go.load())
                std::this_thread::yield();
            const double cpuBefore = ThreadCPUSeconds();
            const Clock::time_point start = Clock::now();
            for (size_t i = 0; i < slot.size(); ++i)
                open(i);
            epoll_event events[64];
            char buf[4096];
            while (Clock::now() < end) {
                const int n = ::epoll_wait(ep, events, 64, 50);
                for (int k = 0; k < n; ++k) {
                    TSlot& s = slot[events[k].data.u64];
                    const ssize_t got = ::recv(s.Fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    if (got > 0) s.In.append(buf, static_cast<size_t>(got));
                    if (got > 0 && s.In.find("\r\n\r\n") == std::string::npos) continue;
                    if (got > 0 && s.In.rfind("HTTP/1.1 101", 0) == 0)
                        ++ok;
                    else
                        ++bad;
                    // Closing takes the descriptor out of the epoll set.
                    ::close(s.Fd);
                    open(events[k].data.u64);
                }
                // A slot whose connect or send failed starts again.
                for (size_t i = 0; i < slot.size(); ++i)
                    if (slot[i].Fd < 0 && Clock::now() < end) open(i);
            }
            loadCPU[static_cast<size_t>(t)] = ThreadCPUSeconds() - cpuBefore;
            loadWall[static_cast<size_t>(t)] = std::chrono::duration<double>(Clock::now() - start).count();
            for (TSlot& s : slot)
                if (s.Fd >= 0) ::close(s.Fd);
            ::close(ep);
            total += ok;
            failed += bad;
        });
    const double processBefore = ProcessCPUSeconds();
    const auto start = Clock::now();
    end = start + kRowTime;
    go = true;
    for (auto& w : workers)
        w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    THandshakeFigures f;
    double cpu = 0, wall = 0;
    for (int t = 0; t < threads; ++t) {
        cpu += loadCPU[static_cast<size_t>(t)];
        wall += loadWall[static_cast<size_t>(t)];
    }
    // What the process used beyond the load threads is the server's (this thread only waited).
    f.ServerCPU = seconds > 0 ? std::max(0.0, ProcessCPUSeconds() - processBefore - cpu) / seconds : 0;
    f.LoadCPU = wall > 0 ? cpu / wall : 0;
    f.Failed = failed.load();
    if (failed.load() <= total.load()) f.Rate = total.load() / seconds;
    return f;
}

const char* const kSizeNames[] = {"16B", "512B", "16KiB"};
// The labels of the models of the echo rows (AState.range(0)).
const char* const kEchoModels[] = {"ours ", "beast ", "iocp ", "iocp1 "};
const size_t kSizes[] = {16, 512, 16384};

void BM_Echo(benchmark::State& AState) {
    StartLibraryOnce();
    RaiseOpenFileLimit();
    // 0 thread per connection, 1 Beast, 2 completion port with its default threads, 3 completion port with
    // threads for one core.
    const int model = static_cast<int>(AState.range(0));
    const bool beast = model == 1;
    const bool iocp = model >= 2;
    const size_t size = kSizes[AState.range(1)];
    const int connections = static_cast<int>(AState.range(2));
    const int inFlight = AState.range(3) > 0 ? static_cast<int>(AState.range(3)) : kInFlight;
    double rate = 0, p50 = 0, p99 = 0, serverCPU = 0, loadCPU = 0;
    for (auto _ : AState) {
        std::unique_ptr<TBeastEchoServer> beastServer;
        std::unique_ptr<TOurEchoServer> ourServer;
        if (beast)
            beastServer = std::make_unique<TBeastEchoServer>();
        else
            ourServer = std::make_unique<TOurEchoServer>(false, false, iocp, model == 3);
        TEchoLoad load(beast ? beastServer->Port() : ourServer->Port(), size, connections, inFlight);
        rate = load.Run(kRowTime);
        p50 = load.LatencyAt(0.5);
        p99 = load.LatencyAt(0.99);
        serverCPU = load.ServerCPU();
        loadCPU = load.LoadCPU();
    }
    AState.SetLabel(std::string(kEchoModels[model]) + kSizeNames[AState.range(1)] + " x" +
                    std::to_string(connections) + " inflight " + std::to_string(inFlight));
    AState.counters["msgs_per_s"] = rate;
    AState.counters["p50_us"] = p50;
    AState.counters["p99_us"] = p99;
    AState.counters["server_cpu"] = serverCPU;
    AState.counters["load_cpu"] = loadCPU;
}

// Messages of 16 MiB, one in flight per connection (AState.range(1) connections): the rate of large
// messages, where what a server copies and allocates per message counts, not its per-message overhead.
// Models as BM_Echo; Beast next to ours in the same run.
void BM_EchoLarge(benchmark::State& AState) {
    StartLibraryOnce();
    RaiseOpenFileLimit();
    const int model = static_cast<int>(AState.range(0));
    const int connections = static_cast<int>(AState.range(1));
    constexpr size_t kLarge = 16u << 20;
    double rate = 0;
    for (auto _ : AState) {
        if (model == 1) {
            TBeastEchoServer s;
            rate = EchoRate(s.Port(), kLarge, connections, 1);
        } else {
            TOurEchoServer s(false, false, model >= 2, model == 3);
            rate = EchoRate(s.Port(), kLarge, connections, 1);
        }
    }
    AState.SetLabel(std::string(kEchoModels[model]) + "16MiB x" + std::to_string(connections));
    AState.counters["msgs_per_s"] = rate;
}

// One message in flight, ours (AState.range(0): a model of BM_Echo other than Beast) and Beast side by
// side: both servers run at once, each with its own connections, and the load moves between them in short
// turns (JOV_BENCH_SLICE_MS, 500 ms; JOV_BENCH_PAIRS pairs, 8), in the order ours-Beast, Beast-ours, ...
// A change in the machine's speed then falls on both alike. Reported: each side's median rate and the
// median, lowest and highest of the pairs' ratios (ours / Beast).
void BM_EchoPaired(benchmark::State& AState) {
    StartLibraryOnce();
    RaiseOpenFileLimit();
    const int model = static_cast<int>(AState.range(0));
    const size_t size = kSizes[AState.range(1)];
    const int connections = static_cast<int>(AState.range(2));
    auto setting = [](const char* AName, int ADefault) {
        const char* v = std::getenv(AName);
        return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : ADefault;
    };
    const std::chrono::milliseconds slice(setting("JOV_BENCH_SLICE_MS", 500));
    const int pairs = setting("JOV_BENCH_PAIRS", 8);
    std::vector<double> ours, theirs, ratios;
    for (auto _ : AState) {
        TBeastEchoServer beastServer;
        TOurEchoServer ourServer(false, false, model >= 2, model == 3);
        TEchoLoad beastLoad(beastServer.Port(), size, connections, 1);
        TEchoLoad ourLoad(ourServer.Port(), size, connections, 1);
        // A first turn each, uncounted: buffers and pools grow to the load.
        beastLoad.Run(slice / 2);
        ourLoad.Run(slice / 2);
        for (int k = 0; k < pairs; ++k) {
            double a, b;
            if (k % 2 == 0) {
                a = ourLoad.Run(slice);
                b = beastLoad.Run(slice);
            } else {
                b = beastLoad.Run(slice);
                a = ourLoad.Run(slice);
            }
            ours.push_back(a);
            theirs.push_back(b);
            ratios.push_back(b > 0 ? a / b : 0);
        }
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    AState.SetLabel(std::string(kEchoModels[model]) + "vs beast " + kSizeNames[AState.range(1)] + " x" +
                    std::to_string(connections) + " inflight 1");
    AState.counters["ours_msgs_per_s"] = median(ours);
    AState.counters["beast_msgs_per_s"] = median(theirs);
    AState.counters["ratio_median"] = median(ratios);
    AState.counters["ratio_min"] = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
    AState.counters["ratio_max"] = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
}

// One message in flight on AState.range(2) connections of one server (a model of BM_Echo), in turns of
// 500 ms: one right after another, one after a pause of 1.5 s and one after 12 s. What a burst after a
// quiet spell costs: the completion port gives back the pages of its buffers after ten seconds without a
// completion, and the next burst faults them in again.
void BM_EchoAfterPause(benchmark::State& AState) {
    StartLibraryOnce();
    RaiseOpenFileLimit();
    const int model = static_cast<int>(AState.range(0));
    const size_t size = kSizes[AState.range(1)];
    const int connections = static_cast<int>(AState.range(2));
    const std::chrono::milliseconds turn(500);
    double rates[3] = {0, 0, 0};
    for (auto _ : AState) {
        std::unique_ptr<TBeastEchoServer> beast;
        std::unique_ptr<TOurEchoServer> ours;
        if (model == 1)
            beast = std::make_unique<TBeastEchoServer>();
        else
            ours = std::make_unique<TOurEchoServer>(false, false, model >= 2, model == 3);
        TEchoLoad load(beast ? beast->Port() : ours->Port(), size, connections, 1);
        load.Run(turn);
        rates[0] = load.Run(turn);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        rates[1] = load.Run(turn);
        std::this_thread::sleep_for(std::chrono::seconds(12));
        rates[2] = load.Run(turn);
    }
    AState.SetLabel(std::string(kEchoModels[model]) + kSizeNames[AState.range(1)] + " x" +
                    std::to_string(connections) + " inflight 1");
    AState.counters["msgs_per_s_no_pause"] = rates[0];
    AState.counters["msgs_per_s_after_1500ms"] = rates[1];
    AState.counters["msgs_per_s_after_12s"] = rates[2];
}

void BM_Handshake(benchmark::State& AState) {
    StartLibraryOnce();
    RaiseOpenFileLimit();
    const int which = static_cast<int>(AState.range(0)); // 0 beast plain, 1 ours plain, 2..4 ours+token,
    // 5 and 6: ours plain and RS256 with connection threads from the pool, 7 and 8: ours plain and RS256
    // on the completion-port model with its default threads
    static const char* const kNames[] = {"beast plain",     "ours plain", "ours HS256",
                                         "ours RS256",      "ours ES256", "ours plain pool",
                                         "ours RS256 pool", "iocp plain", "iocp RS256"};
    if ((which >= 2 && which != 5 && which != 7) && !Keys().Ok) {
        AState.SkipWithError("openssl or PyJWT missing");
        return;
    }
    THandshakeFigures f;
    for (auto _ : AState) {
        if (which == 0) {
            TBeastEchoServer s;
            f = HandshakeRate(s.Port(), "");
        } else {
            const bool iocp = which >= 7;
            const bool pool = which == 5 || which == 6;
            const int token = which == 6 || which == 8 ? 1 : which >= 2 && which <= 4 ? which - 2 : -1;
            TOurEchoServer s(token >= 0, pool, iocp);
            f = HandshakeRate(s.Port(), token >= 0 ? Keys().Tokens[token] : "");
        }
    }
    AState.SetLabel(kNames[which]);
    AState.counters["handshakes_per_s"] = f.Rate;
    AState.counters["server_cpu"] = f.ServerCPU;
    AState.counters["load_cpu"] = f.LoadCPU;
    AState.counters["failed"] = static_cast<double>(f.Failed);
}

// `openssl speed` verifies per second for one key (one core), for comparison with the handshake rows.
void BM_OpenSSLVerify(benchmark::State& AState) {
    const bool rsa = AState.range(0) == 0;
    double rate = 0;
    for (auto _ : AState) {
        const std::string out =
            Shell(std::string("taskset -c 0 openssl speed -seconds 2 ") + (rsa ? "rsa2048" : "ecdsap256"));
        // The last table line: "rsa 2048 bits s/sign s/verify sign/s verify/s" or
        // "256 bits ecdsa (nistp256) s/sign s/verify sign/s verify/s".
        const size_t at = out.rfind(rsa ? "rsa 2048 bits" : "(nistp256)");
        if (at != std::string::npos) {
            double a = 0, b = 0, c = 0, d = 0;
            const char* p = out.c_str() + at + (rsa ? 13 : 10);
            if (std::sscanf(p, " %lfs %lfs %lf %lf", &a, &b, &c, &d) == 4) rate = d;
        }
    }
    AState.SetLabel(rsa ? "RS256 verify" : "ES256 verify");
    AState.counters["verify_per_s"] = rate;
}

// Percent of one core the process uses while 1,000 upgraded connections are idle for ten seconds.
void BM_IdleCPU(benchmark::State& AState) {
    StartLibraryOnce();
    RaiseOpenFileLimit();
    const int count = static_cast<int>(AState.range(0));
    double percent = 0;
    int upgraded = 0;
    for (auto _ : AState) {
        TOurEchoServer s(false);
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            const int fd = ConnectLoopback(s.Port());
            if (fd >= 0 && Upgrade(fd, "")) ++upgraded;
            if (fd >= 0) fds.push_back(fd);
        }
        // Let the intake settle before measuring.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        ::getrusage(RUSAGE_SELF, &after);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        auto secs = [](const timeval& v) { return v.tv_sec + v.tv_usec / 1e6; };
        const double cpu =
            secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
        percent = 100.0 * cpu / wall;
        for (int fd : fds)
            ::close(fd);
    }
    AState.counters["upgraded"] = upgraded;
    AState.counters["cpu_percent_of_one_core"] = percent;
}

// A server with AReaders upgraded connections that read everything (one epoll thread counts what
// arrives) and AStalled more whose peers never read (a receive buffer of 4 KiB, never emptied). A turn
// broadcasts 64-octet texts, at most 16 broadcasts in flight over all the readers, and gives the
// deliveries per second.
class TBroadcastRig {
public:
    TBroadcastRig(int AModel, int AReaders, int AStalled) : FServer(false, AModel == 1, AModel == 2) {
        for (int i = 0; i < AReaders; ++i) {
            const int fd = ConnectLoopback(FServer.Port());
            if (fd >= 0 && Upgrade(fd, "")) FReaders.push_back(fd);
        }
        for (int i = 0; i < AStalled; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(FServer.Port());
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && Upgrade(fd, ""))
                FStalled.push_back(fd);
            else
                ::close(fd);
        }
        // Every upgraded connection is listed before the first broadcast.
        while (FServer.Server()->Count() < static_cast<int>(FReaders.size() + FStalled.size()))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The stalled peers' buffers are filled first, so every broadcast meets a socket that takes nothing.
        const std::string big(256 * 1024, 's');
        for (int i = 0; i < FServer.Server()->Count(); ++i) {
            auto c = FServer.Server()->GetConnectionByIndex(i);
            if (!c || !IsStalledPeer(c->Port())) continue;
            for (int k = 0; k < 32 && c->OctetsWaiting() == 0; ++k)
                FServer.Server()->WriteData(c->Guid(), big);
        }
        FCounter = std::thread([this] { Count(); });
    }
    ~TBroadcastRig() {
        FStop = true;
        FCounter.join();
        for (int fd : FReaders)
            ::close(fd);
        for (int fd : FStalled)
            ::close(fd);
    }

    double Turn(std::chrono::milliseconds ATime) {
        const int64_t connections = static_cast<int64_t>(FReaders.size());
        // The turn starts once the last one's deliveries are in.
        while (FOctets.load() / kFrame < FSent * connections && !FStop.load())
            std::this_thread::yield();
        const int64_t before = FOctets.load() / kFrame;
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < ATime) {
            if (FOctets.load() / kFrame < (FSent - 16) * connections) {
                std::this_thread::yield();
                continue;
            }
            FServer.Server()->Broadcast(kText);
            ++FSent;
        }
        while (FOctets.load() / kFrame < FSent * connections && Clock::now() - t0 < ATime * 4)
            std::this_thread::yield();
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const int64_t delivered = std::min(FOctets.load() / kFrame, FSent * connections) - before;
        return static_cast<double>(delivered) / wall;
    }

    // What the server holds for the stalled peers (above 0: they are stalled indeed).
    int64_t StalledOctets() {
        int64_t octets = 0;
        for (int i = 0; i < FServer.Server()->Count(); ++i)
            if (auto c = FServer.Server()->GetConnectionByIndex(i); c && IsStalledPeer(c->Port()))
                octets += c->OctetsWaiting();
        return octets;
    }

private:
    static inline const std::string kText = std::string(64, 'b');

    bool IsStalledPeer(int32_t APeerPort) const {
        for (int fd : FStalled) {
            sockaddr_in a{};
            socklen_t n = sizeof a;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 && ntohs(a.sin_port) == APeerPort)
                return true;
        }
        return false;
    }
    static constexpr int64_t kFrame = 2 + 64;

    void Count() {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        for (int fd : FReaders) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = fd;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        }
        std::vector<epoll_event> events(256);
        char buf[65536];
        while (!FStop.load()) {
            const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < n; ++i) {
                const ssize_t got = ::recv(events[i].data.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (got > 0) FOctets.fetch_add(got);
            }
        }
        ::close(ep);
    }

    TOurEchoServer FServer;
    std::vector<int> FReaders;
    std::vector<int> FStalled;
    std::atomic<int64_t> FOctets{0};
    std::atomic<bool> FStop{false};
    int64_t FSent = 0;
    std::thread FCounter;
};

// WSBroadcast/<model>/<readers>: broadcast deliveries per second to the readers of a server alone and of
// a server that also holds one peer that never reads (thread per connection, thread pool, completion
// port). Both run side by side in short alternating turns, so a change in the machine's speed falls on
// both alike; with_over_without is the ratio of their rates, with_over_without_median the median of the
// ratios of the turns of each pair.
void BM_Broadcast(benchmark::State& AState) {
    StartLibraryOnce();
    RaiseOpenFileLimit();
    const int model = static_cast<int>(AState.range(0));
    const int readers = static_cast<int>(AState.range(1));
    double alone = 0;
    double withStalled = 0;
    for (auto _ : AState) {
        TBroadcastRig a(model, readers, 0);
        TBroadcastRig b(model, readers, 1);
        const auto turn = std::chrono::milliseconds(std::max<int64_t>(50, kRowTime.count() / 16));
        std::vector<double> ratios;
        for (int i = 0; i < 32; ++i) {
            const double x = a.Turn(turn);
            const double y = b.Turn(turn);
            alone += x;
            withStalled += y;
            if (x > 0) ratios.push_back(y / x);
        }
        alone /= 32;
        withStalled /= 32;
        // The median of the pairs' ratios: a turn that another process slowed moves it least.
        std::sort(ratios.begin(), ratios.end());
        if (!ratios.empty()) AState.counters["with_over_without_median"] = ratios[ratios.size() / 2];
        AState.counters["held_for_non_reader"] = static_cast<double>(b.StalledOctets());
    }
    AState.counters["deliveries_per_s"] = alone;
    AState.counters["with_non_reader_per_s"] = withStalled;
    AState.counters["with_over_without"] = alone > 0 ? withStalled / alone : 0;
    static const char* const kModels[] = {"ours", "pool", "iocp"};
    AState.SetLabel(kModels[model]);
}

void EchoArgs(benchmark::internal::Benchmark* b) {
    for (int size = 0; size < 3; ++size)
        for (int conns : {1, 100, 1000})
            for (int inFlight : {1, 16})
                for (int model : {2, 3, 0, 1})
                    b->Args({model, size, conns, inFlight});
}

// Holds AConnections upgraded connections from a python process until Release.
class TPythonSwarm {
public:
    TPythonSwarm(uint16_t APort, int AConnections) {
        static const char* kScript = R"PY(
import resource, selectors, socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 1000), hard))
head = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
socks, ok = [], 0
for start in range(0, n, 500):
    batch = []
    for i in range(start, min(n, start + 500)):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head)
        batch.append(s)
    for s in batch:
        got = b""
        while b"\r\n\r\n" not in got:
            d = s.recv(4096)
            if not d:
                break
            got += d
        ok += got.startswith(b"HTTP/1.1 101")
    socks += batch
print(ok, flush=True)
sys.stdin.read()
)PY";
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const std::string port = std::to_string(APort), count = std::to_string(AConnections);
        char* argv[] = {const_cast<char*>("/usr/bin/python3"),
                        const_cast<char*>("-c"),
                        const_cast<char*>(kScript),
                        const_cast<char*>(port.c_str()),
                        const_cast<char*>(count.c_str()),
                        nullptr};
        if (posix_spawn(&FPid, "/usr/bin/python3", &fa, nullptr, argv, environ) != 0) FPid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        FIn = in[1];
        FOut = out[0];
    }
    // The count of connections upgraded, once all are made.
    int Upgraded() {
        std::string line;
        char c;
        while (::read(FOut, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line.empty() ? 0 : std::atoi(line.c_str());
    }
    ~TPythonSwarm() {
        if (FIn >= 0) ::close(FIn);
        if (FOut >= 0) ::close(FOut);
        if (FPid > 0) ::waitpid(FPid, nullptr, 0);
    }

private:
    pid_t FPid = -1;
    int FIn = -1, FOut = -1;
};

size_t ResidentBytes() {
    std::ifstream f("/proc/self/statm");
    size_t pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Idle connections of one model held in this process: resident and heap bytes per connection.
struct TIdleFigures {
    // Resident bytes past the completion port's quiet spell (ten seconds: a burst's buffers are given back
    // after it), and two seconds after the last upgrade; heap bytes.
    double Resident = 0, ResidentSoon = 0, Heap = 0;
    int Upgraded = 0;
};

TIdleFigures MeasureIdle(int AModel, int ACount) {
    TIdleFigures result;
    std::unique_ptr<TBeastEchoServer> beast;
    std::unique_ptr<TOurEchoServer> ours;
    if (AModel == 1)
        beast = std::make_unique<TBeastEchoServer>();
    else
        ours = std::make_unique<TOurEchoServer>(false, false, AModel >= 2, AModel == 3);
    const uint16_t port = beast ? beast->Port() : ours->Port();
    // A few connections first, so that what every server makes once is not counted.
    {
        TPythonSwarm warm(port, 10);
        warm.Upgraded();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t before = ResidentBytes();
    const size_t heapBefore = mallinfo2().uordblks;
    TPythonSwarm swarm(port, ACount);
    result.Upgraded = swarm.Upgraded();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t soon = ResidentBytes();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const size_t after = ResidentBytes();
    const size_t heapAfter = mallinfo2().uordblks;
    if (result.Upgraded > 0) {
        result.Resident = double(after > before ? after - before : 0) / result.Upgraded;
        result.ResidentSoon = double(soon > before ? soon - before : 0) / result.Upgraded;
        result.Heap = double(heapAfter > heapBefore ? heapAfter - heapBefore : 0) / result.Upgraded;
    }
    return result;
}

// Runs this program again for the rows that AFilter selects, with JOV_BENCH_IDLE_FD naming a pipe, and
// returns the line the row wrote there: a heap keeps what earlier rows freed, so rows of memory are
// measured in a process of their own.
std::string RunInOwnProcess(const std::string& AFilter) {
    int out[2];
    if (::pipe(out) != 0) return std::string();
    const std::string filter = "--benchmark_filter=" + AFilter;
    const std::string env = "JOV_BENCH_IDLE_FD=" + std::to_string(out[1]);
    std::vector<std::string> envText{env};
    for (char** e = environ; *e != nullptr; ++e)
        envText.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The child's own report goes nowhere: its figures come through the pipe.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (pid > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(out[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return line;
}

// Resident bytes per idle upgraded connection: 0 thread-per-connection, 1 Beast, 2 completion port, 3 the
// completion port with threads for one core (as the echo rows). Each
// model is measured in a process of its own (this program again, told so by JOV_BENCH_IDLE_FD): a heap
// keeps what earlier rows freed, and connections made after them fill that first without a page more,
// which showed a model that ran after the thread-per-connection row at a ninth of its own figure.
void BM_IdleMemory(benchmark::State& AState) {
    StartLibraryOnce();
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) == 0) {
        l.rlim_cur = l.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &l);
    }
    const int model = static_cast<int>(AState.range(0));
    const int count = 10000;
    TIdleFigures figures;
    for (auto _ : AState) {
        if (const char* fd = std::getenv("JOV_BENCH_IDLE_FD")) {
            figures = MeasureIdle(model, count);
            const std::string line = std::to_string(figures.Resident) + " " + std::to_string(figures.Heap) +
                                     " " + std::to_string(figures.Upgraded) + " " +
                                     std::to_string(figures.ResidentSoon) + "\n";
            [[maybe_unused]] ssize_t w = ::write(std::atoi(fd), line.data(), line.size());
            continue;
        }
        const std::string line = RunInOwnProcess("^WSIdleMemory/" + std::to_string(model) + "/");
        std::sscanf(line.c_str(), "%lf %lf %d %lf", &figures.Resident, &figures.Heap, &figures.Upgraded,
                    &figures.ResidentSoon);
    }
    static const char* const kModels[] = {"ours", "beast", "iocp", "iocp1"};
    AState.SetLabel(kModels[model]);
    AState.counters["upgraded"] = figures.Upgraded;
    AState.counters["bytes_per_idle_connection"] = figures.Resident;
    AState.counters["bytes_per_idle_connection_at_2s"] = figures.ResidentSoon;
    // What the heap holds for them (malloc's bytes in use), apart from pages the process touched once.
    AState.counters["heap_bytes_per_idle_connection"] = figures.Heap;
}

} // namespace

// A burst of large messages, then quiet: what the server's process holds 15 s after it. 16 connections
// each echo one message of 16 KiB, 256 KiB, 1 MiB, 4 MiB and 16 MiB in turn, then stay idle.
// Model 0: thread per connection, 2: completion port (as the idle rows); each in a process of its own.
struct TBurstFigures {
    double Before = 0, Peak = 0, After = 0;
    int Echoed = 0;
};

TBurstFigures MeasureBurst(int AModel) {
    TBurstFigures result;
    TOurEchoServer server(false, false, AModel >= 2, AModel == 3);
    {
        TPythonSwarm warm(server.Port(), 10);
        warm.Upgraded();
    }
    // The load's own frames are made first: what they hold is the client's, not the server's.
    static const size_t kBurstSizes[] = {16384, 262144, 1u << 20, 4u << 20, 16u << 20};
    std::vector<std::string> frames;
    for (size_t size : kBurstSizes)
        frames.push_back(MaskedFrame(size));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    result.Before = double(ResidentBytes());
    std::atomic<int> echoed{0};
    std::atomic<size_t> peak{0};
    std::mutex lock;
    std::vector<int> idle;
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t)
        clients.emplace_back([&] {
            const int fd = ConnectLoopback(server.Port());
            if (fd < 0 || !Upgrade(fd, "")) {
                if (fd >= 0) ::close(fd);
                return;
            }
            TMessageCounter counter;
            std::vector<uint8_t> buf(1 << 18);
            for (const std::string& frame : frames) {
                const uint64_t had = counter.Messages;
                // Sent from a thread of its own: a 16 MiB echo comes back while it is still being sent.
                std::thread sender([&] { SendAll(fd, frame.data(), frame.size()); });
                while (counter.Messages == had) {
                    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                    if (n <= 0) break;
                    counter.Feed(buf.data(), static_cast<size_t>(n));
                }
                sender.join();
                if (counter.Messages == had) break;
                ++echoed;
                size_t now = ResidentBytes(), seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
            }
            std::lock_guard<std::mutex> guard(lock);
            idle.push_back(fd);
        });
    for (auto& c : clients)
        c.join();
    // The connections stay, idle: what each holds after its largest message counts too.
    std::this_thread::sleep_for(std::chrono::seconds(15));
    result.After = double(ResidentBytes());
    for (int fd : idle)
        ::close(fd);
    result.Peak = double(peak.load());
    result.Echoed = echoed.load();
    return result;
}

void BM_MemoryAfterBurst(benchmark::State& AState) {
    StartLibraryOnce();
    const int model = static_cast<int>(AState.range(0));
    TBurstFigures figures;
    for (auto _ : AState) {
        if (const char* fd = std::getenv("JOV_BENCH_IDLE_FD")) {
            figures = MeasureBurst(model);
            const std::string line = std::to_string(figures.Before) + " " + std::to_string(figures.Peak) +
                                     " " + std::to_string(figures.After) + " " +
                                     std::to_string(figures.Echoed) + "\n";
            [[maybe_unused]] ssize_t w = ::write(std::atoi(fd), line.data(), line.size());
            continue;
        }
        const std::string line = RunInOwnProcess("^WSMemoryAfterBurst/" + std::to_string(model) + "/");
        std::sscanf(line.c_str(), "%lf %lf %lf %d", &figures.Before, &figures.Peak, &figures.After,
                    &figures.Echoed);
    }
    static const char* const kModels[] = {"ours", "beast", "iocp", "iocp1"};
    AState.SetLabel(kModels[model]);
    AState.counters["echoed"] = figures.Echoed;
    AState.counters["resident_before"] = figures.Before;
    AState.counters["resident_peak"] = figures.Peak;
    AState.counters["resident_15s_after"] = figures.After;
}

BENCHMARK(BM_Echo)->Name("WSEcho")->Apply(EchoArgs)->Iterations(1)->UseRealTime();
BENCHMARK(BM_EchoPaired)
    ->Name("WSEchoPaired")
    ->ArgsProduct({{3}, {0, 1, 2}, {1, 100, 1000}})
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_EchoLarge)
    ->Name("WSEchoLarge")
    ->ArgsProduct({{2, 3, 0, 1}, {1, 8}})
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_EchoAfterPause)
    ->Name("WSEchoAfterPause")
    ->ArgsProduct({{3, 1}, {2}, {1000}})
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_Handshake)->Name("WSHandshake")->DenseRange(0, 8)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OpenSSLVerify)->Name("WSHandshake/OpenSSL")->DenseRange(0, 1)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Broadcast)->Name("WSBroadcast")->ArgsProduct({{0, 1, 2}, {1000}})->Iterations(1)->UseRealTime();
BENCHMARK(BM_IdleCPU)->Name("WSIdleCPU")->Arg(1000)->Iterations(1)->UseRealTime();
BENCHMARK(BM_IdleMemory)->Name("WSIdleMemory")->DenseRange(0, 3)->Iterations(1)->UseRealTime();
BENCHMARK(BM_MemoryAfterBurst)->Name("WSMemoryAfterBurst")->Arg(0)->Arg(2)->Iterations(1)->UseRealTime();
