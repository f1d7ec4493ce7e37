// The WebSocket connection as the application sees it: its state, the three send queues that defer writes
// by level, channel subscriptions, ping (with or without waiting for the pong), close code and reason, and
// the events the readers raise. The frame format and the transport primitives are filled in by the
// subclasses (TjovWSConnection_Abstract declares the primitives; the socket-bound classes implement them).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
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

// ---- handshake ----

// What both sides of a handshake negotiate: the subprotocol list and the extension offer or answer, each as
// the header value text. The key computations and the server and client handshakes derive from it.
class TjovWSHandshake_Base : public TObject {
public:
    TjovWSHandshake_Base() = default;
    ~TjovWSHandshake_Base() override = default;

    std::string Protocols;
    std::string Extensions;
};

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

    TjovWSQueue* Binary() const { return &FBinary; }
    TjovWSQueue* Ping() const { return &FPing; }
    TjovWSQueue* Text() const { return &FText; }
    // The setters copy the level (Assign); the option object keeps its own.
    void SetBinary(TjovWSQueue* AValue) { FBinary.Assign(AValue); }
    void SetPing(TjovWSQueue* AValue) { FPing.Assign(AValue); }
    void SetText(TjovWSQueue* AValue) { FText.Assign(AValue); }

    // Copies the three levels from another TjovWSQueueOptions; any other source goes to the platform's
    // Assign.
    void Assign(TPersistent* Source) override;
    // Every level is qmNone: no write of any kind is queued.
    bool QueuesNothing() const {
        return FText.Level.load() == qmNone && FBinary.Level.load() == qmNone && FPing.Level.load() == qmNone;
    }

private:
    // Held in the object (a connection has one of these): pointers to them stay valid for its life.
    mutable TjovWSQueue FBinary;
    mutable TjovWSQueue FPing;
    mutable TjovWSQueue FText;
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
    // The octets of the payloads queued (texts and streams).
    int64_t Octets() const { return FOctets.load(); }

private:
    std::atomic<int64_t> FOctets{0};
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
// are read through accessors that take a lock. Make connections with MakeShared: queued events then hold
// them, so a connection outlives every event of it that waits for the main thread.
class TjovWSConnection : public TjovTCPConnection, public std::enable_shared_from_this<TjovWSConnection> {
public:
    TjovWSConnection();
    ~TjovWSConnection() override;

    // ---- owned objects (freed in the destructor). The send queues, the protocol data and the
    // subscription list are made on first use: an idle connection of a large server needs none of them.

    TjovWSExtensions* Extensions() const { return FExtensions.get(); }
    // Assigns AValue into the connection's own extensions.
    virtual void SetExtensions(TjovWSExtensions* AValue);
    TjovWSQueueOptions* QueueOptions() const { return FQueueOptions.Get(); }
    // The queue options when anything asked for them or set a level; nullptr means every level is qmNone.
    TjovWSQueueOptions* QueueOptionsIfMade() const { return FQueueOptions.Peek(); }
    // Assigns AValue into the connection's own queue options (levels that are all qmNone leave options
    // that were never made unmade: they read the same).
    void SetQueueOptions(TjovWSQueueOptions* AValue);
    TjovQueueList* QueueLevel0() const { return FQueueLevel0.Get(); }
    TjovQueueList* QueueLevel1() const { return FQueueLevel1.Get(); }
    TjovQueueList* QueueLevel2() const { return FQueueLevel2.Get(); }
    // The queue of a level when anything was ever queued there; nullptr otherwise and for qmNone.
    TjovQueueList* QueueOfLevelIfMade(TwsQueueMsgLevels ALevel) const;
    // Per-connection data of subprotocol objects.
    TjovQueue* ProtocolData() const { return FProtocolData.Get(); }
    // The channels this connection is subscribed to (case-insensitive). Guarded by lock 0 of the lock
    // array: take it (DoEnterCSArray(0)) to read the list from another thread.
    TStringList* Subscriptions() const { return FSubscriptions.Get(); }
    // The response header lines of the handshake.
    TStringList* HeadersResponse() const { return FHeadersResponse.get(); }

    // ---- state ----

    // (The narrow state fields stand at the end of the class: mixed with the texts their holes made every
    // connection of a large server a size class larger, and there the subclass's flags fill their last
    // word.)
    // The reason text of the last close frame received (its code: CloseCode, below).
    std::string CloseReason() const;
    void SetCloseReason(const std::string& AValue);
    // Error text handed to the error event.
    std::string MsgError;
    // The subprotocol (before the handshake, the server's list of subprotocols).
    std::string Protocol;
    std::string LastSubscription;
    std::string LastUnSubscription;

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
    // The heart-beat time-out clears it (0) once a pong answered in time, so the next ping starts a new
    // run of unanswered pings.
    void SetFirstPing(TDateTime AValue) { FFirstPing.store(AValue); }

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

    // Sends what the send queues hold, level 0 first, each in the order it was queued; items queued
    // meanwhile wait for the next flush. Nothing before the handshake.
    void FlushQueues();
    // The octets of the writes waiting in the send queues.
    int64_t QueuedOctets() const;
    // A write of this thread must not touch the socket: it waits in QueueLevel0 for the connection's own
    // thread (which WakeWriter wakes).
    virtual bool DefersWrites() { return false; }
    // The bound of QueuedOctets (0 or less: none). A write that takes the queues over it, with an earlier
    // write still waiting, frees them and ends the connection (QueueOverflow), so a peer that stops
    // reading holds one message and this much at most.
    std::atomic<int64_t> MaxQueueSize{0};

