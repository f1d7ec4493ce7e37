#include "jovNetCustomTCPServer.h"

#include <chrono>
#include <thread>

#include "Exceptions.h"
#include "StringList.h"
#include "jovNetGlobal.h"
#include "jovNetSchedulerOfThread.h"
#include "jovNetSchedulerOfThreadDefault.h"
#include "jovNetStack.h"

namespace jov {

namespace {

// One round of a stop: contexts are terminated again after it, so one that joined late is woken too.
constexpr int32_t kStopRoundMs = 100;
// The pause of a listener after a failed pass, and the slice in which it tests for its stop.
constexpr int kListenFailurePauseMs = 50;
constexpr int kListenFailureSliceMs = 10;

} // namespace

// --- TNetListenerThread ----------------------------------------------------------------------------------

TNetListenerThread::TNetListenerThread(TNetCustomTCPServer* AServer, TNetSocketHandle* ABinding)
    : TNetThread(true, true, std::string()), FBinding(ABinding), FServer(AServer) {}

void TNetListenerThread::PrepareRun() {
    TNetThread::PrepareRun();
    if (OnBeforeRun) OnBeforeRun(this);
}

void TNetListenerThread::AfterRun() {
    TNetThread::AfterRun();
    if (FBinding != nullptr) FBinding->CloseSocket();
}

void TNetListenerThread::PauseAfterFailure() {
    for (int waited = 0; waited < kListenFailurePauseMs && !Stopped(); waited += kListenFailureSliceMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kListenFailureSliceMs));
}

void TNetListenerThread::Run() {
    JOV_ASSERT(FServer != nullptr);
    JOV_ASSERT(FServer->IOHandler() != nullptr);
    TNetScheduler* scheduler = FServer->Scheduler();
    TNetYarn* yarn = nullptr;
    TNetIOHandler* transport = nullptr;
    TNetTCPConnection* connection = nullptr;
    TNetServerContext* context = nullptr;
    // What was made and not handed on goes; the yarn last, since the context refers to it.
    auto cleanUp = [&] {
        if (context != nullptr) {
            context->OwnsConnection = false;
            connection = context->Connection();
            FreeAndNil(context);
        }
        FreeAndNil(connection);
        FreeAndNil(transport);
        if (yarn != nullptr && scheduler != nullptr) {
            TNetYarn* y = yarn;
            yarn = nullptr;
            scheduler->TerminateYarn(y);
        }
    };
    try {
        JOV_ASSERT(scheduler != nullptr);
        yarn = scheduler->AcquireYarn();
        transport = FServer->IOHandler()->Accept(FBinding, this, yarn);
        if (transport == nullptr) {
            // Stopped while waiting: the pass ends without a report.
            Stop();
            cleanUp();
            return;
        }
        connection = FServer->MakeConnection();
        connection->SetIOHandlerValue(transport);
        connection->ManagedIOHandler = true;
        transport = nullptr;
        const int32_t maxConnections = FServer->MaxConnections.load();
        if (maxConnections > 0 && FServer->ConnectionCount() >= maxConnections) {
            FServer->HandleConnectionLimit(connection->IOHandler());
            connection->Disconnect(true);
            cleanUp();
            return;
        }
        context = FServer->ContextClass.Create(connection, yarn, FServer->Contexts());
        connection = nullptr;
        TNetCustomTCPServer* server = FServer;
        context->SetServer(server);
        context->OnBeforeRun = [server](TNetContext* AContext) { server->BeginContext(AContext); };
        context->OnRun = [server](TNetContext* AContext) { return server->DoExecute(AContext); };
        context->OnAfterRun = [server](TNetContext* AContext) { server->EndContext(AContext); };
        context->OnException = [server](TNetContext* AContext, const std::exception& AException) {
            server->DoException(AContext, AException);
        };
        FServer->DoContextCreated(context);
        TNetServerContext* handed = context;
        try {
            scheduler->StartYarn(yarn, handed);
        } catch (...) {
            // A thread that took the task owns it, and its yarn, from then on.
            auto* ofThread = dynamic_cast<TNetYarnOfThread*>(yarn);
            if (ofThread != nullptr && ofThread->Thread() != nullptr &&
                ofThread->Thread()->Task() == handed) {
                context = nullptr;
                yarn = nullptr;
            }
            throw;
        }
        context = nullptr;
        yarn = nullptr;
    } catch (const std::exception& e) {
        try {
            cleanUp();
        } catch (...) {
        }
        try {
            FServer->DoListenException(this, e);
        } catch (...) {
            // A failing handler must not end the listener.
        }
        PauseAfterFailure();
    } catch (...) {
        try {
            cleanUp();
        } catch (...) {
        }
        PauseAfterFailure();
    }
}

