// What a connection does on its transports other than RFC 6455 (draft-76 frames, raw TCP messages,
// Server-Sent Events, WebSocket over HTTP/2), the handshake keys, the binding to its TCP connection, the
// plain HTTP replies and the frame logs.
#include <algorithm>
#include <cstring>

#include "Format.h"
#include "jovBase_Helpers.h"
#include "jovNetCoderMIME.h"
#include "jovNetHashMessageDigest.h"
#include "jovNetHashSHA.h"
#include "jovNetIOHandlerSocket.h"
#include "jovNetSocketHandle.h"
#include "jovWebSocket_Classes_Net.h"
#include "jovWebSocket_Helpers.h"

namespace jov {

namespace {

// RFC 6455 fixes this value: both peers append it to the client's key before hashing, so changing
// one character makes the accept value wrong for every client.
constexpr const char* WebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Holds the connection lock for a scope; the lock is re-entrant, so a writer inside a writer is fine.
class TTransportLock {
public:
    explicit TTransportLock(TjovWSConnection_Base_Net* AConnection) : FConnection(AConnection) {
        FConnection->DoEnterCS();
    }
    ~TTransportLock() { FConnection->DoLeaveCS(); }
    // A copy would leave the lock a second time when it is destroyed.
    TTransportLock(const TTransportLock&) = delete;
    TTransportLock& operator=(const TTransportLock&) = delete;

private:
    // Borrowed, so the connection has to outlive the scope that holds the lock.
    TjovWSConnection_Base_Net* FConnection;
};

// Header values built from outside input must not end the header early.
void CheckHeaderValue(const std::string& AValue) {
    // The length of 3 is given explicitly so that the NUL belongs to the searched set; read as a
    // plain C string, the literal would end before it.
    if (AValue.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw TjovWSException(RSWSInvalidHeaderValue);
}

// The lines of a text, split at CR LF, CR or LF (all three end a line in an event stream).
std::vector<std::string_view> SplitLines(std::string_view AText) {
    // The views point into AText and are good only as long as that text is. There is at least one
    // line in the result: "a\r\nb\n" gives "a", "b" and "", and an empty text gives one empty
    // line.
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < AText.size(); ++i) {
        if (AText[i] != '\r' && AText[i] != '\n') continue;
        lines.push_back(AText.substr(start, i - start));
        // Stepping onto the LF makes the pair count as one line end; otherwise "a\r\nb" would give
        // an empty line between "a" and "b".
        if (AText[i] == '\r' && i + 1 < AText.size() && AText[i + 1] == '\n') ++i;
        start = i + 1;
    }
    lines.push_back(AText.substr(start));
    return lines;
}

// Decides whether SSEEvent lets the first line of a text through unchanged. A line that matches
// none of the four, such as ":hi", goes out as "data: :hi".
bool IsSSEField(std::string_view ALine) {
    return TextMatchesMask(ALine, "data:*") || TextMatchesMask(ALine, "retry:*") ||
           TextMatchesMask(ALine, "event:*") || TextMatchesMask(ALine, "id:*");
}

// One event: the first line as it is when it names a field, every other line as a data line of its own
// (so a text relayed from elsewhere cannot add fields), and the blank line that ends the event.
std::string SSEEvent(std::string_view AText, const char* AFirstLine = nullptr) {
    std::string out;
    if (AFirstLine != nullptr) {
        out += AFirstLine;
        out += "\r\n";
    }
    // "event: x\nhello" becomes "event: x\r\ndata: hello\r\n\r\n". When AFirstLine is given, the
    // text's own first line gets the data prefix as well, so the caller's field cannot be
    // overridden by the text. An empty text still gives one empty data line.
    const std::vector<std::string_view> lines = SplitLines(AText);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 0 && AFirstLine == nullptr && IsSSEField(lines[i])) {
            out += lines[i];
        } else {
            out += "data: ";
            out += lines[i];
        }
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

TNetBytes ToBytes(std::string_view AText) {
    return TNetBytes(AText.begin(), AText.end());
}

// The whole stream (from its start) as one character per octet; the position is kept.
std::string StreamText(TStream* AStream) {
    if (AStream == nullptr || AStream->Size() <= 0) return {};
    // A memory stream is copied straight from its buffer, which leaves its position untouched;
    // other streams have to be rewound, read and put back.
    if (auto* memory = dynamic_cast<TCustomMemoryStream*>(AStream))
        return std::string(static_cast<const char*>(memory->Memory()), static_cast<size_t>(memory->Size()));
    const int64_t position = AStream->Position();
    std::string text(static_cast<size_t>(AStream->Size()), '\0');
    AStream->SetPosition(0);
    AStream->ReadBuffer(text.data(), AStream->Size());
    AStream->SetPosition(position);
    return text;
}

} // namespace

// ---- handshake keys ----

std::string TjovWSHandshake::GetWebSocketAccept(const std::string& aKey) {
    // A key beyond ASCII goes through the text encoding as it always has.
    if (std::any_of(aKey.begin(), aKey.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        TOwned<TNetHashSHA1> sha = MakeOwned<TNetHashSHA1>();
        // The digest arrives as hex text here, so it is turned into base64 from that form rather
        // than from raw octets.
        return HexToBase64(sha->HashStringAsHex(aKey + WebSocketGUID));
    }
    // Every upgrade computes this: the octets of the key and the GUID are hashed where they are, and the
    // 20-octet digest becomes its 28 characters of base64 directly.
    const std::string input = aKey + WebSocketGUID;
    const std::array<uint8_t, 20> digest = TNetHashSHA1::HashBytes(input.data(), input.size());
    // Twenty octets are six groups of three and two left over. The six groups fill 24 characters,
    // the last group writes three more, and the final '=' from this fill stays as the padding.
    std::string out(28, '=');
    for (size_t i = 0, o = 0; i < digest.size(); i += 3, o += 4) {
        // Three octets are packed into 24 bits, with zero standing in for one past the end, and
        // then cut into four 6-bit indexes from the top. The octets 4D 61 6E give the indexes 19,
        // 22, 5 and 46.
        const uint32_t n = (uint32_t(digest[i]) << 16) |
                           (i + 1 < digest.size() ? uint32_t(digest[i + 1]) << 8 : 0u) |
                           (i + 2 < digest.size() ? uint32_t(digest[i + 2]) : 0u);
        out[o] = GBase64CodeTable[(n >> 18) & 63];
        out[o + 1] = GBase64CodeTable[(n >> 12) & 63];
        if (i + 1 < digest.size()) out[o + 2] = GBase64CodeTable[(n >> 6) & 63];
        if (i + 2 < digest.size()) out[o + 3] = GBase64CodeTable[n & 63];
    }
    return out;
}

// Digits are joined into one number wherever they stand, spaces are counted and other characters
// are ignored: "1a2 4 " gives the number 124 and 2 spaces. Both results are reset first, so the
// caller's old values do not matter.
void TjovWSHandshake::ParseHixie76Key(const std::string& aKey, uint32_t& VNumber, uint32_t& VSpaces) {
    VNumber = 0;
    VSpaces = 0;
    for (char c : aKey) {
        if (c >= '0' && c <= '9')
            VNumber = VNumber * 10 + static_cast<uint32_t>(c - '0');
        else if (c == ' ')
            ++VSpaces;
    }
}

TNetBytes TjovWSHandshake::GetHixie76Response(const std::string& aKey1, const std::string& aKey2,
                                              const std::string& aKey3Hex) {
    // The digest input is built as hex text: eight digits for each of the first two keys, then the
    // third key, which arrives as hex already. A key with number 124 and 2 spaces adds "0000003E".
    // The zero padding matters, since each quotient must fill exactly four octets.
    std::string hex;
    for (const std::string* key : {&aKey1, &aKey2}) {
        uint32_t number = 0;
        uint32_t spaces = 0;
        ParseHixie76Key(*key, number, spaces);
        // Must come before the division below, which a key without spaces would turn into a
        // division by zero.
        if (spaces == 0) throw TjovWSException(RSWSHixie76KeyError);
        hex += Format("%.8X", number / spaces);
    }
    hex += aKey3Hex;
    TOwned<TNetHashMessageDigest5> md5 = MakeOwned<TNetHashMessageDigest5>();
    return md5->HashBytes(HexToBytes(hex));
}

std::string GetOpcodeName(TOpcode AOpCode) {
    switch (AOpCode) {
    case opContinuation:
        return "continuation";
    case opText:
        return "text";
    case opBinary:
        return "binary";
    case opClose:
        return "close";
    case opPing:
        return "ping";
    case opPong:
        return "pong";
    default:
        return "none";
    }
}

// ---- forwarding target and frame logs ----

TjovTCPTLS_Options* TjovWSServerForwardHTTP::TLSOptions() {
    // Created on the first call and kept, so later calls return the same object. It belongs to
    // this target and callers must not free it.
    if (!FTLSOptions) FTLSOptions = MakeOwned<TjovTCPTLS_Options>();
    return FTLSOptions.get();
}

void TjovWSNetLogFileClient::InitializeComponent() {
    // Raw sent data is logged until DisableSentDataLog clears this flag.
    SentData.store(true);
    TjovNetLogFileClient::InitializeComponent();
}

void TjovWSNetLogFileClient::LogSend(TDateTime ATimeStamp, const std::string& AData) {
    // The raw data is left out only when UnMaskFrames is on and SentData is off, the state
    // DisableSentDataLog sets up so that a frame's wire bytes need not appear beside its readable
    // text.
    if (!UnMaskFrames.load() || SentData.load()) TjovNetLogFileClient::LogSend(ATimeStamp, AData);
}

void TjovWSNetLogFileServerConnection::LogRecvDecodedString(const std::string& AText) {
    if (ServerInterceptLog == nullptr) return;
    // The redactor sees the text before DataText formats it, so it works on the text as received.
    ServerInterceptLog->LogWriteString(PeerText() + " <<-- " + TimeText(Now()) + ": " +
                                       DataText(TNetLogRedactor::FilterText(AText)) + "\r\n");
}

TNetConnectionIntercept* TjovWSNetLogFileServer::Accept(TComponent* /*AConnection*/) {
    auto* log = New<TjovWSNetLogFileServerConnection>(nullptr);
    // Each connection's log gets its own copy of the setting rather than a link to the server's,
    // and has it before the rest of the setup runs.
    log->UnMaskFrames.store(UnMaskFrames);
    SetupConnectionLog(log);
    return log;
}

// ---- the other transports ----

void TjovWSConnection_Base_Net::WriteBuffered(const TNetBytes& ABytes) {
    // One buffer per write, under the lock the frame writers take: they share the transport's buffer.
    TTransportLock lock(this);
    // A buffer someone else opened is theirs to flush; opening it again would drop what it holds.
    if (WriteBuffering()) {
        WriteBytes(ABytes);
    } else {
        WriteBufferOpen();
        try {
            WriteBytes(ABytes);
            WriteBufferFlush();
        } catch (...) {
            // Closed on failure too: if it stayed open, the next call would take the branch above
            // and leave the flush to an owner that does not exist.
            WriteBufferClose();
            throw;
        }
        WriteBufferClose();
    }
    // Reached only when the write did not raise. Inside someone else's buffer it counts bytes
    // handed over, which may not have been flushed yet.
    SendBytes.fetch_add(static_cast<int64_t>(ABytes.size()));
}

// A state machine over single octets: State 0 is between frames, 1 is inside a text and 2 follows
// an 0xFF. The octets 00 48 69 FF deliver "Hi", and FF 00 is the closing handshake. State and the
// collected text outlive the call, so a frame split over several reads goes on where it stopped.
void TjovWSConnection_Base_Net::ReadHixie76Frame() {
    while (!Disconnected() && !DisconnectStarted()) {
        int64_t avail = 0;
        const uint8_t* input = PeekInput(avail);
        if (avail <= 0) return;
        int64_t used = 0;
        bool complete = false;
        // Stops at the first complete frame, so only its octets are consumed; the outer loop peeks
        // again for those behind it.
        while (used < avail && !complete) {
            const uint8_t octet = input[used];
            switch (State) {
            case 1: {
                TNetBytes& text = SeldomRead().Hixie76Text;
                // A run of text octets at once, up to the end marker.
                const auto* end = static_cast<const uint8_t*>(std::memchr(input + used, 0xFF, avail - used));
                // Counts from the current octet up to the marker, or to the end of the input when
                // there is none. With 00 48 69 FF and used at 1, the marker is at index 3 and the
                // run is 2.
                const int64_t run = (end != nullptr ? end - input : avail) - used;
                text.insert(text.end(), input + used, input + used + run);
                used += run;
                // Zero or less means no limit. The size is that of the text collected so far, so a
                // frame arriving in many small reads is measured as a whole.
                const int64_t limit = MaxMessageSize.load();
                if (limit > 0 && static_cast<int64_t>(text.size()) > limit) {
                    ConsumeInput(used);
                    RecBytes.fetch_add(used);
                    text.clear();
                    State = 0;
                    DoDisconnect(RSWSMessageTooBig, 1009);
                    return;
                }
                if (end != nullptr) {
                    // The marker is consumed but does not become part of the text.
                    ++used;
                    complete = true;
                }
                break;
            }
            case 2:
                // The octet after 0xFF: 0x00 is the closing handshake, anything else is ignored.
                ++used;
                // Back between frames before the reply is written, so a write that raises does not
                // leave the reader waiting for a second octet.
                State = 0;
                if (octet == 0x00) WriteHixie76Frame("", opClose);
                break;
            default:
                // Between frames, an octet that is neither 0x00 nor 0xFF is skipped.
                ++used;
                if (octet == 0x00) {
                    State = 1;
                    SeldomRead().Hixie76Text.clear();
                } else if (octet == 0xFF) {
                    State = 2;
                }
                break;
            }
        }
        // Taken from the input before the handler runs, so a handler that raises leaves the reader at
        // the next frame.
        ConsumeInput(used);
        RecBytes.fetch_add(used);
        // The input ended inside or between frames; what was collected stays for the next round.
        if (!complete) continue;
        State = 0;
        TjovWSPayloadStream payload;
        TNetBytes& frameText = SeldomRead().Hixie76Text;
        if (!frameText.empty()) payload.Append(frameText.data(), frameText.size());
        frameText.clear();
        std::string text;
        // A payload that fails to decode is not passed on as a message.
        if (DecodeTextPayload(&payload, text)) DoMessage(text);
    }
}

// A text is wrapped as 00, its octets, FF, so "Hi" goes out as 00 48 69 FF. Opcodes other than
// text and close have no form here and are dropped without an error.
void TjovWSConnection_Base_Net::WriteHixie76Frame(const std::string& AText, TOpcode AOpCode) {
    TNetBytes frame;
    if (AOpCode == opText) {
        frame.reserve(AText.size() + 2);
        frame.push_back(0x00);
        frame.insert(frame.end(), AText.begin(), AText.end());
        frame.push_back(0xFF);
    } else if (AOpCode == opClose) {
        frame = {0xFF, 0x00};
    } else {
        return;
    }
    WriteBuffered(frame);
}

void TjovWSConnection_Base_Net::ReadTCPMessage() {
    int64_t avail = 0;
    const uint8_t* input = PeekInput(avail);
    if (avail <= 0) return;
    // Copied before ConsumeInput, because the peeked pointer refers to the reader's buffer.
    TNetBytes read(input, input + avail);
    ConsumeInput(avail);
    RecBytes.fetch_add(avail);
    const TNetBytes& delimiter = TCPEndOfFrame;
    // No delimiter: every read is a message (an empty pattern would match everywhere).
    const TtcpEOFScanBuffer scan = delimiter.empty() ? eofScanNone : TCPEndOfFrameScanBuffer;
    const int64_t limit = MaxMessageSize.load();
    TjovWSMsg* msg = WSMessage();
    switch (scan) {
    case eofScanNone: {
        TjovWSPayloadStream message;
        message.Append(read.data(), read.size());
        message.SetPosition(0);
        DoBinary(&message);
        break;
    }
    // The delimiter is looked for only at the end of the latest read. With "\n" as delimiter, the
    // reads "ab" and "c\nd\n" give one message, "abc\nd\n"; the inner "\n" does not split it.
    case eofScanLatestBytes: {
        msg->Stream()->Append(read.data(), read.size());
        if (limit > 0 && msg->StreamSize() > limit) {
            msg->Clear();
            DoDisconnect(RSWSMessageTooBig, 1009);
            return;
        }
        // The size test comes first, since stepping back by the delimiter's length in a shorter
        // read would pass its beginning.
        if (read.size() >= delimiter.size() &&
            std::equal(delimiter.begin(), delimiter.end(),
                       read.end() - static_cast<ptrdiff_t>(delimiter.size()))) {
            // The stream is detached and the message cleared before the handler runs, so the next
            // read starts a new message even if the handler raises.
            TOwned<TjovWSPayloadStream> message = msg->TakeStream();
            msg->Clear();
            message->SetPosition(0);
            DoBinary(message.get());
        }
        break;
    }
    // With "\n" as delimiter, a buffer of "a\nb\nc" delivers "a\n" and "b\n" and keeps "c".
    // Messages include their delimiter.
    case eofScanAllBytes: {
        msg->ReadBuffer.insert(msg->ReadBuffer.end(), read.begin(), read.end());
        // Every complete message in order; what follows the last delimiter waits for more input.
        while (msg->ReadBuffer.size() >= delimiter.size()) {
            auto found = std::search(msg->ReadBuffer.begin(), msg->ReadBuffer.end(), delimiter.begin(),
                                     delimiter.end());
            if (found == msg->ReadBuffer.end()) break;
            const auto end = found + static_cast<ptrdiff_t>(delimiter.size());
            TjovWSPayloadStream message;
            // This copy has to precede the clear or erase below, which invalidates both found and
            // end.
            message.Append(msg->ReadBuffer.data(), static_cast<size_t>(end - msg->ReadBuffer.begin()));
            // The rest is kept before the handler runs, so a handler that raises loses nothing.
            if (end == msg->ReadBuffer.end())
                msg->Clear();
            else
                msg->ReadBuffer.erase(msg->ReadBuffer.begin(), end);
            message.SetPosition(0);
            DoBinary(&message);
        }
        // Only the unfinished rest is measured; the complete messages have been delivered by now.
        if (limit > 0 && static_cast<int64_t>(msg->ReadBuffer.size()) > limit) {
            msg->Clear();
            DoDisconnect(RSWSMessageTooBig, 1009);
        }
        break;
    }
    }
}

// Adds neither a frame nor a delimiter, so a peer that splits on one needs it in the data.
void TjovWSConnection_Base_Net::WriteTCPBytes(const uint8_t* AData, size_t ACount) {
    WriteBuffered(TNetBytes(AData, AData + ACount));
}

void TjovWSConnection_Base_Net::SendSSEHead() {
    // Held across the test, the write and the flag, so two threads sending their first events
    // cannot both write the head.
    TTransportLock lock(this);
    if (FSSEHeadSent.load()) return;
    WriteBuffered(ToBytes("HTTP/1.1 200 OK\r\n"
                          "Content-Type: text/event-stream\r\n"
                          "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
                          "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
                          "Pragma: no-cache\r\n"
                          "Connection: close\r\n"
                          "\r\n"));
    // Set only once the write has succeeded; after one that raised, the next event tries the head
    // again.
    FSSEHeadSent.store(true);
}

void TjovWSConnection_Base_Net::SendSSEMessage(const std::string& AText) {
    // SendSSEHead and WriteBuffered take this lock again, which relies on its being re-entrant.
    TTransportLock lock(this);
    SendSSEHead();
    WriteBuffered(ToBytes(SSEEvent(AText)));
}

void TjovWSConnection_Base_Net::SendSSEPing(const std::string& AText) {
    TTransportLock lock(this);
    SendSSEHead();
    // An empty text goes out as "event: Ping\r\ndata: \r\n\r\n".
    WriteBuffered(ToBytes(SSEEvent(AText, "event: Ping")));
}

// Takes whatever is waiting off the input without interpreting it, but still counts it as
// received.
void TjovWSConnection_Base_Net::DiscardRFC8441Input() {
    int64_t avail = 0;
    PeekInput(avail);
    if (avail <= 0) return;
    ConsumeInput(avail);
    RecBytes.fetch_add(avail);
}

// ---- the binding to the TCP connection ----

void TjovWSConnection_Net::SetTCPConnection(TNetTCPConnection* AConnection) {
    TCPConnection = AConnection;
    // Unbinding with null skips this, so the addresses already known can still be asked for
    // afterwards.
    if (AConnection != nullptr) ReadAddresses();
}

TjovWSServerForwardHTTP* TjovWSConnection_Net::Forward_HTTP() {
    // Keeps two threads from each creating a target. The lock covers the creation only, not what
    // callers do with the returned object.
    std::lock_guard<std::mutex> guard(FieldLock());
    if (!FForward_HTTP) FForward_HTTP = MakeOwned<TjovWSServerForwardHTTP>();
    return FForward_HTTP.get();
}

// Fills in only what is still unknown, an empty address or a port of 0; a value stored earlier
// wins over the socket's.
void TjovWSConnection_Net::ReadAddresses() {
    try {
        if (TCPConnection == nullptr) return;
        TNetIOHandlerSocket* socket = TCPConnection->Socket();
        TNetSocketHandle* binding = socket != nullptr ? socket->Binding() : nullptr;
        if (binding == nullptr) return;
        // The base getters are named explicitly. This class's own GetIP calls ReadAddresses when
        // the address is empty, so using it here would recurse without end.
        std::string ip = TjovWSConnection_Base_Net::GetIP();
        int32_t port = TjovWSConnection_Base_Net::GetPort();
        std::string localIP = TjovWSConnection_Base_Net::GetLocalIP();
        int32_t localPort = TjovWSConnection_Base_Net::GetLocalPort();
        if (ip.empty()) ip = binding->PeerIP;
        if (port == 0) port = binding->PeerPort;
        if (localIP.empty()) localIP = binding->IP;
        if (localPort == 0) localPort = binding->Port;
        StoreAddresses(ip, port, localIP, localPort);
    } catch (...) {
        // The addresses stay as they were known.
    }
}

bool TjovWSConnection_Net::GetActive() {
    try {
        return HasTCPConnection() && TCPConnection->Connected();
    } catch (...) {
        // A connection that raises when asked counts as inactive, so callers need no handler of
        // their own.
        return false;
    }
}

// An unknown address is looked up at the time of asking and read again from the base, where
// ReadAddresses stored it. It stays empty if the socket cannot tell; the three getters below work
// the same way.
std::string TjovWSConnection_Net::GetIP() {
    if (TjovWSConnection_Base_Net::GetIP().empty()) ReadAddresses();
    return TjovWSConnection_Base_Net::GetIP();
}

int32_t TjovWSConnection_Net::GetPort() {
    if (TjovWSConnection_Base_Net::GetPort() == 0) ReadAddresses();
    return TjovWSConnection_Base_Net::GetPort();
}

std::string TjovWSConnection_Net::GetLocalIP() {
    if (TjovWSConnection_Base_Net::GetLocalIP().empty()) ReadAddresses();
    return TjovWSConnection_Base_Net::GetLocalIP();
}

int32_t TjovWSConnection_Net::GetLocalPort() {
    if (TjovWSConnection_Base_Net::GetLocalPort() == 0) ReadAddresses();
    return TjovWSConnection_Base_Net::GetLocalPort();
}

// ---- HTTP replies ----

void TjovWSConnection_Net::WriteHTTPReply(const std::string& AHead, TStream* ABody) {
    // HTTP/1.1 text written to an HTTP/2 connection would not be valid frames, so callers branch
    // to their HTTP/2 variant before coming here.
    if (Transport() == trpHTTP2) throw TjovWSException(RSWSHTTP2NotSupported);
    TNetBytes reply = ToBytes(AHead);
    if (ABody != nullptr && ABody->Size() > 0) {
        const size_t head = reply.size();
        // Head and body share one buffer and leave in a single write, so no other writer's bytes
        // can fall between them.
        reply.resize(head + static_cast<size_t>(ABody->Size()));
        const int64_t position = ABody->Position();
        // The body is sent from its start wherever the caller left the position, which is put back
        // afterwards.
        ABody->SetPosition(0);
        ABody->ReadBuffer(reply.data() + head, ABody->Size());
        ABody->SetPosition(position);
    }
    WriteBuffered(reply);
}

void TjovWSConnection_Net::SendHTTPStatus(int32_t ACode, const std::string& AText) {
    if (Transport() == trpHTTP2) {
        // The text is not passed on, since HTTP/2 has no reason phrase.
        SendHTTP2Status(ACode);
        return;
    }
    CheckHeaderValue(AText);
    WriteHTTPReply(Format("HTTP/1.1 %d %s", ACode, AText) + "\r\n\r\n", nullptr);
}

void TjovWSConnection_Net::SendHTTPRedirect(const std::string& AURL) {
    // Checked before the branch because both variants carry the URL.
    CheckHeaderValue(AURL);
    if (Transport() == trpHTTP2) {
        SendHTTP2Redirect(AURL);
        return;
    }
    WriteHTTPReply("HTTP/1.1 302 Moved Temporarily\r\n"
                   "Connection: close\r\n"
                   "Location: " +
                       AURL + "\r\nServer: " + WSServerSoftware + "\r\n\r\n",
                   nullptr);
}

void TjovWSConnection_Net::SendHTTPResponseStream(TStream* AStream, const std::string& AContentType,
                                                  int32_t AStreamId) {
    CheckHeaderValue(AContentType);
    if (Transport() == trpHTTP2) {
        // A negative id becomes 0; cast directly, -1 would turn into 4294967295.
        SendHTTP2ResponseStream(AStream, AContentType, static_cast<uint32_t>(std::max(AStreamId, 0)));
        return;
    }
    // AltSvc is a whole header line, name included, and is inserted as it stands, so it must not
    // contain a line break.
    CheckHeaderValue(AltSvc);
    // Without a stream the reply says "Content-Length: 0" and WriteHTTPReply adds no body.
    const int64_t size = AStream != nullptr ? AStream->Size() : 0;
    std::string head = "HTTP/1.1 200 OK\r\n"
                       "Cache-Control: no-cache\r\n"
                       "Content-Type: " +
                       AContentType + "\r\n";
    // The body's end is told by its length, so the connection can carry the next request.
    head += "Content-Length: " + std::to_string(size) + "\r\n";
    if (!AltSvc.empty()) head += AltSvc + "\r\n";
    head += std::string("Server: ") + WSServerSoftware + "\r\n\r\n";
    WriteHTTPReply(head, AStream);
}

void TjovWSConnection_Net::SendHTTPResponseText(const std::string& AText, const std::string& AContentType,
                                                int32_t AStreamId) {
    // The stream exists only for the duration of this call.
    TjovStringStream stream(AText);
    SendHTTPResponseStream(&stream, AContentType, AStreamId);
}

// ---- log hooks ----

TjovWSNetLogFileClient* TjovWSConnection_Net::ClientLog() const {
    // Null also results when the intercept is absent or of another type; callers take that to mean
    // there is nothing to log to.
    if (TCPConnection == nullptr || TCPConnection->IOHandler() == nullptr) return nullptr;
    return dynamic_cast<TjovWSNetLogFileClient*>(TCPConnection->IOHandler()->Intercept());
}

TjovWSNetLogFileServerConnection* TjovWSConnection_Net::ServerLog() const {
    if (TCPConnection == nullptr || TCPConnection->IOHandler() == nullptr) return nullptr;
    return dynamic_cast<TjovWSNetLogFileServerConnection*>(TCPConnection->IOHandler()->Intercept());
}

void TjovWSConnection_Net::LogRecvStream(TOpcode AOpCode, TStream* AStream) {
    TjovWSNetLogFileServerConnection* log = ServerLog();
    // Tested before StreamText so the stream is not copied when nothing will be logged.
    // LogRecvText repeats the test because it can be called directly.
    if (log == nullptr || !log->UnMaskFrames.load()) return;
    LogRecvText(AOpCode, StreamText(AStream));
}

void TjovWSConnection_Net::LogRecvText(TOpcode AOpCode, const std::string& AText) {
    TjovWSNetLogFileServerConnection* log = ServerLog();
    if (log == nullptr || !log->UnMaskFrames.load()) return;
    log->LogRecvDecodedString(Format("[%s] %s", GetOpcodeName(AOpCode), AText));
}

void TjovWSConnection_Net::LogSendText(TOpcode AOpCode, const std::string& AText, bool AFragment) {
    TjovWSNetLogFileClient* log = ClientLog();
    if (log == nullptr || !log->UnMaskFrames.load()) return;
    // A fragment of a text message reads "[fragmented] [text] Hi", a whole one "[text] Hi".
    log->LogSendDecodedString(std::string(AFragment ? "[fragmented] " : "") +
                              Format("[%s] %s", GetOpcodeName(AOpCode), AText));
}

void TjovWSConnection_Net::LogSendStream(TOpcode AOpCode, TStream* AStream, bool AFragment) {
    LogSendText(AOpCode, StreamText(AStream), AFragment);
}

// Needs a matching EnableSentDataLog: the flag stays off until then, and with UnMaskFrames on, raw
// sent data is missing from the log. Without a client log, both calls do nothing.
void TjovWSConnection_Net::DisableSentDataLog() {
    if (TjovWSNetLogFileClient* log = ClientLog()) log->SentData.store(false);
}

void TjovWSConnection_Net::EnableSentDataLog() {
    if (TjovWSNetLogFileClient* log = ClientLog()) log->SentData.store(true);
}

} // namespace jov
