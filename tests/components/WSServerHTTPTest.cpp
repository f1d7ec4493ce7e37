// The server's HTTP/1.1 side through curl and raw sockets: the authentication gate (Basic, bearer JWT
// tokens minted by PyJWT, the configurations that must not let requests through unchecked), files under
// the document root with every traversal attempt refused, and the program's own handlers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "NetPythonPeer.h"
#include "ShellTestSupport.h"
#include "WSServerHTTPTestSupport.h"
#include "WSServerTestSupport.h"
#include "jovHTTP_JWT_Server.h"
#include "jovHTTP_OAuth2_Server.h"
#include "jovWebSocket_DocumentCache.h"
#include "jovWebSocket_Server.h"

namespace jov {
namespace {

using testing::Curl;
using testing::Quote;
using testing::Shell;
using testing::TCurlReply;
using testing::THTTPTestServer;
using testing::TPythonPeer;
using testing::TRawClient;

const char* kMintScript = R"PY(
import sys, time, jwt
secret = sys.argv[1]
T = int(time.time())
ok = {"iss": "ravelnet", "iat": T - 5, "nbf": T - 5, "exp": T + 3600}
good = jwt.encode(ok, secret, algorithm="HS256")
print("valid", good)
print("expired", jwt.encode({"iss": "ravelnet", "iat": T - 700, "exp": T - 60}, secret, algorithm="HS256"))
print("othersecret", jwt.encode(ok, secret + "!", algorithm="HS256"))
)PY";

constexpr const char* kSecret = "the secret of the http tests";

class WSServerHTTPTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Tokens = testing::MintTokens(kMintScript, {kSecret}, 3); }
    static inline std::map<std::string, std::string> Tokens;

    void SetUp() override {
        Jwt.reset(New<TjovHTTPComponentServer_JWT>(nullptr));
        Jwt->JWTOptions().Algorithms().HS().Secret = kSecret;
    }
    // Bearer tokens checked by Jwt on kept-alive connections.
    void StartWithBearerTokens(THTTPTestServer& f) {
        f.Server->Authentication()->Enabled = true;
        f.Server->Authentication()->JWT()->SetJWT(Jwt.get());
        f.Server->SetKeepAlive(true);
        f.Server->SetActive(true);
    }
    TOwned<TjovHTTPComponentServer_JWT> Jwt;
};

std::string Bearer(const std::string& AToken, const std::string& AScheme = "Bearer") {
    return "-H " + Quote("Authorization: " + AScheme + " " + AToken) + " ";
}

// ---- the authentication gate ----

