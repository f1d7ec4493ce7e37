// One TCP connection as the protocols see it: it owns or references a transport, mirrors its intercept,
// forwards the transport's work events, disconnects in a fixed order and offers the line-oriented
// command/reply exchange of RFC-style protocols.
//
// Threads: a connection is used by one thread at a time, its owner (the thread that connected it, or the
// one a server names with SetOwnerThread). Disconnect may also be called from any other thread to wake
// the owner out of a blocking read: such a call shuts the socket down in both directions and reports the
// disconnection, but leaves closing the descriptor to the owner (its read sees the close and closes the
// transport; its own Disconnect or the destructor do so otherwise). Concurrent Disconnects report
// OnDisconnected once.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Sync.h"
#include "jovNetComponent.h"
#include "jovNetIOHandler.h"
#include "jovNetIOHandlerSocket.h"
#include "jovNetIntercept.h"
#include "jovNetReply.h"
#include "jovNetReplyRFC.h"

namespace jov {

inline constexpr const char* RSInterceptIsDifferent =
    "The IOHandler already has a different Intercept assigned";
inline constexpr const char* RSIOHandlerCannotChange = "Cannot change a connected IOHandler.";

class TNetTCPConnection : public TNetComponent {
public:
    explicit TNetTCPConnection(TComponent* AOwner = nullptr) : TNetComponent(AOwner) {}
    ~TNetTCPConnection() override;
    // Closes the transport and drops it (freeing a managed one) while the subclass is still whole.
    void BeforeDestruction() override;

    // ---- properties ----
    // The reply the peer greets with; written by copying. Made on first use, like LastCmdResult: most
    // connections (every one a server accepts for a protocol without commands) never use either.
    TNetReply* Greeting() const {
        return FGreeting.Get([this] { return MakeReply(); });
    }
    void SetGreeting(TNetReply* AValue);
    // The reply of the last command.
    TNetReply* LastCmdResult() const {
        return FLastCmdResult.Get([this] { return MakeReply(); });
    }

    TNetIOHandler* IOHandler() const { return FIOHandler; }
    // Virtual through SetIOHandler; nullptr drops the transport (a managed one is freed).
    void SetIOHandlerValue(TNetIOHandler* AValue) { SetIOHandler(AValue); }
    // The transport when it is a socket transport, else nullptr.
    TNetIOHandlerSocket* Socket() const { return FSocket; }
    // The connection frees its transport.
    bool ManagedIOHandler = false;

private:
    // OnDisconnected has fired for the transport's current open cycle. (Beside the flag above: apart, each
    // took a word of its own and the connection a size class more.)
    std::atomic<bool> FDisconnectReported{false};

public:
    TNetConnectionIntercept* Intercept() { return GetIntercept(); }
    void SetInterceptValue(TNetConnectionIntercept* AValue) { SetIntercept(AValue); }

    // The class of Greeting and LastCmdResult.
    TNetReplyClass ReplyClass() const { return FReplyClass; }

    TNotifyEvent OnDisconnected;

    // The thread that uses the connection and alone closes its socket. Connect sets it to the calling
    // thread; a server sets it for the thread that runs an accepted connection. Unset: any thread.
    void SetOwnerThread(std::thread::id AThread = std::this_thread::get_id()) {
        FOwnerThread.store(AThread, std::memory_order_release);
    }
    std::thread::id OwnerThread() const { return FOwnerThread.load(std::memory_order_acquire); }

    // ---- virtual operations ----
    virtual TNetConnectionIntercept* GetIntercept();
    // Raises ENetException when both this connection's and the transport's intercepts are set and differ.
    virtual void SetIntercept(TNetConnectionIntercept* AValue);
    virtual void SetIOHandler(TNetIOHandler* AValue);
    // Hook that may adjust a command before it is sent.
    virtual void PrepareCommand(std::string& /*ACmd*/) {}
    // The transport's CheckForDisconnect; without a transport ENetException "Not Connected" when asked.
    virtual void CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected = true);
    // Raises the reply error unless AResponse is one of AAllowedResponses (an empty list allows any).
    virtual int16_t CheckResponse(int16_t AResponse, const std::vector<int16_t>& AAllowedResponses);
    // Raises the reply error unless AAllowedResponse is empty or equals AResponse ignoring case.
    virtual std::string CheckResponse(const std::string& AResponse, const std::string& AAllowedResponse);
    // The transport's Connected; False without one.
    virtual bool Connected();
    // Idempotent and callable from any thread; see the unit's comment.
    virtual void Disconnect(bool ANotifyPeer = true);
    // Hook for the protocol's goodbye; runs on the owner's thread only, and its errors are swallowed.
    virtual void DisconnectNotifyPeer() {}
    // Reads the lines of one reply into LastCmdResult (empty lines are skipped).
    virtual void GetInternalResponse(const INetTextEncodingPtr& AEncoding = nullptr);
    virtual int16_t GetResponse(const std::vector<int16_t>& AAllowedResponses,
                                const INetTextEncodingPtr& AEncoding = nullptr);
    virtual std::string GetResponse(const std::string& AAllowedResponse,
                                    const INetTextEncodingPtr& AEncoding = nullptr);
    [[noreturn]] virtual void RaiseExceptionForLastCmdResult();
    virtual int16_t SendCmd(const std::string& AOut, const std::vector<int16_t>& AResponse,
                            const INetTextEncodingPtr& AEncoding = nullptr);

