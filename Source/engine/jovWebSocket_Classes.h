// The WebSocket connection as the application sees it: its state, the three send queues that defer writes
// by level, channel subscriptions, ping (with or without waiting for the pong), close code and reason, and
// the events the readers raise. The frame format and the transport primitives are filled in by the
// subclasses (TjovWSConnection_Abstract declares the primitives; the socket-bound classes implement them).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Objects.h"
#include "Streams.h"
#include "StringList.h"
#include "jovNetGlobal.h"
#include "jovTCP_Classes.h"
#include "jovWebSocket_Classes_Queues.h"
#include "jovWebSocket_Classes_SyncObjs.h"
#include "jovWebSocket_Extensions.h"
#include "jovWebSocket_Types.h"

namespace jov {

// The exception class of the WebSocket layer.
JOV_DECLARE_EXCEPTION(TjovWSException, Exception);

class TjovWSConnection;

// ---- send queues ----

// The queue level of one kind of write.
class TjovWSQueue : public TPersistent {
public:
    // Read by writers on any thread.
    std::atomic<TwsQueueMsgLevels> Level{qmNone};

    // Copies Level from another TjovWSQueue; any other source goes to the platform's Assign.
    void Assign(TPersistent* Source) override;
};

// Which writes are queued, and in which queue.
class TjovWSQueueOptions : public TPersistent {
public:
    TjovWSQueueOptions();
    ~TjovWSQueueOptions() override;

    TjovWSQueue* Binary() const { return FBinary.get(); }
    TjovWSQueue* Ping() const { return FPing.get(); }
    TjovWSQueue* Text() const { return FText.get(); }
    // The setters copy the level (Assign); the option object keeps its own.
    void SetBinary(TjovWSQueue* AValue) { FBinary->Assign(AValue); }
    void SetPing(TjovWSQueue* AValue) { FPing->Assign(AValue); }
    void SetText(TjovWSQueue* AValue) { FText->Assign(AValue); }

    // Copies the three levels from another TjovWSQueueOptions; any other source goes to the platform's
    // Assign.
    void Assign(TPersistent* Source) override;

private:
    TOwned<TjovWSQueue> FBinary;
    TOwned<TjovWSQueue> FPing;
    TOwned<TjovWSQueue> FText;
};

// One deferred write.
class TjovQueueObject : public TObject {
public:
    TjovQueueObject() = default;
    ~TjovQueueObject() override = default;

    int32_t Size = 0;
    TwsStreaming Streaming = stmNone;
    std::string Text;
    TOpcode OpCode = opText;

    // A copy of what was written; nullptr until SetStream.
    TMemoryStream* Stream() const { return FStream.get(); }
    // Replaces the held stream by a copy of the whole of AValue (from position 0); the caller keeps
    // AValue, whose position is restored. nullptr drops the held stream.
    void SetStream(TStream* AValue);

private:
    TOwned<TMemoryStream> FStream;
};

// A locked list of TjovQueueObject, in the order they were queued. The list owns its objects.
class TjovQueueList : public TjovThreadList {
public:
    TjovQueueList();
    ~TjovQueueList() override;

    // Appends under the lock; the list takes ownership.
    void AddObject(TjovQueueObject* AObject);
    // Under the lock frees and removes every object, first to last.
    void FreeObjects();
    // Under the lock hands every object over to the caller, in queue order, and empties the list, so the
    // caller can send them without holding the lock.
    std::vector<TOwned<TjovQueueObject>> TakeObjects();
    int Count();
};

// ---- events ----

using TjovWSUpdateEvent = std::function<void(TjovWSConnection* Connection, int32_t aType)>;
using TjovWSMessageEvent = std::function<void(TjovWSConnection* Connection, const std::string& aText)>;
using TjovWSBinaryEvent = std::function<void(TjovWSConnection* Connection, TMemoryStream* aData)>;
using TjovWSHandshakeEvent = std::function<void(TjovWSConnection* Connection, TStringList*& aHeaders)>;
using TjovWSSubscriptionEvent =
    std::function<void(TjovWSConnection* Connection, const std::string& aSubscription)>;
using TjovWSFragmentedEvent = std::function<void(TjovWSConnection* Connection, TMemoryStream* aData,
                                                 TOpcode aOpCode, bool aContinuation)>;

// ---- the connection ----

// One connection of a WebSocket, Server-Sent-Events, HTTP/2 or raw TCP client or server. WriteData, Ping
// and the subscription operations may be called from any thread. Values that the reading thread writes
// and other threads read (Disconnected, Pong, the ping times, CloseCode, Enabled, ...) are atomics or
// are read through accessors that take a lock.
class TjovWSConnection : public TjovTCPConnection {
public:
    TjovWSConnection();
    ~TjovWSConnection() override;

