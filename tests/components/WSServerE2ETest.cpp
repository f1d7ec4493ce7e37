// The WebSocket server end to end through its dispatcher: raw upgrade requests for every authentication
// path and refusal (whole, split at every byte, and in slow pieces), origin checks, permessage-deflate with
// python3-websockets, the draft-76 handshake, and the heart-beat time-out of a peer that answers late.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "NetWSServerTestSupport.h"
#include "Text.h"
#include "WSServerTestSupport.h"
#include "jovBase_Helpers.h"
#include "jovHTTP_JWT_Server.h"
#include "jovWebSocket_Server.h"

namespace jov {
namespace {

using jov::testing::BindToFreeLoopbackPort;
using jov::testing::FreeTCPPort;
using jov::testing::MintTokens;
using jov::testing::TEventLog;
using jov::testing::TPythonPeer;
using jov::testing::WaitUntil;

using jov::testing::TRawClient;

// The words returned here become the middle part of the connect events, as in
// "connect:basic:carol", and the Connect column of the case table is compared with them. Changing
// a word means changing the table too.
const char* AuthTypeName(TwsAuthentication AType) {
    switch (AType) {
    case authNone:
        return "none";
    case authSession:
        return "session";
    case authURL:
        return "url";
    case authBasic:
        return "basic";
    case authOAuth2:
        return "oauth2";
    case authJWT:
        return "jwt";
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // that checks enum switches can still point at an enumerator added later.
    return "?";
}

// A server on 127.0.0.1 whose events record how each connection was admitted (neNoSync: on the
// connection threads).
class TE2EServer : public TEventLog {
public:
    // Binds the port and hooks up the recording handlers but leaves the server inactive, because
    // each test sets its options and users first and calls SetActive(true) itself.
    TE2EServer() : TEventLog(200, 4000), Server(New<TjovWebSocketHTTPServer>(nullptr)) {
        Port = BindToFreeLoopbackPort(Server.get());
        // Batches of clients connect at once.
        Server->HTTPServer()->ListenQueue = 128;
        // Logs "connect:<how>:<user>". A connection that is not a server connection, or has no
        // authentication object, gives "connect:?:" instead of a null dereference, so it shows up
        // as a failed comparison in the tests.
        Server->OnConnect = [this](TjovWSConnection* C) {
            auto* s = dynamic_cast<TjovWSConnectionServer*>(C);
            TjovWSConnectionAuthentication* a = s ? s->Authentication() : nullptr;
            Add(std::string("connect:") + (a ? AuthTypeName(a->AuthType) : "?") + ":" + (a ? a->User : ""));
        };
        Server->OnDisconnect = [this](TjovWSConnection*, int32_t) { Add("disconnect"); };
        Server->OnError = [this](TjovWSConnection*, const std::string& E) { Add("error:" + E); };
        // The "echo:" prefix lets a client tell the server's answer from its own text. The Python
        // scripts and the draft-76 test compare with it, and the deflate test, which replaces this
        // handler, keeps the same prefix.
        Server->OnMessage = [this](TjovWSConnection* C, const std::string& T) {
            Add("message:" + T);
            C->WriteData("echo:" + T);
        };
    }
    // Switches the server off while this object is still whole: the handlers capture this and
    // write to the log in the base class, which is destroyed after the members.
    ~TE2EServer() { Server->SetActive(false); }

    TOwned<TjovWebSocketHTTPServer> Server;
    uint16_t Port = 0;
};

// Under RFC 6455 the accept value is computed from the key alone, so these two constants form a
// pair. A different key needs a newly computed kAccept.
const char* const kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const char* const kAccept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// AExtraLines is spliced in between two header lines, so whatever is passed must be whole lines,
// each ending in CR LF. A missing line end would fuse it with the Sec-WebSocket-Key line. The path
// goes in as it stands, without escaping.
std::string UpgradeHead(const std::string& APath, const std::string& AExtraLines = "") {
    return "GET " + APath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           AExtraLines + "Sec-WebSocket-Key: " + kKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The session identifier the server hands out for a user and password ("" when it answers otherwise).
std::string RequestSession(uint16_t APort, const std::string& AUser, const std::string& APassword,
                           std::string* AReply = nullptr) {
    // User and password become path segments unescaped, so neither may hold a slash or a blank.
    // The request uses a connection of its own, separate from the upgrade that later spends the
    // identifier.
    TRawClient c(APort);
    c.Send("GET /jov/req/auth/session/" + AUser + "/" + APassword + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string reply = c.ReadAll();
    // Filled in before the status is looked at, so a caller that gets "" can still examine the
    // refusal, as the 404 check in SessionIdentifierServesOneUpgradeOnly does.
    if (AReply) *AReply = reply;
    if (reply.rfind("HTTP/1.1 200", 0) != 0) return "";
    const size_t body = reply.find("\r\n\r\n");
    if (body == std::string::npos) return "";
    const size_t end = reply.find("\r\n", body + 4);
    // Takes the first line of the body. With the blank line found at 100 and the next CR LF at
    // 136, this is 32 characters from 104. A body without a line end is taken to its end.
    return reply.substr(body + 4, end == std::string::npos ? std::string::npos : end - body - 4);
}

// Tokens minted by PyJWT with the secret of the tests.
const char* kMintScript = R"PY(
import sys, time, jwt
secret = sys.argv[1]
T = int(time.time())
ok = {"iss": "ravelnet", "iat": T - 5, "nbf": T - 5, "exp": T + 3600}
good = jwt.encode(ok, secret, algorithm="HS256")
print("valid", good)
print("expired", jwt.encode({"iss": "ravelnet", "iat": T - 700, "exp": T - 60}, secret, algorithm="HS256"))
h, p, s = good.split(".")
print("tampered", h + "." + jwt.encode(dict(ok, iss="mallory"), secret, algorithm="HS256").split(".")[1] + "." + s)
print("none", jwt.encode(ok, None, algorithm="none"))
)PY";

// Shares one set of tokens among the tests of the suite. They are made once, before the first
// test, and the "valid" one expires an hour after minting.
class WSServerE2EAuthTest : public ::testing::Test {
protected:
    // The script prints four pairs of name and token: valid, expired, tampered and none. These
    // names are the keys the bearer cases look up.
    static void SetUpTestSuite() { Tokens = MintTokens(kMintScript, {kSecret}, 4); }
    static inline std::map<std::string, std::string> Tokens;
    // Goes to the minting script as its first argument and into the HS options of the server's JWT
    // component. Both sides must use the same text, or the "valid" token would fail its signature
    // check.
    static constexpr const char* kSecret = "the secret of the end-to-end tests";
};

// One way into the server: how the server is set up, the head a client sends, and what must follow.
struct TAuthCase {
    // Shown through SCOPED_TRACE, so a failure inside the shared loop tells which row of the table
    // it belongs to.
    std::string Name;
    // Runs before the server is activated. The JWT component is handed to every case, but plays a
    // part only where Setup attaches it with SetJWT.
    std::function<void(TE2EServer&, TjovHTTPComponentServer_JWT*)> Setup;
    // Called once per connection (a session identifier serves one upgrade only).
    std::function<std::string(TE2EServer&)> Head;
    // Also decides how the whole and slow replies are read: an admitted socket stays open and is
    // read up to the blank line, a refused one is read until it closes.
    bool Admitted;
    // The connect event of an admitted connection: "connect:<how>:<user>".
    std::string Connect;
    // A further event every connection of this case raises ("" for none).
    std::string Event;
};

// Sends the heads ACount at a time: each head is split at its byte ACut(i), the two pieces sent 20 ms
// apart, so every client waits between its pieces while the others are served. Answers the replies.
std::vector<std::string> SendSplit(uint16_t APort, const std::vector<std::string>& AHeads,
                                   const std::vector<size_t>& ACuts) {
    // AHeads, ACuts and the replies share one index. Each cut must not exceed the length of its
    // head, since substr throws beyond the end.
    std::vector<std::string> replies(AHeads.size());
    // Bounds how many sockets are open at once and stays below the listen queue of 128 set in
    // TE2EServer. With 150 heads the batches are 64, 64 and 22.
    constexpr size_t kBatch = 64;
    for (size_t first = 0; first < AHeads.size(); first += kBatch) {
        const size_t last = std::min(AHeads.size(), first + kBatch);
        // Lives for one batch, so its sockets are gone before the next batch connects. Within it,
        // client i sits at position i - first.
        std::vector<std::unique_ptr<TRawClient>> clients;
        for (size_t i = first; i < last; ++i) {
            clients.push_back(std::make_unique<TRawClient>(APort));
            clients.back()->Send(AHeads[i].substr(0, ACuts[i]));
        }
        // One pause serves the whole batch, so the cost is 20 ms per 64 heads rather than per
        // head. It also makes it likely that the server has read the first pieces on their own
        // before the rest arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (size_t i = first; i < last; ++i)
            clients[i - first]->Send(AHeads[i].substr(ACuts[i]));
        // Reading starts only after every second piece of the batch is out. Reading inside the
        // sending loop would make later clients wait for earlier replies and lose the overlap.
        for (size_t i = first; i < last; ++i)
            replies[i] = clients[i - first]->ReadUntil("\r\n\r\n");
    }
    return replies;
}

// Runs each row of the table against a server of its own. For a first head of n bytes it opens n +
// 1 upgrade connections: one whole, one slow and n - 1 cut in two. A head of 150 bytes gives 151.
// The same total is then expected of the connect or denied events, so a single connection that
// goes astray fails the case.
TEST_F(WSServerE2EAuthTest, EveryAuthenticationPathWholeSplitAndSlow) {
    // Each line has the form "name=password". Lines are added to the server's user list, which the
    // URL, session and Basic cases share.
    auto users = [](TE2EServer& f, const std::vector<std::string>& ALines) {
        for (const std::string& l : ALines)
            f.Server->Authentication()->AuthUsers()->Add(l);
    };
    auto basic = [](const std::string& ACredentials) {
        return "Authorization: Basic " + EncodeBase64(ACredentials, true) + "\r\n";
    };
    auto on = [](TE2EServer& f) { f.Server->Authentication()->Enabled = true; };
    // Returns a maker of heads rather than a head, because the test asks for a new one per
    // connection. The path is captured by value since the maker outlives this call.
    auto plain = [](const std::string& APath) { return [APath](TE2EServer&) { return UpgradeHead(APath); }; };
    auto withLine = [](const std::string& ALine) {
        return [ALine](TE2EServer&) { return UpgradeHead("/", ALine); };
    };
    // The token is looked up when the head is made. The lookup uses operator[], so a misspelt name
    // yields an empty bearer token instead of an error here.
    auto bearer = [&](const std::string& AName) {
        return [this, AName](TE2EServer&) {
            return UpgradeHead("/", "Authorization: Bearer " + Tokens[AName] + "\r\n");
        };
    };
    // The handler gets the scheme word and the rest of the header apart: "Token abc123" arrives as
    // T = "Token" and D = "abc123". For "abc124" it leaves the verdict as it came in, and the
    // refused case expects that to mean no.
    auto unknown = [](TE2EServer& f, TjovHTTPComponentServer_JWT*) {
        f.Server->Authentication()->Enabled = true;
        f.Server->OnUnknownAuthentication = [&f](TjovWSConnection*, const std::string& T,
                                                 const std::string& D, std::string& U, std::string&,
                                                 bool& A) {
            // Logged ahead of the decision, so both the admitted and the refused case can count it
            // as their further event.
            f.Add("unknown:" + T + ":" + D);
            if (T == "Token" && D == "abc123") {
                U = "token-user";
                A = true;
            }
        };
    };
    // Every refused row ends with this error, the JWT rows included; their more exact reason comes
    // in the separate event of the JWT component.
    const std::string denied = "error:Authentication Denied";

    // The Setup lambdas hold on and users by reference, which works because those helpers live in
    // the same function as the loop that calls the table.
    const std::vector<TAuthCase> cases = {
        {"authentication off", [](TE2EServer&, TjovHTTPComponentServer_JWT*) {}, plain("/any"), true,
         "connect:none:", ""},
        {"URL",
         [&](TE2EServer& f, TjovHTTPComponentServer_JWT*) {
             on(f);
             f.Server->Authentication()->URL()->Enabled = true;
             users(f, {"alice=pw1"});
         },
         plain("/jov/auth/url/alice/pw1"), true, "connect:url:alice", ""},
        {"URL wrong password",
         [&](TE2EServer& f, TjovHTTPComponentServer_JWT*) {
             on(f);
             f.Server->Authentication()->URL()->Enabled = true;
             users(f, {"alice=pw1"});
         },
         plain("/jov/auth/url/alice/pw2"), false, "", denied},
        {"URL without password",
         [&](TE2EServer& f, TjovHTTPComponentServer_JWT*) {
             // The user exists with an empty password, and the path has no password segment. The
             // two must not be taken as a match.
             on(f);
             f.Server->Authentication()->URL()->Enabled = true;
             users(f, {"alice="});
         },
         plain("/jov/auth/url/alice"), false, "", denied},
        {"URL scheme off",
         [&](TE2EServer& f, TjovHTTPComponentServer_JWT*) {
             // User and password are right here. What must refuse the client is only that the
             // scheme is switched off.
             on(f);
             f.Server->Authentication()->URL()->Enabled = false;
             users(f, {"alice=pw1"});
         },
         plain("/jov/auth/url/alice/pw1"), false, "", denied},
        {"session",
         [&](TE2EServer& f, TjovHTTPComponentServer_JWT*) {
             on(f);
             f.Server->Authentication()->Session()->Enabled = true;
             users(f, {"bob=s3cret"});
         },
         [](TE2EServer& f) {
             // Fetches a fresh identifier for each head, so the maker needs a server that is
             // already active. If the request fails, the path ends in an empty identifier and the
             // upgrade is refused.
             return UpgradeHead("/jov/auth/session/" + RequestSession(f.Port, "bob", "s3cret"));
         },
         true, "connect:session:bob", ""},
        {"session unknown identifier",
         [&](TE2EServer& f, TjovHTTPComponentServer_JWT*) {
             // The identifier sent has the form of a real one, 32 upper-case hexadecimal digits,
             // so it is refused for never having been handed out and not for its shape.
             on(f);
             f.Server->Authentication()->Session()->Enabled = true;
             users(f, {"bob=s3cret"});
         },
         plain("/jov/auth/session/0123456789ABCDEF0123456789ABCDEF"), false, "", denied},
        {"Basic",
         [&](TE2EServer& f, TjovHTTPComponentServer_JWT*) {
             on(f);
             f.Server->Authentication()->Basic()->Enabled = true;
             users(f, {"carol=pw3"});
         },
         withLine(basic("carol:pw3")), true, "connect:basic:carol", ""},
        {"Basic wrong password",
         [&](TE2EServer& f, TjovHTTPComponentServer_JWT*) {
             on(f);
             f.Server->Authentication()->Basic()->Enabled = true;
             users(f, {"carol=pw3"});
         },
         withLine(basic("carol:pw4")), false, "", denied},
        {"Basic password with a colon",
         [&](TE2EServer& f, TjovHTTPComponentServer_JWT*) {
             // Only the first colon parts the user from the password: "carol:p:w" must be read as
             // user "carol" with password "p:w". Splitting at the last one would look for a user
             // "carol:p".
             on(f);
             f.Server->Authentication()->Basic()->Enabled = true;
             users(f, {"carol=p:w"});
         },
         withLine(basic("carol:p:w")), true, "connect:basic:carol", ""},
        // With Basic off the header is an unknown scheme; without a handler that refuses.
        {"Basic scheme off",
         [&](TE2EServer& f, TjovHTTPComponentServer_JWT*) {
             on(f);
             users(f, {"carol=pw3"});
         },
         withLine(basic("carol:pw3")), false, "", denied},
        {"JWT bearer",
         [](TE2EServer& f, TjovHTTPComponentServer_JWT* J) {
             // A token admits without naming a user, which is why the expected connect event ends
             // in an empty user.
             f.Server->Authentication()->Enabled = true;
             f.Server->Authentication()->JWT()->SetJWT(J);
         },
         bearer("valid"), true, "connect:jwt:", "jwt:valid:"},
        {"JWT tampered",
         [](TE2EServer& f, TjovHTTPComponentServer_JWT* J) {
             // The token keeps the header and signature of the good one but carries the payload of
             // another issuer, so the signature no longer fits what it covers.
             f.Server->Authentication()->Enabled = true;
             f.Server->Authentication()->JWT()->SetJWT(J);
         },
         bearer("tampered"), false, "", "jwt:invalid:Invalid signature"},
        {"JWT expired",
         [](TE2EServer& f, TjovHTTPComponentServer_JWT* J) {
             // This token is signed correctly and its exp lies a minute in the past, so only the
             // time check can refuse it. The blank at the end of the expected text is part of the
             // message.
             f.Server->Authentication()->Enabled = true;
             f.Server->Authentication()->JWT()->SetJWT(J);
         },
         bearer("expired"), false, "", "jwt:invalid:Invalid exp value. "},
        {"JWT none",
         [](TE2EServer& f, TjovHTTPComponentServer_JWT* J) {
             // An unsigned token is reported through OnJWTException and not through the validation
             // handler, hence the different prefix of the expected event.
             f.Server->Authentication()->Enabled = true;
             f.Server->Authentication()->JWT()->SetJWT(J);
         },
         bearer("none"), false, "", "jwt-exception:JWT cannot be validated"},
        {"unknown scheme", unknown, withLine("Authorization: Token abc123\r\n"), true,
         "connect:none:token-user", "unknown:Token:abc123"},
        {"unknown scheme refused", unknown, withLine("Authorization: Token abc124\r\n"), false, "",
         "unknown:Token:abc124"},
        {"OnAuthentication",
         [](TE2EServer& f, TjovHTTPComponentServer_JWT*) {
             // The client sends no credentials, so user and password reach the handler empty and
             // the decision rests on the URL. No scheme was used, and the type stays "none".
             f.Server->Authentication()->Enabled = true;
             f.Server->OnAuthentication = [](TjovWSConnection* C, const std::string& U, const std::string& P,
                                             bool& A) { A = U.empty() && P.empty() && C->URL() == "/open"; };
         },
         plain("/open"), true, "connect:none:", ""},
        {"OnAuthentication refused",
         [](TE2EServer& f, TjovHTTPComponentServer_JWT*) {
             f.Server->Authentication()->Enabled = true;
             f.Server->OnAuthentication = [](TjovWSConnection* C, const std::string&, const std::string&,
                                             bool& A) { A = C->URL() == "/open"; };
         },
         plain("/shut"), false, "", denied},
        {"AllowNonAuth",
         [&](TE2EServer& f, TjovHTTPComponentServer_JWT*) {
             // A wrong password is let through here, yet the event still says "basic" and "carol".
             // With AllowNonAuth on, the type and user of a connection are what the client
             // claimed, not proof that the password matched.
             on(f);
             f.Server->Authentication()->AllowNonAuth = true;
             f.Server->Authentication()->Basic()->Enabled = true;
             users(f, {"carol=pw3"});
         },
         withLine(basic("carol:wrong")), true, "connect:basic:carol", ""},
    };

    for (const TAuthCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TE2EServer f;
        TOwned<TjovHTTPComponentServer_JWT> jwt(New<TjovHTTPComponentServer_JWT>(nullptr));
        jwt->JWTOptions().Algorithms().HS().Secret = kSecret;
        // V is only read: the handler records the verdict the component has reached and leaves it
        // unchanged.
        jwt->OnJWTAfterValidateToken = [&f](TObject*, TjovWSConnection*, const std::string&,
                                            const std::string&, const std::string&, const std::string& E,
                                            bool& V) {
            f.Add(std::string("jwt:") + (V ? "valid:" : "invalid:") + E);
        };
        jwt->OnJWTException = [&f](TObject*, TjovWSConnection*, const std::exception& E) {
            f.Add(std::string("jwt-exception:") + E.what());
        };
        // The order matters: Setup fills in options and handlers, then the server starts, and only
        // then are heads made, because the session case asks the running server for its
        // identifiers.
        c.Setup(f, jwt.get());
        f.Server->SetActive(true);

        // Whole, then one octet at a time 2 ms apart, then cut in two at every byte boundary.
        std::vector<std::string> heads = {c.Head(f), c.Head(f)};
        // Filled in a fixed order: 0 is the whole head, 1 the slow one, and from 2 on come the
        // cuts. The failure text below relies on this when it looks up cuts[i - 2].
        std::vector<std::string> replies;
        {
            TRawClient whole(f.Port);
            whole.Send(heads[0]);
            // An admitted connection stays open after its 101 reply, so reading it to the end
            // would hang on a server with nothing more to say. A refused one is read to its end to
            // prove that nothing was sent.
            replies.push_back(c.Admitted ? whole.ReadUntil("\r\n\r\n") : whole.ReadAll());
        }
        {
            TRawClient slow(f.Port);
            slow.SendSlowly(heads[1], 2);
            replies.push_back(c.Admitted ? slow.ReadUntil("\r\n\r\n") : slow.ReadAll());
        }
        std::vector<std::string> split;
        std::vector<size_t> cuts;
        // Runs from 1 to size - 1, so neither of the two pieces is ever empty.
        for (size_t cut = 1; cut < heads[0].size(); ++cut) {
            split.push_back(c.Head(f));
            // The cut positions come from the first head, but each head is made anew and may be
            // shorter, as when a session request fails. A cut at 149 in a head of 118 bytes is
            // pulled back to 117.
            cuts.push_back(std::min(cut, split.back().size() - 1));
        }
        const std::vector<std::string> splitReplies = SendSplit(f.Port, split, cuts);
        replies.insert(replies.end(), splitReplies.begin(), splitReplies.end());

        for (size_t i = 0; i < replies.size(); ++i) {
            const std::string& r = replies[i];
            const std::string how = i == 0 ? "whole" : i == 1 ? "slow" : "cut " + std::to_string(cuts[i - 2]);
            if (c.Admitted) {
                // A search backwards from position 0 can match only at the start, so this tests a
                // prefix. The assertion ends the test at the first bad reply, rather than
                // repeating the failure for each cut.
                ASSERT_EQ(r.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u)
                    << how << ": " << r << f.All();
                EXPECT_NE(r.find(kAccept), std::string::npos) << how << ": " << r;
            } else {
                // A refusal writes nothing back: the socket is just dropped.
                ASSERT_EQ(r, "") << how << f.All();
            }
        }
        const int total = static_cast<int>(replies.size());
        if (c.Admitted) {
            // The client may read its reply before the connection thread has logged the event, so
            // the count is waited for rather than read once.
            EXPECT_TRUE(WaitUntil([&] { return f.CountOf(c.Connect) == total; }))
                << f.CountOf(c.Connect) << " of " << total << " " << f.All();
            EXPECT_EQ(f.CountPrefix("error:"), 0) << f.All();
        } else {
            EXPECT_TRUE(WaitUntil([&] { return f.CountOf(denied) == total; }))
                << f.CountOf(denied) << " of " << total << " " << f.All();
            EXPECT_EQ(f.CountPrefix("connect:"), 0) << f.All();
            EXPECT_EQ(f.CountPrefix("disconnect"), 0) << f.All();
        }
        // Compared without waiting. This relies on the event being logged before the connect or
        // denied event of the same connection, whose full count has just been reached.
        if (!c.Event.empty()) {
            EXPECT_EQ(f.CountOf(c.Event), total) << f.All();
        }
        // The clients have gone out of scope by now. The server must let go of each connection,
        // admitted or refused, and not keep entries for closed sockets.
        EXPECT_TRUE(WaitUntil([&] { return f.Server->Count() == 0; })) << f.Server->Count();
    }
}

// A session identifier serves one upgrade; a session request with a wrong password is answered 404.
TEST_F(WSServerE2EAuthTest, SessionIdentifierServesOneUpgradeOnly) {
    TE2EServer f;
    f.Server->Authentication()->Enabled = true;
    f.Server->Authentication()->Session()->Enabled = true;
    f.Server->Authentication()->AuthUsers()->Add("bob=s3cret");
    f.Server->SetActive(true);
    std::string reply;
    EXPECT_EQ(RequestSession(f.Port, "bob", "wrong", &reply), "");
    EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << reply;
    const std::string id = RequestSession(f.Port, "bob", "s3cret", &reply);
    // The rest of the test spends this identifier, so a wrong length ends it here and shows the
    // reply.
    ASSERT_EQ(id.size(), 32u) << reply;
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    {
        TRawClient c(f.Port);
        c.Send(UpgradeHead("/jov/auth/session/" + id));
        EXPECT_EQ(c.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
        // Waits until the first upgrade is fully admitted, so the second attempt meets an
        // identifier that is certainly used up.
        EXPECT_TRUE(WaitUntil([&] { return f.Has("connect:session:bob"); })) << f.All();
    }
    TRawClient again(f.Port);
    again.Send(UpgradeHead("/jov/auth/session/" + id));
    EXPECT_EQ(again.ReadAll(), "");
    EXPECT_TRUE(WaitUntil([&] { return f.Has("error:Authentication Denied"); })) << f.All();
    EXPECT_EQ(f.CountPrefix("connect:"), 1) << f.All();
}

// ---- handshake refusals ----

// A head the handshake cannot answer: a malformed one is answered 400 (a subprotocol nobody speaks gets no
// answer), the socket is closed and OnError carries the text of the failed check; the connection never
// raises its connect event.
TEST(WSServerE2ETest, FailedHandshakesReportTheirText) {
    // One server takes all the cases, so the error counts add up over the test. Each case
    // therefore needs an error text of its own, or the expected counts of 1 and 2 would be wrong.
    TE2EServer f;
    f.Server->RegisterProtocol("superchat");
    f.Server->SetActive(true);
    const std::string upgrade = "Upgrade: websocket\r\n";
    const std::string key = std::string("Sec-WebSocket-Key: ") + kKey + "\r\nSec-WebSocket-Version: 13\r\n";
    // Compared octet for octet, Server line included, so a change to the name or version the
    // server reports must be made here as well.
    const std::string bad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n"
                            "Server: Ravelnet 4.4.8\r\n\r\n";
    struct TCase {
        std::string Head;
        std::string Error;
        std::string Reply;
    };
    // The last three heads each spoil one thing: Connection lacks the Upgrade token, the request
    // line says HTTP/1.0, or the key is missing. The error names the element that failed, so a
    // wrong HTTP version is reported under GET.
    for (const TCase& c : {
             TCase{UpgradeHead("/", "Sec-WebSocket-Protocol: chat, superchat\r\n"),
                   "Error Protocol: chat\r\n superchat\r\n not supported.", ""},
             TCase{"GET / HTTP/1.1\r\nHost: x\r\n" + upgrade + "Connection: keep-alive\r\n" + key + "\r\n",
                   "Error Decoding Header: Upgrade", bad},
             TCase{"GET / HTTP/1.0\r\nHost: x\r\n" + upgrade + "Connection: Upgrade\r\n" + key + "\r\n",
                   "Error Decoding Header: GET", bad},
             TCase{"GET / HTTP/1.1\r\nHost: x\r\n" + upgrade + "Connection: Upgrade\r\n\r\n",
                   "Error Decoding Header: WebSocket-Key", bad},
         }) {
        SCOPED_TRACE(c.Error);
        for (int gap : {0, 1}) {
            TRawClient client(f.Port);
            if (gap == 0)
                client.Send(c.Head);
            else
                client.SendSlowly(c.Head, gap);
            EXPECT_EQ(client.ReadAll(), c.Reply);
            // The gap doubles as the number of earlier runs of this case: after the whole head the
            // error must have been logged once, after the slow one twice.
            EXPECT_TRUE(WaitUntil([&] { return f.CountOf("error:" + c.Error) == gap + 1; })) << f.All();
        }
    }
    EXPECT_EQ(f.CountPrefix("connect:"), 0) << f.All();
    EXPECT_EQ(f.CountPrefix("disconnect"), 0) << f.All();
}

// ---- origins ----

TEST(WSServerE2ETest, OriginsAllowedByMask) {
    TE2EServer f;
    // The cases pin down the matching. A star spans dots, so "a.b.example.com" fits, but the dot
    // after it is required and "example.com" does not. Letter case is ignored. The mask covers the
    // entire origin, so a port or a further suffix refuses.
    f.Server->SecurityOptions()->OriginsAllowed = "http://*.example.com,https://app.test";
    f.Server->SetActive(true);
    struct TCase {
        std::string Origin;
        bool Allowed;
    };
    for (const TCase& c :
         {TCase{"http://a.example.com", true}, TCase{"http://a.b.example.com", true},
          TCase{"http://a.example.com:8080", false}, TCase{"HTTPS://APP.TEST", true}, TCase{"", true},
          TCase{"https://a.example.com", false}, TCase{"http://example.com", false},
          TCase{"https://app.test.evil", false}, TCase{"http://a.example.com.evil", false}}) {
        SCOPED_TRACE(c.Origin);
        // An empty origin stands for no Origin header at all. Such a client is admitted even
        // though a list of allowed origins is set.
        const std::string head = UpgradeHead("/", c.Origin.empty() ? "" : "Origin: " + c.Origin + "\r\n");
        // Whole and in slow pieces alike.
        for (int gap : {0, 1}) {
            TRawClient client(f.Port);
            if (gap == 0)
                client.Send(head);
            else
                client.SendSlowly(head, gap);
            const std::string reply = c.Allowed ? client.ReadUntil("\r\n\r\n") : client.ReadAll();
            if (c.Allowed) {
                EXPECT_EQ(reply.rfind("HTTP/1.1 101", 0), 0u) << reply;
            } else {
                EXPECT_EQ(reply, "");
                EXPECT_TRUE(WaitUntil([&] {
                    return f.CountOf("error:Origin " + c.Origin + " not allowed") == gap + 1;
                })) << f.All();
            }
        }
    }
    // Four of the nine origins are allowed, the missing one among them, and each connects twice: 4
    // x 2 = 8.
    EXPECT_TRUE(WaitUntil([&] { return f.CountPrefix("connect:") == 8; })) << f.All();
}

// A real client's Origin header through the same check.
const char* kOriginClientScript = R"PY(
import sys, asyncio, websockets
url, origin = sys.argv[1], sys.argv[2]
async def main():
    try:
        async with websockets.connect(url, origin=origin, open_timeout=10, ping_interval=None) as ws:
            await ws.send("o")
            print("RECV", await asyncio.wait_for(ws.recv(), 10), flush=True)
    except Exception as e:
        print("FAILED", type(e).__name__, flush=True)
asyncio.run(main())
)PY";

// The two clients differ in the scheme of their origin alone. The script catches its own failure
// and prints the exception's class name, but only the word FAILED is checked, so the test does not
// depend on how the Python library names a dropped handshake.
TEST(WSServerE2ETest, OriginOfARealClientAdmittedOrRefused) {
    TE2EServer f;
    f.Server->SecurityOptions()->OriginsAllowed = "https://*.app.test";
    f.Server->SetActive(true);
    const std::string url = "ws://127.0.0.1:" + std::to_string(f.Port) + "/";
    {
        TPythonPeer peer(kOriginClientScript, {url, "https://www.app.test"});
        EXPECT_EQ(peer.ReadLine(30000), "RECV echo:o");
    }
    {
        TPythonPeer peer(kOriginClientScript, {url, "http://www.app.test"});
        EXPECT_EQ(peer.ReadLine(30000).rfind("FAILED", 0), 0u);
    }
    EXPECT_TRUE(WaitUntil([&] { return f.Has("error:Origin http://www.app.test not allowed"); })) << f.All();
}

// ---- permessage-deflate ----

// Negotiates permessage-deflate, sends large compressible messages and checks every echo; prints the
// extensions in use and the octets that came in on the socket compared with the text they carried.
const char* kDeflateClientScript = R"PY(
import sys, asyncio, websockets
url, rounds = sys.argv[1], int(sys.argv[2])
async def main():
    async with websockets.connect(url, max_size=None, ping_interval=None, open_timeout=10) as ws:
        print("EXT", ",".join(e.name for e in ws.extensions), flush=True)
        received = [0]
        proto = ws
        orig = proto.data_received
        def counting(data):
            received[0] += len(data)
            orig(data)
        proto.data_received = counting
        carried = 0
        for r in range(rounds):
            m = "".join('{"n": %d, "row": %d, "text": "some compressible text"}\n' % (r, i) for i in range(20000 * (r + 1)))
            await ws.send(m)
            a = await asyncio.wait_for(ws.recv(), 60)
            if a != "echo:" + m:
                print("BAD", r, len(a), flush=True)
                return
            carried += len(a)
        print("OK", carried, received[0], flush=True)
asyncio.run(main())
)PY";

// The client sends three messages of 20000, 40000 and 60000 lines. A line has at most 57
// characters, so the 120000 lines come to about 6.8 million, comfortably above the 5 million asked
// for below.
TEST(WSServerE2ETest, PerMessageDeflateNegotiatedWithARealClient) {
    TE2EServer f;
    f.Server->Extensions()->PerMessage_Deflate()->Enabled = true;
    // Written by the message handler on a connection thread and read by the test, hence atomic. It
    // keeps the value seen with the latest message.
    std::atomic<bool> active{false};
    f.Server->OnMessage = [&](TjovWSConnection* C, const std::string& T) {
        active = C->Extensions()->PerMessage_Deflate()->Active;
        C->WriteData("echo:" + T);
    };
    f.Server->SetActive(true);
    TPythonPeer peer(kDeflateClientScript, {"ws://127.0.0.1:" + std::to_string(f.Port) + "/", "3"});
    EXPECT_EQ(peer.ReadLine(30000), "EXT permessage-deflate");
    std::istringstream result(peer.ReadLine(120000));
    std::string word;
    long long carried = 0, received = 0;
    // If the script prints BAD or nothing, the numbers are not filled in as meant. The check on
    // the word comes first and ends the test before they are used.
    result >> word >> carried >> received;
    ASSERT_EQ(word, "OK");
    EXPECT_TRUE(active.load());
    EXPECT_GT(carried, 5'000'000);
    // The echoes came compressed: far fewer octets on the wire than the text they carried.
    EXPECT_GT(received, 0);
    // Requires the echoes to take less than a fifth of their size on the wire. An extension that
    // is negotiated but leaves the payload uncompressed would fail here.
    EXPECT_LT(received * 5, carried) << received << " for " << carried;
}

// ---- draft 76 ----

// The request of the draft's own example, answered with its known challenge answer.
const std::string kHixieHead =
    "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
    "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n";
// Eight octets that follow the blank line of the head, with no length header to announce them.
// They enter the challenge answer, as do the digits and blanks inside Key1 and Key2, so none of
// these strings may be tidied up.
const std::string kHixieKey3 = "^n:ds[4U";

TEST(WSServerE2ETest, Draft76HandshakeAnsweredAndEchoed) {
    TE2EServer f;
    f.Server->SetActive(true);
    // The last 16 characters are the challenge answer. It follows the blank line directly and has
    // no terminator.
    const std::string expected =
        "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Origin: http://example.com\r\n"
        "Sec-WebSocket-Location: ws://example.com/demo\r\n"
        "Sec-WebSocket-Protocol: *\r\nServer: Ravelnet 4.4.8\r\n\r\n8jKS'y:G*Co,Wxa-";
    const std::string request = kHixieHead + kHixieKey3;
    // In one piece, with Key3 behind a pause, and one octet at a time.
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        TRawClient c(f.Port);
        if (way == 0) {
            c.Send(request);
        } else if (way == 1) {
            // The head alone looks like a complete request. The server has to notice that Key3 is
            // still due and wait for it instead of refusing at once.
            c.Send(kHixieHead);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            c.Send(kHixieKey3);
        } else {
            c.SendSlowly(request, 1);
        }
        // Reads by length because the answer has no end mark. Reading up to the blank line would
        // leave its 16 octets to be mistaken for the first frame.
        EXPECT_EQ(c.ReadExactly(expected.size()), expected);
        // A draft-76 text frame is the text between a 0x00 and a 0xFF octet. The explicit length 1
        // is needed, since a literal starting with a zero octet would otherwise give an empty
        // string. The reply is 1 + 10 + 1 = 12 octets.
        c.Send(std::string("\x00", 1) + "hello" + "\xFF");
        EXPECT_EQ(c.ReadExactly(12), std::string("\x00", 1) + "echo:hello" + "\xFF");
    }
    EXPECT_TRUE(WaitUntil([&] { return f.CountPrefix("connect:") == 3; })) << f.All();
}

// Without its third key the challenge cannot be answered: refused, never reported as connected.
TEST(WSServerE2ETest, Draft76WithoutKey3IsRefused) {
    TE2EServer f;
    f.Server->SetActive(true);
    TRawClient c(f.Port);
    // The same head as the second way of the test above, with nothing after it. A Key3 that comes
    // 50 ms late is accepted there, while one that never comes must end in a 400.
    c.Send(kHixieHead);
    EXPECT_EQ(c.ReadAll().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    EXPECT_TRUE(WaitUntil([&] { return f.Has("error:Error Decoding Header: WebSocket-Key3"); })) << f.All();
    EXPECT_EQ(f.CountPrefix("connect:"), 0) << f.All();
}

// ---- heart-beat time-out ----

// Reads one server frame (unmasked, short payload): its opcode and payload.
std::pair<int, std::string> ReadFrame(TRawClient& AClient) {
    // The low seven bits of the second octet are taken as the length itself, which holds up to
    // 125; the extended length forms are not read. The octets 0x89 0x01 'a' give {9, "a"}. A
    // connection that closes early gives opcode -1.
    const std::string h = AClient.ReadExactly(2);
    if (h.size() < 2) return {-1, ""};
    const size_t n = static_cast<uint8_t>(h[1]) & 0x7F;
    return {static_cast<uint8_t>(h[0]) & 0x0F, AClient.ReadExactly(n)};
}

// RFC 6455 requires frames from a client to be masked. The length sits in a single octet, so the
// payload may have at most 125 octets. A pong with "a" becomes 0x8A 0x81, the four mask octets,
// then 0x61 ^ 0x11 = 0x70.
std::string MaskedFrame(uint8_t AOpCode, const std::string& APayload) {
    const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string f;
    f += static_cast<char>(0x80 | AOpCode);
    f += static_cast<char>(0x80 | APayload.size());
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < APayload.size(); ++i)
        f += static_cast<char>(APayload[i] ^ mask[i % 4]);
    return f;
}

// A peer that answered its last ping and has just been pinged again is not dropped: the time-out counts
// from the first unanswered ping, not from the first ping ever sent. It is dropped once a ping stays
// unanswered for the time-out.
TEST(WSServerE2ETest, HeartBeatTimeoutCountsFromTheFirstUnansweredPing) {
    TE2EServer f;
    f.Server->OnException = [&](TjovWSConnection*, const std::exception& E) {
        f.Add(std::string("exception:") + E.what());
    };
    // The passes are driven by the test; the timers stay off.
    f.Server->HeartBeat()->Interval = 1;
    // The two pauses of 2200 ms below are chosen against this value, in seconds. Raising it means
    // lengthening them.
    f.Server->HeartBeat()->Timeout = 2;
    f.Server->SetActive(true);
    TRawClient c(f.Port);
    c.Send(UpgradeHead("/"));
    ASSERT_EQ(c.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
    ASSERT_TRUE(WaitUntil([&] { return f.Server->ConnectionList().size() == 1; }));
    // Holding a shared pointer keeps the object readable for the checks below, whatever the server
    // does with its own list.
    std::shared_ptr<TjovWSConnectionServer> connection = f.Server->ConnectionList()[0];
    // The client can have its 101 reply before the server marks the connection as enabled, so the
    // first ping waits for that mark.
    ASSERT_TRUE(WaitUntil([&] { return connection->Enabled.load(); }));

    f.Server->Ping("a");
    ASSERT_EQ(ReadFrame(c), (std::pair<int, std::string>{9, "a"}));
    c.Send(MaskedFrame(0x0A, "a"));
    // The pong is taken in on a connection thread. Without this wait the time-out pass could run
    // first, see no answer and leave FirstPing set.
    ASSERT_TRUE(WaitUntil([&] { return connection->LastPong() != 0; }));
    f.Server->DoHeartBeatTimeout();
    // Answered in time: the run of unanswered pings starts anew.
    EXPECT_EQ(connection->FirstPing(), 0.0);

    // Makes the first ping older than the time-out. Had the pass above not cleared FirstPing, the
    // next pass would count from "a", some 2.2 seconds back, and drop a peer that had answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    f.Server->Ping("b");
    ASSERT_EQ(ReadFrame(c), (std::pair<int, std::string>{9, "b"}));
    f.Server->DoHeartBeatTimeout();
    EXPECT_FALSE(f.Has("exception:HeartBeat Timeout exceeded.")) << f.All();
    EXPECT_FALSE(connection->Disconnected());

    // Now "b" has gone unanswered for about 2.2 seconds, more than the 2 allowed, so the same call
    // that spared the connection before must drop it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    f.Server->DoHeartBeatTimeout();
    EXPECT_TRUE(f.Has("exception:HeartBeat Timeout exceeded.")) << f.All();
    // The exception is expected as soon as the pass returns, but the disconnect event may come
    // later from the connection's own thread, so only this check waits.
    EXPECT_TRUE(WaitUntil([&] { return f.Has("disconnect"); })) << f.All();
}

} // namespace
} // namespace jov
