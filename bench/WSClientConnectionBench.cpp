// The WebSocket client connection (with the engine's TCP client and its read thread) against an echo
// server on Boost.Beast pinned to core 0, next to npm ws' client and python3-websockets' client driving the
// same server the same way, each client pinned to core 1, in one run.
//  - WSClientEcho/<client>/<size>/<connections>: binary echo round trips per second, one message in flight
//    per connection (the next message goes out from the read event of the echo), 16 B and 16 KiB, one
//    connection and 100. Rows of the three clients follow each other against one Beast server.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BeastEchoServer.h"
#include "BenchSupport.h"
#include "jovTCP_Client.h"
#include "jovWebSocket_Classes_Queues.h"
#include "jovWebSocket_Client.h"

using namespace jov;
using namespace jov::bench;

namespace {

using Clock = std::chrono::steady_clock;
// Read once during static initialisation. Unset, non-numeric, zero or negative values all fall
// back to 2000 ms; a value of 400 gives a 400 ms counted window after a 100 ms warm-up.
const std::chrono::milliseconds kRowTime = [] {
    const char* ms = std::getenv("JOV_BENCH_ROW_MS");
    return std::chrono::milliseconds(ms != nullptr && std::atoi(ms) > 0 ? std::atoi(ms) : 2000);
}();

// Cuts the compile-time path at its last "/bench/", so /src/x/bench/a.cpp yields /src/x, the root
// under which the npm packages are looked up.
std::string SourceRoot() {
    const std::string file = __FILE__;
    return file.substr(0, file.rfind("/bench/"));
}

// Started on the first call and never deleted, so every row talks to the same server and port, and
// no destructor runs for it at process exit.
TBeastEchoServer& Beast() {
    static TBeastEchoServer* server = new TBeastEchoServer();
    return *server;
}

// ---- ours ----

// One connection: each echo that arrives sends the next message from the read thread, while the row runs.
class TOurEchoClient {
public:
    // Keeps references to the payload, flag and counter, so the caller must let them outlive this
    // object. It returns once the connection is enabled or after 10 seconds, without throwing on
    // the timeout; the caller has to ask Enabled() which of the two happened.
    TOurEchoClient(uint16_t APort, const std::string& APayload, std::atomic<bool>& ARunning,
                   std::atomic<int64_t>& ACount)
        : FPayload(APayload), FRunning(ARunning), FCount(ACount) {
        Conn = MakeShared<TjovWSConnectionClient>();
        Conn->SetTransport(trpRFC6455);
        Conn->Host = "127.0.0.1";
        Conn->Port = APort;
        Conn->Extensions()->SetMode(appClient);
        // All handlers are set before Connect(), so no event can arrive unhandled. The flag is
        // stored under the lock, so a signal that comes before the wait below is still seen by its
        // predicate.
        Conn->OnEnabled = [this](TObject*) {
            std::lock_guard<std::mutex> guard(FLock);
            FEnabled = true;
            FCond.notify_all();
        };
        // Clearing FRunning ends the loop: the echo that arrives next is neither counted nor
        // answered, and the connection falls silent. Relaxed order is enough because the counter
        // is a plain tally that publishes no other data.
        Conn->OnBinary = [this](TjovWSConnection*, TMemoryStream*) {
            if (!FRunning.load(std::memory_order_relaxed)) return;
            FCount.fetch_add(1, std::memory_order_relaxed);
            Send();
        };
        Client.reset(New<TjovNetTCPClient>(nullptr));
        Client->SetHost("127.0.0.1");
        Client->SetPort(APort);
        // The WebSocket layer gets the TCP client only once the socket is connected; FEnabled
        // follows later, through OnEnabled.
        Client->OnConnected = [this](TObject*) {
            // As the component's default (UseNagle off).
            if (TNetIOHandlerSocket* socket = Client->Socket()) socket->SetUseNagle(false);
            Conn->DoInitialize(Client.get());
        };
        Client->OnRead = [this](TObject*) { Conn->ReadData(false); };
        Client->Connect();
        std::unique_lock<std::mutex> guard(FLock);
        FCond.wait_for(guard, std::chrono::seconds(10), [&] { return FEnabled; });
    }
    ~TOurEchoClient() {
        // An exception leaving a destructor would end the process, so a failed disconnect is
        // swallowed. The TCP client goes before the connection is released, because its handlers
        // call into Conn.
        try {
            Client->Disconnect(false);
        } catch (...) {
        }
        Client.reset();
        Conn->ReleaseTCPConnection();
    }
    bool Enabled() {
        std::lock_guard<std::mutex> guard(FLock);
        return FEnabled;
    }
    // Called by OurRate for the first message and by the binary event for each later one, which
    // keeps one message in flight per connection.
    void Send() {
        TMemoryStream stream;
        stream.WriteBuffer(FPayload.data(), static_cast<int64_t>(FPayload.size()));
        Conn->WriteData(&stream);
    }

