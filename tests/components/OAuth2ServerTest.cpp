// The OAuth 2 authorization server component on a TLS WebSocket-and-HTTP server, driven by real clients:
// python's oauthlib for the code flow, http.client and raw TLS sockets for the refusals, and the
// websockets package for upgrades carrying the issued bearer token.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "NetTLSTestSupport.h"
#include "NetWSServerTestSupport.h"
#include "Resources.h"
#include "Threads.h"
#include "jovBase_Helpers.h"
#include "jovHTTP_Helpers.h"
#include "jovHTTP_OAuth2_Server.h"
#include "jovHTTP_OAuth_Client.h"
#include "jovWebSocket_Server.h"

namespace jov {
namespace {

using jov::testing::BindToFreeLoopbackPort;
using jov::testing::FreeTCPPort;
using jov::testing::TPythonPeer;

// One request per input line (JSON); one answer line per request, tab-separated:
//   status, Location, Content-Type, JSON body parsed (1/0), its error_description, the body (\\ \n \r \t
//   escaped), then the headers named in HEADERS. {"raw": text} sends the octets over a fresh TLS socket
//   and answers "raw\t<reply>"; {"ws": token} opens wss:// with that bearer token (none when empty) and
//   answers "ws\topen:<reply>" or "ws\trefused".
const char* kHTTPSClientScript = R"PY(
import sys, json, ssl, socket, http.client, asyncio
port = int(sys.argv[1])
ctx = ssl.create_default_context(cafile=sys.argv[2])
HEADERS = ["WWW-Authenticate", "Cache-Control", "Pragma", "X-Frame-Options", "Content-Security-Policy"]
def esc(t):
    return t.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t")
async def ws(token):
    import websockets
    hdrs = {"Authorization": "Bearer " + token} if token else {}
    try:
        async with websockets.connect("wss://127.0.0.1:%d/" % port, ssl=ctx, extra_headers=hdrs,
                                      open_timeout=10, ping_interval=None) as w:
            await w.send("hi")
            return "ws\topen:" + await asyncio.wait_for(w.recv(), 10)
    except Exception as e:
        return "ws\trefused"
def req(c):
    if "raw" in c:
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                            server_hostname="localhost")
        s.sendall(c["raw"].encode("latin-1"))
        data = b""
        try:
            while True:
                d = s.recv(65536)
                if not d: break
                data += d
        except Exception:
            pass
        return "raw\t" + esc(data.decode("latin-1"))
    if "ws" in c:
        return asyncio.run(ws(c["ws"]))
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    body = c.get("b")
    conn.request(c["m"], c["p"], body=body.encode() if body is not None else None, headers=c.get("h", {}))
    r = conn.getresponse()
    try:
        text = r.read().decode("utf-8", "replace")
    except Exception:
        text = ""
    conn.close()
    parsed, desc = "0", ""
    try:
        j = json.loads(text)
        parsed = "1"
        desc = j.get("error_description", "")
    except Exception:
        pass
    return "\t".join([str(r.status), r.getheader("Location", ""), r.getheader("Content-Type", ""), parsed,
                      esc(desc), esc(text)] + [r.getheader(n, "") for n in HEADERS])
for line in sys.stdin:
    try:
        res = req(json.loads(line))
    except Exception as e:
        res = "exception\t" + esc(repr(e))
    print(res, flush=True)
)PY";

// The code flow with oauthlib's WebApplicationClient, step by step; one "NAME\tvalue" line per step.
// Arguments: port, CA file, client id, client secret, redirect URI, user, password, and how the client
// goes: "body" (credentials in the form), "basic" (HTTP Basic), "S256" or "plain" (PKCE, credentials in
// the form).
const char* kOAuthFlowScript = R"PY(
import sys, ssl, http.client, re, asyncio, urllib.parse, json, base64
from oauthlib.oauth2 import WebApplicationClient
port, cafile, client_id, secret, redirect, user, password, mode = sys.argv[1:9]
ctx = ssl.create_default_context(cafile=cafile)
base = "https://127.0.0.1:%d" % int(port)
def out(name, value):
    print(name + "\t" + str(value).replace("\n", " "), flush=True)
def call(method, target, body=None, headers={}):
    c = http.client.HTTPSConnection("127.0.0.1", int(port), context=ctx, timeout=10)
    c.request(method, target, body=body, headers=headers)
    r = c.getresponse()
    try: text = r.read().decode()
    except Exception: text = ""
    c.close()
    return r, text
def form(d):
    return {"Content-Type": "application/x-www-form-urlencoded"}, urllib.parse.urlencode(d)
async def ws(token):
    import websockets
    try:
        async with websockets.connect("wss://127.0.0.1:%d/" % int(port), ssl=ctx,
                                      extra_headers={"Authorization": "Bearer " + token},
                                      open_timeout=10, ping_interval=None) as w:
            await w.send("hi")
            return "open:" + await asyncio.wait_for(w.recv(), 10)
    except Exception:
        return "refused"
