// Socket handles against real peers on loopback: python3 scripts started by each test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "NetPythonPeer.h"
#include "NetStackWindowsFixture.h"
#include "jovNetExceptionCore.h"
#include "jovNetSocketHandle.h"

namespace jov::testing {
namespace {

// Finds three consecutive free ports, listens on those named by the argument ("top": the highest,
// "all": every one), prints the lowest, then stays until its input closes.
constexpr const char* HoldPortsScript = R"PY(
import random, socket, sys
which = sys.argv[1]
while True:
    base = random.randint(20000, 60000)
    socks = []
    try:
        for p in range(base, base + 3):
            s = socket.socket()
            s.bind(("127.0.0.1", p))
            socks.append(s)
        break
    except OSError:
        for s in socks: s.close()
keep = socks[2:] if which == "top" else socks
for s in socks:
    if s not in keep: s.close()
for s in keep: s.listen(1)
print(base)
sys.stdin.read()
)PY";

// Connects to the port on 127.0.0.1 and on ::1, sends "v4" and "v6", and prints "done".
constexpr const char* DualClientScript = R"PY(
import socket, sys
port = int(sys.argv[1])
a = socket.create_connection(("127.0.0.1", port)); a.sendall(b"v4")
b = socket.socket(socket.AF_INET6); b.connect(("::1", port)); b.sendall(b"v6")
# The server closes first.
a.recv(1); b.recv(1)
a.close(); b.close()
print("done")
)PY";

// Listens, accepts one connection, sends the argument's text after reading one line, then waits for
// the client to close and prints "closed".
constexpr const char* AcceptOneScript = R"PY(
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1])
c, _ = s.accept()
f = c.makefile("rb")
f.readline()
c.sendall(sys.argv[1].encode())
while c.recv(65536): pass
print("closed")
)PY";

// Accepts one connection and keeps it, silent, until its input closes; prints the port first.
constexpr const char* SilentScript = R"PY(
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1])
c, _ = s.accept()
sys.stdin.read()
)PY";

class NetSocketHandleTest : public StackWindowsFixture {};

// Does one Receive, so it suits short texts that arrive in one piece, up to 256 bytes. The clamp
// to 0 turns a negative count into an empty string, where an end before the beginning would be
// undefined behaviour.
std::string ReceiveText(TNetSocketHandle& h) {
    TNetBytes buf(256);
    int n = h.Receive(buf);
    return std::string(buf.begin(), buf.begin() + std::max(n, 0));
}

TEST_F(NetSocketHandleTest, PortRangeIsTriedFromTheTopDownAndAFullRangeFails) {
    struct Case {
        const char* Held;
        // With base 20000, "top" keeps 20002 busy, so a search from the top settles on 20001,
        // offset 1. A search from the bottom would settle on 20000 and fail the check.
        int Expected; // offset from the base; -1: the range error
    } cases[] = {{"top", 1}, {"all", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Held);
        TPythonPeer peer(HoldPortsScript, {c.Held});
        const int base = peer.ReadPort();
        TNetSocketHandle h;
        h.IP = "127.0.0.1";
        h.ClientPortMin = static_cast<uint16_t>(base);
        h.ClientPortMax = static_cast<uint16_t>(base + 2);
        h.AllocateSocket();
        if (c.Expected >= 0) {
            h.Bind();
            EXPECT_EQ(h.Port, base + c.Expected);
            EXPECT_EQ(h.IP, "127.0.0.1");
        } else {
            try {
                h.Bind();
                FAIL() << "bound to " << h.Port;
            } catch (const ENetCanNotBindPortInRange& e) {
                EXPECT_EQ(e.Message(), "Can not bind in port range (" + std::to_string(base) + " - " +
                                           std::to_string(base + 2) + ")");
            }
        }
    }
}

TEST_F(NetSocketHandleTest, ReversedPortRangeAndFailedBindRaiseTheirErrors) {
    TNetSocketHandle h;
    h.ClientPortMin = 10;
    h.ClientPortMax = 5;
    h.AllocateSocket();
    try {
        // The range is checked here and not when the limits are set: 10 and 5 were accepted, and
        // so was the allocation outside the try.
        h.Bind();
        FAIL();
    } catch (const ENetInvalidPortRange& e) {
        EXPECT_EQ(e.Message(), "Invalid Port Range (10 - 5)");
    }

    // An address this machine does not have: the bind fails and says so, with the cause inside.
    TNetSocketHandle other;
    other.IP = "192.0.2.1";
    other.AllocateSocket();
    try {
        other.Bind();
        FAIL();
    } catch (const ENetCouldNotBindSocket& e) {
        EXPECT_EQ(e.Message(), "Could not bind socket.");
        // Asserted, since rethrowing a null exception_ptr is undefined. The inner error carries
        // the Windows Sockets number 10049, address not available, on a POSIX system too.
        ASSERT_TRUE(e.InnerExceptionPtr());
        try {
            std::rethrow_exception(e.InnerExceptionPtr());
        } catch (const ENetSocketError& inner) {
            EXPECT_EQ(inner.LastError, 10049);
        }
    }
}

