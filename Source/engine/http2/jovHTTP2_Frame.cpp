/*
 * Reads and writes HTTP/2 frames for one connection, in a client's or a server's role. Incoming
 * octets pass from ReadBytes through ReadChunk, which checks a frame's nine-octet header, gathers
 * its payload and hands it to the reader for its type. HEADERS, PUSH_PROMISE and CONTINUATION meet
 * in DecodeBlockFragment, which shares one HPACK state and the FBlock fields until the block ends.
 * Finished frames and messages go out through handlers, while faults leave as exceptions marked
 * for the stream or the connection. Writers build their frames in the shared FWriteBuffer and pass
 * it to OnWriteBytes; DATA first goes through a queue that answers to the peer's windows.
 */
#include "jovHTTP2_Frame.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Text.h"
#include "jovHTTP2_Helpers.h"

namespace jov {

namespace {

constexpr const char* kPaddingInvalid = "Padding Length is invalid.";
constexpr const char* kFrameSizeError = "Frame Size Error.";
constexpr const char* kBlockTooLarge = "HEADER block exceeds MaxHeaderListSize.";
// A CONTINUATION's header counts against the block's cap, so that a storm of empty ones ends too.
constexpr size_t kBlockSlack = 1024;

// By default the error ends the connection and names no stream; a caller passes h2errRST_STREAM
// and an identifier to fail one stream alone. Callers count on this not returning: the lines after
// a failed check use the values it has just vouched for.
[[noreturn]] void Protocol(const std::string& aMessage, Th2ErrorResponse aResponse = h2errGO_AWAY,
                           uint32_t aStream = 0) {
    RaiseHTTP2Error(h2erPROTOCOL_ERROR, aMessage, aResponse, aStream);
}

// Whether a word holds a zero octet (exact: no false alarm for the word as a whole).
constexpr uint64_t kOnes = 0x0101010101010101ull;
// One top bit per octet: the tests below leave their verdict for an octet in that bit.
constexpr uint64_t kHighs = 0x8080808080808080ull;
// Taking 1 from a zero octet sets its top bit, and ~v drops octets that had that bit already. 0x00
// becomes 0xFF and counts, while 0x81 becomes 0x80 and is masked out. A borrow can mark a 0x01
// above a zero octet, but then the word holds a zero anyway.
inline bool WordHasZero(uint64_t v) {
    return ((v - kOnes) & ~v & kHighs) != 0;
}
// XOR with a word filled with CR turns a CR octet into zero, so the zero test finds it; LF is
// found the same way.
inline bool WordHasCtl(uint64_t v) {
    return WordHasZero(v) || WordHasZero(v ^ (kOnes * '\r')) || WordHasZero(v ^ (kOnes * '\n'));
}

// Whether a word holds an octet from 'A' to 'Z' (exact; octets from 0x80 up never count).
inline bool WordHasUpper(uint64_t v) {
    constexpr uint64_t kLows = kOnes * 127;
    // With the top bits cleared, the sums below stay inside their octets, between 63 and 218, so
    // no carry or borrow reaches a neighbour.
    const uint64_t low = v & kLows;
    // The first term keeps its top bit for octets up to 'Z', the last for octets from 'A' on, and
    // ~v drops those from 0x80 up. For 'A' (65) they give 218 - 65 = 153 and 65 + 63 = 128, both
    // with the bit set; '@' (64) gives 127 in the last and '[' (91) gives 127 in the first, so
    // neither counts.
    return (((kOnes * (127 + ('Z' + 1)) - low) & ~v & (low + kOnes * (127 - ('A' - 1)))) & kHighs) != 0;
}

// A name's faults: 1 an upper-case letter, 2 CR, LF or NUL; eight octets at a time.
unsigned NameFaults(const std::string& s) {
    unsigned faults = 0;
    const char* p = s.data();
    size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t v;
        // memcpy reads the word at whatever alignment the text has. Byte order does not matter,
        // since the tests ask whether an octet occurs and not where.
        std::memcpy(&v, p, 8);
        if (WordHasUpper(v)) faults |= 1;
        if (WordHasCtl(v)) faults |= 2;
    }
    // The last 0 to 7 octets go one at a time: "content-length" has 14, so one word and then six
    // single octets.
    for (; n > 0; p++, n--) {
        if (*p >= 'A' && *p <= 'Z')
            faults |= 1;
        else if (*p == '\r' || *p == '\n' || *p == '\0')
            faults |= 2;
    }
    return faults;
}

bool AllDigits(std::string_view s) {
    // Eighteen digits at most keep the number below 2^63, so the std::stoull in
    // DoReadStreamResponse cannot overflow; the empty text it would throw on fails here too.
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A view of s without space and tab at either end.
// Fields that belong to one HTTP/1.1 connection (RFC 9113 section 8.2.2), told apart by length first:
// every field of every block passes here.
bool IsConnectionHeaderName(const std::string& AName) {
    // The comparison is with lower-case names. "Connection" slips through here, but
    // ValidateHeaderList then refuses it for its upper-case letter.
    switch (AName.size()) {
    case 7:
        return AName == "upgrade";
    case 10:
        return AName == "connection" || AName == "keep-alive";
    case 16:
        return AName == "proxy-connection";
    case 17:
        return AName == "transfer-encoding";
    default:
        return false;
    }
}

// The bit of a request pseudo-header (:method, :scheme, :path, :authority, :protocol), or -1.
int RequestPseudoBit(const std::string& AName) {
    // Bits 0 to 3 follow the order of kRequestPseudo in ValidateHeaderList, which uses the bit as
    // an index to name a missing field. Change the two together.
    switch (AName.size()) {
    case 5:
        return AName == ":path" ? 2 : -1;
    case 7:
        return AName == ":method" ? 0 : AName == ":scheme" ? 1 : -1;
    case 9:
        return AName == ":protocol" ? 4 : -1;
    case 10:
        return AName == ":authority" ? 3 : -1;
    default:
        return -1;
    }
}

// The result points into s, so s must outlive it. Text made of blanks alone gives an empty view.
std::string_view Trimmed(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        a++;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
        b--;
    return std::string_view(s).substr(a, b - a);
}

// Strips the pad length octet and the padding: [aStart, aEnd) is what lies between.
void StripPadding(const uint8_t* p, size_t n, bool aPadded, size_t aFixed, size_t& aStart, size_t& aEnd,
                  uint8_t& aPadLength) {
    aStart = 0;
    aPadLength = 0;
    if (aPadded) {
        if (n < 1) Protocol(kPaddingInvalid);
        aPadLength = p[0];
        aStart = 1;
    }
    // aFixed is the count of octets that must follow the pad length, such as the 5 of a priority.
    // With n = 10 and aFixed = 5, a pad length of 4 just fits (4 + 1 + 5) and 5 is refused. This
    // check also keeps the subtraction below from wrapping.
    if (size_t(aPadLength) + aStart + aFixed > n) Protocol(kPaddingInvalid);
    // aStart still stands before the fixed octets; the caller reads them and moves it on.
    aEnd = n - aPadLength;
}

} // namespace

// Once CompleteHeaders has moved the fields to their stream, the frame's list is empty, so
// received lines must be taken during OnReadFrameHeaders.
void TjovHTTP2_Frame_Headers::GetHeaderLines(TStrings* aLines) const {
    aLines->Clear();
    for (const auto& h : Headers)
        aLines->Add(h.Name + "=" + h.Value);
}

// These are the values that hold until a SETTINGS frame says otherwise. WriteSettings compares
// against the same numbers to decide what to send, so a change here must be made there as well.
// ACK is left as it is.
void TjovHTTP2_Frame_Settings::Reset() {
    HeaderTableSize = 4096;
    EnablePush = true;
    MaxConcurrentStreams = 2147483647;
    InitialWindowSize = 65535;
    MaxFrameSize = 16384;
    MaxHeaderListSize = 2147483647;
    EnableConnectProtocol = false;
    NamedMask = 0;
}

// NamedMask travels with the values, so that ApplyPeerSettings can tell from a copy which settings
// the peer really named. Sources of another class are left to the base class.
void TjovHTTP2_Frame_Settings::Assign(TPersistent* aSource) {
    auto* src = dynamic_cast<TjovHTTP2_Frame_Settings*>(aSource);
    if (!src) {
        TPersistent::Assign(aSource);
        return;
    }
    ACK = src->ACK;
    HeaderTableSize = src->HeaderTableSize;
    EnablePush = src->EnablePush;
    MaxConcurrentStreams = src->MaxConcurrentStreams;
    InitialWindowSize = src->InitialWindowSize;
    MaxFrameSize = src->MaxFrameSize;
    MaxHeaderListSize = src->MaxHeaderListSize;
    EnableConnectProtocol = src->EnableConnectProtocol;
    NamedMask = src->NamedMask;
}

TjovHTTP2_Frame::TjovHTTP2_Frame(Th2FrameRole aFrameRole) : FrameRole(aFrameRole) {}

TjovHTTP2_Frame::~TjovHTTP2_Frame() = default;

// A payload object is made on first use and then kept for the connection. Readers and WriteBytes
// share it, so what it holds lasts until the next frame of its type is read or prepared; a handler
// that needs the values later must copy them.
#define JOV_H2_PAYLOAD(Name, Type, Field)                                                                    \
    Type* TjovHTTP2_Frame::Name() {                                                                          \
        if (!Field) Field = std::make_unique<Type>(FrameRole);                                               \
        return Field.get();                                                                                  \
    }
JOV_H2_PAYLOAD(Frame_Data, TjovHTTP2_Frame_Data, FData)
JOV_H2_PAYLOAD(Frame_Headers, TjovHTTP2_Frame_Headers, FHeaders)
JOV_H2_PAYLOAD(Frame_Priority, TjovHTTP2_Frame_Priority, FPriority)
JOV_H2_PAYLOAD(Frame_RSTStream, TjovHTTP2_Frame_RSTStream, FRSTStream)
JOV_H2_PAYLOAD(Frame_Settings, TjovHTTP2_Frame_Settings, FSettings)
JOV_H2_PAYLOAD(Frame_PushPromise, TjovHTTP2_Frame_PushPromise, FPushPromise)
JOV_H2_PAYLOAD(Frame_Ping, TjovHTTP2_Frame_Ping, FPing)
JOV_H2_PAYLOAD(Frame_GoAway, TjovHTTP2_Frame_GoAway, FGoAway)
JOV_H2_PAYLOAD(Frame_WindowUpdate, TjovHTTP2_Frame_WindowUpdate, FWindowUpdate)
JOV_H2_PAYLOAD(Frame_Continuation, TjovHTTP2_Frame_Continuation, FContinuation)
JOV_H2_PAYLOAD(StreamIdentifierCounter, TjovHTTP2_StreamIdentifierCounter, FCounter)
#undef JOV_H2_PAYLOAD

TjovHTTP2_HPACK* TjovHTTP2_Frame::HPACK() {
    // One object serves both directions: DecodeBlockFragment decodes with it, and WriteHeaders and
    // WritePushPromise encode with it. Replacing it in mid-connection would lose the tables the
    // peer's blocks refer to.
    if (!FHPACK) FHPACK = std::make_unique<TjovHTTP2_HPACK>();
    return FHPACK.get();
}

// ---- streams ----

TjovHTTP2_StreamResponse* TjovHTTP2_Frame::AddStreamRequest(uint32_t aStreamIdentifier,
                                                            TjovHTTP2Request* aRequest) {
    // The request is registered before the reply arrives, so ReadHeaders finds the stream and does
    // not take the reply for a new one. NoteStream makes the identifier count as used, so late
    // frames after its removal are treated as for a closed stream, not an idle one.
    auto* stream = FStreams.AddRequest(aStreamIdentifier, aRequest);
    stream->WindowSize = InitialReadWindowSize;
    NoteStream(aStreamIdentifier);
    return stream;
}

void TjovHTTP2_Frame::DeleteStreamRequest(uint32_t aStreamIdentifier) {
    if (aStreamIdentifier == 0) return;
    // A stream that ran its course pays back one reset of the rapid-reset account.
    if (FStreams.DeleteStream(aStreamIdentifier) && FResetCount > 0) FResetCount--;
}

void TjovHTTP2_Frame::NoteStream(uint32_t aStreamIdentifier) {
    // Clients open odd streams and servers even ones, so the two sequences rise independently and
    // need a mark each.
    uint32_t& highest = aStreamIdentifier % 2 ? FHighestOdd : FHighestEven;
    highest = std::max(highest, aStreamIdentifier);
}

bool TjovHTTP2_Frame::IsIdleStream(uint32_t aStreamIdentifier) const {
    // Opening a stream passes over the lower unused ones of its parity: with the odd mark at 5,
    // stream 7 is idle but 3 is not. Zero is not above either mark, so it does not count as idle.
    return aStreamIdentifier > (aStreamIdentifier % 2 ? FHighestOdd : FHighestEven);
}

bool TjovHTTP2_Frame::IsClosedStream(uint32_t aStreamIdentifier) const {
    // Closed means used or passed over, and no longer listed. With the odd mark at 5 and stream 3
    // absent from FStreams, 3 is closed.
    return aStreamIdentifier != 0 && !IsIdleStream(aStreamIdentifier) &&
           !FStreams.GetStream(aStreamIdentifier);
}

// ---- reading ----

void TjovHTTP2_Frame::ReadBytes(const uint8_t* aBytes, size_t aLength) {
    if (!FBacklog.empty()) {
        std::vector<uint8_t> all;
        // The backlog is emptied before parsing, because another stream error during this pass
        // fills it again. Old octets go ahead of the new ones, and a call with aLength 0 is enough
        // to take up what a stream error left behind.
        all.swap(FBacklog);
        if (aLength) all.insert(all.end(), aBytes, aBytes + aLength);
        ReadChunk(all.data(), all.size());
        return;
    }
    ReadChunk(aBytes, aLength);
}

void TjovHTTP2_Frame::ProcessFrame(const uint8_t* aPayload, const uint8_t* aRest, size_t aRestLength) {
    // The payload is complete here and the header has been checked. Both ways out below return the
    // state to h2rsHeader, since the frame is used up even when its reader refuses it.
    FReadState = h2rsPayload;
    try {
        ProcessPayload(aPayload, FrameLength);
    } catch (const TjovHTTP2Exception& e) {
        // After a stream error the connection goes on: what followed the frame waits for the next call.
        FReadState = h2rsHeader;
        // The rest must be copied, as it may lie in the local vector of ReadBytes, which is
        // destroyed as the exception passes. After a connection error it is dropped.
        if (e.ErrorResponse == h2errRST_STREAM && aRestLength) FBacklog.assign(aRest, aRest + aRestLength);
        throw;
    }
    FReadState = h2rsHeader;
}

void TjovHTTP2_Frame::ReadChunk(const uint8_t* p, size_t n) {
    // A frame begun in an earlier call is completed in the buffer first.
    if (!FBuffer.empty()) {
        // Fewer than nine octets means the header itself was cut. With nine or more it was parsed
        // in the earlier call, and running ProcessHeader again would repeat checks that change
        // state.
        if (FBuffer.size() < kHTTP2FrameHeaderSize) {
            size_t take = std::min(n, kHTTP2FrameHeaderSize - FBuffer.size());
            FBuffer.insert(FBuffer.end(), p, p + take);
            p += take;
            n -= take;
            if (FBuffer.size() < kHTTP2FrameHeaderSize) {
                FReadState = h2rsHeaderWait;
                return;
            }
            // The header is judged as soon as it is whole, so an excessive length is refused
            // before any of its payload is stored.
            ProcessHeader(FBuffer.data());
        }
        // FrameLength may date from an earlier call, so nothing may alter it while a frame waits.
        // With a payload of 100 and 49 octets buffered, 9 + 100 - 49 = 60 are still wanted; an
        // empty payload wants 0 and goes straight on.
        size_t want = kHTTP2FrameHeaderSize + FrameLength - FBuffer.size();
        size_t take = std::min(n, want);
        FBuffer.insert(FBuffer.end(), p, p + take);
        p += take;
        n -= take;
        if (take < want) {
            FReadState = h2rsPayloadWait;
            return;
        }
        std::vector<uint8_t> frame;
        // FBuffer is emptied before the frame is processed. Otherwise an exception would leave the
        // frame there, and the next call would append to it.
        frame.swap(FBuffer);
        ProcessFrame(frame.data() + kHTTP2FrameHeaderSize, p, n);
    }
    // Whole frames are read where they lie.
    while (n >= kHTTP2FrameHeaderSize) {
        ProcessHeader(p);
        // The header stays parsed when the payload is short: FrameLength carries over, and the
        // next call goes straight to gathering the payload.
        if (n - kHTTP2FrameHeaderSize < FrameLength) break;
        const size_t size = kHTTP2FrameHeaderSize + FrameLength;
        ProcessFrame(p + kHTTP2FrameHeaderSize, p + size, n - size);
        p += size;
        n -= size;
    }
    if (n > 0) {
        // With the header known, there is room for the whole frame at once, and later calls append
        // without moving it. MaxFrameSize bounds the reservation, because ProcessHeader has
        // already accepted the length.
        FBuffer.reserve(n >= kHTTP2FrameHeaderSize ? kHTTP2FrameHeaderSize + FrameLength
                                                   : kHTTP2FrameHeaderSize);
        FBuffer.assign(p, p + n);
        FReadState = n >= kHTTP2FrameHeaderSize ? h2rsPayloadWait : h2rsHeaderWait;
    }
}

// The nine octets are length (3), type (1), flags (1) and stream identifier (4). 00 00 08 06 01 00
// 00 00 00 is a PING of 8 octets with ACK set, on the connection. The fields stay in the members
// for the payload reader, which takes its flags and stream from there.
void TjovHTTP2_Frame::ProcessHeader(const uint8_t* h) {
    const uint8_t code = h[3];
    // Types above CONTINUATION fold into h2ftUNKNOWN, which also keeps the index into kStreamRules
    // within the table.
    FrameType = code <= h2ftCONTINUATION ? Th2FrameType(code) : h2ftUNKNOWN;
    FrameLength = ReadHTTP2UInt(h, 3);
    FrameFlags = h[4];
    // The top bit is reserved and has no meaning for the identifier, so it is masked off.
    StreamIdentifier = ReadHTTP2UInt(h + 5, 4) & 0x7FFFFFFF;
    if (FrameType == h2ftUNKNOWN && FExpectContinuation)
        Protocol("UNKNOWN frame must be preceded by Frame with no EndHeaders.");
    if (FrameLength > MaxFrameSize)
        RaiseHTTP2Error(h2erFRAME_SIZE_ERROR,
                        "Frame size greater than MaxFrameSize: " + std::to_string(MaxFrameSize));
    // ReadPing copies eight octets without a check of its own and depends on this one.
    if (FrameType == h2ftPING && FrameLength != 8)
        RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, "PING FRAME: Frame size must be 8 octets.");
    // Which frames name a stream (1) and which the connection (-1), by type.
    static const struct {
        int Stream;
        const char* Message;
    } kStreamRules[] = {
        {1, "DATA FRAME: Stream Identifier can not be zero."},
        {1, "HEADER FRAME: Stream Identifier can not be zero."},
        {1, "PRIORITY FRAME: Stream Identifier can not be zero."},
        {1, "RST_STREAM FRAME: Stream Identifier can not be zero."},
        {-1, "SETTINGS FRAME: Stream Identifier can not be greater than zero."},
        {1, "PUSH PROMISE FRAME: Stream Identifier can not be zero."},
        {-1, "PING FRAME: Stream Identifier can not be greater than zero."},
        {-1, "GO AWAY: Stream Identifier can not be greater than zero."},
        {0, nullptr}, // WINDOW_UPDATE: either
        {1, "CONTINUATION FRAME: Stream Identifier can not be zero."},
        {0, nullptr}, // unknown
    };
    const uint32_t sid = StreamIdentifier;
    // The rows are picked by the numeric frame type, so they must stay in the order of the enum,
    // with the unknown type last.
    const auto& rule = kStreamRules[FrameType];
    if ((rule.Stream > 0 && sid == 0) || (rule.Stream < 0 && sid > 0)) Protocol(rule.Message);
    // This runs once per client connection, on the first DATA, HEADERS or PUSH_PROMISE frame; an
    // identifier above 100 there ends the connection. Later frames are not held to that bound.
    if (FrameRole == h2frClientRead && FFirstStreamFrame &&
        (FrameType == h2ftDATA || FrameType == h2ftHEADERS || FrameType == h2ftPUSH_PROMISE)) {
        if (sid > 100) Protocol("StreamIdentifier is Unexpected.");
        FFirstStreamFrame = false;
    }
    // RFC 9113 section 6.10: a block open in HEADERS or PUSH_PROMISE goes on only in CONTINUATION frames
    // of its own stream.
    if (FExpectContinuation) {
        if (FrameType != h2ftCONTINUATION || sid != FBlockStream)
            Protocol("CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.");
    } else if (FrameType == h2ftCONTINUATION)
        Protocol("CONTINUATION frame must be preceded by Frame with no EndHeaders.");
}

