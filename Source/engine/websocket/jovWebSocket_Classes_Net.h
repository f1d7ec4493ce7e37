// The WebSocket frame codec over the socket layer: the frame reader (a state machine that survives any
// split of the input), delivery of whole messages and fragments, control frames and the close-code rules,
// the UTF-8 check, the frame writers, and the read loop of a connection bound to a TNetTCPConnection; its
// other transports (draft-76 frames, raw TCP messages, Server-Sent Events), the handshake keys, the plain
// HTTP replies and the frame logs.
#pragma once

#include <cstddef>
#include <cstdint>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "DateTime.h"
#include "jovNetGlobal.h"
#include "jovNetHeaderList.h"
#include "jovNetTCPConnection.h"
#include "jovSocket_Classes_Net.h"
#include "jovWebSocket_Classes.h"
#include "jovWebSocket_Classes_HTTP2.h"
#include "jovWebSocket_Types.h"

namespace jov {

// ---- frame primitives ----

// The longest frame header: 2 octets, an 8-octet length and a 4-octet masking key.
inline constexpr size_t WSMaxFrameHeaderSize = 14;

// XORs ACount bytes in place with the masking key, AData[0] being payload octet AOffset of its frame.
void WSMaskBytes(uint8_t* AData, size_t ACount, const uint8_t AMask[4], size_t AOffset = 0);
// A fresh masking key from the kernel's random source.
void WSNewMaskKey(uint8_t AMask[4]);
// Writes the header of a frame (first octet as given, the shortest length form, the key when AMask is
// set) to AOut, which holds WSMaxFrameHeaderSize octets; returns its length.
size_t WSEncodeFrameHeader(uint8_t* AOut, uint8_t AFirst, uint64_t ALength, const uint8_t* AMask);
// A whole frame in one array: header, a new key when AMasked, and the payload (masked when AMasked).
TNetBytes WSBuildFrame(uint8_t AFirst, const uint8_t* APayload, size_t ACount, bool AMasked);
// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF, no sequence
// cut off at the end.
bool WSIsValidUTF8(const uint8_t* AData, size_t ACount);
// The text as the start of a longer one: -1 when no octets that follow can make it UTF-8, else how many
// octets at its end begin a sequence that is not complete yet.
int WSUTF8IncompleteTail(const uint8_t* AData, size_t ACount);

// ---- handshake keys ----

// The key computations of both handshakes; the server and client handshakes derive from it.
class TjovWSHandshake : public TjovWSHandshake_Base {
public:
    // Sec-WebSocket-Accept for a Sec-WebSocket-Key: Base64 of the SHA-1 of the key and the protocol GUID.
    static std::string GetWebSocketAccept(const std::string& aKey);
    // The draft-76 challenge answer (16 octets) for the two keys and the 8 octets after the request head
    // (aKey3Hex: 16 hexadecimal digits). A key without a space raises TjovWSException.
    static TNetBytes GetHixie76Response(const std::string& aKey1, const std::string& aKey2,
                                        const std::string& aKey3Hex);
    // The number of a draft-76 key's digits (wrapping at 32 bits) and its count of spaces.
    static void ParseHixie76Key(const std::string& aKey, uint32_t& VNumber, uint32_t& VSpaces);
};

// "continuation", "text", "binary", "close", "ping", "pong"; "none" for anything else.
std::string GetOpcodeName(TOpcode AOpCode);

// ---- forwarding target and frame logs ----

class TjovWSServerForwardBase : public TObject {};

// Where the server forwards an HTTP request of a connection.
class TjovWSServerForwardHTTP : public TjovWSServerForwardBase {
public:
    // Set by the program's forwarding event for the request it is asked about.
    bool Enabled = false;
    std::string Document;
    std::string URL;
    // Held while the server fills the target and the program's event reads or changes it, so that
    // requests served at once on one connection never see each other's half-written target.
    std::recursive_mutex Lock;
    // Made on first use.
    TjovTCPTLS_Options* TLSOptions();
    // URL followed by Document.
    std::string GetForwardURL() const { return URL + Document; }

private:
    TOwned<TjovTCPTLS_Options> FTLSOptions;
};

// A client's traffic log that can show each frame's decoded text in place of its raw octets.
class TjovWSNetLogFileClient : public TjovNetLogFileClient {
public:
    explicit TjovWSNetLogFileClient(TComponent* AOwner = nullptr) : TjovNetLogFileClient(AOwner) {}

