/*
 * Reads and writes big-endian integers of a given octet width; the vector overloads handle bounds
 * and growth, then pass to the pointer overloads, which check nothing themselves.
 */
#include "jovHTTP2_Helpers.h"

#include "Encoding.h"

namespace jov {

uint32_t ReadHTTP2UInt(const uint8_t* aBytes, int aWidth) {
    uint32_t result = 0;
    for (int i = 0; i < aWidth; i++)
        result = (result << 8) | aBytes[i];
    return result;
}

uint32_t ReadHTTP2UInt(const std::vector<uint8_t>& aBytes, size_t aPos, int aWidth) {
    // The subtraction comes after the aPos test, so it cannot wrap around.
    if (aWidth < 1 || aWidth > 4 || aPos > aBytes.size() || aBytes.size() - aPos < size_t(aWidth)) return 0;
    return ReadHTTP2UInt(aBytes.data() + aPos, aWidth);
}

void WriteHTTP2UInt(uint8_t* aBytes, int aWidth, uint64_t aValue) {
    // Filled from the last octet back: 0x010203 in width 3 gives 01 02 03.
    for (int i = aWidth - 1; i >= 0; i--) {
        aBytes[i] = uint8_t(aValue);
        aValue >>= 8;
    }
}

void WriteHTTP2UInt(std::vector<uint8_t>& aBytes, size_t aPos, int aWidth, int64_t aValue) {
    if (aWidth <= 0) return;
    if (aBytes.size() < aPos + size_t(aWidth)) aBytes.resize(aPos + size_t(aWidth));
    WriteHTTP2UInt(aBytes.data() + aPos, aWidth, aValue < 0 ? 0 : uint64_t(aValue));
}

std::vector<uint8_t> HTTP2TextToBytes8Bit(const std::string& aText) {
    return TEncoding::ANSI()->GetBytes(aText);
}

size_t HTTP2TextLength8Bit(const std::string& aText) {
    return HTTP2TextToBytes8Bit(aText).size();
}

} // namespace jov
