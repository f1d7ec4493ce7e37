/*
 * Tests HMAC over SHA-256, SHA-384 and SHA-512 along both routes the classes can take: computed on
 * the digest objects, or handed to HMAC hooks. The scoped hooks choose the route, and the record
 * returned by Seen() shows which one ran. Other tests cover missing digests, long and empty keys,
 * truncation, and the random key builder.
 */
#include <gtest/gtest.h>

#include "CoderHashVectors.h"
#include "NetHashTestHooks.h"
#include "jovNetHMACSHA1.h"

using namespace jov;
namespace v = coder_hash_vectors;

namespace {

TNetBytes Bytes(const char* p, size_t n) { return TNetBytes(p, p + n); }

// Makes a new object for each value, so no key or state passes from one case to the next. The
// default of -1 asks for the whole value.
template <class H> TNetBytes Mac(const TNetBytes& key, const TNetBytes& data, int truncateTo = -1) {
    TOwned<H> h = MakeOwned<H>();
    h->Key = key;
    return h->HashValue(data, truncateTo);
}

// The column must match H: 0 for SHA-256, 1 for SHA-384, anything else for SHA-512.
template <class H> void CheckRfcCases(int column) {
    for (const auto& c : v::kHMACCases) {
        const char* want = column == 0 ? c.sha256 : column == 1 ? c.sha384 : c.sha512;
        SCOPED_TRACE(c.data);
        EXPECT_EQ(BytesToHexText(Mac<H>(Bytes(c.key, c.keySize), Bytes(c.data, c.dataSize), c.truncateTo)),
                  want);
    }
}

} // namespace