// --- TNetCustomTCPServer ---------------------------------------------------------------------------------

void TNetCustomTCPServer::InitializeComponent() {
    TNetComponent::InitializeComponent();
    FBindings.reset(New<TNetSocketHandles>(this));
    FContexts.reset(New<TNetThreadSafeObjectList>());
    FListenerThreads.reset(New<TNetThreadSafeList>());
    ContextClass = TNetServerContextClass::Of<TNetServerContext>();
    TerminateWaitTime = 5000;
    ListenQueue = 15;
    UseNagle = true;
}

TNetCustomTCPServer::~TNetCustomTCPServer() {
    // Deleted without Free: the stop has not run yet.
    ShutdownForDestruction();
}

void TNetCustomTCPServer::BeforeDestruction() {
    ShutdownForDestruction();
    TNetComponent::BeforeDestruction();
}

void TNetCustomTCPServer::ShutdownForDestruction() noexcept {
    if (FDestroyed) return;
    FDestroyed = true;
    try {
        SetActive(false);
    } catch (...) {
        // Freeing the server under running connection threads would pull it out from under them: the
        // wait goes on without limit.
        try {
            EndAllContexts(-1);
        } catch (...) {
        }
    }
    try {
        SetIOHandler(nullptr);
        if (FImplicitScheduler) SetScheduler(nullptr);
    } catch (...) {
    }
}

void TNetCustomTCPServer::Loaded() {
    TNetComponent::Loaded();
    if (FActive.load()) {
        FActive = false;
        SetActive(true);
    }
}

void TNetCustomTCPServer::SetActive(bool AValue) {
    if (InDesignState() || InLoadingState()) {
        FActive = AValue;
        return;
    }
    if (FActive.load() == AValue) return;
    if (AValue) {
        try {
            CheckActivation();
            StartServing();
        } catch (...) {
            // Undo what was started; the start's error is the one the caller sees.
            FActive = true;
            try {
                SetActive(false);
            } catch (...) {
            }
            throw;
        }
        FActive = true;
    } else {
        FActive = false;
        Shutdown();
    }
}

void TNetCustomTCPServer::SetScheduler(TNetScheduler* AValue) {
    if (FActive.load()) throw ENetException(RSCannotChangeSchedulerWhileActive);
    if (FScheduler == AValue) return;
    TNetScheduler* old = FScheduler;
    const bool implicit = FImplicitScheduler;
    FScheduler = nullptr;
    FImplicitScheduler = false;
    if (old != nullptr) {
        old->RemoveFreeNotification(this);
        if (implicit) Free(old);
    }
    FScheduler = AValue;
    if (FScheduler != nullptr) FScheduler->FreeNotification(this);
    if (FIOHandler != nullptr) FIOHandler->SetScheduler(FScheduler);
}

void TNetCustomTCPServer::SetIOHandler(TNetServerIOHandler* AValue) {
    if (FIOHandler == AValue) return;
    TNetServerIOHandler* old = FIOHandler;
    const bool implicit = FImplicitIOHandler;
    FIOHandler = nullptr;
    FImplicitIOHandler = false;
    if (old != nullptr) {
        old->RemoveFreeNotification(this);
        if (implicit) Free(old);
    }
    FIOHandler = AValue;
    if (FIOHandler != nullptr) {
        FIOHandler->FreeNotification(this);
        FIOHandler->SetScheduler(FScheduler);
    }
}

