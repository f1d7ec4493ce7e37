/*
 * Checks JWT signing and validation against an independent implementation, a Python script using
 * PyJWT, for HS, RS and ES algorithms at three hash sizes. The suite setup writes the script and
 * generates openssl keys in one temporary directory that the tests share. Tokens travel both ways:
 * signed here and verified by the peer, then signed by the peer and validated here, with altered
 * segments expected to fail. Further tests pin down exact HMAC text, fixed-length ECDSA
 * signatures, key errors and the messages for a missing crypto library. That last test changes
 * process-wide OpenSSL state and has to restore it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Exceptions.h"
#include "ShellTestSupport.h"
#include "jovHTTP_JWT_ES.h"
#include "jovHTTP_JWT_HMAC.h"
#include "jovHTTP_JWT_Helpers.h"
#include "jovHTTP_JWT_RSA.h"
#include "jovNetSSLOpenSSL.h"

namespace jov {
namespace {

using jov::testing::Quote;
using jov::testing::ReadFile;
using jov::testing::Shell;

// Prints one line that tests can compare: the token, "ok " plus the claims, or "bad " plus the
// exception type. Sorted keys and compact separators make the claims text predictable. The third
// argument is the secret itself for HS algorithms and a key file path otherwise.
const char* kPeerScript = R"PY(
import sys, json, jwt
mode, alg, keyfile = sys.argv[1], sys.argv[2], sys.argv[3]
key = open(keyfile).read() if not alg.startswith("HS") else keyfile
if mode == "sign":
    print(jwt.encode(json.loads(sys.argv[4]), key, algorithm=alg))
else:
    try:
        claims = jwt.decode(sys.argv[4], key, algorithms=[alg], options={"verify_aud": False})
        print("ok " + json.dumps(claims, sort_keys=True, separators=(",", ":")))
    except Exception as e:
        print("bad " + type(e).__name__)
)PY";

// Holds spaces and an exclamation mark, so it reaches the peer intact only because Peer quotes the
// key argument.
const char* kSecret = "a shared secret of at least thirty-two bytes!";

class JWTSigningTest : public ::testing::Test {
protected:
    static inline std::string Dir;

    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/jwtsignXXXXXX";
        Dir = mkdtemp(tmpl);
        // The temporary stream closes at the end of this statement, so the script is completely
        // written before any test runs it.
        std::ofstream(Dir + "/peer.py") << kPeerScript;
        const std::string q = " 2>/dev/null";
        // One RSA key in four forms: private, public, public in PKCS#1 form, and private encrypted
        // with a password. The && chain stops at the first failing step, since the later files
        // derive from rsa.pem.
        Shell("cd " + Dir + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem" +
              q + " && openssl pkey -in rsa.pem -pubout -out rsa_pub.pem" + q +
              " && openssl rsa -in rsa.pem -RSAPublicKey_out -out rsa_pub1.pem" + q +
              " && openssl rsa -in rsa.pem -aes128 -passout pass:pw -out rsa_enc.pem" + q);
        for (const char* c : {"P-256", "P-384", "P-521"}) {
            // Drops the "P-" so that "P-256" yields ec256.pem and ec256_pub.pem, the names listed
            // in Algorithms.
            const std::string n = std::string(c).substr(2);
            Shell("cd " + Dir + " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + c +
                  " -out ec" + n + ".pem" + q + " && openssl pkey -in ec" + n + ".pem -pubout -out ec" + n +
                  "_pub.pem" + q);
        }
    }
    static void TearDownTestSuite() { Shell("rm -rf " + Dir); }

    void SetUp() override { ASSERT_TRUE(LoadOpenSSL()); }

    // The key and last argument are quoted because secrets and JSON contain characters the shell
    // would interpret. AMode and AAlg go in bare, so pass only plain words there.
    static std::string Peer(const std::string& AMode, const std::string& AAlg, const std::string& AKey,
                            const std::string& AArg) {
        return Shell("/usr/bin/python3 " + Dir + "/peer.py " + AMode + " " + AAlg + " " + Quote(AKey) + " " +
                     Quote(AArg));
    }

    struct Alg {
        TjovHTTP_JWT_Algorithm alg;
        std::string name, priv, pub; // file names below Dir; HS uses the secret itself
    };
    // The order matters: two tests take index 6 and expect ES256, so add new entries at the end.
    // ES512 pairs with the P-521 curve, hence ec521 rather than ec512.
    static std::vector<Alg> Algorithms() {
        return {{jwtHS256, "HS256", kSecret, kSecret},
                {jwtHS384, "HS384", kSecret, kSecret},
                {jwtHS512, "HS512", kSecret, kSecret},
                {jwtRS256, "RS256", "rsa.pem", "rsa_pub.pem"},
                {jwtRS384, "RS384", "rsa.pem", "rsa_pub.pem"},
                {jwtRS512, "RS512", "rsa.pem", "rsa_pub.pem"},
                {jwtES256, "ES256", "ec256.pem", "ec256_pub.pem"},
                {jwtES384, "ES384", "ec384.pem", "ec384_pub.pem"},
                {jwtES512, "ES512", "ec521.pem", "ec521_pub.pem"}};
    }
    static bool IsHS(const Alg& a) { return a.name[0] == 'H'; }
    // The peer opens key files itself and gets a path, while the classes under test take the key's
    // content from KeyText. For HS both return the secret unchanged.
    static std::string KeyPath(const Alg& a, const std::string& f) { return IsHS(a) ? f : Dir + "/" + f; }
    static std::string KeyText(const Alg& a, const std::string& f) {
        return IsHS(a) ? f : ReadFile(Dir + "/" + f);
    }

    // Returns raw signature bytes; callers still have to convert them to base64url before building
    // a token.
    TNetBytes Sign(const Alg& a, const TNetBytes& input) {
        const std::string k = KeyText(a, a.priv);
        const TNetBytes key(k.begin(), k.end());
        switch (a.alg) {
        case jwtHS256:
            return hmac.SignHMAC256(input, key);
        case jwtHS384:
            return hmac.SignHMAC384(input, key);
        case jwtHS512:
            return hmac.SignHMAC512(input, key);
        case jwtRS256:
            return rsa.SignRSA256(input, key);
        case jwtRS384:
            return rsa.SignRSA384(input, key);
        case jwtRS512:
            return rsa.SignRSA512(input, key);
        case jwtES256:
            return es.SignES256(input, key);
        case jwtES384:
            return es.SignES384(input, key);
        default:
            return es.SignES512(input, key);
        }
    }
    // The key file is a parameter of its own so that a test can validate with a different file
    // than a.pub, as the PKCS#1 check does. The three segments are passed still encoded.
    bool Validate(const Alg& a, const std::string& h, const std::string& p, const std::string& s,
                  const std::string& pubFile) {
        const std::string k = KeyText(a, pubFile);
        switch (a.alg) {
        case jwtHS256:
            return hmac.ValidateHMAC256(h, p, s, k);
        case jwtHS384:
            return hmac.ValidateHMAC384(h, p, s, k);
        case jwtHS512:
            return hmac.ValidateHMAC512(h, p, s, k);
        case jwtRS256:
            return rsa.ValidateRSA256(h, p, s, k);
        case jwtRS384:
            return rsa.ValidateRSA384(h, p, s, k);
        case jwtRS512:
            return rsa.ValidateRSA512(h, p, s, k);
        case jwtES256:
            return es.ValidateES256(h, p, s, k);
        case jwtES384:
            return es.ValidateES384(h, p, s, k);
        default:
            return es.ValidateES512(h, p, s, k);
        }
    }
    static std::vector<std::string> Split(const std::string& token) {
        // Starting with one empty segment gives one more part than there are dots: "a..b" becomes
        // "a", "" and "b".
        std::vector<std::string> r(1);
        for (char c : token) {
            if (c == '.')
                r.emplace_back();
            else
                r.back() += c;
        }
        return r;
    }
    // Changes one character in the middle of a segment to another valid base64url character.
    static std::string Flip(std::string s) {
        // The last character may carry unused bits, so changing it could leave the decoded bytes
        // the same; a middle one always carries data. The string must not be empty.
        char& c = s[s.size() / 2];
        c = c == 'A' ? 'B' : 'A';
        return s;
    }

    TjovHTTP_JWT_HMAC hmac;
    TjovHTTP_JWT_RSA rsa;
    TjovHTTP_JWT_ES es;
};

const char* kPayload = R"({"iat":1700000000,"name":"J\u00f6rg","sub":"1234567890"})";

TEST_F(JWTSigningTest, TokensWeSignVerifyAtThePeer) {
    for (const Alg& a : Algorithms()) {
        SCOPED_TRACE(a.name);
        const std::string h = EncodeJWTSegment("{\"alg\":\"" + a.name + "\",\"typ\":\"JWT\"}");
        const std::string p = EncodeJWTSegment(kPayload);
        // The signature covers the encoded segments joined by a dot, not the JSON text.
        const TNetBytes sig = Sign(a, BuildSigningInput(h, p));
        const std::string s = Base64ToBase64URL(BytesToBase64Text(sig));
        const std::string token = h + "." + p + "." + s;
        EXPECT_EQ(Peer("verify", a.name, KeyPath(a, a.pub), token),
                  R"(ok {"iat":1700000000,"name":"J\u00f6rg","sub":"1234567890"})");
        EXPECT_TRUE(Validate(a, h, p, s, a.pub));
        // The peer refuses a changed payload or signature.
        EXPECT_EQ(Peer("verify", a.name, KeyPath(a, a.pub), h + "." + Flip(p) + "." + s).substr(0, 3), "bad");
        EXPECT_EQ(Peer("verify", a.name, KeyPath(a, a.pub), h + "." + p + "." + Flip(s)).substr(0, 3), "bad");
    }
}

TEST_F(JWTSigningTest, TokensThePeerSignsVerifyHere) {
    for (const Alg& a : Algorithms()) {
        SCOPED_TRACE(a.name);
        const std::string token = Peer("sign", a.name, KeyPath(a, a.priv), kPayload);
        const auto parts = Split(token);
        // Stops before the indexing below if the peer printed something other than a token, and
        // shows what it printed.
        ASSERT_EQ(parts.size(), 3u) << token;
        EXPECT_TRUE(Validate(a, parts[0], parts[1], parts[2], a.pub));
        EXPECT_FALSE(Validate(a, parts[0], Flip(parts[1]), parts[2], a.pub));
        // The header is signed along with the payload, so changing it must also break the
        // signature.
        EXPECT_FALSE(Validate(a, Flip(parts[0]), parts[1], parts[2], a.pub));
        EXPECT_FALSE(Validate(a, parts[0], parts[1], Flip(parts[2]), a.pub));
        if (a.alg == jwtRS256) { // the same key in PKCS#1 form
            EXPECT_TRUE(Validate(a, parts[0], parts[1], parts[2], "rsa_pub1.pem"));
        }
    }
}

TEST_F(JWTSigningTest, HMACSignatureTextMustMatchExactly) {
    const std::string h = EncodeJWTSegment(R"({"alg":"HS256","typ":"JWT"})");
    const std::string p = EncodeJWTSegment(R"({"sub":"x"})");
    // Search a signature whose text holds "-" or "_" so the standard form differs.
    std::string secret = "s", s;
    // A 32-byte signature encodes to 43 characters, and roughly three secrets in four give at
    // least one "-" or "_", so the loop normally ends after a few rounds.
    for (int i = 0; i < 200; ++i) {
        secret = "secret" + std::to_string(i);
        const TNetBytes sig =
            hmac.SignHMAC256(BuildSigningInput(h, p), TNetBytes(secret.begin(), secret.end()));
        ASSERT_EQ(sig.size(), 32u);
        s = Base64ToBase64URL(BytesToBase64Text(sig));
        if (s.find_first_of("-_") != std::string::npos) break;
    }
    EXPECT_TRUE(hmac.ValidateHMAC256(h, p, s, secret));
    // Padding, the standard alphabet and a missing last character are each refused, even where the
    // text would still decode to the same bytes.
    EXPECT_FALSE(hmac.ValidateHMAC256(h, p, s + "=", secret));
    EXPECT_FALSE(hmac.ValidateHMAC256(h, p, Base64URLToBase64(s), secret));
    EXPECT_FALSE(hmac.ValidateHMAC256(h, p, s.substr(0, s.size() - 1), secret));
    EXPECT_FALSE(hmac.ValidateHMAC256(h, p, s, secret + "x"));
    // The same secret under SHA-384 gives 48 bytes, or 64 characters, which cannot equal this
    // 43-character text.
    EXPECT_FALSE(hmac.ValidateHMAC384(h, p, s, secret));
}

TEST_F(JWTSigningTest, ES256SignaturesKeepTheirLengthWithLeadingZeros) {
    const Alg a = Algorithms()[6];
    const std::string h = EncodeJWTSegment(R"({"alg":"ES256","typ":"JWT"})");
    std::vector<std::string> zeroLed;
    // About one signature in 128 has a zero first byte in either half, so 3000 tries should yield
    // some twenty. Stopping at two limits the work and the peer processes started below.
    for (int i = 0; i < 3000 && zeroLed.size() < 2; ++i) {
        const std::string p = EncodeJWTSegment("{\"n\":" + std::to_string(i) + "}");
        const TNetBytes sig = Sign(a, BuildSigningInput(h, p));
        ASSERT_EQ(sig.size(), 64u);
        // The 64 bytes are two 32-byte big-endian numbers, so offsets 0 and 32 are their top
        // bytes. A conversion that dropped leading zeros would shorten the signature and shift the
        // second number.
        if (sig[0] == 0 || sig[32] == 0) {
            const std::string s = Base64ToBase64URL(BytesToBase64Text(sig));
            EXPECT_TRUE(Validate(a, h, p, s, a.pub));
            zeroLed.push_back(h + "." + p + "." + s);
        }
    }
    // Without this check the loop below could pass by testing nothing.
    ASSERT_FALSE(zeroLed.empty());
    for (const std::string& t : zeroLed)
        EXPECT_EQ(Peer("verify", "ES256", KeyPath(a, a.pub), t).substr(0, 2), "ok");
}

TEST_F(JWTSigningTest, DERSignatureFailsAndWrongKeysAreErrors) {
    const Alg a = Algorithms()[6];
    const std::string h = EncodeJWTSegment(R"({"alg":"ES256","typ":"JWT"})");
    const std::string p = EncodeJWTSegment(R"({"sub":"x"})");
    std::ofstream(Dir + "/input") << h << "." << p;
    Shell("cd " + Dir + " && openssl dgst -sha256 -sign ec256.pem -out der.sig input");
    const std::string der = ReadFile(Dir + "/der.sig");
    ASSERT_GE(der.size(), 8u);
    // 0x30 is the DER tag for a sequence, proving openssl wrote that form and not the bare pair of
    // numbers a JWT carries. Such a signature makes validation return false, whereas the unusable
    // keys below must throw.
    EXPECT_EQ(uint8_t(der[0]), 0x30);
    EXPECT_FALSE(
        Validate(a, h, p, Base64ToBase64URL(BytesToBase64Text(TNetBytes(der.begin(), der.end()))), a.pub));

    const TNetBytes input = BuildSigningInput(h, p);
    const std::string p384 = ReadFile(Dir + "/ec384.pem");
    try {
        es.SignES256(input, TNetBytes(p384.begin(), p384.end()));
        ADD_FAILURE() << "a P-384 key signed ES256";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "The EC key's curve does not match the signing algorithm");
    }
    // An encrypted key without a password is refused at once instead of prompting.
    const std::string enc = ReadFile(Dir + "/rsa_enc.pem");
    // Confirms the file really is encrypted; with a plain key the next check would test something
    // else.
    ASSERT_NE(enc.find("ENCRYPTED"), std::string::npos);
    try {
        rsa.SignRSA256(input, TNetBytes(enc.begin(), enc.end()));
        ADD_FAILURE() << "an encrypted key was used";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Unable to load private key");
    }
    try {
        rsa.ValidateRSA256(h, p, "AAAA", "not a key");
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Cannot Load Public Key.");
    }
    try {
        // Unlike the previous case, this has proper PEM framing, but the content decodes to three
        // bytes that form no key. Both must give the same message.
        es.ValidateES256(h, p, "AAAA", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Cannot Load Public Key.");
    }
}

// The using declaration makes the loading method public here, so the test can call it directly.
struct ExposedES : TjovHTTP_JWT_ES {
    using TjovHTTP_JWT_ES::LoadECDSAMethods;
};
struct ExposedRSA : TjovHTTP_JWT_RSA {
    using TjovHTTP_JWT_RSA::LoadRSAMethods;
};

// Returns "no error" when nothing is thrown, so a missing exception shows up as a text mismatch.
// Exceptions of other types pass through.
template <class F> std::string ErrorOf(F AFn) {
    try {
        AFn();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "no error";
}

TEST_F(JWTSigningTest, MissingCryptoLibraryNamesWhatIsMissing) {
    ExposedES es2;
    ExposedRSA rsa2;
    // Loading must first succeed on these same objects, so the later failures show that they do
    // not go on using methods from the unloaded library.
    EXPECT_NO_THROW(es2.LoadECDSAMethods());
    EXPECT_NO_THROW(rsa2.LoadRSAMethods());
    UnloadOpenSSL();
    const std::string saved = GOpenSSLCryptoLibName;
    // The name must change after unloading and before the next call, so that a fresh load attempt
    // looks for a file that does not exist.
    GOpenSSLCryptoLibName = "libcrypto-missing.so.3";
    EXPECT_EQ(ErrorOf([&] { es2.LoadECDSAMethods(); }), "Method ECDSA_do_sign cannot be loaded.");
    EXPECT_EQ(ErrorOf([&] { rsa2.LoadRSAMethods(); }), "Method RSA_verify cannot be loaded.");
    const TNetBytes v{'a'}, k{'k'};
    EXPECT_EQ(ErrorOf([&] { hmac.SignHMAC256(v, k); }), "SHA256 hashing is not available!");
    EXPECT_EQ(ErrorOf([&] { hmac.SignHMAC512(v, k); }), "SHA512 hashing is not available!");
    EXPECT_EQ(ErrorOf([&] { rsa.SignRSA256(v, k); }), "Method RSA_verify cannot be loaded.");
    EXPECT_EQ(ErrorOf([&] { es.ValidateES256("a", "b", "c", "k"); }),
              "Method PEM_read_bio_PUBKEY cannot be loaded.");
    // The library name is global, so it is put back and OpenSSL loaded again for later tests. The
    // checks above use EXPECT, which lets a failed one still reach this point.
    UnloadOpenSSL();
    GOpenSSLCryptoLibName = saved;
    EXPECT_TRUE(LoadOpenSSL());
}

} // namespace
} // namespace jov
