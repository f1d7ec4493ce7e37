/*
 * Holds the SHA-1 block transform and two ways to drive it. An object goes through InitState,
 * TransformBlock and StateBytes under RunNative and keeps its chain in FCheckSum, while the static
 * HashBytes keeps everything in locals and does its own padding. Both must give the same digest,
 * so the starting words, padding and byte order have to agree.
 */
#include "jovNetHashSHA.h"

#include <cstring>

namespace jov {

namespace {

inline uint32_t Rol(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

void SHA1Transform(std::array<uint32_t, 5>& VState, const uint8_t* ABlock) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        // Big-endian, unlike the MD family: bytes 01 02 03 04 become 0x01020304.
        w[i] = (uint32_t(ABlock[4 * i]) << 24) | (uint32_t(ABlock[4 * i + 1]) << 16) |
               (uint32_t(ABlock[4 * i + 2]) << 8) | uint32_t(ABlock[4 * i + 3]);
    }
    // Each further word depends on earlier ones, back to 16 places before, so the schedule is
    // filled in ascending order.
    for (int i = 16; i < 80; ++i)
        w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = VState[0], b = VState[1], c = VState[2], d = VState[3], e = VState[4];
    // One loop per round function: no test of the step inside the loop.
    auto step = [&](uint32_t f, uint32_t k, uint32_t word) {
        // Computed from the old five values before any of them shifts along; moving it down would
        // mix in new ones.
        const uint32_t t = Rol(a, 5) + f + e + k + word;
        e = d;
        d = c;
        c = Rol(b, 30);
        b = a;
        a = t;
    };
    for (int i = 0; i < 20; ++i)
        step((b & c) | (~b & d), 0x5A827999u, w[i]);
    for (int i = 20; i < 40; ++i)
        step(b ^ c ^ d, 0x6ED9EBA1u, w[i]);
    for (int i = 40; i < 60; ++i)
        step((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, w[i]);
    for (int i = 60; i < 80; ++i)
        step(b ^ c ^ d, 0xCA62C1D6u, w[i]);
    VState[0] += a;
    VState[1] += b;
    VState[2] += c;
    VState[3] += d;
    VState[4] += e;
}

} // namespace

void TNetHashSHA1::InitState() {
    FCheckSum = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
}

void TNetHashSHA1::TransformBlock(const uint8_t* ABlock) {
    SHA1Transform(FCheckSum, ABlock);
}

// Hides the inherited HashBytes when called by this class's name, and does not ask the hooks. A
// call through TNetHash still takes the stream path, which may use them.
std::array<uint8_t, 20> TNetHashSHA1::HashBytes(const void* AData, size_t ASize) {
    std::array<uint32_t, 5> state = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    const auto* data = static_cast<const uint8_t*>(AData);
    size_t left = ASize;
    for (; left >= 64; left -= 64, data += 64)
        SHA1Transform(state, data);
    // Padding: 0x80, zeros up to 56 mod 64, then the length in bits, big-endian.
    uint8_t tail[128] = {};
    // Empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (left > 0) std::memcpy(tail, data, left);
    tail[left] = 0x80;
    // A remainder of 55 bytes fits in one block with its padding; 56 to 63 spill into a second.
    const size_t tailLen = left < 56 ? 64 : 128;
    const uint64_t bits = static_cast<uint64_t>(ASize) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tailLen - 1 - static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
    SHA1Transform(state, tail);
    if (tailLen == 128) SHA1Transform(state, tail + 64);
    std::array<uint8_t, 20> out{};
    for (size_t i = 0; i < 5; ++i)
        for (size_t k = 0; k < 4; ++k)
            out[4 * i + k] = static_cast<uint8_t>(state[i] >> (24 - 8 * k));
    return out;
}

TNetBytes TNetHashSHA1::StateBytes() const {
    TNetBytes out;
    out.reserve(20);
    for (uint32_t word : FCheckSum) {
        // High byte first, matching the order in which the words are loaded: 0x67452301 is written
        // as 67 45 23 01.
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<uint8_t>(word >> s));
    }
    return out;
}

} // namespace jov
