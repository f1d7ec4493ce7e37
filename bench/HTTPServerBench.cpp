// The HTTP servers against nginx (one worker) on the same load: wrk keep-alive GETs of a small response
// (12 bytes of text) for five seconds, with -t2 -c100, -t2 -c50 and -t1 -c1. Every server runs on one and
// the same CPU core (our servers' threads inherit the core of the thread that starts them; nginx runs as
// one process under taskset), wrk on two other cores. Servers:
//  - ours: the HTTP server alone (thread per connection);
//  - thread: the WebSocket-and-HTTP server component serving HTTP, thread per connection;
//  - iocp: the component on the completion-port model with its default settings;
//  - nginx.
// The rows .../<load>/<server> report requests per second, .../<load>/ratio_<server> ours over nginx's.
// Each load measures nginx and ours in turns (nginx, ours, thread, iocp) once per run. nginx runs from a
// temporary prefix with its own configuration on a free port, and is stopped at the end of its turn.
// Rows are skipped when wrk, taskset or nginx is missing or the machine has fewer than three cores.
// JOV_BENCH_HTTP_SERVERS (a comma list of ours, thread, iocp, nginx) runs only those servers, e.g. one
// server under a profiler; the rows of the others are skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "BenchSupport.h"
#include "jovNetCustomHTTPServer.h"
#include "jovWebSocket_Server.h"

using namespace jov;
using namespace jov::bench;

namespace {

constexpr int kServerCore = 1;
constexpr const char* kLoadCores = "2,3";
constexpr const char* kBody = "hello world\n";
constexpr const char* kDuration = "5s";

struct TLoad {
    const char* Name;
    int Threads;
    int Connections;
};
const TLoad kLoads[] = {{"c100", 2, 100}, {"c50", 2, 50}, {"c1", 1, 1}};

bool Usable(benchmark::State& state) {
    return HaveCoresAndTools(state, {"/usr/bin/wrk", "/usr/bin/taskset", "/usr/sbin/nginx"});
}

// Requests per second that wrk reports for the URL (0 when it failed).
double RunWrk(uint16_t APort, const TLoad& ALoad) {
    // Non-2xx answers or socket errors would make the rate meaningless.
    return WrkRequestsPerSecond(RunCommand(std::string("/usr/bin/taskset -c ") + kLoadCores +
                                               " /usr/bin/wrk -t" + std::to_string(ALoad.Threads) + " -c" +
                                               std::to_string(ALoad.Connections) + " -d" + kDuration +
                                               " http://127.0.0.1:" + std::to_string(APort) + "/",
                                           true));
}

void Answer(TNetContext*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* AResponse) {
    AResponse->SetContentType("text/plain");
    AResponse->ContentText = kBody;
}

double OursRate(const TLoad& ALoad) {
    StartLibraryOnce();
    // The listener and every connection thread inherit this core.
    PinThisThread(kServerCore);
    TOwned<TNetCustomHTTPServer> server(New<TNetCustomHTTPServer>(nullptr));
    TNetSocketHandle* binding = server->Bindings()->Add();
    binding->IP = "127.0.0.1";
    binding->Port = 0;
    server->KeepAlive = true;
    server->UseNagle = false;
    server->OnCommandGet = Answer;
    server->SetActive(true);
    UnpinThisThread();
    const double rate = RunWrk(server->Bindings()->Items(0)->Port, ALoad);
    server->SetActive(false);
    return rate;
}

// The component as a user makes it: only the model chosen, every other setting its default.
double ComponentRate(const TLoad& ALoad, bool AIOCP) {
    StartLibraryOnce();
    TOwned<TjovWebSocketHTTPServer> server(New<TjovWebSocketHTTPServer>(nullptr));
    const uint16_t port = FreePort();
    TNetSocketHandle* binding = server->Bindings()->Add();
    binding->IP = "127.0.0.1";
    binding->Port = port;
    server->SetPort(port);
    server->SetKeepAlive(true);
    server->SetNotifyEvents(neNoSync);
    if (AIOCP) server->IOHandlerOptions()->IOHandlerType = iohIOCP;
    server->OnCommandGet = Answer;
    {
        TPin pin(kServerCore);
        server->SetActive(true);
    }
    const double rate = RunWrk(port, ALoad);
    server->SetActive(false);
    return rate;
}

double NginxRate(const TLoad& ALoad) {
    TNginx nginx({.Core = kServerCore,
                  .WorkerConnections = 1024,
                  .KeepAlive = "  keepalive_requests 1000000;\n",
                  .PrefixTemplate = "/tmp/jovnginxXXXXXX"});
    if (!nginx.Started()) return 0;
    return RunWrk(nginx.Port, ALoad);
}

// Every server measured once per run and load, so the rows of a load share the same measurements.
struct TRates {
    double Ours = 0;
    double Thread = 0;
    double IOCP = 0;
    double Nginx = 0;
};

// Whether the server is to run in this process (JOV_BENCH_HTTP_SERVERS, default every server).
bool Wanted(const char* AName) {
    const char* list = std::getenv("JOV_BENCH_HTTP_SERVERS");
    if (list == nullptr || *list == '\0') return true;
    const std::string names = std::string(",") + list + ",";
    return names.find(std::string(",") + AName + ",") != std::string::npos;
}

const TRates& Rates(int ALoad) {
    static std::map<int, TRates> rates;
    auto found = rates.find(ALoad);
    if (found != rates.end()) return found->second;
    const TLoad& load = kLoads[ALoad];
    TRates r;
    if (Wanted("nginx")) r.Nginx = NginxRate(load);
    if (Wanted("ours")) r.Ours = OursRate(load);
    if (Wanted("thread")) r.Thread = ComponentRate(load, false);
    if (Wanted("iocp")) r.IOCP = ComponentRate(load, true);
    return rates.emplace(ALoad, r).first->second;
}

void BM_HTTPKeepAliveGet(benchmark::State& state) {
    if (!Usable(state)) return;
    const int loadIndex = static_cast<int>(state.range(0));
    const int which = static_cast<int>(state.range(1));
    const TRates& r = Rates(loadIndex);
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.Ours);
    }
    const double values[] = {r.Ours, r.Thread, r.IOCP, r.Nginx};
    static const char* const kNames[] = {"ours", "thread", "iocp", "nginx"};
    const int server = which % 4;
    if (values[server] <= 0 || (which >= 4 && r.Nginx <= 0)) {
        state.SkipWithError("wrk measured nothing");
        return;
    }
    const std::string load = kLoads[loadIndex].Name;
    if (which < 4) {
        state.SetLabel(load + " " + kNames[server]);
        state.counters["requests_per_second"] = values[server];
    } else {
        state.SetLabel(load + " " + kNames[server] + " / nginx");
        state.counters["ratio"] = values[server] / r.Nginx;
    }
}

void Rows(benchmark::internal::Benchmark* b) {
    // 0..3: rates of ours, thread, iocp, nginx; 4..6: ratios of ours, thread, iocp over nginx.
    for (int load = 0; load < 3; ++load)
        for (int which = 0; which < 7; ++which)
            b->Args({load, which});
}

BENCHMARK(BM_HTTPKeepAliveGet)->Name("HTTPServer/keepalive_get")->Apply(Rows)->Iterations(1);

} // namespace
