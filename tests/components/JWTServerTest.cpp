#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "ShellTestSupport.h"
#include "jovHTTP.h"
#include "jovHTTP_JWT_Helpers.h"
#include "jovHTTP_JWT_Server.h"
#include "jovNetSSLOpenSSL.h"

namespace jov {
namespace {

using jov::testing::Quote;
using jov::testing::ReadFile;
using jov::testing::Shell;

// Mints every token the tests need with PyJWT, one "ALG CASE TOKEN" line each. Claims are relative to the
// time given on the command line, so the table runs against a fixed clock.
const char* kMintScript = R"PY(
import sys, json, base64, time, jwt
from cryptography.hazmat.primitives import serialization, hashes
from cryptography.hazmat.primitives.asymmetric import ec
d, T, secret = sys.argv[1], int(sys.argv[2]), sys.argv[3]
R = int(time.time())
def b64(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
keys = {"HS256": secret, "HS384": secret, "HS512": secret,
        "RS256": "rsa.pem", "RS384": "rsa.pem", "RS512": "rsa.pem",
        "ES256": "ec256.pem", "ES384": "ec384.pem", "ES512": "ec521.pem"}
hashes_of = {"ES256": hashes.SHA256(), "ES384": hashes.SHA384(), "ES512": hashes.SHA512()}
cases = {
    "valid": {"iss": "talmira", "iat": T - 10, "nbf": T - 10, "exp": T + 600},
    "other": {"iss": "talmira", "iat": T - 10, "nbf": T - 10, "exp": T + 6000},
    "expired": {"iss": "talmira", "iat": T - 700, "exp": T - 1},
    "exp_now": {"iss": "talmira", "iat": T - 10, "exp": T},
    "at_now": {"iss": "talmira", "iat": T, "nbf": T, "exp": T + 1},
    "exp_string": {"iss": "talmira", "exp": str(T - 1)},
    "nbf_future": {"iss": "talmira", "nbf": T + 1},
    "iat_future": {"iss": "talmira", "iat": T + 1},
    "iat_future_exp_past": {"iss": "talmira", "iat": T + 60, "exp": T - 1},
    "no_claims": {"iss": "talmira"},
    "url_chars": {"iss": "??>>~~??>>~~", "sub": "\u00ff\u00fe>?"},
    "real_valid": {"iss": "talmira", "iat": R - 5, "nbf": R - 5, "exp": R + 600},
    "real_expired": {"iss": "talmira", "iat": R - 700, "exp": R - 60},
    "real_iat_2100": {"iss": "talmira", "iat": 4102444800},
    "real_exp_2100": {"iss": "talmira", "exp": 4102444800},
}
# Headers that name extensions as critical, or give "crit" another shape.
crit = {
    "crit_unknown": {"crit": ["urn:example:ext"], "urn:example:ext": True},
    "crit_text": {"crit": "urn:example:ext", "urn:example:ext": True},
    "crit_empty": {"crit": []},
    "crit_number": {"crit": [1]},
}
# Claims sets that are no JSON object, or that a lenient reader reads only in part.
raw = {
    "payload_array": b"[1,2]",
    "payload_text": b"not a claims set",
    "payload_cut_before_exp": ('{"iss":"talmira","x":\'y\',"exp":%d}' % (T - 100)).encode(),
    "payload_escaped_exp": ('{"iss":"talmira","\\u0065xp":%d}' % (T - 100)).encode(),
    "payload_exp_twice": ('{"iss":"talmira","exp":%d,"exp":%d}' % (T + 600, T - 100)).encode(),
    "payload_after_object": ('{"iss":"talmira","exp":%d} {"exp":1}' % (T + 600)).encode(),
}
algorithms = jwt.algorithms.get_default_algorithms()
for alg, k in keys.items():
    key = k if alg.startswith("HS") else open(d + "/" + k).read()
    for name, p in cases.items():
        print(alg, name, jwt.encode(p, key, algorithm=alg))
    for name, h in crit.items():
        print(alg, name, jwt.encode(cases["valid"], key, algorithm=alg, headers=h))
    for name, p in raw.items():
        print(alg, name, jwt.api_jws.encode(p, key, algorithm=alg))
    # A header that is no JSON object: PyJWT writes only good ones, so its signer signs this one.
    signer = algorithms[alg]
    for name, h in {"header_array": '[{"alg":"%s"}]' % alg, "header_cut": '{"alg":"%s","typ":"JWT"' % alg}.items():
        signing = b64(h.encode()) + "." + b64(json.dumps(cases["valid"]).encode())
        sig = signer.sign(signing.encode(), signer.prepare_key(key))
        public = key if alg.startswith("HS") else open(d + "/" + k.replace(".pem", "_pub.pem")).read()
        assert signer.verify(signing.encode(), signer.prepare_key(public), sig)
        print(alg, name, signing + "." + b64(sig))
    print(alg, "none", jwt.encode(cases["valid"], None, algorithm="none"))
    if alg.startswith("ES"):
        priv = serialization.load_pem_private_key(key.encode(), password=None)
        h = b64(json.dumps({"alg": alg, "typ": "JWT"}).encode())
        p = b64(json.dumps(cases["valid"]).encode())
        der = priv.sign((h + "." + p).encode(), ec.ECDSA(hashes_of[alg]))
        print(alg, "der", h + "." + p + "." + b64(der))
)PY";

const char* kSecret = "plum-418-lid-harbor and thirty-two more bytes";
// 2100-01-01 00:00:00 UTC: past the 32-bit cut-off.
constexpr int64_t kFixedNow = 4102444800;

// The component with its clock fixed, so claims can sit exactly at "now".
class TFixedClockJWTServer : public TjovHTTPComponentServer_JWT {
public:
    using TjovHTTPComponentServer_JWT::TjovHTTPComponentServer_JWT;
    int64_t Now = kFixedNow;

protected:
    int64_t CurrentUnixTime() override { return Now; }
};

// What the events reported, in order.
struct TEventLog {
    std::vector<std::string> Events;
    std::string Header, Payload; // of the last after-event
    TjovWSConnection* Connection = reinterpret_cast<TjovWSConnection*>(1);
    bool SawOtherConnection = false;

