// Conversions between the library's UTF-8 strings, UTF-16 code units and Windows-1252 (the "ANSI" code page).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jov {

using TUTF16String = std::u16string;

constexpr char32_t kReplacementChar = 0xFFFD;

// UTF-16 surrogate code units: a high one followed by a low one makes a pair.
constexpr bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}
constexpr bool IsSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Decodes one code point at `pos` and advances it. Invalid or truncated sequences, overlong forms and
// encoded surrogates yield U+FFFD and consume one byte.
char32_t NextCodePoint(std::string_view utf8, size_t& pos);
void AppendUTF8(std::string& out, char32_t cp);

// UTF-8 <-> UTF-16. Invalid UTF-8 becomes U+FFFD; an unpaired surrogate in UTF-16 becomes U+FFFD.
TUTF16String UTF8ToUTF16(std::string_view utf8);
std::string UTF16ToUTF8(std::u16string_view utf16);
std::string UTF16ToUTF8(const char16_t* data, size_t count);

// Number of UTF-16 code units the text takes (the length the original string type reports).
size_t UTF16Length(std::string_view utf8);

// Windows-1252: the code point of a byte (undefined bytes 0x81, 0x8D, 0x8F, 0x90, 0x9D map to the same
// control code, as Windows does), and the byte of a code point (-1 when the code page has none).
char32_t Win1252ToCodePoint(uint8_t b);
int CodePointToWin1252(char32_t cp);
std::string Win1252ToUTF8(std::string_view bytes);
// Unmappable characters become '?'.
std::string UTF8ToWin1252(std::string_view utf8);

// Latin-1 bytes (each byte is the code point of the same value) and back; code points above 0xFF become '?'.
std::string Latin1ToUTF8(std::string_view bytes);
std::string UTF8ToLatin1(std::string_view utf8);

} // namespace jov
