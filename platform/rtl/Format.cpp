/*
 * Renders numbers as text and expands '%' format strings. FormatBuf walks the format, takes
 * arguments in turn and passes floating-point ones to FloatToStrF, which picks a layout function.
 * The layouts share TDecimal: ToDecimal turns the double into decimal digits, RoundAt shortens
 * them and DigitAt reads them back, so rounding works on decimal digits and not on the binary
 * value. Bad formats and missing arguments raise EConvertError, while separators and currency
 * style come from the TFormatSettings passed in.
 */
#include "Format.h"

#include "Exceptions.h"
#include "Unicode.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace jov {

const TFormatSettings& DefaultFormatSettings() {
    static const TFormatSettings settings;
    return settings;
}

namespace {

// A finite value as decimal digits: value = 0.d1d2d3... x 10^exp. No digits means zero.
struct TDecimal {
    // Also set for -0.0 and for values that later round to zero, so the layouts look at `digits`
    // before they write a minus.
    bool negative = false;
    // 123.45 has digits "12345" and exp 3; 0.05 has digits "5" and exp -1.
    int exp = 0;
    std::string digits;
};

void StripTrailingZeros(TDecimal& d) {
    while (!d.digits.empty() && d.digits.back() == '0')
        d.digits.pop_back();
    // Zero gets a single form, no digits and exp 0. For other values exp stays, as dropping
    // trailing zeros of a fraction does not change it: "1200" and "12" with exp 4 are both 1200.
    if (d.digits.empty()) d.exp = 0;
}

// 18 significant digits, like the platform's extended conversion; later rounding is half away from
// zero on these digits.
TDecimal ToDecimal(double v) {
    TDecimal d;
    d.negative = std::signbit(v);
    if (v == 0) return d;
    char buf[64];
    // One digit before the separator and 17 after it make the 18. 1500 prints as 1.5 followed by
    // zeros and e+03.
    std::snprintf(buf, sizeof buf, "%.17e", std::fabs(v));
    // "d.ddddddddddddddddde[+-]xx"
    d.digits += buf[0];
    // The separator is skipped by position, because the C locale may use another character than
    // '.'.
    const char* p = buf + 2;
    while (*p >= '0' && *p <= '9')
        d.digits += *p++;
    // printf counts the exponent from d.ddd, TDecimal from 0.ddd, hence the 1 added: 1500 gets 3 +
    // 1 = 4.
    if (*p == 'e') d.exp = std::atoi(p + 1) + 1;
    StripTrailingZeros(d);
    return d;
}

// Keeps the first `keep` significant digits, rounding half away from zero.
void RoundAt(TDecimal& d, int keep) {
    if (keep >= static_cast<int>(d.digits.size())) return;
    // The rounding position lies more than one place left of the first digit, so the value is
    // below a tenth of the last unit kept: 0.0004 with two decimals has exp -3, keep -1, and
    // becomes zero.
    if (keep < 0) {
        d.digits.clear();
        d.exp = 0;
        return;
    }
    // Read before the resize, which cuts this digit off.
    bool up = d.digits[static_cast<size_t>(keep)] >= '5';
    d.digits.resize(static_cast<size_t>(keep));
    if (up) {
        // The carry runs left through the nines. Digits "9996" with exp 1 and keep 3 become "000",
        // then "100" with exp 2, which is 10.
        int i = keep - 1;
        while (i >= 0 && d.digits[static_cast<size_t>(i)] == '9')
            d.digits[static_cast<size_t>(i--)] = '0';
        if (i >= 0) {
            ++d.digits[static_cast<size_t>(i)];
        } else {
            d.digits.insert(d.digits.begin(), '1');
            // With keep 0 the carry itself is the only digit: 0.006 at two decimals has exp -2 and
            // becomes "1" with exp -1, which is 0.01.
            d.digits.resize(static_cast<size_t>(keep > 0 ? keep : 1));
            ++d.exp;
        }
    }
    StripTrailingZeros(d);
}

// Positions outside the stored digits read as '0', which restores stripped trailing zeros and
// supplies the zeros between the decimal separator and the first digit.
char DigitAt(const TDecimal& d, int i) {
    return (i >= 0 && i < static_cast<int>(d.digits.size())) ? d.digits[static_cast<size_t>(i)] : '0';
}

// `minDigits` pads the exponent with zeros: e = 5 with 3 digits and `plus` gives "E+005".
void AppendExponent(std::string& out, int e, int minDigits, bool plus) {
    out += 'E';
    if (e < 0)
        out += '-';
    else if (plus)
        out += '+';
    std::string n = std::to_string(e < 0 ? -e : e);
    if (static_cast<int>(n.size()) < minDigits) out.append(static_cast<size_t>(minDigits) - n.size(), '0');
    out += n;
}

std::string SpecialText(double v) {
    if (std::isnan(v)) return "NAN";
    return v < 0 ? "-INF" : "INF";
}

std::string FormatGeneral(double v, int precision, int expDigits, const TFormatSettings& fs) {
    TDecimal d = ToDecimal(v);
    RoundAt(d, precision);
    if (d.digits.empty()) return "0";
    std::string out;
    if (d.negative) out += '-';
    const int n = static_cast<int>(d.digits.size());
    // Scientific form is used when the integer part needs more digits than `precision`, or below
    // 0.0001. 123456 at precision 3 becomes "1.23E5"; 0.0001 has exp -3 and is still written out.
    if (d.exp > precision || d.exp < -3) {
        out += d.digits[0];
        if (n > 1) {
            out += fs.DecimalSeparator;
            out.append(d.digits, 1);
        }
        AppendExponent(out, d.exp - 1, expDigits, false);
        return out;
    }
    if (d.exp <= 0) {
        out += '0';
        out += fs.DecimalSeparator;
        // 0.05 has exp -1, so one zero goes between the separator and the 5.
        out.append(static_cast<size_t>(-d.exp), '0');
        out += d.digits;
        return out;
    }
    for (int i = 0; i < d.exp; ++i)
        out += DigitAt(d, i);
    if (n > d.exp) {
        out += fs.DecimalSeparator;
        out.append(d.digits, static_cast<size_t>(d.exp));
    }
    return out;
}

std::string FormatExponent(double v, int precision, int expDigits, const TFormatSettings& fs) {
    TDecimal d = ToDecimal(v);
    RoundAt(d, precision);
    std::string out;
    if (d.negative && !d.digits.empty()) out += '-';
    out += DigitAt(d, 0);
    // Unlike the general form, all `precision` digits are written: 1500 at precision 3 with three
    // exponent digits gives "1.50E+003".
    if (precision > 1) {
        out += fs.DecimalSeparator;
        for (int i = 1; i < precision; ++i)
            out += DigitAt(d, i);
    }
    // Zero has no first digit to scale by, so its exponent is written as 0 and not as exp - 1.
    AppendExponent(out, d.digits.empty() ? 0 : d.exp - 1, expDigits, true);
    return out;
}

// The unsigned number with `decimals` decimals, thousand separators when asked; sets `negative` when
// the rounded value is not zero and below it.
std::string FixedBody(const TDecimal& src, int decimals, bool thousands, const TFormatSettings& fs,
                      bool& negative) {
    TDecimal d = src;
    // exp digits stand before the separator, so exp + decimals is the number to keep: 1234.567
    // with two decimals keeps 4 + 2 and becomes 1234.57.
    RoundAt(d, d.exp + decimals);
    negative = d.negative && !d.digits.empty();
    std::string intPart;
    // exp is tested after rounding, which may have raised it: 0.999 with two decimals has become
    // "1" with exp 1 and prints as 1.00.
    if (d.exp <= 0)
        intPart = "0";
    else
        for (int i = 0; i < d.exp; ++i)
            intPart += DigitAt(d, i);
    std::string out;
    if (thousands) {
        const size_t len = intPart.size();
        for (size_t i = 0; i < len; ++i) {
            // Groups are counted from the right: with 7 digits the separators go before positions
            // 1 and 4, as in 1,234,567.
            if (i > 0 && (len - i) % 3 == 0) out += fs.ThousandSeparator;
            out += intPart[i];
        }
    } else {
        out = intPart;
    }
    if (decimals > 0) {
        out += fs.DecimalSeparator;
        // The index starts below zero for small values: 0.05 has exp -1, so DigitAt(-1) gives '0'
        // and DigitAt(0) gives '5'.
        for (int i = 0; i < decimals; ++i)
            out += DigitAt(d, d.exp + i);
    }
    return out;
}

// `body` is unsigned; the sign is placed only by the chosen pattern. Format numbers without a case
// of their own use the default pattern, which for negative amounts is parentheses.
std::string CurrencyText(const std::string& body, bool negative, const TFormatSettings& fs) {
    const std::string& c = fs.CurrencyString;
    if (!negative) {
        switch (fs.CurrencyFormat) {
        case 1:
            return body + c;
        case 2:
            return c + " " + body;
        case 3:
            return body + " " + c;
        default:
            return c + body;
        }
    }
    switch (fs.NegCurrFormat) {
    case 1:
        return "-" + c + body;
    case 2:
        return c + "-" + body;
    case 3:
        return c + body + "-";
    case 4:
        return "(" + body + c + ")";
    case 5:
        return "-" + body + c;
    case 6:
        return body + "-" + c;
    case 7:
        return body + c + "-";
    case 8:
        return "-" + body + " " + c;
    case 9:
        return "-" + c + " " + body;
    case 10:
        return body + " " + c + "-";
    case 11:
        return c + " " + body + "-";
    case 12:
        return c + " -" + body;
    case 13:
        return body + "- " + c;
    case 14:
        return "(" + c + " " + body + ")";
    case 15:
        return "(" + body + " " + c + ")";
    default:
        return "(" + c + body + ")";
    }
}

// `text` must contain "%s". The format is inserted as plain text and not scanned again, so its own
// '%' characters do no harm.
[[noreturn]] void RaiseFormat(const char* text, std::string_view format) {
    std::string msg = text;
    auto p = msg.find("%s");
    msg.replace(p, 2, format);
    throw EConvertError(msg);
}

[[noreturn]] void InvalidFormat(std::string_view format) {
    RaiseFormat("Format '%s' invalid or incompatible with argument", format);
}

[[noreturn]] void MissingArgument(std::string_view format) {
    RaiseFormat("No argument for format '%s'", format);
}

std::string Digits(uint64_t v, unsigned base) {
    static const char kDigits[] = "0123456789ABCDEF";
    // A 64-bit value needs at most 20 decimal digits, so 24 places are enough for both bases in
    // use.
    char buf[24];
    int n = 0;
    // The body runs at least once, so zero gives "0". Digits come out lowest first and are
    // reversed below.
    do {
        buf[n++] = kDigits[v % base];
        v /= base;
    } while (v != 0);
    std::string out;
    while (n > 0)
        out += buf[--n];
    return out;
}

void ZeroPad(std::string& digits, int precision) {
    if (precision > static_cast<int>(digits.size()))
        digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
}

// Cuts UTF-8 text to at most `units` UTF-16 code units, never inside a character.
std::string_view CutToUnits(std::string_view s, size_t units) {
    size_t pos = 0, count = 0;
    while (pos < s.size()) {
        size_t next = pos;
        char32_t cp = NextCodePoint(s, next);
        size_t w = cp >= 0x10000 ? 2 : 1;
        // A character needing two units when one is left is dropped whole, so the result may fall
        // one unit short of the limit.
        if (count + w > units) break;
        count += w;
        pos = next;
    }
    return s.substr(0, pos);
}

} // namespace

