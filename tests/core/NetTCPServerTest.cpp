// The TCP server against real peers on loopback: python socket clients driven line by line, and curl.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "Threads.h"
#include "jovNetCustomTCPServer.h"
#include "jovNetExceptionCore.h"
#include "jovNetSchedulerOfThreadDefault.h"
#include "jovNetSchedulerOfThreadPool.h"

namespace jov {
namespace {

using testing::FreeTCPPort;
using testing::ProcessThreadCount;
using testing::TPythonPeer;
using testing::WaitUntil;

// Echoes each line; "quit" ends the connection from the server's side.
void LineEcho(TNetContext* AContext) {
    TNetIOHandler* io = AContext->Connection()->IOHandler();
    std::string line = io->ReadLn();
    if (line == "quit") {
        AContext->Connection()->Disconnect();
        return;
    }
    io->WriteLn(line);
}

// Echoes blocks sent as a 4-byte big-endian size and that many bytes.
void BlockEcho(TNetContext* AContext) {
    TNetIOHandler* io = AContext->Connection()->IOHandler();
    const int32_t size = io->ReadInt32();
    TNetBytes data;
    io->ReadBytes(data, size, false);
    io->Write(data);
}

// A server on 127.0.0.1 on a port of the system's choice; the port is read after the start.
TOwned<TNetCustomTCPServer> NewLoopbackServer() {
    TOwned<TNetCustomTCPServer> server(New<TNetCustomTCPServer>(nullptr));
    TNetSocketHandle* binding = server->Bindings()->Add();
    binding->IP = "127.0.0.1";
    binding->Port = 0;
    return server;
}

uint16_t PortOf(TNetCustomTCPServer* AServer) {
    return AServer->Bindings()->Items(0)->Port;
}

// A client peer on the server's loopback port.
std::unique_ptr<TPythonPeer> ClientOf(TNetCustomTCPServer* AServer, const std::string& AHost = "127.0.0.1") {
    return std::make_unique<TPythonPeer>(testing::kNetServerClientScript,
                                         std::vector<std::string>{AHost, std::to_string(PortOf(AServer))});
}

std::string Ask(TPythonPeer& APeer, const std::string& ACommand) {
    APeer.WriteLine(ACommand);
    return APeer.ReadLine();
}

// Counts of the events, and their order per connection.
struct TEventLog {
    std::mutex Lock;
    std::vector<std::string> Events;
    std::atomic<int> Connects{0};
    std::atomic<int> Disconnects{0};
    std::atomic<int> Exceptions{0};
    std::atomic<int> ListenExceptions{0};
    std::string LastListenException;

