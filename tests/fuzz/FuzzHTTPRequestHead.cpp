// The HTTP server's request loop on arbitrary bytes: request lines, header lines, lengths, chunk sizes,
// trailers, several requests on one keep-alive connection. Input: one byte choosing how the bytes are cut
// into reads (1 + value % 64 bytes each, so lines and chunk sizes cross reads), then what the client
// sends; the peer closes after it. The loop must end without raising anything but the errors that drop
// a connection, and what it wrote must be whole responses: an optional "100 Continue", a status line,
// header lines without stray CR or LF, one Content-Length, and exactly that many body bytes.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>

#include "FuzzCheck.h"
#include "FuzzHandler.h"
#include "jovNetCustomHTTPServer.h"
#include "jovNetStartUp.h"

using namespace jov;

namespace {

// Checks that the text is a sequence of whole responses.
void CheckResponses(const std::string& AOut) {
    size_t at = 0;
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    while (at < AOut.size()) {
        if (AOut.compare(at, interim.size(), interim) == 0) {
            at += interim.size();
            continue;
        }
        FUZZ_CHECK(AOut.compare(at, 9, "HTTP/1.1 ") == 0);
        const size_t headEnd = AOut.find("\r\n\r\n", at);
        FUZZ_CHECK(headEnd != std::string::npos);
        const std::string head = AOut.substr(at, headEnd - at);
        int64_t length = -1;
        int lengths = 0;
        size_t lineStart = 0;
        bool first = true;
        while (lineStart <= head.size()) {
            size_t lineEnd = head.find("\r\n", lineStart);
            if (lineEnd == std::string::npos) lineEnd = head.size();
            const std::string line = head.substr(lineStart, lineEnd - lineStart);
            FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
            FUZZ_CHECK(line.find('\0') == std::string::npos);
            if (!first) {
                FUZZ_CHECK(line.find(": ") != std::string::npos);
                if (line.compare(0, 16, "Content-Length: ") == 0) {
                    length = std::stoll(line.substr(16));
                    ++lengths;
                }
            }
            first = false;
            lineStart = lineEnd + 2;
        }
        FUZZ_CHECK(lengths == 1 && length >= 0);
        at = headEnd + 4;
        const bool head204or304 = head.compare(9, 3, "204") == 0 || head.compare(9, 3, "304") == 0;
        if (!head204or304) {
            FUZZ_CHECK(AOut.size() - at >= static_cast<size_t>(length));
            at += static_cast<size_t>(length);
        }
    }
}

TNetCustomHTTPServer* FuzzServer() {
    static TNetCustomHTTPServer* server = [] {
        NetLibraryStartUp();
        auto* s = New<TNetCustomHTTPServer>(nullptr);
        s->KeepAlive = true;
        s->HeadTimeOut = 0;
        s->MaximumLineLength = 512;
        s->MaximumHeaderLineCount = 32;
        s->MaximumBodySize = 64 * 1024;
        s->OnCommandGet = [](TNetContext*, TNetHTTPRequestInfo* Rq, TNetHTTPResponseInfo* Rs) {
            Rs->ContentText = Rq->Document + "\n" + std::to_string(Rq->Params().Count());
            if (Rq->Document == "/r") Rs->Redirect(Rq->QueryParams);
        };
        s->OnCommandOther = s->OnCommandGet;
        return s;
    }();
    return server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = 1 + data[0] % 64;
    TNetCustomHTTPServer* server = FuzzServer();

    TOwned<TFuzzHandler> handler(New<TFuzzHandler>());
    for (size_t i = 1; i < size; i += step)
        handler->Reads.emplace_back(data + i, data + std::min(size, i + step));
    handler->Open();
    TOwned<TNetTCPConnection> connection(New<TNetTCPConnection>(nullptr));
    connection->SetIOHandlerValue(handler.get());
    TOwned<TNetServerContext> context(New<TNetServerContext>(connection.get(), nullptr, nullptr));
    context->OwnsConnection = false;
    try {
        FUZZ_CHECK(!server->DoExecute(context.get()));
    } catch (const ENetHTTPErrorParsingCommand&) {
    } catch (const ENetNotConnected&) {
    } catch (const ENetReadTimeout&) {
    }
    CheckResponses(handler->Sent);
    connection->SetIOHandlerValue(nullptr);
    return 0;
}
