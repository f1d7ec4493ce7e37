// A compressor on zlib for the tests of content decoding: deflate with a level and window bits, and
// inflate of raw, zlib and gzip data through the compressor base's framing.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "Encoding.h"
#include "Exceptions.h"
#include "Streams.h"
#include "jovNetIOHandler.h"
#include "jovNetZLibCompressorBase.h"

namespace jov::testing {

inline TBytes RestOf(TStream* AStream) {
    TBytes in(static_cast<size_t>(std::max<int64_t>(AStream->Size() - AStream->Position(), 0)));
    if (!in.empty()) AStream->ReadBuffer(in.data(), static_cast<int64_t>(in.size()));
    return in;
}

// Inflates with zlib's window bits; the data must end with the last deflate block.
inline void Inflate(const uint8_t* AData, size_t ASize, int AWindowBits, TStream* AOut) {
    z_stream z{};
    if (inflateInit2(&z, AWindowBits) != Z_OK) throw Exception("inflateInit2");
    struct TEnd {
        z_stream* Z;
        ~TEnd() { inflateEnd(Z); }
    } end{&z};
    z.next_in = const_cast<uint8_t*>(AData);
    z.avail_in = static_cast<uInt>(ASize);
    uint8_t out[16384];
    int rc;
    do {
        z.next_out = out;
        z.avail_out = sizeof out;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) throw Exception("inflate failed");
        const size_t have = sizeof out - z.avail_out;
        if (have > 0) AOut->WriteBuffer(out, static_cast<int64_t>(have));
        if (rc == Z_OK && z.avail_in == 0 && have == 0) throw Exception("deflate data cut short");
    } while (rc != Z_STREAM_END);
}

inline TBytes Deflate(const TBytes& AData, int AWindowBits, int ALevel = 6) {
    z_stream z{};
    deflateInit2(&z, ALevel, Z_DEFLATED, AWindowBits, 8, Z_DEFAULT_STRATEGY);
    TBytes out(deflateBound(&z, static_cast<uLong>(AData.size())) + 64);
    z.next_in = const_cast<uint8_t*>(AData.data());
    z.avail_in = static_cast<uInt>(AData.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

class TTestCompressor : public TNetZLibCompressorBase {
public:
    using TNetZLibCompressorBase::TNetZLibCompressorBase;
    bool Ready = true;
    bool IsReady() override { return Ready; }
    void DeflateStream(TStream* AIn, TStream* AOut) override {
        TBytes d = Deflate(RestOf(AIn), 15);
        AOut->WriteBuffer(d.data(), static_cast<int64_t>(d.size()));
    }
    // zlib framing: the header is checked, the data inflated up to its last block (the checksum after
    // it is not needed, as the gzip path of the base drops it).
    void InflateStream(TStream* AIn, TStream* AOut) override {
        TBytes in = RestOf(AIn);
        if (in.size() < 2 || ((in[0] << 8) | in[1]) % 31 != 0) throw Exception("not zlib");
        Inflate(in.data() + 2, in.size() - 2, -15, AOut);
    }
    void CompressStream(TStream* AIn, TStream* AOut, int ALevel, int AWindowBits, int, int) override {
        TBytes d = Deflate(RestOf(AIn), AWindowBits, ALevel);
        AOut->WriteBuffer(d.data(), static_cast<int64_t>(d.size()));
    }
    void DecompressStream(TStream* AIn, TStream* AOut, int AWindowBits) override {
        TBytes in = RestOf(AIn);
        Inflate(in.data(), in.size(), AWindowBits, AOut);
    }
    void CompressFTPToIO(TStream*, TNetIOHandler*, int, int, int, int) override { throw Exception("unused"); }
    void DecompressFTPFromIO(TNetIOHandler*, TStream*, int) override { throw Exception("unused"); }
};

} // namespace jov::testing
