// SOCKS 4, 4A and 5 as a transparent proxy: CONNECT, BIND with Listen, and (SOCKS 5) UDP association.
//
// What goes out is checked before it is sent: a SOCKS 5 host name, user name or password longer than
// 255 bytes, and a SOCKS 4 user id or host name holding a 0 byte, are errors instead of being cut. Every
// reply is read whole (an address form we do not know is an error), and relayed datagrams are parsed
// within their bounds.
#pragma once

#include <cstdint>
#include <string>

#include "jovNetCustomTransparentProxy.h"
#include "jovNetIOHandlerStack.h"

namespace jov {

JOV_DECLARE_NET_EXCEPTION(ENetSocksUDPNotSupportedBySOCKSVersion, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetSocksError, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetSocksRequestFailed, ENetSocksError);
JOV_DECLARE_NET_EXCEPTION(ENetSocksRequestServerFailed, ENetSocksError);
JOV_DECLARE_NET_EXCEPTION(ENetSocksRequestIdentFailed, ENetSocksError);
JOV_DECLARE_NET_EXCEPTION(ENetSocksUnknownError, ENetSocksError);
JOV_DECLARE_NET_EXCEPTION(ENetSocksServerRespondError, ENetSocksError);
JOV_DECLARE_NET_EXCEPTION(ENetSocksAuthMethodError, ENetSocksError);
JOV_DECLARE_NET_EXCEPTION(ENetSocksAuthError, ENetSocksError);
JOV_DECLARE_NET_EXCEPTION(ENetSocksServerGeneralError, ENetSocksError);
JOV_DECLARE_NET_EXCEPTION(ENetSocksServerPermissionError, ENetSocksError);
JOV_DECLARE_NET_EXCEPTION(ENetSocksServerNetUnreachableError, ENetSocksError);
JOV_DECLARE_NET_EXCEPTION(ENetSocksServerHostUnreachableError, ENetSocksError);
JOV_DECLARE_NET_EXCEPTION(ENetSocksServerConnectionRefusedError, ENetSocksError);
JOV_DECLARE_NET_EXCEPTION(ENetSocksServerTTLExpiredError, ENetSocksError);
JOV_DECLARE_NET_EXCEPTION(ENetSocksServerCommandError, ENetSocksError);
JOV_DECLARE_NET_EXCEPTION(ENetSocksServerAddressError, ENetSocksError);

inline constexpr const char* RSSocksUDPNotSupported = "UDP is not support in this SOCKS version.";
inline constexpr const char* RSSocksRequestFailed = "Request rejected or failed.";
inline constexpr const char* RSSocksRequestServerFailed =
    "Request rejected because SOCKS server cannot connect.";
inline constexpr const char* RSSocksRequestIdentFailed =
    "Request rejected because the client program and identd report different user-ids.";
inline constexpr const char* RSSocksUnknownError = "Unknown socks error.";
inline constexpr const char* RSSocksServerRespondError = "Socks server did not respond.";
inline constexpr const char* RSSocksAuthMethodError = "Invalid socks authentication method.";
inline constexpr const char* RSSocksAuthError = "Authentication error to socks server.";
inline constexpr const char* RSSocksServerGeneralError = "General SOCKS server failure.";
inline constexpr const char* RSSocksServerPermissionError = "Connection not allowed by ruleset.";
inline constexpr const char* RSSocksServerNetUnreachableError = "Network unreachable.";
inline constexpr const char* RSSocksServerHostUnreachableError = "Host unreachable.";
inline constexpr const char* RSSocksServerConnectionRefusedError = "Connection refused.";
inline constexpr const char* RSSocksServerTTLExpiredError = "TTL expired.";
inline constexpr const char* RSSocksServerCommandError = "Command not supported.";
inline constexpr const char* RSSocksServerAddressError = "Address type not supported.";
// Our own checks of what would not fit the protocol.
inline constexpr const char* RSSocksFieldTooLong = "SOCKS %s is longer than 255 bytes.";
inline constexpr const char* RSSocksFieldHasNul = "SOCKS %s holds a 0 byte.";
inline constexpr const char* RSSocksInvalidDatagram = "Invalid SOCKS UDP datagram.";
// A reply whose version byte is not the one of the step it answers (%d got, %d expected).
inline constexpr const char* RSSocksReplyVersion = "Socks server replied with version %d instead of %d.";

enum TSocksAuthentication { saNoAuthentication, saUsernamePassword };
enum TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };

