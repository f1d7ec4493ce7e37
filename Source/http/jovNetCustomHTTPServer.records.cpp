// The request and response records of the server, the status table and the shared MIME table.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "DateTime.h"
#include "Files.h"
#include "Text.h"
#include "Unicode.h"
#include "jovNetCustomHTTPServer.h"
#include "jovNetGlobal.h"
#include "jovNetURI.h"

namespace jov {

// ---- status table and methods --------------------------------------------------------------------------

std::string HTTPResponseText(int AResponseNo) {
    // A code outside the table still gets a text, so the status line is complete: 418, for
    // example, gives "Unknown Response Code". SetResponseNo takes ResponseText from here.
    switch (AResponseNo) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Moved Temporarily";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method not allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity Too Long";
    case 414:
        return "Request-URI Too Long. 256 Chars max";
    case 415:
        return "Unsupported Media Type";
    case 417:
        return "Expectation Failed";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway timeout";
    case 505:
        return "HTTP version not supported";
    case 511:
        return "Network Authentication Required";
    default:
        return "Unknown Response Code";
    }
}

// The position of a name in the table is cast straight to THTTPCommandType, so the names must
// stand in the order of the enum's values. "put" matches index 5 whatever its case and returns the
// value 5; a method not in the table gives hcUnknown.
THTTPCommandType DecodeHTTPCommand(std::string_view ACommand) {
    static constexpr std::string_view names[] = {"UNKNOWN", "HEAD", "GET",   "POST",
                                                 "DELETE",  "PUT",  "TRACE", "OPTIONS"};
    // The bound is the number of names in the table; a new method needs a new name, a matching
    // enum value and a higher bound.
    for (int i = 0; i < 8; ++i)
        if (TextEqualsNoCase(ACommand, names[i])) return static_cast<THTTPCommandType>(i);
    return hcUnknown;
}

// ---- MIME table ----------------------------------------------------------------------------------------

namespace {

// Holds the table's lock for one operation.
class TMimeLock {
public:
    explicit TMimeLock(TNetThreadSafe& ATable) : FTable(ATable) { FTable.Lock(); }
    ~TMimeLock() { FTable.Unlock(); }
    // A copy would unlock the table a second time, so copying is ruled out.
    TMimeLock(const TMimeLock&) = delete;
    TMimeLock& operator=(const TMimeLock&) = delete;

private:
    TNetThreadSafe& FTable;
};

} // namespace

TNetThreadSafeMimeTable::TNetThreadSafeMimeTable(bool AAutoFill) : FTable(New<TNetMimeTable>(AAutoFill)) {}

TNetThreadSafeMimeTable::~TNetThreadSafeMimeTable() = default;

bool TNetThreadSafeMimeTable::LoadTypesFromOS() {
    TMimeLock lock(*this);
    return FTable->LoadTypesFromOS;
}

void TNetThreadSafeMimeTable::SetLoadTypesFromOS(bool AValue) {
    TMimeLock lock(*this);
    FTable->LoadTypesFromOS = AValue;
}

// The handler is returned by value: the caller gets its own copy, made under the lock, and can use
// it after the lock is gone.
TNotifyEvent TNetThreadSafeMimeTable::OnBuildCache() {
    TMimeLock lock(*this);
    return FTable->OnBuildCache;
}

void TNetThreadSafeMimeTable::SetOnBuildCache(TNotifyEvent AValue) {
    TMimeLock lock(*this);
    FTable->OnBuildCache = std::move(AValue);
}

void TNetThreadSafeMimeTable::BuildCache() {
    TMimeLock lock(*this);
    FTable->BuildCache();
}

void TNetThreadSafeMimeTable::AddMimeType(const std::string& Ext, const std::string& MIMEType,
                                          bool ARaiseOnError) {
    TMimeLock lock(*this);
    FTable->AddMimeType(Ext, MIMEType, ARaiseOnError);
}

// The result is a string of its own, so nothing the caller holds points into the table once the
// lock is released.
std::string TNetThreadSafeMimeTable::GetFileMIMEType(const std::string& AFileName) {
    TMimeLock lock(*this);
    return FTable->GetFileMIMEType(AFileName);
}

std::string TNetThreadSafeMimeTable::GetDefaultFileExt(const std::string& MIMEType) {
    TMimeLock lock(*this);
    return FTable->GetDefaultFileExt(MIMEType);
}