    // ---- owned objects (made in the constructor, freed in the destructor) ----

    TjovWSExtensions* Extensions() const { return FExtensions.get(); }
    // Assigns AValue into the connection's own extensions.
    virtual void SetExtensions(TjovWSExtensions* AValue);
    TjovWSQueueOptions* QueueOptions() const { return FQueueOptions.get(); }
    // Assigns AValue into the connection's own queue options.
    void SetQueueOptions(TjovWSQueueOptions* AValue);
    TjovQueueList* QueueLevel0() const { return FQueueLevel0.get(); }
    TjovQueueList* QueueLevel1() const { return FQueueLevel1.get(); }
    TjovQueueList* QueueLevel2() const { return FQueueLevel2.get(); }
    // Per-connection data of subprotocol objects.
    TjovQueue* ProtocolData() const { return FProtocolData.get(); }
    // The channels this connection is subscribed to (case-insensitive). Guarded by lock 0 of the lock
    // array: take it (DoEnterCSArray(0)) to read the list from another thread.
    TStringList* Subscriptions() const { return FSubscriptions.get(); }
    // The response header lines of the handshake.
    TStringList* HeadersResponse() const { return FHeadersResponse.get(); }

    // ---- state ----

    // Close code of the last close frame received.
    std::atomic<int32_t> CloseCode{0};
    // Its reason text.
    std::string CloseReason() const;
    void SetCloseReason(const std::string& AValue);
    // Error text handed to the error event.
    std::string MsgError;
    std::atomic<TwsSpecification> Specification{spRFC6455};
    // Frames written by this side are masked (client connections).
    std::atomic<bool> Masked{false};
    // The subprotocol (before the handshake, the server's list of subprotocols).
    std::string Protocol;
    std::atomic<bool> ValidateUTF8{false};
    std::atomic<bool> RaiseDisconnectExceptions{true};
    std::atomic<TwsFragmentedMessages> FragmentedMessages{frgOnlyBuffer};
    // Send a close frame before dropping the socket.
    std::atomic<bool> CleanDisconnect{true};
    std::string LastSubscription;
    std::string LastUnSubscription;
    // The handshake has completed; nothing is written or read as messages before.
    std::atomic<bool> Enabled{false};
    // Whether the component raises the connect and disconnect events for this connection.
    std::atomic<bool> NotifyConnection{true};
    std::atomic<bool> NotifyDisconnection{true};

    // The request path; the server and client connections supply it.
    std::string URL() { return GetURL(); }

    // Disconnected() (the root's flag) tells that the connection is closed or closing; it never returns to
    // False in normal use. On the first change to disconnected this frees the queued writes without
    // sending them, then stores the root's flag.
    void SetDisconnected(bool AValue) override;

    // When a ping was last sent, a pong last received, the first ping sent (0 = never).
    TDateTime LastPing() const { return FLastPing.load(); }
    TDateTime LastPong() const { return FLastPong.load(); }
    TDateTime FirstPing() const { return FFirstPing.load(); }
    void SetLastPong(TDateTime AValue) { FLastPong.store(AValue); }

    // The payload octets of the last pong that matched a pending ping (held as raw octets, never decoded).
    std::string Pong() const;
    void SetPong(const std::string& AValue);

    // ---- events (wired by the owning component) ----

    TjovWSUpdateEvent OnUpdate;
    TjovWSMessageEvent OnMessage;
    TjovWSBinaryEvent OnBinary;
    TjovWSHandshakeEvent OnHandshake;
    TjovWSSubscriptionEvent OnSubscription;
    TjovWSSubscriptionEvent OnUnSubscription;
    TjovWSFragmentedEvent OnFragmented;

    // ---- writing ----

