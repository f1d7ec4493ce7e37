/*
 * Carries out HTTP requests, setting up a token, a traffic log and a TLS transport before the
 * inherited client does the exchange. PerformRequest goes to DoRequest, which works out scheme and
 * host:port from the URL, then runs PrepareAuthToken, ApplyLog and SelectTransport in that order
 * and calls the inherited PerformRequest. Token events may come on another thread: they pass
 * through a relay shared with the token component and store their result under FTokenLock, where
 * the waiting request picks it up.
 */
#include "jovHTTP_Client.h"

#include <chrono>

#include "Exceptions.h"
#include "Format.h"
#include "Text.h"
#include "jovHTTP_JWT_Client.h"
#include "jovHTTP_OAuth_Client.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetSSLOpenSSLContext.h"
#include "jovNetURI.h"
#include "jovSSL_SChannel_Net.h"
#include "jovSocket_Classes_Net.h"

namespace jov {

// ---- option classes ----

void TjovNetHTTPTLS_Options::Assign(TPersistent* Source) {
    TjovTCPTLS_Options::Assign(Source);
    // The cast is to the wider TjovSocketTLS_Options, so the SChannel sub-options are also taken
    // from a source that is not of this class. Assigning an object to itself skips the copy.
    if (auto* src = dynamic_cast<TjovSocketTLS_Options*>(Source))
        if (src != this) SChannel_Options()->Assign(src->SChannel_Options());
}

void TjovHttpLogFile::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovHttpLogFile*>(Source))
        FileName = src->FileName;
    else
        TPersistent::Assign(Source);
}

// Both links exist from construction on, so the getters and setters use them without a null check.
TjovHTTPAuthentication_Token::TjovHTTPAuthentication_Token()
    : FOAuth(MakeOwned<detail::TjovWSComponentLink>()), FJWT(MakeOwned<detail::TjovWSComponentLink>()) {}

TjovHTTPAuthentication_Token::~TjovHTTPAuthentication_Token() = default;

void TjovHTTPAuthentication_Token::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovHTTPAuthentication_Token*>(Source)) {
        // Only the link targets are copied: afterwards both option objects refer to the same token
        // components.
        FOAuth->SetTarget(src->FOAuth->Target());
        FJWT->SetTarget(src->FJWT->Target());
        ReadTimeout = src->ReadTimeout;
    } else {
        TPersistent::Assign(Source);
    }
}

TjovHTTPComponentClient_OAuth* TjovHTTPAuthentication_Token::OAuth() const {
    // Only SetOAuth stores a target, so it is one.
    return static_cast<TjovHTTPComponentClient_OAuth*>(FOAuth->Target());
}

void TjovHTTPAuthentication_Token::SetOAuth(TjovHTTPComponentClient_OAuth* AValue) {
    FOAuth->SetTarget(AValue);
}

TjovHTTPComponentClient_JWT* TjovHTTPAuthentication_Token::JWT() const {
    return static_cast<TjovHTTPComponentClient_JWT*>(FJWT->Target());
}

void TjovHTTPAuthentication_Token::SetJWT(TjovHTTPComponentClient_JWT* AValue) {
    FJWT->SetTarget(AValue);
}

TjovNetHTTPAuthentication_Options::TjovNetHTTPAuthentication_Options()
    : FToken(MakeOwned<TjovHTTPAuthentication_Token>()) {}

TjovNetHTTPAuthentication_Options::~TjovNetHTTPAuthentication_Options() = default;

void TjovNetHTTPAuthentication_Options::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovNetHTTPAuthentication_Options*>(Source))
        FToken->Assign(src->Token());
    else
        TPersistent::Assign(Source);
}

// ---- the client ----

namespace {

// Scheme and host:port of the URL a request names; a URL without a scheme or host keeps the previous
// request's, as the request itself will.
struct TTarget {
    bool Secure = false;
    std::string Destination;
};

template <typename TParts> TTarget TargetOf(const TParts& uri, TNetURI* APrevious) {
    const std::string& protocol = uri.Protocol.empty() ? APrevious->Protocol : uri.Protocol;
    TTarget result;
    result.Secure = SameText(protocol, "https");
    const std::string& host = uri.Host.empty() ? APrevious->Host : uri.Host;
    std::string port = uri.Port;
    // The previous port is taken only together with the previous host; a URL that names its own
    // host without a port gets the default port of its scheme.
    if (port.empty() && uri.Host.empty()) port = APrevious->Port;
    if (port.empty()) port = result.Secure ? "443" : "80";
    result.Destination = LowerCase(host) + ":" + port;
    return result;
}

} // namespace

