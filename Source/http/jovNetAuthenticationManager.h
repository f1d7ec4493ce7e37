// Remembers completed authentications for the application: one record per URI with a copy of the
// scheme's parameters. The HTTP client only writes here.
#pragma once

#include <memory>
#include <string>

#include "StringList.h"
#include "jovNetBaseComponent.h"
#include "jovNetURI.h"

namespace jov {

class TNetAuthentication;

class TNetAuthenticationItem : public TCollectionItem {
public:
    explicit TNetAuthenticationItem(TCollection* ACollection);
    ~TNetAuthenticationItem() override;

    TNetURI& URL() { return *FURI; }
    // Copies the URI text.
    void SetURL(TNetURI* AValue);
    TStringList& Params() { return *FParams; }
    // Copies the lines.
    void SetParams(TStrings* AValue);

private:
    std::unique_ptr<TNetURI> FURI;
    std::unique_ptr<TStringList> FParams;
};

class TNetAuthenticationCollection : public TOwnedCollection {
public:
    explicit TNetAuthenticationCollection(TPersistent* AOwner);
    TNetAuthenticationItem* Add() { return static_cast<TNetAuthenticationItem*>(TCollection::Add()); }
    TNetAuthenticationItem* Items(int AIndex) const {
        return static_cast<TNetAuthenticationItem*>(TCollection::Items(AIndex));
    }
};

class TNetAuthenticationManager : public TNetBaseComponent {
public:
    explicit TNetAuthenticationManager(TComponent* AOwner = nullptr);
    ~TNetAuthenticationManager() override;

    TNetAuthenticationCollection& Authentications() { return *FAuthentications; }
    // Appends a record of the URI (without user information and fragment) and the scheme's parameters.
    virtual void AddAuthentication(TNetAuthentication* AAuthentication, TNetURI* AURL);

private:
    std::unique_ptr<TNetAuthenticationCollection> FAuthentications;
};

} // namespace jov
