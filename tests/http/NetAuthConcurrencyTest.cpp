#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "StringList.h"
#include "jovNetAuthentication.h"
#include "jovNetAuthenticationDigest.h"
#include "jovNetCoderHeader.h"
#include "jovNetCoderMIME.h"
#include "jovNetGlobalProtocols.h"
#include "jovNetNTLM.h"

using namespace jov;

// Every scheme object and the shared registries, coder list and security provider in use from several
// threads at once; each thread checks its own results.
TEST(NetAuthConcurrencyTest, SchemesCodersAndProviderFromManyThreads) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const std::string ws = LocalComputerName();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int r = 0; r < kRounds; ++r) {
                    const std::string user = "u" + std::to_string(t) + "_" + std::to_string(r);
                    // NTLM through the security provider (its handle tables are shared).
                    TOwned<TNetAuthentication> ntlm(FindAuthScheme("NTLM")());
                    ntlm->SetUsername("D\\" + user);
                    ntlm->SetPassword("pw");
                    ntlm->Next();
                    ntlm->Authentication();
                    ntlm->Next();
                    TNetBytes chal(48, 0);
                    std::copy_n("NTLMSSP", 8, chal.begin());
                    chal[8] = 2;
                    chal[24] = static_cast<uint8_t>(t);
                    chal[25] = static_cast<uint8_t>(r);
                    TStringList lines;
                    lines.Add("NTLM " + TNetEncoderMIME::EncodeBytes(chal));
                    ntlm->SetAuthParams(&lines);
                    const std::string answer = ntlm->Authentication();
                    TNetBytes want = NTLMType3Message("D", ws, user,
                                                      TNetBytes(chal.begin() + 24, chal.begin() + 32), "pw");
                    if (TNetDecoderMIME::DecodeBytes(answer.substr(5)) != want) ++failures;

                    // Digest and the encoded words (the coder list is shared).
                    TOwned<TNetAuthentication> d(FindAuthScheme("Digest")());
                    d->SetUsername(user);
                    d->SetPassword("p");
                    TStringList dl;
                    dl.Add("Digest realm=\"r\", qop=\"auth\", nonce=\"n" + user + "\"");
                    d->SetAuthParams(&dl);
                    d->SetRequest("GET", "/");
                    if (d->Next() != wnDoRequest ||
                        d->Authentication().find("nc=00000001") == std::string::npos)
                        ++failures;
                    const std::string name = "caf\xC3\xA9 " + user;
                    if (DecodeEncodedWords(EncodeHeaderText(name, "", 'Q', "UTF-8")) != name) ++failures;
                }
            } catch (...) {
                ++failures;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}
