// What a peer sees on the wire is the same on every connection model: octets that come in the same read
// as a request, requests that follow on a kept-alive connection, bodies that come late or large, and heads
// that never end or go over their caps. The completion-port model reads in the background and runs a
// connection's pass only when a read completes, so each of these once went another way there.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "WSServerModelFixture.h"
#include "TestSupport.h"
#include "WSServerTestSupport.h"

namespace jov {
namespace {

using jov::testing::AllModels;
using jov::testing::ModelName;
using jov::test::ReferenceHTTPDate;
using Clock = std::chrono::steady_clock;

// A loopback client that can tell a close from a quiet peer.
class TWireClient {
public:
    explicit TWireClient(uint16_t APort) : FClient(APort), FFd(FClient.Fd()) {}

    void Send(const std::string& AText) {
        for (size_t at = 0; at < AText.size();) {
            const ssize_t n = ::send(FFd, AText.data() + at, AText.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }
    // Reads for up to AMS ms; false once the peer closed (or reset).
    bool Pump(int AMS) {
        const auto end = Clock::now() + std::chrono::milliseconds(AMS);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return true;
            pollfd p{FFd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return true;
            char buffer[65536];
            const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            Received.append(buffer, static_cast<size_t>(n));
        }
    }
    // Reads until the text came or the peer closed (10 s at most).
    bool ReadUntil(const std::string& AText) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Received.find(AText) == std::string::npos && Clock::now() < end)
            if (!Pump(50)) return Received.find(AText) != std::string::npos;
        return Received.find(AText) != std::string::npos;
    }
    // Reads until the peer closes; false when it is still open after AMS ms.
    bool ReadToClose(int AMS) {
        const auto end = Clock::now() + std::chrono::milliseconds(AMS);
        while (Clock::now() < end)
            if (!Pump(50)) return true;
        return false;
    }

