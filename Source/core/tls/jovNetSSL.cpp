/*
 * Routes the bytes of a TLS transport and keeps the process-wide list of TLS providers. While
 * FPassThrough is on, reads and writes go to the plain socket stack; once it is off, they go to
 * the derived class's RecvEncrypted and SendEncrypted. The registry exists from StartUpSSLUnit to
 * ShutDownSSLUnit, so RegisterSSL has an effect only between the two.
 */
#include "jovNetSSL.h"

#include <atomic>

namespace jov {

void TNetSSLIOHandlerSocketBase::SetPassThrough(bool AValue) {
    FPassThrough = AValue;
}

int TNetSSLIOHandlerSocketBase::ReadDataFromSource(TNetBytes& VBuffer) {
    if (FPassThrough) return TNetIOHandlerStack::ReadDataFromSource(VBuffer);
    return RecvEncrypted(VBuffer);
}

int TNetSSLIOHandlerSocketBase::WriteDataToTarget(const TNetBytes& ABuffer, int AOffset, int ALength) {
    if (FPassThrough) return TNetIOHandlerStack::WriteDataToTarget(ABuffer, AOffset, ALength);
    return SendEncrypted(ABuffer, AOffset, ALength);
}

// ---- Provider registry --------------------------------------------------------------------------------

void TNetSSLRegEntry::Assign(TPersistent* ASource) {
    // The cast gives nullptr for a null source as well as for one of another type, so both are
    // left to the base class.
    auto* source = dynamic_cast<TNetSSLRegEntry*>(ASource);
    if (source == nullptr) {
        TCollectionItem::Assign(ASource);
        return;
    }
    ProductName = source->ProductName;
    Vendor = source->Vendor;
    Copyright = source->Copyright;
    Description = source->Description;
    URL = source->URL;
    ClientClass = source->ClientClass;
    ServerClass = source->ServerClass;
}

namespace {

// Made and freed by the start-up rows, which run one at a time.
std::atomic<TNetSSLRegistry*> GRegistry{nullptr};

} // namespace

TNetSSLRegistry* GSSLRegistry() {
    return GRegistry.load(std::memory_order_acquire);
}

void RegisterSSL(const std::string& AProduct, const std::string& AVendor, const std::string& ACopyright,
                 const std::string& ADescription, const std::string& AURL, TNetClientSSLClass AClientClass,
                 TNetServerSSLClass AServerClass) {
    TNetSSLRegistry* registry = GSSLRegistry();
    if (registry == nullptr) return;
    TNetSSLRegEntry* entry = registry->Add();
    entry->ProductName = AProduct;
    entry->Vendor = AVendor;
    entry->Copyright = ACopyright;
    entry->Description = ADescription;
    entry->URL = AURL;
    entry->ClientClass = AClientClass;
    entry->ServerClass = AServerClass;
}

void StartUpSSLUnit() {
    // A repeated call keeps the existing registry with its entries.
    if (GSSLRegistry() == nullptr) GRegistry.store(New<TNetSSLRegistry>(), std::memory_order_release);
}

void ShutDownSSLUnit() {
    // The pointer is taken out before the object is freed, so a look-up from here on gets nullptr
    // instead of a registry that is being destroyed.
    TNetSSLRegistry* registry = GRegistry.exchange(nullptr, std::memory_order_acq_rel);
    Free(registry);
}

} // namespace jov
