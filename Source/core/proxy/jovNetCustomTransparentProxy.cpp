/*
 * Drives the negotiation with one proxy or a chain of them and leaves the protocol itself to the
 * subclass's NegotiateConnect. Connect walks the chain recursively over a single handler.
 * SetChainedProxy keeps the links free of cycles, which that recursion relies on to end, and free
 * notifications clear a link when the proxy behind it goes.
 */
#include "jovNetCustomTransparentProxy.h"

namespace jov {

TNetCustomTransparentProxy::~TNetCustomTransparentProxy() {
    // Withdraws the notification, or the chained proxy would later report its own end to a
    // destroyed object.
    if (FChainedProxy != nullptr) {
        FChainedProxy->RemoveFreeNotification(this);
        FChainedProxy = nullptr;
    }
}

void TNetCustomTransparentProxy::SetEnabled(bool) {}

void TNetCustomTransparentProxy::SetChainedProxy(TNetCustomTransparentProxy* AValue) {
    if (AValue == FChainedProxy) return;
    // With A already chained to B, B.SetChainedProxy(A) visits A, then B, which is this object,
    // and throws. The old link is still intact then, because nothing is changed before the walk
    // ends.
    for (TNetCustomTransparentProxy* p = AValue; p != nullptr; p = p->FChainedProxy) {
        if (p == this)
            throw ENetTransparentProxyCircularLink(Format(RSTransparentProxyCircularLink, ClassName()));
    }
    if (FChainedProxy != nullptr) FChainedProxy->RemoveFreeNotification(this);
    FChainedProxy = AValue;
    if (AValue != nullptr) AValue->FreeNotification(this);
}

void TNetCustomTransparentProxy::Notification(TComponent* AComponent, TOperation Operation) {
    TNetComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent != nullptr && AComponent == FChainedProxy)
        FChainedProxy = nullptr;
}

void TNetCustomTransparentProxy::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TNetCustomTransparentProxy*>(Source)) {
        Host = src->Host;
        Password = src->Password;
        Port = src->Port;
        IPVersion = src->IPVersion;
        Username = src->Username;
        return;
    }
    TNetComponent::Assign(Source);
}

void TNetCustomTransparentProxy::Connect(TNetIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                                         TNetIPVersion AIPVersion) {
    TNetCustomTransparentProxy* next = FChainedProxy;
    // A negotiation that set the flag and then threw would otherwise leave it set for this
    // attempt.
    FChainCompleted = false;
    if (next != nullptr && next->Enabled()) {
        // The chained proxy is reached in its own IP version, not always IPv4.
        NegotiateConnect(AIOHandler, next->Host, next->Port, next->IPVersion);
        if (FChainCompleted) {
            FChainCompleted = false;
            return;
        }
        // For P1 chained to P2, P1 has just been asked for P2's host and port; P2 now negotiates
        // the target through that tunnel. A disabled P2 is skipped along with everything chained
        // behind it.
        next->Connect(AIOHandler, AHost, APort, AIPVersion);
    } else {
        NegotiateConnect(AIOHandler, AHost, APort, AIPVersion);
        FChainCompleted = false;
    }
}

void TNetCustomTransparentProxy::OpenUDP(TNetSocketHandle*, const std::string&, uint16_t, TNetIPVersion) {
    throw ENetTransparentProxyUDPNotSupported(RSTransparentProxyCanNotSupportUDP);
}

void TNetCustomTransparentProxy::CloseUDP(TNetSocketHandle*) {
    throw ENetTransparentProxyUDPNotSupported(RSTransparentProxyCanNotSupportUDP);
}

int TNetCustomTransparentProxy::RecvFromUDP(TNetSocketHandle*, TNetBytes&, std::string&, uint16_t&,
                                            TNetIPVersion&, int) {
    throw ENetTransparentProxyUDPNotSupported(RSTransparentProxyCanNotSupportUDP);
}

void TNetCustomTransparentProxy::SendToUDP(TNetSocketHandle*, const std::string&, uint16_t, TNetIPVersion,
                                           const TNetBytes&) {
    throw ENetTransparentProxyUDPNotSupported(RSTransparentProxyCanNotSupportUDP);
}

void TNetCustomTransparentProxy::Bind(TNetIOHandler*, const std::string&, uint16_t, TNetIPVersion) {
    throw ENetTransparentProxyCantBind(RSTransparentProxyCannotBind);
}

void TNetCustomTransparentProxy::Bind(TNetIOHandler* AIOHandler, uint16_t APort) {
    // Goes through the virtual overload, so a subclass that overrides that one serves this call
    // too.
    Bind(AIOHandler, "0.0.0.0", APort, Net_IPv4);
}

bool TNetCustomTransparentProxy::Listen(TNetIOHandler*, int) {
    throw ENetTransparentProxyCantBind(RSTransparentProxyCannotBind);
}

} // namespace jov
