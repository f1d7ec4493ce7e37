// The load-balancer link: the wire formats as a table (round trips and bytes fixed by hand), then two
// servers of the library behind a python3-websockets balancer on loopback: the records in order, relays by
// Guid and by channel across the servers, broadcasts that come back once, a client redirected by the
// balancer's binding answer, and bad input on the link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "NetTLSTestSupport.h"
#include "NetWSServerTestSupport.h"
#include "Streams.h"
#include "jovWebSocket_Client.h"
#include "jovWebSocket_LoadBalancer_Client.h"
#include "jovWebSocket_LoadBalancer_Message.h"
#include "jovWebSocket_Server.h"

using namespace jov;
using namespace jov::testing;

namespace {

std::string StreamText(TMemoryStream& S) {
    return std::string(static_cast<const char*>(S.Memory()), static_cast<size_t>(S.Size()));
}

void SetStream(TMemoryStream& S, const std::string& AText) {
    S.SetSize(0);
    if (!AText.empty()) S.WriteBuffer(AText.data(), static_cast<int64_t>(AText.size()));
    S.SetPosition(0);
}

std::string HexOf(const std::string& AText) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : AText) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

// ---- wire formats ----

TEST(WSLoadBalancerFormat, TextMessagesAsFixedBytesAndRoundTrips) {
    struct Case {
        const char* guid;
        const char* channel;
        const char* protocol;
        const char* include;
        const char* exclude;
        const char* text;
        const char* wire;
    };
    const Case cases[] = {
        {"", "", "", "", "", "", R"(064{"guid":"","channel":"","protocol":"","include":"","exclude":""})"},
        {"G1", "", "", "", "", "hi",
         R"(066{"guid":"G1","channel":"","protocol":"","include":"","exclude":""}hi)"},
        {"", "news", "chat", "A,B", "C", "x",
         R"(076{"guid":"","channel":"news","protocol":"chat","include":"A,B","exclude":"C"}x)"},
        // Quotes, backslashes, line breaks and non-ASCII inside the JSON part are escaped; the text is not.
        {"", "a\"b\\c\r\n", "", "", "", "{\"t\":1}\n",
         R"(075{"guid":"","channel":"a\"b\\c\r\n","protocol":"","include":"","exclude":""}{"t":1})"
         "\n"},
        {"", "caf\xC3\xA9", "", "", "", "",
         R"(073{"guid":"","channel":"caf\u00E9","protocol":"","include":"","exclude":""})"},
    };
    for (const Case& c : cases) {
        TjovWSLoadBalancerMessage m;
        m.Guid = c.guid;
        m.Channel = c.channel;
        m.Protocol = c.protocol;
        m.Include = c.include;
        m.Exclude = c.exclude;
        m.Text = c.text;
        EXPECT_EQ(m.Write(), c.wire);
        TjovWSLoadBalancerMessage back;
        back.Read(c.wire);
        EXPECT_EQ(back.Guid, c.guid);
        EXPECT_EQ(back.Channel, c.channel);
        EXPECT_EQ(back.Protocol, c.protocol);
        EXPECT_EQ(back.Include, c.include);
        EXPECT_EQ(back.Exclude, c.exclude);
        EXPECT_EQ(back.Text, c.text);
    }
    // A peer that counts characters of raw non-ASCII text: the prefix counts UTF-16 units.
    TjovWSLoadBalancerMessage peer;
    peer.Read("017{\"channel\":\"\xC3\xA9\xF0\x9F\x98\x80\"}rest");
    EXPECT_EQ(peer.Channel, "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(peer.Text, "rest");
}