TjovNetHTTP::TjovNetHTTP(TComponent* AOwner) : TNetHTTP(AOwner), FRelay(std::make_shared<TTokenRelay>()) {
    FRelay->Client = this;
}

TjovNetHTTP::~TjovNetHTTP() = default;

void TjovNetHTTP::InitializeComponent() {
    TNetHTTP::InitializeComponent();
    FTLSOptions = MakeOwned<TjovNetHTTPTLS_Options>();
    FLog = false;
    FLogOptions = MakeOwned<TjovHttpLogFile>();
    Request()->UserAgent = jovNetHTTPUserAgent;
    FAuthentication = MakeOwned<TjovNetHTTPAuthentication_Options>();
}

// The relay's lock is held by the event handlers during their whole call, so taking it here also
// waits for an event that is being delivered. This comes before the inherited teardown, while the
// members such an event uses still exist.
void TjovNetHTTP::BeforeDestruction() {
    {
        // A token event from now on finds no client.
        std::lock_guard<std::mutex> guard(FRelay->Lock);
        FRelay->Client = nullptr;
    }
    TNetHTTP::BeforeDestruction();
    FTLSHandler = nullptr;
    if (FLogIntercept != nullptr) {
        TjovNetLogFileClient* log = FLogIntercept;
        FLogIntercept = nullptr;
        Free(log);
    }
}

// Returns a copy made under the lock, since a token event may be replacing the string on another
// thread.
std::string TjovNetHTTP::AuthToken() const {
    std::lock_guard<std::mutex> guard(FTokenLock);
    return FAuthToken;
}

std::string TjovNetHTTP::AuthTokenType() const {
    std::lock_guard<std::mutex> guard(FTokenLock);
    return FAuthTokenType;
}

// Turning the log off removes it at once; turning it on only sets the flag, and the next request
// installs the log through ApplyLog.
void TjovNetHTTP::SetLog(bool AValue) {
    FLog = AValue;
    if (!FLog) ApplyLog();
}

void TjovNetHTTP::ApplyLog() {
    if (FLog) {
        // An installed log is kept as it is, so a new LogOptions.FileName takes effect only after
        // the log has been turned off and on again.
        if (FLogIntercept != nullptr) return;
        // The local owner frees the log if a step up to SetInterceptValue throws; only then does
        // FLogIntercept take it over.
        TOwned<TjovNetLogFileClient> log(New<TjovNetLogFileClient>(nullptr));
        log->SetFilename(FLogOptions->FileName);
        log->ReplaceCRLF = false;
        log->KeepAuthScheme = true;
        log->SetActive(true);
        SetInterceptValue(log.get());
        FLogIntercept = log.release();
    } else if (FLogIntercept != nullptr) {
        TjovNetLogFileClient* log = FLogIntercept;
        FLogIntercept = nullptr;
        // The client lets go of the intercept before the log is freed, so it is not left pointing
        // at a freed object.
        SetInterceptValue(nullptr);
        Free(log);
    }
}

void TjovNetHTTP::OnTLSGetPasswordEvent(std::string& APassword) {
    APassword = FTLSOptions->Password;
}

// ---- TLS transport ----

void ConfigureClientOpenSSL(TNetSSLIOHandlerSocketOpenSSL* AHandler, TjovSocketTLS_Options* AOptions) {
    AHandler->SetPassThrough(false);
    TNetSSLOptions* options = AHandler->SSLOptions();
    TNetSSLVersion method = sslvTLSv1_2;
    // When OpenSSLMethod returns false the method is not set, and the handler keeps the one it
    // has.
    if (AOptions->OpenSSLMethod(method)) options->SetMethod(method);
    AHandler->SetALPNProtocols(AOptions->ALPNProtocols());
    options->Mode = sslmClient;
    options->RootCertFile = AOptions->RootCertFile;
    options->CertFile = AOptions->CertFile;
    options->KeyFile = AOptions->KeyFile;
    // With the peer check on, the session also checks the server's name against the certificate.
    options->VerifyMode = AOptions->VerifyCertificate ? SSLVerifyBit(sslvrfPeer) : 0;
}

