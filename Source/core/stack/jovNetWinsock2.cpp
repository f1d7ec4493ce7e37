// The socket binding over the C library: lazy entry variables, the library's load and unload, the
// mapping of errno and getaddrinfo results to socket error numbers, and the poll-based socket sets.
#include "jovNetWinsock2.h"

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <link.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <mutex>
#include <vector>

namespace jov {

// --- ENetWinsockStubError ---

namespace {

// Code 0 drops the text altogether, so the message is the bare title. With code 10022, title "T"
// and text "Invalid argument." it becomes "T: Invalid argument.".
std::string StubErrorMessage(uint32_t code, const std::string& title, const std::string& text) {
    return code == 0 ? title : title + ": " + text;
}

} // namespace

// Looks the system text up and delegates to the three-argument constructor. Code 0 skips the
// lookup, because that constructor discards the text for 0 anyway.
ENetWinsockStubError::ENetWinsockStubError(uint32_t win32Error, std::string title)
    : ENetWinsockStubError(win32Error, std::move(title),
                           win32Error == 0 ? std::string() : SysWinsockErrorMessage(win32Error)) {}

// The base class is initialised first, so the full message is built from title and
// win32ErrorMessage while both are still intact. Only afterwards are they moved into the members;
// moving either one earlier would leave the message incomplete.
ENetWinsockStubError::ENetWinsockStubError(uint32_t win32Error, std::string title,
                                           std::string win32ErrorMessage)
    : ENetException(StubErrorMessage(win32Error, title, win32ErrorMessage)), FWin32Error(win32Error),
      FWin32ErrorMessage(win32Error == 0 ? std::string() : std::move(win32ErrorMessage)),
      FTitle(std::move(title)) {}

namespace win {

namespace {
// Separate from errno: C library calls do not change it, and a successful call does not clear it.
// It changes only through WSASetLastError, so read it only after a call has reported failure.
thread_local int GLastError = 0;
} // namespace

int WSAGetLastError() {
    return GLastError;
}

void WSASetLastError(int error) {
    GLastError = error;
}

} // namespace win

using namespace win;

// --- Socket error mapping ---

int ErrnoToWinsockError(int error, bool receiveTimedOut) {
    // Several errno values may share one code, so the mapping cannot be reversed: EACCES and EPERM
    // both give 10013, EMFILE and ENFILE both give 10024.
    switch (error) {
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAEBADF;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    case EAGAIN:
        // The kernel reports EAGAIN both for a non-blocking socket with nothing to do and for a
        // blocking receive whose time limit ran out. Only the caller knows which kind of socket it
        // used, hence the flag.
        return receiveTimedOut ? WSAETIMEDOUT : WSAEWOULDBLOCK;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two constants differ. On Linux they are normally equal, and a second
    // case label with the same value would not compile.
    case EWOULDBLOCK:
        return receiveTimedOut ? WSAETIMEDOUT : WSAEWOULDBLOCK;
#endif
    // A non-blocking connect that has not finished reports "would block" there.
    case EINPROGRESS:
        return WSAEWOULDBLOCK;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    // Writing to a connection the peer has dropped.
    case EPIPE:
    case ECONNRESET:
        return WSAECONNRESET;
    case ENOBUFS:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETOOMANYREFS:
        return WSAETOOMANYREFS;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case ELOOP:
        return WSAELOOP;
    case ENAMETOOLONG:
        return WSAENAMETOOLONG;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    case ENOTEMPTY:
        return WSAENOTEMPTY;
    case EUSERS:
        return WSAEUSERS;
    case EDQUOT:
        return WSAEDQUOT;
    case ESTALE:
        return WSAESTALE;
    case EREMOTE:
        return WSAEREMOTE;
    case ECANCELED:
        return WSAECANCELLED;
    case ENOMEM:
        return WSA_NOT_ENOUGH_MEMORY;
    default:
        // ENOENT (2), for instance, has no case above and comes back as 2.
        return error;
    }
}

int EaiToWinsockError(int result, int systemErrno) {
    switch (result) {
    case 0:
        return 0;
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_FAIL:
        return WSANO_RECOVERY;
#ifdef EAI_NODATA
    // This constant and the others under #ifdef are extensions that the C library's headers expose
    // only under certain feature macros, so each case exists only when its name is defined.
    case EAI_NODATA:
        return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    // The host has no address of the family asked for.
    case EAI_ADDRFAMILY:
        return WSANO_DATA;
#endif
    case EAI_FAMILY:
        return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
        return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE:
        return WSATYPE_NOT_FOUND;
    case EAI_BADFLAGS:
        return WSAEINVAL;
    case EAI_MEMORY:
        return WSA_NOT_ENOUGH_MEMORY;
    case EAI_OVERFLOW:
        return WSAENOBUFS;
#ifdef EAI_IDN_ENCODE
    // A name that cannot be written in ASCII names no host.
    case EAI_IDN_ENCODE:
        return WSAHOST_NOT_FOUND;
#endif
    case EAI_SYSTEM: {
        // EAI_SYSTEM means the real cause is in errno, so the caller has to pass the errno it
        // saved right after the lookup. ECONNREFUSED there gives 10061.
        int code = ErrnoToWinsockError(systemErrno);
        // A failed lookup must not come back as 0, which callers would read as success. When
        // systemErrno is left at its default of 0, the result is therefore 11003.
        return code == 0 ? WSANO_RECOVERY : code;
    }
    default:
        return WSANO_RECOVERY;
    }
}

// The errno comes in as an argument, so the caller reads it before anything else can overwrite it.
// Passing 0 stores 0 and thereby clears the thread's socket error.
int SetWinsockErrorFromErrno(int error, bool receiveTimedOut) {
    int code = ErrnoToWinsockError(error, receiveTimedOut);
    WSASetLastError(code);
    return code;
}

std::string SysWinsockErrorMessage(uint32_t code) {
    switch (code) {
    case WSA_NOT_ENOUGH_MEMORY:
        return "Not enough memory.";
    case ERROR_MOD_NOT_FOUND:
        return "The library could not be found.";
    case WSAEINTR:
        return "Interrupted system call.";
    case WSAEBADF:
        return "Bad file number.";
    case WSAEACCES:
        return "Access denied.";
    case WSAEFAULT:
        return "Buffer fault.";
    case WSAEINVAL:
        return "Invalid argument.";
    case WSAEMFILE:
        return "Too many open files.";
    case WSAEWOULDBLOCK:
        return "Operation would block.";
    case WSAEINPROGRESS:
        return "Operation now in progress.";
    case WSAEALREADY:
        return "Operation already in progress.";
    case WSAENOTSOCK:
        return "Socket operation on non-socket.";
    case WSAEDESTADDRREQ:
        return "Destination address required.";
    case WSAEMSGSIZE:
        return "Message too long.";
    case WSAEPROTOTYPE:
        return "Protocol wrong type for socket.";
    case WSAENOPROTOOPT:
        return "Bad protocol option.";
    case WSAEPROTONOSUPPORT:
        return "Protocol not supported.";
    case WSAESOCKTNOSUPPORT:
        return "Socket type not supported.";
    case WSAEOPNOTSUPP:
        return "Operation not supported on socket.";
    case WSAEPFNOSUPPORT:
        return "Protocol family not supported.";
    case WSAEAFNOSUPPORT:
        return "Address family not supported by protocol family.";
    case WSAEADDRINUSE:
        return "Address already in use.";
    case WSAEADDRNOTAVAIL:
        return "Cannot assign requested address.";
    case WSAENETDOWN:
        return "Network is down.";
    case WSAENETUNREACH:
        return "Network is unreachable.";
    case WSAENETRESET:
        return "Net dropped connection or reset.";
    case WSAECONNABORTED:
        return "Software caused connection abort.";
    case WSAECONNRESET:
        return "Connection reset by peer.";
    case WSAENOBUFS:
        return "No buffer space available.";
    case WSAEISCONN:
        return "Socket is already connected.";
    case WSAENOTCONN:
        return "Socket is not connected.";
    case WSAESHUTDOWN:
        return "Cannot send or receive after socket is closed.";
    case WSAETOOMANYREFS:
        return "Too many references, cannot splice.";
    case WSAETIMEDOUT:
        return "Connection timed out.";
    case WSAECONNREFUSED:
        return "Connection refused.";
    case WSAELOOP:
        return "Too many levels of symbolic links.";
    case WSAENAMETOOLONG:
        return "File name too long.";
    case WSAEHOSTDOWN:
        return "Host is down.";
    case WSAEHOSTUNREACH:
        return "No route to host.";
    case WSAENOTEMPTY:
        return "Directory not empty.";
    case WSAEPROCLIM:
        return "Too many processes.";
    case WSAEUSERS:
        return "Too many users.";
    case WSAEDQUOT:
        return "Disk quota exceeded.";
    case WSAESTALE:
        return "Stale file handle.";
    case WSAEREMOTE:
        return "Object is remote.";
    case WSASYSNOTREADY:
        return "Network subsystem is unavailable.";
    case WSAVERNOTSUPPORTED:
        return "Socket library version not supported.";
    case WSANOTINITIALISED:
        return "The socket library has not been started.";
    case WSAEDISCON:
        return "Graceful shutdown in progress.";
    case WSAECANCELLED:
        return "Call cancelled.";
    case WSATYPE_NOT_FOUND:
        return "Service not found.";
    case WSAHOST_NOT_FOUND:
        return "Host not found.";
    case WSATRY_AGAIN:
        return "Temporary failure in name resolution.";
    case WSANO_RECOVERY:
        return "Non-recoverable name server error.";
    case WSANO_DATA:
        return "No address of the requested type.";
    default:
        // An errno that the mapping passed through unchanged, such as ENOENT (2), ends here and
        // has no text.
        return {};
    }
}

// --- Library ---

namespace {

// Guards GLibraryName only. LoadWinsockLibrary takes it while holding GLoadLock, so code that
// holds this lock must not go on to take GLoadLock.
std::mutex GNameLock;
std::string GLibraryName = LIBC_SO;

// Serialises load and unload; stubs read the handle without it.
std::mutex GLoadLock;
// Non-null means loaded. The built-in entries check it too when they bind, although they need no
// address from the library. It is stored with release and read with acquire, so a thread that sees
// the handle also sees the finished dlopen.
std::atomic<void*> GHandle{nullptr};

// Start-ups not yet undone by WSACleanup.
std::atomic<int> GStartCount{0};

// RTLD_NOLOAD loads nothing; it returns a handle to the copy already in the process. dlopen gives
// the same handle for the same object, so ResolveWinsockEntry can recognise the C library by
// comparing pointers.
void* CLibraryHandle() {
    // The C library is never unloaded, so this handle is kept for the process's life.
    static void* const handle = dlopen(LIBC_SO, RTLD_NOW | RTLD_NOLOAD);
    return handle;
}

// True when `address` lies in the object that `module` (a dlopen handle) loaded.
bool DefinedIn(void* module, void* address) {
    link_map* moduleMap = nullptr;
    // Each loaded object has one link_map, so two equal map pointers mean the same object,
    // whatever file name it was opened under. If either lookup fails, the address counts as not
    // defined in the module.
    if (dlinfo(module, RTLD_DI_LINKMAP, &moduleMap) != 0 || moduleMap == nullptr) return false;
    Dl_info info;
    link_map* ownerMap = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&ownerMap), RTLD_DL_LINKMAP) == 0) return false;
    return ownerMap == moduleMap;
}

