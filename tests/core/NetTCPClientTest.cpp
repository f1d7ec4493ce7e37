// The TCP connection and client against real peers on loopback: python3 scripts started by each test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "NetPythonPeer.h"
#include "Streams.h"
#include "StringList.h"
#include "jovNetIOHandlerStack.h"
#include "jovNetTCPClient.h"

namespace jov::testing {
namespace {

// An SMTP-like server: greets with a two-line 220 reply, then answers commands, one connection per
// thread. Argument "6" listens on ::1 instead of 127.0.0.1.
constexpr const char* CommandServer = R"PY(
import hashlib, socket, sys, threading
six = len(sys.argv) > 1 and sys.argv[1] == "6"
s = socket.socket(socket.AF_INET6 if six else socket.AF_INET)
s.bind(("::1" if six else "127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1])
def lines(f, stop):
    got = []
    for raw in f:
        line = raw.rstrip(b"\r\n").decode("latin-1")
        if line == stop: break
        got.append(line)
    return got
def serve(c):
    try:
        f = c.makefile("rb")
        c.sendall(b"220-ravel.test ESMTP\r\n220 ready\r\n")
        for raw in f:
            line = raw.rstrip(b"\r\n").decode("latin-1")
            cmd = line.split(" ")[0].upper()
            arg = line[len(cmd) + 1:]
            if cmd == "EHLO": c.sendall(b"250-first\r\n250-second\r\n250 last\r\n")
            elif cmd == "MAIL": c.sendall(b"550 mailbox unavailable\r\n")
            elif cmd == "ECHO": c.sendall(("250 " + arg + "\r\n").encode("latin-1"))
            elif cmd == "BLANK": c.sendall(b"\r\n\r\n250 after blanks\r\n")
            elif cmd == "PORT": c.sendall(("250 %d\r\n" % c.getpeername()[1]).encode())
            elif cmd == "HDR": c.sendall(("250 " + "|".join(lines(f, "")) + "\r\n").encode("latin-1"))
            elif cmd == "RFC": c.sendall(("250 " + "|".join(lines(f, ".")) + "\r\n").encode("latin-1"))
            elif cmd == "DATA":
                data = f.read(int(arg))
                c.sendall(("250 " + hashlib.sha256(data).hexdigest() + "\r\n").encode())
                c.sendall(data[::-1])
            elif cmd == "ENDLESS":
                while True: c.sendall(b"250-more and more\r\n")
            elif cmd == "SLEEP":
                print("sleeping")
            elif cmd == "QUIT":
                c.sendall(b"221 bye\r\n")
                print("quit")
                break
        c.close()
    except OSError:
        pass
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// Sends two lines to the first connection and closes it.
constexpr const char* SendAndCloseServer = R"PY(
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1])
c, _ = s.accept()
c.sendall(b"hello\r\nworld\r\n")
c.close()
sys.stdin.read()
)PY";

// Copies the list into a vector, so that a single EXPECT_EQ checks count, order and content
// together and a failure prints both sides. An empty list gives an empty vector.
std::vector<std::string> Lines(const TStrings& AList) {
    std::vector<std::string> out;
    for (int i = 0; i < AList.Count(); ++i)
        out.push_back(AList.Strings(i));
    return out;
}

// A client that says goodbye with QUIT and records what happens while it disconnects.
class TGoodbyeClient : public TNetTCPClient {
public:
    explicit TGoodbyeClient(TComponent* AOwner = nullptr) : TNetTCPClient(AOwner) {}

    // Borrowed, not owned. While it is null the goodbye is still sent, just not recorded.
    std::vector<std::string>* Log = nullptr;

    // The entry is logged before QUIT goes out, so it stands ahead of whatever the exchange
    // brings, even an error. SendCmd then waits for the peer's 221; a different code raises out of
    // the disconnection.
    void DisconnectNotifyPeer() override {
        if (Log) Log->push_back("goodbye");
        SendCmd("QUIT", 221);
    }
};

// Told when a component it watches is freed.
class TWatcher : public TComponent {
public:
    TWatcher() : TComponent(nullptr) {}
    // Addresses of freed components, in the order the notices came. They serve for comparison
    // only: the objects are being destroyed or already gone, so they must not be dereferenced.
    std::vector<TComponent*> Freed;
    // Reached for components on which a test called FreeNotification with this watcher. Insertions
    // are not recorded, but the base class still gets both kinds of notice.
    void Notification(TComponent* AComponent, TOperation Operation) override {
        if (Operation == opRemove) Freed.push_back(AComponent);
        TComponent::Notification(AComponent, Operation);
    }
};

// Gives each test a command server process of its own, so output lines and connections of one test
// cannot leak into another.
class NetTCPClientTest : public ::testing::Test {
public:
    void SetUp() override {
        // The script listens before it prints its port, so once ReadPort returns a connection can
        // be made at once. Taking that first line here also means that a later ReadLine sees only
        // what the commands print, such as "quit" or "sleeping".
        FPeer = std::make_unique<TPythonPeer>(CommandServer);
        FPort = static_cast<uint16_t>(FPeer->ReadPort());
    }

    // A client connected to the command server, its greeting read.
    TOwned<TNetTCPClient> Connected() {
        TOwned<TNetTCPClient> client(New<TNetTCPClient>());
        client->Connect("127.0.0.1", FPort);
        // Consumes both greeting lines. Left unread, they would be taken as the reply to the first
        // command a test sends.
        client->GetResponse(220);
        return client;
    }