void TjovHTTP2_Frame::ProcessPayload(const uint8_t* p, size_t n) {
    // n is the frame's full length, so a reader can compare it with the size its type demands and
    // trust the result.
    switch (FrameType) {
    case h2ftDATA:
        return ReadData(p, n);
    case h2ftHEADERS:
        return ReadHeaders(p, n);
    case h2ftPRIORITY:
        return ReadPriority(p, n);
    case h2ftRST_STREAM:
        return ReadRSTStream(p, n);
    case h2ftSETTINGS:
        return ReadSettings(p, n);
    case h2ftPUSH_PROMISE:
        return ReadPushPromise(p, n);
    case h2ftPING:
        return ReadPing(p, n);
    case h2ftGOAWAY:
        return ReadGoAway(p, n);
    case h2ftWINDOW_UPDATE:
        return ReadWindowUpdate(p, n);
    case h2ftCONTINUATION:
        return ReadContinuation(p, n);
    case h2ftUNKNOWN:
        return; // RFC 9113 section 4.1: ignored
    }
}

void TjovHTTP2_Frame::ReadData(const uint8_t* p, size_t n) {
    const uint32_t sid = StreamIdentifier;
    const bool endStream = FrameFlags & h2flEND_STREAM;
    const bool padded = FrameFlags & h2flPADDED;
    size_t start, end;
    uint8_t pad;
    StripPadding(p, n, padded, 0, start, end, pad);
    // The whole frame, padding included, counts against both windows (RFC 9113 section 6.9.1).
    if (int64_t(n) > ReadWindowSize)
        RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, "DATA FRAME: flow-control window exceeded.");
    // The connection's window is charged before the stream is looked up, because the sender has
    // spent these octets even if the stream turns out to be closed. FReadConsumed remembers what
    // is still to be given back.
    ReadWindowSize -= int64_t(n);
    FReadConsumed += int64_t(n);
    // The connection's octets are given back as they are consumed, whatever becomes of the stream.
    auto returnConnectionWindow = [&] {
        // Small amounts are saved up, so that not every frame draws a WINDOW_UPDATE. A first frame
        // of 16384 octets sends nothing; the second brings the sum to 32768, which goes back in
        // one update on stream 0.
        if (FReadConsumed > 0 && FReadConsumed >= 32768) {
            const int64_t consumed = FReadConsumed;
            ReadWindowSize += consumed;
            FReadConsumed = 0;
            WriteWindowUpdate(0, uint32_t(consumed));
        }
    };
    TjovHTTP2_StreamResponse* stream = FStreams.GetStream(sid);
    if (!stream) {
        if (IsIdleStream(sid)) Protocol("Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
        // The window must be returned before the error is raised, since the exception skips the
        // rest of this method. The connection lives on after a stream error, and octets lost here
        // would shrink its window for good.
        returnConnectionWindow();
        RaiseHTTP2Error(h2erSTREAM_CLOSED, "DATA FRAME: Stream Identifier already closed.", h2errRST_STREAM,
                        sid);
    }
    stream->AddFrame(h2ftDATA, endStream, IsReadRole());
    // Overrunning the stream's window fails that stream alone, whereas overrunning the
    // connection's window above ends everything.
    if (int64_t(n) > stream->WindowSize) {
        returnConnectionWindow();
        RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, "DATA FRAME: flow-control window exceeded.", h2errRST_STREAM,
                        sid);
    }
    stream->WindowSize -= int64_t(n);
    stream->Consumed += int64_t(n);
    // The windows are charged with n, but the body gets the content alone. A padded frame with n =
    // 20 and a pad length of 4 has start 1 and end 16, so 15 octets are stored.
    const size_t length = end - start;
    if (stream->Data.size() + length > MaxDataSize)
        RaiseHTTP2Error(h2erENHANCE_YOUR_CALM, "DATA FRAME: stream data exceeds MaxDataSize.");
    stream->Data.insert(stream->Data.end(), p + start, p + end);

    TjovHTTP2_Frame_Data* frame = Frame_Data();
    frame->StreamIdentifier = sid;
    frame->FrameLength = uint32_t(n);
    frame->EndStream = endStream;
    frame->Padded = padded;
    frame->PadLength = pad;
    // The view points into the receive buffer and is withdrawn after the two handlers. A handler
    // that wants the octets later must copy them or read them from the stream's Data.
    frame->View = p + start;
    frame->ViewLength = length;
    if (OnReadFrameData) OnReadFrameData(this, frame);
    if (OnReadStreamResponseFragment) OnReadStreamResponseFragment(this, stream, p + start, length);
    frame->View = nullptr;
    frame->ViewLength = 0;

    returnConnectionWindow();
    // The stream's octets are given back while it may still send.
    if (!endStream && stream->Consumed >= int64_t(InitialReadWindowSize) / 2 && stream->Consumed > 0) {
        const int64_t consumed = stream->Consumed;
        stream->WindowSize += consumed;
        stream->Consumed = 0;
        WriteWindowUpdate(sid, uint32_t(consumed));
    }
    if (endStream) DoReadStreamResponse(stream);
}