int BuiltinStartup(uint16_t version, TWSAData* data) {
    // The major version is in the low byte: 0x0202 gives 2 and passes, 0x0101 gives 1 and is
    // refused. The refusal is only the return value; the thread's socket error and the start count
    // stay as they were.
    if ((version & 0xFF) < 2) return WSAVERNOTSUPPORTED;
    if (data != nullptr) {
        // The record reports 2.2 even when the caller asked for a higher version.
        data->wVersion = 0x0202;
        data->wHighVersion = 0x0202;
    }
    GStartCount.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

int BuiltinCleanup() {
    int count = GStartCount.load(std::memory_order_acquire);
    // The decrement happens only if the count is still the value just tested, so two racing
    // clean-ups cannot take it below zero. When the exchange fails, it reloads count and the loop
    // tests the new value.
    while (count > 0)
        if (GStartCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return 0;
    WSASetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
}

// Adds the sockets of a set to the poll list, merging a socket that several sets name.
void AddSetToPoll(const TFDSet* set, short events, std::vector<pollfd>& fds) {
    if (set == nullptr) return;
    // fd_count is a plain public field that callers can set to anything, so it is capped at 64 to
    // keep the loop inside fd_array.
    uint32_t count = std::min(set->fd_count, WinsockSetSize);
    for (uint32_t i = 0; i < count; ++i) {
        int fd = set->fd_array[i];
        // A linear search is enough here: three sets of 64 give at most 192 entries.
        auto it = std::find_if(fds.begin(), fds.end(), [fd](const pollfd& p) { return p.fd == fd; });
        if (it == fds.end()) {
            fds.push_back(pollfd{fd, events, 0});
        } else {
            // Socket 5 in both the read and the write set becomes one pollfd asking for POLLIN |
            // POLLOUT. KeepReady later tests its revents separately for each set.
            it->events = static_cast<short>(it->events | events);
        }
    }
}

// Keeps the sockets of a set whose poll result shows one of `ready`; returns how many stay.
int KeepReady(TFDSet* set, short ready, const std::vector<pollfd>& fds) {
    if (set == nullptr) return 0;
    uint32_t count = std::min(set->fd_count, WinsockSetSize);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        int fd = set->fd_array[i];
        auto it = std::find_if(fds.begin(), fds.end(), [fd](const pollfd& p) { return p.fd == fd; });
        // Compacts the set in place: kept never runs ahead of i, so no socket is overwritten
        // before it has been read. With {5, 7, 9} and only 7 and 9 ready, the set becomes {7, 9}
        // with a count of 2. A socket listed twice in one set stays twice and counts twice.
        if (it != fds.end() && (it->revents & ready) != 0) set->fd_array[kept++] = fd;
    }
    // Clears the slots behind the kept sockets, so none of the dropped descriptors remain in the
    // array.
    for (uint32_t i = kept; i < count; ++i)
        set->fd_array[i] = 0;
    set->fd_count = kept;
    return static_cast<int>(kept);
}

int BuiltinSelect(int, TFDSet* readSet, TFDSet* writeSet, TFDSet* exceptSet, const TTimeVal* timeout) {
    std::vector<pollfd> fds;
    AddSetToPoll(readSet, POLLIN, fds);
    AddSetToPoll(writeSet, POLLOUT, fds);
    AddSetToPoll(exceptSet, POLLPRI, fds);
    // Checked before anything waits: with no sockets and no time-out, poll would block with
    // nothing to wake it but a signal. The sets are left untouched on this path.
    if (fds.empty() || (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0))) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }

    using Clock = std::chrono::steady_clock;
    // -1 stands for no limit. A time-out of zero gives 0, which means one poll that returns at
    // once.
    int64_t waitMs = -1;
    if (timeout != nullptr) {
        // Rounded up, so a short wait does not become a busy poll.
        waitMs = int64_t(timeout->tv_sec) * 1000 + (int64_t(timeout->tv_usec) + 999) / 1000;
    }
    // A steady clock keeps the deadline unaffected by changes to the system time. Without a limit
    // the deadline is simply now and is never consulted.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(waitMs, 0));

    int result;
    for (;;) {
        int pollMs = -1;
        if (waitMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // Recomputed on each pass, so repeated signals do not stretch the total wait. The
            // lower bound matters because a deadline already passed gives a negative number, which
            // poll takes as wait for ever; the upper bound keeps the cast within int.
            pollMs = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
        }
        // Goes through the entry variable, so it may bind poll on first use, and a target
        // installed with WSAPoll.Set also serves select.
        result = WSAPoll(fds.data(), static_cast<nfds_t>(fds.size()), pollMs);
        if (result >= 0) break;
        // Copied at once, before another call can change errno. EINTR only restarts the wait;
        // other errors are mapped and end the call.
        int error = errno;
        if (error != EINTR) {
            SetWinsockErrorFromErrno(error);
            return SOCKET_ERROR;
        }
    }

    // poll counts a closed descriptor as ready and marks it POLLNVAL instead of failing. This
    // check runs before KeepReady, so on this error the caller's sets still hold their original
    // sockets.
    for (const pollfd& p : fds)
        if ((p.revents & POLLNVAL) != 0) {
            WSASetLastError(WSAENOTSOCK);
            return SOCKET_ERROR;
        }
    // POLLERR and POLLHUP are reported without being requested. A socket both readable and
    // writable counts once in each set, so the total can exceed poll's own result. On a time-out
    // all revents are zero, which empties every given set and returns 0.
    return KeepReady(readSet, POLLIN | POLLHUP | POLLERR, fds) + KeepReady(writeSet, POLLOUT | POLLERR, fds) +
           KeepReady(exceptSet, POLLPRI | POLLERR, fds);
}

