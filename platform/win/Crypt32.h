// The certificate calls of crypt32, as far as the TLS client calls them, over OpenSSL. A store is a folder
// of PEM and PKCS #12 files, one folder per location and store name under the configuration folder
// (RAVELNET_CONFIG_DIR, else $XDG_CONFIG_HOME/ravelnet, else ~/.config/ravelnet):
// certstores/CurrentUser/MY, certstores/LocalMachine/Root, ... "Root" holds the system CA bundle as well.
// A PEM file's private key is its own or that of a ".key" file of the same stem. Thumbprints are SHA-1 of
// the DER certificate. Calls, structures and codes keep the Windows shapes; texts are UTF-16.
#pragma once

#include <cstdint>

struct x509_st;
struct evp_pkey_st;

namespace jov::win {

using BOOL = int;
using HCERTSTORE = void*;
using HCERTCHAINENGINE = void*;

inline constexpr uint32_t X509_ASN_ENCODING = 1;
inline constexpr uint32_t PKCS_7_ASN_ENCODING = 0x10000;
inline constexpr uintptr_t CERT_STORE_PROV_SYSTEM_W = 10;
inline constexpr uint32_t CERT_STORE_OPEN_EXISTING_FLAG = 0x4000;
inline constexpr uint32_t CERT_SYSTEM_STORE_CURRENT_USER = 0x10000;
inline constexpr uint32_t CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x20000;
inline constexpr uint32_t CERT_FIND_ANY = 0;
inline constexpr uint32_t CERT_FIND_SHA1_HASH = 0x10000;
inline constexpr uint32_t CERT_CHAIN_FIND_BY_ISSUER = 1;
inline constexpr uint32_t CRYPT_STRING_HEX = 4;
inline constexpr uintptr_t CERT_CHAIN_POLICY_SSL = 4;
inline constexpr uint32_t AUTHTYPE_CLIENT = 1;
inline constexpr uint32_t AUTHTYPE_SERVER = 2;
inline constexpr uint32_t USAGE_MATCH_TYPE_OR = 1;

// Policy errors.
inline constexpr uint32_t CERT_E_EXPIRED = 0x800B0101;
inline constexpr uint32_t CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr uint32_t CERT_E_CHAINING = 0x800B010A;
inline constexpr uint32_t CERT_E_WRONG_USAGE = 0x800B0110;
inline constexpr uint32_t CERT_E_CN_NO_MATCH = 0x800B010F;
inline constexpr uint32_t CRYPT_E_REVOKED = 0x80092010;
inline constexpr uint32_t TRUST_E_CERT_SIGNATURE = 0x80096004;

struct CRYPT_DATA_BLOB {
    uint32_t cbData;
    uint8_t* pbData;
};
using CRYPT_HASH_BLOB = CRYPT_DATA_BLOB;
using CERT_NAME_BLOB = CRYPT_DATA_BLOB;

struct CERT_CONTEXT {
    uint32_t dwCertEncodingType;
    uint8_t* pbCertEncoded;
    uint32_t cbCertEncoded;
    void* pCertInfo;
    HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CERT_ENHKEY_USAGE {
    uint32_t cUsageIdentifier;
    const char** rgpszUsageIdentifier;
};
struct CERT_USAGE_MATCH {
    uint32_t dwType;
    CERT_ENHKEY_USAGE Usage;
};
struct CERT_CHAIN_PARA {
    uint32_t cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};

struct CERT_CHAIN_ELEMENT {
    uint32_t cbSize;
    PCCERT_CONTEXT pCertContext;
};
struct CERT_SIMPLE_CHAIN {
    uint32_t cbSize;
    uint32_t cElement;
    CERT_CHAIN_ELEMENT** rgpElement;
};
struct CERT_CHAIN_CONTEXT {
    uint32_t cbSize;
    uint32_t cChain;
    CERT_SIMPLE_CHAIN** rgpChain;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
    uint32_t cbSize;
    uint32_t dwAuthType;
    uint32_t fdwChecks;
    const char16_t* pwszServerName;
};
struct CERT_CHAIN_POLICY_PARA {
    uint32_t cbSize;
    uint32_t dwFlags;
    void* pvExtraPolicyPara;
};
struct CERT_CHAIN_POLICY_STATUS {
    uint32_t cbSize;
    uint32_t dwError;
    int32_t lChainIndex;
    int32_t lElementIndex;
    void* pvExtraPolicyStatus;
};

struct CERT_CHAIN_FIND_BY_ISSUER_PARA {
    uint32_t cbSize;
    const char* pszUsageIdentifier;
    uint32_t dwKeySpec;
    uint32_t dwAcquirePrivateKeyFlags;
    uint32_t cIssuer;
    CERT_NAME_BLOB* rgIssuer;
    void* pfnFindCallback;
    void* pvFindArg;
};

// The library calls of crypt32: "crypt32.dll" loads, any other name gives nullptr. Exports: the functions
// below by their names.
struct TCryptLibrary;
using HCRYPTLIB = TCryptLibrary*;
HCRYPTLIB LoadCryptLibrary(const char* AName);
void* GetCryptProcAddress(HCRYPTLIB ALibrary, const char* AName);

HCERTSTORE CertOpenStore(uintptr_t lpszStoreProvider, uint32_t dwEncodingType, uintptr_t hCryptProv,
                         uint32_t dwFlags, const void* pvPara);
HCERTSTORE CertOpenSystemStoreW(uintptr_t hProv, const char16_t* szSubsystemProtocol);
BOOL CertCloseStore(HCERTSTORE hCertStore, uint32_t dwFlags);
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                          uint32_t dwFindFlags, uint32_t dwFindType, const void* pvFindPara,
                                          PCCERT_CONTEXT pPrevCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, const int64_t* pTime,
                             HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara, uint32_t dwFlags,
                             void* pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext);
BOOL CertVerifyCertificateChainPolicy(uintptr_t pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                          uint32_t dwFindFlags, uint32_t dwFindType, const void* pvFindPara,
                                          PCCERT_CHAIN_CONTEXT pPrevChainContext);
HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* pPFX, const char16_t* szPassword, uint32_t dwFlags);
BOOL CryptStringToBinaryW(const char16_t* pszString, uint32_t cchString, uint32_t dwFlags, uint8_t* pbBinary,
                          uint32_t* pcbBinary, uint32_t* pdwSkip, uint32_t* pdwFlags);

// What the TLS package needs of a certificate context made here: its OpenSSL certificate and private key
// (nullptr when it has none). Both stay owned by the context.
::x509_st* CertContextX509(PCCERT_CONTEXT ACert);
::evp_pkey_st* CertContextKey(PCCERT_CONTEXT ACert);
// A context of a peer's certificate; AChain (a STACK_OF(X509), may be nullptr) becomes its store's content.
PCCERT_CONTEXT CertContextFromPeer(::x509_st* ACert, void* AChain);

} // namespace jov::win
