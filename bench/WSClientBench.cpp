// The WebSocket client against the Boost.Beast echo server (core 0), next to npm ws' client and
// python3-websockets' client, each client on core 1, in one run:
//  - BM_WSClientComponentEcho/<client>/<size>/<connections>: echo round trips per second of the component,
//  one message in flight per
//    connection (the client sends the next message when the echo of the last one arrives). Ours runs its
//    connections in this process (each on its TCP client's read thread, all pinned to core 1); the peers run
//    theirs in one process of their own, pinned the same way.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BeastEchoServer.h"
#include "BenchSupport.h"
#include "jovWebSocket_Client.h"

using namespace jov;
using namespace jov::bench;

namespace {

const std::chrono::milliseconds kClientRowTime = [] {
    const char* ms = std::getenv("JOV_BENCH_ROW_MS");
    return std::chrono::milliseconds(ms != nullptr && std::atoi(ms) > 0 ? std::atoi(ms) : 2000);
}();

// The folder of the npm packages the tests install.
std::string NodeModules() {
    std::string here = __FILE__;
    here = here.substr(0, here.rfind('/'));
    return here.substr(0, here.rfind('/')) + "/tests/integration/js/node_modules";
}

// Prints the round trips per second of N connections to ws://127.0.0.1:PORT, each echoing SIZE octets.
constexpr const char* kNodeClient = R"JS(
const WebSocket = require('ws');
const [port, size, n, ms] = process.argv.slice(1).map(Number);
const payload = 'x'.repeat(size);
let count = 0, open = 0, counting = false;
for (let i = 0; i < n; i++) {
  const ws = new WebSocket('ws://127.0.0.1:' + port + '/', { perMessageDeflate: false });
  ws.on('open', () => { if (++open === n) start(); });
  ws.on('message', () => { if (counting) count++; ws.send(payload); });
  ws.on('error', () => {});
  ws.kick = () => ws.send(payload);
  (global.all = global.all || []).push(ws);
}
function start() {
  for (const ws of global.all) ws.kick();
  setTimeout(() => { counting = true; const t0 = process.hrtime.bigint();
    setTimeout(() => { const s = Number(process.hrtime.bigint() - t0) / 1e9;
      console.log((count / s).toFixed(0)); process.exit(0); }, ms); }, 300);
}
)JS";

constexpr const char* kPythonClient = R"PY(
import asyncio, os, sys, time, websockets
port, size, n, ms = (int(a) for a in sys.argv[1:5])
payload = "x" * size
count = 0
counting = False
async def one(ready, go):
    global count
    async with websockets.connect("ws://127.0.0.1:%d/" % port, compression=None, max_size=None,
                                  ping_interval=None) as ws:
        ready.release()
        await go.wait()
        while True:
            await ws.send(payload)
            await ws.recv()
            if counting: count += 1
async def main():
    global counting
    ready = asyncio.Semaphore(0); go = asyncio.Event()
    tasks = [asyncio.create_task(one(ready, go)) for _ in range(n)]
    for _ in range(n): await ready.acquire()
    go.set()
    await asyncio.sleep(0.3)
    counting = True; t0 = time.monotonic()
    await asyncio.sleep(ms / 1000)
    print(int(count / (time.monotonic() - t0)), flush=True)
    # No closing handshakes to wait for: the row is measured.
    os._exit(0)
asyncio.run(main())
)PY";

// Ours: N clients in this process, their read threads on core 1, echoing through the server.
double RunOurs(uint16_t APort, int ASize, int AConnections) {
    StartLibraryOnce();
    const std::string payload(static_cast<size_t>(ASize), 'x');
    std::atomic<int64_t> count{0};
    std::atomic<bool> counting{false};
    std::atomic<bool> running{true};
    std::atomic<int> connected{0};
    std::vector<TOwned<TjovWSClient>> clients;
    {
        // The read threads inherit the core of the thread that starts them.
        TPin pin(1);
        for (int i = 0; i < AConnections; ++i) {
            TOwned<TjovWSClient> c(New<TjovWSClient>(nullptr));
            c->SetNotifyEvents(neNoSync);
            c->SetURL("ws://127.0.0.1:" + std::to_string(APort) + "/");
            c->OnConnect = [&](TjovWSConnection*) { connected++; };
            c->OnMessage = [&](TjovWSConnection* C, const std::string&) {
                if (counting.load(std::memory_order_relaxed)) count.fetch_add(1, std::memory_order_relaxed);
                if (running.load(std::memory_order_relaxed)) C->WriteData(payload);
            };
            c->SetActive(true);
            clients.push_back(std::move(c));
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (connected.load() < AConnections && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (connected.load() < AConnections) return 0;
    for (auto& c : clients)
        c->WriteData(payload);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    counting = true;
    std::this_thread::sleep_for(kClientRowTime);
    counting = false;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = static_cast<double>(count.load()) / seconds;
    running = false;
    for (auto& c : clients)
        c->SetActive(false);
    return rate;
}

double RunPeer(const std::string& ACommand) {
    const std::string out = RunCommand(ACommand);
    return std::atof(out.c_str());
}

void BM_WSClientComponentEcho(benchmark::State& AState, const char* AClient) {
    const int size = static_cast<int>(AState.range(0));
    const int connections = static_cast<int>(AState.range(1));
    const std::string client = AClient;
    if (!HaveCoresAndTools(AState, {"/usr/bin/taskset"})) return;
    if (client == "ws" && (!HaveTool("/usr/bin/node") || ::access(NodeModules().c_str(), R_OK) != 0)) {
        AState.SkipWithError("node or npm ws missing");
        return;
    }
    double rate = 0;
    for (auto _ : AState) {
        TBeastEchoServer server;
        const std::string args = std::to_string(server.Port()) + " " + std::to_string(size) + " " +
                                 std::to_string(connections) + " " + std::to_string(kClientRowTime.count());
        if (client == "ours") {
            rate = RunOurs(server.Port(), size, connections);
        } else if (client == "ws") {
            rate = RunPeer("NODE_PATH='" + NodeModules() +
                           "' /usr/bin/taskset -c 1 /usr/bin/node -e \"$(cat <<'EOF'\n" + kNodeClient +
                           "\nEOF\n)\" " + args);
        } else {
            rate = RunPeer("/usr/bin/taskset -c 1 /usr/bin/python3 -c \"$(cat <<'EOF'\n" +
                           std::string(kPythonClient) + "\nEOF\n)\" " + args);
        }
    }
    if (rate <= 0) AState.SkipWithError("no echoes counted");
    AState.counters["round_trips_per_s"] = rate;
}

void ClientEchoArgs(benchmark::internal::Benchmark* B) {
    for (int size : {16, 16384})
        for (int connections : {1, 100})
            B->Args({size, connections});
    B->ArgNames({"size", "connections"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_CAPTURE(BM_WSClientComponentEcho, ours, "ours")->Apply(ClientEchoArgs);
BENCHMARK_CAPTURE(BM_WSClientComponentEcho, ws, "ws")->Apply(ClientEchoArgs);
BENCHMARK_CAPTURE(BM_WSClientComponentEcho, websockets, "websockets")->Apply(ClientEchoArgs);

} // namespace
