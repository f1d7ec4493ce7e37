// The HTTP/1.1 client. One call of a verb runs a whole exchange: the request is prepared from a URL
// (relative URLs resolve against the previous one), the target is chosen (origin or proxy, plain or TLS,
// with a CONNECT tunnel when needed), the connection is reused or opened, the request is written and
// status line and headers are read; cookies are stored, redirects followed, authentication challenges
// answered and the body read or discarded. Reading response bodies lives in jovNetHTTP.response.cpp.
//
// Threads: a client serves one thread at a time; only a cookie manager may be shared between clients.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Objects.h"
#include "jovNetAuthentication.h"
#include "jovNetGlobal.h"
#include "jovNetHTTPHeaderInfo.h"
#include "jovNetReplyRFC.h"
#include "jovNetTCPClient.h"

namespace jov {

class TStream;
class TStrings;
class TNetURI;
class TNetCookieManager;
class TNetAuthenticationManager;
class TNetZLibCompressorBase;
class TNetMultiPartFormDataStream;
class TNetCustomHTTP;

// ---- Errors --------------------------------------------------------------------------------------------

inline constexpr const char* RSHTTPUnknownProtocol = "Unknown Protocol";
inline constexpr const char* RSHTTPMethodRequiresVersion = "Request method requires HTTP version 1.1";
inline constexpr const char* RSIOHandlerPropInvalid = "IOHandler value is not valid";
// Our own texts for the limits of what a server may send.
inline constexpr const char* RSHTTPHeaderLinesTooMany = "Too many header lines in the response.";
inline constexpr const char* RSHTTPTunnelNoStatus = "The proxy closed the tunnel without a status line.";
inline constexpr const char* RSHTTPBadRequestLine = "The request method or URL holds CR, LF or NUL.";
inline constexpr const char* RSHTTPBadLocation = "The redirect's Location holds CR, LF or NUL.";
inline constexpr const char* RSHTTPRedirectProtocol = "A redirect to a protocol other than http or https: ";
inline constexpr const char* RSHTTPBadContentLength = "Invalid Content-Length in the response.";

JOV_DECLARE_NET_EXCEPTION(ENetUnknownProtocol, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetIOHandlerPropInvalid, ENetException);

// An error status: ErrorCode is the status code, the message is the status line and ErrorMessage the
// response body as text.
class ENetHTTPProtocolException : public ENetReplyRFCError {
public:
    ENetHTTPProtocolException(int32_t AErrorCode, const std::string& AReplyMessage,
                              const std::string& AErrorMessage = std::string())
        : ENetReplyRFCError(AErrorCode, AReplyMessage), ErrorMessage(AErrorMessage) {}

    std::string ErrorMessage;
};

// ---- Enumerations --------------------------------------------------------------------------------------

enum TNetHTTPProtocolVersion { pv1_0, pv1_1 };
enum TNetHTTPConnectionType { ctNormal, ctSSL, ctProxy, ctSSLProxy };
enum TNetHTTPWhatsNext { wnGoToURL, wnJustExit, wnDontKnow, wnReadAndGo, wnAuthRequest };
enum TNetHTTPOption {
    hoInProcessAuth,
    hoKeepOrigProtocol,
    hoForceEncodeParams,
    hoNonSSLProxyUseConnectVerb,
    hoNoParseMetaHTTPEquiv,
    hoWaitForUnexpectedData,
    hoTreat302Like303,
    hoNoProtocolErrorException,
    hoNoReadMultipartMIME,
    hoNoParseXmlCharset,
    hoWantProtocolErrorContent,
    hoNoReadChunked
};
using TNetHTTPOptions = TSet<TNetHTTPOption>;

// ---- Events --------------------------------------------------------------------------------------------

using TNetHTTPOnHeadersAvailable =
    std::function<void(TObject* Sender, TNetHeaderList* AHeaders, bool& VContinue)>;
using TNetHTTPOnRedirectEvent = std::function<void(TObject* Sender, std::string& dest, int& NumRedirect,
                                                   bool& Handled, std::string& VMethod)>;
using TNetOnSelectAuthorization = std::function<void(
    TObject* Sender, TNetAuthenticationClass& AuthenticationClass, TNetHeaderList* AuthInfo)>;
using TNetOnAuthorization =
    std::function<void(TObject* Sender, TNetAuthentication* Authentication, bool& Handled)>;
using TNetOnChunkReceived = std::function<void(TObject* Sender, TNetBytes& Chunk)>;

// ---- Methods -------------------------------------------------------------------------------------------

inline constexpr const char* Net_HTTPMethodHead = "HEAD";
inline constexpr const char* Net_HTTPMethodGet = "GET";
inline constexpr const char* Net_HTTPMethodPost = "POST";
inline constexpr const char* Net_HTTPMethodOptions = "OPTIONS";
inline constexpr const char* Net_HTTPMethodTrace = "TRACE";
inline constexpr const char* Net_HTTPMethodPut = "PUT";
inline constexpr const char* Net_HTTPMethodDelete = "DELETE";
inline constexpr const char* Net_HTTPMethodConnect = "CONNECT";
inline constexpr const char* Net_HTTPMethodPatch = "PATCH";

// ---- Request and response records ----------------------------------------------------------------------

class TNetHTTPRequest : public TNetRequestHeaderInfo {
public:
    explicit TNetHTTPRequest(TNetCustomHTTP* AHTTP);

