// HTTP/2 on the server: the switch of a connection that sent the preface, and the path of one request
// from the connection's HTTP/2 layer through built-in files, forwarding, authentication, sessions and the
// document root to the program's events, and its response with push promises.
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <typeinfo>

#include "DateTime.h"
#include "Text.h"
#include "Unicode.h"
#include "jovNetException.h"
#include "jovNetGlobalProtocols.h"
#include "jovNetIOHandlerSocket.h"
#include "jovNetURI.h"
#include "jovWebSocket_Server.h"

namespace jov {

namespace {

// The lines of a header list without a copy each where the list keeps them as they are.
class TLines {
public:
    explicit TLines(TStrings* AHeaders) : FHeaders(AHeaders), FList(AsStringList(AHeaders)) {}
    int Count() const { return FHeaders->Count(); }
    // Valid until the next call.
    std::string_view operator[](int AIndex) {
        if (FList != nullptr) return FList->StringView(AIndex);
        FScratch = FHeaders->Strings(AIndex);
        return FScratch;
    }

private:
    // The list class itself is told by its type alone; the general cast walks the class tree.
    static TStringList* AsStringList(TStrings* AHeaders) {
        if (typeid(*AHeaders) == typeid(TStringList)) return static_cast<TStringList*>(AHeaders);
        return dynamic_cast<TStringList*>(AHeaders);
    }
    TStrings* FHeaders;
    TStringList* FList;
    std::string FScratch;
};

// The value of a "name=value" line when its name is AName (else AValue stays as it is).
bool TakeValue(std::string_view ALine, std::string_view AName, std::string& AValue) {
    if (ALine.size() <= AName.size() || ALine[AName.size()] != '=' ||
        ALine.compare(0, AName.size(), AName) != 0)
        return false;
    AValue.assign(ALine.substr(AName.size() + 1));
    return true;
}

// The values of the request's :method, :path and :authority lines (the first of each), in one pass.
struct TPseudoValues {
    std::string Method, Path, Authority;
    bool HasMethod = false, HasPath = false, HasAuthority = false;
    void Take(std::string_view ALine) {
        // The letter after the colon tells the three names apart.
        if (ALine.size() < 2 || ALine[0] != ':') return;
        switch (ALine[1]) {
        case 'm':
            if (!HasMethod && TakeValue(ALine, ":method", Method)) HasMethod = true;
            break;
        case 'p':
            if (!HasPath && TakeValue(ALine, ":path", Path)) HasPath = true;
            break;
        case 'a':
            if (!HasAuthority && TakeValue(ALine, ":authority", Authority)) HasAuthority = true;
            break;
        default:
            break;
        }
    }
};

// The value of a "name=value" line whose name is ALowerName, or empty.
std::string HeaderValue(TStrings* AHeaders, std::string_view AName) {
    TLines lines(AHeaders);
    for (int i = 0; i < lines.Count(); ++i) {
        const std::string_view line = lines[i];
        if (line.size() > AName.size() && line[AName.size()] == '=' &&
            line.compare(0, AName.size(), AName) == 0)
            return std::string(line.substr(AName.size() + 1));
    }
    return {};
}

// URLDecode reads characters up to 255 as octets: the octets of the received text go in, so a raw UTF-8
// character and its percent-encoded form decode alike (as the HTTP/1.1 side does).
std::string DecodePathPart(const std::string& AText) {
    const bool plain = std::all_of(AText.begin(), AText.end(),
                                   [](char c) { return c != '%' && static_cast<unsigned char>(c) < 0x80; });
    return plain ? AText : TNetURI::URLDecode(Latin1ToUTF8(AText), SharedUTF8Encoding());
}

// A target without a scheme, a fragment, a back-slash, an escape or a non-ASCII octet: the URI split
// and the decoding leave it as it is, so its path and document together are the text itself.
bool PlainTarget(std::string_view ATarget) {
    for (const char c : ATarget)
        if (static_cast<unsigned char>(c) >= 0x80 || c == '%' || c == '\\' || c == '#' || c == ':')
            return false;
    return true;
}

int32_t Clamp(int32_t AValue, int32_t ALow, int32_t AHigh) {
    return std::min(std::max(AValue, ALow), AHigh);
}

// A value the raw head would keep as it is: no line break or NUL (which the head refuses) and nothing
// at either end that its trimming would take off.
bool PlainValue(std::string_view AValue) {
    if (AValue.empty()) return true;
    if (static_cast<unsigned char>(AValue.front()) <= 0x20 ||
        static_cast<unsigned char>(AValue.back()) <= 0x20)
        return false;
    return !HasLineBreak(AValue);
}

// The "Content-Type" value the raw head writes for a type and charset (the charset parameter set or
// removed by the head's own rules). It depends on the two texts alone, so each thread keeps the last
// one: a server answers with few types.
const std::string& ContentTypeField(const std::string& AType, const std::string& ACharSet) {
    struct TLast {
        bool Valid = false;
        std::string Type, CharSet, Value;
    };
    thread_local TLast last;
    if (last.Valid && last.Type == AType && last.CharSet == ACharSet) return last.Value;
    TNetHeaderList head(QuoteHTTP);
    head.FoldLength = INT_MAX;
    head.SetValue("Content-Type", AType);
    if (!ACharSet.empty() || AType.find(';') != std::string::npos)
        head.SetParams("Content-Type", "charset", ACharSet);
    std::string value;
    for (int i = 0; i < head.Count(); ++i) {
        const std::string_view line = head.StringView(i);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) value.assign(TrimSpaceTab(line.substr(colon + 1)));
    }
    last.Valid = false;
    last.Type = AType;
    last.CharSet = ACharSet;
    last.Value = std::move(value);
    last.Valid = true;
    return last.Value;
}

// The fields the record's raw head would give (BuildRawHeaders, then the HTTP/2 names and trimming),
// made straight from the record. False, with AFields left empty, for what only the raw head treats
// alike: another record class, custom lines, challenges, a content range, a value the head would
// refuse or trim.
bool DirectResponseFields(TNetHTTPResponseInfo* AResponse, TjovHTTP2_HeaderList& AFields) {
    TNetHTTPResponseInfo& r = *AResponse;
    const auto hasLines = [](const TNetHeaderList* AList) { return AList != nullptr && AList->Count() > 0; };
    if (typeid(r) != typeid(TNetHTTPResponseInfo) || r.HasCustomHeaders() ||
        hasLines(r.WWWAuthenticateIfMade()) || hasLines(r.ProxyAuthenticateIfMade()) ||
        !r.AuthRealm.empty() || r.HasContentRange() || r.HasContentRangeInstance())
        return false;
    const std::string* texts[] = {&r.Connection,      &r.ContentVersion,   &r.ContentDisposition,
                                  &r.ContentEncoding, &r.ContentLanguage,  &r.ContentType(),
                                  &r.CharSet,         &r.CacheControl,     &r.ETag,
                                  &r.Pragma,          &r.TransferEncoding, &r.AcceptPatch,
                                  &r.AcceptRanges,    &r.ServerSoftware,   &r.Location};
    for (const std::string* text : texts)
        if (!PlainValue(*text)) return false;
    std::string contentType;
    if (!r.ContentType().empty()) {
        contentType = ContentTypeField(r.ContentType(), r.CharSet);
        if (!PlainValue(contentType)) return false;
    }
    // More than most responses carry: the list grows no more.
    AFields.reserve(AFields.size() + 8);
    auto add = [&AFields](const char* AName, std::string_view AValue) {
        if (AValue.empty()) return;
        TjovHTTP2_TableEntry entry;
        entry.Name = AName;
        entry.Value.assign(AValue);
        AFields.push_back(std::move(entry));
    };
    // In the raw head's order; Connection and Transfer-Encoding belong to HTTP/1.1 and are left out.
    add("content-version", r.ContentVersion);
    add("content-disposition", r.ContentDisposition);
    add("content-encoding", r.ContentEncoding);
    add("content-language", r.ContentLanguage);
    add("content-type", contentType);
    if (r.ContentLength() >= 0) add("content-length", IntToStr(r.ContentLength()));
    add("cache-control", r.CacheControl);
    if (r.Date > 0) add("date", r.DateFieldText());
    add("etag", r.ETag);
    if (r.Expires > 0) add("expires", FormatHTTPDateFromLocal(r.Expires));
    add("pragma", r.Pragma);
    add("accept-patch", r.AcceptPatch);
    add("accept-ranges", r.AcceptRanges);
    const std::string lastModified =
        r.LastModified > 0 ? FormatHTTPDateFromLocal(r.LastModified) : std::string();
    add("last-modified", lastModified);
    add("server", r.ServerSoftware);
    add("location", r.Location);
    return true;
}

} // namespace

