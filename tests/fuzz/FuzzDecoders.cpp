// The encodings' decoders on arbitrary bytes. The first byte picks the encoding, the rest is decoded.
// Every decoder must: not crash, count what it then produces (GetCharCount, the array and the
// caller's-buffer forms agree), give valid UTF-8 from GetString, and re-encode what it decoded so that
// decoding again gives the same characters. Where no information is lost, encode(decode(x)) == x:
// UTF-16 (an odd last byte is dropped), the 8-bit and Windows-1252 code pages, ASCII below 0x80 and
// well-formed UTF-8. The strict forms (MB_ERR_INVALID_CHARS) fail exactly on input the lenient form
// repairs.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "Unicode.h"
#include "jovNetGlobal.h"

using namespace jov;

namespace {

constexpr uint32_t kStrictChars = 8; // MB_ERR_INVALID_CHARS

enum TKind {
    kUTF8,
    kUTF8Strict,
    kUTF7,
    kUTF7Strict,
    kUTF16LE,
    kUTF16BE,
    kASCII,
    k8Bit,
    kWin1252,
    kCP932,
    kCP932Strict,
    kKindCount
};

struct TEncodings {
    INetTextEncodingPtr Of[kKindCount];
    TEncodings() {
        Of[kUTF8] = SharedUTF8Encoding();
        Of[kUTF8Strict] = std::make_shared<TNetMBCSEncoding>(65001, 0, kStrictChars);
        Of[kUTF7] = SharedUTF7Encoding();
        Of[kUTF7Strict] = std::make_shared<TNetMBCSEncoding>(65000, 0, kStrictChars);
        Of[kUTF16LE] = SharedUTF16LEEncoding();
        Of[kUTF16BE] = SharedUTF16BEEncoding();
        Of[kASCII] = SharedASCIIEncoding();
        Of[k8Bit] = Shared8BitEncoding();
        Of[kWin1252] = std::make_shared<TNetMBCSEncoding>(1252);
        Of[kCP932] = std::make_shared<TNetMBCSEncoding>(932);
        Of[kCP932Strict] = std::make_shared<TNetMBCSEncoding>(932, 0, kStrictChars);
    }
};

const TEncodings& Encodings() {
    static const TEncodings* encodings = new TEncodings; // lives until exit
    return *encodings;
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), written independently of
// the decoders under test.
bool IsValidUTF8(const uint8_t* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t b = s[i];
        size_t need;
        uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            need = 1, cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            need = 2, cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            need = 3, cp = b & 0x07;
        } else {
            return false;
        }
        if (need >= n - i) return false; // truncated
        for (size_t k = 1; k <= need; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += need + 1;
    }
    return true;
}

