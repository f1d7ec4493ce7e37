// A traffic log written to a text file, appended to across runs.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>

#include "Format.h"
#include "Streams.h"
#include "jovNetLogBase.h"

namespace jov {

inline constexpr const char* RSLogFileAlreadyOpen = "Unable to set Filename while log file is open.";

// A log file opened for appending: created when missing, with the permission bits 0600 (traffic holds
// what a connection carries, which is nobody else's business), and positioned at its end.
class TNetLogAppendFileStream : public TFileStream {
public:
    explicit TNetLogAppendFileStream(const std::string& AFileName);
};

class TNetLogFile : public TNetLogBase {
public:
    explicit TNetLogFile(TComponent* AOwner = nullptr) : TNetLogBase(AOwner) {}
    ~TNetLogFile() override;

    std::string Filename() const { return FFilename; }
    // Raises ENetException while the file is open.
    virtual void SetFilename(const std::string& AValue);
    // The open file; nullptr while closed.
    TStream* FileStream() const { return FFileStream.get(); }

    // Opens the log when it is not active, then writes the formatted line (time stamp and a blank first
    // with LogTime, ReplaceCRLF applied, CR LF at the end).
    virtual void LogFormatLine(const std::string& AFormat, std::initializer_list<TVarRec> AArgs = {});
    // The text as it is (one octet per character), when the file is open.
    virtual void WriteLogText(const std::string& AText);

    void LogStatus(const std::string& AText) override;
    void LogRecv(TDateTime ATimeStamp, const std::string& AData) override;
    void LogSend(TDateTime ATimeStamp, const std::string& AData) override;

protected:
    void Open() override;
    void Close() override;

private:
    std::string FFilename;
    TOwned<TNetLogAppendFileStream> FFileStream;
    // Open, Close and the writes may come from different threads.
    mutable std::recursive_mutex FStreamLock;
};

} // namespace jov
