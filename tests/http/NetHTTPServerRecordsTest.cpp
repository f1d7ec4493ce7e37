// The request and response records of the HTTP server on their own: the status table, the head that
// WriteHeader builds, content streams, parameters; and the body bytes against the length on the wire.
#include <gtest/gtest.h>

#include <string>

#include "HTTPServerTestSupport.h"

using namespace jov;
using namespace jov::testing;

namespace {

// The text is compared exactly, so letter case counts, as in "Method not allowed". Codes 418 and 0
// are not in the table and must give the fallback text instead of failing.
struct TStatusCase {
    int Code;
    const char* Text;
};

TEST(NetHTTPResponseInfo, StatusTable) {
    const TStatusCase cases[] = {{100, "Continue"},
                                 {200, "OK"},
                                 {203, "Non-authoritative Information"},
                                 {302, "Moved Temporarily"},
                                 {405, "Method not allowed"},
                                 {413, "Request Entity Too Long"},
                                 {414, "Request-URI Too Long. 256 Chars max"},
                                 {418, "Unknown Response Code"},
                                 {431, "Request Header Fields Too Large"},
                                 {504, "Gateway timeout"},
                                 {511, "Network Authentication Required"},
                                 {0, "Unknown Response Code"}};
    // One record serves all rows, so every SetResponseNo must replace the text of the row before.
    // After 418 leaves the fallback text, 431 must bring a real one back.
    TOwned<TNetHTTPResponseInfo> r(New<TNetHTTPResponseInfo>(nullptr, nullptr, nullptr));
    for (const TStatusCase& c : cases) {
        r->SetResponseNo(c.Code);
        EXPECT_EQ(r->ResponseText, c.Text) << c.Code;
    }
}

// A response record on a request of the given method, without a connection (nothing is sent).
struct TRecords {
    // The request must be built first, because the response takes its raw pointer.
    explicit TRecords(const char* AMethod = "GET") {
        Request.reset(New<TNetHTTPRequestInfo>(nullptr));
        Request->Command = AMethod;
        // No request line is parsed here, so the enum is set by hand. It has to agree with
        // Command, as the two describe the same method.
        Request->CommandType = DecodeHTTPCommand(AMethod);
        Response.reset(New<TNetHTTPResponseInfo>(nullptr, Request.get(), nullptr));
    }
    // Reads the finished head, not the properties, so it is useful only after WriteHeader or
    // WriteContent has run.
    std::string Header(const char* AName) { return Response->RawHeaders().Values(AName); }
    // Declared before Response on purpose: members are destroyed in reverse order, so the response
    // goes first, while the request it points to still exists.
    TOwned<TNetHTTPRequestInfo> Request;
    TOwned<TNetHTTPResponseInfo> Response;
};

TEST(NetHTTPResponseInfo, NothingSetGivesTheDefaultBodyWithItsLength) {
    TRecords r;
    // With neither text nor stream set, WriteHeader itself stores the default page in ContentText
    // and then counts it: 39 bytes for "200 OK".
    r.Response->WriteHeader();
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    const std::string body = "<HTML><BODY><B>200 OK</B></BODY></HTML>";
    EXPECT_EQ(r.Response->ContentText, body);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
    // The head can be built once per record; a second call throws instead of adding the headers
    // again. Tests that need another head take another TRecords.
    EXPECT_THROW(r.Response->WriteHeader(), ENetHTTPHeaderAlreadyWritten);
}

TEST(NetHTTPResponseInfo, A204Or304HasLengthZero) {
    // These statuses carry no body, so the default page that a 200 would get must not be counted.
    for (int status : {204, 304}) {
        TRecords r;
        r.Response->SetResponseNo(status);
        r.Response->WriteHeader();
        EXPECT_EQ(r.Header("Content-Length"), "0") << status;
    }
}

// A HEAD request gets every header a GET of the same response gets, its length included.
TEST(NetHTTPResponseInfo, HeadGetsTheHeadersOfGet) {
    // The four ways to a body: default page, text, stream, and the 401 that a realm causes. The
    // text has 12 characters but 13 bytes. Each fill runs twice, so the stream is created inside
    // it and the two records never share one.
    const std::function<void(TNetHTTPResponseInfo*)> fills[] = {
        [](TNetHTTPResponseInfo*) {},
        [](TNetHTTPResponseInfo* R) { R->ContentText = "caf\xC3\xA9 au lait"; },
        [](TNetHTTPResponseInfo* R) { R->SetContentStream(new TPatternStream(70000)); },
        [](TNetHTTPResponseInfo* R) { R->AuthRealm = "the realm"; },
    };
    for (const auto& fill : fills) {
        TRecords get("GET"), head("HEAD");
        fill(get.Response.get());
        fill(head.Response.get());
        // Both records get the same fixed date, since the whole header text is compared below and
        // two clock readings could differ.
        get.Response->Date = head.Response->Date = 46000.5;
        get.Response->WriteHeader();
        head.Response->WriteHeader();
        // Guards the comparison that follows: two heads that both claim length 0 would be equal as
        // well.
        EXPECT_NE(get.Header("Content-Length"), "0");
        EXPECT_EQ(head.Response->RawHeaders().Text(), get.Response->RawHeaders().Text());
    }
}

TEST(NetHTTPResponseInfo, AuthRealmTurnsAnyStatusInto401WithABasicChallenge) {
    TRecords r;
    // An explicit 200 shows that the realm wins even over a status that was already chosen.
    r.Response->SetResponseNo(200);
    r.Response->AuthRealm = "the realm";
    r.Response->WriteHeader();
    EXPECT_EQ(r.Response->ResponseNo(), 401);
    EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic realm=\"the realm\"");
}

