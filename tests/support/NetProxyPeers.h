// Real proxy servers for tests (microsocks, danted, tinyproxy) and the python targets behind them: each
// runs as a child process on a free loopback port and is stopped when the object goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "NetServerTestSupport.h"
#include "jovNetTCPClient.h"

extern char** environ;

namespace jov::testing {

// True once something accepts TCP connections on AHost:APort (IPv4 or IPv6 literal).
inline bool PortAccepts(const std::string& AHost, uint16_t APort) {
    const bool six = AHost.find(':') != std::string::npos;
    int s = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int rc = -1;
    if (six) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(APort);
        inet_pton(AF_INET6, AHost.c_str(), &a.sin6_addr);
        rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(APort);
        inet_pton(AF_INET, AHost.c_str(), &a.sin_addr);
        rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(s);
    return rc == 0;
}

// A program run with its output sent to a log file; killed (and reaped) when the object goes.
class TServerProcess {
public:
    TServerProcess(std::vector<std::string> AArgv, const std::string& ALogFile) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, ALogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (std::string& w : AArgv)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            FPid = -1;
            throw std::runtime_error("cannot start " + AArgv[0]);
        }
    }
    ~TServerProcess() { Stop(); }
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;

    void Stop() {
        if (FPid > 0) {
            kill(FPid, SIGTERM);
            int status = 0;
            // A server that ignores SIGTERM for too long is killed.
            for (int i = 0; i < 200 && waitpid(FPid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (waitpid(FPid, &status, WNOHANG) == 0) {
                kill(FPid, SIGKILL);
                waitpid(FPid, &status, 0);
            }
            FPid = -1;
        }
    }

    pid_t Pid() const { return FPid; }

private:
    pid_t FPid = -1;
};

// A private folder under /tmp, removed with its files when the object goes.
class TTempFolder {
public:
    TTempFolder() {
        char name[] = "/tmp/jovproxyXXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        FPath = name;
    }
    ~TTempFolder() {
        std::vector<std::string> argv = {"/bin/rm", "-rf", FPath};
        std::vector<char*> a;
        for (auto& w : argv)
            a.push_back(w.data());
        a.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    const std::string& Path() const { return FPath; }
    std::string File(const std::string& AName) const { return FPath + "/" + AName; }
    void Write(const std::string& AName, const std::string& AText) const {
        std::ofstream(File(AName), std::ios::binary) << AText;
    }

private:
    std::string FPath;
};

// A server started on a free port of AHost that must accept within ten seconds.
struct TProxyPeer {
    uint16_t Port = 0;
    std::unique_ptr<TServerProcess> Process;
};

inline void WaitAccepting(const std::string& AHost, uint16_t APort, const std::string& AWhat) {
    if (!WaitUntil([&] { return PortAccepts(AHost, APort); }, 10000))
        throw std::runtime_error(AWhat + " does not accept on port " + std::to_string(APort));
}

// microsocks (SOCKS 5) on AHost; with a user name, only that user and password pass.
inline TProxyPeer StartMicrosocks(const TTempFolder& ADir, const std::string& AHost = "127.0.0.1",
                                  const std::string& AUser = {}, const std::string& APassword = {}) {
    TProxyPeer peer;
    peer.Port = FreeTCPPort();
    std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", AHost, "-p", std::to_string(peer.Port)};
    if (!AUser.empty()) argv.insert(argv.end(), {"-u", AUser, "-P", APassword});
    peer.Process =
        std::make_unique<TServerProcess>(argv, ADir.File("microsocks" + std::to_string(peer.Port)));
    WaitAccepting(AHost, peer.Port, "microsocks");
    return peer;
}

// danted (SOCKS 4 and 5, CONNECT, BIND and UDP) on 127.0.0.1 without authentication.
inline TProxyPeer StartDanted(const TTempFolder& ADir) {
    TProxyPeer peer;
    peer.Port = FreeTCPPort();
    const std::string conf = "danted" + std::to_string(peer.Port) + ".conf";
    ADir.Write(conf, "logoutput: stderr\n"
                     "internal: 127.0.0.1 port = " +
                         std::to_string(peer.Port) +
                         "\n"
                         "external: 127.0.0.1\n"
                         "socksmethod: none\n"
                         "clientmethod: none\n"
                         "user.privileged: root\n"
                         "user.unprivileged: nobody\n"
                         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: bind connect udpassociate "
                         "bindreply udpreply }\n");
    peer.Process =
        std::make_unique<TServerProcess>(std::vector<std::string>{"/usr/sbin/danted", "-f", ADir.File(conf),
                                                                  "-N", "1", "-p", ADir.File(conf + ".pid")},
                                         ADir.File(conf + ".log"));
    WaitAccepting("127.0.0.1", peer.Port, "danted");
    return peer;
}

// tinyproxy on 127.0.0.1; with a user name it asks for Basic credentials (407, then closes).
inline TProxyPeer StartTinyproxy(const TTempFolder& ADir, const std::string& AUser = {},
                                 const std::string& APassword = {}) {
    TProxyPeer peer;
    peer.Port = FreeTCPPort();
    const std::string conf = "tinyproxy" + std::to_string(peer.Port) + ".conf";
    std::string text = "Port " + std::to_string(peer.Port) +
                       "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Critical\n";
    if (!AUser.empty()) text += "BasicAuth " + AUser + " " + APassword + "\n";
    ADir.Write(conf, text);
    peer.Process = std::make_unique<TServerProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", ADir.File(conf)},
        ADir.File(conf + ".log"));
    WaitAccepting("127.0.0.1", peer.Port, "tinyproxy");
    return peer;
}

// python3's http.server on 127.0.0.1 serving ADir (a file "hello.txt" is put there).
inline TProxyPeer StartHttpTarget(const TTempFolder& ADir, const std::string& ABody) {
    TProxyPeer peer;
    peer.Port = FreeTCPPort();
    ADir.Write("hello.txt", ABody);
    peer.Process = std::make_unique<TServerProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", std::to_string(peer.Port), "--bind",
                                 "127.0.0.1", "--directory", ADir.Path()},
        ADir.File("http" + std::to_string(peer.Port) + ".log"));
    WaitAccepting("127.0.0.1", peer.Port, "http.server");
    return peer;
}