TEST_F(NetSocketHandleTest, IPv4AndIPv6ListenOnOnePortAndRestartAtOnce) {
    // Port 0 lets the system choose in the first round. Bind writes the chosen number back to
    // v4.Port, and keeping it outside the loop makes the second round ask for that same port.
    uint16_t port = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        TNetSocketHandle v4, v6;
        v4.SetIPVersion(Net_IPv4);
        v4.Port = port;
        v4.AllocateSocket();
        v4.Bind();
        v4.Listen();
        port = v4.Port;
        v6.SetIPVersion(Net_IPv6);
        v6.IP = "::";
        v6.Port = port;
        v6.AllocateSocket();
        // The IPv4 listener already holds this port. A "::" socket that also took IPv4 traffic
        // would clash with it, so success here means the two families are kept apart.
        v6.Bind();
        v6.Listen();
        EXPECT_EQ(v6.Port, port);

        TPythonPeer client(DualClientScript, {std::to_string(port)});
        TNetSocketHandle a4, a6;
        // A listening socket is readable once a connection waits in its queue, so the timeout
        // bounds the test where a bare Accept could block for ever. The client connects over IPv4
        // first, then IPv6, and keeps both open until it sees the server close.
        ASSERT_TRUE(v4.Readable(10000));
        ASSERT_TRUE(a4.Accept(v4.Handle()));
        ASSERT_TRUE(v6.Readable(10000));
        ASSERT_TRUE(a6.Accept(v6.Handle()));
        EXPECT_EQ(ReceiveText(a4), "v4");
        EXPECT_EQ(ReceiveText(a6), "v6");
        EXPECT_EQ(a4.PeerIP, "127.0.0.1");
        EXPECT_EQ(a6.PeerIP, "0:0:0:0:0:0:0:1");
        EXPECT_EQ(a6.IPVersion(), Net_IPv6);
        EXPECT_EQ(a4.Port, port);
        // The server side closes first, leaving its ends in TIME_WAIT; the second round binds the same
        // port again at once.
        a4.CloseSocket();
        a6.CloseSocket();
        // The script prints this after closing its own ends. Waiting for it means both connections
        // are finished before the next round binds.
        EXPECT_EQ(client.ReadLine(), "done");
    }
}

TEST_F(NetSocketHandleTest, RefusedConnectRaisesTheSocketError) {
    TPythonPeer peer(FreePortScript);
    const int port = peer.ReadPort();
    // 0 selects the plain Connect, 2000 the one with a time limit. A refusal has to surface as the
    // same error from both, not as a timeout.
    for (int timeout : {0, 2000}) {
        SCOPED_TRACE(timeout);
        TNetSocketHandle h;
        h.AllocateSocket();
        h.SetPeer("127.0.0.1", static_cast<uint16_t>(port));
        try {
            if (timeout == 0)
                h.Connect();
            else
                h.ConnectWithTimeout(timeout);
            FAIL();
        } catch (const ENetSocketError& e) {
            EXPECT_EQ(e.LastError, 10061);
            EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
        }
    }
}

