/*
 * Implements a set of the Windows certificate store calls on top of OpenSSL, whose functions are
 * reached through the table that Calls() returns. Opening a store reads PEM and PKCS #12 files
 * into a shared TStoreData; the find calls walk it by index and hand out contexts or chains that
 * keep it alive. To check a server, CertGetCertificateChain verifies the certificate and records
 * an error code, then CertVerifyCertificateChainPolicy adds the host name check and reports the
 * outcome. Handles are raw pointers to heap objects, so each goes back once: to its free or close
 * call, or to the next find.
 */
#include "Crypt32.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TlsLibrary.h"
#include "Unicode.h"

namespace jov::win {

// Empty because only the address of the one instance matters: it serves as the non-null library
// handle.
struct TCryptLibrary {};

namespace {

using tls::Calls;
using tls::TCalls;

// A store's content: certificates (a key where the file has one) and revocation lists.
struct TStoreData {
    // Certs and Keys run in parallel: Keys[i] is the key of Certs[i] or nullptr, so both are
    // filled through Add only. Each entry holds one reference that the destructor gives up; a copy
    // of this struct would release the same references twice.
    std::vector<X509*> Certs;
    std::vector<EVP_PKEY*> Keys;
    std::vector<X509_CRL*> Crls;
    ~TStoreData() {
        const TCalls* c = Calls();
        for (X509* x : Certs)
            c->X509_free(x);
        for (EVP_PKEY* k : Keys)
            if (k != nullptr) c->EVP_PKEY_free(k);
        for (X509_CRL* l : Crls)
            c->X509_CRL_free(l);
    }
    // Takes over the caller's references. A caller that keeps using its own raises the count
    // first, as OpenFolderStore does for the system roots.
    void Add(X509* ACert, EVP_PKEY* AKey) {
        Certs.push_back(ACert);
        Keys.push_back(AKey);
    }
};

// A store handle; contexts found in it keep the content alive after the handle is closed.
struct TStore {
    std::shared_ptr<TStoreData> Data;
};

// The public record is the base class, and the calls get back here with an unchecked static_cast,
// so only contexts built by MakeContext may be passed to them.
struct TCert : CERT_CONTEXT {
    std::vector<uint8_t> Der;
    X509* X = nullptr;
    EVP_PKEY* Key = nullptr;
    TStore Store;
    // Position in the store's lists; the next find continues after it.
    size_t Index = 0;
};

struct TChainElement : CERT_CHAIN_ELEMENT {};
struct TChain {
    // Has to stay the first member, since AsChain turns its address back into the TChain.
    CERT_CHAIN_CONTEXT Context{};
    CERT_SIMPLE_CHAIN Simple{};
    // The records point at one another inside this object: Context to SimplePtr, Simple to
    // ElementPtrs, those to Elements. Copying the object, or growing Elements after MakeChain,
    // would leave pointers aimed at the wrong memory.
    std::vector<CERT_CHAIN_ELEMENT> Elements;
    std::vector<CERT_CHAIN_ELEMENT*> ElementPtrs;
    CERT_SIMPLE_CHAIN* SimplePtr = nullptr;
    // Freed together with the chain; entry 0 is the certificate whose name the policy check looks
    // at.
    std::vector<TCert*> Owned;
    // VerifyChain's result when CertGetCertificateChain made the chain. Chains from
    // CertFindChainInStore are not verified and keep 0.
    uint32_t Error = 0;
    TStore Store; // the store a find ran over
    size_t Index = 0;
};

// The context gets its own references to certificate and key, so it may outlive the store handle.
// AIndex must be below Certs.size().
TCert* MakeContext(const std::shared_ptr<TStoreData>& AData, size_t AIndex) {
    const TCalls* c = Calls();
    auto* cert = new TCert{};
    cert->X = AData->Certs[AIndex];
    c->X509_up_ref(cert->X);
    cert->Key = AData->Keys[AIndex];
    if (cert->Key != nullptr) c->EVP_PKEY_up_ref(cert->Key);
    // Given a null pointer, i2d_X509 allocates the buffer itself, so the bytes are copied to Der
    // and the buffer goes back to OpenSSL's own free. If encoding fails, Der stays empty and the
    // record shows length 0.
    unsigned char* der = nullptr;
    const int n = c->i2d_X509(cert->X, &der);
    if (n > 0) {
        cert->Der.assign(der, der + n);
        Calls()->CRYPTO_free(der, __FILE__, __LINE__);
    }
    cert->Store.Data = AData;
    cert->Index = AIndex;
    cert->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    // Points into Der, which therefore must not change while the context lives.
    cert->pbCertEncoded = cert->Der.data();
    cert->cbCertEncoded = static_cast<uint32_t>(cert->Der.size());
    // Points at a member of the context, so it is valid until the context is freed and must not go
    // to CertCloseStore, which deletes what it is given.
    cert->hCertStore = &cert->Store;
    return cert;
}

// A variable that is set but empty counts as unset. RAVELNET_CONFIG_DIR is used as it stands,
// while XDG_CONFIG_HOME=/x gives /x/ravelnet.
std::string ConfigFolder() {
    if (const char* dir = std::getenv("RAVELNET_CONFIG_DIR"); dir != nullptr && *dir != 0) return dir;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != 0)
        return std::string(xdg) + "/ravelnet";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/ravelnet";
}

// A file that cannot be opened reads as an empty text, not as an error.
std::string ReadAll(const std::filesystem::path& AName) {
    std::ifstream in(AName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The BIO reads AText in place without copying it, so the text has to outlive the BIO. The caller
// frees the BIO.
BIO* MemBio(const std::string& AText) {
    return Calls()->BIO_new_mem_buf(AText.data(), static_cast<int>(AText.size()));
}

// Returns nullptr when the text holds no readable key, which is a normal case for certificate
// files. The error OpenSSL queues for it is cleared, or a later call's error check could pick it
// up. The caller owns the key.
EVP_PKEY* ReadKey(const std::string& AText) {
    const TCalls* c = Calls();
    BIO* bio = MemBio(AText);
    EVP_PKEY* key = c->PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    c->BIO_free(bio);
    c->ERR_clear_error();
    return key;
}

// The certificates of a PEM text; the key goes to the first one it belongs to.
void AddPEM(TStoreData& AData, const std::string& AText, const std::string& AKeyText) {
    const TCalls* c = Calls();
    // A key inside the certificate text wins; AKeyText is only the fallback.
    EVP_PKEY* key = ReadKey(AText);
    if (key == nullptr && !AKeyText.empty()) key = ReadKey(AKeyText);
    BIO* bio = MemBio(AText);
    // Ends at the first read that yields no certificate. A text with a leaf, its issuer and the
    // leaf's key gives Certs = {leaf, issuer} and Keys = {key, nullptr}.
    while (X509* x = c->PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        EVP_PKEY* own = nullptr;
        if (key != nullptr && c->X509_check_private_key(x, key) == 1) {
            own = key;
            // The store entry owns the key now; clearing the variable keeps later certificates and
            // the free at the end away from it.
            key = nullptr;
        }
        AData.Add(x, own);
    }
    c->BIO_free(bio);
    // The first BIO has been read through, so the revocation lists need a fresh one over the same
    // text.
    bio = MemBio(AText);
    while (X509_CRL* crl = c->PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr))
        AData.Crls.push_back(crl);
    c->BIO_free(bio);
    if (key != nullptr) c->EVP_PKEY_free(key);
    c->ERR_clear_error();
}

// A PKCS #12 blob; its own certificate comes first. False when the password does not open it.
bool AddPKCS12(TStoreData& AData, const uint8_t* ABytes, size_t ACount, const char* APassword) {
    const TCalls* c = Calls();
    BIO* bio = c->BIO_new_mem_buf(ABytes, static_cast<int>(ACount));
    PKCS12* p12 = c->d2i_PKCS12_bio(bio, nullptr);
    c->BIO_free(bio);
    if (p12 == nullptr) {
        c->ERR_clear_error();
        return false;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // On success the key, the certificate and the list belong to this function, which passes them
    // on to AData.
    const int ok = c->PKCS12_parse(p12, APassword, &key, &cert, &ca);
    c->PKCS12_free(p12);
    c->ERR_clear_error();
    if (ok != 1) return false;
    if (cert != nullptr)
        AData.Add(cert, key);
    else if (key != nullptr)
        c->EVP_PKEY_free(key);
    if (ca != nullptr) {
        for (int i = 0; i < c->OPENSSL_sk_num(reinterpret_cast<OPENSSL_STACK*>(ca)); ++i)
            AData.Add(static_cast<X509*>(c->OPENSSL_sk_value(reinterpret_cast<OPENSSL_STACK*>(ca), i)),
                      nullptr);
        // Frees the list alone: its certificates now belong to AData.
        c->OPENSSL_sk_free(reinterpret_cast<OPENSSL_STACK*>(ca));
    }
    return true;
}

void LoadFolder(TStoreData& AData, const std::filesystem::path& AFolder) {
    // With an error code instead of exceptions, a missing folder simply yields no files.
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(AFolder, ec))
        if (entry.is_regular_file(ec)) files.push_back(entry.path());
    // Directory order is unspecified; sorting by path gives certificates the same order, and so
    // the same find results, on every load.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const std::string ext = file.extension().string();
        // The comparison is case-sensitive, so a file ending in ".PEM" is passed over.
        if (ext == ".pem" || ext == ".crt" || ext == ".cer" || ext == ".crl") {
            auto keyFile = file;
            // For client.crt this looks for client.key in the same folder.
            keyFile.replace_extension(".key");
            AddPEM(AData, ReadAll(file), std::filesystem::exists(keyFile, ec) ? ReadAll(keyFile) : "");
        } else if (ext == ".pfx" || ext == ".p12") {
            const std::string bytes = ReadAll(file);
            const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
            // AddPKCS12 adds nothing before it returns false, so the second attempt cannot leave
            // duplicates.
            if (!AddPKCS12(AData, p, bytes.size(), "")) AddPKCS12(AData, p, bytes.size(), nullptr);
        }
    }
}

std::filesystem::path StoreFolder(const std::string& ALocation, const std::string& AName) {
    return std::filesystem::path(ConfigFolder()) / "certstores" / ALocation / AName;
}

// The system bundle, read once: it does not change while the process runs.
const std::shared_ptr<TStoreData>& SystemRoots() {
    // One thread loads while others wait in call_once. The content is not changed afterwards, so
    // it is read without a lock. Callers must have made sure that Calls() is not null.
    static std::once_flag once;
    static std::shared_ptr<TStoreData> roots = std::make_shared<TStoreData>();
    std::call_once(once, [] {
        const char* bundle = Calls()->X509_get_default_cert_file();
        // The second path is read only when OpenSSL's default file is missing or gave no
        // certificate.
        for (const char* name : {bundle, "/etc/ssl/certs/ca-certificates.crt"}) {
            std::error_code ec;
            if (name != nullptr && std::filesystem::exists(name, ec)) {
                AddPEM(*roots, ReadAll(name), "");
                if (!roots->Certs.empty()) break;
            }
        }
    });
    return roots;
}

bool EqualsIgnoreCase(const std::string& A, const char* B) {
    if (A.size() != std::strlen(B)) return false;
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 127 can have.
    for (size_t i = 0; i < A.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(A[i])) != std::tolower(static_cast<unsigned char>(B[i])))
            return false;
    return true;
}

