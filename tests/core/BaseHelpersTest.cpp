/*
 * Checks the SHA-2 helpers and a set of text, time and Base64 helpers against tables of inputs and
 * expected results. The digests are computed by the library's own functions and again through
 * HashSHA256, HashSHA384 and HashSHA512, which may ask a binding first and fall back on the own
 * code. Which binding they ask is decided by global hook pointers that outlive a test, so the hash
 * tests set the hooks they need, and the one that installs a fake binding ends by restoring the
 * defaults.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DateTime.h"
#include "jovBase_Helpers.h"
#include "jovNetException.h"
#include "jovNetFIPS.h"
#include "jovNetSSLOpenSSL.h"

#include <memory>

using namespace jov;

namespace {

// Gives 3, 10, 17 and so on, wrapping at 256: index 36 gives 255 and index 37 gives 6. The
// expected digests below belong to exactly these bytes, so a change to the formula invalidates the
// whole table.
TNetBytes Pattern(size_t n) {
    TNetBytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t((i * 7 + 3) & 255);
    return out;
}

// Writes lower-case digits, as the expected texts have them.
std::string Hex(const TNetBytes& bytes) {
    std::string out;
    // Room for two digits and the terminator that snprintf writes.
    char buf[3];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

struct TDigestCase {
    // Number of Pattern bytes to hash. SHA-256 adds at least 9 bytes of padding to blocks of 64,
    // so 55 still fits one block and 56 needs a second. The two longer digests add at least 17
    // bytes to blocks of 128, so their step lies between 111 and 112.
    size_t Length;
    const char* Sha256;
    const char* Sha384;
    const char* Sha512;
};

// Expected values from python3 hashlib over the same byte pattern; the lengths sit around the padding
// boundaries of both block sizes.
const TDigestCase kDigestCases[] = {
    {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931b"
     "d47417a81a538327af927da3e"},
    {3, "6ab0dba1f4f1dfbb37b4f9eeb092c09fca4900ad32bdcd147d8dde35d6c87c35",
     "de5060203c58b419f136c17666d339a05705575827e3600f0475f6fb3089870aede26c5a0903dea5938bcded4ee9e619",
     "8853167ab14c043919981a6409307ef68b5b726f4b80dcab259daa24b7cabcb8b4bbfd3e2e36ed98465059661f672e6529cdcc6"
     "73e7eabfa78dd3186745b112a"},
    {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b",
     "fc2728f452750d08b5dbad1aea53202e7fc19c06894d13e36c433b0444a899277c49f16e0577c03db0f0605578836ef6",
     "14fd424b1fcadee624da946ab03f7e1def7c0d6e00f689594319881a26ff30b875ba4c622ac13100c8cc784c9c2eb23159aecbb"
     "4a02e3999062f551193e2b256"},
    {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27",
     "6c969a865f38d2eaac60b7963a84c97ba27bcb76e589cbe1e2e89ead6aee4ad0337a4268f054be49c604ddd99692036d",
     "480fa85be41ef55a41208ca28ffc8743c91cf7d24758defe6f95bfb16de614fc86b701034896b047dd571de4318853d80e0809d"
     "f162f1752cb26da6ddb94a0dd"},
    {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055",
     "be67a9a1162c1d97f183980dc811f4f4f835b8b850eb32ecbf87397b26369bc6646a8f2234940dcff142b627c8e21ebb",
     "ecd42a703a4e93e163d60d55e3785b1a763838b0351bc2e6f7c94b4bfb24f9aa15da5d744ebcebe11f0fc4315d45ba3a047b6e6"
     "0e07448357f2795bf34b73502"},
    {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241",
     "99d26430f561864c2f7d90b68650b960c86c85d6bf7f54ceeee404bdd59663a7f05588b5c750b862a2a24f6a9ad4c050",
     "8f3cc30b3fb5bf963688a46488249248ac2c67f0f85a145233c6c1e3c16dcd1df634c07d1d31da02576f65b9cf64e1c3fdb318b"
     "689b8a14e2e9552bcf30fb133"},
    {111, "67d9492e628fd376e0b2efec8ca2b99b123e202cf620deb270728df979b2f73e",
     "341388a9dc2275074e90cf394323761919761c805fd9e370977c9966a0e8c81a52135f02577670b0071638a4a26dbc31",
     "68cffa6d0d76f309c9ce0d35280939f8e25990c43b7b086ccdf709be35b07d4ddba599541ff2b1c19d34ea49aeafb9659adb7ac"
     "3c0b078bb30a22d57fc6687ef"},
    {112, "96b928cff8528dbb99602c709a65b846cb6467acb8b722f0d758e4dc27bfc508",
     "619cc5d06138526d70659eccf602d197e63e1050e22039a7feb40a30a5b2b08fb03729e291df12f8c576e6f1cd8af22a",
     "d0865c524d1dddf7c23b799c413f5adcd7caefd3f66a9b49750ec81066012c25a8bcf94ddea6dc525691673097ca40e0101e897"
     "fc97218cfdb0704084e2bef4b"},
    {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e",
     "9c284d266fc91c33a7f6ecbb0326646b3ed15cc33fd8bf968267c21991ca1a434dd65c64ee22c7dd6f5423950f605560",
     "236bdd7f38a611b5014b239245c381ae5d20a96f1e5b3178227c00056b7fa8c44ef54880085d82b7e20cd65f2bfda1326696c3f"
     "94a6a5bad0cb5ce289aa46167"},
    {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5",
     "96faef865acb7c55ae34422444b4380e520de69f373ddb14c7ee2420c3f93cc220fca9952c0a4fe9dbfddf350ac40127",
     "4bd16fefaa35cc2df9fbb8ff379ec04a4070ffd5d4992574af239fa175534df87cbedceeb96be08e15090a78b83a328a2900c54"
     "11683ab47bab914591048548f"},
    {127, "a8d23e75d936f303d248888d9b165ee543f4cbafcad3c9dd2a79bd84faa11d07",
     "f8234ab81f5f9641c656680825a9bbb3c2616bcc80b65d5e479a4d96742e1b8742330c9e8256ef5f03caa932487044ca",
     "e0b6a20f1c0c88970a9340152cd5a1c1ecf3d3b8de55102741879438079473540133b812706e5dbec322c8c9523b6fc8c6d16ee"
     "626e87ad5fe3d2916afedc369"},
    {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6",
     "e8480e9c4dd90f88104a79cbaccec48edbd798a142b4f241d726dc252f1502350e824c7d18dadd59d7d716919fb8f9bf",
     "99b16f17aa0b969a5b8f08f367719d516e330ccd2660b6f0688ec031dbc783de50a1cd185a2568dba75070a2403d17d4741d163"
     "578515dfd2ff756ddfe4d47b1"},
    {129, "307f8fc2c1622b92762e818d39a185d4d667ad49a4b07ceae1f4afa008a93ec4",
     "430173387764874661acba1e914e50f6d0fbac534809e859b1da4396fad3d5f24c25c6a2d02486d8fbda3994713d981a",
     "a1556e29185778aa5991e34b8884c840d589f0fbb4b8ed590e51e9ac4eb03a008125000db2671f8fe7f485b59a77b518670078e"
     "cb41a54b4cd02a7f1d2ca4c6d"},
    {1000, "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371",
     "94c38db521ca733b8904c2d14b6e82d33dcfcc26e1318c579dbee1fc2f472019034e792263b9d46e90e700de2f6e7e91",
     "00e36fccf193e59697a92b5ab24666ce6326d7fa16bf10832d0991ddc591112e9dfa6a636950ed9c4d67344a760654c2ff7785e"
     "1d60094d651038735b5dccabd"},
};

} // namespace

TEST(BaseHelpersSHA2, OwnImplementationMatchesReferenceDigests) {
    // Hooks set earlier in the same process would otherwise decide which code answers the HashSHA
    // calls below.
    SetDefaultHashHooks();
    for (const auto& c : kDigestCases) {
        // At length 0 the vector may return a null data pointer, so the own functions have to
        // accept null together with size 0.
        const TNetBytes data = Pattern(c.Length);
        EXPECT_EQ(Hex(OwnSHA256(data.data(), data.size())), c.Sha256) << c.Length;
        EXPECT_EQ(Hex(OwnSHA384(data.data(), data.size())), c.Sha384) << c.Length;
        EXPECT_EQ(Hex(OwnSHA512(data.data(), data.size())), c.Sha512) << c.Length;
        // Without a preferred path the helpers answer with the same digests.
        EXPECT_EQ(Hex(HashSHA256(data)), c.Sha256) << c.Length;
        EXPECT_EQ(Hex(HashSHA384(data)), c.Sha384) << c.Length;
        EXPECT_EQ(Hex(HashSHA512(data)), c.Sha512) << c.Length;
    }
}

namespace {

// A stand-in binding: its digest is a marker of the right or a wrong size, or it raises.
enum TFakeBinding { fbMarker, fbShort, fbRaises };
// A global, because the hooks are plain function pointers and cannot carry a mode of their own.
TFakeBinding GFakeBinding = fbMarker;
// Tells a fallback after asking the binding from one that never asked it.
int GFinalCalls = 0;

// Carries the digest size from the creating hook to Final, which receives only a pointer to the
// base type.
struct TFakeContext : TNetHashIntCtx {
    size_t Size;
    explicit TFakeContext(size_t ASize) : Size(ASize) {}
};
// Serves all four availability hooks, since they share one signature.
bool Yes() {
    return true;
}
// The three creating hooks differ only in the size they store: 32, 48 and 64 bytes for 256, 384
// and 512 bits.
TNetHashIntCtxPtr New256() {
    return std::make_unique<TFakeContext>(32);
}
TNetHashIntCtxPtr New384() {
    return std::make_unique<TFakeContext>(48);
}
TNetHashIntCtxPtr New512() {
    return std::make_unique<TFakeContext>(64);
}
// Drops the data, so the fake digest depends only on the context's size and the current mode.
void Update(TNetHashIntCtx*, const TNetBytes&) {}
TNetBytes Final(TNetHashIntCtx* AContext) {
    // Counted before the throw, so a failed attempt counts as well.
    ++GFinalCalls;
    if (GFakeBinding == fbRaises) throw ENetException("binding failed");
    // The cast holds only for contexts made by the three creating hooks above, so these hooks have
    // to be installed together.
    const size_t size = static_cast<TFakeContext*>(AContext)->Size;
    // The parentheses choose the constructor that takes a count and a value: 32 bytes of 0xAB for
    // SHA-256, or 31 in the short mode.
    return TNetBytes(GFakeBinding == fbShort ? size - 1 : size, 0xAB);
}

// Replaces the hooks for the whole process; SetDefaultHashHooks takes them out again.
void InstallFakeBinding() {
    HashIntfAvailHook = &Yes;
    SHA256HashAvailHook = &Yes;
    SHA384HashAvailHook = &Yes;
    SHA512HashAvailHook = &Yes;
    SHA256NewHashHook = &New256;
    SHA384NewHashHook = &New384;
    SHA512NewHashHook = &New512;
    UpdateHashHook = &Update;
    FinalHashHook = &Final;
}

} // namespace

TEST(BaseHelpersSHA2, BindingAnswersWhenItCanAndOwnCodeOtherwise) {
    const TNetBytes data = Pattern(3);
    // Load the real binding first, so its own hooks cannot replace the stand-in's later.
    (void)LoadOpenSSL();
    InstallFakeBinding();
    GFakeBinding = fbMarker;
    // A run of equal bytes is not the digest of this input, so seeing it proves that the binding
    // gave the answer.
    EXPECT_EQ(HashSHA256(data), TNetBytes(32, 0xAB));
    EXPECT_EQ(HashSHA384(data), TNetBytes(48, 0xAB));
    EXPECT_EQ(HashSHA512(data), TNetBytes(64, 0xAB));
    // A binding that fails or gives a wrong size leaves the answer to the own code.
    for (TFakeBinding mode : {fbShort, fbRaises}) {
        GFakeBinding = mode;
        // Reset for each mode, so the count below covers just the three calls of this round.
        GFinalCalls = 0;
        // Row 1 of the table is the one for length 3, the same bytes as data.
        EXPECT_EQ(Hex(HashSHA256(data)), kDigestCases[1].Sha256) << mode;
        EXPECT_EQ(Hex(HashSHA384(data)), kDigestCases[1].Sha384) << mode;
        EXPECT_EQ(Hex(HashSHA512(data)), kDigestCases[1].Sha512) << mode;
        // One Final per helper: the binding is asked once, and a raised exception or a digest one
        // byte short leads to the own code without a second try.
        EXPECT_EQ(GFinalCalls, 3) << mode;
    }
    // No binding at all: the defaults answer "not available".
    SetDefaultHashHooks();
    // The mode is still fbRaises, but the fake is no longer reached. Restoring the defaults also
    // keeps it away from tests that run later.
    EXPECT_EQ(Hex(HashSHA512(data)), kDigestCases[1].Sha512);
}

TEST(BaseHelpersText, EscapeJSONString) {
    // Input is UTF-8, output plain ASCII with upper-case hex digits. The slash and 0x7F are
    // escaped too. The emoji is U+1F600: less 0x10000 that leaves 0xF600, whose upper ten bits
    // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
    const struct {
        const char* In;
        const char* Out;
    } cases[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"a/b", "a\\/b"},
        {"tab\there", "tab\\there"},
        {"\b\f\n\r", "\\b\\f\\n\\r"},
        {"say \"hi\" \\o/", "say \\\"hi\\\" \\\\o\\/"},
        {"caf\xC3\xA9", "caf\\u00E9"},
        {"\x01\x1F\x7F", "\\u0001\\u001F\\u007F"},
        {"\xE2\x82\xAC", "\\u20AC"},
        // Outside the basic plane: two UTF-16 escapes.
        {"x\xF0\x9F\x98\x80y", "x\\uD83D\\uDE00y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EscapeJSONString(c.In), c.Out) << c.In;
}

TEST(BaseHelpersText, ReplaceAllStr) {
    // Matches are taken from left to right without overlap, so "aaaa" holds "aa" twice. Inserted
    // text is not searched again, or replacing "ab" by "abab" would never end. An empty search
    // text changes nothing, and case matters.
    const struct {
        const char *S, *Old, *New, *Out;
    } cases[] = {
        {"a-b-c", "-", "+", "a+b+c"},     {"aaaa", "aa", "b", "bb"},          {"abc", "", "x", "abc"},
        {"Abc abc", "abc", "X", "Abc X"}, {"abab", "ab", "abab", "abababab"}, {"", "a", "b", ""},
        {"xyz", "xyz", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplaceAllStr(c.S, c.Old, c.New), c.Out) << c.S;
}

TEST(BaseHelpersText, NewGuidTextIsThirtyTwoUpperHexDigits) {
    const std::string a = NewGuidText();
    const std::string b = NewGuidText();
    // Fatal on purpose, since the checks below index up to position 16.
    ASSERT_EQ(a.size(), 32u);
    // Also rules out braces and dashes.
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos) << a;
    EXPECT_NE(a, b);
    // Version 4, RFC 4122 variant: random, not clock-based.
    EXPECT_EQ(a[12], '4');
    // Without dashes, position 16 is the first digit of the fourth group. Its top two bits are 1
    // and 0, which leaves 8, 9, A and B.
    EXPECT_NE(std::string("89AB").find(a[16]), std::string::npos) << a;
}

TEST(BaseHelpersText, DateTimeToUnixText) {
    // One day after the epoch is 24 * 3600 = 86400 seconds; the flag says that the time is already
    // UTC.
    EXPECT_EQ(DateTimeToUnixText(true, EncodeDate(1970, 1, 2)), "86400");
    EXPECT_EQ(DateTimeToUnixText(true, EncodeDate(1970, 1, 1)), "0");
    // Larger than a signed 32-bit number can hold (2147483647), so the seconds must be computed in
    // a wider type.
    EXPECT_EQ(DateTimeToUnixText(true, EncodeDateTime(2100, 1, 1, 0, 0, 1, 0)), "4102444801");
    // Dates before 1970 count backwards and keep their sign.
    EXPECT_EQ(DateTimeToUnixText(true, EncodeDate(1969, 12, 31)), "-86400");
    // The expected value depends on the machine's time zone, so it is derived through LocalToUTC
    // and not written as a number.
    const TDateTime local = EncodeDateTime(2020, 6, 15, 12, 0, 0, 0);
    EXPECT_EQ(DateTimeToUnixText(false, local), DateTimeToUnixText(true, LocalToUTC(local)));
}

TEST(BaseHelpersText, TicksBetweenWrapsAtThirtyTwoBits) {
    const struct {
        // The difference is taken modulo 2^32. From 0xFFFFFFF0 there are 0x10 ticks to the wrap
        // and 0x10 after it, 0x20 in all. A counter that seems to go back by one, from 1 to 0,
        // reads as nearly a full turn, 0xFFFFFFFF, and not as -1.
        uint32_t Old, New;
        uint64_t Out;
    } cases[] = {
        {100, 350, 250}, {5, 5, 0}, {0xFFFFFFF0u, 0x10u, 0x20u}, {0xFFFFFFFFu, 0u, 1u}, {1u, 0u, 0xFFFFFFFFu},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TicksBetween(c.Old, c.New), c.Out) << c.Old << " -> " << c.New;
    const uint64_t a = TickCount64();
    // Equal values are allowed, because both reads can fall into the same tick.
    EXPECT_GE(TickCount64(), a);
}

TEST(BaseHelpersText, Base64OfText) {
    // Expected values from python3 base64 over the UTF-8 and cp1252 bytes.
    const struct {
        // The last row separates the columns. In UTF-8 the accented letter takes two bytes and the
        // euro sign three, 10 bytes in all and 16 characters of Base64. In cp1252 each takes one
        // byte, which gives 7 bytes and 12 characters.
        const char *Text, *UTF8, *ANSI;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg=="},
        {"fo", "Zm8=", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"h\xC3\xA9llo \xE2\x82\xAC", "aMOpbGxvIOKCrA==", "aOlsbG8ggA=="},
    };
    for (const auto& c : cases) {
        // The flag picks the byte form of the text before encoding: true for UTF-8, false for
        // cp1252.
        EXPECT_EQ(EncodeBase64(c.Text, true), c.UTF8) << c.Text;
        EXPECT_EQ(EncodeBase64(c.Text, false), c.ANSI) << c.Text;
    }
    // Each decoded byte becomes the character of that code.
    EXPECT_EQ(DecodeBase64("Zm9vYmFy"), "foobar");
    // Byte 0x80 comes back as U+0080, written C2 80 in UTF-8, and not as the euro sign it stood
    // for when encoded.
    EXPECT_EQ(DecodeBase64("aOlsbG8ggA=="), "h\xC3\xA9llo \xC2\x80");
    // One padding sign: the last group holds two bytes, five in all.
    EXPECT_EQ(DecodeBase64("Zm9vYmE="), "fooba");
    // Decoding gives bytes as characters; UTF-8 text does not come back as itself.
    EXPECT_EQ(DecodeBase64(EncodeBase64("h\xC3\xA9llo \xE2\x82\xAC", true)),
              "h\xC3\x83\xC2\xA9llo \xC3\xA2\xC2\x82\xC2\xAC");
    EXPECT_EQ(DecodeBase64(""), "");
}

TEST(BaseHelpersText, UTF8ConversionsAndSafeMove) {
    // Holds a two-byte and a four-byte sequence. The string is UTF-8 already, so the conversion
    // has to keep its bytes as they are.
    const std::string text = "caf\xC3\xA9 \xF0\x9F\x98\x80";
    const TNetBytes bytes = StringToUTF8Bytes(text);
    EXPECT_EQ(bytes, TNetBytes(text.begin(), text.end()));
    EXPECT_EQ(UTF8BytesToString(bytes), text);
    // The invalid byte becomes U+FFFD (EF BF BD) and its neighbours stay. The literal is split
    // because a b straight after \xBD would be read as one more hex digit of the escape.
    EXPECT_EQ(UTF8BytesToString(TNetBytes{'a', 0xFF, 'b'}), "a\xEF\xBF\xBD"
                                                            "b");

    // Has no terminator, so the comparisons below pass the length 4 explicitly.
    char dest[4] = {'w', 'x', 'y', 'z'};
    // A count of zero or less copies nothing.
    SafeMove("ab", dest, 0);
    SafeMove("ab", dest, -5);
    EXPECT_EQ(std::string(dest, 4), "wxyz");
    // Exactly two characters are copied and no terminator, so y and z survive.
    SafeMove("ab", dest, 2);
    EXPECT_EQ(std::string(dest, 4), "abyz");
}
