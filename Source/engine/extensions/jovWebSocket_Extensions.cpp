/*
 * Holds up to two compression extensions, made on demand, and passes handshake text, header octets
 * and message bodies to whichever is active. DecodeExtensions picks the active one from the peer's
 * header; the header and stream methods then skip any extension that is missing or inactive. For
 * incoming data DecodeHeader has to run before ReadStream, because ReadStream inflates only when
 * the flag noted there is set. Mode and inflate limit are kept in the container too, so that an
 * extension made later starts with the same values.
 */
#include "jovWebSocket_Extensions.h"

#include "jovWebSocket_Classes.h"

namespace jov {

TjovWSExtensions::TjovWSExtensions() = default;

TjovWSExtensions::~TjovWSExtensions() = default;

void TjovWSExtensions::Prepare(TjovWSExtension_Base& AExtension) const {
    // SetMode and SetMaxInflatedSize reach only the extensions that exist at that time; one made
    // afterwards gets the current values here.
    AExtension.Mode = FMode;
    AExtension.MaxInflatedSize = FMaxInflatedSize;
}

template <typename T> T* TjovWSExtensions::MakeExtension(const TLazyOwned<T>& AExtension) const {
    return AExtension.Get([this] {
        T* made = New<T>();
        Prepare(*made);
        return made;
    });
}

TjovWSExtension_DeflateFrame* TjovWSExtensions::DeflateFrame() const {
    return MakeExtension(FDeflateFrame);
}

TjovWSExtension_PerMessage_Deflate* TjovWSExtensions::PerMessage_Deflate() const {
    return MakeExtension(FPerMessage_Deflate);
}

void TjovWSExtensions::SetMode(TwsApplicationMode AValue) {
    FMode = AValue;
    for (TjovWSExtension_Base* extension : Made())
        if (extension) extension->Mode = AValue;
}

int64_t TjovWSExtensions::MaxInflatedSize() const {
    const TjovWSExtension_PerMessage_Deflate* extension = FPerMessage_Deflate.Peek();
    // The limit is a public field of the extension and can be changed there directly, so an
    // existing permessage-deflate object is asked before the container's own value.
    return extension ? extension->MaxInflatedSize : FMaxInflatedSize;
}

void TjovWSExtensions::SetMaxInflatedSize(int64_t AValue) {
    FMaxInflatedSize = AValue;
    for (TjovWSExtension_Base* extension : Made())
        if (extension) extension->MaxInflatedSize = AValue;
}

void TjovWSExtensions::WriteHeader(TStrings& AHeaders) {
    // A client writes its offer before anything is negotiated, so Enabled decides; any other mode
    // answers only with what DecodeExtensions made active.
    for (TjovWSExtension_Base* extension : Made())
        if (extension && (FMode == appClient ? extension->Enabled : extension->Active))
            AHeaders.Add(extension->GetHeaderExtension());
}

void TjovWSExtensions::DecodeExtensions(std::string_view AText) {
    size_t from = 0;
    for (;;) {
        const size_t comma = AText.find(',', from);
        const std::string_view item =
            AText.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
        // Both extensions mark compression with RSV1, so only one may be active: the first item that
        // one of them accepts decides.
        TjovWSExtension_PerMessage_Deflate* perMessage = FPerMessage_Deflate.Peek();
        TjovWSExtension_DeflateFrame* frame = FDeflateFrame.Peek();
        // With "permessage-deflate, x-webkit-deflate-frame" and both enabled, an accepted first
        // item makes this test false for the second, which is then passed over.
        if (!(perMessage && perMessage->Active) && !(frame && frame->Active)) {
            // DecodeExtension comes last in the condition because accepting an item changes the
            // extension's settings and resets its streams; a disabled extension must not get that
            // far.
            if (perMessage && perMessage->Enabled && perMessage->DecodeExtension(item))
                perMessage->Active = true;
            else if (frame && frame->Enabled && frame->DecodeExtension(item))
                frame->Active = true;
        }
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    // Worked out again from the Active flags on each call, so a header in which no item is
    // accepted leaves it false unless an extension was active already.
    FExtensionNegotiated = false;
    for (TjovWSExtension_Base* extension : Made())
        if (extension && extension->Active) FExtensionNegotiated = true;
}

void TjovWSExtensions::EncodeHeader(uint8_t& AByte) {
    for (TjovWSExtension_Base* extension : Made())
        if (extension && extension->Active) extension->EncodeHeader(AByte);
}

void TjovWSExtensions::DecodeHeader(uint8_t AByte) {
    for (TjovWSExtension_Base* extension : Made())
        if (extension && extension->Active) extension->DecodeHeader(AByte);
}

bool TjovWSExtensions::MessageCompressed() const {
    for (TjovWSExtension_Base* extension : Made())
        if (extension && extension->Active && extension->MessageCompressed()) return true;
    return false;
}

void TjovWSExtensions::WriteStream(TMemoryStream& AStream) {
    for (TjovWSExtension_Base* extension : Made())
        if (extension && extension->Active && !extension->CompressStream(AStream))
            throw TjovWSException("Error Inflating Frame.");
}

void TjovWSExtensions::ReadStream(TMemoryStream& AStream) {
    // A message without the flag is left as it arrived, even when an extension is active.
    for (TjovWSExtension_Base* extension : Made())
        if (extension && extension->Active && extension->MessageCompressed() &&
            !extension->DecompressStream(AStream))
            throw TjovWSException("Error Deflating Frame.");
}

void TjovWSExtensions::GetList(TStrings& AList) const {
    // The name is written out because GetName adds "; client_max_window_bits" in client mode.
    if (FPerMessage_Deflate.Peek() && FPerMessage_Deflate.Peek()->Active) AList.Add("permessage-deflate");
    if (FDeflateFrame.Peek() && FDeflateFrame.Peek()->Active) AList.Add("x-webkit-deflate-frame");
}

// An extension the source never made is one with the defaults and the source's container values: it
// is not made here either, unless this container made its own already, which then takes those values.
template <typename T>
void TjovWSExtensions::AssignExtension(TLazyOwned<T>& AMine, const TjovWSExtensions& ASource,
                                       const TLazyOwned<T>& ATheirs) {
    if (T* theirs = ATheirs.Peek()) {
        MakeExtension(AMine)->Assign(theirs);
    } else if (T* mine = AMine.Peek()) {
        // The source's settings are rebuilt in a temporary object and assigned from there, so
        // nothing is created in the source.
        TOwned<T> fresh(New<T>());
        ASource.Prepare(*fresh);
        mine->Assign(fresh.get());
    }
}

void TjovWSExtensions::Assign(TPersistent* ASource) {
    if (auto* source = dynamic_cast<TjovWSExtensions*>(ASource)) {
        // Mode and limit go first: AssignExtension may make an extension here, and Prepare reads
        // both fields. FExtensionNegotiated is not copied, as the copy negotiates for itself.
        FMode = source->FMode;
        FMaxInflatedSize = source->FMaxInflatedSize;
        AssignExtension(FPerMessage_Deflate, *source, source->FPerMessage_Deflate);
        AssignExtension(FDeflateFrame, *source, source->FDeflateFrame);
        return;
    }
    TPersistent::Assign(ASource);
}

} // namespace jov
