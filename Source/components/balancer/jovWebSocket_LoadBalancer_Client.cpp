// The load-balancer link: writes and reads the messages of the link, and backs off between reconnects.
#include "jovWebSocket_LoadBalancer_Client.h"

#include <algorithm>

#include "Exceptions.h"

namespace jov {

TjovWSLoadBalancerClient::TjovWSLoadBalancerClient(TComponent* AOwner) : TjovWSClient(AOwner) {
    // Handlers run on the client's read thread with no hop to the main thread, so whatever they
    // share with other threads needs its own guard.
    SetNotifyEvents(neNoSync);
    Options()->SetParameters(RSLBClientPath);
    // Fragmented messages arrive whole (as text or binary), so every message is read in one piece.
    Options()->FragmentedMessages = frgOnlyBuffer;
    // No credentials in the path: the secret travels in the Authorization header.
    Authentication()->URL()->Enabled = false;
}

TjovWSLoadBalancerClient::~TjovWSLoadBalancerClient() = default;

// Leaves the bearer token as the single form of authentication and switches the URL, session and
// basic forms off. An empty value turns authentication off altogether, so no header is sent. The
// token travels on the upgrade request, so a new secret counts from the next connect and does not
// touch a link that already stands.
void TjovWSLoadBalancerClient::SetSecret(const std::string& AValue) {
    TjovWSAuthenticationClient_Options* auth = Authentication();
    auth->Enabled = !AValue.empty();
    auth->URL()->Enabled = false;
    auth->Session()->Enabled = false;
    auth->Basic()->Enabled = false;
    auth->Token()->Enabled = !AValue.empty();
    auth->Token()->AuthName = "Bearer";
    auth->Token()->AuthToken = AValue;
}

// The lock is recursive because WriteData and Broadcast already hold it when they call this. Here
// it covers only the making of the object; whoever fills the message must hold FLocks[0] from
// Clear until the text is sent.
TjovWSLoadBalancerMessage* TjovWSLoadBalancerClient::MessageWriteText() {
    std::lock_guard<std::recursive_mutex> guard(FLocks[0]);
    if (!FMessageWriteText) FMessageWriteText = MakeOwned<TjovWSLoadBalancerMessage>(nullptr);
    return FMessageWriteText.get();
}
TjovWSLoadBalancerBinary* TjovWSLoadBalancerClient::MessageWriteBinary() {
    std::lock_guard<std::recursive_mutex> guard(FLocks[1]);
    if (!FMessageWriteBinary) FMessageWriteBinary = MakeOwned<TjovWSLoadBalancerBinary>(nullptr);
    return FMessageWriteBinary.get();
}
// Shared by all binary messages that arrive, so its fields last only until the next Read;
// OnClientBinaryEvent holds FLocks[2] over the whole use.
TjovWSLoadBalancerBinary* TjovWSLoadBalancerClient::MessageReadBinary() {
    std::lock_guard<std::recursive_mutex> guard(FLocks[2]);
    if (!FMessageReadBinary) FMessageReadBinary = MakeOwned<TjovWSLoadBalancerBinary>(nullptr);
    return FMessageReadBinary.get();
}
TjovWSLoadBalancerMessage* TjovWSLoadBalancerClient::MessageReadText() {
    std::lock_guard<std::recursive_mutex> guard(FLocks[3]);
    if (!FMessageReadText) FMessageReadText = MakeOwned<TjovWSLoadBalancerMessage>(nullptr);
    return FMessageReadText.get();
}

// The shared pointer keeps the connection alive during the checks. The answer can be out of date
// as soon as it is given, which is why SendText and SendBinary check again for themselves.
bool TjovWSLoadBalancerClient::LinkReady() const {
    std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
    return connection && connection->Enabled.load() && !connection->Disconnected();
}

// Answers false both when there is no usable link and when the write fails; a failed write is also
// reported and ends the connection. The callers hold FLocks[0], so texts go out one at a time.
bool TjovWSLoadBalancerClient::SendText(const std::string& aText) {
    std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
    if (!connection || !connection->Enabled.load() || connection->Disconnected()) return false;
    try {
        connection->WriteData(aText);
    } catch (const std::exception& E) {
        DoErrorAndDisconnect(connection.get(), WSServerExceptionText(E));
        return false;
    }
    return true;
}

bool TjovWSLoadBalancerClient::SendBinary(TMemoryStream& aStream) {
    std::shared_ptr<TjovWSConnectionClient> connection = ConnectionShared();
    if (!connection || !connection->Enabled.load() || connection->Disconnected()) return false;
    try {
        // Building the message moves the position, so it is set back for the send to begin at the
        // length prefix.
        aStream.SetPosition(0);
        connection->WriteData(&aStream, 0, stmNone);
    } catch (const std::exception& E) {
        DoErrorAndDisconnect(connection.get(), WSServerExceptionText(E));
        return false;
    }
    return true;
}

// Sends without a length prefix: a record starts with a brace where a text message starts with
// three digits. It takes the text write lock, so it cannot run into a message being built and
// sent.
bool TjovWSLoadBalancerClient::WriteRecord(const std::string& aText) {
    std::lock_guard<std::recursive_mutex> guard(FLocks[0]);
    return SendText(aText);
}

bool TjovWSLoadBalancerClient::WriteData(const std::string& aGuid, const std::string& aMessage) {
    std::lock_guard<std::recursive_mutex> guard(FLocks[0]);
    TjovWSLoadBalancerMessage* message = MessageWriteText();
    // The object is reused, so without this the channel and lists of an earlier broadcast would go
    // out with a directed message.
    message->Clear();
    message->Guid = aGuid;
    message->Text = aMessage;
    // Write runs before SendText is entered, so its error for an overlong JSON part reaches the
    // caller and the link is left alone.
    return SendText(message->Write());
}

// With a Guid, only the Guid and the data reach the wire; size and streaming are written for a
// broadcast alone. An empty aGuid makes the message a broadcast without a channel.
bool TjovWSLoadBalancerClient::WriteData(const std::string& aGuid, TStream* aStream, int32_t aSize,
                                         TwsStreaming aStreaming) {
    std::lock_guard<std::recursive_mutex> guard(FLocks[1]);
    TjovWSLoadBalancerBinary* message = MessageWriteBinary();
    message->Clear();
    message->Guid = aGuid;
    message->Size = aSize;
    message->Streaming = aStreaming;
    TMemoryStream data;
    // The message is built in place, so it works on a copy and the caller's stream keeps its
    // content. A null stream sends a message with no data.
    if (aStream != nullptr) data.CopyFrom(aStream, 0);
    message->Write(data);
    return SendBinary(data);
}

bool TjovWSLoadBalancerClient::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include) {
    std::lock_guard<std::recursive_mutex> guard(FLocks[0]);
    TjovWSLoadBalancerMessage* message = MessageWriteText();
    // Clear also empties the Guid, and an empty Guid is what tells the receiver that this is a
    // broadcast.
    message->Clear();
    message->Channel = aChannel;
    message->Protocol = aProtocol;
    message->Exclude = Exclude;
    message->Include = Include;
    message->Text = aMessage;
    return SendText(message->Write());
}