    // The request target that is sent (a path, "*", or the full URI through a proxy).
    std::string URL;
    std::string Method;
    // The body, not owned.
    TStream* Source = nullptr;
    TNetHTTPConnectionType UseProxy = ctNormal;
    TNetIPVersion IPVersion = Net_IPv4;
    // Host ":" port of the origin server.
    std::string Destination;
    // Names of custom headers that carry credentials: like Authorization, Cookie and
    // Proxy-Authorization they are dropped when a redirect leads to another origin.
    std::vector<std::string> CredentialHeaders;

    TNetCustomHTTP* HTTP() const { return FHTTP; }

private:
    TNetCustomHTTP* FHTTP;
};

class TNetHTTPResponse : public TNetResponseHeaderInfo {
public:
    explicit TNetHTTPResponse(TNetCustomHTTP* AHTTP);
    ~TNetHTTPResponse() override;

    void Clear() override;

    // The status line; setting it resets the code and sets ResponseVersion.
    const std::string& ResponseText() const { return FResponseText; }
    void SetResponseText(const std::string& AValue);
    // From the status line; -1 when it has none.
    int ResponseCode();
    void SetResponseCode(int AValue) { FResponseCode = AValue; }
    TNetHTTPProtocolVersion ResponseVersion = pv1_1;
    // Whether the connection may carry the next request (checks the connection).
    bool KeepAlive();
    // KeepAlive at the end of an exchange: a response that announced "Connection: keep-alive" on a
    // transport that has not seen the peer go is kept without asking the socket (the next request
    // asks it before reusing the connection).
    bool KeepAliveAfterExchange();
    void SetKeepAlive(bool AValue) { FKeepAlive = AValue; }
    // The caller's stream, not owned; nullptr discards the body.
    TStream* ContentStream = nullptr;
    TNetMetaHTTPEquiv* MetaHTTPEquiv() const { return FMetaHTTPEquiv.get(); }

    TNetCustomHTTP* HTTP() const { return FHTTP; }

private:
    // What the request's and the response's Connection headers say.
    bool KeepAliveByHeaders() const;

    TNetCustomHTTP* FHTTP;
    std::string FResponseText;
    int FResponseCode = -1;
    bool FKeepAlive = false;
    TOwned<TNetMetaHTTPEquiv> FMetaHTTPEquiv;
};

// One exchange's records and the steps that work on them; the client has one, and a tunnel set-up makes
// a second one for its CONNECT.
class TNetHTTPProtocol : public TPersistent {
public:
    explicit TNetHTTPProtocol(TNetCustomHTTP* AConnection);
    ~TNetHTTPProtocol() override;

    TNetHTTPRequest* Request() const { return FRequest.get(); }
    TNetHTTPResponse* Response() const { return FResponse.get(); }
    TNetCustomHTTP* HTTP() const { return FHTTP; }

    // Writes request line and headers (and the cookies unless this is a CONNECT).
    void BuildAndSendRequest(TNetURI* AURI);
    // Clears the response and reads header lines up to the empty line.
    void RetrieveHeaders(int AMaxHeaderCount);
    // Decides what follows the status line and headers; AIgnoreReplies are codes that must not raise.
    TNetHTTPWhatsNext ProcessResponse(const std::vector<int16_t>& AIgnoreReplies);

private:
    // The body of an error status to the caller, discarded, or into ENetHTTPProtocolException.
    void RaiseException(const std::vector<int16_t>& AIgnoreReplies);
    // The body is read like a success (or discarded for HEAD and 204).
    void ReadContent();
    bool HandleAuthentication(bool AProxy, const std::vector<int16_t>& AIgnoreReplies,
                              TNetHTTPWhatsNext& AResult);