bool IsValidUTF8(std::string_view s) {
    return IsValidUTF8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

bool Contains(const TNetWideChars& chars, char16_t c) {
    for (char16_t u : chars)
        if (u == c) return true;
    return false;
}

// What every decoder owes: consistent counts, valid UTF-8 text, a re-encoding that decodes back.
// Returns the decoded characters.
TNetWideChars CheckCommon(const INetTextEncoding& enc, const TNetBytes& bytes, bool reencodes) {
    const TNetWideChars chars = enc.GetChars(bytes);
    FUZZ_CHECK(enc.GetCharCount(bytes) == static_cast<int>(chars.size()));
    FUZZ_CHECK(static_cast<int>(chars.size()) <= enc.GetMaxCharCount(static_cast<int>(bytes.size())));

    if (!bytes.empty()) {
        // Into a buffer of exactly the counted size, at an offset.
        TNetWideChars buffer(chars.size() + 1, u'\x1234');
        const int written = enc.GetChars(bytes, 0, static_cast<int>(bytes.size()), buffer, 1);
        FUZZ_CHECK(written == static_cast<int>(chars.size()));
        FUZZ_CHECK(buffer[0] == u'\x1234');
        FUZZ_CHECK(std::equal(chars.begin(), chars.end(), buffer.begin() + 1));
    }

    const std::string text = enc.GetString(bytes);
    FUZZ_CHECK(IsValidUTF8(text));
    FUZZ_CHECK(text == UTF16ToUTF8(chars.data(), chars.size()));

    const TNetBytes encoded = enc.GetBytes(chars);
    FUZZ_CHECK(enc.GetByteCount(chars) == static_cast<int>(encoded.size()));
    FUZZ_CHECK(static_cast<int>(encoded.size()) <= enc.GetMaxByteCount(static_cast<int>(chars.size())));
    if (reencodes) FUZZ_CHECK(enc.GetChars(encoded) == chars);
    return chars;
}

void CheckUTF8(const TNetBytes& bytes) {
    const auto& encs = Encodings();
    const TNetWideChars chars = CheckCommon(*encs.Of[kUTF8], bytes, true);
    const bool valid = IsValidUTF8(bytes.data(), bytes.size());
    if (valid) FUZZ_CHECK(encs.Of[kUTF8]->GetBytes(chars) == bytes);

    // The strict decoder fails (no characters) exactly where the lenient one repaired something.
    const TNetWideChars strict = encs.Of[kUTF8Strict]->GetChars(bytes);
    if (valid)
        FUZZ_CHECK(strict == chars);
    else
        FUZZ_CHECK(strict.empty());
}

void CheckUTF7(const TNetBytes& bytes) {
    const auto& encs = Encodings();
    const TNetWideChars chars = CheckCommon(*encs.Of[kUTF7], bytes, true);
    const TNetWideChars strict = CheckCommon(*encs.Of[kUTF7Strict], bytes, true);
    // Success in strict mode means nothing was repaired; without a repair strict mode succeeds.
    if (!strict.empty()) FUZZ_CHECK(strict == chars);
    if (!Contains(chars, u'\xFFFD')) FUZZ_CHECK(strict == chars);
}

void CheckUTF16(TKind kind, const TNetBytes& bytes) {
    const auto& enc = *Encodings().Of[kind];
    const TNetWideChars chars = CheckCommon(enc, bytes, true);
    FUZZ_CHECK(chars.size() == bytes.size() / 2);
    const TNetBytes even(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() & ~size_t{1}));
    FUZZ_CHECK(enc.GetBytes(chars) == even);
}

void CheckSingleByte(TKind kind, const TNetBytes& bytes) {
    const auto& enc = *Encodings().Of[kind];
    const TNetWideChars chars = CheckCommon(enc, bytes, kind != kASCII);
    FUZZ_CHECK(chars.size() == bytes.size());
    const TNetBytes encoded = enc.GetBytes(chars);
    const TNetBytes fromText = enc.GetBytes(enc.GetString(bytes));
    if (kind == kASCII) {
        // Bytes above 0x7F decode to U+FFFD, which encodes as "?".
        TNetBytes expected(bytes);
        for (auto& b : expected)
            if (b > 0x7F) b = '?';
        FUZZ_CHECK(encoded == expected);
        FUZZ_CHECK(fromText == expected);
    } else {
        FUZZ_CHECK(encoded == bytes);
        FUZZ_CHECK(fromText == bytes);
    }
}

void CheckCP932(const TNetBytes& bytes) {
    const auto& encs = Encodings();
    // U+FFFD has no form in the code page ("?" stands in for it), so only input the decoder read without
    // repair must decode back to the same characters.
    const TNetWideChars chars = CheckCommon(*encs.Of[kCP932], bytes, false);
    const bool repaired = Contains(chars, u'\xFFFD');
    if (!repaired) FUZZ_CHECK(encs.Of[kCP932]->GetChars(encs.Of[kCP932]->GetBytes(chars)) == chars);

    const TNetWideChars strict = CheckCommon(*encs.Of[kCP932Strict], bytes, false);
    if (repaired)
        FUZZ_CHECK(strict.empty());
    else
        FUZZ_CHECK(strict == chars);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const TNetBytes bytes(data + 1, data + size);
    switch (data[0] % 8) {
    case 0:
        CheckUTF8(bytes);
        break;
    case 1:
        CheckUTF7(bytes);
        break;
    case 2:
        CheckUTF16(kUTF16LE, bytes);
        break;
    case 3:
        CheckUTF16(kUTF16BE, bytes);
        break;
    case 4:
        CheckSingleByte(kASCII, bytes);
        break;
    case 5:
        CheckSingleByte(k8Bit, bytes);
        break;
    case 6:
        CheckSingleByte(kWin1252, bytes);
        break;
    default:
        CheckCP932(bytes);
        break;
    }
    return 0;
}
