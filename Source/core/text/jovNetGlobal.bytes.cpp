// Byte-array building and reading.
#include <bit>
#include <cstring>

#include "Unicode.h"
#include "jovNetGlobal.h"

namespace jov {

namespace {

// True when [index, index + count) lies inside the array.
bool HoldsRange(const TNetBytes& bytes, int index, int count) {
    // The signs are tested before the casts, because a negative int would turn into a huge size_t.
    // With 10 bytes, index 8 and count 2 pass (10 <= 10) and count 3 fails; an empty range at the
    // very end passes.
    return index >= 0 && count >= 0 &&
           static_cast<size_t>(index) + static_cast<size_t>(count) <= bytes.size();
}

// Copies the value's memory as it lies, so the bytes come in host order: 0x0102 gives 02 01 on a
// little-endian machine.
template <typename T> TNetBytes ValueToBytes(T value) {
    TNetBytes result(sizeof(T));
    std::memcpy(result.data(), &value, sizeof(T));
    return result;
}

// Uses memcpy and not a cast pointer, since the index need not be aligned for T. The array is not
// grown; the whole value must fit already.
template <typename T> void StoreAt(const T& value, TNetBytes& bytes, int index) {
    JOV_ASSERT(HoldsRange(bytes, index, sizeof(T)));
    std::memcpy(bytes.data() + index, &value, sizeof(T));
}

// The inverse of StoreAt: the same host order and the same demand that all sizeof(T) bytes exist.
template <typename T> T LoadAt(const TNetBytes& bytes, int index) {
    JOV_ASSERT(HoldsRange(bytes, index, sizeof(T)));
    T value;
    std::memcpy(&value, bytes.data() + index, sizeof(T));
    return value;
}

// Indexed by a half-byte, 0 to 15, so hexadecimal text comes out in upper case.
const char kHexDigits[] = "0123456789ABCDEF";

} // namespace

// Clips a request to what the array holds; a negative count means everything from the index on.
// With 10 bytes and index 7, counts of -1 and 5 both give 3, and a count of 2 gives 2.
int BytesAvailable(const TNetBytes& bytes, int count, int index) {
    JOV_ASSERT(index >= 0);
    // Signed 64-bit arithmetic lets an index past the end give a negative result instead of
    // wrapping around.
    const int64_t left = static_cast<int64_t>(bytes.size()) - index;
    if (left <= 0) return 0;
    if (count < 0 || count > left) return static_cast<int>(left);
    return count;
}

// Unlike the functions built on BytesAvailable, this one does not clip: both ranges must exist in
// full, so the caller sizes dest first.
void CopyByteRange(const TNetBytes& source, int sourceIndex, TNetBytes& dest, int destIndex, int length) {
    JOV_ASSERT(sourceIndex >= 0);
    JOV_ASSERT(HoldsRange(source, sourceIndex, length));
    JOV_ASSERT(HoldsRange(dest, destIndex, length));
    // memmove allows source and dest to be the same array with overlapping ranges.
    if (length > 0) std::memmove(dest.data() + destIndex, source.data() + sourceIndex, length);
}

// The range is clipped to source, and bytes stays unchanged when nothing is left from the index.
void AddBytes(TNetBytes& bytes, const TNetBytes& source, int index, int count) {
    const int n = BytesAvailable(source, count, index);
    if (n <= 0) return;
    // Copy first: source may be the array that grows.
    TNetBytes part(source.begin() + index, source.begin() + index + n);
    bytes.insert(bytes.end(), part.begin(), part.end());
}

void AddByte(TNetBytes& bytes, uint8_t value) {
    bytes.push_back(value);
}

// A negative count removes the tail: on 5 bytes, count -1 at index 2 leaves the first two.
void DeleteBytes(TNetBytes& bytes, int count, int index) {
    const int n = BytesAvailable(bytes, count, index);
    if (n <= 0) return;
    bytes.erase(bytes.begin() + index, bytes.begin() + index + n);
}

// Overwrites from the start and never grows the array; a negative count fills all of it.
void FillByteArray(TNetBytes& bytes, int count, uint8_t value) {
    const int n = BytesAvailable(bytes, count, 0);
    if (n > 0) std::memset(bytes.data(), value, n);
}

// A start at or past the end skips the loop and gives -1.
int FindByte(uint8_t value, const TNetBytes& bytes, int start) {
    JOV_ASSERT(start >= 0);
    for (size_t i = start; i < bytes.size(); ++i)
        if (bytes[i] == value) return static_cast<int>(i);
    return -1;
}

// The result is the position within the set, not within the array: a comma looked up in ";," gives
// 1. A negative index throws, whereas an index past the end counts as not found.
int IndexOfByteInSet(const TNetBytes& bytes, int index, std::string_view set) {
    if (index < 0) ENetException::Toss("Invalid AIndex");
    if (static_cast<size_t>(index) >= bytes.size()) return -1;
    // The set is compared byte by byte, so a multi-byte UTF-8 character in it matches through its
    // single bytes.
    const auto pos = set.find(static_cast<char>(bytes[index]));
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

bool IsByteInSet(const TNetBytes& bytes, int index, std::string_view set) {
    return IndexOfByteInSet(bytes, index, set) >= 0;
}

// The size is tested first, so a null pointer is accepted together with a size of zero or less.
TNetBytes MemoryToBytes(const void* memory, int size) {
    if (size <= 0) return {};
    JOV_ASSERT(memory != nullptr);
    const auto* p = static_cast<const uint8_t*>(memory);
    return TNetBytes(p, p + size);
}

TNetBytes MemoryRangeToBytes(const TNetBytes& bytes, int size, int index) {
    const int n = BytesAvailable(bytes, size, index);
    if (n <= 0) return {};
    return TNetBytes(bytes.begin() + index, bytes.begin() + index + n);
}

// Copies from the start of the array without clipping; the buffer must have room for size bytes.
void BytesToMemory(const TNetBytes& bytes, void* buffer, int size) {
    JOV_ASSERT(HoldsRange(bytes, 0, size));
    if (size > 0) std::memcpy(buffer, bytes.data(), size);
}

// The array length equals the width of the type, here 2. Callers that need a fixed byte order
// convert the value beforehand, for instance with ToLittleEndian16.
TNetBytes Int16ToBytes(int16_t value) {
    return ValueToBytes(value);
}
TNetBytes UInt16ToBytes(uint16_t value) {
    return ValueToBytes(value);
}
TNetBytes Int32ToBytes(int32_t value) {
    return ValueToBytes(value);
}
TNetBytes UInt32ToBytes(uint32_t value) {
    return ValueToBytes(value);
}
TNetBytes Int64ToBytes(int64_t value) {
    return ValueToBytes(value);
}
TNetBytes UInt64ToBytes(uint64_t value) {
    return ValueToBytes(value);
}
// With a std::vector the braces matter: parentheses would make an array of that many zero bytes.
TNetBytes ByteToBytes(uint8_t value) {
    return TNetBytes{value};
}

// Overwrites two bytes in place, so index + 2 must not exceed the array size.
void WordToBytesAt(uint16_t value, TNetBytes& bytes, int index) {
    StoreAt(value, bytes, index);
}
void LongToBytesAt(uint32_t value, TNetBytes& bytes, int index) {
    StoreAt(value, bytes, index);
}
void Int64ToBytesAt(int64_t value, TNetBytes& bytes, int index) {
    StoreAt(value, bytes, index);
}
// Copies the structure's memory unchanged; no byte order is converted inside the address.
void IPv6ToBytesAt(const TIPv6Address& value, TNetBytes& bytes, int index) {
    StoreAt(value, bytes, index);
}

uint16_t UInt16AtIndex(const TNetBytes& bytes, int index) {
    return LoadAt<uint16_t>(bytes, index);
}
int16_t Int16AtIndex(const TNetBytes& bytes, int index) {
    return LoadAt<int16_t>(bytes, index);
}
int32_t Int32AtIndex(const TNetBytes& bytes, int index) {
    return LoadAt<int32_t>(bytes, index);
}
uint32_t UInt32AtIndex(const TNetBytes& bytes, int index) {
    return LoadAt<uint32_t>(bytes, index);
}
int64_t Int64AtIndex(const TNetBytes& bytes, int index) {
    return LoadAt<int64_t>(bytes, index);
}
uint64_t UInt64AtIndex(const TNetBytes& bytes, int index) {
    return LoadAt<uint64_t>(bytes, index);
}
// Undoes IPv6ToBytesAt, provided the same index is used.
TIPv6Address IPv6AtIndex(const TNetBytes& bytes, int index) {
    return LoadAt<TIPv6Address>(bytes, index);
}

// Prints the four bytes in array order, whatever the host order, and without padding: a byte of 7
// prints as 7, not 007.
std::string IPv4TextAtIndex(const TNetBytes& bytes, int index) {
    JOV_ASSERT(HoldsRange(bytes, index, 4));
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        text += std::to_string(bytes[index + i]);
    }
    return text;
}

namespace {

// Works on a copy of the pointer because EncodingOrDefault fills in its argument, and the caller's
// null must stay null.
INetTextEncodingPtr OrDefault(const INetTextEncodingPtr& encoding) {
    INetTextEncodingPtr result = encoding;
    EncodingOrDefault(result);
    return result;
}

// The count of UTF-16 code units clipped to the text from the 1-based index.
int CodeUnitsAvailable(const std::string& text, int count, int index) {
    JOV_ASSERT(index >= 1);
    // The index is 1-based, hence the + 1: in a text of 5 units, index 4 leaves 5 - 4 + 1 = 2.
    const int64_t left = static_cast<int64_t>(UTF16Length(text)) - index + 1;
    if (left <= 0) return 0;
    if (count < 0 || count > left) return static_cast<int>(left);
    return count;
}

} // namespace

// The count is in UTF-16 code units, not in bytes of the UTF-8 text: U+00E9 counts as one, a
// character above U+FFFF as two.
void AddTextBytes(TNetBytes& bytes, const std::string& text, int count, const INetTextEncodingPtr& encoding) {
    const int n = CodeUnitsAvailable(text, count, 1);
    if (n <= 0) return;
    // The string overload of GetBytes throws on a range outside the text, so the clipped n is
    // passed and not the caller's count.
    const TNetBytes encoded = OrDefault(encoding)->GetBytes(text, 1, n);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
}

TNetBytes TextToBytes(const std::string& text, const INetTextEncodingPtr& encoding) {
    if (text.empty()) return {};
    return OrDefault(encoding)->GetBytes(text);
}

TNetBytes TextRangeToBytes(const std::string& text, int count, int index,
                           const INetTextEncodingPtr& encoding) {
    const int n = CodeUnitsAvailable(text, count, index);
    if (n <= 0) return {};
    return OrDefault(encoding)->GetBytes(text, index, n);
}

// The encodings take UTF-8 text, so the character is first written as UTF-8.
TNetBytes CharToBytes(char32_t c, const INetTextEncodingPtr& encoding) {
    std::string text;
    AppendUTF8(text, c);
    return OrDefault(encoding)->GetBytes(text);
}

// Start and length count bytes, so a range may cut through a multi-byte character; the encoding
// then sees only the part inside.
std::string BytesToText(const TNetBytes& bytes, int start, int length, const INetTextEncodingPtr& encoding) {
    const int n = BytesAvailable(bytes, length, start);
    if (n <= 0) return {};
    return OrDefault(encoding)->GetString(bytes, start, n);
}

std::string BytesToText(const TNetBytes& bytes, const INetTextEncodingPtr& encoding) {
    return BytesToText(bytes, 0, -1, encoding);
}

std::string BytesToRawText(const TNetBytes& bytes) {
    return BytesRangeToRawText(bytes);
}

std::string BytesRangeToRawText(const TNetBytes& bytes, int start, int length) {
    const int n = BytesAvailable(bytes, length, start);
    if (n <= 0) return {};
    // Each byte is taken as the Latin-1 character of the same value, so E9 becomes U+00E9, which
    // is the two bytes C3 A9 in the result.
    return Latin1ToUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()) + start, n));
}

std::string ByteToHexText(uint8_t value) {
    return std::string{kHexDigits[value >> 4], kHexDigits[value & 0x0F]};
}

// Two digits per byte and no separators; the range is clipped, and nothing left gives an empty
// text.
std::string BytesToHexText(const TNetBytes& bytes, int count, int index) {
    const int n = BytesAvailable(bytes, count, index);
    std::string text;
    text.reserve(static_cast<size_t>(n > 0 ? n : 0) * 2);
    for (int i = 0; i < n; ++i) {
        const uint8_t b = bytes[index + i];
        text += kHexDigits[b >> 4];
        text += kHexDigits[b & 0x0F];
    }
    return text;
}

// Leaves the value alone on a little-endian host and swaps it on a big-endian one, where 0x1234
// becomes 0x3412. Swapping is its own inverse, so the function also serves values that were read.
uint16_t ToLittleEndian16(uint16_t value) {
    if constexpr (std::endian::native == std::endian::big)
        return static_cast<uint16_t>((value << 8) | (value >> 8));
    return value;
}

uint32_t ToLittleEndian32(uint32_t value) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(value);
    return value;
}

} // namespace jov
