// Cookies of both sides: TNetCookie parses "Set-Cookie" values by the storage model of RFC 6265 (and
// "Cookie" values for the server), decides whether a stored cookie goes out with a request and writes
// both wire forms. TNetCookies is the thread-safe store: a collection of cookie objects plus the ordered
// list of the cookies that count as stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "DateTime.h"
#include "Lists.h"
#include "Objects.h"
#include "StringList.h"
#include "Sync.h"

namespace jov {

class TNetURI;
class TNetCookies;

// The expiry a parsed cookie without Max-Age or Expires gets: 9999-12-31 23:59:59.999.
TDateTime CookieMaxExpiry();

// The default path of RFC 6265 5.1.4 for a request path: the text before its last "/" when that stands
// after the first character, else "/".
std::string CookieDefaultPath(std::string_view AURIPath);
// RFC 6265 5.1.3: both not empty, equal ignoring case, or the host ends in "." + domain and is a host
// name (no IP address text).
bool CookieDomainMatch(std::string_view AHost, std::string_view ADomain);
// RFC 6265 5.1.4, case-sensitive: the request path (a directory part ending in "/") equals the cookie
// path or lies below it.
bool CookiePathMatch(std::string_view AURIPath, std::string_view ACookiePath);

// The public-suffix list a "Set-Cookie" Domain is checked against (RFC 6265 5.3 step 5), in the format of
// publicsuffix.org; default "/usr/share/publicsuffix/public_suffix_list.dat". It is read when first
// needed and again after a change; an empty name, or a file that cannot be read, means no list.
std::string CookiePublicSuffixFile();
void SetCookiePublicSuffixFile(const std::string& AFileName);
// Whether the domain (lower case, no leading dot) may not carry cookies for hosts below it: with the
// list, when it is a public suffix; without it, when it has no dot between two labels.
bool IsCookiePublicSuffix(std::string_view ADomain);

class TNetCookie : public TCollectionItem {
public:
    explicit TNetCookie(TCollection* ACollection);
    // Takes the cookie out of the stored list (under the write lock) before it leaves the collection.
    ~TNetCookie() override;

    std::string CookieName;
    std::string Value;
    // The request host for a host-only cookie, else the domain attribute (lower case, no leading dot).
    std::string Domain;
    std::string Path;
    // Local time; 0 means no expiry.
    TDateTime Expires = 0;
    bool HttpOnly = false;
    bool Secure = false;
    bool HostOnly = false;
    bool Persistent = false;
    TDateTime CreatedAt = 0;
    TDateTime LastAccessed = 0;

    // Expiry set and before now.
    bool IsExpired() const;
    // -1 without expiry, else the whole seconds from now to the expiry (negative once expired).
    int64_t MaxAge() const;
    // The "Set-Cookie" value and the "Cookie" pair.
    std::string ServerCookie() const { return ServerCookieText(); }
    std::string ClientCookie() const { return ClientCookieText(); }

    virtual std::string ServerCookieText() const;
    virtual std::string ClientCookieText() const;
    // Whether the cookie goes out with a request to AURI; Secure cookies need SecureOnly (a secure
    // connection). A nil URI matches nothing.
    virtual bool IsAllowed(TNetURI* AURI, bool SecureOnly) const;
    // Takes the first name=value pair of a "Cookie" value; false when there is none.
    virtual bool ParseClientCookie(const std::string& ACookieText);
    // Fills the cookie from a "Set-Cookie" value received for AURI (nil: no request known) and tells
    // whether it may be stored.
    virtual bool ParseServerCookie(const std::string& ACookieText, TNetURI* AURI);

    // Copies every field from another cookie; anything else goes to the inherited assignment.
    void Assign(TPersistent* ASource) override;

    // The store this cookie belongs to, nil when its collection is none or another kind.
    TNetCookies* Cookies() const;
};

// The stored cookies in order. A plain list: it owns nothing; take it through LockCookieList.
class TNetCookieList : public TList {
public:
    TNetCookie* Cookies(int AIndex) const { return static_cast<TNetCookie*>(Items(AIndex)); }
    int IndexOfCookie(TNetCookie* ACookie) const { return IndexOf(ACookie); }
    // Takes the expired cookies out and frees them; the caller holds the store's write lock.
    void RemoveExpired();
};

enum TNetCookieAccess { caRead, caReadWrite };

// The cookie store. Every cookie object is an item of the collection, but only the cookies in the
// stored list count as stored. One multiple-reader/single-writer lock guards the list and the collection
// items alike, so a store shared by several clients can make and free cookies from any thread.
class TNetCookies : public TOwnedCollection {
public:
    explicit TNetCookies(TPersistent* AOwner = nullptr);
    ~TNetCookies() override;

    // A new empty cookie item, not yet stored.
    TNetCookie* Add();
    // Stores a cookie of this collection. With AReplaceOld a stored cookie of the same name, domain and
    // path goes (unless it is HttpOnly and AURI is given with a protocol other than http/https: then
    // nothing changes and the result is false); the new one takes over its CreatedAt. An expired cookie
    // is not stored (false), so an expired "Set-Cookie" deletes the cookie it replaces.
    bool AddCookie(TNetCookie* ACookie, TNetURI* AURI = nullptr, bool AReplaceOld = true);
    // Parses and stores with replacement; the new cookie, or nil (the item is freed) when refused.
    TNetCookie* AddServerCookie(const std::string& ACookie, TNetURI* AURI);
    void AddServerCookies(TStrings* ACookies, TNetURI* AURI);
    // Parses one "Cookie" pair and appends it to the stored list without any check; nil when none.
    TNetCookie* AddClientCookie(const std::string& ACookie);
    // A whole "Cookie" value: trimmed, cut at ";", each non-empty piece added.
    void AddClientCookies(const std::string& ACookies);
    void AddClientCookies(TStrings* ACookies);
    // Appends a copy of every stored cookie of the source (no replacement); nothing for itself or nil.
    void AddCookies(TNetCookies* ASource);
    // A TNetCookies (or nil) replaces the content; anything else goes to the collection's assignment.
    void Assign(TPersistent* ASource) override;

    TNetCookie* Cookie(int AIndex) const;
    // The first item from AFirstIndex on whose name (and domain) equal the given ones ignoring case.
    int GetCookieIndex(const std::string& AName, int AFirstIndex = 0) const;
    int GetCookieIndex(const std::string& AName, const std::string& ADomain, int AFirstIndex = 0) const;
    TNetCookie* GetCookieByNameAndDomain(const std::string& AName, const std::string& ADomain) const;

    // Frees every cookie, stored or not.
    void Clear();
    // Frees the stored cookies that have expired.
    void RemoveExpiredCookies();

    // Takes the read or the write lock and hands out the stored list; UnlockCookieList with the same
    // access releases it.
    TNetCookieList* LockCookieList(TNetCookieAccess AAccessType);
    void UnlockCookieList(TNetCookieAccess AAccessType);

private:
    friend class TNetCookie;
    void ClearLocked();
    TNetCookieList FCookieList;
    mutable TMultiReadExclusiveWriteSynchronizer FRWLock;
};

} // namespace jov
