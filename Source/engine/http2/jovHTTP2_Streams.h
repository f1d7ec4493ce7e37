// HTTP/2 streams: the record of each stream a frame object reads (state machine of RFC 9113 section 5.1,
// the decoded header list and the collected DATA), the queue that sends DATA under the peer's
// flow-control windows, and the counter of new stream identifiers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "jovHTTP2_Classes.h"
#include "jovHTTP2_HPACK.h"

namespace jov {

inline constexpr int64_t kHTTP2MaxWindowSize = 2147483647;

class TjovHTTP2_StreamResponse {
public:
    explicit TjovHTTP2_StreamResponse(uint32_t aStreamIdentifier) : StreamIdentifier(aStreamIdentifier) {}

    std::string ID() const { return std::to_string(StreamIdentifier); }
    // Applies a frame received on this stream to its state (RFC 9113 section 5.1); raises the stream
    // errors of the state table. aReadRole: identifiers opened by the peer are odd.
    void AddFrame(Th2FrameType aType, bool aEndStream, bool aReadRole);
    bool IsOpen() const {
        return StreamState == h2ssOpen || StreamState == h2ssHalfClosedLocal ||
               StreamState == h2ssHalfClosedRemote;
    }
    // Made on first use.
    TjovHTTP2Request* Request();
    bool HasRequest() const { return FRequest != nullptr; }

    uint32_t StreamIdentifier;
    Th2StreamState StreamState = h2ssIdle;
    // What the peer may still send on this stream, and what it sent since we last gave it back.
    int64_t WindowSize = 65535;
    int64_t Consumed = 0;
    // The decoded header list (pseudo-headers first) once the block is complete.
    TjovHTTP2_HeaderList Headers;
    bool HasHeaders = false;
    // The DATA octets received so far.
    std::vector<uint8_t> Data;
    // A promised stream.
    bool Pushed = false;

private:
    std::unique_ptr<TjovHTTP2Request> FRequest;
};

// The records by stream identifier. A record is dropped when its stream closes, so a long connection
// holds only its open streams.
class TjovHTTP2_StreamResponses {
public:
    TjovHTTP2_StreamResponse* GetStream(uint32_t aStreamIdentifier) const;
    TjovHTTP2_StreamResponse* AddStream(uint32_t aStreamIdentifier);
    // The existing record, or a new one in h2ssOpen with a copy of aRequest (a promised stream).
    TjovHTTP2_StreamResponse* AddRequest(uint32_t aStreamIdentifier, TjovHTTP2Request* aRequest);
    bool DeleteStream(uint32_t aStreamIdentifier);
    // Streams open or half-closed.
    size_t OpenCount() const;
    size_t Count() const;

private:
    mutable std::recursive_mutex FLock;
    std::unordered_map<uint32_t, std::unique_ptr<TjovHTTP2_StreamResponse>> FStreams;
};

class TjovHTTP2_StreamIdentifierCounter {
public:
    explicit TjovHTTP2_StreamIdentifierCounter(Th2FrameRole aFrameRole) : FrameRole(aFrameRole) {}
    // 1, 3, 5, ... in the write roles (streams we open); 2, 4, 6, ... in the read roles (promised streams).
    uint32_t GetNewIdentifier();

    Th2FrameRole FrameRole;
    uint32_t LastIdentifier = 0;
};

struct TjovHTTP2_Write_Data_Frame {
    uint32_t StreamIdentifier = 0;
    std::vector<uint8_t> Data;
    size_t Sent = 0;
    bool EndStream = false;
};

// DATA waiting for the peer's windows. Each stream's items go out in order; a stream whose window is
// spent does not hold back the others.
class TjovHTTP2_Write_Data_Frames {
public:
    // Writes one DATA frame (header and payload) into the flush's output.
    using TFrameWriter = std::function<void(uint32_t aStreamIdentifier, const uint8_t* aData, size_t aLength,
                                            bool aEndStream)>;

    void Add(TjovHTTP2_Write_Data_Frame&& aItem);
    // Sends what the windows allow in frames of at most aMaxFrameSize.
    void Flush(size_t aMaxFrameSize, const TFrameWriter& aWriter);
    // Add, then Flush.
    void AddAndFlush(TjovHTTP2_Write_Data_Frame&& aItem, size_t aMaxFrameSize, const TFrameWriter& aWriter);
    // A peer's WINDOW_UPDATE: stream 0 is the connection. Raises FLOW_CONTROL_ERROR past 2^31-1.
    void WindowUpdate(uint32_t aStreamIdentifier, uint32_t aIncrement);
    // The peer's SETTINGS_INITIAL_WINDOW_SIZE: every stream's window moves by the difference.
    void SetInitialWindowSize(uint32_t aValue);
    // The stream has sent all it will (END_STREAM): its window goes, late updates for it are dropped.
    void StreamFinished(uint32_t aStreamIdentifier);
    // Drops the stream's queued DATA and window (RST_STREAM either way).
    void Purge(uint32_t aStreamIdentifier);
    int64_t StreamWindowSize(uint32_t aStreamIdentifier) const;
    size_t Count() const;
    size_t QueuedOctets() const;
    size_t TrackedStreams() const;

    uint32_t InitialWindowSize() const { return FInitialWindowSize; }
    int64_t ConnectionWindowSize = 65535;
    // Windows kept for streams that have nothing queued yet.
    size_t MaxTrackedStreams = 4096;

private:
    int64_t& Window(uint32_t aStreamIdentifier);
    // A stream that sends again is no longer among the finished ones.
    void ForgetFinished(uint32_t aStreamIdentifier);
    // Sends what the windows allow of aItem; true when all of it went.
    bool SendItem(TjovHTTP2_Write_Data_Frame& aItem, int64_t& VWindow, size_t aMaxFrameSize,
                  const TFrameWriter& aWriter);

    mutable std::recursive_mutex FLock;
    std::list<TjovHTTP2_Write_Data_Frame> FItems;
    std::unordered_map<uint32_t, int64_t> FWindows;
    // Streams whose DATA has all gone out: late WINDOW_UPDATEs for them are dropped.
    std::deque<uint32_t> FFinished;
    // No identifier in FFinished is above it.
    uint32_t FFinishedBound = 0;
    uint32_t FInitialWindowSize = 65535;
};

} // namespace jov