    void Add(const std::string& AEvent) {
        std::lock_guard<std::mutex> g(Lock);
        Events.push_back(AEvent);
    }
    void Wire(TNetCustomTCPServer* AServer) {
        AServer->OnConnect = [this](TNetContext*) { ++Connects; };
        AServer->OnDisconnect = [this](TNetContext*) { ++Disconnects; };
        AServer->OnException = [this](TNetContext*, const std::exception&) { ++Exceptions; };
        AServer->OnListenException = [this](TNetListenerThread*, const std::exception& E) {
            std::lock_guard<std::mutex> g(Lock);
            LastListenException = E.what();
            ++ListenExceptions;
        };
    }
};

// ---- schedulers ----

enum class TSchedulerKind { PerConnection, Pool };

class NetTCPServerThreadScheduler : public ::testing::TestWithParam<TSchedulerKind> {};

TEST_P(NetTCPServerThreadScheduler, EchoesOnConcurrentConnectionsAndEndsEveryThread) {
    auto server = NewLoopbackServer();
    TOwned<TNetSchedulerOfThread> scheduler;
    if (GetParam() == TSchedulerKind::Pool) {
        auto* pool = New<TNetSchedulerOfThreadPool>(nullptr);
        pool->PoolSize = 2;
        scheduler.reset(pool);
    } else {
        scheduler.reset(New<TNetSchedulerOfThreadDefault>(nullptr));
    }
    server->SetScheduler(scheduler.get());
    TEventLog log;
    log.Wire(server.get());
    server->OnExecute = LineEcho;
    server->SetActive(true);
    auto peer = ClientOf(server.get());
    EXPECT_EQ(Ask(*peer, "open 6"), "opened 6");
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(Ask(*peer, "echoall r" + std::to_string(round)), "echoed 6");
    // Connections ended by the server itself; under the pool their threads park for the next ones.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Ask(*peer, "echo " + std::to_string(i) + " quit"), "eof");
    EXPECT_TRUE(WaitUntil([&] { return log.Disconnects.load() == 3; }));
    EXPECT_EQ(Ask(*peer, "open 2"), "opened 8");
    EXPECT_EQ(Ask(*peer, "echo 7 again"), "line again");
    server->SetActive(false);
    EXPECT_EQ(log.Connects.load(), 8);
    EXPECT_EQ(log.Disconnects.load(), 8);
    EXPECT_EQ(server->Contexts()->Count(), 0);
    // Every connection thread is gone once the stop has returned, parked pool threads included.
    EXPECT_EQ(scheduler->LiveThreadCount(), 0);
    EXPECT_EQ(Ask(*peer, "eofall"), "eof 8");
}

INSTANTIATE_TEST_SUITE_P(NetTCPServer, NetTCPServerThreadScheduler,
                         ::testing::Values(TSchedulerKind::PerConnection, TSchedulerKind::Pool));

// ---- limits ----

TEST(NetTCPServerThread, MaxConnectionsClosesTheExtraClientAtOnce) {
    auto server = NewLoopbackServer();
    server->MaxConnections = 1;
    TEventLog log;
    log.Wire(server.get());
    server->OnExecute = LineEcho;
    server->SetActive(true);
    auto peer = ClientOf(server.get());
    // Both connect at once: the second must be refused even before the first one's thread runs.
    EXPECT_EQ(Ask(*peer, "open 2"), "opened 2");
    EXPECT_EQ(Ask(*peer, "read 1"), "eof");
    EXPECT_EQ(Ask(*peer, "echo 0 first"), "line first");
    EXPECT_EQ(log.Connects.load(), 1);
    // Once the first has gone, a new one is served.
    EXPECT_EQ(Ask(*peer, "close 0"), "closed");
    ASSERT_TRUE(WaitUntil([&] { return log.Disconnects.load() == 1; }));
    EXPECT_EQ(Ask(*peer, "open 1"), "opened 3");
    EXPECT_EQ(Ask(*peer, "echo 2 third"), "line third");
    server->SetActive(false);
    EXPECT_EQ(log.ListenExceptions.load(), 0);
}

TEST(NetTCPServerThread, MaxThreadsKeepsFurtherClientsInTheBacklog) {
    auto server = NewLoopbackServer();
    TOwned<TNetSchedulerOfThreadDefault> scheduler(New<TNetSchedulerOfThreadDefault>(nullptr));
    scheduler->MaxThreads = 1;
    server->SetScheduler(scheduler.get());
    TEventLog log;
    log.Wire(server.get());
    server->OnExecute = LineEcho;
    server->SetActive(true);
    auto peer = ClientOf(server.get());
    EXPECT_EQ(Ask(*peer, "open 3"), "opened 3");
    // MaxThreads 1 lets two connections run (the listener holds a yarn before each accept).
    EXPECT_EQ(Ask(*peer, "echo 0 a"), "line a");
    EXPECT_EQ(Ask(*peer, "echo 1 b"), "line b");
    ASSERT_TRUE(WaitUntil([&] { return log.ListenExceptions.load() > 0; }));
    {
        std::lock_guard<std::mutex> g(log.Lock);
        EXPECT_EQ(log.LastListenException, "The maximum number of threads for this scheduler is exceeded.");
    }
    EXPECT_EQ(log.Connects.load(), 2);
    // The refused passes pause instead of spinning: a few per tenth of a second at most.
    const int before = log.ListenExceptions.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(log.ListenExceptions.load() - before, 30);
    // When a connection ends the third one, waiting in the backlog, is served.
    EXPECT_EQ(Ask(*peer, "echo 0 quit"), "eof");
    EXPECT_EQ(Ask(*peer, "echo 2 c"), "line c");
    server->SetActive(false);
    EXPECT_EQ(scheduler->LiveThreadCount(), 0);
}

// ---- events ----

struct TOrderCase {
    const char* Name;
    bool RaiseInConnect;
    std::vector<std::string> Expected;
};

class NetTCPServerThreadEventOrder : public ::testing::TestWithParam<TOrderCase> {};

TEST_P(NetTCPServerThreadEventOrder, DisconnectComesBeforeTheException) {
    const TOrderCase& c = GetParam();
    auto server = NewLoopbackServer();
    TEventLog log;
    server->OnContextCreated = [&](TNetContext*) { log.Add("created"); };
    server->OnConnect = [&](TNetContext*) {
        log.Add("connect");
        if (c.RaiseInConnect) throw ENetException("connect failed");
    };
    server->OnExecute = [&](TNetContext* AContext) {
        log.Add("execute");
        AContext->Connection()->IOHandler()->ReadLn();
        throw ENetException("execute failed");
    };
    server->OnDisconnect = [&](TNetContext*) { log.Add("disconnect"); };
    server->OnException = [&](TNetContext*, const std::exception& E) {
        log.Add(std::string("exception ") + E.what());
        ++log.Exceptions;
    };
    server->SetActive(true);
    auto peer = ClientOf(server.get());
    EXPECT_EQ(Ask(*peer, "open 1"), "opened 1");
    EXPECT_EQ(Ask(*peer, "echo 0 x"), "eof");
    ASSERT_TRUE(WaitUntil([&] { return log.Exceptions.load() == 1; }));
    server->SetActive(false);
    std::lock_guard<std::mutex> g(log.Lock);
    EXPECT_EQ(log.Events, c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    NetTCPServer, NetTCPServerThreadEventOrder,
    ::testing::Values(
        TOrderCase{"RaiseInExecute",
                   false,
                   {"created", "connect", "execute", "disconnect", "exception execute failed"}},
        TOrderCase{"RaiseInConnect", true, {"created", "connect", "disconnect", "exception connect failed"}}),
    [](const ::testing::TestParamInfo<TOrderCase>& I) { return std::string(I.param.Name); });

// ---- stopping ----

TEST(NetTCPServerConcurrency, StopWithManyReadingClientsEndsInTimeAndLeavesNoThread) {
    const int threadsBefore = ProcessThreadCount();
    auto server = NewLoopbackServer();
    server->ListenQueue = 256;
    TEventLog log;
    log.Wire(server.get());
    server->OnExecute = LineEcho;
    server->SetActive(true);
    auto peer = ClientOf(server.get());
    EXPECT_EQ(Ask(*peer, "open 200"), "opened 200");
    // Every connection has run a step and its thread now blocks in a read.
    EXPECT_EQ(Ask(*peer, "echoall hello"), "echoed 200");
    ASSERT_EQ(log.Connects.load(), 200);
    const auto started = std::chrono::steady_clock::now();
    server->SetActive(false);
    const auto took = std::chrono::steady_clock::now() - started;
    // A bound against a hang, far above what a stop needs.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(log.Disconnects.load(), 200);
    EXPECT_EQ(server->Contexts()->Count(), 0);
    EXPECT_EQ(Ask(*peer, "eofall"), "eof 200");
    // Freed right after the stop: nothing may still run on it.
    server.reset();
    // A thread that freed itself may still be leaving the system for a moment.
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() == threadsBefore; }, 5000))
        << ProcessThreadCount() << " threads, " << threadsBefore << " before";
}

