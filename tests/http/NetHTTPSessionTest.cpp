#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DateTime.h"
#include "Sync.h"
#include "Text.h"
#include "jovNetCookie.h"
#include "jovNetGlobal.h"
#include "jovNetHTTPSession.h"

using namespace jov;

namespace {

constexpr double kMilli = 1.0 / 86400000.0;

// A session list that counts the start and end events per session id.
struct CountingList {
    std::mutex mutex;
    std::map<std::string, int> starts;
    std::map<std::string, int> ends;
    // Last, so it goes first: its destruction ends sessions and counts them.
    TOwned<TNetHTTPDefaultSessionList> list = MakeOwned<TNetHTTPDefaultSessionList>();

    CountingList() {
        list->OnSessionStart = [this](TNetHTTPSession* s) {
            std::lock_guard<std::mutex> lock(mutex);
            ++starts[s->SessionID()];
        };
        list->OnSessionEnd = [this](TNetHTTPSession* s) {
            std::lock_guard<std::mutex> lock(mutex);
            ++ends[s->SessionID()];
        };
    }
    int Ends(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = ends.find(id);
        return it == ends.end() ? 0 : it->second;
    }
    // Makes the session look idle for the given time.
    static void Age(const TNetHTTPSessionPtr& s, int ms) { s->SetLastTimeStamp(Now() - ms * kMilli); }
};

// Waits (bounded) until the condition holds; the caller asserts it afterwards.
template <typename F> bool WaitUntil(F condition, int timeoutMS) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

TEST(NetHTTPSessionTest, IdsUseTheAlphabetAndDoNotRepeat) {
    const std::string alphabet = NetSessionIDChars;
    ASSERT_EQ(alphabet.size(), 62u);
    std::set<std::string> ids;
    std::map<char, int> used;
    for (int i = 0; i < 20000; ++i) {
        const std::string id = NewSessionID();
        ASSERT_EQ(id.size(), 15u);
        for (char c : id) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << id;
            ++used[c];
        }
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 20000u);
    // 300000 draws reach every character of the alphabet, each about equally often (a modulo bias
    // would make some characters a quarter more frequent than the others).
    ASSERT_EQ(used.size(), 62u);
    int least = 1 << 30;
    int most = 0;
    for (auto& [c, n] : used) {
        least = std::min(least, n);
        most = std::max(most, n);
    }
    EXPECT_LT(most, least * 1.15) << least << " .. " << most;
}

TEST(NetHTTPSessionTest, CreateAndFindByIdAndAddress) {
    CountingList c;
    c.list->SessionTimeout = 60000;
    TNetHTTPSessionPtr a = c.list->CreateUniqueSession("10.0.0.1");
    TNetHTTPSessionPtr b = c.list->CreateUniqueSession("10.0.0.1");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->SessionID(), b->SessionID());
    EXPECT_EQ(a->RemoteHost(), "10.0.0.1");
    EXPECT_EQ(a->Owner(), c.list.get());
    EXPECT_EQ(c.starts[a->SessionID()], 1);
    EXPECT_EQ(c.list->Count(), 2);

    EXPECT_EQ(c.list->GetSession(a->SessionID(), "10.0.0.1"), a);
    EXPECT_EQ(c.list->GetSession(LowerCase(a->SessionID()), ""), a) << "ids compare ignoring case";
    EXPECT_EQ(c.list->GetSession(a->SessionID(), "10.0.0.2"), nullptr) << "bound to the address";
    EXPECT_EQ(c.list->GetSession("", ""), nullptr);
    EXPECT_EQ(c.list->GetSession("nosuchsession00", ""), nullptr);

    // Finding renews the time stamp.
    CountingList::Age(a, 30000);
    const TDateTime before = Now();
    c.list->GetSession(a->SessionID(), "");
    EXPECT_GE(a->LastTimeStamp(), before);

    TNetHTTPSessionPtr named = c.list->CreateSession("::1", "chosen");
    EXPECT_EQ(c.list->GetSession("CHOSEN", "::1"), named);
}

