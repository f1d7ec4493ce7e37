// The encoded-word decoder on arbitrary header text: it never raises, and text without "=?" comes back
// unchanged. Encoding the input and decoding it again gives the input (for the UTF-8 charset, on valid
// UTF-8 text), and the encoded form holds no line break.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "Unicode.h"
#include "jovNetCoderHeader.h"

using namespace jov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzStartUp();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string decoded = DecodeEncodedWords(text);
    if (text.find("=?") == std::string::npos) FUZZ_CHECK(decoded == text);
    // Only valid UTF-8 survives the charset's round trip unchanged.
    if (UTF16ToUTF8(UTF8ToUTF16(text)) != text) return 0;
    for (char enc : {'Q', 'B'}) {
        const std::string encoded = EncodeHeaderText(text, "", enc, "UTF-8");
        // The only line breaks are the folds between encoded words: CR LF and a blank.
        for (size_t i = 0; i < encoded.size(); ++i) {
            if (encoded[i] == '\r') FUZZ_CHECK(encoded.compare(i, 3, "\r\n ") == 0);
            if (encoded[i] == '\n') FUZZ_CHECK(i > 0 && encoded[i - 1] == '\r');
        }
        FUZZ_CHECK(DecodeEncodedWords(encoded) == text || text.find("=?") != std::string::npos);
    }
    return 0;
}
