// The server fixture that runs a test on every connection model: one thread per connection, the thread
// pool, and the completion-port model on io_uring and on the epoll fall-back. A test file instantiates
// WSServerModelTest (or a fixture derived from it) with ::testing::ValuesIn(AllModels()).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "IOCompletionPort.h"
#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "NetTLSTestSupport.h"
#include "WSServerTestSupport.h"
#include "jovNet_IOHandler_IOCP.h"
#include "jovNet_IOHandler_IOCP_OpenSSL.h"
#include "jovWebSocket_Server.h"

namespace jov::testing {

// Test parameter of the fixture below, filled by position in AllModels, so the order of the
// members matters. Pool comes last with a default, which lets the cases that don't use the pool
// leave it out.
struct TModelCase {
    const char* Name;
    TwsIOHandler Model;
    win::TCompletionPortBackend Backend;
    // The thread model with its connections on the pool scheduler.
    bool Pool = false;
};

// A python3-websockets client: connects with the given headers, sends the messages and prints what it
// receives ("RECV text"), or "REFUSED <status>" / "FAILED <reason>".
inline const char* kClientScript = R"PY(
import sys, json, asyncio, ssl
import websockets
from websockets import connect
url, headers, messages, expect, cafile = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
async def main():
    kw = {}
    if cafile:
        kw["ssl"] = ssl.create_default_context(cafile=cafile)
    try:
        async with connect(url, extra_headers=headers, open_timeout=10, ping_interval=None, max_size=None, **kw) as ws:
            print("OPEN", flush=True)
            for m in messages:
                if m.startswith("BIG:"):
                    n = int(m[4:])
                    m = "".join(chr(97 + (i * 7) % 26) for i in range(n))
                await ws.send(m)
            for _ in range(expect):
                r = await asyncio.wait_for(ws.recv(), 30)
                if len(r) > 200:
                    ok = r == "echo:" + "".join(chr(97 + (i * 7) % 26) for i in range(len(r) - 5))
                    print("RECV BIG", len(r) - 5, "OK" if ok else "BAD", flush=True)
                else:
                    print("RECV", r, flush=True)
    except websockets.exceptions.InvalidStatusCode as e:
        print("REFUSED", e.status_code, flush=True)
    except Exception as e:
        print("FAILED", type(e).__name__, flush=True)
    print("END", flush=True)
asyncio.run(main())
)PY";

// Builds a JSON array of strings: {"a", "b"} gives ["a","b"] and an empty vector gives []. Nothing
// is escaped, so the items must hold no quotes, backslashes or control characters.
inline std::string JsonList(const std::vector<std::string>& AItems) {
    std::string s = "[";
    for (size_t i = 0; i < AItems.size(); ++i)
        s += (i ? ",\"" : "\"") + AItems[i] + "\"";
    return s + "]";
}

// Runs one client to its end and returns the lines it printed, without the closing END. The script
// prints END outside its try block, so a refused or failed connection ends the loop too. One
// message "hi" with AExpect 1 against the echo handler gives "OPEN", "RECV echo:hi".
inline std::vector<std::string> RunClient(const std::string& AURL, const std::string& AHeadersJson,
                                          const std::vector<std::string>& AMessages, int AExpect,
                                          const std::string& ACAFile = "") {
    // The order matches sys.argv[1] to sys.argv[5] in the script. The CA path is passed even when
    // empty, because the script reads that argument in every run and only then decides whether to
    // use TLS.
    TPythonPeer peer(kClientScript,
                     {AURL, AHeadersJson, JsonList(AMessages), std::to_string(AExpect), ACAFile});
    std::vector<std::string> lines;
    for (;;) {
        std::string line = peer.ReadLine(60000);
        if (line == "END") break;
        lines.push_back(line);
    }
    return lines;
}

// Prints one "name token" line per case. "wrongkey" has the same claims as "valid" and differs
// only in the signing key, while "expired" is signed correctly but ended 60 seconds ago, so each
// bad token has exactly one reason to be refused.
inline const char* kMintScript = R"PY(
import sys, time, jwt
secret = sys.argv[1]
T = int(time.time())
print("valid", jwt.encode({"iss": "ravelnet", "iat": T - 5, "exp": T + 600}, secret, algorithm="HS256"))
print("expired", jwt.encode({"iss": "ravelnet", "iat": T - 700, "exp": T - 60}, secret, algorithm="HS256"))
print("wrongkey", jwt.encode({"iss": "ravelnet", "iat": T - 5, "exp": T + 600}, secret + "x", algorithm="HS256"))
)PY";

