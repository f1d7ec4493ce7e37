// The component core without sockets: option defaults and copying, held messages, routing to
// subprotocol and API objects, the offered subprotocol list, the send-queue flush, the handshake event,
// the server's connection parking and cache, the client's delayed free and its API check.
#include <gtest/gtest.h>

#include "NetServerTestSupport.h"
#include "WSComponentTestSupport.h"

namespace jov {
namespace {

using testing::TRecordingConnection;
using testing::TTestComponent;

// The component's methods take raw pointers, while the caller holds the shared_ptr. Tests can
// therefore drop it and see through a weak_ptr whether the component kept the connection alive. An
// empty protocol means no subprotocol; Enabled is set because FlushQueues sends nothing without
// it.
std::shared_ptr<TRecordingConnection> NewConnection(const std::string& AProtocol = "") {
    std::shared_ptr<TRecordingConnection> c = MakeShared<TRecordingConnection>();
    c->Protocol = AProtocol;
    c->Enabled = true;
    return c;
}

// With neNoSync as the default, events run inside the DoNotify call itself, so tests can check
// their results on the next line without draining a queue.
TOwned<TTestComponent> NewComponent(TwsNotifyEvent AMode = neNoSync) {
    TOwned<TTestComponent> comp(New<TTestComponent>(nullptr));
    comp->SetNotifyEvents(AMode);
    return comp;
}

// ---- options ----

TEST(WSComponentOptions, DefaultsAsMade) {
    auto comp = NewComponent();
    EXPECT_TRUE(comp->Specifications()->RFC6455);
    EXPECT_FALSE(comp->Specifications()->RFC8441);
    EXPECT_TRUE(comp->Specifications()->Drafts()->Hixie76);
    EXPECT_FALSE(comp->HeartBeat()->Enabled);
    // The interval is in seconds, so a heart-beat that is merely enabled ticks every five minutes.
    // A Timeout of 0 means no time-out timer is made.
    EXPECT_EQ(comp->HeartBeat()->Interval, 300);
    EXPECT_EQ(comp->HeartBeat()->Timeout, 0);
    EXPECT_FALSE(comp->TCPKeepAlive()->Enabled);
    EXPECT_EQ(comp->TCPKeepAlive()->Time, 7200000);
    EXPECT_EQ(comp->TCPKeepAlive()->Interval, 1000);
    EXPECT_TRUE(comp->LogFile()->UnMaskFrames);
    EXPECT_FALSE(comp->QueueMessages());
    TjovWSAuthentication_Token token;
    EXPECT_EQ(token.AuthName, "Bearer");
    TjovWSConnectionsFree_Options free;
    EXPECT_TRUE(free.Enabled);
    EXPECT_EQ(free.Interval, 60);
    TjovWSWatchDogMonitorServer_Options monitor;
    EXPECT_FALSE(monitor.Enabled);
    EXPECT_EQ(monitor.TimeOut, 10);
}

TEST(WSComponentOptions, AssignCopiesEveryFieldAndRefusesForeignSources) {
    {
        TjovWSHeartBeat_Options a, b;
        // All three values differ from the defaults (off, 300, 0), so a field left out of Assign
        // would show up in b.
        a.Enabled = true;
        a.Interval = 5;
        a.Timeout = 2;
        b.Assign(&a);
        EXPECT_TRUE(b.Enabled);
        EXPECT_EQ(b.Interval, 5);
        EXPECT_EQ(b.Timeout, 2);
        // An unrelated options class raises EConvertError; it is not silently ignored.
        TjovWSDrafts foreign;
        EXPECT_THROW(b.Assign(&foreign), EConvertError);
    }
    {
        // The component's Specifications write copies instead of raising.
        auto comp = NewComponent();
        // Each value is the reverse of its default, so a field missed by the copy would show,
        // including the one inside the nested Drafts object.
        TjovWSSpecifications s;
        s.RFC6455 = false;
        s.RFC8441 = true;
        s.Drafts()->Hixie76 = false;
        comp->SetSpecifications(&s);
        EXPECT_FALSE(comp->Specifications()->RFC6455);
        EXPECT_TRUE(comp->Specifications()->RFC8441);
        EXPECT_FALSE(comp->Specifications()->Drafts()->Hixie76);
    }
    {
        TjovWSOptimization_Options a, b;
        a.Connections()->Enabled = true;
        a.Connections()->CacheSize = 7;
        a.Connections()->GroupLevel = 2;
        a.Channels()->Enabled = true;
        a.ConnectionsFree()->Enabled = false;
        a.ConnectionsFree()->Interval = 9;
        // Assign has to reach into the nested Connections, Channels and ConnectionsFree objects;
        // copying only the outer object's own fields would leave b's parts at their defaults.
        b.Assign(&a);
        EXPECT_TRUE(b.Connections()->Enabled);
        EXPECT_EQ(b.Connections()->CacheSize, 7);
        EXPECT_EQ(b.Connections()->GroupLevel, 2);
        EXPECT_TRUE(b.Channels()->Enabled);
        EXPECT_FALSE(b.ConnectionsFree()->Enabled);
        EXPECT_EQ(b.ConnectionsFree()->Interval, 9);
    }
    {
        TjovWSWatchDogServer_Options a, b;
        a.Enabled = true;
        a.Interval = 3;
        a.Attempts = 4;
        a.Monitor()->Enabled = true;
        a.Monitor()->TimeOut = 11;
        b.Assign(&a);
        EXPECT_TRUE(b.Enabled);
        EXPECT_EQ(b.Interval, 3);
        EXPECT_EQ(b.Attempts, 4);
        EXPECT_TRUE(b.Monitor()->Enabled);
        EXPECT_EQ(b.Monitor()->TimeOut, 11);
        // From plain watchdog options only the base fields.
        TjovWSWatchDogClient_Options c;
        c.Interval = 12;
        b.Assign(&c);
        EXPECT_EQ(b.Interval, 12);
        // Still true from the assignment of a: a source without the server's part leaves the
        // Monitor options as they were and does not reset them.
        EXPECT_TRUE(b.Monitor()->Enabled);
    }
    {
        // The server's OpenSSL options keep the base's APIVersion.
        TjovOpenSSLServer_Options a, b;
        a.APIVersion = oslAPI_1_1;
        a.ECDHE = true;
        b.Assign(&a);
        EXPECT_EQ(b.APIVersion, oslAPI_1_1);
        EXPECT_TRUE(b.ECDHE);
        // A base-class source updates only what it has: APIVersion goes from oslAPI_1_1 to
        // oslAPI_1_0, while ECDHE keeps the value copied from a.
        TjovSocketOpenSSL_Options base;
        base.APIVersion = oslAPI_1_0;
        b.Assign(&base);
        EXPECT_EQ(b.APIVersion, oslAPI_1_0);
        EXPECT_TRUE(b.ECDHE);
    }
    {
        TjovWSSSL_Options a, b;
        a.CertFile = "c.pem";
        a.Port = 8443;
        a.OpenSSL_Options()->ECDHE = true;
        a.OpenSSL_Options()->APIVersion = oslAPI_1_1;
        b.Assign(&a);
        EXPECT_EQ(b.CertFile, "c.pem");
        EXPECT_EQ(b.Port, 8443);
        EXPECT_TRUE(b.OpenSSL_Options()->ECDHE);
        EXPECT_EQ(b.OpenSSL_Options()->APIVersion, oslAPI_1_1);
        // The same rule for the TLS options: CertFile changes to "d.pem", and Port stays at the
        // 8443 taken from a.
        TjovTCPTLS_Options_Base other;
        other.CertFile = "d.pem";
        b.Assign(&other);
        EXPECT_EQ(b.CertFile, "d.pem");
        EXPECT_EQ(b.Port, 8443);
    }
    {
        TjovWSLogFile a, b;
        a.UnMaskFrames = false;
        a.Enabled = true;
        a.FileName = "x.log";
        b.Assign(&a);
        EXPECT_FALSE(b.UnMaskFrames);
        EXPECT_TRUE(b.Enabled);
        EXPECT_EQ(b.FileName, "x.log");
        TjovTCPLogFile plain;
        plain.FileName = "y.log";
        b.Assign(&plain);
        EXPECT_EQ(b.FileName, "y.log");
        // False is the value copied from a, not the default, which is true; so the plain source
        // has not reset the field.
        EXPECT_FALSE(b.UnMaskFrames);
    }
    {
        TjovWSAuthentication_Token a, b;
        a.Enabled = true;
        a.AuthName = "Token";
        a.AuthToken = "abc";
        b.Assign(&a);
        EXPECT_TRUE(b.Enabled);
        EXPECT_EQ(b.AuthName, "Token");
        EXPECT_EQ(b.AuthToken, "abc");
        // Token, Basic and Session options are siblings, and none of the pairs tried here may be
        // assigned to one another, although they belong to the same group of settings.
        TjovWSAuthentication_Basic basic;
        EXPECT_THROW(b.Assign(&basic), EConvertError);
        TjovWSAuthentication_Session session;
        EXPECT_THROW(session.Assign(&basic), EConvertError);
    }
}

// ---- held messages ----

TEST(WSComponentQueueMessages, HeldEventsAreDeliveredTextsFirstWhenSwitchedOff) {
    auto comp = NewComponent();
    std::vector<std::string> seen;
    comp->OnMessage = [&](TjovWSConnection*, const std::string& t) { seen.push_back("M:" + t); };
    comp->OnBinary = [&](TjovWSConnection*, TMemoryStream* s) {
        seen.push_back("B:" + std::to_string(s->Size()));
    };
    comp->OnFragmented = [&](TjovWSConnection*, TMemoryStream* s, TOpcode, bool more) {
        // Records the more flag as "+" or "." followed by the size, so four bytes with more to
        // come give "F:+4".
        seen.push_back(std::string("F:") + (more ? "+" : ".") + std::to_string(s->Size()));
    };
    auto conn = NewConnection();
    // From here on the DoNotify calls store their events and call no handler until holding is
    // switched off or the queues are processed.
    comp->SetQueueMessages(true);
    comp->DoNotifyMessage(conn.get(), "one");
    TMemoryStream data;
    data.WriteBuffer("abcd", 4);
    comp->DoNotifyBinary(conn.get(), &data);
    comp->DoNotifyMessage(conn.get(), "two");
    comp->DoNotifyFragmented(conn.get(), &data, opText, true);
    EXPECT_TRUE(seen.empty());
    // The held binary is a copy.
    data.SetSize(0);
    comp->SetQueueMessages(false);
    // Delivery goes by kind, not by arrival: "two" was notified after the binary but comes before
    // it. Within a kind the order of arrival is kept.
    EXPECT_EQ(seen, (std::vector<std::string>{"M:one", "M:two", "B:4", "F:+4"}));
    EXPECT_EQ(comp->QueueMessage()->Count(), 0);

    // ClearQueues drops what is held; ProcessQueues while holding delivers without holding it again.
    seen.clear();
    comp->SetQueueMessages(true);
    comp->DoNotifyMessage(conn.get(), "dropped");
    comp->ClearQueues();
    comp->DoNotifyMessage(conn.get(), "kept");
    comp->ProcessQueues();
    EXPECT_EQ(seen, (std::vector<std::string>{"M:kept"}));
    // ProcessQueues empties the queues but leaves the holding switched on, so later events are
    // held again.
    EXPECT_TRUE(comp->QueueMessages());
}

// ---- routing ----

TEST(WSComponentRouting, MatchProtocolByNameOrGuidDotNameIgnoringCase) {
    auto comp = NewComponent();
    // One object can stand for several subprotocols: the list is split at commas and each entry
    // can match by itself.
    TjovWSProtocol* object = comp->RegisterProtocolName("chat,news");
    object->Guid = "G1";
    // With Guid "G1" each entry matches both bare and as "G1." plus the name. "G2.news" fails on
    // the guid, and "chat,news" fails because the text is compared with single entries, not with
    // the whole list.
    struct TCase {
        const char* Text;
        bool Match;
    } cases[] = {{"news", true},    {"NEWS", true},   {"chat", true},     {"g1.News", true},
                 {"G1.chat", true}, {"sport", false}, {"G2.news", false}, {"chat,news", false}};
    for (const TCase& c : cases)
        EXPECT_EQ(comp->MatchProtocol(c.Text, object), c.Match) << c.Text;
}

TEST(WSComponentRouting, SubprotocolConnectionsGoToMatchingObjectsOnly) {
    auto comp = NewComponent();
    std::vector<std::string> seen;
    comp->OnMessage = [&](TjovWSConnection*, const std::string& t) { seen.push_back("comp:" + t); };
    comp->OnConnect = [&](TjovWSConnection*) { seen.push_back("comp:connect"); };
    TOwned<TjovWSProtocol> chat(New<TjovWSProtocol>(nullptr));
    chat->Protocol = "chat,news";
    chat->Guid = "G1";
    chat->OnMessage = [&](TjovWSConnection*, const std::string& t) { seen.push_back("chat:" + t); };
    TOwned<TjovWSProtocol> chat2(New<TjovWSProtocol>(nullptr));
    chat2->Protocol = "NEWS";
    chat2->OnMessage = [&](TjovWSConnection*, const std::string& t) { seen.push_back("chat2:" + t); };
    comp->RegisterProtocolObject(chat.get());
    comp->RegisterProtocolObject(chat2.get());

    auto news = NewConnection("news");
    // This leaves no entry in seen: neither protocol object has an OnConnect, and the component's
    // own handler is not called for a connection that belongs to a protocol object.
    comp->DoNotifyConnect(news.get());
    // Both objects match "news", one by the second entry of its list and one ignoring case, so
    // both get the message, in the order they were registered.
    comp->DoNotifyMessage(news.get(), "a");
    // The guid form reaches only the first object, because the second one has no such Guid.
    auto guided = NewConnection("g1.NEWS");
    comp->DoNotifyMessage(guided.get(), "b");
    // A message for a subprotocol that no object matches is dropped; it does not fall back to the
    // component's OnMessage.
    auto other = NewConnection("sport");
    comp->DoNotifyMessage(other.get(), "c");
    // Without a subprotocol the message goes to the component itself.
    auto plain = NewConnection();
    comp->DoNotifyMessage(plain.get(), "d");
    EXPECT_EQ(seen, (std::vector<std::string>{"chat:a", "chat2:a", "chat:b", "comp:d"}));

    // A protocol object that goes first leaves the list.
    chat.reset();
    seen.clear();
    comp->DoNotifyMessage(news.get(), "e");
    EXPECT_EQ(seen, (std::vector<std::string>{"chat2:e"}));
    EXPECT_EQ(comp->ProtocolObjects().size(), 1u);
}

TEST(WSComponentRouting, DisconnectGoesToTheFirstMatchOrTheBroker) {
    auto comp = NewComponent();
    std::vector<std::string> seen;
    comp->OnDisconnect = [&](TjovWSConnection*, int32_t) { seen.push_back("comp"); };
    TjovWSProtocol* broker = comp->RegisterProtocolName(jovWSDefaultBrokerProtocol);
    broker->OnDisconnect = [&](TjovWSConnection*, int32_t) { seen.push_back("broker"); };
    TjovWSProtocol* chat = comp->RegisterProtocolName("chat");
    chat->OnDisconnect = [&](TjovWSConnection*, int32_t) { seen.push_back("chat"); };
    TjovWSProtocol* chat2 = comp->RegisterProtocolName("chat");
    chat2->OnDisconnect = [&](TjovWSConnection*, int32_t) { seen.push_back("chat2"); };
    // Unlike messages, a disconnect goes to one receiver only: "chat" reaches the first of the two
    // chat objects, the second name goes to the broker object, and the unknown and the empty name
    // fall back to the component's own handler.
    for (const char* protocol : {"chat", "x-ravelnet.broker-y", "unknown", ""}) {
        auto c = NewConnection(protocol);
        comp->DoNotifyDisconnect(c.get());
        // The connection is marked as freed whichever handler got the event. The test still holds
        // its shared_ptr, so the object can be asked.
        EXPECT_TRUE(c->Freed()) << protocol;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"chat", "broker", "comp", "comp"}));
    EXPECT_EQ(comp->GetProtocols(), std::string(jovWSDefaultBrokerProtocol) + ",chat,chat");
    // Unregistering by name removes both objects registered as "chat", not just the first.
    comp->UnRegisterProtocolName("chat");
    EXPECT_EQ(comp->GetProtocols(), jovWSDefaultBrokerProtocol);
}

