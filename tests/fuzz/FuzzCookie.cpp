// Set-Cookie and Cookie texts from a peer. The first byte splits the input into a request URI and the
// header text. Parsing never raises; a stored cookie's domain matches the request host, and the texts it
// writes back hold no CR, LF or NUL.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "jovNetCookie.h"
#include "jovNetURI.h"

using namespace jov;

namespace {

bool HeaderSafe(const std::string& s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t split = std::min<size_t>(data[0], size - 1);
    const std::string uriText(reinterpret_cast<const char*>(data + 1), split);
    const std::string header(reinterpret_cast<const char*>(data + 1 + split), size - 1 - split);

    TNetURI uri("http://" + uriText);
    TNetCookies store;
    TNetCookie* cookie = store.AddServerCookie(header, &uri);
    if (cookie != nullptr) {
        if (!uri.Host.empty()) FUZZ_CHECK(CookieDomainMatch(uri.Host, cookie->Domain));
        try {
            FUZZ_CHECK(HeaderSafe(cookie->ServerCookie()));
            FUZZ_CHECK(HeaderSafe(cookie->ClientCookie()));
        } catch (const std::exception&) {
            // Texts that cannot go on a header line are refused with an error, never written.
        }
        (void)cookie->IsAllowed(&uri, false);
    }
    store.AddClientCookies(header);
    (void)CookieDefaultPath(uriText);
    (void)CookiePathMatch(uriText, header);
    return 0;
}
