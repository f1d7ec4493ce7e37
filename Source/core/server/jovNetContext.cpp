#include "jovNetContext.h"

#include "Exceptions.h"
#include "jovNetCustomTCPServer.h"

namespace jov {

namespace {

// Runs AFin after ABody, also when ABody raises.
template <typename Body, typename Fin> void TryFinally(Body&& ABody, Fin&& AFin) {
    try {
        ABody();
    } catch (...) {
        AFin();
        throw;
    }
    AFin();
}

} // namespace

// --- TNetContext -----------------------------------------------------------------------------------------

TNetContext::TNetContext(TNetTCPConnection* AConnection, TNetYarn* AYarn, TNetThreadSafeObjectList* AList)
    : TNetTask(AYarn), FConnection(AConnection), FContextList(AList) {}

TNetContext::~TNetContext() {
    LeaveList();
    if (OwnsConnection) FreeAndNil(FConnection);
}

TNetSocketHandle* TNetContext::Binding() const {
    if (FConnection == nullptr) return nullptr;
    TNetIOHandlerSocket* socket = FConnection->Socket();
    return socket != nullptr ? socket->Binding() : nullptr;
}

void TNetContext::RemoveFromList() {
    FContextList.store(nullptr, std::memory_order_release);
}

void TNetContext::LeaveList() {
    if (TNetThreadSafeObjectList* list = ContextList()) list->Remove(this);
}

void TNetContext::PrepareRun() {
    // Before the context becomes visible in the list: a shutdown that finds it there must only wake this
    // thread's reads, never close the descriptor under it.
    if (FConnection != nullptr) FConnection->SetOwnerThread();
    if (TNetThreadSafeObjectList* list = ContextList()) list->Add(this);
    if (!OnBeforeRun) return;
    try {
        OnBeforeRun(this);
    } catch (...) {
        // The thread runs no after-run step when its before-run step fails: the context ends its run
        // here, so the end of the connection is reported (and the list left) all the same.
        try {
            AfterRun();
        } catch (...) {
        }
        throw;
    }
}

bool TNetContext::Run() {
    return OnRun ? OnRun(this) : true;
}

void TNetContext::AfterRun() {
    TryFinally(
        [this] {
            if (OnAfterRun) OnAfterRun(this);
        },
        [this] { LeaveList(); });
}

void TNetContext::ReportException(const std::exception& AException) {
    if (OnException) OnException(this, AException);
}

// --- TNetServerContext -----------------------------------------------------------------------------------

TNetServerContext::~TNetServerContext() {
    ClearPending();
}

void TNetServerContext::SetServer(TNetCustomTCPServer* AServer) {
    ClearPending();
    FServer = AServer;
    if (FServer != nullptr) {
        FServer->FPendingContexts.fetch_add(1);
        FPending.store(true);
    }
}

void TNetServerContext::ClearPending() {
    if (FPending.exchange(false) && FServer != nullptr) FServer->FPendingContexts.fetch_sub(1);
}

void TNetServerContext::PrepareRun() {
    // Joins the list first, then stops counting as pending: the connection counts once all the time.
    TryFinally([this] { TNetContext::PrepareRun(); }, [this] { ClearPending(); });
}

} // namespace jov
