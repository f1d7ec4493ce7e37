// The TLS client over the security provider against real peers on loopback: openssl s_server (versions,
// cipher suites, ALPN, client certificates, refused certificates), the library's own OpenSSL server
// (volume both ways), a relay that cuts a record, and SOCKS 5 and HTTP CONNECT proxies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetTLSTestSupport.h"
#include "Random.h"
#include "jovNetConnectThroughHttpProxy.h"
#include "jovNetCustomTCPServer.h"
#include "jovNetExceptionCore.h"
#include "jovNetHashSHA.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetSSLOpenSSLHeaders.h"
#include "jovNetSocks.h"
#include "jovSSL_SChannel_Net.h"

namespace jov {
namespace {

using testing::FreeTCPPort;
using testing::RunShell;
using testing::TSServer;
using testing::TTLSFiles;

// The suite's certificates plus an expired server certificate, the client's PKCS #12 files and a
// configuration folder whose stores hold the test CA (Root) and the client certificate (MY).
struct TSChannelFiles {
    // Built before the constructor body runs, so the folder with the CA and the client's files
    // exists when the commands below need it.
    TTLSFiles TLS;
    // The SHA-1 fingerprint of client.pem as 40 hexadecimal digits without separators, the form
    // that CertHash takes.
    std::string Thumbprint;

    // The commands depend on their order: the CA configuration, index and serial files must exist
    // before the ca command signs. A command that fails throws, so the suite stops in its setup
    // instead of running with half of its files.
    TSChannelFiles() {
        // copy_extensions=copy carries the subjectAltName of the request into the certificate.
        // Without it the expired certificate would name no host, and its test could meet a name
        // error instead of the expiry.
        Run("printf \"[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\nserial=serial.txt\\nnew_certs_dir=.\\n"
            "default_md=sha256\\npolicy=p\\ncopy_extensions=copy\\n[p]\\ncommonName=supplied\\n\" > ca.cnf "
            "&& "
            "touch index.txt && echo 01 > serial.txt");
        Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout expired.key -out "
            "expired.csr "
            "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
        // The ca command is used because it can set both dates. The validity is one day in January
        // 2020, while issuer and names are good, so expiry is the single reason to refuse this
        // certificate. With -batch it asks no questions.
        Run("openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem "
            "-startdate 20200101000000Z -enddate 20200102000000Z -notext");
        Run("printf \"subjectAltName=DNS:localhost\\n\" > localonly.ext && openssl req -newkey ec -pkeyopt "
            "ec_paramgen_curve:P-256 -nodes -keyout localonly.key -out localonly.csr -subj /CN=localhost && "
            "openssl x509 -req -in localonly.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 "
            "-out localonly.pem -extfile localonly.ext");
        Run("openssl pkcs12 -export -in client.pem -inkey client.key -out client.pfx -passout "
            "pass:pfx-secret");
        Run("openssl pkcs12 -export -in client.pem -inkey client.key -out client-empty.pfx -passout pass:");
        // The key lies beside the client certificate because client authentication has to sign
        // with it; the certificate alone would not do.
        Run("mkdir -p config/certstores/CurrentUser/Root config/certstores/CurrentUser/MY && "
            "cp ca.pem config/certstores/CurrentUser/Root/ && cp client.pem client.key "
            "config/certstores/CurrentUser/MY/");
        std::string fp = Run("openssl x509 -in client.pem -noout -fingerprint -sha1");
        // The tool prints a label, an equals sign and then pairs parted by colons. The label has
        // to go before the filter, since letters such as the F of Fingerprint are hexadecimal
        // digits too. The 20 bytes leave 40 characters.
        fp = fp.substr(fp.find('=') + 1);
        for (char ch : fp)
            if (std::isxdigit(static_cast<unsigned char>(ch))) Thumbprint += ch;
    }
    std::string File(const std::string& AName) const { return TLS.File(AName); }

private:
    std::string Run(const std::string& ACommand) {
        int rc = 0;
        // Joined with && so that a command does not run in some other folder when the cd fails.
        std::string out = RunShell("cd " + TLS.Dir.Path() + " && " + ACommand, &rc, 120);
        if (rc != 0) throw std::runtime_error("failed: " + ACommand + "\n" + out);
        return out;
    }
};

// Made and deleted by the suite's setup and teardown, and null in between. The suites derived from
// SChannelTest share this pointer.
TSChannelFiles* GFiles = nullptr;
std::string GSavedConfig;
// Tells an unset variable from one set to an empty text, so that the teardown can restore either
// state exactly.
bool GHadConfig = false;

class SChannelTest : public ::testing::Test {
protected:
    // The derived suites inherit this, so it runs once for each of them and each gets new
    // certificates and a new configuration folder. A store still open from the former suite would
    // hold the wrong CA, which is why the unit is shut down after the variable changes.
    static void SetUpTestSuite() {
        GFiles = new TSChannelFiles();
        const char* old = std::getenv("RAVELNET_CONFIG_DIR");
        GHadConfig = old != nullptr;
        // Copied before the setenv call, since that may invalidate the pointer getenv returned.
        if (old != nullptr) GSavedConfig = old;
        ::setenv("RAVELNET_CONFIG_DIR", GFiles->File("config").c_str(), 1);
        // The personal store is opened once per process, from the folder above.
        ShutDownSChannelUnit();
    }
    static void TearDownTestSuite() {
        // Comes first, so the store opened from the temporary folder is let go before that
        // folder's owner is deleted.
        ShutDownSChannelUnit();
        if (GHadConfig)
            ::setenv("RAVELNET_CONFIG_DIR", GSavedConfig.c_str(), 1);
        else
            ::unsetenv("RAVELNET_CONFIG_DIR");
        delete GFiles;
        GFiles = nullptr;
    }
    // The in-memory server and the echo server call OpenSSL through the bound slots, which are
    // null until a load succeeds.
    void SetUp() override { ASSERT_TRUE(LoadOpenSSL()); }

