#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Exceptions.h"
#include "StringList.h"
#include "jovWebSocket_Helpers.h"

using namespace jov;

namespace {

// The lines of a request as the server holds them after reading.
struct Lines {
    TStringList list;
    Lines(std::initializer_list<const char*> lines) {
        for (const char* l : lines)
            list.Add(l);
    }
    operator const TStrings&() const { return list; }
};

std::string StreamText(TMemoryStream& s) {
    return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

void SetStreamText(TMemoryStream& s, const std::string& text) {
    s.SetSize(0);
    if (!text.empty()) s.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    s.SetPosition(0);
}

} // namespace

// ---- text tests ----

TEST(WebSocketHelpersText, MaskMatchingTable) {
    struct Case {
        const char* text;
        const char* mask;
        bool match;
    };
    const Case cases[] = {
        {"abc", "a*c", true},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"ac", "a*c", true},
        {"", "*", true},
        {"", "?", false},
        {"", "", true},
        {"x", "", false},
        {"ab", "ab*", true},
        {"ab", "ab?", false},
        {"abcb", "*b", true},
        {"abcbd", "*b", false},  // the whole text must match, not a prefix
        {"xabc", "abc", false},  // nor a suffix
        {"aXbXc", "*b*c", true}, // a later "*" needs going back
        {"GET / http/1.1", "*HTTP/1.*", true},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true}, // Latin-1 letters fold ("été" / "ÉTÉ")
        {"\xC3\xA9", "?", true},                          // "?" is one character, not one octet
        {"\xC3\xA9", "??", false},
        {"Accept: text/event-stream", "accept: TEXT/EVENT-STREAM", true}, // ASCII folds a-z only:
        {"{|}~", "[\\]^", false},                                         // not the marks 32 apart
        {"e", "\xC3\xA9", false},         // an ASCII text against a Latin-1 mask
        {"\xC3\xA9x", "\xC3\x89X", true}, // and the mixed walk folds the ASCII letters too
        // After a "*" the walk passes over the places where the next literal cannot start: the literal
        // found late, found often but only in parts that fail, folded, or never found.
        {"aaab", "*ab", true},
        {"a.b.c.d", "*.d", true},
        {"xyz", "*q", false},
        {"abc", "*?c", true},
        {"GET / HTTP/1.1", "GET *.js *", false},
        {"GET /app/Ravelnet.js HTTP/1.1", "GET *.js *", true},
        {"GET /a.jsx.js?v=1 HTTP/1.1", "GET *.js *", false},
        {"get /X.JS HTTP/1.1", "GET *.js *", true},
        {"GET /favicon.ico HTTP/1.1", "GET *favicon*", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextMatchesMask(c.text, c.mask), c.match) << "'" << c.text << "' ~ '" << c.mask << "'";

    // Many stars over a long text that never matches must finish quickly (no exponential backtracking).
    EXPECT_FALSE(TextMatchesMask(std::string(20000, 'a'), "*a*a*a*a*a*a*b"));

    // A mask that ends in its only "*" looks at the head of a long text, counting code points there too.
    const std::string tail(20000, 'x');
    const std::string smileys =
        "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"; // three 4-octet characters
    EXPECT_TRUE(TextMatchesMask("data: " + tail, "DATA:*"));
    EXPECT_FALSE(TextMatchesMask("dat" + tail, "data:*"));
    EXPECT_TRUE(TextMatchesMask(smileys + "y" + tail, "???Y*"));
    EXPECT_FALSE(TextMatchesMask(smileys + "y" + tail, "??Y*"));
    EXPECT_FALSE(TextMatchesMask(smileys, "????*"));
    EXPECT_TRUE(TextMatchesMask(smileys, "???*"));
}

