// permessage-deflate: offer and answer texts, parameter reading, and per-message compression with the
// negotiated window sizes and context takeover.
#pragma once

#include "jovWebSocket_Extension_Base.h"

namespace jov {

class TjovWSExtension_PerMessage_Deflate : public TjovWSExtension_Base {
public:
    int ServerMaxWindowBits() const { return FServerMaxWindowBits; }
    int ClientMaxWindowBits() const { return FClientMaxWindowBits; }
    // 8..15, else "Invalid Value for WindowBits %d".
    void SetServerMaxWindowBits(int AValue);
    void SetClientMaxWindowBits(int AValue);
    bool ServerNoContextTakeOver = false;
    bool ClientNoContextTakeOver = false;
    int MemLevel = 9;

    void DecodeHeader(uint8_t AByte) override;
    void EncodeHeader(uint8_t& AByte) override;
    // "permessage-deflate; client_max_window_bits" in client mode, else "permessage-deflate".
    std::string GetName() override;
    // Reads an offer (server) or an answer (client). A server declines an offer that asks for window
    // bits 8, which raw deflate cannot produce; a client refuses such an answer by raising.
    bool DecodeExtension(std::string_view AText) override;
    // Client mode: the offer built from the settings; other modes: the answer.
    std::string GetHeaderExtension() override;
    bool CompressStream(TMemoryStream& AStream) override;
    bool DecompressStream(TMemoryStream& AStream) override;

    // Copies mode, enabled, both window sizes and both takeover flags (not MemLevel).
    void Assign(TPersistent* ASource) override;

private:
    int FServerMaxWindowBits = 15;
    int FClientMaxWindowBits = 15;
};

} // namespace jov