    // Cleared by the connection while it writes a frame, whose decoded text it logs instead.
    std::atomic<bool> SentData{false};
    std::atomic<bool> UnMaskFrames{false};

    void LogSend(TDateTime ATimeStamp, const std::string& AData) override;

protected:
    void InitializeComponent() override;
};

// The log of one connection of a server that logs decoded frames.
class TjovWSNetLogFileServerConnection : public TNetServerInterceptLogFileConnection {
public:
    explicit TjovWSNetLogFileServerConnection(TComponent* AOwner = nullptr)
        : TNetServerInterceptLogFileConnection(AOwner) {}

    std::atomic<bool> UnMaskFrames{false};

    // peer "<<-- " time ": " text, through the server log.
    void LogRecvDecodedString(const std::string& AText);
};

class TjovWSNetLogFileServer : public TjovNetLogFileServer {
public:
    explicit TjovWSNetLogFileServer(TComponent* AOwner = nullptr) : TjovNetLogFileServer(AOwner) {}

    bool UnMaskFrames = false;

    // A TjovWSNetLogFileServerConnection, active, with the server log's settings.
    TNetConnectionIntercept* Accept(TComponent* AConnection) override;
};

// ---- the codec's classes ----

// Length form of a frame.
enum TPayload { pa7bits, pa16bits, pa64bits };

// Texts of the codec's errors (raised with RaiseDisconnectExceptions).
inline constexpr const char* RSWSUnfragmentedAfterContinuation =
    "Unfragmented message after continuation frame with FIN";
inline constexpr const char* RSWSTextAfterContinuation =
    "OpCode error, received opText after Continuation not finished";
inline constexpr const char* RSWSBinaryAfterContinuation =
    "OpCode error, received opBinary after Continuation not finished";
inline constexpr const char* RSWSInvalidOpCode = "Invalid Control OptCode";
inline constexpr const char* RSWSInvalidRSV = "Invalid value of RSV while no Extension Negotiated";
inline constexpr const char* RSWSInvalidRSVBits = "Invalid value of RSV for this frame";
inline constexpr const char* RSWSControlFragmented = "Control Message must not be fragmented";
inline constexpr const char* RSWSNotMasked = "Message is not masked";
inline constexpr const char* RSWSMaskedFromServer = "Message must not be masked";
inline constexpr const char* RSWSControlTooLong =
    "Control frames are only allowed to have payload up to and including 125 octets";
inline constexpr const char* RSWSInvalidPayloadLength = "Invalid payload length";
inline constexpr const char* RSWSMessageTooBig = "Message too big";
inline constexpr const char* RSWSInvalidCloseLength = "Invalid Payload length for close code";
inline constexpr const char* RSWSInvalidCloseCode = "Invalid close code";
inline constexpr const char* RSWSInvalidUTF8 = "Invalid UTF8 message";
inline constexpr const char* RSWSPongDifferent = "Received Pong is different from Sent Ping";
inline constexpr const char* RSWSErrorWriting = "Error writing message %s.";
inline constexpr const char* RSWSControlPayloadTooLong = "Control frame payload longer than 125 octets";
inline constexpr const char* RSWSHixie76KeyError = "Error decoding sec-webSocket-key.";
inline constexpr const char* RSWSHTTP2NotSupported = "HTTP/2 is not supported on this connection";
inline constexpr const char* RSWSSSEBinaryNotSupported = "Binary data cannot be sent as Server-Sent Events";
inline constexpr const char* RSWSInvalidHeaderValue = "Invalid character in header value";
// What the HTTP replies name as their server.
inline constexpr const char* WSServerSoftware = "Ravelnet 4.4.8";

// From this payload size on, an unmasked frame is written as its header and the payload where it lies
// (see TjovWSConnection_Base_Net::WriteFrame); below it the frame is one array, one write.
inline constexpr size_t WSGatheredPayloadMin = 65536;
// The largest read straight into a text message that is being collected.
inline constexpr int64_t WSStraightReadMax = 262144;
// Default cap of one message (also after inflating).
inline constexpr int64_t WSDefaultMaxMessageSize = 64 * 1024 * 1024;

// A payload collector: appends without zero-filling first and grows geometrically, so a message that
// arrives in many pieces is copied once.
class TjovWSPayloadStream : public TMemoryStream {
public:
    // A large payload's pages go back to the system with it (see NetReleaseBlockPages).
    ~TjovWSPayloadStream() override;
    // Appends ACount octets at the end (the position moves there) and returns where they now are.
    uint8_t* Append(const uint8_t* AData, size_t ACount);
    // Room for ACount octets in all before they come: the first frame of a message gets storage of its
    // own length at once, later ones grow it geometrically.
    void Reserve(size_t ACount);
    uint8_t* Data() { return FData.data(); }
};

// The parse state of one frame stream (the data message, or the control frame, being read).
class TjovWSMsg : public TObject {
public:
    TjovWSMsg() { Clear(); }
    ~TjovWSMsg() override = default;