// Folds OpenSSL's many verify results into the few Windows codes callers know. What is not listed
// becomes CERT_E_CHAINING, for instance a missing CRL while CRL checking is on.
uint32_t MapVerifyError(int AError) {
    switch (AError) {
    case X509_V_OK:
        return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return CERT_E_EXPIRED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_CERT_REVOKED:
        return CRYPT_E_REVOKED;
    case X509_V_ERR_INVALID_PURPOSE:
        return CERT_E_WRONG_USAGE;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return TRUST_E_CERT_SIGNATURE;
    default:
        return CERT_E_CHAINING;
    }
}

// Chain verification as the SSL policy wants it: trusted roots of both Root stores and the system bundle,
// intermediates from the CA stores and from the certificate's own store; CRLs found there are checked.
uint32_t VerifyChain(const TCert* ACert) {
    const TCalls* c = Calls();
    X509_STORE* trust = c->X509_STORE_new();
    OPENSSL_STACK* untrusted = c->OPENSSL_sk_new_null();
    // Owns the folder certificates for the whole check. The untrusted stack only borrows pointers
    // to them, so this has to live until verification is over.
    TStoreData local;
    LoadFolder(local, StoreFolder("CurrentUser", "Root"));
    LoadFolder(local, StoreFolder("LocalMachine", "Root"));
    // The Root folders must be loaded first, because this count divides the list: with 3 roots and
    // 2 CA certificates, indexes 0 to 2 become trust anchors and 3 to 4 only help to build the
    // path.
    const size_t roots = local.Certs.size();
    LoadFolder(local, StoreFolder("CurrentUser", "CA"));
    LoadFolder(local, StoreFolder("LocalMachine", "CA"));
    for (X509* x : SystemRoots()->Certs)
        c->X509_STORE_add_cert(trust, x);
    for (size_t i = 0; i < local.Certs.size(); ++i)
        if (i < roots)
            c->X509_STORE_add_cert(trust, local.Certs[i]);
        else
            c->OPENSSL_sk_push(untrusted, local.Certs[i]);
    bool crls = !local.Crls.empty();
    for (X509_CRL* crl : local.Crls)
        c->X509_STORE_add_crl(trust, crl);
    if (ACert->Store.Data) {
        // Certificates from the context's own store, such as those a peer sent, go in as
        // untrusted: they can link the chain but do not anchor it.
        for (X509* x : ACert->Store.Data->Certs)
            if (x != ACert->X) c->OPENSSL_sk_push(untrusted, x);
        for (X509_CRL* crl : ACert->Store.Data->Crls) {
            c->X509_STORE_add_crl(trust, crl);
            crls = true;
        }
    }
    // Turned on only when a CRL was found, because with this flag OpenSSL fails a certificate for
    // which it has no CRL.
    if (crls) c->X509_STORE_set_flags(trust, X509_V_FLAG_CRL_CHECK);
    X509_STORE_CTX* ctx = c->X509_STORE_CTX_new();
    // Stands if the verify context cannot be created or set up, so such a failure is not mistaken
    // for success.
    uint32_t result = CERT_E_CHAINING;
    if (ctx != nullptr &&
        c->X509_STORE_CTX_init(ctx, trust, ACert->X, reinterpret_cast<STACK_OF(X509)*>(untrusted)) == 1) {
        // A certificate not allowed for TLS servers fails here and ends up as CERT_E_WRONG_USAGE.
        c->X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
        result = c->X509_verify_cert(ctx) == 1 ? 0 : MapVerifyError(c->X509_STORE_CTX_get_error(ctx));
    }
    if (ctx != nullptr) c->X509_STORE_CTX_free(ctx);
    c->OPENSSL_sk_free(untrusted);
    c->X509_STORE_free(trust);
    c->ERR_clear_error();
    return result;
}

