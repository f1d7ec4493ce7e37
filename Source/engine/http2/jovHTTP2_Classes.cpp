/*
 * Converts HTTP/2 method names, raises protocol errors, and implements the request record and the
 * push-promise list. Cookie and link lists are created only when something asks for them through
 * Cookies() or Links(), so read-only paths test the pointer first. Push promises are stored under
 * their request path as the item ID, which is also the key for looking up their links.
 */
#include "jovHTTP2_Classes.h"

namespace jov {

namespace {
// Indexed directly by Th2Methods, so the order must match the enum: index 1 is "GET" for h2meGet.
constexpr const char* kMethodTexts[] = {"HEAD", "GET",    "POST",    "OPTIONS", "TRACE",
                                        "PUT",  "DELETE", "CONNECT", "PATCH"};
}

const char* Th2MethodText(Th2Methods aMethod) {
    return kMethodTexts[aMethod];
}

bool Th2MethodFromText(std::string_view aText, Th2Methods& aMethod) {
    // h2mePatch is the last enumerator and bounds the search. The comparison is case-sensitive, so
    // "get" returns false and leaves aMethod unchanged.
    for (int i = 0; i <= h2mePatch; i++) {
        if (aText == kMethodTexts[i]) {
            aMethod = static_cast<Th2Methods>(i);
            return true;
        }
    }
    return false;
}

void RaiseHTTP2Error(Th2ErrorCodes aErrorCode, const std::string& aMessage, Th2ErrorResponse aErrorResponse,
                     uint32_t aStreamIdentifier) {
    throw TjovHTTP2Exception(aErrorCode, aMessage, aErrorResponse, aStreamIdentifier);
}

TjovHTTP2Request::TjovHTTP2Request() : FCustomHeaders(MakeOwned<TStringList>()) {}

TjovHTTP2Request::~TjovHTTP2Request() = default;

void TjovHTTP2Request::Assign(TPersistent* aSource) {
    auto* src = dynamic_cast<TjovHTTP2Request*>(aSource);
    if (!src) {
        TPersistent::Assign(aSource);
        return;
    }
    // Assigning a request to itself would only copy each field and list onto itself.
    if (src == this) return;
    Accept = src->Accept;
    AcceptCharSet = src->AcceptCharSet;
    AcceptEncoding = src->AcceptEncoding;
    AcceptLanguage = src->AcceptLanguage;
    BearerToken = src->BearerToken;
    CacheControl = src->CacheControl;
    CharSet = src->CharSet;
    Connection = src->Connection;
    ContentDisposition = src->ContentDisposition;
    ContentType = src->ContentType;
    ContentVersion = src->ContentVersion;
    ETag = src->ETag;
    From = src->From;
    Host = src->Host;
    ID = src->ID;
    Password = src->Password;
    Referer = src->Referer;
    TransferEncoding = src->TransferEncoding;
    Username = src->Username;
    UserAgent = src->UserAgent;
    BasicAuthentication = src->BasicAuthentication;
    BearerAuthentication = src->BearerAuthentication;
    Date = src->Date;
    Expires = src->Expires;
    LastModified = src->LastModified;
    Method = src->Method;
    URL = src->URL;
    FCustomHeaders->SetText(src->FCustomHeaders->Text());
    // Cookies left from an earlier use must not survive the copy: when the source has no list, an
    // existing one here is emptied, and none is created.
    if (src->FCookies)
        Cookies()->SetText(src->FCookies->Text());
    else if (FCookies)
        FCookies->Clear();
    Redirect = src->Redirect;
}

TStringList* TjovHTTP2Request::Cookies() {
    if (!FCookies) FCookies = MakeOwned<TStringList>();
    return FCookies.get();
}

void TjovHTTP2Request::AddCookie(const std::string& aName, const std::string& aValue) {
    Cookies()->Add(aName + "=" + aValue);
}

void TjovHTTP2Request::ClearCookies() {
    if (FCookies) FCookies->Clear();
}

std::string TjovHTTP2Request::GetCookiesHeader() {
    std::string result;
    // Tests the field instead of calling Cookies(), which would create a list just to find it
    // empty.
    if (!FCookies) return result;
    for (int i = 0; i < FCookies->Count(); i++) {
        if (i > 0) result += ';';
        result += FCookies->Strings(i);
    }
    return result;
}

TjovHTTP2PushPromiseItem::~TjovHTTP2PushPromiseItem() = default;

TStringList* TjovHTTP2PushPromiseItem::Links() {
    if (!FLinks) FLinks = MakeOwned<TStringList>();
    return FLinks.get();
}

void TjovHTTP2PushPromiseList::AddPushPromise(const std::string& aPath, TStrings* aLinks) {
    auto item = MakeShared<TjovHTTP2PushPromiseItem>();
    item->ID = aPath;
    // The link strings are copied, so the caller keeps its own list. A null aLinks still adds the
    // item, but GetPushPromiseLinks then returns nullptr for it.
    if (aLinks)
        for (int i = 0; i < aLinks->Count(); i++)
            item->Links()->Add(aLinks->Strings(i));
    AddItem(item);
}

TStringList* TjovHTTP2PushPromiseList::GetPushPromiseLinks(const std::string& aPath) const {
    // The cast is unchecked and relies on the queue holding only TjovHTTP2PushPromiseItem objects,
    // the type AddPushPromise adds.
    auto item = std::static_pointer_cast<TjovHTTP2PushPromiseItem>(GetItem(aPath));
    if (!item || !item->HasLinks()) return nullptr;
    // The pointer is valid only while the item lives, so it must not be used after the item has
    // left the queue.
    return item->Links();
}

} // namespace jov