TEST(NetTCPServerThread, RestartsOnTheSamePortAtOnce) {
    auto server = NewLoopbackServer();
    server->OnExecute = LineEcho;
    server->SetActive(true);
    const uint16_t port = PortOf(server.get());
    {
        auto peer = ClientOf(server.get());
        EXPECT_EQ(Ask(*peer, "open 1"), "opened 1");
        EXPECT_EQ(Ask(*peer, "echo 0 one"), "line one");
        // The server's side closes first, so its end of the connection lingers in TIME_WAIT.
        server->SetActive(false);
        EXPECT_EQ(Ask(*peer, "read 0"), "eof");
    }
    server->SetActive(true);
    EXPECT_EQ(PortOf(server.get()), port);
    auto peer = ClientOf(server.get());
    EXPECT_EQ(Ask(*peer, "open 1"), "opened 1");
    EXPECT_EQ(Ask(*peer, "echo 0 two"), "line two");
    server->SetActive(false);
}

TEST(NetTCPServerThread, TwoServersOnOneMainThreadStopWhileThreadsSynchronize) {
    ASSERT_TRUE(TThread::IsMainThread());
    auto first = NewLoopbackServer();
    auto second = NewLoopbackServer();
    std::atomic<int> onMain{0};
    for (TNetCustomTCPServer* s : {first.get(), second.get()}) {
        s->OnExecute = LineEcho;
        // Waits for the main thread, which is inside the stop: the stop must keep running the queue.
        s->OnDisconnect = [&](TNetContext*) {
            TThread::Synchronize([&] {
                if (TThread::IsMainThread()) ++onMain;
            });
        };
        s->SetActive(true);
    }
    auto peerA = ClientOf(first.get());
    auto peerB = ClientOf(second.get());
    EXPECT_EQ(Ask(*peerA, "open 3"), "opened 3");
    EXPECT_EQ(Ask(*peerB, "open 3"), "opened 3");
    EXPECT_EQ(Ask(*peerA, "echoall a"), "echoed 3");
    EXPECT_EQ(Ask(*peerB, "echoall b"), "echoed 3");
    first->SetActive(false);
    EXPECT_EQ(onMain.load(), 3);
    // The second one still serves while the first is stopped.
    EXPECT_EQ(Ask(*peerB, "echo 0 still"), "line still");
    second->SetActive(false);
    EXPECT_EQ(onMain.load(), 6);
}

