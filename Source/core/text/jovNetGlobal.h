// Routines that every unit of the socket library uses: text encodings, byte arrays, text search and
// comparison, number and IP-address texts, ticks, HTTP and cookie dates, and stream helpers.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "DateTime.h"
#include "Format.h"
#include "Objects.h"
#include "Streams.h"
#include "Threads.h"
#include "jovNetException.h"

namespace jov {

using TNetBytes = std::vector<uint8_t>;
// UTF-16 code units.
using TNetWideChars = std::vector<char16_t>;

// ===== Text encodings =====
// Encodings convert between text and bytes. Text is UTF-8, but an encoding counts characters in UTF-16
// code units, as the library's wire formats were defined over UTF-16 strings: string indexes are
// 1-based and string counts are UTF-16 code units of the text; character and byte array indexes are
// 0-based. Range errors raise Exception with the texts below. Encoding objects are immutable after
// construction and may be shared by all threads.
class INetTextEncoding {
public:
    virtual ~INetTextEncoding() = default;

    virtual int GetByteCount(const TNetWideChars& chars) const = 0;
    virtual int GetByteCount(const TNetWideChars& chars, int charIndex, int charCount) const = 0;
    virtual int GetByteCount(const std::string& s) const = 0;
    virtual int GetByteCount(const std::string& s, int charIndex, int charCount) const = 0;

    virtual TNetBytes GetBytes(const TNetWideChars& chars) const = 0;
    virtual TNetBytes GetBytes(const TNetWideChars& chars, int charIndex, int charCount) const = 0;
    virtual int GetBytes(const TNetWideChars& chars, int charIndex, int charCount, TNetBytes& bytes,
                         int byteIndex) const = 0;
    virtual TNetBytes GetBytes(const char16_t* chars, int charCount) const = 0;
    virtual int GetBytes(const char16_t* chars, int charCount, TNetBytes& bytes, int byteIndex) const = 0;
    virtual TNetBytes GetBytes(const std::string& s) const = 0;
    virtual TNetBytes GetBytes(const std::string& s, int charIndex, int charCount) const = 0;
    virtual int GetBytes(const std::string& s, int charIndex, int charCount, TNetBytes& bytes,
                         int byteIndex) const = 0;

    virtual int GetCharCount(const TNetBytes& bytes) const = 0;
    virtual int GetCharCount(const TNetBytes& bytes, int byteIndex, int byteCount) const = 0;

    virtual TNetWideChars GetChars(const TNetBytes& bytes) const = 0;
    virtual TNetWideChars GetChars(const TNetBytes& bytes, int byteIndex, int byteCount) const = 0;
    virtual int GetChars(const TNetBytes& bytes, int byteIndex, int byteCount, TNetWideChars& chars,
                         int charIndex) const = 0;
    virtual TNetWideChars GetChars(const uint8_t* bytes, int byteCount) const = 0;
    virtual int GetChars(const uint8_t* bytes, int byteCount, TNetWideChars& chars, int charIndex) const = 0;

    virtual std::string GetString(const TNetBytes& bytes) const = 0;
    virtual std::string GetString(const TNetBytes& bytes, int byteIndex, int byteCount) const = 0;
    virtual std::string GetString(const uint8_t* bytes, int byteCount) const = 0;

    virtual bool GetIsSingleByte() const = 0;
    virtual int GetMaxByteCount(int charCount) const = 0;
    virtual int GetMaxCharCount(int byteCount) const = 0;
    virtual TNetBytes GetPreamble() const = 0;
};

// An empty pointer is the "nil" encoding: the routines that take one use the ekDefault kind instead.
using INetTextEncodingPtr = std::shared_ptr<INetTextEncoding>;

// Checks the ranges of every overload and hands the work to four raw operations on memory. They carry
// a Do prefix so that a subclass overriding them does not hide the public overloads.
class TNetTextEncodingBase : public INetTextEncoding {
public:
    int GetByteCount(const TNetWideChars& chars) const override;
    int GetByteCount(const TNetWideChars& chars, int charIndex, int charCount) const override;
    int GetByteCount(const std::string& s) const override;
    int GetByteCount(const std::string& s, int charIndex, int charCount) const override;

