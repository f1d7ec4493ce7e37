// The socket transports against real peers on loopback: python3 scripts started by each test.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetPythonPeer.h"
#include "NetStackWindowsFixture.h"
#include "Streams.h"
#include "jovNetIOHandlerStack.h"

namespace jov::testing {
namespace {

// Accepts one connection; then for every argument: "s:TEXT" sends TEXT (\r \n unescaped) as one
// segment, "w:MS" waits, "r:N" reads N bytes and prints them in hex, "close" closes; prints "end" when
// done. TCP_NODELAY and the waits keep the segments apart.
constexpr const char* ScriptedServer = R"PY(
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1])
c, _ = s.accept()
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
for a in sys.argv[1:]:
    if a.startswith("s:"):
        c.sendall(a[2:].replace("\\r", "\r").replace("\\n", "\n").encode("latin-1"))
    elif a.startswith("b:"):
        c.sendall(bytes.fromhex(a[2:]))
    elif a.startswith("w:"):
        time.sleep(int(a[2:]) / 1000.0)
    elif a.startswith("r:"):
        n = int(a[2:]); got = b""
        while len(got) < n:
            d = c.recv(n - len(got))
            if not d: break
            got += d
        print(got.hex())
    elif a == "close":
        c.close()
print("end")
sys.stdin.read()
)PY";

// Accepts one connection, reads a 4-byte big-endian count and that many bytes, sends them back after
// their own count and a long stream of its own (count given as argument), then closes.
constexpr const char* BounceServer = R"PY(
import socket, struct, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1])
c, _ = s.accept()
def readn(n):
    out = bytearray()
    while len(out) < n:
        d = c.recv(min(1 << 20, n - len(out)))
        if not d: raise SystemExit("short")
        out += d
    return bytes(out)
n = struct.unpack(">I", readn(4))[0]
data = readn(n)
c.sendall(struct.pack(">I", n) + data)
own = int(sys.argv[1])
c.sendall(bytes((i * 7) & 0xFF for i in range(own)))
c.close()
print("sent")
)PY";

// Accepts connections on one port, each on a thread, and echoes every line prefixed with the
// connection's number (1, 2, ...).
constexpr const char* LineEchoServer = R"PY(
import socket, sys, threading
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1])
def serve(c, k):
    f = c.makefile("rb")
    for line in f:
        c.sendall(str(k).encode() + b":" + line)
    c.close()
k = 0
while True:
    c, _ = s.accept(); k += 1
    threading.Thread(target=serve, args=(c, k), daemon=True).start()
)PY";

// Accepts one connection, reads the given count of bytes into the given file, prints "ok".
constexpr const char* FileSinkServer = R"PY(
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1])
c, _ = s.accept()
n = int(sys.argv[1]); got = 0
with open(sys.argv[2], "wb") as out:
    while got < n:
        d = c.recv(1 << 20)
        if not d: break
        out.write(d); got += len(d)
print("ok" if got == n else "short %d" % got)
)PY";

// Connects to the port given and sends one line.
constexpr const char* LineClient = R"PY(
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
c.sendall(b"from the client\r\n")
c.recv(1)
print("done")
)PY";

// Accepts one connection and sends nothing, so a read on the other side has only a close to wait
// for. "accepted" tells the test that the connection is taken up; "eof" follows when recv returns
// no bytes, which means the other side has ended its sending. The last read on stdin keeps the
// script alive until its input ends.
constexpr const char* SilentServer = R"PY(
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1])
c, _ = s.accept()
print("accepted")
while c.recv(65536): pass
print("eof")
sys.stdin.read()
)PY";

// Fixture that keeps ownership of the handlers it connects, so a test can work with plain pointers
// and hold several connections at once.
class NetIOHandlerSocketTest : public StackWindowsFixture {
public:
    // Runs after the test body, so a script held as a local of the test is already gone when the
    // handlers are freed here.
    void TearDown() override {
        // The handlers go first, so none of them outlives what the base fixture takes down.
        FHandlers.clear();
        StackWindowsFixture::TearDown();
    }

