// The HTTP/1.1 server: a TCP server whose per-connection step reads requests one after another, builds a
// request and a response record for each, handles sessions and Basic credentials on the way, dispatches
// to the command events and writes the response; the connection stays for the next request while
// keep-alive allows.
//
// What a peer announces is capped by settings (line length, header count, body and chunk sizes, the time
// a request head may take); going over a cap answers with the matching status and closes the connection.
//
// Threads: every event runs on the connection's thread; the request and response records belong to it.
// The MIME table and the session list are shared and locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Streams.h"
#include "StringList.h"
#include "jovNetCookie.h"
#include "jovNetCustomTCPServer.h"
#include "jovNetException.h"
#include "jovNetGlobalProtocols.h"
#include "jovNetHTTPHeaderInfo.h"
#include "jovNetHTTPSession.h"
#include "jovNetThreadSafe.h"

namespace jov {

class TNetHTTPRequestHead;

class TNetCustomHTTPServer;

// ---- exceptions ----------------------------------------------------------------------------------------

inline constexpr const char* RSHTTPHeaderAlreadyWritten = "Header has already been written.";
inline constexpr const char* RSHTTPErrorParsingCommand = "Error in parsing command.";
inline constexpr const char* RSHTTPUnsupportedAuthorisationScheme = "Unsupported authorization scheme.";
inline constexpr const char* RSHTTPCannotSwitchSessionStateWhenActive =
    "Cannot change session state when the server is active.";
inline constexpr const char* RSHTTPCannotSwitchSessionIDCookieNameWhenActive =
    "Cannot change session ID cookie name when the server is active.";
inline constexpr const char* RSHTTPCannotSwitchSessionListWhenActive =
    "Cannot change session list when the server is active.";
inline constexpr const char* RSHTTPInvalidCookieName = "Invalid cookie name";

JOV_DECLARE_NET_EXCEPTION(ENetHTTPServerError, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetHTTPHeaderAlreadyWritten, ENetHTTPServerError);
JOV_DECLARE_NET_EXCEPTION(ENetHTTPErrorParsingCommand, ENetHTTPServerError);
JOV_DECLARE_NET_EXCEPTION(ENetHTTPUnsupportedAuthorisationScheme, ENetHTTPServerError);
JOV_DECLARE_NET_EXCEPTION(ENetHTTPCannotSwitchSessionStateWhenActive, ENetHTTPServerError);
JOV_DECLARE_NET_EXCEPTION(ENetHTTPCannotSwitchSessionIDCookieNameWhenActive, ENetHTTPServerError);

// ---- request methods -----------------------------------------------------------------------------------

enum THTTPCommandType { hcUnknown, hcHEAD, hcGET, hcPOST, hcDELETE, hcPUT, hcTRACE, hcOPTION };

// The type of a method name, compared ignoring case; hcUnknown for any other text.
THTTPCommandType DecodeHTTPCommand(std::string_view ACommand);

// The status text of a code; "Unknown Response Code" for codes without one.
std::string HTTPResponseText(int AResponseNo);

// ---- MIME table shared by the connection threads -------------------------------------------------------

class TNetThreadSafeMimeTable : public TNetThreadSafe {
public:
    explicit TNetThreadSafeMimeTable(bool AAutoFill = false);
    ~TNetThreadSafeMimeTable() override;

    bool LoadTypesFromOS();
    void SetLoadTypesFromOS(bool AValue);
    TNotifyEvent OnBuildCache();
    void SetOnBuildCache(TNotifyEvent AValue);

    void BuildCache();
    void AddMimeType(const std::string& Ext, const std::string& MIMEType, bool ARaiseOnError = true);
    std::string GetFileMIMEType(const std::string& AFileName);
    std::string GetDefaultFileExt(const std::string& MIMEType);
    void LoadFromStrings(TStrings* AStrings, char MimeSeparator = '=');
    void SaveToStrings(TStrings* AStrings, char MimeSeparator = '=');

