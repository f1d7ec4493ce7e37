/*
 * Speaks the client side of SOCKS 4, 4A and 5, with Version picking the path. Connecting sends a
 * request over the transport's connection to the proxy and reads the reply. Binding opens that
 * connection itself, takes a first reply and leaves the second to Listen, which must follow on the
 * same handler. UDP keeps a separate control connection open while the datagrams, each behind a
 * SOCKS 5 header, travel on the caller's handle. Replies are read to their exact length, because
 * whatever follows them on the stream already belongs to the tunnel.
 */
#include "jovNetSocks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace jov {

namespace {

constexpr uint8_t Socks4Connect = 1;
constexpr uint8_t Socks4Bind = 2;
constexpr uint8_t Socks5Connect = 1;
constexpr uint8_t Socks5Bind = 2;
constexpr uint8_t Socks5UDPAssociate = 3;

// The type decides how many address bytes follow: 4 for IPv4, 16 for IPv6, and for a name one
// length byte plus that many characters.
constexpr uint8_t AtypIPv4 = 1;
constexpr uint8_t AtypName = 3;
constexpr uint8_t AtypIPv6 = 4;

// The largest datagram the association relays, header included.
constexpr size_t MaxUDPDatagram = 65535;

// False only means that the text is no complete dotted IPv4 literal; callers then try it as
// something else, such as a host name.
bool ParseIPv4(const std::string& AText, uint8_t (&VBytes)[4]) {
    return inet_pton(AF_INET, AText.c_str(), VBytes) == 1;
}

bool ParseIPv6(const std::string& AText, uint8_t (&VBytes)[16]) {
    return inet_pton(AF_INET6, AText.c_str(), VBytes) == 1;
}

std::string IPv4Text(const uint8_t* ABytes) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, ABytes, text, sizeof text);
    return text;
}

std::string IPv6Text(const uint8_t* ABytes) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, ABytes, text, sizeof text);
    return text;
}

// High byte first, as the protocol wants it: port 1080 is 0x0438 and goes out as 4, 56.
void AppendPort(TNetBytes& ABytes, uint16_t APort) {
    ABytes.push_back(static_cast<uint8_t>(APort >> 8));
    ABytes.push_back(static_cast<uint8_t>(APort & 0xFF));
}

// A length-prefixed SOCKS 5 field: longer than 255 bytes it cannot be sent, and cutting it would send
// another name or credential than the one asked for.
void AppendShortField(TNetBytes& ABytes, const TNetBytes& AField, const char* AWhat) {
    // The length has to fit the one byte pushed below; 256 would wrap to 0 and the server would
    // read the field's text as the next part of the request.
    if (AField.size() > 255) throw ENetSocksError(Format(RSSocksFieldTooLong, AWhat));
    ABytes.push_back(static_cast<uint8_t>(AField.size()));
    ABytes.insert(ABytes.end(), AField.begin(), AField.end());
}

// A 0-terminated SOCKS 4 field: an inner 0 byte would end it early.
void AppendZeroField(TNetBytes& ABytes, const TNetBytes& AField, const char* AWhat) {
    if (std::find(AField.begin(), AField.end(), 0) != AField.end())
        throw ENetSocksError(Format(RSSocksFieldHasNul, AWhat));
    ABytes.insert(ABytes.end(), AField.begin(), AField.end());
    ABytes.push_back(0);
}

// DST.ATYP and DST.ADDR of a SOCKS 5 request or datagram.
void AppendSocks5Address(TNetBytes& ABytes, const std::string& AHost) {
    uint8_t v4[4];
    uint8_t v6[16];
    // Literals are tried first and sent in binary. Any other text goes out as a name for the proxy
    // to resolve, without a lookup here: "host" becomes 3, 4 and its four letters.
    if (ParseIPv4(AHost, v4)) {
        ABytes.push_back(AtypIPv4);
        ABytes.insert(ABytes.end(), v4, v4 + 4);
    } else if (ParseIPv6(AHost, v6)) {
        ABytes.push_back(AtypIPv6);
        ABytes.insert(ABytes.end(), v6, v6 + 16);
    } else {
        ABytes.push_back(AtypName);
        AppendShortField(ABytes, TextToBytes(AHost), "host name");
    }
}

