// The link of a server to its load balancer: a WebSocket client on "/jov@load_balancer_client" that sends
// text and binary messages (directed to a Guid, or broadcasts) and hands the ones it receives to its
// events.
//
// Threads: the events run on the client's read thread (no main-thread hop). Writers and readers of each
// kind hold their own lock (0 text write, 1 binary write, 2 binary read, 3 text read), so no message
// object is used by two threads at once.
//
// The link presents its shared secret as "Authorization: Bearer <secret>" on its upgrade request, so the
// load balancer can refuse a peer that merely claims to be a server; the message formats stay as they are.
// A lost link is tried again with a delay that doubles up to ReconnectMaxDelay.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "jovWebSocket_Client.h"
#include "jovWebSocket_LoadBalancer_Message.h"

namespace jov {

inline constexpr const char* RSLBClientPath = "/jov@load_balancer_client";

using TOnWriteDataText = std::function<void(const std::string& aGuid, const std::string& aText)>;
using TOnWriteDataBinary = std::function<void(const std::string& aGuid, TStream* aStream)>;
using TOnBroadCastText =
    std::function<void(const std::string& aText, const std::string& aChannel, const std::string& aProtocol,
                       const std::string& aExclude, const std::string& aInclude)>;
using TOnBroadCastBinary = std::function<void(
    TStream* aStream, const std::string& aChannel, const std::string& aProtocol, const std::string& aExclude,
    const std::string& aInclude, int32_t aSize, TwsStreaming aStreaming)>;

class TjovWSLoadBalancerClient : public TjovWSClient {
public:
    explicit TjovWSLoadBalancerClient(TComponent* AOwner);
    ~TjovWSLoadBalancerClient() override;

    // Each made on first use, owned.
    TjovWSLoadBalancerMessage* MessageWriteText();
    TjovWSLoadBalancerMessage* MessageReadText();
    TjovWSLoadBalancerBinary* MessageWriteBinary();
    TjovWSLoadBalancerBinary* MessageReadBinary();

    // The shared secret sent as a bearer token on the upgrade request; empty sends none.
    std::string Secret() const { return Authentication()->Token()->AuthToken; }
    void SetSecret(const std::string& AValue);
    // Longest Guid a binary message from the peer may announce.
    int32_t MaxGuidLength = cLBDefaultMaxGuidLength;
    // Seconds the reconnect delay may grow to (it starts at WatchDog.Interval).
    int32_t ReconnectMaxDelay = 60;

    // True while the link is up: handshake done and not disconnected.
    bool LinkReady() const;

    using TjovWSClient::WriteData;
    // Each raises ETjovWSLoadBalancerError when the message cannot be written in the wire format, and
    // answers whether it went out on a connected link.
    bool WriteData(const std::string& aGuid, const std::string& aMessage);
    bool WriteData(const std::string& aGuid, TStream* aStream, int32_t aSize, TwsStreaming aStreaming);
    bool Broadcast(const std::string& aMessage, const std::string& aChannel, const std::string& aProtocol,
                   const std::string& Exclude, const std::string& Include);
    bool Broadcast(TStream* aStream, const std::string& aChannel, const std::string& aProtocol,
                   const std::string& Exclude, const std::string& Include, int32_t aSize,
                   TwsStreaming aStreaming);
    // A record or the ready text, as it is.
    bool WriteRecord(const std::string& aText);

    TOnWriteDataText OnWriteDataText;
    TOnWriteDataBinary OnWriteDataBinary;
    TOnBroadCastText OnBroadCastText;
    TOnBroadCastBinary OnBroadCastBinary;

    void OnClientMessageEvent(TjovWSConnection* Connection, const std::string& aText) override;
    void OnClientBinaryEvent(TjovWSConnection* Connection, TMemoryStream* aStream) override;
    void OnClientFragmentedEvent(TjovWSConnection* Connection, TMemoryStream* aStream, TOpcode aOpCode,
                                 bool aContinuation) override;
    void OnClientEnabledEvent(TObject* Sender) override;
    void DoWatchDogAttempt() override;

    // Attempts that the back-off let through (tests read it to see there is no storm).
    int32_t ReconnectAttempts() const { return FReconnectAttempts.load(); }

private:
    bool SendText(const std::string& aText);
    bool SendBinary(TMemoryStream& aStream);
    // Reports a message that did not parse; the link stays.
    void ReportBadMessage(TjovWSConnection* Connection, const std::exception& E);

    std::array<std::recursive_mutex, 4> FLocks;
    TOwned<TjovWSLoadBalancerMessage> FMessageWriteText;
    TOwned<TjovWSLoadBalancerMessage> FMessageReadText;
    TOwned<TjovWSLoadBalancerBinary> FMessageWriteBinary;
    TOwned<TjovWSLoadBalancerBinary> FMessageReadBinary;

    std::mutex FBackOffLock;
    std::chrono::steady_clock::time_point FNextAttempt{};
    std::chrono::seconds FDelay{0};
    std::atomic<int32_t> FReconnectAttempts{0};
};

} // namespace jov
