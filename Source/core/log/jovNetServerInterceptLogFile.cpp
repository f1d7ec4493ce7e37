/*
 * Appends the server log's lines to one file, which Init opens when the base handles the first
 * line; in design state no file is opened and lines are dropped.
 */
#include "jovNetServerInterceptLogFile.h"

#include "Files.h"

namespace jov {

TNetServerInterceptLogFile::~TNetServerInterceptLogFile() = default;

void TNetServerInterceptLogFile::Init() {
    TNetServerInterceptLogBase::Init();
    if (InDesignState()) return;
    if (Filename.empty()) Filename = ChangeFileExt(GetApplicationExeName(), ".log");
    FFileStream = MakeOwned<TNetLogAppendFileStream>(Filename);
}

void TNetServerInterceptLogFile::DoLogWriteString(const std::string& AText) {
    if (FFileStream) FFileStream->WriteBuffer(AText.data(), static_cast<int64_t>(AText.size()));
}

} // namespace jov