TEST(WebSocketHelpersText, ContainsAndStartsIgnoringCase) {
    EXPECT_TRUE(ContainsNoCase("Connection: Upgrade, keep-alive", "UPGRADE"));
    EXPECT_FALSE(ContainsNoCase("Upgrade: web socket", "websocket"));
    EXPECT_TRUE(ContainsNoCase("Gr\xC3\xBC\xC3\x9F"
                               "e",
                               "\xC3\x9C")); // "ü" found as "Ü"
    EXPECT_TRUE(StartsWithNoCase("authorization: x", "Authorization:"));
    EXPECT_FALSE(StartsWithNoCase("Auth", "Authorization"));
    EXPECT_FALSE(StartsWithNoCase("x-Authorization:", "Authorization:"));
}

// ---- request sniffers ----

TEST(WebSocketHelpersSniffers, WebSocketUpgrade) {
    EXPECT_TRUE(IsWebSocketUpgradeRequest(Lines{"GET /chat HTTP/1.1", "Host: h", "upgrade: WebSocket"}));
    EXPECT_FALSE(IsWebSocketUpgradeRequest(Lines{"POST /chat HTTP/1.1", "Upgrade: websocket"}));
    EXPECT_FALSE(IsWebSocketUpgradeRequest(Lines{"GET /chat", "Upgrade: websocket"})); // not HTTP/1
    EXPECT_FALSE(IsWebSocketUpgradeRequest(Lines{"GET /chat HTTP/1.1", "Connection: keep-alive"}));
    EXPECT_FALSE(IsWebSocketUpgradeRequest(Lines{}));
}

TEST(WebSocketHelpersSniffers, RequestLinesPathsAndDocuments) {
    const Lines get{"GET /a/b?x=1 HTTP/1.1", "Host: h"};
    EXPECT_EQ(GetGETRequestLine(get), "GET /a/b?x=1 HTTP/1.1");
    EXPECT_EQ(GetPOSTRequestLine(get), "");
    EXPECT_EQ(GetGETRequestPath(get), "/a/b?x=1");
    EXPECT_EQ(GetPOSTRequestPath(get), "");
    EXPECT_EQ(ExtractRequestDocument(GetGETRequestLine(get)), "b?x=1");

    const Lines post{"POST  /up/load  HTTP/1.1"};
    EXPECT_EQ(GetPOSTRequestPath(post), "/up/load");
    EXPECT_EQ(GetGETRequestPath(post), "");
    EXPECT_EQ(ExtractRequestDocument("POST /x/y HTTP/1.1"), "y");
    EXPECT_EQ(ExtractRequestDocument("GET noslash HTTP/1.1"), "noslash");
    EXPECT_EQ(ExtractRequestDocument("GET /dir/ HTTP/1.1"), "");

    // Without " HTTP" there is no target; a GET line in other case is still a GET line.
    EXPECT_EQ(GetGETRequestPath(Lines{"GET /a"}), "");
    EXPECT_EQ(GetGETRequestPath(Lines{"get /low HTTP/1.0"}), "/low");
    EXPECT_EQ(GetGETRequestPath(Lines{}), "");
}

TEST(WebSocketHelpersSniffers, LibraryEndpointsTable) {
    struct Case {
        const char* line;
        bool reqAuthSession, authURL, authSession, xhr, protocol;
    };
    const Case cases[] = {
        {"GET /jov/req/auth/session/abc HTTP/1.1", true, false, false, false, false},
        {"GET /jov/auth/url/user/pass HTTP/1.1", false, true, false, false, false},
        {"get /JOV/auth/session/s1 HTTP/1.1", false, false, true, false, false},
        {"POST /jov/xhr/send HTTP/1.1", false, false, false, true, false},
        {"POST /jov/protocol/p HTTP/1.1", false, false, false, false, true},
        {"GET /jov/xhr/send HTTP/1.1", false, false, false, false, false},    // wrong method
        {"POST /app/jov/xhr/ HTTP/1.1", false, false, false, false, false},   // mask is anchored
        {"POST /jov/auth/url/x HTTP/1.1", false, false, false, false, false}, // only on GET lines
    };
    for (const Case& c : cases) {
        const Lines lines{c.line, "Host: h"};
        EXPECT_EQ(IsReqAuthSessionRequest(lines), c.reqAuthSession) << c.line;
        EXPECT_EQ(IsAuthURLRequest(lines), c.authURL) << c.line;
        EXPECT_EQ(IsAuthSessionRequest(lines), c.authSession) << c.line;
        EXPECT_EQ(IsXHRRequest(lines), c.xhr) << c.line;
        EXPECT_EQ(IsProtocolRequest(lines), c.protocol) << c.line;
    }
}

