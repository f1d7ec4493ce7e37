#include "jovWebSocket_Extension_Base.h"

#include <cstring>

#include "Format.h"

namespace jov {

void CheckWindowBits(int64_t AValue) {
    if (AValue < 8 || AValue > 15) throw Exception(Format("Invalid Value for WindowBits %d", AValue));
}

bool TjovWSExtension_Base::DecodeExtension(std::string_view /*AText*/) {
    return false;
}

std::string TjovWSExtension_Base::GetHeaderExtension() {
    return "Sec-WebSocket-Extensions: " + FHeaderExtension;
}

void TjovWSExtension_Base::ResetStreams() {
    FDeflater.Close();
    FInflater.Close();
}

void TjovWSExtension_Base::Assign(TPersistent* ASource) {
    if (auto* source = dynamic_cast<TjovWSExtension_Base*>(ASource)) {
        Enabled = source->Enabled;
        MaxInflatedSize = source->MaxInflatedSize;
        return;
    }
    TPersistent::Assign(ASource);
}

namespace {

void ReplaceContent(TMemoryStream& AStream, std::span<const uint8_t> AData) {
    AStream.SetSize(int64_t(AData.size()));
    if (!AData.empty()) std::memcpy(AStream.Memory(), AData.data(), AData.size());
    AStream.SetPosition(0);
}

} // namespace

bool TjovWSExtension_Base::DoCompress(TMemoryStream& AStream, int ALevel, int AWindowBits, int AMemLevel,
                                      bool AKeepContext) {
    try {
        // zlib's raw deflate has no 8-bit window; 9 is the smallest it writes, which a peer that
        // inflates with the window it announced (at least 9 in practice) reads.
        FDeflater.Setup(ALevel, AWindowBits < 9 ? 9 : AWindowBits, AMemLevel);
        ReplaceContent(AStream, FDeflater.Compress(static_cast<const uint8_t*>(AStream.Memory()),
                                                   size_t(AStream.Size()), AKeepContext));
        return true;
    } catch (...) {
        return false;
    }
}

bool TjovWSExtension_Base::DoDecompress(TMemoryStream& AStream, int AWindowBits, bool AKeepContext) {
    try {
        // A zlib sender asked for 8 bits writes with 9, so the inflater never uses less.
        FInflater.Setup(AWindowBits < 9 ? 9 : AWindowBits);
        ReplaceContent(AStream, FInflater.Decompress(static_cast<const uint8_t*>(AStream.Memory()),
                                                     size_t(AStream.Size()), AKeepContext, MaxInflatedSize));
        return true;
    } catch (const EDecompressionLimitError&) {
        throw;
    } catch (...) {
        return false;
    }
}

} // namespace jov
