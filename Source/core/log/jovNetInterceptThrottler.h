// An intercept that slows a connection down to a number of bits per second by sleeping after each block.
#pragma once

#include <atomic>
#include <cstdint>

#include "jovNetIntercept.h"

namespace jov {

class TNetInterceptThrottler : public TNetConnectionIntercept {
public:
    explicit TNetInterceptThrottler(TComponent* AOwner = nullptr) : TNetConnectionIntercept(AOwner) {}

    int32_t BitsPerSec() const { return FBitsPerSec.load(); }
    // Sets the receive and the send rate too.
    void SetBitsPerSec(int32_t AValue);
    // 0 or less: no limit in that direction.
    std::atomic<int32_t> RecvBitsPerSec{0};
    std::atomic<int32_t> SendBitsPerSec{0};

    void Receive(TNetBytes& VBuffer) override;
    void Send(TNetBytes& VBuffer) override;

    // Milliseconds a block of ACount octets takes at ABitsPerSec.
    static uint64_t DelayFor(uint64_t ACount, int32_t ABitsPerSec);

private:
    static void Throttle(uint64_t ACount, int32_t ABitsPerSec);

    std::atomic<int32_t> FBitsPerSec{0};
};

} // namespace jov
