// The socket binding: the socket layer reaches the operating system's socket calls only through the entry
// variables of this unit, bound at run time on their first call.
//
// How the binding looks on Linux:
// - The "Winsock library" is the C library, opened with dlopen when the first stack starts
//   (LoadWinsockLibrary). Its file name is a setting (SetWinsockLibraryName, default "libc.so.6"), so a test
//   can point it at a missing library or at one that lacks the socket calls.
// - Each entry variable (jov::win::socket, jov::win::recv, ...) is a TWinsockEntry: an atomic function
//   pointer with the POSIX signature of the C library function it binds, called like a function. It starts
//   at a binding stub; the first call resolves the export in the loaded library (ResolveWinsockEntry),
//   stores it and passes the call on; later calls go straight to the C library. Concurrent first calls
//   store the same address. A call before LoadWinsockLibrary raises ENetWinsockStubError 10093, a library
//   that lacks the export (its own exports count, not those of the libraries it depends on) raises 10022,
//   both naming the export; the entry then stays at its stub, so the next call tries again. From the C
//   library an entry binds what a direct call would reach, so sanitizer interceptors stay in front.
// - The entries keep POSIX semantics: they return -1 (or nullptr) and set errno. Winsock error numbers
//   stay the library's error numbers: the code that makes a raw call maps errno at once, with
//   SetWinsockErrorFromErrno(errno) (or ErrnoToWinsockError / EaiToWinsockError for getaddrinfo results),
//   into the calling thread's Winsock error, which WSAGetLastError reads and WSASetLastError writes. The
//   errno and EAI tables live here, for every unit that makes raw calls.
// - Microsoft's extension functions map to their Linux counterparts and bind by name like the others (the
//   C library is the one provider, so no socket decides them for later sockets): AcceptEx is accept4,
//   TransmitFile is sendfile, WSARecvMsg is recvmsg, WSASendMsg is sendmsg, DisconnectEx is shutdown and
//   WSAPoll is poll. A connect with a time-out is connect on a non-blocking socket plus WSAPoll.
// - Socket sets (TFDSet) hold up to 64 sockets and are waited on with poll, never with fd_set, so any
//   descriptor number works. `select` is an entry of its own whose target is that poll-based wait.
// - WSAStartup, WSACleanup and select have no C library export; their stubs bind the functions of this
//   unit (still raising 10093 before the library is loaded).
// - Functions with no Linux meaning have no entry: the blocking hooks, the asynchronous database calls,
//   event objects and WSAAsyncSelect, the overlapped and scatter-gather WSA calls, protocol enumeration,
//   socket duplication, QoS, the name-space and service-class calls, WSARecvEx, GetAcceptExSockaddrs,
//   TransmitPackets and ConnectEx.
//
// The entries, the error numbers, WSAGetLastError/WSASetLastError and the records are Windows stand-ins
// in jov::win; callers qualify the entries (win::recv(...)), as the unqualified names are the C library's
// own. The unit's functions (LoadWinsockLibrary, ErrnoToWinsockError, ...) are in jov.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "jovNetException.h"
#include "jovNetGlobal.h"

// With optimisation the C library defines the byte-order calls as macros, which would also rewrite
// win::htonl(x); the functions stay declared.
#undef htonl
#undef htons
#undef ntohl
#undef ntohs

namespace jov {

// --- Errors of the binding ---

class ENetWinsockStubError : public ENetException {
public:
    // Code 0: the message is the title; otherwise title + ": " + the system's text for the code.
    ENetWinsockStubError(uint32_t win32Error, std::string title);
    // The same with the system's text given (a failed dlopen reports dlerror's text).
    ENetWinsockStubError(uint32_t win32Error, std::string title, std::string win32ErrorMessage);

    // The title formatted with the arguments under the fixed English settings.
    template <typename... A>
    static ENetWinsockStubError Build(uint32_t win32Error, std::string_view title, const A&... args) {
        return ENetWinsockStubError(win32Error, FormatTitle(title, args...));
    }

    uint32_t Win32Error() const { return FWin32Error; }
    const std::string& Win32ErrorMessage() const { return FWin32ErrorMessage; }
    const std::string& Title() const { return FTitle; }

private:
    template <typename... A> static std::string FormatTitle(std::string_view title, const A&... args);