    TNetBytes GetBytes(const TNetWideChars& chars) const override;
    TNetBytes GetBytes(const TNetWideChars& chars, int charIndex, int charCount) const override;
    int GetBytes(const TNetWideChars& chars, int charIndex, int charCount, TNetBytes& bytes,
                 int byteIndex) const override;
    TNetBytes GetBytes(const char16_t* chars, int charCount) const override;
    int GetBytes(const char16_t* chars, int charCount, TNetBytes& bytes, int byteIndex) const override;
    TNetBytes GetBytes(const std::string& s) const override;
    TNetBytes GetBytes(const std::string& s, int charIndex, int charCount) const override;
    int GetBytes(const std::string& s, int charIndex, int charCount, TNetBytes& bytes,
                 int byteIndex) const override;

    int GetCharCount(const TNetBytes& bytes) const override;
    int GetCharCount(const TNetBytes& bytes, int byteIndex, int byteCount) const override;

    TNetWideChars GetChars(const TNetBytes& bytes) const override;
    TNetWideChars GetChars(const TNetBytes& bytes, int byteIndex, int byteCount) const override;
    int GetChars(const TNetBytes& bytes, int byteIndex, int byteCount, TNetWideChars& chars,
                 int charIndex) const override;
    TNetWideChars GetChars(const uint8_t* bytes, int byteCount) const override;
    int GetChars(const uint8_t* bytes, int byteCount, TNetWideChars& chars, int charIndex) const override;

    std::string GetString(const TNetBytes& bytes) const override;
    std::string GetString(const TNetBytes& bytes, int byteIndex, int byteCount) const override;
    std::string GetString(const uint8_t* bytes, int byteCount) const override;

    bool GetIsSingleByte() const override { return FIsSingleByte; }
    TNetBytes GetPreamble() const override { return {}; }
    // ASCII bytes and ASCII text convert to each other unchanged (see FASCIICompatible).
    bool ASCIICompatible() const { return FASCIICompatible; }

protected:
    bool FIsSingleByte = false;
    // Bytes 0-127 are the characters U+0000-U+007F and nothing else is: text and bytes that hold only
    // those are copied as they are, without the round through UTF-16 (protocol text is such text).
    bool FASCIICompatible = false;
    int FMaxCharSize = 0;

    // Bytes needed for the characters.
    virtual int DoGetByteCount(const char16_t* chars, int charCount) const = 0;
    // Bytes written; 0 when they do not fit in byteCount.
    virtual int DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes, int byteCount) const = 0;
    // Characters the bytes decode to.
    virtual int DoGetCharCount(const uint8_t* bytes, int byteCount) const = 0;
    // Characters written; 0 when they do not fit in charCount.
    virtual int DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const = 0;
};

// A code page encoding. UTF-7, UTF-8 and Windows-1252 (also code page 0, the ANSI code page) are
// converted here; other code pages go through iconv. The flags are those of the conversion calls:
// 0x80 in wcharToMBFlags (WC_ERR_INVALID_CHARS) makes an unpaired surrogate fail a UTF-8 conversion, and
// 8 in mbToWCharFlags (MB_ERR_INVALID_CHARS) makes invalid input fail any decoding; a failed conversion
// gives 0 bytes or characters. Raises ENetException "Invalid codepage (%d)" for an unknown code page.
class TNetMBCSEncoding : public TNetTextEncodingBase {
public:
    explicit TNetMBCSEncoding(uint16_t codePage = 0, uint32_t wcharToMBFlags = 0,
                              uint32_t mbToWCharFlags = 0);
    ~TNetMBCSEncoding() override;

    // The code page actually used (1252 for 0).
    uint16_t CodePage() const { return FCodePage; }

    int GetMaxByteCount(int charCount) const override;
    int GetMaxCharCount(int byteCount) const override;
    TNetBytes GetPreamble() const override;

    class TConverter; // the conversion behind the code page

protected:
    uint16_t FCodePage = 0;
    uint32_t FWCharToMBFlags = 0;
    uint32_t FMBToWCharFlags = 0;

    int DoGetByteCount(const char16_t* chars, int charCount) const override;
    int DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes, int byteCount) const override;
    int DoGetCharCount(const uint8_t* bytes, int byteCount) const override;
    int DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const override;

private:
    std::unique_ptr<TConverter> FConverter;
};

class TNetUTF7Encoding : public TNetMBCSEncoding {
public:
    TNetUTF7Encoding();
    int GetMaxByteCount(int charCount) const override;
    int GetMaxCharCount(int byteCount) const override;
};

