// The concrete socket stack. It keeps its original name but runs on POSIX sockets through the socket
// binding's entry variables: option levels and names, address families and ioctl commands arrive in the
// library's (Winsock) numbers and are translated at the raw call; errno values leave as socket error
// codes. Also here: the poll-backed socket set, local addresses through getifaddrs, and the
// file-sending hook over sendfile.
//
// Start-up: call UseNetStackWindows() once before the first stack user is created. It runs this unit's
// start-up step and makes TNetStackWindows the class that GSocketStack's first user creates; nothing
// registers itself.
#pragma once

#include <ifaddrs.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "jovNetStackBSDBase.h"
#include "jovNetWinsock2.h"

namespace jov {

class TNetStackWindows;

// Winsock and the support libraries have been loaded for this process.
extern std::atomic<bool> GWinsockStarted;
// The newest stack object; cleared when that object is freed, so it never dangles.
extern std::atomic<TNetStackWindows*> GWindowsStackInstance;

// The socket layer's file-sending function: sends the whole file over the socket and returns the bytes
// sent; failures raise. Nil when the platform offers none.
using TNetServeFileFunc = int64_t (*)(TNetStackSocketHandle socket, const std::string& fileName);
extern std::atomic<TNetServeFileFunc> GServeFileHook;

// The same for count bytes of an open file from offset (the descriptor's position is not used); returns
// the bytes sent, fewer when the file ends early. Nil when the platform offers none.
using TNetServeFileRangeFunc = int64_t (*)(TNetStackSocketHandle socket, int file, int64_t offset,
                                           int64_t count);
extern std::atomic<TNetServeFileRangeFunc> GServeFileRangeHook;

// Sends the file over the socket with sendfile and returns its size. A file that cannot be opened
// raises EFOpenError; a failed send raises ENetSocketError with the socket error code. Never raises
// SIGPIPE, even when the peer has gone.
int64_t SendFileThroughSocket(TNetStackSocketHandle socket, const std::string& fileName);
// Sends count bytes of the open file from offset as SendFileThroughSocket does and returns the bytes
// sent. A non-blocking socket is waited on, for no longer than its send time-out when it has one.
int64_t SendFileRangeThroughSocket(TNetStackSocketHandle socket, int file, int64_t offset, int64_t count);

// --- Local addresses (getifaddrs, bound at run time) ---

using TGetIfAddrsFunc = int (*)(ifaddrs** list);
using TFreeIfAddrsFunc = void (*)(ifaddrs* list);
namespace win {
// Start at their stubs: the first call takes the function from the interface library when it is loaded
// and exports it, else a fallback that reports "not supported" (EOPNOTSUPP, no list).
extern std::atomic<TGetIfAddrsFunc> GetIfAddrs;
extern std::atomic<TFreeIfAddrsFunc> FreeIfAddrs;
} // namespace win

// The library the interface calls come from (default the C library); a change counts from the next load.
std::string IpHelperLibraryName();
void SetIpHelperLibraryName(const std::string& name);
// Loads the interface library once; a library that does not load leaves the fallbacks to answer.
void LoadIpHelperLibrary();
// Frees it and points the entries at their stubs again.
void UnloadIpHelperLibrary();

// --- Start-up ---

// The unit's start-up step: GWinsockStarted False, the socket-list class, the file-sending hook, the
// interface entries at their stubs (and the socket binding's own start-up step).
void StartUpStackWindowsUnit();
// The unit's shutdown step: unloads the name-resolution entries, the socket library and the interface
// library; GWinsockStarted False.
void ShutDownStackWindowsUnit();
// Runs the start-up step and makes TNetStackWindows the stack class of the first user.
void UseNetStackWindows();

// --- The stack ---

class TNetStackWindows : public TNetStackBSDBase {
public:
    using TNetStack::Accept;
    using TNetStack::GetPeerName;
    using TNetStack::GetSocketName;
    using TNetStackBSDBase::GetSocketOption;
    using TNetStackBSDBase::SendTo;
    using TNetStackBSDBase::SetSocketOption;

    // Starts the socket library and the support libraries once per process (until the unit's shutdown);
    // a failure raises ENetStackInitializationFailed with the underlying message and is tried again by
    // the next stack.
    TNetStackWindows();
    ~TNetStackWindows() override;

