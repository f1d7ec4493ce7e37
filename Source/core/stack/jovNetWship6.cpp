#include "jovNetWship6.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Exceptions.h"
#include "jovNetGlobal.h"
#include "jovNetWinsock2.h"

namespace jov {

namespace win {
std::atomic<TGetAddrInfoFunc> getaddrinfo{nullptr};
std::atomic<TGetNameInfoFunc> getnameinfo{nullptr};
std::atomic<TFreeAddrInfoFunc> freeaddrinfo{nullptr};
std::atomic<TInetPtonFunc> InetPton{nullptr};
std::atomic<TInetNtopFunc> InetNtop{nullptr};
} // namespace win

namespace {

std::atomic<bool> GLegacyAddrInfo{false};
// Owned dlopen handle of the helper, or null when none is loaded. It is swapped atomically, so
// each handle is closed by just one caller.
std::atomic<void*> GHelperLibrary{nullptr};
// Guards GHelperLibraryName, which is copied in and out whole.
std::mutex GNameLock;
std::string GHelperLibraryName;

// Socket error codes the fallback reports in place of the resolver's EAI_ codes.
constexpr int kErrNoName = 11001;   // host not found
constexpr int kErrAgain = 11002;    // try again
constexpr int kErrFail = 11003;     // non-recoverable
constexpr int kErrBadFlags = 10022; // invalid argument
constexpr int kErrFamily = 10047;   // family not supported
constexpr int kErrSockType = 10044; // socket type not supported
constexpr int kErrService = 10109;  // service not found
constexpr int kErrMemory = 8;       // not enough memory

// Limits how much of an official host name is copied: at most 1024 characters.
constexpr size_t kNameBufferSize = 1025;
// A name whose look-ups only ever give aliases is followed this many times.
constexpr int kMaxAliasHops = 16;

// The export, or nil when the module lacks it. The binding's resolver returns the definition a
// sanitizer puts in front of the C library, as a direct call would reach it.
template <typename F> F LookUp(void* module, const char* name) {
    if (GetLibraryProc(module, name) == nullptr) return nullptr;
    // A resolver failure counts as a missing export, so LoadAddrInfoFunctions can go on to the
    // fallback instead of passing the exception up.
    try {
        return reinterpret_cast<F>(ResolveWinsockEntry(module, name));
    } catch (const ENetWinsockStubError&) {
        return nullptr;
    }
}

void ClearEntries() {
    win::getaddrinfo.store(nullptr);
    win::getnameinfo.store(nullptr);
    win::freeaddrinfo.store(nullptr);
    win::InetPton.store(nullptr);
    win::InetNtop.store(nullptr);
}

// --- the fallback's building blocks ---

int HostErrorToSocketError(int hostError) {
    switch (hostError) {
    case TRY_AGAIN:
        return kErrAgain;
    case NO_RECOVERY:
        return kErrFail;
    // HOST_NOT_FOUND and NO_DATA both end up here as "host not found".
    default:
        return kErrNoName;
    }
}

// One host look-up; fills the addresses and official name and returns 0, or the mapped error.
int LookUpHostByName(const std::string& name, std::vector<in_addr>& addresses, std::string& officialName) {
    // The alias loop in BuildNodeEntries passes the same two objects on each round, so leftovers
    // of the previous answer must go.
    addresses.clear();
    officialName.clear();
    std::lock_guard lock(NetDatabaseLock());
    hostent* found = win::gethostbyname(name.c_str());
    if (found == nullptr) return HostErrorToSocketError(h_errno);
    if (found->h_name != nullptr)
        officialName.assign(found->h_name, strnlen(found->h_name, kNameBufferSize - 1));
    // An answer without IPv4 addresses still returns 0 with an empty vector; the caller takes that
    // as a cue to follow the official name.
    if (found->h_addrtype == AF_INET && found->h_length == 4) {
        for (char** p = found->h_addr_list; p != nullptr && *p != nullptr; ++p) {
            in_addr a;
            std::memcpy(&a, *p, 4);
            addresses.push_back(a);
        }
    }
    return 0;
}

bool LookUpServiceByName(const char* name, const char* protocol, uint16_t& port) {
    // On failure port keeps the caller's value, so LegacyGetAddrInfo relies on the two flags, not
    // on the port, to tell what was found.
    std::lock_guard lock(NetDatabaseLock());
    servent* found = win::getservbyname(name, protocol);
    if (found == nullptr) return false;
    port = static_cast<uint16_t>(found->s_port); // network order already
    return true;
}

bool LookUpServiceByPort(uint16_t networkPort, const char* protocol, std::string& name) {
    std::lock_guard lock(NetDatabaseLock());
    servent* found = win::getservbyport(networkPort, protocol);
    if (found == nullptr || found->s_name == nullptr) return false;
    name = found->s_name;
    return true;
}

// The host name of an IPv4 address: 0 with the name, or the mapped error.
int LookUpHostByAddress(const in_addr& address, std::string& name) {
    std::lock_guard lock(NetDatabaseLock());
    // The 4 is the byte length of an IPv4 address, which is passed in network order as it stands
    // in the socket address.
    hostent* found = win::gethostbyaddr(&address, 4, AF_INET);
    if (found == nullptr || found->h_name == nullptr) return HostErrorToSocketError(h_errno);
    name = found->h_name;
    return 0;
}

addrinfo* NewEntry(int sockType, int protocol, uint16_t networkPort, in_addr address) {
    // calloc leaves ai_next, ai_canonname and ai_flags zero, which the list walk and the later
    // free depend on. Entry and address are two separate blocks, matching the two frees in
    // LegacyFreeAddrInfo.
    auto* entry = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo)));
    if (entry == nullptr) return nullptr;
    auto* sin = static_cast<sockaddr_in*>(std::calloc(1, sizeof(sockaddr_in)));
    if (sin == nullptr) {
        std::free(entry);
        return nullptr;
    }
    sin->sin_family = AF_INET;
    sin->sin_port = networkPort;
    sin->sin_addr = address;
    entry->ai_family = AF_INET;
    entry->ai_socktype = sockType;
    entry->ai_protocol = protocol;
    entry->ai_addrlen = sizeof(sockaddr_in);
    entry->ai_addr = reinterpret_cast<sockaddr*>(sin);
    return entry;
}