    bool Continuation = false;
    bool Fragmented = false;
    int32_t MaskIndex = 0;
    TOpcode OpCode = opNone;
    TPayload PayLoad = pa7bits;
    // Payload octets still to read (state 4), or the length being assembled (state 2). 64-bit: lengths
    // are never cut to 32 bits.
    int64_t PayLoadLength = 0;
    int32_t PLState = 0;
    // Unused by the reader, which collects straight into Stream; kept for callers of ClearReadBuffer.
    TNetBytes ReadBuffer;
    bool ReadMasked = false;
    int32_t State = 0;
    uint8_t Mask[4] = {0, 0, 0, 0};
    // RSV1 of the message's first frame with a compression extension negotiated.
    bool Compressed = false;
    // Payload octets of the current frame already read (the masking key's phase).
    int64_t FramePos = 0;
    // A text message of one frame that did not come in one arrival is collected straight into the string
    // its handler gets (Text, set to the frame's length at its start, its first FramePos octets filled),
    // not into Stream first.
    bool DirectText = false;
    // Its octets up to TextChecked are well-formed UTF-8 (checked as they came); TextBad: some are not.
    bool TextBad = false;
    int64_t TextChecked = 0;
    std::string Text;

    // The payload collected so far; made on first use.
    TjovWSPayloadStream* Stream();
    bool HasStream() const { return FStream != nullptr; }
    int64_t StreamSize() const { return FStream ? FStream->Size() : 0; }
    // Hands the payload over to the caller (nullptr when none).
    TOwned<TjovWSPayloadStream> TakeStream() { return std::move(FStream); }

    // Frees Stream and resets every field (opNone, state 0).
    void Clear();
    void ClearStream() { FStream.reset(); }
    void ClearReadBuffer() { ReadBuffer.clear(); }

private:
    TOwned<TjovWSPayloadStream> FStream;
};

// A ping sent and not yet answered.
class TjovPing : public TObject {
public:
    TDateTime Date = 0;
    // Its payload (octets).
    std::string Text;
};

// The pings sent and not yet answered, in sending order; owns its entries.
class TjovThreadListQueuePings : public TjovThreadList {
public:
    ~TjovThreadListQueuePings() override;
    void AddPing(const std::string& AText, TDateTime ADate);
    // Frees every entry.
    void FreeAll();
    // 1: an entry carried APayload: it and the older entries (answered by this pong, as a peer may answer
    // only the latest of several pings) are freed; 0: none matched; -1: the list is empty.
    int MatchPong(const std::string& APayload);
    int Count();
};

// The frame codec and the close rules of a connection bound to the socket layer, over the HTTP/2 layer.
class TjovWSConnection_Base_Net : public TjovWSConnection_Base_HTTP2 {
private:
    // (The flags come first: they fill the word the base's own flags leave at its end.)
    std::atomic<bool> FDoDisconnect{false};
    std::atomic<bool> FCloseSent{false};
    // The event-stream head has gone out.
    std::atomic<bool> FSSEHeadSent{false};

public:
    TjovWSConnection_Base_Net();
    ~TjovWSConnection_Base_Net() override;

