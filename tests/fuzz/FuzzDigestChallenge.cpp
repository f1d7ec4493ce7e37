// The Digest scheme reading an arbitrary challenge line. It either decides (and then writes a header value
// that holds no line break and whose fields read back to the values it was given) or raises one of the
// library's exceptions.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "StringList.h"
#include "jovNetAuthenticationDigest.h"

using namespace jov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzStartUp();
    const std::string line = "Digest " + std::string(reinterpret_cast<const char*>(data), size);
    try {
        TOwned<TNetDigestAuthentication> d = MakeOwned<TNetDigestAuthentication>();
        d->SetUsername("user");
        d->SetPassword("pw");
        d->SetRequest("GET", "/");
        TStringList lines;
        lines.Add(line);
        d->SetAuthParams(&lines);
        if (d->Next() != wnDoRequest) return 0;
        const std::string value = d->Authentication();
        FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
        TStringList back;
        ParseAuthParams(value.substr(7), &back);
        FUZZ_CHECK(back.Values("realm") == d->Realm());
        FUZZ_CHECK(back.Values("nonce") == d->Nonce());
        FUZZ_CHECK(back.Values("username") == "user");
    } catch (const Exception&) {
    }
    return 0;
}