class TNetUTF8Encoding : public TNetMBCSEncoding {
public:
    TNetUTF8Encoding();
    int GetMaxByteCount(int charCount) const override;
    int GetMaxCharCount(int byteCount) const override;
};

class TNetUTF16LittleEndianEncoding : public TNetTextEncodingBase {
public:
    TNetUTF16LittleEndianEncoding();
    int GetMaxByteCount(int charCount) const override;
    int GetMaxCharCount(int byteCount) const override;
    TNetBytes GetPreamble() const override;

protected:
    int DoGetByteCount(const char16_t* chars, int charCount) const override;
    int DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes, int byteCount) const override;
    int DoGetCharCount(const uint8_t* bytes, int byteCount) const override;
    int DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const override;
};

class TNetUTF16BigEndianEncoding : public TNetUTF16LittleEndianEncoding {
public:
    TNetBytes GetPreamble() const override;

protected:
    int DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes, int byteCount) const override;
    int DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const override;
};

// 7-bit: characters above 127 become "?", bytes above 127 become U+FFFD.
class TNetASCIIEncoding : public TNetTextEncodingBase {
public:
    TNetASCIIEncoding();
    int GetMaxByteCount(int charCount) const override;
    int GetMaxCharCount(int byteCount) const override;

protected:
    int DoGetByteCount(const char16_t* chars, int charCount) const override;
    int DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes, int byteCount) const override;
    int DoGetCharCount(const uint8_t* bytes, int byteCount) const override;
    int DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const override;
};

// Raw bytes: byte n is character n; characters above 255 become "?".
class TId8BitEncoding : public TNetTextEncodingBase {
public:
    TId8BitEncoding();
    int GetMaxByteCount(int charCount) const override;
    int GetMaxCharCount(int byteCount) const override;

protected:
    int DoGetByteCount(const char16_t* chars, int charCount) const override;
    int DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes, int byteCount) const override;
    int DoGetCharCount(const uint8_t* bytes, int byteCount) const override;
    int DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const override;
};

enum TNetEncodingKind { ekDefault, ekOSDefault, ek8Bit, ekASCII, ekUTF16BE, ekUTF16LE, ekUTF7, ekUTF8 };

// What ekDefault stands for (ekDefault here also means ekASCII). Set it, if at all, before any thread
// uses the encodings.
extern TNetEncodingKind GDefaultEncodingKind;

// The process-wide encodings, created on first use (concurrent first calls all get the same object).
INetTextEncodingPtr SharedOSDefaultEncoding();
INetTextEncodingPtr Shared8BitEncoding();
INetTextEncodingPtr SharedASCIIEncoding();
INetTextEncodingPtr SharedUTF16BEEncoding();
INetTextEncodingPtr SharedUTF16LEEncoding();
INetTextEncodingPtr SharedUTF7Encoding();
INetTextEncodingPtr SharedUTF8Encoding();
// Drops the process-wide references (shutdown step); later calls create new ones.
void ReleaseSharedEncodings();

// ekDefault gives the kind of GDefaultEncodingKind; ekOSDefault and unknown values the OS default.
INetTextEncodingPtr SharedEncodingOfKind(TNetEncodingKind kind);
// 1200, 1201, 20127, 65000 and 65001 give the shared encodings; any other code page a new one.
INetTextEncodingPtr EncodingForCodePage(uint16_t codePage);
// Replaces a nil encoding with the shared one of the kind.
void EncodingOrDefault(INetTextEncodingPtr& encoding, TNetEncodingKind kind = ekDefault);
// The encoding, else the fallback, else the shared one of the kind.
INetTextEncodingPtr EncodingOrFallback(const INetTextEncodingPtr& encoding,
                                       const INetTextEncodingPtr& fallback,
                                       TNetEncodingKind kind = ekDefault);
// ===== end of text encodings =====

// ===== Byte arrays, text and IP addresses =====
class TObject;
class TStrings;

// Indexes into byte arrays are 0-based; a count of -1 (any negative count) means "to the end", and a
// count is clipped to what the array holds from the index. Positions in text are 1-based byte positions
// (protocol text is ASCII, so they count characters there).

using TIPv6Address = std::array<uint16_t, 8>;