// ---- the handlers' threads ----

void TjovHTTP2RequestWorkers::Post(std::function<void()> AJob) {
    std::lock_guard<std::mutex> guard(FLock);
    FJobs.push_back(std::move(AJob));
    // An idle thread that was woken for an earlier job still counts as idle until it runs: only more idle
    // threads than waiting jobs means this job has a thread, else a slow job could hold the next one.
    if (FJobs.size() > FIdle && FThreads.size() < FMaxThreads && !FStop) {
        FThreads.emplace_back([this] { Run(); });
        return;
    }
    FWake.notify_one();
}

void TjovHTTP2RequestWorkers::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStop = true;
        threads.swap(FThreads);
    }
    FWake.notify_all();
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
    std::lock_guard<std::mutex> guard(FLock);
    FStop = false;
}

void TjovHTTP2RequestWorkers::Run() {
    pthread_setname_np(pthread_self(), "jovH2Handler");
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
        while (FJobs.empty() && !FStop) {
            ++FIdle;
            FWake.wait(lock);
            --FIdle;
        }
        if (FJobs.empty()) return;
        std::function<void()> job = std::move(FJobs.front());
        FJobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job reports its own failures; nothing may end the thread.
        }
        job = nullptr;
        lock.lock();
    }
}

TjovHTTP2RequestWorkers* TjovWSHTTPServer::HTTP2Workers() {
    std::lock_guard<std::mutex> guard(FHTTP2WorkersLock);
    if (!FHTTP2Workers)
        FHTTP2Workers =
            std::make_unique<TjovHTTP2RequestWorkers>(static_cast<size_t>(std::max(HTTP2HandlerThreads, 1)));
    return FHTTP2Workers.get();
}