void TNetCustomTCPServer::SetIntercept(TNetServerIntercept* AValue) {
    if (FIntercept == AValue) return;
    if (FIntercept != nullptr) FIntercept->RemoveFreeNotification(this);
    FIntercept = AValue;
    if (FIntercept != nullptr) FIntercept->FreeNotification(this);
}

void TNetCustomTCPServer::SetBindings(TNetSocketHandles* AValue) {
    FBindings->Assign(AValue);
}

void TNetCustomTCPServer::SetDefaultPort(uint16_t AValue) {
    FBindings->DefaultPort = AValue;
}

void TNetCustomTCPServer::Notification(TComponent* AComponent, TOperation Operation) {
    TNetComponent::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    if (AComponent == FScheduler) {
        FScheduler = nullptr;
        FImplicitScheduler = false;
        if (FIOHandler != nullptr) FIOHandler->SetScheduler(nullptr);
    }
    if (AComponent == FIntercept) FIntercept = nullptr;
    if (AComponent == FIOHandler) {
        FIOHandler = nullptr;
        FImplicitIOHandler = false;
    }
}

int32_t TNetCustomTCPServer::ConnectionCount() const {
    return FContexts->Count() + FPendingContexts.load();
}

// ---- event firers ----

void TNetCustomTCPServer::DoContextCreated(TNetContext* AContext) {
    if (OnContextCreated) OnContextCreated(AContext);
}

void TNetCustomTCPServer::DoConnect(TNetContext* AContext) {
    if (OnConnect) OnConnect(AContext);
}

void TNetCustomTCPServer::DoDisconnect(TNetContext* AContext) {
    if (OnDisconnect) OnDisconnect(AContext);
}

void TNetCustomTCPServer::DoException(TNetContext* AContext, const std::exception& AException) {
    if (OnException) OnException(AContext, AException);
}

void TNetCustomTCPServer::DoListenException(TNetListenerThread* AThread, const std::exception& AException) {
    if (OnListenException) OnListenException(AThread, AException);
}

void TNetCustomTCPServer::DoBeforeBind(TNetSocketHandle* AHandle) {
    if (OnBeforeBind) OnBeforeBind(AHandle);
}

void TNetCustomTCPServer::DoAfterBind() {
    if (OnAfterBind) OnAfterBind(this);
}

void TNetCustomTCPServer::DoBeforeListenerRun(TNetThread* AThread) {
    if (OnBeforeListenerRun) OnBeforeListenerRun(AThread);
}

bool TNetCustomTCPServer::DoExecute(TNetContext* AContext) {
    if (OnExecute) OnExecute(AContext);
    return AContext != nullptr && AContext->Connection() != nullptr && AContext->Connection()->Connected();
}

// ---- contexts ----

void TNetCustomTCPServer::BeginContext(TNetContext* AContext) {
    if (AContext->ContextList() == FContexts.get()) {
        // The context has just joined the list (with any that joined beside it).
        TNetSchedulerLock list(*FContexts);
        FContextIndex.IndexTail(list.Get());
    }
    TNetTCPConnection* connection = AContext->Connection();
    if (FIntercept != nullptr && connection != nullptr && connection->IOHandler() != nullptr) {
        TNetConnectionIntercept* intercept = FIntercept->Accept(connection);
        connection->IOHandler()->SetIntercept(intercept);
        if (intercept != nullptr) intercept->Connect(connection);
    }
    DoConnect(AContext);
}