JOV_DECLARE_NET_EXCEPTION(ENetInvalidIPv6Address, ENetException);

// --- Byte arrays

// The count clipped to the bytes from index on (never below 0); asserts index >= 0.
int BytesAvailable(const TNetBytes& bytes, int count = -1, int index = 0);
// Copies length bytes between arrays (overlapping ranges allowed) without resizing the destination;
// asserts that both arrays hold their range.
void CopyByteRange(const TNetBytes& source, int sourceIndex, TNetBytes& dest, int destIndex, int length);
// Appends the clipped count of source bytes from index.
void AddBytes(TNetBytes& bytes, const TNetBytes& source, int index = 0, int count = -1);
void AddByte(TNetBytes& bytes, uint8_t value);
// Removes up to count bytes at index, shortening the array.
void DeleteBytes(TNetBytes& bytes, int count, int index = 0);
// Sets the first count bytes (clipped to the array) without resizing it.
void FillByteArray(TNetBytes& bytes, int count, uint8_t value);
// Index of the first byte equal to value at or after start; -1 when none. Asserts start >= 0.
int FindByte(uint8_t value, const TNetBytes& bytes, int start = 0);
// Byte sets are ordered lists of byte values, e.g. "\r\n". IndexOfByteInSet gives the 0-based index
// within the set of bytes[index], -1 when it is not in the set or index is past the end; a negative
// index raises ENetException "Invalid AIndex".
int IndexOfByteInSet(const TNetBytes& bytes, int index, std::string_view set);
bool IsByteInSet(const TNetBytes& bytes, int index, std::string_view set);

TNetBytes MemoryToBytes(const void* memory, int size);
// A copy of the clipped range of size bytes from index.
TNetBytes MemoryRangeToBytes(const TNetBytes& bytes, int size, int index = 0);
// Copies the first size bytes into buffer; asserts the array holds them.
void BytesToMemory(const TNetBytes& bytes, void* buffer, int size);

// Integers as bytes in host order.
TNetBytes Int16ToBytes(int16_t value);
TNetBytes UInt16ToBytes(uint16_t value);
TNetBytes Int32ToBytes(int32_t value);
TNetBytes UInt32ToBytes(uint32_t value);
TNetBytes Int64ToBytes(int64_t value);
TNetBytes UInt64ToBytes(uint64_t value);
TNetBytes ByteToBytes(uint8_t value);

// Store 2, 4, 8 or 16 bytes in host order at index without resizing; assert that the array holds them.
void WordToBytesAt(uint16_t value, TNetBytes& bytes, int index);
void LongToBytesAt(uint32_t value, TNetBytes& bytes, int index);
void Int64ToBytesAt(int64_t value, TNetBytes& bytes, int index);
void IPv6ToBytesAt(const TIPv6Address& value, TNetBytes& bytes, int index);

// Read 2, 4, 8 or 16 bytes in host order at index; assert that the array holds them.
uint16_t UInt16AtIndex(const TNetBytes& bytes, int index = 0);
int16_t Int16AtIndex(const TNetBytes& bytes, int index = 0);
int32_t Int32AtIndex(const TNetBytes& bytes, int index = 0);
uint32_t UInt32AtIndex(const TNetBytes& bytes, int index = 0);
int64_t Int64AtIndex(const TNetBytes& bytes, int index = 0);
uint64_t UInt64AtIndex(const TNetBytes& bytes, int index = 0);
TIPv6Address IPv6AtIndex(const TNetBytes& bytes, int index = 0);
// The four bytes at index as dotted decimal ("192.168.0.1").
std::string IPv4TextAtIndex(const TNetBytes& bytes, int index = 0);

// Text and bytes through an encoding (a nil encoding is the ekDefault one, 7-bit ASCII). Character
// counts and the 1-based index of TextRangeToBytes count UTF-16 code units, as the encodings do; a count
// of -1 means all, and counts are clipped to the text.
void AddTextBytes(TNetBytes& bytes, const std::string& text, int count = -1,
                  const INetTextEncodingPtr& encoding = nullptr);
TNetBytes TextToBytes(const std::string& text, const INetTextEncodingPtr& encoding = nullptr);
// Asserts index >= 1.
TNetBytes TextRangeToBytes(const std::string& text, int count, int index = 1,
                           const INetTextEncodingPtr& encoding = nullptr);
