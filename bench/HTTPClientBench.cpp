// The HTTP client against other clients on the same load: keep-alive GETs of a small response (12 bytes
// of text) from nginx on loopback, one request at a time on one connection. nginx runs as one process on
// one core; each client in turn runs on one other core: ours (this thread), the HTTP client component
// (its token, log and TLS choice on every request), `wrk -t1 -c1` and a /usr/bin/python3 http.client
// loop. The rows .../ours, .../component, .../wrk and .../python report requests per second;
// .../ratio_wrk, .../ratio_python and .../component_ratio_wrk report ours over theirs (targets: 0.5 of
// wrk or more for the client, 0.9 for the component). nginx
// runs from a temporary prefix with its own configuration on a free port and is stopped afterwards.
// Rows are skipped when wrk, taskset or nginx is missing or the machine has fewer than three cores.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "Streams.h"
#include "jovHTTP_Client.h"
#include "jovNetHTTP.h"

using namespace jov;
using namespace jov::bench;

namespace {

constexpr int kServerCore = 1;
constexpr int kClientCore = 2;
constexpr int kSeconds = 5;

bool Usable(benchmark::State& state) {
    return HaveCoresAndTools(state,
                             {"/usr/bin/wrk", "/usr/bin/taskset", "/usr/sbin/nginx", "/usr/bin/python3"});
}

template <typename TClient> double OursRate(const TNginx& ANginx) {
    StartLibraryOnce();
    PinThisThread(kClientCore);
    TOwned<TClient> http = MakeOwned<TClient>();
    http->SetUseNagle(false);
    TMemoryStream body;
    const std::string url = ANginx.URL();
    // One request first, so the connection is open and the run measures only reuse.
    http->Get(url, &body);
    int64_t count = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(kSeconds);
    auto now = start;
    while (now < end) {
        for (int i = 0; i < 64; ++i) {
            body.Clear();
            http->Get(url, &body);
        }
        count += 64;
        now = std::chrono::steady_clock::now();
    }
    const double seconds = std::chrono::duration<double>(now - start).count();
    UnpinThisThread();
    if (body.Size() != 12 || http->ResponseCode() != 200) return 0;
    return static_cast<double>(count) / seconds;
}

double WrkRate(const TNginx& ANginx) {
    return WrkRequestsPerSecond(RunCommand("/usr/bin/taskset -c " + std::to_string(kClientCore) +
                                               " /usr/bin/wrk -t1 -c1 -d" + std::to_string(kSeconds) + "s " +
                                               ANginx.URL(),
                                           true));
}

double PythonRate(const TNginx& ANginx) {
    const std::string script = "import http.client, time\n"
                               "c = http.client.HTTPConnection('127.0.0.1', " +
                               std::to_string(ANginx.Port) +
                               ")\n"
                               "c.request('GET', '/'); c.getresponse().read()\n"
                               "n = 0; t0 = time.monotonic(); end = t0 + " +
                               std::to_string(kSeconds) +
                               "\n"
                               "while time.monotonic() < end:\n"
                               "    for _ in range(64):\n"
                               "        c.request('GET', '/'); r = c.getresponse(); r.read()\n"
                               "    n += 64\n"
                               "print(n / (time.monotonic() - t0))\n";
    char name[] = "/tmp/jovhttpcbenchXXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return 0;
    if (::write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
        ::close(fd);
        ::unlink(name);
        return 0;
    }
    ::close(fd);
    const std::string out =
        RunCommand("/usr/bin/taskset -c " + std::to_string(kClientCore) + " /usr/bin/python3 " + name, true);
    ::unlink(name);
    return std::atof(out.c_str());
}

struct TRates {
    double Ours = 0;
    double Component = 0;
    double Wrk = 0;
    double Python = 0;
};

// Every client measured once per run against one nginx, so the rows share the measurements.
const TRates& Rates() {
    static const TRates rates = [] {
        TRates r;
        TNginx nginx({.Core = kServerCore,
                      .WorkerConnections = 64,
                      .KeepAlive = "  keepalive_requests 100000000;\n  keepalive_timeout 600s;\n",
                      .PrefixTemplate = "/tmp/jovnginxcXXXXXX"});
        r.Wrk = WrkRate(nginx);
        r.Python = PythonRate(nginx);
        r.Ours = OursRate<TNetHTTP>(nginx);
        r.Component = OursRate<TjovNetHTTP>(nginx);
        return r;
    }();
    return rates;
}

void BM_HTTPClientKeepAliveGet(benchmark::State& state, int AWhich) {
    if (!Usable(state)) return;
    const TRates& r = Rates();
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.Ours);
    }
    if (r.Ours <= 0 || r.Component <= 0 || r.Wrk <= 0 || r.Python <= 0) {
        state.SkipWithError("a client measured nothing");
        return;
    }
    switch (AWhich) {
    case 0:
        state.counters["requests_per_second"] = r.Ours;
        break;
    case 1:
        state.counters["requests_per_second"] = r.Wrk;
        break;
    case 2:
        state.counters["requests_per_second"] = r.Python;
        break;
    case 3:
        state.counters["ratio"] = r.Ours / r.Wrk;
        break;
    case 5:
        state.counters["requests_per_second"] = r.Component;
        break;
    case 6:
        state.counters["ratio"] = r.Component / r.Wrk;
        break;
    default:
        state.counters["ratio"] = r.Ours / r.Python;
        break;
    }
}

BENCHMARK_CAPTURE(BM_HTTPClientKeepAliveGet, ours, 0)->Name("HTTPClient/keepalive_get/ours")->Iterations(1);
BENCHMARK_CAPTURE(BM_HTTPClientKeepAliveGet, wrk, 1)->Name("HTTPClient/keepalive_get/wrk")->Iterations(1);
BENCHMARK_CAPTURE(BM_HTTPClientKeepAliveGet, python, 2)
    ->Name("HTTPClient/keepalive_get/python")
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_HTTPClientKeepAliveGet, ratio_wrk, 3)
    ->Name("HTTPClient/keepalive_get/ratio_wrk")
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_HTTPClientKeepAliveGet, ratio_python, 4)
    ->Name("HTTPClient/keepalive_get/ratio_python")
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_HTTPClientKeepAliveGet, component, 5)
    ->Name("HTTPClient/keepalive_get/component")
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_HTTPClientKeepAliveGet, component_ratio_wrk, 6)
    ->Name("HTTPClient/keepalive_get/component_ratio_wrk")
    ->Iterations(1);

} // namespace