void ConfigureClientSChannel(TjovNetSSLIOHandlerSocketSChannel* AHandler, TjovSocketTLS_Options* AOptions) {
    AHandler->SetPassThrough(false);
    // An undefined version leaves the handler's own TLSVersion in place.
    if (AOptions->Version != tlsUndefined) AHandler->TLSVersion = AOptions->Version;
    AHandler->ALPNProtocols()->Assign(AOptions->ALPNProtocols());
    // The client certificate comes from a store by its hash or from a PKCS #12 file; the server's chain
    // and name are checked as VerifyCertificate says, as on the OpenSSL transport.
    TjovSChannelCertificate* certificate = AHandler->Certificate();
    TjovSChannelClient_Options* store = AOptions->SChannel_Options();
    certificate->CertHash = store->CertHash;
    certificate->CertStoreName = store->CertStoreName;
    certificate->CertStorePath = store->CertStorePath;
    certificate->CertFile = AOptions->CertFile;
    certificate->CertFilePassword = AOptions->Password;
    certificate->VerifyCertificate = AOptions->VerifyCertificate;
}

TNetSSLIOHandlerSocketOpenSSL* TjovNetHTTP::MakeOpenSSLHandler() {
    TOwned<TNetSSLIOHandlerSocketOpenSSL> handler(New<TNetSSLIOHandlerSocketOpenSSL>(this));
    ConfigureClientOpenSSL(handler.get(), FTLSOptions.get());
    // The password is read from TLSOptions when the handler asks for it, not when the handler is
    // made.
    handler->OnGetPassword = [this](std::string& APassword) { OnTLSGetPasswordEvent(APassword); };
    return handler.release();
}

TjovNetSSLIOHandlerSocketSChannel* TjovNetHTTP::MakeSChannelHandler() {
    TOwned<TjovNetSSLIOHandlerSocketSChannel> handler(New<TjovNetSSLIOHandlerSocketSChannel>(this));
    ConfigureClientSChannel(handler.get(), FTLSOptions.get());
    return handler.release();
}

TNetSSLIOHandlerSocketBase* TjovNetHTTP::MakeTLSHandler() {
    // Any value other than iohSChannel gives the OpenSSL transport.
    switch (FTLSOptions->IOHandler) {
    case iohSChannel:
        return MakeSChannelHandler();
    case iohOpenSSL:
    default:
        return MakeOpenSSLHandler();
    }
}

void TjovNetHTTP::DropTLSHandler() {
    if (FTLSHandler == nullptr) return;
    TNetSSLIOHandlerSocketBase* handler = FTLSHandler;
    FTLSHandler = nullptr;
    FTLSDestination.clear();
    // Installed as managed, dropping it frees it; one that was replaced meanwhile went with its
    // replacement.
    if (FIOHandler == handler) SetIOHandler(nullptr);
}

// Brings FIOHandler in line with the scheme and destination of the next request. FTLSHandler and
// FTLSDestination describe only a transport made here: https to a.com:443 twice keeps the
// transport, while b.com:443 or a plain http request after it drops the transport.
void TjovNetHTTP::SelectTransport(bool ASecure, const std::string& ADestination) {
    // Another transport has been installed in place of the one made here. The old one may already
    // be freed, so its pointer is only compared and then forgotten, never used.
    if (FTLSHandler != nullptr && FIOHandler != FTLSHandler) {
        FTLSHandler = nullptr;
        FTLSDestination.clear();
    }
    if (!ASecure) {
        // A plain transport stays, so keep-alive connections live on between http requests.
        DropTLSHandler();
        return;
    }
    // A session made for one server is never offered to another.
    if (FTLSHandler != nullptr && FTLSDestination != ADestination) DropTLSHandler();
    // Same destination and still installed: the transport is used again with the settings it was
    // made with, so changed TLSOptions apply from the next transport on.
    if (FTLSHandler != nullptr && FIOHandler == FTLSHandler) return;
    // A TLS transport the caller installed is theirs to use.
    if (dynamic_cast<TNetSSLIOHandlerSocketBase*>(FIOHandler) != nullptr && FTLSHandler == nullptr) return;
    // A plain transport this client made for itself makes room; one the caller installed stays, and the
    // request refuses it as it would without this component.
    if (FIOHandler != nullptr && !ManagedIOHandler) return;
    // The new transport is made before the plain one is removed, so an exception while making it
    // leaves the plain one installed.
    TNetSSLIOHandlerSocketBase* handler = MakeTLSHandler();
    if (FIOHandler != nullptr) SetIOHandler(nullptr);
    InstallManagedIOHandler(handler);
    handler->OnStatus = OnStatus;
    FTLSHandler = handler;
    FTLSDestination = ADestination;
}

