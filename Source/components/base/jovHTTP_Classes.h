// Bases of the HTTP components: the common root, the server side with the base of the components that
// check authorisation tokens, and the client side's token makers with their token events.
#pragma once

#include <functional>
#include <string>

#include "jovBase_Classes.h"

namespace jov {

using TjovOnAuthToken = std::function<void(TObject* Sender, const std::string& TokenType,
                                           const std::string& Token, const std::string& Data)>;
using TjovOnAuthTokenError = std::function<void(TObject* Sender, const std::string& Error,
                                                const std::string& ErrorDescription, const std::string& Data)>;

class TjovHTTPComponent_Base : public TjovComponent_Base {
public:
    explicit TjovHTTPComponent_Base(TComponent* AOwner) : TjovComponent_Base(AOwner) {}
};

class TjovHTTPComponentServer_Base : public TjovHTTPComponent_Base {
public:
    explicit TjovHTTPComponentServer_Base(TComponent* AOwner) : TjovHTTPComponent_Base(AOwner) {}
};

// Base of the server components that decide whether a request carries a valid token.
class TjovHTTPComponentServerAuthToken_Base : public TjovHTTPComponentServer_Base {
public:
    explicit TjovHTTPComponentServerAuthToken_Base(TComponent* AOwner) : TjovHTTPComponentServer_Base(AOwner) {}
};

// Shared base of the client components that produce authorisation tokens: the token events and their
// firers, so the WebSocket and HTTP clients can take them over from any token maker.
class TjovHTTPComponentClientAuthToken_Base : public TjovComponent_Base {
public:
    explicit TjovHTTPComponentClientAuthToken_Base(TComponent* AOwner) : TjovComponent_Base(AOwner) {}

    TjovOnAuthToken OnAuthToken;
    TjovOnAuthTokenError OnAuthTokenError;

    // Call the event only when a handler is assigned.
    virtual void DoAuthToken(const std::string& ATokenType, const std::string& AToken, const std::string& AData);
    virtual void DoAuthTokenError(const std::string& AError, const std::string& AErrorDescription,
                                  const std::string& AData);
};

} // namespace jov