// A variable argument list cannot be forwarded by the generic StubOf, so this stub takes out the
// one pointer argument that the requests use and passes it on. It runs only while the entry is
// unbound, since BindTarget stores the real ioctl for later calls.
int IoctlStub(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    return ioctlsocket.BindTarget()(fd, request, arg);
}

} // namespace

void* win::TWinsockEntryBase::ResolveTarget(void* builtin) const {
    void* module = WinsockLibraryHandle();
    // Entries without a built-in leave the null-module check to ResolveWinsockEntry, which raises
    // the same 10093. Built-in ones are checked here, so they too refuse to bind before a load.
    if (builtin == nullptr) return ResolveWinsockEntry(module, FExportName);
    if (module == nullptr)
        throw ENetWinsockStubError::Build(WSANOTINITIALISED, RSWinsockCallError, FExportName);
    return builtin;
}

std::string WinsockLibraryName() {
    // The name is copied while the lock is held, so a caller never sees a string that
    // SetWinsockLibraryName is halfway through replacing.
    std::lock_guard lock(GNameLock);
    return GLibraryName;
}

void SetWinsockLibraryName(const std::string& name) {
    std::lock_guard lock(GNameLock);
    GLibraryName = name;
}

void LoadWinsockLibrary() {
    // Held across the open and the start-up: a second thread calling at the same time waits, then
    // finds the handle set and returns without another WSAStartup.
    std::lock_guard lock(GLoadLock);
    if (GHandle.load(std::memory_order_acquire) != nullptr) return;

    // One copy serves the dlopen call and the error texts, so a rename in between cannot make the
    // message name a different file.
    const std::string name = WinsockLibraryName();
    const std::string title = FormatEnglish(RSWinsockLoadError, name);
    // dlopen takes an empty name as the program itself, which is not a library of socket calls.
    if (name.empty()) throw ENetWinsockStubError(ERROR_MOD_NOT_FOUND, title, "No library name given.");
    // Discards any message left from an earlier dl call, so the text read below belongs to this
    // dlopen.
    dlerror();
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message when read, so it is called once and the pointer kept.
        const char* text = dlerror();
        throw ENetWinsockStubError(ERROR_MOD_NOT_FOUND, title,
                                   text != nullptr ? text : SysWinsockErrorMessage(ERROR_MOD_NOT_FOUND));
    }

    // Has to come before WSAStartup: that entry may still be at its stub, and binding it raises
    // 10093 while the handle is null. Both failure paths below take the handle back before closing
    // the library.
    GHandle.store(handle, std::memory_order_release);
    int result;
    try {
        TWSAData data;
        result = WSAStartup(0x0202, &data);
    } catch (...) {
        GHandle.store(nullptr, std::memory_order_release);
        dlclose(handle);
        throw;
    }
    // WSAStartup reports failure through its return value, not through WSAGetLastError, so the
    // result itself becomes the code of the exception.
    if (result != 0) {
        GHandle.store(nullptr, std::memory_order_release);
        dlclose(handle);
        throw ENetWinsockStubError::Build(static_cast<uint32_t>(result), RSWinsockLoadError, name);
    }
}

