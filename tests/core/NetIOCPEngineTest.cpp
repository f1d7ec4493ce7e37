// The completion-port model of the TCP server over loopback, on both port back-ends: a pump handler that
// echoes, connections pinned to their work-operation thread, peers that close or fail, handlers that
// raise, large transfers through one connection, and a stop that leaves no thread behind.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IOCompletionPort.h"
#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "NetTLSTestSupport.h"
#include "jovNetCustomTCPServer.h"
#include "jovNetSchedulerOfThreadDefault.h"
#include "jovNetStack.h"
#include "jovNet_IOHandler_IOCP.h"
#include "jovNet_IOHandler_IOCP_OpenSSL.h"

namespace jov {
namespace {

using testing::ProcessThreadCount;
using testing::WaitUntil;

// A blocking loopback client whose reads time out after 20 s.
class TClient {
public:
    explicit TClient(uint16_t APort) {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(APort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
        int one = 1;
        ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{20, 0};
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~TClient() { Close(); }
    void Close() {
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
    }
    void Send(const std::string& AText) {
        size_t done = 0;
        while (done < AText.size()) {
            ssize_t n = ::send(FFd, AText.data() + done, AText.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    std::string Read(size_t ACount) {
        std::string out;
        char buf[65536];
        while (out.size() < ACount) {
            ssize_t n = ::recv(FFd, buf, std::min(sizeof buf, ACount - out.size()), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // True when the server closed (EOF) within the receive time-out.
    bool ClosedByServer() {
        char c;
        return ::recv(FFd, &c, 1, 0) == 0;
    }
    int Fd() const { return FFd; }
    void SetReadTimeout(int ASeconds) {
        timeval tv{ASeconds, 0};
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

private:
    int FFd = -1;
};

struct TBackendCase {
    const char* Name;
    win::TCompletionPortBackend Backend;
};

class IOCPEngineTest : public ::testing::TestWithParam<TBackendCase> {
protected:
    void SetUp() override { win::SetCompletionPortBackend(GetParam().Backend); }
    void TearDown() override {
        if (Server) Server->SetActive(false);
        Server.reset();
        win::SetCompletionPortBackend(win::TCompletionPortBackend::Auto);
    }

    // A server of the model; AHandler is its per-connection pass.
    void Start(std::function<void(TNetContext*)> AHandler, int32_t AWorkOpThreads = 0,
               int32_t AIOCPThreads = 2) {
        Server.reset(New<TNetCustomTCPServer>(nullptr));
        TNetSocketHandle* binding = Server->Bindings()->Add();
        binding->IP = "127.0.0.1";
        binding->Port = 0;
        Scheduler = New<TjovNetSchedulerOfIOCP>(Server.get());
        Server->SetScheduler(Scheduler);
        Handler = New<TjovNetServerIOHandlerIOCP>(Server.get());
        Handler->IOCPThreads = AIOCPThreads;
        Handler->WorkOpThreads = AWorkOpThreads;
        Handler->TimeOut = 200;
        Server->SetIOHandler(Handler);
        Server->OnExecute = std::move(AHandler);
        Server->OnDisconnect = [this](TNetContext*) { ++Disconnects; };
        Server->OnException = [this](TNetContext*, const std::exception&) { ++Exceptions; };
        Server->SetActive(true);
        Port = Server->Bindings()->Items(0)->Port;
    }

    TOwned<TNetCustomTCPServer> Server;
    TjovNetSchedulerOfIOCP* Scheduler = nullptr;
    TjovNetServerIOHandlerIOCP* Handler = nullptr;
    uint16_t Port = 0;
    std::atomic<int> Disconnects{0};
    std::atomic<int> Exceptions{0};
};

// A pass's input: what is buffered, taken; with nothing buffered a read is posted and false returned (the
// pass ends and runs again when data came).
bool TakeInput(TNetContext* AContext, TNetBytes& VBytes) {
    TNetIOHandler* io = AContext->Connection()->IOHandler();
    if (io->InputBuffer()->Size() == 0) {
        io->CheckForDataOnSource(0);
        return false;
    }
    io->InputBuffer()->ExtractToBytes(VBytes);
    return true;
}

// The pump: what is buffered goes back.
void EchoPass(TNetContext* AContext) {
    TNetBytes bytes;
    if (TakeInput(AContext, bytes)) AContext->Connection()->IOHandler()->Write(bytes);
}

TEST(IOCPEngineSettingsTest, ThreadCountsAndTimeOutReadWithDefaultsAndLimits) {
    struct {
        int32_t Set;
        int32_t IOCP;
        int32_t WorkOp;
    } cases[] = {{0, 8, 32}, {100, 64, 64}, {-5, 1, 1}, {3, 3, 3}, {64, 64, 64}};
    for (const auto& c : cases) {
        TOwned<TjovNet_IOCP_Engine> engine(New<TjovNet_IOCP_Engine>(nullptr));
        engine->SetIOCPThreads(c.Set);
        engine->SetWorkOpThreads(c.Set);
        EXPECT_EQ(engine->IOCPThreads(), c.IOCP) << c.Set;
        EXPECT_EQ(engine->WorkOpThreads(), c.WorkOp) << c.Set;
        EXPECT_EQ(engine->TimeOut(), 10000);
    }
}

// Counts left at their defaults start one thread of each kind per core the starting thread may use (at
// most the defaults); counts set to anything else start as set, whatever the cores.
TEST(IOCPEngineSettingsTest, DefaultThreadCountsFollowTheUsableCores) {
    const int32_t all = TjovNet_IOCP_Engine::UsableCores();
    struct {
        int32_t Cores; // the starting thread's mask: its first Cores cores
        int32_t SetIOCP, SetWorkOp;
        int32_t IOCP, WorkOp;
    } cases[] = {{1, 0, 0, 1, 1},      {1, 8, 32, 1, 1}, {1, 3, 5, 3, 5},
                 {1, 8, 5, 1, 5},      {2, 0, 0, 2, 2},  {all, 0, 0, std::min(all, 8), std::min(all, 32)},
                 {all, 40, 40, 40, 40}};
    for (const auto& c : cases) {
        if (c.Cores > all) continue;
        int32_t started = -1, workOps = -1, seen = -1;
        std::thread starter([&] {
            cpu_set_t mine, set;
            CPU_ZERO(&set);
            ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
            for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < c.Cores; ++cpu)
                if (CPU_ISSET(cpu, &mine)) {
                    CPU_SET(cpu, &set);
                    ++taken;
                }
            ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
            seen = TjovNet_IOCP_Engine::UsableCores();
            TOwned<TjovNet_IOCP_Engine> engine(New<TjovNet_IOCP_Engine>(nullptr));
            engine->SetIOCPThreads(c.SetIOCP);
            engine->SetWorkOpThreads(c.SetWorkOp);
            engine->Initialize();
            started = engine->IOCPThreadCount();
            workOps = engine->WorkOp_ThreadList()->Threads();
            // The settings read as before: only what starts follows the cores.
            EXPECT_EQ(engine->IOCPThreads(), c.SetIOCP == 0 ? 8 : c.SetIOCP);
            EXPECT_EQ(engine->WorkOpThreads(), c.SetWorkOp == 0 ? 32 : c.SetWorkOp);
            engine->Finalize();
        });
        starter.join();
        EXPECT_EQ(seen, c.Cores);
        EXPECT_EQ(started, c.IOCP) << c.Cores << " cores, " << c.SetIOCP;
        EXPECT_EQ(workOps, c.WorkOp) << c.Cores << " cores, " << c.SetWorkOp;
    }
}

// A port made and closed on this thread leaves this thread's later blocking calls alone. The kernel's
// clean-up of a closed ring interrupts every thread it counts among the ring's users; a receive with a
// time-out is not restarted and failed with EINTR (the next echo test's client then read nothing).
TEST(IOCPEngineSettingsTest, PortClosedOnThisThreadDoesNotInterruptItsBlockingCalls) {
    win::SetCompletionPortBackend(win::TCompletionPortBackend::IoUring);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    timeval tv{0, 300000};
    ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    bool uring = true;
    for (int round = 0; round < 5 && uring; ++round) {
        win::HANDLE port = win::CreateIoCompletionPort(win::INVALID_HANDLE_VALUE, nullptr, 0, 1);
        ASSERT_NE(port, nullptr);
        uring = win::CompletionPortBackendOf(port) == win::TCompletionPortBackend::IoUring;
        ASSERT_TRUE(win::CloseHandle(port));
        if (!uring) break;
        char c;
        errno = 0;
        const ssize_t n = ::recv(fds[0], &c, 1, 0);
        const int error = errno;
        EXPECT_EQ(n, -1) << "round " << round;
        EXPECT_EQ(error, EAGAIN) << "round " << round << ": " << std::strerror(error);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    win::SetCompletionPortBackend(win::TCompletionPortBackend::Auto);
    if (!uring) GTEST_SKIP() << "io_uring not available";
}

// Listener threads of several bindings may ask for the engine at once: all get the same one, and no
// second engine (a port and threads nobody stops) is left behind.
TEST(IOCPEngineSettingsTest, ConcurrentThreadsGetOneEngine) {
    const int before = ProcessThreadCount();
    for (int round = 0; round < 10; ++round) {
        TOwned<TjovNetServerIOHandlerIOCP> handler(New<TjovNetServerIOHandlerIOCP>(nullptr));
        handler->IOCPThreads = 2;
        handler->WorkOpThreads = 1;
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<TjovNet_IOCP_Engine*> got(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                while (!go.load())
                    std::this_thread::yield();
                got[i] = handler->IOCPEngine();
            });
        while (ready.load() < kThreads)
            std::this_thread::yield();
        go = true;
        for (auto& t : threads)
            t.join();
        ASSERT_TRUE(handler->HasEngine());
        for (int i = 0; i < kThreads; ++i)
            EXPECT_EQ(got[i], got[0]) << "round " << round << ", thread " << i;
        handler->Shutdown();
        EXPECT_FALSE(handler->HasEngine());
    }
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() <= before; }));
}

TEST(IOCPEngineSettingsTest, ServerHandlerTakesOnlyTheCompletionPortScheduler) {
    TOwned<TjovNetServerIOHandlerIOCP> handler(New<TjovNetServerIOHandlerIOCP>(nullptr));
    TOwned<TNetScheduler> other(New<TNetSchedulerOfThreadDefault>(nullptr));
    try {
        handler->SetScheduler(other.get());
        FAIL() << "accepted a thread scheduler";
    } catch (const ENetException& E) {
        EXPECT_EQ(E.Message(), "Scheduler not a IOCP scheduler");
    }
    TOwned<TjovNetSchedulerOfIOCP> iocp(New<TjovNetSchedulerOfIOCP>(nullptr));
    handler->SetScheduler(iocp.get());
    handler->SetScheduler(nullptr);
}

// A write of 40000 bytes from an offset: the copy holds exactly the bytes given, sent in 16 KiB chunks.
TEST(IOCPEngineSettingsTest, WriteBufferCopiesFromItsOffsetAndSendsInChunks) {
    // The unit sends through the socket binding, which the stack loads: held for the test, which may run
    // alone in its process before anything else has used a socket.
    TNetStack::IncUsage();
    struct StackUser {
        ~StackUser() { TNetStack::DecUsage(); }
    } stackUser;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TNetBytes source(40010);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i * 7 + 3);
    TjovNetWorkOpUnitWriteBuffer unit(source, 10, 40000, true);
    ASSERT_EQ(unit.WriteBuffer().size(), 40000u);
    EXPECT_TRUE(std::equal(unit.WriteBuffer().begin(), unit.WriteBuffer().end(), source.begin() + 10));
    unit.SocketHandle = fds[0];
    std::vector<int32_t> chunks;
    unit.OnChunkSent = [&](int32_t N) { chunks.push_back(N); };
    std::string received;
    std::thread reader([&] {
        char buf[4096];
        while (received.size() < 40000) {
            ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
        }
    });
    unit.Start();
    reader.join();
    EXPECT_TRUE(unit.Completed());
    EXPECT_EQ(chunks, (std::vector<int32_t>{16384, 16384, 7232}));
    EXPECT_EQ(unit.BytesWrite, 40000);
    ASSERT_EQ(received.size(), 40000u);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), source.begin() + 10,
                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_P(IOCPEngineTest, EchoesThroughThePumpAndEndsOnThePeersClose) {
    Start(EchoPass);
    {
        TClient c(Port);
        for (int i = 0; i < 50; ++i) {
            const std::string m = "message " + std::to_string(i);
            c.Send(m);
            EXPECT_EQ(c.Read(m.size()), m);
        }
    }
    // The zero-byte completion ends the connection: its disconnect runs and nothing stays parked.
    EXPECT_TRUE(WaitUntil([&] { return Disconnects.load() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return Server->Contexts()->Count() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return Scheduler->ActiveYarns()->Count() <= 1; }));
    EXPECT_TRUE(WaitUntil([&] { return Handler->IOCPEngine()->PendingReadCount() == 0; }));
}

// Every pass of a connection runs on one thread, even with 32 of them; several connections spread out.
TEST_P(IOCPEngineTest, ConnectionIsPinnedToOneWorkThread) {
    std::mutex lock;
    std::map<TNetContext*, std::set<std::thread::id>> threads;
    Start([&](TNetContext* AContext) {
        {
            std::lock_guard<std::mutex> g(lock);
            threads[AContext].insert(std::this_thread::get_id());
        }
        EchoPass(AContext);
    });
    std::vector<std::unique_ptr<TClient>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::make_unique<TClient>(Port));
    for (int round = 0; round < 20; ++round)
        for (auto& c : clients) {
            c->Send("ping");
            ASSERT_EQ(c->Read(4), "ping");
        }
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(threads.size(), 8u);
    for (auto& [context, ids] : threads)
        EXPECT_EQ(ids.size(), 1u);
}

// Two connections on a single work thread take turns: neither blocks the other.
TEST_P(IOCPEngineTest, SharedWorkThreadServesTwoConnectionsInTurn) {
    Start(EchoPass, 1);
    TClient a(Port), b(Port);
    for (int i = 0; i < 100; ++i) {
        const std::string ma = "a" + std::to_string(i), mb = "b" + std::to_string(i);
        a.Send(ma);
        b.Send(mb);
        EXPECT_EQ(b.Read(mb.size()), mb);
        EXPECT_EQ(a.Read(ma.size()), ma);
    }
    EXPECT_EQ(Handler->IOCPEngine()->WorkOp_ThreadList()->RunningCount(), 1);
}

// With one work thread, that thread keeps the port's wait while completions come many at a time (there is
// no other thread to hand them to): 200 connections that all send at once, round after round, each get
// every echo back, in order, larger messages included, and the thread is still the port's holder.
TEST_P(IOCPEngineTest, SingleWorkThreadHoldsThePortThroughBatchesAndEchoesEveryConnection) {
    Start(EchoPass, 1, 1);
    std::vector<std::unique_ptr<TClient>> clients;
    for (int i = 0; i < 200; ++i)
        clients.push_back(std::make_unique<TClient>(Port));
    for (int round = 0; round < 10; ++round) {
        auto message = [&](size_t k) {
            // Every tenth connection sends 40 KiB (more than one shared buffer), the others a line.
            std::string m = "r" + std::to_string(round) + "c" + std::to_string(k) + ";";
            if (k % 10 == 0) m.resize(40000, static_cast<char>('a' + (k + round) % 26));
            return m;
        };
        for (size_t k = 0; k < clients.size(); ++k)
            clients[k]->Send(message(k));
        for (size_t k = 0; k < clients.size(); ++k) {
            const std::string m = message(k);
            ASSERT_EQ(clients[k]->Read(m.size()), m) << "round " << round << " connection " << k;
        }
    }
    TjovNet_IOCP_Engine* engine = Handler->IOCPEngine();
    EXPECT_EQ(engine->WorkOp_ThreadList()->RunningCount(), 1);
    EXPECT_TRUE(engine->PortHolderWanted());
    EXPECT_TRUE(engine->IsPortHolder(engine->WorkOp_ThreadList()->Items(0)));
}

// The work thread that holds the port's kernel wait between its runs may block in a pass: only its own
// connection waits; the completion-port threads take the wait over and the other thread's connections go on.
TEST_P(IOCPEngineTest, BlockedPassOnThePortHoldingThreadHoldsUpOnlyItsConnection) {
    std::atomic<bool> release{false};
    Start(
        [&](TNetContext* AContext) {
            TNetBytes bytes;
            if (!TakeInput(AContext, bytes)) return;
            TNetIOHandler* io = AContext->Connection()->IOHandler();
            const std::string text(bytes.begin(), bytes.end());
            if (text == "who") {
                // The index of this connection's thread, and "H" when that thread holds the port's wait
                // by now ("O" otherwise: the first thread to run out of work takes it, possibly later).
                TjovNet_IOCP_Engine* engine = Handler->IOCPEngine();
                TjovNet_IOCP_WorkOpThreads* list = engine->WorkOp_ThreadList();
                TNetBytes answer{'O', '?'};
                for (int32_t i = 0; i < list->Threads(); ++i)
                    if (list->Items(i)->NativeId() == std::this_thread::get_id())
                        answer = {uint8_t(engine->IsPortHolder(list->Items(i)) ? 'H' : 'O'),
                                  uint8_t('0' + i)};
                io->Write(answer);
                return;
            }
            if (text == "block") WaitUntil([&] { return release.load(); }, 10000);
            io->Write(bytes);
        },
        2);
    // Connections go to the threads at random: clients are added until one is on the holder's thread and
    // one on the other thread.
    std::vector<std::unique_ptr<TClient>> clients;
    std::vector<char> threadOf;
    char holderThread = 0;
    TClient* onHolder = nullptr;
    TClient* onOther = nullptr;
    for (int i = 0; i < 40 && (onHolder == nullptr || onOther == nullptr); ++i) {
        clients.push_back(std::make_unique<TClient>(Port));
        clients.back()->Send("who");
        const std::string who = clients.back()->Read(2);
        ASSERT_EQ(who.size(), 2u);
        ASSERT_NE(who[1], '?');
        threadOf.push_back(who[1]);
        if (who[0] == 'H') holderThread = who[1];
        onHolder = onOther = nullptr;
        for (size_t k = 0; holderThread != 0 && k < clients.size(); ++k)
            (threadOf[k] == holderThread ? onHolder : onOther) = clients[k].get();
    }
    ASSERT_NE(onHolder, nullptr);
    ASSERT_NE(onOther, nullptr);
    onHolder->Send("block");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    onOther->SetReadTimeout(3);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        const std::string m = "ping " + std::to_string(i);
        onOther->Send(m);
        ASSERT_EQ(onOther->Read(m.size()), m) << i;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    release = true;
    EXPECT_EQ(onHolder->Read(5), "block");
    // And its thread takes the wait back: its connection echoes again.
    for (int i = 0; i < 20; ++i) {
        onHolder->Send("again");
        ASSERT_EQ(onHolder->Read(5), "again") << i;
    }
}

// 64 MiB through one connection, echoed whole and in order while the client still sends.
TEST_P(IOCPEngineTest, LargeTransferThroughOneConnectionArrivesWholeAndInOrder) {
    Start(EchoPass, 2);
    TClient c(Port);
    const size_t total = 64u << 20;
    std::string data(total, '\0');
    uint32_t x = 12345;
    for (auto& ch : data) {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>(x >> 24);
    }
    std::thread sender([&] { c.Send(data); });
    const std::string back = c.Read(total);
    sender.join();
    ASSERT_EQ(back.size(), total);
    EXPECT_TRUE(back == data);
}

// Two connections on one work thread. One peer sends 64 MiB and reads nothing until the end, so the echo
// fills its socket and the peer is held back; the other is echoed all the while, and the first gets every
// byte back in order once it reads. A send that waits for room on the work thread stalls both.
TEST_P(IOCPEngineTest, SharedWorkThreadKeepsEchoingWhileAPeerDoesNotRead) {
    Start(EchoPass, 1);
    TClient stalled(Port), lively(Port);
    stalled.Send("s");
    ASSERT_EQ(stalled.Read(1), "s");
    lively.Send("l");
    ASSERT_EQ(lively.Read(1), "l");
    const size_t total = 64u << 20;
    std::string data(total, '\0');
    uint32_t x = 777;
    for (auto& ch : data) {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>(x >> 24);
    }
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        size_t done = 0;
        while (done < total) {
            const ssize_t n = ::send(stalled.Fd(), data.data() + done,
                                     std::min<size_t>(1 << 16, total - done), MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
            sent.store(done);
        }
    });
    // Held back: the server's echo no longer fits and it stops reading this peer.
    size_t last = 0;
    for (int still = 0; still < 5 && sent.load() < total;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t now = sent.load();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    EXPECT_LT(sent.load(), total) << "the echo never filled the socket";
    lively.SetReadTimeout(5);
    for (int i = 0; i < 100; ++i) {
        const std::string m = "lively " + std::to_string(i);
        lively.Send(m);
        const std::string back = lively.Read(m.size());
        if (back != m) {
            ADD_FAILURE() << "no echo in round " << i << " while the other peer is held back";
            break;
        }
    }
    const std::string back = stalled.Read(total);
    sender.join();
    ASSERT_EQ(back.size(), total);
    EXPECT_TRUE(back == data);
}

// Octets written with a keeper are sent from where they lie: what the socket does not take waits at the
// port with the keeper, which is let go once the port sent it all, or once the connection ended without
// it (a peer that closes without reading). Two connections on one work thread, far more than the
// sockets hold.
TEST_P(IOCPEngineTest, KeptOctetsAreSentFromWhereTheyLieAndLetGoOnceSentOrClosed) {
    const size_t total = 64u << 20;
    std::string data[2];
    for (int k = 0; k < 2; ++k) {
        data[k].resize(total);
        uint32_t x = 4242u + static_cast<uint32_t>(k);
        for (auto& ch : data[k]) {
            x = x * 1103515245u + 12345u;
            ch = static_cast<char>(x >> 24);
        }
    }
    std::mutex lock;
    std::weak_ptr<const void> watched[2];
    std::atomic<int> written{0};
    Start(
        [&](TNetContext* AContext) {
            TNetBytes bytes;
            if (!TakeInput(AContext, bytes)) return;
            auto* io = dynamic_cast<TjovNet_IOHandler_IOCP*>(AContext->Connection()->IOHandler());
            ASSERT_NE(io, nullptr);
            const int which = bytes[0] == '1' ? 0 : 1;
            auto kept = std::make_shared<std::string>(data[which]);
            {
                std::lock_guard<std::mutex> guard(lock);
                watched[which] = kept;
            }
            const TNetBytes head{'H', static_cast<uint8_t>('1' + which)};
            io->WriteGatheredKept(head, reinterpret_cast<const uint8_t*>(kept->data()), kept->size(), kept);
            ++written;
        },
        1);
    // The server stops before what its passes use goes.
    struct TStop {
        std::function<void()> Run;
        ~TStop() { Run(); }
    } stop{[this] { Server->SetActive(false); }};
    auto expired = [&](int AWhich) {
        std::lock_guard<std::mutex> guard(lock);
        return watched[AWhich].expired();
    };
    TClient reader(Port), leaver(Port);
    reader.Send("1");
    leaver.Send("2");
    ASSERT_TRUE(WaitUntil([&] { return written.load() == 2; }, 30000));
    // Neither peer reads yet: most of the octets wait at the port, kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(expired(0));
    EXPECT_FALSE(expired(1));
    leaver.Close();
    EXPECT_TRUE(WaitUntil([&] { return expired(1); }, 30000)) << "kept after its connection ended";
    const std::string back = reader.Read(total + 2);
    ASSERT_EQ(back.size(), total + 2);
    EXPECT_EQ(back.substr(0, 2), "H1");
    EXPECT_TRUE(back.compare(2, total, data[0]) == 0);
    EXPECT_TRUE(WaitUntil([&] { return expired(0); }, 30000)) << "kept after everything was sent";
}

// A handler that raises ends its connection (reported), the unit goes, other connections go on.
TEST_P(IOCPEngineTest, ExceptionInTheHandlerEndsOnlyItsConnection) {
    Start([](TNetContext* AContext) {
        TNetIOHandler* io = AContext->Connection()->IOHandler();
        if (io->InputBuffer()->Size() > 0 && io->InputBuffer()->IndexOf(std::string("boom")) >= 0)
            throw ENetException("boom");
        EchoPass(AContext);
    });
    TClient bad(Port), good(Port);
    bad.Send("boom");
    EXPECT_TRUE(bad.ClosedByServer());
    EXPECT_TRUE(WaitUntil([&] { return Exceptions.load() == 1; }));
    good.Send("still here");
    EXPECT_EQ(good.Read(10), "still here");
}

// A read cancelled through the port (error 995) ends the connection gracefully, as a close does; asking
// for data again while a read is pending posts no second one.
TEST_P(IOCPEngineTest, FailedCompletionClosesTheConnectionGracefully) {
    std::atomic<int> fd{-1};
    Start([&](TNetContext* AContext) {
        auto* io = static_cast<TNetIOHandlerSocket*>(AContext->Connection()->IOHandler());
        fd = io->Binding()->Handle();
        EchoPass(AContext);
        // Asked again before anything came: still one read outstanding.
        io->CheckForDataOnSource(0);
        io->CheckForDataOnSource(0);
    });
    TClient c(Port);
    c.Send("x");
    ASSERT_EQ(c.Read(1), "x");
    ASSERT_TRUE(WaitUntil([&] { return fd.load() >= 0 && Handler->IOCPEngine()->PendingReadCount() == 1; }));
    ASSERT_TRUE(win::CancelIoEx(win::SocketHandle(fd.load()), nullptr));
    EXPECT_TRUE(c.ClosedByServer());
    EXPECT_TRUE(WaitUntil([&] { return Disconnects.load() == 1; }));
    EXPECT_EQ(Exceptions.load(), 0);
}

// A stop with idle connections ends them all, and no engine or work thread stays.
TEST_P(IOCPEngineTest, StopWithClientsConnectedLeavesNoThread) {
    const int before = ProcessThreadCount();
    Start(EchoPass, 4, 4);
    std::vector<std::unique_ptr<TClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<TClient>(Port));
        clients.back()->Send("hi");
        ASSERT_EQ(clients.back()->Read(2), "hi");
    }
    Server->SetActive(false);
    EXPECT_EQ(Disconnects.load(), 20);
    EXPECT_FALSE(Handler->HasEngine());
    for (auto& c : clients)
        EXPECT_TRUE(c->ClosedByServer());
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() <= before; }));
}

