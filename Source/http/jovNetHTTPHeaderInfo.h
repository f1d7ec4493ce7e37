// The header records of the HTTP layer: typed fields translated from the raw header lines of a received
// message (ParseRawHeaders) and back into raw lines before one is written (BuildRawHeaders). The entity
// record holds what every message has; the request and response records add their own fields. Byte
// ranges and the proxy settings complete the unit.
//
// Records are created through New<T>(owner) (or MakeOwned): AfterConstruction runs the kind's own Clear.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "DateTime.h"
#include "Objects.h"
#include "jovNetHeaderList.h"

namespace jov {

class TStream;

// ---- Authentication ------------------------------------------------------------------------------------

// What the header records need of an authentication scheme: its credentials as parameters and the
// header value it produces. The scheme classes derive from it (their Authentication() is the value they
// send; SetAuthParam stores into their parameter list); the records own the object they hold. The unit
// of the schemes installs a maker of its Basic scheme with SetBasicAuthenticationFactory at start-up.
class TNetHeaderAuthentication : public TPersistent {
public:
    // The value of the Authorization (or Proxy-Authorization) header; empty sends no header.
    virtual std::string Authentication() = 0;
    // Sets one parameter of the scheme; the records set "Username" and "Password".
    virtual void SetAuthParam(const std::string& AName, const std::string& AValue) = 0;
};

// Makes a new Basic scheme object (to be freed with Free), or nullptr when there is none.
using TNetBasicAuthenticationFactory = TNetHeaderAuthentication* (*)();

// The Basic scheme is installed by the authentication unit at start-up; until then (and after it is
// cleared with nullptr) BasicAuthentication sets no header.
void SetBasicAuthenticationFactory(TNetBasicAuthenticationFactory AFactory);
TNetBasicAuthenticationFactory BasicAuthenticationFactory();

// ---- Default user agent --------------------------------------------------------------------------------

// The user agent a request record starts with; it may be changed at run time from any thread.
std::string DefaultUserAgent();
void SetDefaultUserAgent(const std::string& AValue);

// ---- Byte ranges ---------------------------------------------------------------------------------------

class TNetEntityRange : public TCollectionItem {
public:
    explicit TNetEntityRange(TCollection* ACollection) : TCollectionItem(ACollection) {}

    // -1 = unset.
    int64_t StartPos = -1;
    int64_t EndPos = -1;
    int64_t SuffixLength = -1;

    // "0-499", "500-", "-500", or '' when nothing is set.
    std::string Text() const;
    void SetText(std::string_view AValue);

    void Assign(TPersistent* ASource) override;
};

class TNetEntityRanges : public TOwnedCollection {
public:
    explicit TNetEntityRanges(TPersistent* AOwner);

    TNetEntityRange* Add() { return static_cast<TNetEntityRange*>(TCollection::Add()); }
    TNetEntityRange* Items(int Index) const {
        return static_cast<TNetEntityRange*>(TCollection::Items(Index));
    }

    // "bytes" at creation and whenever set to an empty or blank text.
    const std::string& Units() const { return FUnits; }
    void SetUnits(std::string_view AValue);

    // "bytes=0-499,-500"; '' without items.
    std::string Text() const;
    void SetText(std::string_view AValue);

    void Assign(TPersistent* ASource) override;

private:
    std::string FUnits = "bytes";
};

// ---- Entity header record ------------------------------------------------------------------------------

class TNetEntityHeaderInfo : public TPersistent {
public:
    explicit TNetEntityHeaderInfo(TPersistent* AOwner);
    ~TNetEntityHeaderInfo() override;

    void AfterConstruction() override;
    void AssignTo(TPersistent* ADest) override;

    virtual void ParseRawHeaders();
    virtual void BuildRawHeaders();
    virtual void Clear();

    // The server, the client or another record this one belongs to.
    TPersistent* Owner() const { return FOwner; }

