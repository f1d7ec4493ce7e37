// The frame codec of a connection: reader, delivery, control frames, close rules, writers, read loop.
#include "jovWebSocket_Classes_Net.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "Format.h"
#include "jovNetException.h"
#include "jovNetIOHandlerStack.h"
#include "jovNetLargeBlocks.h"
#include "jovNetZLib.h"
#include "jovNet_IOHandler_IOCP.h"
#include "jovTCP_Client.h"

namespace jov {

namespace {

inline bool IsControl(TOpcode AOpCode) {
    return AOpCode == opClose || AOpCode == opPing || AOpCode == opPong;
}

// Close codes a peer may send: the defined ones (1004..1006 and 1015 never go on the wire) and the
// ranges for libraries and applications.
inline bool ValidCloseCode(int32_t ACode) {
    return (ACode >= 1000 && ACode <= 1003) || (ACode >= 1007 && ACode <= 1011) ||
           (ACode >= 3000 && ACode <= 4999);
}

inline bool SendsFrames(TwsTransport ATransport) {
    return ATransport == trpRFC6455 || ATransport == trpFlash || ATransport == trpRFC8441;
}

// A large text that writes left waiting at the completion port are sent from, after its connection let go
// of it: whoever lets go of it last hands it back to the store of large blocks.
struct TKeptText {
    std::string Text;
    ~TKeptText() { NetGiveLargeText(Text); }
};

// The text a connection hands to its handler on this thread (the handler has it by reference and cannot
// change it): a frame of it written meanwhile may be sent from the text itself, which is then kept (moved,
// its octets where they are) for as long as such a write waits, instead of being handed back.
struct TTextLend {
    const TjovWSConnection_Base_Net* Owner;
    const std::string* Text;
    std::shared_ptr<TKeptText> Kept;
    TTextLend* Outer;
};
thread_local TTextLend* GTextLend = nullptr;

// What keeps ACount octets at AData for a write of AOwner: the text being delivered when they lie in it.
std::shared_ptr<const void> KeepForWrite(const TjovWSConnection_Base_Net* AOwner, const uint8_t* AData,
                                         size_t ACount) {
    TTextLend* lend = GTextLend;
    if (lend == nullptr || lend->Owner != AOwner) return nullptr;
    const auto first = reinterpret_cast<uintptr_t>(lend->Text->data());
    const auto at = reinterpret_cast<uintptr_t>(AData);
    if (at < first || ACount > lend->Text->size() || at - first > lend->Text->size() - ACount) return nullptr;
    if (!lend->Kept) lend->Kept = std::make_shared<TKeptText>();
    return lend->Kept;
}

// Characters of a UTF-8 text counted as the platform's strings count them (UTF-16 code units).
int64_t UTF16Length(const std::string& AText) {
    int64_t n = 0;
    for (unsigned char c : AText) {
        if ((c & 0xC0) != 0x80) ++n;
        if (c >= 0xF0) ++n;
    }
    return n;
}

// Holds the connection lock for a scope (the lock is re-entrant, so a writer inside a writer is fine).
class TConnectionLock {
public:
    explicit TConnectionLock(TjovWSConnection_Base_Net* AConnection) : FConnection(AConnection) {
        FConnection->DoEnterCS();
    }
    ~TConnectionLock() { FConnection->DoLeaveCS(); }
    TConnectionLock(const TConnectionLock&) = delete;
    TConnectionLock& operator=(const TConnectionLock&) = delete;

private:
    TjovWSConnection_Base_Net* FConnection;
};

std::string ExceptionText(const std::exception& E) {
    if (auto* e = dynamic_cast<const Exception*>(&E)) return e->Message();
    return E.what();
}

} // namespace

// ---- TjovWSPayloadStream ----

TjovWSPayloadStream::~TjovWSPayloadStream() {
    NetReleaseBlockPages(FData.data(), FData.capacity());
}

uint8_t* TjovWSPayloadStream::Append(const uint8_t* AData, size_t ACount) {
    const size_t old = FData.size();
    if (FData.capacity() < old + ACount) FData.reserve(std::max(old + ACount, FData.capacity() * 2));
    FData.insert(FData.end(), AData, AData + ACount);
    SetPointer(FData.data(), static_cast<int64_t>(FData.size()));
    FPosition = static_cast<int64_t>(FData.size());
    return FData.data() + old;
}

void TjovWSPayloadStream::Reserve(size_t ACount) {
    if (FData.capacity() >= ACount) return;
    FData.reserve(FData.capacity() == 0 ? ACount : std::max(ACount, FData.capacity() * 2));
}

// ---- TjovWSMsg ----

TjovWSPayloadStream* TjovWSMsg::Stream() {
    if (!FStream) FStream = MakeOwned<TjovWSPayloadStream>();
    return FStream.get();
}

void TjovWSMsg::Clear() {
    FStream.reset();
    DirectText = false;
    // A message cut off midway gives its storage back at once, as a delivered one does (a large one
    // kept for the next).
    NetGiveLargeText(Text);
    TextChecked = 0;
    TextBad = false;
    Continuation = false;
    Fragmented = false;
    MaskIndex = 0;
    OpCode = opNone;
    PayLoad = pa7bits;
    PayLoadLength = 0;
    PLState = 0;
    ReadBuffer.clear();
    ReadMasked = false;
    State = 0;
    std::memset(Mask, 0, sizeof Mask);
    Compressed = false;
    FramePos = 0;
}

// ---- TjovThreadListQueuePings ----

TjovThreadListQueuePings::~TjovThreadListQueuePings() {
    FreeAll();
}

void TjovThreadListQueuePings::AddPing(const std::string& AText, TDateTime ADate) {
    auto* ping = New<TjovPing>();
    ping->Text = AText;
    ping->Date = ADate;
    Add(ping);
}

void TjovThreadListQueuePings::FreeAll() {
    TList* list = LockList();
    for (int i = 0; i < list->Count(); ++i)
        Free(static_cast<TjovPing*>(list->Items(i)));
    list->Clear();
    UnlockList();
}

int TjovThreadListQueuePings::MatchPong(const std::string& APayload) {
    TList* list = LockList();
    int result = list->Count() == 0 ? -1 : 0;
    for (int i = 0; i < list->Count(); ++i) {
        if (static_cast<TjovPing*>(list->Items(i))->Text != APayload) continue;
        for (int k = i; k >= 0; --k) {
            Free(static_cast<TjovPing*>(list->Items(k)));
            list->Delete(k);
        }
        result = 1;
        break;
    }
    UnlockList();
    return result;
}

int TjovThreadListQueuePings::Count() {
    TList* list = LockList();
    const int n = list->Count();
    UnlockList();
    return n;
}

// ---- TjovWSConnection_Base_Net ----

TjovWSConnection_Base_Net::TjovWSConnection_Base_Net()
    : FHeadersRequest(MakeOwned<TNetHeaderList>(QuoteHTTP)) {}

TjovWSConnection_Base_Net::~TjovWSConnection_Base_Net() = default;

void TjovWSConnection_Base_Net::Close() {
    Close(1000);
}

void TjovWSConnection_Base_Net::Close(int32_t aCode) {
    const TwsTransport transport = Transport();
    if (transport == trpHTTP2) {
        TjovWSConnection::Close(aCode);
        // The error code of GOAWAY: a WebSocket close code means a normal end.
        SendGoAway(
            aCode >= 0 && aCode <= int32_t(h2erHTTP_1_1_REQUIRED) ? Th2ErrorCodes(aCode) : h2erNO_ERROR, "");
        return;
    }
    if (SendsFrames(transport)) {
        // DoClose marks the connection disconnected itself, after writing needs it still open.
        DoClose(aCode);
    } else {
        TjovWSConnection::Close(aCode);
        DoDisconnect("", aCode);
    }
}

void TjovWSConnection_Base_Net::Disconnect() {
    Disconnect(1000);
}

void TjovWSConnection_Base_Net::Disconnect(int32_t aCode) {
    TjovWSConnection::Disconnect(aCode);
    DoDisconnect("", aCode);
}

void TjovWSConnection_Base_Net::DropConnection() {
    TjovWSConnection_Abstract::DropConnection();
    if (FDoDisconnect.load() || Disconnected()) {
        SetDisconnected(true);
        return;
    }
    if (FDoDisconnect.exchange(true)) return;
    SetDisconnected(true);
    DisconnectPeer();
}

void TjovWSConnection_Base_Net::DoDisconnect(const std::string& AMsg, int32_t ACode) {
    if (FDoDisconnect.load()) return;
    if (!Disconnected() && !HasTCPConnection()) return;
    if (FDoDisconnect.exchange(true)) return;
    SetDisconnected(true);
    if (CleanDisconnect.load()) {
        try {
            DoClose(ACode);
        } catch (...) {
            // The peer may already be gone; the socket is dropped below in any case.
        }
    }
    try {
        DisconnectPeer();
    } catch (const ENetSilentException&) {
        if (RaiseDisconnectExceptions.load()) throw;
    }
    if (!AMsg.empty() && RaiseDisconnectExceptions.load()) throw TjovWSException(AMsg);
}

void TjovWSConnection_Base_Net::DoClose(int32_t aCode) {
    TjovWSConnection::DoClose(aCode);
    DiscardInput();
    // One close frame per connection, however many ways the close is asked for.
    if (SendsFrames(Transport()) && !FCloseSent.exchange(true)) {
        const uint8_t payload[2] = {static_cast<uint8_t>(aCode >> 8), static_cast<uint8_t>(aCode)};
        WriteFrame(0x80 | opClose, payload, 2);
    }
}

void TjovWSConnection_Base_Net::AnswerPeerClose() {
    if (FDoDisconnect.load() || !SendsFrames(Transport()) || FCloseSent.exchange(true)) return;
    const uint8_t payload[2] = {0x03, 0xE8}; // 1000, a normal closure
    try {
        WriteFrame(0x80 | opClose, payload, 2);
    } catch (...) {
        // The peer may have gone already; the socket is dropped next in any case.
    }
}

void TjovWSConnection_Base_Net::DoPing(const std::string& AText) {
    TjovWSConnection::DoPing(AText);
    switch (Transport()) {
    case trpTCP:
        WriteTCPBytes(reinterpret_cast<const uint8_t*>(AText.data()), AText.size());
        return;
    case trpSSE:
        SendSSEPing(AText);
        return;
    case trpHTTP2: {
        // The first 8 octets of the text (zeros after a shorter one) are the PING's payload.
        std::array<uint8_t, 8> payload{};
        std::memcpy(payload.data(), AText.data(), std::min<size_t>(AText.size(), 8));
        TConnectionLock lock(this);
        HTTP2FrameWrite()->WritePing(payload, false);
        return;
    }
    default:
        break;
    }
    if (!SendsFrames(Transport())) return;
    // A longer control frame would only make the peer fail the connection.
    if (AText.size() > 125) throw TjovWSException(RSWSControlPayloadTooLong);
    FQueuePingList.Get()->AddPing(AText, Now());
    WriteFrame(0x80 | opPing, reinterpret_cast<const uint8_t*>(AText.data()), AText.size());
}

bool TjovWSConnection_Base_Net::CompressionActive() {
    return Extensions()->ExtensionNegotiated();
}

void TjovWSConnection_Base_Net::WriteFrame(uint8_t AFirst, const uint8_t* APayload, size_t ACount) {
    // A large unmasked payload goes out from where it is, behind its header: joined into one array it
    // would be copied once more (a frame of 16 MiB, 16 MiB more to allocate and fill). A masked one is
    // built anyway (its octets change), as is a short one, which then leaves in one write.
    const bool masked = Masked.load();
    const bool gathered = !masked && ACount >= WSGatheredPayloadMin;
    const std::shared_ptr<const void> keep = gathered ? KeepForWrite(this, APayload, ACount) : nullptr;
    TNetBytes frame;
    if (gathered) {
        uint8_t header[WSMaxFrameHeaderSize];
        frame.assign(header, header + WSEncodeFrameHeader(header, AFirst, ACount, nullptr));
    } else {
        frame = WSBuildFrame(AFirst, APayload, ACount, masked);
    }
    DoEnterCS();
    try {
        if (gathered)
            WriteGathered(frame, APayload, ACount, keep);
        else
            WriteBytes(frame);
    } catch (const std::exception& e) {
        DoLeaveCS();
        throw TjovWSException(Format(RSWSErrorWriting, ExceptionText(e)));
    }
    DoLeaveCS();
    SendBytes.fetch_add(static_cast<int64_t>(frame.size() + (gathered ? ACount : 0)));
}

void TjovWSConnection_Base_Net::WriteGathered(const TNetBytes& AHead, const uint8_t* APayload, size_t ACount,
                                              const std::shared_ptr<const void>& /*AKeep*/) {
    TNetBytes frame = NetTakeLargeBytes(AHead.size() + ACount);
    frame.insert(frame.end(), AHead.begin(), AHead.end());
    frame.insert(frame.end(), APayload, APayload + ACount);
    try {
        WriteBytes(frame);
    } catch (...) {
        NetGiveLargeBytes(frame);
        throw;
    }
    NetGiveLargeBytes(frame);
}

void TjovWSConnection_Base_Net::WriteTextFrame(const std::string& AText, TOpcode AOpCode, bool AFragment) {
    if (!IsControl(AOpCode) && CompressionActive()) {
        TMemoryStream stream;
        stream.WriteBuffer(AText.data(), static_cast<int64_t>(AText.size()));
        WriteStreamFrame(&stream, AOpCode, AFragment);
        return;
    }
    if (IsControl(AOpCode) && AText.size() > 125) throw TjovWSException(RSWSControlPayloadTooLong);
    WriteFrame(static_cast<uint8_t>((AFragment ? 0x00 : 0x80) | AOpCode),
               reinterpret_cast<const uint8_t*>(AText.data()), AText.size());
}

void TjovWSConnection_Base_Net::WriteStreamFrame(TStream* AStream, TOpcode AOpCode, bool AFragment) {
    uint8_t first = static_cast<uint8_t>((AFragment ? 0x00 : 0x80) | AOpCode);
    const int64_t size = AStream != nullptr ? AStream->Size() : 0;
    if (IsControl(AOpCode) && size > 125) throw TjovWSException(RSWSControlPayloadTooLong);
    // Compressing and writing under one lock: with context takeover the peer inflates in the order the
    // compressor ran.
    TConnectionLock lock(this);
    auto* memory = dynamic_cast<TCustomMemoryStream*>(AStream);
    if (memory != nullptr && (IsControl(AOpCode) || !CompressionActive())) {
        WriteFrame(first, static_cast<const uint8_t*>(memory->Memory()), static_cast<size_t>(size));
        return;
    }
    TMemoryStream copy;
    if (size > 0) {
        AStream->SetPosition(0);
        copy.SetSize(size);
        copy.SetPosition(0);
        AStream->ReadBuffer(copy.Memory(), size);
    }
    if (!IsControl(AOpCode) && CompressionActive()) {
        Extensions()->WriteStream(copy);
        Extensions()->EncodeHeader(first);
    }
    WriteFrame(first, static_cast<const uint8_t*>(copy.Memory()), static_cast<size_t>(copy.Size()));
}

void TjovWSConnection_Base_Net::WriteDataFrames(const uint8_t* AData, size_t ACount, TOpcode AOpCode,
                                                bool AFirstFragment, bool AContinuing, int32_t ASize,
                                                bool AFin) {
    // The frames of one message go out together: no other writer's frame comes between them.
    TConnectionLock lock(this);
    const size_t step = ASize > 0 ? static_cast<size_t>(ASize) : (ACount > 0 ? ACount : 1);
    size_t pos = 0;
    bool first = true;
    do {
        const size_t n = std::min(step, ACount - pos);
        const bool last = pos + n >= ACount;
        uint8_t octet =
            (first && !AContinuing) ? static_cast<uint8_t>(AOpCode) : static_cast<uint8_t>(opContinuation);
        if (first && AFirstFragment) Extensions()->EncodeHeader(octet);
        if (last && AFin) octet |= 0x80;
        WriteFrame(octet, AData + pos, n);
        pos += n;
        first = false;
    } while (pos < ACount);
}

void TjovWSConnection_Base_Net::WriteStreamFragment(TStream* AStream, TOpcode AOpCode, bool AContinuing,
                                                    int32_t ASize) {
    TMemoryStream copy;
    if (AStream != nullptr && AStream->Size() > 0) {
        AStream->SetPosition(0);
        copy.SetSize(AStream->Size());
        copy.SetPosition(0);
        AStream->ReadBuffer(copy.Memory(), AStream->Size());
    }
    // A compressed message is compressed once as a whole and then cut; RSV1 marks its first frame only.
    // The pieces of a message begun by an earlier call go out uncompressed: they belong to a message
    // whose first frame said so.
    bool compressed = false;
    TConnectionLock lock(this);
    if (!AContinuing && CompressionActive()) {
        Extensions()->WriteStream(copy);
        compressed = true;
    }
    WriteDataFrames(static_cast<const uint8_t*>(copy.Memory()), static_cast<size_t>(copy.Size()), AOpCode,
                    compressed, AContinuing, ASize, true);
}

void TjovWSConnection_Base_Net::WriteTextFragment(const std::string& AText, TOpcode AOpCode, bool AContinuing,
                                                  int32_t ASize) {
    TMemoryStream stream;
    stream.WriteBuffer(AText.data(), static_cast<int64_t>(AText.size()));
    WriteStreamFragment(&stream, AOpCode, AContinuing, ASize);
}

void TjovWSConnection_Base_Net::DoWriteText(const std::string& AText, int32_t ASize,
                                            TwsStreaming AStreaming) {
    if (!Enabled.load()) return;
    // The other transports have no fragments: Size and Streaming do not apply to them.
    switch (Transport()) {
    case trpTCP:
        WriteTCPBytes(reinterpret_cast<const uint8_t*>(AText.data()), AText.size());
        return;
    case trpSSE:
        SendSSEMessage(AText);
        return;
    case trpHixie76:
        WriteHixie76Frame(AText, opText);
        return;
    case trpHTTP2:
        throw TjovWSException(RSWSHTTP2NotSupported);
    default:
        break;
    }
    if (Specification.load() == spHixie76) {
        WriteHixie76Frame(AText, opText);
        return;
    }
    if (Specification.load() != spRFC6455) return;
    const auto* data = reinterpret_cast<const uint8_t*>(AText.data());
    const bool whole = ASize <= 0 || ASize >= UTF16Length(AText);
    switch (AStreaming) {
    case stmNone:
        if (whole)
            WriteTextFrame(AText, opText, false);
        else
            WriteTextFragment(AText, opText, false, ASize);
        break;
    case stmFirst:
        // Streamed pieces are not compressed: one deflate run cannot span separate calls.
        WriteDataFrames(data, AText.size(), opText, false, false, 0, false);
        break;
    case stmContinue:
        WriteDataFrames(data, AText.size(), opText, false, true, 0, false);
        break;
    case stmLast:
        WriteDataFrames(data, AText.size(), opText, false, true, 0, true);
        break;
    case stmContinueAndLast:
        if (whole)
            WriteDataFrames(data, AText.size(), opText, false, true, 0, true);
        else
            WriteTextFragment(AText, opText, true, ASize);
        break;
    }
}

void TjovWSConnection_Base_Net::DoWriteStream(TStream* AStream, int32_t ASize, TwsStreaming AStreaming) {
    if (!Enabled.load()) return;
    const int64_t size = AStream != nullptr ? AStream->Size() : 0;
    switch (Transport()) {
    case trpTCP: {
        TNetBytes data(static_cast<size_t>(size));
        if (size > 0) {
            const int64_t position = AStream->Position();
            AStream->SetPosition(0);
            AStream->ReadBuffer(data.data(), size);
            AStream->SetPosition(position);
        }
        WriteTCPBytes(data.data(), data.size());
        return;
    }
    case trpSSE:
        // An event stream carries text only; dropping the data quietly would hide the caller's mistake.
        throw TjovWSException(RSWSSSEBinaryNotSupported);
    case trpHTTP2:
        throw TjovWSException(RSWSHTTP2NotSupported);
    default:
        break;
    }
    // Draft 76 has no binary frames.
    if (Specification.load() != spRFC6455 || Transport() == trpHixie76) return;
    const bool whole = ASize <= 0 || ASize >= size;
    if (AStreaming == stmNone) {
        if (whole)
            WriteStreamFrame(AStream, opBinary, false);
        else
            WriteStreamFragment(AStream, opBinary, false, ASize);
        return;
    }
    if (AStreaming == stmContinueAndLast && !whole) {
        WriteStreamFragment(AStream, opBinary, true, ASize);
        return;
    }
    TMemoryStream copy;
    if (size > 0) {
        AStream->SetPosition(0);
        copy.SetSize(size);
        copy.SetPosition(0);
        AStream->ReadBuffer(copy.Memory(), size);
    }
    const auto* data = static_cast<const uint8_t*>(copy.Memory());
    const bool continuing = AStreaming != stmFirst;
    const bool fin = AStreaming == stmLast || AStreaming == stmContinueAndLast;
    WriteDataFrames(data, static_cast<size_t>(size), opBinary, false, continuing, 0, fin);
}

int64_t TjovWSConnection_Base_Net::GetPayloadLength() {
    return WSMSG ? WSMSG->PayLoadLength : 0;
}

bool TjovWSConnection_Base_Net::DecodeTextPayload(TStream* AStream, std::string& AText) {
    AText.clear();
    const int64_t size = AStream ? AStream->Size() : 0;
    if (size <= 0) return true;
    if (auto* mem = dynamic_cast<TCustomMemoryStream*>(AStream)) {
        AText.assign(static_cast<const char*>(mem->Memory()), static_cast<size_t>(size));
    } else {
        AText.resize(static_cast<size_t>(size));
        AStream->SetPosition(0);
        AStream->ReadBuffer(AText.data(), size);
    }
    return CheckTextPayload(AText);
}

bool TjovWSConnection_Base_Net::CheckTextPayload(std::string& AText) {
    const auto* data = reinterpret_cast<const uint8_t*>(AText.data());
    if (WSIsValidUTF8(data, AText.size())) return true;
    if (ValidateUTF8.load()) {
        AText.clear();
        ProtocolError(RSWSInvalidUTF8, 1007);
        return false;
    }
    // Without the strict check a bad sequence becomes a replacement character, never raw octets.
    AText = SharedUTF8Encoding()->GetString(data, static_cast<int>(AText.size()));
    return true;
}

// ---- the reader ----

const uint8_t* TjovWSConnection_Base_Net::PeekInput(int64_t& VCount) {
    TSeldomReadState& state = SeldomRead();
    if (state.PeekPos >= state.Peek.size()) {
        state.Peek.clear();
        state.PeekPos = 0;
        const int64_t size = GetInputSize();
        if (size > 0) ReadBytes(state.Peek, size);
    }
    VCount = static_cast<int64_t>(state.Peek.size() - state.PeekPos);
    return state.Peek.data() + state.PeekPos;
}

void TjovWSConnection_Base_Net::ConsumeInput(int64_t ACount) {
    SeldomRead().PeekPos += static_cast<size_t>(ACount);
}

void TjovWSConnection_Base_Net::ProtocolError(const char* AText, int32_t ACode) {
    DoDisconnect(AText, ACode);
}

bool TjovWSConnection_Base_Net::ReaderStopped() {
    return Disconnected() || FDoDisconnect.load() || MustDisconnect.load();
}

bool TjovWSConnection_Base_Net::CheckMessageSize(int64_t AFrameLength) {
    const int64_t limit = MaxMessageSize.load();
    if (limit <= 0) return true;
    if (AFrameLength > limit || WSMSG->StreamSize() > limit - AFrameLength) {
        ProtocolError(RSWSMessageTooBig, 1009);
        return false;
    }
    return true;
}

bool TjovWSConnection_Base_Net::HeaderOctet(uint8_t AOctet, bool AMaskRequired) {
    TjovWSMsg* msg = WSMSG;
    switch (msg->State) {
    case 0: {
        if (CloseCode.load() != 0) {
            CloseCode.store(0);
            SetCloseReason("");
        }
        const uint8_t code = AOctet & 0x0F;
        const bool fin = (AOctet & 0x80) != 0;
        const uint8_t rsv = AOctet & 0x70;
        TjovWSMsg* data = WSMessage();
        // Whether a data message is open is the data message's own state, not that of a control frame
        // read in between.
        switch (code) {
        case opContinuation:
            if (data->OpCode == opNone) {
                ProtocolError(RSWSUnfragmentedAfterContinuation);
                return false;
            }
            msg = data;
            msg->Continuation = true;
            break;
        case opText:
        case opBinary:
            if (data->OpCode != opNone) {
                ProtocolError(code == opText ? RSWSTextAfterContinuation : RSWSBinaryAfterContinuation);
                return false;
            }
            msg = data;
            msg->OpCode = static_cast<TOpcode>(code);
            msg->Continuation = false;
            break;
        case opClose:
        case opPing:
        case opPong:
            msg = FWSControlCode.Get();
            msg->OpCode = static_cast<TOpcode>(code);
            msg->Continuation = false;
            break;
        default:
            ProtocolError(RSWSInvalidOpCode);
            return false;
        }
        WSMSG = msg;
        msg->Fragmented = !fin;
        if (rsv != 0) {
            if (!Extensions()->ExtensionNegotiated()) {
                ProtocolError(RSWSInvalidRSV);
                return false;
            }
            // The compression extensions use RSV1 alone, and only on the first frame of a data message.
            if ((rsv & 0x30) != 0 || msg->Continuation || IsControl(msg->OpCode)) {
                ProtocolError(RSWSInvalidRSVBits);
                return false;
            }
        }
        if (!msg->Continuation && !IsControl(msg->OpCode)) {
            Extensions()->DecodeHeader(AOctet);
            msg->Compressed = (rsv & 0x40) != 0;
        }
        if (IsControl(msg->OpCode) && !fin) {
            ProtocolError(RSWSControlFragmented);
            return false;
        }
        msg->State = 1;
        return true;
    }
    case 1: {
        msg->ReadMasked = (AOctet & 0x80) != 0;
        if (!msg->ReadMasked && AMaskRequired) {
            ProtocolError(RSWSNotMasked);
            return false;
        }
        // A client (which masks what it sends) reads only unmasked frames.
        if (msg->ReadMasked && Masked.load()) {
            ProtocolError(RSWSMaskedFromServer);
            return false;
        }
        msg->MaskIndex = 0;
        msg->PLState = 0;
        msg->FramePos = 0;
        const uint8_t len = AOctet & 0x7F;
        if (IsControl(msg->OpCode) && len > 125) {
            ProtocolError(RSWSControlTooLong);
            return false;
        }
        msg->PayLoadLength = len;
        if (len < 126) {
            msg->PayLoad = pa7bits;
            if (!CheckMessageSize(len)) return false;
            if (msg->ReadMasked)
                msg->State = 3;
            else
                HeaderDone();
        } else {
            msg->PayLoad = len == 126 ? pa16bits : pa64bits;
            msg->PayLoadLength = 0;
            msg->State = 2;
        }
        return true;
    }
    case 2: {
        msg->PayLoadLength = (msg->PayLoadLength << 8) | AOctet;
        const int32_t octets = msg->PayLoad == pa16bits ? 2 : 8;
        if (++msg->PLState < octets) {
            // The top bit of a 64-bit length must be clear; test it before it is shifted out.
            if (msg->PayLoad == pa64bits && msg->PLState == 1 && (AOctet & 0x80) != 0) {
                ProtocolError(RSWSInvalidPayloadLength);
                return false;
            }
            return true;
        }
        msg->PLState = 0;
        if (!CheckMessageSize(msg->PayLoadLength)) return false;
        if (msg->ReadMasked)
            msg->State = 3;
        else
            HeaderDone();
        return true;
    }
    case 3:
        msg->Mask[msg->MaskIndex++] = AOctet;
        if (msg->MaskIndex == 4) HeaderDone();
        return true;
    default:
        return true;
    }
}

void TjovWSConnection_Base_Net::HeaderDone() {
    TjovWSMsg* msg = WSMSG;
    if (msg->PayLoadLength > 0) {
        msg->State = 4;
        return;
    }
    FrameComplete();
}

void TjovWSConnection_Base_Net::ReadFrames(bool AMaskRequired) {
    if (WSMSG == nullptr) WSMSG = WSMessage();
    // Octets taken in this pass, added to the counter once on the way out.
    struct TCount {
        std::atomic<int64_t>& Counter;
        int64_t N = 0;
        ~TCount() { Counter.fetch_add(N); }
    } count{RecBytes};
    while (!ReaderStopped()) {
        int64_t avail = 0;
        const uint8_t* input = PeekInput(avail);
        if (avail <= 0) return;
        if (WSMSG->State == 0 && avail >= 2) {
            // The whole header is here (the usual case): take it from the input at once, then run its
            // octets through the state machine. Taken first, because the last octet may complete an empty
            // frame whose delivery (or a protocol error) touches the input.
            const uint8_t len = input[1] & 0x7F;
            const int64_t headerSize = 2 +
                                       (len == 126   ? 2
                                        : len == 127 ? 8
                                                     : 0) +
                                       ((input[1] & 0x80) ? 4 : 0);
            if (avail >= headerSize) {
                uint8_t header[WSMaxFrameHeaderSize];
                std::memcpy(header, input, static_cast<size_t>(headerSize));
                ConsumeInput(headerSize);
                count.N += headerSize;
                for (int64_t i = 0; i < headerSize; ++i) {
                    TjovWSMsg* msg = WSMSG;
                    if (msg->State == 2 && msg->PayLoad == pa16bits && msg->PLState == 0 &&
                        headerSize - i >= 2) {
                        // A 16-bit length in one step.
                        msg->PayLoadLength = (int64_t{header[i]} << 8) | header[i + 1];
                        ++i;
                        if (!CheckMessageSize(msg->PayLoadLength)) return;
                        if (msg->ReadMasked)
                            msg->State = 3;
                        else
                            HeaderDone();
                        if (ReaderStopped()) return;
                        continue;
                    }
                    if (msg->State == 3 && msg->MaskIndex == 0 && headerSize - i == 4) {
                        // The mask key, the header's last four octets, in one step.
                        std::memcpy(msg->Mask, header + i, 4);
                        msg->MaskIndex = 4;
                        HeaderDone();
                        break;
                    }
                    if (!HeaderOctet(header[i], AMaskRequired) || ReaderStopped()) return;
                }
                if (ReaderStopped()) return;
                continue;
            }
        }
        if (WSMSG->State != 4) {
            // A header split across arrivals: one octet at a time, the state surviving between passes.
            const uint8_t octet = input[0];
            ConsumeInput(1);
            ++count.N;
            if (!HeaderOctet(octet, AMaskRequired)) return;
            continue;
        }
        TjovWSMsg* msg = WSMSG;
        if (!msg->DirectText && avail >= msg->PayLoadLength && IsWholeTextFrame()) {
            // A text message in one frame, all of it here: straight into the handler's string, without
            // the payload stream between.
            count.N += msg->PayLoadLength;
            DeliverWholeText(input);
            continue;
        }
        if (msg->DirectText || IsWholeTextFrame()) {
            // The same for one that comes in several arrivals: collected into that string as it comes.
            CollectWholeText(input, avail, count.N);
            continue;
        }
        const int64_t take = std::min<int64_t>(avail, msg->PayLoadLength);
        if (msg->FramePos == 0)
            msg->Stream()->Reserve(static_cast<size_t>(msg->StreamSize() + FrameReserve(msg->PayLoadLength)));
        uint8_t* dest = msg->Stream()->Append(input, static_cast<size_t>(take));
        ConsumeInput(take);
        count.N += take;
        if (msg->ReadMasked)
            WSMaskBytes(dest, static_cast<size_t>(take), msg->Mask, static_cast<size_t>(msg->FramePos));
        msg->FramePos += take;
        msg->PayLoadLength -= take;
        if (msg->PayLoadLength == 0) FrameComplete();
    }
}

bool TjovWSConnection_Base_Net::IsWholeTextFrame() {
    // The one case DeliverMessage hands to ProcessMessage as it stands: the data message's first and
    // final frame, nothing collected before it, nothing to inflate, no fragments to deliver on the way.
    const TjovWSMsg* msg = WSMSG;
    return msg == FWSMessage.Peek() && msg->OpCode == opText && !msg->Fragmented && !msg->Continuation &&
           !msg->Compressed && !msg->HasStream() && msg->FramePos == 0 &&
           FragmentedMessages.load() == frgOnlyBuffer;
}

void TjovWSConnection_Base_Net::DeliverWholeText(const uint8_t* AInput) {
    TjovWSMsg* msg = WSMSG;
    const auto size = static_cast<size_t>(msg->PayLoadLength);
    std::string text = NetTakeLargeText(size);
    text.append(reinterpret_cast<const char*>(AInput), size);
    if (msg->ReadMasked) WSMaskBytes(reinterpret_cast<uint8_t*>(text.data()), size, msg->Mask, 0);
    ConsumeInput(static_cast<int64_t>(size));
    // As in ProcessMessage: the reader is back at the start of a frame before the handler runs.
    msg->Clear();
    DeliverTextOnce(text);
}

void TjovWSConnection_Base_Net::CollectWholeText(const uint8_t* AInput, int64_t AAvail, int64_t& VTaken) {
    TjovWSMsg* msg = WSMSG;
    if (!msg->DirectText) {
        msg->DirectText = true;
        // One allocation of the frame's length, filled as its octets come: no storage grown by doubling
        // and copying on the way, and a large one kept from an earlier message is not zeroed first.
        msg->Text = NetTakeLargeTextOfSize(static_cast<size_t>(FrameReserve(msg->PayLoadLength)));
    }
    const int64_t take = std::min<int64_t>(AAvail, msg->PayLoadLength);
    std::memcpy(TextRoom(take), AInput, static_cast<size_t>(take));
    ConsumeInput(take);
    TextArrived(take, VTaken);
    // The rest that is waiting already goes straight from the transport into the text, in reads far
    // larger than the input buffer's: no copy on the way, and a fraction of the system calls.
    while (msg->PayLoadLength > 0 && !ReaderStopped()) {
        const int64_t want = std::min<int64_t>(msg->PayLoadLength, WSStraightReadMax);
        const int64_t got = ReadStraight(TextRoom(want), want);
        if (got <= 0) break;
        TextArrived(got, VTaken);
    }
    if (msg->PayLoadLength > 0) return;
    const auto filled = static_cast<size_t>(msg->FramePos);
    const bool valid = !msg->TextBad && msg->TextChecked == msg->FramePos;
    std::string text;
    text.swap(msg->Text);
    text.resize(filled);
    msg->Clear();
    DeliverTextOnce(text, valid);
}

uint8_t* TjovWSConnection_Base_Net::TextRoom(int64_t ACount) {
    TjovWSMsg* msg = WSMSG;
    const auto end = static_cast<size_t>(msg->FramePos + ACount);
    // Past what was reserved only for a frame longer than the default limit (no limit set).
    if (msg->Text.size() < end) msg->Text.resize(std::max(end, msg->Text.size() * 2));
    return reinterpret_cast<uint8_t*>(msg->Text.data()) + msg->FramePos;
}

void TjovWSConnection_Base_Net::TextArrived(int64_t ACount, int64_t& VTaken) {
    TjovWSMsg* msg = WSMSG;
    const auto at = static_cast<size_t>(msg->FramePos);
    const size_t filled = at + static_cast<size_t>(ACount);
    VTaken += ACount;
    if (msg->ReadMasked)
        WSMaskBytes(reinterpret_cast<uint8_t*>(msg->Text.data()) + at, static_cast<size_t>(ACount), msg->Mask,
                    at);
    // Checked piece by piece while its octets are still in the cache, a sequence cut at a piece's end
    // carried into the next; what it finds is acted on at delivery, as for a text checked whole.
    if (!msg->TextBad) {
        const auto* data = reinterpret_cast<const uint8_t*>(msg->Text.data());
        const auto checked = static_cast<size_t>(msg->TextChecked);
        const int tail = WSUTF8IncompleteTail(data + checked, filled - checked);
        if (tail < 0)
            msg->TextBad = true;
        else
            msg->TextChecked = static_cast<int64_t>(filled) - tail;
    }
    msg->FramePos += ACount;
    msg->PayLoadLength -= ACount;
}

int64_t TjovWSConnection_Base_Net::FrameReserve(int64_t AFrameLength) {
    const int64_t limit = MaxMessageSize.load();
    return std::min<int64_t>(AFrameLength, limit > 0 ? limit : WSDefaultMaxMessageSize);
}

void TjovWSConnection_Base_Net::DeliverText(std::string& AText, bool AChecked) {
    LogRecvText(opText, AText);
    if (AChecked || CheckTextPayload(AText)) DoMessage(AText);
}

void TjovWSConnection_Base_Net::DeliverTextOnce(std::string& AText, bool AChecked) {
    // The handler is done with the text (it had it by reference): a large one is kept for the next, or for
    // the writes of it that wait at the port.
    TTextLend lend{this, &AText, nullptr, GTextLend};
    GTextLend = &lend;
    auto done = [&] {
        GTextLend = lend.Outer;
        if (lend.Kept && lend.Kept.use_count() > 1) {
            lend.Kept->Text = std::move(AText);
            AText = std::string();
        } else {
            NetGiveLargeText(AText);
        }
    };
    try {
        DeliverText(AText, AChecked);
    } catch (...) {
        done();
        throw;
    }
    done();
}

void TjovWSConnection_Base_Net::FrameComplete() {
    TjovWSMsg* msg = WSMSG;
    msg->PayLoadLength = 0;
    if (msg->OpCode == opClose) {
        const int64_t size = msg->StreamSize();
        if (size == 1) {
            ProtocolError(RSWSInvalidCloseLength);
            return;
        }
        if (size >= 2) {
            const uint8_t* p = msg->Stream()->Data();
            const int32_t code = (p[0] << 8) | p[1];
            CloseCode.store(code);
            // The code is checked with or without a reason; a reason must be UTF-8.
            if (!ValidCloseCode(code)) {
                ProtocolError(RSWSInvalidCloseCode);
                return;
            }
            if (size > 2) {
                if (!WSIsValidUTF8(p + 2, static_cast<size_t>(size - 2))) {
                    ProtocolError(RSWSInvalidUTF8, 1007);
                    return;
                }
                SetCloseReason(
                    std::string(reinterpret_cast<const char*>(p + 2), static_cast<size_t>(size - 2)));
            }
        }
    }
    DeliverMessage();
}

bool TjovWSConnection_Base_Net::CheckTextFragment(bool AFinal) {
    TjovWSMsg* msg = WSMSG;
    if (!ValidateUTF8.load() || msg->OpCode != opText || msg->Compressed) return true;
    TSeldomReadState& state = SeldomRead();
    if (!msg->Continuation) {
        state.UTF8Checked = 0;
        state.UTF8Tail.clear();
    }
    const int64_t size = msg->StreamSize();
    const int64_t from = std::min(state.UTF8Checked, size);
    std::string text = state.UTF8Tail;
    if (size > from)
        text.append(reinterpret_cast<const char*>(msg->Stream()->Data()) + from,
                    static_cast<size_t>(size - from));
    state.UTF8Checked = size;
    const int tail = WSUTF8IncompleteTail(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (tail < 0 || (AFinal && tail > 0)) {
        state.UTF8Tail.clear();
        ProtocolError(RSWSInvalidUTF8, 1007);
        return false;
    }
    state.UTF8Tail = text.substr(text.size() - static_cast<size_t>(tail));
    return true;
}

void TjovWSConnection_Base_Net::DeliverMessage() {
    TjovWSMsg* msg = WSMSG;
    if (msg != FWSMessage.Peek() || (msg->OpCode != opText && msg->OpCode != opBinary)) {
        ProcessMessage();
        return;
    }
    const TwsFragmentedMessages mode = FragmentedMessages.load();
    const bool final = !msg->Fragmented;
    // Each fragment of a text message is checked as it comes, so a text that can never be UTF-8 ends the
    // connection at once, whatever the delivery mode.
    if (!CheckTextFragment(final)) return;
    // A compressed message is inflated once, whole: its fragments are collected whatever the mode.
    if (mode == frgOnlyBuffer || msg->Compressed) {
        if (!final) {
            msg->State = 0;
            msg->PLState = 0;
            return;
        }
        if (mode == frgOnlyBuffer) {
            ProcessMessage();
            return;
        }
    }
    if (mode == frgOnlyFragmented) {
        DeliverFragment(final);
        return;
    }
    // frgAll: every fragment, then the whole message.
    DeliverFragment(final);
    if (final && !ReaderStopped()) ProcessMessage();
}

void TjovWSConnection_Base_Net::DeliverFragment(bool AFinal) {
    TjovWSMsg* msg = WSMSG;
    const TOpcode opcode = msg->OpCode;
    const TwsFragmentedMessages mode = FragmentedMessages.load();
    TjovWSPayloadStream* stream = msg->Stream();
    const bool inflated = msg->Compressed;
    if (msg->Compressed) {
        if (!Inflate(*stream)) return;
        // Inflated once: the whole message below must not be inflated again.
        msg->Compressed = false;
    }
    msg->State = 0;
    msg->PLState = 0;
    if (inflated && opcode == opText && ValidateUTF8.load() && stream->Size() > 0 &&
        !WSIsValidUTF8(stream->Data(), static_cast<size_t>(stream->Size()))) {
        // An inflated message is checked whole before any of it is delivered.
        ProtocolError(RSWSInvalidUTF8, 1007);
        return;
    }
    if (mode == frgOnlyFragmented) {
        // Each fragment alone; after the last one no message is open any more.
        if (TSeldomReadState* state = FSeldomRead.Peek()) state->UTF8Checked = 0;
        TOwned<TjovWSPayloadStream> own = msg->TakeStream();
        if (AFinal) msg->Clear();
        own->SetPosition(0);
        DoFragmented(own.get(), opcode, !AFinal);
        return;
    }
    stream->SetPosition(0);
    DoFragmented(stream, opcode, !AFinal);
    stream->Seek(0, soEnd);
}

bool TjovWSConnection_Base_Net::Inflate(TMemoryStream& AStream) {
    try {
        // The inflater stops at the connection's limit instead of producing the whole of a bomb.
        const int64_t limit = MaxMessageSize.load();
        if (Extensions()->MaxInflatedSize() != (limit > 0 ? limit : -1))
            Extensions()->SetMaxInflatedSize(limit > 0 ? limit : -1);
        Extensions()->ReadStream(AStream);
        return true;
    } catch (const EDecompressionLimitError&) {
        ProtocolError(RSWSMessageTooBig, 1009);
    } catch (const TjovWSException& e) {
        // Data that does not inflate ends the connection like any other protocol fault.
        ProtocolError(e.Message().c_str());
    }
    return false;
}

void TjovWSConnection_Base_Net::ProcessMessage() {
    TjovWSMsg* msg = WSMSG;
    const TOpcode opcode = msg->OpCode;
    const bool inflate = msg->Compressed && !IsControl(opcode);
    TOwned<TjovWSPayloadStream> stream = msg->TakeStream();
    if (!stream) stream = MakeOwned<TjovWSPayloadStream>();
    // The reader is back at the start of a frame before any handler runs, so an exception from a handler
    // leaves it in a state it can go on from.
    msg->Clear();
    WSMSG = WSMessage();
    if (inflate && !Inflate(*stream)) return;
    const int64_t limit = MaxMessageSize.load();
    if (limit > 0 && stream->Size() > limit) {
        ProtocolError(RSWSMessageTooBig, 1009);
        return;
    }
    stream->SetPosition(0);
    LogRecvStream(opcode, stream.get());
    switch (opcode) {
    case opText: {
        std::string text;
        if (DecodeTextPayload(stream.get(), text)) {
            // The message's octets are in the text now: its payload goes before the handler runs.
            stream.reset();
            DoMessage(text);
        }
        break;
    }
    case opBinary:
        stream->SetPosition(0);
        DoBinary(stream.get());
        break;
    case opClose:
        // The protocol requires the peer's close to be answered before the socket goes, whatever
        // CleanDisconnect says (that setting is about the closes this side begins); without the
        // answer a browser reports an abnormal closure.
        AnswerPeerClose();
        DoDisconnect("", 1000);
        break;
    case opPing:
        if (!FDoDisconnect.load() && !Disconnected())
            WriteFrame(0x80 | opPong, stream->Data(), static_cast<size_t>(stream->Size()));
        break;
    case opPong: {
        SetLastPong(Now());
        // Ping payloads are octets: compared as they are, never decoded.
        const std::string payload(reinterpret_cast<const char*>(stream->Data()),
                                  static_cast<size_t>(stream->Size()));
        TjovThreadListQueuePings* pings = FQueuePingList.Peek();
        const int matched = pings != nullptr ? pings->MatchPong(payload) : -1;
        if (matched == 1)
            SetPong(payload);
        else if (matched == 0)
            DoDisconnect(RSWSPongDifferent, 1000);
        break;
    }
    default:
        break;
    }
}

// ---- TjovWSConnection_Net ----

TjovWSConnection_Net::~TjovWSConnection_Net() {
    TCPConnection = nullptr;
    if (FWakeFd >= 0) ::close(FWakeFd);
}

void TjovWSConnection_Net::ReleaseTCPConnection() {
    std::lock_guard<std::mutex> guard(FTransportLock);
    TCPConnection = nullptr;
}

void TjovWSConnection_Net::DeferOtherThreadsWrites() {
    if (FWakeFd >= 0) return;
    FReader = std::this_thread::get_id();
    FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

int64_t TjovWSConnection_Net::OctetsWaiting() {
    int64_t octets = QueuedOctets();
    std::lock_guard<std::mutex> guard(FTransportLock);
    if (TCPConnection != nullptr)
        if (auto* port = dynamic_cast<TjovNet_IOCP_Connection*>(TCPConnection->IOHandler()))
            octets += port->OctetsAtPort();
    return octets;
}

void TjovWSConnection_Net::SendQueuedWrites() {
    // Under the lock from the rest of an earlier write to the last queued one: a write of another thread
    // that would not wait cannot come between them.
    TConnectionLock lock(this);
    if (!FRest.empty()) WriteBytes(TNetBytes());
    // HTTP/2 frames that other threads wrote.
    WriteHTTP2Output();
    FlushQueues();
}

bool TjovWSConnection_Net::WriteWithoutWaiting(const std::function<void()>& AWrite) {
    // Plain sockets only: a TLS record cannot be left half written, and an intercept must see every
    // octet in order.
    if (QueuedOctets() > 0 || Disconnected() || !CS.TryAcquire()) return false;
    bool rest = false;
    try {
        TNetIOHandler* io = HasTCPConnection() ? TCPConnection->IOHandler() : nullptr;
        // Under the lock again: a write queued meanwhile goes first, so this one queues behind it.
        if (io == nullptr || typeid(*io) != typeid(TNetIOHandlerStack) || io->Intercept() != nullptr ||
            io->WriteBufferingActive() || QueuedOctets() > 0) {
            CS.Release();
            return false;
        }
        FWriteNow = true;
        AWrite();
        FWriteNow = false;
        rest = !FRest.empty();
    } catch (...) {
        FWriteNow = false;
        CS.Release();
        throw;
    }
    CS.Release();
    if (rest) WakeWriter();
    return true;
}

void TjovWSConnection_Net::SendWithoutWaiting(const TNetBytes& ABytes) {
    size_t done = 0;
    if (FRest.empty()) {
        auto* socket = static_cast<TNetIOHandlerSocket*>(TCPConnection->IOHandler());
        TNetSocketHandle* binding = socket->Binding();
        if (binding == nullptr || !binding->HandleAllocated()) throw TjovWSException(RSNotConnected);
        const int fd = static_cast<int>(binding->Handle());
        while (done < ABytes.size()) {
            const ssize_t n =
                ::send(fd, ABytes.data() + done, ABytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            throw TjovWSException(RSNotConnected);
        }
    }
    // What the socket did not take, and every frame behind it, waits for the reading thread.
    FRest.insert(FRest.end(), ABytes.begin() + static_cast<std::ptrdiff_t>(done), ABytes.end());
    FRestOctets.store(static_cast<int64_t>(FRest.size()));
}

bool TjovWSConnection_Net::DefersWrites() {
    return FWakeFd >= 0 && std::this_thread::get_id() != FReader;
}

void TjovWSConnection_Net::WakeWriter() {
    // One wake per batch: the reader clears the flag before it takes the queue.
    if (FWakeFd >= 0 && !FWakePending.exchange(true)) (void)::eventfd_write(FWakeFd, 1);
}

void TjovWSConnection_Net::QueueOverflow() {
    // The socket is full (that is why the queue grew): no close frame can go out, the peer is dropped.
    MustDisconnect.store(true);
    try {
        DropConnection();
    } catch (...) {
        // Dropping a peer that is gone already has nothing more to do.
    }
}

namespace {
// A connection's own thread whose peer answers before the thread has sent the rest (many messages in
// flight) finds input every time it looks and never blocks in poll, so it would keep its core for the
// scheduler's whole slice (milliseconds) while the threads of other connections wait with their input
// unread. So after CTurnNs of work without a real wait it offers the core to them (a thread with nobody
// waiting for its core gets it straight back). A wait of CSleptNs or more (it blocked, or was put aside)
// starts a new turn. The turn is kept per thread, not per connection: the thread is what holds the core.
// (Whether others wait cannot be counted from here: a thread woken by its socket but not yet running has
// not left its poll.)
constexpr int64_t CTurnNs = 20'000;
constexpr int64_t CSleptNs = 20'000;
thread_local int64_t GTurnStart = 0;
thread_local int64_t GWaitStart = 0;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Before the wait of a connection's thread.
void OfferCoreAfterLongTurn() {
    int64_t now = NowNs();
    if (GTurnStart == 0) GTurnStart = now;
    if (now - GTurnStart >= CTurnNs) {
        ::sched_yield();
        now = NowNs();
        GTurnStart = now;
    }
    GWaitStart = now;
}

// After it.
void NoteWaitEnded() {
    const int64_t now = NowNs();
    if (now - GWaitStart >= CSleptNs) GTurnStart = now;
}
} // namespace

bool TjovWSConnection_Net::WaitForData(int32_t AWaitMS) {
    if (!HasTCPConnection()) return false;
    TNetIOHandler* io = TCPConnection->IOHandler();
    if (FWakeFd < 0) return io->CheckForDataOnSource(AWaitMS);
    FWakePending.store(false);
    SendQueuedWrites();
    auto* socket = dynamic_cast<TNetIOHandlerSocket*>(io);
    TNetSocketHandle* binding = socket != nullptr ? socket->Binding() : nullptr;
    if (binding == nullptr || !binding->HandleAllocated() || Disconnected())
        return io->CheckForDataOnSource(AWaitMS);
    // A transport may hold input of its own (TLS records already taken from the socket).
    if (typeid(*io) != typeid(TNetIOHandlerStack) && io->CheckForDataOnSource(0)) return true;
    OfferCoreAfterLongTurn();
    pollfd waits[2] = {{static_cast<int>(binding->Handle()), POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    const bool ready = ::poll(waits, 2, AWaitMS) > 0;
    NoteWaitEnded();
    if (!ready) return false;
    if (waits[1].revents != 0) {
        eventfd_t count;
        (void)::eventfd_read(FWakeFd, &count);
    }
    if (waits[0].revents == 0) return false;
    // The plain socket without an intercept holds nothing the poll did not see, and this thread is its
    // only reader: what the poll announced is received at once, without a second readiness check.
    if (io->Intercept() == nullptr && typeid(*io) == typeid(TNetIOHandlerStack) &&
        (waits[0].revents & POLLNVAL) == 0) {
        const int64_t before = GetInputSize();
        io->ReadFromSource(false, NetTimeoutInfinite, false);
        return GetInputSize() > before;
    }
    return io->CheckForDataOnSource(0);
}

bool TjovWSConnection_Net::HasTCPConnection() {
    return TCPConnection != nullptr && TCPConnection->IOHandler() != nullptr;
}

bool TjovWSConnection_Net::OnReadingThread() const {
    // A client's connection is read by its TCP client's read thread, not by the thread that connected.
    if (auto* client = dynamic_cast<TjovNetTCPClient*>(TCPConnection))
        if (TjovTCPReadThread* reader = client->TCPReadIfAny(); reader != nullptr && !reader->Finished())
            return TThread::CurrentThread() == reader;
    const std::thread::id owner = TCPConnection != nullptr ? TCPConnection->OwnerThread() : std::thread::id();
    return owner == std::thread::id() || owner == std::this_thread::get_id();
}

int64_t TjovWSConnection_Net::GetInputSize() {
    if (!HasTCPConnection()) return 0;
    TNetBuffer* buffer = TCPConnection->IOHandler()->InputBuffer();
    return buffer ? buffer->Size() : 0;
}

int64_t TjovWSConnection_Net::ReadBytes(TNetBytes& VBytes, int64_t ACount) {
    if (!HasTCPConnection()) return 0;
    TNetBuffer* buffer = TCPConnection->IOHandler()->InputBuffer();
    if (!buffer) return 0;
    const int n = static_cast<int>(std::min<int64_t>(ACount, buffer->Size()));
    if (n > 0) {
        buffer->ExtractToBytes(VBytes, n, true);
        RecBytes.fetch_add(n);
    }
    return n;
}

const uint8_t* TjovWSConnection_Net::PeekInput(int64_t& VCount) {
    VCount = 0;
    if (!HasTCPConnection()) return nullptr;
    TNetBuffer* buffer = TCPConnection->IOHandler()->InputBuffer();
    if (!buffer || buffer->Size() == 0) return nullptr;
    VCount = buffer->Size();
    return buffer->Bytes().data() + buffer->HeadIndex();
}

void TjovWSConnection_Base_Net::HTTP2DropConnection() {
    try {
        DoDisconnect("", 1000);
    } catch (...) {
        // The socket goes in any case; the reader stops at the disconnected mark.
    }
}

void TjovWSConnection_Net::ProcessPendingPushPromises() {
    if (Transport() == trpHTTP2 && !Disconnected()) DispatchPendingPromises();
}

void TjovWSConnection_Net::ConsumeInput(int64_t ACount) {
    if (ACount <= 0 || !HasTCPConnection()) return;
    if (TNetBuffer* buffer = TCPConnection->IOHandler()->InputBuffer())
        buffer->Remove(static_cast<int>(std::min<int64_t>(ACount, buffer->Size())));
}

void TjovWSConnection_Net::WriteRestFirst() {
    if (!FRest.empty()) {
        TNetBytes rest;
        rest.swap(FRest);
        FRestOctets.store(0);
        TCPConnection->IOHandler()->Write(rest);
    }
}

void TjovWSConnection_Net::WriteBytes(const TNetBytes& ABytes) {
    if (!HasTCPConnection()) throw TjovWSException(RSNotConnected);
    if (FWriteNow) {
        SendWithoutWaiting(ABytes);
        return;
    }
    // (Under the connection lock, as every writer.) The rest of another thread's frame goes first.
    WriteRestFirst();
    TCPConnection->IOHandler()->Write(ABytes);
}

void TjovWSConnection_Net::WriteGathered(const TNetBytes& AHead, const uint8_t* APayload, size_t ACount,
                                         const std::shared_ptr<const void>& AKeep) {
    // A write of another thread that must not wait keeps what the socket leaves in FRest: joined, as
    // before.
    if (!HasTCPConnection() || FWriteNow) {
        TjovWSConnection_Base_Net::WriteGathered(AHead, APayload, ACount, AKeep);
        return;
    }
    WriteRestFirst();
    TNetIOHandler* io = TCPConnection->IOHandler();
    if (AKeep && typeid(*io) == typeid(TjovNet_IOHandler_IOCP)) {
        static_cast<TjovNet_IOHandler_IOCP*>(io)->WriteGatheredKept(AHead, APayload, ACount, AKeep);
        return;
    }
    io->WriteGathered(AHead, APayload, ACount);
}

void TjovWSConnection_Net::WriteLn(const std::string& AText) {
    if (!HasTCPConnection()) throw TjovWSException(RSNotConnected);
    TCPConnection->IOHandler()->WriteLn(AText);
}

void TjovWSConnection_Net::WriteBufferOpen() {
    // What goes through the buffer is logged by the writer that knows what it is.
    DisableSentDataLog();
    if (HasTCPConnection()) TCPConnection->IOHandler()->WriteBufferOpen();
}

void TjovWSConnection_Net::WriteBufferFlush() {
    if (HasTCPConnection()) TCPConnection->IOHandler()->WriteBufferFlush();
}

void TjovWSConnection_Net::WriteBufferClose() {
    if (HasTCPConnection()) TCPConnection->IOHandler()->WriteBufferCancel();
    EnableSentDataLog();
}

int64_t TjovWSConnection_Net::ReadStraight(uint8_t* ADest, int64_t ACount) {
    // A server's connection whose frames come straight over the socket (a client reads through its own
    // read thread and may take its frames out of an HTTP/2 stream).
    if (ACount <= 0 || Masked.load() || Transport() != trpRFC6455 || !HasTCPConnection()) return 0;
    TNetIOHandler* io = TCPConnection->IOHandler();
    // The completion port owns the receives, but none is posted while the connection's task runs: what
    // waited since the last one is taken there, without the port's buffer and the input buffer.
    if (typeid(*io) == typeid(TjovNet_IOHandler_IOCP))
        return static_cast<TjovNet_IOHandler_IOCP*>(io)->ReadStraight(ADest, ACount);
    // Only the plain socket: a TLS record or an intercept must see every octet first.
    if (!OnReadingThread() || typeid(*io) != typeid(TNetIOHandlerStack) || io->Intercept() != nullptr ||
        !io->InputBufferIsEmpty())
        return 0;
    TNetSocketHandle* binding = static_cast<TNetIOHandlerSocket*>(io)->Binding();
    // As much as waits, without waiting: with nothing waiting (the end, an error) the socket is left as
    // it is for the next usual read.
    return binding == nullptr ? 0 : binding->ReceiveWaiting(ADest, ACount);
}

bool TjovWSConnection_Net::WriteBuffering() {
    return HasTCPConnection() && TCPConnection->IOHandler()->WriteBufferingActive();
}

void TjovWSConnection_Net::DiscardInput() {
    if (!HasTCPConnection() || !OnReadingThread()) return;
    if (TNetBuffer* buffer = TCPConnection->IOHandler()->InputBuffer()) buffer->Clear();
}

void TjovWSConnection_Net::DisconnectPeer() {
    if (DefersWrites()) {
        // The reading thread may be blocked in a send under the connection lock: the socket is shut down
        // without it, which wakes that send.
        SetDisconnected(true);
        FreeQueuedWrites();
        std::lock_guard<std::mutex> guard(FTransportLock);
        try {
            if (TCPConnection != nullptr && TCPConnection->IOHandler() != nullptr)
                TCPConnection->Disconnect(false);
        } catch (const ENetSilentException&) {
            if (RaiseDisconnectExceptions.load()) throw;
        }
        return;
    }
    if (!HasTCPConnection()) return;
    SetDisconnected(true);
    FreeQueuedWrites();
    DoEnterCS();
    try {
        TNetIOHandler* handler = TCPConnection->IOHandler();
        // The input buffer and the write buffer belong to the thread that reads; another thread only
        // shuts the socket down, which wakes that reader.
        if (OnReadingThread()) {
            if (handler->WriteBufferingActive()) handler->WriteBufferCancel();
            if (TNetBuffer* buffer = handler->InputBuffer()) buffer->Clear();
        }
        TCPConnection->Disconnect(false);
    } catch (const ENetSilentException&) {
        DoLeaveCS();
        if (RaiseDisconnectExceptions.load()) throw;
        return;
    } catch (...) {
        DoLeaveCS();
        throw;
    }
    DoLeaveCS();
}

void TjovWSConnection_Net::WriteTextFrame(const std::string& AText, TOpcode AOpCode, bool AFragment) {
    // A compressed text goes out through WriteStreamFrame, which logs it.
    const bool viaStream = !IsControl(AOpCode) && Extensions()->ExtensionNegotiated();
    // The raw octets of the frame are not logged while it is written (its text is, with UnMaskFrames);
    // under the lock, so no other writer's octets go unlogged meanwhile.
    TConnectionLock lock(this);
    DisableSentDataLog();
    try {
        TjovWSConnection_Base_Net::WriteTextFrame(AText, AOpCode, AFragment);
    } catch (...) {
        EnableSentDataLog();
        throw;
    }
    EnableSentDataLog();
    if (!viaStream) LogSendText(AOpCode, AText, AFragment);
}

void TjovWSConnection_Net::WriteStreamFrame(TStream* AStream, TOpcode AOpCode, bool AFragment) {
    TConnectionLock lock(this);
    DisableSentDataLog();
    try {
        TjovWSConnection_Base_Net::WriteStreamFrame(AStream, AOpCode, AFragment);
    } catch (...) {
        EnableSentDataLog();
        throw;
    }
    EnableSentDataLog();
    LogSendStream(AOpCode, AStream, AFragment);
}

void TjovWSConnection_Net::ReadData(bool AMaskRequired) {
    if (!Enabled.load()) {
        DoHandshake();
        State = 0;
        return;
    }
    while (HasTCPConnection() && GetInputSize() > 0 && !Disconnected() && !MustDisconnect.load()) {
        const TwsTransport transport = Transport();
        if (transport == trpRFC8441) {
            DiscardRFC8441Input();
        } else if (transport == trpHTTP2) {
            ReadHTTP2();
        } else if (transport == trpTCP) {
            ReadTCPMessage();
        } else if (transport == trpHixie76 || Specification.load() == spHixie76) {
            ReadHixie76Frame();
        } else if (Specification.load() != spRFC6455) {
            break;
        } else {
            ReadFrames(AMaskRequired);
        }
        if (HasTCPConnection() && !Disconnected() && !MustDisconnect.load() && GetInputSize() == 0)
            WaitForData(ReadTimeOut);
    }
    ProcessPendingPushPromises();
}

} // namespace jov
