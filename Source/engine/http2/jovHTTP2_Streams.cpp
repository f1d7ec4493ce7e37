/*
 * Applies received frames to stream states, keeps the stream records by identifier, and sends DATA
 * only as far as the connection window and the stream window both allow. An item goes through
 * AddAndFlush, or Add and Flush, to SendItem, which cuts it into frames and charges both windows.
 * WindowUpdate and SetInitialWindowSize only change the windows, so queued DATA moves at the next
 * flush. The mutexes are recursive because locked methods call one another. A finished stream
 * loses its window entry and enters a bounded list, so that a late update does not bring the entry
 * back.
 */
#include "jovHTTP2_Streams.h"

#include <algorithm>

namespace jov {

namespace {
constexpr const char* kWindowOverflow = "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.";
constexpr size_t kFinishedKept = 256;
} // namespace

// ---- a stream ----

TjovHTTP2Request* TjovHTTP2_StreamResponse::Request() {
    if (!FRequest) FRequest = std::make_unique<TjovHTTP2Request>();
    return FRequest.get();
}

void TjovHTTP2_StreamResponse::AddFrame(Th2FrameType aType, bool aEndStream, bool aReadRole) {
    // Stream 0 is the connection itself and has no state.
    if (StreamIdentifier == 0) return;
    switch (StreamState) {
    case h2ssIdle:
        // HEADERS with END_STREAM skips h2ssOpen: the peer has sent all it will, while our half
        // stays open for the answer.
        if (aType == h2ftHEADERS)
            StreamState = aEndStream ? h2ssHalfClosedRemote : h2ssOpen;
        else if (aType == h2ftPUSH_PROMISE)
            StreamState = h2ssReservedRemote;
        else if (aType != h2ftPRIORITY) // RFC 9113 section 5.1: PRIORITY may name an idle stream
            RaiseHTTP2Error(h2erPROTOCOL_ERROR, "Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
        break;
    case h2ssReservedLocal:
        if (aType == h2ftRST_STREAM)
            StreamState = h2ssClosed;
        else if (aType != h2ftPRIORITY && aType != h2ftWINDOW_UPDATE)
            RaiseHTTP2Error(
                h2erPROTOCOL_ERROR,
                "Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
        break;
    case h2ssReservedRemote:
        // Our half of a promised stream never carries anything, so its HEADERS leave only the
        // peer's half open, or nothing with END_STREAM.
        if (aType == h2ftHEADERS)
            StreamState = aEndStream ? h2ssClosed : h2ssHalfClosedLocal;
        else if (aType == h2ftRST_STREAM)
            StreamState = h2ssClosed;
        else if (aType != h2ftPRIORITY && aType != h2ftWINDOW_UPDATE)
            RaiseHTTP2Error(h2erPROTOCOL_ERROR, "Reserved Remote Stream only accepts HEADERS, RST_STREAM, "
                                                "PRIORITY or WINDOW_UPDATE Frames.");
        break;
    case h2ssOpen:
        // Only RST_STREAM or an END_STREAM on DATA or HEADERS moves an open stream; other types
        // leave it as it is.
        if (aType == h2ftRST_STREAM)
            StreamState = h2ssClosed;
        else if ((aType == h2ftDATA || aType == h2ftHEADERS) && aEndStream)
            StreamState = h2ssHalfClosedRemote;
        break;
    case h2ssHalfClosedLocal:
        // Our half is closed already, so the peer's END_STREAM finishes the stream.
        if (aType == h2ftRST_STREAM || ((aType == h2ftDATA || aType == h2ftHEADERS) && aEndStream))
            StreamState = h2ssClosed;
        break;
    case h2ssHalfClosedRemote:
        // CONTINUATION is let through because HEADERS with END_STREAM may have brought the stream
        // here before its header block was complete.
        if (aType == h2ftRST_STREAM)
            StreamState = h2ssClosed;
        else if (aType != h2ftPRIORITY && aType != h2ftWINDOW_UPDATE && aType != h2ftCONTINUATION)
            RaiseHTTP2Error(
                h2erSTREAM_CLOSED,
                "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.",
                h2errRST_STREAM, StreamIdentifier);
        break;
    case h2ssClosed:
        if (aType != h2ftPRIORITY)
            RaiseHTTP2Error(h2erSTREAM_CLOSED, "Stream is closed.", h2errRST_STREAM, StreamIdentifier);
        break;
    }
    // Streams the peer opens have odd identifiers in a read role; promised ones are even.
    if (aReadRole && !Pushed && (aType == h2ftDATA || aType == h2ftHEADERS) && StreamIdentifier % 2 == 0)
        RaiseHTTP2Error(h2erPROTOCOL_ERROR, "Received Stream Identifier is Even.");
    // The identifier checks follow the switch, so the state may already have moved when they
    // raise.
    if (aReadRole && aType == h2ftPUSH_PROMISE && StreamIdentifier % 2 == 1)
        RaiseHTTP2Error(h2erPROTOCOL_ERROR, "Received Stream Identifier is Odd.");
}

// ---- the records ----

TjovHTTP2_StreamResponse* TjovHTTP2_StreamResponses::GetStream(uint32_t aStreamIdentifier) const {
    // The lock covers the lookup only. The map keeps ownership: the pointer holds until
    // DeleteStream removes the record, and growth of the map does not move it.
    std::lock_guard lock(FLock);
    auto it = FStreams.find(aStreamIdentifier);
    return it == FStreams.end() ? nullptr : it->second.get();
}

TjovHTTP2_StreamResponse* TjovHTTP2_StreamResponses::AddStream(uint32_t aStreamIdentifier) {
    std::lock_guard lock(FLock);
    auto& slot = FStreams[aStreamIdentifier];
    if (!slot) slot = std::make_unique<TjovHTTP2_StreamResponse>(aStreamIdentifier);
    return slot.get();
}

TjovHTTP2_StreamResponse* TjovHTTP2_StreamResponses::AddRequest(uint32_t aStreamIdentifier,
                                                                TjovHTTP2Request* aRequest) {
    std::lock_guard lock(FLock);
    // GetStream and AddStream lock again on this thread; the outer lock makes the search and the
    // insertion one step.
    if (auto* existing = GetStream(aStreamIdentifier)) return existing;
    auto* stream = AddStream(aStreamIdentifier);
    stream->StreamState = h2ssOpen;
    // The flag exempts a promised stream from the even-identifier check in AddFrame.
    stream->Pushed = aStreamIdentifier % 2 == 0;
    if (aRequest) stream->Request()->Assign(aRequest);
    return stream;
}

bool TjovHTTP2_StreamResponses::DeleteStream(uint32_t aStreamIdentifier) {
    std::lock_guard lock(FLock);
    return FStreams.erase(aStreamIdentifier) > 0;
}

size_t TjovHTTP2_StreamResponses::OpenCount() const {
    std::lock_guard lock(FLock);
    size_t n = 0;
    for (const auto& [id, s] : FStreams)
        n += s->IsOpen() ? 1 : 0;
    return n;
}

size_t TjovHTTP2_StreamResponses::Count() const {
    std::lock_guard lock(FLock);
    return FStreams.size();
}

uint32_t TjovHTTP2_StreamIdentifierCounter::GetNewIdentifier() {
    // Zero means that no identifier was given out yet. There is no lock here, so callers must keep
    // their calls from overlapping.
    if (LastIdentifier == 0)
        LastIdentifier = (FrameRole == h2frClientWrite || FrameRole == h2frServerWrite) ? 1 : 2;
    else
        LastIdentifier += 2;
    return LastIdentifier;
}

// ---- sending under flow control ----

int64_t& TjovHTTP2_Write_Data_Frames::Window(uint32_t aStreamIdentifier) {
    // The caller holds FLock. The reference points into the map: insertions leave it valid, but
    // StreamFinished for this stream ends it.
    auto it = FWindows.find(aStreamIdentifier);
    if (it != FWindows.end()) return it->second;
    return FWindows.emplace(aStreamIdentifier, int64_t(FInitialWindowSize)).first->second;
}

void TjovHTTP2_Write_Data_Frames::StreamFinished(uint32_t aStreamIdentifier) {
    std::lock_guard lock(FLock);
    FWindows.erase(aStreamIdentifier);
    FFinished.push_back(aStreamIdentifier);
    // The bound never goes down, even when entries leave the list, so an identifier above it is
    // surely not listed.
    FFinishedBound = std::max(FFinishedBound, aStreamIdentifier);
    // Past 256 entries the oldest is forgotten, and a late update for it is then handled like one
    // for a new stream.
    if (FFinished.size() > kFinishedKept) FFinished.pop_front();
}

void TjovHTTP2_Write_Data_Frames::ForgetFinished(uint32_t aStreamIdentifier) {
    // A new stream's identifier lies above every finished one: the list is searched only below that.
    if (aStreamIdentifier <= FFinishedBound) {
        auto f = std::find(FFinished.begin(), FFinished.end(), aStreamIdentifier);
        if (f != FFinished.end()) FFinished.erase(f);
    }
}

void TjovHTTP2_Write_Data_Frames::Add(TjovHTTP2_Write_Data_Frame&& aItem) {
    std::lock_guard lock(FLock);
    Window(aItem.StreamIdentifier);
    ForgetFinished(aItem.StreamIdentifier);
    FItems.push_back(std::move(aItem));
}

bool TjovHTTP2_Write_Data_Frames::SendItem(TjovHTTP2_Write_Data_Frame& item, int64_t& window,
                                           size_t aMaxFrameSize, const TFrameWriter& aWriter) {
    const uint32_t sid = item.StreamIdentifier;
    // An empty DATA frame costs no window.
    if (item.Data.size() == item.Sent) {
        aWriter(sid, nullptr, 0, item.EndStream);
    }
    // Example: 40,000 octets, frames of at most 16,384, a stream window of 65,535 and a connection
    // window of 30,000. Frames of 16,384 and 13,616 go out, the connection window is 0, the stream
    // window 35,535, and the result is false with Sent at 30,000.
    while (item.Sent < item.Data.size() && window > 0 && ConnectionWindowSize > 0) {
        // The casts rely on the loop condition: a window can be negative after a SETTINGS change,
        // and as a size_t it would be huge.
        size_t n = std::min<size_t>(
            {item.Data.size() - item.Sent, aMaxFrameSize, size_t(window), size_t(ConnectionWindowSize)});
        const bool last = item.Sent + n == item.Data.size();
        aWriter(sid, item.Data.data() + item.Sent, n, last && item.EndStream);
        // Counted after the writer returns, so a frame whose writer raises is not charged.
        item.Sent += n;
        window -= int64_t(n);
        ConnectionWindowSize -= int64_t(n);
    }
    return item.Sent == item.Data.size();
}

void TjovHTTP2_Write_Data_Frames::AddAndFlush(TjovHTTP2_Write_Data_Frame&& aItem, size_t aMaxFrameSize,
                                              const TFrameWriter& aWriter) {
    std::lock_guard lock(FLock);
    // Items already waiting go first, so the new one joins the end of the queue.
    if (!FItems.empty()) {
        Add(std::move(aItem));
        Flush(aMaxFrameSize, aWriter);
        return;
    }
    // Nothing else waits, so the item is the whole flush: it is sent from here, and only what the
    // windows hold back is queued (a stream that sends all and ends needs no window kept either).
    const uint32_t sid = aItem.StreamIdentifier;
    ForgetFinished(sid);
    auto known = FWindows.find(sid);
    // A local window stands in for a missing entry. With 65,535 at the start, a 100-octet item
    // that ends the stream leaves no entry, while one that does not end it stores 65,435.
    int64_t fresh = int64_t(FInitialWindowSize);
    int64_t& window = known != FWindows.end() ? known->second : fresh;
    if (SendItem(aItem, window, aMaxFrameSize, aWriter)) {
        if (aItem.EndStream)
            StreamFinished(sid);
        else if (known == FWindows.end())
            FWindows.emplace(sid, fresh);
        return;
    }
    // What was spent must be stored with the queued rest, or the next Flush would start again from
    // a full initial window.
    if (known == FWindows.end()) FWindows.emplace(sid, fresh);
    FItems.push_back(std::move(aItem));
}

void TjovHTTP2_Write_Data_Frames::Flush(size_t aMaxFrameSize, const TFrameWriter& aWriter) {
    std::lock_guard lock(FLock);
    // Streams that ran out of window in this pass. Their later items are skipped, as they would
    // otherwise overtake the one that waits.
    std::vector<uint32_t> blocked;
    for (auto it = FItems.begin(); it != FItems.end();) {
        TjovHTTP2_Write_Data_Frame& item = *it;
        const uint32_t sid = item.StreamIdentifier;
        if (std::find(blocked.begin(), blocked.end(), sid) != blocked.end()) {
            ++it;
            continue;
        }
        int64_t& window = Window(sid);
        SendItem(item, window, aMaxFrameSize, aWriter);
        if (item.Sent < item.Data.size()) {
            // With the connection window spent the pass ends here, and the items behind this one
            // wait as well.
            if (ConnectionWindowSize <= 0) break;
            blocked.push_back(sid);
            ++it;
            continue;
        }
        // This erases the entry behind window, so it comes after the last use of that reference
        // and before item itself is erased.
        if (item.EndStream) StreamFinished(sid);
        it = FItems.erase(it);
    }
}

void TjovHTTP2_Write_Data_Frames::WindowUpdate(uint32_t aStreamIdentifier, uint32_t aIncrement) {
    std::lock_guard lock(FLock);
    if (aStreamIdentifier == 0) {
        // The sum is taken in 64 bits and cannot wrap before the test: from 65,535, an increment
        // of up to 2,147,418,112 fits.
        if (ConnectionWindowSize + int64_t(aIncrement) > kHTTP2MaxWindowSize)
            RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, kWindowOverflow);
        ConnectionWindowSize += aIncrement;
        return;
    }
    // Kept for a stream that has nothing queued yet, unless it has finished sending.
    if (FWindows.find(aStreamIdentifier) == FWindows.end()) {
        if (aStreamIdentifier <= FFinishedBound &&
            std::find(FFinished.begin(), FFinished.end(), aStreamIdentifier) != FFinished.end())
            return;
        // Updates for streams without an entry cannot grow the map past this limit; beyond it they
        // are dropped.
        if (FWindows.size() >= MaxTrackedStreams) return;
    }
    int64_t& window = Window(aStreamIdentifier);
    if (window + int64_t(aIncrement) > kHTTP2MaxWindowSize)
        RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, kWindowOverflow, h2errRST_STREAM, aStreamIdentifier);
    window += aIncrement;
}

void TjovHTTP2_Write_Data_Frames::SetInitialWindowSize(uint32_t aValue) {
    std::lock_guard lock(FLock);
    // The difference may be negative: going from 65,535 to 16,384 gives -49,151, and a stream with
    // 10,000 left falls to -39,151. It then sends no octets until updates lift it above zero. The
    // connection window is not touched.
    const int64_t delta = int64_t(aValue) - int64_t(FInitialWindowSize);
    for (auto& [sid, window] : FWindows) {
        if (window + delta > kHTTP2MaxWindowSize)
            RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR,
                            "SETTINGS FRAME: Initial Window Size overflows a stream window.");
        window += delta;
    }
    FInitialWindowSize = aValue;
}

