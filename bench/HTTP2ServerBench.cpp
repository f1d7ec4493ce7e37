// The WebSocket-and-HTTP server speaking HTTP/2 against nghttpd on the same load: h2load -n N -c C -m M
// over prior-knowledge h2c, fetching one small file (128 bytes) that both serve from a document root of
// their own. Both servers run on one and the same CPU core (our server's threads inherit the core of the
// thread that starts it; nghttpd runs with one worker under taskset), h2load on two other cores.
//  - H2Load/<load>/nghttpd: nghttpd's requests per second.
//  - H2Load/<load>/<model>: ours, for the thread-per-connection model ("thread") and the completion-port
//    model ("iocp"), and H2Load/<load>/<model>_ratio: ours over nghttpd's (target: 1.0 or more).
// <load> is c1_m1, c10_m10 or c100_m10 (clients, streams in flight per client). Each figure is the median
// of three runs, the servers taking turns within each run. A run counts only when every request
// succeeded; a server that refuses HTTP/2 (or fails any request) marks its rows failed with what h2load
// said. JOV_BENCH_H2_REQUESTS sets the requests per run (default 20,000 for c1_m1, 100,000 otherwise).
// Rows are skipped when h2load, taskset or nghttpd is missing or the machine has fewer than three cores.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "jovWebSocket_Server.h"

using namespace jov;
using namespace jov::bench;

