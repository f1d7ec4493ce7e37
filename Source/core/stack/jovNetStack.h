// The socket stack: the one object through which the library touches sockets. TNetStack defines the
// operations and the logic they share; a concrete stack (TNetStackWindows, over POSIX sockets here)
// supplies the raw calls. The process holds one stack object, GSocketStack, created by its first user
// and freed by its last.
//
// Choosing the stack class: nothing registers itself. Before the first user (a component, a buffer)
// is created, start-up code calls SetSocketStackClass, e.g.
//     SetSocketStackClass(StackClassOf<TNetStackWindows>());
// (the concrete stack's unit may wrap this in a start-up call of its own). SetSocketStackClass also runs
// this unit's start-up step, which creates GStackCriticalSection. Tests call it themselves.
//
// Numbers: option levels, option names, address families and error codes are the library's own
// (Winsock) numbers: SOL_SOCKET is 0xFFFF, AF_INET6 is 23, WSAECONNREFUSED is 10061. The concrete stack
// translates them to and from the platform's numbers at the raw call.
//
// Overloads: several operations have a virtual full form and a non-virtual short form of the same
// name (Accept, GetPeerName, GetSocketName, SendTo, GetSocketOption, SetSocketOption, HostToNetwork,
// NetworkToHost). A subclass that overrides one form hides the others in C++; it brings them back with
// `using TNetStack::Accept;` (and so on) in its class.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Objects.h"
#include "StringList.h"
#include "Sync.h"
#include "jovNetException.h"
#include "jovNetGlobal.h"

namespace jov {

// ---- Basic types and numbers -------------------------------------------------------------------------

enum TNetIPVersion : int32_t { Net_IPv4 = 0, Net_IPv6 = 1 };

// A socket handle: a file descriptor here (32 bits, as on the original platform).
using TNetStackSocketHandle = int32_t;
inline constexpr TNetStackSocketHandle Net_INVALID_SOCKET = -1;
inline constexpr int Net_SOCKET_ERROR = -1;

using TNetSocketType = int32_t;
using TNetSocketProtocol = int32_t;
using TNetSocketOptionLevel = int32_t;
using TNetSocketOption = int32_t;

// Address families (the library's numbers).
inline constexpr int Net_PF_INET4 = 2;
inline constexpr int Net_PF_INET6 = 23;

inline constexpr TNetSocketType Net_SOCK_STREAM = 1;
inline constexpr TNetSocketType Net_SOCK_DGRAM = 2;
inline constexpr TNetSocketType Net_SOCK_RAW = 3;

inline constexpr TNetSocketProtocol Net_IPPROTO_IP = 0;
inline constexpr TNetSocketProtocol Net_IPPROTO_ICMP = 1;
inline constexpr TNetSocketProtocol Net_IPPROTO_TCP = 6;
inline constexpr TNetSocketProtocol Net_IPPROTO_UDP = 17;
inline constexpr TNetSocketProtocol Net_IPPROTO_IPV6 = 41;
inline constexpr TNetSocketProtocol Net_IPPROTO_ICMPV6 = 58;

// Option levels and names (the library's numbers; the concrete stack translates them).
inline constexpr TNetSocketOptionLevel Net_SOL_SOCKET = 0xFFFF;
inline constexpr TNetSocketOptionLevel Net_SOL_IP = 0;    // IPPROTO_IP
inline constexpr TNetSocketOptionLevel Net_SOL_IPV6 = 41; // IPPROTO_IPV6
inline constexpr TNetSocketOptionLevel Net_SOL_TCP = 6;   // IPPROTO_TCP
inline constexpr TNetSocketOption Net_SO_KEEPALIVE = 8;
inline constexpr TNetSocketOption Net_IP_MULTICAST_TTL = 10;
inline constexpr TNetSocketOption Net_IP_MULTICAST_LOOP = 11;
inline constexpr TNetSocketOption Net_IP_ADD_MEMBERSHIP = 12;
inline constexpr TNetSocketOption Net_IP_DROP_MEMBERSHIP = 13;
inline constexpr TNetSocketOption Net_IPV6_MULTICAST_HOPS = 10;
inline constexpr TNetSocketOption Net_IPV6_MULTICAST_LOOP = 11;
inline constexpr TNetSocketOption Net_IPV6_ADD_MEMBERSHIP = 12;
inline constexpr TNetSocketOption Net_IPV6_DROP_MEMBERSHIP = 13;

// Socket error codes the stack itself looks at.
inline constexpr int Net_WSAEWOULDBLOCK = 10035;
inline constexpr int Net_WSAENOTSOCK = 10038;
inline constexpr int Net_WSAEMSGSIZE = 10040;

// The address family of a version (2 or 23); another version raises ENetIPVersionUnsupported.
int NetIPFamily(TNetIPVersion ipVersion);

// ---- Exceptions --------------------------------------------------------------------------------------

inline constexpr std::string_view RSStackIPVersionUnsupported =
    "The requested IPVersion / Address family is not supported.";
inline constexpr std::string_view RSStackAlreadyCreated = "Stack already created.";
inline constexpr std::string_view RSStackClassUndefined = "Stack Class is undefined.";
inline constexpr std::string_view RSStackNilCriticalSectionInc =
    "GStackCriticalSection is nil in TNetStack.IncUsage";
inline constexpr std::string_view RSStackNilCriticalSectionDec =
    "GStackCriticalSection is nil in TNetStack.DecUsage";
inline constexpr std::string_view RSStackSocketListClassUndefined = "Socket List Class is undefined.";
inline constexpr std::string_view RSStackSocketErrorFormat = "Socket Error # %d\r\n%s";
inline constexpr std::string_view RSPackageSizeTooBig = "Package Size Too Big.";
inline constexpr std::string_view RSNotAllBytesSent = "Not all bytes sent.";

// A socket call failed: LastError holds the socket error code.
class ENetSocketError : public ENetException {
public:
    explicit ENetSocketError(std::string message = {}) : ENetException(std::move(message)) {}
    ENetSocketError(int32_t error, std::string message)
        : ENetException(std::move(message)), LastError(error) {}
    static ENetSocketError CreateError(int32_t error, const std::string& message) {
        return ENetSocketError(error, message);
    }

