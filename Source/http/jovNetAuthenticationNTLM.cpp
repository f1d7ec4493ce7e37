/*
 * Answers an NTLM challenge with messages built in the program itself. DecideNextStep moves
 * FCurrentStep, and Authentication builds the header for the step reached: the Type 1 message in
 * step 1, the Type 3 answer in step 2, nothing in step 3. The two must therefore be called in
 * turn.
 */
#include "jovNetAuthenticationNTLM.h"

#include "jovNetCoderMIME.h"
#include "jovNetGlobalProtocols.h"
#include "jovNetNTLM.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetSSLOpenSSLContext.h"

namespace jov {

TNetNTLMAuthentication::TNetNTLMAuthentication() {
    if (!LoadOpenSSL()) ENetOSSLCouldNotLoadSSLLibrary::Toss("Could not load SSL library.");
}

void TNetNTLMAuthentication::SetUsername(const std::string& AValue) {
    if (AValue == Username()) return;
    TNetAuthentication::SetUsername(AValue);
    // "CORP\kim" gives domain CORP and user kim; a plain "kim" also clears the domain left by an
    // earlier name.
    size_t bs = AValue.find('\\');
    if (bs == std::string::npos) {
        FDomain.clear();
        FUser = AValue;
    } else {
        FDomain = AValue.substr(0, bs);
        FUser = AValue.substr(bs + 1);
    }
}

TNetAuthWhatsNext TNetNTLMAuthentication::DecideNextStep() {
    switch (FCurrentStep) {
    case 0:
        if (Username().empty()) return wnAskTheProgram;
        FCurrentStep = 1;
        return wnDoRequest;
    case 1:
    case 2:
        ++FCurrentStep;
        return wnDoRequest;
    // The answer belongs to step 2, so a call from here means failure; Reset lets a later call
    // begin again at step 1.
    case 3:
        Reset();
        return wnFail;
    default:
        return wnDoRequest;
    }
}

std::string TNetNTLMAuthentication::Authentication() {
    if (FCurrentStep == 1) {
        // A new negotiation gets a new challenge: answering the stored one would fail it.
        FNTLMInfo.clear();
        FLMHost = LocalComputerName();
        return "NTLM " + BuildNTLMType1(FDomain, FLMHost);
    }
    if (FCurrentStep != 2) return {};
    if (FNTLMInfo.empty()) FNTLMInfo = ChallengeData("NTLM");
    // Without challenge data there is nothing to answer, so the negotiation goes back to step 0.
    if (FNTLMInfo.empty()) {
        Reset();
        throw ENetSilentException(std::string());
    }
    TNetBytes challenge = NTLMServerChallenge(TNetDecoderMIME::DecodeBytes(FNTLMInfo));
    return "NTLM " + BuildNTLMType3(FDomain, FLMHost, FUser, challenge, Password());
}

void StartUpAuthenticationNTLMUnit() {
    RegisterAuthScheme("NTLM", AuthSchemeClass<TNetNTLMAuthentication>());
}

void ShutDownAuthenticationNTLMUnit() {
    UnregisterAuthScheme("NTLM");
}

} // namespace jov