    // Lives as long as the fixture, so clients held as locals of a test body are destroyed while
    // the server is still there.
    std::unique_ptr<TPythonPeer> FPeer;
    // Chosen by the system, since the script binds to port 0; known once SetUp has run.
    uint16_t FPort = 0;
};

// Reads and writes through the transport directly, so the raw lines show with their codes still on
// them, and follows one transport through connect, disconnect and reconnect.
TEST_F(NetTCPClientTest, ConnectsExchangesLinesAndMakesItsOwnTransport) {
    TOwned<TNetTCPClient> client(New<TNetTCPClient>());
    EXPECT_EQ(client->IOHandler(), nullptr);
    client->Connect("127.0.0.1", FPort);
    ASSERT_NE(client->IOHandler(), nullptr);
    EXPECT_TRUE(client->ManagedIOHandler);
    EXPECT_NE(dynamic_cast<TNetIOHandlerStack*>(client->IOHandler()), nullptr);
    // Socket() is the same object as the transport, seen as a socket handler; it is not a second
    // one.
    EXPECT_EQ(client->Socket(), client->IOHandler());
    EXPECT_TRUE(client->Connected());

    EXPECT_EQ(client->IOHandler()->ReadLn(), "220-ravel.test ESMTP");
    EXPECT_EQ(client->IOHandler()->ReadLn(), "220 ready");
    client->IOHandler()->WriteLn("ECHO one line");
    EXPECT_EQ(client->IOHandler()->ReadLn(), "250 one line");

    client->Disconnect();
    EXPECT_FALSE(client->Connected());
    // The transport stays for the next Connect, which works on it again.
    ASSERT_NE(client->IOHandler(), nullptr);
    // Without arguments, Connect goes to the host and port given the first time. The peer treats
    // this as a new connection and greets again, so the greeting has to be read before the first
    // command.
    client->Connect();
    EXPECT_EQ(client->GetResponse(220), 220);
    EXPECT_EQ(client->SendCmd("ECHO again", 250), 250);
    // Text() holds the reply without its code: the line "250 again" leaves "again".
    EXPECT_EQ(Lines(client->LastCmdResult()->Text()), std::vector<std::string>{"again"});
}

// Follows replies from the wire into the reply object. A hyphen after the code means that more
// lines follow, a space marks the last one, so the two greeting lines make one reply.
TEST_F(NetTCPClientTest, GreetingAndMultiLineRepliesThroughSendCmd) {
    TOwned<TNetTCPClient> client(New<TNetTCPClient>());
    client->Connect("127.0.0.1", FPort);
    EXPECT_EQ(client->GetResponse(220), 220);
    client->SetGreeting(client->LastCmdResult());
    EXPECT_EQ(client->Greeting()->Code(), "220");
    EXPECT_EQ(Lines(client->Greeting()->Text()), (std::vector<std::string>{"ravel.test ESMTP", "ready"}));

    EXPECT_EQ(client->SendCmd("EHLO me", 250), 250);
    // This is the connection's own reply object, not a copy: the next command overwrites what it
    // points to.
    TNetReply* reply = client->LastCmdResult();
    EXPECT_EQ(reply->Code(), "250");
    EXPECT_EQ(Lines(reply->Text()), (std::vector<std::string>{"first", "second", "last"}));
    // Builds the wire form again from code and text, with the hyphen on all lines but the last.
    EXPECT_EQ(Lines(reply->FormattedReply()),
              (std::vector<std::string>{"250-first", "250-second", "250 last"}));
    // The greeting is a copy: later replies leave it alone.
    EXPECT_EQ(client->Greeting()->Code(), "220");
    EXPECT_EQ(Lines(client->Greeting()->Text()), (std::vector<std::string>{"ravel.test ESMTP", "ready"}));

    // Empty lines before a reply are skipped.
    EXPECT_EQ(client->SendCmd("BLANK", 250), 250);
    // The peer sent two bare line ends before "250 after blanks". Neither may count as a reply nor
    // appear in its text.
    EXPECT_EQ(Lines(client->LastCmdResult()->Text()), std::vector<std::string>{"after blanks"});
}

// Sends one command, which the peer answers with 550, through the overloads of SendCmd, and checks
// which sets of allowed codes let it pass. The numeric overloads return a number, the text one a
// string.
TEST_F(NetTCPClientTest, RepliesOutsideTheAllowedOnesRaiseWithTheirCode) {
    TOwned<TNetTCPClient> client = Connected();
    // Raises tells whether 550 lies outside what the call allows. A code of -1 or an empty text
    // allows whatever comes, so those calls return the 550 instead of raising.
    struct Case {
        const char* Name;
        std::function<void()> Call;
        bool Raises;
    } cases[] = {
        {"single code", [&] { client->SendCmd("MAIL FROM:<a@b>", 250); }, true},
        {"list without it",
         [&] {
             client->SendCmd("MAIL FROM:<a@b>", {250, 251});
         },
         true},
        {"text code", [&] { client->SendCmd("MAIL FROM:<a@b>", "250"); }, true},
        {"any code", [&] { EXPECT_EQ(client->SendCmd("MAIL FROM:<a@b>", -1), 550); }, false},
        {"list with it",
         [&] {
             EXPECT_EQ(client->SendCmd("MAIL FROM:<a@b>", {250, 550}), 550);
         },
         false},
        {"text any", [&] { EXPECT_EQ(client->SendCmd("MAIL FROM:<a@b>", ""), "550"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Raises) {
            try {
                c.Call();
                ADD_FAILURE() << "no error";
            } catch (const ENetReplyRFCError& e) {
                // The code travels as a number, and the message is the reply's text without it.
                EXPECT_EQ(e.ErrorCode, 550);
                EXPECT_EQ(e.Message(), "mailbox unavailable");
            }
        } else {
            c.Call();
        }
        // The reply is stored before it is judged, so it can be examined whether or not the call
        // raised.
        EXPECT_EQ(client->LastCmdResult()->NumericCode(), 550);
        // The exchange stays in step after a refused reply.
        EXPECT_EQ(client->SendCmd("ECHO in step", 250), 250);
    }
    // Accepts the 550 quietly, so that the next line can raise for the stored reply with an
    // exception class picked by the caller.
    client->SendCmd("MAIL FROM:<a@b>", -1);
    EXPECT_THROW(client->RaiseExceptionForLastCmdResult<ENetConnectException>(), ENetConnectException);
}

TEST_F(NetTCPClientTest, WriteHeaderAndRFCStringsReachThePeer) {
    TOwned<TNetTCPClient> client = Connected();
    // Sent with WriteLn and not SendCmd, because the peer answers only after the whole block has
    // arrived; waiting for a reply here would block.
    client->IOHandler()->WriteLn("HDR");
    TStringList header;
    // Only the first "=" separates name from value: "Subject=a=b" goes out as "Subject: a=b", its
    // second "=" untouched.
    header.Add("Subject=a=b");
    header.Add("X-Name=Value");
    // WriteHeader must also send the empty line that ends a header. The peer collects lines until
    // it sees one, so without it the GetResponse below would get no answer.
    client->WriteHeader(&header);
    EXPECT_EQ(client->GetResponse(250), 250);
    EXPECT_EQ(client->LastCmdResult()->Text().Strings(0), "Subject: a=b|X-Name: Value");

    client->IOHandler()->WriteLn("RFC");
    TStringList body;
    body.Add(".hidden");
    body.Add("plain");
    // Ends the block with a line holding a single dot, which is what the peer waits for. To keep
    // text from being mistaken for that end, a leading dot is doubled: ".hidden" arrives as
    // "..hidden". The peer does not undo the doubling, so it shows in the answer.
    client->WriteRFCStrings(&body);
    EXPECT_EQ(client->GetResponse(250), 250);
    EXPECT_EQ(client->LastCmdResult()->Text().Strings(0), "..hidden|plain");
}

TEST_F(NetTCPClientTest, AReplyThatNeverEndsStopsAtTheTransportsCap) {
    TOwned<TNetTCPClient> client = Connected();
    // The peer keeps sending continuation lines and never a final one, so this limit is what ends
    // the read. It is lowered to 64 KiB to get there quickly.
    client->IOHandler()->MaxDataSize = 64 * 1024;
    EXPECT_THROW(client->SendCmd("ENDLESS", 250), ENetIOHandlerMaxDataSizeExceeded);
    // The connection does not survive this: the rest of the endless reply would otherwise be read
    // as answers to later commands.
    EXPECT_FALSE(client->Connected());
}

TEST_F(NetTCPClientTest, ReadTimeoutOfTheClientReachesTheTransport) {
    TOwned<TNetTCPClient> client(New<TNetTCPClient>());
    // Set while there is no transport yet, so the client has to keep the value and hand it to the
    // one Connect makes.
    client->SetReadTimeout(200);
    client->Connect("127.0.0.1", FPort);
    EXPECT_EQ(client->IOHandler()->ReadTimeout, 200);
    client->GetResponse(220);
    try {
        // The peer notes SLEEP on its output but sends nothing back, so the read runs into the 200
        // ms limit.
        client->SendCmd("SLEEP", 250);
        FAIL() << "no time-out";
    } catch (const ENetReadTimeout& e) {
        EXPECT_EQ(e.Message(), "Read timed out.");
    }
    // Now the transport exists, and the change must reach it at once, without a reconnect.
    client->SetReadTimeout(-1);
    EXPECT_EQ(client->IOHandler()->ReadTimeout, -1);
    EXPECT_EQ(client->ReadTimeout(), -1);
}

// Settings made on the client before a socket exists must arrive on the socket, and the events
// must come in a fixed order. Runs over an IPv4 address, a name and an IPv6 address.
TEST_F(NetTCPClientTest, ConnectSettingsAndEventsReachTheSocket) {
    // The fixture's server listens on IPv4 only, so the IPv6 case needs a second one.
    TPythonPeer six(CommandServer, {"6"});
    const uint16_t sixPort = static_cast<uint16_t>(six.ReadPort());

    struct Case {
        const char* Host;
        uint16_t Port;
        TNetIPVersion Version;
        bool Resolves;
    } cases[] = {{"127.0.0.1", FPort, Net_IPv4, false},
                 {"localhost", FPort, Net_IPv4, true},
                 {"::1", sixPort, Net_IPv6, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Host);
        TOwned<TNetTCPClient> client(New<TNetTCPClient>());
        std::vector<std::string> log;
        client->OnBeforeBind = [&](TObject*) { log.push_back("before bind"); };
        client->OnSocketAllocated = [&](TObject*) { log.push_back("allocated"); };
        client->OnAfterBind = [&](TObject*) { log.push_back("after bind"); };
        client->OnConnected = [&](TObject* s) { log.push_back(s == client.get() ? "connected" : "?"); };
        // Other statuses are left out of the log, so it can be compared as a whole. Resolving is
        // noted by a fixed word, the other two by the text the event delivers.
        client->OnStatus = [&](TObject*, TNetStatus st, const std::string& text) {
            if (st == hsResolving) log.push_back("resolving");
            if (st == hsConnecting || st == hsConnected) log.push_back(text);
        };
        client->SetIPVersion(c.Version);
        client->SetUseNagle(false);
        client->SetReuseSocket(rsFalse);
        // A port of its own for each case: the previous one may linger in TIME_WAIT.
        uint16_t freePort = 0;
        if (c.Version == Net_IPv4) {
            // Reports a port number to use. The peer object ends with this block, before the
            // client binds to that port.
            TPythonPeer freePeer(FreePortScript);
            freePort = static_cast<uint16_t>(freePeer.ReadPort());
            client->SetBoundIP("127.0.0.1");
            // Equal lower and upper bounds leave a single port to choose, so the peer can confirm
            // it later.
            client->SetBoundPortMin(freePort);
            client->SetBoundPortMax(freePort);
        }
        client->SetConnectTimeout(5000);
        client->Connect(c.Host, c.Port);
        const std::string address = c.Version == Net_IPv6 ? "::1" : "127.0.0.1";
        std::vector<std::string> expected = {"before bind", "allocated", "after bind"};
        // Expected just for "localhost"; a numeric address needs no lookup and must not report
        // one.
        if (c.Resolves) expected.push_back("resolving");
        expected.push_back("Connecting to " + address + ".");
        expected.push_back("Connected.");
        expected.push_back("connected");
        EXPECT_EQ(log, expected);
        EXPECT_EQ(client->IOHandler()->ConnectTimeout, 5000);
        ASSERT_NE(client->Socket(), nullptr);
        EXPECT_FALSE(client->Socket()->Binding()->UseNagle());
        EXPECT_FALSE(client->UseNagle());
        EXPECT_EQ(client->Socket()->ReuseSocket(), rsFalse);
        EXPECT_EQ(client->ReuseSocket(), rsFalse);
        EXPECT_EQ(client->Socket()->IPVersion, c.Version);
        client->GetResponse(220);
        if (c.Version == Net_IPv4) {
            // The peer answers with the client's port as seen from its side, which proves that the
            // bound port was really used and not merely stored.
            client->SendCmd("PORT", 250);
            EXPECT_EQ(client->LastCmdResult()->Text().Strings(0), std::to_string(freePort));
        }
    }
}

// The Destination names another host and port. Arguments given to Connect must replace both,
// otherwise the transport would head for the wrong peer.
TEST_F(NetTCPClientTest, DestinationIsUsedButHostAndPortWin) {
    TOwned<TNetTCPClient> client(New<TNetTCPClient>());
    client->Destination = "192.0.2.1:1";
    client->Connect("127.0.0.1", FPort);
    EXPECT_EQ(client->IOHandler()->Host(), "127.0.0.1");
    EXPECT_EQ(client->IOHandler()->Port(), FPort);
    EXPECT_EQ(client->GetResponse(220), 220);
}

// Connects that are refused or time out, with a transport the client makes and with one the caller
// supplies. Either way the client must end up closed and able to connect again.
TEST_F(NetTCPClientTest, FailedConnectsLeaveTheClientClosed) {
    TPythonPeer freePeer(FreePortScript);
    const uint16_t freePort = static_cast<uint16_t>(freePeer.ReadPort());
    TPythonPeer full(FullQueueScript);
    const uint16_t fullPort = static_cast<uint16_t>(full.ReadPort());
    // Refusal is tried both with and without a timeout, and must give the same message each way.
    // The full-queue port is used with 300 ms, which makes 300 the mark of the timeout cases.
    struct Case {
        uint16_t Port;
        int Timeout;
        bool OwnHandler;
        const char* Message;
    } cases[] = {{freePort, 0, false, "Socket Error # 10061\r\nConnection refused."},
                 {freePort, 2000, false, "Socket Error # 10061\r\nConnection refused."},
                 {fullPort, 300, false, "Connect timed out."},
                 {freePort, 0, true, "Socket Error # 10061\r\nConnection refused."},
                 {fullPort, 300, true, "Connect timed out."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Message) + (c.OwnHandler ? " (own transport)" : ""));
        TOwned<TNetTCPClient> client(New<TNetTCPClient>());
        TOwned<TNetIOHandlerStack> own;
        if (c.OwnHandler) {
            own.reset(New<TNetIOHandlerStack>());
            // A transport supplied this way stays the caller's: the client may close it but not
            // free it.
            client->SetIOHandler(own.get());
        }
        int disconnected = 0;
        client->OnDisconnected = [&](TObject*) { ++disconnected; };
        client->SetConnectTimeout(c.Timeout);
        try {
            client->Connect("127.0.0.1", c.Port);
            FAIL() << "connected";
        } catch (const ENetException& e) {
            EXPECT_EQ(e.Message(), c.Message);
            // Checks the class in both directions: the 300 ms cases must raise ENetConnectTimeout,
            // and a refusal must not, even when a timeout was set.
            EXPECT_EQ(dynamic_cast<const ENetConnectTimeout*>(&e) != nullptr, c.Timeout == 300);
        }
        EXPECT_FALSE(client->Connected());
        if (c.OwnHandler) {
            // The caller's transport stays assigned, closed.
            EXPECT_EQ(client->IOHandler(), own.get());
            EXPECT_FALSE(own->Opened());
            EXPECT_FALSE(own->BindingAllocated());
        } else {
            // A transport the client made itself is dropped after the failure.
            EXPECT_EQ(client->IOHandler(), nullptr);
        }
        client->Disconnect();
        // Neither the failed Connect nor this Disconnect may report a disconnection, as there had
        // been no connection.
        EXPECT_EQ(disconnected, 0);
        // The next Connect works, on a fresh transport of its own when it had made one.
        client->SetConnectTimeout(0);
        client->Connect("127.0.0.1", FPort);
        EXPECT_EQ(client->GetResponse(220), 220);
        // The supplied transport is declared after the client and so destroyed before it; letting
        // go here means the client no longer refers to it.
        if (c.OwnHandler) client->SetIOHandler(nullptr);
    }
}

// Covers refusals made before anything is changed: a missing host, a missing port, a second
// Connect, and replacing a transport in use.
TEST_F(NetTCPClientTest, ConnectRefusesWhatItCannotDo) {
    TOwned<TNetTCPClient> client(New<TNetTCPClient>());
    struct Case {
        // One thing is missing in each case, so the port tells them apart in the handlers below:
        // 25 belongs to the missing host, 0 to the missing port.
        const char* Host;
        uint16_t Port;
        const char* Message;
    } cases[] = {{"", 25, "A Host is required"}, {"127.0.0.1", 0, "A Port is required"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        client->SetHost(c.Host);
        client->SetPort(c.Port);
        try {
            client->Connect();
            FAIL() << "connected";
        } catch (const ENetHostRequired& e) {
            EXPECT_EQ(e.Message(), c.Message);
            EXPECT_EQ(c.Port, 25);
        } catch (const ENetPortRequired& e) {
            EXPECT_EQ(e.Message(), c.Message);
            EXPECT_EQ(c.Port, 0);
        }
        // Refused before any socket was made.
        EXPECT_EQ(client->IOHandler(), nullptr);
    }
    client->Connect("127.0.0.1", FPort);
    // Kept to show that the refused second Connect leaves the very same transport in place.
    TNetIOHandler* handler = client->IOHandler();
    try {
        client->Connect();
        FAIL() << "connected twice";
    } catch (const ENetAlreadyConnected& e) {
        EXPECT_EQ(e.Message(), "Already connected.");
    }
    // The connection is untouched.
    EXPECT_EQ(client->IOHandler(), handler);
    // The greeting is still unread at this point, so receiving it proves that the first connection
    // goes on working.
    EXPECT_EQ(client->GetResponse(220), 220);
    try {
        client->CreateIOHandler();
        FAIL() << "replaced a connected transport";
    } catch (const ENetException& e) {
        EXPECT_EQ(e.Message(), "Cannot change a connected IOHandler.");
    }
}

// A bare connection without a transport must raise a clear error from its commands rather than
// fail on the missing object.
TEST(NetTCPClientConnectionTest, CommandsWithoutATransportRaiseNotConnected) {
    TOwned<TNetTCPConnection> conn(New<TNetTCPConnection>());
    EXPECT_FALSE(conn->Connected());
    TStringList lines;
    // The list passed to the two writing calls is empty, so they must check for a transport even
    // when there are no lines to send.
    const std::vector<std::function<void()>> calls = {
        [&] { conn->SendCmd("NOOP", 250); }, [&] { conn->GetResponse(-1); },
        [&] { conn->GetResponse("250"); }, [&] { conn->WriteHeader(&lines); },
        [&] { conn->WriteRFCStrings(&lines); }};
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const ENetNotConnected& e) {
            EXPECT_EQ(e.Message(), "Not Connected");
        }
    }
    try {
        conn->CheckForGracefulDisconnect();
        FAIL() << "no error";
    } catch (const ENetException& e) {
        EXPECT_EQ(e.Message(), "Not Connected");
    }
    // With false the same check stays silent instead of raising, and Disconnect without a
    // transport does nothing harmful either.
    conn->CheckForGracefulDisconnect(false);
    conn->Disconnect();
    // The reply objects are of the RFC class.
    EXPECT_NE(dynamic_cast<TNetReplyRFC*>(conn->LastCmdResult()), nullptr);
    // Both reply objects are there before a connection has been made.
    EXPECT_NE(dynamic_cast<TNetReplyRFC*>(conn->Greeting()), nullptr);
}

// The connection and its transport must agree on one intercept. It can be set on either side
// first; two different ones are refused and the old state is kept.
TEST(NetTCPClientConnectionTest, InterceptIsMirroredAndAConflictingOneRefused) {
    TOwned<TNetTCPConnection> conn(New<TNetTCPConnection>());
    TOwned<TNetConnectionIntercept> mine(New<TNetConnectionIntercept>());
    TOwned<TNetConnectionIntercept> other(New<TNetConnectionIntercept>());

    // No transport yet: the connection holds the intercept itself and passes it on when
    // SetIOHandler brings one.
    conn->SetInterceptValue(mine.get());
    EXPECT_EQ(conn->Intercept(), mine.get());
    TOwned<TNetIOHandlerStack> handler(New<TNetIOHandlerStack>());
    conn->SetIOHandler(handler.get());
    EXPECT_EQ(handler->Intercept(), mine.get());
    EXPECT_EQ(conn->Intercept(), mine.get());

    // A transport that brings another intercept is refused, and so is another intercept for this one.
    TOwned<TNetIOHandlerStack> foreign(New<TNetIOHandlerStack>());
    foreign->SetIntercept(other.get());
    try {
        conn->SetIOHandler(foreign.get());
        FAIL() << "accepted";
    } catch (const ENetException& e) {
        EXPECT_EQ(e.Message(), "The IOHandler already has a different Intercept assigned");
    }
    // The refusal came before the exchange, so the earlier transport is still assigned.
    EXPECT_EQ(conn->IOHandler(), handler.get());
    try {
        conn->SetInterceptValue(other.get());
        FAIL() << "accepted";
    } catch (const ENetException& e) {
        EXPECT_EQ(e.Message(), "The IOHandler already has a different Intercept assigned");
    }
    EXPECT_EQ(handler->Intercept(), mine.get());

    // Freeing the intercept clears it everywhere; the transport's own intercept is then what shows.
    mine.reset();
    EXPECT_EQ(handler->Intercept(), nullptr);
    EXPECT_EQ(conn->Intercept(), nullptr);
    conn->SetIOHandler(nullptr);
    conn->SetIOHandler(foreign.get());
    // With no intercept of its own left, the connection takes over the one the transport brings,
    // which it refused while it had another.
    EXPECT_EQ(conn->Intercept(), other.get());
    // The transports are destroyed before the connection, being declared later, so it lets go of
    // this one first.
    conn->SetIOHandler(nullptr);
}

// ManagedIOHandler decides who frees a transport: the connection frees one it created, and merely
// lets go of one it was given.
TEST(NetTCPClientConnectionTest, TransportOwnershipAndFreeNotification) {
    TOwned<TNetTCPConnection> conn(New<TNetTCPConnection>());
    TWatcher watcher;

    // A managed transport is freed when it is replaced.
    conn->CreateIOHandler();
    TNetIOHandler* made = conn->IOHandler();
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(conn->ManagedIOHandler);
    // The transport forwards its work events to this target, which is how they reach the
    // connection's own handlers.
    EXPECT_EQ(made->WorkTarget(), conn.get());
    // Subscribes the watcher, whose list then shows whether and when the transport was freed.
    made->FreeNotification(&watcher);
    TOwned<TNetIOHandlerStack> given(New<TNetIOHandlerStack>());
    conn->SetIOHandler(given.get());
    // Compares the address only; the object behind it no longer exists.
    EXPECT_EQ(watcher.Freed, std::vector<TComponent*>{made});
    EXPECT_FALSE(conn->ManagedIOHandler);
    EXPECT_EQ(conn->Socket(), given.get());
    EXPECT_EQ(given->WorkTarget(), conn.get());

    // A given one is not freed, and stops forwarding its work when it is let go.
    conn->SetIOHandler(nullptr);
    EXPECT_EQ(given->WorkTarget(), nullptr);
    EXPECT_EQ(conn->Socket(), nullptr);

    // A given one freed elsewhere is dropped.
    conn->SetIOHandler(given.get());
    // The connection must learn of this and clear both IOHandler and Socket, or it would keep
    // pointers to a freed object.
    given.reset();
    EXPECT_EQ(conn->IOHandler(), nullptr);
    EXPECT_EQ(conn->Socket(), nullptr);

    // A transport of a registered base type.
    conn->CreateIOHandler(IOHandlerClassOf<TNetIOHandlerSocket>());
    // The base class was asked for, and the registered class derived from it was made.
    EXPECT_NE(dynamic_cast<TNetIOHandlerStack*>(conn->IOHandler()), nullptr);
    EXPECT_TRUE(conn->ManagedIOHandler);
    TNetIOHandler* second = conn->IOHandler();
    second->FreeNotification(&watcher);
    // Destroyed explicitly, while the watcher still exists to be told that the managed transport
    // went with it.
    conn.reset();
    EXPECT_EQ(watcher.Freed.back(), second);
}

// Records the events of a whole connection in one log. First the client ends it, then the peer
// does, and each time later calls to Disconnect must add nothing.
TEST_F(NetTCPClientTest, DisconnectRunsInItsOrderAndOnlyOnce) {
    TOwned<TGoodbyeClient> client(New<TGoodbyeClient>());
    TOwned<TNetConnectionIntercept> intercept(New<TNetConnectionIntercept>());
    std::vector<std::string> log;
    client->Log = &log;
    client->SetInterceptValue(intercept.get());
    intercept->OnConnect = [&](TObject*) { log.push_back("intercept connect"); };
    intercept->OnDisconnect = [&](TObject*) { log.push_back("intercept disconnect"); };
    client->OnConnected = [&](TObject*) { log.push_back("connected"); };
    client->OnDisconnected = [&](TObject* s) { log.push_back(s == client.get() ? "disconnected" : "?"); };
    // Logs the text of every status from this client, unlike the events, which are logged under
    // fixed names.
    client->OnStatus = [&](TObject* s, TNetStatus, const std::string& text) {
        if (s == client.get()) log.push_back(text);
    };
    client->Connect("127.0.0.1", FPort);
    client->GetResponse(220);
    client->Disconnect();
    // Printed by the server on receiving QUIT, so the goodbye really reached it and was not just
    // logged.
    EXPECT_EQ(FPeer->ReadLine(), "quit");
    client->Disconnect();
    client->Disconnect(false);
    // The goodbye comes before "Disconnecting." because it still needs a working connection to
    // send QUIT and read the 221.
    EXPECT_EQ(log, (std::vector<std::string>{"intercept connect", "Connected.", "connected", "goodbye",
                                             "Disconnecting.", "intercept disconnect", "disconnected",
                                             "Disconnected."}));

    // Once the peer has gone, the goodbye is skipped but the disconnection is still reported; the
    // transport's test for the goodbye already finds the close and closes (so its intercept hears first).
    log.clear();
    client->Connect();
    client->GetResponse(220);
    // Written directly, bypassing DisconnectNotifyPeer, so that the peer closes while the client
    // has not begun to disconnect and no "goodbye" is logged.
    client->IOHandler()->WriteLn("QUIT");
    EXPECT_EQ(FPeer->ReadLine(), "quit");
    EXPECT_EQ(client->IOHandler()->ReadLn(), "221 bye");
    // The peer's close has arrived (nothing else is left to read).
    ASSERT_TRUE(client->Socket()->Binding()->Readable(5000));
    client->Disconnect();
    client->Disconnect();
    EXPECT_EQ(
        log, (std::vector<std::string>{"intercept connect", "Connected.", "connected", "intercept disconnect",
                                       "Disconnecting.", "disconnected", "Disconnected."}));
}

// Several threads may call Disconnect on one client at the same time, and OnDisconnected must
// still fire exactly once.
TEST_F(NetTCPClientTest, ConcurrentDisconnectsReportOnce) {
    // Who races: two threads other than the owner, or the owner and one other thread.
    for (bool ownerRaces : {false, true}) {
        // A single run might miss the harmful interleavings, so each pairing is repeated on a
        // fresh connection.
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::string(ownerRaces ? "owner and other" : "two others") + ", round " +
                         std::to_string(round));
            TOwned<TNetTCPClient> client = Connected();
            std::atomic<int> disconnected{0};
            // Runs on whichever thread wins the race, hence the atomic counter.
            client->OnDisconnected = [&](TObject*) { disconnected.fetch_add(1); };
            std::atomic<int> ready{0};
            // Both threads count themselves in and spin until the count is 2, so their calls to
            // Disconnect start as close together as possible. Exactly two must take part: with
            // one, the loop would not end.
            auto race = [&] {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                client->Disconnect();
            };
            std::thread first(race);
            if (ownerRaces) {
                // The thread that made the connection takes the second place itself, so no other
                // thread is started.
                race();
            } else {
                std::thread second(race);
                second.join();
            }
            // The result is read only after both calls have finished; earlier, a report could
            // still be on its way.
            first.join();
            EXPECT_EQ(disconnected.load(), 1);
            // The owner sees the connection gone and closes what is left; nothing is reported again.
            EXPECT_FALSE(client->Connected());
            client->Disconnect();
            EXPECT_FALSE(client->IOHandler()->Opened());
            EXPECT_EQ(disconnected.load(), 1);
        }
    }
}

