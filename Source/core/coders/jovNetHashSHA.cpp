#include "jovNetHashSHA.h"

namespace jov {

namespace {

inline uint32_t Rol(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

} // namespace

void TNetHashSHA1::InitState() {
    FCheckSum = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
}

void TNetHashSHA1::TransformBlock(const uint8_t* ABlock) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = (uint32_t(ABlock[4 * i]) << 24) | (uint32_t(ABlock[4 * i + 1]) << 16) |
               (uint32_t(ABlock[4 * i + 2]) << 8) | uint32_t(ABlock[4 * i + 3]);
    }
    for (int i = 16; i < 80; ++i)
        w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = FCheckSum[0], b = FCheckSum[1], c = FCheckSum[2], d = FCheckSum[3], e = FCheckSum[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const uint32_t t = Rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rol(b, 30);
        b = a;
        a = t;
    }
    FCheckSum[0] += a;
    FCheckSum[1] += b;
    FCheckSum[2] += c;
    FCheckSum[3] += d;
    FCheckSum[4] += e;
}

TNetBytes TNetHashSHA1::StateBytes() const {
    TNetBytes out;
    out.reserve(20);
    for (uint32_t word : FCheckSum) {
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<uint8_t>(word >> s));
    }
    return out;
}

} // namespace jov
