// Arbitrary Sec-WebSocket-Extensions text read by a server (as an offer) and by a client (as an
// answer). Reading raises only the window-size and number errors; what it accepts is within range;
// the server's answer holds only the known texts; and a client that reads that answer agrees with the
// server well enough that messages round-trip both ways.
#include <cstdint>
#include <string>

#include "Exceptions.h"
#include "FuzzCheck.h"
#include "StringList.h"
#include "jovWebSocket_Extensions.h"

using namespace jov;

namespace {

bool ReadText(TjovWSExtensions& AExtensions, const std::string& AText) {
    try {
        AExtensions.DecodeExtensions(AText);
        return true;
    } catch (const EConvertError&) {
    } catch (const Exception& e) {
        FUZZ_CHECK(e.Message().rfind("Invalid Value for WindowBits ", 0) == 0);
    }
    FUZZ_CHECK(!AExtensions.ExtensionNegotiated());
    return false;
}

void CheckRanges(TjovWSExtensions& AExtensions) {
    auto* pmd = AExtensions.PerMessage_Deflate();
    FUZZ_CHECK(pmd->ClientMaxWindowBits() >= 8 && pmd->ClientMaxWindowBits() <= 15);
    FUZZ_CHECK(pmd->ServerMaxWindowBits() >= 8 && pmd->ServerMaxWindowBits() <= 15);
    FUZZ_CHECK(!(pmd->Active && AExtensions.DeflateFrame()->Active));
}

bool RoundTrip(TjovWSExtensions& AFrom, TjovWSExtensions& ATo, const std::string& AMessage) {
    TBytesStream s{TBytes(AMessage.begin(), AMessage.end())};
    AFrom.WriteStream(s);
    uint8_t first = 0x81;
    AFrom.EncodeHeader(first);
    ATo.DecodeHeader(first);
    ATo.ReadStream(s);
    const auto* p = static_cast<const char*>(s.Memory());
    return std::string(p, p + s.Size()) == AMessage;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    auto server = MakeOwned<TjovWSExtensions>();
    server->SetMode(appServer);
    server->PerMessage_Deflate()->Enabled = (flags & 1) != 0;
    server->DeflateFrame()->Enabled = (flags & 2) != 0;
    server->PerMessage_Deflate()->ClientNoContextTakeOver = (flags & 4) != 0;
    server->PerMessage_Deflate()->ServerNoContextTakeOver = (flags & 8) != 0;
    auto client = MakeOwned<TjovWSExtensions>();
    client->SetMode(appClient);
    client->Assign(server.get());
    client->SetMode(appClient);

    // The same text as an answer: only the range rules apply.
    auto answerReader = MakeOwned<TjovWSExtensions>();
    answerReader->Assign(client.get());
    if (ReadText(*answerReader, text)) CheckRanges(*answerReader);

    if (!ReadText(*server, text) || !server->ExtensionNegotiated()) return 0;
    CheckRanges(*server);
    FUZZ_CHECK(server->PerMessage_Deflate()->ServerMaxWindowBits() != 8);

    TStringList answer;
    server->WriteHeader(answer);
    FUZZ_CHECK(answer.Count() == 1);
    const std::string line = answer.Strings(0);
    const std::string prefix = "Sec-WebSocket-Extensions: ";
    FUZZ_CHECK(line.rfind(prefix, 0) == 0);
    for (char c : line)
        FUZZ_CHECK(c >= 0x20 && c < 0x7F);

    FUZZ_CHECK(ReadText(*client, line.substr(prefix.size())));
    FUZZ_CHECK(client->ExtensionNegotiated());
    CheckRanges(*client);
    const std::string message = text.empty() ? std::string("Hello") : text;
    for (int i = 0; i < 2; ++i) {
        FUZZ_CHECK(RoundTrip(*client, *server, message));
        FUZZ_CHECK(RoundTrip(*server, *client, message));
    }
    return 0;
}
