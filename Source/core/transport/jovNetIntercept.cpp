#include "jovNetIntercept.h"

#include "Format.h"

namespace jov {

TNetConnectionIntercept::~TNetConnectionIntercept() = default;

void TNetConnectionIntercept::InitializeComponent() {
    TNetBaseComponent::InitializeComponent();
    IsClient = true;
}

void TNetConnectionIntercept::SetIntercept(TNetConnectionIntercept* AValue) {
    if (AValue == FIntercept) return;
    // A chain that leads back here would pass every byte around forever.
    for (TNetConnectionIntercept* link = AValue; link != nullptr; link = link->FIntercept) {
        if (link == this) ENetInterceptCircularLink::Toss(Format(RSInterceptCircularLink, ClassName()));
    }
    TNetConnectionIntercept* old = FIntercept;
    FIntercept = AValue;
    if (old != nullptr) RemoveFreeNotification(old);
    if (AValue != nullptr) FreeNotification(AValue);
}

void TNetConnectionIntercept::Connect(TComponent* AConnection) {
    // No free-notification link to the connection: the connection (or its transport) links to this
    // intercept already, and a second link between the same pair would be dropped with the first.
    FConnection = AConnection;
    if (OnConnect) OnConnect(this);
    if (FIntercept != nullptr) FIntercept->Connect(AConnection);
}

void TNetConnectionIntercept::Disconnect() {
    // Closing the transport and ending the server's context both disconnect the chain; a link reports
    // the end of its connection once.
    if (FConnection == nullptr) return;
    if (FIntercept != nullptr) FIntercept->Disconnect();
    if (OnDisconnect) OnDisconnect(this);
    FConnection = nullptr;
}

void TNetConnectionIntercept::Receive(TNetBytes& VBuffer) {
    if (FIntercept != nullptr) FIntercept->Receive(VBuffer);
    if (OnReceive) OnReceive(this, VBuffer);
}

void TNetConnectionIntercept::Send(TNetBytes& VBuffer) {
    if (OnSend) OnSend(this, VBuffer);
    if (FIntercept != nullptr) FIntercept->Send(VBuffer);
}

void TNetConnectionIntercept::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove) {
        if (AComponent == FIntercept) FIntercept = nullptr;
        if (AComponent == FConnection) FConnection = nullptr;
    }
    TNetBaseComponent::Notification(AComponent, Operation);
}

} // namespace jov