INSTANTIATE_TEST_SUITE_P(Backends, IOCPEngineTest,
                         ::testing::Values(TBackendCase{"io_uring", win::TCompletionPortBackend::IoUring},
                                           TBackendCase{"epoll", win::TCompletionPortBackend::Epoll}),
                         [](const auto& AInfo) {
                             return std::string(AInfo.param.Name == std::string("epoll") ? "Epoll"
                                                                                         : "IoUring");
                         });

// TLS clients (python asyncio) that send ASize random bytes each, all at once, while reading the echo
// back; one line per client: "OK <version>" or "BAD <version>".
const char* kTLSEchoScript = R"PY(
import sys, asyncio, ssl, os
port, ca, n, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
async def one():
    ctx = ssl.create_default_context(cafile=ca)
    r, w = await asyncio.open_connection("127.0.0.1", port, ssl=ctx, server_hostname="localhost")
    data = os.urandom(size)
    async def send():
        for at in range(0, size, 1 << 20):
            w.write(data[at:at + (1 << 20)])
            await w.drain()
    async def recv():
        back = bytearray()
        while len(back) < size:
            chunk = await r.read(1 << 20)
            if not chunk:
                break
            back += chunk
        return bytes(back)
    _, back = await asyncio.gather(send(), recv())
    version = w.get_extra_info("ssl_object").version()
    w.close()
    return back == data, version
