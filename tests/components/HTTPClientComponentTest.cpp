// The HTTP client component against real servers: python's http.server (plain and TLS, echoing what each
// request carried) and openssl s_server -www. Its TLS transport by URL with the certificate and host
// checks, the bearer token from a linked JWT or OAuth client, and the traffic log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HTTPClientComponentPeer.h"
#include "NetTLSTestSupport.h"
#include "NetZLibTestCompressor.h"
#include "Streams.h"
#include "Text.h"
#include "WSServerHTTPTestSupport.h"
#include "jovHTTP_Client.h"
#include "jovHTTP_JWT_Client.h"
#include "jovHTTP_JWT_Server.h"
#include "jovHTTP_OAuth2_Server.h"
#include "jovHTTP_OAuth_Client.h"
#include "jovNetHashSHA.h"
#include "jovNetSSL.h"
#include "jovNetSSLOpenSSL.h"
#include "jovSSL_SChannel_Net.h"
#include "jovWebSocket_Server.h"

namespace jov::testing {
namespace {

bool Has(const std::string& AText, const std::string& APart) {
    return AText.find(APart) != std::string::npos;
}

// The client with its token expiry within reach, to stand for time that has passed.
class TAgingHTTP : public TjovNetHTTP {
public:
    using TjovNetHTTP::TjovNetHTTP;
    // Moving the stored expiry back stands in for sleeping: with a lifetime of 600 seconds a token
    // is renewed after 300, so Age(301) right after signing makes the next request sign again.
    void Age(int ASeconds) { FAuthTokenExpiry = IncSecond(FAuthTokenExpiry, -ASeconds); }
};

// Counts the signatures it makes.
class TCountingJWT : public TjovHTTPComponentClient_JWT {
public:
    using TjovHTTPComponentClient_JWT::TjovHTTPComponentClient_JWT;
    // A count tells reuse from renewal even where two signatures would give the same token text.
    std::atomic<int> Signs{0};

protected:
    std::string SignHS() override {
        ++Signs;
        return TjovHTTPComponentClient_JWT::SignHS();
    }
};

// A token source that answers from a thread of its own after a delay, as an OAuth client does once the
// browser has come back to its local server.
class TLateOAuth : public TjovHTTPComponentClient_OAuth {
public:
    using TjovHTTPComponentClient_OAuth::TjovHTTPComponentClient_OAuth;
    // The thread works on this object, and a std::thread destroyed while joinable ends the
    // program, so it is waited for while the members still exist.
    ~TLateOAuth() override { Join(); }
    void DoLocalServerCommandGet(TNetContext*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo*) override {}
    // Returns at once; the answer comes later from FThread. The previous thread is joined first,
    // because assigning to a joinable std::thread calls std::terminate. Starts is raised before
    // the thread begins, so the first token reads late-token-1.
    void Start() override {
        ++Starts;
        Join();
        FThread = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(DelayMS));
            if (Fail)
                DoAuthTokenError("invalid_grant", "The code has expired.", "");
            else
                DoAuthToken("Bearer", "late-token-" + std::to_string(Starts.load()), "");
        });
    }
    // Blocks until the pending answer has been handed over. The joinable check makes it harmless
    // before the first Start and when called twice.
    void Join() {
        if (FThread.joinable()) FThread.join();
    }
    // Read on the new thread once it runs, like Fail, so both are set before the request that
    // leads to Start.
    int DelayMS = 200;
    bool Fail = false;
    std::atomic<int> Starts{0};

private:
    std::thread FThread;
};

// An OAuth 2 client of the authorization-code flow: its local server takes the redirect back, and Start
// plays the browser (the sign-in page, the form it posts, the redirect to the local server). The local
// server exchanges the code at the token endpoint and reports the access token from its own thread.
class TCodeFlowOAuth : public TjovHTTPComponentClient_OAuth {
public:
    using TjovHTTPComponentClient_OAuth::TjovHTTPComponentClient_OAuth;
    // The local server's threads run DoLocalServerCommandGet, which reads ClientId and
    // ClientSecret, so the server stops before those members go.
    ~TCodeFlowOAuth() override { StopLocalServer(); }