TNetBytes CharToBytes(char32_t c, const INetTextEncodingPtr& encoding = nullptr);
// Decodes the clipped range; '' when it is empty.
std::string BytesToText(const TNetBytes& bytes, int start = 0, int length = -1,
                        const INetTextEncodingPtr& encoding = nullptr);
std::string BytesToText(const TNetBytes& bytes, const INetTextEncodingPtr& encoding);

// Each byte becomes the character of the same code (U+0000..U+00FF), as the 8-bit encoding decodes.
std::string BytesToRawText(const TNetBytes& bytes);
std::string BytesRangeToRawText(const TNetBytes& bytes, int start = 0, int length = -1);

// Two upper-case hexadecimal digits per byte.
std::string ByteToHexText(uint8_t value);
std::string BytesToHexText(const TNetBytes& bytes, int count = -1, int index = 0);

// Host order to little-endian (a no-op on the platforms we build for).
uint16_t ToLittleEndian16(uint16_t value);
uint32_t ToLittleEndian32(uint32_t value);
// An integer in network byte order (big-endian) from host order, or back: the same swap both ways.
template <typename T> T SwapNetwork(T value) {
    if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) {
        using U = std::make_unsigned_t<T>;
        U u = static_cast<U>(value);
        if constexpr (sizeof(T) == 2) u = __builtin_bswap16(u);
        if constexpr (sizeof(T) == 4) u = __builtin_bswap32(u);
        if constexpr (sizeof(T) == 8) u = __builtin_bswap64(u);
        return static_cast<T>(u);
    } else {
        return value;
    }
}

// --- Text

// The count clipped to the characters from the 1-based index on; asserts index > 0.
int CharsAvailable(std::string_view text, int count = -1, int index = 1);
// The text before the first delimiter, or all of it when the delimiter is absent. With deleteFetched the
// input keeps only what follows the delimiter ('' when it is absent). Without caseSensitive the delimiter
// is matched ignoring ASCII case.
std::string ExtractToDelimiter(std::string& input, std::string_view delimiter, bool deleteFetched = true,
                               bool caseSensitive = true);
// 1-based position of the first sub at or after start (values below 1 count as 1); 0 when not found or
// either text is empty.
int FindTextFrom(std::string_view sub, std::string_view text, int start = 1);
// 0-based index of the first entry equal to text (ignoring case unless caseSensitive); -1 when none.
int IndexInTextArray(std::string_view text, std::initializer_list<std::string_view> array,
                     bool caseSensitive = true);
int IndexInTextArray(std::string_view text, const std::vector<std::string>& array, bool caseSensitive = true);
// 0-based index of the first equal character; -1 when none.
int IndexOfCharInArray(char c, std::string_view chars);
// Case-sensitive replacements; an empty oldText leaves the text as it is.
std::string ReplaceAllOccurrences(std::string_view text, std::string_view oldText, std::string_view newText);
std::string ReplaceFirstOccurrence(std::string_view text, std::string_view oldText, std::string_view newText);
// ReplaceAllOccurrences for each pair in order; the lists must have the same length.
std::string ReplaceAllInList(std::string_view text, const std::vector<std::string>& olds,
                             const std::vector<std::string>& news);
// Comparisons and case mapping that ignore case fold ASCII and Latin-1 letters.
bool TextEqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);
std::string LowerCaseText(std::string_view text);
// The character at a 1-based position looked up in a set: its 1-based index within the set, 0 when it
// is not in the set or the position is past the end. A position below 1 raises ENetException
// "Invalid ACharPos".
int IndexOfCharInSet(std::string_view text, int position, std::string_view set);
bool IsCharInSet(std::string_view text, int position, std::string_view set);
bool CharAtEquals(std::string_view text, int position, char c);
// Removes count characters at the 1-based index (nothing when the index is outside the text).
void DeleteChars(std::string& text, int index, int count);

std::string ChooseText(bool first, std::string_view ifTrue, std::string_view ifFalse);
int ChooseInt(bool first, int ifTrue, int ifFalse);

// The whole text is a 64-bit integer as StrToInt64 reads it.
bool IsIntegerText(std::string_view text);
// The trimmed text as a number: ParseInt/ParseInt64 raise EConvertError, the Def forms give the default.
int32_t ParseInt(std::string_view text);
int32_t ParseIntDef(std::string_view text, int32_t def);
int64_t ParseInt64(std::string_view text);
int64_t ParseInt64Def(std::string_view text, int64_t def);

