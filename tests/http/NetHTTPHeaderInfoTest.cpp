/*
 * Checks how header records turn raw header lines into typed fields and write the fields back as
 * lines, and how the proxy settings and the HTML meta tags feed the same machinery. Data goes two
 * ways: a test fills RawHeaders, calls ParseRawHeaders and reads the fields, or sets fields, calls
 * BuildRawHeaders and reads the lines. The time zone, the Basic authentication factory and the
 * default User-Agent are shared beyond a single record, so tests change them through scope objects
 * or put them back by hand. Unless a test says otherwise, -1 stands for a number that is absent or
 * was refused, and an empty text for a field with no value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "DateTime.h"
#include "Streams.h"
#include "StringList.h"
#include "TestSupport.h"
#include "jovNetHTTPHeaderInfo.h"

using namespace jov;
using jov::test::TimeZoneScope;

namespace {

// The owner argument is used just by the loading test, which chains two records up to a component;
// elsewhere a record has no owner and lives as long as the handle returned here.
template <typename T> TOwned<T> NewRecord(TPersistent* owner = nullptr) {
    return MakeOwned<T>(owner);
}

// Five hours west of UTC in winter, no tz database needed.
constexpr const char* kZone = "EST5EDT,M3.2.0,M11.1.0";

// Builds the wall-clock value only; the result carries no zone. The caller decides what it means:
// UTC(2024, 1, 15, 12, 0, 0) is passed to UTCToLocal as a UTC time, while UTC(2024, 1, 15, 7, 0,
// 0) is compared directly with a field that holds the matching local time.
TDateTime UTC(int y, int mo, int d, int h, int mi, int s) {
    return EncodeDateTime(uint16_t(y), uint16_t(mo), uint16_t(d), uint16_t(h), uint16_t(mi), uint16_t(s), 0);
}

// A stand-in scheme: its text shows the credentials it was given.
class FakeScheme : public TNetHeaderAuthentication {
public:
    // One counter for the whole class, raised by MakeFake and set to zero by BasicFactoryScope, so
    // it counts the objects made through the factory since the scope began. Objects a test creates
    // itself with New are not counted.
    static inline int Made = 0;
    std::string User, Pass, Fixed;
    // When set, the text comes from Fixed and the credentials are ignored. This lets a test make
    // the scheme return an empty or malformed value.
    bool UseFixed = false;
    std::string Authentication() override {
        if (UseFixed) return Fixed;
        return "Fake " + User + ":" + Pass;
    }
    // Names other than these two are ignored. Since Authentication reads User and Pass when it is
    // called, the record has to hand over both parameters before it asks for the text, or the
    // header would show empty credentials.
    void SetAuthParam(const std::string& AName, const std::string& AValue) override {
        if (AName == "Username") User = AValue;
        if (AName == "Password") Pass = AValue;
    }
};

TNetHeaderAuthentication* MakeFake() {
    ++FakeScheme::Made;
    return New<FakeScheme>();
}

// Installs a Basic factory for the length of a block and puts the earlier one back at its end,
// also when an ASSERT leaves the test early. A null factory is a valid choice and means that no
// scheme object can be made.
class BasicFactoryScope {
public:
    // The member initializer runs before the body, so FOld takes the factory that was in force
    // before the new one replaces it. Reading it in the body after the set call would save the new
    // factory and restore nothing.
    explicit BasicFactoryScope(TNetBasicAuthenticationFactory f) : FOld(BasicAuthenticationFactory()) {
        SetBasicAuthenticationFactory(f);
        FakeScheme::Made = 0;
    }
    ~BasicFactoryScope() { SetBasicAuthenticationFactory(FOld); }

private:
    TNetBasicAuthenticationFactory FOld;
};

} // namespace

// A charset named in the value wins, then one already in the record, then a default that depends
// on the type: us-ascii for XML types under text/, ISO-8859-1 for other text types, none outside
// text/. An empty value clears both fields.
TEST(NetHTTPHeaderInfoTest, ContentTypeSettlesTheCharset) {
    struct Case {
        const char* presetCharset;
        const char* value;
        const char* contentType;
        const char* charset;
    };
    // The charset parameter is found in any letter case, loses its quotes and is cut out of the
    // type, while other parameters stay: text/html; Charset="utf-8"; level=1 becomes text/html;
    // level=1 with charset utf-8. The type keeps its own spelling, though the XML check ignores
    // case. image/svg+xml gets no default, because the +xml ending counts only under text/.
    const Case cases[] = {
        {"", "text/plain", "text/plain", "ISO-8859-1"},
        {"", "text/xml", "text/xml", "us-ascii"},
        {"", "TEXT/XML-External-Parsed-Entity", "TEXT/XML-External-Parsed-Entity", "us-ascii"},
        {"", "text/svg+xml", "text/svg+xml", "us-ascii"},
        {"", "image/svg+xml", "image/svg+xml", ""},
        {"", "application/json", "application/json", ""},
        {"utf-16", "application/json", "application/json", "utf-16"},
        {"", "text/html; charset=UTF-8", "text/html", "UTF-8"},
        {"", "text/html; Charset=\"utf-8\"; level=1", "text/html; level=1", "utf-8"},
        {"koi8-r", "text/plain", "text/plain", "koi8-r"},
        {"koi8-r", "text/plain; charset=utf-8", "text/plain", "utf-8"},
        {"koi8-r", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto r = NewRecord<TNetEntityHeaderInfo>();
        // Has to come before SetContentType, because the setter looks at the current charset to
        // decide whether a default is needed.
        r->CharSet = c.presetCharset;
        r->SetContentType(c.value);
        EXPECT_EQ(r->ContentType(), c.contentType);
        EXPECT_EQ(r->CharSet, c.charset);
    }
}

TEST(NetHTTPHeaderInfoTest, NoDefaultCharsetWhileTheOwningComponentLoads) {
    TComponent* owner = New<TComponent>(nullptr);
    auto inner = NewRecord<TNetEntityHeaderInfo>(owner);
    auto r = NewRecord<TNetEntityHeaderInfo>(inner.get()); // owned through another record
    // Only the outermost component is marked as loading. The record r reaches it through inner, so
    // the check must climb the whole owner chain and not stop at the direct owner.
    owner->BeginLoading();
    // The parameter is still cut off the type during loading, but CharSet is left empty: neither
    // utf-8 nor a default is stored. Once loading has ended, the same setter fills in ISO-8859-1
    // again.
    r->SetContentType("text/plain; charset=utf-8");
    EXPECT_EQ(r->ContentType(), "text/plain");
    EXPECT_EQ(r->CharSet, "");
    owner->EndLoading();
    r->SetContentType("text/plain");
    EXPECT_EQ(r->CharSet, "ISO-8859-1");
    Free(owner);
}

TEST(NetHTTPHeaderInfoTest, ContentLengthTakesDigitsOnlyAndRefusesConflicts) {
    struct Case {
        std::vector<const char*> values; // one "Content-Length" header each
        int64_t expected;
    };
    // Repeated headers and a comma list follow one rule: equal members count as one value, while a
    // differing, empty or malformed member refuses the whole length. So "5, 5" gives 5, but "5, 6"
    // and "5," give -1. The largest signed 64-bit number is accepted and the next one up is
    // refused instead of wrapping round. Signs, hex and exponents are not digits and are refused
    // too.
    const Case cases[] = {
        {{}, -1},
        {{"0"}, 0},
        {{"1234"}, 1234},
        {{"9223372036854775807"}, INT64_MAX},
        {{"9223372036854775808"}, -1},
        {{"+5"}, -1},
        {{" 5x"}, -1},
        {{"-1"}, -1},
        {{"0x10"}, -1},
        {{"1e3"}, -1},
        {{"5 5"}, -1},
        {{"5", "5"}, 5},
        {{"5", "6"}, -1},
        {{"5, 5"}, 5},
        {{"5, 6"}, -1},
        {{"5,"}, -1},
        {{"5", "x"}, -1},
    };
    // With an empty value list the text stays empty, so the first case covers a head without any
    // Content-Length line.
    for (const Case& c : cases) {
        std::string text;
        for (const char* v : c.values)
            text += std::string("Content-Length: ") + v + "\r\n";
        SCOPED_TRACE(text);
        auto r = NewRecord<TNetRequestHeaderInfo>();
        r->RawHeaders().SetText(text);
        r->ParseRawHeaders();
        EXPECT_EQ(r->ContentLength(), c.expected);
        // The flag must agree with the number: a length of 0 is a present header, and only -1
        // means there is none.
        EXPECT_EQ(r->HasContentLength, c.expected >= 0);
    }
}

TEST(NetHTTPHeaderInfoTest, ContentRangeReadsAndWritesBack) {
    struct Case {
        const char* value;
        const char* units;
        int64_t start, end, instance;
        const char* written; // what a response record writes back ('' = no header)
    };
    const Case cases[] = {
        {"bytes */1234", "bytes", -1, -1, 1234, "bytes */1234"},
        {"bytes 0-499/1234", "bytes", 0, 499, 1234, "bytes 0-499/1234"},
        {"bytes 500-999/*", "bytes", 500, 999, -1, "bytes 500-999/*"},
        {"items 1-2/3", "items", 1, 2, 3, "items 1-2/3"},
        {"bytes x-y/z", "bytes", -1, -1, -1, ""},
        {"bytes 0-+5/10", "bytes", 0, -1, 10, "bytes */10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto r = NewRecord<TNetResponseHeaderInfo>();
        r->RawHeaders().SetText(std::string("Content-Range: ") + c.value + "\r\n");
        r->ParseRawHeaders();
        EXPECT_EQ(r->ContentRangeUnits, c.units);
        EXPECT_EQ(r->ContentRangeStart, c.start);
        EXPECT_EQ(r->ContentRangeEnd, c.end);
        EXPECT_EQ(r->ContentRangeInstanceLength, c.instance);
        // Builds from the fields just parsed, so this checks the writer against the reader. The
        // later parse must leave the built line in RawHeaders as it is.
        r->BuildRawHeaders();
        EXPECT_EQ(r->RawHeaders().Values("Content-Range"), c.written);
        r->ParseRawHeaders();
        if (*c.written) {
            EXPECT_EQ(r->RawHeaders().Values("Content-Range"), c.written);
        }
    }
    // A missing header resets the fields.
    auto r = NewRecord<TNetResponseHeaderInfo>();
    // The fields get values that differ from the defaults first; otherwise the checks below would
    // pass even if parsing left them alone.
    r->ContentRangeStart = 3;
    r->ContentRangeUnits = "bytes";
    r->ParseRawHeaders();
    EXPECT_EQ(r->ContentRangeStart, -1);
    EXPECT_EQ(r->ContentRangeUnits, "");
}

