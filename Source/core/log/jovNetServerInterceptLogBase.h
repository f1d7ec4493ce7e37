// The server side of the traffic log: one log intercept per accepted connection, all writing through one
// server log, each line prefixed with the connection's peer.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "jovNetIntercept.h"
#include "jovNetLogBase.h"
#include "jovWebSocket_Classes_SyncObjs.h"

namespace jov {

class TNetServerInterceptLogBase;

// The log of one accepted connection.
class TNetServerInterceptLogFileConnection : public TNetLogBase {
public:
    explicit TNetServerInterceptLogFileConnection(TComponent* AOwner = nullptr) : TNetLogBase(AOwner) {}

    // Not owned: the server log outlives the connections it made logs for.
    TNetServerInterceptLogBase* ServerInterceptLog = nullptr;

    void LogStatus(const std::string& AText) override;
    void LogRecv(TDateTime ATimeStamp, const std::string& AData) override;
    void LogSend(TDateTime ATimeStamp, const std::string& AData) override;

    void Connect(TComponent* AConnection) override;

    // The connection's peer as address:port, "0.0.0.0:0" when it never had a socket binding.
    std::string PeerText();

private:
    // The reading thread and the writers of a connection both log.
    std::mutex FPeerLock;
    std::string FPeerText = "0.0.0.0:0";
};

class TNetServerInterceptLogBase : public TNetServerIntercept {
public:
    explicit TNetServerInterceptLogBase(TComponent* AOwner = nullptr) : TNetServerIntercept(AOwner) {}
    ~TNetServerInterceptLogBase() override;

    bool LogTime = true;
    bool ReplaceCRLF = true;
    bool HasInit() const { return FHasInit; }

    void Init() override;
    // A new connection log (LogTime and ReplaceCRLF copied, active) for the connection; the server owns
    // it and frees it when the connection ends.
    TNetConnectionIntercept* Accept(TComponent* AConnection) override;
    // Nothing for an empty text; otherwise under the lock, initialising on first use.
    void LogWriteString(const std::string& AText);

protected:
    void InitializeComponent() override;
    virtual void DoLogWriteString(const std::string& AText) = 0;
    // Fills in the new connection log's fields; subclasses copy their own too.
    void SetupConnectionLog(TNetServerInterceptLogFileConnection* ALog);

    std::unique_ptr<TjovCriticalSection> Lock;

private:
    bool FHasInit = false;
};

} // namespace jov