    int32_t LastError = 0;
};

// Code 10038: the handle is no socket.
class ENetNotASocket : public ENetSocketError {
public:
    using ENetSocketError::ENetSocketError;
    static ENetNotASocket CreateError(int32_t error, const std::string& message) {
        return ENetNotASocket(error, message);
    }
};

// Errors of the stack's life (creation, missing class, lock).
JOV_DECLARE_NET_EXCEPTION(ENetStackError, ENetException);

class ENetIPVersionUnsupported : public ENetStackError {
public:
    ENetIPVersionUnsupported() : ENetStackError(std::string(RSStackIPVersionUnsupported)) {}
    explicit ENetIPVersionUnsupported(std::string message) : ENetStackError(std::move(message)) {}
};

[[noreturn]] void RaiseIPVersionUnsupported();

// ---- Records -----------------------------------------------------------------------------------------

// What a received datagram carries besides its bytes.
class TNetPacketInfo : public TObject {
public:
    std::string SourceIP;
    uint16_t SourcePort = 0;
    uint32_t SourceIF = 0;
    TNetIPVersion SourceIPVersion = Net_IPv4;
    std::string DestIP;
    uint16_t DestPort = 0;
    uint32_t DestIF = 0;
    TNetIPVersion DestIPVersion = Net_IPv4;
    uint8_t TTL = 0;

    // Clears the texts and sets every number to 0 and both versions to Net_IPv4.
    void Reset();
};

class TNetStackLocalAddressList;

// One address of a local interface. Items put themselves into the list they are created with.
class TNetStackLocalAddress : public TCollectionItem {
public:
    explicit TNetStackLocalAddress(TCollection* collection);

    TNetIPVersion IPVersion = Net_IPv4;
    std::string IPAddress;
    std::string InterfaceName;
    uint32_t InterfaceIndex = 0;

protected:
    TNetStackLocalAddress(TCollection* collection, std::string address, TNetIPVersion ipVersion);
};

class TNetStackLocalAddressIPv4 : public TNetStackLocalAddress {
public:
    TNetStackLocalAddressIPv4(TCollection* collection, std::string subNetMask, std::string address);

