// The plain socket transport: name resolution, connecting (with a time-out as a non-blocking connect
// and a readiness wait on the caller's thread) and the raw reads and writes through the socket stack.
// A failed raw receive or send reaches the reader or writer as ENetSocketError straight from the stack;
// a receive of 0 bytes is the peer's orderly close.
#pragma once

#include "jovNetIOHandlerSocket.h"

namespace jov {

class TNetIOHandlerStack : public TNetIOHandlerSocket {
public:
    explicit TNetIOHandlerStack(TComponent* AOwner = nullptr) : TNetIOHandlerSocket(AOwner) {}

    // Reads what is ready first, so a pending close or pending data is noticed.
    bool Connected() override;
    bool Readable(int AMSec = NetTimeoutDefault) override;
    int ReadDataFromSource(TNetBytes& VBuffer) override;
    int WriteDataToTarget(const TNetBytes& ABuffer, int AOffset, int ALength) override;
    // The plain socket sends the head and then the caller's octets straight from where they are (the
    // head marked as having more behind it, so both leave as one push).
    void WriteGathered(const TNetBytes& AHead, const uint8_t* AData, size_t ACount) override;
    // Closes a socket whose peer has closed; raises ENetConnClosedGracefully when asked and nothing is
    // buffered (or the buffer is ignored).
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
    // Allocates and binds, resolves Host for IPVersion and connects, within ConnectTimeout when it is
    // above 0. A failed connect closes the handler and raises (ENetConnectTimeout "Connect timed out."
    // when the time ran out).
    void ConnectToPeer() override;
};

// This unit's start-up step: TNetIOHandlerStack becomes the default transport class.
void StartUpIOHandlerStackUnit();

} // namespace jov
