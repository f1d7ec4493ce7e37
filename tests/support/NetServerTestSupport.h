// Helpers for server tests: the number of threads of the process, a free loopback port, and a python
// client script that drives many connections to a server at once.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>

namespace jov::testing {

// The threads of this process, counted in /proc/self/task.
inline int ProcessThreadCount() {
    // A sanitizer's runtime may start a helper thread of its own with the process's first thread: make
    // sure it exists before the first count, so that it is not taken for a thread left behind.
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// A port that is free on 0.0.0.0 at the moment of asking. It is taken below the range the system hands
// out for outgoing connections: tests run side by side, and the clients of one (curl, a browser, python)
// take ports from that range, one of which could be this test's port by the time its server binds it.
inline uint16_t FreeTCPPort() {
    int low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int a = 0, b = 0;
        if (std::fscanf(f, "%d %d", &a, &b) == 2 && a > 0) low = a;
        std::fclose(f);
    }
    thread_local std::mt19937 pick(static_cast<uint32_t>(::getpid()) * 2654435761u ^
                             static_cast<uint32_t>(std::random_device{}()));
    const int from = 10000, to = low - 1;
    for (int attempt = 0; to > from && attempt < 64; ++attempt) {
        const int port = std::uniform_int_distribution<int>(from, to)(pick);
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (free) return static_cast<uint16_t>(port);
    }
    // No range below the system's: let it choose.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Waits (up to ATimeoutMS) until ACondition holds; its last value.
inline bool WaitUntil(const std::function<bool()>& ACondition, int ATimeoutMS = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMS);
    while (!ACondition()) {
        if (std::chrono::steady_clock::now() > deadline) return ACondition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A client of many connections, driven line by line through its standard input. Arguments: host, port.
// Commands (each answered by one line on standard output):
//   open N          opens N connections                        -> "opened N"
//   echo I TEXT     sends TEXT and a line break on connection I and reads one line -> "line TEXT"/"eof"
//   echoall TEXT    the same on every open connection             -> "echoed K" (K lines came back)
//   big I N         sends a 4-byte size N and N bytes on I, reads N bytes back -> "big ok"/"big bad"
//   read I          reads on connection I until a line or the end  -> "line ..." / "eof"
//   eofall          reads every connection to its end             -> "eof K" (K saw the end in time)
//   close I         closes connection I                           -> "closed"
inline const char* kNetServerClientScript = R"PY(
import socket, sys, struct, os
host, port = sys.argv[1], int(sys.argv[2])
conns = []
def readline(c):
    data = b''
    while not data.endswith(b'\n'):
        try:
            b = c.recv(1)
        except OSError:
            return None
        if not b:
            return None
        data += b
    return data.rstrip(b'\r\n').decode()
for cmd in sys.stdin:
    w = cmd.rstrip('\n').split(' ', 2)
    op = w[0]
    if op == 'open':
        for _ in range(int(w[1])):
            c = socket.create_connection((host, port), timeout=20)
            conns.append(c)
        print('opened', len(conns))
    elif op == 'echo':
        c = conns[int(w[1])]
        c.sendall((w[2] + '\n').encode())
        l = readline(c)
        print('eof' if l is None else 'line ' + l)
    elif op == 'echoall':
        for c in conns:
            c.sendall((w[1] + '\n').encode())
        k = sum(1 for c in conns if readline(c) == w[1])
        print('echoed', k)
    elif op == 'big':
        c = conns[int(w[1])]
        n = int(w[2])
        data = os.urandom(n)
        c.sendall(struct.pack('>I', n) + data)
        got = bytearray()
        while len(got) < n:
            b = c.recv(1 << 20)
            if not b:
                break
            got += b
        print('big ok' if bytes(got) == data else 'big bad %d' % len(got))
    elif op == 'read':
        l = readline(conns[int(w[1])])
        print('eof' if l is None else 'line ' + l)
    elif op == 'eofall':
        k = 0
        for c in conns:
            c.settimeout(10)
            try:
                while c.recv(65536):
                    pass
                k += 1
            except OSError:
                pass
        print('eof', k)
    elif op == 'close':
        conns[int(w[1])].close()
        print('closed')
    sys.stdout.flush()
)PY";

} // namespace jov::testing
