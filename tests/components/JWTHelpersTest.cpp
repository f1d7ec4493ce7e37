/*
 * Checks the text-level helpers under JWT: algorithm names, conversion between Base64 and its URL
 * form, and the building of segments and signing input. Most expectations are fixed literals, and
 * one test instead generates many texts and compares the direct decoder with the slower route of
 * converting to standard form and using the MIME decoder. That comparison covers failures as well
 * as results, so a change to either route that alters what it accepts shows up here.
 */
#include <gtest/gtest.h>

#include "jovHTTP_JWT_Classes.h"
#include "jovHTTP_JWT_Helpers.h"
#include "jovNetCoderMIME.h"

namespace jov {
namespace {

// Copies the characters octet for octet, so expected values can be written as text.
TNetBytes B(std::string_view s) {
    return TNetBytes(s.begin(), s.end());
}

TEST(JWTAlgorithmNames, RoundTripAndExactMatch) {
    const std::pair<TjovHTTP_JWT_Algorithm, const char*> cases[] = {
        {jwtHS256, "HS256"}, {jwtHS384, "HS384"}, {jwtHS512, "HS512"},
        {jwtRS256, "RS256"}, {jwtRS384, "RS384"}, {jwtRS512, "RS512"},
        {jwtES256, "ES256"}, {jwtES384, "ES384"}, {jwtES512, "ES512"}};
    for (const auto& [alg, name] : cases) {
        EXPECT_EQ(JWTAlgorithmToText(alg), name);
        EXPECT_EQ(TextToJWTAlgorithm(name), alg);
    }
    // Pins the numeric value, so an enumerator inserted earlier that shifts the later ones fails
    // here.
    EXPECT_EQ(static_cast<int>(jwtES512), 9);
    // Matching is exact: another letter case, a trailing space, a bare family prefix or an
    // unlisted name all give jwtNone.
    for (const char* other : {"", "hs256", "HS256 ", "none", "PS256", "HS"})
        EXPECT_EQ(TextToJWTAlgorithm(other), jwtNone);
    // The overload with an output parameter leaves it untouched when the algorithm has no name, so
    // callers keep their earlier text.
    std::string kept = "kept";
    JWTAlgorithmToText(jwtNone, kept);
    EXPECT_EQ(kept, "kept");
}

TEST(JWTBase64, StandardTextBreaksLinesAndURLFormDropsThem) {
    // The fill below multiplies by an odd number modulo 256, so each octet value occurs exactly
    // once.
    TNetBytes sig(256);
    for (size_t i = 0; i < sig.size(); ++i)
        sig[i] = uint8_t(i * 7 + 3);
    const std::string std64 = BytesToBase64Text(sig);
    // Standard text breaks after 76 characters, so the CRLF sits at index 76.
    EXPECT_EQ(std64.substr(76, 2), "\r\n");
    const std::string url = Base64ToBase64URL(std64);
    EXPECT_EQ(url.find_first_of("\r\n=+/"), std::string::npos);
    // Unpadded length, rounded up: 256 octets give (1024 + 2) / 3 = 342 characters, against 344
    // with the two "=".
    EXPECT_EQ(url.size(), (256 * 4 + 2) / 3);
    EXPECT_EQ(Base64TextToBytes(Base64URLToBase64(url)), sig);
    // Both alphabets and missing padding decode alike.
    EXPECT_EQ(Base64TextToBytes(url), sig);
    EXPECT_EQ(Base64TextToBytes(std64), sig);
}

TEST(JWTBase64, ConversionTable) {
    struct Case {
        const char* in;
        const char* url;
    } cases[] = {
        {"", ""},          {"Zg==", "Zg"}, {"Zm8=", "Zm8"}, {"Zm9v", "Zm9v"}, {"+/+/\r\n+A==", "-_-_-A"},
        {"a\rb\nc", "abc"}};
    for (const auto& c : cases)
        EXPECT_EQ(Base64ToBase64URL(c.in), c.url) << c.in;
    // Padding fills the text up to a multiple of four: two characters gain "==", three gain "=",
    // four gain nothing.
    EXPECT_EQ(Base64URLToBase64("Zg"), "Zg==");
    EXPECT_EQ(Base64URLToBase64("Zm8"), "Zm8=");
    EXPECT_EQ(Base64URLToBase64("-_-_"), "+/+/");
    // The sextets 62, 63 and 60 give 18 bits; the first 16 are FB FF and the last two are dropped.
    EXPECT_EQ(Base64TextToBytes("-_8"), (TNetBytes{0xFB, 0xFF}));
    EXPECT_EQ(Base64TextToBytes("+/8="), (TNetBytes{0xFB, 0xFF}));
}

// Texts of every length and fill over both alphabets, with line breaks, non-zero bits after the last
// octet, stray "=" and characters of neither alphabet: the text decodes to what the MIME decoder gives
// for its standard form, or fails the same way.
TEST(JWTBase64, AnyTextDecodesAsTheMIMEDecoderDecodesItsStandardForm) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_";
    const std::string extras[] = {"", "=", "==", "===", "\r\n", "=\r\n=", "*", " ", "=A", ".", "\xC3\xA9"};
    // A fixed seed makes every run test the same texts, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so they are shifted out
        // before the modulo.
        return seed >> 8;
    };
    int compared = 0;
    for (size_t length = 0; length <= 48; ++length)
        for (const std::string& extra : extras)
            for (int round = 0; round < 3; ++round) {
                std::string text;
                for (size_t i = 0; i < length; ++i)
                    text.push_back(alphabet[next() % alphabet.size()]);
                // Only the third round puts the extra inside the text, always ahead of at least
                // one letter. The length check also keeps the modulo from dividing by zero.
                if (!extra.empty() && length > 0 && round == 2)
                    text.insert(next() % length, extra);
                else
                    text += extra;
                // The reference route gets the text without line breaks, because padding is worked
                // out from the length.
                std::string flat;
                for (char c : text)
                    if (c != '\r' && c != '\n') flat += c;
                // Both stay empty when their decoder throws, so the comparison of results also
                // holds for a pair of failures.
                TNetBytes expected, got;
                bool expectedFails = false, gotFails = false;
                try {
                    expected = TNetDecoderMIME::DecodeBytes(Base64URLToBase64(flat));
                } catch (const std::exception&) {
                    expectedFails = true;
                }
                try {
                    got = Base64TextToBytes(text);
                } catch (const std::exception&) {
                    gotFails = true;
                }
                EXPECT_EQ(gotFails, expectedFails) << text;
                EXPECT_EQ(got, expected) << text;
                ++compared;
            }
    // Guards against loops that silently run short: 49 lengths, 11 extras and 3 rounds make 1617
    // texts.
    EXPECT_EQ(compared, 49 * 11 * 3);
    // Bits after the last octet are dropped; "=" may be left out.
    EXPECT_EQ(Base64TextToBytes("QR"), (TNetBytes{0x41}));
    EXPECT_EQ(Base64TextToBytes("QUJDRA"), B("ABCD"));
    EXPECT_EQ(Base64TextToBytes("QUJDRA=="), B("ABCD"));
}

