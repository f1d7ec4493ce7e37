// A socket peer for tests: a /usr/bin/python3 script started by the test, talking to it over loopback.
// The script writes lines to its standard output (the first one usually the port it listens on); the
// test reads them with a time-out, so a peer that goes wrong fails the test instead of hanging it. The
// peer is stopped (and reaped) when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace jov::testing {

class TPythonPeer {
public:
    // Runs the script (the text of a program) with the arguments given.
    explicit TPythonPeer(const std::string& AScript, const std::vector<std::string>& AArgs = {}) {
        int out[2];
        int in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        std::vector<std::string> words = {"/usr/bin/python3", "-u", "-c", AScript};
        words.insert(words.end(), AArgs.begin(), AArgs.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        FOut = out[0];
        FIn = in[1];
        if (rc != 0) {
            FPid = -1;
            throw std::runtime_error("cannot start /usr/bin/python3");
        }
    }
    ~TPythonPeer() { Stop(); }
    TPythonPeer(const TPythonPeer&) = delete;
    TPythonPeer& operator=(const TPythonPeer&) = delete;

    // The next line the peer wrote (without its line break); throws when none comes within ATimeoutMS
    // or the peer ended.
    std::string ReadLine(int ATimeoutMS = 20000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMS);
        for (;;) {
            auto nl = FPending.find('\n');
            if (nl != std::string::npos) {
                std::string line = FPending.substr(0, nl);
                FPending.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("the peer wrote no line in time");
            pollfd p{FOut, POLLIN, 0};
            int rc = ::poll(&p, 1, static_cast<int>(left.count()));
            if (rc < 0) continue;
            if (rc == 0) continue;
            char buf[4096];
            ssize_t n = ::read(FOut, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("the peer ended; it wrote: " + FPending);
            FPending.append(buf, static_cast<size_t>(n));
        }
    }

    // The first line read as a port number.
    int ReadPort() { return std::stoi(ReadLine()); }

    // Writes a line to the peer's standard input.
    void WriteLine(const std::string& ALine) {
        std::string text = ALine + "\n";
        if (::write(FIn, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot write to the peer");
    }

    // Waits for the peer to end by itself; its exit code (-1 when it had to be killed).
    int Wait(int ATimeoutMS = 20000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMS);
        while (FPid > 0) {
            int status = 0;
            pid_t r = waitpid(FPid, &status, WNOHANG);
            if (r == FPid) {
                FPid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                Stop();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    void Stop() {
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            int status = 0;
            waitpid(FPid, &status, 0);
            FPid = -1;
        }
        if (FOut >= 0) ::close(FOut);
        if (FIn >= 0) ::close(FIn);
        FOut = FIn = -1;
    }

private:
    pid_t FPid = -1;
    int FOut = -1;
    int FIn = -1;
    std::string FPending;
};

// Prints a port on which nothing listens (taken and given back at once).
inline constexpr const char* FreePortScript = R"PY(
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
)PY";

// Listens with an accept queue of 0 that it never drains and fills it with connections of its own, so
// further connects get no answer; prints the port, then stays until its input closes.
inline constexpr const char* FullQueueScript = R"PY(
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(0)
port = s.getsockname()[1]
fill = []
for i in range(4):
    c = socket.socket(); c.setblocking(False)
    try: c.connect(("127.0.0.1", port))
    except BlockingIOError: pass
    fill.append(c)
print(port)
sys.stdin.read()
)PY";

} // namespace jov::testing