try:
    client = WebApplicationClient(client_id)
    state = "s&t=a te"
    pkce = {}
    if mode in ("S256", "plain"):
        verifier = client.create_code_verifier(64)
        # oauthlib 3.2 answers None for a plain challenge, which is the verifier itself (RFC 7636 4.2).
        challenge = verifier if mode == "plain" else client.create_code_challenge(verifier, mode)
        pkce = {"code_challenge": challenge, "code_challenge_method": mode}
    uri = client.prepare_request_uri(base + "/jov/oauth2/auth", redirect_uri=redirect,
                                     scope=["read", "write"], state=state, **pkce)
    target = uri[len(base):]
    r, page = call("GET", target)
    out("PAGE", "%d %s" % (r.status, r.getheader("Content-Type")))
    out("SCOPESHOWN", "read write" in page)
    m = re.search(r'name="id" value="([0-9a-f]+)"', page)
    out("ID", m.group(1) if m else "")
    # Posted like the page's form does: to the page's own address, credentials in the body.
    h, b = form({"request_type": "sign-in", "id": m.group(1), "username": user, "password": password})
    r, _ = call("POST", target, b, h)
    location = r.getheader("Location", "")
    out("SIGNIN", "%d %s" % (r.status, location))
    client.parse_request_uri_response(location, state=state)
    out("CODE", client.code)
    h = {"Content-Type": "application/x-www-form-urlencoded"}
    creds = {"client_secret": secret}
    if mode == "basic":
        # RFC 6749 2.3.1: each half form-urlencoded, then Base64.
        pair = urllib.parse.quote_plus(client_id) + ":" + urllib.parse.quote_plus(secret)
        h["Authorization"] = "Basic " + base64.b64encode(pair.encode()).decode()
        creds = {}
    body = client.prepare_request_body(code=client.code, redirect_uri=redirect, include_client_id=mode != "basic",
                                       code_verifier=verifier if pkce else None, **creds)
    r, text = call("POST", "/jov/oauth2/token", body, h)
    out("NOSTORE", "%s %s" % (r.getheader("Cache-Control"), r.getheader("Pragma")))
    out("TOKENTYPE", r.getheader("Content-Type"))
    tok = client.parse_request_body_response(text, scope=["read", "write"])
    out("TOKEN", "%s %s %s %d" % (tok["token_type"], tok["access_token"], tok.get("refresh_token", "-"),
                                  int(tok["expires_in"])))
    out("SCOPE", tok["scope"] if isinstance(tok["scope"], str) else " ".join(tok["scope"]))
    out("WSTOKEN", asyncio.run(ws(tok["access_token"])))
    code_body = body
    first_access = tok["access_token"]
    ids = {} if mode == "basic" else {"client_id": client_id}
    body = client.prepare_refresh_body(refresh_token=tok["refresh_token"], scope=["read", "write"], **ids,
                                       **creds)
    r, text = call("POST", "/jov/oauth2/token", body, h)
    tok2 = client.parse_request_body_response(text, scope=["read", "write"])
    out("REFRESH", "%s %s" % ("same" if tok2["access_token"] == first_access else "new",
                              "same" if tok2.get("refresh_token") == tok["refresh_token"] else "new"))
    out("WSREFRESHED", asyncio.run(ws(tok2["access_token"])))
    out("WSOLD", asyncio.run(ws(first_access)))
    # The refresh token is spent; its successor works in turn.
    r, text = call("POST", "/jov/oauth2/token", body, h)
    out("OLDREFRESH", "%d %s" % (r.status, json.loads(text).get("error")))
    body = client.prepare_refresh_body(refresh_token=client.refresh_token, **ids, **creds)
    r, text = call("POST", "/jov/oauth2/token", body, h)
    tok3 = json.loads(text)
    out("REFRESH2", "%d %s" % (r.status, tok3.get("scope")))
    out("WSLAST", asyncio.run(ws(tok3.get("access_token", ""))))
    # The code once more: refused, and every token it led to is revoked.
    r, text = call("POST", "/jov/oauth2/token", code_body, h)
    out("SECOND", "%d %s %s" % (r.status, json.loads(text).get("error"), json.loads(text).get("error_description")))
    out("WSREVOKED", asyncio.run(ws(tok3.get("access_token", ""))))
    out("WSBAD", asyncio.run(ws("0" * 64)))
except Exception as e:
    out("EXCEPTION", repr(e))
out("END", "")
)PY";

// Many clients through the whole flow at once against one component, each on its own connection thread
// of the server. Arguments: port, CA file, client id, secret, redirect URI, user, password, clients.
// Prints "DONE <flows that got a token and an echo> <distinct tokens>".
const char* kConcurrentFlowsScript = R"PY(
import sys, ssl, http.client, re, asyncio, urllib.parse, json, threading
port, cafile, client_id, secret, redirect, user, password, n = sys.argv[1:9]
ctx = ssl.create_default_context(cafile=cafile)
def call(method, target, body=None):
    c = http.client.HTTPSConnection("127.0.0.1", int(port), context=ctx, timeout=20)
    c.request(method, target, body=body, headers={"Content-Type": "application/x-www-form-urlencoded"} if body else {})
    r = c.getresponse()
    try: text = r.read().decode()
    except Exception: text = ""
    c.close()
    return r, text
async def ws(token):
    import websockets
    async with websockets.connect("wss://127.0.0.1:%d/" % int(port), ssl=ctx,
                                  extra_headers={"Authorization": "Bearer " + token},
                                  open_timeout=20, ping_interval=None) as w:
        await w.send("hi")
        return await asyncio.wait_for(w.recv(), 20)
tokens, lock = [], threading.Lock()
def flow(i):
    try:
        q = urllib.parse.urlencode({"response_type": "code", "client_id": client_id, "redirect_uri": redirect,
                                    "scope": "s%d" % i, "state": str(i)})
        r, page = call("GET", "/jov/oauth2/auth?" + q)
        rid = re.search(r'name="id" value="([0-9a-f]+)"', page).group(1)
        r, _ = call("POST", "/jov/oauth2/auth", urllib.parse.urlencode(
            {"request_type": "sign-in", "id": rid, "username": user, "password": password}))
        loc = urllib.parse.urlparse(r.getheader("Location"))
        qs = urllib.parse.parse_qs(loc.query)
        if qs["state"][0] != str(i): return
        r, text = call("POST", "/jov/oauth2/token", urllib.parse.urlencode(
            {"grant_type": "authorization_code", "code": qs["code"][0], "redirect_uri": redirect,
             "client_id": client_id, "client_secret": secret}))
        tok = json.loads(text)
        if tok.get("scope") != "s%d" % i: return
        if asyncio.run(ws(tok["access_token"])) == "echo:hi":
            with lock: tokens.append(tok["access_token"])
    except Exception as e:
        print("ERR", repr(e), flush=True)
threads = [threading.Thread(target=flow, args=(i,)) for i in range(int(n))]
for t in threads: t.start()
for t in threads: t.join()
print("DONE", len(tokens), len(set(tokens)), flush=True)
)PY";

std::vector<std::string> SplitTabs(const std::string& ALine) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t tab = ALine.find('\t', start);
        parts.push_back(ALine.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return parts;
}

