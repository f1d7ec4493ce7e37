// The stack operations that any Berkeley-style socket interface can serve, built on a smaller set of
// raw calls that the concrete stack supplies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jovNetStack.h"

namespace jov {

inline constexpr std::string_view RSStackInvalidServiceName = "%s is not a valid service.";
inline constexpr std::string_view RSStackSetSizeExceeded = "Set Size Exceeded.";
inline constexpr std::string_view RSStackInvalidIPv4Address = "%s is not a valid IPv4 address";

JOV_DECLARE_NET_EXCEPTION(ENetInvalidServiceName, ENetException);
// The concrete stack's start-up failed; the message is the underlying one.
JOV_DECLARE_NET_EXCEPTION(ENetStackInitializationFailed, ENetStackError);
JOV_DECLARE_NET_EXCEPTION(ENetStackSetSizeExceeded, ENetStackError);

// The subclass's raw calls return the platform's result (-1 on failure, with the code for
// WSGetLastError) unless said otherwise; buffers are raw memory of the given length.
class TNetStackBSDBase : public TNetStack {
public:
    using TNetStack::GetSocketOption;
    using TNetStack::SendTo;
    using TNetStack::SetSocketOption;

    // ---- built here on the raw calls ----
    TNetStackSocketHandle NewSocketHandle(TNetSocketType socketType, TNetSocketProtocol protocol,
                                          TNetIPVersion ipVersion = Net_IPv4,
                                          bool overlapped = false) override;
    int Receive(TNetStackSocketHandle s, TNetBytes& buffer) override;
    int Send(TNetStackSocketHandle s, const TNetBytes& buffer, int offset = 0, int size = -1) override;
    int ReceiveFrom(TNetStackSocketHandle s, TNetBytes& buffer, std::string& ip, uint16_t& port,
                    TNetIPVersion& ipVersion) override;
    int SendTo(TNetStackSocketHandle s, const TNetBytes& buffer, int offset, int size, const std::string& ip,
               uint16_t port, TNetIPVersion ipVersion = Net_IPv4) override;
    // A 4-byte value through the raw option calls.
    void GetSocketOption(TNetStackSocketHandle s, TNetSocketOptionLevel level, TNetSocketOption optName,
                         int32_t& optVal) override;
    void SetSocketOption(TNetStackSocketHandle s, TNetSocketOptionLevel level, TNetSocketOption optName,
                         int32_t optVal) override;
    void SetMulticastTTL(TNetStackSocketHandle s, uint8_t value, TNetIPVersion ipVersion) override;
    void SetLoopBack(TNetStackSocketHandle s, bool value, TNetIPVersion ipVersion) override;
    // An address that is no multicast group of its version does nothing.
    void DropMulticastMembership(TNetStackSocketHandle s, const std::string& groupIP,
                                 const std::string& localIP, TNetIPVersion ipVersion) override;
    void AddMulticastMembership(TNetStackSocketHandle s, const std::string& groupIP,
                                const std::string& localIP, TNetIPVersion ipVersion) override;

    // A new string list with the service names of the port (caller frees it).
    virtual TOwned<TStrings> WSGetServByPort(uint16_t port);

    // An address in network order (4 or 16 bytes at address) as text: IPv4 dotted decimal, IPv6 eight
    // words in upper-case hexadecimal without leading zeros, joined by ":" (no "::").
    std::string TranslateTInAddrToString(const void* address, TNetIPVersion ipVersion);
    // The text into 4 or 16 bytes at address, in network order. IPv4: four "."-separated decimal pieces
    // (each trimmed); a piece that is no number raises EConvertError, as does a piece outside 0..255 or a
    // wrong number of pieces. IPv6: an invalid text raises ENetInvalidIPv6Address.
    void TranslateStringToTInAddr(const std::string& ip, void* address, TNetIPVersion ipVersion);

    // ---- raw calls of the concrete stack ----
    virtual int CloseSocketHandle(TNetStackSocketHandle s) = 0;
    virtual int RecvOnSocket(TNetStackSocketHandle s, void* buffer, int length, int flags) = 0;
    virtual int SendOnSocket(TNetStackSocketHandle s, const void* buffer, int length, int flags) = 0;
    virtual int ShutdownSocket(TNetStackSocketHandle s, int how) = 0;
    virtual bool CheckIPVersionSupport(TNetIPVersion ipVersion) = 0;
    // Raw option calls: optLen is the size of optVal's memory, set to the size the call returned.
    virtual void GetSocketOption(TNetStackSocketHandle s, TNetSocketOptionLevel level,
                                 TNetSocketOption optName, void* optVal, int& optLen) = 0;
    virtual void SetSocketOption(TNetStackSocketHandle s, TNetSocketOptionLevel level,
                                 TNetSocketOption optName, const void* optVal, int optLen) = 0;
    // The port of a service name (or of a decimal port text); ENetInvalidServiceName otherwise.
    virtual uint16_t WSGetServByName(const std::string& serviceName) = 0;
    virtual void AddServByPortToList(uint16_t port, TStrings* list) = 0;
    virtual int RecvFrom(TNetStackSocketHandle s, void* buffer, int length, int flags, std::string& ip,
                         uint16_t& port, TNetIPVersion& ipVersion) = 0;
    virtual void WSSendTo(TNetStackSocketHandle s, const void* buffer, int length, int flags,
                          const std::string& ip, uint16_t port, TNetIPVersion ipVersion) = 0;
    // family is Net_PF_INET4 or Net_PF_INET6.
    virtual TNetStackSocketHandle WSSocket(int family, TNetSocketType socketType, TNetSocketProtocol protocol,
                                           bool overlapped = false) = 0;
    virtual void SetBlocking(TNetStackSocketHandle s, bool value) = 0;
    // True when the result code means "would block".
    virtual bool WouldBlock(int result) = 0;
};

} // namespace jov
