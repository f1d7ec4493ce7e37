// The certificate view against what `openssl x509` prints for the same certificate.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>

#include "DateTime.h"
#include "NetTLSTestSupport.h"
#include "TestSupport.h"
#include "jovNetFIPS.h"
#include "jovNetGlobalProtocols.h"
#include "jovNetSSLOpenSSL.h"

namespace jov {
namespace {

using testing::RunShell;

// Folds just A to F, enough for hex digits. "F1:E2" becomes "f1:e2", with colons and digits
// untouched.
std::string Lower(std::string AText) {
    for (char& c : AText)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return AText;
}

// "a1b2c3" -> "a1:b2:c3".
std::string Colons(const std::string& AHex) {
    std::string out;
    // Steps two digits at a time and puts the colon before each pair but the first, so no
    // separator trails. Empty input gives empty output.
    for (size_t i = 0; i < AHex.size(); i += 2) {
        if (i > 0) out += ':';
        out += AHex.substr(i, 2);
    }
    return out;
}

// The lines "key=value" of the openssl command's output.
std::map<std::string, std::string> Fields(const std::string& AOutput) {
    std::map<std::string, std::string> result;
    std::istringstream in(AOutput);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first "=" because values may contain more of them: "subject=/CN=view.test"
        // gives the key "subject" and the value "/CN=view.test". Lines without "=" are skipped,
        // and the first line with a given key wins.
        const size_t eq = line.find('=');
        if (eq != std::string::npos && result.count(line.substr(0, eq)) == 0)
            result[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return result;
}

// "Dec 15 20:22:52 2126 GMT" as year, month, day, hour, minute, second.
std::string DateText(const std::string& AOpenSSL) {
    // Zeroed first, since strptime sets just the fields named in the format. Parsing ends after
    // the year, leaving " GMT" unread. Years count from 1900 and months from 0, so December 2126
    // is held as 226 and 11 before the correction.
    struct tm tm {};
    if (strptime(AOpenSSL.c_str(), "%b %d %H:%M:%S %Y", &tm) == nullptr) return "bad: " + AOpenSSL;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

// A local date-time of the view, back in UTC, in the same form.
std::string UTCText(TDateTime ALocal) {
    uint16_t y, mo, d, h, mi, s, ms;
    // Adding the bias turns local time into UTC: with a bias of 3:30, 16:52:52 becomes 20:22:52.
    // The bias is asked for without a date, so the same offset applies whatever season the value
    // falls in.
    DecodeDateTime(ALocal + LocalTimeZoneBias(), y, mo, d, h, mi, s, ms);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    return buffer;
}

// Every successful call parses the file into a new certificate that the caller must free or hand
// over. Null means that the file could not be opened or held no readable certificate. The BIO is
// freed in both parse outcomes.
X509* ReadCertificate(const std::string& AFile) {
    BIO* bio = BIO_new_file(AFile.c_str(), "r");
    if (bio == nullptr) return nullptr;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

// Shared setup for the certificate tests: it loads the library, offers a temporary folder and
// issues certificates there with the openssl command. Expected values thus come from a separate
// program, not from the view being tested.
class X509ViewTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test calls into a library that
    // did not load.
    void SetUp() override { ASSERT_TRUE(LoadOpenSSL()); }
    // One test changes this global. Resetting it here also covers a body that ended early on a
    // failed assertion.
    void TearDown() override { OpenSSLAPIVersion = 0; }

    testing::TTempFolder FDir;

    // A certificate issued by a CA of the folder, with the given key and validity.
    std::string MakeCertificate(const std::string& AName, const std::string& AKey,
                                const std::string& AValidity) {
        int rc = 0;
        // The extension makes this a version 3 certificate, which the version checks below depend
        // on.
        FDir.Write("v3.ext", "subjectAltName=DNS:view.test\n");
        // Three steps joined with "&&", so the first failure stops the chain and shows in rc:
        // create a CA with a P-256 key, create a key and request from AKey, then sign the request
        // with the CA. The serial number begins with a zero byte in front of f1, and the checks
        // below expect it without that byte.
        std::string out =
            RunShell("cd " + FDir.Path() +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                         "-keyout ca.key -out ca.pem -subj \"/CN=View CA/O=Ravelnet/C=DE\" -days 10"
                         " && openssl req " +
                         AKey + " -nodes -keyout " + AName + ".key -out " + AName +
                         ".csr -subj \"/CN=view.test/O=Ravelnet Views/OU=Tests\" && openssl x509 "
                         "-req -extfile v3.ext -in " +
                         AName + ".csr -CA ca.pem -CAkey ca.key -set_serial 0x00f1e2d3c4b5a69788 " +
                         AValidity + " -out " + AName + ".pem",
                     &rc, 120);
        // Not fatal, and the path is returned regardless, so callers find out about a missing
        // certificate when reading it gives null.
        EXPECT_EQ(rc, 0) << out;
        return FDir.File(AName + ".pem");
    }
};

TEST_F(X509ViewTest, FieldsMatchTheOpenSSLCommand) {
    // A zone far from UTC and off the hour, so a missing or doubled conversion shows.
    test::TimeZoneScope zone("America/St_Johns");
    struct Case {
        const char* Name;
        const char* Key;
        const char* Validity;
        const char* SigType;
    };
    // -days 40000 ends after 2049: that end is a GeneralizedTime.
    const Case cases[] = {{"ec", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-days 3", "id-ecPublicKey"},
                          {"rsa", "-newkey rsa:2048", "-days 40000", "id-ecPublicKey"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = MakeCertificate(c.Name, c.Key, c.Validity);
        // The compat name option prints names in the slash form, "/CN=.../O=...", which is what
        // OneLine returns. The hash lines have no "=" and therefore drop out of the map; they are
        // fetched separately below.
        auto fields = Fields(RunShell("openssl x509 -noout -nameopt compat -serial -dates -subject -issuer "
                                      "-subject_hash -issuer_hash -in " +
                                      file));
        // Each digest on its own: the command prints only one fingerprint line per run.
        std::map<std::string, std::string> prints;
        for (const char* md : {"md5", "sha1", "sha224", "sha256", "sha384", "sha512"}) {
            auto f =
                Fields(RunShell(std::string("openssl x509 -noout -fingerprint -") + md + " -in " + file));
            // The key also contains the digest's name, so it is searched for the common word
            // instead of being compared whole. The result is stored under the name from the loop.
            for (auto& [key, value] : f)
                if (key.find("Fingerprint") != std::string::npos) prints[md] = Lower(value);
        }
        std::string hashes = RunShell("openssl x509 -noout -subject_hash -issuer_hash -in " + file);
        // Each hash is 32 bits, printed as 8 hex digits on its own line: the subject's at offset
        // 0, the issuer's right after the newline at offset 8.
        std::string subjectHash = hashes.substr(0, 8), issuerHash = hashes.substr(hashes.find('\n') + 1, 8);
        X509* cert = ReadCertificate(file);
        ASSERT_NE(cert, nullptr);
        // The same expectations hold for both settings, so the view's answers must not depend on
        // this value.
        for (uint8_t api : {uint8_t(0), uint8_t(1)}) {
            // Converted because a uint8_t would be printed as a character in the trace.
            SCOPED_TRACE(int(api));
            OpenSSLAPIVersion = api;
            // A view made with one argument takes over its certificate, so each pass reads a fresh
            // one.
            TNetX509 view(ReadCertificate(file));
            ASSERT_NE(view.Certificate(), nullptr);
            // The encoded version counts from 0, so 2 stands for X.509 version 3.
            EXPECT_EQ(view.Version(), 2);
            EXPECT_EQ(view.Subject()->OneLine(), fields["subject"]);
            EXPECT_EQ(view.Issuer()->OneLine(), fields["issuer"]);
            EXPECT_EQ(view.Subject()->HashAsString(), subjectHash);
            EXPECT_EQ(view.Issuer()->HashAsString(), issuerHash);
            EXPECT_EQ(view.SerialNumber(), Colons(Lower(fields["serial"])));
            EXPECT_EQ(view.SerialNumber(), "f1:e2:d3:c4:b5:a6:97:88");
            EXPECT_EQ(view.FingerprintAsString(), prints["md5"]);
            // An MD5 digest has 16 bytes. Each takes two digits and a colon, less the last colon:
            // 16 * 3 - 1 = 47 characters.
            EXPECT_EQ(view.FingerprintAsString().size(), 16u * 3 - 1);
            EXPECT_EQ(view.Fingerprint().Length, 16u);
            EXPECT_EQ(view.Fingerprints()->MD5AsString(), prints["md5"]);
            EXPECT_EQ(view.Fingerprints()->SHA1AsString(), prints["sha1"]);
            EXPECT_EQ(view.Fingerprints()->SHA224AsString(), prints["sha224"]);
            EXPECT_EQ(view.Fingerprints()->SHA256AsString(), prints["sha256"]);
            EXPECT_EQ(view.Fingerprints()->SHA384AsString(), prints["sha384"]);
            EXPECT_EQ(view.Fingerprints()->SHA512AsString(), prints["sha512"]);
            EXPECT_EQ(view.Fingerprints()->SHA512().Length, 64u);
            EXPECT_EQ(UTCText(view.notBefore()), DateText(fields["notBefore"]));
            EXPECT_EQ(UTCText(view.notAfter()), DateText(fields["notAfter"]));
            // The CA signs with its EC key, whatever the subject's key is.
            EXPECT_EQ(view.SigInfo()->SigTypeAsString(), c.SigType);
            EXPECT_EQ(view.SigInfo()->SigType(), EVP_PKEY_EC);
            EXPECT_FALSE(view.DisplayInfo()->Text().empty());
            EXPECT_NE(view.DisplayInfo()->Text().find("view.test"), std::string::npos);
        }
        X509_free(cert);
    }
}

// Rebuilds the signature from the command's text dump and compares it with the view's single line
// of hex pairs.
TEST_F(X509ViewTest, SignatureBytesMatchTheTextDump) {
    const std::string file = MakeCertificate("sig", "-newkey rsa:2048", "-days 3");
    std::string text =
        RunShell("openssl x509 -noout -text -certopt no_header,no_version,no_serial,no_signame,"
                 "no_validity,no_subject,no_issuer,no_pubkey,no_extensions,no_aux -in " +
                 file);
    // What is left is the signature block: hex pairs with colons over several lines.
    std::string hex;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(' ');
        // Blank lines and the headings containing "Signature" carry no bytes and are passed over.
        if (start == std::string::npos || line.find("Signature") != std::string::npos) continue;
        std::string part = line.substr(start);
        // A dump line that continues normally ends in a colon already. One is added just where it
        // is missing, so joined lines neither double a separator nor run two bytes together.
        if (!hex.empty() && hex.back() != ':') hex += ':';
        hex += part;
    }
    X509* cert = ReadCertificate(file);
    ASSERT_NE(cert, nullptr);
    // The view now owns the certificate, which is why this test does not free it.
    TNetX509 view(cert);
    EXPECT_EQ(view.SigInfo()->Signature(), hex);
    // Guards against an empty match: if neither side produced any bytes, the comparison above
    // would still succeed.
    EXPECT_GT(view.SigInfo()->Signature().size(), 60u);
}

TEST_F(X509ViewTest, ViewWithoutOwnershipLeavesTheCertificateAlive) {
    const std::string file =
        MakeCertificate("keep", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-days 3");
    X509* cert = ReadCertificate(file);
    ASSERT_NE(cert, nullptr);
    {
        // Passing false leaves ownership with the test. The inner block ends the view's life
        // before the certificate is used again.
        TNetX509 view(cert, false);
        EXPECT_EQ(view.Subject()->OneLine(), "/CN=view.test/O=Ravelnet Views/OU=Tests");
    }
    // Still ours: the sanitizer would report a use after free here.
    EXPECT_EQ(X509_get_version_of(cert), 2);
    X509_free(cert);
}

// A view without a certificate still hands out its sub-objects, so callers can chain calls without
// a null check. Texts come back empty and numbers 0, while the hash text keeps its width of eight
// digits.
TEST_F(X509ViewTest, EmptyViewAnswersEmpty) {
    TNetX509 view(nullptr);
    EXPECT_EQ(view.Subject()->OneLine(), "");
    EXPECT_EQ(view.Subject()->Hash(), 0u);
    EXPECT_EQ(view.Subject()->HashAsString(), "00000000");
    EXPECT_EQ(view.SerialNumber(), "");
    EXPECT_EQ(view.FingerprintAsString(), "");
    EXPECT_EQ(view.Fingerprints()->SHA256().Length, 0u);
    EXPECT_EQ(view.notBefore(), 0);
    EXPECT_EQ(view.SigInfo()->Signature(), "");
    EXPECT_EQ(view.DisplayInfo()->Count(), 0);
}

} // namespace
} // namespace jov
