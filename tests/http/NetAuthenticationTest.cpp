#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "NetAuthTestSupport.h"
#include "NetPythonPeer.h"
#include "StringList.h"
#include "jovNetAuthentication.h"
#include "jovNetAuthenticationDigest.h"
#include "jovNetAuthenticationManager.h"
#include "jovNetAuthenticationNTLM.h"
#include "jovNetAuthenticationSSPI.h"
#include "jovNetCoderMIME.h"
#include "jovNetHTTPHeaderInfo.h"

using namespace jov;
using jov::testing::THttpReply;
using jov::testing::THttpTestConnection;
using jov::testing::TPythonPeer;

namespace {

template <class T> TOwned<T> Make() {
    return MakeOwned<T>();
}

void SetChallenge(TNetAuthentication& AAuth, const std::vector<std::string>& ALines) {
    TStringList lines;
    for (const std::string& l : ALines)
        lines.Add(l);
    AAuth.SetAuthParams(&lines);
}

// The parameters of an Authorization value written by a scheme, read back by the same rules.
std::unique_ptr<TStringList> ParamsOf(const std::string& AValue) {
    auto list = std::make_unique<TStringList>();
    ParseAuthParams(AValue.substr(AValue.find(' ') + 1), list.get());
    return list;
}

std::string BytesHex(const TNetBytes& ABytes) {
    std::string out;
    for (unsigned char c : ABytes) {
        static const char* d = "0123456789ABCDEF";
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// A Digest scheme whose client nonce is fixed, as in the published example.
class TFixedCNonceDigest : public TNetDigestAuthentication {
public:
    std::string CNonce = "0a4f113b";

protected:
    std::string NewCNonce() override { return CNonce; }
};

const char* const kRfcChallenge =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

} // namespace

// ---- Registry and start-up ---------------------------------------------------------------------------

TEST(NetAuthenticationTest, StartUpRegistersTheSchemesInOrder) {
    std::vector<std::string> names = RegisteredAuthSchemes();
    // The SSPI row replaces the portable "NTLM" in place and adds "Negotiate" after it.
    EXPECT_EQ(names, (std::vector<std::string>{"Basic", "NTLM", "Negotiate", "Digest"}));
    ASSERT_TRUE(SSPISchemesRegistered());
    for (const char* name : {"NTLM", "Negotiate"}) {
        TOwned<TNetAuthentication> a(FindAuthScheme(name)());
        EXPECT_NE(dynamic_cast<TNetSSPINTLMAuthentication*>(a.get()), nullptr) << name;
    }
    TOwned<TNetAuthentication> d(FindAuthScheme("digest")());
    EXPECT_NE(dynamic_cast<TNetDigestAuthentication*>(d.get()), nullptr);
    TOwned<TNetAuthentication> b(FindAuthScheme("basic")());
    EXPECT_NE(dynamic_cast<TNetBasicAuthentication*>(b.get()), nullptr);
    EXPECT_EQ(FindAuthScheme("Kerberos"), nullptr);
}

TEST(NetAuthenticationTest, RegisteringANameAgainReplacesItsClass) {
    RegisterAuthScheme("X-Test", AuthSchemeClass<TNetBasicAuthentication>());
    RegisterAuthScheme("x-test", AuthSchemeClass<TNetNTLMAuthentication>());
    std::vector<std::string> names = RegisteredAuthSchemes();
    EXPECT_EQ(
        std::count_if(names.begin(), names.end(), [](const std::string& n) { return SameText(n, "X-Test"); }),
        1);
    TOwned<TNetAuthentication> a(FindAuthScheme("X-TEST")());
    EXPECT_NE(dynamic_cast<TNetNTLMAuthentication*>(a.get()), nullptr);
    UnregisterAuthScheme("X-Test");
    EXPECT_EQ(FindAuthScheme("X-Test"), nullptr);
    UnregisterAuthScheme("X-Test"); // not registered: nothing happens
}

// ---- Challenge reading ---------------------------------------------------------------------------------

TEST(NetAuthenticationTest, ChallengeParametersQuotedAndPlain) {
    struct TCase {
        const char* Text;
        std::vector<std::string> Lines;
    } cases[] = {
        {"realm=\"a, b\", nonce=xyz", {"realm=a, b", "nonce=xyz"}},
        {"realm=\"q\\\"uote\\\\d\" , stale=TRUE", {"realm=q\"uote\\d", "stale=TRUE"}},
        {"  a = 1 ,b=\"2\"junk, c=3", {"a=1", "b=2", "c=3"}},
        {"realm=\"unterminated", {"realm=unterminated"}},
        {"novalue", {"novalue="}},
        {"", {}},
    };
    for (const TCase& c : cases) {
        TStringList list;
        ParseAuthParams(c.Text, &list);
        std::vector<std::string> got;
        for (int i = 0; i < list.Count(); ++i)
            got.push_back(list.Strings(i));
        EXPECT_EQ(got, c.Lines) << c.Text;
    }
}

// ---- Basic ---------------------------------------------------------------------------------------------

TEST(NetAuthenticationTest, BasicEncodesCredentialsInTheChallengedCharset) {
    TOwned<TNetBasicAuthentication> b = Make<TNetBasicAuthentication>();
    b->SetUsername("\xC3\xA9"); // é
    b->SetPassword("pw");
    // Before any challenge: 8-bit, é is the single byte E9.
    EXPECT_EQ(BytesHex(TNetDecoderMIME::DecodeBytes(b->Authentication().substr(6))), "E93A7077");
    SetChallenge(*b, {"Basic realm=\"r\", charset=\"UTF-8\""});
    EXPECT_EQ(b->Next(), wnDoRequest);
    EXPECT_EQ(b->Realm, "r");
    EXPECT_EQ(BytesHex(TNetDecoderMIME::DecodeBytes(b->Authentication().substr(6))), "C3A93A7077");
    SetChallenge(*b, {"Basic realm=\"r\""});
    b->Next();
    EXPECT_EQ(b->CharSet, "ISO-8859-1");
    EXPECT_EQ(BytesHex(TNetDecoderMIME::DecodeBytes(b->Authentication().substr(6))), "E93A7077");

    TOwned<TNetBasicAuthentication> plain = Make<TNetBasicAuthentication>();
    plain->SetUsername("Aladdin");
    plain->SetPassword("open sesame");
    EXPECT_EQ(plain->Authentication(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(NetAuthenticationTest, BasicAsksWithoutUserAndFailsAfterItsStep) {
    TOwned<TNetBasicAuthentication> b = Make<TNetBasicAuthentication>();
    SetChallenge(*b, {"Basic realm=\"r\""});
    EXPECT_EQ(b->Next(), wnAskTheProgram);
    b->SetUsername("u");
    EXPECT_EQ(b->Next(), wnDoRequest);
    EXPECT_EQ(b->Steps(), 1);
    EXPECT_FALSE(b->KeepAlive());

    class TStepped : public TNetBasicAuthentication {
    public:
        void Step() { FCurrentStep = 1; }
    };
    TOwned<TStepped> s = MakeOwned<TStepped>();
    s->SetUsername("u");
    s->Step();
    EXPECT_EQ(s->Next(), wnFail);
}

TEST(NetAuthenticationTest, HeaderRecordsWriteAuthorizationWithTheInstalledBasic) {
    ASSERT_NE(BasicAuthenticationFactory(), nullptr);
    TOwned<TNetRequestHeaderInfo> req = MakeOwned<TNetRequestHeaderInfo>(nullptr);
    req->Username = "Aladdin";
    req->Password = "open sesame";
    req->BasicAuthentication = true;
    req->BuildRawHeaders();
    EXPECT_EQ(req->RawHeaders().Values("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

// ---- Digest --------------------------------------------------------------------------------------------

TEST(NetAuthenticationTest, DigestReproducesThePublishedExample) {
    TOwned<TFixedCNonceDigest> d = Make<TFixedCNonceDigest>();
    d->SetUsername("Mufasa");
    d->SetPassword("Circle Of Life");
    EXPECT_EQ(d->Authentication(), "Digest"); // before a challenge
    SetChallenge(*d, {"Basic realm=\"other\"", kRfcChallenge});
    ASSERT_EQ(d->Next(), wnDoRequest);
    d->SetRequest("GET", "/dir/index.html");
    const std::string value = d->Authentication();
    EXPECT_EQ(value,
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", algorithm=MD5, uri=\"/dir/index.html\", "
              "qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
              "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    EXPECT_EQ(d->CurrentStep(), 0);
}

TEST(NetAuthenticationTest, DigestWithoutQopIsTheOlderForm) {
    TOwned<TFixedCNonceDigest> d = Make<TFixedCNonceDigest>();
    d->SetUsername("Mufasa");
    d->SetPassword("CircleOfLife");
    SetChallenge(*d, {"Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""});
    ASSERT_EQ(d->Next(), wnDoRequest);
    d->SetRequest("GET", "/dir/index.html");
    const std::string value = d->Authentication();
    // The RFC 2069 example's response.
    EXPECT_NE(value.find("response=\"1949323746fe6a43ef61f9606e7febea\""), std::string::npos) << value;
    for (const char* absent : {"qop=", "nc=", "cnonce="})
        EXPECT_EQ(value.find(absent), std::string::npos) << absent;
}

TEST(NetAuthenticationTest, DigestNonceCountFollowsTheNonce) {
    TOwned<TFixedCNonceDigest> d = Make<TFixedCNonceDigest>();
    TOwned<TFixedCNonceDigest> other = Make<TFixedCNonceDigest>();
    for (TNetDigestAuthentication* a : {static_cast<TNetDigestAuthentication*>(d.get()),
                                        static_cast<TNetDigestAuthentication*>(other.get())}) {
        a->SetUsername("u");
        a->SetPassword("p");
        a->SetRequest("GET", "/");
    }
    auto nc = [](TNetDigestAuthentication& a) { return ParamsOf(a.Authentication())->Values("nc"); };
    SetChallenge(*d, {"Digest realm=\"r\", qop=\"auth\", nonce=\"n1\""});
    SetChallenge(*other, {"Digest realm=\"r\", qop=\"auth\", nonce=\"n1\""});
    // Two objects on one thread count on their own.
    d->Next();
    other->Next();
    EXPECT_EQ(nc(*d), "00000001");
    d->Next();
    EXPECT_EQ(nc(*d), "00000002");
    EXPECT_EQ(nc(*other), "00000001");
    SetChallenge(*d, {"Digest realm=\"r\", qop=\"auth\", nonce=\"n2\""});
    d->Next();
    EXPECT_EQ(nc(*d), "00000001");
    for (int i = 0; i < 300; ++i) {
        d->Next();
        d->Authentication();
    }
    d->Next();
    EXPECT_EQ(nc(*d), "0000012E");
}

TEST(NetAuthenticationTest, DigestRejectsOtherAlgorithmsAndAsksWithoutUser) {
    TOwned<TNetDigestAuthentication> d = Make<TNetDigestAuthentication>();
    SetChallenge(*d, {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"});
    try {
        d->Next();
        FAIL() << "no error";
    } catch (const ENetInvalidAlgorithm& e) {
        EXPECT_EQ(e.Message(), "Unsupported hash algorithm. This implementation supports only MD5 encoding.");
    }
    SetChallenge(*d, {"Digest realm=\"r\", nonce=\"n\", algorithm=md5-SESS, domain=\"/a /b\", stale=true"});
    EXPECT_EQ(d->Next(), wnAskTheProgram);
    EXPECT_TRUE(d->Stale());
    EXPECT_EQ(d->Domain().Count(), 2);
    EXPECT_EQ(d->Algorithm(), "md5-SESS");
}

TEST(NetAuthenticationTest, DigestClientNoncesAreFreshAndRandom) {
    TOwned<TNetDigestAuthentication> d = Make<TNetDigestAuthentication>();
    d->SetUsername("u");
    d->SetPassword("p");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        SetChallenge(*d, {"Digest realm=\"r\", qop=\"auth\", nonce=\"n\""});
        d->Next();
        std::string cnonce = ParamsOf(d->Authentication())->Values("cnonce");
        EXPECT_EQ(cnonce.size(), 32u);
        seen.insert(cnonce);
    }
    // Within the same second a clock-made nonce would repeat.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(NetAuthenticationTest, DigestValuesCannotBreakTheHeaderLine) {
    TOwned<TFixedCNonceDigest> d = Make<TFixedCNonceDigest>();
    d->SetUsername("a\"b\\c");
    d->SetPassword("p");
    d->SetRequest("GET", "/");
    SetChallenge(*d, {"Digest realm=\"r\\\"x\", nonce=\"n\""});
    d->Next();
    std::string value = d->Authentication();
    // Quotes stay inside their field: read back, the values are the originals.
    std::unique_ptr<TStringList> p = ParamsOf(value);
    EXPECT_EQ(p->Values("username"), "a\"b\\c");
    EXPECT_EQ(p->Values("realm"), "r\"x");
    EXPECT_EQ(p->Values("uri"), "/");

    EXPECT_THROW(
        {
            d->SetUsername("evil\r\nX-Injected: 1");
            d->Next();
            d->Authentication();
        },
        ENetInvalidHeaderText);
    // A server value with a line break (a bare LF slipped through a folded header) is refused too.
    TOwned<TFixedCNonceDigest> e = Make<TFixedCNonceDigest>();
    e->SetUsername("u");
    SetChallenge(*e, {"Digest realm=\"a\nX-Injected: 1\", nonce=\"n\""});
    ASSERT_EQ(e->Next(), wnDoRequest);
    EXPECT_THROW(e->Authentication(), ENetInvalidHeaderText);
}

// A verifier of RFC 2617 (MD5, qop auth and auth-int, MD5-sess) that answers 200 only for a correct
// response with a rising nonce count; curl --digest checks it, then the scheme is checked against it.
static const char* const kDigestServer = R"PY(
import hashlib, hmac, os, sys, re
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
USER, PASSWORD, REALM = "Mufasa", "Circle Of Life", "testrealm@host.com"
MODE = sys.argv[1]
nonces = {}
def H(s): return hashlib.md5(s.encode()).hexdigest()
def parse(v):
    out = {}
    for m in re.finditer(r'(\w+)=(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))', v):
        out[m.group(1).lower()] = re.sub(r'\\(.)', r'\1', m.group(2)) if m.group(2) is not None else m.group(3)
    return out
class H_(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def deny(self):
        nonce = os.urandom(16).hex()
        nonces[nonce] = 0
        qop = {"auth": 'qop="auth,auth-int", ', "none": "", "sess": 'qop="auth", algorithm=MD5-sess, '}[MODE]
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Digest realm="%s", %snonce="%s", opaque="op"' % (REALM, qop, nonce))
        self.send_header("Content-Length", "0")
        self.end_headers()
    def do_GET(self):
        a = self.headers.get("Authorization", "")
        if not a.startswith("Digest "): return self.deny()
        p = parse(a[7:])
        nonce = p.get("nonce", "")
        if nonce not in nonces or p.get("username") != USER or p.get("uri") != self.path or p.get("opaque") != "op":
            return self.deny()
        a1 = "%s:%s:%s" % (USER, REALM, PASSWORD)
        if p.get("algorithm", "MD5").lower() == "md5-sess":
            a1 = "%s:%s:%s" % (H(a1), nonce, p["cnonce"])
        a2 = "GET:" + self.path
        if "qop" in p:
            nc = int(p["nc"], 16)
            if nc <= nonces[nonce]: return self.deny()
            nonces[nonce] = nc
            want = H("%s:%s:%s:%s:%s:%s" % (H(a1), nonce, p["nc"], p["cnonce"], p["qop"], H(a2)))
        else:
            if MODE != "none": return self.deny()
            want = H("%s:%s:%s" % (H(a1), nonce, H(a2)))
        if not hmac.compare_digest(want, p.get("response", "")): return self.deny()
        body = ("ok " + p.get("nc", "-")).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
srv = ThreadingHTTPServer(("127.0.0.1", 0), H_)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

TEST(NetAuthenticationTest, DigestAgainstAVerifyingServer) {
    for (const char* mode : {"auth", "none", "sess"}) {
        SCOPED_TRACE(mode);
        TPythonPeer server(kDigestServer, {mode});
        const int port = server.ReadPort();
        // The verifier accepts a widely used client.
        std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --digest -u 'Mufasa:Circle Of Life' "
                          "http://127.0.0.1:" +
                          std::to_string(port) + "/dir/index.html";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char code[8] = {};
        size_t n = fread(code, 1, 3, p);
        pclose(p);
        EXPECT_EQ(std::string(code, n), "200");

        THttpTestConnection conn(port);
        THttpReply r = conn.Get("/dir/index.html");
        ASSERT_EQ(r.Status, 401);
        TOwned<TNetDigestAuthentication> d = Make<TNetDigestAuthentication>();
        d->SetUsername("Mufasa");
        d->SetPassword("Circle Of Life");
        SetChallenge(*d, {r.Header("WWW-Authenticate")});
        ASSERT_EQ(d->Next(), wnDoRequest);
        d->SetRequest("GET", "/dir/index.html");
        r = conn.Get("/dir/index.html", "Authorization: " + d->Authentication() + "\r\n");
        EXPECT_EQ(r.Status, 200);
        if (std::string(mode) != "none") {
            EXPECT_EQ(r.Body, "ok 00000001");
            // The same nonce again: the count goes on and the server takes it.
            ASSERT_EQ(d->Next(), wnDoRequest);
            r = conn.Get("/dir/index.html", "Authorization: " + d->Authentication() + "\r\n");
            EXPECT_EQ(r.Status, 200);
            EXPECT_EQ(r.Body, "ok 00000002");
        }
        // A wrong password is refused.
        d->SetPassword("wrong");
        d->Next();
        r = conn.Get("/dir/index.html", "Authorization: " + d->Authentication() + "\r\n");
        EXPECT_EQ(r.Status, 401);
    }
}

// ---- Manager -------------------------------------------------------------------------------------------

TEST(NetAuthenticationTest, ManagerKeepsACopyPerURI) {
    TOwned<TNetAuthenticationManager> m = MakeOwned<TNetAuthenticationManager>(nullptr);
    TOwned<TNetBasicAuthentication> b = Make<TNetBasicAuthentication>();
    b->SetUsername("u");
    b->SetPassword("p");
    TNetURI uri("http://user:pw@example.test:8080/a/b?q=1#frag");
    m->AddAuthentication(b.get(), &uri);
    b->SetUsername("changed");
    ASSERT_EQ(m->Authentications().Count(), 1);
    TNetAuthenticationItem* item = m->Authentications().Items(0);
    EXPECT_EQ(item->URL().URI(), "http://example.test:8080/a/b?q=1");
    EXPECT_NE(item->Params().Text().find("Username: u"), std::string::npos) << item->Params().Text();
}