    void Watch(TjovHTTPComponentServer_JWT& C) {
        C.OnJWTBeforeRequest = [this](TObject*, TjovWSConnection* aConn, TStringList*, bool&) {
            Note(aConn);
            Events.push_back("request");
        };
        C.OnJWTBeforeValidateToken = [this](TObject*, TjovWSConnection* aConn, const std::string&, bool&) {
            Note(aConn);
            Events.push_back("token");
        };
        C.OnJWTBeforeValidateSignature = [this](TObject*, TjovWSConnection* aConn, const std::string&,
                                                const std::string&, std::string&) {
            Note(aConn);
            Events.push_back("signature");
        };
        C.OnJWTAfterValidateToken = [this](TObject*, TjovWSConnection* aConn, const std::string&,
                                           const std::string& aHeader, const std::string& aPayload,
                                           const std::string& aError, bool& Valid) {
            Note(aConn);
            Header = aHeader;
            Payload = aPayload;
            Events.push_back("after:" + aError + "|" + (Valid ? "1" : "0"));
        };
        C.OnJWTException = [this](TObject*, TjovWSConnection* aConn, const std::exception& E) {
            Note(aConn);
            Events.push_back(std::string("exception:") + E.what());
        };
    }
    void Note(TjovWSConnection* aConn) {
        if (aConn != Connection) SawOtherConnection = true;
    }
};

class JWTServerTest : public ::testing::Test {
protected:
    static inline std::string Dir;
    // Tokens[alg][case]
    static inline std::map<std::string, std::map<std::string, std::string>> Tokens;

    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/jwtserverXXXXXX";
        Dir = mkdtemp(tmpl);
        std::ofstream(Dir + "/mint.py") << kMintScript;
        const std::string q = " 2>/dev/null";
        Shell("cd " + Dir + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem" +
              q + " && openssl pkey -in rsa.pem -pubout -out rsa_pub.pem" + q +
              " && openssl rsa -in rsa.pem -RSAPublicKey_out -out rsa_pub1.pem" + q);
        for (const char* c : {"P-256", "P-384", "P-521"}) {
            const std::string n = std::string(c).substr(2);
            Shell("cd " + Dir + " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + c +
                  " -out ec" + n + ".pem" + q + " && openssl pkey -in ec" + n + ".pem -pubout -out ec" + n +
                  "_pub.pem" + q);
        }
        std::istringstream lines(Shell("/usr/bin/python3 " + Dir + "/mint.py " + Dir + " " +
                                       std::to_string(kFixedNow) + " " + Quote(kSecret)));
        std::string alg, name, token;
        while (lines >> alg >> name >> token)
            Tokens[alg][name] = token;
    }
    static void TearDownTestSuite() { Shell("rm -rf " + Dir); }

    void SetUp() override {
        ASSERT_TRUE(LoadOpenSSL());
        ASSERT_EQ(Tokens.size(), 9u) << "PyJWT did not mint the tokens";
    }

    static const std::vector<std::string>& AlgorithmNames() {
        static const std::vector<std::string> names = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                                       "RS512", "ES256", "ES384", "ES512"};
        return names;
    }
    static std::string PublicKeyFile(const std::string& AAlg) {
        if (AAlg[0] == 'R') return "rsa_pub.pem";
        return AAlg == "ES256" ? "ec256_pub.pem" : AAlg == "ES384" ? "ec384_pub.pem" : "ec521_pub.pem";
    }
    static void LoadKey(TStringList& AList, const std::string& AFile) {
        AList.SetText(ReadFile(Dir + "/" + AFile));
    }

    // Key material for one algorithm; RS and ES keys must match the token's curve, so they are set per row.
    static void Configure(TjovHTTPComponentServer_JWT& C, const std::string& AAlg) {
        C.JWTOptions().Algorithms().HS().Secret = kSecret;
        LoadKey(C.JWTOptions().Algorithms().RS().PublicKey(), "rsa_pub.pem");
        if (AAlg[0] == 'E') LoadKey(C.JWTOptions().Algorithms().ES().PublicKey(), PublicKeyFile(AAlg));
    }