TEST(WebSocketHelpersSniffers, FlashEventStreamPrefaceAndPaths) {
    EXPECT_TRUE(IsFlashPolicyRequest(Lines{"<policy-file-request/>"}));
    EXPECT_FALSE(IsFlashPolicyRequest(Lines{"<policy-file-request/>x"}));
    EXPECT_FALSE(IsFlashPolicyRequest(Lines{"<POLICY-FILE-REQUEST/>"}));
    EXPECT_FALSE(IsFlashPolicyRequest(Lines{}));

    EXPECT_TRUE(IsEventStreamRequest(Lines{"GET /e HTTP/1.1", "accept: TEXT/event-stream"}));
    EXPECT_FALSE(IsEventStreamRequest(Lines{"GET /e HTTP/1.1", "Accept: text/html"}));

    const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_TRUE(IsHTTP2Preface(preface));
    EXPECT_TRUE(IsHTTP2Preface(preface + "\x00\x00\x12\x04"));
    EXPECT_FALSE(IsHTTP2Preface(preface.substr(0, 23)));
    EXPECT_FALSE(IsHTTP2Preface("pri * HTTP/2.0\r\n\r\nSM\r\n\r\n"));

    const Lines js{"GET /jov/js/x.js HTTP/1.1"};
    EXPECT_TRUE(RequestLineHasPath(js, "jov"));
    EXPECT_TRUE(RequestLineHasPath(js, "x.js"));
    EXPECT_FALSE(RequestLineHasPath(js, "other"));
}

TEST(WebSocketHelpersSniffers, MatchesRequestURLOnBothForms) {
    const Lines http1{"GET /jov/oauth/token?code=1 HTTP/1.1", "Host: h"};
    EXPECT_TRUE(MatchesRequestURL(http1, "GET", "/jov/oauth/token"));
    EXPECT_FALSE(MatchesRequestURL(http1, "POST", "/jov/oauth/token"));
    // The URL must be followed by at least one character.
    EXPECT_FALSE(MatchesRequestURL(Lines{"GET /jov/oauth/token"}, "GET", "/jov/oauth/token"));

    // HTTP/2 requests carry the path as a ":path" name=value entry.
    const Lines http2{":method=GET", ":path=/jov/oauth/token?code=1", ":authority=h"};
    EXPECT_TRUE(MatchesRequestURL(http2, "GET", "/jov/oauth/token"));
    EXPECT_FALSE(MatchesRequestURL(http2, "GET", "/jov/other"));
}