    // The message's header lines.
    TNetHeaderList& RawHeaders() { return *FRawHeaders; }
    const TNetHeaderList& RawHeaders() const { return *FRawHeaders; }
    // Extra lines that BuildRawHeaders appends verbatim; setting copies the lines. Made on first use.
    TNetHeaderList& CustomHeaders() { return MadeCustomHeaders(); }
    const TNetHeaderList& CustomHeaders() const { return MadeCustomHeaders(); }
    void SetCustomHeaders(TNetHeaderList* AValue);

    std::string CacheControl;
    std::string CharSet;
    std::string Connection;
    std::string ContentDisposition;
    std::string ContentEncoding;
    std::string ContentLanguage;
    std::string ContentVersion;
    std::string ContentRangeUnits;
    std::string ETag;
    std::string Pragma;
    std::string TransferEncoding;
    int64_t ContentRangeStart = -1;
    int64_t ContentRangeEnd = -1;
    int64_t ContentRangeInstanceLength = -1;
    // Local time; 0 = none.
    TDateTime Date = 0;
    TDateTime Expires = 0;
    TDateTime LastModified = 0;

    // The media type without its charset parameter; setting it also settles CharSet.
    const std::string& ContentType() const { return FContentType; }
    void SetContentType(std::string_view AValue);

    // -1 = not known.
    int64_t ContentLength() const { return FContentLength; }
    void SetContentLength(int64_t AValue);
    bool HasContentLength = false;

    // Date becomes the current time; while it holds that value, its line is written from the instant
    // itself (a wire date is UTC), with no round trip through local time.
    void SetDateToNow();
    // The text of the Date field as the head carries it; empty while Date is not set.
    std::string DateFieldText() const;
    // Whether a custom line was added (without making the list).
    bool HasCustomHeaders() const { return FCustomHeaders && FCustomHeaders->Count() > 0; }

    bool HasContentRange() const { return ContentRangeEnd >= 0; }
    bool HasContentRangeInstance() const { return ContentRangeInstanceLength >= 0; }

protected:
    // Makes the record read as one just made for AOwner, so that a record can serve message after
    // message: every field its default, the custom lines gone, the raw lines empty in a list with the
    // settings it was made with (a list whose settings were changed is made anew).
    void ResetAsNew(TPersistent* AOwner);
    // Empties a text (or byte array) of a record that is reused; a large one gives its storage back, so a
    // record kept for the next message holds no more than a small one would.
    template <typename T> static void ResetStorage(T& AText) {
        if (AText.capacity() > 1024)
            T().swap(AText);
        else
            AText.clear();
    }
    // Whether the first component among the owners is being loaded from stored properties.
    bool OwnerIsLoading() const;
    void AssignEntityTo(TNetEntityHeaderInfo* ADest) const;
    // Sets the entity fields from the values and line indexes TNetHeaderList::ValuesOf gives for the
    // entity's header names (the response finds its own names in the same pass).
    void ApplyEntityValues(std::string* AValues, const int* AIndexes);

    TPersistent* FOwner;
    // The first component among the owners (the chain is fixed at construction), found on first use.
    mutable const TComponent* FOwnerComponent = nullptr;
    mutable bool FOwnerComponentFound = false;
    std::unique_ptr<TNetHeaderList> FRawHeaders;
    std::string FContentType;
    int64_t FContentLength = -1;
    // What SetDateToNow stored in Date, and the Unix second it was taken at.
    TDateTime FDateOfNow = 0;
    int64_t FDateOfNowSeconds = 0;

private:
    TNetHeaderList& MadeCustomHeaders() const;
    mutable std::unique_ptr<TNetHeaderList> FCustomHeaders;
};

// ---- Request header record -----------------------------------------------------------------------------

class TNetRequestHeaderInfo : public TNetEntityHeaderInfo {
public:
    explicit TNetRequestHeaderInfo(TPersistent* AOwner);
    ~TNetRequestHeaderInfo() override;

    void AssignTo(TPersistent* ADest) override;
    void ParseRawHeaders() override;
    void BuildRawHeaders() override;
    void Clear() override;

