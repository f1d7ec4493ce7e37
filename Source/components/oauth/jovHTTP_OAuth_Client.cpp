/*
 * Holds the settings of an OAuth client and runs the local HTTP server that takes the browser's
 * redirect. The server is made once, at the first start, and reused across stops and starts. Each
 * start from the inactive state copies the local options into it, and every GET command it raises
 * goes on to DoLocalServerCommandGet, which derived classes supply.
 */
#include "jovHTTP_OAuth_Client.h"

#include "Text.h"
#include "jovWebSocket_Server.h"

namespace jov {

TjovHTTPOAuth_LocalServerOptions::TjovHTTPOAuth_LocalServerOptions()
    : FSSLOptions(std::make_unique<TjovWSSSL_Options>()) {}

TjovHTTPOAuth_LocalServerOptions::~TjovHTTPOAuth_LocalServerOptions() = default;

// The SSL options are copied into the object already owned, so a pointer obtained from SSLOptions
// stays valid. A source of another class is left to the base.
void TjovHTTPOAuth_LocalServerOptions::Assign(TPersistent* ASource) {
    if (auto* src = dynamic_cast<TjovHTTPOAuth_LocalServerOptions*>(ASource)) {
        IP = src->IP;
        Port = src->Port;
        RedirectURL = src->RedirectURL;
        SSL = src->SSL;
        FSSLOptions->Assign(src->FSSLOptions.get());
        return;
    }
    TPersistent::Assign(ASource);
}

std::string TjovHTTPOAuth_LocalServerOptions::GetURL() const {
    if (!RedirectURL.empty()) return RedirectURL;
    return std::string(SSL ? "https://" : "http://") + IP + ":" + std::to_string(Port);
}

TjovHTTPOAuth_AuthorizationServer::TjovHTTPOAuth_AuthorizationServer()
    : FScope(std::make_unique<TStringList>()) {}

void TjovHTTPOAuth_AuthorizationServer::Assign(TPersistent* ASource) {
    if (auto* src = dynamic_cast<TjovHTTPOAuth_AuthorizationServer*>(ASource)) {
        AuthURL = src->AuthURL;
        TokenURL = src->TokenURL;
        FScope->Assign(src->FScope.get());
        return;
    }
    TPersistent::Assign(ASource);
}

std::string TjovHTTPOAuth_AuthorizationServer::GetScope() const {
    std::string scope;
    for (int i = 0; i < FScope->Count(); ++i) {
        const std::string line = Trim(FScope->Strings(i));
        // The blank goes in before a later line: "read" and " write " give "read write".
        if (!scope.empty()) scope += ' ';
        scope += line;
    }
    return scope;
}

TjovHTTPComponentClient_OAuth::TjovHTTPComponentClient_OAuth(TComponent* AOwner)
    : TjovHTTPComponentClientAuthToken_Base(AOwner),
      FAuthorizationServerOptions(std::make_unique<TjovHTTPOAuth_AuthorizationServer>()),
      FLocalServerOptions(std::make_unique<TjovHTTPOAuth_LocalServerOptions>()) {}

TjovHTTPComponentClient_OAuth::~TjovHTTPComponentClient_OAuth() = default;

// Stopping here, not in the destructor, lets the virtual StopLocalServer still reach a derived
// override. The request handler captures a bare this, so the server must be inactive before the
// component goes.
void TjovHTTPComponentClient_OAuth::BeforeDestruction() {
    StopLocalServer();
    TjovHTTPComponentClientAuthToken_Base::BeforeDestruction();
}

void TjovHTTPComponentClient_OAuth::StartLocalServer() {
    if (!FLocalServer) {
        FLocalServer = New<TjovWSHTTPServer>(this);
        FLocalServer->OnCommandGet = [this](TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                            TNetHTTPResponseInfo* AResponseInfo) {
            DoLocalServerCommandGet(AContext, ARequestInfo, AResponseInfo);
        };
    }
    // A running server is left as it is; changed options take effect after a stop and a new start.
    if (FLocalServer->Active()) return;
    TjovHTTPOAuth_LocalServerOptions* options = FLocalServerOptions.get();
    FLocalServer->SetPort(options->Port);
    FLocalServer->SetSSLOptions(options->SSLOptions());
    FLocalServer->SetSSL(options->SSL);
    // Without this, bindings already present would stay beside the one added below.
    FLocalServer->Bindings()->Clear();
    TNetSocketHandle* binding = FLocalServer->Bindings()->Add();
    binding->IP = options->IP;
    // With SSL on, the listening port comes from the SSL options, not from Port.
    binding->Port = static_cast<uint16_t>(options->SSL ? options->SSLOptions()->Port : options->Port);
    FLocalServer->SetActive(true);
}

void TjovHTTPComponentClient_OAuth::StopLocalServer() {
    if (FLocalServer && FLocalServer->Active()) {
        FLocalServer->SetActive(false);
        FLocalServer->Bindings()->Clear();
    }
}

void TjovHTTPComponentClient_OAuth::Stop() {
    StopLocalServer();
}

} // namespace jov