    // A handler connected to 127.0.0.1:port.
    TNetIOHandlerStack* Connect(int APort, int AConnectTimeout = 0) {
        // The vector may move its owners when it grows, but not the handlers they own: a pointer
        // given out by an earlier call stays good until TearDown.
        FHandlers.emplace_back(New<TNetIOHandlerStack>());
        TNetIOHandlerStack* h = FHandlers.back().get();
        h->SetHost("127.0.0.1");
        h->SetPort(APort);
        h->ConnectTimeout = AConnectTimeout;
        // A failed connect raises out of here with the handler already in FHandlers, so it is
        // still freed at TearDown.
        h->Open();
        return h;
    }

    std::vector<TOwned<TNetIOHandlerStack>> FHandlers;
};

// A text without a port leaves Port alone, while a port that cannot be used falls back to
// DefaultPort: "[fe80::1]" keeps the 1 set before, "[::1]:x" and "example.com:70000" give 80.
// Several colons without brackets make the whole text an address, so "2001:db8::8080" is a host
// with no port and its last group is not taken for one.
TEST_F(NetIOHandlerSocketTest, DestinationIsParsedAndWrittenBack) {
    struct Case {
        const char* Text;
        const char* Host;
        int Port;
    } cases[] = {
        {"example.com:8080", "example.com", 8080},
        {"example.com: 8080 ", "example.com", 8080},
        {"example.com:http", "example.com", 80},
        {"example.com:70000", "example.com", 80},
        {"example.com", "orig", 1},
        {"[::1]:8080", "::1", 8080},
        {"[::1]:x", "::1", 80},
        {"[fe80::1]", "fe80::1", 1},
        {"fe80::1", "fe80::1", 1},
        {"2001:db8::8080", "2001:db8::8080", 1},
        {"10.0.0.1:21", "10.0.0.1", 21},
    };
    TOwned<TNetIOHandlerStack> h(New<TNetIOHandlerStack>());
    h->DefaultPort = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        // One handler serves all the cases, so both values are put back first. Where "orig" or 1
        // comes out again, the text did not touch that part.
        h->SetHost("orig");
        h->SetPort(1);
        h->SetDestination(c.Text);
        EXPECT_EQ(h->Host(), c.Host);
        EXPECT_EQ(h->Port(), c.Port);
    }

    // Written back and read again; a text without a colon leaves Host as it is.
    struct Back {
        const char* Host;
        int Port;
        const char* Text;
        // What Host holds after "other" was set and Text was read back. It differs from Host just
        // for "h" with port 0, whose text has no colon and so changes nothing.
        const char* HostAfter;
    } backs[] = {{"::1", 8080, "[::1]:8080", "::1"},
                 {"::1", 80, "::1", "::1"},
                 {"h", 0, "h", "other"},
                 {"h", 21, "h:21", "h"}};
    for (const Back& b : backs) {
        SCOPED_TRACE(b.Text);
        h->SetHost(b.Host);
        h->SetPort(b.Port);
        // The port is left out when it is 0 or equals DefaultPort, still 80 here. An IPv6 host
        // gets brackets only when a port follows, since the port's colon could not be told from
        // the address's own: "[::1]:8080", but plain "::1" for port 80.
        EXPECT_EQ(h->Destination(), b.Text);
        h->SetHost("other");
        h->SetDestination(b.Text);
        EXPECT_EQ(h->Host(), b.HostAfter);
        // Port is not reset before the text is read back. For the two texts without a port the
        // number is therefore right because SetDestination left it alone.
        EXPECT_EQ(h->Port(), b.Port);
    }
}