async def main():
    for ok, version in await asyncio.wait_for(asyncio.gather(*[one() for _ in range(n)]), 300):
        print("OK" if ok else "BAD", version, flush=True)
asyncio.run(main())
)PY";

// The TLS transport of the model on a plain TCP server: TLS starts at connect (handshake driven by the
// completed reads), and each pass echoes the plaintext it finds.
class IOCPTLSEngineTest : public ::testing::TestWithParam<TBackendCase> {
protected:
    static void SetUpTestSuite() { Files = new testing::TTLSFiles(); }
    static void TearDownTestSuite() {
        delete Files;
        Files = nullptr;
    }
    void SetUp() override { win::SetCompletionPortBackend(GetParam().Backend); }
    void TearDown() override {
        if (Server) Server->SetActive(false);
        Server.reset();
        win::SetCompletionPortBackend(win::TCompletionPortBackend::Auto);
    }

    void Start(int32_t AWorkOpThreads) {
        Server.reset(New<TNetCustomTCPServer>(nullptr));
        TNetSocketHandle* binding = Server->Bindings()->Add();
        binding->IP = "127.0.0.1";
        binding->Port = 0;
        Server->SetScheduler(New<TjovNetSchedulerOfIOCP>(Server.get()));
        Handler = New<TjovNetServerIOHandlerIOCPOpenSSL>(Server.get());
        Handler->IOCPThreads = 2;
        Handler->WorkOpThreads = AWorkOpThreads;
        Handler->TimeOut = 200;
        Handler->SSLOptions()->CertFile = Files->File("server.pem");
        Handler->SSLOptions()->KeyFile = Files->File("server.key");
        Handler->SSLOptions()->Mode = sslmServer;
        Server->SetIOHandler(Handler);
        Server->OnConnect = [this](TNetContext* AContext) {
            auto* tls = dynamic_cast<TjovNet_IOHandler_IOCP_OpenSSL*>(AContext->Connection()->IOHandler());
            if (tls == nullptr) {
                ++WrongTransports;
                return;
            }
            tls->SetPassThrough(false);
        };
        Server->OnExecute = [this](TNetContext* AContext) {
            {
                std::lock_guard<std::mutex> g(Lock);
                Threads.insert(std::this_thread::get_id());
                Contexts.insert(AContext);
            }
            EchoPass(AContext);
        };
        Server->OnDisconnect = [this](TNetContext*) { ++Disconnects; };
        Server->SetActive(true);
        Port = Server->Bindings()->Items(0)->Port;
    }

