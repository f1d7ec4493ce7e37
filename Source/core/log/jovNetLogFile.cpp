/*
 * Writes the traffic log to a file that is open only between Open and Close, which SetActive of
 * the base calls. The entry methods build a complete line first and pass it to WriteLogText, which
 * writes it under FStreamLock, so lines from different threads do not mix. Text that arrives while
 * no file is open is dropped silently.
 */
#include "jovNetLogFile.h"

#include <filesystem>

#include "jovNetException.h"

namespace jov {

namespace {

uint16_t LogAppendMode(const std::string& AFileName) {
    std::error_code ec;
    // fmCreate would empty an existing file, so it is used only when none is found.
    return std::filesystem::exists(AFileName, ec) ? uint16_t(fmOpenReadWrite | fmShareDenyWrite)
                                                  : uint16_t(fmCreate | fmOpenReadWrite | fmShareDenyWrite);
}

} // namespace

TNetLogAppendFileStream::TNetLogAppendFileStream(const std::string& AFileName)
    : TFileStream(AFileName, LogAppendMode(AFileName), 0600) {
    Seek(0, soEnd);
}

TNetLogFile::~TNetLogFile() = default;

void TNetLogFile::SetFilename(const std::string& AValue) {
    std::lock_guard<std::recursive_mutex> lock(FStreamLock);
    // The name is read only in Open, so a change now would leave Filename naming another file than
    // the one being written.
    if (FFileStream) ENetException::Toss(RSLogFileAlreadyOpen);
    FFilename = AValue;
}

void TNetLogFile::Open() {
    if (InDesignState()) return;
    std::lock_guard<std::recursive_mutex> lock(FStreamLock);
    FFileStream = MakeOwned<TNetLogAppendFileStream>(FFilename);
}

void TNetLogFile::Close() {
    std::lock_guard<std::recursive_mutex> lock(FStreamLock);
    FFileStream.reset();
}

void TNetLogFile::WriteLogText(const std::string& AText) {
    std::lock_guard<std::recursive_mutex> lock(FStreamLock);
    if (FFileStream && !AText.empty())
        FFileStream->WriteBuffer(AText.data(), static_cast<int64_t>(AText.size()));
}

void TNetLogFile::LogFormatLine(const std::string& AFormat, std::initializer_list<TVarRec> AArgs) {
    if (!Active()) SetActive(true);
    // Line ends inside the formatted text are replaced before the closing CR LF is added, so with
    // ReplaceCRLF one call gives one line.
    std::string line = DataText(FormatBuf(DefaultFormatSettings(), AFormat, AArgs.begin(), AArgs.size()));
    if (LogTime) line = TimeText(Now()) + " " + line;
    WriteLogText(line + "\r\n");
}

void TNetLogFile::LogStatus(const std::string& AText) {
    WriteLogText("Stat " + AText + "\r\n");
}

void TNetLogFile::LogRecv(TDateTime ATimeStamp, const std::string& AData) {
    // Without LogTime the time is empty but the separator stays: "Recv : abc".
    WriteLogText("Recv " + TimeText(ATimeStamp) + ": " + DataText(AData) + "\r\n");
}

void TNetLogFile::LogSend(TDateTime ATimeStamp, const std::string& AData) {
    WriteLogText("Sent " + TimeText(ATimeStamp) + ": " + DataText(AData) + "\r\n");
}

} // namespace jov
