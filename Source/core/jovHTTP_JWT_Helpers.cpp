/*
 * Converts bytes to Base64 text and back; encoding a token segment chains the first two functions,
 * and decoding strips line breaks, restores the standard alphabet and then decodes.
 */
#include "jovHTTP_JWT_Helpers.h"

#include "jovNetCoderMIME.h"

namespace jov {

std::string BytesToBase64Text(const TNetBytes& ABytes) {
    // One line of MIME text, broken after every 76 characters as the platform's encoder writes it.
    const std::string flat = TNetEncoderMIME::EncodeBytes(ABytes);
    std::string r;
    // Two characters per 76 is one in 38: 200 characters reserve 207 and end as 204 with two
    // breaks.
    r.reserve(flat.size() + flat.size() / 38 + 2);
    for (size_t i = 0; i < flat.size(); i += 76) {
        if (i > 0) r += "\r\n";
        r.append(flat, i, 76);
    }
    return r;
}

std::string Base64ToBase64URL(std::string_view AText) {
    std::string s;
    s.reserve(AText.size());
    for (char c : AText)
        if (c != '\r' && c != '\n') s += c;
    while (!s.empty() && s.back() == '=')
        s.pop_back();
    for (char& c : s) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return s;
}

std::string Base64URLToBase64(std::string_view AText) {
    std::string s(AText);
    // The outer remainder keeps a full group unpadded: length 6 gets two "=", length 8 none.
    s.append((4 - s.size() % 4) % 4, '=');
    for (char& c : s) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    return s;
}

TNetBytes Base64TextToBytes(std::string_view AText) {
    std::string s;
    s.reserve(AText.size());
    for (char c : AText)
        if (c != '\r' && c != '\n') s += c;
    // Breaks must go first, as the padding is worked out from the length.
    return TNetDecoderMIME::DecodeBytes(Base64URLToBase64(s));
}

} // namespace jov