    static std::string Segment(const std::string& AToken, int AIndex) {
        size_t from = 0;
        for (int i = 0; i < AIndex; ++i)
            from = AToken.find('.', from) + 1;
        const size_t to = AToken.find('.', from);
        return AToken.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
};

// One row of the token table: the token (built from the minted ones), option changes, the answer and the
// events it must raise.
struct TTokenCase {
    std::string Name;
    std::function<std::string(const std::string& AAlg)> Token;
    std::function<void(TjovHTTPComponentServer_JWT&, const std::string& AAlg)> Setup;
    // Rows for one family only: "H", "R" or "E"; empty for all nine algorithms.
    std::string Only;
    bool Answer;
    // "%F" stands for the family's name ("HS", "RS", "ES").
    std::vector<std::string> Events;
    // Where ES rows differ.
    std::vector<std::string> EventsES = {};
};

TEST_F(JWTServerTest, TokenTableOverAllAlgorithms) {
    auto minted = [](const std::string& c) { return [c](const std::string& a) { return Tokens[a][c]; }; };
    auto none = [](TjovHTTPComponentServer_JWT&, const std::string&) {};
    auto family = [](const std::string& a) { return std::string(1, a[0]) + a[1]; };
    const std::string badSig = "after:Invalid signature|0";
    const std::vector<TTokenCase> cases = {
        {"valid", minted("valid"), none, "", true, {"token", "signature", "after:|1"}},
        {"payload of another token",
         [](const std::string& a) {
             const std::string& t = Tokens[a]["valid"];
             return Segment(t, 0) + "." + Segment(Tokens[a]["other"], 1) + "." + Segment(t, 2);
         },
         none,
         "",
         false,
         {"token", "signature", badSig}},
        {"signature changed in the middle",
         [](const std::string& a) {
             std::string t = Tokens[a]["valid"];
             const size_t at = t.rfind('.') + 1 + (t.size() - t.rfind('.')) / 2;
             t[at] = t[at] == 'A' ? 'B' : 'A';
             return t;
         },
         none,
         "",
         false,
         {"token", "signature", badSig}},
        {"signature letter in the other case",
         [](const std::string& a) {
             std::string t = Tokens[a]["valid"];
             for (size_t i = t.rfind('.') + 1; i < t.size(); ++i)
                 if (std::isalpha(static_cast<unsigned char>(t[i]))) {
                     t[i] = static_cast<char>(t[i] ^ 0x20);
                     break;
                 }
             return t;
         },
         none,
         "",
         false,
         {"token", "signature", badSig}},
        {"empty signature segment",
         [](const std::string& a) { return Tokens[a]["valid"].substr(0, Tokens[a]["valid"].rfind('.') + 1); },
         none,
         "",
         false,
         {"token", "signature", badSig}},
        {"expired",
         minted("expired"),
         none,
         "",
         false,
         {"token", "signature", "after:Invalid exp value. |0"}},
        {"iat and nbf equal to now pass",
         minted("at_now"),
         none,
         "",
         true,
         {"token", "signature", "after:|1"}},
        {"exp equal to now is expired",
         minted("exp_now"),
         none,
         "",
         false,
         {"token", "signature", "after:Invalid exp value. |0"}},
        {"exp a text of a past time",
         minted("exp_string"),
         none,
         "",
         false,
         {"token", "signature", "after:Invalid exp value. |0"}},
        {"crit naming an extension",
         minted("crit_unknown"),
         none,
         "",
         false,
         {"token", "after:Critical header extension not supported|0"}},
        {"crit a text, not a list",
         minted("crit_text"),
         none,
         "",
         false,
         {"token", "after:Invalid crit header|0"}},
        {"crit an empty list",
         minted("crit_empty"),
         none,
         "",
         false,
         {"token", "after:Invalid crit header|0"}},
        {"crit a list of no names",
         minted("crit_number"),
         none,
         "",
         false,
         {"token", "after:Invalid crit header|0"}},
        {"header a list", minted("header_array"), none, "", false, {"token", "after:Invalid JWT header|0"}},
        {"header cut short", minted("header_cut"), none, "", false, {"token", "after:Invalid JWT header|0"}},
        {"payload a list",
         minted("payload_array"),
         none,
         "",
         false,
         {"token", "signature", "after:Invalid JWT payload. |0"}},
        {"payload not JSON",
         minted("payload_text"),
         none,
         "",
         false,
         {"token", "signature", "after:Invalid JWT payload. |0"}},
        {"payload that breaks off before exp",
         minted("payload_cut_before_exp"),
         none,
         "",
         false,
         {"token", "signature", "after:Invalid JWT payload. |0"}},
        {"payload with text after the object",
         minted("payload_after_object"),
         none,
         "",
         false,
         {"token", "signature", "after:Invalid JWT payload. |0"}},
        {"exp given twice",
         minted("payload_exp_twice"),
         none,
         "",
         false,
         {"token", "signature", "after:Invalid JWT payload. |0"}},
        {"exp with an escaped name",
         minted("payload_escaped_exp"),
         none,
         "",
         false,
         {"token", "signature", "after:Invalid exp value. |0"}},
        {"not yet valid",
         minted("nbf_future"),
         none,
         "",
         false,
         {"token", "signature", "after:Invalid nbf value. |0"}},
        {"issued in the future",
         minted("iat_future"),
         none,
         "",
         false,
         {"token", "signature", "after:Invalid iat value. |0"}},
        {"iat and exp both fail, in order",
         minted("iat_future_exp_past"),
         none,
         "",
         false,
         {"token", "signature", "after:Invalid iat value. Invalid exp value. |0"}},
        {"expired, expiration check off",
         minted("expired"),
         [](TjovHTTPComponentServer_JWT& c, const std::string&) {
             c.JWTOptions().Validations().Expiration = false;
         },
         "",
         true,
         {"token", "signature", "after:|1"}},
        {"not yet valid, nbf check off",
         minted("nbf_future"),
         [](TjovHTTPComponentServer_JWT& c, const std::string&) {
             c.JWTOptions().Validations().NotBefore = false;
         },
         "",
         true,
         {"token", "signature", "after:|1"}},
        {"issued in the future, iat check off",
         minted("iat_future"),
         [](TjovHTTPComponentServer_JWT& c, const std::string&) {
             c.JWTOptions().Validations().Issued = false;
         },
         "",
         true,
         {"token", "signature", "after:|1"}},
        {"iat and exp failing, checks off",
         minted("iat_future_exp_past"),
         [](TjovHTTPComponentServer_JWT& c, const std::string&) {
             c.JWTOptions().Validations().Issued = false;
             c.JWTOptions().Validations().Expiration = false;
         },
         "",
         true,
         {"token", "signature", "after:|1"}},
        {"no time claims, checks on",
         minted("no_claims"),
         none,
         "",
         true,
         {"token", "signature", "after:|1"}},
        {"no time claims, checks off",
         minted("no_claims"),
         [](TjovHTTPComponentServer_JWT& c, const std::string&) {
             auto& v = c.JWTOptions().Validations();
             v.Issued = v.NotBefore = v.Expiration = false;
         },
         "",
         true,
         {"token", "signature", "after:|1"}},
        {"alg none", minted("none"), none, "", false, {"token", "exception:JWT cannot be validated"}},
        {"four segments",
         [](const std::string& a) { return Tokens[a]["valid"] + ".e30"; },
         none,
         "",
         false,
         {"token", "exception:JWT is invalid, cannot be splitted."}},
        {"two segments",
         [](const std::string& a) { return Tokens[a]["valid"].substr(0, Tokens[a]["valid"].rfind('.')); },
         none,
         "",
         false,
         {"token", "exception:JWT is invalid, cannot be splitted."}},
        {"family switched off",
         minted("valid"),
         [](TjovHTTPComponentServer_JWT& c, const std::string& a) {
             auto& algs = c.JWTOptions().Algorithms();
             (a[0] == 'H' ? algs.HS().Enabled : a[0] == 'R' ? algs.RS().Enabled : algs.ES().Enabled) = false;
         },
         "",
         false,
         {"token", "after:%F Algorithm not supported|0"}},
        {"the other two families switched off",
         minted("valid"),
         [](TjovHTTPComponentServer_JWT& c, const std::string& a) {
             auto& algs = c.JWTOptions().Algorithms();
             algs.HS().Enabled = a[0] == 'H';
             algs.RS().Enabled = a[0] == 'R';
             algs.ES().Enabled = a[0] == 'E';
         },
         "",
         true,
         {"token", "signature", "after:|1"}},
        {"ES signature in DER form", minted("der"), none, "E", false, {"token", "signature", badSig}},
        {"RS key in PKCS#1 form",
         minted("valid"),
         [](TjovHTTPComponentServer_JWT& c, const std::string&) {
             LoadKey(c.JWTOptions().Algorithms().RS().PublicKey(), "rsa_pub1.pem");
         },
         "R",
         true,
         {"token", "signature", "after:|1"}},
        {"wrong HS secret",
         minted("valid"),
         [](TjovHTTPComponentServer_JWT& c, const std::string&) {
             c.JWTOptions().Algorithms().HS().Secret = "x";
         },
         "H",
         false,
         {"token", "signature", badSig}},
        {"no public key",
         minted("valid"),
         [](TjovHTTPComponentServer_JWT& c, const std::string&) {
             c.JWTOptions().Algorithms().RS().PublicKey().Clear();
             c.JWTOptions().Algorithms().ES().PublicKey().Clear();
         },
         "RE",
         false,
         {"token", "signature", "exception:Cannot Load Public Key."}},
        {"key of the other family",
         minted("valid"),
         [](TjovHTTPComponentServer_JWT& c, const std::string&) {
             LoadKey(c.JWTOptions().Algorithms().RS().PublicKey(), "ec256_pub.pem");
             LoadKey(c.JWTOptions().Algorithms().ES().PublicKey(), "rsa_pub.pem");
         },
         // An RSA key reads as a public key, but not as an EC one.
         "RE",
         false,
         {"token", "signature", "exception:Cannot Load Public Key."},
         {"token", "signature", "exception:Cannot get EC_KEY."}},
        {"key supplied by the signature event",
         minted("valid"),
         [](TjovHTTPComponentServer_JWT& c, const std::string& a) {
             c.JWTOptions().Algorithms().HS().Secret = "wrong";
             c.JWTOptions().Algorithms().RS().PublicKey().Clear();
             c.JWTOptions().Algorithms().ES().PublicKey().Clear();
             auto inner = c.OnJWTBeforeValidateSignature;
             c.OnJWTBeforeValidateSignature = [inner, a](TObject* s, TjovWSConnection* conn,
                                                         const std::string& h, const std::string& p,
                                                         std::string& secret) {
                 inner(s, conn, h, p, secret);
                 EXPECT_NE(h.find("\"alg\":\"" + a + "\""), std::string::npos) << h;
                 EXPECT_NE(p.find("\"iss\":\"talmira\""), std::string::npos) << p;
                 secret = a[0] == 'H' ? std::string(kSecret) : ReadFile(Dir + "/" + PublicKeyFile(a));
             };
         },
         "",
         true,
         {"token", "signature", "after:|1"}},
    };

    for (const TTokenCase& row : cases)
        for (const std::string& alg : AlgorithmNames()) {
            if (!row.Only.empty() && row.Only.find(alg[0]) == std::string::npos) continue;
            SCOPED_TRACE(row.Name + " / " + alg);
            TFixedClockJWTServer server(nullptr);
            Configure(server, alg);
            TEventLog log;
            log.Watch(server);
            row.Setup(server, alg);
            const std::string token = row.Token(alg);
            ASSERT_FALSE(token.empty());
            EXPECT_EQ(server.IsJWTTokenValid(log.Connection, token), row.Answer);
            std::vector<std::string> expected =
                alg[0] == 'E' && !row.EventsES.empty() ? row.EventsES : row.Events;
            for (std::string& e : expected)
                if (size_t at = e.find("%F"); at != std::string::npos) e.replace(at, 2, family(alg));
            EXPECT_EQ(log.Events, expected);
            EXPECT_FALSE(log.SawOtherConnection);
            if (row.Answer) {
                EXPECT_NE(log.Header.find("\"alg\":\"" + alg + "\""), std::string::npos) << log.Header;
                EXPECT_NE(log.Payload.find("\"iss\":\"talmira\""), std::string::npos) << log.Payload;
            }
        }
}

TEST_F(JWTServerTest, SegmentsAreDecodedAsBase64URL) {
    for (const std::string& alg : AlgorithmNames()) {
        SCOPED_TRACE(alg);
        const std::string token = Tokens[alg]["url_chars"];
        const std::string payloadSegment = Segment(token, 1);
        // The claims are chosen so the segment holds both characters that differ from plain Base64.
        ASSERT_NE(payloadSegment.find('-'), std::string::npos) << payloadSegment;
        ASSERT_NE(payloadSegment.find('_'), std::string::npos) << payloadSegment;
        TFixedClockJWTServer server(nullptr);
        Configure(server, alg);
        std::string header, payload, error = "stale";
        EXPECT_TRUE(server.Validate(token, header, payload, error));
        EXPECT_EQ(error, "");
        EXPECT_EQ(payload, R"({"iss":"??>>~~??>>~~","sub":"\u00ff\u00fe>?"})");
        EXPECT_EQ(header, R"({"alg":")" + alg + R"(","typ":"JWT"})");
        EXPECT_EQ(DecodeJWTSegment(Base64URLToBase64(payloadSegment)), payload);
    }
}

// Claims are UTF-8 JSON: the decoded text keeps their characters (not one character per octet), and what is
// not UTF-8 cannot reach an event or a log as a broken sequence.
TEST(JWTSegmentText, DecodedSegmentsAreTheirUTF8Text) {
    const struct {
        std::string Octets;
        std::string Text;
    } cases[] = {
        {"{\"sub\":\"J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x94\x91\"}",
         "{\"sub\":\"J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x94\x91\"}"},
        {"{\"a\":\"\xFF\"}", "{\"a\":\"\xEF\xBF\xBD\"}"},
        {"{\"a\":\"\xC3\"}", "{\"a\":\"\xEF\xBF\xBD\"}"},
        {std::string(100000, 'x'), std::string(100000, 'x')},
    };
    for (const auto& c : cases) {
        const TNetBytes bytes(c.Octets.begin(), c.Octets.end());
        EXPECT_EQ(DecodeJWTSegment(Base64ToBase64URL(BytesToBase64Text(bytes))), c.Text);
    }
}

TEST_F(JWTServerTest, ValidateChecksTheSignatureAlone) {
    TFixedClockJWTServer server(nullptr);
    Configure(server, "ES256");
    std::vector<std::string> events;
    TjovWSConnection* seen = reinterpret_cast<TjovWSConnection*>(1);
    server.OnJWTBeforeValidateToken = [&](TObject*, TjovWSConnection*, const std::string&, bool&) {
        events.push_back("token");
    };
    server.OnJWTBeforeValidateSignature = [&](TObject*, TjovWSConnection* c, const std::string&,
                                              const std::string&, std::string&) {
        seen = c;
        events.push_back("signature");
    };
    server.OnJWTAfterValidateToken = [&](TObject*, TjovWSConnection*, const std::string&, const std::string&,
                                         const std::string&, const std::string&,
                                         bool&) { events.push_back("after"); };
    server.OnJWTException = [&](TObject*, TjovWSConnection*, const std::exception&) {
        events.push_back("exception");
    };

    std::string header, payload, error = "left over";
    // No claim check: an expired token has a good signature.
    EXPECT_TRUE(server.Validate(Tokens["ES256"]["expired"], header, payload, error));
    EXPECT_EQ(error, "");
    EXPECT_NE(payload.find("\"exp\":4102444799"), std::string::npos) << payload;
    EXPECT_EQ(seen, nullptr);

    // A switched-off family is an answer, not an exception; its text replaces what the caller had.
    server.JWTOptions().Algorithms().HS().Enabled = false;
    error = "left over";
    EXPECT_FALSE(server.Validate(Tokens["HS256"]["valid"], header, payload, error));
    EXPECT_EQ(error, "HS Algorithm not supported");
    EXPECT_NE(payload.find("talmira"), std::string::npos);

    // Exceptions reach the caller.
    struct TRaise {
        std::string Token, Message;
    };
    for (const TRaise& r : {TRaise{"a.b.c.d", "JWT is invalid, cannot be splitted."},
                            TRaise{"a.b.c d", "JWT is invalid, cannot be splitted."},
                            TRaise{Tokens["ES256"]["none"], "JWT cannot be validated"},
                            TRaise{"e30.e30.", "JWT cannot be validated"}}) {
        try {
            server.Validate(r.Token, header, payload, error);
            ADD_FAILURE() << r.Token << " did not raise";
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(), r.Message) << r.Token;
        }
    }
    EXPECT_EQ(events, std::vector<std::string>{"signature"});
}