    // Event firers.
    void DoMessage(const std::string& AText);
    void DoBinary(TMemoryStream* AStream);
    void DoFragmented(TMemoryStream* AStream, TOpcode AOpCode, bool AContinuation);

protected:
    virtual std::string GetURL() = 0;
    // The queue of a level; nullptr for qmNone.
    TjovQueueList* QueueOfLevel(TwsQueueMsgLevels ALevel) const;
    // Frees the writes waiting in the queues, without sending them.
    void FreeQueuedWrites();
    virtual void WakeWriter() {}
    // A deferred write that can go out at once without waiting (nothing queued before it, the socket
    // taking it now) runs AWrite here and answers True; False sends it to the queue.
    virtual bool WriteWithoutWaiting(const std::function<void()>& /*AWrite*/) { return false; }
    // Octets of writes begun and not yet taken by the socket (part of QueuedOctets).
    virtual int64_t PendingOctets() const { return 0; }
    // The queues went over MaxQueueSize and were freed: the connection ends.
    virtual void QueueOverflow() {}

private:
    // Appends to the queue; then the cap, and a wake of the connection's thread for a deferred write.
    void Enqueue(TjovQueueList* AQueue, TOwned<TjovQueueObject> AItem, bool ADeferred);
    // The holder of a level's queue; nullptr for qmNone.
    const TLazyOwned<TjovQueueList>* QueueSlot(TwsQueueMsgLevels ALevel) const;
    // The level of one kind of write (Text, Binary or Ping of the queue options); qmNone while the
    // options were never made.
    template <typename F> TwsQueueMsgLevels QueueLevelOf(F AKind) const {
        const TjovWSQueueOptions* options = FQueueOptions.Peek();
        return options != nullptr ? (options->*AKind)()->Level.load() : qmNone;
    }

    TOwned<TjovWSExtensions> FExtensions;
    TLazyOwned<TjovQueueList> FQueueLevel0;
    TLazyOwned<TjovQueueList> FQueueLevel1;
    TLazyOwned<TjovQueueList> FQueueLevel2;
    TLazyOwned<TjovWSQueueOptions> FQueueOptions;
    TLazyOwned<TjovQueue> FProtocolData;
    TLazyOwned<TStringList> FSubscriptions;
    TOwned<TStringList> FHeadersResponse;

    std::atomic<TDateTime> FLastPing{0};
    std::atomic<TDateTime> FLastPong{0};
    std::atomic<TDateTime> FFirstPing{0};

    // The last pong's payload and the close reason: written by the reading thread, read by others
    // (FieldLock).
    TjovSeldomTexts<2> FPongTexts;

public:
    // Close code of the last close frame received.
    std::atomic<int32_t> CloseCode{0};
    std::atomic<TwsSpecification> Specification{spRFC6455};
    std::atomic<TwsFragmentedMessages> FragmentedMessages{frgOnlyBuffer};
    // Frames written by this side are masked (client connections).
    std::atomic<bool> Masked{false};
    std::atomic<bool> ValidateUTF8{false};
    std::atomic<bool> RaiseDisconnectExceptions{true};
    // Send a close frame before dropping the socket.
    std::atomic<bool> CleanDisconnect{true};
    // The handshake has completed; nothing is written or read as messages before.
    std::atomic<bool> Enabled{false};
    // Whether the component raises the connect and disconnect events for this connection.
    std::atomic<bool> NotifyConnection{true};
    std::atomic<bool> NotifyDisconnection{true};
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

// ==== components ==========================================================================================

class TjovWSComponent_WSClient;

// ---- option classes of the components ----
// Each Assign copies its fields from an object of the same class (or a subclass); any other source goes to
// the platform's Assign, which raises its assignment error.

class TjovWSHeartBeat_Options : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    bool Enabled = false;
    // Seconds between heart-beats.
    int32_t Interval = 300;
    // Seconds; below 1 there is no heart-beat time-out.
    int32_t Timeout = 0;
};

class TjovWSDrafts : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    bool Hixie76 = true;
};

class TjovWSSpecifications : public TPersistent {
public:
    TjovWSSpecifications();
    ~TjovWSSpecifications() override;

    // Copies RFC6455, RFC8441 and the drafts. Without it the component's Specifications write, which
    // assigns, could only raise.
    void Assign(TPersistent* Source) override;

    TjovWSDrafts* Drafts() const { return FDrafts.get(); }
    void SetDrafts(TjovWSDrafts* AValue) { FDrafts->Assign(AValue); }

    bool RFC6455 = true;
    bool RFC8441 = false;

private:
    TOwned<TjovWSDrafts> FDrafts;
};

class TjovWSAuthentication_Options : public TPersistent {
public:
    void Assign(TPersistent* Source) override;
    bool Enabled = false;
};

class TjovWSAuthentication_Session : public TPersistent {
public:
    void Assign(TPersistent* Source) override;
    bool Enabled = false;
};

