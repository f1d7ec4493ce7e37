// The portable NTLM (version 1) scheme: builds the negotiate and authenticate messages itself.
#pragma once

#include <string>

#include "jovNetAuthentication.h"

namespace jov {

class TNetNTLMAuthentication : public TNetAuthentication {
public:
    // Fails with "Could not load SSL library." when OpenSSL (for DES) cannot be loaded.
    TNetNTLMAuthentication();

    std::string Authentication() override;
    bool KeepAlive() override { return true; }
    // "DOMAIN\user" is split at the first back-slash.
    void SetUsername(const std::string& AValue) override;

    const std::string& Domain() const { return FDomain; }
    const std::string& User() const { return FUser; }

protected:
    TNetAuthWhatsNext DecideNextStep() override;
    int AuthStepCount() override { return 3; }

private:
    std::string FNTLMInfo;
    std::string FLMHost;
    std::string FDomain;
    std::string FUser;
};

void StartUpAuthenticationNTLMUnit();
void ShutDownAuthenticationNTLMUnit();

} // namespace jov
