// Base of the OAuth server components: the registered applications, found by their client id.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "jovHTTP_Classes.h"
#include "jovWebSocket_Classes_Queues.h"

namespace jov {

// A registered application; its queue ID is the client id.
class TjovHTTPOAuthApp : public TjovQueueItemBase {
public:
    std::string AppName;
    std::string ClientId;
    std::string ClientSecret;
    // Seconds an access token lives.
    int32_t ExpiresIn = 3600;
    std::string RedirectURI;
    // Whether refresh tokens are issued.
    bool RefreshToken = true;
};

using TjovHTTPOAuthAppPtr = std::shared_ptr<TjovHTTPOAuthApp>;

class TjovHTTPOAuthApps : public TjovQueueBase {
public:
    void AddApp(const std::string& aName, const std::string& aRedirectURI, const std::string& aClientId,
                const std::string& aClientSecret, int32_t aExpiresIn, bool aRefreshToken);
    // Deletes the app whose client id equals aKey; false when there is none.
    bool RemoveApp(const std::string& aKey);
    // The app of that client id, or nullptr.
    TjovHTTPOAuthAppPtr GetApp(const std::string& aKey) const;
};

class TjovHTTPComponentServer_OAuth : public TjovHTTPComponentServerAuthToken_Base {
public:
    explicit TjovHTTPComponentServer_OAuth(TComponent* AOwner);
    ~TjovHTTPComponentServer_OAuth() override;

    // Made on first use.
    TjovHTTPOAuthApps* Apps();

    // False when an app with the client id aName exists; otherwise a new client id and secret (random,
    // 32 upper-case hexadecimal digits each), ExpiresIn 3600 and refresh tokens on.
    bool RegisterApp(const std::string& aName, const std::string& aRedirectURI, std::string& ClientId,
                     std::string& ClientSecret);
    bool UnRegisterApp(const std::string& aKey);
    TjovHTTPOAuthAppPtr GetApp(const std::string& aKey);

private:
    std::mutex FAppsLock;
    std::unique_ptr<TjovHTTPOAuthApps> FApps;
};

} // namespace jov
