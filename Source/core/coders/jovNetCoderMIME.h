// Base64 with the standard alphabet and "=" fill.
#pragma once

#include "jovNetCoder3to4.h"

namespace jov {

// A character's position is its 6-bit value: "A" is 0, "a" 26, "0" 52, "+" 62 and "/" 63. Encoder
// and decoder both use this string, so a change here affects both directions.
inline constexpr const char* GBase64CodeTable =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

class TNetEncoderMIME : public TNetEncoder3to4, public TNetEncoderClassFunctions<TNetEncoderMIME> {
public:
    explicit TNetEncoderMIME(TComponent* AOwner = nullptr) : TNetEncoder3to4(AOwner) {}

protected:
    // Must have run before Encode, which asserts a 64-character table.
    void InitializeComponent() override;
};

class TNetDecoderMIME : public TNetDecoder4to3, public TNetDecoderClassFunctions<TNetDecoderMIME> {
public:
    explicit TNetDecoderMIME(TComponent* AOwner = nullptr) : TNetDecoder4to3(AOwner) {}

protected:
    void InitializeComponent() override;
};

} // namespace jov
