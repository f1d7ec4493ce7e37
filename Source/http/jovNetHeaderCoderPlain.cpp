/*
 * Maps bytes to the characters of the same code and back, whatever the charset; the name only
 * decides whether this coder accepts the job.
 */
#include "jovNetHeaderCoderPlain.h"

#include "Text.h"
#include "Unicode.h"

namespace jov {

std::string TNetHeaderCoderPlain::Decode(const std::string& /*ACharSet*/, const TNetBytes& AData) const {
    return Latin1ToUTF8(std::string_view(reinterpret_cast<const char*>(AData.data()), AData.size()));
}

TNetBytes TNetHeaderCoderPlain::Encode(const std::string& /*ACharSet*/, const std::string& AData) const {
    TNetBytes out;
    size_t pos = 0;
    while (pos < AData.size()) {
        char32_t cp = NextCodePoint(AData, pos);
        // Each character yields exactly one byte, so one above 255 becomes a question mark instead
        // of vanishing.
        out.push_back(cp > 255 ? '?' : static_cast<uint8_t>(cp));
    }
    return out;
}

bool TNetHeaderCoderPlain::CanHandle(const std::string& ACharSet) const {
    // A prefix is enough, so ISO-8859-2 is accepted; ISO-2022-JP is left out because its escape
    // sequences need a coder that tracks modes.
    if (StartsText("ISO", ACharSet)) return !SameText(ACharSet, "ISO-2022-JP");
    return StartsText("WINDOWS", ACharSet) || StartsText("KOI8", ACharSet) ||
           StartsText("GB2312", ACharSet) || SameText(ACharSet, "US-ASCII");
}

TNetHeaderCoderClass TNetHeaderCoderPlain::Instance() {
    static const TNetHeaderCoderPlain coder;
    return &coder;
}

void StartUpHeaderCoderPlainUnit() {
    AddHeaderCoder(TNetHeaderCoderPlain::Instance());
}
void ShutDownHeaderCoderPlainUnit() {
    RemoveHeaderCoder(TNetHeaderCoderPlain::Instance());
}

} // namespace jov