TEST(NetHTTPHeaderInfoTest, RangesParseAndFormat) {
    struct Case {
        const char* text;
        const char* units;
        std::vector<std::vector<int64_t>> items; // start, end, suffix
        const char* textBack;
    };
    // Blanks round items and empty items are dropped: " bytes=500- , , 7-7 " gives two items and
    // is written as "bytes=500-,7-7". A missing unit becomes bytes, with or without the equals
    // sign. A malformed item still takes a place in the list with all three numbers at -1, but
    // adds nothing to the text, so three bad items count as 3 and write back as an empty text.
    const Case cases[] = {
        {"bytes=0-499,-500", "bytes", {{0, 499, -1}, {-1, -1, 500}}, "bytes=0-499,-500"},
        {" bytes=500- , , 7-7 ", "bytes", {{500, -1, -1}, {7, 7, -1}}, "bytes=500-,7-7"},
        {"0-5", "bytes", {{0, 5, -1}}, "bytes=0-5"},
        {"items=1-2", "items", {{1, 2, -1}}, "items=1-2"},
        {"=1-2", "bytes", {{1, 2, -1}}, "bytes=1-2"},
        {"bytes=-0x10,a-b,+1-+2", "bytes", {{-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}}, ""},
        {"bytes=", "bytes", {}, ""},
        {"", "bytes", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = NewRecord<TNetRequestHeaderInfo>();
        r->SetRange(c.text);
        EXPECT_EQ(r->Ranges().Units(), c.units);
        // An ASSERT and not an EXPECT, because the loop below indexes c.items by the parsed count
        // and would run past its end if the two differed.
        ASSERT_EQ(static_cast<size_t>(r->Ranges().Count()), c.items.size());
        for (int i = 0; i < r->Ranges().Count(); ++i) {
            const TNetEntityRange* item = r->Ranges().Items(i);
            // The extra parentheses keep the commas inside the braces from being taken as
            // separators between macro arguments.
            EXPECT_EQ((std::vector<int64_t>{item->StartPos, item->EndPos, item->SuffixLength}),
                      c.items[size_t(i)]);
        }
        EXPECT_EQ(r->Range(), c.textBack);
    }
    auto r = NewRecord<TNetRequestHeaderInfo>();
    // Units made of blanks alone fall back to bytes, just as a missing unit does when a range text
    // is parsed.
    r->Ranges().SetUnits("  ");
    EXPECT_EQ(r->Ranges().Units(), "bytes");
    // The request record reads and writes "Range".
    r->RawHeaders().SetText("Range: bytes=0-499,-500\r\n");
    r->ParseRawHeaders();
    EXPECT_EQ(r->Ranges().Count(), 2);
    r->BuildRawHeaders();
    EXPECT_EQ(r->RawHeaders().Values("Range"), "bytes=0-499,-500");
}

TEST(NetHTTPHeaderInfoTest, ExpiresAndDateRules) {
    TimeZoneScope tz(kZone);
    struct Case {
        const char* header;   // '' = no Expires header
        double offsetSeconds; // expected Expires - now, or NAN for an exact value
        TDateTime exact;
    };
    // A plain number counts seconds from now, so "3600" means an hour ahead and "0" means now.
    // "-1" and a missing header both give 0, the value for no date. Text that is no date gives one
    // second before now, which makes the response already expired. A number too large for a date
    // is held at the last second of the year 9999 in UTC.
    const Case cases[] = {
        {"-1", NAN, 0},
        {"0", 0, 0},
        {"3600", 3600, 0},
        {"Mon, 15 Jan 2024 12:00:00 GMT", NAN, UTC(2024, 1, 15, 7, 0, 0)},
        {"not a date", -1, 0},
        {"", NAN, 0},
        {"9223372036854775807", NAN, UTCToLocal(UTC(9999, 12, 31, 23, 59, 59))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        auto r = NewRecord<TNetResponseHeaderInfo>();
        if (*c.header) r->RawHeaders().SetText(std::string("Expires: ") + c.header + "\r\n");
        // Parsing reads the clock at some moment between these two readings, so a relative Expires
        // must lie between before plus the offset and after plus the offset. The 5 milliseconds on
        // either side allow for rounding.
        const TDateTime before = Now();
        r->ParseRawHeaders();
        const TDateTime after = Now();
        if (std::isnan(c.offsetSeconds)) {
            EXPECT_NEAR(r->Expires, c.exact, 1e-9);
        } else {
            EXPECT_GE(r->Expires, IncMilliSecond(before, int64_t(c.offsetSeconds * 1000) - 5));
            EXPECT_LE(r->Expires, IncMilliSecond(after, int64_t(c.offsetSeconds * 1000) + 5));
        }
        // No Date header: the current time.
        EXPECT_GE(r->Date, IncMilliSecond(before, -5));
        EXPECT_LE(r->Date, IncMilliSecond(after, 5));
    }
    // A far-future lifetime is written back as the latest date, not as one in the past.
    auto far = NewRecord<TNetResponseHeaderInfo>();
    far->RawHeaders().SetText("Expires: 9223372036854775807\r\n");
    far->ParseRawHeaders();
    far->BuildRawHeaders();
    EXPECT_EQ(far->RawHeaders().Values("Expires"), "Fri, 31 Dec 9999 23:59:59 GMT");

    auto r = NewRecord<TNetResponseHeaderInfo>();
    r->RawHeaders().SetText(
        "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nLast-Modified: Sat, 05 Feb 1994 20:00:00 GMT\r\n");
    r->ParseRawHeaders();
    // 6 November 1994 is the first Sunday of that month, the day kZone returns to standard time at
    // 02:00. 08:49:37 GMT falls after the change, so the offset is five hours and the local time
    // is 03:49:37.
    EXPECT_NEAR(r->Date, UTC(1994, 11, 6, 3, 49, 37), 1e-9);
    EXPECT_NEAR(r->LastModified, UTC(1994, 2, 5, 15, 0, 0), 1e-9);
}

// The Date field of "now" is the instant's own UTC second whatever the zone does after it was taken; a
// Date the caller sets is written from that local time.
TEST(NetHTTPHeaderInfoTest, DateFieldOfNowIsItsOwnUTCSecond) {
    TimeZoneScope tz(kZone);
    auto resp = NewRecord<TNetResponseHeaderInfo>();
    // A record whose Date was never set has no text for it, so there is no current time filled in
    // on the writing side.
    EXPECT_EQ(resp->DateFieldText(), "");

    int64_t before = 0;
    int64_t after = 0;
    // The clock is read on both sides of the call because the second may change while it runs. The
    // captured bounds are overwritten on each use, so withinRun refers to the latest call.
    auto setNow = [&] {
        before = static_cast<int64_t>(time(nullptr));
        resp->SetDateToNow();
        after = static_cast<int64_t>(time(nullptr));
    };
    // Accepts the text of any second from before to after, usually just one, and does not demand
    // an exact match that would fail now and then at a second boundary.
    auto withinRun = [&](const std::string& AText) {
        for (int64_t s = before; s <= after; ++s)
            if (AText == jov::test::ReferenceHTTPDate(s)) return true;
        return false;
    };
    setNow();
    const std::string text = resp->DateFieldText();
    EXPECT_TRUE(withinRun(text)) << text;
    resp->BuildRawHeaders();
    EXPECT_EQ(resp->RawHeaders().Values("Date"), text);
    {
        // Another zone, an hour and a half off: a round trip through local time would move the text.
        TimeZoneScope other("XYZ-3:30");
        // In POSIX notation a negative offset lies east, so this zone is ahead of UTC while kZone
        // is behind it. The text can stay the same only if the record keeps the UTC instant beside
        // its local Date.
        EXPECT_EQ(resp->DateFieldText(), text);
    }

    const TDateTime local = UTCToLocal(UTC(2024, 1, 15, 12, 0, 0));
    // Assigning Date has to put aside the instant kept by SetDateToNow; otherwise the text would
    // still show the current time. Noon GMT is stored here as 07:00 local and must come out as
    // noon again.
    resp->Date = local;
    EXPECT_EQ(resp->DateFieldText(), "Mon, 15 Jan 2024 12:00:00 GMT");
    setNow();
    EXPECT_TRUE(withinRun(resp->DateFieldText())) << resp->DateFieldText();
    // Zero must clear the text as well, even though SetDateToNow was the last call to set the
    // date.
    resp->Date = 0;
    EXPECT_EQ(resp->DateFieldText(), "");
}

TEST(NetHTTPHeaderInfoTest, DatesAreWrittenAsGMTFromLocalTime) {
    TimeZoneScope tz(kZone);
    const TDateTime local = UTCToLocal(UTC(2024, 1, 15, 12, 0, 0));
    const std::string gmt = "Mon, 15 Jan 2024 12:00:00 GMT";
    // A summer date makes the offset four hours: 23:30 GMT on 1 July is 19:30 local. Conversion
    // must use the offset in force on the date itself, since January and July are written by the
    // same record.
    const TDateTime summer = UTCToLocal(UTC(2024, 7, 1, 23, 30, 0));
    const std::string summerGmt = "Mon, 01 Jul 2024 23:30:00 GMT";

    auto resp = NewRecord<TNetResponseHeaderInfo>();
    resp->Date = local;
    resp->Expires = summer;
    resp->LastModified = local;
    resp->BuildRawHeaders();
    EXPECT_EQ(resp->RawHeaders().Values("Date"), gmt);
    EXPECT_EQ(resp->RawHeaders().Values("Expires"), summerGmt);
    EXPECT_EQ(resp->RawHeaders().Values("Last-Modified"), gmt);
    // And they read back as the same local times.
    resp->ParseRawHeaders();
    EXPECT_NEAR(resp->LastModified, local, 1e-9);
    EXPECT_NEAR(resp->Expires, summer, 1e-9);

    auto req = NewRecord<TNetRequestHeaderInfo>();
    req->LastModified = summer;
    req->BuildRawHeaders();
    // The same LastModified field goes out as If-Modified-Since from a request and as
    // Last-Modified from a response. Date was left unset here, so no line for it appears.
    EXPECT_EQ(req->RawHeaders().Values("If-Modified-Since"), summerGmt);
    EXPECT_EQ(req->RawHeaders().IndexOfName("Date"), -1);
}

TEST(NetHTTPHeaderInfoTest, RequestHeadersBuiltInOrderWithCustomLinesVerbatim) {
    auto r = NewRecord<TNetRequestHeaderInfo>();
    r->Connection = "keep-alive";
    r->SetContentType("text/plain; charset=utf-8");
    r->SetContentLength(12);
    r->CacheControl = "no-cache";
    r->Pragma = "no-cache";
    r->Host = "example.test:8080";
    r->AcceptEncoding = "identity";
    r->Referer = "http://example.test/";
    r->SetRange("bytes=0-9");
    r->MethodOverride = "PATCH";
    // Two lines with one name and a folded continuation show that custom lines are copied one by
    // one and neither merged nor unfolded.
    r->CustomHeaders().SetText("X-Trace: 1\r\nX-Trace: 2\r\n folded on\r\n");
    r->BuildRawHeaders();
    // Comparing the whole list pins the order as well as the content, and an extra line would fail
    // too. The custom lines come after the entity fields and before the request's own. Accept and
    // User-Agent were not set, so their defaults are written, and the charset is joined back onto
    // the content type.
    EXPECT_EQ(
        test::LinesOf(r->RawHeaders()),
        (std::vector<std::string>{"Connection: keep-alive", "Content-Type: text/plain; charset=utf-8",
                                  "Content-Length: 12", "Cache-control: no-cache", "Pragma: no-cache",
                                  "X-Trace: 1", "X-Trace: 2", " folded on", "Host: example.test:8080",
                                  "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
                                  "Accept-Encoding: identity", "Referer: http://example.test/",
                                  "User-Agent: Mozilla/3.0 (compatible; Ravelnet Library)",
                                  "Range: bytes=0-9", "X-HTTP-Method-Override: PATCH"}));

    // A server reads the same head back into a fresh record.
    auto back = NewRecord<TNetRequestHeaderInfo>();
    back->RawHeaders().Assign(&r->RawHeaders());
    // Reading must undo what building did, such as splitting the charset from the type again. The
    // custom lines stand between known fields and must not disturb them.
    back->ParseRawHeaders();
    EXPECT_EQ(back->ContentType(), "text/plain");
    EXPECT_EQ(back->CharSet, "utf-8");
    EXPECT_EQ(back->ContentLength(), 12);
    EXPECT_EQ(back->Host, "example.test:8080");
    EXPECT_EQ(back->UserAgent, "Mozilla/3.0 (compatible; Ravelnet Library)");
    EXPECT_EQ(back->Range(), "bytes=0-9");
    EXPECT_EQ(back->MethodOverride, "PATCH");
    EXPECT_EQ(back->Pragma, "no-cache");
}

// A line break inside a value would end its header and start another, so BuildRawHeaders throws
// instead of writing the text. The rule covers a lone line feed and a NUL as well, and holds for
// request, entity and response fields alike.
TEST(NetHTTPHeaderInfoTest, FieldsFromOutsideCannotInjectHeaders) {
    auto r = NewRecord<TNetRequestHeaderInfo>();
    r->UserAgent = "agent\r\nX-Evil: 1";
    EXPECT_THROW(r->BuildRawHeaders(), ENetInvalidHeaderText);
    // Each field gets a valid value before the next one is tried, so that the next exception can
    // come only from the newly set field.
    r->UserAgent = "ok";
    // The length is passed because the constructor that takes only a pointer would stop at the NUL
    // and leave just "a".
    r->Host = std::string("a\0b", 3);
    EXPECT_THROW(r->BuildRawHeaders(), ENetInvalidHeaderText);
    r->Host = "ok";
    r->CharSet = "utf-8\nX: 1";
    // The value names no charset, so the setter keeps the one set above and that text reaches the
    // Content-Type line when it is built.
    r->SetContentType("text/plain");
    EXPECT_THROW(r->BuildRawHeaders(), ENetInvalidHeaderText);

    auto resp = NewRecord<TNetResponseHeaderInfo>();
    resp->AcceptRanges = "bytes\r\n\r\n<html>";
    EXPECT_THROW(resp->BuildRawHeaders(), ENetInvalidHeaderText);
}

TEST(NetHTTPHeaderInfoTest, ClearSetsEachKindsDefaults) {
    auto r = NewRecord<TNetRequestHeaderInfo>();
    EXPECT_EQ(r->Accept, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(r->UserAgent, "Mozilla/3.0 (compatible; Ravelnet Library)");
    EXPECT_EQ(r->ContentLength(), -1);
    EXPECT_FALSE(r->HasContentLength);
    r->Accept = "x";
    r->AcceptCharSet = "y";
    r->Host = "h";
    r->Pragma = "no-cache";
    r->TransferEncoding = "chunked";
    r->ETag = "\"e\"";
    r->BasicAuthentication = true;
    r->SetRange("bytes=1-2");
    r->MethodOverride = "PUT";
    r->SetContentLength(3);
    r->Date = 1;
    r->CustomHeaders().AddValue("X", "1");
    r->RawHeaders().AddValue("Y", "2");
    // Changing the default between construction and Clear shows that Clear reads it anew at that
    // moment. It is put back right after the call and before the checks, because other tests
    // compare the usual text.
    SetDefaultUserAgent("Agent/2");
    r->Clear();
    SetDefaultUserAgent("Mozilla/3.0 (compatible; Ravelnet Library)");
    EXPECT_EQ(r->Accept, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(r->AcceptCharSet, "");
    EXPECT_EQ(r->UserAgent, "Agent/2");
    EXPECT_EQ(r->Host, "h"); // the other request texts stay
    EXPECT_EQ(r->Pragma, "no-cache");
    EXPECT_EQ(r->TransferEncoding, "chunked");
    EXPECT_EQ(r->ETag, "");
    EXPECT_FALSE(r->BasicAuthentication);
    EXPECT_EQ(r->Ranges().Count(), 0);
    EXPECT_EQ(r->MethodOverride, "");
    EXPECT_EQ(r->ContentLength(), -1);
    EXPECT_EQ(r->Date, 0);
    // The custom lines belong to the caller and outlive Clear, while the raw lines are emptied.
    EXPECT_EQ(r->CustomHeaders().Count(), 1);
    EXPECT_EQ(r->RawHeaders().Count(), 0);

    auto resp = NewRecord<TNetResponseHeaderInfo>();
    resp->Location = "/x";
    resp->Server = "s";
    resp->WWWAuthenticate().Add("Basic realm=x");
    resp->Clear();
    EXPECT_EQ(resp->Location, "");
    EXPECT_EQ(resp->Server, "");
    EXPECT_EQ(resp->WWWAuthenticate().Count(), 0);
}

TEST(NetHTTPHeaderInfoTest, ResponseReadsEveryChallenge) {
    auto r = NewRecord<TNetResponseHeaderInfo>();
    r->RawHeaders().SetText("WWW-Authenticate: Basic realm=\"a\"\r\n"
                            "Location: /next\r\n"
                            "www-authenticate: Digest realm=\"b\",\r\n"
                            " nonce=\"n\"\r\n"
                            "Proxy-Authenticate: NTLM\r\n"
                            "Server: test\r\nProxy-Connection: close\r\n"
                            "Accept-Patch: text/example\r\nAccept-Ranges: bytes\r\n");
    // Parsing must replace the challenge list. If it only appended, this entry would still stand
    // in front of the two real ones.
    r->WWWAuthenticate().Add("stale line");
    r->ParseRawHeaders();
    // Names match in any letter case, and each challenge line stays an entry of its own, in order.
    // The folded nonce line joins the one before it with a single space.
    EXPECT_EQ(test::LinesOf(r->WWWAuthenticate()),
              (std::vector<std::string>{"Basic realm=\"a\"", "Digest realm=\"b\", nonce=\"n\""}));
    EXPECT_EQ(test::LinesOf(r->ProxyAuthenticate()), (std::vector<std::string>{"NTLM"}));
    EXPECT_EQ(r->Location, "/next");
    EXPECT_EQ(r->Server, "test");
    EXPECT_EQ(r->ProxyConnection, "close");
    EXPECT_EQ(r->AcceptPatch, "text/example");
    EXPECT_EQ(r->AcceptRanges, "bytes");
}

TEST(NetHTTPHeaderInfoTest, AResponseReadsItsEntityFieldsAsAnEntityRecordReadsThem) {
    // A response finds the entity's names and its own in one pass: every field must come from its own
    // line (the first of its name), in any order, beside every other name and a folded value.
    TimeZoneScope zone(kZone);
    const std::vector<std::string> lines = {
        "Server: srv",
        "Content-Type: text/html; charset=utf-8",
        "Cache-Control: no-cache",
        "Location: /there",
        "Connection: keep-alive",
        "Content-Version: 3",
        "Proxy-Connection: close",
        "Content-Disposition: inline",
        "Content-Encoding: gzip",
        "Accept-Patch: text/patch",
        "Content-Language: de",
        "Content-Range: bytes 0-9/100",
        "Date: Sun, 06 Nov 1994 08:49:37 GMT",
        "Accept-Ranges: bytes",
        "Last-Modified: Sat, 05 Nov 1994 08:49:37 GMT",
        "Expires: Mon, 07 Nov 1994 08:49:37 GMT",
        "WWW-Authenticate: Basic realm=\"r\"",
        "ETag: \"tag\"",
        "Pragma: no-cache,",
        "  extra",
        "Proxy-Authenticate: Basic realm=\"p\"",
        "Transfer-Encoding: identity",
        "Content-Length: 10",
        "Server: second",
        "Content-Type: text/plain",
    };
    // Steps of five over the 25 lines give five different starting points, enough to put response
    // fields before entity fields and the other way round.
    for (int rotate = 0; rotate < static_cast<int>(lines.size()); rotate += 5) {
        SCOPED_TRACE(rotate);
        auto response = NewRecord<TNetResponseHeaderInfo>();
        auto entity = NewRecord<TNetEntityHeaderInfo>();
        for (size_t i = 0; i < lines.size(); ++i) {
            // Rotated whole, but a continuation line stays behind its line and later duplicates behind
            // the first of their name.
            const size_t at = (i + static_cast<size_t>(rotate)) % (lines.size() - 2);
            // The first 23 lines rotate; the last two, the second Server and the second
            // Content-Type, stay at the end so that they always follow the first line of their
            // name.
            const std::string& line = i < lines.size() - 2 ? lines[at] : lines[i];
            if (line[0] == ' ') continue;
            response->RawHeaders().Add(line);
            entity->RawHeaders().Add(line);
            if (line.rfind("Pragma", 0) == 0) {
                response->RawHeaders().Add("  extra");
                entity->RawHeaders().Add("  extra");
            }
        }
        response->ParseRawHeaders();
        entity->ParseRawHeaders();
        EXPECT_EQ(response->CacheControl, "no-cache");
        EXPECT_EQ(response->Connection, "keep-alive");
        EXPECT_EQ(response->ContentVersion, "3");
        EXPECT_EQ(response->ContentDisposition, "inline");
        EXPECT_EQ(response->ContentEncoding, "gzip");
        EXPECT_EQ(response->ContentLanguage, "de");
        EXPECT_EQ(response->ContentType(), "text/html");
        EXPECT_EQ(response->CharSet, "utf-8");
        EXPECT_EQ(response->ContentRangeStart, 0);
        EXPECT_EQ(response->ContentRangeEnd, 9);
        EXPECT_EQ(response->ContentRangeInstanceLength, 100);
        EXPECT_EQ(response->ContentRangeUnits, "bytes");
        EXPECT_EQ(response->Date, UTCToLocal(UTC(1994, 11, 6, 8, 49, 37)));
        // This is the day before the clocks change in kZone, so it is still summer time and four
        // hours behind UTC, while Date and Expires are five hours behind.
        EXPECT_EQ(response->LastModified, UTCToLocal(UTC(1994, 11, 5, 8, 49, 37)));
        EXPECT_EQ(response->Expires, UTCToLocal(UTC(1994, 11, 7, 8, 49, 37)));
        EXPECT_EQ(response->ETag, "\"tag\"");
        // The line end and the two leading blanks of the continuation shrink to one space, giving
        // "no-cache, extra".
        EXPECT_EQ(response->Pragma, "no-cache, extra");
        EXPECT_EQ(response->TransferEncoding, "identity");
        EXPECT_EQ(response->ContentLength(), 10);
        EXPECT_EQ(response->Location, "/there");
        EXPECT_EQ(response->Server, "srv");
        EXPECT_EQ(response->ProxyConnection, "close");
        EXPECT_EQ(response->AcceptPatch, "text/patch");
        EXPECT_EQ(response->AcceptRanges, "bytes");
        EXPECT_EQ(test::LinesOf(response->WWWAuthenticate()),
                  (std::vector<std::string>{"Basic realm=\"r\""}));
        EXPECT_EQ(test::LinesOf(response->ProxyAuthenticate()),
                  (std::vector<std::string>{"Basic realm=\"p\""}));
        // The entity record reads the same lines to the same fields.
        EXPECT_EQ(entity->CacheControl, response->CacheControl);
        EXPECT_EQ(entity->Connection, response->Connection);
        EXPECT_EQ(entity->ContentType(), response->ContentType());
        EXPECT_EQ(entity->CharSet, response->CharSet);
        EXPECT_EQ(entity->Date, response->Date);
        EXPECT_EQ(entity->Expires, response->Expires);
        EXPECT_EQ(entity->LastModified, response->LastModified);
        EXPECT_EQ(entity->Pragma, response->Pragma);
        EXPECT_EQ(entity->ContentLength(), response->ContentLength());
        EXPECT_EQ(entity->TransferEncoding, response->TransferEncoding);
    }
}

TEST(NetHTTPHeaderInfoTest, AssignCopiesTheListedFields) {
    auto src = NewRecord<TNetRequestHeaderInfo>();
    src->SetContentType("text/html; charset=utf-8");
    src->SetContentLength(7);
    src->Accept = "a";
    src->From = "f@x";
    src->Username = "u";
    src->Password = "p";
    src->Host = "not copied";
    src->ProxyConnection = "not copied";
    src->BasicAuthentication = true;
    src->SetRange("items=1-2");
    src->MethodOverride = "DELETE";
    src->CustomHeaders().AddValue("X", "1");
    src->RawHeaders().AddValue("Y", "2");

    auto dst = NewRecord<TNetRequestHeaderInfo>();
    // Copies a chosen set of fields, not the whole record: Host and ProxyConnection keep the
    // target's own values. A new field is therefore carried over only if it is added to the copy.
    dst->Assign(src.get());
    EXPECT_EQ(dst->ContentType(), "text/html");
    EXPECT_EQ(dst->CharSet, "utf-8");
    EXPECT_EQ(dst->ContentLength(), 7);
    EXPECT_TRUE(dst->HasContentLength);
    EXPECT_EQ(dst->Accept, "a");
    EXPECT_EQ(dst->From, "f@x");
    EXPECT_EQ(dst->Username, "u");
    EXPECT_EQ(dst->Password, "p");
    EXPECT_EQ(dst->Host, "");
    EXPECT_EQ(dst->ProxyConnection, "");
    EXPECT_TRUE(dst->BasicAuthentication);
    EXPECT_EQ(dst->Range(), "items=1-2");
    EXPECT_EQ(dst->MethodOverride, "DELETE");
    EXPECT_EQ(dst->CustomHeaders().Text(), "X: 1\r\n");
    EXPECT_EQ(dst->RawHeaders().Text(), "Y: 2\r\n");

    // Into another kind of record only the entity part goes.
    auto resp = NewRecord<TNetResponseHeaderInfo>();
    resp->Assign(src.get());
    EXPECT_EQ(resp->ContentLength(), 7);
    EXPECT_EQ(resp->CustomHeaders().Count(), 1);

    TStringList plain;
    EXPECT_THROW(src->AssignTo(&plain), EConvertError);
    auto proxy = MakeOwned<TNetProxyConnectionInfo>();
    // The proxy settings also hold credentials and a scheme object, but they are not a header
    // record, so the copy is refused just as for a plain string list.
    EXPECT_THROW(src->AssignTo(proxy.get()), EConvertError);
}

TEST(NetHTTPHeaderInfoTest, AuthorizationComesFromTheSchemeObject) {
    {
        // With no factory, Basic authentication that is switched on sends no header and raises no
        // error, and the record holds no scheme object. The inner block ends this scope before the
        // next factory is installed.
        BasicFactoryScope none(nullptr);
        auto r = NewRecord<TNetRequestHeaderInfo>();
        r->BasicAuthentication = true;
        r->Username = "u";
        r->BuildRawHeaders();
        EXPECT_EQ(r->RawHeaders().IndexOfName("Authorization"), -1);
        EXPECT_EQ(r->Authentication, nullptr);
    }
    BasicFactoryScope fake(&MakeFake);
    auto r = NewRecord<TNetRequestHeaderInfo>();
    // A factory alone is not enough: while Basic is off, no object is made either, which the count
    // of 1 further down confirms.
    r->BuildRawHeaders();
    EXPECT_EQ(r->RawHeaders().IndexOfName("Authorization"), -1); // Basic off
    r->BasicAuthentication = true;
    r->Username = "alice";
    r->Password = "secret";
    r->MethodOverride = "PUT";
    r->BuildRawHeaders();
    EXPECT_EQ(r->RawHeaders().Values("Authorization"), "Fake alice:secret");
    // Authorization comes before the method override.
    EXPECT_EQ(r->RawHeaders().IndexOfName("Authorization") + 1,
              r->RawHeaders().IndexOfName("X-HTTP-Method-Override"));
    r->BuildRawHeaders();
    EXPECT_EQ(FakeScheme::Made, 1); // kept, not made again

    // An object set by the caller is used as it is; an empty text sends nothing.
    auto* own = New<FakeScheme>();
    own->UseFixed = true;
    own->Fixed = "Bearer abc";
    r->Authentication.reset(own);
    r->BuildRawHeaders();
    EXPECT_EQ(r->RawHeaders().Values("Authorization"), "Bearer abc");
    own->Fixed = "";
    r->BuildRawHeaders();
    EXPECT_EQ(r->RawHeaders().IndexOfName("Authorization"), -1);
    // Text from a scheme object passes the same check as the record's own fields, so a line break
    // in it stops the build.
    own->Fixed = "Bad\r\nX: 1";
    EXPECT_THROW(r->BuildRawHeaders(), ENetInvalidHeaderText);
}

TEST(NetHTTPHeaderInfoTest, ProxySettingsAndProxyAuthorization) {
    BasicFactoryScope fake(&MakeFake);
    auto p = MakeOwned<TNetProxyConnectionInfo>();
    EXPECT_EQ(p->ProxyServer(), "");
    EXPECT_EQ(p->ProxyPort(), 0);
    TNetHeaderList h(QuoteHTTP);
    // No server, no credentials and Basic off: the list must stay untouched.
    p->SetHeaders(&h);
    EXPECT_EQ(h.Count(), 0);

    p->SetProxyServer("Proxy.Test");
    p->SetProxyPort(3128);
    p->ProxyUsername = "bob";
    p->ProxyPassword = "pw";
    p->BasicAuthentication = true;
    p->SetHeaders(&h);
    EXPECT_EQ(h.Values("Proxy-Authorization"), "Fake bob:pw");
    ASSERT_NE(p->Authentication, nullptr);

    struct Step {
        const char* server;
        int port;
        bool keeps;
    };
    // Each step starts from the settings the one before left. The server name is compared without
    // regard to case, so Proxy.Test to proxy.test keeps the scheme object. A new port drops it,
    // and so does a new server with the port unchanged, because the object belongs to one
    // particular proxy.
    const Step steps[] = {
        {"proxy.test", 3128, true}, {"proxy.test", 8080, false}, {"other.test", 8080, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.server) + ":" + std::to_string(s.port));
        // Makes the object again if the step before dropped it. Without this the check for a
        // dropped object would pass on one that was never there.
        p->SetHeaders(&h);
        ASSERT_NE(p->Authentication, nullptr);
        p->SetProxyServer(s.server);
        p->SetProxyPort(s.port);
        EXPECT_EQ(p->Authentication != nullptr, s.keeps);
    }

    auto q = MakeOwned<TNetProxyConnectionInfo>();
    q->Assign(p.get());
    EXPECT_EQ(q->ProxyServer(), "other.test");
    EXPECT_EQ(q->ProxyPort(), 8080);
    EXPECT_EQ(q->ProxyUsername, "bob");
    EXPECT_EQ(q->ProxyPassword, "pw");
    EXPECT_TRUE(q->BasicAuthentication);

    q->Clear();
    EXPECT_EQ(q->ProxyServer(), "");
    EXPECT_EQ(q->ProxyPort(), 0);
    EXPECT_EQ(q->ProxyUsername, "");
    EXPECT_EQ(q->ProxyPassword, "");
}

TEST(NetHTTPHeaderInfoTest, MetaTagsFillTheEntityFields) {
    const char* html = "<html><head>"
                       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">"
                       "<meta http-equiv=\"Expires\" content=\"-1\">"
                       "<meta http-equiv=\"Content-Language\" content=\"de\">"
                       "</head><body>x</body></html>";
    TStringStream stream(html);
    auto r = NewRecord<TNetMetaHTTPEquiv>();
    // Starts from a value other than 0, so the check below proves that the "-1" in the page was
    // applied by the same rule as in a real header.
    r->Expires = 5;
    r->ProcessMetaHTTPEquiv(&stream);
    EXPECT_EQ(r->ContentType(), "text/html");
    EXPECT_EQ(r->CharSet, "windows-1252");
    EXPECT_EQ(r->ContentLanguage, "de");
    EXPECT_EQ(r->Expires, 0);

    TStringStream withCharset(
        "<html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Type\" content=\"text/plain\">");
    auto r2 = NewRecord<TNetMetaHTTPEquiv>();
    // The type text/plain names no charset and would bring the ISO-8859-1 default; the charset
    // from the separate meta tag must win over it.
    r2->ProcessMetaHTTPEquiv(&withCharset);
    EXPECT_EQ(r2->ContentType(), "text/plain");
    EXPECT_EQ(r2->CharSet, "utf-8");

    TStringStream none("<html><body>no meta</body></html>");
    auto r3 = NewRecord<TNetMetaHTTPEquiv>();
    // A parse would empty this field, since there is no ETag line to read, so its survival shows
    // that the record was left alone.
    r3->ETag = "kept";
    r3->ProcessMetaHTTPEquiv(&none);
    EXPECT_EQ(r3->ETag, "kept"); // nothing found: no parse
}
