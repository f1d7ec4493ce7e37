// The HTTP server against nginx on the same load: wrk -t2 -c100 -d10s of keep-alive GETs of a small
// response (12 bytes of text). Both servers run on one and the same CPU core (the server's threads
// inherit the core of the thread that starts it; nginx runs as one process under taskset), wrk on two
// other cores. The rows .../ours and .../nginx report requests per second; .../ratio reports ours over
// nginx's (target: 0.5 or more). nginx runs from a temporary prefix with its own configuration on a
// free port, and is stopped at the end of its row. Rows are skipped when wrk, taskset or nginx is
// missing or the machine has fewer than three cores.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "jovNetCustomHTTPServer.h"
#include "jovNetStartUp.h"

extern char** environ;

using namespace jov;

namespace {

constexpr int kServerCore = 1;
constexpr const char* kLoadCores = "2,3";
constexpr const char* kBody = "hello world\n";

void StartLibraryOnce() {
    static const bool started = [] {
        NetLibraryStartUp();
        return true;
    }();
    (void)started;
}

bool HaveTool(const char* APath) {
    return ::access(APath, X_OK) == 0;
}

bool Usable(benchmark::State& state) {
    if (std::thread::hardware_concurrency() < 3) {
        state.SkipWithError("fewer than three cores");
        return false;
    }
    for (const char* tool : {"/usr/bin/wrk", "/usr/bin/taskset", "/usr/sbin/nginx"})
        if (!HaveTool(tool)) {
            state.SkipWithError((std::string(tool) + " missing").c_str());
            return false;
        }
    return true;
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

void PinThisThread(int ACore) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(ACore, &set);
    sched_setaffinity(0, sizeof set, &set);
}

void UnpinThisThread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
        CPU_SET(i, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Requests per second that wrk reports for the URL (0 when it failed).
double RunWrk(uint16_t APort) {
    const std::string command = std::string("/usr/bin/taskset -c ") + kLoadCores +
                                " /usr/bin/wrk -t2 -c100 -d10s http://127.0.0.1:" + std::to_string(APort) +
                                "/ 2>&1";
    FILE* f = ::popen(command.c_str(), "r");
    if (f == nullptr) return 0;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    ::pclose(f);
    const size_t at = out.find("Requests/sec:");
    if (at == std::string::npos) return 0;
    // Non-2xx answers or socket errors would make the rate meaningless.
    if (out.find("Non-2xx") != std::string::npos) return 0;
    return std::atof(out.c_str() + at + 13);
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
    char tmpl[] = "/tmp/jovnginxXXXXXX";
    const std::string prefix = ::mkdtemp(tmpl);
    const uint16_t port = FreePort();
    {
        std::ofstream conf(prefix + "/nginx.conf");
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << prefix << "/nginx.pid;\n"
             << "error_log " << prefix << "/error.log;\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
             << "  client_body_temp_path " << prefix << "/body;\n  proxy_temp_path " << prefix << "/proxy;\n"
             << "  fastcgi_temp_path " << prefix << "/fastcgi;\n  uwsgi_temp_path " << prefix << "/uwsgi;\n"
             << "  scgi_temp_path " << prefix << "/scgi;\n"
             << "  server {\n    listen 127.0.0.1:" << port << ";\n"
             << "    location / { default_type text/plain; return 200 \"hello world\\n\"; }\n  }\n}\n";
    }
    const std::string core = std::to_string(kServerCore);
    const std::string conf = prefix + "/nginx.conf";
    const std::string errorLog = prefix + "/error.log";
    const char* argv[] = {"/usr/bin/taskset",
                          "-c",
                          core.c_str(),
                          "/usr/sbin/nginx",
                          "-p",
                          prefix.c_str(),
                          "-e",
                          errorLog.c_str(),
                          "-c",
                          conf.c_str(),
                          nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
    // Wait until it listens.
    for (int i = 0; i < 200; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double rate = RunWrk(port);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::system(("rm -rf '" + prefix + "'").c_str());
    return rate;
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