TEST(NetHTTPSessionTest, StaleOnlyAfterTheTimeout) {
    CountingList c;
    c.list->SessionTimeout = 5000;
    TNetHTTPSessionPtr fresh = c.list->CreateUniqueSession("h");
    TNetHTTPSessionPtr idle = c.list->CreateUniqueSession("h");
    CountingList::Age(fresh, 4000);
    CountingList::Age(idle, 6000);
    EXPECT_FALSE(fresh->IsStale());
    EXPECT_TRUE(idle->IsStale());

    c.list->PurgeStaleSessions();
    EXPECT_EQ(c.list->Count(), 1);
    EXPECT_EQ(c.Ends(idle->SessionID()), 1);
    EXPECT_EQ(c.Ends(fresh->SessionID()), 0);
    EXPECT_TRUE(idle->Ended());
    EXPECT_EQ(idle->Owner(), nullptr);
    // Detached, a session is always stale.
    EXPECT_TRUE(idle->IsStale());

    c.list->PurgeStaleSessions(true);
    EXPECT_EQ(c.list->Count(), 0);
    EXPECT_EQ(c.Ends(fresh->SessionID()), 1);
}

// Whatever ends a session, and however many things try, the end event fires once.
TEST(NetHTTPSessionTest, EndEventFiresOncePerSession) {
    CountingList c;
    c.list->SessionTimeout = 1000;
    TNetHTTPSessionPtr s1 = c.list->CreateUniqueSession("h");
    const std::string id1 = s1->SessionID();
    EXPECT_TRUE(c.list->EndSession(id1, "h"));
    EXPECT_FALSE(c.list->EndSession(id1, "h"));
    EXPECT_FALSE(s1->EndSession());
    c.list->PurgeStaleSessions(true);
    c.list->Clear();
    s1.reset();
    EXPECT_EQ(c.Ends(id1), 1);

    // Ended by the session itself (as closing a response does), then purged, cleared and released.
    TNetHTTPSessionPtr s2 = c.list->CreateUniqueSession("h");
    const std::string id2 = s2->SessionID();
    EXPECT_TRUE(s2->EndSession());
    EXPECT_EQ(c.list->Count(), 0);
    c.list->PurgeStaleSessions(true);
    s2.reset();
    EXPECT_EQ(c.Ends(id2), 1);

    // Ended by the list going away.
    TNetHTTPSessionPtr s3 = c.list->CreateUniqueSession("h");
    const std::string id3 = s3->SessionID();
    TNetHTTPSessionPtr s4 = c.list->CreateUniqueSession("h");
    const std::string id4 = s4->SessionID();
    s4.reset();
    c.list.reset();
    EXPECT_EQ(s3->Owner(), nullptr);
    s3.reset();
    EXPECT_EQ(c.Ends(id3), 1);
    EXPECT_EQ(c.Ends(id4), 1);
}

TEST(NetHTTPSessionTest, SessionNeverListedEndsWhenReleased) {
    CountingList c;
    TNetHTTPSessionPtr s = MakeSession<TNetHTTPSession>(c.list.get(), "loose", "h");
    EXPECT_EQ(c.starts["loose"], 1);
    EXPECT_EQ(c.list->GetSession("loose", ""), nullptr);
    s.reset();
    EXPECT_EQ(c.Ends("loose"), 1);

    // A supplied session joins the list as it is.
    TNetHTTPSessionPtr supplied = MakeSession<TNetHTTPSession>(c.list.get(), "supplied", "h");
    c.list->Add(supplied);
    EXPECT_EQ(c.list->GetSession("supplied", "h"), supplied);
}

