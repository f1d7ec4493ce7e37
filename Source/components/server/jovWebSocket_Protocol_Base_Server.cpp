/*
 * Gives each built-in file its text from an embedded resource and passes a subprotocol's POST to
 * the assigned handler. The start-up step puts the file classes into the response registry, which
 * makes a fresh instance for each match and calls its GetResponse.
 */
#include "jovWebSocket_Protocol_Base_Server.h"

#include "jovWebSocket_Resources.h"

namespace jov {

void TjovWSProtocol_JS_Base::GetResponse(std::string& aText) {
    LoadResourceText("JOV_JS_RAVELNET", aText);
}

void TjovWSProtocol_JS_Flash::GetResponse(std::string& aText) {
    LoadResourceText("JOV_JS_RAVELNETFLASH", aText);
}

void TjovWSProtocol_JS_EventSource::GetResponse(std::string& aText) {
    LoadResourceText("JOV_JS_RAVELNETEVENTSOURCE", aText);
}

void TjovWSProtocol_HTML_Base::GetResponse(std::string& aText) {
    LoadResourceText("JOV_HTML_RAVELNET", aText);
}

void TjovWSProtocol_Server_Base::DoHTTPRequest(TjovWSConnection* Connection, const std::string& aPath,
                                               std::string& aResponse, const std::string& aBody) {
    // Without a handler aResponse stays as the caller passed it.
    if (OnHTTPRequest) OnHTTPRequest(Connection, aPath, aResponse, aBody);
}

void StartUpWSProtocolBaseServerUnit() {
    // Has to run after StartUpWSHTTPResponseUnit, which would empty the list again. Nothing checks
    // for duplicates: a second run would list each name twice.
    TjovWSHTTPResponse::RegisterFileName<TjovWSProtocol_JS_Base>();
    TjovWSHTTPResponse::RegisterFileName<TjovWSProtocol_JS_Flash>();
    TjovWSHTTPResponse::RegisterFileName<TjovWSProtocol_JS_EventSource>();
    TjovWSHTTPResponse::RegisterFileName<TjovWSProtocol_HTML_Base>();
}

} // namespace jov