TEST(WSLoadBalancerFormat, BadTextMessagesAndPartsTooLongAreRefused) {
    const char* bad[] = {
        "",                            // no prefix
        "05",                          // prefix cut
        "abc{}",                       // no number
        "010{}",                       // prefix longer than the message
        "005{\"guid\":\"x\"}text",     // prefix that cuts the object
        "020{\"guid\":\"x\"}textmore", // prefix that stretches into the text
        "007[1,2,3]",                  // no object
    };
    for (const char* wire : bad) {
        TjovWSLoadBalancerMessage m;
        m.Text = "left over";
        EXPECT_THROW(m.Read(wire), ETjovWSLoadBalancerError) << wire;
        EXPECT_EQ(m.Text, "") << wire;
    }
    TjovWSLoadBalancerMessage big;
    big.Include = std::string(940, 'g');
    try {
        big.Write();
        FAIL() << "a JSON part over 999 characters was written";
    } catch (const ETjovWSLoadBalancerError& E) {
        EXPECT_NE(E.Message().find("longer than 999"), std::string::npos) << E.Message();
    }
    big.Include = std::string(935, 'g');
    EXPECT_EQ(big.Write().substr(0, 3), "999");
}

TEST(WSLoadBalancerFormat, BinaryMessagesKeepTheirDataAndABroadcastItsReceivers) {
    TMemoryStream s;
    // Directed: exactly the 10-digit length, the Guid, the data.
    SetStream(s, std::string("da\0ta", 5));
    TjovWSLoadBalancerBinary w;
    w.Guid = "ABC";
    w.Write(s);
    EXPECT_EQ(StreamText(s), std::string("0000000003ABCda\0ta", 18));
    TjovWSLoadBalancerBinary r;
    r.Read(s);
    EXPECT_EQ(r.Guid, "ABC");
    EXPECT_EQ(StreamText(s), std::string("da\0ta", 5));
    EXPECT_EQ(s.Position(), 0);

    // Broadcast: the empty Guid, then the block with channel, protocol and lists.
    SetStream(s, "payload");
    TjovWSLoadBalancerBinary b;
    b.Channel = "news";
    b.Protocol = "p";
    b.Include = "I1";
    b.Exclude = "E1,E2";
    b.Write(s);
    EXPECT_EQ(
        StreamText(s),
        "0000000000jov@lb@binary@meta"
        R"(089{"channel":"news","protocol":"p","include":"I1","exclude":"E1,E2","size":0,"streaming":0})"
        "payload");
    TjovWSLoadBalancerBinary rb;
    rb.Read(s);
    EXPECT_EQ(rb.Guid, "");
    EXPECT_EQ(rb.Channel, "news");
    EXPECT_EQ(rb.Protocol, "p");
    EXPECT_EQ(rb.Include, "I1");
    EXPECT_EQ(rb.Exclude, "E1,E2");
    EXPECT_EQ(StreamText(s), "payload");

    // A peer's plain broadcast (empty Guid, no block): the zeros go, the data stays whole.
    SetStream(s, "0000000000raw");
    rb.Read(s);
    EXPECT_EQ(StreamText(s), "raw");
    EXPECT_EQ(rb.Channel, "");

    // Refused, and the stream left as it was.
    const std::string bad[] = {"",
                               "12345",
                               "abcdefghij",
                               "0000000099short",
                               "9999999999x",
                               "0000000000jov@lb@binary@meta999{}",
                               "0000000000jov@lb@binary@meta002[]"};
    for (const std::string& wire : bad) {
        SetStream(s, wire);
        EXPECT_THROW(rb.Read(s), ETjovWSLoadBalancerError) << wire;
        EXPECT_EQ(StreamText(s), wire);
    }
    // A Guid length over the setting is refused before anything is taken.
    SetStream(s, "0000000005ABCDEdata");
    rb.MaxGuidLength = 4;
    EXPECT_THROW(rb.Read(s), ETjovWSLoadBalancerError);
}