// Reads exactly ACount bytes of a reply; a failed read is the server's silence, with the read error
// kept as the inner exception.
void ReadReply(TNetIOHandler* AIOHandler, TNetBytes& VBuffer, int ACount) {
    VBuffer.clear();
    try {
        AIOHandler->ReadBytes(VBuffer, ACount, false);
    } catch (const std::exception&) {
        // Any standard exception from the read becomes this one type, so callers need not tell
        // read errors apart. The original has to be captured here, while its handler is still
        // running.
        ENetSocksServerRespondError e(RSSocksServerRespondError);
        e.SetInnerException(std::current_exception());
        throw e;
    }
}

// Each reply names the version of its step: a server that answers in another one has not understood
// what was sent, so nothing after it can be trusted (RFC 1928 section 3 and 6, RFC 1929 section 2).
void CheckReplyVersion(uint8_t AVersion, uint8_t AExpected) {
    if (AVersion != AExpected)
        throw ENetSocksServerRespondError(Format(RSSocksReplyVersion, AVersion, AExpected));
}

[[noreturn]] void RaiseSocks4Error(uint8_t ACode) {
    switch (ACode) {
    case 91:
        throw ENetSocksRequestFailed(RSSocksRequestFailed);
    case 92:
        throw ENetSocksRequestServerFailed(RSSocksRequestServerFailed);
    case 93:
        throw ENetSocksRequestIdentFailed(RSSocksRequestIdentFailed);
    default:
        throw ENetSocksUnknownError(RSSocksUnknownError);
    }
}

// 90 is the SOCKS 4 code for a granted request, whereas SOCKS 5 uses 0; the two checks cannot
// stand in for each other.
void CheckSocks4Code(uint8_t ACode) {
    if (ACode != 90) RaiseSocks4Error(ACode);
}

// Returns only for 0. Codes 1 to 8 each have their own exception type, and anything above ends as
// an unknown error.
void CheckSocks5Code(uint8_t ACode) {
    switch (ACode) {
    case 0:
        return;
    case 1:
        throw ENetSocksServerGeneralError(RSSocksServerGeneralError);
    case 2:
        throw ENetSocksServerPermissionError(RSSocksServerPermissionError);
    case 3:
        throw ENetSocksServerNetUnreachableError(RSSocksServerNetUnreachableError);
    case 4:
        throw ENetSocksServerHostUnreachableError(RSSocksServerHostUnreachableError);
    case 5:
        throw ENetSocksServerConnectionRefusedError(RSSocksServerConnectionRefusedError);
    case 6:
        throw ENetSocksServerTTLExpiredError(RSSocksServerTTLExpiredError);
    case 7:
        throw ENetSocksServerCommandError(RSSocksServerCommandError);
    case 8:
        throw ENetSocksServerAddressError(RSSocksServerAddressError);
    default:
        throw ENetSocksUnknownError(RSSocksUnknownError);
    }
}

// The address of a SOCKS 5 reply after its first four bytes; everything up to the port is consumed.
struct TSocks5Address {
    std::string Host;
    uint16_t Port = 0;
    // Kept so that SetPeerFromReply can tell an address it can use directly from a name it must
    // resolve first.
    uint8_t Atyp = 0;
};

