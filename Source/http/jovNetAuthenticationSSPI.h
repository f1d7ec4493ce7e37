// NTLM through the security support provider interface: a thin object layer over the provider's calls
// (interface loader, package, credentials, security context, client context) and the scheme that uses
// it. Registered under "NTLM" (replacing the portable scheme) and "Negotiate" when the interface loads.
#pragma once

#include <memory>
#include <string>

#include "Exceptions.h"
#include "Sspi.h"
#include "jovNetAuthentication.h"

namespace jov {

class ESSPIException : public Exception {
public:
    using Exception::Exception;
    // "SSPI <function> returns error #<status>(0x<status>): <status text>"; status 0 gives the name alone.
    ESSPIException(win::SECURITY_STATUS AStatus, const std::string& AFunctionName);
    win::SECURITY_STATUS Status = 0;
};
class ESSPIInterfaceInitFailed : public ESSPIException {
public:
    using ESSPIException::ESSPIException;
};

// The text of a status ("Unknown error" for one without a text).
std::string SSPIStatusText(win::SECURITY_STATUS AStatus);

class TSSPIInterface {
public:
    TSSPIInterface() = default;
    ~TSSPIInterface();
    TSSPIInterface(const TSSPIInterface&) = delete;
    TSSPIInterface& operator=(const TSSPIInterface&) = delete;

    // Loads the security library on the first call.
    bool IsAvailable();
    // Raises ESSPIInterfaceInitFailed when SSPI is not available.
    win::SecurityFunctionTableW& FunctionTable();
    void RaiseIfError(win::SECURITY_STATUS AStatus, const std::string& AFunctionName);

private:
    void Load();
    win::HSECLIB FLibrary = nullptr;
    win::SecurityFunctionTableW FTable{};
    bool FAvailable = false;
    bool FLoadPending = true;
};

// The process-wide interface (made at start-up); nullptr outside start-up and shutdown.
TSSPIInterface* SSPIInterface();

class TSSPIPackage {
public:
    virtual ~TSSPIPackage() = default;
    uint32_t MaxToken() const { return FInfo != nullptr ? FInfo->cbMaxToken : 0; }
    std::string Name() const;

protected:
    win::SecPkgInfoW* FInfo = nullptr;
};

class TCustomSSPIPackage : public TSSPIPackage {
public:
    explicit TCustomSSPIPackage(const std::string& AName);
    ~TCustomSSPIPackage() override;
};

class TSSPINTLMPackage : public TCustomSSPIPackage {
public:
    TSSPINTLMPackage() : TCustomSSPIPackage("NTLM") {}
};

enum TSSPICredentialsUse { scuInBound, scuOutBound, scuBoth };

class TSSPICredentials {
public:
    explicit TSSPICredentials(TSSPIPackage* APackage) : FPackage(APackage) {}
    virtual ~TSSPICredentials();

    TSSPIPackage* Package() const { return FPackage; }
    TSSPICredentialsUse Use() const { return FUse; }
    void SetUse(TSSPICredentialsUse AValue);
    bool Acquired() const { return FAcquired; }
    win::CredHandle* Handle();
    win::TimeStamp Expiry() const { return FExpiry; }
    void Release();

protected:
    void DoAcquire(void* AAuthData);
    TSSPIPackage* FPackage;
    TSSPICredentialsUse FUse = scuOutBound;
    bool FAcquired = false;
    win::CredHandle FHandle{~uintptr_t(0), ~uintptr_t(0)};
    win::TimeStamp FExpiry = 0;
};

class TSSPIWinNTCredentials : public TSSPICredentials {
public:
    using TSSPICredentials::TSSPICredentials;
    // With a domain and a user: that identity; otherwise the current user's credentials.
    void Acquire(TSSPICredentialsUse AUse, const std::string& ADomain = {}, const std::string& APassword = {},
                 const std::string& AUser = {});
};

class TSSPIContext {
public:
    explicit TSSPIContext(TSSPICredentials* ACredentials) : FCredentials(ACredentials) {}
    virtual ~TSSPIContext();

