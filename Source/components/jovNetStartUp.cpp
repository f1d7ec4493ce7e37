#include "jovNetStartUp.h"

#include <array>
#include <cstddef>
#include <exception>
#include <mutex>

#include "jovJSON.h"
#include "jovNetAuthentication.h"
#include "jovNetAuthenticationDigest.h"
#include "jovNetAuthenticationNTLM.h"
#include "jovNetAuthenticationSSPI.h"
#include "jovNetFIPS.h"
#include "jovNetGlobal.h"
#include "jovNetHeaderCoder2022JP.h"
#include "jovNetHeaderCoderBase.h"
#include "jovNetHeaderCoderNet.h"
#include "jovNetHeaderCoderPlain.h"
#include "jovNetIDN.h"
#include "jovNetIOHandlerStack.h"
#include "jovNetSSL.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetSSLOpenSSLHeaders.h"
#include "jovNetStack.h"
#include "jovNetStackWindows.h"
#include "jovNetThread.h"
#include "jovNetWinsock2.h"
#include "jovNetWship6.h"
#include "jovSSL_SChannel.h"
#include "jovWebSocket_HTTPResponse.h"
#include "jovWebSocket_Protocol_Base_Server.h"
#include "jovWebSocket_SRWLock.h"
#include "jovWebSocket_Server.h"