TEST(WebSocketHelpersSniffers, AuthorizationHeadersTable) {
    struct Case {
        std::vector<const char*> lines;
        bool hasAuth, hasBasic;
        const char* basic;
        const char* bearer;
    };
    const Case cases[] = {
        {{"GET / HTTP/1.1", "Authorization: Bearer abc.def.ghi"}, true, false, "", "abc.def.ghi"},
        {{"GET / HTTP/1.1", "authorization: bearer   abc  "}, true, false, "", "abc"},
        {{"GET / HTTP/1.1", "AUTHORIZATION:Bearer\ttok"}, true, false, "", "tok"},
        {{":method=GET", "authorization=bearer tok"}, true, false, "", "tok"},
        {{":method=GET", "Authorization=Bearer tok"}, true, false, "", "tok"},
        {{"GET / HTTP/1.1", "Authorization: Basic dXNlcjpwYXNz"}, true, true, "user:pass", ""},
        {{"GET / HTTP/1.1", "authorization:basic dXNlcjpwYXNz"}, true, true, "user:pass", ""},
        // The octets of the credentials become the characters of the same codes.
        {{"GET / HTTP/1.1", "Authorization: Basic auly9G1lOnDkc3M="},
         true,
         true,
         "j\xC3\xA9r\xC3\xB4me:p\xC3\xA4ss",
         ""},
        {{"GET / HTTP/1.1", "Authorization: Digest username=\"a\""}, true, false, "", ""},
        // Not an authorization header of this request.
        {{"GET / HTTP/1.1", "Proxy-Authorization: Bearer p"}, false, false, "", ""},
        {{"GET / HTTP/1.1", "X-Note: Authorization: Bearer quoted"}, false, false, "", ""},
        {{"GET / HTTP/1.1", "X-Note: see authorization=bearer q"}, false, false, "", ""},
        {{"GET /?Authorization: Bearer x HTTP/1.1"}, false, false, "", ""},
        {{"GET / HTTP/1.1", " Authorization: Bearer folded"}, false, false, "", ""},
        // Another scheme that merely begins with the name.
        {{"GET / HTTP/1.1", "Authorization: Bearerx tok"}, true, false, "", ""},
        {{"GET / HTTP/1.1", "Authorization: Basically abc"}, true, false, "", ""},
        // The first authorization line wins; each line is tried in both forms.
        {{"GET / HTTP/1.1", "authorization=bearer first", "Authorization: Bearer second"},
         true,
         false,
         "",
         "first"},
        {{"GET / HTTP/1.1", "Authorization: Basic dXNlcjpwYXNz", "Authorization: Bearer t2"},
         true,
         true,
         "user:pass",
         "t2"},
        {{"GET / HTTP/1.1", "Host: h"}, false, false, "", ""},
    };
    for (const Case& c : cases) {
        TStringList list;
        for (const char* l : c.lines)
            list.Add(l);
        const std::string where = list.Strings(list.Count() - 1);
        EXPECT_EQ(HasAuthorizationHeader(list), c.hasAuth) << where;
        EXPECT_EQ(HasBasicAuthorization(list), c.hasBasic) << where;
        EXPECT_EQ(GetBasicAuthorization(list), c.basic) << where;
        EXPECT_EQ(GetBearerToken(list), c.bearer) << where;
    }
}

// ---- conversions ----