    // The inner table with the lock held; Unlock releases it.
    TNetMimeTable* Lock();
    void Unlock();

private:
    TOwned<TNetMimeTable> FTable;
};

// ---- request record ------------------------------------------------------------------------------------

class TNetHTTPRequestInfo : public TNetRequestHeaderInfo {
public:
    explicit TNetHTTPRequestInfo(TPersistent* AOwner);
    ~TNetHTTPRequestInfo() override;

    bool AuthExists = false;
    std::string AuthUsername;
    std::string AuthPassword;
    std::string Command;
    THTTPCommandType CommandType = hcUnknown;
    // URL-decoded path and document of the target.
    std::string Document;
    // The target before "?", as received.
    std::string URI;
    std::string QueryParams;
    std::string FormParams;
    std::string UnparsedParams;
    std::string RawHTTPCommand;
    std::string RemoteIP;
    std::string Version;
    int VersionMajor = -1;
    int VersionMinor = -1;
    // Kept alive by the request while it runs, whatever ends the session meanwhile.
    std::shared_ptr<TNetHTTPSession> Session;

    // The cookies the client sent; owned (made on first use: most requests carry none).
    TNetCookies& Cookies();
    // Decoded name=value pairs; owned (made on first use).
    TStringList& Params();
    // The request body; owned. Setting frees the stream held before.
    TStream* PostStream() const { return FPostStream.get(); }
    void SetPostStream(TStream* AValue);
    // Hands the body over without freeing it.
    TStream* ReleasePostStream() { return FPostStream.release(); }

    bool IsVersionAtLeast(int AMajor, int AMinor) const;
    // Makes the record read as one just made with Create(AOwner), so that the request loop serves request
    // after request with one record: every field its default, the body freed, the session let go, the
    // cookies and parameters gone.
    void ResetAsNew(TPersistent* AOwner);
    // Splits at "&", turns "+" into blanks and URL-decodes each piece (in the request's CharSet, UTF-8
    // when it names none) into Params.
    virtual void DecodeParams(const std::string& AValue);

private:
    TOwned<TNetCookies> FCookies;
    TOwned<TStringList> FParams;
    TOwned<TStream> FPostStream;
};

// ---- response record -----------------------------------------------------------------------------------

class TNetHTTPResponseInfo : public TNetResponseHeaderInfo {
public:
    TNetHTTPResponseInfo(TNetCustomHTTPServer* AServer, TNetHTTPRequestInfo* ARequestInfo,
                         TNetTCPConnection* AConnection);
    ~TNetHTTPResponseInfo() override;

    void BuildRawHeaders() override;

    // Set: the response becomes a 401 with a Basic challenge for this realm.
    std::string AuthRealm;
    bool FreeContentStream = true;
    bool HeaderHasBeenWritten() const { return FHeaderHasBeenWritten; }
    std::string ResponseText = "OK";
    std::string ServerSoftware = "RavelnetHTTP/1.0";
    std::shared_ptr<TNetHTTPSession> Session;

    bool CloseConnection() const { return FCloseConnection; }
    // Also sets the "Connection" value.
    void SetCloseConnection(bool AValue);
    int ResponseNo() const { return FResponseNo; }
    // Also sets ResponseText from the status table; 404 closes the connection.
    void SetResponseNo(int AValue);
    // Wins over ContentStream.
    std::string ContentText;
    TStream* ContentStream() const { return FContentStream; }
    // Releases the stream held before under the FreeContentStream rule.
    void SetContentStream(TStream* AValue);

    // "Set-Cookie" lines; owned (made on first use). Setting assigns.
    TNetCookies& Cookies();
    void SetCookies(TNetCookies* AValue);
    // The "Set-Cookie" lines, or nullptr while none were asked for.
    TNetCookies* CookiesIfMade() const { return FCookies.get(); }

    TNetCustomHTTPServer* HTTPServer() const { return FServer; }
    TNetHTTPRequestInfo* RequestInfo() const { return FRequestInfo; }
    TNetTCPConnection* TCPConnection() const { return FConnection; }
    std::string GetServer() const { return ServerSoftware; }
    void SetServer(const std::string& AValue) { ServerSoftware = AValue; }

