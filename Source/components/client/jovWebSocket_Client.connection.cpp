// The client's option objects, the parser of the server's 101 reply, and the client connection: the
// upgrade request, the checks of the answer, and WebSocket over an HTTP/2 stream (the extended CONNECT).
#include "jovWebSocket_Client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <typeinfo>

#include "Format.h"
#include "Random.h"
#include "Text.h"
#include "jovBase_Helpers.h"
#include "jovHTTP2_Frame.h"
#include "jovNetAntiFreezeBase.h"
#include "jovNetException.h"
#include "jovNetHTTPRequestHead.h"
#include "jovNetIOHandler.h"
#include "jovNetIOHandlerSocket.h"
#include "jovNetIOHandlerStack.h"
#include "jovNetSSLOpenSSL.h"
#include "jovSSL_SChannel_Net.h"
#include "jovTCP_Client.h"
#include "jovWebSocket_Helpers.h"

namespace jov {

// ---- options ----

void TjovWSOptionsClient::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSOptionsClient*>(Source)) {
        CleanDisconnect = src->CleanDisconnect;
        FragmentedMessages = src->FragmentedMessages;
        Origin = src->Origin;
        RaiseDisconnectExceptions = src->RaiseDisconnectExceptions;
        ValidateUTF8 = src->ValidateUTF8;
        MaxHandshakeSize = src->MaxHandshakeSize;
        FParameters = src->FParameters;
        return;
    }
    TPersistent::Assign(Source);
}

std::string TjovWSOptionsClient::Parameters() const {
    if (FParameters.empty() || FParameters[0] != '/') FParameters = "/" + FParameters;
    return FParameters;
}

void TjovWSOptionsClient::SetParameters(const std::string& AValue) {
    FParameters = AValue;
}

void TjovWSAuthenticationClient_Session::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSAuthenticationClient_Session*>(Source)) {
        ID = src->ID;
        Extensions = src->Extensions;
        Protocols = src->Protocols;
    }
    TjovWSAuthentication_Session::Assign(Source);
}

void TjovWSAuthenticationClient_URL::Assign(TPersistent* Source) {
    TjovWSAuthentication_URL::Assign(Source);
}

void TjovWSAuthenticationClient_Basic::Assign(TPersistent* Source) {
    TjovWSAuthentication_Basic::Assign(Source);
}

void TjovWSAuthenticationClient_Token::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSAuthenticationClient_Token*>(Source)) {
        JWT = src->JWT;
        OAuth = src->OAuth;
    }
    TjovWSAuthentication_Token::Assign(Source);
}

TjovWSAuthenticationClient_Options::TjovWSAuthenticationClient_Options()
    : FURL(MakeOwned<TjovWSAuthenticationClient_URL>()),
      FSession(MakeOwned<TjovWSAuthenticationClient_Session>()),
      FBasic(MakeOwned<TjovWSAuthenticationClient_Basic>()),
      FToken(MakeOwned<TjovWSAuthenticationClient_Token>()) {}

TjovWSAuthenticationClient_Options::~TjovWSAuthenticationClient_Options() = default;

void TjovWSAuthenticationClient_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSAuthenticationClient_Options*>(Source)) {
        Enabled = src->Enabled;
        User = src->User;
        Password = src->Password;
        FURL->Assign(src->URL());
        FSession->Assign(src->Session());
        FBasic->Assign(src->Basic());
        FToken->Assign(src->Token());
        return;
    }
    TjovWSAuthentication_Options::Assign(Source);
}

// ---- helpers ----