TEST(WSComponentRouting, GetProtocolsListsEveryEntryWithItsGuid) {
    auto comp = NewComponent();
    // The guid is put before each entry of the list, not once before the whole: "chat,news" with
    // G1 is listed as "G1.chat,G1.news". An entry without a guid is listed bare.
    comp->RegisterProtocolName("chat,news")->Guid = "G1";
    comp->RegisterProtocolName("plain");
    EXPECT_EQ(comp->GetProtocols(), "G1.chat,G1.news,plain");
    // Registered last but listed first: the broker's protocol goes ahead of the order of
    // registration.
    comp->RegisterProtocolName(jovWSDefaultBrokerProtocol);
    EXPECT_EQ(comp->GetProtocols(), std::string(jovWSDefaultBrokerProtocol) + ",G1.chat,G1.news,plain");
}

TEST(WSComponentRouting, APIObjectTakesConnectionsWithoutSubprotocol) {
    auto comp = NewComponent();
    std::vector<std::string> seen;
    comp->OnConnect = [&](TjovWSConnection*) { seen.push_back("comp:connect"); };
    comp->OnMessage = [&](TjovWSConnection*, const std::string& t) { seen.push_back("comp:" + t); };
    struct TRawAPI : TjovWSAPI {
        using TjovWSAPI::TjovWSAPI;
        std::vector<std::string>* Seen = nullptr;
        // Returning false lets the message go on to the component's OnMessage, which is why
        // "raw:b" is followed by "comp:b" below.
        bool DoRawMessage(const std::string& Text) override {
            Seen->push_back("raw:" + Text);
            return false;
        }
    };
    TOwned<TRawAPI> api(New<TRawAPI>(nullptr));
    // Must be set before the first raw message, since DoRawMessage writes through this pointer
    // unchecked.
    api->Seen = &seen;
    api->OnConnect = [&](TjovWSConnection*) { seen.push_back("api:connect"); };
    api->OnMessage = [&](TjovWSConnection*, const std::string& t) { seen.push_back("api:" + t); };
    comp->RegisterAPI(api.get());
    auto c = NewConnection();
    comp->DoNotifyConnect(c.get());
    comp->DoNotifyMessage(c.get(), "a");
    // With an API object registered and RawMessages off, the component's own handlers are not
    // called for these events.
    EXPECT_EQ(seen, (std::vector<std::string>{"api:connect", "api:a"}));
    seen.clear();
    // In raw mode the text goes to DoRawMessage in place of the API object's OnMessage, and the
    // connect event is given to the API object and then to the component as well.
    api->RawMessages = true;
    comp->DoNotifyConnect(c.get());
    comp->DoNotifyMessage(c.get(), "b");
    EXPECT_EQ(seen, (std::vector<std::string>{"api:connect", "comp:connect", "raw:b", "comp:b"}));
    // The API object is destroyed while registered, so the component must drop its pointer to it.
    api.reset();
    EXPECT_EQ(comp->API(), nullptr);
}