// Builds the list for the node; every entry gets the port and socket type.
int BuildNodeEntries(const char* node, int flags, int sockType, int protocol, uint16_t port,
                     addrinfo** result) {
    *result = nullptr;
    // tail points at the link to fill next, first *result and then the last entry's ai_next, so
    // entries keep the look-up order. After a failure the entries built so far stay in *result for
    // the caller to free.
    addrinfo** tail = result;
    auto append = [&](in_addr address) -> bool {
        addrinfo* entry = NewEntry(sockType, protocol, port, address);
        if (entry == nullptr) return false;
        *tail = entry;
        tail = &entry->ai_next;
        return true;
    };

    if (node == nullptr) {
        in_addr address{};
        address.s_addr = htonl((flags & AI_PASSIVE) != 0 ? INADDR_ANY : INADDR_LOOPBACK);
        return append(address) ? 0 : kErrMemory;
    }

    std::string nodeText(node);
    int dots = 0;
    for (char c : nodeText)
        if (c == '.') ++dots;
    if (dots == 3) {
        // The global parser rejects parts above 255, so "1.2.3.256" is a name, not a wrapped address.
        bool error = false;
        uint32_t value = IPv4TextToUInt32(nodeText, error);
        if (!error) {
            in_addr address{};
            address.s_addr = htonl(value);
            if (!append(address)) return kErrMemory;
            (*result)->ai_flags |= AI_NUMERICHOST;
            if ((flags & AI_CANONNAME) != 0) {
                (*result)->ai_canonname = strdup(node);
                if ((*result)->ai_canonname == nullptr) return kErrMemory;
            }
            return 0;
        }
    }
    // The text was not an address, and this flag forbids a host look-up.
    if ((flags & AI_NUMERICHOST) != 0) return kErrNoName;

    std::string name = nodeText;
    std::string alias;
    std::vector<in_addr> addresses;
    // Each round looks up the official name that the previous round returned. It stops with an
    // error when that name is empty, equals the one just asked, or the sixteenth round still has
    // no address, so a ring of aliases cannot loop forever.
    for (int attempt = 1;; ++attempt) {
        int rc = LookUpHostByName(name, addresses, alias);
        if (rc != 0) return rc;
        if (!addresses.empty()) break;
        if (alias.empty() || alias == name || attempt >= kMaxAliasHops) return kErrFail;
        name = alias;
    }
    for (const in_addr& address : addresses)
        if (!append(address)) return kErrMemory;
    // Only the first entry carries the canonical name, taken from the last look-up, the one that
    // gave the addresses.
    if ((flags & AI_CANONNAME) != 0) {
        (*result)->ai_canonname = strdup(alias.c_str());
        if ((*result)->ai_canonname == nullptr) return kErrMemory;
    }
    return 0;
}