class TjovWSAuthentication_URL : public TPersistent {
public:
    void Assign(TPersistent* Source) override;
    bool Enabled = false;
};

class TjovWSAuthentication_Basic : public TPersistent {
public:
    void Assign(TPersistent* Source) override;
    bool Enabled = false;
};

class TjovWSAuthentication_Token : public TPersistent {
public:
    void Assign(TPersistent* Source) override;
    bool Enabled = false;
    std::string AuthName = "Bearer";
    std::string AuthToken;
};

class TjovWSConnections_Options : public TPersistent {
public:
    void Assign(TPersistent* Source) override;
    bool Enabled = false;
    int32_t CacheSize = 0;
    int32_t GroupLevel = 0;
};

class TjovWSChannels_Options : public TPersistent {
public:
    void Assign(TPersistent* Source) override;
    bool Enabled = false;
};

class TjovWSConnectionsFree_Options : public TPersistent {
public:
    void Assign(TPersistent* Source) override;
    bool Enabled = true;
    // Seconds between two frees of the parked connections.
    int32_t Interval = 60;
};

class TjovWSOptimization_Options : public TPersistent {
public:
    TjovWSOptimization_Options();
    ~TjovWSOptimization_Options() override;

    void Assign(TPersistent* Source) override;

    TjovWSConnections_Options* Connections() const { return FConnections.get(); }
    TjovWSChannels_Options* Channels() const { return FChannels.get(); }
    TjovWSConnectionsFree_Options* ConnectionsFree() const { return FConnectionsFree.get(); }
    void SetConnections(TjovWSConnections_Options* AValue) { FConnections->Assign(AValue); }
    void SetChannels(TjovWSChannels_Options* AValue) { FChannels->Assign(AValue); }
    void SetConnectionsFree(TjovWSConnectionsFree_Options* AValue) { FConnectionsFree->Assign(AValue); }

private:
    TOwned<TjovWSConnections_Options> FConnections;
    TOwned<TjovWSChannels_Options> FChannels;
    TOwned<TjovWSConnectionsFree_Options> FConnectionsFree;
};

class TjovWSWatchDog_Options : public TjovTCPWatchDog_Options {};

class TjovWSWatchDogMonitorServer_Options : public TPersistent {
public:
    void Assign(TPersistent* Source) override;
    bool Enabled = false;
    // Seconds.
    int32_t TimeOut = 10;
};

class TjovWSWatchDogServer_Options : public TjovWSWatchDog_Options {
public:
    TjovWSWatchDogServer_Options();
    ~TjovWSWatchDogServer_Options() override;

    // The base fields from any watchdog options; Monitor too from another server's.
    void Assign(TPersistent* Source) override;

    TjovWSWatchDogMonitorServer_Options* Monitor() const { return FMonitor.get(); }
    void SetMonitor(TjovWSWatchDogMonitorServer_Options* AValue) { FMonitor->Assign(AValue); }

private:
    TOwned<TjovWSWatchDogMonitorServer_Options> FMonitor;
};

class TjovWSWatchDogClient_Options : public TjovWSWatchDog_Options {};

class TjovOpenSSLServer_Options : public TjovSocketOpenSSL_Options {
public:
    // The base fields always (APIVersion is not lost), ECDHE from another server options object.
    void Assign(TPersistent* Source) override;
    bool ECDHE = false;
};

class TjovWSSSL_Options : public TjovTCPTLS_Options_Base {
public:
    TjovWSSSL_Options();
    ~TjovWSSSL_Options() override;

    // The base fields from any TLS options; Port and OpenSSL_Options too from another TjovWSSSL_Options.
    void Assign(TPersistent* Source) override;

    TjovOpenSSLServer_Options* OpenSSL_Options() const { return FOpenSSL_Options.get(); }
    void SetOpenSSL_Options(TjovOpenSSLServer_Options* AValue) { FOpenSSL_Options->Assign(AValue); }
    // 0: every binding.
    int32_t Port = 0;

private:
    TOwned<TjovOpenSSLServer_Options> FOpenSSL_Options;
};

class TjovWSLogFile : public TjovTCPLogFile {
public:
    // UnMaskFrames from another TjovWSLogFile, then the base fields from any log options.
    void Assign(TPersistent* Source) override;
    // Log the decoded text of frames instead of their raw octets.
    bool UnMaskFrames = true;
};

class TjovWSTLS_Options : public TjovTCPTLS_Options {};
class TjovWSThrottle : public TjovTCPThrottle {};

// ---- notify objects ----

// One event waiting for the main thread (or held by QueueMessages). It keeps the connection alive, so a
// connection that closes meanwhile is still whole when the event reaches the application.
class TjovWSNotifyObject : public TObject {
public:
    TjovWSNotifyObject() = default;
    ~TjovWSNotifyObject() override = default;

    std::shared_ptr<TjovWSConnection> Connection;
    // Close code, or opcode.
    int32_t Int = 0;
    // Carried by value: the thread that raised it may be long gone.
    std::exception_ptr RawException;
    std::string Text;
    // For a fragment: "1" when more fragments follow, else "0".
    std::string Text1;

    // Made on first use; owned.
    TMemoryStream* Stream();
    bool HasStream() const { return FStream != nullptr; }

private:
    TOwned<TMemoryStream> FStream;
};