// The segments cut each terminator in a different place: CR and LF come apart after "abc", and
// "END" comes as "EN" and "D" after "def". The "D" shares its segment with "last", so the rest of
// that segment has to stay buffered for the next read.
TEST_F(NetIOHandlerSocketTest, LinesAndTerminatorsSplitAcrossSegments) {
    // The doubled backslashes put a backslash and a letter into the argument, and the script turns
    // them into the real CR and LF.
    TPythonPeer peer(ScriptedServer, {"s:ab", "w:80", "s:c\\r", "w:80", "s:\\nde", "w:80", "s:fEN", "w:80",
                                      "s:Dlast\\r\\n", "w:80", "s:x"});
    TNetIOHandlerStack* h = Connect(peer.ReadPort());
    EXPECT_EQ(h->ReadLn(), "abc");
    EXPECT_EQ(h->ReadLn("END", nullptr), "def");
    EXPECT_EQ(h->ReadLn(), "last");
    // "end" is printed after the last send, so the "x" is on its way before the timed read below
    // starts.
    EXPECT_EQ(peer.ReadLine(), "end");
    // Nothing more comes: the read times out, keeping the byte that came.
    h->ReadTimeout = 150;
    EXPECT_EQ(h->ReadLn(), "");
    EXPECT_TRUE(h->ReadLnTimedout());
    EXPECT_EQ(h->InputBuffer()->Size(), 1);
}

TEST_F(NetIOHandlerSocketTest, BigEndianSizedReadsAndWrites) {
    // int16 -2, uint16 0xBEEF, int32 -3, uint32 0xDEADBEEF, int64 -4, uint64 0x0102030405060708, each
    // split over two segments.
    TPythonPeer peer(ScriptedServer,
                     {"b:ff", "w:50", "b:febe", "w:50", "b:efffffff", "w:50", "b:fddeadbe", "w:50",
                      "b:efffffffff", "w:50", "b:fffffffc01020304", "w:50", "b:05060708", "r:14"});
    // The segments do not line up with the values: "febe" brings the second octet of the int16 and
    // the first of the uint16. Each read must therefore wait for its missing octets and leave the
    // surplus to the next one.
    TNetIOHandlerStack* h = Connect(peer.ReadPort());
    // The octets ff and fe arrive in two segments and make 0xFFFE, which is -2 as a signed 16-bit
    // value.
    EXPECT_EQ(h->ReadInt16(), -2);
    EXPECT_EQ(h->ReadUInt16(), 0xBEEF);
    EXPECT_EQ(h->ReadInt32(), -3);
    EXPECT_EQ(h->ReadUInt32(), 0xDEADBEEFu);
    EXPECT_EQ(h->ReadInt64(), -4);
    EXPECT_EQ(h->ReadUInt64(), 0x0102030405060708ull);
    // The three writes make 2 + 4 + 8 = 14 octets, the count that the script's "r:14" collects
    // before it prints them. The -2 shows up there as fffffffe.
    h->Write(static_cast<uint16_t>(0x1234));
    h->Write(static_cast<int32_t>(-2));
    h->Write(static_cast<uint64_t>(0x0A0B0C0D0E0F1011ull));
    EXPECT_EQ(peer.ReadLine(), "1234fffffffe0a0b0c0d0e0f1011");
}

TEST_F(NetIOHandlerSocketTest, CloseWithDataPendingGivesTheDataThenTheClose) {
    TPythonPeer peer(ScriptedServer, {"s:line1\\npartial", "close"});
    TNetIOHandlerStack* h = Connect(peer.ReadPort());
    // Waiting for "end" makes sure that the script has sent its data and closed before the first
    // read, so data and close are both pending.
    EXPECT_EQ(peer.ReadLine(), "end");
    EXPECT_EQ(h->ReadLn(), "line1");
    // The peer has gone, but its bytes are still to be read.
    EXPECT_TRUE(h->Connected());
    // Takes the last seven buffered octets. From here on nothing hides the close from Connected.
    EXPECT_EQ(h->ReadString(7), "partial");
    EXPECT_FALSE(h->Connected());
    EXPECT_TRUE(h->ClosedGracefully());
    // Finding the close also released the socket, without a call to Close by the test.
    EXPECT_FALSE(h->BindingAllocated());
    EXPECT_THROW(h->ReadLn(), ENetConnClosedGracefully);
}

