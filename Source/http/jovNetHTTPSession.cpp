/*
 * Keeps HTTP sessions from creation to their end, and ties them to requests through cookies. A
 * session is shared by its list and whoever is using it; an atomic flag lets it end once, whether
 * by a direct call, a purge or its destruction. The default list guards its vector with one lock,
 * takes sessions out under it and raises their end events after releasing it. A background thread
 * purges idle sessions about once a second, and purges all of them when it stops. The last
 * functions look a session up by the request's cookies and write or expire the cookie in the
 * response.
 */
#include "jovNetHTTPSession.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "Random.h"
#include "Text.h"
#include "jovNetCookie.h"

namespace jov {

// The alphabet must hold between 1 and 256 characters: none would divide by zero, and more than
// 256 would make limit 0, so that no byte is ever accepted.
std::string NewSessionID() {
    const unsigned alphabet = static_cast<unsigned>(std::strlen(NetSessionIDChars));
    // Bytes at or above the largest multiple of the alphabet size are dropped, so every character is
    // equally likely; one kernel call serves a whole id almost always.
    const unsigned limit = 256 - 256 % alphabet;
    std::string id;
    id.reserve(NetSessionIDLength);
    uint8_t bytes[32];
    while (id.size() < static_cast<size_t>(NetSessionIDLength)) {
        RandomBytes(bytes, sizeof bytes);
        for (uint8_t b : bytes) {
            // With an alphabet of 60, say, limit is 240; bytes 240 to 255 would map onto the first
            // 16 characters once more and make those likelier.
            if (b >= limit) continue;
            id += NetSessionIDChars[b % alphabet];
            if (id.size() == static_cast<size_t>(NetSessionIDLength)) break;
        }
    }
    return id;
}

// ---- TNetHTTPSession ---------------------------------------------------------------------------------

TNetHTTPSession::TNetHTTPSession(TNetHTTPCustomSessionList* AOwner)
    : FContent(MakeOwned<TStringList>()), FOwner(AOwner) {}

// The time stamp starts at creation, so the idle time that IsStale measures runs from here until a
// lookup moves it.
TNetHTTPSession::TNetHTTPSession(TNetHTTPCustomSessionList* AOwner, const std::string& SessionID,
                                 const std::string& RemoteIP)
    : FSessionID(SessionID), FRemoteHost(RemoteIP), FLastTimeStamp(Now()), FContent(MakeOwned<TStringList>()),
      FOwner(AOwner) {}

TNetHTTPSession::~TNetHTTPSession() = default;

// The start event is raised here and not in a constructor, so the handler receives a fully built
// session.
void TNetHTTPSession::AfterConstruction() {
    TObject::AfterConstruction();
    if (TNetHTTPCustomSessionList* owner = Owner()) owner->DoSessionStart(this);
}

void TNetHTTPSession::BeforeDestruction() {
    // A session that nothing ended (never put into a list, or freed directly) still ends once.
    try {
        // Returns at once for a session that has already ended. An exception from the end handler
        // is swallowed, because the destruction has to go on.
        EndSession();
    } catch (...) {
    }
    TObject::BeforeDestruction();
}

void TNetHTTPSession::SetContent(TStrings* AValue) {
    FContent->Assign(AValue);
}

// A session without an owner counts as stale. The limit is in milliseconds and is itself still
// allowed: with a timeout of 1000, an idle time of 1000 stays and 1001 goes.
bool TNetHTTPSession::IsStale() const {
    TNetHTTPCustomSessionList* owner = Owner();
    if (!owner) return true;
    const int64_t idle = DateTimeToMilliseconds(Now()) - DateTimeToMilliseconds(LastTimeStamp());
    return idle > owner->SessionTimeout.load();
}

bool TNetHTTPSession::EndSession() {
    // Of several threads that end the same session, only the one that flips the flag goes on and
    // gets true. The flag is set before the removal, so FindLocked already skips a session that is
    // still in the list.
    if (FEnded.exchange(true)) return false;
    // Taking it out of the list may drop the list's reference; the session must outlive this call.
    const TNetHTTPSessionPtr keep = weak_from_this().lock();
    if (TNetHTTPCustomSessionList* owner = Owner()) owner->RemoveFromList(this);
    FinishEnd();
    return true;
}

// For sessions the list has already taken out under its own lock: the same ending as EndSession,
// without RemoveFromList.
bool TNetHTTPSession::EndDetached() {
    if (FEnded.exchange(true)) return false;
    FinishEnd();
    return true;
}

void TNetHTTPSession::FinishEnd() {
    // The end event runs with the owner still set; the session is detached whatever the handler does.
    struct TDetach {
        std::atomic<TNetHTTPCustomSessionList*>& Owner;
        // Runs also when the handler throws. From then on Owner() is null and IsStale answers
        // true.
        ~TDetach() { Owner.store(nullptr); }
    } detach{FOwner};
    DoSessionEnd();
}

void TNetHTTPSession::DoSessionEnd() {
    if (TNetHTTPCustomSessionList* owner = Owner()) owner->DoSessionEnd(this);
}

// ---- TNetHTTPCustomSessionList -----------------------------------------------------------------------

bool TNetHTTPCustomSessionList::EndSession(const std::string& SessionID, const std::string& RemoteIP) {
    // The shared pointer keeps the session alive while it ends. The result is also false when
    // another thread ended it between the lookup and the call.
    const TNetHTTPSessionPtr session = GetSession(SessionID, RemoteIP);
    if (!session) return false;
    return session->EndSession();
}

void TNetHTTPCustomSessionList::DoSessionStart(TNetHTTPSession* ASession) {
    if (OnSessionStart) OnSessionStart(ASession);
}

void TNetHTTPCustomSessionList::DoSessionEnd(TNetHTTPSession* ASession) {
    if (OnSessionEnd) OnSessionEnd(ASession);
}

// ---- TNetHTTPDefaultSessionList ----------------------------------------------------------------------

namespace {
constexpr size_t DefaultSessionCapacity = 128;
}

TNetHTTPDefaultSessionList::TNetHTTPDefaultSessionList(TComponent* AOwner)
    : TNetHTTPCustomSessionList(AOwner) {
    FSessionList.reserve(DefaultSessionCapacity);
}

TNetHTTPDefaultSessionList::~TNetHTTPDefaultSessionList() {
    try {
        // The sessions are ended here, while the vector and its lock still exist. A handler's
        // exception must not leave a destructor.
        Clear();
    } catch (...) {
    }
}

// A null session is ignored, but a duplicate is not looked for; the list keeps one reference for
// each call.
void TNetHTTPDefaultSessionList::Add(TNetHTTPSessionPtr ASession) {
    if (!ASession) return;
    std::lock_guard<TCriticalSection> lock(FListLock);
    FSessionList.push_back(std::move(ASession));
}

// Does not check whether the id is already in use; CreateUniqueSession searches before it calls
// this.
TNetHTTPSessionPtr TNetHTTPDefaultSessionList::CreateSession(const std::string& RemoteIP,
                                                             const std::string& SessionID) {
    TNetHTTPSessionPtr session = MakeSession<TNetHTTPSession>(this, SessionID, RemoteIP);
    Add(session);
    return session;
}

TNetHTTPSessionPtr TNetHTTPDefaultSessionList::CreateUniqueSession(const std::string& RemoteIP) {
    std::string id;
    {
        // The lock covers only the search. CreateSession runs after its release, since Add takes
        // the same lock itself.
        std::lock_guard<TCriticalSection> lock(FListLock);
        do {
            id = NewSessionID();
        } while (FindLocked(id, RemoteIP));
    }
    return CreateSession(RemoteIP, id);
}

// The caller must hold FListLock. An empty RemoteIP matches sessions of every host, and the time
// stamp is left alone.
TNetHTTPSessionPtr TNetHTTPDefaultSessionList::FindLocked(const std::string& SessionID,
                                                          const std::string& RemoteIP) const {
    // A session made without an id is never found by one.
    if (SessionID.empty()) return nullptr;
    for (const TNetHTTPSessionPtr& session : FSessionList) {
        if (session->Ended()) continue;
        if (!SameText(session->SessionID(), SessionID)) continue;
        if (!RemoteIP.empty() && !SameText(session->RemoteHost(), RemoteIP)) continue;
        return session;
    }
    return nullptr;
}

TNetHTTPSessionPtr TNetHTTPDefaultSessionList::GetSession(const std::string& SessionID,
                                                          const std::string& RemoteIP) {
    std::lock_guard<TCriticalSection> lock(FListLock);
    TNetHTTPSessionPtr session = FindLocked(SessionID, RemoteIP);
    // A lookup counts as use. The stamp moves under the lock that a purge holds while it tests
    // IsStale, so a session just found is not judged by its old stamp.
    if (session) session->SetLastTimeStamp(Now());
    return session;
}

void TNetHTTPDefaultSessionList::RemoveFromList(TNetHTTPSession* ASession) {
    // Declared outside the inner block so that it is destroyed after the lock is released:
    // destroying a session can call back into this list. A session that is not in the list changes
    // nothing.
    TNetHTTPSessionPtr removed;
    {
        std::lock_guard<TCriticalSection> lock(FListLock);
        for (auto it = FSessionList.begin(); it != FSessionList.end(); ++it) {
            if (it->get() == ASession) {
                removed = std::move(*it);
                FSessionList.erase(it);
                break;
            }
        }
    }
    // The list's reference goes here, outside the lock.
}

// One failing handler does not keep the others from ending. The first exception is kept and
// rethrown once all are done, and each reference is dropped right after its session's end.
void TNetHTTPDefaultSessionList::EndSessions(std::vector<TNetHTTPSessionPtr>& ASessions) {
    std::exception_ptr failure;
    for (TNetHTTPSessionPtr& session : ASessions) {
        try {
            session->EndDetached();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        session.reset();
    }
    ASessions.clear();
    if (failure) std::rethrow_exception(failure);
}

void TNetHTTPDefaultSessionList::PurgeStaleSessions(bool PurgeAll) {
    std::vector<TNetHTTPSessionPtr> ended;
    {
        std::lock_guard<TCriticalSection> lock(FListLock);
        // Runs backwards, so that erasing an entry does not shift those still to be tested. The
        // sessions are only collected here; their handlers run after the lock is released and may
        // use the list.
        for (size_t i = FSessionList.size(); i-- > 0;) {
            if (PurgeAll || FSessionList[i]->IsStale()) {
                ended.push_back(std::move(FSessionList[i]));
                FSessionList.erase(FSessionList.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    EndSessions(ended);
}

void TNetHTTPDefaultSessionList::Clear() {
    std::vector<TNetHTTPSessionPtr> ended;
    {
        std::lock_guard<TCriticalSection> lock(FListLock);
        // Last first, as a purge ends them.
        ended.assign(std::make_move_iterator(FSessionList.rbegin()),
                     std::make_move_iterator(FSessionList.rend()));
        // The moved-from entries are null pointers and must be gone before the lock is released.
        // The swap also gives back storage that a busy time had made grow, down to the starting
        // capacity.
        std::vector<TNetHTTPSessionPtr>().swap(FSessionList);
        FSessionList.reserve(DefaultSessionCapacity);
    }
    EndSessions(ended);
}

int TNetHTTPDefaultSessionList::Count() const {
    std::lock_guard<TCriticalSection> lock(FListLock);
    return static_cast<int>(FSessionList.size());
}

// Returns with the lock held. Each call needs one UnlockSessionList, also when an exception
// passes, and the reference must not be used after it.
std::vector<TNetHTTPSessionPtr>& TNetHTTPDefaultSessionList::LockSessionList() {
    FListLock.Enter();
    return FSessionList;
}

void TNetHTTPDefaultSessionList::UnlockSessionList() {
    FListLock.Leave();
}

// ---- TNetHTTPSessionCleanerThread --------------------------------------------------------------------

TNetHTTPSessionCleanerThread::TNetHTTPSessionCleanerThread(TNetHTTPCustomSessionList* ASessionList)
    : TNetThread(false, false, "NetSessionClean"), FSessionList(ASessionList) {
    SetPriority(tpLowest);
}

TNetHTTPSessionCleanerThread::~TNetHTTPSessionCleanerThread() {
    // The thread is ended before the members go, because Run still waits on FWake and uses the
    // session list.
    EndThread();
}

// One pass: waits up to a second, or less when FWake is set, then purges the stale sessions, or
// all of them once the thread is terminated.
void TNetHTTPSessionCleanerThread::Run() {
    FWake.WaitFor(1000);
    if (FSessionList) FSessionList->PurgeStaleSessions(Terminated());
}

void TNetHTTPSessionCleanerThread::ThreadEnding() {
    if (FSessionList) {
        try {
            // Catches sessions that were added after the last pass of Run. Failures are swallowed
            // so that the base class's ending still runs.
            FSessionList->PurgeStaleSessions(true);
        } catch (...) {
        }
    }
    TNetThread::ThreadEnding();
}

// An end handler's exception leaves Run through EndSessions; the answer is true whatever its kind.
bool TNetHTTPSessionCleanerThread::RecoverFromRunException(const std::exception&) {
    return true;
}

void TNetHTTPSessionCleanerThread::TerminatedSet() {
    TNetThread::TerminatedSet();
    // Cuts the wait in Run short, so that stopping does not take up to a second.
    FWake.SetEvent();
}

// ---- The server's session steps ----------------------------------------------------------------------

TNetHTTPSessionPtr FindSessionForCookies(TNetHTTPCustomSessionList* AList, TNetCookies* ARequestCookies,
                                         const std::string& ACookieName, const std::string& ARemoteIP,
                                         const TNetInvalidSessionStep& AOnInvalid,
                                         bool& VContinueProcessing) {
    // Set before the early return, so a caller always finds a value here. A null result with true
    // means that no session was found but nothing asked to stop.
    VContinueProcessing = true;
    if (!AList || !ARequestCookies) return nullptr;
    // The values first: the invalid-session handler may touch the request's cookies.
    std::vector<std::string> values;
    TNetCookieList* list = ARequestCookies->LockCookieList(caRead);
    for (int i = 0; i < list->Count(); ++i) {
        TNetCookie* cookie = list->Cookies(i);
        if (SameText(cookie->CookieName, ACookieName)) values.push_back(cookie->Value);
    }
    ARequestCookies->UnlockCookieList(caRead);

    // A request may carry several cookies of this name. The first one that leads to a live session
    // wins; the handler is called for each one before it, and may stop the search by clearing the
    // flag.
    for (const std::string& value : values) {
        TNetHTTPSessionPtr session = AList->GetSession(value, ARemoteIP);
        if (session) return session;
        if (AOnInvalid) AOnInvalid(value, VContinueProcessing);
        if (!VContinueProcessing) break;
    }
    return nullptr;
}

TNetCookie* AddSessionCookie(TNetCookies* AResponseCookies, const std::string& ACookieName,
                             const std::string& ASessionID, bool ASecure) {
    if (!AResponseCookies) return nullptr;
    TNetCookie* cookie = AResponseCookies->Add();
    cookie->CookieName = ACookieName;
    cookie->Value = ASessionID;
    cookie->Path = "/";
    // Script has no business reading the session id; under TLS it never travels in plain text.
    cookie->HttpOnly = true;
    cookie->Secure = ASecure;
    // A cookie that is refused is freed here, so the caller gets either an accepted cookie or
    // nullptr.
    if (!AResponseCookies->AddCookie(cookie, nullptr, true)) {
        Free(cookie);
        return nullptr;
    }
    return cookie;
}

// Replaces every response cookie of this name with a single one that carries AExpires. The caller
// has to pass a time in the past for the browser to drop its cookie.
TNetCookie* AddExpiredSessionCookie(TNetCookies* AResponseCookies, const std::string& ACookieName,
                                    TDateTime AExpires, bool ASecure) {
    if (!AResponseCookies) return nullptr;
    TNetCookie* cookie = AResponseCookies->Add();
    cookie->CookieName = ACookieName;
    cookie->Path = "/";
    cookie->HttpOnly = true;
    cookie->Secure = ASecure;
    cookie->Expires = AExpires;
    // Removal and insertion share one write lock, so no reader finds the list between the two.
    TNetCookieList* list = AResponseCookies->LockCookieList(caReadWrite);
    try {
        // Counts down, because Delete moves the later entries forward. Delete only unlinks the old
        // cookie here; Free then destroys it.
        for (int i = list->Count() - 1; i >= 0; --i) {
            TNetCookie* old = list->Cookies(i);
            if (old != cookie && SameText(old->CookieName, ACookieName)) {
                list->Delete(i);
                Free(old);
            }
        }
        list->Add(cookie);
    } catch (...) {
        AResponseCookies->UnlockCookieList(caReadWrite);
        // The new cookie did not get into the list, so it is freed here before the exception goes
        // on.
        Free(cookie);
        throw;
    }
    AResponseCookies->UnlockCookieList(caReadWrite);
    return cookie;
}

} // namespace jov
