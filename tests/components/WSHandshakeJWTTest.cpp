// The token checks behind an upgrade: a verifier parses a PEM key once and keeps it while the key text
// is unchanged, also with many connection threads checking at once, follows a changed key at once, and
// refuses an ES signature of the wrong length without an error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "ShellTestSupport.h"
#include "jovHTTP_JWT_Classes.h"
#include "jovHTTP_JWT_ES.h"
#include "jovHTTP_JWT_Helpers.h"
#include "jovHTTP_JWT_RSA.h"
#include "jovNetSSLOpenSSL.h"

namespace jov {
namespace {

using jov::testing::ReadFile;
using jov::testing::Shell;

// Counts the key parses of the verifiers.
class TCountingRSA : public TjovHTTP_JWT_RSA {
public:
    std::atomic<int> Parses{0};

protected:
    RSA* LoadRSAPublicKey(const std::string& AKey, const TRSAMethods& AMethods) override {
        ++Parses;
        return TjovHTTP_JWT_RSA::LoadRSAPublicKey(AKey, AMethods);
    }
};

class TCountingES : public TjovHTTP_JWT_ES {
public:
    std::atomic<int> Parses{0};

protected:
    EVP_PKEY* LoadECPublicKey(const std::string& AKey) override {
        ++Parses;
        return TjovHTTP_JWT_ES::LoadECPublicKey(AKey);
    }
};

class WSHandshakeJWT : public ::testing::Test {
protected:
    static inline std::string Dir;

    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/wshsjwtXXXXXX";
        Dir = mkdtemp(tmpl);
        const std::string q = " 2>/dev/null";
        for (const char* n : {"a", "b"}) {
            const std::string s = n;
            Shell("cd " + Dir + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa_" +
                  s + ".pem" + q + " && openssl pkey -in rsa_" + s + ".pem -pubout -out rsa_" + s +
                  "_pub.pem" + q +
                  " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec_" + s + ".pem" +
                  q + " && openssl pkey -in ec_" + s + ".pem -pubout -out ec_" + s + "_pub.pem" + q);
        }
    }
    static void TearDownTestSuite() { Shell("rm -rf " + Dir); }
    void SetUp() override { ASSERT_TRUE(LoadOpenSSL()); }

    static std::string Key(const std::string& AName) { return ReadFile(Dir + "/" + AName); }
    static TNetBytes Bytes(const std::string& AText) { return TNetBytes(AText.begin(), AText.end()); }