TEST_F(NetIOHandlerSocketTest, MultiMegabyteTransferBothWays) {
    // The odd remainders, 123 here and 7 below, keep the sizes off any round block size, so the
    // last piece of each transfer is a short one.
    const int size = 6 * 1024 * 1024 + 123;
    const int own = 3 * 1024 * 1024 + 7;
    TPythonPeer peer(BounceServer, {std::to_string(own)});
    TNetIOHandlerStack* h = Connect(peer.ReadPort());
    TNetBytes data(static_cast<size_t>(size));
    // A fixed start value gives the same octets on each run, so a failure can be repeated.
    uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    // Written in network order, which is what the peer unpacks with ">I" to learn how many octets
    // to read.
    h->Write(static_cast<uint32_t>(size));
    // The peer reads the whole payload before it sends anything, so this large write cannot end
    // with both sides blocked on full buffers.
    h->Write(data);

    TMemoryStream back;
    // With a count of -1 and no reading until disconnect, the size comes from the four octets the
    // peer sends ahead of the data. The peer's own run that follows must stay unread for the next
    // call.
    h->ReadStream(&back, -1, false);
    ASSERT_EQ(back.Size(), size);
    EXPECT_EQ(std::memcmp(back.Memory(), data.data(), data.size()), 0);

    TMemoryStream rest;
    // The same -1 with true takes no size prefix: what comes until the peer closes is the data.
    h->ReadStream(&rest, -1, true);
    ASSERT_EQ(rest.Size(), own);
    const auto* p = static_cast<const uint8_t*>(rest.Memory());
    // Differences are counted and checked once, so a broken transfer gives one failure and not
    // millions.
    int wrong = 0;
    for (int i = 0; i < own; ++i)
        if (p[i] != static_cast<uint8_t>((i * 7) & 0xFF)) ++wrong;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(peer.ReadLine(), "sent");
}

// A write of a head and a payload from the caller's memory (many partial sends for 6 MiB) arrives as
// one run of octets, straight from the socket and through an open write buffer alike.
TEST_F(NetIOHandlerSocketTest, AGatheredWriteArrivesAsItsHeadThenItsOctets) {
    const int size = 6 * 1024 * 1024 + 5;
    TNetBytes data(static_cast<size_t>(size));
    uint32_t x = 777;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "through a write buffer" : "straight");
        // The argument makes the peer add a single octet of its own after the echo, which is the
        // one octet read into rest below.
        TPythonPeer peer(BounceServer, {"1"});
        TNetIOHandlerStack* h = Connect(peer.ReadPort());
        // The head: the size the peer reads first and the payload's first three octets.
        TNetBytes head = {static_cast<uint8_t>(size >> 24),
                          static_cast<uint8_t>(size >> 16),
                          static_cast<uint8_t>(size >> 8),
                          static_cast<uint8_t>(size),
                          data[0],
                          data[1],
                          data[2]};
        if (buffered) h->WriteBufferOpen();
        // The head already holds the first three payload octets, so the caller's memory joins in
        // at offset 3. Together that is 7 + (size - 3) = size + 4 octets, exactly the count plus
        // payload the peer waits for.
        h->WriteGathered(head, data.data() + 3, data.size() - 3);
        // The buffer has to be flushed before the read below: the peer answers only once it has
        // the whole payload, so octets held back here would leave both sides waiting.
        if (buffered) h->WriteBufferClose();
        TMemoryStream back;
        h->ReadStream(&back, -1, false);
        // ASSERT and not EXPECT, because the memcmp that follows reads data.size() octets from the
        // stream's memory.
        ASSERT_EQ(back.Size(), size);
        EXPECT_EQ(std::memcmp(back.Memory(), data.data(), data.size()), 0);
        TMemoryStream rest;
        h->ReadStream(&rest, -1, true);
        EXPECT_EQ(rest.Size(), 1);
        EXPECT_EQ(peer.ReadLine(), "sent");
    }
}

