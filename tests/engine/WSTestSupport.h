// Test support for the WebSocket codec: a connection of the codec bound to a real loopback socket whose
// other end the test holds as a raw descriptor (to send any bytes, split anywhere, and read back what the
// codec wrote), a frame builder and parser for that raw end, and a minimal HTTP upgrade in both roles for
// tests against real peers (the library's own handshake units are not part of these tests).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "NetLoopbackPair.h"
#include "Random.h"
#include "StringList.h"
#include "jovBase_Helpers.h"
#include "jovNetCoderMIME.h"
#include "jovNetHashSHA.h"
#include "jovNetTCPClient.h"
#include "jovNetTCPConnection.h"
#include "jovWebSocket_Classes_Net.h"

namespace jov::testing {

// A codec connection that records what it delivers.
class TTestWSConnection : public TjovWSConnection_Net {
public:
    TTestWSConnection() {
        OnMessage = [this](TjovWSConnection*, const std::string& AText) {
            std::lock_guard<std::mutex> g(Lock);
            Events.push_back("T:" + AText);
            Texts.push_back(AText);
        };
        OnBinary = [this](TjovWSConnection*, TMemoryStream* AData) {
            std::lock_guard<std::mutex> g(Lock);
            const auto* p = static_cast<const uint8_t*>(AData->Memory());
            Binaries.emplace_back(p, p + AData->Size());
            Events.push_back("B:" + std::to_string(AData->Size()));
        };
        OnFragmented = [this](TjovWSConnection*, TMemoryStream* AData, TOpcode AOpCode, bool AMore) {
            std::lock_guard<std::mutex> g(Lock);
            const auto* p = static_cast<const char*>(AData->Memory());
            Events.push_back(std::string("F") + (AOpCode == opText ? "T" : "B") + (AMore ? "+" : ".") + ":" +
                             std::string(p, p + AData->Size()));
        };
    }

    std::string GetURL() override { return "/"; }
    void DoHandshake() override {}