// A request that found a session keeps a usable object after the cleaner ended it.
TEST(NetHTTPSessionTest, FoundSessionOutlivesThePurge) {
    CountingList c;
    c.list->SessionTimeout = 100;
    TNetHTTPSessionPtr created = c.list->CreateUniqueSession("h");
    const std::string id = created->SessionID();
    created.reset();

    TNetHTTPSessionPtr held = c.list->GetSession(id, "h");
    ASSERT_TRUE(held);
    held->Lock();
    held->Content()->Add("cart=3");
    held->Unlock();

    CountingList::Age(held, 1000);
    c.list->PurgeStaleSessions();
    EXPECT_EQ(c.Ends(id), 1);
    EXPECT_EQ(c.list->GetSession(id, "h"), nullptr);
    // Still the same object with its data; nobody else finds it any more.
    held->Lock();
    held->Content()->Add("more=1");
    EXPECT_EQ(held->Content()->Count(), 2);
    held->Unlock();
    held.reset();
    EXPECT_EQ(c.Ends(id), 1);
}

TEST(NetHTTPSessionTest, FailingEndHandlerStillEndsTheOthers) {
    CountingList c;
    c.list->SessionTimeout = 10;
    std::vector<TNetHTTPSessionPtr> sessions;
    for (int i = 0; i < 5; ++i)
        sessions.push_back(c.list->CreateUniqueSession("h"));
    int calls = 0;
    c.list->OnSessionEnd = [&](TNetHTTPSession*) {
        ++calls;
        if (calls == 2) throw std::runtime_error("handler failed");
    };
    EXPECT_THROW(c.list->PurgeStaleSessions(true), std::runtime_error);
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(c.list->Count(), 0);
    for (const TNetHTTPSessionPtr& s : sessions)
        EXPECT_TRUE(s->Ended());
    c.list->OnSessionEnd = nullptr;
}

// The end event may look sessions up in the same list: it runs outside the list lock, and a thread that
// holds a session's lock while looking another session up cannot deadlock with it.
TEST(NetHTTPSessionThreadTest, EndHandlerUsesListWhileAnotherThreadHoldsASession) {
    CountingList c;
    c.list->SessionTimeout = 60000;
    TNetHTTPSessionPtr keeper = c.list->CreateUniqueSession("h");
    TNetHTTPSessionPtr victim = c.list->CreateUniqueSession("h");
    CountingList::Age(victim, 120000);
    const std::string keeperID = keeper->SessionID();
    std::atomic<bool> looked{false};
    std::atomic<bool> inHandler{false};
    c.list->OnSessionEnd = [&](TNetHTTPSession* s) {
        if (s == victim.get()) {
            inHandler = true;
            // Waits for the session a request thread holds.
            keeper->Lock();
            keeper->Unlock();
            looked = c.list->GetSession(keeperID, "") != nullptr;
        }
    };
    keeper->Lock();
    std::thread purger([&] { c.list->PurgeStaleSessions(); });
    // The request thread, holding the session lock, looks sessions up while the end handler waits.
    EXPECT_TRUE(WaitUntil([&] { return inHandler.load(); }, 5000));
    for (int i = 0; i < 50; ++i)
        c.list->GetSession(keeperID, "h");
    keeper->Unlock();
    purger.join();
    EXPECT_TRUE(looked);
    c.list->OnSessionEnd = nullptr;
}

TEST(NetHTTPSessionThreadTest, CleanerPurgesIdleSessionsAndEndsAllWhenStopped) {
    CountingList c;
    c.list->SessionTimeout = 300;
    std::vector<TNetHTTPSessionPtr> idle;
    for (int i = 0; i < 200; ++i)
        idle.push_back(c.list->CreateUniqueSession("10.0.0." + std::to_string(i % 4)));
    TNetHTTPSessionPtr busy = c.list->CreateUniqueSession("10.0.0.9");
    std::vector<std::string> idleIDs;
    for (const TNetHTTPSessionPtr& s : idle)
        idleIDs.push_back(s->SessionID());
    idle.clear();

    TOwned<TNetHTTPSessionCleanerThread> cleaner(New<TNetHTTPSessionCleanerThread>(c.list.get()));
    EXPECT_EQ(cleaner->Priority(), tpLowest);
    // The busy session is found again and again, so it never goes stale. The end events fire just after
    // the sessions leave the list, so both are waited for.
    const bool purged = WaitUntil(
        [&] {
            c.list->GetSession(busy->SessionID(), "10.0.0.9");
            std::lock_guard<std::mutex> lock(c.mutex);
            return c.list->Count() == 1 && c.ends.size() == idleIDs.size();
        },
        5000);
    ASSERT_TRUE(purged);
    for (const std::string& id : idleIDs)
        EXPECT_EQ(c.Ends(id), 1) << id;
    EXPECT_FALSE(busy->Ended());

    // Stopping the cleaner ends every session that is left, at once rather than after a pause.
    const auto stopStart = std::chrono::steady_clock::now();
    cleaner.reset();
    EXPECT_TRUE(busy->Ended());
    EXPECT_EQ(c.Ends(busy->SessionID()), 1);
    EXPECT_EQ(c.list->Count(), 0);
    // Only a sanity bound against waiting out passes forever, not a speed check.
    EXPECT_LT(std::chrono::steady_clock::now() - stopStart, std::chrono::seconds(20));
}