// The four bytes read first are version, reply code, a reserved byte and the address type. The
// code is checked before the address is read, so a refusal throws with the rest of the reply still
// unread.
TSocks5Address ReadSocks5Reply(TNetIOHandler* AIOHandler) {
    TNetBytes head;
    ReadReply(AIOHandler, head, 4);
    CheckReplyVersion(head[0], 5);
    CheckSocks5Code(head[1]);
    TSocks5Address result;
    result.Atyp = head[3];
    TNetBytes body;
    switch (result.Atyp) {
    case AtypIPv4:
        ReadReply(AIOHandler, body, 4 + 2);
        result.Host = IPv4Text(body.data());
        break;
    case AtypIPv6:
        ReadReply(AIOHandler, body, 16 + 2);
        result.Host = IPv6Text(body.data());
        break;
    case AtypName: {
        TNetBytes len;
        ReadReply(AIOHandler, len, 1);
        // The length byte does not count the port: a name of 11 characters needs 13 more bytes,
        // the last two being the port.
        ReadReply(AIOHandler, body, len[0] + 2);
        result.Host = BytesToText(body, 0, len[0]);
        break;
    }
    default:
        // Its length is unknown, so nothing after it can be read as the tunnel's data.
        throw ENetSocksServerAddressError(RSSocksServerAddressError);
    }
    // Every address form ends with the port, so counting from the end works for all three. The
    // body holds at least these two bytes, even for an empty name.
    result.Port = static_cast<uint16_t>((body[body.size() - 2] << 8) | body[body.size() - 1]);
    return result;
}

// Precondition for the steps that need a socket binding or a direct open: the handler must be a
// socket transport.
TNetIOHandlerSocket* SocketHandlerOf(TNetIOHandler* AIOHandler) {
    auto* socket = dynamic_cast<TNetIOHandlerSocket*>(AIOHandler);
    JOV_ASSERT(socket != nullptr);
    return socket;
}

// The peer address of a SOCKS 5 reply; a name is resolved in the transport's IP version.
void SetPeerFromReply(TNetIOHandler* AIOHandler, const TSocks5Address& AReply) {
    TNetIOHandlerSocket* socket = SocketHandlerOf(AIOHandler);
    TNetSocketHandle* binding = socket->Binding();
    JOV_ASSERT(binding != nullptr);
    switch (AReply.Atyp) {
    case AtypIPv4:
        binding->SetPeer(AReply.Host, AReply.Port, Net_IPv4);
        break;
    case AtypIPv6:
        binding->SetPeer(AReply.Host, AReply.Port, Net_IPv6);
        break;
    // Only a name gets here, since ReadSocks5Reply throws on other address types.
    default:
        binding->SetPeer(GSocketStack->ResolveHost(AReply.Host, socket->IPVersion), AReply.Port,
                         socket->IPVersion);
        break;
    }
}

} // namespace

void TNetSocksInfo::InitializeComponent() {
    TNetCustomTransparentProxy::InitializeComponent();
    Port = NetSocksDefaultPort;
    Authentication = saNoAuthentication;
    // A new object is disabled until a version is chosen, because GetEnabled looks at nothing
    // else.
    Version = svNoSocks;
    // Created without an owner, so the destructor has to free it.
    FUDPSocksAssociation = New<TNetIOHandlerStack>(nullptr);
}

TNetSocksInfo::~TNetSocksInfo() {
    TNetIOHandlerStack* association = FUDPSocksAssociation;
    // Cleared before the free, so code that looks at the member during teardown finds nullptr
    // instead of a dying object.
    FUDPSocksAssociation = nullptr;
    Free(association);
}

bool TNetSocksInfo::GetEnabled() const {
    return Version == svSocks4 || Version == svSocks4A || Version == svSocks5;
}

void TNetSocksInfo::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TNetSocksInfo*>(Source)) {
        Authentication = src->Authentication;
        Version = src->Version;
    }
    // Runs for every source: a proxy of another class still hands over the common fields, while
    // the SOCKS settings here stay as they were.
    TNetCustomTransparentProxy::Assign(Source);
}

TNetCustomTransparentProxy* TNetSocksInfo::NewOfSameClass(TComponent* AOwner) const {
    return New<TNetSocksInfo>(AOwner);
}

