// The client's option objects, the parser of the server's 101 reply, and the client connection: the
// upgrade request, the checks of the answer, and WebSocket over an HTTP/2 stream (the extended CONNECT).
#include "jovWebSocket_Client.h"

namespace jov {

// ---- options ----

void TjovWSOptionsClient::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSOptionsClient*>(Source)) {
        CleanDisconnect = src->CleanDisconnect;
        FragmentedMessages = src->FragmentedMessages;
        Origin = src->Origin;
        RaiseDisconnectExceptions = src->RaiseDisconnectExceptions;
        ValidateUTF8 = src->ValidateUTF8;
        MaxHandshakeSize = src->MaxHandshakeSize;
        FParameters = src->FParameters;
        return;
    }
    TPersistent::Assign(Source);
}

std::string TjovWSOptionsClient::Parameters() const {
    if (FParameters.empty() || FParameters[0] != '/') FParameters = "/" + FParameters;
    return FParameters;
}

void TjovWSOptionsClient::SetParameters(const std::string& AValue) {
    FParameters = AValue;
}

void TjovWSAuthenticationClient_Session::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSAuthenticationClient_Session*>(Source)) {
        ID = src->ID;
        Extensions = src->Extensions;
        Protocols = src->Protocols;
    }
    TjovWSAuthentication_Session::Assign(Source);
}

void TjovWSAuthenticationClient_URL::Assign(TPersistent* Source) {
    TjovWSAuthentication_URL::Assign(Source);
}

void TjovWSAuthenticationClient_Basic::Assign(TPersistent* Source) {
    TjovWSAuthentication_Basic::Assign(Source);
}

void TjovWSAuthenticationClient_Token::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSAuthenticationClient_Token*>(Source)) {
        JWT = src->JWT;
        OAuth = src->OAuth;
    }
    TjovWSAuthentication_Token::Assign(Source);
}

TjovWSAuthenticationClient_Options::TjovWSAuthenticationClient_Options()
    : FURL(MakeOwned<TjovWSAuthenticationClient_URL>()),
      FSession(MakeOwned<TjovWSAuthenticationClient_Session>()),
      FBasic(MakeOwned<TjovWSAuthenticationClient_Basic>()),
      FToken(MakeOwned<TjovWSAuthenticationClient_Token>()) {}

TjovWSAuthenticationClient_Options::~TjovWSAuthenticationClient_Options() = default;

void TjovWSAuthenticationClient_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSAuthenticationClient_Options*>(Source)) {
        Enabled = src->Enabled;
        User = src->User;
        Password = src->Password;
        FURL->Assign(src->URL());
        FSession->Assign(src->Session());
        FBasic->Assign(src->Basic());
        FToken->Assign(src->Token());
        return;
    }
    TjovWSAuthentication_Options::Assign(Source);
}

} // namespace jov
