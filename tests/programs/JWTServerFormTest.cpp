// The server program's window made in the test process (offscreen): its controls and settings, the log
// lines of every token family through real python3-websockets upgrades and curl requests, refusals,
// stopping and starting, a port text that is no number, missing key files, many clients at once, and two
// windows on one thread.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "FJWT_Server.h"
#include "ProgramTestSupport.h"
#include "Vcl.h"

namespace jov {
namespace {

using namespace jov::testing;

constexpr const char* kSecret = "plum-418-lid-harbor";
constexpr const char* kTestPage =
    "<html><head><title>Ravelnet JWT Server</title></head><body>JWT Test Page.</body></html>";

std::vector<std::string> LinesOf(TFRMJWTServer& AForm) {
    std::vector<std::string> lines;
    TStrings* l = AForm.memoLog->Lines();
    for (int i = 0; i < l->Count(); ++i)
        lines.push_back(l->Strings(i));
    return lines;
}

int CountPrefix(TFRMJWTServer& AForm, const std::string& APrefix) {
    int n = 0;
    for (const std::string& l : LinesOf(AForm))
        n += l.rfind(APrefix, 0) == 0;
    return n;
}

std::string Shown(TFRMJWTServer& AForm) {
    std::string s;
    for (const std::string& l : LinesOf(AForm))
        s += l.substr(0, 160) + "\n";
    return s;
}

// Runs the window's loop until the memo holds ACount lines (the queued lines are drained meanwhile).
bool WaitForLineCount(TFRMJWTServer& AForm, size_t ACount, int ATimeoutMS = 20000) {
    return Application->ProcessMessagesUntil([&] { return LinesOf(AForm).size() >= ACount; }, ATimeoutMS);
}

// Lets whatever is still on its way arrive, so a test can say that nothing more came.
void Settle(int AMS = 300) {
    Application->ProcessMessagesUntil([] { return false; }, AMS);
}

bool PortAccepts(int APort) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(APort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

class JWTServerForm : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Keys = new TTempFolder;
        GenerateKeys(Keys->Path);
        GenerateCurveKeys(Keys->Path);
        Tokens = MintTokens(Keys->Path, kSecret);
    }
    static void TearDownTestSuite() {
        delete Keys;
        Keys = nullptr;
    }

    // A window whose configuration folder holds the generated keys and a port override.
    TFRMJWTServer* MakeWindow(int& APort, const std::string& AFolder = "",
                              const std::string& AESKeyFile = "") {
        APort = FreeTCPPort();
        const std::string folder = AFolder.empty() ? Keys->Path : AFolder;
        WritePortOverride(folder, APort, AESKeyFile);
        setenv("RAVELNET_CONFIG_DIR", folder.c_str(), 1);
        TFRMJWTServer* form = New<TFRMJWTServer>(nullptr);
        FForms.push_back(form);
        return form;
    }
    void TearDown() override {
        for (TFRMJWTServer* f : FForms)
            Free(f);
        FForms.clear();
        unsetenv("RAVELNET_CONFIG_DIR");
    }
    void FreeWindow(TFRMJWTServer* AForm) {
        FForms.erase(std::find(FForms.begin(), FForms.end(), AForm));
        Free(AForm);
    }

