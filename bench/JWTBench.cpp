// Token signing and verification through the JWT classes against the bare OpenSSL calls on the same key
// and the same signing input, both reached through the run-time loaded entry table. Rows are named
// JWT/<alg>/<Sign|Verify>/<side>; items_per_second counts operations, so the ratio of two rows of one
// pair is the JWT layer's overhead.
//   ours         the class method as a caller uses it: key as PEM text (HS: the secret), signature as
//                the base64url segment on verify, JOSE r||s for ES.
//   openssl      EVP_DigestSign/EVP_DigestVerify (HS: HMAC_Init_ex/Update/Final) with a key parsed once.
//   openssl+pem  the same, parsing the PEM key on each call as the classes must; separates the cost of
//                key parsing from the layer's own work.
// Keys: RSA 2048 and P-256, made by the `openssl` command in a temporary folder at the first benchmark,
// read into memory, and the folder removed at once. Before timing, each pair is checked to agree.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "jovHTTP_JWT_ES.h"
#include "jovHTTP_JWT_HMAC.h"
#include "jovHTTP_JWT_Helpers.h"
#include "jovHTTP_JWT_RSA.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetSSLOpenSSLHeaders.h"
#include "jovNetStartUp.h"

using namespace jov;

namespace {

// Times HS256, RS256 and ES256 signing and verification, with one fixture feeding the rows. The
// first row to run builds TFixture, which makes the keys, signs one token per algorithm through
// both sides and cross-checks the results. Each benchmark calls Start, which skips the row with
// the fixture's error unless that setup succeeded, then loops over the prepared inputs and ends
// with Done. The Raw helpers hold the direct OpenSSL calls and serve both the cross-check and the
// timed rows, so what was checked is what gets measured.
const char* kSecret = "a shared secret of at least thirty-two bytes!";
const char* kPayload = R"({"iat":1700000000,"name":"bench","sub":"1234567890"})";

// A file that cannot be opened gives an empty string rather than an error; the fixture's emptiness
// checks rely on this.
std::string ReadFile(const std::string& AName) {
    std::ifstream f(AName, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// This and the next three deleters let unique_ptr release OpenSSL objects on every return path.
// unique_ptr skips the deleter for a null pointer, so a failed allocation needs no special case.
struct PKeyFree {
    void operator()(EVP_PKEY* p) const { jov::EVP_PKEY_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { jov::EVP_MD_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct BioFree {
    void operator()(BIO* p) const { jov::BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct HmacCtxFree {
    void operator()(HMAC_CTX* p) const { jov::HMAC_CTX_free(p); }
};
using HmacCtxPtr = std::unique_ptr<HMAC_CTX, HmacCtxFree>;

// The memory BIO reads straight from APem's storage without copying it, so APem must outlive the
// BIO; the parsed key does not refer to it afterwards. Returns null when the BIO cannot be made or
// the PEM does not parse. APrivate must match the text, since the two readers expect different PEM
// blocks.
PKeyPtr ReadKey(const std::string& APem, bool APrivate) {
    BioPtr bio(jov::BIO_new_mem_buf(APem.data(), static_cast<int>(APem.size())));
    if (!bio) return nullptr;
    return PKeyPtr(APrivate ? jov::PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                            : jov::PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// Signs in two passes: the first call, with a null buffer, gives only the largest possible size,
// the second writes the signature. Any failure returns an empty vector, which the fixture treats
// as a failed signing.
TNetBytes RawSign(EVP_PKEY* AKey, const TNetBytes& AInput) {
    MdCtxPtr ctx(jov::EVP_MD_CTX_new());
    size_t len = 0;
    if (!ctx || jov::EVP_DigestSignInit(ctx.get(), nullptr, jov::EVP_sha256(), nullptr, AKey) != 1 ||
        jov::EVP_DigestSign(ctx.get(), nullptr, &len, AInput.data(), AInput.size()) != 1)
        return {};
    TNetBytes sig(len);
    if (jov::EVP_DigestSign(ctx.get(), sig.data(), &len, AInput.data(), AInput.size()) != 1) return {};
    // The second call sets len to the bytes really written. For P-256 the DER maximum is 72 bytes,
    // but a signature is often 70 or 71, and without the cut the leftover zero bytes would be part
    // of the signature.
    sig.resize(len);
    return sig;
}

// The result is compared with 1 because OpenSSL returns 0 for a mismatch and may return a negative
// value for other errors, which would count as true. For ES the signature must be DER, so pass
// TSigned::Raw here, not Ours.
bool RawVerify(EVP_PKEY* AKey, const TNetBytes& AInput, const TNetBytes& ASig) {
    MdCtxPtr ctx(jov::EVP_MD_CTX_new());
    return ctx && jov::EVP_DigestVerifyInit(ctx.get(), nullptr, jov::EVP_sha256(), nullptr, AKey) == 1 &&
           jov::EVP_DigestVerify(ctx.get(), ASig.data(), ASig.size(), AInput.data(), AInput.size()) == 1;
}

// A new context is made and keyed on each call, so the timed rows include that setup. HMAC_Final
// reports the real length in len, 32 for SHA-256, and only that part of md is returned; a failure
// gives an empty vector.
TNetBytes RawHMAC(const std::string& AKey, const TNetBytes& AInput) {
    HmacCtxPtr ctx(jov::HMAC_CTX_new());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx ||
        jov::HMAC_Init_ex(ctx.get(), AKey.data(), static_cast<int>(AKey.size()), jov::EVP_sha256(), nullptr) !=
            1 ||
        jov::HMAC_Update(ctx.get(), AInput.data(), AInput.size()) != 1 ||
        jov::HMAC_Final(ctx.get(), md, &len) != 1)
        return {};
    return TNetBytes(md, md + len);
}

// Recomputes the MAC and compares. The empty check keeps a failed RawHMAC from matching an empty
// signature, and the sizes must be equal first because CRYPTO_memcmp reads mac.size() bytes from
// both buffers.
bool RawHMACVerify(const std::string& AKey, const TNetBytes& AInput, const TNetBytes& ASig) {
    const TNetBytes mac = RawHMAC(AKey, AInput);
    return !mac.empty() && mac.size() == ASig.size() &&
           jov::CRYPTO_memcmp(mac.data(), ASig.data(), mac.size()) == 0;
}

// One signed token per algorithm, in both forms, made once.
struct TSigned {
    std::string Header, Payload; // segments
    TNetBytes Input;             // Header "." Payload
    TNetBytes Ours;              // signature from the class
    std::string OursSegment;     // its base64url segment
    TNetBytes Raw;               // signature from the bare call (DER for ES)
};

// Everything the rows share, built in the constructor. Ready becomes true only after the last
// check passes; each earlier exit leaves it false with the reason in Error.
struct TFixture {
    bool Ready = false;
    std::string Error;
    // The PEM texts serve the class calls and the rows that parse on each call; the parsed keys
    // below serve the rows that reuse one key.
    std::string RSAPem, RSAPubPem, ECPem, ECPubPem;
    PKeyPtr RSAKey, RSAPub, ECKey, ECPub;
    TSigned HS, RS, ES;

    TFixture() {
        // Must come before any OpenSSL call in this fixture, since those go through entries that
        // LoadOpenSSL fills in.
        NetLibraryStartUp();
        if (!LoadOpenSSL()) {
            Error = "OpenSSL cannot be loaded";
            return;
        }
        char tmpl[] = "/tmp/jwtbenchXXXXXX";
        // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array
        // and not a string literal.
        if (!mkdtemp(tmpl)) {
            Error = "no temporary folder";
            return;
        }
        const std::string dir = tmpl, q = " 2>/dev/null";
        // The steps are joined with && so the first failure stops the chain and shows in rc. Each
        // public key is derived from the private key written just before it, so the pairs match.
        const std::string cmd =
            "cd " + dir + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem" + q +
            " && openssl pkey -in rsa.pem -pubout -out rsa_pub.pem" + q +
            " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem" + q +
            " && openssl pkey -in ec.pem -pubout -out ec_pub.pem" + q;
        // rc is kept and tested only after the files are read and the folder removed, so a failed
        // command does not leave private keys on disk.
        const int rc = std::system(cmd.c_str());
        RSAPem = ReadFile(dir + "/rsa.pem");
        RSAPubPem = ReadFile(dir + "/rsa_pub.pem");
        ECPem = ReadFile(dir + "/ec.pem");
        ECPubPem = ReadFile(dir + "/ec_pub.pem");
        std::system(("rm -rf " + dir).c_str());
        // Tests the first and last files of the chain; an empty file in between is still caught
        // below, when ReadKey returns null.
        if (rc != 0 || RSAPem.empty() || ECPubPem.empty()) {
            Error = "openssl genpkey failed";
            return;
        }
        RSAKey = ReadKey(RSAPem, true);
        RSAPub = ReadKey(RSAPubPem, false);
        ECKey = ReadKey(ECPem, true);
        ECPub = ReadKey(ECPubPem, false);
        if (!RSAKey || !RSAPub || !ECKey || !ECPub) {
            Error = "keys cannot be read";
            return;
        }

        const std::string p = EncodeJWTSegment(kPayload);
        // Fills the segments and the signing input for one algorithm. For HS256 the header JSON is
        // {"alg":"HS256","typ":"JWT"}; the payload segment is the same for all three.
        auto prepare = [&](TSigned& s, const char* alg) {
            s.Header = EncodeJWTSegment(std::string("{\"alg\":\"") + alg + "\",\"typ\":\"JWT\"}");
            s.Payload = p;
            s.Input = BuildSigningInput(s.Header, s.Payload);
        };
        prepare(HS, "HS256");
        prepare(RS, "RS256");
        prepare(ES, "ES256");

        TjovHTTP_JWT_HMAC hmac;
        TjovHTTP_JWT_RSA rsa;
        TjovHTTP_JWT_ES es;
        HS.Ours = hmac.SignHMAC256(HS.Input, Bytes(kSecret));
        RS.Ours = rsa.SignRSA256(RS.Input, Bytes(RSAPem));
        ES.Ours = es.SignES256(ES.Input, Bytes(ECPem));
        for (TSigned* s : {&HS, &RS, &ES})
            s->OursSegment = Base64ToBase64URL(BytesToBase64Text(s->Ours));
        // The size checks that follow expect 32 bytes for HS (a SHA-256 digest), 256 for RS (2048
        // bits / 8) and 64 for ES (r and s of 32 bytes each). The raw ES signature is DER with no
        // fixed length, so it is only tested for being non-empty.
        HS.Raw = RawHMAC(kSecret, HS.Input);
        RS.Raw = RawSign(RSAKey.get(), RS.Input);
        ES.Raw = RawSign(ECKey.get(), ES.Input);

        // Both sides must agree before their timings mean anything: HS and RS are deterministic, ES
        // signatures are checked by the other side's own verification.
        if (HS.Ours.size() != 32 || HS.Ours != HS.Raw) Error = "HS256 signatures differ";
        else if (RS.Ours.size() != 256 || RS.Ours != RS.Raw) Error = "RS256 signatures differ";
        else if (ES.Ours.size() != 64 || ES.Raw.empty()) Error = "ES256 signing failed";
        else if (!hmac.ValidateHMAC256(HS.Header, HS.Payload, HS.OursSegment, kSecret) ||
                 !RawHMACVerify(kSecret, HS.Input, HS.Ours))
            Error = "HS256 verification failed";
        else if (!rsa.ValidateRSA256(RS.Header, RS.Payload, RS.OursSegment, RSAPubPem) ||
                 !RawVerify(RSAPub.get(), RS.Input, RS.Raw))
            Error = "RS256 verification failed";
        else if (!es.ValidateES256(ES.Header, ES.Payload, ES.OursSegment, ECPubPem) ||
                 !RawVerify(ECPub.get(), ES.Input, ES.Raw))
            Error = "ES256 verification failed";
        else
            Ready = true;
    }

    static TNetBytes Bytes(const std::string& s) { return TNetBytes(s.begin(), s.end()); }
};

// Built on the first call and kept until exit. A failed setup is not retried, so all rows then
// skip with the same error.
TFixture& Fixture() {
    static TFixture f;
    return f;
}

// Call before the timing loop: the fixture may be built here, and key generation must stay outside
// the measured time. On false the caller has to return without looping.
bool Start(benchmark::State& state) {
    TFixture& f = Fixture();
    if (!f.Ready) state.SkipWithError(f.Error.c_str());
    return f.Ready;
}

// Call after the loop, once the iteration count is final; one iteration is one operation.
void Done(benchmark::State& state) { state.SetItemsProcessed(state.iterations()); }

// ---- HS256 -------------------------------------------------------------------------------------------

void HS256_Sign_Ours(benchmark::State& state) {
    if (!Start(state)) return;
    TFixture& f = Fixture();
    TjovHTTP_JWT_HMAC hmac;
    const TNetBytes key = TFixture::Bytes(kSecret);
    for (auto _ : state)
        benchmark::DoNotOptimize(hmac.SignHMAC256(f.HS.Input, key));
    Done(state);
}
// RawHMAC takes a std::string, so converting kSecret is repeated in each iteration and is part of
// this row's time.
void HS256_Sign_OpenSSL(benchmark::State& state) {
    if (!Start(state)) return;
    TFixture& f = Fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(RawHMAC(kSecret, f.HS.Input));
    Done(state);
}
// The class receives header and payload as separate segments and the signature as text, while the
// bare row below starts from the joined input and binary signature.
void HS256_Verify_Ours(benchmark::State& state) {
    if (!Start(state)) return;
    TFixture& f = Fixture();
    TjovHTTP_JWT_HMAC hmac;
    for (auto _ : state)
        benchmark::DoNotOptimize(hmac.ValidateHMAC256(f.HS.Header, f.HS.Payload, f.HS.OursSegment, kSecret));
    Done(state);
}
void HS256_Verify_OpenSSL(benchmark::State& state) {
    if (!Start(state)) return;
    TFixture& f = Fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(RawHMACVerify(kSecret, f.HS.Input, f.HS.Raw));
    Done(state);
}

// ---- RS256 and ES256 ---------------------------------------------------------------------------------

void RS256_Sign_Ours(benchmark::State& state) {
    if (!Start(state)) return;
    TFixture& f = Fixture();
    TjovHTTP_JWT_RSA rsa;
    const TNetBytes key = TFixture::Bytes(f.RSAPem);
    for (auto _ : state)
        benchmark::DoNotOptimize(rsa.SignRSA256(f.RS.Input, key));
    Done(state);
}
void RS256_Verify_Ours(benchmark::State& state) {
    if (!Start(state)) return;
    TFixture& f = Fixture();
    TjovHTTP_JWT_RSA rsa;
    for (auto _ : state)
        benchmark::DoNotOptimize(rsa.ValidateRSA256(f.RS.Header, f.RS.Payload, f.RS.OursSegment, f.RSAPubPem));
    Done(state);
}
void ES256_Sign_Ours(benchmark::State& state) {
    if (!Start(state)) return;
    TFixture& f = Fixture();
    TjovHTTP_JWT_ES es;
    const TNetBytes key = TFixture::Bytes(f.ECPem);
    for (auto _ : state)
        benchmark::DoNotOptimize(es.SignES256(f.ES.Input, key));
    Done(state);
}
void ES256_Verify_Ours(benchmark::State& state) {
    if (!Start(state)) return;
    TFixture& f = Fixture();
    TjovHTTP_JWT_ES es;
    for (auto _ : state)
        benchmark::DoNotOptimize(es.ValidateES256(f.ES.Header, f.ES.Payload, f.ES.OursSegment, f.ECPubPem));
    Done(state);
}

// The bare calls for RS256 (ARsa) or ES256; AParse re-reads the PEM key on each call.
void Raw_Sign(benchmark::State& state, bool ARsa, bool AParse) {
    if (!Start(state)) return;
    TFixture& f = Fixture();
    const TSigned& s = ARsa ? f.RS : f.ES;
    const std::string& pem = ARsa ? f.RSAPem : f.ECPem;
    // Borrowed from the fixture, which keeps ownership; unused when AParse is set.
    EVP_PKEY* key = ARsa ? f.RSAKey.get() : f.ECKey.get();
    for (auto _ : state) {
        if (AParse) {
            // k is freed at the end of each iteration, so the row times parsing, signing and
            // release of the key.
            PKeyPtr k = ReadKey(pem, true);
            benchmark::DoNotOptimize(RawSign(k.get(), s.Input));
        } else {
            benchmark::DoNotOptimize(RawSign(key, s.Input));
        }
    }
    Done(state);
}
// Same scheme as Raw_Sign with the public keys. It verifies s.Raw, the bare call's own signature,
// because the class's ES form is not DER.
void Raw_Verify(benchmark::State& state, bool ARsa, bool AParse) {
    if (!Start(state)) return;
    TFixture& f = Fixture();
    const TSigned& s = ARsa ? f.RS : f.ES;
    const std::string& pem = ARsa ? f.RSAPubPem : f.ECPubPem;
    EVP_PKEY* key = ARsa ? f.RSAPub.get() : f.ECPub.get();
    for (auto _ : state) {
        if (AParse) {
            PKeyPtr k = ReadKey(pem, false);
            benchmark::DoNotOptimize(RawVerify(k.get(), s.Input, s.Raw));
        } else {
            benchmark::DoNotOptimize(RawVerify(key, s.Input, s.Raw));
        }
    }
    Done(state);
}

} // namespace

BENCHMARK(HS256_Sign_Ours)->Name("JWT/HS256/Sign/ours");
BENCHMARK(HS256_Sign_OpenSSL)->Name("JWT/HS256/Sign/openssl");
BENCHMARK(HS256_Verify_Ours)->Name("JWT/HS256/Verify/ours");
BENCHMARK(HS256_Verify_OpenSSL)->Name("JWT/HS256/Verify/openssl");

BENCHMARK(RS256_Sign_Ours)->Name("JWT/RS256/Sign/ours");
// The two flags are ARsa and AParse: true, false is RSA with the key parsed once, and true, true
// parses it in each iteration.
BENCHMARK_CAPTURE(Raw_Sign, rs, true, false)->Name("JWT/RS256/Sign/openssl");
BENCHMARK_CAPTURE(Raw_Sign, rs_pem, true, true)->Name("JWT/RS256/Sign/openssl+pem");
BENCHMARK(RS256_Verify_Ours)->Name("JWT/RS256/Verify/ours");
BENCHMARK_CAPTURE(Raw_Verify, rs, true, false)->Name("JWT/RS256/Verify/openssl");
BENCHMARK_CAPTURE(Raw_Verify, rs_pem, true, true)->Name("JWT/RS256/Verify/openssl+pem");

BENCHMARK(ES256_Sign_Ours)->Name("JWT/ES256/Sign/ours");
BENCHMARK_CAPTURE(Raw_Sign, es, false, false)->Name("JWT/ES256/Sign/openssl");
BENCHMARK_CAPTURE(Raw_Sign, es_pem, false, true)->Name("JWT/ES256/Sign/openssl+pem");
BENCHMARK(ES256_Verify_Ours)->Name("JWT/ES256/Verify/ours");
BENCHMARK_CAPTURE(Raw_Verify, es, false, false)->Name("JWT/ES256/Verify/openssl");
BENCHMARK_CAPTURE(Raw_Verify, es_pem, false, true)->Name("JWT/ES256/Verify/openssl+pem");