TEST_F(JWTServerTest, RequestFormFindsTheBearerToken) {
    const std::string token = Tokens["RS256"]["valid"];
    struct TRequestCase {
        std::vector<std::string> Lines;
        bool Answer;
        bool Checked; // the token form ran
    };
    const std::vector<TRequestCase> cases = {
        {{"GET /chat HTTP/1.1", "Host: 127.0.0.1", "Authorization: Bearer " + token}, true, true},
        {{"GET / HTTP/1.1", "authorization: bearer " + token}, true, true},
        {{":method: GET", "authorization=bearer " + token}, true, true},
        {{"GET / HTTP/1.1", "Authorization: Bearer " + token.substr(0, token.size() - 4) + "AAAA"},
         false,
         true},
        {{"GET / HTTP/1.1", "Authorization: Basic dXNlcjpwdw=="}, false, false},
        {{"GET / HTTP/1.1", "Authorization: Bearer "}, false, false},
        {{"GET / HTTP/1.1", "Proxy-Authorization: Bearer " + token}, false, false},
        {{"GET / HTTP/1.1", "X-Note: Authorization: Bearer " + token}, false, false},
        {{"GET / HTTP/1.1", "Host: 127.0.0.1"}, false, false},
        {{}, false, false},
    };
    for (const TRequestCase& row : cases) {
        TFixedClockJWTServer server(nullptr);
        Configure(server, "RS256");
        TEventLog log;
        log.Watch(server);
        TStringList lines;
        for (const std::string& l : row.Lines)
            lines.Add(l);
        SCOPED_TRACE(lines.Text());
        EXPECT_EQ(server.IsJWTTokenValid(log.Connection, &lines), row.Answer);
        ASSERT_FALSE(log.Events.empty());
        EXPECT_EQ(log.Events[0], "request");
        EXPECT_EQ(log.Events.size() > 1, row.Checked);
        if (row.Checked) {
            EXPECT_EQ(log.Events[1], "token");
        }
    }
    TFixedClockJWTServer server(nullptr);
    EXPECT_FALSE(server.IsJWTTokenValid(nullptr, static_cast<TStringList*>(nullptr)));
}