bool IsDecimalDigit(char c);
bool IsOctalDigit(char c);
bool IsHexDigitChar(char c);
// The value of a hexadecimal digit (either case), -1 for any other character.
int HexDigitValue(char32_t c);
// The clipped range from the 1-based index consists of such digits; False for an empty range.
bool AllDecimalDigits(std::string_view text, int count = -1, int index = 1);
bool AllOctalDigits(std::string_view text, int count = -1, int index = 1);
bool AllHexDigits(std::string_view text, int count = -1, int index = 1);
// The characters read as base-8 digits; a character that is not a decimal digit counts as 0, and the
// value wraps around past 64 bits.
int64_t OctalTextToInt64(std::string_view text);

inline int IntMin(int a, int b) {
    return a < b ? a : b;
}
inline int IntMax(int a, int b) {
    return a > b ? a : b;
}
inline int64_t Int64Min(int64_t a, int64_t b) {
    return a < b ? a : b;
}
inline int64_t Int64Max(int64_t a, int64_t b) {
    return a > b ? a : b;
}

// Clears the list and adds each non-empty piece of text between delimiters. With trim the text is
// trimmed first and each piece is added trimmed (a piece of blanks is not empty: it is added as '').
// With withPositions each line's object is the 1-based byte position where its piece starts in text,
// stored as an integer in the pointer (read it back with reinterpret_cast<intptr_t>; the list must not
// own its objects). An empty delimiter makes the whole text one piece.
void SplitByDelimiter(const std::string& text, TStrings* list, bool trim, std::string_view delimiter,
                      bool withPositions = false);
// Adds a name=value line (with the list's NameValueSeparator).
void AddNameValue(TStrings* list, std::string_view name, std::string_view value);
void AddNameValueObject(TStrings* list, std::string_view name, std::string_view value, TObject* object);
// Index of the first line with that name, compared exactly or ignoring case; -1 when none.
int IndexOfNameWithCase(TStrings* list, std::string_view name, bool caseSensitive);
// The value part of the name=value line at index.
std::string ValueAtIndex(TStrings* list, int index);

// The path with a trailing path delimiter ("/" on this platform).
std::string WithTrailingPathDelimiter(std::string_view path);
// The regular file's last-write time as a local TDateTime; 0 when it cannot be read.
TDateTime FileAgeOrZero(const std::string& fileName);

// --- IP address texts

// Reads an IPv4 text in the forms inet_aton accepts: one to four parts joined by dots, each decimal,
// octal (leading "0") or hexadecimal ("0x"), the last part filling the remaining bytes ("127.1",
// "0x7F000001"). Any other text, a part too large for its bytes, or more than four parts sets error
// and gives 0.
uint32_t IPv4TextToUInt32(std::string_view text, bool& error);
// Dotted decimal, highest byte first.
std::string UInt32ToIPv4Text(uint32_t value);
// The eight groups of an IPv6 text, in upper-case hexadecimal without leading zeros and with "::" and a
// dotted IPv4 tail expanded ("::1" -> "0:0:0:0:0:0:0:1"); '' when the text is not a valid address.
std::string ExpandIPv6Text(std::string_view text);
// Parses an IPv6 text into eight words; error is set (and words left as they are) when it is invalid.
void TryParseIPv6Text(std::string_view text, TIPv6Address& words, bool& error);
// As TryParseIPv6Text; an invalid text raises ENetInvalidIPv6Address.
void ParseIPv6Text(std::string_view text, TIPv6Address& words);
// The eight words as 4-digit upper-case hexadecimal joined by ":".
std::string IPv6WordsToText(const TIPv6Address& words);
// ===== end of byte arrays, text and IP addresses =====

// ===== Time, streams and system =====

JOV_DECLARE_NET_EXCEPTION(ENetEndOfStream, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetFailedToRetreiveTimeZoneInfo, ENetException);

// --- Ticks ---

// A millisecond tick count that only grows (it wraps at 2^64).
using TNetTicksFunc = uint64_t (*)();
// The process-wide tick source. It starts at a binding step that installs the monotonic clock on the
// first read; concurrent first reads install the same function.
extern std::atomic<TNetTicksFunc> GTickSource;

