// The HTTP/2 level of a server connection: it owns the reading and the writing frame objects, answers
// SETTINGS and PING, applies the peer's WINDOW_UPDATE frames to the send queue, hands each complete
// request to the server component (OnHTTP2Request), writes responses, status replies, redirects and push
// promises, and turns protocol errors into GOAWAY or RST_STREAM frames.
//
// Threads: reading, frame handling and the request event run on the connection's reading thread. Every
// frame that is written goes through OnWriteBytesEvent under the connection lock, which also covers the
// HPACK encoding of a header block, so the encoder's dynamic table changes in the order its blocks reach
// the wire. While a pass of the reader runs, what is written is collected and leaves in one write at
// the pass's end (many small responses of one pass cost one send).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "StringList.h"
#include "jovHTTP2_Frame.h"
#include "jovWebSocket_Classes.h"

namespace jov {

class TNetHTTPRequestInfo;
class TNetHTTPResponseInfo;
class TjovWSConnection_Base_HTTP2;

// aHeaders: the request's header list as name "=" value lines, pseudo-headers first. A promised request
// comes with aStreamIdentifierRequest 0 and its promised stream as aStreamIdentifierPush.
using TjovWSHTTP2RequestEvent =
    std::function<void(TjovWSConnection_Base_HTTP2* aConnection, TStrings* aHeaders, const TNetBytes& Bytes,
                       uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush)>;

inline constexpr const char* RSHTTP2FirstFrameSettings = "First frame received must be settings.";
inline constexpr const char* RSHTTP2ServerSoftware = "Ravelnet 4.4.8";

class TjovWSConnection_Base_HTTP2 : public TjovWSConnection_Abstract {
public:
    TjovWSConnection_Base_HTTP2();
    ~TjovWSConnection_Base_HTTP2() override;

    // The peer's first SETTINGS frame has arrived; the peer has acknowledged ours.
    std::atomic<bool> SettingsReceived{false};
    std::atomic<bool> SettingsSent{false};
    // A pass over the pending promised requests is running.
    bool HTTP2PushPromiseSending = false;
    // The scheme promised requests name (the connection's own: "https" over TLS).
    std::string HTTP2Scheme = "http";

    // Made on first use, wired at once. The read object's SETTINGS object holds the peer's values, the
    // write object's our own.
    TjovHTTP2_Frame* HTTP2FrameRead();
    TjovHTTP2_Frame* HTTP2FrameWrite();
    // Stream identifiers of promised requests not yet dispatched; made on first use.
    TStringList* PendingPushPromises();

    TjovWSHTTP2RequestEvent OnHTTP2Request;

    // ---- virtual operations ----
    virtual void OnWriteBytesEvent(TjovHTTP2_Frame* Sender, const uint8_t* aBytes, size_t aLength);
    virtual uint32_t OnRequestPromisedStreamIdEvent();
    // GOAWAY with the last stream this side processed, the code and the debug text; then the connection
    // is dropped.
    virtual void SendGoAway(Th2ErrorCodes aErrorCode, const std::string& aText);
    virtual void OnReadStreamResponseEvent(TjovHTTP2_Frame* Sender, TjovHTTP2_StreamResponse* aStream);
    virtual void OnReadFrameSettingsEvent(TjovHTTP2_Frame* Sender, TjovHTTP2_Frame_Settings* aFrame);
    virtual void OnReadFramePingEvent(TjovHTTP2_Frame* Sender, TjovHTTP2_Frame_Ping* aFrame);
    virtual void OnReadFrameWindowUpdateEvent(TjovHTTP2_Frame* Sender, TjovHTTP2_Frame_WindowUpdate* aFrame);
    virtual void OnReadFrameHeadersEvent(TjovHTTP2_Frame* Sender, TjovHTTP2_Frame_Headers* aFrame);
    virtual void OnReadFrameDataEvent(TjovHTTP2_Frame* Sender, TjovHTTP2_Frame_Data* aFrame);
    virtual void OnReadFramePriorityEvent(TjovHTTP2_Frame* Sender, TjovHTTP2_Frame_Priority* aFrame);
    virtual void OnReadFramePushPromiseEvent(TjovHTTP2_Frame* Sender, TjovHTTP2_Frame_PushPromise* aFrame);
    virtual void OnReadFrameGoAwayEvent(TjovHTTP2_Frame* Sender, TjovHTTP2_Frame_GoAway* aFrame);
    virtual void OnReadFrameContinuationEvent(TjovHTTP2_Frame* Sender, TjovHTTP2_Frame_Continuation* aFrame);
    virtual void OnReadFrameRSTStreamEvent(TjovHTTP2_Frame* Sender, TjovHTTP2_Frame_RSTStream* aFrame);
    // Writes our SETTINGS, enables the connection and fires OnUpdate(Self, 1).
    virtual void StartHTTP2();
    // A response record as HEADERS (and DATA) on aStreamIdentifierPush when above 0, else on
    // aStreamIdentifierRequest; each of aPushLinks is promised on the request's stream first. aFields,
    // when given, are the record's head as fields (lower-case names), read in place of its raw lines;
    // their texts are taken over (the list is left empty).
    virtual void SendHTTP2Response(TNetHTTPRequestInfo* ARequestInfo, TNetHTTPResponseInfo* AResponseInfo,
                                   uint32_t aStreamIdentifierPush, uint32_t aStreamIdentifierRequest,
                                   TStrings* aPushLinks, TjovHTTP2_HeaderList* aFields = nullptr);
    virtual void SendHTTP2ResponseText(const std::string& aText, const std::string& aContentType,
                                       uint32_t aStreamIdentifier);
    // 302 to aURL on the stream (0: the request being answered).
    virtual void SendHTTP2Redirect(const std::string& aURL, uint32_t aStreamIdentifier = 0);
    // 200, no-cache, the type and the whole stream.
    virtual void SendHTTP2ResponseStream(TStream* aStream, const std::string& aContentType,
                                         uint32_t aStreamIdentifier);
    // A reply of its status alone on the stream (0: the request being answered).
    virtual void SendHTTP2Status(int32_t aCode, uint32_t aStreamIdentifier = 0);
    // PUSH_PROMISE of GET aPath on the request's stream; false when the peer refuses pushes or has as many
    // open as it allows.
    virtual bool SendHTTP2PushPromise(const std::string& aPath, const std::string& aAuthority,
                                      uint32_t aStreamIdentifierRequest = 0);
    virtual void DispatchPromisedRequest(uint32_t aStreamIdentifier);
    void DispatchPendingPromises();
    // One pass over the buffered input.
    virtual void ReadHTTP2();

