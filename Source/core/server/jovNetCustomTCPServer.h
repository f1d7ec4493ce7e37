// The TCP server component: one listening socket per binding, one listener thread per socket that
// accepts connections, and a scheduler that runs each accepted connection's context.
//
// Threads: Active is set and cleared from one thread (the programs use the main thread), never from a
// connection's own thread (stopping waits for every connection thread). OnConnect, OnExecute,
// OnDisconnect and OnException run on the connection's thread; OnListenException, OnContextCreated and
// OnBeforeListenerRun on a listener thread; OnBeforeBind and OnAfterBind on the activating thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "jovNetComponent.h"
#include "jovNetContext.h"
#include "jovNetIntercept.h"
#include "jovNetReply.h"
#include "jovNetScheduler.h"
#include "jovNetServerIOHandler.h"
#include "jovNetSocketHandle.h"
#include "jovNetTCPConnection.h"
#include "jovNetThread.h"
#include "jovNetThreadSafe.h"

namespace jov {

inline constexpr const char* RSCannotChangeSchedulerWhileActive =
    "Cannot change the scheduler while the server is Active.";

class TNetCustomTCPServer;
class TNetListenerThread;

using TNetServerContextEvent = std::function<void(TNetContext* AContext)>;
using TNetServerContextExceptionEvent =
    std::function<void(TNetContext* AContext, const std::exception& AException)>;
using TNetListenExceptionEvent =
    std::function<void(TNetListenerThread* AThread, const std::exception& AException)>;
using TNetSocketHandleEvent = std::function<void(TNetSocketHandle* AHandle)>;
using TNetServerThreadEvent = std::function<void(TNetThread* AThread)>;

// Accepts the connections of one binding, one per pass, until it is stopped.
class TNetListenerThread : public TNetThread {
public:
    // Suspended and looping, without a name.
    TNetListenerThread(TNetCustomTCPServer* AServer, TNetSocketHandle* ABinding);

    TNetSocketHandle* Binding() const { return FBinding; }
    TNetCustomTCPServer* Server() const { return FServer; }

    TNetNotifyThreadEvent OnBeforeRun;

protected:
    void PrepareRun() override;
    // Closes the listening socket on the listener's own thread, once it accepts no more.
    void AfterRun() override;
    void Run() override;

private:
    // A short wait after a failed pass (a refused yarn, a failing accept), so a failure that lasts does
    // not spin; ends early when the thread is stopped.
    void PauseAfterFailure();

    TNetSocketHandle* FBinding;
    TNetCustomTCPServer* FServer;
};

class TNetCustomTCPServer : public TNetComponent {
public:
    explicit TNetCustomTCPServer(TComponent* AOwner = nullptr) : TNetComponent(AOwner) {}
    ~TNetCustomTCPServer() override;
    // Stops the server while the subclass is still whole (its event firers run until the last
    // connection thread has ended).
    void BeforeDestruction() override;

    // ---- properties ----
    bool Active() const { return FActive.load(); }
    // True: binds every binding and starts listening; failing, the server is stopped again and the error
    // propagates. False: stops listening, ends every connection and returns once every connection thread
    // has ended; ENetSchedulerException when they did not end within TerminateWaitTime (the server
    // keeps waiting for them when it is freed).
    virtual void SetActive(bool AValue);

    // Not owned unless ImplicitScheduler; an implicit TNetSchedulerOfThreadDefault is made at start-up.
    TNetScheduler* Scheduler() const { return FScheduler; }
    // ENetException while Active.
    virtual void SetScheduler(TNetScheduler* AValue);
    bool ImplicitScheduler() const { return FImplicitScheduler; }

    // Owned; one listening socket per item. Writing copies.
    TNetSocketHandles* Bindings() const { return FBindings.get(); }
    virtual void SetBindings(TNetSocketHandles* AValue);
    uint16_t DefaultPort() const { return FBindings->DefaultPort; }
    virtual void SetDefaultPort(uint16_t AValue);

    TNetServerContextClass ContextClass = TNetServerContextClass::Of<TNetServerContext>();

    TNetServerIntercept* Intercept() const { return FIntercept; }
    virtual void SetIntercept(TNetServerIntercept* AValue);

    // Not owned unless ImplicitIOHandler; an implicit TNetServerIOHandlerStack is made at start-up.
    TNetServerIOHandler* IOHandler() const { return FIOHandler; }
    virtual void SetIOHandler(TNetServerIOHandler* AValue);
    bool ImplicitIOHandler() const { return FImplicitIOHandler; }