    // Queued when QueueOptions' Text (Binary) level is set, otherwise written at once. The caller keeps
    // AStream; a queued write holds a copy.
    void WriteData(const std::string& AText, int32_t ASize = 0, TwsStreaming AStreaming = stmNone);
    void WriteData(TStream* AStream, int32_t ASize = 0, TwsStreaming AStreaming = stmNone);
    // Clears MsgReceived, writes AText and waits up to ATimeOut ms for a text message to arrive; returns
    // it, or empty after the time-out (at once for ATimeOut <= 0).
    std::string WriteAndWaitData(const std::string& AText, int32_t ATimeOut);

    // Queued when QueueOptions' Ping level is set, otherwise sent at once. The payload is octets.
    void Ping(const std::string& AText);
    // Clears the last pong, pings and waits up to ATimeOut ms for a pong carrying AText. False at once for
    // ATimeOut <= 0. Called from the thread that reads the connection it can only time out.
    bool Ping(const std::string& AText, int32_t ATimeOut);

    // ---- subscriptions (aChannels: comma-separated) ----

    void DoSubscribe(const std::string& aChannels);
    void DoUnSubscribe(const std::string& aChannels);
    // True for an empty text, or when any of the listed channels is subscribed.
    bool Subscribed(const std::string& aChannel);

    // ---- closing (this class only marks the connection disconnected; subclasses send and drop) ----

    virtual void Disconnect();
    virtual void Disconnect(int32_t aCode);
    virtual void DoClose(int32_t aCode);
    virtual void Close();
    virtual void Close(int32_t aCode);

    // ---- the operations the subclasses, the readers and the queue flush call ----

    // Appends an opPing object to the queue of the Ping level.
    virtual void QueuePing(const std::string& AText);
    // Records the ping times; the subclasses then write the ping frame.
    virtual void DoPing(const std::string& AText);
    // Write one frame or a run of fragments, by AStreaming and ASize.
    virtual void DoWriteText(const std::string& AText, int32_t ASize, TwsStreaming AStreaming) = 0;
    virtual void DoWriteStream(TStream* AStream, int32_t ASize, TwsStreaming AStreaming) = 0;

    // Event firers.
    void DoMessage(const std::string& AText);
    void DoBinary(TMemoryStream* AStream);
    void DoFragmented(TMemoryStream* AStream, TOpcode AOpCode, bool AContinuation);

protected:
    virtual std::string GetURL() = 0;
    // The queue of a level; nullptr for qmNone.
    TjovQueueList* QueueOfLevel(TwsQueueMsgLevels ALevel) const;

private:
    TOwned<TjovWSExtensions> FExtensions;
    TOwned<TjovQueueList> FQueueLevel0;
    TOwned<TjovQueueList> FQueueLevel1;
    TOwned<TjovQueueList> FQueueLevel2;
    TOwned<TjovWSQueueOptions> FQueueOptions;
    TOwned<TjovQueue> FProtocolData;
    TOwned<TStringList> FSubscriptions;
    TOwned<TStringList> FHeadersResponse;

    std::atomic<TDateTime> FLastPing{0};
    std::atomic<TDateTime> FLastPong{0};
    std::atomic<TDateTime> FFirstPing{0};

    // Guards the text fields that the reading thread writes and other threads read.
    mutable std::mutex FFieldLock;
    std::string FPong;
    std::string FCloseReason;
};

// Declares the transport primitives of a connection; the socket-bound connection implements them over
// the socket layer (a test connection may implement them in memory).
class TjovWSConnection_Abstract : public TjovWSConnection {
public:
    TjovWSConnection_Abstract() = default;

    // Octets waiting in the input buffer.
    virtual int64_t GetInputSize() = 0;
    // Appends at most ACount of the octets already buffered to VBytes (never waits) and returns how many.
    virtual int64_t ReadBytes(TNetBytes& VBytes, int64_t ACount) = 0;
    virtual void WriteBytes(const TNetBytes& ABytes) = 0;
    // AText followed by CR LF.
    virtual void WriteLn(const std::string& AText) = 0;
    // Writes between Open and Flush are collected and leave together at Flush; Close ends the buffering
    // (dropping what was not flushed).
    virtual void WriteBufferOpen() = 0;
    virtual void WriteBufferFlush() = 0;
    virtual void WriteBufferClose() = 0;
};

} // namespace jov
