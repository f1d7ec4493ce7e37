/*
 * Lets a program steer an HTTP server through events: which ports speak TLS, and whether a request
 * goes through the HTTP code. DoConnect settles pass-through on the connection's TLS handler
 * before the TCP base sees the connection, and DoExecute takes the HTTP path only while OnExecute
 * is unset.
 */
#include "jovWebSocket_CustomServer.h"

#include "jovNetSSL.h"

namespace jov {

bool TjovWSHTTPCustomServer::QuerySSLPort(int32_t APort) {
    // Without a handler the answer is true, so DoConnect leaves pass-through off on that port.
    bool ssl = true;
    if (OnQuerySSLPort) OnQuerySSLPort(APort, ssl);
    return ssl;
}

void TjovWSHTTPCustomServer::DoConnect(TNetContext* AContext) {
    TNetTCPConnection* connection = AContext != nullptr ? AContext->Connection() : nullptr;
    if (connection != nullptr)
        if (auto* tls = dynamic_cast<TNetSSLIOHandlerSocketBase*>(connection->IOHandler())) {
            TNetSocketHandle* binding = tls->Binding();
            tls->SetPassThrough(!QuerySSLPort(binding != nullptr ? binding->Port : 0));
        }
    // Not the HTTP server's own port rule: the component decides which ports speak TLS.
    TNetCustomTCPServer::DoConnect(AContext);
}

bool TjovWSHTTPCustomServer::DoExecute(TNetContext* AContext) {
    if (!OnExecute) return DoExecuteHTTP(AContext);
    return TNetCustomTCPServer::DoExecute(AContext);
}

void TjovWSHTTPCustomServer::StartServing() {
    TNetCustomHTTPServer::StartServing();
    if (OnStartup) OnStartup(this);
}

void TjovWSHTTPCustomServer::Shutdown() {
    TNetCustomHTTPServer::Shutdown();
    if (OnShutdown) OnShutdown(this);
}

} // namespace jov
