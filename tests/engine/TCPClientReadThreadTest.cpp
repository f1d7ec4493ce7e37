// The engine's TCP client with its read thread, against python3 peers and openssl s_server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetPythonPeer.h"
#include "NetTLSTestSupport.h"
#include "jovNetException.h"
#include "jovTCP_Client.h"

namespace jov {
namespace {

using Clock = std::chrono::steady_clock;
using testing::TPythonPeer;

// Uses the steady clock, so a change of the system time can't bend a measurement; the result is
// cut to whole milliseconds, so 1.9 ms counts as 1.
long long MsSince(Clock::time_point AStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - AStart).count();
}

// Echoes every connection (each on a thread of its own); prints its port.
constexpr const char* EchoScript = R"PY(
import socket, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(16); print(s.getsockname()[1])
def serve(c):
    try:
        while True:
            d = c.recv(65536)
            if not d: break
            c.sendall(d)
    except OSError: pass
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// One connection: sends N bytes of a pattern while it reads N bytes, then prints whether what it read
// was the pattern, and waits for the client to close.
constexpr const char* BothWaysScript = R"PY(
import socket, sys, threading
n = int(sys.argv[1])
pattern = bytes((i * 7 + 3) % 251 for i in range(251))
def make(count):
    whole = pattern * (count // len(pattern) + 1)
    return whole[:count]
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1); print(s.getsockname()[1])
c, _ = s.accept()
out = make(n)
t = threading.Thread(target=lambda: c.sendall(out)); t.start()
got = bytearray()
while len(got) < n:
    d = c.recv(1 << 20)
    if not d: break
    got += d
t.join()
print("ok" if bytes(got) == out else "bad %d" % len(got))
c.recv(1)
)PY";

// One connection: sends the argument, then closes.
constexpr const char* SendAndCloseScript = R"PY(
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(4); print(s.getsockname()[1])
while True:
    c, _ = s.accept()
    c.sendall(sys.argv[1].encode()); c.close()
)PY";

// Must yield the same bytes as the pattern in BothWaysScript, since the two sides are compared
// octet by octet. It starts 3, 10, 17 and repeats every 251 bytes: index 36 gives 255 % 251 = 4,
// and index 251 gives 3 again. Values above 127 occur, so a lossy text conversion on the way would
// show up.
TNetBytes Pattern(size_t ACount) {
    TNetBytes bytes(ACount);
    for (size_t i = 0; i < ACount; ++i)
        bytes[i] = static_cast<uint8_t>(((i % 251) * 7 + 3) % 251);
    return bytes;
}

// A client with what its read thread received and the read exceptions it reported.
struct TReadClient {
    // Guards Received, Exceptions and Silent, which the client's events fill while a test waits on
    // them from its own thread.
    std::mutex Lock;
    // One condition serves both the received bytes and the exceptions, so the events wake all
    // waiters and each waiter checks its own predicate.
    std::condition_variable Cond;
    std::string Received;
    std::vector<std::string> Exceptions;
    // Sticky: once a reported exception was an ENetSilentException it stays true, whatever is
    // reported later.
    bool Silent = false;
    std::atomic<int> Threads{0};
    // Last, so it goes (with its read thread) before what the thread's events fill.
    TOwned<TjovNetTCPClient> Client{New<TjovNetTCPClient>(nullptr)};

    // Only configures the client. Mode, address and events are all in place before a test calls
    // Connect, so nothing read early can miss its handler.
    explicit TReadClient(uint16_t APort, TjovTCPMode AMode = tcpmDefault) {
        Client->TCPMode = AMode;
        Client->SetHost("127.0.0.1");
        Client->SetPort(APort);
        Client->OnThread = [this](TObject*) { Threads++; };
        Client->OnRead = [this](TObject*) {
            // As octets: a text decoding would change the pattern's high bytes.
            TNetBytes bytes;
            // The input buffer is emptied before Lock is taken, so a waiting test is held up only
            // for the append. One call may bring any part of the stream, which is why the tests
            // wait for byte counts and not for messages.
            Client->IOHandler()->InputBuffer()->ExtractToBytes(bytes);
            std::lock_guard<std::mutex> guard(Lock);
            Received.append(bytes.begin(), bytes.end());
            Cond.notify_all();
        };
        Client->OnReadException = [this](TObject*, const std::exception& AException) {
            std::lock_guard<std::mutex> guard(Lock);
            // Keeps a copy of the text, because the exception is only lent to the handler for the
            // length of the call.
            Exceptions.push_back(AException.what());
            Silent = Silent || dynamic_cast<const ENetSilentException*>(&AException) != nullptr;
            Cond.notify_all();
        };
    }