void UnloadWinsockLibraries() {
    std::lock_guard lock(GLoadLock);
    void* handle = GHandle.load(std::memory_order_acquire);
    if (handle == nullptr) return;
    // Runs while the handle is still set, because an entry that is back at its stub needs the
    // handle to bind.
    WSACleanup();
    // Cleared before the entries are reset. In the other order, a call landing on a fresh stub
    // could bind an address from the library about to be closed; this way it raises 10093.
    GHandle.store(nullptr, std::memory_order_release);
    // The bound addresses may belong to the library about to go.
    ResetWinsockEntries();
    dlclose(handle);
}

void* WinsockLibraryHandle() {
    return GHandle.load(std::memory_order_acquire);
}

bool IsWinsockLoaded() {
    return WinsockLibraryHandle() != nullptr;
}

void* ResolveWinsockEntry(void* module, const std::string& name) {
    if (module == nullptr) throw ENetWinsockStubError::Build(WSANOTINITIALISED, RSWinsockCallError, name);
    void* address = GetLibraryProc(module, name);
    // dlsym also searches the module's dependencies (every library depends on the C library); only the
    // module's own exports count, as with a Windows module.
    if (address == nullptr || !DefinedIn(module, address))
        throw ENetWinsockStubError::Build(WSAEINVAL, RSWinsockCallError, name);
    // The export must already have been found in the C library itself, so this search only chooses
    // which definition of an existing name to use. For other modules, or when the global search
    // finds nothing, the module's own address is returned.
    if (module == CLibraryHandle()) {
        // A direct call would reach the process's first definition (a sanitizer's or a preloaded one).
        if (void* first = dlsym(RTLD_DEFAULT, name.c_str())) return first;
    }
    return address;
}