TEST(NetHTTPResponseInfo, AContentStreamNotFreedByTheRecordSurvivesIt) {
    TOwned<TMemoryStream> stream(New<TMemoryStream>());
    stream->WriteBuffer("abc", 3);
    {
        TRecords r;
        // The test keeps ownership through TOwned. If the record freed the stream too, it would be
        // deleted twice, and the Size call at the end would read freed memory.
        r.Response->FreeContentStream = false;
        r.Response->SetContentStream(stream.get());
        // WriteContent is called without WriteHeader, and the head is there afterwards. It also
        // lets go of the stream pointer, whether or not the record owns the stream.
        r.Response->WriteContent();
        EXPECT_EQ(r.Header("Content-Length"), "3");
        EXPECT_EQ(r.Response->ContentStream(), nullptr);
    }
    EXPECT_EQ(stream->Size(), 3);
}

TEST(NetHTTPResponseInfo, ALengthLongerThanTheStreamIsCutToWhatIsSent) {
    TRecords r;
    r.Response->SetContentStream(new TPatternStream(10));
    // The claimed length is set after the stream, so it is the last word before the head is built.
    // Sent as 1000, it would leave a client waiting for 990 bytes that never come.
    r.Response->SetContentLength(1000);
    r.Response->WriteHeader();
    EXPECT_EQ(r.Header("Content-Length"), "10");
}

// The length on the wire against the bytes that follow, for texts a charset cannot hold.
struct TCharsetCase {
    // Becomes part of the test's name, where googletest takes only letters, digits and
    // underscores.
    const char* Name;
    const char* ContentType;
    std::string Text;
    const char* WantContentType;
    // Counted after conversion to the charset in WantContentType, not in the UTF-8 of Text.
    size_t WantBytes;
};

class NetHTTPResponseCharset : public ::testing::TestWithParam<TCharsetCase> {};

TEST_P(NetHTTPResponseCharset, LengthCountsTheBytesSentAndNoCharacterTurnsIntoAQuestionMark) {
    const TCharsetCase& c = GetParam();
    THTTPTestServer s;
    s.Handler = [&c](TNetContext*, TNetHTTPRequestInfo*, TNetHTTPResponseInfo* Rs) {
        // An empty type means that the handler sets none, which leaves the choice to the response
        // record.
        if (*c.ContentType) Rs->SetContentType(c.ContentType);
        Rs->ContentText = c.Text;
        // A handler's stale length does not decide the framing.
        Rs->SetContentLength(1);
    };
    s.Start();
    TRawReply reply = RawExchange(s.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply.Header("Content-Type"), c.WantContentType);
    // The header and the received body are each checked against the same number, so a wrong length
    // and a cut body both show.
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(c.WantBytes));
    EXPECT_EQ(reply.Body().size(), c.WantBytes);
    // None of the texts contains a question mark, so one in the body can come only from a lossy
    // conversion.
    EXPECT_EQ(reply.Body().find('?'), std::string::npos) << reply.Body();
}

// The euro sign takes 3 bytes in UTF-8 and an umlaut 2, so the first text is 3 + 1 + 2 = 6 bytes.
// In ISO-8859-1 two umlauts shrink from 4 bytes to 2. Plain text with a euro sign and no charset
// is switched to UTF-8.
INSTANTIATE_TEST_SUITE_P(
    NetHTTPServer, NetHTTPResponseCharset,
    ::testing::Values(TCharsetCase{"NoTypeMeansUTF8", "", "\xE2\x82\xAC \xC3\xBC", "text/html; charset=utf-8",
                                   6},
                      TCharsetCase{"Latin1HoldsUmlauts", "text/plain; charset=ISO-8859-1", "\xC3\xBC\xC3\xBC",
                                   "text/plain; charset=ISO-8859-1", 2},
                      TCharsetCase{"TextWithoutCharsetThatLatin1CannotHold", "text/plain", "\xE2\x82\xAC",
                                   "text/plain; charset=utf-8", 3},
                      TCharsetCase{"LargeText", "", std::string(3 * 1024 * 1024, 'x') + "\xE2\x82\xAC",
                                   "text/html; charset=utf-8", 3 * 1024 * 1024 + 3}),
    [](const ::testing::TestParamInfo<TCharsetCase>& I) { return std::string(I.param.Name); });

