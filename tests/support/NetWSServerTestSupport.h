// Test support for the WebSocket-and-HTTP server: binding it to a free loopback port, a thread-safe log
// of the events a test records, and tokens minted by a python script.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "jovWebSocket_Server.h"

namespace jov::testing {

// Binds the server to a free port on AIP (not yet active) with its events on the connection threads
// (neNoSync); the port.
inline uint16_t BindToFreeLoopbackPort(TjovWebSocketHTTPServer* AServer,
                                       const std::string& AIP = "127.0.0.1") {
    const uint16_t port = FreeTCPPort();
    TNetSocketHandle* b = AServer->Bindings()->Add();
    b->IP = AIP;
    b->Port = port;
    if (AIP.find(':') != std::string::npos) b->SetIPVersion(Net_IPv6);
    AServer->SetPort(port);
    AServer->SetNotifyEvents(neNoSync);
    return port;
}

// Events recorded from the server's threads and read by the test. All() shows each event up to
// AEachMax characters and the whole up to ATotalMax, so that a failure message stays readable.
class TEventLog {
public:
    explicit TEventLog(size_t AEachMax = std::string::npos, size_t ATotalMax = std::string::npos)
        : FEachMax(AEachMax), FTotalMax(ATotalMax) {}

    void Add(const std::string& AEvent) {
        std::lock_guard<std::mutex> g(Lock);
        Events.push_back(AEvent);
    }
    int CountOf(const std::string& AEvent) {
        std::lock_guard<std::mutex> g(Lock);
        int n = 0;
        for (auto& e : Events)
            n += e == AEvent;
        return n;
    }
    int CountPrefix(const std::string& APrefix) {
        std::lock_guard<std::mutex> g(Lock);
        int n = 0;
        for (auto& e : Events)
            n += e.rfind(APrefix, 0) == 0;
        return n;
    }
    bool Has(const std::string& AEvent) { return CountOf(AEvent) > 0; }
    std::string All() {
        std::lock_guard<std::mutex> g(Lock);
        std::string s;
        for (auto& e : Events)
            s += e.substr(0, FEachMax) + "|";
        return s.substr(0, FTotalMax);
    }

    std::mutex Lock;
    std::vector<std::string> Events;

private:
    size_t FEachMax;
    size_t FTotalMax;
};

// Runs a script that prints ACount lines of "name token" (its arguments: AArgs); name -> token.
inline std::map<std::string, std::string> MintTokens(const char* AScript,
                                                     const std::vector<std::string>& AArgs, int ACount) {
    TPythonPeer mint(AScript, AArgs);
    std::map<std::string, std::string> tokens;
    for (int i = 0; i < ACount; ++i) {
        std::istringstream line(mint.ReadLine());
        std::string name, token;
        line >> name >> token;
        tokens[name] = token;
    }
    return tokens;
}

} // namespace jov::testing