    // Whether push promises may be sent: ours and the peer's ENABLE_PUSH.
    bool HTTP2PushAllowed();
    // The stream whose request this thread is answering on this connection (0: none).
    uint32_t CurrentHTTP2Stream() const;
    // That stream's reply has begun.
    bool CurrentHTTP2StreamAnswered() const;
    // Called by a request handler on the reading thread: the stream's request is answered later, on
    // another thread, which then calls CompleteHTTP2Stream. Until then the stream stays open (and counts
    // against the concurrent-stream limit).
    void DeferHTTP2Stream();
    // The answer of a deferred stream: AnswerHTTP2Stream makes this thread the one answering it, until
    // CompleteHTTP2Stream, which sends a 404 when nothing was sent and closes the stream.
    void AnswerHTTP2Stream(uint32_t aStreamIdentifier);
    void CompleteHTTP2Stream(uint32_t aStreamIdentifier);
    // Collects writes until the outermost EndHTTP2Batch, which sends them in one write.
    void BeginHTTP2Batch();
    void EndHTTP2Batch();

protected:
    // The buffered input as one run of octets (valid until the next ConsumeInput).
    virtual const uint8_t* PeekInput(int64_t& VCount) = 0;
    virtual void ConsumeInput(int64_t ACount) = 0;
    // Ends the connection (after GOAWAY); the socket-bound connection drops its peer.
    virtual void HTTP2DropConnection() {}
    // Sends what a batch collected.
    void WriteHTTP2Output();
    // Closes a stream on our side once its reply has gone out as a whole or was refused.
    void FinishHTTP2Stream(uint32_t aStreamIdentifier);

private:
    void WireFrame(TjovHTTP2_Frame* aFrame);
    void CheckSettingsReceived();
    void WriteHeaderBlock(uint32_t aStreamIdentifier, bool aEndStream);
    void QueueBody(uint32_t aStreamIdentifier, std::vector<uint8_t>&& aBody);
    void HandleHTTP2Exception(const TjovHTTP2Exception& E);

    std::unique_ptr<TjovHTTP2_Frame> FFrameRead;
    std::unique_ptr<TjovHTTP2_Frame> FFrameWrite;
    std::unique_ptr<TStringList> FPendingPushPromises;
    // The buffers of the HTTP/2 passes, made with the first of them: a connection that never speaks
    // HTTP/2 (every WebSocket one) carries only the pointer.
    struct TBuffers : public TObject {
        // Reused for each request's header lines.
        TStringList RequestLines;
        TNetBytes RequestBytes;
        // Output collected while a batch is open (under the connection lock).
        TNetBytes Out;
        // The pass's copy of the input.
        TNetBytes In;
    };
    TLazyOwned<TBuffers> FBuffers;
    TBuffers& Buffers() { return *FBuffers.Get(); }
    int FBatch = 0;
    bool FCurrentDeferred = false;
    uint32_t FLastProcessed = 0;
    std::atomic<bool> FGoAwaySent{false};
};

} // namespace jov
