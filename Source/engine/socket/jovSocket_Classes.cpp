/*
 * Holds the locking, identity and option-copying code that connections and components build on.
 * Callers bracket their own work with matching enter and leave calls, on one main lock or on one
 * of six indexed locks. A connection's text fields have a separate mutex held just for a copy, so
 * reading an address does not wait for a frame writer. The option classes copy from a source of
 * their own type and hand other sources to their base class.
 */
#include "jovSocket_Classes.h"

#include <algorithm>
#include <cstring>

#include "Lists.h"
#include "jovBase_Helpers.h"
#include "jovNetSSLOpenSSLContext.h"

namespace jov {

// ---- TjovSocketConnection_Base ----

void TjovSocketConnection_Base::BeforeDestruction() {
    FFreed.store(true);
    TObject::BeforeDestruction();
}

TjovCriticalSection& TjovSocketConnection_Base::ArrayLock(int AIndex) {
    // The check has to come before the cast: -1 converted to size_t would become a huge index far
    // outside the array.
    if (AIndex < 0 || AIndex >= jovCSArrayCount) ListIndexError(AIndex);
    return *CSArray[static_cast<size_t>(AIndex)].Get();
}

void TjovSocketConnection_Base::DoEnterCS() {
    CS.Acquire();
}
void TjovSocketConnection_Base::DoEnterCSArray(int AIndex) {
    ArrayLock(AIndex).Acquire();
}
void TjovSocketConnection_Base::DoLeaveCS() {
    CS.Release();
}
void TjovSocketConnection_Base::DoLeaveCSArray(int AIndex) {
    ArrayLock(AIndex).Release();
}

std::string TjovSocketConnection_Base::GetGuid() {
    // The lock covers both the test and the fill, so two threads making the first read cannot each
    // store a Guid; the second finds FGuid[0] set and returns the same digits.
    std::lock_guard<std::mutex> guard(FFieldLock);
    if (FGuid[0] == 0) {
        const std::string made = NewGuidText();
        // The copy is capped at the 32 bytes of FGuid. 32 digits fill it completely and leave no
        // terminating zero, so the length below must come from strnlen with a bound, not from
        // strlen.
        std::memcpy(FGuid, made.data(), std::min(made.size(), sizeof FGuid));
    }
    return std::string(FGuid, strnlen(FGuid, sizeof FGuid));
}

std::string TjovSocketConnection_Base::GetIP() {
    std::lock_guard<std::mutex> guard(FFieldLock);
    return FIP;
}

std::string TjovSocketConnection_Base::GetLocalIP() {
    std::lock_guard<std::mutex> guard(FFieldLock);
    return FLocalIP;
}

void TjovSocketConnection_Base::StoreAddresses(const std::string& AIP, int32_t APort,
                                               const std::string& ALocalIP, int32_t ALocalPort) {
    // The strings need the mutex; the ports are atomics because their getters read them without
    // it. Each getter is consistent by itself, but four separate calls are not one snapshot.
    std::lock_guard<std::mutex> guard(FFieldLock);
    FIP = AIP;
    FLocalIP = ALocalIP;
    FPort.store(APort);
    FLocalPort.store(ALocalPort);
}

std::exception_ptr TjovSocketConnection_Base::RawException() const {
    // The returned copy holds its own reference, so the exception stays alive for the caller even
    // if SetRawException replaces the field meanwhile.
    std::lock_guard<std::mutex> guard(FFieldLock);
    return FRawException;
}

void TjovSocketConnection_Base::SetRawException(std::exception_ptr AValue) {
    std::lock_guard<std::mutex> guard(FFieldLock);
    FRawException = std::move(AValue);
}

// ---- TjovSocketComponent_Base ----

TjovSocketComponent_Base::TjovSocketComponent_Base(TComponent* AOwner) : TjovComponent_Base(AOwner) {}

// Unlike a connection's locks, which are made on demand, these are plain members that exist as
// soon as the component does.
TjovCriticalSection& TjovSocketComponent_Base::ArrayLock(int AIndex) {
    if (AIndex < 0 || AIndex >= jovCSArrayCount) ListIndexError(AIndex);
    return CSArray[static_cast<size_t>(AIndex)];
}

void TjovSocketComponent_Base::DoEnterCS() {
    CS.Acquire();
}
void TjovSocketComponent_Base::DoEnterCSArray(int AIndex) {
    ArrayLock(AIndex).Acquire();
}
void TjovSocketComponent_Base::DoLeaveCS() {
    CS.Release();
}
void TjovSocketComponent_Base::DoLeaveCSArray(int AIndex) {
    ArrayLock(AIndex).Release();
}

void TjovSocketComponent_Base::ReleaseConnection(TjovSocketConnection_Base*& Connection) {
    // The mark must come before the free, since the object cannot be written to afterwards.
    // BeforeDestruction sets it again for objects freed by another route.
    if (Connection) Connection->SetFreed(true);
    FreeObjectAndNil(Connection);
}

// ---- option classes ----

void TjovSocketKeepAlive::Assign(TPersistent* Source) {
    // The cast gives null for a null source as well as for an unrelated type, so both take the
    // else branch. The other option classes follow the same pattern.
    if (auto* src = dynamic_cast<TjovSocketKeepAlive*>(Source)) {
        Enabled = src->Enabled;
        Interval = src->Interval;
        Time = src->Time;
    } else {
        TPersistent::Assign(Source);
    }
}

void TjovSocketLogFile::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovSocketLogFile*>(Source)) {
        Enabled = src->Enabled;
        FileName = src->FileName;
    } else {
        TPersistent::Assign(Source);
    }
}

