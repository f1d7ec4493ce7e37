// One socket with its local binding, its peer and its options, and the bindings of a server. Every
// operation goes through the process-wide socket stack.
//
// Threads: a handle's socket is used by one thread at a time, its owner, which alone closes it. Another
// thread that must wake the owner out of a blocking wait (a read, a connect, an accept) calls Shutdown:
// that shuts both directions under ConnectionHandle, so it never reaches a descriptor number that the
// owner has closed and the system has handed out again.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "Objects.h"
#include "Sync.h"
#include "jovNetException.h"
#include "jovNetGlobal.h"
#include "jovNetStack.h"

namespace jov {

enum TNetReuseSocket { rsOSDependent, rsTrue, rsFalse };

// Socket options in the stack's numbers that the handle sets itself.
inline constexpr TNetSocketOption Net_SO_REUSEADDR = 0x0004;
inline constexpr TNetSocketOption Net_SO_BROADCAST = 0x0020;
inline constexpr TNetSocketOption Net_SO_ERROR = 0x1007;
inline constexpr TNetSocketOption Net_SO_TYPE = 0x1008;
inline constexpr TNetSocketOption Net_TCP_NODELAY = 1;
inline constexpr TNetSocketOption Net_IP_TTL = 4;
inline constexpr TNetSocketOption Net_IPV6_UNICAST_HOPS = 4;
inline constexpr TNetSocketOption Net_IPV6_V6ONLY = 27;

// The accept queue of Listen when none is given.
inline constexpr int NetMaxListenQueue = 128;

class TNetSocketHandles;

class TNetSocketHandle : public TCollectionItem {
public:
    // New items of a TNetSocketHandles take its DefaultPort.
    explicit TNetSocketHandle(TCollection* ACollection = nullptr);
    ~TNetSocketHandle() override;

    // (The ports and the flag stand before the texts: between them they left a hole each, which made every
    // connection's handle a size class larger.)
    // Tried from the highest port down when binding to port 0; both 0 = no range.
    uint16_t ClientPortMin = 0;
    uint16_t ClientPortMax = 0;
    // Local and peer ports (filled from the socket after bind, connect and accept).
    uint16_t Port = 0;
    uint16_t PeerPort = 0;
    // Allocate the socket for overlapped I/O.
    bool OverLapped = false;
    // Local and peer addresses (filled as the ports are).
    std::string IP;
    std::string PeerIP;
    TNetReuseSocket ReuseSocket = rsOSDependent;

    TNetStackSocketHandle Handle() const { return FHandle.load(std::memory_order_acquire); }
    bool HandleAllocated() const { return FHandleAllocated.load(std::memory_order_acquire); }
    // The system's type of the socket (1 = stream); 0 without a socket.
    int32_t SocketType() const { return FSocketType; }
    // Holds only this socket (made on first use).
    TNetSocketList* ReadSocketList();
    // Serializes closing the socket with the end of a connect and with Shutdown from other threads.
    TCriticalSection& ConnectionHandle() { return FConnectionHandle; }

    TNetIPVersion IPVersion() const { return FIPVersion; }
    // ENetCannotSetIPVersionWhenConnected while a socket is held.
    void SetIPVersion(TNetIPVersion AValue);
    bool BroadcastEnabled() const { return FBroadcastEnabled; }
    void SetBroadcastEnabled(bool AValue);
    // TCP_NODELAY is its negation.
    bool UseNagle() const { return FUseNagle; }
    void SetUseNagle(bool AValue);

    // Closes a held socket first.
    void AllocateSocket(TNetSocketType ASocketType = Net_SOCK_STREAM, TNetSocketProtocol AProtocol = 0);
    // Closes the socket (on the owner's thread only).
    virtual void CloseSocket();
    // The stack's disconnect of the socket; CloseSocket calls it.
    virtual void Disconnect();
    // A blocking connect to PeerIP:PeerPort; the local and peer bindings are read afterwards unless the
    // socket was closed meanwhile.
    virtual void Connect();
    // The same, waiting at most ATimeout ms (a non-blocking connect and a readiness wait on the calling
    // thread); ENetConnectTimeout when the time runs out. The socket is blocking again afterwards.
    void ConnectWithTimeout(int ATimeout);
    // Callable from any thread: wakes the owner out of a blocking read, accept or connect by shutting
    // both directions of the socket. The descriptor stays open until its owner closes it; a connect not
    // yet started fails.
    void Shutdown();
    // Shutdown was called since the last Reset.
    bool ShutdownRequested() const { return FShutdownRequested.load(std::memory_order_acquire); }