inline constexpr const char* kSecret = "a shared secret of the model tests";

// SetUp configures the server but leaves it inactive, so a test can still change options or call
// UseTLS before it activates the server. The handlers write to Events under Lock, and the test
// body reads them back through Has and All.
class WSServerModelTest : public ::testing::TestWithParam<TModelCase> {
protected:
    static void SetUpTestSuite() {
        TPythonPeer mint(kMintScript, {kSecret});
        // Three reads for the three lines the script prints; a token added there needs this count
        // raised. A JWT contains no spaces, so splitting on white space separates name and token.
        for (int i = 0; i < 3; ++i) {
            std::istringstream line(mint.ReadLine());
            std::string name, token;
            line >> name >> token;
            Tokens[name] = token;
        }
        Files = new jov::testing::TTLSFiles();
    }
    static void TearDownTestSuite() {
        delete Files;
        Files = nullptr;
    }

    void SetUp() override {
        // Chosen before the server exists, so that whatever port the server opens later uses this
        // back-end. The setting lives outside the fixture, which is why TearDown puts Auto back.
        win::SetCompletionPortBackend(GetParam().Backend);
        Server.reset(New<TjovWebSocketHTTPServer>(nullptr));
        Port = FreeTCPPort();
        TNetSocketHandle* b = Server->Bindings()->Add();
        b->IP = "127.0.0.1";
        b->Port = Port;
        Server->SetPort(Port);
        Server->SetNotifyEvents(neNoSync);
        Server->IOHandlerOptions()->IOHandlerType = GetParam().Model;
        if (GetParam().Pool) Server->SetThreadPool(true);
        // These differ from the option defaults of 8, 32 and 10000, so ExpectTLSModel can tell an
        // engine that received them from one left on the defaults.
        Server->IOHandlerOptions()->IOCP()->IOCPThreads = 2;
        Server->IOHandlerOptions()->IOCP()->WorkOpThreads = 4;
        Server->IOHandlerOptions()->IOCP()->TimeOut = 500;
        Server->OnConnect = [this](TjovWSConnection*) { Add("connect"); };
        Server->OnDisconnect = [this](TjovWSConnection*, int32_t) { Add("disconnect"); };
        Server->OnError = [this](TjovWSConnection*, const std::string& E) { Add("error:" + E); };
        // The "echo:" prefix is five characters long, and the client script subtracts those five
        // when it checks a BIG reply. Changing the prefix means changing the script as well.
        Server->OnMessage = [](TjovWSConnection* C, const std::string& T) { C->WriteData("echo:" + T); };
    }
    // The server is stopped and destroyed while Lock and Events still exist, because its handlers
    // capture this fixture and may record a disconnect on the way down.
    void TearDown() override {
        Server->SetActive(false);
        Server.reset();
        win::SetCompletionPortBackend(win::TCompletionPortBackend::Auto);
    }
    void Add(const std::string& AEvent) {
        std::lock_guard<std::mutex> g(Lock);
        Events.push_back(AEvent);
    }
    // Compares whole entries and doesn't wait: an event recorded after the call is missed, and an
    // error matches only with its full "error:" text.
    bool Has(const std::string& AEvent) {
        std::lock_guard<std::mutex> g(Lock);
        return std::find(Events.begin(), Events.end(), AEvent) != Events.end();
    }
    std::string All() {
        std::lock_guard<std::mutex> g(Lock);
        std::string s;
        for (auto& e : Events)
            s += e + "|";
        return s;
    }
    std::string URL() const { return "ws://127.0.0.1:" + std::to_string(Port) + "/"; }
    // The model the server runs with is the one asked for.
    void ExpectModel() {
        // The cast yields null for any other handler class. Both thread cases therefore expect
        // false here, and this check doesn't tell the pool from one thread per connection.
        const bool iocp =
            dynamic_cast<TjovNetServerIOHandlerIOCP*>(Server->GetHTTPServer()->IOHandler()) != nullptr;
        EXPECT_EQ(iocp, GetParam().Model == iohIOCP);
    }