void TjovHTTP2_Frame::ReadHeaders(const uint8_t* p, size_t n) {
    const uint32_t sid = StreamIdentifier;
    TjovHTTP2_Frame_Headers* frame = Frame_Headers();
    frame->Clear();
    frame->StreamIdentifier = sid;
    frame->FrameLength = uint32_t(n);
    frame->EndStream = FrameFlags & h2flEND_STREAM;
    frame->EndHeaders = FrameFlags & h2flEND_HEADERS;
    frame->Padded = FrameFlags & h2flPADDED;
    frame->Priority = FrameFlags & h2flPRIORITY;
    size_t start, end;
    StripPadding(p, n, frame->Padded, frame->Priority ? 5 : 0, start, end, frame->PadLength);
    if (frame->Priority) {
        // The top bit is the exclusive flag and the other 31 the parent stream: 0x80000003 means
        // exclusive, depending on stream 3. StripPadding has made sure that these five octets
        // exist.
        uint32_t dep = ReadHTTP2UInt(p + start, 4);
        frame->Exclusive = dep >> 31;
        frame->StreamDependency = dep & 0x7FFFFFFF;
        frame->Weight = p[start + 4];
        start += 5;
        if (frame->StreamDependency == sid) Protocol("Stream cannot depends on itself.");
    }
    TjovHTTP2_StreamResponse* stream = FStreams.GetStream(sid);
    FBlockRefused = false;
    if (!stream) {
        // A stream the peer opens with HEADERS must be odd. An even one has to come from an
        // earlier PUSH_PROMISE, which would have put it in FStreams already.
        if (IsReadRole() && sid % 2 == 0) Protocol("Received Stream Identifier is Even.");
        // Only a HEADERS frame that opens a stream must carry a higher identifier (RFC 9113 5.1.1).
        if (FrameRole == h2frServerRead && sid <= LastStreamIdentifierRecv)
            Protocol("StreamIdentifier is lower than LAST Stream Received.");
        LastStreamIdentifierRecv = std::max(LastStreamIdentifierRecv, sid);
        // The identifier is noted even if the stream is refused below, so that frames already
        // under way for it meet a closed stream and not an idle one, which would end the
        // connection.
        NoteStream(sid);
        // A new stream starts the count of SETTINGS and PING frames afresh, so that limit applies
        // to control traffic without new streams in between.
        FControlCount = 0;
        // Over the limit the stream is refused, but its block is still decoded to keep HPACK in step.
        if (MaxConcurrentStreams != 2147483647 && FStreams.OpenCount() >= MaxConcurrentStreams)
            FBlockRefused = true;
        else {
            stream = FStreams.AddStream(sid);
            stream->WindowSize = InitialReadWindowSize;
        }
    } else if (stream->HasHeaders)
        Protocol("HEADER Frame cannot be received after receive EndHeaders = True.");
    // A refused stream has no object, so there is nothing to record the frame on.
    if (stream) stream->AddFrame(h2ftHEADERS, frame->EndStream, IsReadRole());
    FBlockStream = sid;
    FBlockIsPushPromise = false;
    // END_STREAM stands on the HEADERS frame alone, though the block may end several CONTINUATION
    // frames later; the flag waits here for CompleteHeaders.
    FBlockEndStream = frame->EndStream;
    FBlockOctets = 0;
    // The limit is passed on at the start of each block, so a changed MaxHeaderListSize takes
    // effect with the next one.
    HPACK()->MaxHeaderListSize = MaxHeaderListSize;
    DecodeBlockFragment(p + start, end - start, frame->EndHeaders);
}