void TNetThreadSafeMimeTable::LoadFromStrings(TStrings* AStrings, char MimeSeparator) {
    TMimeLock lock(*this);
    FTable->LoadFromStrings(AStrings, MimeSeparator);
}

void TNetThreadSafeMimeTable::SaveToStrings(TStrings* AStrings, char MimeSeparator) {
    TMimeLock lock(*this);
    FTable->SaveToStrings(AStrings, MimeSeparator);
}

// For several operations under one lock. The caller gets the bare table, must call Unlock when
// done, and may not use the pointer after that or free it: FTable remains the owner.
TNetMimeTable* TNetThreadSafeMimeTable::Lock() {
    TNetThreadSafe::Lock();
    return FTable.get();
}

void TNetThreadSafeMimeTable::Unlock() {
    TNetThreadSafe::Unlock();
}

// ---- request record ------------------------------------------------------------------------------------

TNetHTTPRequestInfo::TNetHTTPRequestInfo(TPersistent* AOwner) : TNetRequestHeaderInfo(AOwner) {
    // -1 means that no length is known, which differs from a known length of 0.
    SetContentLength(-1);
}

TNetHTTPRequestInfo::~TNetHTTPRequestInfo() = default;

// The list is made on first use, so a request whose cookies nobody asks for costs nothing. The
// reference is good until ResetAsNew or the destructor drops the list.
TNetCookies& TNetHTTPRequestInfo::Cookies() {
    if (!FCookies) FCookies.reset(New<TNetCookies>(this));
    return *FCookies;
}

TStringList& TNetHTTPRequestInfo::Params() {
    if (!FParams) FParams.reset(New<TStringList>());
    return *FParams;
}

// Takes over the stream: the one held before is freed. Setting the same pointer again must do
// nothing, since a reset would free the stream and go on holding it.
void TNetHTTPRequestInfo::SetPostStream(TStream* AValue) {
    if (AValue == FPostStream.get()) return;
    FPostStream.reset(AValue);
}

// Makes the record usable for another request. Everything left from the last one must go here, the
// user name, password and session included, or it would show up in the next request; a new field
// needs its line here too.
void TNetHTTPRequestInfo::ResetAsNew(TPersistent* AOwner) {
    FPostStream.reset();
    FParams.reset();
    FCookies.reset();
    Session.reset();
    TNetRequestHeaderInfo::ResetAsNew(AOwner);
    SetContentLength(-1);
    AuthExists = false;
    for (std::string* text : {&AuthUsername, &AuthPassword, &Command, &Document, &URI, &QueryParams,
                              &FormParams, &UnparsedParams, &RawHTTPCommand, &RemoteIP, &Version})
        ResetStorage(*text);
    CommandType = hcUnknown;
    // -1 is below any real version, so IsVersionAtLeast answers false until a version has been
    // set.
    VersionMajor = -1;
    VersionMinor = -1;
}

// The minor number counts only when the major numbers are equal: 2.0 is at least 1.1 because 2 >
// 1, while 1.0 is not, because 0 < 1.
bool TNetHTTPRequestInfo::IsVersionAtLeast(int AMajor, int AMinor) const {
    return VersionMajor > AMajor || (VersionMajor == AMajor && VersionMinor >= AMinor);
}

