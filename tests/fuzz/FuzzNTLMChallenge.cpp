// The NTLM schemes reading an arbitrary challenge message (the server's type-2 message, sent in Base64).
// They either answer with an authenticate message or raise one of the library's exceptions.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "StringList.h"
#include "jovNetAuthenticationNTLM.h"
#include "jovNetAuthenticationSSPI.h"
#include "jovNetCoderMIME.h"

using namespace jov;

namespace {

void Run(TNetAuthentication* AAuth, const std::string& AChallenge) {
    TOwned<TNetAuthentication> a(AAuth);
    a->SetUsername("DOM\\user");
    a->SetPassword("pw");
    a->Next();
    a->Authentication();
    a->Next();
    TStringList lines;
    lines.Add("NTLM " + AChallenge);
    a->SetAuthParams(&lines);
    const std::string answer = a->Authentication();
    FUZZ_CHECK(answer.rfind("NTLM ", 0) == 0);
    const TNetBytes msg = TNetDecoderMIME::DecodeBytes(answer.substr(5));
    FUZZ_CHECK(msg.size() >= 64 + 48);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzStartUp();
    const std::string challenge = TNetEncoderMIME::EncodeBytes(TNetBytes(data, data + size));
    try {
        Run(New<TNetNTLMAuthentication>(), challenge);
    } catch (const Exception&) {
    }
    try {
        Run(New<TNetSSPINTLMAuthentication>(), challenge);
    } catch (const Exception&) {
    }
    return 0;
}