void TjovHTTP2_Frame::DecodeBlockFragment(const uint8_t* p, size_t n, bool aEndHeaders) {
    // The sum runs over the whole block and is checked before decoding. With a limit of 16384 the
    // cap is 17408: three fragments of 5000 octets count 15027 with their headers, and a fourth
    // brings 20036 and ends the connection.
    FBlockOctets += n + kHTTP2FrameHeaderSize;
    if (FBlockOctets > MaxHeaderListSize + kBlockSlack)
        RaiseHTTP2Error(h2erENHANCE_YOUR_CALM, kBlockTooLarge);
    // A CONTINUATION frame has no list of its own, so the kind of frame that opened the block
    // decides where the fields go.
    TjovHTTP2_HeaderList& target =
        FBlockIsPushPromise ? Frame_PushPromise()->Headers : Frame_Headers()->Headers;
    // Decoding comes before any verdict on the stream. HPACK tables are built up from block to
    // block, and skipping one would make later blocks decode wrongly.
    HPACK()->DecodeFragment(p, n, aEndHeaders, target);
    // This is settled before CompleteHeaders, which may raise a stream error. If the flag were
    // still set then, the next ordinary frame would be taken for an intrusion into the block and
    // end the connection.
    FExpectContinuation = !aEndHeaders;
    if (aEndHeaders) {
        if (FBlockIsPushPromise) {
            TjovHTTP2_Frame_PushPromise* frame = Frame_PushPromise();
            frame->EndHeaders = true;
            if (OnReadFramePushPromise) OnReadFramePushPromise(this, frame);
        } else
            CompleteHeaders();
    }
}

// Runs once per HEADERS block, after its last fragment. A refused stream is reported here and not
// in ReadHeaders, because only now has its block passed through HPACK.
void TjovHTTP2_Frame::CompleteHeaders() {
    TjovHTTP2_Frame_Headers* frame = Frame_Headers();
    frame->EndHeaders = true;
    if (FBlockRefused)
        RaiseHTTP2Error(h2erREFUSED_STREAM, "CONCURRENT STREAM limit has been exceeded.", h2errRST_STREAM,
                        FBlockStream);
    // A faulty list raises here, before a handler or the stream gets to see it.
    ValidateHeaderList(frame->Headers);
    TjovHTTP2_StreamResponse* stream = FStreams.GetStream(FBlockStream);
    // The handler still finds the fields in the frame; after it they belong to the stream.
    if (OnReadFrameHeaders) OnReadFrameHeaders(this, frame);
    if (!stream) return;
    // The block is the stream's now: the frame's list is filled afresh by the next block, with room for
    // as many fields at once (a list grown one field at a time would move its texts again and again).
    stream->Headers = std::move(frame->Headers);
    // A moved-from vector is valid but its contents are unspecified, so it is cleared explicitly.
    frame->Headers.clear();
    frame->Headers.reserve(stream->Headers.size());
    stream->HasHeaders = true;
    // A message without a body ends here; with one, ReadData finishes it on the frame that carries
    // END_STREAM.
    if (FBlockEndStream) DoReadStreamResponse(stream);
}