    // Takes the client's own lock, not the Lock of this struct: it keeps a write apart from
    // whatever else uses the client under that lock, the read thread included.
    void Write(const std::string& AText) {
        std::lock_guard<TjovNetTCPClient> guard(*Client);
        Client->IOHandler()->Write(AText);
    }

    // True once Received holds ACount bytes (within ATimeoutMS).
    bool WaitReceived(size_t ACount, int ATimeoutMS = 10000) {
        std::unique_lock<std::mutex> guard(Lock);
        // The predicate is tested before the first wait, so bytes that came earlier count. ACount
        // is the total since construction, not the number of new bytes, as Received is never
        // cleared. On a timeout the result is the predicate's last value.
        return Cond.wait_for(guard, std::chrono::milliseconds(ATimeoutMS),
                             [&] { return Received.size() >= ACount; });
    }
    // Returns at once if an exception was already reported. The list is never emptied, so a second
    // call can't tell a new exception from an old one.
    bool WaitException(int ATimeoutMS = 10000) {
        std::unique_lock<std::mutex> guard(Lock);
        return Cond.wait_for(guard, std::chrono::milliseconds(ATimeoutMS),
                             [&] { return !Exceptions.empty(); });
    }
    // Returns a copy made under Lock, so a test can compare it while further data arrives.
    std::string Text() {
        std::lock_guard<std::mutex> guard(Lock);
        return Received;
    }
};

class TCPClientReadThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets an echo peer of its own. The script prints its port only after listen(),
        // so a client may connect as soon as the port has been read.
        FEcho = std::make_unique<TPythonPeer>(EchoScript);
        Port = static_cast<uint16_t>(FEcho->ReadPort());
    }
    uint16_t Port = 0;

private:
    std::unique_ptr<TPythonPeer> FEcho;
};

TEST_F(TCPClientReadThreadTest, WriteFromAnotherThreadIsNotHeldBackByTheReadersWait) {
    TReadClient c(Port);
    c.Client->Connect();
    ASSERT_TRUE(c.Client->Connected());
    // A long wait: were it held under the lock, every write would wait for it.
    c.Client->TCPRead()->MaxWait = 10000;
    // The echo of this first write proves that the read thread is up before any timing starts.
    c.Write("first");
    ASSERT_TRUE(c.WaitReceived(5));
    // The reader is back in its wait now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Keeps the worst of the 20 rounds, so a single write that is held back is enough to fail the
    // test.
    long long slowest = 0;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        std::thread writer([&] { c.Write("x"); });
        writer.join();
        slowest = std::max(slowest, MsSince(start));
        // Five bytes of "first" plus one for each round so far: 6 in round 0, 25 in round 19.
        ASSERT_TRUE(c.WaitReceived(6 + i));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("slowest write while the reader waits: %lld ms\n", slowest);
    // The limit lies far above normal scheduling delays and far below the 10000 ms wait, so it
    // separates the two cases even on a slow machine.
    EXPECT_LT(slowest, 2000);
    EXPECT_EQ(c.Text(), "first" + std::string(20, 'x'));
    const auto start = Clock::now();
    c.Client->Disconnect();
    // The wait of 10 s is cut short by the wake-up.
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_FALSE(c.Client->Connected());
    // A disconnect asked for by the client itself must not be reported as a read exception.
    EXPECT_TRUE(c.Exceptions.empty());
}

