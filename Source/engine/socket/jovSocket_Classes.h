// The protocol-free roots of the engine: the connection root (locks, identity, addresses, byte counters),
// the component root (locks and the event-delivery policy) and the persistent option classes that the
// client and server components publish (keep-alive, log file, throttle, TLS, proxy).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "Objects.h"
#include "StringList.h"
#include "jovBase_Classes.h"
#include "jovWebSocket_Classes_SyncObjs.h"
#include "jovWebSocket_Types.h"

namespace jov {

enum TNetSSLVersion : uint8_t;

// Number of locks in a connection's or component's lock array.
constexpr int jovCSArrayCount = 6;

// Texts of a connection that most connections never set (the last message or pong, a close reason):
// held out of the connection until one is set, so an idle connection carries a pointer, not N strings.
// The caller guards it (the connection's FieldLock).
template <size_t N> class TjovSeldomTexts {
public:
    std::string Get(size_t AIndex) const { return FTexts ? (*FTexts)[AIndex] : std::string(); }
    void Set(size_t AIndex, const std::string& AValue) {
        if (!FTexts) {
            if (AValue.empty()) return;
            FTexts = std::make_unique<std::array<std::string, N>>();
        }
        (*FTexts)[AIndex] = AValue;
    }

private:
    std::unique_ptr<std::array<std::string, N>> FTexts;
};

// Root of every connection. Its own operations take none of its locks: the connection lock serialises
// the frame writers of the subclasses, lock 0 of the array guards the subscription list, the others are
// free for subclasses.
class TjovSocketConnection_Base : public TObject {
public:
    TjovSocketConnection_Base() = default;
    ~TjovSocketConnection_Base() override = default;

    // Marks the object as being freed while its subclasses are still whole (Free calls it).
    void BeforeDestruction() override;

    virtual void DoEnterCS();
    // AIndex 0..5; anything else raises EListError.
    virtual void DoEnterCSArray(int AIndex);
    virtual void DoLeaveCS();
    virtual void DoLeaveCSArray(int AIndex);

    bool Active() { return GetActive(); }
    // Made on first read from NewGuidText (32 upper-case hexadecimal digits), then the same for the
    // object's life; safe to read from several threads at once.
    std::string Guid() { return GetGuid(); }
    std::string IP() { return GetIP(); }
    std::string LocalIP() { return GetLocalIP(); }
    int32_t LocalPort() { return GetLocalPort(); }
    int32_t Port() { return GetPort(); }
    TwsTransport Transport() const { return FTransport.load(); }
    // Stores the transport; the server connection extends it.
    virtual void SetTransport(TwsTransport AValue) { FTransport.store(AValue); }

    // Shadowed by the WebSocket connection's own flag.
    bool Disconnected() const { return FDisconnected.load(); }
    // Virtual: a connection that holds queued writes frees them when it is marked disconnected, also when
    // it is marked through this root.
    virtual void SetDisconnected(bool AValue) { FDisconnected.store(AValue); }

    // The exception reported together with MsgException; empty when none.
    std::exception_ptr RawException() const;
    void SetRawException(std::exception_ptr AValue);

    bool Freed() const { return FFreed.load(); }
    void SetFreed(bool AValue) { FFreed.store(AValue); }

    // Octets received and sent.
    std::atomic<int64_t> RecBytes{0};
    std::atomic<int64_t> SendBytes{0};
    // Free slot for the application; not owned.
    std::atomic<TObject*> Data{nullptr};

protected:
    virtual bool GetActive() { return false; }
    virtual std::string GetGuid();
    // The stored addresses; the socket-bound connections read them from the socket's binding.
    virtual std::string GetIP();
    virtual std::string GetLocalIP();
    virtual int32_t GetLocalPort() { return FLocalPort.load(); }
    virtual int32_t GetPort() { return FPort.load(); }

    // Guards the connection's small text fields, this layer's and the subclasses': each holder only copies
    // a field and never takes another lock meanwhile, so one lock serves them all (one per layer cost 40
    // bytes each on every connection).
    std::mutex& FieldLock() const { return FFieldLock; }
    // For the address accessors of the subclasses.
    void StoreAddresses(const std::string& AIP, int32_t APort, const std::string& ALocalIP,
                        int32_t ALocalPort);

    TjovCriticalSection CS;
    // Each lock is made when first entered: most connections never take most of them.
    std::array<TLazyOwned<TjovCriticalSection>, jovCSArrayCount> CSArray;

private:
    TjovCriticalSection& ArrayLock(int AIndex);