// Takes ownership of ACert. The public chain shows this one certificate only, even where
// VerifyChain went through intermediates to a root.
TChain* MakeChain(TCert* ACert) {
    auto* chain = new TChain{};
    chain->Owned.push_back(ACert);
    chain->Elements.push_back(CERT_CHAIN_ELEMENT{sizeof(CERT_CHAIN_ELEMENT), ACert});
    chain->ElementPtrs.push_back(&chain->Elements[0]);
    chain->Simple = CERT_SIMPLE_CHAIN{sizeof(CERT_SIMPLE_CHAIN), 1, chain->ElementPtrs.data()};
    chain->SimplePtr = &chain->Simple;
    chain->Context = CERT_CHAIN_CONTEXT{sizeof(CERT_CHAIN_CONTEXT), 1, &chain->SimplePtr};
    return chain;
}

TChain* AsChain(PCCERT_CHAIN_CONTEXT AContext) {
    // The public record is the first member.
    return reinterpret_cast<TChain*>(const_cast<CERT_CHAIN_CONTEXT*>(AContext));
}

// The store is a snapshot: files changed after this call show up only in a store opened later.
// Without AMustExist a missing folder gives an empty store instead of nullptr.
HCERTSTORE OpenFolderStore(const std::string& ALocation, const std::string& AName, bool AMustExist) {
    if (Calls() == nullptr) return nullptr;
    const auto folder = StoreFolder(ALocation, AName);
    std::error_code ec;
    // Root is exempt, since it has the system bundle even without a folder.
    if (AMustExist && !std::filesystem::is_directory(folder, ec) && !EqualsIgnoreCase(AName, "Root"))
        return nullptr;
    auto data = std::make_shared<TStoreData>();
    if (EqualsIgnoreCase(AName, "Root"))
        for (X509* x : SystemRoots()->Certs) {
            // The shared bundle keeps its own reference; this store's destructor gives up the one
            // taken here.
            Calls()->X509_up_ref(x);
            data->Add(x, nullptr);
        }
    LoadFolder(*data, folder);
    return new TStore{std::move(data)};
}

} // namespace

