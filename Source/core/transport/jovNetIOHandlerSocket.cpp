#include "jovNetIOHandlerSocket.h"

#include <algorithm>

#include "Files.h"
#include "Text.h"
#include "jovNetSocks.h"
#include "jovNetStackWindows.h"

namespace jov {

namespace {

// The stack's option that leaves the port of a bind to port 0 to the connect that follows.
constexpr TNetSocketOption Net_SO_REUSE_UNICASTPORT = 0x3007;

// Puts a proxy's address in place of the handler's for one connect, and the handler's back afterwards.
class TTargetSwap {
public:
    TTargetSwap(TNetIOHandlerSocket& AHandler, const std::string& AHost, uint16_t APort,
                TNetIPVersion AIPVersion)
        : FHandler(AHandler), FHost(AHandler.Host()), FPort(AHandler.Port()), FIPVersion(AHandler.IPVersion) {
        FHandler.SetHost(AHost);
        FHandler.SetPort(APort);
        FHandler.IPVersion = AIPVersion;
    }
    ~TTargetSwap() {
        try {
            FHandler.SetHost(FHost);
            FHandler.SetPort(FPort);
        } catch (...) {
        }
        FHandler.IPVersion = FIPVersion;
    }
    TTargetSwap(const TTargetSwap&) = delete;
    TTargetSwap& operator=(const TTargetSwap&) = delete;

private:
    TNetIOHandlerSocket& FHandler;
    std::string FHost;
    int32_t FPort;
    TNetIPVersion FIPVersion;
};

} // namespace

TNetIOHandlerSocket::~TNetIOHandlerSocket() {
    ReleaseTransparentProxy();
    TNetSocketHandle* binding = FBinding.exchange(nullptr);
    Free(binding);
}

bool TNetIOHandlerSocket::UseNagle() const {
    if (TNetSocketHandle* binding = Binding()) return binding->UseNagle();
    return FUseNagle;
}

void TNetIOHandlerSocket::SetUseNagle(bool AValue) {
    FUseNagle = AValue;
    if (TNetSocketHandle* binding = Binding()) binding->SetUseNagle(AValue);
}

TNetReuseSocket TNetIOHandlerSocket::ReuseSocket() const {
    if (TNetSocketHandle* binding = Binding()) return binding->ReuseSocket;
    return FReuseSocket;
}

void TNetIOHandlerSocket::SetReuseSocket(TNetReuseSocket AValue) {
    FReuseSocket = AValue;
    if (TNetSocketHandle* binding = Binding()) binding->ReuseSocket = AValue;
}

void TNetIOHandlerSocket::DoBeforeBind() {
    if (OnBeforeBind) OnBeforeBind(this);
}

void TNetIOHandlerSocket::DoAfterBind() {
    if (OnAfterBind) OnAfterBind(this);
}

void TNetIOHandlerSocket::DoSocketAllocated() {
    if (OnSocketAllocated) OnSocketAllocated(this);
}

void TNetIOHandlerSocket::Open() {
    TNetIOHandler::Open();
    TNetSocketHandle* binding = Binding();
    if (binding != nullptr) {
        binding->Reset(true);
    } else {
        binding = New<TNetSocketHandle>(nullptr);
        FBinding.store(binding, std::memory_order_release);
    }
    binding->ClientPortMin = BoundPortMin;
    binding->ClientPortMax = BoundPortMax;
    if (Host().empty() || Port() <= 0) return;
    TNetCustomTransparentProxy* proxy = FProxyBypassed ? nullptr : FTransparentProxy;
    if (proxy == nullptr || !proxy->Enabled()) {
        ConnectToPeer();
        return;
    }
    const std::string host = Host();
    const uint16_t port = static_cast<uint16_t>(Port());
    const TNetIPVersion ipVersion = IPVersion;
    {
        TTargetSwap swap(*this, proxy->Host, proxy->Port, proxy->IPVersion);
        ConnectToPeer();
    }
    proxy->Connect(this, host, port, ipVersion);
}

void TNetIOHandlerSocket::OpenDirect(const std::string& AHost, uint16_t APort, TNetIPVersion AIPVersion) {
    TTargetSwap swap(*this, AHost, APort, AIPVersion);
    const bool bypassed = FProxyBypassed;
    FProxyBypassed = true;
    try {
        Open();
    } catch (...) {
        FProxyBypassed = bypassed;
        throw;
    }
    FProxyBypassed = bypassed;
}

TNetCustomTransparentProxy* TNetIOHandlerSocket::GetTransparentProxy() {
    if (FTransparentProxy == nullptr) {
        FTransparentProxy = New<TNetSocksInfo>(this);
        FImplicitTransparentProxy = true;
    }
    return FTransparentProxy;
}

void TNetIOHandlerSocket::ReleaseTransparentProxy() {
    TNetCustomTransparentProxy* old = FTransparentProxy;
    if (old == nullptr) return;
    FTransparentProxy = nullptr;
    if (FImplicitTransparentProxy) {
        FImplicitTransparentProxy = false;
        Free(old);
    } else {
        old->RemoveFreeNotification(this);
    }
}

void TNetIOHandlerSocket::SetTransparentProxy(TNetCustomTransparentProxy* AValue) {
    if (AValue == FTransparentProxy) return;
    if (AValue == nullptr) {
        ReleaseTransparentProxy();
    } else if (AValue->Owner() != nullptr) {
        ReleaseTransparentProxy();
        FTransparentProxy = AValue;
        AValue->FreeNotification(this);
    } else {
        if (FTransparentProxy != nullptr &&
            (!FImplicitTransparentProxy || typeid(*FTransparentProxy) != typeid(*AValue)))
            ReleaseTransparentProxy();
        if (FTransparentProxy == nullptr) {
            FTransparentProxy = AValue->NewOfSameClass(this);
            FImplicitTransparentProxy = true;
        }
        FTransparentProxy->Assign(AValue);
    }
}

void TNetIOHandlerSocket::Notification(TComponent* AComponent, TOperation Operation) {
    TNetIOHandler::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent != nullptr && AComponent == FTransparentProxy) {
        FTransparentProxy = nullptr;
        FImplicitTransparentProxy = false;
    }
}

