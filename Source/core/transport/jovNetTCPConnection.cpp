/*
 * Ties a connection to its transport and runs the exchange of commands and replies over it.
 * SetIOHandler is where a transport is attached or let go: FSocket is the same object seen as a
 * socket transport, or null, and ManagedIOHandler tells whether the connection must free it.
 * SendCmd writes a line and then GetResponse gathers the reply, has LastCmdResult parse it and
 * checks its code against the allowed ones. Disconnect may come from another thread, so it holds a
 * lock and leaves closing a socket to the thread that owns the connection.
 */
#include "jovNetTCPConnection.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>

#include "StringList.h"
#include "Text.h"

namespace jov {

TNetTCPConnection::~TNetTCPConnection() {
    // Deleted without Free: still release the transport while the members it needs exist.
    try {
        ReleaseIOHandler();
    } catch (...) {
    }
    if (FIntercept != nullptr) {
        // Without this the intercept would later notify a connection that no longer exists.
        FIntercept->RemoveFreeNotification(this);
        FIntercept = nullptr;
    }
}

// Errors are swallowed so that destruction goes on. The destructor's own release then finds no
// transport and returns at once.
void TNetTCPConnection::BeforeDestruction() {
    try {
        ReleaseIOHandler();
    } catch (...) {
    }
    TNetComponent::BeforeDestruction();
}

void TNetTCPConnection::ReleaseIOHandler() {
    if (FIOHandler == nullptr) return;
    // A transport that is already closed is not closed again (its intercept would hear of it twice),
    // but a socket it still holds is released.
    try {
        if (FIOHandler->Opened() || (FSocket != nullptr && FSocket->BindingAllocated())) FIOHandler->Close();
    } catch (...) {
    }
    SetIOHandler(nullptr);
}

// The transport is being destroyed elsewhere, so it is only forgotten, neither closed nor freed.
// Clearing ManagedIOHandler keeps the flag from applying to a transport that is gone.
void TNetTCPConnection::IOHandlerFreed(TComponent* AComponent) {
    if (AComponent != FIOHandler) return;
    FIOHandler = nullptr;
    FSocket = nullptr;
    ManagedIOHandler = false;
}

void TNetTCPConnection::InitializeComponent() {
    TNetComponent::InitializeComponent();
    // GetInternalResponse asks this class which line ends a reply.
    FReplyClass = ReplyClassOf();
}

void TNetTCPConnection::SetGreeting(TNetReply* AValue) {
    Greeting()->Assign(AValue);
}

TNetConnectionIntercept* TNetTCPConnection::GetIntercept() {
    return FIOHandler != nullptr ? FIOHandler->Intercept() : FIntercept;
}

void TNetTCPConnection::SetIntercept(TNetConnectionIntercept* AValue) {
    // Checked before anything changes, so a refusal leaves both intercepts as they were. Null
    // passes and is handed on to the transport as well.
    if (AValue != nullptr && FIOHandler != nullptr && FIOHandler->Intercept() != nullptr &&
        FIOHandler->Intercept() != AValue)
        throw ENetException(RSInterceptIsDifferent);
    if (FIntercept != AValue) {
        if (FIntercept != nullptr) FIntercept->RemoveFreeNotification(this);
        FIntercept = AValue;
        if (FIntercept != nullptr) FIntercept->FreeNotification(this);
    }
    if (FIOHandler != nullptr) FIOHandler->SetIntercept(AValue);
}

// Assigning the transport already held changes nothing, its ownership included. A conflict of
// intercepts is raised before the old transport is let go, so a refused assignment keeps it.
void TNetTCPConnection::SetIOHandler(TNetIOHandler* AValue) {
    if (AValue == FIOHandler) return;
    if (AValue != nullptr && FIntercept != nullptr && AValue->Intercept() != nullptr &&
        AValue->Intercept() != FIntercept)
        throw ENetException(RSInterceptIsDifferent);
    // The fields are emptied before the old transport is freed, so a removal notice for it no
    // longer matches in IOHandlerFreed and code run meanwhile does not find it here.
    TNetIOHandler* old = FIOHandler;
    FIOHandler = nullptr;
    FSocket = nullptr;
    if (old != nullptr) {
        old->SetWorkTarget(nullptr);
        old->RemoveFreeNotification(this);
        if (ManagedIOHandler) {
            ManagedIOHandler = false;
            Free(old);
        }
    }
    // A transport counts as the caller's until InstallManagedIOHandler sets the flag after this
    // returns.
    ManagedIOHandler = false;
    if (AValue != nullptr) {
        AValue->FreeNotification(this);
        AValue->SetWorkTarget(this);
        // Without an intercept of the connection, the one the transport brought along stays in
        // use.
        if (FIntercept != nullptr) AValue->SetIntercept(FIntercept);
        FSocket = dynamic_cast<TNetIOHandlerSocket*>(AValue);
    }
    // Set last: if a step above throws, the connection is left without a transport rather than
    // with a half attached one.
    FIOHandler = AValue;
}

void TNetTCPConnection::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent != nullptr) {
        if (AComponent == FIntercept) FIntercept = nullptr;
        IOHandlerFreed(AComponent);
    }
    TNetComponent::Notification(AComponent, Operation);
}