    TSSPICredentials* Credentials() const { return FCredentials; }
    win::CtxtHandle* Handle();
    win::TimeStamp Expiry();
    virtual bool Authenticated();
    virtual void Release();

protected:
    void CheckCredentials();
    void CheckHasHandle();
    TSSPICredentials* FCredentials;
    win::CtxtHandle FHandle{~uintptr_t(0), ~uintptr_t(0)};
    bool FHasHandle = false;
    win::TimeStamp FExpiry = 0;
};

class TCustomSSPIConnectionContext : public TSSPIContext {
public:
    explicit TCustomSSPIConnectionContext(TSSPICredentials* ACredentials);
    bool Authenticated() override;
    void Release() override;
    // Runs one context step on the peer's token (empty: none); true when there is a token to send.
    bool UpdateAndGenerateReply(const TNetBytes& APeerToken, TNetBytes& VOutToken);
    win::SECURITY_STATUS Status() const { return FStatus; }

protected:
    virtual win::SECURITY_STATUS DoUpdateAndGenerateReply(win::SecBufferDesc* AInput,
                                                          win::SecBufferDesc* AOutput) = 0;
    win::SECURITY_STATUS FStatus = win::SEC_E_INVALID_HANDLE;
    win::SecBuffer FInBuff{};
    win::SecBuffer FOutBuff{};
    win::SecBufferDesc FInDesc{};
    win::SecBufferDesc FOutDesc{};
};

class TSSPIClientConnectionContext : public TCustomSSPIConnectionContext {
public:
    using TCustomSSPIConnectionContext::TCustomSSPIConnectionContext;
    bool GenerateInitialChallenge(const std::string& ATargetName, TNetBytes& VOutToken);
    uint32_t RequestedFlags = 0;
    uint32_t EstablishedFlags() const { return FEstablishedFlags; }

protected:
    win::SECURITY_STATUS DoUpdateAndGenerateReply(win::SecBufferDesc* AInput,
                                                  win::SecBufferDesc* AOutput) override;
    std::u16string FTargetName;
    uint32_t FEstablishedFlags = 0;
};

class TNetSSPINTLMClient {
public:
    TNetSSPINTLMClient();
    ~TNetSSPINTLMClient();
    void SetCredentials(const std::string& ADomain, const std::string& AUser, const std::string& APassword);
    void SetCredentialsAsCurrentUser();
    TNetBytes InitAndBuildType1Message();
    TNetBytes UpdateAndBuildType3Message(const TNetBytes& AServerType2Message);

private:
    std::unique_ptr<TSSPINTLMPackage> FNTLMPackage;
    std::unique_ptr<TSSPIWinNTCredentials> FCredentials;
    std::unique_ptr<TSSPIClientConnectionContext> FContext;
};

class TNetSSPINTLMAuthentication : public TNetAuthentication {
public:
    TNetSSPINTLMAuthentication();
    ~TNetSSPINTLMAuthentication() override;

    std::string Authentication() override;
    bool KeepAlive() override { return FCurrentStep > 0; }
    void SetUsername(const std::string& AValue) override;
    std::string Domain() const;
    void SetDomain(const std::string& AValue);
    // The name the scheme was registered and challenged under ("NTLM" or "Negotiate"): its headers
    // carry it and its challenge line is read by it.
    std::string SchemeName = "NTLM";

protected:
    TNetAuthWhatsNext DecideNextStep() override;
    int AuthStepCount() override { return 3; }

private:
    std::unique_ptr<TNetSSPINTLMClient> FSSPIClient;
    std::string FNTLMInfo;
};

// Start-up step: makes the interface and, when it loads, registers "NTLM" and "Negotiate".
void StartUpAuthenticationSSPIUnit();
void ShutDownAuthenticationSSPIUnit();
// Whether start-up registered the SSPI schemes.
bool SSPISchemesRegistered();

} // namespace jov
