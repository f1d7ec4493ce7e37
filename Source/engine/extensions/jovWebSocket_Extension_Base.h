// The root of the WebSocket compression extensions: settings, negotiation state, the RSV1 bit of the
// frame being read, and the shared compress and decompress steps over one deflate and one inflate
// stream per connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Objects.h"
#include "Streams.h"
#include "jovNetZLib.h"
#include "jovWebSocket_Types.h"

namespace jov {

// Largest message an extension inflates unless told otherwise (64 MiB); a peer cannot make a small
// frame expand into more memory than this.
constexpr int64_t CjovWSDefaultMaxInflatedSize = int64_t(64) * 1024 * 1024;

// Raises Exception "Invalid Value for WindowBits %d" unless 8 <= AValue <= 15.
void CheckWindowBits(int64_t AValue);

class TjovWSExtension_Base : public TPersistent {
public:
    // Setting: the extension may be offered (client) or accepted (server).
    bool Enabled = false;
    // Negotiated for the current connection.
    bool Active = false;
    TwsApplicationMode Mode = appNone;
    // Inflated messages longer than this raise EDecompressionLimitError (negative: no limit).
    int64_t MaxInflatedSize = CjovWSDefaultMaxInflatedSize;

    // RSV1 of the data message being read, as DecodeHeader saw it.
    bool MessageCompressed() const { return FMessageCompressed; }
    // The extension's own text for the handshake header (offer or answer).
    const std::string& HeaderExtension() const { return FHeaderExtension; }

    // Notes RSV1 (0x40) of the first octet of a data message.
    virtual void DecodeHeader(uint8_t AByte) = 0;
    // Sets RSV1 in the first octet of an outgoing data message.
    virtual void EncodeHeader(uint8_t& AByte) = 0;
    virtual std::string GetName() = 0;
    // Reads one item of a Sec-WebSocket-Extensions value; True when it names this extension and its
    // parameters are accepted. The base knows no extension.
    virtual bool DecodeExtension(std::string_view AText);
    // The whole header line: "Sec-WebSocket-Extensions: " and the extension's text.
    virtual std::string GetHeaderExtension();

    // Compresses (decompresses) the whole content of the stream in place; position 0 afterwards. False
    // when zlib failed. An inflated size over MaxInflatedSize raises EDecompressionLimitError instead.
    virtual bool CompressStream(TMemoryStream& AStream) = 0;
    virtual bool DecompressStream(TMemoryStream& AStream) = 0;
    // Drops the compression streams, so the next message starts without history.
    void ResetStreams();

    // Copies Enabled (and the inflate limit).
    void Assign(TPersistent* ASource) override;

protected:
    bool DoCompress(TMemoryStream& AStream, int ALevel, int AWindowBits, int AMemLevel, bool AKeepContext);
    bool DoDecompress(TMemoryStream& AStream, int AWindowBits, bool AKeepContext);

    std::string FHeaderExtension;
    bool FMessageCompressed = false;
    // The sending side is used by the writing thread, the receiving side by the reading thread.
    TZLibMessageDeflater FDeflater;
    TZLibMessageInflater FInflater;
};

} // namespace jov
