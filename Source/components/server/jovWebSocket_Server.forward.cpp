// Forwarding of an HTTP request to another server: the program's OnBeforeForwardHTTP enables the
// connection's target, an HTTP client sends the request on, and the upstream's answer becomes the response.
// The request record may come from the HTTP/1.1 request loop or from an HTTP/2 stream: only its fields and
// header lines are read, never the socket.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Streams.h"
#include "Text.h"
#include "jovHTTP_Client.h"
#include "jovNetHTTP.h"
#include "jovNetIOHandler.h"
#include "jovWebSocket_Server.h"

namespace jov {

namespace {

inline constexpr const char* RSWSForwardResponseTooLarge =
    "The upstream's answer is larger than MaximumForwardResponseSize.";
inline constexpr const char* RSWSForwardMethodNotImplemented = "Not Implemented";

// Names that are never copied as custom headers: the records carry them as fields (or they describe the
// message's own framing), in both directions.
constexpr const char* kFieldHeaders[] = {"Cache-control",
                                         "Connection",
                                         "Content-Version",
                                         "Content-Disposition",
                                         "Content-Encoding",
                                         "Content-Language",
                                         "Content-Type",
                                         "Content-Length",
                                         "Content-Range",
                                         "Date",
                                         "Last-Modified",
                                         "Expires",
                                         "ETag",
                                         "Pragma",
                                         "Transfer-Encoding",
                                         "Location",
                                         "Server",
                                         "Proxy-Connection",
                                         "WWW-Authenticate",
                                         "Proxy-Authenticate",
                                         "Accept-Patch",
                                         "Accept-Ranges"};

// Headers that belong to one hop of the exchange and so never go on to the next one (with the names the
// Connection header lists).
constexpr const char* kHopByHopHeaders[] = {"Connection",       "Keep-Alive",       "TE",
                                            "Trailer",          "Upgrade",          "Proxy-Authorization",
                                            "Proxy-Connection", "Transfer-Encoding"};

struct THeaderField {
    std::string Name;
    std::string Value;
};

bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view AText) {
    if (AText.empty()) return false;
    for (unsigned char c : AText)
        if (!IsTokenChar(c)) return false;
    return true;
}

bool HasLineBreakOrNul(std::string_view AText) {
    return AText.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool InList(std::string_view AName, const char* const* AList, size_t ACount) {
    for (size_t i = 0; i < ACount; ++i)
        if (SameText(AName, AList[i])) return true;
    return false;
}

template <size_t N> bool InList(std::string_view AName, const char* const (&AList)[N]) {
    return InList(AName, AList, N);
}

// The header fields of a list, whatever separator it uses (": " for HTTP/1.1, "=" for the lines of an
// HTTP/2 request), folded lines joined. Lines that are no field (pseudo-headers of HTTP/2, a name that
// is no token) and values holding CR, LF or NUL are left out: they could never be written safely.
std::vector<THeaderField> HeaderFields(const TNetHeaderList& AList) {
    std::vector<THeaderField> fields;
    std::string separator = TrimRight(AList.NameValueSeparator);
    if (separator.empty()) separator = ":";
    bool skipping = false;
    for (int i = 0; i < AList.Count(); ++i) {
        const std::string& line = AList.Strings(i);
        if (line.empty()) continue;
        if (line[0] == ' ' || line[0] == '\t') {
            if (!skipping && !fields.empty()) {
                const std::string more = Trim(line);
                if (!more.empty()) fields.back().Value += " " + more;
            }
            continue;
        }
        const size_t at = line.find(separator);
        skipping = true;
        if (at == std::string::npos) continue;
        THeaderField field{Trim(line.substr(0, at)), Trim(line.substr(at + separator.size()))};
        if (!IsToken(field.Name)) continue;
        skipping = false;
        fields.push_back(std::move(field));
    }
    std::vector<THeaderField> safe;
    safe.reserve(fields.size());
    for (THeaderField& field : fields)
        if (!HasLineBreakOrNul(field.Value)) safe.push_back(std::move(field));
    return safe;
}

// The header names the Connection fields of a message list as belonging to its hop.
std::vector<std::string> ConnectionOptions(const std::vector<THeaderField>& AFields) {
    std::vector<std::string> names;
    for (const THeaderField& field : AFields) {
        if (!SameText(field.Name, "Connection")) continue;
        size_t start = 0;
        while (start <= field.Value.size()) {
            size_t comma = field.Value.find(',', start);
            if (comma == std::string::npos) comma = field.Value.size();
            const std::string name = Trim(field.Value.substr(start, comma - start));
            if (!name.empty()) names.push_back(name);
            start = comma + 1;
        }
    }
    return names;
}

// Whether a field goes on to the next hop as a custom header.
bool IsEndToEnd(const std::string& AName, const std::vector<std::string>& AConnectionOptions) {
    if (InList(AName, kFieldHeaders) || InList(AName, kHopByHopHeaders)) return false;
    for (const std::string& option : AConnectionOptions)
        if (SameText(AName, option)) return false;
    return true;
}

std::string HexEscape(unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    return std::string{'%', kHex[c >> 4], kHex[c & 15]};
}

// The decoded document as a path again: every octet outside the characters a path segment may hold
// literally is percent-encoded, a "%" and a "?" included, so the upstream reads the same document.
std::string EncodePath(std::string_view ADocument) {
    std::string result;
    result.reserve(ADocument.size());
    for (unsigned char c : ADocument) {
        const bool plain = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                           std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
        if (plain && c != 0)
            result += static_cast<char>(c);
        else
            result += HexEscape(c);
    }
    return result;
}

// The query as received, with the octets that may not stand in a request target escaped (its own
// escapes stay as they are).
std::string EncodeQuery(std::string_view AQuery) {
    std::string result;
    result.reserve(AQuery.size());
    for (unsigned char c : AQuery) {
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"#<>\\^`{|}", c) != nullptr)
            result += HexEscape(c);
        else
            result += static_cast<char>(c);
    }
    return result;
}

