#include "Text.h"

#include "Exceptions.h"
#include "Format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace jov {

namespace {

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Latin-1 letters in UTF-8 are 0xC3 followed by 0x80..0xBF; upper and lower case differ by 0x20 in the
// second byte (U+00C0..U+00DE <-> U+00E0..U+00FE), except the signs U+00D7 and U+00F7. 0xC3 never
// appears as a continuation byte, so a byte scan cannot misread the middle of another sequence.
// The folder hands out the bytes of a text folded to upper case one at a time, without a copy.
class TUpperFolder {
public:
    explicit TUpperFolder(std::string_view AText) : FText(AText) {}
    unsigned char Next() {
        const unsigned char c = static_cast<unsigned char>(FText[FPos++]);
        if (FAfterLead) {
            FAfterLead = false;
            return c >= 0xA0 && c <= 0xBE && c != 0xB7 ? static_cast<unsigned char>(c - 0x20) : c;
        }
        if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
        if (c == 0xC3 && FPos < FText.size()) FAfterLead = true;
        return c;
    }

private:
    std::string_view FText;
    size_t FPos = 0;
    bool FAfterLead = false;
};

void FoldUpperInPlace(std::string& s) {
    // The folder reads each byte before it is overwritten.
    TUpperFolder folder(s);
    for (char& c : s)
        c = static_cast<char>(folder.Next());
}

void FoldLowerInPlace(std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 'A' && c <= 'Z') {
            s[i] = static_cast<char>(c + 32);
        } else if (c == 0xC3 && i + 1 < s.size()) {
            unsigned char d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9E && d != 0x97) s[i + 1] = static_cast<char>(d + 0x20);
            ++i;
        }
    }
}

int Sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

int CompareBytes(std::string_view a, std::string_view b) {
    return Sign(a.compare(b));
}

[[noreturn]] void RaiseInvalidInteger(std::string_view s) {
    throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
}

// Reads an integer text into its magnitude. `hexLimit`/`decLimit` are the largest magnitudes accepted
// for hexadecimal and decimal digits; hexadecimal may use the whole unsigned width (the value is then
// taken as two's complement by the caller, as the platform does for "$FFFFFFFF").
bool ParseMagnitude(std::string_view s, bool& negative, bool& hex, uint64_t& magnitude, uint64_t decLimit,
                    uint64_t hexLimit) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        negative = s[i] == '-';
        ++i;
    }
    hex = false;
    if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i >= s.size()) return false;
    const uint64_t limit = hex ? hexLimit : decLimit;
    const unsigned base = hex ? 16 : 10;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (v > (limit - d) / base) return false;
        v = v * base + d;
    }
    magnitude = v;
    return true;
}

std::string HexDigits(uint64_t v, int digits) {
    static const char kHex[] = "0123456789ABCDEF";
    char buf[16];
    int n = 0;
    do {
        buf[n++] = kHex[v & 0xF];
        v >>= 4;
    } while (v != 0);
    std::string out;
    if (digits > n) out.assign(static_cast<size_t>(digits - n), '0');
    while (n > 0)
        out += buf[--n];
    return out;
}

} // namespace

std::string_view TrimView(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::string Trim(std::string_view s) {
    return std::string(TrimView(s));
}

std::string_view TrimSpaceTab(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

bool HasLineBreak(std::string_view s) {
    // Every header line written passes here. A short text is looked at eight octets at a time (a word
    // holds a zero octet exactly when (x - 0x01..) & ~x & 0x80.. is not zero); a long one by the
    // library's memchr, which looks at many more at a time.
    const char* p = s.data();
    const size_t n = s.size();
    if (n >= 64)
        return std::memchr(p, '\r', n) != nullptr || std::memchr(p, '\n', n) != nullptr ||
               std::memchr(p, 0, n) != nullptr;
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto zeroOctet = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (zeroOctet(w) | zeroOctet(w ^ (kOnes * '\r')) | zeroOctet(w ^ (kOnes * '\n'))) return true;
    }
    for (; i < n; ++i)
        if (p[i] == '\r' || p[i] == '\n' || p[i] == 0) return true;
    return false;
}

std::string TrimLeft(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && IsBlank(s[b]))
        ++b;
    return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && IsBlank(s[e - 1]))
        --e;
    return std::string(s.substr(0, e));
}

std::string UpperCase(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        c = AsciiUpper(c);
    return r;
}

std::string LowerCase(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        c = AsciiLower(c);
    return r;
}

std::string AnsiUpperCase(std::string_view s) {
    std::string r(s);
    FoldUpperInPlace(r);
    return r;
}

std::string AnsiLowerCase(std::string_view s) {
    std::string r(s);
    FoldLowerInPlace(r);
    return r;
}