    uint32_t FWin32Error;
    std::string FWin32ErrorMessage;
    std::string FTitle;
};

inline constexpr std::string_view RSWinsockLoadError = "Error on loading Winsock2 library (%s)";
inline constexpr std::string_view RSWinsockCallError = "Error on call to Winsock2 library function %s";

namespace win {

// --- Error codes (the library's socket error numbers) ---

inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int ERROR_MOD_NOT_FOUND = 126;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEPROCLIM = 10067;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAEDISCON = 10101;
inline constexpr int WSAECANCELLED = 10103;
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

inline constexpr int SOCKET_ERROR = -1;
inline constexpr int INVALID_SOCKET = -1;

// The calling thread's last socket error (0 at thread start).
int WSAGetLastError();
void WSASetLastError(int error);

// --- Records ---

// The version record of WSAStartup.
struct TWSAData {
    uint16_t wVersion = 0;
    uint16_t wHighVersion = 0;
};

// A socket set as select takes it: a count and up to 64 sockets. Waiting on it goes through poll.
inline constexpr uint32_t WinsockSetSize = 64;
struct TFDSet {
    uint32_t fd_count = 0;
    std::array<int, WinsockSetSize> fd_array{};
};

// The time-out record of select.
struct TTimeVal {
    int32_t tv_sec = 0;
    int32_t tv_usec = 0;
};

// --- Entry variables ---

// What every entry shares, so that they can be listed, reset and bound without knowing their types.
class TWinsockEntryBase {
public:
    // The library's name of the function ("closesocket").
    const char* Name() const { return FName; }
    // The export bound from the C library ("close"); for the entries served by this unit, the name.
    const char* ExportName() const { return FExportName; }
    // True once the entry holds the bound function instead of its stub.
    bool IsBound() const { return FIsBound(this); }
    // Points the entry at its stub again.
    void Reset() { FReset(this); }
    // Binds the entry without calling it, as its stub does; raises as the stub does.
    void Bind() { FBind(this); }

protected:
    using TOp = void (*)(TWinsockEntryBase*);
    using TTest = bool (*)(const TWinsockEntryBase*);
    constexpr TWinsockEntryBase(const char* name, const char* exportName, TOp reset, TOp bind, TTest isBound)
        : FName(name), FExportName(exportName), FReset(reset), FBind(bind), FIsBound(isBound) {}

