#include "jovNetIOHandlerStack.h"

#include "jovNetAntiFreezeBase.h"
#include "jovNetStackBSDBase.h"

#include <sys/socket.h>

#include <limits>
#include <typeinfo>

namespace jov {

namespace {

// The connect time-out of a main thread that keeps its window alive meanwhile.
constexpr int AntiFreezeConnectTimeout = 120000;

bool IsAddressOf(const std::string& AHost, TNetIPVersion AIPVersion) {
    if (AIPVersion == Net_IPv6) {
        TIPv6Address words{};
        bool error = false;
        TryParseIPv6Text(AHost, words, error);
        return !error;
    }
    return TNetStack::IsIP(AHost);
}

} // namespace

bool TNetIOHandlerStack::Connected() {
    ReadFromSource(false, 0, false);
    return TNetIOHandlerSocket::Connected();
}

bool TNetIOHandlerStack::Readable(int AMSec) {
    TNetSocketHandle* binding = Binding();
    if (binding == nullptr) RaiseClosedByPeer();
    // Without a time-out the blocking receive that follows waits by itself (and a shutdown from another
    // thread wakes it), so the readiness wait would only cost a system call per read.
    if (AMSec < 0 && AMSec != NetTimeoutDefault && binding->HandleAllocated() &&
        !TNetAntiFreezeBase::ShouldUse())
        return true;
    return binding->Readable(AMSec);
}

int TNetIOHandlerStack::ReadDataFromSource(TNetBytes& VBuffer) {
    TNetSocketHandle* binding = Binding();
    JOV_ASSERT(binding != nullptr);
    return binding->Receive(VBuffer);
}

int TNetIOHandlerStack::WriteDataToTarget(const TNetBytes& ABuffer, int AOffset, int ALength) {
    TNetSocketHandle* binding = Binding();
    JOV_ASSERT(binding != nullptr);
    return binding->Send(ABuffer, AOffset, ALength);
}

void TNetIOHandlerStack::WriteGathered(const TNetBytes& AHead, const uint8_t* AData, size_t ACount) {
    // Not for a subclass (a TLS socket writes records of its own), a write buffer to fill, or an intercept
    // that must see the octets as one array: they take the one array as before.
    auto* stack = dynamic_cast<TNetStackBSDBase*>(GSocketStack.Get());
    if (typeid(*this) != typeid(TNetIOHandlerStack) || FWriteBuffer || FIntercept != nullptr ||
        stack == nullptr || ACount > static_cast<size_t>(std::numeric_limits<int>::max()) - AHead.size()) {
        TNetIOHandlerSocket::WriteGathered(AHead, AData, ACount);
        return;
    }
    CheckForDisconnect(true, true);
    TNetSocketHandle* binding = Binding();
    JOV_ASSERT(binding != nullptr);
    const TNetStackSocketHandle socket = binding->Handle();
    const int head = static_cast<int>(AHead.size());
    WriteAll(head + static_cast<int>(ACount), [&](int AAt, int ARest) {
        if (AAt < head)
            return stack->SendOnSocket(socket, AHead.data() + AAt, head - AAt,
                                       ARest > head - AAt ? MSG_MORE : 0);
        return stack->SendOnSocket(socket, AData + (AAt - head), ARest, 0);
    });
}

void TNetIOHandlerStack::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
    bool disconnected = false;
    if (ClosedGracefully()) {
        if (BindingAllocated()) {
            Close();
            DoStatus(hsDisconnected);
        }
        disconnected = true;
    } else {
        disconnected = !BindingAllocated();
    }
    if (disconnected && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty()))
        RaiseClosedByPeer();
}

void TNetIOHandlerStack::ConnectToPeer() {
    try {
        TNetIOHandlerSocket::ConnectToPeer();
        TNetSocketHandle* binding = Binding();
        const std::string host = Host();
        std::string address = host;
        if (!IsAddressOf(host, IPVersion)) {
            DoStatus(hsResolving, {host});
            address = GSocketStack->ResolveHost(host, IPVersion);
        }
        binding->SetPeer(address, static_cast<uint16_t>(Port()), IPVersion);
        DoStatus(hsConnecting, {address});
        int timeout = ConnectTimeout;
        if (timeout <= 0 && TNetAntiFreezeBase::ShouldUse()) timeout = AntiFreezeConnectTimeout;
        if (timeout > 0)
            binding->ConnectWithTimeout(timeout);
        else
            binding->Connect();
    } catch (...) {
        // Nothing half-open stays behind: the socket is released on the owner's thread.
        try {
            Close();
        } catch (...) {
        }
        throw;
    }
}

void StartUpIOHandlerStackUnit() {
    TNetIOHandler::SetDefaultClass(IOHandlerClassOf<TNetIOHandlerStack>());
}

} // namespace jov
