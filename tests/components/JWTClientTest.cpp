/*
 * Drives the JWT client through its options, Start and Sign, and judges the tokens and errors that
 * come out. The fixture creates one temporary directory per suite, holding RSA and EC key pairs
 * and a Python script, and the tests share it until teardown. Watch routes a client's two events
 * into a Received record, and Verify hands the delivered token to PyJWT, so signatures are judged
 * by an independent implementation rather than by the library itself. The loops that call Start
 * build a new client per row, so keys and counts cannot leak from one case into the next.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Exceptions.h"
#include "ShellTestSupport.h"
#include "jovHTTP_JWT_Client.h"
#include "jovNetSSLOpenSSL.h"

namespace jov {
namespace {

using jov::testing::Quote;
using jov::testing::ReadFile;
using jov::testing::Shell;

// Verifies a token and prints the claims that matter here, or the reason it was refused.
const char* kVerifyScript = R"PY(
import sys, jwt
alg, key, token = sys.argv[1], sys.argv[2], sys.argv[3]
if not alg.startswith("HS"):
    key = open(key).read()
try:
    c = jwt.decode(token, key, algorithms=[alg], options={"verify_aud": False})
    h = jwt.get_unverified_header(token)
    print("ok %s %s %d %d %d" % (h.get("typ"), c["iss"], c["iat"], c["nbf"], c["exp"]))
except Exception as e:
    print("bad " + type(e).__name__)
)PY";

const char* kSecret = "a shared secret of at least thirty-two bytes!";

// Counts accumulate over a client's life, while the strings hold only the latest event, so a test
// checks the count first to know that the strings belong to the event it means.
struct Received {
    int tokens = 0, errors = 0;
    std::string type, token, error, description;
};

class JWTClientTest : public ::testing::Test {
protected:
    // Static because the suite setup runs before any fixture object exists; the tests only read
    // the files below it.
    static inline std::string Dir;

    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/jwtclientXXXXXX";
        Dir = mkdtemp(tmpl);
        // The temporary stream closes at the end of this statement, which puts the whole script on
        // disk before Verify runs it.
        std::ofstream(Dir + "/verify.py") << kVerifyScript;
        const std::string q = " 2>/dev/null";
        // Chained with && so that the public key is derived only from a key that was really
        // written. Error output is discarded, so a failed openssl call shows up later, as an empty
        // or absent key file.
        Shell("cd " + Dir + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem" + q +
              " && openssl pkey -in rsa.pem -pubout -out rsa_pub.pem" + q);
        for (const char* c : {"P-256", "P-384", "P-521"}) {
            // Drops the "P-" prefix: "P-256" becomes "256", giving ec256.pem and ec256_pub.pem,
            // the names that kAlgorithms refers to.
            const std::string n = std::string(c).substr(2);
            Shell("cd " + Dir + " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + c + " -out ec" +
                  n + ".pem" + q + " && openssl pkey -in ec" + n + ".pem -pubout -out ec" + n + "_pub.pem" + q);
        }
    }
    static void TearDownTestSuite() { Shell("rm -rf " + Dir); }

    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test goes on to sign
        // without the OpenSSL library.
        ASSERT_TRUE(LoadOpenSSL());
        client = std::make_unique<TjovHTTP_JWT_Client>(nullptr);
        Watch(*client, got);
    }

    // Static, so tests can also attach it to clients they build themselves. The handlers capture
    // AGot by reference: it must stay alive for as long as the client can raise an event.
    static void Watch(TjovHTTP_JWT_Client& AClient, Received& AGot) {
        AClient.OnAuthToken = [&AGot](TObject*, const std::string& AType, const std::string& AToken,
                                      const std::string&) {
            ++AGot.tokens;
            AGot.type = AType;
            AGot.token = AToken;
        };
        AClient.OnAuthTokenError = [&AGot](TObject*, const std::string& AError, const std::string& ADescription,
                                           const std::string&) {
            ++AGot.errors;
            AGot.error = AError;
            AGot.description = ADescription;
        };
    }

    // AKey is the secret itself for HS algorithms but the path of a public key file for RS and ES,
    // as the script tells them apart by the "HS" prefix. Quoting keeps spaces and "!" in a secret
    // away from the shell. The answer is "ok" with typ, iss, iat, nbf and exp, or "bad" with the
    // Python exception's class name; a verified token lacking one of the claims read by index also
    // ends as "bad KeyError".
    static std::string Verify(const std::string& AAlg, const std::string& AKey, const std::string& AToken) {
        return Shell("/usr/bin/python3 " + Dir + "/verify.py " + AAlg + " " + Quote(AKey) + " " + Quote(AToken));
    }

    static std::vector<std::string> Segments(const std::string& AToken) {
        // Starts with one empty segment and adds another at each dot, so empty parts are kept:
        // "a.b." gives three segments, the last one empty.
        std::vector<std::string> r(1);
        for (char c : AToken) {
            if (c == '.')
                r.emplace_back();
            else
                r.back() += c;
        }
        return r;
    }

    std::unique_ptr<TjovHTTP_JWT_Client> client;
    Received got;
};

struct AlgCase {
    TjovHTTP_JWT_Algorithm alg;
    // Serves both as the algorithm name given to PyJWT and, through its first letter, as the
    // switch between the HS, RS and ES option groups.
    const char* name;
    const char* priv; // file below Dir; empty for HS
    const char* pub;
};

// The RS rows share one RSA key because only the digest differs, while each ES row needs the key
// of its own curve. Note that ES512 goes with P-521, hence ec521.pem.
const AlgCase kAlgorithms[] = {
    {jwtHS256, "HS256", "", ""},
    {jwtHS384, "HS384", "", ""},
    {jwtHS512, "HS512", "", ""},
    {jwtRS256, "RS256", "rsa.pem", "rsa_pub.pem"},
    {jwtRS384, "RS384", "rsa.pem", "rsa_pub.pem"},
    {jwtRS512, "RS512", "rsa.pem", "rsa_pub.pem"},
    {jwtES256, "ES256", "ec256.pem", "ec256_pub.pem"},
    {jwtES384, "ES384", "ec384.pem", "ec384_pub.pem"},
    {jwtES512, "ES512", "ec521.pem", "ec521_pub.pem"},
};

TEST_F(JWTClientTest, EveryAlgorithmDeliversABearerTokenThePeerAccepts) {
    // Read once, so the claims and the expected text are built from the same second even if the
    // loop runs over several.
    const int64_t now = time(nullptr);
    for (const AlgCase& c : kAlgorithms) {
        SCOPED_TRACE(c.name);
        TjovHTTP_JWT_Client cl(nullptr);
        Received r;
        Watch(cl, r);
        TjovHTTP_JWT_Client_Options& o = cl.JWTOptions();
        o.Header().alg = c.alg;
        o.Payload().iss = "ravel-client";
        o.Payload().iat = now - 5;
        o.Payload().nbf = now - 5;
        o.Payload().exp = now + 3600;
        std::string verifyKey = kSecret;
        if (c.name[0] == 'H') {
            o.Algorithms().HS().Secret = kSecret;
        } else {
            const std::string pem = ReadFile(Dir + "/" + c.priv);
            // Catches a failed key generation here, where the cause is plain, instead of as a
            // signing error further down.
            ASSERT_FALSE(pem.empty());
            if (c.name[0] == 'R')
                o.Algorithms().RS().PrivateKey().SetText(pem);
            else
                o.Algorithms().ES().PrivateKey().SetText(pem);
            verifyKey = Dir + "/" + c.pub;
        }

        cl.Start();
        // Delivered on this thread before Start came back.
        ASSERT_EQ(r.tokens, 1);
        EXPECT_EQ(r.errors, 0) << r.description;
        EXPECT_EQ(r.type, "Bearer");

        const std::vector<std::string> seg = Segments(r.token);
        ASSERT_EQ(seg.size(), 3u);
        // JWT segments use the URL alphabet without padding or line breaks; any of these
        // characters would mean that plain Base64 text got into the token.
        EXPECT_EQ(seg[2].find_first_of("=+/\r\n"), std::string::npos) << seg[2];

        const std::string expected = "ok JWT ravel-client " + std::to_string(now - 5) + " " +
                                     std::to_string(now - 5) + " " + std::to_string(now + 3600);
        EXPECT_EQ(Verify(c.name, verifyKey, r.token), expected);
        // Another key of the same kind does not verify it.
        if (c.name[0] == 'H') {
            EXPECT_EQ(Verify(c.name, std::string(kSecret) + "x", r.token), "bad InvalidSignatureError");
        }
    }
}

TEST_F(JWTClientTest, ExpiryStampsIssuedAtAndExpiryOnEverySign) {
    client->JWTOptions().Header().alg = jwtHS256;
    client->JWTOptions().Algorithms().HS().Secret = kSecret;
    // A reference to the live payload, so the times stamped during Start can be read back through
    // p afterwards.
    TjovHTTP_JWTPayload& p = client->JWTOptions().Payload();
    p.iss = "ravel-client";
    p.nbf = time(nullptr) - 5;
    // Deliberately stale values: if Expiry did not overwrite them, the range checks below would
    // fail and PyJWT would see an expired token.
    p.iat = 1;
    p.exp = 2;
    p.Expiry = 600;

    // The two readings around Start bound the stamped iat without assuming how long signing takes.
    const int64_t before = time(nullptr);
    client->Start();
    const int64_t after = time(nullptr);
    ASSERT_EQ(got.tokens, 1);
    EXPECT_GE(p.iat, before);
    EXPECT_LE(p.iat, after);
    // Allows 601 for a clock that ticks over between the stamping of iat and of exp.
    EXPECT_TRUE(p.exp - p.iat == 600 || p.exp - p.iat == 601) << p.exp - p.iat;
    EXPECT_EQ(Verify("HS256", kSecret, got.token),
              "ok JWT ravel-client " + std::to_string(p.iat) + " " + std::to_string(p.nbf) + " " +
                  std::to_string(p.exp));
}

TEST_F(JWTClientTest, FailuresReachTheErrorEvent) {
    struct Case {
        const char* what;
        TjovHTTP_JWT_Algorithm alg;
        std::string rsKey, esKey;
        const char* description;
    };
    const std::string rsa = ReadFile(Dir + "/rsa.pem");
    const std::string ec384 = ReadFile(Dir + "/ec384.pem");
    std::string broken = rsa;
    // Overwrites 40 characters in the middle with as many others, so the length and the PEM begin
    // and end lines survive and only the key data is damaged.
    broken.replace(broken.size() / 2, 40, std::string(40, 'A'));
    // The first row supplies keys for both families, so the missing algorithm is the only thing
    // that can fail. The last two rows use keys that are sound in themselves but of the wrong type
    // or curve.
    const Case cases[] = {
        {"no algorithm", jwtNone, rsa, rsa, "JWT Token cannot be empty."},
        {"RS without a key", jwtRS256, "", "", "Unable to load private key"},
        {"RS with a broken key", jwtRS384, broken, "", "Unable to load private key"},
        {"ES without a key", jwtES256, "", "", "Unable to load private key"},
        {"ES with an RSA key", jwtES512, "", rsa, "Unable to get EC Key"},
        {"ES256 with a P-384 key", jwtES256, "", ec384, "The EC key's curve does not match the signing algorithm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TjovHTTP_JWT_Client cl(nullptr);
        Received r;
        Watch(cl, r);
        cl.JWTOptions().Header().alg = c.alg;
        cl.JWTOptions().Algorithms().RS().PrivateKey().SetText(c.rsKey);
        cl.JWTOptions().Algorithms().ES().PrivateKey().SetText(c.esKey);
        EXPECT_NO_THROW(cl.Start());
        EXPECT_EQ(r.tokens, 0);
        ASSERT_EQ(r.errors, 1);
        EXPECT_EQ(r.error, "JWT Error");
        EXPECT_EQ(r.description, c.description);
    }
}

TEST_F(JWTClientTest, EmptySecretStillSignsButDoesNotVerify) {
    client->JWTOptions().Header().alg = jwtHS256;
    client->JWTOptions().Payload().iss = "ravel-client";
    client->Start();
    ASSERT_EQ(got.tokens, 1);
    EXPECT_EQ(got.errors, 0);
    // Compares just the first three characters, leaving open which exception class the script
    // names.
    EXPECT_EQ(Verify("HS256", "", got.token).substr(0, 3), "bad");
}

TEST_F(JWTClientTest, HandlerExceptionsOfTheLibraryBecomeErrorsOthersPassOn) {
    client->JWTOptions().Header().alg = jwtHS512;
    client->JWTOptions().Algorithms().HS().Secret = kSecret;
    // Replaces only the token handler set by Watch; the error handler still counts into got.
    client->OnAuthToken = [](TObject*, const std::string&, const std::string&, const std::string&) {
        throw Exception("connect failed");
    };
    client->Start();
    ASSERT_EQ(got.errors, 1);
    EXPECT_EQ(got.error, "JWT Error");
    EXPECT_EQ(got.description, "connect failed");

    client->OnAuthToken = [](TObject*, const std::string&, const std::string&, const std::string&) {
        throw std::runtime_error("not ours");
    };
    EXPECT_THROW(client->Start(), std::runtime_error);
    // Still one: the foreign exception went to the caller without raising the error event as well.
    EXPECT_EQ(got.errors, 1);

    // Without handlers nothing is reported and nothing fails.
    TjovHTTP_JWT_Client quiet(nullptr);
    EXPECT_NO_THROW(quiet.Start());
}

TEST_F(JWTClientTest, AssignedOptionsSignTheSameToken) {
    TjovHTTP_JWT_Client_Options& o = client->JWTOptions();
    o.Header().alg = jwtHS384;
    o.Header().kid = "key-7";
    o.Payload().iss = "ravel-client";
    o.Payload().sub = "user";
    o.Payload().iat = 1700000000;
    o.Payload().nbf = 1700000000;
    o.Payload().exp = 4000000000;
    // Zero leaves iat and exp as set above. A positive Expiry would restamp them on signing, and
    // the tokens compared below could then differ.
    o.Payload().Expiry = 0;
    o.Algorithms().HS().Secret = kSecret;
    o.Algorithms().RS().PrivateKey().SetText("rs line 1\nrs line 2");
    o.Algorithms().ES().PrivateKey().SetText("es line");

    TjovHTTP_JWT_Client copy(nullptr);
    // A marker set before the assignment. Finding 42 afterwards shows that Expiry is not among the
    // copied options.
    copy.JWTOptions().Payload().Expiry = 42;
    copy.SetJWTOptions(&o);
    TjovHTTP_JWT_Client_Options& c = copy.JWTOptions();
    EXPECT_EQ(c.Header().alg, jwtHS384);
    EXPECT_EQ(c.Header().kid, "key-7");
    EXPECT_EQ(c.Header().typ, "JWT");
    EXPECT_EQ(c.Payload().sub, "user");
    EXPECT_EQ(c.Payload().Expiry, 42);
    EXPECT_EQ(c.Algorithms().HS().Secret, kSecret);
    // The key text comes back line by line with CRLF after each line, including the last, whatever
    // line ends it was given.
    EXPECT_EQ(c.Algorithms().RS().PrivateKey().Text(), "rs line 1\r\nrs line 2\r\n");
    EXPECT_EQ(c.Algorithms().ES().PrivateKey().Text(), "es line\r\n");

    c.Payload().Expiry = 0;
    const std::string token = client->Sign();
    EXPECT_FALSE(token.empty());
    // HMAC takes no random input, so equal options must give identical text; ECDSA signatures,
    // usually randomised, would not suit this comparison.
    EXPECT_EQ(copy.Sign(), token);
    // The same options signed twice give the same token: nothing else changes between calls.
    EXPECT_EQ(client->Sign(), token);

    // An RS key is not an ES key.
    EXPECT_THROW(c.Algorithms().ES().Assign(&c.Algorithms().RS()), EConvertError);
}

// Counts the signer Sign picks and lets a test call one out of turn.
class CountingClient : public TjovHTTP_JWT_Client {
public:
    using TjovHTTP_JWT_Client::TjovHTTP_JWT_Client;
    std::string calls;
    // The qualified call skips both the override and Sign's choice of signer, so nothing is added
    // to calls.
    std::string CallHS() { return TjovHTTP_JWT_Client::SignHS(); }

protected:
    // The comma operator records the name first and then returns the real signer's result.
    std::string SignHS() override { return calls += "HS", TjovHTTP_JWT_Client::SignHS(); }
    // A fixed token stands in for the real signer, so the dispatch test needs no RSA or EC key.
    std::string SignRS() override { return calls += "RS", "rs-token"; }
    std::string SignES() override { return calls += "ES", "es-token"; }
};

TEST_F(JWTClientTest, SignDispatchesToTheSignerOfTheAlgorithmFamily) {
    CountingClient cl(nullptr);
    cl.JWTOptions().Algorithms().HS().Secret = kSecret;
    const std::pair<TjovHTTP_JWT_Algorithm, const char*> cases[] = {
        {jwtHS384, "HS"}, {jwtRS512, "RS"}, {jwtES256, "ES"}, {jwtNone, ""}};
    for (const auto& [alg, expected] : cases) {
        cl.calls.clear();
        cl.JWTOptions().Header().alg = alg;
        const std::string token = cl.Sign();
        EXPECT_EQ(cl.calls, expected);
        EXPECT_EQ(token.empty(), alg == jwtNone);
    }
    // The HMAC signer refuses a header naming another family rather than signing under the wrong key.
    cl.JWTOptions().Header().alg = jwtRS256;
    // Uses try and catch because the message is checked too, not just the type.
    try {
        cl.CallHS();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "Unsupported signing algorithm!");
    }
}

} // namespace
} // namespace jov
