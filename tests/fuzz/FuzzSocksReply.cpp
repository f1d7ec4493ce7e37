// The SOCKS negotiation reading arbitrary server bytes. Input: one byte choosing SOCKS 4, 4A, 5 or 5
// with user name and password, then what the server sends (the transport reports the peer's close
// after it). The negotiation either raises a socket-layer exception or succeeds; on success with SOCKS
// 5 it has consumed exactly the method reply, the login reply (with credentials) and the CONNECT reply
// with its whole address, so everything after them is still there for the tunnel.
#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "jovNetSocks.h"

using namespace jov;

namespace {

class TMemoryHandler : public TNetIOHandler {
public:
    using TNetIOHandler::TNetIOHandler;
    const uint8_t* Data = nullptr;
    size_t Size = 0;
    size_t Pos = 0;
    bool Source = false;

    void Open() override {
        TNetIOHandler::Open();
        Source = true;
    }
    bool Readable(int) override { return true; }
    int ReadDataFromSource(TNetBytes& VBuffer) override {
        // Small pieces, so replies arrive split at every point.
        const size_t n = std::min({VBuffer.size(), Size - Pos, static_cast<size_t>(7)});
        std::copy(Data + Pos, Data + Pos + n, VBuffer.begin());
        Pos += n;
        return static_cast<int>(n);
    }
    int WriteDataToTarget(const TNetBytes&, int, int ALength) override { return ALength; }
    bool HasSource() override { return Source; }
    int CheckCallResult(int) override { return 0; }
    void RaiseTransportError(int AErrorCode) override { throw ENetException(std::to_string(AErrorCode)); }
    void CheckForDisconnect(bool ARaise, bool AIgnoreBuffer) override {
        if (ClosedGracefully() && ARaise && (AIgnoreBuffer || InputBufferIsEmpty())) RaiseClosedByPeer();
    }
    size_t Unread() const { return Size - Pos + static_cast<size_t>(InputBuffer()->Size()); }
};

// The length of a SOCKS 5 reply at AData (0 when it is incomplete).
size_t Socks5ReplyLength(const uint8_t* AData, size_t ASize) {
    if (ASize < 5) return 0;
    size_t n = 0;
    switch (AData[3]) {
    case 1:
        n = 4 + 4 + 2;
        break;
    case 4:
        n = 4 + 16 + 2;
        break;
    case 3:
        n = 4 + 1 + AData[4] + 2;
        break;
    default:
        return 0;
    }
    return n <= ASize ? n : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzStartUp();
    if (size < 1) return 0;
    const int mode = data[0] % 4;
    TOwned<TNetSocksInfo> socks = MakeOwned<TNetSocksInfo>();
    socks->Version = mode == 0 ? svSocks4 : mode == 1 ? svSocks4A : svSocks5;
    if (mode == 3) {
        socks->Authentication = saUsernamePassword;
        socks->Username = "user";
        socks->Password = "password";
    }
    TOwned<TMemoryHandler> handler = MakeOwned<TMemoryHandler>();
    handler->Data = data + 1;
    handler->Size = size - 1;
    handler->Open();
    bool ok = false;
    try {
        socks->Connect(handler.get(), mode == 0 ? "127.0.0.1" : "example.test", 80, Net_IPv4);
        ok = true;
    } catch (const ENetException&) {
    }
    if (ok) {
        const size_t total = size - 1;
        size_t expected = 0;
        if (mode < 2) {
            expected = 8;
        } else {
            expected = 2 + (mode == 3 ? 2 : 0);
            FUZZ_CHECK(expected <= total);
            const size_t reply = Socks5ReplyLength(data + 1 + expected, total - expected);
            FUZZ_CHECK(reply > 0);
            expected += reply;
        }
        FUZZ_CHECK(expected <= total);
        FUZZ_CHECK(handler->Unread() == total - expected);
    }
    return 0;
}
