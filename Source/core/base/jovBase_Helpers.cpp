/*
 * Computes SHA-2 digests and supplies small text, Base64, JSON and memory routines. A HashSHA256,
 * HashSHA384 or HashSHA512 call goes to HashSHA2, which loads OpenSSL, tries the socket layer's
 * hash class and otherwise falls back on OwnSHA256, OwnSHA384 or OwnSHA512. Those run Sha256Run or
 * Sha512Run, which feed whole blocks and then a padded tail through the block function and write
 * the state out big-endian. The own SHA-2 code shares nothing but constant tables between calls,
 * so it can run in several threads at once.
 */
#include "jovBase_Helpers.h"

#include "Text.h"

#include <array>
#include <atomic>
#include <cstring>

#include "Random.h"
#include "Sync.h"
#include "Threads.h"
#include "Unicode.h"
#include "jovNetCoderMIME.h"
#include "jovNetException.h"
#include "jovNetHashSHA.h"
#include "jovNetSSLOpenSSL.h"

namespace jov {

// --- SHA-2 ---

namespace {

// n must stay between 1 and 31: a shift by 32, which n = 0 would cause, is undefined for a 32-bit
// type. The block function passes 2 to 25.
inline uint32_t Rotr32(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}
// The same rule at 64 bits: n from 1 to 63, and the callers here use 1 to 61.
inline uint64_t Rotr64(uint64_t x, int n) {
    return (x >> n) | (x << (64 - n));
}

constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint64_t K512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// Folds one 64-byte block into h in place. The sums rely on unsigned arithmetic wrapping at 2^32,
// so the types must not become wider or signed.
void Sha256Block(uint32_t h[8], const uint8_t* p) {
    uint32_t w[64];
    // Bytes are joined by shifts, most significant first, so neither the host's byte order nor the
    // alignment of p matters: 61 62 63 80 gives 0x61626380.
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 |
               uint32_t(p[4 * i + 3]);
    // Each further word needs four earlier ones, hence the ascending order: w[16] comes from w[0],
    // w[1], w[9] and w[14].
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = Rotr32(w[i - 15], 7) ^ Rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = Rotr32(w[i - 2], 17) ^ Rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 =
            k + (Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i];
        const uint32_t t2 = (Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Moved from the last variable to the first so that none is overwritten before it has been
        // passed on; t1 and t2 were taken from the old values beforehand.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

// The same scheme as Sha256Block with 128-byte blocks, 64-bit words, 80 rounds and other shift
// amounts, so the two cannot share their constants.
void Sha512Block(uint64_t h[8], const uint8_t* p) {
    uint64_t w[80];
    for (int i = 0; i < 16; ++i) {
        uint64_t v = 0;
        for (int j = 0; j < 8; ++j)
            v = (v << 8) | p[8 * i + j];
        w[i] = v;
    }
    for (int i = 16; i < 80; ++i) {
        const uint64_t s0 = Rotr64(w[i - 15], 1) ^ Rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
        const uint64_t s1 = Rotr64(w[i - 2], 19) ^ Rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 80; ++i) {
        const uint64_t t1 =
            k + (Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41)) + ((e & f) ^ (~e & g)) + K512[i] + w[i];
        const uint64_t t2 = (Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

TNetBytes Sha256Run(const uint8_t* data, size_t count) {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    size_t i = 0;
    for (; i + 64 <= count; i += 64)
        Sha256Block(h, data + i);
    uint8_t tail[128] = {};
    const size_t rest = count - i;
    // An empty input may come with a null pointer, which memcpy must not get even for 0 bytes.
    if (rest) std::memcpy(tail, data + i, rest);
    tail[rest] = 0x80;
    // The mark and the 8 length bytes must fit behind the rest: 55 bytes left make 55 + 9 = 64 and
    // one block, 56 make 65 and need a second. A rest of 0 still gets a full block of padding.
    const size_t tailLen = rest + 1 + 8 <= 64 ? 64 : 128;
    // The length is in bits and stored big-endian at the very end: 3 bytes give 24, so the last
    // byte is 0x18.
    const uint64_t bits = uint64_t(count) * 8;
    for (int j = 0; j < 8; ++j)
        tail[tailLen - 1 - j] = uint8_t(bits >> (8 * j));
    for (size_t j = 0; j < tailLen; j += 64)
        Sha256Block(h, tail + j);
    TNetBytes out(32);
    for (int j = 0; j < 32; ++j)
        out[j] = uint8_t(h[j / 4] >> (24 - 8 * (j % 4)));
    return out;
}

// Serves SHA-384 and SHA-512, which differ in the starting state and in how many bytes of the
// final state are given out. digestLen must not exceed 64, the size of that state.
TNetBytes Sha512Run(const uint8_t* data, size_t count, const uint64_t init[8], size_t digestLen) {
    uint64_t h[8];
    std::memcpy(h, init, sizeof h);
    size_t i = 0;
    for (; i + 128 <= count; i += 128)
        Sha512Block(h, data + i);
    uint8_t tail[256] = {};
    const size_t rest = count - i;
    if (rest) std::memcpy(tail, data + i, rest);
    tail[rest] = 0x80;
    // Here the length field takes 16 bytes: a rest of 111 gives 128 and one block, 112 gives 129
    // and two.
    const size_t tailLen = rest + 1 + 16 <= 128 ? 128 : 256;
    // The 128-bit length: the upper half is the bits that overflow 64.
    const uint64_t lo = uint64_t(count) << 3;
    const uint64_t hi = uint64_t(count) >> 61;
    for (int j = 0; j < 8; ++j) {
        tail[tailLen - 1 - j] = uint8_t(lo >> (8 * j));
        tail[tailLen - 9 - j] = uint8_t(hi >> (8 * j));
    }
    for (size_t j = 0; j < tailLen; j += 128)
        Sha512Block(h, tail + j);
    // For SHA-384 the loop ends at byte 47, the lowest byte of h[5]; h[6] and h[7] are left out.
    TNetBytes out(digestLen);
    for (size_t j = 0; j < digestLen; ++j)
        out[j] = uint8_t(h[j / 8] >> (56 - 8 * (j % 8)));
    return out;
}

constexpr uint64_t Init384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                 0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr uint64_t Init512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                 0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// Throws instead of returning an empty digest when the hook is absent; HashSHA2 catches that and
// turns to the own code, so unavailableText does not get to its callers.
template <class THash> TNetBytes HashThroughBinding(const TNetBytes& value, const char* unavailableText) {
    if (!THash::IsAvailable()) throw ENetException(unavailableText);
    TOwned<THash> hash = MakeOwned<THash>();
    return hash->HashBytes(value);
}

// bits is 256 or 384, and any other value means 512. The binding's result counts only with the
// right size, for example 48 bytes for 384.
TNetBytes HashSHA2(int bits, const TNetBytes& value) {
    try {
        // The binding fills the digest hooks when it loads; without OpenSSL they stay "not available".
        LoadOpenSSL();
        TNetBytes digest;
        if (bits == 256)
            digest = HashThroughBinding<TNetHashSHA256>(value, "SHA256 hashing is not available!");
        else if (bits == 384)
            digest = HashThroughBinding<TNetHashSHA384>(value, "SHA384 hashing is not available!");
        else
            digest = HashThroughBinding<TNetHashSHA512>(value, "SHA512 hashing is not available!");
        // A binding that hands back something else than a whole digest is no answer.
        if (digest.size() == size_t(bits / 8)) return digest;
    } catch (...) {
        // Whatever went wrong on the preferred path, the caller still gets a digest.
    }
    if (bits == 256) return OwnSHA256(value.data(), value.size());
    if (bits == 384) return OwnSHA384(value.data(), value.size());
    return OwnSHA512(value.data(), value.size());
}

} // namespace

TNetBytes OwnSHA256(const uint8_t* AData, size_t ACount) {
    return Sha256Run(AData, ACount);
}
TNetBytes OwnSHA384(const uint8_t* AData, size_t ACount) {
    return Sha512Run(AData, ACount, Init384, 48);
}
TNetBytes OwnSHA512(const uint8_t* AData, size_t ACount) {
    return Sha512Run(AData, ACount, Init512, 64);
}

TNetBytes HashSHA256(const TNetBytes& AValue) {
    return HashSHA2(256, AValue);
}
TNetBytes HashSHA384(const TNetBytes& AValue) {
    return HashSHA2(384, AValue);
}
TNetBytes HashSHA512(const TNetBytes& AValue) {
    return HashSHA2(512, AValue);
}

// --- Text, time, GUIDs ---

std::string DateTimeToUnixText(bool AInputIsUTC, TDateTime AValue) {
    return std::to_string(DateTimeToUnix(AValue, AInputIsUTC));
}

std::string ReplaceAllStr(std::string_view S, std::string_view AOld, std::string_view ANew) {
    return StringReplace(S, AOld, ANew, rfReplaceAll);
}

std::string NewGuidText() {
    // "{XXXXXXXX-XXXX-...}" without the braces and dashes.
    const std::string braced = GUIDToString(CreateGUID());
    // A braced GUID has 38 characters; without 2 braces and 4 dashes 32 remain, the reserved size.
    std::string out;
    out.reserve(32);
    for (char c : braced)
        if (c != '{' && c != '}' && c != '-') out += c;
    return out;
}

uint64_t TickCount64() {
    return ReadTicks64();
}

// For example 0xFFFFFFF0 to 0x10 gives 0x20, so 32 ms. Whole laps of the counter, about 49.7 days
// each, cannot be seen in the result.
uint64_t TicksBetween(uint32_t AOld, uint32_t ANew) {
    // The counter is 32 bits wide, so the distance wraps at 2^32, not 2^64.
    return uint32_t(ANew - AOld);
}

// --- Base64 ---

std::string EncodeBase64(std::string_view AText, bool AUTF8) {
    TjovStringStream stream(AText, AUTF8 ? TEncoding::UTF8() : TEncoding::ANSI());
    stream.SetPosition(0);
    return TNetEncoderMIME::EncodeStream(&stream);
}

std::string DecodeBase64(std::string_view AText) {
    // Each byte is the character of the same code.
    return BytesToRawText(TNetDecoderMIME::DecodeBytes(std::string(AText)));
}

// --- JSON, UTF-8, threads, memory ---

std::string EscapeJSONString(std::string_view AText, char16_t ALastPlain) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const TUTF16String units = UTF8ToUTF16(AText);
    std::u16string_view whole(units);
    std::string out;
    out.reserve(AText.size() + 8);
    size_t plainFrom = 0;
    // Runs of plain characters are copied as UTF-8 from the UTF-16 form.
    auto flushPlain = [&](size_t upTo) {
        if (upTo > plainFrom) out += UTF16ToUTF8(whole.substr(plainFrom, upTo - plainFrom));
    };
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t c = units[i];
        const char* simple = nullptr;
        switch (c) {
        case u'\b':
            simple = "\\b";
            break;
        case u'\t':
            simple = "\\t";
            break;
        case u'\n':
            simple = "\\n";
            break;
        case u'\f':
            simple = "\\f";
            break;
        case u'\r':
            simple = "\\r";
            break;
        case u'"':
            simple = "\\\"";
            break;
        case u'/':
            simple = "\\/";
            break;
        case u'\\':
            simple = "\\\\";
            break;
        default:
            break;
        }
        if (simple || c < 32 || c > ALastPlain) {
            // The pending run goes out before the escape to keep the order; the next one starts
            // after the escaped unit.
            flushPlain(i);
            plainFrom = i + 1;
            if (simple) {
                out += simple;
            } else {
                out += "\\u";
                out += kHex[(c >> 12) & 15];
                out += kHex[(c >> 8) & 15];
                out += kHex[(c >> 4) & 15];
                out += kHex[c & 15];
            }
        }
    }
    flushPlain(units.size());
    return out;
}

void SetCurrentThreadName(const std::string& AName) {
    NameThreadForDebugger(AName, TThreadID(-1));
}

std::string UTF8BytesToString(const TNetBytes& AValue) {
    return TEncoding::UTF8()->GetString(AValue);
}

TNetBytes StringToUTF8Bytes(std::string_view AValue) {
    return TEncoding::UTF8()->GetBytes(AValue);
}

// memmove allows the two areas to overlap. A count of 0 or less leaves both pointers untouched, so
// they may be null then, and a negative one never turns into a huge size_t.
void SafeMove(const void* ASource, void* ADest, int64_t ACount) {
    if (ACount > 0) std::memmove(ADest, ASource, size_t(ACount));
}

} // namespace jov
