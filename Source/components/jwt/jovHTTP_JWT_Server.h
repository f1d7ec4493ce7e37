// Server component that decides whether a request carries a valid JSON Web Token: it takes the bearer
// token out of the request lines, checks its signature with the key material of its options and then its
// time claims, and reports each step through events a program can use to log, override or cancel.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Exceptions.h"
#include "StringList.h"
#include "jovHTTP_Classes.h"
#include "jovHTTP_JWT_Classes.h"
#include "jovHTTP_JWT_ES.h"
#include "jovHTTP_JWT_HMAC.h"
#include "jovHTTP_JWT_RSA.h"

namespace jov {

class TjovWSConnection;

class TjovHTTP_JWT_Server_Algorithm_Options : public TPersistent {
public:
    // Copies from an object of the same class only; the key-holding kinds copy their own fields.
    void Assign(TPersistent* ASource) override;

    bool Enabled = true;
};

class TjovHTTP_JWT_Server_HS_Options : public TjovHTTP_JWT_Server_Algorithm_Options {
public:
    void Assign(TPersistent* ASource) override;

    // The shared secret.
    std::string Secret;
};

// RS and ES keys: the PEM text of the public key, one line per list entry.
class TjovHTTP_JWT_Server_PublicKey_Options : public TjovHTTP_JWT_Server_Algorithm_Options {
public:
    TjovHTTP_JWT_Server_PublicKey_Options();
    // Copies from an object of the same class only (an RS key is not an ES key).
    void Assign(TPersistent* ASource) override;

    TStringList& PublicKey() { return *FPublicKey; }
    const TStringList& PublicKey() const { return *FPublicKey; }
    void SetPublicKey(TStringList* AValue) { FPublicKey->Assign(AValue); }
    // The lines joined, each followed by CR LF: the text the verifiers read.
    std::string PublicKeyText() const;

private:
    std::unique_ptr<TStringList> FPublicKey;
};

class TjovHTTP_JWT_Server_RS_Options : public TjovHTTP_JWT_Server_PublicKey_Options {};

class TjovHTTP_JWT_Server_ES_Options : public TjovHTTP_JWT_Server_PublicKey_Options {};

class TjovHTTP_JWT_Server_Algorithms_Options : public TPersistent {
public:
    TjovHTTP_JWT_Server_Algorithms_Options();
    void Assign(TPersistent* ASource) override;

    TjovHTTP_JWT_Server_ES_Options& ES() { return *FES; }
    TjovHTTP_JWT_Server_HS_Options& HS() { return *FHS; }
    TjovHTTP_JWT_Server_RS_Options& RS() { return *FRS; }
    const TjovHTTP_JWT_Server_ES_Options& ES() const { return *FES; }
    const TjovHTTP_JWT_Server_HS_Options& HS() const { return *FHS; }
    const TjovHTTP_JWT_Server_RS_Options& RS() const { return *FRS; }
    void SetES(TjovHTTP_JWT_Server_ES_Options* AValue) { FES->Assign(AValue); }
    void SetHS(TjovHTTP_JWT_Server_HS_Options* AValue) { FHS->Assign(AValue); }
    void SetRS(TjovHTTP_JWT_Server_RS_Options* AValue) { FRS->Assign(AValue); }

private:
    std::unique_ptr<TjovHTTP_JWT_Server_ES_Options> FES;
    std::unique_ptr<TjovHTTP_JWT_Server_HS_Options> FHS;
    std::unique_ptr<TjovHTTP_JWT_Server_RS_Options> FRS;
};

// Checks of the "exp", "iat" and "nbf" claims.
class TjovHTTP_JWT_Server_Validations_Options : public TPersistent {
public:
    void Assign(TPersistent* ASource) override;

    bool Expiration = true;
    bool Issued = true;
    bool NotBefore = true;
};

class TjovHTTP_JWT_Server_Options : public TPersistent {
public:
    TjovHTTP_JWT_Server_Options();
    void Assign(TPersistent* ASource) override;

