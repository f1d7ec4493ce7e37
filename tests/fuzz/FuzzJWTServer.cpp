// The JWT server's token form over arbitrary text with a fixed HS secret. Raw input can never carry a
// valid signature, so the answer is false; every check ends in exactly one report (the after-event or the
// exception event) and nothing escapes. Input starting with 0x01 is split at the first NUL into a header
// and a payload text that are signed with the secret, which drives the JSON reads and the claim checks:
// then the after-event reports success exactly when it reports no error.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "jovHTTP_JWT_Classes.h"
#include "jovHTTP_JWT_HMAC.h"
#include "jovHTTP_JWT_Helpers.h"
#include "jovHTTP_JWT_Server.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetStartUp.h"

using namespace jov;

namespace {

const char* kSecret = "fuzzing secret of a sane length, 32+";

TjovHTTPComponentServer_JWT& Server() {
    static TjovHTTPComponentServer_JWT* server = [] {
        NetLibraryStartUp();
        LoadOpenSSL();
        auto* s = new TjovHTTPComponentServer_JWT(nullptr);
        s->JWTOptions().Algorithms().HS().Secret = kSecret;
        return s;
    }();
    return *server;
}

std::string Segment(const std::string& AText) {
    return Base64ToBase64URL(BytesToBase64Text(TNetBytes(AText.begin(), AText.end())));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TjovHTTPComponentServer_JWT& server = Server();
    std::string text(reinterpret_cast<const char*>(data), size);
    bool signedInput = false;
    if (!text.empty() && text[0] == '\x01') {
        const size_t nul = text.find('\0', 1);
        const std::string header = text.substr(1, nul == std::string::npos ? std::string::npos : nul - 1);
        const std::string payload = nul == std::string::npos ? std::string() : text.substr(nul + 1);
        const std::string input = Segment(header) + "." + Segment(payload);
        TjovHTTP_JWT_HMAC hmac;
        const TNetBytes mac =
            hmac.SignHMAC256(TNetBytes(input.begin(), input.end()),
                             TNetBytes(kSecret, kSecret + std::char_traits<char>::length(kSecret)));
        text = input + "." + Base64ToBase64URL(BytesToBase64Text(mac));
        signedInput = true;
    }
    int reports = 0, afterEvents = 0;
    std::string error;
    bool afterValid = false;
    server.OnJWTAfterValidateToken = [&](TObject*, TjovWSConnection*, const std::string&, const std::string&,
                                         const std::string&, const std::string& aError, bool& Valid) {
        ++reports;
        ++afterEvents;
        error = aError;
        afterValid = Valid;
    };
    server.OnJWTException = [&](TObject*, TjovWSConnection*, const std::exception&) { ++reports; };
    const bool valid = server.IsJWTTokenValid(nullptr, text);
    FUZZ_CHECK(reports == 1);
    FUZZ_CHECK(valid == afterValid);
    if (!signedInput) FUZZ_CHECK(!valid);
    // A good signature leaves the error text to the claim checks alone.
    if (afterEvents == 1) FUZZ_CHECK(afterValid == error.empty());
    return 0;
}
