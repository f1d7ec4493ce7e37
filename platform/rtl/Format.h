// Format with the platform's format-string semantics: %[index:][-][width][.precision]type with the types
// d u e f g n m p s x (upper or lower case), '*' for width or precision taken from the arguments, "%%" for a
// percent sign. An index "%1:s" is 0-based and the following specifiers go on after it. A malformed
// specifier or a type that does not fit its argument (%d with a string or a Boolean, %f with an integer)
// raises EConvertError "Format '%s' invalid or incompatible with argument"; too few arguments raise
// EConvertError "No argument for format '%s'"; both name the whole format text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace jov {

struct TFormatSettings {
    std::string CurrencyString = "$";
    uint8_t CurrencyFormat = 0;
    uint8_t CurrencyDecimals = 2;
    uint8_t NegCurrFormat = 0;
    char DateSeparator = '/';
    char TimeSeparator = ':';
    char ListSeparator = ',';
    char ThousandSeparator = ',';
    char DecimalSeparator = '.';
    std::string ShortDateFormat = "M/d/yyyy";
    std::string LongDateFormat = "dddd, MMMM dd, yyyy";
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
    std::string ShortTimeFormat = "h:mm AMPM";
    std::string LongTimeFormat = "h:mm:ss AMPM";
    std::string ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string LongMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
    std::string ShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::string LongDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                   "Thursday", "Friday", "Saturday"};
};

// The settings the process formats with. They are the fixed English settings above: the library never
// takes number or date texts from the user's locale.
const TFormatSettings& DefaultFormatSettings();

// One argument of Format.
class TVarRec {
public:
    enum TKind { vtInt64, vtUInt64, vtExtended, vtString, vtPointer, vtBoolean };

    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                               !std::is_same_v<T, char> && std::is_signed_v<T>,
                                           int> = 0>
    TVarRec(T v) : FKind(vtInt64), FInt(v), FNarrow(sizeof(T) <= 4) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                               !std::is_same_v<T, char> && std::is_unsigned_v<T>,
                                           int> = 0>
    TVarRec(T v) : FKind(vtUInt64), FUInt(v), FNarrow(sizeof(T) <= 4) {}
    template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
    TVarRec(T v) : FKind(vtInt64), FInt(static_cast<int64_t>(v)), FNarrow(sizeof(T) <= 4) {}
    TVarRec(bool v) : FKind(vtBoolean), FInt(v ? 1 : 0) {}
    TVarRec(double v) : FKind(vtExtended), FFloat(v) {}
    TVarRec(float v) : FKind(vtExtended), FFloat(v) {}
    TVarRec(long double v) : FKind(vtExtended), FFloat(static_cast<double>(v)) {}
    TVarRec(char c) : FKind(vtString), FChar(c), FStr(&FChar, 1) {}
    TVarRec(const char* s) : FKind(vtString), FStr(s ? std::string_view(s) : std::string_view()) {}
    TVarRec(const std::string& s) : FKind(vtString), FStr(s) {}
    TVarRec(std::string_view s) : FKind(vtString), FStr(s) {}
    TVarRec(const void* p) : FKind(vtPointer), FPtr(p) {}
    TVarRec(const TVarRec& o)
        : FKind(o.FKind), FInt(o.FInt), FNarrow(o.FNarrow), FChar(o.FChar), FStr(o.FStr) {
        if (o.FStr.data() == &o.FChar) FStr = std::string_view(&FChar, 1);
    }
    TVarRec& operator=(const TVarRec&) = delete;

    TKind Kind() const { return FKind; }
    int64_t AsInt64() const { return FInt; }
    uint64_t AsUInt64() const { return FUInt; }
    double AsFloat() const { return FFloat; }
    std::string_view AsString() const { return FStr; }
    const void* AsPointer() const { return FPtr; }
    // The integer came from a type of 32 bits or less: %u and %x show a negative one as 32 bits.
    bool IsNarrow() const { return FNarrow; }

private:
    TKind FKind;
    union {
        int64_t FInt;
        uint64_t FUInt;
        double FFloat;
        const void* FPtr;
    };
    bool FNarrow = false;
    char FChar = 0;
    std::string_view FStr;
};

// Float texts as the platform writes them. ffGeneral: the shortest of fixed or scientific notation with
// `precision` significant digits (scientific when the exponent exceeds the precision or the value is
// below 0.0001), `digits` = minimum exponent digits. ffExponent: "d.ddd" with `precision` digits and
// "E+ddd" with at least `digits` exponent digits. ffFixed, ffNumber (thousand separators) and ffCurrency:
// `digits` decimals; a value with more than `precision` integer digits is written in general format.
enum TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };
std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits,
                        const TFormatSettings& fs = DefaultFormatSettings());

std::string FormatBuf(const TFormatSettings& fs, std::string_view format, const TVarRec* args, size_t count);

template <typename... A> std::string Format(std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return FormatBuf(DefaultFormatSettings(), format, nullptr, 0);
    } else {
        const TVarRec recs[] = {TVarRec(args)...};
        return FormatBuf(DefaultFormatSettings(), format, recs, sizeof...(A));
    }
}

template <typename... A>
std::string Format(const TFormatSettings& fs, std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return FormatBuf(fs, format, nullptr, 0);
    } else {
        const TVarRec recs[] = {TVarRec(args)...};
        return FormatBuf(fs, format, recs, sizeof...(A));
    }
}

} // namespace jov