inline constexpr uint16_t NetSocksDefaultPort = 1080;

class TNetSocksInfo : public TNetCustomTransparentProxy {
public:
    explicit TNetSocksInfo(TComponent* AOwner = nullptr) : TNetCustomTransparentProxy(AOwner) {}
    // Frees the association transport.
    ~TNetSocksInfo() override;

    TSocksAuthentication Authentication = saNoAuthentication;
    TSocksVersion Version = svNoSocks;

    // The TCP control connection of a SOCKS 5 UDP association; owned.
    TNetIOHandlerStack* UDPSocksAssociation() const { return FUDPSocksAssociation; }

    // True for SOCKS 4, 4A and 5.
    bool GetEnabled() const override;
    // Also copies Authentication and Version from another TNetSocksInfo.
    void Assign(TPersistent* Source) override;

    // SOCKS 4/4A: SetBinding gets the address the proxy listens on; SOCKS 5: SetPeer. The transport is
    // first connected to the proxy itself, past its transparent proxy (which stays in place).
    void Bind(TNetIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
              TNetIPVersion AIPVersion) override;
    using TNetCustomTransparentProxy::Bind;
    bool Listen(TNetIOHandler* AIOHandler, int ATimeOut) override;

    void OpenUDP(TNetSocketHandle* AHandle, const std::string& AHost = {}, uint16_t APort = 0,
                 TNetIPVersion AIPVersion = Net_IPv4) override;
    void CloseUDP(TNetSocketHandle* AHandle) override;
    int RecvFromUDP(TNetSocketHandle* AHandle, TNetBytes& ABuffer, std::string& VPeerIP, uint16_t& VPeerPort,
                    TNetIPVersion& VIPVersion, int AMSec = -1) override;
    void SendToUDP(TNetSocketHandle* AHandle, const std::string& AHost, uint16_t APort,
                   TNetIPVersion AIPVersion, const TNetBytes& ABuffer) override;

    TNetCustomTransparentProxy* NewOfSameClass(TComponent* AOwner) const override;

    // The SOCKS 5 header of a relayed datagram to AHost:APort, and the parse of a received one: False
    // when the datagram is too short for its header, is a fragment, or has an unknown address form.
    static TNetBytes MakeUDPHeader(const std::string& AHost, uint16_t APort);
    static bool ParseUDPDatagram(const TNetBytes& ADatagram, int ALength, int& VPayloadOffset,
                                 std::string& VHost, uint16_t& VPort, TNetIPVersion& VIPVersion);

protected:
    void InitializeComponent() override;
    void NegotiateConnect(TNetIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                          TNetIPVersion AIPVersion) override;

private:
    void MakeSocks4Request(TNetIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                           uint8_t ARequest);
    void MakeSocks4Connection(TNetIOHandler* AIOHandler, const std::string& AHost, uint16_t APort);
    void MakeSocks4Bind(TNetIOHandler* AIOHandler, const std::string& AHost, uint16_t APort);
    void AuthenticateSocks5Connection(TNetIOHandler* AIOHandler);
    // The bytes of a SOCKS 5 request. Made before anything goes to the proxy, so that a target that
    // cannot be sent is refused before the greeting and the login.
    static TNetBytes MakeSocks5Request(const std::string& AHost, uint16_t APort, uint8_t ARequest);
    // Authenticates, sends the request and reads its reply.
    void MakeSocks5Connection(TNetIOHandler* AIOHandler, const TNetBytes& ARequest);
    void MakeSocks5Bind(TNetIOHandler* AIOHandler, const TNetBytes& ARequest);
    // Connects AIOHandler to the proxy itself, keeping its transparent proxy.
    void ConnectToProxy(TNetIOHandler* AIOHandler, TNetIPVersion AIPVersion);
    void CheckUDPVersion() const;

    TNetIOHandlerStack* FUDPSocksAssociation = nullptr;
};

} // namespace jov
