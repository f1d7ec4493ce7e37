/*
 * Adapts the HTTP server so that the owning component decides, through callbacks, which ports
 * speak TLS and who executes a connection. It can also serve a request from octets already
 * buffered: ServeBufferedHTTP sets a per-thread probe, DoCreatePostStream fills it when the body
 * begins, and a failure then reports how far the request got.
 */
#include "jovWebSocket_CustomServer.h"

#include <cstdlib>

#include "jovNetSSL.h"
#include "jovNetTCPConnection.h"

namespace jov {

// With no handler assigned, the answer is TLS for every port.
bool TjovWSHTTPCustomServer::QuerySSLPort(int32_t APort) {
    bool ssl = true;
    if (OnQuerySSLPort) OnQuerySSLPort(APort, ssl);
    return ssl;
}

void TjovWSHTTPCustomServer::DoConnect(TNetContext* AContext) {
    TNetTCPConnection* connection = AContext != nullptr ? AContext->Connection() : nullptr;
    if (connection != nullptr)
        if (auto* tls = dynamic_cast<TNetSSLIOHandlerSocketBase*>(connection->IOHandler())) {
            TNetSocketHandle* binding = tls->Binding();
            // Pass-through means plain text, hence the negation. A connection without a binding is
            // asked about as port 0.
            tls->SetPassThrough(!QuerySSLPort(binding != nullptr ? binding->Port : 0));
        }
    // Not the HTTP server's own port rule: the component decides which ports speak TLS.
    TNetCustomTCPServer::DoConnect(AContext);
}

bool TjovWSHTTPCustomServer::DoExecute(TNetContext* AContext) {
    // An assigned OnExecute takes the connection away from HTTP handling and leaves it to the
    // plain TCP base.
    if (!OnExecute) return DoExecuteHTTP(AContext);
    return TNetCustomTCPServer::DoExecute(AContext);
}

thread_local TjovWSHTTPCustomServer::TBodyProbe* TjovWSHTTPCustomServer::GBodyProbe = nullptr;

bool TjovWSHTTPCustomServer::ServeBufferedHTTP(TNetContext* AContext, int64_t& AHeadOctets,
                                               int64_t& ABodyLength, TNetHTTPRequestHead* AParsedHead,
                                               size_t AParsedOctets) {
    TNetBuffer* buffer = AContext->Connection()->IOHandler()->InputBuffer();
    TBodyProbe probe;
    probe.Buffered = buffer->Size();
    // The previous probe is put back on both ways out, so a nested call cannot leave the thread
    // pointing at a dead stack object.
    TBodyProbe* outer = GBodyProbe;
    GBodyProbe = &probe;
    try {
        const bool keep = ServeOneRequest(AContext, AParsedHead, AParsedOctets);
        GBodyProbe = outer;
        return keep;
    } catch (...) {
        GBodyProbe = outer;
        // The head length is the drop in buffered octets: 500 at the start and 380 when the body
        // begins give 120. A negative BufferedAtBody gives -1. Both output values are set only
        // when an exception leaves; it is then rethrown.
        AHeadOctets = probe.BufferedAtBody >= 0 ? probe.Buffered - probe.BufferedAtBody : -1;
        ABodyLength = probe.BodyLength;
        throw;
    }
}

void TjovWSHTTPCustomServer::DoCreatePostStream(TNetContext* AContext, TNetHeaderList* AHeaders,
                                                TStream*& VPostStream) {
    // The body begins: how far the head went, and how long the body says it is, tell a reader over
    // buffered octets when to try again.
    if (GBodyProbe != nullptr && AContext != nullptr && AContext->Connection() != nullptr) {
        GBodyProbe->BufferedAtBody = AContext->Connection()->IOHandler()->InputBuffer()->Size();
        const std::string length = AHeaders != nullptr ? AHeaders->Values("Content-Length") : std::string();
        const std::string coding =
            AHeaders != nullptr ? AHeaders->Values("Transfer-Encoding") : std::string();
        char* end = nullptr;
        const long long value = length.empty() ? -1 : std::strtoll(length.c_str(), &end, 10);
        // A length counts only if the whole text is a non-negative number and no transfer coding
        // is given: "42" gives 42, while "42x", an absent header or a chunked body gives -1.
        GBodyProbe->BodyLength = coding.empty() && end != nullptr && *end == '\0' && value >= 0 ? value : -1;
    }
    TNetCustomHTTPServer::DoCreatePostStream(AContext, AHeaders, VPostStream);
}

void TjovWSHTTPCustomServer::StartServing() {
    TNetCustomHTTPServer::StartServing();
    // Called after the base has started, so an exception there means no OnStartup.
    if (OnStartup) OnStartup(this);
}

void TjovWSHTTPCustomServer::Shutdown() {
    TNetCustomHTTPServer::Shutdown();
    // Likewise, OnShutdown is called once the base shutdown has returned.
    if (OnShutdown) OnShutdown(this);
}

} // namespace jov
