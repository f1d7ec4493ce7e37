// Arbitrary header text into a header list and the request and response records. Reading never raises
// and never yields a line break; a request head rebuilt from the fields reads back with the same length
// and host. Building may refuse a field that holds NUL (or a date past the formatter's years), and only
// with those errors.
#include <cstdint>
#include <string>

#include "Exceptions.h"
#include "FuzzCheck.h"
#include "StringList.h"
#include "jovNetHTTPHeaderInfo.h"

using namespace jov;

namespace {

bool HasLineBreak(const std::string& s) {
    return s.find('\r') != std::string::npos || s.find('\n') != std::string::npos;
}

template <typename T> void ParseAndBuild(const std::string& text) {
    TOwned<T> r = MakeOwned<T>(nullptr);
    r->RawHeaders().SetText(text);
    r->ParseRawHeaders();
    FUZZ_CHECK(r->ContentLength() >= -1);
    FUZZ_CHECK(r->HasContentLength == (r->ContentLength() >= 0));
    try {
        r->BuildRawHeaders();
    } catch (const ENetInvalidHeaderText&) {
    } catch (const EConvertError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    for (const bool unfold : {true, false}) {
        TNetHeaderList h(QuoteHTTP);
        h.UnfoldLines = unfold;
        h.SetText(text);
        TStringList std;
        h.ConvertToStdValues(&std);
        FUZZ_CHECK(std.Count() <= h.Count());
        for (int i = 0; i < h.Count() && i < 64; ++i) {
            const std::string name = h.Names(i);
            const std::string value = h.Values(name);
            FUZZ_CHECK(!HasLineBreak(value));
            TStringList all;
            h.Extract(name, &all);
            FUZZ_CHECK(all.Count() <= h.Count());
            // A continuation line is skipped by Extract when lines are unfolded.
            if (!name.empty() && (!unfold || i == 0)) FUZZ_CHECK(all.Count() >= 1);
            (void)h.Params(name, "charset");
            (void)h.AllParams(name);
        }
    }

    // The MIME-quoted list folds what it writes; every folded piece reads back as one header.
    {
        TNetHeaderList h(QuoteMIME);
        h.SetText(text);
        const std::string value = h.Count() > 0 ? h.Values(h.Names(0)) : std::string();
        TNetHeaderList out(QuoteMIME);
        try {
            out.AddValue("X-Fuzz", value);
            if (!value.empty()) {
                TStringList all;
                out.Extract("X-Fuzz", &all);
                FUZZ_CHECK(all.Count() == 1);
            }
            out.SetParams("X-Fuzz", "p", value);
        } catch (const ENetInvalidHeaderText&) {
        }
    }

    ParseAndBuild<TNetResponseHeaderInfo>(text);

    TOwned<TNetRequestHeaderInfo> req = MakeOwned<TNetRequestHeaderInfo>(nullptr);
    req->RawHeaders().SetText(text);
    req->ParseRawHeaders();
    try {
        req->BuildRawHeaders();
    } catch (const ENetInvalidHeaderText&) {
        return 0;
    } catch (const EConvertError&) {
        return 0;
    }
    TOwned<TNetRequestHeaderInfo> back = MakeOwned<TNetRequestHeaderInfo>(nullptr);
    back->RawHeaders().Assign(&req->RawHeaders());
    back->ParseRawHeaders();
    FUZZ_CHECK(back->ContentLength() == req->ContentLength());
    FUZZ_CHECK(back->Host == req->Host);
    return 0;
}