TEST_F(TCPClientReadThreadTest, TwoClientsOnOneThreadEachGetTheirOwnEcho) {
    TReadClient a(Port);
    TReadClient b(Port);
    a.Client->Connect();
    b.Client->Connect();
    std::string wantA, wantB;
    for (int i = 0; i < 50; ++i) {
        // The letter and number make a mixed-up or reordered echo visible. Each side sends 10
        // texts of 3 bytes and 40 of 4, 190 bytes in all.
        const std::string ta = "a" + std::to_string(i) + ";";
        const std::string tb = "b" + std::to_string(i) + ";";
        a.Write(ta);
        b.Write(tb);
        wantA += ta;
        wantB += tb;
    }
    ASSERT_TRUE(a.WaitReceived(wantA.size()));
    ASSERT_TRUE(b.WaitReceived(wantB.size()));
    EXPECT_EQ(a.Text(), wantA);
    EXPECT_EQ(b.Text(), wantB);
    EXPECT_NE(a.Client->TCPRead(), b.Client->TCPRead());
    a.Client->Disconnect();
    // The other connection goes on.
    b.Write("more");
    ASSERT_TRUE(b.WaitReceived(wantB.size() + 4));
    b.Client->Disconnect();
}

// Both sides send while they receive. If the client did not read until its own writing was done,
// full socket buffers could stall both ends.
TEST_F(TCPClientReadThreadTest, SixteenMiBBothWaysAtOnce) {
    constexpr size_t kSize = 16u << 20;
    TPythonPeer peer(BothWaysScript, {std::to_string(kSize)});
    TReadClient c(static_cast<uint16_t>(peer.ReadPort()));
    c.Client->Connect();
    const TNetBytes data = Pattern(kSize);
    // Written in pieces, so the reader gets the lock between them to pull what the peer sends meanwhile.
    constexpr int kPiece = 256 * 1024;
    const auto start = Clock::now();
    std::thread writer([&] {
        // 16 MiB is exactly 64 pieces of 256 KiB. The size must stay a multiple of kPiece, because
        // each write passes a full piece and a remainder would reach past the end of data.
        for (size_t off = 0; off < kSize; off += kPiece) {
            std::lock_guard<TjovNetTCPClient> guard(*c.Client);
            c.Client->IOHandler()->Write(data, kPiece, static_cast<int>(off));
        }
    });
    writer.join();
    ASSERT_TRUE(c.WaitReceived(kSize, 60000));
    std::printf("16 MiB each way in %lld ms\n", MsSince(start));
    // The peer prints its verdict after it has read everything and its sending thread has ended,
    // then waits for the client to close, so no peer close disturbs the checks below.
    EXPECT_EQ(peer.ReadLine(), "ok");
    const std::string got = c.Text();
    ASSERT_EQ(got.size(), kSize);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin(),
                           [](char x, uint8_t y) { return static_cast<uint8_t>(x) == y; }));
    c.Client->Disconnect();
}

TEST_F(TCPClientReadThreadTest, DisconnectAtOnceAfterConnectIsHonoured) {
    TReadClient c(Port);
    // The same client is used for all rounds, so each Connect after the first also shows that a
    // reader which has ended does not block a new connection.
    for (int i = 0; i < 30; ++i) {
        const auto start = Clock::now();
        c.Client->Connect();
        c.Client->Disconnect();
        EXPECT_LT(MsSince(start), 2000) << "round " << i;
        EXPECT_FALSE(c.Client->Connected());
        // After Disconnect the thread object can still be asked for its state: it has finished but
        // is not gone.
        ASSERT_NE(c.Client->TCPReadIfAny(), nullptr);
        EXPECT_TRUE(c.Client->TCPReadIfAny()->Finished());
    }
    // A thread terminated before it ran a step ends as well.
    TOwned<TjovNetTCPClient> client(New<TjovNetTCPClient>(nullptr));
    // This thread is built by hand on a client that was never connected, so Terminate may come
    // before its first step and WaitFor must still return.
    TOwned<TjovTCPReadThread> thread(New<TjovTCPReadThread>(client.get(), tcpmDefault));
    thread->Start();
    thread->Terminate();
    EXPECT_TRUE(thread->Terminated());
    const auto start = Clock::now();
    thread->WaitFor();
    EXPECT_LT(MsSince(start), 2000);
}

