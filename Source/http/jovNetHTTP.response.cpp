// Reading the body of a response: whether there is one, how its end is found (length, chunked coding,
// multipart boundary, end of connection), undoing "gzip" and "deflate" with a compressor, and finding
// the charset of HTML and XML bodies.
#include <algorithm>
#include <climits>
#include <cstring>

#include "Streams.h"
#include "Text.h"
#include "jovNetExceptionCore.h"
#include "jovNetGlobalProtocols.h"
#include "jovNetHTTP.h"
#include "jovNetIOHandler.h"
#include "jovNetZLibCompressorBase.h"

namespace jov {

namespace {

// A body that ended before the point its framing names.
JOV_DECLARE_NET_EXCEPTION(ENetHTTPBodyIncomplete, ENetException);

constexpr const char* RSHTTPBodyIncomplete = "The connection closed before the response body was complete.";
constexpr const char* RSHTTPBadChunkSize = "Invalid chunk size in the response body.";
constexpr const char* RSHTTPBadChunkEnd = "A chunk of the response body does not end where its size says.";
constexpr const char* RSHTTPBodyTooLarge = "The response body is larger than MaxResponseBodySize.";
constexpr const char* RSHTTPTooManyTrailers = "Too many trailer lines in the response.";

// Pieces in which a chunk goes through OnChunkReceived, so a chunk size the server announces is never
// one allocation.
constexpr int64_t CChunkEventPiece = 1024 * 1024;
// Copying the finished body from the charset work's memory stream.
constexpr int64_t CCopyBufferSize = 1024 * 1024;

// Where body bytes go: the target stream (nothing when there is none), counted against a cap. Seeking
// reports the count, so ReadStream's trimming of a stream to its position leaves the target alone.
class TBodySink : public TStream {
public:
    using TStream::Read;
    using TStream::Write;
    TBodySink(TStream* ATarget, int64_t ACap) : FTarget(ATarget), FCap(ACap) {}

    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* ABuffer, int64_t ACount) override {
        if (ACount <= 0) return 0;
        Count(ACount);
        if (FTarget != nullptr) FTarget->WriteBuffer(ABuffer, ACount);
        return ACount;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { return FWritten; }
    int64_t Size() override { return FWritten; }
    void SetSize(int64_t) override {}

    // Raises when ACount more bytes would pass the cap; ReadResult then ends the connection.
    void Check(int64_t ACount) const {
        if (FCap > 0 && (ACount > FCap || FWritten > FCap - ACount))
            ENetIOHandlerMaxDataSizeExceeded::Toss(RSHTTPBodyTooLarge);
    }
    void Count(int64_t ACount) {
        Check(ACount);
        FWritten += ACount;
    }
    TStream* Target() const { return FTarget; }

private:
    TStream* FTarget;
    int64_t FCap;
    int64_t FWritten = 0;
};

// The media type of a Content-Type value, trimmed as HeaderMediaType trims it, without a copy.
std::string_view MediaTypeView(std::string_view AContentType) {
    std::string_view type = AContentType.substr(0, AContentType.find(';'));
    while (!type.empty() && static_cast<unsigned char>(type.front()) <= 0x20)
        type.remove_prefix(1);
    while (!type.empty() && static_cast<unsigned char>(type.back()) <= 0x20)
        type.remove_suffix(1);
    return type;
}

bool SameMediaType(const std::string& AContentType, std::initializer_list<const char*> ATypes) {
    const std::string_view type = MediaTypeView(AContentType);
    return std::any_of(ATypes.begin(), ATypes.end(), [&](const char* t) { return SameText(type, t); });
}

bool IsHTMLType(const std::string& AContentType) {
    return SameMediaType(AContentType, {"text/html", "text/html-sandboxed", "application/xhtml+xml"});
}

bool IsXMLType(const std::string& AContentType) {
    if (SameMediaType(AContentType,
                      {"application/xml", "application/xml-external-parsed-entity", "application/xml-dtd"}))
        return true;
    // Looked at where the value holds it (the parts compared have no letter that folds past ASCII).
    const std::string_view type = MediaTypeView(AContentType);
    const size_t slash = type.find('/');
    if (slash == std::string_view::npos || StartsText("text/", type)) return false;
    return type.size() >= slash + 1 + 4 && EndsText("+xml", type);
}

bool IsMultipartType(const std::string& AContentType) {
    return LowerCase(Trim(AContentType)).rfind("multipart/", 0) == 0;
}

std::string MultipartBoundary(TNetHTTPResponse* AResponse) {
    return HeaderParamValue(AResponse->RawHeaders().Values("Content-Type"), "boundary", QuoteHTTP);
}

// A chunk-size line: hexadecimal digits before any extension. Anything else is a framing error.
int64_t ParseChunkSize(const std::string& ALine) {
    const std::string text = Trim(ALine.substr(0, ALine.find(';')));
    if (text.empty() || text.size() > 15) ENetException::Toss(RSHTTPBadChunkSize);
    int64_t size = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            ENetException::Toss(RSHTTPBadChunkSize);
        size = size * 16 + digit;
    }
    return size;
}

// EBCDIC code page 037 for the characters an XML declaration is made of; everything else is 0x01.
char FromEBCDIC(uint8_t AByte) {
    switch (AByte) {
    case 0x05:
        return '\t';
    case 0x25:
        return '\n';
    case 0x0D:
        return '\r';
    case 0x40:
        return ' ';
    case 0x4B:
        return '.';
    case 0x4C:
        return '<';
    case 0x60:
        return '-';
    case 0x6D:
        return '_';
    case 0x6E:
        return '>';
    case 0x6F:
        return '?';
    case 0x7E:
        return '=';
    case 0x7D:
        return '\'';
    case 0x7F:
        return '"';
    default:
        break;
    }
    static const char* const letters[] = {"abcdefghi", "jklmnopqr", "stuvwxyz",  "ABCDEFGHI",
                                          "JKLMNOPQR", "STUVWXYZ",  "0123456789"};
    static const uint8_t starts[] = {0x81, 0x91, 0xA2, 0xC1, 0xD1, 0xE2, 0xF0};
    for (int i = 0; i < 7; ++i) {
        const size_t len = std::strlen(letters[i]);
        if (AByte >= starts[i] && AByte < starts[i] + len) return letters[i][AByte - starts[i]];
    }
    return '\x01';
}

// The charset an XML document declares (XML 1.0 appendix F), read from the body starting at AStart.
std::string DetectXMLCharset(TStream* AStream, int64_t AStart) {
    std::string result = "UTF-8";
    const int64_t savedPos = AStream->Position();
    struct TRestore {
        TStream* S;
        int64_t P;
        ~TRestore() { S->Seek(P, soBeginning); }
    } restore{AStream, savedPos};
    AStream->Seek(AStart, soBeginning);
    uint8_t head[4] = {0, 0, 0, 0};
    const int64_t got = AStream->Read(head, 4);
    if (got < 3) return result;
    const uint32_t value = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) |
                           (got == 4 ? uint32_t(head[3]) : 0u);
    struct TBOM {
        uint32_t Bytes;
        int Length;
        const char* Name;
    };
    static const TBOM boms[] = {{0x0000FEFF, 4, "UCS-4BE"},  {0x0000FFFE, 4, ""},
                                {0xFFFE0000, 4, "UCS-4LE"},  {0xFEFF0000, 4, ""},
                                {0xFEFF0000, 2, "UTF-16BE"}, {0xFFFE0000, 2, "UTF-16LE"},
                                {0xEFBBBF00, 3, "UTF-8"}};
    for (const TBOM& bom : boms) {
        if (bom.Length > got) continue;
        const uint32_t mask = bom.Length == 4 ? 0xFFFFFFFFu : bom.Length == 3 ? 0xFFFFFF00u : 0xFFFF0000u;
        if ((value & mask) == (bom.Bytes & mask)) return bom.Name;
    }
    if (got < 4) return result;
    struct TDecl {
        uint32_t Start;
        int Unit;
        uint32_t End;
    };
    static const TDecl decls[] = {{0x0000003C, 4, 0x0000003E}, {0x00003C00, 4, 0x00003E00},
                                  {0x3C000000, 4, 0x3E000000}, {0x003C0000, 4, 0x003E0000},
                                  {0x003C003F, 2, 0x003E},     {0x3C003F00, 2, 0x3E00},
                                  {0x3C3F786D, 1, 0x3E},       {0x4C6FA794, 1, 0x6E}};
    const TDecl* decl = nullptr;
    for (const TDecl& d : decls) {
        if (d.Start == value) {
            decl = &d;
            break;
        }
    }
    if (decl == nullptr) return result;
    // The declaration's bytes up to its closing unit (a declaration is short; a body without one is
    // not read to its end).
    constexpr int64_t CMaxDeclBytes = 4096;
    AStream->Seek(AStart, soBeginning);
    TNetBytes bytes;
    bool ended = false;
    while (static_cast<int64_t>(bytes.size()) < CMaxDeclBytes) {
        uint8_t unit[4];
        if (AStream->Read(unit, decl->Unit) != decl->Unit) break;
        bytes.insert(bytes.end(), unit, unit + decl->Unit);
        uint32_t v = 0;
        for (int i = 0; i < decl->Unit; ++i)
            v = (v << 8) | unit[i];
        if (v == decl->End) {
            ended = true;
            break;
        }
    }
    if (!ended) return result;
    std::string text;
    if (decl->Unit == 2) {
        text =
            (decl->Start == 0x003C003F ? SharedUTF16BEEncoding() : SharedUTF16LEEncoding())->GetString(bytes);
    } else if (decl->Unit == 1 && decl->Start == 0x3C3F786D) {
        text.assign(bytes.begin(), bytes.end());
    } else if (decl->Unit == 1) {
        for (uint8_t b : bytes)
            text += FromEBCDIC(b);
    } else {
        // One character per unit: its low-order byte, wherever the start pattern put it.
        int low = 3;
        for (int i = 0; i < 4; ++i)
            if (((decl->Start >> (8 * (3 - i))) & 0xFF) == 0x3C) low = i;
        for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
            text += static_cast<char>(bytes[i + static_cast<size_t>(low)]);
    }
    size_t p = text.find("encoding");
    if (p == std::string::npos) return result;
    p += 8;
    auto skipBlanks = [&]() {
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n'))
            ++p;
    };
    skipBlanks();
    if (p >= text.size() || text[p] != '=') return result;
    ++p;
    skipBlanks();
    if (p >= text.size() || (text[p] != '"' && text[p] != '\'')) return result;
    const char quote = text[p++];
    const size_t end = text.find(quote, p);
    if (end == std::string::npos) return result;
    const std::string name = Trim(text.substr(p, end - p));
    if (!name.empty()) result = name;
    return result;
}