// One thread waits for a reply that does not come while another disconnects. The read must end
// with the graceful-close error, and the closing must be reported once.
TEST_F(NetTCPClientTest, DisconnectFromAnotherThreadEndsABlockedRead) {
    TOwned<TNetTCPClient> client(New<TNetTCPClient>());
    std::atomic<int> disconnected{0};
    client->OnDisconnected = [&](TObject*) { disconnected.fetch_add(1); };
    // Two hand-overs from the reader: the first says that the connection is up, the second how the
    // blocked command ended.
    std::promise<void> connected;
    std::promise<std::string> outcome;
    // Connects in this thread, so it is the one that uses the transport; the test's main thread
    // just calls Disconnect.
    std::thread reader([&] {
        try {
            client->Connect("127.0.0.1", FPort);
            client->GetResponse(220);
            connected.set_value();
            // The peer does not answer SLEEP, so this stays in the read until the connection is
            // ended from outside.
            client->SendCmd("SLEEP", 250);
            outcome.set_value("answered");
        } catch (const ENetConnClosedGracefully&) {
            outcome.set_value("closed");
        } catch (const std::exception& e) {
            outcome.set_value(std::string("other: ") + e.what());
        }
    });
    connected.get_future().get();
    // Shows that the peer has received the command, so the reader has finished sending and has
    // nothing left but to wait for the reply.
    EXPECT_EQ(FPeer->ReadLine(), "sleeping");
    client->Disconnect();
    auto result = outcome.get_future();
    // The wait is bounded so that a read that does not end becomes a failure rather than a hang.
    // Stopping the peer then breaks the connection, which lets the join below return.
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the read did not end";
        FPeer->Stop();
    }
    reader.join();
    EXPECT_EQ(result.get(), "closed");
    EXPECT_EQ(disconnected.load(), 1);
    // The reading thread closed the transport itself.
    EXPECT_FALSE(client->IOHandler()->Opened());
    EXPECT_FALSE(client->Socket()->BindingAllocated());
    client->Disconnect();
    EXPECT_EQ(disconnected.load(), 1);
}

