// The JSON reader over arbitrary text, with a small nesting limit so deep input is exercised too. The
// read never raises; the written text starts and ends like a document; reading what was written and
// writing it again gives no more items than the first read (nothing is made up on the way).
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "jovJSON.h"

using namespace jov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto doc = TjovJSON::Create();
    doc->MaxDepth = 24;
    doc->Read(text);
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
