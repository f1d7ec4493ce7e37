/*
 * Wraps one socket of the current network stack together with its local and peer address, and
 * offers connecting, binding, accepting, sending and waiting on it. AllocateSocket and Accept
 * obtain a descriptor and pass it to SetHandle, which publishes it and reads its type; CloseSocket
 * takes it away again. Closing, replacing and shutting down run under FConnectionHandle, so
 * another thread can call Shutdown during a wait or a connect. After a Shutdown the connect
 * methods refuse to work until Reset lowers the flag.
 */
#include "jovNetSocketHandle.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "Format.h"
#include "jovNetAntiFreezeBase.h"
#include "jovNetExceptionCore.h"
#include "jovNetStackBSDBase.h"
#include "jovNetWinsock2.h"

namespace jov {

namespace {

constexpr std::string_view RSCouldNotBindSocket = "Could not bind socket.";
constexpr std::string_view RSInvalidPortRange = "Invalid Port Range (%d - %d)";
constexpr std::string_view RSCannotBindRange = "Can not bind in port range (%d - %d)";
constexpr std::string_view RSCannotSetIPVersionWhenConnected = "Cannot change IPVersion when connected";
constexpr std::string_view RSConnectionClosedGracefully = "Connection Closed Gracefully.";
constexpr std::string_view RSConnectTimeout = "Connect timed out.";

// ioctl command of the stack that switches a socket to non-blocking.
constexpr uint32_t NetFIONBIO = 0x8004667E;

TNetStack& Stack() {
    return *GSocketStack.operator->();
}

void SetNonBlocking(TNetStackSocketHandle s, bool AValue) {
    uint32_t arg = AValue ? 1 : 0;
    if (Stack().IOControl(s, NetFIONBIO, arg) == Net_SOCKET_ERROR) Stack().RaiseLastSocketError();
}

// Waits for events on one descriptor with poll, across signals; 0 on time-out. ATimeout < 0 waits
// without limit.
int PollOne(TNetStackSocketHandle s, short AEvents, int ATimeout, short& VREvents) {
    // Taken once before the loop, so signals do not lengthen the wait: with ATimeout 1000 and a
    // signal after 300 ms, the next round waits 700 ms.
    const uint64_t start = ReadTicks64();
    for (;;) {
        int wait = ATimeout;
        if (ATimeout > 0) {
            uint64_t elapsed = TicksSince(start);
            // The comparison comes before the subtraction, which would otherwise wrap below zero
            // once the time is used up. A wait of 0 still polls one last time.
            wait = elapsed >= static_cast<uint64_t>(ATimeout) ? 0 : static_cast<int>(ATimeout - elapsed);
        } else if (ATimeout < 0) {
            wait = -1;
        }
        pollfd p{s, AEvents, 0};
        int rc = win::WSAPoll(&p, 1, wait);
        if (rc >= 0) {
            VREvents = p.revents;
            return rc;
        }
        // An interrupted poll goes round again. Any other failure is first stored as a Winsock
        // error and then raised.
        if (errno != EINTR) {
            SetWinsockErrorFromErrno(errno);
            Stack().RaiseLastSocketError();
        }
    }
}

} // namespace

// ---- TNetSocketHandle ------------------------------------------------------------------------------------

TNetSocketHandle::TNetSocketHandle(TCollection* ACollection) : TCollectionItem(ACollection) {
    if (auto* handles = dynamic_cast<TNetSocketHandles*>(ACollection)) Port = handles->DefaultPort;
}

TNetSocketHandle::~TNetSocketHandle() {
    try {
        CloseSocket();
    } catch (...) {
        // A destructor does not raise; the descriptor is gone either way.
    }
}

TNetSocketList* TNetSocketHandle::ReadSocketList() {
    std::lock_guard lock(FConnectionHandle);
    // The list is made on first use and starts with the current descriptor, if there is one. From
    // then on SetHandle swaps the old descriptor for the new one, so the list follows the socket.
    if (!FReadSocketList) {
        FReadSocketList.reset(TNetSocketList::CreateSocketList());
        if (HandleAllocated()) FReadSocketList->Add(Handle());
    }
    return FReadSocketList.get();
}

void TNetSocketHandle::SetIPVersion(TNetIPVersion AValue) {
    if (AValue == FIPVersion) return;
    // AllocateSocket creates the socket for the version in FIPVersion, and an existing socket
    // cannot change its address family.
    if (HandleAllocated())
        throw ENetCannotSetIPVersionWhenConnected(std::string(RSCannotSetIPVersionWhenConnected));
    FIPVersion = AValue;
}

void TNetSocketHandle::SetBroadcastEnabled(bool AValue) {
    if (AValue == FBroadcastEnabled) return;
    FBroadcastEnabled = AValue;
    if (HandleAllocated()) SetSockOpt(Net_SOL_SOCKET, Net_SO_BROADCAST, AValue ? 1 : 0);
}

void TNetSocketHandle::SetUseNagle(bool AValue) {
    if (AValue == FUseNagle) return;
    FUseNagle = AValue;
    SetNagleOpt(AValue);
}

void TNetSocketHandle::SetNagleOpt(bool AEnabled) {
    // The option has the opposite sense: TCP_NODELAY 1 switches Nagle's algorithm off. It belongs
    // to TCP, hence the test for a stream socket.
    if (HandleAllocated() && FSocketType == Net_SOCK_STREAM)
        SetSockOpt(Net_SOL_TCP, Net_TCP_NODELAY, AEnabled ? 0 : 1);
}

void TNetSocketHandle::SetHandle(TNetStackSocketHandle AHandle) {
    // CloseSocket holds this lock when it calls here, so the lock has to allow the same thread to
    // take it twice.
    std::lock_guard lock(FConnectionHandle);
    // The old descriptor is only taken out of the read list and forgotten, not closed; a caller
    // that still owns an open one must disconnect it first.
    TNetStackSocketHandle old = Handle();
    if (old != Net_INVALID_SOCKET && FReadSocketList) FReadSocketList->Remove(old);
    // Stored before the option reads below, because GetSockOpt works on Handle(). If one of them
    // raises, the new descriptor is already in place and the caller has to clean up.
    FHandle.store(AHandle, std::memory_order_release);
    FHandleAllocated.store(AHandle != Net_INVALID_SOCKET, std::memory_order_release);
    if (AHandle == Net_INVALID_SOCKET) {
        FSocketType = 0;
        return;
    }
    if (FReadSocketList) FReadSocketList->Add(AHandle);
    int32_t type = 0;
    GetSockOpt(Net_SOL_SOCKET, Net_SO_TYPE, type);
    FSocketType = type;
    if (type == Net_SOCK_STREAM) {
        int32_t noDelay = 0;
        GetSockOpt(Net_SOL_TCP, Net_TCP_NODELAY, noDelay);
        // The field follows what the socket reports, not the other way round.
        FUseNagle = noDelay == 0;
    }
}

void TNetSocketHandle::AllocateSocket(TNetSocketType ASocketType, TNetSocketProtocol AProtocol) {
    CloseSocket();
    TNetStackSocketHandle s = Stack().NewSocketHandle(ASocketType, AProtocol, FIPVersion, OverLapped);
    try {
        SetHandle(s);
    } catch (...) {
        // The options of a socket that cannot be read leave it unusable: do not leak it.
        FHandleAllocated.store(false, std::memory_order_release);
        // Closed directly, since CloseSocket would return at once with the flag down. SetHandle
        // with the invalid value then returns before any option is read, so the failure that led
        // here cannot repeat.
        Stack().Disconnect(s);
        SetHandle(Net_INVALID_SOCKET);
        throw;
    }
}

void TNetSocketHandle::CloseSocket() {
    std::lock_guard lock(FConnectionHandle);
    // Makes a second call harmless.
    if (!HandleAllocated()) return;
    // Lowered before the descriptor is closed, so that other threads testing the flag stop using a
    // number the system may soon hand out again.
    FHandleAllocated.store(false, std::memory_order_release);
    try {
        Disconnect();
    } catch (...) {
        // The descriptor is forgotten even when closing it raised, so no later call closes it a
        // second time.
        SetHandle(Net_INVALID_SOCKET);
        throw;
    }
    SetHandle(Net_INVALID_SOCKET);
}

void TNetSocketHandle::Disconnect() {
    Stack().Disconnect(Handle());
}

void TNetSocketHandle::Shutdown() {
    // Holding the lock keeps CloseSocket from closing the descriptor between the test and the
    // shutdown call.
    std::lock_guard lock(FConnectionHandle);
    // Set even without a socket: a Shutdown that comes before Connect then makes Connect raise
    // WSAECONNABORTED instead of starting. The descriptor itself stays open until CloseSocket.
    FShutdownRequested.store(true, std::memory_order_release);
    if (!HandleAllocated()) return;
    TNetStackSocketHandle s = Handle();
    if (auto* bsd = dynamic_cast<TNetStackBSDBase*>(GSocketStack.Get()))
        bsd->ShutdownSocket(s, SHUT_RDWR);
    else
        win::shutdown(s, SHUT_RDWR);
}

void TNetSocketHandle::ReadBindings() {
    // A socket closed meanwhile (a time-out, a disconnect) has no bindings left to read.
    std::lock_guard lock(FConnectionHandle);
    if (!HandleAllocated()) return;
    UpdateBindingLocal();
    UpdateBindingPeer();
}

void TNetSocketHandle::Connect() {
    if (ShutdownRequested()) Stack().RaiseSocketError(win::WSAECONNABORTED);
    Stack().Connect(Handle(), PeerIP, PeerPort, FIPVersion);
    ReadBindings();
}

// Starts the connect on a non-blocking socket, waits for it to become writable and then asks the
// socket for the outcome. The restore object puts the socket back to blocking on every way out,
// including a time-out or an error.
void TNetSocketHandle::ConnectWithTimeout(int ATimeout) {
    if (ShutdownRequested()) Stack().RaiseSocketError(win::WSAECONNABORTED);
    const TNetStackSocketHandle s = Handle();
    SetNonBlocking(s, true);
    struct TRestoreBlocking {
        TNetStackSocketHandle Socket;
        ~TRestoreBlocking() {
            try {
                SetNonBlocking(Socket, false);
            } catch (...) {
                // The socket is failing anyway; its owner closes it.
            }
        }
    } restore{s};

    bool pending = false;
    try {
        Stack().Connect(s, PeerIP, PeerPort, FIPVersion);
    } catch (const ENetSocketError& e) {
        // These two codes mean that the connect is under way; others are real failures. A connect
        // that finishes at once skips the wait.
        if (e.LastError != win::WSAEWOULDBLOCK && e.LastError != win::WSAEINPROGRESS) throw;
        pending = true;
    }
    if (pending) {
        short events = 0;
        // A negative ATimeout becomes 0, a single check without waiting, and not the unlimited
        // wait PollOne would make of it.
        if (PollOne(s, POLLOUT, std::max(ATimeout, 0), events) == 0)
            throw ENetConnectTimeout(std::string(RSConnectTimeout));
        int32_t error = 0;
        // A failed connect also ends the poll, so being writable proves nothing; SO_ERROR tells
        // success (0) from failure.
        GetSockOpt(Net_SOL_SOCKET, Net_SO_ERROR, error);
        // A Shutdown from another thread can end the wait with no error on the socket, which would
        // otherwise pass for a connection.
        if (error == 0 && ShutdownRequested()) error = win::WSAECONNABORTED;
        if (error != 0) Stack().RaiseSocketError(error);
    }
    ReadBindings();
}

void TNetSocketHandle::Bind(bool AListening) {
    // With rsOSDependent the address is reused for listening sockets only.
    const bool reuse = ReuseSocket == rsTrue || (ReuseSocket == rsOSDependent && AListening);
    SetSockOpt(Net_SOL_SOCKET, Net_SO_REUSEADDR, reuse ? 1 : 0);
    // Keeps the IPv6 socket off IPv4 traffic, so an IPv4 socket can bind the same port beside it.
    if (FIPVersion == Net_IPv6) SetSockOpt(Net_SOL_IPV6, Net_IPV6_V6ONLY, 1);

    // The range counts only when no fixed Port is set and both bounds are given; with one bound at
    // 0 the system picks the port.
    if (Port == 0 && ClientPortMin != 0 && ClientPortMax != 0) {
        if (ClientPortMin > ClientPortMax)
            throw ENetInvalidPortRange(FormatEnglish(RSInvalidPortRange, ClientPortMin, ClientPortMax));
        // Goes from the top down: 5000 to 5002 tries 5002, 5001, 5000 and stops at the first that
        // binds.
        for (int port = ClientPortMax; port >= ClientPortMin; --port)
            if (TryBindPort(static_cast<uint16_t>(port))) return;
        throw ENetCanNotBindPortInRange(FormatEnglish(RSCannotBindRange, ClientPortMin, ClientPortMax));
    }
    try {
        Stack().Bind(Handle(), IP, Port, FIPVersion);
        // Reads the address back, so that after binding port 0 Port holds the number the system
        // chose.
        UpdateBindingLocal();
    } catch (const std::exception&) {
        ENetCouldNotBindSocket error{std::string(RSCouldNotBindSocket)};
        // The original error travels inside the general one. It can be fetched here only because
        // the handler is still active.
        error.SetInnerException(std::current_exception());
        throw error;
    }
}

bool TNetSocketHandle::TryBindPort(uint16_t APort) {
    try {
        Stack().Bind(Handle(), IP, APort, FIPVersion);
    } catch (const ENetSocketError&) {
        // Whatever socket error the bind gives, the caller moves on to the next port; other
        // exceptions pass through.
        return false;
    }
    // Outside the try block, so a failure to read the name is not mistaken for a port in use.
    UpdateBindingLocal();
    return true;
}

void TNetSocketHandle::Listen(int AQueueCount) {
    Stack().Listen(Handle(), AQueueCount);
}

bool TNetSocketHandle::Accept(TNetStackSocketHandle ASocket) {
    // Drops the former socket, both addresses and a pending shutdown request, so one handle object
    // can serve several accepts.
    Reset(true);
    std::string ip;
    uint16_t port = 0;
    TNetIPVersion version = Net_IPv4;
    TNetStackSocketHandle s = Stack().Accept(ASocket, ip, port, version);
    if (s == Net_INVALID_SOCKET) return false;
    // Set before UpdateBindingLocal, which passes the version to the stack.
    FIPVersion = version;
    try {
        SetHandle(s);
        UpdateBindingLocal();
        // The peer's address came with the accept: no second call asks the kernel for it.
        PeerIP = ip;
        PeerPort = port;
        FIPVersion = version;
    } catch (...) {
        // When SetHandle failed before storing s, CloseSocket would not know of it, so it is
        // closed here. Otherwise CloseSocket does it, and s is closed once in either case.
        if (Handle() != s) Stack().Disconnect(s);
        CloseSocket();
        throw;
    }
    return true;
}

int TNetSocketHandle::Receive(TNetBytes& VBuffer) {
    return Stack().Receive(Handle(), VBuffer);
}

// Takes what has already arrived and does not wait for more. The result 0 covers nothing waiting,
// a closed peer and an error alike, so it must not be read as the end of the connection.
int64_t TNetSocketHandle::ReceiveWaiting(uint8_t* ADest, int64_t ACount) {
    if (ACount <= 0 || !HandleAllocated()) return 0;
    const int fd = static_cast<int>(Handle());
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) return 0;
    ssize_t n;
    do {
        // Asks for no more than is waiting: with ACount 4096 and 100 octets there, 100.
        // MSG_DONTWAIT matters if another reader takes them after the count was read; the call
        // then fails instead of blocking.
        n = ::recv(fd, ADest, static_cast<size_t>(std::min<int64_t>(ACount, waiting)), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return std::max<ssize_t>(n, 0);
}

int TNetSocketHandle::Send(const TNetBytes& ABuffer, int AOffset, int ASize) {
    return Stack().Send(Handle(), ABuffer, AOffset, ASize);
}

int TNetSocketHandle::Send(const std::string& AData, INetTextEncodingPtr AByteEncoding) {
    EncodingOrDefault(AByteEncoding);
    TNetBytes bytes = AByteEncoding->GetBytes(AData);
    return Send(bytes, 0, -1);
}

void TNetSocketHandle::SendTo(const std::string& AIP, uint16_t APort, const TNetBytes& ABuffer,
                              TNetIPVersion AIPVersion) {
    SendTo(AIP, APort, ABuffer, 0, -1, AIPVersion);
}

void TNetSocketHandle::SendTo(const std::string& AIP, uint16_t APort, const TNetBytes& ABuffer, int AOffset,
                              int ASize, TNetIPVersion AIPVersion) {
    Stack().SendTo(Handle(), ABuffer, AOffset, ASize, AIP, APort, AIPVersion);
}

int TNetSocketHandle::RecvFrom(TNetBytes& ABuffer, std::string& VIP, uint16_t& VPort,
                               TNetIPVersion& VIPVersion) {
    return Stack().ReceiveFrom(Handle(), ABuffer, VIP, VPort, VIPVersion);
}

bool TNetSocketHandle::Readable(int AMSec) {
    // Any negative time means no limit, which WaitReadable knows as -2; other negative values it
    // would cut to 0.
    if (AMSec < 0) AMSec = -2;
    if (!HandleAllocated()) throw ENetConnClosedGracefully(std::string(RSConnectionClosedGracefully));
    if (!TNetAntiFreezeBase::ShouldUse()) return Select(AMSec);
    // The main thread of a windowed program keeps its window alive while it waits.
    TNetAntiFreezeBase* antiFreeze = GAntiFreeze.load();
    // At least 1 ms, so that each round really waits and the time left shrinks.
    const int step =
        std::max<int>(1, antiFreeze != nullptr ? static_cast<int>(antiFreeze->IdleTimeOut) : 250);
    if (AMSec == -2) {
        // An unlimited wait is cut into steps so that a socket closed meanwhile is noticed after
        // each one.
        while (!Select(step))
            if (!HandleAllocated()) return false;
        return true;
    }
    // With 600 ms and a step of 250 the waits are 250, 250 and 100. With 0 there is one check and
    // no wait.
    int left = AMSec;
    for (;;) {
        int wait = std::min(left, step);
        if (Select(wait)) return true;
        left -= wait;
        if (left <= 0) return false;
    }
}

bool TNetSocketHandle::WaitReadable(int ATimeout) {
    // Read once, so the test and the poll use the same descriptor even if the socket is closed in
    // between.
    TNetStackSocketHandle s = Handle();
    if (s == Net_INVALID_SOCKET) return false;
    short events = 0;
    // A closed or failed socket counts as readable: the read that follows reports it.
    return PollOne(s, POLLIN | POLLPRI, ATimeout == -2 ? -1 : std::max(ATimeout, 0), events) > 0;
}

bool TNetSocketHandle::Select(int ATimeout) {
    bool result = WaitReadable(ATimeout);
    // Runs after each wait, whatever came of it; the argument is true when nothing was ready.
    TNetAntiFreezeBase::DoProcess(!result);
    return result;
}

void TNetSocketHandle::Reset(bool AResetLocal) {
    CloseSocket();
    // CloseSocket returns early without an allocated socket, so the descriptor and the socket type
    // are cleared here in any case.
    SetHandle(Net_INVALID_SOCKET);
    FShutdownRequested.store(false, std::memory_order_release);
    // With AResetLocal false the local IP and Port survive, for a new socket on the same binding.
    if (AResetLocal) {
        IP.clear();
        Port = 0;
    }
    PeerIP.clear();
    PeerPort = 0;
    FIPVersion = Net_IPv4;
}

void TNetSocketHandle::SetPeer(const std::string& AIP, uint16_t APort, TNetIPVersion AIPVersion) {
    PeerIP = AIP;
    PeerPort = APort;
    // Local and peer address share this one version, so the later of SetPeer and SetBinding
    // decides it.
    FIPVersion = AIPVersion;
}

void TNetSocketHandle::SetBinding(const std::string& AIP, uint16_t APort, TNetIPVersion AIPVersion) {
    IP = AIP;
    Port = APort;
    FIPVersion = AIPVersion;
}

void TNetSocketHandle::UpdateBindingLocal() {
    Stack().GetSocketName(Handle(), IP, Port, FIPVersion);
}

void TNetSocketHandle::UpdateBindingPeer() {
    Stack().GetPeerName(Handle(), PeerIP, PeerPort, FIPVersion);
}

void TNetSocketHandle::SetSockOpt(TNetSocketOptionLevel ALevel, TNetSocketOption AOptName, int32_t AOptVal) {
    Stack().SetSocketOption(Handle(), ALevel, AOptName, AOptVal);
}

void TNetSocketHandle::GetSockOpt(TNetSocketOptionLevel ALevel, TNetSocketOption AOptName, int32_t& VOptVal) {
    Stack().GetSocketOption(Handle(), ALevel, AOptName, VOptVal);
}

void TNetSocketHandle::SetTTL(int AValue) {
    // IPv6 has a hop limit in place of the TTL, with an option level of its own.
    if (FIPVersion == Net_IPv6)
        SetSockOpt(Net_SOL_IPV6, Net_IPV6_UNICAST_HOPS, AValue);
    else
        SetSockOpt(Net_SOL_IP, Net_IP_TTL, AValue);
}

void TNetSocketHandle::SetKeepAliveValues(bool AEnabled, int ATimeMS, int AInterval) {
    Stack().SetKeepAliveValues(Handle(), AEnabled, ATimeMS, AInterval);
}

void TNetSocketHandle::SetLoopBack(bool AValue) {
    Stack().SetLoopBack(Handle(), AValue, FIPVersion);
}

void TNetSocketHandle::SetMulticastTTL(uint8_t AValue) {
    Stack().SetMulticastTTL(Handle(), AValue, FIPVersion);
}

void TNetSocketHandle::AddMulticastMembership(const std::string& AGroupIP) {
    Stack().AddMulticastMembership(Handle(), AGroupIP, IP, FIPVersion);
}

void TNetSocketHandle::DropMulticastMembership(const std::string& AGroupIP) {
    // The local IP goes along with the group, as it did when joining. It should be unchanged since
    // then, because a membership belongs to a group on one interface.
    Stack().DropMulticastMembership(Handle(), AGroupIP, IP, FIPVersion);
}

void TNetSocketHandle::Broadcast(const std::string& AData, uint16_t APort, const std::string& AIP,
                                 INetTextEncodingPtr AByteEncoding) {
    std::string ip;
    if (!AIP.empty()) {
        ip = Stack().ResolveHost(AIP, FIPVersion);
    } else {
        // IPv6 has no broadcast, so there is no default address to fall back on; a given AIP is
        // resolved and used for either version.
        if (FIPVersion == Net_IPv6) RaiseIPVersionUnsupported();
        ip = "255.255.255.255";
    }
    EncodingOrDefault(AByteEncoding);
    TNetBytes bytes = AByteEncoding->GetBytes(AData);
    // Switched on for this one send, whatever BroadcastEnabled says, and then set back to the
    // value in the field.
    SetSockOpt(Net_SOL_SOCKET, Net_SO_BROADCAST, 1);
    try {
        SendTo(ip, APort, bytes, FIPVersion);
    } catch (...) {
        // An error while setting the option back is swallowed, so the caller gets the one from the
        // send.
        try {
            SetSockOpt(Net_SOL_SOCKET, Net_SO_BROADCAST, FBroadcastEnabled ? 1 : 0);
        } catch (...) {
        }
        throw;
    }
    SetSockOpt(Net_SOL_SOCKET, Net_SO_BROADCAST, FBroadcastEnabled ? 1 : 0);
}

void TNetSocketHandle::Assign(TPersistent* Source) {
    auto* source = dynamic_cast<TNetSocketHandle*>(Source);
    if (source == nullptr) {
        TCollectionItem::Assign(Source);
        return;
    }
    // Copies the addresses and their version only. The descriptor stays with the source, so two
    // handles do not close the same socket.
    IP = source->IP;
    Port = source->Port;
    PeerIP = source->PeerIP;
    PeerPort = source->PeerPort;
    FIPVersion = source->FIPVersion;
}

// ---- TNetSocketHandles -----------------------------------------------------------------------------------

TNetSocketHandles::TNetSocketHandles(TPersistent* AOwner)
    : TOwnedCollection(AOwner, ItemClass<TNetSocketHandle>()) {}

TNetSocketHandle* TNetSocketHandles::Add() {
    auto* item = static_cast<TNetSocketHandle*>(TOwnedCollection::Add());
    item->Port = DefaultPort;
    return item;
}

TNetSocketHandle* TNetSocketHandles::BindingByHandle(TNetStackSocketHandle AHandle) const {
    for (int i = TOwnedCollection::Count() - 1; i >= 0; --i) {
        auto* item = static_cast<TNetSocketHandle*>(TOwnedCollection::Items(i));
        // The flag is tested as well as the number, so an item being closed is passed over and a
        // search for the invalid handle does not match unused items.
        if (item->HandleAllocated() && item->Handle() == AHandle) return item;
    }
    return nullptr;
}

TNetSocketHandle* TNetSocketHandles::Items(int AIndex) const {
    return static_cast<TNetSocketHandle*>(TOwnedCollection::Items(AIndex));
}

} // namespace jov
