/*
 * Runs the socket stack against real loopback sockets, mostly over both IPv4 and IPv6, and checks
 * many results from outside with direct system calls such as getsockopt, fcntl and recv. The
 * fixture's helpers build on one another: NewStream makes a handle, Listener binds it and learns
 * its port through LocalPort, and Connected joins two ends. Expected socket errors mostly go
 * through ExpectSocketError, which compares both code and text. The StackWindowsLife tests use no
 * fixture, because they count, create and free stacks themselves. Tests that change process-wide
 * state (the SIGPIPE handler, library names, the stack class) put it back before they end.
 */
#include "jovNetStackWindows.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "NetStackWindowsFixture.h"
#include "jovNetWship6.h"

using namespace jov;
using jov::testing::LoopbackOf;
using jov::testing::LoopbackTextOf;
using jov::testing::StackWindowsFixture;
using jov::testing::TOpenStackWindows;
using jov::testing::TSocket;

namespace {

// The per-family loops run over this array, so a test body must work with either family's loopback
// address and create fresh sockets on each pass.
constexpr TNetIPVersion Versions[] = {Net_IPv4, Net_IPv6};

// These are the library's own option numbers, not the platform's: on Linux SOL_SOCKET is 1 on
// common machines, not 0xFFFF. Tests hand these to the stack and use the system's macros when they
// ask the kernel directly.
constexpr int SolSocket = 0xFFFF;
constexpr int SoLinger = 0x0080;
constexpr int SoRcvTimeo = 0x1006;

// Builds the full message of a socket error, with a CR LF between the number and the text: 10061
// and "Connection refused." give "Socket Error # 10061\r\nConnection refused.". With an empty text
// the message still ends in the line break.
std::string ErrorText(int code, const std::string& text) {
    return "Socket Error # " + std::to_string(code) + "\r\n" + text;
}

// Adds socket helpers to the shared fixture. They return TSocket objects rather than bare handles,
// so a handle has an owner when an assertion or an exception leaves a test early.
class StackWindowsSockets : public StackWindowsFixture {
public:
    TSocket NewStream(TNetIPVersion v) {
        return TSocket(Stack().NewSocketHandle(Net_SOCK_STREAM, Net_IPPROTO_TCP, v));
    }
    TSocket NewDatagram(TNetIPVersion v) {
        return TSocket(Stack().NewSocketHandle(Net_SOCK_DGRAM, Net_IPPROTO_UDP, v));
    }

    // Asks the stack for the address the socket is bound to and drops the IP part. This is how
    // tests learn a port after binding to port 0.
    uint16_t LocalPort(int s) {
        std::string ip;
        uint16_t port = 0;
        Stack().GetSocketName(s, ip, port);
        return port;
    }

    // A listener on a port the system chose.
    TSocket Listener(TNetIPVersion v, uint16_t& port) {
        TSocket s = NewStream(v);
        // Port 0 lets the system pick a port, so tests don't collide over a fixed number. The real
        // number exists only after Bind, which is why it is read back below.
        Stack().Bind(s, LoopbackOf(v), 0, v);
        Stack().Listen(s, 5);
        port = LocalPort(s);
        return s;
    }

    // A port nothing listens on: bound once by the system's choice, then released.
    uint16_t FreePort(TNetIPVersion v) {
        // The socket is bound but neither listens nor connects, so no finished connection keeps
        // the port occupied once the handle closes on return.
        TSocket s = NewStream(v);
        Stack().Bind(s, LoopbackOf(v), 0, v);
        return LocalPort(s);
    }

    // The two ends of one TCP connection, held separately so that a test can close or configure
    // one end and watch the effect on the other.
    struct TPair {
        TSocket Client;
        TSocket Server;
    };

    // Makes both ends in a single thread. That works because the kernel completes the handshake
    // for a listening socket by itself: Connect returns while the connection still waits in the
    // backlog, and Accept then picks it up. Listening must therefore come before Connect, and
    // Connect before Accept, or the blocking calls would fail or hang.
    TPair Connected(TNetIPVersion v) {
        uint16_t port = 0;
        TSocket listener = Listener(v, port);
        TPair pair;
        pair.Client = NewStream(v);
        Stack().Connect(pair.Client, LoopbackOf(v), port, v);
        std::string ip;
        uint16_t peerPort = 0;
        pair.Server = TSocket(Stack().Accept(listener, ip, peerPort));
        // The listener closes here. The accepted socket is independent of it, so the pair stays
        // connected.
        return pair;
    }

    // Runs the action and demands an ENetSocketError with this code and the complete message. A
    // normal return counts as a failure, while an exception of another type is not caught here and
    // ends the test as an error.
    void ExpectSocketError(const std::function<void()>& provoke, int code, const std::string& text) {
        try {
            provoke();
            ADD_FAILURE() << "no error raised";
        } catch (const ENetSocketError& e) {
            EXPECT_EQ(e.LastError, code);
            EXPECT_EQ(e.Message(), ErrorText(code, text));
        }
    }
};

} // namespace

// ---- errors on real loopback sockets ----------------------------------------------------------------------

