// Name resolution entries: getaddrinfo, getnameinfo and freeaddrinfo, bound at run time from the
// socket library, with an IPv4-only fallback over the older host and service look-ups for a library
// that lacks them.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>

namespace jov {

using TGetAddrInfoFunc = int (*)(const char* node, const char* service, const addrinfo* hints,
                                 addrinfo** result);
using TGetNameInfoFunc = int (*)(const sockaddr* address, socklen_t addressLength, char* host,
                                 socklen_t hostLength, char* service, socklen_t serviceLength, int flags);
using TFreeAddrInfoFunc = void (*)(addrinfo* list);
using TInetPtonFunc = int (*)(int family, const char* text, void* address);
using TInetNtopFunc = const char* (*)(int family, const void* address, char* text, socklen_t size);

namespace win {
// The three resolution entries; nil until LoadAddrInfoFunctions has run (callers qualify them, as the
// unqualified names are the C library's own). Results are the C library's EAI_ codes or, from the
// fallback, socket error codes: AddrInfoErrorToSocketError maps either.
extern std::atomic<TGetAddrInfoFunc> getaddrinfo;
extern std::atomic<TGetNameInfoFunc> getnameinfo;
extern std::atomic<TFreeAddrInfoFunc> freeaddrinfo;
// Optional address-text entries of the same library, bound when present; the library calls neither.
extern std::atomic<TInetPtonFunc> InetPton;
extern std::atomic<TInetNtopFunc> InetNtop;
} // namespace win

// A helper library searched when the socket library lacks getaddrinfo; empty (the default) means none.
// A change counts from the next LoadAddrInfoFunctions.
std::string AddrInfoHelperLibraryName();
void SetAddrInfoHelperLibraryName(const std::string& name);

// The C library's host and service look-ups return static storage; every call of them in the library,
// and every read of what they return, holds this lock.
std::mutex& NetDatabaseLock();

// True while the three entries are the IPv4-only fallback.
bool UsingLegacyAddrInfo();

// Binds the three entries (loading the socket library first when needed), from the socket library or
// else the helper library; when neither has all three, binds the fallback.
void LoadAddrInfoFunctions();
// Frees the helper library and clears every entry and the fallback flag.
void UnloadAddrInfoFunctions();

// The socket error code for a resolution result: 0 for success, the C library's EAI_ codes mapped to
// their socket error codes, EAI_SYSTEM raises the operating-system error, any other value (a socket
// error code from the fallback) unchanged.
int AddrInfoErrorToSocketError(int code);

// The IPv4-only fallback. Results are socket error codes (0 on success); lists are built with malloc so
// that LegacyFreeAddrInfo can free them.
int LegacyGetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
int LegacyGetNameInfo(const sockaddr* address, socklen_t addressLength, char* host, socklen_t hostLength,
                      char* service, socklen_t serviceLength, int flags);
void LegacyFreeAddrInfo(addrinfo* list);

} // namespace jov