TEST(NetTCPServerThread, EchoesBlocksOfSeveralMebibytes) {
    auto server = NewLoopbackServer();
    TEventLog log;
    log.Wire(server.get());
    server->OnExecute = BlockEcho;
    server->SetActive(true);
    auto peer = ClientOf(server.get());
    EXPECT_EQ(Ask(*peer, "open 2"), "opened 2");
    EXPECT_EQ(Ask(*peer, "big 0 8388608"), "big ok");
    EXPECT_EQ(Ask(*peer, "big 1 3000001"), "big ok");
    EXPECT_EQ(Ask(*peer, "big 0 1"), "big ok");
    server->SetActive(false);
    EXPECT_EQ(log.Disconnects.load(), 2);
}

// ---- activation ----

TEST(NetTCPServerThread, DefaultBindingsListenOnIPv4AndIPv6ForCurl) {
    auto server = TOwned<TNetCustomTCPServer>(New<TNetCustomTCPServer>(nullptr));
    const uint16_t port = FreeTCPPort();
    server->SetDefaultPort(port);
    std::vector<std::string> listenerNames;
    std::mutex lock;
    server->OnBeforeListenerRun = [&](TNetThread* AThread) {
        std::lock_guard<std::mutex> g(lock);
        listenerNames.push_back(AThread->Name());
    };
    // An HTTP-like exchange: the request head up to its empty line, then a short reply and the end.
    server->OnExecute = [](TNetContext* AContext) {
        TNetIOHandler* io = AContext->Connection()->IOHandler();
        while (!io->ReadLn().empty()) {
        }
        io->Write(std::string("HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"));
        AContext->Connection()->Disconnect();
    };
    server->SetActive(true);
    EXPECT_TRUE(server->ImplicitScheduler());
    EXPECT_TRUE(server->ImplicitIOHandler());
    ASSERT_EQ(server->Bindings()->Count(), 2);
    EXPECT_EQ(server->Bindings()->Items(1)->IPVersion(), Net_IPv6);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(lock);
        return listenerNames.size() == 2;
    }));
    {
        std::lock_guard<std::mutex> g(lock);
        std::sort(listenerNames.begin(), listenerNames.end());
        EXPECT_EQ(listenerNames, (std::vector<std::string>{"NetCustomTCPServer Listener #1",
                                                           "NetCustomTCPServer Listener #2"}));
    }
    for (const std::string host : {"127.0.0.1", "[::1]"}) {
        const std::string cmd = "curl -s -g --max-time 10 http://" + host + ":" + std::to_string(port) +
                                "/ > /tmp/jov_srv_curl_" + std::to_string(getpid()) + ".txt";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << host;
        FILE* f = fopen(("/tmp/jov_srv_curl_" + std::to_string(getpid()) + ".txt").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[64] = {};
        const size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        EXPECT_EQ(std::string(buf, n), "hello") << host;
    }
    std::remove(("/tmp/jov_srv_curl_" + std::to_string(getpid()) + ".txt").c_str());
    server->SetActive(false);
    // The implicit scheduler goes with each stop; the implicit IOHandler stays.
    EXPECT_EQ(server->Scheduler(), nullptr);
    EXPECT_TRUE(server->ImplicitIOHandler());
    EXPECT_EQ(server->ListenerThreads()->Count(), 0);
}