    // The address a stub stores: the export of the loaded library, or `builtin` when the unit serves the
    // function itself; raises ENetWinsockStubError.
    void* ResolveTarget(void* builtin) const;

private:
    const char* FName;
    const char* FExportName;
    TOp FReset;
    TOp FBind;
    TTest FIsBound;
};

template <typename F> class TWinsockEntry;

// An entry with a fixed argument list. Stub<Self> is the binding stub of the entry object Self.
template <typename R, typename... A> class TWinsockEntry<R(A...)> : public TWinsockEntryBase {
public:
    using TFunc = R (*)(A...);

    constexpr TWinsockEntry(const char* name, const char* exportName, TFunc stub, TFunc builtin = nullptr)
        : TWinsockEntryBase(name, exportName, &ResetOp, &BindOp, &IsBoundOp), FStub(stub), FBuiltin(builtin),
          FFunc(stub) {}

    R operator()(A... args) const { return FFunc.load(std::memory_order_acquire)(args...); }

    TFunc Get() const { return FFunc.load(std::memory_order_acquire); }
    // Replaces the target (tests put a function of their own in).
    void Set(TFunc func) { FFunc.store(func, std::memory_order_release); }
    TFunc Stub() const { return FStub; }

    // Resolves, stores and returns the target.
    TFunc BindTarget() {
        auto func = reinterpret_cast<TFunc>(ResolveTarget(reinterpret_cast<void*>(FBuiltin)));
        Set(func);
        return func;
    }

    template <TWinsockEntry& Self> static R StubOf(A... args) { return Self.BindTarget()(args...); }

private:
    static void ResetOp(TWinsockEntryBase* e) {
        auto* self = static_cast<TWinsockEntry*>(e);
        self->Set(self->FStub);
    }
    static void BindOp(TWinsockEntryBase* e) { static_cast<TWinsockEntry*>(e)->BindTarget(); }
    static bool IsBoundOp(const TWinsockEntryBase* e) {
        auto* self = static_cast<const TWinsockEntry*>(e);
        return self->Get() != self->FStub;
    }

    TFunc FStub;
    TFunc FBuiltin;
    std::atomic<TFunc> FFunc;
};

// An entry whose C function takes a variable argument list (ioctl); its stub is written by hand.
template <typename R, typename... A> class TWinsockEntry<R(A..., ...)> : public TWinsockEntryBase {
public:
    using TFunc = R (*)(A..., ...);

    constexpr TWinsockEntry(const char* name, const char* exportName, TFunc stub)
        : TWinsockEntryBase(name, exportName, &ResetOp, &BindOp, &IsBoundOp), FStub(stub), FFunc(stub) {}

    template <typename... V> R operator()(A... args, V... more) const {
        return FFunc.load(std::memory_order_acquire)(args..., more...);
    }

    TFunc Get() const { return FFunc.load(std::memory_order_acquire); }
    void Set(TFunc func) { FFunc.store(func, std::memory_order_release); }
    TFunc Stub() const { return FStub; }

    TFunc BindTarget() {
        auto func = reinterpret_cast<TFunc>(ResolveTarget(nullptr));
        Set(func);
        return func;
    }

private:
    static void ResetOp(TWinsockEntryBase* e) {
        auto* self = static_cast<TWinsockEntry*>(e);
        self->Set(self->FStub);
    }
    static void BindOp(TWinsockEntryBase* e) { static_cast<TWinsockEntry*>(e)->BindTarget(); }
    static bool IsBoundOp(const TWinsockEntryBase* e) {
        auto* self = static_cast<const TWinsockEntry*>(e);
        return self->Get() != self->FStub;
    }

    TFunc FStub;
    std::atomic<TFunc> FFunc;
};

// Start-up (served by this unit): WSAStartup accepts version 2.x and above (10092 below) and fills the
// record when one is given; WSACleanup undoes one start-up (-1 with 10093 when none is left).
extern TWinsockEntry<int(uint16_t, TWSAData*)> WSAStartup;
extern TWinsockEntry<int()> WSACleanup;

// Socket calls.
extern TWinsockEntry<int(int, sockaddr*, socklen_t*)> accept;
extern TWinsockEntry<int(int, const sockaddr*, socklen_t)> bind;
extern TWinsockEntry<int(int)> closesocket; // close
extern TWinsockEntry<int(int, const sockaddr*, socklen_t)> connect;
// ioctl: FIONBIO and FIONREAD with a pointer to an int.
extern TWinsockEntry<int(int, unsigned long, ...)> ioctlsocket;
extern TWinsockEntry<int(int, sockaddr*, socklen_t*)> getpeername;
extern TWinsockEntry<int(int, sockaddr*, socklen_t*)> getsockname;
extern TWinsockEntry<int(int, int, int, void*, socklen_t*)> getsockopt;
extern TWinsockEntry<uint32_t(uint32_t)> htonl;
extern TWinsockEntry<uint16_t(uint16_t)> htons;
extern TWinsockEntry<in_addr_t(const char*)> inet_addr;
extern TWinsockEntry<char*(in_addr)> inet_ntoa;
extern TWinsockEntry<int(int, int)> listen;
extern TWinsockEntry<uint32_t(uint32_t)> ntohl;
extern TWinsockEntry<uint16_t(uint16_t)> ntohs;
extern TWinsockEntry<ssize_t(int, void*, size_t, int)> recv;
extern TWinsockEntry<ssize_t(int, void*, size_t, int, sockaddr*, socklen_t*)> recvfrom;
// Served by this unit over WSAPoll: the first argument is ignored; absent sets pass nullptr, a nil
// time-out waits without limit. Each given set keeps its ready sockets; the result is their total, 0 on
// time-out, -1 with the thread's socket error set (10022 when no set holds a socket, 10038 for a
// descriptor that is not open). Readable also means closed or failed; the except set reports out-of-band
// data and errors.
extern TWinsockEntry<int(int, TFDSet*, TFDSet*, TFDSet*, const TTimeVal*)> select;
extern TWinsockEntry<ssize_t(int, const void*, size_t, int)> send;
extern TWinsockEntry<ssize_t(int, const void*, size_t, int, const sockaddr*, socklen_t)> sendto;
extern TWinsockEntry<int(int, int, int, const void*, socklen_t)> setsockopt;
extern TWinsockEntry<int(int, int)> shutdown;
extern TWinsockEntry<int(int, int, int)> socket;

// Database calls.
extern TWinsockEntry<hostent*(const void*, socklen_t, int)> gethostbyaddr;
extern TWinsockEntry<hostent*(const char*)> gethostbyname;
extern TWinsockEntry<int(char*, size_t)> gethostname;
extern TWinsockEntry<servent*(int, const char*)> getservbyport;
extern TWinsockEntry<servent*(const char*, const char*)> getservbyname;
extern TWinsockEntry<protoent*(int)> getprotobynumber;
extern TWinsockEntry<protoent*(const char*)> getprotobyname;

// Extension functions and their Linux counterparts.
extern TWinsockEntry<int(int, sockaddr*, socklen_t*, int)> AcceptEx;  // accept4
extern TWinsockEntry<ssize_t(int, int, off_t*, size_t)> TransmitFile; // sendfile (out, in, ...)
extern TWinsockEntry<ssize_t(int, msghdr*, int)> WSARecvMsg;          // recvmsg
extern TWinsockEntry<ssize_t(int, const msghdr*, int)> WSASendMsg;    // sendmsg
extern TWinsockEntry<int(int, int)> DisconnectEx;                     // shutdown
extern TWinsockEntry<int(pollfd*, nfds_t, int)> WSAPoll;              // poll

// --- Well-known addresses (network byte order) ---

namespace detail {
constexpr in_addr MakeIn4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    // s_addr holds the bytes in memory order a.b.c.d whatever the host's byte order.
    if constexpr (std::endian::native == std::endian::little)
        return in_addr{static_cast<in_addr_t>(a | (b << 8) | (c << 16) | (uint32_t(d) << 24))};
    else
        return in_addr{static_cast<in_addr_t>((uint32_t(a) << 24) | (b << 16) | (c << 8) | d)};
}
} // namespace detail

inline constexpr in_addr In4AddrAny = detail::MakeIn4(0, 0, 0, 0);
inline constexpr in_addr In4AddrUnspecified = detail::MakeIn4(0, 0, 0, 0);
inline constexpr in_addr In4AddrLoopback = detail::MakeIn4(127, 0, 0, 1);
inline constexpr in_addr In4AddrBroadcast = detail::MakeIn4(255, 255, 255, 255);
inline constexpr in_addr In4AddrAllNodesOnLink = detail::MakeIn4(224, 0, 0, 1);
inline constexpr in_addr In4AddrAllRoutersOnLink = detail::MakeIn4(224, 0, 0, 2);
inline constexpr in_addr In4AddrAllIgmpv3RoutersOnLink = detail::MakeIn4(224, 0, 0, 22);
inline constexpr in_addr In4AddrAllTeredoNodesOnLink = detail::MakeIn4(224, 0, 0, 253);
inline constexpr in_addr In4AddrLinkLocalPrefix = detail::MakeIn4(169, 254, 0, 0);
inline constexpr in_addr In4AddrMulticastPrefix = detail::MakeIn4(224, 0, 0, 0);

inline constexpr in6_addr In6AddrAny = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}};
inline constexpr in6_addr In6AddrLoopback = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
inline constexpr in6_addr In6AddrAllNodesOnNode = {{{0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
inline constexpr in6_addr In6AddrAllNodesOnLink = {{{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
inline constexpr in6_addr In6AddrAllRoutersOnLink = {
    {{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
inline constexpr in6_addr In6AddrSolicitedNodeMulticastPrefix = {
    {{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0, 0, 0}}};
inline constexpr in6_addr In6AddrV4MappedPrefix = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}}};
inline constexpr in6_addr In6Addr6To4Prefix = {{{0x20, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}};
inline constexpr in6_addr In6AddrTeredoPrefix = {{{0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}};

} // namespace win

// --- Socket error mapping ---

// The Winsock code for an errno value: ECONNREFUSED -> 10061, EADDRINUSE -> 10048, ECONNRESET and EPIPE
// -> 10054, ETIMEDOUT -> 10060, EAGAIN -> 10035 (10060 with receiveTimedOut: a blocking socket's recv
// that ran into SO_RCVTIMEO), EINPROGRESS -> 10035 (what a non-blocking connect reports), ENOMEM -> 8,
// 0 -> 0. An errno with no Winsock counterpart is returned unchanged (below 10000, so it never passes
// for a Winsock code).
int ErrnoToWinsockError(int error, bool receiveTimedOut = false);
// The Winsock code for a getaddrinfo/getnameinfo result: 0 -> 0, EAI_NONAME -> 11001, EAI_AGAIN -> 11002,
// EAI_FAIL -> 11003, EAI_NODATA and EAI_ADDRFAMILY -> 11004, EAI_FAMILY -> 10047, EAI_SOCKTYPE -> 10044,
// EAI_SERVICE -> 10109, EAI_BADFLAGS -> 10022, EAI_MEMORY -> 8, EAI_OVERFLOW -> 10055, an IDN failure ->
// 11001, EAI_SYSTEM -> the errno given mapped as above. Other values give 11003.
int EaiToWinsockError(int result, int systemErrno = 0);
// Maps the errno and stores it as the calling thread's socket error; returns the code.
int SetWinsockErrorFromErrno(int error, bool receiveTimedOut = false);
// The system's text for a Winsock code (and the few Windows codes the binding reports); '' when unknown.
std::string SysWinsockErrorMessage(uint32_t code);

// --- Entry variables ---

// Every entry variable, in the order of the declarations.
std::span<win::TWinsockEntryBase* const> WinsockEntries();

// --- Library ---

// The library file that LoadWinsockLibrary opens; a change counts from the next load.
std::string WinsockLibraryName();
void SetWinsockLibraryName(const std::string& name);

// Opens the library and runs WSAStartup (version 2.2) through its entry, once: a handle already set
// returns at once. A failed open raises ENetWinsockStubError (126 with dlerror's text, "Error on loading
// Winsock2 library (%s)" with the library name); a failed WSAStartup closes the library again, leaves no
// handle and raises with its result.
void LoadWinsockLibrary();
// When loaded: WSACleanup through its entry, closes the library, clears the handle and points every entry
// at its stub again, so nothing calls into a library that is gone.
void UnloadWinsockLibraries();
void* WinsockLibraryHandle();
bool IsWinsockLoaded();

// The named export of a module: raises ENetWinsockStubError 10093 when the module is nil and 10022 when
// it lacks the name (an export of one of its dependencies does not count), both with "Error on call to
// Winsock2 library function %s" and the name. When the module is the process's C library, a definition that
// the process puts in front of it (a sanitizer's interceptor, a preloaded library) is the one returned, as a
// direct call would reach it.
void* ResolveWinsockEntry(void* module, const std::string& name);

// Points every entry variable at its binding stub.
void ResetWinsockEntries();

// The unit's start-up step (entries at their stubs) and shutdown step (nothing beyond counting); each runs
// once however often it is called.
void StartUpWinsock2Unit();
void ShutDownWinsock2Unit();

// --- Socket sets ---

bool IsSocketInSet(int socket, const win::TFDSet& set);
void ClearSocketSet(win::TFDSet& set);

// --- Control messages of recvmsg ---

// The first control-message header of the message, nullptr when its control buffer holds none.
cmsghdr* ControlMessageFirst(const msghdr& msg);
// The header after `header` (nullptr: the first one); nullptr when no further whole header fits in the
// control buffer, or when `header` has a length too small to step over.
cmsghdr* ControlMessageNext(const msghdr& msg, const cmsghdr* header);
// The data that follows a header.
uint8_t* ControlMessageData(const cmsghdr* header);

template <typename... A>
std::string ENetWinsockStubError::FormatTitle(std::string_view title, const A&... args) {
    return FormatEnglish(title, args...);
}

} // namespace jov
