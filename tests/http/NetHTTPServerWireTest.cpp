// The HTTP server's request loop against requests written byte by byte on raw sockets: malformed and
// oversize requests, keep-alive rules, method override, credentials, the decoded target.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HTTPServerTestSupport.h"

using namespace jov;
using namespace jov::testing;

namespace {

std::string ReportLine(const std::string& ABody, const std::string& AName) {
    const std::string key = AName + "=";
    // The leading line feed ties the match to the start of a line, so a name inside a value or at
    // the end of a longer name is not taken. The last such line wins.
    size_t at = ABody.rfind("\n" + key);
    if (at == std::string::npos) {
        // The first line of the body has no line feed before it and needs its own check.
        if (ABody.compare(0, key.size(), key) != 0) return "<none>";
        at = 0;
    } else {
        // Steps over the line feed, so that in both branches the position is that of the name.
        ++at;
    }
    const size_t start = at + key.size();
    // If no line feed follows, find returns npos. The count is then still larger than what is
    // left, and substr takes the rest.
    return ABody.substr(start, ABody.find('\n', start) - start);
}

// A request that the server refuses: the status it must answer with, or 0 for "closes without a word".
struct TRefusedCase {
    const char* Name;
    // A std::string rather than a C string, because one case carries a NUL byte that must reach
    // the server.
    std::string Request;
    int Status;
};

class NetHTTPServerRefuses : public ::testing::TestWithParam<TRefusedCase> {};

// The count includes the Host line, which is why the loop starts at 1: ManyHeaders(11) gives Host
// and X-H1 to X-H10. A count below 1 still gives the Host line.
std::string ManyHeaders(int ACount) {
    std::string r = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 1; i < ACount; ++i)
        r += "X-H" + std::to_string(i) + ": v\r\n";
    return r + "\r\n";
}

TEST_P(NetHTTPServerRefuses, AnswersWithTheStatusAndClosesWithoutDispatch) {
    THTTPTestServer s;
    // With keep-alive on, a closed connection is due to the refusal and not to the server's normal
    // habit.
    s.Server->KeepAlive = true;
    // The cap of 1048576 bytes is what the chunk and length cases below are measured against.
    s.Server->MaximumBodySize = 1024 * 1024;
    s.Start();
    const TRefusedCase& c = GetParam();
    TRawReply reply = RawExchange(s.Port(), c.Request);
    EXPECT_TRUE(reply.Closed) << "the server kept the connection";
    if (c.Status == 0) {
        EXPECT_EQ(reply.Data, "");
    } else {
        // Twelve characters are "HTTP/1.1 " and the three digits. The reason text is left out of
        // the comparison.
        EXPECT_EQ(reply.StatusLine().substr(0, 12), "HTTP/1.1 " + std::to_string(c.Status)) << reply.Data;
        EXPECT_EQ(reply.Header("Connection"), "close");
        // The body is the default one, and its length is what the header says.
        EXPECT_NE(reply.Body().find("<B>" + std::to_string(c.Status) + " "), std::string::npos) << reply.Data;
        EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.Body().size()));
    }
    // The counter goes up when a request is dispatched, so zero proves that the refusal came
    // before that.
    EXPECT_EQ(s.Commands.load(), 0) << "a refused request reached the handler";
}

// Longer than the server accepts for one line. The place decides the status: 431 in a header, 414
// in the target.
const std::string kLongTarget(9000, 'a');