void TNetTCPConnection::CreateIOHandler(TNetIOHandlerClass ABaseType) {
    // Installing replaces the present transport, and frees it if owned, so this is refused while
    // connected.
    if (Connected()) throw ENetException(RSIOHandlerCannotChange);
    TNetIOHandler* handler = ABaseType != nullptr ? TNetIOHandler::MakeIOHandler(ABaseType, this)
                                                  : TNetIOHandler::MakeDefaultIOHandler(this);
    if (handler == nullptr) throw ENetException(Format(RSIOHandlerTypeNotInstalled, "TNetIOHandler"));
    InstallManagedIOHandler(handler);
}

// Takes ownership from the moment of the call: if SetIOHandler refuses the handler it is freed
// here, and the caller must not free it again.
void TNetTCPConnection::InstallManagedIOHandler(TNetIOHandler* AHandler) {
    try {
        SetIOHandler(AHandler);
    } catch (...) {
        Free(AHandler);
        throw;
    }
    // Must follow SetIOHandler, which clears the flag.
    ManagedIOHandler = true;
}

bool TNetTCPConnection::Connected() {
    return FIOHandler != nullptr && FIOHandler->Connected();
}

// An empty id means that no thread has claimed the connection; then any caller counts as the owner
// and may close it directly.
bool TNetTCPConnection::IsOwnerThread() const {
    const std::thread::id owner = OwnerThread();
    return owner == std::thread::id() || owner == std::this_thread::get_id();
}

// Reports a disconnection once, whichever thread asks first. Say A owns the connection and blocks
// in a read while B calls this: B sets FDisconnectReported, shuts the socket down and raises the
// events. A wakes, calls this in turn, clears the flag and closes the descriptor without raising
// them again. On a transport that was not open the call is silent.
void TNetTCPConnection::Disconnect(bool ANotifyPeer) {
    std::lock_guard<TCriticalSection> guard(*FDisconnectLock.Get());
    const bool owner = IsOwnerThread();
    // Noted before the goodbye: testing Connected may itself find the peer gone and close the transport,
    // which still is a disconnection to report.
    const bool wasOpened = FIOHandler != nullptr && FIOHandler->Opened();
    // The goodbye and the test for it use the transport's buffers, which only the owner may touch.
    if (owner && ANotifyPeer && wasOpened) {
        // A goodbye that fails must not keep the transport from being closed.
        try {
            if (Connected()) DisconnectNotifyPeer();
        } catch (...) {
        }
    }
    TNetIOHandler* handler = FIOHandler;
    if (handler == nullptr || !wasOpened) return;
    if (FDisconnectReported.load(std::memory_order_acquire)) {
        // Another thread reported it and woke us; closing the descriptor is left to the owner.
        if (owner) {
            FDisconnectReported.store(false, std::memory_order_release);
            if (handler->Opened()) handler->Close();
        }
        return;
    }
    DoStatus(hsDisconnecting);
    std::exception_ptr failure;
    try {
        if (owner) {
            // The goodbye may have closed it already; the events below are still raised.
            if (handler->Opened()) handler->Close();
        } else {
            // Set before anything that may run handlers, so a nested Disconnect returns at once.
            FDisconnectReported.store(true, std::memory_order_release);
            // Shutdown wakes the owner but leaves the descriptor open for it to close. A transport
            // that is not a socket is closed from this thread instead.
            if (FSocket != nullptr)
                FSocket->Shutdown();
            else
                handler->Close();
        }
    } catch (...) {
        // Kept until the events are out, so that a failing close is still reported as a
        // disconnection, and then passed on.
        failure = std::current_exception();
    }
    DoDisconnected();
    DoStatus(hsDisconnected);
    if (failure) std::rethrow_exception(failure);
}

void TNetTCPConnection::DoDisconnected() {
    if (OnDisconnected) OnDisconnected(this);
}

void TNetTCPConnection::CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected) {
    if (FIOHandler != nullptr)
        FIOHandler->CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
    else if (ARaiseExceptionIfDisconnected)
        throw ENetException(RSNotConnected);
}

// Tests only that a transport is assigned, not that it is open.
void TNetTCPConnection::CheckConnected() {
    if (FIOHandler == nullptr) throw ENetNotConnected(RSNotConnected);
}

void TNetTCPConnection::GetInternalResponse(const INetTextEncodingPtr& AEncoding) {
    CheckConnected();
    TStringList lines;
    // A reply is gathered in memory: a peer that never ends one is stopped at the transport's cap.
    const int64_t cap = FIOHandler->MaxDataSize;
    int64_t total = 0;
    for (;;) {
        std::string line = FIOHandler->ReadLnWait(INT_MAX, AEncoding);
        // The 2 stands for the line end, which the returned line lacks. With a cap of 10, a line
        // of 5 octets counts 7 and passes; a second one makes 14 and raises, even if it would end
        // the reply. A cap of 0 or less sets no limit.
        total += static_cast<int64_t>(line.size()) + 2;
        if (cap > 0 && total > cap) {
            // What is left of it is dropped with the connection.
            FIOHandler->InputBuffer()->Clear();
            FIOHandler->Close();
            throw ENetIOHandlerMaxDataSizeExceeded(RSMaxDataSizeExceeded);
        }
        lines.Add(line);
        if (FReplyClass.IsEndMarker(line)) break;
    }
    // Reached only with a whole reply, so a read that fails midway leaves the previous result in
    // LastCmdResult.
    LastCmdResult()->SetFormattedReply(lines);
}