std::string Unescape(const std::string& AText) {
    std::string out;
    for (size_t i = 0; i < AText.size(); ++i) {
        if (AText[i] == '\\' && i + 1 < AText.size()) {
            const char c = AText[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        } else {
            out += AText[i];
        }
    }
    return out;
}

// The text with its first character changed.
std::string Flipped(std::string A) {
    A[0] = A[0] == '0' ? '1' : '0';
    return A;
}

std::string JSONText(const std::string& A) {
    std::string out = "\"";
    for (char c : A) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

struct TReply {
    int Status = 0;
    std::string Location;
    std::string ContentType;
    bool JSON = false;
    std::string ErrorDescription;
    std::string Body;
    // By name, those the client script reports (empty when absent).
    std::map<std::string, std::string> Headers;
    std::string Header(const std::string& AName) const {
        const auto it = Headers.find(AName);
        return it == Headers.end() ? std::string() : it->second;
    }
};

const char* const kReplyHeaders[] = {"WWW-Authenticate", "Cache-Control", "Pragma", "X-Frame-Options",
                                     "Content-Security-Policy"};

// The TLS server with the OAuth 2 component linked into its authentication; an app registered whose
// redirect URI carries a query of its own.
class OAuth2ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Files = new jov::testing::TTLSFiles();
        InstallOAuth2ServerHooks();
    }
    static void TearDownTestSuite() {
        delete Files;
        Files = nullptr;
    }

    void SetUp() override {
        OAuth2.reset(New<TjovHTTPComponentServer_OAuth2>(nullptr));
        Server.reset(New<TjovWebSocketHTTPServer>(nullptr));
        Port = BindToFreeLoopbackPort(Server.get());
        Server->SSLOptions()->CertFile = Files->File("server.pem");
        Server->SSLOptions()->KeyFile = Files->File("server.key");
        Server->SetSSL(true);
        Server->Authentication()->Enabled = true;
        Server->Authentication()->OAuth()->SetOAuth2(OAuth2.get());
        Server->OnMessage = [](TjovWSConnection* C, const std::string& T) { C->WriteData("echo:" + T); };
        OAuth2->OnOAuth2Authentication = [](TjovWSConnection*, TjovHTTPOAuth2Request*, const std::string& U,
                                            const std::string& P, bool& Authenticated) {
            Authenticated = U == User && P == Password;
        };
        RedirectURI = "https://127.0.0.1:1/callback?app=demo";
        ASSERT_TRUE(OAuth2->RegisterApp("Demo <App>", RedirectURI, ClientId, ClientSecret));
    }
    // Started at the first request, so a test configures the component before any server thread reads
    // it.
    void Start() {
        if (!Server->Active()) Server->SetActive(true);
    }
    void TearDown() override {
        Server->SetActive(false);
        Server.reset();
        OAuth2.reset();
    }

    TPythonPeer& Client() {
        Start();
        if (!FClient)
            FClient = std::make_unique<TPythonPeer>(
                kHTTPSClientScript, std::vector<std::string>{std::to_string(Port), Files->File("ca.pem")});
        return *FClient;
    }
    TReply Request(const std::string& AMethod, const std::string& APath, const std::string& ABody = "",
                   bool AForm = false, const std::string& AAuthorization = "") {
        std::string cmd = "{\"m\":" + JSONText(AMethod) + ",\"p\":" + JSONText(APath);
        if (!ABody.empty() || AMethod == "POST") cmd += ",\"b\":" + JSONText(ABody);
        std::string headers;
        if (AForm) headers += "\"Content-Type\":\"application/x-www-form-urlencoded\"";
        if (!AAuthorization.empty())
            headers +=
                std::string(headers.empty() ? "" : ",") + "\"Authorization\":" + JSONText(AAuthorization);
        if (!headers.empty()) cmd += ",\"h\":{" + headers + "}";
        Client().WriteLine(cmd + "}");
        const std::vector<std::string> f = SplitTabs(Client().ReadLine(30000));
        TReply r;
        if (f.size() < 6) {
            r.Body = f.size() > 1 ? Unescape(f[1]) : "";
            return r;
        }
        r.Status = std::stoi(f[0]);
        r.Location = f[1];
        r.ContentType = f[2];
        r.JSON = f[3] == "1";
        r.ErrorDescription = Unescape(f[4]);
        r.Body = Unescape(f[5]);
        for (size_t i = 0; i < std::size(kReplyHeaders) && 6 + i < f.size(); ++i)
            r.Headers[kReplyHeaders[i]] = f[6 + i];
        return r;
    }
    std::string Raw(const std::string& AOctets) {
        Client().WriteLine("{\"raw\":" + JSONText(AOctets) + "}");
        const std::vector<std::string> f = SplitTabs(Client().ReadLine(30000));
        return f.size() > 1 ? Unescape(f[1]) : "";
    }
    std::string WebSocket(const std::string& AToken) {
        Client().WriteLine("{\"ws\":" + JSONText(AToken) + "}");
        const std::vector<std::string> f = SplitTabs(Client().ReadLine(30000));
        return f.size() > 1 ? f[1] : "";
    }

    // AExtra: more parameters, "&name=value..." as they go on the wire.
    std::string AuthPath(const std::string& ARedirect, const std::string& AScope = "read",
                         const std::string& AState = "xyz", const std::string& AExtra = "") {
        return "/jov/oauth2/auth?response_type=code&client_id=" + ClientId +
               "&redirect_uri=" + Encode(ARedirect) + "&scope=" + Encode(AScope) +
               (AState.empty() ? "" : "&state=" + Encode(AState)) + AExtra;
    }
    static std::string Encode(const std::string& A) {
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : A) {
            if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    }
    // The request id of a shown page.
    static std::string PageID(const std::string& APage) {
        const std::string mark = "name=\"id\" value=\"";
        const size_t at = APage.find(mark);
        if (at == std::string::npos) return {};
        const size_t start = at + mark.size();
        return APage.substr(start, APage.find('"', start) - start);
    }
    TReply SignIn(const std::string& AID, const std::string& AUser = User,
                  const std::string& APassword = Password) {
        return Request("POST", "/jov/oauth2/auth",
                       "request_type=sign-in&id=" + AID + "&username=" + Encode(AUser) +
                           "&password=" + Encode(APassword),
                       true);
    }
    // A code for the registered redirect URI, through page and sign-in.
    std::string NewCode(const std::string& AScope = "read", const std::string& AExtra = "") {
        const TReply page = Request("GET", AuthPath(RedirectURI, AScope, "xyz", AExtra));
        const TReply r = SignIn(PageID(page.Body));
        const size_t at = r.Location.find("code=");
        if (at == std::string::npos) return {};
        return r.Location.substr(at + 5, r.Location.find('&', at) - at - 5);
    }
    TReply Exchange(const std::string& ACode, const std::string& ARedirect, const std::string& ASecret,
                    const std::string& AExtra = "") {
        return Request("POST", "/jov/oauth2/token",
                       "grant_type=authorization_code&code=" + Encode(ACode) +
                           "&redirect_uri=" + Encode(ARedirect) + "&client_id=" + ClientId +
                           "&client_secret=" + Encode(ASecret) + AExtra,
                       true);
    }
    TReply Refresh(const std::string& ARefreshToken, const std::string& AExtra = "") {
        return Request("POST", "/jov/oauth2/token",
                       "grant_type=refresh_token&refresh_token=" + ARefreshToken + "&client_id=" + ClientId +
                           "&client_secret=" + ClientSecret + AExtra,
                       true);
    }
    // The value of a string member of a JSON answer, or empty.
    static std::string Field(const std::string& AJSON, const std::string& AName) {
        const std::string mark = "\"" + AName + "\":\"";
        const size_t at = AJSON.find(mark);
        if (at == std::string::npos) return {};
        const size_t start = at + mark.size();
        return AJSON.substr(start, AJSON.find('"', start) - start);
    }
    static std::string Basic(const std::string& AId, const std::string& ASecret) {
        return "Basic " + EncodeBase64(Encode(AId) + ":" + Encode(ASecret), true);
    }

    static inline jov::testing::TTLSFiles* Files = nullptr;
    static inline const std::string User = "alice";
    // Characters that must survive form encoding.
    static inline const std::string Password = "p&ss=w\xc3\xb6rd +%";
    TOwned<TjovHTTPComponentServer_OAuth2> OAuth2;
    TOwned<TjovWebSocketHTTPServer> Server;
    uint16_t Port = 0;
    std::string RedirectURI, ClientId, ClientSecret;
    std::unique_ptr<TPythonPeer> FClient;
};