void InstallHTTP2ServerHooks() {
    WSServerHooks().UpgradeToHTTP2 = [](TjovWSServer_Net_Base* Server, TjovWSConnectionServer* Connection) {
        return Server->UpgradeToHTTP2(Connection);
    };
}

bool TjovWSServer_Net_Base::UpgradeToHTTP2(TjovWSConnectionServer* Connection) {
    if (Connection == nullptr || !HTTP2Options()->Enabled || !Connection->HasTCPConnection()) return false;
    Connection->SetTransport(trpHTTP2);
    Connection->NotifyConnection.store(HTTP2Options()->Events()->OnConnect);
    Connection->NotifyDisconnection.store(HTTP2Options()->Events()->OnDisconnect);
    Connection->HTTP2Scheme = Connection->ServerSSL.load() ? "https" : "http";

    // Our SETTINGS, and the reader held to what they announce.
    TjovHTTP2ServerSettings* settings = HTTP2Options()->Settings();
    TjovHTTP2_Frame* write = Connection->HTTP2FrameWrite();
    TjovHTTP2_Frame* read = Connection->HTTP2FrameRead();
    TjovHTTP2_Frame_Settings* ours = write->Frame_Settings();
    ours->EnablePush = settings->EnablePush;
    ours->HeaderTableSize = static_cast<uint32_t>(Clamp(settings->HeaderTableSize, 0, 1 << 20));
    ours->InitialWindowSize = static_cast<uint32_t>(Clamp(settings->InitialWindowSize, 0, 2147483647));
    ours->MaxConcurrentStreams = static_cast<uint32_t>(std::max(settings->MaxConcurrentStreams, 0));
    ours->MaxFrameSize = static_cast<uint32_t>(Clamp(settings->MaxFrameSize, 16384, 16777215));
    ours->MaxHeaderListSize = static_cast<uint32_t>(Clamp(settings->MaxHeaderListSize, 1024, 16 << 20));
    ours->EnableConnectProtocol = settings->EnableConnectProtocol;
    read->MaxConcurrentStreams = ours->MaxConcurrentStreams;
    read->MaxFrameSize = ours->MaxFrameSize;
    read->MaxHeaderListSize = ours->MaxHeaderListSize;
    read->InitialReadWindowSize = ours->InitialWindowSize;
    read->EnableConnectProtocol = ours->EnableConnectProtocol;
    read->HPACK()->DynamicTableSizeLimit = ours->HeaderTableSize;
    read->HPACK()->MaxHeaderListSize = ours->MaxHeaderListSize;
    // A request body is held as the HTTP/1.1 side holds one, under the same cap.
    read->MaxDataSize = static_cast<size_t>(std::max<int64_t>(GetHTTPServer()->MaximumBodySize, 0));

    Connection->OnHTTP2Request = [this](TjovWSConnection_Base_HTTP2* C, TStrings* H, const TNetBytes& B,
                                        uint32_t R, uint32_t P) {
        OnServerHTTP2RequestEvent(static_cast<TjovWSConnectionServer*>(C), H, B, R, P);
    };
    // Frames are small and many streams share the socket: Nagle's wait for an ACK would hold a reply
    // behind the one before it.
    if (auto* socket = dynamic_cast<TNetIOHandlerSocket*>(Connection->TCPConnection->IOHandler()))
        socket->SetUseNagle(false);
    Connection->StartHTTP2();
    // What came behind the preface is read at once.
    TNetBuffer* buffer = Connection->TCPConnection->IOHandler()->InputBuffer();
    buffer->Remove(std::min(24, static_cast<int>(buffer->Size())));
    if (buffer->Size() > 0) Connection->ReadData(true);
    return true;
}

