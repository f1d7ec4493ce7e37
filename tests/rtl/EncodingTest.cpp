/*
 * Checks text conversion in both directions with exact bytes: GetBytes goes from a UTF-8 string to
 * the encoding, and GetString comes back to UTF-8. Most tests run a table of cases through a
 * TEncoding pointer, and the encoding's name is printed with a failure so that the row can be
 * found. Encodings are compared by address, which relies on an accessor such as UTF8() handing out
 * the same object on each call. The last test covers byte order marks and how a buffer's encoding
 * is picked from them.
 */
#include <gtest/gtest.h>

#include "Encoding.h"
#include "Exceptions.h"

using namespace jov;

namespace {

// Holds one character of each UTF-8 length from one to four bytes, with ASCII at both ends so that
// a decoder losing its place would show up in the final z.
const std::string kMixed = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"; // A, e-acute, euro, emoji, z

} // namespace

// The emoji U+1F600 lies above 0xFFFF and needs a surrogate pair. Subtracting 0x10000 leaves
// 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
// Little-endian order then stores 3D D8 00 DE, and big-endian swaps the bytes inside each unit but
// not the units.
TEST(Encoding, UnicodeFormsRoundTripAndLayBytesOutAsExpected) {
    struct Case {
        TEncoding* enc;
        std::string text;
        TBytes bytes;
    } cases[] = {
        {TEncoding::UTF8(), "A\xE2\x82\xAC", {0x41, 0xE2, 0x82, 0xAC}},
        {TEncoding::Unicode(), "A\xE2\x82\xAC", {0x41, 0x00, 0xAC, 0x20}},
        {TEncoding::BigEndianUnicode(), "A\xE2\x82\xAC", {0x00, 0x41, 0x20, 0xAC}},
        {TEncoding::Unicode(), "\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}},
        {TEncoding::BigEndianUnicode(), "\xF0\x9F\x98\x80", {0xD8, 0x3D, 0xDE, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.enc->GetBytes(c.text), c.bytes) << c.enc->EncodingName();
        EXPECT_EQ(c.enc->GetString(c.bytes), c.text) << c.enc->EncodingName();
    }
    for (TEncoding* enc : {TEncoding::UTF8(), TEncoding::Unicode(), TEncoding::BigEndianUnicode()})
        EXPECT_EQ(enc->GetString(enc->GetBytes(kMixed)), kMixed) << enc->EncodingName();
}

TEST(Encoding, EightBitEncodingsReplaceWhatTheyCannotHold) {
    // Windows-1252 holds the euro sign at 0x80 and Latin-1 letters as themselves.
    EXPECT_EQ(TEncoding::ANSI()->GetBytes(kMixed), (TBytes{'A', 0xE9, 0x80, '?', 'z'}));
    // The expected literal is split because a hex escape takes every hex digit after it, so an A
    // straight after \xA9 would become part of the escape.
    EXPECT_EQ(TEncoding::ANSI()->GetString(TBytes{0x80, 0xE9, 0x41}), "\xE2\x82\xAC\xC3\xA9"
                                                                      "A");
    EXPECT_EQ(TEncoding::Default(), TEncoding::ANSI());

    // One question mark stands for a whole character, not for a byte: the nine bytes between A and
    // z give three marks.
    EXPECT_EQ(TEncoding::ASCII()->GetBytes(kMixed), (TBytes{'A', '?', '?', '?', 'z'}));
    // Decoding works byte by byte, so the two bytes of an e-acute give two question marks, while
    // 0x7F is the last ASCII value and passes through.
    EXPECT_EQ(TEncoding::ASCII()->GetString(TBytes{0x41, 0xC3, 0xA9, 0x7F}), "A??\x7F");
}

// Decoding bad input never raises here; the bad part turns into U+FFFD and the good characters
// around it survive. The number of marks matters: the cut-off 0xC3 gives one, but the overlong
// pair C0 AF gives two, one for each byte.
TEST(Encoding, MalformedInputDecodesToReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        TEncoding* enc;
        TBytes bytes;
        std::string text;
    } cases[] = {
        {TEncoding::UTF8(), {'a', 0xFF, 'b'}, "a" + fffd + "b"},
        {TEncoding::UTF8(), {'a', 0xC3}, "a" + fffd},                 // truncated sequence
        {TEncoding::UTF8(), {0xC0, 0xAF}, fffd + fffd},               // overlong slash
        {TEncoding::UTF8(), {0xEF, 0xBF, 0xBD}, fffd},                // a real U+FFFD stays one
        {TEncoding::Unicode(), {0x41, 0x00, 0x42}, "A" + fffd},       // half a code unit
        {TEncoding::Unicode(), {0x00, 0xD8, 0x41, 0x00}, fffd + "A"}, // lone high surrogate
        {TEncoding::BigEndianUnicode(), {0xDC, 0x00}, fffd},          // lone low surrogate
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.enc->GetString(c.bytes), c.text) << c.enc->EncodingName();

    // Invalid UTF-8 in a string being encoded counts as U+FFFD as well.
    EXPECT_EQ(TEncoding::UTF8()->GetBytes("x\xFF"), (TBytes{'x', 0xEF, 0xBF, 0xBD}));
    // The bad byte becomes U+FFFD first and is then encoded, which in little-endian order is FD
    // FF.
    EXPECT_EQ(TEncoding::Unicode()->GetBytes("\xFF"), (TBytes{0xFD, 0xFF}));
}

TEST(Encoding, GetStringOfARange) {
    const TBytes bytes{'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(TEncoding::UTF8()->GetString(bytes, 1, 3), "ell");
    // A start equal to the length is valid as long as the count is zero.
    EXPECT_EQ(TEncoding::UTF8()->GetString(bytes, 5, 0), "");
    EXPECT_THROW(TEncoding::UTF8()->GetString(bytes, -1, 2), EEncodingError);
    // Start 6 lies past the five bytes and is refused even though nothing would be read.
    EXPECT_THROW(TEncoding::UTF8()->GetString(bytes, 6, 0), EEncodingError);
    // Start and count are each in range, but 3 + 3 = 6 runs past the end.
    EXPECT_THROW(TEncoding::UTF8()->GetString(bytes, 3, 3), EEncodingError);
    EXPECT_THROW(TEncoding::UTF8()->GetString(bytes, 0, -1), EEncodingError);
}

TEST(Encoding, PreamblesAndBufferDetection) {
    EXPECT_EQ(TEncoding::UTF8()->GetPreamble(), (TBytes{0xEF, 0xBB, 0xBF}));
    EXPECT_EQ(TEncoding::Unicode()->GetPreamble(), (TBytes{0xFF, 0xFE}));
    EXPECT_EQ(TEncoding::BigEndianUnicode()->GetPreamble(), (TBytes{0xFE, 0xFF}));
    EXPECT_TRUE(TEncoding::ANSI()->GetPreamble().empty());
    EXPECT_TRUE(TEncoding::ASCII()->GetPreamble().empty());

    struct Case {
        TBytes bytes;
        TEncoding* expected;
        int length;
    } detect[] = {
        {{0xFF, 0xFE, 'a', 0}, TEncoding::Unicode(), 2},
        {{0xFE, 0xFF, 0, 'a'}, TEncoding::BigEndianUnicode(), 2},
        {{0xEF, 0xBB, 0xBF, 'a'}, TEncoding::UTF8(), 3},
        {{0xEF, 0xBB}, TEncoding::Default(), 0}, // a cut-off mark is no mark
        {{'a', 'b'}, TEncoding::Default(), 0},
        {{}, TEncoding::Default(), 0},
    };
    // enc is null before each call, which asks for detection; the result is the length of the mark
    // to skip, and 0 means that the fallback was chosen.
    for (const auto& c : detect) {
        TEncoding* enc = nullptr;
        EXPECT_EQ(TEncoding::GetBufferEncoding(c.bytes, enc), c.length);
        EXPECT_EQ(enc, c.expected);
    }

    TEncoding* enc = nullptr;
    // The third argument replaces Default() as the answer when no mark is found.
    EXPECT_EQ(TEncoding::GetBufferEncoding({'a'}, enc, TEncoding::UTF8()), 0);
    EXPECT_EQ(enc, TEncoding::UTF8());

    // A given encoding is kept; only its own mark counts.
    enc = TEncoding::UTF8();
    EXPECT_EQ(TEncoding::GetBufferEncoding({0xEF, 0xBB, 0xBF, 'a'}, enc), 3);
    enc = TEncoding::Unicode();
    // The buffer starts with the UTF-8 mark, but the caller already chose Unicode, so nothing is
    // to be skipped and the choice stands.
    EXPECT_EQ(TEncoding::GetBufferEncoding({0xEF, 0xBB, 0xBF, 'a'}, enc), 0);
    EXPECT_EQ(enc, TEncoding::Unicode());
    enc = TEncoding::ANSI();
    // ANSI has an empty preamble, so even a buffer that starts with a UTF-16 mark has nothing to
    // skip.
    EXPECT_EQ(TEncoding::GetBufferEncoding({0xFF, 0xFE}, enc), 0);
    EXPECT_EQ(enc, TEncoding::ANSI());
}
