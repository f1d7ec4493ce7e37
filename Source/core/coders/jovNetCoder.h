// The coder framework: an encoder turns bytes into text, a decoder text back into bytes written to a
// destination stream. Text given to an encoder is turned into bytes by a byte encoding (none: the 8-bit
// one); the coded text itself is read and written as 8-bit bytes.
#pragma once

#include <cstdint>
#include <string>

#include "Streams.h"
#include "StringList.h"
#include "jovNetBaseComponent.h"
#include "jovNetGlobal.h"

namespace jov {

class TNetEncoder : public TNetBaseComponent {
public:
    explicit TNetEncoder(TComponent* AOwner = nullptr) : TNetBaseComponent(AOwner) {}

    // Encodes `ABytes` bytes from the source's position (-1: to the end) into the destination.
    virtual void Encode(TStream* ASrcStream, TStream* ADestStream, int64_t ABytes = -1) = 0;

    std::string Encode(const std::string& AIn, INetTextEncodingPtr AByteEncoding = nullptr);
    void Encode(const std::string& AIn, TStrings* ADestStrings, INetTextEncodingPtr AByteEncoding = nullptr);
    void Encode(const std::string& AIn, TStream* ADestStream, INetTextEncodingPtr AByteEncoding = nullptr);
    std::string Encode(TStream* ASrcStream, int64_t ABytes = -1);
    void Encode(TStream* ASrcStream, TStrings* ADestStrings, int64_t ABytes = -1);
    std::string EncodeBytesToText(const TNetBytes& ABytes);
};

class TNetDecoder : public TNetBaseComponent {
public:
    explicit TNetDecoder(TComponent* AOwner = nullptr) : TNetBaseComponent(AOwner) {}

    // Decodes into `ADestStream` until DecodeEnd; the stream is not owned.
    virtual void DecodeBegin(TStream* ADestStream) { FStream = ADestStream; }
    virtual void DecodeEnd() { FStream = nullptr; }
    // Decodes `ABytes` bytes of coded text from the source's position (-1: to the end).
    virtual void Decode(TStream* ASrcStream, int64_t ABytes = -1) = 0;
    // Decodes the text's bytes in the 8-bit encoding.
    void Decode(const std::string& AIn);

    // Between DecodeBegin and DecodeEnd: the destination stream.
    TStream* Stream() const { return FStream; }

protected:
    TStream* FStream = nullptr;
};

// The class functions of a concrete coder: each makes a temporary coder of the class, codes and frees it.
template <class TEnc> struct TNetEncoderClassFunctions {
    static std::string EncodeString(const std::string& AIn, INetTextEncodingPtr AByteEncoding = nullptr) {
        TOwned<TEnc> enc = MakeOwned<TEnc>();
        return enc->Encode(AIn, std::move(AByteEncoding));
    }
    static std::string EncodeBytes(const TNetBytes& ABytes) {
        TOwned<TEnc> enc = MakeOwned<TEnc>();
        return enc->EncodeBytesToText(ABytes);
    }
    static std::string EncodeStream(TStream* ASrcStream, int64_t ABytes = -1) {
        TOwned<TEnc> enc = MakeOwned<TEnc>();
        return enc->Encode(ASrcStream, ABytes);
    }
};

template <class TDec> struct TNetDecoderClassFunctions {
    // The decoded bytes read as text in the byte encoding (none: the 8-bit one).
    static std::string DecodeString(const std::string& AIn, INetTextEncodingPtr AByteEncoding = nullptr) {
        TNetBytes bytes = DecodeBytes(AIn);
        if (!AByteEncoding) AByteEncoding = Shared8BitEncoding();
        return AByteEncoding->GetString(bytes);
    }
    static TNetBytes DecodeBytes(const std::string& AIn) {
        if (AIn.empty()) return {};
        TOwned<TBytesStream> dest = MakeOwned<TBytesStream>();
        DecodeStream(AIn, dest.get());
        return dest->Bytes();
    }
    static void DecodeStream(const std::string& AIn, TStream* ADestStream) {
        TOwned<TDec> dec = MakeOwned<TDec>();
        dec->DecodeBegin(ADestStream);
        dec->Decode(AIn);
        dec->DecodeEnd();
    }
};

} // namespace jov
