/*
 * Turns a connection waiting on a listening socket into a transport object that passes to the
 * caller. The base class accepts nothing and only keeps its link to a scheduler valid. The socket
 * class makes one transport, waits in short rounds and lets the transport's binding take the
 * connection. The stack class uses the same factory for outgoing connections.
 */
#include "jovNetServerIOHandler.h"

#include "Exceptions.h"

namespace jov {

namespace {

// The readiness wait of one accept step: a listener that is stopped notices within it.
constexpr int kAcceptWaitMs = 250;

} // namespace

// --- TNetServerIOHandler ---------------------------------------------------------------------------------

TNetServerIOHandler::~TNetServerIOHandler() {
    if (FScheduler != nullptr) FScheduler->RemoveFreeNotification(this);
}

void TNetServerIOHandler::SetScheduler(TNetScheduler* AScheduler) {
    // Setting the same scheduler again leaves the existing registration as it is; a different one
    // is registered only after the old one has dropped this object.
    if (FScheduler == AScheduler) return;
    if (FScheduler != nullptr) FScheduler->RemoveFreeNotification(this);
    FScheduler = AScheduler;
    if (FScheduler != nullptr) FScheduler->FreeNotification(this);
}

TNetIOHandler* TNetServerIOHandler::Accept(TNetSocketHandle* /*ASocket*/, TNetThread* /*AListenerThread*/,
                                           TNetYarn* /*AYarn*/) {
    return nullptr;
}

TNetIOHandler* TNetServerIOHandler::MakeClientIOHandler(TNetYarn* /*AYarn*/) {
    return nullptr;
}

void TNetServerIOHandler::Notification(TComponent* AComponent, TOperation Operation) {
    TNetComponent::Notification(AComponent, Operation);
    // The scheduler is going away by itself, so only the pointer is cleared; the destructor then
    // finds null and does not touch the dead object.
    if (Operation == opRemove && AComponent == FScheduler) FScheduler = nullptr;
}

// --- TNetServerIOHandlerSocket ---------------------------------------------------------------------------

TNetIOHandlerSocket* TNetServerIOHandlerSocket::NewSocketIOHandler() {
    TNetIOHandler* handler =
        IOHandlerSocketClass != nullptr ? IOHandlerSocketClass->Create(nullptr) : nullptr;
    if (handler == nullptr) throw ENetException("The server's IOHandler class cannot be created.");
    auto* socket = dynamic_cast<TNetIOHandlerSocket*>(handler);
    if (socket == nullptr) {
        // The object was created without an owner, so nothing else would free it once the
        // exception leaves.
        Free(handler);
        throw ENetException("The server's IOHandler class is no socket IOHandler.");
    }
    return socket;
}

TNetIOHandler* TNetServerIOHandlerSocket::Accept(TNetSocketHandle* ASocket, TNetThread* AListenerThread,
                                                 TNetYarn* /*AYarn*/) {
    JOV_ASSERT(ASocket != nullptr);
    JOV_ASSERT(AListenerThread != nullptr);
    // One transport serves all rounds of the wait. It is freed on a stop or an exception and
    // leaves this holder only through release().
    TOwned<TNetIOHandlerSocket> handler(NewSocketIOHandler());
    // No host: opening makes the binding without connecting.
    handler->Open();
    while (!AListenerThread->Stopped()) {
        // A listening socket closed under us would make every wait return at once.
        if (!ASocket->HandleAllocated()) break;
        if (!ASocket->Select(kAcceptWaitMs)) continue;
        // The stop may have come during the wait; a connection that became ready in that round is
        // then not accepted.
        if (AListenerThread->Stopped()) break;
        if (handler->Binding()->Accept(ASocket->Handle())) {
            handler->AfterAccept();
            return handler.release();
        }
    }
    return nullptr;
}

// --- TNetServerIOHandlerStack ----------------------------------------------------------------------------

TNetIOHandler* TNetServerIOHandlerStack::MakeClientIOHandler(TNetYarn* /*AYarn*/) {
    return NewSocketIOHandler();
}

} // namespace jov