    std::string SubNetMask;
};

class TNetStackLocalAddressIPv6 : public TNetStackLocalAddress {
public:
    TNetStackLocalAddressIPv6(TCollection* collection, std::string address);
};

class TNetStackLocalAddressList : public TCollection {
public:
    TNetStackLocalAddressList();

    // EListError for a bad index.
    TNetStackLocalAddress* Addresses(int index) const;
    // 0-based index of the first exact (case-sensitive) match; -1 when none.
    int IndexOfIP(std::string_view ip) const;
    int IndexOfIP(std::string_view ip, TNetIPVersion ipVersion) const;
};

// ---- The stack ---------------------------------------------------------------------------------------

class TNetStack;

// Makes a new stack object (through New<T>, so AfterConstruction runs). StackClassOf<T>() gives the one
// of a class T.
using TNetStackClass = TNetStack* (*)();
template <typename T> TNetStackClass StackClassOf() {
    return []() -> TNetStack* { return New<T>(); };
}

class TNetStack : public TObject {
public:
    TNetStack();
    ~TNetStack() override;

    // ---- the process-wide stack ----
    // Registers one user; the first creates GSocketStack from GSocketStackClass. Raises ENetStackError
    // when the lock does not exist, when no class is set, or when a stack exists without users; the
    // count is unchanged then, as it is when the stack's constructor raises.
    static void IncUsage();
    // Unregisters one user; the last frees GSocketStack (cleared first). At 0 users nothing happens.
    static void DecUsage();

    // ---- logic of its own ----
    // The address to connect to: "localhost" (any case) gives "127.0.0.1" / "::1"; an IPv4 text as it
    // is; an IPv6 text expanded ("fe80::1" -> "FE80:0:0:0:0:0:0:1"); anything else is looked up.
    std::string ResolveHost(const std::string& host, TNetIPVersion ipVersion = Net_IPv4);
    // True for four "."-separated pieces, each (trimmed) an integer 0..255.
    static bool IsIP(std::string_view text);
    // The result, or for -1 the error: raised through RaiseSocketError unless the code is in ignore,
    // in which case the code is returned.
    int CheckForSocketError(int result);
    int CheckForSocketError(int result, const std::vector<int>& ignore);
    [[noreturn]] void RaiseLastSocketError();

    TNetStackSocketHandle Accept(TNetStackSocketHandle s, std::string& ip, uint16_t& port);
    void GetPeerName(TNetStackSocketHandle s, std::string& ip, uint16_t& port);
    void GetSocketName(TNetStackSocketHandle s, std::string& ip, uint16_t& port);
    // The whole array from offset.
    int SendTo(TNetStackSocketHandle s, const TNetBytes& buffer, int offset, const std::string& ip,
               uint16_t port, TNetIPVersion ipVersion = Net_IPv4);

    // The stack's own list, refilled with the IPv4 addresses of GetLocalAddressList on every call. It
    // lives as long as the stack.
    TStrings* ListLocalIPv4Addresses();
    // Appends the IPv4 addresses to list (inside one update; nothing when there are none).
    void AddLocalAddressesToList(TStrings* list);
    // '' when there is none.
    std::string FirstLocalIPv4Address();
    bool IsValidIPv4MulticastGroup(std::string_view ip);
    bool IsValidIPv6MulticastGroup(std::string_view ip);