// The body of the upstream's answer, held in memory up to a cap; writing past it fails the forward
// before the memory is taken.
class TForwardBodyStream : public TMemoryStream {
public:
    using TMemoryStream::Write;
    explicit TForwardBodyStream(int64_t ACap) : FCap(ACap) {}

    int64_t Write(const void* ABuffer, int64_t ACount) override {
        if (ACount > 0) CheckSize(Position() + ACount);
        return TMemoryStream::Write(ABuffer, ACount);
    }
    void SetSize(int64_t ANewSize) override {
        CheckSize(ANewSize);
        TMemoryStream::SetSize(ANewSize);
    }

private:
    void CheckSize(int64_t ASize) const {
        if (FCap > 0 && ASize > FCap) ENetIOHandlerMaxDataSizeExceeded::Toss(RSWSForwardResponseTooLarge);
    }
    int64_t FCap;
};

// What the program's event left in the connection's target, read under its lock.
struct TForwardTarget {
    bool Enabled = false;
    std::string URL;
    std::string Document;
};

} // namespace

bool TjovWSHTTPServer::DoForwardHTTP(TjovWSConnectionServer* Connection, TNetHTTPRequestInfo* ARequestInfo,
                                     TNetHTTPResponseInfo* AResponseInfo) {
    if (!OnBeforeForwardHTTP || Connection == nullptr || ARequestInfo == nullptr || AResponseInfo == nullptr)
        return false;
    TOwned<TjovNetHTTP> client;
    TForwardTarget target;
    {
        TjovWSServerForwardHTTP* forward = Connection->Forward_HTTP();
        std::lock_guard<std::recursive_mutex> guard(forward->Lock);
        forward->Document = ARequestInfo->Document;
        OnBeforeForwardHTTP(Connection, ARequestInfo, forward);
        if (!forward->Enabled) return false;
        target.Enabled = true;
        target.URL = forward->URL;
        target.Document = forward->Document;
        client = MakeOwned<TjovNetHTTP>();
        client->SetTLSOptions(forward->TLSOptions());
        // An upstream that stops answering must not hold this connection's thread for ever.
        const int32_t timeout = ForwardTimeout.load();
        if (timeout > 0) {
            client->SetConnectTimeout(timeout);
            client->SetReadTimeout(timeout);
        }
    }

    const int64_t cap = MaximumForwardResponseSize.load();
    TOwned<TForwardBodyStream> body = MakeOwned<TForwardBodyStream>(cap);
    const bool head = ARequestInfo->CommandType == hcHEAD;
    bool failed = false;
    std::exception_ptr failure;
    int upstreamCode = -1;
    std::string upstreamStatusLine;
    try {
        // ---- the request ----
        const std::vector<THeaderField> fields = HeaderFields(ARequestInfo->RawHeaders());
        const std::vector<std::string> options = ConnectionOptions(fields);
        TNetHTTPRequest* request = client->Request();
        TNetHeaderList& raw = request->RawHeaders();
        raw.Clear();
        for (const THeaderField& field : fields)
            raw.Add(field.Name + ": " + field.Value);
        request->ParseRawHeaders();
        // The body is whole here and goes on with its own length; the hop's own fields stay with it.
        request->TransferEncoding.clear();
        request->Connection.clear();
        request->ProxyConnection.clear();
        TNetHeaderList& custom = request->CustomHeaders();
        custom.Clear();
        std::string forwardedFor;
        for (const THeaderField& field : fields) {
            if (SameText(field.Name, "X-Forwarded-For")) {
                // The chain the client brought is kept and extended; it never stands for the peer.
                if (!field.Value.empty()) forwardedFor += (forwardedFor.empty() ? "" : ", ") + field.Value;
                continue;
            }
            if (SameText(field.Name, "X-Forwarded-Host")) continue;
            if (IsEndToEnd(field.Name, options)) custom.Add(field.Name + ": " + field.Value);
        }
        const std::string peer = Connection->IP();
        if (!peer.empty() && !HasLineBreakOrNul(peer))
            forwardedFor += (forwardedFor.empty() ? "" : ", ") + peer;
        if (!forwardedFor.empty()) custom.Add("X-Forwarded-For: " + forwardedFor);
        if (!ARequestInfo->Host.empty() && !HasLineBreakOrNul(ARequestInfo->Host))
            custom.Add("X-Forwarded-Host: " + Trim(ARequestInfo->Host));

        // Every status comes back with its head and body, which the response passes on.
        client->HTTPOptions.Include(hoNoProtocolErrorException);
        client->HTTPOptions.Include(hoWantProtocolErrorContent);
        client->MaxResponseBodySize = cap;
        client->OnHeadersAvailable = [cap](TObject*, TNetHeaderList* AHeaders, bool&) {
            int64_t announced = -1;
            if (AHeaders != nullptr && TryStrToInt64(Trim(AHeaders->Values("Content-Length")), announced) &&
                cap > 0 && announced > cap)
                ENetIOHandlerMaxDataSizeExceeded::Toss(RSWSForwardResponseTooLarge);
        };

        std::string url = target.URL + EncodePath(target.Document);
        if (!ARequestInfo->QueryParams.empty()) url += "?" + EncodeQuery(ARequestInfo->QueryParams);
        TStream* source = ARequestInfo->PostStream();
        TOwned<TBytesStream> formBody;
        if (source == nullptr && !ARequestInfo->FormParams.empty()) {
            // A form body is kept as its text once the request loop has read it.
            formBody = MakeOwned<TBytesStream>(
                TBytes(ARequestInfo->FormParams.begin(), ARequestInfo->FormParams.end()));
            source = formBody.get();
        }
        if (source != nullptr) source->SetPosition(0);
        switch (ARequestInfo->CommandType) {
        case hcHEAD:
            client->Head(url);
            break;
        case hcGET:
            client->Get(url, body.get());
            break;
        case hcPOST:
            client->Post(url, source, body.get());
            break;
        case hcDELETE:
            client->Delete(url, body.get());
            break;
        case hcPUT:
            client->Put(url, source, body.get());
            break;
        case hcTRACE:
            client->Trace(url, body.get());
            break;
        case hcOPTION:
            client->Options(url, body.get());
            break;
        default:
            // Only the methods above are forwarded.
            throw ENetHTTPProtocolException(501, RSWSForwardMethodNotImplemented);
        }
        upstreamCode = client->ResponseCode();
        upstreamStatusLine = client->ResponseText();

        // ---- the response ----
        TNetHTTPResponse* upstream = client->Response();
        const std::vector<THeaderField> answer = HeaderFields(upstream->RawHeaders());
        const std::vector<std::string> answerOptions = ConnectionOptions(answer);
        TNetHeaderList& responseRaw = AResponseInfo->RawHeaders();
        responseRaw.Clear();
        for (const THeaderField& field : answer)
            responseRaw.Add(field.Name + ": " + field.Value);
        AResponseInfo->ParseRawHeaders();
        // The record gives a text type a default charset; the client gets only the one the upstream named.
        if (Trim(responseRaw.Params("Content-Type", "charset")).empty()) AResponseInfo->CharSet.clear();
        AResponseInfo->TransferEncoding.clear();
        AResponseInfo->ProxyConnection.clear();
        AResponseInfo->ProxyAuthenticate().Clear();
        TNetHeaderList& responseCustom = AResponseInfo->CustomHeaders();
        responseCustom.Clear();
        for (const THeaderField& field : answer)
            if (IsEndToEnd(field.Name, answerOptions)) responseCustom.Add(field.Name + ": " + field.Value);
        AResponseInfo->SetResponseNo(upstreamCode);
        // Whether our connection stays open is this server's decision, not the upstream's.
        AResponseInfo->SetCloseConnection(AResponseInfo->CloseConnection());
        AResponseInfo->ContentText.clear();
        if (body->Size() > 0) {
            // The length is the body's own (a HEAD keeps the one the upstream announced).
            AResponseInfo->SetContentLength(-1);
            body->SetPosition(0);
            AResponseInfo->FreeContentStream = true;
            AResponseInfo->SetContentStream(body.release());
        } else {
            AResponseInfo->SetContentStream(nullptr);
            if (!head) AResponseInfo->SetContentLength(0);
        }
    } catch (const std::exception& E) {
        failed = true;
        failure = std::current_exception();
        int status = 500;
        if (const auto* protocol = dynamic_cast<const ENetHTTPProtocolException*>(&E))
            status = protocol->ErrorCode;
        else if (int code = client->ResponseCode(); code >= 400)
            // The upstream's own error stands; a success it began to send and could not finish does not.
            status = code;
        AResponseInfo->CustomHeaders().Clear();
        AResponseInfo->RawHeaders().Clear();
        AResponseInfo->ContentText.clear();
        AResponseInfo->SetContentStream(nullptr);
        AResponseInfo->SetContentType("");
        AResponseInfo->SetContentLength(-1);
        AResponseInfo->ContentEncoding.clear();
        AResponseInfo->Location.clear();
        AResponseInfo->SetResponseNo(status);
    }
    client.reset();
    body.reset();

    if (OnAfterForwardHTTP) {
        if (failed) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& E) {
                OnAfterForwardHTTP(Connection, ARequestInfo, AResponseInfo, &E);
            }
        } else if ((upstreamCode >= 200 && upstreamCode < 300) || upstreamCode == 304) {
            OnAfterForwardHTTP(Connection, ARequestInfo, AResponseInfo, nullptr);
        } else {
            // The client reports such a status as its protocol error; it reaches the event the same way,
            // with the upstream's head and body already in the response.
            const ENetHTTPProtocolException status(upstreamCode, upstreamStatusLine);
            OnAfterForwardHTTP(Connection, ARequestInfo, AResponseInfo, &status);
        }
    }
    return target.Enabled;
}

} // namespace jov
