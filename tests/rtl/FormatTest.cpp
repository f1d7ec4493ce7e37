/*
 * Pins down the text that Format and FloatToStrF produce, specifier by specifier. A specifier is
 * read as an optional index with a colon, a minus sign for left alignment, a width, a precision
 * and a type letter, and it then takes the next argument. Number output depends on a
 * TFormatSettings, either passed in first or the fixed default. Bad formats and arguments of the
 * wrong type raise EConvertError with the whole format in the message, which the error test reads
 * back.
 */
#include <gtest/gtest.h>

#include "Exceptions.h"
#include "Format.h"

#include <cstdint>
#include <limits>

using namespace jov;

// Precision is a minimum number of digits, filled with zeros and not counting the sign, so -42
// with .4 gives "-0042". Width is then filled with blanks around that result: "%6.3d" turns 7 into
// "007" and then into six characters. Neither one cuts digits off.
TEST(Format, Integers) {
    EXPECT_EQ(Format("%d", 42), "42");
    EXPECT_EQ(Format("%d", -42), "-42");
    EXPECT_EQ(Format("%5d|", 42), "   42|");
    EXPECT_EQ(Format("%-5d|", 42), "42   |");
    EXPECT_EQ(Format("%.4d", 42), "0042");
    EXPECT_EQ(Format("%.4d", -42), "-0042");
    EXPECT_EQ(Format("%6.3d|", 7), "   007|");
    EXPECT_EQ(Format("%.0d", 0), "0");
    EXPECT_EQ(Format("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(Format("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(Format("%D", 3), "3");
    EXPECT_EQ(Format("%u", 42u), "42");
    EXPECT_EQ(Format("%u", -1), "4294967295"); // a 32-bit argument shows its own width
    EXPECT_EQ(Format("%u", int64_t{-1}), "18446744073709551615");
    EXPECT_EQ(Format("%x", 255), "FF");
    EXPECT_EQ(Format("%.4x", 255), "00FF");
    // A negative number is shown as the bits of its own type, so a 32-bit -1 has eight digits and
    // a 64-bit -2 has sixteen.
    EXPECT_EQ(Format("%x", -1), "FFFFFFFF");
    EXPECT_EQ(Format("%x", int64_t{-2}), "FFFFFFFFFFFFFFFE");
    EXPECT_EQ(Format("%X", uint8_t{10}), "A");
    EXPECT_EQ(Format("%.2x", uint16_t{0xABCD}), "ABCD");
    enum class Color : int { Red = 2 };
    EXPECT_EQ(Format("%d", Color::Red), "2");
}

// For %f and %n the precision counts decimals, two by default, but for %e and %g it counts
// significant digits: "%.3e" gives 1.23 and not 1.235. "%.3g" switches to an exponent for 1234567
// because seven integer digits do not fit in three. A value that rounds to zero loses its minus
// sign, as -0.001 does.
TEST(Format, Floats) {
    struct Case {
        const char* fmt;
        // The field is a double, so whole numbers in the table such as 0 and 12 reach Format as
        // doubles. An int passed straight to %f is an error.
        double v;
        const char* text;
    } cases[] = {
        {"%f", 1.5, "1.50"},
        {"%.3f", 3.14159, "3.142"},
        {"%.0f", 2.5, "3"}, // half away from zero
        {"%.2f", 0.125, "0.13"},
        {"%.2f", -0.001, "0.00"},
        {"%.1f", -0.25, "-0.3"},
        {"%8.2f|", 3.14159, "    3.14|"},
        {"%-8.2f|", -3.14159, "-3.14   |"},
        {"%f", 0, "0.00"},
        {"%.2f", 999.999, "1000.00"},
        {"%e", 1234.5, "1.23450000000000E+003"},
        {"%.3e", 1234.5, "1.23E+003"},
        {"%.3e", -0.00012345, "-1.23E-004"},
        {"%e", 0, "0.00000000000000E+000"},
        {"%g", 0.5, "0.5"},
        {"%g", 1234567, "1234567"},
        {"%.3g", 1234567, "1.23E006"},
        {"%g", 0.00001, "1E-005"},
        {"%n", 1234567.891, "1,234,567.89"},
        {"%.0n", 999.5, "1,000"},
        {"%.1n", -1234.56, "-1,234.6"},
        {"%n", 12, "12.00"},
        {"%m", 1234.5, "$1,234.50"},
        {"%m", -1234.5, "($1,234.50)"},
        {"%.0m", 7, "$7"},
        {"%f", std::numeric_limits<double>::infinity(), "INF"},
        {"%e", -std::numeric_limits<double>::infinity(), "-INF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Format(c.fmt, c.v), c.text) << c.fmt << " " << c.v;
    EXPECT_EQ(Format("%f", 1.5f), "1.50");
}

TEST(Format, CurrencyAndSeparatorsFollowTheSettings) {
    TFormatSettings fs;
    fs.DecimalSeparator = ',';
    fs.ThousandSeparator = '.';
    fs.CurrencyString = "\xE2\x82\xAC"; // euro sign
    // These two numbers choose a layout for each sign: 3 puts the amount first, then a blank and
    // the symbol, and 8 does the same with a minus sign in front. With the default settings a
    // negative amount is put in brackets instead.
    fs.CurrencyFormat = 3;
    fs.NegCurrFormat = 8;
    EXPECT_EQ(Format(fs, "%n", 1234567.5), "1.234.567,50");
    EXPECT_EQ(Format(fs, "%m", 1234.5), "1.234,50 \xE2\x82\xAC");
    EXPECT_EQ(Format(fs, "%m", -1234.5), "-1.234,50 \xE2\x82\xAC");
    // Width counts characters, not bytes.
    EXPECT_EQ(Format(fs, "%10m|", 1.0), "    1,00 \xE2\x82\xAC|");
    // The default settings are the fixed English ones.
    const TFormatSettings& d = DefaultFormatSettings();
    EXPECT_EQ(d.DecimalSeparator, '.');
    EXPECT_EQ(d.ThousandSeparator, ',');
    EXPECT_EQ(d.ShortDateFormat, "M/d/yyyy");
    // The name arrays start at 0, so December is at 11 and Sunday at 0.
    EXPECT_EQ(d.LongMonthNames[11], "December");
    EXPECT_EQ(d.ShortDayNames[0], "Sun");
}

TEST(Format, Strings) {
    const std::string s = "hello";
    EXPECT_EQ(Format("%s", s), "hello");
    EXPECT_EQ(Format("[%8s]", "abc"), "[     abc]");
    EXPECT_EQ(Format("[%-8s]", "abc"), "[abc     ]");
    // For strings the precision is a maximum and cuts, the opposite of its role for integers. When
    // both are given, the cut comes first and the padding after it.
    EXPECT_EQ(Format("[%.2s]", "abc"), "[ab]");
    EXPECT_EQ(Format("[%5.2s]", "abc"), "[   ab]");
    EXPECT_EQ(Format("[%2s]", "abcdef"), "[abcdef]"); // width never cuts
    EXPECT_EQ(Format("%s", std::string_view("view")), "view");
    EXPECT_EQ(Format("%s%s", 'x', 'y'), "xy");
    // A null C string prints as empty text and is not an error.
    EXPECT_EQ(Format("%s", static_cast<const char*>(nullptr)), "");
    // Width and precision count UTF-16 code units: é is one, the emoji two.
    const std::string text = "\xC3\xA9t\xC3\xA9"; // été
    EXPECT_EQ(Format("[%5s]", text), "[  \xC3\xA9t\xC3\xA9]");
    EXPECT_EQ(Format("[%.2s]", text), "[\xC3\xA9t]");
    // The literal is split so that the b is not read as another hex digit of \x80.
    const std::string emoji = "a\xF0\x9F\x98\x80"
                              "b";
    EXPECT_EQ(Format("[%5s]", emoji), "[ a\xF0\x9F\x98\x80"
                                      "b]");
    // The letter takes one unit and the emoji two, so exactly three units fit.
    EXPECT_EQ(Format("[%.3s]", emoji), "[a\xF0\x9F\x98\x80]");
    // A cut that would split the pair leaves the whole character out.
    EXPECT_EQ(Format("[%.2s]", emoji), "[a]");
}

TEST(Format, PointersPercentAndLiterals) {
    const void* p = reinterpret_cast<const void*>(uintptr_t{0x1A2B});
    // A pointer is padded with zeros to sixteen hex digits, two for each byte of a 64-bit address.
    EXPECT_EQ(Format("%p", p), "0000000000001A2B");
    EXPECT_EQ(Format("%p", static_cast<const void*>(nullptr)), "0000000000000000");
    EXPECT_EQ(Format("%20p|", p), "    0000000000001A2B|");
    EXPECT_EQ(Format("100%%"), "100%");
    EXPECT_EQ(Format("%d%%", 5), "5%");
    EXPECT_EQ(Format("no specifiers"), "no specifiers");
    EXPECT_EQ(Format(""), "");
    // Surplus arguments are ignored.
    EXPECT_EQ(Format("%d", 1, 2, 3), "1");
}

// A star takes its number from the argument list just before the value, so "%*.*f" uses three
// arguments: width 7, precision 1, then 2.25, which rounds to 2.3. An index moves the reading
// position: "%1:s %s %0:s %s" takes b, goes on to c, jumps back to a and goes on to b.
TEST(Format, StarIndexAndOrder) {
    EXPECT_EQ(Format("[%*d]", 5, 42), "[   42]");
    EXPECT_EQ(Format("[%-*d]", 5, 42), "[42   ]");
    EXPECT_EQ(Format("[%.*f]", 3, 2.0), "[2.000]");
    EXPECT_EQ(Format("[%*.*f]", 7, 1, 2.25), "[    2.3]");
    EXPECT_EQ(Format("[%*s]", -3, "x"), "[x]"); // a negative width is no width
    EXPECT_EQ(Format("%1:s %0:s", "a", "b"), "b a");
    EXPECT_EQ(Format("%0:s-%0:s", "a"), "a-a");
    // After an index the next specifiers go on from it.
    EXPECT_EQ(Format("%1:s %s %0:s %s", "a", "b", "c"), "b c a b");
    EXPECT_EQ(Format("%2:-4d|", 1, 2, 3), "3   |");
    EXPECT_EQ(Format("%s=%d (%.1f)", "n", 3, 0.25), "n=3 (0.3)");
}

TEST(Format, ErrorsNameTheFormat) {
    // Runs one call and returns its error text. The fixed text for a call that does not raise can
    // match neither expected message, so a missing error fails the comparison.
    auto message = [](auto&& fn) -> std::string {
        try {
            fn();
        } catch (const EConvertError& e) {
            return e.Message();
        }
        return "no exception";
    };
    auto invalidFor = [&](const std::string& fmt) {
        return "Format '" + fmt + "' invalid or incompatible with argument";
    };
    auto missingFor = [&](const std::string& fmt) { return "No argument for format '" + fmt + "'"; };

    EXPECT_EQ(message([] { Format("x=%d", "text"); }), invalidFor("x=%d"));
    // A bool is refused by %d and by %s alike, although C++ would convert it to an integer.
    EXPECT_EQ(message([] { Format("%d", true); }), invalidFor("%d"));
    EXPECT_EQ(message([] { Format("%s", true); }), invalidFor("%s"));
    EXPECT_EQ(message([] { Format("%s", 5); }), invalidFor("%s"));
    EXPECT_EQ(message([] { Format("%f", 5); }), invalidFor("%f"));
    EXPECT_EQ(message([] { Format("%x", 1.5); }), invalidFor("%x"));
    EXPECT_EQ(message([] { Format("%p", 5); }), invalidFor("%p"));
    EXPECT_EQ(message([] { Format("%*d", "w", 5); }), invalidFor("%*d"));
    EXPECT_EQ(message([] { Format("%k", 5); }), invalidFor("%k"));
    EXPECT_EQ(message([] { Format("50%"); }), invalidFor("50%"));
    EXPECT_EQ(message([] { Format("%5", 1); }), invalidFor("%5"));
    // The width has eleven digits and does not fit in a 32-bit int; it must be refused, not
    // wrapped round.
    EXPECT_EQ(message([] { Format("%99999999999d", 1); }), invalidFor("%99999999999d"));
    EXPECT_EQ(message([] { Format("a %d b %d", 1); }), missingFor("a %d b %d"));
    EXPECT_EQ(message([] { Format("%s"); }), missingFor("%s"));
    EXPECT_EQ(message([] { Format("%3:d", 1, 2); }), missingFor("%3:d"));
    // The star uses up the only argument, so none is left for the number itself.
    EXPECT_EQ(message([] { Format("%*d", 5); }), missingFor("%*d"));
}

// The two numbers after the format are the precision in significant digits and the digits value,
// whose meaning depends on the format. For ffFixed, ffNumber and ffCurrency it is the count of
// decimals; for ffExponent it is the least number of exponent digits, so 2 gives "E+03". Rounding
// may carry into a new digit: 99.95 with one decimal becomes 100.0.
TEST(Format, FloatToStrF) {
    EXPECT_EQ(FloatToStrF(1234.5678, ffFixed, 15, 2), "1234.57");
    EXPECT_EQ(FloatToStrF(1234.5678, ffNumber, 15, 1), "1,234.6");
    EXPECT_EQ(FloatToStrF(1234.5678, ffExponent, 4, 2), "1.235E+03");
    EXPECT_EQ(FloatToStrF(1234.5678, ffGeneral, 6, 0), "1234.57");
    EXPECT_EQ(FloatToStrF(1234.5678, ffGeneral, 3, 0), "1.23E3");
    EXPECT_EQ(FloatToStrF(99.95, ffCurrency, 15, 1), "$100.0");
    EXPECT_EQ(FloatToStrF(123456.0, ffNumber, 15, 0), "123,456");
    EXPECT_EQ(FloatToStrF(-5e-7, ffGeneral, 15, 0), "-5E-7");
}
