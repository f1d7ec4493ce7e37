/*
 * Serves the Winsock-shaped socket interface with Linux calls, so callers keep the library's
 * option numbers, ioctl commands and error codes. UseNetStackWindows comes first: it runs the unit
 * start-up once and registers the stack and list classes, after which constructing a stack loads
 * the libraries under a lock and a started flag shared by all instances. Socket calls run through
 * the entries in win, text addresses are converted on the way in and out, and a failing call
 * usually has its errno mapped to the thread's socket error before that is raised or returned.
 * Options pass through one table that pairs the two numberings and names the value conversion.
 * Files are sent by a loop that handles broken pipes and full send buffers, and socket lists wait
 * on copies of their sets.
 */
#include "jovNetStackWindows.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "Text.h"
#include "jovNetIDN.h"
#include "jovNetWship6.h"

namespace jov {

// True once a constructor has loaded the libraries. It is written under GStartLock, apart from the
// unit's start-up, and ShutDownStackWindowsUnit clears it so that the next stack loads them again.
std::atomic<bool> GWinsockStarted{false};
// The stack constructed last, or null. The pointer does not own the object; the destructor clears
// it only while it still names the object being destroyed.
std::atomic<TNetStackWindows*> GWindowsStackInstance{nullptr};
// Both file hooks are null until StartUpStackWindowsUnit stores the two senders below, so a reader
// has to allow for null.
std::atomic<TNetServeFileFunc> GServeFileHook{nullptr};
std::atomic<TNetServeFileRangeFunc> GServeFileRangeHook{nullptr};

namespace {

// ---- numbers of the library and of this platform -------------------------------------------------------

constexpr int WinSOL_SOCKET = 0xFFFF;
// The IP, TCP and IPv6 levels have the same numbers on Linux; the socket level above does not,
// which is why OptionMaps carries a level for each side.
constexpr int WinIPPROTO_IP = 0;
constexpr int WinIPPROTO_TCP = 6;
constexpr int WinIPPROTO_IPV6 = 41;

// ioctl commands of the library.
constexpr uint32_t WinFIONBIO = 0x8004667E;
constexpr uint32_t WinFIONREAD = 0x4004667F;
constexpr uint32_t WinSIOCATMARK = 0x40047307;

// The address room announced to accept, getpeername, recvfrom and the like. The static_assert
// further down ensures that a sockaddr_storage really holds that many bytes.
constexpr int AddressBufferSize = 128;
// Room for the name that getnameinfo writes in HostByAddress, including its ending zero.
constexpr int HostNameBufferSize = 1025;
// The longest host name ReadLocalHostName takes; its buffer is one byte longer so that a cut name
// still ends in a zero.
constexpr int LocalHostNameSize = 250;

// Turns the stack's family number into the platform's. -1 marks an unknown family, which WSSocket
// reports as WSAEAFNOSUPPORT without trying to open a socket.
int LinuxFamily(int family) {
    switch (family) {
    case Net_PF_INET4:
        return AF_INET;
    case Net_PF_INET6:
        return AF_INET6;
    default:
        return -1;
    }
}

// How an option's value differs between the library's form and this platform's.
enum class TOptionValue {
    // The default branch of both option calls handles this kind. A caller's two-byte value 0xFFFF
    // is widened to 65535, not to -1, because short values are read as unsigned.
    Int,         // a 32-bit integer (a shorter value is widened)
    Raw,         // bytes passed as they are (membership requests, interface addresses)
    // Setting 2500 ms stores a timeval of 2 s and 500000 us; reading it back gives 2 * 1000 +
    // 500000 / 1000 = 2500.
    MSTime,      // the library's 32-bit milliseconds, a timeval here
    // Needs at least 4 bytes from the caller in both directions: first the on/off word, then the
    // seconds.
    Linger,      // the library's two 16-bit values, two ints here
    DontLinger,  // the inverse of SO_LINGER's on/off
    SocketError, // SO_ERROR: an errno here, a socket error code to the caller
    // Setting nonzero selects IP_PMTUDISC_DO and zero IP_PMTUDISC_DONT. Reading gives 1 for
    // IP_PMTUDISC_DO alone, so a socket left in another discovery mode reads as 0.
    DontFragment // IP_DONTFRAGMENT: the path-MTU discovery mode here
};

// One row of the option table. Level and Option are the caller's numbers and form the key;
// LinuxLevel and LinuxOption go to the system call, and Value picks the conversion.
struct TOptionMap {
    int Level;
    int Option;
    int LinuxLevel;
    int LinuxOption;
    TOptionValue Value;
};

// The inverted bits of the linger option 0x0080, that is 0xFFFFFF7F or -129 as an int. The look-up
// compares ints, so the constant has to be signed in the same way as the option passed in.
constexpr int WinSO_DONTLINGER = static_cast<int>(~0x0080u);

// An option without a row here is refused with WSAENOPROTOOPT by both option calls. Two rows lead
// to SO_LINGER and differ only in their conversion, so the choice has to be made on Value and not
// on the Linux option.
constexpr TOptionMap OptionMaps[] = {
    {WinSOL_SOCKET, 0x0001, SOL_SOCKET, SO_DEBUG, TOptionValue::Int},
    {WinSOL_SOCKET, 0x0002, SOL_SOCKET, SO_ACCEPTCONN, TOptionValue::Int},
    {WinSOL_SOCKET, 0x0004, SOL_SOCKET, SO_REUSEADDR, TOptionValue::Int},
    {WinSOL_SOCKET, 0x0008, SOL_SOCKET, SO_KEEPALIVE, TOptionValue::Int},
    {WinSOL_SOCKET, 0x0010, SOL_SOCKET, SO_DONTROUTE, TOptionValue::Int},
    {WinSOL_SOCKET, 0x0020, SOL_SOCKET, SO_BROADCAST, TOptionValue::Int},
    {WinSOL_SOCKET, 0x0080, SOL_SOCKET, SO_LINGER, TOptionValue::Linger},
    {WinSOL_SOCKET, 0x0100, SOL_SOCKET, SO_OOBINLINE, TOptionValue::Int},
    {WinSOL_SOCKET, WinSO_DONTLINGER, SOL_SOCKET, SO_LINGER, TOptionValue::DontLinger},
    {WinSOL_SOCKET, 0x1001, SOL_SOCKET, SO_SNDBUF, TOptionValue::Int},
    {WinSOL_SOCKET, 0x1002, SOL_SOCKET, SO_RCVBUF, TOptionValue::Int},
    {WinSOL_SOCKET, 0x1003, SOL_SOCKET, SO_SNDLOWAT, TOptionValue::Int},
    {WinSOL_SOCKET, 0x1004, SOL_SOCKET, SO_RCVLOWAT, TOptionValue::Int},
    {WinSOL_SOCKET, 0x1005, SOL_SOCKET, SO_SNDTIMEO, TOptionValue::MSTime},
    {WinSOL_SOCKET, 0x1006, SOL_SOCKET, SO_RCVTIMEO, TOptionValue::MSTime},
    {WinSOL_SOCKET, 0x1007, SOL_SOCKET, SO_ERROR, TOptionValue::SocketError},
    {WinSOL_SOCKET, 0x1008, SOL_SOCKET, SO_TYPE, TOptionValue::Int},
    // A bind to port 0 leaves the port to the connect that follows (Linux's own option sits at the IP
    // level, for IPv6 sockets as well).
    {WinSOL_SOCKET, 0x3007, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, TOptionValue::Int},

    {WinIPPROTO_IP, 1, IPPROTO_IP, IP_OPTIONS, TOptionValue::Raw},
    {WinIPPROTO_IP, 2, IPPROTO_IP, IP_HDRINCL, TOptionValue::Int},
    {WinIPPROTO_IP, 3, IPPROTO_IP, IP_TOS, TOptionValue::Int},
    {WinIPPROTO_IP, 4, IPPROTO_IP, IP_TTL, TOptionValue::Int},
    {WinIPPROTO_IP, 9, IPPROTO_IP, IP_MULTICAST_IF, TOptionValue::Raw},
    {WinIPPROTO_IP, 10, IPPROTO_IP, IP_MULTICAST_TTL, TOptionValue::Int},
    {WinIPPROTO_IP, 11, IPPROTO_IP, IP_MULTICAST_LOOP, TOptionValue::Int},
    {WinIPPROTO_IP, 12, IPPROTO_IP, IP_ADD_MEMBERSHIP, TOptionValue::Raw},
    {WinIPPROTO_IP, 13, IPPROTO_IP, IP_DROP_MEMBERSHIP, TOptionValue::Raw},
    {WinIPPROTO_IP, 14, IPPROTO_IP, IP_MTU_DISCOVER, TOptionValue::DontFragment},
    {WinIPPROTO_IP, 19, IPPROTO_IP, IP_PKTINFO, TOptionValue::Int},
    {WinIPPROTO_IP, 21, IPPROTO_IP, IP_RECVTTL, TOptionValue::Int},

    {WinIPPROTO_IPV6, 4, IPPROTO_IPV6, IPV6_UNICAST_HOPS, TOptionValue::Int},
    {WinIPPROTO_IPV6, 9, IPPROTO_IPV6, IPV6_MULTICAST_IF, TOptionValue::Int},
    {WinIPPROTO_IPV6, 10, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, TOptionValue::Int},
    {WinIPPROTO_IPV6, 11, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, TOptionValue::Int},
    {WinIPPROTO_IPV6, 12, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, TOptionValue::Raw},
    {WinIPPROTO_IPV6, 13, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, TOptionValue::Raw},
    {WinIPPROTO_IPV6, 19, IPPROTO_IPV6, IPV6_RECVPKTINFO, TOptionValue::Int},
    {WinIPPROTO_IPV6, 21, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, TOptionValue::Int},
    {WinIPPROTO_IPV6, 27, IPPROTO_IPV6, IPV6_V6ONLY, TOptionValue::Int},

    {WinIPPROTO_TCP, 1, IPPROTO_TCP, TCP_NODELAY, TOptionValue::Int},
    {WinIPPROTO_TCP, 3, IPPROTO_TCP, TCP_KEEPIDLE, TOptionValue::Int},
    {WinIPPROTO_TCP, 4, IPPROTO_TCP, TCP_MAXSEG, TOptionValue::Int},
    {WinIPPROTO_TCP, 16, IPPROTO_TCP, TCP_KEEPCNT, TOptionValue::Int},
    {WinIPPROTO_TCP, 17, IPPROTO_TCP, TCP_KEEPINTVL, TOptionValue::Int},
};

// Searches the table from the top and returns the first row whose level and option both match, or
// null. The level matters: option 4 is the TTL at the IP level but the segment size at the TCP
// level. The row is static, so the pointer stays valid.
const TOptionMap* FindOption(int level, int option) {
    for (const TOptionMap& map : OptionMaps)
        if (map.Level == level && map.Option == option) return &map;
    return nullptr;
}

// The value of an integer option as the caller gave it (1 to 4 bytes, host order).
int32_t ReadIntValue(const void* value, int length) {
    // Longer values are accepted and their first four bytes used. The copy through memcpy is
    // needed because the caller's memory may not be aligned for an int32_t.
    if (length >= 4) {
        int32_t v;
        std::memcpy(&v, value, sizeof v);
        return v;
    }
    if (length == 2) {
        uint16_t v;
        std::memcpy(&v, value, sizeof v);
        return v;
    }
    return *static_cast<const uint8_t*>(value);
}

// On entry length is the room at value, on return the bytes written. With room for 8 bytes, four
// are written and length becomes 4; with room for 2, the value 65537 is cut to its low 16 bits and
// arrives as 1. The room must be at least one byte, which GetSocketOption checks before it calls
// here.
void WriteIntValue(int32_t v, void* value, int& length) {
    if (length >= 4) {
        std::memcpy(value, &v, sizeof v);
        length = 4;
    } else if (length == 2) {
        auto w = static_cast<uint16_t>(v);
        std::memcpy(value, &w, sizeof w);
    } else {
        *static_cast<uint8_t*>(value) = static_cast<uint8_t>(v);
        length = 1;
    }
}

// A descriptor whose flags cannot be read counts as blocking, so an EAGAIN on it is reported as a
// time-out.
bool IsNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) != 0;
}