    // 302 to AURL; a URL holding CR, LF or NUL raises ENetInvalidHeaderText.
    void Redirect(const std::string& AURL);
    // Ends the session of the response and sends the deletion of its cookie.
    void CloseSession();
    void WriteHeader();
    void WriteContent();
    // WriteHeader and then WriteContent, for a response without a content stream and with no write
    // buffer open: a body text of at most AMaxTogether octets leaves with the head in one write.
    void WriteResponse(int AMaxTogether);
    // Makes the record read as one just made with Create(AServer, ARequestInfo, AConnection): the stream
    // held is released under the FreeContentStream rule, as the destruction would, the session let go,
    // and every field is its default again.
    void ResetAsNew(TNetCustomHTTPServer* AServer, TNetHTTPRequestInfo* ARequestInfo,
                    TNetTCPConnection* AConnection);
    // Returns the bytes written.
    virtual int64_t ServeFile(TNetContext* AContext, const std::string& AFile);
    int64_t SmartServeFile(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                           const std::string& AFile);

private:
    bool IsHeadRequest() const;
    bool StatusHasNoBody() const;
    // The body text in the response's charset (UTF-8 when none is named).
    TNetBytes EncodedText(const std::string& AText) const;
    std::string DefaultBody() const;
    void ReleaseContentStream();

    TNetCustomHTTPServer* FServer;
    TNetHTTPRequestInfo* FRequestInfo;
    TNetTCPConnection* FConnection;
    TOwned<TNetCookies> FCookies;
    TStream* FContentStream = nullptr;
    bool FHeaderHasBeenWritten = false;
    bool FCloseConnection = false;
    int FResponseNo = 200;
    // The encoded content text, made by WriteHeader so that Content-Length counts the bytes written.
    TNetBytes FBody;
    bool FBodyEncoded = false;
    // WriteResponse asks WriteHeader to send the body with the head (at most this many octets; 0: not),
    // and WriteContent then sends it no more.
    int FBodyWithHead = 0;
    bool FBodySent = false;
};

// The request and response records of one request: the ones the last request served on this thread left,
// reset as new, or new ones. When the request ends, what freeing the records would end ends at once (the
// body and content streams, the hold on the session), and the records are kept for the next request on
// the thread, unless they were handed over to be freed elsewhere.
class TNetHTTPRequestRecords {
public:
    TNetHTTPRequestRecords(TNetCustomHTTPServer* AServer, TNetTCPConnection* AConnection);
    ~TNetHTTPRequestRecords();
    TNetHTTPRequestRecords(const TNetHTTPRequestRecords&) = delete;
    TNetHTTPRequestRecords& operator=(const TNetHTTPRequestRecords&) = delete;
    TNetHTTPRequestInfo* Request() const { return FRequest.get(); }
    TNetHTTPResponseInfo* Response() const { return FResponse.get(); }
    // Hands both records over; whoever takes them frees them.
    void Release(TNetHTTPRequestInfo*& VRequest, TNetHTTPResponseInfo*& VResponse);

private:
    TOwned<TNetHTTPRequestInfo> FRequest;
    TOwned<TNetHTTPResponseInfo> FResponse;
};

// ---- the server ----------------------------------------------------------------------------------------

using TNetHTTPCommandEvent = std::function<void(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                                TNetHTTPResponseInfo* AResponseInfo)>;
using TNetHTTPCommandErrorEvent =
    std::function<void(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                       TNetHTTPResponseInfo* AResponseInfo, const std::exception& AException)>;
using TNetHTTPCreatePostStreamEvent =
    std::function<void(TNetContext* AContext, TNetHeaderList* AHeaders, TStream*& VPostStream)>;
using TNetHTTPDoneWithPostStreamEvent =
    std::function<void(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo, bool& VCanFree)>;
using TNetHTTPParseAuthenticationEvent =
    std::function<void(TNetContext* AContext, const std::string& AAuthType, const std::string& AAuthData,
                       std::string& VUsername, std::string& VPassword, bool& VHandled)>;
using TNetHTTPHeadersAvailableEvent = std::function<void(
    TNetContext* AContext, const std::string& AUri, TNetHeaderList* AHeaders, bool& VContinueProcessing)>;
using TNetHTTPHeadersBlockedEvent =
    std::function<void(TNetContext* AContext, TNetHeaderList* AHeaders, int& VResponseNo,
                       std::string& VResponseText, std::string& VContentText)>;
using TNetHTTPHeaderExpectationsEvent =
    std::function<void(TNetContext* AContext, const std::string& AExpectations, bool& VContinueProcessing)>;
using TNetHTTPQuerySSLPortEvent = std::function<void(uint16_t APort, bool& VUseSSL)>;
using TNetHTTPCreateSessionEvent =
    std::function<void(TNetContext* ASender, std::shared_ptr<TNetHTTPSession>& VHTTPSession)>;
using TNetHTTPInvalidSessionEvent = std::function<void(
    TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo, TNetHTTPResponseInfo* AResponseInfo,
    bool& VContinueProcessing, const std::string& AInvalidSessionID)>;

inline constexpr const char* NetHTTPDefaultSessionIDCookieName = "IDHTTPSESSIONID";
// Caps of what a request may announce; over them the request is refused and the connection closed.
inline constexpr int64_t NetHTTPDefaultMaximumBodySize = 64 * 1024 * 1024;
inline constexpr int NetHTTPDefaultMaximumLineLength = 8192;
inline constexpr int NetHTTPDefaultHeadTimeOut = 30000;

class TNetCustomHTTPServer : public TNetCustomTCPServer {
public:
    explicit TNetCustomHTTPServer(TComponent* AOwner = nullptr) : TNetCustomTCPServer(AOwner) {}
    ~TNetCustomHTTPServer() override;
    void BeforeDestruction() override;

