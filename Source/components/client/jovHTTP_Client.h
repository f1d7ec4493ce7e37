// The HTTP client component: the HTTP/1.1 client with its TLS transport chosen by the URL (OpenSSL or
// SChannel, from TLSOptions), an optional traffic log file, a fixed User-Agent, and a bearer token taken
// from a linked JWT or OAuth 2 client component and sent in one Authorization header.
//
// Threads: one thread at a time uses the client; token events may arrive on another thread (an OAuth
// client answers from its local server), so the token is kept under a lock and waited for on a condition.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DateTime.h"
#include "jovHTTP_Classes.h"
#include "jovNetHTTP.h"
#include "jovTCP_Classes.h"
#include "jovWebSocket_Server_Base.h"

namespace jov {

class TjovHTTPComponentClient_JWT;
class TjovHTTPComponentClient_OAuth;
class TjovNetLogFileClient;
class TNetSSLIOHandlerSocketBase;
class TNetSSLIOHandlerSocketOpenSSL;
class TjovNetSSLIOHandlerSocketSChannel;
class TjovSocketTLS_Options;

inline constexpr const char* jovNetHTTPVersion = "4.4.8";
inline constexpr const char* jovNetHTTPUserAgent = "Mozilla/5.0 (Ravelnet 4.4.8)";
inline constexpr const char* RSjovHTTPAuthTokenError = "Error %s. %s";

// The client side of a TLS transport set from TLS options, for every client component that makes its own
// (HTTP and WebSocket): version, ALPN list, client mode, files, and peer verification as VerifyCertificate
// says (the session then checks the server's name too). Callbacks stay the caller's.
void ConfigureClientOpenSSL(TNetSSLIOHandlerSocketOpenSSL* AHandler, TjovSocketTLS_Options* AOptions);
void ConfigureClientSChannel(TjovNetSSLIOHandlerSocketSChannel* AHandler, TjovSocketTLS_Options* AOptions);

// The TLS options of the client's own transport. Assign also takes the TCP TLS options.
class TjovNetHTTPTLS_Options : public TjovTCPTLS_Options {
public:
    // The TCP TLS fields, and the SChannel sub-options too (the SChannel transport is made from them).
    void Assign(TPersistent* Source) override;
};

class TjovHttpLogFile : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    std::string FileName;
};

// Where the bearer token comes from: an OAuth client (asked first) or a JWT client, both owned elsewhere
// and unlinked when freed.
class TjovHTTPAuthentication_Token : public TPersistent {
public:
    TjovHTTPAuthentication_Token();
    ~TjovHTTPAuthentication_Token() override;
    void Assign(TPersistent* Source) override;

    TjovHTTPComponentClient_OAuth* OAuth() const;
    void SetOAuth(TjovHTTPComponentClient_OAuth* AValue);
    TjovHTTPComponentClient_JWT* JWT() const;
    void SetJWT(TjovHTTPComponentClient_JWT* AValue);
    // Milliseconds a request waits for a token; 0 does not wait.
    int32_t ReadTimeout = 60000;

private:
    TOwned<detail::TjovWSComponentLink> FOAuth;
    TOwned<detail::TjovWSComponentLink> FJWT;
};

class TjovNetHTTPAuthentication_Options : public TPersistent {
public:
    TjovNetHTTPAuthentication_Options();
    ~TjovNetHTTPAuthentication_Options() override;
    void Assign(TPersistent* Source) override;

    TjovHTTPAuthentication_Token* Token() const { return FToken.get(); }
    void SetToken(TjovHTTPAuthentication_Token* AValue) { FToken->Assign(AValue); }

private:
    TOwned<TjovHTTPAuthentication_Token> FToken;
};

class TjovNetHTTP : public TNetHTTP {
public:
    explicit TjovNetHTTP(TComponent* AOwner = nullptr);
    ~TjovNetHTTP() override;
    void BeforeDestruction() override;

    // Log the traffic to LogOptions.FileName; turning it off removes and frees the log.
    bool Log() const { return FLog; }
    void SetLog(bool AValue);
    TjovHttpLogFile* LogOptions() const { return FLogOptions.get(); }
    void SetLogOptions(TjovHttpLogFile* AValue) { FLogOptions->Assign(AValue); }
    TjovNetHTTPTLS_Options* TLSOptions() const { return FTLSOptions.get(); }
    void SetTLSOptions(TPersistent* AValue) { FTLSOptions->Assign(AValue); }
    TjovNetHTTPAuthentication_Options* Authentication() const { return FAuthentication.get(); }
    void SetAuthentication(TjovNetHTTPAuthentication_Options* AValue) { FAuthentication->Assign(AValue); }
    std::string Version() const { return jovNetHTTPVersion; }

