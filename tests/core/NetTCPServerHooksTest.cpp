// The TCP server's hooks around a connection: the server intercept's link for each connection, the
// greeting, the bind events and activation after loading. Real python clients on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "jovNetCustomTCPServer.h"
#include "jovNetIntercept.h"
#include "jovNetReplyRFC.h"

namespace jov {
namespace {

using testing::TPythonPeer;
using testing::WaitUntil;

// Handles one line per call. The first test sends two lines over connection 0, so it relies on the
// server calling OnExecute again while the connection lives.
void LineEcho(TNetContext* AContext) {
    TNetIOHandler* io = AContext->Connection()->IOHandler();
    io->WriteLn(io->ReadLn());
}

// Returns an inactive server, so a test can set its hooks before the start. Port 0 lets the system
// pick a free port for each binding.
TOwned<TNetCustomTCPServer> NewLoopbackServer(int ABindings = 1) {
    TOwned<TNetCustomTCPServer> server(New<TNetCustomTCPServer>(nullptr));
    for (int i = 0; i < ABindings; ++i) {
        TNetSocketHandle* binding = server->Bindings()->Add();
        binding->IP = "127.0.0.1";
        binding->Port = 0;
    }
    return server;
}

// Call it only after SetActive(true): before the bind the port is still 0, and the client script
// would be given that.
std::unique_ptr<TPythonPeer> ClientOf(TNetCustomTCPServer* AServer, int ABinding = 0) {
    const uint16_t port = AServer->Bindings()->Items(ABinding)->Port;
    return std::make_unique<TPythonPeer>(testing::kNetServerClientScript,
                                         std::vector<std::string>{"127.0.0.1", std::to_string(port)});
}

// Sends one command and blocks for one reply line, which keeps the test and the script in step.
std::string Ask(TPythonPeer& APeer, const std::string& ACommand) {
    APeer.WriteLine(ACommand);
    return APeer.ReadLine();
}

// What the links made by the server intercept saw; shared by all of them.
struct TLinkLog {
    // Atomic because the test thread reads these counts while the server may still be changing
    // them from threads of its own.
    std::atomic<int> Made{0};
    std::atomic<int> Connected{0};
    std::atomic<int> Disconnected{0};
    std::atomic<int> Freed{0};
};

class TCountedLink : public TNetConnectionIntercept {
public:
    // Counting here and in the destructor makes Made minus Freed the number of links alive. The
    // log must outlive every link.
    explicit TCountedLink(TLinkLog* ALog) : FLog(ALog) { ++FLog->Made; }
    ~TCountedLink() override { ++FLog->Freed; }

private:
    TLinkLog* FLog;
};

// Each connection gets a link of its own: incoming 'a' becomes 'b', outgoing text is upper-cased, so the
// echo shows that both directions passed the link.
class TCaseServerIntercept : public TNetServerIntercept {
public:
    explicit TCaseServerIntercept(TLinkLog* ALog) : TNetServerIntercept(nullptr), FLog(ALog) {}
    void Init() override {}
    // Hands out a new link and keeps no pointer to it; the first test expects it to be freed once
    // its connection has ended. The handlers capture the log pointer, not this, so they don't
    // touch the server intercept when they run later.
    TNetConnectionIntercept* Accept(TComponent* /*AConnection*/) override {
        TCountedLink* link = New<TCountedLink>(FLog);
        link->OnConnect = [log = FLog](TObject*) { ++log->Connected; };
        link->OnDisconnect = [log = FLog](TObject*) { ++log->Disconnected; };
        // Changes the buffer in place and keeps its length.
        link->OnReceive = [](TObject*, TNetBytes& ABuffer) {
            for (uint8_t& b : ABuffer)
                if (b == 'a') b = 'b';
        };
        // Only a to z are changed, so line ends pass untouched and the client can still split the
        // lines. For 'b' the sum is 98 - 97 + 65 = 66, which is 'B'.
        link->OnSend = [](TObject*, TNetBytes& ABuffer) {
            for (uint8_t& b : ABuffer)
                if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
        };
        return link;
    }

private:
    TLinkLog* FLog;
};

// The log is declared before the intercept and the server, so it is destroyed after both and their
// links can still count into it.
TEST(NetTCPServerThreadHooks, ServerInterceptGivesEachConnectionItsOwnLinkAndFreesIt) {
    TLinkLog log;
    TOwned<TCaseServerIntercept> intercept(New<TCaseServerIntercept>(&log));
    auto server = NewLoopbackServer();
    server->SetIntercept(intercept.get());
    server->OnExecute = LineEcho;
    std::atomic<int> disconnects{0};
    server->OnDisconnect = [&](TNetContext*) { ++disconnects; };
    server->SetActive(true);
    {
        auto peer = ClientOf(server.get());
        EXPECT_EQ(Ask(*peer, "open 2"), "opened 2");
        // "banana" arrives as "bbnbnb" and leaves as "BBNBNB". With the receive side skipped the
        // answer would be "BANANA", with the send side skipped "bbnbnb".
        EXPECT_EQ(Ask(*peer, "echo 0 banana"), "line BBNBNB");
        EXPECT_EQ(Ask(*peer, "echo 1 abc"), "line BBC");
        // A line near the line cap, in several segments: every chunk passes the link.
        const std::string big(16000, 'a');
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 16000
        // characters.
        EXPECT_TRUE(Ask(*peer, "echo 0 " + big) == "line " + std::string(16000, 'B'));
        EXPECT_EQ(log.Made.load(), 2);
        EXPECT_EQ(log.Connected.load(), 2);
        EXPECT_EQ(Ask(*peer, "close 0"), "closed");
        // The server notices the client's close in its own time, hence the wait. The check after
        // it needs no wait only if the link's OnDisconnect runs before the link is freed.
        ASSERT_TRUE(WaitUntil([&] { return log.Freed.load() == 1; }));
        EXPECT_EQ(log.Disconnected.load(), 1);
    }
    // The peer went with the block above, so the second connection is expected to end from the
    // client's side, before the stop.
    ASSERT_TRUE(WaitUntil([&] { return disconnects.load() == 2; }));
    server->SetActive(false);
    // Read without waiting: the stop must have finished with both links by the time SetActive
    // returns.
    EXPECT_EQ(log.Disconnected.load(), 2);
    EXPECT_EQ(log.Freed.load(), 2);
    // Freeing the server intercept while the server holds it clears the server's link.
    intercept.reset();
    EXPECT_EQ(server->Intercept(), nullptr);
}

TEST(NetTCPServerThreadHooks, GreetingIsTheReplysFormattedLines) {
    auto server = NewLoopbackServer();
    TOwned<TNetReplies> replies = MakeOwned<TNetReplies>(nullptr, NetReplyClassOf<TNetReplyRFC>());
    // The line break inside the text makes this a two-line reply. On the wire a hyphen after the
    // code marks a line with more to follow, and a space marks the last one.
    TNetReply* greeting = replies->Add(220, "first line\r\nready");
    // The pointer is used at each connect, so the replies must live until the server has stopped.
    server->OnConnect = [&](TNetContext* AContext) { server->WriteGreeting(AContext, greeting); };
    server->OnExecute = LineEcho;
    server->SetActive(true);
    auto peer = ClientOf(server.get());
    EXPECT_EQ(Ask(*peer, "open 1"), "opened 1");
    // LineEcho writes nothing until it has read a line, so what these two reads get can only come
    // from OnConnect.
    EXPECT_EQ(Ask(*peer, "read 0"), "line 220-first line");
    EXPECT_EQ(Ask(*peer, "read 0"), "line 220 ready");
    // Shows that the greeting left no extra line behind and that the echo takes over after it.
    EXPECT_EQ(Ask(*peer, "echo 0 after"), "line after");
    server->SetActive(false);
}

TEST(NetTCPServerThreadHooks, BindEventsRunOnTheActivatingThreadBeforeAndAfterBinding) {
    auto server = NewLoopbackServer(2);
    std::mutex lock;
    std::vector<std::string> events;
    const std::thread::id self = std::this_thread::get_id();
    bool sameThread = true;
    // Runs once for each binding, while OnAfterBind runs once for the whole server and gets the
    // server as its sender.
    server->OnBeforeBind = [&](TNetSocketHandle* AHandle) {
        std::lock_guard<std::mutex> g(lock);
        sameThread = sameThread && std::this_thread::get_id() == self;
        // Not yet bound: the port is still the one asked for.
        events.push_back("before " + std::to_string(AHandle->Port));
    };
    server->OnAfterBind = [&](TObject* ASender) {
        std::lock_guard<std::mutex> g(lock);
        sameThread = sameThread && std::this_thread::get_id() == self;
        // A port that is no longer 0 shows that the system has assigned one; both bindings must
        // have theirs before the event comes.
        const bool bound = server->Bindings()->Items(0)->Port != 0 && server->Bindings()->Items(1)->Port != 0;
        events.push_back(std::string("after ") + (ASender == server.get() ? "server" : "other") +
                         (bound ? " bound" : " unbound"));
    };
    server->OnExecute = LineEcho;
    server->SetActive(true);
    // Two bindings give two "before 0" entries and then a single "after". The list is read without
    // the lock because the binds are over once SetActive has returned.
    EXPECT_EQ(events, (std::vector<std::string>{"before 0", "before 0", "after server bound"}));
    EXPECT_TRUE(sameThread);
    // Each binding is reached through its own port, so a binding without a working listener would
    // fail its round.
    for (int i = 0; i < 2; ++i) {
        auto peer = ClientOf(server.get(), i);
        EXPECT_EQ(Ask(*peer, "open 1"), "opened 1");
        EXPECT_EQ(Ask(*peer, "echo 0 on" + std::to_string(i)), "line on" + std::to_string(i));
    }
    server->SetActive(false);
}

TEST(NetTCPServerThreadHooks, ActiveSetWhileLoadingStartsTheServerWhenLoadingEnds) {
    auto server = NewLoopbackServer();
    server->OnExecute = LineEcho;
    std::atomic<int> afterBind{0};
    server->OnAfterBind = [&](TObject*) { ++afterBind; };
    server->BeginLoading();
    server->SetActive(true);
    // Only stored: nothing is bound yet.
    EXPECT_EQ(afterBind.load(), 0);
    // The port asked for is still in place, a second sign that no socket was bound.
    EXPECT_EQ(server->Bindings()->Items(0)->Port, 0);
    server->EndLoading();
    // Exactly one bind: the stored value is applied once, when loading ends.
    EXPECT_EQ(afterBind.load(), 1);
    EXPECT_TRUE(server->Active());
    auto peer = ClientOf(server.get());
    EXPECT_EQ(Ask(*peer, "open 1"), "opened 1");
    EXPECT_EQ(Ask(*peer, "echo 0 loaded"), "line loaded");
    server->SetActive(false);
}

} // namespace
} // namespace jov
