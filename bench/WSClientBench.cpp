// The WebSocket client against the Boost.Beast echo server (core 0), next to npm ws' client and
// python3-websockets' client, each client on core 1, in one run:
//  - BM_WSClientComponentEcho/<client>/<size>/<connections>: echo round trips per second of the component,
//    one message in flight per connection (the client sends the next message when the echo of the last one
//    arrives). Ours runs its connections in this process (each on its TCP client's read thread, all pinned
//    to core 1); the peers run theirs in one process of their own, pinned the same way.
//  - BM_WSClientJWTConnect/<client>/<alg>: connects per second, one after the other, each with a bearer
//    token signed for that connect (HS256, or RS256 with a 2048-bit key given as PEM text, parsed on each
//    signing by every client). Ours links a JWT component to the client, which signs and connects inside
//    the token's delivery; the peers sign with their runtime's own crypto and send the same header. A
//    connect counts once the 101 is in; the client then drops the connection without a closing handshake
//    (our client's default) and starts the next one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BeastEchoServer.h"
#include "BenchSupport.h"
#include "jovHTTP_JWT_Client.h"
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
  setTimeout(() => { counting = true; const t0 = process.hrtime.bigint(); const c0 = process.cpuUsage();
    setTimeout(() => { const s = Number(process.hrtime.bigint() - t0) / 1e9; const c = process.cpuUsage(c0);
      console.log((count / s).toFixed(0) + ' ' + ((c.user + c.system) / Math.max(count, 1)).toFixed(2));
      process.exit(0); }, ms); }, 300);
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
    counting = True; t0 = time.monotonic(); c0 = time.process_time()
    await asyncio.sleep(ms / 1000)
    print(int(count / (time.monotonic() - t0)), "%.2f" % ((time.process_time() - c0) * 1e6 / max(count, 1)),
          flush=True)
    # No closing handshakes to wait for: the row is measured.
    os._exit(0)
asyncio.run(main())
)PY";

// What a row reports: operations per second, and the client's CPU time per operation in microseconds
// (user and system; the peers measure their own process over the counted window). On a shared machine
// the rate moves with the other load while the CPU time per operation hardly does.
struct TRowResult {
    double Rate = 0;
    double CPUMicroseconds = 0;
};

// The CPU time of this process without the echo server's thread: the clients' share.
class TClientCPU {
public:
    explicit TClientCPU(TBeastEchoServer& AServer) : FServer(AServer), FStart(Now()) {}
    double PerOperation(int64_t AOperations) {
        return AOperations > 0 ? (Now() - FStart) * 1e6 / static_cast<double>(AOperations) : 0;
    }

private:
    double Now() {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9 - FServer.CPUSeconds();
    }
    TBeastEchoServer& FServer;
    double FStart;
};

void ReportRow(benchmark::State& AState, const TRowResult& AResult, const char* ARateName) {
    if (AResult.Rate <= 0) {
        AState.SkipWithError("nothing counted");
        return;
    }
    AState.counters[ARateName] = AResult.Rate;
    AState.counters["client_cpu_us_per_op"] = AResult.CPUMicroseconds;
}

// Ours: N clients in this process, their read threads on core 1, echoing through the server.
TRowResult RunOurs(TBeastEchoServer& AServer, int ASize, int AConnections) {
    const uint16_t APort = AServer.Port();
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
    if (connected.load() < AConnections) return {};
    for (auto& c : clients)
        c->WriteData(payload);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    TClientCPU cpu(AServer);
    counting = true;
    std::this_thread::sleep_for(kClientRowTime);
    counting = false;
    TRowResult result;
    result.CPUMicroseconds = cpu.PerOperation(count.load());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    result.Rate = static_cast<double>(count.load()) / seconds;
    running = false;
    for (auto& c : clients)
        c->SetActive(false);
    return result;
}