TEST_F(JWTServerTest, HandlersCanCancelAndOverride) {
    TFixedClockJWTServer server(nullptr);
    Configure(server, "HS256");
    TEventLog log;
    log.Watch(server);

    // The application admits a request itself: nothing else is checked or reported.
    server.OnJWTBeforeRequest = [&](TObject* s, TjovWSConnection*, TStringList*, bool& cancel) {
        EXPECT_EQ(s, &server);
        log.Events.push_back("request");
        cancel = true;
    };
    TStringList noToken;
    noToken.Add("GET / HTTP/1.1");
    EXPECT_TRUE(server.IsJWTTokenValid(log.Connection, &noToken));
    EXPECT_EQ(log.Events, std::vector<std::string>{"request"});

    // Cancelling the token check refuses it without the after-event.
    log.Events.clear();
    server.OnJWTBeforeValidateToken = [&](TObject*, TjovWSConnection*, const std::string& t, bool& cancel) {
        EXPECT_EQ(t, Tokens["HS256"]["valid"]);
        log.Events.push_back("token");
        cancel = true;
    };
    EXPECT_FALSE(server.IsJWTTokenValid(log.Connection, Tokens["HS256"]["valid"]));
    EXPECT_EQ(log.Events, std::vector<std::string>{"token"});

    // The after-event may admit a token whose signature failed, or refuse a good one.
    server.OnJWTBeforeValidateToken = nullptr;
    std::string sawError;
    server.OnJWTAfterValidateToken = [&](TObject*, TjovWSConnection*, const std::string&, const std::string&,
                                         const std::string&, const std::string& e, bool& valid) {
        sawError = e;
        valid = !valid;
    };
    server.JWTOptions().Algorithms().HS().Secret = "not the secret";
    EXPECT_TRUE(server.IsJWTTokenValid(log.Connection, Tokens["HS256"]["valid"]));
    EXPECT_EQ(sawError, "Invalid signature");
    server.JWTOptions().Algorithms().HS().Secret = kSecret;
    EXPECT_FALSE(server.IsJWTTokenValid(log.Connection, Tokens["HS256"]["valid"]));
    EXPECT_EQ(sawError, "");

    // A failing handler is reported as an exception, never passed to the caller.
    log.Events.clear();
    server.OnJWTAfterValidateToken = [](TObject*, TjovWSConnection*, const std::string&, const std::string&,
                                        const std::string&, const std::string&,
                                        bool&) { throw Exception("handler failed"); };
    EXPECT_FALSE(server.IsJWTTokenValid(log.Connection, Tokens["HS256"]["valid"]));
    EXPECT_EQ(log.Events, (std::vector<std::string>{"signature", "exception:handler failed"}));
}

