// The older per-frame compression extension ("x-webkit-deflate-frame"): no parameters, one window size
// set locally, history always kept.
#pragma once

#include "jovWebSocket_Extension_Base.h"

namespace jov {

class TjovWSExtension_DeflateFrame : public TjovWSExtension_Base {
public:
    int WindowBits() const { return FWindowBits; }
    // 8..15, else "Invalid Value for WindowBits %d".
    void SetWindowBits(int AValue);

    void DecodeHeader(uint8_t AByte) override;
    void EncodeHeader(uint8_t& AByte) override;
    std::string GetName() override;
    bool DecodeExtension(std::string_view AText) override;
    std::string GetHeaderExtension() override;
    bool CompressStream(TMemoryStream& AStream) override;
    bool DecompressStream(TMemoryStream& AStream) override;

    // Copies mode, enabled and window bits.
    void Assign(TPersistent* ASource) override;

private:
    int FWindowBits = 15;
};

} // namespace jov