    // Binds IP:Port, or with Port 0 and a client port range the first free port of the range from the
    // top down. SO_REUSEADDR follows ReuseSocket; rsOSDependent sets it on a listener (so a server
    // restarts at once on its port) and leaves it off for the binding of an outgoing connection
    // (AListening False), where it would let a port range reuse a port that is taken. IPv6 sockets are
    // IPv6 only, so 0.0.0.0 and [::] can listen on one port side by side.
    void Bind(bool AListening = true);
    void Listen(int AQueueCount = NetMaxListenQueue);
    // Accepts a connection from the listening socket onto this handle; False when none was accepted.
    bool Accept(TNetStackSocketHandle ASocket);

    // The stack's results: byte counts; failures raise ENetSocketError.
    int Receive(TNetBytes& VBuffer);
    int Send(const TNetBytes& ABuffer, int AOffset = 0, int ASize = -1);
    int Send(const std::string& AData, INetTextEncodingPtr AByteEncoding = nullptr);
    void SendTo(const std::string& AIP, uint16_t APort, const TNetBytes& ABuffer,
                TNetIPVersion AIPVersion = Net_IPv4);
    void SendTo(const std::string& AIP, uint16_t APort, const TNetBytes& ABuffer, int AOffset, int ASize,
                TNetIPVersion AIPVersion = Net_IPv4);
    int RecvFrom(TNetBytes& ABuffer, std::string& VIP, uint16_t& VPort, TNetIPVersion& VIPVersion);
    // Receives up to ACount octets that already wait on the socket straight to ADest, without waiting
    // and without raising: the count, 0 when none wait (the end or an error is left as it is for the
    // next usual read to meet).
    int64_t ReceiveWaiting(uint8_t* ADest, int64_t ACount);

    // Waits until the socket is readable (which includes closed by the peer or shut down); -1 or any
    // negative time waits without limit. Without a socket raises ENetConnClosedGracefully.
    bool Readable(int AMSec = -1);
    // The readiness wait itself (ms; -2 without limit); False at once without a socket.
    bool Select(int ATimeout = -2);

    // Closes a held socket; clears the peer (and with AResetLocal the local binding); IPv4.
    void Reset(bool AResetLocal = true);
    void SetPeer(const std::string& AIP, uint16_t APort, TNetIPVersion AIPVersion = Net_IPv4);
    void SetBinding(const std::string& AIP, uint16_t APort, TNetIPVersion AIPVersion = Net_IPv4);
    void UpdateBindingLocal();
    void UpdateBindingPeer();

    void SetSockOpt(TNetSocketOptionLevel ALevel, TNetSocketOption AOptName, int32_t AOptVal);
    void GetSockOpt(TNetSocketOptionLevel ALevel, TNetSocketOption AOptName, int32_t& VOptVal);
    // On an allocated stream socket: TCP_NODELAY := not AEnabled.
    void SetNagleOpt(bool AEnabled);
    void SetTTL(int AValue);
    void SetKeepAliveValues(bool AEnabled, int ATimeMS, int AInterval);
    void SetLoopBack(bool AValue);
    void SetMulticastTTL(uint8_t AValue);
    void AddMulticastMembership(const std::string& AGroupIP);
    void DropMulticastMembership(const std::string& AGroupIP);
    // Sends AData to AIP (resolved; empty: 255.255.255.255, which IPv6 refuses) with SO_BROADCAST on for
    // the send.
    void Broadcast(const std::string& AData, uint16_t APort, const std::string& AIP = {},
                   INetTextEncodingPtr AByteEncoding = nullptr);

    // From another socket handle: IP, Port, PeerIP, PeerPort and IPVersion.
    void Assign(TPersistent* Source) override;

private:
    void SetHandle(TNetStackSocketHandle AHandle);
    void ReadBindings();
    bool TryBindPort(uint16_t APort);
    bool WaitReadable(int ATimeout);

    std::atomic<TNetStackSocketHandle> FHandle{Net_INVALID_SOCKET};
    std::atomic<bool> FHandleAllocated{false};
    std::atomic<bool> FShutdownRequested{false};
    int32_t FSocketType = 0;
    TNetIPVersion FIPVersion = Net_IPv4;
    bool FBroadcastEnabled = false;
    bool FUseNagle = true;
    TCriticalSection FConnectionHandle;
    TOwned<TNetSocketList> FReadSocketList;
};

// The bindings of a server.
class TNetSocketHandles : public TOwnedCollection {
public:
    explicit TNetSocketHandles(TPersistent* AOwner = nullptr);

    // A new binding on DefaultPort.
    TNetSocketHandle* Add();
    // The binding holding that socket, searched from the last to the first; nullptr when none.
    TNetSocketHandle* BindingByHandle(TNetStackSocketHandle AHandle) const;
    TNetSocketHandle* Items(int AIndex) const;
    int Count() const { return TOwnedCollection::Count(); }

    uint16_t DefaultPort = 0;
};

} // namespace jov
