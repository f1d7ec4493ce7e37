/*
 * Runs the Base64 encoder and decoder of jovNetCoderMIME against the reference tables, then
 * against hand-written odd input, the text overloads and round trips. The table tests push each
 * row through more than one entry point, so the byte, stream and string forms must agree with each
 * other as well as with the table.
 */
#include <gtest/gtest.h>

#include "CoderHashVectors.h"
#include "jovNetCoderMIME.h"

using namespace jov;
namespace v = coder_hash_vectors;

namespace {

TNetBytes Bytes(const char* p, size_t n) { return TNetBytes(p, p + n); }

// The order of calls matters: DecodeBegin attaches the destination, Decode writes to it, and
// DecodeEnd must detach it again. The caller still owns dest, so its bytes can be read afterwards.
TNetBytes DecodeThroughStream(const TNetBytes& text) {
    TOwned<TNetDecoderMIME> dec = MakeOwned<TNetDecoderMIME>();
    TOwned<TBytesStream> src = MakeOwned<TBytesStream>(text);
    TOwned<TBytesStream> dest = MakeOwned<TBytesStream>();
    dec->DecodeBegin(dest.get());
    dec->Decode(src.get());
    dec->DecodeEnd();
    EXPECT_EQ(dec->Stream(), nullptr);
    return dest->Bytes();
}

bool IsAscii(const TNetBytes& b) {
    for (uint8_t c : b)
        if (c >= 0x80) return false;
    return true;
}

} // namespace

TEST(NetCoderMIME, EncodesLikeReferenceTable) {
    for (const auto& c : v::kEncodeCases) {
        const TNetBytes data = Bytes(c.data, c.size);
        EXPECT_EQ(TNetEncoderMIME::EncodeBytes(data), c.text) << "size " << c.size;
        TOwned<TBytesStream> src = MakeOwned<TBytesStream>(data);
        EXPECT_EQ(TNetEncoderMIME::EncodeStream(src.get()), c.text);
    }
    EXPECT_EQ(TNetEncoderMIME::EncodeString(""), "");
}

TEST(NetCoderMIME, DecodesLikeReferenceTableIncludingOddInput) {
    for (const auto& c : v::kDecodeCases) {
        const TNetBytes text = Bytes(c.text, c.textSize);
        const TNetBytes want = Bytes(c.data, c.size);
        SCOPED_TRACE(std::string(c.text, c.textSize));
        EXPECT_EQ(DecodeThroughStream(text), want);
        if (IsAscii(text)) {
            EXPECT_EQ(TNetDecoderMIME::DecodeBytes(std::string(text.begin(), text.end())), want);
        }
    }
}

TEST(NetCoderMIME, DecoderQuirksOnShortAndForeignInput) {
    EXPECT_EQ(TNetDecoderMIME::DecodeString("Zm9v"), "foo");
    EXPECT_EQ(TNetDecoderMIME::DecodeString("Zg=="), "f");
    // Only whole groups of four characters are decoded. "Zm8" has three and gives nothing;
    // "Zm9vYg" gives "foo" from its first four, and the last two are dropped.
    EXPECT_EQ(TNetDecoderMIME::DecodeString("Zm8"), "");
    EXPECT_EQ(TNetDecoderMIME::DecodeString("Zm9vYg"), "foo");
    // "-" and "_" are not errors; each reads as the value 63, the same as "/".
    EXPECT_EQ(TNetDecoderMIME::DecodeBytes("ab-c"), TNetDecoderMIME::DecodeBytes("ab/c"));
    EXPECT_EQ(TNetDecoderMIME::DecodeBytes("ab_c"), TNetDecoderMIME::DecodeBytes("ab/c"));
}

TEST(NetCoderMIME, TextOverloadsUseTheByteEncoding) {
    TOwned<TNetEncoderMIME> enc = MakeOwned<TNetEncoderMIME>();
    // "é" is one byte in the 8-bit encoding and two in UTF-8.
    EXPECT_EQ(enc->Encode("\xC3\xA9"), "6Q==");
    EXPECT_EQ(enc->Encode("\xC3\xA9", SharedUTF8Encoding()), "w6k=");
    EXPECT_EQ(TNetDecoderMIME::DecodeString("6Q=="), "\xC3\xA9");
    EXPECT_EQ(TNetDecoderMIME::DecodeString("w6k=", SharedUTF8Encoding()), "\xC3\xA9");

    TOwned<TStringList> lines = MakeOwned<TStringList>();
    enc->Encode("foobar", lines.get());
    ASSERT_EQ(lines->Count(), 1);
    EXPECT_EQ(lines->Strings(0), "Zm9vYmFy");

    TOwned<TBytesStream> dest = MakeOwned<TBytesStream>();
    enc->Encode("foo", dest.get());
    EXPECT_EQ(std::string(dest->Bytes().begin(), dest->Bytes().end()), "Zm9v");

    // A byte count stops the encoder inside the stream.
    TOwned<TBytesStream> src = MakeOwned<TBytesStream>(TNetBytes{'f', 'o', 'o', 'b'});
    // The first call takes "fo" and leaves the stream at position 2, so -1, meaning the rest,
    // encodes "ob".
    EXPECT_EQ(enc->Encode(src.get(), 2), "Zm8=");
    EXPECT_EQ(enc->Encode(src.get(), -1), "b2I=");
}

TEST(NetCoderMIME, RoundTripsEveryLength) {
    TNetBytes data;
    for (int n = 0; n < 70; ++n) {
        EXPECT_EQ(TNetDecoderMIME::DecodeBytes(TNetEncoderMIME::EncodeBytes(data)), data) << n;
        // The data grows after each check, so lengths 0 to 69 are tested, with every remainder
        // modulo 3. The cast wraps the value: n = 7 gives 270, stored as 14.
        data.push_back(static_cast<uint8_t>(n * 37 + 11));
    }
}