TEST(WSLoadBalancerFormat, RecordsAsFixedTextAndBack) {
    TjovWSLoadBalancerClientConnection c;
    c.Active = true;
    c.Guid = "G";
    c.IP = "127.0.0.1";
    c.Channel = "a\r\nb\r\n";
    c.Protocol = "chat";
    EXPECT_EQ(
        c.Write(),
        R"({"method":"jov@lb@client@connection","active":true,"guid":"G","ip":"127.0.0.1","channel":"a\r\nb\r\n","protocol":"chat"})");
    TjovWSLoadBalancerClientConnection c2;
    c2.Read(c.Write());
    EXPECT_TRUE(c2.Active);
    EXPECT_EQ(c2.Channel, "a\r\nb\r\n");
    TjovWSLoadBalancerClientConnection c3;
    c3.Assign(&c2);
    EXPECT_EQ(c3.Write(), c.Write());

    TjovWSLoadBalancerServerBinding b;
    b.Host = "h";
    b.Port = 443;
    b.SSL = true;
    EXPECT_EQ(b.Write(), R"({"method":"jov@lb@server@binding","host":"h","port":443,"ssl":true})");
    TjovWSLoadBalancerServerBinding b2;
    b2.Read(R"({"ssl":false,"port":8080,"host":"x.test","method":"whatever"})");
    EXPECT_EQ(b2.Host, "x.test");
    EXPECT_EQ(b2.Port, 8080);
    EXPECT_FALSE(b2.SSL);
    b2.Read("{}");
    EXPECT_EQ(b2.Port, 0);
    EXPECT_THROW(b2.Read("{\"host\":"), ETjovWSLoadBalancerError);

    TjovWSLoadBalancerServerData d;
    d.Guid = "S\"1";
    EXPECT_EQ(d.Write(), R"({"method":"jov@lb@server@data","guid":"S\"1"})");
    TjovWSLoadBalancerServerData d2;
    d2.Read(d.Write());
    EXPECT_EQ(d2.Guid, "S\"1");
}

TEST(WSLoadBalancerLink, ReconnectAttemptsBackOff) {
    TOwned<TjovWSLoadBalancerClient> link(New<TjovWSLoadBalancerClient>(nullptr));
    EXPECT_EQ(link->Options()->Parameters(), "/jov@load_balancer_client");
    EXPECT_EQ(link->NotifyEvents(), neNoSync);
    link->Host = "127.0.0.1";
    link->Port = FreeTCPPort();
    link->WatchDog()->Interval = 1;
    // Ticks that come in a burst make one attempt: the next is due only after the delay.
    for (int i = 0; i < 20; ++i)
        link->DoWatchDogAttempt();
    EXPECT_EQ(link->ReconnectAttempts(), 1);
}

// ---- two servers behind a balancer ----

