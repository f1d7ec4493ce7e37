// Authentication schemes of the HTTP client: the process-wide registry of scheme names, the base class
// of every scheme with its step protocol, and the Basic scheme.
//
// The client makes the scheme object for a challenge, gives it the credentials and the challenge lines
// (AuthParams), and calls Next until it answers wnDoRequest or wnFail; each request it then sends carries
// the value of Authentication() in its "Authorization" (or "Proxy-Authorization") header.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jovNetException.h"
#include "jovNetHTTPHeaderInfo.h"
#include "jovNetHeaderList.h"

namespace jov {

enum TNetAuthWhatsNext { wnAskTheProgram, wnDoRequest, wnFail };

class TNetAuthentication;
// The class reference of a scheme: makes a new object of the scheme (freed with Free).
using TNetAuthenticationClass = TNetAuthentication* (*)();

template <class T> TNetAuthenticationClass AuthSchemeClass() {
    return []() -> TNetAuthentication* { return New<T>(); };
}

class TNetAuthentication : public TNetHeaderAuthentication {
public:
    TNetAuthentication();
    ~TNetAuthentication() override;

    int CurrentStep() const { return FCurrentStep; }
    // Credentials and state of the scheme as name/value lines ("Username", "Password", ...).
    TNetHeaderList& Params() { return *FParams; }
    // The challenge lines received, one per line, each beginning with its scheme name.
    TNetHeaderList& AuthParams() { return *FAuthParams; }
    void SetAuthParams(TStrings* AValue);

    std::string Username() const;
    virtual void SetUsername(const std::string& AValue);
    std::string Password() const;
    virtual void SetPassword(const std::string& AValue);
    int Steps() { return AuthStepCount(); }

    virtual void Reset() { FCurrentStep = 0; }
    // The request the next header is for; only Digest uses it.
    virtual void SetRequest(const std::string& /*AMethod*/, const std::string& /*AUri*/) {}
    // The value of the header to send (the text after "Authorization: ").
    std::string Authentication() override = 0;
    // Whether the connection must stay open between the steps.
    virtual bool KeepAlive() { return false; }
    TNetAuthWhatsNext Next() { return DecideNextStep(); }

    // The header records set "Username" and "Password" through this.
    void SetAuthParam(const std::string& AName, const std::string& AValue) override;

protected:
    virtual TNetAuthWhatsNext DecideNextStep() = 0;
    virtual int AuthStepCount() { return 0; }
    // The parameters of the first challenge line for the scheme (ignoring case); empty without one.
    std::unique_ptr<TNetHeaderList> ReadAuthInfo(const std::string& AScheme);
    // The text after the scheme name of the first challenge line for the scheme ('' without one).
    std::string ChallengeData(const std::string& AScheme);
    // The same text of every challenge line for the scheme, in the order received.
    std::vector<std::string> ChallengesData(const std::string& AScheme);
    // The parameters of one challenge's text.
    static std::unique_ptr<TNetHeaderList> ParseAuthInfo(const std::string& AData);

    int FCurrentStep = 0;

private:
    std::unique_ptr<TNetHeaderList> FParams;
    std::unique_ptr<TNetHeaderList> FAuthParams;
};

// Splits challenge parameters (the text after the scheme name) into name/value lines ("name=value"),
// quoted values unescaped.
void ParseAuthParams(const std::string& AText, TStrings* ADest);

class TNetBasicAuthentication : public TNetAuthentication {
public:
    std::string Authentication() override;
    std::string Realm;
    // The charset of the credentials; empty selects the 8-bit encoding.
    std::string CharSet;

protected:
    TNetAuthWhatsNext DecideNextStep() override;
    int AuthStepCount() override { return 1; }
};

// ---- Registry ------------------------------------------------------------------------------------------

// Adds the scheme, or replaces the class of a name already registered (names ignore case).
void RegisterAuthScheme(const std::string& AName, TNetAuthenticationClass AClass);
void UnregisterAuthScheme(const std::string& AName);
// The class of the name, or nullptr.
TNetAuthenticationClass FindAuthScheme(const std::string& AName);
// The registered names in registration order.
std::vector<std::string> RegisteredAuthSchemes();

// Start-up step: registers "Basic" and installs it where the header records make their Basic scheme.
void StartUpAuthenticationUnit();
void ShutDownAuthenticationUnit();

} // namespace jov
