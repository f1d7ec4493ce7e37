/*
 * Converts between byte arrays, line-broken MIME base64 and URL-safe base64, and supplies the
 * OpenSSL pieces the JWT code needs: symbol lookup, owning handles and memory BIOs.
 */
#include "jovHTTP_JWT_Helpers.h"

#include "jovNetCoderMIME.h"

#include <dlfcn.h>

#include "jovNetSSLOpenSSL.h"

namespace jov {

std::string BytesToBase64Text(const TNetBytes& ABytes) {
    // One line of MIME text, broken after every 76 characters as the platform's encoder writes it.
    const std::string flat = TNetEncoderMIME::EncodeBytes(ABytes);
    // Reserves two extra characters per 76: 136 characters become 76, a line break and 60, which
    // is 138.
    std::string r;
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
    // Restores the padding that the URL form drops: 6 characters get two '=', 8 get none.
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
    // Line breaks go first, because they would distort the length from which the padding is worked
    // out.
    std::string s;
    s.reserve(AText.size());
    for (char c : AText)
        if (c != '\r' && c != '\n') s += c;
    return TNetDecoderMIME::DecodeBytes(Base64URLToBase64(s));
}

namespace jwtssl {

void* FetchCrypto(const char* AName) {
    void* lib = GetCryptoLibHandle();
    // A library that is not loaded and a missing symbol end in the same exception.
    void* p = lib ? dlsym(lib, AName) : nullptr;
    if (!p) throw Exception(std::string("Method ") + AName + " cannot be loaded.");
    return p;
}

// As a PEM password callback, -1 reports failure, so an encrypted key is refused instead of
// prompting.
int NoPassword(char*, int, int, void*) {
    return -1;
}

void BioFree::operator()(BIO* b) const {
    ::jov::BIO_free(b);
}
void PKeyFree::operator()(EVP_PKEY* k) const {
    ::jov::EVP_PKEY_free(k);
}

TBio MemoryBio(const void* AData, size_t ASize) {
    TBio bio(::jov::BIO_new(::jov::BIO_s_mem()));
    if (!bio) throw Exception("Unable to create memory BIO");
    // Zero bytes give a valid, empty BIO.
    if (ASize > 0 &&
        JOV_NEED(BIO_write)(bio.get(), AData, static_cast<int>(ASize)) != static_cast<int>(ASize))
        throw Exception("Unable to create memory BIO");
    return bio;
}

} // namespace jwtssl

} // namespace jov
