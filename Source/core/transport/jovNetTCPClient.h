// The TCP client: connects one connection to Host:Port, making its transport itself (the default
// transport class, owned) when none is given. The bind and socket settings are kept here and copied to
// the transport when it is assigned and on every Connect.
#pragma once

#include <cstdint>
#include <string>

#include "jovNetTCPConnection.h"

namespace jov {

inline constexpr const char* RSAlreadyConnected = "Already connected.";
inline constexpr const char* RSHostRequired = "A Host is required";
inline constexpr const char* RSPortRequired = "A Port is required";

class TNetTCPClientCustom : public TNetTCPConnection {
public:
    explicit TNetTCPClientCustom(TComponent* AOwner = nullptr) : TNetTCPConnection(AOwner) {}

    // ---- settings (written through to the transport when there is one) ----
    const std::string& BoundIP() const { return FBoundIP; }
    void SetBoundIP(const std::string& AValue);
    uint16_t BoundPort() const { return FBoundPort; }
    void SetBoundPort(uint16_t AValue);
    uint16_t BoundPortMax() const { return FBoundPortMax; }
    void SetBoundPortMax(uint16_t AValue);
    uint16_t BoundPortMin() const { return FBoundPortMin; }
    void SetBoundPortMin(uint16_t AValue);
    // Milliseconds; 0 or -1 = no limit.
    int32_t ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int32_t AValue);
    // Written to the transport on Connect, before Host and Port (which win over it).
    std::string Destination;
    const std::string& Host() const { return FHost; }
    TNetIPVersion IPVersion() const { return FIPVersion; }
    uint16_t Port() const { return FPort; }
    // Milliseconds; -1 or 0 = no limit. Read from the transport when there is one.
    int32_t ReadTimeout() const;
    void SetReadTimeout(int32_t AValue);
    // Read from the socket transport when there is one.
    TNetReuseSocket ReuseSocket() const;
    void SetReuseSocket(TNetReuseSocket AValue);
    bool UseNagle() const;
    void SetUseNagle(bool AValue);
    std::string Username;
    std::string Password;

    TNotifyEvent OnConnected;
    // Copied to the socket transport when it is assigned and on Connect.
    TNotifyEvent OnBeforeBind;
    TNotifyEvent OnAfterBind;
    TNotifyEvent OnSocketAllocated;

    // ---- virtual operations ----
    virtual void SetHost(const std::string& AValue);
    virtual void SetPort(uint16_t AValue);
    virtual void SetIPVersion(TNetIPVersion AValue);
    // Connects to Host:Port; raises ENetAlreadyConnected, ENetHostRequired, ENetPortRequired. A failure
    // leaves the client closed, without the transport it made itself.
    virtual void Connect();
    // Connect, everything the peer sends until it closes, and in every case Disconnect.
    virtual std::string ConnectAndGetAll();
    void SetIOHandler(TNetIOHandler* AValue) override;

    void Connect(const std::string& AHost) {
        SetHost(AHost);
        Connect();
    }
    void Connect(const std::string& AHost, uint16_t APort) {
        SetHost(AHost);
        SetPort(APort);
        Connect();
    }

protected:
    void InitializeComponent() override;
    virtual void DoConnected();
    // The default transport class, owned by the client.
    virtual TNetIOHandler* MakeImplicitIOHandler();

private:
    // Copies every setting to the transport.
    void CopySettingsToIOHandler();

    std::string FBoundIP;
    uint16_t FBoundPort = 0;
    uint16_t FBoundPortMax = 0;
    uint16_t FBoundPortMin = 0;
    int32_t FConnectTimeout = 0;
    std::string FHost;
    TNetIPVersion FIPVersion = Net_IPv4;
    uint16_t FPort = 0;
    int32_t FReadTimeout = -1;
    TNetReuseSocket FReuseSocket = rsOSDependent;
    bool FUseNagle = true;
};

class TNetTCPClient : public TNetTCPClientCustom {
public:
    explicit TNetTCPClient(TComponent* AOwner = nullptr) : TNetTCPClientCustom(AOwner) {}
};

} // namespace jov
