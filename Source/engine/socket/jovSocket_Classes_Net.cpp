/*
 * Adds redaction and locking to a log file: the string methods filter their text first, and
 * WriteLogText writes under Lock, which InitializeComponent creates and which must therefore exist
 * before the first write.
 */
#include "jovSocket_Classes_Net.h"

namespace jov {

TjovNetLogFileBase::~TjovNetLogFileBase() = default;

void TjovNetLogFileBase::InitializeComponent() {
    TNetLogFile::InitializeComponent();
    Lock = std::make_unique<TjovCriticalSection>();
}

void TjovNetLogFileBase::WriteLogText(const std::string& AText) {
    std::lock_guard<TjovCriticalSection> guard(*Lock);
    TNetLogFile::WriteLogText(AText);
}

void TjovNetLogFileBase::LogRecvString(const std::string& AText) {
    LogRecv(Now(), TNetLogRedactor::FilterText(AText));
}

void TjovNetLogFileBase::LogSendString(const std::string& AText) {
    LogSend(Now(), TNetLogRedactor::FilterText(AText));
}

void TjovNetLogFileBase::LogRecvDecodedString(const std::string& AText) {
    // One line per text, whatever it holds: ReplaceCRLF applies as to the raw lines.
    WriteLogText("Recv " + TimeText(Now()) + ": " + DataText(TNetLogRedactor::FilterText(AText)) + "\r\n");
}

void TjovNetLogFileBase::LogSendDecodedString(const std::string& AText) {
    // Filtering runs on the text before DataText changes its line breaks; the final CRLF is added
    // last and so remains a real line end.
    WriteLogText("Sent " + TimeText(Now()) + ": " + DataText(TNetLogRedactor::FilterText(AText)) + "\r\n");
}

// This is the lock WriteLogText takes, so other threads' lines wait until LeaveCS.
void TjovNetLogFileBase::EnterCS() {
    Lock->Acquire();
}

void TjovNetLogFileBase::LeaveCS() {
    Lock->Release();
}

} // namespace jov
