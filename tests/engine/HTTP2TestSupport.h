// Hand-made HTTP/2 frames and a pair of frame objects wired as the two ends of one connection.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jovHTTP2_Frame.h"

namespace jov::test {

using TOctets = std::vector<uint8_t>;

inline std::string HexText(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string HexText(const TOctets& b) {
    return HexText(b.data(), b.size());
}
inline std::string HexText(const std::string& s) {
    return HexText(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Reads digits in pairs and drops an odd last one: "abc" gives the single octet 0xAB.
inline TOctets FromHex(std::string_view h) {
    TOctets out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Runs aAction and expects it to raise the HTTP/2 error given.
inline void ExpectHTTP2Error(const std::function<void()>& aAction, Th2ErrorCodes aCode,
                             Th2ErrorResponse aResponse, const std::string& aMessage = {},
                             uint32_t aStream = 0) {
    // Only TjovHTTP2Exception is caught; another exception type leaves the helper and fails the
    // test by itself. An empty aMessage or an aStream of 0 means that field is not compared.
    try {
        aAction();
        ADD_FAILURE() << "no error";
    } catch (const TjovHTTP2Exception& e) {
        EXPECT_EQ(e.ErrorCode, aCode) << e.Message();
        EXPECT_EQ(e.ErrorResponse, aResponse) << e.Message();
        if (!aMessage.empty()) {
            EXPECT_EQ(e.Message(), aMessage);
        }
        if (aStream) {
            EXPECT_EQ(e.StreamIdentifier, aStream);
        }
    }
}

// Builds the nine-octet header, a 24-bit length, type, flags and a 32-bit stream, then the
// payload. 300 octets give the length 00 01 2C. Nothing is validated, so tests can also build
// frames that a reader must refuse.
inline TOctets H2Frame(uint8_t aType, uint8_t aFlags, uint32_t aStream, const TOctets& aPayload) {
    TOctets f = {uint8_t(aPayload.size() >> 16),
                 uint8_t(aPayload.size() >> 8),
                 uint8_t(aPayload.size()),
                 aType,
                 aFlags,
                 uint8_t(aStream >> 24),
                 uint8_t(aStream >> 16),
                 uint8_t(aStream >> 8),
                 uint8_t(aStream)};
    f.insert(f.end(), aPayload.begin(), aPayload.end());
    return f;
}

// Network byte order: U32(10) is 00 00 00 0A.
inline TOctets U32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

inline TOctets Cat(std::initializer_list<TOctets> aParts) {
    TOctets out;
    for (const auto& p : aParts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One six-octet SETTINGS entry, the identifier before the value; Cat joins several into a payload.
inline TOctets Setting(uint16_t aId, uint32_t aValue) {
    TOctets e = {uint8_t(aId >> 8), uint8_t(aId)};
    TOctets v = U32(aValue);
    e.insert(e.end(), v.begin(), v.end());
    return e;
}

// The order matters to callers: a test reads the path as Headers[2], and ordinary headers pushed
// on later must follow the pseudo-headers.
inline TjovHTTP2_HeaderList RequestHeaders(const std::string& aPath = "/",
                                           const std::string& aMethod = "GET") {
    return {{":method", aMethod}, {":scheme", "https"}, {":path", aPath}, {":authority", "localhost"}};
}

// HEADERS block of a request, encoded by its own coder.
inline TOctets RequestBlock(TjovHTTP2_HPACK& aCoder, const TjovHTTP2_HeaderList& aHeaders) {
    // HPACK coders carry a dynamic table from block to block. Blocks for one reader should come
    // from one coder and arrive in the order they were encoded, or the reader's table falls out of
    // step.
    TOctets block;
    aCoder.Encode(block, aHeaders);
    return block;
}

// A client and a server, each a read and a write frame object, on one thread: what one side writes is
// read by the other at once, WINDOW_UPDATE and SETTINGS frames reach the send queues as a connection
// layer would pass them on.
struct TH2Link {
    TjovHTTP2_Frame ClientWrite{h2frClientWrite}, ClientRead{h2frClientRead};
    TjovHTTP2_Frame ServerWrite{h2frServerWrite}, ServerRead{h2frServerRead};
    std::vector<std::string> ServerLog, ClientLog;
    TOctets ServerBody, ClientBody;

    // Octets on their way, delivered by Pump as an event loop would: never from inside a read.
    TOctets ToServer, ToClient;
    // Set while Pump is on the stack. Writes made by callbacks then only add to the buffers, and
    // the outer loop delivers them.
    bool Pumping = false;

    void Pump() {
        if (Pumping) return;
        Pumping = true;
        // Runs until both directions are empty, since each delivery can cause new octets either
        // way.
        while (!ToServer.empty() || !ToClient.empty()) {
            TOctets chunk;
            // The octets are swapped out first, because callbacks append to ToServer while
            // ReadBytes is still going through the chunk.
            chunk.swap(ToServer);
            if (!chunk.empty()) ServerRead.ReadBytes(chunk);
            // Without this the next swap would put the octets just read into ToClient, and they
            // would be delivered to the client later.
            chunk.clear();
            chunk.swap(ToClient);
            if (!chunk.empty()) ClientRead.ReadBytes(chunk);
        }
        Pumping = false;
    }

    // The callbacks capture this, so a link must not be copied or moved.
    TH2Link() {
        auto toServer = [this](TjovHTTP2_Frame*, const uint8_t* b, size_t n) {
            ToServer.insert(ToServer.end(), b, b + n);
            Pump();
        };
        auto toClient = [this](TjovHTTP2_Frame*, const uint8_t* b, size_t n) {
            ToClient.insert(ToClient.end(), b, b + n);
            Pump();
        };
        ClientWrite.OnWriteBytes = toServer;
        ClientRead.OnWriteBytes = toServer;
        ServerWrite.OnWriteBytes = toClient;
        ServerRead.OnWriteBytes = toClient;
        // Updates read at one end concern what that same end sends, so they go to its own write
        // object.
        ServerRead.OnReadFrameWindowUpdate = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_WindowUpdate* f) {
            ServerWrite.SetWriteDataFramesWindowSize(f->StreamIdentifier, f->WindowSizeIncrement);
        };
        ClientRead.OnReadFrameWindowUpdate = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_WindowUpdate* f) {
            ClientWrite.SetWriteDataFramesWindowSize(f->StreamIdentifier, f->WindowSizeIncrement);
        };
        // A default that tests may replace; the log and the body are then no longer filled.
        // ServerBody holds only the latest request's data.
        ServerRead.OnReadStreamResponse = [this](TjovHTTP2_Frame*, TjovHTTP2_StreamResponse* s) {
            ServerLog.push_back("request " + std::to_string(s->StreamIdentifier) + " " +
                                std::to_string(s->Data.size()));
            ServerBody = s->Data;
        };
        ClientRead.OnReadStreamResponse = [this](TjovHTTP2_Frame*, TjovHTTP2_StreamResponse* s) {
            ClientLog.push_back("response " + std::to_string(s->StreamIdentifier) + " " +
                                std::to_string(s->Data.size()));
            ClientBody = s->Data;
        };
        ServerRead.OnReadFrameSettings = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_Settings* s) {
            // Only applied: no ACK is written back here.
            if (!s->ACK) ServerWrite.ApplyPeerSettings(*s);
        };
        ClientRead.OnReadFrameSettings = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_Settings* s) {
            if (!s->ACK) ClientWrite.ApplyPeerSettings(*s);
        };
    }

    // Sends a request with a body; the client's read side learns of the stream first.
    uint32_t Request(const TjovHTTP2_HeaderList& aHeaders, const TOctets& aBody = {}) {
        uint32_t sid = ClientWrite.StreamIdentifierCounter()->GetNewIdentifier();
        // Has to precede WriteHeaders: unless a Pump is already running, the request is delivered
        // inside that call and the response can be back before it returns.
        ClientRead.AddStreamRequest(sid, nullptr);
        // Without a body the HEADERS end the stream; otherwise the last DATA does.
        ClientWrite.WriteHeaders(sid, aHeaders, aBody.empty());
        if (!aBody.empty()) ClientWrite.QueueDataFrame(sid, aBody.data(), aBody.size(), true);
        return sid;
    }
};

} // namespace jov::test
