// The HTTP/2 request record, the push-promise list, the error helper and the byte helpers.
#include <gtest/gtest.h>

#include "jovHTTP2_Classes.h"
#include "jovHTTP2_Helpers.h"

using namespace jov;

TEST(HTTP2Classes, RequestCookiesAndAssign) {
    TjovHTTP2Request a;
    EXPECT_EQ(a.GetCookiesHeader(), "");
    a.AddCookie("a", "1");
    a.AddCookie("b", "2");
    // The pairs come out in the order they were added, joined by a bare semicolon with no space
    // after it.
    EXPECT_EQ(a.GetCookiesHeader(), "a=1;b=2");
    a.URL = "/x";
    a.Method = h2mePost;
    a.Redirect = true;
    a.CustomHeaders()->Add("x-one: 1");
    TjovHTTP2Request b;
    b.Assign(&a);
    EXPECT_EQ(b.GetCookiesHeader(), "a=1;b=2");
    EXPECT_EQ(b.URL, "/x");
    EXPECT_EQ(b.Method, h2mePost);
    EXPECT_TRUE(b.Redirect);
    // The list sits behind a pointer, so this checks that Assign brings over its lines as well as
    // the plain fields.
    EXPECT_EQ(b.CustomHeaders()->Strings(0), "x-one: 1");
    // Nothing here sets UserAgent, so this is the value a new request starts with.
    EXPECT_EQ(b.UserAgent, "Mozilla/5.0 (Ravelnet 4.4.8)");
    a.ClearCookies();
    EXPECT_EQ(a.GetCookiesHeader(), "");
    EXPECT_STREQ(Th2MethodText(h2mePatch), "PATCH");
}

TEST(HTTP2Classes, PushPromiseLinks) {
    TjovHTTP2PushPromiseList list;
    TStringList links;
    links.Add("/style.css");
    links.Add("/app.js");
    list.AddPushPromise("/index.html", &links);
    list.AddPushPromise("/empty", nullptr);
    links.Clear(); // the list keeps its own copy
    TStringList* got = list.GetPushPromiseLinks("/index.html");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Count(), 2);
    EXPECT_EQ(got->Strings(1), "/app.js");
    // A path added with a null list answers like a path that was never added, so a caller needs
    // one null check for both.
    EXPECT_EQ(list.GetPushPromiseLinks("/empty"), nullptr);
    EXPECT_EQ(list.GetPushPromiseLinks("/none"), nullptr);
}

TEST(HTTP2Classes, ErrorsCarryCodeResponseAndStream) {
    try {
        RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, "x", h2errRST_STREAM, 7);
        // Reached only if nothing was thrown. FAIL returns from the test instead of throwing, so
        // the catch below cannot hide it.
        FAIL();
    } catch (const TjovHTTP2Exception& e) {
        EXPECT_EQ(e.ErrorCode, h2erFLOW_CONTROL_ERROR);
        EXPECT_EQ(e.ErrorResponse, h2errRST_STREAM);
        EXPECT_EQ(e.StreamIdentifier, 7u);
        EXPECT_EQ(e.Message(), "x");
    }
    // These two numbers travel on the wire, so the enum values must match the standard and must
    // not shift when entries are added.
    EXPECT_EQ(int(h2erHTTP_1_1_REQUIRED), 13);
    EXPECT_EQ(int(h2ftCONTINUATION), 9);
}

TEST(HTTP2Classes, ByteFields) {
    std::vector<uint8_t> b;
    // The most significant octet comes first: 300 is 0x012C, padded with two zero octets.
    WriteHTTP2UInt(b, 0, 4, 300);
    EXPECT_EQ(b, (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x2C}));
    // A value wider than its field is masked to it and leaves the next field alone.
    b = {0xAA, 0xAA, 0xAA, 0xAA};
    WriteHTTP2UInt(b, 1, 2, 0x123456);
    EXPECT_EQ(b, (std::vector<uint8_t>{0xAA, 0x34, 0x56, 0xAA}));
    // A negative value is written as zero, not as its two's complement, which would give FF FF FB.
    WriteHTTP2UInt(b, 0, 3, -5);
    EXPECT_EQ(b, (std::vector<uint8_t>{0, 0, 0, 0xAA}));
    b = {0x12, 0x34, 0x56, 0x78, 0x9A};
    // Three octets from index 1 are 34 56 78; the shift drops the trailing 9A from the expected
    // value.
    EXPECT_EQ(ReadHTTP2UInt(b, 1, 3), 0x3456789Au >> 8);
    EXPECT_EQ(ReadHTTP2UInt(b, 0, 4), 0x12345678u);
    // Five octets are there, but a field wider than four gives 0.
    EXPECT_EQ(ReadHTTP2UInt(b, 0, 5), 0u);
    EXPECT_EQ(ReadHTTP2UInt(b, 3, 4), 0u); // past the end
    // The text is four characters in five UTF-8 octets, the last character taking two, so the two
    // helpers must differ by one.
    EXPECT_EQ(HTTP2TextLength8Bit("caf\xc3\xa9"), 4u);
    EXPECT_EQ(HTTP2TextLengthASCII("caf\xc3\xa9"), 5u);
}
