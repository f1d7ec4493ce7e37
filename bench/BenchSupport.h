// Helpers the benchmark drivers share: loopback ports, core pinning, shell commands, tools, the library's
// start-up, and nginx from a temporary prefix as a reference server.
#pragma once

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

#include "jovNetStartUp.h"

extern char** environ;

namespace jov::bench {

// Benchmarks never shut the library down, so one start-up serves the whole run.
inline void StartLibraryOnce() {
    static const bool started = [] {
        NetLibraryStartUp();
        return true;
    }();
    (void)started;
}

inline bool HaveTool(const char* APath) {
    return ::access(APath, X_OK) == 0;
}

// Skips the row unless the machine has three cores and every tool is there.
inline bool HaveCoresAndTools(benchmark::State& AState, std::initializer_list<const char*> ATools) {
    if (std::thread::hardware_concurrency() < 3) {
        AState.SkipWithError("fewer than three cores");
        return false;
    }
    for (const char* tool : ATools)
        if (!HaveTool(tool)) {
            AState.SkipWithError((std::string(tool) + " missing").c_str());
            return false;
        }
    return true;
}

// A port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreePort() {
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

// A connected socket to 127.0.0.1:APort with Nagle off, or -1.
inline int ConnectLoopback(uint16_t APort) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(APort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

inline bool Accepts(uint16_t APort) {
    const int s = ConnectLoopback(APort);
    if (s < 0) return false;
    ::close(s);
    return true;
}

// Waits until something listens on the port, at most ATries steps of AStep.
inline void WaitAccepts(uint16_t APort, std::chrono::milliseconds AStep, int ATries = 200) {
    for (int i = 0; i < ATries && !Accepts(APort); ++i)
        std::this_thread::sleep_for(AStep);
}

inline void PinThisThread(int ACore) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(ACore, &set);
    sched_setaffinity(0, sizeof set, &set);
}

inline void UnpinThisThread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
        CPU_SET(i, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Pins the calling thread (and every thread it starts meanwhile) to one core while the scope lasts.
class TPin {
public:
    explicit TPin(int ACore) {
        FHad = ::sched_getaffinity(0, sizeof FOld, &FOld) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(ACore, &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    ~TPin() {
        if (FHad) ::sched_setaffinity(0, sizeof FOld, &FOld);
    }
    TPin(const TPin&) = delete;
    TPin& operator=(const TPin&) = delete;

private:
    cpu_set_t FOld;
    bool FHad = false;
};

// Load generators run beside a server on core 0: one per core from core 1 on, at most three.
inline int LoadCoreCount() {
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::max(1L, std::min(3L, cores - 1)));
}

// The core of load generator AIndex, or -1 on a one-core machine.
inline int LoadCore(int AIndex) {
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (cores < 2) return -1;
    return static_cast<int>(1 + AIndex % (cores - 1));
}

// What the command prints on its standard output (and its error output with AWithErrors); empty when it
// cannot be started.
inline std::string RunCommand(const std::string& ACommand, bool AWithErrors = false) {
    std::string out;
    if (FILE* f = ::popen((AWithErrors ? ACommand + " 2>&1" : ACommand).c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

inline std::string Shell(const std::string& ACommand) {
    return RunCommand(ACommand, true);
}

// The rate in wrk's output, 0 when there is none or some answers were not 2xx (the rate means nothing then).
inline double WrkRequestsPerSecond(const std::string& AOutput) {
    const size_t at = AOutput.find("Requests/sec:");
    if (at == std::string::npos || AOutput.find("Non-2xx") != std::string::npos) return 0;
    return std::atof(AOutput.c_str() + at + 13);
}

// nginx as one process on one core, from a temporary prefix with its own configuration on a free port,
// answering every GET with a 12-byte text; stopped and removed with the object.
class TNginx {
public:
    struct TOptions {
        int Core = 1;
        int WorkerConnections = 1024;
        // Lines of the http block that tune keep-alive.
        std::string KeepAlive = "  keepalive_requests 1000000;\n";
        const char* PrefixTemplate = "/tmp/jovnginxXXXXXX";
    };

    explicit TNginx(const TOptions& AOptions) {
        std::string tmpl = AOptions.PrefixTemplate;
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        FPrefix = tmpl;
        Port = FreePort();
        {
            std::ofstream conf(FPrefix + "/nginx.conf");
            conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << FPrefix
                 << "/nginx.pid;\n"
                 << "error_log " << FPrefix << "/error.log;\n"
                 << "events { worker_connections " << AOptions.WorkerConnections << "; }\n"
                 << "http {\n  access_log off;\n"
                 << AOptions.KeepAlive << "  client_body_temp_path " << FPrefix
                 << "/body;\n  proxy_temp_path " << FPrefix << "/proxy;\n  fastcgi_temp_path " << FPrefix
                 << "/fastcgi;\n  uwsgi_temp_path " << FPrefix << "/uwsgi;\n  scgi_temp_path " << FPrefix
                 << "/scgi;\n"
                 << "  server {\n    listen 127.0.0.1:" << Port << ";\n"
                 << "    location / { default_type text/plain; return 200 \"hello world\\n\"; }\n  }\n}\n";
        }
        const std::string core = std::to_string(AOptions.Core);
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
        if (posix_spawn(&FPid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            FPid = -1;
            return;
        }
        WaitAccepts(Port, std::chrono::milliseconds(20));
    }
    ~TNginx() {
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            int status = 0;
            ::waitpid(FPid, &status, 0);
        }
        if (!FPrefix.empty()) std::system(("rm -rf '" + FPrefix + "'").c_str());
    }
    TNginx(const TNginx&) = delete;
    TNginx& operator=(const TNginx&) = delete;

    bool Started() const { return FPid > 0; }
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port) + "/"; }

    uint16_t Port = 0;

private:
    std::string FPrefix;
    pid_t FPid = -1;
};

} // namespace jov::bench