// --- Entry variables ---

namespace win {

// The stub is a template instance that takes the entry itself as its argument, so a plain function
// pointer knows which entry to bind. constinit forces the stub in at compile time, so entries can
// be called even from other units' static initialisers.
#define JOV_WINSOCK_ENTRY(name, exportName)                                                                  \
    constinit decltype(name) name {                                                                          \
#name, exportName, &decltype(name)::StubOf < name>                                                   \
    }
// The fourth value is the function ResolveTarget returns in place of an export. The entry's own
// name doubles as the export name and is used in error messages.
#define JOV_WINSOCK_BUILTIN(name, builtin)                                                                   \
    constinit decltype(name) name {                                                                          \
#name, #name, &decltype(name)::StubOf < name>, builtin                                               \
    }

JOV_WINSOCK_BUILTIN(WSAStartup, &BuiltinStartup);
JOV_WINSOCK_BUILTIN(WSACleanup, &BuiltinCleanup);

JOV_WINSOCK_ENTRY(accept, "accept");
JOV_WINSOCK_ENTRY(bind, "bind");
JOV_WINSOCK_ENTRY(closesocket, "close");
JOV_WINSOCK_ENTRY(connect, "connect");
// Written out because the macro would name StubOf, which the variable-argument form of
// TWinsockEntry does not have.
constinit decltype(ioctlsocket) ioctlsocket{"ioctlsocket", "ioctl", &IoctlStub};
JOV_WINSOCK_ENTRY(getpeername, "getpeername");
JOV_WINSOCK_ENTRY(getsockname, "getsockname");
JOV_WINSOCK_ENTRY(getsockopt, "getsockopt");
JOV_WINSOCK_ENTRY(htonl, "htonl");
JOV_WINSOCK_ENTRY(htons, "htons");
JOV_WINSOCK_ENTRY(inet_addr, "inet_addr");
JOV_WINSOCK_ENTRY(inet_ntoa, "inet_ntoa");
JOV_WINSOCK_ENTRY(listen, "listen");
JOV_WINSOCK_ENTRY(ntohl, "ntohl");
JOV_WINSOCK_ENTRY(ntohs, "ntohs");
JOV_WINSOCK_ENTRY(recv, "recv");
JOV_WINSOCK_ENTRY(recvfrom, "recvfrom");
// Having a built-in target, this name is never looked up in the loaded library.
JOV_WINSOCK_BUILTIN(select, &BuiltinSelect);
JOV_WINSOCK_ENTRY(send, "send");
JOV_WINSOCK_ENTRY(sendto, "sendto");
JOV_WINSOCK_ENTRY(setsockopt, "setsockopt");
JOV_WINSOCK_ENTRY(shutdown, "shutdown");
JOV_WINSOCK_ENTRY(socket, "socket");

JOV_WINSOCK_ENTRY(gethostbyaddr, "gethostbyaddr");
JOV_WINSOCK_ENTRY(gethostbyname, "gethostbyname");
JOV_WINSOCK_ENTRY(gethostname, "gethostname");
JOV_WINSOCK_ENTRY(getservbyport, "getservbyport");
JOV_WINSOCK_ENTRY(getservbyname, "getservbyname");
JOV_WINSOCK_ENTRY(getprotobynumber, "getprotobynumber");
JOV_WINSOCK_ENTRY(getprotobyname, "getprotobyname");

JOV_WINSOCK_ENTRY(AcceptEx, "accept4");
JOV_WINSOCK_ENTRY(TransmitFile, "sendfile");
JOV_WINSOCK_ENTRY(WSARecvMsg, "recvmsg");
JOV_WINSOCK_ENTRY(WSASendMsg, "sendmsg");
// Binds the same export as the shutdown entry but keeps its own pointer, so binding, resetting or
// replacing one leaves the other alone.
JOV_WINSOCK_ENTRY(DisconnectEx, "shutdown");
JOV_WINSOCK_ENTRY(WSAPoll, "poll");

#undef JOV_WINSOCK_ENTRY
#undef JOV_WINSOCK_BUILTIN

} // namespace win

