/*
 * Converts between ISO-2022-JP bytes and Shift-JIS text, by arithmetic on the codes and one table
 * for the half-width katakana. Both directions keep a two-byte flag that follows the escape
 * sequences: ESC $ B turns it on, ESC ( B turns it off. Encoding is not the exact reverse of
 * decoding, because half-width katakana go out as full-width codes. The coder has no fields, so
 * one shared object serves every call.
 */
#include "jovNetHeaderCoder2022JP.h"

#include <vector>

#include "Text.h"
#include "Unicode.h"

namespace jov {

namespace {

// The JIS X 0208 codes of the half-width katakana 0xA1..0xDF.
const uint16_t GKanaFullWidth[63] = {
    0x2123, 0x2156, 0x2157, 0x2122, 0x2126, 0x2572, 0x2521, 0x2523, 0x2525, 0x2527, 0x2529, 0x2563, 0x2565,
    0x2567, 0x2543, 0x213C, 0x2522, 0x2524, 0x2526, 0x2528, 0x252A, 0x252B, 0x252D, 0x252F, 0x2531, 0x2533,
    0x2535, 0x2537, 0x2539, 0x253B, 0x253D, 0x253F, 0x2541, 0x2544, 0x2546, 0x2548, 0x254A, 0x254B, 0x254C,
    0x254D, 0x254E, 0x254F, 0x2552, 0x2555, 0x2558, 0x255B, 0x255E, 0x255F, 0x2560, 0x2561, 0x2562, 0x2564,
    0x2566, 0x2568, 0x2569, 0x256A, 0x256B, 0x256C, 0x256D, 0x256F, 0x2573, 0x212B, 0x212C};

// The voiced form of a full-width katakana code, 0 when it has none.
uint16_t VoicedForm(uint16_t ACode) {
    if (ACode == 0x2526) return 0x2574; // U -> VU
    // From KA on, the voiced form is the next code: 0x252B gives 0x252C. The small TU at 0x2543
    // breaks the odd-code pattern, so the three codes after it are named singly.
    if ((ACode >= 0x252B && ACode <= 0x2541 && (ACode & 1) == 1) || ACode == 0x2544 || ACode == 0x2546 ||
        ACode == 0x2548)
        return static_cast<uint16_t>(ACode + 1);
    // Here three forms stand in a row, such as 0x254F plain, 0x2550 voiced and 0x2551 semi-voiced;
    // Encode adds one more to reach the third.
    if (ACode == 0x254F || ACode == 0x2552 || ACode == 0x2555 || ACode == 0x2558 || ACode == 0x255B)
        return static_cast<uint16_t>(ACode + 1);
    return 0;
}

// Shift-JIS pair to its JIS X 0208 code; 0 for a trail byte outside the table.
uint16_t SJISToJIS(uint8_t AS1, uint8_t AS2) {
    if (AS2 < 0x40 || AS2 == 0x7F || AS2 > 0xFC) return 0;
    // Lead bytes leave out 0xA0..0xDF, so 0xE0 is moved down to follow 0x9F. Each lead byte covers
    // two JIS rows, and a trail byte from 0x9F on means the second. The pair 0x81 0x42 gives
    // 0x2123.
    int row = (AS1 >= 0xE0 ? AS1 - 0x40 : AS1);
    int j1 = (row - 0x81) * 2 + 0x21;
    int j2;
    if (AS2 >= 0x9F) {
        ++j1;
        j2 = AS2 - 0x7E;
    } else {
        // Trail byte 0x7F is unused, so the codes above it subtract one more: 0x7E gives 0x5F and
        // 0x80 gives 0x60.
        j2 = AS2 < 0x7F ? AS2 - 0x1F : AS2 - 0x20;
    }
    return static_cast<uint16_t>((j1 << 8) | j2);
}

} // namespace

std::string TNetHeaderCoder2022JP::Decode(const std::string& /*ACharSet*/, const TNetBytes& AData) const {
    std::string sjis; // one byte per character, widened to text at the end
    bool twoByte = false;
    size_t i = 0;
    while (i < AData.size()) {
        uint8_t b = AData[i];
        if (b == 0x1B) {
            if (i + 2 < AData.size()) {
                if (AData[i + 1] == '$' && AData[i + 2] == 'B')
                    twoByte = true;
                else if (AData[i + 1] == '(' && AData[i + 2] == 'B')
                    twoByte = false;
                // Another three-byte escape is skipped too, but leaves the mode as it was.
                i += 3;
            } else {
                // An escape cut off by the end of the data loses only its ESC byte; what follows
                // is read as data.
                ++i;
            }
            continue;
        }
        if (!twoByte) {
            sjis += static_cast<char>(b);
            ++i;
            continue;
        }
        if (i + 1 >= AData.size()) break; // a lone last byte is dropped
        int j1 = AData[i];
        int j2 = AData[i + 1];
        // Reverses SJISToJIS: for 0x21 0x23 (33 and 35) s1 is 16 + 113 = 0x81 and s2 is 35 + 31 =
        // 0x42.
        int s1 = ((j1 - 1) / 2) + (j1 <= 94 ? 113 : 177);
        int s2 = (j1 % 2 == 0) ? j2 + 126 : (j2 >= 96 ? j2 + 32 : j2 + 31);
        sjis += static_cast<char>(s1 & 0xFF);
        sjis += static_cast<char>(s2 & 0xFF);
        i += 2;
    }
    return Latin1ToUTF8(sjis);
}

TNetBytes TNetHeaderCoder2022JP::Encode(const std::string& /*ACharSet*/, const std::string& AData) const {
    // Characters above 255 have no place in the one-byte Shift-JIS form: they are dropped.
    std::vector<uint8_t> in;
    for (size_t pos = 0; pos < AData.size();) {
        char32_t cp = NextCodePoint(AData, pos);
        if (cp <= 255) in.push_back(static_cast<uint8_t>(cp));
    }
    TNetBytes out;
    bool twoByte = false;
    auto enterTwoByte = [&] {
        if (!twoByte) out.insert(out.end(), {0x1B, '$', 'B'});
        twoByte = true;
    };
    auto put = [&](uint16_t ACode) {
        out.push_back(static_cast<uint8_t>(ACode >> 8));
        out.push_back(static_cast<uint8_t>(ACode));
    };
    size_t i = 0;
    while (i < in.size()) {
        uint8_t c = in[i];
        if (c < 0x80) {
            // ASCII needs the single-byte mode; without this escape a reader would take the byte
            // as half of a pair.
            if (twoByte) out.insert(out.end(), {0x1B, '(', 'B'});
            twoByte = false;
            out.push_back(c);
            ++i;
        } else if (c >= 0xA1 && c <= 0xDF) {
            enterTwoByte();
            uint16_t code = GKanaFullWidth[c - 0xA1];
            uint16_t voiced = VoicedForm(code);
            // A voicing mark merges with the katakana before it when a voiced form exists;
            // otherwise it is written as a character of its own in the next round.
            if (i + 1 < in.size() && in[i + 1] == 0xDE && voiced != 0) {
                put(voiced);
                i += 2;
            } else if (i + 1 < in.size() && in[i + 1] == 0xDF && voiced >= 0x2550 && voiced <= 0x255C) {
                // The range admits only the voiced codes that have a semi-voiced neighbour: 0xCA
                // 0xDF looks up 0x254F, voiced 0x2550, and writes 0x2551.
                put(static_cast<uint16_t>(voiced + 1));
                i += 2;
            } else {
                put(code);
                ++i;
            }
        } else if ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF)) {
            if (i + 1 < in.size()) {
                uint16_t code = SJISToJIS(c, in[i + 1]);
                if (code != 0) {
                    enterTwoByte();
                    put(code);
                }
            }
            // Both bytes are consumed even when nothing was written, so a bad trail byte is not
            // read again as a character; a lone lead byte ends the loop.
            i += 2;
        } else if (c >= 0xF0 && c <= 0xFC) {
            // These lead bytes would give rows from 0x7F up, beyond the last JIS row 0x7E, so the
            // pair is dropped.
            i += 2;
        } else {
            ++i;
        }
    }
    // The data must end in ASCII mode, or text appended after it would be read as pairs.
    if (twoByte) out.insert(out.end(), {0x1B, '(', 'B'});
    return out;
}

bool TNetHeaderCoder2022JP::CanHandle(const std::string& ACharSet) const {
    return SameText(ACharSet, "ISO-2022-JP");
}

TNetHeaderCoderClass TNetHeaderCoder2022JP::Instance() {
    static const TNetHeaderCoder2022JP coder;
    return &coder;
}

void StartUpHeaderCoder2022JPUnit() {
    AddHeaderCoder(TNetHeaderCoder2022JP::Instance());
}
void ShutDownHeaderCoder2022JPUnit() {
    RemoveHeaderCoder(TNetHeaderCoder2022JP::Instance());
}

} // namespace jov