// A locked list of notify objects in arrival order; it owns them.
class TjovWSObjectList : public TjovThreadList {
public:
    TjovWSObjectList();
    ~TjovWSObjectList() override;

    void AddConnect(std::shared_ptr<TjovWSConnection> AConnection);
    void AddDisconnect(std::shared_ptr<TjovWSConnection> AConnection, int32_t ACode);
    void AddMessage(std::shared_ptr<TjovWSConnection> AConnection, const std::string& AText);
    // The stream is copied from position 0; its position is kept.
    void AddBinary(std::shared_ptr<TjovWSConnection> AConnection, TStream* AStream);
    void AddFragmented(std::shared_ptr<TjovWSConnection> AConnection, TStream* AStream, TOpcode AOpCode,
                       bool AContinuation);
    void AddError(std::shared_ptr<TjovWSConnection> AConnection, const std::string& AText);
    void AddException(std::shared_ptr<TjovWSConnection> AConnection, const std::string& AText,
                      std::exception_ptr AException);
    // Appends under the lock; the list takes ownership.
    void AddObject(TOwned<TjovWSNotifyObject> AObject);
    // The first object, taken out under the lock; nullptr when the list is empty.
    TOwned<TjovWSNotifyObject> TakeFirst();
    // Frees every object; with aFreeConnection each connection not already being freed is marked freed
    // first (its last holder then frees it).
    void DeleteAll(bool aFreeConnection = false);
    int Count();

private:
    // Under the list's lock. A queue of its own: taking the first entry of the plain list moves all the
    // others, which a burst of many thousand waiting events turns quadratic.
    std::deque<TOwned<TjovWSNotifyObject>> FItems;
};

// ---- events of the components ----

using TjovWSConnectEvent = std::function<void(TjovWSConnection* Connection)>;
using TjovWSDisconnectEvent = std::function<void(TjovWSConnection* Connection, int32_t Code)>;
using TjovWSErrorEvent = std::function<void(TjovWSConnection* Connection, const std::string& Error)>;
using TjovExceptionEvent = std::function<void(TjovWSConnection* Connection, const std::exception& E)>;
using TjovWSRawMessageEvent =
    std::function<void(TjovWSConnection* Connection, const std::string& Text, bool& Handled)>;
using TjovWSUnknownProtocolEvent = std::function<void(TjovWSConnection* Connection, bool& Accept)>;

// The kinds of connection events, one notify list and one pump each.
enum TjovWSNotifyKind { nkConnect, nkDisconnect, nkMessage, nkBinary, nkFragmented, nkError, nkException };
inline constexpr int jovWSNotifyKindCount = 7;

// The subprotocol the library's broker speaks; offered first when registered.
inline constexpr const char* jovWSDefaultBrokerProtocol = "ravelnet.broker";

// The shared reference a relay keeps of a connection: the connection's own owner when it is held by a
// std::shared_ptr (made with MakeShared), otherwise a reference that does not own it.
std::shared_ptr<TjovWSConnection> HoldConnection(TjovWSConnection* AConnection);

// ---- the component core ----

// Connection events reach the handlers by NotifyEvents: neNoSync on the thread that relays them (no copy,
// no lock held around the handler); neAsynchronous queued to the main thread (the relaying thread goes
// on at once); neSynchronous on the main thread while the relaying thread waits. Queued events reach the
// handlers in the order they were relayed, across kinds too (a text, then a binary message).
class TjovWSComponent_Base : public TjovTCPComponent_Base {
public:
    explicit TjovWSComponent_Base(TComponent* AOwner);
    ~TjovWSComponent_Base() override;

    void BeforeDestruction() override;

    void EnterCS() { DoEnterCS(); }
    void LeaveCS() { DoLeaveCS(); }
    bool AssignedCS() { return DoAssignedCS(); }

    // ---- events ----
    TjovWSConnectEvent OnConnect;
    TjovWSDisconnectEvent OnDisconnect;
    TjovWSMessageEvent OnMessage;
    TjovWSBinaryEvent OnBinary;
    TjovWSFragmentedEvent OnFragmented;
    TjovWSErrorEvent OnError;
    TjovExceptionEvent OnException;

    // ---- held messages ----
    bool QueueMessages() const { return FQueueMessages.load(); }
    // Ignored while held events are being delivered; switching it off delivers them (ProcessQueues).
    virtual void SetQueueMessages(bool AValue);
    bool QueueProcessing() const { return FQueueProcessing.load(); }
    // Delivers the held events: text first, then binary, then fragments, each kind in arrival order.
    virtual void ProcessQueues();
    // Drops the held events.
    virtual void ClearQueues();
    void QueueClear() { ClearQueues(); }
    TjovWSObjectList* QueueMessage() const { return FQueueMessage.get(); }
    TjovWSObjectList* QueueBinary() const { return FQueueBinary.get(); }
    TjovWSObjectList* QueueFragmented() const { return FQueueFragmented.get(); }

    // The list of events of one kind waiting for the main thread.
    TjovWSObjectList* NotifyList(TjovWSNotifyKind AKind) const { return FNotify[AKind].get(); }
    // A pump of that kind is draining its list.
    bool Async(TjovWSNotifyKind AKind) const { return FAsync[AKind].load(); }

