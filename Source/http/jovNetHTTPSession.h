// Server-side HTTP sessions: one session object per client, found again through the cookie that carries
// its id and bound to the client's address; the session list that keeps them, and the cleaner thread that
// ends the sessions idle longer than the list's timeout.
//
// Sessions are shared: the list holds one reference, and every request that found a session holds
// another, so a session ended meanwhile (purged, closed, cleared) stays a valid object until the last
// request lets it go. Ending happens once per session, whatever ends it and from whichever thread; it
// fires the list's OnSessionEnd and detaches the session from the list.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DateTime.h"
#include "Objects.h"
#include "StringList.h"
#include "Sync.h"
#include "jovNetBaseComponent.h"
#include "jovNetThread.h"

namespace jov {

class TNetHTTPCustomSessionList;
class TNetHTTPSession;
class TNetCookie;
class TNetCookies;

using TNetHTTPSessionPtr = std::shared_ptr<TNetHTTPSession>;

using TNetHTTPSessionEvent = std::function<void(TNetHTTPSession* Sender)>;

// Length and alphabet of the session ids.
inline constexpr int NetSessionIDLength = 15;
inline constexpr const char* NetSessionIDChars =
    "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";
// A fresh random id (getrandom, no modulo bias).
std::string NewSessionID();

class TNetHTTPSession : public TObject, public std::enable_shared_from_this<TNetHTTPSession> {
public:
    // Both fire the owner's OnSessionStart once the session is complete (create through
    // MakeSession<T>, which runs AfterConstruction). The session is not put into the owner's list.
    explicit TNetHTTPSession(TNetHTTPCustomSessionList* AOwner);
    TNetHTTPSession(TNetHTTPCustomSessionList* AOwner, const std::string& SessionID,
                    const std::string& RemoteIP);
    ~TNetHTTPSession() override;

    void AfterConstruction() override;
    // Ends the session when nothing ended it before.
    void BeforeDestruction() override;

    const std::string& SessionID() const { return FSessionID; }
    const std::string& RemoteHost() const { return FRemoteHost; }
    // Written by the thread that finds the session, read by the cleaner.
    TDateTime LastTimeStamp() const { return FLastTimeStamp.load(); }
    void SetLastTimeStamp(TDateTime AValue) { FLastTimeStamp.store(AValue); }
    // The handlers' data; take Lock around it when several requests share the session.
    TStringList* Content() const { return FContent.get(); }
    void SetContent(TStrings* AValue);
    // The list that holds the session; nil once the session has ended or when it is detached.
    TNetHTTPCustomSessionList* Owner() const { return FOwner.load(); }

    void Lock() { FLock.Enter(); }
    void Unlock() { FLock.Leave(); }

    // True without an owner (ended or detached), or when idle longer than the owner's timeout.
    virtual bool IsStale() const;

    // Takes the session out of its owner's list, fires the end event and detaches it; only the first
    // call does anything. True for that first call.
    bool EndSession();
    bool Ended() const { return FEnded.load(); }

protected:
    // Fires the owner's OnSessionEnd (when there is an owner).
    virtual void DoSessionEnd();

private:
    friend class TNetHTTPCustomSessionList;
    friend class TNetHTTPDefaultSessionList;
    // Fires the end event and detaches, without touching the owner's list (the caller took it out).
    bool EndDetached();
    void FinishEnd();

    std::string FSessionID;
    std::string FRemoteHost;
    std::atomic<TDateTime> FLastTimeStamp{0};
    TOwned<TStringList> FContent;
    std::atomic<TNetHTTPCustomSessionList*> FOwner{nullptr};
    std::atomic<bool> FEnded{false};
    TCriticalSection FLock;
};

// Makes a session (or a subclass) held by shared ownership; the last reference frees it through Free.
template <typename T = TNetHTTPSession, typename... A> std::shared_ptr<T> MakeSession(A&&... args) {
    return std::shared_ptr<T>(New<T>(std::forward<A>(args)...), TObjectDeleter());
}

class TNetHTTPCustomSessionList : public TNetBaseComponent {
public:
    explicit TNetHTTPCustomSessionList(TComponent* AOwner = nullptr) : TNetBaseComponent(AOwner) {}

    // Milliseconds of idle time after which a session is stale.
    std::atomic<int> SessionTimeout{0};
    // Set before the list is shared between threads (the server sets them at start-up).
    TNetHTTPSessionEvent OnSessionStart;
    TNetHTTPSessionEvent OnSessionEnd;

