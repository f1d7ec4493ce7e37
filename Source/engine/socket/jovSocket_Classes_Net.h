// The traffic logs that the engine's client and server components attach to their connections: the file
// log with its own lock and the lines for decoded texts.
#pragma once

#include <memory>
#include <string>

#include "jovNetLogFile.h"
#include "jovNetServerInterceptLogFile.h"
#include "jovWebSocket_Classes_SyncObjs.h"

namespace jov {

class TjovNetLogFileBase : public TNetLogFile {
public:
    explicit TjovNetLogFileBase(TComponent* AOwner = nullptr) : TNetLogFile(AOwner) {}
    ~TjovNetLogFileBase() override;

    // Under the log's lock: the reading and the writing thread of a connection both log.
    void WriteLogText(const std::string& AText) override;

    // The raw lines with the current time stamp.
    void LogRecvString(const std::string& AText);
    void LogSendString(const std::string& AText);
    // "Recv " / "Sent " time ": " text, for decoded message texts.
    virtual void LogRecvDecodedString(const std::string& AText);
    virtual void LogSendDecodedString(const std::string& AText);

    void EnterCS();
    void LeaveCS();

protected:
    void InitializeComponent() override;

    std::unique_ptr<TjovCriticalSection> Lock;
};

class TjovNetLogFileClient : public TjovNetLogFileBase {
public:
    using TjovNetLogFileBase::TjovNetLogFileBase;
};

class TjovNetLogFileServer : public TNetServerInterceptLogFile {
public:
    using TNetServerInterceptLogFile::TNetServerInterceptLogFile;
};

} // namespace jov