// A peer prints its rate and its CPU time per operation on one line.
TRowResult RunPeer(const std::string& ACommand) {
    const std::string out = RunCommand(ACommand);
    TRowResult result;
    char* end = nullptr;
    result.Rate = std::strtod(out.c_str(), &end);
    result.CPUMicroseconds = std::strtod(end, nullptr);
    return result;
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
    TRowResult result;
    for (auto _ : AState) {
        TBeastEchoServer server;
        const std::string args = std::to_string(server.Port()) + " " + std::to_string(size) + " " +
                                 std::to_string(connections) + " " + std::to_string(kClientRowTime.count());
        if (client == "ours") {
            result = RunOurs(server, size, connections);
        } else if (client == "ws") {
            result = RunPeer("NODE_PATH='" + NodeModules() +
                             "' /usr/bin/taskset -c 1 /usr/bin/node -e \"$(cat <<'EOF'\n" + kNodeClient +
                             "\nEOF\n)\" " + args);
        } else {
            result = RunPeer("/usr/bin/taskset -c 1 /usr/bin/python3 -c \"$(cat <<'EOF'\n" +
                             std::string(kPythonClient) + "\nEOF\n)\" " + args);
        }
    }
    ReportRow(AState, result, "round_trips_per_s");
}

// The three clients of one size and connection count run one after the other, so the load of a shared
// machine changes as little as can be between the rows that are compared.
const bool kEchoRowsRegistered = [] {
    for (int size : {16, 16384})
        for (int connections : {1, 100})
            for (const char* client : {"ours", "ws", "websockets"})
                benchmark::RegisterBenchmark((std::string("BM_WSClientComponentEcho/") + client).c_str(),
                                             BM_WSClientComponentEcho, client)
                    ->Args({size, connections})
                    ->ArgNames({"size", "connections"})
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
    return true;
}();

// ---- connects with a JWT ----

const char* kJWTSecret = "a shared secret of at least thirty-two bytes!";

// The RSA key of the RS256 rows, made once by the openssl command; its PEM text ("" when it cannot be made).
const std::string& RSAKeyFile() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/jovwsjwtbenchXXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return std::string();
        const std::string dir = tmpl;
        const std::string file = dir + "/rsa.pem";
        RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + file +
                   "' 2>/dev/null");
        return ::access(file.c_str(), R_OK) == 0 ? file : std::string();
    }();
    return path;
}