struct TParamsCase {
    const char* Name;
    std::string Input;
    std::string Want;
};

class NetHTTPRequestParams : public ::testing::TestWithParam<TParamsCase> {};

TEST_P(NetHTTPRequestParams, DecodeParams) {
    TOwned<TNetHTTPRequestInfo> r(New<TNetHTTPRequestInfo>(nullptr));
    r->DecodeParams(GetParam().Input);
    std::string got;
    // The bar goes only between entries, so an empty entry in the middle shows as two bars in a
    // row.
    for (int i = 0; i < r->Params().Count(); ++i)
        got += (i ? "|" : "") + r->Params().Strings(i);
    EXPECT_EQ(got, GetParam().Want);
}

// Plus signs must become blanks before the percent codes are decoded; the other way round, %2B
// would end up as a blank too. In "a=1&&b=2&" the middle piece is kept as an empty entry, while
// the last ampersand adds none.
INSTANTIATE_TEST_SUITE_P(
    NetHTTPServer, NetHTTPRequestParams,
    ::testing::Values(TParamsCase{"PlusIsBlank", "a=b+c&d=%2B", "a=b c|d=+"},
                      TParamsCase{"EmptyPieceKeptFinalAmpersandDropped", "a=1&&b=2&", "a=1||b=2"},
                      TParamsCase{"RawAndEncodedUTF8Alike", "x=\xE2\x82\xAC&y=%E2%82%AC",
                                  "x=\xE2\x82\xAC|y=\xE2\x82\xAC"},
                      TParamsCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<TParamsCase>& I) { return std::string(I.param.Name); });

TEST(NetHTTPRequestInfo, VersionComparison) {
    TOwned<TNetHTTPRequestInfo> r(New<TNetHTTPRequestInfo>(nullptr));
    // A fresh record reports -1, which keeps "no length given" apart from a length of 0.
    EXPECT_EQ(r->ContentLength(), -1);
    r->VersionMajor = 1;
    r->VersionMinor = 0;
    EXPECT_TRUE(r->IsVersionAtLeast(1, 0));
    EXPECT_FALSE(r->IsVersionAtLeast(1, 1));
    // Now 2.0 is compared with 1.1: the major number decides, although the minor 0 is less than 1.
    r->VersionMajor = 2;
    EXPECT_TRUE(r->IsVersionAtLeast(1, 1));
}

TEST(NetHTTPServerSettings, SessionSettingsRefuseChangesWhileActive) {
    THTTPTestServer s;
    // The name goes into a header line, so blank names and names with line breaks are refused even
    // while the server is stopped.
    EXPECT_THROW(s.Server->SetSessionIDCookieName("  "), ENetException);
    EXPECT_THROW(s.Server->SetSessionIDCookieName("a\r\nb"), ENetException);
    s.Server->SetSessionIDCookieName("MYSESSION");
    s.Start();
    EXPECT_THROW(s.Server->SetSessionState(true), ENetHTTPCannotSwitchSessionStateWhenActive);
    EXPECT_THROW(s.Server->SetSessionIDCookieName("OTHER"),
                 ENetHTTPCannotSwitchSessionIDCookieNameWhenActive);
    // The refused change must leave the earlier name in place.
    EXPECT_EQ(s.Server->SessionIDCookieName(), "MYSESSION");
}

TEST(NetHTTPServerSettings, SessionsWithoutTimeOutAreSwitchedOffAtStart) {
    THTTPTestServer s;
    // No SessionTimeOut is set, so Start turns the state off again. AutoStartSession then has
    // nothing to start, and the reply carries no cookie.
    s.Server->SetSessionState(true);
    s.Server->AutoStartSession = true;
    s.Start();
    EXPECT_FALSE(s.Server->SessionState());
    TRawReply reply = RawExchange(s.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply.Header("Set-Cookie"), "");
}

TEST(NetThreadSafeMimeTable, FillsOnFirstLookupAndTakesAdditions) {
    TOwned<TNetThreadSafeMimeTable> t(New<TNetThreadSafeMimeTable>(false));
    // Keeps the operating system's own type list out, so the result does not depend on the
    // machine.
    t->SetLoadTypesFromOS(false);
    t->AddMimeType("zzq", "application/x-zzq");
    // The extension was added in lower case and is found in upper case; the reverse lookup returns
    // it with a leading dot.
    EXPECT_EQ(t->GetFileMIMEType("a.ZZQ"), "application/x-zzq");
    EXPECT_EQ(t->GetDefaultFileExt("application/x-zzq"), ".zzq");
    // The inner table may be used only until the matching Unlock.
    TNetMimeTable* inner = t->Lock();
    EXPECT_NE(inner, nullptr);
    t->Unlock();
}

} // namespace
