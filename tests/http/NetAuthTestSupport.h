// A plain HTTP/1.1 client connection for the authentication tests: sends a request head and reads one
// response (head and Content-Length body) over a kept-alive loopback connection, with a time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "Text.h"

namespace jov::testing {

struct THttpReply {
    int Status = 0;
    std::string Head;
    std::string Body;
    // The value of the first header of that name (ignoring case), '' without one.
    std::string Header(const std::string& AName) const {
        size_t pos = Head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < Head.size()) {
            size_t end = Head.find("\r\n", pos + 2);
            std::string line =
                Head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
            size_t colon = line.find(':');
            if (colon != std::string::npos && SameText(line.substr(0, colon), AName))
                return Trim(line.substr(colon + 1));
            pos = end;
        }
        return {};
    }
};

class THttpTestConnection {
public:
    explicit THttpTestConnection(int APort) {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(APort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(FSocket);
            throw std::runtime_error("cannot connect to the test server");
        }
    }
    ~THttpTestConnection() { ::close(FSocket); }
    THttpTestConnection(const THttpTestConnection&) = delete;
    THttpTestConnection& operator=(const THttpTestConnection&) = delete;

    // Sends "GET APath" with the extra header lines (each ending in CR LF) and reads the reply.
    THttpReply Get(const std::string& APath, const std::string& AExtraHeaders = {}) {
        std::string req = "GET " + APath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AExtraHeaders + "\r\n";
        if (::send(FSocket, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            throw std::runtime_error("send failed");
        THttpReply reply;
        size_t headEnd;
        while ((headEnd = FPending.find("\r\n\r\n")) == std::string::npos)
            Fill();
        reply.Head = FPending.substr(0, headEnd);
        FPending.erase(0, headEnd + 4);
        reply.Status = std::stoi(reply.Head.substr(9, 3));
        size_t length = std::stoul("0" + reply.Header("Content-Length"));
        while (FPending.size() < length)
            Fill();
        reply.Body = FPending.substr(0, length);
        FPending.erase(0, length);
        return reply;
    }

private:
    void Fill() {
        pollfd p{FSocket, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) throw std::runtime_error("no reply in time");
        char buf[4096];
        ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
        if (n <= 0) throw std::runtime_error("the server closed the connection");
        FPending.append(buf, static_cast<size_t>(n));
    }
    int FSocket = -1;
    std::string FPending;
};

} // namespace jov::testing