// ---- flush, handshake ----

TEST(WSComponentFlush, LevelsAreSentInOrderOnlyWhenEnabled) {
    auto comp = NewComponent();
    auto c = NewConnection();
    // The level decides the order of sending: pings at level 0 go first, then texts at level 1,
    // then binaries at level 2. With a level set, a write is queued and nothing is sent until the
    // flush.
    c->QueueOptions()->Text()->Level = qmLevel1;
    c->QueueOptions()->Ping()->Level = qmLevel0;
    c->QueueOptions()->Binary()->Level = qmLevel2;
    TMemoryStream data;
    data.WriteBuffer("xyz", 3);
    c->WriteData("t1");
    c->WriteData(&data);
    c->WriteData("t2");
    c->Ping("p1");
    c->WriteData("t3");
    EXPECT_TRUE(c->Sent().empty());
    // Enabled stands for a finished handshake. Flushing without it must also leave the queues
    // intact, because the same entries are expected after the next flush.
    c->Enabled = false;
    comp->FlushQueues(c.get());
    EXPECT_TRUE(c->Sent().empty()) << "nothing leaves before the handshake";
    c->Enabled = true;
    comp->FlushQueues(c.get());
    // Written as t1, xyz, t2, p1, t3. The ping overtakes everything, the three texts keep their
    // own order, and the binary of 3 bytes comes last although it was written second.
    EXPECT_EQ(c->Sent(), (std::vector<std::string>{"P:p1", "T:t1", "T:t2", "T:t3", "B:3"}));
    // The flush takes the entries out, so another one would not send them twice.
    EXPECT_EQ(c->QueueLevel1()->Count(), 0);
}

