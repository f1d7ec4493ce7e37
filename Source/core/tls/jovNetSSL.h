// The TLS transports' common ground: a socket IOHandler that runs its bytes through a TLS session once
// PassThrough is off, a server IOHandler that makes such transports, and the process-wide list of TLS
// providers.
#pragma once

#include <string>
#include <typeinfo>

#include "Objects.h"
#include "jovNetIOHandlerStack.h"
#include "jovNetServerIOHandler.h"

namespace jov {

// Keeps a TLS transport's PassThrough on for a scope (the connect runs in the clear), whichever way the
// scope ends.
class TPassThroughScope {
public:
    explicit TPassThroughScope(bool& AFlag) : FFlag(AFlag), FSaved(AFlag) { FFlag = true; }
    ~TPassThroughScope() { FFlag = FSaved; }
    TPassThroughScope(const TPassThroughScope&) = delete;
    TPassThroughScope& operator=(const TPassThroughScope&) = delete;

private:
    bool& FFlag;
    bool FSaved;
};

class TNetSSLIOHandlerSocketBase : public TNetIOHandlerStack {
public:
    explicit TNetSSLIOHandlerSocketBase(TComponent* AOwner = nullptr) : TNetIOHandlerStack(AOwner) {}

    // True: the bytes go to the socket as they are. Turning it off on an open socket starts TLS.
    bool PassThrough() const { return FPassThrough; }
    virtual void SetPassThrough(bool AValue);
    // A connection accepted by a server (it runs the server side of the handshake).
    bool IsPeer = false;
    // The URI whose host names the server to verify and is sent for SNI; empty: the destination host.
    std::string URIToCheck;

    // A new IOHandler with the same settings (the caller owns it).
    virtual TNetSSLIOHandlerSocketBase* Clone() = 0;
    virtual void StartSSL() = 0;

    int ReadDataFromSource(TNetBytes& VBuffer) override;
    int WriteDataToTarget(const TNetBytes& ABuffer, int AOffset, int ALength) override;

protected:
    virtual int RecvEncrypted(TNetBytes& VBuffer) = 0;
    virtual int SendEncrypted(const TNetBytes& ABuffer, int AOffset, int ALength) = 0;

    bool FPassThrough = true;
};

class TNetServerIOHandlerSSLBase : public TNetServerIOHandler {
public:
    explicit TNetServerIOHandlerSSLBase(TComponent* AOwner = nullptr) : TNetServerIOHandler(AOwner) {}

    // A transport for an outgoing connection with this server's TLS settings (the caller owns it).
    virtual TNetSSLIOHandlerSocketBase* MakeClientIOHandler() = 0;
    TNetIOHandler* MakeClientIOHandler(TNetYarn* /*AYarn*/) override { return MakeClientIOHandler(); }
    // The data connections of a file-transfer server (active and passive).
    virtual TNetSSLIOHandlerSocketBase* MakeFTPSvrPort() = 0;
    virtual TNetSSLIOHandlerSocketBase* MakeFTPSvrPasv() = 0;
};

// ---- Provider registry --------------------------------------------------------------------------------

// A client class: an IOHandler class derived from TNetSSLIOHandlerSocketBase.
using TNetClientSSLClass = TNetIOHandlerClass;

// A server class: what the registry needs to make one.
struct TNetServerSSLClassRec {
    const std::type_info* Type;
    TNetServerIOHandlerSSLBase* (*Create)(TComponent* AOwner);
};
using TNetServerSSLClass = const TNetServerSSLClassRec*;

template <typename T> TNetServerSSLClass ServerSSLClassOf() {
    static_assert(std::is_base_of_v<TNetServerIOHandlerSSLBase, T>);
    static const TNetServerSSLClassRec rec{
        &typeid(T), [](TComponent* AOwner) -> TNetServerIOHandlerSSLBase* { return New<T>(AOwner); }};
    return &rec;
}

class TNetSSLRegEntry : public TCollectionItem {
public:
    explicit TNetSSLRegEntry(TCollection* ACollection) : TCollectionItem(ACollection) {}

    std::string ProductName, Vendor, Copyright, Description, URL;
    TNetClientSSLClass ClientClass = nullptr;
    TNetServerSSLClass ServerClass = nullptr;

    void Assign(TPersistent* ASource) override;
};

class TNetSSLRegistry : public TCollection {
public:
    TNetSSLRegistry() : TCollection(ItemClass<TNetSSLRegEntry>()) {}

    TNetSSLRegEntry* Add() { return static_cast<TNetSSLRegEntry*>(TCollection::Add()); }
    TNetSSLRegEntry* Items(int AIndex) const {
        return static_cast<TNetSSLRegEntry*>(TCollection::Items(AIndex));
    }
};

// The process's registry; nullptr outside start-up and shutdown of this unit.
TNetSSLRegistry* GSSLRegistry();
// Appends an entry (nothing without a registry).
void RegisterSSL(const std::string& AProduct, const std::string& AVendor, const std::string& ACopyright,
                 const std::string& ADescription, const std::string& AURL, TNetClientSSLClass AClientClass,
                 TNetServerSSLClass AServerClass);

// This unit's start-up and shutdown steps: the registry is made and freed.
void StartUpSSLUnit();
void ShutDownSSLUnit();

} // namespace jov
