// The execute pass of a server connection: waiting for input, collecting a request head and dispatching it.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <typeinfo>

#include "Format.h"
#include "Text.h"
#include "jovNetException.h"
#include "jovNetHTTPRequestHead.h"
#include "jovNet_IOHandler_IOCP.h"
#include "jovWebSocket_Helpers.h"
#include "jovWebSocket_Server.h"

namespace jov {

namespace {

// How long an idle connection sleeps in poll per pass. Data, a disconnect (the socket is shut down) or
// a stop wakes it at once; the bound only lets the pass notice a flag set without touching the socket,
// and it is long, so that a thousand idle connections do not wake a thousand times a second.
constexpr int kIdleWaitMS = 10000;

inline constexpr char kHTTP2Preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kHTTP2PrefaceSize = 24;

enum class THeadKind { NeedMore, HTTP, HTTP2Preface, Other };

uint64_t NowMS() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Whether the text holds the ASCII part, ASCII letters compared without case; for an ASCII part no
// other character can match, so this finds what lower-casing copies of both would, with no copies.
bool HoldsASCIINoCase(std::string_view AText, std::string_view APart) {
    auto lower = [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
    };
    if (APart.size() > AText.size()) return false;
    for (size_t at = 0; at + APart.size() <= AText.size(); ++at) {
        size_t i = 0;
        while (i < APart.size() && lower(static_cast<unsigned char>(AText[at + i])) ==
                                       lower(static_cast<unsigned char>(APart[i])))
            ++i;
        if (i == APart.size()) return true;
    }
    return false;
}

// Equal texts, ASCII letters compared without case.
bool SameASCIINoCase(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i) {
        const auto a = static_cast<unsigned char>(A[i]), b = static_cast<unsigned char>(B[i]);
        if (a != b && ((a | 0x20) != (b | 0x20) || (a | 0x20) < 'a' || (a | 0x20) > 'z')) return false;
    }
    return true;
}

// The octets of the empty lines (CR LF) before a request line, which are skipped.
size_t LeadingEmptyLines(const uint8_t* AData, size_t ACount) {
    size_t at = 0;
    while (at + 1 < ACount && AData[at] == '\r' && AData[at + 1] == '\n')
        at += 2;
    return at;
}

// What the buffered octets look like. AHeadSize: the octets of the head when it is whole (with the empty
// lines before it).
THeadKind ClassifyHead(const uint8_t* AData, size_t ACount, size_t& AHeadSize) {
    const size_t common = std::min(ACount, kHTTP2PrefaceSize);
    if (std::memcmp(AData, kHTTP2Preface, common) == 0) {
        if (ACount < kHTTP2PrefaceSize) return THeadKind::NeedMore;
        AHeadSize = kHTTP2PrefaceSize;
        return THeadKind::HTTP2Preface;
    }
    const size_t skip = LeadingEmptyLines(AData, ACount);
    if (skip > 0 && (skip == ACount || (skip + 1 == ACount && AData[skip] == '\r')))
        return THeadKind::NeedMore;
    const uint8_t* data = AData + skip;
    const size_t count = ACount - skip;
    // A request line begins with a method and a blank; a text that is still a beginning of one waits
    // for more, so a head split anywhere is never taken for something else.
    static const char* const kMethods[] = {"GET ",   "POST ",  "PUT ",     "HEAD ",   "DELETE ",
                                           "PATCH ", "TRACE ", "OPTIONS ", "CONNECT "};
    bool request = false;
    bool prefix = false;
    for (const char* method : kMethods) {
        const size_t length = std::strlen(method);
        if (count >= length) {
            if (std::memcmp(data, method, length) == 0) request = true;
        } else if (std::memcmp(data, method, count) == 0) {
            prefix = true;
        }
    }
    if (!request) return prefix ? THeadKind::NeedMore : THeadKind::Other;
    const void* found = ::memmem(data, count, "\r\n\r\n", 4);
    const uint8_t* end = found != nullptr ? static_cast<const uint8_t*>(found) : data + count;
    // A line that ends in a bare LF ends the head there: the parse refuses it, and nothing waits for an
    // end that a peer speaking another line convention never sends.
    for (const uint8_t* p = data; p < end;) {
        p = static_cast<const uint8_t*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (p == nullptr) break;
        if (p == data || p[-1] != '\r') {
            AHeadSize = static_cast<size_t>(p - AData) + 1;
            return THeadKind::HTTP;
        }
        ++p;
    }
    if (end == data + count) return THeadKind::NeedMore;
    AHeadSize = static_cast<size_t>(end - AData) + 4;
    return THeadKind::HTTP;
}

// The completion-port side of a transport, or nullptr. The plain port transport is looked for first by
// its type: the cross-cast through the class tree costs more than a whole head's split.
TjovNet_IOCP_Connection* CompletionPortOf(TNetIOHandler* AIO) {
    if (AIO == nullptr) return nullptr;
    if (typeid(*AIO) == typeid(TjovNet_IOHandler_IOCP)) return static_cast<TjovNet_IOHandler_IOCP*>(AIO);
    return dynamic_cast<TjovNet_IOCP_Connection*>(AIO);
}

// The longest line of the text (CR LF or LF separated), the unfinished last one included; AFirst: the
// length of the first line.
size_t LongestLine(const uint8_t* AData, size_t ACount, size_t& AFirst) {
    size_t longest = 0;
    size_t start = 0;
    AFirst = std::string::npos;
    while (start < ACount) {
        const void* nl = std::memchr(AData + start, '\n', ACount - start);
        if (nl == nullptr) break;
        const size_t i = static_cast<size_t>(static_cast<const uint8_t*>(nl) - AData);
        const size_t length = i > start && AData[i - 1] == '\r' ? i - 1 - start : i - start;
        longest = std::max(longest, length);
        if (AFirst == std::string::npos) AFirst = length;
        start = i + 1;
    }
    if (AFirst == std::string::npos) AFirst = ACount - start;
    return std::max(longest, ACount - start);
}

} // namespace