    std::shared_ptr<TjovWSConnectionClient> Conn;

private:
    const std::string& FPayload;
    std::atomic<bool>& FRunning;
    std::atomic<int64_t>& FCount;
    std::mutex FLock;
    std::condition_variable FCond;
    bool FEnabled = false;

public:
    // Declared last so that it is destroyed first: if the constructor throws, the destructor body
    // does not run, and the handlers' targets (Conn, the lock, the condition) still outlive the
    // client.
    TOwned<TjovNetTCPClient> Client;
};

// Returns round trips per second, or 0 as soon as one connection is not enabled in time. The
// clients are declared after the payload, flag and counter they refer to, so an early return
// destroys them first.
double OurRate(uint16_t APort, size_t ASize, int AConnections) {
    const std::string payload(ASize, 'a');
    std::atomic<bool> running{true};
    std::atomic<int64_t> count{0};
    std::vector<std::unique_ptr<TOurEchoClient>> clients;
    {
        // The read threads inherit core 1.
        TPin pin(1);
        for (int i = 0; i < AConnections; ++i) {
            clients.push_back(std::make_unique<TOurEchoClient>(APort, payload, running, count));
            if (!clients.back()->Enabled()) return 0;
        }
        // Sent only when all connections are up; from here each echo triggers its successor.
        for (auto& c : clients)
            c->Send();
        std::this_thread::sleep_for(kRowTime / 4);
        // The counter already holds the warm-up's echoes, so the row is a difference: 10000 here
        // and 50000 after 2.0 s make 40000 / 2.0 = 20000 per second.
        const int64_t first = count.load();
        const auto start = Clock::now();
        std::this_thread::sleep_for(kRowTime);
        const int64_t done = count.load() - first;
        // The measured time is the divisor, since a sleep may last longer than asked.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Stop answering first, then leave 50 ms for echoes still under way before the connections
        // are torn down.
        running = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        clients.clear();
        return done / seconds;
    }
}

// ---- npm ws and python3-websockets, the same loop ----

constexpr const char* kNodeClient = R"JS(
const WebSocket = require('ws');
const [port, size, conns, ms] = process.argv.slice(2).map(Number);
const payload = Buffer.alloc(size, 'a');
let open = 0, count = 0, counting = false, running = true;
const all = [];
for (let i = 0; i < conns; i++) {
  const ws = new WebSocket('ws://127.0.0.1:' + port + '/', { perMessageDeflate: false });
  ws.on('open', () => { if (++open === conns) go(); });
  ws.on('message', () => { if (counting) count++; if (running) ws.send(payload, { binary: true }); });
  all.push(ws);
}
function go() {
  for (const ws of all) ws.send(payload, { binary: true });
  setTimeout(() => {
    counting = true; const start = process.hrtime.bigint();
    setTimeout(() => {
      const s = Number(process.hrtime.bigint() - start) / 1e9; running = false;
      console.log((count / s).toFixed(0)); process.exit(0);
    }, ms);
  }, ms / 4);
}
)JS";

// Each connection starts its loop once open, but counting waits until all have connected and a
// further quarter of the row time has passed (2000 / 4000 = 0.5 s). os._exit leaves without
// waiting for the endless tasks or closing handshakes.
constexpr const char* kPythonClient = R"PY(
import asyncio, sys, time, websockets
port, size, conns, ms = map(int, sys.argv[1:5])
payload = b"a" * size
state = {"count": 0, "counting": False, "running": True}
async def one(ready):
    async with websockets.connect("ws://127.0.0.1:%d/" % port, compression=None, max_size=None, ping_interval=None) as ws:
        ready.release()
        while state["running"]:
            await ws.send(payload)
            await ws.recv()
            if state["counting"]: state["count"] += 1