// ---- token ----

void TjovNetHTTP::TakeOverTokenEvents(TjovHTTPComponentClientAuthToken_Base* ASource) {
    // The handlers hold the relay and not this client, so they may outlive it inside the token
    // component.
    std::shared_ptr<TTokenRelay> relay = FRelay;
    // Assigning replaces the handlers the component had, so its events go to the client that took
    // them over last.
    ASource->OnAuthToken = [relay](TObject* Sender, const std::string& AType, const std::string& AToken,
                                   const std::string& AData) {
        std::lock_guard<std::mutex> guard(relay->Lock);
        if (relay->Client != nullptr) relay->Client->OnAuthTokenEvent(Sender, AType, AToken, AData);
    };
    ASource->OnAuthTokenError = [relay](TObject* Sender, const std::string& AError,
                                        const std::string& ADescription, const std::string& AData) {
        std::lock_guard<std::mutex> guard(relay->Lock);
        if (relay->Client != nullptr)
            relay->Client->OnAuthTokenErrorEvent(Sender, AError, ADescription, AData);
    };
}

void TjovNetHTTP::OnAuthTokenEvent(TObject* /*Sender*/, const std::string& ATokenType,
                                   const std::string& AToken, const std::string& /*AData*/) {
    TjovHTTPComponentClient_JWT* jwt = FAuthentication->Token()->JWT();
    {
        std::lock_guard<std::mutex> guard(FTokenLock);
        FAuthTokenType = ATokenType;
        FAuthToken = AToken;
        FAuthTokenSecure = FTokenRequestSecure;
        // Renewal is due at half the lifetime: an Expiry of 60 sets it 30 seconds from now. An
        // empty token leaves the old time in place.
        if (jwt != nullptr && !AToken.empty())
            FAuthTokenExpiry = IncSecond(Now(), jwt->JWTOptions().Payload().Expiry / 2);
    }
    // Notified after the lock is released, so the waiting request can take it at once.
    FTokenArrived.notify_all();
}

void TjovNetHTTP::OnAuthTokenErrorEvent(TObject* /*Sender*/, const std::string& AError,
                                        const std::string& AErrorDescription, const std::string& /*AData*/) {
    {
        std::lock_guard<std::mutex> guard(FTokenLock);
        FTokenError = true;
        FTokenErrorText = AError;
        FTokenErrorDescription = AErrorDescription;
    }
    FTokenArrived.notify_all();
}

// Makes ALine the only Authorization line of the custom headers; an empty ALine just removes those
// present. Names are compared without regard to case, so a line the caller wrote as
// "authorization" is replaced too.
void TjovNetHTTP::SetAuthorizationLine(const std::string& ALine) {
    TNetHeaderList& custom = Request()->CustomHeaders();
    int count = 0;
    bool same = false;
    for (int i = 0; i < custom.Count(); ++i)
        if (SameText(custom.Names(i), "Authorization")) {
            ++count;
            same = custom.Strings(i) == ALine;
        }
    // The list stays untouched when its single line is already the right one. With several lines
    // same tells only about the last, but then count is above 1 and all are rewritten.
    if (count == 1 && same) return;
    // Every line of the name goes: SetValue with an empty value removes one at a time.
    while (custom.IndexOfName("Authorization") >= 0)
        custom.SetValue("Authorization", "");
    if (!ALine.empty()) custom.Add(ALine);
}