bool TjovWSHTTPServer::CollectRequest(TjovWSConnectionServer* Connection, size_t& AHeadSize, int& AHeadKind) {
    TNetTCPConnection* tcp = Connection->TCPConnection;
    TNetIOHandler* io = tcp->IOHandler();
    TNetBuffer* buffer = io->InputBuffer();
    const int32_t readTimeOut = Options()->ReadTimeOut();
    const int headTimeOut = FHTTPServer->HeadTimeOut;
    const uint64_t deadline = headTimeOut > 0 ? NowMS() + static_cast<uint64_t>(headTimeOut) : 0;
    const size_t maxLine = static_cast<size_t>(std::max(FHTTPServer->MaximumLineLength, 1));
    const size_t maxHead = static_cast<size_t>(std::max(MaximumHeadSize, 1));
    // An HTTP head over a cap is answered before the close: 414 for the request line, 431 for a field
    // line or the whole head.
    auto checkCaps = [&](const uint8_t* AData, size_t ACount) {
        const size_t skip = LeadingEmptyLines(AData, ACount);
        size_t first = 0;
        const size_t longest = LongestLine(AData + skip, ACount - skip, first);
        if (ACount <= maxHead && longest <= maxLine) return;
        Connection->SendRefusal(first > maxLine ? 414 : 431);
        throw TjovWSRequestRefused(first > maxLine ? 414 : 431, RSWSRequestHeadTooLarge);
    };
    TjovNet_IOCP_Connection* port = CompletionPortOf(io);
    for (;;) {
        const uint8_t* data = buffer->Bytes().data() + buffer->HeadIndex();
        const size_t count = static_cast<size_t>(buffer->Size());
        size_t headSize = 0;
        const THeadKind kind = count > 0 ? ClassifyHead(data, count, headSize) : THeadKind::NeedMore;
        if (kind == THeadKind::HTTP) {
            checkCaps(data, headSize);
            if (port != nullptr && port->TaskDeadline != 0) {
                port->TaskDeadline = 0;
                port->RunTaskAt(0);
            }
            AHeadSize = headSize;
            AHeadKind = 1;
            return true;
        }
        if (kind == THeadKind::HTTP2Preface) {
            AHeadSize = headSize;
            AHeadKind = 2;
            return true;
        }
        if (kind == THeadKind::Other) {
            // Text without a terminator to wait for: the request ends when the socket has been quiet.
            while (io->CheckForDataOnSource(readTimeOut)) {
                if (static_cast<size_t>(buffer->Size()) > maxHead)
                    throw TjovWSException(RSWSRequestHeadTooLarge);
            }
            AHeadSize = static_cast<size_t>(buffer->Size());
            AHeadKind = 0;
            return AHeadSize > 0;
        }
        checkCaps(data, count);
        if (port != nullptr) {
            // A completion-port transport reads in the background: the pass ends and runs again from its
            // start once more of the head has come, or when the head's time is up (the port runs the task
            // then, so a head that stops coming still ends). The time counts from the pass that first saw
            // the head begin.
            if (headTimeOut > 0) {
                if (port->TaskDeadline == 0) {
                    port->TaskDeadline = deadline;
                    port->RunTaskAt(deadline);
                }
                if (NowMS() >= port->TaskDeadline) {
                    port->TaskDeadline = 0;
                    port->RunTaskAt(0);
                    throw TjovWSException(RSWSRequestHeadTimeOut);
                }
            }
            io->CheckForDataOnSource(0);
            return false;
        }
        int wait = kIdleWaitMS;
        if (deadline != 0) {
            const uint64_t now = NowMS();
            if (now >= deadline) throw TjovWSException(RSWSRequestHeadTimeOut);
            wait = static_cast<int>(std::min<uint64_t>(deadline - now, kIdleWaitMS));
        }
        if (!io->CheckForDataOnSource(wait) && !tcp->Connected()) return false;
    }
}