    // ---- event firers (nothing when the event is unassigned) ----
    virtual void DoConnectEvent(TjovWSConnection* Connection);
    virtual void DoDisconnectEvent(TjovWSConnection* Connection, int32_t Code);
    // With QueueMessages these hold the event (the data copied) instead of firing it.
    virtual void DoMessageEvent(TjovWSConnection* Connection, const std::string& Text);
    virtual void DoBinaryEvent(TjovWSConnection* Connection, TMemoryStream* Stream);
    virtual void DoFragmentedEvent(TjovWSConnection* Connection, TMemoryStream* Stream, TOpcode OpCode,
                                   bool Continuation);
    virtual void DoErrorEvent(TjovWSConnection* Connection, const std::string& Text);
    // E empty: an exception carrying Text is passed; E with an empty message takes Text.
    virtual void DoExceptionEvent(TjovWSConnection* Connection, const std::string& Text,
                                  std::exception_ptr E);

    // ---- relays (called on the connection's thread) ----
    // Nothing while the component is being destroyed, for nullptr, or for an internal connection (whose
    // disconnect only releases it).
    virtual void DoNotifyConnect(TjovWSConnection* Connection);
    virtual void DoNotifyDisconnect(TjovWSConnection* Connection);
    // The connection's MsgReceived / MsgBinaryReceived / MsgError / MsgException and RawException.
    virtual void DoNotifyMessage(TjovWSConnection* Connection);
    virtual void DoNotifyBinary(TjovWSConnection* Connection);
    virtual void DoNotifyFragmented(TjovWSConnection* Connection, TMemoryStream* Stream, TOpcode OpCode,
                                    bool Continuation);
    virtual void DoNotifyError(TjovWSConnection* Connection);
    virtual void DoNotifyException(TjovWSConnection* Connection);
    // The same with the data handed over by the reader, so nothing is copied under neNoSync.
    virtual void DoNotifyMessage(TjovWSConnection* Connection, const std::string& Text);
    virtual void DoNotifyBinary(TjovWSConnection* Connection, TMemoryStream* Stream);

    // Reports the error (OnError) and drops the connection; never raises.
    virtual void DoErrorAndDisconnect(TjovWSConnection* Connection, const std::string& Text);
    // Reports the exception (OnException) and drops the connection; never raises.
    virtual void DoExceptionAndDisconnect(TjovWSConnection* Connection, const std::string& Text,
                                          std::exception_ptr E);

    // ---- releasing connections after their disconnect event ----
    // Marks the connection freed and lets go of it; a connection that no shared_ptr holds is freed.
    // The server parks it, the client keeps it until the next one.
    virtual void ReleaseWSConnection(const std::shared_ptr<TjovWSConnection>& Connection);
    // A WebSocket connection goes to ReleaseWSConnection; the variable is cleared.
    void ReleaseConnection(TjovSocketConnection_Base*& Connection) override;

protected:
    // Runs the events of one kind waiting in its list, on the main thread.
    void Pump(TjovWSNotifyKind AKind);
    // Appends to the kind's list and hands the pump to the main thread (neAsynchronous: queued, returns at
    // once; neSynchronous: waits for it).
    void Dispatch(TjovWSNotifyKind AKind, TOwned<TjovWSNotifyObject> AObject);
    // Hands AMethod to the main thread; it runs only while this component is alive.
    void QueueToMain(std::function<void()> AMethod);
    void SynchronizeToMain(std::function<void()> AMethod);
    void FireNotify(TjovWSNotifyKind AKind, TjovWSNotifyObject& AObject);
    bool Destroying() const { return FDestroying.load() || IsDestroying(); }

private:
    std::array<TOwned<TjovWSObjectList>, jovWSNotifyKindCount> FNotify;
    std::array<std::atomic<bool>, jovWSNotifyKindCount> FAsync{};
    // Pump calls that found a pump of their kind running; it delivers their entries.
    std::array<std::atomic<int32_t>, jovWSNotifyKindCount> FOwed{};
    TOwned<TjovWSObjectList> FQueueMessage;
    TOwned<TjovWSObjectList> FQueueBinary;
    TOwned<TjovWSObjectList> FQueueFragmented;
    std::atomic<bool> FQueueMessages{false};
    std::atomic<bool> FQueueProcessing{false};
    std::atomic<bool> FDestroying{false};
    // Calls handed to the main thread reach the component through it; cleared when the component goes.
    std::shared_ptr<std::atomic<TjovWSComponent_Base*>> FSelf;
};

class TjovWSProtocol;
class TjovWSAPI;

// What the components share on top of the core: routing to subprotocol and API objects, the handshake
// event, the three timers and the send-queue flush.
class TjovWSComponent : public TjovWSComponent_Base {
public:
    explicit TjovWSComponent(TComponent* AOwner);
    ~TjovWSComponent() override;

    // Ends the timers while the subclasses are whole: their ticks call the subclasses' overrides.
    void BeforeDestruction() override;

    void Notification(TComponent* AComponent, TOperation Operation) override;
    // Also copies the value to the timers that exist.
    void SetNotifyEvents(TwsNotifyEvent AValue) override;