    void Start() override {
        // The local server has to be listening before the form is posted, since the redirect comes
        // back to it while Post is still running.
        StartLocalServer();
        TOwned<TjovNetHTTP> browser = MakeOwned<TjovNetHTTP>();
        browser->SetReadTimeout(20000);
        // The redirect_uri built here has to be the one given to RegisterApp, and the code
        // exchange repeats it: all three are GetURL() plus /back.
        const std::string query = "response_type=code&client_id=" + ClientId +
                                  "&redirect_uri=" + LocalServerOptions()->GetURL() +
                                  "/back&scope=read&state=s1";
        const std::string page = browser->Get(AuthorizationServerOptions()->AuthURL + "?" + query);
        const size_t at = page.find("name=\"id\" value=\"");
        // Without the sign-in form there is nothing to post: Landing stays empty and no token or
        // error is reported from here.
        if (at == std::string::npos) return;
        // The search text is 17 characters long, 9 for the name attribute, 1 space and 7 up to the
        // opening quote of the value. The id starts right after it and runs to the next quote.
        const size_t start = at + 17;
        const std::string id = page.substr(start, page.find('"', start) - start);
        TStringList form;
        form.Add("request_type=sign-in");
        form.Add("id=" + id);
        form.Add("username=ann");
        form.Add("password=pw1");
        browser->HandleRedirects = true;
        // A 302 answer to the form post is then followed with a GET, as after a 303, so the code
        // reaches the local server in a query and the password form is not posted on.
        browser->HTTPOptions.Include(hoTreat302Like303);
        // Post returns only after the redirect has been answered. The local server's handler
        // reports the token before it answers, so by then the token source has already spoken.
        Landing = browser->Post(AuthorizationServerOptions()->AuthURL + "?" + query, &form);
    }
    // Runs on a thread of the local server while Start still waits in Post. It trades the code for
    // a token with a client of its own, then reports either the token or an error, so the request
    // that waits for one or the other can end.
    void DoLocalServerCommandGet(TNetContext*, TNetHTTPRequestInfo* ARequestInfo,
                                 TNetHTTPResponseInfo* AResponseInfo) override {
        const std::string code = ARequestInfo->Params().Values("code");
        TOwned<TjovNetHTTP> exchange = MakeOwned<TjovNetHTTP>();
        exchange->SetReadTimeout(20000);
        TStringList form;
        form.Add("grant_type=authorization_code");
        form.Add("code=" + code);
        form.Add("redirect_uri=" + LocalServerOptions()->GetURL() + "/back");
        form.Add("client_id=" + ClientId);
        form.Add("client_secret=" + ClientSecret);
        const std::string json = exchange->Post(AuthorizationServerOptions()->TokenURL, &form);
        const std::string key = "\"access_token\":\"";
        size_t at = json.find(key);
        if (at == std::string::npos) {
            DoAuthTokenError("invalid_request", json, "");
        } else {
            // Steps over the 16 characters of the key. In {"access_token":"abc"} the key is found
            // at 1, the value starts at 17 and its closing quote is at 20, which leaves abc. The
            // search needs the JSON written without spaces around the colon.
            at += key.size();
            DoAuthToken("Bearer", json.substr(at, json.find('"', at) - at), "");
        }
        // Sent after an error as well, so Landing shows that the redirect arrived, not that a
        // token was granted.
        AResponseInfo->ContentText = "signed in";
    }

    std::string ClientId, ClientSecret, Landing;
};

// Gives the digest in lower case, as Python's hexdigest writes it, so it can be compared directly
// with X-SHA256. Without OpenSSL the returned text matches no digest, and the failed comparison
// names the cause.
std::string SHA256Hex(TStream* AStream) {
    // The digest runs on OpenSSL, which a plain request has not loaded yet.
    if (!LoadOpenSSL()) return "no OpenSSL";
    TOwned<TNetHashSHA256> hash = MakeOwned<TNetHashSHA256>();
    // Rewinds, so the hash covers the whole stream wherever the download left its position.
    AStream->SetPosition(0);
    return LowerCase(hash->HashStreamAsHex(AStream));
}