void TjovNetHTTP::PrepareAuthToken() {
    TjovHTTPAuthentication_Token* options = FAuthentication->Token();
    TjovHTTPComponentClient_OAuth* oauth = options->OAuth();
    TjovHTTPComponentClient_JWT* jwt = options->JWT();
    // With no token component linked the custom headers are left alone, so an Authorization line
    // set by the caller goes out as it is.
    if (oauth == nullptr && jwt == nullptr) return;

    std::unique_lock<std::mutex> lock(FTokenLock);
    // Emptying an expired token makes the next step ask for a new one. The time is checked only
    // while a JWT component is linked; a token held from an OAuth client alone is not timed out
    // here.
    if (jwt != nullptr && !FAuthToken.empty() && Now() > FAuthTokenExpiry) FAuthToken.clear();
    if (FAuthToken.empty()) {
        // Cleared before asking, so that an error left from an earlier request does not end this
        // one.
        FTokenError = false;
        FTokenRequestSecure = FRequestSecure;
        // The lock is released before Start because the token event may fire inside that call, on
        // this same thread, and OnAuthTokenEvent locks the same mutex, which is not recursive.
        lock.unlock();
        TjovHTTPComponentClientAuthToken_Base* source =
            oauth != nullptr ? static_cast<TjovHTTPComponentClientAuthToken_Base*>(oauth)
                             : static_cast<TjovHTTPComponentClientAuthToken_Base*>(jwt);
        // The handlers must be in place before Start, or an event fired during that call would
        // miss this client.
        TakeOverTokenEvents(source);
        if (oauth != nullptr)
            oauth->Start();
        else
            jwt->Start();
        lock.lock();
        // The wait tests its condition first, so a token or error that came during Start ends it
        // at once. With a timeout of 0 the wait is skipped, but such an early result is still seen
        // below. Running out of time is not an error: the token stays empty and the request goes
        // on.
        const int32_t timeout = options->ReadTimeout;
        if (timeout > 0)
            FTokenArrived.wait_for(lock, std::chrono::milliseconds(timeout),
                                   [this] { return !FAuthToken.empty() || FTokenError; });
        // An error ends the request even if a token has come as well. The texts are copied while
        // the lock is held, because another event could change them once it is released.
        if (FTokenError) {
            FTokenError = false;
            const std::string text = FTokenErrorText;
            const std::string description = FTokenErrorDescription;
            lock.unlock();
            // Removes the line of an earlier token before throwing, so it does not stay behind in
            // the custom headers.
            SetAuthorizationLine("");
            throw Exception(Format(RSjovHTTPAuthTokenError, text, description));
        }
    }
    // A token obtained for an https request is not sent in the clear; it is kept for the next https one.
    std::string line;
    // A token obtained for an http request goes out with either scheme.
    if (!FAuthToken.empty() && (FRequestSecure || !FAuthTokenSecure))
        line = "Authorization: " + FAuthTokenType + " " + FAuthToken;
    lock.unlock();
    // Without a token the request goes out without the line, never with an older token's.
    SetAuthorizationLine(line);
}

// ---- the request ----

void TjovNetHTTP::PerformRequest(const std::string& AMethod, const std::string& AURL,
                                 const std::vector<int16_t>& AIgnoreReplies, TStream* AResponseContent,
                                 TStream* ASource) {
    DoRequest(AMethod, AURL, AIgnoreReplies, AResponseContent, ASource);
}

void TjovNetHTTP::DoRequest(const std::string& AMethod, const std::string& AURL,
                            const std::vector<int16_t>& AIgnoreReplies, TStream* AResponseContent,
                            TStream* ASource) {
    // The parsed parts are kept for the last URL only and used again while the same string is
    // requested.
    if (!FLastURL.Valid || FLastURL.URL != AURL) {
        const TNetURI uri(AURL);
        // Valid stays false while the fields are replaced, so an exception halfway makes the next
        // request parse again. A parse that throws in the line before leaves the old entry whole.
        FLastURL.Valid = false;
        FLastURL.URL = AURL;
        FLastURL.Protocol = uri.Protocol;
        FLastURL.Host = uri.Host;
        FLastURL.Port = uri.Port;
        FLastURL.TargetKnown = false;
        // With both scheme and host present TargetOf takes nothing from the previous request, so
        // its result can be kept. Otherwise the target depends on URL(), which can change between
        // requests, and is worked out anew each time.
        if (!uri.Protocol.empty() && !uri.Host.empty()) {
            TTarget target = TargetOf(FLastURL, URL());
            FLastURL.Secure = target.Secure;
            FLastURL.Destination = std::move(target.Destination);
            FLastURL.TargetKnown = true;
        }
        FLastURL.Valid = true;
    }
    TTarget target;
    if (FLastURL.TargetKnown) {
        target.Secure = FLastURL.Secure;
    } else {
        target = TargetOf(FLastURL, URL());
    }
    // For a kept target only Secure was copied into target; the destination is read straight from
    // the cache.
    const std::string& destination = FLastURL.TargetKnown ? FLastURL.Destination : target.Destination;
    // Must be set before PrepareAuthToken, which uses it to mark a new token as obtained for https
    // and to decide whether the held one may be sent.
    FRequestSecure = target.Secure;
    // The token comes first, so a token error ends the request before the log or the transport is
    // touched.
    PrepareAuthToken();
    ApplyLog();
    SelectTransport(target.Secure, destination);
    TNetHTTP::PerformRequest(AMethod, AURL, AIgnoreReplies, AResponseContent, ASource);
}

} // namespace jov
