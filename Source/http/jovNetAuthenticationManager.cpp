/*
 * Appends one record per call to an owned collection, each holding its own copies of the URI text
 * and the parameter lines, so a record does not depend on the scheme object or URI it came from.
 */
#include "jovNetAuthenticationManager.h"

#include "jovNetAuthentication.h"

namespace jov {

TNetAuthenticationItem::TNetAuthenticationItem(TCollection* ACollection)
    : TCollectionItem(ACollection), FURI(std::make_unique<TNetURI>()),
      FParams(std::make_unique<TStringList>()) {}

TNetAuthenticationItem::~TNetAuthenticationItem() = default;

void TNetAuthenticationItem::SetURL(TNetURI* AValue) {
    FURI->SetURI(AValue != nullptr ? AValue->URI() : "");
}

void TNetAuthenticationItem::SetParams(TStrings* AValue) {
    FParams->Clear();
    if (AValue != nullptr) FParams->AddStrings(AValue);
}

TNetAuthenticationCollection::TNetAuthenticationCollection(TPersistent* AOwner)
    : TOwnedCollection(AOwner, ItemClass<TNetAuthenticationItem>()) {}

TNetAuthenticationManager::TNetAuthenticationManager(TComponent* AOwner)
    : TNetBaseComponent(AOwner), FAuthentications(std::make_unique<TNetAuthenticationCollection>(this)) {}

TNetAuthenticationManager::~TNetAuthenticationManager() = default;

// AAuthentication must not be null, since its Params are read; a null AURL gives a record with an
// empty URI. Nothing is merged, so repeating a URI adds another record.
void TNetAuthenticationManager::AddAuthentication(TNetAuthentication* AAuthentication, TNetURI* AURL) {
    TNetAuthenticationItem* item = FAuthentications->Add();
    item->SetURL(AURL);
    item->SetParams(&AAuthentication->Params());
}

} // namespace jov
