// Test support for the server tests: a raw loopback client that sends octets as given (whole, slowly or
// in pieces) and reads back what the server writes.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace jov::testing {

// Reads time out after 10 s, so a server that never answers ends the read instead of the test.
class TRawClient {
public:
    // AReceiveBuffer > 0 sets the socket's receive buffer before the connect.
    explicit TRawClient(uint16_t APort, int AReceiveBuffer = 0) {
        FFd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (AReceiveBuffer > 0) ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &AReceiveBuffer, sizeof AReceiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(APort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(FFd);
            throw std::runtime_error("connect");
        }
        int one = 1;
        ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{10, 0};
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~TRawClient() { ::close(FFd); }
    TRawClient(const TRawClient&) = delete;
    TRawClient& operator=(const TRawClient&) = delete;

    int Fd() const { return FFd; }
    void Send(const std::string& AText) { ::send(FFd, AText.data(), AText.size(), MSG_NOSIGNAL); }
    // One octet at a time, AGapMS apart: the server sees the text cut at (nearly) every byte.
    void SendSlowly(const std::string& AText, int AGapMS) {
        for (char c : AText) {
            ::send(FFd, &c, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(AGapMS));
        }
    }
    // Everything until the peer closes (or 10 s pass).
    std::string ReadAll() {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    std::string ReadUntil(const std::string& AText) {
        std::string out;
        char buf[4096];
        while (out.find(AText) == std::string::npos) {
            ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    std::string ReadExactly(size_t ACount) {
        std::string out;
        char buf[4096];
        while (out.size() < ACount) {
            ssize_t n = ::recv(FFd, buf, std::min(sizeof buf, ACount - out.size()), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int FFd = -1;
};

// Two clients on one server (python3-websockets): a broadcast reaches both, WriteData by Guid only its
// target; prints what each received.
inline const char* const kTwoClientsScript = R"PY(
import sys, asyncio
from websockets import connect
url = sys.argv[1]
async def main():
    async with connect(url, ping_interval=None) as a, connect(url, ping_interval=None) as b:
        await a.send("guid?"); ga = await a.recv()
        await b.send("guid?"); gb = await b.recv()
        print("GUIDS", ga, gb, flush=True)
        print("A", await asyncio.wait_for(a.recv(), 10), flush=True)
        print("B", await asyncio.wait_for(b.recv(), 10), flush=True)
        print("A", await asyncio.wait_for(a.recv(), 10), flush=True)
        try:
            print("B", await asyncio.wait_for(b.recv(), 1), flush=True)
        except asyncio.TimeoutError:
            print("B none", flush=True)
    print("END", flush=True)
asyncio.run(main())
)PY";

} // namespace jov::testing