TEST_F(TCPClientReadThreadTest, DisconnectWhileTheReaderIsBlockedEndsAtOnce) {
    for (TjovTCPMode mode : {tcpmDefault, tcpmCommands}) {
        SCOPED_TRACE(mode == tcpmDefault ? "default" : "commands");
        TReadClient c(Port, mode);
        c.Client->Connect();
        // Far longer than the 2000 ms allowed below, so the test passes only if Disconnect
        // interrupts the wait.
        c.Client->TCPRead()->MaxWait = 60000;
        c.Write("ping");
        ASSERT_TRUE(c.WaitReceived(4));
        // The echo shows that the reader has run; the pause gives it time to go back into its
        // wait, so that Disconnect meets a blocked reader.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // From another thread than the one that connected, as a watchdog would.
        const auto start = Clock::now();
        std::thread stopper([&] { c.Client->Disconnect(); });
        stopper.join();
        const long long took = MsSince(start);
        std::printf("disconnect of a blocked reader: %lld ms\n", took);
        EXPECT_LT(took, 2000);
        TjovTCPReadThread* thread = c.Client->TCPReadIfAny();
        ASSERT_NE(thread, nullptr);
        // The modes differ in what Disconnect leaves: in default mode the thread has ended, in
        // commands mode it has only stopped reading and stays for the next connection.
        if (mode == tcpmDefault)
            EXPECT_TRUE(thread->Finished());
        else
            EXPECT_FALSE(thread->ReadSocket());
        EXPECT_TRUE(c.Exceptions.empty());
    }
}

TEST_F(TCPClientReadThreadTest, PeerCloseEndsDefaultModeAndStopsCommandsModeReading) {
    TPythonPeer peer(SendAndCloseScript, {"goodbye"});
    const uint16_t port = static_cast<uint16_t>(peer.ReadPort());
    {
        TReadClient c(port);
        c.Client->Connect();
        ASSERT_TRUE(c.WaitReceived(7));
        ASSERT_TRUE(c.WaitException());
        TjovTCPReadThread* thread = c.Client->TCPRead();
        // The exception can be reported before the thread has fully ended, so its end is polled
        // for, with up to 2000 sleeps of 1 ms.
        for (int i = 0; i < 2000 && !thread->Finished(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(thread->Finished());
        EXPECT_EQ(c.Text(), "goodbye");
        // Taken only after Text(), which locks the same non-recursive mutex; the other order would
        // deadlock.
        std::lock_guard<std::mutex> guard(c.Lock);
        EXPECT_EQ(c.Exceptions.size(), 1u);
        EXPECT_TRUE(c.Silent);
    }
    {
        TReadClient c(port, tcpmCommands);
        c.Client->Connect();
        ASSERT_TRUE(c.WaitException());
        TjovTCPReadThread* thread = c.Client->TCPRead();
        EXPECT_FALSE(thread->ReadSocket());
        EXPECT_FALSE(thread->Finished());
        EXPECT_TRUE(c.Silent);
        // Needed although the peer has closed: the client's side is put away first, so that the
        // Connect below starts from a disconnected client.
        c.Client->Disconnect();
        // The same thread reads the next connection.
        c.Client->Connect();
        EXPECT_EQ(c.Client->TCPRead(), thread);
        // Received still holds the 7 bytes of the first connection, so the second "goodbye" brings
        // the total to 14.
        ASSERT_TRUE(c.WaitReceived(14));
        EXPECT_EQ(c.Text(), "goodbyegoodbye");
        c.Client->Disconnect();
    }
}

TEST_F(TCPClientReadThreadTest, ConnectWhileConnectedKeepsTheReader) {
    TReadClient c(Port);
    c.Client->Connect();
    TjovTCPReadThread* thread = c.Client->TCPRead();
    // The refused call must leave the running connection alone: the reader stays the same object,
    // and the echo below shows that it still reads.
    EXPECT_THROW(c.Client->Connect(), ENetAlreadyConnected);
    EXPECT_EQ(c.Client->TCPRead(), thread);
    c.Write("still");
    ASSERT_TRUE(c.WaitReceived(5));
    c.Client->Disconnect();
}

// ---- the OpenSSL client transport ----

// Opens the guarded receive.
class TGuardedTransport : public TjovNetSSLIOHandlerSocketOpenSSL {
public:
    using TjovNetSSLIOHandlerSocketOpenSSL::TjovNetSSLIOHandlerSocketOpenSSL;
    int Receive(TNetBytes& VBuffer) { return RecvEncrypted(VBuffer); }
};

// Shared by the tests of the TLS suite: made once before the first of them and deleted after the
// last.
testing::TTLSFiles* GFiles = nullptr;

class TCPClientReadThreadTLSTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GFiles = new testing::TTLSFiles(); }
    static void TearDownTestSuite() {
        delete GFiles;
        GFiles = nullptr;
    }
    // A failed ASSERT here keeps the test body from running, so no test touches OpenSSL when the
    // library can't be loaded.
    void SetUp() override { ASSERT_TRUE(LoadOpenSSL()); }
};

