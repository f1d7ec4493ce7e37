/*
 * Keeps the registered applications in a queue keyed by client id and creates that queue on first
 * use. The component's register, unregister and lookup calls all go through Apps() to the same
 * queue.
 */
#include "jovHTTP_OAuth_Server.h"

#include "jovBase_Helpers.h"

namespace jov {

void TjovHTTPOAuthApps::AddApp(const std::string& aName, const std::string& aRedirectURI,
                               const std::string& aClientId, const std::string& aClientSecret,
                               int32_t aExpiresIn, bool aRefreshToken) {
    auto app = MakeShared<TjovHTTPOAuthApp>();
    // The queue finds items by ID, so this assignment is what lets GetApp and RemoveApp work with
    // a client id.
    app->ID = aClientId;
    app->AppName = aName;
    app->ClientId = aClientId;
    app->ClientSecret = aClientSecret;
    app->ExpiresIn = aExpiresIn;
    app->RedirectURI = aRedirectURI;
    app->RefreshToken = aRefreshToken;
    AddItem(app);
}

bool TjovHTTPOAuthApps::RemoveApp(const std::string& aKey) {
    return DeleteItem(aKey);
}

TjovHTTPOAuthAppPtr TjovHTTPOAuthApps::GetApp(const std::string& aKey) const {
    // The cast of an empty pointer is again empty, so an unknown key gives nullptr. A found app is
    // shared: a caller's pointer outlives its removal.
    return std::dynamic_pointer_cast<TjovHTTPOAuthApp>(GetItem(aKey));
}

TjovHTTPComponentServer_OAuth::TjovHTTPComponentServer_OAuth(TComponent* AOwner)
    : TjovHTTPComponentServerAuthToken_Base(AOwner) {}

TjovHTTPComponentServer_OAuth::~TjovHTTPComponentServer_OAuth() = default;

TjovHTTPOAuthApps* TjovHTTPComponentServer_OAuth::Apps() {
    // Guards only the creation, so that two first callers cannot make two queues; the queue's
    // content has its own lock.
    std::lock_guard<std::mutex> guard(FAppsLock);
    if (!FApps) FApps = std::make_unique<TjovHTTPOAuthApps>();
    return FApps.get();
}

bool TjovHTTPComponentServer_OAuth::RegisterApp(const std::string& aName, const std::string& aRedirectURI,
                                                std::string& ClientId, std::string& ClientSecret) {
    TjovHTTPOAuthApps* apps = Apps();
    // Check and add as one step, so two registrations of one name cannot both pass.
    apps->LockList();
    // Releases the list on the early return, on success and when an exception passes through.
    struct TUnlock {
        TjovHTTPOAuthApps* A;
        ~TUnlock() { A->UnlockList(); }
    } unlock{apps};
    // On false, ClientId and ClientSecret keep what the caller had in them.
    if (apps->GetApp(aName)) return false;
    ClientId = NewGuidText();
    ClientSecret = NewGuidText();
    apps->AddApp(aName, aRedirectURI, ClientId, ClientSecret, 3600, true);
    return true;
}

bool TjovHTTPComponentServer_OAuth::UnRegisterApp(const std::string& aKey) {
    return Apps()->RemoveApp(aKey);
}

TjovHTTPOAuthAppPtr TjovHTTPComponentServer_OAuth::GetApp(const std::string& aKey) {
    return Apps()->GetApp(aKey);
}

} // namespace jov