// Commands alternate between two connections on one thread. Replies, events and the disconnection
// of one must not touch the other.
TEST_F(NetTCPClientTest, TwoClientsUsedAlternatelyOnOneThread) {
    TOwned<TNetTCPClient> a = Connected();
    TOwned<TNetTCPClient> b = Connected();
    for (int i = 0; i < 50; ++i) {
        a->SendCmd("ECHO a" + std::to_string(i), 250);
        b->SendCmd("ECHO b" + std::to_string(i), 250);
        // Compared after both commands have run, so a reply object shared by the clients would
        // show b's text here.
        EXPECT_EQ(a->LastCmdResult()->Text().Strings(0), "a" + std::to_string(i));
        EXPECT_EQ(b->LastCmdResult()->Text().Strings(0), "b" + std::to_string(i));
    }
    int bDisconnected = 0;
    b->OnDisconnected = [&](TObject*) { ++bDisconnected; };
    a->Disconnect();
    EXPECT_EQ(bDisconnected, 0);
    EXPECT_TRUE(b->Connected());
    EXPECT_EQ(b->SendCmd("EHLO b", 250), 250);
    EXPECT_EQ(b->LastCmdResult()->Text().Count(), 3);
}

// Sends about 12 MB and gets it back reversed, checking the totals of the work events and that no
// byte is lost, repeated or moved.
TEST_F(NetTCPClientTest, MultiMegabyteExchangeWithWorkEvents) {
    TOwned<TNetTCPClient> client = Connected();
    // 12 MiB plus 321 is 12583233 bytes, an odd number, so the last block cannot fill a buffer of
    // even size.
    const int size = 12 * 1024 * 1024 + 321;
    TBytes data(size);
    // The product alone would repeat every 256 bytes; the shifted index changes the pattern every
    // 4096, so swapped blocks are noticed. Byte 0 is 0, while byte 4096 is 0 ^ 1 = 1. The largest
    // product, about 1.65 billion, still fits an int.
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>((i * 131) ^ (i >> 12));
    TBytesStream stream(data);

    int64_t begun = -1;
    int64_t last = 0;
    int ended = 0;
    // Counts writing only, and only with this client as sender; the events start in the transport
    // and are passed on by the client.
    client->OnWorkBegin = [&](TObject* s, TWorkMode m, int64_t max) {
        if (s == client.get() && m == wmWrite) begun = max;
    };
    client->OnWork = [&](TObject* s, TWorkMode m, int64_t count) {
        if (s == client.get() && m == wmWrite) last = count;
    };
    client->OnWorkEnd = [&](TObject* s, TWorkMode m) {
        if (s == client.get() && m == wmWrite) ++ended;
    };
    // Announces the exact length, because the peer reads that many bytes and has no other mark for
    // the end of the data.
    client->IOHandler()->WriteLn("DATA " + std::to_string(size));
    client->IOHandler()->Write(&stream, 0);
    // The size announced at the start and the last count both equal the stream's length, so the
    // whole stream went out as one piece of work.
    EXPECT_EQ(begun, size);
    EXPECT_EQ(last, size);
    EXPECT_EQ(ended, 1);

    EXPECT_EQ(client->GetResponse(250), 250);
    const std::string digest = client->LastCmdResult()->Text().Strings(0);
    // A SHA-256 digest is 32 bytes, so 64 hex digits. The content itself is checked below, on the
    // data sent back.
    EXPECT_EQ(digest.size(), 64u);
    TNetBytes back;
    // The reversed data follows the reply line directly. Bytes of it that were already buffered
    // while that line was read must be delivered here too.
    client->IOHandler()->ReadBytes(back, size, false);
    ASSERT_EQ(back.size(), static_cast<size_t>(size));
    bool same = true;
    // The first byte back must be the last one sent. Stops at the first difference and reports
    // once, instead of making millions of separate checks.
    for (int i = 0; i < size && same; ++i)
        same = back[i] == data[size - 1 - i];
    EXPECT_TRUE(same);
    // A byte left over or read too many would spoil this reply.
    EXPECT_EQ(client->SendCmd("ECHO after", 250), 250);
}

// The peer sends two lines and closes without being asked. That close is the normal end of the
// data here, not an error, and the line ends stay in the result.
TEST(NetTCPClientAllDataTest, ConnectAndGetAllReadsUntilThePeerCloses) {
    TPythonPeer peer(SendAndCloseServer);
    TOwned<TNetTCPClient> client(New<TNetTCPClient>());
    client->SetHost("127.0.0.1");
    client->SetPort(static_cast<uint16_t>(peer.ReadPort()));
    EXPECT_EQ(client->ConnectAndGetAll(), "hello\r\nworld\r\n");
    EXPECT_FALSE(client->Connected());
}

} // namespace
} // namespace jov::testing