    // ---- routing ----
    void DoNotifyConnect(TjovWSConnection* Connection) override;
    void DoNotifyDisconnect(TjovWSConnection* Connection) override;
    void DoNotifyMessage(TjovWSConnection* Connection, const std::string& Text) override;
    void DoNotifyBinary(TjovWSConnection* Connection, TMemoryStream* Stream) override;
    void DoNotifyFragmented(TjovWSConnection* Connection, TMemoryStream* Stream, TOpcode OpCode,
                            bool Continuation) override;
    void DoNotifyError(TjovWSConnection* Connection) override;
    void DoNotifyException(TjovWSConnection* Connection) override;
    using TjovWSComponent_Base::DoNotifyBinary;
    using TjovWSComponent_Base::DoNotifyMessage;

    // aText equals Guid + "." + Protocol or Protocol, ignoring case (each entry of a comma list).
    virtual bool MatchProtocol(const std::string& aText, TjovWSProtocol* aObject);
    // Hands NotifyEvents to the object and appends it (not owned).
    virtual void RegisterProtocolObject(TjovWSProtocol* aObject);
    // Makes a protocol object owned by this component with this component's handlers, and registers it.
    virtual TjovWSProtocol* RegisterProtocolName(const std::string& aProtocol);
    virtual void UnRegisterProtocolObject(TjovWSProtocol* aObject);
    // Removes and frees every object whose Protocol equals aProtocol exactly.
    virtual void UnRegisterProtocolName(const std::string& aProtocol);
    virtual void RegisterAPI(TjovWSAPI* aObject);
    virtual void UnRegisterAPI(TjovWSAPI* aObject);
    TjovWSAPI* API() const { return FAPI.load(); }
    // A copy of the registered protocol objects, in registration order.
    std::vector<TjovWSProtocol*> ProtocolObjects() const;
    // The subprotocol list offered in a handshake, as comma text.
    std::string GetProtocols();

    // ---- options ----
    virtual TjovWSSpecifications* GetSpecifications() { return FSpecifications.get(); }
    virtual void SetSpecifications(TjovWSSpecifications* AValue) { FSpecifications->Assign(AValue); }
    TjovWSSpecifications* Specifications() { return GetSpecifications(); }
    virtual TjovWSLogFile* GetLogFile() { return FLogFile.get(); }
    virtual void SetLogFile(TjovWSLogFile* AValue) { FLogFile->Assign(AValue); }
    TjovWSLogFile* LogFile() { return GetLogFile(); }
    virtual TjovWSHeartBeat_Options* GetHeartBeat() { return FHeartBeat.get(); }
    virtual void SetHeartBeat(TjovWSHeartBeat_Options* AValue) { FHeartBeat->Assign(AValue); }
    TjovWSHeartBeat_Options* HeartBeat() { return GetHeartBeat(); }
    virtual TjovWSExtensions* GetExtensions() { return FExtensions.get(); }
    virtual void SetExtensions(TjovWSExtensions* AValue) { FExtensions->Assign(AValue); }
    TjovWSExtensions* Extensions() { return GetExtensions(); }
    TjovTCPKeepAlive* TCPKeepAlive() const { return FTCPKeepAlive.get(); }
    void SetTCPKeepAlive(TjovTCPKeepAlive* AValue) { FTCPKeepAlive->Assign(AValue); }

    // ---- timers ----
    virtual void DoHeartBeatTimeout() = 0;
    virtual void DoHeartBeatTimeoutException(const std::exception& E) = 0;
    virtual void DoHeartBeat() = 0;
    virtual void DoHeartBeatException(const std::exception& E) = 0;
    virtual void StartHeartBeat();
    virtual void StopHeartBeat();
    void StartHeartBeatTimeout();
    void StopHeartBeatTimeout();
    virtual void StartWatchDog();
    virtual void StopWatchDog();
    virtual TjovWSWatchDog_Options* GetWatchDogOptions() = 0;
    // The counting step of a watchdog tick; stops the watchdog at Attempts.
    virtual void DoWatchDogAttempt();
    virtual void DoWatchDogException(const std::exception& E) = 0;
    // The timers that exist (nullptr otherwise); for callers on the main thread.
    TjovTimer* HeartBeatTimer() const;
    TjovTimer* HeartBeatTimeoutTimer() const;
    TjovTimer* WatchDogTimer() const;

    std::atomic<int32_t> WatchDogAttempts{0};
    std::atomic<bool> WatchDogEnabled{false};

    // Sends what the connection's send queues hold, level 0, 1, 2, when it is enabled.
    virtual void FlushQueues(TjovWSConnection* Connection);

    // ---- handshake ----
    TjovWSHandshakeEvent OnHandshake;
    virtual void DoHandshakeEvent(TjovWSConnection* Connection, TStringList*& Headers);
    // neNoSync: the event at once; otherwise on the main thread, the calling thread waiting.
    virtual void DoNotifyHandshake(TjovWSConnection* Connection);

protected:
    // The protocol objects matching the connection's Protocol; with AFirstOnly at most one.
    std::vector<TjovWSProtocol*> MatchingProtocols(const std::string& AProtocol, bool AFirstOnly);
    // Message, binary, fragment, error and exception relays: every matching protocol object for a
    // connection with a subprotocol; else the API object alone when it takes no raw messages; else
    // AToBase(api), our own relay.
    template <typename FToObject, typename FToBase>
    void RouteEvent(TjovWSConnection* Connection, FToObject AToObject, FToBase AToBase);
    void PumpHandshake();

private:
    // Makes the timer on first use and (re)starts it; under FTimerLock.
    void StartTimer(TjovTimer*& ATimer, const char* AName, int32_t AIntervalSec, std::function<void()> ATick,
                    std::function<void(const std::exception&)> AException);
    void FreeTimer(TjovTimer*& ATimer);
    void FreeTimers();