HCRYPTLIB LoadCryptLibrary(const char* AName) {
    static TCryptLibrary library;
    return AName != nullptr && EqualsIgnoreCase(AName, "crypt32.dll") ? &library : nullptr;
}

void* GetCryptProcAddress(HCRYPTLIB ALibrary, const char* AName) {
    if (ALibrary == nullptr || AName == nullptr) return nullptr;
    const std::string name = AName;
// Compares the requested name, case included, with the function's own. The caller has to cast the
// pointer back to that function's exact type.
#define JOV_CRYPT_EXPORT(f)                                                                                  \
    if (name == #f) return reinterpret_cast<void*>(&f);
    JOV_CRYPT_EXPORT(CertOpenStore)
    JOV_CRYPT_EXPORT(CertOpenSystemStoreW)
    JOV_CRYPT_EXPORT(CertCloseStore)
    JOV_CRYPT_EXPORT(CertFindCertificateInStore)
    JOV_CRYPT_EXPORT(CertFreeCertificateContext)
    JOV_CRYPT_EXPORT(CertGetCertificateChain)
    JOV_CRYPT_EXPORT(CertVerifyCertificateChainPolicy)
    JOV_CRYPT_EXPORT(CertFreeCertificateChain)
    JOV_CRYPT_EXPORT(CertFindChainInStore)
    JOV_CRYPT_EXPORT(PFXImportCertStore)
    JOV_CRYPT_EXPORT(CryptStringToBinaryW)
#undef JOV_CRYPT_EXPORT
    return nullptr;
}

HCERTSTORE CertOpenStore(uintptr_t lpszStoreProvider, uint32_t /*dwEncodingType*/, uintptr_t /*hCryptProv*/,
                         uint32_t dwFlags, const void* pvPara) {
    if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W || pvPara == nullptr) return nullptr;
    // Bits 16 to 23 select the location. Flags 0x24000 give 0x20000, the local machine, and the
    // remaining 0x4000 asks for an existing store.
    const uint32_t location = dwFlags & 0x00FF0000;
    std::string where;
    if (location == CERT_SYSTEM_STORE_CURRENT_USER)
        where = "CurrentUser";
    else if (location == CERT_SYSTEM_STORE_LOCAL_MACHINE)
        where = "LocalMachine";
    else
        return nullptr;
    return OpenFolderStore(where, UTF16ToUTF8(static_cast<const char16_t*>(pvPara)),
                           (dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) != 0);
}