// Builds version, command, port, address and user id, with the host name last for 4A. The port
// comes before the address, the reverse of SOCKS 5: a connect to port 80 starts 4, 1, 0, 80.
void TNetSocksInfo::MakeSocks4Request(TNetIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                                      uint8_t ARequest) {
    TNetBytes request{4, ARequest};
    AppendPort(request, APort);
    const INetTextEncodingPtr& encoding = AIOHandler->DefStringEncoding();
    if (Version == svSocks4A) {
        // 0.0.0.x with x > 0: the server resolves the name that follows the user id.
        request.insert(request.end(), {0, 0, 0, 1});
    } else {
        uint8_t v4[4];
        std::string address = AHost;
        if (!ParseIPv4(address, v4)) {
            // Plain SOCKS 4 has room only for an IPv4 address, so a name is resolved on this side.
            // The result is parsed again, and anything other than IPv4 ends in an address error
            // before a byte is sent.
            address = GSocketStack->ResolveHost(AHost, Net_IPv4);
            if (!ParseIPv4(address, v4)) throw ENetSocksServerAddressError(RSSocksServerAddressError);
        }
        request.insert(request.end(), v4, v4 + 4);
    }
    AppendZeroField(request, TextToBytes(Username, encoding), "user id");
    if (Version == svSocks4A) AppendZeroField(request, TextToBytes(AHost, encoding), "host name");
    // One write, so the server never sees a request in pieces.
    AIOHandler->Write(request);
}

void TNetSocksInfo::MakeSocks4Connection(TNetIOHandler* AIOHandler, const std::string& AHost,
                                         uint16_t APort) {
    MakeSocks4Request(AIOHandler, AHost, APort, Socks4Connect);
    TNetBytes reply;
    // All 8 bytes are taken although only the code is used; the other six would otherwise be read
    // as the target's first data.
    ReadReply(AIOHandler, reply, 8);
    CheckSocks4Code(reply[1]);
}

void TNetSocksInfo::MakeSocks4Bind(TNetIOHandler* AIOHandler, const std::string& AHost, uint16_t APort) {
    MakeSocks4Request(AIOHandler, AHost, APort, Socks4Bind);
    TNetBytes reply;
    // The code is checked after two bytes, so a refusal is reported without waiting for the rest.
    // The second read then starts at the port: bytes 0 and 1 are the port, 2 to 5 the address.
    ReadReply(AIOHandler, reply, 2);
    CheckSocks4Code(reply[1]);
    ReadReply(AIOHandler, reply, 6);
    const uint16_t port = static_cast<uint16_t>((reply[0] << 8) | reply[1]);
    TNetSocketHandle* binding = SocketHandlerOf(AIOHandler)->Binding();
    JOV_ASSERT(binding != nullptr);
    // Records where the proxy listens for the incoming connection; the peer itself is known only
    // after Listen.
    binding->SetBinding(IPv4Text(reply.data() + 2), port, Net_IPv4);
}

// Offers exactly one method, chosen by Authentication, and runs before each SOCKS 5 request. The
// user name step follows only when that method was offered and the server picked it.
void TNetSocksInfo::AuthenticateSocks5Connection(TNetIOHandler* AIOHandler) {
    const uint8_t method = Authentication == saUsernamePassword ? 2 : 0;
    // The credentials are checked before anything goes out.
    TNetBytes credentials;
    if (method == 2) {
        // This 1 is the version of the user name and password step, not of SOCKS, and its answer
        // is checked against 1 too. User "ab" with password "xyz" gives 1, 2, a, b, 3, x, y, z.
        credentials.push_back(1);
        AppendShortField(credentials, TextToBytes(Username), "user name");
        AppendShortField(credentials, TextToBytes(Password), "password");
    }
    AIOHandler->WriteDirect(TNetBytes{5, 1, method});
    TNetBytes reply;
    ReadReply(AIOHandler, reply, 2);
    CheckReplyVersion(reply[0], 5);
    // Only the offered method is acceptable: a server choosing no authentication when credentials
    // were offered is turned down as well, as is 0xFF, its answer for no acceptable method.
    if (reply[1] != method || reply[1] == 0xFF) throw ENetSocksAuthMethodError(RSSocksAuthMethodError);
    if (method == 2) {
        AIOHandler->WriteDirect(credentials);
        ReadReply(AIOHandler, reply, 2);
        CheckReplyVersion(reply[0], 1);
        if (reply[1] != 0) throw ENetSocksAuthError(RSSocksAuthError);
    }
}

