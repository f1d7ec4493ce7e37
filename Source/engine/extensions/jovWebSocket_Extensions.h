// The extension container of a component or a connection: the handshake lines, negotiation, the RSV1
// bit and the compression of whole messages. A component's container only holds settings; each
// connection gets its own copy (Assign), which negotiates and compresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Objects.h"
#include "Streams.h"
#include "StringList.h"
#include "jovWebSocket_Extension_DeflateFrame.h"
#include "jovWebSocket_Extension_PerMessage_Deflate.h"
#include "jovWebSocket_Types.h"

namespace jov {

class TjovWSExtensions : public TPersistent {
public:
    TjovWSExtensions();
    ~TjovWSExtensions() override;

    // Each extension object is made when first asked for, with the container's mode and inflate limit:
    // the extensions of a connection that negotiates none, on a server that offers none, cost nothing.
    // An extension not made yet is neither enabled nor active.
    TjovWSExtension_DeflateFrame* DeflateFrame() const;
    TjovWSExtension_PerMessage_Deflate* PerMessage_Deflate() const;

    TwsApplicationMode Mode() const { return FMode; }
    // Sets the mode of the container and of both extensions.
    void SetMode(TwsApplicationMode AValue);
    // Either extension is active (after DecodeExtensions).
    bool ExtensionNegotiated() const { return FExtensionNegotiated; }
    int64_t MaxInflatedSize() const;
    // Sets the inflate limit of both extensions (negative: no limit).
    void SetMaxInflatedSize(int64_t AValue);

    // Client mode: the offer line of each enabled extension (permessage-deflate first); other modes:
    // the answer line of each active one.
    void WriteHeader(TStrings& AHeaders);
    // Reads the Sec-WebSocket-Extensions value of the peer: items split at "," (no trimming), each
    // tried in order by the extensions that are enabled and not yet active; deflate-frame only while
    // permessage-deflate is not active.
    void DecodeExtensions(std::string_view AText);
    // Each active extension sets RSV1 (0x40).
    void EncodeHeader(uint8_t& AByte);
    // Each active extension notes RSV1 of the first octet of a data message.
    void DecodeHeader(uint8_t AByte);
    // The message being read carries RSV1 for an active extension.
    bool MessageCompressed() const;
    // Compresses a whole outgoing message in place; failure raises TjovWSException
    // "Error Inflating Frame.".
    void WriteStream(TMemoryStream& AStream);
    // Decompresses a whole incoming message in place when it is compressed; failure raises
    // TjovWSException "Error Deflating Frame."; a message over the inflate limit raises
    // EDecompressionLimitError (a message too big, not a protocol fault).
    void ReadStream(TMemoryStream& AStream);
    // The names of the active extensions.
    void GetList(TStrings& AList) const;

    // Copies the mode and both extensions.
    void Assign(TPersistent* ASource) override;

private:
    // The extensions made so far, in the order they are offered, answered and applied (permessage-deflate
    // first).
    std::array<TjovWSExtension_Base*, 2> Made() const {
        return {FPerMessage_Deflate.Peek(), FDeflateFrame.Peek()};
    }
    // A new extension object takes these.
    void Prepare(TjovWSExtension_Base& AExtension) const;
    // The extension, made (and prepared) when there is none yet.
    template <typename T> T* MakeExtension(const TLazyOwned<T>& AExtension) const;
    template <typename T>
    void AssignExtension(TLazyOwned<T>& AMine, const TjovWSExtensions& ASource, const TLazyOwned<T>& ATheirs);

    TLazyOwned<TjovWSExtension_DeflateFrame> FDeflateFrame;
    TLazyOwned<TjovWSExtension_PerMessage_Deflate> FPerMessage_Deflate;
    TwsApplicationMode FMode = appNone;
    int64_t FMaxInflatedSize = CjovWSDefaultMaxInflatedSize;
    bool FExtensionNegotiated = false;
};

} // namespace jov