    std::mutex Lock;
    std::vector<std::string> Events;
    std::vector<std::string> Texts;
    std::vector<TNetBytes> Binaries;
};

inline void SetNoDelay(int AFd) {
    int one = 1;
    ::setsockopt(AFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One frame as the raw end builds or reads it.
struct TRawFrame {
    uint8_t First = 0;
    bool Masked = false;
    TNetBytes Payload;
    bool Fin() const { return (First & 0x80) != 0; }
    uint8_t Rsv() const { return First & 0x70; }
    uint8_t OpCode() const { return First & 0x0F; }
    int CloseCode() const { return Payload.size() >= 2 ? (Payload[0] << 8) | Payload[1] : -1; }
};

// The wire form of a frame. ALengthForm 0 picks the shortest; 16 or 64 forces that form (also for short
// payloads); AAnnounced overrides the announced length.
inline TNetBytes RawFrame(uint8_t AFirst, const TNetBytes& APayload, bool AMasked, int ALengthForm = 0,
                          std::optional<uint64_t> AAnnounced = std::nullopt) {
    TNetBytes out;
    out.push_back(AFirst);
    const uint64_t len = AAnnounced ? *AAnnounced : APayload.size();
    const uint8_t m = AMasked ? 0x80 : 0;
    int form = ALengthForm;
    if (form == 0) form = len < 126 ? 7 : len < 65536 ? 16 : 64;
    if (form == 7) {
        out.push_back(static_cast<uint8_t>(m | len));
    } else if (form == 16) {
        out.push_back(m | 126);
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
    } else {
        out.push_back(m | 127);
        for (int s = 56; s >= 0; s -= 8)
            out.push_back(static_cast<uint8_t>(len >> s));
    }
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (AMasked) out.insert(out.end(), key, key + 4);
    for (size_t i = 0; i < APayload.size(); ++i)
        out.push_back(AMasked ? APayload[i] ^ key[i & 3] : APayload[i]);
    return out;
}

inline TNetBytes Bytes(const std::string& AText) {
    return TNetBytes(AText.begin(), AText.end());
}

inline TNetBytes ClosePayload(int ACode, const std::string& AReason = "") {
    TNetBytes p{static_cast<uint8_t>(ACode >> 8), static_cast<uint8_t>(ACode)};
    p.insert(p.end(), AReason.begin(), AReason.end());
    return p;
}

// A codec connection over loopback TCP; the test holds the other end as a raw descriptor. The test thread
// is the connection's reading thread.
class TWSLoopback : public TLoopbackPair {
public:
    // AServerRole: the codec plays the server (reads masked frames, writes unmasked ones).
    explicit TWSLoopback(bool AServerRole) : ServerRole(AServerRole) {
        Conn.reset(New<TTestWSConnection>());
        Conn->TCPConnection = Client.get();
        Conn->SetTransport(trpRFC6455);
        Conn->Masked = !AServerRole;
        Conn->Enabled = true;
    }
    ~TWSLoopback() override { Conn.reset(); }

    void PeerSend(const TNetBytes& ABytes) {
        size_t done = 0;
        while (done < ABytes.size()) {
            ssize_t n = ::send(Peer, ABytes.data() + done, ABytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("peer send failed");
            done += static_cast<size_t>(n);
        }
    }

    // Waits until at least AAtLeast octets are buffered on the codec's side (or the socket ends).
    void WaitInput(int64_t AAtLeast, int ATimeoutMS = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMS);
        while (Conn->GetInputSize() < AAtLeast && std::chrono::steady_clock::now() < deadline) {
            if (!Client->IOHandler()->CheckForDataOnSource(20) && !Client->Connected()) break;
        }
    }

    // One reader pass over what is buffered; a raised error is recorded.
    void Pass() {
        try {
            Conn->ReadData(ServerRole);
        } catch (const TjovWSException& e) {
            Errors.push_back(e.Message());
        }
    }

    // Sends the bytes split as asked (0: in one piece; 1: one octet at a time, a reader pass after each;
    // n: pieces of n octets), and runs the reader until everything sent is used up or the connection ends.
    void Feed(const TNetBytes& ABytes, size_t APiece = 0) {
        const size_t piece = APiece == 0 ? ABytes.size() : APiece;
        for (size_t pos = 0; pos < ABytes.size() && !Conn->Disconnected(); pos += piece) {
            const size_t n = std::min(piece, ABytes.size() - pos);
            PeerSend(TNetBytes(ABytes.begin() + pos, ABytes.begin() + pos + n));
            WaitInput(static_cast<int64_t>(n));
            Pass();
        }
        // Whatever is still buffered or on its way.
        for (int i = 0; i < 3 && !Conn->Disconnected() && Client->Connected(); ++i) {
            if (Conn->GetInputSize() == 0 && !Client->IOHandler()->CheckForDataOnSource(5)) break;
            Pass();
        }
    }

    // Reads exactly ACount octets on the raw end; false on time-out or end.
    bool PeerRead(uint8_t* AOut, size_t ACount, int ATimeoutMS) {
        size_t done = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMS);
        while (done < ACount) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{Peer, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            ssize_t n = ::recv(Peer, AOut + done, ACount - done, 0);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The next frame the codec wrote, unmasked; nullopt on time-out or end.
    std::optional<TRawFrame> PeerFrame(int ATimeoutMS = 5000) {
        uint8_t h[2];
        if (!PeerRead(h, 2, ATimeoutMS)) return std::nullopt;
        TRawFrame f;
        f.First = h[0];
        f.Masked = (h[1] & 0x80) != 0;
        uint64_t len = h[1] & 0x7F;
        if (len == 126) {
            uint8_t e[2];
            if (!PeerRead(e, 2, ATimeoutMS)) return std::nullopt;
            len = (e[0] << 8) | e[1];
        } else if (len == 127) {
            uint8_t e[8];
            if (!PeerRead(e, 8, ATimeoutMS)) return std::nullopt;
            len = 0;
            for (uint8_t b : e)
                len = (len << 8) | b;
        }
        uint8_t key[4] = {0, 0, 0, 0};
        if (f.Masked && !PeerRead(key, 4, ATimeoutMS)) return std::nullopt;
        f.Payload.resize(len);
        if (len > 0 && !PeerRead(f.Payload.data(), len, ATimeoutMS)) return std::nullopt;
        if (f.Masked)
            for (size_t i = 0; i < len; ++i)
                f.Payload[i] ^= key[i & 3];
        return f;
    }

    bool ServerRole;
    TOwned<TTestWSConnection> Conn;
    std::vector<std::string> Errors;

private:
};

// ---- a minimal HTTP upgrade for tests against real peers ----

inline std::string WebSocketAccept(const std::string& AKey) {
    TNetHashSHA1 sha;
    TNetBytes digest = sha.HashString(AKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    return TNetEncoderMIME::EncodeBytes(digest);
}

inline std::string HeaderValue(const std::vector<std::string>& ALines, const std::string& AName) {
    for (const std::string& line : ALines) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        if (name.size() != AName.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(name[i])) !=
                std::tolower(static_cast<unsigned char>(AName[i])))
                same = false;
        if (!same) continue;
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ')
            v.erase(0, 1);
        return v;
    }
    return "";
}

inline std::vector<std::string> ReadHead(TNetIOHandler* AIO) {
    std::vector<std::string> lines;
    for (;;) {
        std::string line = AIO->ReadLn("\n", 10000);
        if (AIO->ReadLnTimedout()) throw std::runtime_error("no HTTP head in time");
        if (line.empty()) break;
        lines.push_back(line);
    }
    return lines;
}

// The client side of the upgrade on a connected TCP connection; ADeflate offers permessage-deflate.
inline void ClientUpgrade(TjovWSConnection_Net* AConn, const std::string& AHostPort, bool ADeflate) {
    TNetIOHandler* io = AConn->TCPConnection->IOHandler();
    AConn->Extensions()->SetMode(appClient);
    AConn->Extensions()->PerMessage_Deflate()->Enabled = ADeflate;
    AConn->Extensions()->DeflateFrame()->Enabled = false;
    TNetBytes nonce(16);
    RandomBytes(nonce.data(), nonce.size());
    const std::string key = TNetEncoderMIME::EncodeBytes(nonce);
    std::string req = "GET / HTTP/1.1\r\nHost: " + AHostPort +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n";
    TStringList offer;
    AConn->Extensions()->WriteHeader(offer);
    for (int i = 0; i < offer.Count(); ++i)
        req += offer.Strings(i) + "\r\n";
    io->Write(req + "\r\n");
    std::vector<std::string> head = ReadHead(io);
    if (head.empty() || head[0].find(" 101 ") == std::string::npos)
        throw std::runtime_error("upgrade refused: " + (head.empty() ? std::string() : head[0]));
    if (HeaderValue(head, "Sec-WebSocket-Accept") != WebSocketAccept(key))
        throw std::runtime_error("bad accept");
    const std::string ext = HeaderValue(head, "Sec-WebSocket-Extensions");
    if (!ext.empty()) AConn->Extensions()->DecodeExtensions(ext);
    AConn->SetTransport(trpRFC6455);
    AConn->Masked = true;
    AConn->Enabled = true;
}

// The server side of the upgrade; ADeflate answers a permessage-deflate offer.
inline void ServerUpgrade(TjovWSConnection_Net* AConn, bool ADeflate) {
    TNetIOHandler* io = AConn->TCPConnection->IOHandler();
    std::vector<std::string> head = ReadHead(io);
    const std::string key = HeaderValue(head, "Sec-WebSocket-Key");
    if (key.empty()) throw std::runtime_error("not an upgrade request");
    AConn->Extensions()->SetMode(appServer);
    AConn->Extensions()->PerMessage_Deflate()->Enabled = ADeflate;
    AConn->Extensions()->DeflateFrame()->Enabled = false;
    const std::string ext = HeaderValue(head, "Sec-WebSocket-Extensions");
    if (ADeflate && !ext.empty()) AConn->Extensions()->DecodeExtensions(ext);
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                        WebSocketAccept(key) + "\r\n";
    TStringList answer;
    AConn->Extensions()->WriteHeader(answer);
    for (int i = 0; i < answer.Count(); ++i)
        reply += answer.Strings(i) + "\r\n";
    io->Write(reply + "\r\n");
    AConn->SetTransport(trpRFC6455);
    AConn->Masked = false;
    AConn->Enabled = true;
}

} // namespace jov::testing