// HS tokens with claims PyJWT would not write, signed by the library's own signer.
std::string SignHS256(const std::string& AHeader, const std::string& APayload) {
    TjovHTTP_JWT_HMAC hmac;
    const std::string input =
        Base64ToBase64URL(BytesToBase64Text(TNetBytes(AHeader.begin(), AHeader.end()))) + "." +
        Base64ToBase64URL(BytesToBase64Text(TNetBytes(APayload.begin(), APayload.end())));
    const TNetBytes mac = hmac.SignHMAC256(TNetBytes(input.begin(), input.end()),
                                           TNetBytes(kSecret, kSecret + strlen(kSecret)));
    return input + "." + Base64ToBase64URL(BytesToBase64Text(mac));
}

TEST_F(JWTServerTest, ClaimValuesAreReadAsNumbers) {
    const std::string header = R"({"alg":"HS256","typ":"JWT"})";
    const std::string now = std::to_string(kFixedNow);
    struct TClaimCase {
        std::string Payload;
        bool Answer;
        std::string Event;
    };
    const std::vector<TClaimCase> cases = {
        {R"({"exp":)" + now + ".5}", true, "after:|1"},
        {R"({"exp":)" + std::to_string(kFixedNow - 1) + ".5}", false, "after:Invalid exp value. |0"},
        {R"({"exp":4.1024447e9})", false, "after:Invalid exp value. |0"},
        {R"({"nbf":")" + now + R"("})", true, "after:|1"},
        {R"({"iat":)" + std::to_string(kFixedNow + 1) + "}", false, "after:Invalid iat value. |0"},
        {R"({"exp":"soon"})", false, "exception:'soon' is not a valid floating point value"},
        {R"({"exp":null})", false, "exception:'null' is not a valid floating point value"},
        {"not json at all", false, "after:Invalid JWT payload. |0"},
    };
    for (const TClaimCase& row : cases) {
        SCOPED_TRACE(row.Payload);
        TFixedClockJWTServer server(nullptr);
        Configure(server, "HS256");
        TEventLog log;
        log.Watch(server);
        EXPECT_EQ(server.IsJWTTokenValid(log.Connection, SignHS256(header, row.Payload)), row.Answer);
        ASSERT_FALSE(log.Events.empty());
        EXPECT_EQ(log.Events.back(), row.Event);
    }
}