TEST_F(WSServerHTTPTest, GateAdmitsOnlyWhatAConfiguredCheckAccepts) {
    struct TCase {
        std::string Name;
        std::function<void(THTTPTestServer&)> Setup;
        std::string Args;
        int Status;
        // Expected WWW-Authenticate value of a refusal ("" for none).
        std::string Challenge;
    };
    auto on = [](THTTPTestServer& f) { f.Server->Authentication()->Enabled = true; };
    auto basic = [&](THTTPTestServer& f) {
        on(f);
        f.Server->Authentication()->Basic()->Enabled = true;
        f.Server->Authentication()->AuthUsers()->Add("ann=pw1");
        f.Server->Authentication()->AuthUsers()->Add("bob=");
    };
    auto jwt = [&](THTTPTestServer& f) {
        on(f);
        f.Server->Authentication()->JWT()->SetJWT(Jwt.get());
    };
    const std::string basicChallenge = "Basic realm=\"Ravelnet 4.4.8\"";
    const std::vector<TCase> cases = {
        {"authentication off", [](THTTPTestServer&) {}, "", 200, ""},
        // Configurations that used to let every request through unchecked.
        {"on, nothing to check with", on, "", 401, ""},
        {"on, nothing to check with, credentials sent", on, "-u ann:pw1 ", 401, ""},
        {"on, OAuth 2 linked without TLS",
         [&](THTTPTestServer& f) {
             on(f);
             f.Server->Authentication()->OAuth()->SetOAuth2(
                 New<TjovHTTPComponentServer_OAuth2>(f.Server.get()));
         },
         Bearer("any-token"), 401, ""},
        {"Basic, right password", basic, "-u ann:pw1 ", 200, ""},
        {"Basic, wrong password", basic, "-u ann:pw2 ", 401, basicChallenge},
        {"Basic, password of another user", basic, "-u bob:pw1 ", 401, basicChallenge},
        {"Basic, user with an empty password", basic, "-u bob: ", 200, ""},
        {"Basic, unknown user", basic, "-u carl:pw1 ", 401, basicChallenge},
        {"Basic, no credentials", basic, "", 401, basicChallenge},
        {"JWT, valid token", jwt, Bearer(Tokens["valid"]), 200, ""},
        {"JWT, scheme in lower case", jwt, Bearer(Tokens["valid"], "bearer"), 200, ""},
        {"JWT, expired token", jwt, Bearer(Tokens["expired"]), 401, "Bearer error=\"invalid_token\""},
        {"JWT, token of another secret", jwt, Bearer(Tokens["othersecret"]), 401,
         "Bearer error=\"invalid_token\""},
        {"JWT, no token", jwt, "", 401, "Bearer"},
        {"JWT, Basic credentials only", jwt, "-u ann:pw1 ", 401, "Bearer"},
        {"JWT and Basic, Basic credentials",
         [&](THTTPTestServer& f) {
             basic(f);
             jwt(f);
         },
         "-u ann:pw1 ", 200, ""},
        {"JWT and Basic, valid token",
         [&](THTTPTestServer& f) {
             basic(f);
             jwt(f);
         },
         Bearer(Tokens["valid"]), 200, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        THTTPTestServer f;
        c.Setup(f);
        f.Server->SetActive(true);
        const TCurlReply r = Curl(c.Args + Quote(f.URL("/page?x=1")));
        EXPECT_EQ(r.Status, c.Status) << r.Head << f.All();
        if (c.Status == 200) {
            EXPECT_EQ(r.Body, "from the program");
            EXPECT_TRUE(f.Has("get:/page"));
        } else {
            EXPECT_FALSE(f.Has("get:/page")) << "the program never saw it";
            EXPECT_EQ(r.Header("WWW-Authenticate"), c.Challenge) << r.Head;
        }
        // Other methods pass the same gate.
        const TCurlReply other = Curl("-X DELETE " + c.Args + Quote(f.URL("/thing")));
        EXPECT_EQ(other.Status, c.Status) << other.Head;
        EXPECT_EQ(f.Has("other:DELETE:/thing"), c.Status == 200);
    }
}

// Counts the status lines of what a raw request got back.
int StatusLines(const std::string& AReply) {
    int n = 0;
    for (size_t at = AReply.find("HTTP/1.1 "); at != std::string::npos; at = AReply.find("HTTP/1.1 ", at + 1))
        ++n;
    return n;
}

TEST_F(WSServerHTTPTest, RefusedBearerTokenIsAnsweredOnceAndTheConnectionCloses) {
    THTTPTestServer f;
    StartWithBearerTokens(f);
    TRawClient client(f.Port);
    client.Send("GET /a HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + Tokens["expired"] + "\r\n\r\n");
    const std::string reply = client.ReadAll();
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u) << reply;
    EXPECT_EQ(StatusLines(reply), 1) << reply;
    EXPECT_NE(reply.find("WWW-Authenticate: Bearer error=\"invalid_token\"\r\n"), std::string::npos) << reply;
}

TEST_F(WSServerHTTPTest, EachKeptAliveRequestShowsItsOwnToken) {
    THTTPTestServer f;
    StartWithBearerTokens(f);
    TRawClient client(f.Port);
    client.Send("GET /first HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + Tokens["valid"] + "\r\n\r\n");
    const std::string first = client.ReadUntil("from the program");
    ASSERT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u) << first;
    // The same connection, no token this time: the first request's token does not carry over.
    client.Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string second = client.ReadAll();
    EXPECT_EQ(second.rfind("HTTP/1.1 401 ", 0), 0u) << second;
    EXPECT_FALSE(f.Has("get:/second")) << f.All();
}

// ---- the document root ----

class WSServerDocumentRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/jov-docroot-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        Base = dir;
        Root = Base + "/root";
        Write(Base + "/secret.txt", "TOP SECRET");
        ASSERT_EQ(mkdir(Root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((Root + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((Root + "/dir").c_str(), 0755), 0);
        Write(Root + "/index.html", "<p>index</p>");
        Write(Root + "/sub/a.txt", "in sub");
        Write(Root + "/dir/inner.txt", "inner");
        ASSERT_EQ(symlink("../secret.txt", (Root + "/out").c_str()), 0);
        ASSERT_EQ(symlink((Base + "/secret.txt").c_str(), (Root + "/sub/abs").c_str()), 0);
        ASSERT_EQ(symlink("index.html", (Root + "/in").c_str()), 0);
        // Links that stay inside by an absolute name or through a folder, and a folder link that leaves.
        ASSERT_EQ(symlink((Root + "/index.html").c_str(), (Root + "/absin").c_str()), 0);
        ASSERT_EQ(symlink("dir", (Root + "/dirlink").c_str()), 0);
        ASSERT_EQ(symlink("..", (Root + "/up").c_str()), 0);
        // A root whose name is a prefix of a sibling folder's must not reach into the sibling.
        ASSERT_EQ(mkdir((Base + "/rootx").c_str(), 0755), 0);
        Write(Base + "/rootx/TOP.txt", "TOP SECRET sibling");
    }
    void TearDown() override { Shell("rm -rf " + Quote(Base)); }
    static void Write(const std::string& AName, const std::string& AText) {
        std::ofstream(AName, std::ios::binary) << AText;
    }
    std::string Base, Root;
};

TEST_F(WSServerDocumentRootTest, FilesUnderTheRootServedAndEveryWayOutRefused) {
    THTTPTestServer f;
    f.Server->SetDocumentRoot(Root + "/");
    f.Server->SetActive(true);
    struct TCase {
        std::string Path, Body;
    };
    const std::vector<TCase> served = {
        {"/index.html", "<p>index</p>"}, {"/sub/a.txt", "in sub"},        {"//sub//./a.txt", "in sub"},
        {"/sub/%61.txt", "in sub"},      {"/in", "<p>index</p>"},         {"/dir/inner.txt", "inner"},
        {"/absin", "<p>index</p>"},      {"/dirlink/inner.txt", "inner"},
    };
    for (const TCase& c : served) {
        SCOPED_TRACE(c.Path);
        const TCurlReply r = Curl("--path-as-is " + Quote(f.URL(c.Path)));
        EXPECT_EQ(r.Status, 200) << r.Head;
        EXPECT_EQ(r.Body, c.Body);
    }
    // A link's type is that of the file it leads to.
    EXPECT_NE(Curl(Quote(f.URL("/in"))).Head.find("text/html"), std::string::npos);
    const std::vector<std::string> refused = {
        "/../secret.txt",
        "/sub/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt",
        "/sub/..%2f..%2fsecret.txt",
        "/..%5csecret.txt",
        "/sub%5c..%5c..%5csecret.txt",
        "/../rootx/TOP.txt",
        "/%00index.html",
        "/index.html%00",
        "/index.html%00.txt",
        "/%2F" + Base.substr(1) + "/secret.txt",
        "/out",
        "/sub/abs",
        "/up/secret.txt",
        "/up/rootx/TOP.txt",
        "/dir",
        "/dir/",
        "/",
        "/missing.txt",
    };
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        const TCurlReply r = Curl("--path-as-is " + Quote(f.URL(path)));
        EXPECT_EQ(r.Body.find("TOP SECRET"), std::string::npos) << r.Body;
        EXPECT_NE(r.Body, "<p>index</p>");
        EXPECT_NE(r.Body, "inner");
        // Either refused by the HTTP server itself or not served from disk and left to the program.
        if (r.Status == 200) {
            EXPECT_EQ(r.Body, "from the program") << r.Head;
        }
    }
}

TEST_F(WSServerDocumentRootTest, DocumentFilesPassTheGateFirst) {
    THTTPTestServer f;
    f.Server->SetDocumentRoot(Root);
    f.Server->Authentication()->Enabled = true;
    f.Server->Authentication()->Basic()->Enabled = true;
    f.Server->Authentication()->AuthUsers()->Add("ann=pw1");
    f.Server->SetActive(true);
    const TCurlReply refused = Curl(Quote(f.URL("/index.html")));
    EXPECT_EQ(refused.Status, 401);
    EXPECT_NE(refused.Body, "<p>index</p>");
    const TCurlReply served = Curl("-u ann:pw1 " + Quote(f.URL("/index.html")));
    EXPECT_EQ(served.Status, 200);
    EXPECT_EQ(served.Body, "<p>index</p>");
}

TEST_F(WSServerDocumentRootTest, LargeFileServedWhole) {
    std::string big;
    big.reserve(3 << 20);
    for (int i = 0; big.size() < (3u << 20); ++i)
        big += std::to_string(i) + ",";
    Write(Root + "/big.txt", big);
    THTTPTestServer f;
    f.Server->SetDocumentRoot(Root);
    f.Server->SetActive(true);
    const TCurlReply r = Curl(Quote(f.URL("/big.txt")));
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body.size(), big.size());
    EXPECT_TRUE(r.Body == big);
}

