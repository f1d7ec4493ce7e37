/*
 * Draws bytes from the kernel's random source and shapes them into integers, bounded numbers and
 * GUIDs, and converts GUIDs to and from their braced text form. Everything random here goes
 * through the buffer overload of RandomBytes, so a failed read surfaces there. The bounded
 * functions share Below, which must never be given a range of 0. No generator state is kept
 * between calls, so there is nothing to seed.
 */
#include "Random.h"

#include "Exceptions.h"

#include <cerrno>
#include <sys/random.h>
#include <utility>

namespace jov {

void RandomBytes(void* buffer, size_t count) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        // Large requests come back short; a signal may interrupt before anything was read.
        const ssize_t n = getrandom(p, count, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseLastOSError(errno);
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
}

std::vector<uint8_t> RandomBytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    if (count > 0) RandomBytes(bytes.data(), count);
    return bytes;
}

uint32_t RandomUInt32() {
    uint32_t v;
    RandomBytes(&v, sizeof v);
    return v;
}

uint64_t RandomUInt64() {
    uint64_t v;
    RandomBytes(&v, sizeof v);
    return v;
}

namespace {
// Uniform in [0, range) for range >= 1: values in the incomplete last block are drawn again.
uint64_t Below(uint64_t range) {
    // The inner remainder is how many values are left over at the top; the outer one turns a full
    // block into 0. For range 10 the leftover is 6, so the top six values are redrawn; for range 8
    // it is 0 and nothing is.
    const uint64_t limit = UINT64_MAX - (UINT64_MAX % range + 1) % range; // largest multiple - 1
    uint64_t v;
    do {
        v = RandomUInt64();
    } while (v > limit);
    return v % range;
}
} // namespace

int64_t Random(int64_t n) {
    if (n <= 0) return 0;
    return static_cast<int64_t>(Below(static_cast<uint64_t>(n)));
}

// The lower bound can be returned, the upper cannot, except when both are equal. Swapped bounds
// are put in order first: (5, 2) yields 2 to 4.
int64_t RandomRange(int64_t lo, int64_t hi) {
    if (lo > hi) std::swap(lo, hi);
    if (lo == hi) return lo;
    // Unsigned arithmetic keeps the width exact where a signed difference would overflow. For -3
    // and 2 the width is 5, and the sum below wraps back to -3 to 1.
    const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    return static_cast<int64_t>(static_cast<uint64_t>(lo) + Below(range));
}

TGUID CreateGUID() {
    uint8_t b[16];
    RandomBytes(b, sizeof b);
    TGUID g;
    g.D1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
    g.D2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
    g.D3 = static_cast<uint16_t>(((b[6] << 8 | b[7]) & 0x0FFF) | 0x4000); // version 4
    for (int i = 0; i < 8; ++i)
        g.D4[i] = b[8 + i];
    // Keeps the low six bits and forces the top two to 10, so 0xFF becomes 0xBF.
    g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80); // RFC 4122 variant
    return g;
}

namespace {
const char kHex[] = "0123456789ABCDEF";

// Writes exactly the given number of digits, zero-padded, highest first: 0x2F with 4 digits gives
// 002F.
void PutHex(std::string& out, uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i)
        out += kHex[(v >> (4 * i)) & 0xF];
}

// Does no bounds check; the caller must have verified the length.
bool ReadHex(std::string_view s, size_t pos, int digits, uint64_t& v) {
    v = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = s[pos + static_cast<size_t>(i)];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            return false;
        v = v << 4 | d;
    }
    return true;
}
} // namespace

std::string GUIDToString(const TGUID& g) {
    std::string out;
    out.reserve(38);
    out += '{';
    PutHex(out, g.D1, 8);
    out += '-';
    PutHex(out, g.D2, 4);
    out += '-';
    PutHex(out, g.D3, 4);
    out += '-';
    PutHex(out, g.D4[0], 2);
    PutHex(out, g.D4[1], 2);
    out += '-';
    for (int i = 2; i < 8; ++i)
        PutHex(out, g.D4[i], 2);
    out += '}';
    return out;
}

bool TryStringToGUID(std::string_view s, TGUID& guid) {
    if (s.size() != 38 || s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-' ||
        s[37] != '}')
        return false;
    // Parsed into a local so that the caller's value stays untouched when a later digit is bad.
    TGUID g;
    uint64_t v;
    if (!ReadHex(s, 1, 8, v)) return false;
    g.D1 = static_cast<uint32_t>(v);
    if (!ReadHex(s, 10, 4, v)) return false;
    g.D2 = static_cast<uint16_t>(v);
    if (!ReadHex(s, 15, 4, v)) return false;
    g.D3 = static_cast<uint16_t>(v);
    // Text offsets of the last eight bytes; the jump from 22 to 25 steps over the dash at 24.
    static const size_t kD4[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(s, kD4[i], 2, v)) return false;
        g.D4[i] = static_cast<uint8_t>(v);
    }
    guid = g;
    return true;
}

TGUID StringToGUID(std::string_view text) {
    TGUID g;
    if (!TryStringToGUID(text, g))
        throw EConvertError("'" + std::string(text) + "' is not a valid GUID value");
    return g;
}

std::string NewGUIDText() {
    return GUIDToString(CreateGUID());
}

} // namespace jov
