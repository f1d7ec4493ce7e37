// The abstract base of a compressor component: the gzip and zlib framing around six stream operations
// that a concrete compressor supplies (the library links none). Streams are not owned.
#pragma once

#include <cstdint>

#include "jovNetBaseComponent.h"

namespace jov {

class TStream;
class TNetIOHandler;

class TNetZLibCompressorBase : public TNetBaseComponent {
public:
    explicit TNetZLibCompressorBase(TComponent* AOwner = nullptr) : TNetBaseComponent(AOwner) {}

    // Whether the compressor can work now (a concrete one may depend on a library it loads).
    virtual bool IsReady() { return true; }

    // zlib-framed (RFC 1950) deflate and inflate from the streams' positions.
    virtual void DeflateStream(TStream* AInStream, TStream* AOutStream) = 0;
    virtual void InflateStream(TStream* AInStream, TStream* AOutStream) = 0;
    // Deflate with explicit parameters; the window bits select the framing as zlib's deflateInit2 does
    // (8..15 zlib, -8..-15 raw, 24..31 gzip).
    virtual void CompressStream(TStream* AInStream, TStream* AOutStream, int ALevel, int AWindowBits,
                                int AMemLevel, int AStrategy) = 0;
    // Inflate with the window bits of zlib's inflateInit2 (negative: raw deflate data).
    virtual void DecompressStream(TStream* AInStream, TStream* AOutStream, int AWindowBits) = 0;
    // An HTTP "deflate" body: zlib-framed when it starts with a valid zlib header, else raw deflate data.
    virtual void DecompressDeflateStream(TStream* AInStream, TStream* AOutStream);
    virtual void CompressFTPToIO(TStream* AInStream, TNetIOHandler* AIOHandler, int ALevel, int AWindowBits,
                                 int AMemLevel, int AStrategy) = 0;
    virtual void DecompressFTPFromIO(TNetIOHandler* AIOHandler, TStream* AOutStream, int AWindowBits) = 0;
    // Skips the gzip header in place, turns the stream into zlib framing and inflates it; the input
    // stream is changed (it must be resizable, a memory stream).
    virtual void DecompressGZipStream(TStream* AInStream, TStream* AOutStream);

    // Raises ENetException "Error - invalid header" when the stream does not start with a zlib header.
    void DecompressHTTPDeflate(TStream* AInStream, TStream* AOutStream);
    void CompressHTTPDeflate(TStream* AInStream, TStream* AOutStream);
    void CompressFTPDeflate(TStream* AInStream, TStream* AOutStream, int ALevel, int AWindowBits,
                            int AMemLevel, int AStrategy);
    void DecompressFTPDeflate(TStream* AInStream, TStream* AOutStream, int AWindowBits);
};

} // namespace jov
