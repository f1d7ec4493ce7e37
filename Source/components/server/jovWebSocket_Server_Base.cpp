/*
 * Holds the copy logic, and part of the construction, for the option objects that configure a
 * WebSocket server. An Assign here tests the class of its source with dynamic_cast and copies
 * members when it matches; a null source or another class fails that test and is left to the
 * inherited Assign. Composite options create their children in the constructor and pass the copy
 * down to them, so a child object stays in place and only its contents change. References to
 * outside components go through a small link component, which clears its pointer when the
 * component it points to is removed.
 */
#include "jovWebSocket_Server_Base.h"

#include "jovHTTP_JWT_Server.h"

namespace jov {

// ---- TjovWSOptionsServer ----

int32_t TjovWSOptionsServer::ReadTimeOut() const {
    // This getter can write: a stored zero or negative number is replaced by 1, so later reads see
    // 1 as well and callers get a positive value.
    int32_t value = FReadTimeOut.load();
    // Only a value that is still unusable is replaced: a setter racing with this read keeps its value.
    while (value <= 0) {
        // A failed exchange reloads value with what is stored now, and the loop tests it again. If
        // 0 was read and a setter stores 5000 before the exchange, the exchange fails, value
        // becomes 5000 and that is returned. The weak form may also fail without a change, which
        // only costs another pass.
        if (FReadTimeOut.compare_exchange_weak(value, 1)) return 1;
    }
    return value;
}

void TjovWSOptionsServer::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSOptionsServer*>(Source)) {
        ValidateUTF8 = src->ValidateUTF8;
        CleanDisconnect = src->CleanDisconnect;
        JavascriptFiles = src->JavascriptFiles;
        HTMLFiles = src->HTMLFiles;
        // Reading through the getter means the setter is handed a positive number: a source that
        // holds 0 is first normalised to 1 itself, then 1 is passed on.
        SetReadTimeOut(src->ReadTimeOut());
        RaiseDisconnectExceptions = src->RaiseDisconnectExceptions;
        FragmentedMessages = src->FragmentedMessages;
        MaxQueueSize = src->MaxQueueSize;
    } else {
        TPersistent::Assign(Source);
    }
}

// ---- TjovWSSecurity_Options ----

void TjovWSSecurity_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSSecurity_Options*>(Source)) {
        OriginsAllowed = src->OriginsAllowed;
    } else {
        TPersistent::Assign(Source);
    }
}

// ---- authentication ----

void detail::TjovWSComponentLink::SetTarget(TComponent* AValue) {
    TComponent* old = FTarget.load();
    // Setting the same target again must not touch the registration, which is already in place.
    if (old == AValue) return;
    if (old != nullptr) old->RemoveFreeNotification(this);
    // The pointer is stored before registering, so a removal notice from the new target finds it
    // in FTarget and can clear it.
    FTarget.store(AValue);
    if (AValue != nullptr) AValue->FreeNotification(this);
}

// Runs when a component announces a change; only removals matter to the link, and other operations
// go no further than the inherited handling.
void detail::TjovWSComponentLink::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation != opRemove || AComponent == nullptr) return;
    TComponent* expected = AComponent;
    // Clears the link only if it still points to the component being removed. If the target has
    // moved from A to B, a notice about A fails the comparison and B stays set.
    FTarget.compare_exchange_strong(expected, nullptr);
}

TjovWSAuthenticationServer_JWT::TjovWSAuthenticationServer_JWT()
    : FLink(MakeOwned<detail::TjovWSComponentLink>()) {}

TjovWSAuthenticationServer_JWT::~TjovWSAuthenticationServer_JWT() = default;

void TjovWSAuthenticationServer_JWT::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSAuthenticationServer_JWT*>(Source)) {
        // The source's target was itself stored by a link of this same class, so the cast in JWT()
        // stays valid. This object's own link registers with the target, so each copy is cleared
        // independently of the other.
        FLink->SetTarget(src->FLink->Target());
    } else {
        TPersistent::Assign(Source);
    }
}

TjovHTTPComponentServer_JWT* TjovWSAuthenticationServer_JWT::JWT() const {
    // Only SetJWT stores a target, so it is one.
    return static_cast<TjovHTTPComponentServer_JWT*>(FLink->Target());
}

void TjovWSAuthenticationServer_JWT::SetJWT(TjovHTTPComponentServer_JWT* AValue) {
    FLink->SetTarget(AValue);
}

TjovWSAuthenticationServer_OAuth::TjovWSAuthenticationServer_OAuth()
    : FLink(MakeOwned<detail::TjovWSComponentLink>()) {}

TjovWSAuthenticationServer_OAuth::~TjovWSAuthenticationServer_OAuth() = default;

void TjovWSAuthenticationServer_OAuth::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSAuthenticationServer_OAuth*>(Source)) {
        // A source without a target passes null, which drops the current target and its
        // registration.
        FLink->SetTarget(src->FLink->Target());
    } else {
        TPersistent::Assign(Source);
    }
}

// The children exist from construction on, which is why Assign can dereference them without null
// checks.
TjovWSAuthenticationServer_Options::TjovWSAuthenticationServer_Options()
    : FAuthUsers(MakeOwned<TStringList>()), FURL(MakeOwned<TjovWSAuthenticationServer_URL>()),
      FSession(MakeOwned<TjovWSAuthenticationServer_Session>()),
      FBasic(MakeOwned<TjovWSAuthenticationServer_Basic>()),
      FJWT(MakeOwned<TjovWSAuthenticationServer_JWT>()),
      FOAuth(MakeOwned<TjovWSAuthenticationServer_OAuth>()) {}

TjovWSAuthenticationServer_Options::~TjovWSAuthenticationServer_Options() = default;

