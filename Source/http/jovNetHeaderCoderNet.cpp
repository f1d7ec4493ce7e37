/*
 * Adapts the library's text encodings to the header coder interface, looking the encoding up by
 * charset name on every call. Exceptions stop here: they turn into an empty result or a refusal.
 */
#include "jovNetHeaderCoderNet.h"

#include "jovNetGlobalProtocols.h"

namespace jov {

std::string TNetHeaderCoderNet::Decode(const std::string& ACharSet, const TNetBytes& AData) const {
    try {
        INetTextEncodingPtr enc = EncodingForCharset(ACharSet);
        return enc ? enc->GetString(AData) : std::string();
    } catch (...) {
        // DecodeHeaderBytes still returns true after this, so its caller sees empty text and no
        // error.
        return {};
    }
}

TNetBytes TNetHeaderCoderNet::Encode(const std::string& ACharSet, const std::string& AData) const {
    try {
        INetTextEncodingPtr enc = EncodingForCharset(ACharSet);
        return enc ? enc->GetBytes(AData) : TNetBytes();
    } catch (...) {
        return {};
    }
}

bool TNetHeaderCoderNet::CanHandle(const std::string& ACharSet) const {
    try {
        // Accepting a charset depends on the lookup alone; no data is tried.
        return EncodingForCharset(ACharSet) != nullptr;
    } catch (...) {
        return false;
    }
}

TNetHeaderCoderClass TNetHeaderCoderNet::Instance() {
    static const TNetHeaderCoderNet coder;
    return &coder;
}

void StartUpHeaderCoderNetUnit() {
    AddHeaderCoder(TNetHeaderCoderNet::Instance());
}
void ShutDownHeaderCoderNetUnit() {
    RemoveHeaderCoder(TNetHeaderCoderNet::Instance());
}

} // namespace jov
