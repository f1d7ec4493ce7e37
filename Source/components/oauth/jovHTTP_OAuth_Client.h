// Root of the client components that obtain OAuth tokens through a small local HTTP server that the
// authorization server redirects the browser to. No concrete client is built on it here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "StringList.h"
#include "jovHTTP_Classes.h"
#include "jovNetCustomHTTPServer.h"
#include "jovWebSocket_Classes.h"

namespace jov {

class TjovWSHTTPServer;

class TjovHTTPOAuth_LocalServerOptions : public TPersistent {
public:
    TjovHTTPOAuth_LocalServerOptions();
    ~TjovHTTPOAuth_LocalServerOptions() override;
    void Assign(TPersistent* ASource) override;

    std::string IP = "127.0.0.1";
    int32_t Port = 8080;
    std::string RedirectURL;
    bool SSL = false;
    TjovWSSSL_Options* SSLOptions() const { return FSSLOptions.get(); }
    void SetSSLOptions(TjovWSSSL_Options* AValue) { FSSLOptions->Assign(AValue); }

    // RedirectURL when set, else the scheme by SSL, the IP, ":" and the port.
    std::string GetURL() const;

private:
    std::unique_ptr<TjovWSSSL_Options> FSSLOptions;
};

class TjovHTTPOAuth_AuthorizationServer : public TPersistent {
public:
    TjovHTTPOAuth_AuthorizationServer();
    void Assign(TPersistent* ASource) override;

    std::string AuthURL;
    std::string TokenURL;
    TStringList* Scope() const { return FScope.get(); }
    void SetScope(TStringList* AValue) { FScope->Assign(AValue); }
    // The trimmed lines joined by one blank.
    std::string GetScope() const;

private:
    std::unique_ptr<TStringList> FScope;
};

class TjovHTTPComponentClient_OAuth : public TjovHTTPComponentClientAuthToken_Base {
public:
    explicit TjovHTTPComponentClient_OAuth(TComponent* AOwner);
    ~TjovHTTPComponentClient_OAuth() override;
    void BeforeDestruction() override;

    TjovHTTPOAuth_AuthorizationServer* AuthorizationServerOptions() const {
        return FAuthorizationServerOptions.get();
    }
    void SetAuthorizationServerOptions(TjovHTTPOAuth_AuthorizationServer* AValue) {
        FAuthorizationServerOptions->Assign(AValue);
    }
    TjovHTTPOAuth_LocalServerOptions* LocalServerOptions() const { return FLocalServerOptions.get(); }
    void SetLocalServerOptions(TjovHTTPOAuth_LocalServerOptions* AValue) {
        FLocalServerOptions->Assign(AValue);
    }
    // nullptr until the first start.
    TjovWSHTTPServer* LocalServer() const { return FLocalServer; }

    // The local server's request handler: the redirect back from the authorization server.
    virtual void DoLocalServerCommandGet(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                         TNetHTTPResponseInfo* AResponseInfo) = 0;
    virtual void StartLocalServer();
    virtual void StopLocalServer();
    virtual void Start() = 0;
    virtual void Stop();

private:
    std::unique_ptr<TjovHTTPOAuth_AuthorizationServer> FAuthorizationServerOptions;
    std::unique_ptr<TjovHTTPOAuth_LocalServerOptions> FLocalServerOptions;
    // Owned through the component tree.
    TjovWSHTTPServer* FLocalServer = nullptr;
};

} // namespace jov