    // TLS on every binding, with the suite's CA; each upgraded connection records its transport.
    void UseTLS() {
        Server->SSLOptions()->CertFile = Files->File("server.pem");
        Server->SSLOptions()->KeyFile = Files->File("server.key");
        Server->SSLOptions()->RootCertFile = Files->File("ca.pem");
        Server->SetSSL(true);
        // Replaces the handler set in SetUp, so it has to record "connect" itself.
        Server->OnConnect = [this](TjovWSConnection* C) {
            Add("connect");
            auto* net = dynamic_cast<TjovWSConnection_Net*>(C);
            // A connection of another class, or one without a TCP connection, leaves io null and
            // is recorded as "transport:other".
            TNetIOHandler* io =
                net != nullptr && net->TCPConnection != nullptr ? net->TCPConnection->IOHandler() : nullptr;
            Add(dynamic_cast<TjovNet_IOHandler_IOCP_OpenSSL*>(io) != nullptr ? "transport:iocp-tls"
                                                                             : "transport:other");
        };
    }
    std::string SecureURL() const { return "wss://127.0.0.1:" + std::to_string(Port) + "/"; }
    // The TLS server runs on the model (and, for the completion-port model, the port back-end) asked for;
    // call it once a client was served.
    void ExpectTLSModel() {
        auto* iocp = dynamic_cast<TjovNetServerIOHandlerIOCPOpenSSL*>(Server->GetHTTPServer()->IOHandler());
        EXPECT_TRUE(Server->SSL());
        if (GetParam().Model != iohIOCP) {
            EXPECT_EQ(iocp, nullptr);
            EXPECT_FALSE(Has("transport:iocp-tls"));
            return;
        }
        // The assertion stops this helper before iocp is dereferenced below. It returns from the
        // helper only, so the calling test carries on.
        ASSERT_NE(iocp, nullptr);
        EXPECT_NE(dynamic_cast<TjovNetSchedulerOfIOCP*>(Server->GetHTTPServer()->Scheduler()), nullptr);
        ASSERT_TRUE(iocp->HasEngine());
        // The completion-port cases name IoUring or Epoll and not Auto, so this compares the
        // back-end in use with a definite choice.
        EXPECT_EQ(win::CompletionPortBackendOf(iocp->IOCPEngine()->CompletionPort()), GetParam().Backend);
        // The IOCP options reach the engine.
        EXPECT_EQ(iocp->IOCPEngine()->IOCPThreadCount(), Server->IOHandlerOptions()->IOCP()->IOCPThreads);
        EXPECT_EQ(iocp->WorkOpThreads, Server->IOHandlerOptions()->IOCP()->WorkOpThreads);
        EXPECT_EQ(iocp->TimeOut, Server->IOHandlerOptions()->IOCP()->TimeOut);
        EXPECT_TRUE(Has("transport:iocp-tls")) << All();
        EXPECT_FALSE(Has("transport:other")) << All();
    }

    TOwned<TjovWebSocketHTTPServer> Server;
    uint16_t Port = 0;
    std::mutex Lock;
    std::vector<std::string> Events;
    static inline std::map<std::string, std::string> Tokens;
    // Created once per suite and owned here; the static hooks free it, so it is valid only between
    // them.
    static inline jov::testing::TTLSFiles* Files = nullptr;
};

inline std::vector<TModelCase> AllModels() {
    return {TModelCase{"ThreadPerConnection", iohDefault, win::TCompletionPortBackend::Auto},
            TModelCase{"ThreadPool", iohDefault, win::TCompletionPortBackend::Auto, true},
            TModelCase{"CompletionPortIoUring", iohIOCP, win::TCompletionPortBackend::IoUring},
            TModelCase{"CompletionPortEpoll", iohIOCP, win::TCompletionPortBackend::Epoll}};
}

// Name generator for the instantiation. GoogleTest accepts only letters, digits and underscores in
// these names and requires them to be unique, which limits what TModelCase::Name may hold.
inline std::string ModelName(const ::testing::TestParamInfo<TModelCase>& AInfo) {
    return AInfo.param.Name;
}

} // namespace jov::testing