void TjovWSHTTPServer::OnTCPExecuteEvent(TNetContext* AContext) {
    if (Destroying() || AContext == nullptr) return;
    TNetTCPConnection* tcp = AContext->Connection();
    std::shared_ptr<TjovWSConnectionServer> connection = ConnectionOf(AContext);
    if (!connection) {
        // Refused at connect, or its request was served: the socket has nothing more to do.
        if (tcp != nullptr) tcp->Disconnect(false);
        return;
    }
    TNetIOHandler* io = tcp != nullptr ? tcp->IOHandler() : nullptr;
    if (io == nullptr) return;
    TNetBuffer* buffer = io->InputBuffer();
    if (connection->Disconnected() || connection->MustDisconnect.load()) {
        tcp->Disconnect(false);
        return;
    }
    const bool enabled = connection->Enabled.load();
    const TjovWSQueueOptions* queues = connection->QueueOptionsIfMade();
    const bool queued = queues != nullptr && !queues->QueuesNothing();

    if (buffer->Size() == 0) {
        // An idle connection sleeps in poll until data arrives or the socket is shut down; a queued one
        // wakes every ReadTimeOut ms to send what its queues hold, and one that counts empty passes
        // counts one per ReadTimeOut.
        int wait = kIdleWaitMS;
        if ((enabled && queued) || (!enabled && ReadEmptySource.load() > 0)) wait = Options()->ReadTimeOut();
        // An enabled connection also wakes for the writes of other threads, and sends them.
        if (enabled)
            connection->WaitForData(wait);
        else
            io->CheckForDataOnSource(wait);
    }
    if (enabled && queued) FlushQueues(connection.get());
    if (buffer->Size() == 0) {
        if (enabled) return;
        const int32_t limit = ReadEmptySource.load();
        if (limit > 0 && connection->ReadCount.fetch_add(1) + 1 >= limit) FreeConnection(AContext);
        return;
    }
    connection->ReadCount.store(0);
    if (!enabled && buffer->Size() == 1 && SSL()) {
        if (connection->ReadStartSSLCount.fetch_add(1) + 1 <= ReadStartSSL.load()) return;
        connection->HeadersRequest()->Clear();
        buffer->Clear();
        throw TjovWSException(RSWSErrorStartingSSL);
    }
    try {
        if (enabled) {
            connection->ReadData(true);
            return;
        }
        size_t headSize = 0;
        int headKind = 0;
        if (!CollectRequest(connection.get(), headSize, headKind)) return;
        Dispatch(AContext, connection, headSize, headKind);
    } catch (const ENetSilentException&) {
        throw;
    } catch (const std::exception& E) {
        DoErrorAndDisconnect(connection.get(), WSServerExceptionText(E));
    }
}

