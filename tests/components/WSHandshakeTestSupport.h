// Test support for the server handshake: a server connection bound to one end of a loopback TCP
// connection whose other end the test holds raw.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "NetLoopbackPair.h"
#include "jovWebSocket_Server_Base.h"

namespace jov::testing {

// Collect plays the dispatcher's part: it takes the head through its blank line from the input and leaves
// whatever follows in the buffer.
class THandshakeLink : public TLoopbackPair {
public:
    explicit THandshakeLink(bool ACleanDisconnect = true) {
        Conn.reset(New<TjovWSConnectionServer>());
        Conn->SetTCPConnection(Client.get());
        Conn->CleanDisconnect = ACleanDisconnect;
        Conn->OnUpdate = [this](TjovWSConnection*, int32_t aType) { Updates.push_back(aType); };
    }
    ~THandshakeLink() override { Conn.reset(); }

    void PeerSend(const std::string& AText) {
        size_t done = 0;
        while (done < AText.size()) {
            const ssize_t n = ::send(Peer, AText.data() + done, AText.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("peer send failed");
            done += static_cast<size_t>(n);
        }
    }

    // Waits for the blank line, moves the head's lines into HeadersRequest; false on time-out.
    bool Collect(int ATimeoutMS = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMS);
        TNetIOHandler* io = Client->IOHandler();
        for (;;) {
            const int end = io->InputBuffer()->IndexOf(std::string("\r\n\r\n"));
            if (end >= 0) {
                TNetBytes head;
                Conn->ReadBytes(head, end + 4);
                const std::string text(head.begin(), head.end() - 4);
                size_t start = 0;
                for (;;) {
                    const size_t p = text.find("\r\n", start);
                    Conn->HeadersRequest()->Add(text.substr(start, p == std::string::npos ? p : p - start));
                    if (p == std::string::npos) break;
                    start = p + 2;
                }
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io->CheckForDataOnSource(20);
        }
    }

    // What the dispatcher does with an upgrade request: the chain (when given), then the read step,
    // which runs the handshake. The error text, or empty; after an error the socket is dropped.
    std::string Upgrade(TjovWSServerAuthenticator* AAuth = nullptr) {
        try {
            if (!Collect()) return "no head";
            if (AAuth) {
                AAuth->InstallHandler(Conn.get());
                AAuth->AuthenticateOrRefuse(Conn.get());
            }
            Conn->ReadData(true);
        } catch (const Exception& e) {
            Conn->DropConnection();
            return e.Message();
        }
        return {};
    }

    // Sends AHead, then as above with the chain.
    std::string Upgrade(TjovWSServerAuthenticator& AAuth, const std::string& AHead) {
        PeerSend(AHead);
        return Upgrade(&AAuth);
    }

    // Everything the peer receives until the socket ends or stays quiet for AQuietMS.
    std::string PeerReadAll(int AQuietMS = 300) {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{Peer, POLLIN, 0};
            if (::poll(&p, 1, AQuietMS) <= 0) return out;
            const ssize_t n = ::recv(Peer, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }

    // True when the server end has closed (the peer reads end of stream).
    bool PeerSeesClose(int ATimeoutMS = 2000) {
        char c;
        pollfd p{Peer, POLLIN, 0};
        if (::poll(&p, 1, ATimeoutMS) <= 0) return false;
        return ::recv(Peer, &c, 1, MSG_PEEK) == 0;
    }
    TOwned<TjovWSConnectionServer> Conn;
    std::vector<int32_t> Updates;

private:
};

} // namespace jov::testing
