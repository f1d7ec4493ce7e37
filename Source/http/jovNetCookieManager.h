// The cookie manager: the component an HTTP client links to keep cookies across requests. It stores the
// "Set-Cookie" values of responses (each offered to OnNewCookie first) and writes the "Cookie" header of
// the next request.
#pragma once

#include <functional>
#include <string>

#include "Objects.h"
#include "StringList.h"
#include "jovNetBaseComponent.h"
#include "jovNetCookie.h"

namespace jov {

class TNetURI;
class TNetHeaderList;

using TNetOnNewCookieEvent = std::function<void(TObject* ASender, TNetCookie* ACookie, bool& VAccept)>;
using TNetOnManagerEvent = std::function<void(TObject* ASender, TNetCookies* ACookieCollection)>;

class TNetCookieManager : public TNetBaseComponent {
public:
    explicit TNetCookieManager(TComponent* AOwner = nullptr);
    // Removes the expired cookies, raises OnDestroy, frees the collection.
    ~TNetCookieManager() override;

    TNetCookies* CookieCollection() const { return FCookieCollection.get(); }

    TNetOnManagerEvent OnCreate;
    TNetOnManagerEvent OnDestroy;
    // VAccept starts true; clearing it refuses the cookie.
    TNetOnNewCookieEvent OnNewCookie;

    // Parses, offers to OnNewCookie, stores with replacement; a refused cookie is freed.
    void AddServerCookie(const std::string& ACookie, TNetURI* AURL);
    void AddServerCookies(TStrings* ACookies, TNetURI* AURL);
    // Stores a copy when its domain is not empty, OnNewCookie accepts it and the store takes it.
    void CopyCookie(TNetCookie* ACookie);
    // Copies the stored cookies of another manager (nothing for itself or nil).
    void AddCookies(TNetCookieManager* ASource);
    // Adds one "Cookie" header with the cookies that go to AURL, longest path first, then oldest first;
    // no header when none does.
    void GenerateClientCookies(TNetURI* AURL, bool SecureOnly, TNetHeaderList* AHeaders);

protected:
    void InitializeComponent() override;
    virtual bool DoOnNewCookie(TNetCookie* ACookie);
    virtual void DoAdd();
    virtual void DoDestroy();

private:
    TOwned<TNetCookies> FCookieCollection;
};

} // namespace jov