    // ---- non-virtual forms ----
    // -1 allows any code.
    int16_t GetResponse(int16_t AAllowedResponse = -1, const INetTextEncodingPtr& AEncoding = nullptr);
    int16_t GetResponse(std::initializer_list<int16_t> AAllowedResponses,
                        const INetTextEncodingPtr& AEncoding = nullptr) {
        return GetResponse(std::vector<int16_t>(AAllowedResponses), AEncoding);
    }
    // -1 allows any code.
    int16_t SendCmd(const std::string& AOut, int16_t AResponse = -1,
                    const INetTextEncodingPtr& AEncoding = nullptr);
    int16_t SendCmd(const std::string& AOut, std::initializer_list<int16_t> AResponse,
                    const INetTextEncodingPtr& AEncoding = nullptr) {
        return SendCmd(AOut, std::vector<int16_t>(AResponse), AEncoding);
    }
    std::string SendCmd(const std::string& AOut, const std::string& AResponse,
                        const INetTextEncodingPtr& AEncoding = nullptr);
    std::string SendCmd(const std::string& AOut, const char* AResponse,
                        const INetTextEncodingPtr& AEncoding = nullptr) {
        return SendCmd(AOut, std::string(AResponse), AEncoding);
    }
    // Raises E with LastCmdResult's text as the message.
    template <typename E> [[noreturn]] void RaiseExceptionForLastCmdResult() {
        throw E(LastCmdResult()->Text().Text());
    }

    // A transport of ABaseType from the registry, else the default one; owned and managed. Refused
    // while connected.
    void CreateIOHandler(TNetIOHandlerClass ABaseType = nullptr);
    // Each line with its first "=" replaced by ": ", then an empty line, in one write.
    void WriteHeader(TStrings* AHeader);
    // The lines with dot stuffing and the terminating "." line.
    void WriteRFCStrings(TStrings* AStrings);

    void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
    void InitializeComponent() override;
    virtual void DoDisconnected();
    virtual TNetReplyClass ReplyClassOf() const { return NetReplyClassOf<TNetReplyRFC>(); }
    // ENetNotConnected "Not Connected" without a transport.
    void CheckConnected();
    // A new connect cycle starts: the next Disconnect reports again.
    void ResetDisconnectState() { FDisconnectReported.store(false, std::memory_order_release); }
    bool IsOwnerThread() const;
    // Installs a transport made here and marks it managed; one that cannot be installed is freed.
    void InstallManagedIOHandler(TNetIOHandler* AHandler);

    TNetIOHandler* FIOHandler = nullptr;
    TNetIOHandlerSocket* FSocket = nullptr;
    TNetConnectionIntercept* FIntercept = nullptr;

private:
    // The transport is being freed elsewhere.
    void IOHandlerFreed(TComponent* AComponent);
    // Closes the transport and drops it (freeing a managed one).
    void ReleaseIOHandler();

    TNetReply* MakeReply() const { return FReplyClass.Make(nullptr, nullptr); }
    TNetReplyClass FReplyClass;
    TLazyOwned<TNetReply> FGreeting;
    TLazyOwned<TNetReply> FLastCmdResult;
    // Serializes Disconnect; re-entrant, so a handler that disconnects again returns at once. Made by the
    // first Disconnect: an idle connection of a large server never needs it.
    TLazyOwned<TCriticalSection> FDisconnectLock;
    std::atomic<std::thread::id> FOwnerThread{};
};

} // namespace jov