TEST_F(StackWindowsSockets, LoopbackFailuresCarryTheirSocketErrorCodes) {
    // One failure to provoke and the error it must give. The action receives the fixture and the
    // family as arguments, so the same entry serves both address families.
    struct TCase {
        const char* Name;
        std::function<void(StackWindowsSockets&, TNetIPVersion)> Provoke;
        int Code;
        const char* Text;
    };
    // The four entries make eight runs with the loop below. Sockets are local to each action, so
    // they are closed by the time the next one starts.
    const TCase cases[] = {
        {"refused connect",
         [](StackWindowsSockets& t, TNetIPVersion v) {
             // The port comes from a socket that has already been closed, so the system answers
             // the connection attempt with a refusal instead of letting it wait.
             uint16_t port = t.FreePort(v);
             TSocket s = t.NewStream(v);
             t.Stack().Connect(s, LoopbackOf(v), port, v);
         },
         10061, "Connection refused."},
        {"port in use",
         [](StackWindowsSockets& t, TNetIPVersion v) {
             uint16_t port = 0;
             // The listener has to stay in scope until the second Bind, since it is what occupies
             // the port.
             TSocket listener = t.Listener(v, port);
             TSocket s = t.NewStream(v);
             t.Stack().Bind(s, LoopbackOf(v), port, v);
         },
         10048, "Address already in use."},
        {"peer reset",
         [](StackWindowsSockets& t, TNetIPVersion v) {
             auto pair = t.Connected(v);
             // Linger on with a time of 0: the close sends a reset instead of a FIN.
             uint16_t linger[2] = {1, 0};
             // Four bytes are passed: the on flag, then the time of 0. The option must be set
             // before Close, because it decides how that close behaves.
             t.Stack().SetSocketOption(pair.Server, SolSocket, SoLinger, linger, sizeof linger);
             pair.Server.Close();
             TNetBytes buffer(16);
             t.Stack().Receive(pair.Client, buffer);
         },
         10054, "Connection reset by peer."},
        {"timed receive",
         [](StackWindowsSockets& t, TNetIPVersion v) {
             auto pair = t.Connected(v);
             // Limits the wait to 100 milliseconds. The server end stays open and silent, so the
             // receive can end neither with data nor with the 0 bytes of a closed stream.
             t.Stack().SetSocketOption(pair.Client, SolSocket, SoRcvTimeo, 100);
             TNetBytes buffer(16);
             t.Stack().Receive(pair.Client, buffer);
         },
         10060, "Connection timed out."},
    };
    for (const TCase& c : cases)
        for (TNetIPVersion v : Versions) {
            // Failures inside the shared helper would all point at the same lines, so the trace
            // adds the case and the family.
            SCOPED_TRACE(std::string(c.Name) + (v == Net_IPv4 ? " over IPv4" : " over IPv6"));
            ExpectSocketError([&] { c.Provoke(*this, v); }, c.Code, c.Text);
        }
}

TEST_F(StackWindowsSockets, AddressTextsWithPartsAbove255AreRefused) {
    TSocket s = NewStream(Net_IPv4);
    EXPECT_THROW(Stack().Bind(s, "127.0.0.256", 0), EConvertError);
    EXPECT_THROW(Stack().Connect(s, "127.0.0.1.1", 80), EConvertError);
    TSocket s6 = NewStream(Net_IPv6);
    EXPECT_THROW(Stack().Connect(s6, "::1::2", 80, Net_IPv6), ENetInvalidIPv6Address);
}

namespace {
// Atomic because the signal handler changes it while ordinary code reads it, and a handler may
// touch little else.
std::atomic<int> GSigPipes{0};
void CountSigPipe(int) {
    GSigPipes.fetch_add(1);
}
} // namespace

TEST_F(StackWindowsSockets, WritingToAClosedPeerRaisesWithoutSigPipe) {
    // The word struct is needed here: sigaction is also the name of a function, which would
    // otherwise hide the type.
    struct sigaction counting {};
    struct sigaction previous {};
    counting.sa_handler = &CountSigPipe;
    sigemptyset(&counting.sa_mask);
    // By default SIGPIPE ends the process. Counting it instead lets the test carry on and report
    // at the end whether one was raised.
    ASSERT_EQ(sigaction(SIGPIPE, &counting, &previous), 0);
    GSigPipes = 0;

    // The process id keeps test processes running side by side from sharing the file. Its 1 MiB of
    // content is written before the loop so that both families can send it.
    std::string file = GetTempDirectory() + "jov_sigpipe_" + std::to_string(getpid()) + ".bin";
    {
        std::ofstream out(file, std::ios::binary);
        out << std::string(1 << 20, 'x');
    }

    for (TNetIPVersion v : Versions) {
        SCOPED_TRACE(v == Net_IPv4 ? "IPv4" : "IPv6");
        auto pair = Connected(v);
        pair.Server.Close();
        TNetBytes data(64 * 1024, 0x5A);
        int code = 0;
        // The first writes may still be taken by the system; one fails once the reset is back.
        for (int i = 0; i < 200 && code == 0; ++i) {
            try {
                Stack().Send(pair.Client, data);
            } catch (const ENetSocketError& e) {
                code = e.LastError;
            }
        }
        EXPECT_EQ(code, 10054);
        // By now the connection is known to be dead. Sending a file takes a different path from
        // Send, yet it must report the same 10054 and raise no signal either.
        try {
            SendFileThroughSocket(pair.Client, file);
            ADD_FAILURE() << "sending a file to a closed peer succeeded";
        } catch (const ENetSocketError& e) {
            EXPECT_EQ(e.LastError, 10054);
        }
    }
    DeleteFile(file);
    // Checked while the counting handler is still installed; the previous handler returns only
    // afterwards, so a signal from either family's writes would have been counted.
    EXPECT_EQ(GSigPipes.load(), 0);
    sigaction(SIGPIPE, &previous, nullptr);
}

// ---- a working connection -------------------------------------------------------------------------------

TEST_F(StackWindowsSockets, AcceptConnectSendReceiveRoundTrip) {
    for (TNetIPVersion v : Versions) {
        SCOPED_TRACE(v == Net_IPv4 ? "IPv4" : "IPv6");
        uint16_t port = 0;
        TSocket listener = Listener(v, port);
        TSocket client = NewStream(v);
        Stack().Connect(client, LoopbackOf(v), port, v);

        std::string peerIP;
        uint16_t peerPort = 0;
        // Starts as the opposite family, so the later check passes only if Accept really wrote the
        // value.
        TNetIPVersion peerVersion = v == Net_IPv4 ? Net_IPv6 : Net_IPv4;
        TSocket server(Stack().Accept(listener, peerIP, peerPort, peerVersion));
        ASSERT_GE(server.Fd(), 0);
        EXPECT_EQ(peerIP, LoopbackTextOf(v));
        // The peer port seen by the server must equal the client's own local port, which ties the
        // accepted socket to this very connection.
        EXPECT_EQ(peerPort, LocalPort(client));
        EXPECT_EQ(peerVersion, v);

        std::string ip;
        uint16_t remotePort = 0;
        TNetIPVersion remoteVersion;
        // The same connection seen from the other end: the client's peer is the listener's address
        // and port.
        Stack().GetPeerName(client, ip, remotePort, remoteVersion);
        EXPECT_EQ(ip, LoopbackTextOf(v));
        EXPECT_EQ(remotePort, port);
        EXPECT_EQ(remoteVersion, v);

        // Eleven bytes, of which the send below starts at offset 6: 11 - 6 = 5 bytes go out, the
        // word "world".
        TNetBytes hello = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
        EXPECT_EQ(Stack().Send(client, hello, 6), 5); // from the offset to the end
        TNetBytes received(32);
        int count = Stack().Receive(server, received);
        // Stops the test on a wrong count, because the count is used as a range into the buffer on
        // the next line.
        ASSERT_EQ(count, 5);
        EXPECT_EQ(std::string(received.begin(), received.begin() + count), "world");

        TNetBytes answer = {'o', 'k'};
        EXPECT_EQ(Stack().Send(server, answer), 2);
        count = Stack().Receive(client, received);
        ASSERT_EQ(count, 2);
        EXPECT_EQ(received[0], 'o');

        // A graceful close reads as 0 bytes on the other side.
        Stack().Disconnect(server.Release());
        // The handle was released from its owner before Disconnect took it, so the wrapper doesn't
        // close the same number a second time.
        EXPECT_EQ(Stack().Receive(client, received), 0);
    }
}

