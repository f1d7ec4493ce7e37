/*
 * Slows each direction by sleeping in the calling thread once the inner links have handled the
 * block, for a time based on the size they left. The rates are atomics read per block, so a change
 * takes effect from the next block on.
 */
#include "jovNetInterceptThrottler.h"

#include <algorithm>

#include "jovNetAntiFreezeBase.h"

namespace jov {

void TNetInterceptThrottler::SetBitsPerSec(int32_t AValue) {
    FBitsPerSec.store(AValue);
    RecvBitsPerSec.store(AValue);
    SendBitsPerSec.store(AValue);
}

uint64_t TNetInterceptThrottler::DelayFor(uint64_t ACount, int32_t ABitsPerSec) {
    if (ABitsPerSec <= 0) return 0;
    // Octets to bits, seconds to milliseconds, fraction dropped: 1500 octets at 1000000 bits per
    // second give 12, and 10 octets give 0, so no sleep.
    return ACount * 8 * 1000 / static_cast<uint64_t>(ABitsPerSec);
}

void TNetInterceptThrottler::Throttle(uint64_t ACount, int32_t ABitsPerSec) {
    uint64_t remaining = DelayFor(ACount, ABitsPerSec);
    // The sleep takes 32-bit milliseconds: a longer delay goes in parts.
    constexpr uint64_t MaxStep = 0x7FFFFFFF;
    while (remaining > 0) {
        const uint64_t step = std::min(remaining, MaxStep);
        TNetAntiFreezeBase::Sleep(static_cast<uint32_t>(step));
        remaining -= step;
    }
}

void TNetInterceptThrottler::Receive(TNetBytes& VBuffer) {
    TNetConnectionIntercept::Receive(VBuffer);
    Throttle(VBuffer.size(), RecvBitsPerSec.load());
}

void TNetInterceptThrottler::Send(TNetBytes& VBuffer) {
    TNetConnectionIntercept::Send(VBuffer);
    Throttle(VBuffer.size(), SendBitsPerSec.load());
}

} // namespace jov
