// HTTP/2 frames (RFC 9113 section 4 and 6) for one direction of one connection, without I/O: a frame
// object in a read role is fed received octets in pieces of any size and fires an event per frame; one
// in a write role serializes frames and hands the octets to OnWriteBytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Objects.h"
#include "StringList.h"
#include "jovHTTP2_Classes.h"
#include "jovHTTP2_HPACK.h"
#include "jovHTTP2_Streams.h"

namespace jov {

inline constexpr uint8_t h2flEND_STREAM = 0x1;
inline constexpr uint8_t h2flACK = 0x1;
inline constexpr uint8_t h2flEND_HEADERS = 0x4;
inline constexpr uint8_t h2flPADDED = 0x8;
inline constexpr uint8_t h2flPRIORITY = 0x20;
inline constexpr size_t kHTTP2FrameHeaderSize = 9;

class TjovHTTP2_Frame;

class TjovHTTP2_Frame_Base : public TPersistent {
public:
    explicit TjovHTTP2_Frame_Base(Th2FrameRole aFrameRole) : FrameRole(aFrameRole) {}
    virtual void Clear() {
        StreamIdentifier = 0;
        FrameLength = 0;
        ClearFlags();
    }
    virtual void ClearFlags() {}

    Th2FrameRole FrameRole;
    uint32_t StreamIdentifier = 0;
    uint32_t FrameLength = 0;
};

class TjovHTTP2_Frame_Data : public TjovHTTP2_Frame_Base {
public:
    using TjovHTTP2_Frame_Base::TjovHTTP2_Frame_Base;
    void ClearFlags() override { EndStream = Padded = false; }
    void Clear() override {
        TjovHTTP2_Frame_Base::Clear();
        Data.clear();
        PadLength = 0;
        StreamIdentifierRequest = 0;
        View = nullptr;
        ViewLength = 0;
    }
    // The octets of a received frame, padding stripped: valid during its event only.
    const uint8_t* View = nullptr;
    size_t ViewLength = 0;
    // The octets to send (write role).
    std::vector<uint8_t> Data;
    bool EndStream = false;
    bool Padded = false;
    uint8_t PadLength = 0;
    uint32_t StreamIdentifierRequest = 0;
};

class TjovHTTP2_Frame_Headers : public TjovHTTP2_Frame_Base {
public:
    using TjovHTTP2_Frame_Base::TjovHTTP2_Frame_Base;
    void ClearFlags() override { EndStream = EndHeaders = Padded = Priority = false; }
    void Clear() override {
        TjovHTTP2_Frame_Base::Clear();
        Headers.clear();
        PadLength = 0;
        StreamDependency = 0;
        Weight = 0;
        Exclusive = false;
    }
    // "name: value" (a pseudo-header begins with ":"), for writing.
    void AddHeaderLine(std::string_view aLine) {
        Headers.push_back(TjovHTTP2_HPACK::HeaderLineToEntry(aLine));
    }
    // The list as name "=" value lines.
    void GetHeaderLines(TStrings* aLines) const;

    TjovHTTP2_HeaderList Headers;
    bool EndStream = false;
    bool EndHeaders = false;
    bool Padded = false;
    bool Priority = false;
    uint8_t PadLength = 0;
    uint32_t StreamDependency = 0;
    uint8_t Weight = 0;
    bool Exclusive = false;
};

class TjovHTTP2_Frame_Priority : public TjovHTTP2_Frame_Base {
public:
    using TjovHTTP2_Frame_Base::TjovHTTP2_Frame_Base;
    uint32_t StreamDependency = 0;
    uint8_t Weight = 0;
    bool Exclusive = false;
};

class TjovHTTP2_Frame_RSTStream : public TjovHTTP2_Frame_Base {
public:
    using TjovHTTP2_Frame_Base::TjovHTTP2_Frame_Base;
    Th2ErrorCodes ErrorCode = h2erNO_ERROR;
};

// The peer's values once read: a received frame changes only the values it names.
class TjovHTTP2_Frame_Settings : public TjovHTTP2_Frame_Base {
public:
    using TjovHTTP2_Frame_Base::TjovHTTP2_Frame_Base;
    void ClearFlags() override { ACK = false; }
    // Back to the defaults of RFC 9113 section 6.5.2.
    void Reset();
    void Assign(TPersistent* aSource) override;
    // Bit (1 << id) for each identifier the last received frame named.
    bool Named(int aIdentifier) const { return (NamedMask >> aIdentifier) & 1; }