void TNetCustomTCPServer::EndContext(TNetContext* AContext) {
    TNetTCPConnection* connection = AContext->Connection();
    auto rest = [&] {
        if (connection == nullptr) return;
        TNetIOHandler* handler = connection->IOHandler();
        if (handler != nullptr && handler->Intercept() != nullptr) {
            TNetConnectionIntercept* intercept = handler->Intercept();
            TOwned<TNetConnectionIntercept> owned(intercept);
            intercept->Disconnect();
            handler->SetIntercept(nullptr);
        }
        // Closed here on the connection's own thread: a pooled thread keeps its finished context until
        // its next task, and the peer must not wait for that to see the end.
        connection->Disconnect(false);
    };
    // The context leaves the list after its end was reported, whatever raised on the way.
    try {
        DoDisconnect(AContext);
    } catch (...) {
        try {
            rest();
        } catch (...) {
            LeaveContexts(AContext);
            throw;
        }
        LeaveContexts(AContext);
        throw;
    }
    try {
        rest();
    } catch (...) {
        LeaveContexts(AContext);
        throw;
    }
    LeaveContexts(AContext);
}

void TNetCustomTCPServer::LeaveContexts(TNetContext* AContext) {
    if (AContext->ContextList() != FContexts.get()) return;
    TNetSchedulerLock list(*FContexts);
    const int index = FContextIndex.Find(list.Get(), AContext, FContextListSteps);
    FContextIndex.Removed(AContext);
    if (index >= 0) list->Delete(index);
    if (list->Count() == 0) FContextIndex.Clear();
    // Its own leaving (after this event and when it is freed) has nothing left to do.
    AContext->RemoveFromList();
}

TNetTCPConnection* TNetCustomTCPServer::MakeConnection() {
    return New<TNetTCPConnection>(nullptr);
}

void TNetCustomTCPServer::TerminateContext(TNetContext* AContext) {
    JOV_ASSERT(AContext->Connection() != nullptr);
    // From any thread but the connection's own, this only shuts the socket down: the connection's
    // thread sees the end in its read and closes the descriptor itself.
    AContext->Connection()->Disconnect(false);
}

void TNetCustomTCPServer::WriteGreeting(TNetContext* AContext, TNetReply* AGreeting) {
    JOV_ASSERT(AContext != nullptr && AContext->Connection() != nullptr);
    TNetIOHandler* handler = AContext->Connection()->IOHandler();
    JOV_ASSERT(handler != nullptr && AGreeting != nullptr);
    handler->Write(&AGreeting->FormattedReply());
}

void TNetCustomTCPServer::TerminateAllContexts() {
    TNetSchedulerLock list(*FContexts);
    for (int i = 0; i < list->Count(); ++i) {
        auto* context = static_cast<TNetContext*>(list->Items(i));
        JOV_ASSERT(context != nullptr);
        try {
            TerminateContext(context);
        } catch (...) {
            // One connection failing to wake must not keep the others running.
        }
    }
}

// ---- start and stop ----

void TNetCustomTCPServer::StartServing() {
    if (FBindings->Count() == 0) {
        FBindings->Add();
        if (GSocketStack != nullptr && GSocketStack->SupportsIPv6()) FBindings->Add()->SetIPVersion(Net_IPv6);
    }
    if (FIOHandler == nullptr) {
        SetIOHandler(New<TNetServerIOHandlerStack>(this));
        FImplicitIOHandler = true;
    }
    FIOHandler->Init();
    if (FScheduler == nullptr) {
        auto* scheduler = New<TNetSchedulerOfThreadDefault>(this);
        try {
            scheduler->SetName(Name() + "Scheduler");
        } catch (...) {
            Free(scheduler);
            throw;
        }
        SetScheduler(scheduler);
        FImplicitScheduler = true;
    }
    FScheduler->Init();
    StartListening();
}

