// Connection intercepts: a chain of links that sees every byte a transport sends and receives. Outgoing
// data passes the chain from the first link to the last, incoming data from the last link to the first, so
// a link that transforms data (compression, a log, a throttle) undoes on receive what it did on send.
#pragma once

#include <functional>

#include "jovNetBaseComponent.h"
#include "jovNetExceptionCore.h"
#include "jovNetGlobal.h"

namespace jov {

inline constexpr const char* RSInterceptCircularLink = "%s: Circular links are not allowed";

using TNetInterceptNotifyEvent = std::function<void(TObject* ASender)>;
// The handler may replace the buffer's content (its length is the new count).
using TNetInterceptStreamEvent = std::function<void(TObject* ASender, TNetBytes& ABuffer)>;

class TNetConnectionIntercept : public TNetBaseComponent {
public:
    explicit TNetConnectionIntercept(TComponent* AOwner = nullptr) : TNetBaseComponent(AOwner) {}
    ~TNetConnectionIntercept() override;

    // The connection component this link serves; not owned, set by Connect, cleared by Disconnect.
    TComponent* Connection() const { return FConnection; }

    // The next link; not owned, cleared when it is freed. A link whose chain reaches this one raises
    // ENetInterceptCircularLink.
    TNetConnectionIntercept* Intercept() const { return FIntercept; }
    virtual void SetIntercept(TNetConnectionIntercept* AValue);

    // True after initialisation; a server's intercepts clear it.
    bool IsClient = false;

    TNetInterceptNotifyEvent OnConnect;
    TNetInterceptNotifyEvent OnDisconnect;
    TNetInterceptStreamEvent OnReceive;
    TNetInterceptStreamEvent OnSend;

    // Stores the connection, fires OnConnect, then connects the next link.
    virtual void Connect(TComponent* AConnection);
    // Disconnects the next link first, then fires OnDisconnect and clears Connection; nothing when the
    // link serves no connection (already disconnected).
    virtual void Disconnect();
    // The next link's Receive first, then OnReceive.
    virtual void Receive(TNetBytes& VBuffer);
    // OnSend first, then the next link's Send.
    virtual void Send(TNetBytes& VBuffer);

    void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
    void InitializeComponent() override;

    TComponent* FConnection = nullptr;
    TNetConnectionIntercept* FIntercept = nullptr;
};

// A server asks it for the intercept of each new connection.
class TNetServerIntercept : public TNetBaseComponent {
public:
    explicit TNetServerIntercept(TComponent* AOwner = nullptr) : TNetBaseComponent(AOwner) {}

    virtual void Init() = 0;
    virtual TNetConnectionIntercept* Accept(TComponent* AConnection) = 0;
};

} // namespace jov
