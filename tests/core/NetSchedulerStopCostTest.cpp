// What a server's stop costs in its scheduler's list of active yarns and its list of contexts, with many
// connections open: each yarn and context is found again by an index, so the items looked at grow as n log n,
// not with the square of the connections (which made a stop of thousands of connections overrun its bound).
// Counted, not timed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "IOCompletionPort.h"
#include "NetServerTestSupport.h"
#include "jovNetCustomTCPServer.h"
#include "jovNetSchedulerOfThreadDefault.h"
#include "jovNetSchedulerOfThreadPool.h"
#include "jovNet_IOHandler_IOCP.h"
#include "jovNet_Scheduler_IOCP.h"

namespace jov {
namespace {

using testing::ProcessThreadCount;
using testing::WaitUntil;

enum class TModel { ThreadPerConnection, ThreadPool, CompletionPortUring, CompletionPortEpoll };

struct TStopCase {
    const char* Name;
    TModel Model;
    int Connections;
};

int ConnectLoopback(uint16_t APort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(APort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

bool RaiseOpenFileLimit(rlim_t AWanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur < AWanted) {
        limit.rlim_cur = std::min(AWanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur >= AWanted;
}

void PrintTo(const TStopCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Name << " with " << ACase.Connections << " connections";
}

class NetServerStopYarnCost : public ::testing::TestWithParam<TStopCase> {
protected:
    void TearDown() override { win::SetCompletionPortBackend(win::TCompletionPortBackend::Auto); }
};

TEST_P(NetServerStopYarnCost, StopWithManyConnectionsLooksEachYarnUpCheaply) {
    const TStopCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
    // The step bound is per connection, so a quarter of the connections shows the same thing; at full
    // size ThreadSanitizer's slowness runs the stop past the server's own time bound.
    const int n = c.Connections / 4;
#else
    const int n = c.Connections;
#endif
    if (!RaiseOpenFileLimit(static_cast<rlim_t>(2 * n + 500))) GTEST_SKIP() << "descriptor limit";
    const int threadsBefore = ProcessThreadCount();
    std::vector<int> clients;
    std::atomic<int> disconnects{0};
    {
        TOwned<TNetCustomTCPServer> server(New<TNetCustomTCPServer>(nullptr));
        TNetSocketHandle* binding = server->Bindings()->Add();
        binding->IP = "127.0.0.1";
        binding->Port = 0;
        server->ListenQueue = 1024;
        TNetScheduler* scheduler = nullptr;
        switch (c.Model) {
        case TModel::ThreadPerConnection:
            scheduler = New<TNetSchedulerOfThreadDefault>(server.get());
            break;
        case TModel::ThreadPool: {
            auto* pool = New<TNetSchedulerOfThreadPool>(server.get());
            pool->PoolSize = 16;
            scheduler = pool;
            break;
        }
        case TModel::CompletionPortUring:
        case TModel::CompletionPortEpoll: {
            win::SetCompletionPortBackend(c.Model == TModel::CompletionPortUring
                                              ? win::TCompletionPortBackend::IoUring
                                              : win::TCompletionPortBackend::Epoll);
            scheduler = New<TjovNetSchedulerOfIOCP>(server.get());
            auto* handler = New<TjovNetServerIOHandlerIOCP>(server.get());
            handler->IOCPThreads = 2;
            handler->WorkOpThreads = 4;
            server->SetIOHandler(handler);
            break;
        }
        }
        server->SetScheduler(scheduler);
        if (c.Model == TModel::CompletionPortUring || c.Model == TModel::CompletionPortEpoll) {
            // The pump: nothing is sent, so each pass posts a read and returns.
            server->OnExecute = [](TNetContext* AContext) {
                AContext->Connection()->IOHandler()->CheckForDataOnSource(0);
            };
        } else {
            // Each connection's thread blocks in a read until the stop wakes it.
            server->OnExecute = [](TNetContext* AContext) { AContext->Connection()->IOHandler()->ReadLn(); };
        }
        server->OnDisconnect = [&](TNetContext*) { ++disconnects; };
        server->SetActive(true);
        const uint16_t port = server->Bindings()->Items(0)->Port;
        for (int i = 0; i < n; ++i) {
            const int fd = ConnectLoopback(port);
            ASSERT_GE(fd, 0) << "connection " << i;
            clients.push_back(fd);
        }
        ASSERT_TRUE(WaitUntil([&] { return server->Contexts()->Count() == n; }, 120000))
            << server->Contexts()->Count();

        const uint64_t before = scheduler->ActiveYarnSteps();
        const uint64_t contextsBefore = server->ContextListSteps();
        server->SetActive(false);
        const uint64_t steps = scheduler->ActiveYarnSteps() - before;
        const uint64_t contextSteps = server->ContextListSteps() - contextsBefore;
        EXPECT_EQ(disconnects.load(), n);
        EXPECT_EQ(server->Contexts()->Count(), 0);
        EXPECT_TRUE(scheduler->ActiveYarns()->IsEmpty());
        // A binary search per yarn that leaves (and a few rounds of constant-time tests); one scan of the
        // list per yarn would be n * n / 2 already.
        const double perYarn = 4.0 * (std::log2(static_cast<double>(n)) + 2.0);
        EXPECT_LE(static_cast<double>(steps), perYarn * n)
            << steps << " items looked at for " << n << " yarns";
        EXPECT_LE(static_cast<double>(contextSteps), perYarn * n)
            << contextSteps << " contexts looked at for " << n << " connections";
    }
    for (int fd : clients)
        ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() <= threadsBefore; }, 20000))
        << ProcessThreadCount() << " threads, " << threadsBefore << " before";
}

INSTANTIATE_TEST_SUITE_P(
    Models, NetServerStopYarnCost,
    ::testing::Values(TStopCase{"ThreadPerConnection", TModel::ThreadPerConnection, 1000},
                      TStopCase{"ThreadPool", TModel::ThreadPool, 500},
                      TStopCase{"CompletionPortUring", TModel::CompletionPortUring, 3000},
                      TStopCase{"CompletionPortEpoll", TModel::CompletionPortEpoll, 3000}),
    [](const auto& info) { return std::string(info.param.Name); });

// The order of the active list is the order yarns were handed out, also after yarns in the middle left:
// the index that finds them must not disturb it (the termination rounds go from the last to the first).
TEST(NetSchedulerYarnIndex, ReleasesKeepTheOrderOfTheRest) {
    TOwned<TjovNetSchedulerOfIOCP> scheduler(New<TjovNetSchedulerOfIOCP>(nullptr));
    constexpr int kYarns = 5000;
    std::vector<TNetYarn*> yarns;
    for (int i = 0; i < kYarns; ++i)
        yarns.push_back(scheduler->AcquireYarn());
    // Every third one leaves, in an order of its own.
    std::vector<TNetYarn*> kept;
    for (int i = 0; i < kYarns; ++i)
        if (i % 3 != 1) kept.push_back(yarns[i]);
    for (int i = kYarns - 1; i >= 0; i -= 2)
        if (i % 3 == 1) scheduler->TerminateYarn(yarns[i]);
    for (int i = 0; i < kYarns; i += 2)
        if (i % 3 == 1) scheduler->TerminateYarn(yarns[i]);
    {
        TList* list = scheduler->ActiveYarns()->LockList();
        std::vector<TNetYarn*> order;
        for (void* item : *list)
            order.push_back(static_cast<TNetYarn*>(item));
        scheduler->ActiveYarns()->UnlockList();
        EXPECT_TRUE(order == kept);
    }
    // A binary search per release, not a scan of the list.
    EXPECT_LE(scheduler->ActiveYarnSteps(), static_cast<uint64_t>(kYarns) * 40);
    scheduler->TerminateAllYarns();
    EXPECT_TRUE(scheduler->ActiveYarns()->IsEmpty());
}

} // namespace
} // namespace jov
