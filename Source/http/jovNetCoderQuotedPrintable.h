// The quoted-printable body encoder (RFC 2045): lines end in CR LF, output lines are soft-broken at 70.
#pragma once

#include "jovNetCoder.h"

namespace jov {

class TNetEncoderQuotedPrintable : public TNetEncoder,
                                   public TNetEncoderClassFunctions<TNetEncoderQuotedPrintable> {
public:
    explicit TNetEncoderQuotedPrintable(TComponent* AOwner = nullptr) : TNetEncoder(AOwner) {}
    using TNetEncoder::Encode;
    // Reads the source to its end; the byte count is not used.
    void Encode(TStream* ASrcStream, TStream* ADestStream, int64_t ABytes = -1) override;
};

} // namespace jov