void TjovHTTP2_Frame::ValidateHeaderList(const TjovHTTP2_HeaderList& aHeaders) const {
    // True when the list is a request: one a server reads or a client writes. Otherwise it is a
    // response, whose one pseudo-header is :status.
    const bool server = FrameRole == h2frServerRead || FrameRole == h2frClientWrite;
    static const char* const kRequestPseudo[] = {":method", ":scheme", ":path", ":authority", ":protocol"};
    bool regularSeen = false, duplicate = false, unknown = false;
    // One bit per pseudo-header met. A second :path finds bit 2 set already and counts as a
    // duplicate.
    unsigned seen = 0;
    for (const TjovHTTP2_TableEntry& h : aHeaders) {
        const bool pseudo = !h.Name.empty() && h.Name[0] == ':';
        if (pseudo && regularSeen)
            Protocol("PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field.");
        if (!pseudo) regularSeen = true;
        if (!pseudo && IsConnectionHeaderName(h.Name)) Protocol("CONNECTION HEADER fields are not allowed.");
        const unsigned faults = NameFaults(h.Name);
        if (faults & 1) Protocol("HEADER name cannot contain UPPERCASE letters.");
        if ((faults & 2) || HasLineBreak(h.Value)) Protocol("HEADER field cannot contain CR, LF or NUL.");
        if (!pseudo) {
            if (h.Name.size() == 2 && h.Name == "te" && Trimmed(h.Value) != "trailers")
                Protocol("TE HEADER must not contain any value other than \"trailers\".");
            continue;
        }
        const std::string_view value = Trimmed(h.Value);
        int bit = -1;
        if (server) {
            bit = RequestPseudoBit(h.Name);
            // Unless extended CONNECT is enabled, :protocol is treated like an unknown
            // pseudo-header.
            if (bit == 4 && !EnableConnectProtocol) bit = -1;
        } else if (h.Name == ":status")
            bit = 0;
        if (bit < 0) {
            // Unknown and repeated fields are noted here and raised after the loop, so a missing
            // field is reported ahead of them, and a regular field's fault ahead of both.
            unknown = true;
            continue;
        }
        if (seen & (1u << bit)) duplicate = true;
        seen |= 1u << bit;
        // Bit 0 is :method on the server's side and :status on the client's.
        bool valid = true;
        // Filled by the conversion but not used further; the check needs its verdict, not the
        // method.
        Th2Methods method;
        if (!server)
            valid = AllDigits(value);
        else if (bit == 0)
            valid = Th2MethodFromText(value, method);
        else
            valid = !value.empty();
        if (!valid) Protocol("PSEUDO-HEADER " + h.Name + " value \"" + h.Value + "\" is invalid.");
    }
    if (server) {
        // Bits 0 to 3 must all be set. :protocol has bit 4 and is not demanded, which is why the
        // loop stops short of the array's end.
        for (int i = 0; i < 4; i++)
            if (!(seen & (1u << i)))
                Protocol(std::string("PSEUDO-HEADER ") + kRequestPseudo[i] + " not found.");
    } else if (!(seen & 1u))
        Protocol("PSEUDO-HEADER :status not found.");
    if (duplicate) Protocol("PSEUDO-HEADER field cannot be duplicated.");
    if (unknown) Protocol("PSEUDO-HEADER field is Unknown.");
}

// The end of a message, reached from ReadData or CompleteHeaders. The declared length is compared
// with the octets collected in Data, which hold no padding, and then the message goes to
// OnReadStreamResponse.
void TjovHTTP2_Frame::DoReadStreamResponse(TjovHTTP2_StreamResponse* aStream) {
    bool check = true;
    // The list of exemptions also takes in statuses that begin with '1', such as 103. A server
    // skips this part, so a request's content-length has to match.
    if (FrameRole == h2frClientRead) {
        // A reply to HEAD, a 204 or a 304 announces a length it does not carry (RFC 9110 section 8.6).
        for (const auto& h : aStream->Headers)
            if (h.Name == ":status" && (h.Value == "204" || h.Value == "304" || h.Value[0] == '1'))
                check = false;
        if (aStream->HasRequest() && aStream->Request()->Method == h2meHead) check = false;
    }
    if (check) {
        for (const auto& h : aStream->Headers) {
            if (h.Name != "content-length") continue;
            // std::stoull needs a string, hence the copy. AllDigits comes first, so the conversion
            // can neither throw nor overflow; "0012" passes as 12.
            const std::string value(Trimmed(h.Value));
            if (!AllDigits(value) || std::stoull(value) != aStream->Data.size())
                Protocol("CONTENT-LENGTH is not equal the DATA frame payload length");
            break;
        }
    }
    if (OnReadStreamResponse) OnReadStreamResponse(this, aStream);
}

void TjovHTTP2_Frame::ReadPriority(const uint8_t* p, size_t n) {
    const uint32_t sid = StreamIdentifier;
    // A wrong size costs the stream here, while ReadRSTStream treats the same fault as one of the
    // whole connection.
    if (n != 5) RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, kFrameSizeError, h2errRST_STREAM, sid);
    TjovHTTP2_Frame_Priority* frame = Frame_Priority();
    uint32_t dep = ReadHTTP2UInt(p, 4);
    frame->StreamIdentifier = sid;
    frame->Exclusive = dep >> 31;
    frame->StreamDependency = dep & 0x7FFFFFFF;
    frame->Weight = p[4];
    if (frame->StreamDependency == sid) Protocol("Stream cannot depends on itself.", h2errRST_STREAM, sid);
    // PRIORITY names idle and closed streams alike; it opens nothing.
    if (OnReadFramePriority) OnReadFramePriority(this, frame);
}

void TjovHTTP2_Frame::ReadRSTStream(const uint8_t* p, size_t n) {
    const uint32_t sid = StreamIdentifier;
    if (n != 4) RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, kFrameSizeError, h2errGO_AWAY, sid);
    TjovHTTP2_StreamResponse* stream = FStreams.GetStream(sid);
    TjovHTTP2_Frame_RSTStream* frame = Frame_RSTStream();
    frame->StreamIdentifier = sid;
    frame->ErrorCode = Th2ErrorCodes(ReadHTTP2UInt(p, 4));
    if (!stream) {
        if (IsIdleStream(sid)) Protocol("Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
        // Closed here, but its reply may still be under way on the other side of the connection.
        if (OnReadFrameRSTStream) OnReadFrameRSTStream(this, frame);
        // A reset for a closed stream is passed on but does not add to FResetCount.
        return;
    }
    stream->AddFrame(h2ftRST_STREAM, false, IsReadRole());
    // The deletion goes straight to FStreams, because DeleteStreamRequest would pay back the very
    // reset that is about to be counted. The stream pointer must not be used after this line, and
    // the handler below no longer finds the stream.
    FStreams.DeleteStream(sid);
    // The count is of resets not yet paid back by finished streams. With MaxResetStreams at 100,
    // the hundred-and-first outstanding one ends the connection.
    if (++FResetCount > MaxResetStreams)
        RaiseHTTP2Error(h2erENHANCE_YOUR_CALM, "RST_STREAM FRAME: too many streams reset.");
    if (OnReadFrameRSTStream) OnReadFrameRSTStream(this, frame);
}

// Called for SETTINGS and PING frames without ACK, both of which ask for an answer; the two share
// one count.
void TjovHTTP2_Frame::CountControlFrame() {
    // A steady clock is used so that a change of the system time cannot stretch or cut the span.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // The span begins with its first frame and does not slide. For a span of 1000 ms, a frame 1000
    // ms after the start still belongs to it, and one at 1001 ms opens the next with a count of 1.
    if (FControlCount == 0 || now - FControlSpanStart > int64_t(ControlFramesSpanMS)) {
        FControlSpanStart = now;
        FControlCount = 0;
    }
    if (++FControlCount > MaxControlFrames)
        RaiseHTTP2Error(h2erENHANCE_YOUR_CALM, "Too many SETTINGS or PING frames.");
}