    static inline testing::TTLSFiles* Files = nullptr;
    TOwned<TNetCustomTCPServer> Server;
    TjovNetServerIOHandlerIOCPOpenSSL* Handler = nullptr;
    uint16_t Port = 0;
    std::mutex Lock;
    std::set<std::thread::id> Threads;
    std::set<TNetContext*> Contexts;
    std::atomic<int> WrongTransports{0};
    std::atomic<int> Disconnects{0};
};

// Two TLS connections on one work-operation thread, 64 MiB each way through each while both still
// send: every byte comes back in order, and the engine's port is the back-end asked for.
TEST_P(IOCPTLSEngineTest, TwoConnectionsOnOneWorkThreadEcho64MiBEachWay) {
    Start(1);
    testing::TPythonPeer peer(kTLSEchoScript,
                              {std::to_string(Port), Files->File("ca.pem"), "2", std::to_string(64u << 20)});
    for (int i = 0; i < 2; ++i) {
        const std::string line = peer.ReadLine(300000);
        EXPECT_EQ(line.rfind("OK TLSv1.", 0), 0u) << line;
    }
    EXPECT_EQ(WrongTransports.load(), 0);
    ASSERT_TRUE(Handler->HasEngine());
    EXPECT_EQ(win::CompletionPortBackendOf(Handler->IOCPEngine()->CompletionPort()), GetParam().Backend);
    EXPECT_TRUE(WaitUntil([&] { return Disconnects.load() == 2; }));
    std::lock_guard<std::mutex> g(Lock);
    EXPECT_EQ(Contexts.size(), 2u);
    EXPECT_EQ(Threads.size(), 1u);
}

