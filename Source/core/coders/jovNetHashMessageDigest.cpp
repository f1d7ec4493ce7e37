/*
 * Holds the MD4 and MD5 block transforms and the parts they share: the starting state, the
 * little-endian loading of words and the writing out of the state. RunNative calls InitState, then
 * TransformBlock for each 64-byte block, then StateBytes. The four words of FState carry the chain
 * from block to block. MD5 inherits all but the transform, so a change to the shared parts changes
 * both digests.
 */
#include "jovNetHashMessageDigest.h"

namespace jov {

namespace {

// The count must lie between 1 and 31: a count of 0 would shift a 32-bit value by 32, which is
// undefined.
inline uint32_t Rol(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

void LoadWordsLE(const uint8_t* ABlock, uint32_t* AWords) {
    for (int i = 0; i < 16; ++i) {
        // Bytes 01 02 03 04 become 0x04030201. Building the word from single bytes makes the
        // result independent of the machine's byte order and of the block's alignment.
        AWords[i] = uint32_t(ABlock[4 * i]) | (uint32_t(ABlock[4 * i + 1]) << 8) |
                    (uint32_t(ABlock[4 * i + 2]) << 16) | (uint32_t(ABlock[4 * i + 3]) << 24);
    }
}

} // namespace

void TNetHashMessageDigest4::InitState() {
    FState = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
}

TNetBytes TNetHashMessageDigest4::StateBytes() const {
    TNetBytes out;
    out.reserve(16);
    for (uint32_t word : FState) {
        // Low byte first, so 0x67452301 is written as 01 23 45 67.
        for (int s = 0; s < 32; s += 8)
            out.push_back(static_cast<uint8_t>(word >> s));
    }
    return out;
}

void TNetHashMessageDigest4::TransformBlock(const uint8_t* ABlock) {
    uint32_t x[16];
    LoadWordsLE(ABlock, x);
    uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
    auto F = [](uint32_t x1, uint32_t y, uint32_t z) { return (x1 & y) | (~x1 & z); };
    auto G = [](uint32_t x1, uint32_t y, uint32_t z) { return (x1 & y) | (x1 & z) | (y & z); };
    auto H = [](uint32_t x1, uint32_t y, uint32_t z) { return x1 ^ y ^ z; };
    static const int s1[4] = {3, 7, 11, 19};
    static const int s2[4] = {3, 5, 9, 13};
    static const int s3[4] = {3, 9, 11, 15};
    static const int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    // The roles of the four variables rotate instead of their values: step 0 updates a from b, c,
    // d, step 1 updates d from a, b, c, and after four steps the order repeats.
    uint32_t* r[4] = {&a, &d, &c, &b};
    for (int i = 0; i < 16; ++i) {
        uint32_t& t = *r[i % 4];
        uint32_t& u = *r[(i + 1) % 4];
        uint32_t& v = *r[(i + 2) % 4];
        uint32_t& w = *r[(i + 3) % 4];
        t = Rol(t + F(w, v, u) + x[i], s1[i % 4]);
    }
    for (int i = 0; i < 16; ++i) {
        uint32_t& t = *r[i % 4];
        uint32_t& u = *r[(i + 1) % 4];
        uint32_t& v = *r[(i + 2) % 4];
        uint32_t& w = *r[(i + 3) % 4];
        // Walks the words by columns of a 4 by 4 grid: 0, 4, 8, 12, then 1, 5, 9, 13 and so on.
        const int k = (i % 4) * 4 + i / 4;
        t = Rol(t + G(w, v, u) + x[k] + 0x5A827999u, s2[i % 4]);
    }
    for (int i = 0; i < 16; ++i) {
        uint32_t& t = *r[i % 4];
        uint32_t& u = *r[(i + 1) % 4];
        uint32_t& v = *r[(i + 2) % 4];
        uint32_t& w = *r[(i + 3) % 4];
        t = Rol(t + H(w, v, u) + x[order3[i]] + 0x6ED9EBA1u, s3[i % 4]);
    }
    // The block's result is added to the state it started from, wrapping at 32 bits; this chains
    // the blocks, so they must come in order.
    FState[0] += a;
    FState[1] += b;
    FState[2] += c;
    FState[3] += d;
}

void TNetHashMessageDigest5::TransformBlock(const uint8_t* ABlock) {
    static const uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    // Rotation counts by step: each row serves one round of 16 steps and repeats its four counts.
    static const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                              5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                              4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t x[16];
    LoadWordsLE(ABlock, x);
    uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Step 16 takes word 1, step 17 word 6, step 18 word 11; each round uses every word
            // once.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            // Step 32 takes word 5, step 33 word 8.
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            // Step 48 takes word 0, step 49 word 7.
            g = (7 * i) % 16;
        }
        // Here the values move, not the roles: d is saved before it is overwritten, and c takes
        // the old b before b changes. The sum still needs the old a, so a is replaced last.
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + Rol(a + f + K[i] + x[g], S[i]);
        a = t;
    }
    FState[0] += a;
    FState[1] += b;
    FState[2] += c;
    FState[3] += d;
}

} // namespace jov