// A python3 echo server on 127.0.0.1: every connection gets back what it sends.
inline TProxyPeer StartEchoTarget(const TTempFolder& ADir) {
    TProxyPeer peer;
    peer.Port = FreeTCPPort();
    const std::string script = R"PY(
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(16)
def serve(c):
    with c:
        while True:
            d = c.recv(65536)
            if not d: return
            c.sendall(d)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";
    peer.Process = std::make_unique<TServerProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-c", script, std::to_string(peer.Port)},
        ADir.File("echo" + std::to_string(peer.Port) + ".log"));
    WaitAccepting("127.0.0.1", peer.Port, "echo server");
    return peer;
}

// Socket helpers that the scripted peers put before their own code: readn(c, n) reads exactly n bytes
// (EOFError when the peer closes first); relay(a, b) carries both directions until both have closed.
inline constexpr const char* PythonSocketHelpers = R"PY(
import socket, threading
def readn(c, n):
    b = b""
    while len(b) < n:
        d = c.recv(n - len(b))
        if not d: raise EOFError
        b += d
    return b
def relay(a, b):
    def pump(x, y):
        try:
            while True:
                d = x.recv(65536)
                if not d: break
                y.sendall(d)
        except OSError: pass
        try: y.shutdown(socket.SHUT_WR)
        except OSError: pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True); t.start()
    pump(a, b); t.join()
)PY";

// Lower-case hexadecimal of the bytes of AText.
inline std::string Hex(const std::string& AText) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : AText) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The class name and the message of what AAction raises (empty when nothing is raised).
inline std::pair<std::string, std::string> Raised(const std::function<void()>& AAction) {
    try {
        AAction();
    } catch (const Exception& e) {
        return {e.ClassName(), e.Message()};
    }
    return {};
}

// GET /hello.txt from the target over AClient (through whatever proxy its transport has): the status
// line and the body.
inline std::pair<std::string, std::string> GetHello(TNetTCPClient* AClient, const std::string& AHost,
                                                    uint16_t APort) {
    AClient->Connect(AHost, APort);
    AClient->IOHandler()->Write(std::string("GET /hello.txt HTTP/1.0\r\nHost: x\r\n\r\n"));
    const std::string status = AClient->IOHandler()->ReadLn();
    const std::string all = AClient->IOHandler()->AllData();
    AClient->Disconnect();
    const size_t body = all.find("\r\n\r\n");
    return {status, body == std::string::npos ? std::string() : all.substr(body + 4)};
}

} // namespace jov::testing
