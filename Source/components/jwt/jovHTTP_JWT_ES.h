// ES256/384/512 token signatures through the run-time loaded OpenSSL; signatures in the JOSE form r||s.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "jovHTTP_JWT_Classes.h"
#include "jovNetSSLOpenSSLHeaders.h"

namespace jov {

class TjovHTTP_JWT_ES : public TjovHTTP_JWT_Base {
public:
    // Entry points fetched by name from the crypto library on each operation.
    struct TECDSAMethods {
        ECDSA_SIG* (*ECDSA_do_sign)(const unsigned char*, int, EC_KEY*) = nullptr;
        void (*ECDSA_SIG_free)(ECDSA_SIG*) = nullptr;
        int (*BN_num_bits)(const BIGNUM*) = nullptr;
        int (*BN_bn2bin)(const BIGNUM*, unsigned char*) = nullptr;
        BIGNUM* (*BN_bin2bn)(const unsigned char*, int, BIGNUM*) = nullptr;
        int (*ECDSA_do_verify)(const unsigned char*, int, const ECDSA_SIG*, EC_KEY*) = nullptr;
        void (*EC_KEY_free)(EC_KEY*) = nullptr;
        ECDSA_SIG* (*ECDSA_SIG_new)() = nullptr;
    };

    // AKey: the PEM text of the EC private key (PKCS#8 or SEC 1).
    TNetBytes SignES256(const TNetBytes& AValue, const TNetBytes& AKey);
    TNetBytes SignES384(const TNetBytes& AValue, const TNetBytes& AKey);
    TNetBytes SignES512(const TNetBytes& AValue, const TNetBytes& AKey);
    // APublicKey: PEM text in SubjectPublicKeyInfo form.
    bool ValidateES256(const std::string& AHeader, const std::string& APayload, const std::string& ASignature,
                       const std::string& APublicKey);
    bool ValidateES384(const std::string& AHeader, const std::string& APayload, const std::string& ASignature,
                       const std::string& APublicKey);
    bool ValidateES512(const std::string& AHeader, const std::string& APayload, const std::string& ASignature,
                       const std::string& APublicKey);

protected:
    virtual TECDSAMethods LoadECDSAMethods();
    virtual TNetBytes ECDSASign(const TNetBytes& AValue, const TNetBytes& AKey,
                                TjovHTTP_JWT_Algorithm AAlgorithm);
    virtual bool ECDSAVerify(const std::string& AHeader, const std::string& APayload,
                             TjovHTTP_JWT_Algorithm AAlgorithm, const std::string& APublicKey,
                             const std::string& ASignature);
    // Raises "Cannot Load Public Key." when the text holds no public key; the caller frees it.
    virtual EVP_PKEY* LoadECPublicKey(const std::string& AKey);
    // r and s, each big-endian and zero-filled on the left to half the JOSE length.
    TNetBytes ECDSASignatureToRaw(const ECDSA_SIG* ASignature, TjovHTTP_JWT_Algorithm AAlgorithm,
                                  const TECDSAMethods& AMethods);
    // nullptr when the bytes do not make a signature; the caller frees it.
    ECDSA_SIG* RawToECDSASignature(const TNetBytes& ASignature, const TECDSAMethods& AMethods);

private:
    // The parsed keys, kept while their PEM text (and, for signing, the algorithm) stays the same, shared
    // by every thread that uses this object.
    std::shared_ptr<EC_KEY> PublicKeyFor(const std::string& AKey);
    std::shared_ptr<EC_KEY> PrivateKeyFor(const TNetBytes& AKey, TjovHTTP_JWT_Algorithm AAlgorithm,
                                          const TECDSAMethods& AMethods);

    std::mutex FKeyLock;
    std::string FPublicKeyText;
    std::shared_ptr<EC_KEY> FPublicKey;
    TNetBytes FPrivateKeyText;
    TjovHTTP_JWT_Algorithm FPrivateKeyAlgorithm = jwtNone;
    std::shared_ptr<EC_KEY> FPrivateKey;
};

} // namespace jov