    std::string Received;

private:
    jov::testing::TRawClient FClient;
    int FFd;
};

std::string MaskedTextFrame(const std::string& APayload) {
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string frame;
    frame += static_cast<char>(0x81);
    frame += static_cast<char>(0x80 | APayload.size());
    frame.append(mask, 4);
    for (size_t i = 0; i < APayload.size(); ++i)
        frame += static_cast<char>(APayload[i] ^ mask[i % 4]);
    return frame;
}

const std::string kUpgrade = "GET /wire HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n";

constexpr int kHeadTimeOutMS = 1500;
constexpr int kFieldLineCap = 300;

// A head of AFields field lines (Host and X-Id among them) with values of varied lengths; AOctets gets
// the octets of its "name: value" lines as the handler sees them.
std::string HeadWithFields(const std::string& ATarget, const std::string& AId, int AFields, size_t& AOctets,
                           size_t ABigValue = 0) {
    std::string head = "GET " + ATarget + " HTTP/1.1\r\n";
    AOctets = 0;
    auto field = [&](const std::string& AName, const std::string& AValue) {
        // Optional white space around the value is no part of it.
        head += AName + ": \t" + AValue + " \r\n";
        AOctets += AName.size() + 2 + AValue.size();
    };
    field("Host", "x");
    field("X-Id", AId);
    if (ABigValue > 0) field("X-Big", std::string(ABigValue, 'B'));
    for (int i = static_cast<int>(head.size() % 7); AFields > (ABigValue > 0 ? 3 : 2); --AFields, ++i)
        field("X-F" + std::to_string(i),
              std::string(static_cast<size_t>(20 + (i * 37) % 130), static_cast<char>('a' + i % 26)));
    return head + "\r\n";
}

std::string FieldsAnswer(const std::string& ATarget, const std::string& AId, int AFields, size_t AOctets) {
    return "got GET " + ATarget + " body 0 fields " + std::to_string(AFields) + " octets " +
           std::to_string(AOctets) + " id " + AId + ";";
}

struct TWireCase {
    const char* Name;
    // Talks to the server; the transcript is in the client's Received, and the case's own checks run
    // on it (a failed check names the case).
    std::function<void(TWireClient& AClient)> Exchange;
};

// Every case on every model: what the thread model does is what a peer sees on the completion port too.
std::vector<TWireCase> WireCases() {
    return {
        {"FrameInTheUpgradeRead",
         [](TWireClient& C) {
             C.Send(kUpgrade + MaskedTextFrame("same read"));
             EXPECT_TRUE(C.ReadUntil("echo:same read")) << C.Received;
             EXPECT_EQ(C.Received.rfind("HTTP/1.1 101", 0), 0u) << C.Received;
         }},
        {"SecondRequestOnAKeptAliveConnection",
         [](TWireClient& C) {
             C.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
             EXPECT_TRUE(C.ReadUntil("got GET /one body 0")) << C.Received;
             C.Send("GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
             EXPECT_TRUE(C.ReadToClose(10000));
             EXPECT_NE(C.Received.find("got GET /two body 0"), std::string::npos) << C.Received;
         }},
        {"PipelinedRequestsInOneRead",
         [](TWireClient& C) {
             C.Send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\nConnection: "
                    "close\r\n\r\n");
             EXPECT_TRUE(C.ReadToClose(10000));
             EXPECT_NE(C.Received.find("got GET /p1 body 0"), std::string::npos) << C.Received;
             EXPECT_NE(C.Received.find("got GET /p2 body 0"), std::string::npos) << C.Received;
         }},
        {"BodyThatComesAfterAPause",
         [](TWireClient& C) {
             C.Send("POST /late HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             C.Send("hello");
             EXPECT_TRUE(C.ReadToClose(10000));
             EXPECT_NE(C.Received.find("got POST /late body 5"), std::string::npos) << C.Received;
         }},
        {"BodyOfTwoMiB",
         [](TWireClient& C) {
             const size_t size = 2u << 20;
             C.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                    "\r\nConnection: close\r\n\r\n");
             C.Send(std::string(size, 'b'));
             EXPECT_TRUE(C.ReadToClose(20000));
             EXPECT_NE(C.Received.find("got POST /big body " + std::to_string(size)), std::string::npos)
                 << C.Received.substr(0, 300);
         }},
        {"ChunkedBodyInPieces",
         [](TWireClient& C) {
             C.Send("POST /chunks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: "
                    "close\r\n\r\n");
             for (const char* piece : {"4\r\nwire", "\r\n6\r\n", "d body", "\r\n0\r\n\r\n"}) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(60));
                 C.Send(piece);
             }
             EXPECT_TRUE(C.ReadToClose(10000));
             EXPECT_NE(C.Received.find("got POST /chunks body 10"), std::string::npos) << C.Received;
         }},
        {"TrickledHeadTimesOut",
         [](TWireClient& C) {
             // A header line every 200 ms, never the blank line: open past the head's time-out it may not
             // stay.
             C.Send("GET /slow HTTP/1.1\r\nHost: x\r\n");
             const auto start = Clock::now();
             bool closed = false;
             for (int i = 0; i < 25 && !closed; ++i) {
                 C.Send("X-Slow: " + std::to_string(i) + "\r\n");
                 closed = !C.Pump(200);
             }
             const auto took =
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
             EXPECT_TRUE(closed) << "still open after " << took << " ms";
             EXPECT_LT(took, kHeadTimeOutMS + 2000);
             EXPECT_EQ(C.Received.find(" 200 "), std::string::npos) << C.Received;
         }},
        {"HeadThatStopsTimesOut",
         [](TWireClient& C) {
             C.Send("GET /stopped HTTP/1.1\r\nHost: x\r\n");
             const auto start = Clock::now();
             EXPECT_TRUE(C.ReadToClose(kHeadTimeOutMS + 3000));
             const auto took =
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
             EXPECT_GE(took, kHeadTimeOutMS - 200);
             EXPECT_EQ(C.Received.find(" 200 "), std::string::npos) << C.Received;
         }},
        {"FieldLinesAtTheirCountCapAndOverIt",
         [](TWireClient& C) {
             size_t octets = 0;
             const std::string head = HeadWithFields("/cap", "at-cap", kFieldLineCap, octets);
             C.Send(head);
             EXPECT_TRUE(C.ReadUntil(FieldsAnswer("/cap", "at-cap", kFieldLineCap, octets))) << C.Received;
             C.Send(HeadWithFields("/over", "over", kFieldLineCap + 1, octets));
             EXPECT_TRUE(C.ReadToClose(5000));
             EXPECT_NE(C.Received.find("HTTP/1.1 431 "), std::string::npos) << C.Received.substr(0, 400);
             EXPECT_EQ(C.Received.find("got GET /over"), std::string::npos);
         }},
        {"ReplyIsDatedWithItsSecondInGMT",
         [](TWireClient& C) {
             const time_t before = std::time(nullptr);
             C.Send("GET /date HTTP/1.1\r\nHost: x\r\n\r\n");
             EXPECT_TRUE(C.ReadUntil("got GET /date body 0"));
             const time_t after = std::time(nullptr);
             const size_t at = C.Received.find("\r\nDate: ");
             ASSERT_NE(at, std::string::npos) << C.Received;
             const std::string date = C.Received.substr(at + 8, C.Received.find("\r\n", at + 2) - at - 8);
             bool matched = false;
             for (time_t s = before; s <= after && !matched; ++s)
                 matched = date == ReferenceHTTPDate(s);
             EXPECT_TRUE(matched) << date << " is not between " << ReferenceHTTPDate(before) << " and "
                                  << ReferenceHTTPDate(after);
         }},
        {"HeaderLineOf100KiBInOneRead",
         [](TWireClient& C) {
             C.Send("GET /long HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(100 * 1024, 'l') + "\r\n\r\n");
             EXPECT_TRUE(C.ReadToClose(5000));
             EXPECT_EQ(C.Received.find(" 200 "), std::string::npos) << C.Received.substr(0, 200);
         }},
        {"HeadOverItsCapInShortLines",
         [](TWireClient& C) {
             std::string head = "GET /many HTTP/1.1\r\nHost: x\r\n";
             for (int i = 0; head.size() < 70 * 1024; ++i)
                 head += "X-Line-" + std::to_string(i) + ": " + std::string(60, 'm') + "\r\n";
             C.Send(head + "\r\n");
             EXPECT_TRUE(C.ReadToClose(5000));
             EXPECT_EQ(C.Received.find(" 200 "), std::string::npos) << C.Received.substr(0, 200);
         }},
    };
}

class WSServerWireTest : public jov::testing::WSServerModelTest {
protected:
    void SetUp() override {
        WSServerModelTest::SetUp();
        auto answer = [](TNetContext*, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
            const int64_t body = Q->PostStream() != nullptr ? Q->PostStream()->Size() : 0;
            size_t octets = 0;
            const TNetHeaderList& fields = Q->RawHeaders();
            for (int i = 0; i < fields.Count(); ++i)
                octets += fields.Strings(i).size();
            R->ContentText = "got " + Q->Command + " " + Q->Document + " body " + std::to_string(body) +
                             " fields " + std::to_string(fields.Count()) + " octets " +
                             std::to_string(octets) + " id " + fields.Values("X-Id") + ";";
        };
        Server->OnCommandGet = answer;
        Server->OnCommandOther = answer;
        Server->HTTPServer()->HeadTimeOut = kHeadTimeOutMS;
        Server->HTTPServer()->MaximumHeaderLineCount = kFieldLineCap;
        Server->SetKeepAlive(true);
    }
};

TEST_P(WSServerWireTest, EveryModelAnswersTheWireCasesAlike) {
    Server->SetActive(true);
    for (const TWireCase& c : WireCases()) {
        SCOPED_TRACE(c.Name);
        TWireClient client(Port);
        c.Exchange(client);
    }
    // Nothing is left behind: each case's connection ends.
    EXPECT_TRUE(jov::testing::WaitUntil([&] { return Server->Count() == 0; }, 10000)) << Server->Count();
}

// Two connections served by the one work thread of the completion port (one thread each elsewhere), each
// sending pipelined requests with heads of hundreds of fields and a large value, cut so that the two
// interleave mid-head: every answer carries the fields of its own request, in order.
TEST_P(WSServerWireTest, TwoConnectionsSharingOneWorkThreadKeepTheirOwnFields) {
    Server->IOHandlerOptions()->IOCP()->IOCPThreads = 1;
    Server->IOHandlerOptions()->IOCP()->WorkOpThreads = 1;
    Server->SetActive(true);
    TWireClient a(Port), b(Port);
    TWireClient* clients[] = {&a, &b};
    constexpr int kRounds = 4, kPipelined = 3;
    std::vector<std::string> expected[2];
    for (int round = 0; round < kRounds; ++round) {
        std::string text[2];
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < kPipelined; ++k) {
                const std::string id =
                    std::to_string(c) + "-" + std::to_string(round) + "-" + std::to_string(k);
                const std::string target = "/c" + id;
                const int fields = 150 + 40 * c + 13 * k;
                size_t octets = 0;
                text[c] += HeadWithFields(target, id, fields, octets, 6000 + 500 * k);
                expected[c].push_back(FieldsAnswer(target, id, fields, octets));
            }
        // a's first part, all of b, then the rest of a: both heads are open at once on the one thread.
        const size_t cut = text[0].size() / 2 + 17 * round;
        a.Send(text[0].substr(0, cut));
        b.Send(text[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        a.Send(text[0].substr(cut));
        for (int c = 0; c < 2; ++c)
            EXPECT_TRUE(clients[c]->ReadUntil(expected[c].back()))
                << c << ": " << clients[c]->Received.size();
    }
    for (int c = 0; c < 2; ++c) {
        size_t at = 0;
        for (const std::string& answer : expected[c]) {
            const size_t found = clients[c]->Received.find(answer, at);
            EXPECT_NE(found, std::string::npos) << "connection " << c << " lacks " << answer;
            if (found != std::string::npos) at = found + answer.size();
        }
        EXPECT_EQ(clients[c]->Received.find("HTTP/1.1 4"), std::string::npos)
            << clients[c]->Received.substr(0, 300);
    }
}

// A handler that sets every part a response can carry (custom lines, a cookie, a challenge, a stream)
// and reads those the request brings (parameters, cookies) leaves none of them to the request after it on
// the same connection, nor to the other connection on the same work thread: each handler finds its
// records as new, and each answer carries only what its own handler set.
TEST_P(WSServerWireTest, ARequestFindsNoneOfWhatTheRequestBeforeItSet) {
    Server->IOHandlerOptions()->IOCP()->IOCPThreads = 1;
    Server->IOHandlerOptions()->IOCP()->WorkOpThreads = 1;
    Server->OnCommandGet = [this](TNetContext*, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
        // What the loop itself puts in every response's Server field.
        const std::string software = Trim(Server->HTTPServer()->ServerSoftware);
        const std::string seen =
            "seen " + Q->Document + " params " + std::to_string(Q->Params().Count()) + " cookies " +
            std::to_string(Q->Cookies().Count()) + " custom " + std::to_string(R->CustomHeaders().Count()) +
            " challenges " + std::to_string(R->WWWAuthenticate().Count()) + " set " +
            std::to_string(R->Cookies().Count()) + " type [" + R->ContentType() + "] stream " +
            (R->ContentStream() != nullptr ? "1" : "0") + " left [" + Q->Username + Q->Password + Q->From +
            Q->AuthUsername + Q->AuthPassword + Q->FormParams + Q->ContentVersion + Q->CacheControl +
            R->Location + R->CacheControl + R->ContentDisposition + R->ContentLanguage + R->ETag + R->Pragma +
            R->AcceptRanges + R->AuthRealm + R->ContentText + R->CharSet +
            (R->ServerSoftware == software ? "" : R->ServerSoftware) +
            (R->LastModified > 0 ? "modified" : "") + (R->Expires > 0 ? "expires" : "") +
            (R->Date > 0 ? "date" : "") + (R->FreeContentStream ? "" : "kept") +
            (R->ProxyAuthenticate().Count() > 0 ? "proxy" : "") +
            (Q->RawHeaders().NameValueSeparator == ": " ? "" : "separator") +
            (R->RawHeaders().FoldLines ? "folding" : "") + "];";
        if (Q->Document.rfind("/set", 0) == 0) {
            R->CustomHeaders().AddValue("X-Custom", "c-" + Q->Document.substr(4));
            TNetCookie* cookie = R->Cookies().Add();
            cookie->CookieName = "s";
            cookie->Value = Q->Document.substr(4);
            cookie->Path = "/";
            R->Cookies().AddCookie(cookie);
            R->WWWAuthenticate().Add("Bearer");
            R->SetContentType("text/x-set");
            R->CharSet = "utf-8";
            R->ResponseText = "Set";
            auto* stream = New<TMemoryStream>();
            stream->WriteBuffer(seen.data(), static_cast<int64_t>(seen.size()));
            R->SetContentStream(stream);
            // Every other field a handler may set, and the settings of both line lists.
            Q->Username = "user";
            Q->Password = "password";
            Q->From = "from";
            Q->AuthUsername = "authuser";
            Q->AuthPassword = "authpassword";
            Q->FormParams = "form";
            Q->ContentVersion = "version";
            Q->CacheControl = "qcache";
            Q->RawHeaders().NameValueSeparator = "=";
            R->Location = "/moved";
            R->CacheControl = "no-store";
            R->ContentDisposition = "inline";
            R->ContentLanguage = "en";
            R->ETag = "\"tag\"";
            R->Pragma = "no-cache";
            R->AcceptRanges = "bytes";
            R->ServerSoftware = "SetServer";
            R->LastModified = Now() - 1;
            R->Expires = Now() + 1;
            R->ProxyAuthenticate().Add("Basic");
        } else {
            R->ContentText = seen;
        }
    };
    Server->SetActive(true);
    TWireClient a(Port), b(Port);
    const std::string kClean = "params 0 cookies 0 custom 0 challenges 0 set 0 type [] stream 0 left [];";
    const std::string kCleanResponse = kClean.substr(kClean.find("custom"));
    // a's setting request and b's, each followed on its own connection by a plain one, interleaved.
    a.Send("GET /seta?p=1&q=2 HTTP/1.1\r\nHost: x\r\nCookie: k=v; l=w\r\n\r\n");
    b.Send("GET /setb?r=3 HTTP/1.1\r\nHost: x\r\nCookie: m=n\r\n\r\nGET /plainb HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(a.ReadUntil("seen /seta params 2 cookies 2 " + kCleanResponse)) << a.Received;
    a.Send("GET /plaina HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(a.ReadUntil("seen /plaina " + kClean)) << a.Received;
    EXPECT_TRUE(b.ReadUntil("seen /plainb " + kClean)) << b.Received;
    EXPECT_NE(b.Received.find("seen /setb params 1 cookies 1 " + kCleanResponse), std::string::npos)
        << b.Received;
    const char* names[] = {"a", "b"};
    TWireClient* clients[] = {&a, &b};
    for (int c = 0; c < 2; ++c) {
        const std::string& got = clients[c]->Received;
        const std::string id = names[c];
        const size_t second = got.find("HTTP/1.1", 1);
        ASSERT_NE(second, std::string::npos) << got;
        const std::string first = got.substr(0, second), next = got.substr(second);
        EXPECT_EQ(first.rfind("HTTP/1.1 200 Set\r\n", 0), 0u) << first;
        for (const std::string& line :
             {"X-Custom: c-" + id, "Set-Cookie: s=" + id, std::string("WWW-Authenticate: Bearer"),
              std::string("Content-Type: text/x-set; charset=utf-8")})
            EXPECT_NE(first.find(line), std::string::npos) << line << " in " << first;
        EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
        for (const char* line :
             {"X-Custom", "Set-Cookie", "WWW-Authenticate", "text/x-set", "Location:", "no-store",
              "Content-Disposition", "Content-Language", "ETag", "Pragma", "Accept-Ranges", "SetServer",
              "Last-Modified", "Expires", "Proxy-Authenticate"})
            EXPECT_EQ(next.find(line), std::string::npos) << line << " in " << next;
        for (const char* line : {"Location: /moved", "Server: SetServer", "ETag: \"tag\"", "Expires: "})
            EXPECT_NE(first.find(line), std::string::npos) << line << " in " << first;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, WSServerWireTest, ::testing::ValuesIn(AllModels()), ModelName);

} // namespace
} // namespace jov
