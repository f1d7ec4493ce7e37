// The "Digest" scheme (RFC 2617, and the older RFC 2069 form when the server names no qop), MD5 and
// MD5-sess only.
#pragma once

#include <memory>
#include <string>

#include "StringList.h"
#include "jovNetAuthentication.h"

namespace jov {

JOV_DECLARE_NET_EXCEPTION(ENetInvalidAlgorithm, ENetException);

class TNetDigestAuthentication : public TNetAuthentication {
public:
    // Fails with the FIPS error when MD5 is not allowed.
    TNetDigestAuthentication();

    std::string Authentication() override;
    void SetRequest(const std::string& AMethod, const std::string& AUri) override;

    std::string Method;
    std::string Uri;
    // The request body's octets, hashed when the header is made with qop "auth-int".
    std::string EntityBody;
    // Whether the next header hashes EntityBody (the server offers "auth-int" and not "auth").
    bool UsesEntityBody() const;

    const std::string& Realm() const { return FRealm; }
    const std::string& Nonce() const { return FNonce; }
    int NonceCount() const { return FNonceCount; }
    const std::string& Opaque() const { return FOpaque; }
    const std::string& Algorithm() const { return FAlgorithm; }
    bool Stale() const { return FStale; }
    TStringList& Domain() { return *FDomain; }
    TStringList& QopOptions() { return *FQopOptions; }

protected:
    TNetAuthWhatsNext DecideNextStep() override;
    int AuthStepCount() override { return 1; }
    // The client nonce of the next header: 16 random bytes from the kernel as hexadecimal.
    virtual std::string NewCNonce();

private:
    std::string FRealm;
    std::string FNonce;
    int FNonceCount = 0;
    std::string FOpaque;
    std::string FAlgorithm;
    bool FStale = false;
    std::unique_ptr<TStringList> FDomain;
    std::unique_ptr<TStringList> FQopOptions;
};

// Start-up step: registers "Digest"; shutdown unregisters it.
void StartUpAuthenticationDigestUnit();
void ShutDownAuthenticationDigestUnit();

} // namespace jov
