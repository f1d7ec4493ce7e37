// The JSON reader over arbitrary text, with a small nesting limit and a small item limit so deep and
// long input is exercised too. Malformed text never raises; a text over the item limit raises the limit
// error and leaves the document empty. The written text starts and ends like a document; reading what
// was written and writing it again gives no more items than the first read (nothing is made up on the
// way, so the second read stays under the item limit too).
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "jovJSON.h"

using namespace jov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetJSONMaxItems(256);
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto doc = TjovJSON::Create();
    doc->MaxDepth = 24;
    try {
        doc->Read(text);
    } catch (const EjovJSONError& e) {
        FUZZ_CHECK(doc->Count() == 0);
        FUZZ_CHECK(std::string(e.what()).find("256 items") != std::string::npos);
        return 0;
    }
    const std::string written = doc->GetText();
    FUZZ_CHECK(written.size() >= 2);
    FUZZ_CHECK(written.front() == (doc->IsArray() ? '[' : '{'));
    FUZZ_CHECK(written.back() == (doc->IsArray() ? ']' : '}'));
    auto again = TjovJSON::Create();
    again->MaxDepth = 24;
    again->Read(written);
    FUZZ_CHECK(again->Count() <= doc->Count());
    return 0;
}