// Small files are answered from a copy once read: every change on disk between two requests must show,
// over HTTP/1.1 and HTTP/2 alike, and no change may lead out of the root.
TEST_F(WSServerDocumentRootTest, CopiesOfSmallFilesFollowEveryChangeOnDisk) {
    ASSERT_EQ(mkdir((Root + "/deep").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((Base + "/outside").c_str(), 0755), 0);
    const std::map<std::string, std::string> files = {
        {"/inplace.txt", "first version"}, {"/renamed.txt", "before rename"},
        {"/removed.txt", "to be removed"}, {"/linked.txt", "a plain file"},
        {"/deep/file.txt", "deep inside"},
    };
    for (const auto& [path, text] : files)
        Write(Root + path, text);
    Write(Base + "/replacement", "after  rename");
    Write(Base + "/outside/file.txt", "TOP SECRET deep");
    ASSERT_EQ(symlink("../secret.txt", (Base + "/link-out").c_str()), 0);
    ASSERT_EQ(symlink(Base.c_str(), (Base + "/dir-out").c_str()), 0);
    // Files are taken in only once their last change is a second old.
    ::usleep(1200 * 1000);

    THTTPTestServer f;
    f.Server->SetDocumentRoot(Root);
    f.Server->HTTP2Options()->Enabled = true;
    f.Server->SetActive(true);
    auto fetch = [&](const std::string& APath, const std::string& AHow) {
        return Curl(AHow + Quote(f.URL(APath)));
    };
    const std::vector<std::string> ways = {"", "--http2-prior-knowledge "};
    auto expectServed = [&](const std::string& APath, const std::string& ABody) {
        for (const std::string& how : ways) {
            SCOPED_TRACE(APath + " " + how);
            const TCurlReply r = fetch(APath, how);
            EXPECT_EQ(r.Status, 200) << r.Head;
            EXPECT_EQ(r.Body, ABody);
            EXPECT_EQ(r.Header("Content-Length"), std::to_string(ABody.size()));
        }
    };
    auto expectNotFromDisk = [&](const std::string& APath) {
        for (const std::string& how : ways) {
            SCOPED_TRACE(APath + " " + how);
            const TCurlReply r = fetch(APath, how);
            EXPECT_EQ(r.Body.find("TOP SECRET"), std::string::npos) << r.Body;
            EXPECT_EQ(r.Body, "from the program") << r.Head;
        }
    };
    const uint64_t hitsBefore = TjovDocumentCache::Shared().Hits();
    for (const auto& [path, text] : files)
        expectServed(path, text);
    // Each file was read once and answered from its copy after that.
    EXPECT_GE(TjovDocumentCache::Shared().Hits() - hitsBefore, files.size());

    // Changed in place within the same second, same size, its modification time put back: the change
    // time still tells.
    struct stat before {};
    ASSERT_EQ(stat((Root + "/inplace.txt").c_str(), &before), 0);
    {
        std::fstream file(Root + "/inplace.txt", std::ios::in | std::ios::out | std::ios::binary);
        file.write("FIRST", 5);
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (Root + "/inplace.txt").c_str(), times, 0), 0);
    expectServed("/inplace.txt", "FIRST version");
    // Replaced by a rename (same size), removed, swapped for a link out of the root, a folder on the way
    // swapped for a link out of the root.
    ASSERT_EQ(rename((Base + "/replacement").c_str(), (Root + "/renamed.txt").c_str()), 0);
    expectServed("/renamed.txt", "after  rename");
    ASSERT_EQ(unlink((Root + "/removed.txt").c_str()), 0);
    expectNotFromDisk("/removed.txt");
    ASSERT_EQ(rename((Base + "/link-out").c_str(), (Root + "/linked.txt").c_str()), 0);
    expectNotFromDisk("/linked.txt");
    ASSERT_EQ(rename((Root + "/deep").c_str(), (Base + "/deep-old").c_str()), 0);
    ASSERT_EQ(symlink((Base + "/outside").c_str(), (Root + "/deep").c_str()), 0);
    expectNotFromDisk("/deep/file.txt");
    // The way back in: a link inside the root is followed again, a folder put back is served again.
    ASSERT_EQ(unlink((Root + "/linked.txt").c_str()), 0);
    ASSERT_EQ(symlink("inplace.txt", (Root + "/linked.txt").c_str()), 0);
    expectServed("/linked.txt", "FIRST version");
    ASSERT_EQ(unlink((Root + "/deep").c_str()), 0);
    ASSERT_EQ(rename((Base + "/deep-old").c_str(), (Root + "/deep").c_str()), 0);
    expectServed("/deep/file.txt", "deep inside");
}

} // namespace
} // namespace jov
