#include "jovNetCoderHeader.h"

#include <cstring>

#include "Text.h"
#include "Unicode.h"
#include "jovNetCoderMIME.h"
#include "jovNetHeaderCoderBase.h"
#include "jovNetHeaderList.h"

namespace jov {

namespace {

bool IsHeaderBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool DecodeData(char AEncoding, std::string_view AData, TNetBytes& VBytes) {
    VBytes.clear();
    switch (AEncoding) {
    case 'Q':
    case 'q':
        for (size_t i = 0; i < AData.size(); ++i) {
            char c = AData[i];
            if (c == '_') {
                VBytes.push_back(' ');
            } else if (c == '=' && AData.size() - i >= 3) {
                int hi = HexValue(AData[i + 1]);
                int lo = HexValue(AData[i + 2]);
                VBytes.push_back(hi < 0 || lo < 0 ? 0x20 : static_cast<uint8_t>(hi * 16 + lo));
                i += 2;
            } else {
                VBytes.push_back(static_cast<uint8_t>(c));
            }
        }
        return true;
    case 'B':
    case 'b': {
        if (AData.size() <= 3) return false;
        auto value = [](char c) -> uint32_t {
            const char* p = std::strchr(GBase64CodeTable, c);
            return (p != nullptr && c != 0) ? static_cast<uint32_t>(p - GBase64CodeTable) : 0;
        };
        for (size_t i = 0; i + 4 <= AData.size(); i += 4) {
            uint32_t n = (value(AData[i]) << 18) | (value(AData[i + 1]) << 12) | (value(AData[i + 2]) << 6) |
                         value(AData[i + 3]);
            VBytes.push_back(static_cast<uint8_t>(n >> 16));
            if (AData[i + 2] == '=') break;
            VBytes.push_back(static_cast<uint8_t>(n >> 8));
            if (AData[i + 3] == '=') break;
            VBytes.push_back(static_cast<uint8_t>(n));
        }
        return true;
    }
    case '8':
        VBytes.assign(AData.begin(), AData.end());
        return true;
    default:
        return false;
    }
}

struct TEncodedWord {
    size_t Start = 0;
    size_t End = 0; // after "?="
    size_t DataStart = 0;
    size_t DataEnd = 0;
    std::string CharSet;
    char Encoding = 0;
    TNetBytes Bytes;
};

// The first well-formed encoded word that starts in [AFrom, ATokenEnd) and ends within the token.
bool FindEncodedWord(const std::string& AWhole, size_t AFrom, size_t ATokenEnd, TEncodedWord& VWord) {
    // Every search stops at the token's end, so a long token is scanned once, not once per word.
    const std::string_view AText = std::string_view(AWhole).substr(0, ATokenEnd);
    for (size_t s = AText.find("=?", AFrom); s != std::string::npos && s + 2 <= ATokenEnd;
         s = AText.find("=?", s + 1)) {
        size_t csEnd = AText.find_first_of("*?", s + 2);
        if (csEnd == std::string::npos || csEnd >= ATokenEnd) return false;
        size_t q1 = csEnd;
        if (AText[csEnd] == '*') q1 = AText.find('?', csEnd); // language tag, dropped
        if (q1 == std::string::npos || q1 >= ATokenEnd) return false;
        size_t q2 = AText.find('?', q1 + 1);
        if (q2 == std::string::npos || q2 >= ATokenEnd) return false;
        size_t end = AText.find("?=", q2 + 1);
        if (end == std::string::npos || end + 2 > ATokenEnd) return false;
        std::string_view encoding = AText.substr(q1 + 1, q2 - q1 - 1);
        VWord.Start = s;
        VWord.End = end + 2;
        VWord.CharSet = std::string(AText.substr(s + 2, csEnd - s - 2));
        VWord.Encoding = encoding.size() == 1 ? encoding[0] : 0;
        VWord.DataStart = q2 + 1;
        VWord.DataEnd = end;
        return true;
    }
    return false;
}

} // namespace

std::string DecodeEncodedWords(const std::string& AHeader) {
    // Built front to back (a replacement in place would move the rest of the text once per word).
    std::string out;
    out.reserve(AHeader.size());
    size_t pos = 0;
    // The previous token's decoded word: where its text starts and ends in the output, and its undecoded
    // bytes, so an adjacent word of the same charset joins it byte-wise (a character may be split over
    // two words).
    bool prevDecoded = false;
    size_t prevOutStart = 0;
    TEncodedWord prev;
    size_t tokenEnd = 0;
    while (pos < AHeader.size()) {
        size_t tokenStart = pos;
        // Scanning goes on after a decoded word, which may stand inside a token: its end is known then.
        if (pos >= tokenEnd || pos == 0 || IsHeaderBlank(AHeader[pos - 1])) {
            while (tokenStart < AHeader.size() && IsHeaderBlank(AHeader[tokenStart]))
                ++tokenStart;
            if (tokenStart >= AHeader.size()) break;
            tokenEnd = tokenStart;
            while (tokenEnd < AHeader.size() && !IsHeaderBlank(AHeader[tokenEnd]))
                ++tokenEnd;
        }
        TEncodedWord word;
        std::string text;
        bool ok = FindEncodedWord(AHeader, tokenStart, tokenEnd, word) && !word.CharSet.empty() &&
                  DecodeData(word.Encoding,
                             std::string_view(AHeader).substr(word.DataStart, word.DataEnd - word.DataStart),
                             word.Bytes);
        // Whitespace between two encoded words is dropped only when nothing else stands between them.
        const bool adjacent = ok && prevDecoded && word.Start == tokenStart;
        bool joined = false;
        if (ok) {
            if (adjacent && SameText(prev.CharSet, word.CharSet) &&
                (prev.Encoding | 0x20) == (word.Encoding | 0x20)) {
                TNetBytes both = prev.Bytes;
                both.insert(both.end(), word.Bytes.begin(), word.Bytes.end());
                ok = DecodeHeaderBytes(word.CharSet, both, text);
                if (ok) word.Bytes = std::move(both);
                joined = ok;
            } else {
                ok = DecodeHeaderBytes(word.CharSet, word.Bytes, text);
            }
        }
        if (!ok) {
            out.append(AHeader, pos, tokenEnd - pos);
            prevDecoded = false;
            pos = tokenEnd;
            continue;
        }
        if (joined) {
            out.resize(prevOutStart);
        } else {
            if (!adjacent) out.append(AHeader, pos, word.Start - pos);
            prevOutStart = out.size();
        }
        out += text;
        // Only a word that ends its token can join the next one.
        prevDecoded = word.End == tokenEnd;
        prev = std::move(word);
        pos = prev.End;
    }
    if (pos < AHeader.size()) out.append(AHeader, pos, std::string::npos);
    return out;
}

std::string EncodeHeaderText(const std::string& AHeader, const std::string& ASpecials, char AEncoding,
                             const std::string& ACharSet) {
    if (AHeader.empty()) return {};
    const TNetBytes bytes = EncodeHeaderBytes(ACharSet, AHeader);
    if (AEncoding == '8') {
        std::string raw(bytes.begin(), bytes.end());
        // Nothing encodes here, so a line break would end the header line.
        CheckHeaderText(raw, "header text");
        return Latin1ToUTF8(raw);
    }
    bool plain[256] = {};
    bool safe[256] = {};
    bool special[256] = {};
    for (int b = 32; b <= 126; ++b)
        plain[b] = true;
    for (int b = 33; b <= 126; ++b)
        safe[b] = b != '=' && b != '?' && b != '_' && b != ' ';
    for (unsigned char c : ASpecials)
        special[c] = true;
    if (DecodeEncodedWords(AHeader) != AHeader) plain[static_cast<unsigned char>('=')] = false;

    // CR and LF are no word separators here: a word holding one needs encoding, so a line break can never
    // reach the header line unencoded.
    auto isBlank = [](uint8_t b) { return b == ' ' || b == '\t'; };
    struct TSegment {
        size_t WsStart, WordStart, End;
        bool NeedsEncoding;
    };
    std::vector<TSegment> segs;
    for (size_t i = 0; i < bytes.size();) {
        TSegment s{i, i, i, false};
        while (i < bytes.size() && isBlank(bytes[i]))
            ++i;
        s.WordStart = i;
        while (i < bytes.size() && !isBlank(bytes[i])) {
            if (!plain[bytes[i]] || special[bytes[i]]) s.NeedsEncoding = true;
            ++i;
        }
        s.End = i;
        segs.push_back(s);
    }

    const std::string opening = "=?" + ACharSet + "?" + std::string(1, AEncoding) + "?";
    std::string out;
    auto copyRaw = [&](size_t from, size_t to) { out.append(bytes.begin() + from, bytes.begin() + to); };
    auto writeRun = [&](size_t from, size_t to) {
        out += opening;
        size_t count = opening.size() + 2;
        auto item = [&](const std::string& AItem) {
            if (count + AItem.size() > 75) {
                out += "?=\r\n " + opening;
                count = opening.size() + 2;
            }
            out += AItem;
            count += AItem.size();
        };
        if (AEncoding == 'B' || AEncoding == 'b') {
            for (size_t i = from; i < to; i += 3) {
                TNetBytes group(bytes.begin() + i, bytes.begin() + std::min(i + 3, to));
                item(TNetEncoderMIME::EncodeBytes(group));
            }
        } else {
            for (size_t i = from; i < to; ++i) {
                uint8_t b = bytes[i];
                if (b == ' ')
                    item("_");
                else if (!safe[b] || special[b])
                    item("=" + IntToHex(static_cast<uint32_t>(b), 2));
                else
                    item(std::string(1, static_cast<char>(b)));
            }
        }
        out += "?=";
    };
    for (size_t k = 0; k < segs.size();) {
        if (!segs[k].NeedsEncoding) {
            copyRaw(segs[k].WsStart, segs[k].End);
            ++k;
            continue;
        }
        copyRaw(segs[k].WsStart, segs[k].WordStart);
        size_t runStart = segs[k].WordStart;
        size_t last = k;
        while (last + 1 < segs.size() && segs[last + 1].NeedsEncoding)
            ++last;
        writeRun(runStart, segs[last].End);
        k = last + 1;
    }
    // The encoded text is ASCII; copied words are what the charset gave, kept byte for byte.
    return Latin1ToUTF8(out);
}

} // namespace jov