void TjovWSHTTPServer::Dispatch(TNetContext* AContext,
                                const std::shared_ptr<TjovWSConnectionServer>& Connection, size_t AHeadSize,
                                int AHeadKind) {
    TNetIOHandler* io = Connection->TCPConnection->IOHandler();
    TNetBuffer* buffer = io->InputBuffer();
    const size_t headSize = AHeadSize;
    const int headKind = AHeadKind;
    // The head is read where the buffer holds it; nothing below changes the buffer before it is used.
    const std::string_view text(reinterpret_cast<const char*>(buffer->Bytes().data() + buffer->HeadIndex()),
                                std::min(headSize, static_cast<size_t>(buffer->Size())));

    TNetHeaderList* headers = Connection->HeadersRequest();
    headers->Clear();
    {
        // The lines of the text (CR LF or LF ended, the last one also unended), one call per line.
        auto forEachLine = [&text](auto&& AFunc) {
            size_t start = 0;
            for (int index = 0; start < text.size(); ++index) {
                size_t nl = text.find('\n', start);
                if (nl == std::string_view::npos) nl = text.size();
                std::string_view line = text.substr(start, nl - start);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                AFunc(index, line);
                start = nl + 1;
            }
        };
        // The blank line that ends a head is no header, nor are the empty lines before its request line.
        int first = -1, last = -1;
        forEachLine([&](int AIndex, std::string_view ALine) {
            if (ALine.empty()) return;
            if (first < 0) first = AIndex;
            last = AIndex;
        });
        if (headKind != 1 && last >= 0) first = 0;
        // The list is kept for the connection's life: room for exactly its lines (a head like the last
        // one fits the room it left).
        headers->SetCapacity(last >= 0 ? last - first + 1 : 0);
        if (last >= 0)
            forEachLine([&](int AIndex, std::string_view ALine) {
                if (AIndex >= first && AIndex <= last) headers->Add(ALine);
            });
        headers->SetCapacity(headers->Count());
    }
    // An HTTP head is split into its fields once, by the library's parser; every path below reads those.
    TNetHTTPRequestHead head;
    if (headKind == 1) {
        const TNetHTTPHeadError error = head.Parse(text);
        if (error != TNetHTTPHeadError::heNone) {
            const int status = HTTPStatusOfHeadError(error);
            Connection->SendRefusal(status);
            throw TjovWSRequestRefused(status, Format(RSWSRequestRefused, status));
        }
    }
    const std::string line0 = headers->Count() > 0 ? headers->Strings(0) : std::string();
    const bool http1 = headKind == 1 && head.VersionMajor == 1;
    const std::string getLine = http1 && head.Method == "GET" ? line0 : std::string();
    // Only an Upgrade field names the protocol; a value that holds the words is no field.
    const bool upgrade = http1 && head.HasToken("Upgrade", "websocket");
    auto consumeHead = [&] {
        buffer->Remove(static_cast<int>(std::min(headSize, static_cast<size_t>(buffer->Size()))));
    };
    TjovWSServerHooks& hooks = WSServerHooks();

    // 1. WebSocket upgrade.
    if (http1 && !getLine.empty() && upgrade) {
        if (IsInternalRequest(Connection.get(), getLine))
            Connection->IsInternal.store(true);
        else if (Authentication()->Enabled)
            Authenticator()->AuthenticateOrRefuse(Connection.get());
        // The head goes; what follows it (a draft-76 Key3, frames sent right behind the request) stays
        // for the handshake and the first read.
        consumeHead();
        Connection->ReadData(true);
        // Refused after its 101 (a close code of its own) or not answerable: nothing more to read.
        if (!Connection->Enabled.load()) {
            FreeConnection(AContext);
            return;
        }
        // A connection that then waits keeps no storage from its head.
        if (buffer->Size() == 0) buffer->Clear();
        return;
    }
    // 2. Session request.
    if (http1 && HoldsASCIINoCase(getLine, "GET /jov/req/auth/session/") && Authentication()->Enabled &&
        Authentication()->Session()->Enabled) {
        std::string target = getLine.substr(4);
        const size_t blank = target.find(' ');
        if (blank != std::string::npos) target.resize(blank);
        consumeHead();
        Connection->DoSessionRequest(target);
        FreeConnection(AContext);
        return;
    }
    // 3, 4. Posts of the fall-back transports. The method is a token (ASCII), so only a POST can match.
    const bool post = http1 && SameASCIINoCase(head.Method, "POST");
    if (post && TextMatchesMask(line0, "POST /jov/xhr/*")) {
        Connection->SetTransport(trpHTTP);
        consumeHead();
        DoXHRRequest(Connection.get());
        FreeConnection(AContext);
        return;
    }
    if (post && TextMatchesMask(line0, "POST /jov/protocol/*")) {
        Connection->SetTransport(trpHTTP);
        consumeHead();
        DoProtocolRequest(Connection.get());
        FreeConnection(AContext);
        return;
    }
    // 5. The OAuth 2 component's endpoints.
    if (http1 && Authentication()->Enabled && SSL() && Authentication()->OAuth()->OAuth2() != nullptr &&
        hooks.ProcessOAuth2HTTP && hooks.ProcessOAuth2HTTP(this, Connection.get(), headers)) {
        FreeConnection(AContext);
        return;
    }
    // 6. HTTP/2 preface.
    if (headKind == 2 && HTTP2Options()->Enabled && hooks.UpgradeToHTTP2) {
        if (hooks.UpgradeToHTTP2(this, Connection.get())) {
            buffer->Clear();
            return;
        }
    }
    // 7. Built-in files; a HEAD of one gets the head of its GET.
    const std::string fileLine = getLine.empty() && line0.rfind("HEAD ", 0) == 0 ? line0 : getLine;
    if (http1 && hooks.ServeBuiltInFile && hooks.ServeBuiltInFile(this, Connection.get(), fileLine)) {
        consumeHead();
        FreeConnection(AContext);
        return;
    }
    // 8. Flash policy request; the connection stays open after the answer.
    if (line0 == "<policy-file-request/>" || line0 == std::string("<policy-file-request/>\0", 23)) {
        if (!DoFlashPolicyRequest(Connection.get())) FreeConnection(AContext);
        return;
    }
    // 9. Server-Sent Events start.
    if (http1) {
        bool eventStream = false;
        // A field line starts with its name, a token (ASCII): only an Accept line can match.
        for (int i = 1; i < headers->Count() && !eventStream; ++i) {
            const std::string_view field = headers->StringView(i);
            eventStream = field.size() >= 7 && SameASCIINoCase(field.substr(0, 7), "Accept:") &&
                          TextMatchesMask(field, "Accept: text/event-stream");
        }
        if (eventStream) {
            consumeHead();
            if (!DoServerSentEventsRequest(Connection.get())) FreeConnection(AContext);
            return;
        }
    }
    // 10. Plain HTTP/1.x.
    if (http1) {
        Connection->SetTransport(trpHTTP);
        if (TjovNet_IOCP_Connection* port = CompletionPortOf(io)) {
            ServeHTTPOnPort(AContext, port, &head, headSize);
            return;
        }
        FHTTPServer->DoExecuteHTTP(AContext);
        FreeConnection(AContext);
        return;
    }
    // 11. Unknown protocol: raw TCP when the application accepts it, through the same authentication.
    if (DoUnknownProtocolEvent(Connection.get())) {
        if (Authentication()->Enabled && !Connection->IsInternal.load())
            Authenticator()->AuthenticateOrRefuse(Connection.get());
        Connection->SetTransport(trpTCP);
        Connection->Enabled.store(true);
        OnConnectionUpdateEvent(Connection.get(), 1);
        Connection->ReadData(false);
    } else {
        FreeConnection(AContext);
    }
}