TEST_F(TCPClientReadThreadTLSTest, GuardsBeforeASessionExists) {
    TOwned<TGuardedTransport> io(New<TGuardedTransport>(nullptr));
    // TLS is asked for, but without a connection there is no SSL socket yet. The calls below must
    // cope with that: nothing is readable, negative results pass through unchanged, and a receive
    // returns -1.
    io->SetPassThrough(false);
    ASSERT_EQ(io->SSLSocket(), nullptr);
    EXPECT_FALSE(io->Readable(0));
    EXPECT_EQ(io->CheckCallResult(-1), -1);
    EXPECT_EQ(io->CheckCallResult(-5), -5);
    TNetBytes buffer(16);
    EXPECT_EQ(io->Receive(buffer), -1);
}

TEST_F(TCPClientReadThreadTLSTest, ReadThreadOverTLSAgainstOpenSSLServer) {
    testing::TSServer server(*GFiles, {"-rev", "-quiet"});
    TReadClient c(server.Port);
    auto* io = New<TjovNetSSLIOHandlerSocketOpenSSL>(c.Client.get());
    // The server's certificate is verified against the test CA. These options, the handler and the
    // switch away from pass-through are all set before Connect, which is where the session comes
    // into being.
    io->SSLOptions()->RootCertFile = GFiles->File("ca.pem");
    io->SSLOptions()->VerifyMode = SSLVerifyBit(sslvrfPeer);
    io->SetPassThrough(false);
    c.Client->SetIOHandler(io);
    c.Client->Connect();
    ASSERT_NE(io->SSLSocket(), nullptr);
    c.Client->TCPRead()->MaxWait = 10000;
    // With -rev the server sends each line back reversed, so "olleh" returns as "hello". The line
    // break is needed, as the server works line by line.
    c.Write("olleh\n");
    ASSERT_TRUE(c.WaitReceived(6));
    EXPECT_EQ(c.Text().substr(0, 5), "hello");
    // Another write while the reader waits on the TLS socket.
    const auto start = Clock::now();
    std::thread writer([&] { c.Write("dlrow\n"); });
    writer.join();
    EXPECT_LT(MsSince(start), 2000);
    // Two replies of 6 bytes each, line breaks included.
    ASSERT_TRUE(c.WaitReceived(12));
    EXPECT_NE(c.Text().find("world"), std::string::npos);
    const auto stop = Clock::now();
    c.Client->Disconnect();
    EXPECT_LT(MsSince(stop), 2000);
    EXPECT_TRUE(c.Exceptions.empty());
}

} // namespace
} // namespace jov
