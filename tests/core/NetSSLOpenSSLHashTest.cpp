/*
 * Checks digests and HMACs against known answers once the hash hooks point at OpenSSL, partly
 * through the hash classes and partly by calling the hooks directly. The hooks, the loaded library
 * and OpenSSLAPIVersion are shared by the tests, so the fixture resets them around each one, and a
 * test that needs OpenSSL loads it itself. Results are compared as uppercase hex text. Where
 * OpenSSL can't serve, the tests expect the hooks to say so, and SHA1 and MD4 still to give the
 * right digest.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "CoderHashVectors.h"
#include "jovNetHMACSHA1.h"
#include "jovNetHashMessageDigest.h"
#include "jovNetHashSHA.h"
#include "jovNetSSLOpenSSL.h"

namespace jov {
namespace {

namespace v = coder_hash_vectors;

// The length is explicit, so zero bytes inside the data are kept and a literal's terminator stays
// out: "abc" goes in with 3.
TNetBytes Bytes(const char* p, size_t n) {
    return TNetBytes(p, p + n);
}

template <class H> std::string HexOf(const TNetBytes& data) {
    TOwned<H> h = MakeOwned<H>();
    return h->HashBytesAsHex(data);
}

// The key must be in place before HashValue runs. Expected text has to be cut to the same
// truncateTo.
template <class H> std::string MacOf(const TNetBytes& key, const TNetBytes& data, int truncateTo) {
    TOwned<H> h = MakeOwned<H>();
    h->Key = key;
    return BytesToHexText(h->HashValue(data, truncateTo));
}

// The hooks are installed on top of the defaults and taken out again, OpenSSL unloaded on both ends.
class OpenSSLHashHooksTest : public ::testing::Test {
protected:
    // Unloading comes first so that a test starts without the library; the defaults go in before
    // the OpenSSL hooks, which would otherwise be overwritten.
    void SetUp() override {
        UnloadOpenSSL();
        OpenSSLAPIVersion = 0;
        SetDefaultHashHooks();
        InstallOpenSSLHashHooks();
    }
    // Also runs after a failed ASSERT, which leaves the test body before its own UnloadOpenSSL.
    void TearDown() override {
        UnloadOpenSSL();
        OpenSSLAPIVersion = 0;
        SetDefaultHashHooks();
    }
};

TEST_F(OpenSSLHashHooksTest, AnswerNotAvailableUntilLoaded) {
    EXPECT_FALSE(HashIntfAvailHook());
    EXPECT_FALSE(TNetHashSHA256::IsAvailable());
    EXPECT_FALSE(HMACAvailHook());
    EXPECT_EQ(SHA256NewHashHook(), nullptr);
    // A null context, as the line above yields, must finish as an empty digest and not crash.
    EXPECT_TRUE(FinalHashHook(nullptr).empty());
    // The digests of our own still answer.
    EXPECT_EQ(HexOf<TNetHashSHA1>(Bytes("abc", 3)), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(HexOf<TNetHashMessageDigest4>(Bytes("abc", 3)), "A448017AAF21D8525FC10AE87AA6729D");
}

TEST_F(OpenSSLHashHooksTest, DigestsThroughEVPUnderEitherAPISetting) {
    // Each pass sets the API version before loading and unloads at its end, so the second pass
    // loads afresh with 1.
    for (uint8_t api : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(int(api));
        OpenSSLAPIVersion = api;
        ASSERT_TRUE(LoadOpenSSL());
        ASSERT_TRUE(TNetHashSHA256::IsAvailable());
        ASSERT_TRUE(TNetHashSHA384::IsAvailable());
        ASSERT_TRUE(TNetHashSHA512::IsAvailable());
        // SHA1 can also compute without OpenSSL, so a right digest alone wouldn't show that the
        // hooks are available.
        ASSERT_TRUE(TNetHashSHA1::IsIntfAvailable());
        ASSERT_TRUE(TNetHashMessageDigest5::IsIntfAvailable());
        EXPECT_FALSE(MD2HashAvailHook());
        for (const auto& c : v::kDigestCases) {
            SCOPED_TRACE(c.size);
            const TNetBytes data = Bytes(c.data, c.size);
            EXPECT_EQ(HexOf<TNetHashSHA256>(data), c.sha256);
            EXPECT_EQ(HexOf<TNetHashSHA384>(data), c.sha384);
            EXPECT_EQ(HexOf<TNetHashSHA512>(data), c.sha512);
            EXPECT_EQ(HexOf<TNetHashSHA1>(data), c.sha1);
            EXPECT_EQ(HexOf<TNetHashMessageDigest5>(data), c.md5);
            EXPECT_EQ(HexOf<TNetHashMessageDigest4>(data), c.md4);
        }
        // One million bytes fill exactly 15625 blocks of 64, so SHA-256's padding needs a block of
        // its own.
        EXPECT_EQ(HexOf<TNetHashSHA256>(TNetBytes(1000000, 'a')), v::kMillionA_SHA256);
        UnloadOpenSSL();
        // Availability has to follow the unload and not be remembered from the load.
        EXPECT_FALSE(TNetHashSHA256::IsAvailable());
    }
}

TEST_F(OpenSSLHashHooksTest, MD4IsTriedAndFallsBackToOurOwn) {
    ASSERT_TRUE(LoadOpenSSL());
    // Debian ships OpenSSL 3's legacy provider beside the library; with it MD4 goes through EVP.
    bool legacy = access("/usr/lib/x86_64-linux-gnu/ossl-modules/legacy.so", R_OK) == 0;
    EXPECT_EQ(OpenSSLHashAvailable(TOpenSSLDigest::MD4), legacy);
    EXPECT_EQ(TNetHashMessageDigest4::IsIntfAvailable(), legacy);
    if (legacy) {
        // This context goes out of scope with the block, before the provider is released below.
        TNetHashIntCtxPtr ctx = MD4NewHashHook();
        ASSERT_NE(ctx, nullptr);
        UpdateHashHook(ctx.get(), Bytes("abc", 3));
        EXPECT_EQ(BytesToHexText(FinalHashHook(ctx.get())), "A448017AAF21D8525FC10AE87AA6729D");
    }
    // Without the provider the availability answer follows the trial, and our own MD4 takes over.
    ReleaseOpenSSLLegacyProvider();
    EXPECT_FALSE(TNetHashMessageDigest4::IsIntfAvailable());
    EXPECT_EQ(MD4NewHashHook(), nullptr);
    EXPECT_EQ(HexOf<TNetHashMessageDigest4>(Bytes("abc", 3)), "A448017AAF21D8525FC10AE87AA6729D");
    // The release isn't final: a new check finds MD4 again if the module is there.
    EXPECT_EQ(OpenSSLCheckMD4(), legacy);
}

TEST_F(OpenSSLHashHooksTest, HMACsThroughEVPUnderEitherAPISetting) {
    for (uint8_t api : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(int(api));
        OpenSSLAPIVersion = api;
        ASSERT_TRUE(LoadOpenSSL());
        ASSERT_TRUE(HMACAvailHook());
        ASSERT_TRUE(SHA256HMACHashAvailHook());
        for (const auto& c : v::kHMACCases) {
            SCOPED_TRACE(c.dataSize);
            const TNetBytes key = Bytes(c.key, c.keySize), data = Bytes(c.data, c.dataSize);
            EXPECT_EQ(MacOf<TNetHMACSHA256>(key, data, c.truncateTo), c.sha256);
            EXPECT_EQ(MacOf<TNetHMACSHA384>(key, data, c.truncateTo), c.sha384);
            EXPECT_EQ(MacOf<TNetHMACSHA512>(key, data, c.truncateTo), c.sha512);
        }
        UnloadOpenSSL();
    }
}

TEST_F(OpenSSLHashHooksTest, HMACHooksDirectly) {
    ASSERT_TRUE(LoadOpenSSL());
    // RFC 2202 case 2 for HMAC-MD5 and HMAC-SHA1.
    const TNetBytes key = Bytes("Jefe", 4), data = Bytes("what do ya want for nothing?", 28);
    struct Case {
        TNetNewHMACHook make;
        const char* expected;
    } cases[] = {
        {MD5NewHMACHook, "750C783E6AB0B503EAA86E310A5DB738"},
        {SHA1NewHMACHook, "EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79"},
    };
    for (const Case& c : cases) {
        // The hook takes the key at creation, so only data is fed in before the final call.
        TNetHMACIntCtxPtr ctx = c.make(key);
        ASSERT_NE(ctx, nullptr);
        UpdateHMACHook(ctx.get(), data);
        EXPECT_EQ(BytesToHexText(FinalHMACHook(ctx.get())), c.expected);
    }
    // An empty key is a valid key (the HMAC of "" under "" for SHA-256).
    TNetHMACIntCtxPtr ctx = SHA256NewHMACHook(TNetBytes());
    ASSERT_NE(ctx, nullptr);
    // With no update call the message is empty; the 32-byte result gives 64 hex digits.
    EXPECT_EQ(BytesToHexText(FinalHMACHook(ctx.get())),
              "B613679A0814D9EC772F95D778C35FC5FF1697C493715653C6C712144292C5AD");
}

TEST_F(OpenSSLHashHooksTest, FIPSModeAnswersFromTheLibrary) {
    EXPECT_FALSE(GetFIPSMode());
    ASSERT_TRUE(LoadOpenSSL());
    // Loading must not change the answer, which presumes an OpenSSL not set up for FIPS mode.
    EXPECT_FALSE(GetFIPSMode());
    EXPECT_NO_THROW(EnsureMD5Allowed());
}

} // namespace
} // namespace jov