namespace {

inline constexpr const char* kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Our receive window over HTTP/2, for the stream and the connection: large messages flow without waiting
// for a window update every 64 KiB.
inline constexpr uint32_t kHTTP2ReadWindow = 1024 * 1024;

bool HasControlBreak(const std::string& AValue) {
    return AValue.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The TCP client's lock around a write to its transport: the read thread pulls bytes under it, and a TLS
// session must not read and write at once.
class TTransportWriteLock {
public:
    explicit TTransportWriteLock(TNetTCPConnection* AConnection)
        : FClient(dynamic_cast<TjovNetTCPClient*>(AConnection)) {
        if (FClient != nullptr) FClient->EnterCS();
    }
    ~TTransportWriteLock() {
        if (FClient != nullptr) FClient->LeaveCS();
    }
    TTransportWriteLock(const TTransportWriteLock&) = delete;
    TTransportWriteLock& operator=(const TTransportWriteLock&) = delete;

private:
    TjovNetTCPClient* FClient;
};

std::vector<std::string> SplitAt(const std::string& AText, char ADelimiter) {
    std::vector<std::string> items;
    size_t from = 0;
    for (;;) {
        const size_t at = AText.find(ADelimiter, from);
        items.push_back(AText.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    return items;
}

std::string LowerASCII(std::string AText) {
    for (char& c : AText)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return AText;
}

} // namespace

// ---- the 101 reply ----

TjovWSHandShakeClient::TjovWSHandShakeClient(TNetTCPConnection* AConnection, TStrings* AHeaders)
    : FTCPConnection(AConnection) {
    const int count = AHeaders != nullptr ? AHeaders->Count() : 0;
    if (count > 0) FStatusLine = AHeaders->Strings(0);
    // "HTTP/" DIGIT "." DIGIT SP 3DIGIT [SP reason]
    const std::string& s = FStatusLine;
    auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
    const bool wellFormed = s.size() >= 12 && s.compare(0, 5, "HTTP/") == 0 && digit(5) && s[6] == '.' &&
                            digit(7) && s[8] == ' ' && digit(9) && digit(10) && digit(11) &&
                            (s.size() == 12 || s[12] == ' ');
    if (wellFormed) FStatusCode = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
    if (!wellFormed || FStatusCode != 101)
        throw Exception(std::string(RSWSClientSwitchingProtocols) + " [" + FStatusLine + "]");

    // Each field once, by the grammar every head of the library is read with.
    TNetHTTPRequestHead fields;
    for (int i = 1; i < count; ++i) {
        const std::string line = AHeaders->Strings(i);
        if (line.empty()) continue;
        if (fields.AddFieldLine(line) != TNetHTTPHeadError::heNone)
            throw TjovWSException(std::string(RSWSClientMalformedReply) + " [" + line + "]");
    }
    if (fields.Count("Upgrade") > 0 && !fields.HasToken("Upgrade", "websocket"))
        throw TjovWSException(RSWSClientUpgrade);
    if (fields.Count("Connection") > 0 && !fields.HasToken("Connection", "Upgrade"))
        throw TjovWSException(RSWSClientUpgrade);
    if (const std::string* accept = fields.Find("Sec-WebSocket-Accept")) FAccept = *accept;
    if (const std::string* protocol = fields.Find("Sec-WebSocket-Protocol")) Protocols = *protocol;
    Extensions = fields.Values("Sec-WebSocket-Extensions");
}

TjovWSHandShakeClient::~TjovWSHandShakeClient() = default;

// ---- the client connection ----

TjovWSConnectionClient::TjovWSConnectionClient()
    : FOptions(MakeOwned<TjovWSOptionsClient>()),
      FAuthentication(MakeOwned<TjovWSAuthenticationClient_Options>()) {
    Masked.store(true);
}

TjovWSConnectionClient::~TjovWSConnectionClient() = default;

std::string TjovWSConnectionClient::GetURL() {
    return FOptions->Parameters();
}

std::string TjovWSConnectionClient::GetALPNProtocol() {
    if (!HasTCPConnection()) return {};
    TNetIOHandler* io = TCPConnection->IOHandler();
    if (auto* openssl = dynamic_cast<TNetSSLIOHandlerSocketOpenSSL*>(io)) return openssl->GetALPNProtocol();
    if (auto* schannel = dynamic_cast<TjovNetSSLIOHandlerSocketSChannel*>(io))
        return schannel->GetALPNProtocol();
    return {};
}

std::string TjovWSConnectionClient::GenerateKey() {
    // The key tells this handshake from any other: 16 octets of the kernel's random source.
    uint8_t key[16];
    RandomBytes(key, sizeof key);
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(32);
    for (uint8_t b : key) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    FKey = HexToBase64(hex);
    return FKey;
}

const std::string& TjovWSConnectionClient::CheckHeaderValue(const std::string& AValue, const char* AWhat) {
    if (HasControlBreak(AValue)) throw TjovWSException(Format(RSWSClientInvalidSetting, AWhat));
    return AValue;
}

std::string TjovWSConnectionClient::HostHeader() const {
    // An IPv6 literal is written in brackets, so its colons are not taken for the port's.
    std::string host = Host;
    if (host.find(':') != std::string::npos && (host.empty() || host[0] != '[')) host = "[" + host + "]";
    CheckHeaderValue(host, "Host");
    if (Port == 80 || Port == 443) return host;
    return host + ":" + std::to_string(Port);
}

std::vector<std::string> TjovWSConnectionClient::AuthorizationValues() const {
    std::vector<std::string> values;
    if (!FAuthentication->Enabled) return values;
    if (FAuthentication->Basic()->Enabled) {
        CheckHeaderValue(FAuthentication->User, "User");
        CheckHeaderValue(FAuthentication->Password, "Password");
        values.push_back("Basic " +
                         EncodeBase64(FAuthentication->User + ":" + FAuthentication->Password, false));
    }
    if (FAuthentication->Token()->Enabled) {
        const TjovWSAuthenticationClient_Token* token = FAuthentication->Token();
        values.push_back(CheckHeaderValue(token->AuthName, "AuthName") + " " +
                         CheckHeaderValue(token->AuthToken, "AuthToken"));
    }
    return values;
}

void TjovWSConnectionClient::NoteOfferedExtensions(TStrings& AHeaders, int AFrom) {
    FOfferedExtensions.clear();
    for (int i = AFrom; i < AHeaders.Count(); ++i) {
        std::string line = AHeaders.Strings(i);
        const size_t colon = line.find(':');
        const std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
        for (const std::string& item : SplitAt(value, ','))
            FOfferedExtensions.push_back(Trim(item.substr(0, item.find(';'))));
    }
}

void TjovWSConnectionClient::WriteHandshake() {
    const std::string path = FOptions->Parameters();
    if (HasControlBreak(path) || path.find(' ') != std::string::npos)
        throw TjovWSException(Format(RSWSClientInvalidSetting, "Parameters"));
    TNetHeaderList* list = HeadersRequest();
    list->Clear();
    list->Add("GET " + path + " HTTP/1.1");
    list->Add("Host: " + HostHeader());
    list->Add("Upgrade: websocket");
    list->Add("Connection: Upgrade");
    list->Add("Sec-WebSocket-Key: " + GenerateKey());
    list->Add("Origin: " + CheckHeaderValue(FOptions->Origin.empty() ? Host : FOptions->Origin, "Origin"));
    if (!Protocol.empty()) list->Add("Sec-WebSocket-Protocol: " + CheckHeaderValue(Protocol, "Protocol"));
    for (const std::string& value : AuthorizationValues())
        list->Add("Authorization: " + value);
    const int offerFrom = list->Count();
    Extensions()->WriteHeader(*list);
    NoteOfferedExtensions(*list, offerFrom);
    list->Add("Sec-WebSocket-Version: 13");

    TStringList* headers = list;
    if (OnHandshake) OnHandshake(this, headers);
    std::string text;
    if (headers != nullptr)
        for (int i = 0; i < headers->Count(); ++i) {
            text += headers->Strings(i);
            text += "\r\n";
        }
    text += "\r\n";
    const TNetBytes bytes(text.begin(), text.end());

    TTransportWriteLock lock(TCPConnection);
    WriteBufferOpen();
    try {
        TjovWSConnection_Net::WriteBytes(bytes);
        WriteBufferFlush();
    } catch (...) {
        WriteBufferClose();
        throw;
    }
    WriteBufferClose();
}

void TjovWSConnectionClient::DoInitialize(TNetTCPConnection* AConnection) {
    SetTCPConnection(AConnection);
    switch (Transport()) {
    case trpTCP:
        EnableConnection();
        break;
    case trpRFC8441:
        if (GetALPNProtocol() != "h2") {
            SetTransport(trpRFC6455);
            WriteHandshake();
        } else
            SetUpHTTP2();
        break;
    default:
        WriteHandshake();
        break;
    }
}

bool TjovWSConnectionClient::CollectReplyHead() {
    int64_t count = 0;
    const uint8_t* data = TjovWSConnection_Net::PeekInput(count);
    if (data == nullptr || count <= 0) return false;
    const size_t cap = static_cast<size_t>(FOptions->MaxHandshakeSize > 0 ? FOptions->MaxHandshakeSize
                                                                          : WSClientDefaultMaxHandshakeSize);
    const size_t old = FReplyHead.size();
    FReplyHead.append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
    const size_t end = FReplyHead.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
    if (end == std::string::npos || end + 4 > cap) {
        if (FReplyHead.size() > cap) {
            FReplyHead.clear();
            FReplyHead.shrink_to_fit();
            throw TjovWSException(Format(RSWSClientHandshakeTooLarge, static_cast<int>(cap)));
        }
        TjovWSConnection_Net::ConsumeInput(count);
        // A server that ends the connection in the middle of its answer gets no more wait.
        if (TCPConnection->IOHandler()->ClosedGracefully())
            throw TjovWSException(RSWSClientClosedInHandshake);
        return false;
    }
    // What follows the head (frames the server sent at once) stays in the input for the frame reader.
    TjovWSConnection_Net::ConsumeInput(static_cast<int64_t>(end + 4 - old));
    FReplyHead.resize(end);
    TStringList* incoming = HeadersResponse();
    incoming->Clear();
    size_t from = 0;
    for (;;) {
        const size_t at = FReplyHead.find("\r\n", from);
        incoming->Add(FReplyHead.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 2;
    }
    FReplyHead.clear();
    FReplyHead.shrink_to_fit();
    return true;
}

void TjovWSConnectionClient::DoHandshake() {
    JOV_ASSERT(!Enabled.load());
    if (Transport() == trpRFC8441) {
        ReadHTTP2Handshake();
        return;
    }
    if (!CollectReplyHead()) return;
    FHandshake = MakeOwned<TjovWSHandShakeClient>(TCPConnection, HeadersResponse());
    if (TjovWSHandshake::GetWebSocketAccept(FKey) != FHandshake->Accept())
        throw TjovWSException(RSWSClientInvalidAcceptKey);
    CheckProtocol(FHandshake->Protocols);
    Protocol = FHandshake->Protocols;
    FReplyExtensions = FHandshake->Extensions;
    DecodeHandshakeExtensions();
    EnableConnection();
}

void TjovWSConnectionClient::CheckProtocol(const std::string& AProtocol) {
    if (Protocol.empty() && AProtocol.empty()) return;
    for (const std::string& item : SplitAt(Protocol, ','))
        if (!item.empty() && item == AProtocol) return;
    throw TjovWSException(Format(RSWSClientProtocolNotSupported, AProtocol));
}

void TjovWSConnectionClient::DecodeHandshakeExtensions() {
    // The server may only answer with what was offered, and each item it names must be taken up: a
    // compression the two sides disagree on would corrupt every message.
    int named = 0;
    if (!Trim(FReplyExtensions).empty())
        for (const std::string& item : SplitAt(FReplyExtensions, ',')) {
            const std::string name = Trim(item.substr(0, item.find(';')));
            bool offered = false;
            for (const std::string& o : FOfferedExtensions)
                if (SameText(o, name)) offered = true;
            if (!offered) throw TjovWSException(Format(RSWSClientExtensionNotOffered, Trim(item)));
            ++named;
        }
    Extensions()->DecodeExtensions(FReplyExtensions);
    TStringList active;
    Extensions()->GetList(active);
    if (active.Count() != named)
        throw TjovWSException(Format(RSWSClientExtensionNotOffered, FReplyExtensions));
}

void TjovWSConnectionClient::EnableConnection() {
    Enabled.store(true);
    if (OnEnabled) OnEnabled(this);
}

void TjovWSConnectionClient::FireBeforeDisconnect(int32_t ACode) {
    if (FBeforeDisconnect.exchange(true)) return;
    if (OnBeforeDisconnect) OnBeforeDisconnect(this, ACode);
}

void TjovWSConnectionClient::DoClose(int32_t aCode) {
    FireBeforeDisconnect(aCode);
    TjovWSConnection_Net::DoClose(aCode);
}

void TjovWSConnectionClient::DoDisconnect(const std::string& AMsg, int32_t ACode) {
    FireBeforeDisconnect(ACode);
    TjovWSConnection_Net::DoDisconnect(AMsg, ACode);
}

void TjovWSConnectionClient::ReadData(bool AMaskRequired) {
    if (!Enabled.load()) {
        DoHandshake();
        State = 0;
        if (!Enabled.load()) return;
    }
    if (FH2Read) {
        // The HTTP/2 layer is read even while closing: window updates, pings and the end of the stream.
        PumpHTTP2();
        if (Disconnected() || MustDisconnect.load()) {
            FH2Input.clear();
            FH2InputPos = 0;
        } else if (FH2Input.size() > FH2InputPos)
            ReadFrames(AMaskRequired);
        if (FH2PeerEnded) {
            // The server ended its half of the stream, as a server closes its TCP connection: ours ends
            // too, and the read ends as with a closed socket.
            EndHTTP2Stream();
            throw ENetConnClosedGracefully(RSConnectionClosedGracefully);
        }
        return;
    }
    // Every complete frame buffered is handled now; the read thread waits for the rest.
    while (HasTCPConnection() && !Disconnected() && !MustDisconnect.load()) {
        const int64_t before = TjovWSConnection_Net::GetInputSize();
        if (before <= 0) break;
        if (Transport() == trpTCP)
            ReadTCPMessage();
        else
            ReadFrames(AMaskRequired);
        if (TjovWSConnection_Net::GetInputSize() == before) break;
    }
    // Once closing, nothing more is read: input left in the buffer would keep the read thread from waiting
    // for the peer's end of the connection. (This is the reading thread, whichever thread connected.)
    if (Disconnected() || MustDisconnect.load())
        TjovWSConnection_Net::ConsumeInput(TjovWSConnection_Net::GetInputSize());
}

void TjovWSConnectionClient::EndHTTP2Stream() {
    if (!FH2Write || FH2Ended) return;
    FH2Ended = true;
    try {
        std::lock_guard<std::recursive_mutex> guard(FH2WriteLock);
        if (FH2Stream.load() != 0) FH2Write->QueueDataFrame(FH2Stream.load(), nullptr, 0, true);
        FH2Write->WriteGoAway(0, h2erNO_ERROR, "");
    } catch (const std::exception&) {
        // The server may have gone already.
    }
}

bool TjovWSConnectionClient::OnClientReadThread() const {
    auto* client = dynamic_cast<TjovNetTCPClient*>(TCPConnection);
    if (client == nullptr) return true;
    TjovTCPReadThread* thread = client->TCPReadIfAny();
    return thread == nullptr || TThread::CurrentThread() == thread;
}

void TjovWSConnectionClient::DiscardInput() {
    // The input buffer belongs to the TCP client's read thread; a close on another thread leaves it.
    if (OnClientReadThread()) TjovWSConnection_Net::DiscardInput();
}

void TjovWSConnectionClient::DisconnectPeer() {
    // Over HTTP/2 the stream and the session end in order before the socket goes.
    EndHTTP2Stream();
    if (OnClientReadThread()) {
        TjovWSConnection_Net::DisconnectPeer();
        return;
    }
    // Another thread: the TCP client stops its read thread before it drops the socket and the input.
    SetDisconnected(true);
    try {
        if (HasTCPConnection()) static_cast<TjovNetTCPClient*>(TCPConnection)->Disconnect(false);
    } catch (const ENetSilentException&) {
        if (RaiseDisconnectExceptions.load()) throw;
    }
}

// ---- transport primitives ----

int64_t TjovWSConnectionClient::GetInputSize() {
    if (!FH2Read) return TjovWSConnection_Net::GetInputSize();
    return static_cast<int64_t>(FH2Input.size() - FH2InputPos);
}

int64_t TjovWSConnectionClient::ReadBytes(TNetBytes& VBytes, int64_t ACount) {
    if (!FH2Read) return TjovWSConnection_Net::ReadBytes(VBytes, ACount);
    const size_t n =
        std::min<size_t>(static_cast<size_t>(std::max<int64_t>(ACount, 0)), FH2Input.size() - FH2InputPos);
    VBytes.assign(FH2Input.begin() + static_cast<std::ptrdiff_t>(FH2InputPos),
                  FH2Input.begin() + static_cast<std::ptrdiff_t>(FH2InputPos + n));
    ConsumeInput(static_cast<int64_t>(n));
    return static_cast<int64_t>(n);
}

const uint8_t* TjovWSConnectionClient::PeekInput(int64_t& VCount) {
    if (!FH2Read) return TjovWSConnection_Net::PeekInput(VCount);
    VCount = static_cast<int64_t>(FH2Input.size() - FH2InputPos);
    return FH2Input.data() + FH2InputPos;
}

void TjovWSConnectionClient::ConsumeInput(int64_t ACount) {
    if (!FH2Read) {
        TjovWSConnection_Net::ConsumeInput(ACount);
        return;
    }
    if (ACount <= 0) return;
    FH2InputPos = std::min(FH2Input.size(), FH2InputPos + static_cast<size_t>(ACount));
    if (FH2InputPos == FH2Input.size()) {
        FH2Input.clear();
        FH2InputPos = 0;
    }
}

namespace {

// Hands what a plain socket takes at once to it without waiting, with the client's lock held; the count
// sent. Anything the socket does not take now (full, or an error, which the usual write then reports as it
// always does) is left to the caller.
size_t SendAtOnce(TNetIOHandler* AIO, const uint8_t* AData, size_t ACount) {
    auto* socket = static_cast<TNetIOHandlerSocket*>(AIO);
    TNetSocketHandle* binding = socket->Binding();
    if (binding == nullptr || !binding->HandleAllocated() || AIO->ClosedGracefully() ||
        AIO->WriteBufferingActive())
        return 0;
    const int fd = static_cast<int>(binding->Handle());
    size_t done = 0;
    while (done < ACount) {
        const ssize_t n = ::send(fd, AData + done, ACount - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (done > 0) {
        // As the transport's own write reports it.
        TNetAntiFreezeBase::DoProcess(false);
        AIO->DoWork(wmWrite, static_cast<int64_t>(done));
    }
    return done;
}

} // namespace

void TjovWSConnectionClient::TransportWrite(const TNetBytes& ABytes) {
    auto* client = dynamic_cast<TjovNetTCPClient*>(TCPConnection);
    TNetIOHandler* io = HasTCPConnection() ? TCPConnection->IOHandler() : nullptr;
    if (client == nullptr || io == nullptr) {
        TjovWSConnection_Net::WriteBytes(ABytes);
        return;
    }
    // The read thread pulls bytes under the TCP client's lock (a TLS session must not read and write at
    // once), so each piece is written under it. The wait for room in the socket comes first, without the
    // lock: the read thread keeps draining what the server sends meanwhile, and a server that stops
    // reading until its own writes drain never stalls both sides.
    auto* socket = dynamic_cast<TNetIOHandlerSocket*>(io);
    // The plain socket (no TLS record, no intercept that must see every octet in order) is first offered
    // each piece without waiting: a socket with room, the usual case, then needs no wait for it.
    const bool plain = socket != nullptr && typeid(*io) == typeid(TNetIOHandlerStack) &&
                       io->Intercept() == nullptr && PendingOctets() == 0;
    constexpr size_t kPiece = 65536;
    size_t at = 0;
    do {
        if (plain) {
            const size_t left = ABytes.size() - at;
            const size_t n = left <= kPiece + kPiece / 2 ? left : kPiece;
            std::lock_guard<TjovNetTCPClient> guard(*client);
            if (TCPConnection->IOHandler() == io) at += SendAtOnce(io, ABytes.data() + at, n);
            if (at == ABytes.size()) return;
        }
        if (socket != nullptr)
            for (;;) {
                TNetSocketHandle* binding = socket->Binding();
                if (binding == nullptr || !binding->HandleAllocated()) break;
                pollfd wait{static_cast<int>(binding->Handle()), POLLOUT, 0};
                const int rc = ::poll(&wait, 1, 1000);
                if (rc != 0 && !(rc < 0 && errno == EINTR)) break;
            }
        // No short tail piece of its own: it would wait behind the one before it (Nagle, delayed ACKs).
        const size_t left = ABytes.size() - at;
        const size_t n = left <= kPiece + kPiece / 2 ? left : kPiece;
        std::lock_guard<TjovNetTCPClient> guard(*client);
        // The whole array is passed as it is (a conditional expression would copy it).
        if (n == ABytes.size())
            TjovWSConnection_Net::WriteBytes(ABytes);
        else
            TjovWSConnection_Net::WriteBytes(TNetBytes(ABytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                       ABytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
        at += n;
    } while (at < ABytes.size());
}

void TjovWSConnectionClient::WriteBytes(const TNetBytes& ABytes) {
    if (!FH2Read) {
        TransportWrite(ABytes);
        return;
    }
    if (!HasTCPConnection() || FH2Stream.load() == 0) throw TjovWSException(RSNotConnected);
    std::lock_guard<std::recursive_mutex> guard(FH2WriteLock);
    FH2Write->QueueDataFrame(FH2Stream.load(), ABytes.data(), ABytes.size(), false);
}

// ---- HTTP/2 ----

void TjovWSConnectionClient::HTTP2Write(const uint8_t* AData, size_t ACount) {
    std::lock_guard<std::recursive_mutex> guard(FH2WriteLock);
    TransportWrite(TNetBytes(AData, AData + ACount));
}

void TjovWSConnectionClient::SetUpHTTP2() {
    FH2Read = MakeOwned<TjovHTTP2_Frame>(h2frClientRead);
    FH2Write = MakeOwned<TjovHTTP2_Frame>(h2frClientWrite);
    auto write = [this](TjovHTTP2_Frame*, const uint8_t* AData, size_t ACount) { HTTP2Write(AData, ACount); };
    FH2Read->OnWriteBytes = write;
    FH2Write->OnWriteBytes = write;
    const int32_t headCap =
        FOptions->MaxHandshakeSize > 0 ? FOptions->MaxHandshakeSize : WSClientDefaultMaxHandshakeSize;
    FH2Read->MaxHeaderListSize = static_cast<size_t>(headCap);
    FH2Read->InitialReadWindowSize = kHTTP2ReadWindow;

    FH2Read->OnReadFrameSettings = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_Settings* ASettings) {
        if (ASettings->ACK) return;
        if (!FH2SettingsSeen && !ASettings->EnableConnectProtocol)
            throw TjovWSException(RSWSClientConnectNotEnabled);
        {
            std::lock_guard<std::recursive_mutex> guard(FH2WriteLock);
            FH2Write->ApplyPeerSettings(*ASettings);
            FH2Write->WriteSettingsAck();
        }
        if (!FH2SettingsSeen) {
            FH2SettingsSeen = true;
            WriteHTTP2Handshake();
        }
    };
    FH2Read->OnReadFrameHeaders = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_Headers* AFrame) {
        if (AFrame->StreamIdentifier != FH2Stream.load()) throw TjovWSException(RSWSClientInvalidFrameType);
        if (Enabled.load()) {
            // Trailers end the stream; the end of the stream ends the connection.
            if (AFrame->EndStream) FH2PeerEnded = true;
            return;
        }
        std::string status, protocol, extensions;
        for (const TjovHTTP2_TableEntry& h : AFrame->Headers) {
            if (h.Name == ":status")
                status = h.Value;
            else if (h.Name == "sec-websocket-protocol")
                protocol = h.Value;
            else if (h.Name == "sec-websocket-extensions")
                extensions = extensions.empty() ? h.Value : extensions + ", " + h.Value;
        }
        if (status != "200") throw TjovWSException(RSWSClientStatusNot200);
        if (AFrame->EndStream) throw TjovWSException(RSWSClientStreamEnded);
        CheckProtocol(protocol);
        Protocol = protocol;
        FReplyExtensions = extensions;
        DecodeHandshakeExtensions();
        EnableConnection();
    };
    FH2Read->OnReadFrameData = [this](TjovHTTP2_Frame* ASender, TjovHTTP2_Frame_Data* AFrame) {
        if (AFrame->StreamIdentifier != FH2Stream.load() || !Enabled.load())
            throw TjovWSException(RSWSClientInvalidFrameType);
        FH2Input.insert(FH2Input.end(), AFrame->View, AFrame->View + AFrame->ViewLength);
        // The frame reader takes the octets from here; the stream's own copy would only grow.
        if (TjovHTTP2_StreamResponse* stream = ASender->GetStreamResponse(AFrame->StreamIdentifier))
            stream->Data.clear();
        if (AFrame->EndStream) FH2PeerEnded = true;
    };
    FH2Read->OnReadFramePing = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_Ping* APing) {
        if (APing->ACK) return;
        std::lock_guard<std::recursive_mutex> guard(FH2WriteLock);
        FH2Write->WritePing(APing->Payload, true);
    };
    FH2Read->OnReadFrameWindowUpdate = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_WindowUpdate* AUpdate) {
        std::lock_guard<std::recursive_mutex> guard(FH2WriteLock);
        FH2Write->SetWriteDataFramesWindowSize(AUpdate->StreamIdentifier, AUpdate->WindowSizeIncrement);
    };
    FH2Read->OnReadFrameRSTStream = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_RSTStream* AFrame) {
        if (AFrame->StreamIdentifier != FH2Stream.load()) return;
        // After the closing handshake a reset only ends what is over already.
        if (Disconnected()) {
            FH2PeerEnded = true;
            return;
        }
        throw TjovWSException(Format(RSWSClientStreamReset, static_cast<int>(AFrame->ErrorCode)));
    };
    FH2Read->OnReadFrameGoAway = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_GoAway* AFrame) {
        // A graceful GOAWAY that covers our stream lets it run to its end.
        if (AFrame->ErrorCode == h2erNO_ERROR && FH2Stream.load() != 0 &&
            AFrame->LastStreamid >= FH2Stream.load())
            return;
        throw TjovWSException(Format(RSWSClientGoAway, static_cast<int>(AFrame->ErrorCode)));
    };
    FH2Read->OnReadFramePushPromise = [](TjovHTTP2_Frame*, TjovHTTP2_Frame_PushPromise*) {
        // Push is turned off in our SETTINGS.
        throw TjovWSException(RSWSClientInvalidFrameType);
    };

    // The client speaks first (RFC 9113 section 3.4): the preface and our SETTINGS, then a larger
    // connection window.
    TjovHTTP2_Frame_Settings* ours = FH2Write->Frame_Settings();
    ours->EnablePush = false;
    ours->InitialWindowSize = kHTTP2ReadWindow;
    ours->MaxHeaderListSize = static_cast<uint32_t>(headCap);
    std::lock_guard<std::recursive_mutex> guard(FH2WriteLock);
    HTTP2Write(reinterpret_cast<const uint8_t*>(kHTTP2Preface), std::strlen(kHTTP2Preface));
    FH2Write->WriteSettings();
    FH2Write->WriteWindowUpdate(0, kHTTP2ReadWindow - 65535);
    FH2Read->ReadWindowSize += kHTTP2ReadWindow - 65535;
}

void TjovWSConnectionClient::WriteHTTP2Handshake() {
    const std::string path = FOptions->Parameters();
    CheckHeaderValue(path, "Parameters");
    TNetHeaderList* list = HeadersRequest();
    list->Clear();
    list->Add(":method = CONNECT");
    list->Add(":protocol = websocket");
    list->Add(":scheme = https");
    list->Add(":path = " + path);
    list->Add(":authority = " + HostHeader());
    list->Add("origin = " + CheckHeaderValue(FOptions->Origin.empty() ? Host : FOptions->Origin, "Origin"));
    if (!Protocol.empty()) list->Add("sec-websocket-protocol = " + CheckHeaderValue(Protocol, "Protocol"));
    for (const std::string& value : AuthorizationValues())
        list->Add("authorization = " + value);
    // The offer lines come as "Sec-WebSocket-Extensions: offer".
    TStringList offers;
    Extensions()->WriteHeader(offers);
    NoteOfferedExtensions(offers, 0);
    for (int i = 0; i < offers.Count(); ++i) {
        const std::string line = offers.Strings(i);
        const size_t colon = line.find(':');
        list->Add("sec-websocket-extensions = " +
                  Trim(colon == std::string::npos ? line : line.substr(colon + 1)));
    }
    list->Add("sec-websocket-version = 13");
    TStringList* headers = list;
    if (OnHandshake) OnHandshake(this, headers);

    TjovHTTP2_HeaderList entries;
    if (headers != nullptr)
        for (int i = 0; i < headers->Count(); ++i) {
            const std::string line = headers->Strings(i);
            const size_t at = line.find(" = ");
            TjovHTTP2_TableEntry entry;
            entry.Name = LowerASCII(line.substr(0, at));
            entry.Value = at == std::string::npos ? std::string() : line.substr(at + 3);
            // Credentials are never put into the peer's compression table.
            entry.Sensitive = entry.Name == "authorization";
            entries.push_back(std::move(entry));
        }
    std::lock_guard<std::recursive_mutex> guard(FH2WriteLock);
    const uint32_t stream = FH2Write->StreamIdentifierCounter()->GetNewIdentifier();
    // The reader must know the stream before the server's first frame on it.
    FH2Read->AddStreamRequest(stream, nullptr);
    FH2Stream.store(stream);
    FH2Write->WriteHeaders(stream, entries, false);
}

void TjovWSConnectionClient::ReadHTTP2Handshake() {
    if (!FH2Read) throw TjovWSException(RSWSClientInvalidFrameType);
    PumpHTTP2();
}

void TjovWSConnectionClient::PumpHTTP2() {
    int64_t count = 0;
    const uint8_t* data = TjovWSConnection_Net::PeekInput(count);
    if (data == nullptr || count <= 0) return;
    try {
        // Nothing touches the input buffer while the reader runs (its answers only write).
        FH2Read->ReadBytes(data, static_cast<size_t>(count));
    } catch (const TjovHTTP2Exception& e) {
        TjovWSConnection_Net::ConsumeInput(count);
        try {
            std::lock_guard<std::recursive_mutex> guard(FH2WriteLock);
            FH2Write->WriteGoAway(FH2Read->LastStreamIdentifierRecv, e.ErrorCode, "");
        } catch (const std::exception&) {
            // The connection ends anyway.
        }
        throw TjovWSException(e.Message());
    } catch (...) {
        TjovWSConnection_Net::ConsumeInput(count);
        throw;
    }
    TjovWSConnection_Net::ConsumeInput(count);
}

} // namespace jov