    static inline TTempFolder* Keys = nullptr;
    static inline std::map<std::string, TMinted> Tokens;

private:
    std::vector<TFRMJWTServer*> FForms;
};

TEST_F(JWTServerForm, GenkeysMakesPrivateKeysOnlyTheOwnerReadsAndKeepsThem) {
    EXPECT_EQ(ModeOf(Keys->Path), 0700);
    for (const char* k : {"jwt_rsa_private.pem", "jwt_ec_private.pem"})
        EXPECT_EQ(ModeOf(Keys->Path + "/" + k), 0600) << k;
    // Public halves as SubjectPublicKeyInfo blocks: 9 lines for RSA-2048, 4 for P-256.
    auto lineCount = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
    const std::string rsa = ReadFile(Keys->Path + "/jwt_rsa_public.pem");
    const std::string ec = ReadFile(Keys->Path + "/jwt_ec_public.pem");
    EXPECT_EQ(rsa.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    EXPECT_EQ(lineCount(rsa), 9);
    EXPECT_EQ(lineCount(ec), 4);
    EXPECT_NE(Shell("openssl pkey -pubin -in " + Quote(Keys->Path + "/jwt_ec_public.pem") + " -noout -text"),
              "");
    // A second run keeps every key as it was.
    const std::string before = ReadFile(Keys->Path + "/jwt_rsa_private.pem") + ec;
    GenerateKeys(Keys->Path);
    EXPECT_EQ(ReadFile(Keys->Path + "/jwt_rsa_private.pem") + ReadFile(Keys->Path + "/jwt_ec_public.pem"),
              before);
}

TEST_F(JWTServerForm, WindowHasEveryControlAndStartsAtOnce) {
    int port = 0;
    TFRMJWTServer* f = MakeWindow(port);
    EXPECT_EQ(f->Caption(), "Ravelnet JWT Server");
    EXPECT_EQ(f->ClientWidth(), 527);
    EXPECT_EQ(f->ClientHeight(), 561);
    EXPECT_EQ(f->Position(), poScreenCenter);
    EXPECT_EQ(f->Font().Name(), "Tahoma");
    EXPECT_EQ(f->Font().Size(), 8);
    struct TCase {
        TControl* Control;
        const char* Name;
        TWinControl* Parent;
        const char* Text;
    };
    const TCase cases[] = {
        {f->pnlLeft, "pnlLeft", f, nullptr},
        {f->btnStart, "btnStart", f->pnlLeft, "Start"},
        {f->btnStop, "btnStop", f->pnlLeft, "Stop"},
        {f->pnlOptions, "pnlOptions", f, nullptr},
        {f->lblOptions, "lblOptions", f->pnlOptions, "Options"},
        {f->lblHost, "lblHost", f->pnlOptions, "Host:"},
        {f->lblPort, "lblPort", f->pnlOptions, "Port:"},
        {f->lblDefault, "lblDefault", f->pnlOptions, "Default"},
        {f->txtHost, "txtHost", f->pnlOptions, "127.0.0.1"},
        {f->txtDefaultPort, "txtDefaultPort", f->pnlOptions, nullptr},
        {f->memoLog, "memoLog", f, nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NE(c.Control, nullptr);
        EXPECT_EQ(c.Control->Name(), c.Name);
        EXPECT_EQ(c.Control->Parent(), c.Parent);
        if (c.Text != nullptr) {
            EXPECT_EQ(c.Control->Text(), c.Text);
        }
        EXPECT_GT(c.Control->Width(), 0);
        EXPECT_GT(c.Control->Height(), 0);
    }
    // The port text is the override's; the stored one is 5430.
    EXPECT_EQ(f->txtDefaultPort->Text(), std::to_string(port));
    EXPECT_TRUE(f->lblOptions->Font().Style().Contains(fsBold));
    EXPECT_FALSE(f->lblHost->Font().Style().Contains(fsBold));
    // Every control is on the form and inside its client area.
    const std::vector<TControlInfo> shown = ListControls(*f);
    ASSERT_FALSE(shown.empty());
    const TControlInfo& client = shown.front();
    for (const TCase& c : cases) {
        auto it =
            std::find_if(shown.begin(), shown.end(), [&](const TControlInfo& i) { return i.Name == c.Name; });
        ASSERT_NE(it, shown.end()) << c.Name;
        EXPECT_GE(it->Left, client.Left) << c.Name;
        EXPECT_GE(it->Top, client.Top) << c.Name;
        EXPECT_LE(it->Left + it->Width, client.Left + client.Width) << c.Name;
        EXPECT_LE(it->Top + it->Height, client.Top + client.Height) << c.Name;
    }
    // The components with the stored settings that matter to the road.
    EXPECT_EQ(f->server->Owner(), f);
    EXPECT_EQ(f->JWTServer->Owner(), f);
    EXPECT_TRUE(f->server->Authentication()->Enabled);
    EXPECT_FALSE(f->server->Authentication()->AllowNonAuth);
    EXPECT_FALSE(f->server->Authentication()->URL()->Enabled);
    EXPECT_FALSE(f->server->Authentication()->Session()->Enabled);
    EXPECT_EQ(f->server->Authentication()->JWT()->JWT(), f->JWTServer);
    EXPECT_EQ(f->server->NotifyEvents(), neNoSync);
    EXPECT_TRUE(f->server->Options()->HTMLFiles);
    EXPECT_EQ(f->server->SSLOptions()->Port, 5450);
    EXPECT_EQ(f->server->SSLOptions()->Version, tls1_3);
    EXPECT_EQ(f->server->SSLOptions()->Password, "qrt.key");
    EXPECT_EQ(f->server->SSLOptions()->OpenSSL_Options()->APIVersion, oslAPI_1_1);
    EXPECT_FALSE(f->server->SSL());
    EXPECT_EQ(f->JWTServer->JWTOptions().Algorithms().HS().Secret, kSecret);
    EXPECT_EQ(f->JWTServer->JWTOptions().Algorithms().RS().PublicKeyText().find("-----BEGIN PUBLIC KEY-----"),
              0u);
    EXPECT_FALSE(f->server->OnError);
    EXPECT_FALSE(f->server->OnDisconnect);

    // FormCreate clicked Start: the server listens and the first line says so.
    EXPECT_TRUE(f->server->Active());
    ASSERT_TRUE(WaitForLineCount(*f, 1));
    EXPECT_EQ(LinesOf(*f).front(), "#Server Started: 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(f->server->Bindings()->Count(), 1);
    EXPECT_TRUE(PortAccepts(port));
}

// Each family is admitted, greeted and logged exactly once with header and payload; a token far larger
// than usual too. The window's one ES key decides the curve: P-256 (stored), P-384 or P-521.
TEST_F(JWTServerForm, EveryTokenFamilyIsAdmittedAndLoggedOnce) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> windows = {
        {"", {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "HSlarge"}},
        {"jwt_ec384_public.pem", {"ES384"}},
        {"jwt_ec521_public.pem", {"ES512"}},
    };
    for (const auto& [esKey, names] : windows) {
        SCOPED_TRACE(esKey);
        int port = 0;
        TFRMJWTServer* f = MakeWindow(port, "", esKey);
        ASSERT_TRUE(WaitForLineCount(*f, 1));
        TPythonPeer client(kClientScript, {"127.0.0.1", std::to_string(port)});
        size_t expected = 1;
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const TMinted& t = Tokens.at(name);
            client.WriteLine(name + " " + t.Token);
            EXPECT_EQ(client.ReadLine(), name + " admitted JWT Token Successful") << Shown(*f);
            ++expected;
            ASSERT_TRUE(WaitForLineCount(*f, expected)) << Shown(*f);
            EXPECT_EQ(LinesOf(*f).back(), "#Valid JWT: " + t.Header + " " + t.Payload);
        }
        Settle();
        EXPECT_EQ(LinesOf(*f).size(), expected) << Shown(*f);
        EXPECT_EQ(CountPrefix(*f, "#Valid JWT: "), static_cast<int>(names.size()));
        FreeWindow(f);
    }
}

TEST_F(JWTServerForm, RefusedTokensLogTheirReasonAndNoTokenLogsNothing) {
    int port = 0;
    TFRMJWTServer* f = MakeWindow(port);
    ASSERT_TRUE(WaitForLineCount(*f, 1));
    TPythonPeer client(kClientScript, {"127.0.0.1", std::to_string(port)});
    struct TCase {
        std::string Name;
        std::string Prefix; // "" for no line at all
    };
    const TCase cases[] = {
        {"wrongsecret", "#Invalid JWT: "}, {"expired", "#Invalid JWT: "},
        {"notyet", "#Invalid JWT: "},      {"ES384p256", "#Invalid JWT: "},
        {"ES512p256", "#Invalid JWT: "},   {"twoparts", "#exception: "},
        {"nonsense", "#exception: "},      {"none", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t before = LinesOf(*f).size();
        client.WriteLine(c.Name + " " + (c.Name == "none" ? std::string("-") : Tokens.at(c.Name).Token));
        EXPECT_EQ(client.ReadLine().rfind(c.Name + " refused ", 0), 0u);
        if (!c.Prefix.empty()) {
            ASSERT_TRUE(WaitForLineCount(*f, before + 1)) << Shown(*f);
            EXPECT_EQ(LinesOf(*f).back().rfind(c.Prefix, 0), 0u) << LinesOf(*f).back();
        }
        Settle();
        EXPECT_EQ(LinesOf(*f).size(), before + (c.Prefix.empty() ? 0 : 1)) << Shown(*f);
    }
    EXPECT_EQ(CountPrefix(*f, "#Valid JWT: "), 0);
}

TEST_F(JWTServerForm, HTTPRequestsNeedATokenExceptForTheBuiltInFiles) {
    int port = 0;
    TFRMJWTServer* f = MakeWindow(port);
    ASSERT_TRUE(WaitForLineCount(*f, 1));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string bearer = "-H " + Quote("Authorization: Bearer " + Tokens.at("RS256").Token) + " ";
    TCurlReply page = Curl(bearer + Quote(base + "/"));
    EXPECT_EQ(page.Status, 200);
    EXPECT_EQ(page.Body, kTestPage);
    EXPECT_EQ(Curl("-X POST -d x=1 " + bearer + Quote(base + "/form")).Status, 200);
    EXPECT_EQ(Curl(Quote(base + "/")).Status, 401);
    EXPECT_EQ(Curl(Quote(base + "/favicon.ico")).Status, 401);
    EXPECT_EQ(Curl("-H " + Quote("Authorization: Bearer " + Tokens.at("wrongsecret").Token) + " " +
                   Quote(base + "/"))
                  .Status,
              401);
    for (const char* file : {"/Ravelnet.js", "/RavelnetFlash.js", "/RavelnetEventSource.js", "/Ravelnet.html",
                             "/WebSocketMain.swf"}) {
        const TCurlReply r = Curl(Quote(base + file));
        EXPECT_EQ(r.Status, 200) << file;
        EXPECT_FALSE(r.Body.empty()) << file;
    }
    Settle();
    // The page requests with a valid token were logged; the built-in files went past the token check.
    EXPECT_EQ(CountPrefix(*f, "#Valid JWT: "), 2) << Shown(*f);
}

TEST_F(JWTServerForm, StopLogsAndFreesThePortAndAPortTextThatIsNoNumberLeavesItStopped) {
    int port = 0;
    TFRMJWTServer* f = MakeWindow(port);
    ASSERT_TRUE(WaitForLineCount(*f, 1));
    const std::string address = "127.0.0.1:" + std::to_string(port);
    f->btnStop->Click();
    EXPECT_FALSE(f->server->Active());
    ASSERT_TRUE(WaitForLineCount(*f, 2));
    EXPECT_EQ(LinesOf(*f).back(), "#Server Stopped: " + address);
    EXPECT_FALSE(PortAccepts(port));

    for (const char* text : {"abc", "", "54x30"}) {
        SCOPED_TRACE(text);
        f->txtDefaultPort->SetText(text);
        try {
            f->btnStart->Click();
            ADD_FAILURE() << "no error";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), "'" + std::string(text) + "' is not a valid integer value");
        }
        EXPECT_FALSE(f->server->Active());
    }
    Settle();
    EXPECT_EQ(LinesOf(*f).size(), 2u) << Shown(*f);

    // Started again on the same port, it admits again.
    f->txtDefaultPort->SetText(std::to_string(port));
    f->btnStart->Click();
    ASSERT_TRUE(WaitForLineCount(*f, 3));
    EXPECT_EQ(LinesOf(*f).back(), "#Server Started: " + address);
    // Start on a running server changes nothing (its listeners keep their bindings).
    f->btnStart->Click();
    EXPECT_EQ(f->server->Bindings()->Count(), 1);
    TPythonPeer client(kClientScript, {"127.0.0.1", std::to_string(port)});
    client.WriteLine("HS256 " + Tokens.at("HS256").Token);
    EXPECT_EQ(client.ReadLine(), "HS256 admitted JWT Token Successful");
}

// Key files that are missing or hold no key: one line each, that family refuses its tokens, and the HS
// family still works.
TEST_F(JWTServerForm, MissingOrBrokenKeyFilesAreOneLineAndOnlyThatFamilyRefuses) {
    TTempFolder folder;
    WriteFile(folder.Path + "/jwt_ec_public.pem", "no key in here\n");
    int port = 0;
    TFRMJWTServer* f = MakeWindow(port, folder.Path);
    ASSERT_TRUE(WaitForLineCount(*f, 3));
    const std::vector<std::string> first = LinesOf(*f);
    // One line per key file, in either order, before the server starts.
    const std::set<std::string> keyLines(first.begin(), first.begin() + 2);
    EXPECT_EQ(keyLines, (std::set<std::string>{"#Key file not found: " + folder.Path + "/jwt_rsa_public.pem",
                                               "#Key file not readable: " + folder.Path +
                                                   "/jwt_ec_public.pem: not a PEM public key"}));
    EXPECT_EQ(first[2], "#Server Started: 127.0.0.1:" + std::to_string(port));
    TPythonPeer client(kClientScript, {"127.0.0.1", std::to_string(port)});
    for (const char* name : {"RS256", "ES256"}) {
        const size_t before = LinesOf(*f).size();
        client.WriteLine(std::string(name) + " " + Tokens.at(name).Token);
        EXPECT_EQ(client.ReadLine().rfind(std::string(name) + " refused ", 0), 0u);
        ASSERT_TRUE(WaitForLineCount(*f, before + 1)) << Shown(*f);
        const std::string last = LinesOf(*f).back();
        EXPECT_TRUE(last.rfind("#Invalid JWT: ", 0) == 0 || last.rfind("#exception: ", 0) == 0) << last;
    }
    client.WriteLine("HS256 " + Tokens.at("HS256").Token);
    EXPECT_EQ(client.ReadLine(), "HS256 admitted JWT Token Successful");

    // A configuration folder that does not exist at all: both key lines, and the window still starts.
    setenv("RAVELNET_CONFIG_DIR", "/nonexistent/ravelnet-test", 1);
    TFRMJWTServer* g = New<TFRMJWTServer>(nullptr);
    std::unique_ptr<TFRMJWTServer, void (*)(TFRMJWTServer*)> hold(g, [](TFRMJWTServer* x) { Free(x); });
    ASSERT_TRUE(WaitForLineCount(*g, 2));
    EXPECT_EQ((std::set<std::string>{LinesOf(*g)[0], LinesOf(*g)[1]}),
              (std::set<std::string>{"#Key file not found: /nonexistent/ravelnet-test/jwt_rsa_public.pem",
                                     "#Key file not found: /nonexistent/ravelnet-test/jwt_ec_public.pem"}));
    // It listens on the stored port when that is free; moved to a free one, HS tokens are admitted.
    g->btnStop->Click();
    const int other = FreeTCPPort();
    g->txtDefaultPort->SetText(std::to_string(other));
    g->btnStart->Click();
    TPythonPeer second(kClientScript, {"127.0.0.1", std::to_string(other)});
    second.WriteLine("HS384 " + Tokens.at("HS384").Token);
    EXPECT_EQ(second.ReadLine(), "HS384 admitted JWT Token Successful");
}

TEST_F(JWTServerForm, TwentyClientsAtOnceAreEachAdmittedAndLogged) {
    int port = 0;
    TFRMJWTServer* f = MakeWindow(port);
    ASSERT_TRUE(WaitForLineCount(*f, 1));
    TPythonPeer client(kClientScript, {"127.0.0.1", std::to_string(port)});
    client.WriteLine("many 20 " + Tokens.at("ES256").Token);
    EXPECT_EQ(client.ReadLine(60000), "many 20");
    ASSERT_TRUE(WaitForLineCount(*f, 21)) << Shown(*f);
    Settle();
    const TMinted& t = Tokens.at("ES256");
    int valid = 0;
    for (const std::string& l : LinesOf(*f))
        valid += l == "#Valid JWT: " + t.Header + " " + t.Payload;
    EXPECT_EQ(valid, 20);
    EXPECT_EQ(LinesOf(*f).size(), 21u);
}

// Two windows on the main thread, each with its own server: each memo holds only its own lines, and
// freeing one while its clients are still connecting leaves the other logging.
TEST_F(JWTServerForm, TwoWindowsOnOneThreadKeepTheirOwnLogs) {
    TTempFolder second;
    Shell("cp " + Quote(Keys->Path) + "/jwt_*_public.pem " + Quote(second.Path));
    int portA = 0, portB = 0;
    TFRMJWTServer* a = MakeWindow(portA);
    TFRMJWTServer* b = MakeWindow(portB, second.Path);
    ASSERT_NE(portA, portB);
    ASSERT_TRUE(WaitForLineCount(*a, 1));
    ASSERT_TRUE(WaitForLineCount(*b, 1));
    TPythonPeer toA(kClientScript, {"127.0.0.1", std::to_string(portA)});
    TPythonPeer toB(kClientScript, {"127.0.0.1", std::to_string(portB)});
    toA.WriteLine("HS256 " + Tokens.at("HS256").Token);
    toB.WriteLine("RS512 " + Tokens.at("RS512").Token);
    EXPECT_EQ(toA.ReadLine(), "HS256 admitted JWT Token Successful");
    EXPECT_EQ(toB.ReadLine(), "RS512 admitted JWT Token Successful");
    ASSERT_TRUE(WaitForLineCount(*a, 2));
    ASSERT_TRUE(WaitForLineCount(*b, 2));
    Settle();
    EXPECT_EQ(LinesOf(*a).back(),
              "#Valid JWT: " + Tokens.at("HS256").Header + " " + Tokens.at("HS256").Payload);
    EXPECT_EQ(LinesOf(*b).back(),
              "#Valid JWT: " + Tokens.at("RS512").Header + " " + Tokens.at("RS512").Payload);
    EXPECT_EQ(LinesOf(*a).size(), 2u);
    EXPECT_EQ(LinesOf(*b).size(), 2u);

    // Window a goes with the line of an admitted client still queued (nothing drained the loop since):
    // that line must not reach its freed memo.
    toA.WriteLine("HS384 " + Tokens.at("HS384").Token);
    EXPECT_EQ(toA.ReadLine(), "HS384 admitted JWT Token Successful");
    FreeWindow(a);
    Settle();
    EXPECT_FALSE(PortAccepts(portA));
    a = MakeWindow(portA);
    ASSERT_TRUE(WaitForLineCount(*a, 1));
    TPythonPeer toA2(kClientScript, {"127.0.0.1", std::to_string(portA)});

    // Window a goes while twenty of its clients are on their way: lines its connection threads queued
    // and the loop has not drained must not reach its freed memo.
    toA2.WriteLine("many 20 " + Tokens.at("HS512").Token);
    Application->ProcessMessagesUntil([&] { return LinesOf(*a).size() > 3; }, 20000);
    FreeWindow(a);
    EXPECT_FALSE(PortAccepts(portA));
    toA2.ReadLine(60000);
    toB.WriteLine("ES256 " + Tokens.at("ES256").Token);
    EXPECT_EQ(toB.ReadLine(), "ES256 admitted JWT Token Successful");
    ASSERT_TRUE(WaitForLineCount(*b, 3));
    Settle();
    EXPECT_EQ(LinesOf(*b).size(), 3u) << Shown(*b);
}

} // namespace
} // namespace jov