    // ---- settings ----
    bool KeepAlive = false;
    // Most header lines of one request; more is 431.
    int MaximumHeaderLineCount = 1024;
    bool ParseParams = true;
    // Trimmed into every response; empty sends no "Server" header.
    std::string ServerSoftware;
    // Idle time in ms after which a session is stale; 0 turns sessions off at start-up.
    int SessionTimeOut = 0;
    bool AutoStartSession = false;
    // Largest request body (length or chunked, in total) and largest single chunk; over it: 413 and close.
    int64_t MaximumBodySize = NetHTTPDefaultMaximumBodySize;
    // Longest request line (414) and header line (431) in bytes.
    int MaximumLineLength = NetHTTPDefaultMaximumLineLength;
    // Milliseconds from the first byte of a request to the end of its head; then the connection closes.
    // 0 or less: no limit.
    int HeadTimeOut = NetHTTPDefaultHeadTimeOut;

    bool SessionState() const { return FSessionState; }
    void SetSessionState(bool AValue);
    const std::string& SessionIDCookieName() const { return FSessionIDCookieName; }
    void SetSessionIDCookieName(const std::string& AValue);
    TNetHTTPCustomSessionList* SessionList() const { return FSessionList; }
    void SetSessionList(TNetHTTPCustomSessionList* AValue);
    bool ImplicitSessionList() const { return FImplicitSessionList; }
    TNetThreadSafeMimeTable* MIMETable() const { return FMIMETable.get(); }