int CompareStr(std::string_view a, std::string_view b) {
    return CompareBytes(a, b);
}

int CompareText(std::string_view a, std::string_view b) {
    return CompareBytes(UpperCase(a), UpperCase(b));
}

// Folding keeps every byte length, and UTF-8 byte order is code point order, so the folded texts are
// compared byte by byte as they are folded: no copies of either text.
int AnsiCompareText(std::string_view a, std::string_view b) {
    TUpperFolder fa(a), fb(b);
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ca = fa.Next(), cb = fb.Next();
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int AnsiCompareStr(std::string_view a, std::string_view b) {
    return CompareBytes(a, b);
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // ASCII letters fold in place; from the first byte past ASCII on, the general folding decides
    // (everything before it is ASCII, so that byte starts a character in both texts).
    for (size_t i = 0; i < a.size(); ++i) {
        const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        if ((ca | cb) >= 0x80) return AnsiCompareText(a.substr(i), b.substr(i)) == 0;
        if (ca != cb && ((ca | 0x20) != (cb | 0x20) || (ca | 0x20) < 'a' || (ca | 0x20) > 'z')) return false;
    }
    return true;
}

bool AnsiSameText(std::string_view a, std::string_view b) {
    return SameText(a, b);
}

bool SameStr(std::string_view a, std::string_view b) {
    return a == b;
}

bool StartsText(std::string_view prefix, std::string_view s) {
    return prefix.size() <= s.size() && SameText(prefix, s.substr(0, prefix.size()));
}

bool EndsText(std::string_view suffix, std::string_view s) {
    return suffix.size() <= s.size() && SameText(suffix, s.substr(s.size() - suffix.size()));
}

bool StartsStr(std::string_view prefix, std::string_view s) {
    return s.substr(0, prefix.size()) == prefix;
}

bool EndsStr(std::string_view suffix, std::string_view s) {
    return suffix.size() <= s.size() && s.substr(s.size() - suffix.size()) == suffix;
}

size_t Pos(std::string_view sub, std::string_view s, size_t offset) {
    if (sub.empty() || offset < 1 || offset > s.size()) return 0;
    size_t p = s.find(sub, offset - 1);
    return p == std::string_view::npos ? 0 : p + 1;
}

std::string StringReplace(std::string_view s, std::string_view oldPattern, std::string_view newPattern,
                          unsigned flags) {
    if (oldPattern.empty()) return std::string(s);
    std::string hay, needle;
    std::string_view searchIn = s, searchFor = oldPattern;
    if (flags & rfIgnoreCase) {
        // Folding keeps byte lengths, so offsets in the folded copy are offsets in `s`.
        hay = AnsiUpperCase(s);
        needle = AnsiUpperCase(oldPattern);
        searchIn = hay;
        searchFor = needle;
    }
    std::string out;
    size_t from = 0;
    while (true) {
        size_t p = searchIn.find(searchFor, from);
        if (p == std::string_view::npos) break;
        out.append(s.substr(from, p - from));
        out.append(newPattern);
        from = p + oldPattern.size();
        if (!(flags & rfReplaceAll)) break;
    }
    out.append(s.substr(from));
    return out;
}

bool TryStrToInt(std::string_view s, int32_t& value) {
    bool neg, hex;
    uint64_t m;
    if (!ParseMagnitude(s, neg, hex, m, 0x80000000ull, 0xFFFFFFFFull)) return false;
    uint32_t bits = static_cast<uint32_t>(m);
    if (!hex && !neg && m > 0x7FFFFFFFull) return false;
    if (neg) bits = 0u - bits;
    value = static_cast<int32_t>(bits);
    return true;
}

int32_t StrToInt(std::string_view s) {
    int32_t v;
    if (!TryStrToInt(s, v)) RaiseInvalidInteger(s);
    return v;
}

int32_t StrToIntDef(std::string_view s, int32_t def) {
    int32_t v;
    return TryStrToInt(s, v) ? v : def;
}

bool TryStrToInt64(std::string_view s, int64_t& value) {
    bool neg, hex;
    uint64_t m;
    if (!ParseMagnitude(s, neg, hex, m, 0x8000000000000000ull, std::numeric_limits<uint64_t>::max()))
        return false;
    if (!hex && !neg && m > 0x7FFFFFFFFFFFFFFFull) return false;
    if (neg) m = 0u - m;
    value = static_cast<int64_t>(m);
    return true;
}

int64_t StrToInt64(std::string_view s) {
    int64_t v;
    if (!TryStrToInt64(s, v)) RaiseInvalidInteger(s);
    return v;
}

int64_t StrToInt64Def(std::string_view s, int64_t def) {
    int64_t v;
    return TryStrToInt64(s, v) ? v : def;
}

bool TryStrToUInt64(std::string_view s, uint64_t& value) {
    bool neg, hex;
    uint64_t m;
    const uint64_t all = std::numeric_limits<uint64_t>::max();
    if (!ParseMagnitude(s, neg, hex, m, all, all)) return false;
    if (neg && m != 0) return false;
    value = m;
    return true;
}

uint64_t StrToUInt64(std::string_view s) {
    uint64_t v;
    if (!TryStrToUInt64(s, v)) RaiseInvalidInteger(s);
    return v;
}

bool TryStrToBool(std::string_view s, bool& value) {
    int64_t n;
    if (TryStrToInt64(s, n)) {
        value = n != 0;
        return true;
    }
    if (SameText(s, "True")) {
        value = true;
        return true;
    }
    if (SameText(s, "False")) {
        value = false;
        return true;
    }
    return false;
}

bool StrToBool(std::string_view s) {
    bool v;
    if (!TryStrToBool(s, v)) throw EConvertError("'" + std::string(s) + "' is not a valid boolean value");
    return v;
}

bool StrToBoolDef(std::string_view s, bool def) {
    bool v;
    return TryStrToBool(s, v) ? v : def;
}

std::string BoolToStr(bool b, bool useBoolStrs) {
    if (useBoolStrs) return b ? "True" : "False";
    return b ? "-1" : "0";
}

bool TryStrToFloat(std::string_view s, double& value) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ')
        ++b;
    while (e > b && s[e - 1] == ' ')
        --e;
    std::string_view t = s.substr(b, e - b);
    // Check the shape first: from_chars alone would take "inf", "nan" and hexadecimal forms.
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        neg = t[i] == '-';
        ++i;
    }
    size_t start = i, digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
        ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t expDigits = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i, ++expDigits;
        if (expDigits == 0) return false;
    }
    if (i != t.size()) return false;
    double v = 0;
    auto r = std::from_chars(t.data() + start, t.data() + t.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Too small reads as zero, too large is no value: tell them apart by the sign of the decimal
        // exponent of the first significant digit.
        size_t k = start;
        long e10 = 0;
        bool seenPoint = false, seenDigit = false;
        for (; k < t.size() && t[k] != 'e' && t[k] != 'E'; ++k) {
            if (t[k] == '.')
                seenPoint = true;
            else if (!seenDigit && t[k] == '0')
                e10 -= seenPoint ? 1 : 0;
            else if (!seenPoint)
                ++e10, seenDigit = true;
            else
                seenDigit = true;
        }
        long expValue = 0;
        if (k < t.size()) {
            auto er =
                std::from_chars(t.data() + k + 1 + (t[k + 1] == '+' ? 1 : 0), t.data() + t.size(), expValue);
            if (er.ec != std::errc()) expValue = t[k + 1] == '-' ? -1000000 : 1000000;
        }
        if (e10 + expValue > 0) return false;
        v = 0;
    } else if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
        return false;
    }
    if (!std::isfinite(v)) return false;
    value = neg ? -v : v;
    return true;
}