    bool ACK = false;
    uint32_t HeaderTableSize = 4096;
    bool EnablePush = true;
    uint32_t MaxConcurrentStreams = 2147483647;
    uint32_t InitialWindowSize = 65535;
    uint32_t MaxFrameSize = 16384;
    uint32_t MaxHeaderListSize = 2147483647;
    bool EnableConnectProtocol = false;
    uint32_t NamedMask = 0;
};

class TjovHTTP2_Frame_PushPromise : public TjovHTTP2_Frame_Base {
public:
    using TjovHTTP2_Frame_Base::TjovHTTP2_Frame_Base;
    void ClearFlags() override { EndHeaders = Padded = false; }
    TjovHTTP2_HeaderList Headers;
    bool EndHeaders = false;
    bool Padded = false;
    uint8_t PadLength = 0;
    uint32_t PromisedStreamid = 0;
    // Asked for the promised identifier when writing.
    std::function<uint32_t()> OnRequestPromisedStreamId;
};

class TjovHTTP2_Frame_Ping : public TjovHTTP2_Frame_Base {
public:
    using TjovHTTP2_Frame_Base::TjovHTTP2_Frame_Base;
    void ClearFlags() override { ACK = false; }
    bool ACK = false;
    std::array<uint8_t, 8> Payload{};
};

class TjovHTTP2_Frame_GoAway : public TjovHTTP2_Frame_Base {
public:
    using TjovHTTP2_Frame_Base::TjovHTTP2_Frame_Base;
    uint32_t LastStreamid = 0;
    Th2ErrorCodes ErrorCode = h2erNO_ERROR;
    // As octets.
    std::string AdditionalDebugData;
};

class TjovHTTP2_Frame_WindowUpdate : public TjovHTTP2_Frame_Base {
public:
    using TjovHTTP2_Frame_Base::TjovHTTP2_Frame_Base;
    uint32_t WindowSizeIncrement = 0;
};

class TjovHTTP2_Frame_Continuation : public TjovHTTP2_Frame_Base {
public:
    using TjovHTTP2_Frame_Base::TjovHTTP2_Frame_Base;
    void ClearFlags() override { EndHeaders = false; }
    bool EndHeaders = false;
    const uint8_t* View = nullptr;
    size_t ViewLength = 0;
};

template <typename T> using TjovHTTP2FrameEvent = std::function<void(TjovHTTP2_Frame* Sender, T* aFrame)>;

enum TjovHTTP2ReadState { h2rsHeader, h2rsPayload, h2rsHeaderWait, h2rsPayloadWait };

class TjovHTTP2_Frame : public TObject {
public:
    explicit TjovHTTP2_Frame(Th2FrameRole aFrameRole);
    ~TjovHTTP2_Frame() override;

    const Th2FrameRole FrameRole;
    bool IsReadRole() const { return FrameRole == h2frClientRead || FrameRole == h2frServerRead; }

    // The header of the frame being read.
    Th2FrameType FrameType = h2ftUNKNOWN;
    uint32_t FrameLength = 0;
    uint32_t StreamIdentifier = 0;
    uint8_t FrameFlags = 0;

