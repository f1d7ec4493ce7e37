/*
 * Carries one extension through the handshake and then compresses and inflates messages with a
 * single local window size. DecodeExtension records the answer text and resets the streams. From
 * then on the two header methods map the compression flag to bit 0x40 of the first octet.
 */
#include "jovWebSocket_Extension_DeflateFrame.h"

#include "jovWebSocket_Helpers.h"

namespace jov {

namespace {
constexpr const char* CDeflateFrameName = "x-webkit-deflate-frame";
}

void TjovWSExtension_DeflateFrame::SetWindowBits(int AValue) {
    CheckWindowBits(AValue);
    FWindowBits = AValue;
}

void TjovWSExtension_DeflateFrame::DecodeHeader(uint8_t AByte) {
    // 0xC1 & 0x40 is non-zero, so that message counts as compressed; 0x81 gives zero and it does
    // not.
    if (Active) FMessageCompressed = (AByte & 0x40) != 0;
}

void TjovWSExtension_DeflateFrame::EncodeHeader(uint8_t& AByte) {
    if (Active) AByte |= 0x40;
}

std::string TjovWSExtension_DeflateFrame::GetName() {
    return CDeflateFrameName;
}

bool TjovWSExtension_DeflateFrame::DecodeExtension(std::string_view AText) {
    if (!ContainsNoCase(AText, CDeflateFrameName)) return false;
    FHeaderExtension = CDeflateFrameName;
    ResetStreams();
    return true;
}

std::string TjovWSExtension_DeflateFrame::GetHeaderExtension() {
    return std::string("Sec-WebSocket-Extensions: ") + CDeflateFrameName;
}

bool TjovWSExtension_DeflateFrame::CompressStream(TMemoryStream& AStream) {
    // The final true keeps the deflate history between messages, so the streams must see them in
    // the order they are sent.
    return DoCompress(AStream, Z_DEFAULT_COMPRESSION, FWindowBits, 1, true);
}

bool TjovWSExtension_DeflateFrame::DecompressStream(TMemoryStream& AStream) {
    return DoDecompress(AStream, FWindowBits, true);
}

void TjovWSExtension_DeflateFrame::Assign(TPersistent* ASource) {
    if (auto* source = dynamic_cast<TjovWSExtension_DeflateFrame*>(ASource)) {
        TjovWSExtension_Base::Assign(ASource);
        Mode = source->Mode;
        FWindowBits = source->FWindowBits;
        return;
    }
    TjovWSExtension_Base::Assign(ASource);
}

} // namespace jov