// An empty list allows every code. With 250 and 251 allowed, 550 raises the error of the last
// reply.
int16_t TNetTCPConnection::CheckResponse(int16_t AResponse, const std::vector<int16_t>& AAllowedResponses) {
    if (!AAllowedResponses.empty() &&
        std::find(AAllowedResponses.begin(), AAllowedResponses.end(), AResponse) == AAllowedResponses.end())
        RaiseExceptionForLastCmdResult();
    return AResponse;
}

std::string TNetTCPConnection::CheckResponse(const std::string& AResponse,
                                             const std::string& AAllowedResponse) {
    // The comparison ignores case, and an empty AAllowedResponse accepts any code.
    if (!AAllowedResponse.empty() && !SameText(AAllowedResponse, AResponse)) RaiseExceptionForLastCmdResult();
    return AResponse;
}

int16_t TNetTCPConnection::GetResponse(const std::vector<int16_t>& AAllowedResponses,
                                       const INetTextEncodingPtr& AEncoding) {
    GetInternalResponse(AEncoding);
    return CheckResponse(static_cast<int16_t>(LastCmdResult()->NumericCode()), AAllowedResponses);
}

int16_t TNetTCPConnection::GetResponse(int16_t AAllowedResponse, const INetTextEncodingPtr& AEncoding) {
    // -1 stands for any code and becomes the empty list, which CheckResponse lets pass.
    if (AAllowedResponse == -1) return GetResponse(std::vector<int16_t>{}, AEncoding);
    return GetResponse(std::vector<int16_t>{AAllowedResponse}, AEncoding);
}

std::string TNetTCPConnection::GetResponse(const std::string& AAllowedResponse,
                                           const INetTextEncodingPtr& AEncoding) {
    GetInternalResponse(AEncoding);
    return CheckResponse(LastCmdResult()->Code(), AAllowedResponse);
}

// Must not return, or CheckResponse would hand a refused code back as an accepted one.
void TNetTCPConnection::RaiseExceptionForLastCmdResult() {
    LastCmdResult()->RaiseReplyError();
    // Only a reply class that breaks its contract gets here.
    throw ENetReplyError(LastCmdResult()->Text().Text());
}

int16_t TNetTCPConnection::SendCmd(const std::string& AOut, const std::vector<int16_t>& AResponse,
                                   const INetTextEncodingPtr& AEncoding) {
    CheckConnected();
    // PrepareCommand works on a copy, so the caller's text stays as it was.
    std::string cmd = AOut;
    PrepareCommand(cmd);
    FIOHandler->WriteLn(cmd, AEncoding);
    return GetResponse(AResponse, AEncoding);
}

int16_t TNetTCPConnection::SendCmd(const std::string& AOut, int16_t AResponse,
                                   const INetTextEncodingPtr& AEncoding) {
    if (AResponse == -1) return SendCmd(AOut, std::vector<int16_t>{}, AEncoding);
    return SendCmd(AOut, std::vector<int16_t>{AResponse}, AEncoding);
}

std::string TNetTCPConnection::SendCmd(const std::string& AOut, const std::string& AResponse,
                                       const INetTextEncodingPtr& AEncoding) {
    CheckConnected();
    std::string cmd = AOut;
    PrepareCommand(cmd);
    FIOHandler->WriteLn(cmd, AEncoding);
    return GetResponse(AResponse, AEncoding);
}

void TNetTCPConnection::WriteHeader(TStrings* AHeader) {
    CheckConnected();
    // A write buffer the caller already opened stays the caller's: it is neither closed nor
    // cancelled here, and the header simply joins it.
    const bool opened = !FIOHandler->WriteBufferingActive();
    if (opened) FIOHandler->WriteBufferOpen();
    try {
        for (int i = 0; i < AHeader->Count(); ++i) {
            std::string line = AHeader->Strings(i);
            const auto eq = line.find('=');
            // Only the first equals sign is replaced: "Name=a=b" goes out as "Name: a=b". A line
            // without one is sent unchanged.
            if (eq != std::string::npos) line.replace(eq, 1, ": ");
            FIOHandler->WriteLn(line);
        }
        // The empty line marks the end of the header for the peer.
        FIOHandler->WriteLn();
        if (opened) FIOHandler->WriteBufferClose();
    } catch (...) {
        // Cancels only the buffer opened here, and a failure of that does not hide the error being
        // passed on.
        if (opened) {
            try {
                FIOHandler->WriteBufferCancel();
            } catch (...) {
            }
        }
        throw;
    }
}

void TNetTCPConnection::WriteRFCStrings(TStrings* AStrings) {
    CheckConnected();
    FIOHandler->WriteRFCStrings(AStrings, true);
}

} // namespace jov