// Many sessions made, found, used, ended and purged by several threads at once. Every session ends
// exactly once, and a session a thread holds stays usable whatever ended it.
TEST(NetHTTPSessionThreadTest, ConcurrentLookupsWhileTheCleanerPurges) {
    CountingList c;
    c.list->SessionTimeout = 5;
    std::mutex idsMutex;
    std::vector<std::string> ids;
    for (int i = 0; i < 500; ++i)
        ids.push_back(c.list->CreateUniqueSession("h" + std::to_string(i % 3))->SessionID());

    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    // Request threads: look up, use the content under the session lock, sometimes close the session.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                std::string id;
                {
                    std::lock_guard<std::mutex> lock(idsMutex);
                    id = ids[static_cast<size_t>(i * 7 + t * 13) % ids.size()];
                }
                TNetHTTPSessionPtr s = c.list->GetSession(id, "");
                if (!s) continue;
                ++found;
                s->Lock();
                s->Content()->Add("v" + std::to_string(i));
                if (s->Content()->Count() > 20) s->Content()->Clear();
                s->Unlock();
                if (i % 97 == 0) s->EndSession();
                std::this_thread::yield();
                // Still usable after any purge that happened meanwhile.
                EXPECT_FALSE(s->SessionID().empty());
            }
        });
    }
    // New sessions keep arriving.
    threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
            TNetHTTPSessionPtr s = c.list->CreateUniqueSession("h" + std::to_string(i % 3));
            std::lock_guard<std::mutex> lock(idsMutex);
            ids.push_back(s->SessionID());
        }
    });
    // A second purger beside the cleaner thread, so purges overlap lookups far more than once a second.
    threads.emplace_back([&] {
        while (!stop) {
            c.list->PurgeStaleSessions();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    TOwned<TNetHTTPSessionCleanerThread> cleaner(New<TNetHTTPSessionCleanerThread>(c.list.get()));

    for (size_t i = 0; i + 1 < threads.size(); ++i)
        threads[i].join();
    stop = true;
    threads.back().join();
    cleaner.reset();

    EXPECT_GT(found.load(), 0);
    EXPECT_EQ(c.list->Count(), 0);
    std::lock_guard<std::mutex> lock(idsMutex);
    std::set<std::string> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), ids.size());
    for (const std::string& id : ids) {
        EXPECT_EQ(c.Ends(id), 1) << id;
        EXPECT_EQ(c.starts[id], 1) << id;
    }
}

// ---- The server's session steps ----------------------------------------------------------------------

namespace {

struct CookieLookup {
    CountingList c;
    TNetCookies requestCookies;
    std::vector<std::string> invalid;
    bool stopOnInvalid = false;

    TNetHTTPSessionPtr Find(const std::string& ACookieHeader, const std::string& ARemoteIP, bool& VContinue) {
        requestCookies.Clear();
        requestCookies.AddClientCookies(ACookieHeader);
        invalid.clear();
        return FindSessionForCookies(
            c.list.get(), &requestCookies, "IDHTTPSESSIONID", ARemoteIP,
            [this](const std::string& id, bool& cont) {
                invalid.push_back(id);
                if (stopOnInvalid) cont = false;
            },
            VContinue);
    }
};

} // namespace