    // ---- events ----
    TNetHTTPCommandEvent OnCommandGet;
    TNetHTTPCommandEvent OnCommandOther;
    TNetHTTPCommandErrorEvent OnCommandError;
    TNetHTTPCreatePostStreamEvent OnCreatePostStream;
    TNetHTTPDoneWithPostStreamEvent OnDoneWithPostStream;
    TNetHTTPParseAuthenticationEvent OnParseAuthentication;
    TNetHTTPHeadersAvailableEvent OnHeadersAvailable;
    TNetHTTPHeadersBlockedEvent OnHeadersBlocked;
    TNetHTTPHeaderExpectationsEvent OnHeaderExpectations;
    TNetHTTPQuerySSLPortEvent OnQuerySSLPort;
    TNetHTTPCreateSessionEvent OnCreateSession;
    TNetHTTPInvalidSessionEvent OnInvalidSession;
    TNetHTTPSessionEvent OnSessionStart;
    TNetHTTPSessionEvent OnSessionEnd;

    // ---- sessions ----
    std::shared_ptr<TNetHTTPSession> CreateSession(TNetContext* AContext, TNetHTTPResponseInfo* HTTPResponse,
                                                   TNetHTTPRequestInfo* HTTPRequest);
    bool EndSession(const std::string& SessionName, const std::string& RemoteIP = "");
    // The connection runs TLS (its session cookies are then Secure).
    virtual bool IsSecureConnection(TNetTCPConnection* AConnection) const;

    // ---- virtual operations ----
    virtual void DoCreatePostStream(TNetContext* AContext, TNetHeaderList* AHeaders, TStream*& VPostStream);
    virtual void DoDoneWithPostStream(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo);
    virtual void DoCreateSession(TNetContext* AContext, std::shared_ptr<TNetHTTPSession>& VNewSession);
    virtual void DoInvalidSession(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                  TNetHTTPResponseInfo* AResponseInfo, bool& VContinueProcessing,
                                  const std::string& AInvalidSessionID);
    virtual void DoCommandGet(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                              TNetHTTPResponseInfo* AResponseInfo);
    virtual void DoCommandOther(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                TNetHTTPResponseInfo* AResponseInfo);
    virtual void DoCommandError(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                TNetHTTPResponseInfo* AResponseInfo, const std::exception& AException);
    virtual bool DoHeadersAvailable(TNetContext* AContext, const std::string& AUri, TNetHeaderList* AHeaders);
    virtual void DoHeadersBlocked(TNetContext* AContext, TNetHeaderList* AHeaders, int& VResponseNo,
                                  std::string& VResponseText, std::string& VContentText);
    virtual bool DoHeaderExpectations(TNetContext* AContext, const std::string& AExpectations);
    virtual bool DoQuerySSLPort(uint16_t APort);
    virtual void DoSessionEnd(TNetHTTPSession* Sender);
    virtual void DoSessionStart(TNetHTTPSession* Sender);
    virtual bool DoParseAuthentication(TNetContext* AContext, const std::string& AAuthType,
                                       const std::string& AAuthData, std::string& VUsername,
                                       std::string& VPassword);

    void DoConnect(TNetContext* AContext) override;
    // The request loop; always false, and the connection is always closed when it ends.
    bool DoExecute(TNetContext* AContext) override;
    void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
    void InitializeComponent() override;
    void StartServing() override;
    void Shutdown() override;

    // Looks the session of a request up from its cookies (and starts one with AutoStartSession).
    void FindSessionByCookie(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                             bool& VContinueProcessing, TNetHTTPResponseInfo* AResponseInfo);

    // One request of the loop; false when the connection is to close.
    bool ServeOneRequest(TNetContext* AContext);
    // The same for a request whose head the caller has already split (and the parser admitted): AHead
    // holds its fields (they are moved out), the first AHeadOctets octets of the input buffer are its
    // text, read past instead of read again.
    bool ServeOneRequest(TNetContext* AContext, TNetHTTPRequestHead* AHead, size_t AHeadOctets);

private:
    bool FSessionState = false;
    std::string FSessionIDCookieName = NetHTTPDefaultSessionIDCookieName;
    TNetHTTPCustomSessionList* FSessionList = nullptr;
    bool FImplicitSessionList = false;
    TOwned<TNetThreadSafeMimeTable> FMIMETable;
    TNetHTTPSessionCleanerThread* FSessionCleanerThread = nullptr;
};

} // namespace jov
