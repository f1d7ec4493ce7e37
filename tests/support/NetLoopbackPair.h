// Test support: a TCP client of the library connected over loopback to a raw descriptor that the test
// holds, so a test can send any bytes, split anywhere, and read back what the library wrote.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "jovNetTCPClient.h"

namespace jov::testing {

class TLoopbackPair {
public:
    TLoopbackPair() {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListener, 1) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &len);
        Client.reset(New<TNetTCPClient>(nullptr));
        Client->SetHost("127.0.0.1");
        Client->SetPort(ntohs(a.sin_port));
        Client->Connect();
        Peer = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        int one = 1;
        ::setsockopt(Peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // A subclass's connection object (a member of the subclass) is gone before this runs.
    virtual ~TLoopbackPair() {
        if (Client) Client->Disconnect(false);
        Client.reset();
        if (Peer >= 0) ::close(Peer);
        ::close(FListener);
    }
    TLoopbackPair(const TLoopbackPair&) = delete;
    TLoopbackPair& operator=(const TLoopbackPair&) = delete;

    TOwned<TNetTCPClient> Client;
    int Peer = -1;

private:
    int FListener = -1;
};

} // namespace jov::testing