    // ---- operations ----
    virtual TNetStackSocketHandle Accept(TNetStackSocketHandle s, std::string& ip, uint16_t& port,
                                         TNetIPVersion& ipVersion) = 0;
    // An empty ip binds to any address.
    virtual void Bind(TNetStackSocketHandle s, const std::string& ip, uint16_t port,
                      TNetIPVersion ipVersion = Net_IPv4) = 0;
    virtual void Connect(TNetStackSocketHandle s, const std::string& ip, uint16_t port,
                         TNetIPVersion ipVersion = Net_IPv4) = 0;
    virtual void Disconnect(TNetStackSocketHandle s) = 0;
    virtual int IOControl(TNetStackSocketHandle s, uint32_t cmd, uint32_t& arg) = 0;
    virtual void GetPeerName(TNetStackSocketHandle s, std::string& ip, uint16_t& port,
                             TNetIPVersion& ipVersion) = 0;
    virtual void GetSocketName(TNetStackSocketHandle s, std::string& ip, uint16_t& port,
                               TNetIPVersion& ipVersion) = 0;
    virtual std::string HostByAddress(const std::string& address, TNetIPVersion ipVersion = Net_IPv4) = 0;
    virtual uint16_t HostToNetwork(uint16_t value) = 0;
    virtual uint32_t HostToNetwork(uint32_t value) = 0;
    virtual uint64_t HostToNetwork(uint64_t value) = 0;
    // Each word converted.
    virtual TIPv6Address HostToNetwork(const TIPv6Address& address);
    virtual void Listen(TNetStackSocketHandle s, int backlog) = 0;
    virtual int WSGetLastError() = 0;
    virtual void WSSetLastError(int error) = 0;
    // "Socket Error # %d\r\n%s" with the code's text ('' for an unknown code).
    virtual std::string WSTranslateSocketErrorMsg(int error);
    // ENetNotASocket for 10038, else ENetSocketError; both carry the code and its message.
    [[noreturn]] virtual void RaiseSocketError(int error);
    virtual TNetStackSocketHandle NewSocketHandle(TNetSocketType socketType, TNetSocketProtocol protocol,
                                                  TNetIPVersion ipVersion = Net_IPv4,
                                                  bool overlapped = false) = 0;
    virtual uint16_t NetworkToHost(uint16_t value) = 0;
    virtual uint32_t NetworkToHost(uint32_t value) = 0;
    virtual uint64_t NetworkToHost(uint64_t value) = 0;
    virtual TIPv6Address NetworkToHost(const TIPv6Address& address);
    virtual void GetSocketOption(TNetStackSocketHandle s, TNetSocketOptionLevel level,
                                 TNetSocketOption optName, int32_t& optVal) = 0;
    virtual void SetSocketOption(TNetStackSocketHandle s, TNetSocketOptionLevel level,
                                 TNetSocketOption optName, int32_t optVal) = 0;
    // Receives into the whole array; the count received.
    virtual int Receive(TNetStackSocketHandle s, TNetBytes& buffer) = 0;
    // size -1: to the end of the array; the count is clipped to what the array holds.
    virtual int Send(TNetStackSocketHandle s, const TNetBytes& buffer, int offset = 0, int size = -1) = 0;
    virtual int ReceiveFrom(TNetStackSocketHandle s, TNetBytes& buffer, std::string& ip, uint16_t& port,
                            TNetIPVersion& ipVersion) = 0;
    virtual int SendTo(TNetStackSocketHandle s, const TNetBytes& buffer, int offset, int size,
                       const std::string& ip, uint16_t port, TNetIPVersion ipVersion = Net_IPv4) = 0;
    virtual int ReceiveMsg(TNetStackSocketHandle s, TNetBytes& buffer, TNetPacketInfo& packetInfo) = 0;
    virtual bool SupportsIPv4() = 0;
    virtual bool SupportsIPv6() = 0;
    // Here only SO_KEEPALIVE on or off; the concrete stack also sets the times (ms).
    virtual void SetKeepAliveValues(TNetStackSocketHandle s, bool enabled, int timeMS, int intervalMS);
    virtual void SetMulticastTTL(TNetStackSocketHandle s, uint8_t value, TNetIPVersion ipVersion) = 0;
    virtual void SetLoopBack(TNetStackSocketHandle s, bool value, TNetIPVersion ipVersion) = 0;
    virtual void DropMulticastMembership(TNetStackSocketHandle s, const std::string& groupIP,
                                         const std::string& localIP, TNetIPVersion ipVersion) = 0;
    virtual void AddMulticastMembership(TNetStackSocketHandle s, const std::string& groupIP,
                                        const std::string& localIP, TNetIPVersion ipVersion) = 0;
    // The Internet checksum (RFC 1071) of the array, words in host order.
    virtual uint16_t CalcCheckSum(const TNetBytes& data);
    virtual void WriteChecksum(TNetStackSocketHandle s, TNetBytes& buffer, int offset, const std::string& ip,
                               uint16_t port, TNetIPVersion ipVersion) = 0;
    virtual void GetLocalAddressList(TNetStackLocalAddressList* addresses) = 0;

protected:
    // The first address of host as text.
    virtual std::string LookupHostAddress(const std::string& host, TNetIPVersion ipVersion) = 0;
    virtual std::string ReadLocalHostName() = 0;

private:
    [[noreturn]] void RaiseSocketErrorOf(int error);

