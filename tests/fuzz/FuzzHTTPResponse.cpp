// The HTTP client's response reader on arbitrary bytes: status line, header lines, then the body in
// whichever form the headers choose (chunked with extensions and trailers, sized, multipart, until the
// close), "gzip"/"deflate" through the tests' zlib compressor, HTML and XML charset detection. Input: one
// byte choosing how the bytes are cut into reads (1 + value % 64 bytes each), one byte of switches
// (method HEAD, a compressor, OnChunkReceived, no content stream), then what the server sends; it closes
// after that. Reading must end without raising anything but the library's errors, and a body that
// reads without error has the size its headers announce, or stays within the cap.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>

#include "FuzzCheck.h"
#include "FuzzHandler.h"
#include "NetZLibTestCompressor.h"
#include "Text.h"
#include "jovNetHTTP.h"

using namespace jov;

namespace {

constexpr int64_t CCap = 256 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzStartUp();
    if (size < 2) return 0;
    const size_t step = 1 + data[0] % 64;
    const uint8_t switches = data[1];

    TOwned<TNetHTTP> http(New<TNetHTTP>(nullptr));
    TOwned<testing::TTestCompressor> compressor(New<testing::TTestCompressor>(nullptr));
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
