/*
 * Passes each handshake, header and payload step to two compression extensions through one list of
 * base pointers, so callers need not know which one was agreed. The mode must be set before
 * WriteHeader, because it decides between offers and answers. DecodeExtensions must run before the
 * header and stream steps, which skip an extension until it is Active. When reading, DecodeHeader
 * has to see the first octet before ReadStream asks whether the message is compressed.
 */
#include "jovWebSocket_Extensions.h"

#include "jovWebSocket_Classes.h"

namespace jov {

TjovWSExtensions::TjovWSExtensions()
    : FDeflateFrame(MakeOwned<TjovWSExtension_DeflateFrame>()),
      FPerMessage_Deflate(MakeOwned<TjovWSExtension_PerMessage_Deflate>()) {
    // These pointers borrow from the two owned members. Assign copies into those objects instead
    // of replacing them, so the list stays valid for the container's life.
    FList = {FPerMessage_Deflate.get(), FDeflateFrame.get()};
}

TjovWSExtensions::~TjovWSExtensions() = default;

void TjovWSExtensions::SetMode(TwsApplicationMode AValue) {
    FMode = AValue;
    for (TjovWSExtension_Base* extension : FList)
        extension->Mode = AValue;
}

void TjovWSExtensions::SetMaxInflatedSize(int64_t AValue) {
    // The getter reads permessage-deflate's limit alone, so it speaks for both only while changes
    // go through here.
    for (TjovWSExtension_Base* extension : FList)
        extension->MaxInflatedSize = AValue;
}

void TjovWSExtensions::WriteHeader(TStrings& AHeaders) {
    for (TjovWSExtension_Base* extension : FList)
        if (FMode == appClient ? extension->Enabled : extension->Active)
            AHeaders.Add(extension->GetHeaderExtension());
}

void TjovWSExtensions::DecodeExtensions(std::string_view AText) {
    size_t from = 0;
    for (;;) {
        // For "permessage-deflate, x-webkit-deflate-frame" the comma is at 18: the first item is
        // characters 0 to 17, from becomes 19, and the second item keeps its leading space.
        const size_t comma = AText.find(',', from);
        const std::string_view item =
            AText.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
        // Both extensions mark compression with RSV1, so only one may be active: the first item that
        // one of them accepts decides.
        if (!FPerMessage_Deflate->Active && !FDeflateFrame->Active) {
            // Item order outranks this order: an accepted deflate-frame item wins over a
            // permessage-deflate item that follows it.
            if (FPerMessage_Deflate->Enabled && FPerMessage_Deflate->DecodeExtension(item))
                FPerMessage_Deflate->Active = true;
            else if (FDeflateFrame->Enabled && FDeflateFrame->DecodeExtension(item))
                FDeflateFrame->Active = true;
        }
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    FExtensionNegotiated = FPerMessage_Deflate->Active || FDeflateFrame->Active;
}

void TjovWSExtensions::EncodeHeader(uint8_t& AByte) {
    for (TjovWSExtension_Base* extension : FList)
        if (extension->Active) extension->EncodeHeader(AByte);
}

void TjovWSExtensions::DecodeHeader(uint8_t AByte) {
    for (TjovWSExtension_Base* extension : FList)
        if (extension->Active) extension->DecodeHeader(AByte);
}

bool TjovWSExtensions::MessageCompressed() const {
    for (TjovWSExtension_Base* extension : FList)
        if (extension->Active && extension->MessageCompressed()) return true;
    return false;
}

void TjovWSExtensions::WriteStream(TMemoryStream& AStream) {
    for (TjovWSExtension_Base* extension : FList)
        if (extension->Active && !extension->CompressStream(AStream))
            throw TjovWSException("Error Inflating Frame.");
}

void TjovWSExtensions::ReadStream(TMemoryStream& AStream) {
    // An uncompressed message stops at the second test and keeps its bytes; without it, plain data
    // would go to the inflater.
    for (TjovWSExtension_Base* extension : FList)
        if (extension->Active && extension->MessageCompressed() && !extension->DecompressStream(AStream))
            throw TjovWSException("Error Deflating Frame.");
}

void TjovWSExtensions::GetList(TStrings& AList) const {
    if (FPerMessage_Deflate->Active) AList.Add("permessage-deflate");
    if (FDeflateFrame->Active) AList.Add("x-webkit-deflate-frame");
}

void TjovWSExtensions::Assign(TPersistent* ASource) {
    if (auto* source = dynamic_cast<TjovWSExtensions*>(ASource)) {
        FMode = source->FMode;
        FPerMessage_Deflate->Assign(source->FPerMessage_Deflate.get());
        FDeflateFrame->Assign(source->FDeflateFrame.get());
        return;
    }
    TPersistent::Assign(ASource);
}

} // namespace jov