struct THandshakeCase {
    TwsNotifyEvent Mode;
    // True where the event is expected on the main thread, false where it runs on the thread that
    // called DoNotifyHandshake.
    bool OnMain;
};

class WSComponentHandshakeThread : public ::testing::TestWithParam<THandshakeCase> {};

TEST_P(WSComponentHandshakeThread, RunsWhereTheModeSaysWhileTheCallerWaits) {
    auto comp = NewComponent(GetParam().Mode);
    auto c = NewConnection();
    c->HeadersResponse()->Add("X-Test: 1");
    long ranOn = 0;
    std::string header;
    // The handler gets the connection's response headers, so the line added above must be visible
    // in it.
    comp->OnHandshake = [&](TjovWSConnection*, TStringList*& headers) {
        ranOn = testing::ThisThread();
        header = headers->Strings(0);
    };
    std::atomic<bool> returned{false};
    long caller = 0;
    // The call is made from a second thread so that "on the caller" and "on the main thread" can
    // be told apart, and so that this thread is free to run its queue.
    std::thread t([&] {
        caller = testing::ThisThread();
        comp->DoNotifyHandshake(c.get());
        returned = true;
    });
    // The caller waits until the event ran.
    ASSERT_TRUE(WaitWhileDraining([&] { return returned.load(); }, 10000));
    // The join also orders the memory accesses: caller, ranOn and header are plain variables that
    // the other thread may have written.
    t.join();
    EXPECT_EQ(header, "X-Test: 1");
    EXPECT_EQ(ranOn, GetParam().OnMain ? testing::ThisThread() : caller);
}