TEST(JWTSegments, URLFormWithoutPaddingAndSigningInput) {
    // The octets 7B 7D split into the sextets 30, 55 and 52, which are "e", "3" and "0"; the
    // padding is left off.
    EXPECT_EQ(EncodeJWTSegment("{}"), "e30");
    // {"a":"?~>"} encodes to a text with "+" / "/" / "=" in standard Base64.
    const std::string seg = EncodeJWTSegment("{\"a\":\"?~>\"}");
    EXPECT_EQ(seg.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(Base64TextToBytes(seg), B("{\"a\":\"?~>\"}"));
    // The parts are joined with a dot as they stand, without being encoded a second time.
    EXPECT_EQ(BuildSigningInput("e30", "abc"), B("e30.abc"));
}

TEST(JWTSegments, ASegmentHoldsTheJSONTextsUTF8Octets) {
    // Letters outside any 8-bit code page (Ł, 🔑) and inside one (ë) come back as the same UTF-8.
    for (const std::string text :
         {"{\"iss\":\"Zoë Łukasz\"}", "{\"k\":\"\xF0\x9F\x94\x91\"}", "{\"a\":\"é\"}"}) {
        SCOPED_TRACE(text);
        // Compares octets, so "ë" has to come back as its two UTF-8 octets and not as one code
        // page character.
        EXPECT_EQ(Base64TextToBytes(EncodeJWTSegment(text)), B(text));
    }
}

} // namespace
} // namespace jov
