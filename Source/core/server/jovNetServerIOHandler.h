// Server transports: what a server uses to accept a socket from a listening binding and wrap it in a
// transport of its own, and to make transports for the outgoing connections of its contexts.
#pragma once

#include "jovNetComponent.h"
#include "jovNetIOHandler.h"
#include "jovNetIOHandlerSocket.h"
#include "jovNetIOHandlerStack.h"
#include "jovNetScheduler.h"
#include "jovNetSocketHandle.h"
#include "jovNetThread.h"
#include "jovNetYarn.h"

namespace jov {

class TNetServerIOHandler : public TNetComponent {
public:
    explicit TNetServerIOHandler(TComponent* AOwner = nullptr) : TNetComponent(AOwner) {}
    ~TNetServerIOHandler() override;

    // Not owned; cleared when it is freed.
    TNetScheduler* Scheduler() const { return FScheduler; }
    virtual void SetScheduler(TNetScheduler* AScheduler);

    // A transport for a connection accepted from ASocket, or nullptr once the listener has stopped.
    virtual TNetIOHandler* Accept(TNetSocketHandle* ASocket, TNetThread* AListenerThread, TNetYarn* AYarn);
    // A transport for an outgoing connection made on AYarn; nullptr here.
    virtual TNetIOHandler* MakeClientIOHandler(TNetYarn* AYarn);
    virtual void Init() {}
    virtual void Shutdown() {}

    void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
    TNetScheduler* FScheduler = nullptr;
};

class TNetServerIOHandlerSocket : public TNetServerIOHandler {
public:
    explicit TNetServerIOHandlerSocket(TComponent* AOwner = nullptr) : TNetServerIOHandler(AOwner) {}

    // The class of the transports made for accepted sockets; it must be a concrete one.
    TNetIOHandlerClass IOHandlerSocketClass = IOHandlerClassOf<TNetIOHandlerSocket>();

    // Waits for a connection in 250 ms readiness waits, so a stopped listener notices within one of them.
    TNetIOHandler* Accept(TNetSocketHandle* ASocket, TNetThread* AListenerThread, TNetYarn* AYarn) override;

protected:
    // A new IOHandlerSocketClass transport without owner; ENetException when the class is abstract.
    TNetIOHandlerSocket* NewSocketIOHandler();
};

class TNetServerIOHandlerStack : public TNetServerIOHandlerSocket {
public:
    explicit TNetServerIOHandlerStack(TComponent* AOwner = nullptr) : TNetServerIOHandlerSocket(AOwner) {
        IOHandlerSocketClass = IOHandlerClassOf<TNetIOHandlerStack>();
    }

    TNetIOHandler* MakeClientIOHandler(TNetYarn* AYarn) override;
};

} // namespace jov
