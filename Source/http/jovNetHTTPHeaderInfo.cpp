#include "jovNetHTTPHeaderInfo.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <iterator>
#include <mutex>
#include <vector>

#include "Streams.h"
#include "Text.h"
#include "jovNetGlobal.h"
#include "jovNetGlobalProtocols.h"

namespace jov {

// ---- Authentication ------------------------------------------------------------------------------------

namespace {

std::atomic<TNetBasicAuthenticationFactory> GBasicAuthenticationFactory{nullptr};

std::mutex& UserAgentLock() {
    static std::mutex lock;
    return lock;
}

std::string& UserAgentValue() {
    static std::string value = "Mozilla/3.0 (compatible; Ravelnet Library)";
    return value;
}

// A new Basic scheme object with the given credentials, or nullptr when no scheme is installed.
TOwned<TNetHeaderAuthentication> NewBasicAuthentication(const std::string& AUsername,
                                                        const std::string& APassword) {
    const TNetBasicAuthenticationFactory factory = GBasicAuthenticationFactory.load();
    if (!factory) return nullptr;
    TOwned<TNetHeaderAuthentication> auth(factory());
    if (auth) {
        auth->SetAuthParam("Username", AUsername);
        auth->SetAuthParam("Password", APassword);
    }
    return auth;
}

// A decimal number of digits only, as HTTP writes lengths and positions; -1 for anything else ("+5",
// " 5x", "-1", "0x10", "*", a value past 64 bits).
int64_t DecimalOrMinusOne(std::string_view text) {
    if (text.empty()) return -1;
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return -1;
        const int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10) return -1;
        value = value * 10 + digit;
    }
    return value;
}