void TjovSocketThrottle::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovSocketThrottle*>(Source)) {
        Enabled = src->Enabled;
        BitsPerSec = src->BitsPerSec;
    } else {
        TPersistent::Assign(Source);
    }
}

void TjovSocketOpenSSL_Options::Assign(TPersistent* Source) {
    // The client subclass inherits this unchanged, so a plain options object and a client one can
    // each be assigned to the other.
    if (auto* src = dynamic_cast<TjovSocketOpenSSL_Options*>(Source)) {
        APIVersion = src->APIVersion;
    } else {
        TPersistent::Assign(Source);
    }
}

void TjovSocketSChannel_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovSocketSChannel_Options*>(Source)) {
        CertHash = src->CertHash;
        CertStoreName = src->CertStoreName;
        CertStorePath = src->CertStorePath;
    } else {
        TPersistent::Assign(Source);
    }
}

// Both TLS Assign methods copy the common fields through here, so a field added to the base class
// needs a line here to be carried over.
void TjovSocketTLS_Options_Base::AssignBase(const TjovSocketTLS_Options_Base& ASource) {
    CertFile = ASource.CertFile;
    KeyFile = ASource.KeyFile;
    Password = ASource.Password;
    RootCertFile = ASource.RootCertFile;
    VerifyCertificate = ASource.VerifyCertificate;
    VerifyDepth = ASource.VerifyDepth;
    Version = ASource.Version;
}

bool TjovSocketTLS_Options_Base::OpenSSLMethod(TNetSSLVersion& AMethod) const {
    switch (Version) {
    case tls1_0:
        AMethod = sslvTLSv1;
        return true;
    case tls1_1:
        AMethod = sslvTLSv1_1;
        return true;
    case tls1_2:
        AMethod = sslvTLSv1_2;
        return true;
    case tls1_3:
        AMethod = sslvTLSv1_3;
        return true;
    // Besides tlsUndefined, a version added to the enumeration without a case of its own would end
    // here and report that no method was chosen.
    default:
        return false;
    }
}

void TjovSocketTLS_Options_Base::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovSocketTLS_Options_Base*>(Source)) {
        AssignBase(*src);
    } else {
        TPersistent::Assign(Source);
    }
}

// The three owned objects are created here and never replaced, so pointers from the getters stay
// valid for this object's life and the setters can copy without a null check.
TjovSocketTLS_Options::TjovSocketTLS_Options()
    : FALPNProtocols(MakeOwned<TStringList>()), FOpenSSL_Options(MakeOwned<TjovOpenSSLClient_Options>()),
      FSChannel_Options(MakeOwned<TjovSChannelClient_Options>()) {}

TjovSocketTLS_Options::~TjovSocketTLS_Options() = default;

void TjovSocketTLS_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovSocketTLS_Options*>(Source)) {
        // Leaves early so that the protocol list and the OpenSSL options are not assigned from
        // themselves.
        if (src == this) return;
        AssignBase(*src);
        IOHandler = src->IOHandler;
        FALPNProtocols->Assign(src->ALPNProtocols());
        FOpenSSL_Options->Assign(src->OpenSSL_Options());
    } else {
        // The base class tests the type again: other TLS options still supply their common fields,
        // and a source of no TLS type goes on to TPersistent.
        TjovSocketTLS_Options_Base::Assign(Source);
    }
}

void TjovSocketProxy_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovSocketProxy_Options*>(Source)) {
        Enabled = src->Enabled;
        Host = src->Host;
        Port = src->Port;
        Username = src->Username;
        Password = src->Password;
        ProxyType = src->ProxyType;
    } else {
        TPersistent::Assign(Source);
    }
}

} // namespace jov