double StrToFloat(std::string_view s) {
    double v;
    if (!TryStrToFloat(s, v))
        throw EConvertError("'" + std::string(s) + "' is not a valid floating point value");
    return v;
}

double StrToFloatDef(std::string_view s, double def) {
    double v;
    return TryStrToFloat(s, v) ? v : def;
}

std::string FloatToStr(double v) {
    return FloatToStrF(v, ffGeneral, 15, 0);
}

std::string IntToStr(int64_t v) {
    return std::to_string(v);
}

std::string UIntToStr(uint64_t v) {
    return std::to_string(v);
}

std::string IntToHex(int32_t v, int digits) {
    return HexDigits(static_cast<uint32_t>(v), digits);
}

std::string IntToHex(int64_t v, int digits) {
    return HexDigits(static_cast<uint64_t>(v), digits);
}

std::string IntToHex(uint64_t v, int digits) {
    return HexDigits(v, digits);
}

std::string IntToHex(uint32_t v, int digits) {
    return HexDigits(v, digits);
}

std::string StringOfChar(char c, size_t count) {
    return std::string(count, c);
}

std::string QuotedStr(std::string_view s, char quote) {
    std::string out;
    out.reserve(s.size() + 2);
    out += quote;
    for (char c : s) {
        out += c;
        if (c == quote) out += quote;
    }
    out += quote;
    return out;
}

std::string DequotedStr(std::string_view s, char quote) {
    if (s.empty() || s[0] != quote) return std::string(s);
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] == quote) {
            if (i + 1 < s.size() && s[i + 1] == quote) {
                out += quote;
                ++i;
            } else {
                return out; // closing quote: what follows it is not part of the text
            }
        } else {
            out += s[i];
        }
    }
    // No closing quote: not a quoted text.
    return std::string(s);
}

} // namespace jov