    TNetCustomHTTP* FHTTP;
    TOwned<TNetHTTPRequest> FRequest;
    TOwned<TNetHTTPResponse> FResponse;
    // The head last written and everything it was built from (defined with BuildAndSendRequest).
    struct TSentHead;
    std::unique_ptr<TSentHead> FSentHead;
    // Each response header line on its way into the list; its room is kept for the next response.
    std::string FHeadLine;
};

// ---- The client ----------------------------------------------------------------------------------------

class TNetCustomHTTP : public TNetTCPClientCustom {
public:
    explicit TNetCustomHTTP(TComponent* AOwner = nullptr);
    ~TNetCustomHTTP() override;
    void BeforeDestruction() override;

    // ---- settings ----
    TNetHTTPProtocolVersion ProtocolVersion = pv1_1;
    TNetHTTPOptions HTTPOptions{hoForceEncodeParams};
    bool HandleRedirects = false;
    int RedirectMaximum = 15;
    int RedirectCount() const { return FRedirectCount; }
    int MaxAuthRetries = 3;
    int AuthRetries() const { return FAuthRetries; }
    int AuthProxyRetries() const { return FAuthProxyRetries; }
    // Header lines read per response; a positive value is also a cap whose excess is an error.
    int MaxHeaderLines = 255;
    bool AllowCookies = true;
    // Caps a body whose size the server does not announce (read until close, multipart) and what a
    // compressed body decodes to; going over it is an error that ends the connection.
    int64_t MaxResponseBodySize = int64_t(1) << 30;

    // The current absolute target.
    TNetURI* URL() const { return FURI.get(); }
    TNetHTTPRequest* Request() const { return FHTTPProto->Request(); }
    TNetHTTPResponse* Response() const { return FHTTPProto->Response(); }
    TNetHTTPProtocol* HTTPProto() const { return FHTTPProto.get(); }
    int ResponseCode() const { return FHTTPProto->Response()->ResponseCode(); }
    std::string ResponseText() const { return FHTTPProto->Response()->ResponseText(); }
    TNetMetaHTTPEquiv* MetaHTTPEquiv() const { return FHTTPProto->Response()->MetaHTTPEquiv(); }
    TNetProxyConnectionInfo* ProxyParams() const { return FProxyParams.get(); }
    void SetProxyParams(TNetProxyConnectionInfo* AValue);

    // Linked components, unlinked when freed; a cookie manager the client made itself is owned.
    TNetCookieManager* CookieManager() const { return FCookieManager; }
    void SetCookieManager(TNetCookieManager* AValue);
    TNetAuthenticationManager* AuthenticationManager() const { return FAuthenticationManager; }
    void SetAuthenticationManager(TNetAuthenticationManager* AValue);
    TNetZLibCompressorBase* Compressor() const { return FCompressor; }
    void SetCompressor(TNetZLibCompressorBase* AValue);

    // ---- events ----
    TNetHTTPOnHeadersAvailable OnHeadersAvailable;
    TNetHTTPOnRedirectEvent OnRedirect;
    TNetOnSelectAuthorization OnSelectAuthorization;
    TNetOnSelectAuthorization OnSelectProxyAuthorization;
    TNetOnAuthorization OnAuthorization;
    TNetOnAuthorization OnProxyAuthorization;
    TNetOnChunkReceived OnChunkReceived;

