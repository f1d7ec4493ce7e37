// Helpers of the HTTP server tests: a server on a loopback port with an echoing handler, raw socket
// exchanges, and commands (curl) run with their output captured.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Streams.h"
#include "jovNetCustomHTTPServer.h"

namespace jov::testing {

// A stream that keeps nothing: it counts what is written and folds it into a hash (FNV-1a), so bodies
// far larger than usual can be checked without holding them.
class TCountingStream : public TStream {
public:
    using TStream::Read;
    using TStream::Write;
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* ABuffer, int64_t ACount) override {
        const auto* p = static_cast<const uint8_t*>(ABuffer);
        for (int64_t i = 0; i < ACount; ++i)
            Hash = (Hash ^ p[i]) * 1099511628211ULL;
        FSize += ACount;
        return ACount;
    }
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
        (void)AOffset;
        return AOrigin == soEnd ? FSize : 0;
    }
    int64_t Size() override { return FSize; }
    uint64_t Hash = 1469598103934665603ULL;

private:
    int64_t FSize = 0;
};

// The FNV-1a hash of the bytes i % 251 for i in [0, ACount): the pattern the tests send.
inline uint64_t PatternHash(int64_t ACount) {
    uint64_t h = 1469598103934665603ULL;
    for (int64_t i = 0; i < ACount; ++i)
        h = (h ^ static_cast<uint8_t>(i % 251)) * 1099511628211ULL;
    return h;
}

// A read-only stream of ASize pattern bytes (i % 251), made as it is read.
class TPatternStream : public TStream {
public:
    explicit TPatternStream(int64_t ASize) : FSize(ASize) {}
    using TStream::Read;
    using TStream::Write;
    int64_t Read(void* ABuffer, int64_t ACount) override {
        const int64_t n = std::min(ACount, FSize - FPos);
        auto* p = static_cast<uint8_t*>(ABuffer);
        for (int64_t i = 0; i < n; ++i)
            p[i] = static_cast<uint8_t>((FPos + i) % 251);
        FPos += n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
        FPos = AOrigin == soBeginning ? AOffset : AOrigin == soCurrent ? FPos + AOffset : FSize + AOffset;
        return FPos;
    }
    int64_t Size() override { return FSize; }

private:
    int64_t FSize;
    int64_t FPos = 0;
};

// One HTTP server on 127.0.0.1 with a port of the system's choice. The default handler answers with
// a text/plain report of the request, one "name=value" line per field.
class THTTPTestServer {
public:
    THTTPTestServer() : Server(New<TNetCustomHTTPServer>(nullptr)) {
        TNetSocketHandle* binding = Server->Bindings()->Add();
        binding->IP = "127.0.0.1";
        binding->Port = 0;
        Server->OnConnect = [this](TNetContext*) { ++Connects; };
        Server->OnCommandGet = [this](TNetContext* C, TNetHTTPRequestInfo* Rq, TNetHTTPResponseInfo* Rs) {
            ++Commands;
            Handle(C, Rq, Rs);
        };
        Server->OnCommandOther = [this](TNetContext* C, TNetHTTPRequestInfo* Rq, TNetHTTPResponseInfo* Rs) {
            ++Commands;
            ++OtherCommands;
            Handle(C, Rq, Rs);
        };
    }
    ~THTTPTestServer() { Server->SetActive(false); }

    void Start() { Server->SetActive(true); }
    uint16_t Port() const { return Server->Bindings()->Items(0)->Port; }
    std::string URL(const std::string& APath) const {
        return "http://127.0.0.1:" + std::to_string(Port()) + APath;
    }