    // Largest payload chunk taken per pass.
    int32_t ReadBufferSize = 16384;
    // State of the draft-76 reader.
    int32_t State = 0;
    // Largest message accepted (collected, and again after inflating); over it the connection is closed
    // with 1009. 0 or less: no limit.
    std::atomic<int64_t> MaxMessageSize{WSDefaultMaxMessageSize};
    // A complete "Alt-Svc" header line added to HTTP replies when not empty.
    std::string AltSvc;

    // Made on the first ping.
    TjovThreadListQueuePings* QueuePingList() const { return FQueuePingList.Get(); }
    TNetHeaderList* HeadersRequest() const { return FHeadersRequest.get(); }

    // A disconnect of this connection has begun.
    bool DisconnectStarted() const { return FDoDisconnect.load(); }

    // ---- public closing ----
    void Close() override;
    void Close(int32_t aCode) override;
    void Disconnect() override;
    void Disconnect(int32_t aCode) override;
    void DropConnection() override;

    // ---- virtual operations of the codec ----
    virtual bool HasTCPConnection() = 0;
    // Ends the connection after a protocol error or a close: marks it disconnected, writes the close
    // frame (with CleanDisconnect), drops the peer and raises AMsg (with RaiseDisconnectExceptions).
    virtual void DoDisconnect(const std::string& AMsg, int32_t ACode);
    virtual void DisconnectPeer() = 0;
    virtual void DiscardInput() = 0;
    virtual void DoHandshake() = 0;
    virtual void WriteTextFrame(const std::string& AText, TOpcode AOpCode, bool AFragment);
    virtual void WriteStreamFrame(TStream* AStream, TOpcode AOpCode, bool AFragment);
    virtual void WriteTextFragment(const std::string& AText, TOpcode AOpCode, bool AContinuing,
                                   int32_t ASize);
    virtual void WriteStreamFragment(TStream* AStream, TOpcode AOpCode, bool AContinuing, int32_t ASize);
    virtual void LogRecvStream(TOpcode /*AOpCode*/, TStream* /*AStream*/) {}
    virtual void LogRecvText(TOpcode /*AOpCode*/, const std::string& /*AText*/) {}
    virtual void LogSendText(TOpcode /*AOpCode*/, const std::string& /*AText*/, bool /*AFragment*/) {}
    virtual void LogSendStream(TOpcode /*AOpCode*/, TStream* /*AStream*/, bool /*AFragment*/) {}
    virtual void DeliverMessage();
    virtual int64_t GetPayloadLength();
    // The payload as text; False (after closing with 1007 when ValidateUTF8 is set) when it is not UTF-8.
    virtual bool DecodeTextPayload(TStream* AStream, std::string& AText);
    // Checks text already taken from a payload the same way (a bad one replaced or refused).
    bool CheckTextPayload(std::string& AText);
    virtual void ReadData(bool AMaskRequired) = 0;

    void DoClose(int32_t aCode) override;
    void DoPing(const std::string& AText) override;
    void DoWriteText(const std::string& AText, int32_t ASize, TwsStreaming AStreaming) override;
    void DoWriteStream(TStream* AStream, int32_t ASize, TwsStreaming AStreaming) override;

    // One pass of the frame reader over what is buffered: every complete frame is handled, a partial one
    // is kept in the reader's state for the next pass. Never waits.
    void ReadFrames(bool AMaskRequired);

    // ---- the other transports (each reader takes what is buffered and never waits) ----