    // header, payload, signature segments of a token signed by ASign.
    struct TToken {
        std::string H, P, S;
    };
    template <typename F> static TToken MakeToken(const std::string& AAlg, int AN, F ASign) {
        TToken t;
        t.H = EncodeJWTSegment(R"({"alg":")" + AAlg + R"(","typ":"JWT"})");
        t.P = EncodeJWTSegment(R"({"sub":"user)" + std::to_string(AN) + R"("})");
        t.S = Base64ToBase64URL(BytesToBase64Text(ASign(BuildSigningInput(t.H, t.P))));
        return t;
    }
};

TEST_F(WSHandshakeJWT, RSAKeyIsParsedOnceAndAChangedKeyTakesEffect) {
    TCountingRSA rsa;
    const std::string pubA = Key("rsa_a_pub.pem"), pubB = Key("rsa_b_pub.pem");
    const TToken byA =
        MakeToken("RS256", 1, [&](const TNetBytes& v) { return rsa.SignRSA256(v, Bytes(Key("rsa_a.pem"))); });
    const TToken byB =
        MakeToken("RS256", 2, [&](const TNetBytes& v) { return rsa.SignRSA256(v, Bytes(Key("rsa_b.pem"))); });
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(rsa.ValidateRSA256(byA.H, byA.P, byA.S, pubA));
    EXPECT_EQ(rsa.Parses.load(), 1);
    // The key text changes: the new key decides at once, and is itself parsed once.
    EXPECT_FALSE(rsa.ValidateRSA256(byA.H, byA.P, byA.S, pubB));
    EXPECT_TRUE(rsa.ValidateRSA256(byB.H, byB.P, byB.S, pubB));
    EXPECT_EQ(rsa.Parses.load(), 2);
    EXPECT_TRUE(rsa.ValidateRSA256(byA.H, byA.P, byA.S, pubA));
    EXPECT_FALSE(rsa.ValidateRSA256(byB.H, byB.P, byB.S, pubA));
    // A text that is no key is still an error, and does not replace the kept key with nothing.
    EXPECT_THROW(rsa.ValidateRSA256(byA.H, byA.P, byA.S, "not a key"), Exception);
    EXPECT_TRUE(rsa.ValidateRSA256(byA.H, byA.P, byA.S, pubA));
}

TEST_F(WSHandshakeJWT, ESKeyIsParsedOnceAndAChangedKeyTakesEffect) {
    TCountingES es;
    const std::string pubA = Key("ec_a_pub.pem"), pubB = Key("ec_b_pub.pem");
    const TToken byA =
        MakeToken("ES256", 1, [&](const TNetBytes& v) { return es.SignES256(v, Bytes(Key("ec_a.pem"))); });
    const TToken byB =
        MakeToken("ES256", 2, [&](const TNetBytes& v) { return es.SignES256(v, Bytes(Key("ec_b.pem"))); });
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(es.ValidateES256(byA.H, byA.P, byA.S, pubA));
    EXPECT_EQ(es.Parses.load(), 1);
    EXPECT_FALSE(es.ValidateES256(byA.H, byA.P, byA.S, pubB));
    EXPECT_TRUE(es.ValidateES256(byB.H, byB.P, byB.S, pubB));
    EXPECT_EQ(es.Parses.load(), 2);
    // The signing key is kept per key text too: signatures by a changed private key verify with its pair.
    const TToken again =
        MakeToken("ES256", 3, [&](const TNetBytes& v) { return es.SignES256(v, Bytes(Key("ec_a.pem"))); });
    EXPECT_TRUE(es.ValidateES256(again.H, again.P, again.S, pubA));
}

// A signature whose length is not twice the curve's size is the answer False, whatever its bytes.
TEST_F(WSHandshakeJWT, ESSignatureOfWrongLengthIsRefused) {
    TjovHTTP_JWT_ES es;
    const std::string pub = Key("ec_a_pub.pem");
    const TToken t =
        MakeToken("ES256", 1, [&](const TNetBytes& v) { return es.SignES256(v, Bytes(Key("ec_a.pem"))); });
    ASSERT_TRUE(es.ValidateES256(t.H, t.P, t.S, pub));
    TNetBytes raw = Base64TextToBytes(Base64URLToBase64(t.S));
    ASSERT_EQ(raw.size(), 64u);
    auto seg = [](const TNetBytes& b) { return Base64ToBase64URL(BytesToBase64Text(b)); };
    // r and s each given one leading zero octet: the same numbers, but 66 octets.
    TNetBytes padded;
    padded.push_back(0);
    padded.insert(padded.end(), raw.begin(), raw.begin() + 32);
    padded.push_back(0);
    padded.insert(padded.end(), raw.begin() + 32, raw.end());
    TNetBytes shortSig(raw.begin(), raw.begin() + 63);
    for (const TNetBytes& bad : {padded, shortSig, TNetBytes{}, TNetBytes(96, 1)}) {
        bool result = true;
        EXPECT_NO_THROW(result = es.ValidateES256(t.H, t.P, seg(bad), pub)) << bad.size();
        EXPECT_FALSE(result) << bad.size();
    }
}

// Connection threads share one verifier; the key text switches between two keys while they check.
TEST_F(WSHandshakeJWT, VerifierSharedAcrossThreadsWhileKeyChanges) {
    TCountingRSA rsa;
    TCountingES es;
    const std::string rpub[2] = {Key("rsa_a_pub.pem"), Key("rsa_b_pub.pem")};
    const std::string epub[2] = {Key("ec_a_pub.pem"), Key("ec_b_pub.pem")};
    TToken rt[2], et[2];
    for (int k = 0; k < 2; ++k) {
        const std::string rp = Key(k ? "rsa_b.pem" : "rsa_a.pem"), ep = Key(k ? "ec_b.pem" : "ec_a.pem");
        rt[k] = MakeToken("RS256", k, [&](const TNetBytes& v) { return rsa.SignRSA256(v, Bytes(rp)); });
        et[k] = MakeToken("ES256", k, [&](const TNetBytes& v) { return es.SignES256(v, Bytes(ep)); });
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                const int key = (i / 10 + t) % 2, token = (i + t) % 2;
                const bool r = rsa.ValidateRSA256(rt[token].H, rt[token].P, rt[token].S, rpub[key]);
                const bool e = es.ValidateES256(et[token].H, et[token].P, et[token].S, epub[key]);
                if (r != (key == token) || e != (key == token)) ++wrong;
            }
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace jov
