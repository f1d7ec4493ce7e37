// The per-connection task of a server: it ties an accepted connection to the yarn that runs it and keeps
// itself in the server's list of running contexts from the start of its run to its end.
#pragma once

#include <atomic>
#include <exception>
#include <functional>

#include "jovNetSocketHandle.h"
#include "jovNetTCPConnection.h"
#include "jovNetTask.h"
#include "jovNetThreadSafe.h"
#include "jovNetYarn.h"

namespace jov {

class TNetContext;
class TNetCustomTCPServer;

using TNetContextRun = std::function<bool(TNetContext* AContext)>;
using TNetContextEvent = std::function<void(TNetContext* AContext)>;
using TNetContextExceptionEvent =
    std::function<void(TNetContext* AContext, const std::exception& AException)>;

class TNetContext : public TNetTask {
public:
    // The context owns the connection (OwnsConnection) and joins AList while it runs; neither the yarn
    // nor the list is owned.
    TNetContext(TNetTCPConnection* AConnection, TNetYarn* AYarn, TNetThreadSafeObjectList* AList = nullptr);
    // Leaves the list when still in it, then frees the connection when it owns it.
    ~TNetContext() override;

    TNetTCPConnection* Connection() const { return FConnection; }
    TNetThreadSafeObjectList* ContextList() const { return FContextList.load(std::memory_order_acquire); }
    // The socket handle of the connection's socket transport; nullptr when there is none.
    TNetSocketHandle* Binding() const;

    bool OwnsConnection = true;

    TNetContextRun OnRun;
    TNetContextEvent OnBeforeRun;
    TNetContextEvent OnAfterRun;
    TNetContextExceptionEvent OnException;

    // Forgets the list: the context no longer joins or leaves it.
    void RemoveFromList();

protected:
    // Runs on the yarn's thread: the connection is owned by that thread from here on (only it closes the
    // socket), then the context joins the list and OnBeforeRun fires.
    void PrepareRun() override;
    bool Run() override;
    // OnAfterRun, then the context leaves the list (whatever OnAfterRun raised).
    void AfterRun() override;
    void ReportException(const std::exception& AException) override;

    TNetTCPConnection* FConnection;

private:
    void LeaveList();

    std::atomic<TNetThreadSafeObjectList*> FContextList;
};

// The default context of TNetCustomTCPServer.
class TNetServerContext : public TNetContext {
public:
    TNetServerContext(TNetTCPConnection* AConnection, TNetYarn* AYarn,
                      TNetThreadSafeObjectList* AList = nullptr)
        : TNetContext(AConnection, AYarn, AList) {}
    ~TNetServerContext() override;

    TNetCustomTCPServer* Server() const { return FServer; }
    // Makes the context count as one of the server's connections until it joins its list (or is freed
    // without having run), so connections accepted in a quick burst all count against MaxConnections.
    void SetServer(TNetCustomTCPServer* AServer);

protected:
    void PrepareRun() override;

private:
    void ClearPending();

    TNetCustomTCPServer* FServer = nullptr;
    std::atomic<bool> FPending{false};
};

// A class of contexts for TNetCustomTCPServer.ContextClass: makes contexts of class T (a TNetServerContext
// with its (AConnection, AYarn, AList) constructor).
class TNetServerContextClass {
public:
    TNetServerContextClass() = default;
    template <typename T> static TNetServerContextClass Of() {
        static_assert(std::is_base_of_v<TNetServerContext, T>,
                      "a context class derives from TNetServerContext");
        TNetServerContextClass result;
        result.FMake = [](TNetTCPConnection* AConnection, TNetYarn* AYarn, TNetThreadSafeObjectList* AList) {
            return static_cast<TNetServerContext*>(New<T>(AConnection, AYarn, AList));
        };
        return result;
    }

    explicit operator bool() const { return static_cast<bool>(FMake); }
    TNetServerContext* Create(TNetTCPConnection* AConnection, TNetYarn* AYarn,
                              TNetThreadSafeObjectList* AList) const {
        return FMake(AConnection, AYarn, AList);
    }

private:
    std::function<TNetServerContext*(TNetTCPConnection*, TNetYarn*, TNetThreadSafeObjectList*)> FMake;
};

} // namespace jov