// Maps errno into the thread's socket error. EAGAIN on a blocking socket means its time-out ran out.
void SetErrorAfterTransfer(int fd, int error) {
    // On a non-blocking socket EAGAIN just means "try later". On a blocking one the kernel returns
    // the same errno when SO_RCVTIMEO or SO_SNDTIMEO has run out, so the socket's mode decides
    // which of the two the caller hears. Pass the errno in as saved: the fcntl made here may
    // change it.
    bool timedOut = (error == EAGAIN || error == EWOULDBLOCK) && !IsNonBlocking(fd);
    SetWinsockErrorFromErrno(error, timedOut);
}

// SIGPIPE is blocked while a call that cannot take MSG_NOSIGNAL writes to a socket; one raised by that
// call is taken off the thread again before the mask is restored.
class TSigPipeGuard {
public:
    // A SIGPIPE already pending must be blocked already, or it would have been delivered. In that
    // case the guard changes nothing, so that the earlier signal is not swallowed by the
    // destructor.
    TSigPipeGuard() {
        sigemptyset(&FPipe);
        sigaddset(&FPipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        FWasPending = sigismember(&pending, SIGPIPE) == 1;
        if (!FWasPending) pthread_sigmask(SIG_BLOCK, &FPipe, &FOld);
    }
    ~TSigPipeGuard() {
        if (FWasPending) return;
        // A peer that resets in the middle of a call raises SIGPIPE even when the call reports another
        // error (or a short count): what is pending now came from the call.
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        // The kernel sends the signal of a broken socket write to the writing thread, so this
        // thread can take it back. The zero time-out makes sigtimedwait return at once when there
        // is nothing to take, and the loop repeats it only after an interruption.
        if (FBrokenPipe || sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{};
            while (sigtimedwait(&FPipe, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        // This must follow the removal above. Unblocking with the signal still pending would
        // deliver it, and the default action of SIGPIPE ends the process.
        pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
    }
    TSigPipeGuard(const TSigPipeGuard&) = delete;
    TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

    // Called when the guarded call failed with EPIPE, so that the destructor tries to take the
    // signal without relying on the pending set alone.
    void BrokenPipe() { FBrokenPipe = true; }

private:
    sigset_t FPipe;
    // Filled only when the constructor blocked the signal. The destructor returns early in the
    // other case and so does not read it uninitialised.
    sigset_t FOld;
    bool FWasPending = false;
    bool FBrokenPipe = false;
};

// Calls `call` again while it fails with EINTR; the result and errno are those of the last call.
template <typename F> auto RetryOnInterrupt(F call) {
    // The callable must return -1 on failure and leave errno set. It runs again from scratch after
    // an interruption, so it suits calls that have done nothing when they report EINTR; connect is
    // not one of them and has its own handling below.
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

// A connect interrupted by a signal goes on in the background: wait for it and take its outcome.
int FinishInterruptedConnect(int fd) {
    // A non-blocking caller must not be held here, so it gets the answer it would have had without
    // the signal: in progress.
    if (IsNonBlocking(fd)) {
        errno = EINPROGRESS;
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    // Waits without a limit of its own. The socket becomes writable when the connection is made
    // and also when it fails, so readiness alone does not tell which happened.
    int rc = RetryOnInterrupt([&] { return win::WSAPoll(&p, 1, -1); });
    if (rc < 0) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the outcome of the background connect. It is put into errno so that Connect
    // can treat this like a direct failure of the call.
    if (win::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// Stores the code first, so that a later WSGetLastError agrees with the exception. The active
// stack raises it if there is one; the direct throw serves file sending without a stack and also
// keeps the promise not to return.
[[noreturn]] void RaiseSocketCode(int code) {
    win::WSASetLastError(code);
    if (TNetStack* stack = GSocketStack.Get()) stack->RaiseSocketError(code);
    throw ENetSocketError(code, FormatEnglish(RSStackSocketErrorFormat, code, SysWinsockErrorMessage(code)));
}

// Frees a getaddrinfo list through the entry that built it.
struct TAddrInfoList {
    addrinfo* List = nullptr;
    ~TAddrInfoList() {
        if (List != nullptr) {
            if (TFreeAddrInfoFunc freeList = win::freeaddrinfo.load()) freeList(List);
        }
    }
};

// Loads the entry once and hands back that copy, so the null check and the later call see the same
// pointer. A null entry raises WSANOTINITIALISED with the function's name.
template <typename F> F EntryOrRaise(const std::atomic<F>& entry, const char* name) {
    F func = entry.load(std::memory_order_acquire);
    if (func == nullptr) throw ENetWinsockStubError::Build(win::WSANOTINITIALISED, RSWinsockCallError, name);
    return func;
}

// ---- interface library ---------------------------------------------------------------------------------

std::mutex GIpHelperNameLock;
// Read when the library is loaded, so a new name has no effect on one that is already open.
// Guarded by GIpHelperNameLock.
std::string GIpHelperName = "libc.so.6";
std::atomic<void*> GIpHelperLibrary{nullptr};

// Stands in for getifaddrs when the library or its entry is missing. GetLocalAddressList
// recognises EOPNOTSUPP and leaves its list empty instead of raising.
int GetIfAddrsFallback(ifaddrs** list) {
    if (list != nullptr) *list = nullptr;
    errno = EOPNOTSUPP;
    return -1;
}

// Has nothing to free, since the fallback above hands out a null list.
void FreeIfAddrsFallback(ifaddrs*) {}

// A missing module, a missing symbol and a failing resolution all end in the fallback, so callers
// get a function they can call and need no null check.
template <typename F> F IpHelperEntry(const char* name, F fallback) {
    void* module = GIpHelperLibrary.load(std::memory_order_acquire);
    if (module != nullptr && GetLibraryProc(module, name) != nullptr) {
        try {
            return reinterpret_cast<F>(ResolveWinsockEntry(module, name));
        } catch (const ENetWinsockStubError&) {
        }
    }
    return fallback;
}

// The first call through win::GetIfAddrs lands here, finds the real function, stores it over the
// stub and forwards the call; later calls go straight to it. A fallback is stored in the same way
// and stays until UnloadIpHelperLibrary or the unit's start-up puts the stub back.
int GetIfAddrsStub(ifaddrs** list) {
    TGetIfAddrsFunc func = IpHelperEntry<TGetIfAddrsFunc>("getifaddrs", &GetIfAddrsFallback);
    win::GetIfAddrs.store(func);
    return func(list);
}

// Resolved separately from getifaddrs, on the first list that is freed.
void FreeIfAddrsStub(ifaddrs* list) {
    TFreeIfAddrsFunc func = IpHelperEntry<TFreeIfAddrsFunc>("freeifaddrs", &FreeIfAddrsFallback);
    win::FreeIfAddrs.store(func);
    func(list);
}

// Held while a constructor loads the libraries and while ShutDownStackWindowsUnit unloads them, so
// that neither sees the other's work half done.
std::mutex GStartLock;

} // namespace

namespace win {
std::atomic<TGetIfAddrsFunc> GetIfAddrs{&GetIfAddrsStub};
std::atomic<TFreeIfAddrsFunc> FreeIfAddrs{&FreeIfAddrsStub};
} // namespace win

std::string IpHelperLibraryName() {
    std::lock_guard lock(GIpHelperNameLock);
    return GIpHelperName;
}

// Takes effect at the next load that finds no library open. An empty name makes
// LoadIpHelperLibrary do nothing, which leaves the interface calls on their fallbacks.
void SetIpHelperLibraryName(const std::string& name) {
    std::lock_guard lock(GIpHelperNameLock);
    GIpHelperName = name;
}

// A failure is silent on purpose of the design here: the stack still starts, and only the list of
// local addresses stays empty.
void LoadIpHelperLibrary() {
    if (GIpHelperLibrary.load(std::memory_order_acquire) != nullptr) return;
    const std::string name = IpHelperLibraryName();
    if (name.empty()) return;
    void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return;
    void* expected = nullptr;
    // Two threads may both get this far. The one that finds the pointer already set closes its own
    // handle again, so a single reference remains for UnloadIpHelperLibrary to release.
    if (!GIpHelperLibrary.compare_exchange_strong(expected, module)) dlclose(module);
}

// The stubs go back before the module is closed, so that calls made afterwards resolve again
// instead of jumping through pointers into a closed library. The exchange lets just one of several
// callers close the handle. A call already running in the library is not waited for.
void UnloadIpHelperLibrary() {
    win::GetIfAddrs.store(&GetIfAddrsStub);
    win::FreeIfAddrs.store(&FreeIfAddrsStub);
    void* module = GIpHelperLibrary.exchange(nullptr);
    if (module != nullptr) dlclose(module);
}

// ---- start-up ------------------------------------------------------------------------------------------

void StartUpStackWindowsUnit() {
    StartUpWinsock2Unit();
    NetStackStartup();
    GWinsockStarted.store(false);
    GSocketListImplClass.store(SocketListClassOf<TNetSocketListWindows>());
    GServeFileHook.store(&SendFileThroughSocket);
    GServeFileRangeHook.store(&SendFileRangeThroughSocket);
    win::GetIfAddrs.store(&GetIfAddrsStub);
    win::FreeIfAddrs.store(&FreeIfAddrsStub);
}

// Function pointers and libraries go first and the flag last, all under the start lock, so a
// constructor running at the same time waits and then loads everything anew. Stacks that still
// exist lose their libraries here.
void ShutDownStackWindowsUnit() {
    std::lock_guard lock(GStartLock);
    UnloadAddrInfoFunctions();
    UnloadWinsockLibraries();
    UnloadIpHelperLibrary();
    GWinsockStarted.store(false);
}

void UseNetStackWindows() {
    // Another stack may already have started the libraries: the flag must not be cleared under it.
    static std::once_flag once;
    std::call_once(once, [] { StartUpStackWindowsUnit(); });
    // These registrations stand outside the call_once so that a later call selects this stack
    // again after another one had been chosen.
    GSocketListImplClass.store(SocketListClassOf<TNetSocketListWindows>());
    SetSocketStackClass(StackClassOf<TNetStackWindows>());
}

// ---- file sending --------------------------------------------------------------------------------------

int64_t SendFileThroughSocket(TNetStackSocketHandle socket, const std::string& fileName) {
    int fd = RetryOnInterrupt([&] { return ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        // Saved at once, because building the message may change errno.
        int error = errno;
        throw EFOpenError(FormatEnglish("Cannot open file \"%s\". %s", fileName, std::strerror(error)));
    }
    // Closes the file on each way out, including the exceptions thrown below and by the sending
    // loop.
    struct TCloser {
        int Fd;
        ~TCloser() { ::close(Fd); }
    } closer{fd};

    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw EFOpenError(FormatEnglish("Cannot open file \"%s\". %s", fileName, "Not a regular file"));
    // Only a hint to read ahead, with length 0 meaning up to the end of the file; its result does
    // not matter.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The file became shorter while it was sent: what it still had went out.
    return SendFileRangeThroughSocket(socket, fd, 0, info.st_size);
}

// Sends count bytes of an open file from offset on, without using or moving the file's own
// position, and leaves the file open for the caller. The count is returned only on a normal end:
// after an exception part of the range may already have gone out. A count of zero or less sends
// nothing and returns 0.
int64_t SendFileRangeThroughSocket(TNetStackSocketHandle socket, int file, int64_t offset, int64_t count) {
    off_t at = static_cast<off_t>(offset);
    const off_t end = static_cast<off_t>(offset + count);
    while (at < end) {
        ssize_t sent;
        int error = 0;
        {
            // The guard lives in a block of its own so that the signal mask is back in place
            // before the code below waits or raises.
            TSigPipeGuard guard;
            // The call moves at forward by what it sent, which is what the loop condition and the
            // returned count rest on. A short count therefore just leads to another round from the
            // new position.
            sent = RetryOnInterrupt(
                [&] { return win::TransmitFile(socket, file, &at, static_cast<size_t>(end - at)); });
            if (sent < 0) {
                // Must be read before the guard's destructor runs, since the signal calls in there
                // can overwrite errno.
                error = errno;
                if (error == EPIPE) guard.BrokenPipe();
            }
        }
        if (sent < 0) {
            // A full send buffer on a non-blocking socket is no failure here: the loop waits for
            // room and goes on. On a blocking socket the same errno means the send time-out ran
            // out, and it falls through to be raised.
            if ((error == EAGAIN || error == EWOULDBLOCK) && IsNonBlocking(socket)) {
                // The socket's send time-out holds here too: a peer that takes nothing for that long
                // ends the transfer as a blocking socket's would.
                timeval limit{};
                socklen_t length = sizeof limit;
                // -1 waits without limit and is kept when the socket has no send time-out.
                // Otherwise microseconds are rounded up: 1 s and 500000 us give 1500 ms, and 1 us
                // gives 1 ms and not 0, which would not wait at all. The cap keeps a huge time-out
                // from overflowing into a negative, endless wait.
                int wait = -1;
                if (::getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, &length) == 0 &&
                    (limit.tv_sec > 0 || limit.tv_usec > 0))
                    wait = static_cast<int>(std::min<int64_t>(
                        int64_t(limit.tv_sec) * 1000 + (limit.tv_usec + 999) / 1000, INT32_MAX));
                pollfd p{socket, POLLOUT, 0};
                const int ready = RetryOnInterrupt([&] { return win::WSAPoll(&p, 1, wait); });
                // Ready also covers a broken connection; the next TransmitFile then reports the
                // real error.
                if (ready > 0) continue;
                // A result of 0 means the wait ran out, and errno says nothing about that, so
                // ETIMEDOUT is supplied.
                SetWinsockErrorFromErrno(ready == 0 ? ETIMEDOUT : errno);
                RaiseSocketCode(win::WSAGetLastError());
            }
            SetErrorAfterTransfer(socket, error);
            RaiseSocketCode(win::WSAGetLastError());
        }
        // The file ended early: the caller learns it from the count.
        if (sent == 0) break;
    }
    // Measured from the position and not summed up, so it is right after any number of rounds:
    // from offset 100 to position 350 it is 250.
    return static_cast<int64_t>(at - static_cast<off_t>(offset));
}

// ---- TNetStackWindows ----------------------------------------------------------------------------------

TNetStackWindows::TNetStackWindows() {
    {
        // Keeps two stacks built at the same time from loading the libraries twice.
        std::lock_guard lock(GStartLock);
        // The socket library may have been unloaded under the flag (by the binding's own shutdown).
        if (!GWinsockStarted.load() || !IsWinsockLoaded()) {
            try {
                LoadWinsockLibrary();
                LoadAddrInfoFunctions();
                LoadIdnFunctions();
                LoadIpHelperLibrary();
            } catch (const Exception& e) {
                // Callers get one exception type for any library that failed to load. The flag is
                // still false then, so the next stack tries all the loads again.
                throw ENetStackInitializationFailed(e.Message());
            }
            GWinsockStarted.store(true);
        }
    }
    // Done last, so a constructor that failed above leaves no pointer to an object that was never
    // finished.
    GWindowsStackInstance.store(this);
}

TNetStackWindows::~TNetStackWindows() {
    // A failed compare_exchange writes the current value into its first argument, so it needs a
    // variable of its own. If a newer stack has registered meanwhile, its pointer is left alone.
    TNetStackWindows* self = this;
    GWindowsStackInstance.compare_exchange_strong(self, nullptr);
}

namespace {

// The address of ip and port in the form the socket calls take; an empty ip is any address.
socklen_t BuildAddress(TNetStackBSDBase& stack, const std::string& ip, uint16_t port, TNetIPVersion ipVersion,
                       sockaddr_storage& address) {
    // The zeros matter: with an empty ip the address bytes stay zero, which is the "any" address
    // in both families, and the IPv6 scope and flow fields have no other value set.
    std::memset(&address, 0, sizeof address);
    switch (ipVersion) {
    case Net_IPv4: {
        auto* sin = reinterpret_cast<sockaddr_in*>(&address);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        // Writes the four bytes in network order straight into the structure. Text that is no
        // address raises from there, before a socket call has been made.
        if (!ip.empty()) stack.TranslateStringToTInAddr(ip, &sin->sin_addr, Net_IPv4);
        return sizeof(sockaddr_in);
    }
    case Net_IPv6: {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&address);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        if (!ip.empty()) stack.TranslateStringToTInAddr(ip, &sin6->sin6_addr, Net_IPv6);
        return sizeof(sockaddr_in6);
    }
    }
    // Reached only for a version that is neither of the two, since both cases return.
    RaiseIPVersionUnsupported();
}

// Reads an address of either family; false for another family.
bool DecodeAddress(TNetStackBSDBase& stack, const sockaddr_storage& address, std::string& ip, uint16_t& port,
                   TNetIPVersion& ipVersion) {
    // The family in the structure decides, not what the caller expected. For another family the
    // output arguments are left untouched, and it is up to the caller to raise.
    switch (address.ss_family) {
    case AF_INET: {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&address);
        ip = stack.TranslateTInAddrToString(&sin->sin_addr, Net_IPv4);
        port = ntohs(sin->sin_port);
        ipVersion = Net_IPv4;
        return true;
    }
    case AF_INET6: {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ip = stack.TranslateTInAddrToString(&sin6->sin6_addr, Net_IPv6);
        port = ntohs(sin6->sin6_port);
        ipVersion = Net_IPv6;
        return true;
    }
    default:
        return false;
    }
}

// Calls are told they may write AddressBufferSize bytes into a sockaddr_storage; a smaller
// structure would be overrun, so this stops the build instead.
static_assert(sizeof(sockaddr_storage) >= AddressBufferSize);

} // namespace

// A failed accept is returned as -1 with the thread's error set, not raised, unlike Bind and
// Listen. The caller owns the returned socket.
TNetStackSocketHandle TNetStackWindows::Accept(TNetStackSocketHandle s, std::string& ip, uint16_t& port,
                                               TNetIPVersion& ipVersion) {
    sockaddr_storage address{};
    socklen_t length = AddressBufferSize;
    // Close-on-exec is asked for in the accept itself. Setting it afterwards would leave a moment
    // in which a program started by another thread inherits the socket.
    int result = RetryOnInterrupt(
        [&] { return win::AcceptEx(s, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC); });
    if (result == -1) {
        SetWinsockErrorFromErrno(errno);
        return result;
    }
    if (!DecodeAddress(*this, address, ip, port, ipVersion)) {
        // The connection must be closed before raising, as the caller never gets its handle.
        win::closesocket(result);
        RaiseIPVersionUnsupported();
    }
    return result;
}

// An empty ip binds to any address of the given version, and port 0 leaves the choice of port to
// the system.
void TNetStackWindows::Bind(TNetStackSocketHandle s, const std::string& ip, uint16_t port,
                            TNetIPVersion ipVersion) {
    sockaddr_storage address;
    socklen_t length = BuildAddress(*this, ip, port, ipVersion, address);
    int result = win::bind(s, reinterpret_cast<sockaddr*>(&address), length);
    // errno is mapped right after the call, because CheckForSocketError is given only the result
    // and nothing about the cause.
    if (result == -1) SetWinsockErrorFromErrno(errno);
    CheckForSocketError(result);
}

void TNetStackWindows::Connect(TNetStackSocketHandle s, const std::string& ip, uint16_t port,
                               TNetIPVersion ipVersion) {
    sockaddr_storage address;
    socklen_t length = BuildAddress(*this, ip, port, ipVersion, address);
    int result = win::connect(s, reinterpret_cast<sockaddr*>(&address), length);
    // Calling connect again would be wrong here: the first attempt is still running, and a second
    // call reports that and not its outcome.
    if (result == -1 && errno == EINTR) result = FinishInterruptedConnect(s);
    if (result == -1) SetWinsockErrorFromErrno(errno);
    CheckForSocketError(result);
}

// Ends the sending side first, so the peer sees an orderly end of the data. Both results are
// ignored; a shutdown that fails because the connection is already gone must not keep the handle
// from being closed.
void TNetStackWindows::Disconnect(TNetStackSocketHandle s) {
    win::shutdown(s, SHUT_WR);
    win::closesocket(s);
}

// Translates the three commands it knows and refuses others with WSAEINVAL before touching the
// socket. Errors are returned and not raised, and arg is changed only on success.
int TNetStackWindows::IOControl(TNetStackSocketHandle s, uint32_t cmd, uint32_t& arg) {
    unsigned long request;
    switch (cmd) {
    case WinFIONBIO:
        request = FIONBIO;
        break;
    case WinFIONREAD:
        request = FIONREAD;
        break;
    case WinSIOCATMARK:
        request = SIOCATMARK;
        break;
    default:
        win::WSASetLastError(win::WSAEINVAL);
        return Net_SOCKET_ERROR;
    }
    // The Linux calls read and write an int, so the caller's unsigned value goes through one of
    // that type.
    int value = static_cast<int>(arg);
    int result = win::ioctlsocket(s, request, &value);
    if (result == -1)
        SetWinsockErrorFromErrno(errno);
    else
        arg = static_cast<uint32_t>(value);
    return result;
}

// Raises when the socket is not connected, and also for an address that is neither IPv4 nor IPv6.
// The outputs are filled only when both steps succeed.
void TNetStackWindows::GetPeerName(TNetStackSocketHandle s, std::string& ip, uint16_t& port,
                                   TNetIPVersion& ipVersion) {
    sockaddr_storage address{};
    socklen_t length = AddressBufferSize;
    int result = win::getpeername(s, reinterpret_cast<sockaddr*>(&address), &length);
    if (result == -1) SetWinsockErrorFromErrno(errno);
    CheckForSocketError(result);
    if (!DecodeAddress(*this, address, ip, port, ipVersion)) RaiseIPVersionUnsupported();
}

void TNetStackWindows::GetSocketName(TNetStackSocketHandle s, std::string& ip, uint16_t& port,
                                     TNetIPVersion& ipVersion) {
    sockaddr_storage address{};
    socklen_t length = AddressBufferSize;
    int result = win::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    if (result == -1) SetWinsockErrorFromErrno(errno);
    CheckForSocketError(result);
    if (!DecodeAddress(*this, address, ip, port, ipVersion)) RaiseIPVersionUnsupported();
}

// Works in two steps: getaddrinfo turns the text into a binary address, getnameinfo looks up its
// name. Failures of either are translated from the resolver's own codes, which are not errno
// values.
std::string TNetStackWindows::HostByAddress(const std::string& address, TNetIPVersion ipVersion) {
    if (ipVersion != Net_IPv4 && ipVersion != Net_IPv6) RaiseIPVersionUnsupported();
    TGetAddrInfoFunc getAddrInfo = EntryOrRaise(win::getaddrinfo, "getaddrinfo");
    TGetNameInfoFunc getNameInfo = EntryOrRaise(win::getnameinfo, "getnameinfo");

    addrinfo hints{};
    hints.ai_family = ipVersion == Net_IPv4 ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    // Takes the text as a numeric address only, so a host name passed in by mistake fails instead
    // of being looked up.
    hints.ai_flags = AI_NUMERICHOST;
    TAddrInfoList list;
    int rc = getAddrInfo(address.c_str(), nullptr, &hints, &list.List);
    if (rc != 0) RaiseSocketError(AddrInfoErrorToSocketError(rc));
    if (list.List == nullptr) RaiseSocketError(win::WSAHOST_NOT_FOUND);

    char host[HostNameBufferSize] = {};
    // NI_NAMEREQD makes an address without a name an error; without it the address would come back
    // as text and pass for a host name.
    rc = getNameInfo(list.List->ai_addr, list.List->ai_addrlen, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) RaiseSocketError(AddrInfoErrorToSocketError(rc));
    return std::string(host, strnlen(host, sizeof host));
}

uint16_t TNetStackWindows::HostToNetwork(uint16_t value) {
    return win::htons(value);
}

uint32_t TNetStackWindows::HostToNetwork(uint32_t value) {
    return win::htonl(value);
}

// Converts each 32-bit half and swaps the two. On a little-endian host 0x0102030405060708 has the
// low half 05060708, which becomes 08070605 and moves to the top, and the high half becomes
// 04030201, giving 0x0807060504030201.
uint64_t TNetStackWindows::HostToNetwork(uint64_t value) {
    uint32_t low = win::htonl(static_cast<uint32_t>(value));
    uint32_t high = win::htonl(static_cast<uint32_t>(value >> 32));
    return (uint64_t(low) << 32) | high;
}

uint16_t TNetStackWindows::NetworkToHost(uint16_t value) {
    return win::ntohs(value);
}

uint32_t TNetStackWindows::NetworkToHost(uint32_t value) {
    return win::ntohl(value);
}

// The same steps as HostToNetwork, which undo themselves: on a little-endian host applying both
// returns the starting value.
uint64_t TNetStackWindows::NetworkToHost(uint64_t value) {
    uint32_t low = win::ntohl(static_cast<uint32_t>(value));
    uint32_t high = win::ntohl(static_cast<uint32_t>(value >> 32));
    return (uint64_t(low) << 32) | high;
}

void TNetStackWindows::Listen(TNetStackSocketHandle s, int backlog) {
    int result = win::listen(s, backlog);
    if (result == -1) SetWinsockErrorFromErrno(errno);
    CheckForSocketError(result);
}

// Only the returned value is replaced; the thread's stored error stays as it was.
int TNetStackWindows::WSGetLastError() {
    int result = win::WSAGetLastError();
    // An NTSTATUS that some providers leak for an unreachable host.
    if (static_cast<uint32_t>(result) == 0xC000023Du) result = win::WSAEHOSTUNREACH;
    return result;
}

void TNetStackWindows::WSSetLastError(int error) {
    win::WSASetLastError(error);
}

// Gives the failed host look-up a text of its own and leaves other codes to the base class.
std::string TNetStackWindows::WSTranslateSocketErrorMsg(int error) {
    if (error == win::WSAHOST_NOT_FOUND)
        return FormatEnglish(RSStackSocketErrorFormat, error, "Host not found.");
    return TNetStackBSDBase::WSTranslateSocketErrorMsg(error);
}

// Receives one datagram into the buffer at its present size and returns the number of bytes; the
// buffer is not shrunk to it. Destination address, interface and TTL come from control messages,
// which Linux delivers only after the matching receive options were turned on for the socket.
// Without them those fields keep the values Reset gave them.
int TNetStackWindows::ReceiveMsg(TNetStackSocketHandle s, TNetBytes& buffer, TNetPacketInfo& packetInfo) {
    sockaddr_storage source{};
    iovec data{buffer.data(), buffer.size()};
    // Room for the packet information and the hop limit of either family, with space to spare.
    alignas(cmsghdr) uint8_t control[256];
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = AddressBufferSize;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    ssize_t received = RetryOnInterrupt([&] { return win::WSARecvMsg(s, &message, 0); });
    if (received == -1) {
        SetErrorAfterTransfer(s, errno);
    } else if ((message.msg_flags & MSG_TRUNC) != 0) {
        // A datagram larger than the buffer lost its tail: report it as the original platform does.
        win::WSASetLastError(win::WSAEMSGSIZE);
        // The system call itself succeeded, so the failure has to be made up here for
        // CheckForSocketError to see it.
        received = -1;
    }
    int result = CheckForSocketError(static_cast<int>(received));

    // Clears what an earlier datagram left behind, since the loop below fills only fields for
    // which a message arrived.
    packetInfo.Reset();
    if (!DecodeAddress(*this, source, packetInfo.SourceIP, packetInfo.SourcePort, packetInfo.SourceIPVersion))
        RaiseIPVersionUnsupported();

    for (cmsghdr* header = ControlMessageFirst(message); header != nullptr;
         header = ControlMessageNext(message, header)) {
        const uint8_t* payload = ControlMessageData(header);
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO &&
            source.ss_family == AF_INET) {
            in_pktinfo info;
            // The payload is copied out because it need not be aligned for the structure; the same
            // holds for the other two kinds below.
            std::memcpy(&info, payload, sizeof info);
            packetInfo.DestIP = TranslateTInAddrToString(&info.ipi_addr, Net_IPv4);
            packetInfo.DestIF = static_cast<uint32_t>(info.ipi_ifindex);
            packetInfo.DestIPVersion = Net_IPv4;
        } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO &&
                   source.ss_family == AF_INET6) {
            in6_pktinfo info;
            std::memcpy(&info, payload, sizeof info);
            packetInfo.DestIP = TranslateTInAddrToString(&info.ipi6_addr, Net_IPv6);
            packetInfo.DestIF = info.ipi6_ifindex;
            packetInfo.DestIPVersion = Net_IPv6;
        } else if ((header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TTL) ||
                   (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_HOPLIMIT)) {
            // Both families deliver the value as an int, while the packet information holds it in
            // one byte, enough for the protocol's range of 0 to 255.
            int ttl;
            std::memcpy(&ttl, payload, sizeof ttl);
            packetInfo.TTL = static_cast<uint8_t>(ttl);
        }
    }
    return result;
}

bool TNetStackWindows::SupportsIPv4() {
    return CheckIPVersionSupport(Net_IPv4);
}

bool TNetStackWindows::SupportsIPv6() {
    return CheckIPVersionSupport(Net_IPv6);
}

void TNetStackWindows::SetKeepAliveValues(TNetStackSocketHandle s, bool enabled, int timeMS, int intervalMS) {
    if (!enabled) {
        // With 0 as an int this picks the 32-bit overload of the base class, which ends in the raw
        // SetSocketOption below and raises on failure.
        SetSocketOption(s, Net_SOL_SOCKET, Net_SO_KEEPALIVE, 0);
        return;
    }
    // Whole seconds here; a time that is not a whole second is rounded up, never to 0.
    auto seconds = [](int ms) { return std::max(1, static_cast<int>((int64_t(ms) + 999) / 1000)); };
    int on = 1;
    int idle = seconds(timeMS);
    int interval = seconds(intervalMS);
    // As with the original's single control call, the outcome is not examined.
    win::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    win::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    win::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// Computes the checksum over the buffer as it stands, including the bytes at offset, and then
// stores it there. For IPv4 the buffer alone is summed and ip and port are not used; for IPv6 a
// pseudo header with both addresses goes in front.
void TNetStackWindows::WriteChecksum(TNetStackSocketHandle s, TNetBytes& buffer, int offset,
                                     const std::string& ip, uint16_t port, TNetIPVersion ipVersion) {
    (void)s;
    switch (ipVersion) {
    case Net_IPv4:
        WordToBytesAt(CalcCheckSum(buffer), buffer, offset);
        return;
    case Net_IPv6: {
        // The source address is the one the route to the destination would use: a datagram socket
        // connected there tells it without sending anything.
        sockaddr_storage destination;
        socklen_t length = BuildAddress(*this, ip, port, Net_IPv6, destination);
        // Connecting a datagram socket makes the kernel choose a route and a source address, which
        // getsockname then reveals.
        int probe = WSSocket(Net_PF_INET6, Net_SOCK_DGRAM, Net_IPPROTO_UDP);
        if (probe == Net_INVALID_SOCKET) RaiseLastSocketError();
        sockaddr_storage source{};
        socklen_t sourceLength = sizeof source;
        int result = win::connect(probe, reinterpret_cast<sockaddr*>(&destination), length);
        if (result == 0)
            result = win::getsockname(probe, reinterpret_cast<sockaddr*>(&source), &sourceLength);
        // Mapped before the probe is closed, since closing may change errno; the result is
        // examined only afterwards so that the probe is closed on failure too.
        if (result == -1) SetWinsockErrorFromErrno(errno);
        win::closesocket(probe);
        CheckForSocketError(result);

        // Layout of the 40 bytes: source address at 0, destination at 16, payload length in
        // network order at 32, three zero bytes, and the next-header number in byte 39. The zeros
        // come from this initialisation.
        TNetBytes pseudo(40, 0);
        std::memcpy(pseudo.data(), &reinterpret_cast<sockaddr_in6*>(&source)->sin6_addr, 16);
        std::memcpy(pseudo.data() + 16, &reinterpret_cast<sockaddr_in6*>(&destination)->sin6_addr, 16);
        uint32_t upperLength = htonl(static_cast<uint32_t>(buffer.size()));
        std::memcpy(pseudo.data() + 32, &upperLength, 4);
        pseudo[39] = 58; // ICMPv6
        // The payload is appended to a copy, so the caller's buffer changes only where the
        // checksum is written.
        pseudo.insert(pseudo.end(), buffer.begin(), buffer.end());
        WordToBytesAt(CalcCheckSum(pseudo), buffer, offset);
        return;
    }
    }
    RaiseIPVersionUnsupported();
}

// Adds the addresses of interfaces that are up to the caller's list, without clearing what it
// already holds. An interface with several addresses gives several items, and entries that are
// neither IPv4 nor IPv6 are passed over.
void TNetStackWindows::GetLocalAddressList(TNetStackLocalAddressList* addresses) {
    ifaddrs* list = nullptr;
    if (win::GetIfAddrs.load()(&list) != 0) {
        int error = errno;
        // No interface library: the list stays empty, as it does for a system without the calls.
        if (error == EOPNOTSUPP || error == ENOSYS) return;
        RaiseLastOSError(error);
    }
    // The system's list is released even when creating an item throws.
    struct TFreeList {
        ifaddrs* List;
        ~TFreeList() {
            if (List != nullptr) win::FreeIfAddrs.load()(List);
        }
    } freeList{list};

    addresses->BeginUpdate();
    try {
        // Loopback interfaces last, so that the first address is one that other hosts can reach.
        for (int pass = 0; pass < 2; ++pass) {
            for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
                // An interface without an address has a null pointer here, so this test must come
                // before the family is read.
                if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
                bool loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
                if (loopback != (pass == 1)) continue;
                std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
                // 0 stands for an unknown index; if_nametoindex also returns it when the interface
                // has vanished since the list was made.
                uint32_t index = entry->ifa_name != nullptr ? if_nametoindex(entry->ifa_name) : 0;
                if (entry->ifa_addr->sa_family == AF_INET) {
                    const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                    std::string mask;
                    if (entry->ifa_netmask != nullptr)
                        mask = TranslateTInAddrToString(
                            &reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr, Net_IPv4);
                    auto* item = New<TNetStackLocalAddressIPv4>(
                        addresses, mask, TranslateTInAddrToString(&sin->sin_addr, Net_IPv4));
                    item->InterfaceName = name;
                    item->InterfaceIndex = index;
                } else if (entry->ifa_addr->sa_family == AF_INET6) {
                    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
                    auto* item = New<TNetStackLocalAddressIPv6>(
                        addresses, TranslateTInAddrToString(&sin6->sin6_addr, Net_IPv6));
                    item->InterfaceName = name;
                    item->InterfaceIndex = index;
                }
            }
        }
    } catch (...) {
        // BeginUpdate must be matched on the failing path as well, or the list would stay in its
        // updating state.
        addresses->EndUpdate();
        throw;
    }
    addresses->EndUpdate();
}

int TNetStackWindows::CloseSocketHandle(TNetStackSocketHandle s) {
    return win::closesocket(s);
}

// Returns the count or -1 with the thread's error set, and leaves raising to the caller. On a
// stream socket 0 means that the peer has finished sending.
int TNetStackWindows::RecvOnSocket(TNetStackSocketHandle s, void* buffer, int length, int flags) {
    ssize_t result =
        RetryOnInterrupt([&] { return win::recv(s, buffer, static_cast<size_t>(length), flags); });
    if (result == -1) SetErrorAfterTransfer(s, errno);
    return static_cast<int>(result);
}

int TNetStackWindows::SendOnSocket(TNetStackSocketHandle s, const void* buffer, int length, int flags) {
    ssize_t result = RetryOnInterrupt(
        [&] { return win::send(s, buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL); });
    if (result == -1) SetErrorAfterTransfer(s, errno);
    return CheckForSocketError(static_cast<int>(result));
}

int TNetStackWindows::ShutdownSocket(TNetStackSocketHandle s, int how) {
    // The library's 0, 1 and 2 (receive, send, both) are this platform's numbers too.
    int result = win::shutdown(s, how);
    if (result == -1) SetWinsockErrorFromErrno(errno);
    return result;
}

// Finds out by opening a stream socket of the family and closing it again. Nothing is remembered
// between calls, and a false for a known version leaves the reason as the thread's socket error.
bool TNetStackWindows::CheckIPVersionSupport(TNetIPVersion ipVersion) {
    int family;
    switch (ipVersion) {
    case Net_IPv4:
        family = AF_INET;
        break;
    case Net_IPv6:
        family = AF_INET6;
        break;
    default:
        return false;
    }
    int s = win::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s == -1) {
        SetWinsockErrorFromErrno(errno);
        return false;
    }
    win::closesocket(s);
    return true;
}

// Reads an option in the platform's form and converts it to the library's. optLen must hold the
// room at optVal; on success it becomes the size written, and on failure it is unchanged.
void TNetStackWindows::GetSocketOption(TNetStackSocketHandle s, TNetSocketOptionLevel level,
                                       TNetSocketOption optName, void* optVal, int& optLen) {
    const TOptionMap* map = FindOption(level, optName);
    if (map == nullptr) RaiseSocketError(win::WSAENOPROTOOPT);
    // The conversions below write through optVal without further checks, so null or empty memory
    // has to be refused first.
    if (optLen <= 0 || optVal == nullptr) RaiseSocketError(win::WSAEFAULT);

    int result;
    switch (map->Value) {
    case TOptionValue::Raw: {
        socklen_t length = static_cast<socklen_t>(optLen);
        result = win::getsockopt(s, map->LinuxLevel, map->LinuxOption, optVal, &length);
        if (result == 0) optLen = static_cast<int>(length);
        break;
    }
    case TOptionValue::MSTime: {
        timeval tv{};
        socklen_t length = sizeof tv;
        result = win::getsockopt(s, map->LinuxLevel, map->LinuxOption, &tv, &length);
        if (result == 0)
            WriteIntValue(static_cast<int32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000), optVal, optLen);
        break;
    }
    case TOptionValue::Linger:
    case TOptionValue::DontLinger: {
        linger value{};
        socklen_t length = sizeof value;
        result = win::getsockopt(s, map->LinuxLevel, map->LinuxOption, &value, &length);
        if (result != 0) break;
        if (map->Value == TOptionValue::DontLinger) {
            // The inverse of the linger switch: lingering off reads as 1. The linger time is not
            // reported by this option.
            WriteIntValue(value.l_onoff == 0 ? 1 : 0, optVal, optLen);
        } else {
            if (optLen < 4) RaiseSocketError(win::WSAEFAULT);
            uint16_t pair[2] = {static_cast<uint16_t>(value.l_onoff), static_cast<uint16_t>(value.l_linger)};
            std::memcpy(optVal, pair, sizeof pair);
            optLen = sizeof pair;
        }
        break;
    }
    default: {
        int value = 0;
        socklen_t length = sizeof value;
        result = win::getsockopt(s, map->LinuxLevel, map->LinuxOption, &value, &length);
        if (result != 0) break;
        // SO_ERROR carries an errno as its value, which would mean nothing to a caller that knows
        // only the library's codes. Reading it also clears it in the kernel, so the value must
        // reach the caller now.
        if (map->Value == TOptionValue::SocketError)
            value = ErrnoToWinsockError(value);
        else if (map->Value == TOptionValue::DontFragment)
            value = value == IP_PMTUDISC_DO ? 1 : 0;
        else if (length == 1)
            value &= 0xFF;
        WriteIntValue(value, optVal, optLen);
        break;
    }
    }
    if (result == -1) SetWinsockErrorFromErrno(errno);
    CheckForSocketError(result);
}

// Takes the library's option and value and writes the platform's. A value the conversion cannot
// use is raised before the socket is touched.
void TNetStackWindows::SetSocketOption(TNetStackSocketHandle s, TNetSocketOptionLevel level,
                                       TNetSocketOption optName, const void* optVal, int optLen) {
    const TOptionMap* map = FindOption(level, optName);
    if (map == nullptr) RaiseSocketError(win::WSAENOPROTOOPT);
    if (optLen <= 0 || optVal == nullptr) RaiseSocketError(win::WSAEFAULT);

    int result;
    switch (map->Value) {
    case TOptionValue::Raw:
        result =
            win::setsockopt(s, map->LinuxLevel, map->LinuxOption, optVal, static_cast<socklen_t>(optLen));
        break;
    case TOptionValue::MSTime: {
        int32_t ms = ReadIntValue(optVal, optLen);
        // The division and remainder below would give negative parts for a negative time.
        if (ms < 0) RaiseSocketError(win::WSAEINVAL);
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        result = win::setsockopt(s, map->LinuxLevel, map->LinuxOption, &tv, sizeof tv);
        break;
    }
    case TOptionValue::Linger: {
        // Fewer bytes could not hold both 16-bit words that are copied next.
        if (optLen < 4) RaiseSocketError(win::WSAEFAULT);
        uint16_t pair[2];
        std::memcpy(pair, optVal, sizeof pair);
        linger value{pair[0] != 0 ? 1 : 0, pair[1]};
        result = win::setsockopt(s, map->LinuxLevel, map->LinuxOption, &value, sizeof value);
        break;
    }
    case TOptionValue::DontLinger: {
        // Turning "don't linger" off lingers with the time already set.
        linger value{};
        socklen_t length = sizeof value;
        // Linux keeps switch and time in one structure, so the present time has to be read first;
        // writing only the switch would set the time to 0.
        result = win::getsockopt(s, map->LinuxLevel, map->LinuxOption, &value, &length);
        if (result == 0) {
            value.l_onoff = ReadIntValue(optVal, optLen) != 0 ? 0 : 1;
            result = win::setsockopt(s, map->LinuxLevel, map->LinuxOption, &value, sizeof value);
        }
        break;
    }
    case TOptionValue::DontFragment: {
        int mode = ReadIntValue(optVal, optLen) != 0 ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
        result = win::setsockopt(s, map->LinuxLevel, map->LinuxOption, &mode, sizeof mode);
        break;
    }
    default: {
        int value = ReadIntValue(optVal, optLen);
        result = win::setsockopt(s, map->LinuxLevel, map->LinuxOption, &value, sizeof value);
        break;
    }
    }
    if (result == -1) SetWinsockErrorFromErrno(errno);
    CheckForSocketError(result);
}

// Asks the service database first and takes the text as a number only when there is no such
// service, so "http" and " 8080 " both work. Numbers from 0 to 65535 pass; 65536, -1 and other
// text raise ENetInvalidServiceName.
uint16_t TNetStackWindows::WSGetServByName(const std::string& serviceName) {
    {
        // The entry returned lies in memory that the next database call may overwrite, so the lock
        // is held until the port has been read from it.
        std::lock_guard lock(NetDatabaseLock());
        if (servent* found = win::getservbyname(serviceName.c_str(), nullptr))
            return win::ntohs(static_cast<uint16_t>(found->s_port));
    }
    int64_t port = -1;
    try {
        port = ParseInt64(Trim(serviceName));
    } catch (const EConvertError&) {
        port = -1;
    }
    if (port < 0 || port >= 65536)
        throw ENetInvalidServiceName(FormatEnglish(RSStackInvalidServiceName, serviceName));
    return static_cast<uint16_t>(port);
}

// Collects the main name and then the aliases, and adds them in that order. A port without a
// service raises WSANO_DATA and leaves the list untouched.
void TNetStackWindows::AddServByPortToList(uint16_t port, TStrings* list) {
    // The names are copied while the lock is held, because the entry's memory is shared. The list
    // is filled after the lock is released, so its own code does not run under it.
    std::vector<std::string> names;
    {
        std::lock_guard lock(NetDatabaseLock());
        servent* found = win::getservbyport(win::htons(port), nullptr);
        if (found != nullptr) {
            if (found->s_name != nullptr) names.emplace_back(found->s_name);
            for (char** alias = found->s_aliases; alias != nullptr && *alias != nullptr; ++alias)
                names.emplace_back(*alias);
        }
    }
    if (names.empty()) {
        // The look-up leaves no error of its own here; "no data" is what it means.
        win::WSASetLastError(win::WSANO_DATA);
        RaiseLastSocketError();
    }
    list->BeginUpdate();
    try {
        for (const std::string& name : names)
            list->Add(name);
    } catch (...) {
        list->EndUpdate();
        throw;
    }
    list->EndUpdate();
}

// On failure returns -1 with the thread's error set and leaves ip, port and ipVersion as they
// were. A sender of a family other than IPv4 or IPv6 raises, although the data has then already
// been taken from the socket.
int TNetStackWindows::RecvFrom(TNetStackSocketHandle s, void* buffer, int length, int flags, std::string& ip,
                               uint16_t& port, TNetIPVersion& ipVersion) {
    sockaddr_storage address{};
    socklen_t addressLength = AddressBufferSize;
    ssize_t result = RetryOnInterrupt([&] {
        return win::recvfrom(s, buffer, static_cast<size_t>(length), flags,
                             reinterpret_cast<sockaddr*>(&address), &addressLength);
    });
    if (result == -1) {
        SetErrorAfterTransfer(s, errno);
    } else if (!DecodeAddress(*this, address, ip, port, ipVersion)) {
        RaiseIPVersionUnsupported();
    }
    return static_cast<int>(result);
}

// Has no result: it either sends the whole datagram or raises. A datagram too large for the
// protocol gets an exception of its own, so callers can tell it from network trouble.
void TNetStackWindows::WSSendTo(TNetStackSocketHandle s, const void* buffer, int length, int flags,
                                const std::string& ip, uint16_t port, TNetIPVersion ipVersion) {
    sockaddr_storage address;
    socklen_t addressLength = BuildAddress(*this, ip, port, ipVersion, address);
    ssize_t result = RetryOnInterrupt([&] {
        return win::sendto(s, buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(&address), addressLength);
    });
    if (result == -1) {
        SetErrorAfterTransfer(s, errno);
        if (WSGetLastError() == win::WSAEMSGSIZE)
            throw ENetPackageSizeTooBig(std::string(RSPackageSizeTooBig));
        RaiseLastSocketError();
    }
    if (result != length) throw ENetNotAllBytesSent(std::string(RSNotAllBytesSent));
}

// Reports failure through Net_INVALID_SOCKET and the thread's error and does not raise, so callers
// must check the handle.
TNetStackSocketHandle TNetStackWindows::WSSocket(int family, TNetSocketType socketType,
                                                 TNetSocketProtocol protocol, bool /*overlapped*/) {
    int linuxFamily = LinuxFamily(family);
    if (linuxFamily == -1) {
        win::WSASetLastError(win::WSAEAFNOSUPPORT);
        return Net_INVALID_SOCKET;
    }
    int s = win::socket(linuxFamily, socketType | SOCK_CLOEXEC, protocol);
    if (s == -1) {
        SetWinsockErrorFromErrno(errno);
        return Net_INVALID_SOCKET;
    }
    if (linuxFamily == AF_INET6) {
        // An IPv6 socket serves IPv6 only, as on the original platform; IPv4 has sockets of its own.
        int on = 1;
        if (win::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
            // Saved because closing the socket may replace it, and the caller needs the reason why
            // the option failed.
            int error = errno;
            win::closesocket(s);
            SetWinsockErrorFromErrno(error);
            return Net_INVALID_SOCKET;
        }
    }
    return s;
}

// FIONBIO takes the opposite sense: 1 turns non-blocking on. The mode also decides how
// SetErrorAfterTransfer reads an EAGAIN.
void TNetStackWindows::SetBlocking(TNetStackSocketHandle s, bool value) {
    int nonBlocking = value ? 0 : 1;
    int result = win::ioctlsocket(s, FIONBIO, &nonBlocking);
    if (result == -1) SetWinsockErrorFromErrno(errno);
    CheckForSocketError(result);
}

bool TNetStackWindows::WouldBlock(int result) {
    // Expects an error code as WSGetLastError gives it, not the -1 of a failed call.
    return result == Net_WSAEWOULDBLOCK;
}

// Returns the first address the resolver gives for the host in the asked version. Resolver errors
// are translated and raised, so an empty string is not used as a sign of failure.
std::string TNetStackWindows::LookupHostAddress(const std::string& host, TNetIPVersion ipVersion) {
    if (ipVersion != Net_IPv4 && ipVersion != Net_IPv6) RaiseIPVersionUnsupported();
    TGetAddrInfoFunc getAddrInfo = EntryOrRaise(win::getaddrinfo, "getaddrinfo");

    addrinfo hints{};
    hints.ai_family = ipVersion == Net_IPv4 ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    std::string name = host;
    // An international name is converted at most once: here when local conversion is in use,
    // otherwise by the resolver through AI_IDN, provided it can do so and the older look-up
    // functions are not in use.
    if (ShouldUseIdnConversion())
        name = HostNameToAscii(host);
    else if (GResolverConvertsIdn.load() && !UsingLegacyAddrInfo())
        hints.ai_flags |= AI_IDN;

    TAddrInfoList list;
    int rc = getAddrInfo(name.c_str(), nullptr, &hints, &list.List);
    if (rc != 0) RaiseSocketError(AddrInfoErrorToSocketError(rc));
    // A resolver that reports success without an entry has found nothing.
    if (list.List == nullptr || list.List->ai_addr == nullptr) RaiseSocketError(win::WSAHOST_NOT_FOUND);

    const sockaddr* address = list.List->ai_addr;
    // Checked although the family was asked for, since the casts below read the structure
    // according to ipVersion.
    if (address->sa_family != (ipVersion == Net_IPv4 ? AF_INET : AF_INET6)) RaiseSocketError(win::WSANO_DATA);
    if (ipVersion == Net_IPv6)
        return TranslateTInAddrToString(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, Net_IPv6);
    return TranslateTInAddrToString(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr, Net_IPv4);
}

// Returns an empty string on failure, with the reason in the thread's socket error.
std::string TNetStackWindows::ReadLocalHostName() {
    char buffer[LocalHostNameSize + 1] = {};
    if (win::gethostname(buffer, LocalHostNameSize) == -1) {
        SetWinsockErrorFromErrno(errno);
        return {};
    }
    return std::string(buffer, strnlen(buffer, LocalHostNameSize));
}

// ---- TNetSocketListWindows -----------------------------------------------------------------------------

namespace {

// A wait in ms as select takes it: -2 waits without limit (no record).
const win::TTimeVal* WaitTime(int timeout, win::TTimeVal& record) {
    if (timeout == -2) return nullptr;
    record.tv_sec = timeout / 1000;
    record.tv_usec = (timeout % 1000) * 1000;
    return &record;
}

// The sets are changed in place by select and afterwards hold the ready sockets; a null set is not
// watched. False means that the time ran out, while an error goes through the active stack's
// check.
bool WaitOnSets(win::TFDSet* readSet, win::TFDSet* writeSet, win::TFDSet* exceptSet, int timeout) {
    win::TTimeVal record;
    int result = win::select(0, readSet, writeSet, exceptSet, WaitTime(timeout, record));
    return GSocketStack->CheckForSocketError(result) > 0;
}

// Holds a list's lock for one scope. List methods are called with it held, both here and in the
// class below, so a list's lock must allow the same thread to take it again.
struct TListLock {
    TNetSocketList* List;
    explicit TListLock(TNetSocketList* list) : List(list) { List->Lock(); }
    ~TListLock() { List->Unlock(); }
    TListLock(const TListLock&) = delete;
    TListLock& operator=(const TListLock&) = delete;
};

// Takes a copy of the list under its lock, so the wait that follows does not block other users of
// the list. A list of another class is read item by item, up to the fixed room of a set.
win::TFDSet SetOfList(TNetSocketList* list) {
    if (auto* windowsList = dynamic_cast<TNetSocketListWindows*>(list)) return windowsList->GetFDSet();
    win::TFDSet set;
    TListLock lock(list);
    int count = std::min<int>(list->Count(), static_cast<int>(win::WinsockSetSize));
    for (int i = 0; i < count; ++i)
        set.fd_array[i] = list->GetItem(i);
    set.fd_count = static_cast<uint32_t>(count);
    return set;
}

// Replaces the contents of the list with the sockets in the set. For a list of another class,
// clearing and adding happen under one lock, so other threads do not see it half filled.
void FillListFromSet(TNetSocketList* list, const win::TFDSet& set) {
    if (auto* windowsList = dynamic_cast<TNetSocketListWindows*>(list)) {
        windowsList->SetFDSet(set);
        return;
    }
    TListLock lock(list);
    list->Clear();
    for (uint32_t i = 0; i < set.fd_count; ++i)
        list->Add(set.fd_array[i]);
}

} // namespace

TNetStackSocketHandle TNetSocketListWindows::GetItem(int index) {
    TListLock lock(this);
    // The valid indexes are 0 to count - 1. Array places beyond the count may still hold old
    // handles, which this check keeps from getting out.
    if (index < 0 || index >= static_cast<int>(FFDSet.fd_count))
        throw ENetStackSetSizeExceeded(std::string(RSStackSetSizeExceeded));
    return FFDSet.fd_array[index];
}

// Raises when the set is full and leaves it unchanged. Duplicates are not looked for, so a socket
// added twice must be removed twice.
void TNetSocketListWindows::Add(TNetStackSocketHandle s) {
    TListLock lock(this);
    if (FFDSet.fd_count >= win::WinsockSetSize)
        throw ENetStackSetSizeExceeded(std::string(RSStackSetSizeExceeded));
    FFDSet.fd_array[FFDSet.fd_count++] = s;
}

// The copy is taken through GetFDSet under this list's lock and is independent from then on. The
// caller gets the new list.
TNetSocketList* TNetSocketListWindows::Clone() {
    auto* result = New<TNetSocketListWindows>();
    result->SetFDSet(GetFDSet());
    return result;
}

int TNetSocketListWindows::Count() {
    TListLock lock(this);
    return static_cast<int>(FFDSet.fd_count);
}

// Removes the first match by moving the last entry into its place, so the order is not kept:
// removing 5 from 5, 7, 9 leaves 9, 7. A socket that is not in the list is ignored.
void TNetSocketListWindows::Remove(TNetStackSocketHandle s) {
    TListLock lock(this);
    for (uint32_t i = 0; i < FFDSet.fd_count; ++i) {
        if (FFDSet.fd_array[i] == s) {
            FFDSet.fd_array[i] = FFDSet.fd_array[FFDSet.fd_count - 1];
            FFDSet.fd_array[FFDSet.fd_count - 1] = 0;
            --FFDSet.fd_count;
            return;
        }
    }
}

void TNetSocketListWindows::Clear() {
    TListLock lock(this);
    FFDSet.fd_count = 0;
}

bool TNetSocketListWindows::ContainsSocket(TNetStackSocketHandle s) {
    TListLock lock(this);
    return IsSocketInSet(s, FFDSet);
}

// Waits on up to three lists and leaves in each one only its ready sockets, so callers that wait
// in a loop must fill them again. A null list is skipped. After a time-out the lists are rewritten
// too, from the sets as select left them.
bool TNetSocketListWindows::Select(TNetSocketList* readList, TNetSocketList* writeList,
                                   TNetSocketList* exceptList, int timeout) {
    win::TFDSet readSet, writeSet, exceptSet;
    if (readList != nullptr) readSet = SetOfList(readList);
    if (writeList != nullptr) writeSet = SetOfList(writeList);
    if (exceptList != nullptr) exceptSet = SetOfList(exceptList);
    // No list is locked during the wait, which runs on the copies. Changes other threads make to a
    // list meanwhile are lost when it is filled again below.
    bool result =
        WaitOnSets(readList != nullptr ? &readSet : nullptr, writeList != nullptr ? &writeSet : nullptr,
                   exceptList != nullptr ? &exceptSet : nullptr, timeout);
    if (readList != nullptr) FillListFromSet(readList, readSet);
    if (writeList != nullptr) FillListFromSet(writeList, writeSet);
    if (exceptList != nullptr) FillListFromSet(exceptList, exceptSet);
    return result;
}

// Waits on a copy, so this list keeps its sockets and can be used for the next wait as it is.
bool TNetSocketListWindows::SelectRead(int timeout) {
    win::TFDSet set = GetFDSet();
    return WaitOnSets(&set, nullptr, nullptr, timeout);
}

// Like SelectRead, but hands over the ready sockets in list. A null list is created only when
// something is ready, so after a time-out it is still null and an existing list keeps its old
// contents.
bool TNetSocketListWindows::SelectReadList(TNetSocketList*& list, int timeout) {
    win::TFDSet set = GetFDSet();
    bool result = WaitOnSets(&set, nullptr, nullptr, timeout);
    if (result) {
        if (list == nullptr) list = CreateSocketList();
        FillListFromSet(list, set);
    }
    return result;
}

win::TFDSet TNetSocketListWindows::GetFDSet() {
    TListLock lock(this);
    return FFDSet;
}

// Cuts the count to the room of the array, because the loops and GetItem trust it as their bound.
void TNetSocketListWindows::SetFDSet(const win::TFDSet& set) {
    TListLock lock(this);
    FFDSet = set;
    FFDSet.fd_count = std::min(FFDSet.fd_count, win::WinsockSetSize);
}

} // namespace jov