HCERTSTORE CertOpenSystemStoreW(uintptr_t /*hProv*/, const char16_t* szSubsystemProtocol) {
    if (szSubsystemProtocol == nullptr) return nullptr;
    return OpenFolderStore("CurrentUser", UTF16ToUTF8(szSubsystemProtocol), false);
}

BOOL CertCloseStore(HCERTSTORE hCertStore, uint32_t /*dwFlags*/) {
    delete static_cast<TStore*>(hCertStore);
    return 1;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, uint32_t /*dwCertEncodingType*/,
                                          uint32_t /*dwFindFlags*/, uint32_t dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
    auto* store = static_cast<TStore*>(hCertStore);
    if (store == nullptr || Calls() == nullptr) return nullptr;
    size_t start = 0;
    if (pPrevCertContext != nullptr) {
        // A previous context is consumed: it is freed here and the caller must not use it again.
        // It must come from this store, as only its index is carried over. With two certificates,
        // CERT_FIND_ANY returns index 0, then 1, then nullptr.
        start = static_cast<const TCert*>(pPrevCertContext)->Index + 1;
        CertFreeCertificateContext(pPrevCertContext);
    }
    const auto& data = store->Data;
    for (size_t i = start; i < data->Certs.size(); ++i) {
        if (dwFindType == CERT_FIND_SHA1_HASH) {
            const auto* blob = static_cast<const CRYPT_HASH_BLOB*>(pvFindPara);
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            if (blob == nullptr || Calls()->X509_digest(data->Certs[i], Calls()->EVP_sha1(), md, &n) != 1)
                continue;
            // The length has to match as well, so a shortened thumbprint finds nothing.
            if (blob->cbData != n || std::memcmp(blob->pbData, md, n) != 0) continue;
        } else if (dwFindType != CERT_FIND_ANY) {
            return nullptr;
        }
        return MakeContext(data, i);
    }
    return nullptr;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (pCertContext == nullptr) return 1;
    // Deleted as TCert because the public record has no virtual destructor. This also drops the
    // context's share of the store, which may be the last one.
    auto* cert = const_cast<TCert*>(static_cast<const TCert*>(pCertContext));
    Calls()->X509_free(cert->X);
    if (cert->Key != nullptr) Calls()->EVP_PKEY_free(cert->Key);
    delete cert;
    return 1;
}

