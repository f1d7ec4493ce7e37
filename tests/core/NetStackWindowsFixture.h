// What the tests of the concrete stack share: a fixture that makes TNetStackWindows the process-wide stack
// for the length of one test, and sockets that close themselves.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "jovNetStackWindows.h"

namespace jov::testing {

// Exposes the protected look-up.
class TOpenStackWindows : public TNetStackWindows {
public:
    using TNetStackWindows::LookupHostAddress;
    using TNetStackWindows::ReadLocalHostName;
};

// One stack user per test, of the class the library's start-up chose; the previous stack class comes back
// afterwards.
class StackWindowsFixture : public ::testing::Test {
public:
    void SetUp() override {
        FPreviousClass = GSocketStackClass;
        TNetStack::IncUsage();
        FStack = dynamic_cast<TNetStackWindows*>(GSocketStack.Get());
        ASSERT_NE(FStack, nullptr) << "the process-wide stack is not the concrete one";
    }
    void TearDown() override {
        TNetStack::DecUsage();
        SetSocketStackClass(FPreviousClass);
    }

    TNetStackWindows& Stack() { return *FStack; }

    TNetStackWindows* FStack = nullptr;
    TNetStackClass FPreviousClass = nullptr;
};

// A descriptor closed when the object goes.
class TSocket {
public:
    TSocket() = default;
    explicit TSocket(int fd) : FFd(fd) {}
    TSocket(TSocket&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
    TSocket& operator=(TSocket&& other) noexcept {
        if (this != &other) {
            Close();
            FFd = std::exchange(other.FFd, -1);
        }
        return *this;
    }
    ~TSocket() { Close(); }

    int Fd() const { return FFd; }
    operator int() const { return FFd; }
    // Gives the descriptor up without closing it.
    int Release() { return std::exchange(FFd, -1); }
    void Close() {
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
    }

private:
    int FFd = -1;
};

inline const char* LoopbackOf(TNetIPVersion ipVersion) {
    return ipVersion == Net_IPv4 ? "127.0.0.1" : "::1";
}

// The text the stack gives for the loopback address of the version.
inline const char* LoopbackTextOf(TNetIPVersion ipVersion) {
    return ipVersion == Net_IPv4 ? "127.0.0.1" : "0:0:0:0:0:0:0:1";
}

} // namespace jov::testing