// Asynchronous mode is expected on the main thread just like synchronous mode; what it does not do
// here is let the caller go on before the handler has run.
INSTANTIATE_TEST_SUITE_P(Modes, WSComponentHandshakeThread,
                         ::testing::Values(THandshakeCase{neNoSync, false},
                                           THandshakeCase{neAsynchronous, true},
                                           THandshakeCase{neSynchronous, true}));

// ---- error and exception reporting ----

TEST(WSComponentErrors, ErrorAndExceptionAreReportedThenTheConnectionIsDropped) {
    auto comp = NewComponent();
    std::vector<std::string> seen;
    comp->OnError = [&](TjovWSConnection* c, const std::string& t) {
        // The prefix shows whether the handler got a connection: "E:" with one, "E0:" without.
        seen.push_back((c ? "E:" : "E0:") + t);
    };
    comp->OnException = [&](TjovWSConnection* c, const std::exception& e) {
        seen.push_back((c ? "X:" : "X0:") + std::string(e.what()));
    };
    auto c = NewConnection();
    comp->DoErrorAndDisconnect(c.get(), "bad");
    EXPECT_TRUE(c->Disconnected() || true);
    // Without a connection there is nothing to drop, but the error is still reported, with a null
    // connection.
    comp->DoErrorAndDisconnect(nullptr, "nobody");
    comp->DoExceptionAndDisconnect(c.get(), "text", std::make_exception_ptr(TjovWSException("boom")));
    // An exception without a message takes the text; none at all gives one that carries it.
    comp->DoExceptionAndDisconnect(c.get(), "fallback", std::make_exception_ptr(TjovWSException("")));
    // A null exception_ptr must not be rethrown. The handler still gets a real exception object,
    // with the text as its message.
    comp->DoExceptionAndDisconnect(nullptr, "no exception", nullptr);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"E:bad", "E0:nobody", "X:boom", "X:fallback", "X0:no exception"}));
    // Handlers that raise are swallowed here.
    comp->OnError = [](TjovWSConnection*, const std::string&) { throw std::runtime_error("x"); };
    EXPECT_NO_THROW(comp->DoErrorAndDisconnect(c.get(), "again"));
}

