// The HTTP client against other clients on the same load: keep-alive GETs of a small response (12 bytes
// of text) from nginx on loopback, one request at a time on one connection. nginx runs as one process on
// one core; each client in turn runs on one other core: ours (this thread), `wrk -t1 -c1` and a
// /usr/bin/python3 http.client loop. The rows .../ours, .../wrk and .../python report requests per
// second; .../ratio_wrk and .../ratio_python report ours over theirs (target: 0.5 of wrk or more). nginx
// runs from a temporary prefix with its own configuration on a free port and is stopped afterwards.
// Rows are skipped when wrk, taskset or nginx is missing or the machine has fewer than three cores.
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

#include "Streams.h"
#include "jovNetHTTP.h"
#include "jovNetStartUp.h"

extern char** environ;

using namespace jov;

namespace {

constexpr int kServerCore = 1;
constexpr int kClientCore = 2;
constexpr int kSeconds = 5;

bool HaveTool(const char* APath) {
    return ::access(APath, X_OK) == 0;
}

bool Usable(benchmark::State& state) {
    if (std::thread::hardware_concurrency() < 3) {
        state.SkipWithError("fewer than three cores");
        return false;
    }
    for (const char* tool : {"/usr/bin/wrk", "/usr/bin/taskset", "/usr/sbin/nginx", "/usr/bin/python3"})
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

std::string RunCommand(const std::string& ACommand) {
    FILE* f = ::popen(ACommand.c_str(), "r");
    if (f == nullptr) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    ::pclose(f);
    return out;
}

// nginx on one core from a temporary prefix; stopped and removed with the object.
class TNginx {
public:
    TNginx() {
        char tmpl[] = "/tmp/jovnginxcXXXXXX";
        FPrefix = ::mkdtemp(tmpl);
        Port = FreePort();
        {
            std::ofstream conf(FPrefix + "/nginx.conf");
            conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << FPrefix
                 << "/nginx.pid;\n"
                 << "error_log " << FPrefix << "/error.log;\n"
                 << "events { worker_connections 64; }\n"
                 << "http {\n  access_log off;\n  keepalive_requests 100000000;\n  keepalive_timeout 600s;\n"
                 << "  client_body_temp_path " << FPrefix << "/body;\n  proxy_temp_path " << FPrefix
                 << "/proxy;\n  fastcgi_temp_path " << FPrefix << "/fastcgi;\n  uwsgi_temp_path " << FPrefix
                 << "/uwsgi;\n  scgi_temp_path " << FPrefix << "/scgi;\n"
                 << "  server {\n    listen 127.0.0.1:" << Port << ";\n"
                 << "    location / { default_type text/plain; return 200 \"hello world\\n\"; }\n  }\n}\n";
        }
        const std::string core = std::to_string(kServerCore);
        const std::string conf = FPrefix + "/nginx.conf";
        const std::string errorLog = FPrefix + "/error.log";
        const char* argv[] = {"/usr/bin/taskset",
                              "-c",
                              core.c_str(),
                              "/usr/sbin/nginx",
                              "-p",
                              FPrefix.c_str(),
                              "-e",
                              errorLog.c_str(),
                              "-c",
                              conf.c_str(),
                              nullptr};
        if (posix_spawn(&FPid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) FPid = -1;
        for (int i = 0; i < 200 && FPid > 0; ++i) {
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(Port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
            if (up) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~TNginx() {
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            int status = 0;
            ::waitpid(FPid, &status, 0);
        }
        std::system(("rm -rf '" + FPrefix + "'").c_str());
    }
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port) + "/"; }

    uint16_t Port = 0;

private:
    std::string FPrefix;
    pid_t FPid = -1;
};

double OursRate(const TNginx& ANginx) {
    static const bool started = [] {
        NetLibraryStartUp();
        return true;
    }();
    (void)started;
    PinThisThread(kClientCore);
    TOwned<TNetHTTP> http = MakeOwned<TNetHTTP>();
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
    const std::string out =
        RunCommand("/usr/bin/taskset -c " + std::to_string(kClientCore) + " /usr/bin/wrk -t1 -c1 -d" +
                   std::to_string(kSeconds) + "s " + ANginx.URL() + " 2>&1");
    const size_t at = out.find("Requests/sec:");
    if (at == std::string::npos || out.find("Non-2xx") != std::string::npos) return 0;
    return std::atof(out.c_str() + at + 13);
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
    const std::string out = RunCommand("/usr/bin/taskset -c " + std::to_string(kClientCore) +
                                       " /usr/bin/python3 " + name + " 2>&1");
    ::unlink(name);
    return std::atof(out.c_str());
}

struct TRates {
    double Ours = 0;
    double Wrk = 0;
    double Python = 0;
};

// Every client measured once per run against one nginx, so the rows share the measurements.
const TRates& Rates() {
    static const TRates rates = [] {
        TRates r;
        TNginx nginx;
        r.Wrk = WrkRate(nginx);
        r.Python = PythonRate(nginx);
        r.Ours = OursRate(nginx);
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
    if (r.Ours <= 0 || r.Wrk <= 0 || r.Python <= 0) {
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

} // namespace
