// New TLS 1.3 connections per second accepted by a TNetCustomTCPServer on the OpenSSL server transport,
// against `openssl s_server` on the same key and machine. The server side is pinned to core 0, the
// drivers (`openssl s_time -new -tls1_3`, one per core from core 1 on, at most three) to their own cores.
// Each row reports ours_cps, s_server_cps and their ratio; rows for an ECDSA P-256 and an RSA-2048 key.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jovNetCustomTCPServer.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetStartUp.h"

using namespace jov;

namespace {

constexpr int kDriveSeconds = 4;

void StartLibraryOnce() {
    static const bool started = [] {
        NetLibraryStartUp();
        return true;
    }();
    (void)started;
}

std::string Shell(const std::string& ACommand) {
    std::string out;
    if (FILE* pipe = ::popen((ACommand + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

uint16_t FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

bool Accepts(uint16_t APort) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(APort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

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

int DriverCount() {
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::max(1L, std::min(3L, cores - 1)));
}

// Runs the drivers side by side; the connections made per second of wall time, all drivers together.
double Drive(uint16_t APort) {
    const int drivers = DriverCount();
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<std::future<std::string>> runs;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < drivers; ++i) {
        const std::string pin = cores > 1 ? "taskset -c " + std::to_string(1 + i % (cores - 1)) + " " : "";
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

// Pins the calling thread (and every thread it starts from now on) to core 0 while the scope lasts.
class TPinServer {
public:
    TPinServer() {
        FHad = ::sched_getaffinity(0, sizeof FOld, &FOld) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    ~TPinServer() {
        if (FHad) ::sched_setaffinity(0, sizeof FOld, &FOld);
    }

private:
    cpu_set_t FOld;
    bool FHad = false;
};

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
        TPinServer pin;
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
    for (int i = 0; i < 200 && !Accepts(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    state.counters["drivers"] = DriverCount();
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
