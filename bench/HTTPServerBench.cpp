// The HTTP server against nginx on the same load: wrk -t2 -c100 -d10s of keep-alive GETs of a small
// response (12 bytes of text). Both servers run on one and the same CPU core (the server's threads
// inherit the core of the thread that starts it; nginx runs as one process under taskset), wrk on two
// other cores. The rows .../ours and .../nginx report requests per second; .../ratio reports ours over
// nginx's (target: 0.5 or more). nginx runs from a temporary prefix with its own configuration on a
// free port, and is stopped at the end of its row. Rows are skipped when wrk, taskset or nginx is
// missing or the machine has fewer than three cores.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "BenchSupport.h"
#include "jovNetCustomHTTPServer.h"

using namespace jov;
using namespace jov::bench;

namespace {

constexpr int kServerCore = 1;
constexpr const char* kLoadCores = "2,3";
constexpr const char* kBody = "hello world\n";

bool Usable(benchmark::State& state) {
    return HaveCoresAndTools(state, {"/usr/bin/wrk", "/usr/bin/taskset", "/usr/sbin/nginx"});
}

// Requests per second that wrk reports for the URL (0 when it failed).
double RunWrk(uint16_t APort) {
    // Non-2xx answers or socket errors would make the rate meaningless.
    return WrkRequestsPerSecond(
        RunCommand(std::string("/usr/bin/taskset -c ") + kLoadCores +
                       " /usr/bin/wrk -t2 -c100 -d10s http://127.0.0.1:" + std::to_string(APort) + "/",
                   true));
}

double OursRate() {
    StartLibraryOnce();
    // The listener and every connection thread inherit this core.
    PinThisThread(kServerCore);
    TOwned<TNetCustomHTTPServer> server(New<TNetCustomHTTPServer>(nullptr));
    TNetSocketHandle* binding = server->Bindings()->Add();
    binding->IP = "127.0.0.1";
    binding->Port = 0;
    server->KeepAlive = true;
    server->UseNagle = false;
    server->OnCommandGet = [](TNetContext*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* AResponse) {
        AResponse->SetContentType("text/plain");
        AResponse->ContentText = kBody;
    };
    server->SetActive(true);
    UnpinThisThread();
    const double rate = RunWrk(server->Bindings()->Items(0)->Port);
    server->SetActive(false);
    return rate;
}

double NginxRate() {
    TNginx nginx({.Core = kServerCore,
                  .WorkerConnections = 1024,
                  .KeepAlive = "  keepalive_requests 1000000;\n",
                  .PrefixTemplate = "/tmp/jovnginxXXXXXX"});
    if (!nginx.Started()) return 0;
    return RunWrk(nginx.Port);
}

// Both servers measured once per run, so the three rows share the same two measurements.
struct TRates {
    double Ours = 0;
    double Nginx = 0;
};

const TRates& Rates() {
    static const TRates rates = [] {
        TRates r;
        r.Nginx = NginxRate();
        r.Ours = OursRate();
        return r;
    }();
    return rates;
}

void BM_HTTPKeepAliveGet(benchmark::State& state, int AWhich) {
    if (!Usable(state)) return;
    const TRates& r = Rates();
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.Ours);
    }
    if (r.Ours <= 0 || r.Nginx <= 0) {
        state.SkipWithError("wrk measured nothing");
        return;
    }
    if (AWhich == 0) state.counters["requests_per_second"] = r.Ours;
    if (AWhich == 1) state.counters["requests_per_second"] = r.Nginx;
    if (AWhich == 2) state.counters["ratio"] = r.Ours / r.Nginx;
}

BENCHMARK_CAPTURE(BM_HTTPKeepAliveGet, ours, 0)->Name("HTTPServer/keepalive_get/ours")->Iterations(1);
BENCHMARK_CAPTURE(BM_HTTPKeepAliveGet, nginx, 1)->Name("HTTPServer/keepalive_get/nginx")->Iterations(1);
BENCHMARK_CAPTURE(BM_HTTPKeepAliveGet, ratio, 2)->Name("HTTPServer/keepalive_get/ratio")->Iterations(1);

} // namespace
