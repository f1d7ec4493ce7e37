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
// (declarations go here)
// ===== end of time, streams and system =====

} // namespace jov