// Uses a Unix-domain listener to make Accept succeed in the system and then meet an address family
// it can't report. The exception leaves the caller without a handle, so Accept itself has to close
// the new socket or it would leak.
TEST_F(StackWindowsSockets, AcceptOfAnotherFamilyClosesTheNewSocket) {
    TSocket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = "jov-accept-" + std::to_string(getpid());
    // The first byte of sun_path stays 0, which marks an abstract name in Linux. Such a name lives
    // only in the kernel.
    std::memcpy(address.sun_path + 1, name.data(), name.size()); // abstract name: no file left behind
    // The length counts the leading zero byte and the name, nothing more. With abstract names the
    // bytes up to the length belong to the name, so passing the whole structure would bind a
    // different, zero-padded one.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    TSocket client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);

    std::string ip;
    uint16_t port = 0;
    EXPECT_THROW(Stack().Accept(listener, ip, port), ENetIPVersionUnsupported);
    // The accepted end is gone: the client reads the end of the stream.
    char byte;
    // Reading 0 shows that the other end was closed. Had the accepted handle leaked, this blocking
    // recv would wait without end.
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
}

TEST_F(StackWindowsSockets, ByteOrderConversions) {
    EXPECT_EQ(Stack().HostToNetwork(uint16_t(0x1234)), htons(0x1234));
    EXPECT_EQ(Stack().HostToNetwork(uint32_t(0x12345678)), htonl(0x12345678));
    // The value's bytes are 1 to 8 from the most significant down. In network order byte i in
    // memory must hold i + 1, a check that works on hosts of either byte order.
    uint64_t wire = Stack().HostToNetwork(uint64_t(0x0102030405060708));
    uint8_t bytes[8];
    std::memcpy(bytes, &wire, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bytes[i], i + 1);
    EXPECT_EQ(Stack().NetworkToHost(wire), uint64_t(0x0102030405060708));
    EXPECT_EQ(Stack().NetworkToHost(htons(0xBEEF)), 0xBEEF);
}

// ---- socket options by their library numbers ------------------------------------------------------------

namespace {
// Reads an option straight from the kernel, so a mistake made the same way in the stack's setter
// and getter can't cancel itself out. The value starts at -1 so that a failed read doesn't pass
// for an option that is off.
int LinuxIntOption(int fd, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, option, &value, &length), 0);
    return value;
}
} // namespace

TEST_F(StackWindowsSockets, OptionsTranslateToThePlatformsOptions) {
    // Level, Option and Value are what the library's caller passes; LinuxLevel and LinuxOption
    // name the option that must have changed in the kernel.
    struct TCase {
        const char* Name;
        TNetIPVersion Version;
        int Level;
        int Option;
        int Value;
        int LinuxLevel;
        int LinuxOption;
    };
    // An option number means something only together with its level: 4 is address reuse at the
    // socket level, the TTL at level 0 and the hop limit at level 41. The values 7, 9, 33 and 17
    // differ from the usual defaults, so a setting that was silently dropped shows up.
    const TCase cases[] = {
        {"SO_KEEPALIVE", Net_IPv4, SolSocket, 0x0008, 1, SOL_SOCKET, SO_KEEPALIVE},
        {"SO_REUSEADDR", Net_IPv4, SolSocket, 0x0004, 1, SOL_SOCKET, SO_REUSEADDR},
        {"SO_OOBINLINE", Net_IPv6, SolSocket, 0x0100, 1, SOL_SOCKET, SO_OOBINLINE},
        {"TCP_NODELAY", Net_IPv4, 6, 1, 1, IPPROTO_TCP, TCP_NODELAY},
        {"TCP_KEEPCNT", Net_IPv6, 6, 16, 7, IPPROTO_TCP, TCP_KEEPCNT},
        {"TCP_KEEPINTVL", Net_IPv4, 6, 17, 9, IPPROTO_TCP, TCP_KEEPINTVL},
        {"IP_TTL", Net_IPv4, 0, 4, 33, IPPROTO_IP, IP_TTL},
        {"IPV6_UNICAST_HOPS", Net_IPv6, 41, 4, 17, IPPROTO_IPV6, IPV6_UNICAST_HOPS},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSocket s = NewStream(c.Version);
        // The value makes a full circle: set through the stack, read from the kernel, then read
        // back through the stack, which checks the translation in both directions.
        Stack().SetSocketOption(s, c.Level, c.Option, c.Value);
        EXPECT_EQ(LinuxIntOption(s, c.LinuxLevel, c.LinuxOption), c.Value);
        int32_t back = -1;
        Stack().GetSocketOption(s, c.Level, c.Option, back);
        EXPECT_EQ(back, c.Value);
    }

    TSocket s = NewStream(Net_IPv4);
    // Time-outs are milliseconds to the library and a timeval here.
    Stack().SetSocketOption(s, SolSocket, SoRcvTimeo, 1500);
    // 1500 milliseconds must split into 1 second and 500000 microseconds, and the read through the
    // stack must join them to 1500 again.
    timeval tv{};
    socklen_t length = sizeof tv;
    ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &length), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    int32_t ms = 0;
    Stack().GetSocketOption(s, SolSocket, SoRcvTimeo, ms);
    EXPECT_EQ(ms, 1500);

    // Linger is two 16-bit values to the library; "don't linger" is its inverse.
    uint16_t lingerOn[2] = {1, 5};
    Stack().SetSocketOption(s, SolSocket, SoLinger, lingerOn, sizeof lingerOn);
    linger l{};
    length = sizeof l;
    ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_LINGER, &l, &length), 0);
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 5);
    uint16_t pair[2] = {};
    // Goes in as the room available and comes out as the bytes written: two 16-bit values make 4,
    // although the kernel's own structure holds two ints.
    int pairLength = sizeof pair;
    Stack().GetSocketOption(s, SolSocket, SoLinger, pair, pairLength);
    EXPECT_EQ(pairLength, 4);
    EXPECT_EQ(pair[0], 1);
    EXPECT_EQ(pair[1], 5);
    // The inverse option has the number with every bit of 0x0080 flipped, which is -129 as an int.
    // Setting it to 1 must turn lingering off, so l_onoff is expected to go from 1 to 0.
    const int dontLinger = static_cast<int>(~0x0080u);
    Stack().SetSocketOption(s, SolSocket, dontLinger, 1);
    ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_LINGER, &l, &length), 0);
    EXPECT_EQ(l.l_onoff, 0);

    // Read-only values come back in the library's numbers.
    int32_t type = 0;
    Stack().GetSocketOption(s, SolSocket, 0x1008, type);
    EXPECT_EQ(type, Net_SOCK_STREAM);
    // A stream socket has to be reported by the library's constant. The error read next starts at
    // -1, so the expected 0 shows that the call filled it in.
    int32_t error = -1;
    Stack().GetSocketOption(s, SolSocket, 0x1007, error);
    EXPECT_EQ(error, 0);
    TSocket s6 = NewStream(Net_IPv6);
    // A new IPv6 socket is expected to be limited to IPv6. That lets an IPv4 and an IPv6 listener
    // use the same port side by side.
    int32_t v6only = 0;
    Stack().GetSocketOption(s6, 41, 27, v6only);
    EXPECT_EQ(v6only, 1);

    // A number with no counterpart must not reach the platform as some other option.
    ExpectSocketError([&] { Stack().SetSocketOption(s, SolSocket, 0x7777, 1); }, 10042,
                      "Bad protocol option.");
    // An unknown level is refused just like an unknown option, with the same code and text.
    ExpectSocketError([&] { Stack().SetSocketOption(s, 99, 1, 1); }, 10042, "Bad protocol option.");
}