    // ---- our own settings, for reading ----
    // The largest frame we accept (our SETTINGS_MAX_FRAME_SIZE).
    uint32_t MaxFrameSize = 16384;
    uint32_t MinFrameSize = 16384;
    // Open streams we accept; 2147483647 turns the check off.
    uint32_t MaxConcurrentStreams = 2147483647;
    // Our SETTINGS_MAX_HEADER_LIST_SIZE: the decoded list and the block's octets are capped by it.
    size_t MaxHeaderListSize = 65536;
    // The DATA octets one stream may collect.
    size_t MaxDataSize = 16 * 1024 * 1024;
    // Our SETTINGS_INITIAL_WINDOW_SIZE: each new stream's receive window.
    uint32_t InitialReadWindowSize = 65535;
    // Our SETTINGS_ENABLE_CONNECT_PROTOCOL (RFC 8441): ":protocol" is then accepted in requests.
    bool EnableConnectProtocol = false;
    // Streams the peer resets before they end, beyond those that end normally, and SETTINGS or PING
    // frames that ask for an answer between two new streams within ControlFramesSpanMS: past either,
    // ENHANCE_YOUR_CALM. The span keeps a long-lived connection that a peer pings now and then open.
    uint32_t MaxResetStreams = 1000;
    uint32_t MaxControlFrames = 1000;
    uint32_t ControlFramesSpanMS = 10000;

    // The connection's receive window: what the peer may still send.
    int64_t ReadWindowSize = 65535;
    uint32_t LastStreamIdentifierRecv = 0;

    // ---- the peer's settings, for writing ----
    uint32_t PeerMaxFrameSize = 16384;

    // ---- events ----
    std::function<void(TjovHTTP2_Frame* Sender, const uint8_t* aBytes, size_t aLength)> OnWriteBytes;
    TjovHTTP2FrameEvent<TjovHTTP2_Frame_Data> OnReadFrameData;
    TjovHTTP2FrameEvent<TjovHTTP2_Frame_Headers> OnReadFrameHeaders;
    TjovHTTP2FrameEvent<TjovHTTP2_Frame_Priority> OnReadFramePriority;
    TjovHTTP2FrameEvent<TjovHTTP2_Frame_RSTStream> OnReadFrameRSTStream;
    TjovHTTP2FrameEvent<TjovHTTP2_Frame_Settings> OnReadFrameSettings;
    TjovHTTP2FrameEvent<TjovHTTP2_Frame_PushPromise> OnReadFramePushPromise;
    TjovHTTP2FrameEvent<TjovHTTP2_Frame_Ping> OnReadFramePing;
    TjovHTTP2FrameEvent<TjovHTTP2_Frame_GoAway> OnReadFrameGoAway;
    TjovHTTP2FrameEvent<TjovHTTP2_Frame_WindowUpdate> OnReadFrameWindowUpdate;
    TjovHTTP2FrameEvent<TjovHTTP2_Frame_Continuation> OnReadFrameContinuation;
    // A stream's request or response is complete (END_STREAM), after the content-length check.
    std::function<void(TjovHTTP2_Frame* Sender, TjovHTTP2_StreamResponse* Stream)> OnReadStreamResponse;
    // Each DATA frame's octets on a stream.
    std::function<void(TjovHTTP2_Frame* Sender, TjovHTTP2_StreamResponse* Stream, const uint8_t* aBytes,
                       size_t aLength)>
        OnReadStreamResponseFragment;

    // ---- reading ----
    // Takes received octets in any split. Protocol errors raise TjovHTTP2Exception; the owner then ends
    // the connection (GOAWAY) or the stream (RST_STREAM). After a stream error it goes on with the next
    // call, which first reads what followed the failed frame (ReadBytes(nullptr, 0) reads just that).
    void ReadBytes(const uint8_t* aBytes, size_t aLength);
    void ReadBytes(const std::vector<uint8_t>& aBytes) { ReadBytes(aBytes.data(), aBytes.size()); }
    TjovHTTP2ReadState ReadState() const { return FReadState; }

    // ---- payload objects, made on first use ----
    TjovHTTP2_Frame_Data* Frame_Data();
    TjovHTTP2_Frame_Headers* Frame_Headers();
    TjovHTTP2_Frame_Priority* Frame_Priority();
    TjovHTTP2_Frame_RSTStream* Frame_RSTStream();
    TjovHTTP2_Frame_Settings* Frame_Settings();
    TjovHTTP2_Frame_PushPromise* Frame_PushPromise();
    TjovHTTP2_Frame_Ping* Frame_Ping();
    TjovHTTP2_Frame_GoAway* Frame_GoAway();
    TjovHTTP2_Frame_WindowUpdate* Frame_WindowUpdate();
    TjovHTTP2_Frame_Continuation* Frame_Continuation();
    TjovHTTP2_HPACK* HPACK();
    TjovHTTP2_StreamIdentifierCounter* StreamIdentifierCounter();