    mutable std::mutex FProtocolLock;
    std::vector<TjovWSProtocol*> FProtocolObjectList;
    std::atomic<TjovWSAPI*> FAPI{nullptr};
    TOwned<TjovWSSpecifications> FSpecifications;
    TOwned<TjovWSLogFile> FLogFile;
    TOwned<TjovWSHeartBeat_Options> FHeartBeat;
    TOwned<TjovTCPKeepAlive> FTCPKeepAlive;
    TOwned<TjovWSExtensions> FExtensions;
    mutable std::mutex FTimerLock;
    TjovTimer* FHeartBeatTimer = nullptr;
    TjovTimer* FHeartBeatTimeoutTimer = nullptr;
    TjovTimer* FWatchDogTimer = nullptr;
    std::mutex FHandshakeLock;
    std::vector<std::shared_ptr<TjovWSConnection>> FSyncHandshake;
};

// ---- subprotocol and API objects ----

enum TwsProtocolMessage { pmText, pmBinary };

// A subprotocol: the events of the connections that negotiated it.
class TjovWSProtocol : public TjovWSComponent_Base {
public:
    explicit TjovWSProtocol(TComponent* AOwner) : TjovWSComponent_Base(AOwner) {}

    // One name, or several separated by commas.
    std::string Protocol;
    std::string Guid;
    TwsProtocolMessage MsgType = pmText;
    TjovWSRawMessageEvent OnRawMessage;

    // Fires OnRawMessage; returns Handled (False when unassigned).
    virtual bool DoRawMessage(TjovWSConnection* Connection, const std::string& Text);
};

// The API object of a component: it receives the connections without a subprotocol.
class TjovWSAPI : public TjovWSComponent_Base {
public:
    explicit TjovWSAPI(TComponent* AOwner) : TjovWSComponent_Base(AOwner) {}

    // The component's own events also fire for the API's connections.
    std::atomic<bool> RawMessages{false};
    // Sees the text of every message when RawMessages is set; True: handled. Nothing here.
    virtual bool DoRawMessage(const std::string& /*Text*/) { return false; }
};

// The API object of a client component.
class TjovWSAPI_client : public TjovWSAPI {
public:
    explicit TjovWSAPI_client(TComponent* AOwner) : TjovWSAPI(AOwner) {}
    ~TjovWSAPI_client() override;

    TjovWSComponent_WSClient* Client() const { return FClient; }
    // Registers with the new client and unregisters from the old one (not while loading or designing).
    virtual void SetClient(TjovWSComponent_WSClient* AValue);
    // Runs when the client is made active. Nothing here.
    virtual void DoStart() {}
    std::string URL() { return GetURL(); }
    // Whether the API object sends its own heart-beat (the client does not ping then).
    virtual bool SendsOwnHeartBeat() { return false; }

    void Loaded() override;
    void Notification(TComponent* AComponent, TOperation Operation) override;
    void DoNotifyConnect(TjovWSConnection* Connection) override;
    void DoNotifyDisconnect(TjovWSConnection* Connection) override;

protected:
    virtual std::string GetURL() { return {}; }

private:
    TjovWSComponent_WSClient* FClient = nullptr;
};

// ---- server and client bases ----

class TjovWSComponent_Server : public TjovWSComponent {
public:
    explicit TjovWSComponent_Server(TComponent* AOwner);
    ~TjovWSComponent_Server() override;

    void BeforeDestruction() override;

    void SetNotifyEvents(TwsNotifyEvent AValue) override;

    // Exclude and Include are comma lists of Guids.
    virtual void Broadcast(const std::string& aMessage, const std::string& aChannel = "",
                           const std::string& aProtocol = "", const std::string& Exclude = "",
                           const std::string& Include = "") = 0;
    virtual void Broadcast(TStream* aStream, const std::string& aChannel = "",
                           const std::string& aProtocol = "", const std::string& Exclude = "",
                           const std::string& Include = "", int32_t aSize = 0,
                           TwsStreaming aStreaming = stmNone) = 0;
    virtual bool WriteData(const std::string& aGuid, const std::string& aMessage) = 0;
    virtual bool WriteData(const std::string& aGuid, TStream* aStream, int32_t aSize = 0,
                           TwsStreaming aStreaming = stmNone) = 0;
    virtual TList* LockList() = 0;
    virtual void UnLockList() = 0;

    virtual void StartConnectionsFree();
    virtual void StopConnectionsFree();
    // The tick: frees every parked connection.
    virtual void DoConnectionsFree();
    virtual void DoConnectionsFreeException(const std::exception& E);
    // Fires OnUnknownProtocol with Accept starting False; False when unassigned.
    virtual bool DoUnknownProtocolEvent(TjovWSConnection* Connection);
    TjovWSUnknownProtocolEvent OnUnknownProtocol;