bool TjovWSLoadBalancerClient::Broadcast(TStream* aStream, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include, int32_t aSize, TwsStreaming aStreaming) {
    std::lock_guard<std::recursive_mutex> guard(FLocks[1]);
    TjovWSLoadBalancerBinary* message = MessageWriteBinary();
    message->Clear();
    message->Channel = aChannel;
    message->Protocol = aProtocol;
    message->Exclude = Exclude;
    message->Include = Include;
    message->Size = aSize;
    message->Streaming = aStreaming;
    TMemoryStream data;
    if (aStream != nullptr) data.CopyFrom(aStream, 0);
    message->Write(data);
    return SendBinary(data);
}

void TjovWSLoadBalancerClient::ReportBadMessage(TjovWSConnection* Connection, const std::exception& E) {
    // One message that does not parse is dropped with a report; the link and the next messages go on.
    DoErrorEvent(Connection, WSServerExceptionText(E));
}

void TjovWSLoadBalancerClient::OnClientMessageEvent(TjovWSConnection* Connection, const std::string& aText) {
    if (Destroying()) return;
    // Held while the handler runs, because the handler gets references to the fields of the shared
    // message. A handler that keeps a value must copy it before it returns.
    std::lock_guard<std::recursive_mutex> guard(FLocks[3]);
    TjovWSLoadBalancerMessage* message = MessageReadText();
    try {
        message->Read(aText);
    } catch (const ETjovWSLoadBalancerError& E) {
        ReportBadMessage(Connection, E);
        return;
    }
    try {
        // The Guid alone decides the route. A directed message with no OnWriteDataText set is
        // dropped and does not fall through to the broadcast event.
        if (!message->Guid.empty()) {
            if (OnWriteDataText) OnWriteDataText(message->Guid, message->Text);
        } else if (OnBroadCastText) {
            OnBroadCastText(message->Text, message->Channel, message->Protocol, message->Exclude,
                            message->Include);
        }
    } catch (const std::exception& E) {
        // Unlike a message that does not parse, an exception out of a handler ends the connection.
        DoErrorAndDisconnect(Connection, WSServerExceptionText(E));
    }
}