    // ---- streams ----
    TjovHTTP2_StreamResponses& Streams() { return FStreams; }
    TjovHTTP2_StreamResponse* GetStreamResponse(uint32_t aStreamIdentifier) {
        return FStreams.GetStream(aStreamIdentifier);
    }
    // A stream opened by our side (a request we send, a stream we promise), open from now on.
    TjovHTTP2_StreamResponse* AddStreamRequest(uint32_t aStreamIdentifier, TjovHTTP2Request* aRequest);
    // The stream is done on our side too: its record is dropped (0 does nothing).
    void DeleteStreamRequest(uint32_t aStreamIdentifier);
    // A stream the peer may no longer use: opened earlier and forgotten since.
    bool IsClosedStream(uint32_t aStreamIdentifier) const;

    // ---- writing ----
    // Writes the frame of FrameType from its payload object: HEADERS, RST_STREAM, PING, GOAWAY, SETTINGS,
    // WINDOW_UPDATE and PUSH_PROMISE; DATA goes through the send queue.
    void WriteBytes();
    // A header block larger than PeerMaxFrameSize goes on in CONTINUATION frames. Stream 0 takes a new
    // identifier, which is returned.
    uint32_t WriteHeaders(uint32_t aStreamIdentifier, const TjovHTTP2_HeaderList& aHeaders, bool aEndStream);
    void WritePushPromise(uint32_t aStreamIdentifier, uint32_t aPromisedStreamIdentifier,
                          const TjovHTTP2_HeaderList& aHeaders);
    // Our values from Frame_Settings: an entry for each that differs from its default.
    void WriteSettings();
    void WriteSettingsAck();
    void WritePing(const std::array<uint8_t, 8>& aPayload, bool aAck);
    void WriteGoAway(uint32_t aLastStreamid, Th2ErrorCodes aErrorCode, const std::string& aDebugData);
    // Also drops the stream's queued DATA.
    void WriteRSTStream(uint32_t aStreamIdentifier, Th2ErrorCodes aErrorCode);
    void WriteWindowUpdate(uint32_t aStreamIdentifier, uint32_t aIncrement);
    // Queues a copy of the octets and sends what the windows allow.
    void QueueDataFrame(uint32_t aStreamIdentifier, const uint8_t* aData, size_t aLength, bool aEndStream);
    void QueueDataFrame(TjovHTTP2_Frame_Data* aFrame);
    // Queues the octets themselves (no copy).
    void QueueDataFrame(uint32_t aStreamIdentifier, std::vector<uint8_t>&& aData, bool aEndStream);
    void FlushDataFrames();
    TjovHTTP2_Write_Data_Frames& WriteDataFrames() { return FWriteDataFrames; }
    // The peer's INITIAL_WINDOW_SIZE and WINDOW_UPDATE frames, applied to the send queue.
    void SetWriteDataFramesInitialWindowSize(uint32_t aValue);
    void SetWriteDataFramesWindowSize(uint32_t aStreamIdentifier, uint32_t aWindowSizeIncrement);
    // The values a peer's SETTINGS frame named: frame size, table size and initial window.
    void ApplyPeerSettings(const TjovHTTP2_Frame_Settings& aSettings);
    // The stream the peer reset: its queued DATA goes.
    void DeleteDataFrames(uint32_t aStreamIdentifier) { FWriteDataFrames.Purge(aStreamIdentifier); }

private:
    void ReadChunk(const uint8_t* p, size_t n);
    void ProcessFrame(const uint8_t* aPayload, const uint8_t* aRest, size_t aRestLength);
    void ProcessHeader(const uint8_t* aHeader);
    void ProcessPayload(const uint8_t* p, size_t n);
    void ReadData(const uint8_t* p, size_t n);
    void ReadHeaders(const uint8_t* p, size_t n);
    void ReadPriority(const uint8_t* p, size_t n);
    void ReadRSTStream(const uint8_t* p, size_t n);
    void ReadSettings(const uint8_t* p, size_t n);
    void ReadPushPromise(const uint8_t* p, size_t n);
    void ReadPing(const uint8_t* p, size_t n);
    void ReadGoAway(const uint8_t* p, size_t n);
    void ReadWindowUpdate(const uint8_t* p, size_t n);
    void ReadContinuation(const uint8_t* p, size_t n);
    void DecodeBlockFragment(const uint8_t* p, size_t n, bool aEndHeaders);
    void CompleteHeaders();
    void DoReadStreamResponse(TjovHTTP2_StreamResponse* aStream);
    void ValidateHeaderList(const TjovHTTP2_HeaderList& aHeaders) const;
    void CountControlFrame();
    bool IsIdleStream(uint32_t aStreamIdentifier) const;
    void NoteStream(uint32_t aStreamIdentifier);

