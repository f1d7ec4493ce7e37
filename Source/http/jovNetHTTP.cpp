#include "jovNetHTTP.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <typeinfo>

#include "Streams.h"
#include "StringList.h"
#include "Text.h"
#include "jovNetAuthenticationDigest.h"
#include "jovNetAuthenticationManager.h"
#include "jovNetCookieManager.h"
#include "jovNetExceptionCore.h"
#include "jovNetGlobalProtocols.h"
#include "jovNetIOHandlerStack.h"
#include "jovNetMultipartFormData.h"
#include "jovNetSSL.h"
#include "jovNetURI.h"
#include "jovNetWinsock2.h"
#include "jovNetZLibCompressorBase.h"

namespace jov {

namespace {

bool IsMethod(const TNetHTTPRequest* ARequest, const char* AMethod) {
    return SameText(ARequest->Method, AMethod) || SameText(ARequest->MethodOverride, AMethod);
}

bool InCodes(int ACode, const std::vector<int16_t>& ACodes) {
    for (int16_t code : ACodes)
        if (code == ACode) return true;
    return false;
}

// A CR, LF or NUL in a request line would end it early and start a header or a request of the
// peer's choosing.
bool HasLineBreakOrNul(std::string_view AText) {
    // (A loop of its own: find_first_of asks the set once per character.)
    for (const char c : AText)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

// The whole stream from its start, as it is written after the head; the position is kept.
std::string StreamOctets(TStream* AStream) {
    std::string result;
    if (AStream == nullptr) return result;
    const int64_t saved = AStream->Position();
    result.resize(static_cast<size_t>(AStream->Size()));
    AStream->SetPosition(0);
    if (!result.empty()) AStream->ReadBuffer(result.data(), static_cast<int64_t>(result.size()));
    AStream->SetPosition(saved);
    return result;
}

bool IsIPv6Text(const std::string& AText) {
    if (AText.find(':') == std::string::npos) return false;
    TIPv6Address words{};
    bool error = false;
    TryParseIPv6Text(AText, words, error);
    return !error;
}

// The port number of a URL's port text: plain decimal digits, as URLs write ports, are read in place
// (the value ParseIntDef gives them); anything else goes to ParseIntDef.
int PortNumberOf(const std::string& AText, int ADefault) {
    if (AText.empty() || AText.size() > 9 || AText[0] < '1' || AText[0] > '9')
        return ParseIntDef(AText, ADefault);
    int value = 0;
    for (const char c : AText) {
        if (c < '0' || c > '9') return ParseIntDef(AText, ADefault);
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string DefaultPortOf(const std::string& AProtocol) {
    if (SameText(AProtocol, "http")) return "80";
    if (SameText(AProtocol, "https")) return "443";
    return std::string();
}

// Scheme, host and port of an absolute URI, with the protocol's default port filled in.
struct TOrigin {
    std::string Protocol, Host, Port;
    bool operator==(const TOrigin& AOther) const {
        return SameText(Protocol, AOther.Protocol) && SameText(Host, AOther.Host) && Port == AOther.Port;
    }
};

// Decodes one UTF-8 code point at AIndex and advances it; a broken sequence yields its first byte.
char32_t NextCodePoint(const std::string& AText, size_t& AIndex, size_t& ALength) {
    const auto b = static_cast<uint8_t>(AText[AIndex]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (AIndex + len > AText.size()) len = 1;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t i = 1; i < len; ++i) {
        const auto c = static_cast<uint8_t>(AText[AIndex + i]);
        if ((c & 0xC0) != 0x80) {
            len = 1;
            cp = b;
            break;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    ALength = len;
    AIndex += len;
    return cp;
}

std::string FormEncodePiece(const std::string& AText, const INetTextEncodingPtr& AEncoding) {
    static const char* const Hex = "0123456789ABCDEF";
    std::string result;
    result.reserve(AText.size());
    size_t i = 0;
    while (i < AText.size()) {
        const char c = AText[i];
        if (c == ' ') {
            result += '+';
            ++i;
            continue;
        }
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
            c == '-' || c == '.' || c == '_') {
            result += c;
            ++i;
            continue;
        }
        const size_t start = i;
        size_t len = 0;
        const char32_t cp = NextCodePoint(AText, i, len);
        const TNetBytes bytes = TextToBytes(AText.substr(start, len), AEncoding);
        const bool unmappable = bytes.empty() || (cp != U'?' && bytes.size() == 1 && bytes[0] == '?');
        if (unmappable) {
            result += "&#" + std::to_string(static_cast<uint32_t>(cp)) + ";";
            continue;
        }
        for (uint8_t b : bytes) {
            result += '%';
            result += Hex[b >> 4];
            result += Hex[b & 0x0F];
        }
    }
    return result;
}

// The transport as a TLS transport, or nullptr. The plain socket transport a client makes by default is
// told by its exact class, without a walk through the class tree on every request.
TNetSSLIOHandlerSocketBase* AsTLSTransport(TNetIOHandler* AIO) {
    if (AIO == nullptr || typeid(*AIO) == typeid(TNetIOHandlerStack)) return nullptr;
    return dynamic_cast<TNetSSLIOHandlerSocketBase*>(AIO);
}

// The newest TLS transport class of the transport registry (the TLS providers register theirs there).
TNetIOHandler* MakeTLSIOHandler(TComponent* AOwner) {
    return TNetIOHandler::TryMakeIOHandler(IOHandlerClassOf<TNetSSLIOHandlerSocketBase>(), AOwner);
}

// Runs AFunc; any failure disconnects the client, a graceful close is swallowed.
template <typename F> void GuardedBodyRead(TNetCustomHTTP* AHTTP, F&& AFunc) {
    try {
        AFunc();
    } catch (const ENetConnClosedGracefully&) {
        AHTTP->Disconnect(false);
    } catch (...) {
        AHTTP->Disconnect(false);
        throw;
    }
}

} // namespace

// ---- Records -------------------------------------------------------------------------------------------

TNetHTTPRequest::TNetHTTPRequest(TNetCustomHTTP* AHTTP) : TNetRequestHeaderInfo(AHTTP), FHTTP(AHTTP) {}

TNetHTTPResponse::TNetHTTPResponse(TNetCustomHTTP* AHTTP)
    : TNetResponseHeaderInfo(AHTTP), FHTTP(AHTTP), FMetaHTTPEquiv(MakeOwned<TNetMetaHTTPEquiv>(AHTTP)) {}

TNetHTTPResponse::~TNetHTTPResponse() = default;

void TNetHTTPResponse::Clear() {
    TNetResponseHeaderInfo::Clear();
    // Clear runs from AfterConstruction too, before the meta record exists.
    if (FMetaHTTPEquiv) FMetaHTTPEquiv->Clear();
}

void TNetHTTPResponse::SetResponseText(const std::string& AValue) {
    FResponseText = AValue;
    FResponseCode = -1;
    ResponseVersion = (AValue.size() >= 8 && AValue.compare(5, 3, "1.1") == 0) ? pv1_1 : pv1_0;
}

int TNetHTTPResponse::ResponseCode() {
    if (FResponseCode == -1) {
        std::string_view s = FResponseText;
        const size_t sp = s.find(' ');
        if (sp == std::string_view::npos) return -1;
        s.remove_prefix(sp + 1);
        s = s.substr(0, s.find(' '));
        s = s.substr(0, s.find('.'));
        // Three digits, as every status line has them, need no general number parser.
        if (s.size() == 3 && s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' &&
            s[2] <= '9')
            FResponseCode = (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
        else
            FResponseCode = ParseIntDef(s, -1);
    }
    return FResponseCode;
}

bool TNetHTTPResponse::KeepAlive() {
    // Connected reads what is waiting and closes a transport the peer has closed, so one call answers
    // (it is a readiness poll on the socket).
    FKeepAlive = FHTTP->Connected();
    if (!FKeepAlive) return false;
    return FKeepAlive = KeepAliveByHeaders();
}

bool TNetHTTPResponse::KeepAliveAfterExchange() {
    // A server that announced the connection keeps it as far as the transport already knows: the next
    // request asks the socket before it reuses the connection, so a poll here would find nothing that
    // one does not. Every other answer is checked with the socket, so a close is acted on at once.
    if (!SameText(TrimView(Connection), "keep-alive")) return KeepAlive();
    TNetIOHandler* io = FHTTP->IOHandler();
    if (io == nullptr || !((io->Opened() && !io->ClosedGracefully()) || !io->InputBufferIsEmpty()))
        return KeepAlive();
    return FKeepAlive = KeepAliveByHeaders();
}

bool TNetHTTPResponse::KeepAliveByHeaders() const {
    TNetHTTPRequest* request = FHTTP->Request();
    const bool proxied = request->UseProxy == ctProxy || request->UseProxy == ctSSLProxy;
    if (SameText(request->Connection, "close") || (proxied && SameText(request->ProxyConnection, "close")))
        return false;
    bool keep;
    if (ResponseVersion == pv1_0) {
        keep = SameText(TrimView(Connection), "keep-alive");
        if (keep && proxied && !ProxyConnection.empty())
            keep = SameText(TrimView(ProxyConnection), "keep-alive");
    } else {
        keep = !SameText(TrimView(Connection), "close");
        if (keep && proxied) keep = !SameText(TrimView(ProxyConnection), "close");
    }
    return keep;
}

// ---- Protocol ------------------------------------------------------------------------------------------

TNetHTTPProtocol::TNetHTTPProtocol(TNetCustomHTTP* AConnection)
    : FHTTP(AConnection), FRequest(MakeOwned<TNetHTTPRequest>(AConnection)),
      FResponse(MakeOwned<TNetHTTPResponse>(AConnection)) {}

TNetHTTPProtocol::~TNetHTTPProtocol() = default;

// ---- The request head ----------------------------------------------------------------------------------

namespace {

// The record's own texts that its lines are built from.
const std::string TNetHTTPRequest::*const CHeadFields[] = {&TNetHTTPRequest::Connection,
                                                           &TNetHTTPRequest::ContentVersion,
                                                           &TNetHTTPRequest::ContentDisposition,
                                                           &TNetHTTPRequest::ContentEncoding,
                                                           &TNetHTTPRequest::ContentLanguage,
                                                           &TNetHTTPRequest::CharSet,
                                                           &TNetHTTPRequest::CacheControl,
                                                           &TNetHTTPRequest::ETag,
                                                           &TNetHTTPRequest::Pragma,
                                                           &TNetHTTPRequest::TransferEncoding,
                                                           &TNetHTTPRequest::ProxyConnection,
                                                           &TNetHTTPRequest::Host,
                                                           &TNetHTTPRequest::Accept,
                                                           &TNetHTTPRequest::AcceptCharSet,
                                                           &TNetHTTPRequest::AcceptEncoding,
                                                           &TNetHTTPRequest::AcceptLanguage,
                                                           &TNetHTTPRequest::From,
                                                           &TNetHTTPRequest::Referer,
                                                           &TNetHTTPRequest::UserAgent,
                                                           &TNetHTTPRequest::MethodOverride};

// Calls AFunc with every text the request line and the record's lines are built from, always in the
// same order.
template <typename F> void ForEachHeadText(const TNetHTTPRequest& R, F&& AFunc) {
    AFunc(R.Method);
    AFunc(R.URL);
    AFunc(R.ContentType());
    AFunc(R.RawHeaders().NameValueSeparator);
    AFunc(R.RawHeaders().LineBreak);
    AFunc(R.CustomHeaders().LineBreak);
    for (const std::string TNetHTTPRequest::*field : CHeadFields)
        AFunc(R.*field);
}

bool IsASCII(std::string_view AText) {
    size_t i = 0;
    for (; i + 8 <= AText.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, AText.data() + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i < AText.size(); ++i)
        if (static_cast<unsigned char>(AText[i]) >= 0x80) return false;
    return true;
}

// The largest head held for the next request.
constexpr size_t CKeptHeadBytes = 16 * 1024;

constexpr size_t CHeadTexts = 6 + std::size(CHeadFields);

} // namespace

// The head last written and everything it was built from. A client mostly sends the same head again:
// while no input has changed and the record's lines are still those the last build left, a build would
// make the same lines and the same octets, so both are kept as they are. Inputs that change by
// themselves or on the way (dates, an authentication scheme, ranges, a proxy's lines) and lists that
// notify or sort make every head a fresh build.
struct TNetHTTPProtocol::TSentHead {
    bool Valid = false;
    std::string Texts[CHeadTexts];
    int64_t ContentLength = -1;
    TNetHTTPProtocolVersion Version = pv1_1;
    // The settings of the record's list that its build reads.
    bool FoldLines = false;
    bool UnfoldLines = false;
    int FoldLength = 0;
    TNetHeaderQuotingType QuoteType = QuoteHTTP;
    std::vector<std::string> CustomLines;
    // The list as the head was written: the record's lines (the first Built), then the cookies'.
    std::vector<std::string> Lines;
    size_t Built = 0;
    // The request line and the record's lines, each ended by CRLF (Prefix octets); the rest follows.
    std::string Head;
    size_t Prefix = 0;
    // The whole head as bytes when nothing follows the record's lines: ASCII text in an encoding that
    // keeps ASCII as it is, so they are the octets the text write would make (Encoding is held, so its
    // address cannot come back as another encoding's).
    TNetBytes Bytes;
    INetTextEncodingPtr Encoding;

    static bool Keepable(TNetHTTPRequest& R, TNetCustomHTTP* AHTTP) {
        const TNetHeaderList& raw = R.RawHeaders();
        return !(R.Date > 0) && !(R.Expires > 0) && !(R.LastModified > 0) && R.Ranges().Count() == 0 &&
               !R.Authentication && !R.BasicAuthentication && AHTTP->ProxyParams()->ProxyServer().empty() &&
               !raw.Sorted() && !raw.OnChange && !raw.OnChanging;
    }

    bool SameInputs(TNetHTTPRequest& R, TNetCustomHTTP* AHTTP) const {
        const TNetHeaderList& raw = R.RawHeaders();
        const TNetHeaderList& custom = R.CustomHeaders();
        if (!Valid || ContentLength != R.ContentLength() || Version != AHTTP->ProtocolVersion ||
            FoldLines != raw.FoldLines || UnfoldLines != raw.UnfoldLines || FoldLength != raw.FoldLength ||
            QuoteType != raw.QuoteType || static_cast<size_t>(custom.Count()) != CustomLines.size() ||
            static_cast<size_t>(raw.Count()) != Lines.size())
            return false;
        size_t k = 0;
        bool same = true;
        ForEachHeadText(R, [&](const std::string& AText) {
            if (same && Texts[k] != AText) same = false;
            ++k;
        });
        if (!same) return false;
        for (size_t i = 0; i < CustomLines.size(); ++i)
            if (custom.StringView(static_cast<int>(i)) != CustomLines[i]) return false;
        for (size_t i = 0; i < Lines.size(); ++i)
            if (raw.StringView(static_cast<int>(i)) != Lines[i]) return false;
        return true;
    }

    void StoreInputs(TNetHTTPRequest& R, TNetCustomHTTP* AHTTP) {
        const TNetHeaderList& raw = R.RawHeaders();
        const TNetHeaderList& custom = R.CustomHeaders();
        size_t k = 0;
        ForEachHeadText(R, [&](const std::string& AText) { Texts[k++] = AText; });
        ContentLength = R.ContentLength();
        Version = AHTTP->ProtocolVersion;
        FoldLines = raw.FoldLines;
        UnfoldLines = raw.UnfoldLines;
        FoldLength = raw.FoldLength;
        QuoteType = raw.QuoteType;
        CustomLines.resize(static_cast<size_t>(custom.Count()));
        for (size_t i = 0; i < CustomLines.size(); ++i)
            CustomLines[i] = custom.StringView(static_cast<int>(i));
    }
};

void TNetHTTPProtocol::BuildAndSendRequest(TNetURI* AURI) {
    if (auto* scheme = dynamic_cast<TNetAuthentication*>(FRequest->Authentication.get()))
        scheme->SetRequest(FRequest->Method, FRequest->URL);
    // qop=auth-int signs the body itself, so the scheme needs the octets that are about to be sent.
    if (auto* digest = dynamic_cast<TNetDigestAuthentication*>(FRequest->Authentication.get()))
        digest->EntityBody = digest->UsesEntityBody() ? StreamOctets(FRequest->Source) : std::string();
    if (!FSentHead) FSentHead = std::make_unique<TSentHead>();
    TSentHead& sent = *FSentHead;
    TNetHeaderList& raw = FRequest->RawHeaders();
    const bool keepable = TSentHead::Keepable(*FRequest, FHTTP);
    const bool kept = keepable && sent.SameInputs(*FRequest, FHTTP);
    if (kept) {
        // The cookies' lines are made again below, as after a build.
        while (static_cast<size_t>(raw.Count()) > sent.Built)
            raw.Delete(raw.Count() - 1);
    } else {
        sent.Valid = false;
        FRequest->BuildRawHeaders();
    }
    const size_t built = static_cast<size_t>(raw.Count());
    if (!FHTTP->ProxyParams()->ProxyServer().empty()) FHTTP->ProxyParams()->SetHeaders(&raw);
    if (AURI != nullptr && FHTTP->AllowCookies && FHTTP->CookieManager() != nullptr)
        FHTTP->CookieManager()->GenerateClientCookies(AURI, SameText(AURI->Protocol, "https"), &raw);

    if (HasLineBreakOrNul(FRequest->Method) || HasLineBreakOrNul(FRequest->URL))
        throw ENetException(RSHTTPBadRequestLine);

    // The head goes out in one write: a write buffer of our own would only copy it once more. A buffer
    // the caller opened takes it as it takes every write.
    const auto appendLines = [&raw](std::string& AHead, size_t AFrom, size_t ATo) {
        for (size_t i = AFrom; i < ATo; ++i) {
            const std::string_view line = raw.StringView(static_cast<int>(i));
            if (line.empty()) continue;
            AHead += line;
            AHead += "\r\n";
        }
    };
    const size_t count = static_cast<size_t>(raw.Count());
    std::string& head = sent.Head;
    if (!kept) {
        size_t size = FRequest->Method.size() + FRequest->URL.size() + 16;
        for (size_t i = 0; i < count; ++i)
            size += raw.StringView(static_cast<int>(i)).size() + 2;
        head.clear();
        head.reserve(size);
        head += FRequest->Method;
        head += ' ';
        head += FRequest->URL;
        head += FHTTP->ProtocolVersion == pv1_0 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
        appendLines(head, 0, built);
        sent.Prefix = head.size();
    } else {
        head.resize(sent.Prefix);
    }
    appendLines(head, built, count);
    head += "\r\n";
    TNetIOHandler* io = FHTTP->IOHandler();
    // A head far larger than usual is not held between requests: its copies would stay with the client.
    const bool keep = keepable && head.size() <= CKeptHeadBytes;
    if (keep && count == built) {
        INetTextEncodingPtr encoding = EncodingOrFallback(nullptr, io->DefStringEncoding(), ekASCII);
        if (!kept || sent.Bytes.empty() || encoding != sent.Encoding) {
            sent.Bytes.clear();
            sent.Encoding.reset();
            const auto* base = dynamic_cast<const TNetTextEncodingBase*>(encoding.get());
            if (base != nullptr && base->ASCIICompatible() && IsASCII(head)) {
                sent.Bytes.assign(head.begin(), head.end());
                sent.Encoding = std::move(encoding);
            }
        }
    } else {
        sent.Bytes.clear();
        sent.Encoding.reset();
    }
    if (keep) {
        if (!kept) {
            sent.StoreInputs(*FRequest, FHTTP);
            sent.Built = built;
            sent.Lines.resize(built);
            for (size_t i = 0; i < built; ++i)
                sent.Lines[i] = raw.StringView(static_cast<int>(i));
        }
        sent.Lines.resize(built);
        for (size_t i = built; i < count; ++i)
            sent.Lines.emplace_back(raw.StringView(static_cast<int>(i)));
        sent.Valid = true;
    } else if (sent.Valid || !sent.Lines.empty()) {
        sent.Valid = false;
        std::vector<std::string>().swap(sent.Lines);
        std::vector<std::string>().swap(sent.CustomLines);
    }
    if (!sent.Bytes.empty())
        io->Write(sent.Bytes);
    else
        io->Write(head);
    if (!keep && head.capacity() > CKeptHeadBytes) std::string().swap(head);
}

void TNetHTTPProtocol::RetrieveHeaders(int AMaxHeaderCount) {
    FResponse->Clear();
    FResponse->RawHeaders().Clear();
    TNetIOHandler* io = FHTTP->IOHandler();
    if (AMaxHeaderCount > 0) {
        try {
            int count = 0;
            std::string& line = FHeadLine;
            for (;;) {
                // The head usually came in one read: its lines are taken from the buffer as they lie.
                if (!io->TakeBufferedLn(line)) {
                    line = io->ReadLn("\n", NetTimeoutDefault, -1);
                    if (io->ReadLnTimedout()) ENetReadTimeout::Toss(RSReadTimeout);
                }
                if (line.empty()) break;
                // The cap keeps a server from growing the header list without end.
                if (++count > AMaxHeaderCount) ENetException::Toss(RSHTTPHeaderLinesTooMany);
                FResponse->RawHeaders().Add(line);
            }
            // A huge line's room is not kept.
            if (line.capacity() > 4096) std::string().swap(line);
        } catch (const ENetConnClosedGracefully&) {
            FHTTP->Disconnect(false);
        } catch (...) {
            FHTTP->Disconnect(false);
            throw;
        }
    }
    FResponse->ParseRawHeaders();
}

void TNetHTTPProtocol::ReadContent() {
    if (IsMethod(FRequest.get(), Net_HTTPMethodHead) || FResponse->ResponseCode() == 204)
        FHTTP->ReadAndDiscardResult(FRequest.get(), FResponse.get());
    else
        FHTTP->ReadResult(FRequest.get(), FResponse.get());
}

void TNetHTTPProtocol::RaiseException(const std::vector<int16_t>& AIgnoreReplies) {
    const int code = FResponse->ResponseCode();
    if (FHTTP->HTTPOptions.Contains(hoNoProtocolErrorException) || InCodes(code, AIgnoreReplies)) {
        if (FHTTP->HTTPOptions.Contains(hoWantProtocolErrorContent))
            GuardedBodyRead(FHTTP, [&] { FHTTP->ReadResult(FRequest.get(), FResponse.get()); });
        else
            FHTTP->ReadAndDiscardResult(FRequest.get(), FResponse.get());
        return;
    }
    TMemoryStream body;
    TStream* saved = FResponse->ContentStream;
    FResponse->ContentStream = &body;
    try {
        GuardedBodyRead(FHTTP, [&] { FHTTP->ReadResult(FRequest.get(), FResponse.get()); });
    } catch (...) {
        FResponse->ContentStream = saved;
        throw;
    }
    FResponse->ContentStream = saved;
    body.SetPosition(0);
    const std::string text = ReadTextAsCharset(&body, FResponse->CharSet);
    throw ENetHTTPProtocolException(code, FResponse->ResponseText(), text);
}

bool TNetHTTPProtocol::HandleAuthentication(bool AProxy, const std::vector<int16_t>& AIgnoreReplies,
                                            TNetHTTPWhatsNext& AResult) {
    const int retries = AProxy ? FHTTP->AuthProxyRetries() : FHTTP->AuthRetries();
    bool ok = retries < FHTTP->MaxAuthRetries;
    if (ok)
        ok = AProxy ? FHTTP->DoProxyAuthorization(FRequest.get(), FResponse.get())
                    : FHTTP->DoAuthorization(FRequest.get(), FResponse.get());
    if (!ok) {
        if (AProxy) {
            if (auto* scheme = dynamic_cast<TNetAuthentication*>(FHTTP->ProxyParams()->Authentication.get()))
                scheme->Reset();
        } else if (auto* scheme = dynamic_cast<TNetAuthentication*>(FRequest->Authentication.get())) {
            scheme->Reset();
        }
        RaiseException(AIgnoreReplies);
        AResult = wnJustExit;
        return false;
    }
    if (FHTTP->HTTPOptions.Contains(hoInProcessAuth)) {
        FHTTP->ReadAndDiscardResult(FRequest.get(), FResponse.get());
        AResult = wnAuthRequest;
    } else {
        ReadContent();
        AResult = wnJustExit;
    }
    return true;
}

TNetHTTPWhatsNext TNetHTTPProtocol::ProcessResponse(const std::vector<int16_t>& AIgnoreReplies) {
    if (FHTTP->OnHeadersAvailable) {
        bool go = true;
        FHTTP->OnHeadersAvailable(FHTTP, &FResponse->RawHeaders(), go);
        if (!go) {
            FResponse->SetKeepAlive(false);
            FResponse->Connection = "close";
            return wnJustExit;
        }
    }
    const int code = FResponse->ResponseCode();
    const int kind = code / 100;
    // RFC 9112 6.3: without Transfer-Encoding, a Content-Length that names no single length leaves the
    // body's end unknown; what follows on the connection cannot be trusted.
    if (kind != 1 && FResponse->TransferEncoding.empty() && !FResponse->HasContentLength &&
        FResponse->RawHeaders().IndexOfName("Content-Length") >= 0) {
        FHTTP->DropConnection();
        throw ENetException(RSHTTPBadContentLength);
    }
    if (kind == 3 && code != 304) {
        if (!FResponse->Location.empty()) {
            std::string location = FResponse->Location;
            std::string method = FRequest->Method;
            ++FHTTP->FRedirectCount;
            if (FHTTP->DoRedirect(location, method, FHTTP->FRedirectCount)) {
                TNetHTTPWhatsNext result = wnJustExit;
                if (FHTTP->HandleRedirects && FHTTP->FRedirectCount < FHTTP->RedirectMaximum) {
                    // A target that cannot be sent as it stands is no redirect to follow: the
                    // connection ends with it, so nothing more is written to this server.
                    if (HasLineBreakOrNul(location) || HasLineBreakOrNul(method)) {
                        FHTTP->DropConnection();
                        throw ENetException(RSHTTPBadLocation);
                    }
                    const std::string protocol = TNetURI(location).Protocol;
                    if (!protocol.empty() && !SameText(protocol, "http") && !SameText(protocol, "https")) {
                        FHTTP->DropConnection();
                        throw ENetUnknownProtocol(RSHTTPRedirectProtocol + protocol);
                    }
                    FRequest->URL = location;
                    if (code == 303 || (code == 302 && FHTTP->HTTPOptions.Contains(hoTreat302Like303))) {
                        FRequest->Method = Net_HTTPMethodGet;
                        FRequest->Source = nullptr;
                    } else {
                        FRequest->Method = method;
                    }
                    FRequest->MethodOverride.clear();
                    result = wnGoToURL;
                } else {
                    FResponse->Location = location;
                    FResponse->RawHeaders().SetValue("Location", location);
                }
                if (FHTTP->Connected()) FHTTP->ReadAndDiscardResult(FRequest.get(), FResponse.get());
                return result;
            }
        }
        RaiseException(AIgnoreReplies);
        return wnJustExit;
    }
    if (code == 101) {
        FResponse->SetKeepAlive(true);
        return wnJustExit;
    }
    if (code == 401 || code == 407) {
        TNetHTTPWhatsNext result = wnJustExit;
        HandleAuthentication(code == 407, AIgnoreReplies, result);
        return result;
    }
    if (kind == 2 || code == 304) {
        ReadContent();
        return wnJustExit;
    }
    RaiseException(AIgnoreReplies);
    return wnJustExit;
}

// ---- Client --------------------------------------------------------------------------------------------

TNetCustomHTTP::TNetCustomHTTP(TComponent* AOwner) : TNetTCPClientCustom(AOwner) {}

TNetCustomHTTP::~TNetCustomHTTP() = default;

void TNetCustomHTTP::InitializeComponent() {
    TNetTCPClientCustom::InitializeComponent();
    FURI = MakeOwned<TNetURI>();
    FProxyParams = MakeOwned<TNetProxyConnectionInfo>();
    FProxyParams->Clear();
    FHTTPProto.reset(MakeProtocol());
    ProtocolVersion = pv1_1;
    HTTPOptions = TNetHTTPOptions{hoForceEncodeParams};
    RedirectMaximum = 15;
    MaxAuthRetries = 3;
    MaxHeaderLines = 255;
    AllowCookies = true;
}

void TNetCustomHTTP::BeforeDestruction() {
    // Close while the protocol object is still there: the disconnect handler reads the request.
    TNetTCPClientCustom::BeforeDestruction();
    SetCookieManager(nullptr);
    SetAuthenticationManager(nullptr);
    SetCompressor(nullptr);
}

TNetHTTPProtocol* TNetCustomHTTP::MakeProtocol() {
    return New<TNetHTTPProtocol>(this);
}

void TNetCustomHTTP::SetProxyParams(TNetProxyConnectionInfo* AValue) {
    FProxyParams->Assign(AValue);
}

void TNetCustomHTTP::SetCookieManager(TNetCookieManager* AValue) {
    if (FCookieManager == AValue) return;
    if (FCookieManager != nullptr) {
        if (FImplicitCookieManager) {
            TNetCookieManager* old = FCookieManager;
            FCookieManager = nullptr;
            FImplicitCookieManager = false;
            Free(old);
        } else {
            FCookieManager->RemoveFreeNotification(this);
        }
    }
    FCookieManager = AValue;
    FImplicitCookieManager = false;
    if (FCookieManager != nullptr) FCookieManager->FreeNotification(this);
}

void TNetCustomHTTP::SetAuthenticationManager(TNetAuthenticationManager* AValue) {
    if (FAuthenticationManager == AValue) return;
    if (FAuthenticationManager != nullptr) FAuthenticationManager->RemoveFreeNotification(this);
    FAuthenticationManager = AValue;
    if (FAuthenticationManager != nullptr) FAuthenticationManager->FreeNotification(this);
}

void TNetCustomHTTP::SetCompressor(TNetZLibCompressorBase* AValue) {
    if (FCompressor == AValue) return;
    if (FCompressor != nullptr) FCompressor->RemoveFreeNotification(this);
    FCompressor = AValue;
    if (FCompressor != nullptr) FCompressor->FreeNotification(this);
}

void TNetCustomHTTP::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove) {
        if (AComponent == FCookieManager) {
            FCookieManager = nullptr;
            FImplicitCookieManager = false;
        } else if (AComponent == FAuthenticationManager) {
            FAuthenticationManager = nullptr;
        } else if (AComponent == FCompressor) {
            FCompressor = nullptr;
        }
    }
    TNetTCPClientCustom::Notification(AComponent, Operation);
}

TNetCookieManager* TNetCustomHTTP::EnsureCookieManager() {
    if (FCookieManager == nullptr) {
        FCookieManager = New<TNetCookieManager>(nullptr);
        FImplicitCookieManager = true;
    }
    return FCookieManager;
}

void TNetCustomHTTP::ProcessCookies(TNetHTTPRequest* /*ARequest*/, TNetHTTPResponse* AResponse) {
    if (!AllowCookies) return;
    TNetCookieManager* manager = EnsureCookieManager();
    // Most responses set no cookie: the list is made only for one that does.
    if (AResponse->RawHeaders().IndexOfName("Set-Cookie") < 0 &&
        AResponse->MetaHTTPEquiv()->RawHeaders().IndexOfName("Set-Cookie") < 0)
        return;
    TStringList cookies;
    AResponse->RawHeaders().Extract("Set-Cookie", &cookies);
    AResponse->MetaHTTPEquiv()->RawHeaders().Extract("Set-Cookie", &cookies);
    if (cookies.Count() > 0) manager->AddServerCookies(&cookies, FURI.get());
}

void TNetCustomHTTP::DoDisconnected() {
    if (FHTTPProto) {
        TNetHTTPRequest* request = Request();
        if (auto* scheme = dynamic_cast<TNetAuthentication*>(request->Authentication.get())) {
            if (scheme->CurrentStep() == scheme->Steps()) {
                if (FAuthenticationManager != nullptr)
                    FAuthenticationManager->AddAuthentication(scheme, FURI.get());
                request->Authentication.reset();
            }
        }
        if (auto* scheme = dynamic_cast<TNetAuthentication*>(FProxyParams->Authentication.get()))
            if (scheme->CurrentStep() == scheme->Steps()) scheme->Reset();
    }
    TNetTCPClientCustom::DoDisconnected();
}

// ---- Request preparation -------------------------------------------------------------------------------

const TNetURI& TNetCustomHTTP::ParsedRequestURL(const std::string& AURL) {
    // The parts depend on the text alone, so the same text gives the same parts.
    if (!FParsedURI || FParsedURL != AURL) {
        FParsedURI.reset();
        FParsedURI = MakeOwned<TNetURI>(AURL);
        FParsedURL = AURL;
    }
    return *FParsedURI;
}

void TNetCustomHTTP::PrepareRequest(TNetHTTPRequest* ARequest) {
    const TNetURI& uri = ParsedRequestURL(ARequest->URL);

    std::string protocol = uri.Protocol;
    if (protocol.empty()) protocol = SameText(FURI->Protocol, "https") ? "https" : "http";
    std::string port = uri.Port;
    if (port.empty()) port = DefaultPortOf(uri.Protocol);
    if (port.empty()) port = FURI->Port;
    if (port.empty()) throw ENetUnknownProtocol(RSHTTPUnknownProtocol);

    // Credentials belong to the origin they were given for: a redirect elsewhere (another scheme,
    // host or port, so also from https to http) must not carry them. (FURI still holds the previous
    // origin here.)
    if (FFollowingRedirect && !FURI->Host.empty() &&
        !(TOrigin{FURI->Protocol, FURI->Host, FURI->Port} ==
          TOrigin{protocol, uri.Host.empty() ? FURI->Host : uri.Host, port})) {
        ARequest->Username.clear();
        ARequest->Password.clear();
        ARequest->BasicAuthentication = false;
        ARequest->Authentication.reset();
        TNetHeaderList& custom = ARequest->CustomHeaders();
        // Every line of each name: a header given twice must not leave its second copy behind.
        auto drop = [&](std::string_view AName) {
            while (!AName.empty() && custom.IndexOfName(AName) >= 0)
                custom.SetValue(AName, "");
        };
        for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"})
            drop(name);
        for (const std::string& name : ARequest->CredentialHeaders)
            drop(name);
        FURI->Username.clear();
        FURI->Password.clear();
    }

    if (!uri.Username.empty()) {
        ARequest->Username = uri.Username;
        ARequest->Password = uri.Password;
    }
    FURI->Username = ARequest->Username;
    FURI->Password = ARequest->Password;

    FURI->Path = ResolveRelativePath(FURI->Path, uri.Path, '/');
    FURI->Document = uri.Document;
    FURI->Params = uri.Params;
    if (!uri.Host.empty()) FURI->Host = uri.Host;
    FURI->Protocol = protocol;
    FURI->Port = port;

    if (SameText(uri.Document, "*") && IsMethod(ARequest, Net_HTTPMethodOptions))
        ARequest->URL = "*";
    else
        ARequest->URL = FURI->GetPathAndParams();
    ARequest->IPVersion = uri.IPVersion;
    FURI->IPVersion = uri.IPVersion;

    if (ProtocolVersion != pv1_1 &&
        (IsMethod(ARequest, Net_HTTPMethodTrace) || IsMethod(ARequest, Net_HTTPMethodPut) ||
         IsMethod(ARequest, Net_HTTPMethodOptions) || IsMethod(ARequest, Net_HTTPMethodDelete) ||
         IsMethod(ARequest, Net_HTTPMethodPatch)))
        throw ENetException(RSHTTPMethodRequiresVersion);

    if (ARequest->Source != nullptr)
        ARequest->SetContentLength(ARequest->Source->Size());
    else if (SameText(ARequest->Method, Net_HTTPMethodPost) || SameText(ARequest->Method, Net_HTTPMethodPut))
        ARequest->SetContentLength(0);
    else
        ARequest->SetContentLength(-1);

    // Built where it is kept.
    std::string& host = ARequest->Host;
    if (IsIPv6Text(FURI->Host)) {
        host = "[";
        host += FURI->Host;
        host += ']';
    } else {
        host = FURI->Host;
    }
    if (!((SameText(FURI->Protocol, "http") && FURI->Port == "80") ||
          (SameText(FURI->Protocol, "https") && FURI->Port == "443"))) {
        host += ':';
        host += FURI->Port;
    }
}

void TNetCustomHTTP::SetHostAndPort() {
    const std::string& proxy = FProxyParams->ProxyServer();
    // The target is compared first: asking whether the connection is open costs a poll of the socket.
    if (proxy.empty()) {
        if (IPVersion() != FURI->IPVersion && Connected()) Disconnect();
        const int port = PortNumberOf(FURI->Port, 80);
        if ((!SameText(Host(), FURI->Host) || Port() != port) && Connected()) Disconnect();
        SetHost(FURI->Host);
        SetPort(static_cast<uint16_t>(port));
        FConnectType = SameText(FURI->Protocol, "https") ? ctSSL : ctNormal;
    } else {
        if ((!SameText(Host(), proxy) || Port() != FProxyParams->ProxyPort()) && Connected()) Disconnect();
        SetHost(proxy);
        SetPort(static_cast<uint16_t>(FProxyParams->ProxyPort()));
        FConnectType = SameText(FURI->Protocol, "https") ? ctSSLProxy : ctProxy;
    }
}

void TNetCustomHTTP::MakeConnection(TNetHTTPRequest* ARequest, TNetHTTPResponse* AResponse) {
    // KeepAlive asks the connection first (one poll of the socket); only a closed one is asked again.
    const bool reuse = AResponse->KeepAlive();
    if (!reuse && Connected()) Disconnect();
    if (FIOHandler != nullptr) {
        FIOHandler->InputBuffer()->Clear();
        CheckForGracefulDisconnect(false);
    }
    // A connection KeepAlive has just found open is taken as it is: asking the socket again a moment
    // later would cost another poll and tell nothing new. Whatever it found waiting has been dropped.
    if (reuse ? FIOHandler != nullptr && FIOHandler->Opened() && !FIOHandler->ClosedGracefully()
              : Connected())
        return;

    SetIPVersion(FURI->IPVersion);
    const std::string uriText = FURI->URI();
    if (ARequest->UseProxy == ctSSL || ARequest->UseProxy == ctSSLProxy) {
        if (FIOHandler == nullptr) {
            TNetIOHandler* handler = MakeTLSIOHandler(this);
            if (handler == nullptr) throw ENetIOHandlerPropInvalid(RSIOHandlerPropInvalid);
            InstallManagedIOHandler(handler);
            handler->OnStatus = OnStatus;
        }
        auto* tls = dynamic_cast<TNetSSLIOHandlerSocketBase*>(FIOHandler);
        if (tls == nullptr) throw ENetIOHandlerPropInvalid(RSIOHandlerPropInvalid);
        tls->URIToCheck = uriText;
        tls->SetPassThrough(ARequest->UseProxy == ctSSLProxy);
    } else if (auto* tls = dynamic_cast<TNetSSLIOHandlerSocketBase*>(FIOHandler)) {
        tls->SetPassThrough(true);
        tls->URIToCheck = uriText;
    }
    Connect();
}

void TNetCustomHTTP::ConnectToHost(TNetHTTPRequest* ARequest, TNetHTTPResponse* AResponse) {
    if (FIOHandler != nullptr) FIOHandler->InputBuffer()->Clear();
    const std::string destination = FURI->Host + ":" + FURI->Port;

    if (ARequest->UseProxy != FConnectType ||
        (FConnectType == ctSSLProxy && !SameText(ARequest->Destination, destination))) {
        if (Connected()) Disconnect();
    }
    ARequest->UseProxy = FConnectType;
    ARequest->Destination = destination;

    bool tunnel = false;
    switch (FConnectType) {
    case ctNormal:
    case ctSSL:
        if (ProtocolVersion == pv1_0 && ARequest->Connection.empty()) ARequest->Connection = "keep-alive";
        break;
    case ctProxy:
        ARequest->URL = FURI->URI();
        if (ProtocolVersion == pv1_0 && ARequest->Connection.empty())
            ARequest->ProxyConnection = "keep-alive";
        tunnel = HTTPOptions.Contains(hoNonSSLProxyUseConnectVerb) && !Connected();
        break;
    case ctSSLProxy:
        tunnel = !Connected();
        break;
    }

    if (FCompressor != nullptr && FCompressor->IsReady()) {
        std::string enc = ARequest->AcceptEncoding;
        auto add = [&](const char* AName) {
            if (Pos(AName, LowerCase(enc)) == 0) enc = enc.empty() ? std::string(AName) : enc + ", " + AName;
        };
        add("deflate");
        add("gzip");
        ARequest->AcceptEncoding = enc;
    }
    if (!ARequest->AcceptEncoding.empty() && Pos("identity", LowerCase(ARequest->AcceptEncoding)) == 0)
        ARequest->AcceptEncoding += ", identity";

    if (tunnel) {
        TOwned<TNetHTTPProtocol> local(New<TNetHTTPProtocol>(this));
        TNetHTTPRequest* req = local->Request();
        TNetHTTPResponse* res = local->Response();
        req->UserAgent = ARequest->UserAgent;
        req->Host = ARequest->Host;
        req->Pragma = "no-cache";
        req->ProxyConnection = "keep-alive";
        req->URL = destination;
        req->Method = Net_HTTPMethodConnect;
        req->UseProxy = ctProxy;
        req->Destination = destination;
        res->ContentStream = nullptr;
        bool established = false;
        for (;;) {
            MakeConnection(req, res);
            local->BuildAndSendRequest(nullptr);
            std::string status = FIOHandler->ReadLn("\n", NetTimeoutDefault, -1);
            if (FIOHandler->ReadLnTimedout()) ENetReadTimeout::Toss(RSReadTimeout);
            // An empty status line is no agreement to tunnel: sending the request on would hand it to
            // the proxy as plain text.
            if (status.empty()) {
                Disconnect();
                throw ENetException(RSHTTPTunnelNoStatus);
            }
            res->SetResponseText(status);
            local->RetrieveHeaders(MaxHeaderLines);
            ProcessCookies(req, res);
            if (res->ResponseCode() / 100 == 2) {
                if (FConnectType == ctSSLProxy)
                    if (auto* tls = dynamic_cast<TNetSSLIOHandlerSocketBase*>(FIOHandler))
                        tls->SetPassThrough(false);
                established = true;
                break;
            }
            const TNetHTTPWhatsNext next = local->ProcessResponse({});
            if (next == wnGoToURL) {
                FAuthRetries = 0;
                FAuthProxyRetries = 0;
            } else if (next == wnAuthRequest) {
                req->URL = destination;
            } else {
                break;
            }
        }
        // An https request without its tunnel would go to the proxy in clear text.
        if (!established && FConnectType == ctSSLProxy) {
            const int code = res->ResponseCode();
            const std::string text = res->ResponseText();
            Disconnect();
            throw ENetHTTPProtocolException(code, text);
        }
    } else {
        MakeConnection(ARequest, AResponse);
    }

    FHTTPProto->BuildAndSendRequest(FURI.get());
    if (ARequest->Source != nullptr && FIOHandler != nullptr) {
        ARequest->Source->SetPosition(0);
        FIOHandler->Write(ARequest->Source, 0, false);
    }
}

// ---- The request loop ----------------------------------------------------------------------------------

void TNetCustomHTTP::PerformRequest(const std::string& AMethod, const std::string& AURL,
                                    const std::vector<int16_t>& AIgnoreReplies, TStream* AResponseContent,
                                    TStream* ASource) {
    FRedirectCount = 0;
    FAuthRetries = 0;
    FAuthProxyRetries = 0;
    FFollowingRedirect = false;
    // Checked before anything is prepared or written: the request line takes both as they stand.
    if (HasLineBreakOrNul(AURL) || HasLineBreakOrNul(AMethod)) throw ENetException(RSHTTPBadRequestLine);
    const int64_t startPos = AResponseContent != nullptr ? AResponseContent->Position() : 0;

    TNetHTTPRequest* request = Request();
    TNetHTTPResponse* response = Response();
    request->URL = AURL;
    request->Method = AMethod;
    request->Source = ASource;
    response->ContentStream = AResponseContent;

    // A kept connection can be closed by the server while the next request is on its way (the race of
    // every keep-alive client): an idempotent request that got no octet of an answer is sent once more on
    // a new connection instead of failing.
    const auto idempotent = [](const std::string& AMethod) {
        for (const char* m : {Net_HTTPMethodGet, Net_HTTPMethodHead, Net_HTTPMethodPut, Net_HTTPMethodDelete,
                              Net_HTTPMethodOptions, Net_HTTPMethodTrace})
            if (SameText(AMethod, m)) return true;
        return false;
    };
    bool resent = false;
    try {
        for (;;) {
            PrepareRequest(request);
            if (auto* tls = AsTLSTransport(FIOHandler)) tls->URIToCheck = FURI->URI();
            SetHostAndPort();
            const bool kept = FIOHandler != nullptr && FIOHandler->Opened();
            ConnectToHost(request, response);

            bool resend = false;
            bool first = true;
            do {
                const bool mayResend = first && kept && !resent && idempotent(request->Method) &&
                                       (request->MethodOverride.empty() || idempotent(request->MethodOverride));
                first = false;
                std::string status;
                try {
                    status = FIOHandler->ReadLn("\n", NetTimeoutDefault, -1);
                } catch (const ENetConnClosedGracefully&) {
                    Disconnect(false);
                    if (!mayResend) throw;
                    resend = true;
                    break;
                } catch (const ENetSocketError& e) {
                    Disconnect(false);
                    if (!mayResend || e.LastError != win::WSAECONNRESET) throw;
                    resend = true;
                    break;
                } catch (...) {
                    Disconnect(false);
                    throw;
                }
                if (FIOHandler->ReadLnTimedout()) ENetReadTimeout::Toss(RSReadTimeout);
                response->SetResponseText(status);
                FHTTPProto->RetrieveHeaders(MaxHeaderLines);
                ProcessCookies(request, response);
            } while (response->ResponseCode() / 100 == 1 && response->ResponseCode() != 101);
            if (resend) {
                resent = true;
                continue;
            }

            const TNetHTTPWhatsNext next = FHTTPProto->ProcessResponse(AIgnoreReplies);
            if (next == wnGoToURL) {
                if (AResponseContent != nullptr) {
                    AResponseContent->SetSize(startPos);
                    AResponseContent->SetPosition(startPos);
                }
                FAuthRetries = 0;
                FAuthProxyRetries = 0;
                FFollowingRedirect = true;
            } else if (next == wnAuthRequest) {
                request->URL = AURL;
                FFollowingRedirect = false;
            } else {
                break;
            }
        }
    } catch (...) {
        FFollowingRedirect = false;
        if (!response->KeepAlive()) DropConnection();
        throw;
    }
    FFollowingRedirect = false;
    if (!response->KeepAliveAfterExchange()) DropConnection();
}

void TNetCustomHTTP::DropConnection() {
    // What is left unread belongs to this exchange; held bytes would keep the client "connected".
    if (FIOHandler != nullptr && FIOHandler->InputBuffer() != nullptr) FIOHandler->InputBuffer()->Clear();
    Disconnect();
    // The disconnect asks the socket whether the peer is still there, which reads in what arrived
    // meanwhile: that belongs to the exchange too.
    if (FIOHandler != nullptr && FIOHandler->InputBuffer() != nullptr) FIOHandler->InputBuffer()->Clear();
}

bool TNetCustomHTTP::DoRedirect(std::string& Location, std::string& VMethod, int ARedirectCount) {
    bool handled = HandleRedirects;
    if (OnRedirect) {
        int count = ARedirectCount;
        OnRedirect(this, Location, count, handled, VMethod);
    }
    return handled;
}

// ---- Authorization -------------------------------------------------------------------------------------

namespace {

TNetAuthenticationClass SchemeOfChallenges(TNetHeaderList& AChallenges) {
    for (int i = 0; i < AChallenges.Count(); ++i) {
        std::string line = Trim(AChallenges.Strings(i));
        const std::string word = line.substr(0, line.find(' '));
        if (TNetAuthenticationClass cls = FindAuthScheme(word)) return cls;
    }
    return nullptr;
}

// One round of a challenge from the server or the proxy: the scheme is chosen from the challenges the
// first time, then driven until it can send the request, gives up, or the program gives no answer.
// AAuthorizationParam keeps the first answer in the scheme's params; VAnswered is set when the program
// answers (null where no one needs to know).
bool RunAuthorization(TNetCustomHTTP* ASender, TOwned<TNetHeaderAuthentication>& AAuthentication,
                      TNetHeaderList& AChallenges, const TNetOnSelectAuthorization& AOnSelect,
                      const TNetOnAuthorization& AOnAuthorization, std::string& VUsername,
                      std::string& VPassword, bool AAuthorizationParam, bool* VAnswered) {
    auto* scheme = dynamic_cast<TNetAuthentication*>(AAuthentication.get());
    if (scheme == nullptr) {
        TNetAuthenticationClass cls = SchemeOfChallenges(AChallenges);
        if (AOnSelect) AOnSelect(ASender, cls, &AChallenges);
        if (cls == nullptr) return false;
        scheme = cls();
        AAuthentication.reset(scheme);
    }
    scheme->SetUsername(VUsername);
    scheme->SetPassword(VPassword);
    if (AAuthorizationParam) scheme->Params().SetValue("Authorization", scheme->Authentication());
    scheme->SetAuthParams(&AChallenges);
    for (;;) {
        switch (scheme->Next()) {
        case wnDoRequest:
            return true;
        case wnFail:
            return false;
        case wnAskTheProgram: {
            if (!AOnAuthorization) return false;
            scheme->SetUsername(VUsername);
            scheme->SetPassword(VPassword);
            bool handled = false;
            AOnAuthorization(ASender, scheme, handled);
            if (!handled) return false;
            if (VAnswered != nullptr) *VAnswered = true;
            VUsername = scheme->Username();
            VPassword = scheme->Password();
            break;
        }
        }
    }
}

} // namespace

bool TNetCustomHTTP::DoAuthorization(TNetHTTPRequest* ARequest, TNetHTTPResponse* AResponse) {
    ++FAuthRetries;
    return RunAuthorization(this, ARequest->Authentication, AResponse->WWWAuthenticate(),
                            OnSelectAuthorization, OnAuthorization, ARequest->Username, ARequest->Password,
                            true, &ARequest->BasicAuthentication);
}

bool TNetCustomHTTP::DoProxyAuthorization(TNetHTTPRequest* /*ARequest*/, TNetHTTPResponse* AResponse) {
    ++FAuthProxyRetries;
    return RunAuthorization(this, FProxyParams->Authentication, AResponse->ProxyAuthenticate(),
                            OnSelectProxyAuthorization, OnProxyAuthorization, FProxyParams->ProxyUsername,
                            FProxyParams->ProxyPassword, false, nullptr);
}

// ---- Verbs ---------------------------------------------------------------------------------------------

namespace {

template <typename F> std::string AsText(TNetCustomHTTP* AHTTP, F&& ARun) {
    TMemoryStream stream;
    ARun(&stream);
    stream.SetPosition(0);
    return ReadTextAsCharset(&stream, AHTTP->Response()->CharSet);
}

} // namespace

void TNetCustomHTTP::Get(const std::string& AURL, TStream* AResponseContent) {
    PerformRequest(Net_HTTPMethodGet, AURL, {}, AResponseContent, nullptr);
}

void TNetCustomHTTP::Get(const std::string& AURL, TStream* AResponseContent,
                         const std::vector<int16_t>& AIgnoreReplies) {
    PerformRequest(Net_HTTPMethodGet, AURL, AIgnoreReplies, AResponseContent, nullptr);
}

std::string TNetCustomHTTP::Get(const std::string& AURL) {
    return AsText(this, [&](TStream* s) { Get(AURL, s); });
}

std::string TNetCustomHTTP::Get(const std::string& AURL, const std::vector<int16_t>& AIgnoreReplies) {
    return AsText(this, [&](TStream* s) { Get(AURL, s, AIgnoreReplies); });
}

void TNetCustomHTTP::Head(const std::string& AURL) {
    PerformRequest(Net_HTTPMethodHead, AURL, {}, nullptr, nullptr);
}

void TNetCustomHTTP::Delete(const std::string& AURL, TStream* AResponseContent) {
    PerformRequest(Net_HTTPMethodDelete, AURL, {}, AResponseContent, nullptr);
}

std::string TNetCustomHTTP::Delete(const std::string& AURL) {
    return AsText(this, [&](TStream* s) { Delete(AURL, s); });
}

void TNetCustomHTTP::Options(const std::string& AURL, TStream* AResponseContent) {
    PerformRequest(Net_HTTPMethodOptions, AURL, {}, AResponseContent, nullptr);
}

std::string TNetCustomHTTP::Options(const std::string& AURL) {
    return AsText(this, [&](TStream* s) { Options(AURL, s); });
}

void TNetCustomHTTP::Trace(const std::string& AURL, TStream* AResponseContent) {
    PerformRequest(Net_HTTPMethodTrace, AURL, {}, AResponseContent, nullptr);
}

std::string TNetCustomHTTP::Trace(const std::string& AURL) {
    return AsText(this, [&](TStream* s) { Trace(AURL, s); });
}

void TNetCustomHTTP::Put(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
    PerformRequest(Net_HTTPMethodPut, AURL, {}, AResponseContent, ASource);
}

std::string TNetCustomHTTP::Put(const std::string& AURL, TStream* ASource) {
    return AsText(this, [&](TStream* s) { Put(AURL, ASource, s); });
}

void TNetCustomHTTP::Patch(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
    PerformRequest(Net_HTTPMethodPatch, AURL, {}, AResponseContent, ASource);
}

std::string TNetCustomHTTP::Patch(const std::string& AURL, TStream* ASource) {
    return AsText(this, [&](TStream* s) { Patch(AURL, ASource, s); });
}

void TNetCustomHTTP::Post(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
    const TNetHTTPProtocolVersion saved = ProtocolVersion;
    if (!HTTPOptions.Contains(hoKeepOrigProtocol)) {
        if (Connected()) Disconnect();
        ProtocolVersion = pv1_0;
    }
    try {
        PerformRequest(Net_HTTPMethodPost, AURL, {}, AResponseContent, ASource);
    } catch (...) {
        ProtocolVersion = saved;
        throw;
    }
    ProtocolVersion = saved;
}

std::string TNetCustomHTTP::Post(const std::string& AURL, TStream* ASource) {
    return AsText(this, [&](TStream* s) { Post(AURL, ASource, s); });
}

void TNetCustomHTTP::Post(const std::string& AURL, const std::string& ASourceFile,
                          TStream* AResponseContent) {
    TFileStream source(ASourceFile, fmOpenRead | fmShareExclusive);
    Post(AURL, &source, AResponseContent);
}

std::string TNetCustomHTTP::PostFile(const std::string& AURL, const std::string& ASourceFile) {
    return AsText(this, [&](TStream* s) { Post(AURL, ASourceFile, s); });
}

std::string TNetCustomHTTP::SetRequestParams(TStrings* ASource, const INetTextEncodingPtr& AByteEncoding) {
    INetTextEncodingPtr encoding = AByteEncoding ? AByteEncoding : SharedUTF8Encoding();
    std::string text;
    if (ASource == nullptr) return text;
    for (int i = 0; i < ASource->Count(); ++i) {
        std::string line = ASource->Strings(i);
        if (HTTPOptions.Contains(hoForceEncodeParams)) {
            const size_t sep = line.find(ASource->NameValueSeparator);
            if (sep == std::string::npos)
                line = FormEncodePiece(line, encoding);
            else
                line = FormEncodePiece(line.substr(0, sep), encoding) + "=" +
                       FormEncodePiece(line.substr(sep + 1), encoding);
        }
        if (i > 0) text += "&";
        text += line;
    }
    return Trim(text);
}

void TNetCustomHTTP::Post(const std::string& AURL, TStrings* ASource, TStream* AResponseContent,
                          const INetTextEncodingPtr& AByteEncoding) {
    const std::string type = Request()->ContentType();
    if (type.empty() || SameText(type, "text/html") || SameText(type, "text/html-sandboxed") ||
        SameText(type, "application/xhtml+xml"))
        Request()->SetContentType("application/x-www-form-urlencoded");
    TMemoryStream body;
    const std::string text = SetRequestParams(ASource, AByteEncoding);
    body.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    body.SetPosition(0);
    Post(AURL, &body, AResponseContent);
}

std::string TNetCustomHTTP::Post(const std::string& AURL, TStrings* ASource,
                                 const INetTextEncodingPtr& AByteEncoding) {
    return AsText(this, [&](TStream* s) { Post(AURL, ASource, s, AByteEncoding); });
}

void TNetCustomHTTP::Post(const std::string& AURL, TNetMultiPartFormDataStream* ASource,
                          TStream* AResponseContent) {
    JOV_ASSERT(ASource != nullptr);
    Request()->SetContentType(ASource->RequestContentType());
    Post(AURL, static_cast<TStream*>(ASource), AResponseContent);
}

std::string TNetCustomHTTP::Post(const std::string& AURL, TNetMultiPartFormDataStream* ASource) {
    return AsText(this, [&](TStream* s) { Post(AURL, ASource, s); });
}

} // namespace jov