    // The request fields as lines.
    static std::string Report(TNetHTTPRequestInfo* ARequest) {
        std::string r;
        r += "command=" + ARequest->Command + "\n";
        r += "type=" + std::to_string(static_cast<int>(ARequest->CommandType)) + "\n";
        r += "document=" + ARequest->Document + "\n";
        r += "uri=" + ARequest->URI + "\n";
        r += "query=" + ARequest->QueryParams + "\n";
        r += "version=" + ARequest->Version + "\n";
        std::string params;
        for (int i = 0; i < ARequest->Params().Count(); ++i)
            params += (i ? "|" : "") + ARequest->Params().Strings(i);
        r += "params=" + params + "\n";
        r += "auth=" + std::string(ARequest->AuthExists ? "1" : "0") + "\n";
        r += "user=" + ARequest->AuthUsername + "\n";
        r += "pass=" + ARequest->AuthPassword + "\n";
        r += "host=" + ARequest->Host + "\n";
        if (auto* counted = dynamic_cast<TCountingStream*>(ARequest->PostStream())) {
            r += "body=" + std::to_string(counted->Size()) + ":" + std::to_string(counted->Hash) + "\n";
        } else if (TStream* s = ARequest->PostStream()) {
            std::string body(static_cast<size_t>(s->Size()), '\0');
            s->SetPosition(0);
            if (!body.empty()) s->ReadBuffer(body.data(), static_cast<int64_t>(body.size()));
            r += "body=" + body + "\n";
        }
        r += "session=" + std::string(ARequest->Session ? ARequest->Session->SessionID() : "") + "\n";
        return r;
    }

    std::function<void(TNetContext*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo*)> Handler;

    TOwned<TNetCustomHTTPServer> Server;
    std::atomic<int> Connects{0};
    std::atomic<int> Commands{0};
    std::atomic<int> OtherCommands{0};

private:
    void Handle(TNetContext* C, TNetHTTPRequestInfo* Rq, TNetHTTPResponseInfo* Rs) {
        if (Handler) {
            Handler(C, Rq, Rs);
            return;
        }
        Rs->SetContentType("text/plain; charset=utf-8");
        Rs->ContentText = Report(Rq);
    }
};

// What a raw exchange gave: the bytes received and whether the server closed the connection.
struct TRawReply {
    std::string Data;
    bool Closed = false;

    std::string StatusLine() const { return Data.substr(0, Data.find("\r\n")); }
    // The value of the first header of that name (exact case) in the first response, or "".
    std::string Header(const std::string& AName) const {
        const size_t end = Data.find("\r\n\r\n");
        const std::string head = Data.substr(0, end);
        const std::string key = "\r\n" + AName + ": ";
        const size_t at = head.find(key);
        if (at == std::string::npos) return {};
        const size_t start = at + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }
    std::string Body() const {
        const size_t end = Data.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : Data.substr(end + 4);
    }
    int Count(const std::string& AText) const {
        int n = 0;
        for (size_t at = Data.find(AText); at != std::string::npos; at = Data.find(AText, at + 1))
            ++n;
        return n;
    }
};

inline int ConnectTo(uint16_t APort) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(APort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

inline void SendAll(int AFd, const std::string& AData) {
    size_t sent = 0;
    while (sent < AData.size()) {
        ssize_t n = ::send(AFd, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Reads until the peer closes or nothing comes for AQuietMS (then Closed stays false). With AUntil, reading
// also stops once the text has arrived.
inline TRawReply ReadReply(int AFd, int AQuietMS = 5000, const std::string& AUntil = "") {
    TRawReply reply;
    char buf[65536];
    for (;;) {
        if (!AUntil.empty() && reply.Data.find(AUntil) != std::string::npos) return reply;
        pollfd p{AFd, POLLIN, 0};
        if (::poll(&p, 1, AQuietMS) <= 0) return reply;
        ssize_t n = ::recv(AFd, buf, sizeof buf, 0);
        if (n <= 0) {
            reply.Closed = true;
            return reply;
        }
        reply.Data.append(buf, static_cast<size_t>(n));
    }
}

// Sends the request on a new connection and reads what comes back until the server closes.
inline TRawReply RawExchange(uint16_t APort, const std::string& ARequest, int AQuietMS = 5000) {
    int fd = ConnectTo(APort);
    if (fd < 0) return {};
    SendAll(fd, ARequest);
    TRawReply reply = ReadReply(fd, AQuietMS);
    ::close(fd);
    return reply;
}

// Runs a shell command and returns its standard output.
inline std::string RunCommand(const std::string& ACommand, int* VExitCode = nullptr) {
    std::string out;
    FILE* f = ::popen(ACommand.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    const int status = ::pclose(f);
    if (VExitCode != nullptr) *VExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

} // namespace jov::testing
