// Helper routines of the component library: freeing, SHA-2 that always answers, Unix time and GUID text,
// Base64 of strings, JSON string escaping, UTF-8 conversions, ticks and thread naming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "DateTime.h"
#include "Encoding.h"
#include "Objects.h"
#include "Streams.h"
#include "jovNetGlobal.h"

namespace jov {

// The library's string stream. Made from a text alone it holds the text in the ANSI code page; pass
// TEncoding::UTF8() to hold UTF-8.
class TjovStringStream : public TStringStream {
public:
    using TStringStream::TStringStream;
};

// FreeObjectAndNil (clear the variable, then free) is the socket layer's, from jovNetGlobal.h.

// SHA-2 digests (32, 48, 64 bytes). The socket layer's hash classes (the crypto binding's hooks) are
// asked first; when they are not available or fail, the library's own implementation answers, so these
// never fail.
TNetBytes HashSHA256(const TNetBytes& AValue);
TNetBytes HashSHA384(const TNetBytes& AValue);
TNetBytes HashSHA512(const TNetBytes& AValue);

// The library's own SHA-2, independent of OpenSSL.
TNetBytes OwnSHA256(const uint8_t* AData, size_t ACount);
TNetBytes OwnSHA384(const uint8_t* AData, size_t ACount);
TNetBytes OwnSHA512(const uint8_t* AData, size_t ACount);

// Whole seconds since 1970-01-01 00:00:00 UTC as decimal text; local input is converted to UTC first.
std::string DateTimeToUnixText(bool AInputIsUTC, TDateTime AValue);
// Every occurrence of AOld replaced by ANew, case-sensitive; an empty AOld changes nothing.
std::string ReplaceAllStr(std::string_view S, std::string_view AOld, std::string_view ANew);
// A new random GUID as 32 upper-case hexadecimal digits.
std::string NewGuidText();

uint64_t TickCount64();
// Milliseconds from AOld to ANew on the 32-bit tick counter, through its wrap.
uint64_t TicksBetween(uint32_t AOld, uint32_t ANew);

// Base64 (standard alphabet, "=" padding, no line breaks) of the text's UTF-8 or ANSI bytes.
std::string EncodeBase64(std::string_view AText, bool AUTF8);
// Each decoded byte becomes the character of the same code.
std::string DecodeBase64(std::string_view AText);

// Backslash escapes for JSON: \b \t \n \f \r \" \/ \\, and \uXXXX (UTF-16 units) for anything else
// below 32 or above ALastPlain (126 here; the JSON document keeps 127 as it is).
std::string EscapeJSONString(std::string_view AText, char16_t ALastPlain = 126);

void SetCurrentThreadName(const std::string& AName);

// Malformed input decodes to U+FFFD.
std::string UTF8BytesToString(const TNetBytes& AValue);
TNetBytes StringToUTF8Bytes(std::string_view AValue);

// Copies ACount bytes only when ACount > 0.
void SafeMove(const void* ASource, void* ADest, int64_t ACount);

} // namespace jov
