/*
 * Reduces the text, string-list and byte-array forms of coding to the one stream-to-stream Encode
 * or Decode that a concrete coder implements. Input becomes bytes in a temporary memory stream,
 * that virtual method does the work, and coded output is collected in a second stream and read
 * back as 8-bit text. A decoder instead writes to the stream handed to DecodeBegin, so that call
 * has to come first.
 */
#include "jovNetCoder.h"

#include "Exceptions.h"

namespace jov {

namespace {

TNetBytes TextInByteEncoding(const std::string& AIn, INetTextEncodingPtr AByteEncoding) {
    if (!AByteEncoding) AByteEncoding = Shared8BitEncoding();
    return AByteEncoding->GetBytes(AIn);
}

std::string StreamAs8BitText(const TBytesStream& AStream) {
    return Shared8BitEncoding()->GetString(AStream.Bytes());
}

} // namespace

std::string TNetEncoder::Encode(const std::string& AIn, INetTextEncodingPtr AByteEncoding) {
    if (AIn.empty()) return {};
    return EncodeBytesToText(TextInByteEncoding(AIn, std::move(AByteEncoding)));
}

void TNetEncoder::Encode(const std::string& AIn, TStrings* ADestStrings, INetTextEncodingPtr AByteEncoding) {
    // Checked before any encoding, so a null list fails even for empty input.
    JOV_ASSERT(ADestStrings != nullptr);
    std::string coded = Encode(AIn, std::move(AByteEncoding));
    if (coded.empty()) return;
    // The coded text is split into lines in a separate list because SetText replaces a list's
    // content, while AddStrings keeps the entries the caller already has.
    TOwned<TStringList> lines = MakeOwned<TStringList>();
    lines->SetText(coded);
    ADestStrings->AddStrings(lines.get());
}

void TNetEncoder::Encode(const std::string& AIn, TStream* ADestStream, INetTextEncodingPtr AByteEncoding) {
    if (AIn.empty()) return;
    TOwned<TBytesStream> src = MakeOwned<TBytesStream>(TextInByteEncoding(AIn, std::move(AByteEncoding)));
    Encode(src.get(), ADestStream, -1);
}

std::string TNetEncoder::Encode(TStream* ASrcStream, int64_t ABytes) {
    TOwned<TBytesStream> dest = MakeOwned<TBytesStream>();
    Encode(ASrcStream, dest.get(), ABytes);
    return StreamAs8BitText(*dest);
}

void TNetEncoder::Encode(TStream* ASrcStream, TStrings* ADestStrings, int64_t ABytes) {
    JOV_ASSERT(ADestStrings != nullptr);
    std::string coded = Encode(ASrcStream, ABytes);
    if (coded.empty()) return;
    TOwned<TStringList> lines = MakeOwned<TStringList>();
    lines->SetText(coded);
    ADestStrings->AddStrings(lines.get());
}

std::string TNetEncoder::EncodeBytesToText(const TNetBytes& ABytes) {
    if (ABytes.empty()) return {};
    TOwned<TBytesStream> src = MakeOwned<TBytesStream>(ABytes);
    return Encode(src.get(), -1);
}

void TNetDecoder::Decode(const std::string& AIn) {
    // Empty text returns before the virtual Decode and writes nothing.
    if (AIn.empty()) return;
    TOwned<TBytesStream> src = MakeOwned<TBytesStream>(Shared8BitEncoding()->GetBytes(AIn));
    Decode(src.get(), -1);
}

} // namespace jov
