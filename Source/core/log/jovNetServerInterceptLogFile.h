// The server traffic log written to one file (by default the program's own name with ".log").
#pragma once

#include <string>

#include "jovNetLogFile.h"
#include "jovNetServerInterceptLogBase.h"

namespace jov {

class TNetServerInterceptLogFile : public TNetServerInterceptLogBase {
public:
    explicit TNetServerInterceptLogFile(TComponent* AOwner = nullptr) : TNetServerInterceptLogBase(AOwner) {}
    ~TNetServerInterceptLogFile() override;

    std::string Filename;
    // The open file; nullptr until the first line.
    TStream* FileStream() const { return FFileStream.get(); }

    // Defaults Filename and opens the file for appending.
    void Init() override;

protected:
    void DoLogWriteString(const std::string& AText) override;

private:
    TOwned<TNetLogAppendFileStream> FFileStream;
};

} // namespace jov