namespace {

constexpr int kServerCore = 1;
constexpr const char* kLoadCores = "2,3";
constexpr const char* kFileName = "small.txt";
constexpr int kRuns = 3;

struct TLoad {
    const char* Name;
    int Clients;
    int Streams;
};
constexpr TLoad kLoads[] = {{"c1_m1", 1, 1}, {"c10_m10", 10, 10}, {"c100_m10", 100, 10}};

bool Usable(benchmark::State& AState) {
    return HaveCoresAndTools(AState, {"/usr/bin/h2load", "/usr/bin/taskset", "/usr/sbin/nghttpd"});
}

int RequestsFor(const TLoad& ALoad) {
    if (const char* n = std::getenv("JOV_BENCH_H2_REQUESTS"); n != nullptr && std::atoi(n) > 0)
        return std::atoi(n);
    return ALoad.Clients == 1 ? 20000 : 100000;
}

// A document root holding the small file; removed with the object.
class TDocumentRoot {
public:
    TDocumentRoot() {
        char dir[] = "/tmp/jovh2benchXXXXXX";
        if (::mkdtemp(dir) == nullptr) return;
        Path = dir;
        std::ofstream file(Path + "/" + kFileName, std::ios::binary);
        for (int i = 0; i < 128; ++i)
            file.put(static_cast<char>('a' + i % 26));
    }
    ~TDocumentRoot() {
        if (!Path.empty()) std::system(("rm -rf '" + Path + "'").c_str());
    }
    TDocumentRoot(const TDocumentRoot&) = delete;
    TDocumentRoot& operator=(const TDocumentRoot&) = delete;
    std::string Path;
};

// One h2load run: the rate, or the reason it does not count.
struct TRun {
    double Rate = 0;
    std::string Failure;
};

TRun RunH2Load(uint16_t APort, const TLoad& ALoad) {
    const int requests = RequestsFor(ALoad);
    const int threads = std::min(2, ALoad.Clients);
    // A server that stalls must not hold the run: h2load is given a bound of its own.
    const std::string out = RunCommand(
        std::string("/usr/bin/taskset -c ") + kLoadCores + " /usr/bin/timeout -k 5 120 /usr/bin/h2load -n " +
            std::to_string(requests) + " -c " + std::to_string(ALoad.Clients) + " -m " +
            std::to_string(ALoad.Streams) + " -t " + std::to_string(threads) +
            " http://127.0.0.1:" + std::to_string(APort) + "/" + kFileName,
        true);
    TRun run;
    const size_t at = out.find("requests: ");
    const size_t rate = out.find(" req/s");
    if (at == std::string::npos || rate == std::string::npos) {
        run.Failure = "h2load gave no result";
        return run;
    }
    long total = 0, started = 0, done = 0, succeeded = 0, failed = 0, errored = 0;
    std::sscanf(out.c_str() + at,
                "requests: %ld total, %ld started, %ld done, %ld succeeded, %ld failed, %ld errored", &total,
                &started, &done, &succeeded, &failed, &errored);
    // Status codes: only 2xx answers mean the file was served.
    const size_t codes = out.find("status codes: ");
    long s2 = 0, s3 = 0, s4 = 0, s5 = 0;
    if (codes != std::string::npos)
        std::sscanf(out.c_str() + codes, "status codes: %ld 2xx, %ld 3xx, %ld 4xx, %ld 5xx", &s2, &s3, &s4,
                    &s5);
    if (succeeded != requests || s2 != requests) {
        run.Failure = std::to_string(succeeded) + " of " + std::to_string(requests) + " succeeded, " +
                      std::to_string(s2) + " 2xx, " + std::to_string(failed) + " failed, " +
                      std::to_string(errored) + " errored";
        return run;
    }
    size_t begin = out.rfind(", ", rate);
    begin = begin == std::string::npos ? 0 : begin + 2;
    run.Rate = std::atof(out.c_str() + begin);
    if (run.Rate <= 0) run.Failure = "h2load reported no rate";
    return run;
}

// nghttpd with one worker on the server core, serving the document root over h2c; stopped with the object.
class TNghttpd {
public:
    explicit TNghttpd(const std::string& ARoot) {
        Port = FreePort();
        const std::string core = std::to_string(kServerCore);
        const std::string port = std::to_string(Port);
        const std::string docs = "--htdocs=" + ARoot;
        const char* argv[] = {"/usr/bin/taskset",  "-c",         core.c_str(),
                              "/usr/sbin/nghttpd", "--no-tls",   "--workers=1",
                              docs.c_str(),        port.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&FPid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) FPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (FPid > 0) WaitAccepts(Port, std::chrono::milliseconds(20));
    }
    ~TNghttpd() {
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            int status = 0;
            ::waitpid(FPid, &status, 0);
        }
    }
    TNghttpd(const TNghttpd&) = delete;
    TNghttpd& operator=(const TNghttpd&) = delete;
    bool Started() const { return FPid > 0 && Accepts(Port); }
    uint16_t Port = 0;

private:
    pid_t FPid = -1;
};

// Our server with HTTP/2 on, serving the document root, started on the server core.
class TOurH2Server {
public:
    TOurH2Server(const std::string& ARoot, bool AIOCP) : FServer(New<TjovWebSocketHTTPServer>(nullptr)) {
        StartLibraryOnce();
        Port = FreePort();
        TNetSocketHandle* b = FServer->Bindings()->Add();
        b->IP = "127.0.0.1";
        b->Port = Port;
        FServer->SetPort(Port);
        FServer->HTTPServer()->ListenQueue = 4096;
        FServer->SetNotifyEvents(neNoSync);
        FServer->SetKeepAlive(true);
        FServer->UseNagle = false;
        if (AIOCP) FServer->IOHandlerOptions()->IOHandlerType = iohIOCP;
        FServer->HTTP2Options()->Enabled = true;
        FServer->SetDocumentRoot(ARoot);
        // The listener and every connection thread inherit this core.
        TPin pin(kServerCore);
        FServer->SetActive(true);
    }
    ~TOurH2Server() {
        try {
            FServer->SetActive(false);
        } catch (...) {
        }
    }
    TOurH2Server(const TOurH2Server&) = delete;
    TOurH2Server& operator=(const TOurH2Server&) = delete;
    uint16_t Port = 0;

private:
    TOwned<TjovWebSocketHTTPServer> FServer;
};

