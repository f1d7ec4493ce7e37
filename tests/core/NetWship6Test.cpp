/*
 * Checks the name resolution layer in both directions: host and service text to addresses, and
 * addresses back to text. One test maps resolver results to socket error codes. Two more call the
 * fallback functions directly with tables of inputs, comparing copies of the returned lists. The
 * last swaps those functions into the global entry pointers of the win namespace and repeats
 * look-ups through a stack object, so it shares process-wide state and has to load the entries
 * again before it ends.
 */
#include "jovNetWship6.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "NetStackWindowsFixture.h"
#include "jovNetWinsock2.h"

using namespace jov;
using jov::testing::StackWindowsFixture;
using jov::testing::TOpenStackWindows;

namespace {

// The fallback's look-ups go through the socket binding, which a running stack has started.
class NetWship6Stack : public StackWindowsFixture {};

// One list node copied into values the test owns, so entries stay readable apart from the list. A
// node without a canonical name is stored with an empty string, which lets the expected tables use
// plain literals.
struct TEntry {
    int SockType;
    std::string Address;
    uint16_t Port;
    int Flags;
    std::string CanonName;
};

// Copies the nodes in list order, which the callers rely on when they compare by index. A null
// list gives an empty vector. The list itself is left alone, so the caller still has to free it.
std::vector<TEntry> EntriesOf(const addrinfo* list) {
    std::vector<TEntry> result;
    for (; list != nullptr; list = list->ai_next) {
        EXPECT_EQ(list->ai_family, AF_INET);
        EXPECT_EQ(list->ai_addrlen, sizeof(sockaddr_in));
        const auto* sin = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
        char text[INET_ADDRSTRLEN] = {};
        // The address bytes and the port are in network order. inet_ntop expects that form, while
        // the port goes through ntohs so the tables can hold plain numbers such as 80.
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        result.push_back({list->ai_socktype, text, ntohs(sin->sin_port), list->ai_flags,
                          list->ai_canonname != nullptr ? list->ai_canonname : ""});
    }
    return result;
}

// Value initialization clears the members not set here. That matters because the fallback refuses
// hints whose result members are filled, as the last check of the address test shows.
addrinfo Hints(int family, int sockType, int flags = 0) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = sockType;
    hints.ai_flags = flags;
    return hints;
}

} // namespace

// Resolver codes become Winsock numbers, for example EAI_NONAME becomes 11001. Codes that are
// already Winsock numbers must come back unchanged, since the fallback returns those directly.
TEST(NetWship6, ResolverResultsMapToSocketErrors) {
    struct TCase {
        int Result;
        int Code;
    };
    const TCase cases[] = {
        {0, 0},
        {EAI_NONAME, 11001},
        {EAI_AGAIN, 11002},
        {EAI_FAIL, 11003},
        {EAI_FAMILY, 10047},
        {EAI_SOCKTYPE, 10044},
        {EAI_SERVICE, 10109},
        {EAI_BADFLAGS, 10022},
        {EAI_MEMORY, 8},
        {EAI_ADDRFAMILY, 11004}, // a failure, never success
        {11001, 11001},          // the fallback's codes pass through
        {10047, 10047},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Result);
        EXPECT_EQ(AddrInfoErrorToSocketError(c.Result), c.Code);
    }
    // EAI_SYSTEM means that the real cause is in errno, so a known nonzero value is set just
    // before the call. This case is reported by an exception instead of a returned code.
    errno = ENOENT;
    EXPECT_THROW(AddrInfoErrorToSocketError(EAI_SYSTEM), EOSError);
}

