/*
 * Converts between bytes and a 64-character alphabet by regrouping 24 bits as three 8-bit or four
 * 6-bit units. Both directions read the whole requested input into memory, build the whole output
 * there and write it with a single call, and empty input writes nothing. The alphabet and fill
 * character come from a descendant, which must set them before the first call.
 */
#include "jovNetCoder3to4.h"

#include "Exceptions.h"

namespace jov {

void TNetEncoder3to4::Encode(TStream* ASrcStream, TStream* ADestStream, int64_t ABytes) {
    JOV_ASSERT(ASrcStream != nullptr && ADestStream != nullptr);
    // The base class leaves the table empty, so this stops a coder whose descendant has not filled
    // it; the lookups below index up to 63 without a further check.
    JOV_ASSERT(FCodingTable.size() == 64);
    TNetBytes in;
    ReadBytesFromStream(ASrcStream, in, 0,
                        ABytes < 0 ? -1 : static_cast<int>(StreamBytesLeft(ASrcStream, ABytes)));
    const size_t n = in.size();
    if (n == 0) return;
    // Rounds up to whole groups: 3 bytes give 4 characters, 4 bytes give 4 * (6 / 3) = 8.
    const size_t outLen = 4 * ((n + 2) / 3);
    std::string out(outLen, '\0');
    size_t i = 0;
    size_t o = 0;
    while (i < n) {
        JOV_ASSERT(o + 4 <= outLen);
        const size_t left = n - i;
        const uint32_t b1 = in[i];
        // Missing bytes count as zero bits. With the standard Base64 alphabet the single byte 0x4D
        // makes group 0x4D0000, whose first two indexes are 19 and 16, giving "TQ" and then two
        // fill characters.
        const uint32_t b2 = left > 1 ? in[i + 1] : 0;
        const uint32_t b3 = left > 2 ? in[i + 2] : 0;
        const uint32_t group = (b1 << 16) | (b2 << 8) | b3;
        out[o] = FCodingTable[(group >> 18) & 0x3F];
        out[o + 1] = FCodingTable[(group >> 12) & 0x3F];
        out[o + 2] = left > 1 ? FCodingTable[(group >> 6) & 0x3F] : FFillChar;
        out[o + 3] = left > 2 ? FCodingTable[group & 0x3F] : FFillChar;
        i += 3;
        o += 4;
    }
    JOV_ASSERT(o == outLen);
    ADestStream->WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
}

void TNetDecoder4to3::ConstructDecodeTable(const std::string& ACodingTable) {
    FDecodeTable.fill(255);
    for (size_t i = 0; i < ACodingTable.size(); ++i) {
        const auto c = static_cast<uint8_t>(ACodingTable[i]);
        // The index is the 6-bit value; if a character occurs twice, its later position wins.
        if (c >= 1 && c <= 127) FDecodeTable[c] = static_cast<uint8_t>(i);
    }
}

void TNetDecoder4to3::Decode(TStream* ASrcStream, int64_t ABytes) {
    JOV_ASSERT(ASrcStream != nullptr);
    JOV_ASSERT(FStream != nullptr);
    TNetBytes in;
    ReadBytesFromStream(ASrcStream, in, 0,
                        ABytes < 0 ? -1 : static_cast<int>(StreamBytesLeft(ASrcStream, ABytes)));
    // Cuts to whole groups of four: of 10 characters the first 8 are decoded.
    const size_t n = in.size() - in.size() % 4;
    if (n == 0) return;
    // NUL and bytes above 127 lie outside the table: they count like any other stranger, as 255.
    auto value = [this](uint8_t c) -> uint32_t {
        const uint8_t v = (c >= 1 && c <= 127) ? FDecodeTable[c] : 255;
        // 255 keeps only its low six bits, so it decodes exactly like 63.
        return v & 0x3F;
    };
    TNetBytes out;
    out.reserve(n / 4 * 3);
    for (size_t i = 0; i < n; i += 4) {
        const uint32_t group =
            (value(in[i]) << 18) | (value(in[i + 1]) << 12) | (value(in[i + 2]) << 6) | value(in[i + 3]);
        out.push_back(static_cast<uint8_t>(group >> 16));
        out.push_back(static_cast<uint8_t>(group >> 8));
        out.push_back(static_cast<uint8_t>(group));
    }
    const auto fill = static_cast<uint8_t>(FFillChar);
    // Fill characters were decoded like any others, so the bytes they produced are removed here.
    // With the standard alphabet "TQ==" gives group 0x4D0FFF, and dropping two of its three bytes
    // leaves 0x4D. Only the last two characters are tested; a fill character further forward still
    // yields data.
    if (in[n - 1] == fill) {
        out.pop_back();
        if (in[n - 2] == fill) out.pop_back();
    }
    if (!out.empty()) FStream->WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
}

} // namespace jov
