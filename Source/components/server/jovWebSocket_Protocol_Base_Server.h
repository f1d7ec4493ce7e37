// The server's built-in files (the browser client script, its fall-back scripts and the demo page) and
// the server side of a subprotocol object, which also answers "/jov/protocol/<name>/..." POSTs.
#pragma once

#include <functional>
#include <string>

#include "jovWebSocket_Classes.h"
#include "jovWebSocket_HTTPResponse.h"

namespace jov {

class TjovWSProtocol_JS_Base : public TjovWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "Ravelnet.js"; }
    void GetResponse(std::string& aText) override;
};

class TjovWSProtocol_JS_Flash : public TjovWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "RavelnetFlash.js"; }
    void GetResponse(std::string& aText) override;
};

class TjovWSProtocol_JS_EventSource : public TjovWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "RavelnetEventSource.js"; }
    void GetResponse(std::string& aText) override;
};

class TjovWSProtocol_HTML_Base : public TjovWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "Ravelnet.html"; }
    void GetResponse(std::string& aText) override;
};

// (Connection, rest of the path, var response text, request body).
using TjovWSProtocolHTTPRequestEvent =
    std::function<void(TjovWSConnection* Connection, const std::string& aPath, std::string& aResponse,
                       const std::string& aBody)>;

// A subprotocol object of a server that also serves HTTP POSTs to "/jov/protocol/<its name>/<path>".
class TjovWSProtocol_Server_Base : public TjovWSProtocol {
public:
    explicit TjovWSProtocol_Server_Base(TComponent* AOwner) : TjovWSProtocol(AOwner) {}

    TjovWSProtocolHTTPRequestEvent OnHTTPRequest;

    // Fires OnHTTPRequest; the response text is sent back as the POST's answer.
    virtual void DoHTTPRequest(TjovWSConnection* Connection, const std::string& aPath, std::string& aResponse,
                               const std::string& aBody);
};

// Start-up: registers the four file classes in this order (library script, Flash script, event-source
// script, demo page).
void StartUpWSProtocolBaseServerUnit();

} // namespace jov