void TjovHTTP2_Frame::ReadSettings(const uint8_t* p, size_t n) {
    TjovHTTP2_Frame_Settings* s = Frame_Settings();
    s->ACK = FrameFlags & h2flACK;
    s->StreamIdentifier = 0;
    s->FrameLength = uint32_t(n);
    if (s->ACK) {
        if (n != 0)
            RaiseHTTP2Error(h2erFRAME_SIZE_ERROR,
                            "When Settings FRAME has ACK enabled, payload must be empty.");
    } else {
        if (n % 6 != 0)
            RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, "SETTINGS FRAME: Payload must be multiple of 6 octets.");
        CountControlFrame();
        // The mask is cleared for each frame but the values are not, so a setting the peer leaves
        // out keeps its last value and the mask tells which ones are new.
        s->NamedMask = 0;
        for (size_t i = 0; i < n; i += 6) {
            // An entry is a two-octet identifier and a four-octet value. 00 05 00 00 80 00 sets
            // MaxFrameSize to 32768 and bit 5 of the mask. If an identifier comes twice, the later
            // value stays.
            const uint32_t id = ReadHTTP2UInt(p + i, 2);
            const uint32_t value = ReadHTTP2UInt(p + i + 2, 4);
            switch (id) {
            case 1:
                s->HeaderTableSize = value;
                break;
            case 2:
                if (value > 1) Protocol("Invalid value Enable Push");
                s->EnablePush = value == 1;
                break;
            case 3:
                s->MaxConcurrentStreams = value;
                break;
            case 4:
                // A window may not exceed 2^31 - 1, and the protocol gives this fault its own
                // error code.
                if (value > 2147483647)
                    RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size");
                s->InitialWindowSize = value;
                break;
            case 5:
                // The bounds are 2^14, which every endpoint must accept, and 2^24 - 1, the largest
                // number the three-octet length field can hold.
                if (value < 16384 || value > 16777215) Protocol("Invalid Max Frame Size");
                s->MaxFrameSize = value;
                break;
            case 6:
                s->MaxHeaderListSize = value;
                break;
            case 8:
                s->EnableConnectProtocol = value != 0;
                break;
            default:
                continue; // RFC 9113 section 6.5.2: unknown identifiers are ignored
            }
            // The default case jumps to the next entry with continue, so this shift is reached
            // with identifiers up to 8 at most and stays within the mask.
            s->NamedMask |= 1u << id;
        }
    }
    // Nothing is applied or acknowledged here. That is up to the handler, through
    // ApplyPeerSettings and WriteSettingsAck.
    if (OnReadFrameSettings) OnReadFrameSettings(this, s);
}

void TjovHTTP2_Frame::ReadPushPromise(const uint8_t* p, size_t n) {
    const uint32_t sid = StreamIdentifier;
    // RFC 9113 section 8.4: only a server pushes.
    if (FrameRole == h2frServerRead) Protocol("PUSH PROMISE FRAME: a client cannot push.");
    TjovHTTP2_Frame_PushPromise* frame = Frame_PushPromise();
    frame->Headers.clear();
    frame->StreamIdentifier = sid;
    frame->FrameLength = uint32_t(n);
    frame->EndHeaders = FrameFlags & h2flEND_HEADERS;
    frame->Padded = FrameFlags & h2flPADDED;
    size_t start, end;
    // The four fixed octets are the promised identifier, read below ahead of the header block.
    StripPadding(p, n, frame->Padded, 4, start, end, frame->PadLength);
    frame->PromisedStreamid = ReadHTTP2UInt(p + start, 4) & 0x7FFFFFFF;
    start += 4;
    if (frame->PromisedStreamid == 0 || !IsIdleStream(frame->PromisedStreamid))
        Protocol("PUSH PROMISE FRAME: promised stream is not idle.");
    // The stream exists from the promise on, so the pushed reply's HEADERS later find it in
    // ReadHeaders and skip the checks for a stream newly opened by the peer.
    TjovHTTP2_StreamResponse* promised = FStreams.AddStream(frame->PromisedStreamid);
    promised->Pushed = false; // the parity check of the promise itself
    promised->AddFrame(h2ftPUSH_PROMISE, false, IsReadRole());
    promised->Pushed = true;
    promised->WindowSize = InitialReadWindowSize;
    NoteStream(frame->PromisedStreamid);
    // CONTINUATION frames follow on the stream that carried the promise, not on the promised one,
    // so ProcessHeader must compare with sid.
    FBlockStream = sid;
    FBlockIsPushPromise = true;
    FBlockEndStream = false;
    FBlockRefused = false;
    FBlockOctets = 0;
    HPACK()->MaxHeaderListSize = MaxHeaderListSize;
    DecodeBlockFragment(p + start, end - start, frame->EndHeaders);
}

void TjovHTTP2_Frame::ReadPing(const uint8_t* p, size_t n) {
    TjovHTTP2_Frame_Ping* frame = Frame_Ping();
    frame->ACK = FrameFlags & h2flACK;
    frame->FrameLength = uint32_t(n);
    std::memcpy(frame->Payload.data(), p, 8);
    // An ACK answers a PING from this side and asks for nothing, so it is not counted.
    if (!frame->ACK) CountControlFrame();
    if (OnReadFramePing) OnReadFramePing(this, frame);
}

void TjovHTTP2_Frame::ReadGoAway(const uint8_t* p, size_t n) {
    if (n < 8) RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, "GO AWAY: Payload must be at least 8 octets.");
    TjovHTTP2_Frame_GoAway* frame = Frame_GoAway();
    frame->FrameLength = uint32_t(n);
    frame->LastStreamid = ReadHTTP2UInt(p, 4) & 0x7FFFFFFF;
    frame->ErrorCode = Th2ErrorCodes(ReadHTTP2UInt(p + 4, 4));
    // Whatever follows the eight fixed octets is debug text: a payload of 20 leaves 12, and one of
    // exactly 8 leaves an empty string.
    frame->AdditionalDebugData.assign(reinterpret_cast<const char*>(p + 8), n - 8);
    if (OnReadFrameGoAway) OnReadFrameGoAway(this, frame);
}

void TjovHTTP2_Frame::ReadWindowUpdate(const uint8_t* p, size_t n) {
    const uint32_t sid = StreamIdentifier;
    if (n != 4)
        RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, "WINDOW UPDATE FRAME: Payload must be multiple of 4 octets.");
    TjovHTTP2_Frame_WindowUpdate* frame = Frame_WindowUpdate();
    frame->StreamIdentifier = sid;
    frame->FrameLength = 4;
    // The top bit is reserved and ignored (RFC 9113 section 6.9).
    frame->WindowSizeIncrement = ReadHTTP2UInt(p, 4) & 0x7FFFFFFF;
    // An increment of zero on stream 0 ends the connection; on another stream it fails that stream
    // alone.
    if (frame->WindowSizeIncrement == 0)
        Protocol("WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30",
                 sid == 0 ? h2errGO_AWAY : h2errRST_STREAM, sid);
    if (sid != 0) {
        TjovHTTP2_StreamResponse* stream = FStreams.GetStream(sid);
        // A stream this side has finished reading may still be sending: the send queue decides.
        if (!stream && IsIdleStream(sid)) Protocol("Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
        if (stream) stream->AddFrame(h2ftWINDOW_UPDATE, false, IsReadRole());
    }
    // The send windows are not touched here. The handler has to pass the increment to
    // SetWriteDataFramesWindowSize, or queued DATA stays where it is.
    if (OnReadFrameWindowUpdate) OnReadFrameWindowUpdate(this, frame);
}

void TjovHTTP2_Frame::ReadContinuation(const uint8_t* p, size_t n) {
    TjovHTTP2_Frame_Continuation* frame = Frame_Continuation();
    frame->StreamIdentifier = StreamIdentifier;
    frame->FrameLength = uint32_t(n);
    frame->EndHeaders = FrameFlags & h2flEND_HEADERS;
    frame->View = p;
    frame->ViewLength = n;
    // The handler sees the raw, still encoded fragment. The decoded fields come later with the
    // HEADERS or PUSH_PROMISE frame that began the block.
    if (OnReadFrameContinuation) OnReadFrameContinuation(this, frame);
    // The view is withdrawn before decoding, which may raise an error and leave this method early.
    frame->View = nullptr;
    frame->ViewLength = 0;
    DecodeBlockFragment(p, n, frame->EndHeaders);
}