// Returns 1 even when verification fails; the failure waits in the chain for
// CertVerifyCertificateChainPolicy. The engine, time, additional store, parameters and flags are
// ignored.
BOOL CertGetCertificateChain(HCERTCHAINENGINE /*hChainEngine*/, PCCERT_CONTEXT pCertContext,
                             const int64_t* /*pTime*/, HCERTSTORE /*hAdditionalStore*/,
                             const CERT_CHAIN_PARA* /*pChainPara*/, uint32_t /*dwFlags*/,
                             void* /*pvReserved*/, PCCERT_CHAIN_CONTEXT* ppChainContext) {
    if (pCertContext == nullptr || ppChainContext == nullptr || Calls() == nullptr) return 0;
    const auto* cert = static_cast<const TCert*>(pCertContext);
    // The chain gets a context of its own, so the caller may free pCertContext before the chain.
    TChain* chain = MakeChain(MakeContext(cert->Store.Data, cert->Index));
    chain->Error = VerifyChain(cert);
    *ppChainContext = &chain->Context;
    return 1;
}

// The return value only says that the check could be made; whether the certificate is acceptable
// stands in dwError.
BOOL CertVerifyCertificateChainPolicy(uintptr_t pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus) {
    if (pszPolicyOID != CERT_CHAIN_POLICY_SSL || pChainContext == nullptr || pPolicyStatus == nullptr)
        return 0;
    TChain* chain = AsChain(pChainContext);
    uint32_t error = chain->Error;
    const auto* extra =
        pPolicyPara != nullptr
            ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(pPolicyPara->pvExtraPolicyPara)
            : nullptr;
    // The name is compared only for a chain without errors, so a verification error is reported
    // ahead of a name mismatch.
    if (error == 0 && extra != nullptr && extra->dwAuthType == AUTHTYPE_SERVER &&
        extra->pwszServerName != nullptr && *extra->pwszServerName != 0) {
        const std::string name = UTF16ToUTF8(extra->pwszServerName);
        X509* x = chain->Owned[0]->X;
        const TCalls* c = Calls();
        const bool ip =
            name.find_first_not_of("0123456789.") == std::string::npos || name.find(':') != std::string::npos;
        const int match = ip ? c->X509_check_ip_asc(x, name.c_str(), 0)
                             : c->X509_check_host(x, name.data(), name.size(), 0, nullptr);
        if (match != 1) error = CERT_E_CN_NO_MATCH;
    }
    pPolicyStatus->dwError = error;
    // -1 means that no element is at fault; otherwise 0 names the only chain and its only element.
    pPolicyStatus->lChainIndex = error == 0 ? -1 : 0;
    pPolicyStatus->lElementIndex = error == 0 ? -1 : 0;
    return 1;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
    if (pChainContext == nullptr) return;
    TChain* chain = AsChain(pChainContext);
    for (TCert* cert : chain->Owned)
        CertFreeCertificateContext(cert);
    delete chain;
}

PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, uint32_t /*dwCertEncodingType*/,
                                          uint32_t /*dwFindFlags*/, uint32_t dwFindType,
                                          const void* pvFindPara, PCCERT_CHAIN_CONTEXT pPrevChainContext) {
    auto* store = static_cast<TStore*>(hCertStore);
    const TCalls* c = Calls();
    size_t start = 0;
    // The previous chain is freed before the arguments are checked, so it is gone even when this
    // call returns nullptr.
    if (pPrevChainContext != nullptr) {
        start = AsChain(pPrevChainContext)->Index + 1;
        CertFreeCertificateChain(pPrevChainContext);
    }
    if (store == nullptr || c == nullptr || dwFindType != CERT_CHAIN_FIND_BY_ISSUER) return nullptr;
    const auto* para = static_cast<const CERT_CHAIN_FIND_BY_ISSUER_PARA*>(pvFindPara);
    const auto& data = store->Data;
    for (size_t i = start; i < data->Certs.size(); ++i) {
        // Only certificates with a private key can serve for client authentication.
        if (data->Keys[i] == nullptr) continue;
        // Without a list of issuers, every certificate that has a key matches.
        bool match = para == nullptr || para->cIssuer == 0;
        unsigned char* der = nullptr;
        const int n = c->i2d_X509_NAME(c->X509_get_issuer_name(data->Certs[i]), &der);
        // Compares the DER of the certificate's direct issuer byte for byte with each requested
        // name and stops at the first hit. If encoding failed, n is not positive and nothing
        // matches.
        for (uint32_t k = 0; !match && para != nullptr && k < para->cIssuer && n > 0; ++k)
            match = para->rgIssuer[k].cbData == static_cast<uint32_t>(n) &&
                    std::memcmp(para->rgIssuer[k].pbData, der, static_cast<size_t>(n)) == 0;
        // Released before the match is judged, so that both ways out of this step free it.
        Calls()->CRYPTO_free(der, __FILE__, __LINE__);
        if (!match) continue;
        TChain* chain = MakeChain(MakeContext(data, i));
        chain->Store = *store;
        // Lets the next call continue behind this certificate.
        chain->Index = i;
        return &chain->Context;
    }
    return nullptr;
}