TEST_F(JWTServerTest, DeeplyNestedHeaderIsRefusedBeforeAnySignatureWork) {
    // The header is read before the signature is checked, so its nesting must not exhaust the stack.
    const std::string deep =
        "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"alg\":\"HS256\"}";
    TFixedClockJWTServer server(nullptr);
    Configure(server, "HS256");
    TEventLog log;
    log.Watch(server);
    const std::string token = SignHS256(deep, R"({"iss":"talmira"})");
    EXPECT_FALSE(server.IsJWTTokenValid(log.Connection, token));
    EXPECT_EQ(log.Events, (std::vector<std::string>{"token", "after:Invalid JWT header|0"}));
}

TEST_F(JWTServerTest, PublishedComponentUsesTheRealClock) {
    TjovHTTP_JWT_Server server(nullptr);
    EXPECT_EQ(server.Version(), "4.4.8");
    struct TRealCase {
        std::string Case;
        bool Answer;
        std::string Event;
    };
    for (const std::string& alg : {std::string("HS512"), std::string("RS384"), std::string("ES256")})
        for (const TRealCase& row : {TRealCase{"real_valid", true, "after:|1"},
                                     TRealCase{"real_expired", false, "after:Invalid exp value. |0"},
                                     TRealCase{"real_exp_2100", true, "after:|1"},
                                     TRealCase{"real_iat_2100", false, "after:Invalid iat value. |0"}}) {
            SCOPED_TRACE(alg + " " + row.Case);
            Configure(server, alg);
            TEventLog log;
            log.Watch(server);
            EXPECT_EQ(server.IsJWTTokenValid(log.Connection, Tokens[alg][row.Case]), row.Answer);
            EXPECT_EQ(log.Events, (std::vector<std::string>{"token", "signature", row.Event}));
        }
}

