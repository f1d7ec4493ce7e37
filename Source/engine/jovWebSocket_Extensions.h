// The extension container of a component or a connection: the handshake lines, negotiation, the RSV1
// bit and the compression of whole messages. A component's container only holds settings; each
// connection gets its own copy (Assign), which negotiates and compresses.
#pragma once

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

    TjovWSExtension_DeflateFrame* DeflateFrame() const { return FDeflateFrame.get(); }
    TjovWSExtension_PerMessage_Deflate* PerMessage_Deflate() const { return FPerMessage_Deflate.get(); }

    TwsApplicationMode Mode() const { return FMode; }
    // Sets the mode of the container and of both extensions.
    void SetMode(TwsApplicationMode AValue);
    // Either extension is active (after DecodeExtensions).
    bool ExtensionNegotiated() const { return FExtensionNegotiated; }
    int64_t MaxInflatedSize() const { return FPerMessage_Deflate->MaxInflatedSize; }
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
    TOwned<TjovWSExtension_DeflateFrame> FDeflateFrame;
    TOwned<TjovWSExtension_PerMessage_Deflate> FPerMessage_Deflate;
    TwsApplicationMode FMode = appNone;
    // The extensions in the order they are offered, answered and applied.
    std::vector<TjovWSExtension_Base*> FList;
    bool FExtensionNegotiated = false;
};

} // namespace jov
