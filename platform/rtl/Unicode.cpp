/*
 * Converts text between UTF-8, UTF-16, Windows-1252 and Latin-1, one code point at a time. Readers
 * of UTF-8 loop over NextCodePoint, which moves pos forward by at least one byte per call, so the
 * loops end on damaged input too; writers of UTF-8 append through AppendUTF8. Bad input is
 * replaced, not reported: by U+FFFD in Unicode output and by '?' in the one-byte code pages. The
 * only shared mutable state is a reverse lookup table, built on first use and just read
 * afterwards.
 */
#include "Unicode.h"

#include <algorithm>
#include <array>
#include <utility>

namespace jov {

// pos must be below s.size(), since the lead byte is read without a test.
char32_t NextCodePoint(std::string_view s, size_t& pos) {
    const auto b0 = static_cast<uint8_t>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int need;
    // min holds the least code point that needs this many bytes, which exposes overlong forms: C0
    // 80 decodes to 0, below 0x80, and is refused.
    char32_t cp, min;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return kReplacementChar;
    }
    // The last trailing byte sits at pos + need and has to lie inside s. E2 82 at the end of the
    // text fails here and gives two U+FFFD, one per byte.
    if (pos + static_cast<size_t>(need) >= s.size()) {
        ++pos;
        return kReplacementChar;
    }
    for (int i = 1; i <= need; ++i) {
        const auto b = static_cast<uint8_t>(s[pos + i]);
        // Skipping just the lead byte keeps the byte that broke the sequence: E2 41 42 gives
        // U+FFFD, then 'A' and 'B'.
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return kReplacementChar;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kReplacementChar;
    }
    pos += need + 1;
    return cp;
}

void AppendUTF8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

TUTF16String UTF8ToUTF16(std::string_view s) {
    TUTF16String out;
    // One unit per input byte is enough: even a four-byte sequence gives just two units.
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = NextCodePoint(s, pos);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // U+1F600 less 0x10000 is 0xF600: the upper bits 0x3D give D83D, the lower ten 0x200
            // give DE00.
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string UTF16ToUTF8(const char16_t* data, size_t count) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        char32_t u = data[i];
        // The i + 1 test keeps a high surrogate at the very end from reading past data; it then
        // counts as unpaired.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && data[i + 1] >= 0xDC00 && data[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (data[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = kReplacementChar;
        }
        AppendUTF8(out, u);
    }
    return out;
}

std::string UTF16ToUTF8(std::u16string_view s) { return UTF16ToUTF8(s.data(), s.size()); }

// Equals UTF8ToUTF16(s).size() without building the string; an invalid byte counts as one unit.
size_t UTF16Length(std::string_view s) {
    size_t n = 0, pos = 0;
    while (pos < s.size()) n += NextCodePoint(s, pos) >= 0x10000 ? 2 : 1;
    return n;
}

// 0x80..0x9F of Windows-1252; the five undefined bytes keep their control-code value.
static const char16_t kWin1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t Win1252ToCodePoint(uint8_t b) { return (b >= 0x80 && b <= 0x9F) ? kWin1252High[b - 0x80] : b; }

namespace {
// The reverse of kWin1252High for the characters above Latin-1, sorted for a binary search.
struct TWin1252Reverse {
    std::array<std::pair<char16_t, uint8_t>, 32> Entries{};
    TWin1252Reverse() {
        // The five undefined bytes go in as well, so U+0081 maps back to 0x81, while U+0080 has no
        // entry and gives -1.
        for (int i = 0; i < 32; ++i) Entries[i] = {kWin1252High[i], static_cast<uint8_t>(0x80 + i)};
        std::sort(Entries.begin(), Entries.end());
    }
};
} // namespace

int CodePointToWin1252(char32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
    // Built by the first call that gets past the direct ranges; C++ makes this initialisation
    // thread-safe.
    static const TWin1252Reverse reverse;
    auto it = std::lower_bound(reverse.Entries.begin(), reverse.Entries.end(), cp,
                               [](const auto& e, char32_t v) { return e.first < v; });
    if (it != reverse.Entries.end() && it->first == cp) return it->second;
    return -1;
}

std::string Win1252ToUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) AppendUTF8(out, Win1252ToCodePoint(static_cast<uint8_t>(c)));
    return out;
}

std::string UTF8ToWin1252(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        // An invalid UTF-8 byte arrives as U+FFFD, which the code page lacks, so it comes out as
        // '?' too.
        int b = CodePointToWin1252(NextCodePoint(s, pos));
        out += static_cast<char>(b < 0 ? '?' : b);
    }
    return out;
}

std::string Latin1ToUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Without the cast, a signed char holding 0xE9 would widen to 0xFFFFFFE9 and be written as
    // U+FFFD.
    for (char c : bytes) AppendUTF8(out, static_cast<uint8_t>(c));
    return out;
}

std::string UTF8ToLatin1(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = NextCodePoint(s, pos);
        out += static_cast<char>(cp > 0xFF ? '?' : cp);
    }
    return out;
}

} // namespace jov