    TjovHTTP_JWT_Server_Algorithms_Options& Algorithms() { return *FAlgorithms; }
    TjovHTTP_JWT_Server_Validations_Options& Validations() { return *FValidations; }
    const TjovHTTP_JWT_Server_Algorithms_Options& Algorithms() const { return *FAlgorithms; }
    const TjovHTTP_JWT_Server_Validations_Options& Validations() const { return *FValidations; }
    void SetAlgorithms(TjovHTTP_JWT_Server_Algorithms_Options* AValue) { FAlgorithms->Assign(AValue); }
    void SetValidations(TjovHTTP_JWT_Server_Validations_Options* AValue) { FValidations->Assign(AValue); }

private:
    std::unique_ptr<TjovHTTP_JWT_Server_Algorithms_Options> FAlgorithms;
    std::unique_ptr<TjovHTTP_JWT_Server_Validations_Options> FValidations;
};

using TjovHTTPJWTBeforeRequestEvent =
    std::function<void(TObject* Sender, TjovWSConnection* aConnection, TStringList* aHeaders, bool& Cancel)>;
using TjovHTTPJWTBeforeValidateTokenEvent = std::function<void(TObject* Sender, TjovWSConnection* aConnection,
                                                               const std::string& aToken, bool& Cancel)>;
using TjovHTTPJWTBeforeValidateSignatureEvent =
    std::function<void(TObject* Sender, TjovWSConnection* aConnection, const std::string& aHeader,
                       const std::string& aPayload, std::string& Secret)>;
using TjovHTTPJWTAfterValidateTokenEvent = std::function<void(
    TObject* Sender, TjovWSConnection* aConnection, const std::string& aToken, const std::string& aHeader,
    const std::string& aPayload, const std::string& aError, bool& Valid)>;
using TjovHTTPJWTExceptionEvent =
    std::function<void(TObject* Sender, TjovWSConnection* aConnection, const std::exception& E)>;

class TjovHTTPComponentServer_JWT : public TjovHTTPComponentServerAuthToken_Base {
public:
    explicit TjovHTTPComponentServer_JWT(TComponent* AOwner);
    ~TjovHTTPComponentServer_JWT() override;

    TjovHTTP_JWT_Server_Options& JWTOptions() { return *FJWTOptions; }
    void SetJWTOptions(TjovHTTP_JWT_Server_Options* AValue) { FJWTOptions->Assign(AValue); }

    // Request form: the bearer token of the request lines (an "Authorization: Bearer" line or the
    // "authorization=bearer" form) goes to the token form. No such line, or an empty token: false.
    bool IsJWTTokenValid(TjovWSConnection* aConnection, TStringList* aHeaders);
    // Token form: signature, then time claims; every failure (exceptions included) is the answer false.
    bool IsJWTTokenValid(TjovWSConnection* aConnection, const std::string& aToken);
    // The signature check alone, with the decoded header and payload; aError is cleared first. No claim
    // check; exceptions reach the caller.
    bool Validate(const std::string& aJWT, std::string& aHeader, std::string& aPayload, std::string& aError);

    TjovHTTPJWTBeforeRequestEvent OnJWTBeforeRequest;
    TjovHTTPJWTBeforeValidateTokenEvent OnJWTBeforeValidateToken;
    TjovHTTPJWTBeforeValidateSignatureEvent OnJWTBeforeValidateSignature;
    TjovHTTPJWTAfterValidateTokenEvent OnJWTAfterValidateToken;
    TjovHTTPJWTExceptionEvent OnJWTException;

protected:
    virtual bool DoValidate(TjovWSConnection* aConnection, const std::string& aJWT, std::string& aHeader,
                            std::string& aPayload, std::string& aError);
    // The time claims of the decoded payload; the failure texts are appended to aError.
    virtual bool ValidatePayload(const std::string& aPayload, std::string& aError);
    // Unix seconds, UTC.
    virtual int64_t CurrentUnixTime();

    TjovHTTP_JWT_HMAC& JWTHMAC();
    TjovHTTP_JWT_RSA& JWTRSA();
    TjovHTTP_JWT_ES& JWTES();

private:
    std::unique_ptr<TjovHTTP_JWT_Server_Options> FJWTOptions;
    // Made on first use and then shared by every calling thread; they keep no state between calls.
    std::once_flag FHMACOnce, FRSAOnce, FESOnce;
    TOwned<TjovHTTP_JWT_HMAC> FJWTHMAC;
    TOwned<TjovHTTP_JWT_RSA> FJWTRSA;
    TOwned<TjovHTTP_JWT_ES> FJWTES;
};

// Decodes a header or payload segment (base64url, the standard alphabet accepted too) into its UTF-8
// text; octets that are not UTF-8 become U+FFFD.
std::string DecodeJWTSegment(const std::string& ASegment);

} // namespace jov