    // The running listener threads, in binding order.
    TNetThreadSafeList* ListenerThreads() const { return FListenerThreads.get(); }
    // The contexts whose run has begun and not ended.
    TNetThreadSafeObjectList* Contexts() const { return FContexts.get(); }
    // Items of Contexts looked at to find contexts that leave it. Tests read it to see that this stays
    // cheap with many connections.
    uint64_t ContextListSteps() const { return FContextListSteps.load(std::memory_order_relaxed); }

    std::atomic<int32_t> ListenQueue{15};
    // 0: no limit. A connection over the limit is closed at once, without an event.
    std::atomic<int32_t> MaxConnections{0};
    TNetReuseSocket ReuseSocket = rsOSDependent;
    // Bounds the wait of a stop for the connection threads, in ms; below 0: no limit.
    std::atomic<int32_t> TerminateWaitTime{5000};
    bool UseNagle = true;

    TNetServerContextEvent OnContextCreated;
    TNetServerContextEvent OnConnect;
    TNetServerContextEvent OnDisconnect;
    TNetServerContextExceptionEvent OnException;
    TNetServerContextEvent OnExecute;
    TNetListenExceptionEvent OnListenException;
    TNetSocketHandleEvent OnBeforeBind;
    TNotifyEvent OnAfterBind;
    TNetServerThreadEvent OnBeforeListenerRun;

    // ---- virtual operations ----
    virtual void CheckActivation() {}
    virtual void DoContextCreated(TNetContext* AContext);
    // The server intercept's connection intercept, then OnConnect.
    virtual void BeginContext(TNetContext* AContext);
    // OnDisconnect, then the connection intercept is removed and freed and the connection closed.
    virtual void EndContext(TNetContext* AContext);
    // A new connection without owner.
    virtual TNetTCPConnection* MakeConnection();
    virtual void DoBeforeBind(TNetSocketHandle* AHandle);
    virtual void DoAfterBind();
    virtual void DoBeforeListenerRun(TNetThread* AThread);
    virtual void DoConnect(TNetContext* AContext);
    virtual void DoDisconnect(TNetContext* AContext);
    virtual void DoException(TNetContext* AContext, const std::exception& AException);
    // OnExecute, then whether the connection is still connected (false ends it).
    virtual bool DoExecute(TNetContext* AContext);
    virtual void DoListenException(TNetListenerThread* AThread, const std::exception& AException);
    virtual void HandleConnectionLimit(TNetIOHandler* /*AIOHandler*/) {}
    // Wakes the connection's thread out of its reads; the thread closes the socket itself.
    virtual void TerminateContext(TNetContext* AContext);
    virtual void WriteGreeting(TNetContext* AContext, TNetReply* AGreeting);

    void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
    void InitializeComponent() override;
    void Loaded() override;

    virtual void StartServing();
    virtual void Shutdown();

    // Binds and listens on every binding that has no listener yet.
    void StartListening();
    // Ends the listeners (each is joined before its socket is closed) and closes every binding's socket.
    void StopListening();
    // Terminates every context of the list.
    void TerminateAllContexts();
    // Rounds of TerminateAllContexts and of the scheduler's termination until every yarn and thread
    // of the scheduler has ended (true), or until AWaitTime ms (below 0: no limit) ran out (false).
    bool EndAllContexts(int32_t AWaitTime);

    // The contexts in Contexts and those handed to the scheduler that have not yet joined it.
    int32_t ConnectionCount() const;

private:
    friend class TNetServerContext;
    friend class TNetListenerThread;

    void ShutdownForDestruction() noexcept;
    // Takes a context that ends out of Contexts, found through the index (a connection's own leaving
    // would scan the list, twice: quadratic over a stop of thousands).
    void LeaveContexts(TNetContext* AContext);

    std::atomic<bool> FActive{false};
    bool FDestroyed = false;
    TNetScheduler* FScheduler = nullptr;
    bool FImplicitScheduler = false;
    TNetServerIOHandler* FIOHandler = nullptr;
    bool FImplicitIOHandler = false;
    TNetServerIntercept* FIntercept = nullptr;
    TOwned<TNetSocketHandles> FBindings;
    // The contexts of Contexts indexed when their run began; under the Contexts lock. Before the list,
    // so it outlives it.
    TNetListIndex FContextIndex;
    std::atomic<uint64_t> FContextListSteps{0};
    TOwned<TNetThreadSafeObjectList> FContexts;
    TOwned<TNetThreadSafeList> FListenerThreads;
    // Contexts made by a listener that have not yet joined Contexts.
    std::atomic<int32_t> FPendingContexts{0};
};

} // namespace jov
