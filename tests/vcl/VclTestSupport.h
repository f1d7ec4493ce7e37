// Shared by the window layer's tests: the toolkit is started once per test process (offscreen unless
// the caller chose a platform) and stopped after the last test, as a program's main would do.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Text.h"
#include "Threads.h"
#include "Vcl.h"

namespace jov::test {

// Runs the loop until done() holds; fails the test after timeoutMs.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    return Application->ProcessMessagesUntil(done, timeoutMs);
}

// Collects what the application shows of handler exceptions, and restores the default afterwards.
class ExceptionLog {
public:
    ExceptionLog() {
        Application->OnException = [this](TObject* sender, const Exception& e) {
            Senders.push_back(sender);
            Messages.push_back(e.ClassName() + ": " + e.Message());
        };
    }
    ~ExceptionLog() { Application->OnException = nullptr; }
    ExceptionLog(const ExceptionLog&) = delete;
    ExceptionLog& operator=(const ExceptionLog&) = delete;

    std::vector<TObject*> Senders;
    std::vector<std::string> Messages;
};

} // namespace jov::test