TNetBytes TNetSocksInfo::MakeSocks5Request(const std::string& AHost, uint16_t APort, uint8_t ARequest) {
    TNetBytes request{5, ARequest, 0};
    AppendSocks5Address(request, AHost);
    AppendPort(request, APort);
    return request;
}

void TNetSocksInfo::MakeSocks5Connection(TNetIOHandler* AIOHandler, const TNetBytes& ARequest) {
    AuthenticateSocks5Connection(AIOHandler);
    AIOHandler->WriteDirect(ARequest);
    // The address in the reply is not needed for a connect, but the call must stay: it throws on a
    // refusal and takes the reply off the stream.
    ReadSocks5Reply(AIOHandler);
}

void TNetSocksInfo::MakeSocks5Bind(TNetIOHandler* AIOHandler, const TNetBytes& ARequest) {
    AuthenticateSocks5Connection(AIOHandler);
    AIOHandler->WriteDirect(ARequest);
    // Until Listen replaces it, the binding's peer is the address from this first reply.
    SetPeerFromReply(AIOHandler, ReadSocks5Reply(AIOHandler));
}

void TNetSocksInfo::NegotiateConnect(TNetIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                                     TNetIPVersion) {
    switch (Version) {
    case svSocks4:
    case svSocks4A:
        MakeSocks4Connection(AIOHandler, AHost, APort);
        break;
    case svSocks5:
        // The request is built before the call begins, so a host name that is too long throws
        // before the greeting is sent.
        MakeSocks5Connection(AIOHandler, MakeSocks5Request(AHost, APort, Socks5Connect));
        break;
    // Without a SOCKS version nothing is sent and the handler is left as it is.
    default:
        break;
    }
}

void TNetSocksInfo::ConnectToProxy(TNetIOHandler* AIOHandler, TNetIPVersion AIPVersion) {
    // Straight to the proxy: the transport keeps this proxy set (an implicit one would be freed if it
    // were taken off for the connect, and with it the object running this call).
    TNetIOHandlerSocket* socket = SocketHandlerOf(AIOHandler);
    socket->OpenDirect(Host, Port, AIPVersion);
    // The transport's proxy is this one afterwards (nothing changes when it already was).
    socket->SetTransparentProxy(this);
}

void TNetSocksInfo::Bind(TNetIOHandler* AIOHandler, const std::string& AHost, uint16_t APort, TNetIPVersion) {
    switch (Version) {
    case svSocks4:
    case svSocks4A:
        // Bind opens the connection itself, in the proxy's own IP version; the version passed by
        // the caller is not used.
        ConnectToProxy(AIOHandler, IPVersion);
        MakeSocks4Bind(AIOHandler, AHost, APort);
        break;
    case svSocks5: {
        // Built ahead of the connect, so an overlong host name fails without opening a connection.
        const TNetBytes request = MakeSocks5Request(AHost, APort, Socks5Bind);
        ConnectToProxy(AIOHandler, IPVersion);
        MakeSocks5Bind(AIOHandler, request);
        break;
    }
    default:
        break;
    }
}

