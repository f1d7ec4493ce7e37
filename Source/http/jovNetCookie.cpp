/*
 * Parses, matches, stores and writes HTTP cookies. A Set-Cookie text goes through
 * TNetCookie::ParseServerCookie, which checks its domain against the request host and the public
 * suffix rules, and then through TNetCookies::AddCookie, which replaces an older cookie of the
 * same name, domain and path. A store keeps two views under one read/write lock: the collection,
 * which owns the cookie objects, and FCookieList, which holds the accepted ones. A new cookie is
 * in the collection before it is parsed, and it enters the list only once accepted. The suffix
 * rules are process-wide, have their own mutex and are loaded at the first lookup.
 */
#include "jovNetCookie.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "Text.h"
#include "Unicode.h"
#include "jovNetGlobal.h"
#include "jovNetGlobalProtocols.h"
#include "jovNetHeaderList.h"
#include "jovNetURI.h"

namespace jov {

namespace {

constexpr double MSecsPerDay = 86400000.0;

bool IsHTTPProtocol(std::string_view AProtocol) {
    return SameText(AProtocol, "http") || SameText(AProtocol, "https");
}

// A decimal whole number with an optional sign that fits 64 bits; nothing else (no hex, no blanks).
bool ParseWholeNumber(std::string_view AText, int64_t& AValue) {
    size_t i = 0;
    bool negative = false;
    if (i < AText.size() && (AText[i] == '-' || AText[i] == '+')) {
        negative = AText[i] == '-';
        ++i;
    }
    // Empty text and a lone sign are refused here. AValue is written only on success, so a
    // caller's earlier value survives a failure.
    if (i == AText.size()) return false;
    // Accumulated as a negative number so that the smallest 64-bit value fits.
    int64_t value = 0;
    for (; i < AText.size(); ++i) {
        const char c = AText[i];
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        // Tests before multiplying, so the arithmetic cannot overflow. Division truncates toward
        // zero: with value -922337203685477580, a next digit of 8 gives the limit
        // -922337203685477580 and passes, reaching the smallest 64-bit value, while a 9 gives
        // -922337203685477579 and is refused.
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return false;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The smallest value has no positive counterpart, so "-9223372036854775808" parses but the
        // same digits without the minus do not.
        if (value == std::numeric_limits<int64_t>::min()) return false;
        value = -value;
    }
    AValue = value;
    return true;
}

// The expiry given to a cookie that is to vanish. It lies far in the past and must differ from 0,
// which IsExpired and MaxAge read as "no expiry".
TDateTime EarliestCookieDate() {
    return EncodeDate(1, 1, 1);
}

// Now plus a number of seconds, kept inside the dates the runtime can write. Zero or less is the
// earliest date, so "Max-Age=0" deletes at once rather than a millisecond later.
TDateTime CookieExpiryFromSeconds(int64_t ASeconds) {
    if (ASeconds <= 0) return EarliestCookieDate();
    const TDateTime now = Now();
    const double days = static_cast<double>(ASeconds) / 86400.0;
    const TDateTime maxDate = CookieMaxExpiry();
    // Compares the distance to the limit instead of the sum, so a huge Max-Age becomes the last
    // date before any date is built from it. For instance, 86400 seconds is 1 day and is simply
    // added, while 9000000000000000000 seconds is about 10^14 days and is capped.
    if (days >= maxDate - now) return maxDate;
    return now + days;
}

// Text without a leading quote comes back unchanged. Otherwise the result ends at the next quote
// and what follows is dropped: "abc"x gives abc. If no closing quote exists, the rest of the text
// is taken.
std::string Unquote(const std::string& AValue) {
    if (AValue.empty() || AValue[0] != '"') return AValue;
    const size_t close = AValue.find('"', 1);
    return AValue.substr(1, close == std::string::npos ? std::string::npos : close - 1);
}

// Splits at the first delimiter only, so "a=b=c" at '=' gives "a" and "b=c". Without a delimiter
// the whole text lands in ABefore, AAfter is emptied and AFound tells this apart from an empty
// second half. The outputs must not be the string that AText views, because ABefore is written
// before AAfter is cut out.
void SplitAt(std::string_view AText, char ADelimiter, std::string& ABefore, std::string& AAfter,
             bool& AFound) {
    const size_t pos = AText.find(ADelimiter);
    AFound = pos != std::string_view::npos;
    ABefore = std::string(AText.substr(0, pos));
    AAfter = AFound ? std::string(AText.substr(pos + 1)) : std::string();
}

} // namespace

// Doubles as the upper limit for computed expiries and as the expiry of cookies that arrive with
// neither Max-Age nor Expires.
TDateTime CookieMaxExpiry() {
    return EncodeDateTime(9999, 12, 31, 23, 59, 59, 999);
}

// Keeps what stands before the last slash: "/a/b" and "/a/" both give "/a", while "/a", an empty
// path and one without a leading slash give "/".
std::string CookieDefaultPath(std::string_view AURIPath) {
    if (AURIPath.empty() || AURIPath[0] != '/') return "/";
    const size_t last = AURIPath.rfind('/');
    if (last == 0) return "/";
    return std::string(AURIPath.substr(0, last));
}

bool CookieDomainMatch(std::string_view AHost, std::string_view ADomain) {
    if (AHost.empty() || ADomain.empty()) return false;
    if (SameText(AHost, ADomain)) return true;
    if (AHost.size() <= ADomain.size() || !EndsText(ADomain, AHost)) return false;
    if (AHost[AHost.size() - ADomain.size() - 1] != '.') return false;
    return IsHostNameText(AHost);
}

bool CookiePathMatch(std::string_view AURIPath, std::string_view ACookiePath) {
    // Paths are case-sensitive: a cookie for /Admin is not one for /admin.
    if (AURIPath == ACookiePath) return true;
    if (AURIPath.size() <= ACookiePath.size() || AURIPath.compare(0, ACookiePath.size(), ACookiePath) != 0)
        return false;
    // The prefix must end at a segment boundary: "/docs" and "/docs/" both cover "/docs/x", but
    // "/docs" does not cover "/docsx". The size test above guarantees that the indexed character
    // exists.
    return (!ACookiePath.empty() && ACookiePath.back() == '/') || AURIPath[ACookiePath.size()] == '/';
}

// ---- Public suffixes ---------------------------------------------------------------------------------

namespace {

// The rules of one list file: plain rules, the parents of wildcard rules ("*.ck" -> "ck") and the
// exceptions ("!www.ck" -> "www.ck").
struct TPublicSuffixRules {
    std::unordered_set<std::string> Plain, WildcardParents, Exceptions;
};

// Lock guards the other fields. Loaded is separate from Rules because a failed load also leaves
// Rules null; without it, every lookup would try the file again.
struct TPublicSuffixState {
    std::mutex Lock;
    std::string FileName = "/usr/share/publicsuffix/public_suffix_list.dat";
    bool Loaded = false;
    // nullptr: no list.
    std::shared_ptr<const TPublicSuffixRules> Rules;
};

TPublicSuffixState& PublicSuffixState() {
    static TPublicSuffixState state;
    return state;
}

// RFC 3492: the ASCII form of one label of code points (without the "xn--" prefix).
std::string PunycodeLabel(const std::u32string& ALabel) {
    constexpr uint32_t Base = 36, TMin = 1, TMax = 26, Skew = 38, Damp = 700;
    // Chooses the bias for the next number from the delta just written, so that the digit
    // thresholds suit numbers of similar size. The first delta is usually far larger than later
    // ones and is therefore divided by Damp instead of 2.
    auto adapt = [](uint32_t ADelta, uint32_t ANumPoints, bool AFirst) {
        ADelta = AFirst ? ADelta / Damp : ADelta / 2;
        ADelta += ADelta / ANumPoints;
        uint32_t k = 0;
        for (; ADelta > ((Base - TMin) * TMax) / 2; k += Base)
            ADelta /= Base - TMin;
        return k + (Base - TMin + 1) * ADelta / (ADelta + Skew);
    };
    // Digits 0 to 25 become 'a' to 'z' and 26 to 35 become '0' to '9'.
    auto digit = [](uint32_t ADigit) {
        return static_cast<char>(ADigit < 26 ? 'a' + ADigit : '0' + ADigit - 26);
    };
    std::string out;
    // The ASCII characters go first in their original order. The separating hyphen follows only if
    // there are any.
    for (char32_t c : ALabel)
        if (c < 0x80) out += static_cast<char>(c);
    const uint32_t basic = static_cast<uint32_t>(out.size());
    if (basic > 0) out += '-';
    // The remaining characters are written in ascending code point order, and delta counts the
    // positions a decoder must step over to reach the next insertion. For "bücher", out starts as
    // "bcher-" and handled is 5. The first m is 252, so delta becomes (252 - 128) * 6 = 744, and
    // the 'b' before the 'ü' makes it 745. That is written as "kva", giving "bcher-kva".
    uint32_t n = 0x80, delta = 0, bias = 72, handled = basic;
    while (handled < ALabel.size()) {
        uint32_t m = UINT32_MAX;
        for (char32_t c : ALabel)
            if (c >= n && c < m) m = c;
        // Raising n by one is worth handled + 1 positions, one for each place where a character
        // could be inserted in the text built so far.
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : ALabel) {
            if (c < n) ++delta;
            if (c != n) continue;
            // Writes delta as a variable-length number, lowest digit first. A digit below its
            // threshold t ends it, so no separator is needed. For 745 with bias 72: t is 1, digit
            // 1 + 744 % 35 = 10 is 'k' and 21 remains; t is 1 again, digit 21 is 'v' and 0
            // remains; then t is 26 and 0 ends it as 'a'.
            uint32_t q = delta;
            for (uint32_t k = Base;; k += Base) {
                const uint32_t t = k <= bias ? TMin : (k >= bias + TMax ? TMax : k - bias);
                if (q < t) break;
                out += digit(t + (q - t) % (Base - t));
                q = (q - t) / (Base - t);
            }
            out += digit(q);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        // Moves on to the next code point together with n. The delta left from characters after
        // the last insertion carries over into the next round.
        ++delta;
        ++n;
    }
    return out;
}

// The list writes international names in Unicode; hosts and Domain attributes arrive in their ASCII
// form, so each label with a character above 127 is converted ("xn--" and its punycode).
std::string ASCIIRule(const std::string& ARule) {
    std::string result;
    size_t pos = 0;
    // The test is <= so that an empty last label is still visited, which keeps a trailing dot.
    // Labels in plain ASCII, "*" among them, pass through unchanged.
    while (pos <= ARule.size()) {
        size_t dot = ARule.find('.', pos);
        if (dot == std::string::npos) dot = ARule.size();
        const std::string label = ARule.substr(pos, dot - pos);
        std::u32string points;
        bool wide = false;
        for (size_t i = 0; i < label.size();) {
            const char32_t c = NextCodePoint(label, i);
            wide = wide || c >= 0x80;
            points += c;
        }
        if (pos > 0) result += '.';
        result += wide ? "xn--" + PunycodeLabel(points) : label;
        pos = dot + 1;
    }
    return result;
}

// Null means that no list could be opened. A file that opens but holds no rules gives an empty set
// instead, and IsCookiePublicSuffix treats the two differently: with an empty set only single
// labels count as suffixes.
std::shared_ptr<const TPublicSuffixRules> LoadPublicSuffixRules(const std::string& AFileName) {
    if (AFileName.empty()) return nullptr;
    std::ifstream in(AFileName);
    if (!in) return nullptr;
    auto rules = std::make_shared<TPublicSuffixRules>();
    std::string line;
    while (std::getline(in, line)) {
        // A rule is the first word of its line; "//" starts a comment line.
        const size_t end = line.find_first_of(" \t\r");
        // When no blank is found, end is npos and the whole line is taken. A line that starts with
        // a blank gives an empty rule and is skipped, so form[0] below is only read from non-empty
        // text.
        std::string rule = LowerCase(line.substr(0, end));
        if (rule.empty() || rule.rfind("//", 0) == 0) continue;
        // Both forms: a caller's URL may name the host in Unicode.
        for (const std::string& form : {rule, ASCIIRule(rule)}) {
            if (form[0] == '!')
                rules->Exceptions.insert(form.substr(1));
            else if (form.rfind("*.", 0) == 0)
                rules->WildcardParents.insert(form.substr(2));
            else
                rules->Plain.insert(form);
        }
    }
    return rules;
}

// Loads on first use while holding the lock, so concurrent first callers wait for one load instead
// of each reading the file. The returned shared pointer keeps the rules alive for its holder even
// if SetCookiePublicSuffixFile drops them meanwhile.
std::shared_ptr<const TPublicSuffixRules> PublicSuffixRules() {
    TPublicSuffixState& state = PublicSuffixState();
    std::lock_guard<std::mutex> guard(state.Lock);
    if (!state.Loaded) {
        state.Rules = LoadPublicSuffixRules(state.FileName);
        state.Loaded = true;
    }
    return state.Rules;
}

} // namespace

std::string CookiePublicSuffixFile() {
    TPublicSuffixState& state = PublicSuffixState();
    std::lock_guard<std::mutex> guard(state.Lock);
    return state.FileName;
}

// Only forgets the old rules; the new file is read at the next lookup. Setting the same name again
// therefore forces a reload, and an empty name switches the list off.
void SetCookiePublicSuffixFile(const std::string& AFileName) {
    TPublicSuffixState& state = PublicSuffixState();
    std::lock_guard<std::mutex> guard(state.Lock);
    state.FileName = AFileName;
    state.Loaded = false;
    state.Rules.reset();
}

// The rules are stored in lower case and looked up by exact text, so ADomain must be in lower case
// already. ParseServerCookie lowers the Domain attribute before calling this.
bool IsCookiePublicSuffix(std::string_view ADomain) {
    const std::shared_ptr<const TPublicSuffixRules> rules = PublicSuffixRules();
    const size_t firstDot = ADomain.find('.');
    if (!rules) {
        // Without a list only a name of two labels or more may be a cookie domain.
        const size_t inner = ADomain.find('.', 1);
        // "com" and "com." count as suffixes, "example.com" does not. The search starts at 1 so
        // that a leading dot does not pass for a label boundary.
        return inner == std::string_view::npos || inner + 1 >= ADomain.size();
    }
    // The prevailing rule names the whole domain unless an exception covers the domain or a parent
    // of it; the implicit rule "*" makes every single label a suffix.
    for (size_t from = 0;;) {
        if (rules->Exceptions.count(std::string(ADomain.substr(from))) != 0) return false;
        const size_t dot = ADomain.find('.', from);
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    if (rules->Plain.count(std::string(ADomain)) != 0) return true;
    if (firstDot == std::string_view::npos) return true;
    // A wildcard stands for exactly one label: with "*.ck", "foo.ck" has the parent "ck" and is a
    // suffix, while "a.foo.ck" has the parent "foo.ck" and is not.
    return rules->WildcardParents.count(std::string(ADomain.substr(firstDot + 1))) != 0;
}

// ---- TNetCookie --------------------------------------------------------------------------------------

TNetCookie::TNetCookie(TCollection* ACollection) : TCollectionItem(ACollection) {
    CreatedAt = Now();
    LastAccessed = CreatedAt;
}

// Deleting a cookie is enough to take it out of its store. AddCookie, ClearLocked and
// RemoveExpired free cookies while their thread already holds the write lock, so this relies on
// the lock letting its holder enter again. Exceptions are swallowed because a destructor must not
// let them out.
TNetCookie::~TNetCookie() {
    if (TNetCookies* cookies = Cookies()) {
        // Leaves the list and the collection under one write hold, so no reader sees it half gone.
        cookies->FRWLock.BeginWrite();
        cookies->FCookieList.Remove(this);
        try {
            SetCollection(nullptr);
        } catch (...) {
        }
        cookies->FRWLock.EndWrite();
    }
}

// Null for a detached cookie and for one in some other kind of collection; the destructor and
// AddCookie then skip the locking and list removal.
TNetCookies* TNetCookie::Cookies() const {
    return dynamic_cast<TNetCookies*>(Collection());
}

// An expiry of 0 means none was set, so such a cookie does not expire.
bool TNetCookie::IsExpired() const {
    return Expires != 0 && Expires < Now();
}

int64_t TNetCookie::MaxAge() const {
    if (Expires == 0) return -1;
    // Whole seconds, truncated toward zero.
    const double seconds = (Expires - Now()) * 86400.0;
    // Converting a double outside the 64-bit range is undefined, so both ends are capped slightly
    // inside the limit of about 9.223e18.
    if (seconds >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (seconds <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(seconds);
}

std::string TNetCookie::ServerCookieText() const {
    // Names and values may come from request data: a CR or LF would end the Set-Cookie line early.
    CheckHeaderText(CookieName, "cookie name");
    CheckHeaderText(Value, "cookie value");
    CheckHeaderText(Path, "cookie path");
    CheckHeaderText(Domain, "cookie domain");
    std::string result = CookieName + "=" + Value;
    if (!Path.empty()) result += "; Path=" + Path;
    if (!Domain.empty()) result += "; Domain=" + Domain;
    if (Secure) result += "; Secure";
    if (HttpOnly) result += "; HttpOnly";
    // An expiry a second or more in the past gives a negative age. Max-Age is then left out and
    // Expires alone tells the client to drop the cookie. With an expiry of 0 neither attribute is
    // written.
    const int64_t maxAge = MaxAge();
    if (maxAge >= 0) result += "; Max-Age=" + IntToStr(maxAge);
    if (Expires != 0) {
        std::string date;
        try {
            date = FormatCookieDateFromLocal(Expires);
        } catch (...) {
            // The earliest dates fall before year 1 in UTC east of Greenwich; any past date says
            // the same to the client.
            date = "Thu, 01-Jan-1970 00:00:00 GMT";
        }
        result += "; Expires=" + date;
    }
    return result;
}

std::string TNetCookie::ClientCookieText() const {
    CheckHeaderText(CookieName, "cookie name");
    CheckHeaderText(Value, "cookie value");
    return CookieName + "=" + Value;
}

// Decides whether the cookie may go with a request to AURI. Expiry is not tested here, so callers
// must handle it separately, for instance with RemoveExpiredCookies.
bool TNetCookie::IsAllowed(TNetURI* AURI, bool SecureOnly) const {
    if (!AURI) return false;
    const bool hostMatches = HostOnly ? SameText(AURI->Host, Domain) : CookieDomainMatch(AURI->Host, Domain);
    if (!hostMatches) return false;
    if (!CookiePathMatch(AURI->Path, Path)) return false;
    // SecureOnly describes the request, not a filter: true lets Secure cookies through and does
    // not hold back the others.
    if (Secure && !SecureOnly) return false;
    if (HttpOnly && !IsHTTPProtocol(AURI->Protocol)) return false;
    return true;
}

// Takes the first pair that has a name and ignores the rest of the text. A word without '='
// becomes a name with an empty value. Only the name, value and times are set; domain, path and
// flags keep what they had, and on false nothing has changed.
bool TNetCookie::ParseClientCookie(const std::string& ACookieText) {
    std::string rest = Trim(ACookieText);
    while (!rest.empty()) {
        const size_t pos = rest.find_first_of("=;");
        std::string name;
        std::string value;
        if (pos == std::string::npos) {
            name = TrimRight(rest);
            rest.clear();
        } else {
            name = TrimRight(rest.substr(0, pos));
            const char found = rest[pos];
            rest = TrimLeft(rest.substr(pos + 1));
            if (found == '=' && !rest.empty()) {
                if (rest[0] == '"') {
                    const size_t close = rest.find('"', 1);
                    value = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
                    // Searching after the closing quote lets a quoted value contain semicolons:
                    // a="x;y"; b=1 gives x;y. Anything between the closing quote and the next
                    // semicolon is dropped.
                    const size_t semi =
                        close == std::string::npos ? std::string::npos : rest.find(';', close + 1);
                    rest = semi == std::string::npos ? std::string() : TrimLeft(rest.substr(semi + 1));
                } else {
                    const size_t semi = rest.find(';');
                    value = Trim(rest.substr(0, semi));
                    rest = semi == std::string::npos ? std::string() : TrimLeft(rest.substr(semi + 1));
                }
            }
        }
        // A pair without a name, such as "=x", has been consumed by now, so the loop goes on to
        // the next one. Each pass removes at least one character, which guarantees that it ends.
        if (name.empty()) continue;
        CookieName = name;
        Value = value;
        CreatedAt = Now();
        LastAccessed = CreatedAt;
        return true;
    }
    return false;
}

// Reads all attributes into locals first, since their order is free and a later duplicate
// overrides an earlier one. The domain and HttpOnly checks come after fields have been assigned,
// so a false result can leave a half-filled cookie that the caller must discard, as
// AddServerCookie does.
bool TNetCookie::ParseServerCookie(const std::string& ACookieText, TNetURI* AURI) {
    std::string pair;
    std::string attributes;
    bool hasAttributes = false;
    SplitAt(ACookieText, ';', pair, attributes, hasAttributes);

    std::string name;
    std::string value;
    bool hasEquals = false;
    SplitAt(pair, '=', name, value, hasEquals);
    if (!hasEquals) return false;
    name = Trim(name);
    if (name.empty()) return false;
    value = Unquote(Trim(value));

    bool hasMaxAge = false;
    bool hasExpires = false;
    TDateTime maxAgeExpiry = 0;
    TDateTime expiresExpiry = 0;
    bool hasDomain = false;
    std::string domain;
    bool hasPath = false;
    std::string path;
    bool secure = false;
    bool httpOnly = false;

    const std::string uriPath = AURI ? AURI->Path : std::string();
    // A view into attributes, which must stay unchanged while the loop runs. hasAttributes means
    // that another piece follows; a trailing semicolon gives one empty piece that matches no name.
    std::string_view rest = attributes;
    while (hasAttributes) {
        const size_t semi = rest.find(';');
        const std::string_view attribute = rest.substr(0, semi);
        hasAttributes = semi != std::string_view::npos;
        if (hasAttributes) rest = rest.substr(semi + 1);

        std::string attrName;
        std::string attrValue;
        bool attrEquals = false;
        SplitAt(attribute, '=', attrName, attrValue, attrEquals);
        attrName = Trim(attrName);
        attrValue = Unquote(Trim(attrValue));

        int64_t seconds = 0;
        if (SameText(attrName, "Expires")) {
            // A plain number in Expires is taken as seconds from now, so "Expires=3600" means one
            // hour. Other text is parsed as a date, and if that yields 0 the attribute is ignored
            // and any earlier valid one stands.
            if (ParseWholeNumber(attrValue, seconds)) {
                expiresExpiry = CookieExpiryFromSeconds(seconds);
                hasExpires = true;
            } else {
                const TDateTime date = CookieDateToLocal(attrValue);
                if (date != 0) {
                    expiresExpiry = date;
                    hasExpires = true;
                }
            }
        } else if (SameText(attrName, "Max-Age")) {
            if (ParseWholeNumber(attrValue, seconds)) {
                maxAgeExpiry = CookieExpiryFromSeconds(seconds);
                hasMaxAge = true;
            }
        } else if (SameText(attrName, "Domain")) {
            if (!attrValue.empty()) {
                std::string d = attrValue;
                // Drops one leading dot and any port, so ".Example.com:8080" becomes
                // "example.com". If nothing is left, hasDomain is still set and CookieDomainMatch
                // below refuses the cookie.
                if (d[0] == '.') d.erase(0, 1);
                const size_t colon = d.find(':');
                if (colon != std::string::npos) d.erase(colon);
                domain = LowerCase(d);
                hasDomain = true;
            }
        } else if (SameText(attrName, "Path")) {
            path = (attrValue.empty() || attrValue[0] != '/') ? CookieDefaultPath(uriPath) : attrValue;
            hasPath = true;
        } else if (SameText(attrName, "Secure")) {
            secure = true;
        } else if (SameText(attrName, "HttpOnly")) {
            httpOnly = true;
        }
    }

    CookieName = name;
    Value = value;
    CreatedAt = Now();
    LastAccessed = CreatedAt;

    if (hasMaxAge || hasExpires) {
        Persistent = true;
        // Max-Age wins over Expires wherever the two stand in the text.
        Expires = hasMaxAge ? maxAgeExpiry : expiresExpiry;
    } else {
        Persistent = false;
        // A session cookie gets the last possible date so that expiry checks keep it. Persistent
        // is what tells it from a cookie with a real expiry.
        Expires = CookieMaxExpiry();
    }

    const std::string host = AURI ? AURI->Host : std::string();
    if (!hasDomain) {
        HostOnly = true;
        Domain = host;
    } else {
        // Refuses a domain that does not cover the sending host. Without a URI the host is empty,
        // so a cookie with a Domain attribute fails here, while one without it is accepted with an
        // empty Domain.
        if (!CookieDomainMatch(host, domain)) return false;
        // With the rule "co.uk", host "a.co.uk" sending Domain=co.uk is refused, or the cookie
        // would reach every site under that suffix. Host "co.uk" itself may set it, but only for
        // itself.
        if (IsCookiePublicSuffix(domain)) {
            // RFC 6265 5.3 step 5: a suffix shared by unrelated sites may name only its own host.
            if (!SameText(domain, host)) return false;
            HostOnly = true;
            Domain = host;
        } else {
            HostOnly = false;
            Domain = domain;
        }
    }

    Path = hasPath ? path : CookieDefaultPath(uriPath);
    Secure = secure;
    HttpOnly = httpOnly;
    if (HttpOnly && AURI && !IsHTTPProtocol(AURI->Protocol)) return false;
    return true;
}

// Copies the contents but not the membership: the target stays in its own collection, or detached.
// CopyStoredCookies depends on this.
void TNetCookie::Assign(TPersistent* ASource) {
    if (auto* source = dynamic_cast<TNetCookie*>(ASource)) {
        if (source == this) return;
        CookieName = source->CookieName;
        Value = source->Value;
        Domain = source->Domain;
        Path = source->Path;
        Expires = source->Expires;
        HttpOnly = source->HttpOnly;
        Secure = source->Secure;
        HostOnly = source->HostOnly;
        Persistent = source->Persistent;
        CreatedAt = source->CreatedAt;
        LastAccessed = source->LastAccessed;
        return;
    }
    TCollectionItem::Assign(ASource);
}

// ---- TNetCookies -------------------------------------------------------------------------------------

namespace {

// Detached copies of the stored cookies of a store, taken under its read lock. Copies are made outside
// any lock of the target, so two stores copying into each other cannot deadlock.
std::vector<TNetCookie*> CopyStoredCookies(TNetCookies* ASource) {
    std::vector<TNetCookie*> copies;
    TNetCookieList* list = ASource->LockCookieList(caRead);
    try {
        // Reserving first means that push_back cannot fail for lack of memory after a cookie has
        // been created, so each copy is in the vector where the error path below can free it.
        copies.reserve(static_cast<size_t>(list->Count()));
        for (int i = 0; i < list->Count(); ++i) {
            TNetCookie* copy = New<TNetCookie>(nullptr);
            copies.push_back(copy);
            copy->Assign(list->Cookies(i));
        }
    } catch (...) {
        ASource->UnlockCookieList(caRead);
        for (TNetCookie* copy : copies)
            Free(copy);
        throw;
    }
    ASource->UnlockCookieList(caRead);
    return copies;
}

} // namespace

TNetCookies::TNetCookies(TPersistent* AOwner) : TOwnedCollection(AOwner, ItemClass<TNetCookie>()) {}

TNetCookies::~TNetCookies() {
    // The cookies' destructors use the lock and the list, which go before the base destructor runs.
    try {
        Clear();
    } catch (...) {
    }
}

// The new cookie belongs to the collection but is not yet in FCookieList. Until AddCookie accepts
// it, walks over the cookie list do not see it.
TNetCookie* TNetCookies::Add() {
    FRWLock.BeginWrite();
    TNetCookie* cookie = nullptr;
    try {
        cookie = static_cast<TNetCookie*>(TCollection::Add());
    } catch (...) {
        FRWLock.EndWrite();
        throw;
    }
    FRWLock.EndWrite();
    return cookie;
}

// On false the cookie is not freed: it stays in this store's collection, and the caller decides
// what becomes of it. When it moves from another store, that store's lock is released before this
// one is taken, so two stores exchanging cookies do not wait for each other.
bool TNetCookies::AddCookie(TNetCookie* ACookie, TNetURI* AURI, bool AReplaceOld) {
    if (!ACookie) return false;
    // A cookie of another store moves here first: the list must only hold cookies this store frees.
    if (ACookie->Collection() != this) {
        if (TNetCookies* other = ACookie->Cookies()) {
            other->FRWLock.BeginWrite();
            other->FCookieList.Remove(ACookie);
            try {
                ACookie->SetCollection(nullptr);
            } catch (...) {
                other->FRWLock.EndWrite();
                throw;
            }
            other->FRWLock.EndWrite();
        }
        FRWLock.BeginWrite();
        ACookie->SetCollection(this);
        FRWLock.EndWrite();
    }

    FRWLock.BeginWrite();
    bool result = false;
    try {
        bool refused = false;
        if (AReplaceOld) {
            for (int i = 0; i < FCookieList.Count(); ++i) {
                TNetCookie* old = FCookieList.Cookies(i);
                if (old == ACookie) continue;
                if (!SameText(old->CookieName, ACookie->CookieName) ||
                    !SameText(old->Domain, ACookie->Domain) || !SameText(old->Path, ACookie->Path))
                    continue;
                // A URI that is not HTTP may not overwrite an HttpOnly cookie. The old one stays
                // and the new one is refused.
                if (AURI && !IsHTTPProtocol(AURI->Protocol) && old->HttpOnly) {
                    refused = true;
                    break;
                }
                // The replacement inherits the creation time, so an update does not make the
                // cookie look newer than it is.
                ACookie->CreatedAt = old->CreatedAt;
                FCookieList.Delete(i);
                Free(old);
                break;
            }
        }
        // By this point the old cookie is already gone, even when the new one has expired. This is
        // how "Max-Age=0" deletes: the match is removed, nothing is stored and the result is
        // false.
        if (!refused && !ACookie->IsExpired()) {
            // The cookie may already be listed when it is added again; a second entry would
            // outlive it, as a dangling pointer, if only one were removed.
            if (FCookieList.IndexOfCookie(ACookie) < 0) FCookieList.Add(ACookie);
            result = true;
        }
    } catch (...) {
        FRWLock.EndWrite();
        throw;
    }
    FRWLock.EndWrite();
    return result;
}

// The returned cookie stays owned by the store. Null covers a refused cookie and also a successful
// deletion by an expired one, so it does not by itself mean an error.
TNetCookie* TNetCookies::AddServerCookie(const std::string& ACookie, TNetURI* AURI) {
    TNetCookie* cookie = Add();
    try {
        if (cookie->ParseServerCookie(ACookie, AURI) && AddCookie(cookie, AURI, true)) return cookie;
    } catch (...) {
        Free(cookie);
        throw;
    }
    Free(cookie);
    return nullptr;
}

void TNetCookies::AddServerCookies(TStrings* ACookies, TNetURI* AURI) {
    if (!ACookies) return;
    for (int i = 0; i < ACookies->Count(); ++i)
        AddServerCookie(ACookies->Strings(i), AURI);
}

// Appends without looking for an older cookie, so repeated names are all kept. Cookie text from a
// client has no domain or path to compare.
TNetCookie* TNetCookies::AddClientCookie(const std::string& ACookie) {
    TNetCookie* cookie = Add();
    try {
        if (cookie->ParseClientCookie(ACookie)) {
            FRWLock.BeginWrite();
            FCookieList.Add(cookie);
            FRWLock.EndWrite();
            return cookie;
        }
    } catch (...) {
        Free(cookie);
        throw;
    }
    Free(cookie);
    return nullptr;
}

void TNetCookies::AddClientCookies(const std::string& ACookies) {
    const std::string text = Trim(ACookies);
    size_t start = 0;
    // Empty pieces are skipped, so "a=1;; b=2" adds two cookies. When the text ends in a semicolon
    // or is empty, start equals the size, which substr allows and answers with an empty piece.
    while (start <= text.size()) {
        size_t semi = text.find(';', start);
        if (semi == std::string::npos) semi = text.size();
        const std::string piece = Trim(std::string_view(text).substr(start, semi - start));
        if (!piece.empty()) AddClientCookie(piece);
        start = semi + 1;
    }
}

void TNetCookies::AddClientCookies(TStrings* ACookies) {
    if (!ACookies) return;
    for (int i = 0; i < ACookies->Count(); ++i)
        AddClientCookies(ACookies->Strings(i));
}

// Adds copies and leaves the source as it is. Neither duplicates nor expiry are checked, and
// adding a store to itself does nothing.
void TNetCookies::AddCookies(TNetCookies* ASource) {
    if (!ASource || ASource == this) return;
    std::vector<TNetCookie*> copies = CopyStoredCookies(ASource);
    FRWLock.BeginWrite();
    for (TNetCookie* copy : copies) {
        copy->SetCollection(this);
        FCookieList.Add(copy);
    }
    FRWLock.EndWrite();
}

void TNetCookies::Assign(TPersistent* ASource) {
    auto* source = dynamic_cast<TNetCookies*>(ASource);
    if (source || !ASource) {
        if (source == this) return;
        std::vector<TNetCookie*> copies;
        // Copying comes before the clearing, so if it fails this store still has its old cookies.
        // A null source leaves copies empty and thus just clears the store.
        if (source) copies = CopyStoredCookies(source);
        FRWLock.BeginWrite();
        ClearLocked();
        for (TNetCookie* copy : copies) {
            copy->SetCollection(this);
            FCookieList.Add(copy);
        }
        FRWLock.EndWrite();
        return;
    }
    FRWLock.BeginWrite();
    try {
        TOwnedCollection::Assign(ASource);
    } catch (...) {
        FRWLock.EndWrite();
        throw;
    }
    FRWLock.EndWrite();
}

TNetCookie* TNetCookies::Cookie(int AIndex) const {
    FRWLock.BeginRead();
    TNetCookie* cookie = nullptr;
    try {
        cookie = static_cast<TNetCookie*>(Items(AIndex));
    } catch (...) {
        FRWLock.EndRead();
        throw;
    }
    FRWLock.EndRead();
    return cookie;
}

// Searches the collection rather than FCookieList, so the index suits Cookie(). A negative start
// counts as 0, and passing the last result plus 1 finds the next match; -1 means none.
int TNetCookies::GetCookieIndex(const std::string& AName, int AFirstIndex) const {
    FRWLock.BeginRead();
    int result = -1;
    for (int i = std::max(AFirstIndex, 0); i < Count(); ++i) {
        if (SameText(static_cast<TNetCookie*>(Items(i))->CookieName, AName)) {
            result = i;
            break;
        }
    }
    FRWLock.EndRead();
    return result;
}

int TNetCookies::GetCookieIndex(const std::string& AName, const std::string& ADomain, int AFirstIndex) const {
    FRWLock.BeginRead();
    int result = -1;
    for (int i = std::max(AFirstIndex, 0); i < Count(); ++i) {
        auto* cookie = static_cast<TNetCookie*>(Items(i));
        if (SameText(cookie->CookieName, AName) && SameText(cookie->Domain, ADomain)) {
            result = i;
            break;
        }
    }
    FRWLock.EndRead();
    return result;
}

TNetCookie* TNetCookies::GetCookieByNameAndDomain(const std::string& AName,
                                                  const std::string& ADomain) const {
    FRWLock.BeginRead();
    TNetCookie* result = nullptr;
    // The lookup takes the read lock a second time on this thread. The outer hold keeps the
    // collection unchanged between finding the index and fetching its item.
    const int index = GetCookieIndex(AName, ADomain, 0);
    if (index >= 0) result = static_cast<TNetCookie*>(Items(index));
    FRWLock.EndRead();
    return result;
}

// The caller must hold the write lock. The list is emptied first so that it has no pointers to
// cookies that the collection then frees.
void TNetCookies::ClearLocked() {
    FCookieList.Clear();
    TCollection::Clear();
}

void TNetCookies::Clear() {
    FRWLock.BeginWrite();
    try {
        ClearLocked();
    } catch (...) {
        FRWLock.EndWrite();
        throw;
    }
    FRWLock.EndWrite();
}

void TNetCookieList::RemoveExpired() {
    // Runs backwards because deleting an entry shifts the later ones down. Each cookie leaves the
    // list before it is freed. The caller must hold the write lock, as RemoveExpiredCookies does.
    for (int i = Count() - 1; i >= 0; --i) {
        TNetCookie* cookie = Cookies(i);
        if (cookie->IsExpired()) {
            Delete(i);
            Free(cookie);
        }
    }
}

void TNetCookies::RemoveExpiredCookies() {
    FRWLock.BeginWrite();
    try {
        FCookieList.RemoveExpired();
    } catch (...) {
        FRWLock.EndWrite();
        throw;
    }
    FRWLock.EndWrite();
}

// The returned list may be used only until the matching UnlockCookieList, which must be called
// with the same access type on error paths too. Take write access for any change to the list.
TNetCookieList* TNetCookies::LockCookieList(TNetCookieAccess AAccessType) {
    if (AAccessType == caRead)
        FRWLock.BeginRead();
    else
        FRWLock.BeginWrite();
    return &FCookieList;
}

void TNetCookies::UnlockCookieList(TNetCookieAccess AAccessType) {
    if (AAccessType == caRead)
        FRWLock.EndRead();
    else
        FRWLock.EndWrite();
}

} // namespace jov