    // Draft-76 frames: text between 0x00 and 0xFF; 0xFF 0x00 is the closing handshake, answered at once.
    void ReadHixie76Frame();
    // opText: 0x00, the UTF-8 text, 0xFF; opClose: 0xFF 0x00; nothing for other opcodes.
    void WriteHixie76Frame(const std::string& AText, TOpcode AOpCode);
    // Raw TCP messages, cut by TCPEndOfFrame as TCPEndOfFrameScanBuffer says; each one (delimiter
    // included) goes to the binary event.
    void ReadTCPMessage();
    // Raw TCP writes: the octets as they are, no framing.
    void WriteTCPBytes(const uint8_t* AData, size_t ACount);
    // Server-Sent Events: the response head before the first event, then AText as one event.
    void SendSSEMessage(const std::string& AText);
    // The response head of an event stream, once per connection (the first event sends it too).
    void SendSSEHead();
    // A ping on an event stream: an event of type Ping whose data is AText.
    void SendSSEPing(const std::string& AText);
    // WebSocket over HTTP/2 is not served: its input is dropped.
    void DiscardRFC8441Input();

protected:
    // The buffered input as one run of octets (valid until the next ConsumeInput); this class reads it
    // through ReadBytes, the socket-bound connection straight from the transport's buffer.
    const uint8_t* PeekInput(int64_t& VCount) override;
    void ConsumeInput(int64_t ACount) override;
    // After a GOAWAY: the peer is dropped.
    void HTTP2DropConnection() override;
    // Writes one complete frame (the payload as it is) in one write under the connection lock.
    void WriteFrame(uint8_t AFirst, const uint8_t* APayload, size_t ACount);
    // Writes the octets as one buffer under the connection lock (the writers of the other transports).
    void WriteBuffered(const TNetBytes& ABytes);
    // Writes a frame's head and then its payload, as WriteBytes would write them joined (here they are
    // joined first); the payload stays the caller's. AKeep (may be nullptr) holds the payload where it is,
    // unchanged, for as long as it is held: a transport may keep it instead of copying what waits.
    virtual void WriteGathered(const TNetBytes& AHead, const uint8_t* APayload, size_t ACount,
                               const std::shared_ptr<const void>& AKeep);
    // The transport's write buffer is open already.
    virtual bool WriteBuffering() { return false; }
    // Reads up to ACount octets that wait on the transport straight to ADest, without waiting, while
    // nothing is buffered: the count read, 0 when none can be (nothing waits, the end, an error: the
    // usual read meets those).
    virtual int64_t ReadStraight(uint8_t* /*ADest*/, int64_t /*ACount*/) { return 0; }

    TjovWSMsg* WSMessage() const { return FWSMessage.Get(); }
    // Made on the first control frame.
    TjovWSMsg* WSControlCode() const { return FWSControlCode.Get(); }
    TjovWSMsg* WSMSG = nullptr;

private:
    // A protocol error: DoDisconnect with the text and code; true when the reader must stop.
    void ProtocolError(const char* AText, int32_t ACode = 1002);
    bool ReaderStopped();
    // Handles one header octet; returns false when the reader must stop.
    bool HeaderOctet(uint8_t AOctet, bool AMaskRequired);
    // After the header: an empty payload is handled at once, else the payload state.
    void HeaderDone();
    bool CheckMessageSize(int64_t AFrameLength);
    void FrameComplete();
    // Whether the frame being read is a whole text message as it stands (see DeliverWholeText).
    bool IsWholeTextFrame();
    // Delivers that frame's payload, all of it at AInput, taking it from the input.
    void DeliverWholeText(const uint8_t* AInput);
    // The next octets of a text frame collected into the message's Text (see TjovWSMsg::DirectText);
    // delivers the text once the frame is complete.
    void CollectWholeText(const uint8_t* AInput, int64_t AAvail, int64_t& VTaken);
    // Room for ACount more octets in the message's Text, after the FramePos ones it holds.
    uint8_t* TextRoom(int64_t ACount);
    // ACount more octets of the message's Text have come (after the FramePos ones before them):
    // unmasked, checked, counted.
    void TextArrived(int64_t ACount, int64_t& VTaken);
    // What a frame of AFrameLength octets reserves before its octets come: its length, capped by
    // MaxMessageSize (which the frame has passed) or, without a limit, by the default limit.
    int64_t FrameReserve(int64_t AFrameLength);
    // Delivers a whole text message to its handler (its UTF-8 checked as for every text message, unless
    // AChecked: found well-formed already).
    void DeliverText(std::string& AText, bool AChecked = false);
    // DeliverText for a text that is done with after it (a large one kept for the next message).
    void DeliverTextOnce(std::string& AText, bool AChecked = false);
    // The answer to a peer's close frame: one close frame of ours, once.
    void AnswerPeerClose();
    void DeliverFragment(bool AFinal);
    // With ValidateUTF8: checks the text that came with the data message's last frame, carrying a
    // sequence cut by a fragment's end into the next; false (after closing with 1007) when the text can
    // never be UTF-8.
    bool CheckTextFragment(bool AFinal);
    void ProcessMessage();
    // Inflates a compressed message; false (after closing the connection) when it cannot.
    bool Inflate(TMemoryStream& AStream);
    bool CompressionActive();
    void WriteDataFrames(const uint8_t* AData, size_t ACount, TOpcode AOpCode, bool AFirstFragment,
                         bool AContinuing, int32_t ASize, bool AFin);