// Waits for the second reply to a Bind, sent once somebody has connected to the proxy. False means
// that nothing came in time or that no SOCKS version is set; a refusal by the proxy throws.
bool TNetSocksInfo::Listen(TNetIOHandler* AIOHandler, int ATimeOut) {
    if (!GetEnabled()) return false;
    // The second reply may already sit in the input buffer, read together with the first.
    if (AIOHandler->InputBufferIsEmpty() && !AIOHandler->Readable(ATimeOut)) return false;
    if (Version == svSocks5) {
        SetPeerFromReply(AIOHandler, ReadSocks5Reply(AIOHandler));
        return true;
    }
    TNetBytes reply;
    ReadReply(AIOHandler, reply, 8);
    CheckSocks4Code(reply[1]);
    // The reply is read in one piece here, so the port sits at bytes 2 and 3 and the address at 4
    // to 7, two further on than in MakeSocks4Bind.
    const uint16_t port = static_cast<uint16_t>((reply[2] << 8) | reply[3]);
    TNetSocketHandle* binding = SocketHandlerOf(AIOHandler)->Binding();
    JOV_ASSERT(binding != nullptr);
    binding->SetPeer(IPv4Text(reply.data() + 4), port, Net_IPv4);
    return true;
}

// Each UDP method calls this first, before it touches the handle or the association; SOCKS 4 has
// no command for UDP.
void TNetSocksInfo::CheckUDPVersion() const {
    if (Version != svSocks5) throw ENetSocksUDPNotSupportedBySOCKSVersion(RSSocksUDPNotSupported);
}

// Opens the control connection, asks for a relay and points AHandle at it. The association has to
// stay open as long as datagrams are exchanged, since the proxy ends the relay when it closes.
void TNetSocksInfo::OpenUDP(TNetSocketHandle* AHandle, const std::string&, uint16_t, TNetIPVersion) {
    CheckUDPVersion();
    TNetIOHandlerStack* association = FUDPSocksAssociation;
    try {
        association->SetHost(Host);
        association->SetPort(Port);
        association->IPVersion = IPVersion;
        association->Open();
        AuthenticateSocks5Connection(association);
        // The zero address and port 0 tell the proxy that the sending address is not known yet;
        // the datagram socket may not even exist at this point.
        association->WriteDirect(
            MakeSocks5Request(IPVersion == Net_IPv6 ? "::0" : "0.0.0.0", 0, Socks5UDPAssociate));
        const TSocks5Address reply = ReadSocks5Reply(association);
        if (!AHandle->HandleAllocated()) {
            AHandle->SetIPVersion(IPVersion);
            AHandle->AllocateSocket(Net_SOCK_DGRAM);
        }
        // The relay is the proxy's own address (the reply's is often 0.0.0.0) at the reply's port.
        AHandle->SetPeer(association->Binding()->PeerIP, reply.Port, IPVersion);
        // SendToUDP gives Send no destination, so the handle has to be tied to the relay here.
        AHandle->Connect();
    } catch (...) {
        // An error while closing is swallowed so that the rethrow below still delivers the one
        // that made the setup fail.
        try {
            association->Close();
        } catch (...) {
        }
        throw;
    }
}

void TNetSocksInfo::CloseUDP(TNetSocketHandle*) {
    CheckUDPVersion();
    // Ends the association only; the caller's datagram handle is left for the caller to close.
    FUDPSocksAssociation->Close();
}

TNetBytes TNetSocksInfo::MakeUDPHeader(const std::string& AHost, uint16_t APort) {
    // Two reserved bytes and fragment number 0, which marks a complete datagram. With an IPv4
    // target the whole header is 3 + 1 + 4 + 2 = 10 bytes.
    TNetBytes header{0, 0, 0};
    AppendSocks5Address(header, AHost);
    AppendPort(header, APort);
    return header;
}