    // The token held now ("" when none) and its type.
    std::string AuthToken() const;
    std::string AuthTokenType() const;
    // The TLS transport this client made, or nullptr.
    TNetSSLIOHandlerSocketBase* TLSHandler() const { return FTLSHandler; }
    TjovNetLogFileClient* LogIntercept() const { return FLogIntercept; }

    // ---- virtual operations ----
    // The TLS key's password: TLSOptions.Password.
    virtual void OnTLSGetPasswordEvent(std::string& APassword);
    // Keeps the token; a JWT's is renewed after half the JWT's Expiry.
    virtual void OnAuthTokenEvent(TObject* Sender, const std::string& ATokenType, const std::string& AToken,
                                  const std::string& AData);
    // Keeps the error; the waiting request ends with "Error %s. %s" on its own thread.
    virtual void OnAuthTokenErrorEvent(TObject* Sender, const std::string& AError,
                                       const std::string& AErrorDescription, const std::string& AData);
    // Gets a token from the linked component when none is held, and puts it in the request's custom
    // headers as the one Authorization line.
    virtual void PrepareAuthToken();

    void PerformRequest(const std::string& AMethod, const std::string& AURL,
                        const std::vector<int16_t>& AIgnoreReplies, TStream* AResponseContent,
                        TStream* ASource) override;

protected:
    void InitializeComponent() override;
    // Token, log and TLS transport for the URL, then the HTTP/1.1 exchange.
    virtual void DoRequest(const std::string& AMethod, const std::string& AURL,
                           const std::vector<int16_t>& AIgnoreReplies, TStream* AResponseContent,
                           TStream* ASource);
    // The TLS transport of the kind TLSOptions.IOHandler names, configured from TLSOptions. The one place
    // that names the transport classes.
    virtual TNetSSLIOHandlerSocketBase* MakeTLSHandler();

    // When the held JWT is renewed.
    TDateTime FAuthTokenExpiry = 0;

private:
    // Where the token events land; shared with the handlers given to the token component, so that an
    // event arriving after this client is gone finds no client instead of a freed one.
    struct TTokenRelay {
        std::mutex Lock;
        TjovNetHTTP* Client = nullptr;
    };

    TNetSSLIOHandlerSocketOpenSSL* MakeOpenSSLHandler();
    TjovNetSSLIOHandlerSocketSChannel* MakeSChannelHandler();
    // ADestination: host ":" port of the request's origin.
    void SelectTransport(bool ASecure, const std::string& ADestination);
    void DropTLSHandler();
    void ApplyLog();
    void TakeOverTokenEvents(TjovHTTPComponentClientAuthToken_Base* ASource);
    // The Authorization lines of the custom headers: all removed, then ALine added when not empty.
    void SetAuthorizationLine(const std::string& ALine);

    bool FLog = false;
    TOwned<TjovHttpLogFile> FLogOptions;
    TOwned<TjovNetHTTPTLS_Options> FTLSOptions;
    TOwned<TjovNetHTTPAuthentication_Options> FAuthentication;
    // Owned through ManagedIOHandler while installed.
    TNetSSLIOHandlerSocketBase* FTLSHandler = nullptr;
    // Host ":" port the TLS transport was made for.
    std::string FTLSDestination;
    TjovNetLogFileClient* FLogIntercept = nullptr;

    std::shared_ptr<TTokenRelay> FRelay;
    mutable std::mutex FTokenLock;
    std::condition_variable FTokenArrived;
    std::string FAuthToken;
    std::string FAuthTokenType;
    bool FTokenError = false;
    std::string FTokenErrorText;
    std::string FTokenErrorDescription;
    // The request asking for the token is https, and the token held was obtained for one.
    bool FRequestSecure = false;
    bool FTokenRequestSecure = false;
    bool FAuthTokenSecure = false;
    // Scheme, host and port of the last URL a request named, as its parse gave them: a client names the
    // same address request after request, and the parse is the same every time.
    struct TURLParts {
        bool Valid = false;
        std::string URL, Protocol, Host, Port;
        // A URL with a scheme and a host names its target alone: it is worked out once.
        bool TargetKnown = false;
        bool Secure = false;
        std::string Destination;
    };
    TURLParts FLastURL;
};

} // namespace jov
