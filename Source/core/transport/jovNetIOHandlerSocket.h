// The transport over one socket handle: bind settings, the local binding and the peer's Destination. The
// raw reads and writes are those of TNetIOHandlerStack and of the TLS and completion-port transports that
// derive from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "jovNetIOHandler.h"
#include "jovNetSocketHandle.h"

namespace jov {

class TNetCustomTransparentProxy;

class TNetIOHandlerSocket : public TNetIOHandler {
public:
    explicit TNetIOHandlerSocket(TComponent* AOwner = nullptr) : TNetIOHandler(AOwner) {}
    // Frees the binding (its socket is closed by Close before).
    ~TNetIOHandlerSocket() override;

    // (The narrow members come first, where the base leaves room after its last, and the flags last:
    // mixed with the wide ones, their holes made a connection's transport a size class larger.)
    TNetIPVersion IPVersion = Net_IPv4;
    // Local address and port to bind before connecting ('' and 0: any); the port range is tried when
    // BoundPort is 0 and both ends are set.
    std::string BoundIP;
    uint16_t BoundPort = 0;
    uint16_t BoundPortMax = 0;
    uint16_t BoundPortMin = 0;
    // The port that Destination leaves out, and takes when its port text is no number.
    uint16_t DefaultPort = 0;

    TNotifyEvent OnBeforeBind;
    TNotifyEvent OnAfterBind;
    TNotifyEvent OnSocketAllocated;

    // Created by the first Open; owned.
    TNetSocketHandle* Binding() const { return FBinding.load(std::memory_order_acquire); }
    // Read from the binding when there is one, written to both.
    bool UseNagle() const;
    void SetUseNagle(bool AValue);
    TNetReuseSocket ReuseSocket() const;
    void SetReuseSocket(TNetReuseSocket AValue);

    // Allocates the socket and binds it (the stack transport connects it, too).
    virtual void ConnectToPeer();
    virtual void DoBeforeBind();
    virtual void DoAfterBind();
    virtual void DoSocketAllocated();

    // Resets (or creates) the binding; connects when Host is set and Port > 0. A handler opened for an
    // accepted socket has no host and does not connect.
    void Open() override;
    // Closes the socket, then the handler.
    void Close() override;
    void AfterAccept() override;
    // A socket is held and the peer has not closed, or data is still buffered.
    bool Connected() override;
    bool BindingAllocated() const;
    bool HasSource() override;
    // Shutdown (10058), abort (10053), reset (10054) and time-out (10060) are returned as codes; any
    // other error raises at once.
    int CheckCallResult(int AResult) override;
    [[noreturn]] void RaiseTransportError(int AErrorCode) override;

    // Host, and ":" and Port when Port > 0 and not DefaultPort; an IPv6 host is written in brackets.
    std::string GetDestination() override;
    // "host:port" (split at the last colon) or "[addr]:port" set Host and Port (DefaultPort when the port
    // text is no number); "[addr]" and a text with more than one colon and no brackets (an IPv6 address)
    // set the host alone. A text without a colon changes nothing.
    void SetDestination(const std::string& AValue) override;

    // A missing file returns 0. With AEnableTransferFile, no write buffer and no intercept, the file goes
    // out through the socket layer's file-sending hook (sendfile) when there is one.
    int64_t WriteFile(const std::string& AFile, bool AEnableTransferFile = false) override;
    // With no write buffer open, no intercept and a transport that sends the socket's octets as they are
    // (KernelCopiesFiles), the file goes out through the socket layer's range hook (sendfile); otherwise
    // in pieces.
    int64_t WriteFileContent(int AHandle, int64_t AOffset, int64_t ACount) override;
    // The socket carries the octets written as they are, so the kernel may copy a file to it (not so
    // under TLS).
    virtual bool KernelCopiesFiles() { return true; }

    // Callable from any thread: wakes this handler's owner out of a blocking read or connect (the socket
    // is shut down in both directions; the owner sees the peer's close and closes it itself).
    virtual void Shutdown();

    // An enabled proxy is connected to in place of Host and Port; it then opens the way to them. Reading
    // it when none is set creates an implicit (disabled) SOCKS proxy owned by this handler. Writing nil
    // releases it (freeing an implicit one); a proxy with an owner is referenced (cleared when it is
    // freed); one without an owner is copied into an implicit proxy of its class.
    TNetCustomTransparentProxy* TransparentProxy() { return GetTransparentProxy(); }
    virtual TNetCustomTransparentProxy* GetTransparentProxy();
    virtual void SetTransparentProxy(TNetCustomTransparentProxy* AValue);
    bool ImplicitTransparentProxy() const { return FImplicitTransparentProxy; }

    // Opens the socket to AHost:APort itself, past the transparent proxy (which stays set): a proxy uses
    // it to reach its own server. Host, Port and IPVersion keep their values.
    void OpenDirect(const std::string& AHost, uint16_t APort, TNetIPVersion AIPVersion);

    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    void ReleaseTransparentProxy();

    TNetCustomTransparentProxy* FTransparentProxy = nullptr;
    std::atomic<TNetSocketHandle*> FBinding{nullptr};
    TNetReuseSocket FReuseSocket = rsOSDependent;
    bool FImplicitTransparentProxy = false;
    bool FProxyBypassed = false;
    bool FUseNagle = true;
};

} // namespace jov