// Two connections served on one thread, their reads and writes interleaved, with lines far longer
// than one raw read: neither sees the other's bytes.
TEST_F(NetIOHandlerSocketTest, TwoTransportsUsedAlternatelyOnOneThread) {
    TPythonPeer peer(LineEchoServer);
    const int port = peer.ReadPort();
    TNetIOHandlerStack* a = Connect(port);
    a->WriteLn("hello");
    // This exchange is over before the second connect, so the server has surely given number 1 to
    // the first connection and gives 2 to the next.
    EXPECT_EQ(a->ReadLn(), "1:hello");
    TNetIOHandlerStack* b = Connect(port);
    // Zero takes the cap off the line length, which the echoed lines of 250000 and more characters
    // need.
    a->MaxLineLength = 0;
    b->MaxLineLength = 0;
    const std::string longA(300000, 'a');
    const std::string longB(250000, 'b');
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        a->WriteLn(longA + std::to_string(round));
        b->WriteLn(longB + std::to_string(round));
        // The second connection has two lines outstanding, and its short one is read after the
        // first connection's long one. Whatever was buffered of it meanwhile must still be there
        // and unmixed.
        b->WriteLn("short" + std::to_string(round));
        EXPECT_EQ(b->ReadLn(), "2:" + longB + std::to_string(round));
        EXPECT_EQ(a->ReadLn(), "1:" + longA + std::to_string(round));
        EXPECT_EQ(b->ReadLn(), "2:short" + std::to_string(round));
    }
}