TEST(WebSocketHelpersConversions, HexForms) {
    EXPECT_EQ(HexToText("48656c6C6f"), "Hello");
    EXPECT_EQ(HexToText("e9"), "\xC3\xA9"); // code 0xE9 is "é"
    EXPECT_EQ(HexToBytes("00ff7F"), (TNetBytes{0x00, 0xFF, 0x7F}));
    EXPECT_EQ(HexToBytes("abc"), (TNetBytes{0xAB})); // a last odd digit is ignored
    EXPECT_EQ(HexToBytes(""), TNetBytes{});
    EXPECT_THROW(HexToBytes("0g"), EConvertError);
    EXPECT_THROW(HexToText("-1"), EConvertError);

    // Every octet survives, 0x80..0x9F included (no detour through a code page).
    EXPECT_EQ(HexToBase64("80818f9d9fff00"), "gIGPnZ//AA==");
    // The handshake's accept key: the SHA-1 hex digest of the key and the WebSocket GUID.
    EXPECT_EQ(HexToBase64("b37a4f2cc0624f1690f64606cf385945b2bec4ea"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHelpersConversions, IntegersAndBytes) {
    EXPECT_EQ(TextToInt64("123", 7), 123);
    EXPECT_EQ(TextToInt64("-9223372036854775808", 7), INT64_MIN);
    try {
        TextToInt64("12x", 7);
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'12x' is not a valid integer value");
    }

    TNetBytes target{1, 2};
    ConcatBytes(TNetBytes{3, 4, 5}, target);
    ConcatBytes(TNetBytes{}, target);
    EXPECT_EQ(target, (TNetBytes{1, 2, 3, 4, 5}));
}

TEST(WebSocketHelpersConversions, WebSocketAddressTable) {
    struct Case {
        const char* value;
        bool ok;
        const char* host;
        int port;
        bool tls;
    };
    const Case cases[] = {
        {"wss://host.example:8443", true, "host.example", 8443, true},
        {"WSS://h:443", true, "h", 443, true},
        {"ws://10.0.0.1:80", true, "10.0.0.1", 80, false},
        {"host:80", false, "", 0, false},
        {"wss://[::1]:80", false, "", 0, false},
        {"wss://h:80:1", false, "", 0, false},
    };
    for (const Case& c : cases) {
        std::string host = "unset";
        int port = -1;
        bool tls = true;
        EXPECT_EQ(ParseWebSocketAddress(c.value, host, port, tls), c.ok) << c.value;
        EXPECT_EQ(host, c.host) << c.value;
        EXPECT_EQ(port, c.port) << c.value;
        EXPECT_EQ(tls, c.tls) << c.value;
    }
    std::string host;
    int port = 0;
    bool tls = false;
    EXPECT_THROW(ParseWebSocketAddress("ws://h:http", host, port, tls), EConvertError);
}

TEST(WebSocketHelpersConversions, DelimitedStringListKeepsBlanks) {
    TjovDelimitedStringList list;
    list.SetDelimitedText("chat, news ,x y");
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Strings(0), "chat");
    EXPECT_EQ(list.Strings(1), " news ");
    EXPECT_EQ(list.Strings(2), "x y");
}

// ---- streams ----

TEST(WebSocketHelpersStreams, BytesStreamToUTF8StringReadsAllAndKeepsPosition) {
    TMemoryStream s;
    SetStreamText(s, "caf\xC3\xA9 \xFF!");
    s.SetPosition(3);
    EXPECT_EQ(BytesStreamToUTF8String(s), "caf\xC3\xA9 \xEF\xBF\xBD!"); // a stray octet becomes U+FFFD
    EXPECT_EQ(s.Position(), 3);
}

TEST(WebSocketHelpersStreams, KeepStreamTail) {
    struct Case {
        int64_t count;
        const char* kept;
    };
    const Case cases[] = {{3, "789"}, {0, ""}, {10, "0123456789"}, {20, "0123456789"}, {-1, ""}};
    for (const Case& c : cases) {
        TMemoryStream s;
        SetStreamText(s, "0123456789");
        s.SetPosition(5);
        KeepStreamTail(s, c.count);
        EXPECT_EQ(StreamText(s), c.kept) << c.count;
        EXPECT_EQ(s.Position(), 0) << c.count;
    }

    // Longer than one copy step: the tail must come back whole and in order.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 % 251);
    TMemoryStream s;
    SetStreamText(s, big);
    const int64_t keep = 2 * 1024 * 1024 + 5;
    KeepStreamTail(s, keep);
    EXPECT_TRUE(StreamText(s) == big.substr(big.size() - keep));
}

TEST(WebSocketHelpersStreams, LengthPrefixedTextRoundTrip) {
    struct Case {
        const char* text;
        const char* prefix; // the 10-digit length as written
        const char* back;   // what reading gives
    };
    const Case cases[] = {
        {"8F2C9A7B", "0000000008", "8F2C9A7B"},
        {"\xC3\xA9\xE2\x82\xAC", "0000000002", "\xC3\xA9\xE2\x82\xAC"}, // "é€" are one octet each in ANSI
        {"\xE6\x97\xA5", "0000000001", "?"},                            // no ANSI form
    };
    for (const Case& c : cases) {
        TMemoryStream s;
        SetStreamText(s, std::string("payload\0bin", 11));
        s.SetPosition(4);
        PrependTextToStream(c.text, s);
        EXPECT_EQ(s.Position(), 0);
        EXPECT_EQ(StreamText(s).substr(0, 10), c.prefix);
        std::string text = "old";
        ExtractTextFromStream(s, text);
        EXPECT_EQ(text, c.back);
        EXPECT_EQ(StreamText(s), std::string("payload\0bin", 11));
        EXPECT_EQ(s.Position(), 0);
    }
}

TEST(WebSocketHelpersStreams, ExtractTextFromStreamTable) {
    struct Case {
        std::string content;
        const char* text; // the text read
        std::string left; // the content afterwards
    };
    const std::vector<Case> cases = {
        {"0000000003abcREST", "abc", "REST"},
        {"0000000003abc", "abc", ""},
        // Refused: the content and position stay as they were and the text is empty.
        {"abc", "", "abc"},                         // shorter than a prefix
        {"00000000x5hello", "", "00000000x5hello"}, // not digits
        {"+000000003abc", "", "+000000003abc"},     // a sign is not a digit
        {" 000000003abc", "", " 000000003abc"},
        {"0000000000rest", "", "0000000000rest"}, // length 0
        {"0000000005hel", "", "0000000005hel"},   // more than the stream holds
        {"9999999999x", "", "9999999999x"},       // never allocated
    };
    for (const Case& c : cases) {
        TMemoryStream s;
        SetStreamText(s, c.content);
        s.SetPosition(2);
        std::string text = "old";
        ExtractTextFromStream(s, text);
        EXPECT_EQ(text, c.text) << c.content;
        EXPECT_EQ(StreamText(s), c.left) << c.content;
        EXPECT_EQ(s.Position(), c.left == c.content ? 2 : 0) << c.content;
    }
}

TEST(WebSocketHelpersStreams, ExtractTextFromStreamHonoursTheCap) {
    const int64_t saved = GjovMaxPrefixedTextLength.load();
    GjovMaxPrefixedTextLength = 4;
    TMemoryStream s;
    SetStreamText(s, "0000000005hello!");
    std::string text = "old";
    ExtractTextFromStream(s, text);
    EXPECT_EQ(text, "");
    EXPECT_EQ(StreamText(s), "0000000005hello!");
    SetStreamText(s, "0000000004hell!");
    ExtractTextFromStream(s, text);
    EXPECT_EQ(text, "hell");
    EXPECT_EQ(StreamText(s), "!");
    GjovMaxPrefixedTextLength = saved;
}

TEST(WebSocketHelpersConversions, ParseURLTable) {
    struct Case {
        const char* url;
        const char* protocol;
        const char* host;
        const char* port;
        const char* path;
        const char* params;
    };
    const Case cases[] = {
        {"wss://chat.example:8443/jov/room/main?a=1&b=2", "wss", "chat.example", "8443", "/jov/room/main",
         "a=1&b=2"},
        {"ws://127.0.0.1/", "ws", "127.0.0.1", "", "/", ""},
        {"tcp://host:5430", "tcp", "host", "5430", "/", ""},
        {"ws://[::1]:9000/x?y", "ws", "::1", "9000", "/x", "y"},
        {"ws://user:pw@h:81/p#frag", "ws", "h", "81", "/p", ""},
    };
    for (const Case& c : cases) {
        std::string protocol = "x", host = "x", port = "x", path = "x", params = "x";
        ParseURL(c.url, &protocol, &host, &port, &path, &params);
        EXPECT_EQ(protocol, c.protocol) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
        EXPECT_EQ(params, c.params) << c.url;
    }
    // Parts that are not asked for are skipped; the others are still filled.
    std::string host = "stale";
    ParseURL("ws://only.host:1/", nullptr, &host);
    EXPECT_EQ(host, "only.host");
}