    // ---- verbs ----
    void Get(const std::string& AURL, TStream* AResponseContent);
    void Get(const std::string& AURL, TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies);
    std::string Get(const std::string& AURL);
    std::string Get(const std::string& AURL, const std::vector<int16_t>& AIgnoreReplies);
    void Head(const std::string& AURL);
    void Delete(const std::string& AURL, TStream* AResponseContent);
    std::string Delete(const std::string& AURL);
    void Options(const std::string& AURL, TStream* AResponseContent);
    std::string Options(const std::string& AURL);
    void Trace(const std::string& AURL, TStream* AResponseContent);
    std::string Trace(const std::string& AURL);
    void Put(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
    std::string Put(const std::string& AURL, TStream* ASource);
    void Patch(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
    std::string Patch(const std::string& AURL, TStream* ASource);
    void Post(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
    std::string Post(const std::string& AURL, TStream* ASource);
    // The file is opened for exclusive reading.
    void Post(const std::string& AURL, const std::string& ASourceFile, TStream* AResponseContent);
    std::string PostFile(const std::string& AURL, const std::string& ASourceFile);
    // Form encoding of the lines; AByteEncoding nullptr = UTF-8.
    void Post(const std::string& AURL, TStrings* ASource, TStream* AResponseContent,
              const INetTextEncodingPtr& AByteEncoding = nullptr);
    std::string Post(const std::string& AURL, TStrings* ASource,
                     const INetTextEncodingPtr& AByteEncoding = nullptr);
    // The stream's content type becomes the request's.
    void Post(const std::string& AURL, TNetMultiPartFormDataStream* ASource, TStream* AResponseContent);
    std::string Post(const std::string& AURL, TNetMultiPartFormDataStream* ASource);

    // ---- virtual operations ----
    virtual void PerformRequest(const std::string& AMethod, const std::string& AURL,
                                const std::vector<int16_t>& AIgnoreReplies, TStream* AResponseContent,
                                TStream* ASource);
    virtual TNetHTTPProtocol* MakeProtocol();
    virtual bool DoAuthorization(TNetHTTPRequest* ARequest, TNetHTTPResponse* AResponse);
    virtual bool DoProxyAuthorization(TNetHTTPRequest* ARequest, TNetHTTPResponse* AResponse);
    virtual bool DoRedirect(std::string& Location, std::string& VMethod, int RedirectCount);

    // Reads the body of the response (or discards it without a content stream).
    void ReadResult(TNetHTTPRequest* ARequest, TNetHTTPResponse* AResponse);
    // Reads the body and drops it: any exception disconnects, a graceful close is swallowed (defined
    // with ReadResult).
    void ReadAndDiscardResult(TNetHTTPRequest* ARequest, TNetHTTPResponse* AResponse);

    // The form encoding of the lines (without the content-type change).
    std::string SetRequestParams(TStrings* ASource, const INetTextEncodingPtr& AByteEncoding = nullptr);

    void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
    friend class TNetHTTPProtocol;
    friend class TNetHTTPResponse;

    void InitializeComponent() override;
    void DoDisconnected() override;

    // Resolves the request's URL against the client's and prepares target, length and Host.
    void PrepareRequest(TNetHTTPRequest* ARequest);
    // Chooses target, opens or reuses the connection (with a tunnel when needed) and sends the request.
    void ConnectToHost(TNetHTTPRequest* ARequest, TNetHTTPResponse* AResponse);
    void MakeConnection(TNetHTTPRequest* ARequest, TNetHTTPResponse* AResponse);
    void SetHostAndPort();
    void ProcessCookies(TNetHTTPRequest* ARequest, TNetHTTPResponse* AResponse);
    TNetCookieManager* EnsureCookieManager();
    // Disconnects after an exchange whose connection cannot carry another one.
    void DropConnection();

    int FRedirectCount = 0;
    int FAuthRetries = 0;
    int FAuthProxyRetries = 0;
    // The connection type chosen for the current request.
    TNetHTTPConnectionType FConnectType = ctNormal;
    // The request being prepared follows a redirect (credentials stay with their origin).
    bool FFollowingRedirect = false;

private:
    // The parts of the request URL parsed last: a client mostly asks for the same URL again.
    const TNetURI& ParsedRequestURL(const std::string& AURL);

    TOwned<TNetURI> FURI;
    TOwned<TNetURI> FParsedURI;
    std::string FParsedURL;
    TOwned<TNetHTTPProtocol> FHTTPProto;
    TOwned<TNetProxyConnectionInfo> FProxyParams;
    TNetCookieManager* FCookieManager = nullptr;
    bool FImplicitCookieManager = false;
    TNetAuthenticationManager* FAuthenticationManager = nullptr;
    TNetZLibCompressorBase* FCompressor = nullptr;
};

class TNetHTTP : public TNetCustomHTTP {
public:
    explicit TNetHTTP(TComponent* AOwner = nullptr) : TNetCustomHTTP(AOwner) {}
};

} // namespace jov