// The certificate files and both peers are started once and shared by the suite, while the client
// and the JWT source are new for each test. Connection numbers therefore go on counting from test
// to test and are only compared with each other.
class HTTPClientComponentTest : public ::testing::Test {
protected:
    // The files come first because the TLS peer is started from them. A peer's constructor waits
    // for the port the script prints, and by then its socket is listening, so the first test can
    // connect at once.
    static void SetUpTestSuite() {
        GFiles = new TTLSFiles();
        GPlain = new THTTPClientComponentPeer();
        GTLS = new THTTPClientComponentPeer({GFiles->File("server.pem"), GFiles->File("server.key")});
    }
    // Goes in reverse order, so the certificate files outlive the TLS peer.
    static void TearDownTestSuite() {
        delete GTLS;
        delete GPlain;
        delete GFiles;
        GTLS = GPlain = nullptr;
        GFiles = nullptr;
    }
    // The client trusts only the test CA it is given here and checks certificates, so an https
    // request succeeds only with a valid chain and name. The HS secret is the one the server-side
    // check in the bearer gate test uses, and the Expiry of 600 is what the calls to Age reckon
    // with.
    void SetUp() override {
        http = MakeOwned<TAgingHTTP>();
        http->SetReadTimeout(20000);
        http->TLSOptions()->RootCertFile = GFiles->File("ca.pem");
        http->TLSOptions()->VerifyCertificate = true;
        jwt = MakeOwned<TCountingJWT>(nullptr);
        jwt->JWTOptions().Header().alg = jwtHS256;
        jwt->JWTOptions().Algorithms().HS().Secret = "a secret shared with the server";
        jwt->JWTOptions().Payload().sub = "ravel-client";
        jwt->JWTOptions().Payload().Expiry = 600;
    }
    // Goes by address where Secure goes by name. The redirect test relies on this: localhost is
    // another host to the client, though it reaches the same peer.
    static std::string Plain(const std::string& APath) {
        return "http://127.0.0.1:" + std::to_string(GPlain->Port) + APath;
    }
    // The name localhost is checked against server.pem; the one test that reaches this peer by
    // address turns the check off first.
    static std::string Secure(const std::string& APath) {
        return "https://localhost:" + std::to_string(GTLS->Port) + APath;
    }
    // Reads from the latest response, so values to be compared are copied before the next request.
    // After a followed redirect it is the final answer that counts.
    std::string Echo(const std::string& AName) { return http->Response()->RawHeaders().Values(AName); }

    static TTLSFiles* GFiles;
    static THTTPClientComponentPeer* GPlain;
    static THTTPClientComponentPeer* GTLS;
    TOwned<TAgingHTTP> http;
    // Declared last and so freed before http, which may still be linked to it;
    // OptionsCopyThemselves checks that such a link goes with its source.
    TOwned<TCountingJWT> jwt;
};
TTLSFiles* HTTPClientComponentTest::GFiles = nullptr;
THTTPClientComponentPeer* HTTPClientComponentTest::GPlain = nullptr;
THTTPClientComponentPeer* HTTPClientComponentTest::GTLS = nullptr;

TEST_F(HTTPClientComponentTest, EveryMethodRedirectsAndBodiesOverPlainAndTLS) {
    TTestCompressor compressor(nullptr);
    http->SetCompressor(&compressor);
    http->HandleRedirects = true;
    EXPECT_EQ(http->Version(), "4.4.8");
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        auto url = [&](const std::string& APath) { return tls ? Secure(APath) : Plain(APath); };
        // The peer answers with method, path and body separated by spaces, so a request without a
        // body leaves a space at the end.
        EXPECT_EQ(http->Get(url("/a?x=1")), "GET /a?x=1 ");
        EXPECT_EQ(Echo("X-UA"), "Mozilla/5.0 (Ravelnet 4.4.8)");
        // The peer announces a Content-Length for HEAD but sends no body. A client that tried to
        // read one would stall, or spoil the next request on the connection.
        http->Head(url("/h"));
        EXPECT_EQ(http->ResponseCode(), 200);
        TStringStream body("a body");
        EXPECT_EQ(http->Post(url("/p"), &body), "POST /p a body");
        // The same stream serves three requests and nothing here rewinds it, so each request has
        // to send it from the start.
        EXPECT_EQ(http->Put(url("/u"), &body), "PUT /u a body");
        EXPECT_EQ(http->Patch(url("/pa"), &body), "PATCH /pa a body");
        EXPECT_EQ(http->Delete(url("/d")), "DELETE /d ");
        EXPECT_EQ(http->Options(url("/o")), "OPTIONS /o ");
        EXPECT_EQ(http->Trace(url("/t")), "TRACE /t ");
        EXPECT_EQ(http->Get(url("/redirect?to=/after")), "GET /after ");
        // Still 1 in the second round over TLS, so the count starts anew with each request instead
        // of adding up.
        EXPECT_EQ(http->RedirectCount(), 1);
        // The text has 40 characters, so it arrives as five chunks of 7 and one of 5 before the
        // closing empty chunk.
        EXPECT_EQ(http->Get(url("/chunked")), "chunks of a body sent in pieces of seven");
        std::string unzipped;
        // The peer compresses this 1200-character text whatever the request asks for, so the
        // comparison holds only if the client unpacks the body through its compressor.
        for (int i = 0; i < 100; ++i)
            unzipped += "a gzip body ";
        EXPECT_EQ(http->Get(url("/gzip")), unzipped);
        TMemoryStream big;
        http->Get(url("/big"), &big);
        EXPECT_EQ(big.Size(), 16 * 1024 * 1024);
        EXPECT_EQ(SHA256Hex(&big), Echo("X-SHA256"));
        // One client goes through both rounds: no handler exists for http, and one appears with
        // the first https request.
        EXPECT_EQ(http->TLSHandler() != nullptr, tls);
    }
    // http belongs to the fixture and outlives the compressor on this stack, so the link is undone
    // here.
    http->SetCompressor(nullptr);
}