TEST_F(NetWship6Stack, FallbackAddressLookUps) {
    struct TCase {
        const char* Name;
        const char* Node;
        const char* Service;
        bool WithHints;
        addrinfo Hints;
        int Result;
        std::vector<TEntry> Expected;
    };
    // A socket type of 0 with a usable port yields two entries, stream first and datagram second;
    // a given type yields one. A numeric node is marked with AI_NUMERICHOST in the result, while a
    // looked-up name or an absent node leaves the flags at 0. Port 70000 is refused because a port
    // has 16 bits and ends at 65535.
    const TCase cases[] = {
        {"numeric node and port",
         "127.0.0.1",
         "80",
         true,
         Hints(AF_INET, SOCK_STREAM),
         0,
         {{SOCK_STREAM, "127.0.0.1", 80, AI_NUMERICHOST, ""}}},
        {"numeric port without type gets a datagram twin",
         "10.1.2.3",
         "5000",
         true,
         Hints(AF_UNSPEC, 0),
         0,
         {{SOCK_STREAM, "10.1.2.3", 5000, AI_NUMERICHOST, ""},
          {SOCK_DGRAM, "10.1.2.3", 5000, AI_NUMERICHOST, ""}}},
        {"canonical name of a numeric node",
         "127.0.0.1",
         nullptr,
         true,
         Hints(AF_INET, SOCK_DGRAM, AI_CANONNAME),
         0,
         {{SOCK_DGRAM, "127.0.0.1", 0, AI_NUMERICHOST, "127.0.0.1"}}},
        {"no node, passive",
         nullptr,
         "8080",
         true,
         Hints(AF_INET, SOCK_STREAM, AI_PASSIVE),
         0,
         {{SOCK_STREAM, "0.0.0.0", 8080, 0, ""}}},
        {"no node, active",
         nullptr,
         "8080",
         true,
         Hints(AF_INET, SOCK_STREAM),
         0,
         {{SOCK_STREAM, "127.0.0.1", 8080, 0, ""}}},
        {"named node",
         "localhost",
         nullptr,
         true,
         Hints(AF_INET, SOCK_STREAM),
         0,
         {{SOCK_STREAM, "127.0.0.1", 0, 0, ""}}},
        {"named service",
         "127.0.0.1",
         "http",
         true,
         Hints(AF_INET, SOCK_STREAM),
         0,
         {{SOCK_STREAM, "127.0.0.1", 80, AI_NUMERICHOST, ""}}},
        {"no hints",
         "127.0.0.1",
         "21",
         false,
         {},
         0,
         {{SOCK_STREAM, "127.0.0.1", 21, AI_NUMERICHOST, ""},
          {SOCK_DGRAM, "127.0.0.1", 21, AI_NUMERICHOST, ""}}},
        {"neither node nor service", nullptr, nullptr, false, {}, 11001, {}},
        {"part above 255 is a name, and none",
         "127.0.0.256",
         nullptr,
         true,
         Hints(AF_INET, SOCK_STREAM),
         11001,
         {}},
        {"name with numeric-only flag",
         "localhost",
         nullptr,
         true,
         Hints(AF_INET, SOCK_STREAM, AI_NUMERICHOST),
         11001,
         {}},
        {"canonical name without node",
         nullptr,
         "80",
         true,
         Hints(AF_INET, SOCK_STREAM, AI_CANONNAME),
         10022,
         {}},
        {"IPv6 family", "::1", nullptr, true, Hints(AF_INET6, SOCK_STREAM), 10047, {}},
        {"bad socket type", "127.0.0.1", nullptr, true, Hints(AF_INET, 9), 10044, {}},
        {"port that does not fit", "127.0.0.1", "70000", true, Hints(AF_INET, SOCK_STREAM), 10109, {}},
        {"unknown service with type",
         "127.0.0.1",
         "jov-no-such",
         true,
         Hints(AF_INET, SOCK_STREAM),
         10109,
         {}},
        {"unknown service without type", "127.0.0.1", "jov-no-such", true, Hints(AF_INET, 0), 11001, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Starts as a non-null marker that is never dereferenced. A failing call must overwrite it
        // with null, which a variable starting at null could not show.
        addrinfo* list = reinterpret_cast<addrinfo*>(1);
        int rc = LegacyGetAddrInfo(c.Node, c.Service, c.WithHints ? &c.Hints : nullptr, &list);
        EXPECT_EQ(rc, c.Result);
        if (rc != 0) {
            EXPECT_EQ(list, nullptr);
            continue;
        }
        std::vector<TEntry> entries = EntriesOf(list);
        // The sizes must agree before the loop, because it indexes both vectors with the same
        // counter.
        ASSERT_EQ(entries.size(), c.Expected.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].SockType, c.Expected[i].SockType) << i;
            EXPECT_EQ(entries[i].Address, c.Expected[i].Address) << i;
            EXPECT_EQ(entries[i].Port, c.Expected[i].Port) << i;
            EXPECT_EQ(entries[i].Flags, c.Expected[i].Flags) << i;
            EXPECT_EQ(entries[i].CanonName, c.Expected[i].CanonName) << i;
        }
        LegacyFreeAddrInfo(list);
    }

    // Hints that carry results are refused.
    addrinfo dirty = Hints(AF_INET, SOCK_STREAM);
    // The node is valid by itself, so the filled length is what makes this call fail with 11003.
    dirty.ai_addrlen = 16;
    addrinfo* list = nullptr;
    EXPECT_EQ(LegacyGetAddrInfo("127.0.0.1", nullptr, &dirty, &list), 11003);
}