// ---- writing ----

void TjovHTTP2_Frame::DoWriteBytes(const std::vector<uint8_t>& aBytes) {
    // The single way out for written octets; without a handler they are dropped. The pointer leads
    // into FWriteBuffer, which the next writer clears, so the handler must take or copy the octets
    // before it starts another write.
    if (OnWriteBytes && !aBytes.empty()) OnWriteBytes(this, aBytes.data(), aBytes.size());
}

// Appends without clearing, so that several frames can be gathered for one write. aLength must fit
// in 24 bits, which callers ensure by cutting at the peer's frame size.
void TjovHTTP2_Frame::AppendFrameHeader(std::vector<uint8_t>& aOut, size_t aLength, uint8_t aType,
                                        uint8_t aFlags, uint32_t aStreamIdentifier) const {
    uint8_t h[kHTTP2FrameHeaderSize];
    WriteHTTP2UInt(h, 3, aLength);
    h[3] = aType;
    h[4] = aFlags;
    WriteHTTP2UInt(h + 5, 4, aStreamIdentifier & 0x7FFFFFFF);
    aOut.insert(aOut.end(), h, h + kHTTP2FrameHeaderSize);
}

void TjovHTTP2_Frame::WriteFrame(uint8_t aType, uint8_t aFlags, uint32_t aStreamIdentifier,
                                 const uint8_t* aPayload, size_t aLength) {
    // aPayload must not point into FWriteBuffer, whose contents end here.
    FWriteBuffer.clear();
    AppendFrameHeader(FWriteBuffer, aLength, aType, aFlags, aStreamIdentifier);
    if (aLength) FWriteBuffer.insert(FWriteBuffer.end(), aPayload, aPayload + aLength);
    DoWriteBytes(FWriteBuffer);
}

void TjovHTTP2_Frame::WriteHeaderBlock(uint8_t aType, uint8_t aFlags, uint32_t aStreamIdentifier,
                                       const std::vector<uint8_t>& aPrefix,
                                       const std::vector<uint8_t>& aBlock) {
    FWriteBuffer.clear();
    const size_t limit = std::max<size_t>(PeerMaxFrameSize, 16384);
    // The prefix takes its share of the first frame alone. With a limit of 16384, a 4-octet prefix
    // and a block of 40000, the frames carry 16380, 16384 and 7236 octets of the block, and the
    // last one gets END_HEADERS. An empty block still makes one frame.
    const size_t first = std::min(aBlock.size(), limit - aPrefix.size());
    const bool single = first == aBlock.size();
    AppendFrameHeader(FWriteBuffer, aPrefix.size() + first, aType,
                      uint8_t(aFlags | (single ? h2flEND_HEADERS : 0)), aStreamIdentifier);
    FWriteBuffer.insert(FWriteBuffer.end(), aPrefix.begin(), aPrefix.end());
    FWriteBuffer.insert(FWriteBuffer.end(), aBlock.begin(), aBlock.begin() + std::ptrdiff_t(first));
    for (size_t pos = first; pos < aBlock.size();) {
        size_t n = std::min(aBlock.size() - pos, limit);
        AppendFrameHeader(FWriteBuffer, n, h2ftCONTINUATION, pos + n == aBlock.size() ? h2flEND_HEADERS : 0,
                          aStreamIdentifier);
        FWriteBuffer.insert(FWriteBuffer.end(), aBlock.begin() + std::ptrdiff_t(pos),
                            aBlock.begin() + std::ptrdiff_t(pos + n));
        pos += n;
    }
    // The frames leave in one write, because nothing else may come between the parts of a header
    // block on the connection.
    DoWriteBytes(FWriteBuffer);
}

uint32_t TjovHTTP2_Frame::WriteHeaders(uint32_t aStreamIdentifier, const TjovHTTP2_HeaderList& aHeaders,
                                       bool aEndStream) {
    // Zero asks for a new identifier. It is returned at the end, so the caller can register the
    // request under it.
    if (aStreamIdentifier == 0) aStreamIdentifier = StreamIdentifierCounter()->GetNewIdentifier();
    // The usual block fits one frame: it is encoded right behind room for the frame header, which is
    // filled in once its length is known, so the block is neither kept apart nor copied.
    FWriteBuffer.clear();
    FWriteBuffer.reserve(256);
    FWriteBuffer.resize(kHTTP2FrameHeaderSize);
    // Encoding may change the HPACK tables, so a block must be sent once encoded, and blocks must
    // leave in the order they were encoded.
    HPACK()->Encode(FWriteBuffer, aHeaders);
    const size_t length = FWriteBuffer.size() - kHTTP2FrameHeaderSize;
    const uint8_t flags = aEndStream ? h2flEND_STREAM : 0;
    if (length <= std::max<size_t>(PeerMaxFrameSize, 16384)) {
        uint8_t* h = FWriteBuffer.data();
        WriteHTTP2UInt(h, 3, uint32_t(length));
        h[3] = h2ftHEADERS;
        h[4] = uint8_t(flags | h2flEND_HEADERS);
        WriteHTTP2UInt(h + 5, 4, aStreamIdentifier & 0x7FFFFFFF);
        DoWriteBytes(FWriteBuffer);
        ReleaseLargeWriteBuffer();
    } else {
        // WriteHeaderBlock clears FWriteBuffer first, so the block has to be copied out before the
        // call.
        std::vector<uint8_t> block(FWriteBuffer.begin() + kHTTP2FrameHeaderSize, FWriteBuffer.end());
        WriteHeaderBlock(h2ftHEADERS, flags, aStreamIdentifier, {}, block);
        ReleaseLargeWriteBuffer();
    }
    // Headers that end the stream leave no DATA to follow, so the send queue is told that this
    // stream is done.
    if (aEndStream) FWriteDataFrames.StreamFinished(aStreamIdentifier);
    return aStreamIdentifier;
}

// Called after the octets have been handed on, since the swap discards them as well. clear() alone
// would keep the storage.
void TjovHTTP2_Frame::ReleaseLargeWriteBuffer() {
    // A large block or body gives its storage back; the usual frames keep theirs for the next write.
    if (FWriteBuffer.capacity() > 256 * 1024) std::vector<uint8_t>().swap(FWriteBuffer);
}

void TjovHTTP2_Frame::WritePushPromise(uint32_t aStreamIdentifier, uint32_t aPromisedStreamIdentifier,
                                       const TjovHTTP2_HeaderList& aHeaders) {
    // The promised identifier goes ahead of the block as plain octets and is not part of the HPACK
    // encoding.
    std::vector<uint8_t> prefix(4);
    WriteHTTP2UInt(prefix.data(), 4, aPromisedStreamIdentifier & 0x7FFFFFFF);
    std::vector<uint8_t> block;
    HPACK()->Encode(block, aHeaders);
    WriteHeaderBlock(h2ftPUSH_PROMISE, 0, aStreamIdentifier, prefix, block);
}

void TjovHTTP2_Frame::WriteSettings() {
    TjovHTTP2_Frame_Settings* s = Frame_Settings();
    if (s->ACK) {
        WriteSettingsAck();
        return;
    }
    std::vector<uint8_t> payload;
    auto entry = [&](uint16_t id, uint32_t value) {
        uint8_t e[6];
        WriteHTTP2UInt(e, 2, id);
        WriteHTTP2UInt(e + 2, 4, value);
        payload.insert(payload.end(), e, e + 6);
    };
    // Settings at their initial value are left out. If InitialWindowSize is 1048576 and the rest
    // unchanged, the payload is 00 04 00 10 00 00; with nothing changed, an empty SETTINGS frame
    // still goes out.
    if (s->HeaderTableSize != 4096) entry(1, s->HeaderTableSize);
    if (!s->EnablePush) entry(2, 0);
    if (s->MaxConcurrentStreams != 2147483647) entry(3, s->MaxConcurrentStreams);
    if (s->InitialWindowSize != 65535) entry(4, s->InitialWindowSize);
    if (s->MaxFrameSize != 16384) entry(5, s->MaxFrameSize);
    if (s->MaxHeaderListSize != 2147483647) entry(6, s->MaxHeaderListSize);
    if (s->EnableConnectProtocol) entry(8, 1);
    WriteFrame(h2ftSETTINGS, 0, 0, payload.data(), payload.size());
}

