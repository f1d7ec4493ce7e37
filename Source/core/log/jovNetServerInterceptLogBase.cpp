/*
 * Turns the traffic of accepted connections into text lines that pass through one server log.
 * Accept hands out a connection log pointing back at the server log; its status, receive and send
 * methods prefix the peer and call LogWriteString, which initialises on first use and passes the
 * text to the subclass's DoLogWriteString. InitializeComponent must have created the lock before
 * the first line is written.
 */
#include "jovNetServerInterceptLogBase.h"

#include "jovNetIOHandlerSocket.h"
#include "jovNetSocketHandle.h"
#include "jovNetTCPConnection.h"

namespace jov {

// ---- TNetServerInterceptLogFileConnection ----

std::string TNetServerInterceptLogFileConnection::PeerText() {
    // Held until the returned copy is made, so another thread cannot change FPeerText halfway
    // through it.
    std::lock_guard<std::mutex> guard(FPeerLock);
    if (auto* connection = dynamic_cast<TNetTCPConnection*>(Connection())) {
        if (TNetIOHandlerSocket* socket = connection->Socket()) {
            if (TNetSocketHandle* binding = socket->Binding()) {
                if (!binding->PeerIP.empty())
                    FPeerText = binding->PeerIP + ":" + std::to_string(binding->PeerPort);
            }
        }
    }
    // Kept from while the socket was there, so the last lines of a connection still name its peer.
    return FPeerText;
}

void TNetServerInterceptLogFileConnection::Connect(TComponent* AConnection) {
    {
        // Released before the base Connect: if that call logged a line, PeerText would lock this
        // non-recursive mutex again.
        std::lock_guard<std::mutex> guard(FPeerLock);
        FPeerText = "0.0.0.0:0";
    }
    TNetLogBase::Connect(AConnection);
}

void TNetServerInterceptLogFileConnection::LogStatus(const std::string& AText) {
    if (ServerInterceptLog == nullptr) return;
    ServerInterceptLog->LogWriteString(PeerText() + " Stat " + AText + "\r\n");
}

void TNetServerInterceptLogFileConnection::LogRecv(TDateTime ATimeStamp, const std::string& AData) {
    if (ServerInterceptLog == nullptr) return;
    ServerInterceptLog->LogWriteString(PeerText() + " Recv " + TimeText(ATimeStamp) + ": " + DataText(AData) +
                                       "\r\n");
}

void TNetServerInterceptLogFileConnection::LogSend(TDateTime ATimeStamp, const std::string& AData) {
    if (ServerInterceptLog == nullptr) return;
    ServerInterceptLog->LogWriteString(PeerText() + " Sent " + TimeText(ATimeStamp) + ": " + DataText(AData) +
                                       "\r\n");
}

// ---- TNetServerInterceptLogBase ----

TNetServerInterceptLogBase::~TNetServerInterceptLogBase() = default;

void TNetServerInterceptLogBase::InitializeComponent() {
    TNetServerIntercept::InitializeComponent();
    Lock = std::make_unique<TjovCriticalSection>();
}

void TNetServerInterceptLogBase::Init() {
    FHasInit = true;
}

void TNetServerInterceptLogBase::SetupConnectionLog(TNetServerInterceptLogFileConnection* ALog) {
    ALog->ServerInterceptLog = this;
    ALog->LogTime = LogTime;
    ALog->ReplaceCRLF = ReplaceCRLF;
    // Activated last, once the target and the format settings are in place.
    ALog->SetActive(true);
}

TNetConnectionIntercept* TNetServerInterceptLogBase::Accept(TComponent* /*AConnection*/) {
    auto* log = New<TNetServerInterceptLogFileConnection>(nullptr);
    SetupConnectionLog(log);
    return log;
}

void TNetServerInterceptLogBase::LogWriteString(const std::string& AText) {
    if (AText.empty()) return;
    std::lock_guard<TjovCriticalSection> guard(*Lock);
    // Tested under the lock, so two connections writing their first lines together cannot both run
    // Init.
    if (!FHasInit) Init();
    DoLogWriteString(AText);
}

} // namespace jov