// Inserts a datagram copy with the port after each entry.
int AddUdpTwins(addrinfo* list, uint16_t udpPort) {
    for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        addrinfo* twin = NewEntry(SOCK_DGRAM, entry->ai_protocol, udpPort,
                                  reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr);
        if (twin == nullptr) return kErrMemory;
        twin->ai_flags = entry->ai_flags;
        twin->ai_next = entry->ai_next;
        entry->ai_next = twin;
        // Steps onto the twin so the loop moves on to the next original; otherwise it would twin
        // its own twins without end. A, B becomes A, A-udp, B, B-udp.
        entry = twin;
    }
    return 0;
}

bool CopyText(const std::string& text, char* buffer, socklen_t size) {
    // The terminating null needs room too: "http" fits in 5 bytes but not in 4. When it does not
    // fit, the buffer is left untouched.
    if (text.size() >= size) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

std::string AddrInfoHelperLibraryName() {
    std::lock_guard lock(GNameLock);
    return GHelperLibraryName;
}

void SetAddrInfoHelperLibraryName(const std::string& name) {
    std::lock_guard lock(GNameLock);
    GHelperLibraryName = name;
}

std::mutex& NetDatabaseLock() {
    // Created on first use, so it also works for calls made while other globals are still being
    // constructed. It is not recursive: a thread holding it must not call the look-up helpers
    // here.
    static std::mutex lock;
    return lock;
}

bool UsingLegacyAddrInfo() {
    return GLegacyAddrInfo.load();
}

void LoadAddrInfoFunctions() {
    if (!IsWinsockLoaded()) LoadWinsockLibrary();

    void* module = WinsockLibraryHandle();
    if (GetLibraryProc(module, "getaddrinfo") == nullptr) {
        // A helper that is still loaded is reused, whatever the name now says; the name is read
        // for opening only when no handle is held.
        module = GHelperLibrary.load();
        const std::string helperName = AddrInfoHelperLibraryName();
        if (module == nullptr && !helperName.empty()) {
            void* helper = dlopen(helperName.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (helper != nullptr) {
                void* expected = nullptr;
                // Two threads may both have opened the helper. The first to store its handle wins;
                // the other closes its own and continues with the winner's, which the failed
                // exchange left in expected.
                if (GHelperLibrary.compare_exchange_strong(expected, helper)) {
                    module = helper;
                } else {
                    dlclose(helper);
                    module = expected;
                }
            }
        }
    }

    auto getAddrInfo = LookUp<TGetAddrInfoFunc>(module, "getaddrinfo");
    auto getNameInfo = LookUp<TGetNameInfoFunc>(module, "getnameinfo");
    auto freeAddrInfo = LookUp<TFreeAddrInfoFunc>(module, "freeaddrinfo");
    // All three must come from one module, because a list has to be freed by the freeaddrinfo that
    // belongs to the getaddrinfo that built it.
    if (getAddrInfo != nullptr && getNameInfo != nullptr && freeAddrInfo != nullptr) {
        win::getaddrinfo.store(getAddrInfo);
        win::getnameinfo.store(getNameInfo);
        win::freeaddrinfo.store(freeAddrInfo);
        // These two may be null without affecting the choice.
        win::InetPton.store(LookUp<TInetPtonFunc>(module, "inet_pton"));
        win::InetNtop.store(LookUp<TInetNtopFunc>(module, "inet_ntop"));
        GLegacyAddrInfo.store(false);
        return;
    }

    // Must come before the stores below, since it clears every entry. It also closes a helper that
    // turned out to lack one of the three functions.
    UnloadAddrInfoFunctions();
    win::getaddrinfo.store(&LegacyGetAddrInfo);
    win::getnameinfo.store(&LegacyGetNameInfo);
    win::freeaddrinfo.store(&LegacyFreeAddrInfo);
    GLegacyAddrInfo.store(true);
}

void UnloadAddrInfoFunctions() {
    // Entries first, so nobody picks up a function of a library that is going away.
    GLegacyAddrInfo.store(false);
    ClearEntries();
    // The exchange takes the handle out in one step, so a second call finds null and does nothing.
    void* helper = GHelperLibrary.exchange(nullptr);
    if (helper != nullptr) dlclose(helper);
}

int AddrInfoErrorToSocketError(int code) {
    // The fallback already reports socket error codes.
    if (code >= 0) return code;
    // EAI_SYSTEM means the reason is in errno, so call this before anything else can change errno.
    if (code == EAI_SYSTEM) RaiseLastOSError();
    return EaiToWinsockError(code);
}

int LegacyGetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    if (result == nullptr) return kErrBadFlags;
    *result = nullptr;
    if (node == nullptr && service == nullptr) return kErrNoName;

    int flags = 0;
    int sockType = 0;
    int protocol = 0;
    if (hints != nullptr) {
        // Only flags, family, socket type and protocol may be set in the hints; the remaining
        // fields must be zero or null.
        if (hints->ai_addrlen != 0 || hints->ai_canonname != nullptr || hints->ai_addr != nullptr ||
            hints->ai_next != nullptr)
            return kErrFail;
        flags = hints->ai_flags;
        if ((flags & AI_CANONNAME) != 0 && node == nullptr) return kErrBadFlags;
        if (hints->ai_family != AF_UNSPEC && hints->ai_family != AF_INET) return kErrFamily;
        if (hints->ai_socktype < 0 || hints->ai_socktype > SOCK_RAW) return kErrSockType;
        sockType = hints->ai_socktype;
        protocol = hints->ai_protocol;
    }

    // Both ports are kept in network byte order. Without a service the port stays 0, the socket
    // type stays as hinted and no twins are added.
    uint16_t port = 0;
    uint16_t udpPort = 0;
    bool addUdpTwins = false;
    if (service != nullptr) {
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old value would
        // make a good number look bad.
        errno = 0;
        long number = std::strtol(service, &end, 10);
        // "80" is a port number. "80x", "-1", an empty string and a number too large for long are
        // not, and go to the service look-up below.
        if (*service != '\0' && end != nullptr && *end == '\0' && errno == 0 && number >= 0) {
            // A number that does not fit a port is no port; it must not wrap to another one.
            if (number > 65535) return kErrService;
            port = htons(static_cast<uint16_t>(number));
            // With no socket type asked for, a numeric port serves both: "80" gives a stream entry
            // and a datagram twin for each address.
            if (sockType == 0) {
                sockType = SOCK_STREAM;
                addUdpTwins = true;
                udpPort = port;
            }
        } else {
            uint16_t tcpPort = 0;
            bool haveUdp = false;
            bool haveTcp = false;
            // SOCK_RAW matches neither test, so a named service with a raw socket ends in
            // kErrService.
            if (sockType == 0 || sockType == SOCK_DGRAM)
                haveUdp = LookUpServiceByName(service, "udp", udpPort);
            if (sockType == 0 || sockType == SOCK_STREAM)
                haveTcp = LookUpServiceByName(service, "tcp", tcpPort);
            if (!haveUdp && !haveTcp) return sockType != 0 ? kErrService : kErrNoName;
            // TCP takes the lead when both are found, with UDP as the twin on its own port, which
            // may differ. A service known only for UDP gives datagram entries alone.
            port = haveTcp ? tcpPort : udpPort;
            if (sockType == 0) {
                sockType = haveTcp ? SOCK_STREAM : SOCK_DGRAM;
                addUdpTwins = haveTcp && haveUdp;
            }
        }
    }

    addrinfo* list = nullptr;
    int rc = BuildNodeEntries(node, flags, sockType, protocol, port, &list);
    if (rc == 0 && addUdpTwins) rc = AddUdpTwins(list, udpPort);
    // The list may be partly built or null here; both can be freed, and *result stays null.
    if (rc != 0) {
        LegacyFreeAddrInfo(list);
        return rc;
    }
    *result = list;
    return 0;
}

int LegacyGetNameInfo(const sockaddr* address, socklen_t addressLength, char* host, socklen_t hostLength,
                      char* service, socklen_t serviceLength, int flags) {
    // The length check guarantees that the copy into sin below reads only bytes the caller
    // supplied.
    if (address == nullptr || addressLength < static_cast<socklen_t>(sizeof(sockaddr_in))) return kErrFail;
    if (address->sa_family != AF_INET) return kErrFamily;
    bool wantHost = host != nullptr && hostLength > 0;
    bool wantService = service != nullptr && serviceLength > 0;
    if (!wantHost && !wantService) return kErrNoName;
    if ((flags & NI_NUMERICHOST) != 0 && (flags & NI_NAMEREQD) != 0) return kErrBadFlags;

    sockaddr_in sin;
    // Copied rather than cast, so the caller's buffer needs no particular alignment.
    std::memcpy(&sin, address, sizeof sin);

    if (wantService) {
        std::string text;
        // The port number is also the answer when no service name is known. Without NI_DGRAM the
        // null protocol matches a service of any protocol.
        if ((flags & NI_NUMERICSERV) != 0 ||
            !LookUpServiceByPort(sin.sin_port, (flags & NI_DGRAM) != 0 ? "udp" : nullptr, text))
            text = std::to_string(ntohs(sin.sin_port));
        if (!CopyText(text, service, serviceLength)) return kErrFail;
    }

    if (wantHost) {
        std::string dotted = UInt32ToIPv4Text(ntohl(sin.sin_addr.s_addr));
        std::string text;
        if ((flags & NI_NUMERICHOST) != 0) {
            text = dotted;
        } else {
            int rc = LookUpHostByAddress(sin.sin_addr, text);
            if (rc == 0) {
                if ((flags & NI_NOFQDN) != 0) {
                    // Keeps the part before the first dot: "mail.example.org" becomes "mail".
                    size_t dot = text.find('.');
                    if (dot != std::string::npos) text.resize(dot);
                }
            } else if ((flags & NI_NAMEREQD) != 0) {
                // The caller insisted on a name, so the look-up error is returned instead of the
                // dotted address.
                return rc;
            } else {
                text = dotted;
            }
        }
        if (!CopyText(text, host, hostLength)) return kErrFail;
    }
    return 0;
}

void LegacyFreeAddrInfo(addrinfo* list) {
    while (list != nullptr) {
        // Read before the entry is freed. The separate frees suit only lists built by NewEntry; a
        // null list is a no-op.
        addrinfo* next = list->ai_next;
        std::free(list->ai_canonname);
        std::free(list->ai_addr);
        std::free(list);
        list = next;
    }
}

} // namespace jov