// Replaces the parameter list with the pieces of AValue between the "&" signs, each decoded as a
// whole "name=value" line. An empty text clears a list that already exists.
void TNetHTTPRequestInfo::DecodeParams(const std::string& AValue) {
    // A list not yet made holds nothing to clear, and an empty text adds nothing.
    if (!FParams && AValue.empty()) return;
    TStringList& params = Params();
    params.Clear();
    // A form without a charset is UTF-8 today; the 8-bit fallback would turn every non-ASCII name into
    // the wrong characters.
    const INetTextEncodingPtr encoding = CharSet.empty() ? SharedUTF8Encoding() : EncodingForCharset(CharSet);
    // "a=1+2&b=%41" gives "a=1 2" and "b=A". An empty piece in the middle is kept as an empty line
    // ("a&&b" gives three), but a "&" at the very end adds none, because start then equals the
    // size and the loop stops.
    size_t start = 0;
    while (start < AValue.size()) {
        size_t amp = AValue.find('&', start);
        std::string piece = AValue.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        // Done before the percent-decoding: a "%2B" is still encoded here and so comes out as a
        // real plus sign, not as a space.
        for (char& c : piece)
            if (c == '+') c = ' ';
        // URLDecode takes characters up to 255 as the octets they stand for: give it the octets of the
        // text, so a raw character and its percent-encoded form decode alike.
        params.Add(TNetURI::URLDecode(Latin1ToUTF8(piece), encoding));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
}

// ---- response record -----------------------------------------------------------------------------------

TNetHTTPResponseInfo::TNetHTTPResponseInfo(TNetCustomHTTPServer* AServer, TNetHTTPRequestInfo* ARequestInfo,
                                           TNetTCPConnection* AConnection)
    : TNetResponseHeaderInfo(AServer), FServer(AServer), FRequestInfo(ARequestInfo),
      FConnection(AConnection) {
    // The owner is the server itself (or none): the first component among the owners is known.
    FOwnerComponent = AServer;
    FOwnerComponentFound = true;
    // BuildRawHeaders relies on this for its short way of adding the Server line.
    RawHeaders().FoldLines = false;
    // An empty type means that none was chosen: WriteHeader and ServeFile fill it in only then, so
    // a type set by the caller wins.
    SetContentType("");
    SetContentLength(-1);
}

TNetHTTPResponseInfo::~TNetHTTPResponseInfo() {
    ReleaseContentStream();
}

void TNetHTTPResponseInfo::ResetAsNew(TNetCustomHTTPServer* AServer, TNetHTTPRequestInfo* ARequestInfo,
                                      TNetTCPConnection* AConnection) {
    // Must come before FreeContentStream goes back to true below: the old stream has to be
    // released under the setting it was given with, or a stream the caller kept for itself would
    // be freed.
    ReleaseContentStream();
    FCookies.reset();
    Session.reset();
    TNetResponseHeaderInfo::ResetAsNew(AServer);
    FServer = AServer;
    FRequestInfo = ARequestInfo;
    FConnection = AConnection;
    FOwnerComponent = AServer;
    FOwnerComponentFound = true;
    RawHeaders().FoldLines = false;
    SetContentType("");
    SetContentLength(-1);
    ResetStorage(AuthRealm);
    FreeContentStream = true;
    ResetStorage(ResponseText);
    ResponseText = "OK";
    ResetStorage(ServerSoftware);
    ServerSoftware = "RavelnetHTTP/1.0";
    ResetStorage(ContentText);
    // Without this the next WriteHeader on the reused record would raise
    // ENetHTTPHeaderAlreadyWritten.
    FHeaderHasBeenWritten = false;
    FCloseConnection = false;
    FResponseNo = 200;
    ResetStorage(FBody);
    FBodyEncoded = false;
    FBodyWithHead = 0;
    FBodySent = false;
}

// Lets go of the stream and frees it only if FreeContentStream is set; otherwise it stays the
// caller's. The member is cleared first, so it never points to a freed stream.
void TNetHTTPResponseInfo::ReleaseContentStream() {
    TStream* stream = FContentStream;
    FContentStream = nullptr;
    if (FreeContentStream) Free(stream);
}

// The old stream is released by the rule of ReleaseContentStream. Without the test for the same
// pointer, the stream would be freed and then stored again.
void TNetHTTPResponseInfo::SetContentStream(TStream* AValue) {
    if (AValue == FContentStream) return;
    ReleaseContentStream();
    FContentStream = AValue;
}

TNetCookies& TNetHTTPResponseInfo::Cookies() {
    if (!FCookies) FCookies.reset(New<TNetCookies>(this));
    return *FCookies;
}

void TNetHTTPResponseInfo::SetCookies(TNetCookies* AValue) {
    Cookies().Assign(AValue);
}

// Keeps the flag and the Connection header in step; setting only one of them would tell the client
// something other than what the record says.
void TNetHTTPResponseInfo::SetCloseConnection(bool AValue) {
    FCloseConnection = AValue;
    Connection = AValue ? "close" : "keep-alive";
}

// Overwrites ResponseText, so a text of one's own has to be set after the number. A 404 also asks
// for the connection to be closed, and a later change to another number does not take that back.
void TNetHTTPResponseInfo::SetResponseNo(int AValue) {
    FResponseNo = AValue;
    ResponseText = HTTPResponseText(AValue);
    if (AValue == 404) SetCloseConnection(true);
}

void TNetHTTPResponseInfo::Redirect(const std::string& AURL) {
    // The URL usually carries request text; a line break in it would start headers of the peer's choice.
    CheckHeaderText(AURL, "Location");
    SetResponseNo(302);
    Location = AURL;
}

// Ends the session held by the response or, if it has none, the one held by the request. Both
// records then drop their reference, so that later code for this request does not find the ended
// session.
void TNetHTTPResponseInfo::CloseSession() {
    TNetHTTPSessionPtr session = Session;
    if (!session && FRequestInfo) session = FRequestInfo->Session;
    if (session) session->EndSession();
    Session.reset();
    if (FRequestInfo) FRequestInfo->Session.reset();
    // The expired cookie must bear the same name as the live one, or the browser would keep the
    // live one.
    const std::string name =
        FServer ? FServer->SessionIDCookieName() : std::string(NetHTTPDefaultSessionIDCookieName);
    const TDateTime date = Date > 0 ? Date : Now();
    const bool secure =
        FConnection != nullptr && FServer != nullptr && FServer->IsSecureConnection(FConnection);
    // A cookie whose expiry date has passed is deleted by the browser. The date lies seven days
    // before the response's own: a Date of 10 March gives 3 March, which leaves room for a client
    // clock that runs behind.
    AddExpiredSessionCookie(&Cookies(), name, IncDay(date, -7), secure);
}

// Without a request record the answer is no, so the body is sent.
bool TNetHTTPResponseInfo::IsHeadRequest() const {
    return FRequestInfo != nullptr && FRequestInfo->CommandType == hcHEAD;
}

// HTTP allows no body with these statuses. WriteHeader and WriteContent both ask here, so the head
// and the body agree on it.
bool TNetHTTPResponseInfo::StatusHasNoBody() const {
    return (FResponseNo >= 100 && FResponseNo < 200) || FResponseNo == 204 || FResponseNo == 304;
}

std::string TNetHTTPResponseInfo::DefaultBody() const {
    return "<HTML><BODY><B>" + IntToStr(FResponseNo) + " " + ResponseText + "</B></BODY></HTML>";
}

namespace {

bool IsASCII(const std::string& AText) {
    for (char c : AText)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Charsets in which ASCII text is not its own bytes.
bool IsASCIIIncompatible(const std::string& ACharSet) {
    // The prefixes also catch the variants with a byte order in the name, such as utf-16le and
    // utf-32be.
    return StartsWithNoCase(ACharSet, "utf-16") || StartsWithNoCase(ACharSet, "utf-32") ||
           StartsWithNoCase(ACharSet, "ucs") || TextEqualsNoCase(ACharSet, "utf-7");
}

// The descriptor of a stream over a regular file, or -1 (a pipe or a device is written as a stream).
int RegularFileOf(TStream* AStream) {
    // The cast gives null for a null stream and for a stream without a handle, and the test for
    // null comes first, so fstat is reached only with a real handle.
    auto* handle = dynamic_cast<THandleStream*>(AStream);
    struct stat st {};
    if (handle == nullptr || ::fstat(handle->Handle(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return handle->Handle();
}

} // namespace

// Text is held as UTF-8, so for UTF-8 or no charset its bytes are already right. Pure ASCII is the
// same in most charsets and skips the conversion too, but "Hi" in utf-16 takes two bytes a
// character and must go through it.
TNetBytes TNetHTTPResponseInfo::EncodedText(const std::string& AText) const {
    if (CharSet.empty() || TextEqualsNoCase(CharSet, "utf-8") || TextEqualsNoCase(CharSet, "utf8") ||
        (IsASCII(AText) && !IsASCIIIncompatible(CharSet)))
        return TNetBytes(AText.begin(), AText.end());
    return TextToBytes(AText, EncodingForCharset(CharSet));
}

// The inherited lines are built first, then those of this record are set on top of them, so a
// value here replaces an inherited line of the same name.
void TNetHTTPResponseInfo::BuildRawHeaders() {
    TNetResponseHeaderInfo::BuildRawHeaders();
    TNetHeaderList& h = RawHeaders();
    if (!ServerSoftware.empty()) {
        // Without custom lines no line of the list can be named Server: the line is appended as SetValue
        // would store it (unfolded), with no search.
        if (!HasCustomHeaders() && !h.FoldLines) {
            // Add does not go through SetValue, so the text is checked here.
            CheckHeaderText(ServerSoftware, "value");
            h.Add("Server" + h.NameValueSeparator + ServerSoftware);
        } else {
            h.SetValue("Server", ServerSoftware);
        }
    }
    if (!Location.empty()) h.SetValue("Location", Location);
    if (LastModified > 0) h.SetValue("Last-Modified", FormatHTTPDateFromLocal(LastModified));
    auto challenges = [&h](const char* AName, const TNetHeaderList* AList, const std::string& ARealm) {
        if (AList != nullptr && AList->Count() > 0) {
            // Lines of that name are removed before the list is added, so none are left over or
            // doubled. The search starts afresh after each deletion because the indexes have
            // shifted.
            for (int i = h.IndexOfName(AName); i >= 0; i = h.IndexOfName(AName))
                h.Delete(i);
            for (int i = 0; i < AList->Count(); ++i)
                h.AddValue(AName, AList->Strings(i));
        } else if (!ARealm.empty()) {
            // Used only when the list is empty or was never made: the realm Files gives Basic
            // realm="Files".
            h.SetValue(AName, "Basic realm=\"" + ARealm + "\"");
        }
    };
    challenges("WWW-Authenticate", WWWAuthenticateIfMade(), AuthRealm);
    // The empty realm means that a proxy challenge comes only from its list.
    challenges("Proxy-Authenticate", ProxyAuthenticateIfMade(), std::string());
}

// Settles status, body, type and length, in that order, and then builds and sends the head. Each
// step uses the results of the ones before it: the length, for instance, is known only after the
// text is encoded.
void TNetHTTPResponseInfo::WriteHeader() {
    if (FHeaderHasBeenWritten) ENetHTTPHeaderAlreadyWritten::Toss(RSHTTPHeaderAlreadyWritten);
    // Set before the work starts, so a call that fails halfway cannot be repeated on the same
    // response.
    FHeaderHasBeenWritten = true;

    // A realm turns the response into a 401 whatever status was set before. The length is put back
    // to -1 so that one set earlier is not kept for the new text.
    if (!AuthRealm.empty()) {
        SetResponseNo(401);
        if (ContentText.empty() && FContentStream == nullptr) {
            SetContentType("text/html; charset=utf-8");
            ContentText = DefaultBody();
            SetContentLength(-1);
        }
    }
    if (ContentType().empty() && (!ContentText.empty() || FContentStream != nullptr))
        SetContentType("text/html; charset=" + (CharSet.empty() ? std::string("utf-8") : CharSet));

    const bool identity = TransferEncoding.empty() || TextEqualsNoCase(TransferEncoding, "identity");
    // A HEAD request gets the head a GET would get, the length of the body included; only the body is
    // left out (WriteContent).
    const bool hasBody = !StatusHasNoBody();
    // A response with only a status gets a short page, "404 Not Found" for example. Setting a
    // length, even 0, or a transfer encoding prevents that.
    if (ContentText.empty() && FContentStream == nullptr && ContentLength() == -1 && identity && hasBody) {
        SetContentType("text/html; charset=utf-8");
        ContentText = DefaultBody();
    }
    if (!ContentText.empty()) {
        FBody = EncodedText(ContentText);
        // A charset that cannot hold the text would put "?" on the wire: send such a text as UTF-8.
        if (!CharSet.empty() && !IsASCII(ContentText) &&
            BytesToText(FBody, EncodingForCharset(CharSet)) != ContentText) {
            // Changed before BuildRawHeaders runs, so the headers are built with the charset the
            // body really has.
            CharSet = "utf-8";
            FBody.assign(ContentText.begin(), ContentText.end());
        }
        FBodyEncoded = true;
    }
    // With another transfer encoding, such as chunked, the length is left as it is.
    if (identity) {
        if (!hasBody) {
            if (ContentLength() == -1) SetContentLength(0);
        } else if (FBodyEncoded) {
            // The length always counts the bytes that WriteContent sends.
            SetContentLength(static_cast<int64_t>(FBody.size()));
        } else if (FContentStream != nullptr) {
            const int64_t size = FContentStream->Size();
            // For a stream of 1000 bytes, a length of -1 or 5000 becomes 1000, so the client never
            // waits for bytes that do not exist. A length of 400 stays and sends only the first
            // 400.
            if (ContentLength() < 0 || ContentLength() > size) SetContentLength(size);
        }
    }
    if (!(Date > 0)) SetDateToNow();
    BuildRawHeaders();

    TNetIOHandler* io = FConnection ? FConnection->IOHandler() : nullptr;
    // Without a connection the headers can still be read from the record, but nothing is sent.
    if (io == nullptr) return;
    // The head is made in the byte array the transport takes, in one piece.
    TNetBytes head;
    head.reserve(256);
    auto put = [&head](std::string_view AText) { head.insert(head.end(), AText.begin(), AText.end()); };
    put("HTTP/1.1 ");
    put(IntToStr(FResponseNo));
    put(" ");
    put(ResponseText);
    put("\r\n");
    TNetHeaderList& h = RawHeaders();
    for (int i = 0; i < h.Count(); ++i) {
        put(h.StringView(i));
        put("\r\n");
    }
    // Cookies are kept apart from the raw headers, and each gets a Set-Cookie line of its own. The
    // text check can throw while the list is locked, hence the unlocking on both paths.
    if (FCookies) {
        TNetCookieList* cookies = FCookies->LockCookieList(caRead);
        try {
            for (int i = 0; i < cookies->Count(); ++i) {
                const std::string text = cookies->Cookies(i)->ServerCookie();
                CheckHeaderText(text, "Set-Cookie");
                put("Set-Cookie: ");
                put(text);
                put("\r\n");
            }
        } catch (...) {
            FCookies->UnlockCookieList(caRead);
            throw;
        }
        FCookies->UnlockCookieList(caRead);
    }
    // The empty line ends the head; whatever follows is body.
    put("\r\n");

    // Only encoded text can go along with the head, never a stream. With a limit of 4096, a body
    // of 1000 bytes goes out in the same write, and one of 5000 is left to WriteContent. A buffer
    // that is already active joins the writes anyway.
    if (FBodyWithHead > 0 && FBodyEncoded && !IsHeadRequest() && !StatusHasNoBody() &&
        FBody.size() <= static_cast<size_t>(FBodyWithHead) && !io->WriteBufferingActive()) {
        // Head and body in one write, as a write buffer around both would send them, without the buffer.
        head.insert(head.end(), FBody.begin(), FBody.end());
        // Tells WriteContent not to send the body again.
        FBodySent = true;
        io->Write(head);
        return;
    }
    // Only a buffer opened here is closed or cancelled here; one the caller opened stays open, so
    // the body can still join the head in it.
    const bool opened = !io->WriteBufferingActive();
    if (opened) io->WriteBufferOpen();
    try {
        io->Write(head);
        if (opened) io->WriteBufferClose();
    } catch (...) {
        if (opened) io->WriteBufferCancel();
        throw;
    }
}

// Sends the body and then gives up the text, the encoded bytes and the stream, on success and on
// failure alike. Call it once per response: a second call would find neither text nor stream and
// send the default page.
void TNetHTTPResponseInfo::WriteContent() {
    if (!FHeaderHasBeenWritten) WriteHeader();
    TNetIOHandler* io = FConnection ? FConnection->IOHandler() : nullptr;
    try {
        if (io != nullptr && !IsHeadRequest() && !StatusHasNoBody()) {
            if (FBodySent) {
                // Sent with the head.
            } else if (!ContentText.empty()) {
                // The text is not encoded yet when it was set only after the head had been
                // written.
                if (!FBodyEncoded) FBody = EncodedText(ContentText);
                if (!FBody.empty()) io->Write(FBody);
            } else if (FContentStream == nullptr) {
                const TNetBytes body = EncodedText(DefaultBody());
                io->Write(body);
            } else if (ContentLength() >= 0) {
                if (ContentLength() > 0) {
                    if (const int file = RegularFileOf(FContentStream); file >= 0) {
                        // Read from the file piece by piece (or copied by the kernel), never held whole;
                        // a body of more than a piece lets the head go out first, on its own.
                        if (ContentLength() > kNetFilePieceSize && io->WriteBufferingActive())
                            io->WriteBufferClose();
                        // Reads from offset 0 whatever the stream's position is, as the other
                        // branches do by rewinding.
                        io->WriteFileContent(file, 0, ContentLength());
                    } else {
                        FContentStream->SetPosition(0);
                        io->Write(FContentStream, ContentLength());
                    }
                }
            } else {
                // Reached when the length is still -1, as with a transfer encoding other than
                // identity, where WriteHeader sets none.
                FContentStream->SetPosition(0);
                io->Write(FContentStream, -1);
            }
        }
    } catch (...) {
        ContentText.clear();
        FBody.clear();
        FBodyEncoded = false;
        FBodySent = false;
        ReleaseContentStream();
        throw;
    }
    ContentText.clear();
    FBody.clear();
    FBodyEncoded = false;
    FBodySent = false;
    ReleaseContentStream();
}

// AMaxTogether is the largest body, in bytes, that may share one write with the head; 0 or less
// keeps them apart. The limit holds for this call only and is cleared even when WriteHeader
// throws.
void TNetHTTPResponseInfo::WriteResponse(int AMaxTogether) {
    FBodyWithHead = std::max(AMaxTogether, 0);
    try {
        WriteHeader();
    } catch (...) {
        FBodyWithHead = 0;
        throw;
    }
    FBodyWithHead = 0;
    // Tested after WriteHeader, which may itself have made a default text. If the body went out
    // with the head, the text is still there and WriteContent only clears up.
    if (!ContentText.empty() || FContentStream != nullptr) WriteContent();
}

namespace {

// A quoted-string of a header parameter: quotes and back-slashes escaped.
std::string QuotedParam(const std::string& AValue) {
    // a"b.txt becomes "a\"b.txt"; unescaped, the inner quote would end the value early.
    std::string result = "\"";
    for (char c : AValue) {
        if (c == '"' || c == '\\') result += '\\';
        result += c;
    }
    result += '"';
    return result;
}

// stat follows symbolic links, so a link to a regular file counts as one; a missing file or a
// directory does not.
bool IsRegularFile(const std::string& AFile) {
    struct stat st {};
    return ::stat(AFile.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

int64_t TNetHTTPResponseInfo::ServeFile(TNetContext* /*AContext*/, const std::string& AFile) {
    if (ContentType().empty()) {
        const std::string type =
            FServer ? FServer->MIMETable()->GetFileMIMEType(AFile) : std::string("application/octet-stream");
        SetContentType(type);
    }
    // Checked before the head is written, so a missing file raises an exception while the caller
    // can still send another response.
    struct stat st {};
    if (::stat(AFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        ENetFileNotFound::Toss(Format("File \"%s\" not found", AFile));
    // A length other than -1, 0 for an empty file included, also keeps WriteHeader from making a
    // default page.
    SetContentLength(static_cast<int64_t>(st.st_size));
    if (ContentDisposition.empty()) {
        const std::string name = ExtractFileName(AFile);
        // The file name is outside input: it may not end the header line, and quotes in it are escaped.
        CheckHeaderText(name, "file name");
        ContentDisposition = "attachment; filename=" + QuotedParam(name) + ";";
    }
    WriteHeader();
    TNetIOHandler* io = FConnection ? FConnection->IOHandler() : nullptr;
    if (io == nullptr) return 0;
    // The file goes straight to the socket: the head is sent first.
    if (io->WriteBufferingActive()) io->WriteBufferClose();
    // The head already carries the size of the file; the result counts body bytes, so it is 0.
    if (IsHeadRequest()) return 0;
    return io->WriteFile(AFile, true);
}

// Serves the file unless the client's copy is current. For 404 and 304 only the status is set and
// nothing is written: the caller still has to send the response.
int64_t TNetHTTPResponseInfo::SmartServeFile(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                             const std::string& AFile) {
    const TDateTime fileTime = FileAgeOrZero(AFile);
    if (fileTime == 0 || !IsRegularFile(AFile)) {
        SetResponseNo(404);
        return 0;
    }
    const std::string since =
        ARequestInfo ? ARequestInfo->RawHeaders().Values("If-Modified-Since") : std::string();
    const TDateTime sinceLocal = since.empty() ? 0 : InternetDateToLocal(since);
    // Both times are in days, so the difference is turned into seconds. HTTP dates have whole
    // seconds only, hence the margin: 1.4 seconds apart gives 304, 3 seconds apart sends the file,
    // even when the client's date is the later one.
    if (sinceLocal != 0 && std::fabs(sinceLocal - fileTime) * SecsPerDay < 2.0) {
        SetResponseNo(304);
        return 0;
    }
    SetDateToNow();
    // Has to be set before ServeFile writes the head. The client sends this date back as
    // If-Modified-Since, which makes the 304 above possible.
    LastModified = fileTime;
    return ServeFile(AContext, AFile);
}

} // namespace jov