    // -1 (with the socket error set) is returned without raising. A peer of another family closes the
    // new socket and raises ENetIPVersionUnsupported.
    TNetStackSocketHandle Accept(TNetStackSocketHandle s, std::string& ip, uint16_t& port,
                                 TNetIPVersion& ipVersion) override;
    void Bind(TNetStackSocketHandle s, const std::string& ip, uint16_t port,
              TNetIPVersion ipVersion = Net_IPv4) override;
    void Connect(TNetStackSocketHandle s, const std::string& ip, uint16_t port,
                 TNetIPVersion ipVersion = Net_IPv4) override;
    // Shuts the sending side and closes; results are not examined.
    void Disconnect(TNetStackSocketHandle s) override;
    // FIONBIO (0x8004667E), FIONREAD (0x4004667F) and SIOCATMARK (0x40047307) with a 32-bit argument.
    int IOControl(TNetStackSocketHandle s, uint32_t cmd, uint32_t& arg) override;
    void GetPeerName(TNetStackSocketHandle s, std::string& ip, uint16_t& port,
                     TNetIPVersion& ipVersion) override;
    void GetSocketName(TNetStackSocketHandle s, std::string& ip, uint16_t& port,
                       TNetIPVersion& ipVersion) override;
    std::string HostByAddress(const std::string& address, TNetIPVersion ipVersion = Net_IPv4) override;
    uint16_t HostToNetwork(uint16_t value) override;
    uint32_t HostToNetwork(uint32_t value) override;
    uint64_t HostToNetwork(uint64_t value) override;
    using TNetStack::HostToNetwork;
    void Listen(TNetStackSocketHandle s, int backlog) override;
    int WSGetLastError() override;
    void WSSetLastError(int error) override;
    // Adds 11001 "Host not found." to the stack's texts.
    std::string WSTranslateSocketErrorMsg(int error) override;
    uint16_t NetworkToHost(uint16_t value) override;
    uint32_t NetworkToHost(uint32_t value) override;
    uint64_t NetworkToHost(uint64_t value) override;
    using TNetStack::NetworkToHost;
    // Needs the packet-information option (19 at level 0 or 41) on the socket for the destination, and
    // option 21 for the TTL.
    int ReceiveMsg(TNetStackSocketHandle s, TNetBytes& buffer, TNetPacketInfo& packetInfo) override;
    bool SupportsIPv4() override;
    bool SupportsIPv6() override;
    // Enabled: SO_KEEPALIVE with TCP_KEEPIDLE and TCP_KEEPINTVL from the times (ms, rounded up to whole
    // seconds, at least 1); disabled: SO_KEEPALIVE off.
    void SetKeepAliveValues(TNetStackSocketHandle s, bool enabled, int timeMS, int intervalMS) override;
    // IPv4: the checksum of the array at offset. IPv6: over the ICMPv6 pseudo-header (the source address
    // the route to ip would use, ip, the length, next header 58) and the array.
    void WriteChecksum(TNetStackSocketHandle s, TNetBytes& buffer, int offset, const std::string& ip,
                       uint16_t port, TNetIPVersion ipVersion) override;
    // The addresses of the interfaces that are up, loopback interfaces last.
    void GetLocalAddressList(TNetStackLocalAddressList* addresses) override;

    int CloseSocketHandle(TNetStackSocketHandle s) override;
    // A blocking socket whose receive time-out ran out fails with 10060.
    int RecvOnSocket(TNetStackSocketHandle s, void* buffer, int length, int flags) override;
    // Never raises SIGPIPE; the result goes through CheckForSocketError.
    int SendOnSocket(TNetStackSocketHandle s, const void* buffer, int length, int flags) override;
    int ShutdownSocket(TNetStackSocketHandle s, int how) override;
    bool CheckIPVersionSupport(TNetIPVersion ipVersion) override;
    // Options in the library's numbers (level 0xFFFF is SOL_SOCKET, SO_RCVTIMEO is 0x1006 with a 32-bit
    // ms value, SO_LINGER a pair of 16-bit values, ...); an option with no counterpart here raises 10042.
    void GetSocketOption(TNetStackSocketHandle s, TNetSocketOptionLevel level, TNetSocketOption optName,
                         void* optVal, int& optLen) override;
    void SetSocketOption(TNetStackSocketHandle s, TNetSocketOptionLevel level, TNetSocketOption optName,
                         const void* optVal, int optLen) override;
    uint16_t WSGetServByName(const std::string& serviceName) override;
    void AddServByPortToList(uint16_t port, TStrings* list) override;
    int RecvFrom(TNetStackSocketHandle s, void* buffer, int length, int flags, std::string& ip,
                 uint16_t& port, TNetIPVersion& ipVersion) override;
    void WSSendTo(TNetStackSocketHandle s, const void* buffer, int length, int flags, const std::string& ip,
                  uint16_t port, TNetIPVersion ipVersion) override;
    // Close-on-exec; IPv6 sockets are IPv6 only. The overlapped flag needs nothing here (sockets stay
    // blocking).
    TNetStackSocketHandle WSSocket(int family, TNetSocketType socketType, TNetSocketProtocol protocol,
                                   bool overlapped = false) override;
    void SetBlocking(TNetStackSocketHandle s, bool value) override;
    bool WouldBlock(int result) override;

protected:
    std::string LookupHostAddress(const std::string& host, TNetIPVersion ipVersion) override;
    std::string ReadLocalHostName() override;
};

// --- The socket set ---

// Up to 64 sockets, waited on with poll through the binding's select. Every operation holds the list's
// lock; waits copy the set out and wait without it.
class TNetSocketListWindows : public TNetSocketList {
public:
    // Index outside 0..Count-1: ENetStackSetSizeExceeded "Set Size Exceeded.".
    TNetStackSocketHandle GetItem(int index) override;
    // A full set raises ENetStackSetSizeExceeded; duplicates are not checked.
    void Add(TNetStackSocketHandle s) override;
    TNetSocketList* Clone() override;
    int Count() override;
    // The last socket takes the place of the one removed.
    void Remove(TNetStackSocketHandle s) override;
    void Clear() override;
    bool ContainsSocket(TNetStackSocketHandle s) override;
    // Any socket lists (nullptr: none); each given list is refilled with its ready sockets.
    static bool Select(TNetSocketList* readList, TNetSocketList* writeList, TNetSocketList* exceptList,
                       int timeout = -2);
    bool SelectRead(int timeout = -2) override;
    bool SelectReadList(TNetSocketList*& list, int timeout = -2) override;

    win::TFDSet GetFDSet();
    void SetFDSet(const win::TFDSet& set);

private:
    win::TFDSet FFDSet;
};

} // namespace jov
