// The HTTP server inside the WebSocket server component: it accepts the sockets, tells which ports speak
// TLS, and hands every pass of a connection to the component (OnExecute) instead of running the HTTP
// request loop itself; the component runs that loop (DoExecuteHTTP) only for plain HTTP requests.
#pragma once

#include <cstdint>
#include <functional>

#include "jovNetCustomHTTPServer.h"

namespace jov {

using TjovWSQuerySSLPortEvent = std::function<void(int32_t aPort, bool& aSSL)>;

class TjovWSHTTPCustomServer : public TNetCustomHTTPServer {
public:
    explicit TjovWSHTTPCustomServer(TComponent* AOwner = nullptr) : TNetCustomHTTPServer(AOwner) {}

    // Fired on the activating thread once the listeners run, and once they have stopped.
    TNotifyEvent OnStartup;
    TNotifyEvent OnShutdown;
    // Asked per accepted socket whether its port speaks TLS.
    TjovWSQuerySSLPortEvent OnQuerySSLPort;

    // True without a handler.
    virtual bool QuerySSLPort(int32_t APort);
    // The HTTP request loop on this context.
    bool DoExecuteHTTP(TNetContext* AContext) { return TNetCustomHTTPServer::DoExecute(AContext); }
    // One request of the loop over what the completion-port transport has buffered (its reads then raise
    // ENetIOCPWouldWait instead of waiting): false when the connection is to close. When it raises that,
    // AHeadOctets tells how many octets the head took and ABodyLength the body's announced length (-1:
    // not known yet, or chunked).
    // AParsedHead, when given, is the request's head as the intake split it (AParsedOctets octets at
    // the head of the input buffer): it is not split again.
    bool ServeBufferedHTTP(TNetContext* AContext, int64_t& AHeadOctets, int64_t& ABodyLength,
                           TNetHTTPRequestHead* AParsedHead = nullptr, size_t AParsedOctets = 0);
    void DoCreatePostStream(TNetContext* AContext, TNetHeaderList* AHeaders, TStream*& VPostStream) override;
    // The session step of the request loop, for requests that come another way (HTTP/2).
    void FindRequestSession(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                            bool& VContinueProcessing, TNetHTTPResponseInfo* AResponseInfo) {
        FindSessionByCookie(AContext, ARequestInfo, VContinueProcessing, AResponseInfo);
    }

    void DoConnect(TNetContext* AContext) override;
    // One pass of OnExecute (when assigned, else the request loop); whether the connection is still up.
    bool DoExecute(TNetContext* AContext) override;

protected:
    void StartServing() override;
    void Shutdown() override;

private:
    struct TBodyProbe {
        int64_t Buffered = 0;
        int64_t BufferedAtBody = -1;
        int64_t BodyLength = -1;
    };
    static thread_local TBodyProbe* GBodyProbe;
};

} // namespace jov