    TjovWSWatchDog_Options* GetWatchDogOptions() override { return FWatchDog.get(); }
    TjovWSWatchDogServer_Options* WatchDog() const { return FWatchDog.get(); }
    virtual void SetWatchDog(TjovWSWatchDogServer_Options* AValue) { FWatchDog->Assign(AValue); }
    TjovWSOptimization_Options* Optimizations() const { return FOptimizations.get(); }
    void SetOptimizations(TjovWSOptimization_Options* AValue) { FOptimizations->Assign(AValue); }

    // Made on first use.
    TjovCacheQueueListConnections* Connections();
    TjovQueueListChannels* Channels();
    TjovQueue* ConnectionsFree();
    TjovTimer* ConnectionsFreeTimer() const;

    void ReleaseWSConnection(const std::shared_ptr<TjovWSConnection>& Connection) override;
    void DoNotifyConnect(TjovWSConnection* Connection) override;
    void DoNotifyDisconnect(TjovWSConnection* Connection) override;

    void RegisterProtocol(TjovWSProtocol* aObject);
    void UnRegisterProtocol(TjovWSProtocol* aObject);
    void RegisterProtocol(const std::string& aProtocol) { RegisterProtocolName(aProtocol); }
    void UnRegisterProtocol(const std::string& aProtocol) { UnRegisterProtocolName(aProtocol); }

private:
    TOwned<TjovWSOptimization_Options> FOptimizations;
    TOwned<TjovWSWatchDogServer_Options> FWatchDog;
    std::mutex FListsLock;
    TOwned<TjovCacheQueueListConnections> FConnections;
    TOwned<TjovQueueListChannels> FChannels;
    TOwned<TjovQueue> FConnectionsFree;
    mutable std::mutex FFreeTimerLock;
    TjovTimer* FConnectionsFreeTimer = nullptr;
};

class TjovWSComponent_Client : public TjovWSComponent {
public:
    explicit TjovWSComponent_Client(TComponent* AOwner);
    ~TjovWSComponent_Client() override;

    // Also FreeConnectionOnDestroy := (AValue = neNoSync).
    void SetNotifyEvents(TwsNotifyEvent AValue) override;

    std::atomic<bool> FreeConnectionOnDestroy{false};
    // The connection kept from the last release under FreeConnectionOnDestroy.
    std::shared_ptr<TjovWSConnection> DelayedFreeConnection() const;

    TjovWSWatchDog_Options* GetWatchDogOptions() override { return FWatchDog.get(); }
    TjovWSWatchDogClient_Options* WatchDog() const { return FWatchDog.get(); }
    virtual void SetWatchDog(TjovWSWatchDogClient_Options* AValue) { FWatchDog->Assign(AValue); }

    virtual void WriteData(const std::string& aText, int32_t aSize = 0) = 0;
    virtual void WriteData(TStream* aStream, int32_t aSize = 0) = 0;
    virtual std::string WriteAndWaitData(const std::string& aText, int32_t aTimeOut) = 0;
    virtual void SetURL(const std::string& AValue) = 0;

    void ReleaseWSConnection(const std::shared_ptr<TjovWSConnection>& Connection) override;
    void DoConnectEvent(TjovWSConnection* Connection) override;
    // Only TjovWSAPI_client objects; others raise "Error API: %s not supported.".
    void RegisterAPI(TjovWSAPI* aObject) override;
    void UnRegisterAPI(TjovWSAPI* aObject) override;
    void RegisterProtocol(TjovWSProtocol* aObject) { RegisterProtocolObject(aObject); }
    void UnRegisterProtocol(TjovWSProtocol* aObject) { UnRegisterProtocolObject(aObject); }
    void RegisterProtocol(const std::string& aProtocol) { RegisterProtocolName(aProtocol); }
    void UnRegisterProtocol(const std::string& aProtocol) { UnRegisterProtocolName(aProtocol); }

private:
    TOwned<TjovWSWatchDogClient_Options> FWatchDog;
    mutable std::mutex FDelayedLock;
    std::shared_ptr<TjovWSConnection> FDelayedFreeConnection;
};

class TjovWSComponent_WSClient : public TjovWSComponent_Client {
public:
    explicit TjovWSComponent_WSClient(TComponent* AOwner);
    ~TjovWSComponent_WSClient() override;

    std::string Host;
    int32_t Port = 0;
    bool TLS = false;
    TjovWSTLS_Options* TLSOptions() const { return FTLSOptions.get(); }
    virtual void SetTLSOptions(TjovWSTLS_Options* AValue) { FTLSOptions->Assign(AValue); }

    bool Active() { return GetActive(); }
    virtual bool GetActive() = 0;
    // The base part of activation: an API object whose client is not active yet is started.
    virtual void SetActive(bool AValue);

private:
    TOwned<TjovWSTLS_Options> FTLSOptions;
};

class TjovWSComponent_Client_Net : public TjovWSComponent_WSClient {
public:
    explicit TjovWSComponent_Client_Net(TComponent* AOwner);
    ~TjovWSComponent_Client_Net() override;

    virtual TjovWSThrottle* GetThrottle() { return FThrottle.get(); }
    virtual void SetThrottle(TjovWSThrottle* AValue) { FThrottle->Assign(AValue); }
    TjovWSThrottle* Throttle() { return GetThrottle(); }

private:
    TOwned<TjovWSThrottle> FThrottle;
};

} // namespace jov