namespace {

// Kept by hand: a new entry must be added here as well. One left out would be skipped by
// ResetWinsockEntries and would keep its old address after an unload.
TWinsockEntryBase* const GEntries[] = {
    &WSAStartup,       &WSACleanup,     &accept,        &bind,         &closesocket,   &connect,
    &ioctlsocket,      &getpeername,    &getsockname,   &getsockopt,   &htonl,         &htons,
    &inet_addr,        &inet_ntoa,      &listen,        &ntohl,        &ntohs,         &recv,
    &recvfrom,         &select,         &send,          &sendto,       &setsockopt,    &shutdown,
    &socket,           &gethostbyaddr,  &gethostbyname, &gethostname,  &getservbyport, &getservbyname,
    &getprotobynumber, &getprotobyname, &AcceptEx,      &TransmitFile, &WSARecvMsg,    &WSASendMsg,
    &DisconnectEx,     &WSAPoll,
};

std::atomic<int> GUnitCounter{0};

} // namespace

std::span<TWinsockEntryBase* const> WinsockEntries() {
    return GEntries;
}

void ResetWinsockEntries() {
    for (TWinsockEntryBase* entry : GEntries)
        entry->Reset();
}

void StartUpWinsock2Unit() {
    // fetch_sub returns the value before the subtraction. The first start sees 0, resets the
    // entries and leaves -1; a second sees -1 and does nothing. A matching shutdown brings the
    // counter back to 0, so the next start resets again.
    if (GUnitCounter.fetch_sub(1, std::memory_order_acq_rel) == 0) ResetWinsockEntries();
}

