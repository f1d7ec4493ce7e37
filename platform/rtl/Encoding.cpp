/*
 * Converts between the library's UTF-8 strings and bytes in UTF-8, UTF-16 of either byte order,
 * Windows-1252 and ASCII. GetBytes and GetString end in the DoGetBytes and DoGetString of a
 * private subclass, which lean on the code point helpers of Unicode.h. The static accessors hand
 * out shared objects, so encodings can be compared by pointer, as IsStandardEncoding does.
 * GetBufferEncoding picks an encoding from the byte-order mark that starts a buffer and returns
 * how many bytes to skip before decoding.
 */
#include "Encoding.h"

#include <cstring>

#include "Exceptions.h"
#include "Unicode.h"

namespace jov {

namespace {

// Copies valid UTF-8 as it is and replaces every malformed sequence by U+FFFD.
std::string SanitizedUTF8(std::string_view s) {
    bool valid = true;
    size_t pos = 0;
    // The first pass only checks and stops at the first malformed sequence; ASCII bytes bypass the
    // decoder.
    while (pos < s.size() && valid) {
        if (static_cast<uint8_t>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        // NextCodePoint moves `pos`, so the start is kept to tell how many bytes were used and
        // which ones they were.
        const size_t start = pos;
        // A decoded U+FFFD is fine only when the text spelled it out itself.
        if (NextCodePoint(s, pos) == kReplacementChar)
            valid = pos - start == 3 && s.compare(start, 3, "\xEF\xBF\xBD") == 0;
    }
    if (valid) return std::string(s);
    std::string out;
    // A replacement character takes three bytes and may stand for a shorter sequence, so the
    // result can outgrow the input; the spare 8 bytes only put off a reallocation.
    out.reserve(s.size() + 8);
    pos = 0;
    while (pos < s.size())
        AppendUTF8(out, NextCodePoint(s, pos));
    return out;
}

class TUTF8Encoding final : public TEncoding {
public:
    TBytes GetPreamble() const override { return {0xEF, 0xBB, 0xBF}; }
    std::string EncodingName() const override { return "Unicode (UTF-8)"; }

protected:
    TBytes DoGetBytes(std::string_view text) const override {
        const std::string clean = SanitizedUTF8(text);
        return TBytes(clean.begin(), clean.end());
    }
    std::string DoGetString(const uint8_t* data, size_t count) const override {
        // A leading byte-order mark is valid UTF-8 and stays in the text as U+FEFF, unless the
        // caller skips the length that GetBufferEncoding returned.
        return SanitizedUTF8(std::string_view(reinterpret_cast<const char*>(data), count));
    }
};

class TUTF16Encoding final : public TEncoding {
public:
    explicit TUTF16Encoding(bool bigEndian) : FBigEndian(bigEndian) {}
    TBytes GetPreamble() const override { return FBigEndian ? TBytes{0xFE, 0xFF} : TBytes{0xFF, 0xFE}; }
    std::string EncodingName() const override {
        return FBigEndian ? "Unicode (UTF-16BE)" : "Unicode (UTF-16LE)";
    }

protected:
    TBytes DoGetBytes(std::string_view text) const override {
        const TUTF16String wide = UTF8ToUTF16(text);
        TBytes out(wide.size() * 2);
        for (size_t i = 0; i < wide.size(); ++i) {
            // U+0041 splits into hi 00 and lo 41, written as 41 00 in little-endian order and 00
            // 41 in big-endian order.
            const auto hi = static_cast<uint8_t>(wide[i] >> 8), lo = static_cast<uint8_t>(wide[i] & 0xFF);
            out[2 * i] = FBigEndian ? hi : lo;
            out[2 * i + 1] = FBigEndian ? lo : hi;
        }
        return out;
    }
    std::string DoGetString(const uint8_t* data, size_t count) const override {
        // The division rounds down: 5 bytes give 2 code units, and the odd last byte is dealt with
        // after the loop.
        TUTF16String wide(count / 2, u'\0');
        for (size_t i = 0; i < wide.size(); ++i) {
            const uint8_t a = data[2 * i], b = data[2 * i + 1];
            wide[i] = static_cast<char16_t>(FBigEndian ? (a << 8) | b : (b << 8) | a);
        }
        std::string out = UTF16ToUTF8(wide);
        // Half a code unit at the end cannot be decoded.
        if (count % 2 != 0) AppendUTF8(out, kReplacementChar);
        return out;
    }

private:
    bool FBigEndian;
};

class TWin1252Encoding final : public TEncoding {
public:
    std::string EncodingName() const override { return "Western European (Windows)"; }

protected:
    TBytes DoGetBytes(std::string_view text) const override {
        const std::string bytes = UTF8ToWin1252(text);
        return TBytes(bytes.begin(), bytes.end());
    }
    std::string DoGetString(const uint8_t* data, size_t count) const override {
        return Win1252ToUTF8(std::string_view(reinterpret_cast<const char*>(data), count));
    }
};

class TASCIIEncoding final : public TEncoding {
public:
    std::string EncodingName() const override { return "US-ASCII"; }

protected:
    TBytes DoGetBytes(std::string_view text) const override {
        TBytes out;
        // Each code point uses at least one byte of the text and yields exactly one byte here, so
        // this reservation suffices.
        out.reserve(text.size());
        size_t pos = 0;
        while (pos < text.size()) {
            // Reading whole code points makes a two-byte character such as U+00E9 one '?' instead
            // of two.
            const char32_t cp = NextCodePoint(text, pos);
            out.push_back(cp < 0x80 ? static_cast<uint8_t>(cp) : '?');
        }
        return out;
    }
    std::string DoGetString(const uint8_t* data, size_t count) const override {
        std::string out(reinterpret_cast<const char*>(data), count);
        for (char& c : out)
            if (static_cast<uint8_t>(c) >= 0x80) c = '?';
        return out;
    }
};

// An empty prefix counts as no match, and the size test keeps memcmp within `bytes`.
bool StartsWith(const TBytes& bytes, const TBytes& prefix) {
    return !prefix.empty() && bytes.size() >= prefix.size() &&
           std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

} // namespace

std::string TEncoding::GetString(const TBytes& bytes, int64_t index, int64_t count) const {
    if (index < 0 || (index > static_cast<int64_t>(bytes.size())))
        throw EEncodingError("Start index out of bounds (" + std::to_string(index) + ")");
    // Subtracting from the size, with `index` already known to lie within it, avoids the overflow
    // that index + count could have with a huge count.
    if (count < 0 || static_cast<int64_t>(bytes.size()) - index < count)
        throw EEncodingError("Invalid count (" + std::to_string(count) + ")");
    // An index equal to the size gets this far only with a count of 0, so nothing is read past the
    // end.
    if (count == 0) return {};
    return DoGetString(bytes.data() + index, static_cast<size_t>(count));
}

// The shared instances are built on first use and deliberately never destroyed, so that code running
// during process exit can still use them.
TEncoding* TEncoding::UTF8() {
    static TEncoding* const enc = new TUTF8Encoding();
    return enc;
}

TEncoding* TEncoding::ANSI() {
    static TEncoding* const enc = new TWin1252Encoding();
    return enc;
}

TEncoding* TEncoding::Default() {
    return ANSI();
}

TEncoding* TEncoding::ASCII() {
    static TEncoding* const enc = new TASCIIEncoding();
    return enc;
}

TEncoding* TEncoding::Unicode() {
    static TEncoding* const enc = new TUTF16Encoding(false);
    return enc;
}

TEncoding* TEncoding::BigEndianUnicode() {
    static TEncoding* const enc = new TUTF16Encoding(true);
    return enc;
}

bool TEncoding::IsStandardEncoding(const TEncoding* encoding) {
    return encoding && (encoding == UTF8() || encoding == ANSI() || encoding == ASCII() ||
                        encoding == Unicode() || encoding == BigEndianUnicode());
}

int TEncoding::GetBufferEncoding(const TBytes& bytes, TEncoding*& encoding) {
    return GetBufferEncoding(bytes, encoding, Default());
}

int TEncoding::GetBufferEncoding(const TBytes& bytes, TEncoding*& encoding, TEncoding* defaultEncoding) {
    // An encoding passed in is never replaced, so a caller who wants detection must set the
    // variable to null first.
    if (encoding) {
        const TBytes preamble = encoding->GetPreamble();
        return StartsWith(bytes, preamble) ? static_cast<int>(preamble.size()) : 0;
    }
    // The three marks start with different bytes (FF, FE and EF), so the order of the candidates
    // does not affect the result.
    for (TEncoding* candidate : {Unicode(), BigEndianUnicode(), UTF8()}) {
        const TBytes preamble = candidate->GetPreamble();
        if (StartsWith(bytes, preamble)) {
            encoding = candidate;
            return static_cast<int>(preamble.size());
        }
    }
    encoding = defaultEncoding ? defaultEncoding : Default();
    return 0;
}

} // namespace jov
