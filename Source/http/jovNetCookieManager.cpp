/*
 * Keeps cookies in one owned collection and carries them from responses to later requests. An
 * incoming value or a copied cookie first becomes an unstored item, then has to pass OnNewCookie
 * and AddCookie; an item that fails a step is freed. For a request, the stored cookies are
 * filtered, ordered and joined under the collection's lock. The collection exists only once
 * InitializeComponent has run, and the adding and generating methods rely on it.
 */
#include "jovNetCookieManager.h"

#include <algorithm>
#include <vector>

#include "jovNetHeaderList.h"
#include "jovNetURI.h"

namespace jov {

TNetCookieManager::TNetCookieManager(TComponent* AOwner) : TNetBaseComponent(AOwner) {}

TNetCookieManager::~TNetCookieManager() {
    if (FCookieCollection) {
        // An exception leaving a destructor would end the program. If the purge throws, OnDestroy
        // is skipped, but the collection is still freed below.
        try {
            FCookieCollection->RemoveExpiredCookies();
            // Inside a destructor the virtual call stops at this class, so a descendant's override
            // does not run here.
            DoDestroy();
        } catch (...) {
        }
        FCookieCollection.reset();
    }
}

void TNetCookieManager::InitializeComponent() {
    TNetBaseComponent::InitializeComponent();
    FCookieCollection = MakeOwned<TNetCookies>(this);
    DoAdd();
}

void TNetCookieManager::DoAdd() {
    if (OnCreate) OnCreate(this, FCookieCollection.get());
}

void TNetCookieManager::DoDestroy() {
    if (OnDestroy) OnDestroy(this, FCookieCollection.get());
}

bool TNetCookieManager::DoOnNewCookie(TNetCookie* ACookie) {
    bool accept = true;
    if (OnNewCookie) OnNewCookie(this, ACookie, accept);
    return accept;
}

void TNetCookieManager::AddServerCookie(const std::string& ACookie, TNetURI* AURL) {
    TNetCookie* cookie = FCookieCollection->Add();
    try {
        // The handler sees only cookies that parsed, and its refusal comes before AddCookie, so a
        // stored cookie of the same name, domain and path then stays.
        if (cookie->ParseServerCookie(ACookie, AURL) && DoOnNewCookie(cookie) &&
            FCookieCollection->AddCookie(cookie, AURL, true))
            return;
    } catch (...) {
        Free(cookie);
        throw;
    }
    // Also reached by an expired cookie: AddCookie drops the one it replaces and returns false.
    Free(cookie);
}

void TNetCookieManager::AddServerCookies(TStrings* ACookies, TNetURI* AURL) {
    if (!ACookies) return;
    for (int i = 0; i < ACookies->Count(); ++i)
        AddServerCookie(ACookies->Strings(i), AURL);
}

void TNetCookieManager::CopyCookie(TNetCookie* ACookie) {
    if (!ACookie || ACookie->Domain.empty()) return;
    TNetCookie* copy = FCookieCollection->Add();
    try {
        copy->Assign(ACookie);
        // With no URI, AddCookie's protocol check for HttpOnly cookies does not apply.
        if (DoOnNewCookie(copy) && FCookieCollection->AddCookie(copy, nullptr, true)) return;
    } catch (...) {
        Free(copy);
        throw;
    }
    Free(copy);
}

void TNetCookieManager::AddCookies(TNetCookieManager* ASource) {
    if (!ASource || ASource == this) return;
    // These copies are not offered to OnNewCookie.
    FCookieCollection->AddCookies(ASource->CookieCollection());
}

void TNetCookieManager::GenerateClientCookies(TNetURI* AURL, bool SecureOnly, TNetHeaderList* AHeaders) {
    if (!AURL || !AHeaders) return;

    std::string value;
    // The write lock, not the read lock: expired cookies go and LastAccessed of the sent cookies
    // changes, and two clients sharing this manager would otherwise write it at once. One hold serves
    // both, as RemoveExpiredCookies would remove them.
    TNetCookieList* list = FCookieCollection->LockCookieList(caReadWrite);
    try {
        // This frees cookies, so it must come before pointers are gathered.
        list->RemoveExpired();
        std::vector<TNetCookie*> allowed;
        for (int i = 0; i < list->Count(); ++i) {
            TNetCookie* cookie = list->Cookies(i);
            if (cookie->IsAllowed(AURL, SecureOnly)) allowed.push_back(cookie);
        }
        // Path "/docs/" (6 characters) goes before "/" (1); full ties keep their stored order.
        std::stable_sort(allowed.begin(), allowed.end(), [](const TNetCookie* a, const TNetCookie* b) {
            if (a->Path.size() != b->Path.size()) return a->Path.size() > b->Path.size();
            return a->CreatedAt < b->CreatedAt;
        });
        // The clock only for cookies that are sent (reading it costs a local-time conversion).
        const TDateTime now = allowed.empty() ? TDateTime(0) : Now();
        for (TNetCookie* cookie : allowed) {
            cookie->LastAccessed = now;
            if (!value.empty()) value += "; ";
            value += cookie->ClientCookie();
        }
    } catch (...) {
        FCookieCollection->UnlockCookieList(caReadWrite);
        throw;
    }
    // The text is now in a local string, so the header needs no lock.
    FCookieCollection->UnlockCookieList(caReadWrite);

    // One unfolded line: a folded Cookie header is obsolete and many servers refuse it.
    if (!value.empty()) AHeaders->Add("Cookie" + AHeaders->NameValueSeparator + value);
}

} // namespace jov
