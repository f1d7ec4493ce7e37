// Messages per second delivered to an OnMessage handler, over a loopback connection of the codec
// (server role, masked 32-octet text frames sent by a raw peer socket in batches of 1000):
//   WSDispatch/ReaderOnly     the frame reader calls the connection's own handler: the baseline
//   WSDispatch/NoSync         the component's handler through its relay, on the reading thread
//   WSDispatch/Asynchronous   relayed by a reading thread, queued, run by this (the main) thread
//   WSDispatch/Synchronous    relayed by a reading thread that waits while this thread runs each event
// items_per_second counts delivered messages; each row's ratio to ReaderOnly is the dispatch's cost.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "BenchSupport.h"
#include "Threads.h"
#include "jovNetTCPClient.h"
#include "jovWebSocket_Classes_Net.h"

using namespace jov;
using namespace jov::bench;

namespace {

constexpr int kBatch = 1000;

class TBenchConnection : public TjovWSConnection_Net {
public:
    std::string GetURL() override { return "/"; }
    void DoHandshake() override {}
};

class TBenchComponent : public TjovWSComponent {
public:
    using TjovWSComponent::TjovWSComponent;
    void DoHeartBeatTimeout() override {}
    void DoHeartBeatTimeoutException(const std::exception&) override {}
    void DoHeartBeat() override {}
    void DoHeartBeatException(const std::exception&) override {}
    TjovWSWatchDog_Options* GetWatchDogOptions() override { return nullptr; }
    void DoWatchDogException(const std::exception&) override {}
};

TNetBytes MaskedBatch() {
    TNetBytes out;
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    for (int i = 0; i < kBatch; ++i) {
        std::string text = "message " + std::to_string(i);
        text.resize(32, '.');
        out.push_back(0x81);
        out.push_back(0x80 | static_cast<uint8_t>(text.size()));
        out.insert(out.end(), key, key + 4);
        for (size_t j = 0; j < text.size(); ++j)
            out.push_back(static_cast<uint8_t>(text[j]) ^ key[j & 3]);
    }
    return out;
}

// A codec connection over loopback and the raw peer that feeds it.
struct TLoop {
    TLoop() {
        StartLibraryOnce();
        Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(Listener, 1) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &len);
        Client.reset(New<TNetTCPClient>(nullptr));
        Client->SetHost("127.0.0.1");
        Client->SetPort(ntohs(a.sin_port));
        Client->Connect();
        Peer = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
        int one = 1;
        ::setsockopt(Peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn = MakeShared<TBenchConnection>();
        Conn->TCPConnection = Client.get();
        Conn->SetTransport(trpRFC6455);
        Conn->Enabled = true;
        Conn->ReadTimeOut = 0;
    }
    ~TLoop() {
        Conn.reset();
        Client->Disconnect(false);
        Client.reset();
        ::close(Peer);
        ::close(Listener);
    }
    void Send(const TNetBytes& ABytes) {
        size_t done = 0;
        while (done < ABytes.size()) {
            ssize_t n = ::send(Peer, ABytes.data() + done, ABytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<size_t>(n);
        }
    }
    // One pass of the reader over what arrived, waiting briefly when nothing is there.
    void Pass() {
        if (Conn->GetInputSize() == 0) Client->IOHandler()->CheckForDataOnSource(1);
        Conn->ReadData(true);
    }

    int Listener = -1;
    int Peer = -1;
    TOwned<TNetTCPClient> Client;
    std::shared_ptr<TBenchConnection> Conn;
};

void ReaderOnly(benchmark::State& state) {
    TLoop loop;
    const TNetBytes batch = MaskedBatch();
    int64_t delivered = 0;
    loop.Conn->OnMessage = [&](TjovWSConnection*, const std::string& t) { delivered += t.empty() ? 0 : 1; };
    for (auto _ : state) {
        const int64_t target = delivered + kBatch;
        loop.Send(batch);
        while (delivered < target)
            loop.Pass();
    }
    state.SetItemsProcessed(delivered);
}

void Dispatch(benchmark::State& state, TwsNotifyEvent AMode) {
    TLoop loop;
    const TNetBytes batch = MaskedBatch();
    TOwned<TBenchComponent> comp(New<TBenchComponent>(nullptr));
    comp->SetNotifyEvents(AMode);
    std::atomic<int64_t> delivered{0};
    comp->OnMessage = [&](TjovWSConnection*, const std::string& t) {
        if (!t.empty()) delivered.fetch_add(1, std::memory_order_relaxed);
    };
    TjovWSComponent* c = comp.get();
    loop.Conn->OnMessage = [c](TjovWSConnection* conn, const std::string& t) { c->DoNotifyMessage(conn, t); };

    if (AMode == neNoSync) {
        for (auto _ : state) {
            const int64_t target = delivered.load() + kBatch;
            loop.Send(batch);
            while (delivered.load() < target)
                loop.Pass();
        }
    } else {
        // A reading thread relays; this thread is the main thread and runs the events.
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            loop.Client->SetOwnerThread();
            while (!stop.load())
                loop.Pass();
        });
        for (auto _ : state) {
            const int64_t target = delivered.load() + kBatch;
            loop.Send(batch);
            while (delivered.load() < target)
                CheckSynchronize(1);
        }
        stop = true;
        // A reading thread blocked in Synchronize needs this thread to run its call before it can end.
        std::atomic<bool> joined{false};
        std::thread joiner([&] {
            reader.join();
            joined = true;
        });
        WaitWhileDraining([&] { return joined.load(); });
        joiner.join();
    }
    state.SetItemsProcessed(delivered.load());
}

void NoSync(benchmark::State& state) {
    Dispatch(state, neNoSync);
}
void Asynchronous(benchmark::State& state) {
    Dispatch(state, neAsynchronous);
}
void Synchronous(benchmark::State& state) {
    Dispatch(state, neSynchronous);
}

} // namespace

BENCHMARK(ReaderOnly)->Name("WSDispatch/ReaderOnly")->UseRealTime();
BENCHMARK(NoSync)->Name("WSDispatch/NoSync")->UseRealTime();
BENCHMARK(Asynchronous)->Name("WSDispatch/Asynchronous")->UseRealTime();
BENCHMARK(Synchronous)->Name("WSDispatch/Synchronous")->UseRealTime();