std::string ReadText(const std::string& AFile) {
    std::ifstream f(AFile, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Prints the connects per second to ws://127.0.0.1:PORT, one after the other, each with a fresh token.
constexpr const char* kNodeJWTClient = R"JS(
const WebSocket = require('ws');
const crypto = require('crypto');
const fs = require('fs');
const [port, ms] = process.argv.slice(1, 3).map(Number);
const alg = process.argv[3], secret = process.argv[4], keyFile = process.argv[5];
const pem = alg === 'RS256' ? fs.readFileSync(keyFile, 'utf8') : '';
const b64 = (b) => Buffer.from(b).toString('base64url');
function token() {
  const now = Math.floor(Date.now() / 1000);
  const input = b64(JSON.stringify({alg, typ: 'JWT'})) + '.' +
                b64(JSON.stringify({iss: 'ravel-bench', iat: now, exp: now + 3600}));
  const sig = alg === 'RS256' ? crypto.sign('sha256', Buffer.from(input), pem)
                              : crypto.createHmac('sha256', secret).update(input).digest();
  return input + '.' + b64(sig);
}
let count = 0, counting = false;
function next() {
  const ws = new WebSocket('ws://127.0.0.1:' + port + '/',
                           { perMessageDeflate: false, headers: { Authorization: 'Bearer ' + token() } });
  ws.on('open', () => { if (counting) count++; ws.terminate(); next(); });
  ws.on('error', () => {});
}
next();
setTimeout(() => { counting = true; const t0 = process.hrtime.bigint(); const c0 = process.cpuUsage();
  setTimeout(() => { const s = Number(process.hrtime.bigint() - t0) / 1e9; const c = process.cpuUsage(c0);
    console.log((count / s).toFixed(0) + ' ' + ((c.user + c.system) / Math.max(count, 1)).toFixed(2));
    process.exit(0); }, ms); }, 300);
)JS";

constexpr const char* kPythonJWTClient = R"PY(
import asyncio, base64, hashlib, hmac, json, os, sys, time, websockets
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
port, ms = int(sys.argv[1]), int(sys.argv[2])
alg, secret, key_file = sys.argv[3], sys.argv[4].encode(), sys.argv[5]
pem = open(key_file, "rb").read() if alg == "RS256" else b""
def b64(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def token():
    now = int(time.time())
    head = b64(json.dumps({"alg": alg, "typ": "JWT"}, separators=(",", ":")).encode())
    body = b64(json.dumps({"iss": "ravel-bench", "iat": now, "exp": now + 3600}, separators=(",", ":")).encode())
    data = (head + "." + body).encode()
    if alg == "RS256":
        key = serialization.load_pem_private_key(pem, password=None)
        sig = key.sign(data, padding.PKCS1v15(), hashes.SHA256())
    else:
        sig = hmac.new(secret, data, hashlib.sha256).digest()
    return head + "." + body + "." + b64(sig)
count = 0
counting = False
async def loop():
    global count
    while True:
        ws = await websockets.connect("ws://127.0.0.1:%d/" % port, compression=None, ping_interval=None,
                                      extra_headers={"Authorization": "Bearer " + token()})
        if counting: count += 1
        ws.transport.abort()
async def main():
    global counting
    task = asyncio.create_task(loop())
    await asyncio.sleep(0.3)
    counting = True; t0 = time.monotonic(); c0 = time.process_time()
    await asyncio.sleep(ms / 1000)
    print(int(count / (time.monotonic() - t0)), "%.2f" % ((time.process_time() - c0) * 1e6 / max(count, 1)),
          flush=True)
    os._exit(0)
asyncio.run(main())
)PY";

// Ours: one client with a linked JWT component on core 1, connecting again as soon as the last connect is
// in (the connect event fires on the client's read thread; the next connect is made on this thread).
TRowResult RunOursJWT(TBeastEchoServer& AServer, const std::string& AAlg) {
    const uint16_t APort = AServer.Port();
    StartLibraryOnce();
    TPin pin(1);
    TOwned<TjovHTTP_JWT_Client> jwt(New<TjovHTTP_JWT_Client>(nullptr));
    TjovHTTP_JWT_Client_Options& o = jwt->JWTOptions();
    o.Payload().iss = "ravel-bench";
    // A fresh iat and exp on every signing.
    o.Payload().Expiry = 3600;
    if (AAlg == "RS256") {
        o.Header().alg = jwtRS256;
        o.Algorithms().RS().PrivateKey().SetText(ReadText(RSAKeyFile()));
    } else {
        o.Header().alg = jwtHS256;
        o.Algorithms().HS().Secret = kJWTSecret;
    }
    TOwned<TjovWSClient> c(New<TjovWSClient>(nullptr));
    c->SetNotifyEvents(neNoSync);
    c->SetURL("ws://127.0.0.1:" + std::to_string(APort) + "/");
    c->Authentication()->Enabled = true;
    c->Authentication()->Token()->Enabled = true;
    c->Authentication()->Token()->JWT = jwt.get();
    std::mutex lock;
    std::condition_variable cond;
    int64_t connects = 0;
    bool failed = false;
    c->OnConnect = [&](TjovWSConnection*) {
        std::lock_guard<std::mutex> guard(lock);
        ++connects;
        cond.notify_one();
    };
    auto fail = [&] {
        std::lock_guard<std::mutex> guard(lock);
        failed = true;
        cond.notify_one();
    };
    c->OnException = [fail](TjovWSConnection*, const std::exception&) { fail(); };
    c->OnError = [fail](TjovWSConnection*, const std::string&) { fail(); };
    // One connect: True once its connect event came.
    auto connectOnce = [&]() {
        int64_t before;
        {
            std::lock_guard<std::mutex> guard(lock);
            before = connects;
        }
        c->SetActive(true);
        std::unique_lock<std::mutex> guard(lock);
        const bool ok =
            cond.wait_for(guard, std::chrono::seconds(10), [&] { return connects > before || failed; });
        guard.unlock();
        c->SetActive(false);
        return ok && !failed;
    };
    const auto warm = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < warm)
        if (!connectOnce()) return {};
    int64_t counted = 0;
    const auto t0 = std::chrono::steady_clock::now();
    TClientCPU cpu(AServer);
    const auto end = t0 + kClientRowTime;
    while (std::chrono::steady_clock::now() < end) {
        if (!connectOnce()) return {};
        ++counted;
    }
    TRowResult result;
    result.CPUMicroseconds = cpu.PerOperation(counted);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c->Authentication()->Token()->JWT = nullptr;
    result.Rate = static_cast<double>(counted) / seconds;
    return result;
}