std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits,
                        const TFormatSettings& fs) {
    // Must come first, because ToDecimal expects digits from printf and not the text of an
    // infinity or NaN.
    if (!std::isfinite(value)) return SpecialText(value);
    if (precision < 1) precision = 1;
    // ToDecimal delivers no more than 18 digits.
    if (precision > 18) precision = 18;
    switch (format) {
    case ffGeneral:
        // In the general and exponent forms `digits` is the minimum length of the exponent; in the
        // fixed forms below it is the number of decimals.
        return FormatGeneral(value, precision, digits < 0 ? 0 : (digits > 4 ? 4 : digits), fs);
    case ffExponent:
        return FormatExponent(value, precision, digits < 0 ? 0 : (digits > 4 ? 4 : digits), fs);
    case ffFixed:
    case ffNumber:
    case ffCurrency: {
        if (digits < 0) digits = 0;
        if (digits > 18) digits = 18;
        TDecimal d = ToDecimal(value);
        // An integer part longer than `precision` cannot be shown in full, so the general form
        // takes over, without currency text or thousand separators: 1e18 has exp 19 and gives
        // "1E18" at precision 18.
        if (d.exp > precision) return FormatGeneral(value, precision, 0, fs);
        bool negative = false;
        std::string body = FixedBody(d, digits, format != ffFixed, fs, negative);
        if (format == ffCurrency) return CurrencyText(body, negative, fs);
        return negative ? "-" + body : body;
    }
    }
    return {};
}

