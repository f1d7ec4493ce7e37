/*
 * Exercises the run-time binding of the OpenSSL libraries: a load fills process-wide handles,
 * function slots and a failure list, and an unload clears the handles and slots. The fixture
 * unloads before and after its tests and restores the library names and API setting, since these
 * globals would otherwise leak from one test into the next. A test that calls a bound function has
 * to load first, because the slots are null until then. The later tests use the bound functions to
 * check exception texts made from the OpenSSL error queue and the decoding of certificate times;
 * the plain text decoder runs without the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "jovNetSSLOpenSSL.h"

// Inside the namespace, the names below are the bound entry points, not OpenSSL's own declarations.
namespace jov {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Every test starts and ends unloaded with the default library names and API setting.
class OpenSSLLoaderTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // Called from SetUp and TearDown rather than at the end of a test body, so the globals are
    // restored even when a failed ASSERT leaves the body early.
    static void Reset() {
        UnloadOpenSSL();
        GOpenSSLCryptoLibName = "libcrypto.so.3";
        GOpenSSLSSLLibName = "libssl.so.3";
        OpenSSLAPIVersion = 0;
    }
};

} // namespace

TEST_F(OpenSSLLoaderTest, LoadsTheInstalledLibrariesUnderEitherAPISetting) {
    for (uint8_t api : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(int(api));
        // A load that is already complete answers at once, so without this unload the second round
        // would only look at the first round's bindings.
        UnloadOpenSSL();
        OpenSSLAPIVersion = api;
        // The emptiness test keeps the message from indexing an empty list when a load fails
        // without recording a reason.
        ASSERT_TRUE(LoadOpenSSL()) << (GetOpenSSLFailures().empty() ? "" : GetOpenSSLFailures()[0]);
        EXPECT_TRUE(GetOpenSSLFailures().empty());
        EXPECT_NE(GetCryptoLibHandle(), nullptr);
        EXPECT_NE(GetSSLLibHandle(), nullptr);
        EXPECT_TRUE(IsOpenSSLLoaded());
        // OpenSSL 3 keeps the major version in the top four bits, so 3.0.0 starts at 0x30000000.
        EXPECT_GE(OpenSSLLibraryVersion(), 0x30000000u);
        EXPECT_NE(OpenSSLInfoLock(), nullptr);
        EXPECT_NE(OpenSSLPasswordLock(), nullptr);
        EXPECT_NE(OpenSSLVerifyLock(), nullptr);
        // Renamed in OpenSSL 3 and found through the alias table; the stacks under their prefixed names.
        EXPECT_NE(SSL_get_peer_certificate, nullptr);
        EXPECT_NE(EVP_MD_size, nullptr);
        EXPECT_NE(sk_num, nullptr);
        // 1.0-only names are absent from OpenSSL 3 and do not stop the load.
        EXPECT_EQ(SSL_library_init, nullptr);
        EXPECT_EQ(HMAC_CTX_init, nullptr);
        EXPECT_TRUE(IsTLSv1_2Available());
        EXPECT_FALSE(IsSSLv2Available());
        // Calls through two slots at once, which a wrongly bound pointer would not survive; a
        // SHA-256 digest has 32 bytes.
        EXPECT_EQ(EVP_MD_size(EVP_sha256()), 32);
        // A second call answers at once.
        EXPECT_TRUE(LoadOpenSSL());
    }
}

TEST_F(OpenSSLLoaderTest, MissingLibraryFilesFailWithOneLine) {
    GOpenSSLCryptoLibName = "libcrypto-missing.so.3";
    EXPECT_FALSE(LoadOpenSSL());
    // The whole list is compared, so a missing crypto library must not add a line for each entry
    // or one for the SSL library.
    EXPECT_EQ(GetOpenSSLFailures(), std::vector<std::string>{"Failed to load libcrypto-missing.so.3."});
    EXPECT_EQ(GetCryptoLibHandle(), nullptr);
    EXPECT_FALSE(IsOpenSSLLoaded());
    EXPECT_EQ(OpenSSLInfoLock(), nullptr);

    // The crypto library stays loaded when the SSL library is the missing one.
    GOpenSSLCryptoLibName = "libcrypto.so.3";
    GOpenSSLSSLLibName = "libssl-missing.so.3";
    EXPECT_FALSE(LoadOpenSSL());
    EXPECT_EQ(GetOpenSSLFailures(), std::vector<std::string>{"Failed to load libssl-missing.so.3."});
    EXPECT_NE(GetCryptoLibHandle(), nullptr);
    EXPECT_EQ(GetSSLLibHandle(), nullptr);

    // A failed load is tried again by the next call.
    GOpenSSLSSLLibName = "libssl.so.3";
    EXPECT_TRUE(LoadOpenSSL());
    EXPECT_TRUE(GetOpenSSLFailures().empty());
}

TEST_F(OpenSSLLoaderTest, LibraryWithoutTheEntriesListsEveryMissingRequiredName) {
    // This library opens but exports none of the OpenSSL names, which separates a missing entry
    // from a missing file.
    GOpenSSLCryptoLibName = "libz.so.1";
    EXPECT_FALSE(LoadOpenSSL());
    std::vector<std::string> failures = GetOpenSSLFailures();
    for (const char* name : {"d2i_X509_NAME", "EVP_DigestInit_ex", "sk_num", "OpenSSL_version_num", "HMAC_Final"})
        EXPECT_TRUE(Contains(failures, name)) << name;
    // SSL-library names come from the real SSL library; optional names are never reported.
    for (const char* name : {"SSL_new", "TLS_method", "EVP_sha256", "RAND_screen", "SSL_library_init"})
        EXPECT_FALSE(Contains(failures, name)) << name;
    // The expected count comes from the table with the same required test, so it follows changes
    // to the table. A name reported twice or left out would break the equality below.
    int required = 0;
    for (const TOpenSSLEntryInfo& entry : OpenSSLEntryTable())
        if (!entry.InSSLLibrary && IsOpenSSLEntryRequired(entry.Required)) ++required;
    EXPECT_EQ(failures.size(), size_t(required));
    // A failed load keeps what it could bind: a non-null slot does not mean loaded, and only
    // IsOpenSSLLoaded answers that.
    EXPECT_EQ(EVP_sha256, nullptr);
    EXPECT_NE(SSL_new, nullptr);
    EXPECT_FALSE(IsOpenSSLLoaded());

    // Both handles are set but the list is not empty: the next call binds again and fails the same way.
    EXPECT_FALSE(LoadOpenSSL());
    EXPECT_EQ(GetOpenSSLFailures(), failures);
}

TEST_F(OpenSSLLoaderTest, UnloadClearsEverySlotAndLoadsAgain) {
    ASSERT_TRUE(LoadOpenSSL());
    UnloadOpenSSL();
    EXPECT_EQ(GetCryptoLibHandle(), nullptr);
    EXPECT_EQ(GetSSLLibHandle(), nullptr);
    EXPECT_FALSE(IsOpenSSLLoaded());
    EXPECT_EQ(OpenSSLVerifyLock(), nullptr);
    for (const TOpenSSLEntryInfo& entry : OpenSSLEntryTable()) EXPECT_EQ(*entry.Slot, nullptr) << entry.Name;
    EXPECT_TRUE(LoadOpenSSL());
    EXPECT_NE(SSL_CTX_new, nullptr);
}

TEST_F(OpenSSLLoaderTest, ConcurrentLoadsBindOnceAndAllSucceed) {
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    // The fixture left the library unloaded, so the threads compete for the first load. A thread
    // that arrives while another is binding must also get true, hence the count of 8.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (LoadOpenSSL()) ++succeeded;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), 8);
    EXPECT_TRUE(IsOpenSSLLoaded());
}

TEST_F(OpenSSLLoaderTest, MacroWrappersReachTheLibrary) {
    ASSERT_TRUE(LoadOpenSSL());
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), 1);
    EXPECT_EQ(SSL_CTX_ctrl(ctx, SSL_CTRL_GET_MIN_PROTO_VERSION, 0, nullptr), TLS1_2_VERSION);
    long options = SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    // Both option calls return the mask as it is after the change, so the bit must be present here
    // and gone after the clear.
    EXPECT_NE(options & SSL_OP_NO_COMPRESSION, 0);
    EXPECT_EQ(SSL_CTX_clear_options(ctx, SSL_OP_NO_COMPRESSION) & SSL_OP_NO_COMPRESSION, 0);
    SSL* ssl = SSL_new(ctx);
    ASSERT_NE(ssl, nullptr);
    int marker = 0;
    SSL_set_app_data(ssl, &marker);
    // The address is compared because the SSL object stores the pointer itself; marker therefore
    // has to outlive ssl.
    EXPECT_EQ(SSL_get_app_data(ssl), &marker);
    EXPECT_EQ(SSL_set_tlsext_host_name(ssl, "example.test"), 1);
    SSL_free(ssl);
    SSL_CTX_free(ctx);

    X509_NAME* name = X509_NAME_new();
    // Length -1 lets the library measure the zero-terminated string; location -1 appends the entry
    // and set 0 starts a new name component.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("host"), -1, -1, 0);
    X509_NAME* copy = X509_NAME_dup(name);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(X509_NAME_cmp(name, copy), 0);
    X509_NAME_free(copy);
    X509_NAME_free(name);

    BIO* bio = BIO_new_mem_buf("abcdef", 6);
    char* data = nullptr;
    // The call returns the length and points data into the BIO's own memory. That memory is not
    // zero-terminated for the caller and must be read before BIO_free, hence the explicit 6 below.
    EXPECT_EQ(BIO_get_mem_data(bio, &data), 6);
    EXPECT_EQ(std::string(data, 6), "abcdef");
    EXPECT_EQ(BIO_pending(bio), 6);
    EXPECT_EQ(SSL_CTX_set_ecdh_auto(nullptr, 1), 1);
    BIO_free(bio);
    EXPECT_EQ(ERR_GET_LIB(0x0B800069u), 0x0Bu);
    EXPECT_EQ(ERR_GET_REASON(0x0B800069u), 0x069u);
}

// ---- Errors -----------------------------------------------------------------------------------------

TEST_F(OpenSSLLoaderTest, SSLErrorTexts) {
    // Not loaded: the texts that need no library.
    try {
        ENetOpenSSLAPISSLError::RaiseExceptionCode(SSL_ERROR_SYSCALL, 0, "");
        FAIL();
    } catch (const ENetOpenSSLAPISSLError& e) {
        EXPECT_EQ(e.Message(), "EOF was observed that violates the protocol");
        EXPECT_EQ(e.ErrorCode, SSL_ERROR_SYSCALL);
        EXPECT_EQ(e.RetCode, 0);
    }
    ASSERT_TRUE(LoadOpenSSL());
    // OpenSSL queues the cause of a SSL_ERROR_SYSCALL when it has one. An old entry in this
    // thread's queue could be taken for that cause and hide the end-of-file text.
    ERR_clear_error();
    try {
        ENetOpenSSLAPISSLError::RaiseExceptionCode(SSL_ERROR_SYSCALL, 0, "Reading");
        FAIL();
    } catch (const ENetOpenSSLAPISSLError& e) {
        EXPECT_EQ(e.Message(), "Reading\r\nEOF was observed that violates the protocol");
    }
    try {
        ENetOpenSSLAPISSLError::RaiseExceptionCode(SSL_ERROR_WANT_READ, -1, "Reading");
        FAIL();
    } catch (const ENetOpenSSLAPISSLError& e) {
        EXPECT_EQ(e.Message(), "Reading\r\n" + OpenSSLErrorText(SSL_ERROR_WANT_READ));
        EXPECT_EQ(e.ErrorCode, SSL_ERROR_WANT_READ);
        EXPECT_EQ(e.RetCode, -1);
    }
    // SSL_ERROR_SSL turns into the crypto error of the queue.
    EXPECT_THROW(ENetOpenSSLAPISSLError::RaiseExceptionCode(SSL_ERROR_SSL, -1, "x"), ENetOSSLUnderlyingCryptoError);
}

TEST_F(OpenSSLLoaderTest, CryptoErrorsCarryTheOldestQueuedError) {
    ASSERT_TRUE(LoadOpenSSL());
    ERR_clear_error();
    EXPECT_EQ(BIO_new_file("/nonexistent/dir/file", "r"), nullptr);
    // Peeking leaves the entry in the queue, so RaiseException below can still find it.
    uint32_t oldest = static_cast<uint32_t>(ERR_peek_error());
    ASSERT_NE(oldest, 0u);
    std::string text = OpenSSLErrorText(oldest);
    EXPECT_EQ(text.rfind("error:", 0), 0u) << text;
    try {
        ENetOpenSSLAPICryptoError::RaiseException("Could not open");
        FAIL();
    } catch (const ENetOpenSSLAPICryptoError& e) {
        EXPECT_EQ(e.Message(), "Could not open\r\n" + text);
        EXPECT_EQ(e.ErrorCode, oldest);
    }
    // Each class raises itself, with the text alone for an empty message.
    try {
        // Caught through its base class, the exception must still give the derived name, which
        // shows that it was not thrown as the base.
        ENetDigestInitEx::RaiseExceptionCode(oldest);
        FAIL();
    } catch (const ENetDigestError& e) {
        EXPECT_EQ(e.ClassName(), "ENetDigestInitEx");
        EXPECT_EQ(e.Message(), text);
    }
    EXPECT_THROW(ENetDigestFinalEx::RaiseExceptionCode(oldest, "m"), ENetOpenSSLError);
    ERR_clear_error();
}

// ---- Times ------------------------------------------------------------------------------------------

TEST(OpenSSLTimeTest, UTCTimeTexts) {
    struct Case {
        const char* text;
        bool ok;
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offsetHours = 0, offsetMinutes = 0;
    };
    // Years 50 to 99 belong to 19xx and 00 to 49 to 20xx, so 49 gives 2049 and 50 gives 1950. The
    // sign covers both offset parts: -08'15' gives -8 and -15. A bad digit in the offset leaves a
    // zero offset and still succeeds, while a bad digit in the date or a short text is refused.
    const Case cases[] = {
        {"991231235959Z", true, 1999, 12, 31, 23, 59, 59, 0, 0},
        {"491231235959Z", true, 2049, 12, 31, 23, 59, 59, 0, 0},
        {"500101000000Z", true, 1950, 1, 1, 0, 0, 0, 0, 0},
        {"200229120000+05'30'", true, 2020, 2, 29, 12, 0, 0, 5, 30},
        {"200229120000-08'15'", true, 2020, 2, 29, 12, 0, 0, -8, -15},
        {"200229120000+0x'30'", true, 2020, 2, 29, 12, 0, 0, 0, 0},
        {"99123123595", false},
        {"9912312359a9Z", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TOpenSSLTime t;
        // An ASSERT, because the fields compared below mean nothing after a wrong result.
        ASSERT_EQ(UTC_Time_Decode(c.text, t), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(t.Year, c.year);
        EXPECT_EQ(t.Month, c.month);
        EXPECT_EQ(t.Day, c.day);
        EXPECT_EQ(t.Hour, c.hour);
        EXPECT_EQ(t.Minute, c.minute);
        EXPECT_EQ(t.Second, c.second);
        EXPECT_EQ(t.OffsetHours, c.offsetHours);
        EXPECT_EQ(t.OffsetMinutes, c.offsetMinutes);
    }
}

TEST_F(OpenSSLLoaderTest, ASN1TimesOfBothKindsDecode) {
    ASSERT_TRUE(LoadOpenSSL());
    struct Case {
        const char* text;
        int year;
    };
    // UTCTime ends in 2049; later certificates carry GeneralizedTime.
    for (const Case& c : {Case{"491231235959Z", 2049}, Case{"20991231235958Z", 2099}, Case{"19491231235958Z", 1949}}) {
        SCOPED_TRACE(c.text);
        ASN1_TIME* time = ASN1_TIME_new();
        // The setter picks the type from the form of the text: two-digit years make a UTCTime,
        // four-digit years a GeneralizedTime. 1949 lies before the UTCTime range, so it needs the
        // long form too.
        ASSERT_EQ(ASN1_TIME_set_string(time, c.text), 1);
        TOpenSSLTime t;
        EXPECT_TRUE(ASN1_Time_Decode(time, t));
        EXPECT_EQ(t.Year, c.year);
        EXPECT_EQ(t.Month, 12);
        EXPECT_EQ(t.Day, 31);
        EXPECT_EQ(t.Hour, 23);
        EXPECT_EQ(t.Minute, 59);
        ASN1_TIME_free(time);
    }
    TOpenSSLTime t;
    EXPECT_FALSE(ASN1_Time_Decode(nullptr, t));
}

} // namespace jov
