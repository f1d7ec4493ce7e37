// A transport for the fuzz targets: reads come from the input, cut into the pieces a target queues in
// Reads; what is written is kept in Sent. Closing it ends the source, as a peer's close would.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>

#include "jovNetExceptionCore.h"
#include "jovNetIOHandler.h"
#include "jovNetStack.h"

namespace jov {

class TFuzzHandler : public TNetIOHandler {
public:
    using TNetIOHandler::TNetIOHandler;
    using TNetIOHandler::Write;

    std::deque<TNetBytes> Reads;
    std::string Sent;
    bool Source = false;

    void Open() override {
        TNetIOHandler::Open();
        Source = true;
    }
    void Close() override {
        TNetIOHandler::Close();
        Source = false;
    }
    bool Readable(int) override { return true; }
    int ReadDataFromSource(TNetBytes& VBuffer) override {
        if (Reads.empty()) return 0;
        TNetBytes& next = Reads.front();
        const size_t n = std::min(VBuffer.size(), next.size());
        std::copy(next.begin(), next.begin() + static_cast<ptrdiff_t>(n), VBuffer.begin());
        next.erase(next.begin(), next.begin() + static_cast<ptrdiff_t>(n));
        if (next.empty()) Reads.pop_front();
        return static_cast<int>(n);
    }
    int WriteDataToTarget(const TNetBytes& ABuffer, int AOffset, int ALength) override {
        Sent.append(reinterpret_cast<const char*>(ABuffer.data()) + AOffset, static_cast<size_t>(ALength));
        return ALength;
    }
    bool HasSource() override { return Source; }
    int CheckCallResult(int) override { return 10054; }
    void RaiseTransportError(int AErrorCode) override { throw ENetSocketError(AErrorCode, "transport"); }
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) override {
        const bool disconnected = ClosedGracefully() || !HasSource();
        if (disconnected && ARaiseExceptionIfDisconnected && (InputBufferIsEmpty() || AIgnoreBuffer)) {
            if (ClosedGracefully()) RaiseClosedByPeer();
            ENetNotConnected::Toss(RSNotConnected);
        }
    }
};

} // namespace jov