TEST_F(HTTPClientComponentTest, OpensslSServerWithTheChainAndHostNameChecked) {
    TSServer server(*GFiles, {"-www"});
    const std::string url = "https://localhost:" + std::to_string(server.Port) + "/";
    EXPECT_TRUE(Has(http->Get(url), "s_server")) << server.Output();
    EXPECT_EQ(http->ResponseCode(), 200);

    // A certificate from the right CA for another name: refused with the check on, taken without it.
    TSServer other(*GFiles, {"-www"}, "sni");
    const std::string otherURL = "https://localhost:" + std::to_string(other.Port) + "/";
    EXPECT_ANY_THROW(http->Get(otherURL));
    // Its TLS options are untouched: the certificate check is off unless asked for, so the very
    // server refused above is accepted.
    TOwned<TjovNetHTTP> lax = MakeOwned<TjovNetHTTP>();
    lax->SetReadTimeout(20000);
    EXPECT_TRUE(Has(lax->Get(otherURL), "s_server"));
    // A chain from an unknown CA is refused as well.
    TSServer stranger(*GFiles, {"-www"}, "stranger");
    EXPECT_ANY_THROW(http->Get("https://localhost:" + std::to_string(stranger.Port) + "/"));
}

TEST_F(HTTPClientComponentTest, TheTLSVersionSettingChoosesTheProtocol) {
    // With tlsUndefined no version is forced, and the two sides settle on TLS 1.3, the newest that
    // both offer.
    const struct {
        TwsTLSVersions Version;
        const char* Expected;
    } cases[] = {{tls1_2, "TLSv1.2"}, {tls1_3, "TLSv1.3"}, {tlsUndefined, "TLSv1.3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        TOwned<TjovNetHTTP> client = MakeOwned<TjovNetHTTP>();
        client->SetReadTimeout(20000);
        client->TLSOptions()->RootCertFile = GFiles->File("ca.pem");
        client->TLSOptions()->VerifyCertificate = true;
        client->TLSOptions()->Version = c.Version;
        EXPECT_EQ(client->Get(Secure("/v")), "GET /v ");
        // The version is read after the request, since it is known only once the handshake is
        // done. The cast gives null for another transport or none, hence the ASSERT before it is
        // used.
        auto* tls = dynamic_cast<TNetSSLIOHandlerSocketOpenSSL*>(client->TLSHandler());
        ASSERT_NE(tls, nullptr);
        EXPECT_EQ(tls->GetSSLVersion(), c.Expected);
    }
}

TEST_F(HTTPClientComponentTest, HttpsHttpHttpsInTurnWithAFreshTransportForEachHost) {
    EXPECT_EQ(http->Get(Secure("/1")), "GET /1 ");
    TNetSSLIOHandlerSocketBase* first = http->TLSHandler();
    ASSERT_NE(first, nullptr);
    const std::string conn = Echo("X-Conn");
    EXPECT_EQ(http->Get(Secure("/2")), "GET /2 ");
    // The same handler and the same connection number together show that the kept-alive connection
    // was used again without a second handshake.
    EXPECT_EQ(http->TLSHandler(), first);
    EXPECT_EQ(Echo("X-Conn"), conn);
    EXPECT_EQ(http->Get(Plain("/3")), "GET /3 ");
    EXPECT_EQ(http->TLSHandler(), nullptr);
    EXPECT_EQ(http->Get(Secure("/4")), "GET /4 ");
    ASSERT_NE(http->TLSHandler(), nullptr);
    // Connection numbers are compared rather than handler addresses: the old handler is gone after
    // the http request, and a new one could be placed at the same address.
    EXPECT_NE(Echo("X-Conn"), conn);
    // The same server by another name is another destination: a transport of its own.
    TNetSSLIOHandlerSocketBase* byName = http->TLSHandler();
    const std::string byNameConn = Echo("X-Conn");
    // Turned off so that the outcome does not depend on whether the certificate covers the bare
    // address; only the change of host matters here.
    http->TLSOptions()->VerifyCertificate = false;
    EXPECT_EQ(http->Get("https://127.0.0.1:" + std::to_string(GTLS->Port) + "/5"), "GET /5 ");
    EXPECT_NE(Echo("X-Conn"), byNameConn);
    EXPECT_NE(http->TLSHandler(), nullptr);
    (void)byName;
}

TEST_F(HTTPClientComponentTest, AJWTIsSignedOnceSentAsOneLineAndRenewedAfterHalfItsLifetime) {
    http->Authentication()->Token()->SetJWT(jwt.get());
    // A stale line set by hand: the token has to replace it, not join it. The peer would count two
    // lines and join them with a bar in X-Auth.
    http->Request()->CustomHeaders().Add("Authorization: Basic c3RhbGU6bGluZQ==");
    http->Get(Plain("/1"));
    const std::string line = Echo("X-Auth");
    EXPECT_EQ(Echo("X-Auth-Lines"), "1");
    EXPECT_TRUE(Has(line, "Bearer " + http->AuthToken())) << line;
    // A token obtained over http may also travel over https, so the same line is sent and nothing
    // is signed again.
    http->Get(Secure("/2"));
    EXPECT_EQ(Echo("X-Auth"), line);
    EXPECT_EQ(Echo("X-Auth-Lines"), "1");
    EXPECT_EQ(jwt->Signs.load(), 1);

    // More than half of the 600 seconds later: a new signature, and still one line.
    http->Age(301);
    http->Get(Plain("/3"));
    EXPECT_EQ(jwt->Signs.load(), 2);
    EXPECT_EQ(Echo("X-Auth-Lines"), "1");

    // In real time: Expiry 2 renews after a second, and the new token is another text.
    jwt->JWTOptions().Payload().Expiry = 2;
    // The token from /3 was made with the 600-second lifetime. Going back 1000 seconds puts it
    // past due, so /4 signs a third token, now with the lifetime of 2.
    http->Age(1000);
    http->Get(Plain("/4"));
    const std::string before = Echo("X-Auth");
    http->Get(Plain("/5"));
    EXPECT_EQ(Echo("X-Auth"), before);
    // Half of 2 seconds is 1 second, and 1100 ms is just beyond it, while /5 came soon enough to
    // reuse the token of /4.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    http->Get(Plain("/6"));
    EXPECT_NE(Echo("X-Auth"), before);
    EXPECT_EQ(Echo("X-Auth-Lines"), "1");
    // Signed for /1, /3, /4 and /6; /2 and /5 reused what was there.
    EXPECT_EQ(jwt->Signs.load(), 4);
}

TEST_F(HTTPClientComponentTest, AnHttpsTokenStaysOffPlainHttpAndOffAnotherHostAfterARedirect) {
    http->Authentication()->Token()->SetJWT(jwt.get());
    http->Get(Secure("/1"));
    EXPECT_EQ(Echo("X-Auth-Lines"), "1");
    const std::string line = Echo("X-Auth");
    // The token is held back, not thrown away: the next https request sends the same line and the
    // count of signatures stays at 1.
    http->Get(Plain("/2"));
    EXPECT_EQ(Echo("X-Auth-Lines"), "0");
    http->Get(Secure("/3"));
    EXPECT_EQ(Echo("X-Auth"), line);
    EXPECT_EQ(jwt->Signs.load(), 1);

    // A token got over http goes with http requests, but a redirect to another host leaves it behind.
    TOwned<TjovNetHTTP> plain = MakeOwned<TjovNetHTTP>();
    plain->SetReadTimeout(20000);
    plain->HandleRedirects = true;
    plain->Authentication()->Token()->SetJWT(jwt.get());
    // A relative Location stays on the same host, so the token follows the redirect.
    plain->Get(Plain("/redirect?to=/same"));
    EXPECT_EQ(plain->Response()->RawHeaders().Values("X-Auth-Lines"), "1");
    const std::string elsewhere = "http://localhost:" + std::to_string(GPlain->Port) + "/other";
    EXPECT_EQ(plain->Get(Plain("/redirect?to=" + elsewhere)), "GET /other ");
    EXPECT_EQ(plain->Response()->RawHeaders().Values("X-Auth-Lines"), "0");
}

TEST_F(HTTPClientComponentTest, TokenErrorsEndTheRequest) {
    jwt->JWTOptions().Header().alg = jwtNone;
    http->Authentication()->Token()->SetJWT(jwt.get());
    try {
        http->Get(Plain("/never"));
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        // The message is put together from the error and its description, here the ones for an
        // empty token, which is what jwtNone leads to.
        EXPECT_EQ(e.Message(), "Error JWT Error. JWT Token cannot be empty.");
    }
    // An error that arrives on the token source's own thread ends the waiting request all the same.
    TLateOAuth oauth(nullptr);
    oauth.Fail = true;
    // Long enough for Get to be waiting already when the error arrives. The token's ReadTimeout
    // keeps its default, which has to be longer than this.
    oauth.DelayMS = 50;
    TOwned<TjovNetHTTP> other = MakeOwned<TjovNetHTTP>();
    other->Authentication()->Token()->SetOAuth(&oauth);
    try {
        other->Get(Plain("/never"));
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Error invalid_grant. The code has expired.");
    }
    other->Authentication()->Token()->SetOAuth(nullptr);
}

TEST_F(HTTPClientComponentTest, AnOAuthTokenFromAnotherThreadIsWaitedForOnlyAsLongAsReadTimeout) {
    TLateOAuth oauth(nullptr);
    // Both linked: the OAuth client is asked.
    http->Authentication()->Token()->SetJWT(jwt.get());
    http->Authentication()->Token()->SetOAuth(&oauth);
    const auto start = std::chrono::steady_clock::now();
    http->Get(Plain("/1"));
    // The source answers after 200 ms, so a shorter time would mean the request had not waited for
    // the token.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(Echo("X-Auth"), "Bearer late-token-1");
    EXPECT_EQ(jwt->Signs.load(), 0);

    TOwned<TjovNetHTTP> eager = MakeOwned<TjovNetHTTP>();
    eager->SetReadTimeout(20000);
    eager->Authentication()->Token()->SetOAuth(&oauth);
    // With 0 the request starts the token source but goes out at once without an Authorization
    // line. The limit of 150 ms below lies under the source's delay of 200, so waiting would be
    // noticed.
    eager->Authentication()->Token()->ReadTimeout = 0;
    const auto quick = std::chrono::steady_clock::now();
    eager->Get(Plain("/2"));
    EXPECT_LT(std::chrono::steady_clock::now() - quick, std::chrono::milliseconds(150));
    EXPECT_EQ(eager->Response()->RawHeaders().Values("X-Auth-Lines"), "0");
    // Once the thread has ended, the token has been handed to the client, so the next request
    // carries late-token-2 without a third Start.
    oauth.Join();
    eager->Get(Plain("/3"));
    EXPECT_EQ(eager->Response()->RawHeaders().Values("X-Auth"), "Bearer late-token-2");
    EXPECT_EQ(oauth.Starts.load(), 2);
    // The link goes when the token source does.
    http->Authentication()->Token()->SetOAuth(nullptr);
    eager->Authentication()->Token()->SetOAuth(nullptr);
}

TEST_F(HTTPClientComponentTest, TheLogShowsBothDirectionsWithCredentialsMasked) {
    TTempFolder dir;
    const std::string file = dir.File("http.log");
    http->LogOptions()->FileName = file;
    http->SetLog(true);
    http->Authentication()->Token()->SetJWT(jwt.get());
    // The quiet paths echo nothing back, so the secrets could reach the log only from the headers.
    http->Get(Secure("/quiet/cookie"));
    http->Get(Plain("/quiet/x"));
    http->Get(Secure("/quiet/after-cookie"));
    EXPECT_EQ(http->Get(Secure("/after-cookie")), "GET /after-cookie ");
    // The peer saw the real cookie and one Authorization line, so the masking touches only the log
    // and not what is sent.
    EXPECT_TRUE(Has(Echo("X-Cookie"), "cookie-secret-42"));
    EXPECT_EQ(Echo("X-Auth-Lines"), "1");
    ASSERT_NE(http->LogIntercept(), nullptr);
    http->SetLog(false);
    EXPECT_EQ(http->LogIntercept(), nullptr);
    http->Get(Plain("/quiet/not-logged"));

    const std::string log = ReadTextFile(file);
    EXPECT_TRUE(Has(log, "Sent ")) << log;
    EXPECT_TRUE(Has(log, "Recv ")) << log;
    EXPECT_TRUE(Has(log, "GET /quiet/cookie HTTP/1.1\r\n"));
    EXPECT_TRUE(Has(log, "GET /quiet/x HTTP/1.1\r\n"));
    EXPECT_TRUE(Has(log, "Authorization: Bearer ***\r\n")) << log;
    EXPECT_TRUE(Has(log, "Set-Cookie: ***\r\n")) << log;
    EXPECT_TRUE(Has(log, "Cookie: ***\r\n")) << log;
    // This is the first path whose answer echoes the secrets in X-Auth and X-Cookie, so only the
    // log before it has to be free of them. The earlier /quiet/after-cookie does not match, as its
    // request line has /quiet after GET.
    const size_t loud = log.find("GET /after-cookie");
    ASSERT_NE(loud, std::string::npos);
    EXPECT_FALSE(Has(log.substr(0, loud), http->AuthToken()));
    EXPECT_FALSE(Has(log.substr(0, loud), "cookie-secret-42"));
    EXPECT_FALSE(Has(log, "/not-logged"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; what is left allows reading and writing to the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HTTPClientComponentTest, TheSignedTokenPassesTheProjectServersBearerGate) {
    TOwned<TjovHTTPComponentServer_JWT> check(New<TjovHTTPComponentServer_JWT>(nullptr));
    // Has to be the same text as the secret SetUp gives the signing side, because HS256 uses one
    // key to sign and to verify.
    check->JWTOptions().Algorithms().HS().Secret = "a secret shared with the server";
    THTTPTestServer f;
    f.Server->Authentication()->Enabled = true;
    f.Server->Authentication()->JWT()->SetJWT(check.get());
    f.Server->SetKeepAlive(true);
    f.Server->SetActive(true);

    // Without a token the gate refuses.
    try {
        http->Get(f.URL("/closed"));
        ADD_FAILURE() << "no exception";
    } catch (const ENetHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode, 401);
    }
    http->Authentication()->Token()->SetJWT(jwt.get());
    EXPECT_EQ(http->Get(f.URL("/open")), "from the program");
    TStringStream body("form=1");
    http->HTTPOptions.Include(hoKeepOrigProtocol);
    EXPECT_EQ(http->Put(f.URL("/put"), &body), "other from the program");
    EXPECT_EQ(http->Delete(f.URL("/gone")), "other from the program");
    EXPECT_EQ(http->Get(f.URL("/again")), "from the program");
    // One signature serves all four requests that the gate let through.
    EXPECT_EQ(jwt->Signs.load(), 1);
    EXPECT_TRUE(f.Has("get:/again"));
    // A token signed with another secret is refused.
    jwt->JWTOptions().Algorithms().HS().Secret = "not the server's";
    http->Age(1000);
    EXPECT_ANY_THROW(http->Get(f.URL("/refused")));
    EXPECT_EQ(http->ResponseCode(), 401);
}

TEST_F(HTTPClientComponentTest,
       AnOAuth2TokenFromTheLocalServersThreadOpensTheProjectServersProtectedResource) {
    InstallOAuth2ServerHooks();
    TOwned<TjovHTTPComponentServer_OAuth2> oauth2(New<TjovHTTPComponentServer_OAuth2>(nullptr));
    TOwned<TjovWebSocketHTTPServer> server(New<TjovWebSocketHTTPServer>(nullptr));
    const uint16_t port = BindToFreeLoopbackPort(server.get());
    server->SSLOptions()->CertFile = GFiles->File("server.pem");
    server->SSLOptions()->KeyFile = GFiles->File("server.key");
    server->SetSSL(true);
    server->Authentication()->Enabled = true;
    server->Authentication()->OAuth()->SetOAuth2(oauth2.get());
    server->OnCommandGet = [](TNetContext*, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
        R->ContentText = "protected " + Q->Document;
    };
    // Accepts just the name and password that TCodeFlowOAuth::Start posts.
    oauth2->OnOAuth2Authentication = [](TjovWSConnection*, TjovHTTPOAuth2Request*, const std::string& U,
                                        const std::string& P,
                                        bool& Authenticated) { Authenticated = U == "ann" && P == "pw1"; };
    TCodeFlowOAuth oauth(nullptr);
    // Chosen before the app is registered, because the port is part of the redirect URL that the
    // server is told.
    oauth.LocalServerOptions()->Port = FreeTCPPort();
    std::string id, secret;
    // Fills id and secret, which the client needs both for the sign-in query and for the code
    // exchange, so it has to succeed before the flow can start.
    ASSERT_TRUE(oauth2->RegisterApp("Component", oauth.LocalServerOptions()->GetURL() + "/back", id, secret));
    oauth.ClientId = id;
    oauth.ClientSecret = secret;
    const std::string base = "https://localhost:" + std::to_string(port);
    oauth.AuthorizationServerOptions()->AuthURL = base + "/jov/oauth2/auth";
    oauth.AuthorizationServerOptions()->TokenURL = base + "/jov/oauth2/token";
    server->SetActive(true);

    try {
        http->Get(base + "/resource");
        ADD_FAILURE() << "no exception";
    } catch (const ENetHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode, 401);
    }
    http->Authentication()->Token()->SetOAuth(&oauth);
    // The wait covers the whole sign-in, several requests over TLS, and not just one answer.
    http->Authentication()->Token()->ReadTimeout = 20000;
    // This one call drives the whole flow: it asks the token source, whose Start signs in and
    // follows the redirect; the local server's thread fetches the token; then the request goes out
    // with it.
    EXPECT_EQ(http->Get(base + "/resource"), "protected /resource");
    EXPECT_EQ(http->ResponseCode(), 200);
    EXPECT_EQ(oauth.Landing, "signed in");
    EXPECT_EQ(http->AuthTokenType(), "Bearer");
    EXPECT_EQ(http->AuthToken().size(), 64u);
    EXPECT_EQ(http->Get(base + "/again"), "protected /again");
    http->Authentication()->Token()->SetOAuth(nullptr);
    server->SetActive(false);
}

TEST_F(HTTPClientComponentTest, OptionsCopyThemselves) {
    TjovTCPTLS_Options tcp;
    tcp.CertFile = "c.pem";
    tcp.VerifyCertificate = true;
    tcp.Version = tls1_3;
    tcp.IOHandler = iohSChannel;
    tcp.ALPNProtocols()->Add("h2");
    tcp.SChannel_Options()->CertHash = "ab12";
    TjovNetHTTPTLS_Options tls;
    tls.Assign(&tcp);
    EXPECT_EQ(tls.CertFile, "c.pem");
    EXPECT_TRUE(tls.VerifyCertificate);
    EXPECT_EQ(tls.Version, tls1_3);
    EXPECT_EQ(tls.IOHandler, iohSChannel);
    ASSERT_EQ(tls.ALPNProtocols()->Count(), 1);
    EXPECT_EQ(tls.ALPNProtocols()->Strings(0), "h2");
    EXPECT_EQ(tls.SChannel_Options()->CertHash, "ab12");

    TjovNetHTTPAuthentication_Options auth;
    auth.Token()->SetJWT(jwt.get());
    auth.Token()->ReadTimeout = 5;
    TjovNetHTTPAuthentication_Options copy;
    copy.Assign(&auth);
    // The link is copied, not the token source: both option sets point to the same object.
    EXPECT_EQ(copy.Token()->JWT(), jwt.get());
    EXPECT_EQ(copy.Token()->ReadTimeout, 5);
    TjovHttpLogFile log;
    log.FileName = "x.log";
    http->SetLogOptions(&log);
    EXPECT_EQ(http->LogOptions()->FileName, "x.log");
    // A freed token source leaves no link behind.
    jwt.reset();
    EXPECT_EQ(copy.Token()->JWT(), nullptr);
}

TEST_F(HTTPClientComponentTest, TheSChannelTransportCarriesRequestsWithTheChainAndNameChecked) {
    // The SChannel transport trusts the CAs of its Root store: a folder of the configuration folder.
    const std::string config = GFiles->File("schannel-config");
    const std::string root = config + "/certstores/CurrentUser/Root";
    // Runs before the environment is changed, so the early return of a failed ASSERT leaves
    // nothing to restore.
    ASSERT_EQ(std::system(
                  ("mkdir -p '" + root + "' && cp '" + GFiles->File("ca.pem") + "' '" + root + "/'").c_str()),
              0);
    const char* saved = std::getenv("RAVELNET_CONFIG_DIR");
    // The text is copied because setenv may invalidate what getenv returned; afterwards the
    // pointer only tells whether the variable was set.
    const std::string savedValue = saved != nullptr ? saved : "";
    ::setenv("RAVELNET_CONFIG_DIR", config.c_str(), 1);

    http->TLSOptions()->IOHandler = iohSChannel;
    http->TLSOptions()->VerifyCertificate = true;
    TStringStream body("a body");
    EXPECT_EQ(http->Post(Secure("/s"), &body), "POST /s a body");
    // Shows that the option really chose this transport, since the request would succeed over
    // OpenSSL as well.
    EXPECT_NE(dynamic_cast<TjovNetSSLIOHandlerSocketSChannel*>(http->TLSHandler()), nullptr);
    TMemoryStream big;
    http->Get(Secure("/big"), &big);
    EXPECT_EQ(big.Size(), 16 * 1024 * 1024);
    EXPECT_EQ(SHA256Hex(&big), Echo("X-SHA256"));
    // The name is checked with the chain: a certificate of the trusted CA for another name is refused,
    // and taken with the check off.
    TSServer other(*GFiles, {"-www"}, "sni");
    const std::string otherURL = "https://localhost:" + std::to_string(other.Port) + "/";
    EXPECT_ANY_THROW(http->Get(otherURL));
    http->TLSOptions()->VerifyCertificate = false;
    EXPECT_TRUE(Has(http->Get(otherURL), "s_server")) << other.Output();

    // The environment belongs to the whole process and later tests would see the change. An unset
    // variable is removed again rather than left empty. The checks above are EXPECTs, so a failed
    // one still gets here.
    if (saved != nullptr)
        ::setenv("RAVELNET_CONFIG_DIR", savedValue.c_str(), 1);
    else
        ::unsetenv("RAVELNET_CONFIG_DIR");
}

} // namespace
} // namespace jov::testing