// The flow as oauthlib's client goes it, with its credentials in the form or as HTTP Basic, and with PKCE
// of either method.
TEST_F(OAuth2ServerTest, CodeFlowOfOAuthlibGetsTokensThatOpenWebSockets) {
    Start();
    for (const char* mode : {"body", "basic", "S256", "plain"}) {
        SCOPED_TRACE(mode);
        TPythonPeer flow(kOAuthFlowScript, {std::to_string(Port), Files->File("ca.pem"), ClientId,
                                            ClientSecret, RedirectURI, User, Password, mode});
        std::map<std::string, std::string> steps;
        std::string all;
        for (;;) {
            const std::string line = flow.ReadLine(60000);
            all += line + "\n";
            const size_t tab = line.find('\t');
            const std::string name = line.substr(0, tab);
            if (name == "END") break;
            steps[name] = tab == std::string::npos ? "" : line.substr(tab + 1);
        }
        ASSERT_EQ(steps.count("EXCEPTION"), 0u) << all;
        EXPECT_EQ(steps["PAGE"], "200 text/html") << all;
        EXPECT_EQ(steps["SCOPESHOWN"], "True") << all;
        EXPECT_EQ(steps["ID"].size(), 64u) << all;
        // The registered URI already has a query: the code joins it with "&".
        EXPECT_EQ(steps["SIGNIN"].rfind("302 " + RedirectURI + "&code=", 0), 0u) << all;
        EXPECT_EQ(steps["CODE"].size(), 32u) << all;
        EXPECT_EQ(steps["TOKENTYPE"], "application/json") << all;
        EXPECT_EQ(steps["NOSTORE"], "no-store no-cache") << all;
        const std::vector<std::string> token = SplitTabs(ReplaceAllStr(steps["TOKEN"], " ", "\t"));
        ASSERT_EQ(token.size(), 4u) << all;
        EXPECT_EQ(token[0], "Bearer");
        EXPECT_EQ(token[1].size(), 64u);
        EXPECT_EQ(token[2].size(), 64u);
        EXPECT_GE(std::stoi(token[3]), 3590);
        EXPECT_LE(std::stoi(token[3]), 3600);
        EXPECT_EQ(steps["SCOPE"], "read write") << all;
        EXPECT_EQ(steps["WSTOKEN"], "open:echo:hi") << all;
        // A refresh gives a new access token and a new refresh token; the old access token is gone.
        EXPECT_EQ(steps["REFRESH"], "new new") << all;
        EXPECT_EQ(steps["WSREFRESHED"], "open:echo:hi") << all;
        EXPECT_EQ(steps["WSOLD"], "refused") << all;
        EXPECT_EQ(steps["OLDREFRESH"], "400 invalid_grant") << all;
        EXPECT_EQ(steps["REFRESH2"], "200 read write") << all;
        EXPECT_EQ(steps["WSLAST"], "open:echo:hi") << all;
        EXPECT_EQ(steps["SECOND"], "400 invalid_grant Invalid request") << all;
        EXPECT_EQ(steps["WSREVOKED"], "refused") << all;
        EXPECT_EQ(steps["WSBAD"], "refused") << all;
    }
}

// One component serves many flows at once: every client gets its own code, token and scope.
TEST_F(OAuth2ServerTest, ConcurrentFlowsShareOneComponent) {
    const int clients = 12;
    Start();
    TPythonPeer peer(kConcurrentFlowsScript,
                     {std::to_string(Port), Files->File("ca.pem"), ClientId, ClientSecret, RedirectURI, User,
                      Password, std::to_string(clients)});
    std::string line, all;
    do {
        line = peer.ReadLine(120000);
        all += line + "\n";
    } while (line.rfind("DONE", 0) != 0);
    EXPECT_EQ(line, "DONE " + std::to_string(clients) + " " + std::to_string(clients)) << all;
    EXPECT_EQ(OAuth2->Requests()->Count(), clients);
}

// Everything that reaches the page from outside is escaped; the sign-in form posts its credentials.
TEST_F(OAuth2ServerTest, PageEscapesReflectedValuesAndPostsTheForm) {
    ASSERT_NE(win::FindResourceData("JOV_HTML_OAUTH2_AUTHORIZATION"), nullptr);
    const TReply page = Request("GET", AuthPath(RedirectURI, "<script>alert(\"x\")</script>&'"));
    ASSERT_EQ(page.Status, 200) << page.Body;
    EXPECT_EQ(page.Body.find("<script>"), std::string::npos);
    EXPECT_NE(page.Body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39;"),
              std::string::npos)
        << page.Body;
    EXPECT_NE(page.Body.find("Demo &lt;App&gt;"), std::string::npos);
    EXPECT_NE(page.Body.find("charset=\"utf-8\""), std::string::npos);
    EXPECT_NE(page.Body.find("method=\"post\""), std::string::npos);
    EXPECT_EQ(page.Body.find("{%"), std::string::npos);
}

// Requests that never get a code: each answered 404, and none reaches the sign-in handler.
TEST_F(OAuth2ServerTest, AuthorizationRefusals) {
    int signIns = 0;
    OAuth2->OnOAuth2Authentication = [&](TjovWSConnection*, TjovHTTPOAuth2Request*, const std::string&,
                                         const std::string&, bool& A) {
        ++signIns;
        A = true;
    };
    const TReply good = Request("GET", AuthPath(RedirectURI));
    ASSERT_EQ(good.Status, 200);
    const std::string id = PageID(good.Body);
    const struct {
        const char* Name;
        std::string Path;
    } cases[] = {
        {"empty query", "/jov/oauth2/auth?"},
        {"unknown client",
         "/jov/oauth2/auth?response_type=code&client_id=nobody&redirect_uri=" + Encode(RedirectURI)},
        {"other redirect", AuthPath("https://evil.test/callback?app=demo")},
        {"redirect with a suffix", AuthPath(RedirectURI + "x")},
        {"redirect prefix only", AuthPath("https://127.0.0.1:1/callback")},
        {"no redirect", "/jov/oauth2/auth?response_type=code&client_id=" + ClientId},
        // Credentials in a query string are not taken.
        {"sign-in in the query",
         "/jov/oauth2/auth?request_type=sign-in&id=" + id + "&username=alice&password=x"},
    };
    for (const auto& c : cases) {
        const TReply r = Request("GET", c.Path);
        EXPECT_EQ(r.Status, 404) << c.Name;
        EXPECT_TRUE(r.Location.empty()) << c.Name;
    }
    EXPECT_EQ(signIns, 0);

    // An app registered without a redirect URI sends codes nowhere.
    std::string id2, secret2;
    ASSERT_TRUE(OAuth2->RegisterApp("noredirect", "", id2, secret2));
    EXPECT_FALSE(OAuth2->RegisterApp(id2, "", id2, secret2)) << "a second app under an existing client id";
    EXPECT_EQ(
        Request("GET", "/jov/oauth2/auth?response_type=code&client_id=" + id2 + "&redirect_uri=").Status,
        404);
    EXPECT_EQ(Request("GET", "/jov/oauth2/auth?response_type=code&client_id=" + id2 +
                                 "&redirect_uri=" + Encode(RedirectURI))
                  .Status,
              404);
}

