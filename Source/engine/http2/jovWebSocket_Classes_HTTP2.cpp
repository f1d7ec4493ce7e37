/*
 * Runs the server side of an HTTP/2 connection: input octets become frames, frames become
 * requests, and answers become frames in a shared output buffer. ReadHTTP2 feeds the read frame
 * object, whose events, wired by WireFrame, deal with control frames or pass a complete request to
 * OnHTTP2Request. The send methods fill the write object's shared header frame under the
 * connection lock, and a batch holds the output back until its outermost end. A thread-local
 * record tells which stream the thread is answering and whether headers went out for it; a request
 * left unanswered gets a 404 unless it was deferred.
 */
#include "jovWebSocket_Classes_HTTP2.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "Text.h"
#include "jovNetCookie.h"
#include "jovNetCustomHTTPServer.h"
#include "jovNetGlobal.h"

namespace jov {

namespace {

// Holds the connection lock for a scope (re-entrant).
class TConnectionLock {
public:
    explicit TConnectionLock(TjovWSConnection_Base_HTTP2* AConnection) : FConnection(AConnection) {
        FConnection->DoEnterCS();
    }
    ~TConnectionLock() { FConnection->DoLeaveCS(); }
    TConnectionLock(const TConnectionLock&) = delete;
    TConnectionLock& operator=(const TConnectionLock&) = delete;

private:
    TjovWSConnection_Base_HTTP2* FConnection;
};

constexpr const char* kInvalidHeaderText = "Invalid character in header value";

// Changes A to Z only, whatever the locale, since HTTP/2 field names must be lower case; other
// octets pass unchanged.
std::string LowerASCII(std::string_view AText) {
    std::string out(AText);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Fields that belong to one HTTP/1.1 connection and must not appear in HTTP/2 (RFC 9113 8.2.2).
bool IsConnectionSpecific(const std::string& ALowerName) {
    return ALowerName == "connection" || ALowerName == "keep-alive" || ALowerName == "proxy-connection" ||
           ALowerName == "transfer-encoding" || ALowerName == "upgrade";
}

void AddField(TjovHTTP2_HeaderList& AList, std::string AName, std::string_view AValue) {
    // Checked before the list is touched, so a rejected field leaves the list as it was.
    if (HasLineBreak(AName) || HasLineBreak(AValue)) throw Exception(kInvalidHeaderText);
    TjovHTTP2_TableEntry entry;
    entry.Name = std::move(AName);
    entry.Value.assign(AValue);
    AList.push_back(std::move(entry));
}

// The whole stream from its start.
std::vector<uint8_t> ReadWholeStream(TStream* AStream) {
    std::vector<uint8_t> bytes;
    // A null or empty stream gives an empty body, not an error.
    if (AStream == nullptr) return bytes;
    const int64_t size = AStream->Size();
    if (size <= 0) return bytes;
    bytes.resize(static_cast<size_t>(size));
    // Earlier use may have left the position elsewhere. The caller's position is not restored
    // afterwards.
    AStream->SetPosition(0);
    // A file stream may hand out less than asked per read.
    int64_t got = 0;
    while (got < size) {
        const int64_t n = AStream->Read(bytes.data() + got, size - got);
        // A read that brings nothing ends the loop early, and the array is then cut to what
        // arrived, so a length taken from it matches the octets sent.
        if (n <= 0) break;
        got += n;
    }
    bytes.resize(static_cast<size_t>(got));
    return bytes;
}

// HTTP gives these statuses no content, so SendHTTP2Response ignores any text or stream set for
// them.
bool StatusHasNoBody(int ACode) {
    return (ACode >= 100 && ACode < 200) || ACode == 204 || ACode == 304;
}

// The stream a thread is answering: the reading thread for the request it dispatches, a worker for the
// deferred one it runs. Replies that name no stream go there.
struct TCurrentStream {
    const TjovWSConnection_Base_HTTP2* Connection = nullptr;
    uint32_t Stream = 0;
    // Set by WriteHeaderBlock once headers for Stream were written; it decides whether a 404 is
    // still due.
    bool Answered = false;
};
// One record per thread, so workers answering different streams of the same connection do not
// disturb each other.
thread_local TCurrentStream GCurrent;

// Sets the thread's current stream for a scope and restores the one before.
class TCurrentScope {
public:
    // The old record is saved before the body overwrites it. Restoring it also brings back the
    // outer stream's Answered flag.
    TCurrentScope(const TjovWSConnection_Base_HTTP2* AConnection, uint32_t AStream) : FSaved(GCurrent) {
        GCurrent = TCurrentStream{AConnection, AStream, false};
    }
    ~TCurrentScope() { GCurrent = FSaved; }
    TCurrentScope(const TCurrentScope&) = delete;
    TCurrentScope& operator=(const TCurrentScope&) = delete;

private:
    TCurrentStream FSaved;
};

} // namespace

uint32_t TjovWSConnection_Base_HTTP2::CurrentHTTP2Stream() const {
    // A thread that is answering for another connection gets 0 here, which the send methods take
    // as no stream.
    return GCurrent.Connection == this ? GCurrent.Stream : 0;
}

bool TjovWSConnection_Base_HTTP2::CurrentHTTP2StreamAnswered() const {
    return GCurrent.Connection == this && GCurrent.Answered;
}

void TjovWSConnection_Base_HTTP2::DeferHTTP2Stream() {
    // The flag is read after the handler returns: the stream then gets no 404 and keeps its record
    // until CompleteHTTP2Stream. A call from a thread that is not answering this connection does
    // nothing.
    if (GCurrent.Connection == this) FCurrentDeferred = true;
}

void TjovWSConnection_Base_HTTP2::AnswerHTTP2Stream(uint32_t aStreamIdentifier) {
    // For the thread that runs a deferred request. Nothing restores the earlier record, so
    // CompleteHTTP2Stream must follow on the same thread to clear it.
    GCurrent = TCurrentStream{this, aStreamIdentifier, false};
}

void TjovWSConnection_Base_HTTP2::CompleteHTTP2Stream(uint32_t aStreamIdentifier) {
    // Worked out before the next statement clears the record it depends on.
    const bool answered =
        GCurrent.Connection == this && GCurrent.Stream == aStreamIdentifier && GCurrent.Answered;
    GCurrent = TCurrentStream{};
    TConnectionLock lock(this);
    try {
        // The identifier is passed explicitly because the thread no longer has a current stream.
        // After a disconnect or GOAWAY no status is sent.
        if (!answered && !Disconnected() && !FGoAwaySent.load()) SendHTTP2Status(404, aStreamIdentifier);
    } catch (...) {
        // The stream's record goes even when the status cannot be written; the error still reaches
        // the caller.
        FinishHTTP2Stream(aStreamIdentifier);
        throw;
    }
    FinishHTTP2Stream(aStreamIdentifier);
}

TjovWSConnection_Base_HTTP2::TjovWSConnection_Base_HTTP2() = default;

TjovWSConnection_Base_HTTP2::~TjovWSConnection_Base_HTTP2() = default;

void TjovWSConnection_Base_HTTP2::WireFrame(TjovHTTP2_Frame* aFrame) {
    // Both roles produce octets, so output is wired for both; only the read role gets the frame
    // events. The handlers capture this, so a frame object must not outlive the connection that
    // owns it.
    aFrame->OnWriteBytes = [this](TjovHTTP2_Frame* S, const uint8_t* B, size_t N) {
        OnWriteBytesEvent(S, B, N);
    };
    if (aFrame->IsReadRole()) {
        aFrame->OnReadFrameData = [this](TjovHTTP2_Frame* S, TjovHTTP2_Frame_Data* F) {
            OnReadFrameDataEvent(S, F);
        };
        aFrame->OnReadFrameHeaders = [this](TjovHTTP2_Frame* S, TjovHTTP2_Frame_Headers* F) {
            OnReadFrameHeadersEvent(S, F);
        };
        aFrame->OnReadFramePriority = [this](TjovHTTP2_Frame* S, TjovHTTP2_Frame_Priority* F) {
            OnReadFramePriorityEvent(S, F);
        };
        aFrame->OnReadFrameRSTStream = [this](TjovHTTP2_Frame* S, TjovHTTP2_Frame_RSTStream* F) {
            OnReadFrameRSTStreamEvent(S, F);
        };
        aFrame->OnReadFrameSettings = [this](TjovHTTP2_Frame* S, TjovHTTP2_Frame_Settings* F) {
            OnReadFrameSettingsEvent(S, F);
        };
        aFrame->OnReadFramePushPromise = [this](TjovHTTP2_Frame* S, TjovHTTP2_Frame_PushPromise* F) {
            OnReadFramePushPromiseEvent(S, F);
        };
        aFrame->OnReadFramePing = [this](TjovHTTP2_Frame* S, TjovHTTP2_Frame_Ping* F) {
            OnReadFramePingEvent(S, F);
        };
        aFrame->OnReadFrameGoAway = [this](TjovHTTP2_Frame* S, TjovHTTP2_Frame_GoAway* F) {
            OnReadFrameGoAwayEvent(S, F);
        };
        aFrame->OnReadFrameWindowUpdate = [this](TjovHTTP2_Frame* S, TjovHTTP2_Frame_WindowUpdate* F) {
            OnReadFrameWindowUpdateEvent(S, F);
        };
        aFrame->OnReadFrameContinuation = [this](TjovHTTP2_Frame* S, TjovHTTP2_Frame_Continuation* F) {
            OnReadFrameContinuationEvent(S, F);
        };
        aFrame->OnReadStreamResponse = [this](TjovHTTP2_Frame* S, TjovHTTP2_StreamResponse* R) {
            OnReadStreamResponseEvent(S, R);
        };
    } else {
        // Promised identifiers come from the read object's counter, which counts 2, 4, 6 in a read
        // role, so the write object has to ask the connection for them.
        aFrame->Frame_PushPromise()->OnRequestPromisedStreamId = [this] {
            return OnRequestPromisedStreamIdEvent();
        };
    }
}

TjovHTTP2_Frame* TjovWSConnection_Base_HTTP2::HTTP2FrameRead() {
    if (!FFrameRead) {
        FFrameRead = std::make_unique<TjovHTTP2_Frame>(h2frServerRead);
        WireFrame(FFrameRead.get());
    }
    return FFrameRead.get();
}

TjovHTTP2_Frame* TjovWSConnection_Base_HTTP2::HTTP2FrameWrite() {
    if (!FFrameWrite) {
        FFrameWrite = std::make_unique<TjovHTTP2_Frame>(h2frServerWrite);
        WireFrame(FFrameWrite.get());
    }
    return FFrameWrite.get();
}

TStringList* TjovWSConnection_Base_HTTP2::PendingPushPromises() {
    if (!FPendingPushPromises) FPendingPushPromises = std::make_unique<TStringList>();
    return FPendingPushPromises.get();
}

// ---- output ----

void TjovWSConnection_Base_HTTP2::BeginHTTP2Batch() {
    // The lock stays held until EndHTTP2Batch, so output of other threads cannot mix into the
    // batch. Each call needs one matching end on the same thread.
    DoEnterCS();
    ++FBatch;
}

void TjovWSConnection_Base_HTTP2::EndHTTP2Batch() {
    try {
        // Only the outermost end writes: with FBatch at 2, the inner call brings it to 1 and sends
        // nothing. The lock is released on both paths.
        if (--FBatch == 0) WriteHTTP2Output();
    } catch (...) {
        DoLeaveCS();
        throw;
    }
    DoLeaveCS();
}

void TjovWSConnection_Base_HTTP2::WriteHTTP2Output() {
    TConnectionLock lock(this);
    TBuffers* buffers = FBuffers.Peek();
    if (buffers == nullptr || buffers->Out.empty()) return;
    TNetBytes& out = buffers->Out;
    try {
        WriteBytes(out);
    } catch (...) {
        // Part of the octets may have gone out before the failure, so none are kept for another
        // attempt.
        out.clear();
        throw;
    }
    SendBytes.fetch_add(static_cast<int64_t>(out.size()));
    // Large bursts give their storage back; the usual few kilobytes stay for the next pass.
    if (out.capacity() > 256 * 1024)
        TNetBytes().swap(out);
    else
        out.clear();
}

void TjovWSConnection_Base_HTTP2::OnWriteBytesEvent(TjovHTTP2_Frame* /*Sender*/, const uint8_t* aBytes,
                                                    size_t aLength) {
    TConnectionLock lock(this);
    TNetBytes& out = Buffers().Out;
    if (FGoAwaySent.load() && FBatch == 0 && out.empty()) return;
    out.insert(out.end(), aBytes, aBytes + aLength);
    // Inside a batch the octets only gather, and EndHTTP2Batch writes them together.
    if (FBatch > 0) return;
    // A thread that must not touch the socket (another than the reading one, on a transport that reads
    // and writes on one thread) leaves the octets for the reading thread, which it wakes.
    if (DefersWrites()) {
        WakeWriter();
        return;
    }
    WriteHTTP2Output();
}

uint32_t TjovWSConnection_Base_HTTP2::OnRequestPromisedStreamIdEvent() {
    return HTTP2FrameRead()->StreamIdentifierCounter()->GetNewIdentifier();
}

void TjovWSConnection_Base_HTTP2::SendGoAway(Th2ErrorCodes aErrorCode, const std::string& aText) {
    // The exchange lets just the first caller through, so several errors at once end the
    // connection a single time.
    if (FGoAwaySent.exchange(true)) return;
    {
        TConnectionLock lock(this);
        try {
            // The last stream identifier received tells the peer how far its streams were seen.
            HTTP2FrameWrite()->WriteGoAway(HTTP2FrameRead()->LastStreamIdentifierRecv, aErrorCode, aText);
            // Written at once even inside a batch, because the connection is dropped before that
            // batch ends.
            WriteHTTP2Output();
        } catch (...) {
            // The peer may be gone already; the connection is dropped in any case.
        }
    }
    std::this_thread::yield();
    HTTP2DropConnection();
}

// ---- start ----

void TjovWSConnection_Base_HTTP2::StartHTTP2() {
    TjovHTTP2_Frame* write = HTTP2FrameWrite();
    // Called for its effect: the read object is made and wired before Enabled is set.
    HTTP2FrameRead();
    // This is our own SETTINGS frame, not the acknowledgement of the peer's.
    write->Frame_Settings()->ACK = false;
    write->WriteSettings();
    Enabled.store(true);
    if (OnUpdate) OnUpdate(this, 1);
}

// ---- reading ----

void TjovWSConnection_Base_HTTP2::HandleHTTP2Exception(const TjovHTTP2Exception& E) {
    // Only an error that names a stream is answered with RST_STREAM, and the connection lives on.
    // Any other one, including a stream error with identifier 0, ends the connection.
    if (E.ErrorResponse == h2errRST_STREAM && E.StreamIdentifier != 0) {
        TConnectionLock lock(this);
        HTTP2FrameWrite()->WriteRSTStream(E.StreamIdentifier, E.ErrorCode);
        // The stream is over on both sides.
        HTTP2FrameRead()->DeleteStreamRequest(E.StreamIdentifier);
        return;
    }
    SendGoAway(E.ErrorCode, "");
}

void TjovWSConnection_Base_HTTP2::ReadHTTP2() {
    int64_t count = 0;
    const uint8_t* input = PeekInput(count);
    if (input == nullptr || count <= 0 || FGoAwaySent.load()) {
        // Input that arrives after GOAWAY is taken and thrown away, so it does not pile up in the
        // transport.
        if (count > 0) ConsumeInput(count);
        return;
    }
    // A handler may close the connection, which empties the transport's buffer: the pass reads its own
    // copy (kept between passes, so it costs no allocation).
    TNetBytes& in = Buffers().In;
    in.assign(input, input + count);
    // The copy comes first, since input points into the transport's buffer and may not hold once
    // the octets are consumed.
    ConsumeInput(count);
    RecBytes.fetch_add(count);
    TjovHTTP2_Frame* read = HTTP2FrameRead();
    // All answers produced during this pass leave in one write at its end. The connection lock is
    // held for the whole pass, so sending threads wait for it.
    BeginHTTP2Batch();
    try {
        const uint8_t* p = in.data();
        size_t n = in.size();
        // A stream error costs one more turn, not the pass. If the second of three frames fails
        // its stream, that stream is reset, and the next turn, given no new octets, goes on with
        // the third.
        for (;;) {
            try {
                read->ReadBytes(p, n);
                break;
            } catch (const TjovHTTP2Exception& E) {
                HandleHTTP2Exception(E);
                if (FGoAwaySent.load()) break;
                // What followed the frame that failed its stream is read next.
                p = nullptr;
                n = 0;
            }
        }
        // Promises run after the reading, so the handler of a pushed resource does not start
        // inside the handler of the request that promised it.
        if (!FGoAwaySent.load()) DispatchPendingPromises();
    } catch (...) {
        // Only storage above 1 MB is given back; smaller buffers stay for the next pass.
        if (in.capacity() > 1024 * 1024) TNetBytes().swap(in);
        EndHTTP2Batch();
        throw;
    }
    if (in.capacity() > 1024 * 1024) TNetBytes().swap(in);
    EndHTTP2Batch();
}

void TjovWSConnection_Base_HTTP2::CheckSettingsReceived() {
    // The connection preface goes on with the peer's SETTINGS; anything else there breaks the protocol.
    if (!SettingsReceived.load())
        RaiseHTTP2Error(h2erPROTOCOL_ERROR, RSHTTP2FirstFrameSettings, h2errGO_AWAY, 0);
}

void TjovWSConnection_Base_HTTP2::OnReadFrameSettingsEvent(TjovHTTP2_Frame* /*Sender*/,
                                                           TjovHTTP2_Frame_Settings* aFrame) {
    // From here on CheckSettingsReceived lets the other frame events through.
    SettingsReceived.store(true);
    if (aFrame->ACK) {
        // The peer has confirmed the SETTINGS that StartHTTP2 wrote.
        SettingsSent.store(true);
        return;
    }
    TConnectionLock lock(this);
    TjovHTTP2_Frame* write = HTTP2FrameWrite();
    // The peer's values stay in the read object's SETTINGS (ours are the write object's): its frame size,
    // table size and initial window apply to what we send.
    write->ApplyPeerSettings(*aFrame);
    // Written after the values were applied, because the acknowledgement tells the peer that they
    // are in force.
    write->WriteSettingsAck();
}

void TjovWSConnection_Base_HTTP2::OnReadFramePingEvent(TjovHTTP2_Frame* /*Sender*/,
                                                       TjovHTTP2_Frame_Ping* aFrame) {
    CheckSettingsReceived();
    if (aFrame->ACK) {
        // The answer to a ping of ours (the heart-beat's) counts as its pong.
        SetLastPong(Now());
        SetPong(std::string(reinterpret_cast<const char*>(aFrame->Payload.data()), aFrame->Payload.size()));
        return;
    }
    TConnectionLock lock(this);
    // The same payload goes back with ACK set, which lets the peer match the answer to its ping.
    HTTP2FrameWrite()->WritePing(aFrame->Payload, true);
}

void TjovWSConnection_Base_HTTP2::OnReadFrameWindowUpdateEvent(TjovHTTP2_Frame* /*Sender*/,
                                                               TjovHTTP2_Frame_WindowUpdate* aFrame) {
    CheckSettingsReceived();
    TConnectionLock lock(this);
    // Stream 0 stands for the connection window here. The lock is needed because other threads
    // queue DATA against the same windows.
    HTTP2FrameWrite()->SetWriteDataFramesWindowSize(aFrame->StreamIdentifier, aFrame->WindowSizeIncrement);
}

void TjovWSConnection_Base_HTTP2::OnReadFrameHeadersEvent(TjovHTTP2_Frame* /*Sender*/,
                                                          TjovHTTP2_Frame_Headers* /*aFrame*/) {
    // Only the order is checked here; the request is handled once it is complete, in
    // OnReadStreamResponseEvent.
    CheckSettingsReceived();
}

void TjovWSConnection_Base_HTTP2::OnReadFrameDataEvent(TjovHTTP2_Frame* /*Sender*/,
                                                       TjovHTTP2_Frame_Data* /*aFrame*/) {
    CheckSettingsReceived();
}

void TjovWSConnection_Base_HTTP2::OnReadFramePriorityEvent(TjovHTTP2_Frame* /*Sender*/,
                                                           TjovHTTP2_Frame_Priority* /*aFrame*/) {
    CheckSettingsReceived();
}

void TjovWSConnection_Base_HTTP2::OnReadFramePushPromiseEvent(TjovHTTP2_Frame* /*Sender*/,
                                                              TjovHTTP2_Frame_PushPromise* /*aFrame*/) {
    CheckSettingsReceived();
}

void TjovWSConnection_Base_HTTP2::OnReadFrameGoAwayEvent(TjovHTTP2_Frame* /*Sender*/,
                                                         TjovHTTP2_Frame_GoAway* /*aFrame*/) {
    // Nothing is closed from here when the peer announces its end.
    CheckSettingsReceived();
}

void TjovWSConnection_Base_HTTP2::OnReadFrameContinuationEvent(TjovHTTP2_Frame* /*Sender*/,
                                                               TjovHTTP2_Frame_Continuation* /*aFrame*/) {}

void TjovWSConnection_Base_HTTP2::OnReadFrameRSTStreamEvent(TjovHTTP2_Frame* /*Sender*/,
                                                            TjovHTTP2_Frame_RSTStream* aFrame) {
    // What the stream still had to send goes with it.
    TConnectionLock lock(this);
    HTTP2FrameWrite()->DeleteDataFrames(aFrame->StreamIdentifier);
}

void TjovWSConnection_Base_HTTP2::OnReadStreamResponseEvent(TjovHTTP2_Frame* /*Sender*/,
                                                            TjovHTTP2_StreamResponse* aStream) {
    const uint32_t sid = aStream->StreamIdentifier;
    // The line list and the body buffer are reused from request to request, so both are cleared
    // before they are filled.
    TStringList& lines = Buffers().RequestLines;
    TNetBytes& body = Buffers().RequestBytes;
    lines.Clear();
    std::string line;
    for (const TjovHTTP2_TableEntry& h : aStream->Headers) {
        // Each field becomes one Name=Value line, pseudo-headers included, such as
        // :path=/index.html.
        line.clear();
        line += h.Name;
        line += '=';
        line += h.Value;
        lines.Add(line);
    }
    body.clear();
    // The swap hands the DATA over without a copy and leaves the stream's record with empty
    // storage.
    body.swap(aStream->Data);
    TCurrentScope scope(this, sid);
    // Reset for each request, or a deferral by an earlier handler would leave this stream without
    // its 404.
    FCurrentDeferred = false;
    try {
        // The last two arguments are the request's stream and the promised stream. A promise
        // passes them the other way round, with 0 for the request.
        if (OnHTTP2Request) OnHTTP2Request(this, &lines, body, sid, 0);
    } catch (const ENetHTTPUnsupportedAuthorisationScheme&) {
        // One request's credentials end that request, not the other streams of the connection.
        if (!GCurrent.Answered && !FCurrentDeferred) SendHTTP2Status(401, sid);
    }
    body.clear();
    // A deferred stream keeps its record; CompleteHTTP2Stream removes it later.
    if (FCurrentDeferred) return;
    // A request that nothing answered does not leave its stream open for ever.
    if (!GCurrent.Answered && !Disconnected()) SendHTTP2Status(404, sid);
    FinishHTTP2Stream(sid);
}

void TjovWSConnection_Base_HTTP2::FinishHTTP2Stream(uint32_t aStreamIdentifier) {
    // Only the read object's record goes. Body octets waiting in the write object's queue are not
    // touched, so they can still follow as the windows open.
    if (FFrameRead) FFrameRead->DeleteStreamRequest(aStreamIdentifier);
}

// ---- writing ----

bool TjovWSConnection_Base_HTTP2::HTTP2PushAllowed() {
    // The peer's value changes on the reading thread.
    TConnectionLock lock(this);
    // Both sides must allow it: the write object holds our setting, the read object the peer's.
    return HTTP2FrameWrite()->Frame_Settings()->EnablePush && HTTP2FrameRead()->Frame_Settings()->EnablePush;
}

void TjovWSConnection_Base_HTTP2::WriteHeaderBlock(uint32_t aStreamIdentifier, bool aEndStream) {
    TjovHTTP2_Frame* write = HTTP2FrameWrite();
    // Sends whatever list the shared header frame holds, so the caller must have filled it under
    // the same hold of the connection lock.
    write->WriteHeaders(aStreamIdentifier, write->Frame_Headers()->Headers, aEndStream);
    // Headers for another stream than the current one do not count as its answer.
    if (GCurrent.Connection == this && aStreamIdentifier == GCurrent.Stream) GCurrent.Answered = true;
}

void TjovWSConnection_Base_HTTP2::QueueBody(uint32_t aStreamIdentifier, std::vector<uint8_t>&& aBody) {
    // The last argument marks the end of the stream, so the body must be complete and nothing may
    // follow it.
    HTTP2FrameWrite()->QueueDataFrame(aStreamIdentifier, std::move(aBody), true);
}

void TjovWSConnection_Base_HTTP2::SendHTTP2Response(TNetHTTPRequestInfo* ARequestInfo,
                                                    TNetHTTPResponseInfo* AResponseInfo,
                                                    uint32_t aStreamIdentifierPush,
                                                    uint32_t aStreamIdentifierRequest, TStrings* aPushLinks,
                                                    TjovHTTP2_HeaderList* aFields) {
    // A promised stream takes precedence over the request's own.
    const uint32_t sid = aStreamIdentifierPush > 0 ? aStreamIdentifierPush : aStreamIdentifierRequest;
    if (sid == 0 || AResponseInfo == nullptr) return;
    const int status = AResponseInfo->ResponseNo();
    const bool head = ARequestInfo != nullptr && ARequestInfo->CommandType == hcHEAD;
    std::vector<uint8_t> body;
    if (!StatusHasNoBody(status)) {
        // Text wins over a content stream when both are set.
        if (!AResponseInfo->ContentText.empty()) {
            const std::string& text = AResponseInfo->ContentText;
            if (AResponseInfo->CharSet.empty()) {
                // Without a charset the text's octets go out as they are.
                body.assign(text.begin(), text.end());
            } else {
                TNetBytes bytes = TextToBytes(text, EncodingForCharset(AResponseInfo->CharSet));
                body.assign(bytes.begin(), bytes.end());
            }
        } else if (AResponseInfo->ContentStream() != nullptr) {
            body = ReadWholeStream(AResponseInfo->ContentStream());
        }
    }
    // The response gives its stream up here.
    AResponseInfo->SetContentStream(nullptr);
    // A HEAD answer keeps its header fields but sends no DATA. The body is dropped only here,
    // after the response has given up its stream.
    if (head) body.clear();

    // Taken after the body was read and encoded. From Clear to WriteHeaderBlock it must stay held,
    // because all send methods fill the same header frame.
    TConnectionLock lock(this);
    TjovHTTP2_Frame* write = HTTP2FrameWrite();
    TjovHTTP2_Frame_Headers* frame = write->Frame_Headers();
    frame->Clear();
    frame->EndHeaders = true;
    TjovHTTP2_HeaderList& list = frame->Headers;
    // Pseudo-headers must stand before ordinary fields, so the status goes in first.
    AddField(list, ":status", std::to_string(status));
    bool server = false;
    if (aFields != nullptr) {
        // Room for the given fields plus :status and server.
        list.reserve(aFields->size() + 2);
        for (TjovHTTP2_TableEntry& f : *aFields) {
            if (f.Name == "server") server = true;
            if (HasLineBreak(f.Name) || HasLineBreak(f.Value)) throw Exception(kInvalidHeaderText);
            // Names and values are moved out and aFields is emptied below, so the caller cannot
            // use the list again. The names go out as given: lower case and no connection-specific
            // fields are up to the caller.
            list.push_back(std::move(f));
        }
        aFields->clear();
    }
    TNetHeaderList& raw = AResponseInfo->RawHeaders();
    // The raw lines are used only when no field list was given.
    for (int i = 0; aFields == nullptr && i < raw.Count(); ++i) {
        const std::string& line = raw.Strings(i);
        const size_t colon = line.find(':');
        // A line with no colon, or with nothing before it, holds no field and is skipped.
        if (colon == std::string::npos || colon == 0) continue;
        // Example: "X-Id: 7" gives the name x-id and the value 7.
        std::string name = LowerASCII(TrimSpaceTab(std::string_view(line).substr(0, colon)));
        // A raw line may not add a pseudo-header, since :status is already set and the others do
        // not belong in a response.
        if (name.empty() || name[0] == ':' || IsConnectionSpecific(name)) continue;
        if (name == "server") server = true;
        AddField(list, std::move(name), TrimSpaceTab(std::string_view(line).substr(colon + 1)));
    }
    // Most responses set no cookie: their list is never made.
    if (TNetCookies* made = AResponseInfo->CookiesIfMade()) {
        TNetCookieList* cookies = made->LockCookieList(caRead);
        // AddField raises on a line break in a cookie, and the cookie list must be unlocked before
        // that error leaves.
        try {
            for (int i = 0; i < cookies->Count(); ++i)
                AddField(list, "set-cookie", cookies->Cookies(i)->ServerCookie());
        } catch (...) {
            made->UnlockCookieList(caRead);
            throw;
        }
        made->UnlockCookieList(caRead);
    }
    // The default applies only when the response named no server itself.
    if (!server) AddField(list, "server", RSHTTP2ServerSoftware);
    // Without a body the HEADERS frame ends the stream, as no DATA frame will follow to do it.
    WriteHeaderBlock(sid, body.empty());
    frame->EndStream = body.empty();
    // Promises go on the request's stream before the body that refers to them.
    if (aPushLinks != nullptr && aStreamIdentifierPush == 0 && aStreamIdentifierRequest != 0) {
        // Promises use the request's host as their authority; without request information it is
        // empty.
        const std::string authority = ARequestInfo != nullptr ? ARequestInfo->Host : std::string();
        // The first promise that is turned down ends the loop, and the remaining links are not
        // tried.
        for (int i = 0; i < aPushLinks->Count(); ++i)
            if (!SendHTTP2PushPromise(aPushLinks->Strings(i), authority, aStreamIdentifierRequest)) break;
    }
    if (!body.empty()) QueueBody(sid, std::move(body));
}

void TjovWSConnection_Base_HTTP2::SendHTTP2ResponseStream(TStream* aStream, const std::string& aContentType,
                                                          uint32_t aStreamIdentifier) {
    // Identifier 0 means the stream this thread is answering. If there is none, nothing is sent.
    const uint32_t sid = aStreamIdentifier != 0 ? aStreamIdentifier : CurrentHTTP2Stream();
    if (sid == 0) return;
    std::vector<uint8_t> body = ReadWholeStream(aStream);
    TConnectionLock lock(this);
    TjovHTTP2_Frame_Headers* frame = HTTP2FrameWrite()->Frame_Headers();
    frame->Clear();
    frame->EndHeaders = true;
    AddField(frame->Headers, ":status", "200");
    AddField(frame->Headers, "cache-control", "no-cache");
    AddField(frame->Headers, "content-type", aContentType);
    // Counts the octets really read, which may be fewer than the stream's stated size.
    AddField(frame->Headers, "content-length", std::to_string(body.size()));
    AddField(frame->Headers, "server", RSHTTP2ServerSoftware);
    WriteHeaderBlock(sid, body.empty());
    if (!body.empty()) QueueBody(sid, std::move(body));
}

void TjovWSConnection_Base_HTTP2::SendHTTP2ResponseText(const std::string& aText,
                                                        const std::string& aContentType,
                                                        uint32_t aStreamIdentifier) {
    // The local stream may end with this method, because SendHTTP2ResponseStream copies its whole
    // content before returning.
    TStringStream stream(aText);
    SendHTTP2ResponseStream(&stream, aContentType, aStreamIdentifier);
}

void TjovWSConnection_Base_HTTP2::SendHTTP2Redirect(const std::string& aURL, uint32_t aStreamIdentifier) {
    const uint32_t sid = aStreamIdentifier != 0 ? aStreamIdentifier : CurrentHTTP2Stream();
    if (sid == 0) return;
    TConnectionLock lock(this);
    TjovHTTP2_Frame_Headers* frame = HTTP2FrameWrite()->Frame_Headers();
    frame->Clear();
    frame->EndHeaders = true;
    frame->EndStream = true;
    AddField(frame->Headers, ":status", "302");
    AddField(frame->Headers, "location", aURL);
    AddField(frame->Headers, "server", RSHTTP2ServerSoftware);
    // A redirect has no body, so its headers end the stream.
    WriteHeaderBlock(sid, true);
}

void TjovWSConnection_Base_HTTP2::SendHTTP2Status(int32_t aCode, uint32_t aStreamIdentifier) {
    const uint32_t sid = aStreamIdentifier != 0 ? aStreamIdentifier : CurrentHTTP2Stream();
    // Without a named or current stream there is nothing to answer, and the call does nothing.
    if (sid == 0) return;
    TConnectionLock lock(this);
    TjovHTTP2_Frame_Headers* frame = HTTP2FrameWrite()->Frame_Headers();
    frame->Clear();
    frame->EndHeaders = true;
    frame->EndStream = true;
    AddField(frame->Headers, ":status", std::to_string(aCode));
    AddField(frame->Headers, "server", RSHTTP2ServerSoftware);
    WriteHeaderBlock(sid, true);
}

bool TjovWSConnection_Base_HTTP2::SendHTTP2PushPromise(const std::string& aPath,
                                                       const std::string& aAuthority,
                                                       uint32_t aStreamIdentifierRequest) {
    const uint32_t sid = aStreamIdentifierRequest != 0 ? aStreamIdentifierRequest : CurrentHTTP2Stream();
    // A promise must travel on a stream the client opened, and those have odd identifiers.
    if (sid == 0 || sid % 2 == 0 || aPath.empty()) return false;
    TConnectionLock lock(this);
    if (!HTTP2PushAllowed()) return false;
    TjovHTTP2_Frame* read = HTTP2FrameRead();
    // The peer's SETTINGS_MAX_CONCURRENT_STREAMS bounds the streams we open for it.
    if (static_cast<uint64_t>(PendingPushPromises()->Count()) >= read->Frame_Settings()->MaxConcurrentStreams)
        return false;
    TjovHTTP2_Frame* write = HTTP2FrameWrite();
    TjovHTTP2_Frame_PushPromise* frame = write->Frame_PushPromise();
    // The push frame is separate from the response's header frame, so its list must be emptied
    // here or fields of the last promise would go out again.
    frame->Headers.clear();
    frame->StreamIdentifier = sid;
    frame->EndHeaders = true;
    AddField(frame->Headers, ":method", "GET");
    AddField(frame->Headers, ":scheme", HTTP2Scheme);
    AddField(frame->Headers, ":authority", aAuthority);
    AddField(frame->Headers, ":path", aPath);
    // Taken once the fields are in place, so a path or authority that raises uses up no
    // identifier.
    frame->PromisedStreamid = OnRequestPromisedStreamIdEvent();
    write->WritePushPromise(sid, frame->PromisedStreamid, frame->Headers);
    TjovHTTP2Request request;
    request.Method = h2meGet;
    request.URL = aPath;
    request.Host = aAuthority;
    // DispatchPromisedRequest finds the request under this identifier and rebuilds its header
    // lines from URL and Host.
    read->AddStreamRequest(frame->PromisedStreamid, &request);
    // The promise only waits here; DispatchPendingPromises runs it at the end of a reading pass.
    PendingPushPromises()->Add(std::to_string(frame->PromisedStreamid));
    return true;
}

void TjovWSConnection_Base_HTTP2::DispatchPromisedRequest(uint32_t aStreamIdentifier) {
    TjovHTTP2_StreamResponse* stream = HTTP2FrameRead()->GetStreamResponse(aStreamIdentifier);
    // A promise may have been closed or removed before its turn comes. Its record is then cleared
    // away and no handler runs.
    if (!OnHTTP2Request || stream == nullptr || !stream->IsOpen() || !stream->HasRequest()) {
        FinishHTTP2Stream(aStreamIdentifier);
        return;
    }
    TStringList lines;
    lines.Add(":method=GET");
    lines.Add(":scheme=" + HTTP2Scheme);
    lines.Add(":authority=" + stream->Request()->Host);
    lines.Add(":path=" + stream->Request()->URL);
    TCurrentScope scope(this, aStreamIdentifier);
    FCurrentDeferred = false;
    // A promised GET has no body, and the stream to answer is passed as the push identifier.
    OnHTTP2Request(this, &lines, TNetBytes(), 0, aStreamIdentifier);
    if (FCurrentDeferred) return;
    if (!GCurrent.Answered && !Disconnected()) SendHTTP2Status(404, aStreamIdentifier);
    FinishHTTP2Stream(aStreamIdentifier);
}

void TjovWSConnection_Base_HTTP2::DispatchPendingPromises() {
    TConnectionLock lock(this);
    // The flag keeps a nested call from starting a second run while a handler of the first is
    // still at work.
    if (HTTP2PushPromiseSending || !FPendingPushPromises || FPendingPushPromises->Count() == 0) return;
    HTTP2PushPromiseSending = true;
    try {
        // The count is read again each round, so a promise added by a handler runs in this pass
        // too.
        while (FPendingPushPromises->Count() > 0 && !Disconnected()) {
            const uint32_t sid = static_cast<uint32_t>(std::stoul(FPendingPushPromises->Strings(0)));
            // Removed before it is dispatched, so a promise whose handler raises is not run again.
            FPendingPushPromises->Delete(0);
            DispatchPromisedRequest(sid);
        }
    } catch (...) {
        // Left set, the flag would make every later pass skip its promises.
        HTTP2PushPromiseSending = false;
        throw;
    }
    HTTP2PushPromiseSending = false;
}

} // namespace jov