    TOwned<TStringList> FLocalAddresses;
};

// GSocketStack reads like the stack pointer it holds (GSocketStack->Send(...), GSocketStack == nullptr)
// while the pointer itself is an atomic, so threads that read it race with nobody.
class TNetStackPointer {
public:
    constexpr TNetStackPointer() = default;
    TNetStackPointer(const TNetStackPointer&) = delete;
    TNetStackPointer& operator=(const TNetStackPointer&) = delete;

    TNetStack* Get() const { return FStack.load(std::memory_order_acquire); }
    operator TNetStack*() const { return Get(); }
    // Asserts that the stack exists.
    TNetStack* operator->() const;

private:
    friend class TNetStack;
    TNetStack* Exchange(TNetStack* stack) { return FStack.exchange(stack, std::memory_order_acq_rel); }
    std::atomic<TNetStack*> FStack{nullptr};
};

// The stack object; nullptr while nobody uses the stack.
extern TNetStackPointer GSocketStack;
// The class IncUsage instantiates; set it through SetSocketStackClass (it is guarded by the lock).
extern TNetStackClass GSocketStackClass;
// Registered users; changed only under GStackCriticalSection.
extern std::atomic<int32_t> GSocketStackUsers;
// Guards the three values above; created by NetStackStartup and never freed.
extern std::atomic<TCriticalSection*> GStackCriticalSection;

// This unit's start-up step: creates GStackCriticalSection (once, however often it runs).
void NetStackStartup();
// Runs NetStackStartup, then sets GSocketStackClass under the lock. The class takes effect the next
// time a first user creates the stack.
void SetSocketStackClass(TNetStackClass stackClass);

// ---- Socket sets -------------------------------------------------------------------------------------

class TNetSocketList;

// Makes a new socket list of a class; SocketListClassOf<T>() gives the one of a class T.
using TNetSocketListClass = TNetSocketList* (*)();
template <typename T> TNetSocketListClass SocketListClassOf() {
    return []() -> TNetSocketList* { return New<T>(); };
}

// A set of sockets to wait on. Time-outs are in ms; -2 waits without limit. Lists that the operations
// create (Clone, CreateSocketList, SelectReadList) belong to the caller, who frees them with Free.
class TNetSocketList : public TObject {
public:
    TNetSocketList();
    ~TNetSocketList() override;

    virtual TNetStackSocketHandle GetItem(int index) = 0;
    TNetStackSocketHandle Items(int index) { return GetItem(index); }
    virtual void Add(TNetStackSocketHandle s) = 0;
    virtual TNetSocketList* Clone() = 0;
    virtual int Count() = 0;
    virtual void Remove(TNetStackSocketHandle s) = 0;
    virtual void Clear() = 0;
    virtual bool ContainsSocket(TNetStackSocketHandle s) = 0;
    // Waits until a socket of any given list (nullptr: none) is ready; each given list keeps its ready
    // sockets. The base has no sets to wait on and gives False; a subclass declares its own Select.
    static bool Select(TNetSocketList* readList, TNetSocketList* writeList, TNetSocketList* exceptList,
                       int timeout = -2);
    // True when a socket is readable; the list is not changed.
    virtual bool SelectRead(int timeout = -2) = 0;
    // As SelectRead; on True the readable sockets are copied into list (created when nullptr).
    virtual bool SelectReadList(TNetSocketList*& list, int timeout = -2) = 0;

    void Lock() { FLock.Enter(); }
    void Unlock() { FLock.Leave(); }

    // A new list of GSocketListImplClass; ENetStackError when none is set.
    static TNetSocketList* CreateSocketList();

protected:
    TCriticalSection FLock;
};

// The class CreateSocketList instantiates; set at start-up by the concrete stack's unit.
extern std::atomic<TNetSocketListClass> GSocketListImplClass;

} // namespace jov