void TjovHTTP2_Frame::WriteSettingsAck() {
    WriteFrame(h2ftSETTINGS, h2flACK, 0, nullptr, 0);
}

// An answer to a PING must carry the same eight octets as the PING itself, with aAck set.
void TjovHTTP2_Frame::WritePing(const std::array<uint8_t, 8>& aPayload, bool aAck) {
    WriteFrame(h2ftPING, aAck ? h2flACK : 0, 0, aPayload.data(), 8);
}

void TjovHTTP2_Frame::WriteGoAway(uint32_t aLastStreamid, Th2ErrorCodes aErrorCode,
                                  const std::string& aDebugData) {
    std::vector<uint8_t> payload(8);
    WriteHTTP2UInt(payload.data(), 4, aLastStreamid & 0x7FFFFFFF);
    WriteHTTP2UInt(payload.data() + 4, 4, aErrorCode);
    payload.insert(payload.end(), aDebugData.begin(), aDebugData.end());
    WriteFrame(h2ftGOAWAY, 0, 0, payload.data(), payload.size());
}

void TjovHTTP2_Frame::WriteRSTStream(uint32_t aStreamIdentifier, Th2ErrorCodes aErrorCode) {
    // Waiting DATA is purged before the reset is written, so that no later flush sends it on a
    // stream already reset.
    FWriteDataFrames.Purge(aStreamIdentifier);
    uint8_t payload[4];
    WriteHTTP2UInt(payload, 4, aErrorCode);
    WriteFrame(h2ftRST_STREAM, 0, aStreamIdentifier, payload, 4);
}

void TjovHTTP2_Frame::WriteWindowUpdate(uint32_t aStreamIdentifier, uint32_t aIncrement) {
    uint8_t payload[4];
    // The increment has 31 bits and must not be zero; the calls in ReadData make sure of that
    // through their tests for consumed octets.
    WriteHTTP2UInt(payload, 4, aIncrement & 0x7FFFFFFF);
    WriteFrame(h2ftWINDOW_UPDATE, 0, aStreamIdentifier, payload, 4);
}

void TjovHTTP2_Frame::WriteBytes() {
    // FrameType chooses the payload object to send, and ProcessHeader overwrites it with the type
    // of a received frame. Set it, and the object's fields, right before the call.
    switch (FrameType) {
    case h2ftHEADERS: {
        TjovHTTP2_Frame_Headers* h = Frame_Headers();
        // The identifier is stored back, so a caller that left it at zero can see which stream was
        // opened. Leaving it there makes the next call use the same stream.
        h->StreamIdentifier = WriteHeaders(h->StreamIdentifier, h->Headers, h->EndStream);
        break;
    }
    case h2ftRST_STREAM:
        WriteRSTStream(Frame_RSTStream()->StreamIdentifier, Frame_RSTStream()->ErrorCode);
        break;
    case h2ftPING:
        WritePing(Frame_Ping()->Payload, Frame_Ping()->ACK);
        break;
    case h2ftGOAWAY:
        WriteGoAway(Frame_GoAway()->LastStreamid, Frame_GoAway()->ErrorCode,
                    Frame_GoAway()->AdditionalDebugData);
        break;
    case h2ftSETTINGS:
        WriteSettings();
        break;
    case h2ftWINDOW_UPDATE:
        WriteWindowUpdate(Frame_WindowUpdate()->StreamIdentifier, Frame_WindowUpdate()->WindowSizeIncrement);
        break;
    case h2ftPUSH_PROMISE: {
        TjovHTTP2_Frame_PushPromise* pp = Frame_PushPromise();
        // The handler may supply the identifier at the last moment; without one, the value already
        // in the frame is sent.
        if (pp->OnRequestPromisedStreamId) pp->PromisedStreamid = pp->OnRequestPromisedStreamId();
        WritePushPromise(pp->StreamIdentifier, pp->PromisedStreamid, pp->Headers);
        break;
    }
    case h2ftDATA:
        QueueDataFrame(Frame_Data());
        break;
    // PRIORITY, CONTINUATION and unknown types write nothing from here; CONTINUATION frames come
    // from WriteHeaderBlock as needed.
    default:
        break;
    }
}

void TjovHTTP2_Frame::QueueDataFrame(uint32_t aStreamIdentifier, const uint8_t* aData, size_t aLength,
                                     bool aEndStream) {
    TjovHTTP2_Write_Data_Frame item;
    item.StreamIdentifier = aStreamIdentifier;
    // The octets are copied, because they may have to wait for the peer's window long after the
    // caller's buffer is gone. The overload below takes a vector over instead.
    if (aLength) item.Data.assign(aData, aData + aLength);
    item.EndStream = aEndStream;
    FlushDataFrames(&item);
}

void TjovHTTP2_Frame::QueueDataFrame(uint32_t aStreamIdentifier, std::vector<uint8_t>&& aData,
                                     bool aEndStream) {
    TjovHTTP2_Write_Data_Frame item;
    item.StreamIdentifier = aStreamIdentifier;
    item.Data = std::move(aData);
    item.EndStream = aEndStream;
    FlushDataFrames(&item);
}

void TjovHTTP2_Frame::QueueDataFrame(TjovHTTP2_Frame_Data* aFrame) {
    QueueDataFrame(aFrame->StreamIdentifier, aFrame->Data.data(), aFrame->Data.size(), aFrame->EndStream);
}

void TjovHTTP2_Frame::FlushDataFrames() {
    FlushDataFrames(nullptr);
}

void TjovHTTP2_Frame::FlushDataFrames(TjovHTTP2_Write_Data_Frame* aItem) {
    std::vector<uint8_t>& out = FWriteBuffer;
    out.clear();
    // Called by the send queue for each frame it releases. The frames collect in out and leave in
    // one write below, however many streams they belong to.
    auto writer = [&](uint32_t sid, const uint8_t* data, size_t n, bool endStream) {
        // A small body's frame fits at once; more frames grow the buffer.
        if (out.empty()) out.reserve(std::max<size_t>(1024, kHTTP2FrameHeaderSize + n));
        AppendFrameHeader(out, n, h2ftDATA, endStream ? h2flEND_STREAM : 0, sid);
        if (n) out.insert(out.end(), data, data + n);
    };
    // The peer's limit cannot lie below 16384, the protocol's minimum, so a smaller value held
    // here is raised to it.
    const size_t maxFrame = std::max<size_t>(PeerMaxFrameSize, 16384);
    if (aItem != nullptr)
        FWriteDataFrames.AddAndFlush(std::move(*aItem), maxFrame, writer);
    else
        FWriteDataFrames.Flush(maxFrame, writer);
    // When the windows let nothing through, out is empty and no write happens; the data waits for
    // SetWriteDataFramesWindowSize or a new initial window size.
    DoWriteBytes(out);
    out.clear();
    ReleaseLargeWriteBuffer();
}

void TjovHTTP2_Frame::SetWriteDataFramesInitialWindowSize(uint32_t aValue) {
    // A larger initial window may free DATA already waiting, so a flush follows at once.
    FWriteDataFrames.SetInitialWindowSize(aValue);
    FlushDataFrames();
}

void TjovHTTP2_Frame::SetWriteDataFramesWindowSize(uint32_t aStreamIdentifier,
                                                   uint32_t aWindowSizeIncrement) {
    FWriteDataFrames.WindowUpdate(aStreamIdentifier, aWindowSizeIncrement);
    FlushDataFrames();
}

void TjovHTTP2_Frame::ApplyPeerSettings(const TjovHTTP2_Frame_Settings& aSettings) {
    // The frame size comes first, because the window size below flushes DATA at once and those
    // frames are cut to this limit. Settings the peer did not name are skipped, so they do not
    // overwrite what is in force.
    if (aSettings.Named(5)) PeerMaxFrameSize = aSettings.MaxFrameSize;
    if (aSettings.Named(1)) HPACK()->SetPeerHeaderTableSize(aSettings.HeaderTableSize);
    if (aSettings.Named(4)) SetWriteDataFramesInitialWindowSize(aSettings.InitialWindowSize);
}

} // namespace jov