// A specifier reads %[index:][-][width][.precision]type, with the type letter in either case.
std::string FormatBuf(const TFormatSettings& fs, std::string_view format, const TVarRec* args, size_t count) {
    std::string out;
    size_t argIndex = 0;
    size_t i = 0;
    const size_t n = format.size();

    auto nextArg = [&]() -> const TVarRec& {
        // An index beyond the arguments is noticed only here, when a value is fetched.
        if (argIndex >= count) MissingArgument(format);
        return args[argIndex++];
    };
    // A number of the specifier or '*'; -1 when neither is there.
    auto readNumber = [&]() -> long long {
        if (i < n && format[i] == '*') {
            ++i;
            // '*' uses up an argument ahead of the value itself: "%*d" with 6 and 42 prints 42 in
            // a width of 6.
            const TVarRec& a = nextArg();
            if (a.Kind() == TVarRec::vtInt64) return a.AsInt64() < 0 ? 0 : a.AsInt64();
            if (a.Kind() == TVarRec::vtUInt64) {
                if (a.AsUInt64() > INT_MAX) InvalidFormat(format);
                return static_cast<long long>(a.AsUInt64());
            }
            InvalidFormat(format);
        }
        if (i >= n || format[i] < '0' || format[i] > '9') return -1;
        long long v = 0;
        while (i < n && format[i] >= '0' && format[i] <= '9') {
            v = v * 10 + (format[i] - '0');
            // Testing after every digit keeps `v` small enough that the next multiplication cannot
            // overflow.
            if (v > INT_MAX) InvalidFormat(format);
            ++i;
        }
        return v;
    };

    while (i < n) {
        size_t pct = format.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, pct - i));
        i = pct + 1;
        if (i >= n) InvalidFormat(format);
        if (format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // [index:]
        long long num = readNumber();
        // Only the ':' tells whether the number just read was an index or a width. In "%2:5d" it
        // was an index, and the -1 makes the width be read afresh. Later specifiers carry on from
        // the new position, so "%1:s %s" takes arguments 1 and 2.
        if (i < n && format[i] == ':') {
            if (num < 0) num = 0;
            argIndex = static_cast<size_t>(num);
            ++i;
            num = -1;
        }
        bool left = false;
        // A '-' after a width is not accepted as a flag; it is then taken as the type letter and
        // raises an error.
        if (num < 0 && i < n && format[i] == '-') {
            left = true;
            ++i;
        }
        long long width = num >= 0 ? num : readNumber();
        long long prec = -1;
        if (i < n && format[i] == '.') {
            ++i;
            prec = readNumber();
            // A lone '.' means precision 0, so "%.f" prints no decimals.
            if (prec < 0) prec = 0;
        }
        if (i >= n) InvalidFormat(format);
        char type = format[i++];
        if (type >= 'A' && type <= 'Z') type = static_cast<char>(type + 32);

        std::string text;
        switch (type) {
        case 'd':
        case 'u':
        case 'x': {
            const TVarRec& a = nextArg();
            bool negative = false;
            uint64_t mag;
            if (a.Kind() == TVarRec::vtInt64) {
                int64_t v = a.AsInt64();
                // Only 'd' shows a sign. -1 under 'x' gives FFFFFFFF for a narrow argument and
                // sixteen Fs for a 64-bit one.
                if (type == 'd') {
                    negative = v < 0;
                    // Subtracting as unsigned gives the right magnitude even for the lowest
                    // int64_t, whose signed negation would overflow.
                    mag = negative ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                } else {
                    // Two's complement of the argument's own width.
                    mag = a.IsNarrow() ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v);
                }
            } else if (a.Kind() == TVarRec::vtUInt64) {
                mag = a.AsUInt64();
            } else {
                InvalidFormat(format);
            }
            text = Digits(mag, type == 'x' ? 16 : 10);
            if (prec >= 0) ZeroPad(text, static_cast<int>(prec));
            // Added after the zero padding, so the precision counts digits only: "%.4d" of -7
            // gives "-0007".
            if (negative) text.insert(0, 1, '-');
            break;
        }
        case 'e':
        case 'f':
        case 'g':
        case 'n':
        case 'm': {
            const TVarRec& a = nextArg();
            // Integers are not converted, so an integer argument for "%f" raises an error.
            if (a.Kind() != TVarRec::vtExtended) InvalidFormat(format);
            const double v = a.AsFloat();
            const int p = static_cast<int>(prec);
            switch (type) {
            case 'e':
                text = FloatToStrF(v, ffExponent, prec < 0 ? 15 : p, 3, fs);
                break;
            case 'g':
                text = FloatToStrF(v, ffGeneral, prec < 0 ? 15 : p, 3, fs);
                break;
            case 'f':
                // For the fixed layouts the precision of the specifier becomes the number of
                // decimals, while the significant digits stay at 18.
                text = FloatToStrF(v, ffFixed, 18, prec < 0 ? 2 : p, fs);
                break;
            case 'n':
                text = FloatToStrF(v, ffNumber, 18, prec < 0 ? 2 : p, fs);
                break;
            default:
                text = FloatToStrF(v, ffCurrency, 18, prec < 0 ? fs.CurrencyDecimals : p, fs);
                break;
            }
            break;
        }
        case 'p': {
            const TVarRec& a = nextArg();
            if (a.Kind() != TVarRec::vtPointer) InvalidFormat(format);
            text = Digits(reinterpret_cast<uintptr_t>(a.AsPointer()), 16);
            ZeroPad(text, static_cast<int>(sizeof(void*) * 2));
            break;
        }
        case 's': {
            const TVarRec& a = nextArg();
            if (a.Kind() != TVarRec::vtString) InvalidFormat(format);
            std::string_view s = a.AsString();
            if (prec >= 0) s = CutToUnits(s, static_cast<size_t>(prec));
            text.assign(s);
            break;
        }
        default:
            InvalidFormat(format);
        }
        if (width > 0) {
            // Width counts UTF-16 units, as the precision of 's' does, so U+00E9 fills one place
            // despite its two bytes. Longer text is never cut to the width.
            const size_t len = UTF16Length(text);
            if (static_cast<size_t>(width) > len) {
                const size_t pad = static_cast<size_t>(width) - len;
                if (left)
                    text.append(pad, ' ');
                else
                    text.insert(0, pad, ' ');
            }
        }
        out += text;
    }
    return out;
}

} // namespace jov
