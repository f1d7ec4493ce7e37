// The base of the connectors that open the way to a target through a proxy once a socket transport has
// connected to the proxy itself (SOCKS, HTTP CONNECT). Proxies can be chained: the first one is asked for
// the second, which is then asked for the target over the same connection.
#pragma once

#include <cstdint>
#include <string>

#include "jovNetComponent.h"
#include "jovNetException.h"
#include "jovNetGlobal.h"
#include "jovNetStack.h"

namespace jov {

class TNetIOHandler;
class TNetIOHandlerSocket;
class TNetSocketHandle;

JOV_DECLARE_NET_EXCEPTION(ENetTransparentProxyCircularLink, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetTransparentProxyUDPNotSupported, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetTransparentProxyCantBind, ENetException);

inline constexpr const char* RSTransparentProxyCircularLink = "%s: Circular links are not allowed";
inline constexpr const char* RSTransparentProxyCannotBind = "Transparent proxy cannot bind.";
inline constexpr const char* RSTransparentProxyCanNotSupportUDP = "UDP Not supported by this proxy.";

class TNetCustomTransparentProxy : public TNetComponent {
public:
    explicit TNetCustomTransparentProxy(TComponent* AOwner = nullptr) : TNetComponent(AOwner) {}
    ~TNetCustomTransparentProxy() override;

    std::string Host;
    std::string Password;
    uint16_t Port = 0;
    TNetIPVersion IPVersion = Net_IPv4;
    std::string Username;

    bool Enabled() const { return GetEnabled(); }
    virtual bool GetEnabled() const = 0;
    virtual void SetEnabled(bool AValue);

    // Not owned; cleared when it is freed. ENetTransparentProxyCircularLink when the chain from AValue
    // leads back here.
    TNetCustomTransparentProxy* ChainedProxy() const { return FChainedProxy; }
    void SetChainedProxy(TNetCustomTransparentProxy* AValue);

    // Copies Host, Password, Port, IPVersion and Username of another transparent proxy.
    void Assign(TPersistent* Source) override;

    // Opens the way to AHost:APort over AIOHandler, which is connected to this proxy: through the
    // chained proxy when it is enabled (this proxy is then asked for the chained one).
    void Connect(TNetIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                 TNetIPVersion AIPVersion);

    // UDP relaying; ENetTransparentProxyUDPNotSupported here.
    virtual void OpenUDP(TNetSocketHandle* AHandle, const std::string& AHost = {}, uint16_t APort = 0,
                         TNetIPVersion AIPVersion = Net_IPv4);
    virtual void CloseUDP(TNetSocketHandle* AHandle);
    // The payload length; the sender's address, port and version (empty, 0 and IPv4 when nothing came
    // within AMSec).
    virtual int RecvFromUDP(TNetSocketHandle* AHandle, TNetBytes& ABuffer, std::string& VPeerIP,
                            uint16_t& VPeerPort, TNetIPVersion& VIPVersion, int AMSec = -1);
    virtual void SendToUDP(TNetSocketHandle* AHandle, const std::string& AHost, uint16_t APort,
                           TNetIPVersion AIPVersion, const TNetBytes& ABuffer);

    // Asks the proxy to listen for one incoming connection; ENetTransparentProxyCantBind here.
    virtual void Bind(TNetIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                      TNetIPVersion AIPVersion);
    void Bind(TNetIOHandler* AIOHandler, uint16_t APort);
    // Waits up to ATimeOut ms for the connection announced by Bind; False when none came.
    virtual bool Listen(TNetIOHandler* AIOHandler, int ATimeOut);

    void Notification(TComponent* AComponent, TOperation Operation) override;

    // A new proxy of this one's class (the socket transport copies a proxy without owner into one).
    virtual TNetCustomTransparentProxy* NewOfSameClass(TComponent* AOwner) const = 0;

protected:
    virtual void NegotiateConnect(TNetIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                                  TNetIPVersion AIPVersion) = 0;
    // Set by a negotiation that had to open the transport anew: that Open went through the whole chain
    // again, so Connect must not continue it a second time.
    bool FChainCompleted = false;

private:
    TNetCustomTransparentProxy* FChainedProxy = nullptr;
};

} // namespace jov