void TjovHTTP2_Write_Data_Frames::Purge(uint32_t aStreamIdentifier) {
    std::lock_guard lock(FLock);
    // A partly sent item goes too; what it already took from the connection window is not given
    // back.
    FItems.remove_if(
        [&](const TjovHTTP2_Write_Data_Frame& i) { return i.StreamIdentifier == aStreamIdentifier; });
    StreamFinished(aStreamIdentifier);
}

int64_t TjovHTTP2_Write_Data_Frames::StreamWindowSize(uint32_t aStreamIdentifier) const {
    std::lock_guard lock(FLock);
    auto it = FWindows.find(aStreamIdentifier);
    // A stream without an entry reports the initial size, and asking does not create one.
    return it == FWindows.end() ? int64_t(FInitialWindowSize) : it->second;
}

size_t TjovHTTP2_Write_Data_Frames::Count() const {
    std::lock_guard lock(FLock);
    return FItems.size();
}

size_t TjovHTTP2_Write_Data_Frames::QueuedOctets() const {
    std::lock_guard lock(FLock);
    size_t n = 0;
    for (const auto& i : FItems)
        n += i.Data.size() - i.Sent;
    return n;
}

size_t TjovHTTP2_Write_Data_Frames::TrackedStreams() const {
    std::lock_guard lock(FLock);
    return FWindows.size();
}

} // namespace jov