// ---- push links ----

TjovHTTP2PushPromiseList* TjovWSHTTPServer::PushPromiseList() {
    std::lock_guard<std::mutex> guard(FPushPromiseLock);
    if (!FPushPromiseList) FPushPromiseList = MakeOwned<TjovHTTP2PushPromiseList>();
    return FPushPromiseList.get();
}

void TjovWSHTTPServer::PushPromiseAddPreLoadLinks(const std::string& aPathMatch, TStrings* aLinks) {
    TjovHTTP2PushPromiseList* list = PushPromiseList();
    list->LockList();
    while (list->DeleteItem(aPathMatch)) {
    }
    list->AddPushPromise(aPathMatch, aLinks);
    list->UnlockList();
}

void TjovWSHTTPServer::PushPromiseRemovePreLoadLinks(const std::string& aPathMatch) {
    TjovHTTP2PushPromiseList* list = PushPromiseList();
    list->LockList();
    while (list->DeleteItem(aPathMatch)) {
    }
    list->UnlockList();
}

// ---- one request ----

void TjovWSHTTPServer::FillHTTP2RequestInfo(TjovWSConnectionServer* Connection, TStrings* aHeaders,
                                            const TNetBytes& Bytes, TNetHTTPRequestInfo* ARequestInfo) {
    TNetHTTPRequestInfo* req = ARequestInfo;
    TNetHeaderList* connectionHeaders = Connection->HeadersRequest();
    connectionHeaders->Clear();
    // The lines as name and value, in place: the list's own copy per line cost more than the rest.
    TLines lines(aHeaders);
    TPseudoValues pseudo;
    connectionHeaders->BeginUpdate();
    try {
        std::string joined;
        for (int i = 0; i < aHeaders->Count(); ++i) {
            const std::string_view line = lines[i];
            pseudo.Take(line);
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            const std::string_view name = line.substr(0, eq), value = line.substr(eq + 1);
            if (name.empty() || value.empty()) continue;
            joined.assign(name);
            joined += connectionHeaders->NameValueSeparator;
            joined += value;
            // The line AddValue would store, without its search and copies: a short line without breaks
            // stays whole (right-trimmed when the list folds); anything else goes the list's own way.
            const bool folds = connectionHeaders->FoldLines;
            // (The separator is no line break: the whole line holds one exactly when a part does.)
            if (HasLineBreak(line) || connectionHeaders->NameValueSeparator.find('\r') != std::string::npos ||
                (folds && joined.size() >= static_cast<size_t>(std::max(connectionHeaders->FoldLength, 0)))) {
                connectionHeaders->AddValue(name, value);
                continue;
            }
            size_t end = joined.size();
            if (folds)
                while (end > 0 && static_cast<unsigned char>(joined[end - 1]) <= 0x20)
                    --end;
            connectionHeaders->Add(std::string_view(joined).substr(0, end));
        }
    } catch (...) {
        connectionHeaders->EndUpdate();
        throw;
    }
    connectionHeaders->EndUpdate();
    if (!Bytes.empty()) {
        auto* body = New<TMemoryStream>();
        body->WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
        body->SetPosition(0);
        req->SetPostStream(body);
    }
    req->Version = "HTTP/2";
    req->VersionMajor = 2;
    req->VersionMinor = 0;
    const std::string& method = pseudo.Method;
    const std::string& path = pseudo.Path;
    const std::string& authority = pseudo.Authority;
    // The fields as "name: value" lines; the pseudo-headers are no fields of the request.
    TNetHeaderList& raw = req->RawHeaders();
    bool host = false;
    std::string field;
    for (int i = 0; i < aHeaders->Count(); ++i) {
        const std::string_view line = lines[i];
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0 || line[0] == ':') continue;
        if (line.compare(0, eq, "host") == 0) host = true;
        field.assign(line.substr(0, eq));
        field += ": ";
        field += line.substr(eq + 1);
        raw.Add(field);
    }
    if (!host && !authority.empty()) raw.Add("host: " + authority);
    req->ParseRawHeaders();
    req->RemoteIP = Connection->IP();
    req->RawHTTPCommand = method + " " + path + " HTTP/2";
    const size_t question = path.find('?');
    req->URI = path.substr(0, question);
    req->QueryParams = question == std::string::npos ? std::string() : path.substr(question + 1);
    if (req->URI == "*") {
        req->Document = "*";
    } else if (PlainTarget(req->URI)) {
        req->Document = req->URI;
    } else {
        TNetURI uri(req->URI);
        req->Document = DecodePathPart(uri.Path) + DecodePathPart(uri.Document);
    }
    if (!authority.empty()) req->Host = authority;
    req->Command = method;
    for (char& c : req->Command)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    req->CommandType = DecodeHTTPCommand(req->Command);

    std::string contentType = raw.Values("Content-Type");
    contentType = Trim(contentType.substr(0, contentType.find(';')));
    const bool form = TextEqualsNoCase(contentType, "application/x-www-form-urlencoded");
    if (form && !Bytes.empty()) req->FormParams.assign(Bytes.begin(), Bytes.end());
    req->UnparsedParams = req->FormParams;
    if (!req->QueryParams.empty())
        req->UnparsedParams =
            req->UnparsedParams.empty() ? req->QueryParams : req->UnparsedParams + "&" + req->QueryParams;
    if (ParseParams()) req->DecodeParams(form ? req->UnparsedParams : req->QueryParams);
    // HTTP/2 may split the cookies over several fields.
    for (int i = 0; i < aHeaders->Count(); ++i) {
        const std::string_view line = lines[i];
        if (line.compare(0, 7, "cookie=") == 0) req->Cookies().AddClientCookies(std::string(line.substr(7)));
    }
}