    TLazyOwned<TjovWSMsg> FWSMessage;
    TLazyOwned<TjovWSMsg> FWSControlCode;
    TLazyOwned<TjovThreadListQueuePings> FQueuePingList;
    TOwned<TNetHeaderList> FHeadersRequest;
    // What only some readers need, made on first use (the reading thread): an idle connection of a large
    // server carries only the pointer.
    struct TSeldomReadState : public TObject {
        // The generic PeekInput's copy of the input (the socket-bound connection peeks its transport).
        TNetBytes Peek;
        size_t PeekPos = 0;
        // The text of the draft-76 frame being read.
        TNetBytes Hixie76Text;
        // The octets of the text message's stream already checked, and the start of a sequence that the
        // last fragment cut off.
        int64_t UTF8Checked = 0;
        std::string UTF8Tail;
    };
    TLazyOwned<TSeldomReadState> FSeldomRead;
    TSeldomReadState& SeldomRead() { return *FSeldomRead.Get(); }
};

// The connection bound to a TNetTCPConnection of the socket layer.
class TjovWSConnection_Net : public TjovWSConnection_Base_Net {
public:
    TjovWSConnection_Net() = default;
    ~TjovWSConnection_Net() override;

    // Not owned.
    TNetTCPConnection* TCPConnection = nullptr;
    // Binds the TCP connection and reads the peer's address at once, so it stays known after the socket
    // closes.
    void SetTCPConnection(TNetTCPConnection* AConnection);
    TNetTCPConnection* GetTCPConnection() const { return TCPConnection; }

    // Clears TCPConnection; writers and drops on other threads then find it gone.
    void ReleaseTCPConnection();

    // From now on the writes of other threads (broadcasts, writes by Guid, pings of timers) never touch
    // the socket: they wait in the send queue and this thread, the one that reads the connection, sends
    // them. A peer that does not read then blocks only its own connection's thread, for the socket's send
    // time-out at most, and never a lock that stop, a broadcast or another writer needs. For connections
    // whose thread blocks in the socket (not the completion port, which never waits on a send).
    void DeferOtherThreadsWrites();
    // Waits up to AWaitMS for input, sending what other threads queued meanwhile; True when input came.
    bool WaitForData(int32_t AWaitMS);
    bool DefersWrites() override;
    bool WriteWithoutWaiting(const std::function<void()>& AWrite) override;
    int64_t PendingOctets() const override { return FRestOctets.load(); }
    // The octets this connection holds for its peer: its send queues and, on a completion port, the
    // sends waiting there.
    int64_t OctetsWaiting();

    // The target of a forwarded HTTP request; made on first use.
    TjovWSServerForwardHTTP* Forward_HTTP();

    // ---- HTTP replies (each one buffer, under the connection lock) ----
    // The status line and an empty line.
    void SendHTTPStatus(int32_t ACode, const std::string& AText);
    void SendHTTPRedirect(const std::string& AURL);
    // A 200 reply with the whole stream as its body and its Content-Length.
    void SendHTTPResponseStream(TStream* AStream, const std::string& AContentType, int32_t AStreamId = 0);
    void SendHTTPResponseText(const std::string& AText, const std::string& AContentType,
                              int32_t AStreamId = 0);