// The library takes milliseconds while Linux counts whole seconds here: 30000 and 5000 become 30
// and 5. When rounding up, 1500 becomes 2 and 10 becomes 1; plain division would turn the 10 into
// 0, which Linux rejects for the interval.
TEST_F(StackWindowsSockets, KeepAliveSetsIdleTimeAndInterval) {
    TSocket s = NewStream(Net_IPv4);
    Stack().SetKeepAliveValues(s, true, 30000, 5000);
    EXPECT_EQ(LinuxIntOption(s, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(LinuxIntOption(s, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(LinuxIntOption(s, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    // Parts of a second round up, never down to nothing.
    Stack().SetKeepAliveValues(s, true, 1500, 10);
    EXPECT_EQ(LinuxIntOption(s, IPPROTO_TCP, TCP_KEEPIDLE), 2);
    EXPECT_EQ(LinuxIntOption(s, IPPROTO_TCP, TCP_KEEPINTVL), 1);
    // Switching off passes zeros for both times, and the call must still succeed.
    Stack().SetKeepAliveValues(s, false, 0, 0);
    EXPECT_EQ(LinuxIntOption(s, SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST_F(StackWindowsSockets, BlockingModeAndPendingByteCount) {
    auto pair = Connected(Net_IPv4);
    // Only the client end stops blocking, because the mode belongs to the handle rather than to
    // the connection.
    Stack().SetBlocking(pair.Client, false);
    EXPECT_NE(fcntl(pair.Client, F_GETFL) & O_NONBLOCK, 0);
    TNetBytes buffer(8);
    // A non-blocking socket with nothing to read would block (10035), which is no time-out.
    EXPECT_EQ(Stack().CheckForSocketError(Stack().RecvOnSocket(pair.Client, buffer.data(), 8, 0), {10035}),
              10035);
    // The ignored error was returned rather than raised, and it must still be there as the last
    // error for code that asks afterwards.
    EXPECT_TRUE(Stack().WouldBlock(Stack().WSGetLastError()));

    TNetBytes three = {1, 2, 3};
    Stack().Send(pair.Server, three);
    TNetSocketListWindows list;
    list.Add(pair.Client);
    // Waits until the bytes have arrived before asking for their number; without the wait the
    // count could still be 0.
    ASSERT_TRUE(list.SelectRead(2000));
    uint32_t pending = 0;
    EXPECT_EQ(Stack().IOControl(pair.Client, 0x4004667F, pending), 0);
    EXPECT_EQ(pending, 3u);
    // A value of 0 with this request puts the socket back into blocking mode, the reverse of the
    // SetBlocking call above, and fcntl confirms it.
    uint32_t on = 0;
    EXPECT_EQ(Stack().IOControl(pair.Client, 0x8004667E, on), 0);
    EXPECT_EQ(fcntl(pair.Client, F_GETFL) & O_NONBLOCK, 0);
    uint32_t any = 0;
    // An unknown request reports through the return value and the last error; it raises nothing,
    // unlike the option calls.
    EXPECT_EQ(Stack().IOControl(pair.Client, 0x12345678, any), -1);
    EXPECT_EQ(Stack().WSGetLastError(), 10022);
}

// ---- datagrams with packet information ------------------------------------------------------------------

TEST_F(StackWindowsSockets, ReceiveMsgReportsDestinationInterfaceAndTTL) {
    // Looked up rather than assumed, since interface numbers differ between machines.
    const unsigned loopbackIndex = if_nametoindex("lo");
    for (TNetIPVersion v : Versions) {
        SCOPED_TRACE(v == Net_IPv4 ? "IPv4" : "IPv6");
        // The per-packet options sit at the protocol's own level, so the same option numbers 19
        // and 21 go to level 0 for IPv4 and to level 41 for IPv6.
        const int level = v == Net_IPv4 ? 0 : 41;
        TSocket receiver = NewDatagram(v);
        Stack().Bind(receiver, LoopbackOf(v), 0, v);
        Stack().SetSocketOption(receiver, level, 19, 1); // packet information
        Stack().SetSocketOption(receiver, level, 21, 1); // TTL / hop limit
        // Read after Bind, which was given port 0. The sender is bound as well, so that its port
        // is known for the comparison with SourcePort.
        uint16_t port = LocalPort(receiver);

        TSocket sender = NewDatagram(v);
        Stack().Bind(sender, LoopbackOf(v), 0, v);
        TNetBytes datagram = {'p', 'i', 'n', 'g'};
        EXPECT_EQ(Stack().SendTo(sender, datagram, 0, LoopbackOf(v), port, v), 4);

        TNetBytes buffer(64);
        TNetPacketInfo info;
        info.DestPort = 99; // Reset clears what was there
        ASSERT_EQ(Stack().ReceiveMsg(receiver, buffer, info), 4);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "ping");
        EXPECT_EQ(info.SourceIP, LoopbackTextOf(v));
        EXPECT_EQ(info.SourcePort, LocalPort(sender));
        EXPECT_EQ(info.SourceIPVersion, v);
        EXPECT_EQ(info.DestIP, LoopbackTextOf(v));
        EXPECT_EQ(info.DestIF, loopbackIndex);
        EXPECT_EQ(info.DestIPVersion, v);
        EXPECT_EQ(info.DestPort, 0);
        // 64 is the usual starting TTL on Linux, and loopback crosses no router that would lower
        // it.
        EXPECT_EQ(info.TTL, 64);

        // A datagram that does not fit loses its tail: that is an error, not a short success.
        TNetBytes big(100, 7);
        Stack().SendTo(sender, big, 0, LoopbackOf(v), port, v);
        // Ten bytes of room for a datagram of 100. UDP discards what doesn't fit, so without the
        // error the caller couldn't tell that 90 bytes were lost.
        TNetBytes small(10);
        ExpectSocketError([&] { Stack().ReceiveMsg(receiver, small, info); }, 10040, "Message too long.");
    }
}

TEST_F(StackWindowsSockets, ReceiveFromGivesTheSender) {
    for (TNetIPVersion v : Versions) {
        SCOPED_TRACE(v == Net_IPv4 ? "IPv4" : "IPv6");
        TSocket receiver = NewDatagram(v);
        Stack().Bind(receiver, LoopbackOf(v), 0, v);
        TSocket sender = NewDatagram(v);
        Stack().Bind(sender, LoopbackOf(v), 0, v);
        TNetBytes datagram = {1, 2, 3};
        // The 1 is an offset into the data: of {1, 2, 3} only 2 and 3 are sent, so the receiver
        // gets 2 bytes and the first of them is 2.
        Stack().SendTo(sender, datagram, 1, LoopbackOf(v), LocalPort(receiver), v);
        TNetBytes buffer(16);
        std::string ip;
        uint16_t port = 0;
        TNetIPVersion version;
        ASSERT_EQ(Stack().ReceiveFrom(receiver, buffer, ip, port, version), 2);
        EXPECT_EQ(buffer[0], 2);
        EXPECT_EQ(ip, LoopbackTextOf(v));
        EXPECT_EQ(port, LocalPort(sender));
        EXPECT_EQ(version, v);
    }
}

// ---- sending files --------------------------------------------------------------------------------------

TEST_F(StackWindowsSockets, SendFileSendsTheFilesBytesAndReportsFailures) {
    // Code that serves files calls through this hook, so it must already point at the socket
    // version of the file send.
    EXPECT_EQ(GServeFileHook.load(), &SendFileThroughSocket);

    std::string file = GetTempDirectory() + "jov_sendfile_" + std::to_string(getpid()) + ".bin";
    // 300 * 1024 + 17 = 307217 bytes, which is no multiple of the 64 KiB read buffer, so the end
    // of the file is a partial block.
    std::string content(300 * 1024 + 17, '\0');
    // The fixed seed gives the same bytes in each run, and the varied content would reveal blocks
    // that were swapped or sent twice.
    std::mt19937 random(42);
    for (char& c : content)
        c = static_cast<char>(random());
    {
        std::ofstream out(file, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }

    for (TNetIPVersion v : Versions) {
        SCOPED_TRACE(v == Net_IPv4 ? "IPv4" : "IPv6");
        auto pair = Connected(v);
        std::string received;
        // Reading must happen at the same time as sending: the file may be larger than the socket
        // buffers, and a blocking sender would then wait for room that nobody makes.
        std::thread reader([&] {
            TNetBytes buffer(64 * 1024);
            while (received.size() < content.size()) {
                int count = static_cast<int>(::recv(pair.Server, buffer.data(), buffer.size(), 0));
                if (count <= 0) break;
                received.append(buffer.begin(), buffer.begin() + count);
            }
        });
        int64_t sent = -1;
        // The macro also keeps an exception from skipping the join below; destroying a thread that
        // hasn't been joined ends the whole process.
        EXPECT_NO_THROW(sent = SendFileThroughSocket(pair.Client, file));
        reader.join();
        EXPECT_EQ(sent, static_cast<int64_t>(content.size()));
        // Compared as a plain truth value so that a mismatch doesn't print 300 KB of binary data.
        EXPECT_TRUE(received == content);
    }

    auto pair = Connected(Net_IPv4);
    std::string missing = GetTempDirectory() + "jov_no_such_file_" + std::to_string(getpid());
    try {
        SendFileThroughSocket(pair.Client, missing);
        ADD_FAILURE() << "a missing file was sent";
    } catch (const EFOpenError& e) {
        // The message must contain the path, so that the failure can be traced to its file.
        EXPECT_NE(e.Message().find(missing), std::string::npos);
    }
    // A directory is refused with the same exception as a file that can't be opened.
    EXPECT_THROW(SendFileThroughSocket(pair.Client, GetTempDirectory()), EFOpenError);
    // The file exists here, so the bad handle is the only thing left to fail and the error has to
    // be the socket's 10009.
    ExpectSocketError([&] { SendFileThroughSocket(-1, file); }, 10009, "Bad file number.");
    DeleteFile(file);
}

// ---- local addresses ------------------------------------------------------------------------------------

TEST_F(StackWindowsSockets, LocalAddressesIncludeLoopbackLast) {
    TNetStackLocalAddressList addresses;
    Stack().GetLocalAddressList(&addresses);
    int index = addresses.IndexOfIP("127.0.0.1", Net_IPv4);
    ASSERT_GE(index, 0);
    // The mask belongs to the IPv4 entry type, so the cast both checks the entry's type and gives
    // access to SubNetMask.
    auto* loopback = dynamic_cast<TNetStackLocalAddressIPv4*>(addresses.Addresses(index));
    ASSERT_NE(loopback, nullptr);
    EXPECT_EQ(loopback->SubNetMask, "255.0.0.0");
    EXPECT_EQ(loopback->InterfaceName, "lo");
    EXPECT_EQ(loopback->InterfaceIndex, if_nametoindex("lo"));
    // The list keeps IPv6 addresses with all eight groups written out, so the search uses that
    // form and not ::1. The interface is checked only if the address is listed.
    int index6 = addresses.IndexOfIP("0:0:0:0:0:0:0:1", Net_IPv6);
    if (index6 >= 0) {
        EXPECT_EQ(addresses.Addresses(index6)->InterfaceName, "lo");
    }

    // Loopback comes after every other interface, so the first IPv4 address is one others can reach.
    bool seenLoopback = false;
    for (int i = 0; i < addresses.Count(); ++i) {
        bool isLoopback = addresses.Addresses(i)->InterfaceName == "lo";
        // Fails for an entry of another interface that follows a loopback entry, and names its
        // address. Several loopback entries in a row are fine.
        EXPECT_FALSE(seenLoopback && !isLoopback) << addresses.Addresses(i)->IPAddress;
        seenLoopback = seenLoopback || isLoopback;
    }
    EXPECT_GE(Stack().ListLocalIPv4Addresses()->IndexOf("127.0.0.1"), 0);
}

TEST_F(StackWindowsSockets, LocalAddressesAreEmptyWithoutTheInterfaceCalls) {
    // Saved because the library name is shared by the whole process. The checks up to the restore
    // are EXPECT rather than ASSERT, so a failing one doesn't leave the wrong library in place for
    // later tests.
    const std::string previous = IpHelperLibraryName();
    // The order counts: the loaded library goes first, then the name changes, then the load uses
    // the new name. The restore below follows the same three steps.
    UnloadIpHelperLibrary();
    SetIpHelperLibraryName("libm.so.6"); // loads, but has no interface calls
    LoadIpHelperLibrary();
    TNetStackLocalAddressList addresses;
    EXPECT_NO_THROW(Stack().GetLocalAddressList(&addresses));
    EXPECT_EQ(addresses.Count(), 0);
    EXPECT_EQ(Stack().FirstLocalIPv4Address(), "");

    UnloadIpHelperLibrary();
    SetIpHelperLibraryName(previous);
    LoadIpHelperLibrary();
    // Fills the same list object again, showing that the lookup works once the real library is
    // back.
    Stack().GetLocalAddressList(&addresses);
    EXPECT_GE(addresses.IndexOfIP("127.0.0.1"), 0);
}

// ---- services -------------------------------------------------------------------------------------------

TEST_F(StackWindowsSockets, ServiceNamesAndNumbers) {
    if (!FileExists("/etc/services")) GTEST_SKIP() << "no service database on this machine";
    struct TCase {
        const char* Name;
        int Port; // -1: not a valid service
    };
    // Numbers from 0 to 65535 are taken as ports, with surrounding blanks ignored; 65536, 70000
    // and -1 fall outside the range. Those, the empty text and an unknown name must raise the
    // invalid-service error.
    const TCase cases[] = {
        {"http", 80},  {"8080", 8080},   {" 123 ", 123},
        {"0", 0},      {"65535", 65535}, {"70000", -1},
        {"65536", -1}, {"-1", -1},       {"jov-no-such-service", -1},
        {"", -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Port >= 0) {
            EXPECT_EQ(Stack().WSGetServByName(c.Name), c.Port);
        } else {
            try {
                Stack().WSGetServByName(c.Name);
                ADD_FAILURE() << "accepted";
            } catch (const ENetInvalidServiceName& e) {
                // The message quotes the text exactly as it was passed, so for the empty name it
                // begins with the blank before "is".
                EXPECT_EQ(e.Message(), std::string(c.Name) + " is not a valid service.");
            }
        }
    }
    auto names = Stack().WSGetServByPort(80);
    // The service's main name comes first in the list; an alias such as www may stand anywhere in
    // it.
    EXPECT_EQ(names->IndexOf("http"), 0);
    EXPECT_GE(names->IndexOf("www"), 0);
    // A port without a service is an error, not an empty list.
    ExpectSocketError([&] { Stack().WSGetServByPort(3); }, 11004, "");
}

// ---- name resolution ------------------------------------------------------------------------------------

TEST_F(StackWindowsSockets, NamesResolveOverBothFamilies) {
    // A separate stack object, used where the test calls LookupHostAddress and ReadLocalHostName
    // directly. ResolveHost and HostByAddress go through the fixture's stack.
    TOwned<TOpenStackWindows> stack = MakeOwned<TOpenStackWindows>();
    struct TCase {
        const char* Host;
        TNetIPVersion Version;
        const char* Expected;
    };
    // Names match without regard to case, and IPv6 results come back in the long form however the
    // input was shortened.
    const TCase lookups[] = {
        {"127.0.0.1", Net_IPv4, "127.0.0.1"},    {"localhost", Net_IPv4, "127.0.0.1"},
        {"LocalHost", Net_IPv4, "127.0.0.1"},    {"::1", Net_IPv6, "0:0:0:0:0:0:0:1"},
        {"0:0::1", Net_IPv6, "0:0:0:0:0:0:0:1"},
    };
    for (const TCase& c : lookups) {
        SCOPED_TRACE(c.Host);
        EXPECT_EQ(stack->LookupHostAddress(c.Host, c.Version), c.Expected);
    }
    // ResolveHost gives ::1 for the name localhost but the long form for the address text ::1, so
    // callers shouldn't compare its IPv6 results as plain strings.
    const TCase resolves[] = {
        {"localhost", Net_IPv4, "127.0.0.1"},
        {"LOCALHOST", Net_IPv6, "::1"},
        {"127.0.0.1", Net_IPv4, "127.0.0.1"},
        {"::1", Net_IPv6, "0:0:0:0:0:0:0:1"},
    };
    for (const TCase& c : resolves) {
        SCOPED_TRACE(c.Host);
        EXPECT_EQ(Stack().ResolveHost(c.Host, c.Version), c.Expected);
    }
    EXPECT_EQ(Stack().HostByAddress("127.0.0.1"), "localhost");
    // The value 2 stands for neither family. It must be refused even though the host itself would
    // resolve.
    EXPECT_THROW(stack->LookupHostAddress("localhost", static_cast<TNetIPVersion>(2)),
                 ENetIPVersionUnsupported);
    EXPECT_THROW(Stack().HostByAddress("127.0.0.1", static_cast<TNetIPVersion>(2)), ENetIPVersionUnsupported);

    char hostName[256] = {};
    // One byte less than the array is offered, so the last byte stays 0 and the text is terminated
    // even if the name is cut.
    ASSERT_EQ(gethostname(hostName, sizeof hostName - 1), 0);
    EXPECT_EQ(stack->ReadLocalHostName(), hostName);
}

TEST_F(StackWindowsSockets, UnknownNamesAreHostNotFound) {
    struct TCase {
        const char* Host;
        TNetIPVersion Version;
    };
    // The .invalid domain is reserved and has no entries, so the result doesn't depend on the
    // network's real names. The last literal is split after \xBC because the following c is a hex
    // digit and would otherwise be read as part of the escape.
    const TCase cases[] = {
        {"x.invalid", Net_IPv4},
        {"x.invalid", Net_IPv6},
        {"b\xC3\xBC"
         "cher.invalid",
         Net_IPv4}, // an international name goes out in its ASCII form
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Host);
        ExpectSocketError([&] { Stack().ResolveHost(c.Host, c.Version); }, 11001, "Host not found.");
    }
    // An address text that is no address is not looked up as a name.
    ExpectSocketError([&] { Stack().HostByAddress("x.invalid"); }, 11001, "Host not found.");
}

// ---- the socket set -------------------------------------------------------------------------------------

TEST_F(StackWindowsSockets, SocketSetHoldsAtMost64) {
    // The numbers added here are not open sockets. The list only stores them, so 64 entries need
    // no system resources; the handles run from 100 to 163, and index 63 holds 163.
    TNetSocketListWindows list;
    for (int i = 0; i < 64; ++i)
        list.Add(100 + i);
    try {
        list.Add(999);
        ADD_FAILURE() << "a 65th socket was taken";
    } catch (const ENetStackSetSizeExceeded& e) {
        EXPECT_EQ(e.Message(), "Set Size Exceeded.");
    }
    // The refused socket must leave the set unchanged, and both ends of the index range are
    // checked just outside 0 to 63.
    EXPECT_EQ(list.Count(), 64);
    EXPECT_THROW(list.GetItem(-1), ENetStackSetSizeExceeded);
    EXPECT_THROW(list.GetItem(64), ENetStackSetSizeExceeded);
    EXPECT_EQ(list.GetItem(63), 163);

    TNetSocketListWindows three;
    three.Add(1);
    three.Add(2);
    three.Add(3);
    // Removal moves the last entry into the gap instead of shifting the rest: {1, 2, 3} without 1
    // becomes {3, 2}. Code that removes while walking by index has to allow for that change of
    // order.
    three.Remove(1);
    EXPECT_EQ(three.Count(), 2);
    EXPECT_EQ(three.GetItem(0), 3);
    EXPECT_EQ(three.GetItem(1), 2);
    three.Remove(42); // absent: nothing changes
    EXPECT_EQ(three.Count(), 2);
    EXPECT_TRUE(three.ContainsSocket(2));
    EXPECT_FALSE(three.ContainsSocket(1));
    // The copy has its own storage, so clearing the original below must leave it with its two
    // entries. The caller owns what Clone returns.
    TOwned<TNetSocketList> copy(three.Clone());
    three.Clear();
    EXPECT_EQ(three.Count(), 0);
    EXPECT_EQ(copy->Count(), 2);
    EXPECT_EQ(copy->GetItem(0), 3);

    // The base class's factory must produce this platform's list type, since general code creates
    // its lists through it.
    TOwned<TNetSocketList> made(TNetSocketList::CreateSocketList());
    EXPECT_NE(dynamic_cast<TNetSocketListWindows*>(made.get()), nullptr);
}

TEST_F(StackWindowsSockets, SocketSetWaitsForReadiness) {
    // One connection per family, so a single wait has to cover sockets of both kinds.
    auto a = Connected(Net_IPv4);
    auto b = Connected(Net_IPv6);
    TNetSocketListWindows list;
    list.Add(a.Client);
    list.Add(b.Client);
    EXPECT_FALSE(list.SelectRead(0)); // nothing to read: a poll returns at once
    EXPECT_EQ(list.Count(), 2);       // and the list stays as it was

    // A wait without limit returns when data arrives from another thread.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::send(b.Server, "x", 1, MSG_NOSIGNAL);
    });
    // Started while nothing is readable yet; the writer sends after about 50 milliseconds. The
    // byte is deliberately left unread, so b.Client stays readable for the checks that follow.
    EXPECT_TRUE(list.SelectRead(-2));
    writer.join();

    TNetSocketList* ready = nullptr;
    ASSERT_TRUE(list.SelectReadList(ready, 1000));
    // The call hands over a new list holding just the ready sockets, and the caller must free it.
    // The list that was asked keeps both of its entries.
    TOwned<TNetSocketList> owned(ready);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->Count(), 1);
    EXPECT_EQ(ready->GetItem(0), b.Client.Fd());
    EXPECT_EQ(list.Count(), 2);

    // Several lists at once: both connected sockets can be written, only one read.
    TNetSocketListWindows readers, writers;
    readers.Add(a.Client);
    readers.Add(b.Client);
    writers.Add(a.Client);
    writers.Add(b.Client);
    // Unlike SelectRead, this call narrows the lists it is given: readers drops from 2 to 1, while
    // writers keeps 2 because both send buffers have room. A caller that wants to wait again must
    // fill the lists anew.
    EXPECT_TRUE(TNetSocketListWindows::Select(&readers, &writers, nullptr, 1000));
    EXPECT_EQ(readers.Count(), 1);
    EXPECT_TRUE(readers.ContainsSocket(b.Client));
    EXPECT_EQ(writers.Count(), 2);

    // An empty set has nothing to wait on.
    TNetSocketListWindows empty;
    ExpectSocketError([&] { empty.SelectRead(0); }, 10022, "Invalid argument.");
}

// ---- the stack's life -----------------------------------------------------------------------------------

TEST(StackWindowsLife, ManyThreadsShareOneStack) {
    // The test needs a count of zero, because a user left over would keep the stack alive and the
    // checks for its release at the end couldn't hold.
    ASSERT_EQ(GSocketStackUsers.load(), 0);
    TNetStackClass previous = GSocketStackClass;
    std::atomic<int> wrongClass{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Fifty rounds in eight threads make the count pass through zero at changing moments,
            // so creating and freeing the shared stack overlaps with other threads entering and
            // leaving.
            for (int i = 0; i < 50; ++i) {
                TNetStack::IncUsage();
                // The pointer is good only between IncUsage and DecUsage: this thread's own use
                // keeps the stack from being freed while it works with it.
                TNetStack* stack = GSocketStack.Get();
                // Counted in an atomic and checked after the join, so the threads themselves make
                // no test assertions.
                if (dynamic_cast<TNetStackWindows*>(stack) == nullptr) wrongClass.fetch_add(1);
                // The stack works from any thread while it exists.
                int s = stack->NewSocketHandle(Net_SOCK_STREAM, Net_IPPROTO_TCP);
                static_cast<TNetStackWindows*>(stack)->CloseSocketHandle(s);
                // The socket is closed first; after this call the stack may be gone, and the
                // pointer must not be used again.
                TNetStack::DecUsage();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrongClass.load(), 0);
    EXPECT_EQ(GSocketStackUsers.load(), 0);
    EXPECT_EQ(GSocketStack.Get(), nullptr);
    // The freed stack is not left behind as the newest one.
    EXPECT_EQ(GWindowsStackInstance.load(), nullptr);
    SetSocketStackClass(previous);
}

TEST(StackWindowsLife, NewestStackIsClearedWhenFreed) {
    TNetStackWindows* first = New<TNetStackWindows>();
    EXPECT_EQ(GWindowsStackInstance.load(), first);
    TNetStackWindows* second = New<TNetStackWindows>();
    EXPECT_EQ(GWindowsStackInstance.load(), second);
    // Freeing an older stack must not clear the pointer to the newer one. Only when the second
    // goes, the one pointed at, does it become null.
    Free(first); // not the newest: stays pointing at the second
    EXPECT_EQ(GWindowsStackInstance.load(), second);
    Free(second);
    EXPECT_EQ(GWindowsStackInstance.load(), nullptr);
}

TEST(StackWindowsLife, FailedStartUpIsReportedAndRetried) {
    ASSERT_EQ(GSocketStackUsers.load(), 0);
    const std::string library = WinsockLibraryName();
    // Takes the started library down first; otherwise a new stack would use what is already loaded
    // and the changed name would have no effect.
    ShutDownStackWindowsUnit();
    EXPECT_FALSE(GWinsockStarted.load());

    SetWinsockLibraryName("libjovNoSuchSockets.so.9");
    try {
        TOwned<TNetStackWindows> stack = MakeOwned<TNetStackWindows>();
        ADD_FAILURE() << "the stack started without its library";
    } catch (const ENetStackInitializationFailed& e) {
        // Tests for a prefix: rfind with position 0 can match only at the start and then returns
        // 0. The rest of the message is left open and is printed if the check fails.
        EXPECT_EQ(e.Message().rfind("Error on loading Winsock2 library (libjovNoSuchSockets.so.9)", 0), 0u)
            << e.Message();
    }
    // A failed start must not leave the flag set, or the next stack would skip loading and work
    // without its functions.
    EXPECT_FALSE(GWinsockStarted.load());

    SetWinsockLibraryName(library);
    // The retry in the same process has to succeed, and opening a socket shows that the functions
    // were really loaded.
    TOwned<TNetStackWindows> stack = MakeOwned<TNetStackWindows>();
    EXPECT_TRUE(GWinsockStarted.load());
    EXPECT_TRUE(IsWinsockLoaded());
    TSocket s(stack->NewSocketHandle(Net_SOCK_STREAM, Net_IPPROTO_TCP));
    EXPECT_GE(s.Fd(), 0);
}

TEST_F(StackWindowsSockets, ChecksumsVerifyAfterWriting) {
    // An echo request with its checksum field zeroed; summing it again with the checksum in place gives 0.
    TNetBytes ipv4 = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'a', 'b', 'c'};
    // The checksum goes into the buffer at offset 2, the field left zero above. No socket is
    // needed for that, hence the -1. The message has 11 bytes, so the odd last byte is covered as
    // well.
    Stack().WriteChecksum(-1, ipv4, 2, "127.0.0.1", 0, Net_IPv4);
    EXPECT_NE(UInt16AtIndex(ipv4, 2), 0);
    EXPECT_EQ(Stack().CalcCheckSum(ipv4), 0);

    TNetBytes ipv6 = {128, 0, 0, 0, 0x12, 0x34, 0, 1, 'x'};
    Stack().WriteChecksum(-1, ipv6, 2, "::1", 0, Net_IPv6);
    // The pseudo-header of a datagram from ::1 to ::1.
    TNetBytes pseudo(40, 0);
    pseudo[15] = 1;
    pseudo[31] = 1;
    pseudo[35] = static_cast<uint8_t>(ipv6.size());
    pseudo[39] = 58;
    pseudo.insert(pseudo.end(), ipv6.begin(), ipv6.end());
    EXPECT_EQ(Stack().CalcCheckSum(pseudo), 0);
}

// Here a failed accept is told by -1 and the last error instead of an exception, so callers must
// check the handle before they use it or read the address outputs.
TEST_F(StackWindowsSockets, AcceptOnASocketThatDoesNotListenGivesMinusOne) {
    TSocket s = NewStream(Net_IPv4);
    std::string ip;
    uint16_t port = 0;
    EXPECT_EQ(Stack().Accept(s, ip, port), -1);
    EXPECT_EQ(Stack().WSGetLastError(), 10022);
}