    static std::string F(const std::string& AName) { return GFiles->File(AName); }

    static TOwned<TjovNetSSLIOHandlerSocketSChannel> NewClient(const std::string& AHost, uint16_t APort) {
        TOwned<TjovNetSSLIOHandlerSocketSChannel> io(New<TjovNetSSLIOHandlerSocketSChannel>(nullptr));
        io->SetHost(AHost);
        io->SetPort(APort);
        // Bounds the reads, so a server that stays silent ends the test with an error instead of
        // hanging it.
        io->ReadTimeout = 20000;
        // Set before Open, which makes the handshake part of Open: that is why the tests expect
        // handshake and certificate errors from Open itself.
        io->SetPassThrough(false);
        return io;
    }

    // GET / of s_server -www: the status line and the page, read to the server's close.
    static std::string Get(TjovNetSSLIOHandlerSocketSChannel* AIO) {
        // An HTTP/1.0 request lets the server close after its answer, and that close is what ends
        // AllData.
        AIO->Write(std::string("GET / HTTP/1.0\r\n\r\n"));
        return AIO->AllData();
    }
};

TEST_F(SChannelTest, VersionsAndCipherSuitesCarryARequestAndItsPage) {
    struct Case {
        TwsTLSVersions Version;
        std::vector<std::string> ServerArgs;
        std::string Expect;
    };
    // The page shows the protocol and suite as the server sees them, so the check does not rest on
    // the client's own word. Rows that name a suite allow the server just that one, so a client
    // without it fails in Open. The last two rows leave the suite to negotiation and check the
    // version.
    const Case cases[] = {
        {tls1_2,
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
         "TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
        {tls1_2,
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
         "TLSv1.2, Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"},
        {tls1_2,
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA384"},
         "TLSv1.2, Cipher is ECDHE-ECDSA-AES256-SHA384"},
        {tls1_2, {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, "Cipher is ECDHE-ECDSA-AES128-SHA"},
        {tls1_3,
         {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
         "TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256"},
        {tls1_3,
         {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
         "TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"},
        {tls1_3,
         {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
         "TLSv1.3, Cipher is TLS_CHACHA20_POLY1305_SHA256"},
        // An old version setting gets TLS 1.2 and later, never 1.0.
        {tls1_0, {}, "TLSv1.3, Cipher is"},
        {tlsUndefined, {"-tls1_2"}, "TLSv1.2, Cipher is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Expect);
        std::vector<std::string> args = c.ServerArgs;
        args.push_back("-www");
        // One server for each row, because its version and suites are fixed by its start
        // arguments.
        TSServer server(GFiles->TLS, args);
        TOwned<TjovNetSSLIOHandlerSocketSChannel> io = NewClient("localhost", server.Port);
        io->TLSVersion = c.Version;
        io->Open();
        const std::string page = Get(io.get());
        EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page;
        EXPECT_NE(page.find(c.Expect), std::string::npos) << page;
        // Derived from both fields: the AES128-SHA row expects a text without a version, so its
        // tls1_2 setting decides. The tlsUndefined row is recognised by its expected text, which
        // begins with TLSv1.2, and the tls1_0 row falls through to TLSv1.3.
        const std::string version =
            c.Version == tls1_2 || c.Expect.rfind("TLSv1.2", 0) == 0 ? "TLSv1.2" : "TLSv1.3";
        EXPECT_NE(page.find("Protocol  : " + version), std::string::npos) << page;
    }
}

TEST_F(SChannelTest, TLS12OnlyMeetsATLS13OnlyServerWithAFailedHandshake) {
    TSServer server(GFiles->TLS, {"-tls1_3", "-www"});
    TOwned<TjovNetSSLIOHandlerSocketSChannel> io = NewClient("localhost", server.Port);
    io->TLSVersion = tls1_2;
    try {
        io->Open();
        FAIL() << "no error";
    } catch (const SChannelError& e) {
        // The number is SEC_E_ILLEGAL_MESSAGE in hexadecimal without a prefix. The text is
        // compared whole because callers see this message.
        EXPECT_EQ(e.Message(), "SChannel initialization error: InitializeSecurityContext returns 80090326");
    }
}

TEST_F(SChannelTest, ALPNChoosesFromTheOfferedList) {
    TSServer server(GFiles->TLS, {"-alpn", "h2,http/1.1", "-www"});
    struct Case {
        std::vector<std::string> Offer;
        std::string Chosen;
    };
    // The server knows both names and prefers h2, so the first row gives h2 although http/1.1 is
    // offered as well. Empty entries in the offer are skipped rather than sent, and an empty offer
    // leaves the chosen protocol empty with the connection still working.
    const Case cases[] = {
        {{"h2", "http/1.1"}, "h2"}, {{"http/1.1"}, "http/1.1"}, {{"", "http/1.1", ""}, "http/1.1"}, {{}, ""}};
    for (const Case& c : cases) {
        TOwned<TjovNetSSLIOHandlerSocketSChannel> io = NewClient("localhost", server.Port);
        for (const auto& p : c.Offer)
            io->ALPNProtocols()->Add(p);
        io->Open();
        EXPECT_EQ(io->GetALPNProtocol(), c.Chosen);
        EXPECT_EQ(Get(io.get()).rfind("HTTP/1.0 200 ok", 0), 0u);
    }
    // A list over the buffer's 118 bytes is refused before anything is sent.
    TOwned<TjovNetSSLIOHandlerSocketSChannel> io = NewClient("localhost", server.Port);
    // The names take 10 characters up to protocol-9 and 11 for the last two: 122 in all. With one
    // length byte for each name the list comes to 134 bytes, above the limit of 118.
    for (int i = 0; i < 12; ++i)
        io->ALPNProtocols()->Add("protocol-" + std::to_string(i));
    try {
        io->Open();
        FAIL() << "no error";
    } catch (const SChannelError& e) {
        EXPECT_EQ(e.Message(), "SChannel initialization error: ALPN protocol list too long");
    }
}

TEST_F(SChannelTest, BadServerCertificatesAreRefusedWithTheirCodesUnlessVerificationIsOff) {
    struct Case {
        std::string Cert, Host;
        // The chain policy status expected from Open; 0 marks a certificate that has to be
        // accepted.
        uint32_t Status;
    };
    // Each refused certificate has one fault: another name, a past validity or an issuer outside
    // the Root store. The last two rows use one certificate under a name and under an address, so
    // both kinds of subjectAltName entry are matched.
    const Case cases[] = {{"sni", "localhost", win::CERT_E_CN_NO_MATCH},
                          {"expired", "localhost", win::CERT_E_EXPIRED},
                          {"stranger", "localhost", win::CERT_E_UNTRUSTEDROOT},
                          {"server", "localhost", 0},
                          {"server", "127.0.0.1", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Cert + " " + c.Host);
        TSServer server(GFiles->TLS, {"-www"}, c.Cert);
        TOwned<TjovNetSSLIOHandlerSocketSChannel> io = NewClient(c.Host, server.Port);
        if (c.Status == 0) {
            io->Open();
        } else {
            try {
                io->Open();
                FAIL() << "no error";
            } catch (const SChannelError& e) {
                char hex[16];
                // Eight upper-case digits with leading zeros, as in the message of the exception.
                std::snprintf(hex, sizeof hex, "%.8X", c.Status);
                EXPECT_EQ(e.Message(),
                          std::string(
                              "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = ") +
                              hex);
                EXPECT_EQ(e.CertStatus, c.Status);
            }
            // The same object is closed and opened again, which also shows that a refused
            // certificate leaves it fit for another connection. The Get below then runs for
            // accepted and for formerly refused certificates alike.
            io->Close();
            io->Certificate()->VerifyCertificate = false;
            io->Open();
        }
        EXPECT_EQ(Get(io.get()).rfind("HTTP/1.0 200 ok", 0), 0u);
    }
}

TEST_F(SChannelTest, ClientCertificateFromTheStoreByThumbprintFromPFXAndByIssuer) {
    // The capital -Verify demands a client certificate where -verify would merely ask, and
    // -verify_return_error ends the handshake when the check fails. A page therefore proves that
    // the client sent a certificate the server accepted. Failed rows do not stop the server, so
    // one serves them all.
    TSServer server(GFiles->TLS, {"-Verify", "1", "-CAfile", F("ca.pem"), "-verify_return_error", "-www"});
    struct Case {
        std::string Name, Hash, File, Password, Error;
    };
    // A row without settings has to find its certificate through the issuer names in the server's
    // request. The failing thumbprints get one check further each: 39 characters fail on length,
    // forty G on the hexadecimal decoding, and forty A decode but match nothing in the store.
    const Case cases[] = {
        {"thumbprint", GFiles->Thumbprint, "", "", ""},
        {"lower-case thumbprint",
         [] {
             // Works on a copy, as the shared thumbprint is needed unchanged by the later rows.
             std::string t = GFiles->Thumbprint;
             for (char& ch : t)
                 ch = static_cast<char>(std::tolower(ch));
             return t;
         }(),
         "", "", ""},
        {"pfx", "", F("client.pfx"), "pfx-secret", ""},
        {"pfx with an empty password", "", F("client-empty.pfx"), "", ""},
        {"issuer list", "", "", "", ""},
        {"short thumbprint", GFiles->Thumbprint.substr(1), "", "",
         "Invalid Certificate Hash Length, must be 40."},
        {"unknown thumbprint", std::string(40, 'A'), "", "",
         "Certificate not found in Store MY with Hash " + std::string(40, 'A')},
        {"not hexadecimal", std::string(40, 'G'), "", "", "Error calling method CryptStringToBinary."},
        {"wrong pfx password", "", F("client.pfx"), "wrong", "Cannot import the certificate."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TOwned<TjovNetSSLIOHandlerSocketSChannel> io = NewClient("localhost", server.Port);
        io->Certificate()->CertHash = c.Hash;
        io->Certificate()->CertFile = c.File;
        io->Certificate()->CertFilePassword = c.Password;
        if (c.Error.empty()) {
            io->Open();
            EXPECT_EQ(Get(io.get()).rfind("HTTP/1.0 200 ok", 0), 0u);
        } else {
            try {
                io->Open();
                FAIL() << "no error";
            } catch (const SChannelError& e) {
                EXPECT_EQ(e.Message(), "SChannel initialization error: " + c.Error);
            }
        }
    }
    // The server logs the subject it verified, so this shows which certificate arrived. It is
    // checked once after the loop because the output gathers over the connections.
    EXPECT_NE(server.Output().find("depth=0 CN = client"), std::string::npos) << server.Output();
}

TEST_F(SChannelTest, AServerThatAsksNothingNeverTouchesTheCertificateSettings) {
    TSServer server(GFiles->TLS, {"-www"});
    TOwned<TjovNetSSLIOHandlerSocketSChannel> io = NewClient("localhost", server.Port);
    // Each of these settings would make Open fail if it were read: the hash has the wrong length
    // and the file was never created.
    io->Certificate()->CertHash = "short";
    io->Certificate()->CertFile = F("missing.pfx");
    io->Open();
    EXPECT_EQ(Get(io.get()).rfind("HTTP/1.0 200 ok", 0), 0u);
}

// ---- the provider's record handling, against an OpenSSL server in memory ------------------------------

using TBytes = std::vector<uint8_t>;

// The server end: an OpenSSL server over memory buffers, through the library's binding.
struct TMemoryServer {
    SSL_CTX* Ctx = nullptr;
    SSL* Ssl = nullptr;
    // In carries bytes from the client to the server, Out the other way. SSL_set_bio hands both to
    // Ssl, so the destructor must not free them again.
    BIO* In = nullptr;
    BIO* Out = nullptr;
    // Equal minimum and maximum pin the protocol, so a handshake that completes has used exactly
    // AVersion.
    explicit TMemoryServer(int AVersion) {
        Ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(Ctx, F("server.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(Ctx, F("server.key").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_ctrl(Ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, AVersion, nullptr);
        SSL_CTX_ctrl(Ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, AVersion, nullptr);
        Ssl = SSL_new(Ctx);
        In = BIO_new(BIO_s_mem());
        Out = BIO_new(BIO_s_mem());
        SSL_set_bio(Ssl, In, Out);
        SSL_set_accept_state(Ssl);
    }
    ~TMemoryServer() {
        SSL_free(Ssl);
        SSL_CTX_free(Ctx);
    }
    // The fixture's F is protected, so this struct needs its own way to the files.
    static std::string F(const std::string& AName) { return GFiles->File(AName); }
    void Feed(const uint8_t* AData, size_t ACount) { BIO_write(In, AData, static_cast<int>(ACount)); }
    // Empties Out in one go and may return several records, or none. The read is skipped for an
    // empty vector, whose data pointer may be null.
    TBytes Take() {
        TBytes out(BIO_ctrl_pending(Out));
        if (!out.empty()) BIO_read(Out, out.data(), static_cast<int>(out.size()));
        return out;
    }
    void Write(const std::string& AText) { SSL_write(Ssl, AText.data(), static_cast<int>(AText.size())); }
    // Reads until SSL_read has nothing more to give; an empty memory buffer ends the loop without
    // being an error. The reading also processes protocol messages, so the handshake helper calls
    // this for its effect and drops the result.
    std::string Read() {
        char buffer[65536];
        std::string text;
        int n;
        while ((n = SSL_read(Ssl, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }
};

// The client end, calling the provider as the session does.
struct TProviderClient {
    win::SecurityFunctionTableW* T = InitSecurityInterfaceW();
    // A zero dwUpper in Ctx means that no context exists yet; Step uses it to tell the first call
    // from the later ones.
    win::SecHandle Cred{}, Ctx{};
    win::SCHANNEL_CRED SC{};
    TProviderClient() {
        SC.dwVersion = win::SCHANNEL_CRED_VERSION;
        win::TimeStamp expiry = 0;
        // EXPECT is used because a fatal assertion returns from its function with a value and so
        // cannot stand in a constructor.
        EXPECT_EQ(T->AcquireCredentialsHandleW(nullptr, win::UNISP_NAME_W, win::SECPKG_CRED_OUTBOUND, nullptr,
                                               &SC, nullptr, nullptr, &Cred, &expiry),
                  win::SEC_E_OK);
    }
    ~TProviderClient() {
        // The context goes before the credentials it was made from.
        T->DeleteSecurityContext(&Ctx);
        T->FreeCredentialsHandle(&Cred);
    }
    // One handshake call: its status, the bytes it consumed and the token it made.
    win::SECURITY_STATUS Step(TBytes& AHeld, TBytes& AToken, uint32_t* AMissing = nullptr) {
        // The second buffer goes in empty, and the provider changes its type to report back: EXTRA
        // for unused bytes at the end, or MISSING for how many more it needs.
        win::SecBuffer in[2] = {{static_cast<uint32_t>(AHeld.size()), win::SECBUFFER_TOKEN, AHeld.data()},
                                {0, win::SECBUFFER_EMPTY, nullptr}};
        win::SecBufferDesc inDesc{0, 2, in};
        // The pointer starts as null and the provider allocates the token, so the bytes are copied
        // out and the memory returned through FreeContextBuffer.
        win::SecBuffer out{0, win::SECBUFFER_TOKEN, nullptr};
        win::SecBufferDesc outDesc{0, 1, &out};
        uint32_t attr = 0;
        // The first call passes neither context nor input and yields the client's opening message.
        // Later calls pass both, and after the handshake the same call fetches answers to
        // post-handshake messages.
        const win::SECURITY_STATUS status = T->InitializeSecurityContextW(
            &Cred, Ctx.dwUpper == 0 ? nullptr : &Ctx, u"localhost", 0xC11C, 0, 0x10,
            Ctx.dwUpper == 0 ? nullptr : &inDesc, 0, &Ctx, &outDesc, &attr, nullptr);
        AToken.assign(static_cast<uint8_t*>(out.pvBuffer),
                      static_cast<uint8_t*>(out.pvBuffer) + out.cbBuffer);
        if (out.pvBuffer != nullptr) T->FreeContextBuffer(out.pvBuffer);
        // An incomplete message consumes nothing, so AHeld keeps its bytes and the caller appends
        // to them before the next call.
        if (status == win::SEC_E_INCOMPLETE_MESSAGE) {
            EXPECT_EQ(in[1].BufferType, win::SECBUFFER_MISSING);
            if (AMissing != nullptr) *AMissing = in[1].cbBuffer;
        } else if (in[1].BufferType == win::SECBUFFER_EXTRA) {
            // The unused bytes are the last ones: with 100 held and 30 extra, the first 70 go.
            AHeld.erase(AHeld.begin(), AHeld.end() - in[1].cbBuffer);
        } else {
            AHeld.clear();
        }
        return status;
    }
    struct TDecrypted {
        win::SECURITY_STATUS Status;
        std::string Data;
        // Extra counts bytes after the record just read; Missing counts bytes still needed before
        // one can be read. Each stays 0 when the provider does not report it.
        uint32_t Extra = 0, Missing = 0;
    };
    // Takes a copy because decryption works in place: the caller's records stay encrypted and can
    // be passed again after an incomplete call. The result's text must be copied as well, since
    // its buffer points into this copy.
    TDecrypted Decrypt(TBytes ARecords) {
        win::SecBuffer b[4] = {
            {static_cast<uint32_t>(ARecords.size()), win::SECBUFFER_DATA, ARecords.data()}, {}, {}, {}};
        win::SecBufferDesc desc{0, 4, b};
        TDecrypted r{T->DecryptMessage(&Ctx, &desc, 0, nullptr), {}, 0, 0};
        // Buffer 0 went in as DATA with the encrypted bytes, so the scan starts at 1 to avoid
        // taking these for plain text. The others are found by type, not by position.
        for (int i = 1; i < 4; ++i) {
            if (b[i].BufferType == win::SECBUFFER_DATA)
                r.Data.assign(static_cast<char*>(b[i].pvBuffer), b[i].cbBuffer);
            if (b[i].BufferType == win::SECBUFFER_EXTRA) r.Extra = b[i].cbBuffer;
            if (b[i].BufferType == win::SECBUFFER_MISSING) r.Missing = b[i].cbBuffer;
        }
        return r;
    }
    TBytes Encrypt(const std::string& AText) {
        win::SecPkgContext_StreamSizes sizes{};
        EXPECT_EQ(T->QueryContextAttributesW(&Ctx, win::SECPKG_ATTR_STREAM_SIZES, &sizes), win::SEC_E_OK);
        // Header, text and trailer lie next to each other, so the record can be encrypted in place
        // and sent as one piece.
        TBytes buffer(sizes.cbHeader + AText.size() + sizes.cbTrailer);
        std::memcpy(buffer.data() + sizes.cbHeader, AText.data(), AText.size());
        win::SecBuffer b[4] = {
            {sizes.cbHeader, win::SECBUFFER_STREAM_HEADER, buffer.data()},
            {static_cast<uint32_t>(AText.size()), win::SECBUFFER_DATA, buffer.data() + sizes.cbHeader},
            {sizes.cbTrailer, win::SECBUFFER_STREAM_TRAILER, buffer.data() + sizes.cbHeader + AText.size()},
            {}};
        win::SecBufferDesc desc{0, 4, b};
        EXPECT_EQ(T->EncryptMessage(&Ctx, 0, &desc, 0), win::SEC_E_OK);
        // The trailer size asked for is a maximum. The provider writes back the sizes really used,
        // and cutting to their sum keeps stray bytes out of the stream.
        buffer.resize(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
        return buffer;
    }
};

// Adds the 5-byte header to the big-endian length in bytes 3 and 4: a header ending in 00 20 gives
// 5 + 32 = 37. Zero means that the header is incomplete; a result above the vector's size means
// that the body is.
size_t FirstRecordLength(const TBytes& AData) {
    return AData.size() < 5 ? 0 : 5 + (static_cast<size_t>(AData[3]) << 8 | AData[4]);
}

// Runs the handshake with the server's bytes arriving one octet at a time.
void HandshakeOctetByOctet(TProviderClient& AClient, TMemoryServer& AServer) {
    // Bytes move from pending, which the server has sent, to held, which the client has but has
    // not used up. The token is the client's output on its way to the server.
    TBytes held, token;
    TBytes none;
    ASSERT_EQ(AClient.Step(none, token), win::SEC_I_CONTINUE_NEEDED);
    win::SECURITY_STATUS status = win::SEC_I_CONTINUE_NEEDED;
    TBytes pending;
    // Each round delivers one octet, so the limit just stops a handshake that makes no progress;
    // the status check after the loop then fails.
    for (int round = 0; round < 10000 && status != win::SEC_E_OK; ++round) {
        if (!token.empty()) {
            AServer.Feed(token.data(), token.size());
            // The return value is left unread, since a handshake that waits for more input reports
            // that as a failure too.
            SSL_do_handshake(AServer.Ssl);
            TBytes more = AServer.Take();
            pending.insert(pending.end(), more.begin(), more.end());
            token.clear();
        }
        // With nothing pending and the handshake unfinished, both sides would wait for each other;
        // the check also guards front() on an empty vector.
        ASSERT_FALSE(pending.empty());
        held.push_back(pending.front());
        pending.erase(pending.begin());
        uint32_t missing = 0;
        status = AClient.Step(held, token, &missing);
        if (status == win::SEC_E_INCOMPLETE_MESSAGE) {
            // Exactly what the record still lacks (or its header).
            const size_t want = held.size() < 5 ? 5 : FirstRecordLength(held);
            ASSERT_EQ(missing, want - held.size());
        } else {
            ASSERT_TRUE(status == win::SEC_I_CONTINUE_NEEDED || status == win::SEC_E_OK)
                << std::hex << status;
            // Whole records are used up; only a partial one may stay.
            ASSERT_LT(held.size(), 5u);
        }
    }
    ASSERT_EQ(status, win::SEC_E_OK);
    // In TLS 1.3 the client finishes with a last message of its own, which comes together with
    // SEC_E_OK. The server has to read it before its side of the handshake is complete.
    if (!token.empty()) AServer.Feed(token.data(), token.size());
    AServer.Read();
    // The server's post-handshake records (session tickets) stay for the reads.
    TBytes rest = AServer.Take();
    // The order of arrival must be kept, because the record sequence number goes into the
    // protection and a swapped record would not decrypt.
    held.insert(held.end(), pending.begin(), pending.end());
    held.insert(held.end(), rest.begin(), rest.end());
    while (!held.empty()) {
        const size_t len = FirstRecordLength(held);
        ASSERT_GT(len, 0u);
        // One record for each call; those after the handshake must succeed without yielding data,
        // so that the tests start from an empty stream.
        auto r = AClient.Decrypt(TBytes(held.begin(), held.begin() + static_cast<long>(len)));
        ASSERT_EQ(r.Status, win::SEC_E_OK);
        EXPECT_EQ(r.Data, "");
        held.erase(held.begin(), held.begin() + static_cast<long>(len));
    }
}

// Takes certificates and setup from SChannelTest; the int is the protocol version that the
// in-memory server is pinned to.
class SChannelProviderTest : public SChannelTest, public ::testing::WithParamInterface<int> {};

TEST_P(SChannelProviderTest, RecordsSplitAtEveryOctetAndSeveralInOneBuffer) {
    TMemoryServer server(GetParam());
    TProviderClient client;
    HandshakeOctetByOctet(client, server);
    // 16384 bytes is the most plain text a TLS record carries, so each message makes exactly one
    // record and the middle one sits at the limit.
    const std::string messages[] = {"first", std::string(16384, 'x'), "third"};
    for (const auto& m : messages)
        server.Write(m);
    TBytes records = server.Take();
    const size_t first = FirstRecordLength(records);
    // Every cut of the first record is tried. With 2 bytes the header lacks 3; with 10 the body
    // lacks first - 10. These failed calls must not advance the read state, or the decryption of
    // the whole record further down would fail.
    for (size_t k = 0; k < first; ++k) {
        auto r = client.Decrypt(TBytes(records.begin(), records.begin() + static_cast<long>(k)));
        ASSERT_EQ(r.Status, win::SEC_E_INCOMPLETE_MESSAGE) << k;
        ASSERT_EQ(r.Missing, k < 5 ? 5 - k : first - k) << k;
    }
    // All three records in one buffer: one at a time, the rest as extra.
    for (const auto& m : messages) {
        auto r = client.Decrypt(records);
        ASSERT_EQ(r.Status, win::SEC_E_OK);
        EXPECT_EQ(r.Data, m);
        EXPECT_EQ(r.Extra, records.size() - FirstRecordLength(records));
        // Keeps just the bytes reported as extra, as a session does between its reads.
        records.erase(records.begin(), records.end() - r.Extra);
    }
    EXPECT_TRUE(records.empty());
    // And back: the stream sizes hold the record of a full message.
    const std::string big(16384, 'y');
    TBytes sent = client.Encrypt(big);
    server.Feed(sent.data(), sent.size());
    EXPECT_EQ(server.Read(), big);
}

TEST_P(SChannelProviderTest, PostHandshakeMessagesKeepTheStreamGoing) {
    TMemoryServer server(GetParam());
    TProviderClient client;
    HandshakeOctetByOctet(client, server);
    // RTLD_NOLOAD returns the library that is already loaded, so the functions looked up here
    // belong to the same copy as server.Ssl; it would give null rather than load another.
    void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(ssl, nullptr);
    if (GetParam() == TLS1_3_VERSION) {
        // A key update that asks for one back.
        auto keyUpdate = reinterpret_cast<int (*)(SSL*, int)>(dlsym(ssl, "SSL_key_update"));
        // The call merely schedules the update; it goes out with the next write, ahead of the
        // text, so the text is already under the new keys.
        ASSERT_EQ(keyUpdate(server.Ssl, SSL_KEY_UPDATE_REQUESTED), 1);
    } else {
        // A renegotiation request, which the client refuses with a warning.
        auto renegotiate = reinterpret_cast<int (*)(SSL*)>(dlsym(ssl, "SSL_renegotiate"));
        ASSERT_EQ(renegotiate(server.Ssl), 1);
        // Sends the request that SSL_renegotiate has only marked as due.
        SSL_do_handshake(server.Ssl);
    }
    // Gives back the reference taken above; the binding's own keeps the library in memory.
    dlclose(ssl);
    server.Write("after");
    TBytes records = server.Take();
    auto r = client.Decrypt(records);
    // The protocol message is reported alone and without data. The record with the text stays
    // behind as extra and is decrypted after the answer has been fetched.
    EXPECT_EQ(r.Status, win::SEC_I_RENEGOTIATE);
    EXPECT_EQ(r.Data, "");
    records.erase(records.begin(), records.end() - r.Extra);
    // The answer is fetched with a handshake call.
    TBytes none, token;
    EXPECT_EQ(client.Step(none, token), win::SEC_E_OK);
    EXPECT_FALSE(token.empty());
    r = client.Decrypt(records);
    EXPECT_EQ(r.Status, win::SEC_E_OK);
    EXPECT_EQ(r.Data, "after");
    if (GetParam() == TLS1_3_VERSION) {
        // Both sides run on new keys.
        server.Feed(token.data(), token.size());
        TBytes sent = client.Encrypt("new keys");
        server.Feed(sent.data(), sent.size());
        EXPECT_EQ(server.Read(), "new keys");
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, SChannelProviderTest, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION));

// ---- volume against the library's OpenSSL server -------------------------------------------------------

class SChannelServerTest : public SChannelTest {
protected:
    void TearDown() override {
        // The server is stopped before anything is freed, and freed before the TLS handler it
        // points to. The test for null covers a body that failed before it started a server.
        if (FServer) FServer->SetActive(false);
        FServer.reset();
        FServerIO.reset();
    }
    // Echoes everything in blocks of 64 KiB.
    uint16_t StartEchoServer() {
        FServerIO.reset(New<TNetServerIOHandlerSSLOpenSSL>(nullptr));
        FServerIO->SSLOptions()->CertFile = F("server.pem");
        FServerIO->SSLOptions()->KeyFile = F("server.key");
        FServer.reset(New<TNetCustomTCPServer>(nullptr));
        TNetSocketHandle* binding = FServer->Bindings()->Add();
        binding->IP = "127.0.0.1";
        // Port 0 lets the system choose a free port, which can be read from the binding once the
        // server is active.
        binding->Port = 0;
        FServer->SetIOHandler(FServerIO.get());
        FServer->OnConnect = [](TNetContext* AContext) {
            // Switches the new connection to TLS before OnExecute reads from it. The cast relies
            // on the handler set above to create the connection's IO handler.
            static_cast<TNetSSLIOHandlerSocketOpenSSL*>(AContext->Connection()->IOHandler())
                ->SetPassThrough(false);
        };
        FServer->OnExecute = [](TNetContext* AContext) {
            TNetIOHandler* io = AContext->Connection()->IOHandler();
            TNetBytes block;
            // Waits for a full 65536 bytes, so a client gets nothing back until it has sent a
            // whole block, and its total must be a multiple of 64 KiB or the rest stays
            // unanswered.
            io->ReadBytes(block, 65536, false);
            io->Write(block);
        };
        FServer->SetActive(true);
        return FServer->Bindings()->Items(0)->Port;
    }

    TOwned<TNetServerIOHandlerSSLOpenSSL> FServerIO;
    TOwned<TNetCustomTCPServer> FServer;
};

std::string SHA256Hex(const TNetBytes& ABytes) {
    TNetHashSHA256 hash;
    return hash.HashBytesAsHex(ABytes);
}

TEST_F(SChannelServerTest, SixteenMebibytesEachWayOnTwoConnectionsKeepTheirDigests) {
    const uint16_t port = StartEchoServer();
    constexpr int kSize = 16 * 1024 * 1024;
    TNetBytes data(kSize);
    // The pattern repeats only every 2 MiB, far beyond one record, so a lost, doubled or swapped
    // record changes the digest.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    const std::string digest = SHA256Hex(data);
    // Two sessions: each writes from a thread of its own while this thread reads both in turn.
    TOwned<TjovNetSSLIOHandlerSocketSChannel> a = NewClient("localhost", port);
    TOwned<TjovNetSSLIOHandlerSocketSChannel> b = NewClient("localhost", port);
    a->Open();
    b->Open();
    // Writing and reading have to overlap. The server echoes while the client still sends, and if
    // nobody read, the socket buffers would fill in both directions and both ends would block.
    std::thread wa([&] { a->Write(data); });
    std::thread wb([&] { b->Write(data); });
    TNetBytes ra, rb;
    // Sixteen rounds of 1 MiB; the true argument appends to what earlier rounds received.
    for (int done = 0; done < kSize; done += 1024 * 1024) {
        a->ReadBytes(ra, 1024 * 1024, true);
        b->ReadBytes(rb, 1024 * 1024, true);
    }
    // Both threads use data and the sessions by reference and must end before these do; destroying
    // an unjoined thread would end the process.
    wa.join();
    wb.join();
    EXPECT_EQ(SHA256Hex(ra), digest);
    EXPECT_EQ(SHA256Hex(rb), digest);
}

TEST_F(SChannelServerTest, AWriteIsCutIntoRecordsOfTheMaximumMessage) {
    const uint16_t port = StartEchoServer();
    TOwned<TjovNetSSLIOHandlerSocketSChannel> io = NewClient("localhost", port);
    io->Open();
    // 40000 bytes go as 16384 + 16384 + 7232; the echo comes back whole once 64 KiB have gone.
    TNetBytes data(65536);
    // A record of 16384 bytes is no multiple of 251, so neighbouring records begin at different
    // points of the pattern and a misplaced one shows in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i % 251);
    io->Write(data, 40000);
    // The last two arguments are count and offset: the remaining 25536 bytes from position 40000
    // complete the 64 KiB that the echo waits for.
    io->Write(data, 65536 - 40000, 40000);
    TNetBytes back;
    io->ReadBytes(back, 65536, false);
    EXPECT_EQ(back, data);
}

TEST_F(SChannelServerTest, AReadOfASilentServerEndsWithTheReadTimeout) {
    const uint16_t port = StartEchoServer();
    TOwned<TjovNetSSLIOHandlerSocketSChannel> io = NewClient("localhost", port);
    io->Open();
    // Shortened after Open, so that the handshake keeps the longer limit.
    io->ReadTimeout = 300;
    // A timeout gives an empty text and no exception, so the flag is what tells it from an empty
    // line.
    EXPECT_EQ(io->ReadLn(), "");
    EXPECT_TRUE(io->ReadLnTimedout());
    // The connection goes on.
    io->Write(TNetBytes(65536, 7));
    TNetBytes back;
    io->ReadBytes(back, 65536, false);
    EXPECT_EQ(back, TNetBytes(65536, 7));
}

// ---- the end of the stream ----------------------------------------------------------------------------

// Passes one connection through to a server and cuts the server's first application-data record after
// its first bytes (TLS 1.2, where the handshake's records are not application data).
class TCuttingRelay {
public:
    // The listener is ready when the constructor returns, so a client may connect before the
    // thread reaches accept. The thread starts last because it uses FTarget and FListen.
    explicit TCuttingRelay(uint16_t ATarget) : FTarget(ATarget) {
        FListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FListen, 1);
        // The address was bound with port 0, so the chosen port has to be asked for here.
        socklen_t n = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &n);
        Port = ntohs(a.sin_port);
        FThread = std::thread([this] { Run(); });
    }
    // The shutdown wakes an accept that is still waiting, without which the join would hang if no
    // client came. The descriptor is closed after the join, so the thread cannot meet a reused
    // number.
    ~TCuttingRelay() {
        ::shutdown(FListen, SHUT_RDWR);
        FThread.join();
        ::close(FListen);
    }
    uint16_t Port = 0;

private:
    void Run() {
        const int client = ::accept(FListen, nullptr, nullptr);
        // Reached without a client when the destructor shuts the listener down first.
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(FTarget);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Pump(client, server);
        ::close(server);
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
    }
    // Client bytes pass unchanged, while server bytes are gathered into records so that the cut
    // falls inside one. Returning ends the connection, as Run then closes both sockets.
    void Pump(int AClient, int AServer) {
        std::vector<uint8_t> held;
        for (;;) {
            pollfd fds[2] = {{AClient, POLLIN, 0}, {AServer, POLLIN, 0}};
            // The limit also bounds how long the destructor can wait for the thread.
            if (::poll(fds, 2, 10000) <= 0) return;
            uint8_t buffer[65536];
            if (fds[0].revents != 0) {
                const ssize_t n = ::recv(AClient, buffer, sizeof buffer, 0);
                // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
                // SIGPIPE that would end the process.
                if (n <= 0 || ::send(AServer, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
            }
            if (fds[1].revents != 0) {
                const ssize_t n = ::recv(AServer, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                held.insert(held.end(), buffer, buffer + n);
                // Whole records pass until the first application data, of which 7 bytes go.
                while (held.size() >= 5) {
                    const size_t len = 5 + (static_cast<size_t>(held[3]) << 8 | held[4]);
                    // 23 is the TLS content type of application data. Seven bytes are the 5-byte
                    // header and 2 of the body, so the client learns the record's length and then
                    // meets the end of the stream inside it.
                    if (held[0] == 23) {
                        ::send(AClient, held.data(), 7, MSG_NOSIGNAL);
                        return;
                    }
                    if (held.size() < len) break;
                    ::send(AClient, held.data(), len, MSG_NOSIGNAL);
                    held.erase(held.begin(), held.begin() + static_cast<long>(len));
                }
            }
        }
    }
    uint16_t FTarget;
    int FListen = -1;
    std::thread FThread;
};

TEST_F(SChannelTest, CloseNotifyIsACleanEndAndACutRecordIsAnError) {
    {
        // s_server -www ends its answer with a closure alert.
        TSServer server(GFiles->TLS, {"-tls1_3", "-www"});
        TOwned<TjovNetSSLIOHandlerSocketSChannel> io = NewClient("localhost", server.Port);
        io->Open();
        const std::string page = Get(io.get());
        EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u);
        EXPECT_TRUE(io->ClosedGracefully());
    }
    // TLS 1.3 sends its encrypted handshake records under type 23 as well, so the relay would cut
    // the handshake instead of the page.
    TSServer server(GFiles->TLS, {"-tls1_2", "-www"});
    TCuttingRelay relay(server.Port);
    TOwned<TjovNetSSLIOHandlerSocketSChannel> io = NewClient("localhost", relay.Port);
    io->Open();
    // Sent by hand rather than through Get, because the error has to come from the first read of
    // the answer.
    io->Write(std::string("GET / HTTP/1.0\r\n\r\n"));
    try {
        io->ReadLn();
        FAIL() << "no error";
    } catch (const SChannelError& e) {
        EXPECT_EQ(e.Message(), "connection closed in the middle of a TLS record");
    }
}

// ---- proxies ---------------------------------------------------------------------------------------------

TEST_F(SChannelTest, ThroughSocks5AndHttpConnectTheDestinationsNameIsSentAndChecked) {
    // Declared before the proxies started with it, so it is destroyed after them.
    testing::TTempFolder dir;
    testing::TProxyPeer socks = testing::StartMicrosocks(dir);
    testing::TProxyPeer http = testing::StartTinyproxy(dir);
    // The name "localhost" (sent for SNI) selects a certificate for that name alone; without it the server
    // shows one for sni.test. The proxies are reached as 127.0.0.1, which neither certificate names.
    TSServer server(
        GFiles->TLS,
        {"-servername", "localhost", "-cert2", F("localonly.pem"), "-key2", F("localonly.key"), "-www"},
        "sni");
    for (int viaHttp = 0; viaHttp < 2; ++viaHttp) {
        SCOPED_TRACE(viaHttp ? "CONNECT" : "SOCKS 5");
        // Both proxies are tried with both destinations: the name has to succeed and the address
        // has to be refused.
        for (const std::string host : {"localhost", "127.0.0.1"}) {
            SCOPED_TRACE(host);
            TOwned<TjovNetSSLIOHandlerSocketSChannel> io = NewClient(host, server.Port);
            if (viaHttp) {
                auto* proxy = New<TNetConnectThroughHttpProxy>(io.get());
                proxy->SetEnabled(true);
                proxy->Host = "127.0.0.1";
                proxy->Port = http.Port;
                io->SetTransparentProxy(proxy);
            } else {
                // A new handler already has a SOCKS proxy object of its own, so this branch fills
                // that one in, where the HTTP branch has to set another.
                auto* proxy = dynamic_cast<TNetSocksInfo*>(io->TransparentProxy());
                ASSERT_NE(proxy, nullptr);
                proxy->Host = "127.0.0.1";
                proxy->Port = socks.Port;
                proxy->Version = svSocks5;
            }
            if (host == "localhost") {
                io->Open();
                EXPECT_EQ(Get(io.get()).rfind("HTTP/1.0 200 ok", 0), 0u);
            } else {
                // An address is sent no SNI (RFC 6066 3) and is checked against the certificate.
                try {
                    io->Open();
                    FAIL() << "no error";
                } catch (const SChannelError& e) {
                    // The handshake got as far as the certificate check, so the tunnel itself
                    // worked; the mismatch comes from the destination address.
                    EXPECT_EQ(e.CertStatus, win::CERT_E_CN_NO_MATCH);
                }
            }
        }
    }
}

} // namespace
} // namespace jov