TEST(NetTCPServerThread, FailedSecondBindLeavesTheServerStoppedAndTheFirstPortFree) {
    // A listener of python's own holds the second binding's port.
    TPythonPeer holder("import socket,sys\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen()\n"
                       "print(s.getsockname()[1])\nsys.stdin.readline()\n");
    const uint16_t taken = static_cast<uint16_t>(holder.ReadPort());
    auto server = TOwned<TNetCustomTCPServer>(New<TNetCustomTCPServer>(nullptr));
    TNetSocketHandle* first = server->Bindings()->Add();
    first->IP = "127.0.0.1";
    first->Port = FreeTCPPort();
    TNetSocketHandle* second = server->Bindings()->Add();
    second->IP = "127.0.0.1";
    second->Port = taken;
    EXPECT_THROW(server->SetActive(true), ENetCouldNotBindSocket);
    EXPECT_FALSE(server->Active());
    EXPECT_FALSE(first->HandleAllocated());
    EXPECT_FALSE(second->HandleAllocated());
    EXPECT_EQ(server->ListenerThreads()->Count(), 0);
    // The first port is free again: a server of its own starts on it.
    server->Bindings()->Delete(1);
    server->OnExecute = LineEcho;
    server->SetActive(true);
    auto peer = ClientOf(server.get());
    EXPECT_EQ(Ask(*peer, "open 1"), "opened 1");
    EXPECT_EQ(Ask(*peer, "echo 0 ok"), "line ok");
    server->SetActive(false);
}

TEST(NetTCPServerThread, SchedulerCannotChangeWhileActive) {
    auto server = NewLoopbackServer();
    server->SetActive(true);
    TOwned<TNetSchedulerOfThreadDefault> other(New<TNetSchedulerOfThreadDefault>(nullptr));
    try {
        server->SetScheduler(other.get());
        FAIL() << "no exception";
    } catch (const ENetException& E) {
        EXPECT_STREQ(E.what(), "Cannot change the scheduler while the server is Active.");
    }
    server->SetActive(false);
    server->SetScheduler(other.get());
    EXPECT_EQ(server->Scheduler(), other.get());
    // Freeing the scheduler clears the link.
    other.reset();
    EXPECT_EQ(server->Scheduler(), nullptr);
}

} // namespace
} // namespace jov