// A refused sign-in leaves the page usable; after a successful one the request is spent.
TEST_F(OAuth2ServerTest, SignInRefusedThenAcceptedThenSpent) {
    const TReply page = Request("GET", AuthPath(RedirectURI, "read", "a b&c"));
    const std::string id = PageID(page.Body);
    ASSERT_EQ(id.size(), 64u);
    const TReply wrong = SignIn(id, User, "nope");
    EXPECT_EQ(wrong.Status, 404);
    EXPECT_TRUE(wrong.Location.empty());
    EXPECT_EQ(SignIn(Flipped(id)).Status, 404) << "unknown request";
    const TReply ok = SignIn(id);
    ASSERT_EQ(ok.Status, 302);
    EXPECT_EQ(ok.Location.rfind(RedirectURI + "&code=", 0), 0u) << ok.Location;
    // The state goes back encoded, so it cannot add parameters of its own.
    EXPECT_NE(ok.Location.find("&state=a%20b%26c"), std::string::npos) << ok.Location;
    const TReply again = SignIn(id);
    EXPECT_EQ(again.Status, 302);
    // The error goes back with the client's state too.
    EXPECT_EQ(again.Location, RedirectURI + "&error=invalid_request&state=a%20b%26c");
    EXPECT_EQ(SignIn(id).Status, 404) << "the spent request is gone";
}

