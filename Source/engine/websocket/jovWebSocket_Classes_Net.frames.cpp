// The frame primitives of the WebSocket codec: header encoding, masking and the UTF-8 check. They sit on
// the main road of every message, so they work a machine word at a time where they can.
#include <cstring>

#include "Random.h"
#include "jovWebSocket_Classes_Net.h"

namespace jov {

namespace {

inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void Store64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

} // namespace

void WSMaskBytes(uint8_t* AData, size_t ACount, const uint8_t AMask[4], size_t AOffset) {
    if (ACount == 0) return;
    // The key as it applies from AData[0] on: rotated by the payload offset, then repeated.
    uint8_t key[8];
    for (size_t i = 0; i < 8; ++i)
        key[i] = AMask[(AOffset + i) & 3];
    const uint64_t word = Load64(key);
    size_t i = 0;
    // Four words per round lets the compiler keep the loads and stores in flight; memcpy on an unaligned
    // address compiles to plain moves on x86-64 and arm64.
    for (; i + 32 <= ACount; i += 32) {
        uint8_t* p = AData + i;
        Store64(p, Load64(p) ^ word);
        Store64(p + 8, Load64(p + 8) ^ word);
        Store64(p + 16, Load64(p + 16) ^ word);
        Store64(p + 24, Load64(p + 24) ^ word);
    }
    for (; i + 8 <= ACount; i += 8)
        Store64(AData + i, Load64(AData + i) ^ word);
    for (; i < ACount; ++i)
        AData[i] ^= key[i & 7];
}

void WSNewMaskKey(uint8_t AMask[4]) {
    // Keys come from the kernel; one getrandom call serves many frames, each key used once.
    thread_local uint8_t pool[256];
    thread_local size_t used = sizeof pool;
    if (used + 4 > sizeof pool) {
        RandomBytes(pool, sizeof pool);
        used = 0;
    }
    std::memcpy(AMask, pool + used, 4);
    std::memset(pool + used, 0, 4);
    used += 4;
}

size_t WSEncodeFrameHeader(uint8_t* AOut, uint8_t AFirst, uint64_t ALength, const uint8_t* AMask) {
    size_t n = 0;
    AOut[n++] = AFirst;
    const uint8_t maskBit = AMask != nullptr ? 0x80 : 0x00;
    if (ALength < 126) {
        AOut[n++] = static_cast<uint8_t>(maskBit | ALength);
    } else if (ALength < 65536) {
        AOut[n++] = static_cast<uint8_t>(maskBit | 126);
        AOut[n++] = static_cast<uint8_t>(ALength >> 8);
        AOut[n++] = static_cast<uint8_t>(ALength);
    } else {
        AOut[n++] = static_cast<uint8_t>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            AOut[n++] = static_cast<uint8_t>(ALength >> shift);
    }
    if (AMask != nullptr) {
        std::memcpy(AOut + n, AMask, 4);
        n += 4;
    }
    return n;
}

TNetBytes WSBuildFrame(uint8_t AFirst, const uint8_t* APayload, size_t ACount, bool AMasked) {
    uint8_t mask[4];
    if (AMasked) WSNewMaskKey(mask);
    uint8_t header[WSMaxFrameHeaderSize];
    const size_t head = WSEncodeFrameHeader(header, AFirst, ACount, AMasked ? mask : nullptr);
    // Filled as it is allocated: sized first, the whole frame would be zeroed only to be written over.
    TNetBytes frame;
    frame.reserve(head + ACount);
    frame.insert(frame.end(), header, header + head);
    if (ACount > 0) {
        frame.insert(frame.end(), APayload, APayload + ACount);
        if (AMasked) WSMaskBytes(frame.data() + head, ACount, mask, 0);
    }
    return frame;
}

bool WSIsValidUTF8(const uint8_t* AData, size_t ACount) {
    size_t i = 0;
    while (i < ACount) {
        // ASCII runs, 32 and then eight bytes at a time.
        constexpr uint64_t kHigh = 0x8080808080808080ULL;
        while (i + 32 <= ACount && ((Load64(AData + i) | Load64(AData + i + 8) | Load64(AData + i + 16) |
                                     Load64(AData + i + 24)) &
                                    kHigh) == 0)
            i += 32;
        while (i + 8 <= ACount && (Load64(AData + i) & kHigh) == 0)
            i += 8;
        if (i >= ACount) break;
        const uint8_t c = AData[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        uint8_t lo = 0x80;
        uint8_t hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0)
                lo = 0xA0; // no overlong three-byte forms
            else if (c == 0xED)
                hi = 0x9F; // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0)
                lo = 0x90; // no overlong four-byte forms
            else if (c == 0xF4)
                hi = 0x8F; // nothing above U+10FFFF
        } else {
            return false; // 80..C1 as a lead byte, F5..FF
        }
        // A sequence cut off by the end of the message is as wrong as a bad one.
        if (ACount - i <= need) return false;
        const uint8_t c1 = AData[i + 1];
        if (c1 < lo || c1 > hi) return false;
        for (size_t k = 2; k <= need; ++k)
            if ((AData[i + k] & 0xC0) != 0x80) return false;
        i += need + 1;
    }
    return true;
}

int WSUTF8IncompleteTail(const uint8_t* AData, size_t ACount) {
    // The last lead octet among the final three begins the only sequence that may still be open.
    size_t start = ACount;
    for (size_t back = 1; back <= 3 && back <= ACount; ++back) {
        const uint8_t c = AData[ACount - back];
        if ((c & 0xC0) == 0x80) continue;
        const size_t need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
        if (c >= 0xC2 && c <= 0xF4 && back <= need) start = ACount - back;
        break;
    }
    if (!WSIsValidUTF8(AData, start)) return -1;
    if (start < ACount && ACount - start >= 2) {
        const uint8_t c = AData[start];
        const uint8_t lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
        const uint8_t hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
        if (AData[start + 1] < lo || AData[start + 1] > hi) return -1;
        for (size_t k = start + 2; k < ACount; ++k)
            if ((AData[k] & 0xC0) != 0x80) return -1;
    }
    return static_cast<int>(ACount - start);
}

} // namespace jov
