// Routines that every unit of the socket library uses: text encodings, byte arrays, text search and
// comparison, number and IP-address texts, ticks, HTTP and cookie dates, and stream helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jovNetException.h"

namespace jov {

using TNetBytes = std::vector<uint8_t>;
// UTF-16 code units.
using TNetWideChars = std::vector<char16_t>;

// ===== Text encodings =====
// (declarations of the encoding interface, classes and shared encodings go here)
// ===== end of text encodings =====


// ===== Byte arrays, text and IP addresses =====
} // namespace jov
#include <array>
#include <initializer_list>
#include <string_view>
namespace jov {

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
// Index of the first byte equal to value at or after start; -1 when none.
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

// Each byte becomes the character of the same code (U+0000..U+00FF), as the 8-bit encoding decodes.
std::string BytesToRawText(const TNetBytes& bytes);
std::string BytesRangeToRawText(const TNetBytes& bytes, int start = 0, int length = -1);

// Two upper-case hexadecimal digits per byte.
std::string ByteToHexText(uint8_t value);
std::string BytesToHexText(const TNetBytes& bytes, int count = -1, int index = 0);

// Host order to little-endian (a no-op on the platforms we build for).
uint16_t ToLittleEndian16(uint16_t value);
uint32_t ToLittleEndian32(uint32_t value);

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
// The clipped range from the 1-based index consists of such digits; False for an empty range.
bool AllDecimalDigits(std::string_view text, int count = -1, int index = 1);
bool AllOctalDigits(std::string_view text, int count = -1, int index = 1);
bool AllHexDigits(std::string_view text, int count = -1, int index = 1);
// The characters read as base-8 digits; a character that is not a decimal digit counts as 0, and the
// value wraps around past 64 bits.
int64_t OctalTextToInt64(std::string_view text);

inline int IntMin(int a, int b) { return a < b ? a : b; }
inline int IntMax(int a, int b) { return a > b ? a : b; }
inline int64_t Int64Min(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t Int64Max(int64_t a, int64_t b) { return a > b ? a : b; }

// The path with a trailing path delimiter ("/" on this platform).
std::string WithTrailingPathDelimiter(std::string_view path);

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
// (declarations go here)
// ===== end of time, streams and system =====

} // namespace jov
