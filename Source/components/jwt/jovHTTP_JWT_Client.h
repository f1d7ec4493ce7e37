// Client component that builds and signs a JSON Web Token from its options and hands it out through the
// token events.
#pragma once

#include <memory>
#include <string>

#include "StringList.h"
#include "jovHTTP_Classes.h"
#include "jovHTTP_JWT_Classes.h"
#include "jovHTTP_JWT_ES.h"
#include "jovHTTP_JWT_HMAC.h"
#include "jovHTTP_JWT_RSA.h"

namespace jov {

class TjovHTTP_JWT_Client_Algorithm_Options : public TPersistent {};

class TjovHTTP_JWT_Client_HS_Options : public TjovHTTP_JWT_Client_Algorithm_Options {
public:
    void Assign(TPersistent* ASource) override;

    std::string Secret;
};

// RS and ES keys are PEM text, one line per list entry.
class TjovHTTP_JWT_Client_PrivateKey_Options : public TjovHTTP_JWT_Client_Algorithm_Options {
public:
    TjovHTTP_JWT_Client_PrivateKey_Options();
    // Copies from an object of the same class only (an RS key is not an ES key).
    void Assign(TPersistent* ASource) override;

    TStringList& PrivateKey() { return *FPrivateKey; }
    void SetPrivateKey(TStringList* AValue) { FPrivateKey->Assign(AValue); }

private:
    std::unique_ptr<TStringList> FPrivateKey;
};

class TjovHTTP_JWT_Client_RS_Options : public TjovHTTP_JWT_Client_PrivateKey_Options {};

class TjovHTTP_JWT_Client_ES_Options : public TjovHTTP_JWT_Client_PrivateKey_Options {};

class TjovHTTP_JWT_Client_Algorithms_Options : public TPersistent {
public:
    TjovHTTP_JWT_Client_Algorithms_Options();
    void Assign(TPersistent* ASource) override;

    TjovHTTP_JWT_Client_ES_Options& ES() { return *FES; }
    TjovHTTP_JWT_Client_HS_Options& HS() { return *FHS; }
    TjovHTTP_JWT_Client_RS_Options& RS() { return *FRS; }
    void SetES(TjovHTTP_JWT_Client_ES_Options* AValue) { FES->Assign(AValue); }
    void SetHS(TjovHTTP_JWT_Client_HS_Options* AValue) { FHS->Assign(AValue); }
    void SetRS(TjovHTTP_JWT_Client_RS_Options* AValue) { FRS->Assign(AValue); }

private:
    std::unique_ptr<TjovHTTP_JWT_Client_ES_Options> FES;
    std::unique_ptr<TjovHTTP_JWT_Client_HS_Options> FHS;
    std::unique_ptr<TjovHTTP_JWT_Client_RS_Options> FRS;
};

class TjovHTTP_JWT_Client_Options : public TPersistent {
public:
    TjovHTTP_JWT_Client_Options();
    void Assign(TPersistent* ASource) override;

    TjovHTTP_JWT_Client_Algorithms_Options& Algorithms() { return *FAlgorithms; }
    void SetAlgorithms(TjovHTTP_JWT_Client_Algorithms_Options* AValue) { FAlgorithms->Assign(AValue); }
    TjovHTTP_JWTHeader& Header();
    TjovHTTP_JWTPayload& Payload();

private:
    std::unique_ptr<TjovHTTP_JWT_Client_Algorithms_Options> FAlgorithms;
    std::unique_ptr<TjovHTTP_JWTHeader> FHeader;
    std::unique_ptr<TjovHTTP_JWTPayload> FPayload;
};

class TjovHTTPComponentClient_JWT : public TjovHTTPComponentClientAuthToken_Base {
public:
    explicit TjovHTTPComponentClient_JWT(TComponent* AOwner);
    ~TjovHTTPComponentClient_JWT() override;

    TjovHTTP_JWT_Client_Options& JWTOptions() { return *FJWTOptions; }
    void SetJWTOptions(TjovHTTP_JWT_Client_Options* AValue) { FJWTOptions->Assign(AValue); }

    // The signed compact token; empty when the header's algorithm is jwtNone.
    std::string Sign();
    // Signs and reports through OnAuthToken / OnAuthTokenError.
    void Start();

protected:
    virtual std::string SignHS();
    virtual std::string SignRS();
    virtual std::string SignES();

private:
    enum class TKeyKind { kHS, kRS, kES };
    std::string SignWith(TKeyKind AKind);

    std::unique_ptr<TjovHTTP_JWT_HMAC> FJWTHMAC;
    std::unique_ptr<TjovHTTP_JWT_RSA> FJWTRSA;
    std::unique_ptr<TjovHTTP_JWT_ES> FJWTES;
    std::unique_ptr<TjovHTTP_JWT_Client_Options> FJWTOptions;
};

// The name the component is placed on a form with.
using TjovHTTP_JWT_Client = TjovHTTPComponentClient_JWT;

} // namespace jov
