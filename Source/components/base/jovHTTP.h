// The components as programs place them on a window.
#pragma once

#include "jovHTTP_JWT_Server.h"

namespace jov {

// Publishes JWTOptions, the five token events and Version of the JWT server component.
class TjovHTTP_JWT_Server : public TjovHTTPComponentServer_JWT {
public:
    explicit TjovHTTP_JWT_Server(TComponent* AOwner) : TjovHTTPComponentServer_JWT(AOwner) {}
};

} // namespace jov