bool TNetSocksInfo::ParseUDPDatagram(const TNetBytes& ADatagram, int ALength, int& VPayloadOffset,
                                     std::string& VHost, uint16_t& VPort, TNetIPVersion& VIPVersion) {
    // A negative receive count becomes 0 before the cast, which would otherwise make it huge, and
    // a count beyond the buffer is cut to its size.
    const size_t length = std::min(static_cast<size_t>(std::max(ALength, 0)), ADatagram.size());
    if (length < 4) return false;
    // A fragment cannot be put together here; its piece alone is no datagram of the sender's.
    if (ADatagram[2] != 0) return false;
    // The address starts after two reserved bytes, the fragment number and the type. Each case
    // checks the length for its address and port before writing a result, so on false the outputs
    // are unchanged.
    size_t pos = 4;
    switch (ADatagram[3]) {
    case AtypIPv4:
        if (length < pos + 4 + 2) return false;
        VHost = IPv4Text(ADatagram.data() + pos);
        VIPVersion = Net_IPv4;
        pos += 4;
        break;
    case AtypIPv6:
        if (length < pos + 16 + 2) return false;
        VHost = IPv6Text(ADatagram.data() + pos);
        VIPVersion = Net_IPv6;
        pos += 16;
        break;
    case AtypName: {
        if (length < pos + 1) return false;
        const size_t n = ADatagram[pos];
        // For a name of 11 characters this asks for 4 + 1 + 11 + 2 = 18 bytes; the port is then at
        // 16 and 17 and the payload starts at 18. An empty payload is valid.
        if (length < pos + 1 + n + 2) return false;
        VHost = BytesToText(ADatagram, static_cast<int>(pos + 1), static_cast<int>(n));
        // A name does not tell its IP version, so IPv4 is reported.
        VIPVersion = Net_IPv4;
        pos += 1 + n;
        break;
    }
    default:
        return false;
    }
    VPort = static_cast<uint16_t>((ADatagram[pos] << 8) | ADatagram[pos + 1]);
    VPayloadOffset = static_cast<int>(pos + 2);
    return true;
}

void TNetSocksInfo::SendToUDP(TNetSocketHandle* AHandle, const std::string& AHost, uint16_t APort,
                              TNetIPVersion, const TNetBytes& ABuffer) {
    CheckUDPVersion();
    TNetBytes datagram = MakeUDPHeader(AHost, APort);
    // Header and payload have to leave in a single Send, because each datagram must carry its own
    // header.
    datagram.insert(datagram.end(), ABuffer.begin(), ABuffer.end());
    AHandle->Send(datagram);
}

int TNetSocksInfo::RecvFromUDP(TNetSocketHandle* AHandle, TNetBytes& ABuffer, std::string& VPeerIP,
                               uint16_t& VPeerPort, TNetIPVersion& VIPVersion, int AMSec) {
    CheckUDPVersion();
    VPeerIP.clear();
    VPeerPort = 0;
    VIPVersion = Net_IPv4;
    // On a timeout ABuffer keeps its old content and the peer stays empty. An empty datagram also
    // returns 0 but fills in the sender, which tells the two apart.
    if (!AHandle->Readable(AMSec)) return 0;
    // Sized for the largest datagram, since a datagram socket drops what does not fit the buffer.
    TNetBytes datagram(MaxUDPDatagram);
    const int received = AHandle->Receive(datagram);
    // Parsed into locals first, so a malformed datagram throws with the caller's peer values still
    // cleared.
    int offset = 0;
    std::string host;
    uint16_t port = 0;
    TNetIPVersion version = Net_IPv4;
    if (!ParseUDPDatagram(datagram, received, offset, host, port, version))
        throw ENetSocksError(RSSocksInvalidDatagram);
    // Only the payload is handed on: of 300 bytes received with an IPv4 header, the first 10 are
    // skipped and 290 are copied and returned as the length.
    ABuffer.assign(datagram.begin() + offset, datagram.begin() + received);
    VPeerIP = host;
    VPeerPort = port;
    VIPVersion = version;
    return received - offset;
}

} // namespace jov