uint64_t ReadTicks64();
// Milliseconds from oldTicks to newTicks, across a wrap of the counter.
uint64_t TickDifference(uint64_t newTicks, uint64_t oldTicks);
uint64_t TicksSince(uint64_t oldTicks);

// --- Dates ---

// English names for wire texts, Sunday and January first.
inline constexpr std::string_view EnglishDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr std::string_view EnglishMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Fixed English settings, so wire texts never depend on the user's locale.
const TFormatSettings& EnglishFormatSettings();

template <typename... A> std::string FormatEnglish(std::string_view format, const A&... args) {
    return Format(EnglishFormatSettings(), format, args...);
}

// The machine's current offset from UTC as a time of day, positive east of UTC: local - offset = UTC.
// Raises ENetFailedToRetreiveTimeZoneInfo when the C library cannot tell.
TDateTime UTCOffset();

// "Sun, 06 Nov 1994 08:49:37 GMT". A date outside the years 1..65535 raises EConvertError.
std::string FormatHTTPDate(TDateTime utc);
// The same for a local time, converted with the offset in force at that date.
std::string FormatHTTPDateFromLocal(TDateTime local);
// The same for an instant in Unix seconds (UTC): no time-zone conversion is involved. The text of the
// last second asked for is kept per thread, so a server stamping every reply formats once a second.
std::string FormatHTTPDateOfUnixTime(int64_t unixSeconds);
// "Sun, 06-Nov-1994 08:49:37 GMT", with blanks in place of the dashes when `dashes` is false.
std::string FormatCookieDate(TDateTime utc, bool dashes = true);
std::string FormatCookieDateFromLocal(TDateTime local, bool dashes = true);

// --- Streams ---
// Counts and offsets in byte arrays are 0-based; a count of -1 means all there is. Text indexes are
// 1-based and text counts are UTF-16 code units, as the encodings count them. A nil stream fails an
// assertion; a nil encoding means the ekDefault one (ASCII).

// Reads `count` bytes (-1: to the end) into `bytes` from `offset`, growing the array when it is shorter
// (never shrinking it). Returns the bytes read.
int ReadBytesFromStream(TStream* stream, TNetBytes& bytes, int offset, int count);
// Writes `count` bytes (-1: all) of `bytes` from `offset`, clipped to what the array holds. Returns the
// bytes written.
int WriteBytesToStream(TStream* stream, const TNetBytes& bytes, int offset, int count);
// Reads `size` bytes (-1: to the end) and decodes the bytes read.
std::string ReadTextFromStream(TStream* stream, int size = -1, INetTextEncodingPtr encoding = nullptr);
void WriteTextToStream(TStream* stream, const std::string& text, INetTextEncodingPtr encoding = nullptr);
// Encodes `length` characters (-1: all) from the 1-based `index`, clipped to the text; writes nothing
// for an empty range.
void WriteTextRangeToStream(TStream* stream, const std::string& text, int length = -1, int index = 1,
                            INetTextEncodingPtr encoding = nullptr);
// Bytes from the position to the end (never below 0), at most `limit` unless it is negative.
int64_t StreamBytesLeft(TStream* stream, int64_t limit = -1);

// Reads one line ended by LF, CR LF or CR; the line break is consumed and not returned. A line longer
// than `maxLineLength` (< 0: no limit) is returned in pieces of that length. At the end of the stream
// the result is '' or, with `raiseAtEnd`, ENetEndOfStream.
std::string ReadLnFromStream(TStream* stream, int maxLineLength = -1, bool raiseAtEnd = false,
                             INetTextEncodingPtr encoding = nullptr);

// A stream whose work is done by four operations on byte arrays.
class TNetBaseStream : public TStream {
public:
    using TStream::Read;
    using TStream::Write;
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t newSize) override;

protected:
    // Fill `bytes` from `offset` with up to `count` bytes; return how many.
    virtual int ReadIntoBytes(TNetBytes& bytes, int offset, int count) = 0;
    // Take up to `count` bytes of `bytes` from `offset`; return how many.
    virtual int WriteFromBytes(const TNetBytes& bytes, int offset, int count) = 0;
    // Move and return the position.
    virtual int64_t SeekOffset(int64_t offset, TSeekOrigin origin) = 0;
    virtual void SetStreamSize(int64_t size) = 0;
};