    void AppendFrameHeader(std::vector<uint8_t>& aOut, size_t aLength, uint8_t aType, uint8_t aFlags,
                           uint32_t aStreamIdentifier) const;
    void WriteFrame(uint8_t aType, uint8_t aFlags, uint32_t aStreamIdentifier, const uint8_t* aPayload,
                    size_t aLength);
    void WriteHeaderBlock(uint8_t aType, uint8_t aFlags, uint32_t aStreamIdentifier,
                          const std::vector<uint8_t>& aPrefix, const std::vector<uint8_t>& aBlock);
    void DoWriteBytes(const std::vector<uint8_t>& aBytes);
    void ReleaseLargeWriteBuffer();
    // With aItem: queues it and sends what the windows allow, as QueueDataFrame.
    void FlushDataFrames(TjovHTTP2_Write_Data_Frame* aItem);

    // Reading.
    TjovHTTP2ReadState FReadState = h2rsHeader;
    std::vector<uint8_t> FBuffer;
    // What followed a frame that raised a stream error.
    std::vector<uint8_t> FBacklog;
    // A header block that goes on in CONTINUATION frames, on this stream.
    bool FExpectContinuation = false;
    uint32_t FBlockStream = 0;
    bool FBlockIsPushPromise = false;
    bool FBlockEndStream = false;
    bool FBlockRefused = false;
    size_t FBlockOctets = 0;
    // The highest stream identifiers known of either parity: above them a stream is idle.
    uint32_t FHighestOdd = 0;
    uint32_t FHighestEven = 0;
    bool FFirstStreamFrame = true;
    int64_t FReadConsumed = 0;
    uint32_t FResetCount = 0;
    uint32_t FControlCount = 0;
    int64_t FControlSpanStart = 0;
    TjovHTTP2_StreamResponses FStreams;
    TjovHTTP2_Write_Data_Frames FWriteDataFrames;

    std::unique_ptr<TjovHTTP2_Frame_Data> FData;
    std::unique_ptr<TjovHTTP2_Frame_Headers> FHeaders;
    std::unique_ptr<TjovHTTP2_Frame_Priority> FPriority;
    std::unique_ptr<TjovHTTP2_Frame_RSTStream> FRSTStream;
    std::unique_ptr<TjovHTTP2_Frame_Settings> FSettings;
    std::unique_ptr<TjovHTTP2_Frame_PushPromise> FPushPromise;
    std::unique_ptr<TjovHTTP2_Frame_Ping> FPing;
    std::unique_ptr<TjovHTTP2_Frame_GoAway> FGoAway;
    std::unique_ptr<TjovHTTP2_Frame_WindowUpdate> FWindowUpdate;
    std::unique_ptr<TjovHTTP2_Frame_Continuation> FContinuation;
    std::unique_ptr<TjovHTTP2_HPACK> FHPACK;
    std::unique_ptr<TjovHTTP2_StreamIdentifierCounter> FCounter;
    std::vector<uint8_t> FWriteBuffer;
};

} // namespace jov