double Median(std::vector<double> AValues) {
    std::sort(AValues.begin(), AValues.end());
    return AValues[AValues.size() / 2];
}

// The figures of one server under one load: the median rate, or why it failed.
struct TFigure {
    double Rate = 0;
    std::string Failure;
};

// Every server under every load, measured once per process, so all rows share one set of runs.
using TFigures = std::map<std::string, TFigure>;

const TFigures& Figures() {
    static const TFigures figures = [] {
        StartLibraryOnce();
        TFigures result;
        TDocumentRoot root;
        const char* servers[] = {"nghttpd", "thread", "iocp"};
        for (const TLoad& load : kLoads) {
            std::map<std::string, std::vector<double>> rates;
            std::map<std::string, std::string> failures;
            for (int run = 0; run < kRuns; ++run)
                for (const char* server : servers) {
                    if (!failures[server].empty()) continue;
                    TRun r;
                    if (std::string(server) == "nghttpd") {
                        TNghttpd nghttpd(root.Path);
                        if (!nghttpd.Started())
                            r.Failure = "nghttpd did not start";
                        else
                            r = RunH2Load(nghttpd.Port, load);
                    } else {
                        TOurH2Server ours(root.Path, std::string(server) == "iocp");
                        r = RunH2Load(ours.Port, load);
                        // Tells a server without HTTP/2 from one that does not serve the file at all.
                        if (!r.Failure.empty())
                            r.Failure +=
                                "; over HTTP/1.1 the file gets " +
                                RunCommand("/usr/bin/curl -s -o /dev/null --max-time 10 -w '%{http_code}' "
                                           "http://127.0.0.1:" +
                                           std::to_string(ours.Port) + "/" + kFileName);
                    }
                    if (!r.Failure.empty())
                        failures[server] = r.Failure;
                    else
                        rates[server].push_back(r.Rate);
                }
            for (const char* server : servers) {
                TFigure& f = result[std::string(load.Name) + "/" + server];
                f.Failure = failures[server];
                if (f.Failure.empty() && !rates[server].empty()) f.Rate = Median(rates[server]);
            }
        }
        return result;
    }();
    return figures;
}

// AServer: "nghttpd", or a model of ours; ARatio: ours over nghttpd's instead of the rate.
void BM_H2Load(benchmark::State& AState, const TLoad& ALoad, const std::string& AServer, bool ARatio) {
    if (!Usable(AState)) return;
    const TFigures& figures = Figures();
    for (auto _ : AState)
        benchmark::DoNotOptimize(figures.size());
    const TFigure& ours = figures.at(std::string(ALoad.Name) + "/" + AServer);
    const TFigure& reference = figures.at(std::string(ALoad.Name) + "/nghttpd");
    if (!ours.Failure.empty()) {
        AState.SkipWithError(("failed: " + ours.Failure).c_str());
        return;
    }
    if (!ARatio) {
        AState.counters["requests_per_second"] = ours.Rate;
        return;
    }
    if (!reference.Failure.empty()) {
        AState.SkipWithError(("nghttpd failed: " + reference.Failure).c_str());
        return;
    }
    AState.counters["ratio"] = ours.Rate / reference.Rate;
}

const bool kRegistered = [] {
    for (const TLoad& load : kLoads) {
        const std::string base = std::string("H2Load/") + load.Name + "/";
        benchmark::RegisterBenchmark((base + "nghttpd").c_str(), BM_H2Load, load, std::string("nghttpd"),
                                     false)
            ->Iterations(1);
        for (const char* model : {"thread", "iocp"}) {
            benchmark::RegisterBenchmark((base + model).c_str(), BM_H2Load, load, std::string(model), false)
                ->Iterations(1);
            benchmark::RegisterBenchmark((base + model + "_ratio").c_str(), BM_H2Load, load,
                                         std::string(model), true)
                ->Iterations(1);
        }
    }
    return true;
}();

} // namespace