void TNetCustomTCPServer::StartListening() {
    TNetSchedulerLock listeners(*FListenerThreads);
    const int first = listeners->Count();
    const int count = FBindings->Count();
    for (int i = first; i < count; ++i) {
        TNetSocketHandle* binding = FBindings->Items(i);
        try {
            binding->AllocateSocket(Net_SOCK_STREAM);
            if (ReuseSocket != rsOSDependent) binding->ReuseSocket = ReuseSocket;
            DoBeforeBind(binding);
            binding->Bind(true);
            binding->SetUseNagle(UseNagle);
        } catch (...) {
            // The bindings that listeners serve already are theirs to close.
            for (int j = first; j <= i; ++j) {
                try {
                    FBindings->Items(j)->CloseSocket();
                } catch (...) {
                }
            }
            throw;
        }
    }
    if (count > first) DoAfterBind();
    const std::string baseName = Name().empty() ? std::string("NetCustomTCPServer") : Name();
    for (int i = first; i < count; ++i) {
        TNetSocketHandle* binding = FBindings->Items(i);
        binding->Listen(ListenQueue.load());
        auto* listener = New<TNetListenerThread>(this, binding);
        try {
            listener->SetName(baseName + " Listener #" + std::to_string(i - first + 1));
            listener->OnBeforeRun = [this](TNetThread* AThread) { DoBeforeListenerRun(AThread); };
            try {
                SetThreadPriorityOf(listener, tpHighest);
            } catch (...) {
                // Raising the priority needs privileges a normal process lacks; it is a hint only.
            }
            listeners->Add(listener);
        } catch (...) {
            try {
                binding->CloseSocket();
            } catch (...) {
            }
            Free(listener);
            throw;
        }
        listener->Start();
    }
}

void TNetCustomTCPServer::StopListening() {
    TNetSchedulerLock listeners(*FListenerThreads);
    // All are told first, so they wind down side by side within one readiness wait.
    for (int i = 0; i < listeners->Count(); ++i)
        static_cast<TNetListenerThread*>(listeners->Items(i))->Terminate();
    while (listeners->Count() > 0) {
        auto* listener = static_cast<TNetListenerThread*>(listeners->Items(0));
        // Joined before its socket is closed: no listener waits on a descriptor that is gone.
        Free(listener);
        listeners->Delete(0);
    }
    // Bindings that never got a listener (a start that failed half-way) are closed here.
    for (int i = 0; i < FBindings->Count(); ++i) {
        try {
            FBindings->Items(i)->CloseSocket();
        } catch (...) {
        }
    }
}

bool TNetCustomTCPServer::EndAllContexts(int32_t AWaitTime) {
    using Clock = std::chrono::steady_clock;
    const bool unlimited = AWaitTime < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : AWaitTime);
    std::exception_ptr queuedError;
    for (;;) {
        TerminateAllContexts();
        if (FScheduler == nullptr) {
            if (FContexts->IsEmpty()) break;
        } else {
            try {
                // Returns once nothing of the scheduler runs any more (every thread freed), else raises.
                FScheduler->TerminateAllYarns(kStopRoundMs);
                break;
            } catch (const ENetSchedulerException&) {
            } catch (...) {
                // A queued call that failed while the scheduler drained the main-thread queue; it is
                // raised only after everything has ended.
                if (!queuedError) queuedError = std::current_exception();
                break;
            }
        }
        if (!unlimited && Clock::now() >= deadline) return false;
        if (FScheduler == nullptr) WaitWhileDraining([this] { return FContexts->IsEmpty(); }, kStopRoundMs);
    }
    if (queuedError) std::rethrow_exception(queuedError);
    return true;
}

void TNetCustomTCPServer::Shutdown() {
    std::exception_ptr failure;
    try {
        StopListening();
    } catch (...) {
        failure = std::current_exception();
    }
    bool ended = false;
    try {
        ended = EndAllContexts(TerminateWaitTime.load());
    } catch (...) {
        ended = true;
        if (!failure) failure = std::current_exception();
    }
    // An implicit scheduler whose threads still run stays until they end (the server's destruction
    // waits for them); freeing it here would wait without the bound.
    if (ended && FImplicitScheduler) {
        try {
            SetScheduler(nullptr);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    try {
        if (FIOHandler != nullptr) FIOHandler->Shutdown();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (!ended) {
        throw ENetSchedulerException("The server's connection threads did not end within " +
                                     std::to_string(TerminateWaitTime.load()) + " ms.");
    }
    if (failure) std::rethrow_exception(failure);
}

} // namespace jov
