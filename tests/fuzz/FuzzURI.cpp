// The URI parser and the percent coders over arbitrary text. Parsing never raises and leaves the path
// and document in their shapes; the encoders write printable ASCII only; decoding what PathEncode and
// ParamsEncode wrote gives back valid UTF-8 source text that held no "%".
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "Unicode.h"
#include "jovNetURI.h"

using namespace jov;

namespace {

bool PrintableASCII(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7F) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    TNetURI uri(text);
    FUZZ_CHECK(uri.Document.find('/') == std::string::npos);
    FUZZ_CHECK(uri.Path.empty() || uri.Path.back() == '/');
    if (!uri.Protocol.empty()) {
        FUZZ_CHECK(uri.Path.size() >= 1 && uri.Path[0] == '/');
        if (uri.IPVersion == Net_IPv4) FUZZ_CHECK(uri.Host.find(':') == std::string::npos);
    }
    if (!uri.Protocol.empty() && !uri.Host.empty()) {
        const std::string full = uri.GetFullURI({ofAuthInfo, ofBookmark});
        FUZZ_CHECK(full.compare(0, uri.Protocol.size() + 3, uri.Protocol + "://") == 0);
        (void)uri.URI();
    }

    (void)TNetURI::URLDecode(text);
    (void)TNetURI::URLDecode(text, Shared8BitEncoding());

    const std::string params = TNetURI::ParamsEncode(text);
    const std::string path = TNetURI::PathEncode(text);
    FUZZ_CHECK(PrintableASCII(params));
    FUZZ_CHECK(PrintableASCII(path));
    const bool validUTF8 = UTF16ToUTF8(UTF8ToUTF16(text)) == text;
    if (validUTF8 && text.find('%') == std::string::npos) {
        FUZZ_CHECK(TNetURI::URLDecode(params) == text);
        FUZZ_CHECK(TNetURI::URLDecode(path) == text);
    }
    return 0;
}