// Adds the lengths of one Content-Length value (a comma list) to those seen; false on an item that is
// no length or names another one.
bool AddContentLengths(std::string_view AValue, int64_t& VResult, bool& VSeen) {
    std::string_view rest = AValue;
    for (;;) {
        const size_t comma = rest.find(',');
        const int64_t n = DecimalOrMinusOne(Trim(rest.substr(0, comma)));
        if (n < 0 || (VSeen && n != VResult)) return false;
        VResult = n;
        VSeen = true;
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}

// The Content-Length of a message: every "Content-Length" header and every item of a comma list must
// name the same number; a conflict leaves the length unknown (-1), since the body's end could not be
// told apart from the next message. AFirst and AFirstValue are the first such header's line and value:
// when no later line has the name, that value alone decides.
int64_t ContentLengthOf(const TNetHeaderList& headers, int AFirst, const std::string& AFirstValue) {
    std::string_view sep = headers.NameValueSeparator;
    while (!sep.empty() && static_cast<unsigned char>(sep.back()) <= 0x20)
        sep.remove_suffix(1);
    bool more = sep.empty();
    for (int i = AFirst + 1; i < headers.Count() && !more; ++i) {
        const std::string_view line = headers.StringView(i);
        const size_t p = line.find(sep);
        more = p != std::string_view::npos && SameHeaderName(line.substr(0, p), "Content-Length");
    }
    int64_t result = -1;
    bool seen = false;
    if (!more) return AddContentLengths(AFirstValue, result, seen) ? result : -1;
    bool conflict = false;
    headers.ForEachValue("Content-Length", [&](const std::string& AValue) {
        if (!conflict && !AddContentLengths(AValue, result, seen)) conflict = true;
    });
    return conflict ? -1 : result;
}

void SetIfNotEmpty(TNetHeaderList& headers, std::string_view name, const std::string& value) {
    if (!value.empty()) headers.SetValue(name, value);
}

// Builds the raw lines of a record. While the list is known to hold no line of a name being set (a
// record sets each of its names once, into a list it has just cleared), the line SetValue would make is
// appended at once, without the search for an older one; every other case goes through SetValue.
// Letters, digits and "-" only (a charset name such as "utf-8"): no quoting rule quotes such a value.
bool IsPlainToken(std::string_view AText) {
    if (AText.empty()) return false;
    for (const char c : AText)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

class THeaderBuilder {
public:
    explicit THeaderBuilder(TNetHeaderList& AHeaders) : FHeaders(AHeaders) {
        // Room for the usual line, so it is not grown piece by piece.
        FLine.reserve(128);
    }

    // Custom lines have been merged in: a name may be there already.
    void SetMayHoldNames() { FFresh = false; }
    // No line has a name the builder did not set itself.
    bool Fresh() const { return FFresh; }

    // AName is one of this unit's literal field names (a token): only the value is outside input.
    void SetIfNotEmpty(std::string_view AName, std::string_view AValue) {
        if (AValue.empty()) return;
        TNetHeaderList& h = FHeaders;
        FLine.assign(AName);
        FLine += h.NameValueSeparator;
        FLine += AValue;
        // The short way takes a line SetValue would append as it stands (no folding: the line whole) or
        // right-trimmed (folding on: a line too short to fold).
        if (!FFresh || (h.FoldLines && FLine.size() >= static_cast<size_t>(std::max(h.FoldLength, 0))) ||
            h.NameValueSeparator.find('\r') != std::string::npos) {
            h.SetValue(AName, AValue);
            return;
        }
        CheckHeaderText(AValue, "value");
        size_t e = FLine.size();
        if (h.FoldLines)
            while (e > 0 && static_cast<unsigned char>(FLine[e - 1]) <= 0x20)
                --e;
        h.Add(std::string_view(FLine).substr(0, e));
    }

private:
    TNetHeaderList& FHeaders;
    std::string FLine;
    bool FFresh = true;
};

} // namespace

void SetBasicAuthenticationFactory(TNetBasicAuthenticationFactory AFactory) {
    GBasicAuthenticationFactory.store(AFactory);
}

TNetBasicAuthenticationFactory BasicAuthenticationFactory() {
    return GBasicAuthenticationFactory.load();
}

std::string DefaultUserAgent() {
    std::lock_guard<std::mutex> guard(UserAgentLock());
    return UserAgentValue();
}

void SetDefaultUserAgent(const std::string& AValue) {
    std::lock_guard<std::mutex> guard(UserAgentLock());
    UserAgentValue() = AValue;
}

// ---- Byte ranges ---------------------------------------------------------------------------------------

std::string TNetEntityRange::Text() const {
    if (StartPos >= 0 || EndPos >= 0) {
        if (EndPos >= 0) return IntToStr(StartPos) + "-" + IntToStr(EndPos);
        return IntToStr(StartPos) + "-";
    }
    if (SuffixLength >= 0) return "-" + IntToStr(SuffixLength);
    return std::string();
}

void TNetEntityRange::SetText(std::string_view AValue) {
    std::string s = Trim(AValue);
    if (s.empty()) {
        StartPos = EndPos = SuffixLength = -1;
        return;
    }
    const std::string first = ExtractToDelimiter(s, "-");
    const std::string second = ExtractToDelimiter(s, " ");
    if (!first.empty()) {
        StartPos = DecimalOrMinusOne(first);
        EndPos = DecimalOrMinusOne(second);
        SuffixLength = -1;
    } else {
        StartPos = EndPos = -1;
        SuffixLength = DecimalOrMinusOne(second);
    }
}

void TNetEntityRange::Assign(TPersistent* ASource) {
    if (auto* src = dynamic_cast<TNetEntityRange*>(ASource)) {
        StartPos = src->StartPos;
        EndPos = src->EndPos;
        SuffixLength = src->SuffixLength;
        return;
    }
    TCollectionItem::Assign(ASource);
}

TNetEntityRanges::TNetEntityRanges(TPersistent* AOwner)
    : TOwnedCollection(AOwner, ItemClass<TNetEntityRange>()) {}

void TNetEntityRanges::SetUnits(std::string_view AValue) {
    FUnits = Trim(AValue).empty() ? std::string("bytes") : std::string(AValue);
}

std::string TNetEntityRanges::Text() const {
    std::string list;
    for (int i = 0; i < Count(); ++i) {
        const std::string item = Items(i)->Text();
        if (item.empty()) continue;
        if (!list.empty()) list += ",";
        list += item;
    }
    return list.empty() ? std::string() : FUnits + "=" + list;
}

void TNetEntityRanges::SetText(std::string_view AValue) {
    std::string s = Trim(AValue);
    BeginUpdate();
    try {
        Clear();
        if (s.find('=') != std::string::npos)
            SetUnits(ExtractToDelimiter(s, "="));
        else
            SetUnits("");
        while (!s.empty()) {
            const std::string piece = Trim(ExtractToDelimiter(s, ","));
            if (piece.empty()) continue;
            TNetEntityRange* item = Add();
            try {
                item->SetText(piece);
            } catch (...) {
                Free(item);
                throw;
            }
        }
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TNetEntityRanges::Assign(TPersistent* ASource) {
    if (auto* src = dynamic_cast<TNetEntityRanges*>(ASource)) FUnits = src->FUnits;
    TCollection::Assign(ASource);
}

// ---- Entity header record ------------------------------------------------------------------------------

TNetEntityHeaderInfo::TNetEntityHeaderInfo(TPersistent* AOwner)
    : FOwner(AOwner), FRawHeaders(std::make_unique<TNetHeaderList>(QuoteHTTP)) {
    FRawHeaders->FoldLength = INT_MAX;
}

TNetEntityHeaderInfo::~TNetEntityHeaderInfo() = default;

namespace {

// Whether a record's line list still has every setting it was made with (FoldLines aside: the records
// set it themselves), so that clearing it makes it as new.
bool HasSettingsOfNew(const TNetHeaderList& AList) {
    static const TNetHeaderList fresh(QuoteHTTP);
    const TStrings& list = AList;
    const TStrings& made = fresh;
    return AList.FoldLength == INT_MAX && AList.NameValueSeparator == fresh.NameValueSeparator &&
           AList.QuoteType == fresh.QuoteType && AList.UnfoldLines == fresh.UnfoldLines &&
           list.NameValueSeparator == made.NameValueSeparator && list.Delimiter == made.Delimiter &&
           list.QuoteChar == made.QuoteChar && list.StrictDelimiter == made.StrictDelimiter &&
           list.UpdateCount() == 0 && list.LineBreak == made.LineBreak &&
           list.DefaultEncoding == made.DefaultEncoding && list.Encoding() == made.Encoding() &&
           AList.Duplicates == fresh.Duplicates && AList.OwnsObjects == fresh.OwnsObjects &&
           AList.Sorted() == fresh.Sorted() && AList.CaseSensitive() == fresh.CaseSensitive() &&
           !AList.OnChange && !AList.OnChanging;
}

} // namespace

void TNetEntityHeaderInfo::ResetAsNew(TPersistent* AOwner) {
    FOwner = AOwner;
    FOwnerComponent = nullptr;
    FOwnerComponentFound = false;
    for (std::string* text :
         {&CacheControl, &CharSet, &Connection, &ContentDisposition, &ContentEncoding, &ContentLanguage,
          &ContentVersion, &ContentRangeUnits, &ETag, &Pragma, &TransferEncoding, &FContentType})
        ResetStorage(*text);
    ContentRangeStart = ContentRangeEnd = ContentRangeInstanceLength = -1;
    Date = Expires = LastModified = 0;
    SetContentLength(-1);
    FDateOfNow = 0;
    FDateOfNowSeconds = 0;
    FCustomHeaders.reset();
    if (HasSettingsOfNew(*FRawHeaders)) {
        FRawHeaders->Clear();
        FRawHeaders->FoldLines = true;
    } else {
        FRawHeaders = std::make_unique<TNetHeaderList>(QuoteHTTP);
        FRawHeaders->FoldLength = INT_MAX;
    }
}

TNetHeaderList& TNetEntityHeaderInfo::MadeCustomHeaders() const {
    // Most messages have no custom line: the list is made when one is first asked for.
    if (!FCustomHeaders) {
        FCustomHeaders = std::make_unique<TNetHeaderList>(QuoteHTTP);
        FCustomHeaders->FoldLength = INT_MAX;
    }
    return *FCustomHeaders;
}

void TNetEntityHeaderInfo::AfterConstruction() {
    TPersistent::AfterConstruction();
    Clear();
}

void TNetEntityHeaderInfo::SetCustomHeaders(TNetHeaderList* AValue) {
    CustomHeaders().Assign(AValue);
}

void TNetEntityHeaderInfo::SetContentLength(int64_t AValue) {
    FContentLength = AValue;
    HasContentLength = AValue >= 0;
}

bool TNetEntityHeaderInfo::OwnerIsLoading() const {
    // Every Content-Type a message carries asks this; the walk through the owners is made once.
    if (!FOwnerComponentFound) {
        const TPersistent* owner = FOwner;
        while (owner) {
            if (auto* component = dynamic_cast<const TComponent*>(owner)) {
                FOwnerComponent = component;
                break;
            }
            auto* record = dynamic_cast<const TNetEntityHeaderInfo*>(owner);
            if (!record) break;
            owner = record->FOwner;
        }
        FOwnerComponentFound = true;
    }
    return FOwnerComponent != nullptr && FOwnerComponent->ComponentState().Contains(csLoading);
}

void TNetEntityHeaderInfo::SetContentType(std::string_view AValue) {
    if (AValue.empty()) {
        FContentType.clear();
        CharSet.clear();
        return;
    }
    std::string charset;
    // Parameters follow a ";": a value without one has no charset to take out.
    if (AValue.find(';') == std::string_view::npos)
        FContentType.assign(AValue);
    else
        FContentType = RemoveHeaderParam(AValue, "charset", charset, QuoteHTTP);
    // Asked only where CharSet could change (a walk through the owners otherwise).
    if ((!charset.empty() || CharSet.empty()) && OwnerIsLoading()) return;
    if (charset.empty() && CharSet.empty()) {
        // HeaderMediaType's text, looked at where FContentType holds it.
        const std::string_view mediaType =
            TrimView(std::string_view(FContentType).substr(0, FContentType.find(';')));
        const size_t slash = mediaType.find('/');
        const std::string_view top = mediaType.substr(0, slash);
        const std::string_view sub =
            slash == std::string_view::npos ? std::string_view() : mediaType.substr(slash + 1);
        if (SameText(top, "text")) {
            if (SameText(sub, "xml") || SameText(sub, "xml-external-parsed-entity") || EndsText("+xml", sub))
                charset = "us-ascii";
            else
                charset = "ISO-8859-1";
        }
    }
    if (!charset.empty()) CharSet = charset;
}

void TNetEntityHeaderInfo::Clear() {
    CacheControl.clear();
    CharSet.clear();
    Connection.clear();
    ContentDisposition.clear();
    ContentEncoding.clear();
    ContentLanguage.clear();
    FContentType.clear();
    ContentVersion.clear();
    ContentRangeUnits.clear();
    ETag.clear();
    SetContentLength(-1);
    ContentRangeStart = ContentRangeEnd = ContentRangeInstanceLength = -1;
    Date = Expires = LastModified = 0;
    FRawHeaders->Clear();
}

namespace {

enum {
    hCacheControl,
    hConnection,
    hContentVersion,
    hContentDisposition,
    hContentEncoding,
    hContentLanguage,
    hContentType,
    hContentRange,
    hDate,
    hLastModified,
    hExpires,
    hETag,
    hPragma,
    hTransferEncoding,
    hContentLength,
    hCount
};
constexpr std::string_view CEntityNames[hCount] = {"Cache-control",
                                                   "Connection",
                                                   "Content-Version",
                                                   "Content-Disposition",
                                                   "Content-Encoding",
                                                   "Content-Language",
                                                   "Content-Type",
                                                   "Content-Range",
                                                   "Date",
                                                   "Last-Modified",
                                                   "Expires",
                                                   "ETag",
                                                   "Pragma",
                                                   "Transfer-Encoding",
                                                   "Content-Length"};

// The entity's names followed by a record's own, so that one pass over the lines finds them all.
template <size_t N>
constexpr std::array<std::string_view, hCount + N> EntityNamesAnd(const std::string_view (&AOwn)[N]) {
    std::array<std::string_view, hCount + N> all{};
    for (size_t k = 0; k < hCount; ++k)
        all[k] = CEntityNames[k];
    for (size_t k = 0; k < N; ++k)
        all[hCount + k] = AOwn[k];
    return all;
}

} // namespace

void TNetEntityHeaderInfo::ParseRawHeaders() {
    std::string values[hCount];
    int at[hCount];
    FRawHeaders->ValuesOf(CEntityNames, values, hCount, at);
    ApplyEntityValues(values, at);
}

void TNetEntityHeaderInfo::ApplyEntityValues(std::string* values, const int* at) {
    const TNetHeaderList& h = *FRawHeaders;
    CacheControl = std::move(values[hCacheControl]);
    Connection = std::move(values[hConnection]);
    ContentVersion = std::move(values[hContentVersion]);
    ContentDisposition = std::move(values[hContentDisposition]);
    ContentEncoding = std::move(values[hContentEncoding]);
    ContentLanguage = std::move(values[hContentLanguage]);
    SetContentType(values[hContentType]);
    // Every Content-Length line counts, so they are looked at only when there is one.
    SetContentLength(at[hContentLength] < 0 ? -1
                                            : ContentLengthOf(h, at[hContentLength], values[hContentLength]));

    ContentRangeStart = ContentRangeEnd = ContentRangeInstanceLength = -1;
    ContentRangeUnits.clear();
    std::string& range = values[hContentRange];
    if (!range.empty()) {
        ContentRangeUnits = ExtractToDelimiter(range, " ");
        std::string span = ExtractToDelimiter(range, "/");
        const std::string instance = ExtractToDelimiter(range, " ");
        ContentRangeStart = DecimalOrMinusOne(ExtractToDelimiter(span, "-"));
        ContentRangeEnd = DecimalOrMinusOne(span);
        ContentRangeInstanceLength = DecimalOrMinusOne(instance);
    }

    const std::string& date = values[hDate];
    Date = date.empty() ? Now() : InternetDateToLocal(date);
    // (An empty text is no date: 0, as the parser would say.)
    LastModified = values[hLastModified].empty() ? 0 : InternetDateToLocal(values[hLastModified]);

    const std::string expires = Trim(values[hExpires]);
    int64_t seconds = 0;
    if (expires.empty()) {
        Expires = 0;
    } else if (TryStrToInt64(expires, seconds)) {
        // A lifetime past the last representable date would format as a date in the past (or a year
        // of more than four digits); it stops at the end of year 9999 UTC.
        const TDateTime now = Now();
        const TDateTime latest = UTCToLocal(EncodeDateTime(9999, 12, 31, 23, 59, 59, 0));
        const double days = static_cast<double>(seconds) / SecsPerDay;
        Expires = seconds < 0 ? 0 : (days >= latest - now ? latest : now + days);
    } else {
        Expires = InternetDateToLocal(expires);
        // An unreadable date means "already expired".
        if (Expires == 0) Expires = IncSecond(Now(), -1);
    }

    ETag = std::move(values[hETag]);
    Pragma = std::move(values[hPragma]);
    TransferEncoding = std::move(values[hTransferEncoding]);
}

void TNetEntityHeaderInfo::BuildRawHeaders() {
    TNetHeaderList& h = *FRawHeaders;
    h.Clear();
    THeaderBuilder b(h);
    b.SetIfNotEmpty("Connection", Connection);
    b.SetIfNotEmpty("Content-Version", ContentVersion);
    b.SetIfNotEmpty("Content-Disposition", ContentDisposition);
    b.SetIfNotEmpty("Content-Encoding", ContentEncoding);
    b.SetIfNotEmpty("Content-Language", ContentLanguage);
    if (!FContentType.empty()) {
        // Without a charset to set or one to remove the value stays as it is: its parameters are not
        // parsed for nothing on every response.
        const bool params = !CharSet.empty() || FContentType.find(';') != std::string::npos;
        if (b.Fresh() && !h.FoldLines && h.NameValueSeparator == ": ") {
            // What SetValue and then SetParams leave, made in one step: an unfolded "Name: value" line
            // reads back as the trimmed value, and the charset is set on that.
            if (params) {
                CheckHeaderText(FContentType, "value");
                CheckHeaderText(CharSet, "parameter value");
                const std::string_view type = TrimView(FContentType);
                if (FContentType.find(';') == std::string::npos && IsPlainToken(CharSet)) {
                    // A media type without parameters and a charset that needs no quotes: what the
                    // parameter step gives, without splitting anything.
                    std::string value;
                    if (!type.empty()) {
                        value.reserve(type.size() + 10 + CharSet.size());
                        value.append(type);
                        value += "; charset=";
                        value += CharSet;
                    }
                    b.SetIfNotEmpty("Content-Type", value);
                } else {
                    b.SetIfNotEmpty("Content-Type",
                                    SetHeaderParam(type, "charset", CharSet, h.ParamQuoting("Content-Type")));
                }
            } else {
                b.SetIfNotEmpty("Content-Type", FContentType);
            }
        } else {
            h.SetValue("Content-Type", FContentType);
            if (params) h.SetParams("Content-Type", "charset", CharSet);
        }
    }
    if (FContentLength >= 0) b.SetIfNotEmpty("Content-Length", IntToStr(FContentLength));
    b.SetIfNotEmpty("Cache-control", CacheControl);
    if (Date > 0) b.SetIfNotEmpty("Date", DateFieldText());
    b.SetIfNotEmpty("ETag", ETag);
    if (Expires > 0) b.SetIfNotEmpty("Expires", FormatHTTPDateFromLocal(Expires));
    b.SetIfNotEmpty("Pragma", Pragma);
    b.SetIfNotEmpty("Transfer-Encoding", TransferEncoding);
    if (HasCustomHeaders()) h.SetText(h.Text() + FCustomHeaders->Text());
}

std::string TNetEntityHeaderInfo::DateFieldText() const {
    if (!(Date > 0)) return std::string();
    return FDateOfNow > 0 && Date == FDateOfNow ? FormatHTTPDateOfUnixTime(FDateOfNowSeconds)
                                                : FormatHTTPDateFromLocal(Date);
}

void TNetEntityHeaderInfo::SetDateToNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    // The same value Now() gives for this instant.
    Date = UnixMsToDateTime(ms, false);
    FDateOfNow = Date;
    FDateOfNowSeconds = static_cast<int64_t>(ts.tv_sec);
}

void TNetEntityHeaderInfo::AssignEntityTo(TNetEntityHeaderInfo* d) const {
    d->FRawHeaders->Assign(FRawHeaders.get());
    MadeCustomHeaders();
    d->CustomHeaders().Assign(FCustomHeaders.get());
    d->CacheControl = CacheControl;
    d->CharSet = CharSet;
    d->Connection = Connection;
    d->ContentDisposition = ContentDisposition;
    d->ContentEncoding = ContentEncoding;
    d->ContentLanguage = ContentLanguage;
    d->FContentType = FContentType;
    d->ContentVersion = ContentVersion;
    d->ContentRangeUnits = ContentRangeUnits;
    d->ETag = ETag;
    d->Pragma = Pragma;
    d->TransferEncoding = TransferEncoding;
    d->FContentLength = FContentLength;
    d->HasContentLength = HasContentLength;
    d->ContentRangeStart = ContentRangeStart;
    d->ContentRangeEnd = ContentRangeEnd;
    d->ContentRangeInstanceLength = ContentRangeInstanceLength;
    d->Date = Date;
    d->Expires = Expires;
    d->LastModified = LastModified;
}

void TNetEntityHeaderInfo::AssignTo(TPersistent* ADest) {
    if (auto* dest = dynamic_cast<TNetEntityHeaderInfo*>(ADest)) {
        AssignEntityTo(dest);
        return;
    }
    TPersistent::AssignTo(ADest);
}

// ---- Request header record -----------------------------------------------------------------------------

TNetRequestHeaderInfo::TNetRequestHeaderInfo(TPersistent* AOwner)
    : TNetEntityHeaderInfo(AOwner), FRanges(std::make_unique<TNetEntityRanges>(this)) {
    Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
    UserAgent = DefaultUserAgent();
}

TNetRequestHeaderInfo::~TNetRequestHeaderInfo() = default;

void TNetRequestHeaderInfo::ResetAsNew(TPersistent* AOwner) {
    TNetEntityHeaderInfo::ResetAsNew(AOwner);
    ResetStorage(Accept);
    Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
    for (std::string* text : {&AcceptCharSet, &AcceptEncoding, &AcceptLanguage, &From, &Host, &Password,
                              &ProxyConnection, &Referer, &Username, &MethodOverride})
        ResetStorage(*text);
    UserAgent = DefaultUserAgent();
    BasicAuthentication = false;
    Authentication.reset();
    if (FRanges->Count() > 0 || FRanges->Units() != "bytes" || FRanges->UpdateCount() != 0)
        FRanges = std::make_unique<TNetEntityRanges>(this);
}

void TNetRequestHeaderInfo::Clear() {
    Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
    AcceptCharSet.clear();
    UserAgent = DefaultUserAgent();
    BasicAuthentication = false;
    FRanges->Clear();
    MethodOverride.clear();
    TNetEntityHeaderInfo::Clear();
}

void TNetRequestHeaderInfo::ParseRawHeaders() {
    // The entity's names and the request's own, found in one pass over the lines.
    static constexpr std::string_view own[] = {
        "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Host",
        "From",   "Referer",        "User-Agent",      "Range",           "X-HTTP-Method-Override"};
    static constexpr int count = static_cast<int>(std::size(own));
    static constexpr auto names = EntityNamesAnd(own);
    std::string all[hCount + count];
    int allAt[hCount + count];
    FRawHeaders->ValuesOf(names.data(), all, hCount + count, allAt);
    ApplyEntityValues(all, allAt);
    std::string* values = all + hCount;
    Accept = std::move(values[0]);
    AcceptCharSet = std::move(values[1]);
    AcceptEncoding = std::move(values[2]);
    AcceptLanguage = std::move(values[3]);
    Host = std::move(values[4]);
    From = std::move(values[5]);
    Referer = std::move(values[6]);
    UserAgent = std::move(values[7]);
    FRanges->SetText(values[8]);
    MethodOverride = std::move(values[9]);
}

void TNetRequestHeaderInfo::BuildRawHeaders() {
    TNetEntityHeaderInfo::BuildRawHeaders();
    TNetHeaderList& h = *FRawHeaders;
    // The entity part set none of these names; only custom lines can hold them.
    THeaderBuilder b(h);
    if (HasCustomHeaders()) b.SetMayHoldNames();
    b.SetIfNotEmpty("Proxy-Connection", ProxyConnection);
    b.SetIfNotEmpty("Host", Host);
    b.SetIfNotEmpty("Accept", Accept);
    b.SetIfNotEmpty("Accept-Charset", AcceptCharSet);
    b.SetIfNotEmpty("Accept-Encoding", AcceptEncoding);
    b.SetIfNotEmpty("Accept-Language", AcceptLanguage);
    b.SetIfNotEmpty("From", From);
    b.SetIfNotEmpty("Referer", Referer);
    b.SetIfNotEmpty("User-Agent", UserAgent);
    if (FRanges->Count() > 0) b.SetIfNotEmpty("Range", FRanges->Text());
    if (LastModified > 0) b.SetIfNotEmpty("If-Modified-Since", FormatHTTPDateFromLocal(LastModified));

    if (!Authentication && BasicAuthentication) Authentication = NewBasicAuthentication(Username, Password);
    if (Authentication) b.SetIfNotEmpty("Authorization", Authentication->Authentication());

    b.SetIfNotEmpty("X-HTTP-Method-Override", MethodOverride);
}

void TNetRequestHeaderInfo::AssignTo(TPersistent* ADest) {
    auto* entity = dynamic_cast<TNetEntityHeaderInfo*>(ADest);
    if (!entity) {
        TPersistent::AssignTo(ADest);
        return;
    }
    AssignEntityTo(entity);
    if (auto* d = dynamic_cast<TNetRequestHeaderInfo*>(ADest)) {
        d->Accept = Accept;
        d->AcceptCharSet = AcceptCharSet;
        d->AcceptEncoding = AcceptEncoding;
        d->AcceptLanguage = AcceptLanguage;
        d->From = From;
        d->Username = Username;
        d->Password = Password;
        d->Referer = Referer;
        d->UserAgent = UserAgent;
        d->BasicAuthentication = BasicAuthentication;
        d->FRanges->Assign(FRanges.get());
        d->MethodOverride = MethodOverride;
    }
}

// ---- Response header record ----------------------------------------------------------------------------

TNetResponseHeaderInfo::TNetResponseHeaderInfo(TPersistent* AOwner) : TNetEntityHeaderInfo(AOwner) {}

void TNetResponseHeaderInfo::ResetAsNew(TPersistent* AOwner) {
    TNetEntityHeaderInfo::ResetAsNew(AOwner);
    for (std::string* text : {&AcceptPatch, &AcceptRanges, &Location, &ProxyConnection, &Server})
        ResetStorage(*text);
    FWWWAuthenticate.reset();
    FProxyAuthenticate.reset();
}

TNetHeaderList& TNetResponseHeaderInfo::WWWAuthenticate() {
    if (!FWWWAuthenticate) FWWWAuthenticate = std::make_unique<TNetHeaderList>(QuoteHTTP);
    return *FWWWAuthenticate;
}

TNetHeaderList& TNetResponseHeaderInfo::ProxyAuthenticate() {
    if (!FProxyAuthenticate) FProxyAuthenticate = std::make_unique<TNetHeaderList>(QuoteHTTP);
    return *FProxyAuthenticate;
}

void TNetResponseHeaderInfo::Clear() {
    TNetEntityHeaderInfo::Clear();
    FContentType.clear();
    CharSet.clear();
    Location.clear();
    Server.clear();
    AcceptPatch.clear();
    AcceptRanges.clear();
    if (FWWWAuthenticate) FWWWAuthenticate->Clear();
    if (FProxyAuthenticate) FProxyAuthenticate->Clear();
}

void TNetResponseHeaderInfo::SetWWWAuthenticate(TNetHeaderList* AValue) {
    WWWAuthenticate().Assign(AValue);
}

void TNetResponseHeaderInfo::SetProxyAuthenticate(TNetHeaderList* AValue) {
    ProxyAuthenticate().Assign(AValue);
}

void TNetResponseHeaderInfo::ParseRawHeaders() {
    const TNetHeaderList& h = *FRawHeaders;
    // The entity's names and the response's own, found in one pass over the lines.
    static constexpr std::string_view own[] = {"Location",          "Server",        "Proxy-Connection",
                                               "Accept-Patch",      "Accept-Ranges", "WWW-Authenticate",
                                               "Proxy-Authenticate"};
    static constexpr int count = static_cast<int>(std::size(own));
    static constexpr auto names = EntityNamesAnd(own);
    std::string all[hCount + count];
    int allAt[hCount + count];
    h.ValuesOf(names.data(), all, hCount + count, allAt);
    ApplyEntityValues(all, allAt);
    std::string* values = all + hCount;
    const int* at = allAt + hCount;
    Location = std::move(values[0]);
    Server = std::move(values[1]);
    ProxyConnection = std::move(values[2]);
    // The challenge lists are filled from every line of their name, when there is one.
    if (FWWWAuthenticate) FWWWAuthenticate->Clear();
    if (at[5] >= 0) h.Extract("WWW-Authenticate", &WWWAuthenticate());
    if (FProxyAuthenticate) FProxyAuthenticate->Clear();
    if (at[6] >= 0) h.Extract("Proxy-Authenticate", &ProxyAuthenticate());
    AcceptPatch = std::move(values[3]);
    AcceptRanges = std::move(values[4]);
}

void TNetResponseHeaderInfo::BuildRawHeaders() {
    TNetEntityHeaderInfo::BuildRawHeaders();
    TNetHeaderList& h = *FRawHeaders;
    if (HasContentRange() || HasContentRangeInstance()) {
        const std::string units = ContentRangeUnits.empty() ? std::string("bytes") : ContentRangeUnits;
        const std::string span = HasContentRange()
                                     ? IntToStr(ContentRangeStart) + "-" + IntToStr(ContentRangeEnd)
                                     : std::string("*");
        const std::string instance =
            HasContentRangeInstance() ? IntToStr(ContentRangeInstanceLength) : std::string("*");
        h.SetValue("Content-Range", units + " " + span + "/" + instance);
    }
    SetIfNotEmpty(h, "Accept-Patch", AcceptPatch);
    SetIfNotEmpty(h, "Accept-Ranges", AcceptRanges);
    // LastModified is local time like every date of the record; the header is GMT.
    if (LastModified > 0) h.SetValue("Last-Modified", FormatHTTPDateFromLocal(LastModified));
}

// ---- Meta tags -----------------------------------------------------------------------------------------

void TNetMetaHTTPEquiv::ProcessMetaHTTPEquiv(TStream* AStream) {
    std::string charset;
    const int before = FRawHeaders->Count();
    ScanHTMLMeta(AStream, FRawHeaders.get(), charset);
    if (FRawHeaders->Count() > before) ParseRawHeaders();
    if (!charset.empty()) CharSet = charset;
}

// ---- Proxy settings ------------------------------------------------------------------------------------

TNetProxyConnectionInfo::~TNetProxyConnectionInfo() = default;

void TNetProxyConnectionInfo::AfterConstruction() {
    TPersistent::AfterConstruction();
    Clear();
}

void TNetProxyConnectionInfo::Clear() {
    SetProxyServer("");
    ProxyUsername.clear();
    ProxyPassword.clear();
    SetProxyPort(0);
}

void TNetProxyConnectionInfo::SetProxyServer(std::string_view AValue) {
    if (!SameText(AValue, FProxyServer)) Authentication.reset();
    FProxyServer = std::string(AValue);
}

void TNetProxyConnectionInfo::SetProxyPort(int AValue) {
    if (AValue != FProxyPort) Authentication.reset();
    FProxyPort = AValue;
}

void TNetProxyConnectionInfo::AssignTo(TPersistent* ADest) {
    if (auto* d = dynamic_cast<TNetProxyConnectionInfo*>(ADest)) {
        d->SetProxyServer(FProxyServer);
        d->SetProxyPort(FProxyPort);
        d->ProxyUsername = ProxyUsername;
        d->ProxyPassword = ProxyPassword;
        d->BasicAuthentication = BasicAuthentication;
        return;
    }
    TPersistent::AssignTo(ADest);
}

void TNetProxyConnectionInfo::SetHeaders(TNetHeaderList* AHeaders) {
    if (!AHeaders) return;
    if (!Authentication && BasicAuthentication)
        Authentication = NewBasicAuthentication(ProxyUsername, ProxyPassword);
    if (Authentication) {
        const std::string text = Authentication->Authentication();
        if (!text.empty()) AHeaders->SetValue("Proxy-Authorization", text);
    }
}

} // namespace jov