bool TjovWSHTTPServer::CheckHTTP2Authentication(TjovWSConnectionServer* Connection,
                                                TNetHTTPRequestInfo* ARequestInfo,
                                                TNetHTTPResponseInfo* AResponseInfo, TStrings* aHeaders) {
    // The credentials are read as the HTTP/1.1 request loop reads them (a bearer token goes to the
    // linked OAuth 2 or JWT component); then the same gate decides.
    const std::string authorization = HeaderValue(aHeaders, "authorization");
    if (!authorization.empty()) {
        const size_t blank = authorization.find(' ');
        const std::string scheme = authorization.substr(0, blank);
        const std::string data = blank == std::string::npos ? std::string() : authorization.substr(blank + 1);
        ARequestInfo->AuthExists = FHTTPServer->DoParseAuthentication(
            Connection->Context.load(), scheme, data, ARequestInfo->AuthUsername, ARequestInfo->AuthPassword);
        if (!ARequestInfo->AuthExists)
            ENetHTTPUnsupportedAuthorisationScheme::Toss(RSHTTPUnsupportedAuthorisationScheme);
    }
    return CheckHTTPAuthentication(Connection, ARequestInfo, AResponseInfo);
}

void TjovWSHTTPServer::FinishHTTP2Response(TjovWSConnectionServer* Connection,
                                           TNetHTTPRequestInfo* ARequestInfo, uint32_t aStreamIdentifierPush,
                                           uint32_t aStreamIdentifierRequest,
                                           TNetHTTPResponseInfo* AResponseInfo) {
    TNetHTTPResponseInfo* resp = AResponseInfo;
    if (!resp->AuthRealm.empty()) {
        resp->SetResponseNo(401);
        if (resp->ContentText.empty() && resp->ContentStream() == nullptr) {
            resp->SetContentType("text/html; charset=utf-8");
            resp->ContentText = "<HTML><BODY><B>" + IntToStr(resp->ResponseNo()) + " " + resp->ResponseText +
                                "</B></BODY></HTML>";
        }
    }
    const int status = resp->ResponseNo();
    const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
    // As on HTTP/1.1, a response that nothing filled gets the default page of its status.
    if (!bodyless && resp->ContentText.empty() && resp->ContentStream() == nullptr &&
        resp->ContentLength() <= 0) {
        resp->SetContentType("text/html; charset=utf-8");
        resp->ContentText =
            "<HTML><BODY><B>" + IntToStr(status) + " " + resp->ResponseText + "</B></BODY></HTML>";
    }
    // The text is UTF-8 here: labelled so when the response names no charset.
    if (resp->ContentType().empty() && (!resp->ContentText.empty() || resp->ContentStream() != nullptr))
        resp->SetContentType("text/html; charset=" +
                             (resp->CharSet.empty() ? std::string("utf-8") : resp->CharSet));
    // The body as the octets that go out, so its length is counted once and right.
    if (!resp->ContentText.empty()) {
        TNetBytes bytes = resp->CharSet.empty()
                              ? TNetBytes(resp->ContentText.begin(), resp->ContentText.end())
                              : TextToBytes(resp->ContentText, EncodingForCharset(resp->CharSet));
        auto* stream = New<TMemoryStream>();
        if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        stream->SetPosition(0);
        resp->ContentText.clear();
        resp->FreeContentStream = true;
        resp->SetContentStream(stream);
    }
    if (bodyless) {
        resp->SetContentStream(nullptr);
    } else if (resp->ContentStream() != nullptr) {
        resp->SetContentLength(resp->ContentStream()->Size());
    }
    if (!(resp->Date > 0)) resp->SetDateToNow();
    TjovHTTP2_HeaderList fields;
    const bool direct = DirectResponseFields(resp, fields);
    if (!direct) resp->BuildRawHeaders();

    // Made only for a path that has links to push.
    std::unique_ptr<TStringList> links;
    if (aStreamIdentifierPush == 0 && ARequestInfo->CommandType == hcGET && FPushPromiseList &&
        Connection->HTTP2PushAllowed()) {
        TjovQueueItemPtr item = FPushPromiseList->GetItem(ARequestInfo->Document);
        if (auto* promise = dynamic_cast<TjovHTTP2PushPromiseItem*>(item.get());
            promise && promise->HasLinks()) {
            links = std::make_unique<TStringList>();
            links->Assign(promise->Links());
        }
    }
    Connection->SendHTTP2Response(ARequestInfo, resp, aStreamIdentifierPush, aStreamIdentifierRequest,
                                  links && links->Count() > 0 ? links.get() : nullptr,
                                  direct ? &fields : nullptr);
}