// Counts what is written to it without storing it, to learn how many bytes a writer produces.
class TNetCalculateSizeStream : public TNetBaseStream {
public:
    int64_t Size() override { return FSize; }

protected:
    int ReadIntoBytes(TNetBytes& bytes, int offset, int count) override;
    int WriteFromBytes(const TNetBytes& bytes, int offset, int count) override;
    int64_t SeekOffset(int64_t offset, TSeekOrigin origin) override;
    void SetStreamSize(int64_t size) override;

private:
    int64_t FPosition = 0;
    int64_t FSize = 0;
};

// A file opened for reading while writers are kept out.
class TNetReadFileExclusiveStream : public TFileStream {
public:
    explicit TNetReadFileExclusiveStream(const std::string& fileName);
};

// A file opened for reading and writing (writers kept out) and positioned at its end; a missing file
// is created.
class TNetAppendFileStream : public TFileStream {
public:
    explicit TNetAppendFileStream(const std::string& fileName);
};

// --- System ---

// The address of an entry point of a module opened with dlopen; nullptr when the module is nil or lacks
// the name.
void* GetLibraryProc(void* module, const std::string& name);

// Raises the runtime's EOSError for the calling thread's last error (errno).
[[noreturn]] void NetRaiseLastOSError();

// Raises `outer` with the exception being handled (if any) as its inner exception.
template <typename E> [[noreturn]] void RaiseNestedException(E outer) {
    outer.SetInnerException(std::current_exception());
    throw outer;
}

// Atomically stores `value` in `target`; returns what it held.
template <typename T> T* ExchangePointer(T*& target, T* value) {
    return std::atomic_ref<T*>(target).exchange(value, std::memory_order_acq_rel);
}

// Atomically replaces `target` by `value` when it still holds `comparand`; returns what `target` held
// before (equal to `comparand` exactly when the exchange happened). Every other access to `target` by
// more than one thread must go through the std::atomic_* functions as well.
template <typename T>
std::shared_ptr<T> CompareExchangeInterface(std::shared_ptr<T>& target, std::shared_ptr<T> value,
                                            std::shared_ptr<T> comparand) {
    std::atomic_compare_exchange_strong(&target, &comparand, std::move(value));
    return comparand;
}
template <typename T>
std::shared_ptr<T> CompareExchangeInterface(std::atomic<std::shared_ptr<T>>& target, std::shared_ptr<T> value,
                                            std::shared_ptr<T> comparand) {
    target.compare_exchange_strong(comparand, std::move(value));
    return comparand;
}

// There is no leak-reporting memory manager here: objects that live until exit on purpose need no mark.
inline void RegisterExpectedLeak(const void*) {}

// Clears the variable first, then frees the object (nothing for nil).
template <typename T> void FreeObjectAndNil(T*& object) {
    FreeAndNil(object);
}

// Suspends the calling thread; 0 gives up the rest of its time slice.
void SleepMs(uint32_t milliseconds);

// Best effort: the system may refuse a raised priority. The scheduling policy is not used here.
void SetThreadPriorityOf(TThread* thread, TThreadPriority priority, int policy = 0);
// Names a thread for debuggers (at most 15 bytes are kept); TThreadID(-1) is the calling thread.
void NameThreadForDebugger(const std::string& name, TThreadID threadId = TThreadID(-1));
// IsMainThread is the runtime's (Threads.h). True when the caller runs `thread`.
bool IsThreadCurrent(const TThread* thread);

// This platform reports no Windows version. The fixed answers are those of a current NT system, so code
// that tests for a version takes its modern paths.
constexpr int WindowsMajorVersion() {
    return 10;
}
constexpr int WindowsMinorVersion() {
    return 0;
}
// 2: the NT family.
constexpr int WindowsPlatformId() {
    return 2;
}
constexpr bool IsWindowsVersionAtLeast(int major, int minor) {
    return WindowsMajorVersion() > major ||
           (WindowsMajorVersion() == major && WindowsMinorVersion() >= minor);
}

// The case-sensitive substring search: the 1-based position of `sub` in `text`, 0 when it is absent or
// empty. The ANSI code page (Windows-1252) has no lead bytes, so this is always the plain search.
using TNetTextFindFunc = size_t (*)(std::string_view sub, std::string_view text);
extern TNetTextFindFunc GCaseSensitiveFind;

// ===== end of time, streams and system =====

} // namespace jov