namespace jov {

namespace {

using TNetStepFunc = void (*)();

struct TNetStartUpRow {
    int Row;            // place in the link order
    const char* Unit;   // the unit the step belongs to
    TNetStepFunc Start; // nullptr: the step only counts
    TNetStepFunc Stop;  // nullptr: nothing to release
};

// ---- steps that are more than one call ------------------------------------------------------------------

void StartUpThreadUnit() {
    // Made here rather than by the first thread, so that no thread races to make it.
    GThreadCount();
}

void StartUpStackUnit() {
    NetStackStartup();
    SetSocketStackClass(StackClassOf<TNetStackWindows>());
}

void ShutDownStackWindowsRow() {
    ShutDownStackWindowsUnit();
    // The stack unit's own start-up step runs the socket binding's step as well: that count is given back
    // here, so the binding's step does its work again after the next start-up.
    ShutDownWinsock2Unit();
}

void StartUpOpenSSLRow() {
    // The loaded flag (and its load lock) exists before any thread can load OpenSSL.
    OpenSSLLoadedFlag();
    // After row 16, whose registry takes the provider.
    StartUpOpenSSLUnit();
}

// ---- the table, in link order ---------------------------------------------------------------------------
//
// A unit that is built later adds its row here at its number.
constexpr TNetStartUpRow GRows[] = {
    // The tick source and the substring search are set at load (Windows-1252 has no lead bytes, so the
    // search is the plain one); shutdown lets go of the shared encodings.
    {1, "jovNetGlobal", nullptr, &ReleaseSharedEncodings},
    {2, "jovNetThread", &StartUpThreadUnit, nullptr},
    {3, "jovNetWinsock2", &StartUpWinsock2Unit, &ShutDownWinsock2Unit},
    {4, "jovNetWship6", nullptr, &UnloadAddrInfoFunctions},
    {5, "jovNetIDN", nullptr, &UnloadIdnFunctions},
    {6, "jovNetStackWindows", &StartUpStackWindowsUnit, &ShutDownStackWindowsRow},
    // The stack lock lives until the process ends, so shutdown leaves it and the class.
    {7, "jovNetStack", &StartUpStackUnit, nullptr},
    // The temporary folder and the Boolean words are read where they are used.
    {8, "jovNetGlobalProtocols", nullptr, nullptr},
    // Each Base64 decoder builds its table from the alphabet when it is made.
    {9, "jovNetCoderMIME", nullptr, nullptr},
    {10, "jovNetFIPS", &SetDefaultHashHooks, nullptr},
    // Random values come from getrandom, so there is no generator to seed.
    {11, "jovNetHMAC", nullptr, nullptr},
    {12, "jovNetComponent", nullptr, nullptr},
    // After row 10, so the OpenSSL hooks are the ones that stay; shutdown puts the defaults back once
    // row 17 has unloaded OpenSSL.
    {13, "jovNetSSLOpenSSLHeaders", &StartUpOpenSSLHeadersUnit, &SetDefaultHashHooks},
    {14, "jovNetIOHandler", nullptr, nullptr},
    {15, "jovNetIOHandlerStack", &StartUpIOHandlerStackUnit, nullptr},
    // The TLS provider registry; freed after row 17 has unloaded OpenSSL.
    {16, "jovNetSSL", &StartUpSSLUnit, &ShutDownSSLUnit},
    {17, "jovNetSSLOpenSSL", &StartUpOpenSSLRow, &ShutDownOpenSSLUnit},
    // The traffic logs keep no process-wide state.
    {18, "jovNetLogBase", nullptr, nullptr},
    // "Basic", and the maker the header records use for their Basic scheme.
    {19, "jovNetAuthentication", &StartUpAuthenticationUnit, &ShutDownAuthenticationUnit},
    {20, "jovNetHTTPHeaderInfo", nullptr, nullptr},
    // The libraries load on first use; the personal store is closed at shutdown.
    {21, "jovSSL_WinSSPI", nullptr, nullptr},
    {22, "jovSSL_SChannel", nullptr, &ShutDownSChannelUnit},
    {23, "jovJSON", &StartUpJSONUnit, &ShutDownJSONUnit},
    // The coder list first; the coder asked first (the last added) is the one for every known charset.
    {24, "jovNetHeaderCoderBase", &StartUpHeaderCoderListUnit, &ShutDownHeaderCoderListUnit},
    {25, "jovNetHeaderCoderPlain", &StartUpHeaderCoderPlainUnit, &ShutDownHeaderCoderPlainUnit},
    {26, "jovNetHeaderCoder2022JP", &StartUpHeaderCoder2022JPUnit, &ShutDownHeaderCoder2022JPUnit},
    {27, "jovNetHeaderCoderNet", &StartUpHeaderCoderNetUnit, &ShutDownHeaderCoderNetUnit},
    {28, "jovNetAuthenticationNTLM", &StartUpAuthenticationNTLMUnit, &ShutDownAuthenticationNTLMUnit},
    // Replaces row 28's "NTLM" and adds "Negotiate" when the security interface loads.
    {29, "jovNetAuthenticationSSPI", &StartUpAuthenticationSSPIUnit, &ShutDownAuthenticationSSPIUnit},
    {30, "jovNetAuthenticationDigest", &StartUpAuthenticationDigestUnit, &ShutDownAuthenticationDigestUnit},
    // The built-in file list, filled by row 32 and emptied at shutdown.
    {31, "jovWebSocket_HTTPResponse", &StartUpWSHTTPResponseUnit, &ShutDownWSHTTPResponseUnit},
    {32, "jovWebSocket_Protocol_Base_Server", &StartUpWSProtocolBaseServerUnit, nullptr},
    // The server's hooks: the built-in files and the OAuth 2 endpoints.
    {33, "jovWebSocket_Server", &StartUpWSServerUnit, &ShutDownWSServerUnit},
    // The kernel32 lock entry points, kept for callers; nothing in the library calls them.
    {34, "jovWebSocket_SRWLock", &StartUpWSSRWLockUnit, &ShutDownWSSRWLockUnit},
};

constexpr bool RowsAscend() {
    for (size_t i = 1; i < std::size(GRows); ++i)
        if (GRows[i - 1].Row >= GRows[i].Row) return false;
    return true;
}
static_assert(RowsAscend(), "the start-up rows must stay in link order");

constexpr size_t GRowCount = std::size(GRows);

// Each row's counter: 0 at load, below 0 while started (one less per start-up not yet shut down).
std::array<int, GRowCount> GCounters{};
// Start-up and shutdown run one at a time, so a step never sees another half done.
std::mutex GStartUpLock;

void StartRow(size_t index) {
    if (GCounters[index]-- == 0 && GRows[index].Start != nullptr) {
        try {
            GRows[index].Start();
        } catch (...) {
            ++GCounters[index];
            throw;
        }
    }
}

void StopRow(size_t index) {
    // A shutdown without its start-up leaves the counter at 0, so the next start-up still does its work.
    if (GCounters[index] >= 0) return;
    if (++GCounters[index] == 0 && GRows[index].Stop != nullptr) GRows[index].Stop();
}

} // namespace

void NetLibraryStartUp() {
    std::lock_guard guard(GStartUpLock);
    size_t started = 0;
    try {
        for (; started < GRowCount; ++started)
            StartRow(started);
    } catch (...) {
        // The step's own error is the one to report; what its predecessors' shutdown raises is dropped.
        while (started > 0) {
            try {
                StopRow(--started);
            } catch (...) {
            }
        }
        throw;
    }
}

void NetLibraryShutDown() {
    std::lock_guard guard(GStartUpLock);
    // Every row gets its shutdown even when an earlier one raised; the first error is reported.
    std::exception_ptr first;
    for (size_t i = GRowCount; i > 0; --i) {
        try {
            StopRow(i - 1);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

} // namespace jov