    // ---- log hooks ----
    void LogRecvStream(TOpcode AOpCode, TStream* AStream) override;
    void LogRecvText(TOpcode AOpCode, const std::string& AText) override;
    void LogSendText(TOpcode AOpCode, const std::string& AText, bool AFragment) override;
    void LogSendStream(TOpcode AOpCode, TStream* AStream, bool AFragment) override;
    // Stops (restarts) the raw logging of sent octets on a client log, while a frame is written.
    void DisableSentDataLog();
    void EnableSentDataLog();
    int64_t GetInputSize() override;
    int64_t ReadBytes(TNetBytes& VBytes, int64_t ACount) override;
    void WriteBytes(const TNetBytes& ABytes) override;
    // The transport takes the head and the payload apart (see TNetIOHandler::WriteGathered).
    void WriteGathered(const TNetBytes& AHead, const uint8_t* APayload, size_t ACount,
                       const std::shared_ptr<const void>& AKeep) override;
    void WriteLn(const std::string& AText) override;
    void WriteBufferOpen() override;
    void WriteBufferFlush() override;
    void WriteBufferClose() override;

    bool HasTCPConnection() override;
    void DisconnectPeer() override;
    void DiscardInput() override;
    // The read loop: the handshake until the connection is enabled, then passes of the reader over what
    // arrives, waiting up to ReadTimeOut ms between them.
    void ReadData(bool AMaskRequired) override;
    void WriteTextFrame(const std::string& AText, TOpcode AOpCode, bool AFragment) override;
    void WriteStreamFrame(TStream* AStream, TOpcode AOpCode, bool AFragment) override;
    // On HTTP/2: dispatches the promised requests still waiting.
    virtual void ProcessPendingPushPromises();

protected:
    const uint8_t* PeekInput(int64_t& VCount) override;
    void ConsumeInput(int64_t ACount) override;
    // The input buffer may be touched only by the thread that reads the connection.
    bool OnReadingThread() const;
    bool WriteBuffering() override;
    // The plain socket on its reading thread (the completion port's from its task), with nothing in the
    // input buffer.
    int64_t ReadStraight(uint8_t* ADest, int64_t ACount) override;
    void WakeWriter() override;
    void QueueOverflow() override;

    // The addresses of the socket's binding, read the first time they are asked for and then kept;
    // never raise.
    bool GetActive() override;
    std::string GetIP() override;
    int32_t GetPort() override;
    std::string GetLocalIP() override;
    int32_t GetLocalPort() override;

private:
    // Fills in the addresses still unknown from the socket's binding.
    void ReadAddresses();
    // The transport's intercept, when it is one of the frame logs.
    TjovWSNetLogFileClient* ClientLog() const;
    TjovWSNetLogFileServerConnection* ServerLog() const;
    // Writes one reply head (and body) in one buffer.
    void WriteHTTPReply(const std::string& AHead, TStream* ABody);

    TOwned<TjovWSServerForwardHTTP> FForward_HTTP;
    // Guards TCPConnection against its release while another thread drops the socket.
    std::mutex FTransportLock;
    // Wakes the reading thread for the writes other threads queued (an eventfd; -1: none).
    int FWakeFd = -1;
    std::atomic<bool> FWakePending{false};
    std::thread::id FReader;
    // Under the connection lock: a write of another thread is under way that must not wait (its octets
    // the socket does not take now wait in FRest for the reading thread).
    bool FWriteNow = false;
    TNetBytes FRest;
    std::atomic<int64_t> FRestOctets{0};
    // Writes what waits in FRest, ahead of the caller's own octets (under the connection lock).
    void WriteRestFirst();
    // Sends FRest and the queues (the reading thread).
    void SendQueuedWrites();
    void SendWithoutWaiting(const TNetBytes& ABytes);

public:
    // Milliseconds the read loop waits for more data after a pass. (Last, so that the server connection's
    // narrow members fill the word after it.)
    int32_t ReadTimeOut = 10;
};

} // namespace jov