void BM_WSClientJWTConnect(benchmark::State& AState, const char* AClient, const char* AAlg) {
    const std::string client = AClient;
    const std::string alg = AAlg;
    if (!HaveCoresAndTools(AState, {"/usr/bin/taskset"})) return;
    if (client == "ws" && (!HaveTool("/usr/bin/node") || ::access(NodeModules().c_str(), R_OK) != 0)) {
        AState.SkipWithError("node or npm ws missing");
        return;
    }
    if (alg == "RS256" && RSAKeyFile().empty()) {
        AState.SkipWithError("cannot make an RSA key with openssl");
        return;
    }
    TRowResult result;
    for (auto _ : AState) {
        TBeastEchoServer server;
        const std::string args = std::to_string(server.Port()) + " " +
                                 std::to_string(kClientRowTime.count()) + " " + alg + " '" + kJWTSecret +
                                 "' '" + RSAKeyFile() + "'";
        if (client == "ours") {
            result = RunOursJWT(server, alg);
        } else if (client == "ws") {
            result = RunPeer("NODE_PATH='" + NodeModules() +
                             "' /usr/bin/taskset -c 1 /usr/bin/node -e \"$(cat <<'EOF'\n" + kNodeJWTClient +
                             "\nEOF\n)\" " + args + " 2>/dev/null");
        } else {
            result = RunPeer("/usr/bin/taskset -c 1 /usr/bin/python3 -c \"$(cat <<'EOF'\n" +
                             std::string(kPythonJWTClient) + "\nEOF\n)\" " + args + " 2>/dev/null");
        }
    }
    ReportRow(AState, result, "connects_per_s");
}

void ClientJWTArgs(benchmark::internal::Benchmark* B) {
    B->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_CAPTURE(BM_WSClientJWTConnect, ours / HS256, "ours", "HS256")->Apply(ClientJWTArgs);
BENCHMARK_CAPTURE(BM_WSClientJWTConnect, ws / HS256, "ws", "HS256")->Apply(ClientJWTArgs);
BENCHMARK_CAPTURE(BM_WSClientJWTConnect, websockets / HS256, "websockets", "HS256")->Apply(ClientJWTArgs);
BENCHMARK_CAPTURE(BM_WSClientJWTConnect, ours / RS256, "ours", "RS256")->Apply(ClientJWTArgs);
BENCHMARK_CAPTURE(BM_WSClientJWTConnect, ws / RS256, "ws", "RS256")->Apply(ClientJWTArgs);
BENCHMARK_CAPTURE(BM_WSClientJWTConnect, websockets / RS256, "websockets", "RS256")->Apply(ClientJWTArgs);

} // namespace