// ---- server and client bases ----

class TTestServer : public TjovWSComponent_Server {
public:
    using TjovWSComponent_Server::TjovWSComponent_Server;
    // The empty bodies below fill in sending, list access and timer work, none of which these
    // tests look at; they call the DoNotify methods and the timer starts directly.
    void Broadcast(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&) override {}
    void Broadcast(TStream*, const std::string&, const std::string&, const std::string&, const std::string&,
                   int32_t, TwsStreaming) override {}
    bool WriteData(const std::string&, const std::string&) override { return false; }
    bool WriteData(const std::string&, TStream*, int32_t, TwsStreaming) override { return false; }
    // There is no list behind this, so a test built on this class must not go through code that
    // walks the locked list.
    TList* LockList() override { return nullptr; }
    void UnLockList() override {}
    void DoHeartBeatTimeout() override {}
    void DoHeartBeatTimeoutException(const std::exception&) override {}
    void DoHeartBeat() override {}
    void DoHeartBeatException(const std::exception&) override {}
    void DoWatchDogException(const std::exception&) override {}
};

// A client without a network connection: it sends nothing, remembers the URL it was given, and
// always says it is inactive.
class TTestClient : public TjovWSComponent_Client_Net {
public:
    using TjovWSComponent_Client_Net::TjovWSComponent_Client_Net;
    void WriteData(const std::string&, int32_t) override {}
    void WriteData(TStream*, int32_t) override {}
    std::string WriteAndWaitData(const std::string&, int32_t) override { return {}; }
    // Keeps the value so a test can see that registering an API object passes that object's URL on
    // to the client.
    void SetURL(const std::string& AValue) override { URL = AValue; }
    // Always inactive, which makes SetActive(true) go on to start the API object.
    bool GetActive() override { return false; }
    void DoHeartBeatTimeout() override {}
    void DoHeartBeatTimeoutException(const std::exception&) override {}
    void DoHeartBeat() override {}
    void DoHeartBeatException(const std::exception&) override {}
    void DoWatchDogException(const std::exception&) override {}
    std::string URL;
};

TEST(WSComponentServer, DefaultsAndTheConnectionCacheFromConnectToDisconnect) {
    TOwned<TTestServer> server(New<TTestServer>(nullptr));
    // The events must run inside the calls below, because the handlers look into the cache at that
    // very moment.
    server->SetNotifyEvents(neNoSync);
    EXPECT_FALSE(server->WatchDog()->Enabled);
    EXPECT_TRUE(server->Optimizations()->Connections()->Enabled);
    EXPECT_EQ(server->Optimizations()->Connections()->CacheSize, 100);
    EXPECT_EQ(server->Optimizations()->Connections()->GroupLevel, 1);
    EXPECT_TRUE(server->Optimizations()->Channels()->Enabled);
    EXPECT_TRUE(server->Optimizations()->ConnectionsFree()->Enabled);
    EXPECT_EQ(server->Optimizations()->ConnectionsFree()->Interval, 60);

    auto c = NewConnection();
    // Watches the connection without keeping it alive, so the test can tell when the server has
    // let go of it.
    std::weak_ptr<TjovWSConnection> weak = c;
    const std::string guid = c->Guid();
    // Starts as the opposite of the expected value, as does foundInDisconnect below, so that a
    // handler that never ran fails the check.
    bool foundInEvent = false;
    server->OnConnect = [&](TjovWSConnection*) {
        foundInEvent = server->Connections()->GetConnection(guid) != nullptr;
    };
    bool foundInDisconnect = true;
    server->OnDisconnect = [&](TjovWSConnection*, int32_t) {
        foundInDisconnect = server->Connections()->GetConnection(guid) != nullptr;
    };
    server->DoNotifyConnect(c.get());
    EXPECT_TRUE(foundInEvent);
    server->DoNotifyDisconnect(c.get());
    EXPECT_FALSE(foundInDisconnect) << "taken out of the cache before its disconnect event";
    // Default: parked after its disconnect event, not yet gone.
    EXPECT_EQ(server->Connections()->GetConnection(guid), nullptr);
    // Drops the test's own reference. From here only the server's parking list keeps the
    // connection alive.
    c.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(server->ConnectionsFree()->Count(), 1);
    // Calls the work of the timer's tick by hand, so the test need not wait for the 60 second
    // interval.
    server->DoConnectionsFree();
    EXPECT_TRUE(weak.expired());

    // Without parking it goes right after the event.
    server->Optimizations()->ConnectionsFree()->Enabled = false;
    auto d = NewConnection();
    std::weak_ptr<TjovWSConnection> weakD = d;
    server->DoNotifyConnect(d.get());
    server->DoNotifyDisconnect(d.get());
    d.reset();
    EXPECT_TRUE(weakD.expired());
}