// A plain-text peer on the TLS port fails the handshake: its connection ends, nothing reaches the
// handler as data, and the next TLS client is served.
TEST_P(IOCPTLSEngineTest, FailedHandshakeEndsOnlyItsConnection) {
    Start(1);
    {
        TClient plain(Port);
        plain.Send(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n") + std::string(600, 'x'));
        // At most an alert, never a plaintext answer, then the close.
        const std::string answer = plain.Read(4096);
        EXPECT_EQ(answer.find("HTTP"), std::string::npos) << answer;
        if (!answer.empty()) {
            EXPECT_EQ(static_cast<uint8_t>(answer[0]), 0x15);
        }
        EXPECT_TRUE(plain.ClosedByServer());
    }
    EXPECT_TRUE(WaitUntil([&] { return Disconnects.load() == 1; }));
    testing::TPythonPeer peer(kTLSEchoScript, {std::to_string(Port), Files->File("ca.pem"), "1", "100000"});
    const std::string line = peer.ReadLine(60000);
    EXPECT_EQ(line.rfind("OK TLSv1.", 0), 0u) << line;
}

TEST(IOCPEngineSettingsTest, TLSServerHandlerTakesOnlyTheCompletionPortScheduler) {
    TOwned<TjovNetServerIOHandlerIOCPOpenSSL> handler(New<TjovNetServerIOHandlerIOCPOpenSSL>(nullptr));
    TOwned<TNetScheduler> other(New<TNetSchedulerOfThreadDefault>(nullptr));
    try {
        handler->SetScheduler(other.get());
        FAIL() << "accepted a thread scheduler";
    } catch (const ENetException& E) {
        EXPECT_EQ(E.Message(), "Scheduler not a IOCP scheduler");
    }
    TOwned<TjovNetSchedulerOfIOCP> iocp(New<TjovNetSchedulerOfIOCP>(nullptr));
    handler->SetScheduler(iocp.get());
    handler->SetScheduler(nullptr);
    // The engine is made on first need, with the handler's settings, and of the TLS kind.
    handler->IOCPThreads = 3;
    handler->WorkOpThreads = 5;
    handler->TimeOut = 700;
    TjovNet_IOCP_Engine* engine = handler->IOCPEngine();
    EXPECT_NE(dynamic_cast<TjovNet_IOCP_Engine_OpenSSL*>(engine), nullptr);
    EXPECT_EQ(engine->IOCPThreadCount(), 3);
    handler->Shutdown();
    EXPECT_FALSE(handler->HasEngine());
}

INSTANTIATE_TEST_SUITE_P(Backends, IOCPTLSEngineTest,
                         ::testing::Values(TBackendCase{"io_uring", win::TCompletionPortBackend::IoUring},
                                           TBackendCase{"epoll", win::TCompletionPortBackend::Epoll}),
                         [](const auto& AInfo) {
                             return std::string(AInfo.param.Name == std::string("epoll") ? "Epoll"
                                                                                         : "IoUring");
                         });

} // namespace
} // namespace jov