void TjovWSHTTPServer::DoHTTP2CommandGet(TjovWSConnectionServer* Connection,
                                         TNetHTTPRequestInfo* ARequestInfo,
                                         TNetHTTPResponseInfo* AResponseInfo) {
    if (OnCommandGet) OnCommandGet(Connection->Context.load(), ARequestInfo, AResponseInfo);
}

void TjovWSHTTPServer::DoHTTP2CommandOther(TjovWSConnectionServer* Connection,
                                           TNetHTTPRequestInfo* ARequestInfo,
                                           TNetHTTPResponseInfo* AResponseInfo) {
    if (OnCommandOther) OnCommandOther(Connection->Context.load(), ARequestInfo, AResponseInfo);
}

void TjovWSHTTPServer::RunHTTP2Handler(const std::shared_ptr<TjovWSConnection>& /*AHold*/,
                                       TjovWSConnectionServer* Connection, TNetHTTPRequestInfo* ARequestInfo,
                                       TNetHTTPResponseInfo* AResponseInfo, uint32_t aStreamIdentifierRequest,
                                       uint32_t aStreamIdentifierPush, bool AForward) {
    TOwned<TNetHTTPRequestInfo> request(ARequestInfo);
    TOwned<TNetHTTPResponseInfo> response(AResponseInfo);
    TNetHTTPRequestInfo* req = request.get();
    TNetHTTPResponseInfo* resp = response.get();
    const uint32_t stream = aStreamIdentifierPush > 0 ? aStreamIdentifierPush : aStreamIdentifierRequest;
    Connection->AnswerHTTP2Stream(stream);
    try {
        if (!Connection->Disconnected() && !Destroying()) {
            try {
                try {
                    const bool answered = AForward && (DoForwardHTTP(Connection, req, resp) ||
                                                       ServeHTTP2Locally(Connection, req, resp));
                    if (!answered) {
                        if (req->CommandType == hcGET || req->CommandType == hcHEAD ||
                            req->CommandType == hcPOST)
                            DoHTTP2CommandGet(Connection, req, resp);
                        else
                            DoHTTP2CommandOther(Connection, req, resp);
                    }
                } catch (const ENetHTTPUnsupportedAuthorisationScheme& E) {
                    resp->SetResponseNo(401);
                    resp->ContentText = E.Message();
                    resp->WWWAuthenticate().Add("Basic");
                }
            } catch (const std::exception& E) {
                resp->SetResponseNo(500);
                const auto* ex = dynamic_cast<const Exception*>(&E);
                resp->ContentText = ex != nullptr ? ex->Message() : std::string(E.what());
                resp->SetContentStream(nullptr);
                if (FHTTPServer->OnCommandError)
                    FHTTPServer->OnCommandError(Connection->Context.load(), req, resp, E);
            }
            if (!Connection->Disconnected() && !Connection->CurrentHTTP2StreamAnswered())
                FinishHTTP2Response(Connection, req, aStreamIdentifierPush, aStreamIdentifierRequest, resp);
        }
        Connection->CompleteHTTP2Stream(stream);
        // Promises this reply made are served here: the reading thread may have nothing more to read.
        if (!Connection->Disconnected()) Connection->DispatchPendingPromises();
    } catch (...) {
        // The peer went meanwhile: what this stream still had to send goes with the connection.
    }
    response.reset();
    request.reset();
    Connection->HTTP2Jobs.fetch_sub(1);
}