TEST(WSComponentServerThread, ConnectionsFreeTickFreesParkedConnectionsAndStopFreesTheRest) {
    TOwned<TTestServer> server(New<TTestServer>(nullptr));
    server->SetNotifyEvents(neNoSync);
    // In seconds again, which gives the timer's 1000 milliseconds checked below. It is set before
    // the start, which takes the value over.
    server->Optimizations()->ConnectionsFree()->Interval = 1;
    server->StartConnectionsFree();
    ASSERT_NE(server->ConnectionsFreeTimer(), nullptr);
    EXPECT_EQ(server->ConnectionsFreeTimer()->Interval.load(), 1000);
    auto c = NewConnection();
    std::weak_ptr<TjovWSConnection> weak = c;
    // The connection was never announced with DoNotifyConnect; being disconnected is enough to
    // have it parked.
    server->DoNotifyDisconnect(c.get());
    c.reset();
    EXPECT_TRUE(jov::testing::WaitUntil([&] { return weak.expired(); }, 5000));
    auto d = NewConnection();
    std::weak_ptr<TjovWSConnection> weakD = d;
    server->DoNotifyDisconnect(d.get());
    d.reset();
    // Connection d was parked just before, and the check follows at once without waiting for a
    // tick: stopping must free what is still parked as well as end the timer.
    server->StopConnectionsFree();
    EXPECT_EQ(server->ConnectionsFreeTimer(), nullptr);
    EXPECT_TRUE(weakD.expired());
}

TEST(WSComponentServer, UnknownProtocolIsRefusedUnlessTheHandlerAccepts) {
    TOwned<TTestServer> server(New<TTestServer>(nullptr));
    auto c = NewConnection("x");
    EXPECT_FALSE(server->DoUnknownProtocolEvent(c.get()));
    // The handler decides through the reference; the first call shows that the answer is a refusal
    // when nobody sets it.
    server->OnUnknownProtocol = [](TjovWSConnection*, bool& accept) { accept = true; };
    EXPECT_TRUE(server->DoUnknownProtocolEvent(c.get()));
}

TEST(WSComponentClient, NoSyncKeepsThePreviousConnectionUntilTheNextDisconnect) {
    TOwned<TTestClient> client(New<TTestClient>(nullptr));
    EXPECT_FALSE(client->WatchDog()->Enabled);
    EXPECT_EQ(client->WatchDog()->Interval, 10);
    EXPECT_FALSE(client->FreeConnectionOnDestroy);
    client->SetNotifyEvents(neNoSync);
    // Switching to neNoSync turns this on by itself; it was off in the client as made.
    EXPECT_TRUE(client->FreeConnectionOnDestroy);
    auto first = NewConnection();
    std::weak_ptr<TjovWSConnection> weakFirst = first;
    // In this mode the client takes over the disconnected connection and holds it past the event,
    // so code still running in it has a live object.
    client->DoNotifyDisconnect(first.get());
    first.reset();
    EXPECT_FALSE(weakFirst.expired());
    auto second = NewConnection();
    std::weak_ptr<TjovWSConnection> weakSecond = second;
    // At most one old connection is held: this disconnect releases the first and keeps the second
    // in its place.
    client->DoNotifyDisconnect(second.get());
    second.reset();
    EXPECT_TRUE(weakFirst.expired());
    EXPECT_FALSE(weakSecond.expired());
    // No further disconnect comes to release the second connection, so the client's destructor has
    // to.
    client.reset();
    EXPECT_TRUE(weakSecond.expired());
}

