// Random values from the kernel (getrandom), never from a clock-seeded generator: keys, GUIDs, session
// ids, masks and nonces all draw from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jov {

// Fills the buffer; raises EOSError when the kernel cannot give random bytes.
void RandomBytes(void* buffer, size_t count);
std::vector<uint8_t> RandomBytes(size_t count);
uint32_t RandomUInt32();
uint64_t RandomUInt64();
// Uniform in [0, n) without modulo bias; 0 when n <= 0.
int64_t Random(int64_t n);
// Uniform in [min(lo, hi), max(lo, hi)); lo when they are equal.
int64_t RandomRange(int64_t lo, int64_t hi);

struct TGUID {
    uint32_t D1 = 0;
    uint16_t D2 = 0;
    uint16_t D3 = 0;
    uint8_t D4[8] = {};
    bool operator==(const TGUID&) const = default;
};

// A random (version 4, RFC 4122 variant) GUID.
TGUID CreateGUID();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string GUIDToString(const TGUID& guid);
// Reads that form (hex digits of either case); StringToGUID raises EConvertError
// "'%s' is not a valid GUID value".
bool TryStringToGUID(std::string_view text, TGUID& guid);
TGUID StringToGUID(std::string_view text);
// GUIDToString(CreateGUID()).
std::string NewGUIDText();

} // namespace jov
