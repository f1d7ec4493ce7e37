// The HTTP client's response reader on arbitrary bytes: status line, header lines, then the body in
// whichever form the headers choose (chunked with extensions and trailers, sized, multipart, until the
// close), "gzip"/"deflate" through a small zlib compressor, HTML and XML charset detection. Input: one
// byte choosing how the bytes are cut into reads (1 + value % 64 bytes each), one byte of switches
// (method HEAD, a compressor, OnChunkReceived, no content stream), then what the server sends; it closes
// after that. Reading must end without raising anything but the library's errors, and a body that
// reads without error has the size its headers announce, or stays within the cap.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>

#include "FuzzCheck.h"
#include "Text.h"
#include "jovNetHTTP.h"
#include "jovNetStartUp.h"
#include "jovNetZLibCompressorBase.h"

using namespace jov;

namespace {

constexpr int64_t CCap = 256 * 1024;

class TFuzzHandler : public TNetIOHandler {
public:
    using TNetIOHandler::TNetIOHandler;
    using TNetIOHandler::Write;

    std::deque<TNetBytes> Reads;
    bool Source = false;

    void Open() override {
        TNetIOHandler::Open();
        Source = true;
    }
    void Close() override {
        TNetIOHandler::Close();
        Source = false;
    }
    bool Readable(int) override { return true; }
    int ReadDataFromSource(TNetBytes& VBuffer) override {
        if (Reads.empty()) return 0;
        TNetBytes& next = Reads.front();
        const size_t n = std::min(VBuffer.size(), next.size());
        std::copy(next.begin(), next.begin() + static_cast<ptrdiff_t>(n), VBuffer.begin());
        next.erase(next.begin(), next.begin() + static_cast<ptrdiff_t>(n));
        if (next.empty()) Reads.pop_front();
        return static_cast<int>(n);
    }
    int WriteDataToTarget(const TNetBytes&, int, int ALength) override { return ALength; }
    bool HasSource() override { return Source; }
    int CheckCallResult(int) override { return 10054; }
    void RaiseTransportError(int AErrorCode) override { throw ENetSocketError(AErrorCode, "transport"); }
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) override {
        const bool disconnected = ClosedGracefully() || !HasSource();
        if (disconnected && ARaiseExceptionIfDisconnected && (InputBufferIsEmpty() || AIgnoreBuffer)) {
            if (ClosedGracefully()) RaiseClosedByPeer();
            ENetNotConnected::Toss(RSNotConnected);
        }
    }
};

TNetBytes RestOf(TStream* AStream) {
    TNetBytes in(static_cast<size_t>(std::max<int64_t>(AStream->Size() - AStream->Position(), 0)));
    if (!in.empty()) AStream->ReadBuffer(in.data(), static_cast<int64_t>(in.size()));
    return in;
}

// Inflate only; the rest is not reached by the reader.
class TFuzzCompressor : public TNetZLibCompressorBase {
public:
    using TNetZLibCompressorBase::TNetZLibCompressorBase;
    void DeflateStream(TStream*, TStream*) override {}
    void InflateStream(TStream* AIn, TStream* AOut) override {
        TNetBytes in = RestOf(AIn);
        if (in.size() < 2) throw ENetException("short");
        Inflate(in.data() + 2, in.size() - 2, -15, AOut);
    }
    void CompressStream(TStream*, TStream*, int, int, int, int) override {}
    void DecompressStream(TStream* AIn, TStream* AOut, int AWindowBits) override {
        TNetBytes in = RestOf(AIn);
        Inflate(in.data(), in.size(), AWindowBits, AOut);
    }
    void CompressFTPToIO(TStream*, TNetIOHandler*, int, int, int, int) override {}
    void DecompressFTPFromIO(TNetIOHandler*, TStream*, int) override {}

private:
    static void Inflate(const uint8_t* AData, size_t ASize, int AWindowBits, TStream* AOut) {
        z_stream z{};
        if (inflateInit2(&z, AWindowBits) != Z_OK) throw ENetException("init");
        struct TEnd {
            z_stream* Z;
            ~TEnd() { inflateEnd(Z); }
        } end{&z};
        z.next_in = const_cast<uint8_t*>(AData);
        z.avail_in = static_cast<uInt>(ASize);
        uint8_t out[4096];
        for (;;) {
            z.next_out = out;
            z.avail_out = sizeof out;
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) throw ENetException("inflate");
            const size_t have = sizeof out - z.avail_out;
            if (have > 0) AOut->WriteBuffer(out, static_cast<int64_t>(have));
            if (rc == Z_STREAM_END) return;
            if (z.avail_in == 0 && have == 0) throw ENetException("cut short");
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        NetLibraryStartUp();
        return true;
    }();
    (void)started;
    if (size < 2) return 0;
    const size_t step = 1 + data[0] % 64;
    const uint8_t switches = data[1];

    TOwned<TNetHTTP> http(New<TNetHTTP>(nullptr));
    TOwned<TFuzzCompressor> compressor(New<TFuzzCompressor>(nullptr));
    TFuzzHandler* handler = New<TFuzzHandler>(nullptr);
    for (size_t i = 2; i < size; i += step)
        handler->Reads.emplace_back(data + i, data + std::min(size, i + step));
    http->SetIOHandlerValue(handler);
    http->ManagedIOHandler = true;
    handler->Open();
    handler->MaxLineLength = 1024;
    http->MaxHeaderLines = 32;
    http->MaxResponseBodySize = CCap;
    if (switches & 2) http->SetCompressor(compressor.get());
    if (switches & 4) http->OnChunkReceived = [](TObject*, TNetBytes& AChunk) { AChunk.push_back('!'); };
    if (switches & 16) http->HTTPOptions.Include(hoWaitForUnexpectedData);
    http->Request()->Method = (switches & 1) ? "HEAD" : "GET";
    TOwned<TBytesStream> content(New<TBytesStream>());
    TNetHTTPResponse* response = http->Response();
    try {
        const std::string status = handler->ReadLn();
        http->HTTPProto()->RetrieveHeaders(http->MaxHeaderLines);
        response->SetResponseText(status);
    } catch (const Exception&) {
        return 0;
    }
    response->ContentStream = (switches & 8) ? nullptr : content.get();
    // Taken before the read: meta tags of an HTML body may replace headers.
    const bool chunked = LowerCase(response->TransferEncoding).find("chunked") != std::string::npos;
    const bool decoded = (switches & 2) && (SameText(Trim(response->ContentEncoding), "gzip") ||
                                            SameText(Trim(response->ContentEncoding), "deflate"));
    const bool events = (switches & 4) && chunked;
    const bool sized = !chunked && response->HasContentLength;
    const int64_t length = response->ContentLength();
    try {
        http->ReadResult(http->Request(), response);
        const int64_t got = content->Size();
        if (sized && !decoded && length > 0 && got > 0) FUZZ_CHECK(got == length);
        if (!sized || decoded) FUZZ_CHECK(got <= CCap + (events ? CCap : 0));
    } catch (const ENetConnClosedGracefully&) {
        // A body that knows its end must not take a close for it.
        FUZZ_CHECK(false);
    } catch (const Exception&) {
    }
    http->SetCompressor(nullptr);
    return 0;
}
