/*
 * Tests the digest classes by comparing their output with reference values, first for the built-in
 * MD4, MD5 and SHA-1 code and then for SHA-2, which works only through hooks. The hooks are global
 * function variables, so a test either installs them with a scoped object or resets them. Counters
 * behind Seen() record block sizes, finals and live contexts, and so show how the data was fed and
 * whether each context was finished. The remaining tests cover stream ranges, the choice between
 * hook and built-in code, and FIPS mode.
 */
#include <gtest/gtest.h>

#include "CoderHashVectors.h"
#include "NetHashTestHooks.h"
#include "jovNetHashMessageDigest.h"
#include "jovNetHashSHA.h"

using namespace jov;
namespace v = coder_hash_vectors;

namespace {

TNetBytes Bytes(const char* p, size_t n) { return TNetBytes(p, p + n); }

template <class H> std::string HexOf(const TNetBytes& data) {
    TOwned<H> h = MakeOwned<H>();
    return h->HashBytesAsHex(data);
}

// A stream that fails part-way, to show the hook context is finished all the same.
class TFailingStream : public TBytesStream {
public:
    using TBytesStream::Read;
    using TBytesStream::Write;
    explicit TFailingStream(TNetBytes b) : TBytesStream(std::move(b)) {}
    // Data is read in blocks of at most 2048 bytes, so the first read succeeds and a later one
    // fails, after the context has already received data. Overriding this Read hides the other
    // overloads, which the using lines bring back.
    int64_t Read(void* buffer, int64_t count) override {
        if (Position() >= 2048) throw EReadError("Stream read error");
        return TBytesStream::Read(buffer, count);
    }
};

} // namespace

TEST(NetHash, OwnDigestsMatchReferenceValues) {
    for (const auto& c : v::kDigestCases) {
        const TNetBytes data = Bytes(c.data, c.size);
        SCOPED_TRACE(c.size);
        EXPECT_EQ(HexOf<TNetHashMessageDigest4>(data), c.md4);
        EXPECT_EQ(HexOf<TNetHashMessageDigest5>(data), c.md5);
        EXPECT_EQ(HexOf<TNetHashSHA1>(data), c.sha1);
    }
    // A long input runs the block loop many times, which the short table rows may not do.
    const TNetBytes million(1000000, 'a');
    EXPECT_EQ(HexOf<TNetHashSHA1>(million), v::kMillionA_SHA1);
    EXPECT_EQ(HexOf<TNetHashMessageDigest5>(million), v::kMillionA_MD5);
    EXPECT_EQ(HexOf<TNetHashMessageDigest4>(million), v::kMillionA_MD4);
}