async def main():
    ready = asyncio.Semaphore(0)
    tasks = [asyncio.create_task(one(ready)) for _ in range(conns)]
    for _ in range(conns): await ready.acquire()
    await asyncio.sleep(ms / 4000)
    state["counting"] = True; start = time.perf_counter()
    await asyncio.sleep(ms / 1000)
    s = time.perf_counter() - start; n = state["count"]; state["running"] = False
    print(round(n / s), flush=True)
    sys.stdout.flush()
    import os; os._exit(0)
asyncio.run(main())
)PY";

// Runs the peer's script from a temporary file on core 1 and parses the one number it prints.
// Empty or non-numeric output parses as 0, which BM_ClientEcho reports as an error.
double PeerRate(bool ANode, uint16_t APort, size_t ASize, int AConnections) {
    const std::string args = std::to_string(APort) + " " + std::to_string(ASize) + " " +
                             std::to_string(AConnections) + " " + std::to_string(kRowTime.count());
    std::string command;
    if (ANode) {
        // mkstemps replaces the X's in place, hence a writable array; the 3 is the length of the
        // ".js" suffix it must keep.
        char name[] = "/tmp/jov-wsclient-bench-XXXXXX.js";
        const int fd = mkstemps(name, 3);
        if (fd < 0) return 0;
        const size_t n = std::strlen(kNodeClient);
        if (write(fd, kNodeClient, n) != static_cast<ssize_t>(n)) return 0;
        ::close(fd);
        // The script lies in /tmp, where require('ws') would not find the installed packages
        // without NODE_PATH.
        const std::string js = SourceRoot() + "/tests/integration/js/node_modules";
        command = "NODE_PATH=" + js + " taskset -c 1 node " + name + " " + args;
        const std::string out = RunCommand(command);
        std::remove(name);
        return std::atof(out.c_str());
    }
    char name[] = "/tmp/jov-wsclient-bench-XXXXXX.py";
    const int fd = mkstemps(name, 3);
    if (fd < 0) return 0;
    const size_t n = std::strlen(kPythonClient);
    if (write(fd, kPythonClient, n) != static_cast<ssize_t>(n)) return 0;
    ::close(fd);
    const std::string out = RunCommand("taskset -c 1 /usr/bin/python3 " + std::string(name) + " " + args);
    std::remove(name);
    return std::atof(out.c_str());
}

// The order is fixed by BM_ClientEcho: index 0 runs in this process, 1 selects node, 2 python.
const char* const kClients[] = {"ours", "npm-ws", "python3-websockets"};
const size_t kSizes[] = {16, 16384};

void BM_ClientEcho(benchmark::State& AState) {
    StartLibraryOnce();
    if (!HaveCoresAndTools(AState, {"/usr/bin/node", "/usr/bin/python3", "/usr/bin/taskset"})) return;
    // The first argument is an index into kSizes, not a size in bytes.
    const size_t size = kSizes[AState.range(0)];
    const int connections = static_cast<int>(AState.range(1));
    const int client = static_cast<int>(AState.range(2));
    double rate = 0;
    for (auto _ : AState) {
        const uint16_t port = Beast().Port();
        rate =
            client == 0 ? OurRate(port, size, connections) : PeerRate(client == 1, port, size, connections);
    }
    if (rate <= 0) AState.SkipWithError("the client reported no rate");
    AState.SetLabel(std::string(kClients[client]) + " " + (size == 16 ? "16B" : "16KiB") + " x" +
                    std::to_string(connections));
    AState.counters["round_trips_per_s"] = rate;
}

} // namespace

// Twelve rows (2 x 2 x 3); 1/100/2, for example, is 16 KiB over 100 connections with the python
// client. One iteration is a whole row, and the result is the counter, not the benchmark's own
// time.
BENCHMARK(BM_ClientEcho)
    ->Name("WSClientEcho")
    ->ArgsProduct({{0, 1}, {1, 100}, {0, 1, 2}})
    ->Iterations(1)
    ->UseRealTime();