TEST(NetHMAC, UnavailableDigestRaisesAtConstruction) {
    // The hooks are global, so they are reset first in case an earlier test changed them.
    SetDefaultHashHooks();
    struct Case {
        std::function<void()> make;
        const char* message;
    } cases[] = {
        {[] { MakeOwned<TNetHMACSHA256>(); }, "HMAC hash algorithm \"SHA-256\" is not available"},
        {[] { MakeOwned<TNetHMACSHA384>(); }, "HMAC hash algorithm \"SHA-384\" is not available"},
        {[] { MakeOwned<TNetHMACSHA512>(); }, "HMAC hash algorithm \"SHA-512\" is not available"},
    };
    for (const auto& c : cases) {
        try {
            c.make();
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const ENetHMACHashNotAvailable& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

TEST(NetHMAC, NativeComputationMatchesReferenceValues) {
    nethashtest::ScopedSha2Hooks hooks; // digests only: HMAC is computed here on the digest objects
    CheckRfcCases<TNetHMACSHA256>(0);
    CheckRfcCases<TNetHMACSHA384>(1);
    CheckRfcCases<TNetHMACSHA512>(2);
    // No key reached the HMAC hooks, which proves that the matching values came from the native
    // route.
    EXPECT_TRUE(nethashtest::Seen().hmacKeys.empty());
}

TEST(NetHMAC, HookComputationMatchesReferenceValues) {
    nethashtest::ScopedSha2Hooks hooks(true);
    CheckRfcCases<TNetHMACSHA256>(0);
    CheckRfcCases<TNetHMACSHA384>(1);
    CheckRfcCases<TNetHMACSHA512>(2);
    // Each case hands over one key for each of the three digests. A smaller number would mean that
    // some values were computed natively.
    EXPECT_EQ(nethashtest::Seen().hmacKeys.size(), 3 * std::size(v::kHMACCases));
    EXPECT_EQ(nethashtest::Seen().live, 0);
}

TEST(NetHMAC, HmacHooksWithoutDigestHookMakeTheDigestOrRaise) {
    // The HMAC hooks answer at construction (so no digest object is made) but not for this digest.
    nethashtest::ScopedSha2Hooks hooks(true);
    SHA256HMACHashAvailHook = [] { return false; };
    const auto& c = v::kHMACCases[1];
    EXPECT_EQ(BytesToHexText(Mac<TNetHMACSHA256>(Bytes(c.key, c.keySize), Bytes(c.data, c.dataSize))), c.sha256);

    TOwned<TNetHMACSHA256> h = MakeOwned<TNetHMACSHA256>();
    h->Key = Bytes(c.key, c.keySize);
    // Changed after construction, so the exception must come from HashValue, which finds that it
    // can no longer make the digest it needs.
    SHA256HashAvailHook = [] { return false; };
    EXPECT_THROW(h->HashValue(Bytes(c.data, c.dataSize)), ENetHMACHashNotAvailable);
}

TEST(NetHMAC, KeyLongerThanBlockEqualsKeyedWithItsDigest) {
    nethashtest::ScopedSha2Hooks hooks;
    // 200 bytes exceed the block size of both digests, 64 bytes for SHA-256 and 128 for SHA-512,
    // so both must hash the key first.
    const TNetBytes longKey(200, 0x5A);
    const TNetBytes data{'d', 'a', 't', 'a'};
    EXPECT_EQ(Mac<TNetHMACSHA256>(longKey, data), Mac<TNetHMACSHA256>(nethashtest::Sha256(longKey), data));
    EXPECT_EQ(Mac<TNetHMACSHA512>(longKey, data),
              Mac<TNetHMACSHA512>(nethashtest::Sha512Family(longKey, false), data));
}

TEST(NetHMAC, TruncationCutsButNeverPads) {
    for (bool viaHooks : {false, true}) {
        nethashtest::ScopedSha2Hooks hooks(viaHooks);
        const TNetBytes key{'k'};
        const TNetBytes data{'x'};
        const TNetBytes full = Mac<TNetHMACSHA256>(key, data);
        ASSERT_EQ(full.size(), 32u);
        EXPECT_EQ(Mac<TNetHMACSHA256>(key, data, 10), TNetBytes(full.begin(), full.begin() + 10));
        // Zero is a real length and gives an empty result, unlike -1. A length of 100 is more than
        // the 32 bytes there are, so the full value comes back.
        EXPECT_EQ(Mac<TNetHMACSHA256>(key, data, 0), TNetBytes{});
        EXPECT_EQ(Mac<TNetHMACSHA256>(key, data, 100), full);
    }
}

TEST(NetHMAC, EmptyKeyBecomesAFreshRandomKeyPerObject) {
    for (bool viaHooks : {false, true}) {
        nethashtest::ScopedSha2Hooks hooks(viaHooks);
        const TNetBytes data{'s', 'a', 'm', 'e'};
        TOwned<TNetHMACSHA256> a = MakeOwned<TNetHMACSHA256>();
        TOwned<TNetHMACSHA256> b = MakeOwned<TNetHMACSHA256>();
        // The key is filled in by this call, so a->Key can be checked only afterwards. Two objects
        // given the same data must differ, since each draws its own key.
        const TNetBytes ma = a->HashValue(data);
        EXPECT_NE(ma, b->HashValue(data));
        // The random key is kept: the same object gives the same value again.
        EXPECT_EQ(a->Key.size(), 32u);
        EXPECT_EQ(ma, a->HashValue(data));
        // Recomputing with the stored key proves that Key holds the one really used.
        EXPECT_EQ(ma, nethashtest::Hmac(nethashtest::Alg::SHA256, a->Key, data));
    }
}

TEST(NetHMAC, KeyBuilderGivesRandomBytesOfTheSize) {
    EXPECT_EQ(TNetHMACKeyBuilder::Key(0).size(), 0u);
    EXPECT_EQ(TNetHMACKeyBuilder::IV(16).size(), 16u);
    // Over many bytes every value turns up, 255 included.
    const TNetBytes many = TNetHMACKeyBuilder::Key(64 * 1024);
    bool seen[256] = {};
    for (uint8_t b : many) seen[b] = true;
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(seen[i]) << i;
    EXPECT_NE(TNetHMACKeyBuilder::Key(32), TNetHMACKeyBuilder::Key(32));
}
