// The request loop of the HTTP server and its settings, events and session steps.
#include "jovNetCustomHTTPServer.h"

#include <algorithm>

#include "Text.h"
#include "Unicode.h"
#include "jovNetCoderMIME.h"
#include "jovNetGlobal.h"
#include "jovNetHTTPRequestHead.h"
#include "jovNetSSL.h"
#include "jovNetStack.h"
#include "jovNetURI.h"

namespace jov {

namespace {

// Write buffers of a response flush at this size, so a large body is never held whole in memory.
constexpr int kResponseFlushThreshold = 64 * 1024;
// Longest hexadecimal chunk size accepted (15 digits stay below 2^60).
constexpr size_t kMaxChunkSizeDigits = 15;

std::string UpperCaseASCII(std::string AText) {
    for (char& c : AText)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return AText;
}

// What reading one line of a request head gave.
enum class TLineResult { Line, TooLong, TimedOut };

// Reads one line ending in LF (a CR before it is dropped) as the octets received. ADeadline is a tick
// count (0: the transport's own read time-out applies, and running out raises ENetReadTimeout).
// VBareLF, when given, tells whether the line ended in an LF without a CR before it.
TLineResult ReadHeadLine(TNetIOHandler* AIO, int AMaxLength, uint64_t ADeadline, std::string& VLine,
                         bool* VBareLF = nullptr) {
    int start = 0;
    for (;;) {
        TNetBuffer* in = AIO->InputBuffer();
        const int size = in->Size();
        const int pos = start < size ? in->IndexOf(static_cast<uint8_t>('\n'), start) : -1;
        if (pos >= 0) {
            // The CR before the LF does not count against the cap.
            if (AMaxLength > 0 && pos > AMaxLength + 1) return TLineResult::TooLong;
            const char* first = reinterpret_cast<const char*>(in->Bytes().data() + in->HeadIndex());
            int length = pos;
            const bool crlf = length > 0 && first[length - 1] == '\r';
            if (crlf) --length;
            if (VBareLF != nullptr) *VBareLF = !crlf;
            VLine.assign(first, static_cast<size_t>(length));
            in->Remove(pos + 1);
            return TLineResult::Line;
        }
        if (AMaxLength > 0 && size > AMaxLength + 1) return TLineResult::TooLong;
        start = size;
        int timeout = NetTimeoutDefault;
        if (ADeadline != 0) {
            const uint64_t now = ReadTicks64();
            if (now >= ADeadline) return TLineResult::TimedOut;
            timeout = static_cast<int>(std::min<uint64_t>(ADeadline - now, 0x7FFFFFFF));
        }
        AIO->CheckForDisconnect(true, true);
        const int n = AIO->ReadFromSource(true, timeout, ADeadline == 0);
        if (n == -1) return TLineResult::TimedOut;
        if (n == 0 && (AIO->ClosedGracefully() || !AIO->Opened() || !AIO->HasSource())) {
            AIO->CheckForDisconnect(true, true);
            ENetConnClosedGracefully::Toss(RSConnectionClosedGracefully);
        }
    }
}

// Moves exactly ACount bytes of the connection into AStream (nullptr drops them).
void ReadBodyBytes(TNetIOHandler* AIO, TStream* AStream, int64_t ACount) {
    while (ACount > 0) {
        TNetBuffer* in = AIO->InputBuffer();
        if (in->Size() == 0) {
            const int n = AIO->ReadFromSource(true, NetTimeoutDefault, true);
            if (n <= 0) {
                AIO->CheckForDisconnect(true, true);
                ENetConnClosedGracefully::Toss(RSConnectionClosedGracefully);
            }
            continue;
        }
        const int take = static_cast<int>(std::min<int64_t>(ACount, in->Size()));
        if (AStream != nullptr) {
            AStream->WriteBuffer(in->Bytes().data() + in->HeadIndex(), take);
        }
        in->Remove(take);
        ACount -= take;
    }
}

// A chunk size: hexadecimal digits only (after the extension and blanks are dropped); -1 otherwise.
int64_t ParseChunkSize(std::string ALine) {
    const size_t semi = ALine.find(';');
    if (semi != std::string::npos) ALine.erase(semi);
    const std::string digits = Trim(ALine);
    if (digits.empty() || digits.size() > kMaxChunkSizeDigits) return -1;
    int64_t value = 0;
    for (char c : digits) {
        const int d = HexDigitValue(static_cast<unsigned char>(c));
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    return value;
}

// Holds the write buffer of one response open: the head and a small body leave in one send.
class TResponseWriteBuffer {
public:
    explicit TResponseWriteBuffer(TNetIOHandler* AIO) : FIO(AIO) {
        if (FIO != nullptr && !FIO->WriteBufferingActive()) {
            FIO->WriteBufferOpen(kResponseFlushThreshold);
            FOpened = true;
        }
    }
    ~TResponseWriteBuffer() {
        if (FOpened && FIO->WriteBufferingActive()) {
            try {
                FIO->WriteBufferCancel();
            } catch (...) {
            }
        }
    }
    void Close() {
        if (FOpened && FIO->WriteBufferingActive()) FIO->WriteBufferClose();
        FOpened = false;
    }
    TResponseWriteBuffer(const TResponseWriteBuffer&) = delete;
    TResponseWriteBuffer& operator=(const TResponseWriteBuffer&) = delete;

private:
    TNetIOHandler* FIO;
    bool FOpened = false;
};

// Sends the response as it stands (header, then the body when there is one).
void SendResponse(TNetHTTPResponseInfo* AResponse, TNetIOHandler* AIO) {
    if (AIO != nullptr && !AIO->WriteBufferingActive() && !AResponse->HeaderHasBeenWritten() &&
        AResponse->ContentStream() == nullptr &&
        AResponse->ContentText.size() <= static_cast<size_t>(kResponseFlushThreshold) / 4) {
        // A head and a small body text (in any charset within the flush size): one write, no buffer.
        AResponse->WriteResponse(kResponseFlushThreshold);
        return;
    }
    TResponseWriteBuffer buffer(AIO);
    if (!AResponse->HeaderHasBeenWritten()) AResponse->WriteHeader();
    if (!AResponse->ContentText.empty() || AResponse->ContentStream() != nullptr) AResponse->WriteContent();
    buffer.Close();
}

// Answers with a status and closes after it; the request is refused.
void Refuse(TNetHTTPResponseInfo* AResponse, TNetIOHandler* AIO, int AStatus) {
    AResponse->SetResponseNo(AStatus);
    AResponse->SetCloseConnection(true);
    SendResponse(AResponse, AIO);
}

} // namespace

// ---- settings ------------------------------------------------------------------------------------------

void TNetCustomHTTPServer::InitializeComponent() {
    TNetCustomTCPServer::InitializeComponent();
    SetDefaultPort(80);
    KeepAlive = false;
    MaximumHeaderLineCount = 1024;
    ParseParams = true;
    FSessionState = false;
    SessionTimeOut = 0;
    AutoStartSession = false;
    FSessionIDCookieName = NetHTTPDefaultSessionIDCookieName;
    FMIMETable.reset(New<TNetThreadSafeMimeTable>(false));
}

TNetCustomHTTPServer::~TNetCustomHTTPServer() {
    try {
        SetActive(false);
    } catch (...) {
    }
    if (FImplicitSessionList) {
        TNetHTTPCustomSessionList* list = FSessionList;
        FSessionList = nullptr;
        FImplicitSessionList = false;
        Free(list);
    }
}

void TNetCustomHTTPServer::BeforeDestruction() {
    TNetCustomTCPServer::BeforeDestruction();
}

void TNetCustomHTTPServer::SetSessionState(bool AValue) {
    if (AValue == FSessionState) return;
    if (Active() && !(ComponentState().Contains(csLoading) || ComponentState().Contains(csDesigning)))
        ENetHTTPCannotSwitchSessionStateWhenActive::Toss(RSHTTPCannotSwitchSessionStateWhenActive);
    FSessionState = AValue;
}

void TNetCustomHTTPServer::SetSessionIDCookieName(const std::string& AValue) {
    if (AValue == FSessionIDCookieName) return;
    const bool checks = !(ComponentState().Contains(csLoading) || ComponentState().Contains(csDesigning));
    if (checks) {
        if (Active())
            ENetHTTPCannotSwitchSessionIDCookieNameWhenActive::Toss(
                RSHTTPCannotSwitchSessionIDCookieNameWhenActive);
        if (Trim(AValue).empty()) ENetException::Toss(RSHTTPInvalidCookieName);
        // The name goes out as the name of a Set-Cookie line.
        CheckHeaderText(AValue, "cookie name");
    }
    FSessionIDCookieName = AValue;
}

void TNetCustomHTTPServer::SetSessionList(TNetHTTPCustomSessionList* AValue) {
    if (AValue == FSessionList) return;
    if (Active() && !(ComponentState().Contains(csLoading) || ComponentState().Contains(csDesigning)))
        ENetException::Toss(RSHTTPCannotSwitchSessionListWhenActive);
    if (FImplicitSessionList) {
        TNetHTTPCustomSessionList* old = FSessionList;
        FSessionList = nullptr;
        FImplicitSessionList = false;
        Free(old);
    } else if (FSessionList != nullptr) {
        FSessionList->RemoveFreeNotification(this);
    }
    FSessionList = AValue;
    if (FSessionList != nullptr) FSessionList->FreeNotification(this);
}

void TNetCustomHTTPServer::Notification(TComponent* AComponent, TOperation Operation) {
    TNetCustomTCPServer::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent != nullptr && AComponent == FSessionList) {
        FSessionList = nullptr;
        FImplicitSessionList = false;
    }
}

bool TNetCustomHTTPServer::IsSecureConnection(TNetTCPConnection* AConnection) const {
    auto* tls = AConnection != nullptr ? dynamic_cast<TNetSSLIOHandlerSocketBase*>(AConnection->IOHandler())
                                       : nullptr;
    return tls != nullptr && !tls->PassThrough();
}

// ---- start and stop ------------------------------------------------------------------------------------

void TNetCustomHTTPServer::StartServing() {
    // Sessions are set up before the first connection is accepted: connection threads read these
    // settings without a lock.
    if (FSessionList == nullptr) {
        FSessionList = New<TNetHTTPDefaultSessionList>(this);
        FImplicitSessionList = true;
    }
    if (SessionTimeOut != 0)
        FSessionList->SessionTimeout = SessionTimeOut;
    else
        FSessionState = false;
    FSessionList->OnSessionStart = [this](TNetHTTPSession* S) { DoSessionStart(S); };
    FSessionList->OnSessionEnd = [this](TNetHTTPSession* S) { DoSessionEnd(S); };
    if (FSessionState) FSessionCleanerThread = New<TNetHTTPSessionCleanerThread>(FSessionList);
    TNetCustomTCPServer::StartServing();
}

void TNetCustomHTTPServer::Shutdown() {
    // The connections end first: a request thread may still be looking a session up in the list.
    std::exception_ptr failure;
    try {
        TNetCustomTCPServer::Shutdown();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        if (FSessionCleanerThread != nullptr) {
            TNetHTTPSessionCleanerThread* cleaner = FSessionCleanerThread;
            FSessionCleanerThread = nullptr;
            Free(cleaner);
        }
        if (FImplicitSessionList) {
            TNetHTTPCustomSessionList* list = FSessionList;
            FSessionList = nullptr;
            FImplicitSessionList = false;
            Free(list);
        } else if (FSessionList != nullptr) {
            FSessionList->Clear();
        }
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

// ---- events --------------------------------------------------------------------------------------------

void TNetCustomHTTPServer::DoCreatePostStream(TNetContext* AContext, TNetHeaderList* AHeaders,
                                              TStream*& VPostStream) {
    if (OnCreatePostStream) OnCreatePostStream(AContext, AHeaders, VPostStream);
}

void TNetCustomHTTPServer::DoDoneWithPostStream(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo) {
    bool canFree = true;
    if (OnDoneWithPostStream) OnDoneWithPostStream(AContext, ARequestInfo, canFree);
    TStream* stream = ARequestInfo->ReleasePostStream();
    if (canFree) Free(stream);
}

void TNetCustomHTTPServer::DoCreateSession(TNetContext* AContext, TNetHTTPSessionPtr& VNewSession) {
    if (OnCreateSession) OnCreateSession(AContext, VNewSession);
}

void TNetCustomHTTPServer::DoInvalidSession(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                            TNetHTTPResponseInfo* AResponseInfo, bool& VContinueProcessing,
                                            const std::string& AInvalidSessionID) {
    if (OnInvalidSession)
        OnInvalidSession(AContext, ARequestInfo, AResponseInfo, VContinueProcessing, AInvalidSessionID);
}

void TNetCustomHTTPServer::DoCommandGet(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                        TNetHTTPResponseInfo* AResponseInfo) {
    if (OnCommandGet) OnCommandGet(AContext, ARequestInfo, AResponseInfo);
}

void TNetCustomHTTPServer::DoCommandOther(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                          TNetHTTPResponseInfo* AResponseInfo) {
    if (OnCommandOther) OnCommandOther(AContext, ARequestInfo, AResponseInfo);
}

void TNetCustomHTTPServer::DoCommandError(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                          TNetHTTPResponseInfo* AResponseInfo,
                                          const std::exception& AException) {
    if (OnCommandError) OnCommandError(AContext, ARequestInfo, AResponseInfo, AException);
}

bool TNetCustomHTTPServer::DoHeadersAvailable(TNetContext* AContext, const std::string& AUri,
                                              TNetHeaderList* AHeaders) {
    bool result = true;
    if (OnHeadersAvailable) OnHeadersAvailable(AContext, AUri, AHeaders, result);
    return result;
}

void TNetCustomHTTPServer::DoHeadersBlocked(TNetContext* AContext, TNetHeaderList* AHeaders, int& VResponseNo,
                                            std::string& VResponseText, std::string& VContentText) {
    VResponseNo = 403;
    VResponseText.clear();
    VContentText.clear();
    if (OnHeadersBlocked) OnHeadersBlocked(AContext, AHeaders, VResponseNo, VResponseText, VContentText);
}

bool TNetCustomHTTPServer::DoHeaderExpectations(TNetContext* AContext, const std::string& AExpectations) {
    bool result = TextEqualsNoCase(AExpectations, "100-continue");
    if (OnHeaderExpectations) OnHeaderExpectations(AContext, AExpectations, result);
    return result;
}

bool TNetCustomHTTPServer::DoQuerySSLPort(uint16_t APort) {
    bool useSSL = APort == 443;
    if (OnQuerySSLPort) OnQuerySSLPort(APort, useSSL);
    return useSSL;
}

void TNetCustomHTTPServer::DoSessionEnd(TNetHTTPSession* Sender) {
    if (OnSessionEnd) OnSessionEnd(Sender);
}

void TNetCustomHTTPServer::DoSessionStart(TNetHTTPSession* Sender) {
    if (OnSessionStart) OnSessionStart(Sender);
}

bool TNetCustomHTTPServer::DoParseAuthentication(TNetContext* AContext, const std::string& AAuthType,
                                                 const std::string& AAuthData, std::string& VUsername,
                                                 std::string& VPassword) {
    bool handled = false;
    if (OnParseAuthentication)
        OnParseAuthentication(AContext, AAuthType, AAuthData, VUsername, VPassword, handled);
    if (handled) return true;
    if (!TextEqualsNoCase(AAuthType, "Basic")) return false;
    std::string decoded;
    try {
        decoded = TNetDecoderMIME::DecodeString(Trim(AAuthData), SharedUTF8Encoding());
    } catch (const std::exception&) {
        // Credentials that are not Base64 are no credentials.
        return false;
    }
    const size_t colon = decoded.find(':');
    VUsername = decoded.substr(0, colon);
    VPassword = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
    return true;
}

// ---- sessions ------------------------------------------------------------------------------------------

TNetHTTPSessionPtr TNetCustomHTTPServer::CreateSession(TNetContext* AContext,
                                                       TNetHTTPResponseInfo* HTTPResponse,
                                                       TNetHTTPRequestInfo* HTTPRequest) {
    if (!FSessionState || FSessionList == nullptr) return nullptr;
    TNetHTTPSessionPtr session;
    DoCreateSession(AContext, session);
    if (session)
        FSessionList->Add(session);
    else
        session = FSessionList->CreateUniqueSession(HTTPRequest ? HTTPRequest->RemoteIP : std::string());
    if (!session) return nullptr;
    if (HTTPResponse != nullptr) {
        const bool secure = AContext != nullptr && IsSecureConnection(AContext->Connection());
        AddSessionCookie(&HTTPResponse->Cookies(), FSessionIDCookieName, session->SessionID(), secure);
        HTTPResponse->Session = session;
    }
    if (HTTPRequest != nullptr) HTTPRequest->Session = session;
    return session;
}

bool TNetCustomHTTPServer::EndSession(const std::string& SessionName, const std::string& RemoteIP) {
    if (FSessionList == nullptr) return false;
    return FSessionList->EndSession(SessionName, RemoteIP);
}

void TNetCustomHTTPServer::FindSessionByCookie(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                               bool& VContinueProcessing,
                                               TNetHTTPResponseInfo* AResponseInfo) {
    VContinueProcessing = true;
    TNetHTTPSessionPtr session;
    if (FSessionState && FSessionList != nullptr) {
        session = FindSessionForCookies(
            FSessionList, &ARequestInfo->Cookies(), FSessionIDCookieName, ARequestInfo->RemoteIP,
            [&](const std::string& AInvalidSessionID, bool& VContinue) {
                DoInvalidSession(AContext, ARequestInfo, AResponseInfo, VContinue, AInvalidSessionID);
            },
            VContinueProcessing);
        if (!session && VContinueProcessing && AutoStartSession)
            session = CreateSession(AContext, AResponseInfo, ARequestInfo);
    }
    ARequestInfo->Session = session;
    AResponseInfo->Session = session;
}

// ---- the request loop ----------------------------------------------------------------------------------

void TNetCustomHTTPServer::DoConnect(TNetContext* AContext) {
    // A TLS transport speaks TLS on the ports meant for it. A failed handshake raises and closes the
    // connection: a port meant for TLS never falls back to plain text.
    TNetTCPConnection* connection = AContext != nullptr ? AContext->Connection() : nullptr;
    if (connection != nullptr)
        if (auto* tls = dynamic_cast<TNetSSLIOHandlerSocketBase*>(connection->IOHandler())) {
            TNetSocketHandle* binding = tls->Binding();
            tls->SetPassThrough(!DoQuerySSLPort(binding != nullptr ? binding->Port : 0));
        }
    TNetCustomTCPServer::DoConnect(AContext);
}

bool TNetCustomHTTPServer::DoExecute(TNetContext* AContext) {
    TNetTCPConnection* connection = AContext->Connection();
    try {
        while (ServeOneRequest(AContext)) {
        }
    } catch (const ENetSocketError& E) {
        connection->Disconnect(false);
        if (E.LastError != 10053 && E.LastError != 10054 && E.LastError != 10058) throw;
        return false;
    } catch (const ENetClosedSocket&) {
    } catch (const ENetConnClosedGracefully&) {
        // The peer went between two requests (or in the middle of one): nothing to answer.
    } catch (...) {
        connection->Disconnect(false);
        throw;
    }
    connection->Disconnect(false);
    return false;
}

bool TNetCustomHTTPServer::ServeOneRequest(TNetContext* AContext) {
    return ServeOneRequest(AContext, nullptr, 0);
}

bool TNetCustomHTTPServer::ServeOneRequest(TNetContext* AContext, TNetHTTPRequestHead* AHead,
                                           size_t AHeadOctets) {
    TNetTCPConnection* connection = AContext->Connection();
    TNetIOHandler* io = connection->IOHandler();

    // The head time-out runs from the first byte of a request, so an idle keep-alive connection waits
    // under the transport's own read time-out.
    if (io->InputBuffer()->Size() == 0) {
        io->CheckForDisconnect(true, true);
        const int n = io->ReadFromSource(true, NetTimeoutDefault, true);
        if (n <= 0) {
            io->CheckForDisconnect(true, true);
            ENetConnClosedGracefully::Toss(RSConnectionClosedGracefully);
        }
    }
    const uint64_t deadline = HeadTimeOut > 0 ? ReadTicks64() + static_cast<uint64_t>(HeadTimeOut) : 0;

    TNetHTTPRequestRecords records(this, connection);
    TNetHTTPRequestInfo* req = records.Request();
    TNetHTTPResponseInfo* resp = records.Response();
    resp->ServerSoftware = Trim(ServerSoftware);

    // One line of the head, or the refusal that ends the connection: ATooLong when over the cap, 408 when
    // the head's time ran out, 400 for a line that does not end in CR LF.
    auto readHeadLine = [&](std::string& VLine, int ATooLong) {
        bool bareLF = false;
        switch (ReadHeadLine(io, MaximumLineLength, deadline, VLine, &bareLF)) {
        case TLineResult::TooLong:
            Refuse(resp, io, ATooLong);
            return false;
        case TLineResult::TimedOut:
            Refuse(resp, io, 408);
            return false;
        case TLineResult::Line:
            break;
        }
        if (bareLF || VLine.find('\r') != std::string::npos) {
            Refuse(resp, io, 400);
            return false;
        }
        return true;
    };
    auto refuseHead = [&](TNetHTTPHeadError AError) {
        Refuse(resp, io, HTTPStatusOfHeadError(AError));
        return false;
    };

    std::string line;
    TNetHTTPRequestHead head;
    TNetHeaderList& headers = req->RawHeaders();
    if (AHead != nullptr) {
        // Every line was within its cap and well formed, or the caller would not have come here: what the
        // loop below still checks is the count of field lines.
        if (AHead->Fields.size() > static_cast<size_t>(std::max(MaximumHeaderLineCount, 0))) {
            Refuse(resp, io, 431);
            return false;
        }
        head = std::move(*AHead);
        io->InputBuffer()->Remove(static_cast<int>(AHeadOctets));
        // The request line is exactly method SP target SP version.
        line.reserve(head.Method.size() + head.Target.size() + head.Version.size() + 2);
        line += head.Method;
        line += ' ';
        line += head.Target;
        line += ' ';
        line += head.Version;
    } else {
        // Empty lines before a request line are skipped; the head's time bounds how many.
        do {
            if (!readHeadLine(line, 414)) return false;
        } while (line.empty());
        if (const TNetHTTPHeadError e = head.ParseRequestLine(line); e != TNetHTTPHeadError::heNone)
            return refuseHead(e);
    }

    req->Version = head.Version;
    req->VersionMajor = head.VersionMajor;
    req->VersionMinor = head.VersionMinor;
    req->RawHTTPCommand = line;
    line.erase(line.rfind(' '));

    // The head: header lines up to the empty line, each capped, their count capped, each split into its
    // name and value once; the request record reads the fields as "name: value" lines.
    std::string fieldLine;
    auto addField = [&](const TNetHTTPField& AField) {
        fieldLine.assign(AField.Name);
        fieldLine += ": ";
        fieldLine += AField.Value;
        headers.Add(fieldLine);
    };
    if (AHead != nullptr) {
        headers.SetCapacity(static_cast<int>(head.Fields.size()));
        for (const TNetHTTPField& field : head.Fields)
            addField(field);
    } else {
        int lineCount = 0;
        std::string header;
        for (;;) {
            if (!readHeadLine(header, 431)) return false;
            if (header.empty()) break;
            if (++lineCount > MaximumHeaderLineCount) {
                Refuse(resp, io, 431);
                return false;
            }
            if (const TNetHTTPHeadError e = head.AddFieldLine(header); e != TNetHTTPHeadError::heNone)
                return refuseHead(e);
            addField(head.Fields.back());
        }
        if (const TNetHTTPHeadError e = head.CheckFraming(); e != TNetHTTPHeadError::heNone)
            return refuseHead(e);
    }
    req->ParseRawHeaders();

    // Keep-alive.
    if (!KeepAlive)
        resp->SetCloseConnection(true);
    else if (req->IsVersionAtLeast(1, 1))
        resp->SetCloseConnection(TextEqualsNoCase(req->Connection, "close"));
    else
        resp->SetCloseConnection(!TextEqualsNoCase(req->Connection, "keep-alive"));

    // Method, with the override of a POST.
    const size_t firstBlank = line.find(' ');
    std::string command = UpperCaseASCII(line.substr(0, firstBlank));
    if (command == "POST") {
        std::string overrideMethod = req->MethodOverride;
        if (overrideMethod.empty()) overrideMethod = headers.Values("X-HTTP-Method");
        if (overrideMethod.empty()) overrideMethod = headers.Values("X-METHOD-OVERRIDE");
        if (!overrideMethod.empty()) command = UpperCaseASCII(Trim(overrideMethod));
    }

    if (TNetSocketHandle* binding = AContext->Binding()) req->RemoteIP = binding->PeerIP;
    req->Command = command;
    req->CommandType = DecodeHTTPCommand(command);

    const std::string& target = head.Target;
    const size_t question = target.find('?');
    req->URI = target.substr(0, question);
    req->QueryParams = question == std::string::npos ? std::string() : target.substr(question + 1);
    if (target == "*") {
        req->Document = "*";
    } else {
        TNetURI uri(req->URI);
        // URLDecode reads characters up to 255 as octets: hand it the octets of the received text, so a
        // raw UTF-8 character and its percent-encoded form decode to the same text. Plain ASCII without
        // escapes decodes to itself.
        auto decode = [](const std::string& AText) {
            const bool plain = std::all_of(AText.begin(), AText.end(), [](char c) {
                return c != '%' && static_cast<unsigned char>(c) < 0x80;
            });
            return plain ? AText : TNetURI::URLDecode(Latin1ToUTF8(AText), SharedUTF8Encoding());
        };
        req->Document = decode(uri.Path) + decode(uri.Document);
        if (!uri.Host.empty() && req->Host.empty()) req->Host = uri.Host;
    }

    // Header checks.
    if (!DoHeadersAvailable(AContext, req->URI, &headers)) {
        int status = 403;
        std::string statusText;
        std::string contentText;
        DoHeadersBlocked(AContext, &headers, status, statusText, contentText);
        resp->SetResponseNo(status);
        if (!statusText.empty()) resp->ResponseText = statusText;
        resp->ContentText = contentText;
        resp->SetCloseConnection(true);
        SendResponse(resp, io);
        return false;
    }
    // A length that cannot be read (or two that disagree) leaves the end of the body unknown: reading
    // on would take body bytes for the next request.
    const bool chunkedOrOther =
        !req->TransferEncoding.empty() && !TextEqualsNoCase(req->TransferEncoding, "identity");
    if (!chunkedOrOther && headers.IndexOfName("Content-Length") >= 0 && req->ContentLength() < 0) {
        Refuse(resp, io, 400);
        return false;
    }
    if (req->ContentLength() > MaximumBodySize) {
        Refuse(resp, io, 413);
        return false;
    }
    if (req->IsVersionAtLeast(1, 1)) {
        if (req->Host.empty()) {
            Refuse(resp, io, 400);
            return false;
        }
        const std::string expect = headers.Values("Expect");
        if (io->InputBuffer()->Size() == 0 && !expect.empty()) {
            if (!DoHeaderExpectations(AContext, expect)) {
                Refuse(resp, io, 417);
                return false;
            }
            // The interim line names HTTP/1.1 like every status line: the request's version text is
            // outside input and never goes back on the wire.
            if (LowerCaseText(expect).find("100-continue") != std::string::npos)
                io->WriteLn(std::string("HTTP/1.1 100 ") + HTTPResponseText(100) + "\r\n");
        }
    }

    std::string contentType = req->RawHeaders().Values("Content-Type");
    contentType = Trim(contentType.substr(0, contentType.find(';')));

    // The body.
    auto makePostStream = [&] {
        TStream* stream = nullptr;
        DoCreatePostStream(AContext, &headers, stream);
        if (stream == nullptr) stream = New<TMemoryStream>();
        req->SetPostStream(stream);
        stream->SetPosition(0);
        return stream;
    };
    if (chunkedOrOther) {
        if (LowerCaseText(req->TransferEncoding).find("chunked") == std::string::npos) {
            Refuse(resp, io, 400);
            return false;
        }
        TStream* stream = makePostStream();
        int64_t total = 0;
        for (;;) {
            std::string sizeLine;
            if (ReadHeadLine(io, MaximumLineLength, 0, sizeLine) == TLineResult::TooLong) {
                Refuse(resp, io, 400);
                return false;
            }
            const int64_t size = ParseChunkSize(sizeLine);
            if (size < 0) {
                Refuse(resp, io, 400);
                return false;
            }
            if (size == 0) break;
            if (size > MaximumBodySize - total) {
                Refuse(resp, io, 413);
                return false;
            }
            ReadBodyBytes(io, stream, size);
            total += size;
            std::string end;
            if (ReadHeadLine(io, MaximumLineLength, 0, end) == TLineResult::TooLong || !end.empty()) {
                Refuse(resp, io, 400);
                return false;
            }
        }
        // Trailers are dropped, under the same caps as the head.
        for (int trailers = 0;; ++trailers) {
            std::string trailer;
            if (ReadHeadLine(io, MaximumLineLength, 0, trailer) == TLineResult::TooLong ||
                trailers > MaximumHeaderLineCount) {
                Refuse(resp, io, 431);
                return false;
            }
            if (trailer.empty()) break;
        }
        stream->SetPosition(0);
    } else if (req->ContentLength() >= 0) {
        TStream* stream = makePostStream();
        if (req->ContentLength() > 0) {
            ReadBodyBytes(io, stream, req->ContentLength());
            stream->SetPosition(0);
        }
    } else if (req->CommandType == hcPOST || req->CommandType == hcPUT) {
        if (io->InputBuffer()->Size() == 0) io->CheckForDataOnSource(1);
        if (io->InputBuffer()->Size() > 0) {
            Refuse(resp, io, 411);
            return false;
        }
    }

    // Processing: failures here are answered.
    try {
        try {
            if (req->PostStream() != nullptr &&
                TextEqualsNoCase(contentType, "application/x-www-form-urlencoded")) {
                TStream* stream = req->PostStream();
                stream->SetPosition(0);
                std::string form(static_cast<size_t>(stream->Size()), '\0');
                if (!form.empty()) stream->ReadBuffer(form.data(), static_cast<int64_t>(form.size()));
                req->FormParams = std::move(form);
                DoDoneWithPostStream(AContext, req);
            }
            req->UnparsedParams = req->FormParams;
            if (!req->QueryParams.empty()) {
                if (req->UnparsedParams.empty())
                    req->UnparsedParams = req->QueryParams;
                else
                    req->UnparsedParams += "&" + req->QueryParams;
            }
            if (ParseParams) {
                if (TextEqualsNoCase(contentType, "application/x-www-form-urlencoded"))
                    req->DecodeParams(req->UnparsedParams);
                else
                    req->DecodeParams(req->QueryParams);
            }
            headers.ForEachValue(
                "Cookie", [req](const std::string& AValue) { req->Cookies().AddClientCookies(AValue); });

            const std::string authorization = headers.Values("Authorization");
            if (!authorization.empty()) {
                const size_t blank = authorization.find(' ');
                const std::string scheme = authorization.substr(0, blank);
                const std::string data =
                    blank == std::string::npos ? std::string() : authorization.substr(blank + 1);
                req->AuthExists =
                    DoParseAuthentication(AContext, scheme, data, req->AuthUsername, req->AuthPassword);
                if (!req->AuthExists)
                    ENetHTTPUnsupportedAuthorisationScheme::Toss(RSHTTPUnsupportedAuthorisationScheme);
            }

            bool continueProcessing = true;
            FindSessionByCookie(AContext, req, continueProcessing, resp);
            if (continueProcessing) {
                if (req->CommandType == hcGET || req->CommandType == hcPOST || req->CommandType == hcHEAD)
                    DoCommandGet(AContext, req, resp);
                else
                    DoCommandOther(AContext, req, resp);
            }
        } catch (const ENetSocketError&) {
            throw;
        } catch (const ENetHTTPUnsupportedAuthorisationScheme& E) {
            resp->SetResponseNo(401);
            resp->ContentText = E.Message();
            TNetHeaderList& challenges = resp->WWWAuthenticate();
            bool hasBasic = false;
            for (int i = 0; i < challenges.Count(); ++i) {
                const std::string& c = challenges.Strings(i);
                if (StartsWithNoCase(c, "Basic") && (c.size() == 5 || c[5] == ' ')) hasBasic = true;
            }
            if (!hasBasic) challenges.Add("Basic");
        }
    } catch (const ENetSocketError&) {
        throw;
    } catch (const ENetConnClosedGracefully&) {
        throw;
    } catch (const std::exception& E) {
        // A handler that failed after it wrote the head has left the response unfinished on the wire:
        // only closing tells the peer.
        if (resp->HeaderHasBeenWritten()) {
            DoCommandError(AContext, req, resp, E);
            return false;
        }
        resp->SetResponseNo(500);
        const auto* ex = dynamic_cast<const Exception*>(&E);
        resp->ContentText = ex != nullptr ? ex->Message() : std::string(E.what());
        resp->SetContentStream(nullptr);
        DoCommandError(AContext, req, resp, E);
    }

    SendResponse(resp, io);
    if (req->PostStream() != nullptr) DoDoneWithPostStream(AContext, req);
    return !resp->CloseConnection();
}

// ---- the records of one request -------------------------------------------------------------------------

namespace {

// The request and response records of the last request served on this thread, kept for the next one.
// A request served while another is served on the same thread finds the slot empty and makes its own.
struct TRecordSlot {
    TOwned<TNetHTTPRequestInfo> Request;
    TOwned<TNetHTTPResponseInfo> Response;
};
thread_local TRecordSlot GRecordSlot;

} // namespace

TNetHTTPRequestRecords::TNetHTTPRequestRecords(TNetCustomHTTPServer* AServer,
                                               TNetTCPConnection* AConnection) {
    TRecordSlot& slot = GRecordSlot;
    if (slot.Request && slot.Response) {
        FRequest = std::move(slot.Request);
        FResponse = std::move(slot.Response);
        FResponse->ResetAsNew(AServer, FRequest.get(), AConnection);
        FRequest->ResetAsNew(AServer);
        return;
    }
    FRequest.reset(New<TNetHTTPRequestInfo>(AServer));
    FResponse.reset(New<TNetHTTPResponseInfo>(AServer, FRequest.get(), AConnection));
}

TNetHTTPRequestRecords::~TNetHTTPRequestRecords() {
    if (!FRequest || !FResponse) return;
    try {
        FResponse->SetContentStream(nullptr);
        FResponse->Session.reset();
        FRequest->SetPostStream(nullptr);
        FRequest->Session.reset();
    } catch (...) {
        // A stream that failed to close: these records are not kept.
        return;
    }
    TRecordSlot& slot = GRecordSlot;
    if (slot.Request) return;
    slot.Request = std::move(FRequest);
    slot.Response = std::move(FResponse);
}

void TNetHTTPRequestRecords::Release(TNetHTTPRequestInfo*& VRequest, TNetHTTPResponseInfo*& VResponse) {
    VRequest = FRequest.release();
    VResponse = FResponse.release();
}

} // namespace jov