bool TjovWSHTTPServer::ServeHTTP2Locally(TjovWSConnectionServer* Connection,
                                         TNetHTTPRequestInfo* ARequestInfo,
                                         TNetHTTPResponseInfo* AResponseInfo) {
    bool continueProcessing = true;
    FHTTPServer->FindRequestSession(Connection->Context.load(), ARequestInfo, continueProcessing,
                                    AResponseInfo);
    if (!continueProcessing) return true;
    return ServeHTTP2DocumentFile(Connection, ARequestInfo, AResponseInfo);
}

void TjovWSHTTPServer::OnServerHTTP2RequestEvent(TjovWSConnectionServer* Connection, TStrings* aHeaders,
                                                 const TNetBytes& Bytes, uint32_t aStreamIdentifierRequest,
                                                 uint32_t aStreamIdentifierPush) {
    if (Connection == nullptr || Destroying()) return;
    const uint32_t stream = aStreamIdentifierPush > 0 ? aStreamIdentifierPush : aStreamIdentifierRequest;
    // 1. Built-in files.
    TPseudoValues pseudo;
    {
        TLines lines(aHeaders);
        for (int i = 0; i < lines.Count(); ++i)
            pseudo.Take(lines[i]);
    }
    std::string line;
    line.reserve(pseudo.Method.size() + pseudo.Path.size() + 8);
    line += pseudo.Method;
    line += ' ';
    line += pseudo.Path;
    line += " HTTP/2";
    if (ServeBuiltInFile(Connection, line, static_cast<int32_t>(stream), false)) return;

    // 2. The records of the request: the ones this thread kept, reset as new, or new ones.
    TNetHTTPRequestRecords records(FHTTPServer, Connection->TCPConnection);
    TNetHTTPRequestInfo* req = records.Request();
    TNetHTTPResponseInfo* resp = records.Response();
    resp->ServerSoftware = Trim(FHTTPServer->ServerSoftware);
    auto finish = [&] {
        // A handler may have answered on its own (a status reply, a redirect).
        if (Connection->CurrentHTTP2Stream() == stream && Connection->CurrentHTTP2StreamAnswered()) return;
        FinishHTTP2Response(Connection, req, aStreamIdentifierPush, aStreamIdentifierRequest, resp);
    };
    try {
        try {
            // 3.
            FillHTTP2RequestInfo(Connection, aHeaders, Bytes, req);
            // 4. Forwarding, after the gate: a request that must authenticate is not forwarded unchecked.
            // 5. Authentication.
            if (!CheckHTTP2Authentication(Connection, req, resp, aHeaders)) {
                finish();
                return;
            }
            // The forward waits for another server: it runs on a worker with the steps after it, so
            // the connection's other streams are not held meanwhile.
            const bool forward = static_cast<bool>(OnBeforeForwardHTTP);
            if (!forward) {
                // 6. Sessions. 7. The document root.
                if (ServeHTTP2Locally(Connection, req, resp)) {
                    finish();
                    return;
                }
            }
            // 8. The program's events, on a worker: a slow handler holds its own stream only, while the
            // connection reads on and serves the others.
            const bool get =
                req->CommandType == hcGET || req->CommandType == hcHEAD || req->CommandType == hcPOST;
            if (forward || (get && OnCommandGet) || (!get && OnCommandOther)) {
                std::shared_ptr<TjovWSConnection> hold = Connection->shared_from_this();
                Connection->DeferHTTP2Stream();
                Connection->HTTP2Jobs.fetch_add(1);
                // The worker frees these records: they are not kept for this thread's next request.
                TNetHTTPRequestInfo* q = nullptr;
                TNetHTTPResponseInfo* r = nullptr;
                records.Release(q, r);
                try {
                    HTTP2Workers()->Post([this, hold, Connection, q, r, aStreamIdentifierRequest,
                                          aStreamIdentifierPush, forward] {
                        RunHTTP2Handler(hold, Connection, q, r, aStreamIdentifierRequest,
                                        aStreamIdentifierPush, forward);
                    });
                } catch (...) {
                    Free(r);
                    Free(q);
                    Connection->HTTP2Jobs.fetch_sub(1);
                    throw;
                }
                return;
            }
        } catch (const ENetHTTPUnsupportedAuthorisationScheme& E) {
            resp->SetResponseNo(401);
            resp->ContentText = E.Message();
            resp->WWWAuthenticate().Add("Basic");
        }
    } catch (const TjovHTTP2Exception&) {
        throw;
    } catch (const ENetSilentException&) {
        throw;
    } catch (const std::exception& E) {
        // As on HTTP/1.1: the failure is answered, on this stream only.
        resp->SetResponseNo(500);
        const auto* ex = dynamic_cast<const Exception*>(&E);
        resp->ContentText = ex != nullptr ? ex->Message() : std::string(E.what());
        resp->SetContentStream(nullptr);
        if (FHTTPServer->OnCommandError)
            FHTTPServer->OnCommandError(Connection->Context.load(), req, resp, E);
    }
    if (Connection->Disconnected()) return;
    finish();
}

} // namespace jov
