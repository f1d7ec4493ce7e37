// The authentication chain in front of the handshake: each scheme admitting and refusing raw upgrade
// requests over loopback, the refusal without a reply, the close code that lets a refused peer see only a
// close frame, the session request and its one-use identifiers, and the session list under many threads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ShellTestSupport.h"
#include "WSHandshakeTestSupport.h"
#include "jovHTTP_JWT_Server.h"
#include "jovNetCoderMIME.h"
#include "jovNetTCPClient.h"
#include "jovWebSocket_Helpers.h"
#include "jovWebSocket_Server_Base.h"

namespace jov {
namespace {

// The chain's tests look at every byte the server writes: no close frame of its own.
class TAuthLink : public testing::THandshakeLink {
public:
    TAuthLink() : THandshakeLink(false) {}
};

// AExtra must hold complete header lines, each ending in CRLF, because the last "\r\n" here is the
// empty line that ends the head. A line passed without its own CRLF would swallow that ending.
std::string Head(const std::string& APath, const std::string& AExtra = "") {
    return "GET " + APath +
           " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           AExtra + "\r\n";
}

// Returns a complete header line with its CRLF, ready to be passed as AExtra to Head. For example,
// "alice:s3cret" becomes "Authorization: Basic YWxpY2U6czNjcmV0".
std::string Basic(const std::string& AUserPass) {
    return "Authorization: Basic " + TNetEncoderMIME::EncodeString(AUserPass) + "\r\n";
}

// Used both to sign the tokens in MintTokens and as the server's HS secret in TServerSide; the
// "valid" token is admitted only while the two are the same.
const std::string kSecret = "a-test-secret-of-thirty-two-octets!";

// HS256 tokens minted by PyJWT: valid, expired, tampered, signed with another key, and "none".
std::map<std::string, std::string> MintTokens() {
    // Prints one "name token" pair per line. The tampered token keeps the header and signature of
    // the valid one around a payload with another issuer, so its signature no longer fits its
    // content. The valid token runs out 600 seconds after minting; the expired one ran out 60
    // seconds before it.
    const std::string script = "import sys, time, jwt\n"
                               "s = sys.argv[1]; T = int(time.time())\n"
                               "ok = {'iss': 't', 'iat': T - 5, 'exp': T + 600}\n"
                               "v = jwt.encode(ok, s, algorithm='HS256')\n"
                               "print('valid', v)\n"
                               "print('expired', jwt.encode({'iss': 't', 'iat': T - 700, 'exp': T - 60}, s, "
                               "algorithm='HS256'))\n"
                               "h, p, g = v.split('.')\n"
                               "print('tampered', h + '.' + jwt.encode({'iss': 'x', 'iat': T - 5, 'exp': T + "
                               "600}, s, algorithm='HS256').split('.')[1] + '.' + g)\n"
                               "print('wrongkey', jwt.encode(ok, s + 'x', algorithm='HS256'))\n"
                               "print('none', jwt.encode(ok, None, algorithm='none'))\n";
    // The secret is a separate argument, which python3 -c hands to the script as sys.argv[1].
    const std::string out = jov::testing::Shell("/usr/bin/python3 -c " + jov::testing::Quote(script) + " " +
                                                jov::testing::Quote(kSecret));
    std::map<std::string, std::string> tokens;
    std::istringstream in(out);
    std::string name, token;
    // Splitting at white space is enough because a compact JWT contains none; the "none" token has
    // an empty signature but still reads as one word. Empty output from the script gives an empty
    // map.
    while (in >> name >> token)
        tokens[name] = token;
    return tokens;
}

// The server side the chain reads: options, events, JWT component.
struct TServerSide {
    // The JWT component is created here but not attached to Options; a test that wants bearer
    // tokens calls SetJWT itself.
    TServerSide() : Auth(&Options), JWT(New<TjovHTTPComponentServer_JWT>(nullptr)) {
        Options.Enabled = true;
        // Entries have the form name=password, and a password may contain a colon: "bob=b:c" is
        // user bob with password "b:c".
        Options.AuthUsers()->Add("alice=s3cret");
        Options.AuthUsers()->Add("bob=b:c");
        Options.Basic()->Enabled = true;
        JWT->JWTOptions().Algorithms().HS().Secret = kSecret;
    }
    // Auth is built with the address of Options, so Options has to be declared before it: members
    // are constructed in declaration order and destroyed in reverse.
    TjovWSAuthenticationServer_Options Options;
    TjovWSServerAuthenticator Auth;
    TOwned<TjovHTTPComponentServer_JWT> JWT;
};

// AuthType is checked for refused rows too. A wrong password still leaves authBasic or authURL,
// while a rejected token, a malformed credential or an unknown session identifier leaves authNone.
struct TAuthCase {
    const char* Name;
    std::string Head;
    bool Admitted;
    TwsAuthentication AuthType;
};

const std::string k101Prefix = "HTTP/1.1 101 Switching Protocols\r\n";

TEST(WSHandshakeAuth, EachSchemeAdmitsAndRefuses) {
    const std::map<std::string, std::string> tokens = MintTokens();
    // Stops the test when python3 or PyJWT did not deliver the five tokens; otherwise tokens.at
    // below would throw.
    ASSERT_EQ(tokens.size(), 5u);
    const std::vector<TAuthCase> cases = {
        {"none", Head("/"), false, authNone},
        {"basic", Head("/", Basic("alice:s3cret")), true, authBasic},
        {"basic wrong password", Head("/", Basic("alice:s3cre")), false, authBasic},
        {"basic password prefix of stored", Head("/", Basic("alice:s3")), false, authBasic},
        // The user-id ends at the first colon; the password keeps the rest.
        {"basic colon in password", Head("/", Basic("bob:b:c")), true, authBasic},
        {"basic colon in password cut", Head("/", Basic("bob:b")), false, authBasic},
        {"basic without colon", Head("/", Basic("bob")), false, authNone},
        {"basic unknown user", Head("/", Basic("mallory:s3cret")), false, authBasic},
        {"url", Head("/jov/auth/url/alice/s3cret"), true, authURL},
        {"url wrong", Head("/jov/auth/url/alice/nope"), false, authURL},
        {"url too short", Head("/jov/auth/url/alice"), false, authNone},
        {"jwt valid", Head("/", "Authorization: Bearer " + tokens.at("valid") + "\r\n"), true, authJWT},
        {"jwt expired", Head("/", "Authorization: Bearer " + tokens.at("expired") + "\r\n"), false, authNone},
        {"jwt tampered", Head("/", "Authorization: Bearer " + tokens.at("tampered") + "\r\n"), false,
         authNone},
        {"jwt wrong key", Head("/", "Authorization: Bearer " + tokens.at("wrongkey") + "\r\n"), false,
         authNone},
        {"jwt none", Head("/", "Authorization: Bearer " + tokens.at("none") + "\r\n"), false, authNone},
        {"unknown scheme without handler", Head("/", "Authorization: Token abc\r\n"), false, authNone},
        {"session unknown id", Head("/jov/auth/session/0123456789ABCDEF0123456789ABCDEF"), false, authNone},
    };
    // Each row gets its own server and link, so no authentication state carries over from one row
    // to the next.
    for (const TAuthCase& c : cases) {
        TServerSide server;
        server.Options.JWT()->SetJWT(server.JWT.get());
        TAuthLink link;
        const std::string error = link.Upgrade(server.Auth, c.Head);
        const std::string reply = link.PeerReadAll();
        if (c.Admitted) {
            EXPECT_EQ(error, "") << c.Name;
            // rfind with position 0 can match only at the start: it gives 0 when the reply begins
            // with the prefix and npos otherwise.
            EXPECT_EQ(reply.rfind(k101Prefix, 0), 0u) << c.Name;
            EXPECT_TRUE(link.Conn->Enabled.load()) << c.Name;
            EXPECT_EQ(link.Updates, std::vector<int32_t>{1}) << c.Name;
        } else {
            EXPECT_EQ(error, "Authentication Denied") << c.Name;
            EXPECT_EQ(reply, "") << c.Name;
            EXPECT_FALSE(link.Conn->Enabled.load()) << c.Name;
            EXPECT_TRUE(link.Updates.empty()) << c.Name;
            // A refusal also leaves the connection without the request headers it had collected.
            EXPECT_EQ(link.Conn->HeadersRequest()->Count(), 0) << c.Name;
        }
        EXPECT_EQ(link.Conn->Authentication()->AuthType, c.AuthType) << c.Name;
    }
}

// The credentials used here are the ones admitted in the scheme test, so a refusal can only come
// from the switches.
TEST(WSHandshakeAuth, SwitchedOffSchemesAreNotTried) {
    TServerSide server;
    server.Options.Basic()->Enabled = false;
    server.Options.URL()->Enabled = false;
    {
        TAuthLink link;
        EXPECT_EQ(link.Upgrade(server.Auth, Head("/", Basic("alice:s3cret"))), "Authentication Denied");
    }
    {
        TAuthLink link;
        EXPECT_EQ(link.Upgrade(server.Auth, Head("/jov/auth/url/alice/s3cret")), "Authentication Denied");
    }
    // Basic and URL stay off; the request below carries no credentials and is admitted by this
    // option alone.
    server.Options.AllowNonAuth = true;
    TAuthLink link;
    EXPECT_EQ(link.Upgrade(server.Auth, Head("/")), "");
    EXPECT_TRUE(link.Conn->Enabled.load());
}

TEST(WSHandshakeAuth, UnknownSchemeAndServerEventsDecide) {
    TServerSide server;
    std::vector<std::string> seen;
    // The header value reaches the handler split at the space: "Token good" arrives as aType
    // "Token" and aData "good".
    server.Auth.OnUnknownAuthentication = [&](TjovWSConnection*, const std::string& aType,
                                              const std::string& aData, std::string& aUser,
                                              std::string& aPassword, bool& Authenticated) {
        seen.push_back(aType + "|" + aData);
        Authenticated = aType == "Token" && aData == "good";
        // The name is set for the refused token as well, which lets the second block show that a
        // refused attempt leaves User empty on the connection.
        aUser = "tok";
        aPassword.clear();
    };
    {
        TAuthLink link;
        EXPECT_EQ(link.Upgrade(server.Auth, Head("/", "Authorization: Token good\r\n")), "");
        EXPECT_EQ(link.Conn->Authentication()->User, "tok");
    }
    {
        TAuthLink link;
        EXPECT_EQ(link.Upgrade(server.Auth, Head("/", "Authorization: Token bad\r\n")),
                  "Authentication Denied");
        EXPECT_EQ(link.Conn->Authentication()->User, "");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Token|good", "Token|bad"}));

    // Without credentials the server's OnAuthentication is asked with empty names.
    int asked = 0;
    server.Auth.OnAuthentication = [&](TjovWSConnection*, const std::string& aUser,
                                       const std::string& aPassword, bool& Authenticated) {
        ++asked;
        Authenticated = aUser.empty() && aPassword.empty();
    };
    TAuthLink link;
    EXPECT_EQ(link.Upgrade(server.Auth, Head("/")), "");
    EXPECT_EQ(asked, 1);
}

// A handler that refuses with its own close code: the peer gets the 101 and a close frame with that code,
// nothing else; the connection is never enabled and raises no update (connect) event.
TEST(WSHandshakeAuth, RefusalWithCloseCodeSendsOnlyTheCloseFrame) {
    TServerSide server;
    server.Auth.OnAuthentication = [](TjovWSConnection* Connection, const std::string&, const std::string&,
                                      bool& Authenticated) {
        Authenticated = false;
        static_cast<TjovWSConnectionServer*>(Connection)->SetAuthenticationCloseCode(4001);
    };
    TAuthLink link;
    // The error is empty although the handler refused: with a close code set, the handshake is
    // completed and the refusal travels in the close frame instead.
    EXPECT_EQ(link.Upgrade(server.Auth, Head("/")), "");
    const std::string reply = link.PeerReadAll();
    ASSERT_EQ(reply.rfind(k101Prefix, 0), 0u);
    const size_t end = reply.find("\r\n\r\n");
    // Without this stop, npos + 4 would wrap round to 3 and the comparison below would look at the
    // status line.
    ASSERT_NE(end, std::string::npos);
    // 0x88 is a final frame with the close opcode, 0x02 an unmasked payload of two bytes, and
    // 0x0FA1 is 15 * 256 + 161 = 4001. The substring runs to the end of the reply, so a further
    // byte would fail the test.
    EXPECT_EQ(reply.substr(end + 4), std::string("\x88\x02\x0f\xa1", 4));
    EXPECT_FALSE(link.Conn->Enabled.load());
    EXPECT_TRUE(link.Updates.empty());
    EXPECT_TRUE(link.Conn->Disconnected());
}

// The session request hands out an identifier good for exactly one upgrade.
TEST(WSHandshakeAuth, SessionIdentifierAuthenticatesOnce) {
    TServerSide server;
    std::string id;
    {
        TAuthLink link;
        link.Conn->Protocol = "chat";
        // A plain GET without upgrade headers, so the steps are driven by hand instead of through
        // Upgrade: Collect has to come first, since the path is read from the headers it gathers.
        link.PeerSend("GET /jov/req/auth/session/alice/s3cret HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(link.Collect());
        server.Auth.InstallHandler(link.Conn.get());
        link.Conn->DoSessionRequest(GetGETRequestPath(*link.Conn->HeadersRequest()));
        const std::string reply = link.PeerReadAll();
        ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
        id = link.Conn->Authentication()->SessionID();
        EXPECT_EQ(id.size(), 32u);
        // The body is the identifier, an empty line and then the connection's Protocol, which is
        // why "chat" was set above.
        EXPECT_NE(reply.find("\r\n\r\n" + id + "\r\n\r\nchat\r\n"), std::string::npos) << reply;
    }
    // Contains only looks; the identifier is still there for the upgrade below.
    EXPECT_TRUE(server.Auth.SessionIDList()->Contains(id));
    {
        TAuthLink link;
        link.PeerSend("GET /jov/req/auth/session/alice/wrong HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(link.Collect());
        server.Auth.InstallHandler(link.Conn.get());
        link.Conn->DoSessionRequest(GetGETRequestPath(*link.Conn->HeadersRequest()));
        EXPECT_EQ(link.PeerReadAll().rfind("HTTP/1.1 404", 0), 0u);
    }
    // Still one entry: the request with the wrong password added none.
    EXPECT_EQ(server.Auth.SessionIDList()->Count(), 1);
    {
        TAuthLink link;
        EXPECT_EQ(link.Upgrade(server.Auth, Head("/jov/auth/session/" + id)), "");
        EXPECT_EQ(link.Conn->Authentication()->AuthType, authSession);
        EXPECT_EQ(link.Conn->Authentication()->User, "alice");
        EXPECT_EQ(link.Conn->Authentication()->SessionID(), id);
    }
    TAuthLink again;
    // The upgrade above took the identifier out of the list, so the same request now finds
    // nothing.
    EXPECT_EQ(again.Upgrade(server.Auth, Head("/jov/auth/session/" + id)), "Authentication Denied");
}

TEST(WSHandshakeAuth, SessionIdentifiersExpire) {
    TjovWSSessionIDList list;
    // With a lifetime of 0 an entry is already too old when it is taken.
    list.Lifetime = 0;
    list.Add("A", "u", "p");
    std::string user, password;
    EXPECT_FALSE(list.Take("A", user, password));
    list.Lifetime = 300;
    list.Add("B", "u", "p:q");
    EXPECT_FALSE(list.Take("", user, password));
    // Identifiers are compared with case, and a failed Take leaves "B" in place for the next line.
    EXPECT_FALSE(list.Take("b", user, password));
    EXPECT_TRUE(list.Take("B", user, password));
    EXPECT_EQ(user + "|" + password, "u|p:q");
    // With room for two, adding "3" pushes out the oldest entry, "1".
    list.MaxEntries = 2;
    list.Add("1", "", "");
    list.Add("2", "", "");
    list.Add("3", "", "");
    EXPECT_FALSE(list.Contains("1"));
    EXPECT_TRUE(list.Contains("3"));
}

// Many connection threads using the list at once: every identifier is handed out exactly once.
TEST(WSHandshakeAuth, SessionListSharedAcrossThreadsHandsEachIdOutOnce) {
    TjovWSSessionIDList list;
    // Far above the 400 + 1600 entries this test can add, so no identifier is lost to the size
    // limit before a thread takes it.
    list.MaxEntries = 100000;
    constexpr int kIds = 400;
    for (int i = 0; i < kIds; ++i)
        list.Add("ID" + std::to_string(i), "u" + std::to_string(i), "p");
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIds; ++i) {
                std::string user, password;
                // Each thread walks through the 400 identifiers from a different start, so all
                // eight compete for each one. Thread 3 starts at 393 and wraps to 0 at i = 7.
                const int k = (i + t * 131) % kIds;
                if (list.Take("ID" + std::to_string(k), user, password)) {
                    EXPECT_EQ(user, "u" + std::to_string(k));
                    ++taken;
                }
                // The four even threads add while the others take; t and i in the name keep these
                // identifiers distinct.
                if (t % 2 == 0) list.Add("X" + std::to_string(t) + "_" + std::to_string(i), "x", "y");
            }
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(taken.load(), kIds);
    // The original 400 are gone and the 4 * 400 = 1600 entries added by the even threads remain.
    EXPECT_EQ(list.Count(), 4 * kIds);
}

} // namespace
} // namespace jov
