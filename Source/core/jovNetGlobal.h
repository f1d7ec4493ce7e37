// Routines that every unit of the socket library uses: text encodings, byte arrays, text search and
// comparison, number and IP-address texts, ticks, HTTP and cookie dates, and stream helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jovNetException.h"

namespace jov {

using TNetBytes = std::vector<uint8_t>;
// UTF-16 code units.
using TNetWideChars = std::vector<char16_t>;

// ===== Text encodings =====
// (declarations of the encoding interface, classes and shared encodings go here)
// ===== end of text encodings =====


// ===== Byte arrays, text and IP addresses =====
// (declarations go here)
// ===== end of byte arrays, text and IP addresses =====


// ===== Time, streams and system =====
} // namespace jov

#include <atomic>

namespace jov {

JOV_DECLARE_NET_EXCEPTION(ENetEndOfStream, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetFailedToRetreiveTimeZoneInfo, ENetException);

// --- Ticks ---

// A millisecond tick count that only grows (it wraps at 2^64).
using TNetTicksFunc = uint64_t (*)();
// The process-wide tick source. It starts at a binding step that installs the monotonic clock on the
// first read; concurrent first reads install the same function.
extern std::atomic<TNetTicksFunc> GTickSource;

uint64_t ReadTicks64();
// Milliseconds from oldTicks to newTicks, across a wrap of the counter.
uint64_t TickDifference(uint64_t newTicks, uint64_t oldTicks);
uint64_t TicksSince(uint64_t oldTicks);

// ===== end of time, streams and system =====

} // namespace jov