void TjovWSHTTPServer::ServeHTTPOnPort(TNetContext* AContext, TjovNet_IOCP_Connection* APort,
                                       TNetHTTPRequestHead* AHead, size_t AHeadSize) {
    // The request loop reads as a thread of its own would, blocking; here it runs over what the port
    // has buffered, one request a pass. When it asks for octets that have not come yet, what it took
    // goes back into the buffer and the request is served again once enough has come (the whole body,
    // when its length is known, so a large body is not read over and over as it arrives).
    TNetIOHandler* io = AContext->Connection()->IOHandler();
    TNetBuffer* buffer = io->InputBuffer();
    if (APort->BufferedWanted > buffer->Size()) {
        io->CheckForDataOnSource(0);
        return;
    }
    const TNetBytes taken(buffer->Bytes().begin() + buffer->HeadIndex(),
                          buffer->Bytes().begin() + buffer->HeadIndex() + buffer->Size());
    bool keep = false;
    try {
        int64_t head = -1, body = -1;
        APort->RaiseWhenEmpty = true;
        try {
            keep = FHTTPServer->ServeBufferedHTTP(AContext, head, body, AHead, AHeadSize);
            // The close below would cancel what of the response still waits at the port: a peer that
            // reads slowly would get a cut body. It goes out first, as a blocking write would have sent
            // it (a peer that takes nothing for the socket's send time-out ends the wait with an error).
            if (!keep) APort->AwaitPortSends();
        } catch (const ENetIOCPWouldWait&) {
            APort->RaiseWhenEmpty = false;
            buffer->Clear();
            buffer->Write(taken);
            const int64_t held = static_cast<int64_t>(taken.size());
            APort->BufferedWanted = head >= 0 && body >= 0 ? std::max(head + body, held + 1) : held + 1;
            io->CheckForDataOnSource(0);
            return;
        }
        APort->RaiseWhenEmpty = false;
        APort->BufferedWanted = 0;
    } catch (const ENetSocketError& E) {
        APort->RaiseWhenEmpty = false;
        FreeConnection(AContext);
        if (E.LastError != 10053 && E.LastError != 10054 && E.LastError != 10058) throw;
        return;
    } catch (const ENetClosedSocket&) {
        APort->RaiseWhenEmpty = false;
        FreeConnection(AContext);
        return;
    } catch (const ENetConnClosedGracefully&) {
        APort->RaiseWhenEmpty = false;
        FreeConnection(AContext);
        return;
    } catch (...) {
        APort->RaiseWhenEmpty = false;
        FreeConnection(AContext);
        throw;
    }
    // Kept alive: the next request is collected by a later pass (or this one's next round, when it is
    // already buffered).
    if (!keep || !AContext->Connection()->Connected()) FreeConnection(AContext);
}

} // namespace jov