namespace {

std::string BalancerScript() {
    std::ifstream in(std::string(JOV_FIXTURES_DIR) + "/lb_balancer.py");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The balancer's lines, read on a thread of their own so the test can wait for any of them.
class TBalancer {
public:
    TBalancer(const std::string& ASecret, uint16_t ABindPort,
              const std::vector<std::string>& ACertAndKey = {})
        : FPeer(BalancerScript(), Args(ASecret, ABindPort, ACertAndKey)) {
        const std::string first = FPeer.ReadLine();
        Port = static_cast<uint16_t>(std::stoi(first.substr(5)));
        FReader = std::thread([this] {
            try {
                for (;;) {
                    std::string line = FPeer.ReadLine(600000);
                    std::lock_guard<std::mutex> g(FLock);
                    FLines.push_back(line);
                }
            } catch (...) {
            }
        });
    }
    ~TBalancer() {
        // The reader thread owns the peer's output: the peer is told to end, the reader sees the end of
        // its output, and only then is the peer reaped.
        FPeer.WriteLine("quit");
        if (FReader.joinable()) FReader.join();
        FPeer.Stop();
    }
    void Command(const std::string& ALine) { FPeer.WriteLine(ALine); }
    // Waits until APred holds for the lines so far.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& APred, int AMs = 15000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> g(FLock);
                if (APred(FLines)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool WaitCount(const std::string& APrefix, int ACount, int AMs = 15000) {
        return WaitFor([&](const std::vector<std::string>& L) { return Count(L, APrefix) >= ACount; }, AMs);
    }
    static int Count(const std::vector<std::string>& L, const std::string& APrefix) {
        int n = 0;
        for (auto& l : L)
            n += l.rfind(APrefix, 0) == 0;
        return n;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(FLock);
        return FLines;
    }
    std::string All() {
        std::string s;
        for (auto& l : Lines())
            s += l.substr(0, 200) + "\n";
        return s;
    }
    uint16_t Port = 0;

private:
    static std::vector<std::string> Args(const std::string& ASecret, uint16_t ABindPort,
                                         const std::vector<std::string>& ACertAndKey) {
        std::vector<std::string> args = {ASecret, "127.0.0.1", std::to_string(ABindPort), "0", "-"};
        args.insert(args.end(), ACertAndKey.begin(), ACertAndKey.end());
        return args;
    }
    TPythonPeer FPeer;
    std::thread FReader;
    std::mutex FLock;
    std::vector<std::string> FLines;
};

struct TLBServer : TEventLog {
    TOwned<TjovWebSocketHTTPServer> Server{New<TjovWebSocketHTTPServer>(nullptr)};
    uint16_t Port = 0;
    std::atomic<int> LinkUps{0}, LinkDowns{0};

    TLBServer(const std::string& AGuid, uint16_t ABalancerPort, const std::string& ASecret,
              uint16_t APort = 0) {
        if (APort == 0) {
            Port = BindToFreeLoopbackPort(Server.get());
        } else {
            TNetSocketHandle* b = Server->Bindings()->Add();
            b->IP = "127.0.0.1";
            b->Port = APort;
            Server->SetPort(APort);
            Server->SetNotifyEvents(neNoSync);
            Port = APort;
        }
        TjovWSLoadBalancerServer_Options* lb = Server->LoadBalancer();
        lb->Enabled = true;
        lb->Host = "127.0.0.1";
        lb->Port = ABalancerPort;
        lb->Guid = AGuid;
        lb->Secret = ASecret;
        lb->AutoRestart = 1;
        Server->OnConnect = [this](TjovWSConnection*) { Add("connect"); };
        Server->OnLoadBalancerConnect = [this](TjovWSConnection*) {
            Add("lb-connect");
            ++LinkUps;
        };
        Server->OnLoadBalancerDisconnect = [this](TjovWSConnection*, int32_t) {
            Add("lb-disconnect");
            ++LinkDowns;
        };
        Server->OnLoadBalancerError = [this](TObject*, const std::string& E) { Add("lb-error:" + E); };
    }
    ~TLBServer() { Server->SetActive(false); }
};

// A client of one of the servers, its messages and binaries recorded in order.
struct TLBClient : TEventLog {
    TOwned<TjovWSClient> Client{New<TjovWSClient>(nullptr)};
    std::string Guid; // its connection's Guid on the server

    explicit TLBClient() {
        Client->SetNotifyEvents(neNoSync);
        Client->OnMessage = [this](TjovWSConnection*, const std::string& T) { Add("text:" + T); };
        Client->OnBinary = [this](TjovWSConnection*, TMemoryStream* S) { Add("bin:" + StreamText(*S)); };
        Client->OnConnect = [this](TjovWSConnection*) { Add("connect"); };
    }
    bool ConnectTo(TLBServer& AServer) {
        auto before = AServer.Server->ConnectionList();
        Client->SetURL("ws://127.0.0.1:" + std::to_string(AServer.Port) + "/");
        if (!Client->Connect(10000)) return false;
        // Its server connection: the enabled one that was not there before.
        for (int i = 0; i < 2000 && Guid.empty(); ++i) {
            for (auto& c : AServer.Server->ConnectionList()) {
                bool old = false;
                for (auto& b : before)
                    old = old || b == c;
                if (!old && c->Enabled.load()) Guid = c->Guid();
            }
            if (Guid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return !Guid.empty();
    }
    bool WaitFor(const std::string& AEvent, int AMs = 10000) {
        for (int i = 0; i < AMs; ++i) {
            if (Has(AEvent)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    ~TLBClient() { Client->SetActive(false); }
};

std::shared_ptr<TjovWSConnectionServer> ServerConnection(TLBServer& AServer, const std::string& AGuid) {
    return AServer.Server->GetConnectionByGuid(AGuid);
}

// The balancer's "msg" lines of one link, texts only.
std::vector<std::string> MessagesOf(const std::vector<std::string>& ALines, const std::string& ALink) {
    std::vector<std::string> out;
    const std::string prefix = "msg " + ALink + " ";
    for (auto& l : ALines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
}

// The link number the balancer gave to the server whose data record names AGuid (the latest one).
std::string LinkOf(const std::vector<std::string>& ALines, const std::string& AGuid) {
    std::string link;
    const std::string tail = R"({"method":"jov@lb@server@data","guid":")" + AGuid + "\"}";
    for (auto& l : ALines) {
        if (l.rfind("msg ", 0) != 0) continue;
        const size_t blank = l.find(' ', 4);
        if (l.substr(blank + 1) == tail) link = l.substr(4, blank - 4);
    }
    return link;
}

} // namespace

TEST(WSLoadBalancerE2E, RecordsRelaysAndBroadcastsAcrossTwoServers) {
    const uint16_t portB = FreeTCPPort();
    TBalancer balancer("s3cret", portB);
    TLBServer a("srvA", balancer.Port, "s3cret");
    TLBServer b("srvB", balancer.Port, "s3cret", portB);
    a.Server->LoadBalancer()->AutoRegisterBindings = true;
    a.Server->LoadBalancer()->Bindings()->Add("ws://a.example:81");
    a.Server->LoadBalancer()->Bindings()->Add("ws://no-port");
    a.Server->LoadBalancer()->Bindings()->Add("wss://b.example:444");
    a.Server->SetActive(true);
    b.Server->SetActive(true);
    ASSERT_TRUE(balancer.WaitFor([](const std::vector<std::string>& L) {
        return TBalancer::Count(L, "msg ") >= 2 && LinkOf(L, "srvA") != "" && LinkOf(L, "srvB") != "" &&
               TBalancer::Count(L, "msg 1 jov@lb@server@ready") +
                       TBalancer::Count(L, "msg 2 jov@lb@server@ready") ==
                   2;
    })) << balancer.All();

    TLBClient a1, a2, b1;
    ASSERT_TRUE(a1.ConnectTo(a)) << a.All();
    ASSERT_TRUE(a2.ConnectTo(a)) << a.All();
    ASSERT_TRUE(b1.ConnectTo(b)) << b.All();
    // Every connection is announced to the balancer.
    ASSERT_TRUE(balancer.WaitFor([&](const std::vector<std::string>& L) {
        int n = 0;
        for (auto& l : L)
            n += l.find("\"active\":true,\"guid\":\"" + a1.Guid) != std::string::npos ||
                 l.find("\"active\":true,\"guid\":\"" + a2.Guid) != std::string::npos ||
                 l.find("\"active\":true,\"guid\":\"" + b1.Guid) != std::string::npos;
        return n == 3;
    })) << balancer.All();

    // The link goes down and comes back: the records follow in their order, with the connections.
    const std::string oldLink = LinkOf(balancer.Lines(), "srvA");
    balancer.Command("drop srvA");
    ASSERT_TRUE(balancer.WaitFor([&](const std::vector<std::string>& L) {
        const std::string link = LinkOf(L, "srvA");
        return link != oldLink && !link.empty() && !MessagesOf(L, link).empty() &&
               MessagesOf(L, link).back() == "jov@lb@server@ready";
    })) << balancer.All();
    {
        const std::vector<std::string> records =
            MessagesOf(balancer.Lines(), LinkOf(balancer.Lines(), "srvA"));
        ASSERT_EQ(records.size(), 7u) << balancer.All();
        EXPECT_EQ(records[0], R"({"method":"jov@lb@server@data","guid":"srvA"})");
        EXPECT_EQ(records[1], R"({"method":"jov@lb@server@binding","host":"127.0.0.1","port":)" +
                                  std::to_string(a.Port) + R"(,"ssl":false})");
        EXPECT_EQ(records[2],
                  R"({"method":"jov@lb@server@binding","host":"a.example","port":81,"ssl":false})");
        EXPECT_EQ(records[3],
                  R"({"method":"jov@lb@server@binding","host":"b.example","port":444,"ssl":true})");
        EXPECT_NE(records[4].find(R"({"method":"jov@lb@client@connection","active":true,"guid":")"),
                  std::string::npos);
        EXPECT_NE(records[5].find(R"("ip":"127.0.0.1")"), std::string::npos);
        EXPECT_EQ(records[6], "jov@lb@server@ready");
    }
    EXPECT_EQ(a.LinkDowns.load(), 1);
    EXPECT_EQ(a.LinkUps.load(), 2);

    // Channel subscriptions on the server side.
    ServerConnection(a, a1.Guid)->DoSubscribe("news");
    ServerConnection(b, b1.Guid)->DoSubscribe("news");

    // Directed writes to a connection of the other server, text and binary.
    EXPECT_TRUE(a.Server->WriteData(b1.Guid, std::string("to-b1")));
    TMemoryStream data;
    SetStream(data, std::string("bin\0b1", 6));
    EXPECT_TRUE(a.Server->WriteData(b1.Guid, &data));
    EXPECT_TRUE(b.Server->WriteData(a2.Guid, std::string("to-a2")));
    // Broadcasts: everyone, a channel, an include list; binary by channel.
    a.Server->Broadcast(std::string("all"));
    a.Server->Broadcast(std::string("news-only"), "news");
    b.Server->Broadcast(std::string("only-b1"), "", "", "", b1.Guid);
    b.Server->Broadcast(std::string("not-a1"), "", "", a1.Guid);
    SetStream(data, "bin-news");
    a.Server->Broadcast(&data, "news");
    // Each server's messages keep their order on their way through the balancer, not with the other's:
    // one end mark from each.
    a.Server->Broadcast(std::string("end-a"));
    b.Server->Broadcast(std::string("end-b"));

    for (TLBClient* c : {&a1, &a2, &b1}) {
        ASSERT_TRUE(c->WaitFor("text:end-a")) << c->All();
        ASSERT_TRUE(c->WaitFor("text:end-b")) << c->All();
    }
    EXPECT_EQ(b1.CountOf("text:to-b1"), 1) << b1.All();
    EXPECT_EQ(b1.CountOf(std::string("bin:bin\0b1", 10)), 1) << b1.All();
    EXPECT_EQ(a2.CountOf("text:to-a2"), 1) << a2.All();
    for (TLBClient* c : {&a1, &a2, &b1})
        EXPECT_EQ(c->CountOf("text:all"), 1) << c->All();
    EXPECT_EQ(a1.CountOf("text:news-only"), 1);
    EXPECT_EQ(b1.CountOf("text:news-only"), 1);
    EXPECT_EQ(a2.CountOf("text:news-only"), 0);
    EXPECT_EQ(b1.CountOf("text:only-b1"), 1);
    EXPECT_EQ(a1.CountOf("text:only-b1") + a2.CountOf("text:only-b1"), 0);
    EXPECT_EQ(a1.CountOf("text:not-a1"), 0);
    EXPECT_EQ(a2.CountOf("text:not-a1") + b1.CountOf("text:not-a1"), 2);
    EXPECT_EQ(a1.CountOf("bin:bin-news"), 1);
    EXPECT_EQ(b1.CountOf("bin:bin-news"), 1);
    EXPECT_EQ(a2.CountOf("bin:bin-news"), 0);
    // Nothing went astray: each client got exactly what is listed above.
    EXPECT_EQ(a1.CountPrefix("text:") + a1.CountPrefix("bin:"), 5) << a1.All();
    EXPECT_EQ(a2.CountPrefix("text:") + a2.CountPrefix("bin:"), 5) << a2.All();
    EXPECT_EQ(b1.CountPrefix("text:") + b1.CountPrefix("bin:"), 9) << b1.All();

    // A connection that closes is announced as inactive.
    const std::string gone = a2.Guid;
    a2.Client->SetActive(false);
    ASSERT_TRUE(balancer.WaitFor([&](const std::vector<std::string>& L) {
        for (auto& l : L)
            if (l.find("\"active\":false,\"guid\":\"" + gone + "\"") != std::string::npos) return true;
        return false;
    })) << balancer.All();

    // While the link is down a broadcast is delivered here, and said so.
    // The link comes back after a second, long after the broadcast below.
    balancer.Command("drop srvB");
    for (int i = 0; i < 10000 && b.LinkDowns.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(b.LinkDowns.load(), 1);
    if (b.LinkUps.load() == 1) {
        b.Server->Broadcast(std::string("while-down"));
        ASSERT_TRUE(b1.WaitFor("text:while-down")) << b1.All();
        EXPECT_EQ(a1.CountOf("text:while-down"), 0);
        EXPECT_GE(b.CountPrefix("lb-error:Load balancer link is down"), 1) << b.All();
    }
    for (int i = 0; i < 15000 && b.LinkUps.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(b.LinkUps.load(), 2) << b.All();
}

TEST(WSLoadBalancerE2E, BadInputOnTheLinkIsRefusedAndReported) {
    TBalancer balancer("s3cret", 1);
    TLBServer a("srvA", balancer.Port, "s3cret");
    a.Server->SetActive(true);
    ASSERT_TRUE(balancer.WaitCount("msg 1 jov@lb@server@ready", 1)) << balancer.All();
    TLBClient a1;
    ASSERT_TRUE(a1.ConnectTo(a));

    const std::string bad[] = {
        "010{\"gu",                             // truncated
        "005{\"guid\":\"" + a1.Guid + "\"}lie", // a prefix that lies
        "no prefix at all",
    };
    for (const std::string& text : bad)
        balancer.Command("text srvA " + HexOf(text));
    balancer.Command("binary srvA " + HexOf("0000000099short"));
    balancer.Command("binary srvA " + HexOf("9999999999" + std::string(20, 'x')));
    // Then a good one: it alone reaches the client, once.
    TjovWSLoadBalancerMessage m;
    m.Guid = a1.Guid;
    m.Text = "good";
    balancer.Command("text srvA " + HexOf(m.Write()));
    ASSERT_TRUE(a1.WaitFor("text:good")) << a1.All() << a.All();
    EXPECT_EQ(a1.CountPrefix("text:") + a1.CountPrefix("bin:"), 1) << a1.All();
    EXPECT_EQ(a.CountPrefix("lb-error:Load balancer message"), 5) << a.All();
    EXPECT_EQ(a.LinkDowns.load(), 0);

    // A write to a connection the server does not have is reported, not lost in silence.
    m.Guid = "NOSUCHGUID";
    balancer.Command("text srvA " + HexOf(m.Write()));
    for (int i = 0; i < 5000 && !a.Has("lb-error:Load balancer write to unknown connection NOSUCHGUID."); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(a.Has("lb-error:Load balancer write to unknown connection NOSUCHGUID.")) << a.All();

    // The balancer goes in the middle of a message: reported as a lost link, which comes back.
    balancer.Command("cut srvA");
    for (int i = 0; i < 10000 && a.LinkDowns.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(a.LinkDowns.load(), 1) << a.All();
    ASSERT_TRUE(balancer.WaitCount("msg 2 jov@lb@server@ready", 1)) << balancer.All();
    EXPECT_EQ(a1.CountPrefix("text:") + a1.CountPrefix("bin:"), 1) << a1.All();
}

TEST(WSLoadBalancerE2E, AWrongOrMissingSecretGetsNoLink) {
    TBalancer balancer("s3cret", 1);
    TLBServer wrong("srvW", balancer.Port, "not-it");
    TLBServer none("srvN", balancer.Port, "");
    wrong.Server->SetActive(true);
    none.Server->SetActive(true);
    ASSERT_TRUE(balancer.WaitCount("refused", 1)) << balancer.All();
    for (int i = 0; i < 10000 && wrong.CountPrefix("lb-error:") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(wrong.CountPrefix("lb-error:"), 1) << wrong.All();
    EXPECT_TRUE(none.Has(std::string("lb-error:") + RSWSLoadBalancerNoSecret)) << none.All();
    EXPECT_EQ(wrong.LinkUps.load() + none.LinkUps.load(), 0);
    EXPECT_EQ(TBalancer::Count(balancer.Lines(), "link "), 0) << balancer.All();
    // Their broadcasts stay local: nothing is lost.
    TLBClient c;
    ASSERT_TRUE(c.ConnectTo(wrong));
    wrong.Server->Broadcast(std::string("local"));
    EXPECT_TRUE(c.WaitFor("text:local")) << c.All();
}

TEST(WSLoadBalancerE2E, AClientIsRedirectedByTheBalancersBindingAnswer) {
    const uint16_t portB = FreeTCPPort();
    TBalancer balancer("s3cret", portB);
    TLBServer b("srvB", balancer.Port, "s3cret", portB);
    b.Server->SetActive(true);
    TLBClient c;
    std::vector<std::string> errors;
    c.Client->OnLoadBalancerError = [&errors](TObject*, const std::string& E) { errors.push_back(E); };
    c.Client->Host = "unset.invalid";
    c.Client->Port = 1;
    c.Client->LoadBalancer()->Enabled = true;
    c.Client->LoadBalancer()->Host = "127.0.0.1";
    c.Client->LoadBalancer()->Port = balancer.Port;
    // The list would send it elsewhere; the balancer's answer wins.
    c.Client->LoadBalancer()->Servers()->Add("ws://127.0.0.1:1");
    EXPECT_TRUE(c.Client->Connect(10000)) << c.All();
    EXPECT_EQ(c.Client->Host, "127.0.0.1");
    EXPECT_EQ(c.Client->Port, portB);
    EXPECT_TRUE(errors.empty()) << errors.front();
    for (int i = 0; i < 5000 && !b.Has("connect"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(b.Has("connect"));
}

TEST(WSLoadBalancerE2E, TheLinkRunsOverTLSAndChecksTheBalancersCertificate) {
    TTLSFiles files;
    TBalancer good("s3cret", 1, {files.File("server.pem"), files.File("server.key")});
    TBalancer stranger("s3cret", 1, {files.File("stranger.pem"), files.File("stranger.key")});
    TLBServer a("srvA", good.Port, "s3cret");
    TLBServer s("srvS", stranger.Port, "s3cret");
    for (TLBServer* server : {&a, &s}) {
        server->Server->LoadBalancer()->Host = "localhost";
        server->Server->LoadBalancer()->TLS = true;
        TjovWSLoadBalancerClient* link = server->Server->ClientLoadBalancer();
        link->TLSOptions()->VerifyCertificate = true;
        link->TLSOptions()->RootCertFile = files.File("ca.pem");
        server->Server->SetActive(true);
    }
    ASSERT_TRUE(good.WaitCount("msg 1 jov@lb@server@ready", 1)) << good.All() << a.All();
    TLBClient a1;
    ASSERT_TRUE(a1.ConnectTo(a));
    a.Server->Broadcast(std::string("over tls"));
    EXPECT_TRUE(a1.WaitFor("text:over tls")) << a1.All();
    EXPECT_EQ(a.LinkUps.load(), 1);
    // A balancer whose certificate no trusted authority signed gets no link, so no say over the clients.
    for (int i = 0; i < 10000 && s.CountPrefix("lb-error:") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(s.CountPrefix("lb-error:"), 1) << s.All();
    EXPECT_EQ(s.LinkUps.load(), 0);
    EXPECT_EQ(TBalancer::Count(stranger.Lines(), "link "), 0) << stranger.All();
}