    // Takes the session out of the list without ending it.
    virtual void RemoveFromList(TNetHTTPSession* ASession) = 0;
    // Ends every session.
    virtual void Clear() = 0;
    // Ends every stale session (every one with PurgeAll).
    virtual void PurgeStaleSessions(bool PurgeAll = false) = 0;
    // A new session under an id that no session of the list has.
    virtual TNetHTTPSessionPtr CreateUniqueSession(const std::string& RemoteIP) = 0;
    virtual TNetHTTPSessionPtr CreateSession(const std::string& RemoteIP, const std::string& SessionID) = 0;
    // The session with that id (ignoring case) and, when RemoteIP is not empty, that address; finding it
    // renews its time stamp. Nil when none matches.
    virtual TNetHTTPSessionPtr GetSession(const std::string& SessionID, const std::string& RemoteIP) = 0;
    virtual void Add(TNetHTTPSessionPtr ASession) = 0;

    // Finds the session and ends it (end event once); false when there is none.
    bool EndSession(const std::string& SessionID, const std::string& RemoteIP);

protected:
    friend class TNetHTTPSession;
    void DoSessionStart(TNetHTTPSession* ASession);
    void DoSessionEnd(TNetHTTPSession* ASession);
};

class TNetHTTPDefaultSessionList : public TNetHTTPCustomSessionList {
public:
    explicit TNetHTTPDefaultSessionList(TComponent* AOwner = nullptr);
    // Ends every session that is left.
    ~TNetHTTPDefaultSessionList() override;

    void RemoveFromList(TNetHTTPSession* ASession) override;
    void Clear() override;
    void PurgeStaleSessions(bool PurgeAll = false) override;
    TNetHTTPSessionPtr CreateUniqueSession(const std::string& RemoteIP) override;
    TNetHTTPSessionPtr CreateSession(const std::string& RemoteIP, const std::string& SessionID) override;
    TNetHTTPSessionPtr GetSession(const std::string& SessionID, const std::string& RemoteIP) override;
    void Add(TNetHTTPSessionPtr ASession) override;

    int Count() const;
    // The sessions with the list lock held, until UnlockSessionList.
    std::vector<TNetHTTPSessionPtr>& LockSessionList();
    void UnlockSessionList();

protected:
    // The end events fire outside the list lock, so a handler may use the list (or a session's Lock
    // that a request thread holds while it looks a session up) without a deadlock.
    void EndSessions(std::vector<TNetHTTPSessionPtr>& ASessions);

private:
    TNetHTTPSessionPtr FindLocked(const std::string& SessionID, const std::string& RemoteIP) const;
    mutable TCriticalSection FListLock;
    std::vector<TNetHTTPSessionPtr> FSessionList;
};

// Ends the stale sessions of a list about once a second; once told to terminate it ends every session.
// Made running; free it with Free (which terminates and waits).
class TNetHTTPSessionCleanerThread : public TNetThread {
public:
    explicit TNetHTTPSessionCleanerThread(TNetHTTPCustomSessionList* ASessionList);
    ~TNetHTTPSessionCleanerThread() override;

protected:
    void Run() override;
    // The last purge, with every session ended.
    void ThreadEnding() override;
    // A failing end handler does not stop the cleaning.
    bool RecoverFromRunException(const std::exception& AException) override;
    // Wakes the pass wait, so stopping does not wait out the pause.
    void TerminatedSet() override;

private:
    TNetHTTPCustomSessionList* FSessionList;
    TEvent FWake{true, false};
};

// ---- The server's session steps ----------------------------------------------------------------------
// The HTTP server runs these for its CreateSession, EndSession and FindSessionByCookie, so the rules live
// with the sessions.

// Called for each session cookie value that finds no session; clearing VContinueProcessing stops the
// search and the request is not dispatched.
using TNetInvalidSessionStep =
    std::function<void(const std::string& AInvalidSessionID, bool& VContinueProcessing)>;

// Tries every request cookie named ACookieName (ignoring case), in order, with the list (by id and
// ARemoteIP); the first found is the result. Each value that finds nothing runs AOnInvalid. Nil when none
// is found. VContinueProcessing is set True first.
TNetHTTPSessionPtr FindSessionForCookies(TNetHTTPCustomSessionList* AList, TNetCookies* ARequestCookies,
                                         const std::string& ACookieName, const std::string& ARemoteIP,
                                         const TNetInvalidSessionStep& AOnInvalid, bool& VContinueProcessing);

// The response cookie that carries a session id: path "/", HttpOnly, Secure when ASecure (TLS). Stored
// in the response's cookies (a previous cookie of that name and path is replaced).
TNetCookie* AddSessionCookie(TNetCookies* AResponseCookies, const std::string& ACookieName,
                             const std::string& ASessionID, bool ASecure);

// For closing a session: deletes every response cookie named ACookieName and stores one of that name
// that expired at AExpires (path "/", HttpOnly, Secure when ASecure), so the client drops its cookie. It is
// put into the stored list directly: the store itself refuses expired cookies.
TNetCookie* AddExpiredSessionCookie(TNetCookies* AResponseCookies, const std::string& ACookieName,
                                    TDateTime AExpires, bool ASecure);

} // namespace jov