TEST_F(NetIOHandlerSocketTest, RefusedConnectAndConnectTimeOutLeaveTheHandlerClosed) {
    TPythonPeer freePeer(FreePortScript);
    const int freePort = freePeer.ReadPort();
    TPythonPeer full(FullQueueScript);
    const int fullPort = full.ReadPort();
    // 10061 is the Winsock number for a refused connection: callers get it in the message in place
    // of the Linux errno. The second case shows that a refusal is reported as such even when a
    // connect time-out is set.
    struct Case {
        int Port;
        int Timeout;
        const char* Message;
    } cases[] = {{freePort, 0, "Socket Error # 10061\r\nConnection refused."},
                 {freePort, 2000, "Socket Error # 10061\r\nConnection refused."},
                 {fullPort, 300, "Connect timed out."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        // Built here and not through Connect, since Open is expected to raise and the handler must
        // still be at hand for the checks after the catch.
        TOwned<TNetIOHandlerStack> h(New<TNetIOHandlerStack>());
        h->SetHost("127.0.0.1");
        h->SetPort(c.Port);
        h->ConnectTimeout = c.Timeout;
        try {
            h->Open();
            FAIL() << "connected";
        } catch (const ENetException& e) {
            EXPECT_EQ(e.Message(), c.Message);
            // Just the 300 ms case may raise the time-out class; for the two refusals the cast
            // must give null.
            EXPECT_EQ(dynamic_cast<const ENetConnectTimeout*>(&e) != nullptr, c.Timeout == 300);
        }
        // A failed Open must leave nothing half done: not marked open, no socket held, not
        // connected.
        EXPECT_FALSE(h->Opened());
        EXPECT_FALSE(h->BindingAllocated());
        EXPECT_FALSE(h->Connected());
    }
}

TEST_F(NetIOHandlerSocketTest, ConnectResolvesAndReportsItsSteps) {
    TPythonPeer peer(ScriptedServer, {"s:hi\\n"});
    const int port = peer.ReadPort();
    std::vector<std::string> steps;
    int bound = 0;
    TOwned<TNetIOHandlerStack> h(New<TNetIOHandlerStack>());
    h->OnStatus = [&](TObject*, TNetStatus, const std::string& text) { steps.push_back(text); };
    // The port is noted inside the event, so comparing it with the binding's port after Open shows
    // that it was already known when the event ran.
    h->OnAfterBind = [&](TObject*) { bound = h->Binding()->Port; };
    // A name and not an address, which is why a look-up step is reported ahead of the connect step
    // below.
    h->SetDestination("localhost:" + std::to_string(port));
    h->ConnectTimeout = 5000;
    h->Open();
    EXPECT_EQ(h->ReadLn(), "hi");
    EXPECT_EQ(steps, (std::vector<std::string>{"Resolving hostname localhost.", "Connecting to 127.0.0.1."}));
    EXPECT_NE(bound, 0);
    EXPECT_EQ(h->Binding()->PeerPort, port);
    EXPECT_EQ(h->Binding()->Port, bound);
}

// Every local port of the system's range held by connections to one peer: a client connects to another peer
// all the same, since a port needs to be free only for the peer it connects to. Run in a user and network
// namespace of its own (a forked child) whose range is two ports, so nothing else uses or changes them.
TEST_F(NetIOHandlerSocketTest, ConnectsWhileEveryLocalPortIsHeldByConnectionsToAnotherPeer) {
    // Carries the child's text to the parent. The exit code alone tells pass, fail and skip apart,
    // but not why.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // Both ids are read before the fork: once in a new user namespace without a mapping, the
    // process would see the overflow ids in their place.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        // The child's only way out: 0 is a pass, 1 a failure, 77 an environment that does not
        // allow the set-up. _exit leaves without running the exit handlers and stdio flushes
        // inherited from the test program.
        auto finish = [&](int ACode, const std::string& AText) {
            (void)!::write(report[1], AText.data(), AText.size());
            ::_exit(ACode);
        };
        auto writeFile = [](const char* AName, const std::string& AText) {
            std::ofstream f(AName);
            f << AText;
            // The stream is closed before its state is looked at, since the kernel's refusal of a
            // value shows only when the buffered text is really written.
            f.close();
            return static_cast<bool>(f);
        };
        // The new user namespace gives the child the rights it needs over the new network
        // namespace, so the test does not have to run as root.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) finish(77, "no user and network namespace here");
        // The kernel lets a process without privileges write gid_map only after setgroups has been
        // denied.
        writeFile("/proc/self/setgroups", "deny");
        // Id 0 inside stands for the caller's own id outside, one id long. The port range belongs
        // to the network namespace, so narrowing it to 40000 and 40001 leaves the machine's own
        // range as it was.
        if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
            !writeFile("/proc/sys/net/ipv4/ip_local_port_range", "40000 40001"))
            finish(77, "cannot set the namespace's port range");
        // Serves only as a handle for the interface requests. Loopback starts out down in a new
        // network namespace, and nothing could connect before it is up.
        const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq lo{};
        std::strcpy(lo.ifr_name, "lo");
        // The present flags are fetched first, so that IFF_UP is added to them and does not
        // replace them.
        if (::ioctl(control, SIOCGIFFLAGS, &lo) != 0) finish(77, "no loopback interface");
        lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
        if (::ioctl(control, SIOCSIFFLAGS, &lo) != 0) finish(77, "cannot bring the loopback interface up");
        auto listenOn = [&](uint16_t APort) {
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(APort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0)
                finish(1, "listener on " + std::to_string(APort));
            return std::make_pair(s, a);
        };
        // The listeners' ports 41000 and 41001 lie outside the range, so they use up neither of
        // its two ports.
        auto [first, firstAddress] = listenOn(41000);
        auto [second, secondAddress] = listenOn(41001);
        // Both ports of the range go to connections to the first peer.
        std::vector<int> held;
        std::vector<uint16_t> heldPorts;
        for (int i = 0; i < 2; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            // No bind before the connect, so the kernel picks the local port from the range.
            if (::connect(s, reinterpret_cast<sockaddr*>(&firstAddress), sizeof firstAddress) != 0)
                finish(1, "connect to the first peer");
            sockaddr_in local{};
            socklen_t length = sizeof local;
            ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
            // The descriptor is kept and stays open until the child exits, which holds its port
            // for the rest of the test.
            held.push_back(s);
            heldPorts.push_back(ntohs(local.sin_port));
        }
        // Two different ports out of a range of two mean that the range is used up.
        if (heldPorts[0] == heldPorts[1]) finish(1, "the range was not filled");
        // An exception must not leave the child's block, or the child would go on as a second copy
        // of the test program.
        try {
            // Two transports at once to the second peer, each on a port of the full range.
            std::vector<TOwned<TNetIOHandlerStack>> handlers;
            std::string got;
            for (int i = 0; i < 2; ++i) {
                handlers.emplace_back(New<TNetIOHandlerStack>());
                TNetIOHandlerStack* h = handlers.back().get();
                h->SetHost("127.0.0.1");
                h->SetPort(41001);
                h->Open();
                const uint16_t port = h->Binding()->Port;
                if (port != heldPorts[0] && port != heldPorts[1])
                    finish(1, "local port " + std::to_string(port) + " outside the range");
                if (h->Binding()->PeerPort != 41001) finish(1, "peer port");
                h->Write("via " + std::to_string(port) + "\n");
                // The kernel completes the connect from the listen queue, so a single thread can
                // open the handler first and accept afterwards.
                const int accepted = ::accept(second, nullptr, nullptr);
                char line[64] = {};
                const ssize_t n = ::recv(accepted, line, sizeof line - 1, 0);
                got += std::string(line, n > 0 ? static_cast<size_t>(n) : 0);
                ::close(accepted);
            }
            // Both handlers are still connected here, so to one and the same peer they need
            // different local ports.
            if (handlers[0]->Binding()->Port == handlers[1]->Binding()->Port)
                finish(1, "two connections on one port");
            finish(0, got);
        } catch (const std::exception& e) {
            finish(1, std::string("connect to the second peer: ") + e.what());
        }
    }
    ::close(report[1]);
    // The parent has closed its own writing end, so the read loop ends when the child exits. The
    // pipe is drained before waitpid, so a child with a long text cannot block on a full pipe.
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A machine without such namespaces skips the test instead of failing it.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << text;
    ASSERT_EQ(WEXITSTATUS(status), 0) << text;
    // "via 4000" matches both 40000 and 40001. The two line ends show that the text of each
    // connection arrived.
    EXPECT_NE(text.find("via 4000"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// An IPv6 address literal in brackets is connected to as it is, without a look-up.
TEST_F(NetIOHandlerSocketTest, ConnectsOverIPv6ToABracketedAddress) {
    TNetSocketHandle listener;
    listener.SetIPVersion(Net_IPv6);
    listener.IP = "::1";
    listener.AllocateSocket();
    listener.Bind();
    // No port was set, so the system picks one at Bind, and the destination below reads it back
    // from listener.Port.
    listener.Listen();

    std::vector<std::string> steps;
    TOwned<TNetIOHandlerStack> h(New<TNetIOHandlerStack>());
    h->OnStatus = [&](TObject*, TNetStatus, const std::string& text) { steps.push_back(text); };
    h->IPVersion = Net_IPv6;
    h->SetDestination("[::1]:" + std::to_string(listener.Port));
    h->ConnectTimeout = 2000;
    h->Open();
    EXPECT_EQ(steps, (std::vector<std::string>{"Connecting to ::1."}));
    // The peer's address is reported with its eight groups written out, not in the short form it
    // was given in.
    EXPECT_EQ(h->Binding()->PeerIP, "0:0:0:0:0:0:0:1");
    EXPECT_EQ(h->Binding()->IPVersion(), Net_IPv6);

    TNetSocketHandle accepted;
    ASSERT_TRUE(listener.Readable(5000));
    ASSERT_TRUE(accepted.Accept(listener.Handle()));
    h->WriteLn("over six");
    // The socket handle sends just the octets it is given, so the line end that ReadLn looks for
    // is part of the text.
    accepted.Send(std::string("back\r\n"));
    EXPECT_EQ(h->ReadLn(), "back");
    TNetBytes buf(64);
    ASSERT_TRUE(accepted.Readable(5000));
    int n = accepted.Receive(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), "over six\r\n");
}

TEST_F(NetIOHandlerSocketTest, HandlerOpenedForAnAcceptedSocketDoesNotConnect) {
    TNetSocketHandle listener;
    listener.IP = "127.0.0.1";
    listener.AllocateSocket();
    listener.Bind();
    listener.Listen();
    TPythonPeer client(LineClient, {std::to_string(listener.Port)});

    TOwned<TNetIOHandlerStack> h(New<TNetIOHandlerStack>());
    // With neither host nor port set, Open makes no connection and allocates no socket. The
    // binding gets its socket from Accept below, and AfterAccept follows before the first read.
    h->Open();
    EXPECT_FALSE(h->BindingAllocated());
    ASSERT_TRUE(listener.Readable(10000));
    ASSERT_TRUE(h->Binding()->Accept(listener.Handle()));
    h->AfterAccept();
    EXPECT_EQ(h->ReadLn(), "from the client");
    EXPECT_TRUE(h->Connected());
    h->Close();
    // The client waits in recv after its line and prints "done" when that returns, which the Close
    // above brings about.
    EXPECT_EQ(client.ReadLine(), "done");
    EXPECT_FALSE(h->Connected());
}

// The owner blocks in a read; another thread wakes it with Shutdown. The owner sees the close and
// closes the socket itself; the peer sees the connection end.
TEST_F(NetIOHandlerSocketTest, ShutdownFromAnotherThreadEndsABlockedRead) {
    TPythonPeer peer(SilentServer);
    TNetIOHandlerStack* h = Connect(peer.ReadPort());
    // Makes sure that the peer has taken the connection before the threads start.
    EXPECT_EQ(peer.ReadLine(), "accepted");
    std::atomic<bool> raised{false};
    std::atomic<bool> closedByOwner{false};
    std::thread owner([&] {
        try {
            h->ReadLn();
        } catch (const ENetConnClosedGracefully&) {
            raised = true;
        }
        // Read on the owner's thread after the exception: by then the binding is released, though
        // the other thread called nothing but Shutdown.
        closedByOwner = !h->BindingAllocated();
    });
    // Gives the owner time to get into its blocking read, so that Shutdown has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread([&] { h->Shutdown(); }).join();
    owner.join();
    EXPECT_TRUE(raised.load());
    EXPECT_TRUE(closedByOwner.load());
    EXPECT_EQ(peer.ReadLine(), "eof");
}

TEST_F(NetIOHandlerSocketTest, WriteFileSendsTheFileThroughTheSocket) {
    char dir[] = "/tmp/jov-sendfile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/in.bin";
    const std::string out1 = std::string(dir) + "/out1.bin";
    const std::string out2 = std::string(dir) + "/out2.bin";
    std::string content(5 * 1024 * 1024 + 17, '\0');
    // The part i * 31 repeats every 256 octets, so by itself all blocks of 4096 would be equal.
    // Adding i / 4096 shifts each block: offset 0 holds 0 and offset 4096 holds 1, so a swapped or
    // repeated neighbour shows.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 31 + i / 4096) & 0xFF);
    // The temporary stream is closed at the end of the statement, so the whole file is written
    // before it is sent.
    std::ofstream(in, std::ios::binary) << content;
    auto readAll = [](const std::string& name) {
        std::ifstream f(name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };

    // Through the kernel copy, and through the intercept chain, which must see every byte.
    for (int withIntercept = 0; withIntercept < 2; ++withIntercept) {
        SCOPED_TRACE(withIntercept);
        const std::string& out = withIntercept ? out2 : out1;
        TPythonPeer peer(FileSinkServer, {std::to_string(content.size()), out});
        TNetIOHandlerStack* h = Connect(peer.ReadPort());
        TOwned<TNetConnectionIntercept> intercept(New<TNetConnectionIntercept>());
        int64_t seen = 0;
        intercept->OnSend = [&](TObject*, TNetBytes& bytes) { seen += static_cast<int64_t>(bytes.size()); };
        if (withIntercept) h->SetIntercept(intercept.get());
        // With true as second argument a missing file gives 0 and no exception, and nothing
        // reaches the peer, whose byte count would otherwise be off.
        EXPECT_EQ(h->WriteFile(dir + std::string("/missing.bin"), true), 0);
        EXPECT_EQ(h->WriteFile(in, true), static_cast<int64_t>(content.size()));
        EXPECT_EQ(peer.ReadLine(), "ok");
        // Without the intercept attached the counter stays 0; with it, the total has to match the
        // file to the byte.
        EXPECT_EQ(seen, withIntercept ? static_cast<int64_t>(content.size()) : 0);
        // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 5 MiB.
        EXPECT_TRUE(readAll(out) == content);
        // The handler lives on in FHandlers after this pass, while the intercept is freed at the
        // end of it, so the link is taken off first.
        h->SetIntercept(nullptr);
    }
    std::remove(in.c_str());
    std::remove(out1.c_str());
    std::remove(out2.c_str());
    rmdir(dir);
}

TEST_F(NetIOHandlerSocketTest, StackTransportIsTheDefaultClassAfterStartUp) {
    StartUpIOHandlerStackUnit();
    TOwned<TNetIOHandler> h(TNetIOHandler::MakeDefaultIOHandler(nullptr));
    EXPECT_NE(dynamic_cast<TNetIOHandlerStack*>(h.get()), nullptr);
}

} // namespace
} // namespace jov::testing