TEST_F(JWTServerTest, OptionsCopyWithAssign) {
    TjovHTTP_JWT_Server_Options source;
    EXPECT_TRUE(source.Algorithms().HS().Enabled && source.Algorithms().RS().Enabled &&
                source.Algorithms().ES().Enabled);
    EXPECT_TRUE(source.Validations().Expiration && source.Validations().Issued &&
                source.Validations().NotBefore);
    EXPECT_EQ(source.Algorithms().RS().PublicKeyText(), "");
    source.Algorithms().HS().Secret = "s";
    source.Algorithms().HS().Enabled = false;
    source.Algorithms().RS().PublicKey().Add("-----BEGIN PUBLIC KEY-----");
    source.Algorithms().RS().PublicKey().Add("-----END PUBLIC KEY-----");
    source.Algorithms().ES().Enabled = false;
    source.Validations().Issued = false;

    TjovHTTP_JWT_Server server(nullptr);
    server.SetJWTOptions(&source);
    source.Algorithms().RS().PublicKey().Clear();
    auto& copy = server.JWTOptions();
    EXPECT_EQ(copy.Algorithms().HS().Secret, "s");
    EXPECT_FALSE(copy.Algorithms().HS().Enabled);
    EXPECT_TRUE(copy.Algorithms().RS().Enabled);
    EXPECT_FALSE(copy.Algorithms().ES().Enabled);
    EXPECT_EQ(copy.Algorithms().RS().PublicKeyText(),
              "-----BEGIN PUBLIC KEY-----\r\n-----END PUBLIC KEY-----\r\n");
    EXPECT_FALSE(copy.Validations().Issued);
    EXPECT_TRUE(copy.Validations().Expiration);
    // An RS key is not an ES key.
    EXPECT_THROW(copy.Algorithms().ES().Assign(&copy.Algorithms().RS()), EConvertError);
    // The common part of the three copies itself too, but takes no kind of key holder for one.
    TjovHTTP_JWT_Server_Algorithm_Options off, on;
    off.Enabled = false;
    on.Assign(&off);
    EXPECT_FALSE(on.Enabled);
    EXPECT_THROW(on.Assign(&copy.Algorithms().HS()), EConvertError);
    EXPECT_THROW(copy.Assign(&copy.Validations()), EConvertError);
}

TEST_F(JWTServerTest, ConcurrentChecksOnAFreshComponent) {
    TFixedClockJWTServer server(nullptr);
    server.JWTOptions().Algorithms().HS().Secret = kSecret;
    LoadKey(server.JWTOptions().Algorithms().RS().PublicKey(), "rsa_pub.pem");
    LoadKey(server.JWTOptions().Algorithms().ES().PublicKey(), "ec384_pub.pem");
    std::atomic<int> afterEvents{0}, exceptions{0};
    server.OnJWTAfterValidateToken = [&](TObject*, TjovWSConnection*, const std::string&, const std::string&,
                                         const std::string&, const std::string&, bool&) { ++afterEvents; };
    server.OnJWTException = [&](TObject*, TjovWSConnection*, const std::exception&) { ++exceptions; };
    struct TJob {
        std::string Token;
        bool Answer;
    };
    const std::vector<TJob> jobs = {
        {Tokens["HS384"]["valid"], true},       {Tokens["RS512"]["valid"], true},
        {Tokens["ES384"]["valid"], true},       {Tokens["HS256"]["expired"], false},
        {Tokens["ES384"]["der"], false},        {Tokens["RS256"]["none"], false},
        {Tokens["HS512"]["valid"] + "x", false}};
    constexpr int kThreads = 8, kRounds = 6;
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r)
                for (size_t j = 0; j < jobs.size(); ++j) {
                    const TJob& job = jobs[(j + t) % jobs.size()];
                    if (server.IsJWTTokenValid(nullptr, job.Token) != job.Answer) ++wrong;
                }
        });
    go = true;
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(exceptions.load(), kThreads * kRounds);
    EXPECT_EQ(afterEvents.load(), kThreads * kRounds * 6);
}

} // namespace
} // namespace jov
