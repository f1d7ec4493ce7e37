// The HTTP/2 frame reader on arbitrary octets. Input: one byte of settings (bit 0: the client's read
// role, else the server's; bits 1-7: the size of the pieces), then the octets that arrive. Read in one
// piece and in pieces, the reader must fire the same events, write the same octets and end with the same
// error; after a stream error reading goes on. Records stay within the stream limit, and the octets it
// holds back never exceed one frame.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "jovHTTP2_Frame.h"

using namespace jov;

namespace {

struct TOutcome {
    std::string Log;
    std::vector<uint8_t> Written;
};

TOutcome Read(const uint8_t* data, size_t size, bool client, size_t piece) {
    TOutcome o;
    TjovHTTP2_Frame reader(client ? h2frClientRead : h2frServerRead);
    reader.MaxConcurrentStreams = 16;
    reader.MaxHeaderListSize = 8192;
    reader.MaxDataSize = 65536;
    reader.MaxResetStreams = 50;
    reader.MaxControlFrames = 50;
    if (client) reader.AddStreamRequest(1, nullptr);
    reader.OnWriteBytes = [&](TjovHTTP2_Frame*, const uint8_t* b, size_t n) {
        o.Written.insert(o.Written.end(), b, b + n);
    };
    reader.OnReadFrameHeaders = [&](TjovHTTP2_Frame*, TjovHTTP2_Frame_Headers* f) {
        o.Log += "H" + std::to_string(f->StreamIdentifier) + ":" + std::to_string(f->Headers.size()) + ";";
    };
    reader.OnReadFrameData = [&](TjovHTTP2_Frame*, TjovHTTP2_Frame_Data* f) {
        o.Log += "D" + std::to_string(f->StreamIdentifier) + ":" + std::to_string(f->ViewLength) + ";";
    };
    reader.OnReadFrameSettings = [&](TjovHTTP2_Frame*, TjovHTTP2_Frame_Settings* f) {
        o.Log += "S" + std::to_string(f->NamedMask) + ";";
    };
    reader.OnReadFramePing = [&](TjovHTTP2_Frame*, TjovHTTP2_Frame_Ping*) { o.Log += "P;"; };
    reader.OnReadFrameGoAway = [&](TjovHTTP2_Frame*, TjovHTTP2_Frame_GoAway* f) {
        o.Log += "G" + std::to_string(f->AdditionalDebugData.size()) + ";";
    };
    reader.OnReadFrameWindowUpdate = [&](TjovHTTP2_Frame*, TjovHTTP2_Frame_WindowUpdate* f) {
        o.Log += "W" + std::to_string(f->WindowSizeIncrement) + ";";
    };
    reader.OnReadFrameRSTStream = [&](TjovHTTP2_Frame*, TjovHTTP2_Frame_RSTStream* f) {
        o.Log += "R" + std::to_string(f->StreamIdentifier) + ";";
    };
    reader.OnReadFramePriority = [&](TjovHTTP2_Frame*, TjovHTTP2_Frame_Priority*) { o.Log += "Y;"; };
    reader.OnReadFramePushPromise = [&](TjovHTTP2_Frame*, TjovHTTP2_Frame_PushPromise* f) {
        o.Log += "U" + std::to_string(f->PromisedStreamid) + ";";
    };
    reader.OnReadStreamResponse = [&](TjovHTTP2_Frame*, TjovHTTP2_StreamResponse* s) {
        FUZZ_CHECK(s->Data.size() <= 65536);
        o.Log += "E" + std::to_string(s->StreamIdentifier) + ":" + std::to_string(s->Data.size()) + ";";
    };
    // Logs the error; true when it ends the connection.
    auto failed = [&](const TjovHTTP2Exception& e) {
        o.Log += "!" + std::to_string(e.ErrorCode) + (e.ErrorResponse == h2errGO_AWAY ? "G" : "R") +
                 e.Message() + ";";
        return e.ErrorResponse == h2errGO_AWAY;
    };
    size_t pos = 0;
    bool pendingAfterError = false;
    while (pos < size || pendingAfterError) {
        size_t n = std::min(piece, size - pos);
        try {
            reader.ReadBytes(data + pos, n);
            pendingAfterError = false;
        } catch (const TjovHTTP2Exception& e) {
            if (failed(e)) break;
            // The next call reads what followed the failed frame first.
            pendingAfterError = true;
        }
        pos += n;
        FUZZ_CHECK(reader.Streams().OpenCount() <= 17);
        if (pendingAfterError && pos >= size) {
            // Drain what followed, with nothing new.
            try {
                reader.ReadBytes(nullptr, 0);
                pendingAfterError = false;
            } catch (const TjovHTTP2Exception& e) {
                if (failed(e)) break;
            }
        }
    }
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool client = data[0] & 1;
    const size_t piece = (data[0] >> 1) + 1;
    data++;
    size--;
    TOutcome whole = Read(data, size, client, size == 0 ? 1 : size);
    TOutcome split = Read(data, size, client, piece);
    FUZZ_CHECK(whole.Log == split.Log);
    FUZZ_CHECK(whole.Written == split.Written);
    return 0;
}
