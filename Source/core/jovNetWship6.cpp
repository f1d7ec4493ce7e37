/*
 * Resolves host and service names through four steps that other units reach by atomic function
 * pointers. Loading binds the pointers to a library that exports the modern resolver calls, or
 * else to the IPv4-only fallback implemented here on the older reentrant host and service
 * look-ups. The fallback builds its address lists from separately allocated nodes, so a list must
 * go back to the free function bound along with the look-up that made it. Unloading empties the
 * pointers again, so they need a new load before the next call through them.
 */
#include "jovNetWship6.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Exceptions.h"
#include "jovNetGlobal.h"
#include "jovNetWinsock2.h"

namespace jov {

// These are null until LoadAddrInfoFunctions has run and after UnloadAddrInfoFunctions. The two
// Inet entries can be null even after a load: the fallback does not supply them, and a library
// without them is still accepted.
std::atomic<TGetAddrInfoFunc> GetAddrInfoEntry{nullptr};
std::atomic<TGetNameInfoFunc> GetNameInfoEntry{nullptr};
std::atomic<TFreeAddrInfoFunc> FreeAddrInfoEntry{nullptr};
std::atomic<TInetPtonFunc> InetPtonEntry{nullptr};
std::atomic<TInetNtopFunc> InetNtopEntry{nullptr};

// Read only while loading, and only when the socket library itself has no getaddrinfo. Empty means
// that no helper is tried.
std::string GAddrInfoHelperLibraryName;

namespace {

// True only while the entries point at the Legacy functions below.
std::atomic<bool> GLegacyAddrInfo{false};
// The handle of the helper opened here, owned until UnloadAddrInfoFunctions closes it. The socket
// library's own handle is never stored here, so it is not closed by mistake.
std::atomic<void*> GHelperLibrary{nullptr};

// Socket error codes the fallback reports in place of the resolver's EAI_ codes.
constexpr int kErrNoName = 11001;    // host not found
constexpr int kErrAgain = 11002;     // try again
constexpr int kErrFail = 11003;      // non-recoverable
constexpr int kErrNoData = 11004;    // name without an address of that kind
constexpr int kErrBadFlags = 10022;  // invalid argument
constexpr int kErrFamily = 10047;    // family not supported
constexpr int kErrSockType = 10044;  // socket type not supported
constexpr int kErrService = 10109;   // service not found
constexpr int kErrMemory = 8;        // not enough memory

constexpr size_t kNameBufferSize = 1025;
// A name whose look-ups only ever give aliases is followed this many times.
constexpr int kMaxAliasHops = 16;

// A nil module gives nullptr for every name, so a load that found no library falls through to the
// fallback without a special case.
template <typename F> F LookUp(void* module, const char* name) {
    return reinterpret_cast<F>(GetLibraryProc(module, name));
}

void ClearEntries() {
    GetAddrInfoEntry.store(nullptr);
    GetNameInfoEntry.store(nullptr);
    FreeAddrInfoEntry.store(nullptr);
    InetPtonEntry.store(nullptr);
    InetNtopEntry.store(nullptr);
}

// --- the fallback's building blocks ---

int HostErrorToSocketError(int hostError) {
    // Everything but the two named cases counts as an unknown host, including a name that exists
    // without addresses.
    switch (hostError) {
    case TRY_AGAIN:
        return kErrAgain;
    case NO_RECOVERY:
        return kErrFail;
    default:
        return kErrNoName;
    }
}

// One host look-up through the reentrant call (the plain one shares a static buffer between threads).
// Returns 0 and fills the addresses and official name, or the mapped error.
int LookUpHostByName(const std::string& name, std::vector<in_addr>& addresses, std::string& officialName) {
    addresses.clear();
    officialName.clear();
    // The strings and addresses in the result point into this buffer, so what is needed is copied
    // out before the function returns.
    std::vector<char> buffer(2048);
    for (;;) {
        hostent entry{};
        hostent* found = nullptr;
        int hostError = 0;
        int rc = gethostbyname_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found, &hostError);
        // ERANGE means the buffer was too small. It doubles from 2048 bytes up to 1 MiB, so nine
        // retries at most; after that the failure is reported like any other.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return HostErrorToSocketError(hostError);
        if (found->h_name != nullptr) officialName.assign(found->h_name, strnlen(found->h_name, kNameBufferSize - 1));
        // A record of another family still returns 0, with no addresses but perhaps an official
        // name. BuildNodeEntries takes that as an alias to follow.
        if (found->h_addrtype == AF_INET && found->h_length == 4) {
            for (char** p = found->h_addr_list; p != nullptr && *p != nullptr; ++p) {
                in_addr a;
                std::memcpy(&a, *p, 4);
                addresses.push_back(a);
            }
        }
        return 0;
    }
}

int LookUpServiceByName(const char* name, const char* protocol, uint16_t& port) {
    char buffer[1024];
    servent entry{};
    servent* found = nullptr;
    // An unknown service can return 0 with a null result, so both have to be tested.
    if (getservbyname_r(name, protocol, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return -1;
    port = static_cast<uint16_t>(found->s_port); // network order already
    return 0;
}

bool LookUpServiceByPort(uint16_t networkPort, const char* protocol, std::string& name) {
    char buffer[1024];
    servent entry{};
    servent* found = nullptr;
    // The port is passed in network order, as the call expects. A null protocol matches the
    // service under whichever protocol is found first.
    if (getservbyport_r(networkPort, protocol, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return false;
    name = found->s_name;
    return true;
}

// Returns a single unlinked node, or nullptr with nothing left allocated. The zeroed memory leaves
// ai_next and ai_canonname null, which both the list building and LegacyFreeAddrInfo rely on. The
// port must already be in network order.
addrinfo* NewEntry(int sockType, int protocol, uint16_t networkPort, in_addr address) {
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
int BuildNodeEntries(const char* node, int flags, int sockType, int protocol, uint16_t port, addrinfo** result) {
    *result = nullptr;
    // The tail points at the link to fill next: first the caller's result, then the ai_next of the
    // last entry. This keeps the resolver's order. On an error the entries made so far stay in the
    // result, and the caller must free them.
    addrinfo** tail = result;
    auto append = [&](in_addr address) -> bool {
        addrinfo* entry = NewEntry(sockType, protocol, port, address);
        if (entry == nullptr) return false;
        *tail = entry;
        tail = &entry->ai_next;
        return true;
    };

    // Without a node, a passive caller gets the wildcard address to bind to and others get the
    // loopback address to connect to.
    if (node == nullptr) {
        in_addr address{};
        address.s_addr = htonl((flags & AI_PASSIVE) != 0 ? INADDR_ANY : INADDR_LOOPBACK);
        return append(address) ? 0 : kErrMemory;
    }

    std::string nodeText(node);
    int dots = 0;
    for (char c : nodeText)
        if (c == '.') ++dots;
    // Only the full four-part form is tried as an address; "10.1" has one dot and is looked up as
    // a name.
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
    // The caller allowed address texts only, so the name must not reach the resolver.
    if ((flags & AI_NUMERICHOST) != 0) return kErrNoName;

    std::string name = nodeText;
    std::string alias;
    std::vector<in_addr> addresses;
    for (int attempt = 1;; ++attempt) {
        int rc = LookUpHostByName(name, addresses, alias);
        if (rc != 0) return rc;
        if (!addresses.empty()) break;
        // Stops when there is no new name to follow: none was given, it repeats the name just
        // asked, or 16 look-ups have been made. The last limit ends a ring such as a to b to a,
        // which the comparison with the current name alone would miss.
        if (alias.empty() || alias == name || attempt >= kMaxAliasHops) return kErrFail;
        name = alias;
    }
    for (const in_addr& address : addresses)
        if (!append(address)) return kErrMemory;
    // Only the first entry carries the official name, as getaddrinfo callers expect.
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
        // Stepping onto the twin makes the loop go on with the next original entry. A list A, B
        // becomes A, A', B, B'; without this step the twins would be copied endlessly.
        entry = twin;
    }
    return 0;
}

bool CopyText(const std::string& text, char* buffer, socklen_t size) {
    // The size includes the closing zero: 9 characters need a buffer of 10. A text that does not
    // fit is refused whole and the buffer stays untouched.
    if (text.size() >= size) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

bool UsingLegacyAddrInfo() {
    return GLegacyAddrInfo.load();
}

void LoadAddrInfoFunctions() {
    if (!IsWinsockLoaded()) LoadWinsockLibrary();

    void* module = WinsockLibraryHandle();
    if (GetLibraryProc(module, "getaddrinfo") == nullptr) {
        module = nullptr;
        if (!GAddrInfoHelperLibraryName.empty()) {
            void* helper = dlopen(GAddrInfoHelperLibraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (helper != nullptr) {
                void* expected = nullptr;
                // Only one helper handle is kept. If an earlier or concurrent load has stored one,
                // the exchange fails and puts it in `expected`; the handle just opened is then
                // closed and the stored one used.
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
    // The three calls are taken together or not at all, because a list from one implementation
    // must not be freed by another.
    if (getAddrInfo != nullptr && getNameInfo != nullptr && freeAddrInfo != nullptr) {
        GetAddrInfoEntry.store(getAddrInfo);
        GetNameInfoEntry.store(getNameInfo);
        FreeAddrInfoEntry.store(freeAddrInfo);
        InetPtonEntry.store(LookUp<TInetPtonFunc>(module, "inet_pton"));
        InetNtopEntry.store(LookUp<TInetNtopFunc>(module, "inet_ntop"));
        GLegacyAddrInfo.store(false);
        return;
    }

    // Closes a helper that lacks the needed calls and clears old entries before the fallback is
    // installed. It also resets the flag, so the flag is set last.
    UnloadAddrInfoFunctions();
    GetAddrInfoEntry.store(&LegacyGetAddrInfo);
    GetNameInfoEntry.store(&LegacyGetNameInfo);
    FreeAddrInfoEntry.store(&LegacyFreeAddrInfo);
    GLegacyAddrInfo.store(true);
}

void UnloadAddrInfoFunctions() {
    // The exchange hands the handle to one caller only, so concurrent unloads close it once. The
    // entries are cleared before the library is closed, so they do not keep addresses into
    // unloaded code.
    void* helper = GHelperLibrary.exchange(nullptr);
    GLegacyAddrInfo.store(false);
    ClearEntries();
    if (helper != nullptr) dlclose(helper);
}

int AddrInfoErrorToSocketError(int code) {
    switch (code) {
    case 0:
        return 0;
    case EAI_AGAIN:
        return kErrAgain;
    case EAI_BADFLAGS:
        return kErrBadFlags;
    case EAI_FAIL:
        return kErrFail;
    case EAI_FAMILY:
        return kErrFamily;
    case EAI_MEMORY:
        return kErrMemory;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return kErrNoData;
    case EAI_NONAME:
    case EAI_IDN_ENCODE:
        return kErrNoName;
    case EAI_SERVICE:
        return kErrService;
    case EAI_SOCKTYPE:
        return kErrSockType;
    case EAI_OVERFLOW:
        return 10055; // no buffer space
    case EAI_SYSTEM:
        // The real cause is in errno here, so call this function before anything else can change
        // errno. This case raises and returns no code.
        RaiseLastOSError();
    default:
        // The fallback's own results come through here unchanged: they are positive, while the C
        // library's EAI_ codes are negative.
        return code;
    }
}

int LegacyGetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    if (result == nullptr) return kErrBadFlags;
    *result = nullptr;
    if (node == nullptr && service == nullptr) return kErrNoName;

    int flags = 0;
    int sockType = 0;
    int protocol = 0;
    if (hints != nullptr) {
        // Only flags, family, socket type and protocol may be set in the hints; the other fields
        // must be zero or null.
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

    uint16_t port = 0;
    uint16_t udpPort = 0;
    bool addUdpTwins = false;
    if (service != nullptr) {
        char* end = nullptr;
        // strtol reports overflow only through errno and does not clear it on success, so an old
        // value would spoil the test below.
        errno = 0;
        long number = std::strtol(service, &end, 10);
        // The whole text must be a number: "80" is a port, while "", "80x" and "-1" go on to the
        // service names.
        if (*service != '\0' && end != nullptr && *end == '\0' && errno == 0 && number >= 0) {
            // A number that does not fit a port is no port; it must not wrap to another one.
            if (number > 65535) return kErrService;
            port = htons(static_cast<uint16_t>(number));
            // With no socket type asked for, a numeric port serves both kinds: stream entries are
            // built first and each gets a datagram twin with the same port.
            if (sockType == 0) {
                sockType = SOCK_STREAM;
                addUdpTwins = true;
                udpPort = port;
            }
        } else {
            uint16_t tcpPort = 0;
            bool haveUdp = false;
            bool haveTcp = false;
            if (sockType == 0 || sockType == SOCK_DGRAM) haveUdp = LookUpServiceByName(service, "udp", udpPort) == 0;
            if (sockType == 0 || sockType == SOCK_STREAM) haveTcp = LookUpServiceByName(service, "tcp", tcpPort) == 0;
            // A raw socket type reaches this with neither look-up made, so a service name fails
            // for it.
            if (!haveUdp && !haveTcp) return sockType != 0 ? kErrService : kErrNoName;
            port = haveTcp ? tcpPort : udpPort;
            if (sockType == 0) {
                // A service known for both protocols gives stream entries with the TCP port and
                // twins with the UDP port. One known only for UDP gives datagram entries and no
                // twins.
                sockType = haveTcp ? SOCK_STREAM : SOCK_DGRAM;
                addUdpTwins = haveTcp && haveUdp;
            }
        }
    }

    addrinfo* list = nullptr;
    int rc = BuildNodeEntries(node, flags, sockType, protocol, port, &list);
    if (rc == 0 && addUdpTwins) rc = AddUdpTwins(list, udpPort);
    if (rc != 0) {
        // Frees whatever was built before the failure; the caller's result is still null from the
        // start of the function.
        LegacyFreeAddrInfo(list);
        return rc;
    }
    *result = list;
    return 0;
}

int LegacyGetNameInfo(const sockaddr* address, socklen_t addressLength, char* host, socklen_t hostLength,
                      char* service, socklen_t serviceLength, int flags) {
    if (address == nullptr || addressLength < static_cast<socklen_t>(sizeof(sockaddr_in))) return kErrFail;
    if (address->sa_family != AF_INET) return kErrFamily;
    bool wantHost = host != nullptr && hostLength > 0;
    bool wantService = service != nullptr && serviceLength > 0;
    if (!wantHost && !wantService) return kErrNoName;
    if ((flags & NI_NUMERICHOST) != 0 && (flags & NI_NAMEREQD) != 0) return kErrBadFlags;

    sockaddr_in sin;
    // Works on an aligned copy, as the caller's buffer may be of a general address type.
    std::memcpy(&sin, address, sizeof sin);

    if (wantService) {
        std::string text;
        // A port without a known service name is given as its decimal number, so a missing name is
        // not an error.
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
            std::vector<char> buffer(2048);
            hostent entry{};
            hostent* found = nullptr;
            int hostError = 0;
            int rc;
            // Grows the buffer as LookUpHostByName does, from 2048 bytes to at most 1 MiB.
            while ((rc = gethostbyaddr_r(&sin.sin_addr, 4, AF_INET, &entry, buffer.data(), buffer.size(), &found,
                                         &hostError)) == ERANGE &&
                   buffer.size() < (1u << 20))
                buffer.resize(buffer.size() * 2);
            if (rc == 0 && found != nullptr && found->h_name != nullptr) {
                text = found->h_name;
                // Keeps the part before the first dot: "db.local" gives "db".
                if ((flags & NI_NOFQDN) != 0) {
                    size_t dot = text.find('.');
                    if (dot != std::string::npos) text.resize(dot);
                }
            } else if ((flags & NI_NAMEREQD) != 0) {
                // The caller insists on a name, so the dotted address is no substitute and the
                // look-up error is returned.
                return HostErrorToSocketError(hostError);
            } else {
                text = dotted;
            }
        }
        // The service text is written before the host, so a failure here leaves the service buffer
        // already filled.
        if (!CopyText(text, host, hostLength)) return kErrFail;
    }
    return 0;
}

void LegacyFreeAddrInfo(addrinfo* list) {
    while (list != nullptr) {
        // The link is read before its node is freed. A null list does nothing, and the null name
        // or address of an entry is harmless to free.
        addrinfo* next = list->ai_next;
        std::free(list->ai_canonname);
        std::free(list->ai_addr);
        std::free(list);
        list = next;
    }
}

} // namespace jov