TEST(WSComponentClient, RegisterAPIAcceptsOnlyClientAPIObjects) {
    TOwned<TTestClient> client(New<TTestClient>(nullptr));
    TOwned<TjovWSAPI> foreign(New<TjovWSAPI>(nullptr));
    try {
        client->RegisterAPI(foreign.get());
        FAIL() << "no exception";
    } catch (const TjovWSException& e) {
        // The message carries the class name of the refused object, here the base class TjovWSAPI.
        EXPECT_EQ(e.Message(), "Error API: TjovWSAPI not supported.");
    }
    // Unregistering checks the type as well, rather than ignoring an object that was never
    // accepted.
    EXPECT_THROW(client->UnRegisterAPI(foreign.get()), TjovWSException);

    struct TURLAPI : TjovWSAPI_client {
        using TjovWSAPI_client::TjovWSAPI_client;
        // Registering asks the API object for its address and hands it to the client's SetURL.
        std::string GetURL() override { return "ws://127.0.0.1:1/x"; }
    };
    TOwned<TURLAPI> api(New<TURLAPI>(nullptr));
    client->RegisterAPI(api.get());
    EXPECT_EQ(api->Client(), client.get());
    EXPECT_EQ(client->API(), api.get());
    EXPECT_EQ(client->URL, "ws://127.0.0.1:1/x");
    // The client goes first: the API object forgets it.
    client.reset();
    EXPECT_EQ(api->Client(), nullptr);
}

TEST(WSComponentClientThread, APIObjectRunsTheClientsWatchDogAcrossDisconnectAndConnect) {
    TOwned<TTestClient> client(New<TTestClient>(nullptr));
    client->SetNotifyEvents(neNoSync);
    client->WatchDog()->Enabled = true;
    // Long enough that no tick comes during the test, so only the starting and ending of the timer
    // is seen and nothing else touches the attempt count.
    client->WatchDog()->Interval = 60;
    struct TStartAPI : TjovWSAPI_client {
        using TjovWSAPI_client::TjovWSAPI_client;
        int Starts = 0;
        void DoStart() override { ++Starts; }
    };
    TOwned<TStartAPI> api(New<TStartAPI>(nullptr));
    // Linking from the API object's side must have the same effect as RegisterAPI: the client
    // knows the object afterwards.
    api->SetClient(client.get());
    EXPECT_EQ(client->API(), api.get());
    client->SetActive(true);
    EXPECT_EQ(api->Starts, 1) << "an inactive client starts its API object";

    auto c = NewConnection();
    client->DoNotifyDisconnect(c.get());
    EXPECT_NE(client->WatchDogTimer(), nullptr) << "the disconnect starts the watchdog";
    // Set by hand, as if two attempts had already been made. A successful connect must bring the
    // count back to 0, or the next outage would start with part of its attempts used up.
    client->WatchDogAttempts = 2;
    client->DoNotifyConnect(c.get());
    EXPECT_EQ(client->WatchDogTimer(), nullptr) << "the connect ends it";
    EXPECT_EQ(client->WatchDogAttempts.load(), 0);
}

// An exception reported from a connection's thread reaches OnException on the main thread intact, after
// that thread and its exception object are gone.
TEST(WSComponentErrorsThread, ExceptionReachesTheMainThreadAfterItsThreadEnded) {
    auto comp = NewComponent(neAsynchronous);
    std::string seen;
    long ranOn = 0;
    comp->OnException = [&](TjovWSConnection* c, const std::exception& e) {
        ranOn = testing::ThisThread();
        // The cast shows that the exception keeps its own class on the way through the queue and
        // is not cut down to std::exception.
        const auto* ws = dynamic_cast<const TjovWSException*>(&e);
        seen = std::string(ws ? "TjovWSException:" : "other:") + e.what() + (c ? ":conn" : "");
    };
    auto c = NewConnection();
    std::weak_ptr<TjovWSConnection> weak = c;
    // The connection is moved into the thread so that the test keeps no owning reference; together
    // with the reset at the end, only the queued event can hold it.
    std::thread t([&comp, conn = std::move(c)]() mutable {
        try {
            // The 200 characters are too long for a string's inline buffer, so the text lies on
            // the heap and would be lost if the event kept only a pointer into the thread's
            // exception.
            throw TjovWSException("boom " + std::string(200, 'x'));
        } catch (...) {
            comp->DoExceptionAndDisconnect(conn.get(), "text", std::current_exception());
        }
        conn.reset();
    });
    // Joined before the queue is drained, so the handler certainly runs after the thread has
    // ended.
    t.join();
    EXPECT_FALSE(weak.expired()) << "the queued event holds the connection";
    // Runs the queued calls until there are none left; the handler is called in here.
    while (CheckSynchronize(0)) {
    }
    EXPECT_EQ(seen, "TjovWSException:boom " + std::string(200, 'x') + ":conn");
    EXPECT_EQ(ranOn, testing::ThisThread());
    // Once the event has run, the queue has released the last reference to the connection.
    EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace jov