TEST_F(NetSocketHandleTest, ConnectToAFullAcceptQueueTimesOutAndLeavesTheSocketBlocking) {
    TPythonPeer peer(FullQueueScript);
    const int port = peer.ReadPort();
    TNetSocketHandle h;
    h.AllocateSocket();
    h.SetPeer("127.0.0.1", static_cast<uint16_t>(port));
    auto start = std::chrono::steady_clock::now();
    try {
        h.ConnectWithTimeout(300);
        FAIL() << "connected";
    } catch (const ENetConnectTimeout& e) {
        EXPECT_EQ(e.Message(), "Connect timed out.");
    }
    // The 50 ms of slack below the 300 asked for absorb timer rounding, while a connect that gave
    // up at once would still be caught.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    // The flag must be clear after the exception too: a socket left non-blocking would make later
    // plain reads return at once instead of waiting.
    EXPECT_EQ(fcntl(h.Handle(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(h.HandleAllocated());
    h.CloseSocket();
    EXPECT_FALSE(h.HandleAllocated());
}

TEST_F(NetSocketHandleTest, ConnectWithTimeoutReadsBothBindingsAndTalks) {
    TPythonPeer peer(AcceptOneScript, {"hello"});
    const int port = peer.ReadPort();
    TNetSocketHandle h;
    h.AllocateSocket();
    h.SetUseNagle(false);
    h.SetPeer("127.0.0.1", static_cast<uint16_t>(port));
    h.ConnectWithTimeout(5000);
    EXPECT_EQ(h.PeerPort, port);
    EXPECT_NE(h.Port, 0);
    EXPECT_EQ(h.IP, "127.0.0.1");
    int32_t noDelay = 0;
    h.GetSockOpt(Net_SOL_TCP, Net_TCP_NODELAY, noDelay);
    EXPECT_NE(noDelay, 0);

    // The script sends nothing before it has read a whole line, so the silence is certain until
    // "go" goes out. Without the newline its readline would keep waiting.
    EXPECT_FALSE(h.Readable(100));
    EXPECT_EQ(h.Send(std::string("go\n")), 3);
    ASSERT_TRUE(h.Readable(5000));
    EXPECT_EQ(ReceiveText(h), "hello");
    h.CloseSocket();
    EXPECT_EQ(peer.ReadLine(), "closed");
    // On a closed handle the wait raises instead of returning false, so a caller can tell a closed
    // socket from a quiet one.
    EXPECT_THROW(h.Readable(0), ENetConnClosedGracefully);
}

// Another thread wakes the owner out of a read without closing the descriptor; once the owner has
// closed it, a late Shutdown leaves whatever socket got the number next alone.
TEST_F(NetSocketHandleTest, ShutdownFromAnotherThreadWakesTheReaderAndClosesNothing) {
    TPythonPeer peer(SilentScript);
    const int port = peer.ReadPort();
    TNetSocketHandle h;
    h.AllocateSocket();
    h.SetPeer("127.0.0.1", static_cast<uint16_t>(port));
    h.Connect();
    const int fd = h.Handle();

    std::atomic<bool> woke{false};
    int received = -2;
    std::thread reader([&] {
        if (h.Readable(-1)) {
            TNetBytes buf(64);
            received = h.Receive(buf);
        }
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(woke.load());
    std::thread([&] { h.Shutdown(); }).join();
    // The join orders the reader's write to the plain int before the check below; woke is atomic
    // because it is also read while the thread runs.
    reader.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(received, 0);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the descriptor was closed by the other thread";
    EXPECT_TRUE(h.HandleAllocated());
    h.CloseSocket();

    // The number is handed out again at once.
    int pair[2];
    // POSIX hands out the lowest free number, so one end of the pair normally takes over the
    // descriptor just closed. If the late Shutdown still used that number, the pair would be shut
    // down and the send would fail; MSG_NOSIGNAL makes that a return of -1 and not a SIGPIPE that
    // ends the process.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::thread([&] { h.Shutdown(); }).join();
    EXPECT_EQ(::send(pair[0], "x", 1, MSG_NOSIGNAL), 1);
    char c = 0;
    EXPECT_EQ(::recv(pair[1], &c, 1, 0), 1);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(NetSocketHandleTest, ShutdownBeforeTheConnectMakesItFail) {
    TPythonPeer peer(AcceptOneScript, {"x"});
    const int port = peer.ReadPort();
    TNetSocketHandle h;
    h.AllocateSocket();
    h.SetPeer("127.0.0.1", static_cast<uint16_t>(port));
    h.Shutdown();
    try {
        h.ConnectWithTimeout(2000);
        FAIL();
    } catch (const ENetSocketError& e) {
        // The port has a live listener, so this is not a refusal: 10053 is the Windows Sockets
        // number for an aborted connection, raised because the earlier Shutdown was remembered.
        EXPECT_EQ(e.LastError, 10053);
    }
    // Reset starts afresh.
    h.Reset();
    EXPECT_FALSE(h.ShutdownRequested());
    h.AllocateSocket();
    h.SetPeer("127.0.0.1", static_cast<uint16_t>(port));
    h.ConnectWithTimeout(2000);
    EXPECT_TRUE(h.HandleAllocated());
}

TEST_F(NetSocketHandleTest, BindingsCollectionDefaultsLookupAndAssign) {
    TNetSocketHandles bindings;
    bindings.DefaultPort = 5430;
    TNetSocketHandle* a = bindings.Add();
    TNetSocketHandle* b = bindings.Add();
    EXPECT_EQ(a->Port, 5430);
    b->IP = "127.0.0.1";
    b->Port = 0;
    b->AllocateSocket();
    a->AllocateSocket();
    EXPECT_EQ(bindings.BindingByHandle(b->Handle()), b);
    EXPECT_EQ(bindings.BindingByHandle(a->Handle()), a);
    EXPECT_EQ(bindings.BindingByHandle(-1), nullptr);
    // b is allocated but not connected, and the change is already refused: the address family is
    // fixed when the socket is created.
    EXPECT_THROW(b->SetIPVersion(Net_IPv6), ENetCannotSetIPVersionWhenConnected);
    b->Bind();

    TNetSocketHandle copy;
    copy.Assign(b);
    // Assign takes over the address and the port b got from Bind, but not the descriptor; with two
    // owners, one closing it would pull it from under the other.
    EXPECT_EQ(copy.IP, "127.0.0.1");
    EXPECT_EQ(copy.Port, b->Port);
    EXPECT_FALSE(copy.HandleAllocated());
    EXPECT_EQ(b->SocketType(), Net_SOCK_STREAM);
    EXPECT_TRUE(b->ReadSocketList()->ContainsSocket(b->Handle()));
    bindings.Clear();
}

} // namespace
} // namespace jov::testing