void TjovWSAuthenticationServer_Options::Assign(TPersistent* Source) {
    // The inherited part is copied first and for whatever source is given, so there is no else
    // branch: a source that is not of this class leaves the members below unchanged.
    TjovWSAuthentication_Options::Assign(Source);
    if (auto* src = dynamic_cast<TjovWSAuthenticationServer_Options*>(Source)) {
        AllowNonAuth = src->AllowNonAuth;
        // Copies the strings into the list owned here, so later edits to the source's list don't
        // show up in this one.
        FAuthUsers->Assign(src->AuthUsers());
        FURL->Assign(src->URL());
        FSession->Assign(src->Session());
        FBasic->Assign(src->Basic());
        FJWT->Assign(src->JWT());
        FOAuth->Assign(src->OAuth());
    }
}

// ---- fall-backs ----

void TjovWSFallBack_Flash::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSFallBack_Flash*>(Source)) {
        Domain = src->Domain;
        Enabled = src->Enabled;
        Ports = src->Ports;
    } else {
        TPersistent::Assign(Source);
    }
}

void TjovWSFallBack_SSE::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSFallBack_SSE*>(Source)) {
        Enabled = src->Enabled;
        Retry = src->Retry;
    } else {
        TPersistent::Assign(Source);
    }
}

TjovWSFallBack_Options::TjovWSFallBack_Options()
    : FFlash(MakeOwned<TjovWSFallBack_Flash>()), FServerSentEvents(MakeOwned<TjovWSFallBack_SSE>()) {}

TjovWSFallBack_Options::~TjovWSFallBack_Options() = default;

void TjovWSFallBack_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSFallBack_Options*>(Source)) {
        FFlash->Assign(src->Flash());
        FServerSentEvents->Assign(src->ServerSentEvents());
    } else {
        TPersistent::Assign(Source);
    }
}

// ---- HTTP/2 ----

void TjovWSHTTP2AlternateService::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSHTTP2AlternateService*>(Source)) {
        Enabled = src->Enabled;
    } else {
        TPersistent::Assign(Source);
    }
}

void TjovHTTP2ServerEvents::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovHTTP2ServerEvents*>(Source)) {
        OnConnect = src->OnConnect;
        OnDisconnect = src->OnDisconnect;
    } else {
        TPersistent::Assign(Source);
    }
}

// No range check is made here, so values have to meet the HTTP/2 limits where they are set.
void TjovHTTP2ServerSettings::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovHTTP2ServerSettings*>(Source)) {
        EnableConnectProtocol = src->EnableConnectProtocol;
        EnablePush = src->EnablePush;
        HeaderTableSize = src->HeaderTableSize;
        InitialWindowSize = src->InitialWindowSize;
        MaxConcurrentStreams = src->MaxConcurrentStreams;
        MaxFrameSize = src->MaxFrameSize;
        MaxHeaderListSize = src->MaxHeaderListSize;
    } else {
        TPersistent::Assign(Source);
    }
}

TjovWSHTTP2Server_Options::TjovWSHTTP2Server_Options()
    : FAltSvc(MakeOwned<TjovWSHTTP2AlternateService>()), FEvents(MakeOwned<TjovHTTP2ServerEvents>()),
      FSettings(MakeOwned<TjovHTTP2ServerSettings>()) {}

TjovWSHTTP2Server_Options::~TjovWSHTTP2Server_Options() = default;

void TjovWSHTTP2Server_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSHTTP2Server_Options*>(Source)) {
        Enabled = src->Enabled;
        FSettings->Assign(src->Settings());
    } else {
        TPersistent::Assign(Source);
    }
}

// ---- schedulers ----

void TjovWSThreadPool_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSThreadPool_Options*>(Source)) {
        MaxThreads = src->MaxThreads;
        PoolSize = src->PoolSize;
    } else {
        TPersistent::Assign(Source);
    }
}

void TjovWSIOHandler_IOCP_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSIOHandler_IOCP_Options*>(Source)) {
        IOCPThreads = src->IOCPThreads;
        WorkOpThreads = src->WorkOpThreads;
        TimeOut = src->TimeOut;
    } else {
        TPersistent::Assign(Source);
    }
}

TjovWSIOHandler_Options::TjovWSIOHandler_Options() : FIOCP(MakeOwned<TjovWSIOHandler_IOCP_Options>()) {}

TjovWSIOHandler_Options::~TjovWSIOHandler_Options() = default;

void TjovWSIOHandler_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSIOHandler_Options*>(Source)) {
        IOHandlerType = src->IOHandlerType;
        // Copied whichever handler type is selected, so the IOCP values are already in place if
        // the type is switched later.
        FIOCP->Assign(src->IOCP());
    } else {
        TPersistent::Assign(Source);
    }
}

// ---- load balancer ----

TjovWSLoadBalancerServer_Options::TjovWSLoadBalancerServer_Options() : FBindings(MakeOwned<TStringList>()) {}

TjovWSLoadBalancerServer_Options::~TjovWSLoadBalancerServer_Options() = default;

void TjovWSLoadBalancerServer_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSLoadBalancerServer_Options*>(Source)) {
        AutoRegisterBindings = src->AutoRegisterBindings;
        AutoRestart = src->AutoRestart;
        Enabled = src->Enabled;
        Host = src->Host;
        Port = src->Port;
        // Guid is copied unchanged, so both objects hold the same one afterwards; a caller that
        // needs distinct values must set it again after Assign.
        Guid = src->Guid;
        Secret = src->Secret;
        TLS = src->TLS;
        FBindings->Assign(src->Bindings());
    } else {
        TPersistent::Assign(Source);
    }
}

} // namespace jov