    std::string Accept;
    std::string AcceptCharSet;
    std::string AcceptEncoding;
    std::string AcceptLanguage;
    std::string From;
    std::string Host;
    std::string Password;
    std::string ProxyConnection;
    std::string Referer;
    std::string UserAgent;
    std::string Username;
    std::string MethodOverride;
    bool BasicAuthentication = false;

    TNetEntityRanges& Ranges() { return *FRanges; }
    const TNetEntityRanges& Ranges() const { return *FRanges; }
    // The text form of Ranges.
    std::string Range() const { return FRanges->Text(); }
    void SetRange(std::string_view AValue) { FRanges->SetText(AValue); }

    // The scheme whose text goes into "Authorization"; owned, freed with the record.
    TOwned<TNetHeaderAuthentication> Authentication;

protected:
    // The entity's reset and the request fields' defaults.
    void ResetAsNew(TPersistent* AOwner);

private:
    std::unique_ptr<TNetEntityRanges> FRanges;
};

// ---- Response header record ----------------------------------------------------------------------------

class TNetResponseHeaderInfo : public TNetEntityHeaderInfo {
public:
    explicit TNetResponseHeaderInfo(TPersistent* AOwner);

    void ParseRawHeaders() override;
    void BuildRawHeaders() override;
    void Clear() override;

    std::string AcceptPatch;
    std::string AcceptRanges;
    std::string Location;
    std::string ProxyConnection;
    std::string Server;

    // Every "WWW-Authenticate" and "Proxy-Authenticate" value; setting copies the lines. Made on first
    // use.
    TNetHeaderList& WWWAuthenticate();
    void SetWWWAuthenticate(TNetHeaderList* AValue);
    TNetHeaderList& ProxyAuthenticate();
    void SetProxyAuthenticate(TNetHeaderList* AValue);

    // The challenge lists, or nullptr while none was made.
    TNetHeaderList* WWWAuthenticateIfMade() const { return FWWWAuthenticate.get(); }
    TNetHeaderList* ProxyAuthenticateIfMade() const { return FProxyAuthenticate.get(); }

protected:
    // The entity's reset and the response fields' defaults; the challenge lists are gone.
    void ResetAsNew(TPersistent* AOwner);

private:
    std::unique_ptr<TNetHeaderList> FWWWAuthenticate;
    std::unique_ptr<TNetHeaderList> FProxyAuthenticate;
};

// ---- Meta tags of an HTML document ---------------------------------------------------------------------

class TNetMetaHTTPEquiv : public TNetEntityHeaderInfo {
public:
    explicit TNetMetaHTTPEquiv(TPersistent* AOwner) : TNetEntityHeaderInfo(AOwner) {}

    // Reads the HTTP-EQUIV meta tags of the HTML in AStream into RawHeaders and the fields; a charset
    // named by the document overrides CharSet.
    void ProcessMetaHTTPEquiv(TStream* AStream);
};

// ---- Proxy settings ------------------------------------------------------------------------------------

class TNetProxyConnectionInfo : public TPersistent {
public:
    TNetProxyConnectionInfo() = default;
    ~TNetProxyConnectionInfo() override;

    void AfterConstruction() override;
    void AssignTo(TPersistent* ADest) override;
    void Clear();

    const std::string& ProxyServer() const { return FProxyServer; }
    // A different server (ignoring case) drops the cached Authentication.
    void SetProxyServer(std::string_view AValue);
    int ProxyPort() const { return FProxyPort; }
    // A different port drops the cached Authentication.
    void SetProxyPort(int AValue);
    std::string ProxyUsername;
    std::string ProxyPassword;
    bool BasicAuthentication = false;

    // Sets "Proxy-Authorization" in AHeaders from the Authentication object (a Basic one is made when
    // BasicAuthentication is on and there is none); nothing when its text is empty.
    void SetHeaders(TNetHeaderList* AHeaders);

    TOwned<TNetHeaderAuthentication> Authentication;

private:
    std::string FProxyServer;
    int FProxyPort = 0;
};

} // namespace jov