// The imported store lives in memory only; nothing is written to the store folders. A blob that
// cannot be opened with the password gives nullptr.
HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* pPFX, const char16_t* szPassword, uint32_t /*dwFlags*/) {
    if (pPFX == nullptr || Calls() == nullptr) return nullptr;
    auto data = std::make_shared<TStoreData>();
    const std::string password = szPassword != nullptr ? UTF16ToUTF8(szPassword) : std::string();
    if (!AddPKCS12(*data, pPFX->pbData, pPFX->cbData, szPassword != nullptr ? password.c_str() : nullptr))
        return nullptr;
    return new TStore{std::move(data)};
}

// Decodes hexadecimal text. With pbBinary null it only reports the size, so callers can ask first
// and then pass a buffer.
BOOL CryptStringToBinaryW(const char16_t* pszString, uint32_t cchString, uint32_t dwFlags, uint8_t* pbBinary,
                          uint32_t* pcbBinary, uint32_t* pdwSkip, uint32_t* pdwFlags) {
    if (pszString == nullptr || pcbBinary == nullptr || dwFlags != CRYPT_STRING_HEX) return 0;
    // A count of 0 means up to the terminator. An explicit count must leave the terminator out,
    // because a zero character is not a hex digit and fails the call.
    if (cchString == 0) cchString = static_cast<uint32_t>(std::u16string_view(pszString).size());
    std::vector<uint8_t> out;
    // Holds the first digit of a pair, or -1 between pairs. "0a 1F" gives 0*16+10 = 10 and 1*16+15
    // = 31, two bytes. Blanks are skipped even inside a pair.
    int half = -1;
    for (uint32_t i = 0; i < cchString; ++i) {
        const char16_t ch = pszString[i];
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            return 0;
        if (half < 0) {
            half = v;
        } else {
            out.push_back(static_cast<uint8_t>(half * 16 + v));
            half = -1;
        }
    }
    // An odd number of digits is an error.
    if (half >= 0) return 0;
    if (pbBinary != nullptr) {
        // A buffer that is too small fails the call before anything is written.
        if (*pcbBinary < out.size()) return 0;
        std::memcpy(pbBinary, out.data(), out.size());
    }
    *pcbBinary = static_cast<uint32_t>(out.size());
    if (pdwSkip != nullptr) *pdwSkip = 0;
    if (pdwFlags != nullptr) *pdwFlags = CRYPT_STRING_HEX;
    return 1;
}

x509_st* CertContextX509(PCCERT_CONTEXT ACert) {
    return ACert != nullptr ? static_cast<const TCert*>(ACert)->X : nullptr;
}

evp_pkey_st* CertContextKey(PCCERT_CONTEXT ACert) {
    return ACert != nullptr ? static_cast<const TCert*>(ACert)->Key : nullptr;
}

// Takes references of its own to the certificate and the chain, so the caller keeps and frees its
// own. ACert must not be null.
PCCERT_CONTEXT CertContextFromPeer(x509_st* ACert, void* AChain) {
    const TCalls* c = Calls();
    auto data = std::make_shared<TStoreData>();
    c->X509_up_ref(ACert);
    // Added first, so it is index 0, the entry the context below is made for. The certificates
    // after it are there for VerifyChain to use as intermediates.
    data->Add(ACert, nullptr);
    auto* chain = static_cast<OPENSSL_STACK*>(AChain);
    for (int i = 0; chain != nullptr && i < c->OPENSSL_sk_num(chain); ++i) {
        auto* x = static_cast<X509*>(c->OPENSSL_sk_value(chain, i));
        c->X509_up_ref(x);
        data->Add(x, nullptr);
    }
    return MakeContext(data, 0);
}

} // namespace jov::win
