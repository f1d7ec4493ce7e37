// Text encodings: range checks of the public overloads, the built-in codecs, code pages through iconv,
// and the process-wide shared encodings.
#include "jovNetGlobal.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "Unicode.h"

namespace jov {

namespace {

// Replaces the first %d of the text with the value and throws a plain Exception, so handlers for
// ENetException do not see these range errors unless they also catch its base.
[[noreturn]] void RaiseRange(const char* fmt, int value) {
    // The texts carry one %d.
    std::string msg(fmt);
    // A text without a placeholder is thrown unchanged.
    const auto p = msg.find("%d");
    if (p != std::string::npos) msg.replace(p, 2, std::to_string(value));
    throw Exception(msg);
}

// For the texts that carry no number; a %d in them would stay as it is.
[[noreturn]] void RaiseRange(const char* text) {
    throw Exception(text);
}

// Lengths handed to the int-based overloads; larger inputs cannot be described by them.
int CheckedLength(size_t n) {
    // A size this large does not fit the int parameter, so -1 is reported in its place.
    if (n > static_cast<size_t>(INT_MAX)) RaiseRange("Invalid count (%d)", -1);
    return static_cast<int>(n);
}

// ORs all bytes together and looks at the top bit once: 41 and C3 give C3, which is not below 80.
// Empty input counts as ASCII.
bool IsASCIIOnly(const uint8_t* bytes, size_t count) {
    uint8_t any = 0;
    for (size_t i = 0; i < count; ++i)
        any |= bytes[i];
    return any < 0x80;
}

// Saturates instead of wrapping, so a size estimate for a huge input stays at INT_MAX and a
// negative one becomes 0.
int ClampToInt(int64_t n) {
    return n > INT_MAX ? INT_MAX : (n < 0 ? 0 : static_cast<int>(n));
}

// Character array (0-based index, count).
void CheckCharRange(int length, int index, int count) {
    // The index must name an existing element even when the count is 0, so an empty array fails
    // with index 0.
    if (index < 0 || index >= length) RaiseRange("Character index out of bounds (%d)", index);
    // Comparing with length - index avoids the overflow that index + count could cause.
    if (count < 0 || count > length - index) RaiseRange("Invalid count (%d)", count);
}

// String (1-based index, count) over its UTF-16 length.
void CheckStringRange(int length, int index, int count) {
    // An index past the end is caught by the next test. With length 5, index 6 leaves 0 and so
    // allows only count 0, while index 7 leaves -1 and fails for every count.
    if (index < 1) RaiseRange("Character index out of bounds (%d)", index);
    if (count < 0 || count > length - index + 1) RaiseRange("Invalid count (%d)", count);
}

// Byte array (0-based index, count).
void CheckByteRange(int length, int index, int count) {
    // As with character arrays, the index must lie on an existing byte even if no bytes are asked
    // for.
    if (index < 0 || index >= length) RaiseRange("Invalid destination index (%d)", index);
    // A negative count would reach the raw operations as a huge length.
    if (count < 0) RaiseRange("Invalid count (%d)", count);
    if (count > length - index) RaiseRange("Invalid destination array");
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TNetTextEncodingBase

int TNetTextEncodingBase::GetByteCount(const TNetWideChars& chars) const {
    // Returning early keeps the possibly null data pointer of an empty vector away from the codec.
    if (chars.empty()) return 0;
    return DoGetByteCount(chars.data(), CheckedLength(chars.size()));
}

// The range is checked before the empty case is accepted, so a bad index throws even with a count
// of 0.
int TNetTextEncodingBase::GetByteCount(const TNetWideChars& chars, int charIndex, int charCount) const {
    CheckCharRange(CheckedLength(chars.size()), charIndex, charCount);
    if (charCount == 0) return 0;
    return DoGetByteCount(chars.data() + charIndex, charCount);
}

// The text is UTF-8 and is widened first, because the codecs count from UTF-16 code units.
int TNetTextEncodingBase::GetByteCount(const std::string& s) const {
    if (s.empty()) return 0;
    const auto u = UTF8ToUTF16(s);
    return DoGetByteCount(u.data(), CheckedLength(u.size()));
}

// The index is 1-based and counts UTF-16 units. In a text of U+00E9 followed by "a", index 2
// selects the "a", although it is the third byte of the UTF-8 text.
int TNetTextEncodingBase::GetByteCount(const std::string& s, int charIndex, int charCount) const {
    const auto u = UTF8ToUTF16(s);
    CheckStringRange(CheckedLength(u.size()), charIndex, charCount);
    if (charCount == 0) return 0;
    return DoGetByteCount(u.data() + (charIndex - 1), charCount);
}

TNetBytes TNetTextEncodingBase::GetBytes(const TNetWideChars& chars) const {
    if (chars.empty()) return {};
    return GetBytes(chars.data(), CheckedLength(chars.size()));
}

TNetBytes TNetTextEncodingBase::GetBytes(const TNetWideChars& chars, int charIndex, int charCount) const {
    CheckCharRange(CheckedLength(chars.size()), charIndex, charCount);
    if (charCount == 0) return {};
    return GetBytes(chars.data() + charIndex, charCount);
}

// Only the source range is checked here; the pointer overload checks the destination and returns 0
// for an empty range.
int TNetTextEncodingBase::GetBytes(const TNetWideChars& chars, int charIndex, int charCount, TNetBytes& bytes,
                                   int byteIndex) const {
    CheckCharRange(CheckedLength(chars.size()), charIndex, charCount);
    return GetBytes(chars.data() + charIndex, charCount, bytes, byteIndex);
}

// Runs the codec twice, once to size the result and once to fill it. A null pointer is accepted
// only with a count of 0.
TNetBytes TNetTextEncodingBase::GetBytes(const char16_t* chars, int charCount) const {
    if (!chars && charCount != 0) RaiseRange("Invalid source array");
    if (charCount < 0) RaiseRange("Invalid count (%d)", charCount);
    if (charCount == 0) return {};
    const int n = DoGetByteCount(chars, charCount);
    // A codec also reports 0 when its strict flag rejects the input, so such input gives an empty
    // array and not an exception.
    if (n < 1) return {};
    TNetBytes result(static_cast<size_t>(n));
    // The fill pass returns what it really wrote, and the array is cut down to that.
    result.resize(static_cast<size_t>(DoGetBytes(chars, charCount, result.data(), n)));
    return result;
}

// Writes into an array that the caller has sized, and returns the number of bytes written. The
// array is never grown.
int TNetTextEncodingBase::GetBytes(const char16_t* chars, int charCount, TNetBytes& bytes,
                                   int byteIndex) const {
    if (!chars && charCount != 0) RaiseRange("Invalid source array");
    if (bytes.empty() && charCount != 0) RaiseRange("Invalid destination array");
    if (charCount < 0) RaiseRange("Invalid count (%d)", charCount);
    if (charCount == 0) return 0;
    const int needed = DoGetByteCount(chars, charCount);
    if (needed < 1) return 0;
    const int length = CheckedLength(bytes.size());
    // The needed size is compared with the room behind byteIndex before anything is written, so a
    // destination that is too small throws and keeps its content.
    CheckByteRange(length, byteIndex, needed);
    return DoGetBytes(chars, charCount, bytes.data() + byteIndex, length - byteIndex);
}

// Pure ASCII text skips both conversions. That is right only for encodings that set
// FASCIICompatible: UTF-16 needs two bytes per character, and UTF-7 writes "+" as "+-".
TNetBytes TNetTextEncodingBase::GetBytes(const std::string& s) const {
    if (s.empty()) return {};
    if (FASCIICompatible && IsASCIIOnly(reinterpret_cast<const uint8_t*>(s.data()), s.size()))
        return TNetBytes(s.begin(), s.end());
    const auto u = UTF8ToUTF16(s);
    return GetBytes(u.data(), CheckedLength(u.size()));
}

// The ASCII shortcut is not taken here; the range counts UTF-16 units, so the text is converted
// first and then cut.
TNetBytes TNetTextEncodingBase::GetBytes(const std::string& s, int charIndex, int charCount) const {
    const auto u = UTF8ToUTF16(s);
    CheckStringRange(CheckedLength(u.size()), charIndex, charCount);
    if (charCount == 0) return {};
    return GetBytes(u.data() + (charIndex - 1), charCount);
}

int TNetTextEncodingBase::GetBytes(const std::string& s, int charIndex, int charCount, TNetBytes& bytes,
                                   int byteIndex) const {
    const auto u = UTF8ToUTF16(s);
    CheckStringRange(CheckedLength(u.size()), charIndex, charCount);
    if (charCount == 0) return 0;
    return GetBytes(u.data() + (charIndex - 1), charCount, bytes, byteIndex);
}

int TNetTextEncodingBase::GetCharCount(const TNetBytes& bytes) const {
    if (bytes.empty()) return 0;
    return DoGetCharCount(bytes.data(), CheckedLength(bytes.size()));
}

// byteIndex must lie inside the array, also for a count of 0.
int TNetTextEncodingBase::GetCharCount(const TNetBytes& bytes, int byteIndex, int byteCount) const {
    CheckByteRange(CheckedLength(bytes.size()), byteIndex, byteCount);
    if (byteCount == 0) return 0;
    return DoGetCharCount(bytes.data() + byteIndex, byteCount);
}

TNetWideChars TNetTextEncodingBase::GetChars(const TNetBytes& bytes) const {
    if (bytes.empty()) return {};
    return GetChars(bytes.data(), CheckedLength(bytes.size()));
}

TNetWideChars TNetTextEncodingBase::GetChars(const TNetBytes& bytes, int byteIndex, int byteCount) const {
    CheckByteRange(CheckedLength(bytes.size()), byteIndex, byteCount);
    if (byteCount == 0) return {};
    return GetChars(bytes.data() + byteIndex, byteCount);
}

// The source range has to be validated before the pointer is moved by byteIndex; the destination
// is checked by the overload that is called.
int TNetTextEncodingBase::GetChars(const TNetBytes& bytes, int byteIndex, int byteCount, TNetWideChars& chars,
                                   int charIndex) const {
    CheckByteRange(CheckedLength(bytes.size()), byteIndex, byteCount);
    return GetChars(bytes.data() + byteIndex, byteCount, chars, charIndex);
}

// The mirror of GetBytes for pointers: count, allocate, fill, then cut to the number of units
// written.
TNetWideChars TNetTextEncodingBase::GetChars(const uint8_t* bytes, int byteCount) const {
    if (!bytes && byteCount != 0) RaiseRange("Invalid source array");
    if (byteCount < 0) RaiseRange("Invalid count (%d)", byteCount);
    if (byteCount == 0) return {};
    const int n = DoGetCharCount(bytes, byteCount);
    if (n < 1) return {};
    TNetWideChars result(static_cast<size_t>(n));
    // DoGetChars returns 0 on failure, which turns the result into an empty array.
    result.resize(static_cast<size_t>(DoGetChars(bytes, byteCount, result.data(), n)));
    return result;
}

// Here charIndex may equal the length of the array, as long as nothing has to be written there.
int TNetTextEncodingBase::GetChars(const uint8_t* bytes, int byteCount, TNetWideChars& chars,
                                   int charIndex) const {
    if (!bytes && byteCount != 0) RaiseRange("Invalid source array");
    if (byteCount < 0) RaiseRange("Invalid count (%d)", byteCount);
    const int length = CheckedLength(chars.size());
    if (charIndex < 0 || charIndex > length) RaiseRange("Invalid destination index (%d)", charIndex);
    // Empty input skips the codec but still goes through the destination checks, so a bad
    // charIndex throws in that case too.
    const int needed = byteCount == 0 ? 0 : DoGetCharCount(bytes, byteCount);
    if (length - charIndex < needed) RaiseRange("Invalid destination array");
    if (needed < 1) return 0;
    return DoGetChars(bytes, byteCount, chars.data() + charIndex, length - charIndex);
}

std::string TNetTextEncodingBase::GetString(const TNetBytes& bytes) const {
    if (bytes.empty()) return {};
    return GetString(bytes.data(), CheckedLength(bytes.size()));
}

std::string TNetTextEncodingBase::GetString(const TNetBytes& bytes, int byteIndex, int byteCount) const {
    CheckByteRange(CheckedLength(bytes.size()), byteIndex, byteCount);
    if (byteCount == 0) return {};
    return GetString(bytes.data() + byteIndex, byteCount);
}

// ASCII bytes are already valid UTF-8 and are copied directly. Null pointers and counts of zero or
// less fall through to GetChars, which throws or returns nothing for them.
std::string TNetTextEncodingBase::GetString(const uint8_t* bytes, int byteCount) const {
    if (FASCIICompatible && bytes != nullptr && byteCount > 0 &&
        IsASCIIOnly(bytes, static_cast<size_t>(byteCount)))
        return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(byteCount));
    const auto chars = GetChars(bytes, byteCount);
    return UTF16ToUTF8(chars.data(), chars.size());
}

// ---------------------------------------------------------------------------------------------------
// Code page conversions

class TNetMBCSEncoding::TConverter {
public:
    // Converters are destroyed through a unique_ptr to this base, so the destructor must be
    // virtual.
    virtual ~TConverter() = default;
    // Appends the bytes of the characters; false when the flags make the input fail.
    virtual bool Encode(const char16_t* chars, int count, TNetBytes& out) const = 0;
    // Appends the characters of the bytes; false when the flags make the input fail.
    virtual bool Decode(const uint8_t* bytes, int count, TNetWideChars& out) const = 0;
    // Counting without building the output; the built-in codecs override these.
    virtual int ByteCount(const char16_t* chars, int count) const {
        // Performs the whole conversion and throws the output away. A failed conversion gives 0,
        // the same as empty output.
        TNetBytes out;
        return Encode(chars, count, out) ? CheckedLength(out.size()) : 0;
    }
    virtual int CharCount(const uint8_t* bytes, int count) const {
        TNetWideChars out;
        return Decode(bytes, count, out) ? CheckedLength(out.size()) : 0;
    }
    // Writes into a caller's buffer: the count written, 0 when the output does not fit or fails.
    virtual int EncodeInto(const char16_t* chars, int count, uint8_t* bytes, int byteCount) const {
        // Converts into a temporary first, so the caller's buffer is touched only when the
        // complete output fits.
        TNetBytes out;
        if (!Encode(chars, count, out) || out.size() > static_cast<size_t>(byteCount)) return 0;
        if (!out.empty()) std::memcpy(bytes, out.data(), out.size());
        return static_cast<int>(out.size());
    }
    // charCount is the capacity in code units, while memcpy counts bytes, hence the
    // multiplication.
    virtual int DecodeInto(const uint8_t* bytes, int count, char16_t* chars, int charCount) const {
        TNetWideChars out;
        if (!Decode(bytes, count, out) || out.size() > static_cast<size_t>(charCount)) return 0;
        if (!out.empty()) std::memcpy(chars, out.data(), out.size() * sizeof(char16_t));
        return static_cast<int>(out.size());
    }
};

namespace {

constexpr uint32_t kWCErrInvalidChars = 0x80; // WC_ERR_INVALID_CHARS
constexpr uint32_t kMBErrInvalidChars = 0x08; // MB_ERR_INVALID_CHARS

// Writes one unit, or a surrogate pair from U+10000 up. U+1F600 less 0x10000 is F600; its upper
// ten bits are 3D and its lower ten 200, which gives D83D DE00.
void AppendUnit(TNetWideChars& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// UTF-8. Unpaired surrogates become U+FFFD; invalid input becomes one U+FFFD per maximal ill-formed
// subsequence (the Unicode recommendation, which Windows and Python follow).
class TUTF8Converter : public TNetMBCSEncoding::TConverter {
public:
    // Each direction has its own strict flag, so one may reject bad input while the other replaces
    // it.
    TUTF8Converter(uint32_t toBytes, uint32_t toChars)
        : FStrictBytes(toBytes & kWCErrInvalidChars), FStrictChars(toChars & kMBErrInvalidChars) {}

    // Calls put(byte) for each output byte; false on an unpaired surrogate in strict mode.
    template <typename Put> bool Run(const char16_t* chars, int count, Put&& put) const {
        for (int i = 0; i < count; ++i) {
            char32_t cp = chars[i];
            if (IsHighSurrogate(chars[i]) && i + 1 < count && IsLowSurrogate(chars[i + 1])) {
                // The reverse of the split into surrogates: D83D DE00 gives 0x10000 + F400 + 200 =
                // 1F600. The extra step of i skips the low half.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
                ++i;
            } else if (IsSurrogate(chars[i])) {
                // Earlier characters have already gone through put by now, so callers must not use
                // partial output after a false result.
                if (FStrictBytes) return false;
                cp = 0xFFFD;
            }
            // The value decides the length. U+00E9 takes two bytes, C3 A9, and U+20AC takes three,
            // E2 82 AC.
            if (cp < 0x80) {
                put(cp);
            } else if (cp < 0x800) {
                put(0xC0 | (cp >> 6));
                put(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                put(0xE0 | (cp >> 12));
                put(0x80 | ((cp >> 6) & 0x3F));
                put(0x80 | (cp & 0x3F));
            } else {
                // Only values joined from a surrogate pair get here: U+1F600 becomes F0 9F 98 80.
                put(0xF0 | (cp >> 18));
                put(0x80 | ((cp >> 12) & 0x3F));
                put(0x80 | ((cp >> 6) & 0x3F));
                put(0x80 | (cp & 0x3F));
            }
        }
        return true;
    }

    // The values passed to the lambda are single bytes held in a char32_t, so the cast loses
    // nothing.
    bool Encode(const char16_t* chars, int count, TNetBytes& out) const override {
        return Run(chars, count, [&](char32_t b) { out.push_back(static_cast<uint8_t>(b)); });
    }
    // Uses the same Run as encoding, so the count and the output cannot drift apart. The 64-bit
    // counter lets CheckedLength notice a total that no int can hold.
    int ByteCount(const char16_t* chars, int count) const override {
        int64_t n = 0;
        if (!Run(chars, count, [&](char32_t) { ++n; })) return 0;
        return CheckedLength(static_cast<size_t>(n));
    }

    // Calls put(code point) for each decoded character; false on invalid input in strict mode.
    template <typename Put> bool Scan(const uint8_t* s, int count, Put&& put) const {
        // Each turn of the loop consumes at least one byte, also on errors, so the scan ends on
        // any input.
        int i = 0;
        while (i < count) {
            const uint8_t b0 = s[i];
            if (b0 < 0x80) {
                put(b0);
                ++i;
                continue;
            }
            int need;
            char32_t cp;
            // Narrowed below for four lead bytes. E0 and F0 raise lo to reject overlong forms, ED
            // lowers hi to reject encoded surrogates, and F4 lowers hi to reject values above
            // U+10FFFF.
            uint8_t lo = 0x80, hi = 0xBF; // range of the first continuation byte
            // Starts at C2, because C0 and C1 could only begin overlong forms of ASCII characters.
            if (b0 >= 0xC2 && b0 <= 0xDF) {
                need = 1, cp = b0 & 0x1F;
            } else if (b0 >= 0xE0 && b0 <= 0xEF) {
                need = 2, cp = b0 & 0x0F;
                if (b0 == 0xE0) lo = 0xA0;
                if (b0 == 0xED) hi = 0x9F;
            } else if (b0 >= 0xF0 && b0 <= 0xF4) {
                need = 3, cp = b0 & 0x07;
                if (b0 == 0xF0) lo = 0x90;
                if (b0 == 0xF4) hi = 0x8F;
            } else {
                // Stray continuation bytes, C0, C1 and F5 to FF cannot start a character; each
                // gives its own U+FFFD.
                if (FStrictChars) return false;
                put(0xFFFD);
                ++i;
                continue;
            }
            // j counts the bytes accepted so far, including the lead byte. It ends at need + 1
            // only if the sequence is complete.
            int j = 1;
            for (; j <= need && i + j < count; ++j) {
                const uint8_t b = s[i + j];
                // Only the first continuation byte has the narrowed range; the later ones may be
                // anything from 80 to BF.
                if (j == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
                cp = (cp << 6) | (b & 0x3F);
            }
            if (j <= need) {
                // The bytes before the one that broke the sequence form one bad subsequence.
                if (FStrictChars) return false;
                // In E2 82 41 the loop stops with j = 2. One U+FFFD replaces E2 82, and 41 is read
                // again as "A". Input that ends within a sequence takes the same path.
                put(0xFFFD);
                i += j;
                continue;
            }
            put(cp);
            i += need + 1;
        }
        return true;
    }

    bool Decode(const uint8_t* bytes, int count, TNetWideChars& out) const override {
        return Scan(bytes, count, [&](char32_t cp) { AppendUnit(out, cp); });
    }
    // Writes straight into the buffer without a temporary. When the output does not fit, the
    // result is 0 although the buffer may already hold the first bytes.
    int EncodeInto(const char16_t* chars, int count, uint8_t* bytes, int byteCount) const override {
        int n = 0;
        bool fits = true;
        const bool ok = Run(chars, count, [&](char32_t b) {
            if (n < byteCount)
                bytes[n++] = static_cast<uint8_t>(b);
            else
                fits = false;
        });
        return ok && fits ? n : 0;
    }
    int DecodeInto(const uint8_t* bytes, int count, char16_t* chars, int charCount) const override {
        int n = 0;
        bool fits = true;
        const bool ok = Scan(bytes, count, [&](char32_t cp) {
            // Both halves of a pair must fit together, so a lone high surrogate is never written
            // at the end of the buffer.
            const int need = cp >= 0x10000 ? 2 : 1;
            if (n + need > charCount) {
                // Once set, this makes the whole call return 0, whatever later characters still
                // do.
                fits = false;
                return;
            }
            if (need == 2) {
                cp -= 0x10000;
                chars[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
                chars[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            } else {
                chars[n++] = static_cast<char16_t>(cp);
            }
        });
        return ok && fits ? n : 0;
    }
    // Characters above U+FFFF count as two units, matching what DecodeInto writes.
    int CharCount(const uint8_t* bytes, int count) const override {
        int64_t n = 0;
        if (!Scan(bytes, count, [&](char32_t cp) { n += cp >= 0x10000 ? 2 : 1; })) return 0;
        return CheckedLength(static_cast<size_t>(n));
    }

private:
    bool FStrictBytes;
    bool FStrictChars;
};

// UTF-7 (RFC 2152). Set D, set O and white space are written directly, everything else in base64 runs;
// a run ends with "-" only where the next character could be read as part of it, and at the end.
class TUTF7Converter : public TNetMBCSEncoding::TConverter {
public:
    // Takes only the decoding flag, since encoding to UTF-7 has no input that it rejects.
    explicit TUTF7Converter(uint32_t toChars) : FStrictChars(toChars & kMBErrInvalidChars) {}

    static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    // The inverse of kBase64: "a" gives 26, "0" gives 52, and a byte outside the alphabet gives
    // -1, which the decoder uses to detect the end of a run.
    static int FromBase64(uint8_t c) {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    }

    static bool EncodeDirect(char16_t c) {
        // Zero must be excluded here, because strchr would find it as the terminator of the list
        // and report a match.
        if (c == 0 || c >= 128) return false;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
        // "+", "~" and the backslash are absent from the list, so they are not written directly.
        return std::strchr("'(),-./:? \t\r\n!\"#$%&*;<=>@[]^_`{|}", static_cast<char>(c)) != nullptr;
    }

    template <typename Put> static void Run(const char16_t* chars, int count, Put&& put) {
        // inShift tells whether a base64 run is open; buffer holds the bits not yet written, and
        // bits says how many they are.
        bool inShift = false;
        uint32_t buffer = 0;
        int bits = 0;
        for (int i = 0; i < count; ++i) {
            const char16_t c = chars[i];
            if (inShift && EncodeDirect(c)) {
                // The remaining 2 or 4 bits are filled up with zeros on the right to make one last
                // digit.
                if (bits > 0) put(kBase64[(buffer << (6 - bits)) & 0x3F]);
                buffer = 0, bits = 0, inShift = false;
                // Without the "-", a following letter would be read as part of the run, and a
                // following "-" would be swallowed as its end. A space needs no mark, since it
                // ends the run by itself.
                if (FromBase64(static_cast<uint8_t>(c)) >= 0 || c == '-') put('-');
                put(static_cast<char>(c));
                continue;
            }
            if (!inShift) {
                // Outside a run a plus sign has the short form "+-"; inside a run it is encoded
                // like any other character.
                if (c == '+') {
                    put('+');
                    put('-');
                    continue;
                }
                if (EncodeDirect(c)) {
                    put(static_cast<char>(c));
                    continue;
                }
                put('+');
                inShift = true;
            }
            // U+00E9 is 0000000011101001, cut into 000000, 001110 and 1001 padded to 100100, which
            // are the digits A, O and k. Alone it is written as "+AOk-".
            buffer = (buffer << 16) | c;
            bits += 16;
            while (bits >= 6) {
                put(kBase64[(buffer >> (bits - 6)) & 0x3F]);
                bits -= 6;
            }
            // Drops the bits already written; fewer than 6 remain, so the next 16 always fit into
            // the buffer.
            buffer &= (1u << bits) - 1;
        }
        // The end of the text closes an open run the same way, but here the "-" is written without
        // a condition.
        if (bits > 0) put(kBase64[(buffer << (6 - bits)) & 0x3F]);
        if (inShift) put('-');
    }

    bool Encode(const char16_t* chars, int count, TNetBytes& out) const override {
        Run(chars, count, [&](char b) { out.push_back(static_cast<uint8_t>(b)); });
        return true;
    }
    // Counts through the same Run, so the size matches what Encode appends.
    int ByteCount(const char16_t* chars, int count) const override {
        int64_t n = 0;
        Run(chars, count, [&](char) { ++n; });
        return CheckedLength(static_cast<size_t>(n));
    }

    // Errors (a bad shift sequence, a byte above 127) become U+FFFD, resuming where Python's decoder does.
    bool Decode(const uint8_t* s, int count, TNetWideChars& out) const override {
        bool inShift = false;
        uint32_t buffer = 0;
        int bits = 0;
        int pendingHigh = -1; // a high surrogate waiting for its low half
        int i = 0;
        // Returns whether decoding may continue: false in strict mode, otherwise true after one
        // U+FFFD has been appended.
        auto fail = [&]() {
            if (FStrictChars) return false;
            out.push_back(0xFFFD);
            return true;
        };
        while (i < count) {
            const uint8_t ch = s[i];
            if (inShift) {
                const int v = FromBase64(ch);
                // Each digit adds 6 bits. As soon as 16 are there a unit is taken off the top and
                // the rest stays in the buffer, so it never holds more than 21 bits.
                if (v >= 0) {
                    buffer = (buffer << 6) | static_cast<uint32_t>(v);
                    bits += 6;
                    ++i;
                    if (bits >= 16) {
                        const auto unit = static_cast<char16_t>(buffer >> (bits - 16));
                        bits -= 16;
                        buffer &= (1u << bits) - 1;
                        // The waiting high surrogate is written in either case. If the new unit is
                        // its low half the pair is complete; if not, the high half stands alone
                        // and the new unit is judged afresh below.
                        if (pendingHigh >= 0) {
                            out.push_back(static_cast<char16_t>(pendingHigh));
                            pendingHigh = -1;
                            if (IsLowSurrogate(unit)) {
                                out.push_back(unit);
                                continue;
                            }
                        }
                        if (IsHighSurrogate(unit))
                            pendingHigh = unit;
                        else
                            out.push_back(unit);
                    }
                    continue;
                }
                inShift = false;
                // A proper run ends with fewer than 6 bits left, all zero. After "+AOk" 18 bits
                // were read and 16 used, so two zero bits remain, which is valid padding.
                if (bits >= 6 || (bits > 0 && buffer != 0)) {
                    // A partial character or non-zero padding: the terminator goes with the error.
                    ++i;
                    pendingHigh = -1;
                    if (!fail()) return false;
                    continue;
                }
                // A high surrogate without its low half is written alone when an ASCII byte ends
                // the run. A byte above 127 drops it and then gives its own U+FFFD on the next
                // turn.
                if (pendingHigh >= 0 && ch <= 127 && ch != '+')
                    out.push_back(static_cast<char16_t>(pendingHigh));
                pendingHigh = -1;
                // Only "-" is consumed as the terminator; any other byte stays and is decoded as
                // ordinary text on the next turn.
                if (ch == '-') ++i;
            } else if (ch == '+') {
                ++i;
                // The sequence "+-" stands for a literal plus sign.
                if (i < count && s[i] == '-') {
                    ++i;
                    // A plus sign followed by a byte that cannot start a run is one error covering
                    // both bytes.
                    out.push_back(u'+');
                } else if (i < count && FromBase64(s[i]) < 0) {
                    ++i;
                    if (!fail()) return false;
                } else {
                    // Also reached when "+" is the last byte; the run is then empty and adds no
                    // character.
                    inShift = true;
                    buffer = 0, bits = 0, pendingHigh = -1;
                }
            } else if (ch <= 127) {
                out.push_back(ch);
                ++i;
            } else {
                ++i;
                if (!fail()) return false;
            }
        }
        // Input may end inside a run without "-", provided that no surrogate, whole digit or
        // non-zero padding is left over.
        if (inShift && (pendingHigh >= 0 || bits >= 6 || (bits > 0 && buffer != 0))) {
            if (!fail()) return false;
        }
        return true;
    }

private:
    bool FStrictChars;
};

// Windows-1252 (the ANSI code page): the five bytes the code page leaves undefined map to the control
// characters of the same value and back, as Windows does, so raw bytes survive a round trip.
class TWin1252Converter : public TNetMBCSEncoding::TConverter {
public:
    bool Encode(const char16_t* chars, int count, TNetBytes& out) const override {
        for (int i = 0; i < count; ++i) {
            // Surrogates have no place in the code page and are not looked up; a pair gives one
            // "?", and so does a lone half.
            const int b = IsSurrogate(chars[i]) ? -1 : CodePointToWin1252(chars[i]);
            out.push_back(b < 0 ? '?' : static_cast<uint8_t>(b));
            // A surrogate pair is one character.
            if (IsHighSurrogate(chars[i]) && i + 1 < count && IsLowSurrogate(chars[i + 1])) ++i;
        }
        return true;
    }
    // Every byte gives exactly one unit, which is why CharCount can answer without decoding.
    bool Decode(const uint8_t* bytes, int count, TNetWideChars& out) const override {
        for (int i = 0; i < count; ++i)
            out.push_back(static_cast<char16_t>(Win1252ToCodePoint(bytes[i])));
        return true;
    }
    int CharCount(const uint8_t*, int count) const override { return count; }
};

// Any other code page through iconv(3). A descriptor serves one conversion at a time, so each direction
// keeps a small pool; characters iconv cannot map become "?" in the code page, bytes it cannot read U+FFFD.
class TIconvConverter : public TNetMBCSEncoding::TConverter {
public:
    // unitSize: the bytes an unreadable unit takes (4 for UTF-32), so that it gives one U+FFFD.
    TIconvConverter(const char* name, int unitSize, uint32_t toChars)
        : FName(name), FUnitSize(static_cast<size_t>(unitSize)), FStrictChars(toChars & kMBErrInvalidChars) {}

    // Closes only the descriptors that lie in the pools, so every conversion must have ended and
    // returned its lease before the converter is destroyed.
    ~TIconvConverter() override {
        for (auto cd : FToBytes)
            iconv_close(cd);
        for (auto cd : FToChars)
            iconv_close(cd);
    }

    // Opens one descriptor each way; false when iconv does not know the name.
    bool Open() {
        // iconv_open takes the target first and the source second. Naming the byte order keeps
        // iconv from adding or expecting a byte order mark, and it matches char16_t in the memory
        // of a little-endian host.
        iconv_t a = iconv_open(FName, "UTF-16LE");
        if (a == reinterpret_cast<iconv_t>(-1)) return false;
        iconv_t b = iconv_open("UTF-16LE", FName);
        if (b == reinterpret_cast<iconv_t>(-1)) {
            // The first descriptor is not in a pool yet, so the destructor would not close it.
            iconv_close(a);
            return false;
        }
        // The descriptors opened for the test are kept as the first members of the pools.
        FToBytes.push_back(a);
        FToChars.push_back(b);
        return true;
    }

    // Always succeeds, apart from exceptions: this direction has no strict mode, and characters
    // that fail are replaced.
    bool Encode(const char16_t* chars, int count, TNetBytes& out) const override {
        // Must live until after Flush, because the shift state belongs to this one descriptor.
        TLease cd(*this, FToBytes, FName, "UTF-16LE");
        const auto* in = reinterpret_cast<const char*>(chars);
        size_t inLeft = static_cast<size_t>(count) * 2;
        while (inLeft > 0) {
            // Step moves in and inLeft past everything that was converted, so after an error in
            // points at the character that failed.
            int rc = Step(cd.Get(), in, inLeft, out);
            if (rc == 0 && inLeft == 0) break;
            // Unmappable character, unpaired surrogate or a high surrogate at the end: substitute "?"
            // through the same descriptor so that a stateful code page stays consistent.
            const auto* p = reinterpret_cast<const char16_t*>(in);
            // Sizes are in bytes: 2 for one unit and 4 for a complete pair, so that a pair is
            // replaced by a single "?".
            size_t skip = 2;
            if (IsHighSurrogate(p[0]) && inLeft >= 4 && IsLowSurrogate(p[1])) skip = 4;
            in += skip;
            inLeft -= skip;
            static const char16_t kQuestion[] = u"?";
            const char* q = reinterpret_cast<const char*>(kQuestion);
            // Two bytes cover the question mark without the terminating zero of the array.
            size_t qLeft = 2;
            // If the code page cannot even convert "?", the raw byte is appended so that the loss
            // still shows.
            if (Step(cd.Get(), q, qLeft, out) != 0) out.push_back('?');
        }
        // Needed for pages with shift states such as ISO-2022-JP, whose output has to end in the
        // initial state.
        Flush(cd.Get(), out);
        return true;
    }

    bool Decode(const uint8_t* bytes, int count, TNetWideChars& out) const override {
        TLease cd(*this, FToChars, "UTF-16LE", FName);
        const auto* in = reinterpret_cast<const char*>(bytes);
        size_t inLeft = static_cast<size_t>(count);
        // iconv delivers bytes, so the UTF-16LE output is collected here and joined into units at
        // the end.
        TNetBytes units;
        while (inLeft > 0) {
            int rc = Step(cd.Get(), in, inLeft, units);
            if (rc == 0 && inLeft == 0) break;
            if (rc == 0) rc = EINVAL; // input left over without an error: an incomplete tail
            // Nothing has been added to out at this point, and the lease resets the descriptor
            // when it goes out of scope.
            if (FStrictChars) return false;
            // The bytes FD FF are U+FFFD in little-endian order.
            units.push_back(0xFD);
            units.push_back(0xFF);
            if (rc == EINVAL) break; // an incomplete sequence ends the input
            // Skips one byte for most pages, two for UTF-16 and four for UTF-32, but never more
            // than is left, so inLeft cannot wrap around.
            const size_t skip = inLeft < FUnitSize ? inLeft : FUnitSize;
            in += skip;
            inLeft -= skip;
        }
        Flush(cd.Get(), units);
        // Joins low byte first: AC 20 becomes 20AC.
        for (size_t k = 0; k + 1 < units.size(); k += 2)
            out.push_back(static_cast<char16_t>(units[k] | (units[k + 1] << 8)));
        return true;
    }

private:
    // Borrows a descriptor from a pool (or opens one) and returns it reset.
    class TLease {
    public:
        TLease(const TIconvConverter& owner, std::vector<iconv_t>& pool, const char* to, const char* from)
            : FOwner(owner), FPool(pool) {
            {
                // The lock covers only the access to the pool; conversions and iconv_open run
                // outside it, so threads do not wait for each other's work.
                std::lock_guard<std::mutex> lock(FOwner.FLock);
                if (!FPool.empty()) {
                    FCd = FPool.back();
                    FPool.pop_back();
                }
            }
            // An empty pool means that all descriptors are in use, so another is opened. It joins
            // the pool afterwards, which thus grows to the largest number of simultaneous
            // conversions.
            if (FCd == reinterpret_cast<iconv_t>(-1)) {
                FCd = iconv_open(to, from);
                if (FCd == reinterpret_cast<iconv_t>(-1))
                    throw EEncodingError("No mapping for the code page");
            }
        }
        // The reset has to come before the push, since another thread may take the descriptor as
        // soon as the lock is released. It clears any state left by a conversion that stopped
        // early or threw.
        ~TLease() {
            iconv(FCd, nullptr, nullptr, nullptr, nullptr);
            std::lock_guard<std::mutex> lock(FOwner.FLock);
            FPool.push_back(FCd);
        }
        iconv_t Get() const { return FCd; }

    private:
        // The lease refers to the converter's own lock and pool, so it must not outlive the
        // converter.
        const TIconvConverter& FOwner;
        std::vector<iconv_t>& FPool;
        iconv_t FCd = reinterpret_cast<iconv_t>(-1);
    };

    // Converts as much as it can into out; 0 when the input is used up, else the errno that stopped it.
    static int Step(iconv_t cd, const char*& in, size_t& inLeft, TNetBytes& out) {
        char buf[1024];
        for (;;) {
            char* o = buf;
            size_t oLeft = sizeof(buf);
            // iconv's interface asks for a non-const input pointer, although it only reads the
            // input.
            const size_t rc = iconv(cd, const_cast<char**>(&in), &inLeft, &o, &oLeft);
            // errno is saved at once, because the insert below may allocate and change it.
            const int err = rc == static_cast<size_t>(-1) ? errno : 0;
            // Kept even after an error, since iconv has already converted everything before the
            // failing spot.
            out.insert(out.end(), buf, o);
            // The output buffer is full; in has advanced, so the next round goes on where this one
            // stopped.
            if (err == E2BIG) continue;
            if (err == 0) return 0;
            // EILSEQ marks a sequence that is invalid or cannot be converted, EINVAL one that is
            // cut off at the end of the input. The callers replace both.
            if (err == EILSEQ || err == EINVAL) return err;
            throw EEncodingError("Code page conversion failed");
        }
    }

    // Writes what a stateful code page needs to return to its initial state.
    static void Flush(iconv_t cd, TNetBytes& out) {
        char buf[64];
        char* o = buf;
        size_t oLeft = sizeof(buf);
        // With a null input, iconv writes the closing shift sequence, if there is one, and resets
        // the descriptor.
        iconv(cd, nullptr, nullptr, &o, &oLeft);
        out.insert(out.end(), buf, o);
    }

    // Not copied, so the string must outlive the converter; MakeConverter passes literals from
    // kCodePages.
    const char* FName;
    size_t FUnitSize;
    bool FStrictChars;
    // Mutable because the conversions are const yet borrow and return descriptors; the lock guards
    // both pools.
    mutable std::mutex FLock;
    mutable std::vector<iconv_t> FToBytes;
    mutable std::vector<iconv_t> FToChars;
};

// What the system tells about a code page: the converter's name and the longest character in bytes.
struct TCodePageInfo {
    uint16_t CodePage;
    const char* IconvName;
    // Becomes FMaxCharSize, so it scales GetMaxByteCount, and a 1 marks the encoding as
    // single-byte.
    int MaxCharSize;
};

// Code pages served by iconv, with the iconv name that matches each.
const TCodePageInfo kCodePages[] = {
    {37, "IBM037", 1},
    {437, "IBM437", 1},
    {500, "IBM500", 1},
    {708, "ISO-8859-6", 1},
    {737, "CP737", 1},
    {775, "IBM775", 1},
    {850, "IBM850", 1},
    {852, "IBM852", 1},
    {855, "IBM855", 1},
    {857, "IBM857", 1},
    {858, "IBM858", 1},
    {860, "IBM860", 1},
    {861, "IBM861", 1},
    {862, "IBM862", 1},
    {863, "IBM863", 1},
    {864, "IBM864", 1},
    {865, "IBM865", 1},
    {866, "IBM866", 1},
    {869, "IBM869", 1},
    {870, "IBM870", 1},
    {874, "WINDOWS-874", 1},
    {875, "IBM875", 1},
    {932, "CP932", 2},
    {936, "CP936", 2},
    {949, "CP949", 2},
    {950, "CP950", 2},
    {1026, "IBM1026", 1},
    {1047, "IBM1047", 1},
    {1140, "IBM1140", 1},
    {1141, "IBM1141", 1},
    {1142, "IBM1142", 1},
    {1143, "IBM1143", 1},
    {1144, "IBM1144", 1},
    {1145, "IBM1145", 1},
    {1146, "IBM1146", 1},
    {1147, "IBM1147", 1},
    {1148, "IBM1148", 1},
    {1149, "IBM1149", 1},
    {1200, "UTF-16LE", 4},
    {1201, "UTF-16BE", 4},
    {1250, "CP1250", 1},
    {1251, "CP1251", 1},
    {1253, "CP1253", 1},
    {1254, "CP1254", 1},
    {1255, "CP1255", 1},
    {1256, "CP1256", 1},
    {1257, "CP1257", 1},
    {1258, "CP1258", 1},
    {1361, "JOHAB", 2},
    {10000, "MACINTOSH", 1},
    {10007, "CP10007", 1},
    {10017, "MAC-UK", 1},
    {10029, "MAC-CENTRALEUROPE", 1},
    {10079, "MAC-IS", 1},
    {12000, "UTF-32LE", 4},
    {12001, "UTF-32BE", 4},
    {20127, "ANSI_X3.4-1968", 1},
    {20261, "T.61-8BIT", 2},
    {20269, "ISO_6937", 2},
    {20273, "IBM273", 1},
    {20277, "IBM277", 1},
    {20278, "IBM278", 1},
    {20280, "IBM280", 1},
    {20284, "IBM284", 1},
    {20285, "IBM285", 1},
    {20290, "IBM290", 1},
    {20297, "IBM297", 1},
    {20420, "IBM420", 1},
    {20423, "IBM423", 1},
    {20424, "IBM424", 1},
    {20866, "KOI8-R", 1},
    {20871, "IBM871", 1},
    {20880, "IBM880", 1},
    {20905, "IBM905", 1},
    {20932, "EUC-JP", 3},
    {20936, "GB2312", 2},
    {20949, "EUC-KR", 2},
    {21025, "IBM1025", 1},
    {21866, "KOI8-U", 1},
    {28591, "ISO-8859-1", 1},
    {28592, "ISO-8859-2", 1},
    {28593, "ISO-8859-3", 1},
    {28594, "ISO-8859-4", 1},
    {28595, "ISO-8859-5", 1},
    {28596, "ISO-8859-6", 1},
    {28597, "ISO-8859-7", 1},
    {28598, "ISO-8859-8", 1},
    {28599, "ISO-8859-9", 1},
    {28603, "ISO-8859-13", 1},
    {28605, "ISO-8859-15", 1},
    {38598, "ISO-8859-8", 1},
    {50220, "ISO-2022-JP", 5},
    {50221, "ISO-2022-JP", 5},
    {50222, "ISO-2022-JP", 5},
    {50225, "ISO-2022-KR", 5},
    {50227, "ISO-2022-CN", 5},
    {50930, "IBM930", 5},
    {50933, "IBM933", 5},
    {50935, "IBM935", 5},
    {50937, "IBM937", 5},
    {50939, "IBM939", 5},
    {51936, "EUC-CN", 2},
    {51949, "EUC-KR", 2},
    {54936, "GB18030", 4},
};

// This page and the next two have built-in converters and therefore do not appear in kCodePages.
constexpr uint16_t kUTF7 = 65000;
constexpr uint16_t kUTF8 = 65001;
constexpr uint16_t kWin1252 = 1252;

// Null means that the page is not in the table; the three built-in pages are not found here
// either.
const TCodePageInfo* FindCodePage(uint16_t cp) {
    for (const auto& info : kCodePages)
        if (info.CodePage == cp) return &info;
    return nullptr;
}

// Builds the converter of a code page (0 = the ANSI code page); null when the system has none.
std::unique_ptr<TNetMBCSEncoding::TConverter> MakeConverter(uint16_t& cp, int& maxCharSize, uint32_t toBytes,
                                                            uint32_t toChars) {
    // cp is passed by reference, so the caller learns the resolved page: asking for 0 ends up
    // recorded as 1252.
    if (cp == 0) cp = kWin1252;
    switch (cp) {
    case kUTF7:
        maxCharSize = 5;
        return std::make_unique<TUTF7Converter>(toChars);
    case kUTF8:
        maxCharSize = 4;
        return std::make_unique<TUTF8Converter>(toBytes, toChars);
    case kWin1252:
        maxCharSize = 1;
        return std::make_unique<TWin1252Converter>();
    default:
        break;
    }
    const auto* info = FindCodePage(cp);
    if (!info) return nullptr;
    // The number of bytes the decoder skips after an unreadable unit, not the longest character;
    // double-byte pages therefore resume at the very next byte.
    const int unitSize = (cp == 12000 || cp == 12001) ? 4 : (cp == 1200 || cp == 1201) ? 2 : 1;
    auto conv = std::make_unique<TIconvConverter>(info->IconvName, unitSize, toChars);
    // Being in the table is not enough, as the installed iconv may not know the name.
    if (!conv->Open()) return nullptr;
    maxCharSize = info->MaxCharSize;
    return conv;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TNetMBCSEncoding and its UTF subclasses

TNetMBCSEncoding::TNetMBCSEncoding(uint16_t codePage, uint32_t wcharToMBFlags, uint32_t mbToWCharFlags)
    : FWCharToMBFlags(wcharToMBFlags), FMBToWCharFlags(mbToWCharFlags) {
    // A copy that MakeConverter may change; codePage keeps the requested number for the fallback
    // test and the error text.
    uint16_t cp = codePage;
    int maxCharSize = 0;
    FConverter = MakeConverter(cp, maxCharSize, wcharToMBFlags, mbToWCharFlags);
    // If iconv offers no US-ASCII, page 1252 takes its place, and FCodePage then reports 1252 and
    // not 20127.
    if (!FConverter && codePage == 20127) {
        for (uint16_t alt : {uint16_t(1252), uint16_t(437)}) {
            cp = alt;
            FConverter = MakeConverter(cp, maxCharSize, wcharToMBFlags, mbToWCharFlags);
            if (FConverter) break;
        }
    }
    // Throwing here means that a constructed encoding always has a converter, so the Do methods
    // use FConverter without a test.
    if (!FConverter) throw ENetException("Invalid codepage (" + std::to_string(codePage) + ")");
    FCodePage = cp;
    FMaxCharSize = maxCharSize;
    FIsSingleByte = maxCharSize == 1;
    // Set only for two built-in pages. The table also holds UTF-16 and EBCDIC pages, where copying
    // ASCII bytes unchanged would give wrong text; the others just take the longer way through
    // UTF-16.
    FASCIICompatible = cp == kUTF8 || cp == kWin1252;
}

// Defined here, where TConverter is a complete type, because the unique_ptr has to be able to
// delete it.
TNetMBCSEncoding::~TNetMBCSEncoding() = default;

// Calculated in 64 bits and then clamped: 10 characters of at most 2 bytes give (10 + 1) * 2 = 22.
int TNetMBCSEncoding::GetMaxByteCount(int charCount) const {
    return ClampToInt((static_cast<int64_t>(charCount) + 1) * FMaxCharSize);
}

int TNetMBCSEncoding::GetMaxCharCount(int byteCount) const {
    return byteCount;
}

// Chosen by the resolved page; only the Unicode pages listed have a byte order mark, the others
// return an empty array.
TNetBytes TNetMBCSEncoding::GetPreamble() const {
    switch (FCodePage) {
    case 1200:
        return {0xFF, 0xFE};
    case 1201:
        return {0xFE, 0xFF};
    case 12000:
        return {0xFF, 0xFE, 0x00, 0x00};
    case 12001:
        return {0x00, 0x00, 0xFE, 0xFF};
    case kUTF8:
        return {0xEF, 0xBB, 0xBF};
    default:
        return {};
    }
}

int TNetMBCSEncoding::DoGetByteCount(const char16_t* chars, int charCount) const {
    return FConverter->ByteCount(chars, charCount);
}

// byteCount is the capacity of the buffer, and a result of 0 can mean that the output did not fit.
int TNetMBCSEncoding::DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes, int byteCount) const {
    return FConverter->EncodeInto(chars, charCount, bytes, byteCount);
}

int TNetMBCSEncoding::DoGetCharCount(const uint8_t* bytes, int byteCount) const {
    return FConverter->CharCount(bytes, byteCount);
}

int TNetMBCSEncoding::DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const {
    return FConverter->DecodeInto(bytes, byteCount, chars, charCount);
}

TNetUTF7Encoding::TNetUTF7Encoding() : TNetMBCSEncoding(kUTF7) {}

// A single character outside the direct set reaches this bound: U+00E9 becomes "+AOk-", which is 1
// * 3 + 2 = 5 bytes.
int TNetUTF7Encoding::GetMaxByteCount(int charCount) const {
    return ClampToInt(static_cast<int64_t>(charCount) * 3 + 2);
}

int TNetUTF7Encoding::GetMaxCharCount(int byteCount) const {
    return byteCount;
}

TNetUTF8Encoding::TNetUTF8Encoding() : TNetMBCSEncoding(kUTF8) {}

// One UTF-16 unit gives at most 3 bytes, since the 4 bytes of a larger character are shared by two
// units. For 10 units the result is 33.
int TNetUTF8Encoding::GetMaxByteCount(int charCount) const {
    return ClampToInt(static_cast<int64_t>(charCount) * 3 + 3);
}

int TNetUTF8Encoding::GetMaxCharCount(int byteCount) const {
    return ClampToInt(int64_t(byteCount) + 1);
}

// ---------------------------------------------------------------------------------------------------
// UTF-16: code units are copied as they are, surrogates included.

TNetUTF16LittleEndianEncoding::TNetUTF16LittleEndianEncoding() {
    FIsSingleByte = false;
    // A surrogate pair takes 4 bytes, a unit on its own 2.
    FMaxCharSize = 4;
}

int TNetUTF16LittleEndianEncoding::GetMaxByteCount(int charCount) const {
    return ClampToInt(static_cast<int64_t>(charCount) * 2 + 2);
}

// An upper bound that rounds up and adds one: 5 bytes give 2 + 1 + 1 = 4, while DoGetCharCount
// reports 2 for them.
int TNetUTF16LittleEndianEncoding::GetMaxCharCount(int byteCount) const {
    return byteCount / 2 + (byteCount & 1) + 1;
}

TNetBytes TNetUTF16LittleEndianEncoding::GetPreamble() const {
    return {0xFF, 0xFE};
}

// Needs no look at the characters; the clamp keeps the doubled count within int.
int TNetUTF16LittleEndianEncoding::DoGetByteCount(const char16_t*, int charCount) const {
    return ClampToInt(static_cast<int64_t>(charCount) * 2);
}

int TNetUTF16LittleEndianEncoding::DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes,
                                              int byteCount) const {
    // Only whole units are written: a capacity of 5 bytes takes 2 units, and the last byte stays
    // untouched.
    const int n = charCount < byteCount / 2 ? charCount : byteCount / 2;
    for (int i = 0; i < n; ++i) {
        // Taking the unit apart with masks and shifts gives low byte first on any host: 20AC
        // becomes AC 20.
        bytes[2 * i] = static_cast<uint8_t>(chars[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(chars[i] >> 8);
    }
    return n * 2;
}

// An odd last byte is ignored: 5 bytes give 2 characters and no replacement character.
int TNetUTF16LittleEndianEncoding::DoGetCharCount(const uint8_t*, int byteCount) const {
    return byteCount / 2;
}

int TNetUTF16LittleEndianEncoding::DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars,
                                              int charCount) const {
    const int n = charCount < byteCount / 2 ? charCount : byteCount / 2;
    for (int i = 0; i < n; ++i)
        chars[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return n;
}

TNetBytes TNetUTF16BigEndianEncoding::GetPreamble() const {
    return {0xFE, 0xFF};
}

// Differs from the little-endian version in the order of the two bytes alone: 20AC becomes 20 AC.
int TNetUTF16BigEndianEncoding::DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes,
                                           int byteCount) const {
    const int n = charCount < byteCount / 2 ? charCount : byteCount / 2;
    for (int i = 0; i < n; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(chars[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(chars[i] & 0xFF);
    }
    return n * 2;
}

// The first byte of each pair is the high half; a single byte left at the end is ignored.
int TNetUTF16BigEndianEncoding::DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars,
                                           int charCount) const {
    const int n = charCount < byteCount / 2 ? charCount : byteCount / 2;
    for (int i = 0; i < n; ++i)
        chars[i] = static_cast<char16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    return n;
}

// ---------------------------------------------------------------------------------------------------
// One byte per character

TNetASCIIEncoding::TNetASCIIEncoding() {
    FIsSingleByte = true;
    // Enables the shortcuts in GetBytes and GetString that copy pure ASCII without a detour
    // through UTF-16.
    FASCIICompatible = true;
    FMaxCharSize = 1;
}

int TNetASCIIEncoding::GetMaxByteCount(int charCount) const {
    return charCount;
}
int TNetASCIIEncoding::GetMaxCharCount(int byteCount) const {
    return byteCount;
}
int TNetASCIIEncoding::DoGetByteCount(const char16_t*, int charCount) const {
    return charCount;
}

// Units above 7F become "?", so encoding never fails but can lose text.
int TNetASCIIEncoding::DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes, int byteCount) const {
    const int n = charCount < byteCount ? charCount : byteCount;
    for (int i = 0; i < n; ++i)
        bytes[i] = chars[i] <= 0x7F ? static_cast<uint8_t>(chars[i]) : '?';
    return n;
}

int TNetASCIIEncoding::DoGetCharCount(const uint8_t*, int byteCount) const {
    return byteCount;
}

// Bytes above 7F are not guessed at but become U+FFFD, so the raw values cannot be recovered
// afterwards.
int TNetASCIIEncoding::DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const {
    const int n = charCount < byteCount ? charCount : byteCount;
    for (int i = 0; i < n; ++i)
        chars[i] = bytes[i] <= 0x7F ? bytes[i] : u'\xFFFD';
    return n;
}

TId8BitEncoding::TId8BitEncoding() {
    FIsSingleByte = true;
    FASCIICompatible = true;
    FMaxCharSize = 1;
}

int TId8BitEncoding::GetMaxByteCount(int charCount) const {
    return charCount;
}
int TId8BitEncoding::GetMaxCharCount(int byteCount) const {
    return byteCount;
}
int TId8BitEncoding::DoGetByteCount(const char16_t*, int charCount) const {
    return charCount;
}

// Units up to FF keep their value as the byte, and larger ones become "?".
int TId8BitEncoding::DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes, int byteCount) const {
    const int n = charCount < byteCount ? charCount : byteCount;
    for (int i = 0; i < n; ++i)
        bytes[i] = chars[i] <= 0xFF ? static_cast<uint8_t>(chars[i]) : '?';
    return n;
}

int TId8BitEncoding::DoGetCharCount(const uint8_t*, int byteCount) const {
    return byteCount;
}

// Each byte widens to the unit of the same value, so all 256 byte values survive decoding and
// encoding again.
int TId8BitEncoding::DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const {
    const int n = charCount < byteCount ? charCount : byteCount;
    for (int i = 0; i < n; ++i)
        chars[i] = bytes[i];
    return n;
}

// ---------------------------------------------------------------------------------------------------
// Shared encodings

TNetEncodingKind GDefaultEncodingKind = ekASCII;

namespace {

// Plain references accessed only through the atomic shared_ptr functions (a pool of locks in the C++
// library), which thread checkers understand.
INetTextEncodingPtr GSharedOSDefault;
// Like the others, empty until its first use, and filled by SharedOf.
INetTextEncodingPtr GShared8Bit;
INetTextEncodingPtr GSharedASCII;
INetTextEncodingPtr GSharedUTF16BE;
INetTextEncodingPtr GSharedUTF16LE;
INetTextEncodingPtr GSharedUTF7;
INetTextEncodingPtr GSharedUTF8;

// Creates the encoding when the reference is empty and publishes it with a compare-exchange against
// empty; a thread that loses the race drops its copy and returns the published one.
template <typename T> INetTextEncodingPtr SharedOf(INetTextEncodingPtr& ref) {
    // The usual path: once an instance is published, a single atomic load is enough and nothing is
    // created.
    INetTextEncodingPtr current = std::atomic_load(&ref);
    if (current) return current;
    INetTextEncodingPtr created = std::make_shared<T>();
    INetTextEncodingPtr old = CompareExchangeInterface(ref, created, INetTextEncodingPtr());
    // The exchange returns the former content. Empty means that this thread's instance was stored;
    // otherwise the other thread's instance is used, so that all callers share one.
    return old ? old : created;
}

} // namespace

INetTextEncodingPtr SharedOSDefaultEncoding() {
    return SharedOf<TNetMBCSEncoding>(GSharedOSDefault);
}
INetTextEncodingPtr Shared8BitEncoding() {
    return SharedOf<TId8BitEncoding>(GShared8Bit);
}
INetTextEncodingPtr SharedASCIIEncoding() {
    return SharedOf<TNetASCIIEncoding>(GSharedASCII);
}
INetTextEncodingPtr SharedUTF16BEEncoding() {
    return SharedOf<TNetUTF16BigEndianEncoding>(GSharedUTF16BE);
}
INetTextEncodingPtr SharedUTF16LEEncoding() {
    return SharedOf<TNetUTF16LittleEndianEncoding>(GSharedUTF16LE);
}
INetTextEncodingPtr SharedUTF7Encoding() {
    return SharedOf<TNetUTF7Encoding>(GSharedUTF7);
}
INetTextEncodingPtr SharedUTF8Encoding() {
    return SharedOf<TNetUTF8Encoding>(GSharedUTF8);
}

// Empties the slots one by one. Encodings still held elsewhere live on through their own
// references, and the next request creates a fresh instance.
void ReleaseSharedEncodings() {
    for (auto* ref : {&GSharedOSDefault, &GShared8Bit, &GSharedASCII, &GSharedUTF16BE, &GSharedUTF16LE,
                      &GSharedUTF7, &GSharedUTF8})
        std::atomic_store(ref, INetTextEncodingPtr());
}

INetTextEncodingPtr SharedEncodingOfKind(TNetEncodingKind kind) {
    if (kind == ekDefault) {
        kind = GDefaultEncodingKind;
        // Guards against the global itself being set to ekDefault, which would otherwise drop to
        // the system default at the end of the switch.
        if (kind == ekDefault) kind = ekASCII;
    }
    switch (kind) {
    case ek8Bit:
        return Shared8BitEncoding();
    case ekASCII:
        return SharedASCIIEncoding();
    case ekUTF16BE:
        return SharedUTF16BEEncoding();
    case ekUTF16LE:
        return SharedUTF16LEEncoding();
    case ekUTF7:
        return SharedUTF7Encoding();
    case ekUTF8:
        return SharedUTF8Encoding();
    // Any kind without a case of its own gets the system default encoding.
    default:
        return SharedOSDefaultEncoding();
    }
}

// The pages listed give shared instances. Any other number builds a new encoding on each call, and
// the constructor throws for one it cannot serve.
INetTextEncodingPtr EncodingForCodePage(uint16_t codePage) {
    switch (codePage) {
    case 1200:
        return SharedUTF16LEEncoding();
    case 1201:
        return SharedUTF16BEEncoding();
    // Uses the built-in ASCII encoding and not the iconv entry for this page, so no iconv support
    // is needed.
    case 20127:
        return SharedASCIIEncoding();
    case kUTF7:
        return SharedUTF7Encoding();
    case kUTF8:
        return SharedUTF8Encoding();
    default:
        return std::make_shared<TNetMBCSEncoding>(codePage);
    }
}

// Fills in the caller's pointer only when it is null; an encoding already chosen is kept and kind
// is ignored.
void EncodingOrDefault(INetTextEncodingPtr& encoding, TNetEncodingKind kind) {
    if (!encoding) encoding = SharedEncodingOfKind(kind);
}

// The first pointer that is not null wins, and kind counts only when both are null; neither
// argument is changed.
INetTextEncodingPtr EncodingOrFallback(const INetTextEncodingPtr& encoding,
                                       const INetTextEncodingPtr& fallback, TNetEncodingKind kind) {
    if (encoding) return encoding;
    if (fallback) return fallback;
    return SharedEncodingOfKind(kind);
}

} // namespace jov
