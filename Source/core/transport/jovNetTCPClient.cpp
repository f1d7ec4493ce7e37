/*
 * Keeps the settings of a TCP client, mirrors them to its transport and runs the connect sequence.
 * A setter stores its value first and then writes it through, so a value set before there is a
 * transport is not lost: CopySettingsToIOHandler replays the stored ones when a transport is
 * assigned and again in Connect. Connect makes an owned default transport if there is none, opens
 * it and then tells the intercept, the status handler and OnConnected, in that order. If a step of
 * that fails, the transport is closed, and dropped if the client owns it.
 */
#include "jovNetTCPClient.h"

namespace jov {

void TNetTCPClientCustom::InitializeComponent() {
    TNetTCPConnection::InitializeComponent();
    FIPVersion = Net_IPv4;
    FReadTimeout = -1;
    FBoundPort = 0;
    FBoundPortMin = 0;
    FBoundPortMax = 0;
    FUseNagle = true;
}

// FSocket is null without a transport and also with one that is not a socket transport; the value
// then only waits here for the next copy.
void TNetTCPClientCustom::SetBoundIP(const std::string& AValue) {
    FBoundIP = AValue;
    if (FSocket != nullptr) FSocket->BoundIP = AValue;
}

void TNetTCPClientCustom::SetBoundPort(uint16_t AValue) {
    FBoundPort = AValue;
    if (FSocket != nullptr) FSocket->BoundPort = AValue;
}

void TNetTCPClientCustom::SetBoundPortMax(uint16_t AValue) {
    FBoundPortMax = AValue;
    if (FSocket != nullptr) FSocket->BoundPortMax = AValue;
}

void TNetTCPClientCustom::SetBoundPortMin(uint16_t AValue) {
    FBoundPortMin = AValue;
    if (FSocket != nullptr) FSocket->BoundPortMin = AValue;
}

void TNetTCPClientCustom::SetConnectTimeout(int32_t AValue) {
    FConnectTimeout = AValue;
    if (FIOHandler != nullptr) FIOHandler->ConnectTimeout = AValue;
}

// A value set directly on the transport wins here, but only until the next Connect: with 5000 set
// there and -1 kept here this returns 5000, and Connect then writes -1 back.
int32_t TNetTCPClientCustom::ReadTimeout() const {
    return FIOHandler != nullptr ? FIOHandler->ReadTimeout : FReadTimeout;
}

void TNetTCPClientCustom::SetReadTimeout(int32_t AValue) {
    FReadTimeout = AValue;
    if (FIOHandler != nullptr) FIOHandler->ReadTimeout = AValue;
}

TNetReuseSocket TNetTCPClientCustom::ReuseSocket() const {
    return FSocket != nullptr ? FSocket->ReuseSocket() : FReuseSocket;
}

void TNetTCPClientCustom::SetReuseSocket(TNetReuseSocket AValue) {
    FReuseSocket = AValue;
    if (FSocket != nullptr) FSocket->SetReuseSocket(AValue);
}

bool TNetTCPClientCustom::UseNagle() const {
    return FSocket != nullptr ? FSocket->UseNagle() : FUseNagle;
}

void TNetTCPClientCustom::SetUseNagle(bool AValue) {
    FUseNagle = AValue;
    if (FSocket != nullptr) FSocket->SetUseNagle(AValue);
}

void TNetTCPClientCustom::SetHost(const std::string& AValue) {
    FHost = AValue;
    if (FIOHandler != nullptr) FIOHandler->SetHost(AValue);
}

void TNetTCPClientCustom::SetPort(uint16_t AValue) {
    FPort = AValue;
    if (FIOHandler != nullptr) FIOHandler->SetPort(AValue);
}

void TNetTCPClientCustom::SetIPVersion(TNetIPVersion AValue) {
    FIPVersion = AValue;
    if (FSocket != nullptr) FSocket->IPVersion = AValue;
}

void TNetTCPClientCustom::SetIOHandler(TNetIOHandler* AValue) {
    TNetTCPConnection::SetIOHandler(AValue);
    // The inherited call has already set FSocket for the new transport, so the copy reaches the
    // socket settings too.
    if (FIOHandler != nullptr) CopySettingsToIOHandler();
}

void TNetTCPClientCustom::CopySettingsToIOHandler() {
    FIOHandler->SetPort(FPort);
    FIOHandler->SetHost(FHost);
    FIOHandler->ConnectTimeout = FConnectTimeout;
    FIOHandler->ReadTimeout = FReadTimeout;
    if (FSocket != nullptr) {
        FSocket->BoundIP = FBoundIP;
        FSocket->BoundPort = FBoundPort;
        FSocket->BoundPortMin = FBoundPortMin;
        FSocket->BoundPortMax = FBoundPortMax;
        FSocket->IPVersion = FIPVersion;
        FSocket->SetReuseSocket(FReuseSocket);
        FSocket->SetUseNagle(FUseNagle);
        FSocket->OnBeforeBind = OnBeforeBind;
        FSocket->OnAfterBind = OnAfterBind;
        FSocket->OnSocketAllocated = OnSocketAllocated;
    }
}

TNetIOHandler* TNetTCPClientCustom::MakeImplicitIOHandler() {
    TNetIOHandler* handler = TNetIOHandler::MakeDefaultIOHandler(this);
    if (handler == nullptr) throw ENetException(Format(RSIOHandlerTypeNotInstalled, "TNetIOHandler"));
    return handler;
}

void TNetTCPClientCustom::Connect() {
    if (Connected()) throw ENetAlreadyConnected(RSAlreadyConnected);
    if (FHost.empty()) throw ENetHostRequired(RSHostRequired);
    if (FPort == 0) throw ENetPortRequired(RSPortRequired);
    if (FIOHandler == nullptr) {
        TNetIOHandler* handler = MakeImplicitIOHandler();
        // Marks the handler as owned, which the failure path below relies on, and frees it itself
        // if it cannot be installed.
        InstallManagedIOHandler(handler);
        // Resolving and connecting statuses reach the client's handler.
        handler->OnStatus = OnStatus;
    }
    try {
        if (!Destination.empty()) FIOHandler->SetDestination(Destination);
        // Host and Port win over the Destination.
        CopySettingsToIOHandler();
        // The thread that connects uses the connection; another one may only wake it (Disconnect).
        SetOwnerThread();
        ResetDisconnectState();
        FIOHandler->Open();
        if (TNetConnectionIntercept* intercept = FIOHandler->Intercept()) intercept->Connect(this);
        DoStatus(hsConnected);
        DoConnected();
    } catch (...) {
        // An exception from an OnStatus or OnConnected handler lands here too and closes a
        // connection that was already open. Errors of that close are swallowed so that the caller
        // gets the first one.
        if (FIOHandler != nullptr) {
            try {
                FIOHandler->Close();
            } catch (...) {
            }
            // Frees the transport the client owns; one assigned by the caller stays in place for
            // another Connect.
            if (ManagedIOHandler) SetIOHandler(nullptr);
        }
        throw;
    }
}

std::string TNetTCPClientCustom::ConnectAndGetAll() {
    Connect();
    std::string result;
    try {
        result = FIOHandler->AllData();
    } catch (...) {
        Disconnect();
        throw;
    }
    // Stands outside the try, so an error raised here does not lead to a second Disconnect.
    Disconnect();
    return result;
}

void TNetTCPClientCustom::DoConnected() {
    if (OnConnected) OnConnected(this);
}

} // namespace jov