// Every refusal of the token endpoint is an RFC 6749 5.2 error with its status, never cached, and telling
// no secret, no submitted code and no other client's id.
TEST_F(OAuth2ServerTest, TokenErrorsCarryTheirStatusAndCode) {
    const std::string code = NewCode();
    ASSERT_EQ(code.size(), 32u);
    std::string otherId, otherSecret;
    ASSERT_TRUE(OAuth2->RegisterApp("other", RedirectURI, otherId, otherSecret));
    const std::string redirect = "&redirect_uri=" + Encode(RedirectURI);
    const std::string client = "&client_id=" + ClientId + "&client_secret=" + ClientSecret;
    const std::string grant = "grant_type=authorization_code&code=" + code;
    const std::string quoted = "x\"}\\\n" + code.substr(1);
    const struct {
        const char* Name;
        std::string Body, Authorization;
        int Status;
        std::string Error, Description;
    } cases[] = {
        {"unknown grant type", "grant_type=password&username=a&password=b" + client, "", 400,
         "unsupported_grant_type", ""},
        {"unknown grant type without a client", "grant_type=foo", "", 400, "unsupported_grant_type", ""},
        {"no grant type", "code=" + code + redirect + client, "", 400, "invalid_request", ""},
        {"no code", "grant_type=authorization_code" + redirect + client, "", 400, "invalid_request", ""},
        {"no redirect URI", grant + client, "", 400, "invalid_request", ""},
        {"a parameter twice", grant + redirect + client + "&code=" + code, "", 400, "invalid_request",
         "Parameter code is given more than once"},
        {"unknown code with quotes",
         "grant_type=authorization_code&code=" + Encode(quoted) + redirect + client, "", 400, "invalid_grant",
         "Authorization Code not found"},
        {"other redirect", grant + "&redirect_uri=" + Encode(RedirectURI + "/x") + client, "", 400,
         "invalid_grant",
         "Redirect_URI " + RedirectURI + " is different from previous value " + RedirectURI + "/x"},
        {"another client's code",
         grant + redirect + "&client_id=" + otherId + "&client_secret=" + otherSecret, "", 400,
         "invalid_grant", "Authorization Code not found"},
        {"wrong secret",
         grant + redirect + "&client_id=" + ClientId + "&client_secret=" + Flipped(ClientSecret), "", 401,
         "invalid_client", "Client authentication failed"},
        {"empty secret", grant + redirect + "&client_id=" + ClientId + "&client_secret=", "", 401,
         "invalid_client", ""},
        {"no client", grant + redirect, "", 401, "invalid_client", ""},
        {"unknown client", grant + redirect + "&client_id=nobody&client_secret=" + ClientSecret, "", 401,
         "invalid_client", "Client authentication failed"},
        {"Basic, wrong secret", grant + redirect, Basic(ClientId, Flipped(ClientSecret)), 401,
         "invalid_client", ""},
        {"Basic, not Base64 of a pair", grant + redirect, "Basic !!!!", 401, "invalid_client", ""},
        {"Basic and a secret in the body", grant + redirect + client, Basic(ClientId, ClientSecret), 400,
         "invalid_request", ""},
        {"Basic and another client_id", grant + redirect + "&client_id=" + otherId,
         Basic(ClientId, ClientSecret), 400, "invalid_request", ""},
        {"refresh without a token", "grant_type=refresh_token" + client, "", 400, "invalid_request", ""},
        {"unknown refresh token", "grant_type=refresh_token&refresh_token=" + std::string(64, 'a') + client,
         "", 400, "invalid_grant", "Refresh Token not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TReply r = Request("POST", "/jov/oauth2/token", c.Body, true, c.Authorization);
        EXPECT_EQ(r.Status, c.Status) << r.Body;
        EXPECT_EQ(r.ContentType, "application/json");
        ASSERT_TRUE(r.JSON) << r.Body;
        EXPECT_EQ(Field(r.Body, "error"), c.Error) << r.Body;
        if (!c.Description.empty()) {
            EXPECT_EQ(r.ErrorDescription, c.Description);
        }
        // A challenge answers exactly the clients that tried Basic.
        const bool basic = c.Authorization.rfind("Basic", 0) == 0 && c.Status == 401;
        EXPECT_EQ(r.Header("WWW-Authenticate"), basic ? "Basic realm=\"Ravelnet 4.4.8\"" : "");
        EXPECT_EQ(r.Header("Cache-Control"), "no-store");
        EXPECT_EQ(r.Header("Pragma"), "no-cache");
        EXPECT_EQ(r.Body.find(ClientSecret), std::string::npos);
        EXPECT_EQ(r.Body.find(code.substr(1)), std::string::npos);
        if (c.Body.find(otherId) != std::string::npos) {
            EXPECT_EQ(r.Body.find(ClientId), std::string::npos);
        }
    }
    // The refusals did not spend the code; Basic credentials are taken in place of the form's.
    const TReply good =
        Request("POST", "/jov/oauth2/token", grant + redirect, true, Basic(ClientId, ClientSecret));
    ASSERT_EQ(good.Status, 200) << good.Body;
    EXPECT_EQ(Field(good.Body, "access_token").size(), 64u) << good.Body;
    EXPECT_EQ(good.Header("Cache-Control"), "no-store");
    EXPECT_EQ(good.Header("Pragma"), "no-cache");
    EXPECT_EQ(WebSocket(Field(good.Body, "access_token")), "open:echo:hi");

    // The code once more: refused, and the tokens it gave are revoked (RFC 6749 4.1.2).
    const TReply replay = Exchange(code, RedirectURI, ClientSecret);
    EXPECT_EQ(replay.Status, 400);
    EXPECT_EQ(Field(replay.Body, "error"), "invalid_grant");
    EXPECT_EQ(WebSocket(Field(good.Body, "access_token")), "refused");
    EXPECT_EQ(Field(Refresh(Field(good.Body, "refresh_token")).Body, "error"), "invalid_grant");
    EXPECT_EQ(Field(Exchange(code, RedirectURI, ClientSecret).Body, "error"), "invalid_grant");
}

// Basic credentials are form-urlencoded before Base64 (RFC 6749 2.3.1), so ids and secrets may hold any
// character, a colon included.
TEST_F(OAuth2ServerTest, BasicCredentialsAreFormEncoded) {
    const std::string id = "app:1 &+%", secret = "s:e+c r/\xc3\xb6%t";
    OAuth2->Apps()->AddApp("odd", RedirectURI, id, secret, 3600, true);
    const TReply page = Request("GET", "/jov/oauth2/auth?response_type=code&client_id=" + Encode(id) +
                                           "&redirect_uri=" + Encode(RedirectURI));
    const std::string location = SignIn(PageID(page.Body)).Location;
    const size_t at = location.find("code=");
    ASSERT_NE(at, std::string::npos) << location;
    const std::string body = "grant_type=authorization_code&code=" + location.substr(at + 5) +
                             "&redirect_uri=" + Encode(RedirectURI);
    EXPECT_EQ(Request("POST", "/jov/oauth2/token", body, true, Basic(id, secret + "x")).Status, 401);
    const TReply r = Request("POST", "/jov/oauth2/token", body, true, Basic(id, secret));
    EXPECT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(Field(r.Body, "access_token").size(), 64u) << r.Body;
}

// A refresh without scope keeps the granted one, a narrower one is given, a wider one is refused; the
// granted scope stays what a later refresh is measured by.
TEST_F(OAuth2ServerTest, RefreshScopes) {
    std::string granted;
    for (int i = 0; i < 200; ++i)
        granted += (i ? " s" : "s") + std::to_string(i);
    const TReply first = Exchange(NewCode(granted), RedirectURI, ClientSecret);
    ASSERT_EQ(Field(first.Body, "scope"), granted) << first.Body;
    std::string refresh = Field(first.Body, "refresh_token");
    const struct {
        std::string Scope;
        int Status;
        std::string Answer; // the token's scope, or the error
    } cases[] = {
        {"", 200, granted},
        {"s7", 200, "s7"},
        {"", 200, granted},
        {"s199 s0", 200, "s199 s0"},
        {granted, 200, granted},
        {"s1 admin", 400, "invalid_scope"},
        {granted + " s200", 400, "invalid_scope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Scope.substr(0, 20));
        const TReply r = Refresh(refresh, c.Scope.empty() ? "" : "&scope=" + Encode(c.Scope));
        EXPECT_EQ(r.Status, c.Status) << r.Body.substr(0, 200);
        EXPECT_EQ(Field(r.Body, c.Status == 200 ? "scope" : "error"), c.Answer);
        if (c.Status == 200) refresh = Field(r.Body, "refresh_token");
    }
    // The refused refresh did not spend the token.
    EXPECT_EQ(Refresh(refresh).Status, 200);
}

// The authorization endpoint refuses what it cannot serve by redirecting back to the client with the
// error and the client's state (when it sent one); its page never shows inside a frame.
TEST_F(OAuth2ServerTest, AuthorizationErrorsGoBackToTheClient) {
    const std::string base =
        "/jov/oauth2/auth?client_id=" + ClientId + "&redirect_uri=" + Encode(RedirectURI);
    const std::string challenge = std::string(43, 'c');
    const struct {
        const char* Name;
        std::string Path, Location;
    } cases[] = {
        {"token response", base + "&response_type=token&state=s%201",
         RedirectURI + "&error=unsupported_response_type&state=s%201"},
        {"no response type", base + "&state=s", RedirectURI + "&error=invalid_request&state=s"},
        {"no state", base + "&response_type=id_token", RedirectURI + "&error=unsupported_response_type"},
        {"unknown PKCE method",
         base + "&response_type=code&code_challenge=" + challenge + "&code_challenge_method=S512",
         RedirectURI + "&error=invalid_request"},
        {"short challenge", base + "&response_type=code&code_challenge=" + challenge.substr(1),
         RedirectURI + "&error=invalid_request"},
        {"challenge with a bad character",
         base + "&response_type=code&code_challenge=" + challenge + "%2B&code_challenge_method=plain",
         RedirectURI + "&error=invalid_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TReply r = Request("GET", c.Path);
        EXPECT_EQ(r.Status, 302);
        EXPECT_EQ(r.Location, c.Location);
    }
    EXPECT_EQ(OAuth2->Requests()->Count(), 0) << "no refusal keeps a record";

    const TReply page = Request("GET", AuthPath(RedirectURI, "read", ""));
    ASSERT_EQ(page.Status, 200);
    EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.Header("Content-Security-Policy"), "frame-ancestors 'none'");
    // No state asked, none given back.
    const TReply signIn = SignIn(PageID(page.Body));
    EXPECT_EQ(signIn.Location.rfind(RedirectURI + "&code=", 0), 0u) << signIn.Location;
    EXPECT_EQ(signIn.Location.find("state"), std::string::npos) << signIn.Location;
}

// A code asked for with a PKCE challenge is given only for its verifier (RFC 7636 4.6); refusals leave
// the code usable. A verifier for a code without a challenge is refused: the challenge was stripped.
TEST_F(OAuth2ServerTest, PKCEVerifiers) {
    const std::string verifier = "dBjftJeZ4CVP-mJ92K9cUWPB1GIrvNbgmWp-P-zx8b5";
    const struct {
        const char* Method;
        std::string Challenge;
    } methods[] = {
        // BASE64URL(SHA-256(verifier)), worked out with Python's hashlib.
        {"S256", "ZgQYaKwNBbl9c32ra2bnIGSZF5vLIcmY68dvWcAibiw"},
        {"plain", verifier},
    };
    for (const auto& m : methods) {
        SCOPED_TRACE(m.Method);
        const std::string code =
            NewCode("read", "&code_challenge=" + m.Challenge + "&code_challenge_method=" + m.Method);
        ASSERT_EQ(code.size(), 32u);
        const struct {
            std::string Extra;
            int Status;
            std::string Error;
        } cases[] = {
            {"", 400, "invalid_request"},
            {"&code_verifier=" + verifier.substr(1), 400, "invalid_request"},
            {"&code_verifier=" + Flipped(verifier), 400, "invalid_grant"},
            {"&code_verifier=" + m.Challenge + (m.Method == std::string("S256") ? "" : "x"), 400,
             "invalid_grant"},
            {"&code_verifier=" + verifier, 200, ""},
        };
        for (const auto& c : cases) {
            const TReply r = Exchange(code, RedirectURI, ClientSecret, c.Extra);
            EXPECT_EQ(r.Status, c.Status) << c.Extra << ": " << r.Body;
            EXPECT_EQ(Field(r.Body, "error"), c.Error) << c.Extra;
        }
    }
    const TReply stripped = Exchange(NewCode(), RedirectURI, ClientSecret, "&code_verifier=" + verifier);
    EXPECT_EQ(stripped.Status, 400);
    EXPECT_EQ(Field(stripped.Body, "error"), "invalid_grant");
}

// Bodies are read by their announced length, which must be present and within the cap.
TEST_F(OAuth2ServerTest, TokenBodyNeedsABoundedLength) {
    OAuth2->OAuth2Options()->MaxBodySize = 256;
    const std::string head = "POST /jov/oauth2/token HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n";
    EXPECT_EQ(Raw(head + "\r\n").rfind("HTTP/1.1 411", 0), 0u);
    EXPECT_EQ(Raw(head + "Content-Length: 0\r\n\r\n").rfind("HTTP/1.1 411", 0), 0u);
    // A length that is no number leaves the framing unknown: the head is refused before any endpoint.
    EXPECT_EQ(Raw(head + "Content-Length: -5\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
    EXPECT_EQ(Raw(head + "Content-Length: 99999999999999999999\r\n\r\n").rfind("HTTP/1.1 411", 0), 0u);
    EXPECT_EQ(Raw(head + "Content-Length: 257\r\n\r\n" + std::string(257, 'a')).rfind("HTTP/1.1 413", 0), 0u);
    // A body within the cap is read by its length.
    const std::string code = NewCode();
    const std::string body = "grant_type=authorization_code&code=" + code +
                             "&redirect_uri=" + Encode(RedirectURI) + "&client_id=" + ClientId +
                             "&client_secret=" + ClientSecret;
    const std::string reply =
        Raw(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_NE(reply.find("\"access_token\""), std::string::npos) << reply;
}

TEST_F(OAuth2ServerTest, CodesAndPagesExpire) {
    OAuth2->OAuth2Options()->PendingExpiresIn = 1;
    const std::string code = NewCode();
    ASSERT_EQ(code.size(), 32u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(Exchange(code, RedirectURI, ClientSecret).ErrorDescription, "Authorization Code not found");
    EXPECT_EQ(OAuth2->Requests()->Count(), 0);

    // A page not signed in within its time.
    const std::string id = PageID(Request("GET", AuthPath(RedirectURI)).Body);
    ASSERT_EQ(id.size(), 64u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(SignIn(id).Status, 404);
}

// An access token past its expiry no longer opens a WebSocket, while its refresh token still gives a new
// one; once the refresh token has expired too, the record goes.
TEST_F(OAuth2ServerTest, AccessTokensExpireBeforeTheirRefreshTokens) {
    OAuth2->GetApp(ClientId)->ExpiresIn = 2;
    OAuth2->OAuth2Options()->RefreshTokenExpiresIn = 4;
    const TReply t = Exchange(NewCode(), RedirectURI, ClientSecret);
    const std::string token = Field(t.Body, "access_token");
    ASSERT_EQ(token.size(), 64u) << t.Body;
    EXPECT_EQ(WebSocket(token), "open:echo:hi");
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    // The bearer check finds the access token expired and forgets it, and only it.
    EXPECT_EQ(WebSocket(token), "refused");
    EXPECT_EQ(OAuth2->Requests()->Count(), 1);
    const TReply refreshed = Refresh(Field(t.Body, "refresh_token"));
    ASSERT_EQ(refreshed.Status, 200) << refreshed.Body;
    const std::string second = Field(refreshed.Body, "access_token");
    EXPECT_NE(second, token);
    EXPECT_EQ(WebSocket(second), "open:echo:hi");
    EXPECT_EQ(WebSocket(token), "refused");

    std::this_thread::sleep_for(std::chrono::milliseconds(4200));
    const TReply late = Refresh(Field(refreshed.Body, "refresh_token"));
    EXPECT_EQ(late.Status, 400) << late.Body;
    EXPECT_EQ(Field(late.Body, "error"), "invalid_grant");
    EXPECT_EQ(WebSocket(second), "refused");
    EXPECT_EQ(OAuth2->Requests()->Count(), 0);
}

// Pages beyond the cap of pending records are refused until old ones expire or are used.
TEST_F(OAuth2ServerTest, PendingRequestsAreCapped) {
    OAuth2->OAuth2Options()->MaxPendingRequests = 3;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Request("GET", AuthPath(RedirectURI)).Status, 200) << i;
    EXPECT_EQ(Request("GET", AuthPath(RedirectURI)).Status, 503);
    EXPECT_EQ(OAuth2->Requests()->Count(), 3);
}

TEST_F(OAuth2ServerTest, DisabledEndpointsAreNotHandled) {
    OAuth2->OAuth2Options()->Token()->Enabled = false;
    OAuth2->OAuth2Options()->Authorization()->Enabled = false;
    // The requests go on to the server's own HTTP handling, whatever that answers.
    EXPECT_NE(Request("POST", "/jov/oauth2/token", "grant_type=authorization_code&code=x", true).Status, 200);
    EXPECT_NE(Request("GET", AuthPath(RedirectURI)).Status, 200);
    EXPECT_EQ(OAuth2->Requests()->Count(), 0);
}

// ---- the component without a server ----

TEST(OAuth2ComponentTest, TokensOfOneComponentAreNotValidAtAnother) {
    TOwned<TjovHTTPComponentServer_OAuth2> a(New<TjovHTTPComponentServer_OAuth2>(nullptr));
    TOwned<TjovHTTPComponentServer_OAuth2> b(New<TjovHTTPComponentServer_OAuth2>(nullptr));
    std::string id, secret;
    ASSERT_TRUE(a->RegisterApp("app", "https://x/cb", id, secret));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_NE(id, secret);
    auto request = MakeShared<TjovHTTPOAuth2Request>();
    EXPECT_THROW(request->NewToken(), Exception);
    request->App = a->GetApp(id);
    request->CurrentState = oat2AccessToken;
    request->NewToken();
    a->Requests()->AddItem(request);
    const std::string token = request->Token()->AccessToken();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(a->IsOAuth2TokenValid(nullptr, token));
    EXPECT_FALSE(b->IsOAuth2TokenValid(nullptr, token));
    EXPECT_FALSE(a->IsOAuth2TokenValid(nullptr, ""));
    EXPECT_FALSE(a->IsOAuth2TokenValid(nullptr, token.substr(0, 63)));
    TStringList lines;
    lines.Add("GET / HTTP/1.1");
    lines.Add("Authorization: Bearer " + token);
    EXPECT_TRUE(a->IsOAuth2TokenValid(nullptr, &lines));
    // The hook may veto a valid token.
    a->OnOAuth2AfterValidateAccessToken = [](TObject*, TjovWSConnection*, TjovHTTPOAuth2Request*, bool& V) {
        V = false;
    };
    EXPECT_FALSE(a->IsOAuth2TokenValid(nullptr, token));
    // Refreshing renews the access token and keeps the refresh token.
    const std::string refresh = request->Token()->RefreshToken();
    request->RefreshToken();
    EXPECT_NE(request->Token()->AccessToken(), token);
    EXPECT_EQ(request->Token()->RefreshToken(), refresh);
    EXPECT_EQ(a->Requests()->GetRequestByRefreshToken(refresh), request);
    EXPECT_TRUE(a->UnRegisterApp(id));
    EXPECT_EQ(a->GetApp(id), nullptr);
}

TEST(OAuth2HelpersTest, QueryAndFormDecoding) {
    const struct {
        std::string In, Out;
    } decode[] = {
        {"a+b", "a b"},
        {"%41%42", "AB"},
        {"%2e%2E", ".."},
        {"%zz", "%zz"},
        {"%4", "%4"},
        {"%", "%"},
        {"%00x", std::string("\0x", 2)},
        {"%C3%B6", "\xc3\xb6"},
        {"100%", "100%"},
    };
    for (const auto& c : decode)
        EXPECT_EQ(URLDecodeValue(c.In), c.Out) << c.In;

    const TjovQueryPairs pairs = SplitQueryPairs("a=1&b=%3D2&&c&d=x%26y&a=3&e%3D=v");
    EXPECT_EQ(QueryPairValue(pairs, "a"), "1");
    EXPECT_EQ(QueryPairValue(pairs, "b"), "=2");
    EXPECT_EQ(QueryPairValue(pairs, "c"), "");
    EXPECT_EQ(QueryPairValue(pairs, "d"), "x&y");
    EXPECT_EQ(QueryPairValue(pairs, "e="), "v");
    EXPECT_EQ(QueryPairValue(pairs, "missing"), "");

    const struct {
        std::vector<std::string> Lines;
        std::string Query;
    } queries[] = {
        {{"GET /p?x=1&y=2 HTTP/1.1", "Host: h"}, "x=1&y=2"},
        {{"GET /p HTTP/1.1"}, ""},
        {{"GET /p?a?b HTTP/1.1"}, "a?b"},
        {{":method=GET", ":path=/jov/oauth2/auth?client_id=c", ":scheme=https"}, "client_id=c"},
        {{":method=GET", ":path=/x"}, ""},
        {{}, ""},
    };
    for (const auto& c : queries) {
        TStringList lines;
        for (const auto& l : c.Lines)
            lines.Add(l);
        EXPECT_EQ(GetRequestQuery(&lines), c.Query) << (c.Lines.empty() ? "" : c.Lines[0]);
    }

    const struct {
        std::string In, Out;
    } html[] = {
        {"plain", "plain"},
        {"<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
        {"{%app.name%}", "{%app.name%}"},
    };
    for (const auto& c : html)
        EXPECT_EQ(HTMLEscape(c.In), c.Out) << c.In;
}

TEST(OAuthClientTest, LocalServerOptions) {
    TjovHTTPOAuth_LocalServerOptions o;
    EXPECT_EQ(o.GetURL(), "http://127.0.0.1:8080");
    o.SSL = true;
    o.Port = 9443;
    EXPECT_EQ(o.GetURL(), "https://127.0.0.1:9443");
    o.RedirectURL = "https://app.test/cb";
    EXPECT_EQ(o.GetURL(), "https://app.test/cb");
    TjovHTTPOAuth_LocalServerOptions copy;
    copy.Assign(&o);
    EXPECT_EQ(copy.GetURL(), "https://app.test/cb");
    TjovHTTPOAuth_AuthorizationServer s;
    s.Scope()->Add("  read ");
    s.Scope()->Add("write");
    EXPECT_EQ(s.GetScope(), "read write");
}

// A client built on the base: its local server answers the redirect through the component's handler, and
// stops and starts again on its port.
class TTestOAuthClient : public TjovHTTPComponentClient_OAuth {
public:
    using TjovHTTPComponentClient_OAuth::TjovHTTPComponentClient_OAuth;
    void DoLocalServerCommandGet(TNetContext*, TNetHTTPRequestInfo* ARequestInfo,
                                 TNetHTTPResponseInfo* AResponseInfo) override {
        AResponseInfo->ContentText = "redirect " + ARequestInfo->Document + " " + ARequestInfo->QueryParams;
    }
    void Start() override { StartLocalServer(); }
};

TEST(OAuthClientTest, LocalServerServesTheRedirectAndStops) {
    TOwned<TTestOAuthClient> client(New<TTestOAuthClient>(nullptr));
    client->LocalServerOptions()->Port = FreeTCPPort();
    const std::string url = client->LocalServerOptions()->GetURL() + "/cb?code=abc&state=1";
    auto fetch = [&](int& ACode) {
        // The handler may be synchronised with this thread: keep its queue drained meanwhile.
        std::string out;
        std::atomic<bool> done{false};
        std::thread t([&] {
            out = jov::testing::RunShell("curl -s --max-time 10 \"" + url + "\"", &ACode, 20);
            done = true;
        });
        while (!done)
            CheckSynchronize(10);
        t.join();
        return out;
    };
    int rc = -1;
    client->Start();
    ASSERT_NE(client->LocalServer(), nullptr);
    EXPECT_EQ(fetch(rc), "redirect /cb code=abc&state=1");
    EXPECT_EQ(rc, 0);
    client->Stop();
    EXPECT_FALSE(client->LocalServer()->Active());
    fetch(rc);
    EXPECT_NE(rc, 0) << "nothing listens once stopped";
    client->Start();
    EXPECT_EQ(fetch(rc), "redirect /cb code=abc&state=1");
}

} // namespace
} // namespace jov
