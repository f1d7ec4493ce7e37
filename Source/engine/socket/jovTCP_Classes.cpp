/*
 * Guards the texts a TCP connection shares between threads, and copies the watchdog's settings.
 * The getter and setter of a text take the same FieldLock and use one fixed slot of FMsgTexts: 0
 * for the last message, 1 for the exception text.
 */
#include "jovTCP_Classes.h"

namespace jov {

TjovTCPConnection_Base::TjovTCPConnection_Base() {
    SetFreed(false);
}

TjovTCPConnection_Base::~TjovTCPConnection_Base() = default;

std::string TjovTCPConnection_Base::MsgReceived() const {
    std::lock_guard<std::mutex> guard(FieldLock());
    return FMsgTexts.Get(0);
}

void TjovTCPConnection_Base::SetMsgReceived(const std::string& AValue) {
    std::lock_guard<std::mutex> guard(FieldLock());
    FMsgTexts.Set(0, AValue);
}

std::string TjovTCPConnection_Base::MsgException() const {
    std::lock_guard<std::mutex> guard(FieldLock());
    return FMsgTexts.Get(1);
}

void TjovTCPConnection_Base::SetMsgException(const std::string& AValue) {
    std::lock_guard<std::mutex> guard(FieldLock());
    FMsgTexts.Set(1, AValue);
}

void TjovTCPWatchDog_Options::Assign(TPersistent* Source) {
    // A null Source or one of another class fails the cast and goes to the base.
    if (auto* src = dynamic_cast<TjovTCPWatchDog_Options*>(Source)) {
        Enabled = src->Enabled;
        Interval = src->Interval;
        Attempts = src->Attempts;
    } else {
        TPersistent::Assign(Source);
    }
}

} // namespace jov