// The reverse direction, with one loopback address on port 80 for the whole table. Both port and
// address are stored in network order, as a socket address requires.
TEST_F(NetWship6Stack, FallbackNameLookUps) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto* sa = reinterpret_cast<const sockaddr*>(&address);

    struct TCase {
        const char* Name;
        int Flags;
        int HostSize;
        int ServiceSize;
        int Result;
        const char* Host;
        const char* Service;
    };
    const TCase cases[] = {
        {"numeric", NI_NUMERICHOST | NI_NUMERICSERV, 64, 16, 0, "127.0.0.1", "80"},
        {"names", NI_NAMEREQD, 64, 16, 0, "localhost", "http"},
        {"host only", 0, 64, 0, 0, "localhost", ""},
        {"service only", 0, 0, 16, 0, "", "http"},
        {"host does not fit", NI_NUMERICHOST, 9, 16, 11003, "", ""},
        {"service does not fit", NI_NUMERICSERV, 64, 2, 11003, "", ""},
        {"numeric and name required", NI_NUMERICHOST | NI_NAMEREQD, 64, 16, 10022, "", ""},
        {"no buffers", 0, 0, 0, 11001, "", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Cleared on each pass so that a buffer that was not requested compares equal to the empty
        // text in the table.
        char host[64] = {};
        char service[16] = {};
        // A size of 0 also passes a null pointer, which is how a caller says that it does not want
        // that part.
        int rc = LegacyGetNameInfo(sa, sizeof address, c.HostSize > 0 ? host : nullptr, c.HostSize,
                                   c.ServiceSize > 0 ? service : nullptr, c.ServiceSize, c.Flags);
        EXPECT_EQ(rc, c.Result);
        if (rc == 0) {
            EXPECT_STREQ(host, c.Host);
            EXPECT_STREQ(service, c.Service);
        }
    }
    char host[64];
    // A length of 8 is shorter than an IPv4 socket address, so it is refused although the data
    // behind it is complete.
    EXPECT_EQ(LegacyGetNameInfo(sa, 8, host, sizeof host, nullptr, 0, 0), 11003);
    // The length is right for IPv6 here, which leaves the family as the reason for 10047.
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    EXPECT_EQ(
        LegacyGetNameInfo(reinterpret_cast<sockaddr*>(&six), sizeof six, host, sizeof host, nullptr, 0, 0),
        10047);
}

TEST_F(NetWship6Stack, ResolutionBindsTheCLibraryAndWorksOverTheFallback) {
    LoadAddrInfoFunctions();
    EXPECT_FALSE(UsingLegacyAddrInfo());
    EXPECT_NE(win::getaddrinfo.load(), nullptr);
    EXPECT_NE(win::getnameinfo.load(), nullptr);
    EXPECT_NE(win::freeaddrinfo.load(), nullptr);

    // The stack on the IPv4-only fallback, as on a system without the resolver's calls.
    win::getaddrinfo.store(&LegacyGetAddrInfo);
    // The three entries are replaced as a set: a list built by the fallback has to be released by
    // the fallback's own free function, not by the C library's.
    win::getnameinfo.store(&LegacyGetNameInfo);
    win::freeaddrinfo.store(&LegacyFreeAddrInfo);
    TOwned<TOpenStackWindows> stack = MakeOwned<TOpenStackWindows>();
    EXPECT_EQ(stack->LookupHostAddress("localhost", Net_IPv4), "127.0.0.1");
    EXPECT_EQ(stack->HostByAddress("127.0.0.1"), "localhost");
    // The exception is caught by hand because the test also checks the error number it carries.
    // ADD_FAILURE covers the path where nothing is thrown.
    try {
        stack->LookupHostAddress("::1", Net_IPv6);
        ADD_FAILURE() << "the fallback resolved an IPv6 address";
    } catch (const ENetSocketError& e) {
        EXPECT_EQ(e.LastError, 10047);
    }
    try {
        // The top-level domain "invalid" is reserved and has no hosts, so this name is expected to
        // fail on any network.
        stack->LookupHostAddress("x.invalid", Net_IPv4);
        ADD_FAILURE() << "an unknown name resolved";
    } catch (const ENetSocketError& e) {
        EXPECT_EQ(e.LastError, 11001);
        EXPECT_EQ(e.Message(), "Socket Error # 11001\r\nHost not found.");
    }

    // Without any entry the look-up names what is missing instead of calling nothing.
    UnloadAddrInfoFunctions();
    EXPECT_THROW(stack->LookupHostAddress("localhost", Net_IPv4), ENetWinsockStubError);
    // Loading again brings the entries back, and the same stack object works without being
    // rebuilt. It also keeps the unloaded state from reaching later tests in the process.
    LoadAddrInfoFunctions();
    EXPECT_EQ(stack->LookupHostAddress("localhost", Net_IPv4), "127.0.0.1");
}