void TNetIOHandlerSocket::ConnectToPeer() {
    TNetSocketHandle* binding = Binding();
    JOV_ASSERT(binding != nullptr);
    DoBeforeBind();
    binding->SetIPVersion(IPVersion);
    binding->AllocateSocket(Net_SOCK_STREAM);
    DoSocketAllocated();
    if (!BoundIP.empty()) binding->IP = BoundIP;
    binding->Port = BoundPort;
    binding->ClientPortMin = BoundPortMin;
    binding->ClientPortMax = BoundPortMax;
    binding->ReuseSocket = FReuseSocket;
    // Asked for no local port, the bind leaves the port to the connect, which picks one free for this
    // peer's address and port. A port picked at bind must be free of every socket, those in TIME_WAIT
    // included: after some ten thousand connects a minute that search runs through the whole port range
    // on each bind (milliseconds), and once the range is full the bind fails. A handler of the bind still
    // sees the port it is given there.
    if (BoundPort == 0 && (BoundPortMin == 0 || BoundPortMax == 0) && !OnAfterBind) {
        try {
            binding->SetSockOpt(Net_SOL_SOCKET, Net_SO_REUSE_UNICASTPORT, 1);
        } catch (const ENetSocketError&) {
            // Without the option the bind picks the port itself, as it always could.
        }
    }
    binding->Bind(false);
    binding->SetUseNagle(FUseNagle);
    DoAfterBind();
}

void TNetIOHandlerSocket::Close() {
    TNetSocketHandle* binding = Binding();
    try {
        if (binding != nullptr) binding->CloseSocket();
    } catch (...) {
        TNetIOHandler::Close();
        throw;
    }
    TNetIOHandler::Close();
}

void TNetIOHandlerSocket::AfterAccept() {
    TNetIOHandler::AfterAccept();
    if (TNetSocketHandle* binding = Binding()) IPVersion = binding->IPVersion();
}

bool TNetIOHandlerSocket::Connected() {
    return (BindingAllocated() && TNetIOHandler::Connected()) || !InputBufferIsEmpty();
}

