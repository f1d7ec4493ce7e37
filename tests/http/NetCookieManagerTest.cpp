/*
 * Drives a cookie manager from both ends: Set-Cookie text goes in with the URL it came from, and
 * the Cookie lines generated for a later request come out and are compared whole, order included.
 * Where a test needs an old or expired cookie, it reaches into the manager's collection and
 * rewrites the stored times instead of waiting. The list obtained by locking the collection is
 * read or changed while the lock is held, then released with the same access mode.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DateTime.h"
#include "StringList.h"
#include "Text.h"
#include "jovNetCookieManager.h"
#include "jovNetGlobalProtocols.h"
#include "jovNetHeaderList.h"
#include "jovNetURI.h"

using namespace jov;

namespace {

// TDateTime counts in days, so a second is 1/86400 of one.
constexpr double kSecond = 1.0 / 86400.0;

// The "Cookie" header lines a request to the URL would carry.
std::vector<std::string> CookieHeadersFor(TNetCookieManager& AManager, const std::string& AURL,
                                          bool ASecure) {
    TNetURI uri(AURL);
    TNetHeaderList headers(QuoteHTTP);
    // An unrelated line goes in first, so the filter below has something to leave out.
    headers.Add("Host: example");
    AManager.GenerateClientCookies(&uri, ASecure, &headers);
    std::vector<std::string> out;
    // The lines are collected rather than joined, so a request carrying two Cookie lines fails the
    // comparison, and an empty vector means no header was written.
    for (int i = 0; i < headers.Count(); ++i)
        if (StartsText("Cookie:", headers.Strings(i))) out.push_back(headers.Strings(i));
    return out;
}

int StoredCount(TNetCookieManager& AManager) {
    // The count is copied out before the lock is released.
    const int n = AManager.CookieCollection()->LockCookieList(caRead)->Count();
    AManager.CookieCollection()->UnlockCookieList(caRead);
    return n;
}

} // namespace

TEST(NetCookieManagerTest, LongerPathFirstThenOlderFirst) {
    TOwned<TNetCookieManager> manager = MakeOwned<TNetCookieManager>();
    TNetURI from("http://h/a/b/c/page");
    // The shorter path is stored first, so the expected order can come from path length alone and
    // not from insertion.
    manager->AddServerCookie("two=2; Path=/a", &from);
    manager->AddServerCookie("one=1; Path=/a/b", &from);
    EXPECT_EQ(CookieHeadersFor(*manager, "http://h/a/b/c/x.html", false),
              (std::vector<std::string>{"Cookie: one=1; two=2"}));

    // Equal path lengths: the earlier CreatedAt first, and a replacement keeps the original time.
    manager->AddServerCookie("x=1; Path=/q", &from);
    manager->AddServerCookie("y=1; Path=/q", &from);
    TNetCookieList* list = manager->CookieCollection()->LockCookieList(caReadWrite);
    // The times are set by hand because two cookies stored back to back could get the same clock
    // reading. x becomes ten seconds old and y nine; if the replacement of x below took a fresh
    // time, y would be sent first.
    const TDateTime base = Now() - 10 * kSecond;
    for (int i = 0; i < list->Count(); ++i) {
        TNetCookie* c = list->Cookies(i);
        if (c->CookieName == "x") c->CreatedAt = base;
        if (c->CookieName == "y") c->CreatedAt = base + kSecond;
    }
    manager->CookieCollection()->UnlockCookieList(caReadWrite);
    manager->AddServerCookie("x=2; Path=/q", &from);
    EXPECT_EQ(CookieHeadersFor(*manager, "http://h/q/", false),
              (std::vector<std::string>{"Cookie: x=2; y=1"}));

    // Nothing matches: no header at all.
    EXPECT_TRUE(CookieHeadersFor(*manager, "http://other/a/b/", false).empty());
}

TEST(NetCookieManagerTest, RoundTripHonoursSecureHttpOnlyAndExpiry) {
    TOwned<TNetCookieManager> manager = MakeOwned<TNetCookieManager>();
    TNetURI from("https://www.d.x/");
    TStringList lines;
    lines.Add("plain=1");
    lines.Add("sec=1; Secure");
    lines.Add("wide=1; Domain=d.x");
    lines.Add("soon=1; Max-Age=100");
    lines.Add("bad");
    manager->AddServerCookies(&lines, &from);
    // Five lines went in, but "bad" has no equals sign and is not stored.
    EXPECT_EQ(StoredCount(*manager), 4);

    EXPECT_EQ(CookieHeadersFor(*manager, "https://www.d.x/", true),
              (std::vector<std::string>{"Cookie: plain=1; sec=1; wide=1; soon=1"}));
    EXPECT_EQ(CookieHeadersFor(*manager, "http://www.d.x/", false),
              (std::vector<std::string>{"Cookie: plain=1; wide=1; soon=1"}));
    EXPECT_EQ(CookieHeadersFor(*manager, "http://api.d.x/", false),
              (std::vector<std::string>{"Cookie: wide=1"}));

    // A cookie that expired meanwhile is neither sent nor kept.
    TNetCookie* soon = manager->CookieCollection()->GetCookieByNameAndDomain("soon", "www.d.x");
    ASSERT_NE(soon, nullptr);
    // The pointer is into the stored cookie, so this edit expires it in place. It must not be used
    // after the next request, which drops the cookie.
    soon->Expires = Now() - kSecond;
    EXPECT_EQ(CookieHeadersFor(*manager, "http://www.d.x/", false),
              (std::vector<std::string>{"Cookie: plain=1; wide=1"}));
    // One of the four is gone, and both the locked list and the collection itself must agree on
    // that.
    EXPECT_EQ(StoredCount(*manager), 3);
    EXPECT_EQ(manager->CookieCollection()->Count(), 3);

    // The server deletes one of them with an expired Set-Cookie.
    manager->AddServerCookie("plain=; Expires=Thu, 01 Jan 1970 00:00:00 GMT", &from);
    EXPECT_EQ(CookieHeadersFor(*manager, "https://www.d.x/", true),
              (std::vector<std::string>{"Cookie: sec=1; wide=1"}));
}

TEST(NetCookieManagerTest, SentCookiesAreMarkedAccessed) {
    TOwned<TNetCookieManager> manager = MakeOwned<TNetCookieManager>();
    TNetURI from("http://h/");
    manager->AddServerCookie("a=1", &from);
    TNetCookie* a = manager->CookieCollection()->GetCookieByNameAndDomain("a", "h");
    ASSERT_NE(a, nullptr);
    // A hundred days back, far outside the tolerance checked below.
    a->LastAccessed = Now() - 100.0;
    // Called for its effect on the stored cookie; the returned lines are not needed.
    CookieHeadersFor(*manager, "http://h/", false);
    EXPECT_NEAR(a->LastAccessed, Now(), 5 * kSecond);
}

TEST(NetCookieManagerTest, OnNewCookieCanRefuse) {
    TOwned<TNetCookieManager> manager = MakeOwned<TNetCookieManager>();
    std::vector<std::string> offered;
    manager->OnNewCookie = [&](TObject* sender, TNetCookie* cookie, bool& accept) {
        EXPECT_EQ(sender, manager.get());
        // Records the domain and path too, showing that both are already filled in from the URL
        // when the handler runs: /x/y gives the default path /x.
        offered.push_back(cookie->CookieName + "@" + cookie->Domain + cookie->Path);
        EXPECT_TRUE(accept);
        accept = cookie->CookieName != "tracker";
    };
    TNetURI from("http://h/x/y");
    manager->AddServerCookie("keep=1", &from);
    manager->AddServerCookie("tracker=1", &from);
    // A cookie the parser refuses is never offered.
    manager->AddServerCookie("noequals", &from);
    EXPECT_EQ(offered, (std::vector<std::string>{"keep@h/x", "tracker@h/x"}));
    EXPECT_EQ(CookieHeadersFor(*manager, "http://h/x/", false), (std::vector<std::string>{"Cookie: keep=1"}));
    // A refused cookie is dropped from the collection, not merely left unsent.
    EXPECT_EQ(manager->CookieCollection()->Count(), 1);
}

TEST(NetCookieManagerTest, CopyCookieAndAddCookies) {
    TOwned<TNetCookieManager> source = MakeOwned<TNetCookieManager>();
    TOwned<TNetCookieManager> target = MakeOwned<TNetCookieManager>();
    TNetURI from("http://h/");
    source->AddServerCookie("a=1", &from);
    source->AddServerCookie("b=2", &from);

    TNetCookie* a = source->CookieCollection()->GetCookieByNameAndDomain("a", "h");
    ASSERT_NE(a, nullptr);
    target->CopyCookie(a);
    // Without a domain a cookie cannot be matched, so it is not copied.
    TNetCookie* loose = source->CookieCollection()->Add();
    loose->CookieName = "loose";
    target->CopyCookie(loose);
    EXPECT_EQ(StoredCount(*target), 1);
    EXPECT_EQ(target->CookieCollection()->Count(), 1);

    // Adds a and b to the one already there, giving three: the second a does not replace the
    // first, and loose is skipped again. Adding a manager to itself or adding null changes
    // nothing.
    target->AddCookies(source.get());
    target->AddCookies(target.get());
    target->AddCookies(nullptr);
    EXPECT_EQ(StoredCount(*target), 3);
    // The copies belong to the target.
    source.reset();
    EXPECT_EQ(CookieHeadersFor(*target, "http://h/", false),
              (std::vector<std::string>{"Cookie: a=1; a=1; b=2"}));
}

TEST(NetCookieManagerTest, DestroyEventSeesOnlyLiveCookies) {
    TOwned<TNetCookieManager> manager = MakeOwned<TNetCookieManager>();
    TNetURI from("http://h/");
    manager->AddServerCookie("live=1", &from);
    // Added through the collection because that call returns the cookie. It has to be live when
    // stored, so it is expired by hand afterwards.
    TNetCookie* dead = manager->CookieCollection()->AddServerCookie("dead=1; Max-Age=50", &from);
    ASSERT_NE(dead, nullptr);
    dead->Expires = Now() - kSecond;
    // Starts at -1 so that a handler that never ran differs from one that saw an empty list.
    int seen = -1;
    manager->OnDestroy = [&](TObject*, TNetCookies* cookies) {
        seen = cookies->LockCookieList(caRead)->Count();
        cookies->UnlockCookieList(caRead);
    };
    // The handler runs during this destruction, with the collection still able to be locked and
    // counted.
    manager.reset();
    EXPECT_EQ(seen, 1);
}

// One manager shared by several client threads: stores, replaces, sends and expires cookies at once.
TEST(NetCookieManagerConcurrencyTest, SharedManagerAcrossThreads) {
    TOwned<TNetCookieManager> manager = MakeOwned<TNetCookieManager>();
    std::atomic<int> headersSeen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; what is captured by
        // reference outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // Two hosts for four threads, but the cookies name Domain=d.x, so all threads compete
            // for the same ones.
            TNetURI uri("http://h" + std::to_string(t % 2) + ".d.x/p/");
            for (int i = 0; i < 400; ++i) {
                // 400 rounds over 50 names: each thread writes every name eight times.
                const std::string name = "c" + std::to_string(i % 50);
                manager->AddServerCookie(name + "=" + std::to_string(t) + "; Domain=d.x; Path=/p", &uri);
                if (i % 7 == 0) manager->AddServerCookie(name + "=; Max-Age=0; Domain=d.x; Path=/p", &uri);
                TNetHeaderList headers(QuoteHTTP);
                manager->GenerateClientCookies(&uri, false, &headers);
                if (headers.IndexOfName("Cookie") >= 0) ++headersSeen;
                if (i % 50 == 0) manager->CookieCollection()->RemoveExpiredCookies();
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    // How often a header was seen depends on the interleaving, so only a lower bound can be
    // checked.
    EXPECT_GT(headersSeen.load(), 0);
    // Replacement by name, domain and path leaves at most one cookie per name.
    EXPECT_LE(StoredCount(*manager), 50);
    EXPECT_EQ(manager->CookieCollection()->Count(), StoredCount(*manager));
}