TEST(NetHash, StringAndStreamForms) {
    TOwned<TNetHashSHA1> sha1 = MakeOwned<TNetHashSHA1>();
    EXPECT_EQ(sha1->HashBytesAsHex({}), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    EXPECT_EQ(sha1->HashStringAsHex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(sha1->HashString("abc").size(), 20u);
    // The text's bytes under the encoding: "é" is two bytes in UTF-8, one in the 8-bit encoding.
    EXPECT_EQ(sha1->HashStringAsHex("\xC3\xA9", SharedUTF8Encoding()),
              sha1->HashBytesAsHex(TNetBytes{0xC3, 0xA9}));
    EXPECT_EQ(sha1->HashStringAsHex("\xC3\xA9", Shared8BitEncoding()), sha1->HashBytesAsHex(TNetBytes{0xE9}));

    const std::string text = "xxabcyy";
    TOwned<TBytesStream> s = MakeOwned<TBytesStream>(TNetBytes(text.begin(), text.end()));
    const std::string abc = "A9993E364706816ABA3E25717850C26C9CD0D89D";
    // Start 2 and size 3 pick "abc" out of "xxabcyy".
    EXPECT_EQ(sha1->HashStreamAsHex(s.get(), 2, 3), abc);
    // A negative start keeps the position; a negative size runs to the end; a larger size is cut.
    s->SetPosition(2);
    EXPECT_EQ(sha1->HashStreamAsHex(s.get(), -1, 3), abc);
    EXPECT_EQ(sha1->HashStreamAsHex(s.get(), 0, -1), sha1->HashStringAsHex(text));
    // Only two bytes are left after position 5, so the size of 100 is cut to 2.
    EXPECT_EQ(sha1->HashStreamAsHex(s.get(), 5, 100), sha1->HashStringAsHex("yy"));
    s->SetPosition(5);
    // Without a range, hashing runs from the current position to the end and leaves the stream
    // there, at 7.
    EXPECT_EQ(sha1->HashStreamAsHex(s.get()), sha1->HashStringAsHex("yy"));
    EXPECT_EQ(s->Position(), 7);

    TOwned<TNetHashMessageDigest5> md5 = MakeOwned<TNetHashMessageDigest5>();
    EXPECT_EQ(md5->HashStringAsHex("message digest"), "F96B697D7CB7938D525A2F31AAF161D0");
}

TEST(NetHash, Sha2IsUnavailableUnderTheDefaultHooks) {
    SetDefaultHashHooks();
    EXPECT_FALSE(TNetHashSHA256::IsAvailable());
    EXPECT_FALSE(TNetHashSHA384::IsAvailable());
    EXPECT_FALSE(TNetHashSHA512::IsAvailable());
    EXPECT_TRUE(TNetHashSHA1::IsAvailable());
    TOwned<TNetHashSHA256> sha256 = MakeOwned<TNetHashSHA256>();
    // Without a hook the SHA-2 object can still be made, and hashing returns an empty result
    // instead of raising, so callers have to ask IsAvailable first.
    EXPECT_TRUE(sha256->HashString("abc").empty());
    EXPECT_FALSE(GetFIPSMode());
    EXPECT_FALSE(SetFIPSMode(true));
    EXPECT_FALSE(IsHashingIntfAvail());
    EXPECT_FALSE(IsHMACAvail());
    EXPECT_NO_THROW(EnsureMD4Allowed());
    EXPECT_NO_THROW(EnsureMD5Allowed());
}

TEST(NetHash, Sha2ThroughHooksMatchesReferenceValues) {
    nethashtest::ScopedSha2Hooks hooks;
    EXPECT_TRUE(TNetHashSHA256::IsAvailable());
    for (const auto& c : v::kDigestCases) {
        const TNetBytes data = Bytes(c.data, c.size);
        SCOPED_TRACE(c.size);
        EXPECT_EQ(HexOf<TNetHashSHA256>(data), c.sha256);
        EXPECT_EQ(HexOf<TNetHashSHA384>(data), c.sha384);
        EXPECT_EQ(HexOf<TNetHashSHA512>(data), c.sha512);
    }
    // Clears what the table rows recorded, so that the counts below belong to the million-byte run
    // alone.
    nethashtest::Seen() = {};
    EXPECT_EQ(HexOf<TNetHashSHA256>(TNetBytes(1000000, 'a')), v::kMillionA_SHA256);
    // Fed in blocks of at most 2048 bytes, one final per context, nothing left alive.
    const auto& seen = nethashtest::Seen();
    ASSERT_FALSE(seen.updateSizes.empty());
    // The limit is an upper bound because the last block is short: 1000000 is 488 blocks of 2048
    // and 576 bytes more.
    for (size_t n : seen.updateSizes) EXPECT_LE(n, 2048u);
    EXPECT_EQ(seen.updateSizes.front(), 2048u);
    EXPECT_EQ(seen.finals, 1);
    EXPECT_EQ(seen.live, 0);
}

TEST(NetHash, HookPathFinishesTheContextWhenReadingFails) {
    nethashtest::ScopedSha2Hooks hooks;
    TOwned<TNetHashSHA256> sha256 = MakeOwned<TNetHashSHA256>();
    TOwned<TFailingStream> s = MakeOwned<TFailingStream>(TNetBytes(5000, 'x'));
    EXPECT_THROW(sha256->HashStream(s.get()), EReadError);
    // The one final shows that the context was closed while the exception was passing through, and
    // the live count of zero that it was not leaked.
    EXPECT_EQ(nethashtest::Seen().finals, 1);
    EXPECT_EQ(nethashtest::Seen().live, 0);
}

TEST(NetHash, Sha1AndMdUseTheHooksOnlyWhenBothAnswer) {
    // A hook that claims SHA-1 but computes SHA-256 shows which path ran.
    nethashtest::ScopedSha2Hooks hooks;
    SHA1NewHashHook = nethashtest::NewHash<nethashtest::Alg::SHA256>;
    TOwned<TNetHashSHA1> sha1 = MakeOwned<TNetHashSHA1>();
    // The general hook answers yes but the one for SHA-1 does not yet, so the built-in code must
    // run.
    EXPECT_EQ(sha1->HashStringAsHex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    SHA1HashAvailHook = nethashtest::True;
    // Row 2 of the table has to stay the "abc" row for this comparison. The same object now gives
    // another result, so the hooks are asked at each call and not once at construction.
    EXPECT_EQ(sha1->HashStringAsHex("abc"), v::kDigestCases[2].sha256);
    // The reverse case: SHA-1 is still claimed, but the general hook says no, and the built-in
    // code runs again.
    HashIntfAvailHook = [] { return false; };
    EXPECT_EQ(sha1->HashStringAsHex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");

    HashIntfAvailHook = nethashtest::True;
    MD5HashAvailHook = nethashtest::True;
    MD5NewHashHook = nethashtest::NewHash<nethashtest::Alg::SHA256>;
    TOwned<TNetHashMessageDigest5> md5 = MakeOwned<TNetHashMessageDigest5>();
    TOwned<TNetHashMessageDigest4> md4 = MakeOwned<TNetHashMessageDigest4>();
    EXPECT_EQ(md5->HashStringAsHex("abc"), v::kDigestCases[2].sha256);
    EXPECT_EQ(md4->HashStringAsHex("abc"), v::kDigestCases[2].md4); // MD4's own hook still says no
}

TEST(NetHash, FipsModeForbidsMd4AndMd5) {
    // Set directly, without a scoped object, so the test has to restore the defaults itself. The
    // checks in between do not stop the test when they fail, so the reset below is still reached.
    FIPSModeHook = nethashtest::True;
    try {
        EnsureMD5Allowed();
        ADD_FAILURE() << "no exception";
    } catch (const ENetFIPSAlgorithmNotAllowed& e) {
        EXPECT_EQ(e.Message(), "Algorithm MD5 not permitted in FIPS mode");
    }
    try {
        EnsureMD4Allowed();
        ADD_FAILURE() << "no exception";
    } catch (const ENetFIPSAlgorithmNotAllowed& e) {
        EXPECT_EQ(e.Message(), "Algorithm MD4 not permitted in FIPS mode");
    }
    SetDefaultHashHooks();
    // Shows that the mode is looked up on every call: the same function that raised above passes
    // once the hook is reset.
    EXPECT_NO_THROW(EnsureMD5Allowed());
}
