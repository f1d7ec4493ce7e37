// Text helpers of the runtime layer over UTF-8 strings. Case folding covers ASCII and the Latin-1
// letters and never depends on the process locale. Character positions are 1-based where the original
// functions are (Pos), otherwise 0-based byte offsets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jov {

// Removes every character <= 0x20 from both ends (or one end).
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
// Trim without a copy: a view of the same text.
std::string_view TrimView(std::string_view s);
// Space and tab (a header value's optional white space) off both ends, without a copy.
std::string_view TrimSpaceTab(std::string_view s);
// Whether the text holds a CR, LF or NUL (any of which would end a header line early).
bool HasLineBreak(std::string_view s);

// ASCII-only case mapping (other bytes untouched).
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
// ASCII and Latin-1 letters (U+00C0..U+00FE, UTF-8 encoded) folded; everything else untouched.
std::string AnsiUpperCase(std::string_view s);
std::string AnsiLowerCase(std::string_view s);

// Ordinal compares (<0, 0, >0).
int CompareStr(std::string_view a, std::string_view b);
// Compares ignoring ASCII case only.
int CompareText(std::string_view a, std::string_view b);
// Compares ignoring ASCII and Latin-1 case (code point order after folding).
int AnsiCompareText(std::string_view a, std::string_view b);
int AnsiCompareStr(std::string_view a, std::string_view b);
// Equal ignoring ASCII and Latin-1 case.
bool SameText(std::string_view a, std::string_view b);
bool AnsiSameText(std::string_view a, std::string_view b);
bool SameStr(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view s);
bool EndsText(std::string_view suffix, std::string_view s);
bool StartsStr(std::string_view prefix, std::string_view s);
bool EndsStr(std::string_view suffix, std::string_view s);

// 1-based position of `sub` in `s` at or after `offset` (1-based); 0 when absent or `sub` is empty.
size_t Pos(std::string_view sub, std::string_view s, size_t offset = 1);

enum TReplaceFlag : unsigned { rfReplaceAll = 1, rfIgnoreCase = 2 };
std::string StringReplace(std::string_view s, std::string_view oldPattern, std::string_view newPattern,
                          unsigned flags);

// Integer texts as the platform reads them: optional leading blanks, an optional sign, then decimal
// digits, or hexadecimal after "$", "x", "X", "0x" or "0X". Anything else (trailing blanks included)
// is not a number. StrToInt raises EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(std::string_view s);
int32_t StrToIntDef(std::string_view s, int32_t def);
bool TryStrToInt(std::string_view s, int32_t& value);
int64_t StrToInt64(std::string_view s);
int64_t StrToInt64Def(std::string_view s, int64_t def);
bool TryStrToInt64(std::string_view s, int64_t& value);
uint64_t StrToUInt64(std::string_view s);
bool TryStrToUInt64(std::string_view s, uint64_t& value);

// Boolean texts: "0"/"-1"/any other integer, or "True"/"False" ignoring case. StrToBool raises
// EConvertError "'%s' is not a valid boolean value".
bool StrToBool(std::string_view s);
bool StrToBoolDef(std::string_view s, bool def);
bool TryStrToBool(std::string_view s, bool& value);
// "True" / "False" (or "-1" / "0" when useBoolStrs is false).
std::string BoolToStr(bool b, bool useBoolStrs = false);

// Floating-point texts with '.' as the decimal separator (no locale): blanks around the number, an
// optional sign, digits with an optional fraction, an optional exponent. StrToFloat raises EConvertError
// "'%s' is not a valid floating point value".
double StrToFloat(std::string_view s);
double StrToFloatDef(std::string_view s, double def);
bool TryStrToFloat(std::string_view s, double& value);
// The shortest text of up to 15 significant digits, as the platform's general format writes it.
std::string FloatToStr(double v);

std::string IntToStr(int64_t v);
std::string UIntToStr(uint64_t v);
// Upper-case hexadecimal, at least `digits` digits (zero-filled). Negative values print their
// two's-complement of the value's own width (use the unsigned overload for 64 bits).
std::string IntToHex(int32_t v, int digits = 8);
std::string IntToHex(int64_t v, int digits = 16);
std::string IntToHex(uint64_t v, int digits);
// Without it a uint32_t argument would be ambiguous between the overloads above.
std::string IntToHex(uint32_t v, int digits = 8);

std::string StringOfChar(char c, size_t count);
// Quotes `s` with `quote`, doubling the quote characters inside it.
std::string QuotedStr(std::string_view s, char quote = '\'');
// Reverses QuotedStr: when `s` starts with `quote`, the text up to the closing quote with doubled
// quotes undoubled; otherwise `s` unchanged.
std::string DequotedStr(std::string_view s, char quote = '\'');

} // namespace jov