bool TNetIOHandlerSocket::BindingAllocated() const {
    TNetSocketHandle* binding = Binding();
    return binding != nullptr && binding->HandleAllocated();
}

bool TNetIOHandlerSocket::HasSource() {
    return BindingAllocated();
}

int TNetIOHandlerSocket::CheckCallResult(int AResult) {
    return GSocketStack->CheckForSocketError(AResult, {10058, 10053, 10054, 10060});
}

void TNetIOHandlerSocket::RaiseTransportError(int AErrorCode) {
    GSocketStack->RaiseSocketError(AErrorCode);
    // Not reached: the stack raises.
    throw ENetSocketError(AErrorCode, {});
}

std::string TNetIOHandlerSocket::GetDestination() {
    std::string result = Host();
    if (Port() > 0 && Port() != DefaultPort) {
        // An IPv6 address holds colons of its own: brackets keep the text readable back.
        if (result.find(':') != std::string::npos) {
            result.insert(result.begin(), '[');
            result.push_back(']');
        }
        result.push_back(':');
        result += std::to_string(Port());
    }
    return result;
}

namespace {

// The port of a Destination text: trimmed, a number from 0 to 65535, else the default.
int32_t ParsePortText(const std::string& AText, uint16_t ADefault) {
    std::string text = Trim(AText);
    if (text.empty() || text.size() > 5) return ADefault;
    int32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return ADefault;
        value = value * 10 + (c - '0');
    }
    return value <= 65535 ? value : ADefault;
}

} // namespace

void TNetIOHandlerSocket::SetDestination(const std::string& AValue) {
    if (!AValue.empty() && AValue.front() == '[') {
        const size_t close = AValue.find(']');
        if (close != std::string::npos) {
            SetHost(AValue.substr(1, close - 1));
            if (close + 1 < AValue.size() && AValue[close + 1] == ':')
                SetPort(ParsePortText(AValue.substr(close + 2), DefaultPort));
            return;
        }
    }
    const size_t last = AValue.rfind(':');
    if (last == std::string::npos) return;
    if (AValue.find(':') != last) {
        // Several colons and no brackets: an IPv6 address without a port.
        SetHost(AValue);
        return;
    }
    SetHost(AValue.substr(0, last));
    SetPort(ParsePortText(AValue.substr(last + 1), DefaultPort));
}

int64_t TNetIOHandlerSocket::WriteFile(const std::string& AFile, bool AEnableTransferFile) {
    if (!FileExists(AFile)) return 0;
    TNetServeFileFunc serveFile = GServeFileHook.load(std::memory_order_acquire);
    // The kernel copy bypasses the intercept chain, which must see every byte sent.
    if (serveFile != nullptr && AEnableTransferFile && !WriteBufferingActive() && Intercept() == nullptr &&
        BindingAllocated()) {
        CheckForDisconnect(true, true);
        return serveFile(Binding()->Handle(), AFile);
    }
    return TNetIOHandler::WriteFile(AFile, AEnableTransferFile);
}

int64_t TNetIOHandlerSocket::WriteFileContent(int AHandle, int64_t AOffset, int64_t ACount) {
    TNetServeFileRangeFunc serveRange = GServeFileRangeHook.load(std::memory_order_acquire);
    // The kernel copy bypasses the intercept chain, which must see every byte sent.
    if (serveRange == nullptr || ACount <= 0 || WriteBufferingActive() || Intercept() != nullptr ||
        !BindingAllocated() || !KernelCopiesFiles())
        return TNetIOHandler::WriteFileContent(AHandle, AOffset, ACount);
    CheckForDisconnect(true, true);
    BeginWork(wmWrite, ACount);
    struct TFinally {
        TNetIOHandler* Self;
        ~TFinally() { Self->EndWork(wmWrite); }
    } done{this};
    const int64_t sent = serveRange(Binding()->Handle(), AHandle, AOffset, ACount);
    if (sent > 0) DoWork(wmWrite, sent);
    // The file became shorter than the length the peer was told.
    if (sent < ACount) ENetNoDataToRead::Toss(RSNoDataToRead);
    return sent;
}

void TNetIOHandlerSocket::Shutdown() {
    if (TNetSocketHandle* binding = Binding()) binding->Shutdown();
}

} // namespace jov