// 0x80000 + 0x80001 is 1048577, one byte over the cap, so the second size line is refused before
// its data comes. In "3\r\nhello" the line break is due after "hel", but "lo" follows. 1025
// headers are one more than the default allows. The NUL is appended as a char, since a C literal
// would end there, and "\x01" is split from "b", which would otherwise be read as a further hex
// digit.
INSTANTIATE_TEST_SUITE_P(
    NetHTTPServer, NetHTTPServerRefuses,
    ::testing::Values(
        TRefusedCase{"NoHost", "GET / HTTP/1.1\r\n\r\n", 400},
        TRefusedCase{"TooManyHeaders", ManyHeaders(1025), 431},
        TRefusedCase{"HeaderLineTooLong", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + kLongTarget + "\r\n\r\n",
                     431},
        TRefusedCase{"RequestLineTooLong", "GET /" + kLongTarget + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        TRefusedCase{
            "ChunkSizeNotHex",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400},
        TRefusedCase{"ChunkSizeEmpty", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
                     400},
        TRefusedCase{
            "ChunkSizeNegative",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", 400},
        TRefusedCase{
            "ChunkDataLongerThanItsSize",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n", 400},
        TRefusedCase{"ChunkOverTheCap",
                     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFFFFFFFFFFF\r\n",
                     413},
        TRefusedCase{"ChunksOverTheCapTogether",
                     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" +
                         std::string(0x80000, 'a') + "\r\n80001\r\n",
                     413},
        TRefusedCase{"LengthOverTheCap", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n",
                     413},
        TRefusedCase{"LengthNotANumber", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12abc\r\n\r\nhello",
                     400},
        TRefusedCase{"TwoLengthsThatDisagree",
                     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
                     400},
        TRefusedCase{"TransferEncodingNotChunked",
                     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nhello", 400},
        TRefusedCase{"PostWithBodyButNoLength", "POST / HTTP/1.1\r\nHost: x\r\n\r\nhello", 411},
        TRefusedCase{"ExpectationNobodyMeets", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n", 417},
        TRefusedCase{"RequestLineWithoutBlank", "GARBAGE\r\n\r\n", 400},
        // Framing that two readers could read two ways: one request for one, two for the other.
        TRefusedCase{"LengthWithTransferEncoding",
                     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "0\r\n\r\n",
                     400},
        TRefusedCase{"ChunkedNotTheLastCoding",
                     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
        TRefusedCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
        TRefusedCase{"NulInAValue", std::string("GET / HTTP/1.1\r\nHost: x\r\nX-A: a") + '\0' + "b\r\n\r\n", 400},
        TRefusedCase{"BareCRInAValue", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", 400},
        TRefusedCase{"BareLFEndsALine", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\nX-B: b\r\n\r\n", 400},
        TRefusedCase{"NameNotAToken", "GET / HTTP/1.1\r\nHost: x\r\nX@Bad: 1\r\n\r\n", 400},
        TRefusedCase{"LineWithoutColon", "GET / HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n", 400},
        TRefusedCase{"BlankBeforeTheColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        TRefusedCase{"ObsFold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
        TRefusedCase{"FirstFieldLineIndented", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400},
        TRefusedCase{"DoubleSpaceInTheRequestLine", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        TRefusedCase{"ControlCharacterInTheTarget", "GET /a\x01" "b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        TRefusedCase{"SpaceInTheTarget", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        TRefusedCase{"VersionInLowerCase", "GET / http/1.1\r\nHost: x\r\n\r\n", 400},
        TRefusedCase{"VersionWithALeadingZero", "GET / HTTP/01.1\r\nHost: x\r\n\r\n", 400},
        TRefusedCase{"MajorVersionTwo", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        TRefusedCase{"MajorVersionThree", "GET / HTTP/3.1\r\nHost: x\r\n\r\n", 505}),
    [](const ::testing::TestParamInfo<TRefusedCase>& I) { return std::string(I.param.Name); });

TEST(NetHTTPServer, TheHeaderCountCapIsASetting) {
    THTTPTestServer s;
    // The cap is inclusive: ten lines pass and the eleventh gives 431.
    s.Server->MaximumHeaderLineCount = 10;
    s.Start();
    EXPECT_EQ(RawExchange(s.Port(), ManyHeaders(10)).StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(RawExchange(s.Port(), ManyHeaders(11)).StatusLine().substr(0, 12), "HTTP/1.1 431");
    // The default takes 1024 header lines.
    THTTPTestServer d;
    // A second server with untouched settings, since the first one now has the small cap. Together
    // with the refused 1025 lines this pins the default from both sides.
    d.Start();
    EXPECT_EQ(RawExchange(d.Port(), ManyHeaders(1024)).StatusLine(), "HTTP/1.1 200 OK");
}

TEST(NetHTTPServer, AHeadThatDoesNotFinishInTimeIsClosed) {
    THTTPTestServer s;
    s.Server->HeadTimeOut = 300;
    s.Start();
    int fd = ConnectTo(s.Port());
    // The last header line is left open and nothing more is sent, so only the server's own clock
    // can end the wait.
    SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    // The client waits far longer than the server's 300, so the close it sees is the server's
    // doing and not its own time-out.
    TRawReply reply = ReadReply(fd, 10000);
    ::close(fd);
    EXPECT_TRUE(reply.Closed);
    EXPECT_EQ(reply.StatusLine().substr(0, 12), "HTTP/1.1 408");
    EXPECT_EQ(s.Commands.load(), 0);
}

TEST(NetHTTPServer, AnIdleKeepAliveConnectionIsNotCutByTheHeadTimeOut) {
    THTTPTestServer s;
    s.Server->KeepAlive = true;
    // Shorter than the pause of 500 below. The limit must therefore count for a head that has
    // begun to arrive, not for the quiet time between two requests.
    s.Server->HeadTimeOut = 200;
    s.Start();
    int fd = ConnectTo(s.Port());
    SendAll(fd, "GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
    // The connection stays open, so there is no close to read up to; the last text expected tells
    // ReadReply when the answer is complete.
    TRawReply first = ReadReply(fd, 5000, "document=/one\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // This request asks for the close, which gives the second read a definite end.
    SendAll(fd, "GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    TRawReply second = ReadReply(fd, 5000);
    ::close(fd);
    EXPECT_EQ(first.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(second.StatusLine(), "HTTP/1.1 200 OK") << second.Data;
    EXPECT_TRUE(second.Closed);
}

TEST(NetHTTPServer, EmptyLinesBeforeTheRequestLineAreSkipped) {
    THTTPTestServer s;
    s.Start();
    // Two empty lines come first. Taken as the request line, the first of them would fail, as
    // "GARBAGE" does above.
    TRawReply reply = RawExchange(s.Port(), "\r\n\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(ReportLine(reply.Body(), "document"), "/x");
}

TEST(NetHTTPServer, HTTP10WithoutHostIsServed) {
    THTTPTestServer s;
    s.Start();
    // Host is demanded of HTTP/1.1 only; the same request with that version is the 400 of the
    // NoHost case. The answer's status line says HTTP/1.1 all the same.
    TRawReply reply = RawExchange(s.Port(), "GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(ReportLine(reply.Body(), "document"), "/x");
}

// Keep-alive decisions: the requests sent on one connection, how many responses come back, and
// whether the connection closes after them.
struct TKeepAliveCase {
    const char* Name;
    bool KeepAlive;
    std::string Requests;
    // Can be lower than the number of requests sent, because what follows a closing response goes
    // unanswered.
    int Responses;
    // The Connection header of the last response. The test also derives from it whether the
    // connection must be closed.
    const char* LastConnection;
};

class NetHTTPServerKeepAlive : public ::testing::TestWithParam<TKeepAliveCase> {};

TEST_P(NetHTTPServerKeepAlive, ClosesExactlyWhenTheRulesSay) {
    const TKeepAliveCase& c = GetParam();
    THTTPTestServer s;
    s.Server->KeepAlive = c.KeepAlive;
    s.Start();
    // All requests go out together on one connection. Where the server keeps it open, reading ends
    // after the shorter wait given here.
    TRawReply reply = RawExchange(s.Port(), c.Requests, 1500);
    EXPECT_EQ(reply.Count("HTTP/1.1 200 OK"), c.Responses) << reply.Data;
    // Cuts the data down to the last response, since an earlier one may carry another Connection
    // header.
    const size_t last = reply.Data.rfind("HTTP/1.1 200 OK");
    ASSERT_NE(last, std::string::npos);
    TRawReply tail{reply.Data.substr(last), reply.Closed};
    EXPECT_EQ(tail.Header("Connection"), c.LastConnection);
    // Checked in both directions: a "close" must be followed by a close, and a "keep-alive" must
    // not be.
    EXPECT_EQ(reply.Closed, std::string(c.LastConnection) == "close");
    // Rules out that the responses came over more than one connection.
    EXPECT_EQ(s.Connects.load(), 1);
}

// Ends with the empty line that finishes a head, so copies can be joined into one stream of
// requests.
const std::string kGet11 = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kGet10 = "GET / HTTP/1.0\r\n\r\n";

// In CloseInAnyCase the second of three requests says "ClOsE": it is still answered itself, the
// third is not, which makes two responses. HTTP/1.0 works the other way round and stays open only
// when each request asks for it.
INSTANTIATE_TEST_SUITE_P(
    NetHTTPServer, NetHTTPServerKeepAlive,
    ::testing::Values(TKeepAliveCase{"OffClosesAfterOne", false, kGet11 + kGet11, 1, "close"},
                      TKeepAliveCase{"OnKeepsHTTP11", true, kGet11 + kGet11 + kGet11, 3, "keep-alive"},
                      TKeepAliveCase{"CloseInAnyCase", true,
                                     kGet11 + "GET / HTTP/1.1\r\nHost: x\r\nConnection: ClOsE\r\n\r\n" +
                                         kGet11,
                                     2, "close"},
                      TKeepAliveCase{"HTTP10ClosesByDefault", true, kGet10 + kGet10, 1, "close"},
                      TKeepAliveCase{"HTTP10KeepAliveAsked", true,
                                     "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                                     "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
                                     2, "keep-alive"}),
    [](const ::testing::TestParamInfo<TKeepAliveCase>& I) { return std::string(I.param.Name); });

TEST(NetHTTPServer, NotFoundClosesAKeepAliveConnection) {
    THTTPTestServer s;
    s.Server->KeepAlive = true;
    // The handler sets nothing but the status, so the 404 alone ends the connection, although the
    // request and the server both allow keep-alive.
    s.Handler = [](TNetContext*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* Rs) { Rs->SetResponseNo(404); };
    s.Start();
    // The second request is there to show that it gets no answer.
    TRawReply reply = RawExchange(s.Port(), kGet11 + kGet11);
    EXPECT_EQ(reply.Count("HTTP/1.1 404 Not Found"), 1);
    EXPECT_TRUE(reply.Closed);
}

TEST(NetHTTPServer, MethodOverrideOfAPostDispatchesToTheOtherCommands) {
    THTTPTestServer s;
    s.Start();
    for (const char* header :
         {"X-HTTP-Method: delete", "X-HTTP-Method-Override: delete", "X-METHOD-OVERRIDE: delete"}) {
        // The explicit zero length leaves no doubt about the body, so the override header is the
        // one thing that varies.
        TRawReply reply =
            RawExchange(s.Port(), std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n") +
                                      header + "\r\n\r\n");
        // The header's "delete" comes out in upper case, and the command type follows the override
        // too, so a handler sees no trace of the POST in either.
        EXPECT_EQ(ReportLine(reply.Body(), "command"), "DELETE") << header;
        EXPECT_EQ(ReportLine(reply.Body(), "type"), std::to_string(static_cast<int>(hcDELETE)));
    }
    // One for each of the three header names: the override also decides which event is called.
    EXPECT_EQ(s.OtherCommands.load(), 3);
}

TEST(NetHTTPServer, ChunkedBodyWithExtensionsAndTrailersIsReadWhole) {
    THTTPTestServer s;
    s.Server->KeepAlive = true;
    s.Start();
    // The sizes are hex: 5 gives "hello", 1 gives a blank, and A gives ten digits, 16 bytes in
    // all. What follows a semicolon is ignored, also with a blank before it. The trailer must be
    // read up to its empty line, or "X-Trailer: t" would be taken for the next request line. The
    // second request is kGet11 without its last CR LF, to make room for one more header.
    const std::string request =
        "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;name=value\r\nhello\r\n1 ; x\r\n \r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n" +
        kGet11.substr(0, kGet11.size() - 2) + "Connection: close\r\n\r\n";
    TRawReply reply = RawExchange(s.Port(), request);
    // The second 200 shows that reading stopped exactly at the end of the chunked body.
    EXPECT_EQ(reply.Count("HTTP/1.1 200 OK"), 2) << reply.Data;
    EXPECT_NE(reply.Data.find("body=hello 0123456789\n"), std::string::npos) << reply.Data;
}

TEST(NetHTTPServer, ExpectContinueGetsTheInterimLineBeforeTheBody) {
    THTTPTestServer s;
    s.Start();
    // The socket is driven by hand because the body must be held back until the interim answer has
    // come. A server that waited for the body first would leave both sides waiting.
    int fd = ConnectTo(s.Port());
    SendAll(fd, "PUT /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n");
    TRawReply interim = ReadReply(fd, 5000, "\r\n\r\n");
    // The interim answer is a status line and an empty line, with no headers. The expectation is
    // matched although the request wrote "100-Continue" with a capital.
    EXPECT_EQ(interim.Data, "HTTP/1.1 100 Continue\r\n\r\n");
    SendAll(fd, "hello");
    TRawReply reply = ReadReply(fd);
    ::close(fd);
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(ReportLine(reply.Body(), "body"), "hello");
}

// Basic credentials and other schemes.
TEST(NetHTTPServer, BasicCredentialsSplitAtTheFirstColon) {
    THTTPTestServer s;
    s.Start();
    // "user:pa:ss"
    TRawReply reply =
        RawExchange(s.Port(), "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic dXNlcjpwYTpzcw==\r\n\r\n");
    EXPECT_EQ(ReportLine(reply.Body(), "auth"), "1");
    EXPECT_EQ(ReportLine(reply.Body(), "user"), "user");
    // A split at the last colon would give the user "user:pa" and the password "ss".
    EXPECT_EQ(ReportLine(reply.Body(), "pass"), "pa:ss");
}

TEST(NetHTTPServer, AnotherSchemeWithoutHandlerIs401WithABasicChallenge) {
    THTTPTestServer s;
    s.Start();
    TRawReply reply = RawExchange(s.Port(), "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer abc\r\n\r\n");
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 401 Unauthorized");
    // The server answers by itself here and has no realm to name, so the challenge is the bare
    // scheme.
    EXPECT_EQ(reply.Header("WWW-Authenticate"), "Basic");
    EXPECT_EQ(reply.Body(), "Unsupported authorization scheme.");
    EXPECT_EQ(s.Commands.load(), 0);
}

TEST(NetHTTPServer, TargetIsDecodedIntoDocumentAndKeptInURIAndQuery) {
    THTTPTestServer s;
    s.Start();
    TRawReply encoded =
        RawExchange(s.Port(), "GET /a%20b/caf%C3%A9?x=1&y=%C3%A9+z HTTP/1.1\r\nHost: x\r\n\r\n");
    // Only Document is decoded. The URI keeps the path as sent, without the query, and the query
    // keeps its escapes. A handler that needs the original bytes must take those two.
    EXPECT_EQ(ReportLine(encoded.Body(), "document"), "/a b/caf\xC3\xA9");
    EXPECT_EQ(ReportLine(encoded.Body(), "uri"), "/a%20b/caf%C3%A9");
    EXPECT_EQ(ReportLine(encoded.Body(), "query"), "x=1&y=%C3%A9+z");
    // In parameters a plus sign is a blank, so "%C3%A9+z" becomes an e with acute, a blank and
    // "z".
    EXPECT_EQ(ReportLine(encoded.Body(), "params"), "x=1|y=\xC3\xA9 z");
    // The same characters sent raw decode to the same text.
    TRawReply raw =
        RawExchange(s.Port(), "GET /a%20b/caf\xC3\xA9?x=1&y=\xC3\xA9+z HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(ReportLine(raw.Body(), "document"), "/a b/caf\xC3\xA9");
    EXPECT_EQ(ReportLine(raw.Body(), "params"), "x=1|y=\xC3\xA9 z");
}

TEST(NetHTTPServer, FormBodyAndQueryBecomeParams) {
    THTTPTestServer s;
    s.Start();
    // The ampersand at the end is deliberate, as it shows how body and query are joined.
    const std::string body = "a=1&b=caf%C3%A9&c=x+y&";
    TRawReply reply =
        RawExchange(s.Port(), "POST /f?q=2 HTTP/1.1\r\nHost: x\r\nContent-Type: "
                              "application/x-www-form-urlencoded; charset=utf-8\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
    // The body's parameters come before the query's. The body's last ampersand is no longer final
    // once the query follows it, so it leaves an empty entry, seen as the double bar.
    EXPECT_EQ(ReportLine(reply.Body(), "params"), "a=1|b=caf\xC3\xA9|c=x y||q=2") << reply.Data;
}

TEST(NetHTTPServer, AFailingHandlerGives500AndTheErrorEvent) {
    THTTPTestServer s;
    s.Server->KeepAlive = true;
    // Atomic because the event runs on the server's side while the test reads the count.
    std::atomic<int> errors{0};
    s.Handler = [](TNetContext*, TNetHTTPRequestInfo* Rq, TNetHTTPResponseInfo* Rs) {
        // The message of the exception becomes the body of the 500.
        if (Rq->Document == "/fail") throw Exception("it broke");
        Rs->ContentText = "fine";
    };
    s.Server->OnCommandError = [&](TNetContext*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo*,
                                   const std::exception&) { ++errors; };
    s.Start();
    // Both requests share one connection. Unlike a 404, a failing handler does not end it, so the
    // second request must still be answered.
    TRawReply reply = RawExchange(
        s.Port(),
        "GET /fail HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 500 Internal Server Error");
    // The empty line in the search text ties the message to the start of a body.
    EXPECT_NE(reply.Data.find("\r\n\r\nit broke"), std::string::npos);
    EXPECT_NE(reply.Data.find("\r\n\r\nfine"), std::string::npos) << "the connection did not go on";
    EXPECT_EQ(errors.load(), 1);
}

TEST(NetHTTPServer, HeadersBlockedAnswersWithTheHandlersStatus) {
    THTTPTestServer s;
    // Setting VContinue to false stops the request once its headers are read. OnHeadersBlocked is
    // then asked for the number, text and content of the answer, and the three values it fills in
    // are sent unchanged.
    s.Server->OnHeadersAvailable = [](TNetContext*, const std::string& AUri, TNetHeaderList*,
                                      bool& VContinue) { VContinue = AUri != "/secret"; };
    s.Server->OnHeadersBlocked = [](TNetContext*, TNetHeaderList*, int& VNo, std::string& VText,
                                    std::string& VContent) {
        VNo = 451;
        VText = "Unavailable";
        VContent = "no";
    };
    s.Start();
    TRawReply reply = RawExchange(s.Port(), "GET /secret HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 451 Unavailable");
    EXPECT_EQ(reply.Body(), "no");
    EXPECT_TRUE(reply.Closed);
}

TEST(NetHTTPServer, RedirectAndContentDispositionRefuseLineBreaksFromInput) {
    THTTPTestServer s;
    s.Handler = [](TNetContext*, TNetHTTPRequestInfo* Rq, TNetHTTPResponseInfo* Rs) {
        // Document is already decoded, so it holds a real CR LF when it gets here. Redirect throws
        // on it, and that ends as a 500 like any other failing handler.
        Rs->Redirect(Rq->Document);
    };
    s.Start();
    // %0D%0A decodes to CR LF: it must not start a header of the client's choice.
    TRawReply reply = RawExchange(s.Port(), "GET /x%0D%0ASet-Cookie:%20evil=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 500 Internal Server Error");
    // Looks for the line break together with the name, because what must not appear is a header
    // line.
    EXPECT_EQ(reply.Data.find("\r\nSet-Cookie: evil"), std::string::npos) << reply.Data;
    // The same handler with a plain path shows that only the line breaks were refused.
    TRawReply fine = RawExchange(s.Port(), "GET /y HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(fine.StatusLine(), "HTTP/1.1 302 Moved Temporarily");
    EXPECT_EQ(fine.Header("Location"), "/y");
}

TEST(NetHTTPServer, UnknownSessionCookieFiresInvalidSessionAndStartsANewOne) {
    THTTPTestServer s;
    // All three settings are needed, and before Start: without a time-out the server switches
    // sessions off when it starts.
    s.Server->SetSessionState(true);
    s.Server->SessionTimeOut = 60000;
    s.Server->AutoStartSession = true;
    std::vector<std::string> invalid;
    std::mutex lock;
    s.Server->OnInvalidSession = [&](TNetContext*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo*, bool&,
                                     const std::string& AId) {
        // The event runs on the server's side, so the list is guarded while it grows.
        std::lock_guard<std::mutex> g(lock);
        invalid.push_back(AId);
    };
    s.Start();
    TRawReply reply =
        RawExchange(s.Port(), "GET / HTTP/1.1\r\nHost: x\r\nCookie: IDHTTPSESSIONID=nosuchid\r\n\r\n");
    // ASSERT stops the test here if the list is empty, before its first element is read.
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0], "nosuchid");
    const std::string cookie = reply.Header("Set-Cookie");
    // A search backwards from position 0 can match only there, so this means "starts with".
    EXPECT_EQ(cookie.rfind("IDHTTPSESSIONID=", 0), 0u) << reply.Data;
    const std::string id = ReportLine(reply.Body(), "session");
    EXPECT_EQ(id.size(), 15u);
    // The id that the handler saw must be the one the client was given, or the next request could
    // not find the session.
    EXPECT_NE(cookie.find(id), std::string::npos);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    // The new id finds the session on the next request.
    TRawReply again =
        RawExchange(s.Port(), "GET / HTTP/1.1\r\nHost: x\r\nCookie: IDHTTPSESSIONID=" + id + "\r\n\r\n");
    EXPECT_EQ(ReportLine(again.Body(), "session"), id);
    // A known id gets no new cookie and no further invalid-session event.
    EXPECT_EQ(again.Header("Set-Cookie"), "");
    EXPECT_EQ(invalid.size(), 1u);
}

TEST(NetHTTPServer, CloseSessionSendsTheExpiredCookieAndEndsTheSessionOnce) {
    THTTPTestServer s;
    s.Server->SetSessionState(true);
    s.Server->SessionTimeOut = 60000;
    s.Server->AutoStartSession = true;
    std::atomic<int> ended{0};
    s.Server->OnSessionEnd = [&](TNetHTTPSession*) { ++ended; };
    // Replaces the default handler, so it has to write the report itself; the test reads the
    // session id from it.
    s.Handler = [](TNetContext*, TNetHTTPRequestInfo* Rq, TNetHTTPResponseInfo* Rs) {
        if (Rq->Document == "/logout") Rs->CloseSession();
        Rs->ContentText = THTTPTestServer::Report(Rq);
    };
    s.Start();
    TRawReply first = RawExchange(s.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string id = ReportLine(first.Body(), "session");
    // Without a real id the logout request would prove nothing, so the test stops here.
    ASSERT_EQ(id.size(), 15u);
    TRawReply out = RawExchange(s.Port(), "GET /logout HTTP/1.1\r\nHost: x\r\nCookie: IDHTTPSESSIONID=" + id +
                                              "\r\n\r\n");
    const std::string cookie = out.Header("Set-Cookie");
    EXPECT_EQ(cookie.rfind("IDHTTPSESSIONID=", 0), 0u) << out.Data;
    // An expiry in the cookie is what makes a browser drop it; ending the session on the server
    // would not.
    EXPECT_NE(cookie.find("Expires="), std::string::npos) << cookie;
    EXPECT_EQ(ended.load(), 1);
    // The session is already gone, so EndSession returns false and does not fire the event a
    // second time.
    EXPECT_FALSE(s.Server->EndSession(id));
    EXPECT_EQ(ended.load(), 1);
}

} // namespace

namespace {

TEST(NetHTTPServer, TheInterimLineNeverEchoesTheRequestVersion) {
    THTTPTestServer s;
    s.Start();
    // A version that smuggles a header line is no version: the answer is a 400 that echoes none of it.
    TRawReply reply = RawExchange(
        s.Port(),
        "PUT /e HTTP/2.0\rSet-Cookie:x=1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(reply.Data.find("Set-Cookie"), std::string::npos) << reply.Data;
    EXPECT_EQ(reply.Data.find("100 Continue"), std::string::npos) << reply.Data;
}

} // namespace