void ShutDownWinsock2Unit() {
    GUnitCounter.fetch_add(1, std::memory_order_acq_rel);
}

// --- Socket sets ---

bool IsSocketInSet(int socket, const TFDSet& set) {
    // Only the first fd_count slots are members, and the cap keeps the search inside the array
    // when the count is above 64.
    uint32_t count = std::min(set.fd_count, WinsockSetSize);
    return std::find(set.fd_array.begin(), set.fd_array.begin() + count, socket) !=
           set.fd_array.begin() + count;
}

void ClearSocketSet(TFDSet& set) {
    // Only the count is reset; old descriptors stay in fd_array but are ignored, since the
    // functions here read no further than fd_count.
    set.fd_count = 0;
}

// --- Control messages ---

cmsghdr* ControlMessageFirst(const msghdr& msg) {
    if (msg.msg_control == nullptr) return nullptr;
    // Gives null when msg_controllen is too small for even one header.
    return CMSG_FIRSTHDR(&msg);
}

cmsghdr* ControlMessageNext(const msghdr& msg, const cmsghdr* header) {
    // Lets a loop start from nullptr and feed each result back in until nullptr comes out.
    if (header == nullptr) return ControlMessageFirst(msg);
    // The C library stops at a header whose length cannot be stepped over, so a zero length ends the walk.
    return CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(header));
}

uint8_t* ControlMessageData(const cmsghdr* header) {
    // The data starts after the header and its alignment padding. The pointer is writable although
    // the header came in as const, and the number of valid bytes has to be worked out from the
    // header's cmsg_len.
    return CMSG_DATA(const_cast<cmsghdr*>(header));
}

} // namespace jov