// Copies the source (from its start) to the destination in pieces.
void CopyBody(TStream* ASource, int64_t AStart, TStream* ADest) {
    ASource->Seek(AStart, soBeginning);
    TNetBytes buffer(
        static_cast<size_t>(std::min<int64_t>(CCopyBufferSize, std::max<int64_t>(ASource->Size(), 1))));
    for (;;) {
        const int64_t n = ASource->Read(buffer.data(), static_cast<int64_t>(buffer.size()));
        if (n <= 0) break;
        ADest->WriteBuffer(buffer.data(), n);
    }
}

} // namespace

void TNetCustomHTTP::ReadResult(TNetHTTPRequest* ARequest, TNetHTTPResponse* AResponse) {
    TNetIOHandler* io = IOHandler();
    if (io == nullptr) return;
    const std::string contentType = AResponse->ContentType();
    const bool chunked = LowerCase(AResponse->TransferEncoding).find("chunked") != std::string::npos;

    // Is there a body at all?
    bool expected;
    if (chunked) {
        expected = !HTTPOptions.Contains(hoNoReadChunked);
    } else if (AResponse->HasContentLength) {
        expected = AResponse->ContentLength() > 0;
    } else {
        expected = !(IsMultipartType(contentType) && HTTPOptions.Contains(hoNoReadMultipartMIME));
    }
    if (!expected) return;
    // The connection check itself may read what has arrived into the input buffer, so the buffer is
    // looked at again after the wait rather than trusting the wait's own answer.
    auto dataWithin = [&](int AMSec) {
        if (!io->InputBufferIsEmpty()) return true;
        if (io->CheckForDataOnSource(AMSec)) return true;
        return !io->InputBufferIsEmpty();
    };
    const bool isHead = SameText(ARequest->Method, Net_HTTPMethodHead) ||
                        SameText(ARequest->MethodOverride, Net_HTTPMethodHead);
    const int code = AResponse->ResponseCode();
    if (!isHead && !(code >= 100 && code < 200) && code != 204 && code != 304) {
        if (code >= 300 && code < 400 && !dataWithin(5000)) return;
    } else if (!(HTTPOptions.Contains(hoWaitForUnexpectedData) && dataWithin(100))) {
        return;
    }

    TStream* content = AResponse->ContentStream;
    // Charset work needs the finished body in memory.
    const bool doHTML =
        content != nullptr && IsHTMLType(contentType) && !HTTPOptions.Contains(hoNoParseMetaHTTPEquiv);
    const bool doXML =
        content != nullptr && !doHTML && IsXMLType(contentType) && !HTTPOptions.Contains(hoNoParseXmlCharset);
    TOwned<TMemoryStream> charsetTemp;
    TStream* decoded = content;
    int64_t decodedStart = content != nullptr ? content->Position() : 0;
    if ((doHTML || doXML) && dynamic_cast<TMemoryStream*>(content) == nullptr) {
        charsetTemp = MakeOwned<TMemoryStream>();
        decoded = charsetTemp.get();
        decodedStart = 0;
    }
    const std::string encoding = Trim(AResponse->ContentEncoding);
    const bool isGZip = SameText(encoding, "gzip");
    const bool isDeflate = SameText(encoding, "deflate");
    TOwned<TMemoryStream> rawTemp;
    TStream* raw = decoded;
    if (content != nullptr && FCompressor != nullptr && FCompressor->IsReady() && (isGZip || isDeflate)) {
        rawTemp = MakeOwned<TMemoryStream>();
        raw = rawTemp.get();
    }

    // A body the server sizes itself goes where the caller asked without a cap; every body without a
    // size, and every body held in memory here, is capped.
    const bool sizedToCaller = !chunked && AResponse->HasContentLength && raw == content;
    TBodySink sink(raw, sizedToCaller ? 0 : MaxResponseBodySize);

    // The server sends more than this client accepts: what it sent is dropped and the connection ends.
    auto DropConnection = [&]() {
        if (io->InputBuffer() != nullptr) io->InputBuffer()->Clear();
        Disconnect(false);
    };
    auto readLine = [&]() {
        std::string line = io->ReadLn("\n");
        if (io->ReadLnTimedout()) ENetReadTimeout::Toss(RSReadTimeout);
        return line;
    };
    try {
        if (chunked) {
            DoStatus(hsStatusText, {std::string("Chunk Started")});
            BeginWork(wmRead);
            struct TEndWork {
                TNetCustomHTTP* Self;
                ~TEndWork() { Self->EndWork(wmRead); }
            } endWork{this};
            int64_t size = ParseChunkSize(readLine());
            while (size > 0) {
                sink.Check(size);
                if (content != nullptr && OnChunkReceived) {
                    for (int64_t left = size; left > 0;) {
                        const int piece = static_cast<int>(std::min(left, CChunkEventPiece));
                        sink.Count(piece);
                        TNetBytes chunk;
                        io->ReadBytes(chunk, piece, false);
                        OnChunkReceived(this, chunk);
                        if (!chunk.empty())
                            raw->WriteBuffer(chunk.data(), static_cast<int64_t>(chunk.size()));
                        left -= piece;
                    }
                } else {
                    io->ReadStream(&sink, size);
                }
                if (!readLine().empty()) ENetException::Toss(RSHTTPBadChunkEnd);
                size = ParseChunkSize(readLine());
            }
            // Trailer lines join the raw headers (they are not parsed again).
            int trailers = 0;
            for (std::string line = readLine(); !line.empty(); line = readLine()) {
                if (MaxHeaderLines > 0 && ++trailers > MaxHeaderLines)
                    ENetException::Toss(RSHTTPTooManyTrailers);
                AResponse->RawHeaders().Add(line);
            }
        } else if (AResponse->HasContentLength && AResponse->ContentLength() > 0) {
            io->ReadStream(&sink, AResponse->ContentLength());
        } else if (IsMultipartType(contentType) && !MultipartBoundary(AResponse).empty()) {
            const std::string boundary = MultipartBoundary(AResponse);
            const std::string delimText = "--" + boundary + "--";
            const TNetBytes delim(delimText.begin(), delimText.end());
            const int keep = static_cast<int>(delim.size()) - 1;
            TNetBuffer* buffer = io->InputBuffer();
            for (;;) {
                const int pos = buffer->IndexOf(delim);
                if (pos >= 0) {
                    const int n = pos + static_cast<int>(delim.size());
                    sink.Count(n);
                    if (raw != nullptr)
                        buffer->ExtractToStream(raw, n);
                    else
                        buffer->Remove(n);
                    // The body is whole; a close right after the delimiter does not change that.
                    try {
                        readLine();
                    } catch (const ENetConnClosedGracefully&) {
                    }
                    break;
                }
                const int n = buffer->Size() - keep;
                if (n > 0) {
                    sink.Count(n);
                    if (raw != nullptr)
                        buffer->ExtractToStream(raw, n);
                    else
                        buffer->Remove(n);
                }
                // Waits (with the read time-out) instead of spinning on an idle connection.
                if (io->ReadFromSource(false, NetTimeoutDefault, true) <= 0) {
                    io->CheckForDisconnect(false, true);
                    // The closing delimiter never came: the body is incomplete.
                    RaiseNestedException(ENetHTTPBodyIncomplete(RSHTTPBodyIncomplete));
                }
            }
        } else {
            io->ReadStream(&sink, -1, true);
        }
    } catch (const ENetConnClosedGracefully&) {
        // Every body form above knows where it ends; a close before that point loses data.
        RaiseNestedException(ENetHTTPBodyIncomplete(RSHTTPBodyIncomplete));
    } catch (const ENetIOHandlerMaxDataSizeExceeded&) {
        DropConnection();
        throw;
    }

    if (rawTemp) {
        // What the body decodes to is capped like a body without a size.
        TBodySink decodedSink(decoded, MaxResponseBodySize);
        rawTemp->Seek(0, soBeginning);
        try {
            if (isDeflate)
                FCompressor->DecompressDeflateStream(rawTemp.get(), &decodedSink);
            else
                FCompressor->DecompressGZipStream(rawTemp.get(), &decodedSink);
        } catch (const ENetIOHandlerMaxDataSizeExceeded&) {
            DropConnection();
            throw;
        }
    }

    if (doHTML) {
        TNetMetaHTTPEquiv* meta = AResponse->MetaHTTPEquiv();
        const int64_t pos = decoded->Position();
        decoded->Seek(decodedStart, soBeginning);
        meta->ProcessMetaHTTPEquiv(decoded);
        decoded->Seek(pos, soBeginning);
        if (meta->RawHeaders().Count() > 0) {
            TOwned<TStringList> lines = MakeOwned<TStringList>();
            meta->RawHeaders().ConvertToStdValues(lines.get());
            for (int i = 0; i < lines->Count(); ++i) {
                const std::string name = lines->Names(i);
                const std::string value = lines->ValueFromIndex(i);
                // A document's text must not become a header line of its own.
                if (name.empty() || name.find_first_of("\r\n\0", 0, 3) != std::string::npos ||
                    value.find_first_of("\r\n\0", 0, 3) != std::string::npos)
                    continue;
                AResponse->RawHeaders().SetValue(name, value);
            }
            AResponse->ParseRawHeaders();
        }
        if (!meta->CharSet.empty()) AResponse->CharSet = meta->CharSet;
    } else if (doXML) {
        AResponse->CharSet = DetectXMLCharset(decoded, decodedStart);
    }

    if (charsetTemp) CopyBody(charsetTemp.get(), 0, content);
}

void TNetCustomHTTP::ReadAndDiscardResult(TNetHTTPRequest* ARequest, TNetHTTPResponse* AResponse) {
    TStream* saved = AResponse->ContentStream;
    AResponse->ContentStream = nullptr;
    struct TRestore {
        TNetHTTPResponse* R;
        TStream* S;
        ~TRestore() { R->ContentStream = S; }
    } restore{AResponse, saved};
    try {
        ReadResult(ARequest, AResponse);
    } catch (const ENetConnClosedGracefully&) {
        Disconnect(false);
    } catch (const ENetHTTPBodyIncomplete&) {
        // Nobody receives this body, so its missing end loses nothing; the connection cannot carry on.
        Disconnect(false);
    } catch (...) {
        Disconnect(false);
        throw;
    }
}

} // namespace jov
