/*
 * Tests the cookie store by feeding it Set-Cookie and Cookie texts and checking what is stored,
 * sent or refused. A server text goes through ParseServerCookie with its request URI, then into a
 * stored list that is read between LockCookieList and UnlockCookieList. A store counts its items
 * in two ways, the collection and the stored list, and several tests compare both to show that
 * refused, replaced or expired items are freed. Cookie pointers belong to their store and die with
 * it or with the item's removal. The public suffix file is one setting shared by all stores, so
 * tests change it through a scope object that puts it back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DateTime.h"
#include "NetPythonPeer.h"
#include "StringList.h"
#include "Text.h"
#include "jovNetCookie.h"
#include "jovNetGlobal.h"
#include "jovNetGlobalProtocols.h"
#include "jovNetHeaderList.h"
#include "jovNetURI.h"

using namespace jov;

namespace {

// Dates count in days, so a second is 1/86400 of one. Now() + 3600 * kSecond is therefore 1/24 of
// a day, one hour ahead.
constexpr double kSecond = 1.0 / 86400.0;

// A store and a request URI, as the client side of a response sees them.
struct CookieStore {
    TNetCookies cookies;
    std::vector<std::string> StoredTexts() {
        std::vector<std::string> out;
        TNetCookieList* list = cookies.LockCookieList(caRead);
        for (int i = 0; i < list->Count(); ++i)
            out.push_back(list->Cookies(i)->ClientCookie() + "|" + list->Cookies(i)->Domain + "|" +
                          list->Cookies(i)->Path);
        cookies.UnlockCookieList(caRead);
        return out;
    }
    // Counts the stored list only. The collection's own Count() also includes items made with
    // Add() that were never stored, so the two numbers can differ.
    int StoredCount() {
        const int n = cookies.LockCookieList(caRead)->Count();
        cookies.UnlockCookieList(caRead);
        return n;
    }
};

// One Set-Cookie text with the URI it came from. When accepted is false, the fields after it are
// placeholders that are not compared.
struct ParseCase {
    const char* text;
    const char* uri;
    bool accepted;
    const char* name;
    const char* value;
    const char* domain;
    const char* path;
    // True when the text gave no Domain value. An empty "Domain=" counts as none: from h.d.x the
    // cookie is stored for h.d.x itself, while Domain=d.x gives false and the wider d.x.
    bool hostOnly;
    bool secure;
    bool httpOnly;
};

// Splitting and acceptance of Set-Cookie values, with the RFC 6265 examples among them.
const ParseCase kParseCases[] = {
    {"a=b", "http://h/x/y/z.html", true, "a", "b", "h", "/x/y", true, false, false},
    {"a=b", "http://h/z.html", true, "a", "b", "h", "/", true, false, false},
    {"a=b", "http://h/x/", true, "a", "b", "h", "/x", true, false, false},
    {"a", "http://h/", false, "", "", "", "", false, false, false},
    {"=b", "http://h/", false, "", "", "", "", false, false, false},
    {"  =b; Path=/", "http://h/", false, "", "", "", "", false, false, false},
    {"a=\"q\"x", "http://h/", true, "a", "q", "h", "/", true, false, false},
    {"a=\"q", "http://h/", true, "a", "q", "h", "/", true, false, false},
    {"  name  =  some value  ; Path = /p ", "http://h/", true, "name", "some value", "h", "/p", true, false,
     false},
    {"a=b=c", "http://h/", true, "a", "b=c", "h", "/", true, false, false},
    {"a=", "http://h/", true, "a", "", "h", "/", true, false, false},
    {"a=b; Domain=.D.X:8080", "http://h.d.x/", true, "a", "b", "d.x", "/", false, false, false},
    {"a=b; Domain=.D.X:8080", "http://h.e.x/", false, "", "", "", "", false, false, false},
    {"a=b; Domain=0.0.1", "http://10.0.0.1/", false, "", "", "", "", false, false, false},
    {"a=b; Domain=10.0.0.1", "http://10.0.0.1/", true, "a", "b", "10.0.0.1", "/", false, false, false},
    {"a=b; Domain=", "http://h.d.x/", true, "a", "b", "h.d.x", "/", true, false, false},
    {"a=b; Domain=\"d.x\"", "http://h.d.x/", true, "a", "b", "d.x", "/", false, false, false},
    {"a=b; Domain=xd.x", "http://h.d.x/", false, "", "", "", "", false, false, false},
    {"a=b; HttpOnly", "ws://h/", false, "", "", "", "", false, false, false},
    {"a=b; httponly", "HTTPS://h/", true, "a", "b", "h", "/", true, false, true},
    {"a=b; Path=rel", "http://h/x/y/z", true, "a", "b", "h", "/x/y", true, false, false},
    {"a=b; Path=", "http://h/x/y/z", true, "a", "b", "h", "/x/y", true, false, false},
    {"a=b; Path=/p; Path=/q", "http://h/", true, "a", "b", "h", "/q", true, false, false},
    {"a=b; SECURE; Unknown=1; Comment", "https://h/", true, "a", "b", "h", "/", true, true, false},
    // RFC 6265 section 3.1.
    {"SID=31d4d96e407aad42; Path=/; Domain=example.com", "http://www.example.com/", true, "SID",
     "31d4d96e407aad42", "example.com", "/", false, false, false},
    {"SID=31d4d96e407aad42; Path=/; Secure; HttpOnly", "https://www.example.com/", true, "SID",
     "31d4d96e407aad42", "www.example.com", "/", true, true, true},
    {"lang=en-US; Path=/; Domain=example.com", "http://example.com/", true, "lang", "en-US", "example.com",
     "/", false, false, false},
    {"lang=en-US; Domain=example.org", "http://www.example.com/", false, "", "", "", "", false, false, false},
    {"lang=en-US; Domain=.example.com", "http://WWW.Example.COM/", true, "lang", "en-US", "example.com", "/",
     false, false, false},
};

} // namespace

TEST(NetCookieTest, ParseServerCookieTable) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(std::string(c.text) + " from " + c.uri);
        // A new store for each row, so an item from an earlier row cannot influence the next one.
        TNetCookies cookies;
        TNetCookie* cookie = cookies.Add();
        TNetURI uri(c.uri);
        // The request URI decides acceptance along with the text. "Domain=.D.X:8080" loses its
        // leading dot and port and becomes d.x: a request to h.d.x lies under it and is accepted,
        // one to h.e.x is refused. An ASSERT here ends the whole table, because the later checks
        // would read a half-filled cookie.
        ASSERT_EQ(cookie->ParseServerCookie(c.text, &uri), c.accepted);
        if (!c.accepted) continue;
        EXPECT_EQ(cookie->CookieName, c.name);
        EXPECT_EQ(cookie->Value, c.value);
        // Compared ignoring case, so the table does not fix whether the store lowers the letters
        // of a domain.
        EXPECT_TRUE(SameText(cookie->Domain, c.domain)) << cookie->Domain;
        EXPECT_EQ(cookie->Path, c.path);
        EXPECT_EQ(cookie->HostOnly, c.hostOnly);
        EXPECT_EQ(cookie->Secure, c.secure);
        EXPECT_EQ(cookie->HttpOnly, c.httpOnly);
    }
}

// The public-suffix setting for one test, put back at its end.
struct PublicSuffixFileScope {
    // The old name is read in the initializer list, before the body overwrites the setting. In the
    // other order the destructor would put back the test's own file.
    explicit PublicSuffixFileScope(const std::string& AFileName) : saved(CookiePublicSuffixFile()) {
        SetCookiePublicSuffixFile(AFileName);
    }
    // Runs also when a failed ASSERT leaves the test early, so later tests see the former setting.
    ~PublicSuffixFileScope() { SetCookiePublicSuffixFile(saved); }
    std::string saved;
};

// What a Set-Cookie with a Domain becomes: "refused", "host-only", or the domain it is stored for.
std::string DomainOutcome(const std::string& AHost, const std::string& ADomain) {
    // The store lives for this call only, so the result is returned as a string and not as the
    // cookie, which is freed on return.
    TNetCookies cookies;
    TNetURI uri("http://" + AHost + "/");
    TNetCookie* cookie = cookies.AddServerCookie("a=1; Domain=" + ADomain, &uri);
    if (cookie == nullptr) return "refused";
    // Host-only is reported before the domain, since both kinds carry a domain: for host co.uk the
    // answer "host-only" means the suffix itself got no wide cookie, while "co.uk" means that it
    // did.
    return cookie->HostOnly ? "host-only" : cookie->Domain;
}

TEST(NetCookieTest, PublicSuffixDomainsWithAndWithoutTheList) {
    // Each row holds two expected outcomes, one for a run with the suffix list and one for a run
    // without it.
    struct Case {
        const char* host;
        const char* domain;
        const char* withList;
        const char* withoutList;
    };
    const Case cases[] = {
        {"www.example.com", "com", "refused", "refused"},
        {"www.example.com", ".COM", "refused", "refused"},
        {"www.example.com", "example.com", "example.com", "example.com"},
        {"www.example.co.uk", "co.uk", "refused", "co.uk"},
        {"www.example.co.uk", "example.co.uk", "example.co.uk", "example.co.uk"},
        // A suffix may still name its own host, as a host-only cookie.
        {"co.uk", "co.uk", "host-only", "co.uk"},
        {"com", "com", "host-only", "host-only"},
        {"localhost", "localhost", "host-only", "host-only"},
        {"a.localhost", "localhost", "refused", "refused"},
        // The wildcard makes every name under ck a suffix, except what its exception names.
        {"a.b.ck", "b.ck", "refused", "b.ck"},
        {"a.www.ck", "www.ck", "www.ck", "www.ck"},
        {"x.www.ck", "ck", "refused", "refused"},
        {"me.github.io", "github.io", "refused", "github.io"},
        {"me.github.io", "me.github.io", "me.github.io", "me.github.io"},
        {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1"},
        // International rules hold for the ASCII form of the names, and for the Unicode form.
        {"a.xn--55qx5d.cn", "xn--55qx5d.cn", "refused", "xn--55qx5d.cn"},
        {"shop.xn--bcher-kva.de", "xn--bcher-kva.de", "refused", "xn--bcher-kva.de"},
        {"shop.xn--bcher-kva.de", "shop.xn--bcher-kva.de", "shop.xn--bcher-kva.de", "shop.xn--bcher-kva.de"},
        {"shop.b\xC3\xBC"
         "cher.de",
         "b\xC3\xBC"
         "cher.de",
         "refused",
         "b\xC3\xBC"
         "cher.de"},
        // A dot at the end is no dot between two labels.
        {"a.b", "b.", "refused", "refused"},
    };
    // Three runs over the same rows. The last two, no file name and a name that leads to no file,
    // share the withoutList column, so an unreadable list must act like none and raise nothing.
    for (const std::string& file : {std::string(JOV_FIXTURES_DIR "/cookies/public_suffix_list.dat"),
                                    std::string(), std::string(JOV_FIXTURES_DIR "/cookies/missing.dat")}) {
        // Declared inside the loop, so each setting is undone before the next file is chosen.
        PublicSuffixFileScope scope(file);
        // The column is picked from the file's name. Renaming the fixture without changing this
        // text would compare the run against the wrong column.
        const bool withList = file.find("public_suffix_list") != std::string::npos;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.host) + " / " + c.domain + (withList ? " with the list" : " without"));
            EXPECT_EQ(DomainOutcome(c.host, c.domain), withList ? c.withList : c.withoutList);
        }
    }
}

TEST(NetCookieTest, ACookieForASuffixReachesNoOtherSite) {
    PublicSuffixFileScope scope(JOV_FIXTURES_DIR "/cookies/public_suffix_list.dat");
    TNetCookies cookies;
    TNetURI from("http://co.uk/");
    TNetCookie* own = cookies.AddServerCookie("a=1; Domain=co.uk", &from);
    ASSERT_NE(own, nullptr);
    TNetURI other("http://www.example.co.uk/");
    EXPECT_FALSE(own->IsAllowed(&other, false));
    EXPECT_TRUE(own->IsAllowed(&from, false));
}

TEST(NetCookieTest, TheInstalledListIsReadWhenPresent) {
    const std::string file = "/usr/share/publicsuffix/public_suffix_list.dat";
    // The system's list is optional. The skip comes before the scope is made, so a machine without
    // the file leaves the setting untouched.
    if (::access(file.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << file;
    PublicSuffixFileScope scope(file);
    EXPECT_EQ(DomainOutcome("www.example.co.uk", "co.uk"), "refused");
    EXPECT_EQ(DomainOutcome("me.github.io", "github.io"), "refused");
    EXPECT_EQ(DomainOutcome("www.example.co.uk", "example.co.uk"), "example.co.uk");
    // International rules of the list (written there in Unicode), as hosts send them.
    for (const char* suffix :
         {"xn--55qx5d.cn", "xn--ciqpn.hk", "xn--h1aliz.xn--p1acf", "xn--90a1af.xn--p1acf"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(DomainOutcome(std::string("a.") + suffix, suffix), "refused");
        // One label below a suffix is a name of its own that may hold cookies: b.a.xn--55qx5d.cn
        // may set one for a.xn--55qx5d.cn, though not for xn--55qx5d.cn as checked above.
        EXPECT_EQ(DomainOutcome(std::string("b.a.") + suffix, std::string("a.") + suffix),
                  std::string("a.") + suffix);
    }
}

TEST(NetCookieTest, SharedStoreChecksSuffixesFromManyThreads) {
    // Set just before the threads start, so that they race for the first reading of the list.
    PublicSuffixFileScope scope(JOV_FIXTURES_DIR "/cookies/public_suffix_list.dat");
    // Declared before the threads, which hold a reference to it, and it must outlive them until
    // they are joined.
    TNetCookies cookies;
    constexpr int Threads = 4;
    constexpr int PerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // The thread number is captured by value, because the loop goes on changing t while the
        // thread runs. The store is captured by reference, since sharing it is the point of the
        // test.
        threads.emplace_back([&cookies, t] {
            TNetURI uri("http://www" + std::to_string(t) + ".example.co.uk/");
            for (int i = 0; i < PerThread; ++i) {
                // Names such as c0_0 and c3_499 are unique over all threads, so no cookie replaces
                // another and each accepted call adds exactly one.
                const std::string name = "c" + std::to_string(t) + "_" + std::to_string(i);
                cookies.AddServerCookie(name + "=1; Domain=example.co.uk", &uri);
                // The same name for the suffix co.uk must be refused. If it got through, it would
                // count as a second cookie, since its domain differs from example.co.uk.
                cookies.AddServerCookie(name + "=2; Domain=co.uk", &uri);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Counted after the joins, under the read lock. The checks follow the unlock and work on the
    // two plain numbers.
    TNetCookieList* list = cookies.LockCookieList(caRead);
    int kept = list->Count();
    int onSuffix = 0;
    for (int i = 0; i < list->Count(); ++i)
        onSuffix += list->Cookies(i)->Domain == "co.uk";
    cookies.UnlockCookieList(caRead);
    // 4 threads with 500 accepted cookies each give 2000. Fewer would mean lost additions, more
    // would mean that suffix cookies were stored.
    EXPECT_EQ(kept, Threads * PerThread);
    EXPECT_EQ(onSuffix, 0);
}

TEST(NetCookieTest, ExpiryFromMaxAgeAndExpires) {
    TNetURI uri("http://h/");
    struct ExpiryCase {
        const char* text;
        double secondsFromNow; // NAN: a fixed date given below; INFINITY: no expiry
        bool persistent;
        bool expired;
    };
    // Max-Age wins over Expires in either order, and the last valid Max-Age counts. One that is
    // not a number is skipped, so an Expires next to it applies again. An Expires that is a bare
    // number means seconds from now: 3600 is one hour ahead.
    const ExpiryCase cases[] = {
        {"a=b; Max-Age=60; Expires=Wed, 09 Jun 2021 10:18:14 GMT", 60, true, false},
        {"a=b; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Max-Age=60", 60, true, false},
        {"a=b; Expires=3600", 3600, true, false},
        {"a=b; Max-Age=junk; Expires=3600", 3600, true, false},
        {"a=b; Max-Age=10; Max-Age=20", 20, true, false},
        {"a=b; Max-Age=-1", NAN, true, true},
        {"a=b; Max-Age=0", NAN, true, true},
        {"a=b; Expires=-5", NAN, true, true},
        {"a=b", INFINITY, false, false},
        // Not a 64-bit number: ignored.
        {"a=b; Max-Age=99999999999999999999", INFINITY, false, false},
        {"a=b; Max-Age=0x10", INFINITY, false, false},
    };
    for (const ExpiryCase& c : cases) {
        SCOPED_TRACE(c.text);
        TNetCookies cookies;
        TNetCookie* cookie = cookies.Add();
        // Taken before parsing, so the expiry lies at or slightly after before + seconds. The
        // two-second tolerance below covers the time the parsing takes.
        const TDateTime before = Now();
        ASSERT_TRUE(cookie->ParseServerCookie(c.text, &uri));
        EXPECT_EQ(cookie->Persistent, c.persistent);
        EXPECT_EQ(cookie->IsExpired(), c.expired);
        // A cookie without an expiry holds the largest date rather than an empty one, and
        // Persistent tells it apart from a cookie that was given a date.
        if (std::isinf(c.secondsFromNow)) {
            EXPECT_EQ(cookie->Expires, CookieMaxExpiry());
        } else if (std::isnan(c.secondsFromNow)) {
            // Zero and negative ages must land strictly before the time of parsing. If Max-Age=0
            // gave the present moment, the cookie could still count as live for an instant.
            EXPECT_LT(cookie->Expires, before);
            EXPECT_LT(cookie->MaxAge(), 0);
        } else {
            EXPECT_NEAR(cookie->Expires, before + c.secondsFromNow * kSecond, 2 * kSecond);
            EXPECT_NEAR(static_cast<double>(cookie->MaxAge()), c.secondsFromNow, 2);
        }
    }

    // A date text is kept as the local time it names.
    TNetCookies cookies;
    TNetCookie* cookie = cookies.Add();
    ASSERT_TRUE(cookie->ParseServerCookie("a=b; Expires=Wed, 09 Jun 2021 10:18:14 GMT", &uri));
    // Compared with the converter's result instead of a fixed local time, so the test holds in
    // whatever time zone it runs.
    EXPECT_EQ(cookie->Expires, CookieDateToLocal("Wed, 09 Jun 2021 10:18:14 GMT"));
    EXPECT_TRUE(cookie->IsExpired());

    // The largest Max-Age stays within the dates that can be written.
    ASSERT_TRUE(cookie->ParseServerCookie("a=b; Max-Age=9223372036854775807", &uri));
    // Now plus 9223372036854775807 seconds lies far beyond the year 9999, so the sum is held at
    // CookieMaxExpiry. This item was parsed before, so the check also shows that a second parse
    // overwrites the old expiry.
    EXPECT_EQ(cookie->Expires, CookieMaxExpiry());
    EXPECT_NE(cookie->ServerCookie().find("Expires=Fri, 31-Dec-9999"), std::string::npos);
}

TEST(NetCookieTest, DefaultPathDomainMatchAndPathMatch) {
    // The default path is cut before the last slash: "/a/b/" gives "/a/b" and "/a/" gives "/a".
    // Where nothing remains, as for "/a", or where the text does not start with a slash, the
    // result is "/".
    const std::pair<const char*, const char*> defaults[] = {{"", "/"},     {"/", "/"},        {"/a", "/"},
                                                            {"/a/", "/a"}, {"/a/b/", "/a/b"}, {"a/b/", "/"}};
    for (auto& [path, expected] : defaults)
        EXPECT_EQ(CookieDefaultPath(path), expected) << path;

    struct DomainCase {
        const char* host;
        const char* domain;
        bool match;
    };
    // A match needs equal names or a dot just before the matching end: h.d.x fits d.x, xd.x does
    // not. An IP address matches only as a whole, and an empty domain matches nothing, not even an
    // empty host.
    const DomainCase domains[] = {
        {"h.d.x", "d.x", true},         {"H.D.X", "d.x", true},   {"d.x", "D.X", true},
        {"xd.x", "d.x", false},         {"d.x", "h.d.x", false},  {"10.0.0.1", "0.0.1", false},
        {"10.0.0.1", "10.0.0.1", true}, {"", "", false},          {"h", "", false},
        {".d.x", "d.x", false},         {"a.b.d.x", "d.x", true},
    };
    for (const DomainCase& c : domains)
        EXPECT_EQ(CookieDomainMatch(c.host, c.domain), c.match) << c.host << " / " << c.domain;

    struct PathCase {
        const char* requestPath;
        const char* cookiePath;
        bool match;
    };
    // The prefix must end at a slash: "/x" covers "/x/y/" but not "/xy/". Unlike names and
    // domains, paths are compared with case, so "/Admin/" does not fit "/admin".
    const PathCase paths[] = {
        {"/x/", "/x", true},          {"/X/y/", "/x", false},       {"/x/y/", "/x", true},
        {"/Admin/", "/admin", false}, {"/admin/", "/Admin", false}, {"/xy/", "/x", false},
        {"/", "/x", false},           {"/x", "/x", true},           {"/x/y/", "/x/", true},
        {"/anything/", "/", true},    {"/a/", "/a/b", false},
    };
    for (const PathCase& c : paths)
        EXPECT_EQ(CookiePathMatch(c.requestPath, c.cookiePath), c.match)
            << c.requestPath << " / " << c.cookiePath;
}

TEST(NetCookieTest, IsAllowedByHostPathSecureAndProtocol) {
    // The four cookies stay owned by this store, and the rows below keep plain pointers to them,
    // so the store must live as long as the table.
    TNetCookies cookies;
    TNetURI from("http://www.d.x/x/page");
    TNetCookie* hostOnly = cookies.AddServerCookie("h=1; Path=/x", &from);
    TNetCookie* domain = cookies.AddServerCookie("d=1; Domain=d.x; Path=/", &from);
    TNetCookie* secure = cookies.AddServerCookie("s=1; Secure; Path=/", &from);
    TNetCookie* httpOnly = cookies.AddServerCookie("o=1; HttpOnly; Path=/", &from);
    // Checked before the table is built, since its rows are used through these pointers without
    // another test for null.
    ASSERT_TRUE(hostOnly && domain && secure && httpOnly);

    struct AllowCase {
        TNetCookie* cookie;
        const char* uri;
        // Passed to IsAllowed apart from the URI. The rows keep it in step with the scheme: true
        // for https, false for http and ws.
        bool secureConnection;
        bool allowed;
    };
    const AllowCase cases[] = {
        {hostOnly, "http://www.d.x/x/", false, true},
        {hostOnly, "http://WWW.D.X/x/y/", false, true},
        {hostOnly, "http://www.d.x/X/y/", false, false},
        {hostOnly, "http://www.d.x/x/y/z.html", false, true},
        {hostOnly, "http://www.d.x/xy/", false, false},
        {hostOnly, "http://www.d.x/x", false, false},
        {hostOnly, "http://sub.www.d.x/x/", false, false},
        {hostOnly, "http://d.x/x/", false, false},
        {domain, "http://d.x/", false, true},
        {domain, "http://deep.www.d.x/a/", false, true},
        {domain, "http://xd.x/", false, false},
        {secure, "https://www.d.x/", true, true},
        {secure, "http://www.d.x/", false, false},
        {httpOnly, "http://www.d.x/", false, true},
        {httpOnly, "ws://www.d.x/", false, false},
        {domain, "ws://www.d.x/", false, true},
    };
    for (const AllowCase& c : cases) {
        TNetURI uri(c.uri);
        EXPECT_EQ(c.cookie->IsAllowed(&uri, c.secureConnection), c.allowed)
            << c.cookie->CookieName << " for " << c.uri;
    }
    // Without a URI there is no host to match, so the answer is false even for a secure
    // connection.
    EXPECT_FALSE(domain->IsAllowed(nullptr, true));
}

TEST(NetCookieTest, ParseClientCookieTakesTheFirstPair) {
    struct ClientCase {
        const char* text;
        bool found;
        const char* name;
        const char* value;
    };
    // Pairs without a name are passed over, so "=1; b=2" gives b. A semicolon inside quotes does
    // not end the value, and text after the closing quote is dropped. A bare "flag" is a name with
    // an empty value here, whereas ParseServerCookie refuses a text without an equals sign.
    const ClientCase cases[] = {
        {"a=1", true, "a", "1"},     {"  a = 1 ; b=2", true, "a", "1"},
        {"=1; b=2", true, "b", "2"}, {"a=\"x;y\" trailing; b=2", true, "a", "x;y"},
        {"flag", true, "flag", ""},  {"flag; b=2", true, "flag", ""},
        {"a=", true, "a", ""},       {"", false, "", ""},
        {" ; ;", false, "", ""},     {"=", false, "", ""},
    };
    for (const ClientCase& c : cases) {
        SCOPED_TRACE(c.text);
        TNetCookies cookies;
        TNetCookie* cookie = cookies.Add();
        ASSERT_EQ(cookie->ParseClientCookie(c.text), c.found);
        if (!c.found) continue;
        EXPECT_EQ(cookie->CookieName, c.name);
        EXPECT_EQ(cookie->Value, c.value);
    }
}

TEST(NetCookieTest, AddClientCookiesSplitsAHeaderValue) {
    CookieStore store;
    // Empty pieces and the nameless "=skip" add nothing, so this line gives four cookies: a, b, c
    // and d.
    store.cookies.AddClientCookies("  a=1; b=2;; c ; =skip ;d=\"4\"  ");
    TStringList lines;
    lines.Add("e=5");
    lines.Add("f=6; g=7");
    // Each line of the list is split like a header value of its own: "e=5" adds one cookie and
    // "f=6; g=7" adds two, behind the four already there.
    store.cookies.AddClientCookies(&lines);
    EXPECT_EQ(store.StoredTexts(),
              (std::vector<std::string>{"a=1||", "b=2||", "c=||", "d=4||", "e=5||", "f=6||", "g=7||"}));
    EXPECT_EQ(store.cookies.Count(), 7);
    // The search ignores case and finds c at position 2. The second argument is the position to
    // start from: from 1 on, the a at position 0 is no longer found, which gives -1.
    EXPECT_EQ(store.cookies.GetCookieIndex("C"), 2);
    EXPECT_EQ(store.cookies.GetCookieIndex("a", 1), -1);
}

TEST(NetCookieTest, ServerCookieText) {
    TNetCookies cookies;
    TNetCookie* plain = cookies.Add();
    plain->CookieName = "name";
    plain->Value = "value";
    plain->Path = "/p";
    EXPECT_EQ(plain->ServerCookie(), "name=value; Path=/p");
    EXPECT_EQ(plain->ClientCookie(), "name=value");
    // -1 stands for no expiry here, and an expired cookie also gives a negative age. ServerCookie
    // writes no Max-Age in either case.
    EXPECT_EQ(plain->MaxAge(), -1);

    TNetCookie* full = cookies.Add();
    full->CookieName = "id";
    full->Value = "42";
    full->Path = "/";
    full->Domain = "d.x";
    full->Secure = true;
    full->HttpOnly = true;
    full->Expires = Now() + 3600 * kSecond;
    const std::string text = full->ServerCookie();
    // Max-Age is counted when the text is written, a little after Expires was set, so 3600 has
    // already dropped to 3599. 3598 is allowed for a slow run.
    EXPECT_TRUE(std::regex_match(text, std::regex("id=42; Path=/; Domain=d\\.x; Secure; HttpOnly; "
                                                  "Max-Age=35(99|98); Expires=(Mon|Tue|Wed|Thu|Fri|Sat|Sun), "
                                                  "\\d\\d-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-"
                                                  "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT")))
        << text;
    // Skips the 8 characters of "Expires=" and compares the rest to the end of the text, which
    // also shows that Expires comes last.
    EXPECT_EQ(text.substr(text.find("Expires=") + 8), FormatCookieDateFromLocal(full->Expires));

    // An expired cookie drops Max-Age; even the earliest date is written without a failure.
    TNetCookie* gone = cookies.Add();
    gone->CookieName = "g";
    // A local date on the first day of year 1 is the hard case: in a zone ahead of GMT, the
    // conversion would step back before that year.
    gone->Expires = EncodeDate(1, 1, 1);
    const std::string goneText = gone->ServerCookie();
    EXPECT_EQ(goneText.find("Max-Age"), std::string::npos) << goneText;
    EXPECT_NE(goneText.find("; Expires="), std::string::npos) << goneText;
}

TEST(NetCookieTest, LineBreaksInCookieTextAreRefused) {
    TNetCookies cookies;
    TNetCookie* cookie = cookies.Add();
    cookie->CookieName = "a";
    cookie->Value = "x\r\nSet-Cookie: evil=1";
    // The fields take the text as it is; the refusal comes when header text is built from them.
    // Without it, the value would end its own line and start a second Set-Cookie header.
    EXPECT_THROW(cookie->ServerCookie(), ENetInvalidHeaderText);
    EXPECT_THROW(cookie->ClientCookie(), ENetInvalidHeaderText);
    // The value is made valid again, so that only the path can cause the next refusal.
    // ClientCookie writes just name and value, so it is not tried with the bad path.
    cookie->Value = "ok";
    cookie->Path = "/\n";
    EXPECT_THROW(cookie->ServerCookie(), ENetInvalidHeaderText);
}

TEST(NetCookieTest, ExpiredSetCookieDeletesTheStoredOne) {
    CookieStore store;
    TNetURI uri("http://h/");
    ASSERT_NE(store.cookies.AddServerCookie("a=1; Path=/", &uri), nullptr);
    ASSERT_NE(store.cookies.AddServerCookie("a=keep; Path=/other", &uri), nullptr);
    // Null is returned although the text did its work: it removed the stored cookie of the same
    // name, domain and path. A caller cannot take null to mean that the store is unchanged. The
    // cookie under /other differs in path and stays.
    EXPECT_EQ(store.cookies.AddServerCookie("a=b; Max-Age=-1; Path=/", &uri), nullptr);
    EXPECT_EQ(store.StoredTexts(), (std::vector<std::string>{"a=keep|h|/other"}));
    // The refused item is freed, not left behind in the collection.
    EXPECT_EQ(store.cookies.Count(), 1);
}

TEST(NetCookieTest, ReplacementKeepsCreationTimeAndHttpOnlyIsGuarded) {
    CookieStore store;
    TNetURI https("https://h/");
    TNetCookie* first = store.cookies.AddServerCookie("a=1; HttpOnly", &https);
    ASSERT_NE(first, nullptr);
    // Moved back 100 days, so a creation time carried over cannot be confused with a fresh one set
    // by the replacement.
    first->CreatedAt = Now() - 100.0;
    // Kept as a value, because the first cookie's item must not be read once it has been replaced.
    const TDateTime created = first->CreatedAt;

    // A non-HTTP API may not replace an HttpOnly cookie.
    TNetURI ws("ws://h/");
    EXPECT_EQ(store.cookies.AddServerCookie("a=2", &ws), nullptr);
    EXPECT_EQ(store.StoredTexts(), (std::vector<std::string>{"a=1|h|/"}));

    // This text comes over https, so it may replace the HttpOnly cookie that the ws request could
    // not touch.
    TNetCookie* second = store.cookies.AddServerCookie("A=3", &https);
    ASSERT_NE(second, nullptr);
    // Names are compared ignoring case, so "A" replaced "a".
    EXPECT_EQ(store.StoredTexts(), (std::vector<std::string>{"A=3|h|/"}));
    EXPECT_EQ(second->CreatedAt, created);
    EXPECT_EQ(store.cookies.Count(), 1);
}

// A cookie stored in another store moves over: the first store neither lists nor frees it any more.
TEST(NetCookieTest, AddCookieTakesOverACookieOfAnotherStore) {
    CookieStore first;
    TNetURI uri("http://h/");
    TNetCookie* moved = first.cookies.AddServerCookie("m=1", &uri);
    ASSERT_NE(moved, nullptr);
    {
        // The inner block ends the second store before the first. Its destructor frees the moved
        // cookie, so the pointer must not be used after the block, and the first store must not
        // free it again.
        CookieStore second;
        EXPECT_TRUE(second.cookies.AddCookie(moved, &uri, true));
        EXPECT_EQ(moved->Cookies(), &second.cookies);
        EXPECT_EQ(first.StoredCount(), 0);
        EXPECT_EQ(first.cookies.Count(), 0);
        EXPECT_EQ(second.StoredTexts(), (std::vector<std::string>{"m=1|h|/"}));
    }
    // The second store freed it; the first one is still sound.
    EXPECT_EQ(first.cookies.AddServerCookie("n=1", &uri)->Cookies(), &first.cookies);
    EXPECT_EQ(first.StoredTexts(), (std::vector<std::string>{"n=1|h|/"}));
}

TEST(NetCookieTest, FreeingACookieTakesItOutOfTheStoredList) {
    CookieStore store;
    TNetURI uri("http://h/");
    TNetCookie* a = store.cookies.AddServerCookie("a=1", &uri);
    store.cookies.AddServerCookie("b=1", &uri);
    ASSERT_NE(a, nullptr);
    // Freed directly and not through the store. The item has to leave the stored list as it goes,
    // or the next read of the list would follow a dangling pointer.
    Free(a);
    EXPECT_EQ(store.StoredTexts(), (std::vector<std::string>{"b=1|h|/"}));
    store.cookies.Clear();
    EXPECT_EQ(store.StoredCount(), 0);
    EXPECT_EQ(store.cookies.Count(), 0);
}

TEST(NetCookieTest, AddCookiesAndAssignCopyTheStoredCookies) {
    CookieStore source;
    CookieStore target;
    TNetURI uri("http://h.x/");
    source.cookies.AddServerCookie("a=1", &uri);
    source.cookies.AddServerCookie("b=2; Domain=h.x", &uri);
    // An item that was never stored is not copied.
    source.cookies.Add()->CookieName = "loose";

    target.cookies.AddServerCookie("a=0", &uri);
    // Copies are appended without looking for an equal cookie, unlike AddServerCookie, which would
    // have replaced a=0 by a=1.
    target.cookies.AddCookies(&source.cookies);
    // No replacement: both a cookies are there.
    EXPECT_EQ(target.StoredTexts(), (std::vector<std::string>{"a=0|h.x|/", "a=1|h.x|/", "b=2|h.x|/"}));

    // Adding a store to itself changes nothing. Appending to the list while walking over it would
    // otherwise double the cookies or never end.
    target.cookies.AddCookies(&target.cookies);
    EXPECT_EQ(target.StoredCount(), 3);

    // Assign empties the target first, so a=0 is gone, and then copies the two stored cookies.
    target.cookies.Assign(&source.cookies);
    EXPECT_EQ(target.StoredTexts(), (std::vector<std::string>{"a=1|h.x|/", "b=2|h.x|/"}));
    EXPECT_EQ(target.cookies.Count(), 2);
    TNetCookie* copied = target.cookies.GetCookieByNameAndDomain("B", "H.X");
    ASSERT_NE(copied, nullptr);
    // The flag is copied with the cookie. Had b=2 become host-only, it would no longer reach hosts
    // under h.x.
    EXPECT_FALSE(copied->HostOnly);

    // The copies are the target's own: freeing the source leaves them intact.
    source.cookies.Clear();
    EXPECT_EQ(target.StoredTexts(), (std::vector<std::string>{"a=1|h.x|/", "b=2|h.x|/"}));

    target.cookies.Assign(nullptr);
    EXPECT_EQ(target.StoredCount(), 0);
    EXPECT_EQ(target.cookies.Count(), 0);
}

TEST(NetCookieTest, RemoveExpiredCookiesFreesThem) {
    CookieStore store;
    TNetURI uri("http://h/");
    // Stored with time left, because a text that is already expired would not be stored at all.
    // The expiry is then moved one second into the past by hand.
    TNetCookie* old = store.cookies.AddServerCookie("old=1; Max-Age=100", &uri);
    store.cookies.AddServerCookie("new=1", &uri);
    ASSERT_NE(old, nullptr);
    old->Expires = Now() - kSecond;
    store.cookies.RemoveExpiredCookies();
    EXPECT_EQ(store.StoredTexts(), (std::vector<std::string>{"new=1|h|/"}));
    EXPECT_EQ(store.cookies.Count(), 1);
}

// Many cookies in one store: replacement finds the right one among thousands.
TEST(NetCookieTest, LargeStoreReplacesByNameDomainAndPath) {
    CookieStore store;
    TNetURI uri("http://h.d.x/");
    // 2000 different names spread over the paths /p0 to /p6, so none of these calls replaces an
    // earlier cookie.
    for (int i = 0; i < 2000; ++i) {
        const std::string n = std::to_string(i);
        store.cookies.AddServerCookie("c" + n + "=v; Path=/p" + std::to_string(i % 7), &uri);
    }
    // Each fourth name comes again with the same i % 7 path, for example c8 with /p1. A different
    // path would add a cookie instead of replacing one, and the count would exceed 2000.
    for (int i = 0; i < 2000; i += 4)
        store.cookies.AddServerCookie("c" + std::to_string(i) + "=w; Path=/p" + std::to_string(i % 7), &uri);
    EXPECT_EQ(store.StoredCount(), 2000);
    EXPECT_EQ(store.cookies.Count(), 2000);
    int replaced = 0;
    // Each text has the value just before the first bar, so "=w|" marks a replaced cookie. The
    // comparison adds 1 or 0, and 2000 / 4 gives 500.
    for (const std::string& t : store.StoredTexts())
        replaced += t.find("=w|") != std::string::npos;
    EXPECT_EQ(replaced, 500);
}

// Python's own cookie parser reads what ServerCookie writes, attribute by attribute.
TEST(NetCookieTest, PythonReadsTheSetCookieText) {
    TNetCookies cookies;
    TNetCookie* cookie = cookies.Add();
    cookie->CookieName = "sid";
    cookie->Value = "abc123";
    cookie->Path = "/app";
    cookie->Domain = "d.x";
    cookie->Secure = true;
    cookie->HttpOnly = true;
    cookie->Expires = Now() + 600 * kSecond;
    // The script reads one line and prints the attributes separated by spaces. It turns the dashes
    // of the date into spaces before parsing it, and its last number is 1 when the expiry lies
    // within 5 seconds of 600 seconds ahead.
    const std::string script = R"PY(
import sys, http.cookies, email.utils, time
c = http.cookies.SimpleCookie()
c.load(sys.stdin.readline().strip())
m = c["sid"]
exp = email.utils.parsedate_to_datetime(m["expires"].replace("-", " ")).timestamp()
print(m.value, m["path"], m["domain"], bool(m["secure"]), bool(m["httponly"]), m["max-age"],
      int(abs(exp - time.time() - 600) < 5))
)PY";
    jov::testing::TPythonPeer peer(script);
    peer.WriteLine(cookie->ServerCookie());
    const std::string line = peer.ReadLine();
    // Max-Age may have dropped to 597 by the time the text is written, so slow starts of the
    // Python process are tolerated.
    EXPECT_TRUE(std::regex_match(line, std::regex("abc123 /app d\\.x True True (600|59[7-9]) 1"))) << line;
    // Waits for the process after its line was read. A script that failed with an exception would
    // end with a code other than 0.
    EXPECT_EQ(peer.Wait(), 0);
}