    // The text fields are written and read on different threads (FieldLock).
    mutable std::mutex FFieldLock;
    // The Guid's digits, in place (a string of 32 would take a heap block of its own for every
    // connection); all zero until the first read made them, and never a zero among them after.
    char FGuid[32] = {};
    std::string FIP;
    std::string FLocalIP;
    std::exception_ptr FRawException;
    std::atomic<int32_t> FLocalPort{0};
    std::atomic<int32_t> FPort{0};
    std::atomic<TwsTransport> FTransport{trpUndefined};
    std::atomic<bool> FDisconnected{false};
    std::atomic<bool> FFreed{false};

public:
    // An internal connection: the component raises no events for it. (Beside the flags above: first, it
    // took a word of its own on every connection.)
    std::atomic<bool> IsInternal{false};
};

class TjovSocketConnection : public TjovSocketConnection_Base {};

// Root of the engine's components: a lock, a lock array and how events reach the owner.
class TjovSocketComponent_Base : public TjovComponent_Base {
public:
    explicit TjovSocketComponent_Base(TComponent* AOwner);
    ~TjovSocketComponent_Base() override = default;

    virtual void DoEnterCS();
    virtual void DoEnterCSArray(int AIndex);
    virtual void DoLeaveCS();
    virtual void DoLeaveCSArray(int AIndex);
    virtual bool DoAssignedCS() { return true; }
    virtual bool DoAssignedCSArray(int AIndex) { return AIndex >= 0 && AIndex < jovCSArrayCount; }

    TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
    // Stores the value; subclasses pass it on to their timers and connections.
    virtual void SetNotifyEvents(TwsNotifyEvent AValue) { FNotifyEvents.store(AValue); }

    // Marks the connection as being freed and frees it; the variable is cleared.
    virtual void ReleaseConnection(TjovSocketConnection_Base*& Connection);

protected:
    TjovCriticalSection CS;
    std::array<TjovCriticalSection, jovCSArrayCount> CSArray;

private:
    TjovCriticalSection& ArrayLock(int AIndex);

    // This library is linked into programs, where events are queued to the main thread by default.
    std::atomic<TwsNotifyEvent> FNotifyEvents{neAsynchronous};
};

// ---- option classes -------------------------------------------------------------------------------------
// Each Assign copies its fields from an object of the same class (or a subclass); any other source goes to
// the platform's Assign, which raises its assignment error.

class TjovSocketKeepAlive : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    bool Enabled = false;
    // Milliseconds.
    int32_t Interval = 0;
    int32_t Time = 0;
};

class TjovSocketLogFile : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    bool Enabled = false;
    std::string FileName;
};

class TjovSocketThrottle : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    bool Enabled = false;
    int32_t BitsPerSec = 0;
};

class TjovSocketOpenSSL_Options : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    TwsOpenSSLAPI APIVersion = oslAPI_1_0;
};

class TjovSocketSChannel_Options : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    std::string CertHash;
    TjovSChannelCertStoreName CertStoreName = scsnMY;
    TjovSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
};

class TjovOpenSSLClient_Options : public TjovSocketOpenSSL_Options {};
class TjovSChannelClient_Options : public TjovSocketSChannel_Options {};

class TjovSocketTLS_Options_Base : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    std::string CertFile;
    std::string KeyFile;
    std::string Password;
    std::string RootCertFile;
    bool VerifyCertificate = false;
    int32_t VerifyDepth = 0;
    TwsTLSVersions Version = tlsUndefined;

    // The OpenSSL method Version names; false for tlsUndefined (AMethod is left as it is).
    bool OpenSSLMethod(TNetSSLVersion& AMethod) const;

protected:
    void AssignBase(const TjovSocketTLS_Options_Base& ASource);
};

class TjovSocketTLS_Options : public TjovSocketTLS_Options_Base {
public:
    TjovSocketTLS_Options();
    ~TjovSocketTLS_Options() override;

    // From another TjovSocketTLS_Options: the base fields, IOHandler, ALPNProtocols and OpenSSL_Options
    // (SChannel_Options stays); from any other TLS options object: the base fields.
    void Assign(TPersistent* Source) override;

    TwsTLSIOHandler IOHandler = iohOpenSSL;

    // The owned objects; the setters copy into them (Assign).
    TStringList* ALPNProtocols() const { return FALPNProtocols.get(); }
    void SetALPNProtocols(TStrings* AValue) { FALPNProtocols->Assign(AValue); }
    TjovOpenSSLClient_Options* OpenSSL_Options() const { return FOpenSSL_Options.get(); }
    void SetOpenSSL_Options(TjovOpenSSLClient_Options* AValue) { FOpenSSL_Options->Assign(AValue); }
    TjovSChannelClient_Options* SChannel_Options() const { return FSChannel_Options.get(); }
    void SetSChannel_Options(TjovSChannelClient_Options* AValue) { FSChannel_Options->Assign(AValue); }

private:
    TOwned<TStringList> FALPNProtocols;
    TOwned<TjovOpenSSLClient_Options> FOpenSSL_Options;
    TOwned<TjovSChannelClient_Options> FSChannel_Options;
};

class TjovSocketProxy_Options : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    bool Enabled = false;
    std::string Host;
    int32_t Port = 0;
    std::string Username;
    std::string Password;
    TwsProxy ProxyType = pxyHTTP;
};

} // namespace jov
