// New TLS 1.3 connections per second accepted by a TNetCustomTCPServer on the OpenSSL server transport,
// against `openssl s_server` on the same key and machine. The server side is pinned to core 0, the
// drivers (`openssl s_time -new -tls1_3`, one per core from core 1 on, at most three) to their own cores.
// Each row reports ours_cps, s_server_cps and their ratio; rows for an ECDSA P-256 and an RSA-2048 key.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "jovNetCustomTCPServer.h"
#include "jovNetSSLOpenSSL.h"

using namespace jov;
using namespace jov::bench;

namespace {

constexpr int kDriveSeconds = 4;

// A key and a self-signed certificate in a private folder, removed at the end.
struct TKeyFiles {
    explicit TKeyFiles(const std::string& AKeyArgs) {
        char name[] = "/tmp/joventlsbenchXXXXXX";
        if (::mkdtemp(name) != nullptr) Dir = name;
        Shell("openssl req -x509 " + AKeyArgs + " -nodes -keyout " + Key() + " -out " + Cert() +
              " -subj /CN=localhost -days 2");
    }
    ~TKeyFiles() {
        if (!Dir.empty()) Shell("rm -rf " + Dir);
    }
    std::string Key() const { return Dir + "/key.pem"; }
    std::string Cert() const { return Dir + "/cert.pem"; }
    std::string Dir;
};

// Runs the drivers side by side; the connections made per second of wall time, all drivers together.
double Drive(uint16_t APort) {
    const int drivers = LoadCoreCount();
    std::vector<std::future<std::string>> runs;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < drivers; ++i) {
        const int core = LoadCore(i);
        const std::string pin = core >= 0 ? "taskset -c " + std::to_string(core) + " " : "";
        runs.push_back(std::async(std::launch::async, [=] {
            return Shell(pin + "openssl s_time -connect 127.0.0.1:" + std::to_string(APort) +
                         " -new -tls1_3 -time " + std::to_string(kDriveSeconds));
        }));
    }
    long connections = 0;
    for (auto& run : runs) {
        const std::string out = run.get();
        // "N connections in T.TTs; ..." (the first such line is the -new run).
        const size_t at = out.find(" connections in ");
        if (at == std::string::npos) continue;
        size_t begin = out.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        connections += std::atol(out.substr(begin, at - begin).c_str());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return seconds > 0 ? connections / seconds : 0;
}

double OursPerSecond(const TKeyFiles& AKeys) {
    TOwned<TNetServerIOHandlerSSLOpenSSL> tls(New<TNetServerIOHandlerSSLOpenSSL>(nullptr));
    tls->SSLOptions()->CertFile = AKeys.Cert();
    tls->SSLOptions()->KeyFile = AKeys.Key();
    tls->SSLOptions()->SetSSLVersions(SSLVersionBit(sslvTLSv1_3));
    TOwned<TNetCustomTCPServer> server(New<TNetCustomTCPServer>(nullptr));
    TNetSocketHandle* binding = server->Bindings()->Add();
    binding->IP = "127.0.0.1";
    binding->Port = FreePort();
    server->ListenQueue = 512;
    server->SetIOHandler(tls.get());
    server->OnConnect = [](TNetContext* AContext) {
        static_cast<TNetSSLIOHandlerSocketOpenSSL*>(AContext->Connection()->IOHandler())
            ->SetPassThrough(false);
    };
    server->OnExecute = [](TNetContext* AContext) { AContext->Connection()->IOHandler()->ReadLn(); };
    server->OnException = [](TNetContext*, const std::exception&) {};
    {
        // The listener and every thread it starts inherit core 0.
        TPin pin(0);
        server->SetActive(true);
    }
    const double rate = Drive(binding->Port);
    server->SetActive(false);
    return rate;
}

double SServerPerSecond(const TKeyFiles& AKeys) {
    const uint16_t port = FreePort();
    const std::string pidFile = AKeys.Dir + "/s_server.pid";
    Shell("taskset -c 0 openssl s_server -quiet -www -tls1_3 -accept 127.0.0.1:" + std::to_string(port) +
          " -cert " + AKeys.Cert() + " -key " + AKeys.Key() + " </dev/null >/dev/null 2>&1 & echo $! > " +
          pidFile);
    WaitAccepts(port, std::chrono::milliseconds(10));
    const double rate = Drive(port);
    Shell("kill $(cat " + pidFile + ")");
    return rate;
}

void BM_TLS13Accept(benchmark::State& state, const char* AKeyArgs) {
    StartLibraryOnce();
    TKeyFiles keys(AKeyArgs);
    double ours = 0, reference = 0;
    for (auto _ : state) {
        ours = OursPerSecond(keys);
        reference = SServerPerSecond(keys);
    }
    state.counters["ours_cps"] = ours;
    state.counters["s_server_cps"] = reference;
    state.counters["ratio"] = reference > 0 ? ours / reference : 0;
    state.counters["drivers"] = LoadCoreCount();
}

} // namespace

BENCHMARK_CAPTURE(BM_TLS13Accept, ecdsa_p256, "-newkey ec -pkeyopt ec_paramgen_curve:P-256")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TLS13Accept, rsa_2048, "-newkey rsa:2048")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