TEST(NetHTTPSessionCookieTest, FirstKnownSessionCookieWins) {
    CookieLookup l;
    TNetHTTPSessionPtr s = l.c.list->CreateUniqueSession("127.0.0.1");
    const std::string id = s->SessionID();
    bool cont = false;

    EXPECT_EQ(l.Find("other=1; IDHTTPSESSIONID=unknown; idhttpsessionid=" + id, "127.0.0.1", cont), s);
    EXPECT_TRUE(cont);
    EXPECT_EQ(l.invalid, (std::vector<std::string>{"unknown"}));

    // Known first: the later cookie is never tried.
    EXPECT_EQ(l.Find("IDHTTPSESSIONID=" + id + "; IDHTTPSESSIONID=unknown", "127.0.0.1", cont), s);
    EXPECT_TRUE(l.invalid.empty());

    // The id from another address is an invalid session for this one.
    EXPECT_EQ(l.Find("IDHTTPSESSIONID=" + id, "127.0.0.2", cont), nullptr);
    EXPECT_TRUE(cont);
    EXPECT_EQ(l.invalid, (std::vector<std::string>{id}));

    // No session cookie at all: nothing fires.
    EXPECT_EQ(l.Find("a=1; b=2", "127.0.0.1", cont), nullptr);
    EXPECT_TRUE(l.invalid.empty());

    // An ended session is an unknown id.
    s->EndSession();
    EXPECT_EQ(l.Find("IDHTTPSESSIONID=" + id, "127.0.0.1", cont), nullptr);
    EXPECT_EQ(l.invalid, (std::vector<std::string>{id}));
}

TEST(NetHTTPSessionCookieTest, InvalidSessionHandlerCanStopTheRequest) {
    CookieLookup l;
    TNetHTTPSessionPtr s = l.c.list->CreateUniqueSession("127.0.0.1");
    l.stopOnInvalid = true;
    bool cont = true;
    EXPECT_EQ(l.Find("IDHTTPSESSIONID=bad1; IDHTTPSESSIONID=" + s->SessionID(), "127.0.0.1", cont), nullptr);
    EXPECT_FALSE(cont);
    // The search stopped at the first invalid id.
    EXPECT_EQ(l.invalid, (std::vector<std::string>{"bad1"}));
}

TEST(NetHTTPSessionCookieTest, SessionCookieAndItsDeletion) {
    TNetCookies response;
    TNetCookie* cookie = AddSessionCookie(&response, "IDHTTPSESSIONID", "AbC123", false);
    ASSERT_NE(cookie, nullptr);
    EXPECT_EQ(cookie->ServerCookie(), "IDHTTPSESSIONID=AbC123; Path=/; HttpOnly");
    TNetCookie* secure = AddSessionCookie(&response, "IDHTTPSESSIONID", "Other", true);
    ASSERT_NE(secure, nullptr);
    EXPECT_EQ(secure->ServerCookie(), "IDHTTPSESSIONID=Other; Path=/; Secure; HttpOnly");
    // Same name and path: the second replaced the first.
    EXPECT_EQ(response.Count(), 1);

    response.AddClientCookie("keep=1");
    const TDateTime expiry = Now() - 7.0;
    TNetCookie* deletion = AddExpiredSessionCookie(&response, "idhttpsessionid", expiry, false);
    ASSERT_NE(deletion, nullptr);
    std::vector<std::string> lines;
    TNetCookieList* list = response.LockCookieList(caRead);
    for (int i = 0; i < list->Count(); ++i)
        lines.push_back(list->Cookies(i)->ServerCookie());
    response.UnlockCookieList(caRead);
    // The expired cookie is in the stored list, so it is written; the earlier session cookie is gone.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "keep=1");
    EXPECT_EQ(lines[1], "idhttpsessionid=; Path=/; HttpOnly; Expires=" + FormatCookieDateFromLocal(expiry));
    EXPECT_EQ(response.Count(), 2);
}