void TjovWSLoadBalancerClient::OnClientBinaryEvent(TjovWSConnection* Connection, TMemoryStream* aStream) {
    if (Destroying() || aStream == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(FLocks[2]);
    TjovWSLoadBalancerBinary* message = MessageReadBinary();
    // Set again for each message, so a changed limit holds from the next one on.
    message->MaxGuidLength = MaxGuidLength;
    // Read strips the prefix in place, so it gets a copy and the caller's stream stays whole. The
    // copy is freed on return: a handler may read the stream during the event but must not keep
    // it.
    TOwned<TMemoryStream> data(MakeOwned<TMemoryStream>());
    data->CopyFrom(aStream, 0);
    try {
        message->Read(*data);
    } catch (const ETjovWSLoadBalancerError& E) {
        ReportBadMessage(Connection, E);
        return;
    }
    try {
        data->SetPosition(0);
        if (!message->Guid.empty()) {
            if (OnWriteDataBinary) OnWriteDataBinary(message->Guid, data.get());
        } else if (OnBroadCastBinary) {
            OnBroadCastBinary(data.get(), message->Channel, message->Protocol, message->Exclude,
                              message->Include, message->Size, message->Streaming);
        }
    } catch (const std::exception& E) {
        DoErrorAndDisconnect(Connection, WSServerExceptionText(E));
    }
}

void TjovWSLoadBalancerClient::OnClientFragmentedEvent(TjovWSConnection* /*Connection*/,
                                                       TMemoryStream* /*aStream*/, TOpcode /*aOpCode*/,
                                                       bool /*aContinuation*/) {
    // The link buffers fragments (frgOnlyBuffer): a complete set arrives through the text or binary
    // handler, so a single fragment is never read as a message of its own.
}

void TjovWSLoadBalancerClient::OnClientEnabledEvent(TObject* Sender) {
    {
        // The inner block frees the lock before the base class runs. FBackOffLock is not
        // recursive, so a call from there back into the back-off on the same thread would hang.
        std::lock_guard<std::mutex> guard(FBackOffLock);
        FDelay = std::chrono::seconds(0);
        FNextAttempt = std::chrono::steady_clock::time_point{};
    }
    TjovWSClient::OnClientEnabledEvent(Sender);
}

void TjovWSLoadBalancerClient::DoWatchDogAttempt() {
    if (Destroying()) return;
    if (ConnectionShared()) {
        // A tick while the link stands is no attempt: the back-off starts afresh at the next loss.
        {
            std::lock_guard<std::mutex> guard(FBackOffLock);
            FDelay = std::chrono::seconds(0);
            FNextAttempt = std::chrono::steady_clock::time_point{};
        }
        TjovWSClient::DoWatchDogAttempt();
        return;
    }
    {
        // Every tick that comes before the next attempt is due is let go: the delay doubles with each
        // attempt, so a balancer that is down is not hammered by every server at once.
        std::lock_guard<std::mutex> guard(FBackOffLock);
        const auto now = std::chrono::steady_clock::now();
        // With an interval of 5 and a cap of 60, a first attempt at second 0 sets the next one for
        // 0 + 5 - 2 = 3, so the tick at 5 passes. That one sets 5 + 10 - 2 = 13: the tick at 10 is
        // let go and the one at 15 passes. The gaps grow 5, 10, 20, 40, 60 and then stay at 60.
        if (now < FNextAttempt) return;
        // At least one second: a zero delay would be taken below for "no attempt yet" and would
        // never grow. Half of a one-second base is 0 in whole seconds, so such an interval gets no
        // early aim.
        const std::chrono::seconds base(std::max<int32_t>(1, WatchDog()->Interval));
        const std::chrono::seconds cap(std::max<int32_t>(1, ReconnectMaxDelay));
        FDelay = FDelay.count() == 0 ? base : std::min(FDelay * 2, cap);
        // The tick that finds the delay over comes up to one interval late; aim half an interval early.
        FNextAttempt = now + FDelay - base / 2;
    }
    // Reached only when the back-off lets the tick through, and with the lock released, since a
    // connect may lead to OnClientEnabledEvent, which takes the same lock.
    ++FReconnectAttempts;
    TjovWSClient::DoWatchDogAttempt();
}

} // namespace jov
