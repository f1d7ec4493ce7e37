// Byte helpers of the frame and HPACK code: big-endian fields and octet lengths of texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jov {

// An unsigned big-endian number of 1 to 4 octets at aPos; any other width, or a field that does not fit
// in the array, yields 0.
uint32_t ReadHTTP2UInt(const std::vector<uint8_t>& aBytes, size_t aPos, int aWidth);
uint32_t ReadHTTP2UInt(const uint8_t* aBytes, int aWidth);

// Writes aValue big-endian into the aWidth octets at aPos (the array grows to hold them). A value wider
// than the field is masked to it, so it never spills into the next field; a negative value writes zeros.
void WriteHTTP2UInt(std::vector<uint8_t>& aBytes, size_t aPos, int aWidth, int64_t aValue);
void WriteHTTP2UInt(uint8_t* aBytes, int aWidth, uint64_t aValue);

// The text in the platform's 8-bit code page (Windows-1252), and its length there.
std::vector<uint8_t> HTTP2TextToBytes8Bit(const std::string& aText);
size_t HTTP2TextLength8Bit(const std::string& aText);
// One octet per character of the text as it is carried: HPACK sizes count names and values this way.
inline size_t HTTP2TextLengthASCII(const std::string& aText) {
    return aText.size();
}

} // namespace jov
