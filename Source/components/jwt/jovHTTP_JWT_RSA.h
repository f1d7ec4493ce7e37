// RS256/384/512 token signatures (PKCS#1 v1.5) through the run-time loaded OpenSSL.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "jovHTTP_JWT_Classes.h"
#include "jovNetSSLOpenSSLHeaders.h"

namespace jov {

class TjovHTTP_JWT_RSA : public TjovHTTP_JWT_Base {
public:
    // Entry points fetched by name from the crypto library on each operation.
    struct TRSAMethods {
        int (*RSA_verify)(int, const unsigned char*, unsigned int, const unsigned char*, unsigned int,
                          RSA*) = nullptr;
        unsigned char* (*SHA256)(const unsigned char*, size_t, unsigned char*) = nullptr;
        unsigned char* (*SHA384)(const unsigned char*, size_t, unsigned char*) = nullptr;
        unsigned char* (*SHA512)(const unsigned char*, size_t, unsigned char*) = nullptr;
        RSA* (*PEM_read_bio_RSA_PUBKEY)(BIO*, RSA**, pem_password_cb*, void*) = nullptr;
    };

    // AKey: the PEM text of the RSA private key.
    TNetBytes SignRSA256(const TNetBytes& AValue, const TNetBytes& AKey);
    TNetBytes SignRSA384(const TNetBytes& AValue, const TNetBytes& AKey);
    TNetBytes SignRSA512(const TNetBytes& AValue, const TNetBytes& AKey);
    // APublicKey: PEM text, PKCS#1 ("BEGIN RSA PUBLIC KEY") or SubjectPublicKeyInfo.
    bool ValidateRSA256(const std::string& AHeader, const std::string& APayload,
                        const std::string& ASignature, const std::string& APublicKey);
    bool ValidateRSA384(const std::string& AHeader, const std::string& APayload,
                        const std::string& ASignature, const std::string& APublicKey);
    bool ValidateRSA512(const std::string& AHeader, const std::string& APayload,
                        const std::string& ASignature, const std::string& APublicKey);

protected:
    virtual TRSAMethods LoadRSAMethods();
    virtual TNetBytes RSASign(const TNetBytes& AValue, const TNetBytes& AKey,
                              TjovHTTP_JWT_Algorithm AAlgorithm);
    bool RSAVerify(const std::string& AHeader, const std::string& APayload, TjovHTTP_JWT_Algorithm AAlgorithm,
                   const std::string& APublicKey, const std::string& ASignature);
    // Raises "Cannot Load Public Key." when the text holds no RSA public key; the caller frees it.
    virtual RSA* LoadRSAPublicKey(const std::string& AKey, const TRSAMethods& AMethods);

private:
    // The parsed keys, kept while their PEM text stays the same: a check costs one verify, not a key parse.
    // Shared by every thread that uses this object; a key in use stays alive while another replaces it.
    std::shared_ptr<RSA> PublicKeyFor(const std::string& AKey, const TRSAMethods& AMethods);
    std::shared_ptr<EVP_PKEY> PrivateKeyFor(const TNetBytes& AKey);

    std::mutex FKeyLock;
    std::string FPublicKeyText;
    std::shared_ptr<RSA> FPublicKey;
    TNetBytes FPrivateKeyText;
    std::shared_ptr<EVP_PKEY> FPrivateKey;
};

} // namespace jov
