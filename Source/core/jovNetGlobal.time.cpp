// Ticks, the UTC offset and the English date texts of the wire.
#include "jovNetGlobal.h"

#include <ctime>

namespace jov {

namespace {

uint64_t MonotonicTicks() {
    timespec ts{};
    // CLOCK_MONOTONIC cannot fail with a valid clock id; it counts from boot like the original counter.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Installed at load; replaces itself on the first read so later reads go straight to the clock.
uint64_t BindTickSource() {
    GTickSource.store(&MonotonicTicks, std::memory_order_release);
    return MonotonicTicks();
}

} // namespace

constinit std::atomic<TNetTicksFunc> GTickSource{&BindTickSource};

uint64_t ReadTicks64() { return GTickSource.load(std::memory_order_acquire)(); }

uint64_t TickDifference(uint64_t newTicks, uint64_t oldTicks) {
    if (newTicks >= oldTicks) return newTicks - oldTicks;
    // The counter wrapped between the two reads.
    return (UINT64_MAX - oldTicks) + newTicks + 1;
}

uint64_t TicksSince(uint64_t oldTicks) { return TickDifference(ReadTicks64(), oldTicks); }

} // namespace jov
